// Output of pkzextract: records written through the aligned buffer as
// libpcap reads them back, conversion between pcap headers, rotation, write
// errors and the JSON summary; option times; protocol names.
#include "extract_args.h"
#include "extract_output.h"
#include "protocol_names.h"
#include "tressel.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Fields of a synthetic classic pcap file header. The snap length defaults to 262144, so only the
// snap-length case has to set it.
struct header_fields {
  uint32_t magic;
  bool big_endian;
  uint32_t linktype;
  uint32_t snaplen = 262144;
};

// Builds the 24-byte global header: magic, version 2.4, zero time zone and accuracy, snap length
// and link type. With big_endian set, each word is byte-swapped; on a little-endian host that
// gives the big-endian layout, which a reader detects from the magic.
std::vector<uint8_t> pcap_header(header_fields h) {
  uint32_t f[6] = {h.magic, 0x00040002u, 0, 0, h.snaplen, h.linktype};
  std::vector<uint8_t> out(24);
  for (int i = 0; i < 6; i++) {
    uint32_t v = h.big_endian ? __builtin_bswap32(f[i]) : f[i];
    // The version slot holds two 16-bit words, so the swapped 32-bit value computed for it is not
    // used. Major and minor are swapped and stored separately.
    if (i == 1) {
      // version is two 16-bit fields
      uint16_t major = 2, minor = 4;
      if (h.big_endian) {
        major = __builtin_bswap16(major);
        minor = __builtin_bswap16(minor);
      }
      std::memcpy(&out[4], &major, 2);
      std::memcpy(&out[6], &minor, 2);
      continue;
    }
    std::memcpy(&out[size_t(i) * 4], &v, 4);
  }
  return out;
}

// Builds a 16-byte record header: seconds, the fraction in the unit the file's magic announces,
// captured length and wire length. Each word is swapped when big_endian is set.
std::vector<uint8_t> record(bool big_endian, uint32_t sec, uint32_t frac, uint32_t caplen, uint32_t wire) {
  uint32_t f[4] = {sec, frac, caplen, wire};
  std::vector<uint8_t> out(16);
  for (int i = 0; i < 4; i++) {
    const uint32_t v = big_endian ? __builtin_bswap32(f[i]) : f[i];
    std::memcpy(&out[size_t(i) * 4], &v, 4);
  }
  return out;
}

struct read_packet {
  long sec, usec;
  uint32_t caplen, len;
  std::vector<uint8_t> data;
};

// Reads a file back through libpcap, so the expectations describe what any pcap reader sees. It
// can also report the file's link type.
std::vector<read_packet> read_pcap(const std::string &path, int *linktype = nullptr) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(path.c_str(), err);
  // EXPECT is used rather than ASSERT because an assertion cannot return a value here. A file that
  // fails to open yields an empty vector, which the callers' size checks then reject.
  EXPECT_NE(p, nullptr) << err;
  std::vector<read_packet> out;
  if (!p) return out;
  if (linktype) *linktype = pcap_datalink(p);
  struct pcap_pkthdr *h;
  const u_char *d;
  int rc;
  while ((rc = pcap_next_ex(p, &h, &d)) == 1)
    out.push_back({long(h->ts.tv_sec), long(h->ts.tv_usec), h->caplen, h->len,
                   std::vector<uint8_t>(d, d + h->caplen)});
  // At a clean end of file, pcap_next_ex returns PCAP_ERROR_BREAK. A read error or a record cut
  // short ends the loop with another code and fails here.
  EXPECT_EQ(rc, PCAP_ERROR_BREAK) << pcap_geterr(p);
  pcap_close(p);
  return out;
}

