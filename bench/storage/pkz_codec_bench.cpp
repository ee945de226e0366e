// pkz compression and decompression speed per core against raw Snappy on the
// same 1 MiB chunks (the ceiling), and the compression ratio.
//
// Traffic: PKZ_BENCH_PCAP names a classic pcap to use; without it a built-in
// mix of 64 MiB is made: ACK-sized frames, text payloads (HTTP-like) and
// encrypted-looking payloads (random), as on a typical access link.
#include "pkz.h"

#include <benchmark/benchmark.h>
#include <snappy.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the value in little-endian order on any host. For example, 0xa1b2c3d4 goes in as d4 c3
// b2 a1.
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// Builds a classic pcap in memory. It writes a 24-byte global header, then repeats a 16-byte
// record header (seconds, microseconds, captured length, wire length) followed by the frame. It
// stops once the size is reached, so the last record can run past `size`. The fixed seed makes
// every run produce the same bytes.
Bytes make_traffic(uint64_t size) {
  Bytes b;
  // These six words form the classic pcap global header: magic, version 2.4, two zero fields,
  // snaplen 65535 and link type 1 (Ethernet).
  for (uint32_t v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 65535u, 1u}) put32(b, v);
  std::mt19937 rng(42);
  static const char *words[] = {"GET ", "/index.html ", "HTTP/1.1\r\n", "Host: www.example.com\r\n",
                                "User-Agent: Mozilla/5.0 ", "Accept: */*\r\n", "Content-Type: text/html\r\n",
                                "<div class=\"item\">", "</div>\n", "{\"id\": ", "\"value\": ", "null, "};
  uint32_t n = 0;
  while (b.size() < size) {
    // kind 0–3 (40%) gives a 66-byte frame: 54 header bytes plus 12 payload bytes. Other kinds
    // give 200..1513 bytes. Kinds below 7 fill the payload with words and the rest with random
    // bytes, so short frames carry text too.
    const uint32_t kind = rng() % 10;
    const uint32_t len = kind < 4 ? 66 : 200 + rng() % 1314;
    // The seconds field advances once per 10000 packets and the microseconds field is n mod
    // 1000000. Timestamps therefore rise, but not evenly.
    put32(b, 1700000000 + n / 10000);
    put32(b, n % 1000000);
    put32(b, len);
    put32(b, len);
    const size_t start = b.size();
    // Ethernet + IPv4 + TCP headers with varying addresses and ports.
    const uint8_t hdr[54] = {0x02, 0, 0, 0, uint8_t(n % 7), 1, 0x02, 0, 0, 0, uint8_t(n % 5), 2, 0x08, 0,
                             0x45, 0, uint8_t((len - 14) >> 8), uint8_t(len - 14), uint8_t(n >> 8), uint8_t(n), 0x40, 0, 64, 6,
                             0, 0, 10, uint8_t(rng() % 4), uint8_t(rng() % 8), uint8_t(1 + rng() % 30),
                             192, 168, uint8_t(rng() % 4), uint8_t(1 + rng() % 30), uint8_t(rng()), uint8_t(rng()),
                             1, 0xbb, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0, 0, 0, 0,
                             0x50, 0x18, 0x01, 0xf5, 0, 0, 0, 0};
    b.insert(b.end(), hdr, hdr + std::min<uint32_t>(len, 54));
    // Whole words can overshoot the frame. The resize below trims back to exactly `len`. For
    // example, with len 66 the header ends at start+54, words are added until at least start+66,
    // and then the extra is cut.
    while (b.size() < start + len) {
      if (kind < 7) {
        const char *w = words[rng() % 12];
        b.insert(b.end(), w, w + std::strlen(w));
      } else {
        b.push_back(uint8_t(rng()));
      }
    }
    b.resize(start + len);
    n++;
  }
  return b;
}

// A function-local static, so the environment is read once and the file or mix is built once per
// process. A given file is taken whole, including its own 24-byte global header.
const Bytes &traffic() {
  static const Bytes t = [] {
    if (const char *path = std::getenv("PKZ_BENCH_PCAP")) {
      std::ifstream f(path, std::ios::binary);
      return Bytes((std::istreambuf_iterator<char>(f)), {});
    }
    Bytes made = make_traffic(64ull << 20);
    // PKZ_BENCH_DUMP writes the built-in mix out, to compare other compressors on it.
    if (const char *dump = std::getenv("PKZ_BENCH_DUMP")) {
      std::ofstream(dump, std::ios::binary).write(reinterpret_cast<const char *>(made.data()),
                                                  std::streamsize(made.size()));
    }
    return made;
  }();
  return t;
}

// The pkz image of the traffic, made once.
const Bytes &image() {
  static const Bytes img = [] {
    const Bytes &t = traffic();
    Bytes out(pkz_max_image_length(t.size()));
    // The image is built outside any timed loop. A non-positive result leaves an empty image.
    const int64_t n = pkz_compress_image(t.data(), t.size(), 0, 0, 0, 0, out.data(), out.size());
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }();
  return img;
}

void BM_PkzCompressImage(benchmark::State &state) {
  const Bytes &t = traffic();
  Bytes out(pkz_max_image_length(t.size()));
  int64_t n = 0;
  for (auto _ : state) {
    n = pkz_compress_image(t.data(), t.size(), 0, 0, 0, 0, out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * t.size()));
  // Uses the size from the last iteration: output as a percentage of input, so lower means better
  // compression.
  state.counters["ratio_pct"] = 100.0 * double(n) / double(t.size());
}
BENCHMARK(BM_PkzCompressImage)->Unit(benchmark::kMillisecond);

