// Fixed-memory counting: a count-min style frequency sketch over 32-bit
// values and a cardinality estimate over byte strings.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "lumo_private.h"

namespace {
// Counts how often 32-bit values occur with a count-min sketch whose rows share one flat counter
// array. It also estimates how many distinct byte strings were seen, using HyperLogLog registers.
// The sketch is created and released by lumo_cms_new and lumo_cms_free. The HyperLogLog state
// lives in caller memory: lumo_hll_init sets it up before any add or count, and lumo_hll_destroy
// releases its registers.
constexpr uint32_t kCmsWidth = 1024;
constexpr uint32_t kHllSeed = 0x5F61767A;
}  // namespace

extern "C" {

// Rounds the hash count up to a power of two, at least 2: 5 gives 8, so the table holds 8 * 1024
// counters and mask is 8191.
LUMO_API lumo_cms *lumo_cms_new(uint16_t num_hashes) {
  uint32_t d = 2;
  while (d < num_hashes) d <<= 1;
  if (d > 32768) return nullptr;  // 65536 hashes would not fit the 16-bit count
  auto *s = static_cast<lumo_cms *>(lumo_malloc(sizeof(lumo_cms)));
  if (!s) return nullptr;
  s->counters = static_cast<uint32_t *>(lumo_calloc(static_cast<size_t>(d) * kCmsWidth, sizeof(uint32_t)));
  if (!s->counters) {
    lumo_free(s);
    return nullptr;
  }
  s->num_hashes = static_cast<uint16_t>(d);
  s->mask = d * kCmsWidth - 1;
  return s;
}

LUMO_API void lumo_cms_add(lumo_cms *s, uint32_t value) {
  if (!s || !s->counters) return;
  // Hash i is i * value masked to the whole table, so rows are not separate slices; a value of 0
  // always lands on counter 0.
  for (uint32_t i = 1; i <= s->num_hashes; i++) s->counters[(i * value) & s->mask]++;
}

LUMO_API uint32_t lumo_cms_count(const lumo_cms *s, uint32_t value) {
  // The answer is the smallest counter over all hashes; with no sketch it is 2147483647.
  uint32_t best = 2147483647;
  if (!s || !s->counters) return best;
  for (uint32_t i = 1; i <= s->num_hashes; i++) {
    uint32_t c = s->counters[(i * value) & s->mask];
    if (c < best) best = c;
  }
  return best;
}

LUMO_API void lumo_cms_free(lumo_cms *s) {
  if (!s) return;
  lumo_free(s->counters);
  lumo_free(s);
}

LUMO_API int lumo_hll_init(lumo_hll *h, uint8_t bits) {
  if (!h) {
    errno = EINVAL;
    return -1;
  }
  // The struct is left without registers before the range check, so add, count and reset after a
  // failed init return early.
  h->registers = nullptr;
  h->num_registers = 0;
  h->bits = bits;
  if (bits < 4 || bits > 20) {
    errno = ERANGE;
    return -1;
  }
  h->num_registers = uint64_t{1} << bits;
  h->registers = static_cast<uint8_t *>(lumo_calloc(h->num_registers, 1));
  if (!h->registers) {
    h->num_registers = 0;
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

LUMO_API void lumo_hll_destroy(lumo_hll *h) {
  if (!h) return;
  lumo_free(h->registers);
  h->registers = nullptr;
  h->num_registers = 0;
}

LUMO_API void lumo_hll_reset(lumo_hll *h) {
  if (h && h->registers) std::memset(h->registers, 0, h->num_registers);
}

LUMO_API int lumo_hll_add(lumo_hll *h, const void *data, size_t length) {
  if (!h || !h->registers) return 0;
  uint32_t x = lumo_murmurhash3_32(data, static_cast<uint32_t>(length), kHllSeed);
  // The top bits pick the register and the trailing zeros give the rank: with 10 bits, slot is x
  // >> 22, and an x ending in binary 1000 gives rank 4, capped at 23.
  uint32_t slot = x >> (32 - h->bits);
  uint8_t limit = static_cast<uint8_t>(33 - h->bits);
  uint8_t r = x ? static_cast<uint8_t>(1 + __builtin_ctz(x)) : limit;
  if (r > limit) r = limit;
  // Returns 1 only when the register grows.
  if (r <= h->registers[slot]) return 0;
  h->registers[slot] = r;
  return 1;
}

LUMO_API int lumo_hll_add_number(lumo_hll *h, uint32_t value) { return lumo_hll_add(h, &value, sizeof value); }

LUMO_API double lumo_hll_count(const lumo_hll *h) {
  if (!h || !h->registers) return 0;
  double m = static_cast<double>(h->num_registers);
  // Bias constants are fixed for 16, 32 and 64 registers; larger tables use 0.7213 / (1 + 1.079 /
  // m).
  double alpha = h->bits == 4 ? 0.673 : h->bits == 5 ? 0.697 : h->bits == 6 ? 0.709 : 0.7213 / (1 + 1.079 / m);
  double sum = 0;
  uint64_t zeros = 0;
  for (uint64_t i = 0; i < h->num_registers; i++) {
    sum += std::ldexp(1.0, -h->registers[i]);
    if (!h->registers[i]) zeros++;
  }
  double e = alpha * m * m / sum;
  constexpr double two32 = 4294967296.0;
  // Small estimates with empty registers fall back to linear counting, m * ln(m / zeros);
  // estimates above 2^32 / 30 get the large-range correction for a 32-bit hash.
  if (e <= 2.5 * m) return zeros ? m * std::log(m / static_cast<double>(zeros)) : e;
  if (e > two32 / 30) return -two32 * std::log(1 - e / two32);
  return e;
}

}  // extern "C"
