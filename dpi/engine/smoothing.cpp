// Online estimators over sample streams: relative strength index, jitter,
// single and double exponential smoothing and Holt-Winters, the last three
// with a confidence band over a sliding window of forecast errors.
#include <cmath>
#include <cstring>

#include "lumo_private.h"

namespace {

// Keeps fixed-window and exponentially smoothed statistics over a sample stream, each estimator
// being a set of init, add, reset or free calls on a caller-owned struct. RSI and jitter keep ring
// buffers of n slots and report -1 until the ring has wrapped once. The single, double and
// Holt-Winters smoothers share band(), which sums squared forecast errors in 64-sample blocks and
// scales their root mean by the z value from z_of to give a confidence half-width. The fit
// functions run single and double smoothing over a series for every factor in an 18-value grid and
// keep the one with the least squared error.
double z_of(float significance) {
  const double sig = significance < 0 || significance > 1 ? 0.05 : significance;
  return lumo_inverse_normal(1 - sig / 2);
}

// The error window: sum A holds the last full block of 64 squared errors
// and the current one, sum B the current block only.
template <class E>
double band(E *e, double error, uint32_t samples_before, bool holt_winters) {
  // Both sums take the error; at each 64th call sum A is replaced by the block just finished and
  // sum B starts again.
  e->sum_a += error * error;
  e->sum_b += error * error;
  if (++e->block == 64) {
    e->sum_a = e->sum_b;
    e->sum_b = 0;
    e->block = 0;
  }
  // k is the divisor for sum A. Below 64 earlier samples it grows with the count, one more for the
  // non-seasonal smoothers. After that it is 65 plus the position in the block, so 70 earlier
  // samples give k = 71.
  uint32_t k;
  if (holt_winters)
    k = samples_before < 64 ? samples_before : samples_before % 64 + 65;
  else
    k = samples_before < 64 ? samples_before + 1 : samples_before % 64 + 65;
  // k is 0 only for a Holt-Winters call with no earlier samples.
  if (k == 0) return 0;
  return e->z * sqrt(e->sum_a / k);
}

}  // namespace

