// Spatial indexes over double coordinates: a k-d tree (Euclidean nearest and
// range queries) and a ball tree (k nearest by Manhattan distance).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lumo_private.h"

namespace {

// pos is the node's own copy of k coordinates, and dir is the axis it splits on. Insertion sends
// points strictly below pos[dir] left and all others right. data belongs to the caller and is
// released only through the tree's destructor.
struct KdNode {
  double *pos;
  int dir;
  void *data;
  KdNode *left, *right;
};

// Per-axis lower and upper bounds, each an array of k values. The tree keeps one covering every
// inserted point, and a nearest search narrows a copy of it to the region of the subtree being
// visited.
struct KdBox {
  double *min, *max;
};

// A result list entry. push_front stores -1 in dist_sq, and no code here fills in a real distance.
struct ResultNode {
  KdNode *item;
  double dist_sq;
  ResultNode *next;
};

}  // namespace

// dim is fixed at creation. box stays null until the first insert and then grows to cover each
// inserted point. destructor, when set, is applied to each node's data when nodes are freed.
struct lumo_kdtree {
  int dim;
  KdNode *root;
  KdBox *box;
  void (*destructor)(void *);
};

// head is the list of matches, newest first; it is the cursor the iteration functions move; size
// is the entry count.
struct lumo_kdtree_result {
  lumo_kdtree *tree;
  ResultNode *head, *it;
  int size;
};

namespace {

// Frees post-order, children before parent. The recursion depth equals the tree depth, which
// insertion order alone decides, since insertion never rebalances.
void free_nodes(KdNode *n, void (*destructor)(void *)) {
  if (!n) return;
  free_nodes(n->left, destructor);
  free_nodes(n->right, destructor);
  if (destructor) destructor(n->data);
  lumo_free(n->pos);
  lumo_free(n);
}

void free_box(KdBox *b) {
  if (!b) return;
  lumo_free(b->min);
  lumo_free(b->max);
  lumo_free(b);
}

// Returns null if any of the three allocations fails, releasing what was allocated; min and max
// are copied as k doubles each.
KdBox *make_box(int k, const double *min, const double *max) {
  auto *b = static_cast<KdBox *>(lumo_calloc(1, sizeof(KdBox)));
  if (!b) return nullptr;
  b->min = static_cast<double *>(lumo_malloc(sizeof(double) * k));
  b->max = static_cast<double *>(lumo_malloc(sizeof(double) * k));
  if (!b->min || !b->max) {
    free_box(b);
    return nullptr;
  }
  std::memcpy(b->min, min, sizeof(double) * k);
  std::memcpy(b->max, max, sizeof(double) * k);
  return b;
}

// Squared distance from pos to the nearest point of the box; an axis on which pos lies inside the
// box adds nothing. For example, box [0,2]x[0,2] and pos (3,-1) give 1 + 1 = 2.
double box_dist_sq(const KdBox *b, const double *pos, int k) {
  double s = 0;
  for (int i = 0; i < k; i++) {
    if (pos[i] < b->min[i]) s += (b->min[i] - pos[i]) * (b->min[i] - pos[i]);
    else if (pos[i] > b->max[i]) s += (b->max[i] - pos[i]) * (b->max[i] - pos[i]);
  }
  return s;
}

// Visits the child on pos's side first, with the box narrowed to that half, then tests the node
// itself. It enters the other child only if the other half-box is closer than the best so far.
// Each bound is saved and restored, so the box is unchanged on return and the caller's copy stays
// valid across sibling calls.
void nearest_search(KdNode *node, const double *pos, KdNode **best, double *best_sq, KdBox *box, int k) {
  int s = node->dir;
  double diff = pos[s] - node->pos[s];
  // On a tie (diff 0) the left side counts as nearer. The far half-box then touches pos on this
  // axis, so the right side is still searched unless the other axes rule it out.
  KdNode *nearer = diff <= 0 ? node->left : node->right;
  KdNode *farther = diff <= 0 ? node->right : node->left;
  double *near_bound = diff <= 0 ? &box->max[s] : &box->min[s];
  double *far_bound = diff <= 0 ? &box->min[s] : &box->max[s];
  if (nearer) {
    double saved = *near_bound;
    *near_bound = node->pos[s];
    nearest_search(nearer, pos, best, best_sq, box, k);
    *near_bound = saved;
  }
  double d = lumo_squared_distance(node->pos, pos, static_cast<uint32_t>(k));
  // The comparison is strict, so among points at equal distance the first one found stays best.
  if (d < *best_sq) {
    *best = node;
    *best_sq = d;
  }
  if (farther) {
    double saved = *far_bound;
    *far_bound = node->pos[s];
    // The pruning test also uses strict <, so a subtree whose box is exactly as far as the best is
    // skipped.
    if (box_dist_sq(box, pos, k) < *best_sq) nearest_search(farther, pos, best, best_sq, box, k);
    *far_bound = saved;
  }
}

// calloc leaves the list empty, size 0 and the cursor null.
lumo_kdtree_result *new_result(lumo_kdtree *t) {
  auto *r = static_cast<lumo_kdtree_result *>(lumo_calloc(1, sizeof(lumo_kdtree_result)));
  if (r) r->tree = t;
  return r;
}

// Prepends, so entries come out in reverse order of discovery. Returns false only when the entry
// cannot be allocated.
bool push_front(lumo_kdtree_result *r, KdNode *n) {
  auto *e = static_cast<ResultNode *>(lumo_malloc(sizeof(ResultNode)));
  if (!e) return false;
  *e = {n, -1, r->head};
  r->head = e;
  r->size++;
  return true;
}

// A node matches when its squared distance is at most range² (inclusive). The near child is always
// searched; the far child only when the splitting plane is strictly closer than range. On
// allocation failure it returns false and leaves the entries pushed so far in r for the caller to
// free.
bool range_search(KdNode *node, const double *pos, double range, lumo_kdtree_result *r, int k) {
  if (!node) return true;
  if (lumo_squared_distance(node->pos, pos, static_cast<uint32_t>(k)) <= range * range && !push_front(r, node))
    return false;
  double diff = pos[node->dir] - node->pos[node->dir];
  if (!range_search(diff <= 0 ? node->left : node->right, pos, range, r, k)) return false;
  if (std::fabs(diff) < range && !range_search(diff <= 0 ? node->right : node->left, pos, range, r, k))
    return false;
  return true;
}

}  // namespace

