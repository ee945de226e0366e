// Monitoring, telemetry and time-service dissectors: one table of flows per
// family, the NTP and SNMP metadata they leave, and NetFlow's export time
// against a pinned clock.
#include "netservices.h"
#include "netservices_rows.h"

using namespace lumo_test;
using namespace lumo_netsvc;

namespace {

// ---- NTP ----

std::string ntp(uint8_t first, uint8_t stratum, uint32_t ref_id, uint32_t transmit_seconds) {
  // The first byte packs leap indicator, version and mode: 0x23 is leap 0, version 4, mode 3, and
  // 0x24 is mode 4. Poll is 6 and precision is 0xe9. The packet is 48 bytes in total.
  std::string b = bytes({first, stratum, 6, 0xe9});
  b += be32s(0x00018000);  // root delay 1.5
  b += be32s(0x00004000);  // root dispersion 0.25
  b += be32s(ref_id);
  b += be32s(0xe8f1a2b3) + be32s(0x80000000);  // reference time
  // The originate and receive timestamps are left as zeros.
  b += zeros(16);
  // A fraction of 0x40000000 is 0.25 s, which shows up as ".250000000" in the expected text.
  b += be32s(transmit_seconds) + be32s(0x40000000);
  return b;
}

// The request fills header[0] and the server's reply fills header[1]. The third packet, a client
// packet with leap 3 and stratum 3, must not overwrite either.
TEST(Monitoring, NtpHeadersOfRequestAndReply) {
  WebModule mod;
  Flow flow;
  NetRow r{"ntp exchange",
           udp4(40000, 123),
           {{C2S, ntp(0x23, 0, 0, 0xe8f1a2b4)},
            {S2C, ntp(0x24, 8, 0x7f7f0101, 0xe8f1a2b5)},
            {C2S, ntp(0xe3, 3, 0x01020304, 0xe8f1a2b6)}},
           P_NTP,
           CLASSIFIED};
  run_net_row(mod.m, flow, r);
  ASSERT_EQ(flow.f->app_protocol, P_NTP);
  const lumo_ntp_header_meta &a = flow.f->protocols.ntp.header[0], &b = flow.f->protocols.ntp.header[1];
  EXPECT_EQ(a.version, 4);
  EXPECT_EQ(a.mode, 3);
  EXPECT_EQ(a.stratum, 0);
  // A request with stratum 0 and a reference id of 0 is expected to store an empty reference text.
  EXPECT_STREQ(a.ref_id, "");
  EXPECT_EQ(b.mode, 4);
  EXPECT_EQ(b.stratum, 8);  // the third packet is not read
  EXPECT_EQ(b.leap_indicator, 0);
  EXPECT_EQ(b.poll, 6);
  // The precision byte 0xe9 is read as a signed value, giving -23.
  EXPECT_EQ(b.precision, -23);
  // Root delay and dispersion are 16.16 fixed point: 0x00018000 is 1 + 0x8000/65536 = 1.5, and
  // 0x00004000 is 0.25.
  EXPECT_FLOAT_EQ(b.root_delay, 1.5f);
  EXPECT_FLOAT_EQ(b.root_dispersion, 0.25f);
  // With stratum 8, the 32-bit reference id 0x7f7f0101 is printed as a dotted quad.
  EXPECT_STREQ(b.ref_id, "127.127.1.1");
  char text[64];
  // The transmit seconds 0xe8f1a2b5 with the 0.25 fraction give this text. The buffer is sized
  // well above the 29 characters needed.
  EXPECT_STREQ(lumo_ntp_timestamp_text(b.trans_time, text, sizeof(text)), "2023-11-05 05:12:21.250000000");
  EXPECT_EQ(flow.f->extra_dissection, nullptr);

  lumo_serializer s;
  ASSERT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  lumo_serialize_flow_metadata(mod.m, flow.f, &s, lumo_build_proto_result(mod.m, flow.f));
  uint32_t len = 0;
  const char *buffer = lumo_serializer_get_buffer(&s, &len);
  const std::string json(buffer, len);
  lumo_term_serializer(&s);
  // The request's header is serialized under the key "0", ahead of the reply's.
  EXPECT_NE(json.find("\"ntp\": {\"0\": {\"leap_indicator\":0,\"version\":4,\"mode\":3,\"stratum\":0"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"ref_id\":\"127.127.1.1\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"trans_time\":\"2023-11-05 05:12:21.250000000\""), std::string::npos) << json;
}

TEST(Monitoring, NtpWithoutMetadata) {
  // With NTP metadata disabled the flow still classifies, but nothing is stored (version stays 0)
  // and no extra dissection stays pending.
  WebModule mod({{"ntp", "metadata", "disable"}});
  Flow flow;
  run_net_row(mod.m, flow, {"ntp", udp4(40000, 123), {{C2S, ntp(0x23, 0, 0, 1)}}, P_NTP, CLASSIFIED});
  EXPECT_EQ(flow.f->app_protocol, P_NTP);
  EXPECT_EQ(flow.f->protocols.ntp.header[0].version, 0);
  EXPECT_EQ(flow.f->extra_dissection, nullptr);
}

// ---- SNMP ----

std::string tlv(uint8_t tag, const std::string &content) {
  // Lengths use BER form: under 128 the length is a single byte, under 256 it is 0x81 plus one
  // byte, and otherwise it is 0x82 plus two bytes. For example, 200 is encoded as 0x81 0xC8.
  // Contents above 65535 bytes are not encodable.
  const size_t n = content.size();
  std::string b(1, static_cast<char>(tag));
  if (n < 128)
    b += bytes({static_cast<int>(n)});
  else if (n < 256)
    b += bytes({0x81, static_cast<int>(n)});
  else
    b += bytes({0x82, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)});
  return b + content;
}
std::string integer(uint8_t v) { return tlv(0x02, bytes({v})); }
// Builds a message sequence with the version, the community string and a PDU whose tag is pdu. The
// PDU holds a request id, the error status, an error index of 1 when the status is nonzero, and
// one varbind with a NULL value.
std::string snmp(uint8_t version, const std::string &community, uint8_t pdu, uint8_t status) {
  const std::string oid = tlv(0x06, bytes({0x2b, 6, 1, 2, 1, 1, 99, 0}));
  const std::string varbinds = tlv(0x30, tlv(0x30, oid + tlv(0x05, "")));
  const std::string request_id = tlv(0x02, bytes({0x12, 0x34, 0x56, 0x78}));
  return tlv(0x30, integer(version) + tlv(0x04, community) +
                       tlv(pdu, request_id + integer(status) + integer(status ? 1 : 0) + varbinds));
}

