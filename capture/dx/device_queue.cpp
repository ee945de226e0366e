// Device queues: a queue of a cluster whose far end is an adapter channel.
// On a zero-copy ring ("dx:" name of an adapter the kernel module drives)
// the queue drives the descriptor rings itself and the adapter reads and
// writes cluster buffers: each descriptor holds one cluster buffer, whose
// index the queue records, and every receive or send swaps the caller's
// buffer with the one recorded for the descriptor used. On any other ring
// the queue copies packets between the ring and cluster buffers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "drivers/dx_driver.h"
#include "dx_internal.h"
#include "orbix_internal.h"

// Non-null for rings on the zero-copy path; open and free both use this to choose a path.
extern "C" orbix_dx_ring_state *orbix_dx_adapter_state(orbix_ring *ring);
extern "C" int orbix_mod_enable_ring(orbix_ring *ring);

namespace {

// priv holds the device record that orbix_dx_open_device stores.
inline orbix_dx_device_record *rec_of(orbix_dx_queue *q) { return (orbix_dx_device_record *)q->priv; }
inline orbix_ring *ring_of(orbix_dx_queue *q) { return rec_of(q)->ops.owner; }
// Records sit handle_record_size bytes apart, starting at the table base.
inline orbix_dx_handle_record *record_at(orbix_dx_queue *q, uint32_t i) {
  return (orbix_dx_handle_record *)(q->handle_table + (size_t)i * q->handle_record_size);
}
// Reads and clears break_loop in one step, so one break request ends one wait.
inline bool take_break(orbix_dx_queue *q) { return __atomic_exchange_n(&q->break_loop, 0u, __ATOMIC_ACQ_REL) != 0; }

// Wall-clock time with seconds cut to 32 bits.
void now(uint32_t *sec, uint32_t *nsec) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *sec = (uint32_t)ts.tv_sec;
  *nsec = (uint32_t)ts.tv_nsec;
}

// True only when a userspace filter is set and the filter returns 0 for the packet.
bool ring_filter_rejects(orbix_ring *r, const uint8_t *data, uint32_t len) {
  return r->userspace_bpf_set && !orbix_bpf_filter(&r->userspace_bpf, data, len, len);
}

// ---- Zero-copy path ----------------------------------------------------

uint8_t *resolve_virt(void *ctx, int, uint32_t i) {
  // Resolver callbacks map descriptor i through the queue's record to its cluster buffer, past the
  // headroom.
  auto *q = (orbix_dx_queue *)ctx;
  return q->buffers[rec_of(q)->buffer_index[i]].virt + ORBIX_DX_HEADROOM;
}
uint64_t resolve_bus(void *ctx, int, uint32_t i) {
  auto *q = (orbix_dx_queue *)ctx;
  return q->buffers[rec_of(q)->buffer_index[i]].phys + ORBIX_DX_HEADROOM;
}

// One packet out of the adapter into *h, without waiting; rejected packets
// (filter, key-frames, lengths that cannot be) are passed over.
int zc_take(orbix_dx_queue *q, orbix_dx_packet_handle **h) {
  orbix_dx_device_record *rec = rec_of(q);
  orbix_ring *r = rec->ops.owner;
  orbix_dx_ring_state *s = orbix_dx_state(r);
  for (;;) {
    orbix_dx_handle_record *mine = orbix_dx_record_of(*h);
    orbix_dx_rx_desc_info info;
    // The caller's buffer is offered as the refill for whichever descriptor the driver takes;
    // rx_take returning false means nothing is ready.
    info.addr = q->buffers[mine->buffer_index].phys + ORBIX_DX_HEADROOM;
    if (!rec->ops.rx_take(r, &info)) return 0;
    // Swap: the descriptor's buffer goes to the caller and the caller's buffer is recorded in its
    // place, so each buffer is held either by a descriptor or by the caller.
    uint32_t back = rec->buffer_index[info.index];
    rec->buffer_index[info.index] = mine->buffer_index;
    orbix_dx_handle_record *got = record_at(q, back);
    *h = &got->handle;
    // Data starts after the headroom plus the adapter's receive offset.
    got->data_offset = (uint16_t)(ORBIX_DX_HEADROOM + s->rx_data_offset);
    uint32_t cap = info.cap_len < q->max_packet_len ? info.cap_len : q->max_packet_len;
    got->handle.len = (uint16_t)cap;
    uint8_t *data = q->buffers[back].virt + got->data_offset;
    // On a rejection, *h already points at the received buffer, which becomes the refill for the
    // next descriptor, so no buffer is lost.
    if (ring_filter_rejects(r, data, cap)) continue;
    got->handle.checksum_flags = (uint16_t)info.csum_flags;
    got->handle.hash = info.hash;
    // A result of 1 from the stamp means the packet is not delivered, so the loop tries the next
    // one.
    if (orbix_dx_device_stamp(r, s, &got->handle, data, info.wire_len, q->slot_size - got->data_offset)) continue;
    return 1;
  }
}

