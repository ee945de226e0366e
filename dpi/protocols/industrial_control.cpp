// Controllers, field buses, time synchronisation and vehicle/railway buses:
// Matter, MELSEC, Modbus (UMAS), OPC-UA, PROFINET IO, PTPv2, RTPS, S7Comm
// (S7CommPlus), SOME/IP, TRDP and TriStation.
#include "industrial.h"

using namespace lumo_dissect;
using namespace lumo_industrial;

namespace {

void search_matter(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t flags = p.u8(0), security = p.u8(3);
  const uint8_t session_type = security & 0x03;
  // Session type 0 must go with a zero session id in bytes 1..2 and any other type with a nonzero
  // one, so type 1 with id 0 fails.
  const bool session_id_zero = p.u8(1) == 0 && p.u8(2) == 0;
  // Needs UDP on port 5540 or 5542 and at least 16 bytes. The flags byte must be below 0x20, must
  // not have both low bits set and must have bit 3 clear. The security byte must have bits 2..4
  // clear and a session type other than 3.
  if (m->packet.udp_header && (port_is(m, 5540) || port_is(m, 5542)) && p.size() >= 16 && flags < 0x20 &&
      (flags & 0x03) != 0x03 && !(flags & 0x08) && !(security & 0x1c) && session_type != 3 &&
      (session_type == 0) == session_id_zero)
    return classify(m, flow, P_MATTER);
  exclude(m, flow, P_MATTER);
}

void search_melsec(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Byte 0 is tested with its top bit masked, so 0x57 and 0xd7 both pass; the little-endian word
  // at 19 counts the bytes after the first 21, and the word at 3 must hold a fixed value.
  if (p.size() > 40 && (p.u8(0) & 0x7f) == 0x57 && p.size() == p.le16(19) + 21u && p.le32(3) == 0x11110000)
    return classify(m, flow, P_MELSEC);
  // A mismatch does not exclude at once: MELSEC is excluded only once the flow has more than two
  // payload packets, so earlier packets that don't match leave the question open.
  if (flow->payload_packets > 2) exclude(m, flow, P_MELSEC);
}

// Only Modbus is bound: UMAS is what a Modbus flow reports for function 0x5A.
void search_modbus_tcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The big-endian word at 4 counts the bytes after the first 6, and bytes 2..3 must be zero, so a
  // 12-byte segment with 6 there passes.
  if ((port_is(m, 502) || port_is(m, 1502)) && p.size() > 7 && p.size() == p.be16(4) + 6u && p.u8(2) == 0 &&
      p.u8(3) == 0)
    return p.u8(7) == 0x5a ? classify(m, flow, P_UMAS, P_MODBUS) : classify(m, flow, P_MODBUS);
  exclude(m, flow, P_MODBUS);
}

void search_opc_ua(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Each tag is compared as four bytes at offset 0, so a payload of at least 16 bytes that starts
  // with any of the seven matches.
  static const char *const kinds[] = {"HELF", "ACKF", "RHEF", "OPNF", "MSGF", "ERRF", "CLOF"};
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() > 15)
    for (const char *k : kinds)
      if (p.eq_at(0, k, 4)) return classify(m, flow, P_OPC_UA);
  exclude(m, flow, P_OPC_UA);
}

// Runs on flows already known as DCE/RPC: the object UUID of the request
// names the I/O device interface.
void search_profinet_io(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (flow->app_protocol == P_DCERPC && p.size() > 43) {
    // A value above 15 in byte 4 selects a little-endian reading of the three fields; anything
    // lower selects big-endian.
    const bool le = p.u8(4) > 15;
    const uint32_t a = le ? p.le32(8) : p.be32(8);
    const uint16_t b = le ? p.le16(12) : p.be16(12);
    const uint16_t c = le ? p.le16(14) : p.be16(14);
    // Only the first three fields of the object UUID at 8 are compared; a match reports PROFINET
    // IO over DCE/RPC.
    if (a == 0xdea00000 && b == 0x6c97 && c == 0x11d1) return classify(m, flow, P_PROFINET_IO, P_DCERPC);
  }
  exclude(m, flow, P_PROFINET_IO);
}

void search_ptpv2_udp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint16_t sport = source_port(m), dport = dest_port(m);
  // Both ports must be equal and one of 319 or 320, so a packet from 319 to 320 fails; byte 1 must
  // be 2, and the low nibble of byte 0 must not be 0x0f.
  if (m->packet.udp_header && sport == dport && (sport == 319 || sport == 320) && p.size() > 34 &&
      (p.u8(0) & 0x0f) != 0x0f && p.u8(1) == 2)
    return classify(m, flow, P_PTPV2);
  exclude(m, flow, P_PTPV2);
}

