// The tunnels, VPNs, overlays and OpenVPN dissectors: their ids, init functions and the hooks the engine
// calls for every flow.
#pragma once

#include "dissector.h"

namespace lumo_tunnels {

using namespace lumo_dissect;

enum : uint16_t {
  P_TAILSCALE = 24,
  P_VXLAN = 64,
  P_IPSEC = 79,
  P_PPTP = 115,
  P_GTP = 152,
  P_OPENVPN = 159,
  P_CISCOVPN = 161,
  P_WIREGUARD = 206,
  P_TINC = 209,
  P_TEREDO = 214,
  P_GTP_U = 271,
  P_GTP_C = 272,
  P_GTP_PRIME = 273,
  P_SOFTETHER = 290,
  P_TUNNELBEAR = 299,
  P_CLOUDFLARE_WARP = 300,
  P_ULTRASURF = 304,
  P_HAPROXY = 350,
  P_KCP = 385,
  P_LAGOFAST = 444,
  P_GEARUP_BOOSTER = 445,
  P_HAMACHI = 451,
  P_MUDFISH = 454,
  P_NETMOTION = 477,
  P_YGGDRASIL = 487,
  P_NEBULA = 488,
};

constexpr uint32_t kCategoryVpn = 2;

// Selection masks: UDP, TCP or either (with payload, IPv4 or IPv6; TCP not
// retransmitted), and the IPv4-only UDP and TCP-or-UDP variants.
using lumo_dissect::kTcp;
using lumo_dissect::kTcpOrUdp;
using lumo_dissect::kUdp;
constexpr uint32_t kUdpV4 = LUMO_SEL_IPV4 | LUMO_SEL_UDP | LUMO_SEL_PAYLOAD;
constexpr uint32_t kTcpOrUdpV4 = LUMO_SEL_IPV4 | LUMO_SEL_TCP_OR_UDP | LUMO_SEL_PAYLOAD | LUMO_SEL_NO_RETRANSMISSION;

// Values of lumo_tunnels_flow_state::meta_owner.
enum : uint8_t { META_NONE = 0, META_IPSEC = 1, META_SOFTETHER = 2 };

// Classifies a VPN dissector's flow: the VPN that the flow's addresses name
// over own when by_ip is on and there is one, else sub (when set) over own,
// else own alone.
void classify_vpn(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t own, bool by_ip, uint16_t sub,
                  uint32_t confidence);

// Flows in which each direction opens with a (word, value) pair that it then
// repeats, the two directions' pairs differing in both halves. seen is 0,
// the first direction + 1, or 3 once both pairs are kept.
enum class PairStep { WAIT, CONFIRMED, BROKEN };
PairStep repeated_pairs(uint8_t &seen, uint16_t (&word)[2], uint32_t (&value)[2], int dir, uint16_t w, uint32_t v);
// The search's ending for a step: classified once confirmed, excluded once
// broken, waiting otherwise.
inline void settle_pairs(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t id, PairStep step) {
  if (step != PairStep::WAIT) match_or_exclude(m, flow, id, step == PairStep::CONFIRMED);
}

}  // namespace lumo_tunnels

// What these dissectors own in a flow, released whatever it became.
LUMO_HIDDEN void lumo_tunnels_release_flow(lumo_flow_struct *flow);
// Writes the flow's metadata when proto is one of these dissectors'; false
// when it is not theirs.
LUMO_HIDDEN bool lumo_tunnels_serialize(lumo_detection_module *m, const lumo_flow_struct *flow, lumo_serializer *s,
                                  uint16_t proto);

LUMO_HIDDEN void lumo_openvpn_dissector_init(lumo_detection_module *m);
// One step of OpenVPN's opcode heuristic on the current packet's direction:
// 0 undecided, 1 no, 2 yes.
LUMO_HIDDEN int lumo_openvpn_heuristic_step(lumo_detection_module *m, lumo_flow_struct *flow, uint8_t opcode);

LUMO_HIDDEN void lumo_mudfish_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_nebula_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_netmotion_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_pptp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_softether_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_tailscale_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_teredo_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_tinc_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ultrasurf_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_vxlan_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_wireguard_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_yggdrasil_dissector_init(lumo_detection_module *m);

LUMO_HIDDEN void lumo_ciscovpn_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_cloudflare_warp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_gearup_booster_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_gtp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_hamachi_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_haproxy_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ipsec_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_kcp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_lagofast_dissector_init(lumo_detection_module *m);
