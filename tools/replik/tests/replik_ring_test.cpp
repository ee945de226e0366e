// The reader thread filling the chunk ring from real files and the sender's
// record walk over it: every record comes out whole and in order across
// chunk borders and the end of the ring, for plain and pkz files and every
// chunk length; damaged files end as they should.
#include "record_walk.h"
#include "replik.h"

#include "../../../storage/tests/temp_files.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

using namespace replik;

namespace {

struct rec {
  std::vector<uint8_t> bytes;  // 16-byte header and data
};

// A little-endian microsecond pcap whose records have the given captured
// lengths and distinct contents.
std::vector<uint8_t> make_pcap(const std::vector<uint32_t> &caplens, uint32_t magic = PCAP_MAGIC_USEC) {
  std::vector<uint8_t> out(24, 0);
  const uint32_t head[6] = {magic, 0x00040002u, 0, 0, 65535, 1};
  std::memcpy(out.data(), head, 24);
  uint32_t i = 0;
  for (uint32_t caplen : caplens) {
    const uint32_t h[4] = {1700000000 + i / 1000, (i % 1000) * 1000, caplen, caplen};
    const size_t at = out.size();
    out.resize(at + 16 + caplen);
    std::memcpy(&out[at], h, 16);
    for (uint32_t k = 0; k < caplen; k++) out[at + 16 + k] = uint8_t(k * 31 + i * 7 + (k >> 8));
    i++;
  }
  return out;
}

std::vector<rec> records_of(const std::vector<uint8_t> &pcap) {
  std::vector<rec> out;
  size_t off = 24;
  while (off + 16 <= pcap.size()) {
    uint32_t caplen;
    std::memcpy(&caplen, &pcap[off + 8], 4);
    if (off + 16 + caplen > pcap.size()) break;
    out.push_back({std::vector<uint8_t>(pcap.begin() + long(off), pcap.begin() + long(off + 16 + caplen))});
    off += 16 + caplen;
  }
  return out;
}

// The header states the given least and greatest record seconds.
std::vector<uint8_t> to_pkz(const std::vector<uint8_t> &pcap, uint32_t least_sec = 1700000000,
                            uint32_t greatest_sec = 1700000001) {
  std::vector<uint8_t> out(pkz_max_image_length(pcap.size()));
  const int64_t n =
      pkz_compress_image(pcap.data(), pcap.size(), least_sec, 0, greatest_sec, 0, out.data(), out.size());
  EXPECT_GT(n, 0);
  out.resize(size_t(n > 0 ? n : 0));
  return out;
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// Runs the reader thread over files; the test thread walks as the sender.
class Ring : public ::testing::Test {
 protected:
  storage_test::TempDir dir{"replik_ring"};
  pthread_t reader_thread{};
  bool running = false;

  void start(std::vector<std::string> files, uint32_t chunk_len, uint64_t buffer_len = 1) {
    g_run.~run_state();
    new (&g_run) run_state();
    g_settings = settings();
    g_settings.files = std::move(files);
    g_settings.chunk_len = chunk_len;
    g_settings.buffer_len = buffer_len;
    trace_log_set_level(1);
    ASSERT_TRUE(allocate_buffer(g_settings, g_run));
    g_run.user_changed.store(true);
    g_run.pulse_ns.store(1);
    ASSERT_EQ(pthread_create(&reader_thread, nullptr, packet_reader, nullptr), 0);
    running = true;
  }

  void TearDown() override {
    if (!running) return;
    g_run.stop.store(true);
    pthread_join(reader_thread, nullptr);
    free_buffer(g_run);
  }

  // Events up to the given number of file starts: records as bytes, and
  // file starts as their file index.
  struct walked {
    std::vector<rec> records;
    std::vector<uint32_t> starts;
    walk_event last = walk_event::stopped;
  };
  walked walk(uint32_t file_starts) {
    walked w;
    record_walker walker(g_run, g_settings.files, false);
    walk_item item;
    for (;;) {
      w.last = walker.next(item);
      if (w.last == walk_event::file_start) {
        w.starts.push_back(item.file_index);
        if (w.starts.size() == file_starts) break;
      } else if (w.last == walk_event::record) {
        w.records.push_back({std::vector<uint8_t>(item.record, item.data + item.caplen)});
      } else {
        break;
      }
    }
    return w;
  }
};

// Sizes that put records across chunk borders of every alignment, with
// the largest records a pcap can hold.
std::vector<uint32_t> mixed_sizes(size_t count) {
  std::vector<uint32_t> sizes;
  for (size_t i = 0; i < count; i++) sizes.push_back(i % 37 == 5 ? 65535 : uint32_t(60 + (i * 977) % 1500));
  return sizes;
}

void expect_same(const std::vector<rec> &got, const std::vector<rec> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].bytes, want[i].bytes) << "record " << i;
}

