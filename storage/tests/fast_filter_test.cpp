// Fast rule-block matching: each rule condition on hand-built rules, the
// block logic, and agreement with tcpdump on generated traffic.
//
// Tunnel parsing is a one-way process-wide switch: the tunnel suite comes
// last, and CTest runs every test in its own process.
#include "pkz.h"
#include "packet_frames.h"
#include "temp_files.h"
#include "tressel.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

using frames::Frame;

namespace {

// Every byte of the rule is zero, so any condition a case leaves unset stays zero; the first case
// below shows that such a rule keeps even an ARP frame.
tressel_rule blank_rule() {
  tressel_rule r;
  memset(&r, 0, sizeof r);
  return r;
}

// The address stays in the network order inet_pton writes. A prefix of 24 gives ~0u << 8 =
// 0xFFFFFF00, which htonl turns into network order to match the address. Prefix 0 is handled on
// its own because ~0u << 32 would shift a 32-bit value by its full width, which is undefined.
void set_v4(decltype(tressel_rule::src_ip) *addr, decltype(tressel_rule::src_ip) *mask,
            const char *text, int prefix) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  addr->v4 = a.s_addr;
  mask->v4 = htonl(prefix ? ~0u << (32 - prefix) : 0);
}

// The mask is all 128 bits set, so a rule built here names a single IPv6 host and never a net.
void set_v6(decltype(tressel_rule::src_ip) *addr, decltype(tressel_rule::src_ip) *mask,
            const char *text) {
  inet_pton(AF_INET6, text, addr->v6);
  memset(mask->v6, 0xff, 16);
}

// A caplen of 0 means the whole frame. Otherwise the frame is copied at caplen bytes, so the parse
// and the match see a short capture. The rule is copied and its next link cleared, so it is
// matched alone as the only rule of the only block.
int match(const tressel_rule &rule, const Frame &f, uint32_t caplen = 0) {
  if (!caplen)
    caplen = f.size();
  auto copy = frames::exact_copy(f, caplen);
  parsed_packet pkt;
  parse_packet_headers(caplen, copy.get(), &pkt);
  tressel_rule r = rule;
  r.next = nullptr;
  tressel_rule_blocks block{&r, nullptr};
  return fast_filter_match(copy.get(), &pkt, &block, caplen);
}

// The flags default to 0x02, the SYN bit, which the tcp[13] & 2 cases test. kReply passes 0x10,
// the ACK bit, so it fails them.
Frame tcp_frame(const char *src, unsigned sport, const char *dst, unsigned dport,
                unsigned flags = 0x02) {
  return Frame().eth(0x0800, 0x02, 0x01).ipv4(6, src, dst).tcp(sport, dport, 5, flags);
}

// kSyn and kReply are the same flow seen from each end. Each one-way case below is paired with a
// bidirectional case on these two frames.
const Frame kSyn = tcp_frame("10.0.0.1", 1234, "10.0.0.2", 80);
const Frame kReply = tcp_frame("10.0.0.2", 80, "10.0.0.1", 1234, 0x10);
const Frame kUdp6 = Frame().eth(0x86DD).ipv6(17, "2001:db8::1", "2001:db8::2").udp(53, 5353);
const Frame kEcho = Frame().eth(0x0800).ipv4(1, "10.0.0.1", "10.0.0.2").icmp(8);
const Frame kEchoReply = Frame().eth(0x0800).ipv4(1, "10.0.0.2", "10.0.0.1").icmp(0);
// There are two stacked 802.1Q tags, id 100 outside and 200 inside. The VLAN case expects a rule
// with id 200 to match.
const Frame kQinQ =
    Frame().eth(0x8100).vlan(100, 0x8100).vlan(200, 0x0800).ipv4(17, "10.0.0.1", "10.0.0.2").udp(1, 2);
// The ethertype is 0x0806 with 28 zero bytes after it and no IP header. Rules on addresses, ports
// or protocols must reject it.
const Frame kArp = Frame().eth(0x0806).zeros(28);

// rule edits a blank rule in place, and want is the value fast_filter_match must return for frame.
struct Case {
  const char *name;
  std::function<void(tressel_rule &)> rule;
  const Frame *frame;
  int want;
};

