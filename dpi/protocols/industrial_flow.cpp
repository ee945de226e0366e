// Flow-level hooks of the industrial automation, building control, power grid and metering dissectors.
#include "industrial.h"

void lumo_industrial_release_flow(lumo_flow_struct *) {}

bool lumo_industrial_serialize(lumo_detection_module *, const lumo_flow_struct *, lumo_serializer *, uint16_t) {
  return false;
}
