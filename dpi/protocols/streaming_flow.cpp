// Flow-level hooks of the media streaming, file sharing, speed tests and IP protocols other than TCP/UDP dissectors.
#include "streaming.h"

void lumo_streaming_release_flow(lumo_flow_struct *) {}

bool lumo_streaming_serialize(lumo_detection_module *, const lumo_flow_struct *, lumo_serializer *, uint16_t) {
  return false;
}