// The v3 message carries a header sequence, 12 zero bytes of security parameters and an 8-byte
// sequence of zeros in place of a PDU, so the expected primitive is 0.
TEST(Monitoring, SnmpTable) {
  const std::string v3 = tlv(0x30, integer(3) + tlv(0x30, integer(1) + integer(2) + tlv(0x04, "x") + integer(3)) +
                                       tlv(0x04, zeros(12)) + tlv(0x30, zeros(8)));
  // Returns a per-row checker. The primitive is the low bits of the PDU tag (0xA2 gives 2). When
  // no risk text is expected, risk id 43 must be unset.
  auto status = [](uint8_t version, uint8_t primitive, uint8_t error, const char *risk) {
    return [=](const lumo_flow_struct *f) {
      EXPECT_EQ(f->protocols.snmp.version, version);
      EXPECT_EQ(f->protocols.snmp.primitive, primitive);
      EXPECT_EQ(f->protocols.snmp.error_status, error);
      EXPECT_EQ(f->extra_dissection, nullptr);
      if (risk)
        EXPECT_EQ(risk_text(f), risk);
      else
        EXPECT_FALSE(lumo_flow_risk_is_set(f, 43));
    };
  };
  // The 200-byte community forces long-form BER lengths. Version integer 2, port 170, and one byte
  // past the outer length are each excluded.
  const std::vector<NetRow> rows = {
      {"v1 get, response no such name", udp4(40000, 161),
       {{C2S, snmp(0, "public", 0xa0, 0)}, {S2C, snmp(0, "public", 0xa2, 2)}}, P_SNMP, CLASSIFIED,
       status(0, 2, 2, "SNMP Error 2")},
      {"v2c response behind a 200-byte community", udp4(40000, 161),
       {{C2S, snmp(1, std::string(200, 'c'), 0xa0, 0)}, {S2C, snmp(1, std::string(200, 'c'), 0xa2, 5)}}, P_SNMP,
       CLASSIFIED, status(1, 2, 5, "SNMP Error 5")},
      {"v2c response without error", udp4(40000, 161), {{S2C, snmp(1, "public", 0xa2, 0)}}, P_SNMP, CLASSIFIED,
       status(1, 2, 0, nullptr)},
      {"v3 message", udp4(40000, 161), {{C2S, v3}}, P_SNMP, CLASSIFIED, status(3, 0, 0, nullptr)},
      {"trap", udp4(40000, 162), {{C2S, snmp(1, "public", 0xa7, 0)}}, P_SNMP, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // The trap's tag 0xA7 gives primitive 7.
         EXPECT_EQ(f->protocols.snmp.primitive, 7);
         EXPECT_NE(f->extra_dissection, nullptr);  // still waiting for a response
       }},
      {"version 2", udp4(40000, 161), {{C2S, snmp(2, "public", 0xa0, 0)}}, P_SNMP, EXCLUDED},
      {"other port", udp4(40000, 170), {{C2S, snmp(1, "public", 0xa0, 0)}}, P_SNMP, EXCLUDED},
      {"outer length disagrees", udp4(40000, 161), {{C2S, snmp(1, "public", 0xa0, 0) + "x"}}, P_SNMP, EXCLUDED},
      // A community that claims more than the datagram holds stops the
      // metadata step, nothing is read past the end.
      {"community past the end", udp4(40000, 161),
       {{S2C, tlv(0x30, integer(1) + bytes({0x04, 0x82, 0x7f, 0xff}) + zeros(14))}}, P_SNMP, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // The community claims 0x7fff bytes inside a datagram of about twenty, so no PDU is read
         // and the primitive stays 0.
         EXPECT_EQ(f->protocols.snmp.primitive, 0);
         EXPECT_FALSE(lumo_flow_risk_is_set(f, 43));
       }},
  };
  check_net_rows(rows);
}

