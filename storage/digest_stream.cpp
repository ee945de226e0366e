// Digest sections decoded piece by piece; see digest_stream.h.

#include "digest_stream.h"

#include <endian.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The compressor works on 64 KB fragments, so no copy reaches further back
// than this; one that does is left to the whole-section decoder.
constexpr uint64_t kHistory = 64 * 1024;
// Room for the longest literal the compressor writes (64 KB) in both, and
// no more: every worker thread faults its pair in afresh.
constexpr uint64_t kInCap = 128 * 1024;
constexpr uint64_t kOutCap = 256 * 1024;
// Room the fast path keeps at the end of both buffers: the longest element
// it takes (a 60-byte literal and its tag) and a copy's overrun.
constexpr uint64_t kSlop = 80;

// One pair of buffers per thread, reused by every section it reads.
struct stream_buffers {
    std::unique_ptr<uint8_t[]> in{new uint8_t[kInCap]};
    std::unique_ptr<uint8_t[]> out{new uint8_t[kOutCap]};
};
thread_local stream_buffers t_buffers;

inline uint32_t load_le(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= uint32_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

pkz_digest_stream::~pkz_digest_stream() {
    if (fd_ >= 0) close(fd_);
}

bool pkz_digest_stream::start(int fd, uint64_t offset, uint64_t stored, uint32_t codec, uint64_t raw,
                              uint32_t digest_size) {
    fd_ = fd;
    if ((codec != PKZ_INDEX_CODEC_STORED && codec != PKZ_INDEX_CODEC_SNAPPY) || !digest_size ||
        digest_size > kHistory || !raw || raw % digest_size)
        return false;
    codec_ = codec;
    digest_size_ = digest_size;
    file_at_ = offset;
    file_left_ = stored;
    raw_ = raw;
    in_ = t_buffers.in.get();
    out_ = t_buffers.out.get();
    return true;
}

// Makes at least need bytes of input available from in_pos_ on; false
// when the section holds fewer, a read fails, or need exceeds the buffer.
bool pkz_digest_stream::fill_input(uint64_t need) {
    if (in_len_ - in_pos_ >= need) return true;
    if (need > kInCap) return false;
    std::memmove(in_, in_ + in_pos_, in_len_ - in_pos_);
    in_len_ -= in_pos_;
    in_pos_ = 0;
    while (in_len_ < need && file_left_) {
        uint64_t want = kInCap - in_len_;
        if (want > file_left_) want = file_left_;
        if (mem_) {
            std::memcpy(in_ + in_len_, mem_ + file_at_, want);
        } else {
            const ssize_t r = pread(fd_, in_ + in_len_, want, static_cast<off_t>(file_at_));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            want = static_cast<uint64_t>(r);
        }
        in_len_ += want;
        file_at_ += want;
        file_left_ -= want;
    }
    return in_len_ >= need;
}

// Decodes elements until the output has no room for the next one or the
// input ends (input_done_). False on anything the whole decoder refuses
// (a bad length or offset, an element cut short, more or less output than
// announced) or leaves to it (a copy from beyond the history kept).
bool pkz_digest_stream::decode_snappy() {
    if (!preamble_) {
        // The uncompressed length, as a varint of at most five bytes.
        uint64_t announced = 0;
        int shift = 0;
        for (;;) {
            if (!fill_input(1)) return false;
            const uint8_t b = in_[in_pos_++];
            if (shift == 28 && b > 0x0f) return false;
            announced |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
            shift += 7;
            if (shift > 28) return false;
        }
        if (announced != raw_) return false;
        preamble_ = true;
    }
    for (;;) {
        decode_fast();
        if (in_pos_ == in_len_ && !file_left_) {
            input_done_ = true;
            return produced_ == raw_;
        }
        if (!fill_input(1)) return false;
        const uint8_t tag = in_[in_pos_];
        uint64_t head, len, offset = 0;
        switch (tag & 3) {
        case 0: {
            const uint32_t code = tag >> 2;
            head = 1 + (code >= 60 ? code - 59 : 0);
            if (!fill_input(head)) return false;
            len = uint64_t(code >= 60 ? load_le(in_ + in_pos_ + 1, int(code - 59)) : code) + 1;
            break;
        }
        case 1:
            head = 2;
            if (!fill_input(head)) return false;
            len = 4 + ((tag >> 2) & 7);
            offset = (uint64_t(tag >> 5) << 8) | in_[in_pos_ + 1];
            break;
        case 2:
            head = 3;
            if (!fill_input(head)) return false;
            len = (tag >> 2) + 1;
            offset = load_le(in_ + in_pos_ + 1, 2);
            break;
        default:
            head = 5;
            if (!fill_input(head)) return false;
            len = (tag >> 2) + 1;
            offset = load_le(in_ + in_pos_ + 1, 4);
            break;
        }
        if (len > raw_ - produced_) return false;
        if (len > kOutCap - out_len_) {
            // No room: the caller hands out what is decoded and slides.
            if (out_len_ <= kHistory + digest_size_) return false;
            return true;
        }
        if ((tag & 3) == 0) {
            if (!fill_input(head + len)) return false;
            std::memcpy(out_ + out_len_, in_ + in_pos_ + head, len);
        } else {
            if (offset == 0 || offset > produced_ || offset > out_len_) return false;
            const uint8_t *from = out_ + out_len_ - offset;
            uint8_t *to = out_ + out_len_;
            if (offset >= len) {
                std::memcpy(to, from, len);
            } else {
                // Overlapping: the pattern repeats byte by byte.
                for (uint64_t i = 0; i < len; i++) to[i] = from[i];
            }
        }
        in_pos_ += (tag & 3) == 0 ? head + len : head;
        out_len_ += len;
        produced_ += len;
    }
}

namespace {

inline void copy16(uint8_t *to, const uint8_t *from) {
    uint8_t v[16];
    std::memcpy(v, from, 16);
    std::memcpy(to, v, 16);
}

// What a tag byte says of its element, looked up instead of branched on:
// element types follow each other at random, and a mispredicted branch
// per element costs more than the element's copy.
struct tag_entry {
    uint8_t len;      // bytes out (a literal's only below 61)
    uint8_t advance;  // bytes in: the tag, its extra bytes, a short literal
    uint8_t literal;
    uint8_t careful;  // over 60 bytes out (long literals), or a four-byte offset
    uint16_t mask;    // of the two bytes after the tag, the offset's
    uint16_t high;    // offset bits held in the tag itself
};

constexpr std::array<tag_entry, 256> make_tags() {
    std::array<tag_entry, 256> t{};
    for (unsigned tag = 0; tag < 256; tag++) {
        tag_entry &e = t[tag];
        switch (tag & 3) {
        case 0:
            e.literal = 1;
            e.len = uint8_t((tag >> 2) + 1);
            e.advance = uint8_t(1 + e.len);
            break;
        case 1:
            e.len = uint8_t(4 + ((tag >> 2) & 7));
            e.advance = 2;
            e.mask = 0xff;
            e.high = uint32_t(tag >> 5) << 8;
            break;
        case 2:
            e.len = uint8_t((tag >> 2) + 1);
            e.advance = 3;
            e.mask = 0xffff;
            break;
        default:
            e.len = uint8_t((tag >> 2) + 1);
            e.advance = 5;
            e.mask = 0xffff;
            break;
        }
        // Four-byte offsets are rare enough to take the branchy path.
        e.careful = e.len > 60 || (tag & 3) == 3;
    }
    return t;
}
constexpr std::array<tag_entry, 256> kTags = make_tags();

}  // namespace

// Elements whose bytes are all in the input buffer and whose output has
// kSlop bytes of room behind it. Most are short literals and copies from
// 16 bytes back or more: those move 16 bytes at once, or 64 when longer
// (writing past their end is harmless there), without a branch on their
// kind. Stops before anything the element-by-element path must look at:
// long literals, four-byte offsets, the end of either buffer, and every
// element that would fail.
void pkz_digest_stream::decode_fast() {
    if (in_len_ - in_pos_ <= kSlop || out_len_ >= kOutCap - kSlop) return;
    const uint8_t *ip = in_ + in_pos_;
    const uint8_t *const ip_safe = in_ + in_len_ - kSlop;
    uint8_t *op = out_ + out_len_;
    uint8_t *const op_start = op;
    uint8_t *const op_safe = out_ + kOutCap - kSlop;
    uint64_t left = raw_ - produced_;
    while (ip < ip_safe && op < op_safe) {
        const uint32_t c = *ip;
        const tag_entry &e = kTags[c];
        uint16_t word;
        std::memcpy(&word, ip + 1, 2);
        const uint64_t offset = (le16toh(word) & e.mask) | e.high;
        const uint64_t len = e.len;
        const uint64_t have = uint64_t(op - out_);
        const bool quick = !e.careful & (len <= left) & (e.literal | ((offset >= 16) & (offset <= have)));
        // The next tag's place from this tag alone, no table: the chain
        // from one tag to the next bounds the whole loop.
        const uint64_t type = c & 3;
        const uint64_t step = type ? type + 1 : (c >> 2) + 2;
        if (quick) {
            const uint8_t *from = e.literal ? ip + 1 : op - offset;
            copy16(op, from);
            if (len > 16) {
                copy16(op + 16, from + 16);
                copy16(op + 32, from + 32);
                copy16(op + 48, from + 48);
            }
            ip += step;
            op += len;
            left -= len;
            continue;
        }
        // Longer elements, copies from close behind, and what is wrong:
        // with branches, or left to the caller.
        if (e.literal) {
            // Lengths of 61 to 64 stand for longer literals, taken one by
            // one by the caller.
            if (len > 60 || len > left) break;
            std::memcpy(op, ip + 1, len);
            ip += e.advance;
            op += len;
            left -= len;
            continue;
        }
        if (len > left) break;
        if ((c & 3) == 3) break;
        if (offset == 0 || offset > have) break;
        const uint8_t *from = op - offset;
        if (offset >= 8) {
            // Each 8 bytes read lie wholly before the 8 written.
            for (uint64_t i = 0; i < len; i += 8) std::memcpy(op + i, from + i, 8);
        } else {
            for (uint64_t i = 0; i < len; i++) op[i] = from[i];
        }
        ip += e.advance;
        op += len;
        left -= len;
    }
    in_pos_ = uint64_t(ip - in_);
    out_len_ += uint64_t(op - op_start);
    produced_ += uint64_t(op - op_start);
}

bool pkz_digest_stream::read_stored() {
    while (out_len_ < kOutCap && file_left_) {
        uint64_t want = kOutCap - out_len_;
        if (want > file_left_) want = file_left_;
        const ssize_t r = pread(fd_, out_ + out_len_, want, static_cast<off_t>(file_at_));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out_len_ += static_cast<uint64_t>(r);
        file_at_ += static_cast<uint64_t>(r);
        file_left_ -= static_cast<uint64_t>(r);
        produced_ += static_cast<uint64_t>(r);
    }
    input_done_ = !file_left_;
    return !input_done_ || produced_ == raw_;
}

// Drops the digests handed out, keeping the history copies may reach and
// the start of a digest not yet whole.
void pkz_digest_stream::slide() {
    uint64_t keep = out_len_ - delivered_;
    if (codec_ == PKZ_INDEX_CODEC_SNAPPY && keep < kHistory) keep = out_len_ < kHistory ? out_len_ : kHistory;
    const uint64_t drop = out_len_ - keep;
    if (!drop) return;
    std::memmove(out_, out_ + drop, keep);
    out_len_ = keep;
    delivered_ -= drop;
}

int pkz_digest_stream::next(const uint8_t **digests, uint64_t *count) {
    if (failed_) return -1;
    slide();
    if (!input_done_) {
        const bool ok = codec_ == PKZ_INDEX_CODEC_SNAPPY ? decode_snappy() : read_stored();
        if (!ok) {
            failed_ = true;
            return -1;
        }
    }
    const uint64_t whole = (out_len_ - delivered_) / digest_size_ * digest_size_;
    if (!whole) {
        if (input_done_ && out_len_ == delivered_) return 0;
        failed_ = true;
        return -1;
    }
    *digests = out_ + delivered_;
    *count = whole / digest_size_;
    delivered_ += whole;
    return 1;
}
