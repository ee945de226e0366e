// The serialization walks on one kilobyte: the protocol-buffer field walk
// alone, and the MessagePack search callback (walk and decision) on a packet
// record pointing at the bytes. bench/dpi/middleware_bench.sh runs it with
// the capture figures.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "lumo_private.h"
#include "middleware.h"
#include "protobuf.h"

namespace {

// Thirty-two string fields of 30 bytes: 1 KB that the walk reads to its
// 32-field limit.
std::string protobuf_kilobyte() {
  std::string s;
  for (int i = 0; i < 32; i++) s += std::string("\x0a\x1e", 2) + std::string(30, static_cast<char>('a' + i % 26));
  return s;
}

// A map of sixteen pairs of 30-byte strings: 32 elements, about 1 KB.
std::string msgpack_kilobyte() {
  std::string s("\xde\x00\x10", 3);
  for (int i = 0; i < 32; i++) s += std::string("\xbe", 1) + std::string(30, static_cast<char>('a' + i % 26));
  return s;
}

void BM_ProtobufWalk(benchmark::State &state) {
  const std::string msg = protobuf_kilobyte();
  const auto *data = reinterpret_cast<const uint8_t *>(msg.data());
  for (auto _ : state) {
    uint32_t fields, delimited;
    benchmark::DoNotOptimize(lumo_protobuf_walk(data, msg.size(), &fields, &delimited));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["ns_per_KB"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1024.0 / msg.size(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProtobufWalk);

void BM_MsgpackSearch(benchmark::State &state) {
  const std::string msg = msgpack_kilobyte();
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  lumo_finalize_initialization(m);
  auto *flow = static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
  static const uint8_t udp_header[8] = {0x9c, 0x40, 0x15, 0xb3, 0, 0, 0, 0};
  m->packet.udp_header = udp_header;
  m->packet.payload = reinterpret_cast<const uint8_t *>(msg.data());
  m->packet.payload_length = static_cast<uint16_t>(msg.size());
  flow->payload_packets = 1;
  for (auto _ : state) {
    flow->app_protocol = flow->master_protocol = 0;
    flow->state = LUMO_FLOW_INSPECTING;
    lumo_search_msgpack(m, flow);
    benchmark::DoNotOptimize(flow->app_protocol);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["ns_per_KB"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1024.0 / msg.size(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  lumo_free_flow(flow);
  lumo_exit_detection_module(m);
}
BENCHMARK(BM_MsgpackSearch);

}  // namespace

BENCHMARK_MAIN();
