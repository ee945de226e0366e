// The packet parser and printer: edge cases on hand-made frames, agreement
// with tshark on scapy-made traffic, and truncation at every length.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orbix.h"
#include "orbix_ext.h"
#include "scratch_dir.h"

namespace {

using Bytes = std::vector<u_char>;

// One frame as read back from a pcap file: data holds only the captured bytes, while len keeps the
// wire length from the record header, which can be larger.
struct Frame {
  Bytes data;
  uint32_t len;
};

// One scratch directory for the whole program, removed when it exits.
std::string tmpdir() {
  // The static is built on the first call, so every test in the program gets the same path, and
  // later calls create nothing new.
  static ScratchDir dir("orbix_parse");
  return dir.path;
}

// Returns everything the shell command wrote to stdout; stderr is not captured unless the command
// redirects it. A failed popen gives the empty string, so callers see zero lines and their size
// assertions fail.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Loads every record with libpcap and stops at the first pcap_next_ex result other than 1. A file
// that cannot be opened gives an empty vector, and the callers' ASSERT on the frame count catches
// that.
std::vector<Frame> read_pcap(const std::string &path) {
  std::vector<Frame> frames;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *pc = pcap_open_offline(path.c_str(), err);
  if (!pc) return frames;
  struct pcap_pkthdr *h;
  const u_char *d;
  while (pcap_next_ex(pc, &h, &d) == 1) frames.push_back({Bytes(d, d + h->caplen), h->len});
  pcap_close(pc);
  return frames;
}

// Builds a zeroed header around f and parses it down to the requested depth; *result gets the
// parser's return, the depth it reached. len is always f.size(), and caplen is too unless another
// value is given, with UINT32_MAX meaning none was given.
orbix_pkthdr parse(const Bytes &f, uint8_t level, int *result, uint32_t caplen = UINT32_MAX) {
  orbix_pkthdr h;
  memset(&h, 0, sizeof h);
  h.caplen = caplen == UINT32_MAX ? (uint32_t)f.size() : caplen;
  h.len = (uint32_t)f.size();
  *result = orbix_parse_pkt(f.data(), &h, level, 0, 1);
  return h;
}

// Reads two hex digits per byte and skips spaces, stopping when fewer than two characters remain.
// For example "0800 45" gives {0x08, 0x00, 0x45}. A digit directly followed by a space is read
// alone as one byte, and p += 2 then steps over the space.
Bytes hex(const char *text) {
  Bytes b;
  for (const char *p = text; p[0] && p[1];) {
    if (*p == ' ') {
      p++;
      continue;
    }
    unsigned v;
    sscanf(p, "%2x", &v);
    b.push_back((u_char)v);
    p += 2;
  }
  return b;
}

// Destination MAC, then source MAC: twelve bytes. The trailing space lets each case append its
// EtherType directly.
const char *kEth = "020000000002 020000000001 ";

// Takes the first four bytes of the 16-byte address field as one uint32 with no byte-order change
// and prints them with the library's own IPv4 formatter.
std::string ip4(const uint8_t a[16]) {
  uint32_t v;
  memcpy(&v, a, 4);
  return orbix_format_ipv4(v);
}
// Text form of a 16-byte IPv6 address; the empty string if inet_ntop fails.
std::string ip6(const uint8_t a[16]) {
  char b[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, a, b, sizeof b) ? b : "";
}

// A trailing separator adds one final empty field, so "a\t" gives {"a", ""}, while an empty string
// gives no fields at all. Empty fields in the middle are kept as they are.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, sep);) out.push_back(item);
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

// Both sides are lowered before comparing, because orbix_format_mac prints upper-case hex (see
// TextHelpers). The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (auto &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// Each case gives a frame, the depth to parse to, the depth the parser must return and the offsets
// it must fill, with zero meaning not reached. In "three tags", three 4-byte tags put L3 at 14 +
// 12 = 26, IHL 5 puts L4 at 46, and the TCP header puts the payload at 66. vlan takes the first
// tag (10) and qinq the second (20); the third tag (30) is stored in neither.
TEST(Parse, HandMadeEdgeCases) {
  struct Case {
    const char *name;
    std::string frame;
    uint8_t level;
    int result;
    uint16_t eth_type, vlan, qinq, vlan_off, l3_off, l4_off, payload_off;
  };
  const std::string ip_tcp =
      "4500002800010000400600000a0000010a000002"   // IPv4, proto 6
      "04d2005000000064000000c850120000000000000000";  // TCP 1234 -> 80
  // In "d28b", the two type bytes, the twelve-byte block and the real 0x0800 come after the MACs,
  // so L3 is at 12 + 16 = 28, L4 at 28 + 20 = 48 and the payload at 48 + 20 = 68. The "level"
  // cases show that a lower requested depth leaves the deeper offsets at zero.
  const Case cases[] = {
      // Timestamp header between the MACs and the real type.
      {"d28b", std::string(kEth) + "d28b 000000000000000000000000 0800" + ip_tcp, 5, 4, 0x0800, 0, 0, 0, 28, 48, 68},
      {"three tags", std::string(kEth) + "8100000a 81000014 8100001e 0800" + ip_tcp, 5, 4, 0x0800, 10, 20, 20, 26, 46,
       66},
      {"ihl 0", std::string(kEth) + "0800 4000002800010000400600000a0000010a000002 04d20050", 5, 2, 0x0800, 0, 0, 0, 14,
       0, 0},
      {"ihl 3", std::string(kEth) + "0800 4300002800010000400600000a0000010a000002 04d20050", 5, 2, 0x0800, 0, 0, 0, 14,
       0, 0},
      {"later fragment", std::string(kEth) + "0800 4500002800012000401100000a0000010a000002 00350035000800",
       5, 3, 0x0800, 0, 0, 0, 14, 34, 0},
      {"short ethernet", "0200000000020200000000010", 5, 2, 0, 0, 0, 0, 0, 0, 0},
      {"level 2", std::string(kEth) + "0800" + ip_tcp, 2, 2, 0x0800, 0, 0, 0, 14, 0, 0},
      {"level 3", std::string(kEth) + "0800" + ip_tcp, 3, 3, 0x0800, 0, 0, 0, 14, 34, 0},
      // GRE version 1: payload at the GRE header.
      {"gre v1", std::string(kEth) + "0800 4500002800010000402f00000a0000010a000002 2001880b00000000", 5, 3, 0x0800, 0,
       0, 0, 14, 34, 34},
      // GRE claims key and sequence but the frame ends after the base header.
      {"gre cut", std::string(kEth) + "0800 4500002800010000402f00000a0000010a000002 30000800", 5, 3, 0x0800, 0, 0, 0,
       14, 34, 34},
      // GTP-U with the E flag whose extension claims more bytes than captured.
      {"gtp ext past end",
       std::string(kEth) + "0800 4500002800010000401100000a0000010a000002 086808680000000 0 34ff0010000000010000008510",
       5, 4, 0x0800, 0, 0, 0, 14, 34, 42},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = hex(c.frame.c_str());
    int r;
    orbix_pkthdr h = parse(f, c.level, &r);
    const orbix_parsed_pkt &p = h.extended_hdr.parsed_pkt;
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(p.eth_type, c.eth_type);
    EXPECT_EQ(p.vlan_id, c.vlan);
    EXPECT_EQ(p.qinq_vlan_id, c.qinq);
    EXPECT_EQ(p.vlan_offset, c.vlan_off);
    EXPECT_EQ(p.l3_offset, c.l3_off);
    EXPECT_EQ(p.l4_offset, c.l4_off);
    EXPECT_EQ(p.payload_offset, c.payload_off);
  }
}

TEST(Parse, SecondParseKeepsL2AndL3) {
  Bytes f = hex((std::string(kEth) + "0800 4500002800010000400600000a0000010a000002 04d2005000000064000000c85012000000000000")
                    .c_str());
  int r;
  orbix_pkthdr h = parse(f, 3, &r);
  ASSERT_EQ(r, 3);
  // Damage the IPv4 addresses: a second parse must not read them again.
  f[26] = 0x63;
  // The second call passes 0 as its last argument, where parse() passes 1. It goes on from depth 3
  // to depth 4 using the header filled in by the first call.
  EXPECT_EQ(orbix_parse_pkt(f.data(), &h, 4, 0, 0), 4);
  EXPECT_EQ(ip4(h.extended_hdr.parsed_pkt.ip_src), "10.0.0.1");
  EXPECT_EQ(h.extended_hdr.parsed_pkt.l4_dst_port, 80);
}

// Every prefix of every frame parses without reading past the prefix (the
// sanitizer build catches any over-read) and never reports more depth than
// the whole frame gives.
TEST(Parse, TruncatedFramesStayInBounds) {
  // The generator script writes the case frames into the scratch directory, and they are read back
  // with libpcap.
  std::string pcap = tmpdir() + "/cases.pcap";
  ASSERT_EQ(system(("/usr/bin/python3 " SUITE_SOURCE_DIR "/tests/orbixext/mkparse_cases.py " + pcap).c_str()), 0);
  std::vector<Frame> frames = read_pcap(pcap);
  ASSERT_GT(frames.size(), 10u);
  for (const Frame &f : frames) {
    int full;
    // The depth of the whole frame is the upper bound for every one of its prefixes.
    parse(f.data, 6, &full);
    for (size_t cut = 0; cut <= f.data.size(); cut++) {
      Bytes part(f.data.begin(), f.data.begin() + cut);
      // The copy and shrink_to_fit aim to make the heap block end exactly at the prefix, so that
      // the sanitizer flags any read past cut.
      part.shrink_to_fit();
      int r;
      orbix_pkthdr h = parse(part, 6, &r, (uint32_t)cut);
      EXPECT_LE(r, full);
      char line[512];
      // The printer also runs on every prefix. Its text is not checked here; only its memory
      // accesses are.
      orbix_print_parsed_pkt(line, sizeof line, part.data(), &h);
    }
  }
}

// The parser and tshark (without reassembly) agree on MACs, VLANs, outer and
// tunnelled addresses, ports, GTP TEIDs and GRE keys.
void agree_with_tshark(const std::string &pcap) {
  std::vector<Frame> frames = read_pcap(pcap);
  ASSERT_FALSE(frames.empty());
  // The column order is fixed: indices 0 and 1 are the MACs, 2 the VLAN, 3 to 6 the IPv4 and IPv6
  // addresses, 7 to 12 the TCP, UDP and SCTP ports, 13 gtp.teid and 14 gre.key.
  const char *fields[] = {"eth.src", "eth.dst", "vlan.id", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst",
                          "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport", "sctp.srcport",
                          "sctp.dstport", "gtp.teid", "gre.key", "vlan.etype", "eth.type"};
  // Defragmentation is off, so each line describes its own frame only. occurrence=a with the ","
  // aggregator joins every occurrence of a field into one cell, for example the outer and the
  // tunnelled ip.src, and tabs separate the columns.
  std::string cmd = "tshark -n -o ip.defragment:FALSE -o ipv6.defragment:FALSE -r '" + pcap +
                    "' -T fields -E occurrence=a -E aggregator=, -E separator=/t";
  for (const char *f : fields) cmd += std::string(" -e ") + f;
  std::vector<std::string> lines = split(run(cmd + " 2>/dev/null"), '\n');
  // ">=" is used because the output's final newline makes split add one more, empty line.
  ASSERT_GE(lines.size(), frames.size());
  size_t checked_ports = 0, checked_tunnels = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    std::vector<std::string> t = split(lines[i], '\t');
    // Padding to 17 cells keeps t[k] valid even for a short or blank line.
    t.resize(17);
    // Returns occurrence occ of column k, or "" when tshark listed fewer occurrences.
    auto field = [&](int k, size_t occ) {
      std::vector<std::string> v = split(t[k], ',');
      return occ < v.size() ? v[occ] : std::string();
    };
    int r;
    orbix_pkthdr h = parse(frames[i].data, 6, &r);
    const orbix_parsed_pkt &p = h.extended_hdr.parsed_pkt;
    char mac[18];
    EXPECT_EQ(lower(orbix_format_mac(p.smac, mac)), field(0, 0));
    EXPECT_EQ(lower(orbix_format_mac(p.dmac, mac)), field(1, 0));
    // Only 802.1Q tags (0x8100) count as VLANs here.
    bool q_tags = frames[i].data.size() > 13 && frames[i].data[12] == 0x81 && frames[i].data[13] == 0x00;
    // Only frames whose EtherType bytes 12 and 13 are 0x8100 get VLAN checks.
    if (q_tags) {
      EXPECT_EQ(std::to_string(p.vlan_id), field(2, 0));
      // The second tag is compared only when tshark reports one and the parser stored a non-zero
      // QinQ id.
      if (!field(2, 1).empty() && p.qinq_vlan_id) {
        EXPECT_EQ(std::to_string(p.qinq_vlan_id), field(2, 1));
      }
    }
    // Below depth 3 there are no addresses to compare.
    if (r < 3) continue;
    bool v4 = p.ip_version == 4;
    EXPECT_EQ(v4 ? ip4(p.ip_src) : ip6(p.ip_src), field(v4 ? 3 : 5, 0));
    EXPECT_EQ(v4 ? ip4(p.ip_dst) : ip6(p.ip_dst), field(v4 ? 4 : 6, 0));
    if (r >= 4) {
      // The port columns are chosen by IP protocol number: 6 (TCP) uses 7/8, 17 (UDP) 9/10, 132
      // (SCTP) 11/12. Any other protocol, or an empty tshark cell, is skipped.
      int col = p.l3_proto == 6 ? 7 : p.l3_proto == 17 ? 9 : p.l3_proto == 132 ? 11 : -1;
      if (col > 0 && !t[col].empty()) {
        EXPECT_EQ(std::to_string(p.l4_src_port), field(col, 0));
        EXPECT_EQ(std::to_string(p.l4_dst_port), field(col + 1, 0));
        checked_ports++;
      }
    }
    // 0xFFFFFFFF means the parser found no tunnel id. The id is printed as 0x plus eight hex
    // digits to match tshark's gtp.teid and gre.key cells; protocol 47 (GRE) is compared with
    // gre.key and every other protocol with gtp.teid.
    if (p.tunnel_id != 0xFFFFFFFFu) {
      char id[16];
      snprintf(id, sizeof id, "0x%08x", p.tunnel_id);
      EXPECT_EQ(id, p.l3_proto == 47 ? field(14, 0) : field(13, 0));
      checked_tunnels++;
    }
    if (r >= 5) {
      bool iv4 = p.tunneled_ip_version == 4;
      // The inner header is the second of its version when the outer one is the same version.
      size_t occ = iv4 == v4 ? 1 : 0;
      EXPECT_EQ(iv4 ? ip4(p.tunneled_ip_src) : ip6(p.tunneled_ip_src), field(iv4 ? 3 : 5, occ));
      EXPECT_EQ(iv4 ? ip4(p.tunneled_ip_dst) : ip6(p.tunneled_ip_dst), field(iv4 ? 4 : 6, occ));
    }
    if (r == 6) {
      int col = p.tunneled_proto == 6 ? 7 : p.tunneled_proto == 17 ? 9 : -1;
      if (col > 0) {
        // Inner UDP carried over outer UDP, as in GTP-U, is the second occurrence in the udp
        // columns.
        size_t occ = (col == 9 && p.l3_proto == 17) ? 1 : 0;
        EXPECT_EQ(std::to_string(p.tunneled_l4_src_port), field(col, occ));
        EXPECT_EQ(std::to_string(p.tunneled_l4_dst_port), field(col + 1, occ));
      }
    }
  }
  // Guards against a capture that never reaches the port or tunnel checks, where the test would
  // pass while checking nothing.
  EXPECT_GT(checked_ports, 0u);
  EXPECT_GT(checked_tunnels, 0u);
}