int zc_recv(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t wait) {
  // Sleeps 1, 2, 4, … 128 µs and then stays at 128; a break is checked only when waiting.
  unsigned delay = 1;
  for (;;) {
    if (zc_take(q, h)) return 1;
    if (!wait || take_break(q)) return 0;
    orbix_dx_sleep_us(delay);
    if (delay < 100) delay *= 2;
  }
}

// Each h[i] must hold a valid handle on entry, because zc_take offers its buffer as a refill.
// Returns as soon as any packet arrives; max 0 returns 0 at once.
int zc_recv_burst(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint32_t max, uint8_t wait) {
  unsigned delay = 1;
  for (;;) {
    uint32_t got = 0;
    while (got < max && zc_take(q, &h[got])) got++;
    if (got || !wait || max == 0 || take_break(q)) return (int)got;
    orbix_dx_sleep_us(1 + delay);
    if (delay < 100) delay *= 2;
  }
}

// Both report 1 when the driver says the ring is not ready, and 0 otherwise.
int zc_is_empty(orbix_dx_queue *q) { return rec_of(q)->ops.ready(ring_of(q)) ? 0 : 1; }
int zc_is_full(orbix_dx_queue *q) { return rec_of(q)->ops.ready(ring_of(q)) ? 0 : 1; }

// Posts *h; -1 no room, 0 refused by the filter, else the length. *h comes
// back as the buffer recorded where the driver says.
int zc_post(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t flush, orbix_dx_timeval *ts) {
  orbix_dx_device_record *rec = rec_of(q);
  orbix_ring *r = rec->ops.owner;
  orbix_dx_handle_record *mine = orbix_dx_record_of(*h);
  uint32_t len = mine->handle.len;
  // The packet must end within its slot, e.g. data_offset 128 and len 2000 need a slot of at least
  // 2128.
  if ((uint32_t)mine->data_offset + len > q->slot_size) {
    errno = EMSGSIZE;
    return -1;
  }
  uint8_t *data = q->buffers[mine->buffer_index].virt + mine->data_offset;
  // A filtered packet is not posted, and *h is left unchanged.
  if (ring_filter_rejects(r, data, len)) return 0;
  // The driver fills index with the descriptor it used.
  orbix_dx_tx_desc_info info = {q->buffers[mine->buffer_index].phys + mine->data_offset, 0, len};
  int ok = ts ? rec->ops.send_timestamped(r, &info, flush, ts) : rec->ops.tx_post(r, &info, flush);
  if (!ok) {
    errno = EAGAIN;
    return -1;
  }
  uint32_t back = rec->buffer_index[info.index];
  rec->buffer_index[info.index] = mine->buffer_index;
  *h = &record_at(q, back)->handle;
  return (int)len;
}

int zc_send_get_time(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t flush, orbix_dx_timeval *ts) {
  // Negative counts as failed, positive as sent, and 0 (filtered) as neither.
  int rc = zc_post(q, h, flush, ts);
  if (rc < 0)
    q->sends_failed++;
  else if (rc > 0)
    q->packets_sent++;
  return rc;
}

