/* lumo: analytics over counters of flows and hosts: data series, histogram
 * bins and clustering, smoothing and forecasting, sketches, epoch rankings,
 * nearest-neighbour trees and anomaly scores.
 *
 * Included by lumo.h. The engine does not call these itself. Records belong
 * to the caller; what an init call allocates is released by its free call.
 * One thread at a time per record.
 */
#ifndef LUMO_ANALYTICS_H
#define LUMO_ANALYTICS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- data series ------------------------------------------------------------------- */

#define LUMO_SERIES_MAX_WINDOW 512

/* Keeps two views of one stream of samples: running figures (min, max, sum, jitter_sum,
   sum_squares, count) and a window of recent samples. lumo_series_free takes a free_record flag
   beside the record, since a record may belong to the caller (lumo_series_init) or be handed back
   by pointer (lumo_series_new, lumo_series_from_u32). */
typedef struct lumo_series {
  uint64_t *window; /* the last window_size samples; null for size 0 */
  /* These totals are unsigned 64-bit, so any overflow wraps modulo 2^64 rather than saturating.
     count is 32-bit and cannot pass 4294967295. */
  uint64_t min, max, sum, jitter_sum;
  uint32_t count;
  uint32_t next_slot;
  /* By its type a window can hold up to 65535 samples. */
  uint16_t window_size;
  /* A sample of 2^32 (4294967296) already squares to 2^64, one past the largest uint64_t, so a
     single large sample can wrap this total. */
  uint64_t sum_squares; /* wraps */
} lumo_series;

LUMO_API void lumo_series_init(lumo_series *s, uint16_t window_size);
LUMO_API lumo_series *lumo_series_new(uint16_t window_size);
LUMO_API lumo_series *lumo_series_from_u32(const uint32_t *values, uint32_t count);
LUMO_API void lumo_series_free(lumo_series *s, uint8_t free_record);
LUMO_API void lumo_series_reset(lumo_series *s);
LUMO_API void lumo_series_push(lumo_series *s, uint64_t sample);
LUMO_API uint64_t lumo_series_latest(const lumo_series *s);
LUMO_API uint64_t lumo_series_minimum(const lumo_series *s);
LUMO_API uint64_t lumo_series_maximum(const lumo_series *s);
LUMO_API float lumo_series_avg(const lumo_series *s);
LUMO_API float lumo_series_mean_value(const lumo_series *s);
LUMO_API float lumo_series_max_to_mean(const lumo_series *s);
LUMO_API float lumo_series_var(const lumo_series *s);
LUMO_API float lumo_series_sd(const lumo_series *s);
LUMO_API float lumo_series_jitter_mean(const lumo_series *s);
LUMO_API float lumo_series_win_avg(const lumo_series *s);
LUMO_API float lumo_series_win_var(const lumo_series *s);
LUMO_API float lumo_series_win_sd(const lumo_series *s);
LUMO_API float lumo_series_win_entropy(const lumo_series *s);
LUMO_API void lumo_series_nothing(void);
/* lumo_flow_direction_name takes a float, the type this returns, so the two can be chained. */
LUMO_API float lumo_flow_direction_ratio(uint32_t a, uint32_t b);
LUMO_API const char *lumo_flow_direction_name(float ratio);
LUMO_API double lumo_u64_mean(const uint64_t *values, uint32_t count);
/* values and flags share one count, so flags needs room for count bytes. */
LUMO_API uint32_t lumo_series_outliers(const uint32_t *values, uint8_t *flags, uint32_t count);
LUMO_API int lumo_series_out_of_band(const uint32_t *values, uint32_t count, uint32_t value,
                                     float *lower, float *upper, float factor);
LUMO_API int lumo_series_linear_forecast(const uint32_t *values, uint32_t count, uint32_t steps,
                                         uint32_t *prediction);
/* count is uint16_t here, unlike the uint32_t counts of the other series helpers. At most 65535
   pairs from a and b are read. */
LUMO_API double lumo_series_pearson(const uint32_t *a, const uint32_t *b, uint16_t count);

/* ---- histogram bins and clustering ------------------------------------------------- */

enum lumo_bins_family {
  /* The members run from 0 to 3 and are stored in lumo_bins as a plain uint32_t family, not as the
     enum type. */
  LUMO_BINS_8 = 0,
  LUMO_BINS_16 = 1,
  LUMO_BINS_32 = 2,
  LUMO_BINS_64 = 3,
};

/* counters has no fixed element type; its width follows family. For example, 16 bins of a 32-bit
   family take 64 bytes. */
typedef struct lumo_bins {
  uint8_t is_empty;
  uint16_t num_bins;
  uint32_t family; /* enum lumo_bins_family */
  void *counters;  /* num_bins counters of the family's width */
} lumo_bins;

