// Forty-gigabit adapters (family 8) and their virtual function (family 12):
// 32-byte receive descriptors whose write-back holds the length in a bit
// field, frames spread over several descriptors, queues addressed by the
// register index the kernel module reports, and a transmit head that the
// adapter writes back into the word after the transmit ring.
#include <poll.h>

#include <cstdio>
#include <cstring>

#include "dx_driver.h"
#include "kring_sys.h"

namespace {

// The low two bits of this register choose which per-port discard counter drop_counter adds.
constexpr uint32_t kPortReg = 0x1C0480;
constexpr int kGetRxDrops = 189;

bool is_vf(const orbix_dx_ring_state *s) { return s->desc.family == ORBIX_DX_FAMILY_40G_VF; }
// Example: family 8 with rx_queue_reg 5 gives 0x128000 + 20 = 0x128014; the virtual function uses
// base 0x2000 instead.
uint32_t rx_tail_reg(const orbix_dx_ring_state *s) {
  return (is_vf(s) ? 0x2000 : 0x128000) + 4 * (uint32_t)s->desc.rx_queue_reg;
}
uint32_t tx_tail_reg(const orbix_dx_ring_state *s) {
  return (is_vf(s) ? 0 : 0x108000) + 4 * (uint32_t)s->desc.tx_queue_reg;
}
uint32_t enable_reg(const orbix_dx_ring_state *s) { return 0x120000 + 4 * (uint32_t)s->desc.rx_queue_reg; }
// The most bytes tx_post puts in one transmit descriptor before it moves on to the next.
uint32_t buffer_limit(const orbix_dx_ring_state *s) { return is_vf(s) ? 16383 : 8192; }

uint8_t *rx_desc(orbix_dx_ring_state *s, uint32_t i) { return s->rx_ring + 32 * (size_t)i; }
uint8_t *tx_desc(orbix_dx_ring_state *s, uint32_t i) { return s->tx_ring + 16 * (size_t)i; }
// The adapter writes the transmit head into the word just past the last descriptor, at byte 16 *
// tx_count (512 for 32 descriptors), so the ring memory needs those extra four bytes.
uint32_t *tx_head_word(orbix_dx_ring_state *s) { return (uint32_t *)(s->tx_ring + 16 * (size_t)s->desc.tx_count); }

// The length sits in bits 38 to 51 of the second quadword, so it can never exceed 16383.
uint32_t len_of(const uint8_t *d) { return (uint32_t)(dx_ld64(d + 8) >> 38) & 0x3FFF; }

// Request r: 1 enable, 0 disable; bit 0 requests, bit 2 reports.
void queue_enable(orbix_dx_ring_state *s, uint32_t r) {
  uint32_t reg = enable_reg(s), v = 0;
  // First waits up to 50 ms for the request bit and the report bit to agree, so that no earlier
  // change is still in flight; then it writes only if the reported state differs from r.
  for (int k = 0; k < 50; k++) {
    v = dx_reg_read(s, reg);
    if ((v & 1) == ((v >> 2) & 1)) break;
    orbix_dx_sleep_us(1000);
  }
  if (((v >> 2) & 1) == r) return;
  dx_reg_write(s, reg, r ? v | 1 : v & ~1u);
  for (int k = 0; k < 10; k++) {
    if (((dx_reg_read(s, reg) >> 2) & 1) == r) return;
    orbix_dx_sleep_us(10);
  }
  // On timeout it only prints; callers go on as if the queue had switched.
  fprintf(stderr, "rx ring %sable timeout\n", r ? "en" : "dis");
}

int rx_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint64_t q = dx_ld64(rx_desc(s, s->rx_read) + 8);
  if (!(q & 1)) return 0;
  // 0 means the done bit is clear; 1 is a descriptor that ends its frame; 2 is one whose frame
  // continues in the next descriptor.
  return (q & 2) ? 1 : 2;
}

