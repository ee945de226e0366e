// Ethernet/IP/L4 header parser of the capture path, with one tunnel level.
//
// Runs on every captured packet: no allocation, no syscall, no copy of packet
// data. Every read is checked against the captured length first; a header that
// does not fit ends the parse at the depth reached with that layer cleared.
#include "pkz_packet.h"
#include "pkz_packet_internal.h"

#include <arpa/inet.h>
#include <cstring>

// Set once before capture threads start, read on every packet here and by
// the fast matcher.
namespace pkz_internal {
int tunnel_parsing = 0;
}

namespace {

using pkz_internal::is_ipv6_extension;
using pkz_internal::tunnel_parsing;

constexpr uint16_t kEthIPv4 = 0x0800;
constexpr uint16_t kEthIPv6 = 0x86DD;
constexpr uint16_t kEthVlan = 0x8100;
constexpr uint16_t kEthMpls = 0x8847;
constexpr uint16_t kEthPppoe = 0x8864;
constexpr uint16_t kEthErspan2 = 0x88BE;
constexpr uint16_t kEthPptp = 0x880B;
constexpr uint16_t kPppIPv4 = 0x0021;
constexpr uint16_t kPppIPv6 = 0x0057;

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoGre = 47;
constexpr uint8_t kProtoSctp = 132;

constexpr uint16_t kPortGtpU = 2152;
constexpr uint16_t kPortVxlan = 4789;

// The captured bytes. Lengths are capped at 64 KiB so every offset that
// passes has() fits the 16-bit offset fields.
struct Bytes {
  const uint8_t *p;
  uint32_t len;
  bool has(uint32_t off, uint32_t n) const { return off <= len && n <= len - off; }
  uint16_t be16(uint32_t off) const { return (uint16_t)(p[off] << 8 | p[off + 1]); }
  uint16_t raw16(uint32_t off) const {
    uint16_t v;
    memcpy(&v, p + off, sizeof v);
    return v;
  }
  uint32_t raw32(uint32_t off) const {
    uint32_t v;
    memcpy(&v, p + off, sizeof v);
    return v;
  }
};

enum class L3 { Bad, Unknown, L4, Gre };

// L4 header at layer->l4_offset. Protocols not understood, and headers that
// are not wholly captured, clear the protocol.
L3 parse_l4(const Bytes &b, uint8_t proto, uint32_t l4, parsed_layer *layer) {
  uint32_t need;
  switch (proto) {
    case kProtoTcp: need = 20; break;
    case kProtoUdp: need = 8; break;
    case kProtoSctp: need = 12; break;
    case kProtoIcmp: need = 8; break;
    case kProtoGre:
      // The caller decides whether the tunnel is followed; it checks the bytes.
      if (!b.has(l4, 0))
        return L3::Unknown;
      layer->l4_offset = (uint16_t)l4;
      layer->l4_protocol = proto;
      return L3::Gre;
    default: need = 0; proto = 0; break;
  }
  if (!b.has(l4, 0))
    return L3::Unknown;  // extension headers ran past the capture
  layer->l4_offset = (uint16_t)l4;
  if (proto == 0 || !b.has(l4, need))
    return L3::Unknown;
  if (proto == kProtoTcp) {
    uint32_t header = (uint32_t)(b.p[l4 + 12] >> 4) * 4;
    if (header < 20)
      return L3::Unknown;
    // Options cut off by the snap length leave no payload to point at.
    if (b.has(l4, header))
      layer->payload_offset = (uint16_t)(l4 + header);
  } else if (proto == kProtoUdp) {
    layer->payload_offset = (uint16_t)(l4 + 8);
  }
  if (proto != kProtoIcmp) {
    layer->src_port = b.raw16(l4);
    layer->dst_port = b.raw16(l4 + 2);
  }
  layer->l4_protocol = proto;
  return L3::L4;
}

// IP header of the given version at off into layer (cleared first). Bad
// leaves the layer all zero.
L3 parse_ip(const Bytes &b, uint32_t off, int version, parsed_layer *layer) {
  memset(layer, 0, sizeof *layer);
  uint8_t proto;
  uint32_t l4;
  if (version == 4) {
    if (!b.has(off, 20))
      return L3::Bad;
    uint32_t header = (uint32_t)(b.p[off] & 0x0f) * 4;
    if (header < 20 || !b.has(off, header))
      return L3::Bad;
    layer->ipv4_src = b.raw32(off + 12);
    layer->ipv4_dst = b.raw32(off + 16);
    proto = b.p[off + 9];
    l4 = off + header;
    if (b.be16(off + 6) & 0x1fff) {
      // A later fragment carries no L4 header: keep the protocol, no ports.
      layer->l3_offset = (uint16_t)off;
      layer->ip_version = 4;
      if (b.has(l4, 0))
        layer->l4_offset = (uint16_t)l4;
      if (proto == kProtoTcp || proto == kProtoUdp || proto == kProtoSctp || proto == kProtoIcmp) {
        layer->l4_protocol = proto;
        return L3::L4;
      }
      return L3::Unknown;
    }
  } else {
    if (!b.has(off, 40))
      return L3::Bad;
    layer->ipv6_src_offset = (uint16_t)(off + 8);
    layer->ipv6_dst_offset = (uint16_t)(off + 24);
    layer->ipv4_src = b.raw32(off + 20);
    layer->ipv4_dst = b.raw32(off + 36);
    proto = b.p[off + 6];
    l4 = off + 40;
    while (is_ipv6_extension(proto)) {
      if (!b.has(l4, 8)) {
        memset(layer, 0, sizeof *layer);
        return L3::Bad;
      }
      uint8_t next = b.p[l4];
      uint32_t len = proto == 44   ? 8
                     : proto == 51 ? (uint32_t)b.p[l4 + 1] * 4 + 8
                                   : (uint32_t)b.p[l4 + 1] * 8 + 8;
      proto = next;
      l4 += len;
    }
    if (proto == 58)  // ICMPv6 is not one of the protocols kept
      proto = 0;
  }
  layer->l3_offset = (uint16_t)off;
  layer->ip_version = (uint8_t)version;
  return parse_l4(b, proto, l4, layer);
}

uint32_t gre_header_length(uint8_t flags) {
  uint32_t len = 4;
  if (flags & 0xC0)  // checksum or routing present
    len += 4;
  if (flags & 0x20)  // key
    len += 4;
  if (flags & 0x10)  // sequence number
    len += 4;
  return len;
}

// Skips an Ethernet header and its 802.1Q tags at off; the offset of what
// follows, or 0 when it is not captured.
uint32_t skip_ethernet(const Bytes &b, uint32_t off, uint16_t *ethertype) {
  if (!b.has(off, 14))
    return 0;
  uint16_t type = b.be16(off + 12);
  off += 14;
  while (type == kEthVlan) {
    if (!b.has(off, 4))
      return 0;
    type = b.be16(off + 2);
    off += 4;
  }
  *ethertype = type;
  return off;
}

// PPPoE session header at off: the IP version its PPP protocol announces (0
// for anything else) and where the IP header starts. The protocol field may
// be compressed to its one odd low byte.
int pppoe_payload(const Bytes &b, uint32_t off, uint32_t *ip) {
  if (!b.has(off, 7))
    return -1;
  uint16_t ppp;
  if (b.p[off + 6] & 1) {
    ppp = b.p[off + 6];
    *ip = off + 7;
  } else {
    if (!b.has(off, 8))
      return -1;
    ppp = b.be16(off + 6);
    *ip = off + 8;
  }
  return ppp == kPppIPv4 ? 4 : ppp == kPppIPv6 ? 6 : 0;
}

// Inner IP header at off, its version from the header itself. Inner GRE
// carrying IPv4 is followed to any depth; each round moves forward.
int parse_inner(const Bytes &b, uint32_t off, parsed_packet *out) {
  for (;;) {
    memset(&out->inner, 0, sizeof out->inner);
    if (!b.has(off, 1))
      return PKZ_PARSE_TUNNEL;
    int version = b.p[off] >> 4;
    if (version != 4 && version != 6)
      return PKZ_PARSE_TUNNEL;
    switch (parse_ip(b, off, version, &out->inner)) {
      case L3::Bad: return PKZ_PARSE_TUNNEL;
      case L3::Unknown: return PKZ_PARSE_INNER_L3;
      case L3::L4: return PKZ_PARSE_INNER_L4;
      case L3::Gre: break;
    }
    uint32_t g = out->inner.l4_offset;
    if (!b.has(g, 4)) {
      out->inner.l4_protocol = 0;
      return PKZ_PARSE_INNER_L3;
    }
    if (b.be16(g + 2) != kEthIPv4)
      return PKZ_PARSE_INNER_L4;
    off = g + gre_header_length(b.p[g]);
  }
}

// Outer GRE: the offset of the IP header it carries, or 0 when it is not one
// of the kinds followed.
uint32_t gre_payload(const Bytes &b, uint32_t g) {
  if (!b.has(g, 4))
    return 0;
  uint8_t flags = b.p[g];
  uint16_t proto = b.be16(g + 2);
  if (proto == kEthIPv4)
    return g + gre_header_length(flags);
  if (proto == kEthErspan2) {
    uint16_t type;
    uint32_t ip = skip_ethernet(b, g + gre_header_length(flags) + 8, &type);
    return ip;
  }
  if (proto == kEthPptp) {
    // Enhanced GRE: key field holds payload length and call id.
    if (!(flags & 0x20) || !b.has(g, 8) || b.be16(g + 4) == 0)
      return 0;
    uint32_t len = 8;
    if (flags & 0x10)
      len += 4;
    if (b.p[g + 1] & 0x80)  // acknowledgment number present
      len += 4;
    uint32_t ppp = g + len;
    if (!b.has(ppp, 4) || b.be16(ppp + 2) != kPppIPv4)
      return 0;
    return ppp + 4;
  }
  return 0;
}

int parse_gtpu(const Bytes &b, uint32_t u, parsed_packet *out) {
  if (!b.has(u, 8) || (b.p[u] >> 5) != 1 || b.p[u + 1] != 255)
    return PKZ_PARSE_L4;
  uint8_t flags = b.p[u] & 0x07;  // E, S, PN
  if (!flags)
    return parse_inner(b, u + 8, out);
  if (!b.has(u, 12))
    return PKZ_PARSE_L4;
  uint32_t off = u + 12;
  if ((flags & 0x04) && b.p[u + 11] != 0) {
    for (;;) {
      if (!b.has(off, 1))
        return PKZ_PARSE_L4;
      uint32_t len = (uint32_t)b.p[off] * 4;
      if (len == 0 || !b.has(off, len))
        return PKZ_PARSE_L4;
      uint8_t next = b.p[off + len - 1];
      off += len;
      if (next == 0)
        break;
    }
  }
  return parse_inner(b, off, out);
}

int parse_vxlan(const Bytes &b, uint32_t v, parsed_packet *out) {
  if (!b.has(v, 8 + 14) || !(b.p[v] & 0x08))
    return PKZ_PARSE_L4;
  uint16_t type;
  uint32_t ip = skip_ethernet(b, v + 8, &type);
  if (!ip)
    return PKZ_PARSE_L4;
  if (type == kEthPppoe) {
    int version = pppoe_payload(b, ip, &ip);
    if (version < 0)
      return PKZ_PARSE_L4;
    if (version == 0)
      return PKZ_PARSE_TUNNEL;
  } else if (type == kEthMpls) {
    if (!b.has(ip, 4) || !(b.p[ip + 2] & 1))
      return PKZ_PARSE_L4;
    ip += 4;
  }
  return parse_inner(b, ip, out);
}

}  // namespace

