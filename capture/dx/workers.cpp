// Worker threads that move packet handles between queues without copying:
// fan-out (one buffer to several out queues by reference count), balancer
// (one out queue per packet by hash) and time merger (several in-queues
// into one stream ordered by timestamp).
//
// A worker owns a fixed set of handles from its pool for its whole life:
// every receive and send exchanges buffers. A buffer that a fan-out has
// given to several queues carries in its record the number of extra
// holders; such a buffer is never kept in the worker's hand, since the next
// receive would hand it to an in-queue's producer while out queues still
// hold it.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dx_internal.h"
#include "orbix_internal.h"

// Worker kinds, kept in orbix_dx_worker::kind. worker_main runs run_balancer for kBalancer and
// run_merger for kMerger. Both fan-out kinds run run_fanout and differ only in the mask width that
// fanout_one chooses.
enum { kBalancer = 0, kFanout = 1, kMerger = 2, kFanoutWide = 3 };

// State of one worker thread. new_worker and the fanout, balancer or time-merger builders fill it
// before start launches the thread. After that only the thread uses it, except stop, which
// orbix_dx_kill_worker sets.
struct orbix_dx_worker {
  orbix_dx_queue **in;
  // For a balancer this is a private copy of the out-queue array, which release_worker frees. For
  // a fan-out it points at the multi queue's own array and is never freed here.
  orbix_dx_queue **out;
  // The single output of a time merger. It may be null; emit_one then still calls per_packet and
  // advances the stage.
  orbix_dx_queue *merge_out;
  uint32_t in_count, out_count;
  orbix_dx_multi_queue *multi_queue;
  // The handles the worker holds. A fan-out or balancer uses them as one burst. A merger splits
  // them into in_count stages of kStage slots each.
  orbix_dx_packet_handle **handles;
  uint32_t handle_count;
  orbix_dx_filter_cb filter;
  void *filter_data;
  orbix_dx_fanout_cb fanout;
  orbix_dx_fanout_wide_cb fanout_wide;
  orbix_dx_balance_cb balance;
  orbix_dx_packet_cb per_packet;
  void *distribute_data;
  orbix_dx_idle_cb idle;
  int active_wait;
  // Set once by orbix_dx_kill_worker with release order; every worker loop checks it with acquire
  // at the top of each round.
  std::atomic<int> stop;
  int kind;
  pthread_t thread;
  orbix_dx_buffer_pool *pool;
  // Time merger over device queues whose rings carry timestamp trailers:
  // the worker reads the trailers itself (the rings' own mode is 0 while it
  // runs), one reader state per in-queue.
  uint8_t trailer_mode;
  // trailer_time hands both words to the trailer reader and takes them as seconds and nanoseconds
  // when the first word is nonzero.
  std::vector<uint64_t> trailer_state;  // two words per in-queue
};