extern "C" {

LUMO_API double lumo_inverse_normal(double p) {
  // A p outside (0, 1), NaN included, gives 0.
  if (!(p > 0 && p < 1)) return 0;
  // Works on the lower tail and mirrors the sign: for p = 0.975, q = 0.025, t is about 2.72 and z
  // about 1.96.
  const double q = p < 0.5 ? p : 1 - p;
  const double t = sqrt(-2 * log(q));
  const double z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                           (1 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  return p < 0.5 ? -z : z;
}

// On an allocation failure both buffers are released and the struct is left with null pointers.
LUMO_API int lumo_rsi_init(lumo_rsi *r, uint16_t n) {
  if (!r || n == 0) return -1;
  memset(r, 0, sizeof(*r));
  r->n = n;
  r->flags = LUMO_EST_EMPTY;
  r->gains = static_cast<uint32_t *>(lumo_calloc(n, sizeof(uint32_t)));
  r->losses = static_cast<uint32_t *>(lumo_calloc(n, sizeof(uint32_t)));
  if (!r->gains || !r->losses) {
    lumo_rsi_free(r);
    return -1;
  }
  return 0;
}

LUMO_API void lumo_rsi_free(lumo_rsi *r) {
  if (!r) return;
  lumo_free(r->gains);
  lumo_free(r->losses);
  r->gains = r->losses = nullptr;
}

LUMO_API float lumo_rsi_add(lumo_rsi *r, uint32_t value) {
  if (!r || !r->gains || !r->losses) return -1;
  // The first sample only sets last; each later one replaces the oldest slot's gain and loss in
  // the running totals.
  if (!(r->flags & LUMO_EST_EMPTY)) {
    r->total_gains -= r->gains[r->next];
    r->total_losses -= r->losses[r->next];
    if (value > r->last) {
      r->gains[r->next] = value - r->last;
      r->losses[r->next] = 0;
    } else {
      r->gains[r->next] = 0;
      r->losses[r->next] = r->last - value;
    }
    r->total_gains += r->gains[r->next];
    r->total_losses += r->losses[r->next];
  }
  r->last = value;
  r->flags &= static_cast<uint8_t>(~LUMO_EST_EMPTY);
  r->next = static_cast<uint16_t>((r->next + 1) % r->n);
  // Ready once next wraps to 0, on the n-th sample; with n = 3 the totals then hold the two
  // differences from samples 2 and 3.
  if (r->next == 0) r->flags |= LUMO_EST_READY;
  if (!(r->flags & LUMO_EST_READY)) return -1;
  if (r->total_losses == 0) return 100;
  // With gains 30 and losses 10 this gives 100 - 100 / 4 = 75; no losses at all give 100.
  return 100.0f - 100.0f / (1.0f + static_cast<float>(r->total_gains) / static_cast<float>(r->total_losses));
}

LUMO_API int lumo_jitter_init(lumo_jitter *j, uint16_t n) {
  if (!j) return -1;
  memset(j, 0, sizeof(*j));
  // An n below 2 is raised to 2.
  j->n = n < 2 ? 2 : n;
  j->flags = LUMO_EST_EMPTY;
  j->diffs = static_cast<float *>(lumo_calloc(j->n, sizeof(float)));
  return j->diffs ? 0 : -1;
}

LUMO_API void lumo_jitter_free(lumo_jitter *j) {
  if (!j) return;
  lumo_free(j->diffs);
  j->diffs = nullptr;
}

LUMO_API float lumo_jitter_add(lumo_jitter *j, float value) {
  if (!j || !j->diffs) return -1;
  if (!(j->flags & LUMO_EST_EMPTY)) {
    j->sum -= j->diffs[j->next];
    j->diffs[j->next] = fabsf(value - j->last);
    j->sum += j->diffs[j->next];
  }
  j->last = value;
  j->flags &= static_cast<uint8_t>(~LUMO_EST_EMPTY);
  j->next = static_cast<uint16_t>((j->next + 1) % j->n);
  if (j->next == 0) j->flags |= LUMO_EST_READY;
  // The mean absolute difference over the window, always divided by n.
  return (j->flags & LUMO_EST_READY) ? j->sum / j->n : -1;
}

LUMO_API int lumo_ses_init(lumo_ses *s, double alpha, float significance) {
  if (!s) return -1;
  memset(s, 0, sizeof(*s));
  s->alpha = alpha;
  s->z = z_of(significance);
  return 0;
}

LUMO_API void lumo_ses_reset(lumo_ses *s) {
  if (!s) return;
  // Keeps only the factor and z; the count goes back to 0, so the next sample restarts the series.
  const double alpha = s->alpha, z = s->z;
  memset(s, 0, sizeof(*s));
  s->alpha = alpha;
  s->z = z;
}

LUMO_API int lumo_ses_add(lumo_ses *s, double value, double *forecast, double *out_band) {
  if (!s) return 0;
  double f, b = 0;
  int made = 0;
  // The first sample becomes the smoothed value with no band, and the call returns 0.
  if (s->count == 0) {
    f = value;
  } else {
    // The forecast blends in the current value, so the error passed to band is value - f = (1 -
    // alpha) * (value - smoothed).
    f = (1 - s->alpha) * s->smoothed + s->alpha * value;
    b = band(s, value - f, s->count, false);
    made = 1;
  }
  s->smoothed = f;
  s->last = value;
  s->count++;
  if (forecast) *forecast = f;
  if (out_band) *out_band = b;
  return made;
}

LUMO_API int lumo_des_init(lumo_des *d, double alpha, double beta, float significance) {
  if (!d) return -1;
  memset(d, 0, sizeof(*d));
  d->alpha = alpha;
  d->beta = beta;
  d->z = z_of(significance);
  return 0;
}

LUMO_API void lumo_des_reset(lumo_des *d) {
  if (!d) return;
  const double alpha = d->alpha, beta = d->beta, z = d->z;
  memset(d, 0, sizeof(*d));
  d->alpha = alpha;
  d->beta = beta;
  d->z = z;
}

LUMO_API int lumo_des_add(lumo_des *d, double value, double *forecast, double *out_band) {
  if (!d) return 0;
  double f, b = 0;
  int made = 0;
  if (d->count == 0) {
    f = value;
    // Trend starts at 0 on the first sample.
    d->trend = 0;
  } else {
    f = (1 - d->alpha) * (d->level + d->trend) + d->alpha * value;
    // Trend follows the change from the previous level to this forecast.
    d->trend = d->beta * (f - d->level) + (1 - d->beta) * d->trend;
    b = band(d, value - f, d->count, false);
    made = 1;
  }
  d->level = f;
  d->last = value;
  d->count++;
  if (forecast) *forecast = f;
  if (out_band) *out_band = b;
  return made;
}

namespace {

// The smoothing factors tried by the fits: 0.1, 0.15, ... 0.95, each step
// taken in single precision as the factors are reported.
void factors(float out[18]) {
  // Stepping in float from 0.1 by 0.05 gives 18 values ending near 0.95.
  float a = 0.1f;
  for (int i = 0; i < 18; i++) {
    out[i] = a;
    a = static_cast<float>(a + 0.05);
  }
}

}  // namespace

LUMO_API void lumo_ses_fit(const double *values, uint32_t count, float *alpha) {
  if (alpha) *alpha = 0;
  if (!values || !count || !alpha) return;
  float f[18];
  factors(f);
  double best = 0;
  for (float a : f) {
    lumo_ses s;
    // Each candidate runs a fresh smoother over the whole series; only samples after the first add
    // to the error.
    lumo_ses_init(&s, a, 0.05f);
    double err = 0;
    for (uint32_t i = 0; i < count; i++) {
      double fc, b;
      if (lumo_ses_add(&s, values[i], &fc, &b)) err += (fc - values[i]) * (fc - values[i]);
    }
    // Ties go to the later factor, since best >= err also accepts an equal error.
    if (best == 0 || best >= err) {
      best = err;
      *alpha = a;
    }
  }
}

LUMO_API void lumo_des_fit(const double *values, uint32_t count, float *alpha, float *beta) {
  if (alpha) *alpha = 0;
  if (beta) *beta = 0;
  if (!values || !count || !alpha || !beta) return;
  float f[18];
  factors(f);
  double best = 0;
  // Beta is the outer loop and alpha the inner one, so 324 pairs are tried.
  for (float b : f) {
    for (float a : f) {
      lumo_des d;
      lumo_des_init(&d, a, b, 0.05f);
      double err = 0;
      for (uint32_t i = 0; i < count; i++) {
        double fc, bd;
        if (lumo_des_add(&d, values[i], &fc, &bd)) err += (fc - values[i]) * (fc - values[i]);
      }
      if (best == 0 || best >= err) {
        best = err;
        *alpha = a;
        *beta = b;
      }
    }
  }
}

LUMO_API int lumo_hw_init(lumo_hw *h, uint16_t season_length, uint8_t additive, double alpha, double beta,
                          double gamma, float significance) {
  // 65535 is refused because the internal length s is season_length + 1 and must fit 16 bits.
  if (!h || season_length == 65535) return -1;
  memset(h, 0, sizeof(*h));
  h->additive = additive;
  h->alpha = alpha;
  h->beta = beta;
  h->gamma = gamma;
  h->z = z_of(significance);
  h->s = static_cast<uint16_t>(season_length + 1);
  // learning holds the first s raw samples; factors holds one seasonal factor per position.
  h->learning = static_cast<uint64_t *>(lumo_calloc(h->s, sizeof(uint64_t)));
  h->factors = static_cast<double *>(lumo_calloc(h->s, sizeof(double)));
  if (!h->learning || !h->factors) {
    lumo_hw_free(h);
    return -1;
  }
  return 0;
}

LUMO_API void lumo_hw_free(lumo_hw *h) {
  if (!h) return;
  lumo_free(h->learning);
  lumo_free(h->factors);
  h->learning = nullptr;
  h->factors = nullptr;
}

LUMO_API void lumo_hw_reset(lumo_hw *h) {
  if (!h) return;
  // Keeps the smoothing factors, the season length and the buffers; the next s samples are learnt
  // again.
  h->count = 0;
  h->block = 0;
  h->sum_a = h->sum_b = h->level = h->trend = 0;
  // The learning buffer comes back for the next season of learning.
  if (!h->learning) h->learning = static_cast<uint64_t *>(lumo_calloc(h->s, sizeof(uint64_t)));
  if (h->learning) memset(h->learning, 0, h->s * sizeof(uint64_t));
  if (h->factors) memset(h->factors, 0, h->s * sizeof(double));
}

LUMO_API int lumo_hw_add(lumo_hw *h, uint64_t value, double *forecast, double *out_band) {
  if (forecast) *forecast = 0;
  if (out_band) *out_band = 0;
  if (!h || !h->factors || !h->s) return 0;
  const double v = static_cast<double>(value);
  if (h->learning) {
    // The first s samples are only stored and return 0 with a zero forecast and band.
    if (h->count < h->s) {
      h->learning[h->count++] = value;
      return 0;
    }
    // On sample s + 1 each factor becomes its learnt sample over the mean: samples 10, 20 and 30
    // give 0.5, 1 and 1.5. The level starts at this sample over the last factor, and freeing the
    // learning buffer ends learning.
    double mean = 0;
    for (uint16_t i = 0; i < h->s; i++) mean += static_cast<double>(h->learning[i]);
    mean /= h->s;
    // An all-zero season uses mean 1, leaving every factor 0.
    if (mean == 0) mean = 1;
    for (uint16_t i = 0; i < h->s; i++) h->factors[i] = static_cast<double>(h->learning[i]) / mean;
    const double last = h->factors[h->s - 1];
    h->level = last != 0 ? v / last : 0;
    h->trend = 0;
    lumo_free(h->learning);
    h->learning = nullptr;
  }
  const uint32_t i = h->count % h->s;
  // The forecast uses the factor and the level plus trend from before this sample's update.
  const double f = h->factors[i], lt = h->level + h->trend;
  double level;
  if (f != 0) {
    level = h->alpha * v / f + (1 - h->alpha) * lt;
    h->trend = h->beta * (level - h->level) + (1 - h->beta) * h->trend;
    h->factors[i] = level != 0 ? h->gamma * v / level + (1 - h->gamma) * f : 0;
  } else {
    // A zero factor keeps the level and this factor at 0 and pulls the trend toward -level.
    level = 0;
    h->trend = h->beta * (0 - h->level) + (1 - h->beta) * h->trend;
    h->factors[i] = 0;
  }
  h->level = level;
  // Additive mode adds the factor to level plus trend; otherwise they multiply.
  const double fc = h->additive ? f + lt : f * lt;
  const double b = band(h, v - fc, h->count, true);
  h->count++;
  if (forecast) *forecast = fc;
  if (out_band) *out_band = b;
  return 1;
}

}  // extern "C"
