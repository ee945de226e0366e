// Header parser: layer fields, depth codes, truncated captures, tunnels, and
// agreement with tshark on generated traffic.
//
// Tunnel parsing is a one-way process-wide switch: the suites that need it off
// come first in this file, and CTest runs every test in its own process.
#include "pkz.h"
#include "packet_frames.h"
#include "temp_files.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using frames::Frame;

namespace {

// code is the value parse_packet_headers returns. As the tests read it, 1 to 4 is the depth
// reached in the outer headers (no Ethernet, link only, IP, transport), and 5 to 7 is the depth
// reached inside a tunnel.
struct Parsed {
  int code;
  parsed_packet pkt;
};

// The copy holds exactly caplen bytes, so ASan catches any read past the capture. Filling pkt with
// 0xA5 first makes each byte the parser leaves unwritten show up in the later equality checks.
Parsed parse(const Frame &f, uint32_t caplen) {
  auto copy = frames::exact_copy(f, caplen);
  Parsed r;
  memset(&r.pkt, 0xA5, sizeof r.pkt);  // the parser must clear it
  r.code = parse_packet_headers(caplen, copy.get(), &r.pkt);
  return r;
}
Parsed parse(const Frame &f) { return parse(f, f.size()); }

// Compares raw bytes, padding included, with a value-initialized layer. This holds only if the
// parser zeroes the whole layer, not just its named fields.
bool layer_is_zero(const parsed_layer &l) {
  static const parsed_layer zero{};
  return memcmp(&l, &zero, sizeof l) == 0;
}

// Every offset the parser hands out lies inside the captured bytes.
void expect_offsets_inside(const parsed_layer &l, uint32_t caplen, const std::string &what) {
  // An offset equal to caplen passes, because a header may end exactly at the last captured byte.
  EXPECT_LE(l.l3_offset, caplen) << what;
  EXPECT_LE(l.l4_offset, caplen) << what;
  EXPECT_LE(l.payload_offset, caplen) << what;
  if (l.ip_version == 6) {
    // For IPv6 the whole 16-byte address must be captured, not just its first byte.
    EXPECT_LE(l.ipv6_src_offset + 16u, caplen) << what;
    EXPECT_LE(l.ipv6_dst_offset + 16u, caplen) << what;
  }
}

// 14 + 20 + 20 + 10 = 64 bytes; doff 8 makes the TCP header 32 bytes and the frame 76.
Frame tcp4(unsigned doff = 5) {
  return Frame().eth(0x0800).ipv4(6, "10.0.0.1", "10.0.0.2").tcp(1234, 80, doff).zeros(10);
}

// The outer headers plus VXLAN take 14 + 20 + 8 + 8 = 50 bytes, so the inner IPv4 header starts at
// 50 + 14 = 64.
Frame vxlan_frame() {
  return Frame()
      .eth(0x0800)
      .ipv4(17, "10.0.0.1", "10.0.0.2")
      .udp(40000, 4789)
      .vxlan(42)
      .eth(0x0800)
      .ipv4(6, "172.16.0.1", "172.16.0.2")
      .tcp(1234, 80);
}

// The GRE header grows with its flags. With the key only (0x2000) it is 8 bytes, and the inner
// IPv4 starts at 14 + 20 + 8 = 42.
Frame gre_frame(unsigned flags, unsigned proto) {
  return Frame()
      .eth(0x0800)
      .ipv4(47, "10.0.0.1", "10.0.0.2")
      .gre(flags, proto)
      .ipv4(6, "172.16.0.1", "172.16.0.2")
      .tcp(1234, 80);
}

TEST(PacketParser, PlainIpv4TcpFillsOuterLayer) {
  Frame f = tcp4(8);
  Parsed r = parse(f);
  ASSERT_EQ(r.code, PKZ_PARSE_L4);
  const parsed_layer &o = r.pkt.outer;
  EXPECT_EQ(r.pkt.ethertype, 0x0800);
  EXPECT_EQ(o.l3_offset, 14);
  EXPECT_EQ(o.l4_offset, 34);
  // TCP starts at 34 with doff 8, so it ends 32 bytes later, where the payload starts.
  EXPECT_EQ(o.payload_offset, 34 + 32);
  EXPECT_EQ(o.ip_version, 4);
  EXPECT_EQ(o.l4_protocol, 6);
  EXPECT_EQ(ntohs(o.src_port), 1234);
  EXPECT_EQ(ntohs(o.dst_port), 80);
  EXPECT_EQ(frames::ipv4_text(o.ipv4_src), "10.0.0.1");
  EXPECT_EQ(frames::ipv4_text(o.ipv4_dst), "10.0.0.2");
  EXPECT_TRUE(layer_is_zero(r.pkt.inner));
  EXPECT_EQ(r.pkt.reserved[0] | r.pkt.reserved[1] | r.pkt.l7_proto_1 | r.pkt.l7_proto_2, 0);
}

// Each header is used only when it lies wholly inside the capture; the parse
// stops one level up with that layer's fields cleared.
TEST(PacketParser, TruncatedCapturesStopAtTheShallowerDepth) {
  Frame v4 = tcp4();       // 14 + 20 + 20 + 10
  Frame v4opts = tcp4(8);  // TCP header with 12 bytes of options
  Frame v6 = Frame().eth(0x86DD).ipv6(17, "2001:db8::1", "2001:db8::2").udp(53, 5353);
  for (uint32_t n = 0; n <= v4.size(); n++) {
    Parsed r = parse(v4, n);
    const parsed_layer &o = r.pkt.outer;
    // Each threshold is where one more header is complete: Ethernet at 14, IPv4 at 34, TCP at 54.
    // For example, caplen 33 gives code 2.
    int want = n < 14 ? 1 : n < 34 ? 2 : n < 54 ? 3 : 4;
    ASSERT_EQ(r.code, want) << "caplen " << n;
    EXPECT_EQ(o.ip_version, n < 34 ? 0 : 4) << n;
    EXPECT_EQ(o.l4_protocol, n < 54 ? 0 : 6) << n;
    EXPECT_EQ(o.src_port, n < 54 ? 0 : htons(1234)) << n;
    // Below 34 nothing of the layer is kept, not even the Ethernet-derived offsets.
    if (n < 34) {
      EXPECT_TRUE(layer_is_zero(o)) << n;
    }
    expect_offsets_inside(o, n, "v4 caplen " + std::to_string(n));
  }
  // From 54 on, the fixed 20 TCP bytes are captured and the code is 4. payload_offset stays 0
  // until all 12 option bytes are in, at 66 = 14 + 20 + 32.
  for (uint32_t n = 54; n <= v4opts.size(); n++) {
    Parsed r = parse(v4opts, n);
    ASSERT_EQ(r.code, 4) << n;
    // Options cut off: ports are there, the payload is not.
    EXPECT_EQ(r.pkt.outer.payload_offset, n < 66 ? 0 : 66) << n;
  }
  for (uint32_t n = 0; n <= v6.size(); n++) {
    Parsed r = parse(v6, n);
    // IPv6 ends at 14 + 40 = 54 and UDP at 62.
    int want = n < 14 ? 1 : n < 54 ? 2 : n < 62 ? 3 : 4;
    ASSERT_EQ(r.code, want) << "caplen " << n;
    EXPECT_EQ(r.pkt.outer.ip_version, n < 54 ? 0 : 6) << n;
    expect_offsets_inside(r.pkt.outer, n, "v6 caplen " + std::to_string(n));
  }
}

TEST(PacketParser, LinkLayers) {
  struct Case {
    const char *name;
    Frame frame;
    int code;
    uint16_t ethertype, vlan, qinq, l3;
    uint8_t version;
  };
  // A 6-byte PPPoE session header. Each case appends a 2-byte PPP protocol, so IP starts at 14 + 6
  // + 2 = 22.
  Frame pppoe_hdr = Frame().bytes({0x11, 0x00, 0x00, 0x07, 0x00, 0x40});
  // Each VLAN tag or MPLS label adds 4 to the L3 offset (two tags: 14 + 8 = 22), and a tag with ID
  // 0 is not stored. A frame that ends right after its tags or labels stays at code 1, with the
  // EtherType left at the tag or MPLS type. A second Ethernet header behind EtherType 0xD28B moves
  // L3 to 14 + 14 = 28.
  std::vector<Case> cases = {
      {"two tags", Frame().eth(0x8100).vlan(100, 0x8100).vlan(200, 0x0800).ipv4(17, "1.1.1.1", "2.2.2.2").udp(1, 2),
       4, 0x0800, 100, 200, 22, 4},
      {"priority tag leaves vlan_id free", Frame().eth(0x8100).vlan(0, 0x8100).vlan(300, 0x0800).ipv4(17, "1.1.1.1", "2.2.2.2").udp(1, 2),
       4, 0x0800, 300, 0, 22, 4},
      {"third tag overwrites the second", Frame().eth(0x8100).vlan(1, 0x8100).vlan(2, 0x8100).vlan(3, 0x0800).ipv4(17, "1.1.1.1", "2.2.2.2").udp(1, 2),
       4, 0x0800, 1, 3, 26, 4},
      {"tag up to the end", Frame().eth(0x8100).vlan(5, 0x0800).zeros(4), 1, 0x8100, 5, 0, 0, 0},
      {"802.1ad outer tag is not followed", Frame().eth(0x88A8).vlan(5, 0x0800).ipv4(17, "1.1.1.1", "2.2.2.2").udp(1, 2),
       2, 0x88A8, 0, 0, 0, 0},
      {"MPLS to IPv4", Frame().eth(0x8847).mpls(16, true).ipv4(6, "1.1.1.1", "2.2.2.2").tcp(1, 2), 4, 0x0800, 0, 0, 18, 4},
      {"MPLS stack of two", Frame().eth(0x8847).mpls(16, false).mpls(17, true).ipv4(6, "1.1.1.1", "2.2.2.2").tcp(1, 2),
       4, 0x0800, 0, 0, 22, 4},
      {"MPLS to IPv6 by version nibble", Frame().eth(0x8847).mpls(16, true).ipv6(17, "2001:db8::1", "2001:db8::2").udp(1, 2),
       4, 0x86DD, 0, 0, 18, 6},
      {"MPLS labels up to the end", Frame().eth(0x8847).mpls(16, false).mpls(17, true), 1, 0x8847, 0, 0, 0, 0},
      {"MPLS carrying neither IP version", Frame().eth(0x8847).mpls(16, true).be32(0).zeros(40), 2, 0x8847, 0, 0, 0, 0},
      {"PPPoE IPv4", Frame().eth(0x8864).raw(pppoe_hdr.b.data(), 6).be16(0x0021).ipv4(17, "1.1.1.1", "2.2.2.2").udp(1, 2),
       4, 0x0800, 0, 0, 22, 4},
      {"PPPoE IPv6 by PPP protocol", Frame().eth(0x8864).raw(pppoe_hdr.b.data(), 6).be16(0x0057).ipv6(6, "2001:db8::1", "2001:db8::2").tcp(1, 2),
       4, 0x86DD, 0, 0, 22, 6},
      {"PPPoE control protocol", Frame().eth(0x8864).raw(pppoe_hdr.b.data(), 6).be16(0xC021).zeros(40), 2, 0x8864, 0, 0, 0, 0},
      {"outer header prefix", Frame().eth(0xD28B).eth(0x0800).ipv4(6, "1.1.1.1", "2.2.2.2").tcp(1, 2), 4, 0x0800, 0, 0, 28, 4},
      {"ARP", Frame().eth(0x0806).zeros(28), 2, 0x0806, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    Parsed r = parse(c.frame);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.pkt.ethertype, c.ethertype) << c.name;
    EXPECT_EQ(r.pkt.vlan_id, c.vlan) << c.name;
    EXPECT_EQ(r.pkt.qinq_vlan_id, c.qinq) << c.name;
    EXPECT_EQ(r.pkt.outer.l3_offset, c.l3) << c.name;
    EXPECT_EQ(r.pkt.outer.ip_version, c.version) << c.name;
  }
}

TEST(PacketParser, IpHeadersAndExtensions) {
  struct Case {
    const char *name;
    Frame frame;
    int code;
    uint8_t version, proto;
    uint16_t l4;
  };
  const char *a = "2001:db8::1", *b = "2001:db8::2";
  // IPv6 extension lengths count 8-byte units beyond the first 8, so routing with length 1 is 16
  // bytes and L4 sits at 14 + 40 + 16 + 8 = 78. AH counts 4-byte words beyond the first two:
  // length 4 covers (4 + 2) * 4 = 24 bytes. A cut-off IP header or an IHL below 5 drops the parse
  // to code 2 with the version cleared. A TCP data offset below 5, ICMPv6 or an unknown protocol
  // stop at code 3 with the protocol cleared but the L4 offset kept.
  std::vector<Case> cases = {
      {"hop-by-hop of length 0", Frame().eth(0x86DD).ipv6(0, a, b).ext6(6, 0).tcp(1, 2), 4, 6, 6, 14 + 48},
      {"routing then fragment", Frame().eth(0x86DD).ipv6(43, a, b).ext6(44, 1).ext6(17, 0).udp(1, 2), 4, 6, 17, 14 + 40 + 16 + 8},
      {"AH counts 4-byte words", Frame().eth(0x86DD).ipv6(51, a, b).u8(132).u8(4).zeros(22).sctp(1, 2), 4, 6, 132, 14 + 40 + 24},
      {"extension header cut off", Frame().eth(0x86DD).ipv6(60, a, b).zeros(4), 2, 0, 0, 0},
      {"ICMPv6 is not kept", Frame().eth(0x86DD).ipv6(58, a, b).icmp(128), 3, 6, 0, 54},
      {"IPv4 options", Frame().eth(0x0800).ipv4(17, "1.1.1.1", "2.2.2.2", 6).udp(1, 2), 4, 4, 17, 38},
      {"IPv4 header length below 20", Frame().eth(0x0800).ipv4(17, "1.1.1.1", "2.2.2.2", 4).zeros(40), 2, 0, 0, 0},
      {"IPv4 options cut off", [] {
         Frame f = Frame().eth(0x0800).ipv4(17, "1.1.1.1", "2.2.2.2").zeros(4);
         f.b[14] = 0x4F;  // claims 60 bytes, 24 are there
         return f;
       }(), 2, 0, 0, 0},
      {"unknown L4 protocol", Frame().eth(0x0800).ipv4(89, "1.1.1.1", "2.2.2.2").zeros(20), 3, 4, 0, 34},
      {"ICMP", Frame().eth(0x0800).ipv4(1, "1.1.1.1", "2.2.2.2").icmp(8), 4, 4, 1, 34},
      {"SCTP", Frame().eth(0x0800).ipv4(132, "1.1.1.1", "2.2.2.2").sctp(5000, 5001), 4, 4, 132, 34},
      {"TCP data offset below 5", Frame().eth(0x0800).ipv4(6, "1.1.1.1", "2.2.2.2").tcp(1, 2, 3).zeros(8), 3, 4, 0, 34},
  };
  for (const Case &c : cases) {
    Parsed r = parse(c.frame);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.pkt.outer.ip_version, c.version) << c.name;
    EXPECT_EQ(r.pkt.outer.l4_protocol, c.proto) << c.name;
    EXPECT_EQ(r.pkt.outer.l4_offset, c.l4) << c.name;
  }
  // IPv6 addresses: offsets of the full address, last four bytes in the v4 slots.
  Frame v6 = Frame().eth(0x86DD).ipv6(17, "2001:db8::1:2:3:4", "2001:db8::a:b:c:d").udp(1, 2);
  Parsed r = parse(v6);
  // The source address is at 14 + 8 = 22 and the destination 16 bytes later, at 38.
  EXPECT_EQ(r.pkt.outer.ipv6_src_offset, 22);
  EXPECT_EQ(r.pkt.outer.ipv6_dst_offset, 38);
  EXPECT_EQ(frames::ipv6_text(v6.b.data() + 22), "2001:db8::1:2:3:4");
  // The last four source bytes are 00 03 00 04, shown as dotted IPv4.
  EXPECT_EQ(frames::ipv4_text(r.pkt.outer.ipv4_src), "0.3.0.4");
  EXPECT_EQ(frames::ipv4_text(r.pkt.outer.ipv4_dst), "0.12.0.13");
}