namespace {

// Handles per receive when the caller passes burst == 1; any other burst value gives workers one
// packet per receive.
constexpr uint32_t kBurst = 8;
// Slots per in-queue in the merger's staging ring. For example, 3 in-queues take 3 * 2048 = 6144
// handles from the pool at start.
constexpr uint32_t kStage = 2048;
// How long, in nanoseconds, every in-queue must stay empty before the merger emits all staged
// packets. The time is counted from the first fully empty round.
constexpr uint64_t kMergeIdleNs = 140000;


// Wall-clock nanoseconds, used only to time the merger's idle gap.
uint64_t realtime_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// An attached queue gives its stored id, another queue its cluster's id, and UINT32_MAX when it
// has no cluster. orbix_dx_create_multi_queue needs the same id on all its queues.
uint32_t cluster_id_of(orbix_dx_queue *q) {
  return q->kind == ORBIX_DX_SPSC_ATTACHED ? q->attached.cluster_id : q->cluster ? q->cluster->id : UINT32_MAX;
}

// Frees what orbix_dx_create_multi_queue allocated; it is also installed as the multi queue's
// free_op.
void free_multi_queue(orbix_dx_multi_queue *m) {
  free(m->free_stack);
  free(m->queues);
  free(m);
}

// Bits are walked from the lowest; Mask is uint64_t or orbix_dx_mask128.
bool bit_set(uint64_t m, uint32_t b) { return b < 64 && (m >> b & 1); }
// Bits 0 to 63 live in lo and 64 to 127 in hi. Any higher index counts as clear, as does 64 and
// above in the uint64_t form.
bool bit_set(const orbix_dx_mask128 &m, uint32_t b) {
  return b < 64 ? (m.lo >> b & 1) : b < 128 ? (m.hi >> (b - 64) & 1) : false;
}

// Turns a free-stack entry, which is a buffer index, back into its handle in the multi queue's
// handle table.
orbix_dx_packet_handle *stack_handle(orbix_dx_multi_queue *m, uint32_t index) {
  return orbix_dx_handle_at((uint8_t *)(uintptr_t)m->handle_base, m->handle_stride, index);
}

// Sends *h to every queue of the mask; the result is how many took it.
// Phase 1 is the first queue that takes the buffer (a full or refusing queue
// is passed over); phase 2 gives the same buffer to every further queue of
// the mask, counting each extra holder. *h comes back as a buffer nobody
// else holds, or null when none could be had.
template <typename Mask>
int mq_send(orbix_dx_multi_queue *m, orbix_dx_packet_handle **h, const Mask &mask, uint8_t flush) {
  // The loop stops at the first queue whose send swapped *h for a different handle, meaning that
  // queue took the buffer.
  uint32_t n = m->count, b = 0;
  orbix_dx_packet_handle *sent = *h;
  for (; b < n; b++) {
    if (!bit_set(mask, b)) continue;
    orbix_dx_send_packet(m->queues[b], h, flush);
    if (*h != sent) break;
  }
  // No queue in the mask accepted, so the result is 0 and *h still holds the original buffer.
  if (b >= n) return 0;
  // If the handle the first queue gave back is itself shared, only one of its claims is dropped. A
  // buffer from the free stack replaces it, or null when the stack is empty; refill later draws
  // from the pool.
  orbix_dx_handle_record *back = orbix_dx_record_of(*h);
  if (back->extra_holders > 0) {
    back->extra_holders--;
    orbix_dx_lifo *s = m->free_stack;
    *h = s->top > 0 ? stack_handle(m, s->entry[--s->top]) : nullptr;
  }
  // For example, with mask bits 0, 2 and 3 set and all three queues accepting, queue 0 takes the
  // buffer and queues 2 and 3 each add a holder. extra_holders rises by 2 and the result is 3.
  int taken = 1;
  orbix_dx_handle_record *shared = orbix_dx_record_of(sent);
  for (b++; b < n; b++) {
    if (!bit_set(mask, b)) continue;
    orbix_dx_packet_handle *tmp = sent;
    orbix_dx_send_packet(m->queues[b], &tmp, flush);
    // tmp is unchanged, so this queue refused or was full and holds no reference.
    if (tmp == sent) continue;
    shared->extra_holders++;
    taken++;
    // A shared buffer returned by a queue only loses one claim. An unshared one has its index
    // pushed on the free stack while the stack has room, for later phase-1 replacements.
    orbix_dx_handle_record *r = orbix_dx_record_of(tmp);
    if (r->extra_holders > 0) {
      r->extra_holders--;
    } else if (m->free_stack->top < m->free_stack->capacity) {
      m->free_stack->entry[m->free_stack->top++] = r->buffer_index;
    }
  }
  return taken;
}

// Syncs each of the n queues in the given direction; callers pass 1 for outputs and 0 for inputs.
void flush_all(orbix_dx_queue **q, uint32_t n, int direction) {
  for (uint32_t i = 0; i < n; i++) orbix_dx_sync_queue(q[i], direction);
}

// Syncs every output the worker may have. For a fan-out, out is the multi queue's own array, so
// those queues are synced twice.
void flush_outs(orbix_dx_worker *w) {
  if (w->multi_queue) flush_all(w->multi_queue->queues, w->multi_queue->count, 1);
  if (w->out) flush_all(w->out, w->out_count, 1);
  if (w->merge_out) orbix_dx_sync_queue(w->merge_out, 1);
}

// A slot whose buffer went to a fan-out's queues with no replacement in
// stock takes a fresh one from the pool.
bool refill(orbix_dx_worker *w, orbix_dx_packet_handle **slot) {
  // A slot that already holds a buffer is kept. The result is false only when the pool is empty
  // too, and run_fanout then skips receiving this round.
  if (!*slot) *slot = orbix_dx_get_packet_handle_from_pool(w->pool);
  return *slot != nullptr;
}

// Runs after a full round with every in-queue empty. It syncs the outputs so held packets leave,
// calls the idle callback, then sleeps 1 µs unless active waiting was asked for.
void all_empty(orbix_dx_worker *w) {
  flush_outs(w);
  if (w->idle) w->idle();
  if (!w->active_wait) orbix_dx_sleep_1us();
}

void fanout_one(orbix_dx_worker *w, orbix_dx_queue *in, orbix_dx_packet_handle **slot) {
  // Any filter result other than 1 drops the packet. The slot keeps its buffer, and the next
  // receive reuses it.
  if (w->filter && w->filter(*slot, in, w->filter_data) != 1) return;
  if (w->kind == kFanoutWide) {
    // With no callback all 128 bits are set, meaning every queue of the multi queue. An all-zero
    // mask drops the packet.
    orbix_dx_mask128 mask = w->fanout_wide ? w->fanout_wide(*slot, in, w->distribute_data)
                                           : orbix_dx_mask128{~0ull, ~0ull};
    if (mask.lo || mask.hi) mq_send(w->multi_queue, slot, mask, 0);
  } else {
    // The 64-bit form; with no callback all 64 bits are set.
    uint64_t mask = w->fanout ? w->fanout(*slot, in, w->distribute_data) : ~0ull;
    if (mask) mq_send(w->multi_queue, slot, mask, 0);
  }
}

void run_fanout(orbix_dx_worker *w) {
  uint32_t cur = 0, empties = 0;
  // handle_count is kBurst or 1, as chosen by fanout.
  uint32_t burst = w->handle_count;
  while (!w->stop.load(std::memory_order_acquire)) {
    orbix_dx_queue *in = w->in[cur];
    bool ready = true;
    // Every slot must hold a buffer before receiving, since a receive exchanges buffers. The &&
    // order still refills later slots after one fails.
    for (uint32_t i = 0; i < burst; i++) ready = refill(w, &w->handles[i]) && ready;
    int n = 0;
    if (ready) n = burst > 1 ? orbix_dx_recv_packet_burst(in, w->handles, burst, 0) : orbix_dx_recv_packet(in, w->handles, 0);
    if (n > 0) {
      empties = 0;
      // All received packets' data is prefetched before any is distributed.
      for (int i = 0; i < n; i++) __builtin_prefetch(orbix_dx_packet_data(w->handles[i], in));
      for (int i = 0; i < n; i++) fanout_one(w, in, &w->handles[i]);
    } else if (++empties >= w->in_count) {
      empties = 0;
      all_empty(w);
    }
    cur = cur + 1 == w->in_count ? 0 : cur + 1;
  }
}

void run_balancer(orbix_dx_worker *w) {
  // Every 256 packets sent, countdown triggers an idle check of the outputs other than the one
  // just used.
  uint32_t cur = 0, empties = 0, countdown = 256;
  // For each out queue, the number of 256-packet checks since it last received a packet. Only the
  // first 1024 out queues are tracked.
  uint32_t idle_counts[1024] = {};
  uint32_t outs = w->out_count;
  while (!w->stop.load(std::memory_order_acquire)) {
    orbix_dx_queue *in = w->in[cur];
    // The balancer never shares buffers, so it receives straight into its handles with no refill.
    int n = w->handle_count > 1 ? orbix_dx_recv_packet_burst(in, w->handles, w->handle_count, 0)
                                : orbix_dx_recv_packet(in, w->handles, 0);
    if (n > 0) {
      empties = 0;
      for (int i = 0; i < n; i++) {
        orbix_dx_packet_handle **slot = &w->handles[i];
        if (w->filter && w->filter(*slot, in, w->filter_data) != 1) continue;
        // An index outside 0..outs-1 drops the packet, and its buffer stays in the slot for the
        // next receive.
        int to = w->balance(*slot, in, w->distribute_data);
        if (to < 0 || (uint32_t)to >= outs) continue;
        orbix_dx_send_packet(w->out[to], slot, 0);
        if (to < 1024) idle_counts[to] = 0;
        if (--countdown == 0) {
          countdown = 256;
          for (uint32_t q = 0; q < outs && q < 1024; q++) {
            if (q == (uint32_t)to) continue;
            // A queue that has gone more than outs checks without a packet is synced so its last
            // packets do not wait. With 4 outs, a queue idle for 5 checks (1280 packets) is
            // synced.
            if (++idle_counts[q] > outs) {
              orbix_dx_sync_queue(w->out[q], 1);
              idle_counts[q] = 0;
            }
          }
        }
      }
    } else if (++empties >= w->in_count) {
      empties = 0;
      // all_empty is about to sync every output, so the idle counts and countdown start over.
      memset(idle_counts, 0, sizeof idle_counts);
      countdown = 256;
      all_empty(w);
    }
    cur = cur + 1 == w->in_count ? 0 : cur + 1;
  }
}

// Ring of staged handles for one in-queue. write is where the next receive lands, read is the
// oldest staged packet, and count is how many are staged between them. slots points into the
// worker's handles.
struct Stage {
  uint32_t write, read, count;
  orbix_dx_packet_handle **slots;
  bool computed;  // the head packet's time has been read from its trailer
};

// The time of in-queue i's head packet from its trailer, read once; its
// hash becomes the in-queue's index.
void trailer_time(orbix_dx_worker *w, Stage &s, uint32_t i) {
  // Without trailer mode the handle's own time is used. Once computed for the current head, the
  // trailer is not read again.
  if (!w->trailer_mode || s.computed) return;
  s.computed = true;
  orbix_dx_packet_handle *h = s.slots[s.read];
  orbix_dx_queue *q = w->in[i];
  uint8_t *data = orbix_dx_packet_data(h, q);
  uint32_t offset = orbix_dx_record_of(h)->data_offset;
  // room is the slot space after the data offset, or 0 when the offset lies past the slot size.
  uint32_t room = q->slot_size > offset ? q->slot_size - offset : 0;
  uint64_t *state = &w->trailer_state[2 * (size_t)i];
  uint8_t tlen = 0;
  // The trailer time replaces the handle's time only when the reader succeeds and the seconds word
  // is nonzero.
  if (data && orbix_dx_read_trailer(orbix_dx_device_ring(q), state, w->trailer_mode, data, h->len, room, &tlen) &&
      state[0]) {
    h->seconds = (uint32_t)state[0];
    h->nanoseconds = (uint32_t)state[1];
  }
  // In trailer mode hash is set to the in-queue index even when no trailer time was found.
  h->hash = i;
}

bool older(orbix_dx_packet_handle *a, orbix_dx_packet_handle *b) {
  // Seconds are compared first, then nanoseconds. Equal times are not older, so emit_one keeps the
  // lower in-queue index.
  return a->seconds != b->seconds ? a->seconds < b->seconds : a->nanoseconds < b->nanoseconds;
}

// Sends the oldest staged packet (ties to the lowest in-queue).
void emit_one(orbix_dx_worker *w, Stage *st) {
  int best = -1;
  for (uint32_t i = 0; i < w->in_count; i++) {
    if (st[i].count == 0) continue;
    trailer_time(w, st[i], i);
    if (best < 0 || older(st[i].slots[st[i].read], st[best].slots[st[best].read])) best = (int)i;
  }
  if (best < 0) return;
  Stage &s = st[best];
  // The next head of this stage will need its trailer read.
  s.computed = false;
  orbix_dx_packet_handle **slot = &s.slots[s.read];
  // per_packet sees every emitted packet before it is sent.
  if (w->per_packet) w->per_packet(*slot, w->in[best], w->distribute_data);
  if (w->merge_out) orbix_dx_send_packet(w->merge_out, slot, 0);
  // After the send the slot holds the buffer the out queue returned, and a later receive at write
  // reuses it.
  s.read = (s.read + 1) % kStage;
  s.count--;
}

void run_merger(orbix_dx_worker *w) {
  std::vector<Stage> rings(w->in_count);
  Stage *st = rings.data();
  for (uint32_t i = 0; i < w->in_count; i++) st[i] = {0, 0, 0, w->handles + (size_t)i * kStage, false};
  uint32_t cur = 0, streak = 0, empties = 0;
  bool timing = false;
  uint64_t since = 0;
  while (!w->stop.load(std::memory_order_acquire)) {
    Stage &s = st[cur];
    while (s.count == kStage) emit_one(w, st);
    int rc = orbix_dx_recv_packet(w->in[cur], &s.slots[s.write], 0);
    if (rc > 0) {
      s.write = (s.write + 1) % kStage;
      s.count++;
      timing = false;
      empties = 0;
      // The merger stays on the same in-queue for up to 8 packets in a row; streak resets whenever
      // it moves on.
      if (++streak < 8) continue;
    } else if (++empties >= w->in_count) {
      empties = 0;
      uint64_t now = realtime_ns();
      // The first empty round starts the idle timer, and any received packet clears it.
      if (!timing) {
        timing = true;
        since = now;
      } else if (now - since > kMergeIdleNs) {
        for (;;) {
          uint32_t staged = 0;
          for (uint32_t i = 0; i < w->in_count; i++) staged += st[i].count;
          if (!staged) break;
          emit_one(w, st);
        }
      }
      all_empty(w);
    }
    streak = 0;
    cur = cur + 1 == w->in_count ? 0 : cur + 1;
  }
}

void *worker_main(void *arg) {
  auto *w = (orbix_dx_worker *)arg;
  switch (w->kind) {
    case kBalancer: run_balancer(w); break;
    case kMerger: run_merger(w); break;
    default: run_fanout(w); break;
  }
  // After stop, outputs and inputs are each synced once before the thread ends.
  flush_outs(w);
  flush_all(w->in, w->in_count, 0);
  return nullptr;
}

// On failure paths handle_count counts only the handles actually taken, so exactly those go back
// to the pool.
void release_worker(orbix_dx_worker *w) {
  for (uint32_t i = 0; i < w->handle_count; i++)
    if (w->handles[i]) orbix_dx_release_packet_handle_to_pool(w->pool, w->handles[i]);
  free(w->handles);
  free(w->in);
  if (w->kind == kBalancer) free(w->out);
  delete w;
}

void bind_core(pthread_t t, int core) {
  // A negative core or a single online CPU leaves the thread unpinned. Otherwise the core wraps,
  // so core 10 on 8 CPUs becomes CPU 2.
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (core < 0 || online <= 1) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core % online, &set);
  pthread_setaffinity_np(t, sizeof set, &set);
}

