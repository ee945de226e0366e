// Nearest-neighbour trees checked against brute force, isolation forest and
// vector scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "lumo.h"

namespace {

// The fixed seed makes every call with the same arguments give the same rows; each coordinate is
// drawn uniformly from [-100, 100).
std::vector<std::vector<double>> random_points(int n, int d, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-100, 100);
  std::vector<std::vector<double>> pts(n, std::vector<double>(d));
  for (auto &p : pts)
    for (double &x : p) x = u(rng);
  return pts;
}

// The pointers aim into each row's storage, so rows must outlive them and must not be resized
// while they are in use.
std::vector<double *> pointers(std::vector<std::vector<double>> &rows) {
  std::vector<double *> out;
  for (auto &r : rows) out.push_back(r.data());
  return out;
}

TEST(KdTree, SmallExample) {
  // The tree is two-dimensional; each insert returns 1 and stores an integer tag of 1, 2 or 3 as
  // its data pointer.
  lumo_kdtree *t = lumo_kdtree_create(2);
  ASSERT_NE(t, nullptr);
  const double q[2] = {4, 0};
  EXPECT_EQ(lumo_kdtree_nearest(t, q), nullptr);  // empty
  const double pts[3][2] = {{0, 0}, {10, 10}, {5, 1}};
  for (int i = 0; i < 3; i++) EXPECT_EQ(lumo_kdtree_insert(t, pts[i], reinterpret_cast<void *>(intptr_t{i + 1})), 1);

  // The squared distances from (4, 0) are 16, 136 and 2, so (5, 1), tagged 3, is the nearest.
  lumo_kdtree_result *r = lumo_kdtree_nearest(t, q);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(lumo_kdtree_result_size(r), 1);
  void *data = nullptr;
  const double *p = lumo_kdtree_result_item(r, &data);
  EXPECT_EQ(p[0], 5);
  EXPECT_EQ(p[1], 1);
  EXPECT_EQ(data, reinterpret_cast<void *>(intptr_t{3}));
  lumo_kdtree_result_free(r);

  const double origin[2] = {0, 0};
  // Within radius 8 of the origin lie (0, 0) at distance 0 and (5, 1) at about 5.1, while (10,
  // 10), at about 14.1, is left out. The result has no fixed order, so the positions are gathered
  // into a set.
  r = lumo_kdtree_nearest_range(t, origin, 8);
  ASSERT_NE(r, nullptr);
  std::set<std::pair<double, double>> got;
  for (lumo_kdtree_result_rewind(r); !lumo_kdtree_result_end(r); lumo_kdtree_result_next(r))
    got.insert({lumo_kdtree_result_position(r)[0], lumo_kdtree_result_position(r)[1]});
  EXPECT_EQ(got, (std::set<std::pair<double, double>>{{0, 0}, {5, 1}}));
  lumo_kdtree_result_free(r);

  static int destroyed;
  destroyed = 0;
  // Clearing runs the destructor once for each stored item, three times here; the lambda captures
  // nothing, so the count goes through a static.
  lumo_kdtree_set_destructor(t, [](void *) { destroyed++; });
  lumo_kdtree_clear(t);
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(lumo_kdtree_nearest(t, q), nullptr);
  EXPECT_EQ(lumo_kdtree_insert(t, pts[1], nullptr), 1);  // box made again
  lumo_kdtree_free(t);
  // With zero dimensions no coordinate is summed, so the distance is 0.
  EXPECT_EQ(lumo_squared_distance(q, origin, 0), 0);
}

TEST(KdTree, MatchesBruteForce) {
  auto pts = random_points(500, 3, 1);
  auto queries = random_points(200, 3, 2);
  lumo_kdtree *t = lumo_kdtree_create(3);
  // Each point's own vector is stored as its data; pts is not resized afterwards, so those
  // addresses stay valid.
  for (auto &p : pts) ASSERT_EQ(lumo_kdtree_insert(t, p.data(), &p), 1);
  for (auto &q : queries) {
    double best = INFINITY;
    for (auto &p : pts) best = std::min(best, lumo_squared_distance(p.data(), q.data(), 3));
    lumo_kdtree_result *r = lumo_kdtree_nearest(t, q.data());
    ASSERT_NE(r, nullptr);
    // Only the distance is compared, because with two points at the same distance a comparison of
    // positions could fail.
    EXPECT_EQ(lumo_squared_distance(lumo_kdtree_result_position(r), q.data(), 3), best);
    lumo_kdtree_result_free(r);

    size_t within = 0;
    // The brute-force count uses <= on the squared radius, so the tree is expected to include
    // points lying exactly 30 away.
    for (auto &p : pts) within += lumo_squared_distance(p.data(), q.data(), 3) <= 30.0 * 30.0;
    r = lumo_kdtree_nearest_range(t, q.data(), 30);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(static_cast<size_t>(lumo_kdtree_result_size(r)), within);
    lumo_kdtree_result_free(r);
  }
  lumo_kdtree_free(t);
}