TEST(PacketParser, TunnelsAreNotFollowedWhileTunnelParsingIsOff) {
  ASSERT_FALSE(tunnel_parsing_enabled()) << "run this suite before tunnel parsing is enabled";
  Parsed vx = parse(vxlan_frame());
  // With the switch off, VXLAN is plain UDP to the parser, so the parse ends at code 4 and inner
  // stays untouched.
  EXPECT_EQ(vx.code, 4);
  EXPECT_EQ(vx.pkt.outer.l4_protocol, 17);
  EXPECT_TRUE(layer_is_zero(vx.pkt.inner));
  Parsed gre = parse(gre_frame(0x2000, 0x0800));
  // GRE is not a transport the parser keeps, so the parse stops at code 3 with protocol 0.
  EXPECT_EQ(gre.code, 3);
  EXPECT_EQ(gre.pkt.outer.l4_protocol, 0);
  EXPECT_TRUE(layer_is_zero(gre.pkt.inner));
}

// ---- With tunnel parsing on ------------------------------------------------

class TunnelParser : public ::testing::Test {
 protected:
  // Runs once before the first test of this fixture; after that the switch stays on for the rest
  // of the process.
  static void SetUpTestSuite() { enable_tunnel_parsing(); }
};

// Appends 20 bytes of IPv4 and 20 of TCP, so the inner payload starts 40 bytes after the inner L3
// offset.
Frame inner_tcp(Frame f) { return f.ipv4(6, "172.16.0.1", "172.16.0.2").tcp(1234, 80); }

