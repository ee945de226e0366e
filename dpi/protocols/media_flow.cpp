// Flow-level hooks of the STUN, RTP/RTCP and instant messengers dissectors.
#include "media.h"

void lumo_media_release_flow(lumo_flow_struct *) {}

bool lumo_media_serialize(lumo_detection_module *, const lumo_flow_struct *, lumo_serializer *, uint16_t) {
  return false;
}
