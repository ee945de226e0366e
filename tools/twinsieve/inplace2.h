/* The duplicate table of a forwarding direction: open addressing over
 * 64-bit packet hashes, each entry alive until its expiry time. C linkage. */
#ifndef INPLACE2_H
#define INPLACE2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct inplace2_entry {
  uint64_t marker; /* 0 free, anything else in use */
  uint64_t expiry; /* ns, on the clock of "now" */
  uint64_t hash;
} inplace2_entry;

typedef struct inplace2_table {
  uint64_t count; /* a power of two */
  uint64_t mask;  /* count - 1 */
  inplace2_entry entries[];
} inplace2_table;

/* buckets rounded up to a power of two, entries free; null when memory runs
 * out or the size cannot be had. */
inplace2_table *inplace2_alloc(uint64_t buckets);
void inplace2_free(inplace2_table *table);
/* 1 when an unexpired entry holds hash (its expiry is renewed), 0 when hash
 * was stored anew, -1 when every entry is alive and none matches. */
int inplace2_check_insert(inplace2_table *table, uint64_t hash, uint64_t now, uint64_t expiry, uint64_t marker);
/* The first entry hash probes. */
static inline uint64_t inplace2_slot(const inplace2_table *table, uint64_t hash) { return hash & table->mask; }
/* Frees entries from..to, wrapping, both included, at most count of them. */
void inplace2_clear_run(inplace2_table *table, uint64_t from, uint64_t to);

/* HighwayHash-64 of the bytes with this process's key (random, drawn once,
 * so that nobody outside can aim packets at one probe run). */
uint64_t twinsieve_hash(const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