// The names are the keys of the table in FollowsGtpVxlanAndGre, which looks each one up with at().
// A name here without an entry there makes that test throw.
std::vector<std::pair<std::string, Frame>> tunnel_frames() {
  // 42 bytes of outer headers, so a plain 8-byte GTP-U or VXLAN header puts the next layer at 50.
  auto udp_outer = [](unsigned sport, unsigned dport) {
    return Frame().eth(0x0800).ipv4(17, "10.0.0.1", "10.0.0.2").udp(sport, dport);
  };
  // A 4-byte GRE base with key and sequence words, then 4 PPP bytes, is 16 bytes, so the inner
  // IPv4 starts at 14 + 20 + 16 = 50.
  Frame pptp = Frame().eth(0x0800).ipv4(47, "10.0.0.1", "10.0.0.2");
  pptp.be16(0x3001).be16(0x880B).be16(40).be16(9).be32(1).bytes({0xFF, 0x03, 0x00, 0x21});
  // GRE with sequence (8 bytes) and an 8-byte ERSPAN header carry an inner Ethernet header, so the
  // inner IPv4 starts at 14 + 20 + 8 + 8 + 14 = 64.
  Frame erspan = Frame().eth(0x0800).ipv4(47, "10.0.0.1", "10.0.0.2").gre(0x1000, 0x88BE).bytes({0x10, 0, 0, 5, 0, 0, 0, 0}).eth(0x0800);
  // Three IPv4 headers. The first GRE is 4 bytes and the second is 8 (key), so the third starts at
  // 38 + 20 + 8 = 66, and that deepest one is expected in inner.
  Frame nested = Frame().eth(0x0800).ipv4(47, "10.0.0.1", "10.0.0.2").gre(0, 0x0800);
  nested.ipv4(47, "172.16.0.1", "172.16.0.2").gre(0x2000, 0x0800).ipv4(17, "192.0.2.1", "192.0.2.2").udp(7, 9);
  // GTP-U is matched on UDP port 2152 on either side. Flag 0x32 adds a 4-byte sequence word (inner
  // at 54). 0x34 adds that word plus one extension whose length byte 1 means 4 bytes (inner at
  // 58). An extension with length 0 is not followed.
  return {
      {"GTP-U on source port", inner_tcp(udp_outer(2152, 9999).gtpu())},
      {"GTP-U on destination port", inner_tcp(udp_outer(9999, 2152).gtpu())},
      {"GTP-U with sequence number", inner_tcp(udp_outer(2152, 2152).gtpu(0x32).be32(0))},
      {"GTP-U extension header", inner_tcp(udp_outer(2152, 2152).gtpu(0x34).bytes({0, 0, 0, 0x85}).bytes({1, 0, 1, 0}))},
      {"GTP-U extension of length 0", inner_tcp(udp_outer(2152, 2152).gtpu(0x34).bytes({0, 0, 0, 0x85}).bytes({0, 0, 1, 0}))},
      {"GTP echo request", inner_tcp(udp_outer(2152, 2152).gtpu(0x30, 1))},
      {"VXLAN", vxlan_frame()},
      {"VXLAN inner VLAN", udp_outer(40000, 4789).vxlan(1).eth(0x8100).vlan(7, 0x0800).ipv4(17, "172.16.0.1", "172.16.0.2").udp(53, 53)},
      {"VXLAN without I flag", inner_tcp(udp_outer(40000, 4789).zeros(8).eth(0x0800))},
      {"VXLAN inner ARP", udp_outer(40000, 4789).vxlan(1).eth(0x0806).be16(1).be16(0x0800).zeros(24)},
      {"VXLAN inner MPLS stack", inner_tcp(udp_outer(40000, 4789).vxlan(1).eth(0x8847).mpls(1, false).mpls(2, true))},
      {"VXLAN inner IPv6", udp_outer(40000, 4789).vxlan(1).eth(0x86DD).ipv6(17, "2001:db8::1", "2001:db8::2").udp(1, 2)},
      {"GRE with key", gre_frame(0x2000, 0x0800)},
      {"GRE with checksum and sequence", gre_frame(0x9000, 0x0800)},
      {"GRE transparent Ethernet", gre_frame(0, 0x6558)},
      {"ERSPAN II", inner_tcp(erspan)},
      {"enhanced GRE", inner_tcp(pptp)},
      {"GRE in GRE", nested},
      {"inner GRE of another kind", Frame().eth(0x0800).ipv4(47, "10.0.0.1", "10.0.0.2").gre(0, 0x0800).ipv4(47, "172.16.0.1", "172.16.0.2").gre(0, 0x6558).zeros(20)},
      {"inner unknown protocol", Frame().eth(0x0800).ipv4(47, "10.0.0.1", "10.0.0.2").gre(0, 0x0800).ipv4(89, "172.16.0.1", "172.16.0.2").zeros(20)},
  };
}