// The tail register is known once the ring is filled.
void tail_if_known(orbix_dx_ring_state *s, uint32_t v) {
  // rx_tail stays ORBIX_DX_NO_REG until rx_fill sets it, so tail writes made before the fill are
  // skipped.
  if (s->rx_tail != ORBIX_DX_NO_REG) dx_write_tail(s, s->rx_tail, v);
}

void write_rx_tail(orbix_dx_ring_state *s) {
  tail_if_known(s, s->rx_last);
  s->rx_batch = 0;
}

void batch(orbix_dx_ring_state *s, uint32_t taken) {
  dx_rx_batch_by(s, taken, [s](uint32_t v) { tail_if_known(s, v); });
}

int rx_take(orbix_ring *r, orbix_dx_rx_desc_info *info) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t i = s->rx_read;
  uint8_t *d = rx_desc(s, i);
  uint64_t q = dx_ld64(d + 8);
  // An empty ring first publishes any batched tail, then makes a zero-timeout poll on the socket,
  // if there is one, and counts it.
  if (!(q & 1)) {
    write_rx_tail(s);
    if (r->fd >= 0) {
      struct pollfd p = {r->fd, POLLIN, 0};
      poll(&p, 1, 0);
    }
    r->poll_count++;
    return 0;
  }
  uint32_t len = (uint32_t)(q >> 38) & 0x3FFF;
  info->index = i;
  info->csum_flags = 0;
  info->hash = dx_ld32(d + 4);
  // Clearing the write-back quadword removes the done bit, so the slot reads as empty until the
  // adapter writes it again; the caller's buffer address re-arms it.
  dx_st64(d + 8, 0);
  dx_st64(d, info->addr);
  s->received++;
  uint32_t wire = len, cap = dx_cap(s, len), last = i;
  bool whole = true;
  // With the end bit clear, dx_gather_split follows the next descriptors using len_of, moves last
  // to the frame's final descriptor, and batches the tail as it consumes them.
  if (!(q & 2)) whole = dx_gather_split(s, &last, &wire, &cap, len_of, [s](uint32_t k) { batch(s, k); });
  info->wire_len = wire;
  info->cap_len = cap;
  if (whole) batch(s, last);
  if ((s->rx_read & 1) == 0) dx_prefetch(rx_desc(s, s->rx_read));
  return 1;
}

void rx_sync(orbix_ring *r) { write_rx_tail(orbix_dx_state(r)); }

void rx_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.rx_count;
  s->rx_tail = rx_tail_reg(s);
  s->rx_batch = 0;
  // The physical function stops the queue before rewriting descriptors and restarts it at tail 0;
  // the virtual function skips both steps.
  if (!is_vf(s)) queue_enable(s, 0);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = rx_desc(s, i);
    dx_st64(d, addrs[i]);
    dx_st64(d + 8, 0);
  }
  if (!is_vf(s)) {
    dx_write_tail(s, s->rx_tail, 0);
    queue_enable(s, 1);
  }
  // A tail of n - 1 hands all but one descriptor to the adapter.
  dx_write_tail(s, s->rx_tail, n - 1);
  s->rx_last = n - 1;
  s->rx_read = 0;
}

// Receive discards of the adapter: two counters of family 8, a kernel
// option of its virtual function.
uint64_t drop_counter(orbix_ring *r, orbix_dx_ring_state *s) {
  if (is_vf(s)) {
    uint64_t v = 0;
    socklen_t len = sizeof v;
    // The virtual function asks the kernel for the count; a failed call reads as 0 drops.
    return orbix_kr_getsockopt(r->fd, kGetRxDrops, &v, &len) == 0 ? v : 0;
  }
  uint32_t port = dx_reg_read(s, kPortReg) & 3;
  return (uint64_t)dx_reg_read(s, 0x310000 + 8 * (uint32_t)s->desc.vsi) + dx_reg_read(s, 0x300600 + 8 * port);
}

void reset_drops(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  // Only channel 0 reads the adapter counters; the other channels pass 0 to the stats, so the
  // adapter figure appears only in channel 0's stats.
  if (s->desc.channel == 0) s->drop_baseline = drop_counter(r, s);
}

