// Command line and configuration file of replik: rate texts, chunk and
// buffer sizes, exit statuses of settings errors, and the rewrite lists.
#include "replik.h"

#include "../../../storage/tests/temp_files.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace replik;

namespace {

// Adds the program name and a null terminator; the argv pointers point into the by-value copy of
// args, which lives until parsing returns. Stdout is captured and thrown away so help or error
// output stays out of the test log.
parse_outcome parse(std::vector<std::string> args, settings &s) {
  args.insert(args.begin(), "replik");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  const parse_outcome out = parse_command_line(int(args.size()), argv.data(), s);
  testing::internal::GetCapturedStdout();
  return out;
}

// value is checked against pps or bps depending on the mode, and factor only for relative rates;
// "3mpps" and "64BPS" show the suffixes are read in either case, and K, M and G scale by 1000.
TEST(Rate, TextsGiveModeAndValue) {
  struct row {
    const char *text;
    int mode;
    uint64_t value;  // pps or bps
    float factor;
  } rows[] = {
      {"100", RATE_PPS, 100, 1},         {"2.5Kpps", RATE_PPS, 2500, 1},
      {"3mpps", RATE_PPS, 3000000, 1},   {"1.25Gbps", RATE_BPS, 1250000000, 1},
      {"4Mbps", RATE_BPS, 4000000, 1},   {"4.1Mbps", RATE_BPS, 4100000, 1},
      {"800kbps", RATE_BPS, 800000, 1},  {"64BPS", RATE_BPS, 64, 1},
      {"50%", RATE_RELATIVE, 0, 0.5f},   {"200%", RATE_RELATIVE, 0, 2.0f},
  };
  for (const row &r : rows) {
    settings s;
    ASSERT_TRUE(parse_rate(r.text, s)) << r.text;
    EXPECT_EQ(s.rate_mode, r.mode) << r.text;
    if (r.mode == RATE_PPS) {
      EXPECT_EQ(s.pps, r.value) << r.text;
    } else if (r.mode == RATE_BPS) {
      EXPECT_EQ(s.bps, r.value) << r.text;
    } else {
      EXPECT_FLOAT_EQ(s.factor, r.factor) << r.text;
    }
  }
}

// Each text must be refused: zero, negative, non-numeric, unknown suffix, NaN, infinity and
// out-of-range numbers alike.
TEST(Rate, RatesThatAreNotPositiveAreRefused) {
  for (const char *text : {"0", "0pps", "0Kbps", "0%", "-5", "-50%", "abc", "", "10xyz", "5Tbps", "0.4", "nan%",
                           "inf", "1e400Mbps"}) {
    settings s;
    EXPECT_FALSE(parse_rate(text, s)) << text;
  }
}

// Kilobytes times 1024, rounded up to the 4096 alignment with 16 KiB as the least: 1025 KiB is
// 1049600 bytes, which rounds up to 257 × 4096 = 1052672, and both 0 and 4 give 16384.
TEST(Sizes, ChunkLengthAndRingChunks) {
  EXPECT_EQ(chunk_len_for_kbytes(100, 4096), 102400u);
  EXPECT_EQ(chunk_len_for_kbytes(4, 4096), 16384u);
  EXPECT_EQ(chunk_len_for_kbytes(0, 4096), 16384u);
  EXPECT_EQ(chunk_len_for_kbytes(1025, 4096), 1052672u);
  EXPECT_EQ(chunk_len_for_kbytes(1024, 4096), 1048576u);

  const uint32_t MiB = 1 << 20;
  // Rounded up to whole chunks; a buffer below one chunk would be two, but
  // a 64 KiB record crossing a border needs three chunks at 1 MiB.
  EXPECT_EQ(ring_chunks_for(1024ull * MiB, MiB), 1024u);
  EXPECT_EQ(ring_chunks_for(1024ull * MiB + 1, MiB), 1025u);
  EXPECT_EQ(ring_chunks_for(1, MiB), 3u);
  EXPECT_EQ(ring_chunks_for(2 * MiB, MiB), 3u);
  // 16 KiB chunks: a record of 65,551 bytes may touch six chunks.
  EXPECT_EQ(ring_chunks_for(1, 16384), 7u);
  // The spare area is a whole chunk at 1 MiB, five chunks at 16 KiB, and at 64 KiB chunks it still
  // holds a maximum-size record.
  EXPECT_EQ(spare_len_for(MiB), MiB);
  EXPECT_EQ(spare_len_for(16384), 5u * 16384);
  EXPECT_GE(spare_len_for(65536), kMaxRecord);
}

// A status of -1 marks a command line that must go on to run; every other row must stop with the
// given status, 0 for help and version and 255 for bad settings.
TEST(Options, SettingsErrorsExitWith255AndHelpOrVersionWith0) {
  struct row {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{"-h"}, 0},
      {{"-V"}, 0},
      {{"-f", "x.pcap"}, 255},                                   // no -i
      {{"-i", "eth0"}, 255},                                     // no input
      {{"-i", "eth0", "-f", "x.pcap", "-b", "0"}, 255},          // no buffer
      {{"-i", "eth0", "-A", "/tl", "-B", "2024-01-01 10:00:00"}, 255},
      {{"-i", "eth0", "-f", "x", "-B", "2024-01-01 10:00:00"}, 255},
      {{"-i", "eth0", "-f", "x", "-B", "2024-01-01 10:00:00", "-E", "2024-01-01 09:00:00"}, 255},
      {{"-i", "eth0", "-f", "x", "-B", "2024-01-01 10:00:00", "-E", "2024-01-01 10:00:00"}, 255},
      {{"-i", "eth0", "-f", "x", "-B", "2024-01-01 10:00"}, 255},
      {{"-i", "eth0", "-f", "a", "-f", "b"}, 255},
      {{"-i", "eth0", "-f", "a", "-A", "/tl"}, 255},
      {{"-i", "eth0", "-A", "/tl", "-f", "a"}, 255},
      {{"-i", "eth0", "-f", "a", "-x", "0"}, 255},
      {{"-i", "eth0", "-f", "a", "-x", "0%"}, 255},
      {{"-i", "eth0", "-f", "a", "-x", "0Kbps"}, 255},
      {{"-i", "eth0", "-f", "a", "-x", "10", "-I", "5"}, 255},
      {{"-i", "eth0", "-f", "a", "-C", "12k"}, 255},
      {{"-i", "eth0", "-f", "a", "-b", "-1"}, 255},
      {{"-i", "eth0", "-f", "a", "--no-such-option"}, 255},
      {{"-i", "eth0", "-f", "a", "stray"}, 255},
      {{"-i", "eth0", "-m", "/nonexistent/list"}, 255},
      {{"-i", "eth0", "-f", "a", "-I", "0"}, -1},
      {{"-i", "eth0", "-e"}, -1},
      {{"-i", "eth0", "-A", "/tl", "-B", "2024-01-01 10:00:00", "-E", "2024-01-01 10:05:00"}, -1},
  };
  for (const row &r : rows) {
    settings s;
    const parse_outcome out = parse(r.args, s);
    std::string line;
    // Joins the arguments so a failing row can be told apart in the test output.
    for (const std::string &a : r.args) line += a + " ";
    if (r.status < 0) {
      EXPECT_TRUE(out.run) << line;
    } else {
      EXPECT_FALSE(out.run) << line;
      EXPECT_EQ(out.status, r.status) << line;
    }
  }
}

