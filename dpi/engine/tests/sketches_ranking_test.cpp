// Count-min sketch, cardinality estimate and epoch ranking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lumo.h"

namespace {

TEST(CountMin, CountsNeverBelowExactAndExactWhenSparse) {
  // The sketch is created with argument 3, giving 4 hashes and a mask of 4095. Three adds of 5
  // count exactly 3 while the table is sparse.
  lumo_cms *s = lumo_cms_new(3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->num_hashes, 4);
  EXPECT_EQ(s->mask, 4095u);
  for (int i = 0; i < 3; i++) lumo_cms_add(s, 5);
  EXPECT_EQ(lumo_cms_count(s, 5), 3u);
  EXPECT_EQ(lumo_cms_count(s, 7), 0u);  // 7, 14, 21, 28 hit none of 5, 10, 15, 20

  // Skewed stream: every estimate is an upper bound of the exact count.
  std::mt19937 rng(7);
  std::map<uint32_t, uint32_t> exact;
  for (int i = 0; i < 20000; i++) {
    // Skewed stream: two of every three values fall in 0..499, and every third value is multiplied
    // by 7919. The std::map keeps exact counts to compare against.
    uint32_t v = static_cast<uint32_t>(rng() % 500) * (i % 3 ? 1 : 7919);
    exact[v]++;
    lumo_cms_add(s, v);
  }
  // Each estimate must be at least the exact count, since collisions can only add to a counter.
  for (auto [v, n] : exact) EXPECT_GE(lumo_cms_count(s, v), n) << v;
  lumo_cms_free(s);

  // Argument 0 still yields 2 hashes, 40000 is refused, and count on a null sketch returns
  // 2147483647 (INT32_MAX).
  lumo_cms *two = lumo_cms_new(0);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->num_hashes, 2);
  lumo_cms_free(two);
  EXPECT_EQ(lumo_cms_new(40000), nullptr);    // 65536 hashes do not fit the count
  EXPECT_EQ(lumo_cms_count(nullptr, 1), 2147483647u);
}

