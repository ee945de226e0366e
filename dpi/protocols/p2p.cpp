// File transfer, peer-to-peer file sharing, multicast file delivery and
// crypto-currency peers: Bitcoin, LAN sync of a file-hosting client, eDonkey,
// Ethereum, FLUTE, Gnutella and rsync.
#include "p2p_remote.h"

using namespace lumo_dissect;

namespace {

// Classifies only when the payload has at least four bytes (enough for eq_at to compare a whole
// magic), port_is accepts 8333, and the first four bytes equal one of the five magic values. Every
// other packet excludes Bitcoin at once, so the flow gets a single chance.
void search_bitcoin(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t magics[][4] = {{0xf9, 0xbe, 0xb4, 0xd9},
                                      {0xf9, 0xbe, 0xb4, 0xfe},
                                      {0xfa, 0xbf, 0xb5, 0xda},
                                      {0x0a, 0x03, 0xcf, 0x40},
                                      {0x0b, 0x11, 0x09, 0x07}};
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() > 3 && port_is(m, 8333))
    for (const auto &magic : magics)
      if (p.eq_at(0, magic, 4)) return classify(m, flow, P_BITCOIN);
  exclude(m, flow, P_BITCOIN);
}

void check_dropbox(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (dest_port(m) == 17500 && p.size() > 10) {
    // With 17500 at both ends the payload is searched for the quoted "host_int" key; with only the
    // destination on 17500 it is searched for "Bus17Cmd". find_before_nul stops at the first zero
    // byte, so a marker after a NUL does not count.
    const char *marker = source_port(m) == 17500 ? "\"host_int\"" : "Bus17Cmd";
    if (find_before_nul(p, marker) >= 0) return classify(m, flow, P_DROPBOX);
  }
  exclude(m, flow, P_DROPBOX);
}

void search_edonkey(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t b0 = p.u8(0);
  // The first byte must be one of three markers, and the little-endian length at offset 1 plus 5
  // (marker and length field) must equal the payload size. For example, a 10-byte payload needs a
  // length field of 5. The 64-bit sum cannot wrap for a length near 2^32.
  if (p.size() >= 6 && (b0 == 0xe3 || b0 == 0xc5 || b0 == 0xd4) &&
      static_cast<uint64_t>(p.le32(1)) + 5 == p.size())
    return classify(m, flow, P_EDONKEY);
  exclude(m, flow, P_EDONKEY);
}

// True when the IPv4 destination (header offset 16) is all ones, or when the IPv6 destination
// (offset 24) starts with ff02:0000. A packet with neither header gives false.
bool broadcast_destination(const lumo_detection_module *m) {
  if (const uint8_t *ip = m->packet.ipv4_header) {
    static const uint8_t all_ones[4] = {0xff, 0xff, 0xff, 0xff};
    return !memcmp(ip + 16, all_ones, 4);
  }
  static const uint8_t all_nodes[4] = {0xff, 0x02, 0x00, 0x00};
  return m->packet.ipv6_header && !memcmp(m->packet.ipv6_header + 24, all_nodes, 4);
}

void search_ethereum(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  bool match = false;
  if (m->packet.tcp_header) {
    if (len >= 11) {
      // TCP payloads of 301 to 599 bytes with byte 2 equal to 0x04 match only toward ports 30300
      // to 30305. When that size and byte test holds but the port does not, the JSON test below is
      // not tried.
      if (len >= 301 && len <= 599 && p.u8(2) == 0x04) {
        const uint16_t port = dest_port(m);
        match = port >= 30300 && port <= 30305;
      } else {
        match = p.contains("{") && (p.contains("\"eth1.0\"") || p.contains("\"worker\":"));
      }
    }
  } else {
    // UDP needs a destination that is not broadcast, 99 to 1279 bytes, port 30303, and byte 97
    // between 1 and 6. The lower bound of 99 keeps byte 97 inside the payload.
    match = !broadcast_destination(m) && len >= 99 && len <= 1279 && port_is(m, 30303) && p.u8(97) >= 1 &&
            p.u8(97) <= 6;
  }
  if (!match) return exclude(m, flow, P_ETHEREUM);
  classify(m, flow, P_ETHEREUM);
  // Runs only after a match, so the mining cache receives only address pairs already classified as
  // Ethereum.
  mining_cache_add(m, flow, P_ETHEREUM);
}

