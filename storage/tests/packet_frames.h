// Builds Ethernet frames byte by byte for the parser and fast-filter tests.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace frames {

// Each builder call appends in network byte order and returns *this, so calls chain in wire order.
// No length or checksum is computed: those fields are written as zero or as fixed values.
struct Frame {
  std::vector<uint8_t> b;

  Frame &u8(unsigned v) {
    b.push_back((uint8_t)v);
    return *this;
  }
  Frame &be16(unsigned v) { return u8(v >> 8).u8(v & 0xff); }
  Frame &be32(uint32_t v) { return be16(v >> 16).be16(v & 0xffff); }
  Frame &zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  Frame &bytes(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  Frame &raw(const void *p, size_t n) {
    b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
    return *this;
  }

  // Both MAC addresses are 02:00:00:00:00 plus the given last byte; with the type the header is 14
  // bytes.
  Frame &eth(unsigned type, uint8_t dst_last = 0x02, uint8_t src_last = 0x01) {
    bytes({0x02, 0, 0, 0, 0, dst_last});
    bytes({0x02, 0, 0, 0, 0, src_last});
    return be16(type);
  }
  // Only the low 12 bits of id go into the tag, so priority and DEI stay zero; id 0 gives a
  // priority tag.
  Frame &vlan(unsigned id, unsigned type) { return be16(id & 0xfff).be16(type); }
  Frame &mpls(unsigned label, bool bottom) {
    // Label in the top 20 bits, bottom-of-stack bit 0x100, TTL 64: label 16 at the bottom gives
    // 0x00010140.
    return be32(label << 12 | (bottom ? 0x100 : 0) | 64);
  }
  // ihl counts 4-byte words and options are zero bytes, so ihl 6 adds 4. A value below 5 is
  // written into the header, but 20 bytes still follow.
  Frame &ipv4(unsigned proto, const char *src, const char *dst, unsigned ihl = 5) {
    u8(0x40 | ihl).u8(0).be16(0).be32(0).u8(64).u8(proto).be16(0);
    in_addr a;
    inet_pton(AF_INET, src, &a);
    raw(&a, 4);
    inet_pton(AF_INET, dst, &a);
    raw(&a, 4);
    return zeros((ihl > 5 ? ihl - 5 : 0) * 4);
  }
  Frame &ipv6(unsigned next, const char *src, const char *dst) {
    be32(0x60000000).be16(0).u8(next).u8(64);
    in6_addr a;
    inet_pton(AF_INET6, src, &a);
    raw(&a, 16);
    inet_pton(AF_INET6, dst, &a);
    return raw(&a, 16);
  }
  // Extension header of 8 * (len + 1) bytes.
  Frame &ext6(unsigned next, unsigned len) { return u8(next).u8(len).zeros(6 + len * 8); }
  // doff counts 4-byte words: doff 8 gives a 32-byte header with 12 zero option bytes. Below 5
  // only the field changes and the header stays 20 bytes. The default flags 0x02 is SYN.
  Frame &tcp(unsigned sport, unsigned dport, unsigned doff = 5, unsigned flags = 0x02) {
    be16(sport).be16(dport).be32(1).be32(0).u8(doff << 4).u8(flags).be16(8192).be32(0);
    return zeros(doff > 5 ? (doff - 5) * 4 : 0);
  }
  Frame &udp(unsigned sport, unsigned dport) { return be16(sport).be16(dport).be16(8).be16(0); }
  Frame &sctp(unsigned sport, unsigned dport) { return be16(sport).be16(dport).be32(0).be32(0); }
  Frame &icmp(unsigned type) { return u8(type).u8(0).be16(0).be32(0); }
  // Optional words follow in this order: checksum (either bit of 0xC000), key 99 (0x2000),
  // sequence 7 (0x1000). Flags 0x9000 thus give 4 + 4 + 4 = 12 bytes.
  Frame &gre(unsigned flags, unsigned proto) {
    be16(flags).be16(proto);
    if (flags & 0xC000)
      be32(0);
    if (flags & 0x2000)
      be32(99);
    if (flags & 0x1000)
      be32(7);
    return *this;
  }
  Frame &vxlan(unsigned vni) { return u8(0x08).zeros(3).be32(vni << 8); }
  // Always 8 bytes; when flags announce optional fields, callers append those bytes themselves.
  Frame &gtpu(unsigned flags = 0x30, unsigned type = 255) {
    return u8(flags).u8(type).be16(0).be32(0x1000);
  }

  uint32_t size() const { return (uint32_t)b.size(); }
};

// A heap copy of exactly n bytes, so a read past n shows under ASan.
inline std::unique_ptr<uint8_t[]> exact_copy(const Frame &f, uint32_t n) {
  // n must not exceed f.size(). With n of zero the array is empty and nothing is copied.
  std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
  if (n)
    memcpy(p.get(), f.b.data(), n);
  return p;
}

// Takes the address as the bytes lie in the packet, the form the parser stores.
inline std::string ipv4_text(uint32_t net_order) {
  char out[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = net_order;
  inet_ntop(AF_INET, &a, out, sizeof out);
  return out;
}

inline std::string ipv6_text(const uint8_t *addr) {
  char out[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, addr, out, sizeof out);
  return out;
}

}  // namespace frames
