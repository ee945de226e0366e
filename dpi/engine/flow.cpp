// Per-flow state: the record's size, packet orientation and the release of
// what a flow owns.
#include <cstring>

#include "credentials.h"
#include "dissector.h"
#include "lumo_private.h"
#include "naming.h"
#include "media.h"
#include "voice.h"
#include "streaming.h"
#include "datastores.h"
#include "middleware.h"
#include "games.h"
#include "industrial.h"
#include "tunnels.h"

namespace {

template <typename T>
void release(T *&p) {
  if (!p) return;
  lumo_free(p);
  p = nullptr;
}

void release_tls_reassembly(lumo_tls_reassembly *&r) {
  if (!r) return;
  lumo_free(r->data);
  lumo_free(r->spare);
  release(r);
}

}  // namespace

extern "C" {

LUMO_API uint32_t lumo_detection_get_sizeof_lumo_flow_struct(void) { return sizeof(lumo_flow_struct); }

LUMO_API int lumo_packet_from_client(lumo_detection_module *m, const lumo_flow_struct *flow) {
  if (!m || !flow) return 0;
  int direction = (m->packet.packet_flags & LUMO_PACKET_DIRECTION) ? 1 : 0;
  int initiator = (flow->flow_flags & LUMO_FLOW_INITIATOR_DIRECTION) ? 1 : 0;
  return direction == initiator;
}

LUMO_API int lumo_packet_from_server(lumo_detection_module *m, const lumo_flow_struct *flow) {
  return m && flow && !lumo_packet_from_client(m, flow);
}

LUMO_API int lumo_flow_past_tcp_handshake(const lumo_flow_struct *flow) {
  if (!flow) return 0;
  return flow->l4_protocol != 6 || flow->l4.tcp.handshake == 0x7;
}

LUMO_API uint32_t lumo_flow_time_sec(const lumo_flow_struct *flow) {
  return flow ? static_cast<uint32_t>(flow->last_packet_time_ms / 1000) : 0;
}

LUMO_API uint32_t lumo_flow_error_code(const lumo_flow_struct *flow) {
  if (!flow) return 0;
  switch (flow->app_protocol) {
    case 5:
      return flow->protocols.dns.reply_code;
    case 14:
      return flow->protocols.snmp.error_status;
    case 7:
      return flow->http.response_status_code;
    default:
      return 0;
  }
}

LUMO_API int lumo_flow_dst_is_multicast_or_broadcast(const lumo_flow_struct *flow) {
  if (!flow) return 0;
  const uint8_t *a = flow->server_address;
  if (flow->flow_flags & LUMO_FLOW_IPV6) return a[0] == 0xff;
  return (a[0] & 0xf0) == 0xe0 || a[3] == 0 || a[3] == 255;
}

LUMO_API void lumo_flow_release_data(lumo_flow_struct *flow) {
  if (!flow) return;
  for (uint8_t i = 0; i < flow->risk_info_count && i < LUMO_MAX_RISK_INFOS; i++) release(flow->risk_infos[i].text);
  flow->risk_info_count = 0;
  release_tls_reassembly(flow->tls_reassembly[0]);
  release_tls_reassembly(flow->tls_reassembly[1]);
  release(flow->payload_copy);
  release(flow->host_name);
  for (auto &p : flow->dissector_buffers) release(p);
  if (flow->l4_protocol == 6) {
    release(flow->l4.tcp.tcp_fingerprint);
    release(flow->l4.tcp.tcp_fingerprint_raw);
    release(flow->l4.tcp.flow_fingerprint);
  }
  release(flow->user_agent);
  for (auto &p : flow->owned_strings) release(p);
  release(flow->stun_packet);
  if (flow->l4_protocol == 17) {
    release(flow->l4.udp.owned[0]);
    release(flow->l4.udp.owned[1]);
  }
  // Whatever the flow became: a dissector may own memory in a flow that
  // another one classified.
  lumo_web_release_flow(flow);
  lumo_naming_release_flow(flow);
  lumo_credentials_release_flow(flow);
  lumo_media_release_flow(flow);
  lumo_voice_release_flow(flow);
  lumo_streaming_release_flow(flow);
  lumo_datastores_release_flow(flow);
  lumo_middleware_release_flow(flow);
  lumo_games_release_flow(flow);
  lumo_industrial_release_flow(flow);
  lumo_tunnels_release_flow(flow);
  if (flow->release_hook && flow->release_hook->release && flow->release_value) {
    flow->release_hook->release(flow->release_value);
    flow->release_value = 0;
  }
}

}  // extern "C"

void lumo_free_flow_data(lumo_flow_struct *flow) { lumo_flow_release_data(flow); }
