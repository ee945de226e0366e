// Outside timestamps: trailer fixtures made by scapy and played through
// "pcap:" rings with the timestamp flags, against values computed from the
// trailer layouts by the generator; CRC-position trailers; the driver files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orbix.h"
#include "orbix_ext.h"
#include "orbix_ext_internal.h"
#include "scratch_dir.h"

namespace {

std::string make_dir() {
  char t[] = "/tmp/orbix_ts_XXXXXX";
  return mkdtemp(t);
}

struct Expect {
  std::string file;
  unsigned caplen, len;
  uint64_t sec, usec, ns;
  unsigned dev, port;
};

class Trailers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(make_dir());
    // A zone with daylight saving: the IXIA fixtures hold a winter and a summer time.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    std::string cmd = "/usr/bin/python3 " SUITE_SOURCE_DIR "/tests/orbixext/mkts_trailers.py " + *dir_ +
                      " Europe/Berlin";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf " + *dir_;
    (void)!system(cmd.c_str());
    delete dir_;
  }

  std::vector<Expect> expected(const std::string &file) {
    std::vector<Expect> out;
    std::ifstream in(*dir_ + "/expected.txt");
    std::string name;
    unsigned idx;
    Expect e;
    while (in >> name >> idx >> e.caplen >> e.len >> e.sec >> e.usec >> e.ns >> e.dev >> e.port)
      if (name == file) {
        e.file = name;
        out.push_back(e);
      }
    return out;
  }

  void play(const std::string &file, uint32_t flag) {
    std::vector<Expect> want = expected(file);
    ASSERT_FALSE(want.empty());
    orbix_ring *r = orbix_open(("pcap:" + *dir_ + "/" + file + ".pcap").c_str(), 65535, flag);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orbix_enable_ring(r), 0);
    for (size_t i = 0; i <= want.size(); i++) {
      u_char *data = nullptr;
      orbix_pkthdr h;
      int rc = orbix_recv(r, &data, 0, &h, 0);
      if (i == want.size()) {
        EXPECT_LE(rc, 0) << "a key-frame or extra frame was delivered";
        break;
      }
      ASSERT_EQ(rc, 1) << file << " frame " << i;
      SCOPED_TRACE(file + " frame " + std::to_string(i));
      EXPECT_EQ(h.caplen, want[i].caplen);
      EXPECT_EQ(h.len, want[i].len);
      EXPECT_EQ(h.ts.tv_sec, want[i].sec);
      EXPECT_EQ(h.ts.tv_usec, want[i].usec);
      EXPECT_EQ(h.extended_hdr.timestamp_ns, want[i].ns);
      EXPECT_EQ(h.extended_hdr.metawatch_device_id, want[i].dev);
      EXPECT_EQ(h.extended_hdr.metawatch_port_id, want[i].port);
    }
    orbix_close(r);
  }

  static std::string *dir_;
};
std::string *Trailers::dir_ = nullptr;

TEST_F(Trailers, MetawatchThroughPcapRing) { play("metawatch", ORBIX_FLAG_METAWATCH_TIMESTAMP); }

// Winter and summer trailers each get their own UTC offset.
TEST_F(Trailers, IxiaThroughPcapRingFollowsDaylightSaving) { play("ixia", ORBIX_FLAG_IXIA_TIMESTAMP); }

TEST_F(Trailers, AristaKeyFramesTicksAndHeaders) {
  orbix_arista_reset();
  play("arista", ORBIX_FLAG_ARISTA_TIMESTAMP);
}

// Key-frames arriving on one thread while others stamp packets: every
// packet's time comes from one whole key-frame, never from a mix of two.
TEST(TimestampFunctions, AristaReferenceIsSharedSafely) {
  auto keyframe = [](uint32_t ticks, uint64_t ns) {
    std::vector<u_char> f(14 + 20 + 46, 0);
    memset(f.data(), 0xff, 6);
    f[12] = 0x08;
    f[14] = 0x45;
    f[14 + 9] = 253;
    u_char *p = f.data() + 34;
    for (int i = 0; i < 4; i++) p[4 + i] = (u_char)(ticks >> (24 - 8 * i));
    for (int i = 0; i < 8; i++) p[8 + i] = (u_char)(ns >> (56 - 8 * i));
    return f;
  };
  const std::vector<u_char> a = keyframe(1000, 5000000000000ull), b = keyframe(2000, 9000000000000ull);
  u_char pkt[64] = {};
  pkt[60] = 0, pkt[61] = 0, pkt[62] = 0x0b, pkt[63] = 0xb8;  // 3000 ticks
  const uint64_t from_a = 5000000000000ull + (uint64_t)(2000 * 2.857);
  const uint64_t from_b = 9000000000000ull + (uint64_t)(1000 * 2.857);
  orbix_arista_reset();
  uint64_t ns;
  uint32_t ticks;
  ASSERT_EQ(orbix_read_arista_keyframe(a.data(), (uint32_t)a.size(), &ns, &ticks), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++)
    readers.emplace_back([&] {
      while (!stop.load()) {
        uint64_t v;
        orbix_read_arista_ticks(pkt, sizeof pkt, &v);
        if (v != from_a && v != from_b) bad++;
      }
    });
  for (int i = 0; i < 200000; i++) {
    const std::vector<u_char> &k = (i & 1) ? a : b;
    orbix_read_arista_keyframe(k.data(), (uint32_t)k.size(), &ns, &ticks);
  }
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  orbix_arista_reset();
}

