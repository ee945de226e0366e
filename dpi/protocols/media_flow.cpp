// Flow-level hooks of the STUN, RTP/RTCP and instant messengers dissectors.
#include <arpa/inet.h>

#include "media.h"

// The STUN monitoring record (flow->stun_packet) is the only memory these
// dissectors allocate; the engine frees it with the flow.
void lumo_media_release_flow(lumo_flow_struct *) {}

bool lumo_media_serialize(lumo_detection_module *, const lumo_flow_struct *flow, lumo_serializer *s, uint16_t proto) {
  if (proto != lumo_media::P_STUN) return false;
  static const char *const kKeys[LUMO_STUN_ADDRESSES] = {"mapped_address", "peer_address", "relayed_address",
                                                         "response_origin", "other_address"};
  lumo_serialize_start_of_block(s, "stun");
  for (int i = 0; i < LUMO_STUN_ADDRESSES; i++) {
    const lumo_stun_address &a = flow->media.stun.addresses[i];
    if (!a.port) continue;
    char address[INET6_ADDRSTRLEN], text[INET6_ADDRSTRLEN + 8];
    if (!inet_ntop(a.flags & 1 ? AF_INET6 : AF_INET, a.address, address, sizeof(address))) continue;
    snprintf(text, sizeof(text), "%s:%u", address, a.port);
    lumo_serialize_string_string(s, kKeys[i], text);
  }
  char media[64];
  lumo_serialize_string_string(s, "multimedia_flow_types", lumo_media_types_text(media, sizeof(media), flow->multimedia_flow_types));
  lumo_serialize_end_of_block(s);
  return true;
}