// Each case starts from a fresh zeroed rule, so no condition set by one case carries into the
// next.
void run_cases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    tressel_rule r = blank_rule();
    c.rule(r);
    EXPECT_EQ(match(r, *c.frame), c.want) << c.name;
  }
}

// The zeroing also leaves the next link null, so a match built here stands alone unless a test
// chains it. The case names below pair the numbers with meanings: kind 1 ether, 2 ip, 4 tcp, 5
// udp, 6 ip6, 8 icmp; relop 0 to 5 are =, !=, <, >, <=, >=.
tressel_byte_match byte_match(uint16_t kind, uint16_t offset, uint8_t mask, uint8_t relop,
                              uint8_t value) {
  tressel_byte_match m;
  memset(&m, 0, sizeof m);
  m.protocol = kind;
  m.offset = offset;
  m.mask = mask;
  m.relop = relop;
  m.value = value;
  return m;
}

TEST(FastFilterRule, AddressesPortsAndProtocols) {
  // Returns a setter for a /32 IPv4 source. With both set, the rule also accepts the address as
  // destination.
  auto src_host = [](const char *h, bool both) {
    return [=](tressel_rule &r) {
      r.ip_version = 4;
      set_v4(&r.src_ip, &r.src_ip_mask, h, 32);
      r.bidirectional = both;
    };
  };
  // Ports are stored in network order, so the bounds go through htons, like the addresses.
  auto dst_ports = [](unsigned lo, unsigned hi, bool both) {
    return [=](tressel_rule &r) {
      r.dst_port_low = htons(lo);
      r.dst_port_high = htons(hi);
      r.bidirectional = both;
    };
  };
  run_cases({
      {"empty rule passes everything", [](tressel_rule &) {}, &kArp, 1},
      {"source host", src_host("10.0.0.1", false), &kSyn, 1},
      {"source host, reply", src_host("10.0.0.1", false), &kReply, 0},
      {"both directions, reply", src_host("10.0.0.1", true), &kReply, 1},
      {"destination net",
       [](tressel_rule &r) { set_v4(&r.dst_ip, &r.dst_ip_mask, "10.0.0.0", 24); }, &kSyn, 1},
      {"destination net elsewhere",
       [](tressel_rule &r) { set_v4(&r.dst_ip, &r.dst_ip_mask, "10.0.1.0", 24); }, &kSyn, 0},
      {"address rule on a non-IP frame",
       [](tressel_rule &r) { set_v4(&r.dst_ip, &r.dst_ip_mask, "0.0.0.0", 1); }, &kArp, 0},
      {"protocol", [](tressel_rule &r) { r.l4_proto = 6; }, &kSyn, 1},
      {"other protocol", [](tressel_rule &r) { r.l4_proto = 17; }, &kSyn, 0},
      {"IP version", [](tressel_rule &r) { r.ip_version = 6; }, &kSyn, 0},
      {"IPv6 source", [](tressel_rule &r) { r.ip_version = 6; set_v6(&r.src_ip, &r.src_ip_mask, "2001:db8::1"); },
       &kUdp6, 1},
      {"IPv6 destination as source, one way",
       [](tressel_rule &r) { r.ip_version = 6; set_v6(&r.src_ip, &r.src_ip_mask, "2001:db8::2"); }, &kUdp6, 0},
      {"IPv6 destination as source, both ways",
       [](tressel_rule &r) {
         r.ip_version = 6;
         set_v6(&r.src_ip, &r.src_ip_mask, "2001:db8::2");
         r.bidirectional = 1;
       },
       &kUdp6, 1},
      {"destination port", dst_ports(80, 80, false), &kSyn, 1},
      {"destination port, reply", dst_ports(80, 80, false), &kReply, 0},
      {"destination port, reply, both ways", dst_ports(80, 80, true), &kReply, 1},
      {"port range holds both bounds", dst_ports(5353, 6000, false), &kUdp6, 1},
      {"source range",
       [](tressel_rule &r) {
         r.src_port_low = htons(1000);
         r.src_port_high = htons(1234);
       },
       &kSyn, 1},
      {"ports on a frame without L4", dst_ports(1, 65535, true), &kArp, 0},
      {"ports on ICMP", dst_ports(1, 65535, true), &kEcho, 0},
      {"VLAN id of the second tag", [](tressel_rule &r) { r.vlan_id = 200; }, &kQinQ, 1},
      {"VLAN id absent", [](tressel_rule &r) { r.vlan_id = 300; }, &kQinQ, 0},
      {"destination MAC", [](tressel_rule &r) { memcpy(r.dst_mac, kSyn.b.data(), 6); }, &kSyn, 1},
      {"destination MAC as source", [](tressel_rule &r) { memcpy(r.src_mac, kSyn.b.data(), 6); }, &kSyn, 0},
      {"destination MAC as source, both ways",
       [](tressel_rule &r) {
         memcpy(r.src_mac, kSyn.b.data(), 6);
         r.bidirectional = 1;
       },
       &kSyn, 1},
  });
}

