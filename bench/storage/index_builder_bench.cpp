// Index builder: packets per second of pkz_index_add_packet, and the time,
// size and memory of finalizing the index of a 1 GiB pcap.
//
// Traffic: PKZ_BENCH_PCAP names a classic pcap to take packets from; without
// it a built-in mix is used (TCP, UDP, ICMP over IPv4 and IPv6, VLAN).
#include "pkz.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

// A frame together with its parsed headers, parsed once up front.
struct Packet {
  std::vector<uint8_t> frame;
  parsed_packet parsed = {};
};

// Ethernet, IPv4 and TCP with a zeroed payload. The IP total length is 40 + payload. The source
// address is spread over 10.x.y.z from i, and the destination is 192.168.0.(i & 255). Ports run
// from 40000 + i%2000 to 443, with a data offset of 5 words.
std::vector<uint8_t> tcp4_frame(uint32_t i, uint16_t payload) {
  std::vector<uint8_t> f(14 + 20 + 20 + payload, 0);
  f[0] = 2, f[5] = uint8_t(i), f[6] = 2, f[11] = uint8_t(i >> 3);
  f[12] = 0x08;
  uint8_t *ip = &f[14];
  ip[0] = 0x45;
  ip[2] = uint8_t((40 + payload) >> 8), ip[3] = uint8_t(40 + payload);
  ip[8] = 64, ip[9] = 6;
  const uint32_t src = htonl(0x0a000000 | (i * 2654435761u >> 12)), dst = htonl(0xc0a80000 | (i & 0xff));
  std::memcpy(ip + 12, &src, 4);
  std::memcpy(ip + 16, &dst, 4);
  uint8_t *tcp = ip + 20;
  tcp[0] = uint8_t((40000 + i % 2000) >> 8), tcp[1] = uint8_t(40000 + i % 2000);
  tcp[2] = 0x01, tcp[3] = 0xbb;
  tcp[12] = 0x50;
  return f;
}

std::vector<Packet> load_packets() {
  std::vector<Packet> out;
  if (const char *path = std::getenv("PKZ_BENCH_PCAP")) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    // Records are taken up to the first truncated one. If the file is missing or holds no record,
    // out stays empty and the built-in mix is used.
    for (size_t off = 24; off + 16 <= b.size();) {
      uint32_t caplen;
      std::memcpy(&caplen, &b[off + 8], 4);
      if (off + 16 + caplen > b.size()) break;
      Packet p;
      p.frame.assign(b.begin() + long(off + 16), b.begin() + long(off + 16 + caplen));
      out.push_back(std::move(p));
      off += 16 + caplen;
    }
  }
  if (out.empty()) {
    std::mt19937 rng(1);
    for (uint32_t i = 0; i < 4096; i++) {
      Packet p;
      // About a third of the frames have no payload; the rest have up to 1399 bytes.
      p.frame = tcp4_frame(i, uint16_t(rng() % 3 == 0 ? 0 : rng() % 1400));
      const uint32_t k = i % 8;
      // Only the protocol byte changes, so these frames keep TCP header bytes behind a UDP or ICMP
      // protocol number.
      if (k == 5) p.frame[14 + 9] = 17;                    // UDP
      if (k == 6) p.frame[14 + 9] = 1;                     // ICMP
      if (k == 7) {                                         // VLAN tag in front of IPv4
        const uint8_t tag[4] = {0x81, 0x00, 0x00, 0x64};
        // The tag goes in after the two MAC addresses, ahead of the ethertype, so the IPv4 header
        // moves 4 bytes on.
        p.frame.insert(p.frame.begin() + 12, tag, tag + 4);
      }
      out.push_back(std::move(p));
    }
  }
  for (Packet &p : out) parse_packet_headers(uint32_t(p.frame.size()), p.frame.data(), &p.parsed);
  return out;
}

const std::vector<Packet> &packets() {
  static const std::vector<Packet> all = load_packets();
  return all;
}

