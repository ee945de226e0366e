// pkz format: writer, chunk codecs, probes, stream reader and whole-file
// conversion, on pcaps built here record by record.
#include "pkz_file.h"

#include <gtest/gtest.h>
#include "snappy_blocks.h"
#include "temp_files.h"
#include <liblzf/lzf.h>
#include <snappy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t MiB = 1048576;

void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// A pcap image with records appended one by one; offsets of each record kept.
struct Pcap {
  Bytes bytes;
  std::vector<uint64_t> offsets;
  std::mt19937 rng{7};

  explicit Pcap(uint32_t magic = PCAP_MAGIC_USEC) {
    put32(bytes, magic);
    put32(bytes, 0x00040002);  // version 2.4
    put32(bytes, 0);
    put32(bytes, 0);
    put32(bytes, 65535);
    put32(bytes, 1);
  }
  // random: incompressible payload; otherwise text-like repetitive bytes.
  void add(uint32_t caplen, bool random = false) {
    offsets.push_back(bytes.size());
    const uint32_t n = uint32_t(offsets.size());
    put32(bytes, 1700000000 + n);
    put32(bytes, n * 7 % 1000000);
    put32(bytes, caplen);
    put32(bytes, caplen + 4);
    for (uint32_t i = 0; i < caplen; i++)
      bytes.push_back(random ? uint8_t(rng()) : uint8_t("GET /index.html HTTP/1.1\r\n"[i % 26] + (i / 512 + n) % 3));
  }
  // Adds a record that ends exactly where the next one must start.
  void pad_to(uint64_t next_offset, bool random = false) {
    ASSERT_GE(next_offset, bytes.size() + 16);
    add(uint32_t(next_offset - bytes.size() - 16), random);
  }
};

class PkzFile : public ::testing::Test {
 protected:
  storage_test::TempDir tmp{"pkz_file_test"};
  std::string dir;
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    dir = tmp.path;
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }

  static void write(const std::string &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
  }
  static Bytes read(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  static Bytes compress(const Bytes &pcap) {
    Bytes out(pkz_max_image_length(pcap.size()));
    int64_t n = pkz_compress_image(pcap.data(), pcap.size(), 1, 2, 3, 4, out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(size_t(n));
    return out;
  }
  static pkz_file_header header(const Bytes &pkz) {
    pkz_file_header h;
    std::memcpy(&h, pkz.data(), sizeof h);
    return h;
  }
  static pkz_chunk_entry entry(const Bytes &pkz, uint32_t i) {
    pkz_chunk_entry e;
    std::memcpy(&e, pkz.data() + 64 + 8 * i, 8);
    return e;
  }
};

// Byte-identical round trips through the writer and pkz_decompress_file,
// with the chunk layout each size must give.
TEST_F(PkzFile, RoundTripSizesAndChunkLayout) {
  struct Case {
    const char *name;
    uint64_t length;  // pcap length to reach
    bool random;
    uint32_t chunks;
    uint32_t last_codec;
    uint32_t last_raw;
  } cases[] = {
      {"header only", 24, false, 0, 0, 0},
      {"exactly one chunk", 24 + MiB, false, 1, PKZ_CODEC_SNAPPY, uint32_t(MiB)},
      {"one byte more", 24 + MiB + 1, false, 2, PKZ_CODEC_STORED, 1},
      {"incompressible", 24 + 3 * MiB + 777, true, 4, PKZ_CODEC_STORED, 777},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pcap p;
    while (p.bytes.size() + 16 + 1500 < c.length) p.add(1500, c.random);
    if (p.bytes.size() < c.length) {
      if (c.length - p.bytes.size() >= 16) {
        p.pad_to(c.length, c.random);
      } else {
        p.bytes.resize(c.length, 0xab);  // a torn last record: still bytes to keep
      }
    }
    ASSERT_EQ(p.bytes.size(), c.length);
    Bytes pkz = compress(p.bytes);
    pkz_file_header h = header(pkz);
    EXPECT_EQ(h.magic, PKZ_MAGIC);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.codec, 2u);
    EXPECT_EQ(h.pcap_length, c.length);
    EXPECT_EQ(0, std::memcmp(h.pcap_header, p.bytes.data(), 24));
    EXPECT_EQ(h.first_nsec, 2u);
    EXPECT_EQ(h.last_sec, 3u);
    ASSERT_EQ(h.chunk_count, c.chunks);
    uint64_t total = 64 + 8ull * c.chunks;
    for (uint32_t i = 0; i < c.chunks; i++) {
      pkz_chunk_entry e = entry(pkz, i);
      EXPECT_EQ((e >> 32) & 0xf, 0u) << "reserved bits";
      EXPECT_LE(pkz_chunk_stored_length(e), pkz_chunk_raw_length(e));
      if (pkz_chunk_codec(e) == PKZ_CODEC_STORED) {
        EXPECT_EQ(pkz_chunk_stored_length(e), pkz_chunk_raw_length(e));
      }
      if (c.random) {
        EXPECT_EQ(pkz_chunk_codec(e), PKZ_CODEC_STORED);
      }
      total += pkz_chunk_stored_length(e);
    }
    EXPECT_EQ(total, pkz.size());
    if (c.chunks) {
      pkz_chunk_entry last = entry(pkz, c.chunks - 1);
      EXPECT_EQ(pkz_chunk_codec(last), c.last_codec);
      EXPECT_EQ(pkz_chunk_raw_length(last), c.last_raw);
    }
    write(path("in.pkz"), pkz);
    ASSERT_EQ(pkz_decompress_file(path("in.pkz").c_str(), path("out.pcap").c_str()), 0);
    EXPECT_TRUE(read(path("out.pcap")) == p.bytes);
    EXPECT_EQ(pkz_file_pcap_length(path("in.pkz").c_str()), int64_t(c.length));
  }
}