class OutputTest : public testing::Test {
 protected:
  // Each test gets its own temporary directory and a default g_out. The write buffer is released
  // before g_out is reset and allocated again after, so it matches the fresh state.
  void SetUp() override {
    char tmpl[] = "/tmp/pkzextract_out_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    free_write_buffer();
    g_out = extract_output{};
    g_out.json = true;  // keep messages for inspection instead of printing
    alloc_write_buffer();
  }
  void TearDown() override {
    // Ends whatever output a failed test left open, before its directory is removed.
    finish_dump_output();
    free_write_buffer();
    g_out = extract_output{};
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir;
  // g_out.path keeps only the c_str pointer, so this string must outlive its use. Each time
  // path_storage is reassigned, g_out.path is set again from it.
  std::string path_storage;
};

TEST_F(OutputTest, RecordsOfEverySizeComeBackWholeThroughTheBuffer) {
  path_storage = dir + "/out.pcap";
  g_out.path = path_storage.c_str();
  const auto hdr = pcap_header({0xa1b2c3d4u, false, 1});
  // Small and large records, then enough of the largest a reader takes to
  // fill both buffers several times over, ending anywhere in them.
  std::vector<uint32_t> sizes = {60, 1514, 262144, 100000, 1, 0, 65535};
  // The seven fixed sizes sum to 429254 bytes. Records of 255165 bytes, then 254168 and so on, are
  // appended until the payload reaches two and a half buffers.
  while (std::accumulate(sizes.begin(), sizes.end(), uint64_t(0)) < 5 * g_out.buffer_size / 2)
    sizes.push_back(262144 - uint32_t(sizes.size()) * 997);
  uint32_t n = 0;
  for (uint32_t size : sizes) {
    std::vector<uint8_t> data(size);
    // The pattern depends on the packet number as well as the offset. A record swapped with
    // another, or shifted by a byte, therefore shows up.
    for (uint32_t i = 0; i < size; i++) data[i] = uint8_t(i * 7 + n);
    // The wire length is four more than the captured length, so the two are checked separately.
    // The fraction 1000*n is in microseconds under this magic.
    const auto rec = record(false, 1700000000 + n, 1000 * n, size, size + 4);
    ASSERT_EQ(pkzextract_dump_packet(rec.data(), data.data(), size, false, hdr.data()), 0);
    n++;
  }
  ASSERT_EQ(close_dump_file(), 0);
  const auto got = read_pcap(path_storage);
  ASSERT_EQ(got.size(), sizes.size());
  // The 24-byte file header, plus 16 bytes and the payload for each record, must make up the whole
  // file: no padding from the buffer may reach the disk.
  uint64_t bytes = 24;
  for (size_t k = 0; k < got.size(); k++) {
    EXPECT_EQ(got[k].caplen, sizes[k]);
    EXPECT_EQ(got[k].len, sizes[k] + 4);
    EXPECT_EQ(got[k].sec, 1700000000 + long(k));
    EXPECT_EQ(got[k].usec, long(1000 * k));
    for (uint32_t i = 0; i < sizes[k]; i++)
      ASSERT_EQ(got[k].data[i], uint8_t(i * 7 + k)) << "packet " << k << " byte " << i;
    bytes += 16 + sizes[k];
  }
  struct stat st;
  ASSERT_EQ(stat(path_storage.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), bytes);
  EXPECT_EQ(g_out.bytes, bytes);
  EXPECT_EQ(g_out.packets, sizes.size());
  EXPECT_EQ(g_out.files, 1u);
}

// The output keeps the first file's header; records of files in the other
// byte order or time unit are rewritten to it, and a cut keeps the wire
// length.
TEST_F(OutputTest, RecordsAreConvertedToTheOutputHeader) {
  path_storage = dir + "/out.pcap";
  g_out.path = path_storage.c_str();
  const auto micro_le = pcap_header({0xa1b2c3d4u, false, 1});
  const auto nano_be = pcap_header({0xa1b23c4du, true, 1});
  const auto micro_be = pcap_header({0xa1b2c3d4u, true, 1});
  std::vector<uint8_t> data(1500, 0xab);
  auto r1 = record(false, 100, 999999, 1500, 1500);
  auto r2 = record(true, 200, 123456789, 1500, 1500);
  auto r3 = record(true, 300, 42, 1500, 1500);
  const auto short_snap = pcap_header({0xa1b2c3d4u, false, 1, 1000});
  // Only this path receives the first file; the out.pcap path set above is set again further down.
  path_storage = dir + "/snap.pcap";
  g_out.path = path_storage.c_str();
  // A record longer than the source's snap length stays whole; the file's
  // header is raised to announce it.
  ASSERT_EQ(pkzextract_dump_packet(r1.data(), data.data(), 1500, false, short_snap.data()), 0);
  ASSERT_EQ(close_dump_file(), 0);
  const auto snap = read_pcap(path_storage);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].caplen, 1500u);
  EXPECT_EQ(snap[0].len, 1500u);

  path_storage = dir + "/out.pcap";
  g_out.path = path_storage.c_str();
  // The first record fixes the output as little-endian microseconds; the next two records are
  // converted to it.
  ASSERT_EQ(pkzextract_dump_packet(r1.data(), data.data(), 1500, false, micro_le.data()), 0);
  // Here only 64 bytes of the 1500-byte record are passed, with the flag true. The record read
  // back keeps captured length 64 and wire length 1500.
  ASSERT_EQ(pkzextract_dump_packet(r2.data(), data.data(), 64, true, nano_be.data()), 0);
  ASSERT_EQ(pkzextract_dump_packet(r3.data(), data.data(), 1500, false, micro_be.data()), 0);
  ASSERT_EQ(close_dump_file(), 0);
  const auto got = read_pcap(path_storage);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].sec, 100);
  EXPECT_EQ(got[0].usec, 999999);
  EXPECT_EQ(got[1].sec, 200);
  // 123456789 ns divided by 1000 gives 123456 µs; the remainder is dropped.
  EXPECT_EQ(got[1].usec, 123456);
  EXPECT_EQ(got[1].caplen, 64u);
  EXPECT_EQ(got[1].len, 1500u);
  EXPECT_EQ(got[2].sec, 300);
  // The big-endian 42 reads back as 42 only if its words were swapped to the output's byte order.
  EXPECT_EQ(got[2].usec, 42);
}