void search_flute(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Byte 2 counts 4-byte words. For example, byte 2 = 3 gives h4 = 12: "<?xm" at 16, 'l' at 20 and
  // "<FDT" at 55. The test h4 + 47 < size keeps the last byte of "<FDT" (offset 46 + h4) inside
  // the payload.
  const size_t h4 = 4u * p.u8(2);
  if (p.size() > 250 && p.u8(0) == 10 && h4 + 47 < p.size() && p.eq_at(4 + h4, "<?xm") && p.u8(8 + h4) == 'l' &&
      p.eq_at(43 + h4, "<FDT"))
    classify(m, flow, P_FLUTE);
  exclude(m, flow, P_FLUTE);
}

void search_gnutella(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (m->packet.tcp_header) {
    if (len > 17 && p.starts_with("GNUTELLA CONNECT/")) {
      // Packet lines are parsed only for this handshake, to reach the User-Agent line. The
      // detection keeps any master protocol already set.
      lumo_parse_packet_lines(m, flow);
      const PayloadView ua = view_of(m->packet.user_agent_line);
      if (m->packet.user_agent_line.ptr && !ua.empty()) lumo_flow_set_user_agent(flow, ua.chars(), ua.size());
      return lumo_set_detected_protocol_keep_master(m, flow, P_GNUTELLA, LUMO_CONFIDENCE_DPI);
    }
  } else {
    static const uint8_t tail[4] = {0x82, 0x51, 0x4b, 0x40};
    static const uint8_t gnd[4] = {0x47, 0x4e, 0x44, 0x10};
    // The little-endian length at offset 19 plus 23 must equal the payload size. Then either
    // "GTKG" must sit at 24, which needs more than 27 bytes, or the last four bytes must equal
    // tail. A payload starting with gnd matches without the length test.
    const bool framed = len >= 24 && static_cast<uint64_t>(p.le32(19)) + 23 == len &&
                        ((len > 27 && p.eq_at(24, "GTKG")) || p.eq_at(len - 4, tail, 4));
    if (framed || p.eq_at(0, gnd, 4)) return lumo_set_detected_protocol_keep_master(m, flow, P_GNUTELLA, 6);
  }
  exclude(m, flow, P_GNUTELLA);
}

void search_rsync(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() > 7 && p.starts_with("@RSYNCD:")) return classify(m, flow, P_RSYNC);
  // A packet without the greeting does not exclude at once; the flow stays open until it has
  // carried more than five payload packets.
  if (flow->payload_packets > 5) exclude(m, flow, P_RSYNC);
}

}  // namespace

void lumo_bitcoin_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Bitcoin", m, search_bitcoin, kTcp, 1, P_BITCOIN);
}
void lumo_dropbox_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DROPBOX", m, check_dropbox, kUdp, 1, P_DROPBOX);
}
void lumo_edonkey_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("eDonkey", m, search_edonkey, kTcp, 1, P_EDONKEY);
}
void lumo_ethereum_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Ethereum", m, search_ethereum, kTcpOrUdp, 1, P_ETHEREUM);
}
void lumo_flute_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("FLUTE", m, search_flute, kUdp, 1, P_FLUTE);
}
void lumo_gnutella_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Gnutella", m, search_gnutella, kTcpOrUdp, 1, P_GNUTELLA);
}
void lumo_rsync_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RSYNC", m, search_rsync, kTcp, 1, P_RSYNC);
}
