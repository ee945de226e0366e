// Output files of mirrik read back with libpcap and the index header: cut
// by size, by index capacity and by link type, at most 100 per directory,
// records converted to each file's byte order and time unit.
#include "mirrik.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../../storage/tests/temp_files.h"

namespace fs = std::filesystem;

namespace {

// The fields a pcap global header sets for each test format: byte order, time unit, snap length
// and link type.
struct Format {
  bool swapped, nano;
  uint32_t snaplen, linktype;
};

uint32_t bswap_if(uint32_t v, bool swapped) { return swapped ? __builtin_bswap32(v) : v; }

// The words are in host order, and swapped gives the opposite order. The 2.4 version packs two
// 16-bit halves into one word, so each half is swapped on its own.
std::vector<uint8_t> global_header(const Format &f) {
  const uint32_t magic = f.nano ? 0xa1b23c4du : 0xa1b2c3d4u;
  // The magic number tells nanosecond and microsecond files apart.
  uint32_t words[6] = {magic, 0x00040002u, 0, 0, f.snaplen, f.linktype};
  if (f.swapped) {
    words[0] = __builtin_bswap32(magic);
    words[1] = (uint32_t(__builtin_bswap16(2))) | uint32_t(__builtin_bswap16(4)) << 16;
    words[4] = __builtin_bswap32(f.snaplen);
    words[5] = __builtin_bswap32(f.linktype);
  }
  std::vector<uint8_t> h(24);
  std::memcpy(h.data(), words, 24);
  return h;
}

std::vector<uint8_t> record_header(const Format &f, uint32_t sec, uint32_t usec, uint32_t caplen) {
  // For nanosecond formats the sub-second value is written as usec * 1000. The wire length is
  // always caplen + 4, which is why 90 reads back as 94.
  const uint32_t w[4] = {bswap_if(sec, f.swapped), bswap_if(f.nano ? usec * 1000 : usec, f.swapped),
                         bswap_if(caplen, f.swapped), bswap_if(caplen + 4, f.swapped)};
  std::vector<uint8_t> r(16);
  std::memcpy(r.data(), w, 16);
  return r;
}

// An Ethernet/IPv4/UDP frame of len bytes (at least 14) whose payload
// carries n, so records can be told apart.
std::vector<uint8_t> frame(uint32_t len, uint32_t n) {
  std::vector<uint8_t> f(len, 0);
  f[12] = 0x08;
  if (len >= 42) {
    f[14] = 0x45;
    f[23] = 17;
    f[26] = 10, f[29] = 1, f[30] = 10, f[33] = 2;
  }
  if (len >= 46) std::memcpy(&f[42], &n, 4);
  return f;
}

struct Packet {
  long sec, usec;
  uint32_t caplen, wirelen;
  std::vector<uint8_t> data;
};

std::vector<Packet> read_pcap(const std::string &path, int *linktype = nullptr,
                              uint32_t *snaplen = nullptr) {
  char err[PCAP_ERRBUF_SIZE];
  // Micro precision makes libpcap give nanosecond files back in microseconds, so every test
  // compares usec values.
  pcap_t *p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, err);
  EXPECT_TRUE(p) << err;
  std::vector<Packet> out;
  // On failure the EXPECT above has already failed the test; an empty list is returned.
  if (!p) return out;
  if (linktype) *linktype = pcap_datalink(p);
  if (snaplen) *snaplen = uint32_t(pcap_snapshot(p));
  struct pcap_pkthdr *h;
  const u_char *d;
  while (pcap_next_ex(p, &h, &d) == 1)
    out.push_back({long(h->ts.tv_sec), long(h->ts.tv_usec), h->caplen, h->len,
                   std::vector<uint8_t>(d, d + h->caplen)});
  pcap_close(p);
  return out;
}