TEST(TimestampFunctions, ShortFramesAreLeftAlone) {
  u_char frame[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0};
  for (uint32_t len = 0; len <= sizeof frame; len++) {
    orbix_pkthdr h = {};
    h.caplen = h.len = len;
    EXPECT_EQ(orbix_apply_metawatch_ts(frame, &h), -1);
    EXPECT_EQ(orbix_apply_ixia_ts(frame, &h), 0);
    EXPECT_EQ(orbix_apply_arista_ts(frame, &h), -1);
    EXPECT_EQ(h.caplen, len);
    EXPECT_EQ(h.ts.tv_sec, 0u);
  }
}

TEST(TimestampFunctions, CrcPositionTrailers) {
  // Frame bytes around the CRC position p = 16.
  u_char f[24] = {};
  uint64_t state[2] = {0, 0xFFFFFF00u};
  uint8_t tl;
  const uint32_t p = 16;
  // 0xC2 counter going from 0xFFFFFF00 to 0x10: one wrap.
  f[p - 1] = 0xC2;
  f[p - 5] = 0, f[p - 4] = 0, f[p - 3] = 0, f[p - 2] = 0x10;
  EXPECT_EQ(orbix_read_ts_trailer(state, &tl, f, p, 1), 1);
  EXPECT_EQ(tl, 5);
  EXPECT_EQ(state[0], 1u);
  EXPECT_EQ(state[1], 0x10u);
  EXPECT_EQ(orbix_read_ts_trailer(state, &tl, f, p, 1), 1);
  EXPECT_EQ(state[0], 1u);  // same counter: no second wrap
  // 0xC3 at p-1: 9-byte trailer {seconds at p-9, nanoseconds at p-5}.
  memset(f, 0, sizeof f);
  f[p - 1] = 0xC3;
  f[p - 9 + 3] = 7;
  f[p - 5 + 3] = 9;
  EXPECT_EQ(orbix_read_ts_trailer(state, &tl, f, p, 1), 1);
  EXPECT_EQ(tl, 9);
  EXPECT_EQ(state[0], 7u);
  EXPECT_EQ(state[1], 9u);
  // 0xC3 after the CRC: 5 bytes.
  f[p - 1] = 0;
  f[p + 3] = 0xC3;
  EXPECT_EQ(orbix_read_ts_trailer(state, &tl, f, p, 1), 1);
  EXPECT_EQ(tl, 5);
  // Full-timestamp mode: seconds before p, nanoseconds at p without the top bit.
  memset(f, 0, sizeof f);
  f[p - 1] = 42;
  f[p] = 0xC0, f[p + 3] = 1;
  EXPECT_EQ(orbix_read_ts_trailer(state, &tl, f, p, 2), 1);
  EXPECT_EQ(tl, 4);
  EXPECT_EQ(state[0], 42u);
  EXPECT_EQ(state[1], 0x40000001u);
  // No marker.
  memset(f, 0, sizeof f);
  EXPECT_EQ(orbix_read_ts_trailer(state, &tl, f, p, 1), 0);
  EXPECT_EQ(tl, 0);
  EXPECT_EQ(orbix_read_ts_trailer(state, &tl, f, 4, 1), 0);  // no room before p
}

TEST(TimestampFunctions, DriverFilesAnswerOffWhenMissing) {
  ScratchDir scratch("orbix_ts");
  const std::string &dir = scratch.path;
  orbix_ts_set_paths((dir + "/missing").c_str(), (dir + "/tsctl0").c_str());
  EXPECT_EQ(orbix_ts_crc_off(), 0);
  EXPECT_EQ(orbix_get_ts_trailer_mode("eth0", 2), 0);

  ASSERT_EQ(system(("mkdir -p " + dir + "/tstamp/.hidden " + dir + "/tstamp/card0").c_str()), 0);
  orbix_ts_set_paths((dir + "/tstamp").c_str(), (dir + "/tsctl0").c_str());
  std::ofstream(dir + "/tstamp/card0/ts_crc") << "on\n";
  EXPECT_EQ(orbix_ts_crc_off(), 0);
  std::ofstream(dir + "/tstamp/card0/ts_crc") << "off\n";
  EXPECT_EQ(orbix_ts_crc_off(), 1);
  EXPECT_EQ(orbix_get_ts_trailer_mode("eth0", 2), 2);
  // Without a device name the control file decides; a plain file answers no request.
  std::ofstream(dir + "/tsctl0") << "";
  EXPECT_EQ(orbix_get_ts_trailer_mode(nullptr, 2), 0);
  orbix_ts_set_paths(nullptr, nullptr);
}

TEST(TimestampFunctions, UtcOffsetAndDeviceTimestamping) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(orbix_utc_offset(1768478400), -5 * 3600);  // January
  EXPECT_EQ(orbix_utc_offset(1784116800), -4 * 3600);  // July
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(orbix_utc_offset(1767223800), 19800);  // 23:30 UTC on 31 Dec: next day and year locally
  setenv("TZ", "UTC", 1);
  tzset();
  // No device of that name: the failed request's errno, and errno cleared.
  EXPECT_EQ(orbix_enable_hw_timestamp(nullptr, "nosuchdev0", 1, 0), ENODEV);
  EXPECT_EQ(errno, 0);
}

}  // namespace
