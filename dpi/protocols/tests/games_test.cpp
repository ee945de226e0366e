// Game dissectors: their table rows, the ones that count packets or keep a
// direction, and the ones that classify a master protocol alone.
#include "../games.h"
#include "rows.h"

using namespace lumo_test;
using lumo_dissect::P_STEAM;
using namespace lumo_games;

namespace {

// Builds raw payloads from byte values; each int is cut to a char, so 0x80 to 0xff are stored as
// that low byte.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}
// Resizes to exactly n bytes: shorter input is filled with fill, longer input is cut, so pad(x,
// 17) gives 17 bytes either way.
std::string pad(std::string s, size_t n, char fill = 'x') {
  s.resize(n, fill);
  return s;
}
// n identical packets in one direction, for rules that count packets.
std::vector<Pkt> repeat(Dir d, const std::string &data, size_t n) { return std::vector<Pkt>(n, {d, data}); }

TEST(Games, ActivisionWaitsForTheFifthPacket) {
  WebModule mod;
  // Client and server greetings differ only in the first byte, 0x0c against 0x0d; both are 20
  // bytes, and a 17-byte client greeting is excluded.
  const std::string c = pad(bytes({0x0c, 0x02}), 20), s = pad(bytes({0x0d, 0x02}), 20);
  // Middle packets that are neither greeting; they do not end the wait, as the four-packet row
  // stays WAITING.
  const std::string later_c = pad(")", 20), later_s = pad("(", 20);
  // The fifth packet repeats the client greeting; the same flow cut to its first four packets
  // still waits.
  const std::vector<Pkt> five = {{C2S, c}, {S2C, s}, {C2S, later_c}, {S2C, later_s}, {C2S, c}};
  check_rows(mod.m, P_ACTIVISION,
             {
                 {"fifth packet", udp_ports(40000, 3074), five, CLASSIFIED, P_ACTIVISION},
                 {"four packets", udp_ports(40000, 3074), {five.begin(), five.end() - 1}, WAITING},
                 {"46 00 any time", udp_ports(40000, 3074), repeat(C2S, pad(bytes({0x46, 0}), 18), 5), CLASSIFIED,
                  P_ACTIVISION},
                 {"first client packet must greet", udp_ports(40000, 3074), {{C2S, later_c}}, EXCLUDED},
                 {"server greeting from the client side", udp_ports(40000, 3074), {{C2S, s}}, EXCLUDED},
                 {"short", udp_ports(40000, 3074), {{C2S, pad(bytes({0x0c, 0x02}), 17)}}, EXCLUDED},
             });
}

TEST(Games, CryNetworkCountsDigitPackets) {
  WebModule mod;
  // Ten four-digit datagrams to port 61088; nine only wait, so the tenth decides, and the same ten
  // to 61089 are excluded.
  std::vector<Pkt> digits = repeat(C2S, "1234", 10);
  std::vector<Pkt> letter = digits;
  // One letter in the seventh packet excludes the flow even though the other nine are all digits.
  letter[6].data = "12a4";
  // A 70-byte frame starting 0x3c and zero elsewhere; byte 0 carries the length the rule checks,
  // and one extra byte appended excludes it.
  const std::string frame = pad(bytes({0x3c}), 70, '\0');
  std::string f = frame;
  // The comma operator sets four bytes in one statement, after padding, so the frame stays 70
  // bytes.
  f[16] = 1, f[20] = 7, f[24] = 3, f[25] = 7;
  check_rows(mod.m, P_CRYNETWORK,
             {
                 {"tenth digit packet", udp_ports(40000, 61088), digits, CLASSIFIED, P_CRYNETWORK},
                 {"nine digit packets", udp_ports(40000, 61088), repeat(C2S, "1234", 9), WAITING},
                 {"a letter", udp_ports(40000, 61088), letter, EXCLUDED},
                 {"another port", udp_ports(40000, 61089), digits, EXCLUDED},
                 {"length from byte 0", udp_ports(40000, 5000), {{C2S, f}}, CLASSIFIED, P_CRYNETWORK},
                 {"frame one byte long", udp_ports(40000, 5000), {{C2S, f + "x"}}, EXCLUDED},
             });
}

// Each block pairs a payload that classifies with a near copy that is excluded, so the difference
// shows the field a rule tests.
TEST(Games, OnePacketRules) {
  WebModule mod;
  // The same Among Us hello classifies at 12 bytes but not cut to 9.
  check_rows(mod.m, P_AMONG_US,
             {
                 {"hello", udp_ports(40000, 22023), {{C2S, pad(bytes({8, 0, 1, 0, 0x80, 0xd9, 2, 3}), 12)}},
                  CLASSIFIED, P_AMONG_US},
                 {"nine bytes", udp_ports(40000, 22023), {{C2S, pad(bytes({8, 0, 1, 0, 0x80, 0xd9, 2, 3}), 9)}},
                  EXCLUDED},
             });
  // The two packets differ only in the last byte: a non-zero tail is excluded.
  check_rows(mod.m, P_ARMAGETRON,
             {
                 {"length in words", udp_ports(40000, 4534), {{C2S, bytes({0, 0x0b, 0, 0, 0, 2, 1, 2, 3, 4, 0, 0})}},
                  CLASSIFIED, P_ARMAGETRON},
                 {"non-zero tail", udp_ports(40000, 4534), {{C2S, bytes({0, 0x0b, 0, 0, 0, 2, 1, 2, 3, 4, 0, 1})}},
                  EXCLUDED},
             });
  // The 17-byte string keeps the NUL after the 16 letters of "HELLO PRO CLIENT"; in the LE row
  // bytes 4 to 7 hold 4, matching the 4 bytes after them; P_WORLD_OF_WARCRAFT comes from the
  // server's banner on 3724.
  check_rows(mod.m, P_BLIZZARD,
             {
                 {"udp 15 bytes", udp_ports(40000, 1119), {{C2S, pad("", 14, '\0') + "\x01"}}, CLASSIFIED, P_BLIZZARD},
                 {"tcp length LE", tcp_ports(40000, 1119), {{C2S, "abcd" + bytes({4, 0, 0, 0}) + "wxyz"}}, CLASSIFIED,
                  P_BLIZZARD},
                 {"tcp pro hello", tcp_ports(40000, 1119), {{C2S, std::string("HELLO PRO CLIENT", 17)}}, CLASSIFIED,
                  P_BLIZZARD},
                 {"world of warcraft", tcp_ports(40000, 3724), {{S2C, pad("WORLD OF WARCRAFT CONNECTION", 40)}},
                  CLASSIFIED, P_WORLD_OF_WARCRAFT},
                 {"udp other", udp_ports(40000, 1119), {{C2S, pad("", 40, '\0')}}, EXCLUDED},
             });
  // A ping classifies at once; three other packets still wait and a fourth excludes the flow.
  check_rows(mod.m, P_COD_MOBILE,
             {
                 {"ping on 7500", udp_ports(40000, 7500), {{C2S, "01234567ping"}}, CLASSIFIED, P_COD_MOBILE},
                 {"three other packets wait", udp_ports(40000, 7500), repeat(C2S, "01234567pong", 3), WAITING},
                 {"four other packets", udp_ports(40000, 7500), repeat(C2S, "01234567pong", 4), EXCLUDED},
             });
  // The TCP rows differ only in the 120th byte: 0xf2 there classifies, the 'x' filler excludes.
  check_rows(mod.m, P_CROSSFIRE,
             {
                 {"udp", udp_ports(40000, 5000), {{C2S, bytes({0xc7, 0xd9, 0x19, 0x99, 1, 2, 3, 4})}}, CLASSIFIED,
                  P_CROSSFIRE},
                 {"tcp", tcp_ports(40000, 5000), {{C2S, pad(bytes({0xf1, 0, 1, 0, 0, 0}), 119) + "\xf2"}}, CLASSIFIED,
                  P_CROSSFIRE},
                 {"tcp wrong tail", tcp_ports(40000, 5000), {{C2S, pad(bytes({0xf1, 0, 1, 0, 0, 0}), 120)}}, EXCLUDED},
             });
  // Same bytes, only the server port differs.
  check_rows(mod.m, P_DOFUS,
             {
                 {"length byte", tcp_ports(40000, 5555), {{C2S, bytes({4, 0x0a, 2, 9, 9})}}, CLASSIFIED, P_DOFUS},
                 {"other port", tcp_ports(40000, 5556), {{C2S, bytes({4, 0x0a, 2, 9, 9})}}, EXCLUDED},
             });
  // The UDP rule holds on port 10012 but not 10016, and the TCP marker classifies only when the
  // server sends it.
  check_rows(mod.m, P_FREEFIRE,
             {
                 {"udp", udp_ports(40000, 10012), {{C2S, bytes({1, 2, 0xa5, 0, 0, 0, 0, 0})}}, CLASSIFIED, P_FREEFIRE},
                 {"udp other port", udp_ports(40000, 10016), {{C2S, bytes({1, 2, 0xa5, 0, 0, 0, 0, 0})}}, EXCLUDED},
                 {"tcp marker", tcp_ports(40000, 39698), {{S2C, "hello FREE FIRE"}}, CLASSIFIED, P_FREEFIRE},
                 {"tcp first client packet other", tcp_ports(40000, 39698), {{C2S, "hello FREE FIRE"}}, EXCLUDED},
             });
  // 120 bytes classify, 100 bytes with the same start are excluded.
  check_rows(mod.m, P_GAIJIN,
             {
                 {"app.start", udp_ports(40000, 20011), {{C2S, pad("app.start", 120)}}, CLASSIFIED, P_GAIJIN},
                 {"short", udp_ports(40000, 20011), {{C2S, pad("app.start", 100)}}, EXCLUDED},
             });
  // A 20-byte TCP packet; offsets 16 and 17 are set after padding with NUL, so the size stays 20.
  std::string genshin_tcp = pad(bytes({1, 0, 0, 0, 20, 7}), 20, '\0');
  genshin_tcp[16] = 0x4d, genshin_tcp[17] = static_cast<char>(0xa6);
  check_rows(mod.m, P_GENSHIN_IMPACT,
             {
                 {"tcp", tcp_ports(40000, 22101), {{C2S, genshin_tcp}}, CLASSIFIED, P_GENSHIN_IMPACT},
                 {"udp hello",
                  udp_ports(40000, 22102),
                  {{C2S, bytes({0, 0, 0, 0xff, 0, 0, 0, 0, 1, 2, 3, 4, 0x49, 0x96, 2, 0xd2, 0xff, 0xff, 0xff, 0xff})}},
                  CLASSIFIED,
                  P_GENSHIN_IMPACT},
             });
  check_rows(mod.m, P_GUILDWARS2,
             {
                 {"connect", tcp_ports(40000, 6112), {{C2S, pad("P /Sts/Connect STS/1.0\r\n", 60)}}, CLASSIFIED,
                  P_GUILDWARS2},
             });
  // 30 zero bytes with 0x40 at offset 14; the same datagram to port 1121 is excluded.
  std::string hots = pad("", 30, '\0');
  hots[14] = 0x40;
  check_rows(mod.m, P_HOTS,
             {
                 {"zero head", udp_ports(40000, 1119), {{C2S, hots}}, CLASSIFIED, P_HOTS},
                 {"other port", udp_ports(40000, 1121), {{C2S, hots}}, EXCLUDED},
             });
}

// A TCP flow to port 1119 of an address known as Blizzard's waits for the
// server's two-byte greeting; its first packet in each direction decides
// nothing.
TEST(Games, BlizzardAddressWaitsForTheGreeting) {
  // The runner's addresses are private, which address rules only match once
  // some custom protocol exists.
  Module mod({}, "ip:10.99.0.3@Blizzard\ntcp:64999@LabOnly\n");
  // The server's two-byte greeting; under the custom address rule, which names the server address
  // run_flow uses, a first server packet of "no" only waits and a second one excludes.
  const std::string greeting = bytes({0x52, 0x08});
  // The client's junk is not "hello", a keep-alive that voice signalling claims.
  check_rows(mod.m, P_BLIZZARD,
             {
                 {"greeting", tcp_ports(40000, 1119), {{C2S, "howdy"}, {S2C, greeting}}, CLASSIFIED, P_BLIZZARD},
                 {"first packets wait", tcp_ports(40000, 1119), {{C2S, "howdy"}, {S2C, "no"}}, WAITING},
                 {"second server packet", tcp_ports(40000, 1119), {{C2S, "howdy"}, {S2C, "no"}, {S2C, "no"}},
                  EXCLUDED},
                 {"another port", tcp_ports(40000, 1120), {{C2S, "howdy"}}, EXCLUDED},
             });
  // A module without the address rule excludes the same first packet to port 1119 at once.
  WebModule plain;
  check_rows(plain.m, P_BLIZZARD, {{"unknown address", tcp_ports(40000, 1119), {{C2S, "howdy"}}, EXCLUDED}});
}

TEST(Games, LolWildRiftNeedsTheEarlierPacket) {
  WebModule mod;
  // A 69-byte client packet and a 359-byte server packet; the 359 alone is excluded, so the rule
  // needs the earlier one.
  const std::string p69 = pad(bytes({4, 0, 0, 0}), 69), p359 = pad(bytes({0x10, 0, 0, 0}), 359);
  check_rows(mod.m, P_LOL_WILD_RIFT,
             {
                 {"69 then 359", udp_ports(40000, 5100), {{C2S, p69}, {S2C, p359}}, CLASSIFIED, P_LOL_WILD_RIFT},
                 {"359 alone", udp_ports(40000, 5100), {{S2C, p359}}, EXCLUDED},
                 {"22-byte hello", udp_ports(40000, 5100), {{C2S, pad(bytes({1, 2, 0xc8, 0x41}), 18) + "A0B1"}},
                  CLASSIFIED, P_LOL_WILD_RIFT},
             });
}

// The reply must travel against the first packet, whichever way that went.
// EpicGames, i3D and Riot name their protocol as the lower layer alone, which
// the setter stores as the application.
TEST(Games, EpicGamesAnswersAgainstTheFirstPacket) {
  WebModule mod;
  // The first packet is 40 bytes padded with NUL and ends its 4-byte head in 0x70; the reply's
  // head ends in 0x78, so only the reply has bit 3 (0x08) set there.
  const std::string first = pad(bytes({0x12, 0x34, 0x56, 0x70}), 40, '\0');
  const std::string reply = pad(bytes({0x12, 0x34, 0x56, 0x78}), 20);
  // Both port orders, so the first packet goes once toward port 7777 and once from it; every row
  // must end the same either way.
  for (Endpoints e : {udp_ports(40000, 7777), udp_ports(7777, 40000)}) {
    check_rows(mod.m, P_EPICGAMES,
               {
                   {"reply", e, {{C2S, first}, {S2C, reply}}, CLASSIFIED, P_EPICGAMES},
                   {"same direction", e, {{C2S, first}, {C2S, reply}}, WAITING},
                   {"same direction past three", e, {{C2S, first}, {C2S, reply}, {C2S, reply}, {C2S, reply}},
                    EXCLUDED},
                   {"reply without bit 3", e, {{C2S, first}, {S2C, first}}, EXCLUDED},
               });
  }
  // RTP is held back only while EpicGames still waits.
  Flow flow;
  // A reply without bit 3 excludes EpicGames, and after that the flow's EpicGames RTP mark must be
  // 0.
  run_flow(mod.m, flow, udp_ports(40000, 7777), {{C2S, first}, {S2C, first}});
  EXPECT_EQ(flow.f->rtp_marks.epicgames_mark, 0);
}

TEST(Games, I3dClassifiesItsMasterAlone) {
  WebModule mod;
  // 74 bytes classify; one byte less is excluded.
  check_rows(mod.m, P_I3D,
             {
                 {"hello", udp_ports(40000, 5000), {{C2S, pad(bytes({0, 1, 0, 0x46, 0, 3, 0xcf, 0xa8}), 74)}},
                  CLASSIFIED, P_I3D},
                 {"73 bytes", udp_ports(40000, 5000), {{C2S, pad(bytes({0, 1, 0, 0x46, 0, 3, 0xcf, 0xa8}), 73)}},
                  EXCLUDED},
             });
}

// A 16-byte magic block shared by the RakNet packets below.
const std::string kMagic = bytes({0x00, 0xff, 0xff, 0x00, 0xfe, 0xfe, 0xfe, 0xfe, 0xfd, 0xfd, 0xfd, 0xfd, 0x12, 0x34,
                                  0x56, 0x78});

TEST(GamePlatforms, RakNet) {
  WebModule mod;
  // A 1-byte id, 8 bytes of 0x01 and the magic, 25 bytes padded to 32; six such pings classify and
  // five wait.
  const std::string ping = pad("\x01" + std::string(8, '\1') + kMagic, 32);
  // 0x05, the magic and one more byte, padded with NUL to 1464 bytes.
  const std::string open1 = pad("\x05" + kMagic + "\x0a", 1464, '\0');
  std::string open2 = "\x07" + kMagic + bytes({4, 10, 0, 0, 1, 0x4a, 0x38, 0x05, 0x78}) + std::string(8, '\x11');
  // The asserts pin the sizes the rows rely on: 1 + 16 + 9 + 8 = 34 here and 1 + 16 + 8 + 3 = 28
  // below.
  ASSERT_EQ(open2.size(), 34u);
  const std::string reply1 = "\x06" + kMagic + std::string(8, '\x22') + bytes({0, 0x05, 0x78});
  ASSERT_EQ(reply1.size(), 28u);
  // One reliable frame of 4 bytes.
  const std::string frames = bytes({0x84, 0, 0, 0, 0x40, 0, 32, 0, 0, 0}) + "abcd";
  // An earlier magic packet lets later garbage still classify, while garbage after a plain ping
  // excludes; one byte past the 4-byte frame also excludes.
  check_rows(mod.m, P_RAKNET,
             {
                 {"sixth ping", udp_ports(40000, 19132), repeat(C2S, ping, 6), CLASSIFIED, P_RAKNET},
                 {"fifth ping waits", udp_ports(40000, 19132), repeat(C2S, ping, 5), WAITING},
                 {"open connection after a magic packet", udp_ports(40000, 19132),
                  {{C2S, open1}, {S2C, reply1}, {C2S, open2}}, CLASSIFIED, P_RAKNET},
                 {"magic packet then garbage", udp_ports(40000, 19132),
                  {{C2S, pad("\x05" + kMagic, 1400, '\0')}, {C2S, "garbage!"}}, CLASSIFIED, P_RAKNET},
                 {"garbage without magic", udp_ports(40000, 19132), {{C2S, ping}, {C2S, "garbage!"}}, EXCLUDED},
                 {"frame set", udp_ports(40000, 19132), {{C2S, frames}}, CLASSIFIED, P_RAKNET},
                 {"frame set one byte long", udp_ports(40000, 19132), {{C2S, frames + "x"}}, EXCLUDED},
                 {"ack", udp_ports(40000, 19132), {{C2S, bytes({0xc0, 0, 2, 1, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6})}},
                  CLASSIFIED, P_RAKNET},
             });
  // A frame set that reads as RTP too decides nothing.
  Flow flow;
  // 15 bytes starting 0x80 that read as RTP as well as a frame set.
  const std::string rtp_like = bytes({0x80, 0, 0, 1, 0x00, 0, 64, 1, 2, 3, 4, 5, 6, 7, 8});
  run_flow(mod.m, flow, udp_ports(40000, 19132), {{C2S, rtp_like}});
  EXPECT_NE(flow.f->app_protocol, P_RAKNET);
  // The flow ends neither as RakNet nor excluded from RakNet.
  EXPECT_FALSE(lumo_dissect::is_excluded(mod.m, flow.f, P_RAKNET));
}

TEST(GamePlatforms, Xbox) {
  WebModule mod;
  // 24 bytes whose first byte is 0 and whose rest is 'x'.
  const std::string q = pad(std::string(1, '\0'), 24);
  // One qualifying packet waits and a second classifies, but four 13-byte packets after the first
  // exclude.
  check_rows(mod.m, P_XBOX,
             {
                 {"second qualifying packet", udp_ports(40000, 3074), {{C2S, q}, {S2C, q}}, CLASSIFIED, P_XBOX},
                 {"one qualifying packet", udp_ports(40000, 3074), {{C2S, q}}, WAITING},
                 {"one then four others", udp_ports(40000, 3074),
                  {{C2S, q}, {C2S, "abcdefghijklm"}, {C2S, "abcdefghijklm"}, {C2S, "abcdefghijklm"}, {C2S, "abcdefghijklm"}},
                  EXCLUDED},
                 {"discovery", udp_ports(40000, 5000), {{C2S, pad(bytes({0, 0, 0, 0, 3, 0x58, 64, 0, 0, 0}), 20, '\0')}},
                  CLASSIFIED, P_XBOX},
             });
}

TEST(GamePlatforms, OnePacketRules) {
  WebModule mod;
  // The eight trailer bytes need something before them: with two bytes ahead they classify, alone
  // they are excluded.
  check_rows(mod.m, P_RIOT_GAMES,
             {
                 {"trailer", udp_ports(40000, 5000), {{C2S, "ab" + bytes({0xaa, 0xaa, 0xaa, 0xaa, 0xbb, 0xbb, 0xbb, 0xbb})}},
                  CLASSIFIED, P_RIOT_GAMES},
                 {"trailer alone", udp_ports(40000, 5000), {{C2S, bytes({0xaa, 0xaa, 0xaa, 0xaa, 0xbb, 0xbb, 0xbb, 0xbb})}},
                  EXCLUDED},
             });
  // Four 0xff bytes then 'I', padded to 40; classified only as the server's answer to the client's
  // 'T' query, and excluded when the client sends it.
  const std::string info = pad(bytes({0xff, 0xff, 0xff, 0xff, 'I'}), 40);
  check_rows(mod.m, P_SOURCE_ENGINE,
             {
                 {"info reply from the server", udp_ports(40000, 27015), {{C2S, pad(bytes({0xff, 0xff, 0xff, 0xff, 'T'}), 25)}, {S2C, info}},
                  CLASSIFIED, P_SOURCE_ENGINE},
                 {"info reply from the client", udp_ports(40000, 27015), {{C2S, info}}, EXCLUDED},
             });
  check_rows(mod.m, P_STEAM,
             {{"steam", udp_ports(40000, 27036), {{C2S, pad(bytes({0xff, 0xff, 0xff, 0xff, 0x21, 0x4c, 0x5f, 0xa0}), 40)}},
               CLASSIFIED, P_STEAM}});
  // 100 bytes classify, 99 are excluded.
  check_rows(mod.m, P_STEAM_DATAGRAM_RELAY,
             {{"sdping", udp_ports(40000, 27015), {{C2S, pad("xxsdping", 100)}}, CLASSIFIED, P_STEAM_DATAGRAM_RELAY},
              {"99 bytes", udp_ports(40000, 27015), {{C2S, pad("xxsdping", 99)}}, EXCLUDED}});
  check_rows(mod.m, P_YOJIMBO,
             {{"netcode", udp_ports(40000, 40001), {{C2S, std::string(1, '\0') + "NETCODE 1.02"}}, CLASSIFIED, P_YOJIMBO}});
  check_rows(mod.m, P_NINTENDO,
             {{"hello", udp_ports(40000, 5000), {{C2S, pad(bytes({0x32, 0xab, 0x98, 0x64, 2}), 49)}}, CLASSIFIED,
               P_NINTENDO}});
  // Only the last byte differs between the two rows.
  check_rows(mod.m, P_NETEASE_GAMES,
             {{"client hello", udp_ports(40000, 5000), {{C2S, bytes({1, 9, 0xd0, 1, 5, 5, 5, 5, 0, 1, 1, 1})}},
               CLASSIFIED, P_NETEASE_GAMES},
              {"wrong tail", udp_ports(40000, 5000), {{C2S, bytes({1, 9, 0xd0, 1, 5, 5, 5, 5, 0, 1, 1, 2})}},
               EXCLUDED}});
  // The first byte, 0x18, equals the 24-byte packet length.
  check_rows(mod.m, P_NEXON,
             {{"hello", tcp_ports(40000, 5000), {{C2S, pad(bytes({0x18, 0, 0, 0, 0x64, 0, 0, 0}), 24)}}, CLASSIFIED,
               P_NEXON}});
  check_rows(mod.m, P_PATH_OF_EXILE,
             {{"19 bytes", tcp_ports(40000, 6112),
               {{C2S, bytes({0, 3, 0, 9, 9, 9, 9, 2, 0, 9, 9, 9, 9, 9, 0, 0, 0, 0x40, 9})}}, CLASSIFIED,
               P_PATH_OF_EXILE}});
  // The big-endian length 56 in bytes 0 to 3 plus those 4 bytes gives the 60-byte packet; 57 in
  // the same place is excluded.
  check_rows(mod.m, P_TENCENT_GAMES,
             {{"length framed", tcp_ports(40000, 5000), {{C2S, pad(bytes({0, 0, 0, 56, 0x78, 1}), 60)}}, CLASSIFIED,
               P_TENCENT_GAMES},
              {"length off by one", tcp_ports(40000, 5000), {{C2S, pad(bytes({0, 0, 0, 57, 0x78, 1}), 60)}}, EXCLUDED}});
  check_rows(mod.m, P_TES_ONLINE,
             {{"stream marker", tcp_ports(40000, 24100), {{C2S, pad(bytes({0, 0, 2, 0x54, 0x8b, 0x78, 0x9c, 1}), 600)}},
               CLASSIFIED, P_TES_ONLINE}});
  // Eight 0x7d bytes at the start classify and four do not; the header row classifies by its other
  // bytes.
  check_rows(mod.m, P_TOCA_BOCA,
             {{"7d words", udp_ports(40000, 5055), {{C2S, pad(std::string(8, '\x7d'), 20)}}, CLASSIFIED, P_TOCA_BOCA},
              {"first packet short", udp_ports(40000, 5055), {{C2S, pad(std::string(4, '\x7d'), 20)}}, EXCLUDED},
              {"header", udp_ports(40000, 5055),
               {{C2S, pad(bytes({9, 9, 0, 2, 9, 9, 9, 9, 9, 9, 9, 9, 1, 0, 0, 0, 0, 0, 0, 0x14}), 32)}}, CLASSIFIED,
               P_TOCA_BOCA}});
}

}  // namespace

