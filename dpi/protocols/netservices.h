// Network control, address assignment, monitoring and time services: their
// protocol ids, init functions and the few entry points the engine and the
// tests reach.
#pragma once

#include <cstdint>

#include "dissector.h"
#include "lumo_private.h"

namespace lumo_netsvc {

enum : uint16_t {
  P_NTP = 9,
  P_BGP = 13,
  P_SNMP = 14,
  P_SYSLOG = 17,
  P_DHCP = 18,
  P_CPHA = 53,
  P_DHCPV6 = 103,
  P_NETFLOW = 128,
  P_SFLOW = 129,
  P_LISP = 236,
  P_DIAMETER = 237,
  P_CAPWAP = 247,
  P_HSRP = 282,
  P_RMCP = 351,
  P_ROUGHTIME = 383,
  P_DLEP = 400,
  P_BFD = 401,
  P_LDP = 409,
  P_RIPE_ATLAS = 417,
  P_GLBP = 452,
};

using lumo_dissect::match_or_exclude;

}  // namespace lumo_netsvc

// Init functions (the registration table names them).
LUMO_HIDDEN void lumo_bfd_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_bgp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_capwap_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_cpha_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_dhcp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_dhcpv6_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_diameter_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_dlep_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_glbp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_hsrp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ldp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_lisp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_netflow_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ntp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ripe_atlas_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_rmcp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_roughtime_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_sflow_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_snmp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_syslog_dissector_init(lumo_detection_module *m);

// Extra-dissection steps: 1 while the step wants more packets.
LUMO_HIDDEN int lumo_ntp_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_HIDDEN int lumo_snmp_proto_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);

// The wall clock in seconds since the epoch, as the dissectors see it. Tests
// pin it with lumo_time_now_set(t) and hand it back with lumo_time_now_set(0).
// Process-wide; meant for single-threaded tests only.
LUMO_HIDDEN uint64_t lumo_time_now();
LUMO_HIDDEN void lumo_time_now_set(uint64_t seconds);

// The "dhcp", "ntp" and "snmp" blocks of a flow record; false when the
// protocol has none (the serializer then writes nothing for it).
LUMO_HIDDEN bool lumo_netsvc_serialize_metadata(lumo_flow_struct *flow, lumo_serializer *s, uint16_t proto);
// The DHCP part of the fingerprint items; false when the flow has none.
LUMO_HIDDEN bool lumo_netsvc_serialize_dhcp_fingerprint(lumo_flow_struct *flow, lumo_serializer *s);
