// Fixed-length histograms with 8- to 64-bit counters: percentages, text,
// Euclidean distance and a k-means style grouping.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "lumo_private.h"

namespace {

// An unknown family gives 0, which makes usable reject the bins.
size_t width(uint32_t family) {
  switch (family) {
    case LUMO_BINS_8:
      return 1;
    case LUMO_BINS_16:
      return 2;
    case LUMO_BINS_32:
      return 4;
    case LUMO_BINS_64:
      return 8;
    default:
      return 0;
  }
}

uint64_t read(const lumo_bins *b, uint16_t i) {
  switch (b->family) {
    case LUMO_BINS_8:
      return static_cast<const uint8_t *>(b->counters)[i];
    case LUMO_BINS_16:
      return static_cast<const uint16_t *>(b->counters)[i];
    case LUMO_BINS_32:
      return static_cast<const uint32_t *>(b->counters)[i];
    default:
      return static_cast<const uint64_t *>(b->counters)[i];
  }
}

// Values are cut to the counter width, so adding 10 to an 8-bit counter holding 250 leaves 4.
void write(lumo_bins *b, uint16_t i, uint64_t v) {
  switch (b->family) {
    case LUMO_BINS_8:
      static_cast<uint8_t *>(b->counters)[i] = static_cast<uint8_t>(v);
      break;
    case LUMO_BINS_16:
      static_cast<uint16_t *>(b->counters)[i] = static_cast<uint16_t>(v);
      break;
    case LUMO_BINS_32:
      static_cast<uint32_t *>(b->counters)[i] = static_cast<uint32_t>(v);
      break;
    default:
      static_cast<uint64_t *>(b->counters)[i] = v;
      break;
  }
}

bool usable(const lumo_bins *b) { return b && b->counters && b->num_bins && width(b->family); }
// A slot past the end goes to the last bin: slot 9 of 4 bins becomes slot 3.
uint16_t clamp(const lumo_bins *b, uint16_t slot) { return slot < b->num_bins ? slot : b->num_bins - 1; }

}  // namespace

extern "C" {

// Zeroes the struct without freeing earlier counters. An unknown family or zero bins returns 0 but
// leaves no counters, so every later call ignores these bins.
LUMO_API int lumo_bins_init(lumo_bins *b, uint32_t family, uint16_t num_bins) {
  if (!b) return -1;
  memset(b, 0, sizeof(*b));
  b->is_empty = 1;
  b->num_bins = num_bins;
  b->family = family;
  const size_t w = width(family);
  if (!w || !num_bins) return 0;
  b->counters = lumo_calloc(num_bins, w);
  return b->counters ? 0 : -1;
}

LUMO_API void lumo_bins_free(lumo_bins *b) {
  if (!b) return;
  lumo_free(b->counters);
  // Only the counters are freed; the struct itself stays with the caller.
  b->counters = nullptr;
}

LUMO_API lumo_bins *lumo_bins_clone(const lumo_bins *b) {
  if (!usable(b)) return nullptr;
  auto *c = static_cast<lumo_bins *>(lumo_malloc(sizeof(lumo_bins)));
  if (!c) return nullptr;
  *c = *b;
  c->counters = lumo_memdup(b->counters, b->num_bins * width(b->family));
  if (!c->counters) {
    lumo_free(c);
    return nullptr;
  }
  return c;
}

// Unlike inc, set leaves is_empty as it was.
LUMO_API void lumo_bins_set(lumo_bins *b, uint16_t slot, uint64_t value) {
  if (usable(b)) write(b, clamp(b, slot), value);
}

LUMO_API void lumo_bins_inc(lumo_bins *b, uint16_t slot, uint64_t value) {
  if (!usable(b)) return;
  slot = clamp(b, slot);
  write(b, slot, read(b, slot) + value);
  b->is_empty = 0;
}

LUMO_API uint64_t lumo_bins_get(const lumo_bins *b, uint16_t slot) { return usable(b) ? read(b, clamp(b, slot)) : 0; }

LUMO_API void lumo_bins_reset(lumo_bins *b) {
  if (!b) return;
  b->is_empty = 1;
  if (usable(b)) memset(b->counters, 0, b->num_bins * width(b->family));
}

// Each counter becomes its percentage of the sum, rounded down, so counts 1, 1, 1 become 33, 33,
// 33. Widths below 64 bits are multiplied in 32 bits.
LUMO_API void lumo_bins_normalize(lumo_bins *b) {
  if (!usable(b) || b->is_empty) return;
  uint32_t sum = 0;
  for (uint16_t i = 0; i < b->num_bins; i++) sum += static_cast<uint32_t>(read(b, i));
  if (!sum) return;
  for (uint16_t i = 0; i < b->num_bins; i++) {
    if (b->family == LUMO_BINS_64)
      write(b, i, read(b, i) * 100 / sum);
    else
      write(b, i, static_cast<uint32_t>(read(b, i)) * 100u / sum);
  }
}

LUMO_API char *lumo_bins_print(lumo_bins *b, uint8_t normalize, char *buffer, size_t size) {
  if (!buffer || !size) return buffer;
  buffer[0] = '\0';
  if (!usable(b)) return buffer;
  // Normalising changes the caller's counters in place.
  if (normalize) lumo_bins_normalize(b);
  size_t used = 0;
  for (uint16_t i = 0; i < b->num_bins; i++) {
    int n = snprintf(buffer + used, size - used, "%s%llu", i ? "," : "", static_cast<unsigned long long>(read(b, i)));
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      buffer[used] = '\0';  // a piece that does not fit is left out whole
      break;
    }
    used += static_cast<size_t>(n);
  }
  return buffer;
}

