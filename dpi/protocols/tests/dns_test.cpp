// DNS, mDNS and LLMNR: one table of flows (pair, risks, stored metadata), the
// name reader's bounds and the TCP reassembly limit.
#include <functional>

#include "flow_runner.h"
#include "naming.h"

using namespace lumo_test;

namespace {

// Big-endian helpers: u16s writes the high byte first, and u32s writes the high half first.
std::string u16s(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string u32s(uint32_t v) { return u16s(static_cast<uint16_t>(v >> 16)) + u16s(static_cast<uint16_t>(v)); }

// Label-encodes a dotted name: each label gets its length byte, then the zero root label follows.
// For example, "example.test" becomes \x07example\x04test\x00, 14 bytes. The length byte is only a
// char cast, so over-long labels are written without complaint, which the 49-character label rows
// rely on.
std::string qname(const std::string &name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + std::string(1, '\0');
}

// This is the 12-byte header in wire order: id, flags, then the question, answer, authority and
// additional counts.
std::string header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0, uint16_t id = 0x1234) {
  return u16s(id) + u16s(flags) + u16s(qd) + u16s(an) + u16s(ns) + u16s(ar);
}
// Every question uses class 1.
std::string question(const std::string &name, uint16_t type = 1) { return qname(name) + u16s(type) + u16s(1); }
// An answer whose name points at the question.
std::string answer(uint16_t type, uint32_t ttl, const std::string &rdata) {
  // The name is the compression pointer 0xc00c, offset 12, where the question name starts right
  // after the header. It is followed by type, class 1, TTL, RDLENGTH and RDATA. The fixed part is
  // 12 bytes.
  return std::string("\xc0\x0c", 2) + u16s(type) + u16s(1) + u32s(ttl) + u16s(static_cast<uint16_t>(rdata.size())) +
         rdata;
}
std::string a_record(uint8_t last, uint32_t ttl = 300) { return answer(1, ttl, std::string{'\xc0', 0, 2, static_cast<char>(last)}); }
// This is an EDNS OPT record: a root name, type 41, the UDP payload size carried in the class
// field, a TTL of 0 and no RDATA, 11 bytes in all.
std::string opt_record(uint16_t udp_size) { return std::string(1, '\0') + u16s(41) + u16s(udp_size) + u32s(0) + u16s(0); }

// The flags 0x0100 set only recursion desired.
std::string query(const std::string &name, uint16_t type = 1) { return header(0x0100, 1, 0) + question(name, type); }
std::string reply(const std::string &name, const std::vector<std::string> &answers, uint16_t rcode = 0,
                  const std::string &additional = "", uint16_t type = 1) {
  // 0x8180 marks a response with RD and RA set, and rcode goes in the low four bits; 3 is the
  // NXDOMAIN row. The additional count is 1 only when an additional record is given.
  std::string out = header(static_cast<uint16_t>(0x8180 | rcode), 1, static_cast<uint16_t>(answers.size()), 0,
                           additional.empty() ? 0 : 1) +
                    question(name, type);
  for (const std::string &a : answers) out += a;
  return out + additional;
}
// Adds the 2-byte big-endian length prefix that DNS messages carry over TCP.
std::string tcp_framed(const std::string &msg) { return u16s(static_cast<uint16_t>(msg.size())) + msg; }

struct Udp {
  uint32_t client = 0x0a010001, server = 0x0a630003;
  uint16_t client_port = 40000, server_port = 53;
};

// Server-to-client packets swap both the addresses and the ports. The clock is bumped by 10 ms
// before each feed, so the first packet is stamped 10 ms after the base time.
void run_udp(lumo_detection_module *m, Flow &flow, const Udp &u, const std::vector<Pkt> &packets) {
  uint64_t t = 1700000000000ull;
  for (const Pkt &p : packets) {
    Bytes b = p.dir == C2S ? ipv4(17, udp(u.client_port, u.server_port, p.data), u.client, u.server)
                           : ipv4(17, udp(u.server_port, u.client_port, p.data), u.server, u.client);
    flow.feed(m, b, t += 10);
  }
}

// The risks field is the comma-separated list of set risk ids in ascending order, matched exactly
// against dissector_risks.
struct Row {
  const char *name;
  bool tcp;
  Udp ends;
  std::vector<Pkt> packets;
  uint16_t app, master;  // app 0: not a DNS-family flow
  std::string risks;     // exactly these risks
  std::function<void(const lumo_flow_struct *)> check;
};

const std::string kName = "example.test";
// At 49 characters this label triggers risk 23 under an ordinary zone but not under
// zen.spamhaus.org.
const std::string kLongLabel = "mail-relay-for-the-regional-office-of-the-company";  // 49 characters

// The runner's SYN carries no TCP options, which the engine takes for a
// scanner (risk 28): not the dissector's doing.
std::string dissector_risks(const lumo_flow_struct *f, bool tcp) {
  std::string out;
  for (uint32_t r = 1; r <= LUMO_MAX_RISK_ID; r++)
    if (lumo_flow_risk_is_set(f, r) && !(tcp && r == 28)) out += (out.empty() ? "" : ",") + std::to_string(r);
  return out;
}

TEST(Dns, Table) {
  std::vector<std::string> nine;
  // Record i points at 192.0.2.<i> with a TTL of 100 + i. Since eight are kept, slot 7 holds .8
  // with a TTL of 108.
  for (uint8_t i = 1; i <= 9; i++) nine.push_back(a_record(i, 100 + i));
  // 12 + 18 + 12 + 558: a reply of exactly 600 bytes.
  const std::string big_answer = answer(16, 60, std::string(558, 't'));
  // Two framed queries arrive in one segment. The stored host name ends as the second one, so both
  // messages are parsed.
  const std::string two_in_one = tcp_framed(query(kName)) + tcp_framed(query("second.test"));
  // Cutting at byte 20 splits the reply inside its header, after the 2-byte prefix. The second
  // segment has to be reassembled with the first.
  const std::string split = tcp_framed(reply(kName, {a_record(10)}));
  // The question name is a pointer to its own offset, 12. The flow is still DNS but keeps no host
  // name.
  const std::string loop_name = header(0x0100, 1, 0) + std::string("\xc0\x0c", 2) + u16s(1) + u16s(1);
  // The target is 40 'p' characters, 40 'q' characters and example.test; only the first 63
  // characters are expected in ptr_name.
  const std::string ptr_target = qname(std::string(40, 'p') + "." + std::string(40, 'q') + ".example.test");

  const std::vector<Row> rows = {
      {"query and answer", false, {},
       {{C2S, query(kName)}, {S2C, reply(kName, {a_record(10)})}}, 5, 0, "",
       [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->host_name, "example.test");
         EXPECT_EQ(f->protocols.dns.rsp_addr_count, 1);
         // Index [0][3] is the last address byte, 10 in 192.0.2.10.
         EXPECT_EQ(f->protocols.dns.rsp_addr[0][3], 10);
         EXPECT_EQ(f->protocols.dns.rsp_addr_ttl[0], 300u);
         EXPECT_EQ(f->protocols.dns.num_answers, 1);
         EXPECT_EQ(f->protocols.dns.query_type, 1);
         EXPECT_EQ(f->protocols.dns.rsp_type, 1);
         EXPECT_EQ(f->extra_dissection, nullptr);  // the answer ends the extra dissection
         EXPECT_EQ(f->category, 14u);
       }},
      {"nine A records store eight", false, {}, {{C2S, query(kName)}, {S2C, reply(kName, nine)}}, 5, 0, "",
       [](const lumo_flow_struct *f) {
         EXPECT_EQ(f->protocols.dns.rsp_addr_count, 8);
         EXPECT_EQ(f->protocols.dns.rsp_addr[7][3], 8);
         EXPECT_EQ(f->protocols.dns.rsp_addr_ttl[7], 108u);
         EXPECT_EQ(f->protocols.dns.num_answers, 9);
       }},
      {"NXDOMAIN", false, {}, {{C2S, query("nosuch.test")}, {S2C, reply("nosuch.test", {}, 3)}}, 5, 0, "43",
       [](const lumo_flow_struct *f) {
         EXPECT_EQ(f->protocols.dns.reply_code, 3);
         EXPECT_EQ(risk_text(f), "DNS Error Code NXDOMAIN");
       }},
      {"query with QD 76", false, {}, {{C2S, header(0x0100, 76, 0) + question(kName)}}, 0, 0, "", nullptr},
      {"query with no counts", false, {}, {{C2S, header(0x0100, 0, 0)}}, 0, 0, "", nullptr},
      {"empty 12-byte reply from 53", false, {}, {{S2C, std::string(12, '\0').replace(2, 1, "\x80")}}, 5, 0, "",
       nullptr},
      {"12-byte reply from 53 with AN 1", false, {}, {{S2C, header(0x8000, 0, 1)}}, 0, 0, "", nullptr},
      {"600-byte reply without OPT", false, {},
       {{C2S, query(kName)}, {S2C, reply(kName, {big_answer})}}, 5, 0, "37",
       [](const lumo_flow_struct *f) { EXPECT_EQ(risk_text(f), "600 Bytes DNS Packet"); }},
      {"600-byte reply with OPT 1232", false, {},
       {{C2S, query(kName)}, {S2C, reply(kName, {big_answer}, 0, opt_record(1232))}},
       5, 0, "", [](const lumo_flow_struct *f) { EXPECT_EQ(f->protocols.dns.edns_udp_size, 1232); }},
      {"zero TTL and obsolete type", false, {},
       {{C2S, query(kName)}, {S2C, reply(kName, {a_record(1, 0), answer(13, 5, "ab")})}}, 5, 0, "23,49",
       [](const lumo_flow_struct *f) {
         EXPECT_NE(risk_text(f).find("Obsolete DNS record type: 13"), std::string::npos);
         EXPECT_NE(risk_text(f).find("DNS Record with zero TTL"), std::string::npos);
       }},
      {"long first label", false, {}, {{C2S, query(kLongLabel + ".example.test")}}, 5, 0, "23", nullptr},
      {"long first label of a blocklist zone", false, {},
       {{C2S, query(kLongLabel + ".zen.spamhaus.org")}}, 5, 0, "", nullptr},
      {"invalid printable character", false, {}, {{C2S, query("bad!name.test")}}, 5, 0, "39",
       [](const lumo_flow_struct *f) {
         // The stored host name has '_' in place of '!', and the risk text lists the offending
         // character.
         EXPECT_STREQ(f->host_name, "bad_name.test");
         EXPECT_EQ(risk_text(f), "Invalid printable char(s) [!] detected in domain name");
       }},
      {"mDNS query with non-printable bytes", false, {0x0a010001, 0xe00000fb, 5353, 5353},
       {{C2S, header(0, 1, 0) + question("a\x01\x02.local")}}, 8, 0, "", nullptr},
      {"mDNS announcement without questions", false, {0x0a010001, 0xe00000fb, 5353, 5353},
       {{C2S, header(0x8400, 0, 1) + qname("printer.local") + u16s(1) + u16s(0x8001) + u32s(120) + u16s(4) +
                  std::string("\xc0\x00\x02\x07", 4)}},
       8, 0, "", [](const lumo_flow_struct *f) {
         // With no question, the name comes from the answer. The class 0x8001 has the top bit set
         // on class 1.
         EXPECT_STREQ(f->host_name, "printer.local");
         EXPECT_EQ(f->protocols.dns.rsp_addr_count, 1);
       }},
      {"LLMNR query to its group", false, {0x0a010001, 0xe00000fc, 50000, 5355},
       {{C2S, header(0, 1, 0) + question("host")}}, 154, 0, "",
       [](const lumo_flow_struct *f) { EXPECT_EQ(f->extra_dissection, nullptr); }},
      {"unicast query to the mDNS port", false, {0x0a010001, 0x0a630003, 40000, 5353},
       {{C2S, query("printer.local")}}, 0, 0, "", nullptr},
      {"pointer loop in the question", false, {}, {{C2S, loop_name}}, 5, 0, "",
       [](const lumo_flow_struct *f) { EXPECT_EQ(f->host_name, nullptr); }},
      {"PTR name kept to 63 characters", false, {},
       {{C2S, query("10.2.0.192.in-addr.arpa", 12)},
        {S2C, reply("10.2.0.192.in-addr.arpa", {answer(12, 60, ptr_target)}, 0, "", 12)}},
       5, 0, "", [](const lumo_flow_struct *f) {
         EXPECT_EQ(strlen(f->protocols.dns.ptr_name), 63u);
         EXPECT_EQ(std::string(f->protocols.dns.ptr_name, 3), "ppp");
       }},
      {"two queries in one segment", true, {}, {{C2S, two_in_one}}, 5, 0, "",
       [](const lumo_flow_struct *f) { EXPECT_STREQ(f->host_name, "second.test"); }},
      {"answer split over two segments", true, {},
       {{C2S, tcp_framed(query(kName))}, {S2C, split.substr(0, 20)}, {S2C, split.substr(20)}}, 5, 0, "",
       [](const lumo_flow_struct *f) {
         EXPECT_EQ(f->protocols.dns.rsp_addr_count, 1);
         EXPECT_EQ(f->protocols.dns.rsp_addr[0][3], 10);
         ASSERT_NE(f->naming.dns_tcp, nullptr);
         // Slot 1 holds the reply direction's buffered bytes, and it is back to 0 once the whole
         // message has been read.
         EXPECT_EQ(f->naming.dns_tcp->length[1], 0);
       }},
      {"TCP message length below 12", true, {}, {{C2S, u16s(11) + std::string(11, 'x')}}, 0, 0, "", nullptr},
  };
  // Each row gets a fresh module and flow. TCP rows run through run_flow to server port 53, and
  // UDP rows through run_udp with the row's endpoints.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    WebModule mod;
    Flow flow;
    if (r.tcp) {
      Endpoints e;
      e.server_port = 53;
      run_flow(mod.m, flow, e, r.packets);
    } else {
      run_udp(mod.m, flow, r.ends, r.packets);
    }
    EXPECT_EQ(flow.f->app_protocol, r.app);
    EXPECT_EQ(flow.f->master_protocol, r.master);
    // Confidence is checked only for rows that expect a DNS-family protocol.
    if (r.app) {
      EXPECT_EQ(flow.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI));
    }
    // The comparison is exact, so an extra risk fails the row as surely as a missing one.
    EXPECT_EQ(dissector_risks(flow.f, r.tcp), r.risks);
    if (r.check) r.check(flow.f);
  }
}

