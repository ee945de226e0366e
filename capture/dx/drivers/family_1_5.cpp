// Multi-queue gigabit adapters (families 1 and 5): advanced 16-byte
// descriptors, per-queue enable bits, RSS, and in family 5 an adapter clock
// whose receive timestamps precede the packet in its buffer.
//
// The transmit command carries report status on every fourth descriptor and
// on the one before each doorbell; the adapter writes done only there, and
// completes in order, so a descriptor is free once it or a later descriptor
// of its group of four reads done.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "dx_driver.h"

namespace {

// Runs one receive or transmit queue of these adapters. Fill stops the queue, rewrites every
// descriptor and restarts it; take and post move through rx_read and tx_write; sync or the dx
// batch helpers write the tail. Receive RSS is programmed during fill. With hardware timestamps
// on, open_channel seeds the adapter clock from wall time. orbix_dx_rx_hw_timestamp later turns
// each packet's 40-bit adapter time into wall-clock nanoseconds, relying on the rx_data_offset
// left by the latest rx_take.
constexpr uint32_t kStatus = 0x0008, kMissed = 0x4010, kNoBuffers = 0x40A0, kReta = 0x5C00, kKey = 0x5C80;
constexpr uint32_t kClockLow = 0xB600, kClockHigh = 0xB604, kClockResidue = 0xB6F8, kClockAux = 0xB640;
constexpr uint32_t kRxStampCtl = 0xB620, kRxStampLow = 0xB624, kRxStampHigh = 0xB628;
constexpr uint32_t kTxCommand = 0x23300000;  // data descriptor, end of packet, insert CRC, extended
constexpr uint32_t kReportStatus = 0x08000000;

// Queues 0 to 3 sit 0x100 apart in a low bank and the rest 0x40 apart in a high bank. The receive
// tail of queue 2 is 0x2A18; that of queue 5 is 0xC158.
uint32_t queue_reg(uint32_t n, uint32_t low, uint32_t high) { return n <= 3 ? low + 0x100 * n : high + 0x40 * n; }
uint32_t rx_head_reg(uint32_t n) { return queue_reg(n, 0x2810, 0xC010); }
uint32_t rx_tail_reg(uint32_t n) { return queue_reg(n, 0x2818, 0xC018); }
uint32_t rx_ctl_reg(uint32_t n) { return queue_reg(n, 0x2828, 0xC028); }
uint32_t rx_drop_reg(uint32_t n) { return queue_reg(n, 0x2830, 0xC030); }
uint32_t tx_tail_reg(uint32_t n) { return queue_reg(n, 0x3818, 0xE018); }
uint32_t tx_ctl_reg(uint32_t n) { return queue_reg(n, 0x3828, 0xE028); }

uint8_t *rx_desc(orbix_dx_ring_state *s, uint32_t i) { return s->rx_ring + 16 * (size_t)i; }
uint8_t *tx_desc(orbix_dx_ring_state *s, uint32_t i) { return s->tx_ring + 16 * (size_t)i; }

int rx_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return dx_ld32(rx_desc(s, s->rx_read) + 8) & 1;
}

