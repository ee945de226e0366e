// Flow-level hooks of the industrial automation, building control, power grid and metering dissectors.
#include "industrial.h"

using namespace lumo_industrial;

// Nothing here is allocated per flow.
void lumo_industrial_release_flow(lumo_flow_struct *) {}

bool lumo_industrial_serialize(lumo_detection_module *m, const lumo_flow_struct *flow, lumo_serializer *s,
                               uint16_t proto) {
  if (proto != P_S7COMM) return false;
  // Counted only while monitoring is enabled for S7Comm.
  if (!lumo_is_monitoring_enabled(m, P_S7COMM)) return true;
  const lumo_s7comm_counts &c = flow->protocols.industrial_meta.s7comm;
  static const char *const functions[8] = {"read_var",      "write_var", "setup_comm", "request_download",
                                           "download_block", "pi_service", "plc_stop", "other_function"};
  lumo_serialize_start_of_block(s, "s7comm");
  lumo_serialize_string_uint32(s, "job", c.job);
  lumo_serialize_string_uint32(s, "ack", c.ack);
  lumo_serialize_string_uint32(s, "ack_data", c.ack_data);
  lumo_serialize_string_uint32(s, "user_data", c.user_data);
  for (int i = 0; i < 8; i++) lumo_serialize_string_uint32(s, functions[i], c.functions[i]);
  lumo_serialize_end_of_block(s);
  return true;
}
