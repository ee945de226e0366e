// Rule lookup per packet: the shunt limit and the filter action of a flow
// (pair, app, master, category) in rule arrays sized for 512 protocols,
// with 0 and with 500 rules set. Flows take random protocol pairs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "hx_internal.h"

namespace {

void BM_RuleLookup(benchmark::State &state) {
  const uint32_t shift = 9, n = 1u << shift;
  orbix_hx_rules r{};
  r.shift = shift;
  r.protocol_len = n * n;
  r.category_count = 164;
  std::vector<uint8_t> pf(r.protocol_len), ps(r.protocol_len), cf(164), cs(164);
  r.protocol_filter = pf.data();
  r.protocol_shunt = ps.data();
  r.category_filter = cf.data();
  r.category_shunt = cs.data();
  std::mt19937 rng(7);
  for (int64_t i = 0; i < state.range(0); i++) {
    const uint32_t master = rng() % 497 + 1, app = rng() % 497 + 1;
    (i % 2 ? pf : ps)[i % 3 ? app | master << shift : app] = static_cast<uint8_t>(1 + i % 200);
  }
  std::vector<orbix_hx_flow> flows(4096);
  for (auto &f : flows) {
    f.value.master_protocol = static_cast<uint16_t>(rng() % 497);
    f.value.app_protocol = static_cast<uint16_t>(rng() % 497);
    f.value.category = rng() % 164;
  }
  size_t i = 0;
  for (auto _ : state) {
    const orbix_hx_flow &f = flows[i++ & 4095];
    benchmark::DoNotOptimize(hx::rules_shunt_limit(&r, &f) + hx::rules_filter_action(&r, &f));
  }
}
BENCHMARK(BM_RuleLookup)->Arg(0)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
