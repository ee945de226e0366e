// Cloud and security-vendor services, remote desktop and groupware, printers,
// weather stations, constrained devices, a monitoring collector, medical
// imaging, encrypted DNS, a network-quality probe and a virtual-machine group
// manager. All match fixed header bytes; collectd walks its part list and
// keeps the sender's host name and, when encrypted, its user name.
#include <arpa/inet.h>

#include "datastores.h"

using namespace lumo_dissect;
using namespace lumo_datastores;

namespace {

// Flags for the collectd host name, passed to lumo_flow_set_host_name.
constexpr int kHostFlags = LUMO_HOSTNAME_LOWER | LUMO_HOSTNAME_PRINTABLE | LUMO_HOSTNAME_TRIM;

void search_alicloud(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t kMagic[4] = {0xce, 0xfa, 0xbe, 0xba};
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len < 8) return exclude(m, flow, P_ALICLOUD);
  // Either exactly 8 bytes with a nonzero count, or a count that plus 8 equals the payload size (a
  // count of 20 needs 28 bytes); the 64-bit sum cannot wrap.
  if (p.eq_at(0, kMagic, 4) && ((len == 8 && p.be32(4) != 0) || len == uint64_t{p.be32(4)} + 8))
    return classify(m, flow, P_ALICLOUD);
  // Other packets wait; the flow is excluded after its third payload packet.
  if (flow->payload_packets > 3) exclude(m, flow, P_ALICLOUD);
}

void search_avast(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The 16-bit field at offset 4 must equal the whole payload size: a 100-byte payload carries
  // 0x0064.
  match_or_exclude(m, flow, P_AVAST, p.size() >= 6 && p.starts_with("NOSA") && p.be16(4) == p.size());
}

void search_avast_securedns(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t kMarker[4] = {0x00, 0x01, 0x32, 0x09};
  const PayloadView p = PayloadView::of_packet(m);
  // Only the first payload packet is tested, with the marker at 11 and the name matched in any
  // case at 15.
  match_or_exclude(m, flow, P_AVAST_SECUREDNS,
         flow->payload_packets == 1 && p.size() >= 34 && p.eq_at(11, kMarker, 4) && p.eq_at_nocase(15, "securedns"));
}

void check_bjnp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  match_or_exclude(m, flow, P_BJNP,
         p.size() > 4 && (p.starts_with("BJNP") || p.starts_with("BNJB") || p.starts_with("BJNB") ||
                          p.starts_with("MFNP")));
}

void check_citrix(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t kIca[6] = {0x7f, 0x7f, 0x49, 0x43, 0x41, 0x00};
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // Either exactly the six-byte greeting, or a payload over 22 bytes that starts with the 7-byte
  // prefix or holds the service name anywhere.
  match_or_exclude(m, flow, P_CITRIX,
         (len == 6 && p.eq_at(0, kIca, 6)) ||
             (len > 22 && (p.eq_at(0, "\x1a" "CGP/01", 7) || p.contains("Citrix.TcpProxyService"))));
}

// Port 5683 or any of the 16 ports 61616..61631.
bool coap_port(uint16_t port) { return port == 5683 || (port >= 61616 && port <= 61631); }

void search_coap(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t b0 = p.u8(0), code = p.u8(1);
  // The code byte is class * 32 + detail, so 65 is class 2 detail 1.
  const bool code_ok = code <= 5 || (code >= 65 && code <= 69) || (code >= 128 && code <= 134) ||
                       (code >= 140 && code <= 143) || (code >= 160 && code <= 165);
  // The first byte must carry version 1 with bit 0x08 clear, which keeps the token length at 0..7.
  match_or_exclude(m, flow, P_COAP,
         m->packet.udp_header && (coap_port(source_port(m)) || coap_port(dest_port(m))) && p.size() >= 4 &&
             b0 >= 0x40 && b0 <= 0x7f && (b0 & 0x08) == 0 && code_ok);
}

// ---- collectd -----------------------------------------------------------------------

bool collectd_part_type(uint16_t type) {
  // Types 0..9 and four higher ones; any other type ends the part walk.
  return type <= 9 || type == 256 || type == 257 || type == 512 || type == 528;
}

void search_collectd(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  PayloadView host;
  int parts = 0;
  size_t off = 0;
  // Each part is a 4-byte header of type and length, the length counting the header itself.
  while (off + 3 < len) {
    const uint16_t type = p.be16(off);
    const size_t part = p.be16(off + 2);
    // A part shorter than its own header would not move the walk on.
    if (part < 4 || part > len - off || !collectd_part_type(type)) break;
    if (type == 528) {  // encrypted: one part that is the whole datagram
      const size_t user = p.be16(off + 4);
      // part == len is only possible at offset 0, so the encrypted part must be the first and only
      // one; the user-name length at offset 4 must leave at least 21 bytes after it.
      if (part != len || part <= 5 || len < 21 || user >= len - 21) return exclude(m, flow, P_COLLECTD);
      auto &name = flow->protocols.datastores_meta.collectd_user;
      // The name is copied from byte 6, cut to the field size or to user bytes, whichever ends
      // first.
      lumo_strlcpy(name, p.chars() + 6, sizeof(name), user);
      return classify(m, flow, P_COLLECTD);
    }
    // The body of a type-0 part is kept as the host name; a later type-0 part replaces an earlier
    // one.
    if (type == 0 && part > 4) host = p.sub(off + 4, part - 4);
    if (++parts == 5) break;
    off += part;
  }
  // Two parts or fewer, however the walk stopped, exclude.
  if (parts <= 2) return exclude(m, flow, P_COLLECTD);
  // The host name is set only on the plain path, once the flow is classified.
  if (!host.empty()) lumo_flow_set_host_name(flow, host.chars(), host.size(), kHostFlags);
  classify(m, flow, P_COLLECTD);
}

