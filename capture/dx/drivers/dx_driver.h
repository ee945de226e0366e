/* Adapter drivers of the zero-copy framework: the records through which the
 * "dx" capture module and the device queues drive an adapter channel's
 * descriptor rings without knowing its family, the per-ring driver state,
 * and the register accessors every family uses.
 *
 * One thread drives one direction of one ring; nothing here is locked. A
 * store fence precedes every tail or doorbell write that hands descriptors
 * to the adapter. The kernel module's ring description, the descriptor
 * regions and the register window are trusted only after the module's open
 * has checked their sizes against the counts (orbix_dx_ring_layout_ok). */
#ifndef ORBIX_DX_DRIVER_H
#define ORBIX_DX_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "orbix.h"
#include "orbix_dx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Family codes reported by the kernel module in the ring description. */
enum {
  ORBIX_DX_FAMILY_GBE = 0,        /* one queue, extended receive descriptors */
  ORBIX_DX_FAMILY_GBE_MQ = 1,     /* multi-queue gigabit */
  ORBIX_DX_FAMILY_10G = 2,
  ORBIX_DX_FAMILY_10G_B = 4,
  ORBIX_DX_FAMILY_GBE_MQ_TS = 5,  /* multi-queue gigabit with adapter clock */
  ORBIX_DX_FAMILY_GBE_LEGACY = 6, /* family 0's registers, legacy receive descriptors */
  ORBIX_DX_FAMILY_10G_C = 7,
  ORBIX_DX_FAMILY_40G = 8,
  ORBIX_DX_FAMILY_10G_VF = 9,
  ORBIX_DX_FAMILY_10G_D = 10,     /* 512-entry redirection table */
  ORBIX_DX_FAMILY_100G = 11,
  ORBIX_DX_FAMILY_40G_VF = 12,
};

/* Ring description (kernel get-option 173), little-endian. */
typedef struct __attribute__((packed)) orbix_dx_ring_desc {
  uint32_t rx_count;        /* 0 */
  uint32_t rx_buf_len;      /* 4 */
  uint32_t rx_region_len;   /* 8: 0 = no direct receive path */
  uint16_t rx_queue_reg;    /* 12 */
  uint16_t vsi;             /* 14 */
  uint8_t reserved16[8];
  uint32_t tx_count;        /* 24 */
  uint32_t tx_buf_len;      /* 28 */
  uint32_t tx_region_len;   /* 32 */
  uint16_t tx_queue_reg;    /* 36 */
  uint8_t reserved38[10];
  uint32_t reg_window_len;  /* 48 */
  uint32_t family;          /* 52 */
  uint16_t channel;         /* 56 */
  uint8_t reserved58[135];
} orbix_dx_ring_desc;

/* Bind request (kernel set-option 190). */
typedef struct __attribute__((packed)) orbix_dx_bind_request {
  uint32_t command; /* 0 bind, 1 release */
  char if_name[16];
  uint32_t channel;
  uint32_t family; /* written back on bind */
} orbix_dx_bind_request;

/* Register window hooks of a simulated adapter: with them the adapter sees
 * every access (clear-on-read counters, doorbells, enable bits). Null for a
 * real adapter, whose registers are plain memory-mapped words. */
typedef struct orbix_dx_reg_model {
  void *ctx;
  uint32_t (*read)(void *ctx, uint32_t offset);
  void (*write)(void *ctx, uint32_t offset, uint32_t value);
} orbix_dx_reg_model;

/* One received packet. */
typedef struct orbix_dx_rx_desc_info {
  uint64_t addr;      /* in: bus address of the replacement buffer */
  uint32_t index;     /* out: descriptor consumed */
  uint32_t wire_len;  /* out */
  uint32_t cap_len;   /* out: bytes present in the buffer */
  uint32_t csum_flags;
  uint32_t hash;
} orbix_dx_rx_desc_info;

/* One packet to send. */
typedef struct orbix_dx_tx_desc_info {
  uint64_t addr;  /* in: bus address of the first byte */
  uint32_t index; /* out: where the caller recycles buffers */
  uint32_t len;   /* in */
} orbix_dx_tx_desc_info;

/* How the owner of a ring's buffers tells the drivers where the buffer of a
 * descriptor lies (rx 1 receive, 0 transmit). */
typedef struct orbix_dx_buffer_resolver {
  uint8_t *(*virt)(void *ctx, int rx, uint32_t index);
  uint64_t (*bus)(void *ctx, int rx, uint32_t index);
  void *ctx;
  uint32_t max_len;
} orbix_dx_buffer_resolver;

