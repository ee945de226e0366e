/* What a stored file states about itself, and the one walk over its records.
 * Part of pkz.h; include that.
 *
 * The recorder's restart and crash repair, the timeline's late links and the
 * readers ask the same questions of a stored pcap or pkz file: what it is,
 * which times its pkz header or its index state, whether the index is made
 * for it, and which of its records are whole. They read the answers here,
 * so that no file is whole for one of them and damaged for another. */
#ifndef PKZ_STORED_H
#define PKZ_STORED_H

#include <stdint.h>

#include "pkz_index.h"
#include "pkz_pcap.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PKZ_STORED_NONE 0 /* no pcap or pkz header of ours */
#define PKZ_STORED_PCAP 1
#define PKZ_STORED_PKZ 2

#define PKZ_INDEX_NONE 0  /* no index asked for, or nothing at its path */
#define PKZ_INDEX_OWN 1   /* its header is whole and made for this file */
#define PKZ_INDEX_OTHER 2 /* something that is not: cut short, zero-filled, another file's, no index */

/* Flags of the readers below. */
#define PKZ_FACTS_FIRST_RECORD 1 /* also decode a pkz file's first record (a pcap's is always read) */
#define PKZ_FACTS_NOFOLLOW 2     /* open the index without following a link at its name */

typedef struct pkz_stored_facts {
  uint8_t format;        /* PKZ_STORED_* */
  pkz_pcap_format pcap;  /* of the (source) pcap header; zeros when a pkz file's is none */
  uint64_t pcap_length;  /* a pcap's size; the pcap a pkz header stands for */
  /* The least and greatest record time a pkz header states, in ns. */
  uint8_t header_times;
  uint64_t header_least_ns, header_greatest_ns;
  /* The index, as pkz_index_facts_read judges it. */
  uint8_t index;         /* PKZ_INDEX_* */
  uint8_t index_times;   /* it is the file's own and states a range */
  uint64_t index_least_ns, index_greatest_ns;
  uint64_t index_packets;
  /* The first record, when the walk's rule takes it (see below); a time
   * fraction of a second or more counts as the second's last nanosecond. */
  uint8_t first_known;
  uint64_t first_ns;
} pkz_stored_facts;

/* A least and a greatest time (seconds and nanoseconds) state a range when
 * the least is at least one second (all zeros is a header of a file with no
 * record time), both fractions are below one second and the greatest is not
 * before the least: 1 with *least_ns and *greatest_ns, else 0. */
int pkz_stated_range(uint32_t least_sec, uint64_t least_nsec, uint32_t greatest_sec, uint64_t greatest_nsec,
                     uint64_t *least_ns, uint64_t *greatest_ns);

/* Whether an index header, read from an index file of index_size bytes, is
 * whole and made for a data file standing for a pcap of pcap_length bytes:
 * magic and version, the pcap length, its sections adding up to the file,
 * a digest per packet, and a packet count such a pcap can hold (none
 * exactly when it holds no record). 1 or 0. */
int pkz_index_header_fits(const pkz_index_header *h, uint64_t index_size, uint64_t pcap_length);

/* The index fields of *out (the rest untouched) for the index at
 * index_path and a data file of pcap_length. 0, or -1 with errno when the
 * path cannot be looked at (a missing index is PKZ_INDEX_NONE, and 0). */
int pkz_index_facts_read(const char *index_path, uint64_t pcap_length, int flags, pkz_stored_facts *out);
/* The same for the index open at fd (any file: one that is no whole
 * index of such a file is PKZ_INDEX_OTHER). Always 0. */
int pkz_index_facts_fd(int fd, uint64_t pcap_length, pkz_stored_facts *out);

/* What the stored file open at fd (a regular file), and its index at
 * index_path (null: none), state: format, pcap length, the pkz header's
 * times, the index's and the first record. Reads the first 64 bytes, and
 * the index header; decodes nothing unless asked to. 0 (format NONE for a
 * file of another kind), or -1 with errno. */
int pkz_stored_facts_fd(int fd, const char *index_path, int flags, pkz_stored_facts *out);
/* The same by path, followed when it is a link (a timeline link). */
int pkz_stored_facts_read(const char *path, const char *index_path, int flags, pkz_stored_facts *out);

/* The least and greatest record time the file states: its own index's
 * where that states them, else its pkz header's. 1, or 0 when it states
 * none. */
int pkz_stored_range(const pkz_stored_facts *f, uint64_t *least_ns, uint64_t *greatest_ns);

/* ---- The record walk ----------------------------------------------------------
 *
 * One rule decides which records of a stored file are whole, for every
 * walk over a file's records: from the first record on, a record is taken
 * when its 16-byte header and its captured bytes lie in what is stored (a
 * pkz file: in what its chunks decode to, a damaged chunk as far as its
 * intact bytes go, PKZ_STREAM_PREFIX), its captured length is at most
 * PKZ_MAX_SPILL_CAPLEN (262,144, the most a pcap reader takes) and its wire
 * length is not 0 (a header of zeros: a write that never landed). The walk
 * ends at the first record not taken. A record whose time fraction is a
 * second or more is taken, as readers read on past it, but its time is not
 * (readers leave it out). Where the walk ends on zeros (the header bytes
 * there, however few, are all zero) and the last record taken ends in a zero
 * byte, that record is given back: a power loss that zero-filled the file
 * from there may have taken its end too. */