// The ceiling: raw Snappy over the same chunks into a buffer of its maximum size.
void BM_SnappyRawCompressChunks(benchmark::State &state) {
  const Bytes &t = traffic();
  std::string out(snappy::MaxCompressedLength(PKZ_CHUNK_SIZE), '\0');
  uint64_t total = 0;
  for (auto _ : state) {
    total = 0;
    // Starts at 24 to skip the pcap global header, then cuts the rest into PKZ_CHUNK_SIZE pieces;
    // the final piece is shorter. total is reset on each pass so the ratio covers one pass.
    for (uint64_t off = 24; off < t.size(); off += PKZ_CHUNK_SIZE) {
      size_t len = 0;
      const size_t in = std::min<uint64_t>(PKZ_CHUNK_SIZE, t.size() - off);
      snappy::RawCompress(reinterpret_cast<const char *>(t.data() + off), in, out.data(), &len);
      total += len;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * t.size()));
  state.counters["ratio_pct"] = 100.0 * double(total) / double(t.size());
}
BENCHMARK(BM_SnappyRawCompressChunks)->Unit(benchmark::kMillisecond);

// Whole-image decompression the way pkzdecompress and replay stream it.
void BM_PkzDecompressChunks(benchmark::State &state) {
  const Bytes &img = image();
  pkz_file_header h;
  // The image is read as a header, then a table of 8-byte chunk entries starting at
  // PKZ_HEADER_SIZE, then the chunk payloads in table order. memcpy avoids unaligned struct reads.
  std::memcpy(&h, img.data(), sizeof h);
  Bytes out(PKZ_CHUNK_SIZE);
  for (auto _ : state) {
    // pos starts just past the entry table and advances by each chunk's stored length, so chunks
    // must be decoded in order.
    uint64_t pos = PKZ_HEADER_SIZE + 8ull * h.chunk_count;
    for (uint32_t i = 0; i < h.chunk_count; i++) {
      pkz_chunk_entry e;
      std::memcpy(&e, img.data() + PKZ_HEADER_SIZE + 8ull * i, 8);
      const int64_t r = pkz_decompress_chunk(pkz_chunk_codec(e), img.data() + pos, pkz_chunk_stored_length(e),
                                             out.data(), out.size());
      benchmark::DoNotOptimize(r);
      pos += pkz_chunk_stored_length(e);
    }
  }
  // Throughput is counted against the uncompressed pcap length recorded in the header, not the
  // image size.
  state.SetBytesProcessed(int64_t(state.iterations() * h.pcap_length));
}
BENCHMARK(BM_PkzDecompressChunks)->Unit(benchmark::kMillisecond);

void BM_SnappyRawUncompressChunks(benchmark::State &state) {
  const Bytes &t = traffic();
  std::vector<std::string> chunks;
  // Compression happens outside the timed loop. snappy::Compress writes the raw format that
  // RawUncompress reads.
  for (uint64_t off = 24; off < t.size(); off += PKZ_CHUNK_SIZE) {
    std::string z;
    snappy::Compress(reinterpret_cast<const char *>(t.data() + off),
                     std::min<uint64_t>(PKZ_CHUNK_SIZE, t.size() - off), &z);
    chunks.push_back(std::move(z));
  }
  std::string out(PKZ_CHUNK_SIZE, '\0');
  for (auto _ : state) {
    for (const std::string &z : chunks) benchmark::DoNotOptimize(snappy::RawUncompress(z.data(), z.size(), out.data()));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * t.size()));
}
BENCHMARK(BM_SnappyRawUncompressChunks)->Unit(benchmark::kMillisecond);

// Random access by record offset through a pkz stream, in file order.
void BM_PkzReadAtSequential(benchmark::State &state) {
  const Bytes &t = traffic();
  // pkz_stream_open takes a path, so the image is written to a mkstemp file first. The name is
  // removed right after the open.
  char path[] = "/tmp/pkz_codec_bench.XXXXXX";
  const int fd = mkstemp(path);
  const Bytes &img = image();
  if (fd < 0 || write(fd, img.data(), img.size()) != ssize_t(img.size())) {
    state.SkipWithError("cannot write the image");
    return;
  }
  close(fd);
  pkz_stream *s = pkz_stream_open(path, PKZ_STREAM_RANDOM);
  unlink(path);
  if (!s) {
    state.SkipWithError("cannot open the image");
    return;
  }
  uint64_t records = 0;
  for (auto _ : state) {
    // Clearing the cached chunk makes every pass start cold instead of reusing the chunk left from
    // the previous pass.
    s->cached_chunk = -1;
    // Walks records by their pcap offset. The captured length sits at byte 8 of each 16-byte
    // record header, and the next record starts at off+16+caplen. For example, a first record at
    // 24 with caplen 66 puts the next one at 106.
    for (uint64_t off = 24; off + 16 <= t.size(); records++) {
      const uint8_t *rec, *data;
      if (pkz_read_at(s, off, &rec, &data) != 0) break;
      uint32_t caplen;
      std::memcpy(&caplen, rec + 8, 4);
      off += 16 + caplen;
    }
  }
  pkz_stream_close(s);
  state.SetBytesProcessed(int64_t(state.iterations() * t.size()));
  // records accumulates over every iteration, and kIsRate divides it by the total elapsed time.
  state.counters["records_per_s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PkzReadAtSequential)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
