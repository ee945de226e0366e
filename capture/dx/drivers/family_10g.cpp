// Ten-gigabit adapters of one register map (families 2, 4, 7 and 10; code
// 10 with the 512-entry redirection table) and their virtual function
// (family 9): advanced 16-byte descriptors, checksum verdicts, RSS, and for
// device queues of 2, 4, 7 and 10 a receive and a transmit burst that work
// on packet handles directly.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dx_driver.h"
#include "dx_internal.h"

namespace {

// Runs one receive or transmit queue of these adapters through the entries set by fill_ops, with
// family differences chosen by is_vf and has_queue_drops at each call. Fill stops the queue,
// rewrites every descriptor and restarts it at head 0. Take and post then walk rx_read and
// tx_write, batching tail writes through dx helpers. Receive fill also programs the RSS key, table
// and MRQC while the queue is stopped. The two burst entry points bypass rx_take and tx_post: they
// swap buffers between descriptors and caller handles, with rec->buffer_index mapping each
// descriptor to its buffer.
constexpr uint32_t kStatus = 0x0008, kStatMap = 0x2300, kMrqc = 0x5818, kReta = 0x5C00, kKey = 0x5C80;
constexpr uint32_t kExtReta = 0xEE80;
constexpr uint32_t kTxCommand = 0x2B300000;  // data, end of packet, insert CRC, report status, extended

bool is_vf(const orbix_dx_ring_state *s) { return s->desc.family == ORBIX_DX_FAMILY_10G_VF; }
bool has_queue_drops(const orbix_dx_ring_state *s) {
  return s->desc.family == ORBIX_DX_FAMILY_10G_B || s->desc.family == ORBIX_DX_FAMILY_10G_C ||
         s->desc.family == ORBIX_DX_FAMILY_10G_D;
}

uint32_t rx_reg(const orbix_dx_ring_state *s, uint32_t low) {
  uint32_t n = s->desc.channel;
  // Channels 64 and up use a second bank unless on a virtual function. For channel 70 the head is
  // 0xC010 + 0x40 * 70 = 0xD190 and the tail is 0xD198.
  return n < 64 || is_vf(s) ? low + 0x40 * n : (low - 0x1010 + 0xC010) + 0x40 * n;
}
uint32_t rx_head_reg(const orbix_dx_ring_state *s) { return rx_reg(s, 0x1010); }
uint32_t rx_tail_reg(const orbix_dx_ring_state *s) { return rx_reg(s, 0x1018); }
uint32_t rx_ctl_reg(const orbix_dx_ring_state *s) { return rx_reg(s, 0x1028); }
uint32_t tx_reg(const orbix_dx_ring_state *s, uint32_t off) {
  return (is_vf(s) ? 0x2000 : 0x6000) + off + 0x40 * s->desc.channel;
}
// channel & 7 picks one of eight registers, so channels 8 apart read the same one; the queue drop
// index wraps at 16.
uint32_t missed_reg(const orbix_dx_ring_state *s) { return 0x3FA0 + 4 * (s->desc.channel & 7); }
uint32_t queue_drop_reg(const orbix_dx_ring_state *s) { return 0x1430 + 0x40 * (s->desc.channel & 15); }

uint8_t *rx_desc(orbix_dx_ring_state *s, uint32_t i) { return s->rx_ring + 16 * (size_t)i; }
uint8_t *tx_desc(orbix_dx_ring_state *s, uint32_t i) { return s->tx_ring + 16 * (size_t)i; }

uint32_t csum_flags(uint32_t status) {
  uint32_t f = 0;
  // Each checked bit (6 and 5) adds one of two flags, and bit 31 or 30 picks the higher one.
  // Packets with neither bit get 0.
  if (status & (1u << 6)) f |= (status & (1u << 31)) ? 2 : 1;
  if (status & (1u << 5)) f |= (status & (1u << 30)) ? 8 : 4;
  return f;
}

// Packet length of a write-back: the Ethernet CRC comes off unless the ring
// keeps it; -1 when the length cannot even hold it.
int64_t packet_len(orbix_ring *r, const orbix_dx_ring_state *s, uint32_t len) {
  // For example, 64 gives 60 and 3 gives -1.
  if (is_vf(s) || (r->open_flags & 0x200000)) return len;
  return len >= 4 ? (int64_t)len - 4 : -1;
}

int rx_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return dx_ld32(rx_desc(s, s->rx_read) + 8) & 1;
}

