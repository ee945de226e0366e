// The de-duplication step of one packet: HighwayHash-64 of its bytes and a
// probe of the duplicate table, for 64- and 1518-byte packets, tables of
// 64 K to 4 M entries, streams of unique packets and streams where every
// second packet repeats the one before. Against 67 ns, the time a 64-byte
// frame takes on 10 GbE. Packet times advance 67 ns per packet with a 1 ms
// window, as on a full 10 GbE link, after a million packets of warm-up.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "inplace2.h"

namespace {

void BM_Dedup(benchmark::State& state) {
  const size_t len = (size_t)state.range(0);
  const uint64_t entries = (uint64_t)state.range(1);
  const bool half_dups = state.range(2) != 0;
  constexpr size_t kPackets = 4096;
  std::vector<uint8_t> data(kPackets * len);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 131 + 7);
  inplace2_table* t = inplace2_alloc(entries);
  const uint64_t window = 1000000;
  uint64_t now = 1, serial = 0, dups = 0;
  // A million packets first: the table then holds what a running link leaves in it.
  for (int i = 0; i < 1000000; i++) {
    ++serial;
    inplace2_check_insert(t, twinsieve_hash(&serial, sizeof serial), now, now + window, 1);
    now += 67;
  }
  for (auto _ : state) {
    for (size_t i = 0; i < kPackets; i++) {
      // A fresh packet gets a new serial in its first bytes; a repeat is the
      // packet before it once more.
      uint8_t* p = &data[i * len];
      if (half_dups && (i & 1)) p -= len;
      else memcpy(p, &++serial, sizeof serial);
      const uint64_t h = twinsieve_hash(p, len);
      dups += inplace2_check_insert(t, h, now, now + window, 1) == 1;
      now += 67;
    }
  }
  benchmark::DoNotOptimize(dups);
  state.SetItemsProcessed((int64_t)state.iterations() * kPackets);
  inplace2_free(t);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int len : {64, 1518})
    for (int64_t entries : {int64_t(1) << 16, int64_t(1) << 20, int64_t(1) << 22})
      for (int dups : {0, 1}) b->Args({len, entries, dups});
}

BENCHMARK(BM_Dedup)->Apply(Args)->ArgNames({"len", "entries", "half_dups"});

}  // namespace

BENCHMARK_MAIN();
