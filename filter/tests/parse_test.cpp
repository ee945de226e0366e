/*
 * Checks tressel_parse by turning each successful parse into compact tree text with tree_text and
 * comparing it with the expected string. Each failed parse is checked through the message that
 * tressel_last_error keeps. Table tests cover the accepted and rejected forms. Further tests cover
 * error counts and errno, the per-parse L7 name callback, the grammar stack limit, very long
 * chains, deep copies, numeric-only resolution and parses from several threads at once. Both
 * helpers free every tree they get, so they can run in loops and across threads.
 */
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tree_text.h"
#include "tressel.h"

namespace {

// Returns "FAIL" instead of a null tree so that expectations stay string comparisons. The tree is
// rendered from its root and freed before returning, so nothing leaks in the loops that call this.
std::string parsed(const char *text, tressel_l7_name_fn cb = nullptr) {
  tressel_tree *t = tressel_parse(text, cb);
  if (!t) return "FAIL";
  std::string s = tree_text(t->root);
  tressel_free(t);
  return s;
}

// Returns "PARSED" when the text unexpectedly succeeds, so the failing expectation shows that
// instead of an old message. On failure it copies the message of the most recent parse, so it must
// run straight after tressel_parse.
std::string error_of(const char *text, tressel_l7_name_fn cb = nullptr) {
  tressel_tree *t = tressel_parse(text, cb);
  if (t) {
    tressel_free(t);
    return "PARSED";
  }
  char msg[2048];
  tressel_last_error(msg, sizeof msg);
  return msg;
}

// One accepted input and the tree text that tree_text must produce for it.
struct Accepted {
  const char *text;
  const char *tree;
};

// Precedence, qualifier carry-over, number forms, address and MAC forms.
TEST(Parse, AcceptedFormsBuildTheExpectedTree) {
  // Braces read {header protocol direction kind ...}. For "tcp dst port 80 and not 81" that is {0
  // 4 2 3}: no header, protocol 4 (TCP), direction 2 (dst), kind 3 (port). Those qualifiers carry
  // over to the bare 81, and "not" negates only that primitive. "host 4294967297" is 2^32+1 and
  // wraps to 1, giving 0.0.0.1. The relation "udp[(2)] >= 0x1ff" keeps only the byte 0xff. "foo
  // 0xffffffff" is kept as the signed decimal text -1.
  const Accepted cases[] = {
      {"", "empty"},
      {"   \t\n", "empty"},
      {"port 80 or port 81 and port 82", "(and (or {0 0 0 3 port 80-80} {0 0 0 3 port 81-81}) {0 0 0 3 port 82-82})"},
      {"not port 80 and port 81", "(and !{0 0 0 3 port 80-80} {0 0 0 3 port 81-81})"},
      {"! port 80 && port 81 || port 82",
       "(or (and !{0 0 0 3 port 80-80} {0 0 0 3 port 81-81}) {0 0 0 3 port 82-82})"},
      {"host 1.1.1.1 or 2.2.2.2",
       "(or {0 0 0 1 1.1.1.1/255.255.255.255} {0 0 0 1 2.2.2.2/255.255.255.255})"},
      {"host (1.1.1.1 or 2.2.2.2 and 3.3.3.3)",
       "(and (or {0 0 0 1 1.1.1.1/255.255.255.255} {0 0 0 1 2.2.2.2/255.255.255.255}) "
       "{0 0 0 1 3.3.3.3/255.255.255.255})"},
      {"port 80 and host 1.1.1.1 or 53",
       "(or (and {0 0 0 3 port 80-80} {0 0 0 1 1.1.1.1/255.255.255.255}) {0 0 0 3 port 53-53})"},
      {"src host 1.1.1.1 and 80", "(and {0 0 1 1 1.1.1.1/255.255.255.255} {0 0 1 1 0.0.0.80/255.255.255.255})"},
      {"tcp dst port 80 and not 81", "(and {0 4 2 3 port 80-80} !{0 4 2 3 port 81-81})"},
      {"port (80 or 81)", "(or {0 0 0 3 port 80-80} {0 0 0 3 port 81-81})"},
      {"port ((80))", "{0 0 0 3 port 80-80}"},
      {"src or dst host 1.1.1.1", "{0 0 3 1 1.1.1.1/255.255.255.255}"},
      {"dst and src net 10", "{0 0 4 2 10.0.0.0/255.0.0.0}"},
      {"outer tcp src port 1", "{1 4 1 3 port 1-1}"},
      {"inner udp portrange 5-9", "{2 5 0 7 port 5-9}"},
      {"udp portrange 9-5", "{0 5 0 7 port 5-9}"},
      {"portrange 80", "{0 0 0 7 port 80-80}"},
      {"ip proto 47", "{0 2 0 5 proto 0x2f}"},
      {"proto 0x11", "{0 0 0 5 proto 0x11}"},
      // Networks and masks.
      {"net 10", "{0 0 0 2 10.0.0.0/255.0.0.0}"},
      {"net 10.1", "{0 0 0 2 10.1.0.0/255.255.0.0}"},
      {"net 0", "{0 0 0 2 0.0.0.0/255.255.255.255}"},
      {"net 10.0.0.0/8", "{0 0 0 2 10.0.0.0/255.0.0.0}"},
      {"net 0.0.0.0/0", "{0 0 0 2}"},
      {"ip net 192.168.0.0 mask 255.255.0.0", "{0 2 0 2 192.168.0.0/255.255.0.0}"},
      {"host 10.1", "{0 0 0 1 10.1.0.0/255.255.0.0}"},
      {"host 1.2.3.0x10", "{0 0 0 1 1.2.3.0/255.255.255.255}"},
      // Number forms: octal with 8 and 9 weighted by 8, hex, wrap at 32 bits.
      {"host 010", "{0 0 0 1 0.0.0.8/255.255.255.255}"},
      {"host 08", "{0 0 0 1 0.0.0.8/255.255.255.255}"},
      {"host 0x10", "{0 0 0 1 0.0.0.16/255.255.255.255}"},
      {"host 0X1f", "{0 0 0 1 0.0.0.31/255.255.255.255}"},
      {"host 4294967297", "{0 0 0 1 0.0.0.1/255.255.255.255}"},
      // IPv6.
      {"ip6 host fe80::1", "{0 6 0 1 fe80::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff}"},
      {"host fe80::1", "{0 6 0 1 fe80::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff}"},
      {"host 1:2:3:4:5:6:7:8", "{0 6 0 1 1:2:3:4:5:6:7:8/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff}"},
      {"net 2001:db8::/32", "{0 6 0 2 2001:db8::/ffff:ffff::}"},
      {"src net ::ffff:10.0.0.0/104", "{0 6 1 2 ::ffff:10.0.0.0/ffff:ffff:ffff:ffff:ffff:ffff:ff00:0}"},
      // MAC forms.
      {"ether host 00:11:22:33:44:55", "{0 1 0 1 mac 00:11:22:33:44:55}"},
      {"ether src 0-1-2-a-b-c", "{0 1 1 0 mac 00:01:02:0a:0b:0c}"},
      {"ether dst host 0011.2233.4455", "{0 1 2 1 mac 00:11:22:33:44:55}"},
      {"ether host 001122334455", "{0 1 0 1 mac 00:11:22:33:44:55}"},
      {"ether host 1.2.3.4.5.6", "{0 1 0 1 mac 01:02:03:04:05:06}"},
      {"link host aA:bB:cC:dD:eE:fF", "{0 1 0 1 mac aa:bb:cc:dd:ee:ff}"},
      // Protocols alone and header-byte relations.
      {"ip", "{0 1 0 5 proto 0x800}"},
      {"ip6", "{0 1 0 5 proto 0x86dd}"},
      {"tcp", "{0 0 0 5 proto 0x6}"},
      {"sctp", "{0 0 0 5 proto 0x84}"},
      {"icmp", "{0 2 0 5 proto 0x1}"},
      {"tcp[13] == 2", "{0 0 0 11 proto 0x6 byte 4[13]&0xff op0 0x2}"},
      {"tcp[13] = 2", "{0 0 0 11 proto 0x6 byte 4[13]&0xff op0 0x2}"},
      {"ip[0] & 0xf0 = 0x40", "{0 1 0 11 proto 0x800 byte 2[0]&0xf0 op0 0x40}"},
      {"udp[(2)] >= 0x1ff", "{0 0 0 11 proto 0x11 byte 5[2]&0xff op5 0xff}"},
      {"icmp[0] != 8", "{0 2 0 11 proto 0x1 byte 8[0]&0xff op1 0x8}"},
      // Link-layer keywords and the primitives without a qualifier word.
      {"vlan", "{0 1 0 8}"},
      {"vlan 10", "{0 1 0 8 vlan 10}"},
      {"mpls 100", "{0 1 0 9 mpls 100}"},
      {"gtp", "{0 7 0 0}"},
      {"src local", "{0 2 1 13}"},
      {"tcp dst remote", "{0 2 2 14}"},
      {"l7proto 7", "{0 0 0 10 l7 7}"},
      {"device 3", "{0 0 0 15 dev 3}"},
      {"interface (4)", "{0 0 0 16 if 4}"},
      {"foo \"bar baz\"", "{0 0 0 12 foo=bar baz}"},
      {"foo 'x\"y'", "{0 0 0 12 foo=x\"y}"},
      {"foo 12", "{0 0 0 12 foo=12}"},
      {"foo 0xffffffff", "{0 0 0 12 foo=-1}"},
  };
  // Streaming the input text after the check names the failing case in the test output.
  for (const auto &c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

// One rejected input and the message that must be reported last.
struct Rejected {
  const char *text;
  const char *message;  // the last error reported
};

// Several inputs raise more than one error, but only the last message is kept, so that is the one
// compared. "NOT" and "Host" fail as syntax errors, so keywords are matched in lower case only.
TEST(Parse, RejectedFormsReportTheirError) {
  const Rejected cases[] = {
      {"port 1-100", "'portrange' modifier expected with number ranges"},
      {"portrange 1 - 100", "syntax error"},
      {"tcp portrange abc", "illegal 'portrange' value"},
      {"portrange 1-70000", "illegal 'portrange' value"},
      {"ip6 portrange 1-2", "illegal qualifier of 'portrange'"},
      {"icmp port 80", "illegal qualifier of 'port'"},
      {"net 10.0.0.1/8", "non-network bits set in \"10.0.0.1/8\""},
      {"net 10.0.0.1 mask 255.0.0.0", "non-network bits set in \"10.0.0.1 mask 255.0.0.0\""},
      {"net 10.0.0.0/33", "mask length must be <= 32"},
      {"tcp net 10.0.0.0/8", "net mask applied to unsupported protocol"},
      {"host 10.0.0.0/8", "mask syntax for networks only"},
      {"port 1.2.3.4", "ip syntax for host and network only"},
      {"tcp host fe80::1", "invalid proto modifies applied to ipv6"},
      {"net fe80::1/64", "non-network bits set in \"fe80::1/64\""},
      {"host fe80::/64", "mask syntax for networks only"},
      {"net fe80::/129", "mask length must be <= 128"},
      {"port fe80::1", "invalid qualifier against IPv6 address"},
      {"port 80 and l7proto 5 or fe80::1", "invalid qualifier against IPv6 address"},
      {"l7proto 5 and fe80::1", "net mask applied to unsupported direction"},
      {"l7proto 5 and 80", "host or net applied to unsupported direction"},
      {"vlan 1 and 00:11:22:33:44:55", "eth address applied to unsupported direction"},
      {"proto 1.2.3.4", "ip syntax for host and network only"},
      {"(port 80) and 81", "host or net applied to unsupported direction"},
      {"NOT port 80", "syntax error"},
      {"Host 1.1.1.1", "syntax error"},
      {"and", "syntax error"},
      {"tcp and", "syntax error"},
      {"host", "syntax error"},
      {"dir 1", "syntax error"},
      {"direction 1", "syntax error"},
      {"1.2.3.4", "syntax error"},
      {"80", "syntax error"},
      {"local", "syntax error"},
      {"foo = \"bar\"", "syntax error"},
      {"outer ip[1] = 2", "syntax error"},
      {"port 80 | port 81", "syntax error"},
      {"port 80 - 81", "syntax error"},
      {"ether", "Unexpected protocol"},
      {"tr", "Unexpected protocol"},
      {"ether[0] = 1", "Unexpected protocol"},
      {"l7proto DNS", "l7proto with protocol name not supported (tressel library compiled without lumo support)"},
      {"device eth0", "Device name not supported 'eth0'"},
      {"interface eth0", "Device name not supported 'eth0'"},
      // Scanner errors: the text is dropped and the parse fails.
      {"ether host 0:1:2:3:4", "bogus ethernet address 0:1:2:3:"},
      {"host 1.1.1.1 @", "illegal token: @"},
      {"host 1.1.1.1 */ or 2.2.2.2", "illegal token: */"},
      {"port 80 or \r\r 81", "illegal token: \r\r"},
      {"host .", "syntax error"},
      {"port 80 .", "illegal char '.'"},
      {"host 1:2:3:4:5:6:7:8:9", "bogus ethernet address 1:2:3:4:5:6:7:8:"},
      {"\" port 80", "illegal token: \""},
  };
  // Each case reports its input text when it fails.
  for (const auto &c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// A failed parse must return null with errno EINVAL and leave its own error count behind.
TEST(Parse, ErrorsAreCountedAndFailureSetsErrno) {
  // Clearing errno first means a stale EINVAL from an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(tressel_parse("host fe80::1/64", nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Non-network bits and the host qualifier are both reported.
  EXPECT_EQ(tressel_last_error(nullptr, 0), 2);
  // The count is 2 again, not 4, so every parse starts its error count from zero.
  EXPECT_EQ(tressel_parse("host .", nullptr), nullptr);
  EXPECT_EQ(tressel_last_error(nullptr, 0), 2);  // illegal char, then syntax error
}

// Knows only "DNS", as id 5. Any other name gets a negative value, which the callback contract
// reads as unknown.
int known_l7(const char *name) { return std::string(name) == "DNS" ? 5 : -1; }

// The callback is an argument of each parse, so one parse's resolver does not carry into the next.
TEST(Parse, L7NamesGoThroughTheCallerCallback) {
  EXPECT_EQ(parsed("l7proto DNS", known_l7), "{0 0 0 10 l7 5}");
  // An unknown name passed through a callback still parses, with l7 id 0, instead of failing.
  EXPECT_EQ(parsed("l7proto HTTP", known_l7), "{0 0 0 10 l7 0}");
  // Without a callback a protocol name is rejected; the rejected table shows the message.
  EXPECT_EQ(parsed("l7proto DNS"), "FAIL");
  // The callback belongs to one parse only.
  EXPECT_EQ(parsed("l7proto 9", known_l7), "{0 0 0 10 l7 9}");
}

// Every open parenthesis stays pending in the grammar, so 20000 of them overflow its stack and the
// parse fails with "memory exhausted".
TEST(Parse, DeepNestingRunsOutOfGrammarStack) {
  // Only open parentheses: the text never closes them, so the stack limit is reached before any
  // syntax error.
  std::string deep(20000, '(');
  EXPECT_EQ(error_of(deep.c_str()), "memory exhausted");
  // Within the stack limit nesting works.
  std::string ok = std::string(100, '(') + "port 1" + std::string(100, ')');
  // One hundred levels of redundant parentheses collapse into the single primitive.
  EXPECT_EQ(parsed(ok.c_str()), "{0 0 0 3 port 1-1}");
}

// Operators group to the left, so 50000 "or" terms build a tree whose left operands nest 50000
// deep. Parsing and freeing it must both complete.
TEST(Parse, LongChainsParseAndFree) {
  std::string text = "port 1";
  for (int i = 0; i < 50000; i++) text += " or 2";
  tressel_tree *t = tressel_parse(text.c_str(), nullptr);
  ASSERT_NE(t, nullptr);
  tressel_free(t);
}

// Freeing the original before reading the copy shows that the copy shares no nodes or owned
// strings with it.
TEST(Parse, CopyIsDeepAndIndependent) {
  tressel_tree *t = tressel_parse("foo \"bar\" and not (host 1.1.1.1 or port 2)", nullptr);
  ASSERT_NE(t, nullptr);
  // The caller-side flags are set on the original only, to see whether the copy takes them over.
  t->all_negated = 1;
  t->index_usable = 3;
  tressel_tree *c = tressel_tree_copy(t);
  ASSERT_NE(c, nullptr);
  std::string before = tree_text(t->root);
  tressel_free(t);
  EXPECT_EQ(tree_text(c->root), before);
  // The copy starts with both flags at zero, whatever the original held.
  EXPECT_EQ(c->all_negated, 0);
  EXPECT_EQ(c->index_usable, 0);
  tressel_free(c);
  // Passing null to tressel_free must be accepted as a no-op.
  tressel_free(nullptr);
}

TEST(Parse, HostNamesAreNeverResolved) {
  // Only numeric addresses resolve; a name would need a DNS query.
  struct addrinfo *ai = tressel_resolve_host("localhost");
  // "localhost" needs name resolution, so the numeric-only lookup returns null.
  EXPECT_EQ(ai, nullptr);
  ai = tressel_resolve_host("::1");
  ASSERT_NE(ai, nullptr);
  // A result from tressel_resolve_host is released with freeaddrinfo, as the header requires.
  freeaddrinfo(ai);
}

// Eight threads each run 300 rounds of one good parse and one failing parse. Each thread uses its
// own port and host, so any parse state mixed up between threads would show as a wrong tree or a
// missing failure.
TEST(Parse, ConcurrentParsesAreSerialisedAndCorrect) {
  // Atomic, because all threads add to the same count.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; k++) {
    threads.emplace_back([k, &wrong] {
      std::string good = "port " + std::to_string(100 + k) + " and host 10.0.0." + std::to_string(k);
      std::string want = "(and {0 0 0 3 port " + std::to_string(100 + k) + "-" + std::to_string(100 + k) +
                         "} {0 0 0 1 10.0.0." + std::to_string(k) + "/255.255.255.255})";
      for (int i = 0; i < 300; i++) {
        if (parsed(good.c_str()) != want) wrong++;
        // The repeated "and" is a syntax error, so this parse must fail even while other threads
        // parse good text.
        if (parsed("port 1 and and") != "FAIL") wrong++;
      }
    });
  }
  // Joining every thread before the check makes sure all rounds have been counted.
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