// The host name names the application over DNS only with the knob on; the
// answer is followed only with dns "process_response".
TEST(Dns, Knobs) {
  struct Case {
    std::vector<Knob> knobs;
    uint16_t app, master;
    uint8_t addresses;
  };
  // With default knobs the result is app 5 with one stored address. With subclassification on it
  // is app 122 on master 5, and with process_response off the reply's address is not stored.
  const std::vector<Case> cases = {
      {{}, 5, 0, 1},
      {{{"dns", "subclassification", "1"}}, 122, 5, 1},
      {{{"dns", "process_response", "0"}}, 5, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.knobs.empty() ? "defaults" : c.knobs[0].param);
    // Builds its own module because the knobs have to be set with lumo_set_config before
    // lumo_finalize_initialization.
    lumo_detection_module *m = lumo_init_detection_module(nullptr);
    for (const Knob &k : c.knobs) EXPECT_EQ(lumo_set_config(m, k.proto, k.param, k.value), 0);
    ASSERT_EQ(lumo_finalize_initialization(m), 0);
    {
      // The flow lives in an inner scope so that it is destroyed before lumo_exit_detection_module
      // tears the module down.
      Flow flow;
      run_udp(m, flow, {}, {{C2S, query("mail.google.com")}, {S2C, reply("mail.google.com", {a_record(5)})}});
      EXPECT_EQ(flow.f->app_protocol, c.app);
      EXPECT_EQ(flow.f->master_protocol, c.master);
      EXPECT_EQ(flow.f->protocols.dns.rsp_addr_count, c.addresses);
    }
    lumo_exit_detection_module(m);
  }
}

