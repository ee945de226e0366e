/* DX: the zero-copy framework of liborbix.
 *
 * A cluster is one region of hugepage memory, identified by a small integer,
 * that holds a fixed number of equal packet buffers, a handle record per
 * buffer and the control blocks of the queues and buffer pools built on it.
 * Packets never leave this memory: queues, workers and other processes pass
 * buffer indexes. Whoever holds a packet handle owns its buffer; a send or a
 * receive on a queue exchanges the caller's buffer for another one, so a
 * handle given to a queue must not be touched afterwards.
 *
 * Constructors return a handle or NULL with errno; errors are logged to
 * syslog under the identity "DX"; orbix_dx_set_debug() adds debug lines on
 * standard output. Every shared-memory layout below is little-endian.
 */
#ifndef ORBIX_DX_H
#define ORBIX_DX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORBIX_DX_SEGMENT_MAGIC 0xb14c7007u
#define ORBIX_DX_HEADROOM 64u
#define ORBIX_DX_FLAG_POW2 1u /* orbix_dx_create_cluster: memory size rounded up to a power of two */

/* Segment types. */
#define ORBIX_DX_SEG_CLUSTER 0
#define ORBIX_DX_SEG_QUEUE 1
#define ORBIX_DX_SEG_POOL 2

/* ---- Shared-memory records -------------------------------------------- */

/* Header of each segment of a cluster's memory; the first one sits at the
 * start of the mapping and carries the cluster id and the total size. */
typedef struct orbix_dx_segment_header {
  uint32_t magic;
  uint32_t cluster_id;   /* first header only */
  uint16_t type;         /* ORBIX_DX_SEG_* */
  uint16_t id;           /* queue or pool id; 0 for the cluster */
  uint32_t flags;        /* bit 0: another segment follows */
  uint64_t data_size;    /* next header at this header + 32 + data_size */
  uint64_t total_size;   /* first header only */
} orbix_dx_segment_header;

/* First bytes of segment (0, 0); the handle table follows it. */
typedef struct orbix_dx_cluster_info {
  uint32_t buffer_area_offset; /* from the start of the segment's data */
  uint32_t max_packet_len;
  uint32_t handle_record_size;
  uint32_t buffer_count;
  uint32_t page_size;          /* low 32 bits */
  uint32_t slot_size;
} orbix_dx_cluster_info;

/* What a packet handle points at. */
typedef struct orbix_dx_packet_handle {
  uint16_t len;            /* bytes of packet data */
  uint16_t checksum_flags; /* adapter's report, 0 otherwise */
  uint32_t hash;           /* receive hash, 0 when none */
  uint32_t seconds;
  uint32_t nanoseconds;
  uint8_t metadata[];      /* the cluster's metadata length, untouched by the framework */
} orbix_dx_packet_handle;

/* One record per buffer, in the cluster's handle table; a handle is the
 * address of its `handle` member. */
typedef struct orbix_dx_handle_record {
  uint32_t buffer_index;   /* fixed at creation */
  uint16_t data_offset;    /* from the slot start; 64 whenever taken from a LIFO */
  uint16_t extra_holders;  /* further queues holding this buffer (fan-out) */
  orbix_dx_packet_handle handle;
} orbix_dx_handle_record;

/* Lock request of the referee (kernel options 137, 138, 191). */
typedef struct orbix_dx_vm_request {
  uint32_t cluster_id;
  uint32_t type;       /* ORBIX_DX_SEG_* */
  uint32_t object_id;
  uint32_t lock_mask;  /* bit 0 consumer side, bit 1 producer side */
  uint32_t opcode;     /* 137 lock, 138 unlock, 191 query */
  uint32_t reply;      /* lock bits, filled on a query */
} orbix_dx_vm_request;

/* ---- Process-local records -------------------------------------------- */

typedef struct orbix_dx_hugepage_file {
  uint64_t page_size;
  uint32_t page_count;
  int fd;
  char *mountpoint;
  char *file_name;
  uint8_t *base;
  uint64_t *phys; /* per page, filled by orbix_dx_resolve_phys_addrs */
} orbix_dx_hugepage_file;

