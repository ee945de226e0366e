// The adapter drivers against a hostile or broken adapter: the input plays
// the device, writing whatever it likes into receive and transmit
// descriptors (lengths, status and end-of-frame bits, hashes, timestamps,
// transmit heads and mirror words) and into the frames' buffers (timestamp
// prefixes and trailers), between the drivers' takes and posts. Every
// buffer is an allocation of its own, so a length that reaches past one
// shows; a take must name a descriptor of the ring and bytes its buffer
// holds, and no register outside the window may be touched.
//
// Input: family, flags, then operations until the input ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/dx_driver.h"
#include "dx_internal.h"
#include "orbix_internal.h"

namespace {

constexpr uint32_t kCount = 32;   // descriptors per ring
constexpr uint32_t kBuf = 2048;   // bytes per buffer
constexpr uint32_t kFamilies[] = {0, 6, 1, 5, 2, 4, 7, 10, 9, 8, 12, 11};

uint8_t one_channel(orbix_ring *) { return 1; }

struct Rig {
  orbix_ring ring{};
  orbix_dx_ring_state state{};
  orbix_dx_driver_ops rx{}, tx{};
  std::vector<uint8_t> rx_mem, tx_mem, regs;
  std::unique_ptr<uint8_t[]> rx_buf[kCount], tx_buf[kCount];
  orbix_dx_reg_model hooks{};
  // What fill left, restored before every input.
  orbix_dx_ring_state state0{};
  std::vector<uint8_t> rx0, tx0, regs0;

  static void check_reg(Rig *g, uint32_t off) {
    if ((uint64_t)off + 4 > g->regs.size()) {
      fprintf(stderr, "register 0x%x outside the window\n", off);
      abort();
    }
  }
  static uint32_t reg_read(void *ctx, uint32_t off) {
    auto *g = (Rig *)ctx;
    check_reg(g, off);
    uint32_t v;
    memcpy(&v, g->regs.data() + off, 4);
    return v;
  }
  // Enable requests are granted at once, so that fills do not wait.
  static void reg_write(void *ctx, uint32_t off, uint32_t v) {
    auto *g = (Rig *)ctx;
    check_reg(g, off);
    uint32_t f = g->state.desc.family;
    if ((f == 8 || f == 11) && off >= 0x120000 && off < 0x121000) v = (v & ~4u) | (v & 1) << 2;
    memcpy(g->regs.data() + off, &v, 4);
  }
  static uint8_t *virt(void *ctx, int rx, uint32_t i) {
    auto *g = (Rig *)ctx;
    if (i >= kCount) abort();
    return (rx ? g->rx_buf : g->tx_buf)[i].get();
  }
  static uint64_t bus(void *ctx, int rx, uint32_t i) {
    (void)ctx;
    if (i >= kCount) abort();
    return (rx ? 0x10000000ull : 0x20000000ull) + (uint64_t)kBuf * i;
  }

  explicit Rig(uint32_t family) {
    ring.ops.get_num_rx_channels = one_channel;
    ring.module_private = &state;
    ring.enabled = 1;
    ring.fd = -1;
    ring.socket_mode = ORBIX_SEND_AND_RECV;
    state.desc.family = family;
    state.desc.rx_count = state.desc.tx_count = kCount;
    bool wide = family == 8 || family == 11 || family == 12;
    // Exactly what the layout check asks for: the words after the rings included.
    rx_mem.assign((size_t)kCount * (wide ? 32 : 16) + (family == 11 ? 4 : 0), 0);
    tx_mem.assign((size_t)kCount * 16 + (wide ? 4 : 0), 0);
    regs.assign(orbix_dx_family_regs_end(&state.desc), 0);
    if (!orbix_dx_ring_layout_ok(&state.desc, rx_mem.size(), tx_mem.size(), regs.size())) abort();
    state.rx_ring = rx_mem.data();
    state.tx_ring = tx_mem.data();
    state.regs = regs.data();
    state.rx_ring_len = rx_mem.size();
    state.tx_ring_len = tx_mem.size();
    state.regs_len = regs.size();
    state.rx_tail = state.tx_tail = ORBIX_DX_NO_REG;
    hooks = {this, reg_read, reg_write};
    state.model = &hooks;
    rx.owner = tx.owner = &ring;
    rx.kind = 0;
    tx.kind = 1;
    orbix_dx_select_driver_ops(&rx);
    orbix_dx_select_driver_ops(&tx);
    uint64_t rx_addrs[kCount], tx_addrs[kCount];
    for (uint32_t i = 0; i < kCount; i++) {
      rx_buf[i].reset(new uint8_t[kBuf]());
      tx_buf[i].reset(new uint8_t[kBuf]());
      rx_addrs[i] = bus(this, 1, i);
      tx_addrs[i] = bus(this, 0, i);
    }
    if (rx.open_channel(&ring) != 0) abort();
    rx.fill(&ring, rx_addrs);
    rx.reset_drop_counter(&ring);
    tx.fill(&ring, tx_addrs);
    state.resolver = {virt, bus, this, kBuf};
    state0 = state;
    rx0 = rx_mem;
    tx0 = tx_mem;
    regs0 = regs;
  }

