// VPN, overlay, tunnel and game-accelerator dissectors.
#include "rows.h"
#include "tunnels.h"

using namespace lumo_test;
using namespace lumo_tunnels;

namespace {

// Writes the value most significant byte first, for example 0x0014 becomes the two bytes 0x00
// 0x14.
std::string be16s(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
// Joins the high half and the low half, each written big-endian, so be32s(3) gives 00 00 00 03.
std::string be32s(uint32_t v) { return be16s(static_cast<uint16_t>(v >> 16)) + be16s(static_cast<uint16_t>(v)); }
// Writes the least significant byte first, so le32s(7) gives 07 00 00 00, the byte order the
// WireGuard builders use for their indexes.
std::string le32s(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s += static_cast<char>(v >> (8 * i));
  return s;
}
std::string zeros(size_t n) { return std::string(n, '\0'); }

// Type byte 1 followed by three zero reserved bytes, the little-endian sender index and 140 filler
// bytes, 148 bytes in all; the wrong-size row adds one byte to make 149.
std::string wg_initiation(uint32_t sender) { return hex_bytes("01000000") + le32s(sender) + std::string(140, 'i'); }
// The receiver must equal the initiator's sender index for the pair to match. Filler pads to len,
// so the default 92 is 12 header bytes plus 80; the 100-byte variant drives the subclassification
// rows.
std::string wg_response(uint32_t sender, uint32_t receiver, size_t len = 92) {
  return hex_bytes("02000000") + le32s(sender) + le32s(receiver) + std::string(len - 12, 'r');
}
// Type 3 with the receiver index and 56 filler bytes, 64 bytes in all.
std::string wg_cookie(uint32_t receiver) { return hex_bytes("03000000") + le32s(receiver) + std::string(56, 'c'); }
// Type 4 with the receiver index and 40 filler bytes, 48 bytes in all; each direction must keep
// the same receiver index.
std::string wg_data(uint32_t receiver) { return hex_bytes("04000000") + le32s(receiver) + std::string(40, 'd'); }

// The rows show that a response naming receiver 8 after an initiation from sender 7 is excluded,
// that transport data only classifies once both directions have been seen, and that a sender which
// switches its receiver from 1 to 5 is excluded.
TEST(Tunnels, WireGuardTable) {
  WebModule mod;
  const Endpoints wg = udp_ports(40000, 51820);
  check_rows(mod.m, P_WIREGUARD,
             {
                 {"initiation and response", wg, {{C2S, wg_initiation(7)}, {S2C, wg_response(9, 7)}}, CLASSIFIED,
                  P_WIREGUARD},
                 {"initiation and cookie reply", wg, {{C2S, wg_initiation(7)}, {S2C, wg_cookie(7)}}, CLASSIFIED,
                  P_WIREGUARD},
                 {"retransmitted initiation", wg, {{C2S, wg_initiation(7)}, {C2S, wg_initiation(7)}}, CLASSIFIED,
                  P_WIREGUARD},
                 {"initiation alone waits", wg, {{C2S, wg_initiation(7)}}, WAITING},
                 {"response to another sender", wg, {{C2S, wg_initiation(7)}, {S2C, wg_response(9, 8)}}, EXCLUDED},
                 {"response of 100 bytes names its service", wg,
                  {{C2S, wg_initiation(7)}, {S2C, wg_response(9, 7, 100)}}, CLASSIFIED, P_TUNNELBEAR, P_WIREGUARD},
                 {"transport data both ways", wg, {{C2S, wg_data(1)}, {S2C, wg_data(2)}, {C2S, wg_data(1)}},
                  CLASSIFIED, P_WIREGUARD},
                 {"transport data one way never decides", wg, std::vector<Pkt>(6, {C2S, wg_data(1)}), WAITING},
                 {"receiver index changes", wg, {{C2S, wg_data(1)}, {S2C, wg_data(2)}, {C2S, wg_data(5)}}, EXCLUDED},
                 {"reserved bytes set", wg, {{C2S, hex_bytes("01000100") + std::string(144, 'i')}}, EXCLUDED},
                 {"initiation of the wrong size", wg, {{C2S, wg_initiation(7) + "x"}}, EXCLUDED},
             });
  // With subclassification_by_ip disabled, the same 100-byte response gives plain WireGuard and no
  // service on top.
  WebModule off({{"wireguard", "subclassification_by_ip", "disable"}});
  check_rows(off.m, P_WIREGUARD,
             {{"100-byte response without the knob", wg, {{C2S, wg_initiation(7)}, {S2C, wg_response(9, 7, 100)}},
               CLASSIFIED, P_WIREGUARD}});
}

// Three one-way data packets never classify, yet they still leave WireGuard as the flow's port
// guess.
TEST(Tunnels, OneWayTransportDataSetsTheGuess) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, udp_ports(40000, 51820), std::vector<Pkt>(3, {C2S, wg_data(1)}));
  EXPECT_EQ(flow.f->port_guess, P_WIREGUARD);
}