// A message longer than 65535 bytes in flight is refused: the buffer goes,
// the flow is not DNS, and nothing the flow held leaks.
TEST(Dns, TcpReassemblyIsBounded) {
  WebModule mod;
  Flow flow;
  Endpoints e;
  e.server_port = 53;
  std::string head = tcp_framed(query(kName));
  // This declares a 65533-byte message but carries only 12 + 30000 bytes, 30014 with the prefix,
  // so the reply is held as incomplete.
  std::string cut = u16s(65533) + header(0x8180, 1, 0) + std::string(30000, 'a');
  {
    // This flow stops with the partial reply still buffered. Its destruction at the end of the
    // scope has to free that buffer.
    Flow held;
    run_flow(mod.m, held, e, {{C2S, head}, {S2C, cut}});
    EXPECT_EQ(held.f->app_protocol, 5);
    ASSERT_NE(held.f->naming.dns_tcp, nullptr);
    EXPECT_EQ(held.f->naming.dns_tcp->length[1], cut.size());
  }
  // A further 40000 bytes would put 70014 bytes in flight, past 65535. The buffer is dropped and
  // extra dissection ends.
  run_flow(mod.m, flow, e, {{C2S, head}, {S2C, cut}, {S2C, std::string(40000, 'b')}});
  ASSERT_NE(flow.f->naming.dns_tcp, nullptr);
  EXPECT_EQ(flow.f->naming.dns_tcp->data[1], nullptr);
  EXPECT_EQ(flow.f->naming.dns_tcp->length[1], 0);
  EXPECT_EQ(flow.f->extra_dissection, nullptr);
}

