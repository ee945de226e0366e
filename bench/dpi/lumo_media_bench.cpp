// Long calls and STUN keep-alives through the detection module, whole flows
// in turn, one fresh flow record each. The capture is LUMO_MEDIA_PCAP
// (classic pcap, Ethernet, IPv4; made by media_bench.sh). Reported: packets
// per second on one core, library calls only, and how many packets still
// reached a dissector after their flow was classified (the extra-dissection
// budgets of STUN and RTP).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flow_capture.h"
#include "lumo.h"

namespace {

using bench_capture::Bytes;
using bench_capture::read_flows;

void BM_MediaFlows(benchmark::State &state) {
  const auto flows = read_flows(getenv("LUMO_MEDIA_PCAP"));
  if (flows.empty()) {
    state.SkipWithError("no flows: set LUMO_MEDIA_PCAP");
    return;
  }
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  lumo_finalize_initialization(m);
  const uint32_t size = lumo_detection_get_sizeof_lumo_flow_struct();
  size_t packets = 0, late = 0;
  uint64_t t = 1700000000000ull;
  for (auto _ : state) {
    late = packets = 0;
    for (const auto &flow : flows) {
      auto *f = static_cast<lumo_flow_struct *>(lumo_calloc(1, size));
      for (const Bytes &p : flow) {
        // Classified already and still handed to a dissector's extra
        // dissection.
        if (f->app_protocol && f->extra_dissection && f->state != LUMO_FLOW_FINISHED) late++;
        benchmark::DoNotOptimize(
            lumo_detection_process_packet(m, f, p.data(), static_cast<uint16_t>(p.size()), t += 20, nullptr));
        packets++;
      }
      lumo_free_flow(f);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets));
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["after_classification"] = static_cast<double>(late);
  lumo_exit_detection_module(m);
}

BENCHMARK(BM_MediaFlows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
