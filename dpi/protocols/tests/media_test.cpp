// STUN, RTP/RTCP and instant-messenger dissectors.
#include <arpa/inet.h>

#include "media.h"
#include "rows.h"
#include "rtp.h"

using namespace lumo_test;
using namespace lumo_media;

namespace {

// Builds a one-byte string. The char cast keeps only the low 8 bits, and the wider helpers below
// rely on that when they pass shifted values that still carry higher bits.
std::string u8s(unsigned v) { return std::string(1, static_cast<char>(v)); }
// Builds a big-endian 16-bit field, high byte first: 172 gives 0x00 0xAC. Bits above 16 are
// dropped because u8s(v >> 8) keeps only its low byte, so be16s(0x12345) gives 0x23 0x45.
std::string be16s(unsigned v) { return u8s(v >> 8) + u8s(v & 0xff); }
// Builds a big-endian 24-bit field: the top byte, then the low 16 bits through be16s. The DTLS
// handshake lengths and fragment offsets below use it.
std::string be24s(unsigned v) { return u8s(v >> 16) + be16s(v & 0xffff); }
// Builds a big-endian 32-bit field from two be16s halves.
std::string be32s(uint32_t v) { return be16s(v >> 16) + be16s(v & 0xffff); }

// RTP packet: version 2, payload type pt, sequence seq, body of n bytes.
std::string rtp(unsigned pt, unsigned seq, size_t body = 160, unsigned first = 0x80) {
  // The header is always 12 bytes: the first byte, the payload type, a 16-bit sequence, a
  // timestamp of seq * 160 and a fixed SSRC. It is followed by body bytes of 0x55, so the default
  // packet is 172 bytes, the value the TCP rows put in their length prefix. Callers pass another
  // first byte to set CSRC counts or the extension bit.
  return u8s(first) + u8s(pt) + be16s(seq) + be32s(seq * 160) + be32s(0x11223344) + std::string(body, '\x55');
}
// Sender report of 28 bytes: a 4-byte header with type 200 and length 6, then 24 bytes of 0x01.
// The RTCP length counts 32-bit words minus one, so (6 + 1) * 4 = 28 matches the packet exactly.
std::string rtcp_sr() { return u8s(0x80) + u8s(200) + be16s(6) + std::string(24, '\x01'); }

// Twelve-byte transaction ID. With the 2-byte type, 2-byte length and 4-byte cookie it completes
// the 20-byte STUN header built by stun().
const std::string kTid = "abcdefghijkl";
// Type-length-value attribute. The length field holds the unpadded value size, while the bytes are
// zero-padded to a multiple of 4: a 21-byte realm gives length 21 but 28 bytes in all.
std::string attr(unsigned type, const std::string &value) {
  std::string a = be16s(type) + be16s(static_cast<unsigned>(value.size())) + value;
  while (a.size() % 4) a.push_back('\0');
  return a;
}
// The message length is the attributes' size plus length_delta, so a row can make the header
// disagree with what follows, as the +1 rows do. The cookie 0x2112A442 and kTid follow the length.
std::string stun(unsigned type, const std::string &attrs, int length_delta = 0) {
  return be16s(type) + be16s(static_cast<unsigned>(attrs.size() + length_delta)) + be32s(0x2112A442) + kTid + attrs;
}
std::string xor_v4(uint32_t addr, uint16_t port) {
  return u8s(0) + u8s(1) + be16s(port ^ 0x2112) + be32s(addr ^ 0x2112A442);
}

// The rows cover the RTP search. A repeated sequence number, a TCP length prefix that differs from
// the packet size (100 instead of 172), ports 5353 and 1000, and non-media data after a media
// packet all end in exclusion. Five sender reports name the flow RTCP.
TEST(Rtp, Table) {
  WebModule mod;
  check_rows(mod.m, P_RTP,
             {
                 {"three packets with moving sequence numbers", udp_ports(50000, 40000),
                  {{C2S, rtp(0, 10)}, {C2S, rtp(0, 11)}, {C2S, rtp(0, 12)}}, CLASSIFIED, P_RTP},
                 {"third packet repeats the first sequence", udp_ports(50000, 40000),
                  {{C2S, rtp(0, 10)}, {C2S, rtp(0, 11)}, {C2S, rtp(0, 10)}}, EXCLUDED},
                 {"over TCP with the length prefix", tcp_ports(50000, 40000),
                  {{C2S, be16s(172) + rtp(0, 10)}, {C2S, be16s(172) + rtp(0, 11)}, {C2S, be16s(172) + rtp(0, 12)}},
                  CLASSIFIED, P_RTP},
                 {"TCP prefix that does not match", tcp_ports(50000, 40000), {{C2S, be16s(100) + rtp(0, 10)}},
                  EXCLUDED},
                 {"to mDNS's port", udp_ports(50000, 5353),
                  {{C2S, rtp(0, 10)}, {C2S, rtp(0, 11)}, {C2S, rtp(0, 12)}}, EXCLUDED},
                 {"to a well-known port", udp_ports(50000, 1000), {{C2S, rtp(0, 10)}}, EXCLUDED},
                 {"garbage after a media packet", udp_ports(50000, 40000), {{C2S, rtp(0, 10)}, {C2S, "hello there"}},
                  EXCLUDED},
                 {"five sender reports", udp_ports(50000, 40001),
                  {{C2S, rtcp_sr()}, {C2S, rtcp_sr()}, {C2S, rtcp_sr()}, {C2S, rtcp_sr()}, {C2S, rtcp_sr()}},
                  CLASSIFIED, P_RTCP},
             });
}

// A STUN message or a DTLS record between media packets keeps the search
// going; anything else ends it.
TEST(Rtp, StunBetweenMediaPackets) {
  WebModule mod;
  Flow flow;
  // One RTP packet, then a STUN binding request with no attributes. The STUN message neither ends
  // the search nor counts as a second media packet, so the stage stays at 1.
  run_flow(mod.m, flow, udp_ports(50000, 40000), {{C2S, rtp(0, 10)}, {C2S, stun(0x0001, "", 0)}});
  EXPECT_FALSE(lumo_dissect::is_excluded(mod.m, flow.f, P_RTP));
  EXPECT_EQ(flow.f->media.rtp.rtp_stage, 1);
}

TEST(Rtp, MediaKindAndEvsMode) {
  WebModule mod;
  Flow audio;
  run_flow(mod.m, audio, udp_ports(50000, 40000), {{C2S, rtp(0, 10)}, {C2S, rtp(0, 11)}, {C2S, rtp(0, 12)}});
  // Three packets of payload type 0 from one side set the media kind to 1.
  EXPECT_EQ(audio.f->multimedia_flow_types, 1);

  // 45 bytes of payload type 127: a compact EVS frame of 264 bits.
  Flow evs;
  // Each body is 33 bytes, so each packet is 12 + 33 = 45 bytes and its payload holds 33 * 8 = 264
  // bits, the value expected in evs_mode.
  run_flow(mod.m, evs, udp_ports(50000, 40000),
           {{C2S, rtp(127, 10, 33)}, {C2S, rtp(127, 11, 33)}, {C2S, rtp(127, 12, 33)}});
  EXPECT_EQ(evs.f->app_protocol, P_RTP);
  EXPECT_EQ(evs.f->media.rtp.side[0].type, 127);
  EXPECT_EQ(evs.f->media.rtp.side[0].evs_mode, 264);

  // The first packet of each side after classification gives its type.
  Flow both;
  // Side 0 is the client and side 1 the server. The server's payload type 26 lands in side[1].type
  // and raises the media kind from 1 to 3.
  run_flow(mod.m, both, udp_ports(50000, 40000),
           {{C2S, rtp(0, 10)}, {C2S, rtp(0, 11)}, {C2S, rtp(0, 12)}, {S2C, rtp(26, 500)}, {S2C, rtp(26, 501)}});
  EXPECT_EQ(both.f->media.rtp.side[1].type, 26);
  EXPECT_EQ(both.f->multimedia_flow_types, 3);
}

// First byte 0x82 announces two CSRCs (8 bytes), so a body of 8 passes and a body of 4 fails. 0x9f
// sets the extension bit and fifteen CSRCs, which needs 12 + 60 = 72 bytes of a 14-byte packet.
// With 0x90, an extension length of 4 words asks for 16 bytes where none follow, while length 1 is
// met by four bytes. An RTCP length of 60 asks for 244 bytes of a 28-byte packet.
TEST(Rtp, HeaderTest) {
  struct Case {
    const char *name;
    std::string bytes;
    int want;
  } cases[] = {
      {"plain header", rtp(0, 1, 0), LUMO_IS_RTP},
      {"two CSRCs present", rtp(8, 1, 8, 0x82), LUMO_IS_RTP},
      {"CSRC list cut", rtp(8, 1, 4, 0x82), LUMO_NOT_RTP},
      // The extension's length lies behind the CSRC list: 12 + 4*15 bytes are
      // not all there, so it must not be read.
      {"extension header missing", rtp(0, 1, 2, 0x9f), LUMO_NOT_RTP},
      {"extension longer than the packet", rtp(0, 1, 0, 0x90) + be16s(0xbede) + be16s(4), LUMO_NOT_RTP},
      {"extension that fits", rtp(0, 1, 0, 0x90) + be16s(0xbede) + be16s(1) + "xxxx", LUMO_IS_RTP},
      {"unknown payload type", rtp(50, 1), LUMO_NOT_RTP},
      {"sender report", rtcp_sr(), LUMO_IS_RTCP},
      {"report longer than the packet", u8s(0x80) + u8s(200) + be16s(60) + std::string(24, '\x01'), LUMO_NOT_RTP},
      {"version 0", rtp(0, 1, 10, 0x00), LUMO_NOT_RTP},
      {"one byte", "\x80", LUMO_NOT_RTP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An exact heap copy: the sanitizers catch a read past it.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size()]);
    memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    // Only the bytes and their exact length are given; the first and last arguments are null, and
    // the result must equal the case's constant.
    EXPECT_EQ(lumo_is_rtp_or_rtcp(nullptr, copy.get(), static_cast<uint32_t>(c.bytes.size()), nullptr), c.want);
  }
}

