// Frame builders for the flow-table tests: Ethernet, VLAN, IPv4/IPv6,
// TCP/UDP/ICMP and the tunnel headers, all big-endian on the wire.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "orbix.h"

namespace hxtest {

using Bytes = std::vector<uint8_t>;

// Big-endian: 0x0800 is pushed as 08 then 00, and put32 writes the high half first.
inline void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d;
}

// Ethernet header; tags are VLAN ids pushed outermost first.
inline Bytes eth(uint16_t ethertype, std::initializer_list<uint16_t> tags = {}, uint8_t src_last = 1,
                 uint8_t dst_last = 2) {
  // The destination MAC comes first, then the source, each 02:00:00:00:00 with the given last
  // byte. Every tag adds 4 bytes to the 14, so two tags put L3 at 22.
  Bytes b = {0x02, 0, 0, 0, 0, dst_last, 0x02, 0, 0, 0, 0, src_last};
  for (uint16_t t : tags) {
    put16(b, 0x8100);
    put16(b, t);
  }
  put16(b, ethertype);
  return b;
}

inline Bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags, size_t payload = 0) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, 1);
  put32(b, 0);
  // A data offset of 5 words gives a 20-byte header with no options; the payload bytes are 'x'.
  b.push_back(0x50);
  b.push_back(flags);
  put16(b, 1024);
  put32(b, 0);
  b.resize(b.size() + payload, 'x');
  return b;
}

inline Bytes udp(uint16_t sport, uint16_t dport, const Bytes &payload = {}) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put16(b, static_cast<uint16_t>(8 + payload.size()));
  put16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes icmp(uint8_t type, uint8_t code) { return {type, code, 0, 0, 0, 1, 0, 1}; }

// IPv4 header with the given payload; frag = flags and offset word.
inline Bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes &payload, uint16_t id = 1,
                  uint16_t frag = 0) {
  // Version 4 with a 5-word header, TTL 64 and a zero checksum; the total length includes the 20
  // header bytes.
  Bytes b = {0x45, 0};
  put16(b, static_cast<uint16_t>(20 + payload.size()));
  put16(b, id);
  put16(b, frag);
  b.push_back(64);
  b.push_back(proto);
  put16(b, 0);
  put32(b, src);
  put32(b, dst);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes ipv6(uint8_t src_last, uint8_t dst_last, uint8_t next, const Bytes &payload) {
  Bytes b = {0x60, 0, 0, 0};
  // The payload length excludes the 40-byte header; the addresses are 2001:db8:: with the given
  // last byte.
  put16(b, static_cast<uint16_t>(payload.size()));
  b.push_back(next);
  b.push_back(64);
  for (uint8_t last : {src_last, dst_last}) {
    Bytes a = {0x20, 0x01, 0x0d, 0xb8};
    a.resize(15, 0);
    a.push_back(last);
    b.insert(b.end(), a.begin(), a.end());
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline orbix_pkthdr header(uint64_t sec, uint32_t caplen, uint32_t len = 0, uint64_t usec = 0) {
  orbix_pkthdr h;
  memset(&h, 0, sizeof(h));
  h.ts.tv_sec = sec;
  h.ts.tv_usec = usec;
  h.caplen = caplen;
  // A wire length of 0 means the same as the captured length.
  h.len = len ? len : caplen;
  return h;
}

}  // namespace hxtest