TEST_F(TunnelParser, FollowsGtpVxlanAndGre) {
  struct Want {
    int code;
    uint8_t outer_proto, inner_version, inner_proto;
    uint16_t inner_l3;
    const char *inner_src;
  };
  const std::map<std::string, Want> want = {
      {"GTP-U on source port", {7, 17, 4, 6, 50, "172.16.0.1"}},
      {"GTP-U on destination port", {7, 17, 4, 6, 50, "172.16.0.1"}},
      {"GTP-U with sequence number", {7, 17, 4, 6, 54, "172.16.0.1"}},
      {"GTP-U extension header", {7, 17, 4, 6, 58, "172.16.0.1"}},
      {"GTP-U extension of length 0", {4, 17, 0, 0, 0, "0.0.0.0"}},
      {"GTP echo request", {4, 17, 0, 0, 0, "0.0.0.0"}},
      {"VXLAN", {7, 17, 4, 6, 64, "172.16.0.1"}},
      {"VXLAN inner VLAN", {7, 17, 4, 17, 68, "172.16.0.1"}},
      {"VXLAN without I flag", {4, 17, 0, 0, 0, "0.0.0.0"}},
      {"VXLAN inner ARP", {5, 17, 0, 0, 0, "0.0.0.0"}},
      {"VXLAN inner MPLS stack", {4, 17, 0, 0, 0, "0.0.0.0"}},
      {"VXLAN inner IPv6", {7, 17, 6, 17, 64, "0.0.0.1"}},
      {"GRE with key", {7, 47, 4, 6, 42, "172.16.0.1"}},
      {"GRE with checksum and sequence", {7, 47, 4, 6, 46, "172.16.0.1"}},
      {"GRE transparent Ethernet", {3, 0, 0, 0, 0, "0.0.0.0"}},
      {"ERSPAN II", {7, 47, 4, 6, 64, "172.16.0.1"}},
      {"enhanced GRE", {7, 47, 4, 6, 50, "172.16.0.1"}},
      {"GRE in GRE", {7, 47, 4, 17, 66, "192.0.2.1"}},
      {"inner GRE of another kind", {7, 47, 4, 47, 38, "172.16.0.1"}},
      {"inner unknown protocol", {6, 47, 4, 0, 38, "172.16.0.1"}},
  };
  for (const auto &[name, frame] : tunnel_frames()) {
    const Want &w = want.at(name);
    Parsed r = parse(frame);
    EXPECT_EQ(r.code, w.code) << name;
    EXPECT_EQ(r.pkt.outer.l4_protocol, w.outer_proto) << name;
    EXPECT_EQ(r.pkt.inner.ip_version, w.inner_version) << name;
    EXPECT_EQ(r.pkt.inner.l4_protocol, w.inner_proto) << name;
    EXPECT_EQ(r.pkt.inner.l3_offset, w.inner_l3) << name;
    EXPECT_EQ(frames::ipv4_text(r.pkt.inner.ipv4_src), w.inner_src) << name;
    // Only inner TCP frames get the port and payload checks: 20 IPv4 and 20 TCP bytes past the
    // inner L3 offset.
    if (w.code == 7 && w.inner_proto == 6) {
      EXPECT_EQ(ntohs(r.pkt.inner.src_port), 1234) << name;
      EXPECT_EQ(r.pkt.inner.payload_offset, w.inner_l3 + 40) << name;
    }
  }
}

