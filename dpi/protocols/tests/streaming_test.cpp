// Media streaming, file sharing and speed-test dissectors.
#include "rows.h"
#include "streaming.h"

using namespace lumo_test;
using namespace lumo_dissect;
using namespace lumo_dissect::streaming;

namespace {

// Appends the four bytes of v most significant first, so be32s(0x102) gives 00 00 01 02; the char
// cast keeps only the low eight bits of each shift.
std::string be32s(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; i--) s += static_cast<char>(v >> (8 * i));
  return s;
}

// Builds count packets of 188 bytes each: the sync byte 0x47, then 187 filler bytes. The packet at
// index bad gets 0x48 instead. With the SIZE_MAX default no index matches, so every packet is well
// formed.
std::string ts_packets(size_t count, size_t bad = SIZE_MAX) {
  std::string out;
  for (size_t i = 0; i < count; i++) out += std::string(1, i == bad ? '\x48' : '\x47') + std::string(187, '\x11');
  return out;
}

TEST(Streaming, MediaAndFileSharingTable) {
  WebModule mod;
  // Seven packets make 1316 bytes and classify. Cutting to 1315 bytes leaves the last packet one
  // byte short, and that run is excluded. A full run where only packet 4 lacks its sync byte is
  // excluded too.
  check_rows(mod.m, P_MPEG_TS,
             {
                 {"seven packets", udp_ports(40000, 1234), {{C2S, ts_packets(7)}}, CLASSIFIED, P_MPEG_TS},
                 {"one byte short", udp_ports(40000, 1234), {{C2S, ts_packets(7).substr(0, 1315)}}, EXCLUDED},
                 {"a packet without sync byte", udp_ports(40000, 1234), {{C2S, ts_packets(7, 4)}}, EXCLUDED},
             });
  // The explicit length 15 keeps the 0x0e length byte and the 14 characters after it. Eight zero
  // bytes then bring the handshake to 23 bytes, while a 16-byte prefix is rejected.
  const std::string swarm = std::string("\x0eSwarm protocol", 15) + std::string(8, '\0');
  check_rows(mod.m, P_MSDO,
             {
                 {"swarm handshake", tcp_ports(40000, 7680), {{C2S, swarm}}, CLASSIFIED, P_MSDO},
                 {"sixteen bytes", tcp_ports(40000, 7680), {{C2S, swarm.substr(0, 16)}}, EXCLUDED},
             });
  // The four bytes alone are excluded, while the same bytes plus one more classify, so the payload
  // must run past that prefix.
  check_rows(mod.m, P_SYNCTHING,
             {
                 {"discovery announcement", udp_ports(21027, 21027), {{C2S, hex_bytes("2ea7d90b0a")}}, CLASSIFIED,
                  P_SYNCTHING},
                 {"magic alone", udp_ports(21027, 21027), {{C2S, hex_bytes("2ea7d90b")}}, EXCLUDED},
             });
  // Byte 16 repeats the value of byte 1. uftp_bad changes only byte 16, so the second row shows
  // that acceptance depends on that copy matching.
  std::string uftp = std::string(24, '\0');
  uftp[0] = 0x50, uftp[1] = 2, uftp[16] = 2;
  std::string uftp_bad = uftp;
  uftp_bad[16] = 3;
  check_rows(mod.m, P_UFTP,
             {
                 {"announce", udp_ports(1044, 1044), {{C2S, uftp}}, CLASSIFIED, P_UFTP},
                 {"function copy differs", udp_ports(1044, 1044), {{C2S, uftp_bad}}, EXCLUDED},
             });
  // The same 48-byte discovery payload classifies between two 57621 ports but is excluded from
  // source port 40000, so over UDP both ports count.
  check_rows(mod.m, P_SPOTIFY,
             {
                 {"LAN discovery", udp_ports(57621, 57621), {{C2S, "SpotUdp0" + std::string(40, 'x')}}, CLASSIFIED,
                  P_SPOTIFY},
                 {"discovery from another port", udp_ports(40000, 57621), {{C2S, "SpotUdp0" + std::string(40, 'x')}},
                  EXCLUDED},
                 {"access point hello", tcp_ports(40000, 4070), {{C2S, hex_bytes("000400000134520e500a")}}, CLASSIFIED,
                  P_SPOTIFY},
             });
  // Usenet needs the server to speak first. A lone greeting leaves the dissector waiting, and a
  // client command after it classifies. A second server packet, or a client that opens the flow,
  // excludes it.
  const std::string greeting = "200 news.example.org ready - posting ok\r\n";
  check_rows(mod.m, P_USENET,
             {
                 {"mode reader", tcp_ports(40000, 119), {{S2C, greeting}, {C2S, "MODE READER\r\n"}}, CLASSIFIED,
                  P_USENET},
                 {"authinfo", tcp_ports(40000, 119), {{S2C, greeting}, {C2S, "AUTHINFO USER alice\r\n"}}, CLASSIFIED,
                  P_USENET},
                 {"greeting only", tcp_ports(40000, 119), {{S2C, greeting}}, WAITING},
                 {"second packet from the server", tcp_ports(40000, 119), {{S2C, greeting}, {S2C, "HELP\r\n"}},
                  EXCLUDED},
                 {"client first", tcp_ports(40000, 119), {{C2S, "HELP\r\n"}}, EXCLUDED},
             });
}

