// Queue rings: a capture ring over a queue of a cluster that another
// process created ("dx:<cluster>@<queue>"). The ring attaches the queue as
// its consumer and the buffer pool of the same id, and serves receives by
// swapping its one spare buffer with the queue. A selectable descriptor is
// an eventfd that a small wake thread raises when packets wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "dx_internal.h"
#include "kring_sys.h"
#include "orbix_internal.h"

namespace {

struct QueueRing {
  orbix_dx_queue *queue = nullptr;     // consumer side; null once the ring is send only
  orbix_dx_buffer_pool *pool = nullptr;
  orbix_dx_packet_handle *spare = nullptr;  // the last packet received, until the next receive
  uint32_t cluster_id = 0, queue_id = 0, max_len = 0, meta_len = 0;
  int efd = -1;
  std::atomic<uint32_t> waiter{0};
  std::thread wake;
  // Owned by the ring, not by the break flags: a break-loop must not end
  // the wake thread while the descriptor is still in use.
  std::atomic<bool> stop{false};
  // Sending takes the producer side of the same queue on first use.
  orbix_dx_queue *tx = nullptr;
  orbix_dx_packet_handle *tx_spare = nullptr;
  orbix_dx_sampler sampler;
};

QueueRing *priv(orbix_ring *r) { return (QueueRing *)r->module_private; }


double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bool parse_id(const char *s, uint64_t max, uint32_t *out) {
  if (!s || !*s) return false;
  uint64_t v = 0;
  for (const char *p = s; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (uint64_t)(*p - '0');
    if (v > max) return false;
  }
  *out = (uint32_t)v;
  return true;
}

int queue_poll(orbix_ring *r, u_int timeout_ms) {
  QueueRing *q = priv(r);
  if (!q->queue) return 0;
  orbix_dx_sync_queue(q->queue, 0);
  auto ready = [&] { return orbix_dx_queue_is_empty(q->queue) == 0; };
  if (timeout_ms == 0) return ready() ? 1 : 0;
  if (r->break_recv) return 0;
  int timeout = (int)timeout_ms;
  if (timeout < 0) {
    for (;;) {
      if (ready()) return 1;
      if (r->break_recv) return 0;
      orbix_dx_sleep_1us();
    }
  }
  // Checks a microsecond apart, and never past the timeout by the clock.
  double deadline = now_ms() + timeout;
  for (uint64_t checks = (uint64_t)timeout * 1000; checks > 0; checks--) {
    if (ready()) return 1;
    if (r->break_recv || now_ms() >= deadline) return 0;
    orbix_dx_sleep_1us();
  }
  return 0;
}

int queue_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  OrbixRxGuard guard(r);
  QueueRing *q = priv(r);
  if (r->break_recv) {
    errno = EINTR;
    return 0;
  }
  int got;
  for (;;) {
    got = orbix_dx_recv_packet(q->queue, &q->spare, 0);
    if (got > 0 && q->sampler.drop(r->sampling_rate)) continue;
    if (got > 0 || !wait) break;
    if (queue_poll(r, (u_int)-1) == 0 && r->break_recv) {
      errno = EINTR;
      return 0;
    }
  }
  if (got <= 0) {
    // Free what we took so far, so a producer waiting for room sees it.
    orbix_dx_sync_queue(q->queue, 0);
    if (q->efd >= 0) {
      struct pollfd p = {q->efd, POLLIN, 0};
      uint64_t v;
      if (poll(&p, 1, 0) > 0 && read(q->efd, &v, sizeof v) < 0) { /* drained by someone else */ }
      q->waiter.store(1, std::memory_order_release);
    }
    if (r->break_recv) errno = EINTR;
    return 0;
  }
  orbix_dx_packet_handle *h = q->spare;
  uint8_t *data = orbix_dx_packet_data(h, q->queue);
  hdr->caplen = hdr->len = h->len;
  hdr->extended_hdr.rx_direction = 1;
  hdr->extended_hdr.pkt_hash = h->hash;
  hdr->extended_hdr.flags = 0;
  // A packet stamped on a whole second is still stamped.
  if (h->seconds || h->nanoseconds) {
    hdr->ts.tv_sec = h->seconds;
    hdr->ts.tv_usec = h->nanoseconds / 1000;
    hdr->extended_hdr.timestamp_ns = (uint64_t)h->seconds * 1000000000ull + h->nanoseconds;
  } else {
    hdr->extended_hdr.timestamp_ns = 0;
    if (buf_len == 0 && !r->flag_bit4) {
      hdr->ts.tv_sec = hdr->ts.tv_usec = 0;
    } else {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      hdr->ts.tv_sec = (uint64_t)now.tv_sec;
      hdr->ts.tv_usec = (uint64_t)now.tv_nsec / 1000;
    }
  }
  if (buf_len > 0) {
    uint32_t n = h->len < buf_len ? h->len : buf_len;
    memcpy(*buf, data, n);
    hdr->caplen = n;
    if (!(r->open_flags & ORBIX_FLAG_MOD_BIT9)) {
      memset(&hdr->extended_hdr.parsed_pkt, 0, sizeof hdr->extended_hdr.parsed_pkt);
      orbix_parse_pkt(*buf, hdr, 4, 0, 1);
    }
  } else {
    *buf = data;
  }
  return 1;
}

