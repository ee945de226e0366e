// Fixed-slot caches: one key, one slot (djb2 of the key's bytes), no
// chaining; a new key evicts whatever held its slot. A cache shared through a
// global context takes its mutex around every operation; a module's own cache
// is used by that module's thread only.
#include <pthread.h>

#include <cstring>

#include "lumo_private.h"

namespace {

struct Slot {
  uint64_t key;
  uint32_t word;  // bit 0 valid, bits 1-16 value
  uint32_t time;  // seconds of the caller's clock
};

constexpr const char *kKindNames[LUMO_NUM_LRU_CACHES] = {"ookla",  "bittorrent", "stun",    "tls_cert",
                                                         "mining", "msteams",    "fpc_dns", "signal"};

}  // namespace

struct lumo_lru_cache {
  uint32_t num_entries;
  uint32_t ttl : 31;
  uint32_t shared : 1;
  pthread_mutex_t mutex;  // initialised for shared caches only
  lumo_lru_cache_stats stats;
  Slot *entries;
};

namespace {

class Guard {
 public:
  explicit Guard(lumo_lru_cache *c) : c_(c->shared ? c : nullptr) {
    if (c_) pthread_mutex_lock(&c_->mutex);
  }
  ~Guard() {
    if (c_) pthread_mutex_unlock(&c_->mutex);
  }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;

 private:
  lumo_lru_cache *c_;
};

inline Slot &slot_of(lumo_lru_cache *c, uint64_t key) {
  uint8_t bytes[8];
  memcpy(bytes, &key, 8);
  return c->entries[lumo_djb2_hash(bytes, 8) % c->num_entries];
}

}  // namespace

extern "C" {

LUMO_API lumo_lru_cache *lumo_lru_cache_init(uint32_t num_entries, uint32_t ttl, int shared) {
  if (num_entries == 0) num_entries = 1;
  auto *c = static_cast<lumo_lru_cache *>(lumo_calloc(1, sizeof(lumo_lru_cache)));
  if (!c) return nullptr;
  c->entries = static_cast<Slot *>(lumo_calloc(num_entries, sizeof(Slot)));
  if (!c->entries) {
    lumo_free(c);
    return nullptr;
  }
  c->num_entries = num_entries;
  c->ttl = ttl & 0x7fffffff;
  c->shared = shared ? 1 : 0;
  if (shared && pthread_mutex_init(&c->mutex, nullptr) != 0) {
    lumo_free(c->entries);
    lumo_free(c);
    return nullptr;
  }
  return c;
}

LUMO_API void lumo_lru_cache_free(lumo_lru_cache *c) {
  if (!c) return;
  if (c->shared) pthread_mutex_destroy(&c->mutex);
  lumo_free(c->entries);
  lumo_free(c);
}

LUMO_API int lumo_lru_cache_find(lumo_lru_cache *c, uint64_t key, uint16_t *value, int clear_on_hit,
                                 uint32_t now) {
  if (!c) return 0;
  Guard g(c);
  c->stats.searches++;
  // A cache nothing was ever added to holds no valid slot: its table need
  // not be touched (the bittorrent one spans half a megabyte).
  if (!c->stats.insertions) return 0;
  Slot &s = slot_of(c, key);
  if (!(s.word & 1) || s.key != key) return 0;
  if (now < s.time || (c->ttl && now - s.time > c->ttl)) return 0;
  if (value) *value = static_cast<uint16_t>(s.word >> 1);
  if (clear_on_hit) s.word &= ~1u;
  c->stats.found++;
  return 1;
}

LUMO_API void lumo_lru_cache_add(lumo_lru_cache *c, uint64_t key, uint16_t value, uint32_t now) {
  if (!c) return;
  Guard g(c);
  c->stats.insertions++;
  Slot &s = slot_of(c, key);
  s.key = key;
  s.word = static_cast<uint32_t>(value) << 1 | 1;
  s.time = now;
}

LUMO_API void lumo_lru_cache_get_stats(lumo_lru_cache *c, lumo_lru_cache_stats *out) {
  if (!out) return;
  if (!c) {
    memset(out, 0, sizeof(*out));
    return;
  }
  Guard g(c);
  *out = c->stats;
}

LUMO_API int lumo_get_lru_cache_stats(lumo_global_context *ctx, lumo_detection_module *m, int kind,
                                      lumo_lru_cache_stats *out) {
  if (!out || (!ctx && !m) || kind < 0 || kind >= LUMO_NUM_LRU_CACHES) return -1;
  lumo_lru_cache *c;
  if (m) {
    if (m->cfg.lru[kind].scope == 1) {
      if (!ctx) return -1;
      c = ctx->lru[kind];
    } else {
      c = m->lru[kind];
    }
  } else {
    c = ctx->lru[kind];
  }
  lumo_lru_cache_get_stats(c, out);
  return 0;
}

LUMO_API const char *lumo_lru_cache_type_name(int kind) {
  return (kind >= 0 && kind < LUMO_NUM_LRU_CACHES) ? kKindNames[kind] : "unknown";
}

}  // extern "C"