// The sum 2 + 1 + 1 + 2 + 6 + 4 + 4 is 20 bytes, matching the length written in front. The 16-bit
// word and 32-bit value are the per-side values that each direction must repeat.
std::string netmotion(uint16_t word, uint32_t value) {
  return be16s(20) + "L" + zeros(1) + be16s(word) + zeros(6) + be32s(value) + zeros(4);
}
// Four header bytes, then the remote index, then the 64-bit counter written as two big-endian
// halves, then 20 filler bytes, 36 in all. The rows treat the high nibble of the first byte as the
// type, so 0x71 counts as type 7.
std::string nebula(uint8_t type_version, uint32_t remote, uint64_t counter) {
  return std::string(1, static_cast<char>(type_version)) + zeros(3) + be32s(remote) +
         be32s(static_cast<uint32_t>(counter >> 32)) + be32s(static_cast<uint32_t>(counter)) + std::string(20, 'n');
}

TEST(Tunnels, OverlayTable) {
  WebModule mod;
  // A single one-byte datagram waits and a second one classifies; port 10011 falls outside the
  // accepted range.
  check_rows(mod.m, P_MUDFISH,
             {
                 {"second one-byte datagram", udp_ports(40000, 10005), {{C2S, "P"}, {C2S, "P"}}, CLASSIFIED, P_MUDFISH},
                 {"first one waits", udp_ports(40000, 10005), {{C2S, "P"}}, WAITING},
                 {"outside the port range", udp_ports(40000, 10011), {{C2S, "P"}}, EXCLUDED},
                 {"tcp greeting", tcp_ports(40000, 8080), {{C2S, "UN v2\r\n"}}, CLASSIFIED, P_MUDFISH},
             });
  // The first packet must carry counter 1 and remote index 0; counter 5 or index 9 on the first
  // message is excluded.
  check_rows(mod.m, P_NEBULA,
             {
                 {"counter matches the packet count", udp_ports(40000, 4242), {{C2S, nebula(0x11, 0, 1)}}, CLASSIFIED,
                  P_NEBULA},
                 {"counter ahead", udp_ports(40000, 4242), {{C2S, nebula(0x11, 0, 5)}}, EXCLUDED},
                 {"first message to a known index", udp_ports(40000, 4242), {{C2S, nebula(0x11, 9, 1)}}, EXCLUDED},
                 {"type above 6", udp_ports(40000, 4242), {{C2S, nebula(0x71, 0, 1)}}, EXCLUDED},
             });
  // The two sides must carry different word/value pairs, and each side must repeat its own pair.
  // The last row raises the declared length to 40 over a 20-byte datagram.
  check_rows(mod.m, P_NETMOTION,
             {
                 {"each side repeats its own values", udp_ports(40000, 5008),
                  {{C2S, netmotion(1, 10)}, {S2C, netmotion(2, 20)}, {C2S, netmotion(1, 10)}}, CLASSIFIED, P_NETMOTION},
                 {"same values both ways", udp_ports(40000, 5008), {{C2S, netmotion(1, 10)}, {S2C, netmotion(1, 10)}},
                  EXCLUDED},
                 {"declared length past the payload", udp_ports(40000, 5008),
                  {{C2S, be16s(40) + netmotion(1, 10).substr(2)}}, EXCLUDED},
             });
  // The leading length 156 equals 2 + 8 + 146, the message's total size, so one extra byte breaks
  // the match.
  const std::string pptp = be16s(156) + hex_bytes("00011a2b3c4d0001") + zeros(146);
  check_rows(mod.m, P_PPTP,
             {
                 {"start control connection", tcp_ports(40000, 1723), {{C2S, pptp}}, CLASSIFIED, P_PPTP},
                 {"length disagrees", tcp_ports(40000, 1723), {{C2S, pptp + "x"}}, EXCLUDED},
             });
  // The same leading bytes classify only on port 41641, not on 41642.
  check_rows(mod.m, P_TAILSCALE,
             {
                 {"disco magic", udp_ports(40000, 41641), {{C2S, hex_bytes("5453f09f92ac") + std::string(30, 't')}},
                  CLASSIFIED, P_TAILSCALE},
                 {"other port", udp_ports(40000, 41642), {{C2S, hex_bytes("5453f09f92ac") + std::string(30, 't')}},
                  EXCLUDED},
             });
  // Forty bytes is the smallest payload accepted here; 39 bytes is excluded.
  check_rows(mod.m, P_TEREDO,
             {
                 {"40 bytes to 3544", udp_ports(40000, 3544), {{C2S, std::string(40, 'q')}}, CLASSIFIED, P_TEREDO},
                 {"39 bytes", udp_ports(40000, 3544), {{C2S, std::string(39, 'q')}}, EXCLUDED},
             });
  check_rows(mod.m, P_ULTRASURF,
             {{"magic", tcp_ports(40000, 443), {{C2S, hex_bytes("cc1c30415ba43866") + "uu"}}, CLASSIFIED, P_ULTRASURF}});
  // An 8-byte header followed by a 60-byte payload. Only destination port 4789 counts, and a
  // nonzero last header byte excludes the flow.
  const std::string vxlan = hex_bytes("0800000000010000") + std::string(60, 'e');
  check_rows(mod.m, P_VXLAN,
             {
                 {"to 4789", udp_ports(40000, 4789), {{C2S, vxlan}}, CLASSIFIED, P_VXLAN},
                 {"from 4789", udp_ports(4789, 40000), {{C2S, vxlan}}, EXCLUDED},
                 {"reserved byte set", udp_ports(40000, 4789), {{C2S, hex_bytes("08000000000100ff") + "e"}}, EXCLUDED},
             });
  // The length argument of 7 keeps the embedded NUL and the two bytes after it, which a plain
  // literal conversion would drop.
  check_rows(mod.m, P_YGGDRASIL,
             {
                 {"meta header", tcp_ports(40000, 9001), {{C2S, std::string("meta\0\x01\x02", 7)}}, CLASSIFIED,
                  P_YGGDRASIL},
                 {"other", tcp_ports(40000, 9001), {{C2S, "metadata"}}, EXCLUDED},
             });
}