int rx_take(orbix_ring *r, orbix_dx_rx_desc_info *info) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  for (;;) {
    uint32_t i = s->rx_read;
    uint8_t *d = rx_desc(s, i);
    uint32_t status = dx_ld32(d + 8);
    if (!(status & 1)) return 0;
    uint32_t len = dx_ld16(d + 12);
    uint32_t hash = dx_ld32(d + 4);
    // Status bit 0x8000 marks a 16-byte prefix before the packet, which the lengths below exclude.
    bool prefix = status & 0x8000;
    if (prefix && len < 16) {  // not even the timestamp fits
      dx_rx_refuse(s, d, i, info->addr);
      continue;
    }
    if (prefix) {
      // rx_data_offset is per ring, so orbix_dx_rx_hw_timestamp must run for a packet before the
      // next take.
      s->rx_data_offset = 16;
      // For len 80 with a prefix, wire is 64; cap is clipped before the 16 come off and floored at
      // 0.
      info->wire_len = len - 16;
      uint32_t cap = dx_cap(s, len);
      info->cap_len = cap > 16 ? cap - 16 : 0;
    } else {
      s->rx_data_offset = 0;
      // Timestamps are turned off for the ring when status bit 0x10000 is missing, so the message
      // prints once.
      if (r->hw_timestamps && !(status & 0x10000)) {
        fputs("* Hardware timestamp not available - disabling *\n", stderr);
        r->hw_timestamps = 0;
      }
      info->wire_len = len;
      info->cap_len = dx_cap(s, len);
    }
    info->index = i;
    // csum_flags is always 0 here.
    info->csum_flags = 0;
    info->hash = hash;
    dx_st64(d + 8, 0);
    dx_st64(d, info->addr);
    s->received++;
    dx_rx_batch(s, i);
    dx_prefetch(rx_desc(s, s->rx_read));
    return 1;
  }
}

void write_table(orbix_dx_ring_state *s, const uint8_t *e) {
  for (uint32_t i = 0; i < 32; i++)
    dx_reg_write(s, kReta + 4 * i,
                 (uint32_t)e[4 * i] | (uint32_t)e[4 * i + 1] << 8 | (uint32_t)e[4 * i + 2] << 16 |
                     (uint32_t)e[4 * i + 3] << 24);
}

void program_rss(orbix_ring *r, orbix_dx_ring_state *s) {
  uint32_t c = orbix_get_num_rx_channels(r);
  int mode = orbix_dx_rss_mode(r);
  if (c < 2 || mode == 0) return;
  uint8_t e[128] = {};
  const uint32_t *key = nullptr;
  if (mode == 1) {
    key = orbix_dx_rss_key_symmetric;
    // Mode 1 fills equal blocks: with c = 4 that is 32 zeros, then 32 ones, and so on.
    for (uint32_t j = 0; j < 128; j++) e[j] = (uint8_t)(j * c / 128);
  } else if (mode == 3) {
    key = orbix_dx_rss_key_spread;
    // Mode 3 goes round robin: with c = 3 that is 0, 1, 2, 0, 1, 2, and so on.
    for (uint32_t j = 0; j < 128; j++) e[j] = (uint8_t)(j % c);
  }
  // The key is written only for modes 1 and 3, but the table is written for any mode that gets
  // here.
  if (key)
    for (uint32_t k = 0; k < 10; k++) dx_reg_write(s, kKey + 4 * k, key[k]);
  write_table(s, e);
}

void rx_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.rx_count, ch = s->desc.channel, ctl = rx_ctl_reg(ch);
  uint32_t v = dx_reg_read(s, ctl);
  s->rx_batch = 0;
  dx_reg_write(s, ctl, v & ~kDxQueueEnable);
  orbix_dx_wait_enable(s, ctl, false, 10, 10);
  program_rss(r, s);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = rx_desc(s, i);
    dx_st64(d, addrs[i]);
    dx_st64(d + 8, 0);
  }
  // Head and tail go to 0 while the queue is off. After the enable wait, tail n - 1 hands over all
  // but one descriptor.
  dx_reg_write(s, rx_head_reg(ch), 0);
  dx_write_tail(s, s->rx_tail, 0);
  // Enabling writes back the value read before disabling, with the enable bit set.
  dx_reg_write(s, ctl, v | kDxQueueEnable);
  orbix_dx_wait_enable(s, ctl, true, 1000, 10);
  dx_write_tail(s, s->rx_tail, n - 1);
  s->rx_last = n - 1;
  s->rx_read = 0;
}

void set_rss_table(orbix_ring *r, const uint8_t *t) { write_table(orbix_dx_state(r), t); }

void reset_drops(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  // The three drop counters are read and their values discarded.
  dx_reg_read(s, kMissed);
  dx_reg_read(s, rx_drop_reg(s->desc.channel));
  dx_reg_read(s, kNoBuffers);
}

