// Telephony signalling and conferencing dissectors: SIP with its parties,
// Zoom with its media kinds, TeamSpeak keep-alives and the smaller rules.
#include "rows.h"
#include "voice.h"

using namespace lumo_test;
using namespace lumo_voice;

namespace {

// Four NUL bytes that open both the Mumble ping and its answer, so the two differ only in the
// eight bytes after them and in the answer's tail.
std::string zeros4() { return std::string(4, '\0'); }
// Puts the high byte first. For example, be16(15) gives 0x00 0x0f, which is how the SD-RTN name
// length is written below.
std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
// Joins two big-endian halves. The upper 16 bits go first, then the lower 16 cut off by the cast,
// so be32(2) gives 00 00 00 02.
std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }
// Builds the reverse byte order of be32: the least significant byte goes first. For example,
// le32(17) gives 0x11 0x00 0x00 0x00, and the Skinny rows are built from three or more of these
// words.
std::string le32(uint32_t v) {
  std::string s;
  // Shifts by 0, 8, 16 and 24 bits. The char cast keeps only the low byte of each shift.
  for (int i = 0; i < 4; i++) s += static_cast<char>(v >> (8 * i));
  return s;
}

// The first byte 0x80, the payload type, then 10 fixed bytes make a 12-byte header. Twenty 'r'
// bytes follow, so every packet is 32 bytes whatever the type.
std::string rtp(uint8_t type) { return hex_bytes("80") + static_cast<char>(type) + hex_bytes("000a 0000aaaa 12345678") + std::string(20, 'r'); }

// A server-flow packet of type 5 carrying an encapsulated media packet of the
// given kind, whose RTP starts at offset.
std::string zoom_media(uint8_t kind, size_t offset, uint8_t rtp_type = 0) {
  // The kind byte sits at index 0 and offset-1 filler bytes follow, so the RTP header starts
  // exactly at index offset of d. For example, zoom_media(0x0f, 19) puts 18 filler bytes before
  // the RTP header.
  std::string d = std::string(1, static_cast<char>(kind)) + std::string(offset - 1, '\x11') + rtp(rtp_type);
  // The hex text is 8 bytes and substr(0, 8) keeps all of it. The packet's first byte is the type
  // 5, and d follows at packet offset 8, so the RTP header ends up at 8 + offset.
  return hex_bytes("05 10 0001 00000000").substr(0, 8) + d;
}

// The From and To values go into the headers unchanged. The SIP tests can then compare the stored
// parties with the very strings passed in. Content-Length 0 means nothing is expected after the
// blank line.
std::string invite(const std::string &from, const std::string &to) {
  return "INVITE sip:bob@example.org SIP/2.0\r\nVia: SIP/2.0/UDP 10.1.0.1:5060\r\nFrom: " + from + "\r\nTo: " + to +
         "\r\nCall-ID: 1@10.1.0.1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
}