struct NameCase {
  const char *name;
  std::string bytes;
  size_t start;
  const char *want;
  bool ok;
  // For a pointer, "as written" means the 2 pointer bytes, not the name it points to.
  size_t end;  // offset after the name as written
};

TEST(Dns, NameReader) {
  // This takes 1+3 + 1+7 + 1+4 + 1 = 18 bytes, and "example" starts at offset 4, the target of the
  // "pointer back" case.
  const std::string base = qname("www.example.test");  // 18 bytes at 0
  // On failure the output is empty. A complete but refused pointer or label still moves the offset
  // past what was written, while input cut short leaves the offset at the start. Only backward
  // pointers are accepted, and a label of 64 is refused.
  const std::vector<NameCase> cases = {
      {"plain", base, 0, "www.example.test", true, 18},
      {"upper case", qname("WWW.Example.TEST"), 0, "www.example.test", true, 18},
      {"pointer back", base + std::string("\x03" "ftp\xc0\x04", 6), 18, "ftp.example.test", true, 24},
      {"pointer to itself", std::string("\xc0\x00", 2), 0, "", false, 2},
      {"pointer forward", std::string("\xc0\x02\x01" "a\x00", 5), 0, "", false, 2},
      {"two pointers in a loop", std::string("\x01" "a\xc0\x04\xc0\x00", 6), 4, "", false, 6},
      {"pointer cut", std::string("\x01" "a\xc0", 3), 0, "", false, 0},
      {"label past the end", std::string("\x05" "ab", 3), 0, "", false, 0},
      {"label of 64", std::string(1, '\x40') + std::string(64, 'a') + std::string(1, '\0'), 0, "", false, 66},
      {"empty name", std::string(1, '\0'), 0, "", true, 1},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.name);
    // len starts at 99, so the check proves the reader sets it even when it fails.
    size_t off = c.start, len = 99;
    char buf[256];
    uint8_t bad = 0;
    bool ok = lumo_dns_parse_name(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &off, buf,
                                  sizeof(buf), &len, false, &bad);
    EXPECT_EQ(ok, c.ok);
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(len, strlen(c.want));
    EXPECT_EQ(off, c.end);
  }
  // A chain of backward pointers longer than the jump limit ends empty.
  std::string chain = qname("x");
  // qname("x") takes 3 bytes. Each added pointer aims at the previous one, and the first aims at
  // offset 0. Starting from the last pointer, the reader would need 40 backward jumps to reach the
  // label.
  for (int i = 0; i < 40; i++) chain += std::string{'\xc0', static_cast<char>(i == 0 ? 0 : chain.size() - 2)};
  size_t off = chain.size() - 2, len;
  char buf[16];
  EXPECT_FALSE(lumo_dns_parse_name(reinterpret_cast<const uint8_t *>(chain.data()), chain.size(), &off, buf,
                                   sizeof(buf), &len, false, nullptr));
  // len is read here without a preset, and it must come back as 0.
  EXPECT_EQ(len, 0u);
}

TEST(Dns, FlowRecordListsAnswers) {
  WebModule mod;
  Flow flow;
  run_udp(mod.m, flow, {}, {{C2S, query(kName)}, {S2C, reply(kName, {a_record(10), a_record(11, 7)})}});
  lumo_serializer s;
  ASSERT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  lumo_serialize_flow_metadata(mod.m, flow.f, &s, lumo_build_proto_result(mod.m, flow.f));
  // The record is ended before the buffer is taken. This time the buffer is read as a
  // NUL-terminated string rather than by len.
  lumo_serialize_end_of_record(&s);
  uint32_t len;
  std::string json(lumo_serializer_get_buffer(&s, &len));
  lumo_term_serializer(&s);
  // Each stored address is printed with its own TTL, in the order the answers came.
  EXPECT_NE(json.find(R"("dns": {"num_queries":1,"num_answers":2,"reply_code":0,"query_type":1,"rsp_type":1,)"
                      R"("rsp_addr": ["192.0.2.10,ttl=300","192.0.2.11,ttl=7"]})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("hostname":"example.test")"), std::string::npos) << json;
}

}  // namespace
