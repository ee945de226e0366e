// Classification of packets with no dissector registered: the packet parse,
// the custom-rule shortcut, port and address guesses at give-up, the
// classification setters, flow risks and their scores, rule files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <vector>

#include "lumo.h"
#include "packet_builders.h"

namespace {

using namespace lumo_test;

// A table of short or malformed packets. l4_found is lumo_find_l4_header's result, with 0 meaning
// a header was found. parsed says whether the flow counted the packet in all_packets.
TEST(Detection, CraftedPacketsAreRefusedOrParsedWithinTheirLength) {
  Bytes ihl_past = ipv4(6, tcp(1, 2, 0x02), 0x0a010001, 0x0a630003, 0, 15);
  // The header is built with IHL 15 (15 × 4 = 60 bytes), then cut to 40 bytes.
  ihl_past.resize(40);  // options claim 60 bytes, 40 captured
  // An 8-byte IPv6 fragment header: next header 17, and a fragment offset of 8 in the top 13 bits
  // of the 16-bit field, hence the shift by 3.
  Bytes frag_v6(8, 0);
  frag_v6[0] = 17;
  put16(frag_v6, 2, 8 << 3);  // offset 8, no more fragments
  Bytes ihl4 = ipv4(6, tcp(1, 2, 0x02));
  // 0x44 is version 4 with an IHL of 4 words, below the minimum of 5.
  ihl4[0] = 0x44;
  struct Case {
    const char *name;
    Bytes packet;
    int l4_found;  // lumo_find_l4_header
    bool parsed;   // the flow counts the packet
  } cases[] = {
      {"20-byte IPv4 TCP", ipv4(6, {}), 0, false},
      {"19 bytes", [] {
         // 19 bytes is one short of a minimal IPv4 header.
         Bytes p = ipv4(17, udp(1, 2));
         p.resize(19);
         return p;
       }(), 1, false},
      {"IHL below 5", ihl4, 1, false},
      {"IHL past the capture", ihl_past, 1, false},
      {"later UDP fragment", ipv4(17, udp(5000, 53, "abcd"), 0x0a010001, 0x0a630003, 100), 1, false},
      {"later TCP fragment", ipv4(6, tcp(40000, 80, 0x18, 1, "abcd"), 0x0a010001, 0x0a630003, 100), 0, true},
      {"first UDP fragment", ipv4(17, udp(5000, 53, "abcd"), 0x0a010001, 0x0a630003, 0x2000), 0, true},
      {"IPv6 fragment offset", ipv6(44, frag_v6), 1, false},
      {"IPv6 no next header", ipv6(59, Bytes(8, 0)), 1, false},
      {"4-byte ICMP", ipv4(1, {8, 0, 0, 0}), 0, true},
      {"8-byte ICMP", ipv4(1, {8, 0, 0, 0, 0, 1, 0, 1}), 0, true},
      {"TCP data offset past the segment", [] {
         Bytes t = tcp(1, 2, 0x02);
         // A data offset of 15 words (60 bytes) runs past the 20-byte segment.
         t[12] = 0xf0;
         return ipv4(6, t);
       }(), 0, false},
      {"TCP data offset below 5", [] {
         Bytes t = tcp(1, 2, 0x18, 1000, "abcd");
         // A data offset of 4 words is below the 5-word minimum.
         t[12] = 0x40;
         return ipv4(6, t);
       }(), 0, false},
      {"version 5", [] {
         Bytes p = ipv4(6, tcp(1, 2, 0x02));
         p[0] = 0x55;
         return p;
       }(), 1, false},
  };
  // Guessing is off so that an unparsed packet cannot come back named by its port.
  Module mod({{"dpi.guess_on_giveup", "0"}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t *l4 = nullptr;
    uint16_t l4_len = 0;
    EXPECT_EQ(lumo_find_l4_header(mod.m, c.packet.data(), static_cast<uint16_t>(c.packet.size()), &l4, &l4_len,
                                  nullptr, 0),
              c.l4_found);
    if (c.l4_found == 0) {
      // When a header is found, the L4 span it reports ends inside the captured bytes.
      EXPECT_LE(l4 + l4_len, c.packet.data() + c.packet.size());
    }
    Flow f;
    lumo_proto_result r = f.feed(mod.m, c.packet);
    // Every packet counts as processed, even one that is refused.
    EXPECT_EQ(f.f->processed_packets, 1);
    EXPECT_EQ(f.f->all_packets, c.parsed ? 1 : 0);
    // Only the parsed ICMP messages are named, by their protocol number.
    const bool icmp = c.parsed && (c.packet[0] >> 4) == 4 && c.packet[9] == 1;
    // Only IPv4 packets with protocol byte 1 (offset 9) count as ICMP here, and they are named 81.
    EXPECT_EQ(r.app_protocol, icmp ? 81 : 0);
    EXPECT_EQ(r.master_protocol, 0);
  }
}

// The flow's per-transport state is one union: a packet of another transport
// handed in with the same flow must not be read as, or write over, it.
TEST(Detection, AFlowKeepsTheTransportOfItsFirstPacket) {
  Module mod({{"dpi.guess_on_giveup", "0"}});
  Flow f;
  // The first packet is TCP, so the flow's transport is fixed at 6.
  f.feed(mod.m, ipv4(6, tcp(40000, 80, 0x02)));
  ASSERT_EQ(f.f->l4_protocol, 6);
  for (const Bytes &p : {ipv4(17, udp(40000, 80, "abcd")), ipv4(1, {8, 0, 0, 0, 0, 1, 0, 1}),
                         ipv6(17, udp(40000, 80, "abcd"))}) {
    f.feed(mod.m, p);
    EXPECT_EQ(f.f->l4_protocol, 6);
    // The UDP, ICMP and IPv6 packets are not counted.
    EXPECT_EQ(f.f->all_packets, 1);
  }
  f.feed(mod.m, ipv4(6, tcp(80, 40000, 0x12, 5000)));
  // The TCP SYN+ACK with swapped ports is counted, bringing the total to 2.
  EXPECT_EQ(f.f->all_packets, 2);
}

// The protocol a flow of another IP protocol than TCP and UDP is named by.
uint16_t by_number(lumo_detection_module *m, const lumo_flow_struct *f) {
  // Returns 0 for a flow with no parsed packet or one on TCP or UDP. Otherwise it returns what the
  // port guess gives for that IP protocol with both ports 0.
  if (!f->all_packets || f->l4_protocol == 6 || f->l4_protocol == 17) return 0;
  uint8_t by_rule = 0;
  return lumo_guess_protocol_by_port(m, f->l4_protocol, 0, 0, &by_rule);
}

TEST(Detection, RandomBytesLeaveFlowsUnclassified) {
  Module mod({{"dpi.guess_on_giveup", "0"}, {"flow.track_payload", "1"}});
  std::mt19937 rng(7);
  Flow shared;
  for (int i = 0; i < 1000; i++) {
    // Random lengths from 0 to 119 bytes.
    Bytes p(rng() % 120);
    for (auto &b : p) b = static_cast<uint8_t>(rng());
    // Two of every three packets get an IP version nibble, alternating 4 and 6; the others stay
    // fully random.
    if (!p.empty() && i % 3) p[0] = static_cast<uint8_t>((i % 2 ? 0x40 : 0x60) | (p[0] & 0x0f));
    Flow f;
    const uint16_t got = f.feed(mod.m, p).app_protocol;
    // IP protocols other than TCP and UDP are named by their number alone.
    EXPECT_EQ(got, by_number(mod.m, f.f)) << i;
    // All packets also go to one shared flow, one millisecond apart from time 1000.
    shared.feed(mod.m, p, 1000 + i);
  }
  // A flow whose packets change protocol keeps what its first one gave.
  bool named_by_number = shared.f->app_protocol == 0;
  uint8_t by_rule = 0;
  for (int n = 0; n < 256; n++)
    if (n != 6 && n != 17)
      named_by_number |= shared.f->app_protocol == lumo_guess_protocol_by_port(mod.m, static_cast<uint8_t>(n), 0, 0, &by_rule);
  EXPECT_TRUE(named_by_number) << shared.f->app_protocol;
}

TEST(Detection, NothingBeforeFinalisationOrWithoutAFlow) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  Flow f;
  Bytes p = ipv4(6, tcp(40000, 80, 0x02));
  // Before finalization a packet is not processed at all, and the result's state is 0.
  lumo_proto_result r = lumo_detection_process_packet(m, f.f, p.data(), static_cast<uint16_t>(p.size()), 1, nullptr);
  EXPECT_EQ(f.f->processed_packets, 0);
  EXPECT_EQ(r.state, 0u);
  lumo_exit_detection_module(m);
  Module mod;
  // A finalized module given no flow returns an unknown protocol.
  r = lumo_detection_process_packet(mod.m, nullptr, p.data(), static_cast<uint16_t>(p.size()), 1, nullptr);
  EXPECT_EQ(r.app_protocol, 0);
}

TEST(Detection, PortGuessAtGiveUpAndOrientation) {
  Module mod;
  Flow f;
  // A UDP answer seen first: its receiver opened the flow. The payloads are
  // offered to the UDP dissectors until each has excluded itself (the call
  // dissectors wait on any datagram within their first ten packets); then
  // none is left and the flow is given up.
  for (int i = 0; i < 12 && f.f->state != LUMO_FLOW_FINISHED; i++)
    f.feed(mod.m, ipv4(17, udp(53, 40000, "\xc1xxxx"), 0x0a630003, 0x0a010001));
  // Ports are stored in network byte order, hence ntohs.
  EXPECT_EQ(ntohs(f.f->client_port), 40000);
  EXPECT_EQ(ntohs(f.f->server_port), 53);
  lumo_proto_result r = lumo_build_proto_result(mod.m, f.f);
  EXPECT_EQ(r.app_protocol, 5);  // DNS by port
  EXPECT_STREQ(lumo_confidence_get_name(f.f->confidence), "Match by port");
  EXPECT_EQ(r.state, static_cast<uint32_t>(LUMO_FLOW_FINISHED));
  EXPECT_EQ(risk_text(f.f), "No client to server traffic");

  // Without guessing the flow stays unknown, the post checks still run.
  Module plain({{"dpi.guess_on_giveup", "0"}});
  Flow g;
  g.feed(plain.m, ipv4(6, tcp(40001, 443, 0x02)));
  // With guessing off the protocol stays 0, but risk 46 is still set.
  r = lumo_detection_giveup(plain.m, g.f);
  EXPECT_EQ(r.app_protocol, 0);
  EXPECT_TRUE(lumo_flow_risk_is_set(g.f, 46));
}

// The flow's hinted, port and address guesses are set directly after its first packet, then the
// flow is given up. A hint always wins and is marked partial DPI. Otherwise
// dpi.guess_ip_before_port decides which guess is tried first. guess_on_giveup 3 allows both
// guesses, 2 only the address one, and 0 none.
TEST(GiveUp, PartialResultThenGuessesInConfiguredOrder) {
  struct Case {
    const char *name;
    const char *ip_first;  // "dpi.guess_ip_before_port"
    const char *guess;     // "dpi.guess_on_giveup"
    uint16_t hinted, port_guess, ip_guess;
    uint16_t app;
    uint32_t confidence;
  } cases[] = {
      {"hinted protocol wins", "0", "3", 7, 91, 126, 7, LUMO_CONFIDENCE_DPI_PARTIAL},
      {"port before address", "0", "3", 0, 7, 126, 7, LUMO_CONFIDENCE_MATCH_BY_PORT},
      {"address before port", "1", "3", 0, 7, 126, 126, LUMO_CONFIDENCE_MATCH_BY_IP},
      {"address guesses only", "0", "2", 0, 7, 126, 126, LUMO_CONFIDENCE_MATCH_BY_IP},
      {"no guesses", "0", "0", 0, 7, 126, 0, LUMO_CONFIDENCE_UNKNOWN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Module mod({{"dpi.guess_ip_before_port", c.ip_first}, {"dpi.guess_on_giveup", c.guess}});
    Flow f;
    f.feed(mod.m, ipv4(6, tcp(40000, 5555, 0x02)));
    f.f->hinted_protocol = c.hinted;
    f.f->port_guess = c.port_guess;
    f.f->ip_guess = c.ip_guess;
    lumo_proto_result r = lumo_detection_giveup(mod.m, f.f);
    EXPECT_EQ(r.app_protocol, c.app);
    EXPECT_EQ(f.f->confidence, c.confidence);
    EXPECT_EQ(r.state, static_cast<uint32_t>(LUMO_FLOW_FINISHED));
    // The BitTorrent cache is asked at most once per flow.
    EXPECT_EQ(lumo_bittorrent_cache_lookup(mod.m, f.f), 0);
  }
}

TEST(Detection, GuessOfAFlowWithoutState) {
  Module mod;
  // Without a flow the guess uses only the IP protocol, addresses and ports: TCP to 443 gives 91,
  // ICMP gives 81, UDP to 53 gives 5 even with a zero source address.
  lumo_proto_result r = lumo_guess_undetected_protocol_v4(mod.m, nullptr, 6, 0x0a010001, 40000, 0x0a630003, 443);
  EXPECT_EQ(r.app_protocol, 91);
  r = lumo_guess_undetected_protocol_v4(mod.m, nullptr, 1, 0x0a010001, 0, 0x0a630003, 0);
  EXPECT_EQ(r.app_protocol, 81);
  r = lumo_guess_undetected_protocol_v4(mod.m, nullptr, 17, 0, 40000, 0x0a630003, 53);
  EXPECT_EQ(r.app_protocol, 5);
}

// The address rule matches only the port it names on that address. The tcp rule matches 40998 as
// the source port. The rule's own id 1000 comes back as the app protocol.
TEST(Detection, CustomRulesDecideAtTheFirstPacket) {
  Module mod({}, "ip:10.99.0.3:8099@Web8099=1000\ntcp:40998@HTTP\n");
  struct Case {
    const char *name;
    Bytes packet;
    uint16_t app;
    const char *text;
  } cases[] = {
      {"address and port", ipv4(6, tcp(40000, 8099, 0x02)), 1000, "Web8099"},
      {"another port of the address", ipv4(6, tcp(40000, 8098, 0x02)), 0, nullptr},
      {"user port rule", ipv4(6, tcp(40998, 1234, 0x02)), 7, "HTTP"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    lumo_proto_result r = f.feed(mod.m, c.packet);
    EXPECT_EQ(r.app_protocol, c.app);
    // Rows with no match have no name or confidence to check.
    if (!c.text) continue;
    EXPECT_EQ(f.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_CUSTOM_RULE));
    EXPECT_STREQ(lumo_confidence_get_name(f.f->confidence), "Match by custom rule");
    char name[64];
    // The name of the {master, app} pair is the rule's name, or HTTP for the built-in protocol.
    EXPECT_STREQ(lumo_protocol2name(mod.m, {r.master_protocol, r.app_protocol}, name, sizeof(name)), c.text);
  }
}

// Each rule line is loaded into its own module, and the captured output is checked for the
// expected error or for silence. Host names for ip and ipv6 are refused, a prefix length of 33 is
// refused for IPv4, and a line stops at its first bad rule.
TEST(Detection, RuleLinesAndTheirErrors) {
  struct Case {
    const char *line;
    const char *printed;  // expected in the output, "" for silence
  } cases[] = {
      {"ip:localhost@X1", "Invalid rule 'ip:localhost'"},
      {"ipv6:ip6-localhost@X2", "Invalid rule 'ipv6:ip6-localhost'"},
      {"tcp:81,udp:45000-45010@Mine", ""},
      {"tcp:82,foo:1,tcp:83@Stops", "Invalid rule 'foo:1'"},
      {"host:\"example.org\"@HTTP", ""},
      {"ipv6:2001:db8::5@Six", ""},
      {"ip_risk_mask:10.0.0.0/8=5", ""},
      {"ipv6_risk_mask:[2001:db8::]/48=5", ""},
      {"ip_risk_mask:10.0.0.0/33=5", "Invalid rule 'ip_risk_mask:10.0.0.0/33=5'"},
      {"ipv6_risk_mask:[2001:db8::]x=5", "Invalid rule 'ipv6_risk_mask:[2001:db8::]x=5'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = std::string(c.line) + "\n";
    Module mod({}, text.c_str());
    if (*c.printed) {
      EXPECT_NE(mod.printed.find(c.printed), std::string::npos) << mod.printed;
    } else {
      EXPECT_EQ(mod.printed, "");
    }
  }
  // A 300-character URL rule, a 5000-character line ending in "@Long", and a valid rule after
  // them.
  std::string url = "url:" + std::string(300, 'a') + "@LongUrl\n" + std::string(5000, 'b') + "@Long\ntcp:84@After\n";
  Module mod({}, ("tcp:81,udp:45000-45010@Mine\ntcp:82,foo:1,tcp:83@Stops\n" + url).c_str());
  EXPECT_NE(mod.printed.find("URL rule over 255 characters skipped"), std::string::npos);
  uint16_t mine = static_cast<uint16_t>(lumo_get_proto_by_name(mod.m, "Mine"));
  // Protocols defined by rule files get ids of at least 497.
  ASSERT_GE(mine, 497);
  uint8_t by_rule = 0;
  // by_rule is set to 1 when the match came from a rule.
  EXPECT_EQ(lumo_guess_protocol_by_port(mod.m, 6, 40000, 81, &by_rule), mine);
  EXPECT_EQ(by_rule, 1);
  // The range 45000-45010 includes both ends, so 45010 matches and 45011 does not.
  EXPECT_EQ(lumo_guess_protocol_by_port(mod.m, 17, 40000, 45010, &by_rule), mine);
  EXPECT_EQ(lumo_guess_protocol_by_port(mod.m, 17, 40000, 45011, &by_rule), 0);
  uint16_t stops = static_cast<uint16_t>(lumo_get_proto_by_name(mod.m, "Stops"));
  EXPECT_EQ(lumo_guess_protocol_by_port(mod.m, 6, 40000, 82, &by_rule), stops);
  // tcp:83 comes after the bad foo:1 on its line, so it was never loaded.
  EXPECT_NE(lumo_guess_protocol_by_port(mod.m, 6, 40000, 83, &by_rule), stops);
  // A long line is read whole: one bad rule, and the next line still loads.
  EXPECT_NE(mod.printed.find("Invalid rule 'bbbb"), std::string::npos);
  EXPECT_EQ(std::count(mod.printed.begin(), mod.printed.end(), '\n'), 4) << mod.printed;
  EXPECT_NE(lumo_get_proto_by_name(mod.m, "After"), 0u);
}

TEST(Detection, ListFilesReportWhatTheyRefuse) {
  char dir[] = "/tmp/lumo_lists.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string domains = std::string(dir) + "/risky.txt", prefixes = std::string(dir) + "/prefixes.txt";
  FILE *f = fopen(domains.c_str(), "w");
  fprintf(f, "bad.example\nworse.example\n");
  fclose(f);
  f = fopen(prefixes.c_str(), "w");
  fprintf(f, "10.1.0.0/16\n10.2.0.0/40\n2001:db8::/32\nnot-an-address\n");
  fclose(f);
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  lumo_ptree *trees = lumo_ptree_create();
  testing::internal::CaptureStdout();
  // The file has two domains, and the load returns 2.
  EXPECT_EQ(lumo_load_risky_domains_file(m, domains.c_str()), 2);
  // The automaton is closed after the first file: a second one is refused.
  EXPECT_EQ(lumo_load_risky_domains_file(m, domains.c_str()), -1);
  // Two of the four prefix lines are valid. The /40 and the non-address are each reported and
  // skipped.
  EXPECT_EQ(lumo_load_ptree_file(trees, prefixes.c_str(), 7), 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Risky domains already loaded: " + domains + " not loaded"), std::string::npos) << out;
  EXPECT_NE(out.find("Invalid prefix [10.2.0.0/40]"), std::string::npos) << out;
  EXPECT_NE(out.find("Invalid prefix [not-an-address]"), std::string::npos) << out;
  lumo_ptree_release(trees);
  lumo_exit_detection_module(m);
  remove(domains.c_str());
  remove(prefixes.c_str());
  rmdir(dir);
}

TEST(Detection, SixthPortRuleIgnored) {
  Module mod({}, "tcp:1001,tcp:1002,tcp:1003,tcp:1004,tcp:1005,tcp:1006@Six\n");
  uint16_t id = static_cast<uint16_t>(lumo_get_proto_by_name(mod.m, "Six"));
  uint8_t by_rule;
  // A rule line keeps only its first five ports: 1005 matches and 1006 does not.
  EXPECT_EQ(lumo_guess_protocol_by_port(mod.m, 6, 40000, 1005, &by_rule), id);
  EXPECT_NE(lumo_guess_protocol_by_port(mod.m, 6, 40000, 1006, &by_rule), id);
}

TEST(Classification, SettersAndStack) {
  Module mod;
  Flow f;
  // Giving the same id as upper and lower protocol leaves master 0 and one stack entry.
  lumo_set_detected_protocol(mod.m, f.f, 7, 7, LUMO_CONFIDENCE_DPI);
  EXPECT_EQ(f.f->app_protocol, 7);
  EXPECT_EQ(f.f->master_protocol, 0);
  EXPECT_EQ(f.f->protocol_stack_count, 1);
  EXPECT_EQ(lumo_stack_upper_protocol(f.f), 7);
  lumo_set_detected_protocol(mod.m, f.f, 124, 91, LUMO_CONFIDENCE_DPI);
  // The stack keeps earlier entries, so the HTTP set first is still found after 124 over 91.
  EXPECT_TRUE(lumo_stack_contains(f.f, 124));
  EXPECT_TRUE(lumo_stack_has_tls_protocol(f.f));
  EXPECT_TRUE(lumo_stack_has_http_protocol(f.f));
  lumo_proto_result r = lumo_build_proto_result(mod.m, f.f);
  EXPECT_EQ(r.app_protocol, 124);
  EXPECT_EQ(r.master_protocol, 91);
  // YouTube over TLS takes YouTube's category.
  lumo_flow_compute_category(mod.m, f.f);
  // The category key puts the upper protocol in the high 16 bits and the lower one in the low 16
  // bits.
  EXPECT_EQ(lumo_get_proto_category(mod.m, 124u << 16 | 91), lumo_get_proto_category(mod.m, 124u << 16));

  // A full stack takes no more entries.
  Flow g;
  for (uint16_t id = 1; id <= 9; id++) lumo_set_detected_protocol(mod.m, g.f, id, 0, LUMO_CONFIDENCE_DPI);
  // Nine sets with distinct ids leave at most 7 stack entries.
  EXPECT_LE(g.f->protocol_stack_count, 7);

  // Monitoring flows keep their classification.
  Flow h;
  lumo_set_detected_protocol(mod.m, h.f, 5, 0, LUMO_CONFIDENCE_DPI);
  h.f->state = LUMO_FLOW_MONITORING;
  // In the monitoring state a new classification is ignored, and the flow stays at 5.
  lumo_set_detected_protocol(mod.m, h.f, 7, 0, LUMO_CONFIDENCE_DPI);
  EXPECT_EQ(h.f->app_protocol, 5);
}

TEST(Classification, CustomProtocolShowsTheUserId) {
  Module mod({}, "tcp:4321@Custom=2000\n");
  Flow f;
  lumo_proto_result r = f.feed(mod.m, ipv4(6, tcp(40000, 4321, 0x02)));
  EXPECT_EQ(r.app_protocol, 2000);
}

TEST(Classification, MessagesOnlyAtLogLevel) {
  for (const char *level : {"0", "1"}) {
    SCOPED_TRACE(level);
    // Each message is repeated 50 times: first a reclassification of a monitoring flow, then post
    // checks on a finished flow. Level 0 prints none of them and level 1 prints each once.
    Module mod({{"log.level", level}});
    Flow f;
    lumo_set_detected_protocol(mod.m, f.f, 7, 0, LUMO_CONFIDENCE_DPI);
    f.f->state = LUMO_FLOW_MONITORING;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; i++) lumo_set_detected_protocol(mod.m, f.f, 91, 0, LUMO_CONFIDENCE_DPI);
    f.f->state = LUMO_FLOW_FINISHED;
    f.f->check_flags = 0;
    for (int i = 0; i < 50; i++) {
      // Clearing check_flags before each call makes the post checks run again.
      f.f->check_flags = 0;
      lumo_flow_post_checks(mod.m, f.f);
    }
    std::string out = testing::internal::GetCapturedStdout();
    size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    // At most once a second per message.
    EXPECT_EQ(lines, *level == '0' ? 0u : 2u) << out;
    // The post checks leave the flow finished.
    EXPECT_EQ(f.f->state, static_cast<uint32_t>(LUMO_FLOW_FINISHED));
  }
}

TEST(Risks, MessagesScoresAndDescriptions) {
  Module mod;
  Flow f;
  lumo_set_risk(mod.m, f.f, 13, "first");
  lumo_set_risk(mod.m, f.f, 13, "second");
  lumo_set_risk(mod.m, f.f, 13, "first");
  // Repeated messages for one risk are dropped and distinct ones are joined with ';'.
  EXPECT_EQ(risk_text(f.f), "first;second");
  lumo_set_risk(mod.m, f.f, 35, "a");
  lumo_set_risk(mod.m, f.f, 35, "b");
  // For risk 35 the second message "b" is not kept.
  EXPECT_EQ(risk_text(f.f), "first;second;a");
  for (uint32_t id : {2, 3, 4, 6, 7, 8, 9}) lumo_set_risk(mod.m, f.f, id, "m");
  EXPECT_TRUE(lumo_flow_risk_is_set(f.f, 9));
  // Seven more risks fill the message list to its limit, yet risk 9 is still set.
  EXPECT_EQ(f.f->risk_info_count, LUMO_MAX_RISK_INFOS);
  lumo_unset_risk(mod.m, f.f, 13);
  EXPECT_FALSE(lumo_flow_risk_is_set(f.f, 13));

  // Disabling risk 22 makes lumo_set_risk a no-op: no bit is set and no message is stored.
  Module off({{"flow_risk.22", "0"}});
  Flow g;
  lumo_set_risk(off.m, g.f, 22, "x");
  EXPECT_EQ(g.f->risk, 0u);
  EXPECT_EQ(g.f->risk_info_count, 0);

  uint16_t client = 0, server = 0;
  // Risk 1 (the bit 1 << 1) scores 150, split into 135 client and 15 server, as in the dump row
  // below.
  EXPECT_EQ(lumo_risk_to_score(1ull << 1, &client, &server), 150);
  EXPECT_EQ(client, 135);
  EXPECT_EQ(server, 15);
  // Ids with no text, such as 0, 61, 62 and 99, are described by their number.
  EXPECT_STREQ(lumo_risk_description(0), "0");
  EXPECT_STREQ(lumo_risk_description(61), "61");
  EXPECT_STREQ(lumo_risk_description(46), "Unidirectional Traffic");
  // Formatted descriptions live in a buffer of the calling thread.
  const char *mine = lumo_risk_description(62);
  std::string other;
  std::thread([&] { other = lumo_risk_description(99); }).join();
  // The other thread's "99" did not overwrite this thread's "62".
  EXPECT_STREQ(mine, "62");
  EXPECT_EQ(other, "99");
}

// A payload's entropy is judged only over as many bytes as a byte has
// values: fewer say more about their count than about the bytes. A text line
// of a protocol no dissector names, whole or in the pieces a small MSS makes
// of it, is no executable; a payload judged keeps its verdict through the
// short segments after it.
TEST(Risks, EntropyIsJudgedOverEnoughBytes) {
  const std::string line =
      "* CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN AUTH=LOGIN\r\n"
      "A001 OK Pre-login capabilities listed, post-login capabilities have more.\r\n";
  std::string varied;
  std::mt19937 rng(11);
  for (int i = 0; i < 300; i++) varied.push_back(static_cast<char>(rng()));
  std::vector<std::string> pieces;
  for (size_t at = 0; at < line.size(); at += 20) pieces.push_back(line.substr(at, 20));
  char judged[64];
  // The expected risk 35 message is the entropy text of the 300 random bytes.
  lumo_entropy_text(judged, sizeof(judged),
                    lumo_shannon_entropy(reinterpret_cast<const uint8_t *>(varied.data()), varied.size()));
  struct Case {
    const char *name;
    std::vector<std::string> segments;  // from the server, in turn
    std::string risk;                   // risk 35's message, "" for none
  } cases[] = {
      {"a text line of 170 bytes", {line}, ""},
      {"the line in 20-byte pieces", pieces, ""},
      {"300 varied bytes, then short segments", {varied, "ok\r\n", "x"}, judged},
  };
  // Option-less SYNs would add the scanner risk of the SYN fingerprint.
  Module mod({{"dpi.guess_on_giveup", "0"}, {"metadata.tcp_fingerprint", "disable"}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    uint32_t seq = 5000;
    // Client SYN with seq 999, then the server's SYN+ACK with seq 4999, so the server's first data
    // byte is at 5000.
    f.feed(mod.m, ipv4(6, tcp(40000, 9999, 0x02, 999)));
    f.feed(mod.m, ipv4(6, tcp(9999, 40000, 0x12, seq - 1, "", 1000), 0x0a630003, 0x0a010001));
    for (const std::string &data : c.segments) {
      // Server segments follow one another, each starting where the last one ended.
      f.feed(mod.m, ipv4(6, tcp(9999, 40000, 0x18, seq, data, 1000), 0x0a630003, 0x0a010001));
      seq += static_cast<uint32_t>(data.size());
    }
    // No dissector names the flow.
    EXPECT_EQ(f.f->app_protocol, 0);
    EXPECT_EQ(lumo_flow_risk_is_set(f.f, 35), !c.risk.empty()) << risk_text(f.f);
    if (!c.risk.empty()) {
      EXPECT_EQ(risk_text(f.f), c.risk);
    }
  }
}

TEST(Risks, DumpListsEveryRiskWithItsScore) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  lumo_dump_risks(out);
  fclose(out);
  std::string dump(text, size);
  free(text);
  // 61 lines: the header and one line for each risk id from 1 to 60.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 61);
  EXPECT_EQ(dump.substr(0, dump.find('\n')),
            " Id Code                                           Risk                                         Severity Score "
            "CliScore SrvScore");
  EXPECT_NE(dump.find("  1 LUMO_URL_POSSIBLE_XSS                          XSS Attack                                   "
                      "Severe   150      135      15      \n"),
            std::string::npos);
}

// Flags 0 make the NULL scan and 0x29 (FIN, PSH, URG) the XMAS scan. The closed port answers with
// RST+ACK (0x14). The SYN+ACK comes 3000 − 1000 = 2000 ms after the SYN, reported as 2.0 sec.
TEST(TcpTracking, ScanFlagsAndRefusedConnections) {
  struct Case {
    const char *name;
    std::vector<std::pair<Bytes, uint64_t>> packets;
    std::string risks;
  } cases[] = {
      {"NULL scan", {{ipv4(6, tcp(40000, 22, 0)), 1000}}, "No server to client traffic;TCP NULL scan"},
      {"XMAS scan", {{ipv4(6, tcp(40000, 22, 0x29)), 1000}}, "No server to client traffic;TCP XMAS scan"},
      {"closed port",
       {{ipv4(6, tcp(40000, 81, 0x02)), 1000}, {ipv4(6, tcp(81, 40000, 0x14), 0x0a630003, 0x0a010001), 1001}},
       "Connection refused (server);TCP probing attempt"},
      {"slow SYN+ACK",
       {{ipv4(6, tcp(40000, 443, 0x02)), 1000},
        {ipv4(6, tcp(443, 40000, 0x12), 0x0a630003, 0x0a010001), 3000},
        {ipv4(6, tcp(40000, 443, 0x10)), 3100}},
       "Slow TCP 3WH (SYN_ACK): 2.0 sec"},
  };
  // Option-less SYNs would add the scanner risk of the SYN fingerprint.
  Module mod({{"metadata.tcp_fingerprint", "disable"}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    // The second value of each pair is the packet's time in milliseconds.
    for (auto &p : c.packets) f.feed(mod.m, p.first, p.second);
    lumo_detection_giveup(mod.m, f.f);
    EXPECT_EQ(risk_text(f.f), c.risks);
  }
}

// One segment in a flow between ports 40000 and 143, and the tcp_order expected after it.
struct OrderStep {
  const char *name;
  bool from_server;
  uint8_t flags;
  uint32_t seq, ack;
  const char *data;
  uint8_t order;
};

void check_order(const std::vector<OrderStep> &steps) {
  Module mod;
  Flow f;
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    const Bytes l4 = s.from_server ? tcp(143, 40000, s.flags, s.seq, s.data, s.ack)
                                   : tcp(40000, 143, s.flags, s.seq, s.data, s.ack);
    // With no dissector every payload packet would end the flow's inspection.
    f.f->state = LUMO_FLOW_INSPECTING;
    f.feed(mod.m, s.from_server ? ipv4(6, l4, 0x0a630003, 0x0a010001) : ipv4(6, l4));
    // The order is read from the module's current packet state right after each feed.
    EXPECT_EQ(lumo_get_packet_struct(mod.m)->tcp_order, s.order);
  }
}

// Where each segment lies in its direction's bytes, as dissectors that read
// across segments are told: after the segment before it, bytes lost before
// it, a repeat of bytes the receiver had acknowledged or not, or
// acknowledging what the capture lacks of the other side. A segment marked
// retransmitted is shown to no dissector: a break it made is told with the
// next one they are shown.
TEST(TcpTracking, SegmentOrder) {
  check_order({
      {"SYN", false, 0x02, 1000, 0, "", LUMO_TCP_ORDER_UNKNOWN},
      {"SYN+ACK", true, 0x12, 5000, 1001, "", LUMO_TCP_ORDER_UNKNOWN},
      {"ACK", false, 0x10, 1001, 5001, "", LUMO_TCP_ORDER_UNKNOWN},
      {"first data", false, 0x18, 1001, 5001, "abc", LUMO_TCP_ORDER_NEXT},
      {"a repeat before the receiver acknowledged it", false, 0x18, 1001, 5001, "abX", LUMO_TCP_ORDER_REPEAT},
      // The repeat came right after a payload: marked retransmitted.
      {"the answer, told of the repeat", true, 0x18, 5001, 1004, "hello", LUMO_TCP_ORDER_GAP},
      {"a repeat of acknowledged bytes", false, 0x18, 1001, 5006, "abc", LUMO_TCP_ORDER_SEEN},
      {"two bytes lost before it", false, 0x18, 1006, 5006, "xy", LUMO_TCP_ORDER_GAP},
      {"acknowledging server bytes never seen", false, 0x18, 1008, 5010, "z", LUMO_TCP_ORDER_GAP},
      {"the server's bytes it acknowledged", true, 0x18, 5006, 1009, "1234", LUMO_TCP_ORDER_NEXT},
      // After the server's payload the overlap is marked retransmitted.
      {"overlapping the last with new bytes", false, 0x18, 1008, 5010, "zw", LUMO_TCP_ORDER_GAP},
      {"after it, told of the new byte it hid", false, 0x18, 1010, 5010, "v", LUMO_TCP_ORDER_GAP},
      {"then", false, 0x18, 1011, 5010, "u", LUMO_TCP_ORDER_NEXT},
      // The capture misses the client's 1012..1015; a repeat of the
      // server's (after a bare acknowledgement: shown) acknowledging them
      // tells it, and the client's segment where that acknowledgement
      // points follows on.
      {"a bare acknowledgement", true, 0x10, 5010, 1012, "", LUMO_TCP_ORDER_UNKNOWN},
      {"a repeat acknowledging client bytes never seen", true, 0x18, 5008, 1016, "34", LUMO_TCP_ORDER_REPEAT},
      {"where the acknowledgement points", false, 0x18, 1016, 5010, "t", LUMO_TCP_ORDER_NEXT},
  });
}

// 0 is a sequence number like any other: a direction's bytes that run
// through 2^32 follow on as before.
TEST(TcpTracking, SequenceNumbersWrapThroughZero) {
  check_order({
      {"SYN", false, 0x02, 0xfffffffeu, 0, "", LUMO_TCP_ORDER_UNKNOWN},
      {"SYN+ACK", true, 0x12, 0xffffffffu, 0xffffffffu, "", LUMO_TCP_ORDER_UNKNOWN},
      {"ACK", false, 0x10, 0xffffffffu, 0, "", LUMO_TCP_ORDER_UNKNOWN},
      {"the server's first byte at 0", true, 0x18, 0, 0xffffffffu, "+ OK\r\n", LUMO_TCP_ORDER_NEXT},
      {"ending at 2^32", false, 0x18, 0xffffffffu, 6, "a", LUMO_TCP_ORDER_NEXT},
      {"starting at 0", false, 0x18, 0, 6, "bc", LUMO_TCP_ORDER_NEXT},
      {"a byte lost at 2", false, 0x18, 3, 6, "d", LUMO_TCP_ORDER_GAP},
  });
}

TEST(CacheKeys, PairAndMiningKeysAgreeForIPv4) {
  Module mod;
  Flow f;
  f.feed(mod.m, ipv4(17, udp(40000, 6881, "d1:ad2:id20:"), 0x0a010001, 0x0a630003));
  // For an IPv4 flow the BitTorrent address-pair key and the mining cache key are equal.
  EXPECT_EQ(lumo_bittorrent_key_addr_pair(f.f), lumo_mining_cache_key(f.f));
  Module no_ookla({{"lru.ookla.size", "0"}});
  // With the ookla cache sized 0, insert and lookup both return 0.
  EXPECT_EQ(lumo_ookla_cache_insert(no_ookla.m, f.f), 0);
  EXPECT_EQ(lumo_ookla_cache_lookup(no_ookla.m, f.f), 0);
}

TEST(Alpn, CommonNames) {
  Module mod;
  EXPECT_TRUE(lumo_is_common_alpn(mod.m, "h2", 2));
  EXPECT_TRUE(lumo_is_common_alpn(mod.m, "http/1.1", 8));
  // An empty ALPN is not common.
  EXPECT_FALSE(lumo_is_common_alpn(mod.m, "", 0));
  EXPECT_FALSE(lumo_is_common_alpn(mod.m, "zz", 2));
  lumo_detection_module *raw = lumo_init_detection_module(nullptr);
  // A module that is not finalized knows no common ALPN.
  EXPECT_FALSE(lumo_is_common_alpn(raw, "h2", 2));
  lumo_exit_detection_module(raw);
}

TEST(Categories, BreedNamesAndFilesLoadedOnce) {
  // "dangerous" is breed 6, and an unknown name gives 0.
  EXPECT_EQ(lumo_breed_from_name("dangerous"), 6u);
  EXPECT_EQ(lumo_breed_from_name("nonsense"), 0u);
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  EXPECT_EQ(lumo_load_hostname_category(m, "example.org", 100, 0), 0);
  EXPECT_EQ(lumo_enable_loaded_categories(m), 0);
  // Loaded categories can be enabled only once; the second call returns -1.
  EXPECT_EQ(lumo_enable_loaded_categories(m), -1);
  lumo_exit_detection_module(m);
}

TEST(Categories, FilesSkipBadLinesWholeAndMalwareHostsRaiseARisk) {
  char dir[] = "/tmp/lumo_categories.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string list = std::string(dir) + "/list.txt", cats = std::string(dir) + "/cats.txt";
  FILE *f = fopen(list.c_str(), "w");
  // Four lines: a name with a space, a 300-character name, an address and a valid name.
  fprintf(f, "bad host.example\n%s.example\n10.99.0.3\ngood.example\n", std::string(300, 'a').c_str());
  fclose(f);
  f = fopen(cats.c_str(), "w");
  // A 600-character name is skipped as over 511 characters, and web.example is the one line that
  // loads.
  fprintf(f, "%s\t5\nweb.example\t5\n", std::string(600, 'b').c_str());
  fclose(f);
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  testing::internal::CaptureStdout();
  int bad = lumo_load_category_file(m, list.c_str(), 100);
  int loaded = lumo_load_categories_file(m, cats.c_str(), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  // The list file's bad lines are skipped whole, and the load still returns -2.
  EXPECT_EQ(bad, -2);
  EXPECT_EQ(loaded, 1);
  EXPECT_NE(out.find("invalid characters [ ] found [pos: 3]"), std::string::npos) << out;
  EXPECT_NE(out.find("line too short/long"), std::string::npos) << out;
  EXPECT_NE(out.find("over 511 characters: skipped"), std::string::npos) << out;
  // With the fingerprint off, the malware risk is the only risk text left to compare.
  EXPECT_EQ(lumo_set_config(m, nullptr, "metadata.tcp_fingerprint", "disable"), 0);
  ASSERT_EQ(lumo_finalize_initialization(m), 0);
  uint32_t category = 0, breed = 0;
  // The length 12 covers "good.example", which maps to category 100 after finalization.
  EXPECT_EQ(lumo_match_custom_category(m, "good.example", 12, &category, &breed), 0);
  EXPECT_EQ(category, 100u);
  Flow flow;
  flow.feed(m, ipv4(6, tcp(40000, 443, 0x02)));
  EXPECT_TRUE(lumo_flow_risk_is_set(flow.f, 53));
  EXPECT_EQ(risk_text(flow.f), "Client contacted malware host");
  lumo_exit_detection_module(m);
  remove(list.c_str());
  remove(cats.c_str());
  rmdir(dir);
}

}  // namespace
