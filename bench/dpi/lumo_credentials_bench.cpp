// Whole login flows through the detection module, one fresh flow record each:
// SSH (banners and both KEXINIT messages with their HASSH), Kerberos AS
// exchanges and mail logins. The flows are those of the captures in
// LUMO_CRED_PCAP_DIR (classic pcap, Ethernet; made by the live tests, see
// credentials_bench.sh): ssh.pcap, kerberos-udp.pcap, dovecot.pcap, smtp.pcap.
// Reported: flows per second on one core, library calls only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flow_capture.h"
#include "lumo.h"

namespace {

using bench_capture::Bytes;
struct Capture {
  std::vector<std::vector<Bytes>> flows;  // IP packets of each TCP or UDP flow, in order
};

Capture read_capture(const std::string &path) { return Capture{bench_capture::read_flows(path.c_str())}; }

void BM_Flows(benchmark::State &state, const char *file) {
  const char *dir = getenv("LUMO_CRED_PCAP_DIR");
  const Capture c = read_capture(std::string(dir ? dir : ".") + "/" + file);
  if (c.flows.empty()) {
    state.SkipWithError("no flows: set LUMO_CRED_PCAP_DIR");
    return;
  }
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  lumo_finalize_initialization(m);
  const uint32_t size = lumo_detection_get_sizeof_lumo_flow_struct();
  size_t packets = 0;
  for (const auto &f : c.flows) packets += f.size();
  uint64_t t = 1700000000000ull;
  for (auto _ : state) {
    for (const auto &flow : c.flows) {
      auto *f = static_cast<lumo_flow_struct *>(lumo_calloc(1, size));
      for (const Bytes &p : flow)
        benchmark::DoNotOptimize(
            lumo_detection_process_packet(m, f, p.data(), static_cast<uint16_t>(p.size()), t++, nullptr));
      lumo_free_flow(f);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.flows.size()));
  state.counters["packets_per_flow"] = static_cast<double>(packets) / static_cast<double>(c.flows.size());
  lumo_exit_detection_module(m);
}

BENCHMARK_CAPTURE(BM_Flows, ssh_kexinit_hassh, "ssh.pcap");
BENCHMARK_CAPTURE(BM_Flows, kerberos_as_req, "kerberos-udp.pcap");
BENCHMARK_CAPTURE(BM_Flows, mail_logins_imap_pop3, "dovecot.pcap");
BENCHMARK_CAPTURE(BM_Flows, mail_logins_smtp, "smtp.pcap");

}  // namespace

BENCHMARK_MAIN();