// Each case may give its own capture length, where 0 means the whole frame, to test how far byte
// offsets may reach.
TEST(FastFilterRule, ByteMatches) {
  struct ByteCase {
    const char *name;
    tressel_byte_match m;
    const Frame *frame;
    uint32_t caplen;
    int want;
  };
  // kSyn's full size, used to put offsets right at and just past the end of the capture.
  const uint32_t syn_len = kSyn.size();
  // With mask 0 and value 0, the comparison holds whenever the byte can be read, so those cases
  // test only bounds. Take "tcp offset past a short capture": the capture is 14 Ethernet + 20 IPv4
  // + 13 bytes = 47, so the readable bytes are 0 to 46, and tcp[13] at offset 47 is just outside
  // them.
  std::vector<ByteCase> cases = {
      {"tcp[13] & 2 = 2 on a SYN", byte_match(4, 13, 2, 0, 2), &kSyn, 0, 1},
      {"tcp[13] & 2 = 2 on an ACK", byte_match(4, 13, 2, 0, 2), &kReply, 0, 0},
      {"tcp byte on UDP", byte_match(4, 0, 0xff, 5, 0), &kUdp6, 0, 0},
      {"udp[1] = 53 on IPv6", byte_match(5, 1, 0xff, 0, 53), &kUdp6, 0, 1},
      {"icmp[0] = 8 on an echo request", byte_match(8, 0, 0xff, 0, 8), &kEcho, 0, 1},
      {"icmp[0] = 8 on an echo reply", byte_match(8, 0, 0xff, 0, 8), &kEchoReply, 0, 0},
      {"ip[9] = 6", byte_match(2, 9, 0xff, 0, 6), &kSyn, 0, 1},
      {"ip byte on IPv6", byte_match(2, 0, 0, 0, 0), &kUdp6, 0, 0},
      {"ip6[6] = 17", byte_match(6, 6, 0xff, 0, 17), &kUdp6, 0, 1},
      {"ether[12] = 8", byte_match(1, 12, 0xff, 0, 8), &kSyn, 0, 1},
      {"!=", byte_match(1, 12, 0xff, 1, 8), &kSyn, 0, 0},
      {"<", byte_match(1, 12, 0xff, 2, 9), &kSyn, 0, 1},
      {">", byte_match(1, 12, 0xff, 3, 8), &kSyn, 0, 0},
      {"<=", byte_match(1, 12, 0xff, 4, 8), &kSyn, 0, 1},
      {">=", byte_match(1, 12, 0xff, 5, 9), &kSyn, 0, 0},
      {"unknown comparison", byte_match(1, 12, 0xff, 6, 8), &kSyn, 0, 0},
      {"last captured byte", byte_match(1, (uint16_t)(syn_len - 1), 0, 0, 0), &kSyn, 0, 1},
      {"offset equal to the capture length", byte_match(1, (uint16_t)syn_len, 0, 0, 0), &kSyn, 0, 0},
      {"tcp offset past a short capture", byte_match(4, 13, 0, 0, 0), &kSyn, 14 + 20 + 13, 0},
      {"kind without a header constrains nothing", byte_match(7, 60000, 0xff, 0, 1), &kArp, 0, 1},
  };
  // The match is copied into a local that lives through the call, because the rule only points at
  // it.
  for (const ByteCase &c : cases) {
    tressel_rule r = blank_rule();
    tressel_byte_match m = c.m;
    r.byte_match = &m;
    EXPECT_EQ(match(r, *c.frame, c.caplen), c.want) << c.name;
  }
  // Every item of the list must hold.
  tressel_rule r = blank_rule();
  // Both bits are chained into one rule: the plain SYN fails on the ACK bit, while flags 0x12 (SYN
  // and ACK) satisfy both.
  tressel_byte_match second = byte_match(4, 13, 0x10, 0, 0x10);  // ACK bit
  tressel_byte_match first = byte_match(4, 13, 0x02, 0, 0x02);   // SYN bit
  first.next = &second;
  r.byte_match = &first;
  EXPECT_EQ(match(r, kSyn), 0);
  EXPECT_EQ(match(r, tcp_frame("1.1.1.1", 1, "2.2.2.2", 2, 0x12)), 1);
}

