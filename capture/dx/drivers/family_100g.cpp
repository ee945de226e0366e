// Hundred-gigabit adapters (family 11): 32-byte flexible receive
// descriptors carrying a receive hash and the low word of a receive
// timestamp, an adapter clock, frames spread over several descriptors, and
// a word after each ring that mirrors the last tail or doorbell written.
// Transmit descriptors read done (type 15) once the adapter has sent them.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dx_driver.h"
#include "kring_sys.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

// Drives one receive or transmit queue through the entries set in orbix_dx_family11_ops. Fill
// resets a ring and resumes where the mirror word says the previous owner stopped. Take and post
// then move through the descriptors, and sync pushes out the batched tail or doorbell. Every tail
// and doorbell write also lands in the mirror word after the ring. Receive timestamps are widened
// from 32 to 64 bits against an adapter clock reading cached in s->clock. The clock entries read
// adapter registers or go through kernel socket options.
constexpr uint32_t kTimeLow = 0x888D0, kTimeHigh = 0x888D8, kFlush = 0xB612C;
constexpr int kSetTime = 122, kAdjustTime = 123, kGetTxStamp = 188;
constexpr uint64_t kDone = 15;

uint32_t rx_tail_reg(const orbix_dx_ring_state *s) { return 0x290000 + 4 * (uint32_t)s->desc.rx_queue_reg; }
uint32_t tx_tail_reg(const orbix_dx_ring_state *s) { return 0x2C0000 + 4 * (uint32_t)s->desc.tx_queue_reg; }
uint32_t queue_ctl_reg(const orbix_dx_ring_state *s) { return 0x120000 + 4 * (uint32_t)s->desc.rx_queue_reg; }

uint8_t *rx_desc(orbix_dx_ring_state *s, uint32_t i) { return s->rx_ring + 32 * (size_t)i; }
uint8_t *tx_desc(orbix_dx_ring_state *s, uint32_t i) { return s->tx_ring + 16 * (size_t)i; }
uint8_t *rx_mirror(orbix_dx_ring_state *s) { return s->rx_ring + 32 * (size_t)s->desc.rx_count; }
uint8_t *tx_mirror(orbix_dx_ring_state *s) { return s->tx_ring + 16 * (size_t)s->desc.tx_count; }

uint32_t len_of(const uint8_t *d) { return dx_ld16(d + 4) & 0x3FFF; }
bool rx_done(const uint8_t *d) { return dx_ld16(d + 8) & 1; }
uint64_t tx_type(const uint8_t *d) { return dx_ld64(d + 8) & 0xF; }

// Free-running count used only to age the cached adapter reading in stamp. It is the timestamp
// counter on x86 and nanoseconds elsewhere, so the 1000000 limit in stamp covers different spans
// on each.
uint64_t counter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return dx_now_ns();
#endif
}

uint64_t adapter_time(orbix_dx_ring_state *s) {
  uint32_t low = dx_reg_read(s, kTimeLow), high = dx_reg_read(s, kTimeHigh);
  // A low word at or above 0xFFFFD8F0 is within 10000 counts of wrapping. If a second read is
  // smaller, it wrapped between the reads, so both words are read again to keep high matching low.
  if (low >= 0xFFFFD8F0u && dx_reg_read(s, kTimeLow) < low) {
    low = dx_reg_read(s, kTimeLow);
    high = dx_reg_read(s, kTimeHigh);
  }
  return (uint64_t)high << 32 | low;
}

// Bit 0 requests, bit 2 reports; no message on a timeout.
void queue_set(orbix_dx_ring_state *s, bool on) {
  uint32_t reg = queue_ctl_reg(s), v = dx_reg_read(s, reg);
  // When the report bit already matches there is nothing to do. Otherwise the request bit is set
  // or cleared, flushed with a read, and polled up to 50 times at 20 µs, about 1 ms in all.
  if (((v >> 2) & 1) == (on ? 1u : 0u)) return;
  dx_reg_write(s, reg, on ? v | 1 : v & ~1u);
  dx_reg_read(s, kFlush);
  for (int k = 0; k < 50; k++) {
    if (((dx_reg_read(s, reg) >> 2) & 1) == (on ? 1u : 0u)) return;
    orbix_dx_sleep_us(20);
  }
}

// The receive tail is written only when it changes, and mirrored after the ring.
void write_rx_tail(orbix_dx_ring_state *s, uint32_t v) {
  // tx_head_cache holds the last receive tail written here, and an equal value skips the write.
  // rx_fill seeds it from the mirror, so an unchanged tail is not rewritten.
  if (s->rx_tail == ORBIX_DX_NO_REG || v == s->tx_head_cache) return;
  dx_write_tail(s, s->rx_tail, v);
  dx_st32(rx_mirror(s), v);
  s->tx_head_cache = v;
}

