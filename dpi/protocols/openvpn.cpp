// OpenVPN: a strict check of the control-channel handshake (hard resets,
// session ids and the acknowledgement that echoes the peer's session id) and,
// behind a knob, an opcode-statistics heuristic for obfuscated deployments.
// Over TCP every record carries a 2-byte length; the heuristic walks the
// records of a segment and carries a record cut by the segment's end over to
// the direction's next segment.
#include "tunnels.h"

using namespace lumo_tunnels;

namespace {

enum : uint8_t { UNDECIDED = 0, NO = 1, YES = 2 };

auto &state(lumo_flow_struct *flow) { return flow->tunnels.openvpn; }

bool is_hard_reset(uint8_t op) { return op == 0x08 || op == 0x10 || op == 0x38 || op == 0x40 || op == 0x50; }
bool is_handshake_opcode(uint8_t op) {
  return is_hard_reset(op) || op == 0x20 || op == 0x28 || op == 0x58;
}

uint64_t read_session(const PayloadView &r, size_t off) {
  uint64_t v = 0;
  PayloadView s;
  if (r.exact(off, 8, s)) memcpy(&v, s.data(), 8);
  return v;
}

// A verdict that waits for more packets unless the flow is already long.
uint8_t no_when_long(const lumo_flow_struct *flow) { return flow->payload_packets > 5 ? NO : UNDECIDED; }

// The acknowledgement of a server hard reset: its array of acknowledged
// packet ids is followed by the session id of the peer, which must be the
// one recorded for the other direction. r is the record from its opcode on.
uint8_t acknowledgement_test(lumo_flow_struct *flow, const PayloadView &r, uint8_t op, int dir) {
  const uint16_t other_packets = flow->payload_packets_by_direction[1 - dir];
  if (other_packets == 0 || (op != 0x40 && op != 0x10)) return no_when_long(flow);
  const size_t h = r.size();
  size_t at = 9;
  bool plain = true;
  if (h >= 33) {
    if (r.be32(29) == 1) {
      if (!(29 + 8 < h)) return no_when_long(flow);
      at = 37;
      plain = false;
    } else if (r.be32(25) == 1) {
      if (!(25 + 8 < h)) return no_when_long(flow);
      at = 33;
      plain = false;
    }
  } else if (h >= 29 && r.be32(25) == 1) {
    return no_when_long(flow);
  }
  if (plain && r.u8(9) != 0) {
    const bool b10 = r.u8(10) != 0, b11 = r.u8(11) != 0;
    if ((b10 && b11) || ((b10 != b11) && r.u8(12) != 0)) return no_when_long(flow);
  }
  const size_t count = r.u8(at);
  if (count == 0) return no_when_long(flow);
  const size_t peer = at + 4 * count + 1;
  // The peer's session id is compared only where the record holds it whole.
  if (!(peer + 7 < h)) return NO;
  return read_session(r, peer) == state(flow).session[1 - dir] ? YES : NO;
}

uint8_t handshake_check(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p, bool tcp) {
  const size_t len = p.size();
  if (len < (tcp ? 16u : 14u)) return NO;
  const PayloadView r = p.sub(tcp ? 2 : 0);
  const uint8_t raw = r.u8(0), op = raw & 0xf8;
  if ((raw & 0x07) != 0 || !is_handshake_opcode(op)) return NO;
  const int dir = packet_direction(m);
  const uint16_t mine = flow->payload_packets_by_direction[dir], other = flow->payload_packets_by_direction[1 - dir];
  const uint64_t session = read_session(r, 1);
  auto &s = state(flow);
  if (mine == 1) {
    if (!is_hard_reset(op) || len >= 1200 || (tcp && p.be16(0) != len - 2)) return NO;
    s.session[dir] = session;
    return acknowledgement_test(flow, r, op, dir);
  }
  if (is_hard_reset(op) && len >= 1200) return NO;
  if (mine < 2) {
    s.session[dir] = session;
    return acknowledgement_test(flow, r, op, dir);
  }
  if (session != s.session[dir]) return NO;
  if (other >= 2 || (other == 0 && mine >= 4)) return YES;
  return acknowledgement_test(flow, r, op, dir);
}

uint8_t heuristic_check(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p, bool tcp) {
  if (!(m->cfg.openvpn_heuristics & 0x01)) return NO;
  if (lumo_flow_ip_proto_usable(flow)) return NO;
  const size_t len = p.size();
  if (!tcp) return len >= 14 ? static_cast<uint8_t>(lumo_openvpn_heuristic_step(m, flow, p.u8(0))) : uint8_t{NO};
  uint16_t &skip = state(flow).skip[packet_direction(m)];
  size_t at = 0;
  if (skip) {
    if (skip >= len) {
      skip = static_cast<uint16_t>(skip - len);
      return UNDECIDED;
    }
    at = skip;
    skip = 0;
  }
  if (len - at < 3) return NO;
  while (len - at >= 3) {
    const size_t record = p.be16(at);
    if (record < 14 || record > 6000) return NO;
    const int step = lumo_openvpn_heuristic_step(m, flow, p.u8(at + 2));
    if (step > 0) return static_cast<uint8_t>(step);
    const size_t end = at + 2 + record;
    if (end > len) {
      skip = static_cast<uint16_t>(end - len);
      return UNDECIDED;
    }
    at = end;
  }
  return UNDECIDED;
}

void search_openvpn(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t stun_cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  const PayloadView p = PayloadView::of_packet(m);
  const bool tcp = m->packet.tcp_header != nullptr;
  if (p.size() > 10 && p.eq_at(tcp ? 6 : 4, stun_cookie, 4)) return exclude(m, flow, P_OPENVPN);
  auto &s = state(flow);
  if (s.handshake == UNDECIDED) s.handshake = handshake_check(m, flow, p, tcp);
  if (s.heuristic == UNDECIDED && s.handshake != YES) s.heuristic = heuristic_check(m, flow, p, tcp);
  const bool by_ip = m->cfg.openvpn_subclassification_by_ip != 0;
  if (s.handshake == YES) return classify_vpn(m, flow, P_OPENVPN, by_ip, 0, LUMO_CONFIDENCE_DPI);
  if (s.heuristic == YES) {
    classify_vpn(m, flow, P_OPENVPN, by_ip, 0, LUMO_CONFIDENCE_DPI_AGGRESSIVE);
    lumo_set_risk(m, flow, R_OBFUSCATED_TRAFFIC, "Obfuscated OpenVPN");
    return;
  }
  if (s.handshake == NO && s.heuristic == NO) exclude(m, flow, P_OPENVPN);
}

}  // namespace

