// File-sharing, crypto-currency peer and file-transfer dissectors.
#include "rows.h"

using namespace lumo_test;
using namespace lumo_dissect;

namespace {

// This writes four bytes little-endian, lowest first, as the eDonkey rows use for their length.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s += static_cast<char>(v >> (8 * i));
  return s;
}

TEST(P2p, Table) {
  // One module serves every check_rows call. Each row names its flow, packets, outcome and, when
  // classified, the protocol expected.
  WebModule mod;
  // The same magic and command are classified on 8333 and excluded on 8334, so the port counts as
  // well as the bytes.
  check_rows(mod.m, P_BITCOIN,
             {
                 {"version message", tcp_ports(40000, 8333), {{C2S, hex_bytes("f9beb4d9") + "version"}}, CLASSIFIED,
                  P_BITCOIN},
                 {"magic on another port", tcp_ports(40000, 8334), {{C2S, hex_bytes("f9beb4d9") + "version"}},
                  EXCLUDED},
             });
  // The length 6 covers the one-byte 0x01 and the five bytes 'abcde' after it; announcing 7
  // excludes.
  check_rows(mod.m, P_EDONKEY,
             {
                 {"hello", tcp_ports(40000, 4662), {{C2S, hex_bytes("e3") + le32(6) + "\x01" + "abcde"}}, CLASSIFIED,
                  P_EDONKEY},
                 {"length off by one", tcp_ports(40000, 4662), {{C2S, hex_bytes("e3") + le32(7) + "\x01" + "abcde"}},
                  EXCLUDED},
             });
  // The payload is 118 bytes: 97 filler bytes, 0x01 at offset 97, then 20 more.
  std::string discovery = std::string(97, 'e') + "\x01" + std::string(20, 'e');
  // The excluded row sends 0x04 at offset 2 in 403 bytes to 8008, the same port where the JSON
  // worker row classifies.
  check_rows(mod.m, P_ETHEREUM,
             {
                 {"discovery ping", udp_ports(30303, 30303), {{C2S, discovery}}, CLASSIFIED, P_ETHEREUM},
                 {"stratum worker", tcp_ports(40000, 8008), {{C2S, R"({"id":1,"worker":"rig1"})"}}, CLASSIFIED,
                  P_ETHEREUM},
                 {"handshake to another port", tcp_ports(40000, 8008), {{C2S, std::string(2, 'x') + "\x04" + std::string(400, 'x')}},
                  EXCLUDED},
             });
  // The payload is 311 bytes: four header bytes, four filler bytes, the 21-byte XML declaration,
  // 18 spaces, the FDT-Instance tag at offset 47, then 250 spaces. The short row keeps the tag but
  // only 200 bytes, and is excluded.
  std::string fdt = std::string("\x0a\x00\x01\x00", 4) + std::string(4, 'h') + "<?xml version=\"1.0\"?>" + std::string(18, ' ') +
                    "<FDT-Instance>" + std::string(250, ' ');
  check_rows(mod.m, P_FLUTE,
             {
                 {"file delivery table", udp_ports(40000, 4001), {{C2S, fdt}}, CLASSIFIED, P_FLUTE},
                 {"short", udp_ports(40000, 4001), {{C2S, fdt.substr(0, 200)}}, EXCLUDED},
             });
  // A TCP connect line and a UDP 'GND' datagram both classify on 6346, while 'GNUTELLA OK' alone
  // is excluded.
  check_rows(mod.m, P_GNUTELLA,
             {
                 {"connect", tcp_ports(40000, 6346),
                  {{C2S, "GNUTELLA CONNECT/0.6\r\nUser-Agent: Peer/1.2\r\nX-Ultrapeer: False\r\n\r\n"}}, CLASSIFIED,
                  P_GNUTELLA},
                 {"GND datagram", udp_ports(40000, 6346), {{C2S, "GND\x10" + std::string(8, 'g')}}, CLASSIFIED,
                  P_GNUTELLA},
                 {"other", tcp_ports(40000, 6346), {{C2S, "GNUTELLA OK\r\n"}}, EXCLUDED},
             });
  // The announcement must come from source port 17500; the same JSON from 40000 is excluded.
  check_rows(mod.m, P_DROPBOX,
             {
                 {"LAN sync announcement", udp_ports(17500, 17500), {{C2S, R"({"host_int": 1234, "version": [2, 0]})"}},
                  CLASSIFIED, P_DROPBOX},
                 {"other source port", udp_ports(40000, 17500), {{C2S, R"({"host_int": 1234})"}}, EXCLUDED},
             });
  // The greeting comes from the server side. Five unmatched client packets leave the dissector
  // waiting, and a sixth excludes it.
  check_rows(mod.m, P_RSYNC,
             {
                 {"daemon greeting", tcp_ports(40000, 873), {{S2C, "@RSYNCD: 31.0\n"}}, CLASSIFIED, P_RSYNC},
                 {"five other packets wait", tcp_ports(40000, 873), std::vector<Pkt>(5, {C2S, "hullo"}), WAITING},
                 {"six other packets", tcp_ports(40000, 873), std::vector<Pkt>(6, {C2S, "hullo"}), EXCLUDED},
             });
}

TEST(P2p, GnutellaKeepsTheUserAgent) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, tcp_ports(40000, 6346),
           {{C2S, "GNUTELLA CONNECT/0.6\r\nUser-Agent: Peer/1.2\r\nX-Ultrapeer: False\r\n\r\n"}});
  ASSERT_EQ(flow.f->app_protocol, P_GNUTELLA);
  // This is the value of the User-Agent header line, without its CR LF.
  EXPECT_STREQ(flow.f->user_agent, "Peer/1.2");
}

// After classifying, the mining cache holds P_ETHEREUM under the flow's mining key, looked up at
// the flow's time in seconds.
TEST(P2p, EthereumAddsTheHostsToTheMiningCache) {
  WebModule mod;
  Flow peer;
  run_flow(mod.m, peer, tcp_ports(40000, 8008), {{C2S, R"({"id":1,"method":"x","worker":"rig1"})"}});
  ASSERT_EQ(peer.f->app_protocol, P_ETHEREUM);
  uint16_t v = 0;
  EXPECT_TRUE(lumo_lru_cache_find(mod.m->lru[LUMO_LRU_MINING], lumo_mining_cache_key(peer.f), &v, 0,
                                  lumo_flow_time_sec(peer.f)));
  EXPECT_EQ(v, P_ETHEREUM);
}

// The discovery payload that classifies between two ports of 30303 is excluded when sent to
// 255.255.255.255.
TEST(P2p, EthereumDiscoveryToBroadcastIsExcluded) {
  WebModule mod;
  const std::string discovery = std::string(97, 'e') + "\x01" + std::string(20, 'e');
  Flow flow;
  flow.feed(mod.m, ipv4(17, udp(30303, 30303, discovery), 0x0a010001, 0xffffffff));
  EXPECT_NE(flow.f->app_protocol, P_ETHEREUM);
  EXPECT_TRUE(is_excluded(mod.m, flow.f, P_ETHEREUM));
}

}  // namespace
