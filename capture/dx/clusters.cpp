// Clusters: sizing, creation and destruction of the hugepage region that
// holds a cluster's buffers, handle records and the control blocks of its
// queues and pools, and its registration with the kernel's referee.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dx_internal.h"
#include "kring_sys.h"

namespace {

// Granule for the buffer pages and for the rounding of the handle table in the sizing below.
constexpr uint64_t k2MiB = 2ull << 20;
constexpr int kPolicyNodes = 1024;

// Smallest multiple of `to` that is not below v, e.g. roundup(100, 64) = 128; `to` must be
// non-zero.
uint64_t roundup(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// Smallest power of two not below v; 0 and 1 both give 1, and 3 MiB gives 4 MiB.
uint64_t next_pow2(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// The calling thread's memory policy, put back after a creation that bound
// it to a node.
struct SavedPolicy {
  int mode = 0;
  // Holds one bit per node, kPolicyNodes bits in all.
  unsigned long mask[kPolicyNodes / (8 * sizeof(unsigned long))] = {};
  bool saved = false;
  void save() {
    // saved is true only when the query succeeds, so restore does nothing after a failed save or
    // when save was never called.
    saved = syscall(SYS_get_mempolicy, &mode, mask, kPolicyNodes + 1, nullptr, 0ul) == 0;
  }
  void restore() {
    // Mode 0 is put back with no mask and a zero node count.
    if (saved) syscall(SYS_set_mempolicy, mode, mode == 0 ? nullptr : mask, mode == 0 ? 0 : kPolicyNodes + 1);
  }
};

// The record, its memory and its socket; closing the socket drops every
// registration the cluster made.
void release(orbix_dx_cluster *c) {
  // Also runs on a partly built record from fail, so every field it touches is either set or still
  // at its calloc zero or -1 value.
  free(c->lifo);
  free(c->buffers);
  orbix_dx_free_segment(c->first_segment);
  orbix_dx_free_memory(c->memory);
  if (c->control_socket >= 0) orbix_kr_close(c->control_socket);
  free(c);
}

// errno is set after release, so the frees and the close inside it cannot overwrite the code the
// caller sees.
orbix_dx_cluster *fail(orbix_dx_cluster *c, const char *msg, int err) {
  if (msg) orbix_dx_log("%s", msg);
  if (c) release(c);
  errno = err;
  return nullptr;
}

}  // namespace

extern "C" {

// Worked case: slot 2048 and 1000 buffers give m = 1024 buffers per 2 MiB page, t = 1 page, n =
// 1024, so bytes = 2 MiB + 1024*384 + roundup(1024*h + 64, 2 MiB). A slot over 2 MiB gives m = 1.
// out may be null, and the result is always 0.
int orbix_dx_cluster_sizing(orbix_dx_sizing *out, uint32_t max_packet_len, uint32_t metadata_len,
                            uint32_t buffer_count, uint32_t flags) {
  uint32_t slot = orbix_dx_slot_size_for(max_packet_len);
  // Fewer than 32 buffers are raised to 32; orbix_dx_create_cluster applies the same floor, so
  // both sizes agree.
  uint64_t n_req = buffer_count < 32 ? 32 : buffer_count;
  uint64_t m = k2MiB / (slot < k2MiB ? slot : k2MiB);
  uint64_t t = (n_req + m - 1) / m;
  uint64_t n = m * t;
  uint64_t h = orbix_dx_record_size_for(metadata_len);
  uint64_t bytes = t * k2MiB + n * 384 + roundup(n * h + 64, k2MiB);
  orbix_dx_debug("%u %u-byte (%u-byte) buffers requested\n", (unsigned)n_req, max_packet_len, slot);
  if (flags & ORBIX_DX_FLAG_POW2) {
    orbix_dx_debug("Rounding up %ju bytes of memory to pow of 2\n", (uintmax_t)bytes);
    bytes = next_pow2(bytes);
  }
  orbix_dx_debug("%ju MBytes approximated memory required\n", (uintmax_t)(bytes >> 20));
  if (out) {
    out->bytes = bytes;
    out->max_packet_len = max_packet_len;
    out->slot_size = slot;
  }
  return 0;
}

orbix_dx_cluster *orbix_dx_create_cluster(uint32_t cluster_id, uint32_t max_packet_len, uint32_t metadata_len,
                                          uint32_t buffer_count, int numa_node, const char *mountpoint,
                                          uint32_t flags) {
  // Handle records hold 16-bit lengths and offsets.
  if (max_packet_len == 0 || max_packet_len > 65535 - ORBIX_DX_HEADROOM || metadata_len > 65535) {
    errno = EINVAL;
    return nullptr;
  }
  // calloc zeroes every pointer, so release can run at any failure below.
  auto *c = (orbix_dx_cluster *)calloc(1, sizeof(orbix_dx_cluster));
  if (!c) return fail(nullptr, "handle memory allocation failure", ENOMEM);
  // Set before the first fail, so release does not close descriptor 0.
  c->control_socket = -1;
  c->id = cluster_id;
  c->max_packet_len = max_packet_len;
  c->slot_size = orbix_dx_slot_size_for(max_packet_len);
  c->handle_record_size = orbix_dx_record_size_for(metadata_len);
  uint32_t n = buffer_count < 32 ? 32 : buffer_count;
  c->buffer_count = n;

  SavedPolicy policy;
  // Binding happens only when a node is asked for and the node count query reports at least one
  // node.
  if (numa_node >= 0 && orbix_dx_numa_node_count_at("") >= 1) {
    policy.save();
    orbix_dx_bind_memory_to_node(numa_node);
  }
  // The guard runs on every return from here on, fail paths included, so the thread's memory
  // policy is put back.
  struct Restore {
    SavedPolicy &p;
    ~Restore() { p.restore(); }
  } restore{policy};

  c->control_socket = orbix_kr_socket();
  if (c->control_socket < 0) return fail(c, "unable to open ORBIX socket", ENOTSOCK);
  uint32_t referee[2] = {cluster_id, 0};
  if (orbix_kr_setsockopt(c->control_socket, ORBIX_DX_OPT_REFEREE, referee, sizeof referee) != 0)
    return fail(c, "unable to create cluster referee", ENOTSOCK);
  // The second word is checked after the call, and a non-zero value is refused as recovery.
  if (referee[1] != 0) return fail(c, "cluster recovery not supported", EOPNOTSUPP);

  orbix_dx_sizing sz;
  orbix_dx_cluster_sizing(&sz, max_packet_len, metadata_len, n, flags);
  c->memory = orbix_dx_alloc_hugepages(cluster_id, mountpoint, sz.bytes);
  if (!c->memory) return fail(c, "unable allocate hugepages from mountpoint", ENOBUFS);

  uint64_t ps = c->memory->file->page_size;
  c->page_size = ps;
  // A slot must fit in one page of the hugepage file.
  if (c->slot_size > ps) return fail(c, "unable allocate buffers", ENOBUFS);
  // Buffer count is rounded up to whole pages: 2 MiB pages, slot 2048 and n = 1000 give w = 1024,
  // pages = 1, count = 1024.
  uint32_t w = (uint32_t)(ps / c->slot_size);
  uint64_t pages = ((uint64_t)n + w - 1) / w;
  if (pages * w > UINT32_MAX) return fail(c, "unable allocate buffers", ENOBUFS);
  c->buffer_count = (uint32_t)(pages * w);
  c->buffers_per_page = w;
  uint32_t count = c->buffer_count;

  c->buffers = (orbix_dx_buffer_entry *)calloc(count, sizeof(orbix_dx_buffer_entry));
  if (!c->buffers) return fail(c, "unable allocate buffers", ENOBUFS);
  uint64_t table = (uint64_t)count * c->handle_record_size;
  // Buffer area offset: handle table, info header and 32 bytes, rounded to 64 and then to 2 MiB,
  // minus 32. A 65536-byte table with a small header gives 2097152 - 32 = 2097120.
  uint64_t d = roundup(roundup(table + sizeof(orbix_dx_cluster_info) + 32, 64), k2MiB) - 32;
  c->first_segment = orbix_dx_alloc_segment(c->memory, ORBIX_DX_SEG_CLUSTER, 0, d + pages * ps);
  // d is checked against 32 bits because buffer_area_offset is 32-bit; the check comes after the
  // allocation, and fail releases the segment.
  if (!c->first_segment || d > UINT32_MAX) return fail(c, "unable allocate buffers", ENOBUFS);
  auto *info = (orbix_dx_cluster_info *)c->first_segment->data;
  info->buffer_area_offset = (uint32_t)d;
  info->max_packet_len = max_packet_len;
  info->handle_record_size = c->handle_record_size;
  info->buffer_count = count;
  info->page_size = (uint32_t)ps;
  info->slot_size = c->slot_size;
  c->handle_table = c->first_segment->data + sizeof(orbix_dx_cluster_info);
  c->buffer_area = c->first_segment->data + d;

  for (uint32_t j = 0; j < count; j++) {
    uint8_t *va = orbix_dx_buffer_address(c->buffer_area, ps, c->slot_size, j);
    c->buffers[j].virt = va;
    c->buffers[j].phys = orbix_dx_virt_to_phys(c->memory, va);
    // A zero physical address is taken as failure for that buffer.
    if (c->buffers[j].phys == 0) return fail(c, "unable allocate buffers", ENOBUFS);
  }

  c->lifo = (orbix_dx_lifo *)malloc(sizeof(orbix_dx_lifo) + (size_t)count * sizeof(uint32_t));
  if (!c->lifo) return fail(c, "lifo memory allocation failure", ENOMEM);
  // Each record starts out owning the buffer of its own index. The LIFO is filled in reverse, so
  // entry[count-1] = 0 and pops from top = count hand out 0, 1, 2, …
  memset(c->handle_table, 0, table);
  for (uint32_t i = 0; i < count; i++) {
    ((orbix_dx_handle_record *)(c->handle_table + (size_t)i * c->handle_record_size))->buffer_index = i;
    c->lifo->entry[i] = count - 1 - i;
  }
  c->lifo->capacity = count;
  c->lifo->top = count;

  uint32_t publish[3] = {cluster_id, ORBIX_DX_SEG_CLUSTER, 0};
  if (orbix_kr_setsockopt(c->control_socket, ORBIX_DX_OPT_PUBLISH, publish, sizeof publish) != 0)
    return fail(c, "unable publish cluster object", ENOTSOCK);
  char name[64];
  snprintf(name, sizeof name, "orbix-dx-cluster-%d", (int)cluster_id);
  // The result is not checked, so creation succeeds whatever this call returns.
  orbix_kr_setsockopt(c->control_socket, 110, name, (socklen_t)strlen(name));
  return c;
}

// Null is ignored.
void orbix_dx_destroy_cluster(orbix_dx_cluster *c) {
  if (!c) return;
  // VMs go first: their threads read the memory and the control socket.
  if (c->vm_sharing) orbix_dx_vm_teardown(c);
  // The list head is advanced before free_op, because free_op may free m. Queues and pools go
  // before release because a device queue's free_op hands its buffers back to c->lifo, which
  // release frees.
  while (orbix_dx_multi_queue *m = c->multi_queues) {
    c->multi_queues = m->next;
    if (m->free_op) m->free_op(m);
  }
  while (orbix_dx_queue *q = c->queues) {
    c->queues = q->next;
    if (q->free_op) q->free_op(q);
  }
  while (orbix_dx_buffer_pool *p = c->pools) {
    c->pools = p->next;
    if (p->free_op) p->free_op(p);
  }
  release(c);
}

int orbix_dx_get_cluster_memory(orbix_dx_cluster *c, orbix_dx_memory_area *out) {
  if (!c || !out) return -1;
  *out = orbix_dx_memory_range(c->memory);
  // -1 for a null argument or for a zero-length range.
  return out->length == 0 ? -1 : 0;
}

// 0 for a null cluster.
uint32_t orbix_dx_cluster_id(orbix_dx_cluster *c) { return c ? c->id : 0; }

}  // extern "C"
