// Running statistics of a stream of samples with a sliding window, and a
// few statistics over plain arrays.
#include <cmath>
#include <cstring>

#include "lumo_private.h"

namespace {

// Keeps running statistics of a stream of samples: count, sum, sum of squares, min, max, and the
// summed absolute step between consecutive samples. It also keeps a ring buffer of the last
// window_size samples, from which the windowed mean, variance and entropy are computed. Init or
// new must run before push. Reset clears the statistics but keeps the allocated window, and free
// releases the window and, if asked, the record. The remaining functions compute one-off
// statistics over caller arrays, some by feeding a temporary series on the stack.
uint32_t window_filled(const lumo_series *s) { return s->count < s->window_size ? s->count : s->window_size; }

}  // namespace

extern "C" {

LUMO_API void lumo_series_init(lumo_series *s, uint16_t window_size) {
  if (!s) return;
  memset(s, 0, sizeof(*s));
  // The size is clamped to LUMO_SERIES_MAX_WINDOW; zero means no window, and the cumulative
  // statistics still work without one.
  s->window_size = window_size < LUMO_SERIES_MAX_WINDOW ? window_size : LUMO_SERIES_MAX_WINDOW;
  if (s->window_size) {
    s->window = static_cast<uint64_t *>(lumo_calloc(s->window_size, sizeof(uint64_t)));
    // If the allocation fails, the series falls back to having no window, so later pushes skip the
    // ring buffer.
    if (!s->window) s->window_size = 0;
  }
}

LUMO_API lumo_series *lumo_series_new(uint16_t window_size) {
  auto *s = static_cast<lumo_series *>(lumo_malloc(sizeof(lumo_series)));
  if (s) lumo_series_init(s, window_size);
  return s;
}

LUMO_API lumo_series *lumo_series_from_u32(const uint32_t *values, uint32_t count) {
  lumo_series *s = lumo_series_new(static_cast<uint16_t>(count));
  if (!s) return nullptr;
  // A null values array yields an empty but allocated series rather than a failure.
  for (uint32_t i = 0; values && i < count; i++) lumo_series_push(s, values[i]);
  return s;
}

// Pass a nonzero free_record for records from lumo_series_new, and 0 for a series that init set up
// in caller storage, as the stack series below are.
LUMO_API void lumo_series_free(lumo_series *s, uint8_t free_record) {
  if (!s) return;
  lumo_free(s->window);
  s->window = nullptr;
  s->window_size = 0;
  if (free_record) lumo_free(s);
}

LUMO_API void lumo_series_reset(lumo_series *s) {
  if (!s) return;
  // The window pointer and size are saved around the memset, so reset neither leaks the buffer nor
  // has to allocate again.
  uint64_t *window = s->window;
  uint16_t size = s->window_size;
  memset(s, 0, sizeof(*s));
  s->window = window;
  s->window_size = size;
  if (window) memset(window, 0, size * sizeof(uint64_t));
}

LUMO_API uint64_t lumo_series_latest(const lumo_series *s) {
  if (!s || !s->count || !s->window_size || !s->window) return 0;
  // next_slot is where the next sample goes, so the newest sample is one before it, wrapping to
  // the last slot when next_slot is 0; e.g. with window 4 and next_slot 0 this reads slot 3.
  return s->window[s->next_slot ? s->next_slot - 1 : s->window_size - 1];
}

LUMO_API void lumo_series_push(lumo_series *s, uint64_t sample) {
  if (!s) return;
  if (s->count) {
    // This must run before the ring write below, because latest reads the previous sample from the
    // window; the difference is taken in whichever direction keeps the unsigned subtraction from
    // wrapping.
    uint64_t last = lumo_series_latest(s);
    s->jitter_sum += sample > last ? sample - last : last - sample;
  }
  // Min and max start at the first sample, whatever its value.
  if (s->count == 0) {
    s->min = s->max = sample;
  } else {
    if (sample < s->min) s->min = sample;
    if (sample > s->max) s->max = sample;
  }
  s->sum += sample;
  s->count++;
  if (s->window_size && s->window) {
    s->window[s->next_slot] = sample;
    // After window_size samples, next_slot returns to 0 and the oldest slot is overwritten.
    s->next_slot = (s->next_slot + 1) % s->window_size;
  }
  s->sum_squares += sample * sample;
}

LUMO_API uint64_t lumo_series_minimum(const lumo_series *s) { return s ? s->min : 0; }
LUMO_API uint64_t lumo_series_maximum(const lumo_series *s) { return s ? s->max : 0; }

LUMO_API float lumo_series_avg(const lumo_series *s) {
  if (!s || !s->count) return 0;
  // The mean covers every sample pushed since init or reset, not just the window.
  return static_cast<float>(s->sum) / static_cast<float>(s->count);
}
LUMO_API float lumo_series_mean_value(const lumo_series *s) { return lumo_series_avg(s); }

LUMO_API float lumo_series_max_to_mean(const lumo_series *s) {
  if (!s || !s->count) return 0;
  float avg = lumo_series_avg(s);
  // A zero mean (all samples zero) returns 0 instead of dividing by zero.
  return avg ? static_cast<float>(s->max) / avg : 0;
}

LUMO_API float lumo_series_var(const lumo_series *s) {
  if (!s || !s->count) return 0;
  const double n = s->count, sum = static_cast<double>(s->sum);
  // Population variance from the running sums, E[x^2] minus the squared mean; e.g. samples 2 and 4
  // give (20 - 36/2)/2 = 1. Rounding can push the result slightly below zero, hence the clamp.
  const double v = (static_cast<double>(s->sum_squares) - sum * sum / n) / n;
  return v < 0 ? 0 : static_cast<float>(v);
}

LUMO_API float lumo_series_sd(const lumo_series *s) { return sqrtf(lumo_series_var(s)); }

LUMO_API float lumo_series_jitter_mean(const lumo_series *s) {
  if (!s || s->count < 2) return 0;
  // The sum is divided by count - 1 because n samples have n - 1 consecutive differences.
  return static_cast<float>(s->jitter_sum) / static_cast<float>(s->count - 1);
}

LUMO_API float lumo_series_win_avg(const lumo_series *s) {
  if (!s || !s->window) return 0;
  // Before the ring wraps, only slots 0..count-1 hold samples; after it wraps, every slot does, so
  // plain slot order is enough.
  const uint32_t n = window_filled(s);
  if (!n) return 0;
  double sum = 0;
  for (uint32_t i = 0; i < n; i++) sum += static_cast<double>(s->window[i]);
  return static_cast<float>(sum / n);
}

LUMO_API float lumo_series_win_var(const lumo_series *s) {
  if (!s || !s->window) return 0;
  const uint32_t n = window_filled(s);
  if (!n) return 0;
  // Two-pass variance about the window mean, in population form (divided by n).
  const double avg = lumo_series_win_avg(s);
  double sum = 0;
  for (uint32_t i = 0; i < n; i++) {
    const double d = static_cast<double>(s->window[i]) - avg;
    sum += d * d;
  }
  return static_cast<float>(sum / n);
}

LUMO_API float lumo_series_win_sd(const lumo_series *s) { return sqrtf(lumo_series_win_var(s)); }

LUMO_API float lumo_series_win_entropy(const lumo_series *s) {
  if (!s || !s->window || !s->window_size) return 0;
  double total = 0;
  // The window is treated as a distribution: p is each slot's share of the window total, and the
  // result is Shannon entropy.
  for (uint32_t i = 0; i < s->window_size; i++) total += static_cast<double>(s->window[i]);
  if (total == 0) return 0;
  float h = 0;
  for (uint32_t i = 0; i < s->window_size; i++) {
    const float p = static_cast<float>(static_cast<double>(s->window[i]) / total);
    // Shares at or below float epsilon are skipped, which also skips empty slots, where the log
    // would be undefined.
    if (p > 1.1920929e-7f) h -= p * logf(p);
  }
  // Dividing by ln 2 converts the entropy to bits; e.g. two equal nonzero slots give 1.
  return h / 0.6931472f;
}

LUMO_API void lumo_series_nothing(void) {}

LUMO_API float lumo_flow_direction_ratio(uint32_t a, uint32_t b) {
  const double total = static_cast<double>(a) + b;
  if (total == 0) return 0;
  // The ratio lies in [-1, 1]; e.g. a = 30 and b = 70 give -0.4.
  return static_cast<float>((static_cast<double>(a) - b) / total);
}

LUMO_API const char *lumo_flow_direction_name(float ratio) {
  // Anything within ±0.2 counts as Mixed, so -0.4 is Download.
  if (ratio < -0.2f) return "Download";
  if (ratio > 0.2f) return "Upload";
  return "Mixed";
}

LUMO_API double lumo_u64_mean(const uint64_t *values, uint32_t count) {
  // NaN rather than 0 marks empty or null input, so it cannot be read as a real mean.
  if (!values || !count) return NAN;
  double sum = 0;
  for (uint32_t i = 0; i < count; i++) sum += static_cast<double>(values[i]);
  return sum / count;
}

LUMO_API uint32_t lumo_series_outliers(const uint32_t *values, uint8_t *flags, uint32_t count) {
  if (!values || !flags || !count) return 0;
  lumo_series s;
  // Only the cumulative mean and sd are used, so the window size does not affect the result; the
  // series is freed before any flags are written.
  lumo_series_init(&s, 3);
  for (uint32_t i = 0; i < count; i++) lumo_series_push(&s, values[i]);
  const float mean = lumo_series_avg(&s), sd = lumo_series_sd(&s);
  lumo_series_free(&s, 0);
  // With zero spread there are no outliers, and flags is left untouched.
  if (sd == 0) return 0;
  uint32_t outliers = 0;
  for (uint32_t i = 0; i < count; i++) {
    const float z = (static_cast<float>(values[i]) - mean) / sd;
    // A value is flagged when it lies more than 2.5 standard deviations from the mean; e.g. mean
    // 10 and sd 2 flag values below 5 or above 15.
    flags[i] = z < -2.5f || z > 2.5f;
    outliers += flags[i];
  }
  return outliers;
}

LUMO_API int lumo_series_out_of_band(const uint32_t *values, uint32_t count, uint32_t value, float *lower,
                                     float *upper, float factor) {
  lumo_series s;
  lumo_series_init(&s, 0);
  // With no values, the mean and sd are 0, so the band collapses to [0, 0].
  for (uint32_t i = 0; values && i < count; i++) lumo_series_push(&s, values[i]);
  const float mean = lumo_series_avg(&s);
  float k = lumo_series_sd(&s);
  // A factor below 1 is ignored, leaving a band one sd wide on each side of the mean.
  if (factor >= 1) k *= factor;
  const float lo = mean - k, hi = mean + k;
  if (lower) *lower = lo;
  if (upper) *upper = hi;
  const float v = static_cast<float>(value);
  // Values exactly on a bound count as inside the band.
  return v < lo || v > hi ? 1 : 0;
}

LUMO_API int lumo_series_linear_forecast(const uint32_t *values, uint32_t count, uint32_t steps,
                                         uint32_t *prediction) {
  if (!values || !count) return -1;
  // Least-squares line through the points (1, values[0]) to (count, values[count-1]).
  float sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (uint32_t i = 0; i < count; i++) {
    const float x = static_cast<float>(i + 1), y = static_cast<float>(values[i]);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const float n = static_cast<float>(count);
  const float d = n * sxx - sx * sx;
  // d is zero when count is 1, since a single point has no slope, so that case returns -1.
  if (d == 0) return -1;
  const float slope = (n * sxy - sx * sy) / d, intercept = (sxx * sy - sx * sxy) / d;
  // The line is evaluated at x = count + steps - 1, and results at or below zero clamp to 0.
  const float p = slope * static_cast<float>(count + steps - 1) + intercept;
  if (prediction) *prediction = p <= 0 ? 0 : static_cast<uint32_t>(p);
  return 0;
}

LUMO_API double lumo_series_pearson(const uint32_t *a, const uint32_t *b, uint16_t count) {
  if (!a || !b || !count) return 0;
  double ma = 0, mb = 0;
  for (uint16_t i = 0; i < count; i++) {
    ma += a[i];
    mb += b[i];
  }
  ma /= count;
  mb /= count;
  double cov = 0, va = 0, vb = 0;
  for (uint16_t i = 0; i < count; i++) {
    const double da = a[i] - ma, db = b[i] - mb;
    cov += da * db;
    va += da * da;
    vb += db * db;
  }
  // A constant series has no defined correlation, so 0 is returned, as for empty input.
  if (va == 0 || vb == 0) return 0;
  // The /count factors cancel, leaving the usual Pearson r in [-1, 1].
  return (cov / count) / sqrt((va / count) * (vb / count));
}

}  // extern "C"
