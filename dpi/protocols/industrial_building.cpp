// Field buses, PLC programming and I/O, building automation, tank gauging and
// CAN tunnelling: ATG, BACnet, Beckhoff ADS, CAN over IP, CIP, CNP-IP,
// Ethernet Global Data, EtherNet/IP, Ether-S-Bus, EtherSIO, FINS and
// KNXnet/IP.
#include "industrial.h"

using namespace lumo_dissect;
using namespace lumo_industrial;

namespace {

// Decides on every packet it is called for: a match classifies ATG and anything else excludes it,
// so a 9-byte payload starting 01 'I' and ending "\r\n" passes.
void search_atg(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint8_t command = p.u8(1);
  // port_is must accept 10001, byte 0 must be 0x01 and byte 1 one of four letters; len > 7 keeps
  // the CRLF test at len - 2 inside the payload.
  if (len > 7 && port_is(m, 10001) && p.u8(0) == 0x01 &&
      (command == 'I' || command == 'S' || command == 'q' || command == 's') && p.eq_at(len - 2, "\r\n"))
    return classify(m, flow, P_ATG);
  exclude(m, flow, P_ATG);
}

void search_bacnet(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The big-endian word at 2 must equal the whole datagram's size, so the 4-byte payload 81 0b 00
  // 04 passes, while 81 0c 00 04 fails on the byte-1 limit.
  if (p.size() >= 4 && p.u8(0) == 0x81 && p.u8(1) <= 0x0b && p.be16(2) == p.size()) return classify(m, flow, P_BACNET);
  exclude(m, flow, P_BACNET);
}

void search_beckhoff_ads(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint64_t len = p.size();
  const uint16_t command = p.le16(22), flags = p.le16(24);
  // Both lengths are little-endian and cross-checked: the word at 2 counts all but the first 6
  // bytes and the word at 26 all but the first 38, so a 40-byte payload needs 34 and 2 there.
  // Flags at 24 must be 4 or 5, and the command at 22 at most 9. len > 37 is tested first, so len
  // - 38 never wraps.
  if (len > 37 && p.le16(0) == 0 && p.le32(2) == len - 6 && p.le32(26) == len - 38 && (flags == 4 || flags == 5) &&
      command <= 9 && p.le32(30) <= 30)
    return classify(m, flow, P_BECKHOFF_ADS);
  exclude(m, flow, P_BECKHOFF_ADS);
}

void search_can(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Anything under 10 bytes or without the eight-character prefix is excluded before byte 8 is
  // read.
  if (p.size() < 10 || !p.starts_with("ISO11898")) return exclude(m, flow, P_CAN);
  classify(m, flow, P_CAN);
  // The flow stays classified as CAN even when byte 8 is not 0x01; the mismatch only adds a
  // malformed-packet risk.
  if (p.u8(8) != 0x01) lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid CAN Header");
}

// Implicit I/O between two 2222 ports: a list of items, each a type, a
// little-endian length and that many bytes, which must fill the datagram.
void search_cip(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const unsigned items = p.u8(0);
  // Needs UDP with both ports 2222, a datagram of 12 to 63 bytes, a zero byte 1 and a nonzero item
  // count in byte 0.
  if (m->packet.udp_header && source_port(m) == 2222 && dest_port(m) == 2222 && len > 11 && len < 64 &&
      p.u8(1) == 0 && items) {
    size_t off = 2;
    // With len 12 and one item whose length byte at 4 is 6, off goes from 2 to 12, equal to len,
    // so the packet matches.
    for (unsigned i = 0; i < items && off + 4 <= len; i++) {
      // Only the low byte of the length counts; every item is at least its
      // four header bytes, so the walk always moves on.
      off += 4 + p.u8(off + 2);
      if (off + 4 >= len) break;
    }
    // Only a walk that lands exactly on the datagram's end matches; an item length that overshoots
    // leaves off past len, and a walk cut short leaves it below.
    if (off == len) classify(m, flow, P_CIP);
  }
  exclude(m, flow, P_CIP);
}

void search_cnp_ip(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The big-endian word at 0 must equal the payload size; only the low five bits of bytes 3 and 5
  // are tested, so their high bits may hold anything.
  if (p.size() > 20 && p.be16(0) == p.size() && (p.u8(3) & 0x1f) == 1 && p.u8(4) == 0 && (p.u8(5) & 0x1f) < 3)
    return classify(m, flow, P_CNP_IP);
  exclude(m, flow, P_CNP_IP);
}

void search_egd(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  static const uint8_t zero[4] = {};
  // Without an IPv4 header ip is null and the packet is excluded; its bytes 12..15 hold the IPv4
  // source address, which the payload must repeat at offset 4.
  const uint8_t *ip = m->packet.ipv4_header;
  // Besides the address, bytes 28..31 must all be zero and the big-endian word at 24 at most 30.
  if (ip && p.size() > 32 && p.u8(0) == 0x0d && p.u8(1) == 0x01 && p.eq_at(4, ip + 12, 4) && p.be32(24) <= 30 &&
      p.eq_at(28, zero, 4))
    return classify(m, flow, P_EGD);
  exclude(m, flow, P_EGD);
}

void search_ethernet_ip(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The little-endian word at 2 counts the bytes after a 24-byte header, so a 28-byte segment
  // needs 4 there.
  if (m->packet.tcp_header && p.size() > 23 && port_is(m, 44818) && p.le16(2) + 24u == p.size())
    return classify(m, flow, P_ETHERNET_IP);
  exclude(m, flow, P_ETHERNET_IP);
}

void search_ethersbus(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // The word at 0 is the datagram's full size, and the last two bytes are a big-endian
  // CRC-16/XMODEM over everything before them: for 14 bytes it covers bytes 0..11. The mask keeps
  // 16 bits of the result.
  if (len > 12 && p.be32(0) == len && p.u8(4) < 2 && p.u8(5) == 0 &&
      (lumo_crc16_xmodem(p.data(), len - 2) & 0xffff) == p.be16(len - 2))
    return classify(m, flow, P_ETHERSBUS);
  exclude(m, flow, P_ETHERSBUS);
}

void search_ethersio(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Besides the four-character tag, bytes 4 and 6 must be zero and byte 5 at most 2.
  if (p.size() > 19 && p.starts_with("ESIO") && p.u8(4) == 0 && p.u8(5) <= 2 && p.u8(6) == 0)
    return classify(m, flow, P_ETHERSIO);
  exclude(m, flow, P_ETHERSIO);
}

// Accepts exactly 0x00, 0xfe, 0xe1 and the sixteen values 0x10 through 0x1f; used for the UDP
// header bytes at 5 and 8.
bool fins_unit(uint8_t unit) { return unit == 0x00 || unit == 0xfe || unit == 0xe1 || (unit >= 0x10 && unit <= 0x1f); }

void search_fins(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  bool ok;
  // TCP segments are checked only for the "FINS" tag and more than 19 bytes; the field tests below
  // apply to UDP alone.
  if (m->packet.tcp_header) {
    ok = p.size() > 19 && p.starts_with("FINS");
  } else {
    const uint8_t icf = p.u8(0);
    // Byte 0 must be one of three values, byte 1 zero, byte 2 0x02, bytes 3 and 6 at most 0x7f,
    // and bytes 5 and 8 accepted by fins_unit.
    ok = p.size() > 10 && (icf == 0x80 || icf == 0xc0 || icf == 0xc1) && p.u8(1) == 0 && p.u8(2) == 0x02 &&
         p.u8(3) <= 0x7f && p.u8(6) <= 0x7f && fins_unit(p.u8(5)) && fins_unit(p.u8(8));
  }
  if (ok) return classify(m, flow, P_FINS);
  exclude(m, flow, P_FINS);
}

bool knx_service_known(uint16_t s) {
  // Six inclusive ranges of big-endian service codes: 0x0205 falls in the first and passes, while
  // 0x020d lies between ranges and fails.
  static const uint16_t ranges[][2] = {{0x0201, 0x020c}, {0x0310, 0x0311}, {0x0420, 0x0425},
                                       {0x0530, 0x0533}, {0x0740, 0x0743}, {0x0950, 0x0955}};
  for (const auto &r : ranges)
    if (s >= r[0] && s <= r[1]) return true;
  return false;
}

bool knx_header(const PayloadView &p, size_t off) {
  // A header is the bytes 06 10 at off followed by a known service code at off + 2.
  return p.u8(off) == 0x06 && p.u8(off + 1) == 0x10 && p.has(off, 4) && knx_service_known(p.be16(off + 2));
}

void search_knxnet_ip(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len > 9 && knx_header(p, 0)) {
    const size_t total = p.be16(4);
    // The common case is one frame whose length word at 4 equals the payload. Otherwise, on TCP,
    // at least ten bytes must follow the first frame, so a 20-byte frame needs a segment of 30 or
    // more.
    if (total == len) return classify(m, flow, P_KNXNET_IP);
    // A TCP segment may carry a second frame right behind the first; a
    // length of zero would point back at the first frame and proves nothing.
    if (m->packet.tcp_header && total != 0 && total + 9 < len && knx_header(p, total))
      return classify(m, flow, P_KNXNET_IP);
  }
  exclude(m, flow, P_KNXNET_IP);
}

}  // namespace

