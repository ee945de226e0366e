// Matches per second of tressel_match on a decoded header record.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "tressel.h"

namespace {

// An IPv4 TCP record with addresses and ports in network byte order; memset zeroes every other
// field, padding included.
tressel_pkt_info record(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  tressel_pkt_info p;
  memset(&p, 0, sizeof p);
  p.outer.eth_type = 0x0800;
  p.outer.ip_version = 4;
  p.outer.l4_proto = 6;
  p.outer.src_ip.v4 = htonl(src);
  p.outer.dst_ip.v4 = htonl(dst);
  p.outer.src_port = htons(sport);
  p.outer.dst_port = htons(dport);
  return p;
}

// Parses the filter once outside the timed loop and frees it after.
void run(benchmark::State &state, const char *filter) {
  tressel_tree *tree = tressel_parse(filter, nullptr);
  if (!tree) {
    state.SkipWithError("filter does not parse");
    return;
  }
  // Half the records match, so neither branch is always predicted.
  tressel_pkt_info recs[2] = {record(0x0a000001, 0x0a0000fe, 40000, 80),
                              record(0x0a000002, 0x0a0000fd, 40000, 443)};
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // i & 1 alternates the two records on successive iterations.
    hits += tressel_match(tree, &recs[i & 1]) != 0;
    i++;
  }
  benchmark::DoNotOptimize(hits);
  // One item per iteration, so items per second are matches per second.
  state.SetItemsProcessed(state.iterations());
  tressel_free(tree);
}

void HostAndPort(benchmark::State &state) { run(state, "host 10.0.0.1 and port 80"); }

void OrOf16Hosts(benchmark::State &state) {
  static std::string filter = [] {
    std::string f = "host 192.168.0.1";
    for (int i = 2; i <= 15; i++) f += " or 192.168.0." + std::to_string(i);
    return f + " or 10.0.0.1";  // the matching host is the last one tried
  }();
  run(state, filter.c_str());
}

}  // namespace

BENCHMARK(HostAndPort);
BENCHMARK(OrOf16Hosts);
BENCHMARK_MAIN();
