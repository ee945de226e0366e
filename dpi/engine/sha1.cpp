// SHA-1 (FIPS 180-4), with the processor's SHA instructions when present.
#include <immintrin.h>

#include <cstring>

#include "cpu_features.h"
#include "digest_blocks.h"
#include "lumo_private.h"

namespace {

// Implements SHA-1 over 64-byte blocks with two interchangeable compressors, a portable one and
// one using the x86 SHA extension; sha1_blocks picks between them on each call. The context holds
// the five-word state, a two-word length counter and a partial-block buffer. Update hands
// buffering and counting to lumo_digest::absorb, which calls back into sha1_blocks. Final must
// come last: it appends the padding and length, writes the big-endian digest and zeroes the
// context, so the context needs init before reuse.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t load_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void sha1_blocks_portable(uint32_t state[5], const uint8_t *p, size_t blocks) {
  for (; blocks; blocks--, p += 64) {
    uint32_t w[80];
    // Message words are read big-endian, then expanded to 80 words with the one-bit rotation of
    // the schedule.
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
    for (int i = 16; i < 80; i++) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
      uint32_t f, k;
      if (i < 20) {
        // Rounds 0-19 use the choose function, written with one operation fewer than (b & c) | (~b
        // & d).
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        // Rounds 40-59 use the majority of b, c and d.
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

// Twenty groups of four rounds. Group g uses message words 4g..4g+3 held in
// m[g % 4]; later words are built three groups ahead (msg1), two ahead (xor)
// and one ahead (msg2), and the E values alternate between two registers.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_ni(uint32_t state[5], const uint8_t *p,
                                                                 size_t blocks) {
  // Reverses all 16 bytes of a load, so each word becomes big-endian and word 0 moves to the top
  // lane, the order the SHA-1 instructions take.
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  // 0x1B reverses the word order so that A sits in the top lane; E is held alone in the top lane
  // of its own register.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks; blocks--, p += 64) {
    // Saved for the feed-forward addition after the block's 80 rounds.
    const __m128i abcd_save = abcd, e0_save = e0;
    __m128i m[4], e1;
    __m128i *ein = &e0, *eout = &e1;
// Group 0 adds E to the first words directly; later groups use sha1nexte, which forms E by
// rotating the previous A by 30. The selector f picks the round function and constant for each run
// of twenty rounds.
#define SHA1_GROUP(g, f)                                                                 \
  do {                                                                                   \
    if ((g) < 4)                                                                         \
      m[(g) % 4] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * (g))), mask); \
    if ((g) == 0)                                                                        \
      *ein = _mm_add_epi32(*ein, m[0]);                                                  \
    else                                                                                 \
      *ein = _mm_sha1nexte_epu32(*ein, m[(g) % 4]);                                      \
    *eout = abcd;                                                                        \
    if ((g) >= 3 && (g) <= 18) m[((g) + 1) % 4] = _mm_sha1msg2_epu32(m[((g) + 1) % 4], m[(g) % 4]); \
    abcd = _mm_sha1rnds4_epu32(abcd, *ein, f);                                           \
    if ((g) >= 1 && (g) <= 16) m[((g) + 3) % 4] = _mm_sha1msg1_epu32(m[((g) + 3) % 4], m[(g) % 4]); \
    if ((g) >= 2 && (g) <= 17) m[((g) + 2) % 4] = _mm_xor_si128(m[((g) + 2) % 4], m[(g) % 4]); \
    __m128i *swap = ein;                                                                 \
    ein = eout;                                                                          \
    eout = swap;                                                                         \
  } while (0)
    SHA1_GROUP(0, 0);
    SHA1_GROUP(1, 0);
    SHA1_GROUP(2, 0);
    SHA1_GROUP(3, 0);
    SHA1_GROUP(4, 0);
    SHA1_GROUP(5, 1);
    SHA1_GROUP(6, 1);
    SHA1_GROUP(7, 1);
    SHA1_GROUP(8, 1);
    SHA1_GROUP(9, 1);
    SHA1_GROUP(10, 2);
    SHA1_GROUP(11, 2);
    SHA1_GROUP(12, 2);
    SHA1_GROUP(13, 2);
    SHA1_GROUP(14, 2);
    SHA1_GROUP(15, 3);
    SHA1_GROUP(16, 3);
    SHA1_GROUP(17, 3);
    SHA1_GROUP(18, 3);
    SHA1_GROUP(19, 3);
#undef SHA1_GROUP
    // After twenty groups the next E sits in e0 again.
    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    // Feed-forward of the block's starting A to D, as the portable code does with state[0..3].
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  // The word reversal is undone before storing, and E is taken from the top lane.
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

void sha1_blocks(uint32_t state[5], const uint8_t *p, size_t blocks) {
  // The feature test runs on every call, so both paths have to produce identical states.
  if (lumo_cpu::has_sha_ni())
    sha1_blocks_ni(state, p, blocks);
  else
    sha1_blocks_portable(state, p, blocks);
}

}  // namespace

extern "C" {

LUMO_API void lumo_sha1_init(lumo_sha1_ctx *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->count[0] = ctx->count[1] = 0;
}

LUMO_API void lumo_sha1_update(lumo_sha1_ctx *ctx, const uint8_t *data, uint32_t length) {
  lumo_digest::absorb(ctx->state, ctx->count, ctx->buffer, data, length, sha1_blocks);
}

LUMO_API void lumo_sha1_final(uint8_t digest[20], lumo_sha1_ctx *ctx) {
  uint8_t bits[8];
  // The length bytes are captured before padding, because the two update calls below advance
  // ctx->count; count[1] gives the four high big-endian bytes and count[0] the four low ones.
  for (int i = 0; i < 4; i++) {
    bits[i] = static_cast<uint8_t>(ctx->count[1] >> (24 - 8 * i));
    bits[4 + i] = static_cast<uint8_t>(ctx->count[0] >> (24 - 8 * i));
  }
  // 0x80 followed by zeros; pad_length picks how many of these bytes to add, based on the current
  // count.
  static const uint8_t kPad[64] = {0x80};
  lumo_sha1_update(ctx, kPad, lumo_digest::pad_length(ctx->count));
  lumo_sha1_update(ctx, bits, 8);
  // Each state word is written big-endian, four bytes per word.
  for (int i = 0; i < 20; i++) digest[i] = static_cast<uint8_t>(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
  // Clears the state, counter and buffer so that no message data is left in the context.
  memset(ctx, 0, sizeof(*ctx));
}

}  // extern "C"
