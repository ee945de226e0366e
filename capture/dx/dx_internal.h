/* Inside the zero-copy framework: the process-local objects behind the
 * opaque handles of orbix_dx.h, the queue control block in cluster memory,
 * and helpers shared by its files. Device queues and guest support build on
 * these records too. */
#ifndef ORBIX_DX_INTERNAL_H
#define ORBIX_DX_INTERNAL_H

#include <sys/types.h>
#include <pcap/bpf.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "orbix_dx.h"

/* {physical, virtual} address of one buffer slot's start. Attached clusters
 * leave the physical addresses 0. */
struct orbix_dx_buffer_entry {
  uint64_t phys;
  uint8_t *virt;
};

/* A process-local stack of buffer indexes. */
struct orbix_dx_lifo {
  uint32_t top;
  uint32_t capacity;
  uint32_t entry[];
};

struct orbix_dx_cluster {
  uint32_t id;
  uint32_t max_packet_len;
  uint32_t handle_record_size;
  uint32_t buffer_count;
  uint32_t slot_size;
  orbix_dx_buffer_entry *buffers;
  uint8_t *handle_table;
  orbix_dx_lifo *lifo;
  uint32_t buffers_per_page;
  uint32_t next_queue_id;
  uint32_t next_pool_id;
  orbix_dx_memory *memory;
  orbix_dx_segment *first_segment;
  orbix_dx_queue *queues;
  orbix_dx_buffer_pool *pools;
  orbix_dx_multi_queue *multi_queues;
  void *vm_sharing;
  int control_socket;
  uint8_t *buffer_area;
  uint64_t page_size;
};

/* SPSC control block (segment type 1). The producer writes prod, prod_pub,
 * sent and dropped; the consumer writes cons, cons_pub and received. Each
 * side publishes its index with a release store after the slots it covers,
 * and reads the other side's published index with an acquire load. */
struct orbix_dx_queue_control {
  uint32_t reserved;
  uint32_t slots;
  uint32_t mask;
  uint32_t batch_mask;
  uint8_t pad0[52];
  uint32_t prod;
  uint64_t sent;
  uint64_t dropped;
  uint8_t pad1[44];
  uint32_t prod_pub;
  uint8_t pad2[60];
  uint32_t cons_pub;
  uint8_t pad3[60];
  uint32_t cons;
  uint64_t received;
  uint8_t pad4[48];
  uint32_t slot[];
};
static_assert(offsetof(orbix_dx_queue_control, prod) == 68);
static_assert(offsetof(orbix_dx_queue_control, sent) == 72);
static_assert(offsetof(orbix_dx_queue_control, prod_pub) == 132);
static_assert(offsetof(orbix_dx_queue_control, cons_pub) == 196);
static_assert(offsetof(orbix_dx_queue_control, cons) == 260);
static_assert(offsetof(orbix_dx_queue_control, received) == 264);
static_assert(offsetof(orbix_dx_queue_control, slot) == 320);

enum orbix_dx_queue_kind : uint32_t { ORBIX_DX_SPSC = 0, ORBIX_DX_SPSC_ATTACHED = 1, ORBIX_DX_DEVICE = 2 };

/* The queue object: process-local; its operations are members so that SPSC
 * queues, attached queues and device queues are used alike. A device
 * queue's private record begins with its capture ring (orbix_ring *). */