// -C 100 gives the same 102400 bytes as chunk_len_for_kbytes(100), -b 64 gives 64 MiB, -I 1000
// selects the fixed gap of 1000 ns, and a destination address for -5 turns rewriting on.
TEST(Options, ValuesLandInTheSettings) {
  settings s;
  ASSERT_TRUE(parse({"--interface", "va,vb", "--pcap-file", "a.pcap", "-C", "100", "-b", "64", "-c", "3", "-w",
                     "4", "-S", "5", "-p", "-O", "-H", "-k", "-r", "-U", "-u", "someone", "-P", "/run/r.pid",
                     "--ts-lsb-interf-encoding", "-I", "1000", "-5", "239.1.2.3"},
                    s)
                  .run);
  EXPECT_EQ(s.devices, "va,vb");
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.chunk_len, 102400u);
  EXPECT_EQ(s.buffer_len, 64ull << 20);
  EXPECT_EQ(s.reader_core, 3);
  EXPECT_EQ(s.sender_core, 4);
  EXPECT_EQ(s.pulse_core, 5);
  EXPECT_TRUE(s.precise && s.active_wait && s.one_shot && s.coherent && s.keep_crc && s.hugepages && s.ts_lsb);
  EXPECT_FALSE(s.direct_io);
  EXPECT_TRUE(s.user_given);
  EXPECT_EQ(s.user, "someone");
  EXPECT_EQ(s.rate_mode, RATE_GAP);
  EXPECT_EQ(s.gap_ns, 1000u);
  EXPECT_TRUE(s.rewrite);
}

