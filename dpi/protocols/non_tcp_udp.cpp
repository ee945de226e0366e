// Flows of IP protocols other than TCP and UDP, named by the protocol number,
// with plausibility checks of ICMP and ICMPv6 messages. Offered every packet
// of such flows; it decides on the first and then steps aside.
#include "streaming.h"

using namespace lumo_dissect;
using namespace lumo_dissect::streaming;

namespace {

constexpr uint32_t kIpAny = LUMO_SEL_IPV4_OR_IPV6;

uint16_t protocol_of(uint8_t ip_protocol) {
  switch (ip_protocol) {
    case 1: return P_ICMP;
    case 2: return P_IGMP;
    case 4: return P_IP_IN_IP;
    case 8: return P_EGP;
    case 47: return P_GRE;
    case 50: return P_ESP;
    case 51: return P_AH;
    case 58: return P_ICMPV6;
    case 89: return P_IP_OSPF;
    case 103: return P_IP_PIM;
    case 112: return P_VRRP;
    case 113: return P_PGM;
    case 132: return P_SCTP;
    default: return 0;
  }
}

void too_short(lumo_detection_module *m, lumo_flow_struct *flow, size_t len) {
  set_risk_info(m, flow, R_MALFORMED_PACKET, 64, "Packet too short (%d vs %u)", static_cast<int>(len), 8u);
}

void bad_type(lumo_detection_module *m, lumo_flow_struct *flow, uint8_t type, uint8_t code) {
  set_risk_info(m, flow, R_MALFORMED_PACKET, 64, "Invalid type (%u)/code(%u)", static_cast<unsigned>(type),
                static_cast<unsigned>(code));
}

// Whether the capture holds the whole ICMP message the IPv4 header announces:
// a message cut by the snapshot length cannot have its checksum verified.
bool whole_message_captured(const lumo_detection_module *m) {
  const lumo_packet_struct &pkt = m->packet;
  if (!pkt.ipv4_header) return true;
  const PayloadView ip(pkt.ipv4_header, pkt.l3_length);
  return ip.be16(2) <= pkt.l3_length;
}

// Checks run on what was captured only: the engine's payload never reaches
// past the capture, whatever the IP header claims.
void check_icmp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() < 8) return too_short(m, flow, p.size());
  const uint8_t type = p.u8(0), code = p.u8(1);
  if ((type >= 44 && type <= 252) || code > 15) bad_type(m, flow, type, code);
  if (p.size() >= 9 && m->cfg.compute_entropy && !(flow->flow_flags & LUMO_FLOW_ENTROPY_DONE)) {
    const PayloadView body = p.sub(8);
    flow->entropy = lumo_shannon_entropy(body.data(), body.size());
    lumo_check_payload_entropy(m, flow);
  }
  if (whole_message_captured(m) && lumo_ip_checksum(p.data(), p.size()) != 0)
    lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid ICMP checksum");
}

void check_icmpv6(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() < 8) return too_short(m, flow, p.size());
  const uint8_t type = p.u8(0), code = p.u8(1);
  const bool known = ((type <= 4 || (type >= 128 && type <= 254)) && code < 156) || type == 255;
  if (!known) bad_type(m, flow, type, code);
}

void search_in_non_tcp_udp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const uint16_t id = protocol_of(flow->l4_protocol);
  if (id && lumo_is_proto_enabled(m, id)) {
    classify(m, flow, id);
    if (id == P_ICMP) check_icmp(m, flow);
    if (id == P_ICMPV6) check_icmpv6(m, flow);
  }
  // Registered under several ids, any of which may be disabled: the index the
  // dispatcher called is this dissector's own.
  lumo_exclude_dissector(m, flow, m->current_dissector_idx, __FILE__, __func__, __LINE__);
}

}  // namespace

void lumo_non_tcp_udp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Non_TCP_UDP", m, search_in_non_tcp_udp, kIpAny, 13, P_ESP, P_AH, P_GRE, P_ICMP, P_IGMP,
                          P_EGP, P_SCTP, P_PGM, P_IP_OSPF, P_IP_IN_IP, P_ICMPV6, P_IP_PIM, P_VRRP);
}