void advance_prefetch(orbix_dx_ring_state *s) {
  // Descriptors are 16 bytes, so every fourth index starts a new 64 bytes of ring.
  if ((s->rx_read & 3) == 0) dx_prefetch(rx_desc(s, s->rx_read));
}

int rx_take(orbix_ring *r, orbix_dx_rx_desc_info *info) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  for (;;) {
    uint32_t i = s->rx_read;
    uint8_t *d = rx_desc(s, i);
    uint32_t status = dx_ld32(d + 8);
    // The loop only steps past refused descriptors; a descriptor that is not done ends the call
    // with 0.
    if (!(status & 1)) return 0;
    int64_t len = packet_len(r, s, dx_ld16(d + 12));
    if (len < 0) {
      // A length too short for the CRC goes back through dx_rx_refuse with the caller's buffer
      // address. The loop then looks at rx_read again.
      dx_rx_refuse(s, d, i, info->addr);
      continue;
    }
    info->index = i;
    info->wire_len = (uint32_t)len;
    info->cap_len = dx_cap(s, (uint32_t)len);
    info->csum_flags = csum_flags(status);
    info->hash = dx_ld32(d + 4);
    dx_st64(d, info->addr);
    dx_st64(d + 8, 0);
    s->received++;
    dx_rx_batch(s, i);
    advance_prefetch(s);
    return 1;
  }
}

// Packs four table entries into one register word with the first entry in the low byte;
// word_high_first puts it in the high byte.
uint32_t word_low_first(const uint8_t *e) {
  return (uint32_t)e[0] | (uint32_t)e[1] << 8 | (uint32_t)e[2] << 16 | (uint32_t)e[3] << 24;
}
uint32_t word_high_first(const uint8_t *e) {
  return (uint32_t)e[0] << 24 | (uint32_t)e[1] << 16 | (uint32_t)e[2] << 8 | (uint32_t)e[3];
}

void program_rss(orbix_ring *r, orbix_dx_ring_state *s) {
  uint32_t c = orbix_get_num_rx_channels(r);
  int mode = orbix_dx_rss_mode(r);
  // RSS is left alone with fewer than two receive channels or mode 0.
  if (c < 2 || mode == 0) return;
  bool wide = s->desc.family == ORBIX_DX_FAMILY_10G_D;
  // Family D has 512 entries, the first 128 in kReta and the rest in kExtReta; the others have
  // 128.
  uint32_t entries = wide ? 512 : 128;
  uint8_t e[512] = {};
  uint32_t words[128] = {};
  if (mode == 1) {
    for (uint32_t k = 0; k < 10; k++) dx_reg_write(s, kKey + 4 * k, orbix_dx_rss_key_symmetric[k]);
    // Mode 1 fills 128 entries in equal blocks: with c = 4 that is 32 zeros, then 32 ones, and so
    // on. Those 32 words are repeated across any extended table.
    for (uint32_t j = 0; j < 128; j++) e[j] = (uint8_t)(j * c / 128);
    for (uint32_t i = 0; i < 32; i++) words[i] = word_low_first(e + 4 * i);
    for (uint32_t i = 32; i < entries / 4; i++) words[i] = words[i % 32];
  } else if (mode == 3) {
    for (uint32_t k = 0; k < 10; k++) dx_reg_write(s, kKey + 4 * k, orbix_dx_rss_key_spread[k]);
    // Mode 3 fills entries round robin and repeats the queue number in both nibbles; c = 3 gives
    // 0x00, 0x11, 0x22, 0x00, and so on.
    for (uint32_t j = 0; j < entries; j++) e[j] = (uint8_t)((j % c) * 0x11);
    for (uint32_t i = 0; i < entries / 4; i++) words[i] = word_high_first(e + 4 * i);
  }
  for (uint32_t i = 0; i < 32; i++) dx_reg_write(s, kReta + 4 * i, words[i]);
  for (uint32_t i = 32; i < entries / 4; i++) dx_reg_write(s, kExtReta + 4 * (i - 32), words[i]);
  uint32_t m = dx_reg_read(s, kMrqc);
  if (r->mode_word & 0x10000)
    m = (m & 0xFF0CFFFF) | 0x00120000;
  else
    m |= 0x00F30000;
  dx_reg_write(s, kMrqc, m);
}