typedef struct orbix_dx_uio_region {
  uint64_t length;
  int fd;
  char *path;
  uint8_t *base;
} orbix_dx_uio_region;

/* Exactly one of the two mappings is set. */
typedef struct orbix_dx_memory {
  orbix_dx_hugepage_file *file;
  orbix_dx_uio_region *uio;
  uint64_t used; /* bytes taken by segments (creator only) */
} orbix_dx_memory;

/* A handle on one segment; freeing it never frees the segment. */
typedef struct orbix_dx_segment {
  orbix_dx_memory *memory;
  orbix_dx_segment_header *header;
  uint8_t *data;
} orbix_dx_segment;

typedef struct orbix_dx_memory_area {
  void *base;
  uint64_t length;
} orbix_dx_memory_area;

typedef struct orbix_dx_sizing {
  uint64_t bytes;
  uint32_t max_packet_len;
  uint32_t slot_size;
} orbix_dx_sizing;

typedef struct orbix_dx_queue_stats {
  uint64_t received;
  uint64_t sent;
  uint64_t dropped;
} orbix_dx_queue_stats;

typedef struct orbix_dx_timeval {
  uint64_t seconds;
  uint64_t nanoseconds;
} orbix_dx_timeval;

typedef struct orbix_dx_mask128 {
  uint64_t lo; /* out queues 0-63 */
  uint64_t hi; /* out queues 64-127 */
} orbix_dx_mask128;

typedef struct orbix_dx_cluster orbix_dx_cluster;
typedef struct orbix_dx_queue orbix_dx_queue;
typedef struct orbix_dx_buffer_pool orbix_dx_buffer_pool;
typedef struct orbix_dx_attached_cluster orbix_dx_attached_cluster;
typedef struct orbix_dx_multi_queue orbix_dx_multi_queue;
typedef struct orbix_dx_worker orbix_dx_worker;

/* ---- Hugepage memory and segments ------------------------------------- */

orbix_dx_memory *orbix_dx_alloc_hugepages(uint32_t cluster_id, const char *mountpoint, uint64_t bytes);
void orbix_dx_free_memory(orbix_dx_memory *memory);
orbix_dx_segment *orbix_dx_alloc_segment(orbix_dx_memory *memory, uint16_t type, uint16_t id, uint64_t size);
orbix_dx_segment *orbix_dx_find_segment(orbix_dx_memory *memory, uint16_t type, uint16_t id);
void orbix_dx_free_segment(orbix_dx_segment *segment);
uint64_t orbix_dx_virt_to_phys(orbix_dx_memory *memory, const void *address);
orbix_dx_memory_area orbix_dx_memory_range(orbix_dx_memory *memory);
orbix_dx_hugepage_file *orbix_dx_open_hugepage_file(const char *mountpoint, const char *file_name,
                                                    uint32_t page_count, uint64_t page_size);
int orbix_dx_resolve_phys_addrs(orbix_dx_hugepage_file *file);
uint64_t orbix_dx_page_phys_addr(orbix_dx_hugepage_file *file, uint32_t page);
void orbix_dx_release_hugepage_file(orbix_dx_hugepage_file *file);
/* mountpoint: in, the wanted mount ("" for any); out, the one found. The
 * buffer holds at least 4096 bytes. */
int orbix_dx_read_hugetlb_info(char *mountpoint, uint64_t *page_size, uint32_t *free_pages);
uint64_t orbix_dx_parse_size(const char *text);
/* Removes the framework's hugepage files that no process maps; -1 when the
 * directory cannot be read. */
int orbix_dx_remove_stale_hugepage_files(const char *mountpoint);
orbix_dx_uio_region *orbix_dx_map_uio_region(const char *device, uint64_t length);
void orbix_dx_unmap_uio_region(orbix_dx_uio_region *region);
void orbix_dx_set_hugepage_mountpoint(const char *path);
void orbix_dx_set_guest_uio_device(const char *path);
int orbix_dx_in_guest(void);
int orbix_dx_numa_node_of_core(int core);
int orbix_dx_bind_memory_to_node(int node);
void orbix_dx_set_debug(void);

