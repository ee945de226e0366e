// The web-adjacent, data-format, serialization, messaging-middleware and RPC dissectors: their ids, init functions and the hooks the engine
// calls for every flow.
#pragma once

#include "dissector.h"

namespace lumo_mw {

enum : uint16_t {
  P_IPP = 6,
  P_CHECKMK = 138,
  P_AJP = 139,
  P_ZEROMQ = 177,
  P_MQTT = 222,
  P_RX = 223,
  P_GIT = 226,
  P_FIX = 230,
  P_WEBSOCKET = 251,
  P_SOAP = 253,
  P_KISMET = 309,
  P_FASTCGI = 310,
  P_THRIFT = 345,
  P_HTTP2 = 349,
  P_PROTOBUF = 353,
  P_OPENFLOW = 374,
  P_JSON_RPC = 375,
  P_HL7 = 380,
  P_STOMP = 390,
  P_RAFT = 392,
  P_OPENWIRE = 421,
  P_JSON = 468,
  P_MSGPACK = 469,
  P_SBE = 474,
  P_NATS = 68,
};

// Selection masks: TCP (not retransmitted), UDP, or either; always with
// payload, IPv4 or IPv6.
using lumo_dissect::kTcp;
using lumo_dissect::kTcpOrUdp;
using lumo_dissect::kUdp;

// Classifies id on top of the flow's current application protocol when it
// has one (HTTP stays master), else on its own.
inline void classify_keep_master(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t id) {
  if (flow->app_protocol)
    lumo_set_detected_protocol_keep_master(m, flow, id, LUMO_CONFIDENCE_DPI);
  else
    lumo_dissect::classify(m, flow, id);
}

}  // namespace lumo_mw

// Search callbacks that HTTP's extra dissection also calls on message bodies.
// They end in a classification on top of HTTP or in excluding their own
// dissector, never HTTP's.
LUMO_HIDDEN void lumo_search_json(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_HIDDEN void lumo_search_msgpack(lumo_detection_module *m, lumo_flow_struct *flow);

LUMO_HIDDEN void lumo_protobuf_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_msgpack_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_sbe_dissector_init(lumo_detection_module *m);

LUMO_HIDDEN void lumo_ajp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_checkmk_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_fastcgi_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_fix_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_git_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_hl7_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_http2_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ipp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_json_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_json_rpc_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_kismet_dissector_init(lumo_detection_module *m);

LUMO_HIDDEN void lumo_mqtt_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_nats_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_openflow_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_openwire_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_raft_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_rx_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_soap_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_stomp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_thrift_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_websocket_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_zmq_dissector_init(lumo_detection_module *m);

// What these dissectors own in a flow, released whatever it became.
LUMO_HIDDEN void lumo_middleware_release_flow(lumo_flow_struct *flow);
// Writes the flow's metadata when proto is one of these dissectors'; false
// when it is not theirs.
LUMO_HIDDEN bool lumo_middleware_serialize(lumo_detection_module *m, const lumo_flow_struct *flow, lumo_serializer *s,
                                  uint16_t proto);