void rx_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.rx_count, ctl = rx_ctl_reg(s);
  uint32_t v = dx_reg_read(s, ctl);
  s->rx_batch = 0;
  // The queue is turned off so RSS and the descriptors change while it is off.
  dx_reg_write(s, ctl, v & ~kDxQueueEnable);
  orbix_dx_wait_enable(s, ctl, false, 10, 10);
  if (!is_vf(s)) program_rss(r, s);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = rx_desc(s, i);
    dx_st64(d, addrs[i]);
    dx_st64(d + 8, 0);
  }
  // Head and tail both 0 leave the ring empty across the enable. Only afterwards does tail n - 1
  // give the adapter all but one descriptor.
  dx_reg_write(s, rx_head_reg(s), 0);
  dx_write_tail(s, s->rx_tail, 0);
  // A virtual function writes back the value read before disabling with 0x42000000 set. Others
  // reread the control register and add only the enable bit.
  if (is_vf(s))
    dx_reg_write(s, ctl, v | 0x42000000);
  else
    dx_reg_write(s, ctl, dx_reg_read(s, ctl) | kDxQueueEnable);
  orbix_dx_wait_enable(s, ctl, true, 1000, 10);
  dx_write_tail(s, s->rx_tail, n - 1);
  // rx_last n - 1 matches the tail just written, so later batched moves start from there.
  s->rx_last = n - 1;
  s->rx_batch = 0;
  s->rx_read = 0;
}

void set_rss_table(orbix_ring *r, const uint8_t *t) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t words[32];
  // The caller's 128 entries are packed low byte first into 32 words. Family D repeats those words
  // three more times across its 96 extended registers.
  for (uint32_t i = 0; i < 32; i++) words[i] = word_low_first(t + 4 * i);
  for (uint32_t i = 0; i < 32; i++) dx_reg_write(s, kReta + 4 * i, words[i]);
  if (s->desc.family == ORBIX_DX_FAMILY_10G_D)
    for (uint32_t i = 0; i < 96; i++) dx_reg_write(s, kExtReta + 4 * i, words[i % 32]);
}

void reset_drops(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t c = orbix_get_num_rx_channels(r);
  for (uint32_t i = 0; i < c; i++) {
    // Channel i goes into byte i & 3 of stat-map word i / 4; channel 5 puts 5 into bits 8 to 15 of
    // kStatMap + 4. Bits are only OR-ed in, never cleared.
    uint32_t reg = kStatMap + 4 * (i / 4);
    dx_reg_write(s, reg, dx_reg_read(s, reg) | i << ((i & 3) * 8));
  }
  // The missed and queue drop counters are read and their values discarded.
  dx_reg_read(s, missed_reg(s));
  if (has_queue_drops(s)) dx_reg_read(s, queue_drop_reg(s));
}

int rx_stats(orbix_ring *r, uint64_t out[2]) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  // Virtual functions add no register counts here.
  if (!is_vf(s)) {
    s->dropped += dx_reg_read(s, missed_reg(s));
    if (has_queue_drops(s)) s->dropped += dx_reg_read(s, queue_drop_reg(s));
  }
  out[0] = s->received;
  out[1] = s->dropped;
  return 0;
}

int open_channel(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  if (orbix_dx_check_channel(r, s) != 0) return -1;
  // The receive batch limit uses 512, or 256 on a virtual function; transmit always uses 256.
  uint32_t rx_cap = is_vf(s) ? 256 : 512;
  s->rx_threshold = orbix_dx_half_ring(s->desc.rx_count, rx_cap);
  s->tx_threshold = orbix_dx_half_ring(s->desc.tx_count, 256);
  s->rx_tail = rx_tail_reg(s);
  s->tx_tail = tx_reg(s, 0x18);
  if (!is_vf(s)) {
    // Trailer timestamps stay off unless hw_timestamps is set and the bound interface index is
    // found. A failed lookup prints a message and leaves them off.
    r->ts_trailer_mode = 0;
    r->ts_trailer_state[0] = r->ts_trailer_state[1] = 0;
    if (r->hw_timestamps) {
      int if_index = -1;
      if (orbix_get_bound_device_ifindex(r, &if_index) != 0)
        fputs(" * Error configuring hw timestamp: unknown if index\n", stderr);
      else
        r->ts_trailer_mode = (uint8_t)orbix_get_ts_trailer_mode(r->device_name, if_index);
    }
  }
  return 0;
}

bool tx_free(const uint8_t *d) {
  uint32_t v = dx_ld32(d + 12);
  // Word 12 is 0 after tx_fill, and bit 0 is set once the adapter is done. write_tx leaves a
  // nonzero word with bit 0 clear for any nonzero length.
  return v == 0 || (v & 1);
}

// One descriptor always stays unused: with all of them posted the tail
// would equal the head, which the adapter reads as an empty ring.
bool tx_room(orbix_dx_ring_state *s, uint32_t w) {
  return tx_free(tx_desc(s, w)) && tx_free(tx_desc(s, dx_next(w, s->desc.tx_count)));
}

