// Zoom: server flows on 8801-8810 and peer-to-peer flows by their header; the
// flow keeps being dissected until its media kind is known, which makes SRTP
// its master protocol.
#include "rtp.h"
#include "voice.h"

using namespace lumo_dissect;
using namespace lumo_voice;

namespace {

int rtp_kind_at(lumo_detection_module *m, const PayloadView &d, size_t off) {
  const PayloadView rest = d.sub(off);
  return lumo_is_rtp_or_rtcp(m, rest.data(), static_cast<uint32_t>(rest.size()), nullptr);
}

void zoom_classify(lumo_detection_module *m, lumo_flow_struct *flow) {
  classify(m, flow, P_ZOOM, flow->multimedia_flow_types ? P_SRTP : 0);
  const int budget = m->cfg.zoom_max_packets_extra_dissection;
  if (!flow->extra_dissection && flow->master_protocol == 0 && budget > 0)
    hand_over(flow, lumo_zoom_extra_dissection, static_cast<uint16_t>(budget));
}

bool zoom_server_port(const lumo_detection_module *m) {
  const uint16_t src = source_port(m), dst = dest_port(m);
  return (src >= 8801 && src <= 8810) || (dst >= 8801 && dst <= 8810);
}

bool media_of_server_packet(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  if (p.u8(0) != 5 || p.size() < 24) return false;
  const PayloadView d = p.sub(8);
  return lumo_zoom_media_type(m, flow, d.data(), static_cast<uint32_t>(d.size())) != 0;
}

void search_zoom(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (zoom_server_port(m)) {
    if (len < 9) return exclude(m, flow, P_ZOOM);
    const uint8_t b0 = p.u8(0);
    if ((b0 == 1 || b0 == 2) && p.u8(1) == 0 && (p.u8(2) == 2 || p.u8(2) == 3)) return zoom_classify(m, flow);
    if (b0 == 3 || b0 == 4) {
      if (flow->payload_packets < 4) return;
      return zoom_classify(m, flow);
    }
    if (media_of_server_packet(m, flow, p)) return zoom_classify(m, flow);
    return exclude(m, flow, P_ZOOM);
  }
  static const uint8_t p2p[3] = {0x1f, 0x02, 0x01};
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  // 64-bit sums: both lengths come from the packet.
  const uint64_t b = p.be32(24);
  if (len >= 37 && p.eq_at(0, p2p, 3) && p.eq_at(len - 4, zeros, 4) && b + 32 < len &&
      len == b + p.be32(static_cast<size_t>(b) + 28) + 36) {
    flow->voice.zoom_peer_to_peer = 1;
    return zoom_classify(m, flow);
  }
  exclude(m, flow, P_ZOOM);
}

}  // namespace

int lumo_zoom_media_type(lumo_detection_module *m, lumo_flow_struct *flow, const uint8_t *data, uint32_t length) {
  const PayloadView d(data, length);
  const size_t len = d.size();
  if (len <= 15) return 0;
  switch (d.u8(0)) {
    case 0x0d:
      if (len <= 27) return 0;
      if (rtp_kind_at(m, d, 27) == LUMO_IS_RTP) flow->multimedia_flow_types |= kScreenSharing;
      return 1;
    case 0x0f:
      if (len < 20 || rtp_kind_at(m, d, 19) != LUMO_IS_RTP) return 0;
      flow->multimedia_flow_types |= kAudio;
      return 1;
    case 0x10:
      if (len < 25 || rtp_kind_at(m, d, 24) != LUMO_IS_RTP) return 0;
      flow->multimedia_flow_types |= kVideo;
      return 1;
    case 0x1e:
      if (len <= 20 || rtp_kind_at(m, d, 20) != LUMO_IS_RTP) return 0;
      flow->multimedia_flow_types |= kScreenSharing;
      return 1;
    case 0x21:
    case 0x22:
    case 0x23:
      return len != 16 && rtp_kind_at(m, d, 16) == LUMO_IS_RTCP;
    default:
      return 0;
  }
}

int lumo_zoom_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (!p.empty()) {
    const bool accepted = flow->voice.zoom_peer_to_peer
                              ? lumo_zoom_media_type(m, flow, p.data(), static_cast<uint32_t>(p.size())) != 0
                              : media_of_server_packet(m, flow, p);
    if (accepted) zoom_classify(m, flow);
  }
  return flow->master_protocol == 0 ? 1 : 0;
}

void lumo_zoom_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Zoom", m, search_zoom, kUdp, 1, P_ZOOM);
}