// A request whose length is one more than its attributes stays excluded across six packets. A
// classic request puts 16 arbitrary bytes where the cookie and transaction ID go and still
// classifies, because its length of 8 matches its one 8-byte attribute. A realm, attribute 0x4002
// or a software string picks the application, with STUN as master.
TEST(Stun, Table) {
  WebModule mod;
  check_rows(mod.m, P_STUN,
             {
                 {"binding request", udp_ports(50000, 3478), {{C2S, stun(0x0001, "")}}, CLASSIFIED, P_STUN},
                 {"binding request over TCP", tcp_ports(50000, 3478), {{C2S, stun(0x0001, "")}}, CLASSIFIED, P_STUN},
                 {"length one too large", udp_ports(50000, 3478),
                  {{C2S, stun(0x0001, "", 1)}, {C2S, stun(0x0001, "", 1)}, {C2S, stun(0x0001, "", 1)},
                   {C2S, stun(0x0001, "", 1)}, {C2S, stun(0x0001, "", 1)}, {C2S, stun(0x0001, "", 1)}},
                  EXCLUDED},
                 {"classic request without cookie", udp_ports(50000, 3478),
                  {{C2S, be16s(1) + be16s(8) + std::string(16, 'q') + attr(0x0003, be32s(0))}}, CLASSIFIED, P_STUN},
                 {"realm naming a messenger", udp_ports(50000, 3478),
                  {{C2S, stun(0x0003, attr(0x0014, "turn.telegram.example"))}}, CLASSIFIED, P_TELEGRAM_VOIP, P_STUN},
                 {"vendor attribute", udp_ports(50000, 3478), {{C2S, stun(0x0001, attr(0x4002, "xxxx"))}}, CLASSIFIED,
                  P_WHATSAPP_CALL, P_STUN},
                 {"software of a conferencing server", udp_ports(50000, 3478),
                  {{C2S, stun(0x0101, attr(0x8022, "Cisco-Spark 1.0"))}}, CLASSIFIED, P_WEBEX, P_STUN},
             });
}

