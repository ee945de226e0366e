// The industrial automation, building control, power grid and metering dissectors: their ids, init functions and the hooks the engine
// calls for every flow.
#pragma once

#include "dissector.h"

namespace lumo_industrial {

enum : uint16_t {
  P_MODBUS = 44,
  P_HART_IP = 72,
  P_MELSEC = 75,
  P_EGD = 149,
  P_SOMEIP = 229,
  P_DNP3 = 244,
  P_IEC60870 = 245,
  P_S7COMM = 249,
  P_ETHERNET_IP = 278,
  P_BACNET = 334,
  P_CAN = 352,
  P_PTPV2 = 358,
  P_RTPS = 359,
  P_OPC_UA = 360,
  P_S7COMM_PLUS = 361,
  P_FINS = 362,
  P_ETHERSIO = 363,
  P_UMAS = 364,
  P_BECKHOFF_ADS = 365,
  P_MMS = 366,
  P_C37118 = 367,
  P_ETHERSBUS = 368,
  P_DCERPC = 370,
  P_PROFINET_IO = 371,
  P_HISLIP = 372,
  P_IEC62056 = 379,
  P_CIP = 393,
  P_C1222 = 397,
  P_KNXNET_IP = 410,
  P_CNP_IP = 422,
  P_ATG = 423,
  P_TRDP = 424,
  P_TRISTATION = 455,
  P_MATTER = 457,
};

// Selection masks: transport, with payload, and the IP versions the row names.
using lumo_dissect::kTcp;
using lumo_dissect::kTcpOrUdp;
using lumo_dissect::kUdp;
constexpr uint32_t kUdpIpv4 = LUMO_SEL_IPV4 | LUMO_SEL_UDP | LUMO_SEL_PAYLOAD;
constexpr uint32_t kUdpIpv6 = LUMO_SEL_IPV6 | LUMO_SEL_UDP | LUMO_SEL_PAYLOAD;
constexpr uint32_t kTcpOrUdpIpv4 = LUMO_SEL_IPV4 | LUMO_SEL_TCP_OR_UDP | LUMO_SEL_PAYLOAD | LUMO_SEL_NO_RETRANSMISSION;

}  // namespace lumo_industrial

// What these dissectors own in a flow, released whatever it became.
LUMO_HIDDEN void lumo_industrial_release_flow(lumo_flow_struct *flow);
// Writes the flow's metadata when proto is one of these dissectors'; false
// when it is not theirs.
LUMO_HIDDEN bool lumo_industrial_serialize(lumo_detection_module *m, const lumo_flow_struct *flow, lumo_serializer *s,
                                  uint16_t proto);

// Controllers, field buses, time synchronisation and vehicle buses.
LUMO_HIDDEN void lumo_matter_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_melsec_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_modbus_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_opc_ua_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_profinet_io_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ptpv2_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_rtps_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_s7comm_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_someip_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_trdp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_tristation_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN int lumo_s7comm_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);

// Building control, I/O and tank gauging.
LUMO_HIDDEN void lumo_atg_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_bacnet_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_beckhoff_ads_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_can_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_cip_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_cnp_ip_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_egd_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ethernet_ip_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ethersbus_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ethersio_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_fins_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_knxnet_ip_dissector_init(lumo_detection_module *m);

// Telecontrol, metering, synchrophasors and instruments.
LUMO_HIDDEN void lumo_c1222_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_dnp3_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_hart_ip_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_hislip_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_iec60870_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_iec62056_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ieee_c37118_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_iso9506_1_mms_dissector_init(lumo_detection_module *m);
