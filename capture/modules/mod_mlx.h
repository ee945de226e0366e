// Inside the "mlx" capture module: the bound verbs libraries, the shared
// device record and its queues, and what its two files share (mod_mlx.cpp:
// devices, queues, receive, send, statistics; mod_mlx_flow.cpp: steering
// flows, default action, hardware rules and filters).
//
// Nothing here links the verbs libraries: every call goes through the
// pointers bound at run time, or through the operation tables of the
// objects the library handed out (what the header's inline wrappers use).
#ifndef ORBIX_MOD_MLX_H
#define ORBIX_MOD_MLX_H

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>
#include <pthread.h>

#include <cstdint>

#include "orbix_internal.h"
#include "orbix_modules.h"
#include "tressel.h"

// Called through the bound pointers only.
#undef ibv_reg_mr
#undef ibv_query_port

#define MLX_IBV_SYMBOLS(X)                                                                                   \
  X(ibv_create_qp) X(ibv_destroy_qp) X(ibv_modify_qp) X(ibv_get_device_index) X(ibv_dereg_mr)                \
  X(ibv_create_cq) X(ibv_destroy_cq) X(ibv_get_device_list) X(ibv_free_device_list) X(ibv_get_device_name)  \
  X(ibv_open_device) X(ibv_close_device) X(ibv_alloc_pd) X(ibv_dealloc_pd) X(ibv_query_gid) X(ibv_reg_mr)    \
  X(ibv_query_port) X(ibv_destroy_comp_channel) X(ibv_query_device)
#define MLX_DV_SYMBOLS(X) X(mlx5dv_create_cq) X(mlx5dv_init_obj) X(mlx5dv_get_clock_info) X(mlx5dv_query_device)

struct MlxApi {
#define MLX_FIELD(name) decltype(&::name) name = nullptr;
  MLX_IBV_SYMBOLS(MLX_FIELD)
  MLX_DV_SYMBOLS(MLX_FIELD)
#undef MLX_FIELD
};
// Written once by the binding, before it reports the libraries bound.
extern MlxApi mlx;

constexpr uint32_t kMlxMaxQueues = 64;
constexpr uint32_t kMlxHashQps = 7;
constexpr uint32_t kMlxCatchAll = 6;
constexpr uint32_t kMlxRuleIds = 65536;
// Asks add_hw_rule to choose an id; never an id itself.
constexpr uint16_t kMlxChooseId = 0xFFFF;
constexpr uint32_t kMlxTxIdBase = 0x40000000;
constexpr uint32_t kMlxChain = 16;
constexpr uint32_t kMlxCqeSize = 64;

// One receive/transmit queue of a device. The receive fields belong to the
// ring that holds the queue; the device builds and tears them down.
struct orbix_mlx_queue {
  // Receive.
  uint8_t *rx_base;
  uint32_t buf_size;
  uint32_t log_rx;          // log2 of the receive descriptors
  uint32_t log_cq;          // log2 of the completion entries
  uint8_t doorbell_pending;
  uint32_t cq_ci;           // completion consumer index
  uint32_t wq_pi;           // work-queue producer index
  uint32_t wq_num;
  uint8_t *cq_ring;
  uint8_t *wq_ring;
  volatile uint32_t *cq_db;
  volatile uint32_t *wq_db;
  struct ibv_cq *cq;
  struct ibv_wq *wq;
  struct ibv_recv_wr *rx_wr;
  struct ibv_sge *rx_sg;
  uint64_t packets, bytes;
  uint64_t bad_completions;  // error or impossible byte count: consumed, counted as drops
  struct mlx5dv_clock_info clock;
  // Transmit.
  uint8_t *tx_base;
  uint32_t tx_size;
  uint16_t watermark;
  struct ibv_send_wr *sr;
  struct ibv_sge *sr_sg;
  uint32_t tx_next;
  uint32_t tx_done;          // slot last reported complete
  struct ibv_send_wr *chain_head, *chain_tail;
  struct ibv_cq *tx_cq;
  struct ibv_qp *tx_qp;
  uint64_t post_failures;
  struct ibv_wc wc[kMlxChain];
};

