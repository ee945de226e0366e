// Flow-table figures, printed as a table (not run by the tests).
//
//   hx_bench [--packets N]
//
// orbix_hx_process on 64-byte frames in memory with random 5-tuples: Mpps,
// ns per packet (times the core's GHz for cycles) and the longest chain with 1k, 100k and 1M active flows; VXLAN and GTP-U beside
// plain at 100k flows; churn (1M one-packet flows, idle 1 s); resident
// memory per flow at the default limit. Run it pinned to one core.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orbix.h"

namespace {

using Frame = std::vector<uint8_t>;

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p, static_cast<uint16_t>(v));
}

// Ethernet + IPv4 + UDP at p, total length from the IP header on.
size_t eth_ip_udp(uint8_t *p, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, size_t ip_len) {
  memset(p, 0, 42);
  p[0] = 2;
  p[6] = 2;
  p[11] = 1;
  put16(p + 12, 0x0800);
  uint8_t *ip = p + 14;
  ip[0] = 0x45;
  put16(ip + 2, static_cast<uint16_t>(ip_len));
  ip[8] = 64;
  ip[9] = 17;
  put32(ip + 12, src);
  put32(ip + 16, dst);
  put16(ip + 20, sport);
  put16(ip + 22, dport);
  put16(ip + 24, static_cast<uint16_t>(ip_len - 20));
  return 42;
}

enum Kind { PLAIN, VXLAN, GTP };

Frame make(Kind k, std::mt19937 &rng) {
  const uint32_t src = rng(), dst = rng();
  uint16_t sp = static_cast<uint16_t>(rng()), dp = static_cast<uint16_t>(rng());
  // Inner ports of a tunnel port would be looked through once more.
  for (uint16_t *port : {&sp, &dp})
    if (*port == 2152 || *port == 1701 || *port == 5247 || *port == 4789) *port ^= 0x100;
  Frame f(128, 0);
  if (k == PLAIN) {
    eth_ip_udp(f.data(), src, dst, sp, dp, 50);
    f.resize(64);
  } else if (k == VXLAN) {
    size_t o = eth_ip_udp(f.data(), 0xc0a80001, 0xc0a80002, 50000, 4789, 20 + 8 + 8 + 64);
    f[o] = 0x08;
    put32(&f[o + 4], 42u << 8);
    eth_ip_udp(&f[o + 8], src, dst, sp, dp, 50);
    f.resize(o + 8 + 64);
  } else {
    size_t o = eth_ip_udp(f.data(), 0xc0a80001, 0xc0a80002, 2152, 2152, 20 + 8 + 12 + 50);
    f[o] = 0x32;
    f[o + 1] = 0xff;
    put16(&f[o + 2], 54);
    uint8_t tmp[64] = {};  // the payload copied below lies past the headers eth_ip_udp writes
    eth_ip_udp(tmp, src, dst, sp, dp, 50);
    memcpy(&f[o + 12], tmp + 14, 50);
    f.resize(o + 12 + 50);
  }
  return f;
}

long rss_kib() {
  FILE *f = fopen("/proc/self/statm", "r");
  long pages = 0, res = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &res) != 2) res = 0;
    fclose(f);
  }
  return res * (sysconf(_SC_PAGESIZE) / 1024);
}

void release(orbix_hx_flow *f, void *) { orbix_hx_flow_release(f); }

struct Result {
  double mpps, ns;
  uint64_t chain;
};

// Creates n flows, then feeds `packets` packets that cycle over them in a
// shuffled order, all in one second. The frames lie in one buffer in the
// order they are fed, as a capture ring hands them out: what the figure
// measures is the table's own memory traffic.
Result steady(Kind k, uint32_t n, uint64_t packets) {
  std::mt19937 rng(n + k);
  constexpr size_t kStride = 128;
  std::vector<uint8_t> ring(static_cast<size_t>(n) * kStride);
  std::vector<uint32_t> lengths(n);
  for (uint32_t i = 0; i < n; i++) {
    Frame f = make(k, rng);
    memcpy(&ring[i * kStride], f.data(), f.size());
    lengths[i] = static_cast<uint32_t>(f.size());
  }
  orbix_hx_table *t = orbix_hx_create_table(k == PLAIN ? 0 : ORBIX_HX_FLAG_TUNNELS, 0, 0, 0, 0);
  orbix_hx_set_flow_expired_callback(t, release, nullptr);
  orbix_hx_ext_info ext{};
  orbix_pkthdr h;
  memset(&h, 0, sizeof(h));
  h.ts.tv_sec = 1000;
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (uint32_t i = 0; i < n; i++) {  // creates the flows in another order than they are then fed
    h.caplen = h.len = lengths[order[i]];
    orbix_hx_process(t, &ring[order[i] * kStride], &h, &ext);
  }
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0, j = 0; i < packets; i++) {
    h.caplen = h.len = lengths[j];
    orbix_hx_process(t, &ring[j * kStride], &h, &ext);
    if (++j == n) j = 0;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Result r{packets / s / 1e6, s * 1e9 / packets, orbix_hx_get_stats(t)->longest_chain};
  if (orbix_hx_get_stats(t)->active_flows != n)
    fprintf(stderr, "hx_bench: %llu of %u flows active\n", (unsigned long long)orbix_hx_get_stats(t)->active_flows, n);
  orbix_hx_destroy_table(t);
  return r;
}

