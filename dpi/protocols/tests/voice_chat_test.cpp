// Chat, presence and calling dissectors: XMPP, IRC, H.323, IAX2, BFCP, the
// LINE call heuristic and the smaller fixed-byte rules.
#include "rows.h"
#include "rtp.h"
#include "voice.h"

using namespace lumo_test;
using namespace lumo_voice;
using lumo_dissect::is_excluded;

namespace {

// A run of n NUL bytes, used as padding in the Discord packets.
std::string zeros(size_t n) { return std::string(n, '\0'); }

// An RTP packet: version 2, the payload type and sequence number, then a
// 20-byte body.
std::string rtp(uint8_t type, uint16_t seq) {
  // Same 12-byte header plus 20-byte body layout as before, but the sequence number is a
  // parameter.
  std::string s = hex_bytes("80");
  s += static_cast<char>(type);
  // The sequence goes high byte first, so seq 10 gives 0x00 0x0a at bytes 2 and 3.
  s += static_cast<char>(seq >> 8);
  s += static_cast<char>(seq & 0xff);
  return s + hex_bytes("0000aaaa 12345678") + std::string(20, 'r');
}

// A UDP datagram of 12 bytes whose byte 3 is the given sequence byte.
std::string line_datagram(uint8_t seq) { return std::string("\x31\x22\x01", 3) + static_cast<char>(seq) + "abcdefg"; }

// Alternates one client and one server datagram per step, each direction counting up from its own
// start. For example, line_call(0x10, 0xf0, 4) gives eight packets: client 0x10 to 0x13 and server
// 0xf0 to 0xf3.
std::vector<Pkt> line_call(uint8_t start_c2s, uint8_t start_s2c, int per_direction) {
  std::vector<Pkt> out;
  for (int i = 0; i < per_direction; i++) {
    // The uint8_t cast wraps past 0xff, so a start of 0xfe with i = 3 gives 0x01.
    out.push_back({C2S, line_datagram(static_cast<uint8_t>(start_c2s + i))});
    out.push_back({S2C, line_datagram(static_cast<uint8_t>(start_s2c + i))});
  }
  return out;
}

TEST(VoiceChat, FixedByteRules) {
  WebModule mod;
  // Each magic is accepted only on its own transport. The TCP magic sent over UDP is excluded.
  check_rows(mod.m, P_AMAZON_VIDEO,
             {
                 {"TCP magic", tcp_ports(40000, 443), {{C2S, hex_bytes("feedface 0001")}}, CLASSIFIED, P_AMAZON_VIDEO},
                 {"UDP magic", udp_ports(40000, 9000), {{C2S, hex_bytes("deadbeef 0001")}}, CLASSIFIED, P_AMAZON_VIDEO},
                 {"TCP magic over UDP", udp_ports(40000, 9000), {{C2S, hex_bytes("feedface 0001")}}, EXCLUDED},
             });
  // 16 bytes. Bytes 4 to 7 hold 7 and bytes 10 to 11 hold 9, which the BFCP metadata test reads
  // back as conference and user. Raising bytes 2 to 3 from 1 to 2 excludes the flow, and so does
  // sending the same bytes over TCP.
  const std::string bfcp = hex_bytes("40 01 0001 00000007 0001 0009 05040001");
  check_rows(mod.m, P_BFCP,
             {
                 {"version 2 over UDP", udp_ports(40000, 40001), {{C2S, bfcp}}, CLASSIFIED, P_BFCP},
                 {"version 2 over TCP", tcp_ports(40000, 40001), {{C2S, bfcp}}, EXCLUDED},
                 {"length field one too large", udp_ports(40000, 40001), {{C2S, hex_bytes("40010002") + bfcp.substr(4)}},
                  EXCLUDED},
             });
  // 16 fixed bytes plus 80 filler bytes make 96. The first 90 bytes alone are excluded, so the
  // full size is needed.
  const std::string ding = hex_bytes("0a 00 878001000100020002646b03 0020") + std::string(80, 'd');
  check_rows(mod.m, P_DINGTALK,
             {
                 {"hello", tcp_ports(40000, 443), {{C2S, ding}}, CLASSIFIED, P_DINGTALK},
                 {"90 bytes", tcp_ports(40000, 443), {{C2S, ding.substr(0, 90)}}, EXCLUDED},
             });
  // 12 fixed bytes plus 14 filler bytes make 26. That equals the 0x001a in bytes 2 and 3 of the
  // TPKT header, so the length field covers the whole segment.
  const std::string setup = hex_bytes("0300001a 0800 00 06 00088175") + std::string(14, 's');
  // 9 fixed bytes plus 12 filler bytes. The same datagram is accepted on UDP port 1719 but
  // excluded on port 1730.
  std::string ras = hex_bytes("00000000 06 00 08 91 4a") + std::string(12, 'r');
  check_rows(mod.m, P_H323,
             {
                 {"setup behind TPKT", tcp_ports(40000, 1720), {{C2S, setup}}, CLASSIFIED, P_H323},
                 {"RAS on 1719", udp_ports(40000, 1719), {{C2S, ras}}, CLASSIFIED, P_H323},
                 {"RAS on another port", udp_ports(40000, 1730), {{C2S, ras}}, EXCLUDED},
             });
  // A 12-byte frame classifies alone. One stray byte after it (13 bytes) excludes it, and appended
  // elements must end exactly at the datagram's end.
  const std::string iax = hex_bytes("8001 0000 00000000 00 00 06 01");
  check_rows(mod.m, P_IAX,
             {
                 {"bare full frame", udp_ports(4569, 4569), {{C2S, iax}}, CLASSIFIED, P_IAX},
                 {"elements fill the datagram", udp_ports(40000, 4569), {{C2S, iax + hex_bytes("0b020002 0601aa")}},
                  CLASSIFIED, P_IAX},
                 {"element runs past the end", udp_ports(40000, 4569), {{C2S, iax + hex_bytes("0b050002")}}, EXCLUDED},
                 {"13 bytes", udp_ports(40000, 4569), {{C2S, iax + "x"}}, EXCLUDED},
             });
  // Single bytes classify only when both sides send the same value; different values keep the flow
  // waiting. An 11-byte datagram classifies on its own.
  check_rows(mod.m, P_IMO,
             {
                 {"two equal single bytes", udp_ports(40000, 40001), {{C2S, "\x07"}, {S2C, "\x07"}}, CLASSIFIED, P_IMO},
                 {"different single bytes wait", udp_ports(40000, 40001), {{C2S, "\x07"}, {S2C, "\x08"}}, WAITING},
                 {"11-byte hello", udp_ports(40000, 40001), {{C2S, hex_bytes("000903") + std::string(8, 'i')}},
                  CLASSIFIED, P_IMO},
             });
  // The 120-byte datagram holds the same text but is excluded, so the size decides as well as the
  // text. The accepted one is 128 bytes.
  check_rows(mod.m, P_IQIYI,
             {
                 {"PPStream inside", udp_ports(40000, 40001), {{C2S, std::string(60, 'q') + "PPStream" + std::string(60, 'q')}},
                  CLASSIFIED, P_IQIYI},
                 {"120 bytes", udp_ports(40000, 40001), {{C2S, std::string(112, 'q') + "PPStream"}}, EXCLUDED},
             });
}

TEST(VoiceChat, DiscordKeepsTheDiscoveredAddress) {
  WebModule mod;
  // 4 bytes then 70 NULs, and 0x0046 at bytes 2 and 3 is that 70. The reply below keeps 0x0046
  // too, with 70 bytes after its own first 4 (4 + 16 + 50).
  const std::string request = hex_bytes("00010046") + zeros(70);
  // The address text is 16 bytes, "XY" included, so the stored copy shows where the 15-byte limit
  // cuts.
  const std::string reply = hex_bytes("00020046 00000001") + "198.51.100.200XY" + zeros(50);
  check_rows(mod.m, P_DISCORD,
             {
                 {"ping", udp_ports(40000, 50001), {{C2S, hex_bytes("1337cafe 00000001")}}, CLASSIFIED, P_DISCORD},
                 {"discovery reply", udp_ports(40000, 50001), {{C2S, request}, {S2C, reply}}, CLASSIFIED, P_DISCORD},
                 {"four other packets wait", udp_ports(40000, 50001), std::vector<Pkt>(4, {C2S, "abc"}), WAITING},
                 {"five other packets", udp_ports(40000, 50001), std::vector<Pkt>(5, {C2S, "abc"}), EXCLUDED},
             });
  // A separate flow is needed, since the rows above do not expose their flows' metadata.
  Flow flow;
  run_flow(mod.m, flow, udp_ports(40000, 50001), {{C2S, request}, {S2C, reply}});
  // 15 bytes at most: the 16th byte of the reply text is cut.
  EXPECT_STREQ(flow.f->protocols.voice_meta.u.discord_client_ip, "198.51.100.200X");
}

TEST(VoiceChat, BfcpKeepsConferenceAndUser) {
  WebModule mod;
  Flow flow;
  // The same 16 bytes as the BFCP rows. Conference 7 comes from bytes 4 to 7 and user 9 from bytes
  // 10 to 11.
  run_flow(mod.m, flow, udp_ports(40000, 40001), {{C2S, hex_bytes("40 01 0001 00000007 0001 0009 05040001")}});
  ASSERT_EQ(flow.f->app_protocol, P_BFCP);
  EXPECT_EQ(flow.f->protocols.voice_meta.u.bfcp.conference_id, 7u);
  EXPECT_EQ(flow.f->protocols.voice_meta.u.bfcp.user_id, 9u);
}

TEST(VoiceChat, IrcCountsThreeLinesAndReportsTheUser) {
  WebModule mod;
  const std::vector<Pkt> login = {{C2S, "NICK alice\r\n"},
                                  {C2S, "USER alice_the_long_user_name_is_cut_here 0 * :Alice\r\n"},
                                  {S2C, ":irc.example NOTICE alice :*** welcome\r\n"}};
  // A full login takes three lines, two from the client and one from the server; two lines alone
  // still wait. The "36" is the risk id the loop below collects. A segment without its final line
  // feed waits, while control bytes or another command exclude the flow.
  check_rows(mod.m, P_IRC,
             {
                 {"login", tcp_ports(40000, 6667), login, CLASSIFIED, P_IRC, 0, "36"},
                 {"two lines wait", tcp_ports(40000, 6667), {login[0], login[1]}, WAITING},
                 // A line the segment's end cut waits for its rest.
                 {"no final line feed", tcp_ports(40000, 6667), {{C2S, "NICK alice"}}, WAITING},
                 {"a binary segment", tcp_ports(40000, 6667), {{C2S, std::string("NICK \x01\x02", 7)}}, EXCLUDED},
                 {"other command", tcp_ports(40000, 6667), {{C2S, "QUIT :bye\r\n"}}, EXCLUDED},
             });
  Flow flow;
  run_flow(mod.m, flow, tcp_ports(40000, 6667), login);
  std::string texts;
  // Joins every risk text with id 36, so the check holds wherever the username text sits in the
  // list.
  for (uint8_t i = 0; i < flow.f->risk_info_count; i++)
    if (flow.f->risk_infos[i].id == 36) texts += flow.f->risk_infos[i].text;
  // 31 bytes of the name at most.
  EXPECT_NE(texts.find("Found IRC username (alice_the_long_user_name_is_cut)"), std::string::npos) << texts;
}

TEST(VoiceChat, JabberStreams) {
  WebModule mod;
  const std::string open = "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
                           "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
  const std::string truphone = "<stream:stream to=\"truphone.com\" xmlns=\"jabber:client\" "
                               "xmlns:stream=\"http://etherx.jabber.org/streams\">";
  // A stream opening to the service host reports that service with Jabber as the second protocol.
  // An opening without the namespace waits for more; a lone closing tag is enough to classify.
  check_rows(mod.m, P_JABBER,
             {
                 {"stream opening", tcp_ports(40000, 5222), {{C2S, open}}, CLASSIFIED, P_JABBER},
                 {"service host", tcp_ports(40000, 5222), {{C2S, truphone}}, CLASSIFIED, P_TRUPHONE, P_JABBER},
                 {"opening without the namespace waits", tcp_ports(40000, 5222),
                  {{C2S, "<stream:stream to='example.org' version='1.0'>"}}, WAITING},
                 {"closing tag alone", tcp_ports(40000, 5222), {{C2S, "</stream:stream>"}}, CLASSIFIED, P_JABBER},
                 {"other XML", tcp_ports(40000, 5222), {{C2S, "<message to='x'>hi</message>"}}, EXCLUDED},
             });
}

TEST(VoiceChat, LineCallFollowsTheSequenceBytes) {
  WebModule mod;
  // Four datagrams per direction with different starts classify, while three per direction wait.
  // Equal starts, a gap from 1 to 3, or a 10-byte datagram exclude the flow. An RTP packet between
  // two datagrams only holds the decision back.
  check_rows(mod.m, P_LINE_CALL,
             {
                 {"different starts", udp_ports(40000, 40001), line_call(0x10, 0xf0, 4), CLASSIFIED, P_LINE_CALL},
                 {"RTP between the datagrams waits", udp_ports(40000, 40001),
                  {{C2S, line_datagram(1)}, {C2S, rtp(0, 10)}, {C2S, line_datagram(2)}}, WAITING},
                 {"three per direction wait", udp_ports(40000, 40001), line_call(0x10, 0xf0, 3), WAITING},
                 {"equal starts", udp_ports(40000, 40001), line_call(0x10, 0x10, 4), EXCLUDED},
                 {"a gap in the sequence", udp_ports(40000, 40001),
                  {{C2S, line_datagram(1)}, {C2S, line_datagram(3)}}, EXCLUDED},
                 {"short datagram", udp_ports(40000, 40001), {{C2S, "0123456789"}}, EXCLUDED},
             });
  // Once the heuristic gives up, RTP no longer holds back on the flow.
  WebModule mod2;
  Flow flow;
  // Equal starts on a fresh module drive the heuristic to exclusion.
  run_flow(mod2.m, flow, udp_ports(40000, 40001), line_call(0x10, 0x10, 4));
  EXPECT_TRUE(is_excluded(mod2.m, flow.f, P_LINE_CALL));
  // After that exclusion the RTP check must no longer hold the flow.
  EXPECT_FALSE(lumo_rtp_peer_holds_flow(flow.f));
}

TEST(VoiceChat, LineCallFixedShapesOnlyOnLineAddresses) {
  // A bare module without WebModule, so it must be finished and freed by hand below.
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  ASSERT_EQ(lumo_finalize_initialization(m), 0);
  constexpr uint32_t kLine = 0xc6336407, kOther = 0xc6336408;  // public: private ones are never looked up
  // Only kLine's address maps to LINE, so only packets to it may take the fixed shapes.
  ASSERT_EQ(lumo_add_ip_protocol_rule(m, "198.51.100.7", P_LINE, 0), 0);
  struct Case {
    const char *name;
    uint32_t server;
    std::string payload;
    bool classified;
  } cases[] = {
      {"8-byte keep-alive", kLine, hex_bytes("b6070004 00000000"), true},
      {"media shape", kLine, hex_bytes("d9e10000 0602") + std::string(200, 'm'), true},
      {"keep-alive of another length", kLine, hex_bytes("b6070004 000000"), false},
      {"keep-alive to another address", kOther, hex_bytes("b6070004 00000000"), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    // 17 selects UDP, and the client is 10.1.0.1. Each case gets one packet to its server address.
    flow.feed(m, ipv4(17, udp(40000, 50000, c.payload), 0x0a010001, c.server));
    // The 8-byte keep-alive and the media shape classify only toward kLine. Seven bytes, or
    // another address, leave the flow unclassified.
    EXPECT_EQ(flow.f->app_protocol == P_LINE_CALL, c.classified);
  }
  // Needed because this module was created directly rather than through WebModule.
  lumo_exit_detection_module(m);
}

TEST(VoiceChat, KakaoTalkVoiceNeedsItsNetwork) {
  WebModule mod;
  // 4 header bytes plus 20 filler bytes; the payload is the same for both servers.
  const std::string voice = hex_bytes("81c8000c") + std::string(20, 'k');
  for (uint32_t server : {0x01c90304u, 0x0a630003u}) {
    Flow flow;
    flow.feed(mod.m, ipv4(17, udp(40000, 50000, voice), 0x0a010001, server));
    EXPECT_EQ(flow.f->app_protocol == P_KAKAOTALK_VOICE, server == 0x01c90304u) << std::hex << server;
  }
}

}  // namespace