TEST_F(TunnelParser, EveryCaptureLengthOfTunnelFramesStaysInside) {
  for (const auto &[name, frame] : tunnel_frames()) {
    for (uint32_t n = 0; n <= frame.size(); n++) {
      Parsed r = parse(frame, n);
      ASSERT_GE(r.code, 1) << name << " caplen " << n;
      ASSERT_LE(r.code, 7) << name << " caplen " << n;
      expect_offsets_inside(r.pkt.outer, n, name + " outer caplen " + std::to_string(n));
      expect_offsets_inside(r.pkt.inner, n, name + " inner caplen " + std::to_string(n));
      // Below code 5 no tunnel was entered. This includes a cut that falls inside the tunnel
      // headers, so inner must be entirely zero.
      if (r.code < 5) {
        EXPECT_TRUE(layer_is_zero(r.pkt.inner)) << name << " caplen " << n;
      }
    }
  }
}

// ---- tshark as the oracle --------------------------------------------------

struct LayerView {
  // Both sides are reduced to one comparable shape: addresses as text, so IPv4 and IPv6 compare
  // alike, and ports in host order. The defaults stand for a layer with nothing parsed.
  int version = 0;
  std::string src, dst;
  int proto = 0;
  unsigned sport = 0, dport = 0;
  bool operator==(const LayerView &o) const {
    return version == o.version && src == o.src && dst == o.dst && proto == o.proto &&
           sport == o.sport && dport == o.dport;
  }
};