// TINC: two identification lines, two key-exchange lines; the finished
// handshake lets the tunnel's first UDP datagram between the same hosts
// classify once.
TEST(Tunnels, TincHandshakeThenUdpFromTheCache) {
  WebModule mod;
  // Each side sends an identification line ending in 17, then a key line whose key is upper-case
  // hex.
  const std::vector<Pkt> lines = {{C2S, "0 alpha 17\n"}, {S2C, "0 beta 17\n"}, {C2S, "1 94 64 0 0 A1B2C3\n"},
                                  {S2C, "1 94 64 0 0 D4E5F6\n"}};
  Flow three;
  // Only the first three lines are fed, which leaves the flow unclassified.
  run_flow(mod.m, three, tcp_ports(40000, 655), {lines.begin(), lines.end() - 1});
  EXPECT_EQ(three.f->app_protocol, 0);
  Flow tcp;
  run_flow(mod.m, tcp, tcp_ports(40000, 655), lines);
  ASSERT_EQ(tcp.f->app_protocol, P_TINC);
  EXPECT_EQ(tcp.f->confidence, LUMO_CONFIDENCE_DPI);

  // The runner's server is 10.99.0.3:655 and its client 10.1.0.1.
  Flow udp;
  // The UDP flow runs between the same two hosts as the finished TCP handshake. A single server
  // datagram is enough, and its confidence marks it as coming from the cache.
  run_flow(mod.m, udp, udp_ports(40000, 655), {{S2C, std::string(30, 'u')}});
  EXPECT_EQ(udp.f->app_protocol, P_TINC);
  EXPECT_EQ(udp.f->confidence, LUMO_CONFIDENCE_DPI_CACHE);
  Flow again;
  // A second identical UDP flow is no longer TINC, so the finished handshake yields one cached
  // classification only.
  run_flow(mod.m, again, udp_ports(40000, 655), {{S2C, std::string(30, 'u')}});
  EXPECT_NE(again.f->app_protocol, P_TINC);

  check_rows(mod.m, P_TINC,
             {
                 {"identification without 17", tcp_ports(40000, 655), {{C2S, "0 alpha 18\n"}}, EXCLUDED},
                 {"key line with a lower-case key", tcp_ports(40000, 655),
                  {{C2S, "0 alpha 17\n"}, {S2C, "0 beta 17\n"}, {C2S, "1 94 64 0 0 a1b2\n"}}, EXCLUDED},
             });
}