/* ---- Clusters --------------------------------------------------------- */

orbix_dx_cluster *orbix_dx_create_cluster(uint32_t cluster_id, uint32_t max_packet_len, uint32_t metadata_len,
                                          uint32_t buffer_count, int numa_node, const char *mountpoint,
                                          uint32_t flags);
void orbix_dx_destroy_cluster(orbix_dx_cluster *cluster);
int orbix_dx_cluster_sizing(orbix_dx_sizing *out, uint32_t max_packet_len, uint32_t metadata_len,
                            uint32_t buffer_count, uint32_t flags);
int orbix_dx_get_cluster_memory(orbix_dx_cluster *cluster, orbix_dx_memory_area *out);

/* ---- Packet handles and buffer pools ---------------------------------- */

orbix_dx_packet_handle *orbix_dx_get_packet_handle(orbix_dx_cluster *cluster);
void orbix_dx_release_packet_handle(orbix_dx_cluster *cluster, orbix_dx_packet_handle *handle);
uint8_t *orbix_dx_packet_data(orbix_dx_packet_handle *handle, orbix_dx_queue *queue);
uint8_t *orbix_dx_cluster_packet_data(orbix_dx_packet_handle *handle, orbix_dx_cluster *cluster);
orbix_dx_packet_handle *orbix_dx_handle_of_address(const void *address, orbix_dx_cluster *cluster);
uint16_t orbix_dx_packet_strip_head(orbix_dx_packet_handle *handle, uint16_t n);
uint8_t *orbix_dx_packet_pull_head(orbix_dx_packet_handle *handle, orbix_dx_queue *queue, uint16_t n);
uint8_t *orbix_dx_packet_push_head(orbix_dx_packet_handle *handle, orbix_dx_queue *queue, uint16_t n);

orbix_dx_buffer_pool *orbix_dx_create_buffer_pool(orbix_dx_cluster *cluster, uint32_t count, uint32_t pool_id);
orbix_dx_buffer_pool *orbix_dx_create_buffer_pool_auto(orbix_dx_cluster *cluster, uint32_t count);
uint32_t orbix_dx_next_pool_id(orbix_dx_cluster *cluster);
uint32_t orbix_dx_next_common_id(orbix_dx_cluster *cluster);
int orbix_dx_create_queue_and_pool(orbix_dx_cluster *cluster, uint32_t queue_len, uint32_t pool_count,
                                   orbix_dx_queue **queue, orbix_dx_buffer_pool **pool);
orbix_dx_packet_handle *orbix_dx_get_packet_handle_from_pool(orbix_dx_buffer_pool *pool);
void orbix_dx_release_packet_handle_to_pool(orbix_dx_buffer_pool *pool, orbix_dx_packet_handle *handle);
uint32_t orbix_dx_buffer_pool_id(orbix_dx_buffer_pool *pool);

/* ---- Queues ------------------------------------------------------------ */

orbix_dx_queue *orbix_dx_create_queue(orbix_dx_cluster *cluster, uint32_t length, uint32_t queue_id);
orbix_dx_queue *orbix_dx_create_queue_auto(orbix_dx_cluster *cluster, uint32_t length);
uint32_t orbix_dx_next_queue_id(orbix_dx_cluster *cluster);
void orbix_dx_close_queue(orbix_dx_queue *queue);

/* Each calls the queue's operation of the same name; -1 when the queue does
 * not offer it. recv/send replace *handle with the buffer given back. */
int orbix_dx_queue_is_empty(orbix_dx_queue *queue);
int orbix_dx_queue_is_full(orbix_dx_queue *queue);
int orbix_dx_recv_packet(orbix_dx_queue *queue, orbix_dx_packet_handle **handle, uint8_t wait);
int orbix_dx_recv_packet_burst(orbix_dx_queue *queue, orbix_dx_packet_handle **handles, uint32_t max,
                               uint8_t wait);