// Takes the handles, copies the in-queues and starts the thread; on any
// failure everything taken is given back and errno says why.
orbix_dx_worker *start(orbix_dx_worker *w, orbix_dx_queue **in, uint32_t handles, int core) {
  // The in-queue pointers are copied, so the caller's array need not outlive the call.
  w->in = (orbix_dx_queue **)calloc(w->in_count, sizeof *in);
  w->handles = (orbix_dx_packet_handle **)calloc(handles, sizeof(orbix_dx_packet_handle *));
  if (!w->in || !w->handles) {
    // Nothing has been taken yet, so release_worker must not walk the handle array.
    w->handle_count = 0;
    release_worker(w);
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(w->in, in, w->in_count * sizeof *in);
  for (; w->handle_count < handles; w->handle_count++) {
    w->handles[w->handle_count] = orbix_dx_get_packet_handle_from_pool(w->pool);
    if (!w->handles[w->handle_count]) {
      release_worker(w);
      errno = ENOBUFS;
      return nullptr;
    }
  }
  if (pthread_create(&w->thread, nullptr, worker_main, w) != 0) {
    release_worker(w);
    errno = 8;
    return nullptr;
  }
  // Affinity is set after the thread has already started running.
  bind_core(w->thread, core);
  return w;
}

orbix_dx_worker *new_worker(int kind, orbix_dx_queue **in, uint32_t in_count, orbix_dx_buffer_pool *pool,
                            orbix_dx_idle_cb idle, orbix_dx_filter_cb filter, void *filter_data, void *data,
                            int active_wait) {
  // Allocates a zeroed worker and records the common settings; start copies the in-queues later.
  auto *w = new (std::nothrow) orbix_dx_worker();
  if (!w) {
    errno = ENOMEM;
    return nullptr;
  }
  w->kind = kind;
  w->in_count = in_count;
  w->pool = pool;
  w->idle = idle;
  w->filter = filter;
  w->filter_data = filter_data;
  w->distribute_data = data;
  w->active_wait = active_wait;
  (void)in;
  return w;
}

orbix_dx_worker *fanout(int kind, orbix_dx_queue **in, orbix_dx_multi_queue *out, uint32_t in_count,
                        orbix_dx_buffer_pool *pool, int burst, orbix_dx_idle_cb idle, orbix_dx_filter_cb filter,
                        void *filter_data, orbix_dx_fanout_cb cb, orbix_dx_fanout_wide_cb wide, void *data,
                        int active_wait, int core) {
  if (!in || in_count == 0 || !out || !pool) {
    errno = EINVAL;
    return nullptr;
  }
  orbix_dx_worker *w = new_worker(kind, in, in_count, pool, idle, filter, filter_data,
                                  cb || wide ? data : nullptr, active_wait);
  if (!w) return nullptr;
  w->multi_queue = out;
  w->out = out->queues;
  w->out_count = out->count;
  w->fanout = cb;
  w->fanout_wide = wide;
  // burst == 1 asks for kBurst handles per receive; any other value gives 1.
  return start(w, in, burst == 1 ? kBurst : 1, core);
}

orbix_dx_worker *balancer(orbix_dx_queue **in, orbix_dx_queue **out, uint32_t in_count, uint32_t out_count,
                          orbix_dx_buffer_pool *pool, int burst, orbix_dx_idle_cb idle, orbix_dx_filter_cb filter,
                          void *filter_data, orbix_dx_balance_cb cb, void *data, int active_wait, int core) {
  if (!in || !out || in_count == 0 || out_count == 0 || !pool) {
    errno = EINVAL;
    return nullptr;
  }
  if (!cb) {
    // Without a callback the built-in IP hash is used, and its data carries out_count.
    cb = orbix_dx_builtin_ip_hash;
    data = (void *)(uintptr_t)out_count;
  }
  orbix_dx_worker *w = new_worker(kBalancer, in, in_count, pool, idle, filter, filter_data, data, active_wait);
  if (!w) return nullptr;
  w->out = (orbix_dx_queue **)calloc(out_count, sizeof *out);
  if (!w->out) {
    release_worker(w);
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(w->out, out, out_count * sizeof *out);
  w->out_count = out_count;
  w->balance = cb;
  return start(w, in, burst == 1 ? kBurst : 1, core);
}

}  // namespace

extern "C" {

// All queues must be non-null, have a send function and share one cluster id; otherwise the result
// is null.
orbix_dx_multi_queue *orbix_dx_create_multi_queue(orbix_dx_queue **queues, uint32_t count) {
  if (!queues || count == 0) {
    errno = EINVAL;
    return nullptr;
  }
  uint32_t id = cluster_id_of(queues[0]);
  for (uint32_t i = 0; i < count; i++)
    if (!queues[i] || cluster_id_of(queues[i]) != id || !queues[i]->send) return nullptr;
  orbix_dx_queue *first = queues[0];
  bool attached = first->kind == ORBIX_DX_SPSC_ATTACHED;
  uint32_t buffers = attached ? first->attached.buffer_count : first->cluster->buffer_count;
  auto *m = (orbix_dx_multi_queue *)calloc(1, sizeof(orbix_dx_multi_queue));
  if (m) {
    m->queues = (orbix_dx_queue **)calloc(count, sizeof *queues);
    // The free stack has room for every buffer of the cluster, so any buffer index fits.
    m->free_stack = (orbix_dx_lifo *)calloc(1, sizeof(orbix_dx_lifo) + (size_t)buffers * sizeof(uint32_t));
  }
  if (!m || !m->queues || !m->free_stack) {
    if (m) free_multi_queue(m);
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(m->queues, queues, count * sizeof *queues);
  m->count = count;
  m->free_stack->capacity = buffers;
  // Buffer table, handle table and stride come from the first queue, valid for all since they
  // share one cluster.
  m->buffer_table = (uint64_t)(uintptr_t)first->buffers;
  m->handle_base = (uint64_t)(uintptr_t)first->handle_table;
  m->handle_stride = first->handle_record_size;
  m->attached = attached ? 1 : 0;
  m->free_op = free_multi_queue;
  // A multi queue on a cluster is linked into that cluster's list.
  if (!attached) {
    m->next = first->cluster->multi_queues;
    first->cluster->multi_queues = m;
  }
  return m;
}

int orbix_dx_multi_queue_send(orbix_dx_multi_queue *m, orbix_dx_packet_handle **h, uint64_t mask, uint8_t flush) {
  // A null multi queue, handle pointer or handle sends nothing and gives 0.
  return m && h && *h ? mq_send(m, h, mask, flush) : 0;
}

int orbix_dx_multi_queue_send_wide(orbix_dx_multi_queue *m, orbix_dx_packet_handle **h, orbix_dx_mask128 mask,
                                   uint8_t flush) {
  return m && h && *h ? mq_send(m, h, mask, flush) : 0;
}

orbix_dx_worker *orbix_dx_run_fanout(orbix_dx_queue **in, orbix_dx_multi_queue *out, uint32_t in_count,
                                     orbix_dx_buffer_pool *pool, int burst, orbix_dx_idle_cb idle,
                                     orbix_dx_fanout_cb distribute, void *data, int active_wait, int core) {
  return fanout(kFanout, in, out, in_count, pool, burst, idle, nullptr, nullptr, distribute, nullptr, data,
                active_wait, core);
}

orbix_dx_worker *orbix_dx_run_fanout_filtered(orbix_dx_queue **in, orbix_dx_multi_queue *out, uint32_t in_count,
                                              orbix_dx_buffer_pool *pool, int burst, orbix_dx_idle_cb idle,
                                              orbix_dx_filter_cb filter, void *filter_data,
                                              orbix_dx_fanout_cb distribute, void *data, int active_wait,
                                              int core) {
  return fanout(kFanout, in, out, in_count, pool, burst, idle, filter, filter_data, distribute, nullptr, data,
                active_wait, core);
}

orbix_dx_worker *orbix_dx_run_fanout_wide(orbix_dx_queue **in, orbix_dx_multi_queue *out, uint32_t in_count,
                                          orbix_dx_buffer_pool *pool, int burst, orbix_dx_idle_cb idle,
                                          orbix_dx_filter_cb filter, void *filter_data,
                                          orbix_dx_fanout_wide_cb distribute, void *data, int active_wait,
                                          int core) {
  return fanout(kFanoutWide, in, out, in_count, pool, burst, idle, filter, filter_data, nullptr, distribute, data,
                active_wait, core);
}

orbix_dx_worker *orbix_dx_run_balancer(orbix_dx_queue **in, orbix_dx_queue **out, uint32_t in_count,
                                       uint32_t out_count, orbix_dx_buffer_pool *pool, int burst,
                                       orbix_dx_idle_cb idle, orbix_dx_balance_cb distribute, void *data,
                                       int active_wait, int core) {
  return balancer(in, out, in_count, out_count, pool, burst, idle, nullptr, nullptr, distribute, data, active_wait,
                  core);
}

orbix_dx_worker *orbix_dx_run_balancer_filtered(orbix_dx_queue **in, orbix_dx_queue **out, uint32_t in_count,
                                                uint32_t out_count, orbix_dx_buffer_pool *pool, int burst,
                                                orbix_dx_idle_cb idle, orbix_dx_filter_cb filter,
                                                void *filter_data, orbix_dx_balance_cb distribute, void *data,
                                                int active_wait, int core) {
  return balancer(in, out, in_count, out_count, pool, burst, idle, filter, filter_data, distribute, data,
                  active_wait, core);
}

orbix_dx_worker *orbix_dx_run_time_merger(orbix_dx_queue **in, orbix_dx_queue *out, uint32_t in_count,
                                          orbix_dx_buffer_pool *pool, orbix_dx_idle_cb idle,
                                          orbix_dx_packet_cb per_packet, void *data, int active_wait, int core) {
  if (!in || in_count == 0 || !pool) {
    errno = EINVAL;
    return nullptr;
  }
  // Timestamp trailers: every in-queue a device queue whose ring has the
  // same trailer mode, or none.
  uint8_t mode = 0;
  // Every in-queue must have the same trailer mode as the first; a queue with no device ring
  // counts as 0.
  for (uint32_t i = 0; i < in_count; i++) {
    orbix_ring *ring = orbix_dx_device_ring(in[i]);
    uint8_t m = ring ? ring->ts_trailer_mode : 0;
    if (i > 0 && m != mode) {
      errno = EINVAL;
      return nullptr;
    }
    mode = m;
  }
  // On failure the caller sees errno as it was before the call, not the value set by new_worker or
  // start.
  int saved = errno;
  orbix_dx_worker *w = new_worker(kMerger, in, in_count, pool, idle, nullptr, nullptr, data, active_wait);
  if (!w) {
    errno = saved;
    return nullptr;
  }
  w->merge_out = out;
  w->per_packet = per_packet;
  w->trailer_mode = mode;
  w->trailer_state.assign(2 * (size_t)in_count, 0);
  // The rings' trailer mode is cleared while the merger reads trailers itself. It is restored if
  // start fails and in orbix_dx_kill_worker.
  if (mode)
    for (uint32_t i = 0; i < in_count; i++) orbix_dx_device_ring(in[i])->ts_trailer_mode = 0;
  orbix_dx_worker *r = start(w, in, in_count * kStage, core);
  if (!r) {
    if (mode)
      for (uint32_t i = 0; i < in_count; i++) orbix_dx_device_ring(in[i])->ts_trailer_mode = mode;
    errno = saved;
  }
  return r;
}

void orbix_dx_kill_worker(orbix_dx_worker *w) {
  if (!w) return;
  // Breaking each in-queue's loop lets the thread see stop. The join comes before the rings'
  // trailer modes are restored and the handles released.
  w->stop.store(1, std::memory_order_release);
  for (uint32_t i = 0; i < w->in_count; i++) orbix_dx_queue_breakloop(w->in[i]);
  pthread_join(w->thread, nullptr);
  if (w->trailer_mode)
    for (uint32_t i = 0; i < w->in_count; i++) orbix_dx_device_ring(w->in[i])->ts_trailer_mode = w->trailer_mode;
  release_worker(w);
}

}  // extern "C"