// The frames are generated again under their own file name, so this test does not depend on
// another test's output.
TEST(Parse, AgreesWithTsharkOnEdgeCases) {
  std::string pcap = tmpdir() + "/cases2.pcap";
  ASSERT_EQ(system(("/usr/bin/python3 " SUITE_SOURCE_DIR "/tests/orbixext/mkparse_cases.py " + pcap).c_str()), 0);
  agree_with_tshark(pcap);
  // Depths the cases must reach (GTP-U inner TCP 6, GTP-C 4, GRE inner UDP 6, later fragment 3).
  std::vector<Frame> frames = read_pcap(pcap);
  // The expected depth of each frame, in file order; the count assertion below catches a generator
  // that writes a different number of frames.
  const int want[] = {4, 4, 4, 4, 4, 6, 6, 4, 6, 6, 4, 2, 4, 3};
  ASSERT_EQ(frames.size(), sizeof want / sizeof want[0]);
  for (size_t i = 0; i < frames.size(); i++) {
    int r;
    parse(frames[i].data, 6, &r);
    EXPECT_EQ(r, want[i]) << "frame " << i + 1;
  }
}

TEST(Parse, AgreesWithTsharkOnMixedTraffic) {
  std::string pcap = tmpdir() + "/mix.pcap";
  // A fixed seed and count make the 600 mixed frames the same on every run.
  ASSERT_EQ(system(("/usr/bin/python3 " SUITE_SOURCE_DIR "/tests/fixtures/mkmix.py " + pcap +
                    " --count 600 --seed 11 >/dev/null").c_str()),
            0);
  agree_with_tshark(pcap);
}