void batch(orbix_dx_ring_state *s, uint32_t taken) {
  // dx_rx_batch_by gets write_rx_tail as its writer, so batched tail moves also update the mirror
  // and the cache.
  dx_rx_batch_by(s, taken, [s](uint32_t v) { write_rx_tail(s, v); });
}

void stamp(orbix_dx_ring_state *s, uint32_t word) {
  uint64_t now = counter();
  // The cached adapter reading is refreshed on first use, when the descriptor word fell below the
  // previous one, or once counter moved more than 1000000 since the last refresh.
  if (!s->clock[2] || word < s->clock32 || now - s->clock[0] > 1000000) {
    s->clock[1] = adapter_time(s);
    s->clock[0] = now;
    s->clock[2] = 1;
  }
  s->clock32 = word;
  uint64_t base = s->clock[1];
  // The signed gap to the low half of the base widens the word. For example, base 0x5FFFFFF00 and
  // word 0x10 give diff 0x110 (272), so t is 0x600000010.
  int32_t diff = (int32_t)(word - (uint32_t)base);
  uint64_t t = base + (int64_t)diff;
  s->hw_sec = t / 1000000000ull;
  s->hw_nsec = t % 1000000000ull;
}

int rx_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return rx_done(rx_desc(s, s->rx_read));
}

int rx_take(orbix_ring *r, orbix_dx_rx_desc_info *info) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.rx_count, i = s->rx_read;
  uint8_t *d = rx_desc(s, i);
  if (!rx_done(d)) {
    // Once a packet has been taken, a descriptor that is not done just means the ring is empty, so
    // the scan below runs only before the first packet.
    if (s->received) return 0;
    // Before the first packet the adapter may have started anywhere.
    uint32_t k = 1;
    for (; k < n; k++)
      if (rx_done(rx_desc(s, (i + k) % n))) break;
    // If no descriptor anywhere reads done, nothing is taken and rx_read stays put.
    if (k == n) return 0;
    i = (i + k) % n;
    s->rx_read = i;
    d = rx_desc(s, i);
  }
  uint16_t status = dx_ld16(d + 8);
  uint32_t len = len_of(d);
  info->index = i;
  info->csum_flags = 0;
  // The hash is reported only when status bit 0x1000 is set; otherwise it is 0.
  info->hash = (status & 0x1000) ? dx_ld32(d + 12) : 0;
  if (r->hw_timestamps) stamp(s, dx_ld32(d + 28));
  // The status word is cleared before the new buffer goes in, so this slot's done bit is not seen
  // again when the ring wraps back to it.
  dx_st64(d + 8, 0);
  dx_st64(d, info->addr);
  s->received++;
  uint32_t wire = len, cap = dx_cap(s, len), last = i;
  bool whole = true;
  // Status bit 2 clear means the frame goes on in later descriptors. dx_gather_split walks them
  // with len_of, updating last, wire and cap, with batch as its callback; when it returns false
  // the final batch below is skipped.
  if (!(status & 2)) whole = dx_gather_split(s, &last, &wire, &cap, len_of, [s](uint32_t k) { batch(s, k); });
  info->wire_len = wire;
  info->cap_len = cap;
  if (whole) batch(s, last);
  // Receive descriptors are 32 bytes, so prefetching at even indexes touches each 64 bytes of ring
  // once.
  if ((s->rx_read & 1) == 0) dx_prefetch(rx_desc(s, s->rx_read));
  return 1;
}

void rx_sync(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  write_rx_tail(s, s->rx_last);
  s->rx_batch = 0;
}

void rx_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.rx_count;
  // The tail register is set here, so write_rx_tail does nothing until the first fill.
  s->rx_tail = rx_tail_reg(s);
  s->rx_batch = 0;
  queue_set(s, false);
  // The mirror word holds the tail last written by any earlier owner of the ring; % n keeps any
  // value it holds in range.
  uint32_t m = dx_ld32(rx_mirror(s)) % n;
  s->tx_head_cache = m;
  // The last descriptor the adapter completed after the last tail written.
  uint32_t e = m;
  for (uint32_t k = 1; k < n && rx_done(rx_desc(s, (m + k) % n)); k++) e = (m + k) % n;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = rx_desc(s, i);
    dx_st64(d, addrs[i]);
    dx_st64(d + 8, 0);
  }
  // The descriptor stores must be visible before the tail write hands them to the adapter.
  dx_store_fence();
  // If no descriptor after m reads done, e equals m, which the cache already holds, so no tail
  // write happens.
  write_rx_tail(s, e);
  queue_set(s, true);
  s->rx_last = e;
  // Reading restarts at the first descriptor after the completed run.
  s->rx_read = dx_next(e, n);
}

