// The library's own packet parser: fills the parsed part of orbix_pkthdr
// (MACs, VLANs, addresses, ports, GTP and GRE tunnels, layer offsets).
// Every read is checked against the header's captured length.
#include <sys/time.h>

#include <cstring>

#include "byte_order.h"
#include "orbix.h"
#include "orbix_ext.h"

namespace {

// Marks tunnel_id as unset. orbix_parse_pkt stores it before any parsing, and only a GTP header or
// a GRE key replaces it; add_hash and the printer test for it.
constexpr uint32_t kNoTunnel = 0xFFFFFFFFu;

// IPv6 extension headers the walk steps over.
inline bool is_ipv6_ext(uint8_t nh) { return nh == 0 || nh == 43 || nh == 44 || nh == 60; }

// Walks IPv6 extension headers from off. Returns false when a header's first
// 8 bytes are not captured (*nh is then that header's type); on success *off
// is past the last extension and *nh the upper protocol (0 for "no next").
bool walk_ipv6_ext(const u_char *d, uint32_t cap, uint32_t *off, uint8_t *nh) {
  // Only the types is_ipv6_ext names are walked; any other value, including an upper protocol,
  // ends the loop at once.
  while (is_ipv6_ext(*nh)) {
    // The next-header byte and the length byte sit in the first 8 bytes, so both are read only
    // after those 8 are known to be captured.
    if ((uint64_t)*off + 8 > cap) return false;
    uint8_t next = d[*off];
    // A fragment header (44) is always 8 bytes. The others count 8-byte units beyond their first
    // 8, so a length byte of 2 gives 24 bytes.
    uint32_t len = *nh == 44 ? 8 : 8 + 8u * d[*off + 1];
    *off += len;
    *nh = next;
  }
  // No Next Header (59) is reported as 0, which falls into the callers' default cases.
  if (*nh == 59) *nh = 0;
  return true;
}

// Adds the address words, protocol, ports and VLAN ID, so swapping source and destination gives
// the same sum. The sum wraps modulo 2^32. Inner addresses and ports are used only when a tunnel
// ID was found and the inner IP version is known.
void add_hash(orbix_pkthdr *h) {
  orbix_parsed_pkt &p = h->extended_hdr.parsed_pkt;
  const bool tunnel = p.tunnel_id != kNoTunnel && (p.tunneled_ip_version == 4 || p.tunneled_ip_version == 6);
  const uint8_t *src = tunnel ? p.tunneled_ip_src : p.ip_src;
  const uint8_t *dst = tunnel ? p.tunneled_ip_dst : p.ip_dst;
  const uint8_t version = tunnel ? p.tunneled_ip_version : p.ip_version;
  // An IPv4 address fills only the first 4 of its 16 bytes, so one word is summed, against four
  // for IPv6.
  uint32_t words = version == 6 ? 4 : 1;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < words; i++) {
    uint32_t a, b;
    memcpy(&a, src + 4 * i, 4);
    memcpy(&b, dst + 4 * i, 4);
    sum += a + b;
  }
  if (tunnel)
    sum += p.tunneled_proto + p.tunneled_l4_src_port + p.tunneled_l4_dst_port;
  else
    sum += p.l3_proto + p.l4_src_port + p.l4_dst_port;
  sum += p.vlan_id;
  h->extended_hdr.pkt_hash = sum;
}

// Every return of orbix_parse_pkt passes through here, and the result is returned unchanged. A
// timestamp or hash already in the header (nonzero) is kept.
int finish(orbix_pkthdr *h, int result, uint8_t add_timestamp, uint8_t hash) {
  if (add_timestamp && h->ts.tv_sec == 0) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    h->ts.tv_sec = (uint64_t)tv.tv_sec;
    h->ts.tv_usec = (uint64_t)tv.tv_usec;
  }
  if (hash && h->extended_hdr.pkt_hash == 0) add_hash(h);
  return result;
}

// Offsets are stored in 16 bits: anything beyond stops the parse.
inline bool fits16(uint32_t off) { return off <= 0xFFFF; }

}  // namespace

