// BitTorrent: the handshake and its info hash, uTP, DHT, the exclusions and
// the peer cache that names later flows between the same peers.
#include "rows.h"

using namespace lumo_test;

namespace {

const std::string kHash = "\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe\x11\x22\x33\x44";

// The 68-byte peer-wire handshake: length byte, protocol string, 8 reserved
// bytes, info hash, peer id.
std::string handshake() {
  return std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0') + kHash + "-XX0001-abcdefghijkl";
}

// A uTP header: type and version, first extension, connection id, time
// stamp, time-stamp difference, window, sequence and ack numbers.
std::string utp(uint8_t type_version, uint8_t ext, uint32_t diff = 7, uint32_t window = 0x10000,
                uint32_t stamp = 0x12345678) {
  std::string h;
  h += static_cast<char>(type_version);
  h += static_cast<char>(ext);
  h += "\x12\x34";
  for (uint32_t v : {stamp, diff, window}) {
    for (int s = 24; s >= 0; s -= 8) h += static_cast<char>(v >> s);
  }
  h += std::string("\x00\x01\x00\x02", 4);
  return h;
}

std::string hash_of(const lumo_flow_struct *f) {
  return std::string(reinterpret_cast<const char *>(f->p2p_remote.bittorrent_hash), 20);
}

TEST(BitTorrent, Table) {
  // Without the peer cache, so that rows do not classify each other.
  WebModule mod({{nullptr, "lru.bittorrent.size", "0"}});
  const std::string data = utp(0x01, 0) + "payload bytes";
  // Extension chain whose length byte runs past the end of the datagram.
  const std::string bad_chain = utp(0x01, 1) + std::string("\x00\xf0", 2) + "payload";
  const std::string good_chain = utp(0x01, 1) + std::string("\x00\x02", 2) + "xxpayload";
  check_rows(mod.m, lumo_dissect::P_BITTORRENT,
             {
                 {"handshake", tcp_ports(40000, 6881), {{C2S, handshake()}}, CLASSIFIED, 37},
                 {"handshake without length byte on the second packet",
                  tcp_ports(40000, 7000),
                  {{C2S, "x"}, {S2C, handshake().substr(1)}},
                  CLASSIFIED,
                  37},
                 // Teredo's dissector, registered earlier, claims port 3544 first.
                 {"handshake from UDP port 3544", udp_ports(3544, 40000), {{C2S, handshake()}}, CLASSIFIED, 214},
                 {"UDP to a port below 1024", udp_ports(40000, 53), {{C2S, handshake()}}, EXCLUDED},
                 {"uTP DATA, two packets", udp_ports(40000, 50000), {{C2S, data}, {C2S, data}}, WAITING},
                 {"uTP DATA, third packet",
                  udp_ports(40000, 50000),
                  {{C2S, data}, {C2S, data}, {C2S, data}},
                  CLASSIFIED,
                  37},
                 {"uTP SYN", udp_ports(40000, 50000), {{C2S, utp(0x41, 0, 0)}}, CLASSIFIED, 37},
                 {"uTP DATA with an extension",
                  udp_ports(40000, 50000),
                  {{C2S, good_chain}, {C2S, good_chain}, {C2S, good_chain}},
                  CLASSIFIED,
                  37},
                 {"uTP extension longer than the datagram",
                  udp_ports(40000, 50000),
                  {{C2S, bad_chain}, {C2S, bad_chain}, {C2S, bad_chain}},
                  WAITING},
                 {"DHT query", udp_ports(40000, 50000), {{C2S, "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe"}},
                  CLASSIFIED, 37},
                 {"random datagrams", udp_ports(40000, 50000),
                  {{C2S, std::string(40, '\x7f')}, {C2S, std::string(40, '\x7f')}, {C2S, std::string(40, '\x7f')},
                   {C2S, std::string(40, '\x7f')}, {C2S, std::string(40, '\x7f')}},
                  EXCLUDED},
             });
}

// A DHT key anywhere in a datagram that is no uTP packet names the flow; the
// same bytes with the key broken do not.
TEST(BitTorrent, DhtKeysAnywhereInADatagram) {
  WebModule mod({{nullptr, "lru.bittorrent.size", "0"}});
  const std::string fill(24, 'z');
  std::vector<Row> rows;
  std::vector<std::string> names;
  names.reserve(16);
  for (const char *key : {":target20:", ":find_node1:", "d1:ad2:id20:", ":info_hash20:", ":filter64", "d1:rd2:id20:"}) {
    names.push_back(std::string(key) + " inside");
    rows.push_back({names.back().c_str(), udp_ports(40000, 50000), {{C2S, fill + key + "zz"}}, CLASSIFIED, 37});
    names.push_back(std::string(key) + " ending the datagram");
    rows.push_back({names.back().c_str(), udp_ports(40000, 50000), {{C2S, fill + ":" + key}}, CLASSIFIED, 37});
  }
  rows.push_back({"keys cut short", udp_ports(40000, 50000),
                  {{C2S, fill + ":target2:find_node:d1:ad2:id2:info_hash2:filter6" + fill}}, WAITING});
  check_rows(mod.m, lumo_dissect::P_BITTORRENT, rows);
}

TEST(BitTorrent, InfoHashTakenOnlyWhenInsideThePayload) {
  WebModule mod;
  Flow whole;
  run_flow(mod.m, whole, tcp_ports(40000, 6881), {{C2S, handshake()}});
  EXPECT_EQ(hash_of(whole.f), kHash);
  EXPECT_EQ(whole.f->extra_dissection, nullptr);

  // Cut inside the hash: classified, no hash yet, the grabber takes it from
  // the next packet that carries one.
  Flow cut;
  run_flow(mod.m, cut, tcp_ports(40000, 6881), {{C2S, handshake().substr(0, 40)}});
  EXPECT_EQ(cut.f->app_protocol, 37);
  EXPECT_EQ(hash_of(cut.f), std::string(20, '\0'));
  EXPECT_NE(cut.f->extra_dissection, nullptr);
  Flow later;
  run_flow(mod.m, later, tcp_ports(40000, 6881), {{C2S, handshake().substr(0, 40)}, {S2C, handshake()}});
  EXPECT_EQ(hash_of(later.f), kHash);

  // uTP DATA carrying the handshake: hash taken from the datagram.
  Flow u;
  run_flow(mod.m, u, udp_ports(40000, 50000), {{C2S, utp(0x01, 0) + handshake()}});
  EXPECT_EQ(u.f->app_protocol, 37);
  EXPECT_EQ(hash_of(u.f), kHash);

  WebModule off({{"bittorrent", "metadata.hash", "disable"}});
  Flow none;
  run_flow(off.m, none, tcp_ports(40000, 6881), {{C2S, handshake()}});
  EXPECT_EQ(none.f->app_protocol, 37);
  EXPECT_EQ(hash_of(none.f), std::string(20, '\0'));
  EXPECT_EQ(none.f->extra_dissection, nullptr);
}

TEST(BitTorrent, TrackerRequests) {
  WebModule mod;
  const std::string tail = " HTTP/1.1\r\nHost: tracker.example.test\r\nUser-Agent: curl/8\r\n\r\n";
  std::string enc;
  for (int i = 0; i < 20; i++) enc += "%4" + std::string(1, "0123456789abcdef"[i % 16]);
  std::string cut_enc;
  for (int i = 0; i < 14; i++) cut_enc += "%41";
  struct Case {
    const char *name;
    std::string request;
    bool bittorrent;
  } cases[] = {
      {"encoded info_hash", "GET /announce?info_hash=" + enc + "&port=6881" + tail, true},
      {"raw info_hash", "GET /announce?x=1&info_hash=ABCDEFGHIJKLMNOPQRST&port=1" + tail, true},
      {"bad escape", "GET /announce?info_hash=%zz" + enc + tail, false},
      // Runs out of payload before 20 characters: no match, no read past it.
      {"info_hash cut by the payload end", "GET /announce?info_hash=" + cut_enc, false},
      {"client user agent", "GET /x HTTP/1.1\r\nHost: h.test\r\nUser-Agent: BTWebClient/3\r\n\r\n" + std::string(40, 'a'),
       true},
      {"tracker host", "GET /a HTTP/1.1\r\nHost: announce:6969\r\nAccept: */*\r\n\r\n", true},
      {"web seed", "GET /webseed?info_hash=" + enc + tail, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    run_flow(mod.m, flow, tcp_ports(40000, 6969), {{C2S, c.request}});
    EXPECT_EQ(flow.f->app_protocol == 37, c.bittorrent) << flow.f->app_protocol;
  }
}

TEST(BitTorrent, PeerCacheNamesLaterFlows) {
  WebModule mod;
  Flow first;
  run_flow(mod.m, first, tcp_ports(40000, 6881), {{C2S, handshake()}});
  ASSERT_EQ(first.f->app_protocol, 37);

  // Same client, ports +0..+2, to another server port: from the cache once
  // the dissector runs out of packets to look at.
  std::vector<Pkt> junk(6, {C2S, std::string(30, '\xc1')});
  for (uint16_t port : {40000, 40001, 40002}) {
    SCOPED_TRACE(port);
    Flow next;
    run_flow(mod.m, next, tcp_ports(port, 443), junk);
    EXPECT_EQ(next.f->app_protocol, 37);
    EXPECT_EQ(next.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI_CACHE));
  }

  // A flow the cache does not know: excluded.
  Flow other;
  Endpoints e = tcp_ports(40000, 443);
  e.v6 = true;
  run_flow(mod.m, other, e, junk);
  EXPECT_NE(other.f->app_protocol, 37);
  EXPECT_TRUE(lumo_dissect::is_excluded(mod.m, other.f, 37));

  // Keys come from the flow's own endpoints: a handshake sent by the server
  // still caches the client's.
  WebModule fresh;
  Flow reply_first;
  run_flow(fresh.m, reply_first, tcp_ports(41000, 6881), {{S2C, handshake()}});
  ASSERT_EQ(reply_first.f->app_protocol, 37);
  uint16_t v = 0;
  EXPECT_TRUE(lumo_lru_cache_find(fresh.m->lru[LUMO_LRU_BITTORRENT], lumo_bittorrent_key_addr_port(reply_first.f, 1, 2),
                                  &v, 0, lumo_flow_time_sec(reply_first.f)));
  EXPECT_EQ(v, 37);
}

}  // namespace