struct orbix_dx_queue {
  orbix_dx_buffer_entry *buffers;
  uint8_t *handle_table;
  uint32_t handle_record_size;
  uint32_t max_packet_len;
  int (*is_empty)(orbix_dx_queue *);
  int (*recv)(orbix_dx_queue *, orbix_dx_packet_handle **, uint8_t wait);
  int (*is_full)(orbix_dx_queue *);
  int (*send)(orbix_dx_queue *, orbix_dx_packet_handle **, uint8_t flush);
  void *priv;
  union {
    orbix_dx_segment *segment; /* SPSC */
    uint64_t packets_sent;     /* device queue */
  };
  uint64_t sends_failed;
  int (*recv_burst)(orbix_dx_queue *, orbix_dx_packet_handle **, uint32_t max, uint8_t wait);
  int (*send_burst)(orbix_dx_queue *, orbix_dx_packet_handle **, uint32_t count, uint8_t flush);
  void (*sync)(orbix_dx_queue *, int direction);
  int (*send_get_time)(orbix_dx_queue *, orbix_dx_packet_handle **, uint8_t flush, orbix_dx_timeval *);
  int (*get_clock)(orbix_dx_queue *, orbix_dx_timeval *);
  int (*set_clock)(orbix_dx_queue *, const orbix_dx_timeval *);
  int (*adjust_clock)(orbix_dx_queue *, const orbix_dx_timeval *, uint8_t sign);
  int (*stats)(orbix_dx_queue *, orbix_dx_queue_stats *);
  int (*set_filter)(orbix_dx_queue *, const char *);
  int (*remove_filter)(orbix_dx_queue *);
  int (*add_hw_rule)(orbix_dx_queue *, void *);
  int (*remove_hw_rule)(orbix_dx_queue *, uint16_t);
  int (*set_rss_table)(orbix_dx_queue *, void *);
  uint32_t break_loop; /* any thread sets it (atomically); the waiting receiver clears it */
  uint32_t kind;
  uint32_t id;
  uint32_t filter_active;
  struct bpf_program filter;
  uint64_t base_received, base_dropped, base_sent;
  union {
    orbix_dx_cluster *cluster; /* created */
    struct {
      uint32_t cluster_id;
      uint32_t buffer_count;
    } attached;
  };
  union {
    void (*free_op)(orbix_dx_queue *); /* created */
    uint32_t mode;                     /* attached: 0 consumer, 1 producer */
  };
  orbix_dx_queue *next;
  /* Bounds of what shared memory may name: buffer indexes below nbuf, data
   * within slot_size bytes of the slot start. */
  uint32_t nbuf;
  uint32_t slot_size;
  /* The control block's geometry, copied once it has been checked. */
  uint32_t mask;
  uint32_t batch_mask;
  /* Device queue: descriptors whose buffers it records. */
  uint32_t descriptors;
  /* Slots or records that named what they may not, found by the consumer;
   * counted with the drops. */
  uint64_t violations;
  /* Each side's cached copy of the other side's published index, on lines
   * of their own. */
  alignas(64) uint32_t cached_cons_pub;
  alignas(64) uint32_t cached_prod_pub;
};

struct orbix_dx_buffer_pool {
  orbix_dx_buffer_entry *buffers;
  uint8_t *handle_table;
  uint32_t handle_record_size;
  uint32_t id;
  uint32_t *lifo; /* {top, capacity, entries...} in cluster memory */
  orbix_dx_segment *segment;
  uint32_t kind; /* 0 created, 1 attached */
  union {
    void (*free_op)(orbix_dx_buffer_pool *);
    uint32_t cluster_id;
  };
  orbix_dx_buffer_pool *next;
  uint32_t nbuf;
  uint32_t capacity; /* what the segment holds room for */
};

struct orbix_dx_attached_cluster {
  uint32_t id;
  uint32_t refs;
  uint32_t max_packet_len;
  uint32_t handle_record_size;
  uint32_t buffer_count;
  uint32_t slot_size;
  orbix_dx_buffer_entry *buffers;
  uint8_t *handle_table;
  orbix_dx_memory *memory;
  orbix_dx_segment *first_segment;
  int channel;
  orbix_dx_attached_cluster *next;
};

struct orbix_dx_multi_queue {
  void (*free_op)(orbix_dx_multi_queue *);
  uint32_t count;
  orbix_dx_queue **queues;
  orbix_dx_lifo *free_stack;
  uint64_t buffer_table; /* of the first queue */
  uint64_t handle_base;
  uint32_t handle_stride;
  uint32_t attached;
  orbix_dx_multi_queue *next;
};

/* ---- Helpers shared by the framework's files ------------------------- */

/* Kernel option numbers of the referee and the cluster registrations. */
enum {
  ORBIX_DX_OPT_REFEREE = 135,
  ORBIX_DX_OPT_PUBLISH = 136,
  ORBIX_DX_OPT_LOCK = 137,
  ORBIX_DX_OPT_UNLOCK = 138,
  ORBIX_DX_GET_LOCK_STATE = 191,
};

extern int orbix_dx_debug_on;
void orbix_dx_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void orbix_dx_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The microsecond sleep of every waiting loop of the framework. */
void orbix_dx_sleep_1us();

/* A queue object over one buffer of the caller's own memory (no cluster),
 * for running the packet functions on bytes from elsewhere: the buffer has
 * the usual headroom and the record says where the packet starts. */
struct orbix_dx_local_packet {
  orbix_dx_buffer_entry table;
  alignas(64) uint8_t record[64];
  orbix_dx_queue queue;
  void init(uint8_t *buffer) {
    table = {0, buffer};
    queue = {};
    queue.buffers = &table;
    queue.handle_table = record;
    queue.handle_record_size = 64;
    auto *r = (orbix_dx_handle_record *)record;
    *r = {};
    r->data_offset = ORBIX_DX_HEADROOM;
  }
  orbix_dx_packet_handle *handle() { return &((orbix_dx_handle_record *)record)->handle; }
};

