/*
 * Tests the stride search, the position arithmetic of ramgauge_advance with real memory, the
 * outcomes of ramgauge_parse for accepted and refused arguments, and the lines print_rate writes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ramgauge.h"

TEST(RamgaugeStride, SourceStrideIsTwentyFiveCacheLines) {
  EXPECT_EQ(find_coprime_stride(1536, 4, 4), 25u * 64);
  EXPECT_EQ(find_coprime_stride(64, 4, 4), 64u);
  EXPECT_EQ(find_coprime_stride(128, 4, 4), 3u * 64);
  EXPECT_EQ(gcd(1600, 4096), 64u);
}

// Each 64-byte unit takes 88 bytes with its gap; a 2^31-byte buffer holds floor(2^31 / 88) =
// 24403223 of them before the next would pass its end.
TEST(RamgaugeAdvance, TwoGibBufferTakes24403223SmallUnits) {
  ramgauge_pos p;
  uint64_t n = 0;
  do {
    ramgauge_advance(&p, 64, uint64_t(1) << 31);
    ++n;
  } while (p.buffer == 0);
  EXPECT_EQ(n, 24403223u);
  EXPECT_EQ(p.offset, 0u);
}

// Copies through all four buffers twice with real memory: every unit lands
// after its gap, nothing is written past a buffer's end, and the source
// offset never leaves the source area.
TEST(RamgaugeAdvance, CopiesStayInsideBuffersAndLeaveGaps) {
  for (unsigned unit : {1u, 64u, 100u, 1536u}) {
    const uint64_t size = 4096, guard = 64;
    std::vector<uint8_t> mem[RAMGAUGE_BUFFERS];
    for (auto& m : mem) m.assign(size + guard, 0xFF);
    ramgauge_pos p;
    unsigned wraps = 0;
    for (int i = 0; wraps < 2 * RAMGAUGE_BUFFERS; ++i) {
      // Checked before each write: the unit after its gap must end inside the buffer.
      ASSERT_LE(p.offset + RAMGAUGE_GAP + unit, size) << "unit " << unit;
      ASSERT_LT(p.source_offset + unit, RAMGAUGE_SOURCE_SIZE);
      memset(mem[p.buffer].data() + p.offset + RAMGAUGE_GAP, 0, unit);
      unsigned before = p.buffer;
      ramgauge_advance(&p, unit, size);
      if (p.buffer != before) ++wraps;
    }
    for (auto& m : mem) {
      // The guard bytes past each buffer must still hold 0xFF, so no unit spilled over.
      for (uint64_t g = 0; g < guard; ++g) ASSERT_EQ(m[size + g], 0xFF) << "unit " << unit;
      for (uint64_t o = 0; o + RAMGAUGE_GAP + unit <= size; o += unit + RAMGAUGE_GAP)
        ASSERT_EQ(m[o], 0xFF) << "gap overwritten, unit " << unit;
    }
  }
}

TEST(RamgaugeAdvance, SourceWrapsToStart) {
  ramgauge_pos p;
  // 209715200 / 1600 = 131072 steps; after one fewer, the offset sits at the last stride.
  uint64_t steps = RAMGAUGE_SOURCE_SIZE / RAMGAUGE_SOURCE_STRIDE;
  for (uint64_t i = 0; i + 1 < steps; ++i) ramgauge_advance(&p, 64, uint64_t(1) << 31);
  EXPECT_EQ(p.source_offset, RAMGAUGE_SOURCE_SIZE - RAMGAUGE_SOURCE_STRIDE);
  ramgauge_advance(&p, 64, uint64_t(1) << 31);
  EXPECT_EQ(p.source_offset, 0u);
}

TEST(RamgaugeOptions, ValuesAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    unsigned unit;
    uint64_t buffer;
  };
  const uint64_t MiB = 1024 * 1024;
  // A buffer of 0 marks refused cases, whose settings are not checked; "-l -5" is taken as the
  // maximum unit and "-b 1" gives 1 MiB.
  const Case cases[] = {
      {{}, -1, 64, 2048 * MiB},
      {{"-l", "2000"}, -1, 1536, 2048 * MiB},
      {{"-l", "-5"}, -1, 1536, 2048 * MiB},
      {{"-l", "100"}, -1, 100, 2048 * MiB},
      {{"-b", "1000"}, -1, 64, 1024 * MiB},
      {{"-b", "1"}, -1, 64, 1 * MiB},
      {{"-h"}, 0, 64, 2048 * MiB},
      {{"-l", "0"}, 255, 0, 0},
      {{"-b", "0"}, 255, 0, 0},
      {{"-b", "-3"}, 255, 0, 0},
      {{"-b", "x"}, 255, 0, 0},
      {{"-l", "12k"}, 255, 0, 0},
      {{"-c", "one"}, 255, 0, 0},
      {{"--help"}, 0, 64, 2048 * MiB},
      {{"-x"}, 255, 0, 0},  // unknown options are refused, not skipped
      {{"--bogus"}, 255, 0, 0},
      {{"-l", "100", "extra"}, 255, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> store = {"ramgauge"};
    store.insert(store.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    ramgauge_settings s;
    // Messages and usage text go to /dev/null so the run stays quiet.
    FILE* sink = fopen("/dev/null", "w");
    int rc = ramgauge_parse(int(store.size()), argv.data(), &s, sink, sink);
    fclose(sink);
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
    EXPECT_EQ(rc, c.rc) << what;
    if (c.rc == -1) {
      EXPECT_EQ(s.unit, c.unit) << what;
      EXPECT_EQ(s.buffer_size, c.buffer) << what;
    }
  }
}

TEST(RamgaugeRate, FirstCallOnlyRemembers) {
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  ramgauge_rate r;
  print_rate(&r, 0, 0, 1000, out);
  // The first call only set the baseline; 2000000 units over 2 seconds give 1000000 pps.
  print_rate(&r, 2000000, 128000000, 3000, out);
  fclose(out);
  EXPECT_STREQ(text, "1000000.000000 pps/0.512000 Gbps\n");
  free(text);
}

TEST(RamgaugeRate, AStartedClockGivesTheNextCallItsLine) {
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  ramgauge_rate r;
  ramgauge_rate_start(&r, 0, 0, 5000);
  print_rate(&r, 0, 0, 5000, out);  // stopped before anything was copied
  // 1000 units and 64000 bytes over 0.5 seconds give 2000 pps and 0.001024 Gbps.
  print_rate(&r, 1000, 64000, 5500, out);
  fclose(out);
  EXPECT_STREQ(text, "0.000000 pps/0.000000 Gbps\n2000.000000 pps/0.001024 Gbps\n");
  free(text);
}
