// Digest field access shared by the index reader and the hash filter; not
// part of the public interface.
#ifndef PKZ_INDEX_READER_INTERNAL_H
#define PKZ_INDEX_READER_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "pkz_index.h"
#include "tressel.h"

// The first layer of a digest as the hash filter looks it up: IPv4
// addresses and ports in host order. IPv6 and non-IP layers give the
// addresses 0.0.0.0, as their decoded IPv4 fields are empty.
struct pkz_digest_fields {
    uint32_t src;
    uint32_t dst;
    uint16_t sport;
    uint16_t dport;
    uint8_t proto;
};

// 0, or -1 when the digest would not decode (a layer kind above 4). Reads
// the same bytes as pkz_digest_decode without building the whole record.
int pkz_digest_outer_fields(pkz_digest_fields *out, const uint8_t *digest, uint32_t two_layer,
                            uint32_t version, uint32_t content_flags);

// Reads of a stored pcap guided by its digests: kept records at most
// pkz_read_gap bytes apart go in one read (a read of its own costs about as
// much as copying that many bytes more: with 4 KB a filter keeping half the
// packets made one read per 17 KB, 40 times the system calls of whole
// spans), and one read covers at most pkz_read_span bytes.
constexpr uint64_t pkz_read_gap = 16384;
constexpr uint32_t pkz_read_span = 1u << 20;

// Unaligned loads of digest fields, in the byte order stored.
inline uint16_t pkz_load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t pkz_load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Offsets of the fields of one digest layout.
struct pkz_digest_layout {
    uint32_t base;  // size without timestamp and extension
    uint32_t kind, proto, sport, dport, src, dst;
    uint32_t kind2, proto2, sport2, dport2, src2, dst2;
    uint8_t kind_mask;
};
inline constexpr pkz_digest_layout kDigestV7 = {24, 2, 4, 8, 10, 12, 16, 24, 26, 30, 32, 34, 38, 0x0f};
inline constexpr pkz_digest_layout kDigestV5 = {20, 2, 3, 8, 10, 12, 16, 20, 21, 26, 28, 30, 34, 0xff};

inline const pkz_digest_layout &pkz_digest_layout_of(uint32_t version) {
    return version == PKZ_INDEX_VERSION_5 ? kDigestV5 : kDigestV7;
}

// A filter tree turned into a program over the digest bytes of one index
// layout: the answer of pkz_digest_match without decoding each digest. Only
// trees whose primitives all read the outer layer's addresses, ports and
// protocols compile; for the others, and for digests with a layer kind that
// does not decode, usable() is false or run() gives -1 and the caller asks
// pkz_digest_match. Read only once compiled: threads may share one.
struct pkz_digest_program {
    // False when the tree holds something the program cannot answer.
    bool compile(const tressel_tree *tree, uint32_t two_layer, uint32_t version);
    bool usable() const { return count_ > 0; }
    // 1 match, 0 no match, 2 undecided, -1 ask pkz_digest_match.
    int run(const uint8_t *digest) const;

private:
    struct op {
        uint8_t code;       // what the primitive tests, or AND/OR
        uint8_t direction;
        uint8_t negate;
        uint8_t l4;         // wanted L4 protocol, 0 for any with ports
        uint16_t value;     // ethertype or IP protocol
        uint16_t low, high; // port range, host order
        uint32_t ip, mask;  // network order
        uint16_t left, right;
    };
    static constexpr int kMaxOps = 64;
    int add(const tressel_node *n);
    int eval(int at, uint8_t kind, const uint8_t *d) const;
    int leaf(const op &o, uint8_t kind, const uint8_t *d) const;

    op ops_[kMaxOps];
    int count_ = 0;
    int root_ = 0;
    bool two_layer_ = false;
    pkz_digest_layout layout_{};
};

class pkz_digest_stream;
struct pkz_index;
struct pkz_stored_file;
struct pkz_filter_set;
struct hash_filter;

// pkz_index_read up to the digest section, which goes to stream instead of
// memory: 0 with the stream started (index->header and digest_size set, no
// digest loaded), 1 when the section is left to pkz_index_read (a codec the
// stream does not take, or no digests), -1 as pkz_index_read.
int pkz_index_open_stream(pkz_index *index, const pkz_stored_file *file, uint64_t begin_ns,
                          uint64_t end_ns, int *out_of_range, tressel_tree *tree,
                          const hash_filter *hash, pkz_digest_stream *stream);

// What one filter keeps of one file, matched ahead: the pairs of digest
// cursor and record offset of pkz_index::jumps, and the digests they go to
// (pkz_index::kept). Cleared and refilled by each plan, so that its buffers
// pass from file to file.
struct pkz_plan {
    std::vector<uint64_t> jumps;
    std::vector<uint8_t> kept;
};

// pkz_index_plan into a vector: the same pairs, 0 or -1 with errno.
int pkz_index_plan_pairs(const pkz_index *index, const pkz_stored_file *file, uint64_t begin_ns,
                         uint64_t end_ns, const pkz_filter_set *filters, std::vector<uint64_t> *pairs);

// pkz_index_read and pkz_index_plan in one pass over the digest section as
// it decodes, keeping only the digests the filters keep or leave undecided:
// 0 with the plan made and index set to use it (jumps, kept, digests_len;
// digests untouched), -1 as pkz_index_read, or 1 when the index must be read
// whole instead (its section does not stream or does not decode, the
// filters use no digests, or the lengths do not add up to the file: the
// whole read and the walk then say what is wrong).
int pkz_index_plan_streamed(pkz_index *index, const pkz_stored_file *file, uint64_t begin_ns,
                            uint64_t end_ns, int *out_of_range, const pkz_filter_set *filters,
                            pkz_plan *plan);

// Points index at plan (borrowed until the plan changes): jumps, their
// count, kept when the plan holds the digests.
void pkz_index_follow_plan(pkz_index *index, const pkz_plan *plan);

#endif
