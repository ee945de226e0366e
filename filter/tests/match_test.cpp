/*
 * Tests that match parsed filter trees against packet header records with tressel_match,
 * tressel_match_with_arg and tressel_match_partial. Rec zero-fills a tressel_pkt_info and fills
 * its outer or inner layer, MACs, VLAN tags, L7 ids and device ids through chained setters. The
 * Match fixture turns the matching switches on or off around each case and restores the defaults
 * afterwards and in TearDown, so a switch cannot carry over into the next case. The callback tests
 * count their calls through the argument pointer to check local/remote decisions, custom fields
 * and short-circuit evaluation. The last group marks fields of a record unknown and expects an
 * undecided result unless the rest of the tree decides the packet.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tressel.h"

namespace {

// A header record from a few words; the layer fields fill the outer layer,
// "i" before them the inner one.
struct Rec {
  // Zeroed, so untouched fields (VLAN tags, ports, ids, unknown bits) read as 0.
  tressel_pkt_info p;
  Rec() { memset(&p, 0, sizeof p); }
  // Parses the text into a 16-byte slot and sets the layer's ethertype and IP version to agree
  // with it.
  static void addr(tressel_pkt_layer &l, uint8_t *a, const char *text) {
    bool v6 = strchr(text, ':');
    ASSERT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, text, a), 1) << text;
    // 0x86DD is the IPv6 ethertype and 0x0800 the IPv4 one.
    l.eth_type = v6 ? 0x86DD : 0x0800;
    l.ip_version = v6 ? 6 : 4;
  }
  Rec &ip(const char *s, const char *d, bool inner = false) {
    tressel_pkt_layer &l = inner ? p.inner : p.outer;
    addr(l, l.src_ip.v6, s);
    addr(l, l.dst_ip.v6, d);
    return *this;
  }
  Rec &l4(uint8_t proto, uint16_t sport, uint16_t dport, bool inner = false) {
    tressel_pkt_layer &l = inner ? p.inner : p.outer;
    l.l4_proto = proto;
    // Ports are stored in network byte order.
    l.src_port = htons(sport);
    l.dst_port = htons(dport);
    return *this;
  }
  // Sets only the outer ethertype and leaves the IP version at 0, giving a non-IP record such as
  // ARP (0x0806).
  Rec &eth(uint16_t type) {
    p.outer.eth_type = type;
    return *this;
  }
  Rec &mac(const uint8_t s[6], const uint8_t d[6]) {
    memcpy(p.src_mac, s, 6);
    memcpy(p.dst_mac, d, 6);
    return *this;
  }
  // Two VLAN tags; the tests treat 0 as no tag, since a record with both tags 0 fails "vlan".
  Rec &vlan(uint16_t a, uint16_t b) {
    p.vlan_id = a;
    p.vlan_id_2 = b;
    return *this;
  }
  Rec &l7(uint16_t master, uint16_t app) {
    p.master_l7_proto = master;
    p.app_l7_proto = app;
    return *this;
  }
  Rec &ids(uint16_t dev, uint16_t ifc) {
    p.device_id = dev;
    p.interface_id = ifc;
    return *this;
  }
};

const uint8_t kMacA[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kMacB[6] = {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};

// Bit flags combined into Case.switches. NONE leaves MAC, L4, L7 and inner matching on and IPv6
// low-word matching off, so V6LOW is the one switch that turns a check on.
enum Switch { NONE = 0, MAC_OFF = 1, V6LOW = 2, L4_OFF = 4, L7_OFF = 8, INNER_OFF = 16 };

struct Case {
  const char *filter;
  Rec rec;
  int switches;
  int want;
};

class Match : public ::testing::Test {
 protected:
  // Resets the switches even when an ASSERT ended run partway through a case.
  void TearDown() override { apply(NONE); }
  static void apply(int s) {
    // Each setter gets nullptr in place of a tree.
    tressel_set_mac_match(nullptr, !(s & MAC_OFF));
    // The masked value is passed directly, so V6LOW enables the check as 2 rather than 1.
    tressel_set_ipv6_low32_match(nullptr, s & V6LOW);
    tressel_set_l4proto_match(nullptr, !(s & L4_OFF));
    tressel_set_l7proto_match(nullptr, !(s & L7_OFF));
    tressel_set_inner_match(nullptr, !(s & INNER_OFF));
  }
  static void run(const Case *cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const Case &c = cases[i];
      tressel_tree *t = tressel_parse(c.filter, nullptr);
      ASSERT_NE(t, nullptr) << c.filter;
      apply(c.switches);
      EXPECT_EQ(tressel_match(t, &c.rec.p) ? 1 : 0, c.want) << "case " << i << ": " << c.filter;
      // Reset right after each case so the next one starts from the defaults.
      apply(NONE);
      tressel_free(t);
    }
  }
};

TEST_F(Match, EveryKindAndSwitch) {
  const Rec tcp4 = Rec().ip("1.1.1.1", "2.2.2.2").l4(6, 1234, 80);
  const Rec udp4 = Rec().ip("1.1.1.1", "2.2.2.2").l4(17, 5353, 80);
  const Rec v6 = Rec().ip("fe80::1", "2001:db8::5").l4(6, 443, 5000);
  const Rec v6other = Rec().ip("2001:db8:1:2:3:4:0:1", "::2").l4(17, 1, 2);
  const Rec arp = Rec().eth(0x0806).mac(kMacA, kMacB);
  const Rec tunnel = Rec().ip("10.0.0.1", "10.0.0.2").l4(17, 2152, 2152).ip("9.9.9.9", "8.8.8.8", true).l4(6, 7, 8, true);
  // With V6LOW only the last 32 bits are compared: v6other's source ends in 0:1 like fe80::1, so
  // "src host fe80::1" matches. A bypassed primitive counts as matching, so its negation fails
  // ("not ether host" with MAC_OFF). L4_OFF skips the protocol compare but not the IP version, so
  // "ip proto 6" still fails on an IPv6 record. A port range matches on either port: source 65535
  // fails 1000-2000 but destination 1500 matches.
  const Case cases[] = {
      // Empty tree, also negated, matches everything.
      {"", arp, NONE, 1},
      // Host, net, directions.
      {"host 1.1.1.1", tcp4, NONE, 1},
      {"host 2.2.2.2", tcp4, NONE, 1},
      {"host 3.3.3.3", tcp4, NONE, 0},
      {"src host 2.2.2.2", tcp4, NONE, 0},
      {"dst host 2.2.2.2", tcp4, NONE, 1},
      {"src or dst host 2.2.2.2", tcp4, NONE, 1},
      {"src and dst host 1.1.1.1", tcp4, NONE, 0},
      {"src and dst host 1.1.1.1", Rec().ip("1.1.1.1", "1.1.1.1"), NONE, 1},
      {"net 1.1", tcp4, NONE, 1},
      {"dst net 1.1.0.0/16", tcp4, NONE, 0},
      {"ip host 1.1.1.1", tcp4, NONE, 1},
      {"host 1.1.1.1", v6, NONE, 0},
      {"not host 1.2.3.4", arp, NONE, 1},
      {"not host 1.2.3.4", v6, NONE, 1},
      // IPv6, full and last word only.
      {"host fe80::1", v6, NONE, 1},
      {"src net fe80::/16", v6, NONE, 1},
      {"dst host fe80::1", v6, NONE, 0},
      {"host fe80::1", v6other, NONE, 0},
      {"src host fe80::1", v6other, V6LOW, 1},
      {"host fe80::1", tcp4, V6LOW, 0},
      // MAC, with and without the bypass.
      {"ether host 00:11:22:33:44:55", arp, NONE, 1},
      {"ether dst 00:11:22:33:44:55", arp, NONE, 0},
      {"ether src 66:77:88:99:aa:bb", arp, NONE, 0},
      {"ether host 00:00:00:00:00:01", arp, NONE, 0},
      {"ether host 00:00:00:00:00:01", arp, MAC_OFF, 1},
      {"not ether host 00:00:00:00:00:01", arp, MAC_OFF, 0},
      // Ports and ranges, the L4 test and its bypass.
      {"port 80", udp4, NONE, 1},
      {"tcp port 80", udp4, NONE, 0},
      {"tcp port 80", udp4, L4_OFF, 1},
      {"udp port 80", udp4, NONE, 1},
      {"sctp port 80", udp4, NONE, 0},
      {"src port 80", tcp4, NONE, 0},
      {"dst port 80", tcp4, NONE, 1},
      {"src and dst port 80", tcp4, NONE, 0},
      {"portrange 10-20", Rec().ip("1.1.1.1", "2.2.2.2").l4(6, 10, 99), NONE, 1},
      {"portrange 10-20", Rec().ip("1.1.1.1", "2.2.2.2").l4(6, 99, 20), NONE, 1},
      {"portrange 10-20", Rec().ip("1.1.1.1", "2.2.2.2").l4(6, 9, 21), NONE, 0},
      {"tcp portrange 1000-2000", Rec().l4(6, 65535, 1500), NONE, 1},
      // Protocols: ethertype compare, and L4 compare that the bypass skips.
      {"ip", tcp4, NONE, 1},
      {"ip", v6, NONE, 0},
      {"ip6", v6, NONE, 1},
      {"tcp", tcp4, NONE, 1},
      {"tcp", udp4, NONE, 0},
      {"tcp", udp4, L4_OFF, 1},
      {"proto 17", udp4, NONE, 1},
      {"ip6 proto 6", v6, NONE, 1},
      {"icmp", tcp4, NONE, 0},
      // The IP version of a protocol primitive: ip and ip6 hold for their
      // own version only, tcp/udp/proto for both.
      {"ip proto 6", v6, NONE, 0},
      {"ip6 proto 6", tcp4, NONE, 0},
      {"not ip6 proto 6", tcp4, NONE, 1},
      {"ip proto 17", udp4, NONE, 1},
      {"tcp", v6, NONE, 1},
      {"proto 6", v6, NONE, 1},
      {"ip6 proto 6", v6, L4_OFF, 1},
      {"ip proto 6", v6, L4_OFF, 0},
      // Ports belong to TCP, UDP and SCTP only.
      {"port 0", Rec().ip("1.1.1.1", "2.2.2.2").l4(1, 0, 0), NONE, 0},
      // VLAN ids: either tag; a bare vlan means the packet is tagged.
      {"vlan 10", Rec().vlan(5, 10), NONE, 1},
      {"vlan 10", Rec().vlan(10, 0), NONE, 1},
      {"vlan 10", Rec().vlan(5, 6), NONE, 0},
      {"vlan", Rec().vlan(5, 0), NONE, 1},
      {"vlan", Rec().vlan(5, 6), NONE, 1},
      {"vlan", tcp4, NONE, 0},
      {"vlan and udp port 80", udp4, NONE, 0},
      // Never matched in software.
      {"mpls 100", tcp4, NONE, 0},
      {"gtp", tunnel, NONE, 0},
      {"ip[0] = 69", tcp4, NONE, 0},
      {"not mpls 100", tcp4, NONE, 1},
      // L7 ids and the bypass.
      {"l7proto 7", Rec().l7(7, 0), NONE, 1},
      {"l7proto 7", Rec().l7(5, 7), NONE, 1},
      {"l7proto 7", Rec().l7(5, 6), NONE, 0},
      {"l7proto 7", Rec().l7(5, 6), L7_OFF, 1},
      // Device and interface ids.
      {"device 3", Rec().ids(3, 1), NONE, 1},
      {"device 3", Rec().ids(2, 3), NONE, 0},
      {"interface 3", Rec().ids(2, 3), NONE, 1},
      // Inner and outer layers, and the inner bypass.
      {"inner host 9.9.9.9", tunnel, NONE, 1},
      {"outer host 9.9.9.9", tunnel, NONE, 0},
      {"host 10.0.0.1", tunnel, NONE, 1},
      {"inner tcp dst port 8", tunnel, NONE, 1},
      {"inner port 2152", tunnel, NONE, 0},
      {"inner proto 6", tunnel, NONE, 1},
      {"inner proto 17", tunnel, NONE, 0},
      {"outer proto 17", tunnel, NONE, 1},
      {"inner host 1.1.1.1", tunnel, INNER_OFF, 1},
      {"inner port 1", tunnel, INNER_OFF, 1},
      {"not inner host 1.1.1.1", tunnel, INNER_OFF, 0},
      // Operators and precedence.
      {"port 80 and host 3.3.3.3", tcp4, NONE, 0},
      {"port 81 or host 2.2.2.2", tcp4, NONE, 1},
      {"not (port 81 or host 3.3.3.3)", tcp4, NONE, 1},
      {"port 81 or port 80 and host 3.3.3.3", tcp4, NONE, 0},
      {"custom 1", tcp4, NONE, 0},
  };
  // The case count comes from the array size.
  run(cases, sizeof cases / sizeof cases[0]);
}

// Calls "local" an IPv4 address whose first byte is 10 or an IPv6 one whose first byte is 0xfd,
// and counts its calls when arg is set.
int is_local(const void *addr, uint8_t version, void *arg) {
  if (arg) ++*static_cast<int *>(arg);
  const uint8_t *a = static_cast<const uint8_t *>(addr);
  return version == 4 ? a[0] == 10 : a[0] == 0xfd;
}

// Only the field "app" with value "web" matches; each call is counted when arg is set.
int field_equals(const char *name, const char *value, void *arg) {
  if (arg) ++*static_cast<int *>(arg);
  return std::string(name) == "app" && std::string(value) == "web";
}

TEST_F(Match, CallbacksDecideLocalRemoteAndCustomFields) {
  struct Row {
    const char *filter;
    Rec rec;
    int want;
  };
  const Row rows[] = {
      {"src local", Rec().ip("10.0.0.1", "8.8.8.8"), 1},
      {"dst local", Rec().ip("10.0.0.1", "8.8.8.8"), 0},
      {"src or dst local", Rec().ip("8.8.8.8", "10.0.0.1"), 1},
      {"src and dst local", Rec().ip("10.0.0.1", "8.8.8.8"), 0},
      {"src and dst local", Rec().ip("10.0.0.1", "10.9.9.9"), 1},
      {"src or dst remote", Rec().ip("10.0.0.1", "10.9.9.9"), 0},
      {"proto remote", Rec().ip("10.0.0.1", "8.8.8.8"), 1},
      {"proto local", Rec().ip("8.8.8.8", "9.9.9.9"), 0},
      {"dst remote", Rec().ip("10.0.0.1", "8.8.8.8"), 1},
      {"src and dst remote", Rec().ip("10.0.0.1", "8.8.8.8"), 0},
      {"src local", Rec().ip("fd00::1", "2001:db8::1"), 1},
      {"src remote", Rec().ip("fd00::1", "2001:db8::1"), 0},
      {"src local", Rec().eth(0x0806), 0},
      {"app \"web\"", Rec(), 1},
      {"app \"mail\"", Rec(), 0},
      {"app 12", Rec(), 0},
  };
  for (const Row &r : rows) {
    tressel_tree *t = tressel_parse(r.filter, nullptr);
    ASSERT_NE(t, nullptr) << r.filter;
    // Without callbacks: local/remote always match, custom fields never.
    bool custom = t->root->qualifiers.address == TRESSEL_KIND_CUSTOM;
    EXPECT_EQ(tressel_match(t, &r.rec.p) ? 1 : 0, custom ? 0 : 1) << r.filter;
    tressel_set_local_remote_callback(t, is_local);
    tressel_set_custom_field_callback(t, field_equals);
    int calls = 0;
    // The calls counter is handed to the callbacks as their arg.
    EXPECT_EQ(tressel_match_with_arg(t, &r.rec.p, &calls) ? 1 : 0, r.want) << r.filter;
    tressel_free(t);
  }
}

// An "or" stops at the first true operand and an "and" at the first false one, so each tree calls
// field_equals once.
TEST_F(Match, AndOrShortCircuit) {
  tressel_tree *t = tressel_parse("app \"web\" or app \"x\"", nullptr);
  ASSERT_NE(t, nullptr);
  tressel_set_custom_field_callback(t, field_equals);
  Rec r;
  int calls = 0;
  EXPECT_TRUE(tressel_match_with_arg(t, &r.p, &calls));
  EXPECT_EQ(calls, 1);
  tressel_free(t);
  t = tressel_parse("app \"x\" and app \"web\"", nullptr);
  tressel_set_custom_field_callback(t, field_equals);
  calls = 0;
  EXPECT_FALSE(tressel_match_with_arg(t, &r.p, &calls));
  EXPECT_EQ(calls, 1);
  tressel_free(t);
}

// Records built from index digests lack fields: a primitive on one of them
// leaves the packet undecided, through negations and nesting, unless the
// rest of the tree decides it anyway.
TEST_F(Match, PartialRecordsLeaveWhatTheyCannotTellUndecided) {
  // The three results of tressel_match_partial.
  const int U = TRESSEL_UNDECIDED, T = TRESSEL_MATCH, F = TRESSEL_NO_MATCH;
  // Marks MAC, VLAN tags and raw bytes unknown for the whole record; with adds per-layer unknown
  // bits to the outer layer.
  auto digest = [](Rec r) {
    r.p.unknown = TRESSEL_UNKNOWN_MAC | TRESSEL_UNKNOWN_TAGS | TRESSEL_UNKNOWN_BYTES;
    return r;
  };
  auto with = [](Rec r, uint8_t bits) {
    r.p.outer.unknown |= bits;
    return r;
  };
  const Rec tcp4 = digest(Rec().ip("1.1.1.1", "2.2.2.2").l4(6, 1234, 80));
  // A UDP record with ports 0 and PORT0 unknown: "udp port 53" is decided false, while "port 0"
  // stays undecided.
  const Rec frag = with(digest(Rec().ip("1.1.1.1", "2.2.2.2").l4(17, 0, 0)), TRESSEL_UNKNOWN_PORT0);
  // Only the low 32 bits of the IPv6 addresses are known: 2001:db8::1 agrees there and stays
  // undecided, while 2001:db8::3 differs there and is decided false.
  const Rec v6 = with(digest(Rec().ip("2001:db8::1", "2001:db8::2").l4(17, 53, 53)), TRESSEL_UNKNOWN_V6_HIGH);
  const Rec no_ip = with(digest(Rec()), TRESSEL_UNKNOWN_NET);       // ARP, or a header that did not parse
  const Rec no_l4 = with(digest(Rec().ip("1.1.1.1", "2.2.2.2")), TRESSEL_UNKNOWN_L4);
  struct Row {
    const char *filter;
    Rec rec;
    int want;
  } rows[] = {
      {"ether src 00:11:22:33:44:55", tcp4, U},
      {"not ether src 00:11:22:33:44:55", tcp4, U},
      {"not (host 1.1.1.1 and not ether dst 00:11:22:33:44:55)", tcp4, U},
      {"host 9.9.9.9 and ether src 00:11:22:33:44:55", tcp4, F},  // decided by the host
      {"port 80 or ether src 00:11:22:33:44:55", tcp4, T},
      {"tcp[13] & 2 != 0", tcp4, U},
      {"not ip[0] = 69", tcp4, U},
      {"vlan", tcp4, U},
      {"host 1.1.1.1", no_ip, U},                                     // ARP's addresses
      {"ip host 1.1.1.1", no_ip, U},
      {"not net 10.0.0.0/8", no_ip, U},
      {"ether proto 0x0806", no_ip, U},
      {"ether proto 0x0806", tcp4, F},
      {"ip", tcp4, T},
      {"ip6", tcp4, F},
      {"tcp", no_l4, U},
      {"ip6 proto 6", no_l4, F},
      {"port 80", no_l4, U},
      {"host 1.1.1.1", no_l4, T},
      {"udp port 53", frag, F},                                       // a later fragment has no ports
      {"port 0", frag, U},
      {"udp", frag, T},
      {"host 2001:db8::1", v6, U},                                    // agrees on the low word only
      {"host 2001:db8::3", v6, F},
      {"not host 2001:db8::3", v6, T},
      {"host 1.1.1.1", v6, F},
      {"ip6 proto 17 and port 53", v6, T},
  };
  for (const Row &r : rows) {
    tressel_tree *t = tressel_parse(r.filter, nullptr);
    ASSERT_NE(t, nullptr) << r.filter;
    // No argument is passed to callbacks here.
    EXPECT_EQ(tressel_match_partial(t, &r.rec.p, nullptr), r.want) << r.filter;
    tressel_free(t);
  }
  // A complete record decides every primitive as tressel_match does.
  tressel_tree *t = tressel_parse("not ether src 00:11:22:33:44:55", nullptr);
  // With no unknown bits the MAC is decided, and the source kMacA matches, so the negation is a
  // definite no-match.
  const Rec full = Rec().ip("1.1.1.1", "2.2.2.2").mac(kMacA, kMacB);
  EXPECT_EQ(tressel_match_partial(t, &full.p, nullptr), F);
  tressel_free(t);
}

TEST_F(Match, EmptyNodeIgnoresItsNegation) {
  tressel_tree *t = tressel_parse("", nullptr);
  ASSERT_NE(t, nullptr);
  // The negation is set directly on the parsed empty root; an empty node still matches.
  t->root->not_rule = 1;
  Rec r;
  EXPECT_TRUE(tressel_match(t, &r.p));
  t->root->type = 9;  // unknown node types never match, negated or not
  EXPECT_FALSE(tressel_match(t, &r.p));
  tressel_free(t);
}

}  // namespace
