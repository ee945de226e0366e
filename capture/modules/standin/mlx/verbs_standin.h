// The objects of the stand-in verbs provider, shared by its two libraries:
// libibverbs.so (devices, contexts, queues, flows; the adapter thread) and
// libmlx5.so (direct access to completion and receive rings), which reaches
// them through the verbs_standin_* entry points below.
#ifndef VERBS_STANDIN_H
#define VERBS_STANDIN_H

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>

#include <cstdint>

extern "C" {
// 0, or an errno value.
__attribute__((visibility("default"))) int verbs_standin_cq_layout(struct ibv_cq *cq, struct mlx5dv_cq *out);
__attribute__((visibility("default"))) int verbs_standin_wq_layout(struct ibv_wq *wq, struct mlx5dv_rwq *out);
__attribute__((visibility("default"))) int verbs_standin_clock(struct ibv_context *ctx, struct mlx5dv_clock_info *out);
// A completion queue with its 64-byte entries in memory, or null.
__attribute__((visibility("default"))) struct ibv_cq_ex *verbs_standin_create_ring_cq(struct ibv_context *ctx,
                                                                                      uint32_t entries);
}

#endif