// Each row gives a case name, the ports, the packets fed in order and the expected outcome. A
// CLASSIFIED row also names the expected protocol, and some add a further expected protocol or
// value.
TEST(VoiceCalls, SignallingRules) {
  // One module serves every group of rows in this test.
  WebModule mod;
  // Both a short and a long text header are accepted. A header naming version 2 is excluded.
  check_rows(mod.m, P_MEGACO,
             {
                 {"short text header", udp_ports(2944, 2944), {{C2S, "!/1 [10.1.0.1]:2944 T=1{}"}}, CLASSIFIED, P_MEGACO},
                 {"long text header", udp_ports(2944, 2944), {{C2S, "MEGACO/1 [10.1.0.1]:2944\r\n"}}, CLASSIFIED, P_MEGACO},
                 {"other", udp_ports(2944, 2944), {{C2S, "MEGACO/2 <gw>\r\n"}}, EXCLUDED},
             });
  // The MGCP line must end in CRLF and must name MGCP 1.0 as its version text. The same command
  // without the line end, or with HTTP/1.0 in its place, is excluded.
  check_rows(mod.m, P_MGCP,
             {
                 {"create connection", udp_ports(2727, 2427), {{C2S, "CRCX 1204 aaln/1@GW.example.net MGCP 1.0\r\n"}},
                  CLASSIFIED, P_MGCP},
                 {"no line end", udp_ports(2727, 2427), {{C2S, "CRCX 1204 aaln/1@gw.example.net MGCP 1.0"}}, EXCLUDED},
                 {"other version text", udp_ports(2727, 2427), {{C2S, "CRCX 1204 aaln/1@gw HTTP/1.0\r\n"}}, EXCLUDED},
             });
  // The 12-byte client ping: four NULs and eight value bytes. A server answer classifies only when
  // it repeats those eight bytes; changing the last one from 08 to 09 excludes the flow.
  const std::string ping = zeros4() + hex_bytes("0102030405060708");
  check_rows(mod.m, P_MUMBLE,
             {
                 {"ping answered", udp_ports(40000, 64738),
                  {{C2S, ping}, {S2C, zeros4() + hex_bytes("0102030405060708") + std::string(12, 'm')}}, CLASSIFIED,
                  P_MUMBLE},
                 {"answer with another value", udp_ports(40000, 64738),
                  {{C2S, ping}, {S2C, zeros4() + hex_bytes("0102030405060709") + std::string(12, 'm')}}, EXCLUDED},
             });
  // Both a single byte and a five-byte frame classify. The frame becomes excluded once its byte at
  // index 2 is 00 instead of 03.
  check_rows(mod.m, P_NOE,
             {
                 {"one-byte keep-alive", udp_ports(32512, 32640), {{C2S, "\x04"}}, CLASSIFIED, P_NOE},
                 {"five-byte frame", udp_ports(32512, 32640), {{C2S, hex_bytes("0700030000")}}, CLASSIFIED, P_NOE},
                 {"zero byte 2", udp_ports(32512, 32640), {{C2S, hex_bytes("0700000000")}}, EXCLUDED},
             });
  // The UDP reply row shows that a lower-case "rtsp/1.0" status line is accepted. In the tunnelled
  // row the trailing 7 is the expected master, which the row name calls HTTP; the same id is the
  // app protocol asserted in the HTTP record test.
  check_rows(mod.m, P_RTSP,
             {
                 {"describe", tcp_ports(40000, 554),
                  {{C2S, "DESCRIBE rtsp://cam/stream RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: player/1.0\r\n\r\n"}},
                  CLASSIFIED, P_RTSP},
                 {"reply over UDP", udp_ports(554, 40000), {{C2S, "rtsp/1.0 200 OK\r\nCSeq: 2\r\n\r\n"}}, CLASSIFIED,
                  P_RTSP},
                 {"tunnelled in HTTP keeps HTTP as master", tcp_ports(40000, 80),
                  {{C2S, "GET /cam HTTP/1.1\r\nHost: cam\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n"},
                   {S2C, "HTTP/1.0 200 OK\r\nContent-type: application/x-rtsp-tunnelled\r\n\r\n"}},
                  CLASSIFIED, P_RTSP, 7},
                 {"other text", tcp_ports(40000, 554), {{C2S, "HELO example.org\r\n"}}, EXCLUDED},
             });
  // The same host name is reused as the expected text of the negative row's length field, where
  // that length no longer fits.
  const std::string host = "edge.example.io";
  // Layout: 6 filler bytes, 0x21 at index 6, 5 more filler bytes, 4 fixed bytes at 12 to 15, the
  // big-endian length at 16 and 17, a NUL at 18, then the name from index 19. With the 15-byte
  // name that makes 34 bytes.
  const std::string sd = std::string(6, 'x') + "\x21" + std::string(5, 'x') + hex_bytes("04534e49") +
                         be16(static_cast<uint16_t>(host.size())) + std::string(1, '\0') + host;
  // Dropping the last byte leaves 14 name bytes behind a length field that still says 15, and that
  // row is excluded.
  check_rows(mod.m, P_SD_RTN,
             {
                 {"server name", udp_ports(40000, 8000), {{C2S, sd}}, CLASSIFIED, P_SD_RTN},
                 {"name longer than the datagram", udp_ports(40000, 8000), {{C2S, sd.substr(0, sd.size() - 1)}},
                  EXCLUDED},
             });
  // In both accepted rows the first little-endian word equals the bytes after the first eight: 4
  // of 12 and 8 of 16. The second word is 0 or 17; 12 there excludes the flow, and so does moving
  // to port 2001.
  check_rows(mod.m, P_CISCO_SKINNY,
             {
                 {"keep-alive", tcp_ports(40000, 2000), {{C2S, le32(4) + le32(0) + le32(0)}}, CLASSIFIED,
                  P_CISCO_SKINNY},
                 {"register v17", tcp_ports(40000, 2000), {{C2S, le32(8) + le32(17) + le32(1) + "SEP0"}}, CLASSIFIED,
                  P_CISCO_SKINNY},
                 {"unknown version", tcp_ports(40000, 2000), {{C2S, le32(4) + le32(12) + le32(0)}}, EXCLUDED},
                 {"other port", tcp_ports(40000, 2001), {{C2S, le32(4) + le32(0) + le32(0)}}, EXCLUDED},
             });
  // Three identical 4-byte datagrams. The waiting row reuses only the first two, which shows that
  // the third one triggers the match.
  const std::vector<Pkt> keep_alive(3, {C2S, hex_bytes("01aabb01")});
  // TeamSpeak is matched over UDP by the init text or by repeated keep-alives, and over TCP port
  // 30033 by a 4-byte header. A datagram whose first byte differs from the keep-alive's is
  // excluded at once.
  check_rows(mod.m, P_TEAMSPEAK,
             {
                 {"init", udp_ports(40000, 9987), {{C2S, "TS3INIT1" + std::string(20, 't')}}, CLASSIFIED, P_TEAMSPEAK},
                 {"TCP query header", tcp_ports(40000, 30033), {{C2S, hex_bytes("f4be0300") + std::string(20, 't')}},
                  CLASSIFIED, P_TEAMSPEAK},
                 {"keep-alives classify on the third", udp_ports(40000, 9987), keep_alive, CLASSIFIED, P_TEAMSPEAK},
                 {"two keep-alives wait", udp_ports(40000, 9987), {keep_alive[0], keep_alive[1]}, WAITING},
                 {"other datagram", udp_ports(40000, 9987), {{C2S, hex_bytes("02aabb01")}}, EXCLUDED},
             });
}

