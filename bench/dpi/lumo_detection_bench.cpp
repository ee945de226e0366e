// Per-packet detection on in-memory packets, module creation and
// finalisation with address lists of the engine's sizes, and address look-ups
// through the module next to binary search over sorted intervals.
//
// Packets: the IP packets of LUMO_BENCH_PCAP (Ethernet or raw IP, classic
// pcap) when set, else 65,536 synthetic first packets of new flows (TCP SYN,
// UDP with a small payload, ICMP echo; random public addresses and ports).
// Every packet goes to a new zeroed flow record; no dissector is registered.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lumo.h"

namespace {

using Packet = std::vector<uint8_t>;

Packet synthetic(std::mt19937 &rng, int kind) {
  auto addr = [&] { return static_cast<uint32_t>((11 + rng() % 89) << 24 | (rng() & 0xffffff)); };
  uint32_t src = addr(), dst = addr();
  uint16_t sport = static_cast<uint16_t>(1024 + rng() % 60000), dport = static_cast<uint16_t>(1 + rng() % 65000);
  Packet l4;
  uint8_t proto;
  if (kind == 0) {
    proto = 6;
    l4 = {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), static_cast<uint8_t>(dport >> 8),
          static_cast<uint8_t>(dport), 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0};
  } else if (kind == 1) {
    proto = 17;
    l4 = {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), static_cast<uint8_t>(dport >> 8),
          static_cast<uint8_t>(dport), 0, 40, 0, 0};
    for (int i = 0; i < 32; i++) l4.push_back(static_cast<uint8_t>('a' + i % 8));
  } else {
    proto = 1;
    l4 = {8, 0, 0, 0, 0, 1, 0, 1};
    for (int i = 0; i < 56; i++) l4.push_back(static_cast<uint8_t>(i));
  }
  Packet p = {0x45, 0, 0, static_cast<uint8_t>(20 + l4.size()), 0, 0, 0x40, 0, 64, proto, 0, 0};
  for (uint32_t a : {src, dst})
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(a >> s));
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

std::vector<Packet> load_pcap(const char *path) {
  std::vector<Packet> out;
  FILE *in = fopen(path, "rb");
  uint8_t h[24];
  if (!in || fread(h, 1, 24, in) != 24) {
    if (in) fclose(in);
    return out;
  }
  uint32_t link;
  memcpy(&link, h + 20, 4);
  uint8_t r[16];
  while (fread(r, 1, 16, in) == 16) {
    uint32_t caplen;
    memcpy(&caplen, r + 8, 4);
    if (caplen > 262144) break;
    Packet f(caplen);
    if (fread(f.data(), 1, caplen, in) != caplen) break;
    size_t off = link == 1 ? 14 : 0;
    if (link == 1 && f.size() >= 18 && f[12] == 0x81 && f[13] == 0) off = 18;
    if (f.size() < off + 20) continue;
    uint8_t v = f[off] >> 4;
    if (v != 4 && v != 6) continue;
    out.emplace_back(f.begin() + static_cast<long>(off), f.end());
  }
  fclose(in);
  return out;
}

const std::vector<Packet> &packets() {
  static std::vector<Packet> p = [] {
    const char *path = getenv("LUMO_BENCH_PCAP");
    std::vector<Packet> v;
    if (path) v = load_pcap(path);
    if (v.empty()) {
      std::mt19937 rng(1);
      for (int i = 0; i < 65536; i++) v.push_back(synthetic(rng, i % 3));
    }
    return v;
  }();
  return p;
}

lumo_detection_module *finalised() {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  lumo_finalize_initialization(m);
  return m;
}

lumo_flow_struct *new_flow() {
  return static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
}

