// The naming dissectors through library calls only, packets in memory:
// - BM_DnsResponse8: DNS responses with eight A answers, each the first
//   packet of a new flow record (LUMO_BENCH_DNS8_PCAP, else built here);
// - BM_Capture: every packet of LUMO_BENCH_PCAP (Ethernet, classic pcap) in
//   its flow, all flows fresh for each pass;
// - BM_DnsTcpMemory: what a DNS-over-TCP flow allocates besides its record,
//   an answer whole in one segment and one cut over two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lumo.h"

namespace {

using Packet = std::vector<uint8_t>;

// IP packets of a classic Ethernet pcap (VLAN tags skipped).
std::vector<Packet> load_pcap(const char *path) {
  // Returns an empty vector when the path is null, the file cannot be opened, or it has fewer than
  // 24 header bytes.
  std::vector<Packet> out;
  FILE *in = path ? fopen(path, "rb") : nullptr;
  uint8_t h[24];
  if (!in || fread(h, 1, 24, in) != 24) {
    if (in) fclose(in);
    return out;
  }
  // Each record has a 16-byte header, with the captured length at offset 8, read in host byte
  // order.
  uint8_t rec[16];
  while (fread(rec, 1, 16, in) == 16) {
    uint32_t caplen;
    memcpy(&caplen, rec + 8, 4);
    Packet f(caplen);
    // Reading stops at a captured length over 262144 or a short read, keeping the packets read so
    // far.
    if (caplen > 262144 || fread(f.data(), 1, caplen, in) != caplen) break;
    // Byte 12 follows the two 6-byte Ethernet addresses; each 0x8100 value found there moves the
    // scan 4 bytes on.
    size_t at = 12;
    while (at + 2 <= f.size() && (f[at] << 8 | f[at + 1]) == 0x8100) at += 4;
    if (at + 2 > f.size() || (f[at] << 8 | f[at + 1]) != 0x0800) continue;
    // Keeps the bytes after the 0x0800 value, so each packet starts at its IP header; frames with
    // any other value are skipped.
    out.emplace_back(f.begin() + static_cast<long>(at) + 2, f.end());
  }
  fclose(in);
  return out;
}

// Appends v high byte first.
void put16(Packet &p, uint16_t v) {
  p.push_back(static_cast<uint8_t>(v >> 8));
  p.push_back(static_cast<uint8_t>(v));
}

// A query for host<i>.example.test, or its response with eight A answers.
Packet dns_message(uint32_t i, bool response) {
  Packet dns;
  // The message id is the low 16 bits of i.
  put16(dns, static_cast<uint16_t>(i));
  put16(dns, response ? 0x8180 : 0x0100);
  // Four 16-bit counts: 1, then 8 for a response or 0 for a query, then 0 and 0.
  for (uint16_t v : {1, response ? 8 : 0, 0, 0}) put16(dns, static_cast<uint16_t>(v));
  char label[16];
  // The first label is host<i>, e.g. host42 with n = 6; the longest, for a 10-digit i, is 14
  // characters and fits the 16-byte buffer.
  int n = snprintf(label, sizeof(label), "host%u", i);
  dns.push_back(static_cast<uint8_t>(n));
  dns.insert(dns.end(), label, label + n);
  for (const char *l : {"example", "test"}) {
    dns.push_back(static_cast<uint8_t>(strlen(l)));
    dns.insert(dns.end(), l, l + strlen(l));
  }
  // A zero byte ends the name.
  dns.push_back(0);
  for (uint16_t v : {1, 1}) put16(dns, v);
  for (uint8_t a = 1; response && a <= 8; a++) {
    // Each of the eight answers is six 16-bit values followed by the address bytes 192, 0, 2 and
    // a, so every address differs in its last byte.
    for (uint16_t v : {0xc00c, 1, 1, 0, 300, 4}) put16(dns, v);
    for (uint8_t b : {uint8_t{192}, uint8_t{0}, uint8_t{2}, a}) dns.push_back(b);
  }
  return dns;
}

Packet dns_response(uint32_t i) {
  Packet dns = dns_message(i, true);
  // Sixteen fixed leading bytes; the next four are written from 0x0b000000 | i.
  Packet p = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 53};
  for (uint32_t a : {0x0b000000u | i}) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(a >> s));
  }
  put16(p, 53);
  // Port 1024 + i % 60000, so each of the 4,096 built responses has a port of its own.
  put16(p, static_cast<uint16_t>(1024 + i % 60000));
  // The 16-bit length written here is 8 plus the DNS message size.
  put16(p, static_cast<uint16_t>(8 + dns.size()));
  put16(p, 0);
  p.insert(p.end(), dns.begin(), dns.end());
  // Bytes 2 and 3 get the final packet size, high byte first, once the payload is in.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

