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

#include "lumo.h"

namespace {

using Bytes = std::vector<uint8_t>;
struct Capture {
  std::vector<std::vector<Bytes>> flows;  // IP packets of each TCP or UDP flow, in order
};

// Flow key: protocol and both address/port pairs, smaller side first.
std::string key_of(const Bytes &ip) {
  const size_t hl = (ip[0] & 15) * 4u;
  std::string a(reinterpret_cast<const char *>(&ip[12]), 4), b(reinterpret_cast<const char *>(&ip[16]), 4);
  a.append(reinterpret_cast<const char *>(&ip[hl]), 2);
  b.append(reinterpret_cast<const char *>(&ip[hl + 2]), 2);
  return std::string(1, static_cast<char>(ip[9])) + (a < b ? a + b : b + a);
}

Capture read_capture(const std::string &path) {
  Capture c;
  FILE *in = fopen(path.c_str(), "rb");
  if (!in) return c;
  uint8_t header[24], record[16];
  std::map<std::string, size_t> index;
  if (fread(header, 1, 24, in) == 24) {
    while (fread(record, 1, 16, in) == 16) {
      uint32_t caplen;
      memcpy(&caplen, record + 8, 4);
      if (caplen > 262144) break;
      Bytes frame(caplen);
      if (fread(frame.data(), 1, caplen, in) != caplen) break;
      // IPv4 over Ethernet, TCP or UDP only (the loopback captures).
      if (caplen < 14 + 28 || frame[12] != 0x08 || frame[13] != 0 || (frame[14] >> 4) != 4) continue;
      Bytes ip(frame.begin() + 14, frame.end());
      if ((ip[9] != 6 && ip[9] != 17) || ip.size() < (ip[0] & 15) * 4u + 4) continue;
      auto [it, fresh] = index.emplace(key_of(ip), c.flows.size());
      if (fresh) c.flows.emplace_back();
      c.flows[it->second].push_back(std::move(ip));
    }
  }
  fclose(in);
  return c;
}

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
