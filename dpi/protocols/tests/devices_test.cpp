// Device, discovery and smart-home dissectors: their rules, and what the six
// that copy announcements keep (bounded, and freed with the flow).
#include "../games.h"
#include "netservices_rows.h"

using namespace lumo_test;
using namespace lumo_games;

namespace {

// Builds the JSON metadata record with the serializer. The buffer is copied by its reported length
// before lumo_term_serializer runs, because the text lives in the serializer.
std::string json_record(lumo_detection_module *m, lumo_flow_struct *f) {
  lumo_serializer s;
  EXPECT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  lumo_serialize_flow_metadata(m, f, &s, lumo_build_proto_result(m, f));
  uint32_t len = 0;
  const char *buffer = lumo_serializer_get_buffer(&s, &len);
  std::string text(buffer, len);
  lumo_term_serializer(&s);
  return text;
}

// Here the 16-bit length counts only the value, unlike collectd parts. For example, tlv(5, "edge")
// is 2 + 2 + 4 = 8 bytes.
std::string tlv(uint16_t type, const std::string &value) { return be16s(type) + be16s(value.size()) + value; }

constexpr uint32_t kBroadcast = 0xffffffff;

TEST(Devices, MikrotikNeighbourDiscovery) {
  // The first byte, 0x4c, is checked against the stored MAC, and the serialized record prints the
  // MAC as 4C:5E:0C:11:22:33.
  const std::string mac = bytes({0x4c, 0x5e, 0x0c, 0x11, 0x22, 0x33});
  // The last TLV ends exactly where the payload does: it is kept.
  const std::string announce = zeros(4) + tlv(1, mac) + tlv(5, "core-router") + tlv(7, "7.12 (stable)") +
                               tlv(10, be32s(3600)) + tlv(12, "RB4011") + tlv(16, "ether1") +
                               tlv(14, bytes({192, 168, 88, 1}));
  // The identity TLV is complete. After it, a type-7 TLV claims 200 bytes but only 5 follow, so
  // the walk stops there: "edge" is kept, the version stays empty, and the flow is still
  // classified.
  std::string past_end = zeros(4) + tlv(5, "edge") + be16s(7) + be16s(200) + "short";
  check_net_rows({
      {"announcement", udp4(5678, 5678, kBroadcast), {{C2S, announce}}, P_MIKROTIK, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // Every field below comes from one TLV of the announcement. The TLVs are type 1 for the
         // MAC, 5 for identity, 7 for version, 10 for uptime, 12 for board, 16 for interface and
         // 14 for the IPv4 address.
         const lumo_mikrotik_meta &k = f->protocols.games_meta.u.mikrotik;
         EXPECT_EQ(k.mac_address[0], 0x4c);
         EXPECT_STREQ(k.identity, "core-router");
         EXPECT_STREQ(k.version, "7.12 (stable)");
         EXPECT_STREQ(k.board, "RB4011");
         EXPECT_STREQ(k.iface_name, "ether1");
         // The uptime TLV holds be32s(3600), so it is read as big-endian.
         EXPECT_EQ(k.uptime, 3600u);
         EXPECT_EQ(k.ipv4_addr, 0xc0a85801u);
       }},
      {"a TLV running past the payload ends the walk", udp4(5678, 5678, kBroadcast), {{C2S, past_end}}, P_MIKROTIK,
       CLASSIFIED,
       [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->protocols.games_meta.u.mikrotik.identity, "edge");
         EXPECT_STREQ(f->protocols.games_meta.u.mikrotik.version, "");
       }},
      {"a long identity is cut to its field", udp4(5678, 5678, kBroadcast), {{C2S, zeros(4) + tlv(5, std::string(40, 'n'))}},
       P_MIKROTIK, CLASSIFIED,
       [](const lumo_flow_struct *f) { EXPECT_EQ(strlen(f->protocols.games_meta.u.mikrotik.identity), 15u); }},
      {"port 5679 decides nothing", udp4(5679, 5679, kBroadcast), {{C2S, announce}}, P_MIKROTIK, WAITING},
      {"unicast", udp4(5678, 5678), {{C2S, announce}}, P_MIKROTIK, EXCLUDED},
      {"link-local multicast over IPv6", udp6(5678, 5678, {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       {{C2S, announce}}, P_MIKROTIK, CLASSIFIED},
  });
  // This is a second run of the same announcement with its own module, made only to serialize its
  // record.
  WebModule mod;
  Flow flow;
  run_net_row(mod.m, flow, {"record", udp4(5678, 5678, kBroadcast), {{C2S, announce}}, P_MIKROTIK, CLASSIFIED});
  const std::string record = json_record(mod.m, flow.f);
  // The record prints the MAC in upper-case hex with colons and the address in dotted form, and it
  // puts uptime after ipv4_addr.
  EXPECT_NE(record.find("\"mikrotik\": {\"mac_address\":\"4C:5E:0C:11:22:33\",\"identity\":\"core-router\","
                        "\"version\":\"7.12 (stable)\",\"board\":\"RB4011\",\"iface_name\":\"ether1\","
                        "\"ipv4_addr\":\"192.168.88.1\",\"uptime\":3600}"),
            std::string::npos)
      << record;
}

// A service reply: 16 bytes of header and "en", error code, entry count, then
// each entry (reserved, lifetime, length, URL, no authentication blocks).
std::string slp_reply(int entries, int count_field) {
  // The body starts with a 2-byte error code of 0, then count_field, which is written separately
  // from the number of entries actually built. This lets a row claim more entries than it sends.
  std::string body = zeros(2) + be16s(static_cast<uint16_t>(count_field));
  for (int i = 0; i < entries; i++) {
    const std::string url = "service:printer:lpr://10.0.0." + std::to_string(i) + "/queue";
    // Each entry is a reserved byte, a lifetime of 10800, the URL length, the URL, and an
    // authentication-block count of 0.
    body += bytes({0}) + be16s(10800) + be16s(url.size()) + url + bytes({0});
  }
  // The 16 bytes are version, function, a 3-byte length, 5 zero bytes, a 2-byte id, a 2-byte
  // language-tag length and "en". For example, slp_reply(0, 0) has a 4-byte body, so the length is
  // 20.
  const size_t len = 16 + body.size();
  // The message length is written as a zero byte followed by be16s(len), which makes a 24-bit
  // big-endian length that must equal the whole message.
  return bytes({2, 2, 0}) + be16s(static_cast<uint16_t>(len)) + zeros(5) + bytes({0x12, 0x34}) + be16s(2) + "en" + body;
}

// Matches a substring of the flow's risk text, so it works when several risks are set.
bool has_risk_text(const lumo_flow_struct *f, const char *text) { return risk_text(f).find(text) != std::string::npos; }

TEST(Devices, ServiceLocation) {
  std::string long_url = slp_reply(1, 1);
  long_url[long_url.size() - 2] = 'x';  // entry length now runs into the auth count
  check_net_rows({
      {"no URL entries", udp4(40000, 427), {{S2C, slp_reply(0, 0)}}, P_SLP, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // A reply with no entries is still classified, but it is marked with the "Invalid URL
         // entries" risk.
         EXPECT_TRUE(has_risk_text(f, "Invalid URL entries")) << risk_text(f);
         EXPECT_EQ(f->protocols.games_meta.u.slp.url_count, 0);
       }},
      {"six entries store four", udp4(40000, 427), {{S2C, slp_reply(6, 6)}}, P_SLP, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         const lumo_slp_meta &k = f->protocols.games_meta.u.slp;
         // Six entries are read, but only four are kept, so url[3] is the entry with i = 3.
         EXPECT_EQ(k.url_count, 4);
         EXPECT_STREQ(k.url[3], "service:printer:lpr://10.0.0.3/queue");
         EXPECT_FALSE(lumo_flow_risk_is_set(f, 17));
       }},
      {"count beyond the entries present", udp4(40000, 427), {{S2C, slp_reply(2, 3)}}, P_SLP, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // When the count says 3 but only 2 entries are present, both entries are kept and the
         // same risk is raised.
         EXPECT_EQ(f->protocols.games_meta.u.slp.url_count, 2);
         EXPECT_TRUE(has_risk_text(f, "Invalid URL entries"));
       }},
      {"length field off by one", udp4(40000, 427), {{C2S, slp_reply(1, 1) + "x"}}, P_SLP, EXCLUDED},
      {"version 3", udp4(40000, 427), {{C2S, "\x03" + slp_reply(1, 1).substr(1)}}, P_SLP, EXCLUDED},
      {"version 1", tcp4(40000, 427), {{C2S, bytes({1, 1, 0, 12}) + zeros(8)}}, P_SLP, CLASSIFIED},
  });
}

