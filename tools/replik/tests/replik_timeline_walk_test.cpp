// Which stored files of a timeline a begin/end range selects.
#include "replik.h"

#include "../../../storage/tests/temp_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace replik;

namespace {

std::string slot_dir(const std::string &root, time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "/%Y/%m/%d/%H/%M", &tm);
  return root + buf;
}

TEST(TimelineWalk, SelectsTheFilesOfTheRangeAndTheOneBeforeIt) {
  setenv("TZ", "UTC", 1);
  tzset();
  storage_test::TempDir dir("replik_tl");
  const time_t ten = 1704103200;  // 2024-01-01 10:00:00 UTC
  auto add = [&](time_t t, const char *frac, const char *ext) {
    const time_t slot = t - t % 600;
    const std::string name = std::to_string(t) + "." + frac + ext;
    storage_test::write_file(slot_dir(dir.path, slot) + "/" + name, 30);
    return slot_dir(dir.path, slot) + "/" + name;
  };
  add(ten, "000000", ".pcap");                               // before, followed by another before
  const std::string before = add(ten + 240, "500000", ".pkz");  // 10:04:00.5: may hold 10:05
  const std::string a = add(ten + 360, "000000", ".pcap");
  const std::string b = add(ten + 599, "999999", ".pcap");
  const std::string c = add(ten + 630, "000000", ".pkz");
  add(ten + 720, "000000", ".pcap");  // at the end: excluded
  add(ten + 360, "000000", ".pcap.idx");
  storage_test::write_file(slot_dir(dir.path, ten) + "/.1704103300.000000.pcap");
  storage_test::write_file(slot_dir(dir.path, ten) + "/notes.pcap");
  storage_test::write_file(slot_dir(dir.path, ten) + "/.pkz");

  std::vector<std::string> files;
  testing::internal::CaptureStdout();
  EXPECT_EQ(next_timeline_files((dir.path + "/").c_str(), ten + 300, ten + 720, files), 4u);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(files, (std::vector<std::string>{before, a, b, c}));
  EXPECT_NE(log.find(a + " addded to list"), std::string::npos);

  // A file before the range with nothing after it may hold all of it.
  files.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(next_timeline_files(dir.path.c_str(), ten + 631, ten + 700, files), 1u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(files, (std::vector<std::string>{c}));
  // Nothing recorded in the range's slots.
  files.clear();
  EXPECT_EQ(next_timeline_files(dir.path.c_str(), ten + 3600, ten + 4000, files), 0u);
}

TEST(TimelineWalk, ASlotThatCannotBeReadIsAnError) {
  setenv("TZ", "UTC", 1);
  tzset();
  storage_test::TempDir dir("replik_tl");
  const time_t ten = 1704103200;  // 2024-01-01 10:00:00 UTC
  // The first slot's directory is a file; the second holds a recording.
  storage_test::write_file(slot_dir(dir.path, ten), 1);
  const std::string later = slot_dir(dir.path, ten + 600) + "/" + std::to_string(ten + 600) + ".000000.pcap";
  storage_test::write_file(later, 30);

  std::vector<std::string> files;
  g_run.status.store(kExitOk);
  testing::internal::CaptureStdout();
  EXPECT_EQ(next_timeline_files(dir.path.c_str(), ten, ten + 1200, files), 1u);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(files, (std::vector<std::string>{later}));
  EXPECT_NE(log.find("Unable to read " + slot_dir(dir.path, ten)), std::string::npos) << log;
  EXPECT_EQ(g_run.status.load(), kExitRunFailure);
  g_run.status.store(kExitOk);
}

// A file whose clock stepped back 30 days is replayed by a range over its
// stepped record through its late entry, once, also with its own link past
// the range; a range between the stepped record and the file's own slot
// does not read it.
TEST(TimelineWalk, AFileIsFoundThroughItsLateEntry) {
  setenv("TZ", "UTC", 1);
  tzset();
  storage_test::TempDir dir("replik_tl");
  const time_t ten = 1704103200;  // 2024-01-01 10:00:00 UTC
  const std::string stepped = dir.path + "/s/stepped.pcap", tl = dir.path + "/tl";
  storage_test::write_file(stepped, 30);
  const timeval first = {ten, 0}, least = {ten - 30 * 86400, 0};
  ASSERT_EQ(timeline_add_links_least(tl.c_str(), nullptr, stepped.c_str(), nullptr, nullptr, first, least, 0, 0, 0755), 0);
  std::vector<std::string> files, whole;
  testing::internal::CaptureStdout();
  const std::string step = std::to_string(ten - 30 * 86400) + ".000000";
  const size_t stepped_only = next_timeline_files(tl.c_str(), ten - 30 * 86400 - 30, ten - 30 * 86400 + 30, files);
  std::vector<std::string> between;
  const size_t in_between = next_timeline_files(tl.c_str(), ten - 20 * 86400, ten - 20 * 86400 + 60, between);
  const size_t with_own = next_timeline_files(tl.c_str(), ten - 30 * 86400 - 30, ten + 60, whole);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(stepped_only, 1u);
  EXPECT_EQ(files, std::vector<std::string>{tl + "/" + std::to_string(ten) + ".000000.late." + step + "-" + step +
                                            ".pcap"});
  EXPECT_EQ(in_between, 0u);
  EXPECT_TRUE(between.empty());
  EXPECT_EQ(with_own, 1u);
  EXPECT_EQ(whole, std::vector<std::string>{slot_dir(tl, ten) + "/" + std::to_string(ten) + ".000000.pcap"});
}

TEST(TimelineWalk, FileEpochFromTheName) {
  uint64_t e;
  ASSERT_TRUE(parse_file_epoch("1700000000.123456.pcap", &e));
  EXPECT_EQ(e, 1700000000123456ull);
  ASSERT_TRUE(parse_file_epoch("1700000000.000001.pkz", &e));
  EXPECT_EQ(e, 1700000000000001ull);
  for (const char *bad : {"1700000000.pcap", "x1700000000.1.pcap", "1700000000..pcap", ".1.2.pcap", ""})
    EXPECT_FALSE(parse_file_epoch(bad, &e)) << bad;
}

}  // namespace
