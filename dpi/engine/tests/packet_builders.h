// Packets, modules and flows built by the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumo.h"

namespace lumo_test {

using Bytes = std::vector<uint8_t>;

// Writes v in network byte order, high byte first; b must already reach at + 2, because indexing
// never grows the vector.
inline void put16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// IPv4 header (no options unless ihl > 5) followed by l4.
inline Bytes ipv4(uint8_t proto, const Bytes &l4, uint32_t src = 0x0a010001, uint32_t dst = 0x0a630003,
           uint16_t frag = 0, uint8_t ihl = 5) {
  // The header takes ihl × 4 zeroed bytes, so any option words beyond 20 bytes stay zero. Byte 0
  // holds version 4 in its high nibble and ihl in its low one, the total length counts header plus
  // l4, frag goes raw into the flags and fragment-offset field, TTL is 64, and the checksum is
  // left at 0.
  Bytes b(ihl * 4u, 0);
  b[0] = static_cast<uint8_t>(0x40 | ihl);
  put16(b, 2, static_cast<uint16_t>(ihl * 4 + l4.size()));
  put16(b, 6, frag);
  b[8] = 64;
  b[9] = proto;
  for (int i = 0; i < 4; i++) {
    // The addresses go out most significant byte first.
    b[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    b[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

inline Bytes ipv6(uint8_t next, const Bytes &l4) {
  // A fixed 40-byte header with no extension headers; its payload length counts only l4, the hop
  // limit is 64, and source and destination differ only in their last byte.
  Bytes b(40, 0);
  b[0] = 0x60;
  put16(b, 4, static_cast<uint16_t>(l4.size()));
  b[6] = next;
  b[7] = 64;
  b[8] = 0x20, b[9] = 0x01, b[23] = 1;
  b[24] = 0x20, b[25] = 0x01, b[39] = 2;
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

inline Bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq = 1000, const std::string &data = "",
                 uint32_t ack = 0) {
  // Sized once: growing a 20-byte vector by insert trips a false
  // -Warray-bounds in GCC 12.
  Bytes b(20 + data.size(), 0);
  // Ports, sequence and acknowledgement numbers are all written big-endian.
  put16(b, 0, sport);
  put16(b, 2, dport);
  for (int i = 0; i < 4; i++) b[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) b[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  // A data offset of 5 words means a 20-byte header with no options; the flags byte is written
  // raw, the window is 65535, and the checksum stays 0.
  b[12] = 0x50;
  b[13] = flags;
  put16(b, 14, 65535);
  std::copy(data.begin(), data.end(), b.begin() + 20);
  return b;
}

inline Bytes udp(uint16_t sport, uint16_t dport, const std::string &data = "") {
  Bytes b(8, 0);
  put16(b, 0, sport);
  put16(b, 2, dport);
  // The UDP length counts the 8-byte header plus the data, and the checksum stays 0.
  put16(b, 4, static_cast<uint16_t>(8 + data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

struct Module {
  lumo_detection_module *m;
  explicit Module(std::initializer_list<std::pair<const char *, const char *>> knobs = {},
                  const char *rules = nullptr) {
    // The knobs are applied first, then the rules, then finalisation; a knob that fails is
    // reported with its name.
    m = lumo_init_detection_module(nullptr);
    for (auto &k : knobs) EXPECT_EQ(lumo_set_config(m, nullptr, k.first, k.second), 0) << k.first;
    if (rules) {
      // fmemopen takes a non-const buffer but only reads from it in "r" mode; whatever the loader
      // prints is kept in printed for the test to check.
      FILE *in = fmemopen(const_cast<char *>(rules), strlen(rules), "r");
      testing::internal::CaptureStdout();
      lumo_load_protocols_stream(m, in);
      printed = testing::internal::GetCapturedStdout();
      fclose(in);
    }
    EXPECT_EQ(lumo_finalize_initialization(m), 0);
  }
  ~Module() { lumo_exit_detection_module(m); }
  std::string printed;
};

struct Flow {
  // Zero-filled like the flows in the other tests, and released by the destructor.
  lumo_flow_struct *f = static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
  ~Flow() { lumo_free_flow(f); }
  // wire: the packet's length on the wire when the capture cut it short.
  lumo_proto_result feed(lumo_detection_module *m, const Bytes &p, uint64_t t = 1000, uint32_t wire = 0) {
    // An exact copy: the sanitizers see any read past the packet.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[p.size()]);
    // An empty vector may return a null data pointer, which must not be handed to memcpy.
    if (!p.empty()) memcpy(copy.get(), p.data(), p.size());
    const auto length = static_cast<uint16_t>(p.size());
    // A nonzero wire picks the entry point that is also told the on-wire length; 0 means the
    // captured bytes are the whole packet.
    if (wire) return lumo_detection_process_packet_wire(m, f, copy.get(), length, wire, t, nullptr);
    return lumo_detection_process_packet(m, f, copy.get(), length, t, nullptr);
  }
};

inline std::string risk_text(const lumo_flow_struct *f) {
  char buf[1024];
  // A null return becomes "-", so tests can compare plain strings in every case.
  const char *t = lumo_flow_risk_infos_text(f, buf, sizeof(buf), 0);
  return t ? t : "-";
}

}  // namespace lumo_test