// The serializer's text is copied into a std::string before lumo_term_serializer runs, so the
// returned JSON does not depend on the serializer's storage afterwards.
std::string json_of(lumo_detection_module *m, lumo_flow_struct *f) {
  lumo_serializer s;
  EXPECT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  lumo_serialize_flow_metadata(m, f, &s, lumo_build_proto_result(m, f));
  lumo_serialize_end_of_record(&s);
  uint32_t len;
  std::string json(lumo_serializer_get_buffer(&s, &len));
  lumo_term_serializer(&s);
  return json;
}

// A PACK element: name (stored with one more than its length), value type,
// value count, one value.
std::string pack_string(const std::string &name, const std::string &value) {
  // For example, "host_name" has 9 bytes and is stored with length 10. Type 2 carries a
  // length-prefixed string value.
  return be32s(static_cast<uint32_t>(name.size() + 1)) + name + be32s(2) + be32s(1) +
         be32s(static_cast<uint32_t>(value.size())) + value;
}
// Type 0 carries a single 4-byte big-endian value with no length prefix.
std::string pack_int(const std::string &name, uint32_t value) {
  return be32s(static_cast<uint32_t>(name.size() + 1)) + name + be32s(0) + be32s(1) + be32s(value);
}

TEST(Tunnels, SoftetherKeepsReadingUntilTheNamesArrive) {
  WebModule mod;
  Flow flow;
  // The leading count of 3 matches the three elements. Their sizes are 37 + 28 + 43, which with
  // the 4-byte count makes 112 bytes.
  const std::string pack = be32s(3) + pack_string("host_name", "vpn-client-7") + pack_int("client_build", 9999) +
                           pack_string("ddns_fqdn", "abc123.vpn.example") + std::string();
  ASSERT_GT(pack.size(), 98u);
  // The first datagram, carrying the address and port text, already classifies, and it leaves
  // extra dissection running until the names arrive.
  run_flow(mod.m, flow, udp_ports(40000, 5555), {{C2S, "IP=192.0.2.7,PORT=443"}});
  ASSERT_EQ(flow.f->app_protocol, P_SOFTETHER);
  EXPECT_NE(flow.f->extra_dissection, nullptr);
  // The pack supplies the hostname and fqdn, which ends the extra dissection; the JSON then joins
  // them with the IP and port from the first datagram.
  run_flow(mod.m, flow, udp_ports(40000, 5555), {{C2S, pack}});
  EXPECT_EQ(flow.f->extra_dissection, nullptr);
  EXPECT_NE(json_of(mod.m, flow.f)
                .find(R"("softether": {"client_ip":"192.0.2.7","client_port":"443","hostname":"vpn-client-7",)"
                      R"("fqdn":"abc123.vpn.example"})"),
            std::string::npos)
      << json_of(mod.m, flow.f);

  // Element lengths that leave the payload, or elements that do not fill it.
  std::string long_value = pack;
  // Offset 25 is the count (4), the name length (4), "host_name" (9), then type and value count
  // (8), so this overwrites the host name's value length.
  long_value.replace(4 + 4 + 9 + 8, 4, be32s(0x7fffffff));
  check_rows(mod.m, P_SOFTETHER,
             {
                 {"pack alone", udp_ports(40000, 5555), {{C2S, pack}}, CLASSIFIED, P_SOFTETHER},
                 {"value length past the end", udp_ports(40000, 5555), {{C2S, long_value}}, EXCLUDED},
                 {"trailing bytes", udp_ports(40000, 5555), {{C2S, pack + "zz"}}, EXCLUDED},
                 {"count larger than the elements", udp_ports(40000, 5555), {{C2S, be32s(4) + pack.substr(4)}},
                  EXCLUDED},
                 {"hello byte waits", udp_ports(40000, 5555), {{C2S, "A"}}, WAITING},
             });
}

