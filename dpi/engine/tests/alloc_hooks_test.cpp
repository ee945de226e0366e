// Allocator hooks are process-wide and cannot be removed, so they live in a
// test program of their own. The hooks count their calls and pass through to
// the C allocator, so every test below leaves a working library behind.
#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <cstdlib>

#include "lumo.h"

namespace {

std::atomic<int> n_malloc, n_free, n_calloc, n_realloc, n_amalloc, n_afree, n_fmalloc, n_ffree;
std::atomic<int> live;  // blocks handed out through the general hooks and not yet freed

void *h_malloc(size_t s) { n_malloc++; live++; return malloc(s); }
void h_free(void *p) { n_free++; if (p) live--; free(p); }
void *h_calloc(size_t c, size_t s) { n_calloc++; live++; return calloc(c, s); }
void *h_realloc(void *p, size_t s) { n_realloc++; if (!p) live++; return realloc(p, s); }
void *h_amalloc(size_t a, size_t s) {
  n_amalloc++;
  void *p = nullptr;
  return posix_memalign(&p, a, s) == 0 ? p : nullptr;
}
void h_afree(void *p) { n_afree++; free(p); }
void *h_fmalloc(size_t s) { n_fmalloc++; return malloc(s); }
void h_ffree(void *p) { n_ffree++; free(p); }

void reset_counts() {
  for (auto *c : {&n_malloc, &n_free, &n_calloc, &n_realloc, &n_amalloc, &n_afree, &n_fmalloc, &n_ffree})
    *c = 0;
}

TEST(AllocHooks, IncompleteGeneralGroupIsIgnoredButOtherGroupsAreTaken) {
  reset_counts();
  lumo_set_memory_wrappers(h_malloc, h_free, h_calloc, nullptr, h_amalloc, h_afree, h_fmalloc, h_ffree);
  lumo_free(lumo_malloc(8));
  lumo_free(lumo_calloc(1, 8));
  EXPECT_EQ(n_malloc + n_free + n_calloc + n_realloc, 0);

  lumo_aligned_free(lumo_aligned_malloc(32, 64));
  EXPECT_EQ(n_amalloc, 1);
  EXPECT_EQ(n_afree, 1);

  uint64_t before = lumo_get_total_allocated();
  void *f = lumo_flow_malloc(lumo_detection_get_sizeof_lumo_flow_struct());
  memset(f, 0, lumo_detection_get_sizeof_lumo_flow_struct());  // flows start zeroed
  EXPECT_EQ(lumo_get_total_allocated(), before);  // the hook's memory is not counted
  EXPECT_EQ(n_fmalloc, 1);
  lumo_flow_free(static_cast<lumo_flow_struct *>(f));
  EXPECT_EQ(n_ffree, 1);
}

TEST(AllocHooks, CompleteGroupsAreUsedAndCannotBeRemoved) {
  lumo_set_memory_wrappers(h_malloc, h_free, h_calloc, h_realloc, h_amalloc, h_afree, h_fmalloc, h_ffree);
  lumo_set_memory_wrappers(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  reset_counts();

  uint64_t before = lumo_get_total_allocated();
  void *p = lumo_malloc(10);
  p = lumo_realloc(p, 20);
  lumo_free(p);
  lumo_free(lumo_calloc(2, 5));
  EXPECT_EQ(lumo_get_total_allocated() - before, 40u);  // hooked memory is counted
  EXPECT_EQ(n_malloc, 1);
  EXPECT_EQ(n_realloc, 1);
  EXPECT_EQ(n_calloc, 1);
  EXPECT_EQ(n_free, 2);

  // lumo_free_flow releases through lumo_free, never the flow-free hook.
  void *f = lumo_flow_malloc(lumo_detection_get_sizeof_lumo_flow_struct());
  memset(f, 0, lumo_detection_get_sizeof_lumo_flow_struct());
  lumo_free_flow(static_cast<lumo_flow_struct *>(f));
  EXPECT_EQ(n_fmalloc, 1);
  EXPECT_EQ(n_ffree, 0);
  EXPECT_EQ(n_free, 3);

  // A module is built and released entirely through the hooks.
  reset_counts();
  int live_before = live;
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(lumo_finalize_initialization(m), 0);
  EXPECT_GT(live - live_before, 0);
  lumo_exit_detection_module(m);
  EXPECT_EQ(live, live_before);
}

}  // namespace
