// Least-recently-used set of byte strings: hash buckets for lookup and a
// recency list for eviction. Used by its module's thread only.
#include <cstring>

#include "lumo_private.h"

namespace {

// One cached key. Its two links place it in the recency list, which runs from newest to oldest.
struct Node {
  uint8_t *key;  // owned copy
  uint32_t length;
  Node *newer;
  Node *older;
};

// A bucket entry pointing at its node; the buckets chain these entries, not the nodes themselves.
struct ChainEntry {
  Node *node;
  ChainEntry *next;
};

}  // namespace

struct lumo_key_cache {
  uint32_t count;
  // Serves both as the bucket count and as the most keys held at once.
  uint32_t size;
  Node *newest;
  Node *oldest;
  ChainEntry **buckets;
};

namespace {

inline ChainEntry **bucket(lumo_key_cache *c, const uint8_t *key, uint32_t length) {
  // The modulo keeps the index below size, which lumo_key_cache_new ensures is at least 1.
  return &c->buckets[lumo_key_cache_hash(key, length) % c->size];
}

inline bool same(const Node *n, const uint8_t *key, uint32_t length) {
  return n->length == length && memcmp(n->key, key, length) == 0;
}

// The link to the chain entry of the key, or null.
ChainEntry **find_link(lumo_key_cache *c, const uint8_t *key, uint32_t length) {
  // Returning the link itself lets drop unlink the entry in place.
  for (ChainEntry **link = bucket(c, key, length); *link; link = &(*link)->next)
    if (same((*link)->node, key, length)) return link;
  return nullptr;
}

// Repairs both neighbours, or moves the list's newest or oldest end when n sat there.
void unlink_recency(lumo_key_cache *c, Node *n) {
  if (n->newer)
    n->newer->older = n->older;
  else
    c->newest = n->older;
  if (n->older)
    n->older->newer = n->newer;
  else
    c->oldest = n->newer;
  n->newer = n->older = nullptr;
}

void link_newest(lumo_key_cache *c, Node *n) {
  n->older = c->newest;
  n->newer = nullptr;
  if (c->newest) c->newest->newer = n;
  c->newest = n;
  // The first node put into an empty list is also its oldest.
  if (!c->oldest) c->oldest = n;
}

void touch(lumo_key_cache *c, Node *n) {
  if (c->newest == n) return;
  unlink_recency(c, n);
  link_newest(c, n);
}

void drop(lumo_key_cache *c, ChainEntry **link) {
  ChainEntry *e = *link;
  *link = e->next;
  unlink_recency(c, e->node);
  lumo_free(e->node->key);
  lumo_free(e->node);
  lumo_free(e);
  c->count--;
}

}  // namespace

extern "C" {

LUMO_API lumo_key_cache *lumo_key_cache_new(uint32_t size) {
  if (size == 0) return nullptr;
  auto *c = static_cast<lumo_key_cache *>(lumo_calloc(1, sizeof(lumo_key_cache)));
  if (!c) return nullptr;
  c->buckets = static_cast<ChainEntry **>(lumo_calloc(size, sizeof(ChainEntry *)));
  if (!c->buckets) {
    lumo_free(c);
    return nullptr;
  }
  c->size = size;
  return c;
}

LUMO_API int lumo_key_cache_add(lumo_key_cache *c, const uint8_t *key, uint32_t length) {
  if (!c || !key || length == 0) return 2;
  // A key already held is only moved to newest, and no copy is made.
  if (ChainEntry **link = find_link(c, key, length)) {
    touch(c, (*link)->node);
    return 0;
  }
  auto *n = static_cast<Node *>(lumo_calloc(1, sizeof(Node)));
  auto *e = static_cast<ChainEntry *>(lumo_calloc(1, sizeof(ChainEntry)));
  auto *copy = static_cast<uint8_t *>(lumo_malloc(length));
  // Returns 2 for bad arguments, 4 when an allocation fails, with nothing evicted then, and 0
  // otherwise.
  if (!n || !e || !copy) {
    lumo_free(n);
    lumo_free(e);
    lumo_free(copy);
    return 4;
  }
  memcpy(copy, key, length);
  n->key = copy;
  n->length = length;
  e->node = n;
  // At capacity, the oldest key is dropped before the new one goes in. Keys are unique, so looking
  // up its own key finds exactly that node.
  if (c->count >= c->size) drop(c, find_link(c, c->oldest->key, c->oldest->length));
  ChainEntry **head = bucket(c, key, length);
  e->next = *head;
  *head = e;
  link_newest(c, n);
  c->count++;
  return 0;
}

// Returns 1 when the key is present, which also makes it newest, 0 when absent, and 2 for bad
// arguments.
LUMO_API int lumo_key_cache_contains(lumo_key_cache *c, const uint8_t *key, uint32_t length) {
  if (!c || !key || length == 0) return 2;
  ChainEntry **link = find_link(c, key, length);
  if (!link) return 0;
  touch(c, (*link)->node);
  return 1;
}

LUMO_API int lumo_key_cache_remove(lumo_key_cache *c, const uint8_t *key, uint32_t length) {
  if (!c || !key || length == 0) return 2;
  ChainEntry **link = find_link(c, key, length);
  // Returns 3 for a key that is not held.
  if (!link) return 3;
  drop(c, link);
  return 0;
}

LUMO_API void lumo_key_cache_free(lumo_key_cache *c) {
  if (!c) return;
  // Walking the buckets reaches every node once, so the recency list is not needed here.
  for (uint32_t b = 0; b < c->size; b++) {
    for (ChainEntry *e = c->buckets[b], *next; e; e = next) {
      next = e->next;
      lumo_free(e->node->key);
      lumo_free(e->node);
      lumo_free(e);
    }
  }
  lumo_free(c->buckets);
  lumo_free(c);
}

}  // extern "C"