// A rule list is one block; a packet must pass some rule in every block.
TEST(FastFilterBlocks, BlocksAreAndedAndRulesOred) {
  tressel_rule tcp = blank_rule(), udp = blank_rule(), port80 = blank_rule();
  tcp.l4_proto = 6;
  udp.l4_proto = 17;
  // Chaining udp after tcp makes the first block mean tcp or udp; the second block then demands
  // port 80 either way.
  tcp.next = &udp;
  port80.dst_port_low = port80.dst_port_high = htons(80);
  port80.bidirectional = 1;
  tressel_rule_blocks second{&port80, nullptr};
  tressel_rule_blocks first{&tcp, &second};
  // A block whose rule list is null, as opposed to a null block list, which passes everything in
  // the first case.
  tressel_rule_blocks empty{nullptr, nullptr};
  const Frame udp80 = Frame().eth(0x0800).ipv4(17, "1.1.1.1", "2.2.2.2").udp(5000, 80);
  struct BlockCase {
    const char *name;
    const tressel_rule_blocks *blocks;
    const Frame *frame;
    int want;
  };
  std::vector<BlockCase> cases = {
      {"no blocks pass everything", nullptr, &kArp, 1},
      {"tcp port 80", &first, &kSyn, 1},
      {"reply from port 80", &first, &kReply, 1},
      {"udp port 80 by the second rule of the first block", &first, &udp80, 1},
      {"udp 53 fails the second block", &first, &kUdp6, 0},
      {"ICMP fails the first block", &first, &kEcho, 0},
      {"a block without rules keeps nothing", &empty, &kSyn, 0},
  };
  // Here the frame's own bytes are parsed and matched directly at full length; no copy is made.
  for (const BlockCase &c : cases) {
    parsed_packet pkt;
    parse_packet_headers(c.frame->size(), c.frame->b.data(), &pkt);
    EXPECT_EQ(fast_filter_match(c.frame->b.data(), &pkt, c.blocks, c.frame->size()), c.want)
        << c.name;
  }
  // A negated rule keeps what its conditions reject.
  tressel_rule host = blank_rule();
  host.ip_version = 4;
  set_v4(&host.src_ip, &host.src_ip_mask, "10.0.0.1", 32);
  host.bidirectional = 1;
  host.not_rule = 1;
  EXPECT_EQ(match(host, kSyn), 0);
  EXPECT_EQ(match(host, kUdp6), 1);
}

// ---- tcpdump as the oracle -------------------------------------------------

struct Packet {
  // Packets are matched between tcpdump's output and the input by this time, so each time must
  // appear only once in the generated file.
  uint64_t id;  // capture time in microseconds, unique in the generated file
  std::vector<uint8_t> bytes;
};

// Seconds scaled to microseconds plus the microsecond part; 2 s and 5 us give 2000005.
uint64_t packet_id(const pcap_pkthdr *h) { return (uint64_t)h->ts.tv_sec * 1000000 + h->ts.tv_usec; }

// If the file cannot be opened, the result is an empty list. Only the caplen bytes of each packet
// are kept.
std::vector<Packet> read_pcap(const std::string &path) {
  std::vector<Packet> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(path.c_str(), err);
  if (!p)
    return out;
  pcap_pkthdr *h;
  const u_char *data;
  while (pcap_next_ex(p, &h, &data) == 1)
    out.push_back({packet_id(h), std::vector<uint8_t>(data, data + h->caplen)});
  pcap_close(p);
  return out;
}

