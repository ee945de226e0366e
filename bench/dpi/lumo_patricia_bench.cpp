// Longest-prefix lookups in the patricia tree with address lists of the
// engine's sizes (protocol lists: 23,000 IPv4 + 9,000 IPv6 prefixes; risk
// lists: 4,600 + 11,200), next to binary search over the same prefixes
// flattened into sorted disjoint intervals. Reports bytes per prefix as
// counted by the library's allocator.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "lumo.h"

namespace {

using u128 = unsigned __int128;

// Address left-aligned in 128 bits; IPv4 uses only the top 32. Ids start at 1.
struct Prefix {
  u128 addr;  // top bits hold the address
  int bits;
  uint32_t id;
};

// Inclusive range: end is the last address covered.
struct Interval {
  u128 start, end;
  uint32_t id;
};

// Sets the top bits bits to one, e.g. 24 for a /24. Zero returns at once because shifting a
// 128-bit value by 128 is undefined.
u128 mask_of(int bits, int width) {
  if (bits == 0) return 0;
  u128 all = ~static_cast<u128>(0);
  u128 m = all << (128 - bits);
  return width == 32 ? (m >> 96) << 96 : m;
}

// Draws count random prefixes. Lengths come from fixed lists, with /24 drawn three times in ten
// for IPv4. The same prefix can be drawn twice.
std::vector<Prefix> make_prefixes(int count, int width, std::mt19937_64 &rng) {
  std::vector<Prefix> out;
  for (int i = 0; i < count; i++) {
    int bits = width == 32 ? std::vector<int>{8, 12, 16, 20, 22, 24, 24, 24, 28, 32}[rng() % 10]
                           : std::vector<int>{29, 32, 36, 40, 44, 48, 48, 56, 64, 128}[rng() % 10];
    u128 a = (static_cast<u128>(rng()) << 64) | rng();
    // Clears everything below the top 32 random bits.
    if (width == 32) a = (a >> 96) << 96;
    out.push_back({a & mask_of(bits, width), bits, static_cast<uint32_t>(i + 1)});
  }
  return out;
}

void to_bytes(u128 a, int width, uint8_t *out) {
  // Writes width/8 bytes, most significant first, taken from the top of a.
  for (int i = 0; i < width / 8; i++) out[i] = static_cast<uint8_t>(a >> (120 - 8 * i));
}

// Disjoint intervals, each with the id of the longest prefix covering it.
std::vector<Interval> flatten(std::vector<Prefix> prefixes, int width) {
  // Sorted by address with the shorter prefix first, so a prefix is pushed before the prefixes
  // nested inside it. Prefixes are either nested or disjoint.
  std::sort(prefixes.begin(), prefixes.end(), [](const Prefix &a, const Prefix &b) {
    return a.addr != b.addr ? a.addr < b.addr : a.bits < b.bits;
  });
  std::vector<Interval> out, stack;
  // Last address of a prefix: its address with every host bit inside width set.
  auto end_of = [&](const Prefix &p) { return p.addr | (~mask_of(p.bits, width) & mask_of(width, width)); };
  u128 cursor = 0;
  auto emit = [&](u128 upto) {  // covers cursor..upto-1 with the top of the stack
    if (!stack.empty() && upto > cursor) out.push_back({cursor, upto - 1, stack.back().id});
    cursor = upto;
  };
  for (const auto &p : prefixes) {
    // Pops every prefix that ends before p starts and emits the part of its range that is still
    // unemitted.
    while (!stack.empty() && stack.back().end < p.addr) {
      emit(stack.back().end + 1);
      stack.pop_back();
    }
    emit(p.addr);
    stack.push_back({p.addr, end_of(p), p.id});
  }
  while (!stack.empty()) {
    u128 e = stack.back().end;
    if (e + 1 > cursor) out.push_back({cursor, e, stack.back().id});
    cursor = e + 1;
    stack.pop_back();
  }
  return out;
}

struct Interval32 {
  uint32_t start, end, id;
};

struct Lists {
  lumo_patricia_tree *tree = nullptr;
  std::vector<Interval> intervals;
  std::vector<Interval32> intervals32;  // the IPv4 lists in 32-bit form
  // Lookup addresses, 100,000 per list.
  std::vector<u128> probes;
  double bytes_per_prefix = 0;
};

Lists build(int count, int width) {
  // The seed comes from count and width, so each list and its probes are the same on every run.
  std::mt19937_64 rng(static_cast<uint64_t>(count) * 131 + width);
  auto prefixes = make_prefixes(count, width, rng);
  Lists l;
  // The difference in the library's allocation total gives the tree's bytes. Duplicate prefixes
  // still count in the divisor.
  uint64_t before = lumo_get_total_allocated();
  l.tree = lumo_patricia_new(static_cast<uint16_t>(width));
  for (const auto &p : prefixes) {
    uint8_t a[16] = {0};
    to_bytes(p.addr, width, a);
    lumo_prefix pf;
    if (width == 32)
      lumo_fill_prefix_v4(&pf, a, p.bits, 32);
    else
      lumo_fill_prefix_v6(&pf, a, p.bits, 128);
    // The id is stored only when a node comes back.
    lumo_patricia_node *n = lumo_patricia_lookup(l.tree, &pf);
    if (n) lumo_patricia_node_set_value(n, p.id);
  }
  l.bytes_per_prefix = static_cast<double>(lumo_get_total_allocated() - before) / count;
  l.intervals = flatten(prefixes, width);
  // The 32-bit copies take the top 32 bits of each interval bound.
  if (width == 32)
    for (const auto &iv : l.intervals)
      l.intervals32.push_back({static_cast<uint32_t>(iv.start >> 96), static_cast<uint32_t>(iv.end >> 96), iv.id});
  for (int i = 0; i < 100000; i++) {
    u128 a;
    // Odd probes fall inside a random prefix, with random host bits. Even probes are random
    // addresses, which may match no prefix.
    if (i % 2) {
      const auto &p = prefixes[rng() % prefixes.size()];
      a = p.addr | ((static_cast<u128>(rng()) << 64 | rng()) & ~mask_of(p.bits, width) & mask_of(width, width));
    } else {
      a = (static_cast<u128>(rng()) << 64) | rng();
      if (width == 32) a = (a >> 96) << 96;
    }
    l.probes.push_back(a);
  }
  return l;
}

Lists &lists_of(int count, int width) {
  // Caches one Lists per (count, width), so both benchmarks search the same tree and probes. It is
  // built on first use and kept until exit.
  static std::map<std::pair<int, int>, Lists> all;
  Lists &l = all[{count, width}];
  if (!l.tree) l = build(count, width);
  return l;
}

void BM_PatriciaBest(benchmark::State &state) {
  int width = static_cast<int>(state.range(1));
  Lists &l = lists_of(static_cast<int>(state.range(0)), width);
  // Probes become full-length keys before timing, so the loop measures only the search.
  std::vector<lumo_prefix> keys(l.probes.size());
  for (size_t i = 0; i < keys.size(); i++) {
    uint8_t a[16] = {0};
    to_bytes(l.probes[i], width, a);
    if (width == 32)
      lumo_fill_prefix_v4(&keys[i], a, 32, 32);
    else
      lumo_fill_prefix_v6(&keys[i], a, 128, 128);
  }
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    found += lumo_patricia_search_best(l.tree, &keys[i]) != nullptr;
    // Walks through the probes in order and wraps back to the first.
    if (++i == keys.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes_per_prefix"] = l.bytes_per_prefix;
}

void BM_IntervalSearch(benchmark::State &state) {
  int width = static_cast<int>(state.range(1));
  Lists &l = lists_of(static_cast<int>(state.range(0)), width);
  size_t i = 0;
  uint64_t found = 0;
  if (width == 32) {
    std::vector<uint32_t> probes;
    for (u128 a : l.probes) probes.push_back(static_cast<uint32_t>(a >> 96));
    for (auto _ : state) {
      uint32_t a = probes[i];
      // upper_bound finds the first interval that starts after a. Only the interval before it can
      // hold a, and it does when its end reaches a.
      auto it = std::upper_bound(l.intervals32.begin(), l.intervals32.end(), a,
                                 [](uint32_t v, const Interval32 &iv) { return v < iv.start; });
      found += it != l.intervals32.begin() && (it - 1)->end >= a;
      if (++i == probes.size()) i = 0;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // Memory is the interval array's bytes divided by the number of prefixes, to compare with the
    // tree's count.
    state.counters["bytes_per_prefix"] = static_cast<double>(l.intervals32.size() * sizeof(Interval32)) / state.range(0);
    return;
  }
  for (auto _ : state) {
    u128 a = l.probes[i];
    auto it = std::upper_bound(l.intervals.begin(), l.intervals.end(), a,
                               [](u128 v, const Interval &iv) { return v < iv.start; });
    found += it != l.intervals.begin() && (it - 1)->end >= a;
    if (++i == l.probes.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes_per_prefix"] = static_cast<double>(l.intervals.size() * sizeof(Interval)) / state.range(0);
}

BENCHMARK(BM_PatriciaBest)->Args({23000, 32})->Args({9000, 128})->Args({4600, 32})->Args({11200, 128});
BENCHMARK(BM_IntervalSearch)->Args({23000, 32})->Args({9000, 128})->Args({4600, 32})->Args({11200, 128});

}  // namespace

BENCHMARK_MAIN();
