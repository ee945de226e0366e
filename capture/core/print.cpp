// Text forms of parsed packets, addresses, protocol names and numbers.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "orbix.h"
#include "orbix_ext.h"

namespace {

// One address and port in the printer's form; IPv6 text is empty when the
// conversion fails.
const char *addr_text(char *buf, size_t size, uint8_t version, const uint8_t addr[16]) {
  // IPv4 text is copied out of orbix_format_ipv4's per-thread buffer, so a second address can be
  // formatted before the first is printed.
  if (version == 4) {
    uint32_t a;
    memcpy(&a, addr, 4);
    snprintf(buf, size, "%s", orbix_format_ipv4(a));
  } else if (!inet_ntop(AF_INET6, addr, buf, (socklen_t)size)) {
    buf[0] = 0;
  }
  return buf;
}

}  // namespace

extern "C" {

// Appends at *len and returns the new length. Once *len reaches size it writes nothing. Truncated
// text keeps *len at size - 1: size 10, *len 7, "abcde" gives n 5, next 12, *len 9.
u_int orbix_append(char *buf, u_int size, u_int *len, const char *fmt, ...) {
  if (!buf || !len || *len >= size) return len ? *len : 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + *len, size - *len, fmt, ap);
  va_end(ap);
  if (n > 0) {
    // Computed in 64 bits so that a large n cannot wrap the sum.
    uint64_t next = (uint64_t)*len + (uint64_t)n;
    *len = next < size - 1 ? (u_int)next : size - 1;
  }
  return *len;
}