struct Module {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  Module() { lumo_finalize_initialization(m); }
  ~Module() { lumo_exit_detection_module(m); }
};

void BM_DnsResponse8(benchmark::State &state) {
  std::vector<Packet> pk = load_pcap(getenv("LUMO_BENCH_DNS8_PCAP"));
  // Without LUMO_BENCH_DNS8_PCAP, 4,096 responses are built here.
  if (pk.empty())
    for (uint32_t i = 0; i < 4096; i++) pk.push_back(dns_response(i));
  Module mod;
  const uint32_t size = lumo_detection_get_sizeof_lumo_flow_struct();
  // One flow record, reused for every packet.
  auto *flow = static_cast<lumo_flow_struct *>(lumo_calloc(1, size));
  uint64_t dns = 0;
  for (auto _ : state) {
    for (const Packet &p : pk) {
      lumo_proto_result r =
          lumo_detection_process_packet(mod.m, flow, p.data(), static_cast<uint16_t>(p.size()), 1000, nullptr);
      // Counts the packets whose result has app_protocol 5.
      dns += r.app_protocol == 5;
      // Releases the record's own data before memset zeroes it; zeroing first would lose the
      // pointers to that data.
      lumo_flow_release_data(flow);
      memset(flow, 0, size);
    }
  }
  lumo_free(flow);
  // Every packet of every pass must have been counted, otherwise the run is reported as an error.
  if (dns != static_cast<uint64_t>(state.iterations()) * pk.size()) state.SkipWithError("a response was not DNS");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pk.size()));
}
BENCHMARK(BM_DnsResponse8)->Unit(benchmark::kMillisecond);

// Flow of each packet: both address/port pairs, in either order.
std::vector<size_t> flow_index(const std::vector<Packet> &pk, size_t &flows) {
  // Maps each flow key to an id in the order first seen, 0 to flows - 1.
  std::map<std::string, size_t> ids;
  std::vector<size_t> out;
  for (const Packet &p : pk) {
    std::string a, b;
    // A non-IPv4 packet or one under 24 bytes leaves a and b empty, so all such packets share the
    // key "|" and one flow.
    if (p.size() >= 24 && (p[0] >> 4) == 4) {
      size_t ihl = (p[0] & 15) * 4u;
      a.assign(reinterpret_cast<const char *>(&p[12]), 4);
      b.assign(reinterpret_cast<const char *>(&p[16]), 4);
      // Ports are taken only for protocol 6 or 17 and only when four bytes past the header are
      // present.
      if (p.size() >= ihl + 4 && (p[9] == 6 || p[9] == 17)) {
        a.append(reinterpret_cast<const char *>(&p[ihl]), 2);
        b.append(reinterpret_cast<const char *>(&p[ihl + 2]), 2);
      }
      a += static_cast<char>(p[9]);
      b += static_cast<char>(p[9]);
    }
    // Ordering the two endpoints gives both directions of a conversation the same key.
    if (b < a) std::swap(a, b);
    // The id argument, ids.size(), is read before emplace runs, so a new key gets the next id and
    // an existing key keeps its own.
    out.push_back(ids.emplace(a + "|" + b, ids.size()).first->second);
  }
  flows = ids.size();
  return out;
}

void BM_Capture(benchmark::State &state) {
  std::vector<Packet> pk = load_pcap(getenv("LUMO_BENCH_PCAP"));
  if (pk.empty()) {
    state.SkipWithError("LUMO_BENCH_PCAP names no Ethernet pcap");
    return;
  }
  size_t nflows = 0;
  std::vector<size_t> index = flow_index(pk, nflows);
  Module mod;
  const uint32_t size = lumo_detection_get_sizeof_lumo_flow_struct();
  // One zeroed area with a record per flow; flow(i) returns the record at offset i * size.
  std::vector<uint8_t> area(static_cast<size_t>(size) * nflows);
  auto flow = [&](size_t i) { return reinterpret_cast<lumo_flow_struct *>(&area[i * size]); };
  for (auto _ : state) {
    // The clock restarts each pass and advances 1 per packet.
    uint64_t t = 1700000000000ull;
    for (size_t i = 0; i < pk.size(); i++)
      lumo_detection_process_packet(mod.m, flow(index[i]), pk[i].data(), static_cast<uint16_t>(pk[i].size()),
                                    t += 1, nullptr);
    // Releasing and zeroing the records stays out of the timing, so each pass times only packet
    // processing and starts from fresh records.
    state.PauseTiming();
    for (size_t f = 0; f < nflows; f++) lumo_flow_release_data(flow(f));
    std::fill(area.begin(), area.end(), 0);
    state.ResumeTiming();
  }
  state.counters["flows"] = static_cast<double>(nflows);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pk.size()));
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);

