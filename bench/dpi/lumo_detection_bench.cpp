// Per-packet detection on in-memory packets, module creation and
// finalisation with address lists of the engine's sizes, and address look-ups
// through the module next to binary search over sorted intervals.
//
// Packets: the IP packets of LUMO_BENCH_PCAP (Ethernet or raw IP, classic
// pcap) when set, else 65,536 synthetic first packets of new flows (TCP SYN,
// UDP with a small payload, ICMP echo; random public addresses and ports).
// Every packet goes to a new zeroed flow record; every dissector that exists
// is registered.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// The capture as flows: every packet of LUMO_BENCH_PCAP goes to the flow
// record of its address and port pair (found before timing starts), every
// dissector registered. The records are slots of one zeroed table, as a flow
// table keeps them: zeroed when a flow starts, their data released when it
// ends, both inside the timed loop. Library calls only; packets/s is the
// classification rate.
void BM_ClassifyCapture(benchmark::State &state) {
  const std::vector<Packet> &pk = packets();
  std::vector<uint32_t> flow_of(pk.size());
  std::map<std::string, uint32_t> index;
  for (size_t i = 0; i < pk.size(); i++) {
    const Packet &p = pk[i];
    const bool v6 = (p[0] >> 4) == 6;
    const size_t l4 = v6 ? 40 : static_cast<size_t>(p[0] & 15) * 4;
    const size_t alen = v6 ? 16 : 4, at = v6 ? 8 : 12;
    if (p.size() < l4 + 4) continue;
    std::string a(reinterpret_cast<const char *>(&p[at]), alen), b(reinterpret_cast<const char *>(&p[at + alen]), alen);
    a.append(reinterpret_cast<const char *>(&p[l4]), 2);
    b.append(reinterpret_cast<const char *>(&p[l4 + 2]), 2);
    if (b < a) std::swap(a, b);
    flow_of[i] = index.emplace(std::string(1, static_cast<char>(v6 ? p[6] : p[9])) + a + b,
                               static_cast<uint32_t>(index.size())).first->second;
  }
  lumo_detection_module *m = finalised();
  const size_t size = lumo_detection_get_sizeof_lumo_flow_struct();
  std::vector<uint64_t> table((index.size() * size + 7) / 8);
  auto *slots = reinterpret_cast<uint8_t *>(table.data());
  auto flow = [&](size_t n) { return reinterpret_cast<lumo_flow_struct *>(slots + n * size); };
  for (auto _ : state) {
    memset(slots, 0, index.size() * size);
    for (size_t i = 0; i < pk.size(); i++)
      benchmark::DoNotOptimize(lumo_detection_process_packet(m, flow(flow_of[i]), pk[i].data(),
                                                             static_cast<uint16_t>(pk[i].size()), 1000 + i / 1000,
                                                             nullptr));
    for (size_t n = 0; n < index.size(); n++) lumo_flow_release_data(flow(n));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pk.size()));
  state.counters["flows"] = static_cast<double>(index.size());
  state.counters["flow_record_bytes"] = lumo_detection_get_sizeof_lumo_flow_struct();
  lumo_exit_detection_module(m);
}
BENCHMARK(BM_ClassifyCapture)->Unit(benchmark::kMillisecond);

// ---- steps of the web dissectors, on packets of real captures ----
//
// LUMO_BENCH_DIR holds tls.pcap (curl and openssl s_server, TLS 1.3 and 1.2)
// and quic.pcap (an ngtcp2 client and server), as web_bench.sh keeps them.
// Each step is timed per new flow, through the public call, so a rate
// includes making the flow record and dispatch.

struct Steps {
  Packet hello, flight, initial;  // flight: ServerHello and Certificate in clear
};