#define ORBIX_DX_NO_REG 0xffffffffu

/* Driver state of one adapter ring; the "dx" module's private record of an
 * adapter ring begins with it. Receive fields are written by the receiving
 * thread, transmit fields by the sending one; statistics by the receiver. */
typedef struct orbix_dx_ring_state {
  uint64_t received;
  uint64_t dropped;
  uint64_t drop_baseline;
  uint32_t rx_read;
  uint32_t tx_write;
  uint32_t rx_last;
  uint32_t tx_head_cache; /* families 8, 12; family 11: last receive tail written */
  uint16_t rx_batch, tx_batch;
  uint16_t rx_threshold, tx_threshold;
  orbix_dx_ring_desc desc;
  uint8_t *rx_ring, *tx_ring, *regs;
  uint32_t rx_tail, tx_tail; /* register offsets, ORBIX_DX_NO_REG until set */
  /* Family 5: previous timestamp, offset, previous raw time, last resync;
   * family 11: counter of the last clock read, adapter time of it. */
  uint64_t clock[4];
  uint32_t clock32; /* family 5: previous capture length; family 11: last word seen */
  orbix_dx_buffer_resolver resolver;
  uint64_t last_tx_ts; /* family 11 */
  /* Bytes before the packet in a receive buffer (16 for a family 5
   * timestamp prefix), and the family 11 hardware time of the last packet. */
  uint32_t rx_data_offset;
  uint64_t hw_sec, hw_nsec;
  const orbix_dx_reg_model *model;
  uint64_t rx_ring_len, tx_ring_len, regs_len;
  uint32_t hw_ts_warned;
} orbix_dx_ring_state;

/* The driver operations of one direction of a ring. A device queue's
 * private record is this record followed by one u32 buffer index per
 * descriptor of its direction. */
typedef struct orbix_dx_driver_ops {
  orbix_ring *owner;
  int (*ready)(orbix_ring *);
  union {
    int (*rx_take)(orbix_ring *, orbix_dx_rx_desc_info *);
    int (*tx_post)(orbix_ring *, orbix_dx_tx_desc_info *, uint8_t flush);
  };
  void (*sync)(orbix_ring *);
  void (*fill)(orbix_ring *, const uint64_t *addrs);
  void (*set_rss_table)(orbix_ring *, const uint8_t *table);
  void (*reset_drop_counter)(orbix_ring *);
  int (*stats)(orbix_ring *, uint64_t out[2]);
  int (*get_clock)(orbix_ring *, orbix_dx_timeval *);
  int (*set_clock)(orbix_ring *, const orbix_dx_timeval *);
  int (*adjust_clock)(orbix_ring *, const orbix_dx_timeval *, uint8_t sign);
  int (*send_timestamped)(orbix_ring *, orbix_dx_tx_desc_info *, uint8_t flush, orbix_dx_timeval *);
  int (*open_channel)(orbix_ring *);
  void (*on_close)(orbix_ring *);
  uint32_t kind; /* 0 receive, 1 transmit, 2 neither */
  int32_t if_index;
} orbix_dx_driver_ops;

typedef struct orbix_dx_device_record {
  orbix_dx_driver_ops ops;
  uint32_t buffer_index[];
} orbix_dx_device_record;

void orbix_dx_select_driver_ops(orbix_dx_driver_ops *ops);
int orbix_dx_family_supported(orbix_ring *ring);
void orbix_dx_driver_close_hook(orbix_dx_driver_ops *ops);
/* Family 5: the timestamp of a received packet in nanoseconds (0 = none);
 * out gets u32 seconds and u32 nanoseconds. */
uint64_t orbix_dx_rx_hw_timestamp(orbix_ring *ring, const uint8_t *data, uint32_t caplen, uint32_t out[2]);
/* The receive and transmit bursts of device queues of families 2, 4, 7, 10. */
int orbix_dx_rx_burst(orbix_dx_queue *queue, orbix_dx_packet_handle **handles, uint32_t max, uint8_t wait);
int orbix_dx_tx_burst(orbix_dx_queue *queue, orbix_dx_packet_handle **handles, uint32_t count, uint8_t flush);

/* Whether the regions of a ring description hold what its counts need:
 * descriptors plus the words after them, and every register the family
 * touches inside the window. */
int orbix_dx_ring_layout_ok(const orbix_dx_ring_desc *desc, uint64_t rx_len, uint64_t tx_len, uint64_t regs_len);

#ifdef __cplusplus
}

#include <time.h>

#include <cstring>

/* ---- Inside the drivers ------------------------------------------------ */