TEST_F(Ring, PlainAndPkzFilesComeOutWholeAtEveryChunkLength) {
  const std::vector<uint8_t> pcap = make_pcap(mixed_sizes(1500));
  const std::vector<rec> want = records_of(pcap);
  write_bytes(dir / "a.pcap", pcap);
  write_bytes(dir / "a.pkz", to_pkz(pcap));
  struct row {
    const char *file;
    uint32_t chunk;
  } rows[] = {{"a.pcap", 16384}, {"a.pcap", 69632}, {"a.pcap", 1 << 20}, {"a.pkz", 16384},
              {"a.pkz", 1 << 20}, {"a.pkz", 3 << 20}};
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.file) + " chunk " + std::to_string(r.chunk));
    // The smallest ring for the chunk length: the data wraps it many times.
    start({dir / r.file}, r.chunk);
    const walked w = walk(3);
    EXPECT_EQ(w.starts, (std::vector<uint32_t>{0, 0, 0}));
    std::vector<rec> twice = want;
    twice.insert(twice.end(), want.begin(), want.end());
    expect_same(w.records, twice);
    EXPECT_EQ(g_run.status.load(), 0);
    TearDown();
    running = false;
  }
}

TEST_F(Ring, RecordEndingTenBytesIntoTheNextChunkIsWholeAndTheNextStartsThere) {
  // 24 + records of 16 + 1000 bytes, then one that ends at 16384 + 10.
  std::vector<uint32_t> sizes(16, 1000);
  const uint32_t used = 24 + 16 * 1016;
  sizes.push_back(16384 + 10 - used - 16);
  sizes.push_back(200);
  const std::vector<uint8_t> pcap = make_pcap(sizes);
  write_bytes(dir / "t.pcap", pcap);
  start({dir / "t.pcap"}, 16384, 1 << 20);
  record_walker walker(g_run, g_settings.files, false);
  walk_item item;
  ASSERT_EQ(walker.next(item), walk_event::file_start);
  for (int i = 0; i < 17; i++) ASSERT_EQ(walker.next(item), walk_event::record);
  EXPECT_EQ(item.data + item.caplen, g_run.buffer + 16384 + 10);
  ASSERT_EQ(walker.next(item), walk_event::record);
  EXPECT_EQ(item.record, g_run.buffer + 16384 + 10);
  EXPECT_EQ(item.caplen, 200u);
}

TEST_F(Ring, ListOfPlainAndPkzFilesIsCachedAndLooped) {
  const std::vector<uint8_t> a = make_pcap({100, 200, 300});
  const std::vector<uint8_t> b = make_pcap(mixed_sizes(40), PCAP_MAGIC_NSEC);
  write_bytes(dir / "a.pcap", a);
  write_bytes(dir / "b.pkz", to_pkz(b));
  start({dir / "a.pcap", dir / "b.pkz"}, 1 << 20, 64 << 20);
  const walked w = walk(5);
  EXPECT_EQ(w.starts, (std::vector<uint32_t>{0, 1, 0, 1, 0}));
  std::vector<rec> want = records_of(a), rb = records_of(b);
  want.insert(want.end(), rb.begin(), rb.end());
  const std::vector<rec> once = want;
  want.insert(want.end(), once.begin(), once.end());
  expect_same(w.records, want);
  EXPECT_TRUE(g_run.fully_cached.load());
}

