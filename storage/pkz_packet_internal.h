// Framing rules shared by the header parser, the index builder and the tag
// strip, which must agree on them; not part of the public interface.
#ifndef PKZ_PACKET_INTERNAL_H
#define PKZ_PACKET_INTERNAL_H

#include <cstdint>

namespace pkz_internal {

struct link_payload {
  uint32_t eth;   // start of the frame's own Ethernet header
  uint32_t l3;    // what follows it and its 802.1Q tags
  uint16_t type;  // the Ethernet type that leads there
};

// Steps over a 14-byte outer header of type 0xD28B and the 802.1Q tags
// captured whole; false when the Ethernet header itself is cut short.
inline bool find_link_payload(const uint8_t *frame, uint32_t caplen, link_payload *out) {
  auto be16 = [frame](uint32_t at) { return uint16_t(frame[at] << 8 | frame[at + 1]); };
  if (caplen < 14) return false;
  const uint32_t eth = be16(12) == 0xD28B ? 14 : 0;
  if (caplen < eth + 14) return false;
  uint16_t type = be16(eth + 12);
  uint32_t l3 = eth + 14;
  while (type == 0x8100 && caplen - l3 >= 4) {
    type = be16(l3 + 2);
    l3 += 4;
  }
  *out = {eth, l3, type};
  return true;
}

// IPv6 headers with a length field that are stepped over. ESP (50) is not
// one: what follows it is encrypted, so it ends the parse like any other L4.
inline bool is_ipv6_extension(uint8_t next) {
  return next == 0 || next == 43 || next == 44 || next == 51 || next == 60;
}

}  // namespace pkz_internal

#endif
