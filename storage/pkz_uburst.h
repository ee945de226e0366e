/* Micro-burst detector. Part of pkz.h; include that. */
#ifndef PKZ_UBURST_H
#define PKZ_UBURST_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct uburst_detector;

/* Opens the burst log; called by the logging report callback. */
typedef int (*uburst_open_log_fn)(struct uburst_detector *detector);
/* Called when a burst ends: its start (first packet time - window), the time
 * of its last packet, its bytes and its peak rate in Mbit/s. */
typedef int (*uburst_report_fn)(struct uburst_detector *detector, uint64_t start_ns,
                                uint64_t last_ns, uint64_t bytes, double peak_mbps);

/* Sliding-window byte counter of one link: a ring of per-slot byte counts
 * covering window_ns. Fed by one thread; nothing allocates after creation.
 * Callers may read every field; only the functions below write them. */
struct uburst_detector {
  int64_t window_ns;
  int64_t link_mbps;
  int64_t threshold_pct;
  uint64_t link_bytes_per_sec;      /* link_mbps * 125000 */
  uint64_t threshold_bytes_per_sec;
  uint64_t window_bytes;            /* bytes inside the window now */
  uint64_t window_threshold;        /* a burst lasts while window_bytes exceeds it */
  uint64_t burst_start_ns;
  uint64_t burst_last_ns;
  uint64_t burst_bytes;
  uint64_t burst_peak;              /* largest window_bytes of the open burst */
  uint64_t burst_count;
  uint32_t in_burst;
  uburst_open_log_fn open_log;
  uburst_report_fn report;
  uint64_t slot_count;
  uint64_t slot_ns;
  uint64_t slot_start_ns;
  uint64_t slot_index;
  uint32_t *slots;
  char *log_path;
  FILE *log_file;
  int log_errno;                    /* first failure to open or write the log, 0 while none */
};

/* Null (errno EINVAL) when a number is not positive, ENOMEM when memory runs
 * out. log_path is copied; open_log and report may be null. */
struct uburst_detector *uburst_create(int64_t window_ns, int64_t link_mbps, int64_t threshold_pct,
                                      const char *log_path, uburst_open_log_fn open_log,
                                      uburst_report_fn report);
/* One packet of bytes at time_ns. A time before the current slot (packets of
 * several queues interleave) counts in the current slot. When time has moved
 * on so far that the open burst's packets have all left the window, that
 * burst is reported (ending at its last packet) before the packet counts. */
void uburst_update(struct uburst_detector *detector, uint64_t time_ns, uint64_t bytes);
/* Reports a burst still open and closes it: the report's result, or 0. */
int uburst_flush(struct uburst_detector *detector);
/* Frees the slot ring and the detector; the log is closed first. */
void uburst_free(struct uburst_detector *detector);

/* The burst log: an open_log hook and a report callback for uburst_create.
 * The log is log_path, opened by uburst_log_create (an earlier file moved
 * aside, "Earlier burst log %s moved to %s" on stdout; a FIFO no process
 * reads is not waited for), or stdout without a path or when it cannot be
 * opened ("Error opening %s, writing to stdout" on stderr). Each returns 0,
 * or -1 once opening or writing the log failed; the first failure's errno
 * stays in log_errno. */
int uburst_open_log(struct uburst_detector *detector);
int uburst_log_burst(struct uburst_detector *detector, uint64_t start_ns, uint64_t last_ns,
                     uint64_t bytes, double peak_mbps);
int uburst_close_log(struct uburst_detector *detector);

/* Opens path to be a burst log, by the one rule of both programs that write
 * one. A character device or FIFO is written into as it is (with nonblock a
 * FIFO no process reads fails with ENXIO instead of waiting for one). A
 * file of any kind that pkz_sticky_protected(path, run_uid) names is refused
 * (EPERM; a device or FIFO also when pkz_open_output, with the user of
 * pkz_set_run_uid, finds its descriptor to be such a file), and so is what
 * pkz_output_kind refuses, with its errno, and a file with other hard links
 * (EMLINK). An earlier regular file is never truncated: it
 * is renamed to "<path>.N", the first N free, whose name goes into moved
 * ("" when nothing moved), so that a run that fails later never costs it;
 * the log is then created new (0644 less the umask), never through a link.
 * The descriptor (close-on-exec, blocking), or -1 with errno. */
int uburst_log_create(const char *path, int nonblock, long run_uid, char *moved, unsigned moved_size);
/* Makes fd the detector's log (stdout when fd is -1; the detector owns fd
 * from then on), writes the header and flushes: 0, or -1 with log_errno
 * set. */
int uburst_log_attach(struct uburst_detector *detector, int fd);

#ifdef __cplusplus
}
#endif

#endif