extern "C" {

// Squared Euclidean distance with no square root; a count of 0 gives 0.
LUMO_API double lumo_squared_distance(const double *a, const double *b, uint32_t count) {
  double s = 0;
  for (uint32_t i = 0; i < count; i++) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// A dimension below 1 is refused. calloc leaves the root, box and destructor null.
LUMO_API lumo_kdtree *lumo_kdtree_create(int k) {
  if (k < 1) return nullptr;
  auto *t = static_cast<lumo_kdtree *>(lumo_calloc(1, sizeof(lumo_kdtree)));
  if (t) t->dim = k;
  return t;
}

// Frees every node (running the destructor on data) and the bounding box. The destructor and the
// dimension are kept, so the tree can be filled again.
LUMO_API void lumo_kdtree_clear(lumo_kdtree *t) {
  if (!t) return;
  free_nodes(t->root, t->destructor);
  t->root = nullptr;
  free_box(t->box);
  t->box = nullptr;
}

LUMO_API void lumo_kdtree_free(lumo_kdtree *t) {
  if (!t) return;
  lumo_kdtree_clear(t);
  lumo_free(t);
}

LUMO_API void lumo_kdtree_set_destructor(lumo_kdtree *t, void (*destructor)(void *)) {
  if (t) t->destructor = destructor;
}

// Copies the position, so the caller may reuse its array. On the first insert the bounding box is
// created from this point before the node is allocated. Returns 1 on success and 0 on a null
// argument or an allocation failure.
LUMO_API int lumo_kdtree_insert(lumo_kdtree *t, const double *position, void *data) {
  if (!t || !position) return 0;
  const int k = t->dim;
  if (!t->box && !(t->box = make_box(k, position, position))) return 0;
  auto *n = static_cast<KdNode *>(lumo_calloc(1, sizeof(KdNode)));
  if (!n || !(n->pos = static_cast<double *>(lumo_malloc(sizeof(double) * k)))) {
    lumo_free(n);
    return 0;
  }
  std::memcpy(n->pos, position, sizeof(double) * k);
  n->data = data;
  KdNode **slot = &t->root;
  int dir = 0;
  while (*slot) {
    KdNode *p = *slot;
    // The split axis cycles with depth: the root uses 0, and each child uses its parent's axis + 1
    // mod k. For example, with k = 2 the levels split on x, y, x and so on.
    dir = (p->dir + 1) % k;
    slot = p->pos[p->dir] > position[p->dir] ? &p->left : &p->right;
  }
  n->dir = dir;
  *slot = n;
  for (int i = 0; i < k; i++) {
    t->box->min[i] = std::min(t->box->min[i], position[i]);
    t->box->max[i] = std::max(t->box->max[i], position[i]);
  }
  return 1;
}

// Needs a non-empty tree. nearest_search rewrites the box bounds as it goes, so it works on a copy
// of the tree's box. The search starts from the root with its own distance as the best, and the
// result holds exactly one entry.
LUMO_API lumo_kdtree_result *lumo_kdtree_nearest(lumo_kdtree *t, const double *position) {
  if (!t || !t->root || !t->box || !position) return nullptr;
  lumo_kdtree_result *r = new_result(t);
  KdBox *box = make_box(t->dim, t->box->min, t->box->max);
  if (!r || !box) {
    lumo_free(r);
    free_box(box);
    return nullptr;
  }
  KdNode *best = t->root;
  double best_sq = lumo_squared_distance(best->pos, position, static_cast<uint32_t>(t->dim));
  nearest_search(t->root, position, &best, &best_sq, box, t->dim);
  free_box(box);
  if (!push_front(r, best)) {
    lumo_free(r);
    return nullptr;
  }
  r->it = r->head;
  return r;
}

// An empty tree yields a result of size 0, not null, because range_search accepts a null root.
// Null comes back only on an allocation failure, after the partial result is freed.
LUMO_API lumo_kdtree_result *lumo_kdtree_nearest_range(lumo_kdtree *t, const double *position, double range) {
  if (!t || !position) return nullptr;
  lumo_kdtree_result *r = new_result(t);
  if (!r) return nullptr;
  if (!range_search(t->root, position, range, r, t->dim)) {
    lumo_kdtree_result_free(r);
    return nullptr;
  }
  r->it = r->head;
  return r;
}

LUMO_API int lumo_kdtree_result_size(const lumo_kdtree_result *r) { return r ? r->size : 0; }
LUMO_API void lumo_kdtree_result_rewind(lumo_kdtree_result *r) {
  if (r) r->it = r->head;
}
LUMO_API int lumo_kdtree_result_end(const lumo_kdtree_result *r) { return !r || !r->it; }
// Moves the cursor one entry and returns 1 only if it landed on an entry; at the end it returns 0
// and lumo_kdtree_result_end becomes true.
LUMO_API int lumo_kdtree_result_next(lumo_kdtree_result *r) {
  if (!r || !r->it) return 0;
  r->it = r->it->next;
  return r->it != nullptr;
}

// The returned position and data come from the tree's nodes, so they stay valid only until the
// tree is cleared or freed.
LUMO_API const double *lumo_kdtree_result_item(const lumo_kdtree_result *r, void **data) {
  if (!r || !r->it) return nullptr;
  if (data) *data = r->it->item->data;
  return r->it->item->pos;
}

LUMO_API const double *lumo_kdtree_result_position(const lumo_kdtree_result *r) {
  return lumo_kdtree_result_item(r, nullptr);
}

// Frees only the list entries and the result itself; the nodes and data they point to remain the
// tree's.
LUMO_API void lumo_kdtree_result_free(lumo_kdtree_result *r) {
  if (!r) return;
  for (ResultNode *e = r->head; e;) {
    ResultNode *next = e->next;
    lumo_free(e);
    e = next;
  }
  lumo_free(r);
}

}  // extern "C"

// ---- ball tree ------------------------------------------------------------------------

namespace {

// Sum of absolute coordinate differences, used both to build ball radii and to rank neighbours.
double manhattan(const double *a, const double *b, int d) {
  double s = 0;
  for (int i = 0; i < d; i++) s += std::fabs(a[i] - b[i]);
  return s;
}

// data holds n rows of d doubles each. idx_array is a permutation of row numbers, and each node
// covers a contiguous range of it.
const double *row(const lumo_balltree *t, int i) { return t->data + static_cast<size_t>(i) * t->d; }
double *centroid(const lumo_balltree *t, int i) { return t->centroids + static_cast<size_t>(i) * t->d; }

// Node i covers idx_array[start, end) and has its children at 2i+1 and 2i+2. Its centroid is the
// mean of its rows and its radius the largest Manhattan distance from that centroid.
void build_node(lumo_balltree *t, int i, int start, int end) {
  const int d = t->d;
  double *c = centroid(t, i);
  std::fill(c, c + d, 0.0);
  for (int p = start; p < end; p++)
    for (int j = 0; j < d; j++) c[j] += row(t, t->idx_array[p])[j];
  // end - start is never 0 here: the root has n ≥ 1 rows, and a split happens only with at least 2
  // rows, leaving at least 1 on each side.
  for (int j = 0; j < d; j++) c[j] /= (end - start);
  double radius = 0;
  for (int p = start; p < end; p++) radius = std::max(radius, manhattan(c, row(t, t->idx_array[p]), d));
  t->nodes[i] = {start, end, 0, radius};

  // A node is a leaf when its left child would fall outside the preallocated node array, or when
  // it holds fewer than 2 rows.
  if (2 * i + 1 >= t->n_nodes || end - start < 2) {
    t->nodes[i].is_leaf = 1;
    return;
  }
  int split = 0;
  double widest = -1;
  for (int j = 0; j < d; j++) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int p = start; p < end; p++) {
      lo = std::min(lo, row(t, t->idx_array[p])[j]);
      hi = std::max(hi, row(t, t->idx_array[p])[j]);
    }
    if (hi - lo > widest) {
      widest = hi - lo;
      split = j;
    }
  }
  // The split is on the widest axis. nth_element puts the m rows with the smallest values on that
  // axis first; for example, 5 rows give 2 to the left child and 3 to the right.
  int m = (end - start) / 2;
  std::nth_element(t->idx_array + start, t->idx_array + start + m, t->idx_array + end,
                   [&](int a, int b) { return row(t, a)[split] < row(t, b)[split]; });
  build_node(t, 2 * i + 1, start, start + m);
  build_node(t, 2 * i + 2, start + m, end);
}

