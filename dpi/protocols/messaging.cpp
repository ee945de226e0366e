// Message brokers, RPC frameworks and control channels: MQTT, NATS,
// OpenFlow, OpenWire, Raft, the RX remote-procedure transport, SOAP, STOMP,
// Thrift (framed, compact and inside HTTP), WebSocket and ZeroMQ.
#include <initializer_list>

#include "middleware.h"

using namespace lumo_dissect;
using namespace lumo_mw;

namespace {

// Accepts a packet only if it holds exactly one complete MQTT control packet whose type, flags and
// size agree; any failure excludes MQTT at once.
void search_mqtt(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Only the first ten payload packets are considered.
  if (flow->payload_packets > 10 || text_after_lost_start(m, flow)) return exclude(m, flow, P_MQTT);
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len < 2) return exclude(m, flow, P_MQTT);
  // The remaining length takes one to four bytes, seven bits each with the lowest group first,
  // while the top bit says another byte follows. For example, 0x81 0x01 gives 1 + (1 << 7) = 129;
  // a fifth byte or a truncated field excludes.
  uint64_t remaining = 0;
  size_t off = 1;
  for (int i = 0;; i++, off++) {
    if (i == 4 || off >= len) return exclude(m, flow, P_MQTT);
    remaining |= static_cast<uint64_t>(p.u8(off) & 0x7f) << (7 * i);
    if (!(p.u8(off) & 0x80)) break;
  }
  // off indexes the last length byte, so the fixed header is off + 1 bytes. A PINGREQ of C0 00
  // gives off = 1 and remaining = 0, so the payload must be exactly 2 bytes.
  if (len != off + 1 + remaining) return exclude(m, flow, P_MQTT);
  const uint8_t type = p.u8(0) >> 4, flags = p.u8(0) & 0x0f;
  bool ok = false;
  switch (type) {
    case 1:
      ok = flags == 0;
      break;
    case 2:
    case 4:
    case 5:
    case 7:
    case 11:
      // These types carry only a 2-byte packet identifier and need zero flags, so the whole packet
      // is 4 bytes.
      ok = flags == 0 && len == 4;
      break;
    case 6:
      ok = flags == 2 && len == 4;
      break;
    case 8:
      ok = flags == 2 && len >= 8;
      break;
    case 9:
      ok = flags == 0 && len >= 5;
      break;
    case 10:
      ok = flags == 2 && len >= 7;
      break;
    case 12:
    case 13:
    case 14:
      ok = flags == 0 && len == 2;
      break;
    // For PUBLISH, flag bits 1-2 are the QoS, and 3 is invalid. QoS 0 may not set the duplicate
    // bit (8) and has no packet identifier, so 5 bytes suffice; QoS 1 and 2 need 7.
    case 3: {
      const uint8_t qos = (flags >> 1) & 3;
      ok = qos != 3 && (qos == 0 ? !(flags & 8) && len >= 5 : len >= 7);
      break;
    }
    default:  // 0 and 15 are reserved
      break;
  }
  if (ok) return classify(m, flow, P_MQTT);
  exclude(m, flow, P_MQTT);
}

// NATS is a text protocol that only runs over TCP; other packets return with no decision.
void search_nats(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m->packet.tcp_header) return;
  static const char *const kVerbs[] = {"INFO {", "CONNECT {", "PUB ", "SUB ", "UNSUB ", "MSG ", "PING", "PONG"};
  const PayloadView p = PayloadView::of_packet(m);
  // A short payload rules NATS out for the flow, yet may still name it now.
  if (p.size() < 5) exclude(m, flow, P_NATS);
  for (const char *verb : kVerbs) {
    // The comparison is clipped to the payload length, and the payload must also hold a CRLF
    // somewhere.
    const size_t n = strlen(verb) < p.size() ? strlen(verb) : p.size();
    if (n && p.eq_at(0, verb, n) && p.contains("\r\n")) return classify(m, flow, P_NATS);
  }
  exclude(m, flow, P_NATS);
}