pkz_index_header read_index_header(const std::string &path) {
  pkz_index_header h = {};
  std::ifstream in(path, std::ios::binary);
  // Raw read of the header struct from the start of the .idx file; a short file leaves the rest
  // zero.
  in.read(reinterpret_cast<char *>(&h), sizeof h);
  return h;
}

// Every stored file of the store, by directory.
std::map<std::string, std::vector<std::string>> store_files(const std::string &root) {
  std::map<std::string, std::vector<std::string>> out;
  // is_regular_file follows links, so the is_symlink check keeps the .timeline back links out.
  // Keys are bare directory names, not paths.
  for (const auto &e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) out[e.path().parent_path().filename()].push_back(e.path().filename());
  // Names are sorted, so for same-width time names the first in the list is the earliest file.
  for (auto &[d, names] : out) std::sort(names.begin(), names.end());
  return out;
}

class MirrikOutput : public testing::Test {
 protected:
  storage_test::TempDir dir{"mirrik_output"};
  void SetUp() override {
    g_cfg = mirrik_config();
    g_cfg.out_dir = dir / "out";
    g_cfg.out_timeline = dir / "timeline";
    // 64 KiB files keep the cut tests small.
    g_cfg.max_file_len = 64 * 1024;
    g_slot = slot_counters();
    g_disk_limit = 0;
    storage_list_init(&g_usage);
    trace_log_set_level(0);
    // Allocated after max_file_len is set; the long-file test frees it and allocates again after
    // raising that limit.
    ASSERT_EQ(alloc_dump_buffer(), 0);
  }
  void TearDown() override { free_dump_buffer(); }

  void dump(const Format &f, uint32_t sec, uint32_t usec, uint32_t caplen, uint32_t n) {
    const auto h = global_header(f);
    const auto r = record_header(f, sec, usec, caplen);
    const auto d = frame(caplen, n);
    // Each packet brings the global header of its own format, which is how one run can mix
    // formats.
    mirrik_dump_packet(r.data(), d.data(), caplen, h.data());
  }
};

// Little-endian when the host is, microsecond, link type 1 (Ethernet).
const Format kMicroLE = {false, false, 65535, 1};

TEST_F(MirrikOutput, FilesCutBySizeHundredPerDirectory) {
  const uint32_t base = 1800000000;
  uint32_t n = 0;
  // 600-byte frames: 106 records fill a 64 KiB file; 101 files and a bit.
  const uint32_t total = 106 * 101 + 5;
  // Times rise by 1 ms per record, so the names come out unique and in order.
  for (; n < total; n++) dump(kMicroLE, base + n / 1000, n % 1000 * 1000, 600, n);
  close_dump_file();

  const auto files = store_files(g_cfg.out_dir);
  ASSERT_EQ(files.size(), 2u);
  const auto &first_dir = files.begin()->second;
  EXPECT_EQ(files.begin()->first, "1800000000.000000") << "named after its first file";
  // The first directory holds 100 pcaps, each with its .idx; the 101st pcap goes into a second
  // directory.
  EXPECT_EQ(first_dir.size(), 200u) << "100 pcaps and their indexes";
  uint64_t packets = 0, bytes = 0;
  for (const auto &[d, names] : files) {
    for (const auto &name : names) {
      // After close_dump_file no file is left under a temporary name.
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      if (name.size() < 5 || name.substr(name.size() - 5) != ".pcap") continue;
      const std::string path = g_cfg.out_dir + "/" + d + "/" + name;
      const auto pkts = read_pcap(path);
      ASSERT_FALSE(pkts.empty());
      char want[32];
      std::snprintf(want, sizeof want, "%ld.%06ld.pcap", pkts[0].sec, pkts[0].usec);
      EXPECT_EQ(name, want) << "named after its first packet";
      EXPECT_LE(fs::file_size(path), g_cfg.max_file_len);
      const pkz_index_header ih = read_index_header(path + ".idx");
      EXPECT_EQ(ih.packet_count, pkts.size());
      // The index states the pcap's exact length and its packet count.
      EXPECT_EQ(ih.pcap_length, fs::file_size(path));
      EXPECT_EQ(ih.first_sec, uint32_t(pkts.front().sec));
      EXPECT_EQ(ih.last_usec, uint32_t(pkts.back().usec));
      packets += pkts.size();
      bytes += fs::file_size(path);
      EXPECT_TRUE(fs::is_symlink(path + ".timeline")) << "back link of " << path;
    }
  }
  EXPECT_EQ(packets, total);
  EXPECT_EQ(g_slot.packets, total);
  EXPECT_EQ(g_slot.bytes, bytes);
  EXPECT_EQ(g_slot.files, 102u);
  // The 101st file opens the second directory, named after it.
  const auto &second = std::next(files.begin());
  // The directory name is the first file's name without ".pcap".
  EXPECT_EQ(second->first + ".pcap", second->second.front());
}

