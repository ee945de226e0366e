// The library alone over a capture held in memory: every IPv4 packet of
// LUMO_BENCH_PCAP (TCP, UDP, ICMP and any other IP protocol) goes through
// lumo_detection_process_packet on its flow. Packets are assigned to flows
// while loading, so the timed loop holds nothing but library calls and the
// allocation and release of the flow records. bench/dpi/streaming_bench.sh
// makes the capture.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lumo.h"

namespace {

struct Capture {
  std::vector<std::vector<uint8_t>> ip;
  std::vector<uint64_t> time_ms;
  std::vector<uint32_t> flow;  // index of each packet's flow
  uint32_t flows = 0;
};

// Both addresses, the protocol and, for TCP and UDP, both ports, in the
// same order for either direction.
std::string flow_key(const uint8_t *ip, size_t n) {
  const size_t l4 = (ip[0] & 0x0f) * 4u;
  std::string a(reinterpret_cast<const char *>(ip + 12), 4), b(reinterpret_cast<const char *>(ip + 16), 4);
  if ((ip[9] == 6 || ip[9] == 17) && n >= l4 + 4) {
    a.append(reinterpret_cast<const char *>(ip + l4), 2);
    b.append(reinterpret_cast<const char *>(ip + l4 + 2), 2);
  }
  return std::string(1, static_cast<char>(ip[9])) + (a < b ? a + b : b + a);
}

Capture load(const char *path) {
  Capture c;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(path, err);
  if (!p) return c;
  const size_t off = pcap_datalink(p) == DLT_EN10MB ? 14 : 0;
  std::map<std::string, uint32_t> index;
  pcap_pkthdr *h;
  const u_char *data;
  while (pcap_next_ex(p, &h, &data) == 1) {
    if (h->caplen < off + 20 || (off && (data[12] != 0x08 || data[13] != 0x00)) || (data[off] >> 4) != 4) continue;
    auto [it, fresh] = index.emplace(flow_key(data + off, h->caplen - off), c.flows);
    c.flows += fresh;
    c.flow.push_back(it->second);
    c.ip.emplace_back(data + off, data + h->caplen);
    c.time_ms.push_back(static_cast<uint64_t>(h->ts.tv_sec) * 1000 + static_cast<uint64_t>(h->ts.tv_usec) / 1000);
  }
  pcap_close(p);
  return c;
}

void BM_ClassifyCapture(benchmark::State &state) {
  const char *path = getenv("LUMO_BENCH_PCAP");
  static const Capture capture = path ? load(path) : Capture{};
  if (capture.ip.empty()) {
    state.SkipWithError("LUMO_BENCH_PCAP names no capture with IPv4 packets");
    return;
  }
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m || lumo_finalize_initialization(m) != 0) {
    state.SkipWithError("no module");
    return;
  }
  const uint32_t flow_size = lumo_detection_get_sizeof_lumo_flow_struct();
  std::vector<lumo_flow_struct *> flows(capture.flows);
  for (auto _ : state) {
    for (size_t i = 0; i < capture.ip.size(); i++) {
      lumo_flow_struct *&f = flows[capture.flow[i]];
      if (!f) f = static_cast<lumo_flow_struct *>(lumo_calloc(1, flow_size));
      const std::vector<uint8_t> &ip = capture.ip[i];
      benchmark::DoNotOptimize(lumo_detection_process_packet(m, f, ip.data(), static_cast<uint16_t>(ip.size()),
                                                             capture.time_ms[i], nullptr));
    }
    double dpi = 0;
    for (lumo_flow_struct *&f : flows) {
      dpi += f->confidence == LUMO_CONFIDENCE_DPI;
      lumo_free_flow(f);
      f = nullptr;
    }
    state.counters["flows"] = capture.flows;
    state.counters["dpi_flows"] = dpi;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.ip.size()));
  lumo_exit_detection_module(m);
}
BENCHMARK(BM_ClassifyCapture)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
