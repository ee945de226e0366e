// The "timeline" module against libpcap's own tools: a store made from
// scapy traffic and played through "timeline:DIR1,DIR2" with a time range
// and a filter delivers what mergecap + editcap + tcpdump keep of the
// source files.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "orbix.h"

namespace {

struct Pkt {
  uint64_t sec, usec;
  uint32_t caplen, len;
  std::vector<u_char> data;
  bool operator==(const Pkt &o) const {
    return sec == o.sec && usec == o.usec && caplen == o.caplen && len == o.len && data == o.data;
  }
};

// Suite-wide scratch directory: it holds the generated pcaps, the pkz_store output directories
// s<n> and t<n>, and the oracle's intermediate files. `SetUpTestSuite` creates it and
// `TearDownTestSuite` removes it whole.
std::string g_dir;
constexpr long kStart = 1797170400;  // a slot boundary; the range spans two slots

// With `nano` set, libpcap reports nanoseconds in the `tv_usec` field, so `usec` then holds
// nanoseconds. An unopenable file yields an empty vector, which the callers' emptiness and count
// assertions then catch.
std::vector<Pkt> read_pcap(const std::string &path, bool nano = false) {
  std::vector<Pkt> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *pc = pcap_open_offline_with_tstamp_precision(
      path.c_str(), nano ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO, err);
  if (!pc) return out;
  struct pcap_pkthdr *h;
  const u_char *d;
  while (pcap_next_ex(pc, &h, &d) == 1)
    out.push_back(
        {(uint64_t)h->ts.tv_sec, (uint64_t)h->ts.tv_usec, h->caplen, h->len, std::vector<u_char>(d, d + h->caplen)});
  pcap_close(pc);
  return out;
}

// The result depends on TZ, which `SetUpTestSuite` fixes, so the same epoch gives the same range
// text on every host. `quoted` wraps the time in double quotes, the other spelling the filter
// texts use.
std::string local_time(long t, bool quoted) {
  char buf[64];
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return quoted ? "\"" + std::string(buf) + "\"" : buf;
}

class Timeline : public ::testing::Test {
 protected:
  // TZ and `tzset` must come before any `local_time` call, and ORBIX_RUN_DIR before any ring is
  // opened.
  static void SetUpTestSuite() {
    char t[] = "/tmp/orbix_timeline_XXXXXX";
    g_dir = mkdtemp(t);
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    setenv("ORBIX_RUN_DIR", (g_dir + "/run").c_str(), 1);
    const std::string py = "/usr/bin/python3 " SUITE_SOURCE_DIR "/tests/orbixext/mkplain.py ";
    const std::string mix = "/usr/bin/python3 " SUITE_SOURCE_DIR "/tests/fixtures/mkmix.py ";
    // SUITE_BINARY_DIR from the environment takes precedence over the compiled-in path when
    // locating pkz_store.
    const std::string store = std::string(getenv("SUITE_BINARY_DIR") ? getenv("SUITE_BINARY_DIR") : SUITE_BINARY_DIR) +
                              "/tools/test/pkz_store";
    // Two timelines of plain traffic (on which an expression means the same
    // to tcpdump and to the index) in microsecond files with snap length
    // 262144, the common default; one of varied traffic in a nanosecond
    // file with 65535.
    std::string cmds[] = {
        py + g_dir + "/a.pcap --count 500 --start " + std::to_string(kStart - 300) + " --gap-us 1500013 --seed 1",
        py + g_dir + "/b.pcap --count 500 --start " + std::to_string(kStart - 299) + " --gap-us 1499987 --seed 2",
        mix + g_dir + "/c.pcap --count 300 --start " + std::to_string(kStart - 100) +
            " --gap-us 700001 --seed 3 --nano --snaplen 65535",
    };
    // Generator output is discarded; a nonzero exit fails the suite setup and names the command.
    for (auto &c : cmds) ASSERT_EQ(system((c + " >/dev/null").c_str()), 0) << c;
    // The nanosecond file again in the other byte order.
    std::string swap =
        "/usr/bin/python3 -c 'import struct,sys\n"
        "d=open(sys.argv[1],\"rb\").read();o=bytearray(struct.pack(\">IHHiIII\",*struct.unpack(\"<IHHiIII\",d[:24])));"
        "p=24\n"
        "while p<len(d):\n"
        " h=struct.unpack(\"<IIII\",d[p:p+16]);o+=struct.pack(\">IIII\",*h)+d[p+16:p+16+h[2]];p+=16+h[2]\n"
        "open(sys.argv[2],\"wb\").write(o)' " +
        g_dir + "/c.pcap " + g_dir + "/d.pcap";
    // d.pcap is c.pcap with the 24-byte file header and each 16-byte record header repacked from
    // little- to big-endian. h[2] is the stored length, used to copy the packet bytes unchanged
    // and to step to the next record.
    ASSERT_EQ(system(swap.c_str()), 0);
    // Each source file goes through pkz_store into s<n> and t<n>. Only the t<n> directories are
    // opened as timeline roots.
    for (const char *n : {"a", "b", "c", "d"}) {
      std::string c = "mkdir -p " + g_dir + "/s" + n + " " + g_dir + "/t" + n + " && " + store + " -n 97 " + g_dir +
                      "/" + n + ".pcap " + g_dir + "/s" + n + " " + g_dir + "/t" + n + " >/dev/null";
      ASSERT_EQ(system(c.c_str()), 0) << c;
    }
  }
  // The `(void)!` discards `system`'s result without an unused-result warning; cleanup failure is
  // ignored.
  static void TearDownTestSuite() { (void)!system(("rm -rf " + g_dir).c_str()); }