/* -1 with EMSGSIZE for a packet longer than the queue's max packet length. */
int orbix_dx_send_packet(orbix_dx_queue *queue, orbix_dx_packet_handle **handle, uint8_t flush);
int orbix_dx_send_packet_burst(orbix_dx_queue *queue, orbix_dx_packet_handle **handles, uint32_t count,
                               uint8_t flush);
/* direction 0 releases consumed slots, 1 publishes sent ones. */
void orbix_dx_sync_queue(orbix_dx_queue *queue, int direction);
int orbix_dx_stats(orbix_dx_queue *queue, orbix_dx_queue_stats *stats);
int orbix_dx_set_bpf_filter(orbix_dx_queue *queue, const char *filter);
int orbix_dx_remove_bpf_filter(orbix_dx_queue *queue);
/* A waiting receive on the queue returns 0 at its next poll. */
void orbix_dx_queue_breakloop(orbix_dx_queue *queue);
int orbix_dx_send_packet_get_time(orbix_dx_queue *queue, orbix_dx_packet_handle **handle, uint8_t flush,
                                  orbix_dx_timeval *ts);
int orbix_dx_get_device_clock(orbix_dx_queue *queue, orbix_dx_timeval *ts);
int orbix_dx_set_device_clock(orbix_dx_queue *queue, const orbix_dx_timeval *ts);
int orbix_dx_adjust_device_clock(orbix_dx_queue *queue, const orbix_dx_timeval *offset, uint8_t sign);
int orbix_dx_add_hw_rule(orbix_dx_queue *queue, void *rule);
int orbix_dx_remove_hw_rule(orbix_dx_queue *queue, uint16_t rule_id);
int orbix_dx_set_rss_table(orbix_dx_queue *queue, void *table);

/* ---- Device queues ------------------------------------------------------ */

/* Device flags of orbix_dx_open_device. */
#define ORBIX_DX_DEV_NO_SYMMETRIC_RSS 0x1   /* spread without the symmetric key */
#define ORBIX_DX_DEV_RSS_QUEUE0 0x2         /* all traffic to queue 0 */
#define ORBIX_DX_DEV_SW_TIMESTAMP 0x4
#define ORBIX_DX_DEV_HW_TIMESTAMP 0x8
#define ORBIX_DX_DEV_STRIP_TRAILER 0x10
#define ORBIX_DX_DEV_IXIA 0x20
#define ORBIX_DX_DEV_RSS_UNTOUCHED 0x40
#define ORBIX_DX_DEV_BOTH_DIRECTIONS 0x80
#define ORBIX_DX_DEV_HASH_IP_ONLY 0x100
#define ORBIX_DX_DEV_NO_PROMISC 0x200
#define ORBIX_DX_DEV_KEEP_CRC 0x400
#define ORBIX_DX_DEV_ARISTA_METAWATCH 0x800
#define ORBIX_DX_DEV_KOPT_115_ON 0x1000  /* no open flag 0x1000000 */
#define ORBIX_DX_DEV_KEEP_CLOCK 0x2000

/* An adapter channel as a queue of the cluster: kind 0 receives, 1 sends,
 * 2 neither (a handle for clocks, rules and statistics). The device text is
 * any text orbix_open accepts; a "dx:" adapter ring makes a zero-copy queue
 * that takes one cluster buffer per descriptor (ENOBUFS when the cluster
 * has too few free), any other ring a queue that copies. Errors: EINVAL,
 * ENOTSOCK (the ring did not open), EOPNOTSUPP (socket mode refused),
 * ESOCKTNOSUPPORT (the adapter's buffers exceed the cluster's max packet
 * length), EBUSY (not enabled). Closed by orbix_dx_close_queue or with the
 * cluster. */
orbix_dx_queue *orbix_dx_open_device(orbix_dx_cluster *cluster, const char *device, uint32_t kind, uint32_t flags);