// Lines starting with '#' and blank lines are dropped, a trailing carriage return is removed, and
// a list with no entries is refused with 255.
TEST(Options, ListFileSkipsBlankLinesAndComments) {
  storage_test::TempDir dir("replik_opts");
  std::ofstream(dir / "list") << "# inputs\n/a.pcap\n\n/b.pkz\r\n#/c.pcap\n";
  std::ofstream(dir / "empty") << "# nothing\n\n";
  settings s;
  ASSERT_TRUE(parse({"-i", "eth0", "-m", dir / "list"}, s).run);
  EXPECT_EQ(s.files, (std::vector<std::string>{"/a.pcap", "/b.pkz"}));
  settings e;
  EXPECT_EQ(parse({"-i", "eth0", "-m", dir / "empty"}, e).status, 255);
}

// "-i=va" splits at '=', a line splits only at its first space so the path keeps its inner space,
// and the quotes around 50% are removed.
TEST(ConfigFile, LinesBecomeArguments) {
  storage_test::TempDir dir("replik_cfg");
  std::ofstream(dir / "good") << "-i=va\n--pcap-file /data/with space.pcap\n-x \"50%\"\n--one-shot\n\n";
  std::vector<std::string> args;
  ASSERT_EQ(read_config_file((dir / "good").c_str(), args), 0);
  EXPECT_EQ(args, (std::vector<std::string>{"-i", "va", "--pcap-file", "/data/with space.pcap", "-x", "50%",
                                            "--one-shot"}));

  settings s;
  std::string path = dir / "good";
  // A path given as the only argument is read as a configuration file.
  std::vector<char *> argv = {const_cast<char *>("replik"), path.data(), nullptr};
  testing::internal::CaptureStdout();
  const parse_outcome out = parse_command_line(2, argv.data(), s);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.run);
  EXPECT_EQ(s.files.at(0), "/data/with space.pcap");
  EXPECT_EQ(s.rate_mode, RATE_RELATIVE);
  EXPECT_TRUE(s.one_shot);
}

// 64 arguments are refused with status 1, and the message names the count and the argument at
// index 63; 63 arguments are accepted.
TEST(ConfigFile, TooManyOptionsStopWithStatus1AndBadFilesWith255) {
  storage_test::TempDir dir("replik_cfg");
  {
    std::ofstream many(dir / "many");
    for (int i = 0; i < 32; i++) many << "-v\n-O\n";  // 64 arguments
  }
  {
    std::ofstream fits(dir / "fits");
    for (int i = 0; i < 31; i++) fits << "-v\n-O\n";
    fits << "-g\n";  // 63 arguments
  }
  // A 3000-character line and a line with a NUL byte are both refused as not text lines.
  std::ofstream(dir / "long") << "-f " << std::string(3000, 'a') << "\n";
  std::ofstream(dir / "binary") << std::string("-i\0va\n", 6);
  std::vector<std::string> args;
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_config_file((dir / "many").c_str(), args), 1);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Too many options (64)"), std::string::npos);
  EXPECT_NE(printed.find("[63][-O]"), std::string::npos);
  args.clear();
  EXPECT_EQ(read_config_file((dir / "fits").c_str(), args), 0);
  EXPECT_EQ(args.size(), 63u);
  // Each refusal names its cause; a directory is not an empty file.
  std::filesystem::create_directory(dir / "adir");
  // Each bad file must return 255, print the path and its cause, and leave args empty.
  const struct {
    const char *name, *said;
  } bad[] = {
      {"long", "line 1 is not a text line"},
      {"binary", "line 1 is not a text line"},
      {"missing", "[No such file or directory]"},
      {"adir", "[Is a directory]"},
  };
  for (const auto &b : bad) {
    args.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_config_file((dir / b.name).c_str(), args), 255) << b.name;
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find(std::string("Unable to read config file ") + (dir / b.name).c_str()), std::string::npos) << said;
    EXPECT_NE(said.find(b.said), std::string::npos) << said;
    EXPECT_TRUE(args.empty()) << b.name;
  }
}

