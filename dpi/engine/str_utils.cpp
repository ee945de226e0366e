// Bounded byte-string helpers and IPv4 prefix tests.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lumo_private.h"

extern "C" {

// Provides length-bounded byte-string search, copy, compare, duplicate and trim, a filler of
// random bytes, IPv4 prefix tests on host-order addresses and a descending qsort comparator on a
// leading 32-bit count. Each helper stands alone.
LUMO_API void *lumo_memmem(const void *haystack, size_t hlen, const void *needle, size_t nlen) {
  if (!haystack || !needle) return nullptr;
  // An empty needle matches at the start of the haystack.
  if (!nlen) return const_cast<void *>(haystack);
  if (nlen > hlen) return nullptr;
  const auto *h = static_cast<const uint8_t *>(haystack);
  const auto *n = static_cast<const uint8_t *>(needle);
  if (nlen == 1) return const_cast<void *>(memchr(h, n[0], hlen));
  const uint8_t *end = h + hlen - nlen + 1;  // last start where a whole needle fits, + 1
  for (const uint8_t *p = h; p < end;) {
    // memchr finds the next first-byte candidate before the rest is compared; with hlen 10 and
    // nlen 3 only starts 0 to 7 are tried.
    p = static_cast<const uint8_t *>(memchr(p, n[0], static_cast<size_t>(end - p)));
    if (!p) return nullptr;
    if (memcmp(p + 1, n + 1, nlen - 1) == 0) return const_cast<uint8_t *>(p);
    p++;
  }
  return nullptr;
}

LUMO_API size_t lumo_strlcpy(char *dst, const char *src, size_t dst_size, size_t src_length) {
  if (!dst || !src || dst_size == 0) return 0;
  // Copies at most dst_size - 1 bytes and always terminates; returning src_length lets a caller
  // see truncation when it is at least dst_size.
  size_t n = src_length < dst_size - 1 ? src_length : dst_size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return src_length;
}

// Compares exactly n bytes (a NUL does not stop it): byte 0, byte n - 1,
// then the bytes in between.
LUMO_API int lumo_strncasecmp(const char *a, const char *b, size_t n) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  if (n == 0) return 0;
  // The sign comes from the first differing byte in that order, which need not be the first
  // differing position.
  const lumo_lower_map lower;
  auto diff = [&](size_t i) {
    return lower(static_cast<unsigned char>(a[i])) - lower(static_cast<unsigned char>(b[i]));
  };
  if (int d = diff(0)) return d;
  if (n > 1) {
    if (int d = diff(n - 1)) return d;
    for (size_t i = 1; i + 1 < n; i++)
      if (int d = diff(i)) return d;
  }
  return 0;
}

LUMO_API char *lumo_strndup(const char *bytes, size_t length) {
  if (!bytes) return nullptr;
  char *copy = static_cast<char *>(lumo_malloc(length + 1));
  if (!copy) return nullptr;
  memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

LUMO_API const char *lumo_trim_spaces(const char *text, int *length) {
  // Only ' ' is trimmed. An all-space text, or a length of 0 or less, gives null and leaves
  // *length unchanged.
  if (!text || !length || *length <= 0) return nullptr;
  int start = 0, end = *length;
  while (start < end && text[start] == ' ') start++;
  while (end > start && text[end - 1] == ' ') end--;
  if (start == end) return nullptr;
  *length = end - start;
  return text + start;
}

LUMO_API void lumo_fill_random(uint8_t *buffer, size_t length) {
  if (!buffer) return;
  // Each byte is the low byte of one rand() call.
  for (size_t i = 0; i < length; i++) buffer[i] = static_cast<uint8_t>(rand());
}

// Addresses in host byte order.
LUMO_API int lumo_ipv4_prefix_match(uint32_t a, uint32_t b, int prefix_length) {
  if (prefix_length <= 0) return 1;
  if (prefix_length >= 32) return a == b;
  // A /24 gives mask 0xFFFFFF00. Prefixes of 0 or less match every pair, and 32 or more need equal
  // addresses.
  uint32_t mask = ~0u << (32 - prefix_length);
  return (a & mask) == (b & mask);
}

LUMO_API int lumo_ipv4_either_in_prefix(uint32_t x, uint32_t y, uint32_t network, int prefix_length) {
  return lumo_ipv4_prefix_match(x, network, prefix_length) || lumo_ipv4_prefix_match(y, network, prefix_length);
}

LUMO_API int lumo_compare_count_desc(const void *a, const void *b) {
  uint32_t x, y;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  // Sorts larger counts first by taking y - x as signed.
  return static_cast<int32_t>(y - x);
}

}  // extern "C"