Packet tcp_segment(bool to_server, uint32_t seq, uint8_t flags, const Packet &data) {
  // Twelve fixed leading bytes; the addresses, ports and sequence number follow, set by direction.
  Packet p = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0};
  const uint8_t client[4] = {10, 1, 0, 1}, server[4] = {10, 99, 0, 3};
  p.insert(p.end(), to_server ? client : server, (to_server ? client : server) + 4);
  p.insert(p.end(), to_server ? server : client, (to_server ? server : client) + 4);
  // The client port is 40000 and the server port 53, swapped for the server's segments.
  put16(p, to_server ? 40000 : 53);
  put16(p, to_server ? 53 : 40000);
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(seq >> s));
  for (int i = 0; i < 4; i++) p.push_back(0);
  p.push_back(0x50);
  p.push_back(flags);
  put16(p, 65535);
  put16(p, 0);
  put16(p, 0);
  p.insert(p.end(), data.begin(), data.end());
  // Bytes 2 and 3 get the final size, high byte first, once the data is appended.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

// Allocation traffic of one DNS-over-TCP flow, query and answer of eight
// addresses, with the answer cut after `cut` bytes (0: whole).
uint64_t tcp_flow_allocations(lumo_detection_module *m, size_t cut) {
  // A message prefixed with its own length as a 16-bit value, high byte first.
  auto framed_message = [](bool response) {
    Packet msg = dns_message(7, response), out;
    put16(out, static_cast<uint16_t>(msg.size()));
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
  };
  const Packet query = framed_message(false), framed = framed_message(true);
  // Read before the record exists; the record itself comes from plain calloc rather than
  // lumo_calloc.
  const uint64_t before = lumo_get_total_allocated();
  auto *flow = static_cast<lumo_flow_struct *>(calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
  // Three client-server segments without data, then the client's segment with the framed query.
  std::vector<Packet> pk = {tcp_segment(true, 1, 0x02, {}), tcp_segment(false, 100, 0x12, {}),
                            tcp_segment(true, 2, 0x10, {}), tcp_segment(true, 2, 0x18, query)};
  // The server's data starts at 101, one past the 100 of its first segment.
  uint32_t sseq = 101;
  if (cut) {
    // With a cut, the answer goes out as its first cut bytes and then the rest, the second
    // segment's sequence number moved on by cut.
    pk.push_back(tcp_segment(false, sseq, 0x18, Packet(framed.begin(), framed.begin() + static_cast<long>(cut))));
    pk.push_back(tcp_segment(false, sseq + static_cast<uint32_t>(cut), 0x18,
                             Packet(framed.begin() + static_cast<long>(cut), framed.end())));
  } else {
    pk.push_back(tcp_segment(false, sseq, 0x18, framed));
  }
  uint64_t t = 1000;
  for (const Packet &p : pk) lumo_detection_process_packet(m, flow, p.data(), static_cast<uint16_t>(p.size()), t++, nullptr);
  // Whatever the library allocated while the flow ran, with nothing yet released.
  const uint64_t used = lumo_get_total_allocated() - before;
  lumo_flow_release_data(flow);
  free(flow);
  return used;
}

void BM_DnsTcpMemory(benchmark::State &state) {
  Module mod;
  uint64_t whole = 0, cut = 0;
  for (auto _ : state) {
    whole = tcp_flow_allocations(mod.m, 0);
    // Cutting after 40 bytes splits the answer over two segments.
    cut = tcp_flow_allocations(mod.m, 40);
  }
  state.counters["flow_record"] = lumo_detection_get_sizeof_lumo_flow_struct();
  state.counters["dns_area"] = sizeof(lumo_dns_flow_state);
  state.counters["alloc_whole"] = static_cast<double>(whole);
  state.counters["alloc_cut"] = static_cast<double>(cut);
}
// A single iteration, since the counters report allocation sizes rather than time.
BENCHMARK(BM_DnsTcpMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
