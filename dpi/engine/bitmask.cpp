// Fixed-size bit set.
#include "lumo_private.h"

int lumo_bitmask_alloc(lumo_bitmask *b, uint16_t num_bits) {
  if (!b) return -1;
  // (n + 3) / 4 words: more than n bits need, which set_all relies on being
  // harmless.
  uint16_t words = static_cast<uint16_t>((static_cast<uint32_t>(num_bits) + 3) / 4);
  // Zero bits still get one word, so words is non-null after success.
  b->words = static_cast<uint32_t *>(lumo_calloc(words ? words : 1, sizeof(uint32_t)));
  if (!b->words) return -1;
  b->num_bits = num_bits;
  b->num_words = words ? words : 1;
  return 0;
}

void lumo_bitmask_free(lumo_bitmask *b) {
  if (!b) return;
  lumo_free(b->words);
  // num_bits is kept, but with words null every later call does nothing.
  b->words = nullptr;
  b->num_words = 0;
}

void lumo_bitmask_set(lumo_bitmask *b, uint16_t bit) {
  if (!b || !b->words || bit >= b->num_bits) return;
  // Example: bit 37 sets bit 5 of word 1; bits at or beyond num_bits are ignored.
  b->words[bit / 32] |= 1u << (bit % 32);
}

void lumo_bitmask_clear(lumo_bitmask *b, uint16_t bit) {
  if (!b || !b->words || bit >= b->num_bits) return;
  b->words[bit / 32] &= ~(1u << (bit % 32));
}

int64_t lumo_bitmask_is_set(const lumo_bitmask *b, uint16_t bit) {
  if (!b || !b->words || bit >= b->num_bits) return -1;
  // Returns the masked bit itself, not 1: bit 37 yields 32; -1 means there is no such bit.
  return b->words[bit / 32] & (1u << (bit % 32));
}

void lumo_bitmask_set_all(lumo_bitmask *b) {
  if (!b || !b->words) return;
  // Also sets the padding bits past num_bits; the bounds checks keep them from being read.
  for (uint16_t i = 0; i < b->num_words; i++) b->words[i] = 0xffffffffu;
}

void lumo_bitmask_reset(lumo_bitmask *b) {
  if (!b || !b->words) return;
  for (uint16_t i = 0; i < b->num_words; i++) b->words[i] = 0;
}
