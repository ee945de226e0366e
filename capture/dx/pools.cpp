// Packet handles and buffer pools: taking and returning buffers through the
// cluster's process-local LIFO or through a pool's LIFO in cluster memory,
// the data pointer of a handle and the head operations.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dx_internal.h"
#include "kring_sys.h"

namespace {

// Free operation of pools this process created: releases the segment handle and the pool record;
// per orbix_dx_segment, freeing the handle leaves the segment memory in place.
void free_created_pool(orbix_dx_buffer_pool *p) {
  orbix_dx_free_segment(p->segment);
  free(p);
}

// Pops buffer indexes from the stack whose top is *top until one is below nbuf, resets that
// record's data offset to the headroom and returns its handle; out-of-range indexes are dropped
// rather than pushed back, and nullptr comes back once the stack is empty.
orbix_dx_packet_handle *take_from(uint32_t *top, uint32_t *entries, uint32_t nbuf, uint8_t *table,
                                  uint32_t record_size) {
  while (*top > 0) {
    uint32_t i = entries[--*top];
    if (i >= nbuf) continue;  // a pool in shared memory named no buffer of ours: lost
    auto *h = orbix_dx_handle_at(table, record_size, i);
    orbix_dx_record_of(h)->data_offset = ORBIX_DX_HEADROOM;
    return h;
  }
  return nullptr;
}

}  // namespace

// A pool segment holds word 0 as the top, word 1 as the capacity, then the entries; a capacity
// claiming more entries than fit after those 8 bytes is refused: data_size 48 gives room (48 - 8)
// / 4 = 10, so capacity 11 fails. On false, segment, lifo and nbuf are already set.
bool orbix_dx_pool_bind(orbix_dx_buffer_pool *p, orbix_dx_segment *seg, uint32_t nbuf) {
  p->segment = seg;
  p->lifo = (uint32_t *)seg->data;
  p->nbuf = nbuf;
  uint64_t room = seg->header->data_size >= 8 ? (seg->header->data_size - 8) / 4 : 0;
  uint32_t capacity = p->lifo[1];
  if (capacity > room) return false;
  p->capacity = capacity;
  return true;
}