void search_openflow(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Needs version byte 6, a message type of at most 35, and a big-endian 16-bit length at offset 2
  // that equals the whole payload.
  if (p.size() > 7 && p.u8(0) == 6 && p.u8(1) <= 35 && p.be16(2) == p.size()) return classify(m, flow, P_OPENFLOW);
  exclude(m, flow, P_OPENFLOW);
}

void search_openwire(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The big-endian 32-bit length prefix must cover the rest of the payload. It is followed by byte
  // 1 and the "ActiveMQ" marker at offset 5.
  if (p.size() > 22 && p.be32(0) + 4ull == p.size() && p.u8(4) == 1 && p.eq_at(5, "ActiveMQ"))
    return classify(m, flow, P_OPENWIRE);
  exclude(m, flow, P_OPENWIRE);
}

// Builds a little-endian 64-bit value from two little-endian 32-bit halves.
uint64_t le64(const PayloadView &p, size_t off) {
  return static_cast<uint64_t>(p.le32(off)) | static_cast<uint64_t>(p.le32(off + 4)) << 32;
}

void search_raft(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint64_t type = le64(p, 0);
  if (p.size() < 16 || type < 1 || type > 6) return exclude(m, flow, P_RAFT);
  // A length field equal to the payload minus the 16-byte header classifies at once. Otherwise,
  // packets that keep passing the type test classify after the second payload packet; until then
  // no decision is made.
  if (le64(p, 8) == p.size() - 16 || flow->payload_packets > 2) classify(m, flow, P_RAFT);
}

void check_rx(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol == P_RX) return;
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t type = p.u8(20), flags = p.u8(21);
  // Needs at least 28 bytes, a packet type at offset 20 of 1-11 or 13, a flags byte from a fixed
  // set, and byte 23 of at most 3.
  const bool ok = p.size() >= 28 && ((type >= 1 && type <= 11) || type == 13) &&
                  (flags <= 6 || flags == 9 || flags == 0x21 || flags == 0x22) && p.u8(23) <= 3;
  if (!ok) return exclude(m, flow, P_RX);
  lumo_middleware_flow_state &s = flow->middleware;
  // While the other direction has sent no payload, this packet's leading bytes are stored and the
  // decision waits. The first reply must repeat them exactly.
  if (flow->payload_packets_by_direction[1 - packet_direction(m)] == 0) {
    memcpy(s.rx_ids, p.data(), sizeof(s.rx_ids));
    s.rx_ids_kept = 1;
    return;
  }
  if (s.rx_ids_kept && p.eq_at(0, s.rx_ids, sizeof(s.rx_ids))) return classify(m, flow, P_RX);
  exclude(m, flow, P_RX);
}

void search_soap(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_parse_packet_lines(m, flow);
  const lumo_packet_struct &pkt = m->packet;
  lumo_middleware_flow_state &s = flow->middleware;
  const PayloadView p = PayloadView::of_packet(m);
  bool decided = false;
  // A SOAPAction header line, matched without regard to case, decides at once and keeps the flow's
  // master protocol.
  for (uint16_t i = 0; i < pkt.line_count && i < LUMO_MAX_PACKET_LINES; i++) {
    const PayloadView line = view_of(pkt.lines[i]);
    if (line.size() > 9 && line.starts_with_nocase("SOAPAction")) {
      classify_keep_master(m, flow, P_SOAP);
      decided = true;
      break;
    }
  }
  // After three payload packets without that header, an XML declaration seen earlier is enough.
  if (!decided && flow->payload_packets > 3) {
    if (s.soap_xml_seen)
      classify_keep_master(m, flow, P_SOAP);
    else
      exclude(m, flow, P_SOAP);
  }
  // This flag is set after the decision above, so a declaration in this packet only counts on
  // later calls.
  if (p.size() > 18 && p.starts_with("<?xml version=\"1.0\"")) s.soap_xml_seen = 1;
}