// Each expected name is in lower case even where the payload is mixed case. For example,
// "GW.example.net" is reported as "gw.example.net" and "Edge.Example.io" as "edge.example.io".
TEST(VoiceCalls, HostNames) {
  WebModule mod;
  const std::string host = "Edge.Example.io";
  // The four "tail" bytes after the name must stay out of the host name, so the 15 from the length
  // field, not the datagram's end, bounds what is copied.
  const std::string sd = std::string(6, 'x') + "\x21" + std::string(5, 'x') + hex_bytes("04534e49") +
                         be16(static_cast<uint16_t>(host.size())) + std::string(1, '\0') + host + "tail";
  struct Case {
    const char *name;
    std::string payload;
    const char *host;
  } cases[] = {
      {"MGCP endpoint domain", "CRCX 1204 aaln/1@GW.example.net MGCP 1.0\r\n", "gw.example.net"},
      {"MGCP endpoint without domain", "RQNT 77 gateway7 MGCP 1.0 NCS 1.0\r\n", "gateway7"},
      {"SD-RTN server name", sd, "edge.example.io"},
  };
  // A fresh Flow per case keeps one case's host name from carrying over into the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    // Every case, the SD-RTN payload included, runs on UDP port 2427.
    run_flow(mod.m, flow, udp_ports(40000, 2427), {{C2S, c.payload}});
    // ASSERT ends the case before EXPECT_STREQ would read a null pointer.
    ASSERT_NE(flow.f->host_name, nullptr);
    EXPECT_STREQ(flow.f->host_name, c.host);
  }
}

TEST(VoiceCalls, SipRequestsAndFraming) {
  WebModule mod;
  // Forty trailing spaces pad the datagram beyond its Content-Length of 0.
  const std::string dgram = invite("<sip:alice@example.org>;tag=1", "<sip:bob@example.org>") + std::string(40, ' ');
  // The high two bytes of be32(size) plus be16(size) form a 4-byte big-endian length of the
  // datagram. For any size under 65536 that is 00 00 followed by the two size bytes.
  const std::string framed = be32(static_cast<uint32_t>(dgram.size())).substr(0, 2) + be16(static_cast<uint16_t>(dgram.size())) + dgram;
  // The lower-case row swaps the 7 bytes "INVITE " for "invite ". "framed hello" classifies with
  // the length 5 before 5 text bytes. "binary start" puts one byte before the request line and is
  // excluded. Eight 40-byte packets of 'z' end in exclusion.
  check_rows(mod.m, P_SIP,
             {
                 {"INVITE datagram", udp_ports(5060, 5060), {{C2S, dgram}}, CLASSIFIED, P_SIP},
                 {"lower-case method", tcp_ports(40000, 5060), {{C2S, "invite " + dgram.substr(7)}}, CLASSIFIED, P_SIP},
                 {"status line", udp_ports(5060, 5060), {{S2C, "SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n"}},
                  CLASSIFIED, P_SIP},
                 {"framed hello", tcp_ports(40000, 5060), {{C2S, hex_bytes("00000005") + "hello"}}, CLASSIFIED, P_SIP},
                 // Methods are matched at the start of the payload, not behind the frame header.
                 {"framed request", tcp_ports(40000, 5060), {{C2S, framed}}, WAITING},
                 {"binary start", udp_ports(5060, 5060), {{C2S, hex_bytes("01") + dgram}}, EXCLUDED},
                 {"eight unknown packets", udp_ports(5060, 5060), std::vector<Pkt>(8, {C2S, std::string(40, 'z')}),
                  EXCLUDED},
             });
}

