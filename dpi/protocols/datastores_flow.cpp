// Flow-level hooks of the databases, caches, directories, storage and other services dissectors.
#include "datastores.h"

void lumo_datastores_release_flow(lumo_flow_struct *) {}

bool lumo_datastores_serialize(lumo_detection_module *, const lumo_flow_struct *, lumo_serializer *, uint16_t) {
  return false;
}
