// Mining pools, Monero, Nano and ZUG, and the mining cache the give-up step
// reads.
#include "rows.h"

using namespace lumo_test;
using namespace lumo_dissect;

namespace {

// A stratum subscribe whose parameter names a zcash miner. The table below expects this to give
// the currency "ZCash", and the cache test reuses it as the pool flow.
const std::string kSubscribe = R"({"id":1,"method":"mining.subscribe","params":["zcash-miner/1.0"]})";

// A null currency means the flow must be excluded from Mining, while "" means Mining with an empty
// currency, as for configure. The JSON must begin at the very first byte with '{', so a leading
// blank or a zero byte after the brace excludes it.
TEST(Mining, StratumCurrencies) {
  WebModule mod;
  struct Case {
    const char *name;
    std::string payload;
    const char *currency;  // null: not Mining
  } cases[] = {
      {"subscribe for a zcash pool", kSubscribe, "ZCash"},
      {"configure", R"({"id":2,"method":"mining.configure","params":[]})", ""},
      {"xmr agent", R"({"login":"x","agent":"xmr-stak-cpu/2.4"})", "ZCash/Monero"},
      {"eth login", R"({"id":1,"method": "eth_submitLogin","params":[]})", "Ethereum"},
      {"blank before the brace", " " + kSubscribe, nullptr},
      {"other JSON", R"({"id":1,"method":"status"})", nullptr},
      {"text after a zero byte", std::string("{\0", 2) + kSubscribe.substr(1), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new Flow, but all cases share the one module and the same endpoints.
    Flow flow;
    run_flow(mod.m, flow, tcp_ports(40000, 3333), {{C2S, c.payload}});
    if (!c.currency) {
      EXPECT_TRUE(is_excluded(mod.m, flow.f, P_MINING));
      EXPECT_NE(flow.f->app_protocol, P_MINING);
      continue;
    }
    EXPECT_EQ(flow.f->app_protocol, P_MINING);
    EXPECT_STREQ(flow.f->p2p_remote.mining_currency, c.currency);
  }
}

// The Levin row needs its first eight bytes exact, and changing the last of them excludes the
// flow. The Nano keepalive is 2 + 4 + 40 = 46 bytes; changing its middle version byte, or cutting
// it to 32 bytes, excludes it.
TEST(Mining, NodeTable) {
  WebModule mod;
  const std::string levin = hex_bytes("0121010101010101 0000000000000000");
  const std::string nano = "RC" + hex_bytes("141312 0f") + std::string(40, 'n');
  check_rows(mod.m, P_MONERO,
             {
                 {"Levin header", tcp_ports(40000, 18080), {{C2S, levin}}, CLASSIFIED, P_MONERO},
                 {"Levin with another flag byte", tcp_ports(40000, 18080), {{C2S, hex_bytes("0121010101010100")}},
                  EXCLUDED},
             });
  check_rows(mod.m, P_NANO,
             {
                 {"Nano keepalive", tcp_ports(40000, 7075), {{C2S, nano}}, CLASSIFIED, P_NANO},
                 {"Nano version 21", tcp_ports(40000, 7075), {{C2S, "RC" + hex_bytes("141513 0f") + std::string(40, 'n')}},
                  EXCLUDED},
                 {"Nano too short", tcp_ports(40000, 7075), {{C2S, nano.substr(0, 32)}}, EXCLUDED},
             });
  check_rows(mod.m, P_ZUG,
             {
                 {"ZUG", udp_ports(40000, 5000), {{C2S, hex_bytes("007a554710 0000")}}, CLASSIFIED, P_ZUG},
                 {"ZUG other type", udp_ports(40000, 5000), {{C2S, hex_bytes("007a554711 0000")}}, EXCLUDED},
             });
}

// The pool flow and the later flow run between the same hosts and differ only in ports. The second
// carries bytes no dissector claims, so only the mining cache can name it at give-up.
TEST(Mining, CacheNamesOtherFlowsBetweenTheHostsAtGiveUp) {
  WebModule mod;
  Flow pool;
  run_flow(mod.m, pool, tcp_ports(40000, 3333), {{C2S, kSubscribe}});
  ASSERT_EQ(pool.f->app_protocol, P_MINING);

  Flow again;
  run_flow(mod.m, again, tcp_ports(40100, 4444), {{C2S, std::string(20, '\xc1')}});
  // Give-up is called directly so that the cache lookup happens now. The confidence then records
  // that the answer came from the partial cache, not from the flow's own bytes.
  lumo_proto_result r = lumo_detection_giveup(mod.m, again.f);
  EXPECT_EQ(r.app_protocol, P_MINING);
  EXPECT_EQ(again.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI_PARTIAL_CACHE));

  // The same exchange over IPv6 is another key: the IPv4 entry does not
  // name it.
  Endpoints v6 = tcp_ports(40100, 4444);
  // Only the address family changes here, so a key differing only by IPv6 must miss the IPv4
  // entry.
  v6.v6 = true;
  Flow other;
  run_flow(mod.m, other, v6, {{C2S, std::string(20, '\x9c')}});
  EXPECT_NE(lumo_detection_giveup(mod.m, other.f).app_protocol, P_MINING);
  EXPECT_NE(lumo_mining_cache_key(other.f), lumo_mining_cache_key(again.f));
}

}  // namespace
