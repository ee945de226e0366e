// libmlx5.so of the stand-in verbs provider: the direct-verbs calls, over
// the objects of the stand-in libibverbs.so.
#include <cerrno>
#include <cstring>

#include "verbs_standin.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT struct ibv_cq_ex *mlx5dv_create_cq(struct ibv_context *context, struct ibv_cq_init_attr_ex *cq_attr,
                                          struct mlx5dv_cq_init_attr *mlx5_cq_attr) {
  if (!context || !cq_attr) {
    errno = EINVAL;
    return nullptr;
  }
  // Compressed or padded entries are not offered: 64-byte entries only.
  if (mlx5_cq_attr && mlx5_cq_attr->comp_mask) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return verbs_standin_create_ring_cq(context, cq_attr->cqe);
}

EXPORT int mlx5dv_init_obj(struct mlx5dv_obj *obj, uint64_t obj_type) {
  if (!obj) return EINVAL;
  // Any bit other than CQ or RWQ rejects the whole call before either output is filled.
  if (obj_type & ~(uint64_t)(MLX5DV_OBJ_CQ | MLX5DV_OBJ_RWQ)) return EOPNOTSUPP;
  if (obj_type & MLX5DV_OBJ_CQ) {
    // The CQ layout is filled first, and its failure returns before the RWQ is looked at.
    int rc = verbs_standin_cq_layout(obj->cq.in, obj->cq.out);
    if (rc) return rc;
  }
  if (obj_type & MLX5DV_OBJ_RWQ) return verbs_standin_wq_layout(obj->rwq.in, obj->rwq.out);
  return 0;
}

EXPORT int mlx5dv_get_clock_info(struct ibv_context *context, struct mlx5dv_clock_info *clock_info) {
  return verbs_standin_clock(context, clock_info);
}

EXPORT int mlx5dv_query_device(struct ibv_context *ctx_in, struct mlx5dv_context *attrs_out) {
  if (!ctx_in || !attrs_out) return EINVAL;
  // Zeroing leaves every capability and flag field cleared, so only the version is reported.
  memset(attrs_out, 0, sizeof *attrs_out);
  attrs_out->version = 1;
  return 0;
}