struct orbix_mlx_device {
  uint32_t port;
  uint32_t rx_size, tx_size;
  uint16_t watermark;
  uint16_t mtu;
  uint32_t buf_size;
  struct ibv_rwq_ind_table *ind_table;
  uint32_t max_ind_table;
  struct ibv_qp *hash_qp[kMlxHashQps];
  struct ibv_flow *promisc_flow[kMlxHashQps], *mac_flow[kMlxHashQps], *bcast_flow[kMlxHashQps];
  orbix_mlx_queue queue[kMlxMaxQueues];
  uint32_t queues;
  uint32_t if_rx_queues;
  uint64_t drop_acc, drop_base;
  int stats_fd;
  int discards_index;
  uint32_t stats_count;
  uint64_t *stats_buf;
  struct ibv_context *ctx;
  struct ibv_pd *pd;
  struct ibv_device *dev;
  struct ibv_device **list;
  uint8_t mac[6];
  char ifname[16];
  char ibdev[64];
  uint8_t *rx_area, *tx_area;
  size_t rx_area_len, tx_area_len;
  struct ibv_mr *rx_mr, *tx_mr;
  uint64_t in_use;
  int open_rings, enabled_rings;
  pthread_mutex_t mu;
  // Steering.
  int default_action;  // 0 pass, 1 drop: what the device flows say now
  tressel_rule *pending;
  int pending_all_negated;
  uint32_t next_rule_id;
  struct ibv_flow **rule_flow;  // kMlxRuleIds entries, by rule id
  orbix_mlx_device *next;
};

// The ring's private state.
struct MlxRing {
  orbix_mlx_device *dev;
  uint32_t queue;
  bool enabled;  // counted in the device's enabled rings
};

inline MlxRing *mlx_ring(orbix_ring *r) { return static_cast<MlxRing *>(r->module_private); }
inline orbix_mlx_device *mlx_device(orbix_ring *r) { return mlx_ring(r) ? mlx_ring(r)->dev : nullptr; }

// Process-wide switches set by the opens.
extern int g_mlx_sniffer;
extern bool g_mlx_hw_debug;  // "[Mellanox]" lines
extern bool g_mlx_debug;     // "[MLX]" lines

// The wrappers rdma-core makes inline, over the context's extended
// operations; reaching a real symbol only through the bound pointers.
struct ibv_qp *mlx_create_qp_ex(struct ibv_context *ctx, struct ibv_qp_init_attr_ex *attr);
int mlx_query_device_ex(struct ibv_context *ctx, struct ibv_device_attr_ex *attr);

// ---- steering (mod_mlx_flow.cpp) ----
// The flows of a new device: promiscuous, or MAC and broadcast. 0 or -1.
int mlx_initial_flows(orbix_mlx_device *d, bool promisc);
// Destroys every flow and forgets the pending rules (teardown).
void mlx_destroy_all_flows(orbix_mlx_device *d);
// Installs the pending filter rules, if any: 0 or -1.
int orbix_mod_mlx_apply_filter_rules(orbix_mlx_device *d);
bool mlx_single_queue(const orbix_mlx_device *d);

extern "C" {
int orbix_mod_mlx_set_hw_default_action(orbix_ring *r, int action);
int orbix_mod_mlx_default_action(orbix_mlx_device *d, int action);
int orbix_mod_mlx_add_hw_rule(orbix_mlx_device *d, orbix_hw_rule *rule);
int orbix_mod_mlx_add_hw_rule_slot(orbix_ring *r, orbix_hw_rule *rule);
int orbix_mod_mlx_remove_hw_rule(orbix_ring *r, uint16_t id);
int orbix_mod_mlx_set_bpf(orbix_ring *r, const char *text);
int orbix_mod_mlx_enable_promisc(orbix_mlx_device *d);
void orbix_mod_mlx_remove_promisc_flows(orbix_mlx_device *d);
void orbix_mod_mlx_remove_mac_flows(orbix_mlx_device *d);

// ---- queue level, in memory (also used by tests and the benchmark) ----
// The next ready completion of the queue: 1 with its data, byte count
// without FCS, RSS hash and device timestamp; 0 when none is ready. Bad
// completions met on the way are consumed, counted and their buffers
// returned. The previous packet's buffer goes back first.
int orbix_mod_mlx_rx_next(orbix_mlx_queue *q, const uint8_t **data, uint32_t *len, uint32_t *hash, uint64_t *ts);
// 1 when a completion is ready (bad ones are consumed on the way).
int orbix_mod_mlx_rx_ready(orbix_mlx_queue *q);
// Queues one frame for sending; the chain goes out every 16 frames and at
// the end of the ring. 0, -1 with EAGAIN when the ring is full after
// reaping, -2 with EMSGSIZE when the frame does not fit a slot.
int orbix_mod_mlx_tx_queue(orbix_mlx_queue *q, const void *data, uint32_t len);
// Posts the pending chain: 0, or -1 when the post failed.
int orbix_mod_mlx_tx_post(orbix_mlx_queue *q);
// Reaps transmit completions.
void orbix_mod_mlx_tx_reap(orbix_mlx_queue *q);
}

#endif