void search_rtps(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Either four-character tag passes; byte 4 must be 2 and byte 5 at most 5, in a payload of at
  // least 16 bytes.
  if (p.size() > 15 && (p.starts_with("RTPS") || p.starts_with("RTPX")) && p.u8(4) == 2 && p.u8(5) <= 5)
    return classify(m, flow, P_RTPS);
  exclude(m, flow, P_RTPS);
}

// The S7 header starts at payload offset 7, behind TPKT and COTP.
void count_s7_pdu(lumo_flow_struct *flow, const PayloadView &p) {
  // The counters live in the flow's industrial metadata, which lumo_industrial_serialize writes
  // out.
  lumo_s7comm_counts &c = flow->protocols.industrial_meta.s7comm;
  const PayloadView h = p.sub(7);
  // Byte 1 of the S7 header selects the counter: 1 job, 2 ack, 3 ack_data, 7 user_data; other
  // values count nothing.
  switch (h.u8(1)) {
    case 1: {
      c.job++;
      // A job's function byte at 10 is counted only when the word at 6 is nonzero and the header
      // holds at least 11 bytes.
      if (h.be16(6) != 0 && h.size() >= 11) {
        // Unlisted function bytes fall into slot 7, so slot stays within 0..7, in the order of the
        // eight names the serializer writes.
        int slot = 7;
        switch (h.u8(10)) {
          case 0x04: slot = 0; break;
          case 0x05: slot = 1; break;
          case 0xf0: slot = 2; break;
          case 0x1a: slot = 3; break;
          case 0x1b: slot = 4; break;
          case 0x28: slot = 5; break;
          case 0x29: slot = 6; break;
        }
        c.functions[slot]++;
      }
      break;
    }
    case 2:
      // An ack or ack_data needs at least 12 header bytes, while user_data is counted with no size
      // check.
      if (h.size() >= 12) c.ack++;
      break;
    case 3:
      if (h.size() >= 12) c.ack_data++;
      break;
    case 7:
      c.user_data++;
      break;
  }
}

void search_s7comm(lumo_detection_module *m, lumo_flow_struct *flow) {
  // A packet without a TPKT header, or on a flow where port_is rejects 102, excludes S7Comm at
  // once.
  if (!lumo_is_tpkt_header(&m->packet) || !port_is(m, 102)) return exclude(m, flow, P_S7COMM);
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // Short and unrecognised packets return without a verdict, so the search runs again on later
  // packets.
  if (len < 18) return;
  if (p.u8(7) == 'r') {
    // S7CommPlus needs 'r' both at byte 7 and four bytes before the end; otherwise nothing is
    // decided.
    if (p.u8(len - 4) == 'r') classify(m, flow, P_S7COMM_PLUS);
    return;
  }
  if (p.u8(7) != '2') return;
  const uint8_t type = p.u8(8);
  // The type byte must be at most 3 or exactly 7, and the word at 9 must be zero.
  if ((type > 3 && type != 7) || p.be16(9) != 0) return;
  classify(m, flow, P_S7COMM);
  // Only with monitoring enabled is this packet counted, the flow marked as monitoring and
  // lumo_s7comm_extra_dissection handed the packets after it; without monitoring the counters stay
  // zero.
  if (lumo_is_monitoring_enabled(m, P_S7COMM)) {
    count_s7_pdu(flow, p);
    flow->state = LUMO_FLOW_MONITORING;
    hand_over(flow, lumo_s7comm_extra_dissection, 0);
  }
}

bool someip_message_type_ok(uint8_t type) {
  // Bits 0x20 and 0x40 are ignored in the first test, so 0x41 passes as 0x01 while 0x03 fails; the
  // second test accepts 0x80 with any of 0x01, 0x20 and 0x40 added, for example 0x81.
  const uint8_t plain = type & static_cast<uint8_t>(~0x60);
  return plain <= 0x02 || (type & static_cast<uint8_t>(~0x61)) == 0x80;
}

void search_someip(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint32_t message_id = p.be32(0), length = p.be32(4);
  const uint8_t type = p.u8(14), code = p.u8(15);
  // The big-endian length at 4 counts the bytes after the first 8, and widening it to 64 bits
  // keeps length + 8 from wrapping. Byte 12 must be 1 and the code at 15 at most 63.
  bool ok = p.size() >= 16 && p.size() == static_cast<uint64_t>(length) + 8 && p.u8(12) == 1 &&
            someip_message_type_ok(type) && code <= 63;
  // These two message ids get a stricter test: a 16-byte message with length 8, a fixed word at 8,
  // byte 13 equal to 1, type 0x01 or 0x21, and code 0.
  if (ok && (message_id == 0xffff0000 || message_id == 0xffff8000))
    ok = length == 8 && p.be32(8) == 0xdeadbeef && p.u8(13) == 1 && (type & static_cast<uint8_t>(~0x20)) == 0x01 &&
         code == 0;
  if (ok) return classify(m, flow, P_SOMEIP);
  exclude(m, flow, P_SOMEIP);
}

