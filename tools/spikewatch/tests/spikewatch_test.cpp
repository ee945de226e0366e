// spikewatch: command line, duration text, packet times and statistics lines.
#include "spikewatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Prepends the program name, ends argv with a null pointer and captures what the parser prints in
// memory.
int parse(std::vector<const char*> args, spikewatch_settings* s, std::string* out) {
  args.insert(args.begin(), "spikewatch");
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  int rc = spikewatch_parse((int)args.size(), argv.data(), s, f);
  // buf and len are final only once the stream is closed.
  fclose(f);
  *out = std::string(buf, len);
  free(buf);
  return rc;
}

TEST(SpikewatchParse, RefusesWhatCannotRunAndReadsTheRest) {
  const struct {
    std::vector<const char*> args;
    int rc;
  } cases[] = {
      {{"-h"}, 0},
      {{"-w", "100", "-l", "10000", "-t", "50"}, 255},              // no device
      {{"-i", "eth0", "-w", "0", "-l", "10000", "-t", "50"}, 255},  // window not positive
      {{"-i", "eth0", "-w", "100", "-l", "-5", "-t", "50"}, 255},
      {{"-i", "eth0", "-w", "100", "-l", "10000", "-t", "x"}, 255},
      {{"-i", "eth0", "-w", "100", "-l", "10000"}, 255},  // no threshold
      {{"-i", "eth0", "-w", "100", "-l", "10000", "-t", "50", "-q"}, 255},
      {{"-i", "eth0", "-w", "100", "-l", "10000", "-t", "50"}, -1},
  };
  for (const auto& c : cases) {
    spikewatch_settings s;
    std::string out;
    EXPECT_EQ(parse(c.args, &s, &out), c.rc) << c.args.size();
    // Every exit code prints the usage; -1 prints nothing.
    if (c.rc >= 0) EXPECT_NE(out.find("-i <device>     Device name\n"), std::string::npos) << out;
    else EXPECT_EQ(out, "");
  }
  spikewatch_settings s;
  std::string out;
  // -g and -T take a value, but only their flags are checked.
  ASSERT_EQ(parse({"-i", "eth1", "-w", "100", "-l", "10000", "-t", "50", "-p", "/tmp/x", "-s", "-a", "-v", "-g",
                   "3", "-T", "4"},
                  &s, &out),
            -1);
  EXPECT_EQ(s.device, "eth1");
  // 100 microseconds come back as nanoseconds.
  EXPECT_EQ(s.window_ns, 100000);
  EXPECT_EQ(s.link_mbps, 10000);
  EXPECT_EQ(s.threshold_pct, 50);
  EXPECT_EQ(s.log_path, "/tmp/x");
  EXPECT_TRUE(s.hw_timestamps && s.active_wait && s.verbose && s.bind_processing && s.bind_time);
}

// Each option is padded with "%-16s", so the descriptions line up at column 17.
TEST(SpikewatchUsage, OptionsPaddedToSixteenColumns) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  spikewatch_usage(f);
  fclose(f);
  std::string u(buf, len);
  free(buf);
  for (const char* line : {"-h              Print this help\n", "-t <percent>    Threshold (percentage)\n",
                           "-p <path>       Log file path (stdout otherwise)\n", "-v              Verbose mode\n"})
    EXPECT_NE(u.find(line), std::string::npos) << line;
}

TEST(FormatDuration, DaysHoursMinutesSecondsMillis) {
  char b[64];
  EXPECT_STREQ(format_duration(0, b, sizeof b), "0:00:00:00:000");
  EXPECT_STREQ(format_duration(61001, b, sizeof b), "0:00:01:01:001");
  // 2 days, 3 h, 4 min, 5 s and 6 ms.
  EXPECT_STREQ(format_duration((2 * 86400 + 3 * 3600 + 4 * 60 + 5) * 1000ull + 6, b, sizeof b), "2:03:04:05:006");
}

TEST(SpikewatchPacketTime, NanosecondsThenMicrosecondsThenClock) {
  orbix_pkthdr h;
  memset(&h, 0, sizeof h);
  EXPECT_EQ(spikewatch_packet_time(&h, 77), 77u);
  h.ts.tv_sec = 5;
  h.ts.tv_usec = 3;
  // 5 s and 3 us make 5000003000 ns; a nonzero nanosecond field then takes precedence.
  EXPECT_EQ(spikewatch_packet_time(&h, 77), 5000003000u);
  h.extended_hdr.timestamp_ns = 9;
  EXPECT_EQ(spikewatch_packet_time(&h, 77), 9u);
}

TEST(SpikewatchStats, SecondCallPublishesAndPrintsRates) {
  spikewatch_stats_state st;
  std::string text, line;
  // The first call only starts the clock and returns false.
  EXPECT_FALSE(spikewatch_stats_step(&st, 1000, 0, 0, 0, &text, &line));
  // Two seconds later: 2000000 received make 1000000 pps, 250000000 bytes make 1.00 Gbps, and
  // 500000 of 2500000 lost is 20.0%.
  ASSERT_TRUE(spikewatch_stats_step(&st, 3000, 2000000, 500000, 250000000, &text, &line));
  EXPECT_EQ(text, "Duration: 0:00:00:02:000\nPackets:  2000000\nDropped:  500000\nBytes:    250000000\n");
  EXPECT_EQ(line, "[2'500'000 total][2'000'000 recv (250'000'000 bytes)][500'000 lost (20.0%)]"
                  "[1'000'000.00 pps][1.00 Gbps]\n");
  // Unchanged counts a second later give zero rates, and no drops give 0.0% loss.
  ASSERT_TRUE(spikewatch_stats_step(&st, 4000, 2000000, 0, 250000000, &text, &line));
  EXPECT_NE(line.find("[0 lost (0.0%)][0.00 pps][0.00 Gbps]"), std::string::npos) << line;
}

}  // namespace

// A frame longer than the link allows: a file names the frame, a live
// device the offloads that make such frames and how to turn them off.
TEST(SpikewatchOversizeFrame, FileNamesTheFrameLiveNamesTheOffloads) {
  // 9019 is one byte above the largest frame accepted.
  EXPECT_EQ(oversize_frame_problem("pcap:/tmp/x.pcap", 3, 9019),
            "Frame 3 of pcap:/tmp/x.pcap is 9019 bytes long: the detector takes frames of at most 9018 bytes on the "
            "wire\n");
  const std::string live = oversize_frame_problem("eth0", 1, 65000);
  // rfind from position 0 checks that the text starts with the GRO line.
  EXPECT_EQ(live.rfind("GRO detected: this is not compatible with bursts detection.\n", 0), 0u) << live;
  EXPECT_NE(live.find("$ ethtool -K eth0 sg off tso off gso off gro off\n"), std::string::npos) << live;
}