// Returns -1 when the bin counts differ and 0 when either side has no counters. With a non-zero
// threshold, it returns -2 as soon as the squared sum exceeds threshold². Differences of 3 and 4
// against a threshold of 5 sum to 25, which is not above 25, so the result is 5.
LUMO_API float lumo_bins_distance(lumo_bins *a, lumo_bins *b, uint8_t normalize, float threshold) {
  if (!a || !b || a->num_bins != b->num_bins) return -1;
  if (!usable(a) || !usable(b)) return 0;
  if (normalize) {
    lumo_bins_normalize(a);
    lumo_bins_normalize(b);
  }
  const double limit = static_cast<double>(threshold) * threshold;
  double sum = 0;
  for (uint16_t i = 0; i < a->num_bins; i++) {
    const uint32_t x = static_cast<uint32_t>(read(a, i)), y = static_cast<uint32_t>(read(b, i));
    const double d = x > y ? x - y : y - x;
    sum += d * d;
    if (threshold != 0 && sum > limit) return -2;
  }
  return static_cast<float>(sqrt(sum));
}

LUMO_API int lumo_bins_cluster(lumo_bins *bins, uint16_t count, uint16_t clusters, uint16_t *ids,
                               lumo_bins *centroids) {
  if (!bins || !count || !ids || !clusters) return -1;
  // k is the smallest of count, clusters and 128.
  uint16_t k = count < clusters ? count : clusters;
  if (k > 128) k = 128;
  // A generator of our own, per thread: the process-wide one belongs to the
  // caller, and calls in the same second still start differently.
  thread_local std::minstd_rand rng(std::random_device{}());

  // Without caller centroids, k own 32-bit centroids are made with the first bin's length; caller
  // centroids must hold at least k entries.
  lumo_bins own[128];
  lumo_bins *c = centroids;
  if (!c) {
    for (uint16_t i = 0; i < k; i++) {
      if (lumo_bins_init(&own[i], LUMO_BINS_32, bins[0].num_bins) != 0) {
        // The failed entry's counters are null, so freeing it is harmless.
        for (uint16_t j = 0; j <= i; j++) lumo_bins_free(&own[j]);
        return -2;
      }
    }
    c = own;
  }
  uint32_t members[128] = {};
  for (uint16_t i = 0; i < count; i++) {
    // Every bin starts in a random cluster, and members tracks each cluster's size.
    ids[i] = static_cast<uint16_t>(rng() % k);
    members[ids[i]]++;
  }
  for (int round = 0; round < 25; round++) {
    // Each round rebuilds every centroid as the sum of its members' counters, then turns it into
    // percentages.
    for (uint16_t j = 0; j < k; j++) lumo_bins_reset(&c[j]);
    for (uint16_t i = 0; i < count; i++) {
      if (!usable(&bins[i])) continue;
      for (uint16_t slot = 0; slot < bins[i].num_bins && slot < c[ids[i]].num_bins; slot++)
        lumo_bins_inc(&c[ids[i]], slot, read(&bins[i], slot));
    }
    for (uint16_t j = 0; j < k; j++) lumo_bins_normalize(&c[j]);
    uint32_t moves = 0;
    for (uint16_t i = 0; i < count; i++) {
      float best = 1e11f;
      uint16_t chosen = ids[i];
      for (uint16_t j = 0; j < k; j++) {
        if (c[j].is_empty) continue;
        const float d = lumo_bins_distance(&bins[i], &c[j], 0, 0);
        if (d >= 0 && d < best) {
          best = d;
          chosen = j;
        }
      }
      // A bin stays put when its centroid is non-empty, shared, and as close as the best one, so
      // ties never cause a move.
      if (!c[ids[i]].is_empty && members[ids[i]] > 1 &&
          best == lumo_bins_distance(&bins[i], &c[ids[i]], 0, 0))
        continue;
      if (chosen != ids[i]) {
        members[ids[i]]--;
        members[chosen]++;
        ids[i] = chosen;
        moves++;
      }
    }
    // The grouping stops before 25 rounds once a round moves no bin.
    if (!moves) break;
  }
  if (c == own)
    for (uint16_t j = 0; j < k; j++) lumo_bins_free(&own[j]);
  return 0;
}

}  // extern "C"