uint64_t drop_counter(orbix_dx_ring_state *s) { return dx_reg_read(s, 0x294C04 + 4 * (uint32_t)s->desc.vsi); }

void reset_drops(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  // Only channel 0 reads the drop register, which is picked by vsi rather than channel.
  if (s->desc.channel == 0) s->drop_baseline = drop_counter(s);
}

int rx_stats(orbix_ring *r, uint64_t out[2]) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  // Other channels pass 0, so the VSI's drops are counted once.
  return orbix_dx_rx_stats(s, s->desc.channel == 0 ? drop_counter(s) : 0, out);
}

int open_channel(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  if (orbix_dx_check_channel(r, s) != 0) return -1;
  s->rx_threshold = orbix_dx_half_ring(s->desc.rx_count, 256);
  s->tx_threshold = orbix_dx_half_ring(s->desc.tx_count, 256);
  return 0;
}

void on_close(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  // A ring that was never enabled has nothing to flush.
  if (!r->enabled) return;
  // The receive side pushes out the last consumed position and stops the queue. The transmit side
  // rings the doorbell for any batched posts and mirrors it, unless there is no ring or no
  // register.
  if (r->socket_mode != ORBIX_SEND_ONLY && s->rx_ring) {
    write_rx_tail(s, s->rx_last);
    queue_set(s, false);
  }
  if (r->socket_mode == ORBIX_RECV_ONLY || !s->tx_ring || s->tx_tail == ORBIX_DX_NO_REG) return;
  dx_write_tail(s, s->tx_tail, s->tx_write);
  dx_st32(tx_mirror(s), s->tx_write);
}

// One descriptor always stays unused: with all of them posted the doorbell
// would equal the head, which the adapter reads as an empty ring.
bool tx_room(orbix_dx_ring_state *s, uint32_t w) {
  // A slot is free when its type is nonzero: tx_fill writes 15 and the adapter writes 15 back.
  // Every descriptor tx_post writes has type 0.
  return tx_type(tx_desc(s, w)) != 0 && tx_type(tx_desc(s, dx_next(w, s->desc.tx_count))) != 0;
}

int tx_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return tx_room(s, s->tx_write);
}

void doorbell(orbix_dx_ring_state *s) {
  dx_write_tail(s, s->tx_tail, s->tx_write);
  dx_st32(tx_mirror(s), s->tx_write);
  s->tx_batch = 0;
}

int tx_post(orbix_ring *r, orbix_dx_tx_desc_info *info, uint8_t flush) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.tx_count, idx = s->tx_write;
  if (tx_type(tx_desc(s, idx)) == 0) return 0;
  uint64_t addr = info->addr;
  uint32_t rest = info->len;
  // Lengths above 16383 are split. The first piece runs to the next 4096 boundary plus 12288,
  // later pieces are 12288, until at most 16383 remain. An address ending in 0x100 gives 3840 +
  // 12288 = 16128 first; an aligned one gives 12288, since & 4095 turns 4096 into 0.
  if (rest > 16383) {
    uint32_t chunk = 12288 + (uint32_t)((4096 - (addr & 4095)) & 4095);
    while (rest > 16383) {
      // A piece is written only if the slot after it is free. Returning 0 here leaves tx_write
      // unchanged.
      if (tx_type(tx_desc(s, dx_next(idx, n))) == 0) return 0;
      uint8_t *d = tx_desc(s, idx);
      dx_st64(d, addr);
      // Middle pieces carry only the length, with no end-of-frame or report bits.
      dx_st64(d + 8, (uint64_t)chunk << 34);
      addr += chunk;
      rest -= chunk;
      idx = dx_next(idx, n);
      chunk = 12288;
    }
  }
  if (!tx_room(s, idx)) return 0;
  uint8_t *d = tx_desc(s, idx);
  dx_st64(d, addr);
  dx_st64(d + 8, (uint64_t)rest << 34 | 0x30);  // end of frame, report status
  s->tx_write = dx_next(idx, n);
  // index names the slot after the frame, not the first descriptor used.
  info->index = s->tx_write;
  if (!flush && s->tx_batch < s->tx_threshold)
    s->tx_batch++;
  else
    doorbell(s);
  if ((s->tx_write & 1) == 0) dx_prefetch(tx_desc(s, s->tx_write));
  return 1;
}