TEST(Stun, AddressesAndRecord) {
  WebModule mod;
  Flow flow;
  const std::string response =
      stun(0x0101, attr(0x0020, xor_v4(0xc0000205, 54321)) + attr(0x0016, xor_v4(0xc0000206, 49152)) +
                       attr(0x802B, u8s(0) + u8s(1) + be16s(3478) + be32s(0xc0000207)));
  run_flow(mod.m, flow, udp_ports(50000, 3478), {{C2S, stun(0x0001, "")}, {S2C, response}});
  ASSERT_EQ(flow.f->app_protocol, P_STUN);
  lumo_serializer s;
  ASSERT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  lumo_serialize_flow(mod.m, flow.f, 4, 17, 0, 0, 0, nullptr, nullptr, 0, 0, lumo_build_proto_result(mod.m, flow.f), &s);
  uint32_t len;
  const char *buffer = lumo_serializer_get_buffer(&s, &len);
  // r copies the buffer before the serializer is torn down, so the search below never reads the
  // serializer's memory.
  const std::string r(buffer, len);
  lumo_term_serializer(&s);
  EXPECT_NE(r.find("\"stun\": {\"mapped_address\":\"192.0.2.5:54321\",\"relayed_address\":\"192.0.2.6:49152\","
                   "\"response_origin\":\"192.0.2.7:3478\""),
            std::string::npos)
      << r;
}