TEST(Print, LinesOfKnownFrames) {
  std::string pcap = tmpdir() + "/cases3.pcap";
  ASSERT_EQ(system(("/usr/bin/python3 " SUITE_SOURCE_DIR "/tests/orbixext/mkparse_cases.py " + pcap).c_str()), 0);
  std::vector<Frame> f = read_pcap(pcap);
  ASSERT_GE(f.size(), 12u);
  char line[1024];
  // The wire length and the captured length are passed separately: f[0].len, then the size of the
  // captured bytes.
  orbix_parse_and_print_pkt(line, sizeof line, f[0].data.data(), f[0].len, (u_int)f[0].data.size());
  std::string s = line;
  // rfind(x, 0) == 0 checks that the line starts with this text. The hash value that follows is
  // not compared.
  EXPECT_EQ(s.rfind("[02:00:00:00:00:01 -> 02:00:00:00:00:02] [IPv4][10.1.2.3:1234 -> 10.4.5.6:80] [l3_proto=TCP][hash=",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("][tos=16][tcp_seq_num=1000] [caplen=64][len=64][eth_offset=0][l3_offset=14][l4_offset=34]"
                   "[payload_offset=54]"),
            std::string::npos)
      << s;
  orbix_parse_and_print_pkt(line, sizeof line, f[5].data.data(), f[5].len, (u_int)f[5].data.size());
  EXPECT_NE(std::string(line).find("[l3_proto=UDP][TEID=0x11223344][tunneled_proto=TCP][172.16.0.1:4444 -> "
                                   "172.16.0.2:443] [hash="),
            std::string::npos)
      << line;
  orbix_parse_and_print_pkt(line, sizeof line, f[11].data.data(), f[11].len, (u_int)f[11].data.size());
  EXPECT_NE(std::string(line).find("[ARP][Sender=02:00:00:00:00:01/10.0.0.1][Target=00:00:00:00:00:00/10.0.0.9]"),
            std::string::npos)
      << line;
  orbix_parse_and_print_pkt(line, sizeof line, f[2].data.data(), f[2].len, (u_int)f[2].data.size());
  EXPECT_NE(std::string(line).find("[vlan 10] [QinQ-vlan 20] [IPv4]"), std::string::npos) << line;
  // A short buffer holds a cut, terminated line.
  char small[20];
  int n = orbix_parse_and_print_pkt(small, sizeof small, f[0].data.data(), f[0].len, (u_int)f[0].data.size());
  // A 20-byte buffer holds 19 characters plus the NUL. The returned count matches what was
  // written, not the length the full line would need.
  EXPECT_EQ(n, 19);
  EXPECT_EQ(strlen(small), 19u);
}

TEST(Print, TextHelpers) {
  struct {
    int decimals;
    double value;
    const char *text;
  } numbers[] = {{1, 1234567.891, "1'234'567.89"}, {0, 999, "999"},           {0, 1000, "1'000"},
                 {1, 12.345, "12.35"},             {0, 5000000000.0, "5'000'000'000"},
                 {1, 1234.5, "1'234.50"},          {0, 1002003, "1'002'003"}};
  char buf[64];
  // Thousands are grouped with an apostrophe. The cases show that decimals 1 prints two digits
  // after the point (12.345 gives "12.35", 1234.5 gives "1'234.50") and decimals 0 prints none.
  for (auto &n : numbers) EXPECT_STREQ(orbix_format_number(buf, sizeof buf, n.decimals, n.value), n.text);
  // Known protocol numbers print by name, and unknown ones as their decimal number.
  EXPECT_STREQ(orbix_proto_name(47), "GRE");
  EXPECT_STREQ(orbix_proto_name(89), "89");
  // The argument is a host-order value: 0xC0A80001 prints as 192.168.0.1.
  EXPECT_STREQ(orbix_format_ipv4(0xC0A80001), "192.168.0.1");
  const uint8_t mac[6] = {0xab, 0, 0x12, 0xff, 1, 0xcd};
  EXPECT_STREQ(orbix_format_mac(mac, buf), "AB:00:12:FF:01:CD");
  // Append: bounded by the size, never past it.
  char small[8] = {};
  u_int len = 0;
  // len counts the characters written so far. Eight bytes leave room for seven characters and the
  // NUL, so "abcdef" fits whole and len becomes 6.
  orbix_append(small, sizeof small, &len, "%s", "abcdef");
  EXPECT_EQ(len, 6u);
  // Only "g" still fits, so len stops at 7 and "hij" is dropped.
  orbix_append(small, sizeof small, &len, "%s", "ghij");
  EXPECT_EQ(len, 7u);
  EXPECT_STREQ(small, "abcdefg");
  // The buffer is already full, so appending changes neither the text nor the terminator.
  orbix_append(small, sizeof small, &len, "%s", "x");
  EXPECT_STREQ(small, "abcdefg");
}

}  // namespace
