// Database wire protocols, message brokers and job servers, directory access,
// distributed file systems and RPC: AFP, AMQP, Cassandra, Ceph, CORBA, DRDA,
// Elasticsearch, Gearman, IRIS, JRMI, Kafka, LDAP and Lustre. Each checks a
// header with a length field or a fixed magic on the first packets.
#include <arpa/inet.h>

#include "datastores.h"

using namespace lumo_dissect;
using namespace lumo_datastores;

namespace {

// Payloads under 16 bytes exclude at once. Payloads over 128 bytes only wait, and exclude once
// more than five payload packets were seen. Every size between these decides on this one packet.
void search_afp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len < 16) return exclude(m, flow, P_AFP);
  if (len > 128) {
    if (flow->payload_packets > 5) exclude(m, flow, P_AFP);
    return;
  }
  // The length at 8 is widened to 64 bits, so a field near 0xffffffff cannot wrap the sum. For
  // example, a field of 20 needs at least 36 bytes of payload.
  match_or_exclude(m, flow, P_AFP,
         p.u8(0) <= 1 && p.u8(1) >= 1 && p.u8(1) <= 8 && p.be32(12) == 0 && len >= uint64_t{p.be32(8)} + 16);
}

// The frame size at 3 may exceed the payload by at most 8. A frame of 100 accepts payloads of up
// to 108 bytes. The be16 at 7 must lie in 10..110 and the one at 9 must be at most 120. A packet
// that fails only waits, until more than five payload packets were seen.
void search_amqp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint64_t frame = p.be32(3);
  const uint16_t klass = p.be16(7);
  if (len > 11 && p.u8(0) < 4 && frame + 8 >= len && frame <= 0x7fff && klass >= 10 && klass <= 110 &&
      p.be16(9) <= 120)
    return classify(m, flow, P_AMQP);
  if (flow->payload_packets > 5) exclude(m, flow, P_AMQP);
}

// Two shapes classify. One is a 19-byte packet that opens with the 4-byte constant. The other is
// the text searched below, accepted only within the first seven payload packets and the first two
// of this direction. Anything past that window excludes.
void search_cassandra(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t kMagic[4] = {0xca, 0x55, 0x2d, 0xfa};
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len < 9) return exclude(m, flow, P_CASSANDRA);
  if (len == 19 && p.eq_at(0, kMagic, 4)) return classify(m, flow, P_CASSANDRA);
  // The CQL start-up message names its version near its end.
  if (flow->payload_packets <= 7 && flow->payload_packets_by_direction[packet_direction(m)] <= 2) {
    // The text must sit exactly 20 bytes before the end. For a 100-byte payload that means bytes
    // 80..90.
    if (len >= 61 && p.eq_at(len - 20, "CQL_VERSION")) classify(m, flow, P_CASSANDRA);
    return;
  }
  exclude(m, flow, P_CASSANDRA);
}

void search_ceph(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The prefix is 6 bytes, so at least one byte must follow it.
  match_or_exclude(m, flow, P_CEPH, p.size() > 6 && p.starts_with("ceph v"));
}

// Only TCP takes the GIOP or ZIOP prefix. Any other packet is held to MIOP and a larger minimum
// size.
void search_corba(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  bool match;
  if (m->packet.tcp_header)
    match = p.size() > 23 && (p.starts_with("GIOP") || p.starts_with("ZIOP"));
  else
    match = p.size() > 32 && p.starts_with("MIOP");
  match_or_exclude(m, flow, P_CORBA, match);
}

// A DDM block: u16 length N at its start, byte 2 = D0, N = u16 at 6 + 6.
bool drda_block(const PayloadView &p, size_t off, size_t &length) {
  length = p.be16(off);
  return p.has(off, 8) && p.u8(off + 2) == 0xd0 && length == p.be16(off + 6) + 6u;
}

