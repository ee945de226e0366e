// twinsieve's command line, device notation, core list, table sizing,
// statistics text and the per-packet de-duplication step.
#include "twinsieve.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Collects twinsieve_parse's return code, the settings it filled, and everything it wrote to its
// out and err streams.
struct Parsed {
  int rc;
  twinsieve_settings s;
  std::string out, err;
};

// Closes a memory stream and returns what was written to it.
std::string drain(FILE* f, char** buf, size_t* len) {
  // open_memstream updates *buf and *len only on flush or close, so closing must come before the
  // buffer is read.
  fclose(f);
  std::string r(*buf, *len);
  free(*buf);
  return r;
}

// Prepends the program name as argv[0], since getopt starts scanning at index 1, and ends argv
// with a null pointer as a real one is.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "twinsieve");
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  char *ob = nullptr, *eb = nullptr;
  size_t ol = 0, el = 0;
  FILE* o = open_memstream(&ob, &ol);
  FILE* e = open_memstream(&eb, &el);
  Parsed p;
  p.rc = twinsieve_parse((int)args.size(), argv.data(), &p.s, o, e);
  p.out = drain(o, &ob, &ol);
  p.err = drain(e, &eb, &el);
  return p;
}

// 0 means help was printed, 255 a rejected command line and -1 one that may run. For every
// non-negative result the usage header must begin the output, which rfind(..., 0) == 0 checks.
TEST(TwinsieveParse, CommandLinesThatCannotRun) {
  const struct {
    std::vector<const char*> args;
    int rc;
  } cases[] = {
      {{"-h"}, 0},
      {{"-i", "a", "-i", "b", "-o", "c"}, 255},  // two ingress, one egress
      {{"-o", "c"}, 255},
      {{"-i", "a", "-o", "b", "-c", "-1"}, 255},
      {{"-i", "a", "-o", "b", "-d", "0"}, 255},  // an empty window
      {{"-i", "a", "-o", "b", "-d", "x"}, 255},
      {{"-i", "a", "-o", "b", "-s", "0"}, 255},  // a speed that divides by zero
      {{"-i", "a", "-o", "b", "-s", "-2.5"}, 255},
      {{"-i", "a", "-o", "b", "-z"}, 255},
      {{"-i", "a", "-o", "b"}, -1},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.rc, c.rc) << c.args.back();
    if (c.rc >= 0) {
      EXPECT_EQ(p.out.rfind("twinsieve v.3.11.261015 (r5652)\nA packet forwarder application with packet deduplication.\n"
                            "Usage:  twinsieve -i <device> -o <device> -c <cluster id> [-b]\n"
                            "                [-h] [-g <core id>] [-f] [-v] [-a]\n",
                            0),
                0u)
          << "[" << p.out << "]";
    }
  }
  // Every option at once: -d 1 becomes 1,000,000 ns, and -g is kept as raw text for
  // split_core_list.
  Parsed p = parse({"-i", "a", "-o", "b", "-d", "1", "-s", "2.5", "-c", "7", "-b", "-B", "-a", "-f", "-v", "-S", "3",
                    "-R", "200000", "-g", "1:2"});
  ASSERT_EQ(p.rc, -1);
  EXPECT_EQ(p.s.window_ns, 1000000u);
  EXPECT_DOUBLE_EQ(p.s.gbps, 2.5);
  EXPECT_EQ(p.s.cluster_id, 7);
  EXPECT_TRUE(p.s.bridge && p.s.burst && p.s.active_wait && p.s.flush && p.s.verbose && p.s.time_pulse);
  EXPECT_EQ(p.s.pulse_core, 3);
  EXPECT_EQ(p.s.resolution_ns, 200000u);
  EXPECT_EQ(p.s.core_list, "1:2");
}

TEST(TwinsieveParse, DeviceNotation) {
  Parsed p = parse({"-i", "eth0@[0-3]", "-o", "eth1@[0-3]"});
  ASSERT_EQ(p.rc, -1);
  EXPECT_EQ(p.s.in, (std::vector<std::string>{"eth0@0", "eth0@1", "eth0@2", "eth0@3"}));
  EXPECT_EQ(p.s.out, (std::vector<std::string>{"eth1@0", "eth1@1", "eth1@2", "eth1@3"}));

  std::vector<std::string> list;
  char* buf = nullptr;
  size_t len = 0;
  FILE* err = open_memstream(&buf, &len);
  // "a[2-x]" scans only one number and "b[1-2" has no ']', so both print an error; "c[3-1]" scans
  // but its range is empty, so it adds nothing silently.
  parse_interface_notation("a[2-x]", &list, err);
  parse_interface_notation("b[1-2", &list, err);
  parse_interface_notation("c[3-1]", &list, err);
  EXPECT_TRUE(list.empty());
  // The sixteen names d0..d15 fill the list, so "e" is refused, and "f[...]" stops at its first
  // name instead of printing a billion refusals.
  parse_interface_notation("d[0-15]", &list, err);
  parse_interface_notation("e", &list, err);
  parse_interface_notation("f[0-1000000000]", &list, err);
  EXPECT_EQ(list.size(), 16u);
  EXPECT_EQ(list.back(), "d15");
  EXPECT_EQ(drain(err, &buf, &len),
            "a[2-x] is not a supported notation\nb[1-2 is not a supported notation\n"
            "Max number of interfaces exceeded, unable to run capture on e\n"
            "Max number of interfaces exceeded, unable to run capture on f0\n");
}

