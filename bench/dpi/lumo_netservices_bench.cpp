// Classification of a whole capture held in memory: every IPv4 TCP or UDP
// packet of LUMO_BENCH_PCAP goes through lumo_detection_process_packet on its
// flow (a bidirectional 5-tuple table of this program); the flows are freed
// at the end of each pass, inside the timed loop. Library calls only: no file
// reading and no output. bench/dpi/netservices_bench.sh makes the capture.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "lumo.h"

namespace {

// One captured packet, from its IPv4 header to the end of the captured bytes, with its capture
// time in milliseconds.
struct Packet {
  std::vector<uint8_t> ip;
  uint64_t time_ms;
};

// Flow key that treats both directions alike: the two endpoints are put in order, so a reply
// packet finds the same entry as the request.
struct Key {
  uint64_t lo, hi;  // address << 16 | port of each side, the smaller first
  uint8_t proto;
  bool operator==(const Key &o) const { return lo == o.lo && hi == o.hi && proto == o.proto; }
};
struct KeyHash {
  // Multiplies lo and XORs in hi plus the protocol; operator== compares all three fields, so two
  // keys with the same hash stay separate flows.
  size_t operator()(const Key &k) const { return (k.lo * 0x9e3779b97f4a7c15ull) ^ (k.hi + k.proto); }
};

std::vector<Packet> load(const char *path) {
  std::vector<Packet> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(path, err);
  if (!p) {
    fprintf(stderr, "%s\n", err);
    return out;
  }
  // The 14-byte header is skipped only on Ethernet captures; any other link type is read as if the
  // IP header came first.
  const bool ether = pcap_datalink(p) == DLT_EN10MB;
  pcap_pkthdr *h;
  const u_char *data;
  while (pcap_next_ex(p, &h, &data) == 1) {
    const size_t off = ether ? 14 : 0;
    // Keeps frames with at least 28 bytes past the link header (a 20-byte IPv4 header plus 8 bytes
    // for the ports) and, on Ethernet, only EtherType 0x0800.
    if (h->caplen < off + 28 || (ether && (data[12] != 0x08 || data[13] != 0x00))) continue;
    const uint8_t *ip = data + off;
    // The high nibble of the first byte must be 4 and the protocol byte 6 (TCP) or 17 (UDP).
    if ((ip[0] >> 4) != 4 || (ip[9] != 6 && ip[9] != 17)) continue;
    // Example: 12 s and 345678 µs give 12000 + 345 = 12345 ms.
    out.push_back({std::vector<uint8_t>(ip, data + h->caplen),
                   static_cast<uint64_t>(h->ts.tv_sec) * 1000 + static_cast<uint64_t>(h->ts.tv_usec) / 1000});
  }
  pcap_close(p);
  return out;
}

Key key_of(const std::vector<uint8_t> &ip) {
  // The header length nibble counts 32-bit words, so 0x45 puts the transport header at 5 * 4 = 20.
  const size_t l4 = (ip[0] & 0x0f) * 4u;
  auto be32 = [&](size_t at) { return static_cast<uint64_t>(ip[at]) << 24 | ip[at + 1] << 16 | ip[at + 2] << 8 | ip[at + 3]; };
  uint64_t a = be32(12) << 16, b = be32(16) << 16;
  // Ports are added only when the captured bytes reach them; otherwise the key holds the addresses
  // alone.
  if (ip.size() >= l4 + 4) {
    a |= static_cast<uint64_t>(ip[l4] << 8 | ip[l4 + 1]);
    b |= static_cast<uint64_t>(ip[l4 + 2] << 8 | ip[l4 + 3]);
  }
  return a < b ? Key{a, b, ip[9]} : Key{b, a, ip[9]};
}

void BM_ClassifyCapture(benchmark::State &state) {
  const char *path = getenv("LUMO_BENCH_PCAP");
  // Static, so the capture is read once per process and every run of the benchmark shares it.
  static const std::vector<Packet> packets = path ? load(path) : std::vector<Packet>{};
  if (packets.empty()) {
    state.SkipWithError("LUMO_BENCH_PCAP names no capture with IPv4 TCP or UDP packets");
    return;
  }
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m || lumo_finalize_initialization(m) != 0) {
    state.SkipWithError("no module");
    return;
  }
  const uint32_t flow_size = lumo_detection_get_sizeof_lumo_flow_struct();
  std::unordered_map<Key, lumo_flow_struct *, KeyHash> flows;
  flows.reserve(packets.size());
  size_t classified = 0;
  for (auto _ : state) {
    for (const Packet &p : packets) {
      // operator[] inserts a null pointer for a key not yet seen, so a flow's first packet
      // allocates a zeroed record.
      lumo_flow_struct *&f = flows[key_of(p.ip)];
      if (!f) f = static_cast<lumo_flow_struct *>(lumo_calloc(1, flow_size));
      lumo_proto_result r =
          lumo_detection_process_packet(m, f, p.ip.data(), static_cast<uint16_t>(p.ip.size()), p.time_ms, nullptr);
      benchmark::DoNotOptimize(r);
    }
    // The counters keep only the last pass's figures; freeing here keeps the cost of releasing
    // flows inside the timed loop.
    classified = 0;
    for (auto &entry : flows) {
      classified += entry.second->confidence == LUMO_CONFIDENCE_DPI;
      lumo_free_flow(entry.second);
    }
    state.counters["flows"] = static_cast<double>(flows.size());
    state.counters["dpi_flows"] = static_cast<double>(classified);
    // The map is emptied after its records are freed, so the next pass starts with no flows and
    // allocates them again.
    flows.clear();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets.size()));
  lumo_exit_detection_module(m);
}
BENCHMARK(BM_ClassifyCapture)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
