// Micro-burst detector: sizing, the sliding window, burst reports and the
// burst log.
#include "pkz.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

struct Report {
  uint64_t start, last, bytes;
  double peak_mbps;
};
std::vector<Report> reports;

int record_report(uburst_detector *, uint64_t start, uint64_t last, uint64_t bytes, double peak) {
  reports.push_back({start, last, bytes, peak});
  return 7;
}

uint64_t slot_sum(const uburst_detector *d) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < d->slot_count; i++)
    sum += d->slots[i];
  return sum;
}

TEST(Uburst, Sizing) {
  struct Case {
    int64_t window, mbps, pct;
    uint64_t slots, slot_ns, threshold;
  };
  const Case cases[] = {
      {1000000, 10000, 50, 1000, 1000, 625000},
      {5000, 10000, 50, 10, 500, 3125},
      {10000, 100000, 100, 10, 1000, 125000},
      {9999, 1000, 10, 10, 999, 124},
      {5, 1000, 100, 5, 1, 0},  // under 10 ns: one slot per nanosecond
      {1000000000, 400000, 100, 1000000, 1000, 50000000000ULL},
  };
  for (const Case &c : cases) {
    uburst_detector *d = uburst_create(c.window, c.mbps, c.pct, nullptr, nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->slot_count, c.slots) << c.window;
    EXPECT_EQ(d->slot_ns, c.slot_ns) << c.window;
    EXPECT_EQ(d->window_threshold, c.threshold) << c.window;
    EXPECT_EQ(d->link_bytes_per_sec, (uint64_t)c.mbps * 125000);
    uburst_update(d, 1700000000123456789ULL, 100);  // no division by a zero slot
    uburst_free(d);
  }
  for (auto args : {std::vector<int64_t>{0, 1, 1}, {1000, 0, 1}, {1000, 1, -5}}) {
    errno = 0;
    EXPECT_EQ(uburst_create(args[0], args[1], args[2], nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
}

// 1 Gbit/s, 50 %, 1 us window: 10 slots of 100 ns, a burst above 62 bytes.
TEST(Uburst, BurstOpensGrowsAndIsReportedWhenTheWindowEmpties) {
  reports.clear();
  uburst_detector *d = uburst_create(1000, 1000, 50, nullptr, nullptr, record_report);
  ASSERT_EQ(d->window_threshold, 62u);
  const uint64_t t = 1700000000000000000ULL;
  uburst_update(d, t, 50);
  EXPECT_FALSE(d->in_burst);
  uburst_update(d, t + 100, 50);
  ASSERT_TRUE(d->in_burst);
  EXPECT_EQ(d->burst_count, 1u);
  EXPECT_EQ(d->burst_start_ns, t + 100 - 1000);
  EXPECT_EQ(d->burst_bytes, 100u);
  uburst_update(d, t + 200, 60);
  EXPECT_EQ(d->burst_bytes, 160u);
  EXPECT_EQ(d->burst_peak, 160u);
  // Within the window: the first 50 bytes leave at t + 1000.
  uburst_update(d, t + 1050, 1);
  EXPECT_EQ(d->window_bytes, 111u);
  EXPECT_TRUE(d->in_burst);
  EXPECT_TRUE(reports.empty());
  // A gap longer than the window clears every slot.
  uburst_update(d, t + 5000, 10);
  EXPECT_EQ(d->window_bytes, 10u);
  EXPECT_FALSE(d->in_burst);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].start, t - 900);
  EXPECT_EQ(reports[0].last, t + 1050);
  EXPECT_EQ(reports[0].bytes, 161u);
  EXPECT_DOUBLE_EQ(reports[0].peak_mbps, 160 * 8000.0 / 1000);
  uburst_free(d);
}

TEST(Uburst, FlushReportsTheOpenBurstOnce) {
  reports.clear();
  uburst_detector *d = uburst_create(1000, 1000, 50, nullptr, nullptr, record_report);
  uburst_update(d, 100, 500);  // earlier than one window after the epoch
  ASSERT_TRUE(d->in_burst);
  EXPECT_EQ(d->burst_start_ns, 0u);  // clamped, not wrapped
  EXPECT_EQ(uburst_flush(d), 7);
  EXPECT_FALSE(d->in_burst);
  EXPECT_EQ(uburst_flush(d), 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].bytes, 500u);
  uburst_free(d);
}