typedef struct pkz_record_walk {
  uint8_t format;        /* PKZ_STORED_*; NONE: nothing walked */
  pkz_pcap_format pcap;
  uint8_t damaged;       /* pkz: a chunk table, stated length or chunk that does not fit or decode whole */
  uint8_t zeros;         /* the walk ended on zeros */
  /* Bytes lie past where the walk ended that are neither a record cut
   * short by the end of the file nor the zeros that fill its end: damage
   * before the end, past which records may lie that no walk from the front
   * reaches. */
  uint8_t more;
  uint64_t stated;       /* the pcap length the file stands for */
  uint64_t whole;        /* where the last record taken ends (24: none) */
  uint64_t last_start;   /* where it begins */
  uint64_t records;
  uint64_t timed;        /* records whose time counts: least and greatest are theirs */
  uint64_t least_ns, greatest_ns;
} pkz_record_walk;

/* Called with each record taken: its 16-byte header (in the file's byte
 * order), its captured bytes, both valid during the call only, and its
 * offset in the pcap. A record given back afterwards was visited too (the
 * walk is then not complete). */
typedef void (*pkz_record_visit)(void *ctx, const uint8_t *record, const uint8_t *data, uint64_t offset);

/* Walks the records of the stored file open at fd (read with pread and a
 * stream of its own, never through a name). visit may be null. 0, or -1
 * with errno (no memory, a read error); a file of another kind is format
 * NONE, and 0. */
int pkz_walk_records(int fd, pkz_record_visit visit, void *ctx, pkz_record_walk *out);

/* pkz_walk_records for a caller that may have to give the walk up: stop
 * (when not null) is asked before each record, and a nonzero answer ends
 * the walk with -1 and ECANCELED, *out then incomplete. */
int pkz_walk_records_until(int fd, pkz_record_visit visit, void *ctx, int (*stop)(void *stop_ctx), void *stop_ctx,
                           pkz_record_walk *out);

/* ---- Steps back --------------------------------------------------------------
 *
 * A clock that steps back while a file is written puts records after
 * records stamped later. What a writer sees of that as it writes, or a
 * walk over the file, is kept in a pkz_record_steps:
 * - stepback_ns, the most any record lies before a record ahead of it in
 *   the file (0: in time order), so that a reader of [begin, end] in
 *   record order may stop at the first record past end + stepback_ns;
 * - the spans of the records stamped before before_ns (the file's first
 *   record: those the timeline link named by that time leads no range
 *   to), at most PKZ_STEP_SPANS of them, in time order and more than
 *   PKZ_STEP_JOIN_NS apart; where there would be more, the two with the
 *   narrowest gap between them are joined, so every record noted before
 *   before_ns lies in a span. */
#define PKZ_STEP_SPANS 6
#define PKZ_STEP_JOIN_NS 1000000000ull

typedef struct pkz_time_span {
  uint64_t least_ns, greatest_ns; /* both included */
} pkz_time_span;

typedef struct pkz_record_steps {
  uint64_t before_ns;
  uint64_t records;      /* times noted */
  uint64_t greatest_ns;  /* of the times noted */
  uint64_t stepback_ns;
  uint32_t count;        /* spans in use */
  pkz_time_span spans[PKZ_STEP_SPANS];
} pkz_record_steps;

void pkz_record_steps_init(pkz_record_steps *s, uint64_t before_ns);
/* Notes the next record's time, in file order. */
void pkz_record_steps_note(pkz_record_steps *s, uint64_t t_ns);

/* pkz_walk_records, noting the time of every record whose time counts in
 * *steps (initialised by the caller). */
int pkz_walk_record_steps(int fd, pkz_record_steps *steps, pkz_record_walk *out);

/* Both at once: pkz_walk_records_until noting the times in *steps (when
 * not null), so that a caller that may give the walk up learns what a
 * file's links need from one walk. */
int pkz_walk_record_steps_until(int fd, pkz_record_visit visit, void *ctx, int (*stop)(void *stop_ctx),
                                void *stop_ctx, pkz_record_steps *steps, pkz_record_walk *out);

/* The step back a file's writer saw, kept with the file: the extended
 * attribute user.pkz.stepback, "<stepback ns> <file size>", set on the
 * descriptor of the complete file before it is synced. A file system that
 * keeps no such attribute gives -1 (errno ENOTSUP); the file is then read
 * as one whose order is not known. */
int pkz_stored_note_stepback(int fd, uint64_t stepback_ns);
/* 1 with *stepback_ns when the file open at fd carries one written for its
 * present size (a file cut back, grown or rewritten since states none);
 * 0 otherwise. */
int pkz_stored_stepback(int fd, uint64_t *stepback_ns);

/* Whether the walk took every record the file stands for, and one at least. */
static inline int pkz_walk_complete(const pkz_record_walk *w) {
  return w->format != PKZ_STORED_NONE && !w->damaged && w->whole == w->stated && w->records > 0;
}

#ifdef __cplusplus
}
#endif

#endif