// The ball tree's distances are checked against this sum of absolute differences, so the tree is
// expected to use the Manhattan metric.
double manhattan(const std::vector<double> &a, const std::vector<double> &b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); i++) s += std::fabs(a[i] - b[i]);
  return s;
}

TEST(BallTree, LevelsAndKnnMatchBruteForce) {
  struct {
    int n, levels, nodes;
  } shapes[] = {{1, 1, 1}, {31, 1, 1}, {100, 2, 3}, {1000, 6, 63}};
  // Each row gives a point count with its expected levels and nodes; in every row the node count
  // is 2^levels - 1, giving 1, 1, 3 and 63.
  for (auto s : shapes) {
    auto pts = random_points(s.n, 2, 3);
    auto rows = pointers(pts);
    lumo_balltree *t = lumo_balltree_build(rows.data(), s.n, 2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->n_levels, s.levels) << s.n;
    EXPECT_EQ(t->n_nodes, s.nodes) << s.n;
    lumo_balltree_free(t);
  }

  auto pts = random_points(1000, 4, 4);
  auto rows = pointers(pts);
  lumo_balltree *t = lumo_balltree_build(rows.data(), 1000, 4);
  ASSERT_NE(t, nullptr);
  auto queries = random_points(50, 4, 5);
  // Query row 50 is point 123 itself, so its nearest neighbour is point 123 at distance 0.
  queries.push_back(pts[123]);
  auto qrows = pointers(queries);
  const int k = 7;
  lumo_balltree_knn *r = lumo_balltree_query(t, qrows.data(), static_cast<int>(qrows.size()), 4, k);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->n_samples, static_cast<int>(qrows.size()));
  // All 1000 distances are sorted and the first k compared by value, so neighbours that tie in
  // distance may come back in any order; each returned index is then checked to lie at its
  // reported distance.
  for (size_t q = 0; q < queries.size(); q++) {
    std::vector<std::pair<double, int>> all;
    for (int i = 0; i < 1000; i++) all.push_back({manhattan(pts[i], queries[q]), i});
    std::sort(all.begin(), all.end());
    for (int j = 0; j < k; j++) {
      EXPECT_DOUBLE_EQ(r->distances[q][j], all[j].first) << q << " " << j;
      EXPECT_DOUBLE_EQ(manhattan(pts[r->indices[q][j]], queries[q]), r->distances[q][j]);
    }
  }
  EXPECT_EQ(r->distances[50][0], 0);
  EXPECT_EQ(r->indices[50][0], 123);
  lumo_balltree_knn_free(r);

  // Empty results: k above the number of points, another dimension.
  for (auto [d, kk] : {std::pair{4, 1001}, std::pair{3, 1}, std::pair{4, 0}}) {
    // A k above the point count, a dimension that differs from the tree's, and a k of 0 each give
    // a non-null result with no samples and null distances, so callers must check n_samples.
    r = lumo_balltree_query(t, qrows.data(), 1, d, kk);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->n_samples, 0);
    EXPECT_EQ(r->distances, nullptr);
    lumo_balltree_knn_free(r);
  }
  lumo_balltree_free(t);
  // Building from zero points gives null rather than an empty tree.
  EXPECT_EQ(lumo_balltree_build(rows.data(), 0, 4), nullptr);
}