// By the triangle inequality, no row in ball i is closer to q than its centroid distance minus its
// radius. The bound is clamped at 0 for a q inside the ball.
double lower_bound(const lumo_balltree *t, int i, const double *q) {
  return std::max(manhattan(q, centroid(t, i), t->d) - t->nodes[i].radius, 0.0);
}

// dist/idx: a max-heap of k entries, the largest at index 0.
void heap_push(double *dist, int *idx, int k, double d, int index) {
  // A candidate no closer than the current worst of the k kept is rejected. Otherwise it replaces
  // the worst and sinks to restore the heap. Because the arrays start as infinity, the first k
  // pushes always enter.
  if (d >= dist[0]) return;
  dist[0] = d;
  idx[0] = index;
  int i = 0;
  for (;;) {
    int l = 2 * i + 1, r = l + 1, big = i;
    if (l < k && dist[l] > dist[big]) big = l;
    if (r < k && dist[r] > dist[big]) big = r;
    if (big == i) break;
    std::swap(dist[i], dist[big]);
    std::swap(idx[i], idx[big]);
    i = big;
  }
}

// The ball is skipped only when its bound is strictly greater than the current k-th distance. A
// leaf scores every one of its rows; an inner node visits the child with the smaller bound first,
// so the heap tightens before the other child is tested.
void query_node(const lumo_balltree *t, int i, double bound, const double *q, double *dist, int *idx, int k) {
  if (bound > dist[0]) return;
  const lumo_balltree_node &n = t->nodes[i];
  if (n.is_leaf) {
    for (int p = n.start; p < n.end; p++) heap_push(dist, idx, k, manhattan(q, row(t, t->idx_array[p]), t->d), t->idx_array[p]);
    return;
  }
  int l = 2 * i + 1, r = 2 * i + 2;
  double bl = lower_bound(t, l, q), br = lower_bound(t, r, q);
  if (bl <= br) {
    query_node(t, l, bl, q, dist, idx, k);
    query_node(t, r, br, q, dist, idx, k);
  } else {
    query_node(t, r, br, q, dist, idx, k);
    query_node(t, l, bl, q, dist, idx, k);
  }
}

}  // namespace

