// Flow-level hooks of the databases, caches, directories, storage and other services dissectors.
#include "datastores.h"

using namespace lumo_datastores;

void lumo_datastores_release_flow(lumo_flow_struct *flow) { lumo_dcerpc_release(flow); }

bool lumo_datastores_serialize(lumo_detection_module *, const lumo_flow_struct *flow, lumo_serializer *s,
                               uint16_t proto) {
  if (proto != P_COLLECTD) return false;
  lumo_serialize_start_of_block(s, "collectd");
  lumo_serialize_string_string(s, "client_username", flow->protocols.datastores_meta.collectd_user);
  lumo_serialize_end_of_block(s);
  return true;
}