int queue_send(orbix_ring *r, const char *pkt, u_int len, uint8_t flush) {
  QueueRing *q = priv(r);
  if (len > q->max_len) {
    errno = EMSGSIZE;
    return -1;
  }
  if (!q->tx) {
    q->tx = orbix_dx_ipc_attach_queue(q->cluster_id, q->queue_id, 1);
    if (!q->tx) return -1;
  }
  if (!q->tx_spare) {
    q->tx_spare = orbix_dx_get_packet_handle_from_pool(q->pool);
    if (!q->tx_spare) {
      errno = ENOBUFS;
      return -1;
    }
  }
  // A buffer given back by the queue may carry any offset its last holder
  // left: the packet must still fit its slot.
  orbix_dx_handle_record *rec = orbix_dx_record_of(q->tx_spare);
  if ((uint32_t)rec->data_offset + len > q->tx->slot_size) rec->data_offset = ORBIX_DX_HEADROOM;
  memcpy(orbix_dx_packet_data(q->tx_spare, q->tx), pkt, len);
  q->tx_spare->len = (uint16_t)len;
  q->tx_spare->seconds = q->tx_spare->nanoseconds = 0;
  q->tx_spare->hash = 0;
  return orbix_dx_send_packet(q->tx, &q->tx_spare, flush);
}

int queue_stats(orbix_ring *r, orbix_stat *st) {
  QueueRing *q = priv(r);
  orbix_dx_queue_stats s;
  if (!st || orbix_dx_stats(q->queue ? q->queue : q->tx, &s) != 0) return -1;
  st->recv = s.received;
  st->drop = s.dropped;
  return 0;
}

int queue_is_pkt_available(orbix_ring *r) {
  QueueRing *q = priv(r);
  return q->queue && orbix_dx_queue_is_empty(q->queue) == 0 ? 1 : 0;
}

int queue_get_selectable_fd(orbix_ring *r) {
  QueueRing *q = priv(r);
  if (q->efd >= 0) return q->efd;
  if (!q->queue) return -1;
  q->efd = eventfd(0, EFD_CLOEXEC);
  if (q->efd < 0) return -1;
  q->waiter.store(1);
  try {
    q->wake = std::thread([q] {
      while (!q->stop.load(std::memory_order_acquire)) {
        if (q->waiter.load(std::memory_order_acquire) && orbix_dx_queue_is_empty(q->queue) == 0) {
          q->waiter.store(0, std::memory_order_release);
          uint64_t one = 1;
          if (write(q->efd, &one, sizeof one) < 0) { /* counter full: the reader is awake */ }
        }
        orbix_dx_sleep_1us();
      }
    });
  } catch (...) {
    close(q->efd);
    q->efd = -1;
    return -1;
  }
  return q->efd;
}

int queue_set_direction(orbix_ring *, int direction) { return direction == 1 ? 0 : -1; }

int queue_set_socket_mode(orbix_ring *r, int mode) {
  QueueRing *q = priv(r);
  if (mode == ORBIX_SEND_ONLY) {
    // A sender leaves the consumer side to whoever wants it.
    if (q->efd >= 0) return -1;
    r->ops.recv = nullptr;
    orbix_dx_ipc_detach_queue(q->queue);
    q->queue = nullptr;
    return 0;
  }
  if (mode == ORBIX_RECV_ONLY) {
    r->ops.send = nullptr;
    return 0;
  }
  return -1;
}

int queue_nothing(orbix_ring *) { return 0; }

void queue_sync(orbix_ring *r) {
  QueueRing *q = priv(r);
  if (q->queue) orbix_dx_sync_queue(q->queue, 0);
}

int queue_flush(orbix_ring *r) {
  QueueRing *q = priv(r);
  if (q->tx) orbix_dx_sync_queue(q->tx, 1);
  return 0;
}

int queue_set_bpf(orbix_ring *r, const char *filter) {
  QueueRing *q = priv(r);
  return orbix_dx_set_bpf_filter(q->queue, filter);
}