int rx_stats(orbix_ring *r, uint64_t out[2]) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return orbix_dx_rx_stats(s, s->desc.channel == 0 ? drop_counter(r, s) : 0, out);
}

int open_channel(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  if (orbix_dx_check_channel(r, s) != 0) return -1;
  s->rx_threshold = orbix_dx_half_ring(s->desc.rx_count, 256);
  s->tx_threshold = orbix_dx_half_ring(s->desc.tx_count, 256);
  return 0;
}

bool slot_free(orbix_dx_ring_state *s, uint32_t w) {
  uint32_t next = dx_next(w, s->desc.tx_count);
  // The cached head is reloaded only when it says the ring is full; reducing it modulo tx_count
  // keeps any written value inside the ring.
  if (next == s->tx_head_cache)
    s->tx_head_cache = __atomic_load_n(tx_head_word(s), __ATOMIC_ACQUIRE) % s->desc.tx_count;
  return next != s->tx_head_cache;
}

int tx_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return slot_free(s, s->tx_write);
}

int tx_post(orbix_ring *r, orbix_dx_tx_desc_info *info, uint8_t flush) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.tx_count, first = s->tx_write, idx = first;
  if (!slot_free(s, idx)) return 0;
  uint32_t limit = buffer_limit(s);
  uint64_t full = (uint64_t)limit << 34 | 0x40;  // insert CRC, a whole buffer
  uint64_t addr = info->addr;
  uint32_t rest = info->len;
  bool wrapped = false;
  // Example: family 8 and 20000 bytes gives two full 8192-byte descriptors and a last one of 3616.
  while (rest > limit) {
    uint8_t *d = tx_desc(s, idx);
    dx_st64(d, addr);
    dx_st64(d + 8, full);
    addr += limit;
    rest -= limit;
    idx = dx_next(idx, n);
    if (idx == 0) wrapped = true;
    if (!slot_free(s, idx)) return 0;  // the written descriptors are abandoned
  }
  // A completion report is asked for on every fourth index, after a wrap, or when the frame
  // crosses into another group of four; e.g. a single descriptor at index 2 gets none, one at
  // index 3 gets one.
  bool report = (idx & 3) == 3 || wrapped || (first >> 2) != (idx >> 2);
  uint8_t *d = tx_desc(s, idx);
  dx_st64(d, addr);
  dx_st64(d + 8, (uint64_t)rest << 34 | (report ? 0x70 : 0x50));
  s->tx_write = dx_next(idx, n);
  // index receives the next write position, not the descriptor just written.
  info->index = s->tx_write;
  dx_tx_batch(s, flush);
  if ((s->tx_write & 1) == 0) dx_prefetch(tx_desc(s, s->tx_write));
  return 1;
}

void tx_sync(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  if (s->tx_tail != ORBIX_DX_NO_REG) dx_write_tail(s, s->tx_tail, s->tx_write);
  s->tx_batch = 0;
}

void tx_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.tx_count;
  s->tx_tail = tx_tail_reg(s);
  s->tx_batch = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = tx_desc(s, i);
    dx_st64(d, addrs[i]);
    dx_st64(d + 8, 0);
  }
  // Writing resumes where the tail register already points, reduced into the ring.
  s->tx_write = dx_reg_read(s, s->tx_tail) % n;
  s->tx_head_cache = __atomic_load_n(tx_head_word(s), __ATOMIC_ACQUIRE) % n;
}

}  // namespace

void orbix_dx_family8_ops(orbix_dx_driver_ops *o) {
  o->open_channel = open_channel;
  o->on_close = orbix_dx_on_close_common;
  // Kind 0 gets the receive operations and kind 1 the transmit ones; any other kind gets only
  // open_channel and on_close.
  if (o->kind == 0) {
    o->ready = rx_ready;
    o->rx_take = rx_take;
    o->sync = rx_sync;
    o->fill = rx_fill;
    o->reset_drop_counter = reset_drops;
    o->stats = rx_stats;
  } else if (o->kind == 1) {
    o->ready = tx_ready;
    o->tx_post = tx_post;
    o->sync = tx_sync;
    o->fill = tx_fill;
  }
}
