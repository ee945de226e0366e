// Dissection of one frame into the flow-key fields of the packet record:
// link layer with VLAN tags and MPLS labels, GTP-U, L2TP, CAPWAP and VXLAN
// tunnels, IPv4 fragments, IPv4/IPv6 and the L4 header.
//
// Every read is checked against the captured length before it is made;
// a header that is not wholly captured, or that contradicts itself, makes
// the packet "not processed".
#include <cstring>

#include "hx_internal.h"

namespace hx {

namespace {

constexpr int kMaxTags = 8;     // VLAN tags or MPLS labels in one frame
constexpr int kMaxTunnels = 8;  // tunnel layers looked through
constexpr int kMaxGtpExtensions = 8;

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct Frame {
  orbix_hx_table *t;
  orbix_hx_packet_info *p;
  const uint8_t *d;
  uint32_t cap;
  uint32_t wire;
  int tunnels;
  // Captured bytes from offset off on; 0 past the end.
  uint32_t avail(uint32_t off) const { return off < cap ? cap - off : 0; }
  bool has(uint32_t off, uint32_t n) const { return off <= cap && n <= cap - off; }
};

int link_layer(Frame &fr, uint32_t start, bool outer);
int dispatch(Frame &fr, uint16_t ethertype, uint32_t l3);
int ipv4(Frame &fr, uint32_t l3);

// Offset of the L4 header of a sound, captured IPv4 header at l3, or 0.
uint32_t ipv4_header_end(const Frame &fr, uint32_t l3) {
  if (!fr.has(l3, 20) || (fr.d[l3] >> 4) != 4) return 0;
  uint32_t ihl = (fr.d[l3] & 0x0fu) * 4u;
  if (ihl < 20 || be16(fr.d + l3 + 2) < ihl || !fr.has(l3, ihl)) return 0;
  return l3 + ihl;
}

void set_bucket_from_caller_hash(Frame &fr, const orbix_hx_hash_table *h) { fr.p->bucket = fr.p->hash & h->bucket_mask; }

// TCP, UDP, ICMP or other at l4, with l4_len bytes by the IP header.
int l4_parse(Frame &fr, uint32_t l4, uint32_t l4_len) {
  orbix_hx_packet_info *p = fr.p;
  const uint8_t *d = fr.d;
  if (l4_len > fr.avail(l4)) l4_len = fr.avail(l4);
  p->l4_offset = static_cast<uint16_t>(l4);
  p->l4_len = static_cast<uint16_t>(l4_len);
  p->l4_header = d + l4;
  switch (p->l4_proto) {
    case 6: {
      if (l4_len < 20) return -1;
      p->src_port = be16(d + l4);
      p->dst_port = be16(d + l4 + 2);
      p->tcp_flags = d[l4 + 13];
      uint32_t hlen = (d[l4 + 12] >> 4) * 4u;
      uint32_t skip = hlen < l4_len ? hlen : l4_len;
      p->payload_offset = static_cast<uint16_t>(l4 + skip);
      p->l4_payload_len = static_cast<uint16_t>(l4_len - skip);
      p->l4_payload = d + l4 + skip;
      break;
    }
    case 17:
      if (l4_len < 8) return -1;
      p->src_port = be16(d + l4);
      p->dst_port = be16(d + l4 + 2);
      p->payload_offset = static_cast<uint16_t>(l4 + 8);
      p->l4_payload_len = static_cast<uint16_t>(l4_len - 8);
      p->l4_payload = d + l4 + 8;
      break;
    case 1:
    case 58:
      if (l4_len < 2) return -1;
      p->icmp_type = d[l4];
      p->icmp_code = d[l4 + 1];
      p->src_port = 0;
      p->dst_port = static_cast<uint16_t>(p->icmp_type << 8 | p->icmp_code);
      break;
    default:
      p->src_port = p->dst_port = 0;
      break;
  }
  return 0;
}

void hash_packet(Frame &fr, orbix_hx_hash_table *h) {
  if (fr.p->hash) set_bucket_from_caller_hash(fr, h);
  else flow_hash(h, fr.p);
}

int l3l4_v4(Frame &fr, uint32_t l3) {
  orbix_hx_packet_info *p = fr.p;
  uint32_t l4 = ipv4_header_end(fr, l3);
  if (!l4) return -1;
  const uint8_t *ip = fr.d + l3;
  p->ip_version = 4;
  p->l3_offset = static_cast<uint16_t>(l3);
  p->ip_header = ip;
  p->ipv4_src = be32(ip + 12);
  p->ipv4_dst = be32(ip + 16);
  p->l4_proto = ip[9];
  p->address_sum = p->ipv4_src + p->ipv4_dst;
  if (l4_parse(fr, l4, be16(ip + 2) - (l4 - l3)) < 0) return -1;
  hash_packet(fr, fr.t->v4);
  return 0;
}

int l3l4_v6(Frame &fr, uint32_t l3) {
  orbix_hx_packet_info *p = fr.p;
  if (!fr.has(l3, 40) || (fr.d[l3] >> 4) != 6) return -1;
  const uint8_t *ip = fr.d + l3;
  p->ip_version = 6;
  p->l3_offset = static_cast<uint16_t>(l3);
  p->ip_header = ip;
  p->ip_bytes = static_cast<uint16_t>(fr.wire > l3 ? fr.wire - l3 : 0);
  uint32_t l4 = l3 + 40, l4_len = be16(ip + 4);
  p->l4_proto = ip[6];
  if (p->l4_proto == 60) {
    if (!fr.has(l4, 2)) return -1;
    uint32_t ext = 8 + 8u * fr.d[l4 + 1];
    if (!fr.has(l4, ext) || l4_len < ext) return -1;
    p->l4_proto = fr.d[l4];
    l4 += ext;
    l4_len -= ext;
  }
  uint32_t s, d;
  memcpy(&s, ip + 20, 4);
  memcpy(&d, ip + 36, 4);
  p->address_sum = s + d;
  if (l4_parse(fr, l4, l4_len) < 0) return -1;
  hash_packet(fr, fr.t->v6);
  return 0;
}

// GTP-U: the offset of the inner packet, or 0 when the header is not
// wholly captured. Sequence, N-PDU and next-extension fields come as one
// 4-byte block when any of their flags is set; extension headers follow it.
uint32_t gtp_inner(const Frame &fr, uint32_t gtp) {
  const uint8_t flags = fr.d[gtp];
  uint32_t off = gtp + 8;
  if (!(flags & 0x07)) return off;
  if (!fr.has(gtp, 12)) return 0;
  off = gtp + 12;
  uint8_t next = (flags & 0x04) ? fr.d[gtp + 11] : 0;
  for (int n = 0; next; n++) {
    if (n >= kMaxGtpExtensions || !fr.has(off, 1)) return 0;
    uint32_t len = 4u * fr.d[off];
    if (!len || !fr.has(off, len)) return 0;
    next = fr.d[off + len - 1];
    off += len;
  }
  return off;
}

// A tunnel in the IPv4/UDP packet whose UDP header is at l4: 1 when the
// dissection moved to the inner packet (its result in *rc), 0 when the
// outer packet is to be parsed.
int tunnel(Frame &fr, uint32_t l4, int *rc) {
  orbix_hx_packet_info *p = fr.p;
  const uint8_t *d = fr.d;
  if (!fr.has(l4, 8)) return 0;
  const uint16_t sport = be16(d + l4), dport = be16(d + l4 + 2);
  const uint32_t up = l4 + 8;
  if (fr.tunnels >= kMaxTunnels) {
    if (sport == 2152 || dport == 2152 || (sport == 1701 && dport == 1701) || sport == 5247 || dport == 5247 ||
        dport == 4789) {
      *rc = -1;
      return 1;
    }
    return 0;
  }

  if ((sport == 2152 || dport == 2152) && fr.has(up, 8) && d[up + 1] == 0xff && (d[up] >> 5) == 1) {
    p->tunnel_type = ORBIX_HX_TUNNEL_GTP;
    p->hash = 0;  // the caller hashed the outer packet
    uint32_t inner = gtp_inner(fr, up);
    if (inner && fr.has(inner, 1) && (d[inner] >> 4) == 4) {
      fr.tunnels++;
      *rc = l3l4_v4(fr, inner);
      return 1;
    }
    return 0;
  }

  if (sport == 1701 && dport == 1701 && fr.avail(up) > 5) {
    const uint16_t flags = be16(d + up);
    if ((flags & 0x8000) || (flags & 0x000f) != 2) return 0;
    const bool len_bit = flags & 0x4000;
    uint32_t ppp = up + (len_bit ? 8 : 6);
    const uint32_t tid_off = up + (len_bit ? 4 : 2);
    const uint32_t tid = fr.has(tid_off, 2) ? be16(d + tid_off) : 0;
    if (flags & 0x0800) ppp += 4;  // Ns and Nr
    if (flags & 0x0200) {          // offset size, then that many pad bytes
      if (!fr.has(ppp, 2)) return 0;
      ppp += 2 + be16(d + ppp);
    }
    if (!fr.has(ppp, 4)) return 0;
    p->tunnel_type = ORBIX_HX_TUNNEL_L2TP;
    p->tunnel_id = tid;
    const uint16_t proto = be16(d + ppp + 2);
    if (proto != 0x0021 && proto != 0x0057) return 0;
    fr.tunnels++;
    *rc = proto == 0x0021 ? ipv4(fr, ppp + 4) : l3l4_v6(fr, ppp + 4);
    return 1;
  }

  if (((sport == 5247 && dport > 1024) || (dport == 5247 && sport > 1024)) && fr.avail(l4) > 48 && fr.has(up, 2)) {
    const uint32_t hlen = d[up + 1] >> 1;
    const uint32_t wifi = up + hlen;
    if (!fr.has(wifi, 32) || d[wifi] != 2) return 0;
    const uint16_t et = be16(d + wifi + 30);
    if (!et) return 0;
    p->tunnel_type = ORBIX_HX_TUNNEL_CAPWAP;
    fr.tunnels++;
    *rc = dispatch(fr, et, wifi + 32);
    return 1;
  }

  if (dport == 4789 && fr.avail(up) > 7) {
    p->tunnel_type = ORBIX_HX_TUNNEL_VXLAN;
    if (d[up] & 0x08) p->tunnel_id = be32(d + up + 4) >> 8;
    fr.tunnels++;
    *rc = link_layer(fr, up + 8, false);
    return 1;
  }
  return 0;
}

void charge_fragment(Frame &fr, orbix_hx_flow *f) {
  orbix_hx_packet_info *p = fr.p;
  uint32_t src;
  memcpy(&src, f->key.src_ip, 4);
  orbix_hx_flow_dir &dir = f->value.dir[p->ipv4_src == src ? 0 : 1];
  dir.last_seen = packet_time(p->header);
  dir.packets++;
  dir.bytes += p->ip_bytes;
  if (&dir == &f->value.dir[1] && dir.first_seen.seconds == 0) dir.first_seen = dir.last_seen;
}

int ipv4(Frame &fr, uint32_t l3) {
  orbix_hx_packet_info *p = fr.p;
  p->l3_offset = static_cast<uint16_t>(l3);
  const uint32_t l4 = ipv4_header_end(fr, l3);
  if (!l4) return -1;
  const uint8_t *ip = fr.d + l3;
  p->ip_bytes = static_cast<uint16_t>(fr.wire);
  p->ipv4_flags = ip[6] >> 5;
  const uint16_t frag = be16(ip + 6);
  const bool more = frag & 0x2000;
  const uint16_t offset = frag & 0x1fff;
  if (more || offset) {
    p->ipv4_src = be32(ip + 12);
    uint16_t id;
    memcpy(&id, ip + 4, 2);
    const uint32_t key = static_cast<uint32_t>(id) * 7u + ip[9] + be32(ip + 12) + 3u * be32(ip + 16);
    const uint32_t now = static_cast<uint32_t>(p->header->ts.tv_sec);
    orbix_hx_fragment_slot *s = fragment_lookup(fr.t->fragments, key, id, now);
    if (!s) {
      if (offset) return -1;
    } else {
      s->bytes += p->ip_bytes;
      s->packets++;
      if (s->flow) {
        charge_fragment(fr, s->flow);
        if (!more) {
          fragment_unlink(s);
          s->expiry = 0;
        }
        return -1;
      }
      if (!more) s->expiry = 0;
      else if (!offset) fr.t->current_fragment = s;
      if (offset) return -1;
    }
  }
  if ((fr.t->flags & ORBIX_HX_FLAG_TUNNELS) && ip[9] == 17) {
    int rc;
    if (tunnel(fr, l4, &rc)) return rc;
  }
  return l3l4_v4(fr, l3);
}

int dispatch(Frame &fr, uint16_t ethertype, uint32_t l3) {
  fr.p->ethertype = ethertype;
  switch (ethertype) {
    case 0x86dd:
      fr.p->l3_offset = static_cast<uint16_t>(l3);
      return l3l4_v6(fr, l3);
    case 0x8864:
      return ipv4(fr, l3 + 8);
    case 0x0800:
      return ipv4(fr, l3);
    default:
      return -1;
  }
}

int link_layer(Frame &fr, uint32_t start, bool outer) {
  orbix_hx_packet_info *p = fr.p;
  const uint8_t *d = fr.d;
  if (!fr.has(start, 14)) return -1;
  p->eth_header = d + start;
  p->l2_offset = static_cast<uint16_t>(start);
  if (outer) p->vlan_id = 0;
  uint32_t l3 = start + 14;
  uint16_t et = be16(d + start + 12);
  for (int tags = 0; et == 0x8100; tags++) {
    if (tags >= kMaxTags || !fr.has(l3, 4)) return -1;
    p->vlan_id = be16(d + l3) & 0x0fff;
    et = be16(d + l3 + 2);
    l3 += 4;
  }
  if (et == 0x8847) {
    for (int labels = 0;; labels++) {
      if (labels >= kMaxTags || !fr.has(l3, 4)) return -1;
      const bool bottom = d[l3 + 2] & 1;
      l3 += 4;
      if (bottom) break;
    }
    et = 0x0800;
  }
  return dispatch(fr, et, l3);
}

}  // namespace

int dissect(orbix_hx_table *t, const uint8_t *data, uint32_t caplen, uint32_t wire_len) {
  // Offsets are 16-bit: nothing past 65535 bytes is ever read.
  Frame fr{t, &t->pkt, data, caplen < 0xffff ? caplen : 0xffff, wire_len, 0};
  return link_layer(fr, 0, true);
}

}  // namespace hx
