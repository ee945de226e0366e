// Letter-pair and letter-triple tables of ordinary words, as bit sets over
// every x-gram of a-z (base-26 value, first letter most significant). Built
// once per process from data/xgrams_*.txt and only read afterwards.
#include <mutex>

#include "lumo_private.h"

namespace {

#define LUMO_ROW(gram) gram,
const char *const kCommonBigrams[] = {
#include "xgrams_bigrams.inc"
};
const char *const kImpossibleBigrams[] = {
#include "xgrams_bigrams_impossible.inc"
};
const char *const kCommonTrigrams[] = {
#include "xgrams_trigrams.inc"
};
#undef LUMO_ROW

template <size_t N>
constexpr uint32_t count(const char *const (&)[N]) {
  return static_cast<uint32_t>(N);
}

uint32_t g_bigrams[88 / 4];
uint32_t g_impossible[88 / 4];
uint32_t g_trigrams[2200 / 4];
std::once_flag g_once;

}  // namespace

extern "C" {

LUMO_API int lumo_xgrams_init(uint32_t *set, uint32_t set_bytes, const char *const *list, uint32_t n_entries,
                              uint32_t n) {
  if (!set || !list || n == 0 || n > 6) return -1;
  for (uint32_t i = 0; i < n_entries; i++) {
    const char *g = list[i];
    if (!g) return -1;
    uint32_t value = 0;
    for (uint32_t k = 0; k < n; k++) {
      if (g[k] < 'a' || g[k] > 'z') return -1;
      value = value * 26 + static_cast<uint32_t>(g[k] - 'a');
    }
    if (g[n] != '\0' || value / 8 >= set_bytes) return -1;
    set[value / 32] |= 1u << (value % 32);
  }
  return 0;
}

LUMO_API int lumo_is_vowel_class(int c) { return lumo_vowel_class(c); }

}  // extern "C"

void lumo_xgrams_build(void) {
  std::call_once(g_once, [] {
    lumo_xgrams_init(g_bigrams, sizeof(g_bigrams), kCommonBigrams, count(kCommonBigrams), 2);
    lumo_xgrams_init(g_impossible, sizeof(g_impossible), kImpossibleBigrams, count(kImpossibleBigrams), 2);
    lumo_xgrams_init(g_trigrams, sizeof(g_trigrams), kCommonTrigrams, count(kCommonTrigrams), 3);
  });
}

const uint32_t *lumo_xgram_set(int which) {
  switch (which) {
    case LUMO_XGRAM_COMMON_BIGRAMS:
      return g_bigrams;
    case LUMO_XGRAM_IMPOSSIBLE_BIGRAMS:
      return g_impossible;
    case LUMO_XGRAM_COMMON_TRIGRAMS:
      return g_trigrams;
    default:
      return nullptr;
  }
}