// IKEv2 IKE_SA_INIT with one proposal: AES-CBC 256, HMAC-SHA2-256 as PRF and
// integrity, DH group 14.
std::string ike_sa_init(bool request, uint8_t exchange = 34) {
  // The first byte is 3 when another transform follows and 0 on the last. The length counts the
  // 8-byte header plus any attributes.
  auto transform = [](bool last, uint8_t type, uint16_t id, const std::string &attrs = "") {
    return std::string(1, last ? '\0' : '\x03') + zeros(1) + be16s(static_cast<uint16_t>(8 + attrs.size())) +
           std::string(1, static_cast<char>(type)) + zeros(1) + be16s(id) + attrs;
  };
  // The attribute on the encryption transform carries the 256-bit key length that the test later
  // reads back as key_bits. Types 1 to 4 supply the encryption, PRF, integrity and DH values the
  // test checks. The transforms total 12 + 8 + 8 + 8 = 36 bytes.
  const std::string transforms = transform(false, 1, 12, hex_bytes("800e0100")) + transform(false, 2, 5) +
                                 transform(false, 3, 12) + transform(true, 4, 14);
  // The proposal's length is 8 + 36 = 44. The four bytes after it give the protocol id 1 and the
  // transform count 4 that the test asserts.
  const std::string proposal =
      zeros(2) + be16s(static_cast<uint16_t>(8 + transforms.size())) + hex_bytes("01010004") + transforms;
  // The SA payload's length is 4 + 44 = 48, and its first byte names the nonce as the next
  // payload.
  const std::string sa = std::string(1, '\x28') + zeros(1) + be16s(static_cast<uint16_t>(4 + proposal.size())) + proposal;
  // The nonce payload is the last one, so its next-payload byte is 0; its length is 4 + 16 = 20.
  const std::string nonce = zeros(2) + be16s(20) + std::string(16, 'N');
  const std::string body = sa + nonce;
  // A request has a zero responder SPI and the initiator flag, while a response has both SPIs and
  // the response flag. The total length is the 28-byte header plus the 68-byte body, 96 bytes.
  return std::string(8, 'I') + (request ? zeros(8) : std::string(8, 'R')) + hex_bytes("2120") +
         std::string(1, static_cast<char>(exchange)) + (request ? hex_bytes("08") : hex_bytes("20")) + zeros(4) +
         be32s(static_cast<uint32_t>(28 + body.size())) + body;
}