std::ostream &operator<<(std::ostream &os, const LayerView &l) {
  return os << "{v" << l.version << " " << l.src << " > " << l.dst << " proto " << l.proto << " "
            << l.sport << " > " << l.dport << "}";
}

// IPv6 addresses are read from the frame at the parser's offsets, because the layer keeps only
// offsets and the last four bytes. frame must be the buffer that was parsed.
LayerView view(const parsed_layer &l, const uint8_t *frame) {
  LayerView v;
  v.version = l.ip_version;
  if (l.ip_version == 4) {
    v.src = frames::ipv4_text(l.ipv4_src);
    v.dst = frames::ipv4_text(l.ipv4_dst);
  } else if (l.ip_version == 6) {
    v.src = frames::ipv6_text(frame + l.ipv6_src_offset);
    v.dst = frames::ipv6_text(frame + l.ipv6_dst_offset);
  }
  v.proto = l.l4_protocol;
  v.sport = ntohs(l.src_port);
  v.dport = ntohs(l.dst_port);
  return v;
}

// getline drops a final empty field, so one is added back: "a,b," gives three fields with the last
// empty. An empty string gives no fields at all.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep))
    out.push_back(item);
  if (!s.empty() && s.back() == sep)
    out.push_back("");
  return out;
}

// Collects the command's whole standard output. The exit status is ignored, and a failed popen
// yields an empty string.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