extern "C" {

LUMO_API void lumo_balltree_free(lumo_balltree *t) {
  if (!t) return;
  lumo_free(t->data);
  lumo_free(t->idx_array);
  lumo_free(t->nodes);
  lumo_free(t->centroids);
  lumo_free(t);
}

// The tree gets floor(log2(max((n-1)/30, 1))) + 1 levels and 2^levels - 1 nodes. For example, n =
// 100 gives groups 3, levels 2 and 3 nodes, a root over two leaves of 50 rows each. Any n up to 60
// gives a single leaf.
LUMO_API lumo_balltree *lumo_balltree_build(double **rows, int n, int d) {
  if (!rows || n < 1 || d < 1) return nullptr;
  auto *t = static_cast<lumo_balltree *>(lumo_calloc(1, sizeof(lumo_balltree)));
  if (!t) return nullptr;
  t->n = n;
  t->d = d;
  t->leaf_size = 30;
  int groups = std::max((n - 1) / t->leaf_size, 1);
  t->n_levels = static_cast<int>(std::floor(std::log2(static_cast<double>(groups)))) + 1;
  t->n_nodes = (1 << t->n_levels) - 1;
  // The rows are copied into one block, so the caller keeps ownership of rows.
  t->data = static_cast<double *>(lumo_malloc(sizeof(double) * n * static_cast<size_t>(d)));
  t->idx_array = static_cast<int *>(lumo_malloc(sizeof(int) * n));
  t->nodes = static_cast<lumo_balltree_node *>(lumo_calloc(t->n_nodes, sizeof(lumo_balltree_node)));
  t->centroids = static_cast<double *>(lumo_calloc(static_cast<size_t>(t->n_nodes) * d, sizeof(double)));
  if (!t->data || !t->idx_array || !t->nodes || !t->centroids) {
    lumo_balltree_free(t);
    return nullptr;
  }
  for (int i = 0; i < n; i++) {
    std::memcpy(t->data + static_cast<size_t>(i) * d, rows[i], sizeof(double) * d);
    t->idx_array[i] = i;
  }
  build_node(t, 0, 0, n);
  return t;
}

// Row arrays come from calloc, so a result abandoned partway through filling frees cleanly.
LUMO_API void lumo_balltree_knn_free(lumo_balltree_knn *r) {
  if (!r) return;
  for (int i = 0; i < r->n_samples; i++) {
    if (r->distances) lumo_free(r->distances[i]);
    if (r->indices) lumo_free(r->indices[i]);
  }
  lumo_free(r->distances);
  lumo_free(r->indices);
  lumo_free(r);
}

// Invalid arguments, including k above the number of rows or a d different from the tree's, yield
// an empty result with n_samples 0. Null comes back only when an allocation fails.
LUMO_API lumo_balltree_knn *lumo_balltree_query(const lumo_balltree *t, double **rows, int q, int d, int k) {
  auto *r = static_cast<lumo_balltree_knn *>(lumo_calloc(1, sizeof(lumo_balltree_knn)));
  if (!r) return nullptr;
  if (!t || !rows || q < 1 || d != t->d || k < 1 || k > t->n) return r;
  r->distances = static_cast<double **>(lumo_calloc(q, sizeof(double *)));
  r->indices = static_cast<int **>(lumo_calloc(q, sizeof(int *)));
  r->n_samples = q;
  r->n_neighbors = k;
  if (!r->distances || !r->indices) {
    lumo_balltree_knn_free(r);
    return nullptr;
  }
  for (int i = 0; i < q; i++) {
    double *dist = static_cast<double *>(lumo_malloc(sizeof(double) * k));
    int *idx = static_cast<int *>(lumo_malloc(sizeof(int) * k));
    r->distances[i] = dist;
    r->indices[i] = idx;
    if (!dist || !idx) {
      lumo_balltree_knn_free(r);
      return nullptr;
    }
    // Infinite distances make the first k real rows enter the heap. Since k ≤ n and pruning needs
    // a finite k-th distance, every slot ends up holding a real row; the 0 indices are only
    // placeholders.
    std::fill(dist, dist + k, std::numeric_limits<double>::infinity());
    std::fill(idx, idx + k, 0);
    query_node(t, 0, lower_bound(t, 0, rows[i]), rows[i], dist, idx, k);
    // Heap to ascending order: k is small, insertion sort keeps the pairs together.
    for (int a = 1; a < k; a++)
      for (int b = a; b > 0 && dist[b] < dist[b - 1]; b--) {
        std::swap(dist[b], dist[b - 1]);
        std::swap(idx[b], idx[b - 1]);
      }
  }
  return r;
}

}  // extern "C"