TEST(Tunnels, IkeSaInitFillsBothProposals) {
  WebModule mod;
  Flow flow;
  // The request alone classifies but leaves extra dissection running, waiting for the response.
  run_flow(mod.m, flow, udp_ports(500, 500), {{C2S, ike_sa_init(true)}});
  ASSERT_EQ(flow.f->app_protocol, P_IPSEC);
  EXPECT_NE(flow.f->extra_dissection, nullptr);
  run_flow(mod.m, flow, udp_ports(500, 500), {{S2C, ike_sa_init(false)}});
  EXPECT_EQ(flow.f->extra_dissection, nullptr);
  const auto &sa = flow.f->protocols.tunnels_meta.ipsec.sa;
  // Request and response carry the same proposal, so both stored records must hold identical
  // values.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sa[i].protocol_id, 1);
    EXPECT_EQ(sa[i].num_transforms, 4);
    EXPECT_EQ(sa[i].encryption, 12);
    EXPECT_EQ(sa[i].key_bits, 256);
    EXPECT_EQ(sa[i].prf, 5);
    EXPECT_EQ(sa[i].integrity, 12);
    EXPECT_EQ(sa[i].dh_group, 14);
  }
  const std::string json = json_of(mod.m, flow.f);
  EXPECT_NE(json.find(R"("ike_version":"2.0")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("type":"response")"), std::string::npos) << json;
}

TEST(Tunnels, IpsecTable) {
  WebModule mod;
  // A proposal that runs 8 bytes past its SA payload into the next one:
  // the flow is IKE, the record stays empty.
  std::string proposal_too_long = ike_sa_init(true);
  // Offset 34 is the 28-byte header plus the 4-byte SA payload header plus 2, which is the
  // proposal length; it changes from 44 to 52.
  proposal_too_long.replace(28 + 4 + 2, 2, be16s(44 + 8));
  check_rows(mod.m, P_IPSEC,
             {
                 {"sa init over nat traversal", udp_ports(4500, 4500), {{C2S, zeros(4) + ike_sa_init(true)}},
                  CLASSIFIED, P_IPSEC},
                 {"proposal longer than its payload", udp_ports(500, 500), {{C2S, proposal_too_long}}, CLASSIFIED,
                  P_IPSEC},
                 {"bad exchange type on another port", udp_ports(40000, 7000), {{C2S, ike_sa_init(true, 50)}},
                  EXCLUDED},
                 {"length field disagrees", udp_ports(500, 500), {{C2S, ike_sa_init(true) + "x"}}, EXCLUDED},
             });
  Flow suspicious;
  // Exchange type 50 on port 500 is still IPsec but flags a malformed packet, whereas on port 7000
  // it is excluded.
  run_flow(mod.m, suspicious, udp_ports(500, 500), {{C2S, ike_sa_init(true, 50)}});
  EXPECT_EQ(suspicious.f->app_protocol, P_IPSEC);
  EXPECT_TRUE(lumo_flow_risk_is_set(suspicious.f, R_MALFORMED_PACKET));
  Flow cut;
  run_flow(mod.m, cut, udp_ports(500, 500), {{C2S, proposal_too_long}});
  // The overlong proposal is not stored, so the record's protocol id stays 0.
  EXPECT_EQ(cut.f->protocols.tunnels_meta.ipsec.sa[0].protocol_id, 0);
}

// The first field is the number of bytes after itself, for example 36 for a 40-byte message. The
// fixed header takes 15 bytes, so len must be at least 15.
std::string gearup(size_t len, bool hello, bool tail) {
  std::string p = be32s(static_cast<uint32_t>(len - 4)) + hex_bytes("08") + (hello ? hex_bytes("01") : zeros(1)) +
                  zeros(1) + (tail ? hex_bytes("0510") : zeros(2)) + zeros(4) + (tail ? hex_bytes("2000") : zeros(2));
  return p + std::string(len - p.size(), 'g');
}

// Two 32-bit values, a 16-bit value and 40 filler bytes, 50 in all. The rows require the first
// value to differ between directions.
std::string hamachi(uint32_t a, uint16_t b) { return be32s(a) + be32s(7) + be16s(b) + std::string(40, 'h'); }