// Layers as tshark dissects them: each IP header with the transport header
// that follows it. An ICMP body may quote another IP header: stop there.
std::vector<LayerView> tshark_layers(const std::vector<std::string> &cols) {
  // cols[1] to cols[10] hold the fields in the order of names, each as a comma list of every
  // occurrence in the frame.
  std::map<std::string, std::vector<std::string>> field;
  const char *names[] = {"ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "tcp.srcport", "tcp.dstport",
                         "udp.srcport", "udp.dstport", "sctp.srcport", "sctp.dstport"};
  for (size_t i = 0; i < 10; i++)
    field[names[i]] = split(cols[i + 1], ',');
  std::map<std::string, size_t> next;
  // Hands out the occurrences of one field in turn, and an empty string once they run out.
  auto take = [&](const std::string &name) {
    size_t i = next[name]++;
    return i < field[name].size() ? field[name][i] : std::string();
  };
  std::vector<LayerView> layers;
  // Walks frame.protocols, for example eth:ethertype:ip:udp:vxlan:eth:ethertype:ip:tcp. Each ip or
  // ipv6 opens a layer. Only the first transport after it is recorded; later names are skipped
  // until the next IP header.
  for (const std::string &p : split(cols[0], ':')) {
    if (p == "ip" || p == "ipv6") {
      LayerView l;
      l.version = p == "ip" ? 4 : 6;
      l.src = take(p + ".src");
      l.dst = take(p + ".dst");
      layers.push_back(l);
    } else if (layers.empty() || layers.back().proto != 0) {
      continue;
    } else if (p == "tcp" || p == "udp" || p == "sctp") {
      layers.back().proto = p == "tcp" ? 6 : p == "udp" ? 17 : 132;
      layers.back().sport = (unsigned)atoi(take(p + ".srcport").c_str());
      layers.back().dport = (unsigned)atoi(take(p + ".dstport").c_str());
    } else if (p == "icmp") {
      layers.back().proto = 1;
      break;
    } else if (p == "icmpv6") {
      // ICMPv6 ends the walk with protocol 0, because the parser does not keep it either.
      break;
    } else if (p == "gre") {
      // GRE counts as the protocol of the IP header before it; an IP header it carries opens the
      // next layer.
      layers.back().proto = 47;
    }
  }
  return layers;
}

