// Routing, fail-over, tunnel-control, wireless-controller, AAA and
// address-assignment protocols. Most are a fixed header on well-known ports;
// DHCP also leaves the client's option fingerprint, class identifier and
// host name in the flow.
#include <cstdio>

#include "dissector.h"
#include "netservices.h"

using namespace lumo_dissect;
using namespace lumo_netsvc;

namespace {

constexpr uint32_t kUdp4 = LUMO_SEL_IPV4 | LUMO_SEL_UDP | LUMO_SEL_PAYLOAD;                         // 0x15
constexpr uint32_t kUdp6 = LUMO_SEL_UDP | LUMO_SEL_PAYLOAD | LUMO_SEL_IPV6;                         // 0x54

bool is_udp(const lumo_detection_module *m) { return m->packet.udp_header != nullptr; }
bool is_tcp(const lumo_detection_module *m) { return m->packet.tcp_header != nullptr; }
bool both_ports(const lumo_detection_module *m, uint16_t port) {
  return source_port(m) == port && dest_port(m) == port;
}
bool port_one_of(uint16_t port, uint16_t a, uint16_t b) { return port == a || port == b; }

// Destination address of the packet, IPv4 as a host-order number.
bool dest_v4(const lumo_detection_module *m, uint32_t &addr) {
  const uint8_t *h = m->packet.ipv4_header;
  if (!h) return false;
  // Bytes 16 to 19 of the IPv4 header hold the destination address; assembling them most
  // significant first gives the value the callers compare against literals such as 0xe000018c.
  addr = static_cast<uint32_t>(h[16]) << 24 | static_cast<uint32_t>(h[17]) << 16 | h[18] << 8 | h[19];
  return true;
}
const uint8_t *dest_v6(const lumo_detection_module *m) {
  // The IPv6 destination starts 24 bytes into the fixed header; the result is null when the packet
  // has no IPv6 header, and callers then try IPv4 or give up.
  return m->packet.ipv6_header ? m->packet.ipv6_header + 24 : nullptr;
}

// ---- BFD ----------------------------------------------------------------------------

void search_bfd(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint16_t dport = dest_port(m);
  bool echo = len == 12 && dport == 3785 && p.be32(0) == 0 && p.be32(4) == 1 && p.be16(10) == 0;
  // Byte 3 must equal the payload length modulo 256; since len is held to 24..100, this is the
  // whole length (a 24-byte packet needs 24 at byte 3). Byte 0 at most 0x3f keeps its top two bits
  // clear. Echo and control are alternatives, so either one passing is enough.
  bool control = len > 23 && len < 101 && dport == 3784 && p.u8(0) <= 0x3f && p.u8(3) == (len & 0xff);
  match_or_exclude(m, flow, P_BFD, echo || control);
}

// ---- BGP ----------------------------------------------------------------------------

void search_bgp(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  static const uint8_t kMarker[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Size above 18 makes byte 18 readable, and the 16-bit value at 16 may not exceed what the
  // segment holds.
  match_or_exclude(m, flow, P_BGP,
                   is_tcp(m) && p.size() > 18 && port_is(m, 179) && p.eq_at(0, kMarker, 16) && p.u8(18) <= 4 &&
                       p.be16(16) <= p.size());
}

// ---- CAPWAP -------------------------------------------------------------------------

bool capwap_length_ok(const PayloadView &p) {
  // The preamble byte picks where the 16-bit length sits: with 0, the value at 13 plus 13 must
  // equal the payload size; with 1, the value at 15 plus 17. For example, a 40-byte payload with
  // preamble 0 needs 27 at offset 13. Any other preamble fails.
  switch (p.u8(0)) {
    case 0:
      return p.size() >= 15 && p.be16(13) + 13u == p.size();
    case 1:
      return p.size() >= 17 && p.be16(15) + 17u == p.size();
    default:
      return false;
  }
}

// The discovery destinations: IPv4 broadcast or 224.0.1.140; IPv6 ff0X::18c.
bool capwap_discovery_address(const lumo_detection_module *m) {
  uint32_t v4;
  // IPv4 is tried first; the IPv6 destination is looked at only when the packet has no IPv4
  // header.
  if (dest_v4(m, v4)) return v4 == 0xffffffffu || v4 == 0xe000018cu;
  const uint8_t *a = dest_v6(m);
  // The second byte's high nibble must be zero, while its low nibble may be anything; twelve zero
  // bytes and a final 01 8c must follow.
  if (!a || a[0] != 0xff || (a[1] & 0xf0) != 0) return false;
  for (int i = 2; i < 14; i++)
    if (a[i]) return false;
  return a[14] == 0x01 && a[15] == 0x8c;
}

void search_capwap(lumo_detection_module *m, lumo_flow_struct *flow) {
  // A flow that already has an application protocol gets no verdict at all, neither match nor
  // exclusion.
  if (flow->app_protocol) return;
  if (!is_udp(m)) {
    exclude(m, flow, P_CAPWAP);
    return;
  }
  PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint16_t sport = source_port(m), dport = dest_port(m);
  const uint8_t preamble = p.u8(0);
  const bool discovery = capwap_discovery_address(m);
  bool match = false;
  // Traffic to 5246 at a discovery address is tested first. The later branches cover other 5246
  // traffic in either direction and then the 5247 side.
  if (dport == 5246 && discovery && len > 15) {
    // With preamble 0, byte 8 equal to 6 is accepted even when the length is inconsistent; a
    // 16-byte payload with preamble 1 never matches here.
    if (preamble == 0)
      match = p.u8(8) == 6 || capwap_length_ok(p);
    else if (preamble == 1 && len != 16)
      match = capwap_length_ok(p);
  } else if (dport == 5246 || sport == 5246) {
    // Any other 5246 traffic, to or from the port, needs preamble 0 or 1 and a consistent length.
    match = preamble <= 1 && capwap_length_ok(p);
  } else if ((dport == 5247 && !discovery) || sport == 5247) {
    // Port 5247 to a discovery address reaches no branch and stays unmatched. Here only preamble 0
    // with at least 16 bytes is considered.
    if (len >= 16 && preamble == 0) {
      const uint8_t b8 = p.u8(8);
      // From 5247, bits 2 and 3 of byte 9 must equal 2. To 5247, byte 8 must be 1, 4 or 6, or the
      // value at 13 plus 15 must equal the length (25 for a 40-byte payload).
      match = (((p.u8(9) >> 2) & 3) == 2 && sport == 5247) ||
              (dport == 5247 && (b8 == 1 || b8 == 4 || b8 == 6 || p.be16(13) + 15u == len));
    }
  }
  match_or_exclude(m, flow, P_CAPWAP, match);
}

// ---- CPHA ---------------------------------------------------------------------------

void search_cpha(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  const uint8_t *ip = m->packet.ipv4_header;
  // The IPv4 source must be all zero; a packet without an IPv4 header can never match.
  const bool any_source = ip && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
  match_or_exclude(m, flow, P_CPHA,
                   p.size() > 20 && p.u8(0) == 0x1a && p.u8(1) == 0x90 && both_ports(m, 8116) && any_source);
}

// ---- DHCP ---------------------------------------------------------------------------

constexpr size_t kDhcpOptions = 240;
// Options begin 240 bytes in, after the fixed fields and the 4-byte cookie at 236; the walked area
// spans at most 308 bytes from there.
constexpr size_t kDhcpOptionsMax = 308;

// Appends "<sep><code>" only when it fits whole, so a text cut at its
// buffer never ends in half a number.
bool append_code(char (&text)[48], uint8_t code) {
  const size_t used = strlen(text);
  char piece[8];
  // The piece holds at most a separator, three digits and the terminator, so 8 bytes suffice.
  const int n = snprintf(piece, sizeof(piece), "%s%u", used ? "," : "", code);
  // Refuses when the text would leave no room for its terminator, and leaves it unchanged. With 45
  // characters used, ",255" gives 49 >= 48 and is dropped.
  if (n <= 0 || used + static_cast<size_t>(n) >= sizeof(text)) return false;
  // Copies n + 1 bytes so that the terminator comes along.
  memcpy(text + used, piece, static_cast<size_t>(n) + 1);
  return true;
}

// One option of the area at off: its code and its length cut to what the
// area still holds after the two header bytes.
struct DhcpOption {
  uint8_t code;
  size_t len;
};
DhcpOption dhcp_option(const PayloadView &area, size_t off) {
  // Both callers keep off + 2 <= area.size(), so room cannot wrap. A declared length past the area
  // is cut: with 10 bytes left at off and 20 declared, len becomes 8.
  const size_t room = area.size() - off - 2;
  const size_t len = area.u8(off + 1);
  return {area.u8(off), len < room ? len : room};
}

void dhcp_fill(lumo_flow_struct *flow, const PayloadView &area, size_t from) {
  lumo_dhcp_flow_meta &d = flow->protocols.dhcp;
  // Each call starts from empty text, so what is recorded comes from this walk only.
  memset(&d, 0, sizeof(d));
  // Starts at the option that made the match, so earlier options are left out of the text. A
  // zero-length option does not stop this walk; it just advances by 2.
  for (size_t off = from; off + 2 <= area.size();) {
    const DhcpOption o = dhcp_option(area, off);
    if (o.code == 255) break;
    // Every code is listed, including ones without a handler, until the 48-byte text no longer
    // takes one.
    if (strlen(d.options) < sizeof(d.options) - 1) append_code(d.options, o.code);
    PayloadView value = area.sub(off + 2, o.len);
    switch (o.code) {
      case 55:
        // A repeated option 55 restarts the fingerprint, so the last one wins.
        d.fingerprint[0] = '\0';
        // Stops once the text passes 45 characters or a code no longer fits whole.
        for (size_t i = 0; i < value.size() && strlen(d.fingerprint) <= 45; i++)
          if (!append_code(d.fingerprint, value.u8(i))) break;
        break;
      case 60: {
        // At most one byte less than the field is copied, so the terminator always fits; a
        // repeated option 60 overwrites the earlier one.
        const size_t n = value.size() < sizeof(d.class_ident) - 1 ? value.size() : sizeof(d.class_ident) - 1;
        if (n) memcpy(d.class_ident, value.data(), n);
        d.class_ident[n] = '\0';
        break;
      }
      case 12:
        lumo_flow_set_host_name(flow, value.chars(), value.size(),
                                LUMO_HOSTNAME_LOWER | LUMO_HOSTNAME_PRINTABLE | LUMO_HOSTNAME_TRIM);
        break;
      default:
        break;
    }
    // o.len is already cut to the area, so the walk cannot step past the area's end.
    off += 2 + o.len;
  }
}

void search_dhcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  static const uint8_t kCookie[4] = {0x63, 0x82, 0x53, 0x63};
  const uint16_t sport = source_port(m), dport = dest_port(m);
  // Both ports must be 67 or 68. The 244-byte minimum covers the cookie at 236 and leaves at least
  // 4 bytes of options.
  if (!is_udp(m) || !port_one_of(sport, 67, 68) || !port_one_of(dport, 67, 68) || p.size() < 244 ||
      !p.eq_at(236, kCookie, 4)) {
    exclude(m, flow, P_DHCP);
    return;
  }
  const PayloadView area = p.sub(kDhcpOptions, kDhcpOptionsMax);
  for (size_t off = 0; off + 2 <= area.size();) {
    const DhcpOption o = dhcp_option(area, off);
    // The end marker or a zero-length option stops the search before a suitable option 53 is
    // found, and DHCP is excluded.
    if (o.code == 255 || o.len == 0) break;
    // o.len is non-zero here, so the first value byte lies inside this option; the value must be
    // at most 8.
    if (o.code == 53 && area.u8(off + 2) <= 8) {
      classify(m, flow, P_DHCP);
      // Metadata is filled only after classification, starting at the matching option.
      dhcp_fill(flow, area, off);
      return;
    }
    off += 2 + o.len;
  }
  exclude(m, flow, P_DHCP);
}

// ---- DHCPv6 -------------------------------------------------------------------------

void search_dhcpv6(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  const uint8_t type = p.u8(0);
  // Both ports must be 546 or 547, and the first byte must be in 1..37.
  match_or_exclude(m, flow, P_DHCPV6,
                   p.size() > 3 && port_one_of(source_port(m), 546, 547) && port_one_of(dest_port(m), 546, 547) &&
                       type >= 1 && type <= 37);
}

// ---- Diameter -----------------------------------------------------------------------

void search_diameter(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  bool match = false;
  if (is_tcp(m) && p.size() > 19 && p.u8(0) == 1) {
    const uint8_t flags = p.u8(4);
    const uint32_t command = p.be24(5);
    // Exactly one of the top four flag bits may be set, with the rest clear: 0x80 passes, 0xc0
    // does not.
    const bool one_flag = flags == 0x80 || flags == 0x40 || flags == 0x20 || flags == 0x10;
    static const uint32_t kCommands[] = {257, 258, 271, 272, 274, 275, 280, 282};
    // match becomes true when the 24-bit value at 5 equals any of the eight listed codes.
    for (uint32_t c : kCommands) match |= one_flag && command == c;
  }
  match_or_exclude(m, flow, P_DIAMETER, match);
}

// ---- DLEP ---------------------------------------------------------------------------

void search_dlep(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  bool match;
  // Over UDP only the text prefix and the 28-byte minimum count, with no port test. Over TCP, port
  // 854 is required, the value at 0 must be at most 16, and the value at 2 plus 4 must equal the
  // payload size (20 for a 24-byte segment).
  if (is_udp(m))
    match = p.size() >= 28 && p.starts_with("DLEP");
  else
    match = p.size() > 8 && port_is(m, 854) && p.be16(0) <= 16 && p.size() == p.be16(2) + 4u;
  match_or_exclude(m, flow, P_DLEP, match);
}

// ---- GLBP ---------------------------------------------------------------------------

void search_glbp(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  // Needs port 3222 at both ends, at least 12 bytes, byte 0 below 2 and the 16-bit value at 2 at
  // most 1023.
  match_or_exclude(m, flow, P_GLBP, p.size() > 11 && both_ports(m, 3222) && p.u8(0) < 2 && p.be16(2) <= 1023);
}

// ---- HSRP ---------------------------------------------------------------------------

void search_hsrp(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  bool match = false;
  if (const uint8_t *a = dest_v6(m)) {
    static const uint8_t kAllHsrp[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x66};
    // An IPv6 packet needs port 2029 at both ends, byte 0 at most 4 and the destination ff02::66
    // exactly.
    match = both_ports(m, 2029) && p.u8(0) <= 4 && memcmp(a, kAllHsrp, 16) == 0;
  } else if (uint32_t dst; both_ports(m, 1985) && dest_v4(m, dst)) {
    if (dst == 0xe0000002u)
      match = len >= 20 && p.u8(0) == 0 && p.u8(7) == 0;
    else
      match = len > 41 && p.u8(2) == 2 && p.u8(5) == 4 && dst == 0xe0000066u;
  }
  match_or_exclude(m, flow, P_HSRP, match);
}

// ---- LDP ----------------------------------------------------------------------------

bool ldp_tcp_message(uint16_t type) {
  // Inclusive type ranges accepted over TCP; over UDP only 0x0100 is accepted.
  return (type >= 0x0200 && type <= 0x0202) || (type >= 0x0300 && type <= 0x0301) ||
         (type >= 0x0400 && type <= 0x0404) || (type >= 0x0500 && type <= 0x0501) ||
         (type >= 0x0700 && type <= 0x0703) || (type >= 0x3e00 && type <= 0x3eff);
}

void search_ldp(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  bool match = false;
  // The value at 2 plus 4 must equal the payload size (36 for a 40-byte payload); more than 19
  // bytes keeps offset 10 readable.
  if (p.size() > 19 && p.be16(0) == 1 && p.size() == p.be16(2) + 4u) {
    const uint16_t type = p.be16(10);
    match = is_udp(m) ? type == 0x0100 : ldp_tcp_message(type);
  }
  match_or_exclude(m, flow, P_LDP, match);
}

// ---- LISP ---------------------------------------------------------------------------

void search_lisp(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  bool match;
  if (is_udp(m)) {
    // Over UDP only the ports decide, with no payload check.
    match = both_ports(m, 4341) || both_ports(m, 4342);
  } else {
    static const uint8_t kTrailer[4] = {0x9f, 0xac, 0xad, 0xe9};
    // Over TCP the value at 2 must be at least the payload size, and the last four bytes must
    // equal kTrailer.
    match = port_is(m, 4342) && p.size() > 7 && p.be16(2) >= p.size() && p.eq_at(p.size() - 4, kTrailer, 4);
  }
  match_or_exclude(m, flow, P_LISP, match);
}

}  // namespace