// Reports DASH with HTTP as master. A path ending in .M4S or a DASH-Profile header classifies, and
// an ordinary page does not.
TEST(Streaming, MpegDashInsideHttp) {
  WebModule mod;
  const std::string host = "Host: cdn.example.org\r\n\r\n";
  check_rows(mod.m, P_MPEGDASH,
             {
                 {"segment request", tcp_ports(40000, 80), {{C2S, "GET /v/seg-17.M4S HTTP/1.1\r\n" + host}},
                  CLASSIFIED, P_MPEGDASH, P_HTTP},
                 {"dash header", tcp_ports(40000, 80),
                  {{C2S, "GET /manifest HTTP/1.1\r\nDASH-Profile: live\r\n" + host}}, CLASSIFIED, P_MPEGDASH, P_HTTP},
                 {"plain page", tcp_ports(40000, 80), {{C2S, "GET /index.html HTTP/1.1\r\n" + host}}, EXCLUDED},
                 // Not a short WebSocket frame either.
                 {"not HTTP", tcp_ports(40000, 5000), std::vector<Pkt>(3, {C2S, "\x05\x06\x07\x08"}), EXCLUDED},
             });
}

// The client sends version byte 0x03 plus 1536 bytes, and the server answers the same way.
// Splitting C0 from C1 still classifies. Client totals of 1538 or 1536 bytes, or an answer
// starting 0x06, exclude RTMP.
TEST(Streaming, RtmpHandshake) {
  WebModule mod;
  const std::string c1(1536, '\x5a'), s0s1 = "\x03" + std::string(1536, '\x6b');
  check_rows(mod.m, P_RTMP,
             {
                 {"C0+C1 then S0", tcp_ports(40000, 1935), {{C2S, "\x03" + c1}, {S2C, s0s1}}, CLASSIFIED, P_RTMP},
                 {"C0 and C1 apart", tcp_ports(40000, 1935), {{C2S, "\x03"}, {C2S, c1}, {S2C, s0s1}}, CLASSIFIED,
                  P_RTMP},
                 {"C1 one byte long", tcp_ports(40000, 1935), {{C2S, "\x03" + c1}, {C2S, "x"}}, EXCLUDED},
                 {"C1 one byte short", tcp_ports(40000, 1935), {{C2S, "\x03" + c1.substr(1)}, {S2C, s0s1}}, EXCLUDED},
                 {"S0 of another version", tcp_ports(40000, 1935), {{C2S, "\x03" + c1}, {S2C, "\x06" + c1}}, EXCLUDED},
             });
  Flow midstream;
  // The same two packets that classify above, run with the last argument false, leave RTMP
  // excluded, so the result hinges on that flag rather than on the payload.
  run_flow(mod.m, midstream, tcp_ports(40000, 1935), {{C2S, "\x03" + c1}, {S2C, s0s1}}, false);
  EXPECT_TRUE(is_excluded(mod.m, midstream.f, P_RTMP));
}

