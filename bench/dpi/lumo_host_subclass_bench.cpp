// Host-name sub-classification (lumo_match_host_subprotocol) over the
// built-in host table plus 10,000 rule patterns, hits and misses, next to a
// suffix-by-suffix lookup of the same patterns in a std::unordered_set.
// After the runs, the automaton's own dump gives its memory per node.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "lumo.h"

namespace {

// Sets both how many rules are loaded and the range of the random rule picked for hits.
constexpr int kRules = 10000;

// Formats up to two longs; a format using only one ignores b, and text longer than 127 characters
// is cut short.
std::string text(const char *fmt, long a, long b = 0) {
  char buf[128];
  snprintf(buf, sizeof(buf), fmt, a, b);
  return buf;
}

// Must produce the same name as the rule text built in the constructor, so the set and the
// automaton hold the same patterns.
std::string rule_pattern(int i) { return text("svc%ld.rules-bench.example", i); }

struct Setup {
  lumo_detection_module *m;
  lumo_flow_struct *flow;
  std::unordered_set<std::string> set;
  std::vector<std::string> hits, misses;

  // Rules are loaded before lumo_finalize_initialization and the host table is walked after it, so
  // the set ends up with the rule names and the built-in names.
  Setup() {
    m = lumo_init_detection_module(nullptr);
    std::string rules;
    for (int i = 0; i < kRules; i++) {
      rules += text("host:\"svc%ld.rules-bench.example\"@BenchRule\n", i);
      set.insert(rule_pattern(i));
    }
    // fmemopen reads the rules string as a FILE with no temporary file; it is closed while rules
    // is still alive.
    FILE *in = fmemopen(rules.data(), rules.size(), "r");
    lumo_load_protocols_stream(m, in);
    fclose(in);
    lumo_finalize_initialization(m);
    // A lambda with no captures converts to a plain function pointer; this is passed as the user
    // pointer so the callback can reach the set.
    lumo_walk_host_protocols(m, [](const char *name, uint32_t, void *u) { static_cast<Setup *>(u)->set.insert(name); }, this);
    flow = static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
    // Fixed seed 7, so every run looks up the same names.
    std::mt19937 rng(7);
    for (int i = 0; i < 1024; i++) {
      int r = static_cast<int>(rng() % kRules);
      // Odd i gives a name two labels under a rule pattern, found only by matching a suffix; even
      // i gives a name under googlevideo.com.
      hits.push_back(i % 2 ? text("api.www.svc%ld.rules-bench.example", r) : text("r%ld.googlevideo.com", i));
      // A random number and i % 50 form each miss; they end in example.org, a domain no rule here
      // uses.
      misses.push_back(text("host%ld.unlisted%ld.example.org", static_cast<long>(rng()), i % 50));
    }
  }
};

Setup &setup() {
  static Setup s;
  return s;
}

// Label by label from the full name towards the last label, as a plain
// table would be searched.
bool suffix_lookup(const std::unordered_set<std::string> &set, const std::string &name) {
  size_t at = 0;
  while (true) {
    if (set.count(name.substr(at))) return true;
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) return false;
    at = dot + 1;
  }
}

void BM_LumoHostMatch(benchmark::State &state, bool hit) {
  Setup &s = setup();
  const auto &names = hit ? s.hits : s.misses;
  size_t i = 0;
  lumo_protocol_match out;
  for (auto _ : state) {
    // Masking with 1023 cycles through the 1,024 names without a bounds check.
    const std::string &n = names[i++ & 1023];
    benchmark::DoNotOptimize(
        lumo_match_host_subprotocol(s.m, s.flow, n.data(), static_cast<uint32_t>(n.size()), &out, 91, 0));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SuffixSetLookup(benchmark::State &state, bool hit) {
  Setup &s = setup();
  const auto &names = hit ? s.hits : s.misses;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(suffix_lookup(s.set, names[i++ & 1023]));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_LumoHostMatch, hit, true);
BENCHMARK_CAPTURE(BM_LumoHostMatch, miss, false);
BENCHMARK_CAPTURE(BM_SuffixSetLookup, hit, true);
BENCHMARK_CAPTURE(BM_SuffixSetLookup, miss, false);

// The same patterns in an automaton of their own, for its dump.
void dump_memory() {
  Setup &s = setup();
  // A fresh automaton of the set's names only, kept apart from the module's own.
  lumo_ac_automata *ac = lumo_new_host_automa();
  for (const std::string &p : s.set) lumo_string_to_automa(ac, p.c_str(), 1, 0, 0, 0);
  lumo_finalize_automa(ac);
  char *text = nullptr;
  size_t len = 0;
  // open_memstream gathers the dump into a buffer it allocates; text and len become valid after
  // fclose.
  FILE *out = open_memstream(&text, &len);
  lumo_ac_automata_dump(ac, out);
  fclose(out);
  const char *nodes = strstr(text, "all nodes");
  const char *mem = strstr(text, "mem size");
  // Prints only when both markers occur, capping the two parts at 40 and 60 characters.
  if (nodes && mem) printf("automaton of %zu patterns: %.40s ... %.60s\n", s.set.size(), nodes, mem);
  // The buffer from open_memstream is released with free.
  free(text);
  lumo_free_automa(ac);
}

}  // namespace

// A main of its own, so dump_memory runs after the benchmarks and before benchmark::Shutdown.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  dump_memory();
  benchmark::Shutdown();
  return 0;
}