inline orbix_dx_handle_record *orbix_dx_record_of(orbix_dx_packet_handle *h) {
  return (orbix_dx_handle_record *)((uint8_t *)h - offsetof(orbix_dx_handle_record, handle));
}
inline orbix_dx_packet_handle *orbix_dx_handle_at(uint8_t *table, uint32_t record_size, uint32_t index) {
  return &((orbix_dx_handle_record *)(table + (size_t)index * record_size))->handle;
}
inline uint32_t orbix_dx_slot_size_for(uint32_t max_packet_len) {
  uint32_t lines = (max_packet_len + 64 + 63) / 64;
  if ((lines & 1) == 0) lines++;
  return lines * 64;
}
inline uint32_t orbix_dx_record_size_for(uint32_t metadata_len) { return (metadata_len + 87) / 64 * 64; }

/* Address of buffer j given the buffer area, the page size and the slot size. */
inline uint8_t *orbix_dx_buffer_address(uint8_t *area, uint64_t page_size, uint32_t slot_size, uint32_t j) {
  uint32_t w = (uint32_t)(page_size / slot_size);
  return area + page_size * (j / w) + (uint64_t)slot_size * (j % w);
}

/* Sampling of a receiving ring: one packet of every n is kept, at a random
 * place in each window of n (the next window starts n - p - 1 + p' packets
 * after the kept one). */
struct orbix_dx_sampler {
  uint32_t skip = 0, window_pos = 0;
  bool started = false;
  bool drop(uint32_t n) {
    if (n <= 1) return false;
    if (!started) {
      window_pos = (uint32_t)rand() % n;
      skip = window_pos;
      started = true;
    }
    if (skip > 0) {
      skip--;
      return true;
    }
    uint32_t p = (uint32_t)rand() % n;
    skip = n - window_pos - 1 + p;
    window_pos = p;
    return false;
  }
};

/* The ring of a device queue (its driver record begins with the owner),
 * null for other queues. */
struct orbix_ring;
inline orbix_ring *orbix_dx_device_ring(orbix_dx_queue *q) {
  if (!q || q->kind != ORBIX_DX_DEVICE || !q->priv) return nullptr;
  return *(orbix_ring **)q->priv;
}

/* The timestamp of a packet a device queue received (see device_queue.cpp);
 * 1 when the packet is not to be delivered. */
struct orbix_ring;
struct orbix_dx_ring_state;
extern "C" int orbix_dx_device_stamp(struct orbix_ring *r, struct orbix_dx_ring_state *s, orbix_dx_packet_handle *h,
                                     uint8_t *data, uint32_t wire, uint32_t room);
/* Reads the timestamp trailer of a received frame of `wire` bytes (its CRC
 * included when the ring keeps it) whose buffer holds `room` bytes from
 * data; *tlen gets the trailer's length. false when there is none or the
 * buffer does not hold it. */
bool orbix_dx_read_trailer(struct orbix_ring *r, uint64_t state[2], int mode, const uint8_t *data, uint32_t wire,
                           uint32_t room, uint8_t *tlen);

/* Fills an SPSC queue object's operations (created and attached alike). */
void orbix_dx_spsc_fill_ops(orbix_dx_queue *q);
/* Fills the process-local half of a pool object over its shared LIFO;
 * false when the LIFO's own fields cannot be trusted. */
bool orbix_dx_pool_bind(orbix_dx_buffer_pool *p, orbix_dx_segment *seg, uint32_t nbuf);

/* Hugepage info with file paths under a root prefix (tests feed their own
 * /proc/meminfo and /proc/mounts this way); "" is the real system. */
int orbix_dx_read_hugetlb_info_at(const std::string &root, char *mountpoint, uint64_t *page_size,
                                  uint32_t *free_pages);
int orbix_dx_numa_node_of_core_at(const std::string &root, int core);
int orbix_dx_numa_node_count_at(const std::string &root);
/* Stale-file clean-up with /proc under root. */
int orbix_dx_remove_stale_files_at(const std::string &proc_root, const char *mountpoint);
/* Whether a file name is one of the framework's hugepage files. */
bool orbix_dx_is_framework_file(const char *name);
/* The process-wide attach mountpoint ("" = first hugetlbfs mount). */
std::string orbix_dx_attach_mountpoint();
/* Maps an existing hugepage file whole (never creates it). */
orbix_dx_hugepage_file *orbix_dx_map_existing_file(const char *mountpoint, const char *name, uint64_t page_size);

/* The referee over a kernel capture socket. */
int orbix_dx_lock_request(int fd, uint32_t cluster, uint32_t type, uint32_t id, uint32_t mask, int opcode);
int orbix_dx_lock_query(int fd, uint32_t cluster, uint32_t type, uint32_t id, uint32_t *bits);

#endif
