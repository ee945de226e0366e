/*
 * Reads an Ethernet frame's IPv4 or IPv6 header, looking behind at most one VLAN tag, and takes
 * the TCP/UDP ports when they can be read. It also gives a direction-independent flow hash, the
 * Ethernet CRC-32 and bit-prefix comparison.
 */
#include "frame.h"

#include <zlib.h>

#include <cstring>

namespace standin {
namespace {

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

bool is_vlan_type(uint16_t t) { return t == 0x8100 || t == 0x88a8 || t == 0x9100; }

// IP header whose type field sits at type_off.
IpView parse_ip(const uint8_t *d, uint32_t cap, uint32_t type_off) {
  IpView v;
  // The sums are widened to 64 bits so that a large offset cannot wrap past cap.
  if ((uint64_t)type_off + 2 > cap) return v;
  const uint16_t type = be16(d + type_off);
  const uint32_t l3 = type_off + 2;
  uint32_t l4 = 0;
  bool first_fragment = true;
  if (type == 0x0800) {
    if ((uint64_t)l3 + 20 > cap || (d[l3] >> 4) != 4) return v;
    const uint32_t ihl = (d[l3] & 0x0f) * 4u;
    if (ihl < 20) return v;
    v.version = 4;
    v.proto = d[l3 + 9];
    v.src = d + l3 + 12;
    v.dst = d + l3 + 16;
    // A nonzero fragment offset means a later fragment, which carries no port header.
    first_fragment = (be16(d + l3 + 6) & 0x1fff) == 0;
    l4 = l3 + ihl;
  } else if (type == 0x86dd) {
    if ((uint64_t)l3 + 40 > cap || (d[l3] >> 4) != 6) return v;
    v.version = 6;
    v.proto = d[l3 + 6];
    v.src = d + l3 + 8;
    v.dst = d + l3 + 24;
    // IPv6 extension headers are not followed: ports are read only when the next-header field
    // itself is TCP or UDP.
    l4 = l3 + 40;
  } else {
    return v;
  }
  v.valid = true;
  v.l3 = l3;
  if ((v.proto == 6 || v.proto == 17) && first_fragment && (uint64_t)l4 + 4 <= cap) {
    v.ports = true;
    v.l4 = l4;
    v.sport = be16(d + l4);
    v.dport = be16(d + l4 + 2);
  }
  return v;
}

uint32_t mix(uint32_t h, uint32_t v) {
  h ^= v;
  h *= 0x01000193u;
  return h ^ (h >> 15);
}

}  // namespace

void FrameView::parse(const uint8_t *d, uint32_t cap) {
  *this = FrameView();
  if (cap < 14) return;
  const uint16_t type = be16(d + 12);
  // A second tag behind the first is not an IP type, so double-tagged frames get no IP view.
  if (is_vlan_type(type)) {
    tagged = true;
    if (cap >= 18) {
      vid = be16(d + 14) & 0x0fff;
      behind_tag = parse_ip(d, cap, 16);
    }
  } else {
    plain = parse_ip(d, cap, 12);
  }
}

uint32_t flow_hash(const FrameView &v, const uint8_t *data, uint32_t caplen) {
  uint32_t h = 0x811c9dc5u;
  const IpView *ip = v.any_ip();
  if (!ip) {
    // Not IP: the two addresses of the frame, in either order.
    if (caplen < 12) return h;
    uint32_t a = 0, b = 0;
    for (int i = 0; i < 6; i++) {
      a = a * 31 + data[i];
      b = b * 31 + data[6 + i];
    }
    return mix(mix(h, a < b ? a : b), a < b ? b : a);
  }
  const size_t n = ip->version == 4 ? 4 : 16;
  // The lower address goes first, and the ports are swapped along with it, so A→B and B→A hash the
  // same.
  const bool swap = memcmp(ip->src, ip->dst, n) > 0;
  const uint8_t *lo = swap ? ip->dst : ip->src, *hi = swap ? ip->src : ip->dst;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t x, y;
    memcpy(&x, lo + i, 4);
    memcpy(&y, hi + i, 4);
    h = mix(mix(h, x), y);
  }
  uint16_t p1 = ip->sport, p2 = ip->dport;
  if (swap) {
    uint16_t t = p1;
    p1 = p2;
    p2 = t;
  }
  return mix(mix(h, ip->proto), (uint32_t)p1 << 16 | p2);
}

uint32_t crc32(const uint8_t *data, size_t len) {
  // zlib's CRC-32 is the Ethernet one (same polynomial, reflected, inverted).
  uLong c = ::crc32(0L, Z_NULL, 0);
  while (len > 0) {
    // zlib takes a uInt length, so large buffers are fed in 1 GiB pieces.
    const uInt n = len > 0x40000000u ? 0x40000000u : (uInt)len;
    c = ::crc32(c, data, n);
    data += n;
    len -= n;
  }
  return (uint32_t)c;
}

bool prefix_equal(const uint8_t *a, const uint8_t *b, unsigned bits) {
  unsigned bytes = bits / 8, rest = bits % 8;
  if (memcmp(a, b, bytes) != 0) return false;
  if (!rest) return true;
  // Example: bits = 20 gives 2 whole bytes and mask 0xf0, the top 4 bits of byte 2.
  uint8_t mask = (uint8_t)(0xff << (8 - rest));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

}  // namespace standin