namespace {

// Each of these dissectors binds its own id alone, with the selection of its
// protocol's transport.
TEST(GamesRegistration, OwnIdAndSelection) {
  // Each expected dissector is looked up by name in the module's list and must bind its protocol
  // id with the given selection bitmask.
  WebModule mod;
  // Name, protocol id and selection bitmask per dissector; the masks are compared as raw values.
  const struct {
    const char *name;
    uint16_t id;
    uint32_t mask;
  } expected[] = {
      {"Activision", P_ACTIVISION, 0x94},   {"AmongUs", P_AMONG_US, 0x94},
      {"Armagetron", P_ARMAGETRON, 0x94},   {"Blizzard", P_BLIZZARD, 0xb8},
      {"CoD_Mobile", P_COD_MOBILE, 0x94},   {"Crossfire", P_CROSSFIRE, 0xb8},
      {"CryNetwork", P_CRYNETWORK, 0x94},   {"Dofus", P_DOFUS, 0xb2},
      {"EpicGames", P_EPICGAMES, 0x94},     {"FreeFire", P_FREEFIRE, 0xb8},
      {"GaijinEntertain", P_GAIJIN, 0x94},  {"GenshinImpact", P_GENSHIN_IMPACT, 0xb8},
      {"GuildWars2", P_GUILDWARS2, 0xb2},   {"HOTS", P_HOTS, 0x15},
      {"i3D", P_I3D, 0x94},                 {"LoLWildRift", P_LOL_WILD_RIFT, 0x94},
      {"NetEaseGames", P_NETEASE_GAMES, 0x94}, {"Nexon", P_NEXON, 0xb2},
      {"Nintendo", P_NINTENDO, 0x94},       {"PathofExile", P_PATH_OF_EXILE, 0xb2},
      {"RakNet", P_RAKNET, 0x94},           {"RiotGames", P_RIOT_GAMES, 0x94},
      {"Source_Engine", P_SOURCE_ENGINE, 0x94}, {"Steam", P_STEAM, 0x94},
      {"SteamDatagramRe", P_STEAM_DATAGRAM_RELAY, 0x94}, {"TencentGames", P_TENCENT_GAMES, 0xb2},
      {"TES_Online", P_TES_ONLINE, 0xb2},   {"TocaBoca", P_TOCA_BOCA, 0x94},
      {"Xbox", P_XBOX, 0x94},               {"Yojimbo", P_YOJIMBO, 0x94},
      {"MerakiCloud", P_MERAKI_CLOUD, 0x94}, {"Meshtastic", P_MESHTASTIC, 0xb2},
      {"MIKROTIK", P_MIKROTIK, 0x94},       {"NEST_LOG_SINK", P_NEST_LOG_SINK, 0xb2},
      {"SamsungSDP", P_SAMSUNG_SDP, 0x94},  {"Service_Locatio", P_SLP, 0xb8},
      {"Sonos", P_SONOS, 0x15},             {"SSDP", P_SSDP, 0x94},
      {"TiVoConnect", P_TIVOCONNECT, 0xb8}, {"TPLINK SHP", P_TPLINK_SHP, 0xb8},
      {"TUYA LP", P_TUYA_LP, 0x94},         {"UBNTAC2", lumo_dissect::P_UBNTAC2, 0x94},
      {"WSD", P_WSD, 0x94},                 {"Xiaomi", lumo_dissect::P_XIAOMI, 0xb2},
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(e.name);
    const lumo_dissector_entry *found = nullptr;
    // Walks the list until lumo_get_dissector returns null; a later entry with the same name
    // replaces an earlier match.
    for (uint32_t i = 0; const lumo_dissector_entry *d = lumo_get_dissector(mod.m, i); i++)
      if (!strcmp(d->name, e.name)) found = d;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->first_protocol_id, e.id);
    EXPECT_EQ(found->selection_bitmask, e.mask);
    // The module's protocol table must point back to the same dissector index for that id.
    EXPECT_EQ(mod.m->protos[e.id].dissector_idx, found->dissector_idx);
  }
}

}  // namespace