// With monitoring, the packet record holds what the current packet carried:
// cleared at every packet, while the flow keeps the first values.
TEST(Stun, MonitoringRecord) {
  // Monitoring is switched on through the stun configuration entry, which gives the flow a
  // per-packet address record.
  WebModule mod({{"stun", "monitoring", "enable"}});
  Flow flow;
  const std::string response = stun(0x0101, attr(0x0020, xor_v4(0xc0000205, 54321)));
  run_flow(mod.m, flow, udp_ports(50000, 3478), {{C2S, stun(0x0001, "")}, {S2C, response}});
  ASSERT_NE(flow.f->stun_packet, nullptr);
  // The record is indexed by the LUMO_STUN_* slots. The pointer is kept across the next feed so
  // the test can watch the slot being cleared.
  const auto *record = static_cast<const lumo_stun_address *>(flow.f->stun_packet);
  EXPECT_EQ(record[LUMO_STUN_MAPPED].port, 54321);
  // A request with no attributes carries no mapped address, so the packet slot reads port 0 while
  // the flow-level copy still holds 54321 from the response.
  flow.feed(mod.m, ipv4(17, udp(50000, 3478, stun(0x0001, ""))), 1700000001000ull);
  EXPECT_EQ(record[LUMO_STUN_MAPPED].port, 0);
  EXPECT_EQ(flow.f->media.stun.addresses[LUMO_STUN_MAPPED].port, 54321);
}

TEST(Stun, CacheCarriesTheCallToTheNextFlow) {
  WebModule mod;
  Flow first, second;
  // The 0x4002 attribute names the first flow a WhatsApp call. A second flow on the same ports
  // carrying a bare request gets that name from the cache, with STUN as master and the cache's
  // confidence.
  run_flow(mod.m, first, udp_ports(50000, 3478), {{C2S, stun(0x0001, attr(0x4002, "xxxx"))}});
  ASSERT_EQ(first.f->app_protocol, P_WHATSAPP_CALL);
  run_flow(mod.m, second, udp_ports(50000, 3478), {{C2S, stun(0x0001, "")}});
  EXPECT_EQ(second.f->app_protocol, P_WHATSAPP_CALL);
  EXPECT_EQ(second.f->master_protocol, P_STUN);
  EXPECT_EQ(second.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI_CACHE));
}

TEST(Stun, MediaAfterTheExchangeMakesSrtp) {
  WebModule mod;
  Flow flow;
  // After a request with 0x4002, RTP of payload type 120 in both directions makes SRTP the master
  // protocol, keeps the application name and sets the media kind to 1.
  run_flow(mod.m, flow, udp_ports(50000, 3478),
           {{C2S, stun(0x0001, attr(0x4002, "xxxx"))}, {C2S, rtp(120, 1)}, {S2C, rtp(120, 900)}});
  EXPECT_EQ(flow.f->app_protocol, P_WHATSAPP_CALL);
  EXPECT_EQ(flow.f->master_protocol, P_SRTP);
  EXPECT_EQ(flow.f->multimedia_flow_types, 1);
}

