// SHA-256 (FIPS 180-4), with the processor's SHA instructions when present.
#include <immintrin.h>

#include <cstring>

#include "cpu_features.h"
#include "lumo_private.h"

namespace {

// Computes SHA-256 either incrementally through a context (init, update, final) or in one call,
// where lumo_sha256 reads whole blocks straight from the caller's buffer. Both routes feed 64-byte
// blocks to sha256_blocks, which chooses on each call between a portable compressor and one using
// the x86 SHA extension. Both end in finish, which pads the remaining tail and writes the
// big-endian digest. The context holds the chaining state, up to 63 buffered bytes in data and
// datalen, and bitlen, the count of bits already compressed. Final works on a copy of the state,
// so the context is left unchanged.
alignas(16) const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t load_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void sha256_blocks_portable(uint32_t s[8], const uint8_t *p, size_t blocks) {
  for (; blocks; blocks--, p += 64) {
    uint32_t w[64];
    // The 16 big-endian words are expanded to 64 with the two small sigma functions of the
    // schedule.
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
    for (int i = 16; i < 64; i++) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int i = 0; i < 64; i++) {
      // t1 combines the big Sigma1 of e with the choose function; t2 combines the big Sigma0 of a
      // with majority.
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
  }
}

// Sixteen groups of four rounds; the state is kept as ABEF and CDGH, the
// order the instructions expect. Words of group g (g >= 4) are built at the
// start of that group from the four groups before it.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_ni(uint32_t s[8], const uint8_t *p,
                                                                   size_t blocks) {
  // Byte-swaps within each 32-bit word while keeping the word order.
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The loads and the alignr and blend steps below rearrange the state from A..H order into ABEF
  // (state0) and CDGH (state1).
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&s[0])), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&s[4])), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  for (; blocks; blocks--, p += 64) {
    const __m128i abef_save = state0, cdgh_save = state1;
    __m128i m[4];
    // Unrolled so that m stays in registers.
#pragma GCC unroll 16
    for (int g = 0; g < 16; g++) {
      // At the start of group g, m[g % 4] still holds the words of group g - 4, which the schedule
      // update below replaces with the words of group g.
      __m128i &w = m[g % 4];
      if (g < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g)), mask);
      } else {
        // Words 4g-7 to 4g-4, the W[t-7] terms, which span the last three words of group g-2 and
        // the first word of group g-1.
        __m128i shifted = _mm_alignr_epi8(m[(g - 1) % 4], m[(g - 2) % 4], 4);
        // msg1 adds sigma0 of the following words to W[t-16]; msg2 then adds sigma1 of W[t-2],
        // which it takes from the previous group's words.
        w = _mm_sha256msg1_epu32(w, m[(g - 3) % 4]);
        w = _mm_add_epi32(w, shifted);
        w = _mm_sha256msg2_epu32(w, m[(g - 1) % 4]);
      }
      // The round constants are added before the rounds; the aligned load relies on the 16-byte
      // alignment K is declared with.
      __m128i msg = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i *>(&K[4 * g])));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // Each rnds2 performs two rounds using the low two words of msg, and shuffle 0x0E moves the
      // high two words down for the second pair.
      state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));
    }
    // Feed-forward of the block's starting state.
    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
  }
  // Reverses the lane rearrangement done at load, putting s back in A..H order.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&s[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&s[4]), state1);
}

void sha256_blocks(uint32_t s[8], const uint8_t *p, size_t blocks) {
  if (lumo_cpu::has_sha_ni())
    sha256_blocks_ni(s, p, blocks);
  else
    sha256_blocks_portable(s, p, blocks);
}

const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Pads the last tail bytes (fewer than 64) of a message of bits bits and
// writes the digest.
void finish(uint32_t state[8], const uint8_t *tail, uint32_t tail_length, uint64_t bits, uint8_t digest[32]) {
  uint8_t block[128];
  // The 0x80 byte and the 8-byte length must fit after the tail; e.g. 55 tail bytes use 55 + 1 + 8
  // = 64, while 56 need a second block.
  const size_t total = tail_length < 56 ? 64 : 128;
  if (tail_length) memcpy(block, tail, tail_length);
  block[tail_length] = 0x80;
  // Zeros every byte between the 0x80 byte and the length field.
  memset(block + tail_length + 1, 0, total - 8 - tail_length - 1);
  // The bit length is written big-endian into the last 8 bytes.
  for (int i = 0; i < 8; i++) block[total - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  sha256_blocks(state, block, total / 64);
  for (int i = 0; i < 8; i++) {
    const uint32_t v = state[i];
    digest[4 * i] = static_cast<uint8_t>(v >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(v >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(v >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(v);
  }
}

}  // namespace

extern "C" {

LUMO_API void lumo_sha256_init(lumo_sha256_ctx *ctx) {
  memcpy(ctx->state, kInit, sizeof(kInit));
  ctx->datalen = 0;
  ctx->bitlen = 0;
}

LUMO_API void lumo_sha256_update(lumo_sha256_ctx *ctx, const uint8_t *data, uint64_t length) {
  if (ctx->datalen) {
    // A partly filled buffer is topped up first; if the new data cannot complete it, the data is
    // only appended.
    uint64_t take = 64 - ctx->datalen;
    if (length < take) {
      memcpy(ctx->data + ctx->datalen, data, length);
      ctx->datalen += static_cast<uint32_t>(length);
      return;
    }
    memcpy(ctx->data + ctx->datalen, data, take);
    // bitlen counts only compressed bits; the buffered tail is added at final.
    sha256_blocks(ctx->state, ctx->data, 1);
    ctx->bitlen += 512;
    ctx->datalen = 0;
    data += take;
    length -= take;
  }
  if (length >= 64) {
    // Whole blocks are compressed straight from the input without copying.
    sha256_blocks(ctx->state, data, length / 64);
    ctx->bitlen += (length / 64) * 512;
    data += length & ~uint64_t(63);
    length &= 63;
  }
  // The 0-63 leftover bytes are buffered; with none left, datalen becomes 0.
  memcpy(ctx->data, data, length);
  ctx->datalen = static_cast<uint32_t>(length);
}

LUMO_API void lumo_sha256_final(lumo_sha256_ctx *ctx, uint8_t digest[32]) {
  uint32_t state[8];
  // Padding runs on a copy, so further updates continue the same message.
  memcpy(state, ctx->state, sizeof(state));
  finish(state, ctx->data, ctx->datalen, ctx->bitlen + uint64_t(ctx->datalen) * 8, digest);
}

// One pass over the message: whole blocks are read in place, only the tail
// is copied.
LUMO_API void lumo_sha256(const uint8_t *data, uint64_t length, uint8_t digest[32]) {
  uint32_t state[8];
  memcpy(state, kInit, sizeof(state));
  if (length >= 64) sha256_blocks(state, data, length / 64);
  // length * 8 is the message length in bits, and the tail starts at the last block boundary.
  finish(state, data + (length & ~uint64_t(63)), static_cast<uint32_t>(length & 63), length * 8, digest);
}

}  // extern "C"
