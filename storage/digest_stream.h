// A digest section read in pieces, Snappy decompressed on the way, so that
// matching never needs the whole section in memory: a section of a 128 MB
// file is about 5 MB, and fresh memory costs a page fault per page on first
// touch where these two buffers, one per thread, stay warm and in cache.
// Not part of the public interface.
#ifndef PKZ_DIGEST_STREAM_H
#define PKZ_DIGEST_STREAM_H

#include <cstdint>

#include "pkz_index.h"

class pkz_digest_stream {
public:
    pkz_digest_stream() = default;
    pkz_digest_stream(const pkz_digest_stream &) = delete;
    pkz_digest_stream &operator=(const pkz_digest_stream &) = delete;
    ~pkz_digest_stream();

    // Takes fd (closed by the stream, also when refused) and the section at
    // [offset, offset + stored) holding raw bytes of whole digests once
    // decompressed. False for a codec, or an empty section, the stream
    // leaves to the whole-section decoder.
    bool start(int fd, uint64_t offset, uint64_t stored, uint32_t codec, uint64_t raw,
               uint32_t digest_size);

    // The next run of whole digests, in section order: 1 with *digests and
    // *count set (valid until the next call), 0 at the end once the section
    // decoded to exactly its raw length, -1 when it did not (damaged, cut
    // short, unreadable, or in a form only the whole-section decoder takes):
    // the caller then reads the section whole, which says what is wrong.
    // Never succeeds where the whole-section decoder would fail.
    int next(const uint8_t **digests, uint64_t *count);

    // Decodes a Snappy block held in memory the same way, handing every
    // run to sink; the checks above, for tests and fuzzing.
    template <class Sink>
    static int each_run(const uint8_t *src, uint64_t len, uint64_t raw, uint32_t digest_size,
                        Sink sink);

private:
    bool fill_input(uint64_t need);
    bool decode_snappy();
    void decode_fast();
    bool read_stored();
    void slide();

    int fd_ = -1;
    uint32_t codec_ = 0, digest_size_ = 0;
    uint64_t file_at_ = 0, file_left_ = 0;   // stored bytes not yet read
    const uint8_t *mem_ = nullptr;           // a block in memory instead of fd
    uint64_t raw_ = 0, produced_ = 0;
    bool preamble_ = false, input_done_ = false, failed_ = false;
    uint8_t *in_ = nullptr, *out_ = nullptr;
    uint64_t in_pos_ = 0, in_len_ = 0;
    uint64_t out_len_ = 0, delivered_ = 0;
};

template <class Sink>
int pkz_digest_stream::each_run(const uint8_t *src, uint64_t len, uint64_t raw,
                                uint32_t digest_size, Sink sink) {
    pkz_digest_stream s;
    s.mem_ = src;
    if (!s.start(-1, 0, len, PKZ_INDEX_CODEC_SNAPPY, raw, digest_size)) return -1;
    for (;;) {
        const uint8_t *d;
        uint64_t n;
        const int r = s.next(&d, &n);
        if (r <= 0) return r;
        sink(d, n);
    }
}

#endif
