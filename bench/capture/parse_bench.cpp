// orbix_parse_pkt on a varied traffic mix (VLAN, QinQ, MPLS, tunnels, IPv6
// extension headers, ...): packets per second on one core.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orbix.h"
#include "orbix_ext.h"

namespace {

// Each frame's data holds only the captured bytes, while len keeps the original wire length, which
// can be larger than data.size().
struct Frame {
  std::vector<u_char> data;
  uint32_t len;
};

// The mix is built once, on the first call: the script writes a pcap named after the process id,
// every record is copied into memory, and the file is removed. A failing script or an unreadable
// file leaves the vector empty.
const std::vector<Frame> &frames() {
  static std::vector<Frame> all = [] {
    std::vector<Frame> out;
    std::string path = "/tmp/orbix_parse_bench_" + std::to_string(getpid()) + ".pcap";
    std::string cmd = "/usr/bin/python3 " SUITE_SOURCE_DIR "/tests/fixtures/mkmix.py " + path +
                      " --count 4096 --seed 5 >/dev/null";
    if (system(cmd.c_str()) != 0) return out;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *pc = pcap_open_offline(path.c_str(), err);
    if (pc) {
      struct pcap_pkthdr *h;
      const u_char *d;
      while (pcap_next_ex(pc, &h, &d) == 1) out.push_back({std::vector<u_char>(d, d + h->caplen), h->len});
      pcap_close(pc);
    }
    unlink(path.c_str());
    return out;
  }();
  return all;
}

void BM_ParseMixed(benchmark::State &state) {
  const auto &f = frames();
  if (f.empty()) {
    state.SkipWithError("no traffic mix");
    return;
  }
  // The parse level comes from the argument, 4 or 5, as registered below.
  const uint8_t level = (uint8_t)state.range(0);
  orbix_pkthdr h;
  size_t i = 0;
  for (auto _ : state) {
    const Frame &fr = f[i];
    // Cycles round-robin through the mix: with 4096 frames, frame 0 comes back on the 4097th
    // iteration.
    if (++i == f.size()) i = 0;
    // Clears the extended header so nothing from the previous frame's parse carries into this one.
    memset(&h.extended_hdr, 0, sizeof h.extended_hdr);
    h.caplen = (uint32_t)fr.data.size();
    h.len = fr.len;
    benchmark::DoNotOptimize(orbix_parse_pkt(fr.data.data(), &h, level, 0, 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseMixed)->Arg(4)->Arg(5);

}  // namespace

BENCHMARK_MAIN();