// The first block must be valid. If it covers the whole payload or more, the flow classifies.
// Otherwise the blocks that follow are walked, and the flow matches only if the walk ends exactly
// at the payload end.
void search_drda(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  size_t block = 0;
  if (len <= 9 || !drda_block(p, 0, block)) return exclude(m, flow, P_DRDA);
  if (block >= len) return classify(m, flow, P_DRDA);
  size_t off = block;
  // The earlier len > 9 keeps len - 10 from wrapping. For len 40 with blocks of 16 and 24: off 16
  // < 30, then off 40 ends the loop and classifies. A walk that stops within the last 10 bytes
  // short of len excludes.
  while (off < len - 10) {
    if (!drda_block(p, off, block)) return exclude(m, flow, P_DRDA);
    off += block;  // at least 6: the walk always moves on
  }
  match_or_exclude(m, flow, P_DRDA, off == len);
}

void search_elasticsearch(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The 4-byte length after "ES" must fit in the payload. A length of 10 needs at least 16 bytes.
  match_or_exclude(m, flow, P_ELASTICSEARCH,
                   p.size() >= 6 && p.starts_with("ES") && p.size() >= uint64_t{p.be32(2)} + 6);
}

void search_gearman(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  match_or_exclude(m, flow, P_GEARMAN,
         p.size() > 12 && (p.eq_at(0, "\0REQ", 4) || p.eq_at(0, "\0RES", 4)));
}

// Message types a server on port 1972 answers to; two letters each.
bool iris_message_type(const PayloadView &p) {
  static const char kTypes[] =
      "P2Y9CATAEBGBPBSBCCDCFCPCRCSCTCUCVCDDFDMDPD2EOE2FAFCFSFCGGGPGCHCIEIGIIITIEKIKPKILSLSMANCNFNRNSNCOCPGPPPSPTPDQPQ"
      "SQBRCRFRMRPRSRTRCSDSGSHSJSMSOSSSTSATITTTUTCUDUPURUSUCVDXEXFXSXSYSZ";
  // The bound leaves out the terminating NUL and only ever reads whole pairs.
  for (size_t i = 0; i + 1 < sizeof(kTypes) - 1; i += 2)
    if (p.u8(12) == static_cast<uint8_t>(kTypes[i]) && p.u8(13) == static_cast<uint8_t>(kTypes[i + 1])) return true;
  return false;
}

void search_iris(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The flow stores its ports in network order. A packet must be longer than 14 bytes and exactly
  // 14 plus the le32 at 0. When the flow's server port is 1972, the type pair must also be listed,
  // in either direction. When only the client port is 1972, the length test alone decides.
  const uint16_t client = ntohs(flow->client_port), server = ntohs(flow->server_port);
  bool match = false;
  if ((client == 1972 || server == 1972) && p.size() > 14 && p.size() == uint64_t{p.le32(0)} + 14)
    match = server == 1972 ? iris_message_type(p) : true;
  match_or_exclude(m, flow, P_IRIS, match);
}

void search_jrmi(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  match_or_exclude(m, flow, P_JRMI, p.size() > 5 && p.starts_with("JRMI"));
}

void search_kafka(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  bool match = false;
  // The size prefix counts everything after its own 4 bytes. len >= 14 keeps len - 4 from
  // wrapping.
  if (len >= 14 && p.be32(0) == len - 4 && p.be16(4) <= 74 && p.be16(6) <= 15) {
    const size_t client_id = p.be16(12);
    PayloadView id;
    // The client id runs from offset 14. A length of 10 in a 30-byte payload passes 23 < 30 and
    // takes bytes 14..23, which must all be printable.
    match = client_id + 13 < len && p.exact(14, client_id, id) && lumo_is_printable_buffer(id.data(), id.size());
  }
  match_or_exclude(m, flow, P_KAFKA, match);
}

