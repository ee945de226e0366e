// Digest sections decoded piece by piece, against libsnappy's whole-block
// decoder; and the plan made from them against the plan of a whole read.

#include "digest_stream.h"
#include "pkz_extract_fixture.h"
#include "pkz_index_reader_internal.h"
#include "snappy_blocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <snappy.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

using namespace fixture;

namespace {

std::string snappy_of(const std::string &raw) {
    std::string out;
    snappy::Compress(raw.data(), raw.size(), &out);
    return out;
}

// libsnappy's answer: true with *out set when it decodes the block.
bool whole_decode(const std::string &block, std::string *out) {
    size_t n;
    if (!snappy::GetUncompressedLength(block.data(), block.size(), &n)) return false;
    out->resize(n);
    return snappy::RawUncompress(block.data(), block.size(), out->data());
}

// The stream's answer for a block in memory: its result, and the digests
// handed out, which must come in runs of whole digests.
int streamed(const std::string &block, uint64_t raw, uint32_t size, std::string *out) {
    out->clear();
    return pkz_digest_stream::each_run(
        reinterpret_cast<const uint8_t *>(block.data()), block.size(), raw, size,
        [&](const uint8_t *d, uint64_t n) {
            EXPECT_GT(n, 0u);
            out->append(reinterpret_cast<const char *>(d), n * size);
        });
}

// Digest-like records: a few fields that repeat from record to record
// (copies at every distance, overlapping ones among them), a counter, and
// a share of random bytes that stay literals.
std::string records(size_t count, uint32_t size, unsigned random_share, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(count * size);
    for (size_t i = 0; i < count; i++) {
        for (uint32_t b = 0; b < size; b++) {
            const unsigned r = rng() % 100;
            char c;
            if (r < random_share) c = char(rng());
            else if (b < 4) c = char((i >> (8 * b)) & 0xff);
            else c = char(b * 7 + (i % 3));
            out.push_back(c);
        }
    }
    return out;
}

TEST(DigestStream, DecodesWhatSnappyDecodesInRunsOfWholeDigests) {
    struct Case {
        const char *what;
        std::string raw;
        uint32_t size;
    } cases[] = {
        {"one digest", records(1, 32, 0, 1), 32},
        {"compressible, past many buffers", records(200000, 32, 5, 2), 32},
        {"mostly random: long literals", records(30000, 40, 95, 3), 40},
        {"one byte repeated: overlapping copies", std::string(3 << 20, 'a'), 24},
        {"odd digest size across every boundary", records(100003, 37, 20, 4), 37},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string block = snappy_of(c.raw);
        std::string got;
        ASSERT_EQ(streamed(block, c.raw.size(), c.size, &got), 0);
        EXPECT_TRUE(got == c.raw);
    }
}

TEST(DigestStream, RefusesEveryBlockSnappyRefusesAndAgreesOnTheRest) {
    const std::string raw = records(20000, 32, 10, 5);  // past one output buffer
    const std::string block = snappy_of(raw);
    std::mt19937 rng(6);
    std::vector<std::string> damaged;
    // Cut short anywhere, including inside the length and inside elements.
    for (size_t cut : {size_t(0), size_t(1), size_t(3), block.size() / 3, block.size() - 1})
        damaged.push_back(block.substr(0, cut));
    // One byte more, and bytes changed one at a time.
    damaged.push_back(block + '\x00');
    for (int i = 0; i < 300; i++) {
        std::string b = block;
        b[rng() % b.size()] = char(rng());
        damaged.push_back(b);
    }
    int refused = 0;
    for (size_t i = 0; i < damaged.size(); i++) {
        SCOPED_TRACE(i);
        std::string whole, got;
        const bool ok = whole_decode(damaged[i], &whole);
        const int r = streamed(damaged[i], raw.size(), 32, &got);
        if (r == 0) {
            EXPECT_TRUE(ok) << "decoded what snappy refuses";
            EXPECT_TRUE(got == whole);
        } else {
            refused++;
        }
    }
    EXPECT_GT(refused, 6);
    // The section's length must be the one its header announces.
    std::string got;
    EXPECT_EQ(streamed(block, raw.size() - 32, 32, &got), -1);
    EXPECT_EQ(streamed(block, raw.size() + 32, 32, &got), -1);
}

// Blocks with every element form, libsnappy's compressor's and the rest
// (four-byte offsets, runs of one byte, long literals with length bytes),
// past one output buffer, whole and damaged: what the stream hands out is
// what libsnappy decodes; a block it does not take (-1) goes to the whole
// decoder, so only a block that streams must agree.
TEST(DigestStream, AgreesWithSnappyOnEveryElementForm) {
    for (const size_t count : {size_t(10), size_t(30000)}) {
        SCOPED_TRACE(count);
        std::string raw;
        const std::string block = snappy_blocks::crafted(uint32_t(count), count * 24, &raw);
        std::string got;
        ASSERT_EQ(streamed(block, raw.size(), 24, &got), 0);
        EXPECT_TRUE(got == raw);
        int refused = 0;
        for (const std::string &b : snappy_blocks::damaged(block, uint32_t(count), 200)) {
            std::string whole;
            const bool ok = snappy_blocks::whole_decode(b, &whole);
            if (streamed(b, raw.size(), 24, &got) == 0) {
                EXPECT_TRUE(ok) << "decoded what snappy refuses";
                EXPECT_TRUE(got == whole);
            } else {
                refused++;
            }
        }
        EXPECT_GT(refused, 4);
    }
}

TEST(DigestStream, CopyFromBeyondTheHistoryKeptIsLeftToTheWholeDecoder) {
    // A literal of 70,000 bytes, then a copy of 64 bytes from 70,000 back:
    // valid, but no compressor working on 64 KB fragments writes it.
    std::string raw = records(70000 / 35, 35, 50, 7);
    std::string block;
    uint64_t total = raw.size() + 64;
    while (total >= 0x80) {
        block.push_back(char(0x80 | (total & 0x7f)));
        total >>= 7;
    }
    block.push_back(char(total));
    const uint32_t lit = uint32_t(raw.size() - 1);
    block.push_back(char(62 << 2));  // literal, length in the next 3 bytes
    block.append({char(lit & 0xff), char((lit >> 8) & 0xff), char(lit >> 16)});
    block += raw;
    const uint32_t off = uint32_t(raw.size());
    block.push_back(char(((64 - 1) << 2) | 3));
    block.append({char(off & 0xff), char((off >> 8) & 0xff), char((off >> 16) & 0xff), char(off >> 24)});
    std::string whole, got;
    ASSERT_TRUE(whole_decode(block, &whole));
    ASSERT_EQ(whole.size(), raw.size() + 64);
    EXPECT_EQ(streamed(block, whole.size(), 35, &got), -1);
}

TEST(DigestStream, ReadsSectionsOfAFileStoredOrCompressed) {
    TempDir dir;
    const std::string raw = records(50000, 24, 10, 8);
    const std::string block = snappy_of(raw);
    const std::string path = dir / "section";
    const std::string lead(1000, 'h');
    struct Case {
        const char *what;
        uint32_t codec;
        std::string section;
        uint64_t claimed;  // stored length the header gives
        int result;
    } cases[] = {
        {"stored", PKZ_INDEX_CODEC_STORED, raw, raw.size(), 0},
        {"compressed", PKZ_INDEX_CODEC_SNAPPY, block, block.size(), 0},
        {"stored, file cut short", PKZ_INDEX_CODEC_STORED, raw.substr(0, raw.size() / 2), raw.size(), -1},
        {"compressed, file cut short", PKZ_INDEX_CODEC_SNAPPY, block.substr(0, block.size() - 5),
         block.size(), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = lead + c.section;
        write_file(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        pkz_digest_stream s;
        ASSERT_TRUE(s.start(open(path.c_str(), O_RDONLY), lead.size(), c.claimed, c.codec, raw.size(), 24));
        std::string got;
        const uint8_t *d;
        uint64_t n;
        int r;
        while ((r = s.next(&d, &n)) == 1) got.append(reinterpret_cast<const char *>(d), n * 24);
        EXPECT_EQ(r, c.result);
        if (r == 0) {
            EXPECT_TRUE(got == raw);
        }
    }
    pkz_digest_stream lzf;
    EXPECT_FALSE(lzf.start(-1, 0, 10, PKZ_INDEX_CODEC_LZF, 24, 24));
}

// The plan made while the section decodes is the plan of the whole read,
// with the digests it goes to; a section that does not stream is read whole.
TEST(DigestStream, StreamedPlanIsThePlanOfTheWholeRead) {
    TempDir dir;
    const Pcap p = capture(mixed_frames(30000));
    const std::string path = dir / "file.pcap";
    store(path, p);
    pkz_stored_file file{};
    file.fd = -1;
    ASSERT_EQ(pkz_file_set_path(&file, path.c_str()), 0);
    ASSERT_EQ(pkz_file_check(&file), 0);
    const uint64_t b = 1700000000ull * 1000000000ull, e = b + 20000ull * 1000000000ull;
    // Kept in numbers from none (past the bitmaps, or ruled out by them) to
    // half of the file.
    for (const char *expr : {"host 10.0.0.7", "tcp port 80", "udp", "host 10.0.0.2 and port 80",
                             "host 10.0.0.77", "net 10.100.0.0/16"}) {
        SCOPED_TRACE(expr);
        tressel_tree *t = tressel_parse(expr, nullptr);
        ASSERT_NE(t, nullptr);
        t->index_usable = pkz_classify_filter(t, nullptr);
        pkz_filter_set f{};
        f.tree = t;
        pkz_index whole{}, part{};
        ASSERT_EQ(pkz_index_set_path(&whole, (path + ".idx").c_str()), 0);
        ASSERT_EQ(pkz_index_set_path(&part, (path + ".idx").c_str()), 0);
        int oor = 0;
        errno = 0;
        if (pkz_index_read(&whole, &file, b, e, &oor, t, nullptr) != 0) {
            EXPECT_EQ(errno, 0);  // the bitmaps rule the file out: so must the stream
            pkz_plan plan;
            errno = 0;
            EXPECT_EQ(pkz_index_plan_streamed(&part, &file, b, e, &oor, &f, &plan), -1);
            EXPECT_EQ(errno, 0);
            tressel_free(t);
            continue;
        }
        uint64_t *jumps = nullptr, count = 0;
        ASSERT_EQ(pkz_index_plan(&whole, &file, b, e, &f, &jumps, &count), 0);
        pkz_plan plan;
        ASSERT_EQ(pkz_index_plan_streamed(&part, &file, b, e, &oor, &f, &plan), 0);
        ASSERT_EQ(part.jump_count, count);
        EXPECT_EQ(part.digests_len, whole.digests_len);
        for (uint64_t k = 0; k < count; k++) {
            ASSERT_EQ(part.jumps[2 * k], jumps[2 * k]);
            ASSERT_EQ(part.jumps[2 * k + 1], jumps[2 * k + 1]);
            ASSERT_EQ(std::memcmp(part.kept + k * part.digest_size, whole.digests + jumps[2 * k],
                                  part.digest_size), 0);
        }
        std::free(jumps);
        pkz_index_free(&whole);
        pkz_index_free(&part);
        tressel_free(t);
    }
    // The digest section rewritten as one literal: libsnappy decodes it, the
    // stream leaves a literal longer than its input buffer to it.
    ASSERT_TRUE(rewrite_digests_tail_as_one_literal(path + ".idx"));
    tressel_tree *t = tressel_parse("host 10.0.0.7", nullptr);
    t->index_usable = pkz_classify_filter(t, nullptr);
    pkz_filter_set f{};
    f.tree = t;
    pkz_index part{};
    ASSERT_EQ(pkz_index_set_path(&part, (path + ".idx").c_str()), 0);
    pkz_plan plan;
    int oor = 0;
    EXPECT_EQ(pkz_index_plan_streamed(&part, &file, b, e, &oor, &f, &plan), 1);
    EXPECT_EQ(pkz_index_read(&part, &file, b, e, &oor, t, nullptr), 0);
    pkz_index_free(&part);
    tressel_free(t);
}

}  // namespace
