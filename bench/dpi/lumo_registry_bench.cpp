// Cost of the registry lookups the tools make, of building a module, and of
// the counting allocation wrappers against the bare C allocator.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "lumo.h"

namespace {

// The module is built outside the timed loop, so only the name lookup is timed. Each
// BENCHMARK_CAPTURE passes its own name.
void BM_ProtoByName(benchmark::State &state, const char *name) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  lumo_finalize_initialization(m);
  for (auto _ : state) benchmark::DoNotOptimize(lumo_get_proto_by_name(m, name));
  lumo_exit_detection_module(m);
}
BENCHMARK_CAPTURE(BM_ProtoByName, first, "Unknown");
BENCHMARK_CAPTURE(BM_ProtoByName, http, "http");
BENCHMARK_CAPTURE(BM_ProtoByName, last, "PowerShell");
BENCHMARK_CAPTURE(BM_ProtoByName, unknown, "no-such-protocol");

// Times a module's whole life each iteration: init, finalize, exit.
void BM_ModuleCreateFinalizeExit(benchmark::State &state) {
  for (auto _ : state) {
    lumo_detection_module *m = lumo_init_detection_module(nullptr);
    lumo_finalize_initialization(m);
    lumo_exit_detection_module(m);
  }
}
BENCHMARK(BM_ModuleCreateFinalizeExit);

// A 64-byte allocation and release through the library's counting wrappers. Threads(1) and
// Threads(8) also run it on eight threads at once.
void BM_LumoMallocFree(benchmark::State &state) {
  for (auto _ : state) {
    void *p = lumo_malloc(64);
    benchmark::DoNotOptimize(p);
    lumo_free(p);
  }
}
BENCHMARK(BM_LumoMallocFree)->Threads(1)->Threads(8);

// The same work with the bare C allocator, for comparison.
void BM_CMallocFree(benchmark::State &state) {
  for (auto _ : state) {
    void *p = malloc(64);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_CMallocFree)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
