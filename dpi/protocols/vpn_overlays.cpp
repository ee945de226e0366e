// VPN and overlay-network dissectors that decide from one packet or a short
// exchange: Mudfish, Nebula, NetMotion, PPTP, Tailscale, Teredo, UltraSurf,
// VXLAN, WireGuard and Yggdrasil.
#include "tunnels.h"

using namespace lumo_tunnels;

namespace {

void search_mudfish(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t hello[7] = {0x55, 0x4e, 0x20, 0x76, 0x32, 0x0d, 0x0a};
  const PayloadView p = PayloadView::of_packet(m);
  if (m->packet.udp_header) {
    const uint16_t sp = source_port(m), dp = dest_port(m);
    const bool in_range = (sp >= 10000 && sp <= 10010) || (dp >= 10000 && dp <= 10010);
    if (in_range && p.size() == 1 && p.u8(0) == 'P') {
      // The first such datagram alone is too weak a sign.
      if (flow->payload_packets > 1) classify(m, flow, P_MUDFISH);
      return;
    }
  } else if (p.size() == 7 && p.eq_at(0, hello, 7)) {
    return classify(m, flow, P_MUDFISH);
  }
  exclude(m, flow, P_MUDFISH);
}

void search_nebula(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t b0 = p.u8(0), type = b0 >> 4, subtype = p.u8(1);
  bool header = p.size() >= 16 && (b0 & 0x0f) == 1 && b0 <= 0x6f && subtype <= 1 && p.be16(2) == 0;
  if (header && (type == 2 || type == 3 || type == 5 || type == 6) && subtype != 0) header = false;
  if (!header) return exclude(m, flow, P_NEBULA);
  const uint64_t counter = static_cast<uint64_t>(p.be32(8)) << 32 | p.be32(12);
  if (p.be32(4) != 0 && counter == 1) return exclude(m, flow, P_NEBULA);
  if (counter == flow->payload_packets) return classify(m, flow, P_NEBULA);
  exclude(m, flow, P_NEBULA);
}

// Each direction repeats its own pair of values; the two directions' pairs
// differ in both halves.
void search_netmotion(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size(), declared = p.be16(0);
  if (!(len > 15 && p.u8(2) == 'L' && p.u8(3) < 2 && declared > 15 && declared <= len))
    return exclude(m, flow, P_NETMOTION);
  auto &s = flow->tunnels.netmotion;
  settle_pairs(m, flow, P_NETMOTION, repeated_pairs(s.state, s.word, s.value, packet_direction(m), p.be16(4), p.be32(12)));
}

void search_pptp(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t magic[4] = {0x1a, 0x2b, 0x3c, 0x4d};
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() > 9 && p.be16(0) == p.size() && p.be16(2) == 1 && p.eq_at(4, magic, 4) && p.be16(8) == 1)
    return classify(m, flow, P_PPTP);
  exclude(m, flow, P_PPTP);
}

void search_tailscale(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t magic[6] = {0x54, 0x53, 0xf0, 0x9f, 0x92, 0xac};
  const PayloadView p = PayloadView::of_packet(m);
  if (port_is(m, 41641) && p.size() > 6 && p.eq_at(0, magic, 6)) return classify(m, flow, P_TAILSCALE);
  exclude(m, flow, P_TAILSCALE);
}

void search_teredo(lumo_detection_module *m, lumo_flow_struct *flow) {
  const uint8_t *ip = m->packet.ipv4_header;
  const bool multicast = ip && (ip[16] & 0xf0) == 0xe0;
  if (ip && port_is(m, 3544) && !multicast && m->packet.payload_length > 39) return classify(m, flow, P_TEREDO);
  exclude(m, flow, P_TEREDO);
}

void search_ultrasurf(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t magic[8] = {0xcc, 0x1c, 0x30, 0x41, 0x5b, 0xa4, 0x38, 0x66};
  if (PayloadView::of_packet(m).eq_at(0, magic, 8)) return classify(m, flow, P_ULTRASURF);
  exclude(m, flow, P_ULTRASURF);
}

void search_vxlan(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t flags[4] = {0x08, 0, 0, 0};
  const PayloadView p = PayloadView::of_packet(m);
  if (dest_port(m) == 4789 && p.size() > 7 && p.eq_at(0, flags, 4) && p.u8(7) == 0)
    return classify(m, flow, P_VXLAN, P_VXLAN);
  exclude(m, flow, P_VXLAN);
}

