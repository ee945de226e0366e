// HyperLogLog (b = 14) adds per second and memory next to an exact
// std::unordered_set of the same 32-bit values, at 1,000 and 100,000
// distinct values (each value added ten times), with the estimate's error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>
#include <vector>

#include "lumo.h"

namespace {

std::vector<uint32_t> values(int distinct) {
  std::mt19937 rng(11);
  std::vector<uint32_t> base(static_cast<size_t>(distinct));
  for (auto &v : base) v = static_cast<uint32_t>(rng());
  std::vector<uint32_t> out;
  for (int r = 0; r < 10; r++) out.insert(out.end(), base.begin(), base.end());
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

void BM_HllAdd(benchmark::State &state) {
  const std::vector<uint32_t> v = values(static_cast<int>(state.range(0)));
  lumo_hll h;
  lumo_hll_init(&h, 14);
  double estimate = 0;
  for (auto _ : state) {
    lumo_hll_reset(&h);
    for (uint32_t x : v) lumo_hll_add_number(&h, x);
    estimate = lumo_hll_count(&h);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
  state.counters["memory_bytes"] = static_cast<double>(sizeof(h) + h.num_registers);
  state.counters["error_pct"] = 100.0 * std::fabs(estimate - static_cast<double>(state.range(0))) / state.range(0);
  lumo_hll_destroy(&h);
}
BENCHMARK(BM_HllAdd)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_UnorderedSetAdd(benchmark::State &state) {
  const std::vector<uint32_t> v = values(static_cast<int>(state.range(0)));
  size_t buckets = 0, size = 0;
  for (auto _ : state) {
    std::unordered_set<uint32_t> s;
    for (uint32_t x : v) s.insert(x);
    buckets = s.bucket_count();
    size = s.size();
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
  // A node holds the next pointer and the value (16 bytes) in a 32-byte heap
  // chunk; then the bucket array.
  state.counters["memory_bytes"] = static_cast<double>(size * 32 + buckets * sizeof(void *));
}
BENCHMARK(BM_UnorderedSetAdd)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
