/*
 * Implements the duplicate table declared in inplace2.h as a power-of-two array probed linearly
 * from hash & mask. One call both looks for a live entry with the same hash and stores or renews
 * that hash in the same pass, clearing expired entries at the tail of the run as it goes.
 * twinsieve_hash supplies the 64-bit hashes, using one random key per process that is built on
 * first use.
 */
#include "inplace2.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "highwayhash/c_bindings.h"

namespace {

constexpr uint64_t kNone = ~uint64_t(0);

struct HashKey {
  uint64_t key[4];
  // Fills the key from getrandom, retrying after EINTR and after short reads; any other error ends
  // the loop and falls through to the clock mix below.
  HashKey() {
    size_t got = 0;
    while (got < sizeof key) {
      ssize_t n = getrandom(reinterpret_cast<char *>(key) + got, sizeof key - got, 0);
      if (n > 0) got += (size_t)n;
      else if (n < 0 && errno != EINTR) break;
    }
    if (got < sizeof key) {
      // No entropy source: still differ from run to run.
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      key[0] ^= (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15ull;
      key[1] ^= (uint64_t)(uintptr_t)&ts;
    }
  }
};

const HashKey &hash_key() {
  static const HashKey k;
  return k;
}

}  // namespace

extern "C" {

inplace2_table *inplace2_alloc(uint64_t buckets) {
  uint64_t count = 1;
  while (count < buckets) {
    // Doubling stops once count passes 2^58, so count cannot wrap to zero; for example, buckets
    // 1000 gives count 1024.
    if (count > (uint64_t(1) << 58)) return nullptr;
    count <<= 1;
  }
  const size_t bytes = sizeof(inplace2_table) + count * sizeof(inplace2_entry);
  auto *t = static_cast<inplace2_table *>(malloc(bytes));
  if (!t) return nullptr;
  // Every page written now: the first packets must not wait for the kernel
  // to find (and maybe compact) memory for the table.
  memset(t, 0, bytes);
  t->count = count;
  t->mask = count - 1;
  return t;
}

void inplace2_free(inplace2_table *table) { free(table); }

void inplace2_clear_run(inplace2_table *t, uint64_t from, uint64_t to) {
  uint64_t i = from & t->mask;
  // At most count steps are taken; from == to clears a single entry.
  for (uint64_t n = 0; n < t->count; n++) {
    t->entries[i].marker = 0;
    if (i == (to & t->mask)) break;
    i = (i + 1) & t->mask;
  }
}

int inplace2_check_insert(inplace2_table *t, uint64_t hash, uint64_t now, uint64_t expiry, uint64_t marker) {
  if (t->count == 0) return -1;
  uint64_t i = hash & t->mask;
  if (t->entries[i].marker == 0) {
    t->entries[i] = {marker, expiry, hash};
    return 0;
  }
  int result = 0;
  // chosen is the first slot on the run that is free, holds the same hash or has expired.
  // expired_from marks where a tail of expired entries after chosen begins, and any live entry
  // resets it.
  uint64_t chosen = kNone, expired_from = kNone, last = i;
  for (uint64_t n = 0; n < t->count; n++, i = (i + 1) & t->mask) {
    const inplace2_entry &e = t->entries[i];
    if (e.marker == 0) {
      if (chosen == kNone) chosen = i;
      break;
    }
    if (e.hash == hash && e.expiry >= now) result = 1;
    if (chosen == kNone) {
      if (e.hash == hash || e.expiry <= now) chosen = i;
    } else if (e.expiry <= now) {
      if (expired_from == kNone) expired_from = i;
    } else {
      expired_from = kNone;
    }
    last = i;
  }
  if (chosen == kNone) return -1;
  // Expired entries at the end of the run: nothing behind them needs them.
  if (expired_from != kNone) inplace2_clear_run(t, expired_from, last);
  t->entries[chosen] = {marker, expiry, hash};
  return result;
}

uint64_t twinsieve_hash(const void *data, size_t len) {
  return HighwayHash64(hash_key().key, static_cast<const char *>(data), len);
}

}  // extern "C"