void search_stomp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const bool client = lumo_packet_from_client(m, flow);
  // Client packets must open a STOMP frame of more than 26 bytes; server packets must open a
  // CONNECTED frame of more than 100 bytes.
  if ((client && p.size() > 26 && p.starts_with("STOMP")) ||
      (!client && p.size() > 100 && p.starts_with("CONNECTED")))
    return classify(m, flow, P_STOMP);
  exclude(m, flow, P_STOMP);
}

// Overwrites any earlier Thrift metadata. A non-printable method name raises a risk instead of
// being stored; message type 0 is flagged as malformed and type 3 as an exception.
void thrift_record(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &name, uint8_t type) {
  auto &meta = flow->protocols.middleware_meta.thrift;
  memset(&meta, 0, sizeof(meta));
  if (lumo_is_printable_buffer(name.data(), name.size())) {
    lumo_strlcpy(meta.method, name.chars(), sizeof(meta.method), name.size());
  } else {
    lumo_set_risk(m, flow, R_INVALID_CHARACTERS, "Invalid method name");
  }
  meta.message_type = type;
  if (type == 0) lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid message type");
  if (type == 3) lumo_set_risk(m, flow, R_ERROR_CODE_DETECTED, "Apache Thrift Exception");
}

void search_thrift(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // On HTTP flows, only a Thrift content type suffix counts, matched without regard to case, and
  // it classifies with HTTP as the second protocol.
  if (flow->app_protocol == P_HTTP || flow->master_protocol == P_HTTP) {
    lumo_parse_packet_lines(m, flow);
    const PayloadView ct = view_of(m->packet.content_line);
    for (const char *type : {"application/vnd.apache.thrift.binary", "application/vnd.apache.thrift.compact",
                             "application/vnd.apache.thrift.json"})
      if (ct.ends_with_nocase(type)) return classify(m, flow, P_THRIFT, P_HTTP);
    return exclude(m, flow, P_THRIFT);
  }
  const size_t len = p.size();
  if (len <= 5) return exclude(m, flow, P_THRIFT);
  // The strict binary form is TCP only. Byte 1 must be at most 1 and the message type in byte 3 at
  // most 4. A big-endian name length sits at offset 4 and the name at offset 8, and the whole name
  // must fit inside the payload.
  if (p.u8(0) == 0x80) {
    const uint64_t name_len = p.be32(4);
    if (len < 8 || !m->packet.tcp_header || len < name_len + 8 || p.u8(1) > 1 || p.u8(3) > 4)
      return exclude(m, flow, P_THRIFT);
    classify(m, flow, P_THRIFT);
    return thrift_record(m, flow, p.sub(8, static_cast<size_t>(name_len)), p.u8(3));
  }
  // The compact form is UDP only. Byte 1 holds the version in its low 5 bits and the message type
  // in its top 3 bits. The b1 > 0x9f test caps the type at 4: 0x81 passes as type 4 version 1,
  // while 0xa1 is rejected. The name length is in byte 5 and the name starts at offset 6.
  if (p.u8(0) == 0x82) {
    const uint8_t b1 = p.u8(1);
    if (!m->packet.udp_header || len < p.u8(5) + 6u || (b1 & 0x1f) > 1 || b1 > 0x9f)
      return exclude(m, flow, P_THRIFT);
    classify(m, flow, P_THRIFT);
    return thrift_record(m, flow, p.sub(6, p.u8(5)), static_cast<uint8_t>(b1 >> 5));
  }
  exclude(m, flow, P_THRIFT);
}