// Builds one unfragmented DTLS ClientHello carrying a server-name extension for name and one other
// 4-byte extension.
std::string dtls_client_hello(const std::string &name) {
  const std::string ext_sni =
      be16s(0) + be16s(static_cast<unsigned>(name.size() + 5)) + be16s(static_cast<unsigned>(name.size() + 3)) +
      u8s(0) + be16s(static_cast<unsigned>(name.size())) + name;
  const std::string exts = ext_sni + be16s(10) + be16s(4) + be16s(2) + be16s(29);
  // Hello body: the version, 32 random bytes, an empty session ID and cookie, two cipher suites in
  // a 4-byte list, one compression method, then the extensions behind their length.
  const std::string body = be16s(0xfefd) + std::string(32, 'r') + u8s(0) + u8s(0) + be16s(4) + be16s(0xc02b) +
                           be16s(0xc02f) + u8s(1) + u8s(0) + be16s(static_cast<unsigned>(exts.size())) + exts;
  const unsigned n = static_cast<unsigned>(body.size());
  // Handshake header: type 1, length n, message sequence 0, fragment offset 0 and fragment length
  // n, so the whole message sits in one fragment.
  const std::string hs = u8s(1) + be24s(n) + be16s(0) + be24s(0) + be24s(n) + body;
  // The record header is 13 bytes: content type 22, the version, a zero 2-byte epoch and 6-byte
  // sequence, and the length. With the 12-byte handshake header, the hello body starts at offset
  // 25.
  return u8s(22) + be16s(0xfeff) + be16s(0) + be32s(0) + be16s(0) + be16s(static_cast<unsigned>(hs.size())) + hs;
}

TEST(Stun, DtlsOnTheFlowGoesToTls) {
  WebModule mod;
  Flow flow;
  // A STUN exchange is followed by a DTLS hello on the same flow. TLS records the hello's server
  // name, while the application stays STUN with no master protocol.
  run_flow(mod.m, flow, udp_ports(50000, 3478),
           {{C2S, stun(0x0001, "")}, {S2C, stun(0x0101, attr(0x0020, xor_v4(0xc0000205, 54321)))},
            {C2S, dtls_client_hello("media.example.test")}});
  EXPECT_EQ(flow.f->app_protocol, P_STUN);
  EXPECT_EQ(flow.f->master_protocol, 0);
  ASSERT_NE(flow.f->host_name, nullptr);
  EXPECT_STREQ(flow.f->host_name, "media.example.test");
}

// What TLS decides on records STUN hands over is TLS's own: a
// ChangeCipherSpec ends TLS's search (TLS excluded by its index, STUN left
// alone), and a call that ends over SRTP with a hello fragment buffered
// frees it with the flow (the sanitizer build checks).
TEST(Stun, DtlsHandOverKeepsTlsDecisionsToTls) {
  WebModule mod;
  Flow ccs;
  run_flow(mod.m, ccs, udp_ports(50000, 3478),
           {{C2S, stun(0x0001, "")}, {C2S, u8s(20) + be16s(0xfefd) + std::string(8, '\0') + be16s(1) + u8s(1)}});
  EXPECT_EQ(ccs.f->app_protocol, P_STUN);
  EXPECT_TRUE(lumo_dissect::is_excluded(mod.m, ccs.f, lumo_dissect::P_TLS));
  EXPECT_FALSE(lumo_dissect::is_excluded(mod.m, ccs.f, P_STUN));

  std::string hello = dtls_client_hello("call.example.test");
  // Size of the hello body, which a fragment header must announce as the message length: the hello
  // minus its 13-byte record header and 12-byte handshake header.
  const unsigned total = static_cast<unsigned>(hello.size() - 25);
  // The first 40 bytes of the message as one fragment.
  std::string fragment = u8s(1) + be24s(total) + be16s(0) + be24s(0) + be24s(40) + hello.substr(25, 40);
  // Wraps the fragment in a handshake record. The header announces total bytes but the fragment
  // carries only 40, so TLS must hold it while waiting for the rest.
  fragment = u8s(22) + be16s(0xfeff) + std::string(8, '\0') + be16s(static_cast<unsigned>(fragment.size())) + fragment;
  Flow call;
  run_flow(mod.m, call, udp_ports(50001, 3478),
           {{C2S, stun(0x0001, attr(0x4002, "xxxx"))}, {C2S, fragment}, {C2S, rtp(120, 1)}});
  EXPECT_EQ(call.f->app_protocol, P_WHATSAPP_CALL);
  EXPECT_EQ(call.f->master_protocol, P_SRTP);
  EXPECT_TRUE(call.f->tls_reassembly[0] || call.f->tls_reassembly[1]);
}

