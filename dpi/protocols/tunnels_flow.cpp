// Flow-level hooks of the tunnels, VPNs, overlays and OpenVPN dissectors.
#include "tunnels.h"

void lumo_tunnels_release_flow(lumo_flow_struct *) {}

bool lumo_tunnels_serialize(lumo_detection_module *, const lumo_flow_struct *, lumo_serializer *, uint16_t) {
  return false;
}
