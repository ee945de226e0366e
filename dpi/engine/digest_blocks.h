// Block buffering shared by the MD5 and SHA-1 contexts: a 64-bit bit count
// kept as two 32-bit words (low first) and a 64-byte block buffer.
#pragma once

#include <cstdint>
#include <cstring>

namespace lumo_digest {

// Absorbs the bytes, calling blocks(state, p, n) for every run of n whole
// 64-byte blocks.
template <typename State, typename Blocks>
void absorb(State *state, uint32_t count[2], uint8_t buffer[64], const uint8_t *data, uint32_t length,
            Blocks blocks) {
  uint32_t have = (count[0] >> 3) & 63;
  uint32_t low = count[0] + (length << 3);
  if (low < count[0]) count[1]++;
  count[0] = low;
  count[1] += length >> 29;
  if (have) {
    uint32_t take = 64 - have;
    if (length < take) {
      memcpy(buffer + have, data, length);
      return;
    }
    memcpy(buffer + have, data, take);
    blocks(state, buffer, 1);
    data += take;
    length -= take;
  }
  if (length >= 64) {
    blocks(state, data, length / 64);
    data += length & ~63u;
    length &= 63;
  }
  if (length) memcpy(buffer, data, length);
}

// Bytes of padding that bring the message to 56 bytes past a block boundary.
inline uint32_t pad_length(const uint32_t count[2]) {
  uint32_t have = (count[0] >> 3) & 63;
  return have < 56 ? 56 - have : 120 - have;
}

}  // namespace lumo_digest