/* ---- Attach from other processes -------------------------------------- */

orbix_dx_attached_cluster *orbix_dx_ipc_attach_cluster(uint32_t cluster_id);
orbix_dx_attached_cluster *orbix_dx_ipc_find_cluster(uint32_t cluster_id);
void orbix_dx_ipc_detach_cluster(uint32_t cluster_id);
/* mode 0 consumer, 1 producer. A consumer starts with the queue empty. */
orbix_dx_queue *orbix_dx_ipc_attach_queue(uint32_t cluster_id, uint32_t queue_id, int mode);
void orbix_dx_ipc_detach_queue(orbix_dx_queue *queue);
orbix_dx_buffer_pool *orbix_dx_ipc_attach_buffer_pool(uint32_t cluster_id, uint32_t pool_id);
void orbix_dx_ipc_detach_buffer_pool(orbix_dx_buffer_pool *pool);
/* 1 taken, 0 free, -1 failure; side 1 producer, any other consumer. */
int orbix_dx_ipc_queue_lock_state(uint32_t cluster_id, uint32_t queue_id, int side);
int orbix_dx_cluster_queue_lock_state(orbix_dx_cluster *cluster, uint32_t queue_id, int side);
int orbix_dx_queue_lock_state(orbix_dx_queue *queue, int side);
orbix_dx_memory *orbix_dx_map_cluster_memory(uint32_t cluster_id);

/* ---- Virtual machines ------------------------------------------------- */

/* Plugs the cluster's memory (ivshmem) and a lock port (virtio-serial) into
 * the running VM behind the QMP socket at qmp_path; the first registration
 * of a cluster starts its shared-memory server. 0, or -1 with errno and
 * nothing left behind in the VM. */
int orbix_dx_vm_register(orbix_dx_cluster *cluster, const char *qmp_path);
/* Starts serving the registered VMs' lock requests; -1 when no VM was
 * registered or the thread cannot start. */
int orbix_dx_vm_start_referee(orbix_dx_cluster *cluster);
/* Disconnects every VM and stops both threads; orbix_dx_destroy_cluster
 * calls it. */
void orbix_dx_vm_teardown(orbix_dx_cluster *cluster);

/* ---- Hashing and small API -------------------------------------------- */

/* Balancer callback form: n is the number of out queues as an integer. */
int orbix_dx_builtin_ip_hash(orbix_dx_packet_handle *handle, orbix_dx_queue *queue, void *n);
uint32_t orbix_dx_hash_ip(orbix_dx_packet_handle *handle, orbix_dx_queue *queue);
uint32_t orbix_dx_hash_5tuple(orbix_dx_packet_handle *handle, orbix_dx_queue *queue);
uint32_t orbix_dx_hash_tunnel(orbix_dx_packet_handle *handle, orbix_dx_queue *queue, uint32_t *tunnel_kind);
uint32_t orbix_dx_hash_gre_inner(orbix_dx_packet_handle *handle, orbix_dx_queue *queue);
const char *orbix_dx_version(void);
uint32_t orbix_dx_cluster_id(orbix_dx_cluster *cluster);
uint32_t orbix_dx_queue_id(orbix_dx_queue *queue);
/* Low 32 bits the max packet length, high 32 bits the metadata length. */
void orbix_dx_queue_lengths(orbix_dx_queue *queue, uint64_t *out);
uint32_t orbix_dx_device_speed(orbix_dx_queue *queue);
uint8_t orbix_dx_device_rx_channels(orbix_dx_queue *queue);
int orbix_dx_set_cluster_name(orbix_dx_cluster *cluster, const char *name);
int orbix_dx_set_cluster_stats(orbix_dx_cluster *cluster, const char *stats);
int orbix_dx_set_device_name(orbix_dx_queue *queue, const char *name);
int orbix_dx_set_device_stats(orbix_dx_queue *queue, const char *stats);

/* ---- Workers ------------------------------------------------------------ */