int zc_send(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t flush) {
  return zc_send_get_time(q, h, flush, nullptr);
}

// Posts without flushing, syncs once at the end and stops at the first failure. Filtered and
// untried handles count as failed: with n = 8 and the third failing, sent rises by 2 and failed by
// 6.
int zc_send_burst(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint32_t n, uint8_t flush) {
  uint32_t posted = 0, i = 0;
  for (; i < n; i++) {
    int rc = zc_post(q, &h[i], 0, nullptr);
    if (rc < 0) break;
    if (rc > 0) posted++;
  }
  if (flush) rec_of(q)->ops.sync(ring_of(q));
  q->packets_sent += posted;
  q->sends_failed += n - posted;
  return (int)posted;
}

void zc_sync(orbix_dx_queue *q, int) { rec_of(q)->ops.sync(ring_of(q)); }

int zc_stats(orbix_dx_queue *q, orbix_dx_queue_stats *st) {
  orbix_dx_device_record *rec = rec_of(q);
  if (!st) return -1;
  *st = {};
  // A receive queue reads v[0] received and v[1] dropped from the driver; the other kinds report
  // the queue's own send counters.
  if (rec->ops.kind == 0) {
    uint64_t v[2] = {0, 0};
    if (!rec->ops.stats || rec->ops.stats(rec->ops.owner, v) < 0) return -1;
    st->received = v[0];
    st->dropped = v[1];
  } else {
    st->sent = q->packets_sent;
    st->dropped = q->sends_failed;
  }
  return 0;
}

int zc_get_clock(orbix_dx_queue *q, orbix_dx_timeval *t) {
  orbix_dx_device_record *rec = rec_of(q);
  // The clock calls return -1 when the driver has no matching hook.
  return rec->ops.get_clock ? rec->ops.get_clock(rec->ops.owner, t) : -1;
}
int zc_set_clock(orbix_dx_queue *q, const orbix_dx_timeval *t) {
  orbix_dx_device_record *rec = rec_of(q);
  return rec->ops.set_clock ? rec->ops.set_clock(rec->ops.owner, t) : -1;
}
int zc_adjust_clock(orbix_dx_queue *q, const orbix_dx_timeval *t, uint8_t sign) {
  orbix_dx_device_record *rec = rec_of(q);
  return rec->ops.adjust_clock ? rec->ops.adjust_clock(rec->ops.owner, t, sign) : -1;
}
int zc_set_rss_table(orbix_dx_queue *q, void *table) {
  orbix_dx_device_record *rec = rec_of(q);
  if (!rec->ops.set_rss_table) return -1;
  rec->ops.set_rss_table(rec->ops.owner, (const uint8_t *)table);
  return 0;
}

// ---- Standard path -----------------------------------------------------

int std_is_empty(orbix_dx_queue *q) { return orbix_is_pkt_available(ring_of(q)) < 1 ? 1 : 0; }
// A standard send queue never reports full.
int std_is_full(orbix_dx_queue *) { return 0; }

// One packet of the ring copied into *h's buffer; waits when asked.
int std_take(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t wait) {
  orbix_ring *r = ring_of(q);
  for (;;) {
    u_char *p = nullptr;
    orbix_pkthdr hdr;
    // One packet per call; a negative result ends the call with 0 even when waiting.
    int rc = orbix_recv(r, &p, 0, &hdr, 0);
    if (rc > 0) {
      orbix_dx_handle_record *mine = orbix_dx_record_of(*h);
      // The copy is cut to max_packet_len and placed after the headroom.
      uint32_t len = hdr.caplen < q->max_packet_len ? hdr.caplen : q->max_packet_len;
      mine->data_offset = ORBIX_DX_HEADROOM;
      memcpy(q->buffers[mine->buffer_index].virt + ORBIX_DX_HEADROOM, p, len);
      mine->handle.len = (uint16_t)len;
      mine->handle.checksum_flags = 0;
      mine->handle.hash = hdr.extended_hdr.pkt_hash;
      uint64_t ns = hdr.extended_hdr.timestamp_ns;
      // The nanosecond stamp wins when non-zero: 1500000000 gives 1 s and 500000000 ns; otherwise
      // microseconds are scaled to nanoseconds.
      if (ns) {
        mine->handle.seconds = (uint32_t)(ns / 1000000000ull);
        mine->handle.nanoseconds = (uint32_t)(ns % 1000000000ull);
      } else {
        mine->handle.seconds = (uint32_t)hdr.ts.tv_sec;
        mine->handle.nanoseconds = (uint32_t)(hdr.ts.tv_usec * 1000);
      }
      return 1;
    }
    if (rc < 0 || !wait) return 0;
    if (take_break(q)) return 0;
    orbix_dx_sleep_us(1);
  }
}

