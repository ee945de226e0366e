/*
 * Tests how parse trees become rule lists, rule blocks and merged rules. rule_text renders a rule
 * as its set fields in a fixed order, and the plain and blocks helpers run each generator with
 * stdout captured, because refusals and conflicts are reported there as debug lines. Each helper
 * parses, generates, captures the output, frees the rules and then the tree. Other tests check
 * tressel_check_hw_constraints, which writes node levels and all_negated, the layout of packed
 * blocks, and tressel_rules_merge and tressel_rules_cross_merge on hand-built rules.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tressel.h"

namespace {

// Formats a 16-byte address and its mask with inet_ntop. For version 4 only the first four bytes
// are read. Both are first copied into plain local arrays.
std::string addr(int version, const uint8_t *a, const uint8_t *m) {
  char x[64], y[64];
  uint8_t ab[16], mb[16];
  memcpy(ab, a, 16);
  memcpy(mb, m, 16);
  int af = version == 6 ? AF_INET6 : AF_INET;
  inet_ntop(af, ab, x, sizeof x);
  inet_ntop(af, mb, y, sizeof y);
  return std::string(x) + "/" + y;
}

// Only the fields that are set, in a fixed order.
std::string rule_text(const tressel_rule *r) {
  // A field counts as set when it is non-zero, so all-zero fields are left out of the text.
  std::ostringstream o;
  static const uint8_t zero[16] = {0};
  if (r->not_rule) o << " not";
  if (r->bidirectional) o << " both";
  if (r->l4_proto) o << " l4=" << int(r->l4_proto);
  if (r->ip_version) o << " v" << int(r->ip_version);
  if (r->gtp) o << " gtp";
  if (r->vlan) o << " vlan=" << r->vlan_id;
  if (r->mpls) o << " mpls=" << r->mpls_label;
  // Only the last MAC byte is printed, in hex, so the tests use MACs that differ in that byte
  // ("smac=5").
  if (memcmp(r->src_mac, zero, 6)) o << " smac=" << std::hex << int(r->src_mac[5]) << std::dec;
  if (memcmp(r->dst_mac, zero, 6)) o << " dmac=" << std::hex << int(r->dst_mac[5]) << std::dec;
  // IPv4 addresses occupy the first 4 bytes of the union and IPv6 addresses all 16, so only that
  // many bytes are compared with zero.
  int n = r->ip_version == 6 ? 16 : 4;
  // An address is shown only when ip_version is set and the address is non-zero, so a mask alone
  // never appears.
  if (r->ip_version && memcmp(r->src_ip.v6, zero, n)) o << " src=" << addr(r->ip_version, r->src_ip.v6, r->src_ip_mask.v6);
  if (r->ip_version && memcmp(r->dst_ip.v6, zero, n)) o << " dst=" << addr(r->ip_version, r->dst_ip.v6, r->dst_ip_mask.v6);
  // Ports are stored in network order. A range is printed only when its low end is non-zero, the
  // rule's value for "any".
  if (r->src_port_low) o << " sport=" << ntohs(r->src_port_low) << "-" << ntohs(r->src_port_high);
  if (r->dst_port_low) o << " dport=" << ntohs(r->dst_port_low) << "-" << ntohs(r->dst_port_high);
  // Every byte match in the chain is printed in list order, since all of them must hold.
  for (const tressel_byte_match *b = r->byte_match; b; b = b->next)
    o << " byte=" << b->protocol << "[" << b->offset << "]&" << int(b->mask) << "op" << int(b->relop) << "=" << int(b->value);
  std::string s = o.str();
  // substr(1) drops the leading space of the first field. A rule with no fields set reads "any".
  return s.empty() ? "any" : s.substr(1);
}

// Walks the next links, so the rules appear in the order the generator chained them.
std::vector<std::string> list_text(const tressel_rule *r) {
  std::vector<std::string> v;
  for (; r; r = r->next) v.push_back(rule_text(r));
  return v;
}

// all_negated stays -1 when the parse failed and no tree was read.
struct Outcome {
  std::vector<std::string> rules;  // empty: no rule list
  std::string out;                 // debug lines printed
  int all_negated = -1;
};

// Captures stdout only around tressel_generate_rules, so parser output is not part of out. The
// rules are freed before the tree.
Outcome plain(const char *filter) {
  Outcome o;
  tressel_tree *t = tressel_parse(filter, nullptr);
  // EXPECT_NE does not stop the test, so a failed parse returns an empty Outcome.
  EXPECT_NE(t, nullptr) << filter;
  if (!t) return o;
  testing::internal::CaptureStdout();
  tressel_rule *r = tressel_generate_rules(t);
  // The library's debug output goes through C stdio, so it is flushed before the capture ends;
  // otherwise buffered lines could be missed.
  fflush(stdout);
  o.out = testing::internal::GetCapturedStdout();
  o.rules = list_text(r);
  o.all_negated = t->all_negated;
  tressel_rules_free(r);
  tressel_free(t);
  return o;
}

// Each rule is prefixed with the index of its block: rules sharing a prefix are alternatives, and
// the numbered blocks must all match.
Outcome blocks(const char *filter) {
  Outcome o;
  tressel_tree *t = tressel_parse(filter, nullptr);
  EXPECT_NE(t, nullptr) << filter;
  if (!t) return o;
  testing::internal::CaptureStdout();
  tressel_rule_blocks *b = tressel_generate_optimized_rules(t);
  fflush(stdout);
  o.out = testing::internal::GetCapturedStdout();
  int k = 0;
  // k counts blocks, so the first block is "0:".
  for (tressel_rule_blocks *x = b; x; x = x->next, k++)
    for (tressel_rule *r = x->rules; r; r = r->next) o.rules.push_back(std::to_string(k) + ": " + rule_text(r));
  tressel_rule_blocks_free(b);
  tressel_free(t);
  return o;
}

using Lines = std::vector<std::string>;

// An empty debug text matches any output, because find("") returns 0.
struct PlainCase {
  const char *filter;
  Lines rules;
  const char *debug;  // a message the debug output contains, or ""
};

TEST(Rules, PlainListsMergeAndRefuse) {
  const PlainCase cases[] = {
      {"host 1.1.1.1", {"both v4 src=1.1.1.1/255.255.255.255"}, ""},
      {"host 1.1.1.1 and port 80",
       {"v4 src=1.1.1.1/255.255.255.255 sport=80-80", "v4 dst=1.1.1.1/255.255.255.255 sport=80-80",
        "v4 src=1.1.1.1/255.255.255.255 dport=80-80", "v4 dst=1.1.1.1/255.255.255.255 dport=80-80"},
       ""},
      {"src host 1.1.1.1 and dst port 80", {"v4 src=1.1.1.1/255.255.255.255 dport=80-80"}, ""},
      {"host 1.1.1.1 or net 10.0/8", {"both v4 src=1.1.1.1/255.255.255.255", "both v4 src=10.0.0.0/255.0.0.0"}, ""},
      {"src and dst host 1.1.1.1", {"v4 src=1.1.1.1/255.255.255.255 dst=1.1.1.1/255.255.255.255"}, ""},
      {"tcp dst portrange 10-20", {"l4=6 dport=10-20"}, ""},
      {"ip6 src net 2001:db8::/32", {"v6 src=2001:db8::/ffff:ffff::"}, ""},
      {"ether src 00:00:00:00:00:05 and ether dst 00:00:00:00:00:06", {"smac=5 dmac=6"}, ""},
      {"udp and vlan 10", {"l4=17 vlan=10"}, ""},
      {"mpls 7 and gtp", {"gtp mpls=7"}, ""},
      {"tcp[13] = 2 and ip[0] & 0xf0 = 0x40", {"v4 byte=4[13]&255op0=2 byte=2[0]&240op0=64"}, ""},
      {"ip", {"v4"}, "Ethernet protocol cannot be compared with wildcard filters"},
      {"ip6 and host fe80::1",
       {"v6 src=fe80::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "v6 dst=fe80::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       ""},
      {"l7proto 7", {"any"}, ""},
      {"device 1 and src local", {"any"}, ""},
      {"", {"any"}, ""},
      // Conflicts.
      {"tcp and udp", {}, "Conflict merging filters on protocol"},
      {"tcp and tcp port 80", {}, "Conflict merging filters on protocol"},
      {"vlan 10 and vlan 10", {}, "Conflict merging filters on VLAN"},
      {"mpls 1 and mpls 2", {}, "Conflict merging filters on MPLS"},
      {"src host 1.1.1.1 and src host 2.2.2.2", {}, "Conflict merging filters on src ip"},
      {"dst host fe80::1 and dst host fe80::2", {}, "Conflict merging filters on dst ipv6"},
      {"ether src 00:00:00:00:00:01 and ether src 00:00:00:00:00:02", {}, "Conflict merging filters on src mac"},
      {"ether dst 00:00:00:00:00:01 and ether dst 00:00:00:00:00:02", {}, "Conflict merging filters on dst mac"},
      {"host 1.1.1.1 and host fe80::1", {}, ""},
      // A port conflict keeps the first range and the merge goes on.
      {"src port 80 and src port 81", {"sport=80-80"}, "Conflict merging filters on src port"},
      // Negated rules are listed, not merged.
      {"not host 1.1.1.1 and not host 2.2.2.2",
       {"not both v4 src=1.1.1.1/255.255.255.255", "not both v4 src=2.2.2.2/255.255.255.255"}, ""},
      // An inverted operator would load as its opposite.
      {"not (host 1.1.1.1 or host 2.2.2.2)", {}, "Negated operator subtree not supported with capture filters"},
      // Nesting limit 1.
      {"((host 1.1.1.1 or host 2.2.2.2) and port 80) and (port 1 or port 2)", {},
       "Too many nested levels (2) or different operators mixed: not supported with capture filters"},
  };
  for (const auto &c : cases) {
    Outcome o = plain(c.filter);
    EXPECT_EQ(o.rules, c.rules) << c.filter;
    EXPECT_NE(o.out.find(c.debug), std::string::npos) << c.filter << "\n" << o.out;
    // rfind with position 0 is a prefix test: any expected message must come in output that starts
    // with the rules debug tag.
    if (*c.debug) {
      EXPECT_EQ(o.out.rfind("[debug][rules:", 0), 0u) << o.out;
    }
  }
}

// Each row gives a filter, a nesting limit, the expected result, all_negated and the root's level.
// A root at level 1 passes with limit 1 and fails with limit 0. all_negated is 1 when every term
// is negated, and for the empty filter. It is 0 as soon as one term is not negated.
TEST(Rules, ConstraintCheckSetsLevelsAndAllNegated) {
  struct Row {
    const char *filter;
    int limit, ok, all_negated, root_level;
  };
  const Row rows[] = {
      {"(host 1.1.1.1 or host 2.2.2.2) and port 80", 1, 1, 0, 1},
      {"(host 1.1.1.1 or host 2.2.2.2) and port 80", 0, 0, 0, 1},
      {"((host 1.1.1.1 or host 2.2.2.2) and port 80) and (port 1 or port 2)", 1, 0, 0, 2},
      {"(port 1 and port 2) or (port 3 and port 4) or port 5", 0, 1, 0, 0},
      {"(port 1 or port 2) and (port 3 or port 4)", 1, 1, 0, 1},
      {"not host 1.1.1.1 and not host 2.2.2.2", 1, 1, 1, 0},
      {"not host 1.1.1.1 and host 2.2.2.2", 1, 1, 0, 0},
      {"", 1, 1, 1, 0},
  };
  for (const Row &r : rows) {
    tressel_tree *t = tressel_parse(r.filter, nullptr);
    ASSERT_NE(t, nullptr);
    // The check prints its reasons, and they are captured and dropped so the rows only compare the
    // return values.
    testing::internal::CaptureStdout();
    EXPECT_EQ(tressel_check_hw_constraints(t, r.limit), r.ok) << r.filter;
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(t->all_negated, r.all_negated) << r.filter;
    EXPECT_EQ(t->root->level, r.root_level) << r.filter;
    tressel_free(t);
  }
  testing::internal::CaptureStdout();
  // A null tree and a zero tree with a null root are both refused. The captured output of the two
  // calls must mention the empty subtree.
  EXPECT_EQ(tressel_check_hw_constraints(nullptr, 1), 0);
  tressel_tree empty = {};
  EXPECT_EQ(tressel_check_hw_constraints(&empty, 1), 0);
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Empty operator subtree"), std::string::npos);
}

// An AND of ORs becomes one block per OR operand. "(tcp or udp) and (port 1 or port 2) and vlan 5"
// gives blocks 0, 1 and 2. An AND with a single term merges that term into each rule instead:
// "port 1 and (host A or host B)" gives 2 hosts x 2 host sides x 2 port sides = 8 rules in block
// 0.
TEST(Rules, BlocksAndOfOrsAndMerges) {
  struct Row {
    const char *filter;
    Lines rules;
    const char *debug;
  };
  const Row rows[] = {
      {"(port 1 or port 2) and (host 1.1.1.1 or host 2.2.2.2)",
       {"0: both sport=1-1", "0: both sport=2-2", "1: both v4 src=1.1.1.1/255.255.255.255",
        "1: both v4 src=2.2.2.2/255.255.255.255"},
       ""},
      {"port 1 and (host 1.1.1.1 or host 2.2.2.2)",
       {"0: v4 src=1.1.1.1/255.255.255.255 sport=1-1", "0: v4 src=1.1.1.1/255.255.255.255 dport=1-1",
        "0: v4 dst=1.1.1.1/255.255.255.255 sport=1-1", "0: v4 dst=1.1.1.1/255.255.255.255 dport=1-1",
        "0: v4 src=2.2.2.2/255.255.255.255 sport=1-1", "0: v4 src=2.2.2.2/255.255.255.255 dport=1-1",
        "0: v4 dst=2.2.2.2/255.255.255.255 sport=1-1", "0: v4 dst=2.2.2.2/255.255.255.255 dport=1-1"},
       ""},
      {"tcp or udp or sctp", {"0: l4=6", "0: l4=17", "0: l4=132"}, ""},
      {"(tcp or udp) and (port 1 or port 2) and vlan 5",
       {"0: l4=6", "0: l4=17", "1: both sport=1-1", "1: both sport=2-2", "2: vlan=5"}, ""},
      {"", {"0: any"}, ""},
      {"tcp and (udp or sctp)", {}, "Error merging AND block into rule list"},
      // An OR over several blocks would change what passes: refused.
      {"((tcp or udp) and (port 1 or port 2)) or vlan 5", {},
       "OR of several rule blocks not supported with optimized rules"},
      {"vlan 5 or ((tcp or udp) and (port 1 or port 2))", {},
       "OR of several rule blocks not supported with optimized rules"},
      // Blocks carry no negation.
      {"not host 1.1.1.1", {}, "Negated filter not supported with optimized rules"},
      {"port 1 and not (port 2 or port 3)", {}, "Negated filter not supported with optimized rules"},
  };
  for (const Row &r : rows) {
    Outcome o = blocks(r.filter);
    EXPECT_EQ(o.rules, r.rules) << r.filter;
    EXPECT_NE(o.out.find(r.debug), std::string::npos) << r.filter << "\n" << o.out;
  }
}

// The blocks and their rules must lie in one allocation. The upper bound allows two block headers,
// four rules and alignment padding before each header. Byte-match records are allocated
// separately, so they are not range-checked.
TEST(Rules, PackedBlocksPointInsideOneAllocation) {
  tressel_tree *t = tressel_parse("(tcp[13] = 2 or udp) and (port 1 or port 2)", nullptr);
  ASSERT_NE(t, nullptr);
  tressel_rule_blocks *b = tressel_generate_optimized_rules(t);
  ASSERT_NE(b, nullptr);
  const char *lo = reinterpret_cast<const char *>(b);
  const char *hi = lo + 2 * sizeof(tressel_rule_blocks) + 4 * sizeof(tressel_rule) + 2 * alignof(tressel_rule_blocks);
  int nrules = 0;
  for (tressel_rule_blocks *x = b; x; x = x->next) {
    EXPECT_GE(reinterpret_cast<const char *>(x), lo);
    EXPECT_LT(reinterpret_cast<const char *>(x), hi);
    // Every block header inside the packed allocation must be aligned for its type.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(x) % alignof(tressel_rule_blocks), 0u);
    for (tressel_rule *r = x->rules; r; r = r->next, nrules++) {
      EXPECT_GE(reinterpret_cast<const char *>(r), lo);
      EXPECT_LT(reinterpret_cast<const char *>(r), hi);
    }
  }
  EXPECT_EQ(nrules, 4);
  // The first rule of the first block carries the tcp[13] relation, so its byte match must have
  // come through the packing with offset 13.
  ASSERT_NE(b->rules->byte_match, nullptr);
  EXPECT_EQ(b->rules->byte_match->offset, 13);
  tressel_rule_blocks_free(b);  // also frees the byte match (checked under ASan)
  tressel_free(t);
}

TEST(Rules, MergeExchangesSidesAndKeepsInputs) {
  tressel_rule a = {}, b = {};
  a.ip_version = 4;
  a.src_ip.v4 = htonl(0x01010101);
  a.src_ip_mask.v4 = 0xffffffff;
  // Ports are stored in network order, so htons is applied on the way in.
  a.src_port_low = a.src_port_high = htons(5);
  b.dst_port_low = b.dst_port_high = htons(80);
  b.gtp = 1;
  tressel_rule *m = tressel_rules_merge(&a, &b, 1, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(rule_text(m), "v4 gtp dst=1.1.1.1/255.255.255.255 sport=80-80 dport=5-5");
  tressel_rules_free(m);
  // Different GTP values conflict.
  a.gtp = 2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(tressel_rules_merge(&a, &b, 0, 0), nullptr);
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Conflict merging filters with different GTP version"),
            std::string::npos);
  // Cross merge with an empty side gives the other list.
  tressel_rule *one = static_cast<tressel_rule *>(calloc(1, sizeof(tressel_rule)));
  EXPECT_EQ(tressel_rules_cross_merge(one, nullptr), one);
  EXPECT_EQ(tressel_rules_cross_merge(nullptr, one), one);
  tressel_rules_free(one);
}

}  // namespace
