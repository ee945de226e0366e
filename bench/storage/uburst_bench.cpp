// Micro-burst detector update cost per packet: 64-byte packets at 100 GbE
// line rate (one every 6.7 ns) through a 1 ms window, and sparse traffic that
// crosses a slot border on most packets.
#include "pkz.h"

#include <benchmark/benchmark.h>

namespace {

void run(benchmark::State &state, uint64_t gap_ps) {
  uburst_detector *d = uburst_create(1000000, 100000, 50, nullptr, nullptr, nullptr);
  const uint64_t base_ns = 1700000000ULL * 1000000000ULL;
  uint64_t i = 0;
  for (auto _ : state) {
    uburst_update(d, base_ns + i * gap_ps / 1000, 84);  // 64 bytes + preamble and gap
    i++;
  }
  benchmark::DoNotOptimize(d->window_bytes);
  state.SetItemsProcessed(state.iterations());
  uburst_free(d);
}

void BM_UburstLineRate100G(benchmark::State &state) { run(state, 6720); }
void BM_UburstSparse(benchmark::State &state) { run(state, 1500000); }

}  // namespace

BENCHMARK(BM_UburstLineRate100G);
BENCHMARK(BM_UburstSparse);
BENCHMARK_MAIN();