// ---- the rest -----------------------------------------------------------------------

void search_dicom(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // IPv4 only; the 32-bit length at offset 2 plus 6 may exceed this segment but not fall short of
  // it.
  match_or_exclude(m, flow, P_DICOM,
         m->packet.ipv4_header && len > 9 && p.u8(0) == 1 && p.u8(1) == 0 && uint64_t{p.be32(2)} + 6 >= len &&
             p.u8(6) == 0 && p.u8(7) == 1 && p.be16(8) == 0);
}

void search_dnscrypt(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // Shorter than either form can ever be.
  if (len < 24) return exclude(m, flow, P_DNSCRYPT);
  // A certificate answer, or the query for the "2.dnscrypt..." name whose
  // label lengths are the '2' and the carriage return.
  if ((len >= 64 && p.starts_with("r6fnvWj8")) || (len >= 24 && p.eq_at_nocase(13, "2\rdnscrypt")))
    return classify(m, flow, P_DNSCRYPT);
  // A flow that matches neither form waits until both directions have carried payload or more than
  // seven packets have gone by.
  if ((flow->payload_packets_by_direction[0] && flow->payload_packets_by_direction[1]) || flow->payload_packets > 7)
    exclude(m, flow, P_DNSCRYPT);
}

// Probes carry a decimal counter in their first four bytes that grows by at
// most one per packet.
void search_eaq(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() != 16 || !port_is(m, 6000)) return exclude(m, flow, P_EAQ);
  // The four bytes are weighted by their raw values: bytes 1, 2, 3, 4 give 1234.
  const uint32_t value = 1000u * p.u8(0) + 100u * p.u8(1) + 10u * p.u8(2) + p.u8(3);
  lumo_datastores_flow_state &s = flow->datastores;
  // The first packet only records the counter.
  if (s.eaq_packets == 0) {
    s.eaq_sequence = value;
    s.eaq_packets = 1;
    return;
  }
  // A repeated value is allowed as well as one step up; the fourth packet that passes classifies.
  if (value != s.eaq_sequence && value != s.eaq_sequence + 1) return exclude(m, flow, P_EAQ);
  s.eaq_sequence = value;
  if (++s.eaq_packets >= 4) classify(m, flow, P_EAQ);
}

void search_easyweather(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t kMagic[4] = {0xff, 0xff, 0x12, 0x00};
  const PayloadView p = PayloadView::of_packet(m);
  match_or_exclude(m, flow, P_EASYWEATHER, p.size() > 4 && p.eq_at(0, kMagic, 4));
}

// Only the first packet after a complete handshake is tested; the dissector
// gives up on its fourth call.
void check_hcl_notes(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t kHeader[8] = {0x00, 0x00, 0x02, 0x00, 0x00, 0x40, 0x02, 0x0f};
  const PayloadView p = PayloadView::of_packet(m);
  uint8_t &calls = flow->datastores.hcl_notes_calls;
  // Saturates at 255, so the count never wraps back to 1 and reopens the test.
  if (calls < UINT8_MAX) calls++;
  // When the first call comes before the handshake is complete, no packet is ever tested and the
  // flow is excluded on its fourth call.
  if (calls == 1 && lumo_flow_past_tcp_handshake(flow)) {
    if (p.size() < 17) return exclude(m, flow, P_HCL_NOTES);
    // The 8 header bytes are compared at offsets 6 through 13.
    if (p.eq_at(6, kHeader, 8)) return classify(m, flow, P_HCL_NOTES);
  }
  if (calls >= 4) exclude(m, flow, P_HCL_NOTES);
}

void search_hpvirtgrp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Only the first payload packet of a TCP flow: byte 0 is 16, the 16-bit length at offset 1
  // equals the payload size and byte 3 is zero.
  match_or_exclude(m, flow, P_HP_VIRTGRP,
         m->packet.tcp_header && flow->payload_packets == 1 && p.size() > 3 && p.u8(0) == 16 &&
             p.be16(1) == p.size() && p.u8(3) == 0);
}

}  // namespace

void lumo_alicloud_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("AliCloud", m, search_alicloud, kTcp, 1, P_ALICLOUD);
}
void lumo_avast_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("AVAST", m, search_avast, kTcp, 1, P_AVAST);
}
void lumo_avast_securedns_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("AVAST SecureDNS", m, search_avast_securedns, kUdp, 1, P_AVAST_SECUREDNS);
}
void lumo_bjnp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("BJNP", m, check_bjnp, kUdp, 1, P_BJNP);
}
void lumo_citrix_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Citrix", m, check_citrix, kTcp, 1, P_CITRIX);
}
void lumo_coap_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("COAP", m, search_coap, kUdp, 1, P_COAP);
}
void lumo_collectd_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("collectd", m, search_collectd, kUdp, 1, P_COLLECTD);
}
void lumo_dicom_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DICOM", m, search_dicom, kTcp, 1, P_DICOM);
}
void lumo_dnscrypt_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DNScrypt", m, search_dnscrypt, kTcpOrUdp, 1, P_DNSCRYPT);
}
void lumo_eaq_dissector_init(lumo_detection_module *m) { lumo_register_dissector("EAQ", m, search_eaq, kUdp, 1, P_EAQ); }
void lumo_easyweather_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("EasyWeather", m, search_easyweather, kUdp, 1, P_EASYWEATHER);
}
void lumo_hcl_notes_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("HCL_Notes", m, check_hcl_notes, kTcp, 1, P_HCL_NOTES);
}
void lumo_hpvirtgrp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("HP Virtual Machine Group Management", m, search_hpvirtgrp, kTcp, 1, P_HP_VIRTGRP);
}
