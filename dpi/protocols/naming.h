// The naming and address-service dissectors: DNS, mDNS and LLMNR in dns.cpp,
// NAT-PMP, NetBIOS, NFS, PFCP, RADIUS, TFTP and Whois-DAS in
// naming_services.cpp. Their ids, the risks they raise and their entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumo_private.h"

namespace lumo_naming {

enum : uint16_t {
  P_DNS = 5,
  P_MDNS = 8,
  P_NETBIOS = 10,
  P_NFS = 11,
  P_SMBV1 = 16,
  P_TFTP = 96,
  P_RADIUS = 146,
  P_LLMNR = 154,
  P_WHOIS_DAS = 170,
  P_NATPMP = 312,
  P_PFCP = 405,
};

// Risks beside those every dissector names (dissector.h).
enum : uint32_t {
  R_SUSPICIOUS_DGA_DOMAIN = 16,
  R_DNS_SUSPICIOUS_TRAFFIC = 23,
  R_RISKY_DOMAIN = 27,
  R_DNS_LARGE_PACKET = 37,
  R_DNS_FRAGMENTED = 38,
  R_MINOR_ISSUES = 49,
};

// Jumps a name may take through compression pointers before it counts as
// damaged: a loop of pointers ends here instead of spinning.
constexpr int kMaxNameJumps = 16;

}  // namespace lumo_naming

// A flow's DNS-over-TCP reassembly: per packet direction the bytes of a
// message cut by a segment end (at most 65535), owned by the flow.
struct lumo_dns_tcp_buffers {
  uint8_t *data[2];
  uint32_t capacity[2];
  uint16_t length[2];
  uint16_t expected[2];  // length of the message being gathered, 0 unknown
};

// Reads the DNS name at *offset of msg (length bytes). On return *offset is
// just past the name as written in place (a pointer counts 2 bytes). The
// name, lower-cased, labels joined by '.', goes into buffer (NUL-terminated,
// at most size - 1 characters) with its length in *out_length. Outside
// accept_all, bytes that are no host-name characters become '_' (printable)
// or '?' and the first one is given in *first_bad. False when the name was
// cut (past the end, a bad label, a pointer loop): it is then stored empty;
// also false with the name kept when a byte was replaced.
LUMO_HIDDEN bool lumo_dns_parse_name(const uint8_t *msg, size_t length, size_t *offset, char *buffer, size_t size,
                                     size_t *out_length, bool accept_all, uint8_t *first_bad);

LUMO_HIDDEN void lumo_dns_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_natpmp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_netbios_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_nfs_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_pfcp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_radius_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_tftp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_whois_das_dissector_init(lumo_detection_module *m);

// Releases the DNS reassembly buffers of a flow, whatever it became.
LUMO_HIDDEN void lumo_naming_release_flow(lumo_flow_struct *flow);
// Writes the "dns", "tftp" or "natpmp" block of a flow record; false for
// other protocols.
LUMO_HIDDEN bool lumo_naming_serialize(lumo_flow_struct *flow, lumo_serializer *s, uint16_t protocol);
