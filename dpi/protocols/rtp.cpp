// RTP and RTCP over UDP and over TCP with a 2-byte length prefix: three RTP
// packets with moving sequence numbers make RTP, four RTCP packets RTCP.
// After classification the dissector stays until it has seen each side's
// payload type.
#include "media.h"
#include "rtp.h"

using namespace lumo_dissect;
using namespace lumo_media;

namespace {

// The codec mode of an EVS frame, from the RTP payload size (compact format)
// or the table-of-contents byte (header-full format).
int32_t evs_mode(const PayloadView &p, int32_t current) {
  static constexpr uint16_t kCompact[] = {18, 29, 30, 32, 35, 36, 44, 45, 48, 52, 53,
                                          58, 62, 70, 72, 73, 92, 132, 172, 252, 332};
  const size_t n = p.size();
  for (uint16_t c : kCompact)
    if (n == c) return static_cast<int32_t>(8 * n) - 96;
  const uint8_t b12 = p.u8(12);
  if (n == 19) return (b12 & 0x80) ? (p.u8(13) & 0x0f) : (b12 & 0x0f);
  if (b12 & 0x80) return (b12 & 0x0f) + 30;
  return current;
}

int rtp_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);

void rtp_set_protocol(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t id) {
  const lumo_rtp_flow_state &r = flow->media.rtp;
  if (flow->app_protocol != id) classify(m, flow, id);
  if (m->cfg.rtp_search_for_stun && !(m->packet.tcp_header && lumo_flow_past_tcp_handshake(flow))) {
    lumo_stun_set_extra_dissection(m, flow, 1);
    return;
  }
  const int budget = m->cfg.rtp_max_packets_extra_dissection;
  if (id == P_RTP && !flow->extra_dissection && !(r.side[0].seen && r.side[1].seen) && budget > 0)
    hand_over(flow, rtp_extra_dissection, static_cast<uint16_t>(budget));
}

// An undecided or whole STUN message, or a DTLS record, may sit between the
// media packets of a call: they do not end the search.
bool stun_or_dtls(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  uint16_t candidate = 0;
  uint32_t category = 0;
  if (lumo_stun_parse(m, flow, &candidate, &category) >= 0) return true;
  return lumo_dtls_record_header_ok(p.data(), static_cast<uint32_t>(p.size()), nullptr) != 0;
}

void rtp_search(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_rtp_flow_state &r = flow->media.rtp;
  PayloadView p = PayloadView::of_packet(m);
  if (p.empty() || m->packet.is_retransmission) return;
  if (m->packet.tcp_header) {
    if (p.size() == 1) return exclude(m, flow, P_RTP);
    p = p.sub(2);
  }
  if (flow->payload_packets >= 4 && r.rtp_stage == 0 && r.rtcp_stage == 0) return exclude(m, flow, P_RTP);

  uint16_t seq = 0;
  const int d = packet_direction(m);
  switch (lumo_is_rtp_or_rtcp(m, p.data(), static_cast<uint32_t>(p.size()), &seq)) {
    case LUMO_IS_RTP: {
      if (r.rtp_stage < 2) {
        if (r.rtp_stage == 0) {
          r.seq[d] = seq;
          r.seq_seen[d] = 1;
        }
        r.rtp_stage++;
        return;
      }
      if (lumo_rtp_peer_holds_flow(flow)) return;
      if (r.seq_seen[d] && r.seq[d] == seq) return exclude(m, flow, P_RTP);
      lumo_rtp_side &side = r.side[lumo_packet_from_client(m, flow) ? 0 : 1];
      if (!side.seen) {
        side.seen = 1;
        side.type = p.u8(1) & 0x7f;
        if (side.type > 125 && p.size() > 12) {
          flow->multimedia_flow_types |= 1;
          side.evs_mode = evs_mode(p, side.evs_mode);
        }
      }
      lumo_rtp_media_type(flow, side.type, flow->app_protocol);
      rtp_set_protocol(m, flow, P_RTP);
      return;
    }
    case LUMO_IS_RTCP:
      if (r.rtp_stage > 0) return;
      if (r.rtcp_stage == 3)
        rtp_set_protocol(m, flow, P_RTCP);
      else
        r.rtcp_stage++;
      return;
    default:
      if ((r.rtp_stage || r.rtcp_stage) && !stun_or_dtls(m, flow, p)) {
        r.rtp_stage = r.rtcp_stage = 0;
        exclude(m, flow, P_RTP);
      }
  }
}

int rtp_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  rtp_search(m, flow);
  const lumo_rtp_flow_state &r = flow->media.rtp;
  return r.side[0].seen && r.side[1].seen ? 0 : 1;
}

void search_rtp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (m->packet.tcp_header) {
    if (p.size() >= 4 && p.be16(0) + 2u == p.size()) return rtp_search(m, flow);
    return exclude(m, flow, P_RTP);
  }
  const uint16_t dport = dest_port(m);
  if (port_is(m, 30303) || dport == 5353 || dport == 5355 || dport == 9600 || dport < 1024)
    return exclude(m, flow, P_RTP);
  rtp_search(m, flow);
}

}  // namespace

void lumo_rtp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RT(C)P", m, search_rtp, kTcpOrUdp, 2, P_RTP, P_RTCP);
}