  void restore() {
    state = state0;
    rx_mem = rx0;
    tx_mem = tx0;
    regs = regs0;
    ring.ts_trailer_state[0] = ring.ts_trailer_state[1] = 0;
  }
};

struct Input {
  const uint8_t *p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  uint16_t u16() { return (uint16_t)(byte() | byte() << 8); }
  // Up to len bytes into dst, the rest zero.
  void bytes(uint8_t *dst, size_t len) {
    size_t k = len < n ? len : n;
    memcpy(dst, p, k);
    memset(dst + k, 0, len - k);
    p += k;
    n -= k;
  }
};

// What a capture does with a taken packet: read every byte the take says
// the buffer holds, then its timestamp (trailer, prefix or device time).
void consume(Rig &g, const orbix_dx_rx_desc_info &info) {
  orbix_dx_ring_state &s = g.state;
  if (info.index >= kCount || s.rx_read >= kCount) {
    fprintf(stderr, "take named descriptor %u (read at %u) of %u\n", info.index, s.rx_read, kCount);
    abort();
  }
  if ((uint64_t)s.rx_data_offset + info.cap_len > kBuf) {
    fprintf(stderr, "take of %u bytes at %u in a %u-byte buffer\n", info.cap_len, s.rx_data_offset, kBuf);
    abort();
  }
  uint8_t *data = g.rx_buf[info.index].get() + s.rx_data_offset;
  volatile uint32_t sum = 0;
  for (uint32_t k = 0; k < info.cap_len; k++) sum += data[k];
  uint32_t room = kBuf - s.rx_data_offset;
  uint32_t cap = info.cap_len, wire = info.wire_len;
  orbix_ring *r = &g.ring;
  if (r->ts_trailer_mode) {
    uint8_t tlen = 0;
    if (orbix_dx_read_trailer(r, r->ts_trailer_state, r->ts_trailer_mode, data, wire, room, &tlen) &&
        r->flag_bit8 && (uint32_t)tlen + 14 <= cap) {
      cap -= tlen;
      wire -= tlen;
    }
  } else if (s.desc.family == ORBIX_DX_FAMILY_GBE_MQ_TS && r->hw_timestamps) {
    uint32_t t[2];
    orbix_dx_rx_hw_timestamp(r, data, cap, t);
  }
  // A device queue's view of the same packet.
  orbix_dx_packet_handle h{};
  h.len = (uint16_t)(cap > 0xffff ? 0xffff : cap);
  orbix_dx_device_stamp(r, &s, &h, data, info.wire_len, room);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::unique_ptr<Rig> rigs[sizeof kFamilies / sizeof kFamilies[0]];
  static bool quiet = [] {
    orbix_dx_split_wait_ns = 20000;  // a frame's rest that never comes: 20 us, not 10 ms
    return true;
  }();
  (void)quiet;
  Input in{data, size > 4096 ? 4096 : size};
  uint32_t which = in.byte() % (sizeof kFamilies / sizeof kFamilies[0]);
  if (!rigs[which]) rigs[which].reset(new Rig(kFamilies[which]));
  Rig &g = *rigs[which];
  g.restore();
  uint8_t flags = in.byte();
  orbix_ring &r = g.ring;
  r.open_flags = (flags & 1) ? 0x200000 : 0;  // the ring keeps the CRC
  if (flags & 0x40) r.open_flags |= ORBIX_FLAG_ARISTA_TIMESTAMP;
  if (flags & 0x80) r.open_flags |= ORBIX_FLAG_METAWATCH_TIMESTAMP;
  r.hw_timestamps = (flags >> 1) & 1;
  r.ts_trailer_mode = (uint8_t)((flags >> 2) % 3 == 0 ? 0 : (flags >> 2) % 3);
  r.flag_bit8 = (flags >> 4) & 1;
  r.ixia_timestamps = (flags >> 5) & 1;

  orbix_dx_ring_state &s = g.state;
  bool wide = s.desc.family == 8 || s.desc.family == 11 || s.desc.family == 12;
  uint32_t rx_size = wide ? 32 : 16;
  for (int ops = 0; ops < 512 && !in.empty(); ops++) {
    switch (in.byte() % 6) {
      case 0: {  // the device writes a receive descriptor back
        uint32_t i = in.byte() % kCount;
        in.bytes(g.rx_mem.data() + (size_t)i * rx_size, rx_size);
        break;
      }
      case 1: {  // ... and bytes into its buffer
        uint32_t i = in.byte() % kCount, at = in.u16() % kBuf, len = in.u16() % (kBuf - at + 1);
        in.bytes(g.rx_buf[i].get() + at, len);
        break;
      }
      case 2: {  // the driver takes what is there
        for (int k = 0, n = 1 + in.byte() % 8; k < n; k++) {
          orbix_dx_rx_desc_info info{};
          info.addr = Rig::bus(&g, 1, s.rx_read % kCount);
          if (!g.rx.rx_take(&r, &info)) break;
          consume(g, info);
        }
        g.rx.ready(&r);
        break;
      }
      case 3: {  // the device writes a transmit descriptor, or the words after the rings
        uint8_t at = in.byte();
        if (at & 0x80) {
          uint32_t w = in.u16() | (uint32_t)in.u16() << 16;
          if (wide) memcpy(g.tx_mem.data() + 16 * (size_t)kCount, &w, 4);
          if (s.desc.family == 11) memcpy(g.rx_mem.data() + 32 * (size_t)kCount, &w, 4);
        } else {
          in.bytes(g.tx_mem.data() + 16 * (size_t)(at % kCount), 16);
        }
        break;
      }
      case 4: {  // the driver posts a frame
        uint32_t len = 1 + in.u16() % kBuf;
        orbix_dx_tx_desc_info info{Rig::bus(&g, 0, s.tx_write % kCount), 0, len};
        if (g.tx.ready(&r) && g.tx.tx_post(&r, &info, in.byte() & 1) && (info.index >= kCount || s.tx_write >= kCount)) {
          fprintf(stderr, "post at %u (next %u) of %u\n", info.index, s.tx_write, kCount);
          abort();
        }
        break;
      }
      case 5: {  // tails, counters
        g.rx.sync(&r);
        g.tx.sync(&r);
        uint64_t st[2];
        g.rx.stats(&r, st);
        break;
      }
    }
  }
  return 0;
}
