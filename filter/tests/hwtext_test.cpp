/*
 * Tests that turn tressel_rule lists into filter text for network adapters, in Fiberblaze
 * expressions and in NTPL statements, and the small text helpers behind them. R zero-fills a rule
 * and sets fields through chained calls. fb links a vector of rules through next and renders them,
 * turning a failure into the name of its errno. ntpl renders one rule and collects each statement
 * through a callback. Each case compares exact text, or expects EOPNOTSUPP for rules the text
 * cannot express exactly, or ENOSPC when the buffer is too small.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tressel.h"

namespace {

// A rule built field by field; addresses in dotted or IPv6 text.
struct R {
  // Zeroed by the constructor, so every field a test does not set reads as 0 (no VLAN, no
  // protocol, no negation, empty masks).
  tressel_rule r;
  R() { memset(&r, 0, sizeof r); }
  R &l4(uint8_t p) { r.l4_proto = p; return *this; }
  R &both() { r.bidirectional = 1; return *this; }
  R &vlan(uint16_t id) { r.vlan = 1; r.vlan_id = id; return *this; }
  R &src(const char *a, int len) { return ip(a, len, true); }
  R &dst(const char *a, int len) { return ip(a, len, false); }
  // Both ends are stored in network byte order and are inclusive: sport(80, 80) renders as "= 80".
  R &sport(uint16_t lo, uint16_t hi) { r.src_port_low = htons(lo); r.src_port_high = htons(hi); return *this; }
  R &dport(uint16_t lo, uint16_t hi) { r.dst_port_low = htons(lo); r.dst_port_high = htons(hi); return *this; }
  // Sets ip_version from whether the text has a colon, then writes address and mask into the
  // 16-byte v6 slots even for IPv4, whose address fills the first four bytes.
  R &ip(const char *a, int len, bool is_src) {
    bool v6 = strchr(a, ':');
    r.ip_version = v6 ? 6 : 4;
    uint8_t addr[16] = {0}, mask[16] = {0};
    inet_pton(v6 ? AF_INET6 : AF_INET, a, addr);
    // Sets the first len bits of the mask, most significant bit first: len 8 gives ff 00 ..., len
    // 10 gives ff c0 00 ...
    for (int i = 0; i < len; i++) mask[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    memcpy(is_src ? r.src_ip.v6 : r.dst_ip.v6, addr, 16);
    memcpy(is_src ? r.src_ip_mask.v6 : r.dst_ip_mask.v6, mask, 16);
    return *this;
  }
};

// Takes the rules by value, so the next links point into this copy; the vector is not resized
// after linking, so those pointers stay valid for the call.
std::string fb(std::vector<R> rules, size_t size = 1024) {
  for (size_t i = 0; i + 1 < rules.size(); i++) rules[i].r.next = &rules[i + 1].r;
  // Prefilled with 'X', so a byte the renderer did not write does not look like output.
  std::vector<char> buf(size, 'X');
  // Cleared so a failure that sets no errno reads as "ERROR" rather than a stale code.
  errno = 0;
  if (!tressel_rules_to_fiberblaze(rules.empty() ? nullptr : &rules[0].r, buf.data(), size))
    return errno == ENOSPC ? "ENOSPC" : errno == EOPNOTSUPP ? "EOPNOTSUPP" : "ERROR";
  return buf.data();
}

TEST(Fiberblaze, RulesRenderExactly) {
  struct Row {
    std::vector<R> rules;
    const char *text;
  };
  // A source range renders with bounds one outside each end: 1000..2000 becomes "> 999 and <
  // 2001". An upper end of 65535 drops the upper test. In the last row the second rule constrains
  // nothing, so the whole list renders as "".
  const Row rows[] = {
      {{R().l4(6).dport(80, 80)}, "((ip.protocol = 6) and (tcp.dst = 80))"},
      {{R().src("10.0.0.0", 8)}, "(ip.src = 10.0.0.0/8)"},
      {{R().src("10.1.2.3", 8)}, "(ip.src = 10.0.0.0/8)"},  // the address is written masked
      {{R().src("10.0.0.0", 8).dst("192.168.1.7", 32)}, "(ip.src = 10.0.0.0/8) and (ip.dst = 192.168.1.7/32)"},
      {{R().l4(17).sport(53, 53), R().l4(6).dport(22, 22)},
       "(((ip.protocol = 17) and (udp.src = 53)) or ((ip.protocol = 6) and (tcp.dst = 22)))"},
      {{}, ""},
      {{R().vlan(5)}, "(vlan.id = 5)"},
      {{R().vlan(5).l4(1)}, "((vlan.id = 5) and (ip.protocol = 1))"},
      {{R().l4(47)}, "(ip.protocol = 47)"},
      // Port ranges keep both end ports; without a protocol both TCP and UDP.
      {{R().l4(6).sport(1000, 2000)}, "((ip.protocol = 6) and (tcp.src > 999 and tcp.src < 2001))"},
      {{R().l4(17).dport(1024, 65535)}, "((ip.protocol = 17) and (udp.dst > 1023))"},
      {{R().sport(1000, 2000)}, "((tcp.src > 999 and tcp.src < 2001) or (udp.src > 999 and udp.src < 2001))"},
      {{R().dport(80, 80)}, "((tcp.dst = 80) or (udp.dst = 80))"},
      // A bidirectional rule also matches with the sides exchanged.
      {{R().src("1.1.1.1", 32).both()}, "((ip.src = 1.1.1.1/32) or (ip.dst = 1.1.1.1/32))"},
      {{R().l4(6).sport(80, 80).both()},
       "(((ip.protocol = 6) and (tcp.src = 80)) or ((ip.protocol = 6) and (tcp.dst = 80)))"},
      {{R().dport(53, 53).both()},
       "((tcp.dst = 53) or (udp.dst = 53) or (tcp.src = 53) or (udp.src = 53))"},
      // IPv6 with and without a prefix.
      {{R().src("fe80::1", 128)},
       "(ip6.src = FE:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01)"},
      {{R().dst("2001:db8::", 32)},
       "(ip6.dst = 20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:00:00/32)"},
      // A rule that constrains nothing lets the whole list pass everything.
      {{R().l4(6), R()}, ""},
  };
  // Each row uses the default 1024-byte buffer.
  for (const Row &row : rows) EXPECT_EQ(fb(row.rules), row.text);
}

// Each rule here has a field the Fiberblaze text has no exact term for: negation, a nonzero MAC
// byte, GTP, MPLS, a byte match, a mask that is not a prefix, or an IP version with no address.
TEST(Fiberblaze, RulesThatCannotBeExactAreRefused) {
  R neg = R().l4(6);
  neg.r.not_rule = 1;
  R mac = R();
  mac.r.src_mac[5] = 1;
  R gtp = R();
  gtp.r.gtp = 1;
  R mpls = R();
  mpls.r.mpls = 1;
  mpls.r.mpls_label = 3;
  R bytes = R();
  tressel_byte_match m = {};
  bytes.r.byte_match = &m;
  R odd_mask = R().src("10.0.0.0", 8);
  odd_mask.r.src_ip_mask.v6[2] = 0xff;  // 255.0.255.0
  R version_only = R();
  version_only.r.ip_version = 4;
  for (R *r : {&neg, &mac, &gtp, &mpls, &bytes, &odd_mask, &version_only})
    EXPECT_EQ(fb({*r}), "EOPNOTSUPP");
  // Protocol 132 with a port is refused, while l4(47) alone renders as a plain protocol term.
  EXPECT_EQ(fb({R().l4(132).dport(1, 1)}), "EOPNOTSUPP");
  // One refused rule refuses the whole list, even after a rule that renders.
  EXPECT_EQ(fb({R().l4(6), neg}), "EOPNOTSUPP");
}

TEST(Fiberblaze, TooSmallBufferIsAnError) {
  const std::vector<R> one = {R().l4(6).dport(80, 80)};
  const std::string full = "((ip.protocol = 6) and (tcp.dst = 80))";
  // The buffer needs room for the 38 characters plus the terminator; one byte less gives ENOSPC.
  EXPECT_EQ(fb(one, full.size() + 1), full);
  EXPECT_EQ(fb(one, full.size()), "ENOSPC");
  EXPECT_EQ(fb(one, 1), "ENOSPC");
  // The one-rule form appends to what is there.
  char buf[64] = "x or ";
  // The single-rule form appends after the text already in buf and returns 0 on success.
  EXPECT_EQ(tressel_rule_to_fiberblaze(buf, sizeof buf, &one[0].r), 0);
  EXPECT_STREQ(buf, ("x or " + full).c_str());
  // A second append would need 5 + 38 + 38 = 81 characters in 64 bytes, so it returns -1.
  EXPECT_EQ(tressel_rule_to_fiberblaze(buf, sizeof buf, &one[0].r), -1);
  EXPECT_EQ(errno, ENOSPC);
}

// n is the renderer's return value, buf its text when n > 0, and lines the statements given to the
// callback.
struct Ntpl {
  int n;
  std::string buf;
  std::vector<std::string> lines;
};

// Callback that appends each statement to the vector passed as user.
void collect(void *user, const char *text) { static_cast<std::vector<std::string> *>(user)->push_back(text); }

Ntpl ntpl(const R &r, uint8_t stream = 1, uint8_t port = 0, size_t cap = 1024) {
  Ntpl out;
  std::vector<char> buf(cap, 'X');
  out.n = tressel_rule_to_ntpl(stream, port, &out.lines, buf.data(), cap, &r.r, collect);
  // Only a positive count copies the buffer, so a refused or cut rule leaves buf empty.
  if (out.n > 0) out.buf = buf.data();
  return out;
}

TEST(Ntpl, StatementsRenderExactly) {
  struct Row {
    R rule;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {R().l4(6).dport(80, 80), {"Assign[StreamId = 1] = Port == 0 AND (Layer4Protocol == TCP) AND mTcpDestPort == 80"}},
      {R().l4(1), {"Assign[StreamId = 1] = Port == 0 AND (Layer4Protocol == ICMP)"}},
      {R().l4(17).sport(1000, 2000),
       {"Assign[StreamId = 1] = Port == 0 AND (Layer4Protocol == UDP) AND mUdpSrcPort == (1000..2000)"}},
      {R().src("10.1.0.0", 16).dst("1.2.3.4", 32),
       {"Assign[StreamId = 1] = Port == 0 AND mIPv4SrcAddr == [10.1.0.0/16] AND mIPv4DestAddr == [1.2.3.4]"}},
      {R().dst("fe80::", 10),
       {"Assign[StreamId = 1] = Port == 0 AND mIPv6DestAddr == [FE:80:00:00:00:00:00:00:00:00:00:00:00:00:00:00/10]"}},
      // Ports without a protocol: one statement per protocol, no undefined macro.
      {R().sport(80, 80),
       {"Assign[StreamId = 1] = Port == 0 AND (Layer4Protocol == TCP) AND mTcpSrcPort == 80",
        "Assign[StreamId = 1] = Port == 0 AND (Layer4Protocol == UDP) AND mUdpSrcPort == 80"}},
      // Bidirectional: a second Assign with the sides exchanged.
      {R().src("1.1.1.1", 32).both(),
       {"Assign[StreamId = 1] = Port == 0 AND mIPv4SrcAddr == [1.1.1.1]",
        "Assign[StreamId = 1] = Port == 0 AND mIPv4DestAddr == [1.1.1.1]"}},
      {R(), {"Assign[StreamId = 1] = Port == 0"}},
  };
  for (const Row &row : rows) {
    Ntpl n = ntpl(row.rule);
    EXPECT_EQ(n.n, (int)row.lines.size());
    EXPECT_EQ(n.lines, row.lines);
    std::string joined;
    // Statements in the buffer are joined by single newlines, with none after the last.
    for (const auto &l : row.lines) joined += (joined.empty() ? "" : "\n") + l;
    EXPECT_EQ(n.buf, joined);
  }
  // Stream and port values appear in the text as given, here 255 and 7.
  Ntpl n = ntpl(R().l4(6), 255, 7);
  EXPECT_EQ(n.buf, "Assign[StreamId = 255] = Port == 7 AND (Layer4Protocol == TCP)");
  // The callback is optional.
  char buf[128];
  R tcp = R().l4(6);
  // With a null callback and user the return value is still the statement count.
  EXPECT_EQ(tressel_rule_to_ntpl(1, 0, nullptr, buf, sizeof buf, &tcp.r, nullptr), 1);
}

TEST(Ntpl, RefusedOrTooSmall) {
  // A VLAN id has no NTPL term here, nor has a protocol other than TCP/UDP/ICMP.
  EXPECT_EQ(ntpl(R().vlan(5)).n, -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(ntpl(R().l4(47)).n, -1);
  // ICMP with a port is refused, as is any protocol other than TCP, UDP or ICMP.
  EXPECT_EQ(ntpl(R().l4(1).dport(1, 1)).n, -1);
  R neg = R().l4(6);
  neg.r.not_rule = 1;
  EXPECT_EQ(ntpl(neg).n, -1);
  // Nothing is handed over when the text does not fit.
  const std::string one = "Assign[StreamId = 1] = Port == 0 AND (Layer4Protocol == TCP) AND mTcpSrcPort == 80";
  Ntpl fits = ntpl(R().l4(6).sport(80, 80), 1, 0, one.size() + 1);
  EXPECT_EQ(fits.n, 1);
  Ntpl cut = ntpl(R().l4(6).sport(80, 80), 1, 0, one.size());
  EXPECT_EQ(cut.n, -1);
  EXPECT_EQ(errno, ENOSPC);
  // When the text does not fit, the callback receives no statement at all.
  EXPECT_TRUE(cut.lines.empty());
  // A bidirectional rule yields two statements; ten spare bytes fit the first but not both, and
  // the first is still not handed over.
  Ntpl half = ntpl(R().l4(6).sport(80, 80).both(), 1, 0, one.size() + 10);
  EXPECT_EQ(half.n, -1);
  EXPECT_TRUE(half.lines.empty());
}

TEST(Ntpl, MacrosInOrder) {
  std::vector<std::string> lines;
  tressel_ntpl_macros(&lines, collect);
  // Eight macro definitions in a fixed order; the first, fourth and last are checked exactly.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "DefineMacro(\"mUdpSrcPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=0;DataType=ByteStr2]\")");
  EXPECT_EQ(lines[3], "DefineMacro(\"mTcpDestPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=2;DataType=ByteStr2]\")");
  EXPECT_EQ(lines[7], "DefineMacro(\"mIPv6DestAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=24;DataType=IPv6Addr]\")");
  // A null user and callback are accepted.
  tressel_ntpl_macros(nullptr, nullptr);
}

TEST(Text, HelpersFormatAndDetectCuts) {
  char buf[32];
  // Takes the address as an integer with the first octet in the top byte: 0xC0A80001 gives
  // 192.168.0.1.
  char *s = tressel_ipv4_to_string(0xC0A80001, buf, sizeof buf);
  EXPECT_STREQ(s, "192.168.0.1");
  // The string is written backwards from the end of buf, so it ends just before the last byte and
  // the returned pointer is its start.
  EXPECT_EQ(s + strlen(s), buf + sizeof buf - 1);
  EXPECT_STREQ(tressel_ipv4_to_string(0, buf, 16), "0.0.0.0");
  EXPECT_STREQ(tressel_ipv4_to_string(0xffffffff, buf, 16), "255.255.255.255");
  uint8_t mac[6] = {0, 0x1a, 0xff, 3, 4, 5};
  char m[18];
  EXPECT_STREQ(tressel_mac_to_string(mac, m), "00:1A:FF:03:04:05");
  char t[16] = "";
  // A zero index writes the term alone; index 1 joins with " and ".
  EXPECT_EQ(tressel_append_term(t, sizeof t, 0, 0, "(a)"), 0);
  EXPECT_EQ(tressel_append_term(t, sizeof t, 1, 0, "(b)"), 0);
  EXPECT_STREQ(t, "(a) and (b)");
  // A fourth argument of 1 gives " AND"; here the joiner fits the 16 bytes (15 characters) but "
  // (c)" does not, so the call returns -1 with the joiner already written.
  EXPECT_EQ(tressel_append_term(t, sizeof t, 2, 1, "(c)"), -1);
  EXPECT_STREQ(t, "(a) and (b) AND");
}

}  // namespace
