// Gigabit adapters with one receive queue (families 0 and 6): 16-byte
// descriptors, extended receive descriptors in family 0, legacy ones in
// family 6; both transmit with legacy descriptors.
#include <cstring>

#include "dx_driver.h"

namespace {

constexpr uint32_t kRxHead = 0x2810, kRxTail = 0x2818, kRxDelay = 0x2820, kRxCtl0 = 0x2828, kRxCtl1 = 0x2928;
constexpr uint32_t kTxHead = 0x3810, kTxTail = 0x3818, kRxControl = 0x0100, kMissed = 0x4010;
constexpr uint32_t kTxCommand = 0x8B000000;  // end of packet, insert CRC, report status, delay interrupt

uint8_t *rx_desc(orbix_dx_ring_state *s, uint32_t i) { return s->rx_ring + 16 * (size_t)i; }
uint8_t *tx_desc(orbix_dx_ring_state *s, uint32_t i) { return s->tx_ring + 16 * (size_t)i; }

// Family 6: done bit in the status byte at 12, length at 8.
int legacy_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return __atomic_load_n(rx_desc(s, s->rx_read) + 12, __ATOMIC_ACQUIRE) & 1;
}

// Family 0: done bit in the status word at 8, length at 12.
int extended_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return dx_ld32(rx_desc(s, s->rx_read) + 8) & 1;
}

template <bool kExtended>
int rx_take(orbix_ring *r, orbix_dx_rx_desc_info *info) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t i = s->rx_read;
  uint8_t *d = rx_desc(s, i);
  if (kExtended ? !(dx_ld32(d + 8) & 1) : !(__atomic_load_n(d + 12, __ATOMIC_ACQUIRE) & 1)) return 0;
  uint32_t len = dx_ld16(d + (kExtended ? 12 : 8));
  info->index = i;
  info->wire_len = len;
  info->cap_len = dx_cap(s, len);
  info->csum_flags = 0;
  info->hash = 0;
  if (kExtended) {
    dx_st32(d + 8, 0);
    dx_st64(d, info->addr);
  } else {
    dx_st64(d, info->addr);
    dx_st8(d + 12, 0);
  }
  s->received++;
  dx_rx_batch(s, i);
  dx_prefetch(rx_desc(s, s->rx_read));
  return 1;
}

void legacy_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.rx_count;
  s->rx_batch = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = rx_desc(s, i);
    dx_st8(d + 12, 0);
    dx_st64(d, addrs[i]);
  }
  uint32_t h = dx_reg_read(s, kRxHead) % n;
  s->rx_last = h ? h - 1 : n - 1;
  s->rx_read = h;
  dx_write_tail(s, kRxTail, s->rx_last);
}

// The adapter owns the descriptors from its head up to the one before the
// tail: all but one go to it, and reading starts at its head.
void extended_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.rx_count;
  s->rx_batch = 0;
  dx_reg_write(s, kRxCtl0, 0x01040420);
  dx_reg_write(s, kRxCtl1, 0x01040420);
  dx_reg_write(s, kRxDelay, 0);
  uint32_t h = dx_reg_read(s, kRxHead) % n;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = rx_desc(s, i);
    dx_load_fence();
    dx_st64(d, addrs[i]);
    dx_st32(d + 8, 0);
    dx_write_tail(s, kRxTail, h);
  }
  dx_reg_write(s, kRxControl, dx_reg_read(s, kRxControl) | 0x2);
  s->rx_last = h ? h - 1 : n - 1;
  s->rx_read = h;
  dx_write_tail(s, kRxTail, s->rx_last);
}

void reset_drops(orbix_ring *r) { dx_reg_read(orbix_dx_state(r), kMissed); }

int rx_stats(orbix_ring *r, uint64_t out[2]) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  s->dropped += dx_reg_read(s, kMissed);
  out[0] = s->received;
  out[1] = s->dropped;
  return 0;
}

template <uint16_t kThreshold>
int open_channel(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  if (orbix_dx_check_channel(r, s) != 0) return -1;
  if (orbix_get_num_rx_channels(r) > 1) return -1;  // one receive queue only
  s->rx_threshold = s->tx_threshold = kThreshold;
  s->rx_tail = kRxTail;
  s->tx_tail = kTxTail;
  return 0;
}

bool tx_free(const uint8_t *d) { return (__atomic_load_n(d + 12, __ATOMIC_ACQUIRE) & 1) || dx_ld32(d + 8) == 0; }

// One descriptor always stays unused: with all of them posted the tail
// would equal the head, which the adapter reads as an empty ring.
bool tx_room(orbix_dx_ring_state *s, uint32_t w) {
  return tx_free(tx_desc(s, w)) && tx_free(tx_desc(s, dx_next(w, s->desc.tx_count)));
}

int tx_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return tx_room(s, s->tx_write);
}

int tx_post(orbix_ring *r, orbix_dx_tx_desc_info *info, uint8_t flush) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t w = s->tx_write;
  uint8_t *d = tx_desc(s, w);
  if (!tx_room(s, w)) return 0;
  info->index = w;
  dx_st32(d + 12, 0);
  dx_st64(d, info->addr);
  dx_st32(d + 8, (info->len & 0xffff) | kTxCommand);
  s->tx_write = dx_next(w, s->desc.tx_count);
  dx_tx_batch(s, flush);
  return 1;
}

void tx_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.tx_count;
  s->tx_batch = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = tx_desc(s, i);
    dx_st64(d, addrs[i]);
    dx_st64(d + 8, 0);
  }
  uint32_t h = dx_reg_read(s, kTxHead) % n;
  dx_write_tail(s, kTxTail, h);
  s->tx_write = h;
}

}  // namespace

void orbix_dx_family0_ops(orbix_dx_driver_ops *o, uint32_t family) {
  bool legacy = family == ORBIX_DX_FAMILY_GBE_LEGACY;
  o->open_channel = legacy ? open_channel<32> : open_channel<128>;
  o->on_close = orbix_dx_on_close_common;
  if (o->kind == 0) {
    o->ready = legacy ? legacy_ready : extended_ready;
    o->rx_take = legacy ? rx_take<false> : rx_take<true>;
    o->sync = dx_rx_sync;
    o->fill = legacy ? legacy_fill : extended_fill;
    o->reset_drop_counter = reset_drops;
    o->stats = rx_stats;
  } else if (o->kind == 1) {
    o->ready = tx_ready;
    o->tx_post = tx_post;
    o->sync = dx_tx_sync;
    o->fill = tx_fill;
  }
}