// The recorder compresses a capture buffer into the image area right in
// front of its pcap data; the image must equal the one written elsewhere.
TEST_F(PkzFile, InPlaceImageMatchesSeparateImage) {
  Pcap p;
  std::mt19937 rng(3);
  while (p.bytes.size() < 5 * MiB + 1234) p.add(60 + rng() % 1400, rng() % 4 == 0);
  const Bytes expect = compress(p.bytes);
  const uint32_t n = pkz_chunk_count(p.bytes.size());
  const uint64_t gap = PKZ_INPLACE_GAP(n);
  Bytes mem(gap + p.bytes.size());
  std::memcpy(mem.data() + gap, p.bytes.data(), p.bytes.size());
  int64_t len = pkz_compress_image(mem.data() + gap, p.bytes.size(), 1, 2, 3, 4, mem.data(), mem.size());
  ASSERT_EQ(len, int64_t(expect.size()));
  EXPECT_EQ(0, std::memcmp(mem.data(), expect.data(), expect.size()));

  // One byte less of gap could let the image overtake unread data: refused.
  Bytes tight(gap - 1 + p.bytes.size());
  std::memcpy(tight.data() + gap - 1, p.bytes.data(), p.bytes.size());
  EXPECT_EQ(pkz_compress_image(tight.data() + gap - 1, p.bytes.size(), 0, 0, 0, 0, tight.data(),
                               tight.size()),
            -2);
  Bytes small(pkz_max_image_length(p.bytes.size()) - 1);
  EXPECT_EQ(pkz_compress_image(p.bytes.data(), p.bytes.size(), 0, 0, 0, 0, small.data(), small.size()), -6);
  EXPECT_EQ(pkz_compress_image(p.bytes.data(), 23, 0, 0, 0, 0, small.data(), small.size()), -2);
}

