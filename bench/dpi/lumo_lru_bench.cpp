// Find and add operations per second on the fixed-slot LRU cache: private
// caches (one per thread, as modules own them) and one shared cache (a
// global context's, under its mutex), 1 to 8 threads.
#include <benchmark/benchmark.h>

#include "lumo.h"

namespace {

constexpr uint32_t kSlots = 32768;

void run(benchmark::State &state, lumo_lru_cache *cache) {
  uint64_t key = static_cast<uint64_t>(state.thread_index()) << 40;
  uint16_t v;
  uint64_t found = 0;
  for (auto _ : state) {
    if (key & 1)
      lumo_lru_cache_add(cache, key, 5, 100);
    else
      found += lumo_lru_cache_find(cache, key - 1, &v, 0, 100);
    key++;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LruPrivate(benchmark::State &state) {
  lumo_lru_cache *cache = lumo_lru_cache_init(kSlots, 120, 0);
  run(state, cache);
  lumo_lru_cache_free(cache);
}
BENCHMARK(BM_LruPrivate)->ThreadRange(1, 8)->UseRealTime();

void BM_LruShared(benchmark::State &state) {
  // One cache for every run and thread; made before the first thread uses it.
  static lumo_lru_cache *shared = lumo_lru_cache_init(kSlots, 120, 1);
  run(state, shared);
}
BENCHMARK(BM_LruShared)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
