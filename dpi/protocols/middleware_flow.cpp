// Flow-level hooks of the web-adjacent, data-format, serialization, messaging-middleware and RPC dissectors.
#include "middleware.h"

void lumo_middleware_release_flow(lumo_flow_struct *) {}

bool lumo_middleware_serialize(lumo_detection_module *, const lumo_flow_struct *, lumo_serializer *, uint16_t) {
  return false;
}
