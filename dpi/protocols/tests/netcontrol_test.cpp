// Routing, fail-over, wireless-controller, AAA and address-assignment
// dissectors: one table of flows, each checked for what its dissector
// decides and, for DHCP, what it leaves in the flow.
#include "netservices.h"
#include "netservices_rows.h"

using namespace lumo_test;
using namespace lumo_netsvc;

namespace {

// A BOOTP header with the magic cookie, then the options as given.
std::string dhcp(const std::string &options) {
  // The 236 zero bytes form the fixed BOOTP header. The first three bytes mark a request with
  // hardware type 1 and a six-byte hardware address. Every address and name field stays zero.
  std::string b(236, '\0');
  b[0] = 1, b[1] = 1, b[2] = 6;
  // The cookie follows at once, so the options begin at byte 240 of the payload.
  b += bytes({0x63, 0x82, 0x53, 0x63});
  return b + options;
}
// The length goes out as a single byte, so a value of 256 bytes or more would wrap. The rows here
// stay at 250 bytes and below.
std::string opt(int code, const std::string &value) { return bytes({code, static_cast<int>(value.size())}) + value; }

// The options appear in the order 53, 61, 57, 55, 60, 12 and end with 255. The Dhcp tests expect
// that order back as the options text, option 55's six codes as the fingerprint, option 60 as the
// class identifier and option 12, lower-cased, as the host name.
const std::string kDiscover = opt(53, bytes({1})) + opt(61, bytes({1, 0x02, 0, 0, 0, 0, 1})) +
                              opt(57, bytes({0x05, 0xdc})) + opt(55, bytes({1, 3, 6, 15, 119, 252})) +
                              opt(60, "MSFT 5.0") + opt(12, "WorkStation") + bytes({255});

// check_net_rows gives each row below its own module and flow, so an exclusion in one row never
// reaches another.
TEST(NetControl, Table) {
  // This is ff05::18c, the destination of the IPv6 CAPWAP discovery row.
  const std::array<uint8_t, 16> all_acs{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x8c};
  // This is ff02::66, the destination of the IPv6 HSRP row.
  const std::array<uint8_t, 16> all_hsrp{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x66};
  // The 16-byte all-ones marker opens each BGP row; the broken-marker row swaps its last byte for
  // 'x'.
  const std::string marker(16, '\xff');
  const std::vector<NetRow> rows = {
      // BFD
      {"bfd control", udp4(49152, 3784), {{C2S, bytes({0x20, 0x40, 3, 24}) + zeros(20)}}, P_BFD, CLASSIFIED},
      {"bfd control, length byte disagrees", udp4(49152, 3784), {{C2S, bytes({0x20, 0x40, 3, 25}) + zeros(20)}},
       P_BFD, EXCLUDED},
      {"bfd echo", udp4(49152, 3785), {{C2S, zeros(7) + bytes({1}) + zeros(4)}}, P_BFD, CLASSIFIED},
      {"bfd echo, tail not zero", udp4(49152, 3785), {{C2S, zeros(7) + bytes({1, 0, 0, 0, 1})}}, P_BFD, EXCLUDED},
      // BGP
      {"bgp open", tcp4(40000, 179), {{C2S, marker + be16s(29) + bytes({1}) + zeros(10)}}, P_BGP, CLASSIFIED},
      {"bgp length past the segment", tcp4(40000, 179), {{C2S, marker + be16s(400) + bytes({1}) + zeros(10)}}, P_BGP,
       EXCLUDED},
      {"bgp marker broken", tcp4(40000, 179), {{C2S, std::string(15, '\xff') + "x" + be16s(29) + bytes({1}) + zeros(10)}},
       P_BGP, EXCLUDED},
      // CAPWAP
      {"capwap discovery to broadcast", udp4(40000, 5246, 0xffffffff),
       {{C2S, zeros(8) + bytes({6}) + zeros(7)}}, P_CAPWAP, CLASSIFIED},
      {"capwap discovery to ff05::18c", udp6(40000, 5246, all_acs), {{C2S, zeros(8) + bytes({6}) + zeros(7)}},
       P_CAPWAP, CLASSIFIED},
      {"capwap control by its length", udp4(40000, 5246), {{C2S, zeros(13) + be16s(7) + zeros(5)}}, P_CAPWAP,
       CLASSIFIED},
      {"capwap control, wrong length", udp4(40000, 5246), {{C2S, zeros(13) + be16s(8) + zeros(5)}}, P_CAPWAP,
       EXCLUDED},
      {"capwap dtls control by its length", udp4(40000, 5246), {{C2S, bytes({1}) + zeros(14) + be16s(3) + zeros(3)}},
       P_CAPWAP, CLASSIFIED},
      {"capwap preamble 2 from the controller", udp4(5246, 40000), {{C2S, bytes({2}) + zeros(19)}}, P_CAPWAP,
       EXCLUDED},
      {"capwap data keep-alive", udp4(40000, 5247), {{C2S, zeros(8) + bytes({4}) + zeros(7)}}, P_CAPWAP, CLASSIFIED},
      {"capwap data too short", udp4(40000, 5247), {{C2S, zeros(8) + bytes({4}) + zeros(6)}}, P_CAPWAP, EXCLUDED},
      // CPHA
      {"cpha from 0.0.0.0", udp4(8116, 8116, 0x0a630003, 0), {{C2S, bytes({0x1a, 0x90}) + zeros(20)}}, P_CPHA,
       CLASSIFIED},
      {"cpha from a real address", udp4(8116, 8116), {{C2S, bytes({0x1a, 0x90}) + zeros(20)}}, P_CPHA, EXCLUDED},
      // DHCPv6
      {"dhcpv6 solicit", udp6(546, 547), {{C2S, bytes({1, 0x12, 0x34, 0x56}) + zeros(8)}}, P_DHCPV6, CLASSIFIED},
      {"dhcpv6 type 38", udp6(546, 547), {{C2S, bytes({38, 0x12, 0x34, 0x56})}}, P_DHCPV6, EXCLUDED},
      {"dhcpv6 other port", udp6(546, 600), {{C2S, bytes({1, 0x12, 0x34, 0x56})}}, P_DHCPV6, EXCLUDED},
      // Diameter
      {"diameter capabilities exchange", tcp4(40000, 3868),
       {{C2S, bytes({1, 0, 0, 20, 0x80, 0, 1, 1}) + zeros(12)}}, P_DIAMETER, CLASSIFIED},
      {"diameter two flags", tcp4(40000, 3868), {{C2S, bytes({1, 0, 0, 20, 0xc0, 0, 1, 1}) + zeros(12)}}, P_DIAMETER,
       EXCLUDED},
      {"diameter unknown command", tcp4(40000, 3868), {{C2S, bytes({1, 0, 0, 20, 0x80, 0, 1, 0x30}) + zeros(12)}},
       P_DIAMETER, EXCLUDED},
      // DLEP
      {"dlep discovery", udp4(40000, 854), {{C2S, "DLEP" + zeros(24)}}, P_DLEP, CLASSIFIED},
      {"dlep discovery too short", udp4(40000, 854), {{C2S, "DLEP" + zeros(23)}}, P_DLEP, EXCLUDED},
      {"dlep session message", tcp4(40000, 854), {{C2S, be16s(1) + be16s(8) + zeros(8)}}, P_DLEP, CLASSIFIED},
      // GLBP
      {"glbp hello", udp4(3222, 3222), {{C2S, bytes({1, 0, 0, 100}) + zeros(8)}}, P_GLBP, CLASSIFIED},
      {"glbp version 2", udp4(3222, 3222), {{C2S, bytes({2, 0, 0, 100}) + zeros(8)}}, P_GLBP, EXCLUDED},
      // HSRP
      {"hsrp v1 hello", udp4(1985, 1985, 0xe0000002), {{C2S, zeros(20)}}, P_HSRP, CLASSIFIED},
      {"hsrp v1 too short", udp4(1985, 1985, 0xe0000002), {{C2S, zeros(19)}}, P_HSRP, EXCLUDED},
      {"hsrp v2 hello", udp4(1985, 1985, 0xe0000066), {{C2S, bytes({1, 40, 2, 0, 0, 4}) + zeros(36)}}, P_HSRP,
       CLASSIFIED},
      {"hsrp over ipv6", udp6(2029, 2029, all_hsrp), {{C2S, bytes({4}) + zeros(20)}}, P_HSRP, CLASSIFIED},
      // LDP
      {"ldp hello", udp4(646, 646), {{C2S, be16s(1) + be16s(26) + zeros(6) + be16s(0x0100) + zeros(18)}}, P_LDP,
       CLASSIFIED},
      {"ldp initialization", tcp4(40000, 646), {{C2S, be16s(1) + be16s(26) + zeros(6) + be16s(0x0200) + zeros(18)}},
       P_LDP, CLASSIFIED},
      {"ldp hello over tcp", tcp4(40000, 646), {{C2S, be16s(1) + be16s(26) + zeros(6) + be16s(0x0100) + zeros(18)}},
       P_LDP, EXCLUDED},
      // LISP
      {"lisp 4341 to 4341", udp4(4341, 4341), {{C2S, zeros(8)}}, P_LISP, CLASSIFIED},
      {"lisp 4341 to 4342", udp4(4341, 4342), {{C2S, zeros(8)}}, P_LISP, EXCLUDED},
      {"lisp over tcp", tcp4(40000, 4342), {{C2S, zeros(2) + be16s(12) + zeros(4) + bytes({0x9f, 0xac, 0xad, 0xe9})}},
       P_LISP, CLASSIFIED},
  };
  check_net_rows(rows);
}

TEST(Dhcp, Table) {
  const Net client = udp4(68, 67, 0xffffffff, 0);
  std::string many_requested;
  // Option 55 lists codes 1 to 100. The fingerprint keeps 1 through 19, which is 47 characters:
  // adding ',20' would make 50, and the text must fit 48 bytes with its terminator.
  for (int c = 1; c <= 100; c++) many_requested.push_back(static_cast<char>(c));
  std::string many_options = opt(53, bytes({3}));
  // These are sixty empty options, codes 100 to 159, two bytes each. With 53 first, the options
  // text can hold at most '53' and 100 through 110, 46 characters, since the next code would make
  // 50.
  for (int i = 0; i < 60; i++) many_options += opt(100 + i, "");
  const std::vector<NetRow> rows = {
      {"discover", client, {{C2S, dhcp(kDiscover)}}, P_DHCP, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // Codes are listed in the order they appear, 53 included.
         EXPECT_STREQ(f->protocols.dhcp.options, "53,61,57,55,60,12");
         EXPECT_STREQ(f->protocols.dhcp.fingerprint, "1,3,6,15,119,252");
         EXPECT_STREQ(f->protocols.dhcp.class_ident, "MSFT 5.0");
         // Option 12 carried 'WorkStation', and the host name is kept lower-cased.
         EXPECT_STREQ(f->host_name, "workstation");
       }},
      {"no option 53", client, {{C2S, dhcp(opt(61, "abc") + opt(12, "h") + bytes({255}))}}, P_DHCP, EXCLUDED},
      {"message type 9", client, {{C2S, dhcp(opt(53, bytes({9})) + bytes({255}))}}, P_DHCP, EXCLUDED},
      {"no cookie", client, {{C2S, std::string(236, '\0') + "abcd" + opt(53, bytes({1}))}}, P_DHCP, EXCLUDED},
      {"shorter than the options", client, {{C2S, dhcp("")}}, P_DHCP, EXCLUDED},
      {"other ports", udp4(68, 69), {{C2S, dhcp(kDiscover)}}, P_DHCP, EXCLUDED},
      {"option 53 behind another", client, {{C2S, dhcp(opt(61, "abc") + opt(53, bytes({1})) + opt(55, bytes({1, 3})))}},
       P_DHCP, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // Option 61 comes before 53 and is missing from the list, so the options text starts at
         // 53. This packet also has no 255 end byte and still classifies.
         EXPECT_STREQ(f->protocols.dhcp.options, "53,55");
         EXPECT_STREQ(f->protocols.dhcp.fingerprint, "1,3");
       }},
      // The three texts stay within their 48 bytes and hold whole numbers only.
      {"long texts", client,
       {{C2S, dhcp(many_options + opt(55, many_requested) + opt(60, std::string(120, 'v')) + bytes({255}))}}, P_DHCP,
       CLASSIFIED,
       [](const lumo_flow_struct *f) {
         const lumo_dhcp_flow_meta &d = f->protocols.dhcp;
         // The digits 1 to 9 with their commas take 17 characters and ',10' to ',19' take 30,
         // giving 47, the most that fits.
         EXPECT_STREQ(d.fingerprint, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19");
         // The 120-byte identifier is cut to 47 characters, not dropped.
         EXPECT_EQ(strlen(d.class_ident), 47u);
         EXPECT_LE(strlen(d.options), 47u);
         EXPECT_EQ(std::string(d.options).rfind("53,100,101,", 0), 0u);
         // A code that does not fit is left out together with its separating comma.
         EXPECT_NE(d.options[strlen(d.options) - 1], ',');
       }},
      // An option that claims more than the packet holds is cut to it.
      {"class identifier cut to the packet", client, {{C2S, dhcp(opt(53, bytes({1})) + bytes({60, 200}) + "abc")}},
       P_DHCP, CLASSIFIED,
       [](const lumo_flow_struct *f) { EXPECT_STREQ(f->protocols.dhcp.class_ident, "abc"); }},
      // Only the first 308 bytes of options count.
      {"class identifier past the options area", client,
       {{C2S, dhcp(opt(53, bytes({1})) + opt(250, std::string(250, 'x')) + opt(51, std::string(50, 'y')) +
                   opt(60, "late") + bytes({255}))}},
       P_DHCP, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // The options take 3 + 252 + 52 = 307 bytes. Code 60 therefore sits at byte 307 with its
         // length byte at 308, outside the area, so it is neither listed nor read.
         EXPECT_STREQ(f->protocols.dhcp.class_ident, "");
         EXPECT_STREQ(f->protocols.dhcp.options, "53,250,51");
       }},
  };
  check_net_rows(rows);
}