// ---- NetFlow ----

constexpr uint32_t kNow = 1800000000;  // 2027-01-15

// The 24-byte v5 header holds the version, the count, an uptime of 1000, the export seconds and 12
// zero bytes. Records are 48 bytes each and are given apart from count so that the two can
// disagree.
std::string netflow5(uint16_t count, uint32_t export_time, size_t records) {
  return be16s(5) + be16s(count) + be32s(1000) + be32s(export_time) + zeros(12) + zeros(48 * records);
}

// The clock is pinned so that export times can be judged as near or far from now. An export time
// in 1999 or 366 days ahead leaves the flow waiting, and a later datagram sent 5 s before now
// classifies it. 31 records excludes, as does a count of 30 with only 29 records. IPFIX's length
// field must equal the datagram: 16 + 16 = 32 classifies, while 40 over 32 bytes does not.
TEST(Monitoring, NetFlowTable) {
  lumo_time_now_set(kNow);
  const Net exporter = udp4(40000, 2055);
  const std::vector<NetRow> rows = {
      {"v5, 30 records, exported now", exporter, {{C2S, netflow5(30, kNow, 30)}}, P_NETFLOW, CLASSIFIED,
       [](const lumo_flow_struct *) {}},
      {"v5 exported in 1999", exporter, {{C2S, netflow5(30, 946684799, 30)}}, P_NETFLOW, WAITING},
      {"v5 exported next year", exporter, {{C2S, netflow5(30, kNow + 366 * 86400, 30)}}, P_NETFLOW, WAITING},
      {"v5, then a datagram exported now", exporter,
       {{C2S, netflow5(1, kNow + 366 * 86400, 1)}, {C2S, netflow5(1, kNow - 5, 1)}}, P_NETFLOW, CLASSIFIED},
      {"v5, 31 records", exporter, {{C2S, netflow5(31, kNow, 31)}}, P_NETFLOW, EXCLUDED},
      {"v5 count past the datagram", exporter, {{C2S, netflow5(30, kNow, 29)}}, P_NETFLOW, EXCLUDED},
      {"v1 without export time", exporter,
       {{C2S, be16s(1) + be16s(1) + be32s(0) + be32s(0) + zeros(4) + zeros(48)}}, P_NETFLOW, CLASSIFIED},
      {"v7", exporter, {{C2S, be16s(7) + be16s(1) + be32s(0) + be32s(kNow) + zeros(12) + zeros(52)}}, P_NETFLOW,
       CLASSIFIED},
      {"v9 template set", exporter,
       {{C2S, be16s(9) + be16s(1) + be32s(0) + be32s(kNow) + be32s(1) + be32s(0) + be16s(0) + be16s(12) +
                  be16s(256) + be16s(1) + be16s(8) + be16s(4)}},
       P_NETFLOW, CLASSIFIED},
      {"v9 set past the datagram", exporter,
       {{C2S, be16s(9) + be16s(1) + be32s(0) + be32s(kNow) + be32s(1) + be32s(0) + be16s(0) + be16s(400) +
                  be16s(256) + be16s(1) + be16s(8) + be16s(4)}},
       P_NETFLOW, EXCLUDED},
      {"ipfix", exporter, {{C2S, be16s(10) + be16s(32) + be32s(kNow) + be32s(1) + be32s(0) + be16s(2) + be16s(16) +
                                     be16s(256) + be16s(2) + be16s(8) + be16s(4) + be16s(12) + be16s(4)}},
       P_NETFLOW, CLASSIFIED},
      {"ipfix length disagrees", exporter, {{C2S, be16s(10) + be16s(40) + be32s(kNow) + zeros(24)}}, P_NETFLOW,
       EXCLUDED},
      {"version 8", exporter, {{C2S, be16s(8) + be16s(1) + zeros(70)}}, P_NETFLOW, EXCLUDED},
      {"version 11", exporter, {{C2S, be16s(11) + be16s(1) + zeros(70)}}, P_NETFLOW, EXCLUDED},
  };
  check_net_rows(rows);
  // Sets the clock back to 0 so that later tests do not run against kNow.
  lumo_time_now_set(0);
}