LUMO_API int lumo_bins_init(lumo_bins *b, uint32_t family, uint16_t num_bins);
LUMO_API void lumo_bins_free(lumo_bins *b);
/* A new record (release with lumo_bins_free, then lumo_free). */
LUMO_API lumo_bins *lumo_bins_clone(const lumo_bins *b);
/* Values pass as uint64_t whatever the family, so a counter narrower than 64 bits cannot hold
   every value handed in. */
LUMO_API void lumo_bins_set(lumo_bins *b, uint16_t slot, uint64_t value);
LUMO_API void lumo_bins_inc(lumo_bins *b, uint16_t slot, uint64_t value);
LUMO_API uint64_t lumo_bins_get(const lumo_bins *b, uint16_t slot);
LUMO_API void lumo_bins_reset(lumo_bins *b);
LUMO_API void lumo_bins_normalize(lumo_bins *b);
LUMO_API char *lumo_bins_print(lumo_bins *b, uint8_t normalize, char *buffer, size_t size);
/* Both records are passed non-const, so the call is permitted to change them, for instance when
   normalize is set. */
LUMO_API float lumo_bins_distance(lumo_bins *a, lumo_bins *b, uint8_t normalize, float threshold);
/* bins, ids and centroids are caller arrays. count and clusters are 16-bit, which caps both at
   65535. */
LUMO_API int lumo_bins_cluster(lumo_bins *bins, uint16_t count, uint16_t clusters, uint16_t *ids,
                               lumo_bins *centroids);

/* ---- smoothing and forecasting --------------------------------------------------------- */

#define LUMO_EST_EMPTY 0x01
/* EMPTY and READY are separate bits, so a flags byte can carry either, both or neither. */
#define LUMO_EST_READY 0x02

/* The running totals are 32-bit, so each holds sums up to 4294967295. By type, n and next stay
   within 0 to 65535. */
typedef struct lumo_rsi {
  uint8_t flags; /* LUMO_EST_* */
  uint16_t n;
  uint16_t next;
  uint32_t *gains;
  uint32_t *losses;
  uint32_t last;
  uint32_t total_gains;
  uint32_t total_losses;
} lumo_rsi;

/* Same shape as lumo_rsi, but with float state: a single diffs array takes the place of gains and
   losses, and last and sum are floats. */
typedef struct lumo_jitter {
  uint8_t flags;
  uint16_t n;
  uint16_t next;
  float *diffs;
  float last;
  float sum;
} lumo_jitter;

/* lumo_ses and lumo_des take a float significance at init but keep a double z. lumo_ses_fit and
   lumo_des_fit return their parameters through float pointers, not through a record. */
typedef struct lumo_ses {
  double alpha, z;
  uint32_t count;
  uint8_t block;
  double sum_a, sum_b;
  double smoothed, last;
} lumo_ses;

/* Adds beta and a trend next to level compared with lumo_ses. Forecast and band come back through
   the two double pointers of lumo_des_add. */
typedef struct lumo_des {
  double alpha, beta, z;
  uint32_t count;
  uint8_t block;
  double sum_a, sum_b;
  double level, trend, last;
} lumo_des;

/* Unlike ses and des, it takes uint64_t values and holds two allocated arrays. With season_length
   24, s is 25, so learning and factors hold 25 eight-byte values each, 200 bytes apiece. */
typedef struct lumo_hw {
  uint8_t additive;
  double alpha, beta, gamma, z;
  uint16_t s; /* season length + 1 */
  uint32_t count;
  uint8_t block;
  double sum_a, sum_b;
  double level, trend;
  uint64_t *learning; /* s values; freed once full */
  double *factors;    /* s values */
} lumo_hw;

/* Only the estimators that hold pointers (rsi, jitter, hw) have a free call; lumo_ses and lumo_des
   have only reset. */
LUMO_API int lumo_rsi_init(lumo_rsi *r, uint16_t n);
LUMO_API void lumo_rsi_free(lumo_rsi *r);
LUMO_API float lumo_rsi_add(lumo_rsi *r, uint32_t value);
LUMO_API int lumo_jitter_init(lumo_jitter *j, uint16_t n);
LUMO_API void lumo_jitter_free(lumo_jitter *j);
LUMO_API float lumo_jitter_add(lumo_jitter *j, float value);
LUMO_API int lumo_ses_init(lumo_ses *s, double alpha, float significance);
LUMO_API void lumo_ses_reset(lumo_ses *s);
LUMO_API int lumo_ses_add(lumo_ses *s, double value, double *forecast, double *band);
LUMO_API void lumo_ses_fit(const double *values, uint32_t count, float *alpha);
LUMO_API int lumo_des_init(lumo_des *d, double alpha, double beta, float significance);
LUMO_API void lumo_des_reset(lumo_des *d);
LUMO_API int lumo_des_add(lumo_des *d, double value, double *forecast, double *band);
LUMO_API void lumo_des_fit(const double *values, uint32_t count, float *alpha, float *beta);
LUMO_API int lumo_hw_init(lumo_hw *h, uint16_t season_length, uint8_t additive, double alpha,
                          double beta, double gamma, float significance);