TEST(Devices, TivoConnectBeacon) {
  // Each line is key=value and lines end in "\n". The last line here has no newline, and the first
  // row sends it that way.
  const std::string beacon =
      "tivoconnect=1\nmethod=broadcast\nidentity=uuid:0b5c4a8e-3f4e-4d3a-9c6b-2f0e8a1d7c55\nmachine=Living "
      "room\nplatform=pc/linux\nservices=TiVoMediaServer:8080/http";
  check_net_rows({
      {"no final newline", udp4(2190, 2190, kBroadcast), {{C2S, beacon}}, P_TIVOCONNECT, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         const lumo_tivoconnect_meta &k = f->protocols.games_meta.u.tivoconnect;
         EXPECT_STREQ(k.identity_uuid, "0b5c4a8e-3f4e-4d3a-9c6b-2f0e8a1d7c55");
         EXPECT_STREQ(k.machine, "Living room");
         EXPECT_STREQ(k.platform, "pc/linux");
         // The other fields are still filled, and the flow is still classified, but it carries the
         // malformed-beacon risk.
         EXPECT_STREQ(k.services, "");  // the unterminated last line is not a value
         EXPECT_TRUE(has_risk_text(f, "TiViConnect beacon malformed packet")) << risk_text(f);
       }},
      {"complete", udp4(2190, 2190, kBroadcast), {{C2S, beacon + "\n"}}, P_TIVOCONNECT, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // With the final newline added, the services line counts as a value.
         EXPECT_STREQ(f->protocols.games_meta.u.tivoconnect.services, "TiVoMediaServer:8080/http");
         EXPECT_FALSE(lumo_flow_risk_is_set(f, 17));
       }},
      {"a line without a value", udp4(2190, 2190, kBroadcast), {{C2S, "TIVOCONNECT=1\nmachine\n"}}, P_TIVOCONNECT,
       CLASSIFIED,
       [](const lumo_flow_struct *f) { EXPECT_TRUE(has_risk_text(f, "Missing value type in TiViConnect beacon")); }},
      {"other text", udp4(2190, 2190, kBroadcast), {{C2S, "tivo=1\nmachine=x\n"}}, P_TIVOCONNECT, EXCLUDED},
  });
}