// Only all-digit user parts of 14 or 15 digits are taken as IMSIs. 13 or 16 digits, or a letter
// among them, leave the IMSI empty. A 400-letter party must still be stored in full.
TEST(VoiceCalls, SipPartiesAndImsis) {
  struct Case {
    const char *name;
    std::string from, to;
    const char *from_imsi, *to_imsi;
  } cases[] = {
      {"plain parties", "\"Alice\" <sip:alice@example.org>;tag=9", "<sip:bob@example.org>", "", ""},
      {"15-digit and 14-digit IMSIs", "<sip:310150123456789@ims.example.org>", "<sip:31015012345678@ims.example.org>",
       "310150123456789", "31015012345678"},
      {"13 and 16 digits are no IMSI", "<sip:3101501234567@ims.example.org>", "<sip:3101501234567890@ims.example.org>",
       "", ""},
      {"letters among the digits", "<sip:31015012345678x@ims.example.org>", "<sip:bob@x>", "", ""},
      {"a long party is kept whole", "<sip:" + std::string(400, 'a') + "@example.org>", "<sip:bob@x>", "", ""},
  };
  // One module serves all cases, with each case on its own Flow.
  WebModule mod;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    run_flow(mod.m, flow, udp_ports(5060, 5060), {{C2S, invite(c.from, c.to)}});
    // Stops the case if the flow is not SIP, since the voice fields are only checked for SIP
    // flows.
    ASSERT_EQ(flow.f->app_protocol, P_SIP);
    ASSERT_NE(flow.f->voice.sip_from, nullptr);
    // EXPECT_EQ compares a pointer with a std::string, so the check is on the text and not on the
    // address.
    EXPECT_EQ(flow.f->voice.sip_from, c.from);
    ASSERT_NE(flow.f->voice.sip_to, nullptr);
    EXPECT_EQ(flow.f->voice.sip_to, c.to);
    EXPECT_STREQ(flow.f->protocols.voice_meta.u.sip.from_imsi, c.from_imsi);
    EXPECT_STREQ(flow.f->protocols.voice_meta.u.sip.to_imsi, c.to_imsi);
  }
  // The knobs turn each part off.
  WebModule off({{"sip", "metadata.attribute.from", "disable"}, {"sip", "metadata.attribute.to_imsi", "disable"}});
  // The "from" knob drops only the From text, and the "to_imsi" knob drops only the To IMSI.
  Flow flow;
  run_flow(off.m, flow, udp_ports(5060, 5060),
           {{C2S, invite("<sip:310150123456789@ims>", "<sip:310150123456780@ims>")}});
  EXPECT_EQ(flow.f->voice.sip_from, nullptr);
  // The From IMSI is still filled in although the From text is not kept, so each knob acts alone.
  EXPECT_STREQ(flow.f->protocols.voice_meta.u.sip.from_imsi, "310150123456789");
  EXPECT_NE(flow.f->voice.sip_to, nullptr);
  // With to_imsi off the IMSI stays empty even though the To party is 15 digits.
  EXPECT_STREQ(flow.f->protocols.voice_meta.u.sip.to_imsi, "");
}

// Serializes only the metadata block and closes the record as JSON. The text is copied into json
// before the serializer is terminated.
std::string record_of(lumo_detection_module *m, lumo_flow_struct *f) {
  lumo_serializer s;
  // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT in this
  // framework.
  EXPECT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  lumo_serialize_flow_metadata(m, f, &s, lumo_build_proto_result(m, f));
  lumo_serialize_end_of_record(&s);
  uint32_t len;
  std::string json(lumo_serializer_get_buffer(&s, &len));
  lumo_term_serializer(&s);
  return json;
}

