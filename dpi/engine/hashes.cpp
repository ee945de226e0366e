// Small stateless hashes that key the engine's tables and caches.
#include <cstring>

#include "lumo_private.h"

namespace {

inline uint32_t one_at_a_time_step(uint32_t h, uint32_t byte) {
  h += byte;
  h += h << 10;
  return h ^ (h >> 6);
}

inline uint32_t one_at_a_time_end(uint32_t h) {
  h += h << 3;
  h ^= h >> 11;
  return h + (h << 15);
}

// Shift counts must lie strictly between 0 and the width; the callers here pass only 13, 15 and 7.
inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

extern "C" {

// djb2: h = h*33 + byte from 5381, wrapping mod 2^32. "a" gives 5381*33 + 97 = 177670, and an
// empty input gives 5381.
LUMO_API uint32_t lumo_djb2_hash(const uint8_t *data, uint32_t length) {
  uint32_t h = 5381;
  for (uint32_t i = 0; i < length; i++) h = h * 33 + data[i];
  return h;
}

LUMO_API uint64_t lumo_quick_hash(const uint8_t *data, uint32_t length) {
  uint64_t h = 177;
  // Each byte is sign-extended before the add, so 0xff adds 2^64-1 (in effect subtracts 1). An
  // empty input returns 177; "a" gives 177*31 + 97 = 5584, then xor with length 1 gives 5585.
  for (uint32_t i = 0; i < length; i++) h = h * 31 + static_cast<uint64_t>(static_cast<int8_t>(data[i]));
  return h ^ length;
}

// Bytes enter zero-extended, so for any byte of 0x80 or above this differs from lumo_buffer_hash
// on the same data. An empty input returns 0, the same value the final mix gives a zero state.
LUMO_API uint32_t lumo_key_cache_hash(const uint8_t *data, uint32_t length) {
  if (!length) return 0;
  uint32_t h = 0;
  for (uint32_t i = 0; i < length; i++) h = one_at_a_time_step(h, data[i]);
  return one_at_a_time_end(h);
}

// The text forms add each character as a signed byte (sign-extended).
inline uint32_t signed_byte(char c) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c))); }

LUMO_API uint32_t lumo_string_hash(const char *text) {
  if (!text) return 0;
  uint32_t h = 0;
  // Jenkins one-at-a-time over the characters up to the NUL, each sign-extended; a null pointer
  // and "" both give 0.
  for (; *text; text++) h = one_at_a_time_step(h, signed_byte(*text));
  return one_at_a_time_end(h);
}

LUMO_API uint32_t lumo_string_hash_reverse(const char *text) {
  if (!text || !*text) return 0;
  uint32_t h = 0;
  // Hashes from the last character back to the first, so "ab" here equals "ba" through
  // lumo_string_hash.
  for (size_t i = strlen(text); i > 0; i--) h = one_at_a_time_step(h, signed_byte(text[i - 1]));
  return one_at_a_time_end(h);
}

LUMO_API uint32_t lumo_buffer_hash(const char *data, uint32_t length) {
  if (!data || !length) return 0;
  uint32_t h = 0;
  for (uint32_t i = 0; i < length; i++) h = one_at_a_time_step(h, signed_byte(data[i]));
  return one_at_a_time_end(h);
}

// MurmurHash3, 32-bit form: whole 4-byte blocks are mixed first, then the 1 to 3 tail bytes, then
// the length and a final avalanche. A length of 7 gives one block and a 3-byte tail.
LUMO_API uint32_t lumo_murmurhash3_32(const void *data, uint32_t length, uint32_t seed) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  uint32_t h = seed;
  uint32_t blocks = length / 4;
  for (uint32_t i = 0; i < blocks; i++) {
    uint32_t k;
    // memcpy reads the block without an aligned load; the bytes land in host byte order.
    memcpy(&k, p + 4 * i, 4);  // little-endian blocks
    k *= c1;
    k = rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = rotl32(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const uint8_t *tail = p + 4 * blocks;
  uint32_t k = 0;
  // The fallthrough builds the tail word with tail[0] lowest; a length that is a multiple of 4
  // skips the tail entirely.
  switch (length & 3) {
    case 3:
      k ^= uint32_t(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= uint32_t(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl32(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= length;
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

LUMO_API uint32_t lumo_murmur_hash(const void *data, uint32_t length, uint32_t seed) {
  return lumo_murmurhash3_32(data, length, seed);
}

LUMO_API uint32_t lumo_murmur_hash_default(const void *data, uint32_t length) {
  return lumo_murmurhash3_32(data, length, 0x87654321);
}

LUMO_API uint32_t lumo_hash_pair64(uint64_t a, uint64_t b) {
  // Two odd-multiplier products and a constant combine the inputs, the xor with two rotations
  // spreads high bits downward, and the last line folds the upper half onto the lower.
  uint64_t x = a * 0x2c6fe96ee78b6955ULL + b * 0x369dea0f31a53f85ULL + 0x6bbc66d4e8ffd1b4ULL;
  x ^= rotr64(x, 13) ^ rotr64(x, 7);
  return static_cast<uint32_t>((x >> 32) ^ x);
}

LUMO_API int lumo_popcount_init(lumo_popcount *stats) {
  // Fails only on a null pointer; both counters restart at zero.
  if (!stats) return -1;
  stats->bits = stats->bytes = 0;
  return 0;
}

LUMO_API void lumo_popcount_add(lumo_popcount *stats, const uint8_t *data, uint32_t length) {
  if (!stats) return;
  uint32_t i = 0;
  // Whole 32-bit words are counted first, then the 0 to 3 remaining bytes; a length of 6 gives one
  // word and two bytes. bits and bytes accumulate across calls until the next init.
  for (; i + 4 <= length; i += 4) {
    uint32_t w;
    memcpy(&w, data + i, 4);
    stats->bits += static_cast<uint64_t>(__builtin_popcount(w));
  }
  for (; i < length; i++) stats->bits += static_cast<uint64_t>(__builtin_popcount(data[i]));
  stats->bytes += length;
}

}  // extern "C"
