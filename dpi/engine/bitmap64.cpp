// 64-bit bitmaps over the 32-bit roaring bitmaps of libroaring: one 32-bit
// bitmap per distinct high half of the values, kept sorted by that half.
// Serialization writes the portable 64-bit layout (8-byte bucket count, then
// per bucket a 4-byte key and a portable 32-bit bitmap). libroaring allocates
// the buckets' contents itself, so that memory is not counted by
// lumo_get_total_allocated.
#include <roaring/roaring.h>

#include <cstring>

#include "lumo_private.h"

namespace {

// One bucket: high is the shared upper 32 bits of its values, and low holds their lower 32 bits in
// a roaring bitmap that the bucket owns and frees.
struct Bucket {
  uint32_t high;
  roaring_bitmap_t *low;
};

// Smallest portable 32-bit bitmap: cookie and container count.
constexpr size_t kMinPortable = 8;
// Low 16 bits of a portable bitmap's first word: 12347 marks the layout with run containers, with
// the container count in the upper 16 bits; 12346 must be the whole word and is followed by a
// 4-byte count.
constexpr uint32_t kCookieNoRuns = 12346, kCookieRuns = 12347;
// Run-layout bitmaps with fewer containers than this carry no offset table.
constexpr uint32_t kNoOffsetThreshold = 4;
// Non-run containers of up to this many values are stored as sorted 16-bit arrays; larger ones are
// 8192-byte bitsets.
constexpr uint32_t kArrayMax = 4096;

}  // namespace

// Keys in buckets strictly ascend by high, with no duplicates, so lookups can bisect; count slots
// are in use out of capacity slots obtained from lumo_realloc.
struct lumo_bitmap64 {
  uint32_t count;
  uint32_t capacity;
  Bucket *buckets;
};

// Walks b bucket by bucket: bucket is the current index and started tells whether it has been set
// up for that bucket; b is read on every call, so it must stay allocated while the iterator is
// used.
struct lumo_bitmap64_iterator {
  const lumo_bitmap64 *b;
  uint32_t bucket;
  bool started;
  roaring_uint32_iterator_t it;
};

