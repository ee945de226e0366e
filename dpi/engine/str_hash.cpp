// String hash table over uthash. Keys of 1 to 255 bytes map to a value or to
// a list of the caller's objects. uthash allocates through the library's
// wrappers and reports running out of memory instead of exiting.
#include <cstring>

#include "lumo_private.h"

namespace {
// Maps byte-string keys to a 64-bit value and to a list of caller objects, with entries linked
// into a uthash table whose allocations go through lumo_malloc and lumo_free. Adding copies the
// key, links the entry and then finds it again to confirm the add. g_oom is cleared before each
// add and set by uthash when it runs out of memory. Lookups count searches and hits for
// lumo_str_hash_get_stats. Freeing releases the keys, the entries and the extra list nodes, but
// never the caller's objects.
bool g_oom;  // set by uthash during one add; the table is used by one thread
}  // namespace

#undef uthash_malloc
#undef uthash_free
#define uthash_malloc(sz) lumo_malloc(sz)
#define uthash_free(ptr, sz) lumo_free(ptr)
#define HASH_NONFATAL_OOM 1
#define uthash_nonfatal_oom(elt) (g_oom = true)
#include <uthash.h>

namespace {

// The longest key that add and find accept.
constexpr unsigned kMaxKey = 255;

struct Entry {
  char *key;  // owned copy, NUL-terminated
  uint64_t value;
  // The inline first node of the object list; further nodes are allocated by
  // lumo_str_hash_list_append.
  lumo_str_hash_list objects;
  UT_hash_handle hh;
};

Entry *find(Entry *head, const char *key, unsigned length) {
  Entry *e = nullptr;
  if (head) HASH_FIND(hh, head, key, length, e);
  return e;
}

// with_objects also frees each node's object.
void free_chain(lumo_str_hash_list *node, bool with_objects) {
  while (node) {
    lumo_str_hash_list *next = node->next;
    if (with_objects) lumo_free(node->object);
    lumo_free(node);
    node = next;
  }
}

}  // namespace

struct lumo_str_hash {
  Entry *head;
  uint64_t lookups;
  uint64_t hits;
};

void lumo_str_hash_reset_stats(lumo_str_hash *table) {
  if (table) table->lookups = table->hits = 0;
}

extern "C" {

LUMO_API int lumo_str_hash_init(lumo_str_hash **table) {
  if (!table) return 1;
  *table = static_cast<lumo_str_hash *>(lumo_calloc(1, sizeof(lumo_str_hash)));
  return *table ? 0 : 1;
}

LUMO_API int lumo_str_hash_add(lumo_str_hash **table, const char *key, unsigned int length, uint64_t value,
                               void *object) {
  // A key longer than 255 bytes is refused rather than stored under a cut
  // length, which would make it collide with a shorter key.
  if (!table || !*table || !key || length == 0 || length > kMaxKey) return 3;
  lumo_str_hash *h = *table;
  // An existing key keeps its key copy: an object is appended to its list, otherwise the value is
  // overwritten, and 1 is returned.
  if (Entry *e = find(h->head, key, length)) {
    if (object)
      lumo_str_hash_list_append(&e->objects, object);
    else
      e->value = value;
    return 1;
  }
  auto *e = static_cast<Entry *>(lumo_calloc(1, sizeof(Entry)));
  if (!e) return 2;
  e->key = static_cast<char *>(lumo_malloc(length + 1));
  if (!e->key) {
    lumo_free(e);
    return 1;
  }
  memcpy(e->key, key, length);
  e->key[length] = '\0';
  // A new entry holds either the object or the value, the other staying zero.
  if (object)
    e->objects.object = object;
  else
    e->value = value;
  g_oom = false;
  HASH_ADD_KEYPTR(hh, h->head, e->key, length, e);
  // The add is confirmed by finding the entry. If another is found, the entry is unlinked only
  // when uthash did not report running out of memory, then freed, and 4 is returned.
  if (find(h->head, key, length) != e) {
    if (!g_oom) HASH_DELETE(hh, h->head, e);
    lumo_free(e->key);
    lumo_free(e);
    return 4;
  }
  return 0;
}

LUMO_API int lumo_str_hash_find_entry(lumo_str_hash *table, const char *key, unsigned int length,
                                      uint64_t *value, lumo_str_hash_list **objects) {
  // Returns 2 on bad arguments, 1 on a miss and 0 on a hit; a key that is too long counts as a
  // lookup but never as a hit.
  if (!table || !key || length == 0) return 2;
  table->lookups++;
  if (length > kMaxKey) return 1;
  Entry *e = find(table->head, key, length);
  if (!e) return 1;
  table->hits++;
  if (value) *value = e->value;
  // objects points into the entry and stays valid only while the entry is in the table.
  if (objects) *objects = &e->objects;
  return 0;
}

LUMO_API int lumo_str_hash_find(lumo_str_hash *table, const char *key, unsigned int length, uint64_t *value) {
  return lumo_str_hash_find_entry(table, key, length, value, nullptr);
}

LUMO_API void lumo_str_hash_free(lumo_str_hash **table) {
  if (!table || !*table) return;
  lumo_str_hash *h = *table;
  Entry *e, *tmp;
  HASH_ITER(hh, h->head, e, tmp) {
    HASH_DELETE(hh, h->head, e);
    // The inline first node lives inside the entry, so only later nodes are freed, and never their
    // objects.
    free_chain(e->objects.next, false);
    lumo_free(e->key);
    lumo_free(e);
  }
  HASH_CLEAR(hh, h->head);
  lumo_free(h);
  *table = nullptr;
}

LUMO_API void lumo_str_hash_get_stats(const lumo_str_hash *table, lumo_lookup_stats *out) {
  if (!out) return;
  out->searches = table ? table->lookups : 0;
  out->hits = table ? table->hits : 0;
}

LUMO_API int lumo_str_hash_list_append(lumo_str_hash_list *head, void *object) {
  if (!head) return 0;
  // An empty inline head takes the object in place; otherwise a node is appended at the tail.
  if (!head->object && !head->next) {
    head->object = object;
    return 1;
  }
  auto *node = static_cast<lumo_str_hash_list *>(lumo_calloc(1, sizeof(lumo_str_hash_list)));
  if (!node) return 0;
  node->object = object;
  lumo_str_hash_list *tail = head;
  while (tail->next) tail = tail->next;
  tail->next = node;
  return 1;
}

LUMO_API void lumo_str_hash_list_free(lumo_str_hash_list *first) { free_chain(first, true); }

LUMO_API void lumo_walk_list(lumo_str_hash *table, void (*fn)(const char *key, uint64_t value, void *user),
                             void *user) {
  if (!table || !fn) return;
  // hh.next follows the order in which entries were added.
  for (Entry *e = table->head; e; e = static_cast<Entry *>(e->hh.next)) fn(e->key, e->value, user);
}

}  // extern "C"