TEST_F(OutputTest, OtherLinkTypeIsSkippedInOneFileAndStartsANewRotatedFile) {
  const auto eth = pcap_header({0xa1b2c3d4u, false, 1});
  const auto raw = pcap_header({0xa1b2c3d4u, false, 101});
  std::vector<uint8_t> data(100, 1);
  const auto rec = record(false, 1, 0, 100, 100);

  path_storage = dir + "/one.pcap";
  g_out.path = path_storage.c_str();
  EXPECT_EQ(pkzextract_dump_packet(rec.data(), data.data(), 100, false, eth.data()), 0);
  // In single-file mode, a record of another link type is refused with 1 and counted. The first
  // warning names that link type.
  EXPECT_EQ(pkzextract_dump_packet(rec.data(), data.data(), 100, false, raw.data()), 1);
  EXPECT_EQ(pkzextract_dump_packet(rec.data(), data.data(), 100, false, eth.data()), 0);
  ASSERT_EQ(close_dump_file(), 0);
  EXPECT_EQ(read_pcap(path_storage).size(), 2u);
  EXPECT_EQ(g_out.skipped_linktype, 1u);
  EXPECT_NE(g_out.first_warning.find("link type 101"), std::string::npos);

  // The counters are cleared before the rotated run, so its file numbers and limits start from
  // zero.
  g_out.files = 0;
  g_out.packets = g_out.bytes = 0;
  const std::string rot = dir + "/rot";
  g_out.path = rot.c_str();
  // A limit of 100 packets is never reached here. The second file therefore comes only from the
  // link-type change, and that record returns 0.
  g_out.packet_limit = 100;
  EXPECT_EQ(pkzextract_dump_packet(rec.data(), data.data(), 100, false, eth.data()), 0);
  EXPECT_EQ(pkzextract_dump_packet(rec.data(), data.data(), 100, false, raw.data()), 0);
  // Rotated files are staged and put in place only when the output is finished, hence
  // finish_dump_output here.
  ASSERT_EQ(finish_dump_output(), 0);
  int lt1 = 0, lt2 = 0;
  EXPECT_EQ(read_pcap(rot + "/1.pcap", &lt1).size(), 1u);
  EXPECT_EQ(read_pcap(rot + "/2.pcap", &lt2).size(), 1u);
  EXPECT_EQ(lt1, 1);
  EXPECT_EQ(lt2, DLT_RAW);  // link type 101 as libpcap names it
}