// DATA attributes nested in one another, each level a whole message.
TEST(Stun, DeepNestingStaysShallow) {
  std::string inner = stun(0x0001, "");
  // Each round wraps the message as attribute 0x0013 of a type 0x0016 message. That adds 24 bytes,
  // since every size stays a multiple of 4: 20 + 2000 * 24 = 48020 bytes, under the assert's
  // limit.
  for (int i = 0; i < 2000; i++) inner = stun(0x0016, attr(0x0013, inner));
  ASSERT_LT(inner.size(), 65000u);
  WebModule mod;
  Flow flow;
  // The nested message goes twice from the client and once from the server, behind a 4-byte prefix
  // of 0x4000 and its length. The flow must still end as STUN.
  run_flow(mod.m, flow, udp_ports(50000, 3478), {{C2S, inner}, {C2S, inner}, {S2C, be16s(0x4000) + be16s(static_cast<unsigned>(inner.size())) + inner}});
  EXPECT_EQ(flow.f->app_protocol, P_STUN);
}

TEST(Messengers, Table) {
  WebModule mod;
  // Eight prefix bytes. The rows send them whole, split four and four over two packets, or only
  // the second half.
  const std::string prefix = hex_bytes("45440001 00000408");
  check_rows(mod.m, P_WHATSAPP,
             {
                 {"prefix in one packet", tcp_ports(50000, 443), {{C2S, prefix + "more"}}, CLASSIFIED, P_WHATSAPP},
                 {"prefix over two packets", tcp_ports(50000, 443),
                  {{C2S, prefix.substr(0, 4)}, {C2S, prefix.substr(4)}}, CLASSIFIED, P_WHATSAPP},
                 {"second half alone", tcp_ports(50000, 443), {{C2S, prefix.substr(4)}}, EXCLUDED},
                 {"short hello", tcp_ports(50000, 443), {{C2S, hex_bytes("57410105 00")}}, CLASSIFIED, P_WHATSAPP},
             });
  // Both payloads are 60 bytes: 20 bytes, a run of 0xFF, then filler. Only the run of twelve
  // classifies, and only on port 543, not on port 700.
  const std::string tg12 = std::string(20, 'a') + std::string(12, '\xff') + std::string(28, 'b');
  const std::string tg13 = std::string(20, 'a') + std::string(13, '\xff') + std::string(27, 'b');
  check_rows(mod.m, P_TELEGRAM,
             {
                 {"twelve 0xFF", udp_ports(50000, 543), {{C2S, tg12}}, CLASSIFIED, P_TELEGRAM},
                 {"thirteen 0xFF", udp_ports(50000, 543), {{C2S, tg13}}, EXCLUDED},
                 {"port outside the range", udp_ports(50000, 700), {{C2S, tg12}}, EXCLUDED},
                 // Not "hello": SIP would claim that first.
                 {"TCP to an address not listed", tcp_ports(50000, 443), {{C2S, "howdy"}}, EXCLUDED},
             });
  // The Threema rows depend on exact sizes: client 48, server 80, client 191, server 30, then a
  // framed packet. A second packet of 81 bytes, or port 5223, excludes.
  check_rows(mod.m, P_THREEMA,
             {
                 // Opaque handshake bytes: runs of a printable letter walk as protobuf fields.
                 {"handshake then a framed packet", tcp_ports(50000, 5222),
                  {{C2S, std::string(48, '\xff')}, {S2C, std::string(80, '\xff')}, {C2S, std::string(191, '\xff')},
                   {S2C, std::string(30, '\xff')}, {C2S, hex_bytes("0400") + "abcd"}},
                  CLASSIFIED, P_THREEMA},
                 {"second packet of 81 bytes", tcp_ports(50000, 5222),
                  {{C2S, std::string(48, '\xff')}, {S2C, std::string(81, '\xff')}}, EXCLUDED},
                 {"other port", tcp_ports(50000, 5223), {{C2S, std::string(48, '\xff')}}, EXCLUDED},
             });
  // QQ classifies a 100-byte datagram by its first four bytes, or a 60-byte one by its length.
  check_rows(mod.m, P_QQ,
             {
                 {"100 bytes starting 28 00 00 00", udp_ports(50000, 8000),
                  {{C2S, hex_bytes("28000000") + std::string(96, 'q')}}, CLASSIFIED, P_QQ},
                 {"by length", udp_ports(50000, 8000), {{C2S, hex_bytes("02004200") + std::string(56, 'q')}},
                  CLASSIFIED, P_QQ},
             });
  // The two OICQ rows differ only in their last two header bytes, which hold the command each row
  // names.
  check_rows(mod.m, P_OICQ,
             {
                 {"command 1015", udp_ports(50000, 8000), {{C2S, hex_bytes("023b0b03f7") + "xx"}}, CLASSIFIED, P_OICQ},
                 {"command 182", udp_ports(50000, 8000), {{C2S, hex_bytes("023b0b00b6") + "xx"}}, EXCLUDED},
             });
  // The hello is 20 bytes in all: 8, 4, 4 and 4.
  check_rows(mod.m, P_PALTALK,
             {
                 {"20-byte hello", tcp_ports(50000, 5001),
                  {{C2S, std::string(8, 'p') + hex_bytes("00020001") + "pppp" + hex_bytes("5afdffff")}}, CLASSIFIED,
                  P_PALTALK},
             });
  // Over UDP, an 8-byte type 3 packet classifies, but a 20-byte type 7 packet does not. Over TCP,
  // a 12-byte frame classifies.
  check_rows(mod.m, P_VIBER,
             {
                 {"UDP type 3", udp_ports(50000, 5243), {{C2S, hex_bytes("0000 0300") + "vvvv"}}, CLASSIFIED, P_VIBER},
                 {"20 bytes of type 7", udp_ports(50000, 5243), {{C2S, hex_bytes("0000 0700") + std::string(16, 'v')}},
                  EXCLUDED},
                 {"TCP frame", tcp_ports(50000, 4244),
                  {{C2S, hex_bytes("0c00 0000 0000 fcff 0080") + "vv"}}, CLASSIFIED, P_VIBER},
             });
}