TEST_F(MirrikOutput, IndexCapacityStartsTheNextFile) {
  // 14-byte frames: a 64 KiB file holds far more records than its index
  // has digests for.
  pkz_index_layout l;
  ASSERT_EQ(pkz_index_layout_init(&l, 0, PKZ_LAYER_OUTER, g_cfg.max_file_len, 0), 0);
  // Twice the index capacity plus 7 records must give two full files and a third of 7, however
  // much byte room a file still has.
  const uint32_t total = uint32_t(l.capacity) * 2 + 7;
  for (uint32_t n = 0; n < total; n++) dump(kMicroLE, 1800000000, n, 14, n);
  close_dump_file();
  uint64_t seen = 0;
  size_t pcaps = 0;
  for (const auto &[d, names] : store_files(g_cfg.out_dir))
    for (const auto &name : names)
      if (name.size() > 5 && name.substr(name.size() - 5) == ".pcap") {
        const std::string path = g_cfg.out_dir + "/" + d + "/" + name;
        const auto pkts = read_pcap(path);
        EXPECT_LE(pkts.size(), l.capacity);
        EXPECT_EQ(read_index_header(path + ".idx").packet_count, pkts.size());
        seen += pkts.size();
        pcaps++;
      }
  EXPECT_EQ(seen, total);
  EXPECT_EQ(pcaps, 3u);
}

TEST_F(MirrikOutput, RecordsTakeTheFirstPacketsFormat) {
  // The first packet sets the file to big-endian nanosecond, snap 96. Records in other formats are
  // converted into it.
  const Format nano_be = {true, true, 96, 1};
  const Format micro_le_long = {false, false, 65535, 1};
  const Format other_link = {false, false, 65535, 147};
  dump(nano_be, 1800000000, 10, 60, 1);
  // 1000 bytes is over the file's snap length of 96: the record is kept whole and the header's
  // snap length goes up.
  dump(micro_le_long, 1800000000, 20, 1000, 2);  // longer than the file's snap length
  dump(nano_be, 1800000001, 5, 90, 3);
  // A new link type starts a new file, and returning to link type 1 starts a third one.
  dump(other_link, 1800000002, 0, 80, 4);  // another link type: a file of its own
  dump(micro_le_long, 1800000003, 0, 70, 5);
  close_dump_file();

  const auto files = store_files(g_cfg.out_dir);
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> pcaps;
  for (const auto &name : files.begin()->second)
    if (name.substr(name.size() - 5) == ".pcap") pcaps.push_back(g_cfg.out_dir + "/" + files.begin()->first + "/" + name);
  ASSERT_EQ(pcaps.size(), 3u);

  std::vector<uint8_t> raw(24);
  std::ifstream(pcaps[0], std::ios::binary).read(reinterpret_cast<char *>(raw.data()), 24);
  // A big-endian magic starts with 0xa1, while a little-endian one would start with its last byte.
  EXPECT_EQ(raw[0], 0xa1) << "big-endian nanosecond file, as its first packet's";
  int link;
  uint32_t snap;
  const auto a = read_pcap(pcaps[0], &link, &snap);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(snap, 1000u) << "snap length raised to the longest record";
  EXPECT_EQ(a[1].caplen, 1000u);
  EXPECT_EQ(a[1].data, frame(1000, 2));
  EXPECT_EQ(a[1].usec, 20);
  // 5 µs was written as 5000 ns into the nanosecond file and read back in microseconds.
  EXPECT_EQ(a[2].usec, 5);
  EXPECT_EQ(a[2].wirelen, 94u);
  const auto b = read_pcap(pcaps[1], &link);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(link, 147);
  const auto c = read_pcap(pcaps[2], &link);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(link, 1);
}