extern "C" {

void enable_tunnel_parsing(void) { tunnel_parsing = 1; }
int tunnel_parsing_enabled(void) { return tunnel_parsing; }

int parse_packet_headers(uint32_t caplen, const uint8_t *frame, struct parsed_packet *out) {
  memset(out, 0, sizeof *out);
  const Bytes b{frame, caplen > 0xFFFF ? 0xFFFFu : caplen};
  if (!b.has(0, 14))
    return PKZ_PARSE_ETH_TRUNCATED;

  uint32_t l3 = 14;
  uint16_t type = b.be16(12);
  if (type == 0xD28B) {  // a 14-byte outer header precedes the real one
    if (!b.has(0, 28))
      return PKZ_PARSE_ETH_TRUNCATED;
    type = b.be16(26);
    l3 = 28;
  }

  int version = 0;
  while (!version) {
    out->ethertype = type;
    switch (type) {
      case kEthVlan: {
        if (!b.has(l3, 4))
          return PKZ_PARSE_ETH_TRUNCATED;
        uint16_t id = b.be16(l3) & 0x0fff;
        if (!out->vlan_id)
          out->vlan_id = id;
        else
          out->qinq_vlan_id = id;
        type = b.be16(l3 + 2);
        l3 += 4;
        if (b.len - l3 <= 4)
          return PKZ_PARSE_ETH_TRUNCATED;
        break;
      }
      case kEthMpls: {
        for (;;) {
          if (!b.has(l3, 4))
            return PKZ_PARSE_ETH_TRUNCATED;
          bool bottom = b.p[l3 + 2] & 1;
          l3 += 4;
          if (bottom)
            break;
        }
        if (!b.has(l3, 1))
          return PKZ_PARSE_ETH_TRUNCATED;
        version = b.p[l3] >> 4;
        if (version != 4 && version != 6)
          return PKZ_PARSE_ETH;
        out->ethertype = version == 4 ? kEthIPv4 : kEthIPv6;
        break;
      }
      case kEthPppoe: {
        version = pppoe_payload(b, l3, &l3);
        if (version < 0)
          return PKZ_PARSE_ETH_TRUNCATED;
        if (version == 0)
          return PKZ_PARSE_ETH;
        out->ethertype = version == 4 ? kEthIPv4 : kEthIPv6;
        break;
      }
      case kEthIPv4: version = 4; break;
      case kEthIPv6: version = 6; break;
      default: return PKZ_PARSE_ETH;
    }
  }

  parsed_layer *outer = &out->outer;
  switch (parse_ip(b, l3, version, outer)) {
    case L3::Bad: return PKZ_PARSE_ETH;
    case L3::Unknown: return PKZ_PARSE_L3;
    case L3::Gre: {
      uint32_t ip = tunnel_parsing ? gre_payload(b, outer->l4_offset) : 0;
      if (!ip) {
        outer->l4_protocol = 0;
        return PKZ_PARSE_L3;
      }
      return parse_inner(b, ip, out);
    }
    case L3::L4: break;
  }
  if (tunnel_parsing && outer->l4_protocol == kProtoUdp) {
    uint16_t sport = ntohs(outer->src_port);
    uint16_t dport = ntohs(outer->dst_port);
    if (sport == kPortGtpU || dport == kPortGtpU)
      return parse_gtpu(b, outer->payload_offset, out);
    if (dport == kPortVxlan)
      return parse_vxlan(b, outer->payload_offset, out);
  }
  return PKZ_PARSE_L4;
}

}  // extern "C"