Result churn(uint32_t flows, uint32_t per_second) {
  std::mt19937 rng(7);
  std::vector<Frame> frames;
  frames.reserve(flows);
  for (uint32_t i = 0; i < flows; i++) frames.push_back(make(PLAIN, rng));
  orbix_hx_table *t = orbix_hx_create_table(0, 0, 1, 0, 0);
  orbix_hx_set_flow_expired_callback(t, release, nullptr);
  orbix_hx_ext_info ext{};
  orbix_pkthdr h;
  memset(&h, 0, sizeof(h));
  auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < flows; i++) {
    h.ts.tv_sec = 1000 + i / per_second;
    h.caplen = h.len = static_cast<uint32_t>(frames[i].size());
    orbix_hx_process(t, frames[i].data(), &h, &ext);
  }
  orbix_hx_flush(t);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Result r{flows / s / 1e6, s * 1e9 / flows, orbix_hx_get_stats(t)->longest_chain};
  if (orbix_hx_get_stats(t)->flows_created != flows) fprintf(stderr, "hx_bench: churn refused flows\n");
  orbix_hx_destroy_table(t);
  return r;
}

double bytes_per_flow(uint32_t n) {
  std::mt19937 rng(11);
  Frame f = make(PLAIN, rng);
  long before = rss_kib();
  orbix_hx_table *t = orbix_hx_create_table(0, 0, 0, 0, 0);
  orbix_hx_ext_info ext{};
  orbix_pkthdr h;
  memset(&h, 0, sizeof(h));
  h.ts.tv_sec = 1000;
  h.caplen = h.len = static_cast<uint32_t>(f.size());
  for (uint32_t i = 0; i < n; i++) {
    put32(&f[26], rng());
    put32(&f[30], rng());
    orbix_hx_process(t, f.data(), &h, &ext);
  }
  long after = rss_kib();
  orbix_hx_destroy_table(t);
  return (after - before) * 1024.0 / n;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t packets = 20000000;
  for (int i = 1; i + 1 < argc; i++)
    if (std::string(argv[i]) == "--packets") packets = strtoull(argv[++i], nullptr, 10);
  // First, while the heap holds nothing freed that would hide new pages.
  const double per_flow = bytes_per_flow(512000);
  printf("%-22s %10s %12s %14s\n", "case", "Mpps", "ns/pkt", "longest chain");
  const std::pair<const char *, uint32_t> sizes[] = {{"plain 1k flows", 1000}, {"plain 100k flows", 100000},
                                                     {"plain 1M flows", 1000000}};
  for (const auto &[name, n] : sizes) {
    Result r = steady(PLAIN, n, packets);
    printf("%-22s %10.2f %12.1f %14llu\n", name, r.mpps, r.ns, (unsigned long long)r.chain);
  }
  for (const auto &[name, k] : {std::pair<const char *, Kind>{"vxlan 100k flows", VXLAN}, {"gtp-u 100k flows", GTP}}) {
    Result r = steady(k, 100000, packets);
    printf("%-22s %10.2f %12.1f %14llu\n", name, r.mpps, r.ns, (unsigned long long)r.chain);
  }
  Result c = churn(1000000, 100000);
  printf("%-22s %10.2f %12.1f %14llu\n", "churn 1M, idle 1 s", c.mpps, c.ns, (unsigned long long)c.chain);
  printf("resident bytes per flow at 512000 flows: %.0f (record %zu bytes)\n", per_flow, sizeof(orbix_hx_flow));
  return 0;
}