size_t l4_offset(const Packet &p) { return (p[0] >> 4) == 6 ? 40 : static_cast<size_t>(p[0] & 15) * 4; }
uint16_t port_at(const Packet &p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// Handshake types of the TLS records that start the TCP payload.
std::vector<int> handshake_types(const Packet &p) {
  std::vector<int> out;
  const size_t l4 = l4_offset(p);
  if (p.size() < l4 + 20) return out;
  size_t at = l4 + static_cast<size_t>(p[l4 + 12] >> 4) * 4;
  while (at + 5 <= p.size() && p[at] >= 20 && p[at] <= 23 && p[at + 1] == 3) {
    const size_t len = static_cast<size_t>(p[at + 3] << 8 | p[at + 4]);
    if (p[at] == 22 && at + 6 <= p.size()) out.push_back(p[at + 5]);
    at += 5 + len;
  }
  return out;
}

const Steps &steps() {
  static Steps s = [] {
    Steps out;
    const char *dir = getenv("LUMO_BENCH_DIR");
    if (!dir) return out;
    std::vector<Packet> tls = load_pcap((std::string(dir) + "/tls.pcap").c_str());
    for (size_t i = 0; i < tls.size() && out.flight.empty(); i++) {
      if (tls[i][9] != 6 || handshake_types(tls[i]) != std::vector<int>{1}) continue;
      const uint16_t client = port_at(tls[i], l4_offset(tls[i]));
      for (size_t j = i + 1; j < tls.size(); j++) {
        if (port_at(tls[j], l4_offset(tls[j]) + 2) != client) continue;
        std::vector<int> t = handshake_types(tls[j]);
        if (t.size() >= 2 && t[0] == 2 && t[1] == 11) {
          out.hello = tls[i];
          out.flight = tls[j];
        }
        if (!t.empty()) break;
      }
    }
    for (const Packet &p : load_pcap((std::string(dir) + "/quic.pcap").c_str())) {
      const size_t l4 = l4_offset(p);
      if (p[9] == 17 && p.size() >= l4 + 8 + 1200 && (p[l4 + 8] & 0xC0) == 0xC0) {
        out.initial = p;
        break;
      }
    }
    return out;
  }();
  return s;
}

// Arg 0: the client hello (record, hello, JA4); 1: the hello then the
// server flight with its certificate; 2: a client QUIC Initial (keys,
// decryption, CRYPTO frames, hello, JA4).
void BM_WebStep(benchmark::State &state) {
  const Steps &s = steps();
  std::vector<const Packet *> seq;
  if (state.range(0) == 2) seq = {&s.initial};
  else if (state.range(0) == 1) seq = {&s.hello, &s.flight};
  else seq = {&s.hello};
  for (const Packet *p : seq)
    if (p->empty()) {
      state.SkipWithError("LUMO_BENCH_DIR with tls.pcap and quic.pcap needed");
      return;
    }
  lumo_detection_module *m = finalised();
  uint64_t t = 1000;
  for (auto _ : state) {
    lumo_flow_struct *f = new_flow();
    for (const Packet *p : seq)
      benchmark::DoNotOptimize(
          lumo_detection_process_packet(m, f, p->data(), static_cast<uint16_t>(p->size()), t++, nullptr));
    lumo_free_flow(f);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 2 ? "QUIC Initial" : state.range(0) == 1 ? "hello + certificate flight"
                                                                            : "client hello + JA4");
  lumo_exit_detection_module(m);
}
BENCHMARK(BM_WebStep)->Arg(0)->Arg(1)->Arg(2);

// New flows whose first packet carries random bytes (1 to 600, TCP and UDP):
// every dissector that takes the packet looks at it. Arg 0: random server
// ports; 1: the ports the protocol table names, so each dissector meets its
// own. Counters: dissectors called per packet, on average and at worst.
void BM_NewFlowsRandomPayload(benchmark::State &state) {
  std::mt19937 rng(5);
  lumo_detection_module *m = finalised();
  std::vector<uint16_t> known;
  if (state.range(0) == 1) {
    const lumo_proto_entry *table = lumo_get_protocol_table(m);
    for (uint32_t id = 0; id < lumo_get_num_protocols(m); id++)
      for (const lumo_port_range *set : {table[id].tcp, table[id].udp})
        for (int r = 0; r < 5; r++)
          if (set[r].low) known.push_back(set[r].low);
  }
  std::vector<Packet> pk;
  for (int i = 0; i < 4096; i++) {
    Packet p = synthetic(rng, i % 2);
    const size_t l4 = 20, hdr = i % 2 ? 8 : 20;
    p.resize(l4 + hdr);
    if (!known.empty()) {
      const uint16_t port = known[rng() % known.size()];
      p[l4 + 2] = static_cast<uint8_t>(port >> 8);
      p[l4 + 3] = static_cast<uint8_t>(port);
    }
    const size_t n = 1 + rng() % 600;
    for (size_t k = 0; k < n; k++) p.push_back(static_cast<uint8_t>(rng()));
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    if (i % 2) {
      p[l4 + 4] = static_cast<uint8_t>((p.size() - l4) >> 8);
      p[l4 + 5] = static_cast<uint8_t>(p.size() - l4);
    } else {
      p[l4 + 13] = 0x18;  // PSH+ACK
    }
    pk.push_back(std::move(p));
  }
  size_t i = 0;
  uint64_t calls = 0, worst = 0;
  for (auto _ : state) {
    lumo_flow_struct *f = new_flow();
    const Packet &p = pk[i++ & 4095];
    benchmark::DoNotOptimize(lumo_detection_process_packet(m, f, p.data(), static_cast<uint16_t>(p.size()), 1000, nullptr));
    calls += f->dissector_calls;
    worst = std::max<uint64_t>(worst, f->dissector_calls);
    lumo_free_flow(f);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dissectors_per_packet"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
  state.counters["dissectors_worst"] = static_cast<double>(worst);
  lumo_exit_detection_module(m);
}
BENCHMARK(BM_NewFlowsRandomPayload)->Arg(0)->Arg(1);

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