// Telegram over TCP is known by its addresses alone, on the first payload.
TEST(Messengers, TelegramByAddress) {
  WebModule mod;
  Flow flow;
  const uint32_t client = 0x0a010001, server = 0x959aa733;  // 149.154.167.51
  // A full TCP handshake (flags 0x02, 0x12, 0x10) precedes the first payload, 64 bytes of 0xef
  // sent with PSH and ACK to the server address.
  flow.feed(mod.m, ipv4(6, tcp(50000, 443, 0x02, 1000), client, server), 10);
  flow.feed(mod.m, ipv4(6, tcp(443, 50000, 0x12, 9000), server, client), 20);
  flow.feed(mod.m, ipv4(6, tcp(50000, 443, 0x10, 1001), client, server), 30);
  flow.feed(mod.m, ipv4(6, tcp(50000, 443, 0x18, 1001, std::string(64, '\xef')), client, server), 40);
  EXPECT_EQ(flow.f->app_protocol, P_TELEGRAM);
  EXPECT_EQ(flow.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_MATCH_BY_IP));
}

// A Telegram call hands over to STUN, which reads the messages inside its
// relay framing and names the call.
TEST(Messengers, TelegramCallThroughTheRelay) {
  WebModule mod;
  Flow flow;
  const std::string inner = stun(0x0101, attr(0x0020, xor_v4(0xc0000205, 54321)));
  // The first packet has the shape of the Telegram UDP row. The reply puts the STUN message after
  // 22 filler bytes and a 2-byte length, and the mapped port must be read through that framing.
  run_flow(mod.m, flow, udp_ports(50000, 543),
           {{C2S, std::string(20, 'a') + std::string(12, '\xff') + std::string(28, 'b')},
            {S2C, std::string(22, 'h') + be16s(static_cast<unsigned>(inner.size())) + inner}});
  EXPECT_EQ(flow.f->app_protocol, P_TELEGRAM_VOIP);
  EXPECT_EQ(flow.f->master_protocol, P_STUN);
  EXPECT_EQ(flow.f->media.stun.addresses[LUMO_STUN_MAPPED].port, 54321);
}

// Two flows interleave halves of the prefix: neither completes it.
TEST(Messengers, WhatsAppPrefixStaysInItsFlow) {
  WebModule mod;
  const std::string prefix = hex_bytes("45440001 00000408");
  Flow a, b;
  // Flow a sees only the first four bytes and keeps its match count at 4. Flow b starts with the
  // last four, which must not continue a's count, so WhatsApp is excluded there and no application
  // is named.
  run_flow(mod.m, a, tcp_ports(50000, 443), {{C2S, prefix.substr(0, 4)}});
  run_flow(mod.m, b, tcp_ports(50001, 443), {{C2S, prefix.substr(4)}});
  EXPECT_EQ(b.f->app_protocol, 0);
  EXPECT_TRUE(lumo_dissect::is_excluded(mod.m, b.f, P_WHATSAPP));
  EXPECT_EQ(a.f->media.whatsapp_matched, 4);
}

}  // namespace
