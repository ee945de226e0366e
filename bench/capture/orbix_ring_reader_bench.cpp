// The kernel ring reader, slot to caller, over ring memory that always has
// a packet waiting: what one received packet costs the library when no
// system call is needed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kring_sys.h"
#include "orbix_internal.h"

namespace {

struct Ring {
  std::vector<uint64_t> mem;
  orbix_ring ring{};

  Ring(uint32_t caplen, uint32_t hdr_len) {
    const uint64_t area = 64ull << 20;
    const uint32_t step = (caplen + hdr_len + 2 + 7) & ~7u;
    mem.assign((ORBIX_KR_SLOTS_OFFSET + area) / 8, 0);
    u_char *m = (u_char *)mem.data();
    *(uint16_t *)m = ORBIX_KR_RING_VERSION;
    *(uint32_t *)(m + ORBIX_KR_OFF_MAX_SLOT_LEN) = step;
    *(uint64_t *)(m + ORBIX_KR_OFF_TOTAL_LEN) = ORBIX_KR_SLOTS_OFFSET + area;
    *(uint64_t *)(m + ORBIX_KR_OFF_INSERTED) = ~0ull;  // always one more waiting
    for (uint64_t off = 0; off + step <= area; off += step) {
      orbix_pkthdr h{};
      h.caplen = h.len = caplen;
      memcpy(m + ORBIX_KR_SLOTS_OFFSET + off, &h, hdr_len);
    }
    ring.fd = -1;
    ring.ring_memory = ring.ring_info = m;
    ring.slots_base = m + ORBIX_KR_SLOTS_OFFSET;
    ring.slot_header_len = (uint16_t)hdr_len;
    ring.caplen = 65535;
    ring.enabled = 1;
    orbix_kring_fill_ops(&ring.ops);
  }
};

// range(0): frame length; range(1): 0 zero-copy, 1 copy into a buffer.
void BM_RingReader(benchmark::State &state) {
  const uint32_t len = (uint32_t)state.range(0);
  Ring r(len, sizeof(orbix_pkthdr));
  std::vector<u_char> buf(65536);
  const u_int buf_len = state.range(1) ? (u_int)buf.size() : 0;
  orbix_pkthdr h;
  for (auto _ : state) {
    u_char *p = buf.data();
    int rc = orbix_recv(&r.ring, &p, buf_len, &h, 0);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)len);
}
BENCHMARK(BM_RingReader)->ArgsProduct({{64, 1514}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
