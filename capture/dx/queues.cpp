// Queues: the single-producer single-consumer queue in cluster memory, its
// index protocol, and the public wrappers over every queue's operations.
//
// Protocol. Every slot holds exactly one buffer index. The producer swaps
// its buffer into the slot at its index and takes the free buffer that was
// there; the consumer swaps its buffer into the next slot and takes the
// packet. Each side publishes its index with a release store (at a batch
// boundary, on flush or on sync) only after the slots it covers are written,
// and reads the other side's published index with an acquire load, so a
// slot and the handle record of its buffer are always complete when seen.
// Either side may live in another process: every buffer index read from a
// slot is checked against the buffer count and every record's offset and
// length against the slot, and what fails counts as dropped.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dx_internal.h"
#include "kring_sys.h"
#include "orbix.h"

namespace {

// Runs a single-producer single-consumer ring of buffer indices kept in a shared segment, along
// with queue creation, closing and the wrappers that dispatch through each queue's function
// pointers. Each side keeps a private running index and a published one. On the hot paths each
// side reads the other side's published index from a cached copy and reloads it only when the
// cache makes the ring look empty or full. take_one and place_one move a single slot, and the
// receive and send calls loop over them. Sync publishes whatever a side has moved past its last
// batch boundary. orbix_dx_create_queue fills every slot with a free buffer before it publishes
// the segment.
inline orbix_dx_queue_control *ctl(orbix_dx_queue *q) { return (orbix_dx_queue_control *)q->priv; }
// Relaxed accesses serve a side's own index and the slots. Only the published indices use acquire
// and release, and that pairing is what orders slot contents between the two sides.
inline uint32_t load(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline uint32_t load_acquire(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline void store_release(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// Counters have one writer each; others only read them.
inline void count(uint64_t *p, uint64_t n) {
  // A plain load then store rather than an atomic add: with a single writer no update is lost, and
  // readers still see each 64-bit value whole.
  __atomic_store_n(p, __atomic_load_n(p, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}
inline uint64_t load64(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

inline orbix_dx_handle_record *record(orbix_dx_queue *q, uint32_t index) {
  // Records sit handle_record_size bytes apart, so the stride comes from the cluster and not from
  // sizeof. The size_t cast keeps the product from wrapping in 32 bits.
  return (orbix_dx_handle_record *)(q->handle_table + (size_t)index * q->handle_record_size);
}
inline uint8_t *data_of(orbix_dx_queue *q, orbix_dx_handle_record *r) {
  // No bounds check here: callers check buffer and offset first, as take_one does before returning
  // a record.
  return q->buffers[r->buffer_index].virt + r->data_offset;
}


// Exchanging the flag to 0 consumes the request, so one breakloop call ends one waiting receive.
bool take_break(orbix_dx_queue *q) { return __atomic_exchange_n(&q->break_loop, 0u, __ATOMIC_ACQ_REL) != 0; }

bool filter_keeps(orbix_dx_queue *q, orbix_dx_handle_record *r) {
  // The packet length is passed as both wire length and capture length.
  return orbix_bpf_filter(&q->filter, data_of(q, r), r->handle.len, r->handle.len) != 0;
}

void prefetch_ahead(orbix_dx_queue *q, orbix_dx_queue_control *c, uint32_t cons) {
  uint32_t following = (cons + 1) & q->mask;
  // Runs only when the next slot is a multiple of four and at least eight slots from the end, so
  // the look-ahead never wraps. For example, with 32 slots a following index of 20 prefetches,
  // while 28 returns because 28 >= 24.
  if ((following & 3) != 0 || following >= q->mask + 1 - 8) return;
  uint32_t published = q->cached_prod_pub;
  uint32_t k = following;
  // Stops at the cached published producer index, so only slots already handed over are read.
  for (int n = 0; n < 8 && k != published; n++, k = (k + 1) & q->mask) {
    uint32_t i = load(&c->slot[k]);
    if (i >= q->nbuf) return;
    orbix_dx_handle_record *r = record(q, i);
    // The first four packets get their data lines prefetched; the next four get only their
    // records.
    if (n < 4) {
      uint32_t off = r->data_offset, len = r->handle.len;
      if (off > q->slot_size) continue;
      // Clamps the length to the slot so a bad record never prefetches past its buffer.
      if (len > q->slot_size - off) len = q->slot_size - off;
      for (uint32_t b = 0; b < len; b += 64) __builtin_prefetch(q->buffers[i].virt + off + b);
    } else {
      __builtin_prefetch(r);
    }
  }
}

// One packet out of the next slot, or 0. The caller's handle goes into the
// slot; a slot or record that names what it may not is skipped.
inline int take_one(orbix_dx_queue *q, orbix_dx_queue_control *c, orbix_dx_packet_handle **h, bool publish_now) {
  for (;;) {
    uint32_t cons = load(&c->cons);
    uint32_t next = (cons + 1) & q->mask;
    // The shared producer index is reloaded only when the cache says the ring is empty.
    if (next == q->cached_prod_pub) {
      q->cached_prod_pub = load_acquire(&c->prod_pub);
      if (next == q->cached_prod_pub) return 0;
    }
    uint32_t got = load(&c->slot[next]);
    bool good = got < q->nbuf;
    // A bad index is left in the slot and the caller keeps its handle, yet the slot is still
    // consumed so the queue moves past it.
    if (good) store(&c->slot[next], orbix_dx_record_of(*h)->buffer_index);
    store(&c->cons, next);
    // Publishes at batch boundaries. With 32 slots batch_mask is 7, so cons_pub moves at slots 0,
    // 8, 16 and 24 unless publish_now is set.
    if (publish_now || (next & q->batch_mask) == 0) store_release(&c->cons_pub, next);
    if (!good) {
      q->violations++;
      continue;
    }
    orbix_dx_handle_record *r = record(q, got);
    *h = &r->handle;
    // The handle has already been swapped, so the reset record is what the next loop pass puts
    // back into the following slot.
    if ((uint32_t)r->data_offset + r->handle.len > q->slot_size) {
      // Ours now, but its packet cannot be trusted.
      r->data_offset = ORBIX_DX_HEADROOM;
      r->handle.len = 0;
      q->violations++;
      continue;
    }
    return 1;
  }
}

int spsc_is_empty(orbix_dx_queue *q) {
  orbix_dx_queue_control *c = ctl(q);
  // Reads prod_pub fresh rather than the cached value, so it can report packets the cache has not
  // seen yet.
  return ((load(&c->cons) + 1) & q->mask) == load_acquire(&c->prod_pub) ? 1 : 0;
}

int spsc_is_full(orbix_dx_queue *q) {
  orbix_dx_queue_control *c = ctl(q);
  return ((load(&c->prod) + 1) & q->mask) == load_acquire(&c->cons_pub) ? 1 : 0;
}

int spsc_recv(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t wait) {
  orbix_dx_queue_control *c = ctl(q);
  for (;;) {
    if (take_one(q, c, h, false)) {
      // Counted before the filter, so packets the filter rejects still count as received here.
      count(&c->received, 1);
      if (q->filter_active && !filter_keeps(q, orbix_dx_record_of(*h))) continue;
      prefetch_ahead(q, c, load(&c->cons));
      return 1;
    }
    // The break flag is looked at only when no packet was found.
    if (!wait || take_break(q)) return 0;
    orbix_dx_sleep_1us();
  }
}

int spsc_recv_burst(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint32_t max, uint8_t wait) {
  orbix_dx_queue_control *c = ctl(q);
  for (;;) {
    uint32_t got = 0;
    // A rejected packet's handle stays in h[got] and goes back into the next slot.
    while (got < max && take_one(q, c, &h[got], false)) {
      if (q->filter_active && !filter_keeps(q, orbix_dx_record_of(h[got]))) continue;
      got++;
    }
    if (got) {
      // Unlike spsc_recv, only packets the filter keeps are counted.
      count(&c->received, got);
      return (int)got;
    }
    // With max 0 the call returns at once instead of spinning.
    if (!wait || max == 0 || take_break(q)) return 0;
    orbix_dx_sleep_1us();
  }
}

// Places one handle; false when the queue is full or the slot's buffer
// cannot be ours.
inline bool place_one(orbix_dx_queue *q, orbix_dx_queue_control *c, orbix_dx_packet_handle **h, bool publish_now) {
  uint32_t prod = load(&c->prod);
  uint32_t next = (prod + 1) & q->mask;
  if (next == q->cached_cons_pub) {
    q->cached_cons_pub = load_acquire(&c->cons_pub);
    if (next == q->cached_cons_pub) return false;
  }
  // The slot at prod holds the free buffer the consumer left there when it swapped its own buffer
  // in.
  uint32_t free_index = load(&c->slot[prod]);
  if (free_index >= q->nbuf) return false;
  store(&c->slot[prod], orbix_dx_record_of(*h)->buffer_index);
  *h = &record(q, free_index)->handle;
  store(&c->prod, next);
  if (publish_now || (next & q->batch_mask) == 0) store_release(&c->prod_pub, next);
  return true;
}

// Returns the packet length on success, 0 when the filter rejects it (nothing counted), and -1
// when the queue is full.
int spsc_send(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t flush) {
  orbix_dx_queue_control *c = ctl(q);
  if (q->filter_active && !filter_keeps(q, orbix_dx_record_of(*h))) return 0;
  // The length is read before place_one, which replaces *h with the free buffer's handle.
  uint16_t len = (*h)->len;
  if (!place_one(q, c, h, flush != 0)) {
    count(&c->dropped, 1);
    return -1;
  }
  count(&c->sent, 1);
  return len;
}

int spsc_send_burst(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint32_t n, uint8_t flush) {
  orbix_dx_queue_control *c = ctl(q);
  uint32_t placed = 0, i = 0;
  for (; i < n; i++) {
    if (q->filter_active && !filter_keeps(q, orbix_dx_record_of(h[i]))) continue;
    // Stops at the first full slot; later handles stay with the caller.
    if (!place_one(q, c, &h[i], false)) break;
    placed++;
  }
  if (flush) {
    uint32_t prod = load(&c->prod);
    if (load(&c->prod_pub) != prod) store_release(&c->prod_pub, prod);
  }
  count(&c->sent, placed);
  // Dropped covers both filtered and unplaced handles, since it is n minus placed.
  if (n > placed) count(&c->dropped, n - placed);
  return (int)placed;
}

// Direction 1 publishes the producer index; any other value publishes the consumer index.
void spsc_sync(orbix_dx_queue *q, int direction) {
  orbix_dx_queue_control *c = ctl(q);
  if (direction == 1) {
    uint32_t prod = load(&c->prod);
    if (load(&c->prod_pub) != prod) store_release(&c->prod_pub, prod);
  } else {
    uint32_t cons = load(&c->cons);
    if (load(&c->cons_pub) != cons) store_release(&c->cons_pub, cons);
  }
}

int spsc_stats(orbix_dx_queue *q, orbix_dx_queue_stats *st) {
  if (!st) return -1;
  orbix_dx_queue_control *c = ctl(q);
  st->received = load64(&c->received) - q->base_received;
  st->sent = load64(&c->sent) - q->base_sent;
  // Slots and records that failed their checks, counted in this process only, are reported as
  // drops.
  st->dropped = load64(&c->dropped) - q->base_dropped + q->violations;
  return 0;
}

int spsc_set_filter(orbix_dx_queue *q, const char *text) {
  struct bpf_program prog;
  // Compiling first means a bad expression leaves the previous filter in force.
  int rc = orbix_compile_bpf(text, q->max_packet_len, &prog);
  if (rc != 0) return rc;
  if (q->filter_active) orbix_free_bpf(&q->filter);
  q->filter = prog;
  q->filter_active = 1;
  return 0;
}

int spsc_remove_filter(orbix_dx_queue *q) {
  if (!q->filter_active) return -1;
  q->filter_active = 0;
  orbix_free_bpf(&q->filter);
  return 0;
}

void free_created_queue(orbix_dx_queue *q) {
  if (q->filter_active) orbix_free_bpf(&q->filter);
  orbix_dx_free_segment(q->segment);
  free(q);
}

}  // namespace

void orbix_dx_sleep_1us() {
  struct timespec ts = {0, 1000};
  nanosleep(&ts, nullptr);
}

void orbix_dx_spsc_fill_ops(orbix_dx_queue *q) {
  q->is_empty = spsc_is_empty;
  q->recv = spsc_recv;
  q->is_full = spsc_is_full;
  q->send = spsc_send;
  q->recv_burst = spsc_recv_burst;
  q->send_burst = spsc_send_burst;
  q->sync = spsc_sync;
  q->stats = spsc_stats;
  q->set_filter = spsc_set_filter;
  q->remove_filter = spsc_remove_filter;
}

extern "C" {

orbix_dx_queue *orbix_dx_create_queue(orbix_dx_cluster *c, uint32_t length, uint32_t queue_id) {
  if (!c) {
    orbix_dx_debug("Invalid cluster handle (NULL)\n");
    errno = EINVAL;
    return nullptr;
  }
  uint64_t n = 32;
  while (n < length) n <<= 1;
  // The id must fit the 16 bits the segment takes.
  if (queue_id > 0xffff || n > (1u << 31)) {
    errno = EINVAL;
    return nullptr;
  }
  if (c->lifo->top < n) {
    orbix_dx_debug("%u buffers requested by orbix_dx_create_queue, %u available\n", (unsigned)n, c->lifo->top);
    errno = ENOBUFS;
    return nullptr;
  }
  void *mem = nullptr;
  if (posix_memalign(&mem, 64, sizeof(orbix_dx_queue)) != 0) {
    orbix_dx_debug("Unable to allocate queue handle\n");
    errno = ENOMEM;
    return nullptr;
  }
  auto *q = (orbix_dx_queue *)memset(mem, 0, sizeof(orbix_dx_queue));
  // Four bytes per slot index, plus the control block.
  uint64_t size = n * 4 + sizeof(orbix_dx_queue_control);
  orbix_dx_segment *seg = orbix_dx_alloc_segment(c->memory, ORBIX_DX_SEG_QUEUE, (uint16_t)queue_id, size);
  if (!seg) {
    orbix_dx_debug("Unable to allocate %ju-bytes segment for SPSC queue\n", (uintmax_t)size);
    free(q);
    errno = ENOBUFS;
    return nullptr;
  }
  auto *cb = (orbix_dx_queue_control *)seg->data;
  memset(cb, 0, sizeof *cb);
  cb->slots = (uint32_t)n;
  cb->mask = (uint32_t)n - 1;
  // The batch is a quarter of the ring, capped at 512. For example, 128 slots give a mask of 31,
  // and 4096 give 511.
  cb->batch_mask = (uint32_t)(n / 4 < 512 ? n / 4 : 512) - 1;
  // The consumer starts one slot behind 0, so the first slot it takes is slot 0.
  cb->cons = cb->cons_pub = (uint32_t)n - 1;
  for (uint32_t k = 0; k < n; k++) {
    // Pops from the top of the cluster's free stack and resets each buffer's offset to the
    // headroom.
    cb->slot[k] = c->lifo->entry[--c->lifo->top];
    ((orbix_dx_handle_record *)(c->handle_table + (size_t)cb->slot[k] * c->handle_record_size))->data_offset =
        ORBIX_DX_HEADROOM;
  }
  uint32_t publish[3] = {c->id, ORBIX_DX_SEG_QUEUE, queue_id};
  if (orbix_kr_setsockopt(c->control_socket, ORBIX_DX_OPT_PUBLISH, publish, sizeof publish) != 0) {
    int err = errno;
    // On failure the buffers go back onto the stack, no further than its capacity.
    for (uint32_t k = 0; k < n && c->lifo->top < c->lifo->capacity; k++) c->lifo->entry[c->lifo->top++] = cb->slot[k];
    orbix_dx_free_segment(seg);
    free(q);
    errno = err;
    return nullptr;
  }
  q->buffers = c->buffers;
  q->handle_table = c->handle_table;
  q->handle_record_size = c->handle_record_size;
  q->max_packet_len = c->max_packet_len;
  q->priv = cb;
  q->segment = seg;
  orbix_dx_spsc_fill_ops(q);
  q->kind = ORBIX_DX_SPSC;
  q->id = queue_id;
  q->cluster = c;
  q->free_op = free_created_queue;
  q->nbuf = c->buffer_count;
  q->slot_size = c->slot_size;
  q->mask = cb->mask;
  q->batch_mask = cb->batch_mask;
  // Both caches start from the initial published values, so the first full or empty check is
  // exact.
  q->cached_cons_pub = cb->cons_pub;
  q->cached_prod_pub = cb->prod_pub;
  q->next = c->queues;
  c->queues = q;
  // Set to id + 1 even when the caller chose the id.
  c->next_queue_id = queue_id + 1;
  return q;
}

uint32_t orbix_dx_next_queue_id(orbix_dx_cluster *c) { return c ? c->next_queue_id : 0; }

orbix_dx_queue *orbix_dx_create_queue_auto(orbix_dx_cluster *c, uint32_t length) {
  if (!c) {
    errno = EINVAL;
    return nullptr;
  }
  return orbix_dx_create_queue(c, length, c->next_queue_id);
}

void orbix_dx_close_queue(orbix_dx_queue *q) {
  // Attached queues and queues with no cluster are left alone here.
  if (!q || q->kind == ORBIX_DX_SPSC_ATTACHED || !q->cluster) return;
  for (orbix_dx_queue **p = &q->cluster->queues; *p; p = &(*p)->next)
    if (*p == q) {
      *p = q->next;
      break;
    }
  if (q->free_op) q->free_op(q);
}

// Returns -1 for a null queue or missing op, apart from the 0 and 1 answers.
int orbix_dx_queue_is_empty(orbix_dx_queue *q) { return q && q->is_empty ? q->is_empty(q) : -1; }
int orbix_dx_queue_is_full(orbix_dx_queue *q) { return q && q->is_full ? q->is_full(q) : -1; }

int orbix_dx_recv_packet(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t wait) {
  return q && q->recv ? q->recv(q, h, wait) : -1;
}

int orbix_dx_recv_packet_burst(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint32_t max, uint8_t wait) {
  return q && q->recv_burst ? q->recv_burst(q, h, max, wait) : -1;
}

int orbix_dx_send_packet(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t flush) {
  if (!q || !q->send) return -1;
  // The size check happens here, before the op, so every queue kind rejects oversized packets the
  // same way.
  if ((*h)->len > q->max_packet_len) {
    errno = EMSGSIZE;
    return -1;
  }
  return q->send(q, h, flush);
}

int orbix_dx_send_packet_burst(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint32_t n, uint8_t flush) {
  return q && q->send_burst ? q->send_burst(q, h, n, flush) : -1;
}

void orbix_dx_sync_queue(orbix_dx_queue *q, int direction) {
  if (q && q->sync) q->sync(q, direction);
}

int orbix_dx_stats(orbix_dx_queue *q, orbix_dx_queue_stats *st) { return q && q->stats ? q->stats(q, st) : -1; }

int orbix_dx_set_bpf_filter(orbix_dx_queue *q, const char *text) {
  return q && q->set_filter ? q->set_filter(q, text) : -1;
}

int orbix_dx_remove_bpf_filter(orbix_dx_queue *q) { return q && q->remove_filter ? q->remove_filter(q) : -1; }

void orbix_dx_queue_breakloop(orbix_dx_queue *q) {
  // Pairs with the acquire-release exchange in take_break.
  if (q) __atomic_store_n(&q->break_loop, 1u, __ATOMIC_RELEASE);
}

int orbix_dx_send_packet_get_time(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t flush,
                                  orbix_dx_timeval *ts) {
  if (!q || !q->send_get_time) return -1;
  if ((*h)->len > q->max_packet_len) {
    errno = EMSGSIZE;
    return -1;
  }
  return q->send_get_time(q, h, flush, ts);
}

int orbix_dx_get_device_clock(orbix_dx_queue *q, orbix_dx_timeval *ts) {
  return q && q->get_clock ? q->get_clock(q, ts) : -1;
}
int orbix_dx_set_device_clock(orbix_dx_queue *q, const orbix_dx_timeval *ts) {
  return q && q->set_clock ? q->set_clock(q, ts) : -1;
}
int orbix_dx_adjust_device_clock(orbix_dx_queue *q, const orbix_dx_timeval *off, uint8_t sign) {
  return q && q->adjust_clock ? q->adjust_clock(q, off, sign) : -1;
}
int orbix_dx_add_hw_rule(orbix_dx_queue *q, void *rule) { return q && q->add_hw_rule ? q->add_hw_rule(q, rule) : -1; }
int orbix_dx_remove_hw_rule(orbix_dx_queue *q, uint16_t id) {
  return q && q->remove_hw_rule ? q->remove_hw_rule(q, id) : -1;
}
int orbix_dx_set_rss_table(orbix_dx_queue *q, void *table) {
  // Without the op this returns 0, whereas the other wrappers return -1.
  return q && q->set_rss_table ? q->set_rss_table(q, table) : 0;
}

}  // extern "C"
