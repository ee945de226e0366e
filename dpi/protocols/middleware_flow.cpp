// Flow-level hooks of the web-adjacent, data-format, serialization, messaging-middleware and RPC dissectors.
#include "middleware.h"

using namespace lumo_mw;

// Nothing of theirs lives on the heap: their state and metadata are fixed
// fields of the flow.
void lumo_middleware_release_flow(lumo_flow_struct *) {}

bool lumo_middleware_serialize(lumo_detection_module *, const lumo_flow_struct *flow, lumo_serializer *s,
                               uint16_t proto) {
  const lumo_middleware_flow_meta &meta = flow->protocols.middleware_meta;
  switch (proto) {
    case P_FASTCGI: {
      const char *method = meta.fastcgi.method ? lumo_http_method_name(meta.fastcgi.method) : nullptr;
      lumo_serialize_start_of_block(s, "fastcgi");
      lumo_serialize_string_string(s, "method", method ? method : "");
      lumo_serialize_string_string(s, "user_agent", meta.fastcgi.user_agent);
      lumo_serialize_string_string(s, "url", meta.fastcgi.url);
      lumo_serialize_end_of_block(s);
      return true;
    }
    case P_THRIFT:
      lumo_serialize_start_of_block(s, "thrift");
      lumo_serialize_string_string(s, "method", meta.thrift.method);
      lumo_serialize_string_uint32(s, "message_type", meta.thrift.message_type);
      lumo_serialize_end_of_block(s);
      return true;
    default:
      return false;
  }
}