// Arg 0: every packet; 1: the TCP packets alone (for synthetic input, SYNs:
// no give-up, though each option-less SYN still stores its fingerprint text
// and a scanner risk message).
void BM_ProcessPacketNewFlows(benchmark::State &state) {
  lumo_detection_module *m = finalised();
  std::vector<Packet> pk;
  for (const Packet &p : packets())
    if (!state.range(0) || ((p[0] >> 4) == 4 ? p[9] : p[6]) == 6) pk.push_back(p);
  std::vector<lumo_flow_struct *> flows(pk.size());
  for (auto _ : state) {
    state.PauseTiming();
    for (auto &f : flows) f = new_flow();
    state.ResumeTiming();
    for (size_t i = 0; i < pk.size(); i++)
      benchmark::DoNotOptimize(lumo_detection_process_packet(m, flows[i], pk[i].data(),
                                                             static_cast<uint16_t>(pk[i].size()), 1000 + i, nullptr));
    state.PauseTiming();
    for (auto &f : flows) lumo_free_flow(f);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pk.size()));
  lumo_exit_detection_module(m);
}
BENCHMARK(BM_ProcessPacketNewFlows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ProcessPacketFinishedFlow(benchmark::State &state) {
  lumo_detection_module *m = finalised();
  std::mt19937 rng(2);
  Packet p = synthetic(rng, 1);
  lumo_flow_struct *f = new_flow();
  lumo_detection_process_packet(m, f, p.data(), static_cast<uint16_t>(p.size()), 1000, nullptr);
  uint64_t t = 1001;
  for (auto _ : state)
    benchmark::DoNotOptimize(lumo_detection_process_packet(m, f, p.data(), static_cast<uint16_t>(p.size()), t++, nullptr));
  state.SetItemsProcessed(state.iterations());
  lumo_free_flow(f);
  lumo_exit_detection_module(m);
}
BENCHMARK(BM_ProcessPacketFinishedFlow);

// ---- address lists of the engine's sizes ----

struct Range {
  uint32_t start, end;
  uint16_t id;
};

// Disjoint public IPv4 prefixes, sorted; IPv6 prefixes as text.
struct Lists {
  std::vector<Range> v4;
  std::string dir;
};

const Lists &lists() {
  static Lists l = [] {
    // Per-list IPv4 / IPv6 row counts of the built-in protocol and risk lists.
    const int v4_rows = 23300 + 3292 + 828 + 488, v6_rows = 9200 + 10455 + 553 + 177;
    Lists out;
    char tmpl[] = "/tmp/lumo_bench_lists.XXXXXX";
    out.dir = mkdtemp(tmpl);
    std::mt19937 rng(3);
    std::vector<Range> all;
    for (int i = 0; i < v4_rows * 2 && static_cast<int>(all.size()) < v4_rows * 2; i++) {
      int bits = std::vector<int>{16, 20, 22, 24, 24, 24, 28, 32}[rng() % 8];
      uint32_t mask = bits == 32 ? ~0u : ~((1u << (32 - bits)) - 1);
      uint32_t a = ((11 + rng() % 89) << 24 | (rng() & 0xffffff)) & mask;
      all.push_back({a, a | ~mask, static_cast<uint16_t>(1 + i % 60)});
    }
    std::sort(all.begin(), all.end(), [](const Range &x, const Range &y) { return x.start < y.start; });
    for (const Range &r : all) {
      if (!out.v4.empty() && r.start <= out.v4.back().end) continue;
      out.v4.push_back(r);
      if (static_cast<int>(out.v4.size()) == v4_rows) break;
    }
    // One list file per protocol id, as the list directory holds them.
    std::vector<FILE *> files(61, nullptr);
    auto file = [&](uint16_t id) {
      if (!files[id]) files[id] = fopen((out.dir + "/" + std::to_string(id + 400) + "_list.list").c_str(), "w");
      return files[id];
    };
    for (const Range &r : out.v4) {
      int bits = 32 - __builtin_popcount(r.end - r.start);
      fprintf(file(r.id), "%u.%u.%u.%u/%d\n", r.start >> 24, (r.start >> 16) & 255, (r.start >> 8) & 255,
              r.start & 255, bits);
    }
    for (int i = 0; i < v6_rows; i++)
      fprintf(file(static_cast<uint16_t>(1 + i % 60)), "2a0%x:%x:%x::/48\n", static_cast<unsigned>(rng() % 16),
              static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned>(rng() & 0xffff));
    for (FILE *f : files)
      if (f) fclose(f);
    return out;
  }();
  return l;
}

long rss_kb() {
  FILE *f = fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

lumo_detection_module *with_lists() {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  // Printed refusals (overlapping IPv6 rows) are not the point here.
  lumo_load_ip_lists_dir(m, lists().dir.c_str());
  lumo_finalize_initialization(m);
  return m;
}

void BM_CreateFinalise(benchmark::State &state) {
  lists();
  double allocated = 0, rss = 0;
  for (auto _ : state) {
    long before_rss = rss_kb();
    uint64_t before = lumo_get_total_allocated();
    lumo_detection_module *m = state.range(0) ? with_lists() : finalised();
    allocated = static_cast<double>(lumo_get_total_allocated() - before);
    rss = static_cast<double>(rss_kb() - before_rss) * 1024;
    state.PauseTiming();
    lumo_exit_detection_module(m);
    state.ResumeTiming();
  }
  state.counters["allocated_bytes"] = allocated;
  state.counters["rss_growth_bytes"] = rss;
  state.counters["flow_record_bytes"] = lumo_detection_get_sizeof_lumo_flow_struct();
  state.counters["flow_records_1M_bytes"] = 1e6 * lumo_detection_get_sizeof_lumo_flow_struct();
}
BENCHMARK(BM_CreateFinalise)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

std::vector<uint32_t> lookup_addresses() {
  std::mt19937 rng(4);
  const auto &v4 = lists().v4;
  std::vector<uint32_t> out;
  for (int i = 0; i < 1 << 16; i++) {
    // Half inside a listed prefix, half anywhere in the public space.
    if (i & 1) {
      const Range &r = v4[rng() % v4.size()];
      out.push_back(r.start + static_cast<uint32_t>(rng() % (uint64_t{r.end} - r.start + 1)));
    } else {
      out.push_back((11 + rng() % 89) << 24 | (rng() & 0xffffff));
    }
  }
  return out;
}

void BM_NetworkPtreeMatch(benchmark::State &state) {
  lumo_detection_module *m = with_lists();
  std::vector<uint32_t> addrs = lookup_addresses();
  for (uint32_t &a : addrs) a = htonl(a);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += lumo_network_ptree_match(m, addrs[i++ & 0xffff]) != 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  lumo_exit_detection_module(m);
}
BENCHMARK(BM_NetworkPtreeMatch);

void BM_BinarySearchIntervals(benchmark::State &state) {
  const auto &v4 = lists().v4;
  std::vector<uint32_t> addrs = lookup_addresses();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    uint32_t a = addrs[i++ & 0xffff];
    auto it = std::upper_bound(v4.begin(), v4.end(), a, [](uint32_t x, const Range &r) { return x < r.start; });
    uint16_t id = (it != v4.begin() && a <= (it - 1)->end) ? (it - 1)->id : 0;
    benchmark::DoNotOptimize(id);
    hits += id != 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BinarySearchIntervals);

}  // namespace

BENCHMARK_MAIN();
