// Tunnel, transport and game-accelerator dissectors that decide from a
// header or a short exchange: CiscoVPN, the WARP client, GearUP Booster, GTP,
// Hamachi, the PROXY protocol, KCP and LagoFast.
#include <arpa/inet.h>

#include "tunnels.h"

using namespace lumo_tunnels;

namespace {

// A match needs port 10000 on both sides and the 4-byte magic at the start. Flows on those ports
// wait up to 5 processed packets before being excluded; any other flow is excluded at once.
void search_ciscovpn(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t magic[4] = {0xfe, 0x57, 0x7e, 0x2b};
  const bool both = source_port(m) == 10000 && dest_port(m) == 10000;
  const PayloadView p = PayloadView::of_packet(m);
  if (both && p.size() > 3 && p.eq_at(0, magic, 4)) return classify(m, flow, P_CISCOVPN);
  if (both && flow->processed_packets <= 5) return;
  exclude(m, flow, P_CISCOVPN);
}

// Classifies only when the IP guess already says WARP and one of the listed ports is in use;
// otherwise it excludes on the first call.
void search_cloudflare_warp(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint16_t ports[] = {2408, 500, 1701, 4500, 443, 4443, 8443, 8095};
  if (flow->ip_guess == P_CLOUDFLARE_WARP)
    for (uint16_t port : ports)
      if (port_is(m, port)) return classify(m, flow, P_CLOUDFLARE_WARP);
  exclude(m, flow, P_CLOUDFLARE_WARP);
}

// Fixed bytes at offsets 7-8 and 13-14, checked on the third and later TCP payload packets.
bool gearup_tail(const PayloadView &p) {
  static const uint8_t a[2] = {0x05, 0x10}, b[2] = {0x20, 0x00};
  return p.eq_at(7, a, 2) && p.eq_at(13, b, 2);
}

void search_gearup_booster(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (m->packet.tcp_header) {
    if (len < 16) return exclude(m, flow, P_GEARUP_BOOSTER);
    const uint16_t n = flow->payload_packets;
    // From the fourth payload packet on, a single packet decides either way.
    if (n >= 4) {
      if (p.u8(4) == 0x08 && gearup_tail(p)) return classify(m, flow, P_GEARUP_BOOSTER);
      return exclude(m, flow, P_GEARUP_BOOSTER);
    }
    // In the first three packets the 4-byte big-endian length plus 4 must equal the payload size
    // and byte 4 must be 0x08. Passing leaves the flow undecided, while failing excludes it.
    bool ok = len == static_cast<size_t>(p.be32(0)) + 4 && p.u8(4) == 0x08;
    if (n == 3) ok = ok && gearup_tail(p);
    if (n <= 2) ok = ok && len <= 128 && p.u8(5) == 0x01;
    if (!ok) exclude(m, flow, P_GEARUP_BOOSTER);
    return;
  }
  // server_port is stored in network order, hence ntohs. The initiator-direction flag must be
  // clear.
  const bool first_to_9999 = !(flow->flow_flags & LUMO_FLOW_INITIATOR_DIRECTION) && ntohs(flow->server_port) == 9999;
  // For UDP a match is either 4 bytes with a nonzero word, or 8 bytes with a nonzero first word
  // and zero bytes 5 to 7.
  const bool match = (len == 4 && p.be32(0) != 0) || (len == 8 && p.be32(0) != 0 && p.be24(5) == 0);
  if (port_is(m, 9999) && first_to_9999 && match) return classify(m, flow, P_GEARUP_BOOSTER);
  exclude(m, flow, P_GEARUP_BOOSTER);
}

void check_gtp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len <= 4) return exclude(m, flow, P_GTP);
  const size_t declared = p.be16(2);
  // The version is the top 3 bits of byte 0 and pt is bit 4, so 0x30 gives version 1, pt 1.
  const uint8_t b0 = p.u8(0), type = p.u8(1), version = b0 >> 5, pt = (b0 >> 4) & 1;
  // For GTP-U the payload minus the 8-byte header must hold at least the declared length; len > 7
  // keeps len - 8 from wrapping.
  if (port_is(m, 2152) && version == 1 && pt == 1 && len > 7 && len - 8 >= declared)
    return classify(m, flow, P_GTP_U, P_GTP);
  if (port_is(m, 2123)) {
    // A v1 length must be exact. When any of the low three flag bits is set, the declared length
    // must exceed 3 to hold the optional fields.
    const bool v1 = version == 1 && len > 7 && len == declared + 8 && !((b0 & 0x07) && declared <= 3) && type >= 1 &&
                    type <= 129;
    const bool v2 = version == 2 && len == declared + 4;
    if (v1 || v2) return classify(m, flow, P_GTP_C, P_GTP);
  }
  // len != 5 keeps len - 6 from wrapping, since len is at least 5 here.
  if (port_is(m, 3386) && pt == 0 && (b0 & 0x0e) == 0x0e && len != 5 && len - 6 >= declared &&
      ((type >= 1 && type <= 7) || type == 240 || type == 241))
    return classify(m, flow, P_GTP_PRIME, P_GTP);
  exclude(m, flow, P_GTP);
}