int queue_remove_bpf(orbix_ring *r) {
  QueueRing *q = priv(r);
  return orbix_dx_remove_bpf_filter(q->queue);
}

// The spare handle's metadata: a = void ** (address), b = uint32_t * (length).
int queue_data(orbix_ring *r, void *a, void *b, void *, void *, void *) {
  QueueRing *q = priv(r);
  if (!a || !b || !q->spare) return -1;
  *(void **)a = q->spare->metadata;
  *(uint32_t *)b = q->meta_len;
  return 0;
}

uint32_t queue_speed(orbix_ring *) { return 0; }

void release(orbix_ring *r, QueueRing *q) {
  if (q->efd >= 0) {
    q->stop.store(true, std::memory_order_release);
    if (q->wake.joinable()) q->wake.join();
    close(q->efd);
  }
  if (q->pool) {
    if (q->spare) orbix_dx_release_packet_handle_to_pool(q->pool, q->spare);
    if (q->tx_spare) orbix_dx_release_packet_handle_to_pool(q->pool, q->tx_spare);
    orbix_dx_ipc_detach_buffer_pool(q->pool);
  }
  orbix_dx_ipc_detach_queue(q->tx);
  orbix_dx_ipc_detach_queue(q->queue);
  delete q;
  r->module_private = nullptr;
  if (r->fd >= 0) orbix_kr_close(r->fd);
  r->fd = -1;
}

void queue_close(orbix_ring *r) {
  if (QueueRing *q = priv(r)) release(r, q);
}

}  // namespace

extern "C" int orbix_mod_dx_open_queue(orbix_ring *r) {
  orbix_ops &o = r->ops;
  o.recv = queue_recv;
  o.send = queue_send;
  o.stats = queue_stats;
  o.close = queue_close;
  o.poll = queue_poll;
  o.is_pkt_available = queue_is_pkt_available;
  o.get_selectable_fd = queue_get_selectable_fd;
  o.set_direction = queue_set_direction;
  o.set_socket_mode = queue_set_socket_mode;
  o.enable_ring = queue_nothing;
  o.disable_ring = queue_nothing;
  o.sync_indexes_with_kernel = queue_sync;
  o.flush_tx_packets = queue_flush;
  o.set_bpf_filter = queue_set_bpf;
  o.remove_bpf_filter = queue_remove_bpf;
  o.spare_op = queue_data;
  o.get_interface_speed = queue_speed;
  o.set_application_name = orbix_kring_set_application_name;
  o.set_application_stats = orbix_kring_set_application_stats;
  o.get_stats_file_name = orbix_kring_get_stats_file_name;

  r->fd = orbix_kr_socket();
  if (r->fd < 0) return -1;
  r->direction = ORBIX_DIRECTION_RX_ONLY;
  char text[256];
  snprintf(text, sizeof text, "%s", r->device_name ? r->device_name : "");
  char *save = nullptr;
  char *cluster_text = strtok_r(text, "@", &save);
  char *queue_text = strtok_r(nullptr, "@", &save);
  uint32_t cluster_id = 0, queue_id = 0;
  // Digits only: "dx:abc" names no cluster, not cluster 0.
  if (!parse_id(cluster_text, UINT32_MAX, &cluster_id) || (queue_text && !parse_id(queue_text, 0xffff, &queue_id)) ||
      strtok_r(nullptr, "@", &save)) {
    orbix_kr_close(r->fd);
    r->fd = -1;
    errno = EINVAL;
    return ORBIX_ERR_ARG;
  }
  auto *q = new (std::nothrow) QueueRing;
  if (!q) {
    orbix_kr_close(r->fd);
    r->fd = -1;
    errno = ENOMEM;
    return -1;
  }
  r->module_private = q;
  q->cluster_id = cluster_id;
  q->queue_id = queue_id;
  q->queue = orbix_dx_ipc_attach_queue(cluster_id, queue_id, 0);
  if (q->queue) q->pool = orbix_dx_ipc_attach_buffer_pool(cluster_id, queue_id);
  if (q->pool) {
    q->spare = orbix_dx_get_packet_handle_from_pool(q->pool);
    if (!q->spare) errno = ENOBUFS;
  }
  if (!q->spare) {
    int err = errno ? errno : ENOBUFS;
    release(r, q);
    errno = err;
    return -1;
  }
  uint64_t lengths = 0;
  orbix_dx_queue_lengths(q->queue, &lengths);
  q->max_len = (uint32_t)lengths;
  q->meta_len = (uint32_t)(lengths >> 32);
  errno = 0;
  return 0;
}