// Plain IPv4/TCP: the recorder's common case.
void BM_IndexAddPacketTcp4(benchmark::State &state) {
  std::vector<Packet> pk(1024);
  for (uint32_t i = 0; i < pk.size(); i++) {
    pk[i].frame = tcp4_frame(i, 60);
    parse_packet_headers(uint32_t(pk[i].frame.size()), pk[i].frame.data(), &pk[i].parsed);
  }
  pkz_index_layout l;
  // Layout for a 256 MiB pcap, with the index options taken from the benchmark argument.
  pkz_index_layout_init(&l, 0, PKZ_LAYER_OUTER, 256ull << 20, uint32_t(state.range(0)));
  pkz_index_builder b;
  if (pkz_index_builder_init(&b, &l, nullptr, 0) != 0) {
    state.SkipWithError("no memory");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const Packet &p = pk[i++ & 1023];
    // A nonzero return resets the builder, so the loop can go on adding for any number of
    // iterations.
    if (pkz_index_add_packet(&b, p.frame.data(), uint16_t(p.frame.size()), &p.parsed, 1, 2, 0, 0) != 0)
      pkz_index_builder_reset(&b);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  pkz_index_builder_free(&b);
}
BENCHMARK(BM_IndexAddPacketTcp4)->Arg(0)->Arg(PKZ_INDEX_OPT_TIMESTAMP);

// Parse + add over the traffic mix, two layers with tunnel content.
void BM_IndexParseAndAddMix(benchmark::State &state) {
  const auto &pk = packets();
  pkz_index_layout l;
  pkz_index_layout_init(&l, 0, PKZ_LAYER_OUTER, 256ull << 20, 0);
  pkz_index_builder b;
  if (pkz_index_builder_init(&b, &l, nullptr, 0) != 0) {
    state.SkipWithError("no memory");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    // Parsing happens inside the timed loop here, unlike BM_IndexAddPacketTcp4.
    const Packet &p = pk[i++ % pk.size()];
    parsed_packet pp;
    parse_packet_headers(uint32_t(p.frame.size()), p.frame.data(), &pp);
    if (pkz_index_add_packet(&b, p.frame.data(), uint16_t(p.frame.size()), &pp, 1, 2, 0, 0) != 0)
      pkz_index_builder_reset(&b);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  pkz_index_builder_free(&b);
}
BENCHMARK(BM_IndexParseAndAddMix);

// Finalizing the index of 1 GiB of the traffic mix (digests only: the pcap
// bytes are not needed to build it).
void BM_IndexFinalize1GiB(benchmark::State &state) {
  const auto &pk = packets();
  const uint64_t pcap_len = 1ull << 30;
  pkz_index_layout l;
  pkz_index_layout_init(&l, 0, PKZ_LAYER_OUTER, pcap_len, 0);
  pkz_index_builder b;
  if (pkz_index_builder_init(&b, &l, nullptr, 0) != 0) {
    state.SkipWithError("no memory");
    return;
  }
  // bytes starts at the 24-byte global header and grows by 16 plus the frame size per packet.
  // Adding stops before 1 GiB would be passed, or when the builder refuses a packet.
  uint64_t bytes = 24, n = 0;
  for (size_t i = 0; bytes < pcap_len; i++) {
    const Packet &p = pk[i % pk.size()];
    if (bytes + 16 + p.frame.size() > pcap_len) break;
    if (pkz_index_add_packet(&b, p.frame.data(), uint16_t(p.frame.size()), &p.parsed, 1, 2, 0, 0) != 0) break;
    bytes += 16 + p.frame.size();
    n++;
  }
  uint64_t out_len = 0;
  for (auto _ : state) {
    // Each iteration finalizes the same filled builder again, and out_len keeps the last output
    // length.
    pkz_index_finalize(&b, n, bytes, 1, 0, 2, 0, 0);
    pkz_index_get_output(&b, &out_len);
  }
  state.counters["packets"] = double(n);
  // Index size as a percentage of the pcap bytes it covers.
  state.counters["index_pct_of_pcap"] = 100.0 * double(out_len) / double(bytes);
  state.counters["builder_memory_MiB"] = double(l.memory_size) / 1048576.0;
  state.counters["digests_MiB"] = double(b.digest_bytes) / 1048576.0;
  pkz_index_builder_free(&b);
}
BENCHMARK(BM_IndexFinalize1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