namespace {

// Index of the first bucket whose key is not below high.
uint32_t lower_bound(const lumo_bitmap64 *b, uint32_t high) {
  // Example: with keys {1, 5, 9}, high 5 returns 1, high 6 returns 2 and high 10 returns 3
  // (count), which callers treat as absent or as the append position.
  uint32_t lo = 0, hi = b->count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (b->buckets[mid].high < high)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Null unless some bucket has exactly this key.
roaring_bitmap_t *find_bucket(const lumo_bitmap64 *b, uint32_t high) {
  uint32_t i = lower_bound(b, high);
  return (i < b->count && b->buckets[i].high == high) ? b->buckets[i].low : nullptr;
}

// Inserts an empty bucket (or the given bitmap) for high; null when out of memory.
roaring_bitmap_t *insert_bucket(lumo_bitmap64 *b, uint32_t high, roaring_bitmap_t *low) {
  uint32_t i = lower_bound(b, high);
  // An existing bucket is returned as is; the callers that pass their own bitmap (copy and
  // deserialize) pass only keys that are not present yet.
  if (i < b->count && b->buckets[i].high == high) return b->buckets[i].low;
  if (b->count == b->capacity) {
    // Capacity grows 0, 4, 8, 16 and so on, so a run of appends takes amortised constant time.
    uint32_t cap = b->capacity ? b->capacity * 2 : 4;
    auto *grown = static_cast<Bucket *>(lumo_realloc(b->buckets, cap * sizeof(Bucket)));
    if (!grown) return nullptr;
    b->buckets = grown;
    b->capacity = cap;
  }
  if (!low) low = roaring_bitmap_create();
  if (!low) return nullptr;
  // Shifts the tail up one slot to keep the keys sorted; for an append, i equals count and nothing
  // moves.
  memmove(b->buckets + i + 1, b->buckets + i, (b->count - i) * sizeof(Bucket));
  b->buckets[i] = {high, low};
  b->count++;
  return low;
}

// Compacts in place, freeing buckets whose bitmap is empty and keeping the rest in order;
// operations that may empty a bucket end with this call.
void drop_empty(lumo_bitmap64 *b) {
  uint32_t w = 0;
  for (uint32_t r = 0; r < b->count; r++) {
    if (roaring_bitmap_is_empty(b->buckets[r].low))
      roaring_bitmap_free(b->buckets[r].low);
    else
      b->buckets[w++] = b->buckets[r];
  }
  b->count = w;
}

// memcpy reads from any alignment; the bytes are taken in host order.
inline uint32_t get_le32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline uint16_t get_le16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Size of the portable 32-bit bitmap at p, or 0 when it is not a sound one
// within `left` bytes. libroaring's own bounded reader still trusts some of
// what it reads (container kinds, run counts), so every container is checked
// here first: sizes within the bytes present, keys ascending, array values
// and runs ascending without overlap, and each container holding exactly the
// cardinality its header gives.
size_t portable32_size(const uint8_t *p, size_t left) {
  if (left < kMinPortable) return 0;
  uint32_t cookie = get_le32(p);
  size_t at = 4;
  uint32_t count;
  const uint8_t *run_bits = nullptr;
  bool runs = (cookie & 0xffff) == kCookieRuns;
  if (runs) {
    // The stored value is one less than the number of containers; in the (count + 7) / 8 bytes
    // that follow, a set bit k marks container k as a run container.
    count = (cookie >> 16) + 1;
    size_t bitset = (count + 7) / 8;
    if (left - at < bitset) return 0;
    run_bits = p + at;
    at += bitset;
  } else if (cookie == kCookieNoRuns) {
    count = get_le32(p + at);
    at += 4;
    // Keys are 16-bit, so more than 65536 containers cannot be sound.
    if (count > 65536) return 0;
  } else {
    return 0;
  }
  // Dividing the remaining bytes, rather than multiplying count, keeps the check free of overflow;
  // each container has a 4-byte header holding its key and its cardinality minus one.
  if ((left - at) / 4 < count) return 0;
  const uint8_t *header = p + at;
  at += 4 * static_cast<size_t>(count);
  // The offset table takes 4 bytes per container and is skipped unchecked; a run-layout bitmap
  // with 3 containers has none.
  if (!runs || count >= kNoOffsetThreshold) {
    if ((left - at) / 4 < count) return 0;
    at += 4 * static_cast<size_t>(count);
  }
  int prev_key = -1;
  for (uint32_t k = 0; k < count; k++) {
    int key = get_le16(header + 4 * k);
    // The stored cardinality is one less, so card ranges from 1 to 65536.
    uint32_t card = get_le16(header + 4 * k + 2) + 1u;
    if (key <= prev_key) return 0;
    prev_key = key;
    // Run container: a 2-byte run count n, then n pairs of start and length, each covering start
    // through start + length.
    if (run_bits && (run_bits[k / 8] & (1u << (k % 8)))) {
      if (left - at < 2) return 0;
      uint32_t n = get_le16(p + at);
      at += 2;
      if ((left - at) / 4 < n || n == 0) return 0;
      uint32_t total = 0;
      int64_t prev_end = -2;
      for (uint32_t r = 0; r < n; r++) {
        uint32_t start = get_le16(p + at + 4 * r), len = get_le16(p + at + 4 * r + 2);
        // Runs must stay within 16 bits and leave a gap: after a run over 10..12, prev_end is 12
        // and the next start must be at least 14; prev_end starts at -2 so a first run may start
        // at 0.
        if (start + len > 0xffff || static_cast<int64_t>(start) <= prev_end + 1) return 0;
        prev_end = start + len;
        total += len + 1;
      }
      if (total != card) return 0;
      at += 4 * static_cast<size_t>(n);
    } else if (card <= kArrayMax) {
      if ((left - at) / 2 < card) return 0;
      int prev = -1;
      for (uint32_t i = 0; i < card; i++) {
        int v = get_le16(p + at + 2 * i);
        if (v <= prev) return 0;
        prev = v;
      }
      at += 2 * static_cast<size_t>(card);
    } else {
      // Bitset container: 1024 64-bit words covering all 65536 low values, whose set bits must add
      // up to card.
      if (left - at < 8192) return 0;
      uint32_t bits = 0;
      for (size_t w = 0; w < 1024; w++) {
        uint64_t word;
        memcpy(&word, p + at + 8 * w, 8);
        bits += static_cast<uint32_t>(__builtin_popcountll(word));
      }
      if (bits != card) return 0;
      at += 8192;
    }
  }
  // The bitmap's total size, which is also the offset from p where the next bucket begins.
  return at;
}

inline void put_le32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
inline void put_le64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
inline uint64_t get_le64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

}  // namespace

extern "C" {

LUMO_API lumo_bitmap64 *lumo_bitmap64_alloc(void) {
  // Zeroed, so it starts with no buckets, capacity 0 and a null array.
  return static_cast<lumo_bitmap64 *>(lumo_calloc(1, sizeof(lumo_bitmap64)));
}

LUMO_API void lumo_bitmap64_free(lumo_bitmap64 *b) {
  if (!b) return;
  // Frees each owned bucket bitmap, then the array, then the struct; null is ignored.
  for (uint32_t i = 0; i < b->count; i++) roaring_bitmap_free(b->buckets[i].low);
  lumo_free(b->buckets);
  lumo_free(b);
}

LUMO_API lumo_bitmap64 *lumo_bitmap64_copy(const lumo_bitmap64 *b) {
  if (!b) return nullptr;
  lumo_bitmap64 *c = lumo_bitmap64_alloc();
  if (!c) return nullptr;
  // Source keys are sorted and distinct, so each insert appends; on any failure the partial copy
  // is freed and null is returned.
  for (uint32_t i = 0; i < b->count; i++) {
    roaring_bitmap_t *low = roaring_bitmap_copy(b->buckets[i].low);
    if (!low || !insert_bucket(c, b->buckets[i].high, low)) {
      if (low) roaring_bitmap_free(low);
      lumo_bitmap64_free(c);
      return nullptr;
    }
  }
  return c;
}

LUMO_API uint64_t lumo_bitmap64_cardinality(const lumo_bitmap64 *b) {
  uint64_t n = 0;
  if (b)
    for (uint32_t i = 0; i < b->count; i++) n += roaring_bitmap_get_cardinality(b->buckets[i].low);
  return n;
}

// Example: value 0x0000000500000003 goes to bucket 5 as low value 3; a missing bucket is created,
// and if that fails the value is silently not added.
LUMO_API void lumo_bitmap64_set(lumo_bitmap64 *b, uint64_t value) {
  if (!b) return;
  roaring_bitmap_t *low = insert_bucket(b, static_cast<uint32_t>(value >> 32), nullptr);
  if (low) roaring_bitmap_add(low, static_cast<uint32_t>(value));
}

LUMO_API void lumo_bitmap64_unset(lumo_bitmap64 *b, uint64_t value) {
  if (!b) return;
  roaring_bitmap_t *low = find_bucket(b, static_cast<uint32_t>(value >> 32));
  if (!low) return;
  roaring_bitmap_remove(low, static_cast<uint32_t>(value));
  // Drops the bucket once its last value is gone, so no empty bucket survives an unset.
  if (roaring_bitmap_is_empty(low)) drop_empty(b);
}

LUMO_API int lumo_bitmap64_isset(const lumo_bitmap64 *b, uint64_t value) {
  if (!b) return 0;
  roaring_bitmap_t *low = find_bucket(b, static_cast<uint32_t>(value >> 32));
  return low && roaring_bitmap_contains(low, static_cast<uint32_t>(value));
}

// A null bitmap has cardinality 0 and so counts as empty.
LUMO_API int lumo_bitmap64_is_empty(const lumo_bitmap64 *b) { return lumo_bitmap64_cardinality(b) == 0; }

LUMO_API int lumo_bitmap64_optimize(lumo_bitmap64 *b) {
  bool runs = false;
  if (b)
    for (uint32_t i = 0; i < b->count; i++) runs = roaring_bitmap_run_optimize(b->buckets[i].low) || runs;
  return runs;
}

LUMO_API void lumo_bitmap64_and_inplace(lumo_bitmap64 *a, const lumo_bitmap64 *b) {
  if (!a || !b) return;
  // Buckets of a with no counterpart in b are cleared, and buckets of b missing from a are
  // ignored; drop_empty then removes whatever was emptied.
  for (uint32_t i = 0; i < a->count; i++) {
    roaring_bitmap_t *other = find_bucket(b, a->buckets[i].high);
    if (other)
      roaring_bitmap_and_inplace(a->buckets[i].low, other);
    else
      roaring_bitmap_clear(a->buckets[i].low);
  }
  drop_empty(a);
}

LUMO_API void lumo_bitmap64_andnot_inplace(lumo_bitmap64 *a, const lumo_bitmap64 *b) {
  if (!a || !b) return;
  // Only buckets present in both bitmaps are touched.
  for (uint32_t i = 0; i < a->count; i++)
    if (roaring_bitmap_t *other = find_bucket(b, a->buckets[i].high))
      roaring_bitmap_andnot_inplace(a->buckets[i].low, other);
  drop_empty(a);
}

LUMO_API void lumo_bitmap64_or_inplace(lumo_bitmap64 *a, const lumo_bitmap64 *b) {
  if (!a || !b) return;
  for (uint32_t i = 0; i < b->count; i++) {
    // Buckets of b missing from a are first created empty; if that allocation fails, that bucket
    // of b is skipped.
    roaring_bitmap_t *mine = insert_bucket(a, b->buckets[i].high, nullptr);
    if (mine) roaring_bitmap_or_inplace(mine, b->buckets[i].low);
  }
  drop_empty(a);
}

LUMO_API void lumo_bitmap64_xor_inplace(lumo_bitmap64 *a, const lumo_bitmap64 *b) {
  if (!a || !b) return;
  for (uint32_t i = 0; i < b->count; i++) {
    roaring_bitmap_t *mine = insert_bucket(a, b->buckets[i].high, nullptr);
    if (mine) roaring_bitmap_xor_inplace(mine, b->buckets[i].low);
  }
  // xor can cancel every value of a bucket; drop_empty removes such buckets.
  drop_empty(a);
}

LUMO_API lumo_bitmap64 *lumo_bitmap64_and(const lumo_bitmap64 *a, const lumo_bitmap64 *b) {
  // If the copy fails it yields null, the in-place call ignores null, and the result is null.
  lumo_bitmap64 *r = lumo_bitmap64_copy(a);
  lumo_bitmap64_and_inplace(r, b);
  return r;
}

LUMO_API lumo_bitmap64 *lumo_bitmap64_or(const lumo_bitmap64 *a, const lumo_bitmap64 *b) {
  lumo_bitmap64 *r = lumo_bitmap64_copy(a);
  lumo_bitmap64_or_inplace(r, b);
  return r;
}

LUMO_API size_t lumo_bitmap64_serialize(const lumo_bitmap64 *b, uint8_t **out) {
  if (!b || !out) return 0;
  *out = nullptr;
  // First pass sizes the buffer: 8 bytes for the bucket count, plus a 4-byte key and the portable
  // size for each non-empty bucket; empty buckets are neither counted nor written.
  size_t total = 8;
  uint64_t buckets = 0;
  for (uint32_t i = 0; i < b->count; i++) {
    if (roaring_bitmap_is_empty(b->buckets[i].low)) continue;
    total += 4 + roaring_bitmap_portable_size_in_bytes(b->buckets[i].low);
    buckets++;
  }
  auto *buf = static_cast<uint8_t *>(lumo_malloc(total));
  if (!buf) return 0;
  put_le64(buf, buckets);
  size_t at = 8;
  for (uint32_t i = 0; i < b->count; i++) {
    if (roaring_bitmap_is_empty(b->buckets[i].low)) continue;
    put_le32(buf + at, b->buckets[i].high);
    at += 4;
    at += roaring_bitmap_portable_serialize(b->buckets[i].low, reinterpret_cast<char *>(buf + at));
  }
  *out = buf;
  // Returns the number of bytes written and hands *out a lumo_malloc buffer; an empty bitmap gives
  // 8 bytes holding a count of 0.
  return at;
}

// Every length is checked against what remains before it is used; each
// bucket is checked whole (portable32_size) before libroaring's bounded
// reader builds it. Keys must ascend, as the writer leaves them.
LUMO_API lumo_bitmap64 *lumo_bitmap64_deserialize(const uint8_t *buf, size_t length) {
  if (!buf || length < 8) return nullptr;
  uint64_t buckets = get_le64(buf);
  size_t at = 8;
  // Each bucket needs at least 12 bytes, so a count that cannot fit is refused before any
  // allocation; with length 32, at most 2 buckets pass.
  if (buckets > (length - at) / (4 + kMinPortable)) return nullptr;
  lumo_bitmap64 *b = lumo_bitmap64_alloc();
  if (!b) return nullptr;
  for (uint64_t k = 0; k < buckets; k++) {
    if (length - at < 4 + kMinPortable) goto bad;
    {
      uint32_t high = get_le32(buf + at);
      at += 4;
      // Keys must strictly ascend, so each insert_bucket appends and never meets an existing key.
      if (b->count && high <= b->buckets[b->count - 1].high) goto bad;
      const char *p = reinterpret_cast<const char *>(buf + at);
      size_t size = portable32_size(buf + at, length - at);
      // libroaring's own size computation must agree with the checked size before its reader runs.
      if (size == 0 || roaring_bitmap_portable_deserialize_size(p, size) != size) goto bad;
      roaring_bitmap_t *low = roaring_bitmap_portable_deserialize_safe(p, size);
      if (!low) goto bad;
      if (!insert_bucket(b, high, low)) {
        roaring_bitmap_free(low);
        goto bad;
      }
      at += size;
    }
  }
  return b;
// Each failure path frees everything built so far.
bad:
  lumo_bitmap64_free(b);
  return nullptr;
}

LUMO_API lumo_bitmap64_iterator *lumo_bitmap64_iterator_new(const lumo_bitmap64 *b) {
  if (!b) return nullptr;
  // Zeroed, so it starts at bucket 0, not yet started.
  auto *it = static_cast<lumo_bitmap64_iterator *>(lumo_calloc(1, sizeof(lumo_bitmap64_iterator)));
  if (it) it->b = b;
  return it;
}

LUMO_API int lumo_bitmap64_iterator_next(lumo_bitmap64_iterator *it, uint64_t *value) {
  if (!it) return 0;
  while (it->bucket < it->b->count) {
    if (!it->started) {
      // A bucket's roaring iterator is set up lazily, on the first call that reaches that bucket.
      roaring_init_iterator(it->b->buckets[it->bucket].low, &it->it);
      it->started = true;
    }
    if (it->it.has_value) {
      // Example: bucket key 2 with low value 7 gives 0x0000000200000007; value may be null, in
      // which case the call only steps.
      if (value) *value = static_cast<uint64_t>(it->b->buckets[it->bucket].high) << 32 | it->it.current_value;
      roaring_advance_uint32_iterator(&it->it);
      return 1;
    }
    // An exhausted bucket moves the walk to the next one; once past the last bucket, every call
    // returns 0.
    it->bucket++;
    it->started = false;
  }
  return 0;
}

LUMO_API void lumo_bitmap64_iterator_free(lumo_bitmap64_iterator *it) { lumo_free(it); }

}  // extern "C"