// Packets of several queues arrive slightly out of order: older ones count
// in the current slot and the window sum stays the sum of its slots.
TEST(Uburst, OutOfOrderTimesKeepTheWindowConsistent) {
  uburst_detector *d = uburst_create(10000, 10000, 30, nullptr, nullptr, nullptr);
  const uint64_t base = 1700000000000000000ULL;
  uburst_update(d, base + 5000, 100);
  const uint64_t slot = d->slot_start_ns;
  uburst_update(d, base + 10, 100);  // older than the current slot
  EXPECT_EQ(d->slot_start_ns, slot);
  EXPECT_EQ(d->window_bytes, 200u);

  std::mt19937_64 rng(5);
  uint64_t now = base + 6000;
  for (int i = 0; i < 200000; i++) {
    uint64_t jitter = rng() % 3000;
    uint64_t t = now > jitter ? now - jitter : 0;
    uburst_update(d, t, 64 + rng() % 1400);
    now += rng() % 400;
    if (i % 997 == 0) {
      ASSERT_EQ(d->window_bytes, slot_sum(d)) << "packet " << i;
    }
  }
  EXPECT_EQ(d->window_bytes, slot_sum(d));
  uburst_free(d);
}

// A burst is a stretch where the window stays above the threshold: once a
// whole window has passed with nothing in it, the burst before is over, even
// when the next packet alone is above the threshold again.
TEST(Uburst, IdleGapClosesTheBurstBeforeTheNextPacket) {
  reports.clear();
  // 100 us window, 10 Mbit/s, 50 %: a window holds 62 bytes.
  uburst_detector *d = uburst_create(100000, 10, 50, nullptr, nullptr, record_report);
  const uint64_t t = 1700000000000000000ULL;
  for (uint64_t i = 0; i < 3; i++)
    uburst_update(d, t + i * 1000000000ULL, 1466);
  uburst_flush(d);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(d->burst_count, 3u);
  for (uint64_t i = 0; i < 3; i++) {
    EXPECT_EQ(reports[i].start, t + i * 1000000000ULL - 100000) << i;
    EXPECT_EQ(reports[i].last, t + i * 1000000000ULL) << i;
    EXPECT_EQ(reports[i].bytes, 1466u) << i;
  }
  // Packets less than a window apart stay one burst.
  reports.clear();
  uburst_update(d, t + 5000000000ULL, 1466);
  uburst_update(d, t + 5000099000ULL, 1466);
  uburst_flush(d);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].bytes, 2932u);
  uburst_free(d);
}

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char kHeader[] = "Start            \tEnd              \tDuration\tKbit\tPeak-Mbit/s\n";

TEST(UburstLog, HeaderAndLines) {
  storage_test::TempDir tmp("pkz_uburst");
  ASSERT_FALSE(tmp.path.empty());
  const std::string path = tmp / "bursts.log";
  uburst_detector *d = uburst_create(1000000, 10000, 50, path.c_str(), uburst_open_log, uburst_log_burst);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(uburst_log_burst(d, 1700000000000000001ULL, 1700000001500000000ULL, 1000000, 8123.4567), 0);
  // Through the detector itself: a burst reported by flush.
  uburst_update(d, 1700000002000000000ULL, 700000);
  EXPECT_EQ(uburst_flush(d), 0);
  uburst_free(d);  // closes the log
  EXPECT_EQ(slurp(path), std::string(kHeader) +
                             "1700000000.000000001\t1700000001.500000000\t1.499999999\t8000\t8123.457\n"
                             "1700000001.999000000\t1700000002.000000000\t0.001000000\t5600\t5600.000\n");
}

TEST(UburstLog, UnwritablePathWritesToStdout) {
  uburst_detector *d =
      uburst_create(1000, 1000, 50, "/nonexistent-dir/bursts.log", uburst_open_log, uburst_log_burst);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  uburst_log_burst(d, 2000000000, 3000000000, 250, 1.5);
  uburst_log_burst(d, 4000000000, 4000000001, 125, 2);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, std::string(kHeader) + "2.000000000\t3.000000000\t1.000000000\t2\t1.500\n" +
                     "4.000000000\t4.000000001\t0.000000001\t1\t2.000\n");
  EXPECT_EQ(err, "Error opening /nonexistent-dir/bursts.log, writing to stdout\n");
  uburst_close_log(d);
  uburst_free(d);
}