// ---- the small ones ----

std::string roughtime(std::initializer_list<const char *> tags, uint32_t last_offset, size_t values) {
  // The layout is a little-endian tag count, then one offset for every tag after the first, then
  // the four-byte tags, then the value bytes. For example, ({"NONC", "PAD\xff"}, 64, 1000) gives 4
  // + 4 + 8 + 1000 = 1016 bytes.
  std::string b;
  const uint32_t n = static_cast<uint32_t>(tags.size());
  b += bytes({static_cast<int>(n), 0, 0, 0});
  for (uint32_t i = 1; i < n; i++) {
    // Inner offsets step by 4, but the last one is the caller's value so that rows can point it
    // past the end.
    uint32_t off = i == n - 1 ? last_offset : 4 * i;
    b += bytes({static_cast<int>(off & 0xff), static_cast<int>(off >> 8 & 0xff), static_cast<int>(off >> 16 & 0xff),
                static_cast<int>(off >> 24)});
  }
  // Exactly four bytes are copied per tag, so tags holding 0xff need no terminator.
  for (const char *t : tags) b += std::string(t, 4);
  return b + zeros(values);
}

TEST(Monitoring, Table) {
  // 28 bytes: version 5, address type 1, the agent address and 16 zero bytes. Type 3 or version 4
  // is excluded.
  const std::string sflow = be32s(5) + be32s(1) + be32s(0x0a000001) + zeros(16);
  // Syslog accepts a priority of at most three digits followed by a BSD timestamp, a "1 " version,
  // a tag with a colon and a blank, or plain letters to the end. A '/' or a colon with no blank
  // excludes. RIPE Atlas needs exactly 25 bytes.
  const std::vector<NetRow> rows = {
      // sFlow waits for its second datagram.
      {"sflow one datagram", udp4(40000, 6343), {{C2S, sflow}}, P_SFLOW, WAITING},
      {"sflow two datagrams", udp4(40000, 6343), {{C2S, sflow}, {C2S, sflow}}, P_SFLOW, CLASSIFIED},
      {"sflow agent type 3", udp4(40000, 6343), {{C2S, be32s(5) + be32s(3) + zeros(20)}}, P_SFLOW, EXCLUDED},
      {"sflow version 4", udp4(40000, 6343), {{C2S, be32s(4) + be32s(1) + zeros(20)}}, P_SFLOW, EXCLUDED},
      // Syslog
      {"syslog bsd line", udp4(40000, 514), {{C2S, "<34>Oct 11 22:14:15 mymachine su: 'su root' failed"}}, P_SYSLOG,
       CLASSIFIED},
      {"syslog structured line", udp4(40000, 514), {{C2S, "<13>1 2026-12-14T03:00:00Z host app - - - hello"}},
       P_SYSLOG, CLASSIFIED},
      {"syslog tag and colon", tcp4(40000, 601), {{C2S, "<13>sshd: session opened for user"}}, P_SYSLOG, CLASSIFIED},
      {"syslog run to the end", udp4(40000, 514), {{C2S, "<13>abcdefghijklmnopqrstuvwxyz"}}, P_SYSLOG, CLASSIFIED},
      {"syslog colon without blank", udp4(40000, 514), {{C2S, "<13>sshd:session opened for user"}}, P_SYSLOG,
       EXCLUDED},
      {"syslog four-digit priority", udp4(40000, 514), {{C2S, "<1234>Oct 11 22:14:15 mymachine"}}, P_SYSLOG, EXCLUDED},
      {"syslog other character", udp4(40000, 514), {{C2S, "<13>Oct/11 22:14:15 mymachine"}}, P_SYSLOG, EXCLUDED},
      // RMCP
      {"rmcp asf ping", udp4(40000, 623), {{C2S, bytes({6, 0, 0xff, 6}) + zeros(8)}}, P_RMCP, CLASSIFIED},
      {"rmcp ipmi", udp4(40000, 623), {{C2S, bytes({6, 0, 0, 7}) + zeros(8)}}, P_RMCP, CLASSIFIED},
      {"rmcp ack of sequence ff", udp4(40000, 623), {{C2S, bytes({6, 0, 0xff, 0x86})}}, P_RMCP, EXCLUDED},
      {"rmcp version 5", udp4(40000, 623), {{C2S, bytes({5, 0, 0, 7})}}, P_RMCP, EXCLUDED},
      // Roughtime
      {"roughtime request", udp4(40000, 2002), {{C2S, roughtime({"NONC", "PAD\xff"}, 64, 1000)}}, P_ROUGHTIME,
       CLASSIFIED},
      {"roughtime one tag", tcp4(40000, 2002), {{C2S, roughtime({"VER\xff"}, 0, 4)}}, P_ROUGHTIME, CLASSIFIED},
      {"roughtime unknown tag", udp4(40000, 2002), {{C2S, roughtime({"NONC", "XXXX"}, 64, 1000)}}, P_ROUGHTIME,
       EXCLUDED},
      {"roughtime offset past the end", udp4(40000, 2002), {{C2S, roughtime({"NONC", "PAD\xff"}, 0xfffffff0u, 100)}},
       P_ROUGHTIME, EXCLUDED},
      {"roughtime 23 tags", udp4(40000, 2002), {{C2S, bytes({23, 0, 0, 0}) + zeros(400)}}, P_ROUGHTIME, EXCLUDED},
      // RIPE Atlas
      {"ripe atlas probe", udp4(40000, 33434), {{C2S, "MGLNND" + zeros(19)}}, P_RIPE_ATLAS, CLASSIFIED},
      {"ripe atlas wrong length", udp4(40000, 33434), {{C2S, "MGLNND" + zeros(18)}}, P_RIPE_ATLAS, EXCLUDED},
  };
  check_net_rows(rows);
}

}  // namespace
