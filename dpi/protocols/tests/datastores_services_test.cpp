// Dissectors of cloud services, devices, groupware and the collectd
// monitoring collector: one table of flows, and the collectd record.
#include "datastores_rows.h"

using namespace lumo_test;
using namespace lumo_datastores;

namespace {

// Builds one collectd part: a big-endian 16-bit type, then a 16-bit length that counts the 4
// header bytes as well as the value. For example, the 9-byte host value below gets the length 13,
// and the part is 13 bytes long.
std::string part(uint16_t type, const std::string &value) {
  return be16s(type) + be16s(static_cast<uint16_t>(4 + value.size())) + value;
}
// The host value keeps its terminating NUL inside its 9 bytes. The table expects the stored name
// back in lower case, as "sensor-7", and it expects classification only when the host, time,
// plugin and type parts (types 0, 1, 2 and 4) are all present.
const std::string kHostPart = part(0, std::string("Sensor-7\0", 9));
// The time part carries 8 zero bytes, so its length field reads 12.
const std::string kTimePart = part(1, zeros(8));
const std::string kPluginPart = part(2, std::string("cpu\0", 4));
const std::string kTypePart = part(4, std::string("cpu\0", 4));

// An encrypted collectd datagram: one part that is the whole payload.
std::string collectd_encrypted(const std::string &user, int length_fix = 0) {
  // This is everything after the part header: a 16-bit user-name length, the name itself, then 16
  // + 20 + 12 zero bytes. For "admin" that comes to 2 + 5 + 48 = 55 bytes.
  const std::string rest = be16s(static_cast<uint16_t>(user.size())) + user + zeros(16) + zeros(20) + zeros(12);
  // The part has type 528, and its length is 4 + rest plus length_fix. For "admin" that is 59,
  // which is exactly the datagram size, so the part spans the whole payload. With length_fix = -1
  // the length becomes 58, one short of the payload, and the table expects that row to be
  // EXCLUDED.
  return be16s(528) + be16s(static_cast<uint16_t>(4 + rest.size() + length_fix)) + rest;
}

// The first four bytes are the thousands, hundreds, tens and units digits of counter, one digit
// per byte, followed by 12 zero bytes. For example, eaq(12) starts {0, 0, 1, 2}.
std::string eaq(int counter) {
  return bytes({counter / 1000 % 10, counter / 100 % 10, counter / 10 % 10, counter % 10}) + zeros(12);
}

// Reuses the udp6 endpoints and only sets l4 to 6, the TCP protocol number. This lets the DICOM
// row repeat the IPv4 request over IPv6.
Net tcp6(uint16_t sport, uint16_t dport) {
  Net n = udp6(sport, dport);
  n.l4 = 6;
  return n;
}

// Each row gives a name, the endpoints, the packets with their directions, the protocol under test
// and the expected outcome (CLASSIFIED, WAITING or EXCLUDED). A row can also carry a check that
// runs on the flow afterwards.
TEST(DatastoresServices, Table) {
  // This is 20 bytes in all. The "short" row sends only 16 zero bytes and expects EXCLUDED, and
  // the rows that begin with 20 other bytes show that the opening has to come first.
  const std::string notes_open = zeros(6) + bytes({0, 0, 2, 0, 0, 0x40, 2, 0x0f}) + zeros(6);
  // The PDU type is 1, followed by a reserved byte and a big-endian length of 68. That length
  // covers the 4 bytes plus 64 zero bytes after the 6-byte header, making 74 bytes in all.
  const std::string dicom_rq = bytes({1, 0}) + be32s(68) + bytes({0, 1, 0, 0}) + zeros(64);
  const std::vector<NetRow> rows = {
      // AliCloud, AVAST
      {"alicloud framed", tcp4(40000, 443), {{C2S, bytes({0xce, 0xfa, 0xbe, 0xba}) + be32s(4) + "abcd"}}, P_ALICLOUD,
       CLASSIFIED},
      {"alicloud length off, three packets", tcp4(40000, 443),
       {{C2S, bytes({0xce, 0xfa, 0xbe, 0xba}) + be32s(10) + "abcd"}, {S2C, zeros(8)}, {C2S, zeros(8)}}, P_ALICLOUD,
       WAITING},
      // Nine bytes: eight zero bytes are a complete length-framed message of
      // another protocol, which would claim the flow first.
      {"alicloud four packets of nothing", tcp4(40000, 443),
       {{C2S, zeros(9)}, {S2C, zeros(9)}, {C2S, zeros(9)}, {S2C, zeros(9)}}, P_ALICLOUD, EXCLUDED},
      {"avast header", tcp4(40000, 443), {{C2S, "NOSA" + be16s(10) + "abcd"}}, P_AVAST, CLASSIFIED},
      {"avast length off", tcp4(40000, 443), {{C2S, "NOSA" + be16s(11) + "abcd"}}, P_AVAST, EXCLUDED},
      {"avast secure dns query", udp4(40000, 443), {{C2S, zeros(11) + bytes({0, 1, 0x32, 9}) + "SecureDNS" + zeros(10)}},
       P_AVAST_SECUREDNS, CLASSIFIED},
      // BJNP, Citrix
      {"bjnp discovery", udp4(40000, 8612), {{C2S, "BJNP" + bytes({1, 1}) + zeros(10)}}, P_BJNP, CLASSIFIED},
      {"bjnp other magic", udp4(40000, 8612), {{C2S, "BJNX" + bytes({1, 1}) + zeros(10)}}, P_BJNP, EXCLUDED},
      {"citrix ica greeting", tcp4(1494, 40000), {{C2S, bytes({0x7f, 0x7f, 0x49, 0x43, 0x41, 0})}}, P_CITRIX,
       CLASSIFIED},
      {"citrix cgp", tcp4(40000, 2598), {{C2S, "\x1a" "CGP/01" + zeros(16)}}, P_CITRIX, CLASSIFIED},
      {"citrix proxy service text", tcp4(40000, 2598), {{C2S, "xxxxCitrix.TcpProxyService"}}, P_CITRIX, CLASSIFIED},
      // CoAP
      {"coap get", udp4(40000, 5683), {{C2S, bytes({0x40, 0x01, 0x12, 0x34})}}, P_COAP, CLASSIFIED},
      {"coap code 70", udp4(40000, 5683), {{C2S, bytes({0x40, 70, 0x12, 0x34})}}, P_COAP, EXCLUDED},
      {"coap token length 8", udp4(40000, 5683), {{C2S, bytes({0x48, 0x01, 0x12, 0x34})}}, P_COAP, EXCLUDED},
      {"coap shape on another port", udp4(40000, 5699), {{C2S, bytes({0x40, 0x01, 0x12, 0x34})}}, P_COAP, EXCLUDED},
      // collectd
      {"collectd host, time, plugin and type", udp4(40000, 25826),
       {{C2S, kHostPart + kTimePart + kPluginPart + kTypePart}}, P_COLLECTD, CLASSIFIED, host_is("sensor-7")},
      {"collectd two parts", udp4(40000, 25826), {{C2S, kHostPart + kTimePart}}, P_COLLECTD, EXCLUDED},
      {"collectd part of length 2 ends the walk", udp4(40000, 25826),
       {{C2S, kHostPart + be16s(1) + be16s(2) + kPluginPart + kTypePart}}, P_COLLECTD, EXCLUDED},
      {"collectd part past the payload", udp4(40000, 25826),
       {{C2S, kHostPart + kTimePart + kPluginPart + be16s(4) + be16s(40) + "cpu"}}, P_COLLECTD, CLASSIFIED},
      {"collectd encrypted", udp4(40000, 25826), {{C2S, collectd_encrypted("admin")}}, P_COLLECTD, CLASSIFIED,
       [](const lumo_flow_struct *f) { EXPECT_STREQ(f->protocols.datastores_meta.collectd_user, "admin"); }},
      {"collectd encrypted, long user name cut", udp4(40000, 25826),
       {{C2S, collectd_encrypted(std::string(40, 'u'))}}, P_COLLECTD, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // A 40-character user name is expected back cut to its first 31 characters.
         EXPECT_EQ(std::string(f->protocols.datastores_meta.collectd_user), std::string(31, 'u'));
       }},
      {"collectd encrypted, part shorter than the payload", udp4(40000, 25826),
       {{C2S, collectd_encrypted("admin", -1)}}, P_COLLECTD, EXCLUDED},
      // DICOM
      {"dicom associate request", tcp4(40000, 104), {{C2S, dicom_rq}}, P_DICOM, CLASSIFIED},
      {"dicom associate request over ipv6", tcp6(40000, 104), {{C2S, dicom_rq}}, P_DICOM, EXCLUDED},
      // DNSCrypt
      {"dnscrypt certificate query", udp4(40000, 443),
       {{C2S, zeros(12) + bytes({1}) + "2" + bytes({13}) + "dnscrypt-cert" + zeros(6)}}, P_DNSCRYPT, CLASSIFIED},
      {"dnscrypt: one unknown query waits", udp4(40000, 443), {{C2S, zeros(40)}}, P_DNSCRYPT, WAITING},
      {"dnscrypt: answered without a match", udp4(40000, 443), {{C2S, zeros(40)}, {S2C, zeros(40)}}, P_DNSCRYPT,
       EXCLUDED},
      // EAQ
      {"eaq counter climbing", udp4(40000, 6000), {{C2S, eaq(1)}, {C2S, eaq(2)}, {C2S, eaq(2)}, {C2S, eaq(3)}}, P_EAQ,
       CLASSIFIED},
      {"eaq three packets wait", udp4(40000, 6000), {{C2S, eaq(1)}, {C2S, eaq(2)}, {C2S, eaq(3)}}, P_EAQ, WAITING},
      {"eaq counter jumps", udp4(40000, 6000), {{C2S, eaq(1)}, {C2S, eaq(3)}}, P_EAQ, EXCLUDED},
      // EasyWeather
      {"easyweather", udp4(40000, 45000), {{C2S, bytes({0xff, 0xff, 0x12, 0, 9})}}, P_EASYWEATHER, CLASSIFIED},
      // HCL Notes
      {"notes first packet", tcp4(40000, 1352), {{C2S, notes_open}}, P_HCL_NOTES, CLASSIFIED},
      {"notes first packet other, three calls", tcp4(40000, 1352),
       {{C2S, zeros(20)}, {S2C, notes_open}, {C2S, notes_open}}, P_HCL_NOTES, WAITING},
      {"notes first packet other, four calls", tcp4(40000, 1352),
       {{C2S, zeros(20)}, {S2C, notes_open}, {C2S, notes_open}, {S2C, notes_open}}, P_HCL_NOTES, EXCLUDED},
      {"notes first packet short", tcp4(40000, 1352), {{C2S, zeros(16)}}, P_HCL_NOTES, EXCLUDED},
      // HP virtual machine group management; bytes 4-7 are not a zero length,
      // which another protocol's framing would claim first.
      {"hp virtgrp", tcp4(40000, 5000), {{C2S, bytes({16, 0, 8, 0}) + "abcd"}}, P_HP_VIRTGRP, CLASSIFIED},
      {"hp virtgrp on the second packet", tcp4(40000, 5000),
       {{C2S, "howdy"}, {S2C, bytes({16, 0, 8, 0}) + "abcd"}}, P_HP_VIRTGRP, EXCLUDED},
  };
  // Runs every row in the table and checks its outcome together with any per-row check.
  check_net_rows(rows);
}

// The serialized JSON record of an encrypted collectd flow is expected to carry the user name
// under "collectd" as client_username.
TEST(DatastoresServices, CollectdRecordNamesTheUser) {
  WebModule mod;
  Flow flow;
  run_net_row(mod.m, flow,
              {"encrypted", udp4(40000, 25826), {{C2S, collectd_encrypted("admin")}}, P_COLLECTD, CLASSIFIED});
  // This is an ASSERT so that the record is only built for a flow the collectd dissector actually
  // claimed.
  ASSERT_EQ(flow.f->app_protocol, P_COLLECTD);
  const std::string record = flow_record(mod.m, flow.f);
  // The match is exact, including the space after "collectd": and the absence of spaces inside the
  // object.
  EXPECT_NE(record.find("\"collectd\": {\"client_username\":\"admin\"}"), std::string::npos) << record;
}

}  // namespace
