/* Records read from a regular file by the block reader must be what libpcap
 * hands out for the same file: every record, header and bytes, then the same
 * end, with the same text for a damaged file. libpcap reading the file alone
 * is the oracle. */
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "file_records.h"

namespace {

// A pcap file image built in memory: the global header comes from the fields here and the records
// are appended to body in the order they are added.
struct capture_file {
  uint32_t magic = 0xa1b2c3d4u;
  uint32_t snaplen = 65535;
  uint32_t link = DLT_EN10MB;
  bool swapped = false;
  std::string body;

  // Byte-swaps only when on is set, so a swapped image writes every header and record field in the
  // opposite order to the host's.
  static uint32_t swap(uint32_t v, bool on) { return on ? __builtin_bswap32(v) : v; }
  void u32(uint32_t v) {
    v = swap(v, swapped);
    body.append(reinterpret_cast<const char *>(&v), 4);
  }
  void record(uint32_t sec, uint32_t frac, uint32_t caplen, uint32_t len, uint8_t fill) {
    u32(sec);
    u32(frac);
    u32(caplen);
    u32(len);
    body.append(caplen, static_cast<char>(fill));
  }
  // The global header is the magic, version 2.4 as two 16-bit halves, two zero words, the snapshot
  // length and the link type (24 bytes), followed by the records.
  std::string bytes() const {
    std::string out;
    const auto put = [&](uint32_t v) {
      v = swap(v, swapped);
      out.append(reinterpret_cast<const char *>(&v), 4);
    };
    put(magic);
    const uint16_t version[2] = {2, 4};
    for (uint16_t v : version) {
      const uint16_t s = swapped ? static_cast<uint16_t>(__builtin_bswap16(v)) : v;
      out.append(reinterpret_cast<const char *>(&s), 2);
    }
    put(0);
    put(0);
    put(snaplen);
    put(link);
    return out + body;
  }
};

/* Many records of all sizes, across several blocks of the reader. */
void many(capture_file &f, int count, uint32_t sec = 1700000000) {
  for (int i = 0; i < count; i++) {
    // Captured sizes run from 60 to 1514 (i = 2 gives 60 + 1466 % 1455 = 71). The wire length
    // exceeds the captured length by i % 3, the second advances every 100 records, and the
    // fraction steps by 10000 within it.
    const uint32_t size = 60 + static_cast<uint32_t>(i * 733) % 1455;
    f.record(sec + static_cast<uint32_t>(i / 100), static_cast<uint32_t>(i % 100) * 10000, size, size + i % 3,
             static_cast<uint8_t>(i));
  }
}

// Writes the image to an anonymous temporary file and rewinds it so libpcap reads from its first
// byte.
pcap_t *open_bytes(const std::string &bytes, u_int precision) {
  FILE *f = tmpfile();
  if (!f) return nullptr;
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_fopen_offline_with_tstamp_precision(f, precision, err);
  // On success the pcap handle owns the FILE and pcap_close closes it; only a failed open must
  // close it here.
  if (!p) fclose(f);
  return p;
}

struct outcome {
  std::vector<std::string> records; /* header fields and bytes */
  int end = 0;
  std::string text;
};

// Calls next until it returns anything but 1, keeping each record as its timestamp, lengths and
// captured bytes. The final code is kept, and libpcap's error text is kept only for PCAP_ERROR, so
// a clean end compares as an empty string.
outcome read_all(pcap_t *p, const std::function<int(pcap_pkthdr **, const u_char **)> &next) {
  outcome o;
  for (;;) {
    pcap_pkthdr *h = nullptr;
    const u_char *data = nullptr;
    const int rc = next(&h, &data);
    if (rc != 1) {
      o.end = rc;
      o.text = rc == PCAP_ERROR ? pcap_geterr(p) : "";
      return o;
    }
    o.records.push_back(std::to_string(h->ts.tv_sec) + "." + std::to_string(h->ts.tv_usec) + " " +
                        std::to_string(h->caplen) + "/" + std::to_string(h->len) + " " +
                        std::string(reinterpret_cast<const char *>(data), h->caplen));
  }
}

struct file_case {
  const char *name;
  std::function<void(capture_file &)> make;
  u_int precision;
  bool read_here; /* the block reader takes the file on */
};

TEST(FileRecords, HandsOutWhatLibpcapReads) {
  const u_int micro = PCAP_TSTAMP_PRECISION_MICRO, nano = PCAP_TSTAMP_PRECISION_NANO;
  const std::vector<file_case> cases = {
      {"several blocks", [](capture_file &f) { many(f, 3000); }, micro, true},
      {"empty", [](capture_file &) {}, micro, true},
      {"records of 0 bytes", [](capture_file &f) {
         // The captured length is 0 while the wire length is 60, so the reader must hand out an
         // empty body without stopping.
         f.record(1, 2, 0, 60, 0);
         many(f, 10);
         f.record(3, 4, 0, 0, 0);
       }, micro, true},
      {"seconds past 2^31", [](capture_file &f) { many(f, 5, 0xfffffff0u); }, micro, true},
      {"nanoseconds asked and held", [](capture_file &f) {
         f.magic = 0xa1b23c4du;
         f.record(5, 999999999, 60, 60, 1);
       }, nano, true},
      {"nanoseconds held, microseconds asked", [](capture_file &f) {
         f.magic = 0xa1b23c4du;
         f.record(5, 999999999, 60, 60, 1);
       }, micro, false},
      {"microseconds held, nanoseconds asked", [](capture_file &f) { many(f, 5); }, nano, false},
      {"other byte order", [](capture_file &f) {
         f.swapped = true;
         many(f, 800);
       }, micro, false},
      {"other link type", [](capture_file &f) {
         f.link = DLT_RAW;
         many(f, 5);
       }, micro, false},
      {"a record past the snapshot length, behind a block", [](capture_file &f) {
         // The 2000-byte record follows 1000 records, so the reader meets the snapshot-length
         // violation after having already handed out earlier blocks.
         f.snaplen = 1600;
         many(f, 1000);
         f.record(7, 8, 2000, 2000, 9);
         many(f, 10);
       }, micro, true},
      {"a record past the largest length", [](capture_file &f) {
         many(f, 10);
         f.record(7, 8, 300000, 300000, 9);
       }, micro, true},
      {"cut inside a record's bytes, behind a block", [](capture_file &f) {
         // Every record is at least 60 bytes, so dropping 7 bytes always cuts into the last
         // record's body rather than its header.
         many(f, 1000);
         f.body.resize(f.body.size() - 7);
       }, micro, true},
      {"cut inside a record's header", [](capture_file &f) {
         // Seven trailing bytes are fewer than a 16-byte record header.
         many(f, 10);
         f.body.append(7, 'x');
       }, micro, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    capture_file f;
    c.make(f);
    const std::string bytes = f.bytes();
    // The same bytes are opened through two separate handles, so reading the oracle never moves
    // the block reader's stream.
    pcap_t *oracle = open_bytes(bytes, c.precision), *p = open_bytes(bytes, c.precision);
    ASSERT_TRUE(oracle && p);
    const outcome want = read_all(oracle, [&](pcap_pkthdr **h, const u_char **d) { return pcap_next_ex(oracle, h, d); });
    file_records r;
    file_records_start(&r, p);
    // Whether or not the block reader takes the file, its output must match the oracle's. After
    // reading to the end it must no longer be active.
    EXPECT_EQ(r.active, c.read_here);
    const outcome got = read_all(p, [&](pcap_pkthdr **h, const u_char **d) { return file_records_next(&r, h, d); });
    EXPECT_FALSE(r.active);
    EXPECT_EQ(got.records.size(), want.records.size());
    EXPECT_TRUE(got.records == want.records);
    EXPECT_EQ(got.end, want.end);
    EXPECT_EQ(got.text, want.text);
    file_records_end(&r);
    pcap_close(oracle);
    pcap_close(p);
  }
}

}  // namespace
