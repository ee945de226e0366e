// OpenVPN: the handshake check over UDP and TCP and the opcode heuristic
// with records cut across TCP segments.
#include "rows.h"
#include "tunnels.h"

using namespace lumo_test;
using namespace lumo_tunnels;

namespace {

const std::string kClientSession = hex_bytes("1111111111111111");
const std::string kServerSession = hex_bytes("2222222222222222");

// A control record without tls-auth: opcode, session id, the acknowledged
// packet ids and, when there are any, the peer's session id; then the
// record's own packet id.
std::string control(uint8_t opcode, const std::string &session, const std::string &acked_peer = "",
                    size_t padding = 0) {
  std::string r(1, static_cast<char>(opcode));
  r += session;
  if (acked_peer.empty()) {
    r += '\0';
  } else {
    r += '\x01' + std::string(4, '\0') + acked_peer;
  }
  r += std::string(4, '\0') + std::string(padding, 'x');
  return r;
}

std::string framed(const std::string &record) {
  return std::string(1, static_cast<char>(record.size() >> 8)) + static_cast<char>(record.size() & 0xff) + record;
}

std::string stun_like() { return hex_bytes("000100082112a442") + std::string(12, 's'); }

TEST(OpenVpn, HandshakeTable) {
  WebModule mod;
  const std::string client = control(0x38, kClientSession), server = control(0x40, kServerSession, kClientSession);
  const std::string stranger = control(0x40, kServerSession, hex_bytes("3333333333333333"));
  check_rows(mod.m, P_OPENVPN,
             {
                 {"udp hard resets echo the client's session", udp_ports(40000, 1194), {{C2S, client}, {S2C, server}},
                  CLASSIFIED, P_OPENVPN},
                 {"tcp hard resets echo the client's session", tcp_ports(40000, 1194),
                  {{C2S, framed(client)}, {S2C, framed(server)}}, CLASSIFIED, P_OPENVPN},
                 {"client hard reset alone waits", udp_ports(40000, 1194), {{C2S, client}}, WAITING},
                 {"server acknowledges another session", udp_ports(40000, 1194), {{C2S, client}, {S2C, stranger}},
                  EXCLUDED},
                 {"first hard reset of 1200 bytes", udp_ports(40000, 1194),
                  {{C2S, control(0x38, kClientSession, "", 1200 - 14)}}, EXCLUDED},
                 {"non-zero key id", udp_ports(40000, 1194), {{C2S, control(0x39, kClientSession)}}, EXCLUDED},
                 {"stun magic cookie", udp_ports(40000, 1194), {{C2S, stun_like()}}, EXCLUDED},
                 {"tcp record length disagrees", tcp_ports(40000, 1194), {{C2S, "\x00\x20" + client}}, EXCLUDED},
                 // The acknowledgement count promises a peer id past the
                 // record's end: it is not read.
                 {"acknowledged peer cut short", udp_ports(40000, 1194),
                  {{C2S, client}, {S2C, control(0x40, kServerSession, kClientSession).substr(0, 20)}}, EXCLUDED},
             });
}

// Records of one direction's segments: each row's records are framed and
// concatenated, then cut at the given lengths into segments.
std::vector<Pkt> segments(Dir d, const std::vector<std::string> &records, const std::vector<size_t> &cuts = {}) {
  std::string all;
  for (const std::string &r : records) all += framed(r);
  std::vector<Pkt> out;
  size_t at = 0;
  for (size_t cut : cuts) {
    out.push_back({d, all.substr(at, cut)});
    at += cut;
  }
  if (at < all.size()) out.push_back({d, all.substr(at)});
  return out;
}

std::vector<Pkt> obfuscated_tcp(bool cut_records) {
  const std::string s = std::string(8, 'k');
  std::vector<Pkt> flow;
  auto add = [&](std::vector<Pkt> more) { flow.insert(flow.end(), more.begin(), more.end()); };
  // The client's first segment carries two records, which the handshake
  // check refuses; only the heuristic decides.
  add(segments(C2S, {control(0x38, s), control(0x38, s)}));
  add(segments(S2C, {control(0x40, s)}));
  for (int round = 0; round < 4; round++) {
    const uint8_t op = round == 0 ? 0x20 : 0x48;
    if (cut_records && round == 1) {
      // A 40-byte record split 5 / 37 bytes, then a whole one.
      add(segments(C2S, {control(op, s, "", 26), control(op, s)}, {5}));
    } else {
      add(segments(C2S, {control(op, s, "", 10)}));
    }
    add(segments(S2C, {control(op, s, "", 10)}));
  }
  return flow;
}

TEST(OpenVpn, HeuristicTable) {
  WebModule on({{"openvpn", "dpi.heuristics", "0x01"}});
  check_rows(on.m, P_OPENVPN,
             {
                 {"opcode statistics", tcp_ports(40000, 443), obfuscated_tcp(false), CLASSIFIED, P_OPENVPN, 0, "",
                  LUMO_CONFIDENCE_DPI_AGGRESSIVE},
                 {"a record cut by the segment's end", tcp_ports(40000, 443), obfuscated_tcp(true), CLASSIFIED,
                  P_OPENVPN, 0, "", LUMO_CONFIDENCE_DPI_AGGRESSIVE},
                 {"record length out of range", tcp_ports(40000, 443), {{C2S, "\x00\x05" + std::string(10, 'z')}},
                  EXCLUDED},
             });
  WebModule off;
  check_rows(off.m, P_OPENVPN,
             {{"heuristic off", tcp_ports(40000, 443), obfuscated_tcp(false), EXCLUDED}});
}

TEST(OpenVpn, HeuristicRaisesObfuscationRisk) {
  WebModule mod({{"openvpn", "dpi.heuristics", "0x01"}});
  Flow flow;
  run_flow(mod.m, flow, tcp_ports(40000, 443), obfuscated_tcp(false));
  ASSERT_EQ(flow.f->app_protocol, P_OPENVPN);
  EXPECT_TRUE(lumo_flow_risk_is_set(flow.f, R_OBFUSCATED_TRAFFIC));
  EXPECT_NE(risk_text(flow.f).find("Obfuscated OpenVPN"), std::string::npos) << risk_text(flow.f);
}

// A record that claims more bytes than the following segments hold: the
// carried-over count shrinks with each segment and never reads past one.
TEST(OpenVpn, LongRecordSkipsWholeSegments) {
  WebModule mod({{"openvpn", "dpi.heuristics", "0x01"}});
  Flow flow;
  std::vector<Pkt> packets = {{C2S, "\x17\x70" + control(0x38, std::string(8, 'k'))}};
  for (int i = 0; i < 4; i++) packets.push_back({C2S, std::string(1000, 'y')});
  run_flow(mod.m, flow, tcp_ports(40000, 443), packets);
  EXPECT_FALSE(is_excluded(mod.m, flow.f, P_OPENVPN));
  EXPECT_EQ(flow.f->tunnels.openvpn.skip[packet_direction(mod.m)], 6002u - 16 - 4000);
}

}  // namespace
