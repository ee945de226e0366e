// Dissection: link layer, tags, tunnels, IPv6 extension header, L4 parse
// and the bounds every read must keep.
#include <gtest/gtest.h>

#include <string>

#include "../hx_internal.h"
#include "hx_harness.h"

using namespace hxtest;

namespace {

// Inner addresses, which the tunnel cases expect in the key when decapsulation is on; the outer
// ones are expected when it is off.
const uint32_t A = ip4(10, 0, 0, 1), B = ip4(10, 0, 0, 2);
const uint32_t OA = ip4(192, 168, 0, 1), OB = ip4(192, 168, 0, 2);

// Each entry is label << 12 | 64, with the bottom-of-stack bit 0x100 only on the last. {16, 17,
// 18} is 12 bytes, which puts TCP at 14 + 12 + 20 = 46.
Bytes mpls(std::initializer_list<uint32_t> labels) {
  Bytes b;
  size_t i = 0;
  for (uint32_t l : labels) {
    bool bottom = ++i == labels.size();
    put32(b, l << 12 | (bottom ? 0x100u : 0u) | 64u);
  }
  return b;
}

// Eight fixed bytes: flags, message type, a zero length and the tunnel id 0x1234. Any of the low
// three flag bits adds four more, so 0x32 gives 12 bytes, and 0x34 with one 4-byte extension gives
// 16. The length stays 0, yet the cases still expect the inner packet to be found.
Bytes gtp(uint8_t flags, const Bytes &inner, std::initializer_list<Bytes> extensions = {}) {
  Bytes b = {flags, 0xff};
  put16(b, 0);
  put32(b, 0x1234);
  if (flags & 0x07) {
    put32(b, extensions.size() ? 0x00000085u : 0u);  // sequence, N-PDU, next extension type
  }
  for (const auto &e : extensions) b.insert(b.end(), e.begin(), e.end());
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

// L2TP data message with the length bit, tunnel id 7, PPP in HDLC framing.
Bytes l2tp(uint16_t ppp_proto, const Bytes &inner, uint16_t extra_flags = 0) {
  Bytes b;
  // extra_flags 0x0800 adds a 4-byte field, and 0x0200 adds an offset size of 2 and 2 padding
  // bytes; the cases pass 0x0a00 for both and 0x8000 for a control message.
  put16(b, static_cast<uint16_t>(0x4002 | extra_flags));
  put16(b, 0);  // length
  put16(b, 7);
  put16(b, 1);
  if (extra_flags & 0x0800) put32(b, 0);
  if (extra_flags & 0x0200) {
    put16(b, 2);
    put16(b, 0);
  }
  b.push_back(0xff);
  b.push_back(0x03);
  put16(b, ppp_proto);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

Bytes vxlan(uint32_t vni, const Bytes &inner_frame) {
  // The flags byte 0x08 is followed by the VNI in the top 24 bits of the second word, so 42 is
  // written as 0x00002A00.
  Bytes b = {0x08, 0, 0, 0};
  put32(b, vni << 8);
  b.insert(b.end(), inner_frame.begin(), inner_frame.end());
  return b;
}

// CAPWAP data header of 8 bytes, an 802.11 header that starts with 2, the
// LLC/SNAP header whose type is 30 bytes on, then the inner L3 packet.
Bytes capwap(uint16_t ethertype, const Bytes &inner) {
  Bytes b = {0x00, 0x10, 0, 0, 0, 0, 0, 0};
  Bytes wifi(30, 0);
  wifi[0] = 2;
  b.insert(b.end(), wifi.begin(), wifi.end());
  put16(b, ethertype);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

// The length byte counts 8-byte units past the first 8: 0 gives 8 bytes and 2 gives 24, hence the
// expected offsets 14 + 40 + 8 and 14 + 40 + 24.
Bytes dst_opts(uint8_t next, uint8_t len_byte, const Bytes &payload) {
  Bytes b = {next, len_byte};
  b.resize(8 + 8u * len_byte, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Initialised by position in declaration order; a case that is not processed lists only the name,
// flags, frame and false.
struct Case {
  std::string name;
  uint32_t flags;
  Bytes frame;
  bool processed;
  uint8_t ip_version = 4;
  uint32_t src = A, dst = B;  // IPv4 only
  uint8_t proto = 6;
  uint16_t sport = 1000, dport = 80;
  uint16_t vlan = 0;
  uint32_t tunnel = 0, tunnel_id = 0;
  uint16_t l4_offset = 0;  // checked when non-zero
};

std::vector<Case> cases() {
  const Bytes t4 = ipv4(A, B, 6, tcp(1000, 80, 0x02));
  const Bytes u4 = ipv4(A, B, 17, udp(1000, 80, Bytes(4, 'u')));
  std::vector<Case> v;
  v.push_back({"plain tcp", 0, cat({eth(0x0800), t4}), true, 4, A, B, 6, 1000, 80, 0, 0, 0, 34});
  // The key takes the inner of the two tags, 200, and each tag moves the TCP offset 4 bytes, to
  // 42.
  v.push_back({"qinq keyed by inner tag", 0, cat({eth(0x0800, {100, 200}), t4}), true, 4, A, B, 6, 1000, 80, 200, 0, 0, 42});
  v.push_back({"three mpls labels", 0, cat({eth(0x8847), mpls({16, 17, 18}), t4}), true, 4, A, B, 6, 1000, 80, 0, 0, 0, 46});
  // The 8 bytes after the Ethertype are skipped and the rest is read as IPv4, so the IPv6 case
  // below is not processed.
  v.push_back({"pppoe ipv4", 0, cat({eth(0x8864), Bytes(8, 0), t4}), true, 4, A, B, 6, 1000, 80, 0, 0, 0, 42});
  v.push_back({"pppoe ipv6 fails as ipv4", 0, cat({eth(0x8864), Bytes(8, 0), ipv6(1, 2, 6, tcp(1000, 80, 2))}), false});
  v.push_back({"arp", 0, cat({eth(0x0806), Bytes(28, 0)}), false});
  // ICMP puts type << 8 | code in the destination port: an echo request, 8/0, gives 0x0800, and an
  // echo reply, 0/0, gives 0.
  v.push_back({"icmp echo request", 0, cat({eth(0x0800), ipv4(A, B, 1, icmp(8, 0))}), true, 4, A, B, 1, 0, 0x0800});
  v.push_back({"icmp echo reply", 0, cat({eth(0x0800), ipv4(B, A, 1, icmp(0, 0))}), true, 4, B, A, 1, 0, 0});
  v.push_back({"other protocol has no ports", 0, cat({eth(0x0800), ipv4(A, B, 47, Bytes(4, 0))}), true, 4, A, B, 47, 0, 0});
  v.push_back({"ipv6 tcp", 0, cat({eth(0x86dd), ipv6(1, 2, 6, tcp(1000, 80, 2))}), true, 6, 0, 0, 6, 1000, 80, 0, 0, 0, 54});
  v.push_back({"ipv6 destination options length 0", 0, cat({eth(0x86dd), ipv6(1, 2, 60, dst_opts(6, 0, tcp(1000, 80, 2)))}),
               true, 6, 0, 0, 6, 1000, 80, 0, 0, 0, 14 + 48});
  v.push_back({"ipv6 destination options length 2", 0, cat({eth(0x86dd), ipv6(1, 2, 60, dst_opts(17, 2, udp(1000, 80)))}),
               true, 6, 0, 0, 17, 1000, 80, 0, 0, 0, 14 + 40 + 24});
  // Tunnels, each with the flag on and off.
  const Bytes gtp_s = ipv4(OA, OB, 17, udp(2152, 2152, gtp(0x32, t4)));
  // Expected tunnel types here are 1 for GTP-U, 2 for CAPWAP, 4 for L2TP and 5 for VXLAN. With the
  // flag off, type and id stay 0 and the outer UDP header is the key.
  v.push_back({"gtp-u with s flag", ORBIX_HX_FLAG_TUNNELS, cat({eth(0x0800), gtp_s}), true, 4, A, B, 6, 1000, 80, 0, 1, 0,
               14 + 20 + 8 + 12 + 20});
  v.push_back({"gtp-u without tunnel flag", 0, cat({eth(0x0800), gtp_s}), true, 4, OA, OB, 17, 2152, 2152});
  Bytes ext = {1, 0, 0, 0};  // one 4-byte extension header, no next one
  v.push_back({"gtp-u with an extension header", ORBIX_HX_FLAG_TUNNELS,
               cat({eth(0x0800), ipv4(OA, OB, 17, udp(2152, 2152, gtp(0x34, t4, {ext})))}), true, 4, A, B, 6, 1000, 80, 0,
               1, 0, 14 + 20 + 8 + 16 + 20});
  // Bytes of 0x60 carry the IPv6 version nibble, so the outer key stays while the tunnel type is
  // still set.
  v.push_back({"gtp-u carrying not ipv4 stays outer", ORBIX_HX_FLAG_TUNNELS,
               cat({eth(0x0800), ipv4(OA, OB, 17, udp(2152, 2152, gtp(0x30, Bytes(20, 0x60))))}), true, 4, OA, OB, 17, 2152,
               2152, 0, 1, 0});
  const Bytes l2tp4 = ipv4(OA, OB, 17, udp(1701, 1701, l2tp(0x0021, u4)));
  v.push_back({"l2tp ipv4", ORBIX_HX_FLAG_TUNNELS, cat({eth(0x0800), l2tp4}), true, 4, A, B, 17, 1000, 80, 0, 4, 7});
  v.push_back({"l2tp off", 0, cat({eth(0x0800), l2tp4}), true, 4, OA, OB, 17, 1701, 1701});
  v.push_back({"l2tp with sequence and offset", ORBIX_HX_FLAG_TUNNELS,
               cat({eth(0x0800), ipv4(OA, OB, 17, udp(1701, 1701, l2tp(0x0021, u4, 0x0a00)))}), true, 4, A, B, 17, 1000, 80,
               0, 4, 7});
  v.push_back({"l2tp ipv6", ORBIX_HX_FLAG_TUNNELS,
               cat({eth(0x0800), ipv4(OA, OB, 17, udp(1701, 1701, l2tp(0x0057, ipv6(1, 2, 6, tcp(1000, 80, 2)))))}), true, 6,
               0, 0, 6, 1000, 80, 0, 4, 7});
  v.push_back({"l2tp control message stays outer", ORBIX_HX_FLAG_TUNNELS,
               cat({eth(0x0800), ipv4(OA, OB, 17, udp(1701, 1701, l2tp(0x0021, u4, 0x8000)))}), true, 4, OA, OB, 17, 1701,
               1701});
  const Bytes vx = ipv4(OA, OB, 17, udp(40000, 4789, vxlan(42, cat({eth(0x0800, {}, 7, 8), t4}))));
  // The outer tag 5 is kept when the inner frame has none, and the VNI becomes the tunnel id.
  v.push_back({"vxlan vni 42", ORBIX_HX_FLAG_TUNNELS, cat({eth(0x0800, {5}), vx}), true, 4, A, B, 6, 1000, 80, 5, 5, 42});
  v.push_back({"vxlan inner tag wins", ORBIX_HX_FLAG_TUNNELS,
               cat({eth(0x0800, {5}), ipv4(OA, OB, 17, udp(40000, 4789, vxlan(42, cat({eth(0x0800, {9}), t4}))))}), true, 4,
               A, B, 6, 1000, 80, 9, 5, 42});
  v.push_back({"vxlan off", 0, cat({eth(0x0800), vx}), true, 4, OA, OB, 17, 40000, 4789});
  v.push_back({"capwap ipv4", ORBIX_HX_FLAG_TUNNELS,
               cat({eth(0x0800), ipv4(OA, OB, 17, udp(5247, 30000, capwap(0x0800, t4)))}), true, 4, A, B, 6, 1000, 80, 0, 2,
               0, 14 + 20 + 8 + 8 + 32 + 20});
  // The same frame as the CAPWAP case above, except for peer port 1000 instead of 30000.
  v.push_back({"capwap with a low peer port stays outer", ORBIX_HX_FLAG_TUNNELS,
               cat({eth(0x0800), ipv4(OA, OB, 17, udp(5247, 1000, capwap(0x0800, t4)))}), true, 4, OA, OB, 17, 5247, 1000});
  // Malformed IPv4 headers.
  Bytes ihl4 = cat({eth(0x0800), t4});
  // Byte 14 is the version and header-length byte: 0x44 claims 16 header bytes and 0x40 claims
  // none, both under 20.
  ihl4[14] = 0x44;
  v.push_back({"ihl 4", 0, ihl4, false});
  Bytes ihl0 = cat({eth(0x0800), t4});
  ihl0[14] = 0x40;
  v.push_back({"ihl 0", 0, ihl0, false});
  Bytes short_total = cat({eth(0x0800), t4});
  // Bytes 16 and 17 are the total length, set here to 19, below the 20-byte header.
  short_total[16] = 0;
  short_total[17] = 19;
  v.push_back({"total length below header", 0, short_total, false});
  Bytes tcp_short = cat({eth(0x0800), t4});
  tcp_short[17] = 20 + 19;  // the IP header says 19 TCP bytes
  v.push_back({"tcp shorter than its header", 0, tcp_short, false});
  // Eight tags are accepted and nine refused; MPLS likewise passes three labels and refuses nine.
  Bytes deep = eth(0x0800, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  v.push_back({"nine vlan tags", 0, cat({deep, t4}), false});
  v.push_back({"eight vlan tags", 0, cat({eth(0x0800, {1, 2, 3, 4, 5, 6, 7, 8}), t4}), true, 4, A, B, 6, 1000, 80, 8});
  v.push_back({"nine mpls labels", 0, cat({eth(0x8847), mpls({1, 2, 3, 4, 5, 6, 7, 8, 9}), t4}), false});
  return v;
}

}  // namespace

TEST(HxDissect, KeysOfFramesAndTunnels) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh table, so the expected counts of 0 or 1 are that case's alone.
    Table tb(c.flags, 1024);
    tb.feed(c.frame, 10);
    const orbix_hx_packet_info &p = tb.t->pkt;
    EXPECT_EQ(tb.stats().packets_not_processed, c.processed ? 0u : 1u);
    EXPECT_EQ(tb.stats().flows_created, c.processed ? 1u : 0u);
    if (!c.processed) continue;
    EXPECT_EQ(p.ip_version, c.ip_version);
    if (c.ip_version == 4) {
      EXPECT_EQ(p.ipv4_src, c.src);
      EXPECT_EQ(p.ipv4_dst, c.dst);
    }
    EXPECT_EQ(p.l4_proto, c.proto);
    EXPECT_EQ(p.src_port, c.sport);
    EXPECT_EQ(p.dst_port, c.dport);
    EXPECT_EQ(p.vlan_id, c.vlan);
    EXPECT_EQ(p.tunnel_type, c.tunnel);
    EXPECT_EQ(p.tunnel_id, c.tunnel_id);
    if (c.l4_offset) {
      EXPECT_EQ(p.l4_offset, c.l4_offset);
    }
    // The flush hands the one flow back, showing that the tunnel type and id are stored in the
    // flow, not only in the packet info.
    tb.flush();
    ASSERT_EQ(tb.expired.size(), 1u);
    EXPECT_EQ(tb.expired[0].value.tunnel_type, c.tunnel);
    EXPECT_EQ(tb.expired[0].value.tunnel_id, c.tunnel_id);
  }
}

// Every frame cut at every length: reads stay inside the captured bytes
// (the sanitizer build sees any that do not), and a cut inside a header
// the key needs is not processed.
TEST(HxDissect, EveryCaptureLengthStaysInBounds) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    Table tb(c.flags, 64);
    for (size_t n = 0; n <= c.frame.size(); n++) {
      // Cut to n bytes with spare capacity released, so a read past n can land outside the
      // allocation where the sanitizer sees it; n = 0 passes a null packet, which is not
      // processed.
      Bytes cut(c.frame.begin(), c.frame.begin() + static_cast<long>(n));
      cut.shrink_to_fit();
      orbix_pkthdr h = header(10, static_cast<uint32_t>(n), static_cast<uint32_t>(c.frame.size()));
      orbix_hx_process(tb.t, cut.empty() ? nullptr : cut.data(), &h, &tb.ext);
    }
    // n runs from 0 through the full size, which is size + 1 packets, so this only bounds the
    // count.
    EXPECT_LE(tb.stats().packets_not_processed, c.frame.size() + 1);
  }
  // A TCP header cut short is not processed even though the IP header
  // promises it.
  Table tb;
  Bytes f = cat({eth(0x0800), ipv4(A, B, 6, tcp(1, 2, 2))});
  // 53 captured bytes leave 19 of the 20 TCP header bytes; 54 bytes are enough to create the flow.
  tb.feed(f, 10, 14 + 20 + 19);
  EXPECT_EQ(tb.stats().packets_not_processed, 1u);
  tb.feed(f, 10, 14 + 20 + 20);
  EXPECT_EQ(tb.stats().flows_created, 1u);
}

TEST(HxDissect, WireLengthLimitAndByteRule) {
  Table tb;
  Bytes f4 = cat({eth(0x0800), ipv4(A, B, 17, udp(1, 2))});
  // The captured frame is far shorter than the wire length; only the length limit decides.
  EXPECT_EQ(tb.feed(f4, 10, 0, 16384), 0);
  tb.feed(f4, 10, 0, 16385);
  EXPECT_EQ(tb.stats().packets_not_processed, 1u);
  EXPECT_EQ(tb.stats().packets, 2u);
  EXPECT_EQ(tb.stats().bytes, 16384u + 24 + 16385 + 24);
  // One VLAN tag puts the L3 header at 18, so a wire length of 100 counts 82 bytes.
  Bytes f6 = cat({eth(0x86dd, {3}), ipv6(1, 2, 17, udp(1, 2))});
  tb.feed(f6, 10, 0, 100);
  tb.flush();
  ASSERT_EQ(tb.expired.size(), 2u);
  for (const auto &e : tb.expired) {
    if (e.key.ip_version == 4) EXPECT_EQ(e.value.dir[0].bytes, 16384u);  // IPv4: the wire length
    else EXPECT_EQ(e.value.dir[0].bytes, 100u - 18);                      // IPv6: wire minus the L3 offset
  }
}