// A write the file system refuses (here a file-size limit of 0): the error
// is reported, the run is told to stop, the summary counts only what reached
// the file, and the file left empty is removed and not counted.
TEST_F(OutputTest, WriteErrorStopsAndSummaryCountsOnlyWrittenBytes) {
  path_storage = dir + "/limited.pcap";
  g_out.path = path_storage.c_str();
  const auto hdr = pcap_header({0xa1b2c3d4u, false, 1});
  std::vector<uint8_t> data(1000, 2);
  const auto rec = record(false, 1, 0, 1000, 1000);
  struct rlimit old_limit, zero = {0, 0};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Only the soft limit drops to zero; the hard limit is kept so the old limit can be restored.
  // SIGXFSZ is ignored first, so the refused write returns an error instead of ending the process.
  zero.rlim_max = old_limit.rlim_max;
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &zero), 0);
  int rc = 0;
  // A full buffer is written while the next fills: the failure shows when
  // the next is handed over, or at the close.
  const size_t most = 3 * g_out.buffer_size / 1016 + 1;
  for (size_t i = 0; i < most && rc == 0; i++) rc = pkzextract_dump_packet(rec.data(), data.data(), 1000, false, hdr.data());
  const int closed = close_dump_file();
  // The limit and the handler are restored before any expectation, so gtest output and later tests
  // can write files again.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(g_out.write_failed);
  EXPECT_EQ(closed, -1);
  EXPECT_EQ(access(path_storage.c_str(), F_OK), -1) << "the empty output is removed";
  // Nothing reached the file and the empty file was removed, so all three counts are zero.
  EXPECT_EQ(json_stats_text(),
            "{\"error\":\"Write error [File too large]\",\"num_dumped_pkts\":0,"
            "\"num_dumped_bytes\":0,\"num_dumped_files\":0}");
}