void search_trdp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // 39 bytes or fewer exclude at once.
  if (len <= 39) return exclude(m, flow, P_TRDP);
  if (m->packet.udp_header && p.u8(6) == 'P') {
    // A 'P' datagram must fill exactly be32(20) + 40 bytes and carry a zero word at 24; otherwise
    // TRDP is excluded.
    if (len != static_cast<uint64_t>(p.be32(20)) + 40 || p.be32(24) != 0) return exclude(m, flow, P_TRDP);
    // A CRC-32 over the first 36 bytes must equal the little-endian word at 36. On a mismatch
    // control falls through, and because byte 6 is 'P' the 'M' test fails too, ending in exclude.
    if (lumo_crc32(p.data(), 36, 0) == p.le32(36)) return classify(m, flow, P_TRDP);
  }
  if (len > 115 && p.u8(6) == 'M') {
    // The 'M' form is tested on either transport, with the dataset padded to a multiple of 4: a
    // dataset of 10 needs 2 padding bytes and a 128-byte message. The CRC covers the first 112
    // bytes.
    const uint64_t dataset = p.be32(20);
    const uint64_t padding = (4 - dataset % 4) % 4;
    if (len - padding == dataset + 116 && lumo_crc32(p.data(), 112, 0) == p.le32(112))
      return classify(m, flow, P_TRDP);
  }
  exclude(m, flow, P_TRDP);
}

void search_tristation(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The little-endian word at 2 counts the bytes after the first 6, so a 10-byte datagram needs 4
  // there; byte 4 must be 0 or 1.
  if (p.size() >= 6 && p.u8(4) <= 1 && p.size() == p.le16(2) + 6u) return classify(m, flow, P_TRISTATION);
  exclude(m, flow, P_TRISTATION);
}

}  // namespace

// Called for every packet of a monitored S7 flow; monitoring has no budget,
// so it always asks to be called again.
int lumo_s7comm_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  // Retransmissions, empty packets and non-TPKT packets are skipped but still return 1, so the
  // flow stays under extra dissection.
  if (pkt.is_retransmission || !pkt.payload_length || !lumo_is_tpkt_header(&pkt)) return 1;
  const PayloadView p = PayloadView::of_packet(m);
  // Uses the same thresholds as search_s7comm: more than 17 bytes and '2' at byte 7. S7CommPlus
  // packets are not counted.
  if (p.size() > 17 && p.u8(7) == '2') count_s7_pdu(flow, p);
  return 1;
}

void lumo_matter_dissector_init(lumo_detection_module *m) {
  // Matter is registered for UDP over IPv6 only.
  lumo_register_dissector("Matter", m, search_matter, kUdpIpv6, 1, P_MATTER);
}
void lumo_melsec_dissector_init(lumo_detection_module *m) {
  // MELSEC's mask allows TCP or UDP over IPv4 and leaves retransmissions out.
  lumo_register_dissector("MELSEC", m, search_melsec, kTcpOrUdpIpv4, 1, P_MELSEC);
}
void lumo_modbus_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Modbus", m, search_modbus_tcp, kTcp, 1, P_MODBUS);
}
void lumo_opc_ua_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("OPC-UA", m, search_opc_ua, kTcp, 1, P_OPC_UA);
}
void lumo_profinet_io_dissector_init(lumo_detection_module *m) {
  // Registered on UDP, yet search_profinet_io classifies only flows already marked as DCE/RPC.
  lumo_register_dissector("PROFINET_IO", m, search_profinet_io, kUdp, 1, P_PROFINET_IO);
}
void lumo_ptpv2_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("PTPv2", m, search_ptpv2_udp, kUdp, 1, P_PTPV2);
}
void lumo_rtps_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RTPS", m, search_rtps, kUdp, 1, P_RTPS);
}
void lumo_s7comm_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("S7Comm", m, search_s7comm, kTcp, 1, P_S7COMM);
}
void lumo_someip_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SOME/IP", m, search_someip, kTcpOrUdp, 1, P_SOMEIP);
}
void lumo_trdp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TRDP", m, search_trdp, kTcpOrUdp, 1, P_TRDP);
}
void lumo_tristation_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TriStation", m, search_tristation, kUdp, 1, P_TRISTATION);
}