// Prefixes a 4-byte header: a zero byte, then the low 24 bits of the body length, big-endian. A
// 45-byte body gets 00 00 00 2d.
std::string netbios(const std::string &smb) { return std::string(1, '\0') + be32s(smb.size()).substr(1) + smb; }
// A 45-byte body: the 0xff marker and SMB, the command byte, then 40 zero bytes, 49 bytes with its
// header.
std::string smb1(uint8_t command) { return netbios("\xffSMB" + std::string(1, command) + std::string(40, '\0')); }
// Starts with 0xfe and SMB where smb1 uses 0xff; the rows below check its NetBIOS length against
// the segment size.
std::string smb2_negotiate() { return netbios("\xfeSMB" + std::string(60, '\0') + "\x24\x00\x02\x00" + std::string(32, '\0')); }

TEST(Streaming, SmbVersions) {
  WebModule mod;
  // SMB2 classifies on its first packet, while an SMB1 negotiate alone waits for a second SMB1
  // message. A 41-byte prefix whose header claims more still classifies, but 40 bytes do not.
  // Bytes past the declared length exclude the flow.
  check_rows(mod.m, P_SMBV23,
             {
                 {"SMB2 negotiate", tcp_ports(40000, 445), {{C2S, smb2_negotiate()}}, CLASSIFIED, P_SMBV23, P_NETBIOS},
                 {"SMB1 negotiate alone", tcp_ports(40000, 445), {{C2S, smb1(0x72)}}, WAITING},
                 {"SMB1 transaction", tcp_ports(40000, 445), {{C2S, smb1(0x72)}, {C2S, smb1(0x25)}}, CLASSIFIED,
                  P_SMBV1, P_NETBIOS},
                 {"another port", tcp_ports(40000, 446), {{C2S, smb2_negotiate()}}, EXCLUDED},
                 {"41 bytes with the length of a longer message", tcp_ports(40000, 445),
                  {{C2S, smb2_negotiate().substr(0, 41)}}, CLASSIFIED, P_SMBV23, P_NETBIOS},
                 {"40 bytes", tcp_ports(40000, 445), {{C2S, smb2_negotiate().substr(0, 40)}}, EXCLUDED},
                 {"length below the segment", tcp_ports(40000, 445), {{C2S, smb2_negotiate() + "tail"}}, EXCLUDED},
             });
  // Only the old version's sessions are unsafe, and its transactions are
  // routine.
  for (auto [command, risk] : {std::pair<uint8_t, bool>{0x73, true}, {0x25, false}}) {
    Flow flow;
    // Each run is a negotiate followed by a second SMB1 message whose command byte alone decides
    // the risk; the flow is SMBv1 either way.
    run_flow(mod.m, flow, tcp_ports(40000, 445), {{C2S, smb1(0x72)}, {C2S, smb1(command)}});
    EXPECT_EQ(flow.f->app_protocol, P_SMBV1);
    EXPECT_EQ(lumo_flow_risk_is_set(flow.f, R_SMB_INSECURE_VERSION), risk) << int(command);
    if (risk) {
      EXPECT_NE(risk_text(flow.f).find("Found SMBv1"), std::string::npos) << risk_text(flow.f);
    }
  }
}

// Writes length, command, status and sequence 1 as big-endian words, then pads with 'a' up to
// length. For example, smpp(40, 0x02) is 16 header bytes plus 24 padding bytes, and a length of 16
// or less yields the bare header.
std::string smpp(uint32_t length, uint32_t command, uint32_t status = 0) {
  return be32s(length) + be32s(command) + be32s(status) + be32s(1) + std::string(length > 16 ? length - 16 : 0, 'a');
}