  // What libpcap's tools keep: merged in time order, cut to [begin, end], filtered.
  std::vector<Pkt> oracle(const std::vector<std::string> &files, long begin, long end, const std::string &expr) {
    // Fixed names mean each call overwrites the previous oracle's files. mergecap orders by
    // timestamp, `editcap -A/-B` keeps [begin, end], and tcpdump with an empty expression keeps
    // everything.
    std::string merged = g_dir + "/merged.pcap", cut = g_dir + "/cut.pcap", out = g_dir + "/oracle.pcap";
    std::string cmd = "mergecap -F pcap -w " + merged;
    for (auto &f : files) cmd += " " + g_dir + "/" + f + ".pcap";
    cmd += " && editcap -F pcap -A " + std::to_string(begin) + " -B " + std::to_string(end) + " " + merged + " " + cut +
           " && tcpdump -r " + cut + " -w " + out + " '" + expr + "' 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return read_pcap(out);
  }

  // Blocks for each packet until `orbix_recv` stops returning 1; that end must be -1, the timeline
  // exhausted. Without `copy`, `data` is null with length 0 and the library supplies the pointer.
  // With `copy`, the 70000-byte buffer exceeds the 65535 snap length. The stats must count exactly
  // what was delivered.
  std::vector<Pkt> play(const std::string &device, const std::string &filter, int *set_rc = nullptr,
                        bool copy = false) {
    std::vector<Pkt> got;
    orbix_ring *r = orbix_open(("timeline:" + device).c_str(), 65535, 0);
    EXPECT_NE(r, nullptr);
    if (!r) return got;
    int rc = orbix_set_bpf_filter(r, filter.c_str());
    if (set_rc) *set_rc = rc;
    EXPECT_EQ(orbix_enable_ring(r), 0);
    std::vector<u_char> buf(70000);
    for (;;) {
      u_char *data = copy ? buf.data() : nullptr;
      orbix_pkthdr h;
      int n = orbix_recv(r, &data, copy ? (u_int)buf.size() : 0, &h, 1);
      if (n != 1) {
        EXPECT_EQ(n, -1);
        break;
      }
      got.push_back({h.ts.tv_sec, h.ts.tv_usec, h.caplen, h.len, std::vector<u_char>(data, data + h.caplen)});
    }
    orbix_stat st;
    EXPECT_EQ(orbix_stats(r, &st), 0);
    EXPECT_EQ(st.recv, got.size());
    orbix_close(r);
    return got;
  }
};

TEST_F(Timeline, MergedRangeAndFilterAgreeWithPcapTools) {
  // a starts at kStart-300 and b one second later, with gaps of about 1.5 s differing by 26 µs, so
  // they interleave. The range [kStart-200, kStart+250] cuts both ends and crosses the slot
  // boundary at kStart.
  const long b = kStart - 200, e = kStart + 250;
  struct {
    const char *expr;
    bool quoted, copy;
  } cases[] = {
      {"", false, false},
      {"", true, true},
      {"udp port 53", false, false},
      {"net 10.0.0.0/8", true, false},
      {"ether host 02:00:00:00:00:01 or tcp port 80", false, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string("expr '") + c.expr + "'");
    std::string text = "start " + local_time(b, c.quoted) + " end " + local_time(e, c.quoted);
    // The range comes first, then "and <expr>" only when an expression is given.
    if (*c.expr) text += std::string(" and ") + c.expr;
    std::vector<Pkt> want = oracle({"a", "b"}, b, e, *c.expr ? c.expr : "");
    ASSERT_FALSE(want.empty());
    int rc = -99;
    // ta and tb were built from a and b, the same files the oracle merges.
    std::vector<Pkt> got = play(g_dir + "/ta," + g_dir + "/tb", text, &rc, c.copy);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(got.size(), want.size());
    // Compared position by position, so the merge order must match too.
    for (size_t i = 0; i < got.size(); i++) ASSERT_TRUE(got[i] == want[i]) << "packet " << i;
  }
}

// Nanosecond files in either byte order: microseconds and the full
// nanosecond time; the "and end" spelling of the range.
TEST_F(Timeline, NanosecondFilesAndSpelling) {
  // tc comes from the little-endian nanosecond file and td from its byte-swapped copy; both must
  // yield c.pcap's packets.
  for (const char *t : {"/tc", "/td"}) {
    SCOPED_TRACE(t);
    orbix_ring *r = orbix_open(("timeline:" + g_dir + t).c_str(), 65535, 0);
    ASSERT_NE(r, nullptr);
    // Uppercase keywords, the "AND END" form, and an unquoted start with a quoted end.
    std::string text = "START " + local_time(kStart - 100, false) + " AND END " + local_time(kStart + 200, true);
    ASSERT_EQ(orbix_set_bpf_filter(r, text.c_str()), 0);
    ASSERT_EQ(orbix_enable_ring(r), 0);
    // c's 300 packets run from kStart-100 to about kStart+109 (299 × 0.700001 s), so all lie
    // inside the range and comparison starts at index 0. `usec` here holds nanoseconds, hence the
    // /1000 and the sec × 10^9 + usec below.
    std::vector<Pkt> want = read_pcap(g_dir + "/c.pcap", true);
    size_t n = 0;
    u_char *data;
    orbix_pkthdr h;
    while (orbix_recv(r, &data, 0, &h, 0) == 1) {
      ASSERT_LT(n, want.size());
      EXPECT_EQ(h.ts.tv_sec, want[n].sec);
      EXPECT_EQ(h.ts.tv_usec, want[n].usec / 1000);
      EXPECT_EQ(h.extended_hdr.timestamp_ns, want[n].sec * 1000000000ull + want[n].usec);
      n++;
    }
    EXPECT_GT(n, 200u);
    orbix_close(r);
  }
}

TEST_F(Timeline, FilterTextsRefused) {
  const std::string b = local_time(kStart - 100, false), e = local_time(kStart + 100, false);
  const std::string dev = g_dir + "/ta";
  // A formatted time is 19 characters, so this is 45 spaces plus the time, 64 in all: refused,
  // while the 63-character version below is accepted.
  std::string long_time = std::string(64 - b.size(), ' ') + b;
  struct {
    std::string device, text;
    int rc;
  } cases[] = {
      {dev, "begin " + b + " end " + e, -2},
      {dev, "start " + b, -2},
      {dev, "start " + long_time + " end " + e, -2},
      {dev, "start " + std::string(63 - b.size(), ' ') + b + " end " + e, 0},
      {dev, "start 2026-13-45 10:00:00 end " + e, -2},
      {dev, "start " + b + " end " + e + " and tcp and (", -2},
      {dev, "start " + b + " end " + e + " and mpls 100", -2},
      {g_dir + "/missing", "start " + b + " end " + e, -2},
      // 17 roots: the 17th (missing) is not used.
      {[&] {
         std::string d;
         for (int i = 0; i < 16; i++) d += dev + ",";
         return d + g_dir + "/missing";
       }(),
       "start " + b + " end " + e, 0},
  };
  // Even after a refused text, the ring still enables; its first receive then returns -1 (no
  // extraction) rather than 1.
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    orbix_ring *r = orbix_open(("timeline:" + c.device).c_str(), 65535, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(orbix_set_bpf_filter(r, c.text.c_str()), c.rc);
    ASSERT_EQ(orbix_enable_ring(r), 0);
    u_char *data;
    orbix_pkthdr h;
    int first = orbix_recv(r, &data, 0, &h, 0);
    EXPECT_EQ(first, c.rc == 0 ? 1 : -1);
    orbix_close(r);
  }
}

// A second filter text replaces the first extraction; a refused one leaves none.
TEST_F(Timeline, SecondFilterTextReplacesTheFirst) {
  orbix_ring *r = orbix_open(("timeline:" + g_dir + "/ta").c_str(), 65535, 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orbix_enable_ring(r), 0);
  // a's 500 packets run from kStart-300 to about kStart+448.5 (499 × 1.500013 s), all inside this
  // range.
  std::string range = "start " + local_time(kStart - 300, false) + " end " + local_time(kStart + 500, false);
  ASSERT_EQ(orbix_set_bpf_filter(r, (range + " and udp port 53").c_str()), 0);
  u_char *data;
  orbix_pkthdr h;
  // One UDP-port-53 packet is consumed first. The count of 500 afterwards shows the new text
  // restarts from the beginning instead of continuing the old extraction.
  ASSERT_EQ(orbix_recv(r, &data, 0, &h, 0), 1);
  ASSERT_EQ(orbix_set_bpf_filter(r, range.c_str()), 0);
  size_t n = 0;
  while (orbix_recv(r, &data, 0, &h, 0) == 1) n++;
  EXPECT_EQ(n, 500u);
  // A refused text drops the current extraction, so the next receive reports the end.
  EXPECT_EQ(orbix_set_bpf_filter(r, "begin"), -2);
  EXPECT_EQ(orbix_recv(r, &data, 0, &h, 0), -1);
  orbix_close(r);
}

}  // namespace