TEST(HyperLogLog, InitBoundsAndDuplicates) {
  lumo_hll h;
  // Bit counts 3 and 21 both fail with ERANGE and leave the registers null. Add and count on the
  // failed struct then just return 0.
  for (uint8_t bad : {3, 21}) {
    errno = 0;
    EXPECT_EQ(lumo_hll_init(&h, bad), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(h.registers, nullptr);
    EXPECT_EQ(lumo_hll_add(&h, "a", 1), 0);
    EXPECT_EQ(lumo_hll_count(&h), 0);
  }
  errno = 0;
  // A null struct fails with EINVAL. Four bits give 2^4 = 16 registers.
  EXPECT_EQ(lumo_hll_init(nullptr, 10), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(lumo_hll_init(&h, 4), 0);
  EXPECT_EQ(h.num_registers, 16u);
  lumo_hll_destroy(&h);

  ASSERT_EQ(lumo_hll_init(&h, 10), 0);
  EXPECT_EQ(lumo_hll_count(&h), 0);
  // The first add of a value returns 1, and a repeat of the same value returns 0. reset brings the
  // count back to 0.
  EXPECT_EQ(lumo_hll_add(&h, "flow", 4), 1);
  EXPECT_EQ(lumo_hll_add(&h, "flow", 4), 0);
  lumo_hll_reset(&h);
  EXPECT_EQ(lumo_hll_count(&h), 0);
  lumo_hll_destroy(&h);
}

TEST(HyperLogLog, EstimateWithinThreePercent) {
  for (uint32_t n : {1000u, 100000u}) {
    lumo_hll h;
    ASSERT_EQ(lumo_hll_init(&h, 14), 0);
    // 2654435761 is odd, so multiplying by it modulo 2^32 maps distinct i to distinct values.
    // Therefore n distinct inputs go in, and the estimate must fall within 3% of n.
    for (uint32_t i = 0; i < n; i++) lumo_hll_add_number(&h, i * 2654435761u);
    EXPECT_NEAR(lumo_hll_count(&h), n, n * 0.03) << n;
    lumo_hll_destroy(&h);
  }
  // Strings, and small registers (large-range branch never reached, but the
  // rough estimate still holds).
  lumo_hll h;
  // Sixty-four registers and 5000 distinct strings are checked only against a 40% tolerance.
  ASSERT_EQ(lumo_hll_init(&h, 6), 0);
  for (int i = 0; i < 5000; i++) {
    std::string s = "host-" + std::to_string(i);
    lumo_hll_add(&h, s.data(), s.size());
  }
  EXPECT_NEAR(lumo_hll_count(&h), 5000, 5000 * 0.4);
  lumo_hll_destroy(&h);
}

// Builds an item from an id and a value, with the middle field set to zero.
lumo_ranking_item item(uint32_t id, uint64_t value) { return {id, 0, value}; }

TEST(Ranking, EpochsFoldOrAdvance) {
  lumo_ranking r;
  // With 3 items and 4 epochs, the memory is 4 * (4 + 16 * 3) = 208 bytes. cur and prev are filled
  // with 9 so that any overwrite is visible.
  ASSERT_NE(lumo_ranking_init(&r, 3, 4), nullptr);
  EXPECT_EQ(r.epochs_memory_len, 4u * (4 + 16 * 3));
  std::vector<lumo_ranking_item> cur(3, item(9, 9)), prev(3, item(9, 9));
  uint32_t prev_epoch = 9;

  std::vector<lumo_ranking_item> e1 = {item(1, 10), item(2, 30), item(3, 20), item(4, 5)};
  // The first epoch returns 0, sets prev_epoch to 0 and clears the outputs. It also sorts the
  // caller's array by value, descending: 30 (id 2), 20 (id 3), 10, 5.
  EXPECT_EQ(lumo_ranking_add_epoch(&r, 100, e1.data(), 4, cur.data(), prev.data(), &prev_epoch), 0);
  EXPECT_EQ(prev_epoch, 0u);
  EXPECT_EQ(cur[0].id, 0u);
  EXPECT_EQ(prev[2].id, 0u);
  EXPECT_EQ(e1[0].id, 2u);  // the caller's entries are sorted, largest first
  EXPECT_EQ(e1[1].id, 3u);
  EXPECT_EQ(r.next_epoch_id, 1);

  // Same order: folded into the first block.
  std::vector<lumo_ranking_item> e2 = {item(3, 21), item(2, 31), item(1, 11)};
  // Sorted, this gives ids 2, 3, 1 as before, so it returns 0, counts one update without change
  // and keeps the block. prev_epoch reports 100.
  EXPECT_EQ(lumo_ranking_add_epoch(&r, 101, e2.data(), 3, cur.data(), prev.data(), &prev_epoch), 0);
  EXPECT_EQ(prev_epoch, 100u);
  EXPECT_EQ(r.next_epoch_id, 1);
  EXPECT_EQ(r.num_updates_without_ranking_changes, 1u);

  // Top two swap: two changes and a new block.
  std::vector<lumo_ranking_item> e3 = {item(2, 1), item(3, 50), item(1, 0)};
  // Sorted, this gives 50 (id 3), 1 (id 2), 0 (id 1). Positions 0 and 1 differ while position 2 is
  // unchanged, so the result is 2. prev holds the old block with its last values, such as 31 for
  // id 2.
  EXPECT_EQ(lumo_ranking_add_epoch(&r, 102, e3.data(), 3, cur.data(), prev.data(), &prev_epoch), 2);
  EXPECT_EQ(prev_epoch, 101u);
  EXPECT_EQ(prev[0].id, 2u);
  EXPECT_EQ(prev[0].value, 31u);
  EXPECT_EQ(cur[0].id, 3u);
  EXPECT_EQ(r.next_epoch_id, 2);
  EXPECT_EQ(r.num_updates_without_ranking_changes, 0u);

  // Fewer entries: the vanished positions count as changes.
  std::vector<lumo_ranking_item> e4 = {item(3, 1)};
  // Only id 3 remains. Position 0 matches, and the two vanished positions give 2 changes.
  EXPECT_EQ(lumo_ranking_add_epoch(&r, 103, e4.data(), 1, cur.data(), prev.data(), &prev_epoch), 2);
  EXPECT_EQ(cur[1].id, 0u);

  // Ring wrap: five more epochs with alternating leaders stay within 4 blocks.
  for (uint32_t e = 0; e < 5; e++) {
    // Each epoch swaps the leader between ids 1 and 2, so each one opens a block. The index still
    // stays below 4, and null outputs are accepted.
    std::vector<lumo_ranking_item> v = {item(e % 2 + 1, 5)};
    lumo_ranking_add_epoch(&r, 200 + e, v.data(), 1, nullptr, nullptr, nullptr);
  }
  EXPECT_LT(r.next_epoch_id, 4);
  lumo_ranking_free(&r);

  lumo_ranking odd;
  // Asking for 300 epochs with 2 items gives 44. Asking for 2000 fails and leaves a zeroed struct,
  // and add_epoch on that struct returns 0.
  ASSERT_NE(lumo_ranking_init(&odd, 2, 300), nullptr);
  EXPECT_EQ(odd.num_epochs, 44);
  lumo_ranking_free(&odd);
  EXPECT_EQ(lumo_ranking_init(&odd, 2, 2000), nullptr);
  EXPECT_EQ(odd.num_epochs, 0);
  EXPECT_EQ(odd.epochs_memory_len, 0u);
  EXPECT_EQ(lumo_ranking_add_epoch(&odd, 1, e4.data(), 1, nullptr, nullptr, nullptr), 0);
}

std::string slurp(const std::string &path) {
  // Reads the whole file as binary, or returns an empty string if it cannot be opened.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// load.
void spit(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(Ranking, SaveLoadSaveIsIdenticalAndBadFilesAreRefused) {
  char dir[] = "/tmp/lumo_ranking_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string a = std::string(dir) + "/a", b = std::string(dir) + "/b", bad = std::string(dir) + "/bad";

  lumo_ranking r;
  ASSERT_NE(lumo_ranking_init(&r, 2, 3), nullptr);
  // Four epochs, each with a new leader, go into a ring of 3, so the saved state has wrapped.
  for (uint32_t e = 1; e <= 4; e++) {
    std::vector<lumo_ranking_item> v = {item(e, 10 * e), item(e + 7, 3)};
    lumo_ranking_add_epoch(&r, e, v.data(), 2, nullptr, nullptr, nullptr);
  }
  // Save and load return 1 on success and 0 on failure.
  ASSERT_EQ(lumo_ranking_save(&r, a.c_str()), 1);
  lumo_ranking back;
  ASSERT_EQ(lumo_ranking_load(&back, a.c_str()), 1);
  EXPECT_EQ(back.max_num_items, 2);
  EXPECT_EQ(back.num_epochs, 3);
  EXPECT_EQ(back.next_epoch_id, r.next_epoch_id);
  ASSERT_EQ(lumo_ranking_save(&back, b.c_str()), 1);
  std::string good = slurp(a);
  // The file is a 12-byte header plus 3 * (4 + 16 * 2) = 108 bytes, 120 in all. Saving what was
  // loaded gives the same bytes.
  EXPECT_EQ(good.size(), 12u + 3 * (4 + 16 * 2));
  EXPECT_EQ(good, slurp(b));
  lumo_ranking_free(&back);
  lumo_ranking_free(&r);

  // Returns a copy of the good file with one byte replaced, producing the single-field corruptions
  // below.
  auto patched = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  struct {
    const char *why;
    std::string bytes;
  } cases[] = {
      {"version 2", patched(0, 2)},
      {"memory length larger than the epochs", patched(4, static_cast<char>(good[4] + 16))},
      {"more items than the memory holds", patched(8, 40)},
      {"more epochs than the memory holds", patched(10, 30)},
      {"next epoch outside the ring", patched(11, 3)},
      {"short epochs memory", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"short header", good.substr(0, 7)},
      {"empty", ""},
  };
  // Every bad file is refused with 0, and the zero-initialised target keeps a null epochs pointer.
  for (auto &c : cases) {
    spit(bad, c.bytes);
    lumo_ranking x{};
    EXPECT_EQ(lumo_ranking_load(&x, bad.c_str()), 0) << c.why;
    EXPECT_EQ(x.epochs, nullptr) << c.why;
  }
  // A missing file and a directory that does not exist both make load and save return 0.
  EXPECT_EQ(lumo_ranking_load(&r, (std::string(dir) + "/missing").c_str()), 0);
  EXPECT_EQ(lumo_ranking_save(&r, (std::string(dir) + "/no/such").c_str()), 0);
  for (auto *p : {&a, &b, &bad}) unlink(p->c_str());
  rmdir(dir);
}

}  // namespace