// 17 characters of uppercase hex pairs and the terminator fill the 18 bytes.
char *orbix_format_mac(const uint8_t mac[6], char buf[18]) {
  snprintf(buf, 18, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

// Takes a host-order word with the first octet in the top byte. The per-thread buffer is
// overwritten by the next call in the same thread, so two results cannot share one printf.
const char *orbix_format_ipv4(uint32_t addr) {
  static thread_local char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
  return buf;
}

// Names five protocols; any other number is printed in decimal into a per-thread buffer with the
// same reuse rule.
const char *orbix_proto_name(uint8_t proto) {
  switch (proto) {
    case 1: return "ICMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 47: return "GRE";
    case 132: return "SCTP";
    default: {
      static thread_local char buf[8];
      snprintf(buf, sizeof buf, "%d", proto);
      return buf;
    }
  }
}

char *orbix_format_number(char *buf, u_int size, int with_decimals, double value) {
  if (!buf || size == 0) return buf;
  // Values below zero or near 2^64 would not convert to unsigned long long, so they are printed
  // ungrouped.
  if (value < 0 || value >= 1.8e19) {
    // No groups outside the unsigned range.
    snprintf(buf, size, with_decimals ? "%.2f" : "%.0f", value);
    return buf;
  }
  const unsigned long long v = (unsigned long long)value;
  // The fraction is cut to two digits, not rounded: 1234567.891 gives v 1234567, f 89, printed as
  // 1'234'567.89.
  const int f = (int)((value - (double)v) * 100);
  const unsigned long long g = 1000;
  if (with_decimals) {
    if (v >= 1000000000ull)
      snprintf(buf, size, "%llu'%03u'%03u'%03u.%02d", v / 1000000000ull, (unsigned)(v / 1000000 % g),
               (unsigned)(v / 1000 % g), (unsigned)(v % g), f);
    else if (v >= 1000000)
      snprintf(buf, size, "%u'%03u'%03u.%02d", (unsigned)(v / 1000000), (unsigned)(v / 1000 % g),
               (unsigned)(v % g), f);
    else if (v >= 1000)
      snprintf(buf, size, "%u'%03u.%02d", (unsigned)(v / 1000), (unsigned)(v % g), f);
    else
      snprintf(buf, size, "%.2f", value);
  } else {
    if (v >= 1000000000ull)
      snprintf(buf, size, "%llu'%03u'%03u'%03u", v / 1000000000ull, (unsigned)(v / 1000000 % g),
               (unsigned)(v / 1000 % g), (unsigned)(v % g));
    else if (v >= 1000000)
      snprintf(buf, size, "%u'%03u'%03u", (unsigned)(v / 1000000), (unsigned)(v / 1000 % g), (unsigned)(v % g));
    else if (v >= 1000)
      snprintf(buf, size, "%u'%03u", (unsigned)(v / 1000), (unsigned)(v % g));
    else
      snprintf(buf, size, "%u", (unsigned)v);
  }
  return buf;
}

// Prints only from the parsed fields, plus the ARP body from data. Returns the text length, at
// most size - 1.
int orbix_print_parsed_pkt(char *buf, u_int size, const u_char *data, const orbix_pkthdr *h) {
  if (!buf || size == 0 || !h) return 0;
  buf[0] = 0;
  u_int n = 0;
  const orbix_parsed_pkt &p = h->extended_hdr.parsed_pkt;
  char m1[18], m2[18];
  orbix_append(buf, size, &n, "[%s -> %s] ", orbix_format_mac(p.smac, m1), orbix_format_mac(p.dmac, m2));
  // vlan_offset is nonzero only when a tag was seen; the QinQ ID shows only when nonzero.
  if (p.vlan_offset) {
    orbix_append(buf, size, &n, "[vlan %u] ", p.vlan_id);
    if (p.qinq_vlan_id) orbix_append(buf, size, &n, "[QinQ-vlan %u] ", p.qinq_vlan_id);
  }
  char a[INET6_ADDRSTRLEN];
  if (p.eth_type == 39) {
    orbix_append(buf, size, &n, "[STP]");
  } else if (p.eth_type == 0x0800 || p.eth_type == 0x86DD) {
    const uint8_t v = p.eth_type == 0x0800 ? 4 : 6;
    // Ports are printed for every protocol; the parser sets them to 0 for those without ports.
    orbix_append(buf, size, &n, "[IPv%u][%s:%d ", v, addr_text(a, sizeof a, v, p.ip_src), p.l4_src_port);
    orbix_append(buf, size, &n, "-> %s:%d] ", addr_text(a, sizeof a, v, p.ip_dst), p.l4_dst_port);
    orbix_append(buf, size, &n, "[l3_proto=%s]", orbix_proto_name(p.l3_proto));
    // Inner addresses show only when the inner IP version was parsed, so a GRE key without inner
    // IP prints just the ID and protocol.
    if (p.tunnel_id != 0xFFFFFFFFu) {
      orbix_append(buf, size, &n, "[TEID=0x%08X][tunneled_proto=%s]", p.tunnel_id,
                   orbix_proto_name(p.tunneled_proto));
      const uint8_t tv = p.tunneled_ip_version;
      if (tv == 4 || tv == 6) {
        orbix_append(buf, size, &n, "[%s:%d ", addr_text(a, sizeof a, tv, p.tunneled_ip_src),
                     p.tunneled_l4_src_port);
        orbix_append(buf, size, &n, "-> %s:%d] ", addr_text(a, sizeof a, tv, p.tunneled_ip_dst),
                     p.tunneled_l4_dst_port);
      }
    }
    orbix_append(buf, size, &n, "[hash=%u]", h->extended_hdr.pkt_hash);
    if (p.l3_proto == 6) orbix_append(buf, size, &n, "[tos=%d][tcp_seq_num=%u]", p.ip_tos, p.tcp_seq_num);
  } else if (p.eth_type == 0x0806) {
    orbix_append(buf, size, &n, "[ARP]");
    // The 30-byte check covers the sender and target fields read at offsets 8 to 27.
    if (data && (uint64_t)p.l3_offset + 30 <= h->caplen) {
      const u_char *arp = data + p.l3_offset;
      orbix_append(buf, size, &n, "[Sender=%s/%s]", orbix_format_mac(arp + 8, m1), orbix_format_ipv4(be32(arp + 14)));
      orbix_append(buf, size, &n, "[Target=%s/%s]", orbix_format_mac(arp + 18, m2),
                   orbix_format_ipv4(be32(arp + 24)));
    }
  } else {
    orbix_append(buf, size, &n, "[eth_type=0x%04X]", p.eth_type);
  }
  orbix_append(buf, size, &n, " [caplen=%d][len=%d][eth_offset=%d][l3_offset=%d][l4_offset=%d][payload_offset=%d]",
               h->caplen, h->len, p.eth_offset, p.l3_offset, p.l4_offset, p.payload_offset);
  return (int)n;
}

// The zeroed header makes the parse start at Ethernet, with tunnels (level 5), no timestamp and a
// computed hash.
int orbix_parse_and_print_pkt(char *buf, u_int size, const u_char *data, u_int len, u_int caplen) {
  orbix_pkthdr h;
  memset(&h, 0, sizeof h);
  h.len = len;
  h.caplen = caplen;
  orbix_parse_pkt(data, &h, 5, 0, 1);
  return orbix_print_parsed_pkt(buf, size, data, &h);
}

}  // extern "C"
