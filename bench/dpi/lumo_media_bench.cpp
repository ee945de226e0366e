// Long calls and STUN keep-alives through the detection module, whole flows
// in turn, one fresh flow record each. The capture is LUMO_MEDIA_PCAP
// (classic pcap, Ethernet, IPv4; made by media_bench.sh). Reported: packets
// per second on one core, library calls only, and how many packets still
// reached a dissector after their flow was classified (the extra-dissection
// budgets of STUN and RTP).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lumo.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string key_of(const Bytes &ip) {
  const size_t hl = (ip[0] & 15) * 4u;
  std::string a(reinterpret_cast<const char *>(&ip[12]), 4), b(reinterpret_cast<const char *>(&ip[16]), 4);
  a.append(reinterpret_cast<const char *>(&ip[hl]), 2);
  b.append(reinterpret_cast<const char *>(&ip[hl + 2]), 2);
  return std::string(1, static_cast<char>(ip[9])) + (a < b ? a + b : b + a);
}

std::vector<std::vector<Bytes>> read_flows(const char *path) {
  std::vector<std::vector<Bytes>> flows;
  FILE *in = path ? fopen(path, "rb") : nullptr;
  if (!in) return flows;
  uint8_t header[24], record[16];
  std::map<std::string, size_t> index;
  if (fread(header, 1, 24, in) == 24) {
    while (fread(record, 1, 16, in) == 16) {
      uint32_t caplen;
      memcpy(&caplen, record + 8, 4);
      if (caplen > 262144) break;
      Bytes frame(caplen);
      if (fread(frame.data(), 1, caplen, in) != caplen) break;
      if (caplen < 14 + 28 || frame[12] != 0x08 || frame[13] != 0 || (frame[14] >> 4) != 4) continue;
      Bytes ip(frame.begin() + 14, frame.end());
      if ((ip[9] != 6 && ip[9] != 17) || ip.size() < (ip[0] & 15) * 4u + 4) continue;
      auto [it, fresh] = index.emplace(key_of(ip), flows.size());
      if (fresh) flows.emplace_back();
      flows[it->second].push_back(std::move(ip));
    }
  }
  fclose(in);
  return flows;
}

void BM_MediaFlows(benchmark::State &state) {
  const auto flows = read_flows(getenv("LUMO_MEDIA_PCAP"));
  if (flows.empty()) {
    state.SkipWithError("no flows: set LUMO_MEDIA_PCAP");
    return;
  }
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  lumo_finalize_initialization(m);
  const uint32_t size = lumo_detection_get_sizeof_lumo_flow_struct();
  size_t packets = 0, late = 0;
  uint64_t t = 1700000000000ull;
  for (auto _ : state) {
    late = packets = 0;
    for (const auto &flow : flows) {
      auto *f = static_cast<lumo_flow_struct *>(lumo_calloc(1, size));
      for (const Bytes &p : flow) {
        // Classified already and still handed to a dissector's extra
        // dissection.
        if (f->app_protocol && f->extra_dissection && f->state != LUMO_FLOW_FINISHED) late++;
        benchmark::DoNotOptimize(
            lumo_detection_process_packet(m, f, p.data(), static_cast<uint16_t>(p.size()), t += 20, nullptr));
        packets++;
      }
      lumo_free_flow(f);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets));
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["after_classification"] = static_cast<double>(late);
  lumo_exit_detection_module(m);
}

BENCHMARK(BM_MediaFlows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