void lumo_bfd_dissector_init(lumo_detection_module *m) { lumo_register_dissector("BFD", m, search_bfd, kUdp, 1, P_BFD); }
void lumo_bgp_dissector_init(lumo_detection_module *m) { lumo_register_dissector("BGP", m, search_bgp, kTcp, 1, P_BGP); }
void lumo_capwap_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("CAPWAP", m, search_capwap, kUdp, 1, P_CAPWAP);
}
void lumo_cpha_dissector_init(lumo_detection_module *m) {
  // CPHA and DHCP are offered IPv4 UDP only, and DHCPv6 is offered IPv6 UDP only.
  lumo_register_dissector("CPHA", m, search_cpha, kUdp4, 1, P_CPHA);
}
void lumo_dhcp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DHCP", m, search_dhcp, kUdp4, 1, P_DHCP);
}
void lumo_dhcpv6_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DHCPV6", m, search_dhcpv6, kUdp6, 1, P_DHCPV6);
}
void lumo_diameter_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Diameter", m, search_diameter, kTcp, 1, P_DIAMETER);
}
void lumo_dlep_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DLEP", m, search_dlep, kTcpOrUdp, 1, P_DLEP);
}
void lumo_glbp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("GLBP", m, search_glbp, kUdp, 1, P_GLBP);
}
void lumo_hsrp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("HSRP", m, search_hsrp, kUdp, 1, P_HSRP);
}
void lumo_ldp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("LDP", m, search_ldp, kTcpOrUdp, 1, P_LDP);
}
void lumo_lisp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("LISP", m, search_lisp, kTcpOrUdp, 1, P_LISP);
}