// The log is never written through a link or into a file with other names;
// the refusal and failed writes are kept for the caller to report.
TEST(UburstLog, LinksAreNotFollowedAndFailuresAreKept) {
  storage_test::TempDir tmp("pkz_uburst");
  ASSERT_FALSE(tmp.path.empty());
  const std::string target = tmp / "target", sym = tmp / "sym", hard = tmp / "hard";
  { std::ofstream(target) << "keep\n"; }
  ASSERT_EQ(symlink(target.c_str(), sym.c_str()), 0);
  ASSERT_EQ(link(target.c_str(), hard.c_str()), 0);
  struct Case {
    std::string path;
    int err;
  };
  const std::string sock = tmp / "sock";
  const int sfd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(sfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
  for (const Case &c : {Case{sym, ELOOP}, Case{hard, EMLINK}, Case{tmp.path, EISDIR}, Case{sock, ENODEV}}) {
    uburst_detector *d = uburst_create(1000, 1000, 50, c.path.c_str(), uburst_open_log, uburst_log_burst);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(uburst_log_burst(d, 2000000000, 3000000000, 250, 1.5), -1) << c.path;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening " + c.path + ", writing to stdout\n");
    EXPECT_EQ(d->log_errno, c.err) << c.path;
    uburst_free(d);
  }
  close(sfd);
  EXPECT_EQ(slurp(target), "keep\n");

  // A full disk: the line cannot leave the stream.
  if (access("/dev/full", W_OK) == 0) {
    uburst_detector *d = uburst_create(1000, 1000, 50, "/dev/full", uburst_open_log, uburst_log_burst);
    EXPECT_EQ(uburst_log_burst(d, 2000000000, 3000000000, 250, 1.5), -1);
    EXPECT_EQ(d->log_errno, ENOSPC);
    EXPECT_EQ(uburst_close_log(d), 0);
    uburst_free(d);
  }
}

// An earlier log is never truncated: moved aside to the first free .N and
// said; another user's file in a sticky directory is neither moved nor
// written, root's run neither.
TEST(UburstLog, EarlierLogIsMovedAsideAndAnotherUsersIsLeft) {
  storage_test::TempDir tmp("pkz_uburst");
  ASSERT_FALSE(tmp.path.empty());
  const std::string path = tmp / "bursts.log";
  { std::ofstream(path) << "earlier\n"; }
  { std::ofstream(path + ".1") << "older\n"; }
  uburst_detector *d = uburst_create(1000, 1000, 50, path.c_str(), uburst_open_log, uburst_log_burst);
  testing::internal::CaptureStdout();
  EXPECT_EQ(uburst_log_burst(d, 2000000000, 3000000000, 250, 1.5), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Earlier burst log " + path + " moved to " + path + ".2\n");
  uburst_free(d);
  EXPECT_EQ(slurp(path), std::string(kHeader) + "2.000000000\t3.000000000\t1.000000000\t2\t1.500\n");
  EXPECT_EQ(slurp(path + ".2"), "earlier\n");
  EXPECT_EQ(slurp(path + ".1"), "older\n");

  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  const std::string sticky = tmp / "sticky", theirs = sticky + "/bursts.log";
  ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  { std::ofstream(theirs) << "theirs\n"; }
  ASSERT_EQ(chown(theirs.c_str(), 4242, 4242), 0);
  char moved[256] = "x";
  errno = 0;
  EXPECT_EQ(uburst_log_create(theirs.c_str(), 1, -1, moved, sizeof moved), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_STREQ(moved, "");
  EXPECT_EQ(slurp(theirs), "theirs\n");
  EXPECT_NE(access((theirs + ".1").c_str(), F_OK), 0);
  // The file of the user the run will become is the run's own.
  const int fd = uburst_log_create(theirs.c_str(), 1, 4242, moved, sizeof moved);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(std::string(moved), theirs + ".1");
}

// The log is opened by the capture thread at the first burst: a FIFO no
// process reads is not waited for; the bursts go to standard output.
TEST(UburstLog, FifoWithoutReaderIsNotWaitedFor) {
  storage_test::TempDir tmp("pkz_uburst");
  ASSERT_FALSE(tmp.path.empty());
  const std::string fifo = tmp / "bursts.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  uburst_detector *d = uburst_create(1000, 1000, 50, fifo.c_str(), uburst_open_log, uburst_log_burst);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(uburst_log_burst(d, 2000000000, 3000000000, 250, 1.5), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string(kHeader) + "2.000000000\t3.000000000\t1.000000000\t2\t1.500\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening " + fifo + ", writing to stdout\n");
  EXPECT_EQ(d->log_errno, ENXIO);
  uburst_free(d);
}

}  // namespace