// The flow record and the fingerprint items carry what the discover left.
TEST(Dhcp, RecordCarriesFingerprintAndClass) {
  // The discover runs through a single flow, which is then serialized twice: once as the flow
  // record and once as fingerprint items.
  WebModule mod;
  Flow flow;
  run_net_row(mod.m, flow, {"discover", udp4(68, 67, 0xffffffff, 0), {{C2S, dhcp(kDiscover)}}, P_DHCP, CLASSIFIED});
  // This lambda initializes a JSON serializer and lets write fill it. It then copies the buffer,
  // using its reported length, into a string before terminating the serializer.
  auto json = [&](auto write) {
    lumo_serializer s;
    EXPECT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
    write(&s);
    uint32_t len = 0;
    const char *buffer = lumo_serializer_get_buffer(&s, &len);
    std::string text(buffer, len);
    lumo_term_serializer(&s);
    return text;
  };
  const std::string record = json([&](lumo_serializer *s) {
    // The metadata writer gets the protocol result built from the same module and flow.
    lumo_serialize_flow_metadata(mod.m, flow.f, s, lumo_build_proto_result(mod.m, flow.f));
  });
  // The record shows the lower-cased host name. Its dhcp object holds just fingerprint and
  // class_ident, without the options text.
  EXPECT_NE(record.find("\"hostname\":\"workstation\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"dhcp\": {\"fingerprint\":\"1,3,6,15,119,252\",\"class_ident\":\"MSFT 5.0\"}"),
            std::string::npos)
      << record;
  // The fingerprint writer returns 1 for this flow. Its item adds the options text and names the
  // class field class_identifier rather than class_ident.
  const std::string items = json([&](lumo_serializer *s) { EXPECT_EQ(lumo_serialize_fingerprints(mod.m, flow.f, s), 1); });
  EXPECT_NE(items.find("\"options\":\"53,61,57,55,60,12\",\"fingerprint\":\"1,3,6,15,119,252\","
                       "\"class_identifier\":\"MSFT 5.0\""),
            std::string::npos)
      << items;
}

}  // namespace