// Each init binds a name, its search function, a selection mask and the protocol id; the mask
// decides which flows the search is offered.
void lumo_atg_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("ATG", m, search_atg, kTcp, 1, P_ATG);
}
void lumo_bacnet_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("BACnet", m, search_bacnet, kUdp, 1, P_BACNET);
}
void lumo_beckhoff_ads_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("BeckhoffADS", m, search_beckhoff_ads, kTcp, 1, P_BECKHOFF_ADS);
}
void lumo_can_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Controller_Area_Network", m, search_can, kTcpOrUdp, 1, P_CAN);
}
void lumo_cip_dissector_init(lumo_detection_module *m) {
  // CIP's mask is UDP, yet search_cip still tests udp_header itself.
  lumo_register_dissector("CIP", m, search_cip, kUdp, 1, P_CIP);
}
void lumo_cnp_ip_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("CNP-IP", m, search_cnp_ip, kUdp, 1, P_CNP_IP);
}
void lumo_egd_dissector_init(lumo_detection_module *m) {
  // EGD is registered for IPv4 only, matching search_egd's need for an IPv4 header.
  lumo_register_dissector("EthernetGlobalData", m, search_egd, kUdpIpv4, 1, P_EGD);
}
void lumo_ethernet_ip_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("EthernetIP", m, search_ethernet_ip, kTcp, 1, P_ETHERNET_IP);
}
void lumo_ethersbus_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Ether-S-Bus", m, search_ethersbus, kUdp, 1, P_ETHERSBUS);
}
void lumo_ethersio_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("EtherSIO", m, search_ethersio, kUdp, 1, P_ETHERSIO);
}
void lumo_fins_dissector_init(lumo_detection_module *m) {
  // FINS and KNXnet/IP take both transports, and their searches branch on tcp_header.
  lumo_register_dissector("FINS", m, search_fins, kTcpOrUdp, 1, P_FINS);
}
void lumo_knxnet_ip_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("KNXnet_IP", m, search_knxnet_ip, kTcpOrUdp, 1, P_KNXNET_IP);
}
