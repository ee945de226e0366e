// Anomaly scores over feature vectors: an isolation forest with random
// hyperplane splits, a learned similarity set and the Mahalanobis distance.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lumo_private.h"

namespace {

// Each tree is built over all rows, with no sampling.
constexpr int kTrees = 100;
// Nodes deeper than this become leaves, so a leaf depth is at most 10.
constexpr int kMaxDepth = 9;

// An inner node sends a point left when its dot product with normal is below intercept; leaves
// have no normal and no children.
struct IfNode {
  double *normal;
  double intercept;
  IfNode *left, *right;
  uint8_t leaf;
  uint8_t depth;
};

}  // namespace

struct lumo_iforest {
  IfNode *roots[kTrees];
  int n;
  // Only an estimate, added to as nodes are built, of the memory the trees use.
  int bytes;
  uint16_t d;
};

namespace {

double dot(const double *a, const double *b, uint16_t d) {
  double s = 0;
  for (uint16_t i = 0; i < d; i++) s += a[i] * b[i];
  return s;
}

// Uses the process-wide rand, so the trees depend on how the caller seeded it; the result lies in
// [0, 1] when RAND_MAX is 2147483647.
double uniform() { return static_cast<double>(std::rand()) / 2147483647.0; }

void free_tree(IfNode *n) {
  if (!n) return;
  free_tree(n->left);
  free_tree(n->right);
  lumo_free(n->normal);
  lumo_free(n);
}

// Each node partitions its rows into a fresh array for its children.
IfNode *build(lumo_iforest *f, double **rows, int n, int depth, bool &failed) {
  auto *node = static_cast<IfNode *>(lumo_calloc(1, sizeof(IfNode)));
  if (!node) {
    failed = true;
    return nullptr;
  }
  node->depth = static_cast<uint8_t>(depth);
  f->bytes += f->d * 8 + 40;
  // Zero or one row also makes a leaf.
  if (depth > kMaxDepth || n < 2) {
    node->leaf = 1;
    return node;
  }
  node->normal = static_cast<double *>(lumo_malloc(sizeof(double) * f->d));
  auto *proj = static_cast<double *>(lumo_malloc(sizeof(double) * n));
  auto *split = static_cast<double **>(lumo_malloc(sizeof(double *) * n));
  if (!node->normal || !proj || !split) {
    lumo_free(proj);
    lumo_free(split);
    free_tree(node);
    failed = true;
    return nullptr;
  }
  f->bytes += n * 8;
  for (uint16_t i = 0; i < f->d; i++) node->normal[i] = uniform() * 2 - 1;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int i = 0; i < n; i++) {
    proj[i] = dot(rows[i], node->normal, f->d);
    lo = std::fmin(lo, proj[i]);
    hi = std::fmax(hi, proj[i]);
  }
  // When all projections are equal the intercept equals them, every row goes right, and the split
  // repeats until the depth limit.
  node->intercept = uniform() * (hi - lo) + lo;
  // Rows below the intercept fill split from the front and the others from the back, in reverse
  // order, starting at split + nr.
  int nl = 0, nr = n;
  for (int i = 0; i < n; i++) {
    if (proj[i] < node->intercept) split[nl++] = rows[i];
    else split[--nr] = rows[i];
  }
  lumo_free(proj);
  node->left = build(f, split, nl, depth + 1, failed);
  // The right child is built only if the left one succeeded; any failure frees this whole subtree.
  if (!failed) node->right = build(f, split + nr, n - nr, depth + 1, failed);
  lumo_free(split);
  if (failed) {
    free_tree(node);
    return nullptr;
  }
  return node;
}

}  // namespace