void tx_sync(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  // With no doorbell register yet, only the batch count is reset.
  if (s->tx_tail != ORBIX_DX_NO_REG) doorbell(s);
  s->tx_batch = 0;
}

void tx_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.tx_count;
  s->tx_tail = tx_tail_reg(s);
  s->tx_batch = 0;
  // Every descriptor is marked done so the whole ring reads free, and posting resumes at the
  // doorbell last mirrored after the ring.
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = tx_desc(s, i);
    dx_st64(d, addrs[i]);
    dx_st64(d + 8, kDone);
  }
  s->tx_write = dx_ld32(tx_mirror(s)) % n;
}

int get_clock(orbix_ring *r, orbix_dx_timeval *out) {
  uint64_t t = adapter_time(orbix_dx_state(r));
  out->seconds = t / 1000000000ull;
  out->nanoseconds = t % 1000000000ull;
  return 0;
}

int set_clock(orbix_ring *r, const orbix_dx_timeval *t) {
  uint64_t ns = t->seconds * 1000000000ull + t->nanoseconds;
  return orbix_kr_setsockopt(r->fd, kSetTime, &ns, sizeof ns);
}

int adjust_clock(orbix_ring *r, const orbix_dx_timeval *t, uint8_t sign) {
  uint64_t d = t->seconds * 1000000000ull + t->nanoseconds;
  // Adjustments over 2 s or 2147483647 ns return 22 without a call. For example, 1 s + 500000000
  // passes as 1500000000, while 2 s + 200000000 fails.
  if (t->seconds > 2 || d > 2147483647ull) return 22;
  int64_t v = (int64_t)d;
  // Bit 0x80 of sign makes the adjustment negative.
  if (sign & 0x80) v = -v;
  return orbix_kr_setsockopt(r->fd, kAdjustTime, &v, sizeof v);
}

// Sends one packet behind a timestamp request and waits (10 ms at most) for
// the kernel to report its transmit time; time 0 when none came.
int send_timestamped(orbix_ring *r, orbix_dx_tx_desc_info *info, uint8_t, orbix_dx_timeval *out) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.tx_count, w = s->tx_write;
  // The clock is sampled before sending so the 32-bit transmit time can be widened against it, as
  // stamp does for receive.
  uint32_t a = dx_reg_read(s, kTimeLow), b = dx_reg_read(s, kTimeHigh);
  if (tx_type(tx_desc(s, w)) == 0 || tx_type(tx_desc(s, dx_next(w, n))) == 0) return 0;
  uint8_t *c = tx_desc(s, w);
  dx_st64(c, 0);
  dx_st64(c + 8, 0x21);  // context descriptor, timestamp request
  // The data follows the context descriptor and rings at once, since flush is 1. If tx_post
  // refuses, tx_write goes back, so the next post reuses the context slot.
  s->tx_write = dx_next(w, n);
  if (!tx_post(r, info, 1)) {
    s->tx_write = w;
    return 0;
  }
  uint64_t t = 0, deadline = dx_now_ns() + 10000000ull;
  for (;;) {
    uint64_t v = 0;
    socklen_t len = sizeof v;
    if (orbix_kr_getsockopt(r->fd, kGetTxStamp, &v, &len) != 0) break;
    // Bit 0 marks a report, and a value equal to the previous one belongs to an earlier packet.
    // Bits 8 to 39 give the 32-bit time.
    if ((v & 1) && v != s->last_tx_ts) {
      s->last_tx_ts = v;
      uint32_t x = (uint32_t)(v >> 8);
      uint64_t base = (uint64_t)b << 32 | a;
      t = base + (int64_t)(int32_t)(x - a);
      // A widened time of 0 keeps polling until the deadline.
      if (t) break;
    }
    if (dx_now_ns() >= deadline) break;
    orbix_dx_sleep_us(1);
  }
  // After a timeout or a getsockopt failure t stays 0, and the call still returns 1.
  out->seconds = t / 1000000000ull;
  out->nanoseconds = t % 1000000000ull;
  return 1;
}

}  // namespace

void orbix_dx_family11_ops(orbix_dx_driver_ops *o) {
  o->open_channel = open_channel;
  o->on_close = on_close;
  o->get_clock = get_clock;
  o->set_clock = set_clock;
  o->adjust_clock = adjust_clock;
  // Kind 0 gets the receive entries and 1 the transmit ones; any other kind gets only the open,
  // close and clock entries.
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
    o->send_timestamped = send_timestamped;
  }
}
