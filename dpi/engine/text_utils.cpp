// Bounded text searches, text checks, numbers and formatters shared by the
// dissectors. Pure functions; a null text gives a null or 0 result.
#include <strings.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lumo_private.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline bool printable(uint8_t c) { return c >= 0x20 && c <= 0x7e; }
inline bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

extern "C" {

LUMO_API char *lumo_strnstr(const char *haystack, const char *needle, size_t max) {
  if (!haystack || !needle) return nullptr;
  size_t hlen = strnlen(haystack, max), nlen = strlen(needle);
  if (!nlen) return const_cast<char *>(haystack);
  return static_cast<char *>(lumo_memmem(haystack, hlen, needle, nlen));
}

LUMO_API char *lumo_strncasestr(const char *haystack, const char *needle, size_t max) {
  if (!haystack || !needle) return nullptr;
  size_t nlen = strlen(needle);
  if (!nlen) return const_cast<char *>(haystack);
  size_t hlen = strnlen(haystack, max);
  // The first byte is compared here, folded as strncasecmp folds it, so
  // that most positions cost no call.
  const lumo_lower_map lower;
  const int first = lower(static_cast<unsigned char>(needle[0]));
  for (size_t i = 0; i + nlen <= hlen; i++)
    if (lower(static_cast<unsigned char>(haystack[i])) == first && strncasecmp(haystack + i, needle, nlen) == 0)
      return const_cast<char *>(haystack + i);
  return nullptr;
}

LUMO_API int lumo_bytes_start_with(const uint8_t *buffer, size_t length, const char *prefix, size_t prefix_length) {
  if (!buffer || !prefix) return 0;
  return length >= prefix_length && memcmp(buffer, prefix, prefix_length) == 0;
}

LUMO_API int lumo_has_suffix(const char *text, const char *suffix) {
  if (!text || !suffix) return 0;
  size_t n = strlen(text), k = strlen(suffix);
  return n >= k && memcmp(text + n - k, suffix, k) == 0;
}

LUMO_API int lumo_str_ends_with(lumo_detection_module *, const char *text, const char *suffix) {
  return lumo_has_suffix(text, suffix);
}

LUMO_API void *lumo_memrchr(const void *buffer, int byte, size_t length) {
  if (!buffer) return nullptr;
  const auto *p = static_cast<const uint8_t *>(buffer);
  for (size_t i = length; i > 0; i--)
    if (p[i - 1] == static_cast<uint8_t>(byte)) return const_cast<uint8_t *>(p + i - 1);
  return nullptr;
}

LUMO_API const char *lumo_strrstr(const char *text, const char *pattern) {
  if (!text || !pattern) return nullptr;
  size_t n = strlen(text), k = strlen(pattern);
  if (!k) return text + n;
  for (size_t i = n >= k ? n - k + 1 : 0; i > 0; i--)
    if (memcmp(text + i - 1, pattern, k) == 0) return text + i - 1;
  return nullptr;
}

LUMO_API int lumo_is_printable_buffer(const uint8_t *buffer, size_t length) {
  if (!buffer) return 0;
  for (size_t i = 0; i < length; i++)
    if (!printable(buffer[i])) return 0;
  return 1;
}

LUMO_API int lumo_sanitize_printable(char *buffer, size_t length, char *first_bad) {
  if (!buffer) return 0;
  int clean = 1;
  for (size_t i = 0; i < length; i++) {
    if (printable(static_cast<uint8_t>(buffer[i]))) continue;
    if (clean && first_bad) *first_bad = buffer[i];
    clean = 0;
    buffer[i] = '?';
  }
  return clean;
}

LUMO_API int lumo_is_valid_hostname(const char *text, size_t length) {
  if (!text) return 0;
  size_t n = strnlen(text, length);
  if (n == 0 || n > 253) return 0;
  size_t label = 0;
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    if (c == '.') {
      if (label == 0) return 0;
      label = 0;
      continue;
    }
    if (c == '-') {
      if (label == 0) return 0;
    } else if (!alnum(c)) {
      return 0;
    }
    if (++label > 63) return 0;
  }
  return alnum(text[n - 1]);
}

// Sum over byte values of -p log2 p, as log2 n - (sum of c log2 c) / n with
// the c log2 c of small counts from a table: one log per call instead of one
// per distinct byte, and double precision throughout.
LUMO_API float lumo_shannon_entropy(const uint8_t *buffer, size_t length) {
  if (!buffer || !length) return 0.0f;
  static const std::array<double, 2048> c_log_c = [] {
    std::array<double, 2048> t{};
    for (size_t c = 2; c < t.size(); c++) t[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    return t;
  }();
  double sum = 0;
  if (length < 256) {
    // Most payloads are short: one small table, and only the bytes seen
    // twice or more are summed (c log c is 0 for counts 0 and 1, and adding
    // 0 changes no sum), in the same ascending order. The counting loop
    // does nothing else: marking the repeated bytes as they came chained
    // every byte to the one before through the same word of marks.
    uint8_t count[256] = {};
    for (size_t i = 0; i < length; i++) count[buffer[i]]++;
    uint64_t twice[4] = {};
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    for (int k = 0; k < 16; k++) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(count + 16 * k));
      // Zero where the count is 0 or 1.
      const __m128i beyond_one = _mm_subs_epu8(c, one);
      const uint64_t low = static_cast<uint16_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(beyond_one, zero)));
      twice[k / 4] |= low << (16 * (k % 4));
    }