// The record must carry the From party, its IMSI and then the To party. The To party has no IMSI,
// so the "to" key follows "from_imsi" directly and closes the block.
TEST(VoiceCalls, SipRecordNamesPartiesAndImsis) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, udp_ports(5060, 5060),
           {{C2S, invite("<sip:310150123456789@ims>", "\"Bob\" <sip:bob@example.org>")}});
  const std::string json = record_of(mod.m, flow.f);
  // The two raw strings join into one search text. The \" inside stands for the escaped quotes
  // that the JSON writer emits around Bob.
  EXPECT_NE(json.find(R"("sip": {"from":"<sip:310150123456789@ims>","from_imsi":"310150123456789",)"
                      R"("to":"\"Bob\" <sip:bob@example.org>"})"),
            std::string::npos)
      << json;
}

TEST(VoiceCalls, ZoomMediaKinds) {
  WebModule mod;
  // 3 header bytes and 21 'p' bytes make 24 bytes, then two length-prefixed items (be32(2) with
  // "ab", be32(3) with "xyz"), then four NULs: 41 bytes. The row with one more byte is excluded,
  // so these fields must end exactly at the datagram's end.
  std::string p2p = hex_bytes("1f0201") + std::string(21, 'p') + be32(2) + "ab" + be32(3) + "xyz" + std::string(4, '\0');
  // The RTP rows expect SRTP as the second protocol. Audio kind 0x0f with RTP at offset 19
  // classifies, but offset 18 for the same kind is excluded. Type 3 datagrams classify only on the
  // fourth packet.
  check_rows(mod.m, P_ZOOM,
             {
                 {"type 5 with RTP audio", udp_ports(40000, 8801), {{C2S, zoom_media(0x0f, 19)}}, CLASSIFIED, P_ZOOM,
                  P_SRTP},
                 {"type 5 with RTP video", udp_ports(8805, 40000), {{S2C, zoom_media(0x10, 24, 96)}}, CLASSIFIED,
                  P_ZOOM, P_SRTP},
                 {"session hello", udp_ports(40000, 8801), {{C2S, hex_bytes("010002") + std::string(10, 'z')}},
                  CLASSIFIED, P_ZOOM},
                 {"type 3 waits for the fourth packet", udp_ports(40000, 8801),
                  std::vector<Pkt>(3, {C2S, hex_bytes("03") + std::string(10, 'z')}), WAITING},
                 {"type 3 on the fourth packet", udp_ports(40000, 8801),
                  std::vector<Pkt>(4, {C2S, hex_bytes("03") + std::string(10, 'z')}), CLASSIFIED, P_ZOOM},
                 {"type 5 without media", udp_ports(40000, 8801), {{C2S, zoom_media(0x0f, 18)}}, EXCLUDED},
                 {"peer-to-peer header", udp_ports(40000, 40001), {{C2S, p2p}}, CLASSIFIED, P_ZOOM},
                 {"peer-to-peer lengths off by one", udp_ports(40000, 40001), {{C2S, p2p + std::string(1, '\0')}},
                  EXCLUDED},
             });
  // Each kind needs its own RTP offset: 0x0f at 19, 0x10 at 24, 0x1e at 20, 0x0d at 27. Each maps
  // to a single media bit.
  struct Case {
    const char *name;
    std::string media;
    uint8_t bits;
  } kinds[] = {{"audio", zoom_media(0x0f, 19), kAudio},
               {"video", zoom_media(0x10, 24), kVideo},
               {"screen sharing", zoom_media(0x1e, 20), kScreenSharing},
               {"screen sharing in a 0x0d packet", zoom_media(0x0d, 27), kScreenSharing}};
  for (const Case &c : kinds) {
    SCOPED_TRACE(c.name);
    Flow flow;
    // A session hello first: Zoom without master, then the media packet
    // reaches the extra dissection and makes SRTP the master.
    run_flow(mod.m, flow, udp_ports(40000, 8801), {{C2S, hex_bytes("010002") + std::string(10, 'z')}, {S2C, c.media}});
    EXPECT_EQ(flow.f->app_protocol, P_ZOOM);
    EXPECT_EQ(flow.f->master_protocol, P_SRTP);
    // An exact match: a single media packet must set exactly the bit of its kind and no other.
    EXPECT_EQ(flow.f->multimedia_flow_types, c.bits);
  }
}

}  // namespace
