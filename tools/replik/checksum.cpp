// Internet checksums (one's-complement sums over 16-bit big-endian words).
#include "replik.h"

#include <cstring>

namespace replik {

uint32_t checksum_add(uint32_t sum, const uint8_t *data, uint32_t len) {
  // Eight bytes at a time into a 64-bit accumulator; the carries are folded
  // back at the end, which one's-complement addition allows in any order.
  uint64_t acc = sum;
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, data, 8);
    acc += (w & 0xffffffffu) + (w >> 32);
    data += 8;
    len -= 8;
  }
  while (len >= 2) {
    uint16_t w;
    std::memcpy(&w, data, 2);
    acc += w;
    data += 2;
    len -= 2;
  }
  if (len) {
    // An odd last byte is padded with zero: in host (little-endian) order it
    // is the low byte of a word.
    acc += data[0];
  }
  while (acc >> 32) acc = (acc & 0xffffffffu) + (acc >> 32);
  return uint32_t(acc);
}

// The words were summed in host order on a little-endian machine; the
// folded sum is byte-swapped into network order by the caller's store.
uint16_t checksum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
  return uint16_t(sum);
}

uint16_t ipv4_header_checksum(const uint8_t *ip, uint32_t ihl_bytes) {
  return uint16_t(~checksum_fold(checksum_add(0, ip, ihl_bytes)));
}

}  // namespace replik