TEST(IsolationForest, OutlierScoresAboveRows) {
  // The C library generator is seeded before the build, so any draws made with rand repeat from
  // run to run.
  srand(11);
  auto pts = random_points(256, 3, 6);
  auto rows = pointers(pts);
  lumo_iforest *f = lumo_iforest_build(rows.data(), 256, 3);
  ASSERT_NE(f, nullptr);
  double mean = 0;
  // Every training row must score in (0, 1]; the mean of these scores is the bar the far point has
  // to beat.
  for (auto &p : pts) {
    double s = lumo_iforest_score(f, p.data());
    EXPECT_GT(s, 0);
    EXPECT_LE(s, 1);
    mean += s / 256;
  }
  const double far[3] = {5000, -5000, 5000};
  EXPECT_GT(lumo_iforest_score(f, far), mean);
  lumo_iforest_free(f);

  // A forest over one row scores NaN, while two rows are already enough for a score in (0, 1].
  f = lumo_iforest_build(rows.data(), 1, 3);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(std::isnan(lumo_iforest_score(f, far)));
  lumo_iforest_free(f);
  f = lumo_iforest_build(rows.data(), 2, 3);
  ASSERT_NE(f, nullptr);
  double s = lumo_iforest_score(f, far);
  EXPECT_GT(s, 0);
  EXPECT_LE(s, 1);
  lumo_iforest_free(f);
}

TEST(VectorSet, LearnsThresholdAndChecks) {
  lumo_vector_set *s = lumo_vector_set_new(2);
  ASSERT_NE(s, nullptr);
  double a[2] = {1, 0}, b[2] = {0, 1};
  // Vectors are divided by the sum of their components, so {1, 1} becomes (0.5, 0.5) and {3, 1}
  // becomes (0.75, 0.25). The product of a and b is 0, so the threshold starts at 0.
  EXPECT_EQ(lumo_vector_set_learn(s, a), 1);
  EXPECT_EQ(lumo_vector_set_learn(s, b), 1);
  EXPECT_EQ(s->threshold, 0);
  EXPECT_EQ(s->num_vectors, 2u);
  double half[2] = {1, 1};
  // A check passes when its best product with a stored vector clears the threshold, here 0.5
  // against 0.
  EXPECT_EQ(lumo_vector_set_check(s, half), 1);
  EXPECT_EQ(half[0], 0.5);  // normalised in place
  double along[2] = {0, 2};  // same direction as a stored vector: product 1
  EXPECT_EQ(lumo_vector_set_check(s, along), 1);

  double c[2] = {3, 1};  // (0.75, 0.25): products 0.75 and 0.25
  // The threshold rises to 0.75, the larger of c's products with a and b, so the later (0.5, 0.5)
  // falls short.
  EXPECT_EQ(lumo_vector_set_learn(s, c), 1);
  EXPECT_DOUBLE_EQ(s->threshold, 0.75);
  double weak[2] = {1, 1};  // best product 0.5
  EXPECT_EQ(lumo_vector_set_check(s, weak), 0);
  // A null set or a null vector makes learning return 0, and freeing null is accepted.
  EXPECT_EQ(lumo_vector_set_learn(nullptr, a), 0);
  EXPECT_EQ(lumo_vector_set_learn(s, nullptr), 0);
  lumo_vector_set_free(s);
  lumo_vector_set_free(nullptr);
}

TEST(Mahalanobis, IdentityIsEuclideanAndGeneralMatrix) {
  const uint32_t x[3] = {3, 7, 10};
  const float mean[3] = {1, 4, 10};
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // With the identity matrix the distance is plain Euclidean: x - mean = (2, 3, 0) gives sqrt(13).
  EXPECT_FLOAT_EQ(lumo_mahalanobis_distance(x, 3, mean, identity), std::sqrt(4.0f + 9.0f));
  const float at_x[3] = {3, 7, 10};
  // A mean equal to x, and a length of 0, both give 0.
  EXPECT_EQ(lumo_mahalanobis_distance(x, 3, at_x, identity), 0);
  EXPECT_EQ(lumo_mahalanobis_distance(x, 0, mean, identity), 0);
  // r = (2, 3, 0), M = [[2, 1, 0], [1, 3, 0], [0, 0, 1]]: r^T M r = 8 + 12 + 27 = 47.
  const float m[9] = {2, 1, 0, 1, 3, 0, 0, 0, 1};
  EXPECT_FLOAT_EQ(lumo_mahalanobis_distance(x, 3, mean, m), std::sqrt(47.0f));
}

}  // namespace
