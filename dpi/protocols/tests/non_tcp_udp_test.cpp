// Flows of IP protocols other than TCP and UDP, and the ICMP checks.
#include <cmath>

#include "rows.h"
#include "streaming.h"

using namespace lumo_test;
using namespace lumo_dissect;
using namespace lumo_dissect::streaming;

namespace {

// An ICMP message with its checksum filled in, or broken when asked.
Bytes icmp(uint8_t type, uint8_t code, const std::string &body, bool good_checksum = true) {
  // Bytes 4 to 7 hold identifier 0x1234 and sequence 1. The checksum field is still zero when the
  // sum is taken over the whole message. XOR with 0x0101 flips one bit in each byte, so a broken
  // sum never equals the good one.
  Bytes b(8 + body.size(), 0);
  b[0] = type, b[1] = code, b[4] = 0x12, b[5] = 0x34, b[7] = 1;
  std::copy(body.begin(), body.end(), b.begin() + 8);
  uint16_t sum = lumo_ip_checksum(b.data(), b.size());
  if (!good_checksum) sum ^= 0x0101;
  memcpy(&b[2], &sum, 2);  // in the order the sum was taken
  return b;
}

// This builds an eight-byte ICMPv6 header with a zero checksum, followed by 16 bytes of 0x20. The
// rows built from it expect a risk only for an out-of-range type or code.
Bytes icmpv6(uint8_t type, uint8_t code) {
  Bytes b = {type, code, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), 16, 0x20);
  Bytes p = ipv6(58, b);
  return p;
}

struct Case {
  const char *name;
  Bytes packet;
  uint16_t app;
  const char *risk;  // the malformed-packet message, or "" for none
};

TEST(NonTcpUdp, ClassifiesByProtocolNumberAndChecksIcmp) {
  WebModule mod;
  const std::string ping(56, 'p');
  Bytes truncated = ipv4(1, icmp(8, 0, ping));  // the IP header still says 84 bytes
  // The capture keeps the 20-byte IP header, the 8-byte ICMP header and 4 body bytes, and the case
  // expects no risk.
  truncated.resize(20 + 12);
  Bytes cut_header = truncated;
  // Only 4 ICMP bytes remain, fewer than the 8-byte header, giving 'Packet too short (4 vs 8)'.
  cut_header.resize(20 + 4);
  // ICMP type 3 with code 16 and ICMPv6 type 128 with code 156 are flagged, while ICMPv6 type 255
  // with code 200 is not. DCCP, protocol 33, expects no protocol at all.
  const Case cases[] = {
      {"echo request", ipv4(1, icmp(8, 0, ping)), P_ICMP, ""},
      {"wrong checksum", ipv4(1, icmp(8, 0, ping, false)), P_ICMP, "Invalid ICMP checksum"},
      {"odd length", ipv4(1, icmp(0, 0, "abc")), P_ICMP, ""},
      {"four bytes", ipv4(1, {8, 0, 0xf7, 0xff}), P_ICMP, "Packet too short (4 vs 8)"},
      {"capture cut inside the header", cut_header, P_ICMP, "Packet too short (4 vs 8)"},
      {"capture cut inside the body", truncated, P_ICMP, ""},
      {"unassigned type", ipv4(1, icmp(50, 0, ping)), P_ICMP, "Invalid type (50)/code(0)"},
      {"code out of range", ipv4(1, icmp(3, 16, ping)), P_ICMP, "Invalid type (3)/code(16)"},
      {"neighbour solicitation", icmpv6(135, 0), P_ICMPV6, ""},
      {"ICMPv6 type 7", icmpv6(7, 0), P_ICMPV6, "Invalid type (7)/code(0)"},
      {"ICMPv6 type 255, any code", icmpv6(255, 200), P_ICMPV6, ""},
      {"ICMPv6 code 156", icmpv6(128, 156), P_ICMPV6, "Invalid type (128)/code(156)"},
      {"GRE", ipv4(47, Bytes(24, 0)), P_GRE, ""},
      {"ESP", ipv4(50, Bytes(40, 0x5a)), P_ESP, ""},
      {"VRRP", ipv4(112, Bytes(20, 0)), P_VRRP, ""},
      {"SCTP over IPv6", ipv6(132, Bytes(28, 0)), P_SCTP, ""},
      {"DCCP", ipv4(33, Bytes(24, 0)), 0, ""},
  };
  // The cases share one module, but each gets a new flow.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    flow.feed(mod.m, c.packet);
    EXPECT_EQ(flow.f->app_protocol, c.app);
    EXPECT_EQ(flow.f->master_protocol, 0);
    // After the single packet, P_ICMP counts as excluded in every case, the ICMP flows included.
    EXPECT_TRUE(is_excluded(mod.m, flow.f, P_ICMP));
    if (c.app) {
      EXPECT_EQ(flow.f->confidence, LUMO_CONFIDENCE_DPI);
    }
    // The malformed-packet risk must be set exactly when the case names a message.
    EXPECT_EQ(lumo_flow_risk_is_set(flow.f, R_MALFORMED_PACKET), *c.risk != 0);
    if (*c.risk) {
      EXPECT_NE(risk_text(flow.f).find(c.risk), std::string::npos) << risk_text(flow.f);
    }
  }
}

// The entropy of an ICMP body counts only what the capture holds.
TEST(NonTcpUdp, IcmpEntropyOfTheCapturedBody) {
  WebModule mod;
  std::string body;
  // 37 is odd, so i*37 modulo 256 gives 64 different bytes. The packet is then cut to 32 of them,
  // each appearing once, whose entropy is log2(32) = 5 bits.
  for (int i = 0; i < 64; i++) body += static_cast<char>(i * 37);
  Bytes packet = ipv4(1, icmp(8, 0, body));
  packet.resize(20 + 8 + 32);
  Flow flow;
  flow.feed(mod.m, packet);
  ASSERT_EQ(flow.f->app_protocol, P_ICMP);
  EXPECT_FLOAT_EQ(flow.f->entropy, 5.0f);  // 32 distinct bytes

  // With dpi.compute_entropy set to 0, the flow is still classified but its entropy stays 0.
  WebModule off({{nullptr, "dpi.compute_entropy", "0"}});
  Flow quiet;
  quiet.feed(off.m, packet);
  EXPECT_EQ(quiet.f->app_protocol, P_ICMP);
  EXPECT_EQ(quiet.f->entropy, 0.0f);
}

TEST(NonTcpUdp, DisabledProtocolStaysUnclassified) {
  // Disabling GRE leaves its flow at 0, while ICMP in the same module still classifies.
  WebModule mod({{"GRE", "enable", "0"}});
  Flow gre;
  gre.feed(mod.m, ipv4(47, Bytes(24, 0)));
  EXPECT_EQ(gre.f->app_protocol, 0);
  EXPECT_TRUE(is_excluded(mod.m, gre.f, P_ICMP));
  Flow ping;
  ping.feed(mod.m, ipv4(1, icmp(8, 0, "abcdefgh")));
  EXPECT_EQ(ping.f->app_protocol, P_ICMP);
}

}  // namespace