int rx_stats(orbix_ring *r, uint64_t out[2]) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  // Only the low 12 bits of the per-queue register count. The missed and no-buffer registers are
  // fixed, the same for every channel.
  s->dropped += (dx_reg_read(s, rx_drop_reg(s->desc.channel)) & 0xFFF) + dx_reg_read(s, kMissed) +
                dx_reg_read(s, kNoBuffers);
  out[0] = s->received;
  out[1] = s->dropped;
  return 0;
}

void set_adapter_clock(orbix_dx_ring_state *s) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The clock is written between setting and clearing bit 31 of kClockAux, with status reads
  // flushing the steps.
  dx_reg_write(s, kClockAux, 0x80000000);
  dx_reg_read(s, kStatus);
  dx_reg_write(s, kClockResidue, 0);
  // Seconds modulo 60 keep the value under 60000000000 ns, which fits in 40 bits, so the high
  // register takes at most 13.
  uint64_t v = (uint64_t)(now.tv_sec % 60) * 1000000000ull + (uint64_t)now.tv_nsec;
  dx_reg_write(s, kClockLow, (uint32_t)v);
  dx_reg_write(s, kClockHigh, (uint32_t)(v >> 32) & 0xFF);
  dx_reg_read(s, kStatus);
  dx_reg_write(s, kClockAux, 0);
  dx_reg_read(s, kStatus);
}

int open_channel(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  if (orbix_dx_check_channel(r, s) != 0) return -1;
  // Both batch thresholds are fixed at 128.
  s->rx_threshold = s->tx_threshold = 128;
  s->rx_tail = rx_tail_reg(s->desc.channel);
  s->tx_tail = tx_tail_reg(s->desc.channel);
  // Open flag 0x8000000 leaves the running adapter clock as it is.
  if (r->hw_timestamps && !(r->open_flags & 0x8000000)) set_adapter_clock(s);
  return 0;
}

bool done_word(uint32_t v) { return v & 1; }

int tx_free(orbix_dx_ring_state *s, uint32_t w) {
  uint32_t v = dx_ld32(tx_desc(s, w) + 12);
  if (v == 0 || done_word(v)) return 1;
  // The rest of w's group of four is checked, stopping at the ring end. If slot 5 is not done,
  // slots 6 and 7 are checked.
  uint32_t last = w | 3;
  for (uint32_t j = w + 1; j <= last && j < s->desc.tx_count; j++)
    if (done_word(dx_ld32(tx_desc(s, j) + 12))) return 1;
  return 0;
}

// One descriptor always stays unused: with all of them posted the tail
// would equal the head, which the adapter reads as an empty ring.
int tx_room(orbix_dx_ring_state *s, uint32_t w) { return tx_free(s, w) && tx_free(s, dx_next(w, s->desc.tx_count)); }

int tx_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return tx_room(s, s->tx_write);
}

int tx_post(orbix_ring *r, orbix_dx_tx_desc_info *info, uint8_t flush) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t w = s->tx_write, n = s->desc.tx_count;
  if (!tx_room(s, w)) return 0;
  info->index = w;
  // Report is set on every fourth slot, on the ring's last slot, and when dx_tx_rings returns
  // true, as tx_free's group rule needs.
  bool report = (w & 3) == 3 || w + 1 == n || dx_tx_rings(s, flush);
  uint8_t *d = tx_desc(s, w);
  uint32_t len = info->len & 0xffff;
  dx_st64(d, info->addr);
  dx_st32(d + 8, len | kTxCommand | (report ? kReportStatus : 0));
  dx_st32(d + 12, len << 14);
  s->tx_write = dx_next(w, n);
  dx_tx_batch(s, flush);
  return 1;
}

void tx_sync(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  if (s->tx_batch > 0) {
    // The last post before this doorbell reports its completion.
    uint8_t *d = tx_desc(s, s->tx_write ? s->tx_write - 1 : s->desc.tx_count - 1);
    dx_st32(d + 8, dx_ld32(d + 8) | kReportStatus);
  }
  // The tail is written even when nothing is batched.
  dx_write_tail(s, s->tx_tail, s->tx_write);
  s->tx_batch = 0;
}