LUMO_API void lumo_hw_free(lumo_hw *h);
LUMO_API void lumo_hw_reset(lumo_hw *h);
LUMO_API int lumo_hw_add(lumo_hw *h, uint64_t value, double *forecast, double *band);
LUMO_API double lumo_inverse_normal(double p);

/* ---- count-min sketch and cardinality estimate ------------------------------------------ */

typedef struct lumo_cms {
  /* Take num_hashes 4: the record holds 4096 counters (16 KiB) and mask is 4095. Because
     num_hashes is a power of two, so is the counter count, and any number ANDed with mask lands in
     0 to count-1. */
  uint16_t num_hashes; /* a power of two */
  uint32_t mask;       /* num_hashes x 1024 - 1 */
  uint32_t *counters;  /* num_hashes x 1024 */
} lumo_cms;

typedef struct lumo_hll {
  uint8_t bits; /* 4 .. 20 */
  uint64_t num_registers;
  uint8_t *registers; /* null when not made */
} lumo_hll;

/* Null when out of memory or for more than 32768 hashes (the count would not fit). */
LUMO_API lumo_cms *lumo_cms_new(uint16_t num_hashes);
LUMO_API void lumo_cms_add(lumo_cms *s, uint32_t value);
LUMO_API uint32_t lumo_cms_count(const lumo_cms *s, uint32_t value);
LUMO_API void lumo_cms_free(lumo_cms *s);
/* lumo_hll_init fills a caller's record and lumo_hll_destroy undoes it, whereas lumo_cms_new
   returns a record that lumo_cms_free takes back. */
LUMO_API int lumo_hll_init(lumo_hll *h, uint8_t bits);
LUMO_API void lumo_hll_destroy(lumo_hll *h);
LUMO_API void lumo_hll_reset(lumo_hll *h);
LUMO_API int lumo_hll_add(lumo_hll *h, const void *data, size_t length);
LUMO_API int lumo_hll_add_number(lumo_hll *h, uint32_t value);
LUMO_API double lumo_hll_count(const lumo_hll *h);

/* ---- epoch ranking ------------------------------------------------------------------- */

typedef struct lumo_ranking_item {
  uint32_t id;
  uint32_t reserved; /* 0 */
  uint64_t value;
} lumo_ranking_item;

/* With max_num_items 10, each epoch takes 4 + 10 x 16 = 164 bytes in epochs, so 8 epochs take 1312
   bytes. */
typedef struct lumo_ranking {
  uint8_t version; /* 1 */
  uint32_t epochs_memory_len;
  uint16_t max_num_items;
  /* Both are single bytes, so they stay within 0 to 255. */
  uint8_t num_epochs;
  uint8_t next_epoch_id;
  uint8_t *epochs; /* per epoch: u32 epoch value (0 = free), then max_num_items items */
  uint32_t num_updates_without_ranking_changes;
} lumo_ranking;

LUMO_API void *lumo_ranking_init(lumo_ranking *r, uint16_t max_num_items, uint32_t num_epochs);
LUMO_API void lumo_ranking_free(lumo_ranking *r);
LUMO_API int lumo_ranking_save(const lumo_ranking *r, const char *path);
/* 0 unless the file holds version 1 and exactly the epochs its header describes. */
LUMO_API int lumo_ranking_load(lumo_ranking *r, const char *path);
LUMO_API void lumo_ranking_print(const lumo_ranking *r);
/* The outs hold max_num_items items each (any may be null). */
LUMO_API uint16_t lumo_ranking_add_epoch(lumo_ranking *r, uint32_t epoch, lumo_ranking_item *items,
                                         uint32_t num_items, lumo_ranking_item *current,
                                         lumo_ranking_item *previous, uint32_t *previous_epoch);

/* ---- nearest-neighbour trees --------------------------------------------------------------- */

typedef struct lumo_kdtree lumo_kdtree;
/* Both kd-tree types are opaque: callers hold pointers only and reach the contents through the
   calls below. */
typedef struct lumo_kdtree_result lumo_kdtree_result;