inline orbix_dx_ring_state *orbix_dx_state(orbix_ring *r) { return (orbix_dx_ring_state *)r->module_private; }

inline uint32_t dx_reg_read(orbix_dx_ring_state *s, uint32_t off) {
  if (__builtin_expect(s->model != nullptr, 0)) return s->model->read(s->model->ctx, off);
  return *(volatile uint32_t *)(s->regs + off);
}

inline void dx_reg_write(orbix_dx_ring_state *s, uint32_t off, uint32_t v) {
  if (__builtin_expect(s->model != nullptr, 0)) {
    s->model->write(s->model->ctx, off, v);
    return;
  }
  *(volatile uint32_t *)(s->regs + off) = v;
}

inline void dx_store_fence() { __atomic_thread_fence(__ATOMIC_RELEASE); }
inline void dx_load_fence() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }

/* Descriptor words are shared with the adapter: loads and stores go through
 * these so that the compiler neither caches nor tears them. */
inline uint32_t dx_ld32(const uint8_t *p) { return __atomic_load_n((const uint32_t *)p, __ATOMIC_ACQUIRE); }
inline uint16_t dx_ld16(const uint8_t *p) { return __atomic_load_n((const uint16_t *)p, __ATOMIC_RELAXED); }
inline uint64_t dx_ld64(const uint8_t *p) { return __atomic_load_n((const uint64_t *)p, __ATOMIC_ACQUIRE); }
inline void dx_st32(uint8_t *p, uint32_t v) { __atomic_store_n((uint32_t *)p, v, __ATOMIC_RELAXED); }
inline void dx_st64(uint8_t *p, uint64_t v) { __atomic_store_n((uint64_t *)p, v, __ATOMIC_RELAXED); }
inline void dx_st8(uint8_t *p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

inline void dx_write_tail(orbix_dx_ring_state *s, uint32_t off, uint32_t v) {
  dx_store_fence();
  dx_reg_write(s, off, v);
}

inline uint32_t dx_next(uint32_t i, uint32_t n) { return i + 1 == n ? 0 : i + 1; }

/* The batching rule: the receive tail lags one descriptor behind the
 * consumer and is written (by write_tail, for families whose tail write
 * does more than the doorbell) every threshold + 1 takes. */
template <typename Write>
inline void dx_rx_batch_by(orbix_dx_ring_state *s, uint32_t taken, Write write_tail) {
  if (s->rx_batch < s->rx_threshold) {
    s->rx_batch++;
  } else {
    write_tail(s->rx_last);
    s->rx_batch = 0;
  }
  s->rx_last = taken;
  s->rx_read = dx_next(taken, s->desc.rx_count);
}

inline void dx_rx_batch(orbix_dx_ring_state *s, uint32_t taken) {
  dx_rx_batch_by(s, taken, [s](uint32_t v) { dx_write_tail(s, s->rx_tail, v); });
}

/* A write-back that cannot be delivered: descriptor i (at d) gets its own
 * buffer back (`fallback` without a resolver), the packet counts as
 * dropped, and reading moves on. */
inline void dx_rx_refuse(orbix_dx_ring_state *s, uint8_t *d, uint32_t i, uint64_t fallback) {
  uint64_t own = s->resolver.bus ? s->resolver.bus(s->resolver.ctx, 1, i) : fallback;
  dx_st64(d + 8, 0);
  dx_st64(d, own);
  s->dropped++;
  dx_rx_batch(s, i);
}

/* Whether the next post will ring the doorbell under the batching rule. */
inline bool dx_tx_rings(const orbix_dx_ring_state *s, uint8_t flush) {
  return flush || s->tx_batch >= s->tx_threshold;
}

inline void dx_tx_batch(orbix_dx_ring_state *s, uint8_t flush) {
  if (!flush && s->tx_batch < s->tx_threshold) {
    s->tx_batch++;
  } else {
    dx_write_tail(s, s->tx_tail, s->tx_write);
    s->tx_batch = 0;
  }
}

/* sync of families whose tails need nothing but the doorbell. */
inline void dx_rx_sync(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  dx_write_tail(s, s->rx_tail, s->rx_last);
  s->rx_batch = 0;
}

inline void dx_tx_sync(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  dx_write_tail(s, s->tx_tail, s->tx_write);
  s->tx_batch = 0;
}

/* Bytes of a received packet that its buffer really holds. */
inline uint32_t dx_cap(const orbix_dx_ring_state *s, uint32_t len) {
  return s->resolver.max_len && len > s->resolver.max_len ? s->resolver.max_len : len;
}

inline void dx_prefetch(const void *p) { __builtin_prefetch(p); }

/* Sleeps of the enable and disable waits. */
void orbix_dx_sleep_us(unsigned us);
/* The enable bit of the gigabit and ten-gigabit queue control registers. */
constexpr uint32_t kDxQueueEnable = 1u << 25;
/* Polls a queue control register `tries` times, `us` apart, until its
 * enable bit reads `set`. */
void orbix_dx_wait_enable(orbix_dx_ring_state *s, uint32_t reg, bool set, unsigned us, int tries);
/* Channel check and thresholds common to every family's open_channel:
 * -1 with the channel message when the channel is not below the count. */
int orbix_dx_check_channel(orbix_ring *r, orbix_dx_ring_state *s);
/* Half the ring, at most the cap: the batch a tail update waits for. */
uint16_t orbix_dx_half_ring(uint32_t count, uint32_t cap);
/* Received and dropped of a channel; channel 0 adds the adapter's drop
 * counter since its baseline (a counter that went back starts over). */
int orbix_dx_rx_stats(orbix_dx_ring_state *s, uint64_t adapter_drops, uint64_t out[2]);
/* on_close of every family but 11: the tails that an enabled ring still
 * owes the adapter. */
void orbix_dx_on_close_common(orbix_ring *r);
/* RSS mode of the ring: 0 leave untouched, 1 symmetric, 2 queue 0, 3 spread. */
int orbix_dx_rss_mode(const orbix_ring *r);
/* Key words of the RSS modes (ten little-endian words each). */
extern const uint32_t orbix_dx_rss_key_spread[10];
extern const uint32_t orbix_dx_rss_key_symmetric[10];

/* Per-family operation tables (drivers/family_*.cpp). */
void orbix_dx_family0_ops(orbix_dx_driver_ops *ops, uint32_t family);
void orbix_dx_family1_ops(orbix_dx_driver_ops *ops);
void orbix_dx_family2_ops(orbix_dx_driver_ops *ops);
void orbix_dx_family9_ops(orbix_dx_driver_ops *ops);
void orbix_dx_family8_ops(orbix_dx_driver_ops *ops);
void orbix_dx_family11_ops(orbix_dx_driver_ops *ops);
/* Registers each family touches, for the layout check. */
uint64_t orbix_dx_family_regs_end(const orbix_dx_ring_desc *d);
/* How long the rest of a frame spread over several descriptors is waited
 * for (10 ms; the fuzz target shortens it). */
extern uint64_t orbix_dx_split_wait_ns;
/* Monotonic nanoseconds, for the bounded waits. */
inline uint64_t dx_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* The rest of a frame that the adapter spread over several 32-byte receive
 * descriptors (families 8, 11, 12): descriptor *last has been taken and is
 * handed to `batch` (the tail rule and advance); each further one is waited
 * for (10 ms at most), its bytes appended behind the first buffer's while
 * they fit the largest packet length, and it goes back to the adapter with
 * its own buffer. Returns true with *last = the end-of-frame descriptor, not
 * yet batched; false when the rest never came (everything taken batched). */
template <typename Len, typename Batch>
bool dx_gather_split(orbix_dx_ring_state *s, uint32_t *last, uint32_t *wire, uint32_t *cap, Len len_of,
                     Batch batch) {
  uint8_t *base = s->resolver.virt ? s->resolver.virt(s->resolver.ctx, 1, *last) : nullptr;
  for (;;) {
    batch(*last);
    uint32_t j = s->rx_read;
    uint8_t *d = s->rx_ring + 32 * (size_t)j;
    uint64_t deadline = 0;
    while (!(__atomic_load_n(d + 8, __ATOMIC_ACQUIRE) & 1)) {
      uint64_t now = dx_now_ns();
      if (!deadline) deadline = now + orbix_dx_split_wait_ns;
      if (now >= deadline) return false;
      orbix_dx_sleep_us(1);
    }
    uint8_t status = __atomic_load_n(d + 8, __ATOMIC_ACQUIRE);
    uint32_t l = len_of(d);
    *wire += l;
    if (base && (uint64_t)*cap + l <= s->resolver.max_len) {
      memcpy(base + *cap, s->resolver.virt(s->resolver.ctx, 1, j), l);
      *cap += l;
    }
    uint64_t own = s->resolver.bus ? s->resolver.bus(s->resolver.ctx, 1, j) : dx_ld64(d);
    dx_st64(d + 8, 0);
    dx_st64(d, own);
    *last = j;
    if (status & 2) return true;
  }
}

#endif

#endif