TEST(Tunnels, TransportsTable) {
  WebModule mod;
  const std::string cisco = hex_bytes("fe577e2b") + std::string(20, 'c');
  // The magic only classifies when both ports are 10000; from source port 40000 the flow is
  // excluded, and other payload on 10000/10000 waits.
  check_rows(mod.m, P_CISCOVPN,
             {
                 {"magic on 10000", udp_ports(10000, 10000), {{C2S, cisco}}, CLASSIFIED, P_CISCOVPN},
                 {"other traffic on 10000 waits", udp_ports(10000, 10000), {{C2S, std::string(24, 'z')}}, WAITING},
                 {"magic on another port", udp_ports(40000, 10000), {{C2S, cisco}}, EXCLUDED},
             });
  // Port 2408 alone is not enough when the runner's server address does not belong to the service.
  check_rows(mod.m, P_CLOUDFLARE_WARP,
             {{"address not of the service", udp_ports(40000, 2408), {{C2S, std::string(40, 'w')}}, EXCLUDED}});
  // A 200-byte opening message is excluded, while a 4-byte probe to UDP 9999 classifies on its
  // own.
  check_rows(mod.m, P_GEARUP_BOOSTER,
             {
                 {"four tcp messages", tcp_ports(40000, 8000),
                  {{C2S, gearup(40, true, false)}, {S2C, gearup(40, true, false)}, {C2S, gearup(60, false, true)},
                   {S2C, gearup(300, false, true)}},
                  CLASSIFIED, P_GEARUP_BOOSTER},
                 {"large first message", tcp_ports(40000, 8000), {{C2S, gearup(200, true, false)}}, EXCLUDED},
                 {"udp probe to 9999", udp_ports(40000, 9999), {{C2S, be32s(5)}}, CLASSIFIED, P_GEARUP_BOOSTER},
             });
  // The length field 0x20 counts the 32 bytes after the 8-byte header, so raising it to 0x30 in
  // the last row points past the datagram.
  const std::string gtpu = hex_bytes("30ff0020") + be32s(1) + std::string(32, 'p');
  check_rows(mod.m, P_GTP,
             {
                 {"g-pdu to 2152", udp_ports(40000, 2152), {{C2S, gtpu}}, CLASSIFIED, P_GTP_U, P_GTP},
                 {"v2 control to 2123", udp_ports(40000, 2123), {{C2S, hex_bytes("4820000c") + std::string(12, 'c')}},
                  CLASSIFIED, P_GTP_C, P_GTP},
                 {"declared length past the datagram", udp_ports(40000, 2152),
                  {{C2S, hex_bytes("30ff0030") + be32s(1) + std::string(32, 'p')}}, EXCLUDED},
             });
  check_rows(mod.m, P_HAMACHI,
             {
                 {"distinct session values", udp_ports(40000, 17771),
                  {{C2S, hamachi(1, 1)}, {S2C, hamachi(2, 2)}, {C2S, hamachi(1, 1)}}, CLASSIFIED, P_HAMACHI},
                 {"same first value both ways", udp_ports(40000, 17771), {{C2S, hamachi(1, 1)}, {S2C, hamachi(1, 2)}},
                  EXCLUDED},
             });
  // A version 1 line classifies only when nothing follows it in the same segment.
  check_rows(mod.m, P_HAPROXY,
             {
                 {"version 1 line", tcp_ports(40000, 8080), {{C2S, "PROXY TCP4 192.0.2.1 192.0.2.2 5000 80\r\n"}},
                  CLASSIFIED, P_HAPROXY},
                 {"version 2 signature", tcp_ports(40000, 8080),
                  {{C2S, hex_bytes("0d0a0d0a000d0a515549540a2111000c") + std::string(12, 'a')}}, CLASSIFIED, P_HAPROXY},
                 {"line followed by data", tcp_ports(40000, 8080),
                  {{C2S, "PROXY TCP4 192.0.2.1 192.0.2.2 5000 80\r\nGET / HTTP/1.1\r\n\r\n"}}, EXCLUDED},
             });
  // The little-endian length 8 matches the 8 data bytes after the 24-byte header, 32 bytes in all;
  // one extra byte is excluded.
  const std::string kcp = be32s(1) + hex_bytes("51000080") + zeros(12) + le32s(8) + std::string(8, 'k');
  check_rows(mod.m, P_KCP,
             {
                 {"push segment", udp_ports(40000, 4000), {{C2S, kcp}}, CLASSIFIED, P_KCP},
                 {"length disagrees", udp_ports(40000, 4000), {{C2S, kcp + "k"}}, EXCLUDED},
             });
  // The last two header bytes, 0x0010, equal the 16 bytes that follow. Changing the fourth byte
  // from 03 to 05 is excluded.
  check_rows(mod.m, P_LAGOFAST,
             {
                 {"header and length", udp_ports(40000, 7000), {{C2S, hex_bytes("006e5d030010") + std::string(16, 'l')}},
                  CLASSIFIED, P_LAGOFAST},
                 {"unknown head", udp_ports(40000, 7000), {{C2S, hex_bytes("006e5d050010") + std::string(16, 'l')}},
                  EXCLUDED},
             });
}

}  // namespace

