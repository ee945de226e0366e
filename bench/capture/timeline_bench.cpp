// Playback of a timeline through a "timeline:" ring, every packet of the
// range received: packets per second. The store comes from timeline_bench.sh
// (ORBIX_BENCH_TIMELINE, ORBIX_BENCH_FILTER).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "orbix.h"

namespace {

void BM_TimelinePlayback(benchmark::State &state) {
  const char *dir = getenv("ORBIX_BENCH_TIMELINE");
  const char *filter = getenv("ORBIX_BENCH_FILTER");
  if (!dir || !filter) {
    state.SkipWithError("set ORBIX_BENCH_TIMELINE and ORBIX_BENCH_FILTER (see timeline_bench.sh)");
    return;
  }
  uint64_t packets = 0, bytes = 0;
  for (auto _ : state) {
    orbix_ring *r = orbix_open((std::string("timeline:") + dir).c_str(), 65535, 0);
    if (!r || orbix_set_bpf_filter(r, filter) != 0 || orbix_enable_ring(r) != 0) {
      state.SkipWithError("cannot open the timeline");
      if (r) orbix_close(r);
      return;
    }
    u_char *data;
    orbix_pkthdr h;
    while (orbix_recv(r, &data, 0, &h, 0) == 1) {
      packets++;
      bytes += h.caplen;
      benchmark::DoNotOptimize(data);
    }
    orbix_close(r);
  }
  state.SetItemsProcessed((int64_t)packets);
  state.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(BM_TimelinePlayback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