typedef void (*orbix_dx_idle_cb)(void);
/* 1 keeps the packet. */
typedef int (*orbix_dx_filter_cb)(orbix_dx_packet_handle *handle, orbix_dx_queue *in, void *user);
typedef uint64_t (*orbix_dx_fanout_cb)(orbix_dx_packet_handle *handle, orbix_dx_queue *in, void *user);
typedef orbix_dx_mask128 (*orbix_dx_fanout_wide_cb)(orbix_dx_packet_handle *handle, orbix_dx_queue *in,
                                                    void *user);
/* Out-queue index; negative drops the packet. */
typedef int (*orbix_dx_balance_cb)(orbix_dx_packet_handle *handle, orbix_dx_queue *in, void *user);
typedef void (*orbix_dx_packet_cb)(orbix_dx_packet_handle *handle, orbix_dx_queue *in, void *user);

/* The queues and the multi-queue belong to the caller and must outlive the
 * worker; so must the pool, from which the worker takes its handles. */
orbix_dx_multi_queue *orbix_dx_create_multi_queue(orbix_dx_queue **queues, uint32_t count);
int orbix_dx_multi_queue_send(orbix_dx_multi_queue *mq, orbix_dx_packet_handle **handle, uint64_t mask,
                              uint8_t flush);
int orbix_dx_multi_queue_send_wide(orbix_dx_multi_queue *mq, orbix_dx_packet_handle **handle,
                                   orbix_dx_mask128 mask, uint8_t flush);
orbix_dx_worker *orbix_dx_run_fanout(orbix_dx_queue **in, orbix_dx_multi_queue *out, uint32_t in_count,
                                     orbix_dx_buffer_pool *pool, int burst, orbix_dx_idle_cb idle,
                                     orbix_dx_fanout_cb distribute, void *distribute_data, int active_wait,
                                     int core);
orbix_dx_worker *orbix_dx_run_fanout_filtered(orbix_dx_queue **in, orbix_dx_multi_queue *out, uint32_t in_count,
                                              orbix_dx_buffer_pool *pool, int burst, orbix_dx_idle_cb idle,
                                              orbix_dx_filter_cb filter, void *filter_data,
                                              orbix_dx_fanout_cb distribute, void *distribute_data,
                                              int active_wait, int core);
orbix_dx_worker *orbix_dx_run_fanout_wide(orbix_dx_queue **in, orbix_dx_multi_queue *out, uint32_t in_count,
                                          orbix_dx_buffer_pool *pool, int burst, orbix_dx_idle_cb idle,
                                          orbix_dx_filter_cb filter, void *filter_data,
                                          orbix_dx_fanout_wide_cb distribute, void *distribute_data,
                                          int active_wait, int core);
orbix_dx_worker *orbix_dx_run_balancer(orbix_dx_queue **in, orbix_dx_queue **out, uint32_t in_count,
                                       uint32_t out_count, orbix_dx_buffer_pool *pool, int burst,
                                       orbix_dx_idle_cb idle, orbix_dx_balance_cb distribute,
                                       void *distribute_data, int active_wait, int core);
orbix_dx_worker *orbix_dx_run_balancer_filtered(orbix_dx_queue **in, orbix_dx_queue **out, uint32_t in_count,
                                                uint32_t out_count, orbix_dx_buffer_pool *pool, int burst,
                                                orbix_dx_idle_cb idle, orbix_dx_filter_cb filter,
                                                void *filter_data, orbix_dx_balance_cb distribute,
                                                void *distribute_data, int active_wait, int core);
orbix_dx_worker *orbix_dx_run_time_merger(orbix_dx_queue **in, orbix_dx_queue *out, uint32_t in_count,
                                          orbix_dx_buffer_pool *pool, orbix_dx_idle_cb idle,
                                          orbix_dx_packet_cb per_packet, void *per_packet_data,
                                          int active_wait, int core);
void orbix_dx_kill_worker(orbix_dx_worker *worker);

#ifdef __cplusplus
}
#endif

#endif