extern "C" {

// Takes from the cluster's process-local LIFO; nullptr with no cluster or no free buffer.
orbix_dx_packet_handle *orbix_dx_get_packet_handle(orbix_dx_cluster *c) {
  if (!c || c->lifo->top == 0) return nullptr;
  return take_from(&c->lifo->top, c->lifo->entry, c->buffer_count, c->handle_table, c->handle_record_size);
}

// A full LIFO drops the handle without any report.
void orbix_dx_release_packet_handle(orbix_dx_cluster *c, orbix_dx_packet_handle *h) {
  if (!c || !h || c->lifo->top >= c->lifo->capacity) return;
  c->lifo->entry[c->lifo->top++] = orbix_dx_record_of(h)->buffer_index;
}

// The data address is the buffer's base in this queue's mapping plus the record's data offset, so
// it follows every strip, pull and push.
uint8_t *orbix_dx_packet_data(orbix_dx_packet_handle *h, orbix_dx_queue *q) {
  orbix_dx_handle_record *r = orbix_dx_record_of(h);
  return q->buffers[r->buffer_index].virt + r->data_offset;
}

uint8_t *orbix_dx_cluster_packet_data(orbix_dx_packet_handle *h, orbix_dx_cluster *c) {
  orbix_dx_handle_record *r = orbix_dx_record_of(h);
  return c->buffers[r->buffer_index].virt + r->data_offset;
}

// Maps an address inside the cluster's buffer area back to its handle; nullptr below the area, at
// or past the end of the first segment's data, or outside any buffer.
orbix_dx_packet_handle *orbix_dx_handle_of_address(const void *address, orbix_dx_cluster *c) {
  if (!c || !address) return nullptr;
  const uint8_t *a = (const uint8_t *)address;
  const uint8_t *end = c->first_segment->data + c->first_segment->header->data_size;
  if (a < c->buffer_area || a >= end) return nullptr;
  uint64_t off = (uint64_t)(a - c->buffer_area);
  uint64_t in_page = off % c->page_size;
  uint64_t slot = in_page / c->slot_size;
  // The tail of a page past its last whole slot belongs to no buffer.
  if (slot >= c->buffers_per_page) return nullptr;
  // Pages hold buffers_per_page slots each: with page_size 4096, slot_size 1536 and 2 per page,
  // offset 4096 + 1600 gives slot 1 and index 1 * 2 + 1 = 3, while in-page offset 3100 gives slot
  // 2 and nullptr.
  uint64_t index = off / c->page_size * c->buffers_per_page + slot;
  if (index >= c->buffer_count) return nullptr;
  return orbix_dx_handle_at(c->handle_table, c->handle_record_size, (uint32_t)index);
}

// Drops n bytes from the front by moving the offset forward; when n exceeds len nothing changes
// and the length is returned as it was.
uint16_t orbix_dx_packet_strip_head(orbix_dx_packet_handle *h, uint16_t n) {
  if (h->len < n) return h->len;
  orbix_dx_record_of(h)->data_offset += n;
  h->len -= n;
  return h->len;
}

uint8_t *orbix_dx_packet_pull_head(orbix_dx_packet_handle *h, orbix_dx_queue *q, uint16_t n) {
  if (h->len < n) return nullptr;
  orbix_dx_packet_strip_head(h, n);
  return orbix_dx_packet_data(h, q);
}

// Grows the packet into the headroom before its data; a buffer fresh from a LIFO has offset 64, so
// at most 64 bytes can be pushed.
uint8_t *orbix_dx_packet_push_head(orbix_dx_packet_handle *h, orbix_dx_queue *q, uint16_t n) {
  orbix_dx_handle_record *r = orbix_dx_record_of(h);
  if (r->data_offset < n) return nullptr;
  r->data_offset -= n;
  h->len += n;
  return orbix_dx_packet_data(h, q);
}

// A count of 0 becomes 1; the segment takes count * 4 + 8 bytes, and the pool is published through
// the control socket before being linked into the cluster.
orbix_dx_buffer_pool *orbix_dx_create_buffer_pool(orbix_dx_cluster *c, uint32_t count, uint32_t pool_id) {
  if (!c) {
    errno = EINVAL;
    return nullptr;
  }
  if (count == 0) count = 1;
  if (pool_id > 0xffff) {
    errno = EINVAL;
    return nullptr;
  }
  if (c->lifo->top < count) {
    errno = ENOBUFS;
    return nullptr;
  }
  auto *p = (orbix_dx_buffer_pool *)calloc(1, sizeof(orbix_dx_buffer_pool));
  if (!p) {
    errno = ENOMEM;
    return nullptr;
  }
  p->id = pool_id;
  orbix_dx_segment *seg = orbix_dx_alloc_segment(c->memory, ORBIX_DX_SEG_POOL, (uint16_t)pool_id,
                                                 (uint64_t)count * 4 + 8);
  if (!seg) {
    free(p);
    errno = ENOBUFS;
    return nullptr;
  }
  uint32_t *lifo = (uint32_t *)seg->data;
  lifo[0] = 0;
  lifo[1] = count;
  // Popping the cluster's top into the pool reverses the order, so the cluster's topmost buffer
  // lands at the pool's bottom.
  for (uint32_t k = 0; k < count; k++) lifo[2 + lifo[0]++] = c->lifo->entry[--c->lifo->top];
  uint32_t publish[3] = {c->id, ORBIX_DX_SEG_POOL, pool_id};
  if (orbix_kr_setsockopt(c->control_socket, ORBIX_DX_OPT_PUBLISH, publish, sizeof publish) != 0) {
    int err = errno;
    while (lifo[0] > 0 && c->lifo->top < c->lifo->capacity) c->lifo->entry[c->lifo->top++] = lifo[2 + --lifo[0]];
    orbix_dx_free_segment(seg);
    free(p);
    errno = err;
    return nullptr;
  }
  // The capacity word was just written as count and the segment was sized for it, so the check
  // inside cannot fail here.
  orbix_dx_pool_bind(p, seg, c->buffer_count);
  p->handle_record_size = c->handle_record_size;
  p->buffers = c->buffers;
  p->handle_table = c->handle_table;
  p->kind = 0;
  p->free_op = free_created_pool;
  p->next = c->pools;
  c->pools = p;
  // Set even when an explicit pool_id is below the previous next id.
  c->next_pool_id = pool_id + 1;
  return p;
}

uint32_t orbix_dx_next_pool_id(orbix_dx_cluster *c) { return c ? c->next_pool_id : 0; }

orbix_dx_buffer_pool *orbix_dx_create_buffer_pool_auto(orbix_dx_cluster *c, uint32_t count) {
  if (!c) {
    errno = EINVAL;
    return nullptr;
  }
  return orbix_dx_create_buffer_pool(c, count, c->next_pool_id);
}

uint32_t orbix_dx_next_common_id(orbix_dx_cluster *c) {
  if (!c) return 0;
  return c->next_queue_id > c->next_pool_id ? c->next_queue_id : c->next_pool_id;
}

int orbix_dx_create_queue_and_pool(orbix_dx_cluster *c, uint32_t queue_len, uint32_t pool_count,
                                   orbix_dx_queue **queue, orbix_dx_buffer_pool **pool) {
  if (!c) {
    errno = EINVAL;
    return -1;
  }
  // Queue slots are queue_len rounded up to a power of two, at least 32: queue_len 100 gives 128,
  // so 128 plus the pool count must be free before either object is created.
  uint64_t slots = 32;
  while (slots < queue_len) slots <<= 1;
  uint64_t need = slots + (pool_count ? pool_count : 1);
  if (c->lifo->top < need) {
    errno = ENOBUFS;
    return -1;
  }
  // Queue and pool share one id, the larger of the two next ids.
  uint32_t id = orbix_dx_next_common_id(c);
  orbix_dx_queue *q = orbix_dx_create_queue(c, queue_len, id);
  if (!q) return -1;
  orbix_dx_buffer_pool *p = orbix_dx_create_buffer_pool(c, pool_count, id);
  if (!p) return -1;
  if (queue) *queue = q;
  if (pool) *pool = p;
  return 0;
}

orbix_dx_packet_handle *orbix_dx_get_packet_handle_from_pool(orbix_dx_buffer_pool *p) {
  if (!p) return nullptr;
  uint32_t *lifo = p->lifo;
  // Another process may have written the top: never trust it past the capacity.
  if (lifo[0] > p->capacity) lifo[0] = p->capacity;
  return take_from(&lifo[0], lifo + 2, p->nbuf, p->handle_table, p->handle_record_size);
}

void orbix_dx_release_packet_handle_to_pool(orbix_dx_buffer_pool *p, orbix_dx_packet_handle *h) {
  if (!p || !h) return;
  uint32_t *lifo = p->lifo;
  if (lifo[0] >= p->capacity) return;
  // Pushes only below the pool's capacity, so a full pool silently keeps the buffer out.
  lifo[2 + lifo[0]] = orbix_dx_record_of(h)->buffer_index;
  lifo[0]++;
}

uint32_t orbix_dx_buffer_pool_id(orbix_dx_buffer_pool *p) { return p ? p->id : 0; }

}  // extern "C"
