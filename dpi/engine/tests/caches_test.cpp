// LRU caches (private and shared through a global context), the address
// cache, membership filters, the DNS pair filter and 64-bit bitmaps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lumo.h"

namespace {

// Each case builds a fresh cache, adds key 0x1234 with value 77 at time 100, then looks it up at
// the case's time. With ttl 120 the entry is found at 100 and at 220 (100 + 120, so the bound is
// inclusive) but not at 221. With ttl 0 it is still found at 1000000, so 0 means no expiry. Either
// way, a lookup at 99, before the insertion time, misses.
TEST(LruCache, TtlAndClockRules) {
  struct Case {
    uint32_t ttl;
    uint32_t when;
    int found;
  } cases[] = {{120, 100, 1}, {120, 220, 1}, {120, 221, 0}, {120, 99, 0}, {0, 1000000, 1}, {0, 99, 0}};
  for (const auto &c : cases) {
    lumo_lru_cache *lru = lumo_lru_cache_init(64, c.ttl, 0);
    lumo_lru_cache_add(lru, 0x1234, 77, 100);
    uint16_t v = 0;
    // A fourth argument of 0 leaves the entry in place after a hit. The next test shows that 1
    // removes it.
    EXPECT_EQ(lumo_lru_cache_find(lru, 0x1234, &v, 0, c.when), c.found) << "ttl " << c.ttl << " at " << c.when;
    // The value is compared only on a hit, since a miss gives no value to check.
    if (c.found) {
      EXPECT_EQ(v, 77);
    }
    lumo_lru_cache_free(lru);
  }
}

// With a single slot, each new key replaces whatever key was there.
TEST(LruCache, OneSlotPerKeyAndClearOnHit) {
  lumo_lru_cache *lru = lumo_lru_cache_init(1, 0, 0);  // every key shares the slot
  lumo_lru_cache_add(lru, 1, 10, 5);
  lumo_lru_cache_add(lru, 2, 20, 5);
  uint16_t v;
  // Key 1 is gone because adding key 2 took the only slot.
  EXPECT_EQ(lumo_lru_cache_find(lru, 1, &v, 0, 5), 0);
  // The fourth argument 1 asks the hit to remove the entry, so the next lookup of key 2 misses.
  EXPECT_EQ(lumo_lru_cache_find(lru, 2, &v, 1, 5), 1);
  EXPECT_EQ(lumo_lru_cache_find(lru, 2, &v, 0, 5), 0);  // cleared by the hit
  lumo_lru_cache_stats st;
  // The counters are two adds, three lookups and one hit, so lookups that miss still count as
  // searches.
  lumo_lru_cache_get_stats(lru, &st);
  EXPECT_EQ(st.insertions, 2u);
  EXPECT_EQ(st.searches, 3u);
  EXPECT_EQ(st.found, 1u);
  lumo_lru_cache_free(lru);
  // The cache was freed just above, and stats asked of a null cache come back as zeros.
  lumo_lru_cache_get_stats(nullptr, &st);
  EXPECT_EQ(st.searches, 0u);
}

// Four threads add and look up 20000 keys each in a cache of 4096 slots opened with 1 as its last
// argument. The test checks only that no count is lost: 4 × 20000 = 80000 insertions and 80000
// searches. Hits are not checked, since 80000 keys cannot all stay in 4096 slots.
TEST(LruCache, SharedCacheUnderConcurrentThreads) {
  lumo_lru_cache *lru = lumo_lru_cache_init(4096, 0, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([lru, t] {
      uint16_t v;
      for (uint64_t k = 0; k < 20000; k++) {
        // Key k*4+t gives each thread its own remainder mod 4, so no two threads ever add the same
        // key.
        lumo_lru_cache_add(lru, k * 4 + static_cast<uint64_t>(t), static_cast<uint16_t>(t), 1);
        lumo_lru_cache_find(lru, k * 4 + static_cast<uint64_t>(t), &v, 0, 1);
      }
    });
  for (auto &th : threads) th.join();
  lumo_lru_cache_stats st;
  lumo_lru_cache_get_stats(lru, &st);
  EXPECT_EQ(st.insertions, 80000u);
  EXPECT_EQ(st.searches, 80000u);
  lumo_lru_cache_free(lru);
}

// Two modules on one context each set the ookla cache scope to 1 and the stun cache size to 0
// before they are finalized.
TEST(LruCache, ModulesShareThroughAGlobalContext) {
  lumo_global_context *ctx = lumo_global_init();
  lumo_detection_module *a = lumo_init_detection_module(ctx), *b = lumo_init_detection_module(ctx);
  for (auto *m : {a, b}) {
    ASSERT_EQ(lumo_set_config(m, nullptr, "lru.ookla.scope", "1"), 0);
    ASSERT_EQ(lumo_set_config(m, nullptr, "lru.stun.size", "0"), 0);
  }
  testing::internal::CaptureStdout();
  ASSERT_EQ(lumo_finalize_initialization(a), 0);
  ASSERT_EQ(lumo_finalize_initialization(b), 0);
  // Finalizing both modules, the second on a cache the first already set up, prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  lumo_lru_cache_stats st;
  // Type 0 is the cache whose scope was set to 1, so its stats can be read through the context.
  ASSERT_EQ(lumo_get_lru_cache_stats(ctx, a, 0, &st), 0);
  // With the context given, the module may be null for that shared cache.
  EXPECT_EQ(lumo_get_lru_cache_stats(ctx, nullptr, 0, &st), 0);
  EXPECT_EQ(lumo_get_lru_cache_stats(nullptr, a, 0, &st), -1);  // scope 1 without a context
  // Type 8 is past the last cache type; lumo_lru_cache_type_name(8) below gives "unknown" for the
  // same index.
  EXPECT_EQ(lumo_get_lru_cache_stats(ctx, a, 8, &st), -1);
  EXPECT_EQ(lumo_get_lru_cache_stats(nullptr, nullptr, 0, &st), -1);
  // Type 2 is the stun cache, sized 0 above. The call still succeeds and reports zero counts.
  EXPECT_EQ(lumo_get_lru_cache_stats(ctx, a, 2, &st), 0);  // no stun cache: zeros
  EXPECT_EQ(st.insertions, 0u);
  lumo_exit_detection_module(a);  // the shared cache stays with the context
  // After module a exits, module b still reads the shared cache's stats through the context.
  EXPECT_EQ(lumo_get_lru_cache_stats(ctx, b, 0, &st), 0);
  lumo_exit_detection_module(b);
  lumo_global_deinit(ctx);
  // A null context is accepted by deinit.
  lumo_global_deinit(nullptr);

  // Without a context no cache can be shared.
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  // Scope 1 needs a context, and this module has none. The setting is refused with -5 and the
  // value stays "0".
  EXPECT_EQ(lumo_set_config(m, nullptr, "lru.stun.scope", "1"), -5);
  char buf[8];
  EXPECT_STREQ(lumo_config_get(m, nullptr, "lru.stun.scope", buf, sizeof(buf)), "0");
  lumo_exit_detection_module(m);
  EXPECT_STREQ(lumo_lru_cache_type_name(6), "fpc_dns");
  EXPECT_STREQ(lumo_lru_cache_type_name(8), "unknown");
}

// Builds a 16-byte address whose first four bytes are 10, 0, 0 and `last`, with the rest zero.
// Callers use .data() of the returned temporary only within the same full expression.
std::vector<uint8_t> v4(uint8_t last) { return {10, 0, 0, last, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// The cache holds two addresses. Each add takes the address, the hostname, the current time and a
// ttl, and an entry expires at time + ttl.
TEST(AddressCache, RefreshAndCapacity) {
  lumo_address_cache *c = lumo_address_cache_new(2);
  EXPECT_EQ(lumo_address_cache_add(c, v4(1).data(), "one.example", 1000, 10), 1);
  // Adding the same address again replaces its hostname and expiry in place, so it still uses only
  // one of the two slots.
  EXPECT_EQ(lumo_address_cache_add(c, v4(1).data(), "uno.example", 1000, 50), 1);
  lumo_address_cache_entry *e = lumo_address_cache_find(c, v4(1).data(), 1000);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->hostname, "uno.example");
  // The refreshed expiry is 1000 + 50.
  EXPECT_EQ(e->expire, 1050u);
  EXPECT_EQ(lumo_address_cache_add(c, v4(2).data(), "two.example", 1000, 5), 1);
  // At 1000 neither entry has expired: uno.example lasts until 1050 and two.example until 1005.
  EXPECT_EQ(lumo_address_cache_add(c, v4(3).data(), "three.example", 1000, 5), 0);  // full
  // At 1006 two.example is past its 1005 expiry, so its slot goes to three.example, which now
  // expires at 1011.
  EXPECT_EQ(lumo_address_cache_add(c, v4(3).data(), "three.example", 1006, 5), 1);  // two.example expired
  EXPECT_EQ(lumo_address_cache_find(c, v4(2).data(), 0), nullptr);
  // A null hostname gets 0; the cache is also full at this time, with entries expiring at 1050 and
  // 1011.
  EXPECT_EQ(lumo_address_cache_add(c, v4(4).data(), nullptr, 1006, 5), 0);
  // At 1051 both remaining entries (1050 and 1011) are past their expiry, so the purge removes 2.
  EXPECT_EQ(lumo_address_cache_purge_expired(c, 1051), 2u);
  lumo_address_cache_free(c);
}

// A module starts with no address cache (size 0), and setting the size knob creates one without
// finalizing. The entry added at 100 with ttl 60 expires at 160, so a purge at 161 removes it.
TEST(AddressCache, ModuleCacheFollowsItsKnob) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  EXPECT_EQ(lumo_cache_dns_answer(m, v4(9).data(), "nine.example", 100, 60), 0);  // size 0: no cache
  EXPECT_EQ(lumo_module_address_cache_find(m, v4(9).data()), nullptr);
  ASSERT_EQ(lumo_set_config(m, nullptr, "dpi.address_cache_size", "64"), 0);
  EXPECT_EQ(lumo_cache_dns_answer(m, v4(9).data(), "nine.example", 100, 60), 1);
  ASSERT_NE(lumo_module_address_cache_find(m, v4(9).data()), nullptr);
  EXPECT_EQ(lumo_module_address_cache_purge(m, 161), 1u);
  // The path cannot be opened and the cache is empty after the purge; the dump returns 0.
  EXPECT_EQ(lumo_module_address_cache_dump(m, "/nonexistent/dir/file", 0), 0);
  lumo_exit_detection_module(m);
}

TEST(Filter, MembershipAndCollisions) {
  lumo_filter *f = lumo_filter_alloc();
  EXPECT_EQ(lumo_filter_contains(f, 5), 0);
  // Adding a new member returns 1.
  EXPECT_EQ(lumo_filter_add(f, 5), 1);
  // A repeated add leaves the cardinality at 1.
  lumo_filter_add(f, 5);
  EXPECT_EQ(lumo_filter_contains(f, 5), 1);
  EXPECT_EQ(lumo_filter_cardinality(f), 1u);
  EXPECT_GT(lumo_filter_size(f), 0u);
  // The filter answers for the string's hash, so a colliding name is "present".
  lumo_filter_add_string(f, "example.com");
  EXPECT_EQ(lumo_filter_contains_string(f, "example.com"), 1);
  // A string is stored as its lumo_string_hash value, so the integer lookup of that hash finds it
  // too.
  EXPECT_EQ(lumo_filter_contains(f, lumo_string_hash("example.com")), 1);
  EXPECT_EQ(lumo_filter_contains_string(f, "example.org"), 0);
  lumo_filter_free(f);
  // Calls on a null filter return 0 rather than failing.
  EXPECT_EQ(lumo_filter_add(nullptr, 1), 0);
  EXPECT_EQ(lumo_filter_contains(nullptr, 1), 0);
}

// The DNS filter keys on an address and a name together. Pairs can be added before the filter is
// enabled, but rotation does nothing until it is. Once it is enabled, a pair survives one rotation
// and is gone after the second.
TEST(Filter, DnsPairsAcrossRotations) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  uint8_t addr[16] = {192, 0, 2, 1}, other[16] = {192, 0, 2, 2};
  EXPECT_EQ(lumo_dns_filter_contains(m, addr, "www.example.com"), 0);
  EXPECT_EQ(lumo_dns_filter_add(m, addr, "www.example.com"), 1);
  EXPECT_EQ(lumo_dns_filter_contains(m, addr, "www.example.com"), 1);
  // The same name with another address is not a match.
  EXPECT_EQ(lumo_dns_filter_contains(m, other, "www.example.com"), 0);
  lumo_dns_filter_rotate(m);  // off: nothing happens
  lumo_dns_filter_enable(m);
  lumo_dns_filter_rotate(m);
  EXPECT_EQ(lumo_dns_filter_contains(m, addr, "www.example.com"), 1);
  lumo_dns_filter_rotate(m);
  EXPECT_EQ(lumo_dns_filter_contains(m, addr, "www.example.com"), 0);
  // A name holding ':' keys on the address alone.
  EXPECT_EQ(lumo_dns_pair_key(m, addr, "a:b"), lumo_dns_pair_key(m, addr, "x:y"));
  // Names without ':' take part in the key.
  EXPECT_NE(lumo_dns_pair_key(m, addr, "ab"), lumo_dns_pair_key(m, addr, "xy"));
  std::string long_a(200, 'a');
  // With a 200-character name the key comes out the same for two different addresses.
  EXPECT_EQ(lumo_dns_pair_key(m, addr, long_a.c_str()), lumo_dns_pair_key(m, other, long_a.c_str()));
  lumo_exit_detection_module(m);
}

TEST(Bitmap64, SetAlgebraAndIteration) {
  lumo_bitmap64 *a = lumo_bitmap64_alloc(), *b = lumo_bitmap64_alloc();
  // a = {1, 2, 2^40, 7·2^32} and b = {2, 3, 2^40}.
  for (uint64_t v : {1ull, 2ull, 1ull << 40, 7ull << 32}) lumo_bitmap64_set(a, v);
  for (uint64_t v : {2ull, 3ull, 1ull << 40}) lumo_bitmap64_set(b, v);
  EXPECT_EQ(lumo_bitmap64_cardinality(a), 4u);
  EXPECT_TRUE(lumo_bitmap64_isset(a, 1ull << 40));
  // Each result is a new bitmap: the intersection is {2, 2^40} with 2 members and the union is {1,
  // 2, 3, 2^40, 7·2^32} with 5. Both are freed at the end.
  lumo_bitmap64 *both = lumo_bitmap64_and(a, b), *either = lumo_bitmap64_or(a, b);
  EXPECT_EQ(lumo_bitmap64_cardinality(both), 2u);
  EXPECT_EQ(lumo_bitmap64_cardinality(either), 5u);
  // The union xor the intersection leaves {1, 3, 7·2^32}, which is 3 members.
  lumo_bitmap64_xor_inplace(either, both);
  EXPECT_EQ(lumo_bitmap64_cardinality(either), 3u);
  // Removing b's members from a leaves {1, 7·2^32}.
  lumo_bitmap64_andnot_inplace(a, b);
  std::vector<uint64_t> left;
  lumo_bitmap64_iterator *it = lumo_bitmap64_iterator_new(a);
  uint64_t v;
  while (lumo_bitmap64_iterator_next(it, &v)) left.push_back(v);
  lumo_bitmap64_iterator_free(it);
  // The iterator returns the values in ascending order.
  EXPECT_EQ(left, (std::vector<uint64_t>{1, 7ull << 32}));
  lumo_bitmap64_unset(a, 1);
  lumo_bitmap64_unset(a, 7ull << 32);
  EXPECT_TRUE(lumo_bitmap64_is_empty(a));
  // Every bitmap made here, including the two results, needs its own free.
  for (auto *x : {a, b, both, either}) lumo_bitmap64_free(x);
}

TEST(Bitmap64, RunContainersRoundTripAndCraftedBucketsAreRefused) {
  lumo_bitmap64 *b = lumo_bitmap64_alloc();
  // 8000 consecutive values (1000 through 8999) plus one value in another 2^32 block make 8001
  // members.
  for (uint64_t v = 1000; v < 9000; v++) lumo_bitmap64_set(b, v);
  lumo_bitmap64_set(b, 5ull << 32);
  // The long run lets optimize change the storage, and it returns true.
  EXPECT_TRUE(lumo_bitmap64_optimize(b));
  uint8_t *buf = nullptr;
  // Serialize allocates the buffer and returns its length. The buffer is released with lumo_free.
  size_t n = lumo_bitmap64_serialize(b, &buf);
  lumo_bitmap64 *back = lumo_bitmap64_deserialize(buf, n);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(lumo_bitmap64_cardinality(back), 8001u);
  lumo_free(buf);
  lumo_bitmap64_free(back);
  lumo_bitmap64_free(b);

  // One bucket whose run container announces far more runs than there are
  // bytes (libroaring's own reader accepted it and left a null container).
  const uint8_t crafted[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3b, 0x30, 0, 0, 1,
                             0, 0, 0, 0, 0, 0x3a, 0x30, 0, 0, 1, 0, 0, 0, 0};
  // Deserializing the crafted buffer returns null, not a bitmap.
  EXPECT_EQ(lumo_bitmap64_deserialize(crafted, sizeof(crafted)), nullptr);
  // An array container whose values do not ascend.
  const uint8_t unsorted[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3a, 0x30, 0, 0, 1, 0, 0, 0,
                              0, 0, 1, 0, 16, 0, 0, 0, 5, 0, 3, 0};
  EXPECT_EQ(lumo_bitmap64_deserialize(unsorted, sizeof(unsorted)), nullptr);
}

}  // namespace