// Rotated files are staged and put in place when the run ends: a write that
// fails (here a file-size limit, inside the first file) removes them all and
// leaves the earlier files of the directory as they were; the summary
// counts nothing.
TEST_F(OutputTest, WriteErrorLeavesTheEarlierRotatedFilesAsTheyWere) {
  const std::string rot = dir + "/rot";
  ASSERT_EQ(mkdir(rot.c_str(), 0755), 0);
  const std::string earlier = "an earlier 1.pcap";
  for (const char *name : {"/1.pcap", "/3.pcap"}) {
    FILE *f = fopen((rot + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(earlier.c_str(), f);
    fclose(f);
  }
  g_out.path = rot.c_str();
  g_out.packet_limit = 5;
  const auto hdr = pcap_header({0xa1b2c3d4u, false, 1});
  std::vector<uint8_t> data(100, 4);
  const auto rec = record(false, 1, 0, 100, 100);
  // 422 bytes covers the header, three 116-byte records and 50 bytes more. With five packets per
  // file, the first file would need 604 bytes, so the failure comes inside it.
  struct rlimit old_limit, limit = {24 + 3 * 116 + 50, 0};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  limit.rlim_max = old_limit.rlim_max;
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  int rc = 0;
  for (int i = 0; i < 12 && rc == 0; i++) rc = pkzextract_dump_packet(rec.data(), data.data(), 100, false, hdr.data());
  const int finished = finish_dump_output();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(finished, -1);
  std::vector<std::string> names;
  DIR *d = opendir(rot.c_str());
  ASSERT_NE(d, nullptr);
  while (const struct dirent *e = readdir(d))
    if (e->d_name[0] != '.' || std::strlen(e->d_name) > 2) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.pcap", "3.pcap"}));
  std::ifstream in(rot + "/1.pcap");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The earlier 1.pcap keeps its content and 3.pcap is still present, so nothing in the directory
  // was replaced.
  EXPECT_EQ(got, earlier);
  EXPECT_EQ(json_stats_text(),
            "{\"error\":\"Write error [File too large]\",\"warning\":\"Removed the rotated files of this run (1): " +
                rot + " holds what it held before the run\",\"num_dumped_pkts\":0,"
                "\"num_dumped_bytes\":0,\"num_dumped_files\":0}");
}

TEST_F(OutputTest, SizeAndCountRotationFollowTheRunCounters) {
  const auto hdr = pcap_header({0xa1b2c3d4u, false, 1});
  std::vector<uint8_t> data(100, 3);
  const auto rec = record(false, 1, 0, 100, 100);
  const std::string rot = dir + "/n3";
  g_out.path = rot.c_str();
  g_out.prefix = "x-";
  g_out.packet_limit = 3;
  // Seven records at three per file give files of 3, 3 and 1 records.
  for (int i = 0; i < 7; i++) ASSERT_EQ(pkzextract_dump_packet(rec.data(), data.data(), 100, false, hdr.data()), 0);
  ASSERT_EQ(finish_dump_output(), 0);
  EXPECT_EQ(read_pcap(rot + "/x-1.pcap").size(), 3u);
  EXPECT_EQ(read_pcap(rot + "/x-2.pcap").size(), 3u);
  EXPECT_EQ(read_pcap(rot + "/x-3.pcap").size(), 1u);
  EXPECT_EQ(g_out.files, 3u);

  // By size: a file ends before the record that would bring the run's byte
  // count modulo the limit to the limit (116-byte records, 1000-byte limit).
  g_out.files = 0;
  g_out.packets = g_out.bytes = 0;
  g_out.packet_limit = 0;
  g_out.size_limit = 1000;
  const std::string bysize = dir + "/p";
  g_out.path = bysize.c_str();
  g_out.out_dir.clear();
  // The 24-byte headers are counted. The first file holds 24+8×116 = 952 bytes, and a ninth record
  // would reach 1068. The second file starts at 976 and stops at 1904, before 2020. The last four
  // records end at 2392.
  for (int i = 0; i < 20; i++) ASSERT_EQ(pkzextract_dump_packet(rec.data(), data.data(), 100, false, hdr.data()), 0);
  ASSERT_EQ(finish_dump_output(), 0);
  EXPECT_EQ(read_pcap(bysize + "/x-1.pcap").size(), 8u);
  EXPECT_EQ(read_pcap(bysize + "/x-2.pcap").size(), 8u);
  EXPECT_EQ(read_pcap(bysize + "/x-3.pcap").size(), 4u);
}

// Quotes, backslashes and control bytes are escaped, and valid UTF-8 passes unchanged. Each byte
// of a bad sequence becomes U+FFFD; here those are 0xff and a lone lead byte at the end.
TEST(JsonText, EscapesEverythingThatWouldBreakTheSummary) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"plain", "plain"},
      {"say \"x\"", "say \\\"x\\\""},
      {"a\\b", "a\\\\b"},
      {"line\nnext\ttab\x01", "line\\nnext\\ttab\\u0001"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff\xc3", "bad\\ufffd\\ufffd"},
  };
  for (const auto &c : cases) {
    std::string out;
    json_escape(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonText, KeepsFirstErrorAndWarningWithTrailingQuoteBlanked) {
  g_out = extract_output{};
  // Only the first level-0 message is kept as the error and the first level-1 message as the
  // warning; level 2 is dropped. As the expected text shows, the trailing newline is removed and
  // the closing quote becomes a space.
  capture_message(1, "Unable to parse \"x\"\n");
  capture_message(1, "second warning");
  capture_message(0, "Output file path is null");
  capture_message(2, "info is dropped");
  EXPECT_EQ(json_stats_text(),
            "{\"error\":\"Output file path is null\",\"warning\":\"Unable to parse \\\"x \","
            "\"num_dumped_pkts\":0,\"num_dumped_bytes\":0,\"num_dumped_files\":0}");
  // g_out is global, so it is reset again for the tests that follow.
  g_out = extract_output{};
}

TEST(TimeArgument, ParsesLocalTimesEpochsAndNanosecondCounts) {
  // With UTC as local time, the date form and the epoch form name the same instant, 1704103200.
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    const char *text;
    bool ok;
    uint64_t ns;
  } cases[] = {
      {"2024-01-01 10:00:00", true, 1704103200ull * 1000000000ull},
      {"2024-01-01 10:00:00.5", true, 1704103200ull * 1000000000ull + 5},
      {"2024-01-01 10:00:00.500000000", true, 1704103200ull * 1000000000ull + 500000000},
      {"1704103200", true, 1704103200ull * 1000000000ull},
      {"1704103200.000000123", true, 1704103200ull * 1000000000ull + 123},
      {"170410320", false, 0},
      {"17041032000", false, 0},
      {"2024-01-01 10:00:00.1234567890", false, 0},
      {"2024-01-01 10:00:00.", false, 0},
      {"2024-01-01 10:00:00x", false, 0},
      {"2024-01-01", false, 0},
      {"", false, 0},
  };
  // The fraction is read as a count of nanoseconds as written, not as a decimal: ".5" adds 5 ns
  // and ".000000123" adds 123. An epoch needs exactly ten digits, a fraction one to nine digits,
  // and a date needs its time. Any trailing text refuses the input.
  for (const auto &c : cases) {
    uint64_t ns = 0;
    EXPECT_EQ(parse_time_arg(c.text, &ns), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ns, c.ns) << c.text;
    }
  }
}

