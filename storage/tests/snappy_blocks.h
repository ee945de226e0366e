// Snappy blocks built element by element, with every form the format
// allows (libsnappy's compressor writes only some of them), and damaged
// copies of them, for checking our decoders against libsnappy's.
#ifndef STORAGE_TESTS_SNAPPY_BLOCKS_H
#define STORAGE_TESTS_SNAPPY_BLOCKS_H

#include <snappy.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace snappy_blocks {

inline void put_varint(std::string &b, uint64_t v) {
    for (; v >= 0x80; v >>= 7) b.push_back(char(0x80 | (v & 0x7f)));
    b.push_back(char(v));
}

// A block that decodes to raw_len bytes (returned in *raw), starting with
// prefix as its first literal: literals of every length form (up to 300
// bytes, with one or two length bytes), and copies of 1 to 64 bytes with
// one-, two- and four-byte offsets from 1 back to 65535, the short ones
// (runs of one byte, periods under 16) among them.
inline std::string crafted(uint32_t seed, size_t raw_len, std::string *raw,
                           const std::string &prefix = "") {
    std::mt19937 rng(seed);
    std::string block;
    put_varint(block, raw_len);
    raw->clear();
    const auto literal = [&](size_t len, const char *bytes) {
        if (len <= 60) {
            block.push_back(char((len - 1) << 2));
        } else {
            const size_t n = len - 1 < 256 ? 1 : 2;
            block.push_back(char((59 + n) << 2));
            for (size_t k = 0; k < n; k++) block.push_back(char(((len - 1) >> (8 * k)) & 0xff));
        }
        block.append(bytes, len);
        raw->append(bytes, len);
    };
    if (!prefix.empty()) literal(prefix.size(), prefix.data());
    while (raw->size() < raw_len) {
        const size_t left = raw_len - raw->size();
        const unsigned kind = rng() % 8;
        if (raw->empty() || kind < 2) {
            static const size_t kLens[] = {1, 3, 8, 15, 16, 17, 31, 59, 60, 61, 64, 200, 300};
            const size_t len = std::min(left, kLens[rng() % 13]);
            std::string bytes(len, '\0');
            for (char &c : bytes) c = char("ab\0\1"[rng() % 4] + (rng() % 8 == 0 ? rng() : 0));
            literal(len, bytes.data());
            continue;
        }
        static const size_t kOffsets[] = {1, 1, 2, 3, 7, 15, 16, 17, 24, 48, 63, 64, 65, 2047, 2048, 65535};
        const size_t offset = std::min(raw->size(), kOffsets[rng() % 16]);
        const size_t len = std::min<size_t>(left, 1 + rng() % 64);
        const unsigned form = len >= 4 && len <= 11 && offset < 2048 ? 1 + rng() % 3 : 2 + rng() % 2;
        if (form == 1) {
            block.push_back(char(1 | ((len - 4) << 2) | ((offset >> 8) << 5)));
            block.push_back(char(offset & 0xff));
        } else {
            block.push_back(char(form | ((len - 1) << 2)));
            for (int k = 0; k < (form == 2 ? 2 : 4); k++) block.push_back(char((offset >> (8 * k)) & 0xff));
        }
        for (size_t i = 0; i < len; i++) raw->push_back((*raw)[raw->size() - offset]);
    }
    return block;
}

// Damaged forms of a block: cut short, one byte too many, and single bytes
// changed, never within the first keep bytes.
inline std::vector<std::string> damaged(const std::string &block, uint32_t seed, int changes,
                                        size_t keep = 0) {
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (size_t cut : {size_t(1), block.size() / 2, block.size() - 1}) out.push_back(block.substr(0, cut));
    out.push_back(block + '\x00');
    for (int i = 0; i < changes; i++) {
        std::string b = block;
        b[keep + rng() % (b.size() - keep)] = char(rng());
        out.push_back(b);
    }
    return out;
}

// libsnappy's answer: true with *out set when it decodes the block.
inline bool whole_decode(const std::string &block, std::string *out) {
    size_t n;
    if (!snappy::GetUncompressedLength(block.data(), block.size(), &n) || n > (64u << 20)) return false;
    out->resize(n);
    return snappy::RawUncompress(block.data(), block.size(), out->data());
}

}  // namespace snappy_blocks

#endif
