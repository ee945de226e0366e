// Host-name matching in the engine's automaton (host rule, case folding)
// with 1,700 and 11,700 patterns, next to suffix lookups of the name and its
// parent domains in a std::unordered_set of the same patterns.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "lumo.h"

namespace {

// The index is drawn as rng() % 8, so this table must keep exactly eight entries.
const char *const kTlds[] = {"com", "net", "org", "io", "co.uk", "de", "cloud", "app"};

// Length is uniform in [min, max]; for example, (3, 12) gives 3 + rng() % 10. The first and last
// characters come from the 36 letters and digits, while inner ones may also be '-'.
std::string word(std::mt19937 &rng, int min, int max) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::string w;
  int n = min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
  for (int i = 0; i < n; i++) w += letters[rng() % (i == 0 || i == n - 1 ? 36 : 37)];
  return w;
}

struct Setup {
  lumo_ac_automata *ac = nullptr;
  std::unordered_set<std::string> set;
  std::vector<std::string> names;
};

// Builds are cached per pattern count, so both benchmarks with the same argument share one
// automaton, set and name list. Seeding the generator with the count makes each build repeatable.
// Duplicates fail the set insert and are redrawn, so the list ends with exactly that many distinct
// patterns.
Setup &setup(int patterns) {
  static std::vector<std::pair<int, Setup>> all;
  for (auto &e : all)
    if (e.first == patterns) return e.second;
  all.emplace_back(patterns, Setup{});
  Setup &s = all.back().second;
  std::mt19937 rng(static_cast<unsigned>(patterns));
  s.ac = lumo_new_host_automa();
  lumo_ac_automata_set_options(s.ac, LUMO_AC_OPT_CASE_FOLD);
  std::vector<std::string> list;
  while (static_cast<int>(list.size()) < patterns) {
    std::string p = word(rng, 3, 12) + "." + kTlds[rng() % 8];
    if (rng() % 4 == 0) p = word(rng, 2, 6) + "." + p;
    if (!s.set.insert(p).second) continue;
    list.push_back(p);
    // Ids cycle through 1..496 and are never 0; for example, the 496th pattern gets 1. That is why
    // a nonzero id counts as a hit.
    lumo_string_to_automa(s.ac, p.c_str(), static_cast<uint16_t>(list.size() % 496 + 1), 0, 0, 0);
  }
  lumo_finalize_automa(s.ac);
  // Odd names are a random label in front of a listed pattern, which should match. Even names are
  // random three-part names that mostly miss.
  for (int i = 0; i < 20000; i++) {
    std::string n = i % 2 ? word(rng, 1, 8) + "." + list[rng() % list.size()]
                          : word(rng, 3, 10) + "." + word(rng, 3, 12) + "." + kTlds[rng() % 8];
    s.names.push_back(n);
  }
  return s;
}

void BM_Automaton(benchmark::State &state) {
  Setup &s = setup(static_cast<int>(state.range(0)));
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    const std::string &n = s.names[i];
    uint16_t id = 0;
    lumo_match_string_subprotocol(s.ac, n.data(), static_cast<uint32_t>(n.size()), &id, nullptr, nullptr);
    hits += id != 0;
    if (++i == s.names.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Automaton)->Arg(1700)->Arg(11700);

void BM_UnorderedSetSuffixes(benchmark::State &state) {
  Setup &s = setup(static_cast<int>(state.range(0)));
  size_t i = 0;
  uint64_t hits = 0;
  std::string key;
  for (auto _ : state) {
    const std::string &n = s.names[i];
    // The name, then each parent domain, as the lists' callers do.
    bool hit = false;
    // Tries the whole name, then each parent: "a.b.com" checks "a.b.com", "b.com", then "com". The
    // loop stops at the first hit or when no dot is left.
    for (size_t at = 0; at != std::string::npos && !hit;) {
      key.assign(n, at, std::string::npos);
      hit = s.set.count(key) != 0;
      at = n.find('.', at);
      if (at != std::string::npos) at++;
    }
    hits += hit;
    if (++i == s.names.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UnorderedSetSuffixes)->Arg(1700)->Arg(11700);

}  // namespace

BENCHMARK_MAIN();