// Every record reads back whole by offset, including records that cross a
// chunk border, one whose header starts 10 bytes before it, and records that
// span several short chunks of a foreign writer.
TEST_F(PkzFile, ReadAtReturnsEveryRecord) {
  Pcap p;
  p.pad_to(24 + MiB - 10);   // next header starts 10 bytes before the border
  p.add(1000);
  while (p.bytes.size() < 24 + MiB + 500000) p.add(1514);
  p.pad_to(24 + 2 * MiB - 600);  // data crosses the second border
  p.add(2000);
  p.add(16384, true);            // largest record allowed to cross
  while (p.bytes.size() < 24 + 4 * MiB) p.add(1514, true);

  // A foreign file: the same pcap in stored chunks of 700 bytes.
  Bytes foreign(64);
  {
    const uint64_t data = p.bytes.size() - 24;
    const uint32_t n = uint32_t((data + 699) / 700);
    pkz_file_header h = {};
    h.magic = PKZ_MAGIC;
    h.version = 1;
    std::memcpy(h.pcap_header, p.bytes.data(), 24);
    h.pcap_length = p.bytes.size();
    h.chunk_count = n;
    std::memcpy(foreign.data(), &h, 64);
    for (uint32_t i = 0; i < n; i++) {
      uint32_t raw = uint32_t(std::min<uint64_t>(700, data - 700ull * i));
      pkz_chunk_entry e = pkz_chunk_entry_make(PKZ_CODEC_STORED, raw, raw);
      foreign.insert(foreign.end(), reinterpret_cast<uint8_t *>(&e), reinterpret_cast<uint8_t *>(&e) + 8);
    }
    foreign.insert(foreign.end(), p.bytes.begin() + 24, p.bytes.end());
  }
  const Bytes ours = compress(p.bytes);
  for (const auto &[name, image] : {std::pair{"ours", ours}, std::pair{"foreign", foreign}}) {
    SCOPED_TRACE(name);
    write(path("f.pkz"), image);
    pkz_stream *s = pkz_stream_open(path("f.pkz").c_str(), PKZ_STREAM_RANDOM);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->total_length, p.bytes.size() - 24);
    for (uint64_t off : p.offsets) {
      const uint8_t *rec = nullptr, *data = nullptr;
      uint32_t caplen;
      std::memcpy(&caplen, p.bytes.data() + off + 8, 4);
      if (caplen > PKZ_MAX_SPILL_CAPLEN && image.size() == foreign.size()) {
        // Crosses the short chunks: beyond the spill area.
        testing::internal::CaptureStderr();
        EXPECT_EQ(pkz_read_at(s, off, &rec, &data), -99);
        testing::internal::GetCapturedStderr();
        continue;
      }
      ASSERT_EQ(pkz_read_at(s, off, &rec, &data), 0) << off;
      ASSERT_EQ(0, std::memcmp(rec, p.bytes.data() + off, 16)) << off;
      ASSERT_EQ(0, std::memcmp(data, p.bytes.data() + off + 16, caplen)) << off;
    }
    const uint8_t *rec, *data;
    EXPECT_EQ(pkz_read_at(s, 23, &rec, &data), -11);
    EXPECT_EQ(pkz_read_at(s, p.bytes.size(), &rec, &data), -9);
    // A record header 8 bytes before the end: runs past the data.
    EXPECT_EQ(pkz_read_at(s, p.bytes.size() - 8, &rec, &data), -1);
    // Still usable after failures.
    EXPECT_EQ(pkz_read_at(s, p.offsets[1], &rec, &data), 0);
    pkz_stream_close(s);
  }
}

// A file cut short while it is read (rewritten, or truncated by another
// program) fails the reads of the chunks it lost; those it kept still read.
TEST_F(PkzFile, ReadAtAfterTheFileShrankFailsCleanly) {
  Pcap p;
  while (p.bytes.size() < 24 + 3 * MiB) p.add(1514, true);
  const Bytes image = compress(p.bytes);
  write(path("f.pkz"), image);
  pkz_stream *s = pkz_stream_open(path("f.pkz").c_str(), PKZ_STREAM_RANDOM);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->chunk_count, 4u);
  ASSERT_EQ(truncate(path("f.pkz").c_str(), off_t(s->stored_offset[2] + 100)), 0);
  const uint8_t *rec, *data;
  EXPECT_EQ(pkz_read_at(s, p.offsets[0], &rec, &data), 0);
  EXPECT_EQ(0, std::memcmp(rec, p.bytes.data() + p.offsets[0], 16));
  EXPECT_EQ(pkz_read_at(s, p.offsets.back(), &rec, &data), -8);
  EXPECT_EQ(pkz_read_at(s, p.offsets[1], &rec, &data), 0);
  pkz_stream_close(s);
}

