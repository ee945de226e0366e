/* Index reader and filter matching against bitmaps and digests. Part of pkz.h; include that.
 *
 * Reads the index of one stored file and answers a filter with it: whether
 * the file can be skipped at once (header times, bitmaps), and, digest by
 * digest, which packets match, so that the stored-file reader only touches
 * the bytes of packets the digests keep.
 *
 * Matching digests relies on process-wide switches of the filter library:
 * digests hold no MAC addresses and only the last four bytes of IPv6
 * addresses, so programs that extract turn MAC matching off and IPv6 low-word
 * matching on. pkz_index_read sets the inner-header switch from each index it
 * reads; extractions running at the same time must read indexes of one kind. */
#ifndef PKZ_INDEX_READER_H
#define PKZ_INDEX_READER_H

#include <stdint.h>

#include "pkz_index.h"
#include "tressel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hash_filter hash_filter;
struct pkz_digest_program;
struct pkz_stored_file;

/* Bitmaps of one index while it is being read: each points into the
 * decompressed bitmap section, or is null when the index lacks it. The
 * device/port pair collects the values met so far in one walk of a tree. */
typedef struct pkz_bitmap_view {
    const uint8_t *mac;
    const uint8_t *ports;
    const uint8_t *addr_a;
    const uint8_t *addr_b;
    const uint8_t *l7;
    const uint8_t *ext;
    uint16_t device_id;
    uint8_t port_id;
    uint8_t device_seen;
    uint8_t port_seen;
} pkz_bitmap_view;

/* The loaded index of one stored file. Zero it before the first use; it
 * belongs to one extraction handle and one thread. The digest array holds
 * the whole decompressed digest section. */
typedef struct pkz_index {
    char path[4096];            /* the index file */
    pkz_index_header header;    /* as read, little-endian fields */
    uint8_t *digests;           /* owned */
    uint64_t digests_len;       /* bytes loaded; 0 when none is */
    uint64_t cursor;            /* byte offset of the next digest */
    uint32_t digest_size;
    /* Kept from one read to the next, so that a walk over many files does
     * not allocate per file; released by pkz_index_free. */
    uint64_t digests_cap;
    /* Left null, or set by a caller that matched the digests ahead
     * (pkz_index_plan): the digests the filters keep or leave undecided, as
     * pairs of digest cursor and record offset in file order. The reader then
     * goes from one to the next without looking at the others, and the file
     * ends after the last. Owned by the caller; cleared by pkz_index_read. */
    const uint64_t *jumps;
    uint64_t jump_count;
    uint64_t jump_pos;          /* the next pair to go to */
    /* Left null, or set with jumps by a caller that kept only the digests
     * the pairs go to: pair k's digest at kept + k x digest_size, digests
     * then unread. Owned by the caller; cleared by pkz_index_read. */
    const uint8_t *kept;
    /* Left null, or set by a caller after the read: the filter tree
     * compiled for this index's layout, which the reader then runs on the
     * digest bytes in place. Owned by the caller; cleared by pkz_index_read. */
    const struct pkz_digest_program *program;
} pkz_index;

/* How far indexes can answer a filter tree: 2 entirely, 1 partly, 0 not at
 * all. *out_bits (may be null) gets 0 for 2, else the combined class: bit 0
 * a constraint the digests cannot evaluate (the packets it leaves undecided
 * go to BPF), bit 1 one the bitmaps cannot pre-check. Callers store the
 * result in tree->index_usable; bitmaps are consulted when it is not 0 and
 * no primitive has bit 1. A tree on link-layer tags (vlan, mpls) gives 0: it
 * follows tcpdump on the packets as stored. */
int pkz_classify_filter(const tressel_tree *tree, uint32_t *out_bits);

/* Names the index file to read; 0, or -1 with ENAMETOOLONG (nothing cut). */
int pkz_index_set_path(pkz_index *index, const char *path);

/* Reads the index named by index->path for the stored file (its path and
 * pcap length are used). begin_ns and end_ns both non-zero bound the file in
 * time. Returns 0 with the digests loaded, or -1:
 *  - *out_of_range set, errno 0: the file lies outside [begin, end];
 *  - errno 0: the bitmaps exclude the tree (class 2) or the hash filter;
 *  - errno ENOENT/EACCES/...: the index cannot be opened;
 *  - errno EINVAL: not an index, damaged, or not the index of this file;
 *  - errno ENOMEM: no memory for its sections.
 * Lengths in the header are checked against the index file before anything
 * is allocated. A previous load of the same handle is dropped first (its
 * buffers are reused). */
int pkz_index_read(pkz_index *index, const struct pkz_stored_file *file, uint64_t begin_ns,
                   uint64_t end_ns, int *out_of_range, tressel_tree *tree,
                   const hash_filter *hash);

/* Frees the digest array and the work buffers; the handle may be read again. */
void pkz_index_free(pkz_index *index);

/* Non-zero when a file with these bitmaps may hold a packet that matches
 * the tree; clears the device/port state first. */
int pkz_index_may_match(const tressel_tree *tree, pkz_bitmap_view *view);
int pkz_filter_match_bitmaps(const tressel_node *node, pkz_bitmap_view *view);

/* Decodes one digest into a cleared header record. 0, or -1 for a layer kind
 * above 4 ("Invalid packet digest type %d" on stderr). */
int pkz_digest_decode(tressel_pkt_info *out, const uint8_t *digest, uint32_t two_layer,
                      uint32_t version, uint32_t content_flags);

/* 1 match, 0 no match, 2 undecided: the digest does not hold what the tree
 * asks (MAC addresses, the first 96 bits of IPv6 addresses, ARP frames or
 * headers that did not parse, header bytes), or does not decode; the
 * packet's own bytes must decide. -1 for an index whose two-layer flag is
 * above 1. No tree matches. */
int pkz_digest_match(const tressel_tree *tree, const uint8_t *digest, uint32_t two_layer,
                     uint32_t version, uint32_t content_flags);

/* For an undecided digest when no BPF program can decide: the tree's
 * answer on the digest as it is, with the matcher's switches (MAC
 * primitives pass while MAC matching is off, IPv6 compares the last word
 * when told to). 1 or 0; -1 when the digest does not decode (damaged), so
 * that nothing can be said of the packet. */
int pkz_digest_match_loose(const tressel_tree *tree, const uint8_t *digest, uint32_t two_layer,
                           uint32_t version, uint32_t content_flags);

#ifdef __cplusplus
}
#endif

#endif