// Each direction opens with a session value pair that it repeats; the two
// directions' pairs differ in both halves.
void search_hamachi(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (flow->l4_protocol == 6) {
    static const uint8_t magic[4] = {0x7b, 0x7a, 0x0d, 0xad};
    // For TCP a match needs more than 300 bytes, a 4-byte length prefix equal to the remaining
    // size, and the magic at offset 12.
    if (len > 300 && len == static_cast<size_t>(p.be32(0)) + 4 && p.eq_at(12, magic, 4))
      return classify(m, flow, P_HAMACHI);
    return exclude(m, flow, P_HAMACHI);
  }
  static const uint8_t zeros[8] = {};
  // In the first two payload packets, a 76-byte packet that starts and ends with 8 zero bytes is
  // passed over without a decision.
  if (flow->payload_packets <= 2 && len == 76 && p.eq_at(0, zeros, 8) && p.eq_at(68, zeros, 8)) return;
  if (len <= 45) return exclude(m, flow, P_HAMACHI);
  const uint32_t a = p.be32(0), session = p.be32(4);
  // A session value outside 1 to 65535, or a first word of all zeros or all ones, rules the flow
  // out before any pair state is touched.
  if (session < 1 || session > 65535 || a == 0 || a == 0xffffffff) return exclude(m, flow, P_HAMACHI);
  auto &s = flow->tunnels.hamachi;
  // The pair state kept in flow->tunnels.hamachi carries over between calls.
  settle_pairs(m, flow, P_HAMACHI, repeated_pairs(s.directions, s.word, s.value, packet_direction(m), p.be16(8), a));
}

void search_haproxy(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t v2[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // Version 2 is recognised by its fixed 12-byte signature alone.
  if (len >= 12 && p.eq_at(0, v2, 12)) return classify(m, flow, P_HAPROXY);
  if (len > 8 && p.starts_with("PROXY TCP")) {
    const long crlf = p.find("\r\n");
    // A version 1 line must end exactly at the end of the payload with its first CRLF.
    if (crlf >= 0 && static_cast<size_t>(crlf) + 2 == len) return classify(m, flow, P_HAPROXY);
  }
  exclude(m, flow, P_HAPROXY);
}

void search_kcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t command = p.u8(4);
  // A match needs a command byte from 0x51 to 0x54 and a little-endian length at offset 20 that,
  // plus the 24-byte header, equals the payload size. The widening keeps a huge length from
  // wrapping the sum.
  if (p.size() >= 24 && command >= 0x51 && command <= 0x54 && static_cast<uint64_t>(p.le32(20)) + 24 == p.size())
    return classify(m, flow, P_KCP);
  exclude(m, flow, P_KCP);
}

void search_lagofast(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t heads[3][4] = {{0x00, 0x6e, 0x5d, 0x03}, {0x00, 0x6e, 0x5d, 0x04}, {0x00, 0xae, 0xdb, 0x07}};
  const PayloadView p = PayloadView::of_packet(m);
  // The big-endian length at offset 4 plus the 6-byte header must equal the payload size; then the
  // first 4 bytes must equal one of the three heads.
  if (p.size() >= 6 && p.size() == static_cast<size_t>(p.be16(4)) + 6)
    for (const auto &head : heads)
      if (p.eq_at(0, head, 4)) return classify(m, flow, P_LAGOFAST);
  exclude(m, flow, P_LAGOFAST);
}

}  // namespace

// Each init registers one search function with its transport set: GearUP, Hamachi and KCP see TCP
// and UDP, HAProxy sees only TCP, and the others see only UDP.
void lumo_ciscovpn_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("CiscoVPN", m, search_ciscovpn, kUdp, 1, P_CISCOVPN);
}
void lumo_cloudflare_warp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("CloudflareWarp", m, search_cloudflare_warp, kUdp, 1, P_CLOUDFLARE_WARP);
}
void lumo_gearup_booster_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("GeaUP_Booster", m, search_gearup_booster, kTcpOrUdp, 1, P_GEARUP_BOOSTER);
}
void lumo_gtp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("GTP", m, check_gtp, kUdp, 1, P_GTP);
}
void lumo_hamachi_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Hamachi", m, search_hamachi, kTcpOrUdp, 1, P_HAMACHI);
}
void lumo_haproxy_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("HAProxy", m, search_haproxy, kTcp, 1, P_HAPROXY);
}
void lumo_kcp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("KCP", m, search_kcp, kTcpOrUdp, 1, P_KCP);
}
void lumo_lagofast_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("LagoFast", m, search_lagofast, kUdp, 1, P_LAGOFAST);
}
