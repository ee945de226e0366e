// Option values of pkzextract.
#include "extract_args.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

bool parse_number(const char *text, int64_t min, int64_t max, int64_t *out) {
  if (!text || !*text) return false;
  const char *p = text;
  // A single leading '-' is taken as a sign, so negative values pass when min allows them.
  const bool negative = *p == '-';
  if (negative) p++;
  if (!*p) return false;
  uint64_t v = 0;
  for (; *p; p++) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(*p - '0');
    if (v > uint64_t(INT64_MAX)) return false;
  }
  const int64_t s = negative ? -int64_t(v) : int64_t(v);
  if (s < min || s > max) return false;
  *out = s;
  return true;
}

bool parse_time_arg(const char *text, uint64_t *ns) {
  if (!text) return false;
  std::string t(text);
  uint64_t frac = 0;
  const size_t dot = t.find('.');
  if (dot != std::string::npos) {
    const std::string digits = t.substr(dot + 1);
    // The fraction is a plain count of nanoseconds, not a decimal fraction: ".5" adds 5 ns and
    // ".500000000" adds 0.5 s.
    if (digits.empty() || digits.size() > 9) return false;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      frac = frac * 10 + uint64_t(c - '0');
    }
    t.resize(dot);
  }
  int64_t sec;
  // Only exactly ten digits is an epoch: "1700000000.25" gives 1700000000 * 1e9 + 25 ns; nine or
  // eleven digits go to strptime and fail.
  bool all_digits = t.size() == 10;
  for (char c : t) all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
  if (all_digits) {
    sec = 0;
    for (char c : t) sec = sec * 10 + (c - '0');
  } else {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    const char *end = strptime(t.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end || *end) return false;
    // -1 lets mktime work out daylight saving time for the local date.
    tm.tm_isdst = -1;
    const time_t s = mktime(&tm);
    if (s == time_t(-1) || s < 0) return false;
    sec = s;
  }
  *ns = uint64_t(sec) * 1000000000ull + frac;
  return true;
}