// Each single quote becomes '\'' (close, escaped quote, reopen), so a'b turns into 'a'\''b' and
// reaches tcpdump as one argument.
std::string shell_quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The ethertype is derived from the IP version, 0 when the layer has no IP. IPv6 addresses are
// read from the frame at the offsets the parse recorded, while IPv4 ones come straight from the
// parse.
void fill_layer(tressel_pkt_layer *dst, const parsed_layer &l, const uint8_t *frame) {
  dst->ip_version = l.ip_version;
  dst->eth_type = l.ip_version == 4 ? 0x0800 : l.ip_version == 6 ? 0x86DD : 0;
  dst->l4_proto = l.l4_protocol;
  if (l.ip_version == 4) {
    dst->src_ip.v4 = l.ipv4_src;
    dst->dst_ip.v4 = l.ipv4_dst;
  } else if (l.ip_version == 6) {
    memcpy(dst->src_ip.v6, frame + l.ipv6_src_offset, 16);
    memcpy(dst->dst_ip.v6, frame + l.ipv6_dst_offset, 16);
  }
  dst->src_port = l.src_port;
  dst->dst_port = l.dst_port;
}

// The header record the index stores for a packet, built from its parse.
tressel_pkt_info record_of(const parsed_packet &pkt, const uint8_t *frame) {
  // Zeroed first, so any field not filled below compares as zero in tressel_match.
  tressel_pkt_info info;
  memset(&info, 0, sizeof info);
  // An Ethernet header starts with the destination MAC, and the source MAC follows at byte 6.
  memcpy(info.dst_mac, frame, 6);
  memcpy(info.src_mac, frame + 6, 6);
  info.vlan_id = pkt.vlan_id;
  info.vlan_id_2 = pkt.qinq_vlan_id;
  fill_layer(&info.outer, pkt.outer, frame);
  fill_layer(&info.inner, pkt.inner, frame);
  return info;
}

