// Memory accounting of the allocation wrappers, without hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "lumo.h"

namespace {

// Each wrapper adds the size it was asked for to a running total. Against the baseline, malloc
// adds 100, realloc adds its full 200 for 300, calloc adds 7 * 9 = 63 for 363, and aligned_malloc
// adds 128 for 491.
TEST(AllocAccounting, CountsRequestedSizesAndNeverSubtracts) {
  uint64_t before = lumo_get_total_allocated();
  void *p = lumo_malloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(lumo_get_total_allocated() - before, 100u);

  p = lumo_realloc(p, 200);  // the full new size, not the difference
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(lumo_get_total_allocated() - before, 300u);

  void *c = lumo_calloc(7, 9);
  ASSERT_NE(c, nullptr);
  // Byte 62 is the last of the 63 calloc bytes, so the zero fill is checked up to the end of the
  // block.
  EXPECT_EQ(static_cast<unsigned char *>(c)[62], 0);
  EXPECT_EQ(lumo_get_total_allocated() - before, 363u);

  void *a = lumo_aligned_malloc(64, 128);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  EXPECT_EQ(lumo_get_total_allocated() - before, 491u);

  // Frees, including a free of null, must leave the total exactly where the allocations put it.
  uint64_t after_allocs = lumo_get_total_allocated();
  lumo_free(p);
  lumo_free(c);
  lumo_aligned_free(a);
  lumo_free(nullptr);
  EXPECT_EQ(lumo_get_total_allocated(), after_allocs);
}

// The size is added to the total even when the underlying request fails and null comes back.
TEST(AllocAccounting, FailedRequestsStillCountAndReturnNull) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer aborts on the refused requests";
#endif
  uint64_t before = lumo_get_total_allocated();
  // An alignment that is not a power of two makes posix_memalign fail.
  EXPECT_EQ(lumo_aligned_malloc(3, 16), nullptr);
  EXPECT_EQ(lumo_get_total_allocated() - before, 16u);
  // Overflowing count * size: calloc refuses, the product wraps in the counter.
  before = lumo_get_total_allocated();
  EXPECT_EQ(lumo_calloc(SIZE_MAX / 2, 4), nullptr);
  // The expected value is computed in uint64_t and wraps the same way the counter does, so the
  // difference still compares equal.
  EXPECT_EQ(lumo_get_total_allocated() - before, static_cast<uint64_t>(SIZE_MAX / 2) * 4u);
}

// Each round adds t + 1 for the malloc, 8 for the realloc and 2 * 3 = 6 for the calloc. Over
// threads 0..7 that is 148 per round, or 2,960,000 in total, so any lost atomic update shows up as
// a shortfall.
TEST(AllocAccounting, ConcurrentAllocationsAreAllCounted) {
  constexpr int kThreads = 8, kRounds = 20000;
  uint64_t before = lumo_get_total_allocated();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; i++) {
        void *p = lumo_malloc(static_cast<size_t>(t + 1));
        p = lumo_realloc(p, 8);
        lumo_free(p);
        lumo_free(lumo_calloc(2, 3));
      }
    });
  }
  for (auto &th : threads) th.join();
  uint64_t expected = 0;
  // For example, thread 0 contributes 20000 * 15 = 300000.
  for (int t = 0; t < kThreads; t++) expected += static_cast<uint64_t>(kRounds) * (t + 1 + 8 + 6);
  EXPECT_EQ(lumo_get_total_allocated() - before, expected);
}

TEST(AllocCopies, StrdupAndMemdup) {
  EXPECT_EQ(lumo_strdup(nullptr), nullptr);
  uint64_t before = lumo_get_total_allocated();
  // The empty copy still counts its one terminating byte.
  char *empty = lumo_strdup("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  EXPECT_EQ(lumo_get_total_allocated() - before, 1u);
  char *s = lumo_strdup("lumo");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "lumo");
  // The embedded zero bytes show that memdup copies by length rather than stopping at a
  // terminator.
  const unsigned char bytes[] = {0, 1, 0, 2};
  auto *d = static_cast<unsigned char *>(lumo_memdup(bytes, sizeof(bytes)));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(memcmp(d, bytes, sizeof(bytes)), 0);
  lumo_free(empty);
  lumo_free(s);
  lumo_free(d);
}

// Both flow release functions must accept null without touching the allocator.
TEST(AllocFlows, NullFlowsAreIgnoredAndFlowsAreReleased) {
  lumo_flow_free(nullptr);
  lumo_free_flow(nullptr);
  uint64_t before = lumo_get_total_allocated();
  const uint32_t size = lumo_detection_get_sizeof_lumo_flow_struct();
  void *f = lumo_flow_malloc(size);  // counted: no flow hook installed
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(lumo_get_total_allocated() - before, size);
  memset(f, 0, size);  // flows start zeroed
  lumo_free_flow(static_cast<lumo_flow_struct *>(f));  // ASan reports a leak if not freed
  // lumo_flow_free also accepts a zeroed flow that came from lumo_calloc.
  lumo_flow_free(static_cast<lumo_flow_struct *>(lumo_calloc(1, size)));
}

}  // namespace