// This is a complete M-SEARCH request with the blank line that ends it. Its ST and USER-AGENT
// values are expected back in the stored fields and in the record.
const char kSearch[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSER-AGENT: Linux/6.1 UPnP/1.1 probe/1.0\r\n\r\n";

TEST(Devices, SsdpKeepsTheSearchHeaders) {
  WebModule mod;
  Flow flow;
  run_net_row(mod.m, flow, {"search", udp4(40000, 1900, 0xeffffffa), {{C2S, kSearch}}, P_SSDP, CLASSIFIED});
  ASSERT_EQ(flow.f->app_protocol, P_SSDP);
  // With the default knobs the dissector allocates flow.f->games.ssdp to hold the headers, and it
  // must be there before any field is read.
  ASSERT_NE(flow.f->games.ssdp, nullptr);
  EXPECT_STREQ(flow.f->games.ssdp->field[SSDP_ST], "urn:schemas-upnp-org:device:MediaRenderer:1");
  // Besides the SSDP field, the USER-AGENT value is copied to the flow's user_agent.
  EXPECT_STREQ(flow.f->user_agent, "Linux/6.1 UPnP/1.1 probe/1.0");
  const std::string record = json_record(mod.m, flow.f);
  // In the record the quotes in MAN come out as \" and every "/" in the user agent as \/.
  EXPECT_NE(record.find("\"ssdp\": {\"METHOD\":\"M-SEARCH\",\"MAN\":\"\\\"ssdp:discover\\\"\",\"MX\":\"2\","
                        "\"ST\":\"urn:schemas-upnp-org:device:MediaRenderer:1\","
                        "\"USER_AGENT\":\"Linux\\/6.1 UPnP\\/1.1 probe\\/1.0\"}"),
            std::string::npos)
      << record;

  // With the ssdp "metadata" knob set to 0, a NOTIFY is still classified as SSDP, but nothing is
  // stored: there is no ssdp block and no host name.
  WebModule quiet({{"ssdp", "metadata", "0"}});
  Flow bare;
  run_net_row(quiet.m, bare,
              {"notify", udp4(1900, 1900, 0xeffffffa),
               {{C2S, "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n"}},
               P_SSDP, CLASSIFIED});
  EXPECT_EQ(bare.f->app_protocol, P_SSDP);
  EXPECT_EQ(bare.f->games.ssdp, nullptr);
  EXPECT_EQ(bare.f->host_name, nullptr);

  // A bare request line without its CRLF, and a GET request, are both excluded.
  check_net_rows({{"short", udp4(40000, 1900), {{C2S, "NOTIFY * HTTP/1.1"}}, P_SSDP, EXCLUDED},
                  {"other request", udp4(40000, 1900), {{C2S, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}}, P_SSDP, EXCLUDED}});
}

TEST(Devices, UbiquitiAndXiaomiFields) {
  const std::string version = "UAP-AC-Lite.qca956x.v6.5.28";
  // The header is version 1, command 0 and the 16-bit length of the TLVs that follow. Each TLV is
  // a type byte, a 16-bit length and the value: type 1 holds 6 bytes and type 3 holds the version.
  // Here the length is 3 + 6 + 3 + 27 = 39, and one extra byte in the "length off" row gets the
  // flow EXCLUDED.
  const std::string ubnt = bytes({1, 0}) + be16s(static_cast<uint16_t>(3 + 6 + 3 + version.size())) + bytes({1}) +
                           be16s(6) + zeros(6) + bytes({3}) + be16s(version.size()) + version;
  // These are protobuf-style fields: field 1 is the varint 1, field 2 (0x12) carries 9 bytes, and
  // field 7 (0x3a) carries 17 bytes. Field 2 becomes the user agent "MiHome/7!" and field 7
  // becomes the host.
  const std::string items = bytes({0x08, 0x01, 0x12, 9}) + "MiHome/7" + "!" + bytes({0x3a, 17}) + "de.mi.example:443";
  // After the 4-byte magic comes a 32-bit length of 4 + 32 = 36, then 4 more bytes, 4 zero bytes,
  // and the 32 bytes of items.
  std::string login = bytes({0xc2, 0xfe, 0, 5}) + be32s(static_cast<uint32_t>(4 + items.size())) +
                      bytes({0, 2, 0, 0x16}) + zeros(4) + items;
  check_net_rows({
      {"ubnt version", udp4(40000, 10001), {{S2C, ubnt}}, lumo_dissect::P_UBNTAC2, CLASSIFIED,
       [&](const lumo_flow_struct *f) { EXPECT_EQ(f->protocols.games_meta.u.ubntac2.version, version); }},
      {"ubnt length off", udp4(40000, 10001), {{S2C, ubnt + "x"}}, lumo_dissect::P_UBNTAC2, EXCLUDED},
      {"xiaomi login", tcp4(40000, 5222), {{C2S, login}}, lumo_dissect::P_XIAOMI, CLASSIFIED,
       [](const lumo_flow_struct *f) {
         // The ":443" suffix of field 7 is dropped from the host name.
         EXPECT_STREQ(f->host_name, "de.mi.example");
         // The rows on port 5222 keep these values, while the row on port 443 is classified with
         // no user agent.
         EXPECT_STREQ(f->user_agent, "MiHome/7!");
       }},
      {"xiaomi on 443 keeps nothing", tcp4(40000, 443), {{C2S, login}}, lumo_dissect::P_XIAOMI, CLASSIFIED,
       [](const lumo_flow_struct *f) { EXPECT_EQ(f->user_agent, nullptr); }},
  });
}

TEST(Devices, OnePacketRules) {
  // A packet from the radio: field 1 (varint) and field 2 (4 bytes).
  const std::string radio = bytes({0x08, 0x96, 0x01, 0x12, 0x04}) + "node";
  check_net_rows({
      {"meshtastic", tcp4(40000, 4403), {{S2C, bytes({0x94, 0xc3}) + be16s(radio.size()) + radio}}, P_MESHTASTIC,
       CLASSIFIED},
      {"meshtastic message cut", tcp4(40000, 4403),
       {{S2C, bytes({0x94, 0xc3, 0, 9, 0x08, 0x96, 0x01, 0x12, 0x05}) + "node"}}, P_MESHTASTIC,
       EXCLUDED},
      {"meshtastic empty", tcp4(40000, 4403), {{S2C, bytes({0x94, 0xc3, 0, 0})}}, P_MESHTASTIC, EXCLUDED},
      {"meraki", udp4(40000, 7351), {{C2S, bytes({0xfe, 0xf7, 0x28, 0x91, 1})}}, P_MERAKI_CLOUD, CLASSIFIED},
      {"meraki other port", udp4(40000, 7352), {{C2S, bytes({0xfe, 0xf7, 0x28, 0x91, 1})}}, P_MERAKI_CLOUD, EXCLUDED},
      {"samsung", udp4(40000, 15600), {{C2S, "SEARCH BSDP/0.1\r\n"}}, P_SAMSUNG_SDP, CLASSIFIED},
      {"tplink udp", udp4(40000, 9999), {{C2S, bytes({0xd0, 0xf2, 0x81})}}, P_TPLINK_SHP, CLASSIFIED},
      {"tplink tcp", tcp4(40000, 9999), {{C2S, zeros(4) + bytes({0xd0, 0xad, 0x81})}}, P_TPLINK_SHP, CLASSIFIED},
      {"tuya", udp4(40000, 6667), {{C2S, bytes({0, 0, 0x55, 0xaa}) + be32s(20) + zeros(8) + bytes({0, 0, 0xaa, 0x55})}},
       P_TUYA_LP, CLASSIFIED},
      {"tuya length beyond", udp4(40000, 6667),
       {{C2S, bytes({0, 0, 0x55, 0xaa}) + be32s(21) + zeros(8) + bytes({0, 0, 0xaa, 0x55})}}, P_TUYA_LP, EXCLUDED},
      {"ws-discovery probe", udp4(40000, 3702, 0xeffffffa), {{C2S, "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope/>"}},
       P_WSD, CLASSIFIED},
      {"ws-discovery unicast", udp4(40000, 3702), {{C2S, "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope/>"}}, P_WSD, EXCLUDED},
      {"sonos", udp4(40000, 12301, 0xc0a80105), {{C2S, zeros(48)}}, P_SONOS, CLASSIFIED},
      {"sonos to a public address", udp4(40000, 12301, 0x08080808), {{C2S, zeros(48)}}, P_SONOS, EXCLUDED},
      {"nest third record", tcp4(40000, 11095), std::vector<Pkt>(3, {C2S, bytes({0, 1, 0x10, 0x13}) + zeros(5)}),
       P_NEST_LOG_SINK, CLASSIFIED},
      {"nest two records", tcp4(40000, 11095), std::vector<Pkt>(2, {C2S, bytes({0, 1, 0x10, 0x13}) + zeros(5)}),
       P_NEST_LOG_SINK, WAITING},
  });
}

}  // namespace
