// Allocation wrappers. Every allocation of the library passes through here so
// the embedding program can route it to its own allocators and read how many
// bytes the library has asked for.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lumo_private.h"

namespace {

// Plain process-wide pointers: installed once before any module exists and
// only read afterwards, so they need no lock.
void *(*g_malloc)(size_t);
void (*g_free)(void *);
void *(*g_calloc)(size_t, size_t);
void *(*g_realloc)(void *, size_t);
void *(*g_aligned_malloc)(size_t, size_t);
void (*g_aligned_free)(void *);
void *(*g_flow_malloc)(size_t);
void (*g_flow_free)(void *);

// Grows only; sequentially consistent so a reader on another thread sees
// every completed add.
std::atomic<uint64_t> g_total_allocated{0};

inline void account(uint64_t size) { g_total_allocated.fetch_add(size, std::memory_order_seq_cst); }

}  // namespace

extern "C" {

LUMO_API void lumo_set_memory_wrappers(void *(*malloc_hook)(size_t), void (*free_hook)(void *),
                                       void *(*calloc_hook)(size_t, size_t),
                                       void *(*realloc_hook)(void *, size_t),
                                       void *(*aligned_malloc_hook)(size_t, size_t),
                                       void (*aligned_free_hook)(void *),
                                       void *(*flow_malloc_hook)(size_t),
                                       void (*flow_free_hook)(void *)) {
  if (malloc_hook && free_hook && calloc_hook && realloc_hook) {
    g_malloc = malloc_hook;
    g_free = free_hook;
    g_calloc = calloc_hook;
    g_realloc = realloc_hook;
  }
  if (aligned_malloc_hook && aligned_free_hook) {
    g_aligned_malloc = aligned_malloc_hook;
    g_aligned_free = aligned_free_hook;
  }
  if (flow_malloc_hook && flow_free_hook) {
    g_flow_malloc = flow_malloc_hook;
    g_flow_free = flow_free_hook;
  }
}

LUMO_API void *lumo_malloc(size_t size) {
  account(size);
  return g_malloc ? g_malloc(size) : malloc(size);
}

LUMO_API void *lumo_calloc(size_t count, size_t size) {
  // The product wraps like any 64-bit add; calloc itself still refuses an
  // overflowing request.
  account(static_cast<uint64_t>(count) * static_cast<uint64_t>(size));
  return g_calloc ? g_calloc(count, size) : calloc(count, size);
}

LUMO_API void *lumo_realloc(void *ptr, size_t size) {
  account(size);
  return g_realloc ? g_realloc(ptr, size) : realloc(ptr, size);
}

LUMO_API void lumo_free(void *ptr) {
  if (g_free)
    g_free(ptr);
  else
    free(ptr);
}

LUMO_API void *lumo_aligned_malloc(size_t alignment, size_t size) {
  account(size);
  if (g_aligned_malloc) return g_aligned_malloc(alignment, size);
  void *p = nullptr;
  if (posix_memalign(&p, alignment, size) != 0) return nullptr;
  return p;
}

LUMO_API void lumo_aligned_free(void *ptr) {
  if (g_aligned_free)
    g_aligned_free(ptr);
  else
    free(ptr);
}

LUMO_API void *lumo_flow_malloc(size_t size) {
  return g_flow_malloc ? g_flow_malloc(size) : lumo_malloc(size);
}

LUMO_API void lumo_flow_free(lumo_flow_struct *flow) {
  if (!flow) return;
  lumo_free_flow_data(flow);
  if (g_flow_free)
    g_flow_free(flow);
  else
    lumo_free(flow);
}

LUMO_API void lumo_free_flow(lumo_flow_struct *flow) {
  if (!flow) return;
  lumo_free_flow_data(flow);
  lumo_free(flow);
}

LUMO_API uint64_t lumo_get_total_allocated(void) {
  return g_total_allocated.fetch_add(0, std::memory_order_seq_cst);
}

LUMO_API char *lumo_strdup(const char *text) {
  if (!text) return nullptr;
  size_t len = strlen(text) + 1;
  char *copy = static_cast<char *>(lumo_malloc(len));
  if (copy) memcpy(copy, text, len);
  return copy;
}

LUMO_API void *lumo_memdup(const void *data, size_t length) {
  void *copy = lumo_malloc(length);
  if (copy && length) memcpy(copy, data, length);
  return copy;
}

}  // extern "C"
