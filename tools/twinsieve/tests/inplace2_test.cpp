// The duplicate table: window expiry, probing past collisions, a full table,
// freeing expired tails, sizing.
#include "inplace2.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

struct Free {
  void operator()(inplace2_table* t) const { inplace2_free(t); }
};
using Table = std::unique_ptr<inplace2_table, Free>;

constexpr uint64_t MS = 1000000;

TEST(Inplace2, SizeRoundsUpToAPowerOfTwo) {
  const struct {
    uint64_t asked, count;
  } cases[] = {{59701, 65536}, {1, 1}, {0, 1}, {65536, 65536}, {65537, 131072}};
  for (const auto& c : cases) {
    Table t(inplace2_alloc(c.asked));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->count, c.count) << c.asked;
    EXPECT_EQ(t->mask, c.count - 1);
  }
  EXPECT_EQ(inplace2_alloc(~uint64_t(0)), nullptr);
}

TEST(Inplace2, DuplicateOnlyWithinTheWindowAndRenewed) {
  Table t(inplace2_alloc(64));
  const uint64_t w = 2 * MS, h = 0x1234;
  EXPECT_EQ(inplace2_check_insert(t.get(), h, 10 * MS, 10 * MS + w, 1), 0);
  EXPECT_EQ(inplace2_check_insert(t.get(), h, 11 * MS, 11 * MS + w, 1), 1);  // 1 ms later
  // Renewed by the duplicate: 2.5 ms after the first, 1.5 ms after the second.
  EXPECT_EQ(inplace2_check_insert(t.get(), h, 12500000, 12500000 + w, 1), 1);
  // 3 ms after the last one: expired, forwarded, the same entry reused.
  EXPECT_EQ(inplace2_check_insert(t.get(), h, 15500000 + 1, 15500001 + w, 1), 0);
  EXPECT_EQ(t->entries[inplace2_slot(t.get(), h)].hash, h);
  EXPECT_EQ(t->entries[inplace2_slot(t.get(), h)].expiry, 15500001 + w);
  int used = 0;
  for (uint64_t i = 0; i < t->count; i++) used += t->entries[i].marker != 0;
  EXPECT_EQ(used, 1);
}

TEST(Inplace2, CollidingHashesProbeOnward) {
  Table t(inplace2_alloc(16));
  const uint64_t a = 0x105, b = 0x205, c = 0x305;  // all start at entry 5
  EXPECT_EQ(inplace2_check_insert(t.get(), a, 100, 200, 1), 0);
  EXPECT_EQ(inplace2_check_insert(t.get(), b, 100, 200, 1), 0);
  EXPECT_EQ(t->entries[6].hash, b);
  EXPECT_EQ(inplace2_check_insert(t.get(), c, 100, 200, 1), 0);
  EXPECT_EQ(t->entries[7].hash, c);
  // Found past the first probe; a live entry is never taken for another hash.
  EXPECT_EQ(inplace2_check_insert(t.get(), c, 150, 250, 1), 1);
  EXPECT_EQ(inplace2_check_insert(t.get(), b, 150, 250, 1), 1);
  // Wrapping from the last entry to the first.
  EXPECT_EQ(inplace2_check_insert(t.get(), 0x0f, 100, 200, 1), 0);
  EXPECT_EQ(inplace2_check_insert(t.get(), 0x1f, 100, 200, 1), 0);
  EXPECT_EQ(t->entries[0].hash, 0x1fu);
}

TEST(Inplace2, ExpiredEntriesAreReusedAndTheirTailFreed) {
  Table t(inplace2_alloc(16));
  for (uint64_t k = 0; k < 4; k++) ASSERT_EQ(inplace2_check_insert(t.get(), 0x100 * (k + 1) + 2, 100, 200, 1), 0);
  // At 300 all four (entries 2..5) have expired: the first is reused, the rest freed.
  EXPECT_EQ(inplace2_check_insert(t.get(), 0x902, 300, 400, 1), 0);
  EXPECT_EQ(t->entries[2].hash, 0x902u);
  for (int i = 3; i <= 5; i++) EXPECT_EQ(t->entries[i].marker, 0u) << i;
  // A live entry behind the expired ones keeps them in place.
  Table u(inplace2_alloc(16));
  ASSERT_EQ(inplace2_check_insert(u.get(), 0x102, 100, 200, 1), 0);
  ASSERT_EQ(inplace2_check_insert(u.get(), 0x202, 100, 200, 1), 0);
  ASSERT_EQ(inplace2_check_insert(u.get(), 0x302, 150, 900, 1), 0);  // entry 4, alive
  EXPECT_EQ(inplace2_check_insert(u.get(), 0x402, 300, 400, 1), 0);
  EXPECT_EQ(u->entries[2].hash, 0x402u);
  EXPECT_NE(u->entries[3].marker, 0u);
  EXPECT_EQ(inplace2_check_insert(u.get(), 0x302, 350, 950, 1), 1);
}

TEST(Inplace2, FullTableSaysSo) {
  Table t(inplace2_alloc(8));
  for (uint64_t h = 0; h < 8; h++) ASSERT_EQ(inplace2_check_insert(t.get(), h, 10, 100, 1), 0);
  EXPECT_EQ(inplace2_check_insert(t.get(), 0x55, 20, 110, 1), -1);
  EXPECT_EQ(inplace2_check_insert(t.get(), 3, 20, 110, 1), 1);  // what is there is still found
  EXPECT_EQ(inplace2_check_insert(t.get(), 0x55, 100, 190, 1), 0);  // room once entries expire
}

TEST(Inplace2, ClearRunWrapsAndStopsAfterCount) {
  Table t(inplace2_alloc(8));
  for (uint64_t h = 0; h < 8; h++) inplace2_check_insert(t.get(), h, 10, 100, 1);
  inplace2_clear_run(t.get(), 6, 1);
  for (uint64_t i = 0; i < 8; i++) EXPECT_EQ(t->entries[i].marker == 0, i >= 6 || i <= 1) << i;
  for (uint64_t h = 0; h < 8; h++) inplace2_check_insert(t.get(), h, 10, 100, 1);
  inplace2_clear_run(t.get(), 3, 2);  // the whole table, once round
  for (uint64_t i = 0; i < 8; i++) EXPECT_EQ(t->entries[i].marker, 0u);
}

TEST(TwinsieveHash, EqualBytesEqualHashes) {
  const char a[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  char b[sizeof a];
  memcpy(b, a, sizeof a);
  EXPECT_EQ(twinsieve_hash(a, 64), twinsieve_hash(b, 64));
  b[63] ^= 1;
  EXPECT_NE(twinsieve_hash(a, 64), twinsieve_hash(b, 64));
  EXPECT_NE(twinsieve_hash(a, 63), twinsieve_hash(a, 64));
  std::set<uint64_t> seen;
  for (int n = 0; n <= 64; n++) seen.insert(twinsieve_hash(a, n));
  EXPECT_EQ(seen.size(), 65u);
}

}  // namespace