TEST(RewriteLists, OneItemForAllOrOnePerInterface) {
  settings s;
  s.dst_ip_list = "239.1.2.3";
  s.dst_port_list = "8080";
  s.src_ip_list = "10.0.0.1,10.0.0.2,10.0.0.3";
  s.src_mac_list = "02:00:00:00:00:01,02:00:00:00:00:02";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(parse_rewrite_lists(s, 2));
  testing::internal::GetCapturedStdout();
  const uint8_t mcast[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  for (int i = 0; i < 2; i++) {
    const rewrite_values &v = s.rewrites[i];
    EXPECT_TRUE(v.set_dst_mac);
    EXPECT_EQ(memcmp(v.dst_mac, mcast, 6), 0);
    EXPECT_EQ(v.dst_ip, inet_addr("239.1.2.3"));
    EXPECT_EQ(v.dst_port, htons(8080));
    EXPECT_EQ(v.src_port, 0);  // kept
    EXPECT_TRUE(v.set_src_mac);
    EXPECT_EQ(v.src_mac[5], i + 1);
  }
  EXPECT_EQ(s.rewrites[1].src_ip, inet_addr("10.0.0.2"));
  EXPECT_EQ(s.rewrites[2].src_ip, 0u);  // no third interface

  // An explicit destination MAC wins over the multicast one.
  settings m;
  m.dst_ip_list = "224.0.0.251";
  m.dst_mac_list = "02:00:00:00:00:09";
  ASSERT_TRUE(parse_rewrite_lists(m, 1));
  EXPECT_EQ(m.rewrites[0].dst_mac[5], 9);

  // The field code picks the list that gets the bad text: 4 source IP, 5 destination IP, 2 source
  // MAC, 6 source port, anything else destination port; each must be refused.
  for (auto [field, text] : std::vector<std::pair<int, const char *>>{
           {4, "0.0.0.0"}, {4, "10.0.0"}, {2, "02:00:00:00:00"}, {2, "zz:00:00:00:00:01"}, {6, "0"},
           {6, "65536"}, {7, "80a"}, {5, "10.0.0.1,x"}}) {
    settings b;
    (field == 4 ? b.src_ip_list : field == 5 ? b.dst_ip_list : field == 2 ? b.src_mac_list
                 : field == 6 ? b.src_port_list : b.dst_port_list) = text;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(parse_rewrite_lists(b, 2)) << text;
    testing::internal::GetCapturedStdout();
  }
}

TEST(Time, LocalTimesAndStatsDuration) {
  // UTC makes local time equal epoch time, so the expected value is the plain epoch second count.
  setenv("TZ", "UTC", 1);
  tzset();
  int64_t t;
  ASSERT_TRUE(parse_local_time("2024-03-01 12:34:56", &t));
  EXPECT_EQ(t, 1709296496);
  EXPECT_FALSE(parse_local_time("2024-03-01", &t));
  EXPECT_FALSE(parse_local_time("2024-03-01 12:34:56x", &t));
  EXPECT_EQ(format_duration(0), "0:00:00:00:000");
  // 90061001 ms is 1 day, 1 hour, 1 minute, 1 second and 1 ms.
  EXPECT_EQ(format_duration(90061001), "1:01:01:01:001");
}

}  // namespace