void classify_wireguard(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t sub) {
  classify_vpn(m, flow, P_WIREGUARD, m->cfg.wireguard_subclassification_by_ip != 0, sub, LUMO_CONFIDENCE_DPI);
}

// Handshake messages carry the sender's index and echo the peer's as
// receiver index; transport data carries the receiver's index, which stays
// the same for each direction.
void search_wireguard(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len < 32 || p.u8(1) || p.u8(2) || p.u8(3)) return exclude(m, flow, P_WIREGUARD);
  auto &s = flow->tunnels.wireguard;
  const int dir = packet_direction(m);
  const bool by_ip = m->cfg.wireguard_subclassification_by_ip != 0;
  switch (p.u8(0)) {
    case 1:
      if (len != 148 && len != 204) return exclude(m, flow, P_WIREGUARD);
      s.index[dir] = p.le32(4);
      s.state = static_cast<uint8_t>(dir + 1);
      if (flow->processed_packets < 2) return;
      return classify_wireguard(m, flow, 0);
    case 2:
      if (len != 92 && len != 100) return exclude(m, flow, P_WIREGUARD);
      if (s.state + dir != 2) return;
      if (p.le32(8) != s.index[1 - dir]) return exclude(m, flow, P_WIREGUARD);
      return classify_wireguard(m, flow, len == 100 && by_ip ? P_TUNNELBEAR : 0);
    case 3:
      if (len != 64) return exclude(m, flow, P_WIREGUARD);
      if (s.state + dir != 2) return;
      if (p.le32(4) != s.index[1 - dir]) return exclude(m, flow, P_WIREGUARD);
      return classify_wireguard(m, flow, 0);
    case 4: {
      flow->port_guess = P_WIREGUARD;
      const uint32_t receiver = p.le32(4);
      if (s.state == 0) {
        s.index[dir] = receiver;
        s.state = dir == 0 ? 3 : 4;
        return;
      }
      if ((s.state == 4 && dir == 0) || (s.state == 3 && dir == 1)) {
        s.index[dir] = receiver;
        s.state = 5;
        return;
      }
      if (s.state != 5) return;
      if (receiver == s.index[dir]) return classify_wireguard(m, flow, 0);
      return exclude(m, flow, P_WIREGUARD);
    }
    default:
      exclude(m, flow, P_WIREGUARD);
  }
}

void classify_yggdrasil(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol)
    lumo_set_detected_protocol_keep_master(m, flow, P_YGGDRASIL, LUMO_CONFIDENCE_DPI);
  else
    classify(m, flow, P_YGGDRASIL);
}

void search_yggdrasil(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol == P_HTTP || flow->master_protocol == P_HTTP) {
    lumo_parse_packet_lines(m, flow);
    for (uint16_t i = 0; i < m->packet.line_count && i < LUMO_MAX_PACKET_LINES; i++) {
      const PayloadView line = view_of(m->packet.lines[i]);
      const size_t n = line.size();
      if (n > 21 && line.starts_with_nocase("Sec-Websocket-Protocol") && line.eq_at_nocase(n - 6, "ygg-ws"))
        return classify_yggdrasil(m, flow);
    }
    exclude(m, flow, P_YGGDRASIL);
  }
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() >= 5 && p.starts_with("meta") && p.u8(4) == 0) return classify_yggdrasil(m, flow);
  exclude(m, flow, P_YGGDRASIL);
}

}  // namespace

void lumo_mudfish_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Mudfish", m, search_mudfish, kTcpOrUdp, 1, P_MUDFISH);
}
void lumo_nebula_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Nebula", m, search_nebula, kUdp, 1, P_NEBULA);
}
void lumo_netmotion_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("NetMotion", m, search_netmotion, kUdp, 1, P_NETMOTION);
}
void lumo_pptp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("PPTP", m, search_pptp, kTcp, 1, P_PPTP);
}
void lumo_tailscale_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Tailscale", m, search_tailscale, kUdp, 1, P_TAILSCALE);
}
void lumo_teredo_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TEREDO", m, search_teredo, kUdpV4, 1, P_TEREDO);
}
void lumo_ultrasurf_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("UltraSurf", m, search_ultrasurf, kTcp, 1, P_ULTRASURF);
}
void lumo_vxlan_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("VXLAN", m, search_vxlan, kUdp, 1, P_VXLAN);
}
void lumo_wireguard_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("WireGuard", m, search_wireguard, kUdp, 1, P_WIREGUARD);
}
void lumo_yggdrasil_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Yggdrasil", m, search_yggdrasil, kTcp, 1, P_YGGDRASIL);
}