extern "C" {

// Parses the IP header at off and its ports. Returns 0 when no IP header is readable, 1 when
// addresses (and protocol) are filled but ports are not, and 2 when done, including protocols
// without ports. Callers add this to 4.
int orbix_parse_l4_inner(const u_char *d, orbix_pkthdr *h, uint8_t version, uint32_t off) {
  if (!d || !h) return 0;
  orbix_parsed_pkt &p = h->extended_hdr.parsed_pkt;
  const uint32_t cap = h->caplen;
  uint32_t l4;
  if (version == 4) {
    if ((uint64_t)off + 20 > cap) return 0;
    const u_char *ip = d + off;
    p.tunneled_ip_version = 4;
    // Addresses are stored as host-order words, which is the form orbix_format_ipv4 prints from.
    uint32_t s = be32(ip + 12), t = be32(ip + 16);
    memset(p.tunneled_ip_src, 0, 16);
    memset(p.tunneled_ip_dst, 0, 16);
    memcpy(p.tunneled_ip_src, &s, 4);
    memcpy(p.tunneled_ip_dst, &t, 4);
    p.tunneled_proto = ip[9];
    // A non-first fragment carries no L4 header, so parsing stops at 1 with the addresses already
    // filled.
    if ((be16(ip + 6) & 0x1fff) != 0) return 1;
    uint32_t ihl = ip[0] & 0x0f;
    // Addresses and protocol stay written even on this 0 return.
    if (ihl < 5) return 0;
    // An IHL of 5 puts L4 at off + 20.
    l4 = off + 4 * ihl;
  } else if (version == 6) {
    if ((uint64_t)off + 40 > cap) return 0;
    const u_char *ip = d + off;
    p.tunneled_ip_version = 6;
    memcpy(p.tunneled_ip_src, ip + 8, 16);
    memcpy(p.tunneled_ip_dst, ip + 24, 16);
    uint8_t nh = ip[6];
    l4 = off + 40;
    bool whole = walk_ipv6_ext(d, cap, &l4, &nh);
    p.tunneled_proto = nh;
    // On a truncated extension chain, tunneled_proto holds the type of the header that is not
    // captured.
    if (!whole) return 1;
  } else {
    return 0;
  }
  uint32_t need;
  // Only TCP, UDP and SCTP yield ports. need is each one's minimum header, although only the first
  // 4 bytes are read.
  switch (p.tunneled_proto) {
    case 6: need = 20; break;
    case 17: need = 8; break;
    case 132: need = 12; break;
    default: return 2;
  }
  if ((uint64_t)l4 + need > cap) return 1;
  p.tunneled_l4_src_port = be16(d + l4);
  p.tunneled_l4_dst_port = be16(d + l4 + 2);
  return 2;
}

// level 2 stops after Ethernet, 3 after IP, 4 after L4, and 5 also parses GTP and GRE. Returns the
// layer reached (2 to 4, or 4 plus the inner result), or 0 on null. A nonzero l3_offset skips the
// Ethernet stage and a nonzero l4_offset skips the IP stage, so a fresh parse needs a zeroed
// header.
int orbix_parse_pkt(const u_char *d, orbix_pkthdr *h, uint8_t level, uint8_t add_timestamp, uint8_t hash) {
  if (!d || !h) return 0;
  orbix_parsed_pkt &p = h->extended_hdr.parsed_pkt;
  const uint32_t cap = h->caplen;
  p.tunnel_id = kNoTunnel;

  if (p.l3_offset == 0) {
    if (cap >= 12) {
      memcpy(p.dmac, d, 6);
      memcpy(p.smac, d + 6, 6);
    }
    p.vlan_id = 0;
    p.eth_offset = 0;
    p.vlan_offset = 0;
    if (cap < 14) return finish(h, 2, add_timestamp, hash);
    uint32_t type_pos = 12;
    uint16_t type = be16(d + 12);
    if (type == 0xD28B) {
      // A 14-byte timestamp header sits between the MACs and the real type.
      if (cap < 28) {
        p.eth_type = type;
        return finish(h, 2, add_timestamp, hash);
      }
      type_pos = 26;
      type = be16(d + 26);
    }
    // 802.1Q tags are stepped over 4 bytes each. Only the first two IDs are kept, and vlan_offset
    // ends at the last tag. The bound makes sure the TCI and the following type are captured. With
    // one tag: vlan_offset 12, type read at 16, l3_offset 18.
    for (int tag = 0; type == 0x8100 && type_pos + 6 <= cap; tag++) {
      uint16_t tci = be16(d + type_pos + 2);
      if (tag == 0)
        p.vlan_id = tci & 0xfff;
      else if (tag == 1)
        p.qinq_vlan_id = tci & 0xfff;
      p.vlan_offset = (uint16_t)type_pos;
      type_pos += 4;
      type = be16(d + type_pos);
    }
    p.eth_type = type;
    // An untagged frame gives 12 + 2 = 14.
    p.l3_offset = (uint16_t)(type_pos + 2);
  }
  if (level <= 2) return finish(h, 2, add_timestamp, hash);

  bool later_fragment = false;
  if (p.l4_offset == 0) {
    const uint32_t l3 = p.l3_offset;
    if (p.eth_type == 0x0800) {
      p.ip_version = 4;
      if ((uint64_t)l3 + 20 > cap) return finish(h, 2, add_timestamp, hash);
      const u_char *ip = d + l3;
      uint32_t ihl = ip[0] & 0x0f;
      if (ihl < 5) return finish(h, 2, add_timestamp, hash);
      uint32_t s = be32(ip + 12), t = be32(ip + 16);
      memset(p.ip_src, 0, 16);
      memset(p.ip_dst, 0, 16);
      memcpy(p.ip_src, &s, 4);
      memcpy(p.ip_dst, &t, 4);
      p.l3_proto = ip[9];
      p.ip_tos = ip[1];
      // The fragment offset is nonzero for a later fragment, which has no L4 header; parsing ends
      // at 3 below.
      later_fragment = (be16(ip + 6) & 0x1fff) != 0;
      // With l3 14 and IHL 5, l4_offset is 34.
      p.l4_offset = (uint16_t)(l3 + 4 * ihl);
    } else if (p.eth_type == 0x86DD) {
      p.ip_version = 6;
      if ((uint64_t)l3 + 40 > cap) return finish(h, 2, add_timestamp, hash);
      const u_char *ip = d + l3;
      memcpy(p.ip_src, ip + 8, 16);
      memcpy(p.ip_dst, ip + 24, 16);
      p.ip_tos = ip[0] >> 4;
      uint8_t nh = ip[6];
      uint32_t l4 = l3 + 40;
      // A chain that is truncated or that ends beyond 16-bit offsets stops at 2. l3_proto is set
      // but l4_offset stays 0.
      if (!walk_ipv6_ext(d, cap, &l4, &nh) || !fits16(l4)) {
        p.l3_proto = nh;
        return finish(h, 2, add_timestamp, hash);
      }
      p.l3_proto = nh;
      p.l4_offset = (uint16_t)l4;
    } else {
      p.l3_proto = 0;
      return finish(h, 2, add_timestamp, hash);
    }
  }
  if (level == 3 || later_fragment) return finish(h, 3, add_timestamp, hash);

  const uint32_t l4 = p.l4_offset;
  // Widened so that the offset sums below cannot wrap.
  const uint64_t have = cap;
  switch (p.l3_proto) {
    case 6: {
      if (l4 + 20ull > have) return finish(h, 3, add_timestamp, hash);
      const u_char *t = d + l4;
      p.l4_src_port = be16(t);
      p.l4_dst_port = be16(t + 2);
      // A data-offset nibble of 5 means 20 header bytes, so the payload starts at l4 + 20.
      p.payload_offset = (uint16_t)(l4 + 4 * (t[12] >> 4));
      p.tcp_seq_num = be32(t + 4);
      p.tcp_ack_num = be32(t + 8);
      p.tcp_flags = t[13] & 0x3f;
      return finish(h, 4, add_timestamp, hash);
    }
    case 17: {
      if (l4 + 8ull > have) return finish(h, 3, add_timestamp, hash);
      const u_char *u = d + l4;
      p.l4_src_port = be16(u);
      p.l4_dst_port = be16(u + 2);
      const uint32_t pl = l4 + 8;
      p.payload_offset = (uint16_t)pl;
      if (level < 5) return finish(h, 4, add_timestamp, hash);
      // GTP-U (2152) is parsed into its inner packet; GTP-C (2123) yields only the tunnel ID.
      const bool user_plane = p.l4_src_port == 2152 || p.l4_dst_port == 2152;
      const bool control = p.l4_src_port == 2123 || p.l4_dst_port == 2123;
      // Only GTP version 1 with its 8-byte mandatory header is taken; the TEID is in bytes 4 to 7.
      if (!(user_plane || control) || pl + 8ull > have || (d[pl] >> 5) != 1)
        return finish(h, 4, add_timestamp, hash);
      p.tunnel_id = be32(d + pl + 4);
      if (!user_plane) return finish(h, 4, add_timestamp, hash);
      uint32_t inner;
      // If any of the three optional flags is set, the 4 optional bytes are present. Byte 11 is
      // the first extension type.
      const uint8_t flags = d[pl] & 7;
      if (flags == 0) {
        inner = pl + 8;
      } else {
        if (pl + 12ull > have) return finish(h, 4, add_timestamp, hash);
        inner = pl + 12;
        if ((flags & 4) && d[pl + 11] != 0) {
          for (;;) {
            if (inner >= have) return finish(h, 4, add_timestamp, hash);
            // Each extension header gives its length in 4-byte units in its first byte and the
            // next type in its last byte; 0 ends the chain. A length byte of 1 gives 4 bytes.
            uint32_t elen = 4u * d[inner];
            if (elen == 0 || (uint64_t)inner + elen > have) return finish(h, 4, add_timestamp, hash);
            uint8_t next = d[inner + elen - 1];
            inner += elen;
            if (next == 0) break;
          }
        }
      }
      // 20 bytes covers an inner IPv4 header; the version nibble picks the inner parse, which
      // checks the 40 bytes IPv6 needs itself.
      if (inner + 20ull > have) return finish(h, 4, add_timestamp, hash);
      return finish(h, 4 + orbix_parse_l4_inner(d, h, d[inner] >> 4, inner), add_timestamp, hash);
    }
    case 47: {
      if (l4 + 4ull > have) {
        p.payload_offset = (uint16_t)l4;
        return finish(h, 3, add_timestamp, hash);
      }
      const uint16_t fl = be16(d + l4);
      // Only GRE version 0 is parsed; anything else stops at 3 with the payload at the GRE header.
      if ((fl & 7) != 0) {
        p.payload_offset = (uint16_t)l4;
        return finish(h, 3, add_timestamp, hash);
      }
      // Flag 0x2000 alone gives: hl 4, key at l4 + 4, hl 8, payload at l4 + 8.
      uint32_t hl = (fl & 0xC000) ? 8 : 4;
      uint32_t key_at = 0;
      if (fl & 0x2000) {
        key_at = l4 + hl;
        hl += 4;
      }
      if (fl & 0x1000) hl += 4;
      if (l4 + (uint64_t)hl > have) {
        p.payload_offset = (uint16_t)l4;
        return finish(h, 3, add_timestamp, hash);
      }
      if (key_at) p.tunnel_id = be32(d + key_at);
      p.payload_offset = (uint16_t)(l4 + hl);
      // Protocol types for IPv4 and IPv6 are followed into the inner packet at level 5; any other
      // keeps the key and returns 4.
      const uint16_t proto = be16(d + l4 + 2);
      if (level >= 5 && (proto == 0x0800 || proto == 0x86DD))
        return finish(h, 4 + orbix_parse_l4_inner(d, h, proto == 0x0800 ? 4 : 6, l4 + hl), add_timestamp, hash);
      return finish(h, 4, add_timestamp, hash);
    }
    case 132:
      if (l4 + 12ull > have) return finish(h, 3, add_timestamp, hash);
      p.l4_src_port = be16(d + l4);
      p.l4_dst_port = be16(d + l4 + 2);
      // The payload offset is left at the start of the SCTP header.
      p.payload_offset = (uint16_t)l4;
      return finish(h, 4, add_timestamp, hash);
    default:
      // Protocols without ports, such as ICMP, get zero ports and end at 3.
      p.payload_offset = (uint16_t)l4;
      p.l4_src_port = p.l4_dst_port = 0;
      return finish(h, 3, add_timestamp, hash);
  }
}

}  // extern "C"