extern "C" {

LUMO_API void lumo_iforest_free(lumo_iforest *f) {
  if (!f) return;
  for (IfNode *r : f->roots) free_tree(r);
  lumo_free(f);
}

// Rows are only read, never kept. With n of 0 every tree is a single leaf, and score then returns
// NaN.
LUMO_API lumo_iforest *lumo_iforest_build(double **rows, int n, uint16_t d) {
  if (n < 0 || (n > 0 && !rows)) return nullptr;
  auto *f = static_cast<lumo_iforest *>(lumo_calloc(1, sizeof(lumo_iforest)));
  if (!f) return nullptr;
  f->n = n;
  f->d = d;
  bool failed = false;
  for (int t = 0; t < kTrees && !failed; t++) f->roots[t] = build(f, rows, n, 0, failed);
  if (failed) {
    lumo_iforest_free(f);
    return nullptr;
  }
  return f;
}

LUMO_API double lumo_iforest_score(const lumo_iforest *f, const double *point) {
  if (!f || !point || f->n < 2) return std::numeric_limits<double>::quiet_NaN();
  double total = 0;
  for (const IfNode *n : f->roots) {
    while (!n->leaf) n = dot(point, n->normal, f->d) < n->intercept ? n->left : n->right;
    total += n->depth;
  }
  // c is the average path length for n rows, 2(ln(n-1) + 0.5772156649) - 2(n-1)/n. For example, n
  // = 256 gives c ≈ 10.245, and a mean depth of 5 scores 2^(-0.488) ≈ 0.713.
  double h = total / kTrees, n = f->n;
  double c = f->n == 2 ? 1 : 2 * (std::log(n - 1) + 0.5772156649) - 2 * (n - 1) / n;
  return std::pow(2.0, -h / c);
}

LUMO_API lumo_vector_set *lumo_vector_set_new(uint16_t dimension) {
  auto *s = static_cast<lumo_vector_set *>(lumo_calloc(1, sizeof(lumo_vector_set)));
  if (s) s->dimension = dimension;
  return s;
}

LUMO_API void lumo_vector_set_free(lumo_vector_set *s) {
  if (!s) return;
  lumo_free(s->vectors);
  lumo_free(s);
}

// Scales v so its entries sum to 1; a sum of zero yields infinities or NaNs.
static void normalise(double *v, uint16_t d) {
  double sum = 0;
  for (uint16_t i = 0; i < d; i++) sum += v[i];
  for (uint16_t i = 0; i < d; i++) v[i] /= sum;
}

// The caller's vector is normalised in place. Before it is stored, the threshold is raised to its
// largest dot product with every vector already learned, so it tracks the highest similarity
// between any two learned vectors.
LUMO_API int lumo_vector_set_learn(lumo_vector_set *s, double *vector) {
  if (!s || !vector) return 0;
  const size_t row = sizeof(double) * s->dimension;
  if (static_cast<uint64_t>(s->bytes) + row > UINT32_MAX) return 0;  // the byte count would wrap
  normalise(vector, s->dimension);
  auto *grown = static_cast<double *>(lumo_realloc(s->vectors, s->bytes + row));
  // A dimension of zero gives a zero-byte row, for which a null result from realloc is allowed.
  if (!grown && row) return 0;
  if (grown) s->vectors = grown;
  for (uint32_t i = 0; i < s->num_vectors; i++) {
    double p = dot(s->vectors + static_cast<size_t>(i) * s->dimension, vector, s->dimension);
    if (p > s->threshold) s->threshold = p;
  }
  if (row) std::memcpy(s->vectors + static_cast<size_t>(s->num_vectors) * s->dimension, vector, row);
  s->bytes += static_cast<uint32_t>(row);
  s->num_vectors++;
  return 1;
}

// Also normalises the caller's vector in place; a match needs a dot product strictly above the
// learned threshold.
LUMO_API int lumo_vector_set_check(const lumo_vector_set *s, double *vector) {
  if (!s || !vector) return 0;
  normalise(vector, s->dimension);
  for (uint32_t i = 0; i < s->num_vectors; i++)
    if (dot(s->vectors + static_cast<size_t>(i) * s->dimension, vector, s->dimension) > s->threshold) return 1;
  return 0;
}

// Returns sqrt(rᵀ S r), where r = x - mean and S is the n×n matrix read at index i * n + j; bad
// input or a failed allocation gives 0.
LUMO_API float lumo_mahalanobis_distance(const uint32_t *x, uint32_t n, const float *mean,
                                         const float *inverse_covariance) {
  if (!n || !x || !mean || !inverse_covariance) return 0;
  auto *r = static_cast<float *>(lumo_malloc(sizeof(float) * n));
  if (!r) return 0;
  for (uint32_t i = 0; i < n; i++) r[i] = static_cast<float>(x[i]) - mean[i];
  float total = 0;
  for (uint32_t j = 0; j < n; j++) {
    float s = 0;
    for (uint32_t i = 0; i < n; i++) s += inverse_covariance[static_cast<size_t>(i) * n + j] * r[i];
    total += s * r[j];
  }
  lumo_free(r);
  return std::sqrt(total);
}

}  // extern "C"