// A clock stepped back 20 s after the first record: a pkz header states
// the least time, 20 s before the first record. Pacing takes the first
// record's time from plain and pkz files alike, so the first packet is due
// at once.
TEST_F(Ring, FileStartCarriesTheFirstRecordTimeAfterAClockStepBack) {
  const uint32_t T = 1700000100;
  struct row {
    const char *file;
    uint32_t magic;
    uint32_t frac;  // of the first record, in the file's unit
  } rows[] = {{"s.pcap", PCAP_MAGIC_USEC, 250000}, {"s.pkz", PCAP_MAGIC_USEC, 250000},
              {"n.pkz", PCAP_MAGIC_NSEC, 250000123}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    std::vector<uint8_t> pcap = make_pcap({100, 100, 100, 100}, r.magic);
    const uint32_t secs[4] = {T, T + 1, T - 20, T - 19};
    size_t at = 24;
    for (uint32_t sec : secs) {
      std::memcpy(&pcap[at], &sec, 4);
      std::memcpy(&pcap[at + 4], &r.frac, 4);
      at += 16 + 100;
    }
    write_bytes(dir / r.file, std::string(r.file).find(".pkz") != std::string::npos ? to_pkz(pcap, T - 20, T + 1) : pcap);
    start({dir / r.file}, 16384);
    record_walker walker(g_run, g_settings.files, false);
    walk_item item;
    ASSERT_EQ(walker.next(item), walk_event::file_start);
    const uint64_t frac_ns = r.magic == PCAP_MAGIC_NSEC ? r.frac : uint64_t(r.frac) * 1000;
    EXPECT_EQ(item.first_ts_ns, uint64_t(T) * 1000000000ull + frac_ns);
    // The chunk read ahead for this still hands out every record.
    for (int i = 0; i < 4; i++) ASSERT_EQ(walker.next(item), walk_event::record) << i;
    TearDown();
    running = false;
  }
}

TEST_F(Ring, DamagedFilesEndAsTheyShould) {
  const std::vector<uint8_t> good = make_pcap({100, 70000 - 4465, 300});  // a 65,535-byte record too
  std::vector<uint8_t> truncated = good;
  truncated.resize(truncated.size() - 5);
  std::vector<uint8_t> bad = good;
  const uint32_t huge = 65536;
  std::memcpy(&bad[24 + 16 + 100 + 8], &huge, 4);  // second record
  std::vector<uint8_t> pcapng = good;
  const uint32_t ng = 0x0a0d0d0a;
  std::memcpy(pcapng.data(), &ng, 4);
  std::vector<uint8_t> version = good;
  version[4] = 3;
  write_bytes(dir / "truncated.pcap", truncated);
  write_bytes(dir / "bad.pcap", bad);
  write_bytes(dir / "ng.pcap", pcapng);
  write_bytes(dir / "version.pcap", version);
  write_bytes(dir / "empty.pcap", {});
  write_bytes(dir / "good.pcap", good);
  const std::vector<rec> all = records_of(good);
  struct row {
    const char *file;
    size_t records;  // before the next start of the file, or the failure
    walk_event last;
    int status;
  } rows[] = {
      {"truncated.pcap", 2, walk_event::file_start, 0},
      {"bad.pcap", 1, walk_event::file_start, 1},
      {"ng.pcap", 0, walk_event::failed, 0},
      {"version.pcap", 0, walk_event::failed, 0},
      {"empty.pcap", 0, walk_event::failed, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    // A second file that is fine: a bad record ends only its own file.
    start({dir / r.file, dir / "good.pcap"}, 16384);
    const walked w = walk(2);
    EXPECT_EQ(w.last, r.last);
    ASSERT_EQ(w.records.size(), r.records);
    for (size_t i = 0; i < r.records; i++) EXPECT_EQ(w.records[i].bytes, all[i].bytes);
    if (r.last == walk_event::file_start) {
      EXPECT_EQ(w.starts.back(), 1u);
    }
    EXPECT_EQ(g_run.status.load(), r.status);
    TearDown();
    running = false;
  }
}

}  // namespace