TEST(Streaming, SmppPdus) {
  WebModule mod;
  // An enquire link (0x15) classifies only at exactly 16 bytes with zero status, but a response
  // with the high bit set may carry an error. The dissector waits when the last PDU is cut off or
  // a zero length follows; one example declares 16 bytes with 12 present. Four waiting packets end
  // in exclusion.
  check_rows(mod.m, P_SMPP,
             {
                 {"enquire link", tcp_ports(40000, 2775), {{C2S, smpp(16, 0x15)}}, CLASSIFIED, P_SMPP},
                 {"enquire link of 20 bytes", tcp_ports(40000, 2775), {{C2S, smpp(20, 0x15)}}, EXCLUDED},
                 {"enquire link with an error status", tcp_ports(40000, 2775), {{C2S, smpp(16, 0x15, 8)}}, EXCLUDED},
                 {"bind transmitter", tcp_ports(40000, 2775), {{C2S, smpp(40, 0x02)}}, CLASSIFIED, P_SMPP},
                 {"submit response with error", tcp_ports(40000, 2775), {{S2C, smpp(16, 0x80000004, 0x45)}},
                  CLASSIFIED, P_SMPP},
                 {"two PDUs filling the segment", tcp_ports(40000, 2775),
                  {{C2S, smpp(16, 0x15) + smpp(16, 0x80000015)}}, CLASSIFIED, P_SMPP},
                 {"PDUs overrunning the segment", tcp_ports(40000, 2775),
                  {{C2S, smpp(16, 0x15) + smpp(16, 0x80000015).substr(0, 8) + be32s(0xfffffff0)}}, WAITING},
                 {"PDU continued later", tcp_ports(40000, 2775), {{C2S, smpp(60, 0x04).substr(0, 20)}}, WAITING},
                 {"a zero length inside", tcp_ports(40000, 2775), {{C2S, smpp(16, 0x15) + std::string(8, '\0')}},
                  WAITING},
                 {"unknown command family", tcp_ports(40000, 2775), {{C2S, smpp(16, 0x40000015)}}, EXCLUDED},
                 {"fourth packet", tcp_ports(40000, 2775), std::vector<Pkt>(4, {C2S, smpp(60, 0x04).substr(0, 20)}),
                  EXCLUDED},
             });
}

TEST(Streaming, SpeedTestRemembersTheClient) {
  WebModule mod;
  // On port 8080, over TCP or UDP, the client must send HI and the server must answer with HELLO.
  // Port 8081, a HELLO without HI, or any other answer exclude the flow.
  check_rows(mod.m, P_OOKLA,
             {
                 {"HI then HELLO", tcp_ports(40000, 8080), {{C2S, "HI\n"}, {S2C, "HELLO 2.9 (2.9.4) 2023\n"}},
                  CLASSIFIED, P_OOKLA},
                 {"over UDP", udp_ports(40000, 8080), {{C2S, "HI\n"}, {S2C, "HELLO 2.9\n"}}, CLASSIFIED, P_OOKLA},
                 {"another port", tcp_ports(40000, 8081), {{C2S, "HI\n"}, {S2C, "HELLO 2.9\n"}}, EXCLUDED},
                 {"HELLO without HI", tcp_ports(40000, 8080), {{C2S, "HELLO 2.9\n"}}, EXCLUDED},
                 {"HI then something else", tcp_ports(40000, 8080), {{C2S, "HI\n"}, {S2C, "HELO\n"}}, EXCLUDED},
             });
  // The client's later connections of the same test find it, whichever
  // side sent the flow's first packet; another client does not.
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Flow test;
    // Classifying the test stores the client in a cache, so a later flow on other ports, with no
    // payload, gets a lookup of 1.
    run_flow(mod.m, test, {6, 40000, 8080, v6}, {{C2S, "HI\n"}, {S2C, "HELLO 2.9\n"}});
    ASSERT_EQ(test.f->app_protocol, P_OOKLA);
    Flow later;
    run_flow(mod.m, later, {6, 40001, 443, v6}, {});
    EXPECT_EQ(lumo_ookla_cache_lookup(mod.m, later.f), 1);
  }
  Flow other;
  // A single SYN with its own address pair, fed straight into the flow, is not found.
  other.feed(mod.m, ipv4(6, tcp(40002, 8080, 0x02), 0x0a010009, 0x0a630003));
  EXPECT_EQ(lumo_ookla_cache_lookup(mod.m, other.f), 0);

  // A cache size of 0 still lets the flow classify but stores nothing, so the lookup returns 0.
  WebModule no_cache({{nullptr, "lru.ookla.size", "0"}});
  Flow flow;
  run_flow(no_cache.m, flow, tcp_ports(40000, 8080), {{C2S, "HI\n"}, {S2C, "HELLO 2.9\n"}});
  EXPECT_EQ(flow.f->app_protocol, P_OOKLA);
  EXPECT_EQ(lumo_ookla_cache_lookup(no_cache.m, flow.f), 0);
}

}  // namespace