// Masking off only the FIN bit leaves the reserved bits in the opcode, so a frame with any of them
// set fails the opcode test. The 7-bit length plus the 2-byte header must fill the payload
// exactly, which rules out masked frames, extended lengths and payloads over 125 bytes.
bool websocket_frame(const PayloadView &p) {
  const uint8_t opcode = p.u8(0) & 0x7f;
  return p.size() >= 2 && p.size() == (p.u8(1) & 0x7fu) + 2u &&
         (opcode == 1 || opcode == 2 || opcode == 8 || opcode == 9 || opcode == 10);
}

void search_websocket(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->payload_packets > 10 || text_after_lost_start(m, flow)) return exclude(m, flow, P_WEBSOCKET);
  const PayloadView p = PayloadView::of_packet(m);
  // A matching frame classifies only flows that have no application protocol yet.
  if (!websocket_frame(p))
    exclude(m, flow, P_WEBSOCKET);
  else if (!flow->app_protocol)
    classify(m, flow, P_WEBSOCKET);
  // The upgrade handshake is searched only on HTTP flows not already carrying WebSocket as the
  // master protocol.
  if (flow->app_protocol != P_HTTP || flow->master_protocol == P_WEBSOCKET) return;
  lumo_parse_packet_lines(m, flow);
  const lumo_packet_struct &pkt = m->packet;
  bool classified = false;
  for (uint16_t i = 0; i < pkt.line_count && i < LUMO_MAX_PACKET_LINES; i++) {
    const PayloadView line = view_of(pkt.lines[i]);
    // The Upgrade header value must end in "websocket", the last 9 bytes of the line.
    const bool upgrade = line.size() > 8 && line.starts_with_nocase("upgrade:") &&
                         line.eq_at_nocase(line.size() - 9, "websocket");
    const bool sec = line.size() > 12 && line.starts_with_nocase("sec-websocket");
    // Classification happens once, but the loop keeps scanning so that every Sec-WebSocket line is
    // checked for chisel.
    if ((upgrade || sec) && !classified) {
      classify(m, flow, P_WEBSOCKET, P_HTTP);
      classified = true;
    }
    if (sec && line.contains_nocase("chisel"))
      lumo_set_risk(m, flow, R_OBFUSCATED_TRAFFIC, "Obfuscated SSH-in-HTTP-WebSocket traffic");
  }
  exclude(m, flow, P_WEBSOCKET);
}

void search_zmq(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Needs a payload longer than 9 bytes with 0xff first, 0x01 at offset 8 and 0x7f at offset 9.
  if (p.size() > 9 && p.u8(0) == 0xff && p.u8(8) == 0x01 && p.u8(9) == 0x7f) return classify(m, flow, P_ZEROMQ);
  exclude(m, flow, P_ZEROMQ);
}

}  // namespace

void lumo_mqtt_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MQTT", m, search_mqtt, kTcp, 1, P_MQTT);
}
void lumo_nats_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Nats", m, search_nats, kTcp, 1, P_NATS);
}
void lumo_openflow_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("OpenFlow", m, search_openflow, kTcp, 1, P_OPENFLOW);
}
void lumo_openwire_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("OpenWire", m, search_openwire, kTcp, 1, P_OPENWIRE);
}
void lumo_raft_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Raft", m, search_raft, kTcp, 1, P_RAFT);
}
void lumo_rx_dissector_init(lumo_detection_module *m) {
  // RX is registered for UDP only and Thrift for both transports; all the others here are TCP
  // only.
  lumo_register_dissector("RX", m, check_rx, kUdp, 1, P_RX);
}
void lumo_soap_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SOAP", m, search_soap, kTcp, 1, P_SOAP);
}
void lumo_stomp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("STOMP", m, search_stomp, kTcp, 1, P_STOMP);
}
void lumo_thrift_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Thrift", m, search_thrift, kTcpOrUdp, 1, P_THRIFT);
}
void lumo_websocket_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("WEBSOCKET", m, search_websocket, kTcp, 1, P_WEBSOCKET);
}
void lumo_zmq_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("ZeroMQ", m, search_zmq, kTcp, 1, P_ZEROMQ);
}