// LDAPMessage: SEQUENCE { messageID INTEGER, protocolOp [APPLICATION n] }.
// Every length read here is checked against the payload before it moves
// the offset.
bool ldap_message(const PayloadView &p) {
  const size_t len = p.size();
  if (len <= 1 || p.u8(0) != 0x30) return false;
  uint32_t used = 0;
  if (lumo_ber_decode_length(p.data() + 1, len - 1, &used) < 0) return false;
  const size_t id_at = 1 + used;
  if (!p.has(id_at, 2) || p.u8(id_at) != 0x02) return false;
  const size_t op_at = id_at + 2 + p.u8(id_at + 1);
  if (op_at >= len) return false;
  const uint8_t op = p.u8(op_at);
  // The op tag needs both 0x40 and 0x20 set and a tag number below 26. For example, 0x63 (number
  // 3) and 0x78 (number 24) pass, while 0x7a (number 26) fails.
  return (op & 0x60) == 0x60 && (op & 0x1f) < 26;
}

// LDAP is decided on one packet.
void search_ldap(lumo_detection_module *m, lumo_flow_struct *flow) {
  match_or_exclude(m, flow, P_LDAP, ldap_message(PayloadView::of_packet(m)));
}

// The flow can match only when an IPv4 header is present. Both shapes below compare a
// little-endian field with the packet's destination address.
void search_lustre(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t kAcceptor[4] = {0x63, 0x69, 0x72, 0x45};
  static const uint8_t kLnet[4] = {0x00, 0x71, 0xce, 0xac};
  static const uint8_t kPtlrpc[4] = {0xc1, 0x00, 0x00, 0x00};
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t *ip = m->packet.ipv4_header;
  bool match = false;
  if (ip) {
    // The destination address as the number the peers store little-endian.
    const uint32_t dst = static_cast<uint32_t>(ip[16]) << 24 | static_cast<uint32_t>(ip[17]) << 16 | ip[18] << 8 |
                         ip[19];
    // The short form takes either of two magics and the address at 8. The long form takes the
    // third magic, the address at 24, and an exact size of 96 plus the le32 at 52. A field of 32
    // needs 128 bytes.
    const size_t len = p.size();
    match = (len > 15 && (p.eq_at(0, kAcceptor, 4) || p.eq_at(0, kLnet, 4)) && p.le32(8) == dst) ||
            (len > 95 && p.eq_at(0, kPtlrpc, 4) && p.le32(24) == dst && len == uint64_t{p.le32(52)} + 96);
  }
  match_or_exclude(m, flow, P_LUSTRE, match);
}

}  // namespace

// Each init binds a search callback to its id with a selection mask.
void lumo_afp_dissector_init(lumo_detection_module *m) { lumo_register_dissector("AFP", m, search_afp, kTcp, 1, P_AFP); }
void lumo_amqp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("AMQP", m, search_amqp, kTcp, 1, P_AMQP);
}
void lumo_cassandra_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Cassandra", m, search_cassandra, kTcp, 1, P_CASSANDRA);
}
void lumo_ceph_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Ceph", m, search_ceph, kTcp, 1, P_CEPH);
}
void lumo_corba_dissector_init(lumo_detection_module *m) {
  // TCP or UDP, since search_corba has a non-TCP branch for MIOP.
  lumo_register_dissector("Corba", m, search_corba, kTcpOrUdp, 1, P_CORBA);
}
void lumo_drda_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DRDA", m, search_drda, kTcp, 1, P_DRDA);
}
void lumo_elasticsearch_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Elasticsearch", m, search_elasticsearch, kTcp, 1, P_ELASTICSEARCH);
}
void lumo_gearman_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Gearman", m, search_gearman, kTcp, 1, P_GEARMAN);
}
void lumo_iris_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("iris", m, search_iris, kTcp, 1, P_IRIS);
}
void lumo_jrmi_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("JRMI", m, search_jrmi, kTcp, 1, P_JRMI);
}
void lumo_kafka_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Kafka", m, search_kafka, kTcp, 1, P_KAFKA);
}
void lumo_ldap_dissector_init(lumo_detection_module *m) {
  // LDAP is accepted over UDP as well as TCP.
  lumo_register_dissector("LDAP", m, search_ldap, kTcpOrUdp, 1, P_LDAP);
}
void lumo_lustre_dissector_init(lumo_detection_module *m) {
  // kTcp4 goes with search_lustre, which needs the IPv4 header.
  lumo_register_dissector("Lustre", m, search_lustre, kTcp4, 1, P_LUSTRE);
}
