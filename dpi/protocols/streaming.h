// The media streaming, file sharing, speed tests and IP protocols other than TCP/UDP dissectors: their ids, init functions and the hooks the engine
// calls for every flow.
#pragma once

#include "dissector.h"

// In a namespace of their own: other families name some of the same ids.
namespace lumo_dissect::streaming {

enum : uint16_t {
  P_NETBIOS = 10,
  P_SMBV1 = 16,
  P_SMBV23 = 41,
  P_VRRP = 73,
  P_GRE = 80,
  P_ICMP = 81,
  P_IGMP = 82,
  P_EGP = 83,
  P_SCTP = 84,
  P_IP_OSPF = 85,
  P_IP_IN_IP = 86,
  P_USENET = 93,
  P_ICMPV6 = 102,
  P_AH = 116,
  P_ESP = 117,
  P_SPOTIFY = 156,
  P_RTMP = 174,
  P_MPEG_TS = 198,
  P_SMPP = 207,
  P_MPEGDASH = 291,
  P_PGM = 296,
  P_IP_PIM = 297,
  P_SYNCTHING = 313,
  P_UFTP = 373,
  P_MSDO = 448,
};

enum : uint32_t {
  R_SMB_INSECURE_VERSION = 20,
};

}  // namespace lumo_dissect::streaming

LUMO_HIDDEN void lumo_mpegdash_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_mpegts_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_msdo_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ookla_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_rtmp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_smb_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_smpp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_spotify_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_syncthing_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_uftp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_usenet_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_non_tcp_udp_dissector_init(lumo_detection_module *m);

// What these dissectors own in a flow, released whatever it became.
LUMO_HIDDEN void lumo_streaming_release_flow(lumo_flow_struct *flow);
// Writes the flow's metadata when proto is one of these dissectors'; false
// when it is not theirs.
LUMO_HIDDEN bool lumo_streaming_serialize(lumo_detection_module *m, const lumo_flow_struct *flow, lumo_serializer *s,
                                  uint16_t proto);