void tx_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.tx_count, ctl = tx_ctl_reg(s->desc.channel);
  uint32_t v = dx_reg_read(s, ctl);
  s->tx_batch = 0;
  // Control is zeroed and flushed with a status read, and 10 ms pass before the descriptors are
  // reset.
  dx_reg_write(s, ctl, 0);
  dx_reg_read(s, kStatus);
  orbix_dx_sleep_us(10000);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = tx_desc(s, i);
    dx_st64(d, addrs[i]);
    dx_st32(d + 12, 0);
  }
  // The register 0x18 below control, then the tail, go to 0 before enabling; the tail is written 0
  // again after.
  dx_reg_write(s, ctl - 0x18, 0);
  dx_write_tail(s, s->tx_tail, 0);
  dx_reg_write(s, ctl, v | kDxQueueEnable);
  orbix_dx_wait_enable(s, ctl, true, 1000, 10);
  dx_write_tail(s, s->tx_tail, 0);
  s->tx_write = 0;
}

}  // namespace

void orbix_dx_family1_ops(orbix_dx_driver_ops *o) {
  o->open_channel = open_channel;
  o->on_close = orbix_dx_on_close_common;
  if (o->kind == 0) {
    o->ready = rx_ready;
    o->rx_take = rx_take;
    o->sync = dx_rx_sync;
    o->fill = rx_fill;
    o->set_rss_table = set_rss_table;
    o->reset_drop_counter = reset_drops;
    o->stats = rx_stats;
  } else if (o->kind == 1) {
    o->ready = tx_ready;
    o->tx_post = tx_post;
    o->sync = tx_sync;
    o->fill = tx_fill;
  }
}

extern "C" uint64_t orbix_dx_rx_hw_timestamp(orbix_ring *r, const uint8_t *data, uint32_t caplen, uint32_t out[2]) {
  // Returns 0 when timestamps are off or no stamp is found. Otherwise it returns wall-clock
  // nanoseconds, also split into out when out is given.
  if (!r || !r->hw_timestamps) return 0;
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint64_t raw;
  if (s->rx_data_offset) {
    // With a prefix, the stamp is its last 8 bytes, just before data. Otherwise it comes from the
    // latch registers when kRxStampCtl bit 0 is set.
    memcpy(&raw, data - 8, 8);
  } else if (dx_reg_read(s, kRxStampCtl) & 1) {
    raw = dx_reg_read(s, kRxStampLow) | (uint64_t)dx_reg_read(s, kRxStampHigh) << 32;
  } else {
    return 0;
  }
  // Only 40 bits are kept, and 0 counts as no stamp.
  raw &= (1ull << 40) - 1;
  if (raw == 0) return 0;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t t = (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
  // clock[0] to clock[3] and clock32 hold the last result, the raw-to-wall offset, the last raw
  // value, the time of the last resync and the last caplen.
  uint64_t &prev = s->clock[0], &offset = s->clock[1], &prev_raw = s->clock[2], &resync = s->clock[3];
  uint64_t result;
  // The offset holds while raw keeps rising and less than 2^40 ns (about 1100 s) have passed since
  // the resync.
  if (resync && raw >= prev_raw && t - resync < (1ull << 40)) {
    result = raw + offset;
  } else {
    // Timestamps never go back and advance at least by the previous
    // packet's time on a gigabit wire.
    resync = t;
    result = t;
    offset = t - raw;
    // With a previous caplen of 100, floor is prev + 1120 ns, so a resync never lands before that.
    uint64_t floor = prev + 8ull * s->clock32 + 320;
    if (t < floor) {
      result = floor;
      offset = floor - raw;
    }
  }
  prev = result;
  // caplen is kept for the next call's floor.
  s->clock32 = caplen;
  prev_raw = raw;
  if (out) {
    out[0] = (uint32_t)(result / 1000000000ull);
    out[1] = (uint32_t)(result % 1000000000ull);
  }
  return result;
}