int std_recv(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t wait) { return std_take(q, h, wait); }

// Only the first packet may wait; later ones are taken only when already there.
int std_recv_burst(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint32_t max, uint8_t wait) {
  uint32_t got = 0;
  while (got < max && std_take(q, &h[got], got == 0 ? wait : 0)) got++;
  return (int)got;
}

// Returns the length sent, or -1 after counting a failure; flush is passed on for each packet.
int std_send(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t flush) {
  orbix_dx_handle_record *mine = orbix_dx_record_of(*h);
  const char *data = (const char *)q->buffers[mine->buffer_index].virt + mine->data_offset;
  if (orbix_send(ring_of(q), data, mine->handle.len, flush) < 0) {
    q->sends_failed++;
    return -1;
  }
  q->packets_sent++;
  return mine->handle.len;
}

int std_send_burst(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint32_t n, uint8_t flush) {
  uint32_t sent = 0;
  while (sent < n && std_send(q, &h[sent], flush) >= 0) sent++;
  return (int)sent;
}

void std_sync(orbix_dx_queue *q, int) {
  orbix_ring *r = ring_of(q);
  // A receive ring syncs its indexes with the kernel; a send ring flushes pending packets.
  if (rec_of(q)->ops.kind == 0)
    orbix_sync_indexes_with_kernel(r);
  else
    orbix_flush_tx_packets(r);
}

int std_stats(orbix_dx_queue *q, orbix_dx_queue_stats *st) {
  if (!st) return -1;
  *st = {};
  if (rec_of(q)->ops.kind == 0) {
    orbix_stat s = {};
    if (orbix_stats(ring_of(q), &s) < 0) return -1;
    st->received = s.recv;
    st->dropped = s.drop;
  } else {
    st->sent = q->packets_sent;
    st->dropped = q->sends_failed;
  }
  return 0;
}

// ---- Both paths --------------------------------------------------------

int set_filter(orbix_dx_queue *q, const char *text) { return orbix_set_bpf_filter(ring_of(q), text); }
int remove_filter(orbix_dx_queue *q) { return orbix_remove_bpf_filter(ring_of(q)); }
int add_hw_rule(orbix_dx_queue *q, void *rule) { return orbix_add_hw_rule(ring_of(q), (orbix_hw_rule *)rule); }
int remove_hw_rule(orbix_dx_queue *q, uint16_t id) { return orbix_remove_hw_rule(ring_of(q), id); }

void free_device_queue(orbix_dx_queue *q) {
  orbix_dx_device_record *rec = rec_of(q);
  orbix_ring *r = rec->ops.owner;
  // The path is worked out before orbix_close, while r is still open.
  bool zero_copy = orbix_dx_adapter_state(r) != nullptr;
  if (zero_copy) {
    if (r->ops.disable_ring) r->ops.disable_ring(r);
  } else {
    orbix_disable_ring(r);
  }
  orbix_close(r);
  // Recorded buffers go back to the cluster LIFO only after the ring is closed, and never past its
  // capacity.
  if (zero_copy) {
    orbix_dx_lifo *l = q->cluster->lifo;
    for (uint32_t i = 0; i < q->descriptors && l->top < l->capacity; i++) l->entry[l->top++] = rec->buffer_index[i];
  }
  free(rec);
  free(q);
}

}  // namespace