TEST_F(MirrikOutput, OversizedRecordsAreSkipped) {
  dump(kMicroLE, 1800000000, 0, 100, 1);
  const auto h = global_header(kMicroLE);
  // A 70000-byte record, larger than the 64 KiB file limit set in SetUp, is not written but
  // counted as lost, and the records around it still go out.
  const auto r = record_header(kMicroLE, 1800000000, 1, 70000);
  std::vector<uint8_t> big(70000, 0);
  mirrik_dump_packet(r.data(), big.data(), 70000, h.data());
  dump(kMicroLE, 1800000000, 2, 100, 3);
  close_dump_file();
  EXPECT_EQ(g_slot.packets, 2u);
  EXPECT_EQ(g_slot.lost_packets, 1u);  // named in the slot's summary
}

}  // namespace

// A file several times the write ring long goes out segment by segment
// (direct and asynchronous where /tmp allows it) and reads back whole, its
// snap length raised after the header was written, its size exact.
TEST_F(MirrikOutput, FileLongerThanTheRingReadsBackWhole) {
  free_dump_buffer();
  g_cfg.max_file_len = 1 << 20;
  ASSERT_EQ(alloc_dump_buffer(), 0);
  const Format small_snap = {false, false, 96, 1};
  // The first record's snap length of 96 goes into the header, and the later 4000-byte records
  // raise it once the header is already on disk.
  const uint32_t sizes[] = {60, 1514, 333, 96, 1000, 4000};
  std::vector<uint32_t> caplens;
  // Starts at the 24-byte global header; each record adds 16 + caplen. The loop stops past 900
  // KiB, under the 1 MiB limit, so there is one file.
  uint64_t bytes = 24;
  for (uint32_t n = 0; bytes < 900 * 1024; n++) {
    const uint32_t caplen = sizes[n % 6];
    dump(n == 0 ? small_snap : kMicroLE, 1800000000 + n / 1000, n % 1000, caplen, n);
    caplens.push_back(caplen);
    bytes += 16 + caplen;
  }
  close_dump_file();

  const auto files = store_files(g_cfg.out_dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string pcap = g_cfg.out_dir + "/" + files.begin()->first + "/" + files.begin()->second[0];
  EXPECT_EQ(fs::file_size(pcap), bytes);
  EXPECT_EQ(g_slot.bytes, bytes);
  uint32_t snap = 0;
  const auto got = read_pcap(pcap, nullptr, &snap);
  EXPECT_EQ(snap, 4000u);
  ASSERT_EQ(got.size(), caplens.size());
  for (uint32_t n = 0; n < got.size(); n++) {
    ASSERT_EQ(got[n].caplen, caplens[n]) << n;
    ASSERT_EQ(got[n].data, frame(caplens[n], n)) << n;
    // The micro records were stamped with n % 1000 µs, so the order and contents are checked
    // together.
    ASSERT_EQ(got[n].usec, long(n % 1000)) << n;
  }
}

// The input's clock stepped back 20 s after the first records. The index
// states the least and greatest record time, so an extraction through it
// (a filter the index answers) gives every record back without damage; the
// name keeps the first record's time.
TEST_F(MirrikOutput, ClockSteppedBackKeepsEveryRecordInTheStatedRange) {
  const uint32_t T = 1800000100;
  // Two records at T and T+1, two stepped back 20 s, then T+2: the index must state T-20 as least
  // and T+2 as greatest.
  const uint32_t secs[] = {T, T + 1, T - 20, T - 19, T + 2};
  for (uint32_t n = 0; n < 5; n++) dump(kMicroLE, secs[n], 500000, 100, n);
  close_dump_file();

  const auto files = store_files(g_cfg.out_dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string pcap = g_cfg.out_dir + "/" + files.begin()->first + "/" + files.begin()->second[0];
  // The name comes from the first record written, not from the least time.
  EXPECT_EQ(files.begin()->second[0], "1800000100.500000.pcap");
  const pkz_index_header ih = read_index_header(pcap + ".idx");
  EXPECT_EQ(ih.first_sec, T - 20);
  EXPECT_EQ(ih.first_usec, 500000u);
  EXPECT_EQ(ih.last_sec, T + 2);
  EXPECT_EQ(ih.last_usec, 500000u);

  // Every frame is UDP, so this filter matches all records. The extraction window of T±60 s covers
  // the stepped-back ones.
  tressel_tree *tree = tressel_parse("udp", nullptr);
  ASSERT_TRUE(tree);
  pkz_timeline_extraction *x = pkz_extract_open_timeline(g_cfg.out_timeline.c_str(), uint64_t(T - 60) * 1000000000,
                                                         uint64_t(T + 60) * 1000000000, tree, nullptr, 0, nullptr);
  ASSERT_TRUE(x);
  const uint8_t *rec, *data;
  uint64_t t;
  std::vector<uint32_t> got;
  while (pkz_extract_timeline_next(x, &rec, &data, &t) > 0) got.push_back(uint32_t(t / 1000000000));
  const char *first = nullptr;
  EXPECT_EQ(pkz_extract_timeline_damage(x, &first), 0) << (first ? first : "");
  pkz_extract_close_timeline(x);
  tressel_free(tree);
  // The records come back in the order they were written, not sorted by time.
  EXPECT_EQ(got, std::vector<uint32_t>(std::begin(secs), std::end(secs)));
}

// The input's clock stepped back three days within one output file: the
// file's final name, a stored file an input timeline links days before the
// file's first record, is still found among the run's inputs and kept.
TEST_F(MirrikOutput, FinalNameIsAnInputLinkedBeforeAStepBack) {
  // back is three days before T.
  const uint32_t T = 1800000100, back = T - 3 * 86400;
  dump(kMicroLE, T, 500000, 100, 0);
  std::string out_slot;
  for (const auto &e : fs::recursive_directory_iterator(g_cfg.out_dir))
    if (e.is_regular_file()) out_slot = e.path().parent_path();
  ASSERT_FALSE(out_slot.empty());
  // A file holding "input" is put at the name the output file gets from its first record.
  const std::string input = out_slot + "/1800000100.500000.pcap";
  std::ofstream(input) << "input";
  const std::string tl = dir / "input-timeline";
  char slot[PKZ_TIMELINE_PATH_MAX];
  // The input timeline's slot directory for back, rounded down to a 600-second slot start.
  ASSERT_EQ(timeline_slot_dir(slot, sizeof slot, tl.c_str(), back - back % 600), 0);
  fs::create_directories(slot);
  // The link in the input timeline carries back's time and points at that file.
  fs::create_symlink(input, std::string(slot) + "/" + std::to_string(back) + ".000000.pcap");
  g_cfg.timelines = {tl};

  // The stepped-back record goes into the same output file before it is closed under its final
  // name.
  dump(kMicroLE, back, 0, 100, 1);
  close_dump_file();
  std::ifstream in(input);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file an input timeline links to still holds its own content after close.
  EXPECT_EQ(kept, "input");
}
