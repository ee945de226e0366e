// Attach from other processes: mapping a cluster that another process
// created, by its id, and taking one side of its queues or one of its pools
// under the referee's locks.
//
// Attached clusters are kept once per id in a process-wide list under a
// read-write lock, each with its control channel: a kernel capture socket on
// the host, whose locks die with it; in a guest the cluster's virtio port,
// over which the host's referee answers each 24-byte request with a 4-byte
// result. Everything read from the shared memory to build the objects is
// checked against the mapping before use.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dx_internal.h"
#include "kring_sys.h"
#include "orbix.h"

namespace {

// g_lock guards g_clusters and every refs count. Each entry point takes it for writing, even plain
// lookups.
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;
orbix_dx_attached_cluster *g_clusters = nullptr;

struct WriteLock {
  WriteLock() { pthread_rwlock_wrlock(&g_lock); }
  ~WriteLock() { pthread_rwlock_unlock(&g_lock); }
};

// The caller must hold g_lock.
orbix_dx_attached_cluster *find_locked(uint32_t id) {
  for (orbix_dx_attached_cluster *a = g_clusters; a; a = a->next)
    if (a->id == id) return a;
  return nullptr;
}

// Checks the cluster info against the mapping and builds the buffer table.
bool read_cluster_info(orbix_dx_attached_cluster *a) {
  orbix_dx_segment *s = a->first_segment;
  // The data must at least hold the info block.
  if (s->header->data_size < sizeof(orbix_dx_cluster_info)) return false;
  orbix_dx_cluster_info info;
  memcpy(&info, s->data, sizeof info);
  // A hugepage file supplies its own page size; a UIO mapping has none, so the info's page size is
  // used. Either way it must equal info.page_size.
  uint64_t ps = a->memory->file ? a->memory->file->page_size : 0;
  if (ps == 0 && a->memory->uio) ps = info.page_size;
  if (ps == 0 || (uint32_t)ps != info.page_size) return false;
  // slot_size must be a multiple of 64 between 64 and the page size, and the handle records a
  // multiple of 64 of at least 64.
  if (info.buffer_count == 0 || info.slot_size < 64 || info.slot_size % 64 || info.slot_size > ps) return false;
  if (info.handle_record_size < 64 || info.handle_record_size % 64) return false;
  if ((uint64_t)info.max_packet_len + ORBIX_DX_HEADROOM > info.slot_size) return false;
  // With 2 MiB pages and 2048-byte slots, w is 1024, so 3000 buffers take 3 pages.
  uint64_t w = ps / info.slot_size;
  uint64_t pages = (info.buffer_count + w - 1) / w;
  uint64_t table = (uint64_t)info.buffer_count * info.handle_record_size;
  // The info and handle table must end before the buffer area, and the buffer area's pages must
  // end within the data.
  if (sizeof info + table > info.buffer_area_offset) return false;
  if ((uint64_t)info.buffer_area_offset + pages * ps > s->header->data_size) return false;
  a->max_packet_len = info.max_packet_len;
  a->handle_record_size = info.handle_record_size;
  a->buffer_count = info.buffer_count;
  a->slot_size = info.slot_size;
  a->handle_table = s->data + sizeof info;
  a->buffers = (orbix_dx_buffer_entry *)calloc(info.buffer_count, sizeof(orbix_dx_buffer_entry));
  if (!a->buffers) return false;
  uint8_t *area = s->data + info.buffer_area_offset;
  for (uint32_t j = 0; j < info.buffer_count; j++)
    a->buffers[j].virt = orbix_dx_buffer_address(area, ps, info.slot_size, j);
  return true;
}

// How long a guest waits for its host's answer.
constexpr int kPortTimeoutMs = 10000;

// Loops over partial writes and retries on EINTR. A zero-byte write is reported as EIO.
bool port_write(int fd, const uint8_t *p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// Each read waits up to kPortTimeoutMs, so a reply arriving in pieces can take longer in total. A
// timeout gives ETIMEDOUT and end of file gives EPIPE.
bool port_read(int fd, uint8_t *p, size_t len) {
  while (len > 0) {
    struct pollfd pf = {fd, POLLIN, 0};
    int rc = poll(&pf, 1, kPortTimeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) errno = ETIMEDOUT;
    if (rc <= 0) return false;
    ssize_t n = read(fd, p, len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (n == 0) errno = EPIPE;
      return false;
    }
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// One request over a guest's port; the host's signed answer in *answer.
bool port_exchange(int fd, uint32_t cluster, uint32_t type, uint32_t id, uint32_t mask, uint32_t opcode,
                   int32_t *answer) {
  uint32_t words[6] = {cluster, type, id, mask, opcode, 0};
  uint8_t rq[24], rp[4];
  // The six words are sent little-endian whatever the host order: a cluster id of 5 goes out as
  // bytes 05 00 00 00.
  for (int i = 0; i < 24; i++) rq[i] = (uint8_t)(words[i / 4] >> (8 * (i % 4)));
  if (!port_write(fd, rq, sizeof rq) || !port_read(fd, rp, sizeof rp)) return false;
  *answer = (int32_t)(rp[0] | rp[1] << 8 | rp[2] << 16 | (uint32_t)rp[3] << 24);
  return true;
}

// A lock (137) or unlock (138) over the cluster's channel: 0 or -1.
int channel_request(orbix_dx_attached_cluster *a, uint32_t type, uint32_t id, uint32_t mask, int opcode) {
  // On the host the kernel socket option answers directly. In a guest, a negative answer from the
  // host becomes -1 with errno EBUSY.
  if (!a->guest) return orbix_dx_lock_request(a->channel, a->id, type, id, mask, opcode);
  int32_t answer;
  if (!port_exchange(a->channel, a->id, type, id, mask, (uint32_t)opcode, &answer)) return -1;
  if (answer < 0) {
    errno = EBUSY;
    return -1;
  }
  return 0;
}

void free_attached(orbix_dx_attached_cluster *a) {
  free(a->buffers);
  orbix_dx_free_segment(a->first_segment);
  orbix_dx_free_memory(a->memory);
  // The channel is closed with the call that matches how it was opened: a file descriptor in a
  // guest, a kernel socket on the host.
  if (a->channel >= 0) {
    if (a->guest) close(a->channel);
    else orbix_kr_close(a->channel);
  }
  free(a);
}

// A known id only gains a reference. A new cluster opens its channel, locks the cluster, maps its
// memory and checks its info; any failure frees the record and keeps the errno of the step that
// failed.
orbix_dx_attached_cluster *attach_locked(uint32_t id) {
  if (orbix_dx_attached_cluster *a = find_locked(id)) {
    a->refs++;
    return a;
  }
  auto *a = (orbix_dx_attached_cluster *)calloc(1, sizeof(orbix_dx_attached_cluster));
  if (!a) {
    errno = ENOMEM;
    return nullptr;
  }
  a->id = id;
  a->guest = orbix_dx_in_guest();
  a->channel = a->guest ? open(orbix_dx_guest_port_path(id).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY) : orbix_kr_socket();
  int err = 0;
  if (a->channel < 0) {
    err = errno;
  } else if (channel_request(a, ORBIX_DX_SEG_CLUSTER, 0, 0, ORBIX_DX_OPT_LOCK) != 0) {
    err = errno;
  } else if (!(a->memory = orbix_dx_map_cluster_memory(id))) {
    err = ENOBUFS;
  } else if (!(a->first_segment = orbix_dx_find_segment(a->memory, ORBIX_DX_SEG_CLUSTER, 0)) ||
             !read_cluster_info(a)) {
    err = ENOBUFS;
  }
  if (err) {
    free_attached(a);
    errno = err;
    return nullptr;
  }
  a->refs = 1;
  a->next = g_clusters;
  // New clusters are pushed at the head of the list with a single reference.
  g_clusters = a;
  return a;
}

// Unknown ids are ignored. The last reference unlinks the cluster, frees its mapping, sends the
// unlock and then closes the channel.
void detach_locked(uint32_t id) {
  for (orbix_dx_attached_cluster **p = &g_clusters; *p; p = &(*p)->next) {
    orbix_dx_attached_cluster *a = *p;
    if (a->id != id) continue;
    if (--a->refs > 0) return;
    *p = a->next;
    orbix_dx_free_segment(a->first_segment);
    a->first_segment = nullptr;
    orbix_dx_free_memory(a->memory);
    a->memory = nullptr;
    channel_request(a, ORBIX_DX_SEG_CLUSTER, 0, 0, ORBIX_DX_OPT_UNLOCK);
    free_attached(a);
    return;
  }
}

// Checks an attached queue's control block against its segment.
bool control_ok(orbix_dx_segment *s) {
  // slots must be a power of two of at least 2, with mask equal to slots - 1, and slots * 4 bytes
  // must fit after the control block. 1024 slots need 4096 bytes there.
  if (s->header->data_size < sizeof(orbix_dx_queue_control)) return false;
  auto *c = (orbix_dx_queue_control *)s->data;
  uint32_t n = c->slots;
  if (n < 2 || (n & (n - 1)) || c->mask != n - 1) return false;
  if ((uint64_t)n * 4 > s->header->data_size - sizeof(orbix_dx_queue_control)) return false;
  if (c->batch_mask > c->mask) return false;
  return true;
}

int lock_state(int fd, uint32_t cluster, uint32_t queue, int side) {
  uint32_t bits = 0;
  if (orbix_dx_lock_query(fd, cluster, ORBIX_DX_SEG_QUEUE, queue, &bits) != 0) return -1;
  // Side 1 reads bit 1 and any other side reads bit 0; a failed query gives -1.
  return side == 1 ? (bits >> 1) & 1 : bits & 1;
}

// A guest's host answers a query with the object's lock bits.
int guest_lock_state(orbix_dx_attached_cluster *a, uint32_t queue, int side) {
  int32_t answer;
  if (!port_exchange(a->channel, a->id, ORBIX_DX_SEG_QUEUE, queue, 0, ORBIX_DX_GET_LOCK_STATE, &answer) || answer < 0)
    return -1;
  return side == 1 ? (answer >> 1) & 1 : answer & 1;
}

// Maps 32 bytes of a UIO device's region: its first header, when it has
// the magic and that cluster id.
bool uio_carries(const std::string &path, uint32_t cluster_id, uint64_t *total) {
  // A 32-byte map covers the header fields checked here. *total is set even when the check fails.
  orbix_dx_uio_region *r = orbix_dx_map_uio_region(path.c_str(), 32);
  if (!r) return false;
  auto *h = (orbix_dx_segment_header *)r->base;
  bool ok = h->magic == ORBIX_DX_SEGMENT_MAGIC && h->cluster_id == cluster_id && h->total_size >= 32;
  *total = h->total_size;
  orbix_dx_unmap_uio_region(r);
  if (!ok) errno = ENOBUFS;
  return ok;
}

// The guest's view of a cluster: the region of its UIO device; "auto"
// takes the first /dev/uio<N> that carries the cluster and remembers it.
orbix_dx_memory *map_guest_memory(uint32_t cluster_id) {
  std::string dev = orbix_dx_guest_uio_device();
  uint64_t total = 0;
  if (dev == "auto") {
    // Tries uio0, uio1 and so on. The device found is stored with orbix_dx_set_guest_uio_device
    // for later calls.
    for (uint32_t n = 0;; n++) {
      std::string path = orbix_dx_guest_uio_path(n);
      orbix_dx_uio_region *probe = orbix_dx_map_uio_region(path.c_str(), 32);
      if (!probe) return nullptr;  // the first gap ends the search
      orbix_dx_unmap_uio_region(probe);
      if (uio_carries(path, cluster_id, &total)) {
        dev = path;
        orbix_dx_set_guest_uio_device(path.c_str());
        break;
      }
    }
  } else if (!uio_carries(dev, cluster_id, &total)) {
    return nullptr;
  }
  orbix_dx_uio_region *r = orbix_dx_map_uio_region(dev.c_str(), total);
  if (!r) return nullptr;
  auto *h = (orbix_dx_segment_header *)r->base;
  // The header is checked again on the full mapping, and its size must equal the probed total.
  if (h->magic != ORBIX_DX_SEGMENT_MAGIC || h->cluster_id != cluster_id || h->total_size != total) {
    orbix_dx_unmap_uio_region(r);
    errno = ENOBUFS;
    return nullptr;
  }
  auto *m = (orbix_dx_memory *)calloc(1, sizeof(orbix_dx_memory));
  if (!m) {
    orbix_dx_unmap_uio_region(r);
    errno = ENOMEM;
    return nullptr;
  }
  m->uio = r;
  return m;
}

}  // namespace

int orbix_dx_lock_request(int fd, uint32_t cluster, uint32_t type, uint32_t id, uint32_t mask, int opcode) {
  // The opcode serves both as the socket option number and as a field of the request.
  orbix_dx_vm_request rq = {cluster, type, id, mask, (uint32_t)opcode, 0};
  return orbix_kr_setsockopt(fd, opcode, &rq, sizeof rq);
}

int orbix_dx_lock_query(int fd, uint32_t cluster, uint32_t type, uint32_t id, uint32_t *bits) {
  orbix_dx_vm_request rq = {cluster, type, id, 0, ORBIX_DX_GET_LOCK_STATE, 0};
  socklen_t len = sizeof rq;
  if (orbix_kr_getsockopt(fd, ORBIX_DX_GET_LOCK_STATE, &rq, &len) != 0) return -1;
  *bits = rq.reply;
  return 0;
}

extern "C" {

orbix_dx_memory *orbix_dx_map_cluster_memory(uint32_t cluster_id) {
  if (orbix_dx_in_guest()) return map_guest_memory(cluster_id);
  // On the host the cluster is the hugepage file "orbix_dx_<id>" under the attach mountpoint, and
  // its header must carry the same id.
  char mount[4096];
  snprintf(mount, sizeof mount, "%s", orbix_dx_attach_mountpoint().c_str());
  uint64_t page_size = 0;
  if (orbix_dx_read_hugetlb_info(mount, &page_size, nullptr) != 0) {
    errno = ENOENT;
    return nullptr;
  }
  char name[32];
  snprintf(name, sizeof name, "orbix_dx_%u", cluster_id);
  orbix_dx_hugepage_file *f = orbix_dx_map_existing_file(mount, name, page_size);
  if (!f) return nullptr;
  auto *h = (orbix_dx_segment_header *)f->base;
  if (h->cluster_id != cluster_id) {
    orbix_dx_release_hugepage_file(f);
    errno = ENOBUFS;
    return nullptr;
  }
  auto *m = (orbix_dx_memory *)calloc(1, sizeof(orbix_dx_memory));
  if (!m) {
    orbix_dx_release_hugepage_file(f);
    errno = ENOMEM;
    return nullptr;
  }
  m->file = f;
  return m;
}

orbix_dx_attached_cluster *orbix_dx_ipc_attach_cluster(uint32_t cluster_id) {
  WriteLock g;
  return attach_locked(cluster_id);
}

orbix_dx_attached_cluster *orbix_dx_ipc_find_cluster(uint32_t cluster_id) {
  WriteLock g;
  return find_locked(cluster_id);
}

void orbix_dx_ipc_detach_cluster(uint32_t cluster_id) {
  WriteLock g;
  detach_locked(cluster_id);
}

orbix_dx_queue *orbix_dx_ipc_attach_queue(uint32_t cluster_id, uint32_t queue_id, int mode) {
  // Ids above 65535 are rejected because segments are looked up by a 16-bit id.
  if (queue_id > 0xffff) {
    errno = EINVAL;
    return nullptr;
  }
  WriteLock g;
  orbix_dx_attached_cluster *a = attach_locked(cluster_id);
  if (!a) return nullptr;
  // Mode 1 locks mask 2, and any other mode locks mask 1. These match the bits that lock_state
  // reads for side 1 and for other sides.
  uint32_t mask = mode == 1 ? 2 : 1;
  if (channel_request(a, ORBIX_DX_SEG_QUEUE, queue_id, mask, ORBIX_DX_OPT_LOCK) != 0) {
    int err = errno;
    detach_locked(cluster_id);
    errno = err;
    return nullptr;
  }
  orbix_dx_segment *seg = orbix_dx_find_segment(a->memory, ORBIX_DX_SEG_QUEUE, (uint16_t)queue_id);
  void *mem = nullptr;
  // Any failure here releases the queue lock and drops the cluster reference. The queue struct is
  // 64-byte aligned.
  if (!seg || !control_ok(seg) || posix_memalign(&mem, 64, sizeof(orbix_dx_queue)) != 0) {
    orbix_dx_free_segment(seg);
    channel_request(a, ORBIX_DX_SEG_QUEUE, queue_id, mask, ORBIX_DX_OPT_UNLOCK);
    detach_locked(cluster_id);
    errno = ENOBUFS;
    return nullptr;
  }
  auto *q = (orbix_dx_queue *)memset(mem, 0, sizeof(orbix_dx_queue));
  auto *c = (orbix_dx_queue_control *)seg->data;
  q->buffers = a->buffers;
  q->handle_table = a->handle_table;
  q->handle_record_size = a->handle_record_size;
  q->max_packet_len = a->max_packet_len;
  q->priv = c;
  q->segment = seg;
  orbix_dx_spsc_fill_ops(q);
  q->kind = ORBIX_DX_SPSC_ATTACHED;
  q->id = queue_id;
  q->attached.cluster_id = cluster_id;
  q->attached.buffer_count = a->buffer_count;
  q->mode = mode == 1 ? 1 : 0;
  q->nbuf = a->buffer_count;
  q->slot_size = a->slot_size;
  q->mask = c->mask;
  q->batch_mask = c->batch_mask;
  // Mode 0 puts the consumer one slot behind the published producer index, discarding what was
  // queued. With mask 1023 and prod_pub 5 it starts at 4; with prod_pub 0 it starts at 1023.
  if (q->mode == 0) {
    // What is queued belongs to no one now: start empty.
    uint32_t pub = __atomic_load_n(&c->prod_pub, __ATOMIC_ACQUIRE) & q->mask;
    uint32_t start = pub ? pub - 1 : q->mask;
    __atomic_store_n(&c->cons, start, __ATOMIC_RELAXED);
    __atomic_store_n(&c->cons_pub, start, __ATOMIC_RELEASE);
  }
  // These snapshots are taken after the reset above, so mode 0 caches the emptied indexes.
  q->cached_cons_pub = __atomic_load_n(&c->cons_pub, __ATOMIC_ACQUIRE);
  q->cached_prod_pub = __atomic_load_n(&c->prod_pub, __ATOMIC_ACQUIRE);
  q->base_received = __atomic_load_n(&c->received, __ATOMIC_RELAXED);
  q->base_dropped = __atomic_load_n(&c->dropped, __ATOMIC_RELAXED);
  q->base_sent = __atomic_load_n(&c->sent, __ATOMIC_RELAXED);
  return q;
}

void orbix_dx_ipc_detach_queue(orbix_dx_queue *q) {
  // Only attached queues are handled. The unlock uses the same mask as the attach before the
  // cluster reference is dropped.
  if (!q || q->kind != ORBIX_DX_SPSC_ATTACHED) return;
  WriteLock g;
  orbix_dx_free_segment(q->segment);
  if (orbix_dx_attached_cluster *a = find_locked(q->attached.cluster_id))
    channel_request(a, ORBIX_DX_SEG_QUEUE, q->id, q->mode == 1 ? 2 : 1, ORBIX_DX_OPT_UNLOCK);
  detach_locked(q->attached.cluster_id);
  if (q->filter_active) orbix_free_bpf(&q->filter);
  free(q);
}

orbix_dx_buffer_pool *orbix_dx_ipc_attach_buffer_pool(uint32_t cluster_id, uint32_t pool_id) {
  if (pool_id > 0xffff) {
    errno = EINVAL;
    return nullptr;
  }
  WriteLock g;
  orbix_dx_attached_cluster *a = attach_locked(cluster_id);
  if (!a) return nullptr;
  // Pools always lock mask 1.
  if (channel_request(a, ORBIX_DX_SEG_POOL, pool_id, 1, ORBIX_DX_OPT_LOCK) != 0) {
    int err = errno;
    detach_locked(cluster_id);
    errno = err;
    return nullptr;
  }
  orbix_dx_segment *seg = orbix_dx_find_segment(a->memory, ORBIX_DX_SEG_POOL, (uint16_t)pool_id);
  auto *p = (orbix_dx_buffer_pool *)calloc(1, sizeof(orbix_dx_buffer_pool));
  // The segment must hold at least 8 bytes and bind over the cluster's buffer count.
  if (!seg || !p || seg->header->data_size < 8 || !orbix_dx_pool_bind(p, seg, a->buffer_count)) {
    free(p);
    orbix_dx_free_segment(seg);
    channel_request(a, ORBIX_DX_SEG_POOL, pool_id, 1, ORBIX_DX_OPT_UNLOCK);
    detach_locked(cluster_id);
    errno = ENOBUFS;
    return nullptr;
  }
  p->buffers = a->buffers;
  p->handle_table = a->handle_table;
  p->handle_record_size = a->handle_record_size;
  p->id = pool_id;
  // kind 1 marks an attached pool; detach ignores any other kind.
  p->kind = 1;
  p->cluster_id = cluster_id;
  return p;
}

void orbix_dx_ipc_detach_buffer_pool(orbix_dx_buffer_pool *p) {
  // Only pools marked attached are released; the unlock uses the same mask 1 as the attach.
  if (!p || p->kind != 1) return;
  WriteLock g;
  orbix_dx_free_segment(p->segment);
  if (orbix_dx_attached_cluster *a = find_locked(p->cluster_id))
    channel_request(a, ORBIX_DX_SEG_POOL, p->id, 1, ORBIX_DX_OPT_UNLOCK);
  detach_locked(p->cluster_id);
  free(p);
}

int orbix_dx_ipc_queue_lock_state(uint32_t cluster_id, uint32_t queue_id, int side) {
  WriteLock g;
  // Attaches only for the query, which can mean mapping and locking the cluster, then detaches
  // again.
  orbix_dx_attached_cluster *a = attach_locked(cluster_id);
  if (!a) return -1;
  int rc = a->guest ? guest_lock_state(a, queue_id, side) : lock_state(a->channel, cluster_id, queue_id, side);
  detach_locked(cluster_id);
  return rc;
}

int orbix_dx_cluster_queue_lock_state(orbix_dx_cluster *c, uint32_t queue_id, int side) {
  if (!c) return -1;
  // A locally created cluster is queried through its own control socket.
  return lock_state(c->control_socket, c->id, queue_id, side);
}

int orbix_dx_queue_lock_state(orbix_dx_queue *q, int side) {
  // Attached queues and queues without a cluster get -1.
  if (!q || q->kind == ORBIX_DX_SPSC_ATTACHED || !q->cluster) return -1;
  return orbix_dx_cluster_queue_lock_state(q->cluster, q->id, side);
}

}  // extern "C"