// 9 becomes 9 % 8 = 1 in the reverse list; missing items stay -1, and an empty list leaves every
// entry -1.
TEST(TwinsieveCores, ForwardThenReverseModuloOnlineCpus) {
  std::vector<int> fwd, rev;
  split_core_list("1:2:9:4", 2, 8, &fwd, &rev);
  EXPECT_EQ(fwd, (std::vector<int>{1, 2}));
  EXPECT_EQ(rev, (std::vector<int>{1, 4}));
  split_core_list("5", 3, 8, &fwd, &rev);
  EXPECT_EQ(fwd, (std::vector<int>{5, -1, -1}));
  EXPECT_EQ(rev, (std::vector<int>{-1, -1, -1}));
  split_core_list("", 1, 8, &fwd, &rev);
  EXPECT_EQ(fwd, (std::vector<int>{-1}));
}

TEST(TwinsieveTable, SizedForFourMinimumFramesPerWindowSlot) {
  // 1 ms at 10 Gbps: 1e6 / 67 * 4 = 59701.49 gives 59701; at 1 Gbps 1e6 / 670 * 4 gives 5970; 10
  // ms at 100 Gbps 1e7 / 6.7 * 4 gives 5970149.
  EXPECT_EQ(twinsieve_table_buckets(1000000, 10.0), 59701u);
  EXPECT_EQ(twinsieve_table_buckets(1000000, 1.0), 5970u);
  EXPECT_EQ(twinsieve_table_buckets(10000000, 100.0), 5970149u);
}

TEST(TwinsieveSlotSize, ReadFromTheInfoText) {
  EXPECT_EQ(twinsieve_rx_slot_size("Name: eth1\nRX Slot Size:  2048\nTX: 1\n"), 2048u);
  EXPECT_EQ(twinsieve_rx_slot_size("RX Slot Size: 0\n"), 0u);
  EXPECT_EQ(twinsieve_rx_slot_size("Name: x RX Slot Size: 99\n"), 0u);  // only at a line start
  EXPECT_EQ(twinsieve_rx_slot_size(""), 0u);
}

// Points ORBIX_RUN_DIR at a fresh directory holding an info file that get_max_packet_len is
// expected to read. The "dx:" prefix and "@3" suffix are stripped before the lookup; a name with
// '/' skips the file, and the failing probe then yields 1536.
TEST(TwinsieveMaxPacketLen, SlotSizeOfTheInfoFileButNeverThroughAPath) {
  char run[] = "/tmp/twinsieve-run.XXXXXX";
  ASSERT_TRUE(mkdtemp(run));
  setenv("ORBIX_RUN_DIR", run, 1);
  const std::string dir = std::string(run) + "/dev/tsx0";
  ASSERT_EQ(system(("mkdir -p " + dir + " && printf 'Name: tsx0\\nRX Slot Size: 4000\\n' >" + dir + "/info").c_str()), 0);
  EXPECT_EQ(get_max_packet_len("tsx0"), 4000u);
  EXPECT_EQ(get_max_packet_len("dx:tsx0@3"), 4000u);
  // The same file by a name holding '/': not read; the probe fails too.
  EXPECT_EQ(get_max_packet_len("dx:../dev/tsx0"), 1536u);
  EXPECT_EQ(get_max_packet_len("pcap:/nonexistent/x.pcap"), 1536u);
  ASSERT_EQ(system((std::string("rm -rf ") + run).c_str()), 0);
  unsetenv("ORBIX_RUN_DIR");
}

// A two-bucket table: the second packet with hash 1 is a duplicate, and hash 3 finds no room, so
// it is forwarded and counted as unchecked. Each 60-byte packet adds 84 to bytes.
TEST(TwinsieveCheck, CountsDuplicatesAndForwardsOnAFullTable) {
  twinsieve_direction d;
  d.table = inplace2_alloc(2);
  const uint64_t w = 1000000;
  EXPECT_EQ(twinsieve_check(&d, 1, 10, w, 60), 0);
  EXPECT_EQ(twinsieve_check(&d, 1, 20, w, 60), 1);
  EXPECT_EQ(twinsieve_check(&d, 2, 30, w, 60), 0);
  EXPECT_EQ(twinsieve_check(&d, 3, 40, w, 60), 0);  // full: forwarded, not dropped
  EXPECT_EQ(d.packets.load(), 4u);
  EXPECT_EQ(d.bytes.load(), 4 * 84u);
  EXPECT_EQ(d.dups.load(), 1u);
  EXPECT_EQ(d.unchecked.load(), 1u);
  inplace2_free(d.table);
  twinsieve_direction plain;  // no window: never a duplicate
  EXPECT_EQ(twinsieve_check(&plain, 1, 10, 0, 60), 0);
  EXPECT_EQ(twinsieve_check(&plain, 1, 10, 0, 60), 0);
  EXPECT_EQ(plain.dups.load(), 0u);
}

TEST(TwinsieveStats, AbsoluteThenActual) {
  twinsieve_stats_state st;
  EXPECT_EQ(twinsieve_stats_text(&st, 0, 1234567, 0, 12, 98765432, 0),
            "=========================\nAbsolute Stats: 1'234'567 pkts (0 drops) (12 dups) - 98'765'432 bytes\n"
            "=========================\n\n");
  // 2000 ms after the first call: 2,000,000 packets / 2 s = 1,000,000 pps, 10 drops give 5.00, and
  // 250,000,000 bytes / 1.25e8 / 2 gives 1.00 Gbps.
  EXPECT_EQ(twinsieve_stats_text(&st, 2000, 3234567, 10, 12, 348765432, 5),
            "=========================\nAbsolute Stats: 3'234'567 pkts (10 drops) (12 dups) - 348'765'432 bytes\n"
            "Table full: 5 pkts forwarded unchecked\n"
            "Actual Stats: 1'000'000.00 pps (5.00 drops) - 1.00 Gbps\n=========================\n\n");
}

}  // namespace
