// Cost of the usage-list steps the writer and the deleter take per file
// (append the new file, take the oldest) against the number of files the
// list already holds: it must not grow with the list.
#include <benchmark/benchmark.h>

#include "pkz.h"

static void BM_AppendAndTakeOldest(benchmark::State &state) {
  storage_usage_list list;
  storage_list_init(&list);
  const int64_t held = state.range(0);
  for (int64_t k = 0; k < held; k++) {
    storage_usage_entry *e = storage_list_new_entry(&list);
    e->pcap_bytes = 4 << 20;
    e->epoch = k;
    storage_list_append(&list, e);
  }
  int64_t epoch = held;
  for (auto _ : state) {
    storage_usage_entry *e = storage_list_new_entry(&list);
    e->pcap_bytes = 4 << 20;
    e->epoch = epoch++;
    storage_list_append(&list, e);
    storage_usage_entry *old = storage_list_pop_oldest(&list);
    benchmark::DoNotOptimize(old);
    storage_list_free_entry(&list, old);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendAndTakeOldest)->Arg(10)->Arg(10000)->Arg(1000000);

BENCHMARK_MAIN();