// Chunks are decoded only as far as reads reach and on from there: records
// read in any order, far apart or crossing chunks, come out as stored, for
// data Snappy codes as literals, near copies (runs) or far copies.
TEST_F(PkzFile, ReadAtInAnyOrderGivesTheStoredBytes) {
  struct Case {
    const char *name;
    int kind;  // 0 random, 1 text-like, 2 runs of one byte and short periods
  } cases[] = {{"random", 0}, {"text", 1}, {"runs", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pcap p;
    std::mt19937 rng(3);
    while (p.bytes.size() < 24 + 3 * MiB + 5000) {
      const uint32_t caplen = 40 + rng() % 1500;
      p.add(caplen, c.kind == 0);
      if (c.kind == 2) {
        // Periods of 1 to 11 bytes: copies from close behind.
        const uint32_t period = 1 + rng() % 11;
        uint8_t *d = p.bytes.data() + p.bytes.size() - caplen;
        for (uint32_t i = 0; i < caplen; i++) d[i] = uint8_t(i % period == 0 ? period : 0);
      }
    }
    write(path("o.pkz"), compress(p.bytes));
    const size_t n = p.offsets.size();
    std::vector<std::vector<size_t>> orders = {{}, {}, {}};
    for (size_t i = 0; i < n; i += 97) orders[0].push_back(i);       // sparse, forwards
    for (size_t i = n; i-- > 0;) orders[1].push_back(i);             // backwards
    for (size_t i = 0; i < 400; i++) orders[2].push_back(rng() % n); // at random
    for (const auto &order : orders) {
      pkz_stream *s = pkz_stream_open(path("o.pkz").c_str(), PKZ_STREAM_RANDOM);
      ASSERT_NE(s, nullptr);
      for (size_t k : order) {
        const uint64_t off = p.offsets[k];
        const uint8_t *rec, *data;
        ASSERT_EQ(pkz_read_at(s, off, &rec, &data), 0) << off;
        uint32_t caplen;
        std::memcpy(&caplen, p.bytes.data() + off + 8, 4);
        ASSERT_EQ(0, std::memcmp(rec, p.bytes.data() + off, 16)) << off;
        ASSERT_EQ(0, std::memcmp(data, p.bytes.data() + off + 16, caplen)) << off;
        // The header after it, seen without disturbing it.
        if (k + 1 < n) {
          const uint8_t *next = pkz_stream_cached_bytes(s, p.offsets[k + 1], 16);
          if (next) {
            EXPECT_EQ(0, std::memcmp(next, p.bytes.data() + p.offsets[k + 1], 16));
          }
          ASSERT_EQ(0, std::memcmp(data, p.bytes.data() + off + 16, caplen)) << off;
        }
      }
      pkz_stream_close(s);
    }
  }
}

// A chunk whose Snappy data goes wrong half way: records before the fault
// still read, one behind it fails, and so does every read of the chunk's
// end, also after records before it were read.
TEST_F(PkzFile, ReadAtStopsAtTheFaultOfAChunkNotBefore) {
  Pcap p;
  while (p.bytes.size() < 24 + MiB) p.add(600);
  Bytes image = compress(p.bytes);
  ASSERT_EQ(pkz_chunk_codec(entry(image, 0)), PKZ_CODEC_SNAPPY);
  const uint32_t full = pkz_chunk_raw_length(entry(image, 0));
  const uint32_t half = full / 2;
  // The first half compressed on its own, announced as the whole chunk and
  // followed by a copy from offset 0, which no decoder takes.
  std::string first;
  snappy::Compress(reinterpret_cast<const char *>(p.bytes.data() + 24), half, &first);
  size_t varint = 0;
  while (uint8_t(first[varint]) & 0x80) varint++;
  Bytes chunk;
  for (uint32_t v = full; ; v >>= 7) {
    chunk.push_back(uint8_t((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  chunk.insert(chunk.end(), first.begin() + long(varint) + 1, first.end());
  chunk.insert(chunk.end(), {uint8_t(2 | (15 << 2)), 0, 0});
  const uint64_t table_end = 64 + 8ull * header(image).chunk_count;
  const uint32_t old_stored = pkz_chunk_stored_length(entry(image, 0));
  image.erase(image.begin() + long(table_end), image.begin() + long(table_end + old_stored));
  image.insert(image.begin() + long(table_end), chunk.begin(), chunk.end());
  const pkz_chunk_entry e = pkz_chunk_entry_make(PKZ_CODEC_SNAPPY, uint32_t(chunk.size()), full);
  std::memcpy(image.data() + 64, &e, 8);
  write(path("f.pkz"), image);

  size_t before = 0, behind = 0;
  while (p.offsets[before + 1] + 16 + 600 < 24 + half - 20000) before++;
  while (p.offsets[behind] < 24 + half + 1000) behind++;
  pkz_stream *s = pkz_stream_open(path("f.pkz").c_str(), PKZ_STREAM_RANDOM);
  ASSERT_NE(s, nullptr);
  const uint8_t *rec, *data;
  for (size_t k : {size_t(0), before, behind, size_t(1), before, behind}) {
    SCOPED_TRACE(k);
    const int rc = pkz_read_at(s, p.offsets[k], &rec, &data);
    if (k == behind) {
      EXPECT_EQ(rc, -8);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(0, std::memcmp(rec, p.bytes.data() + p.offsets[k], 616));
  }
  pkz_stream_close(s);
}

TEST_F(PkzFile, ReadAtRefusesOversizedCrossingRecordAndStreamingMode) {
  Pcap p;
  p.pad_to(24 + MiB - 100);
  p.add(PKZ_MAX_SPILL_CAPLEN + 1);
  Bytes pkz = compress(p.bytes);
  write(path("big.pkz"), pkz);
  pkz_stream *s = pkz_stream_open(path("big.pkz").c_str(), PKZ_STREAM_RANDOM);
  ASSERT_NE(s, nullptr);
  const uint8_t *rec, *data;
  EXPECT_EQ(pkz_read_at(s, 24 + MiB - 100, &rec, &data), -99);
  EXPECT_EQ(pkz_read_at(s, 24, &rec, &data), 0);
  pkz_stream_close(s);

  s = pkz_stream_open(path("big.pkz").c_str(), PKZ_STREAM_CHUNKS);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pkz_read_at(s, 24, &rec, &data), -8);
  Bytes buf(MiB);
  EXPECT_EQ(pkz_stream_read_chunk(s, buf.data(), buf.size()), int64_t(MiB));
  EXPECT_EQ(0, std::memcmp(buf.data(), p.bytes.data() + 24, MiB));
  EXPECT_EQ(pkz_stream_read_chunk(s, buf.data(), buf.size()), int64_t(p.bytes.size() - 24 - MiB));
  EXPECT_EQ(pkz_stream_read_chunk(s, buf.data(), buf.size()), -10);
  EXPECT_EQ(pkz_stream_rewind(s), PKZ_STREAM_CHUNKS);
  EXPECT_EQ(pkz_stream_read_chunk(s, buf.data(), 1000), -8);  // too small for the chunk
  uint8_t gh[24];
  pkz_stream_pcap_header(s, gh);
  EXPECT_EQ(0, std::memcmp(gh, p.bytes.data(), 24));
  pkz_stream_close(s);
}

// Damaged or foreign files are refused at open; nothing reads past the file.
TEST_F(PkzFile, OpenRefusesDamagedFiles) {
  Pcap p;
  while (p.bytes.size() < 2 * MiB + 5000) p.add(1400);
  const Bytes good = compress(p.bytes);
  const auto mutate = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  const auto set_entry = [](Bytes &b, uint32_t i, pkz_chunk_entry e) { std::memcpy(b.data() + 64 + 8 * i, &e, 8); };
  struct Case {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"shorter than the header", Bytes(good.begin(), good.begin() + 40)},
      {"table cut off", Bytes(good.begin(), good.begin() + 70)},
      {"last chunk cut short", Bytes(good.begin(), good.end() - 1)},
      {"version 2", mutate([](Bytes &b) { b[4] = 2; })},
      {"nanosecond pcap magic", mutate([](Bytes &b) { std::memcpy(b.data(), "\x4d\x3c\xb2\xa1", 4); })},
      {"huge chunk count", mutate([](Bytes &b) { std::memset(b.data() + 60, 0xff, 4); })},
      {"stored length past the end", mutate([&](Bytes &b) {
         set_entry(b, 0, pkz_chunk_entry_make(2, 0xfffffff, uint32_t(MiB)));
       })},
      {"chunk above 1 MiB", mutate([&](Bytes &b) {
         pkz_chunk_entry e = entry(good, 0);
         set_entry(b, 0, pkz_chunk_entry_make(pkz_chunk_codec(e), pkz_chunk_stored_length(e), uint32_t(MiB) + 1));
       })},
      {"pcap length disagrees with the chunks", mutate([](Bytes &b) { b[32] ^= 1; })},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write(path("bad.pkz"), c.bytes);
    errno = 0;
    EXPECT_EQ(pkz_stream_open(path("bad.pkz").c_str(), PKZ_STREAM_RANDOM), nullptr);
    EXPECT_EQ(errno, -2);
    EXPECT_NE(pkz_decompress_file(path("bad.pkz").c_str(), path("out.pcap").c_str()), 0);
  }
  errno = 0;
  EXPECT_EQ(pkz_stream_open(path("missing.pkz").c_str(), PKZ_STREAM_RANDOM), nullptr);
  EXPECT_EQ(errno, -1);

  // A chunk whose data is corrupt: open succeeds, the read fails cleanly.
  Bytes corrupt = good;
  std::memset(corrupt.data() + 64 + 8 * 3, 0xee, 64);
  write(path("corrupt.pkz"), corrupt);
  pkz_stream *s = pkz_stream_open(path("corrupt.pkz").c_str(), PKZ_STREAM_RANDOM);
  ASSERT_NE(s, nullptr);
  const uint8_t *rec, *data;
  EXPECT_EQ(pkz_read_at(s, 24, &rec, &data), -8);
  pkz_stream_close(s);
  int64_t bad = -1;
  EXPECT_EQ(pkz_decompress_file_at(path("corrupt.pkz").c_str(), path("out.pcap").c_str(), &bad), -1);
  EXPECT_EQ(bad, 0);

  // Salvage mode opens a file cut in its second chunk with the first alone.
  const uint64_t cut = 64 + 8 * 3 + pkz_chunk_stored_length(entry(good, 0)) + 10;
  write(path("cut.pkz"), Bytes(good.begin(), good.begin() + long(cut)));
  s = pkz_stream_open(path("cut.pkz").c_str(), PKZ_STREAM_RANDOM | PKZ_STREAM_SALVAGE);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->damaged);
  EXPECT_EQ(s->chunk_count, 1u);
  EXPECT_EQ(s->damaged_chunk, 1u);
  EXPECT_EQ(s->table_chunks, 3u);
  EXPECT_EQ(pkz_read_at(s, 24, &rec, &data), 0);
  pkz_stream_close(s);
  EXPECT_EQ(pkz_decompress_file_at(path("cut.pkz").c_str(), path("out.pcap").c_str(), &bad), -1);
  EXPECT_EQ(bad, 1);
}

// Random damage anywhere in a file (flipped bytes, truncation) gives errors,
// never a read outside the file or the buffers (run under ASan).
TEST_F(PkzFile, RandomDamageIsContained) {
  Pcap p;
  while (p.bytes.size() < 24 + 2 * MiB + 3000) p.add(700 + uint32_t(p.offsets.size() % 9) * 100, p.offsets.size() % 3 == 0);
  const Bytes good = compress(p.bytes);
  std::mt19937 rng(11);
  Bytes out(MiB);
  for (int round = 0; round < 150; round++) {
    Bytes b = good;
    const int flips = 1 + int(rng() % 8);
    for (int i = 0; i < flips; i++) {
      // Bias towards the header and table, where lengths live.
      const size_t at = rng() % 2 ? rng() % std::min<size_t>(b.size(), 128) : rng() % b.size();
      b[at] = uint8_t(rng());
    }
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    write(path("d.pkz"), b);
    if (pkz_stream *s = pkz_stream_open(path("d.pkz").c_str(), PKZ_STREAM_RANDOM)) {
      for (size_t i = 0; i < p.offsets.size(); i += 13) {
        const uint8_t *rec, *data;
        testing::internal::CaptureStderr();
        if (pkz_read_at(s, p.offsets[i], &rec, &data) == 0) {
          uint32_t caplen;
          std::memcpy(&caplen, rec + 8, 4);
          volatile uint8_t sum = 0;
          for (uint32_t k = 0; k < caplen; k++) sum = uint8_t(sum + data[k]);
        }
        testing::internal::GetCapturedStderr();
      }
      pkz_stream_close(s);
    }
    if (pkz_stream *s = pkz_stream_open(path("d.pkz").c_str(), PKZ_STREAM_CHUNKS)) {
      int64_t r;
      while ((r = pkz_stream_read_chunk(s, out.data(), out.size())) >= 0) {
      }
      EXPECT_TRUE(r == -10 || r == -8) << r;
      pkz_stream_close(s);
    }
  }
}

TEST_F(PkzFile, ProbesAndPcapLength) {
  Pcap usec, nsec(PCAP_MAGIC_NSEC);
  usec.add(100);
  write(path("u.pcap"), usec.bytes);
  write(path("n.pcap"), nsec.bytes);
  write(path("c.pkz"), compress(usec.bytes));
  write(path("short"), Bytes{0xd4, 0xc3});
  write(path("ng.pcapng"), Bytes{0x0a, 0x0d, 0x0d, 0x0a, 0, 0, 0, 0});
  Bytes v2 = compress(usec.bytes);
  v2[4] = 2;
  write(path("v2.pkz"), v2);
  EXPECT_EQ(pkz_probe_file_kind(path("u.pcap").c_str()), 1);
  EXPECT_EQ(pkz_probe_file_kind(path("n.pcap").c_str()), 1);
  EXPECT_EQ(pkz_probe_file_kind(path("c.pkz").c_str()), 0);
  errno = 0;
  EXPECT_EQ(pkz_probe_file_kind(path("ng.pcapng").c_str()), -2);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(pkz_probe_file_kind(path("short").c_str()), -4);
  EXPECT_EQ(pkz_probe_file_kind(path("none").c_str()), -4);

  EXPECT_EQ(pkz_file_pcap_length(path("u.pcap").c_str()), int64_t(usec.bytes.size()));
  EXPECT_EQ(pkz_file_pcap_length(path("c.pkz").c_str()), int64_t(usec.bytes.size()));
  EXPECT_EQ(pkz_file_pcap_length(path("v2.pkz").c_str()), -2);
  EXPECT_EQ(pkz_file_pcap_length(path("short").c_str()), -2);
  EXPECT_EQ(pkz_file_pcap_length(path("ng.pcapng").c_str()), -2);
  EXPECT_EQ(pkz_file_pcap_length(path("none").c_str()), -1);
}

TEST_F(PkzFile, DecompressChunkCodecs) {
  Bytes raw(300000);
  for (size_t i = 0; i < raw.size(); i++) raw[i] = uint8_t("pkz chunk "[i % 10] + i / 4096);
  Bytes out(MiB);

  Bytes lzf(raw.size());
  unsigned n = lzf_compress(raw.data(), unsigned(raw.size()), lzf.data(), unsigned(lzf.size()));
  ASSERT_GT(n, 0u);
  EXPECT_EQ(pkz_decompress_chunk(PKZ_CODEC_LZF, lzf.data(), n, out.data(), out.size()), int64_t(raw.size()));
  EXPECT_EQ(0, std::memcmp(out.data(), raw.data(), raw.size()));
  EXPECT_EQ(pkz_decompress_chunk(PKZ_CODEC_LZF, lzf.data(), n, out.data(), 1000), -3);

  std::string sn;
  snappy::Compress(reinterpret_cast<const char *>(raw.data()), raw.size(), &sn);
  const auto *s = reinterpret_cast<const uint8_t *>(sn.data());
  EXPECT_EQ(pkz_decompress_chunk(PKZ_CODEC_SNAPPY, s, sn.size(), out.data(), out.size()), int64_t(raw.size()));
  EXPECT_EQ(0, std::memcmp(out.data(), raw.data(), raw.size()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(pkz_decompress_chunk(PKZ_CODEC_SNAPPY, s, sn.size(), out.data(), raw.size() - 1), -6);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Buffer too small for decompressing block, please report\n");
  EXPECT_EQ(pkz_decompress_chunk(PKZ_CODEC_SNAPPY, s, sn.size() - 1, out.data(), out.size()), -3);
  EXPECT_EQ(pkz_decompress_chunk(PKZ_CODEC_SNAPPY, s, 0, out.data(), out.size()), -3);

  EXPECT_EQ(pkz_decompress_chunk(PKZ_CODEC_STORED, raw.data(), raw.size(), out.data(), out.size()), int64_t(raw.size()));
  EXPECT_EQ(pkz_decompress_chunk(PKZ_CODEC_STORED, raw.data(), raw.size(), out.data(), 10), -6);
  EXPECT_EQ(pkz_decompress_chunk(7, raw.data(), raw.size(), out.data(), out.size()), -5);
}

// The chunk decoder of random access, which decodes a chunk only as far as
// reads reach, against libsnappy on chunks of every element form, whole
// and damaged: one record filling the chunk reads as libsnappy decodes it,
// or fails where libsnappy refuses the chunk. A chunk of 1 MiB ends its
// element copies at the cache's end.
TEST_F(PkzFile, ChunkDecoderAgreesWithSnappyOnEveryElementForm) {
  int refused = 0;
  for (const uint32_t full : {5000u, 300000u, uint32_t(MiB)}) {
    SCOPED_TRACE(full);
    Pcap p;
    Bytes head(p.bytes);
    put32(head, 1700000000);
    put32(head, 0);
    put32(head, full - 16);
    put32(head, full - 16);
    std::string raw;
    const std::string block =
        snappy_blocks::crafted(full, full, &raw, std::string(head.begin() + 24, head.end()));
    size_t varint = 0;
    while (uint8_t(block[varint]) & 0x80) varint++;
    std::vector<std::string> blocks = snappy_blocks::damaged(block, full, 60, varint + 2 + 16);
    blocks.push_back(block);
    for (size_t i = 0; i < blocks.size(); i++) {
      SCOPED_TRACE(i);
      pkz_file_header h{};
      h.magic = PKZ_MAGIC;
      h.version = PKZ_VERSION;
      std::memcpy(h.pcap_header, p.bytes.data(), 24);
      h.pcap_length = 24 + full;
      h.codec = PKZ_FILE_CODEC;
      h.chunk_count = 1;
      Bytes image(sizeof h + 8);
      std::memcpy(image.data(), &h, sizeof h);
      const pkz_chunk_entry e = pkz_chunk_entry_make(PKZ_CODEC_SNAPPY, uint32_t(blocks[i].size()), full);
      std::memcpy(image.data() + sizeof h, &e, 8);
      image.insert(image.end(), blocks[i].begin(), blocks[i].end());
      write(path("c.pkz"), image);

      std::string whole;
      const bool ok = snappy_blocks::whole_decode(blocks[i], &whole) && whole.size() == full;
      pkz_stream *s = pkz_stream_open(path("c.pkz").c_str(), PKZ_STREAM_RANDOM);
      ASSERT_NE(s, nullptr);
      const uint8_t *rec, *data;
      const int rc = pkz_read_at(s, 24, &rec, &data);
      if (ok) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(0, std::memcmp(rec, whole.data(), full));
        if (i + 1 == blocks.size()) {
          EXPECT_TRUE(whole == raw);
        }
      } else {
        EXPECT_NE(rc, 0) << "decoded what snappy refuses";
        refused++;
      }
      pkz_stream_close(s);
    }
  }
  EXPECT_GT(refused, 12);
}

TEST_F(PkzFile, DecompressFileOutputs) {
  Pcap p;
  while (p.bytes.size() < MiB / 2) p.add(900);
  write(path("a.pkz"), compress(p.bytes));
  // The input itself as output would truncate it under its own mapping.
  const Bytes before = read(path("a.pkz"));
  EXPECT_EQ(pkz_decompress_file(path("a.pkz").c_str(), path("a.pkz").c_str()), -4);
  ASSERT_EQ(0, symlink(path("a.pkz").c_str(), path("link.pkz").c_str()));
  EXPECT_EQ(pkz_decompress_file(path("a.pkz").c_str(), path("link.pkz").c_str()), -4);
  EXPECT_TRUE(read(path("a.pkz")) == before);
  EXPECT_EQ(pkz_decompress_file(path("a.pkz").c_str(), path("no/such/dir.pcap").c_str()), -4);
  EXPECT_EQ(pkz_decompress_file(path("u.pcap").c_str(), path("x.pcap").c_str()), -1);  // cannot open
  write(path("plain.pcap"), p.bytes);
  EXPECT_EQ(pkz_decompress_file(path("plain.pcap").c_str(), path("x.pcap").c_str()), -2);

  testing::internal::CaptureStdout();
  EXPECT_EQ(pkz_decompress_file(path("a.pkz").c_str(), "-"), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Bytes(out.begin(), out.end()) == p.bytes);
}

}  // namespace