int lumo_openvpn_heuristic_step(lumo_detection_module *m, lumo_flow_struct *flow, uint8_t opcode) {
  auto &s = state(flow);
  s.heuristic_calls++;
  const uint8_t op = opcode & 0xf8;
  const int dir = packet_direction(m);
  const uint16_t mine = flow->payload_packets_by_direction[dir], other = flow->payload_packets_by_direction[1 - dir];
  if (mine == 1) {
    s.first_opcode[dir] = op;
    return other > 0 && s.first_opcode[1 - dir] == op ? 1 : 0;
  }
  if (op == s.first_opcode[dir]) return s.opcode_count >= 1 ? 1 : 0;
  if (other == 0 || op == s.first_opcode[1 - dir]) return 1;
  if (s.opcode_count == 4) {
    if (op != s.opcodes[3]) return 1;
  } else {
    bool stored = false;
    for (uint8_t i = 0; i < s.opcode_count; i++) stored |= s.opcodes[i] == op;
    if (!stored) s.opcodes[s.opcode_count++] = op;
  }
  if (s.heuristic_calls < m->cfg.openvpn_heuristics_num_msgs) return 0;
  return mine > 0 && other > 0 && s.opcode_count >= 2 ? 2 : 1;
}

void lumo_openvpn_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("OpenVPN", m, search_openvpn, kTcpOrUdp, 1, P_OPENVPN);
}
