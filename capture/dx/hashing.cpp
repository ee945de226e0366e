// Packet hashes over a handle's packet for spreading packets over queues,
// and the small accessors of clusters and queues. Every header is read only
// after its bytes are known to lie within the handle's length.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "dx_internal.h"
#include "kring_sys.h"
#include "orbix.h"

namespace {

// Computes 32-bit hashes over a packet handle's bytes for spreading packets over queues, plus
// small accessors for queues, devices and clusters. Each hash starts at link_layer, which finds
// the network header past VLAN tags, PPPoE or MPLS; read_l3 then fills an L3 with the address sum,
// transport offset and protocol. The tunnel and GRE hashes repeat that step on inner headers.
// Address and port sums are plain additions, so swapping source and destination gives the same
// hash.
struct Packet {
  const uint8_t *d;
  uint32_t len;
  // Written as n <= len - off so off + n cannot wrap; with len 20, has(16, 4) holds while has(17,
  // 4) and has(21, 0) fail.
  bool has(uint32_t off, uint32_t n) const { return off <= len && n <= len - off; }
  // Big-endian reads, as header fields are on the wire; u32 likewise. Callers check has() first.
  uint16_t u16(uint32_t off) const { return (uint16_t)(d[off] << 8 | d[off + 1]); }
  uint32_t u32(uint32_t off) const {
    return (uint32_t)d[off] << 24 | (uint32_t)d[off + 1] << 16 | (uint32_t)d[off + 2] << 8 | d[off + 3];
  }
  // Host byte order, unlike u32; used only for the IPv6 address sum.
  uint32_t raw32(uint32_t off) const {
    uint32_t v;
    memcpy(&v, d + off, 4);
    return v;
  }
};

enum Net { kNone, kIPv4, kIPv6 };

// Where the network header starts and what it is, after VLAN tags, PPPoE
// or MPLS labels.
Net link_layer(const Packet &p, uint32_t *off) {
  // The EtherType needs the first 14 bytes; a shorter frame gives kNone and leaves *off unset.
  if (!p.has(12, 2)) return kNone;
  uint16_t type = p.u16(12);
  uint32_t o = 14;
  if (p.len > 13 && type == 0x8100)
    while (type == 0x8100 && p.has(o, 4)) {
      type = p.u16(o + 2);
      o += 4;
    }
  switch (type) {
    // PPPoE: the network header is reported 8 bytes past the tags, as IPv4.
    case 0x8864:
      *off = o + 8;
      return kIPv4;
    case 0x8847:
      // MPLS labels are 4 bytes each; the low bit of the third byte marks the bottom of the stack,
      // after which an IPv4 header is reported. A stack that runs off the packet gives kNone.
      for (;;) {
        if (!p.has(o, 4)) return kNone;
        bool bottom = p.d[o + 2] & 1;
        o += 4;
        if (bottom) break;
      }
      *off = o;
      return kIPv4;
    case 0x0800:
      *off = o;
      return kIPv4;
    case 0x86dd:
      *off = o;
      return kIPv6;
    default:
      return kNone;
  }
}

// Source plus destination address, wrapping modulo 2^32; read_l3 has already checked the 20 bytes.
uint32_t v4_sum(const Packet &p, uint32_t o) { return p.u32(o + 12) + p.u32(o + 16); }

uint32_t v6_sum(const Packet &p, uint32_t o) {
  uint32_t s = 0;
  // The 32 address bytes from offset 8, summed as eight host-order words.
  for (uint32_t i = 0; i < 8; i++) s += p.raw32(o + 8 + 4 * i);
  return s;
}

// Skips IPv6 extension headers from the fixed header at o; the transport
// offset and the last next-header value come back. False when the chain
// runs past the packet.
bool v6_chain(const Packet &p, uint32_t o, uint32_t *t, uint8_t *proto) {
  uint8_t nh = p.d[o + 6];
  uint32_t at = o + 40;
  // The fragment header (44) is a fixed 8 bytes, the others (length byte + 1) * 8, so every step
  // moves at least 8 bytes and the walk ends.
  while (nh == 0 || nh == 60 || nh == 43 || nh == 44) {
    // A truncated header stops the walk, with its offset and type reported.
    if (!p.has(at, 8)) {
      *t = at;
      *proto = nh;
      return false;
    }
    uint8_t next = p.d[at];
    at += nh == 44 ? 8 : ((uint32_t)p.d[at + 1] + 1) * 8;
    nh = next;
  }
  *t = at;
  *proto = nh;
  return true;
}

// Nonzero when more-fragments is set or the fragment offset is nonzero; only the first fragment
// carries ports, so the hashes skip them when this holds.
bool v4_fragment(const Packet &p, uint32_t o) { return (p.u16(o + 6) & 0x3fff) != 0; }

// 0 when the four port bytes are not all there; ports 80 and 5000 give 5080 in either order.
uint32_t ports(const Packet &p, uint32_t t) { return p.has(t, 4) ? (uint32_t)p.u16(t) + p.u16(t + 2) : 0; }

// The network header at o: its address sum, transport offset and protocol.
// False when the header is not all there.
struct L3 {
  uint32_t sum = 0;
  uint32_t t = 0;
  uint8_t proto = 0;
  // Set for IPv4 only.
  bool fragment = false;
  // Stays true for IPv4; for IPv6 false when the extension chain ran past the packet.
  bool chain_ok = true;
};

bool read_l3(const Packet &p, Net net, uint32_t o, L3 *l) {
  if (net == kIPv4) {
    if (!p.has(o, 20)) return false;
    l->sum = v4_sum(p, o);
    l->proto = p.d[o + 9];
    l->fragment = v4_fragment(p, o);
    // Header length in 4-byte words from the low nibble; it is not checked here, so later reads at
    // t go through has().
    l->t = o + 4 * (p.d[o] & 0x0f);
    return true;
  }
  if (net == kIPv6) {
    if (!p.has(o, 40)) return false;
    l->sum = v6_sum(p, o);
    l->chain_ok = v6_chain(p, o, &l->t, &l->proto);
    return true;
  }
  return false;
}

// Inner headers have no EtherType, so the version nibble picks the parser.
Net net_of_version(const Packet &p, uint32_t o) {
  if (!p.has(o, 1)) return kNone;
  uint8_t v = p.d[o] >> 4;
  return v == 4 ? kIPv4 : v == 6 ? kIPv6 : kNone;
}

// The header at g must have version 1 in its top three bits and message type 255, else result
// returns and *kind is untouched. Any of the three low flag bits grows the header from 8 to 12
// bytes; bit 0x04 adds extensions, each sized by its first byte in 4-byte units with the next type
// in its last byte. An inner IP header that cannot be read also gives result.
uint32_t gtp_u(const Packet &p, uint32_t g, uint32_t result, uint32_t *kind) {
  if (!p.has(g, 8) || (p.d[g] >> 5) != 1 || p.d[g + 1] != 255) return result;
  *kind = 9;
  uint8_t flags = p.d[g] & 0x07;
  uint32_t h = g + (flags ? 12 : 8);
  if ((flags & 0x04) && p.has(g, 12)) {
    uint8_t next = p.d[g + 11];
    // An extension of length 0 would never move on: the header ends there.
    while (next != 0 && p.has(h, 1) && p.d[h] != 0) {
      uint32_t ext = (uint32_t)p.d[h] * 4;
      if (!p.has(h, ext)) break;
      next = p.d[h + ext - 1];
      h += ext;
    }
  }
  L3 in;
  Net net = net_of_version(p, h);
  if (!read_l3(p, net, h, &in)) return result;
  if (net == kIPv4 && in.fragment) return in.sum;
  if (in.proto == 6 || in.proto == 17) return in.sum + ports(p, in.t);
  return in.sum;
}

// Each pass reads one IP header; GRE carrying IPv4 or IPv6 sends the loop round at the inner
// header, adding 4 bytes for the checksum or routing bit, 4 for key and 4 for sequence. Every pass
// moves o at least 4 bytes forward, so has() ends the loop on any packet. UDP on the ports below
// goes to the branches that may set *kind.
uint32_t tunnel_hash(const Packet &p, uint32_t *kind) {
  uint32_t o;
  Net net = link_layer(p, &o);
  for (;;) {
    L3 l;
    // A header that cannot be read gives 0 at any depth, dropping the sums of outer layers.
    if (!read_l3(p, net, o, &l)) return 0;
    if (net == kIPv4 && l.fragment) return l.sum;
    if (!l.chain_ok) return l.sum;
    uint32_t sum = l.sum, t = l.t;
    if (l.proto == 47) {
      if (!p.has(t, 4)) return sum;
      uint16_t flags = p.u16(t), type = p.u16(t + 2);
      uint32_t g = 4 + ((flags & 0xc000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
      net = type == 0x0800 ? kIPv4 : type == 0x86dd ? kIPv6 : kNone;
      // GRE carrying anything but IPv4 or IPv6 hashes to 0, not to the outer sum.
      if (net == kNone) return 0;
      o = t + g;
      continue;
    }
    if (l.proto != 6 && l.proto != 17) return sum;
    if (!p.has(t, 4)) return sum;
    uint16_t sp = p.u16(t), dp = p.u16(t + 2);
    sum += (uint32_t)sp + dp;
    if (l.proto != 17) return sum;
    uint32_t g = t + 8;
    if (sp == 2152 || dp == 2152) return gtp_u(p, g, sum, kind);
    // Port 2123 with byte g+1 other than 255: version 1 with a low flag bit set takes the 16 bits
    // at g+8 as the hash; version 2 takes the top 24 bits of the word at g+4, or at g+8 when bit
    // 0x08 is set. Either version sets *kind; other versions keep the outer sum.
    if ((sp == 2123 || dp == 2123) && p.has(g, 2) && p.d[g + 1] != 255) {
      uint8_t version = p.d[g] >> 5;
      if (version == 1) {
        *kind = 5;
        if ((p.d[g] & 0x07) && p.has(g + 8, 2)) sum = p.u16(g + 8);
      } else if (version == 2) {
        *kind = 6;
        uint32_t at = g + ((p.d[g] & 0x08) ? 8 : 4);
        if (p.has(at, 4)) sum = p.u32(at) >> 8;
      }
      return sum;
    }
    // Port 3386: the 16 bits at g+4 replace the hash.
    if ((sp == 3386 || dp == 3386) && p.has(g, 6)) return p.u16(g + 4);
    return sum;
  }
}

Packet packet_of(orbix_dx_packet_handle *h, orbix_dx_queue *q) {
  return Packet{orbix_dx_packet_data(h, q), h->len};
}

uint32_t address_sum(const Packet &p) {
  uint32_t o;
  L3 l;
  Net net = link_layer(p, &o);
  return read_l3(p, net, o, &l) ? l.sum : 0;
}

// Null text fails with EINVAL; the length passed excludes the terminating NUL.
int set_text(int fd, int opt, const char *text) {
  if (!text) {
    errno = EINVAL;
    return -1;
  }
  return orbix_kr_setsockopt(fd, opt, text, (socklen_t)strlen(text));
}

orbix_ring *device_ring(orbix_dx_queue *q) { return orbix_dx_device_ring(q); }

}  // namespace

extern "C" {

uint32_t orbix_dx_hash_ip(orbix_dx_packet_handle *h, orbix_dx_queue *q) { return address_sum(packet_of(h, q)); }

// n carries the number of outputs as a pointer-sized integer, and 0 outputs give 0; an address sum
// of 10 over 7 outputs gives 3.
int orbix_dx_builtin_ip_hash(orbix_dx_packet_handle *h, orbix_dx_queue *q, void *n) {
  uintptr_t outs = (uintptr_t)n;
  return outs ? (int)(orbix_dx_hash_ip(h, q) % outs) : 0;
}

uint32_t orbix_dx_hash_5tuple(orbix_dx_packet_handle *h, orbix_dx_queue *q) {
  Packet p = packet_of(h, q);
  uint32_t o;
  L3 l;
  Net net = link_layer(p, &o);
  if (!read_l3(p, net, o, &l)) return 0;
  // The protocol is added and ports count three times: sum 100 for TCP with ports 80 and 5000
  // gives 100 + 6 + 15240 = 15346.
  uint32_t sum = l.sum + l.proto;
  if (net == kIPv4 && l.fragment) return sum;
  if ((l.proto == 6 || l.proto == 17) && p.has(l.t, 4)) sum += 3 * ports(p, l.t);
  return sum;
}

uint32_t orbix_dx_hash_tunnel(orbix_dx_packet_handle *h, orbix_dx_queue *q, uint32_t *tunnel_kind) {
  uint32_t kind = 0;
  uint32_t v = tunnel_hash(packet_of(h, q), &kind);
  if (tunnel_kind) *tunnel_kind = kind;
  return v;
}

// Plain TCP or UDP gives addresses plus ports, other non-GRE protocols the outer sum. GRE type
// 0x880b needs the key bit and a nonzero u16 at t+4; its header is 8 bytes plus 4 per bit 0x1000
// and 0x0080, followed by 4 bytes whose last two must be 0x0021. An inner IP header not wholly
// present gives 0; the other rejections give the outer sum.
uint32_t orbix_dx_hash_gre_inner(orbix_dx_packet_handle *h, orbix_dx_queue *q) {
  Packet p = packet_of(h, q);
  uint32_t o;
  L3 l;
  Net net = link_layer(p, &o);
  if (!read_l3(p, net, o, &l)) return 0;
  if (l.proto == 6 || l.proto == 17) {
    if (net == kIPv4 && l.fragment) return l.sum;
    return l.sum + ports(p, l.t);
  }
  if (l.proto != 47 || !p.has(l.t, 4)) return l.sum;
  uint32_t t = l.t;
  uint16_t flags = p.u16(t), type = p.u16(t + 2);
  uint32_t inner;
  if (type == 0x880b && (flags & 0x2000) && p.has(t, 8) && p.u16(t + 4) != 0) {
    uint32_t g = t + 8 + ((flags & 0x1000) ? 4 : 0) + ((flags & 0x0080) ? 4 : 0);
    if (!p.has(g, 4) || p.u16(g + 2) != 0x0021) return l.sum;
    inner = g + 4;
  } else if (type == 0x0800) {
    inner = t + 4 + ((flags & 0xc000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
  } else {
    return l.sum;
  }
  Net in = net_of_version(p, inner);
  if (in == kIPv4 && p.has(inner, 20)) return v4_sum(p, inner);
  if (in == kIPv6 && p.has(inner, 40)) return v6_sum(p, inner);
  return 0;
}

// Built once under call_once into a static buffer shared by all callers; the three low bytes of
// the version code give the numbers, so 0x010203 gives 1.2.3 followed by the fixed suffix.
const char *orbix_dx_version(void) {
  static char text[32];
  static std::once_flag once;
  std::call_once(once, [] {
    uint32_t v = ORBIX_VERSION_CODE;
    snprintf(text, sizeof text, "%u.%u.%u.%s", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff, "260827");
  });
  return text;
}

uint32_t orbix_dx_queue_id(orbix_dx_queue *q) { return q ? q->id : 0; }

// Packs max_packet_len into the low 32 bits and handle_record_size minus 24 into the high 32; a
// null q or out leaves *out untouched.
void orbix_dx_queue_lengths(orbix_dx_queue *q, uint64_t *out) {
  if (!q || !out) return;
  *out = (uint64_t)q->max_packet_len | (uint64_t)(q->handle_record_size - 24) << 32;
}

uint32_t orbix_dx_device_speed(orbix_dx_queue *q) {
  orbix_ring *r = device_ring(q);
  return r ? orbix_get_interface_speed(r) : 0;
}

uint8_t orbix_dx_device_rx_channels(orbix_dx_queue *q) {
  orbix_ring *r = device_ring(q);
  // Only the low byte of the channel count is kept; no ring gives 0.
  return r ? (uint8_t)(orbix_get_num_rx_channels(r) & 0xff) : 0;
}

int orbix_dx_set_cluster_name(orbix_dx_cluster *c, const char *name) {
  // A null cluster gives -1 without setting errno.
  return c ? set_text(c->control_socket, 110, name) : -1;
}

int orbix_dx_set_cluster_stats(orbix_dx_cluster *c, const char *stats) {
  return c ? set_text(c->control_socket, 133, stats) : -1;
}

// A queue without a device ring fails with ENODEV.
int orbix_dx_set_device_name(orbix_dx_queue *q, const char *name) {
  orbix_ring *r = device_ring(q);
  if (!r) {
    errno = ENODEV;
    return -1;
  }
  return set_text(r->fd, 110, name);
}

int orbix_dx_set_device_stats(orbix_dx_queue *q, const char *stats) {
  orbix_ring *r = device_ring(q);
  if (!r) {
    errno = ENODEV;
    return -1;
  }
  return set_text(r->fd, 133, stats);
}

}  // extern "C"