#else
    for (int b = 0; b < 256; b++) twice[b >> 6] |= static_cast<uint64_t>(count[b] >= 2) << (b & 63);
#endif
    for (int w = 0; w < 4; w++)
      for (uint64_t bits = twice[w]; bits; bits &= bits - 1) sum += c_log_c[count[w * 64 + __builtin_ctzll(bits)]];
    const double n = static_cast<double>(length);
    const double entropy = std::log2(n) - sum / n;
    return entropy > 0 ? static_cast<float>(entropy) : 0.0f;
  }
  // Four tables counted in turn: one table made every byte wait for the
  // count of the byte before when they were equal.
  uint32_t lanes[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    lanes[0][buffer[i]]++;
    lanes[1][buffer[i + 1]]++;
    lanes[2][buffer[i + 2]]++;
    lanes[3][buffer[i + 3]]++;
  }
  for (; i < length; i++) lanes[0][buffer[i]]++;
  uint32_t counts[256];
  for (size_t b = 0; b < 256; b++) counts[b] = lanes[0][b] + lanes[1][b] + lanes[2][b] + lanes[3][b];
  for (uint32_t c : counts)
    sum += c < c_log_c.size() ? c_log_c[c] : static_cast<double>(c) * std::log2(static_cast<double>(c));
  const double n = static_cast<double>(length);
  const double entropy = std::log2(n) - sum / n;
  return entropy > 0 ? static_cast<float>(entropy) : 0.0f;
}

LUMO_API long long lumo_strtonum(const char *text, long long min, long long max, const char **error, int base) {
  const char *err = nullptr;
  long long value = 0;
  if (min > max) {
    err = "minval > maxval";
  } else if (!text) {
    err = "No digits were found";
  } else {
    char *end;
    errno = 0;
    value = strtoll(text, &end, base);
    if (end == text) {
      err = "No digits were found";
      value = 0;
    } else if (errno == ERANGE) {
      err = value < 0 ? "value too small" : "value too large";
      value = 0;
    } else if (errno) {
      err = "generic error";
      value = 0;
    } else if (value < min) {
      err = "value too small";
      value = 0;
    } else if (value > max) {
      err = "value too large";
      value = 0;
    }
  }
  if (error) *error = err;
  return value;
}

LUMO_API uint32_t lumo_next_pow2(uint32_t v) {
  v--;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

LUMO_API int lumo_vsnprintf(char *buffer, size_t size, const char *format, va_list ap) {
  return vsnprintf(buffer, size, format, ap);
}

LUMO_API int lumo_snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buffer, size, format, ap);
  va_end(ap);
  if (n < 0 || size == 0) return n < 0 ? n : 0;
  return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

LUMO_API struct tm *lumo_gmtime_r(const time_t *t, struct tm *out) { return (t && out) ? gmtime_r(t, out) : nullptr; }

// The wire's 8 bytes loaded as they lie: seconds since 1900 in the first
// four, the binary fraction in the last four, both in network order.
LUMO_API char *lumo_ntp_timestamp_text(uint64_t ntp, char *buffer, size_t size) {
  if (!buffer || !size) return buffer;
  buffer[0] = '\0';
  if (ntp == 0) return buffer;
  uint32_t seconds = __builtin_bswap32(static_cast<uint32_t>(ntp));
  uint32_t fraction = __builtin_bswap32(static_cast<uint32_t>(ntp >> 32));
  time_t t = static_cast<time_t>(static_cast<int64_t>(seconds) - 2208988800LL);
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return buffer;
  char date[64];
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(buffer, size, "%s.%d", date, static_cast<int>((static_cast<uint64_t>(fraction) * 1000000000ULL) >> 32));
  return buffer;
}

LUMO_API char *lumo_media_types_text(char *buffer, size_t size, uint8_t flags) {
  if (!buffer) return nullptr;
  static const char *const kNames[] = {"Audio", "Video", "Screen Sharing"};
  char text[64] = "";
  if (!flags) {
    snprintf(text, sizeof(text), "Unknown");
  } else {
    for (int b = 0; b < 3; b++) {
      if (!(flags & (1 << b))) continue;
      if (text[0]) strcat(text, ", ");
      strcat(text, kNames[b]);
    }
  }
  size_t n = strlen(text);
  if (n + 1 > size) return nullptr;
  memcpy(buffer, text, n + 1);
  return buffer;
}

}  // extern "C"
