// Kerberos dissector: requests and replies over UDP and TCP (a record split
// over segments included), the names and realm it keeps, and the messages
// that exclude it.
#include <functional>

#include "flow_runner.h"

using namespace lumo_test;

namespace {

// DER element of a one-byte tag.
std::string der(uint8_t tag, const std::string &content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 128) {
    out += static_cast<char>(n);
  } else if (n < 256) {
    out += {'\x81', static_cast<char>(n)};
  } else {
    out += {'\x82', static_cast<char>(n >> 8), static_cast<char>(n)};
  }
  return out + content;
}
std::string integer(int v) { return der(0x02, std::string(1, static_cast<char>(v))); }
std::string gstring(const std::string &s) { return der(0x1b, s); }
std::string principal(std::vector<std::string> parts) {
  std::string names;
  for (const auto &p : parts) names += gstring(p);
  return der(0x30, der(0xa0, integer(1)) + der(0xa1, der(0x30, names)));
}

// AS-REQ (10) or TGS-REQ (12) with the client's name and realm.
std::string request(int type, const std::vector<std::string> &cname, const std::string &realm, int pvno = 5) {
  const std::string body = der(0x30, der(0xa0, der(0x03, std::string("\0\x40\0\0\0", 5))) +
                                         der(0xa1, principal(cname)) + der(0xa2, gstring(realm)) +
                                         der(0xa3, principal({"krbtgt", realm})) + std::string());
  const std::string seq = der(0xa1, integer(pvno)) + der(0xa2, integer(type)) + der(0xa4, body);
  return der(static_cast<uint8_t>(0x60 | type), der(0x30, seq));
}

std::string krb_error(int code, const std::string &realm) {
  const std::string seq = der(0xa0, integer(5)) + der(0xa1, integer(30)) +
                          der(0xa4, der(0x18, "20260101000000Z")) + der(0xa5, integer(1)) +
                          der(0xa6, integer(code)) + der(0xa9, gstring(realm)) +
                          der(0xaa, principal({"krbtgt", realm}));
  return der(0x7e, der(0x30, seq));
}

std::string record(const std::string &m) {
  const uint32_t n = static_cast<uint32_t>(m.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         m;
}

struct Row {
  const char *name;
  uint8_t l4;
  uint16_t port;
  std::vector<Pkt> packets;
  bool kerberos;
  std::function<void(const lumo_flow_struct *)> check;
};

TEST(Kerberos, Table) {
  const std::string as_req = request(10, {"ALICE"}, "TEST.LOCAL");
  const std::string long_name(60, 'n');
  const std::string big = request(10, {"bob"}, "TEST.LOCAL");
  const std::vector<Row> rows = {
      {"UDP AS-REQ",
       17,
       88,
       {{C2S, as_req}},
       true,
       [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->kerberos.username, "alice");
         EXPECT_STREQ(f->kerberos.domain, "test.local");
         EXPECT_EQ(f->kerberos.request_type, 10);
         EXPECT_NE(f->extra_dissection, nullptr);
       }},
      {"TGS-REQ of a host",
       17,
       88,
       {{C2S, request(12, {"host", "PC1$"}, "TEST.LOCAL")}},
       true,
       [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->kerberos.hostname, "pc1");
         EXPECT_STREQ(f->kerberos.username, "");
         EXPECT_EQ(f->kerberos.request_type, 12);
       }},
      {"KRB-ERROR after AS-REQ",
       17,
       88,
       {{C2S, request(10, {"nosuch"}, "TEST.LOCAL")}, {S2C, krb_error(6, "TEST.LOCAL")}},
       true,
       [](const lumo_flow_struct *f) {
         EXPECT_EQ(f->kerberos.reply_type, 30);
         EXPECT_EQ(f->kerberos.error_code, 6);
         EXPECT_EQ(f->extra_dissection, nullptr);
       }},
      {"TCP record over two segments",
       6,
       88,
       {{C2S, record(as_req).substr(0, 20)}, {C2S, record(as_req).substr(20)}},
       true,
       [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->kerberos.username, "alice");
         EXPECT_EQ(f->kerberos.record, nullptr) << "the buffer lives only while the record is incomplete";
       }},
      {"TCP record in one segment", 6, 88, {{C2S, record(as_req)}}, true, nullptr},
      {"record of 12000 bytes", 6, 88, {{C2S, std::string("\0\0\x2e\xe0\x6a\x82\x2e\xdc", 8)}}, false, nullptr},
      {"segment beyond the announced record",
       6,
       88,
       {{C2S, record(as_req).substr(0, 20)}, {C2S, record(as_req).substr(20) + "extra"}},
       false,
       [](const lumo_flow_struct *f) { EXPECT_EQ(f->kerberos.record, nullptr); }},
      {"pvno 4", 17, 88, {{C2S, request(10, {"alice"}, "TEST.LOCAL", 4)}}, false, nullptr},
      {"other port", 17, 8888, {{C2S, as_req}}, false, nullptr},
      {"long principal cut to 47",
       17,
       88,
       {{C2S, request(10, {long_name}, "TEST.LOCAL")}},
       true,
       [](const lumo_flow_struct *f) { EXPECT_EQ(std::string(f->kerberos.username), std::string(47, 'n')); }},
  };
  WebModule mod;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Flow flow;
    run_flow(mod.m, flow, Endpoints{r.l4, 50000, r.port}, r.packets);
    EXPECT_EQ(flow.f->app_protocol, r.kerberos ? 111 : 0);
    if (r.kerberos) {
      EXPECT_EQ(flow.f->confidence, LUMO_CONFIDENCE_DPI);
    }
    if (r.check) r.check(flow.f);
  }
}

// A flow released while a record is still incomplete frees its buffer (the
// sanitizers see a leak otherwise).
TEST(Kerberos, IncompleteRecordFreedWithTheFlow) {
  WebModule mod;
  Flow flow;
  const std::string rec = record(request(10, {"alice"}, "TEST.LOCAL"));
  run_flow(mod.m, flow, Endpoints{6, 50000, 88}, {{C2S, rec.substr(0, 30)}});
  ASSERT_NE(flow.f->kerberos.record, nullptr);
  EXPECT_EQ(flow.f->kerberos.record_capacity, rec.size());
  EXPECT_EQ(flow.f->kerberos.record_filled, 30);
}

}  // namespace