int tx_ready(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  return tx_room(s, s->tx_write);
}

inline void write_tx(uint8_t *d, uint64_t addr, uint32_t len) {
  dx_st64(d, addr);
  dx_st32(d + 8, (len & 0xffff) | kTxCommand);
  // The length appears in the low 16 bits of the command and, shifted by 14, in the word tx_free
  // polls.
  dx_st32(d + 12, (len & 0xffff) << 14);
}

int tx_post(orbix_ring *r, orbix_dx_tx_desc_info *info, uint8_t flush) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t w = s->tx_write;
  uint8_t *d = tx_desc(s, w);
  if (!tx_room(s, w)) return 0;
  info->index = w;
  write_tx(d, info->addr, info->len);
  s->tx_write = dx_next(w, s->desc.tx_count);
  // dx_tx_batch gets flush and decides when the tail is written.
  dx_tx_batch(s, flush);
  if ((s->tx_write & 3) == 0) dx_prefetch(tx_desc(s, s->tx_write));
  return 1;
}

void tx_fill(orbix_ring *r, const uint64_t *addrs) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  uint32_t n = s->desc.tx_count, ctl = tx_reg(s, 0x28);
  uint32_t v = dx_reg_read(s, ctl);
  s->tx_batch = 0;
  // Overwriting control with 0x04000000 drops the enable bit, and the status read flushes that
  // write before the descriptors change.
  dx_reg_write(s, ctl, 0x04000000);
  dx_reg_read(s, kStatus);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = tx_desc(s, i);
    dx_st64(d, addrs[i]);
    // Clearing word 12 makes every slot read free to tx_free.
    dx_st32(d + 12, 0);
  }
  dx_reg_write(s, tx_reg(s, 0x10), 0);
  dx_write_tail(s, s->tx_tail, 0);
  dx_reg_write(s, ctl, v | kDxQueueEnable);
  orbix_dx_wait_enable(s, ctl, true, 1000, 10);
  // The tail is written 0 again after the queue is enabled.
  dx_write_tail(s, s->tx_tail, 0);
  s->tx_write = 0;
  s->tx_batch = 0;
}

void fill_ops(orbix_dx_driver_ops *o, bool vf) {
  o->open_channel = open_channel;
  // Virtual functions get no set_rss_table, and family 9 also swaps in a reset_drop_counter that
  // does nothing.
  o->on_close = orbix_dx_on_close_common;
  if (o->kind == 0) {
    o->ready = rx_ready;
    o->rx_take = rx_take;
    o->sync = dx_rx_sync;
    o->fill = rx_fill;
    o->set_rss_table = vf ? nullptr : set_rss_table;
    o->reset_drop_counter = reset_drops;
    o->stats = rx_stats;
  } else if (o->kind == 1) {
    o->ready = tx_ready;
    o->tx_post = tx_post;
    o->sync = dx_tx_sync;
    o->fill = tx_fill;
  }
}

}  // namespace

void orbix_dx_family2_ops(orbix_dx_driver_ops *o) { fill_ops(o, false); }
void orbix_dx_family9_ops(orbix_dx_driver_ops *o) {
  fill_ops(o, true);
  if (o->kind == 0) o->reset_drop_counter = [](orbix_ring *) {};
}