void compare_with_tshark(const std::string &pcap_path, int *compared) {
  // One tab-separated line per frame: the protocol chain, the ten address and port fields, and
  // every EtherType in the frame as column 11.
  std::string cmd = "tshark -n -r '" + pcap_path +
                    "' -T fields -E separator=/t -E occurrence=a -E aggregator=, -e frame.protocols"
                    " -e ip.src -e ip.dst -e ipv6.src -e ipv6.dst -e tcp.srcport -e tcp.dstport"
                    " -e udp.srcport -e udp.dstport -e sctp.srcport -e sctp.dstport -e eth.type"
                    " 2>/dev/null";
  std::vector<std::string> lines = split(run(cmd), '\n');
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(pcap_path.c_str(), err);
  ASSERT_NE(p, nullptr) << err;
  pcap_pkthdr *h;
  const u_char *data;
  size_t index = 0;
  // libpcap reads the same file in the same order, so index pairs each frame with its tshark line.
  while (pcap_next_ex(p, &h, &data) == 1) {
    ASSERT_LT(index, lines.size()) << "tshark gave fewer lines than packets";
    std::vector<std::string> cols = split(lines[index], '\t');
    ASSERT_GE(cols.size(), 12u) << lines[index];
    parsed_packet pkt;
    // Only the layer fields are compared; the return code is not checked here.
    parse_packet_headers(h->caplen, data, &pkt);
    // 802.1ad outer tags are left unparsed on purpose.
    if (cols[11].rfind("0x88a8", 0) != 0) {
      std::vector<LayerView> want = tshark_layers(cols);
      LayerView none;
      // Outer is matched to the first IP layer tshark saw, and inner to the last when there are
      // two or more. With no IP layer at all, outer must be empty.
      EXPECT_EQ(view(pkt.outer, data), want.size() > 0 ? want[0] : none)
          << "frame " << index + 1 << " " << cols[0];
      // Nested GRE leaves the deepest header in inner. tshark does not
      // decode ERSPAN headers of version 0, which the parser follows.
      bool undecoded = cols[0].size() >= 7 && cols[0].compare(cols[0].size() - 7, 7, ":erspan") == 0;
      if (!undecoded) {
        EXPECT_EQ(view(pkt.inner, data), want.size() > 1 ? want.back() : none)
            << "frame " << index + 1 << " " << cols[0];
      }
      // Frames skipped for 802.1ad are not counted.
      ++*compared;
    }
    index++;
  }
  pcap_close(p);
}

TEST_F(TunnelParser, AgreesWithTsharkOnGeneratedTraffic) {
  if (system("tshark -v >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tshark not available";
  storage_test::TempDir tmp("pkz_parser");
  ASSERT_FALSE(tmp.path.empty());
  std::string dir = tmp.path;

  std::string mix = dir + "/mix.pcap";
  std::string gen = std::string("/usr/bin/python3 ") + SUITE_SOURCE_DIR +
                    "/tests/fixtures/mkmix.py " + mix + " --count 160 --seed 7";
  ASSERT_EQ(system(gen.c_str()), 0);

  // Layouts the mix does not hold.
  std::string extra_path = dir + "/extra.pcap";
  std::string gen_extra = std::string("/usr/bin/python3 ") + SUITE_SOURCE_DIR +
                          "/tests/storagebase/mkparse.py " + extra_path;
  ASSERT_EQ(system(gen_extra.c_str()), 0);

  int compared = 0;
  compare_with_tshark(mix, &compared);
  compare_with_tshark(extra_path, &compared);
  // The total must exceed the count given to the mix, which needs compared frames from the extra
  // file as well.
  EXPECT_GT(compared, 160);
}

}  // namespace