bool orbix_dx_read_trailer(orbix_ring *r, uint64_t state[2], int mode, const uint8_t *data, uint32_t wire,
                           uint32_t room, uint8_t *tlen) {
  // The trailer ends where the CRC starts; the reader looks at the 4 bytes
  // behind that end as well.
  uint32_t p = wire;
  // With this open flag, 4 bytes are taken off the wire length before the trailer is found.
  if (r->open_flags & 0x200000) {
    if (p < 4) return false;
    p -= 4;
  }
  // p must be at least 9, and p + 4 must fit in room: wire 64 with the flag gives p = 60 and needs
  // room of at least 64.
  return p >= 9 && (uint64_t)p + 4 <= room && orbix_read_ts_trailer(state, tlen, data, p, mode);
}

extern "C" {

// The timestamp of a packet received by a device queue, first source that
// applies; 1 when the packet is not to be delivered (an Arista key-frame,
// or nothing but a trailer).
int orbix_dx_device_stamp(orbix_ring *r, orbix_dx_ring_state *s, orbix_dx_packet_handle *h, uint8_t *data,
                          uint32_t wire, uint32_t room) {
  uint32_t sec = 0, nsec = 0, len = h->len;
  bool remove = r->flag_bit8;
  // The stamp is cleared first, so a source that yields nothing leaves it zero.
  h->seconds = h->nanoseconds = 0;
  // Trims n bytes only when removal is on and n is non-zero. A cut that would leave under 14 bytes
  // refuses the packet: len 60 and n 50 fails, while n 16 leaves 44.
  auto cut = [&](uint32_t n) {
    if (!remove || !n) return true;
    if (n + 14 > len) return false;
    len -= n;
    return true;
  };
  // Only the first source whose condition holds is tried, even when it yields no time.
  if (s && s->desc.family == ORBIX_DX_FAMILY_100G && r->hw_timestamps) {
    sec = (uint32_t)s->hw_sec;
    nsec = (uint32_t)s->hw_nsec;
  } else if (r->ts_trailer_mode) {
    uint8_t tlen = 0;
    if (orbix_dx_read_trailer(r, r->ts_trailer_state, r->ts_trailer_mode, data, wire, room, &tlen)) {
      if (!cut(tlen)) return 1;
      // A zero seconds value in the trailer state leaves the stamp at zero.
      if (r->ts_trailer_state[0]) {
        sec = (uint32_t)r->ts_trailer_state[0];
        nsec = (uint32_t)r->ts_trailer_state[1];
      }
    }
  } else if (s && s->desc.family == ORBIX_DX_FAMILY_GBE_MQ_TS && r->hw_timestamps) {
    uint32_t t[2];
    if (orbix_dx_rx_hw_timestamp(r, data, len, t)) {
      sec = t[0];
      nsec = t[1];
    }
  } else if (r->ixia_timestamps) {
    struct timespec ts = {};
    int n = orbix_read_ixia_trailer(data, len, &ts);
    if (n > 0) {
      if (!cut((uint32_t)n)) return 1;
      sec = (uint32_t)ts.tv_sec;
      nsec = (uint32_t)ts.tv_nsec;
    }
  } else if (r->open_flags & ORBIX_FLAG_ARISTA_TIMESTAMP) {
    // A key-frame is never delivered.
    if (orbix_read_arista_keyframe(data, len, nullptr, nullptr) == 0) return 1;
    uint64_t ns = 0;
    int n = orbix_read_arista_ticks(data, len, &ns);
    if (!cut((uint32_t)n)) return 1;
    sec = (uint32_t)(ns / 1000000000ull);
    nsec = (uint32_t)(ns % 1000000000ull);
  } else if (r->open_flags & ORBIX_FLAG_METAWATCH_TIMESTAMP) {
    struct timespec ts = {};
    double fraction = 0;
    // Packets shorter than 30 bytes are not read for this trailer.
    int n = len >= 30 ? orbix_read_metawatch_trailer(data, len, &ts, &fraction) : 0;
    if (n > 0) {
      if (!cut((uint32_t)n)) return 1;
      sec = (uint32_t)ts.tv_sec;
      nsec = (uint32_t)ts.tv_nsec;
    }
  } else if (r->flag_bit4) {
    now(&sec, &nsec);
  }
  // The trimmed length is written back in all cases.
  h->len = (uint16_t)len;
  h->seconds = sec;
  h->nanoseconds = nsec;
  return 0;
}

orbix_dx_queue *orbix_dx_open_device(orbix_dx_cluster *c, const char *device, uint32_t kind, uint32_t flags) {
  // kind 0 receives, 1 sends, and 2 opens the ring with mode 3 and no data path.
  if (!c || !device || kind > 2) {
    errno = EINVAL;
    return nullptr;
  }
  void *mem = nullptr;
  // The queue is 64-byte aligned and zeroed, so every callback it does not set stays null.
  if (posix_memalign(&mem, 64, sizeof(orbix_dx_queue)) != 0) {
    errno = ENOMEM;
    return nullptr;
  }
  auto *q = (orbix_dx_queue *)memset(mem, 0, sizeof(orbix_dx_queue));
  // The queue keeps its own copies of the cluster's buffer fields for the packet paths.
  q->buffers = c->buffers;
  q->handle_table = c->handle_table;
  q->handle_record_size = c->handle_record_size;
  q->max_packet_len = c->max_packet_len;
  q->nbuf = c->buffer_count;
  q->slot_size = c->slot_size;

  // Caller bits map to ring open bits. The first three are exclusive in order: 0x40 wins over 0x2,
  // and only when both are clear and 0x1 is clear is 0x1 set. 0x200 and 0x1000 work inversely,
  // setting their ring bit when clear.
  uint32_t of = 0;
  if (flags & 0x40)
    of |= 0x4000;
  else if (flags & 0x2)
    of |= 0x80;
  else if (!(flags & 0x1))
    of |= 0x1;
  if (flags & 0x4) of |= 0x10;
  if (flags & 0x8) of |= 0x20;
  if (flags & 0x10) of |= 0x100;
  if (flags & 0x20) of |= 0x1000;
  if (flags & 0x100) of |= 0x10000;
  if (!(flags & 0x200)) of |= 0x8;
  if (flags & 0x400) of |= 0x200000;
  if (flags & 0x800) of |= 0x2000000 | 0x4000000;
  if (!(flags & 0x1000)) of |= 0x1000000;
  if (flags & 0x2000) of |= 0x8000000;

  orbix_ring *r = orbix_open(device, c->max_packet_len, of);
  if (!r) {
    free(q);
    errno = ENOTSOCK;
    return nullptr;
  }
  orbix_dx_device_record *rec = nullptr;
  // Undoes the open; rec is still null on failures before its allocation.
  auto fail = [&](int e) {
    orbix_close(r);
    free(rec);
    free(q);
    errno = e;
    return (orbix_dx_queue *)nullptr;
  };
  char name[512];
  snprintf(name, sizeof name, "orbix-dx-%d-%s", (int)c->id, device);
  orbix_set_application_name(r, name);
  int mode = kind == 0 ? ORBIX_RECV_ONLY : kind == 1 ? ORBIX_SEND_ONLY : 3;
  if (orbix_set_socket_mode(r, mode) != 0) return fail(EOPNOTSUPP);
  // Bit 0x80 picks direction 0, otherwise 1.
  if (kind == 0) orbix_set_direction(r, (flags & 0x80) ? 0 : 1);
  int if_index = -1;
  // A failed lookup gives -1, and the id below then becomes UINT32_MAX.
  if (orbix_get_bound_device_ifindex(r, &if_index) != 0) if_index = -1;

  orbix_dx_ring_state *s = orbix_dx_adapter_state(r);
  if (s) {
    uint32_t buf = kind == 0 ? s->desc.rx_buf_len : kind == 1 ? s->desc.tx_buf_len : 0;
    // The adapter's buffer length must fit within max_packet_len.
    if (buf > c->max_packet_len) return fail(ESOCKTNOSUPPORT);
    if (orbix_mod_enable_ring(r) != 0) return fail(EBUSY);
    uint32_t n = kind == 0 ? s->desc.rx_count : kind == 1 ? s->desc.tx_count : 0;
    rec = (orbix_dx_device_record *)calloc(1, sizeof(orbix_dx_device_record) + (size_t)n * sizeof(uint32_t));
    if (!rec) return fail(ENOMEM);
    rec->ops.owner = r;
    rec->ops.kind = kind;
    rec->ops.if_index = if_index;
    orbix_dx_select_driver_ops(&rec->ops);
    // There must be enough free cluster buffers for one per descriptor.
    if (c->lifo->top < n) return fail(ENOBUFS);
    q->priv = rec;
    q->descriptors = n;
    if (n) {
      uint64_t *phys = (uint64_t *)calloc(n, sizeof(uint64_t));
      if (!phys) return fail(ENOMEM);
      for (uint32_t i = 0; i < n; i++) {
        // Pops from the top: on a fresh 1024-buffer cluster, n = 512 takes indexes 0…511, each
        // with its data offset reset to the headroom.
        uint32_t idx = c->lifo->entry[--c->lifo->top];
        rec->buffer_index[i] = idx;
        record_at(q, idx)->data_offset = ORBIX_DX_HEADROOM;
        phys[i] = c->buffers[idx].phys + ORBIX_DX_HEADROOM;
      }
      rec->ops.fill(r, phys);
      free(phys);
    }
    if (kind == 0) {
      q->is_empty = zc_is_empty;
      q->recv = zc_recv;
      uint32_t f = s->desc.family;
      // The listed family codes use the library's own burst routines.
      bool burst10g = f == 2 || f == 4 || f == 7 || f == 10;
      q->recv_burst = burst10g ? orbix_dx_rx_burst : zc_recv_burst;
      rec->ops.reset_drop_counter(r);
    } else if (kind == 1) {
      q->is_full = zc_is_full;
      q->send = zc_send;
      uint32_t f = s->desc.family;
      bool burst10g = f == 2 || f == 4 || f == 7 || f == 10;
      q->send_burst = burst10g ? orbix_dx_tx_burst : zc_send_burst;
      if (rec->ops.send_timestamped) q->send_get_time = zc_send_get_time;
    }
    q->sync = zc_sync;
    q->stats = zc_stats;
    q->get_clock = zc_get_clock;
    q->set_clock = zc_set_clock;
    q->adjust_clock = zc_adjust_clock;
    q->set_rss_table = rec->ops.set_rss_table ? zc_set_rss_table : nullptr;
    // The resolver's context is this queue, so the resolve callbacks map descriptors through its
    // record.
    s->resolver = {resolve_virt, resolve_bus, q, c->max_packet_len};
  } else {
    if (orbix_enable_ring(r) != 0) return fail(EBUSY);
    rec = (orbix_dx_device_record *)calloc(1, sizeof(orbix_dx_device_record));
    if (!rec) return fail(ENOMEM);
    rec->ops.owner = r;
    rec->ops.kind = kind;
    rec->ops.if_index = if_index;
    q->priv = rec;
    if (kind == 0) {
      q->is_empty = std_is_empty;
      q->recv = std_recv;
      q->recv_burst = std_recv_burst;
    } else if (kind == 1) {
      q->is_full = std_is_full;
      q->send = std_send;
      q->send_burst = std_send_burst;
    }
    q->sync = std_sync;
    q->stats = std_stats;
  }
  q->set_filter = set_filter;
  q->remove_filter = remove_filter;
  q->add_hw_rule = add_hw_rule;
  q->remove_hw_rule = remove_hw_rule;
  q->kind = ORBIX_DX_DEVICE;
  // The interface index sits in the top 16 bits: index 3 gives 0x30000.
  q->id = if_index >= 0 ? (uint32_t)if_index << 16 : UINT32_MAX;
  q->cluster = c;
  q->free_op = free_device_queue;
  // Pushed at the head of the cluster's list, where orbix_dx_destroy_cluster frees it through
  // free_op.
  q->next = c->queues;
  c->queues = q;
  return q;
}

}  // extern "C"