namespace {

// A module whose rules name a public server address as a VPN service.
struct VpnAddressModule {
  // The rule is added before the knobs are set, and lumo_finalize_initialization runs last.
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  explicit VpnAddressModule(std::initializer_list<Knob> knobs = {}) {
    char rule[] = "ip:203.0.113.9@ProtonVPN";
    lumo_handle_rule(m, rule);
    for (const Knob &k : knobs) EXPECT_EQ(lumo_set_config(m, k.proto, k.param, k.value), 0) << k.param;
    EXPECT_EQ(lumo_finalize_initialization(m), 0);
  }
  // Releases the module created in the member initializer.
  ~VpnAddressModule() { lumo_exit_detection_module(m); }
};

// The pair a UDP exchange with 203.0.113.9 ends as.
std::pair<uint16_t, uint16_t> pair_of(lumo_detection_module *m, uint16_t port, const std::vector<Pkt> &packets) {
  Flow flow;
  // Starts from a fixed clock value and advances 10 per packet, so packets arrive in order.
  uint64_t t = 1700000000000ull;
  for (const Pkt &p : packets) {
    const Bytes l4 = p.dir == C2S ? udp(40000, port, p.data) : udp(port, 40000, p.data);
    flow.feed(m, p.dir == C2S ? ipv4(17, l4, 0xc0000201, 0xcb007109) : ipv4(17, l4, 0xcb007109, 0xc0000201), t += 10);
  }
  return {flow.f->app_protocol, flow.f->master_protocol};
}

TEST(Tunnels, VpnNamedByTheAddressRidesOverTheTunnel) {
  // This is the app id the test expects for the rule's service name.
  constexpr uint16_t kProtonVpn = 344;
  // Same layouts as the OpenVPN control records: opcode, 8-byte session, zero acknowledgements and
  // a 4-byte packet id make 14 bytes. The server record acknowledges one packet and echoes the
  // client's session.
  const std::vector<Pkt> openvpn = {
      {C2S, std::string("\x38") + std::string(8, 'c') + std::string(5, '\0')},
      {S2C, std::string("\x40") + std::string(8, 's') + "\x01" + std::string(4, '\0') + std::string(8, 'c') +
                std::string(4, '\0')}};
  const std::vector<Pkt> wireguard = {{C2S, wg_initiation(7)}, {S2C, wg_response(9, 7)}};
  using Pair = std::pair<uint16_t, uint16_t>;
  VpnAddressModule by_ip;
  // The address rule puts the named service on top, with the tunnel as its master protocol.
  EXPECT_EQ(pair_of(by_ip.m, 51820, wireguard), Pair(kProtonVpn, P_WIREGUARD));
  EXPECT_EQ(pair_of(by_ip.m, 1194, openvpn), Pair(kProtonVpn, P_OPENVPN));
  VpnAddressModule off({{"wireguard", "subclassification_by_ip", "disable"},
                        {"openvpn", "subclassification_by_ip", "disable"}});
  // With both knobs disabled, each tunnel stands alone and the master is 0.
  EXPECT_EQ(pair_of(off.m, 51820, wireguard), Pair(P_WIREGUARD, 0));
  EXPECT_EQ(pair_of(off.m, 1194, openvpn), Pair(P_OPENVPN, 0));
}

}  // namespace
