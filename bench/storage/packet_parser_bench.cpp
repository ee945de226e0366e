// Header parser throughput per core on the layouts the recorder meets most:
// plain IPv4/TCP, IPv6 with extension headers, QinQ, and VXLAN with tunnel
// parsing on (registered last: the tunnel switch is one-way).
#include "pkz.h"
#include "tests/packet_frames.h"

#include <benchmark/benchmark.h>

using frames::Frame;

namespace {

// Parses the same frame on every iteration into one reused parsed_packet, so the loop times only
// the parser and not any setup. DoNotOptimize on both the return code and the parsed struct stops
// the compiler from dropping a parse whose result is otherwise unused. Items processed equals
// iterations, so the report reads as packets per second per core.
void parse_loop(benchmark::State &state, const Frame &f) {
  parsed_packet pkt;
  const uint32_t len = f.size();
  const uint8_t *bytes = f.b.data();
  for (auto _ : state) {
    int code = parse_packet_headers(len, bytes, &pkt);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(pkt);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseIpv4Tcp(benchmark::State &state) {
  // Static, so the frame is built once on the first run and not inside any timed region.
  static const Frame f =
      Frame().eth(0x0800).ipv4(6, "10.0.0.1", "10.0.0.2").tcp(40000, 443, 8).zeros(10);
  parse_loop(state, f);
}

void BM_ParseIpv6Extensions(benchmark::State &state) {
  // Three IPv6 extension headers sit in front of the UDP header, so the parser has to walk a chain
  // before it reaches layer 4.
  static const Frame f = Frame()
                             .eth(0x86DD)
                             .ipv6(0, "2001:db8::1", "2001:db8::2")
                             .ext6(43, 0)
                             .ext6(44, 0)
                             .ext6(17, 0)
                             .udp(5000, 53)
                             .zeros(10);
  parse_loop(state, f);
}

void BM_ParseQinQ(benchmark::State &state) {
  // Two stacked VLAN tags: the outer Ethertype and the first tag's inner type both carry 0x8100
  // before IPv4 appears.
  static const Frame f = Frame()
                             .eth(0x8100)
                             .vlan(100, 0x8100)
                             .vlan(200, 0x0800)
                             .ipv4(17, "10.0.0.1", "10.0.0.2")
                             .udp(5000, 53)
                             .zeros(10);
  parse_loop(state, f);
}

void BM_ParseVxlanTunnel(benchmark::State &state) {
  static const Frame f = Frame()
                             .eth(0x0800)
                             .ipv4(17, "10.0.0.1", "10.0.0.2")
                             .udp(40000, 4789)
                             .vxlan(42)
                             .eth(0x0800)
                             .ipv4(6, "172.16.0.1", "172.16.0.2")
                             .tcp(1234, 80)
                             .zeros(10);
  // This turns tunnel parsing on for the rest of the process, not just for this benchmark. It is
  // safe here only because this benchmark is registered after the other three, which run first in
  // registration order.
  enable_tunnel_parsing();
  parse_loop(state, f);
}

}  // namespace

BENCHMARK(BM_ParseIpv4Tcp);
BENCHMARK(BM_ParseIpv6Extensions);
BENCHMARK(BM_ParseQinQ);
// This must stay the last registration: any benchmark registered after it would measure with
// tunnel parsing already on.
BENCHMARK(BM_ParseVxlanTunnel);
BENCHMARK_MAIN();
