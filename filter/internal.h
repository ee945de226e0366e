// Shared between the scanner, the grammar and the parse driver. Everything
// here is process-wide parse state, valid only while a parse holds the lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tressel.h"

namespace tressel {

// The word in force before any qualifier is written.
constexpr tressel_qualifiers kEmptyQualifiers = {255, 255, 255, 0};

struct ParseState {
  tressel_node *root = nullptr;
  int errors = 0;
  tressel_l7_name_fn l7_name = nullptr;
};
extern ParseState g_parse;

// Strings handed from the scanner to the grammar; freed when the parse ends.
char *pool_strdup(const char *s, std::size_t n);
void pool_release();

// Scanner entry points (generated).
void scanner_begin(const char *text);
void scanner_end();

// Abandons the running parse (longjmp back to tressel_parse); for the
// scanner's fatal errors, which only happen when memory runs out.
[[noreturn]] void scanner_fatal(const char *msg);

// Numeric value of a number token (decimal, 0x hex, leading-0 octal), wrapping.
uint32_t number_value(const char *s);

inline bool all_zero(const void *p, std::size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (std::size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

}  // namespace tressel

// Semantic value of a symbol that stands for a node and the qualifier word
// it carries on to what follows.
struct tressel_block {
  tressel_node *n;
  tressel_qualifiers q;
};

// A header byte "proto[offset] & mask" before its relation is known.
struct tressel_hbyte {
  int proto;
  uint32_t offset;
  uint32_t mask;
};