TEST(FastFilterOracle, KeepsWhatTcpdumpKeeps) {
  // This comparison relies on rules reading only outer headers, which holds only while tunnel
  // parsing has not been switched on in this process.
  ASSERT_FALSE(tunnel_parsing_enabled());
  if (system("tcpdump --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tcpdump not available";
  storage_test::TempDir tmp("pkz_fastfilter");
  ASSERT_FALSE(tmp.path.empty());
  const std::string dir = tmp.path;
  const std::string mix = dir + "/mix.pcap", plain = dir + "/plain.pcap", out = dir + "/out.pcap";
  // A fixed count and seed make the generated mix the same on every run.
  std::string gen = std::string("/usr/bin/python3 ") + SUITE_SOURCE_DIR +
                    "/tests/fixtures/mkmix.py " + mix + " --count 600 --seed 11";
  ASSERT_EQ(system(gen.c_str()), 0);
  // tcpdump's primitives look at the outermost IP header only when nothing
  // sits between Ethernet and IP, and its protocol tests do not walk IPv6
  // hop-by-hop options: compare on the frames where both read the same header.
  std::string keep = "tcpdump -r " + mix + " -w " + plain +
                     " '(ether proto 0x0800 or ether proto 0x86dd) and not (ip6 and ip6[6] = 0)'"
                     " 2>/dev/null";
  ASSERT_EQ(system(keep.c_str()), 0);
  std::vector<Packet> packets = read_pcap(plain);
  // At least 351 frames must remain after the narrowing, so that each expression is tested on a
  // real sample.
  ASSERT_GT(packets.size(), 350u);

  const char *const corpus[] = {
      "host 192.168.1.7",
      "src host 10.2.5.3 or dst host 192.168.3.9",
      "net 10.1.0.0/16",
      "src net 192.168.0.0/16",
      "dst net 10.0.0.0/8",
      "port 53",
      "src portrange 1024-20000",
      "dst port 443",
      "portrange 1000-30000",
      "tcp",
      "udp",
      "proto 132",
      "ip proto 1",
      "ip",
      "ip6",
      "ip6 host 2001:db8::3",
      "ip6 dst host 2001:db8:1::5",
      // tcpdump reads tcp[] of IPv4 only; the rule reads it for IPv6 too.
      "ip and tcp[13] & 2 = 2",
      "icmp[0] = 8",
      "tcp and port 80",
      "udp or sctp",
      "(port 80 or port 443) and net 10.0.0.0/8",
      "(tcp or udp) and (dst port 53 or dst port 22)",
      "host 10.0.0.1 or host 192.168.0.1 or host 192.168.2.11",
      "not port 53",
      "not tcp",
      "tcp and not port 22",
  };
  int fast_checked = 0;
  for (const char *expr : corpus) {
    SCOPED_TRACE(expr);
    std::string cmd = "tcpdump -r " + plain + " -w " + out + " " + shell_quote(expr) + " 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::set<uint64_t> kept;
    for (const Packet &p : read_pcap(out))
      kept.insert(p.id);

    tressel_tree *tree = tressel_parse(expr, nullptr);
    ASSERT_NE(tree, nullptr);
    // Byte relations never match in the tree matcher (they need the bytes).
    const bool tree_comparable = strchr(expr, '[') == nullptr;
    // Rules are built from a copy, and tree, copy and blocks are freed separately at the end of
    // each pass.
    tressel_tree *for_rules = tressel_tree_copy(tree);
    tressel_rule_blocks *blocks = tressel_generate_optimized_rules(for_rules);
    // A null result means the expression has no rule form. Of the 27 expressions, the 3 with "not"
    // have none, which leaves the 24 that the final check expects.
    if (blocks)
      fast_checked++;
    int fast_diff = 0, tree_diff = 0;
    for (const Packet &p : packets) {
      parsed_packet pkt;
      parse_packet_headers((uint32_t)p.bytes.size(), p.bytes.data(), &pkt);
      bool want = kept.count(p.id) != 0;
      // Every disagreement is counted, but only the first three are reported for each expression,
      // to keep the output short.
      if (blocks && (fast_filter_match(p.bytes.data(), &pkt, blocks, (uint32_t)p.bytes.size()) != 0) != want)
        if (fast_diff++ < 3)
          ADD_FAILURE() << "fast filter differs on packet at " << p.id << " (tcpdump keeps: " << want << ")";
      if (tree_comparable) {
        tressel_pkt_info info = record_of(pkt, p.bytes.data());
        if ((tressel_match(tree, &info) != 0) != want)
          if (tree_diff++ < 3)
            ADD_FAILURE() << "tree match differs on packet at " << p.id << " (tcpdump keeps: " << want << ")";
      }
    }
    EXPECT_EQ(fast_diff, 0);
    EXPECT_EQ(tree_diff, 0);
    tressel_rule_blocks_free(blocks);
    tressel_free(for_rules);
    tressel_free(tree);
  }
  // Negated expressions have no rule form; everything else must have one.
  EXPECT_GE(fast_checked, 24);
}

// ---- With tunnel parsing on ------------------------------------------------

TEST(FastFilterTunnels, RulesAlsoTryTheInnerHeaders) {
  // Outer IPv4/UDP to port 4789 carries VXLAN, then an inner Ethernet, IPv4 and TCP SYN from
  // 172.16.0.1. The outer headers match neither rule below.
  const Frame vxlan = Frame()
                          .eth(0x0800)
                          .ipv4(17, "10.0.0.1", "10.0.0.2")
                          .udp(40000, 4789)
                          .vxlan(1)
                          .eth(0x0800)
                          .ipv4(6, "172.16.0.1", "172.16.0.2")
                          .tcp(1234, 80, 5, 0x02);
  tressel_rule inner_host = blank_rule();
  inner_host.ip_version = 4;
  set_v4(&inner_host.src_ip, &inner_host.src_ip_mask, "172.16.0.1", 32);
  tressel_rule syn = blank_rule();
  tressel_byte_match m = byte_match(4, 13, 2, 0, 2);
  syn.byte_match = &m;
  // With tunnel parsing off, only the outer UDP header is seen: the inner address does not match,
  // and tcp[13] has no TCP header to read.
  EXPECT_EQ(match(inner_host, vxlan), 0);
  EXPECT_EQ(match(syn, vxlan), 0);
  // The switch cannot be turned back off, so every check after this line runs with inner headers
  // parsed.
  enable_tunnel_parsing();
  EXPECT_EQ(match(inner_host, vxlan), 1);
  EXPECT_EQ(match(syn, vxlan), 1);
  // A truncated inner header gives nothing to match.
  EXPECT_EQ(match(syn, vxlan, vxlan.size() - 8), 0);
}

}  // namespace
