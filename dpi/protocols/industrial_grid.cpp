// Telecontrol, smart metering, synchrophasors, process instruments and
// laboratory instruments: ANSI C12.22, DNP3, HART-IP, HiSLIP,
// IEC 60870-5-104, IEC 62056 (HDLC framing), IEEE C37.118 and MMS.
#include "industrial.h"

using namespace lumo_dissect;
using namespace lumo_industrial;

namespace {

uint64_t be64(const PayloadView &p, size_t off) {
  return p.has(off, 8) ? static_cast<uint64_t>(p.be32(off)) << 32 | p.be32(off + 4) : 0;
}

void search_c1222(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() >= 50 && p.u8(0) == 0x60 && p.size() == p.u8(1) + 2u && p.u8(2) == 0xa2 && p.u8(4) == 0x06)
    return classify(m, flow, P_C1222);
  exclude(m, flow, P_C1222);
}

void search_dnp3_tcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (m->packet.tcp_header && p.size() > 9 && p.u8(0) == 0x05 && p.u8(1) == 0x64) return classify(m, flow, P_DNP3);
  exclude(m, flow, P_DNP3);
}

void search_hart_ip(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t type = p.u8(1) & 0x0f;
  if (p.size() > 7 && (p.u8(0) == 1 || p.u8(0) == 2) && (type <= 2 || type == 0x0f || p.u8(2) <= 5) &&
      p.be16(6) == p.size())
    return classify(m, flow, P_HART_IP);
  exclude(m, flow, P_HART_IP);
}

void search_hislip(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint64_t body = be64(p, 8);
  if (p.size() > 15 && p.starts_with("HS") && p.u8(2) < 0x7f && body <= p.size() - 16 && body + 16 == p.size())
    return classify(m, flow, P_HISLIP);
  exclude(m, flow, P_HISLIP);
}

// A segment may hold several APDUs back to back: each starts with 68 and its
// length byte, and the last must end exactly at the segment's end.
void search_iec60870_tcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (m->packet.tcp_header && len > 1) {
    for (size_t off = 0; off + 1 < len && p.u8(off) == 0x68;) {
      const size_t n = p.u8(off + 1);
      if (n == 0) break;
      const size_t next = off + n + 2;
      if (next == len) return classify(m, flow, P_IEC60870);
      if (next >= len - 1) break;
      off = next;
    }
  }
  exclude(m, flow, P_IEC60870);
}

// HDLC frame between 7E flags; the FCS covers everything between the opening
// flag and the FCS itself and is stored least significant byte first.
void search_iec62056(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len > 8 && p.u8(0) == 0x7e && p.u8(1) == 0xa0 && p.u8(len - 1) == 0x7e &&
      (lumo_crc16_x25(p.data() + 1, len - 4) & 0xffff) == p.le16(len - 3))
    return classify(m, flow, P_IEC62056);
  exclude(m, flow, P_IEC62056);
}

void search_ieee_c37118(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len > 16 && p.u8(0) == 0xaa && p.u8(1) <= 0x5f && p.be16(2) == len &&
      (lumo_crc16_ccitt_false(p.data(), len - 2) & 0xffff) == p.be16(len - 2))
    return classify(m, flow, P_C37118);
  exclude(m, flow, P_C37118);
}

// An initiate request from the client: TPKT, COTP data, then the session
// and presentation layers whose fixed markers sit at set distances from the
// end.
void search_iso9506_1_mms(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len > 60 && lumo_is_tpkt_header(&m->packet) && lumo_packet_from_client(m, flow) && p.u8(4) == 0x02 &&
      p.u8(5) == 0xf0 && p.u8(6) == 0x80 && p.u8(7) <= 0x0e && len == p.u8(8) + 9u) {
    static const uint8_t a[2] = {0x80, 0x02}, b[2] = {0x80, 0x03};
    if (p.eq_at(len - 37, a, 2) || p.eq_at(len - 38, b, 2) || p.eq_at(len - 40, a, 2))
      return classify(m, flow, P_MMS);
  }
  if (flow->payload_packets_by_direction[packet_direction(m)] > 2) exclude(m, flow, P_MMS);
}

}  // namespace

void lumo_c1222_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("ANSI_C1222", m, search_c1222, kTcpOrUdp, 1, P_C1222);
}
void lumo_dnp3_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DNP3", m, search_dnp3_tcp, kTcp, 1, P_DNP3);
}
void lumo_hart_ip_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("HART-IP", m, search_hart_ip, kTcpOrUdp, 1, P_HART_IP);
}
void lumo_hislip_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("HiSLIP", m, search_hislip, kTcp, 1, P_HISLIP);
}
void lumo_iec60870_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("IEC60870", m, search_iec60870_tcp, kTcp, 1, P_IEC60870);
}
void lumo_iec62056_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("IEC62056", m, search_iec62056, kTcpOrUdp, 1, P_IEC62056);
}
void lumo_ieee_c37118_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("IEEE-C37118", m, search_ieee_c37118, kTcpOrUdp, 1, P_C37118);
}
void lumo_iso9506_1_mms_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("ISO9506-1-MMS", m, search_iso9506_1_mms, kTcp, 1, P_MMS);
}