LUMO_API lumo_kdtree *lumo_kdtree_create(int k);
LUMO_API void lumo_kdtree_free(lumo_kdtree *t);
LUMO_API void lumo_kdtree_clear(lumo_kdtree *t);
/* The destructor takes a void *, the same type as the data given to lumo_kdtree_insert. */
LUMO_API void lumo_kdtree_set_destructor(lumo_kdtree *t, void (*destructor)(void *));
LUMO_API int lumo_kdtree_insert(lumo_kdtree *t, const double *position, void *data);
/* Returns a lumo_kdtree_result pointer, which is released with lumo_kdtree_result_free and not
   with the tree. */
LUMO_API lumo_kdtree_result *lumo_kdtree_nearest(lumo_kdtree *t, const double *position);
LUMO_API lumo_kdtree_result *lumo_kdtree_nearest_range(lumo_kdtree *t, const double *position, double range);
LUMO_API int lumo_kdtree_result_size(const lumo_kdtree_result *r);
LUMO_API void lumo_kdtree_result_rewind(lumo_kdtree_result *r);
LUMO_API int lumo_kdtree_result_end(const lumo_kdtree_result *r);
LUMO_API int lumo_kdtree_result_next(lumo_kdtree_result *r);
/* Both this and lumo_kdtree_result_position return a const double *; only this one also has a void
   ** out for the stored data. */
LUMO_API const double *lumo_kdtree_result_item(const lumo_kdtree_result *r, void **data);
LUMO_API const double *lumo_kdtree_result_position(const lumo_kdtree_result *r);
LUMO_API void lumo_kdtree_result_free(lumo_kdtree_result *r);
/* The dimension is passed as count, since no tree is involved. */
LUMO_API double lumo_squared_distance(const double *a, const double *b, uint32_t count);

/* start 4 and end 9 cover the five positions 4 to 8. */
typedef struct lumo_balltree_node {
  int start, end; /* index positions [start, end) */
  int is_leaf;
  double radius;
} lumo_balltree_node;

/* build takes an array of row pointers, while data is one flat block. With n 100 and d 3, data
   holds 300 doubles and centroids holds 3 doubles per node. */
typedef struct lumo_balltree {
  double *data; /* n rows of d */
  int *idx_array;
  lumo_balltree_node *nodes;
  double *centroids; /* n_nodes rows of d */
  int n, d, leaf_size, n_levels, n_nodes;
} lumo_balltree;

/* With n_samples 5 and n_neighbors 3, each of the two tables holds 15 entries, reached as 5 row
   pointers. */
typedef struct lumo_balltree_knn {
  int n_samples, n_neighbors; /* 0 rows for an empty result */
  double **distances;
  int **indices;
} lumo_balltree_knn;

/* Null for no rows, a dimension below 1 or out of memory. */
LUMO_API lumo_balltree *lumo_balltree_build(double **rows, int n, int d);
/* Null only when out of memory; released with lumo_balltree_knn_free. */
LUMO_API lumo_balltree_knn *lumo_balltree_query(const lumo_balltree *t, double **rows, int q, int d, int k);
LUMO_API void lumo_balltree_free(lumo_balltree *t);
LUMO_API void lumo_balltree_knn_free(lumo_balltree_knn *r);

/* ---- isolation forest and vector scoring -------------------------------------------- */

typedef struct lumo_iforest lumo_iforest;

/* vectors is one flat block of doubles. dimension is 16-bit, so a vector has at most 65535
   entries. */
typedef struct lumo_vector_set {
  double *vectors;
  uint32_t bytes;
  uint32_t num_vectors;
  uint16_t dimension;
  double threshold;
} lumo_vector_set;

/* Takes row pointers like lumo_balltree_build but a 16-bit dimension. lumo_iforest is opaque, so
   it is reached only through score and free. */
LUMO_API lumo_iforest *lumo_iforest_build(double **rows, int n, uint16_t d);
LUMO_API double lumo_iforest_score(const lumo_iforest *f, const double *point);
LUMO_API void lumo_iforest_free(lumo_iforest *f);
LUMO_API lumo_vector_set *lumo_vector_set_new(uint16_t dimension);
LUMO_API void lumo_vector_set_free(lumo_vector_set *s);
/* learn and check take a non-const vector, so either is permitted to change the caller's array. */
LUMO_API int lumo_vector_set_learn(lumo_vector_set *s, double *vector);
LUMO_API int lumo_vector_set_check(const lumo_vector_set *s, double *vector);
/* x holds n uint32_t values compared with a float mean. By the usual definition,
   inverse_covariance is an n by n matrix, so n 4 needs 16 floats. */
LUMO_API float lumo_mahalanobis_distance(const uint32_t *x, uint32_t n, const float *mean,
                                         const float *inverse_covariance);

#ifdef __cplusplus
}
#endif

#endif