TEST(ProtocolNames, ResolveThroughTheDpiLibraryAndUnknownNamesAreRefused) {
  // Names resolve only after init, so a failure there stops the test.
  ASSERT_EQ(init_protocol_names(), 0);
  const struct {
    const char *filter;
    int id;  // -1: the parse must fail
  } cases[] = {
      {"l7proto http", 7}, {"l7proto HTTP", 7}, {"l7proto dns", -2}, {"l7proto Unknown", 0},
      {"l7proto nosuchproto", -1}, {"l7proto nosuchproto or port 53", -1},
  };
  // The DNS id comes from the library at run time; -2 in the table stands for it, and the id must
  // be positive.
  const int dns = protocol_name_callback("DNS");
  ASSERT_GT(dns, 0);
  // Lookup ignores case (http and HTTP both give 7), and Unknown resolves to 0. One unknown name
  // fails the whole filter, even beside an or.
  for (const auto &c : cases) {
    tressel_tree *t = tressel_parse(c.filter, protocol_name_callback);
    // A refused parse returns null and leaves its message for tressel_last_error.
    if (c.id == -1) {
      EXPECT_EQ(t, nullptr) << c.filter;
      char err[256];
      tressel_last_error(err, sizeof err);
      EXPECT_NE(std::string(err).find("Unknown L7 protocol"), std::string::npos) << err;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.filter;
    EXPECT_EQ(t->root->l7protocol, c.id == -2 ? dns : c.id) << c.filter;
    // Each parsed tree is freed; a refused parse has nothing to free.
    tressel_free(t);
  }
}

}  // namespace