extern "C" {

int orbix_dx_rx_burst(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint32_t max, uint8_t wait) {
  auto *rec = (orbix_dx_device_record *)q->priv;
  orbix_ring *r = rec->ops.owner;
  orbix_dx_ring_state *s = orbix_dx_state(r);
  // Idle waits back off 1, 2, 4 and so on up to 128 µs, then stay at 128.
  uint32_t delay = 1;
  for (;;) {
    // before_final ends as the rx_last held before the last consumed descriptor, which is where
    // the tail goes below.
    uint32_t got = 0, consumed = 0, before_final = s->rx_last;
    while (got < max) {
      uint32_t i = s->rx_read;
      uint8_t *d = rx_desc(s, i);
      uint32_t status = dx_ld32(d + 8);
      if (!(status & 1)) break;
      int64_t len = packet_len(r, s, dx_ld16(d + 12));
      uint32_t hash = dx_ld32(d + 4);
      // h[got] must be a caller handle; its buffer replaces the one this descriptor filled.
      orbix_dx_handle_record *mine = orbix_dx_record_of(h[got]);
      uint32_t keep = rec->buffer_index[i];
      bool bad = len < 0;
      // A length the adapter could not have written keeps the descriptor's
      // own buffer: nothing changes hands.
      uint32_t give = bad ? keep : mine->buffer_index;
      dx_st64(d, q->buffers[give].phys + ORBIX_DX_HEADROOM);
      dx_st64(d + 8, 0);
      s->received++;
      // rx_batch counts every consumed descriptor, including dropped and filtered ones.
      s->rx_batch++;
      consumed++;
      before_final = s->rx_last;
      s->rx_last = i;
      s->rx_read = dx_next(i, s->desc.rx_count);
      advance_prefetch(s);
      if (bad) {
        s->dropped++;
        continue;
      }
      // The descriptor now owns the caller's buffer, and the caller gets the handle of buffer
      // keep, which holds the packet.
      rec->buffer_index[i] = mine->buffer_index;
      auto *got_rec = (orbix_dx_handle_record *)(q->handle_table + (size_t)keep * q->handle_record_size);
      got_rec->data_offset = ORBIX_DX_HEADROOM;
      // cap is the length clipped to max_packet_len: a 9000-byte packet with a maximum of 1518
      // gives 1518.
      uint32_t cap = (uint32_t)len < q->max_packet_len ? (uint32_t)len : q->max_packet_len;
      got_rec->handle.len = (uint16_t)cap;
      got_rec->handle.checksum_flags = (uint16_t)csum_flags(status);
      got_rec->handle.hash = hash;
      got_rec->handle.seconds = got_rec->handle.nanoseconds = 0;
      h[got] = &got_rec->handle;
      uint8_t *data = q->buffers[keep].virt + ORBIX_DX_HEADROOM;
      // A packet refused by the filter or by orbix_dx_device_stamp leaves its handle in h[got].
      // The next descriptor therefore receives that buffer, and the slot is reused.
      if (r->userspace_bpf_set && !orbix_bpf_filter(&r->userspace_bpf, data, cap, cap)) continue;
      if (orbix_dx_device_stamp(r, s, &got_rec->handle, data, (uint32_t)len, q->slot_size - ORBIX_DX_HEADROOM))
        continue;
      got++;
    }
    if (consumed) {
      // The tail moves only once rx_threshold descriptors are batched; otherwise a later call
      // moves it.
      if (s->rx_batch >= s->rx_threshold) {
        dx_write_tail(s, s->rx_tail, before_final);
        s->rx_batch = 0;
      }
      if (got) return (int)got;
      // Descriptors were consumed but all were dropped or filtered, so the loop looks again at
      // once without sleeping.
      continue;
    }
    if (!wait) return 0;
    // break_loop is read and cleared in one step, so one request ends one wait.
    if (__atomic_exchange_n(&q->break_loop, 0u, __ATOMIC_ACQ_REL)) return 0;
    orbix_dx_sleep_us(delay);
    if (delay < 100) delay *= 2;
  }
}

int orbix_dx_tx_burst(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint32_t count, uint8_t flush) {
  auto *rec = (orbix_dx_device_record *)q->priv;
  orbix_dx_ring_state *s = orbix_dx_state(rec->ops.owner);
  uint32_t n = s->desc.tx_count, w = s->tx_write;
  // One group of four descriptors is prefetched per four handles, starting at w's group and
  // wrapping at n.
  for (uint32_t g = w & ~3u, k = 0; k < count; k += 4, g = (g + 4) % n) dx_prefetch(tx_desc(s, g));
  uint32_t posted = 0;
  // Posting stops at the first slot without room; the rest count as failed.
  while (posted < count && tx_room(s, w)) {
    orbix_dx_handle_record *mine = orbix_dx_record_of(h[posted]);
    write_tx(tx_desc(s, w), q->buffers[mine->buffer_index].phys + mine->data_offset, mine->handle.len);
    // The caller gets back the handle of the buffer that slot sent before, so buffers circulate
    // between the ring and the caller.
    uint32_t back = rec->buffer_index[w];
    rec->buffer_index[w] = mine->buffer_index;
    h[posted] = orbix_dx_handle_at(q->handle_table, q->handle_record_size, back);
    w = dx_next(w, n);
    posted++;
  }
  s->tx_write = w;
  // The threshold is checked before this burst is added, so tx_batch can pass it until the next
  // flush or burst.
  if (flush || s->tx_batch >= s->tx_threshold) {
    dx_write_tail(s, s->tx_tail, w);
    s->tx_batch = 0;
  } else {
    s->tx_batch = (uint16_t)(s->tx_batch + posted);
  }
  q->packets_sent += posted;
  q->sends_failed += count - posted;
  return (int)posted;
}

}  // extern "C"
