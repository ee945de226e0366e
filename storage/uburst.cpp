// Micro-burst detector: a ring of per-slot byte counts over one sliding
// window, fed packet by packet from the capture thread of one link.
#include "pkz_uburst.h"
#include "pkz_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

uint64_t saturate(unsigned __int128 v) { return v > UINT64_MAX ? UINT64_MAX : (uint64_t)v; }

int report_burst(uburst_detector *d) {
  d->in_burst = 0;
  if (!d->report)
    return 0;
  double peak_mbps = (double)d->burst_peak * 8000.0 / (double)d->window_ns;
  return d->report(d, d->burst_start_ns, d->burst_last_ns, d->burst_bytes, peak_mbps);
}

// Renames path to path.N, the first N free; never replaces anything there.
int move_aside(const char *path, std::string *moved) {
  for (unsigned n = 1; n < 100000; n++) {
    const std::string to = std::string(path) + "." + std::to_string(n);
    int rc = renameat2(AT_FDCWD, path, AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // File systems without the flag: a second name made new, then the first dropped.
    if (rc != 0 && errno == EINVAL) {
      rc = link(path, to.c_str());
      if (rc == 0 && unlink(path) != 0) {
        const int e = errno;
        unlink(to.c_str());
        errno = e;
        return -1;
      }
    }
    if (rc == 0) {
      *moved = to;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

void note_log_error(struct uburst_detector *d, int err) {
  if (!d->log_errno)
    d->log_errno = err ? err : EIO;
}

}  // namespace

extern "C" {

struct uburst_detector *uburst_create(int64_t window_ns, int64_t link_mbps, int64_t threshold_pct,
                                      const char *log_path, uburst_open_log_fn open_log,
                                      uburst_report_fn report) {
  if (window_ns <= 0 || link_mbps <= 0 || threshold_pct <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto *d = static_cast<uburst_detector *>(calloc(1, sizeof(uburst_detector)));
  if (!d) {
    errno = ENOMEM;
    return nullptr;
  }
  d->window_ns = window_ns;
  d->link_mbps = link_mbps;
  d->threshold_pct = threshold_pct;
  d->link_bytes_per_sec = saturate((unsigned __int128)link_mbps * 125000);
  d->threshold_bytes_per_sec =
      saturate((unsigned __int128)threshold_pct * d->link_bytes_per_sec / 4 / 25);
  d->window_threshold =
      saturate((unsigned __int128)d->threshold_bytes_per_sec * (uint64_t)window_ns / 1000000000u);
  d->open_log = open_log;
  d->report = report;
  if (window_ns > 9999) {
    d->slot_count = (uint64_t)window_ns / 1000;
  } else {
    // Windows under 10 ns would give 0 ns slots: one slot per nanosecond.
    d->slot_count = window_ns >= 10 ? 10 : (uint64_t)window_ns;
  }
  d->slot_ns = (uint64_t)window_ns / d->slot_count;
  d->slots = static_cast<uint32_t *>(calloc(d->slot_count, sizeof(uint32_t)));
  if (log_path)
    d->log_path = strdup(log_path);
  if (!d->slots || (log_path && !d->log_path)) {
    free(d->slots);
    free(d->log_path);
    free(d);
    errno = ENOMEM;
    return nullptr;
  }
  return d;
}

void uburst_update(struct uburst_detector *d, uint64_t time_ns, uint64_t bytes) {
  // Packets of several queues interleave: one older than the current slot
  // counts in the current slot instead of moving the ring.
  if (time_ns >= d->slot_start_ns) {
    uint64_t elapsed = time_ns - d->slot_start_ns;
    if (elapsed >= d->slot_ns) {
      uint64_t steps = elapsed / d->slot_ns;
      d->slot_start_ns += steps * d->slot_ns;
      if (steps >= d->slot_count) {
        memset(d->slots, 0, d->slot_count * sizeof(uint32_t));
        d->window_bytes = 0;
      } else {
        uint64_t index = d->slot_index;
        for (uint64_t i = 0; i < steps; i++) {
          if (++index == d->slot_count)
            index = 0;
          d->window_bytes -= d->slots[index];
          d->slots[index] = 0;
        }
        d->slot_index = index;
      }
      // Every packet of the open burst has left the window: the burst ended
      // at its last packet, whatever this packet starts.
      if (d->in_burst && d->window_bytes == 0)
        report_burst(d);
    }
  }

  // A slot holds 32 bits; what does not fit is left out of the window too,
  // so the window sum stays the sum of its slots.
  uint32_t *slot = &d->slots[d->slot_index];
  uint64_t room = UINT32_MAX - *slot;
  uint64_t added = bytes < room ? bytes : room;
  *slot += (uint32_t)added;
  d->window_bytes += added;

  if (d->window_bytes > d->window_threshold) {
    if (!d->in_burst) {
      d->burst_count++;
      d->burst_start_ns = time_ns > (uint64_t)d->window_ns ? time_ns - (uint64_t)d->window_ns : 0;
      d->burst_last_ns = time_ns;
      d->burst_bytes = d->window_bytes;
      d->burst_peak = d->window_bytes;
      d->in_burst = 1;
    } else {
      d->burst_bytes += bytes;
      if (time_ns > d->burst_last_ns)
        d->burst_last_ns = time_ns;
      if (d->window_bytes > d->burst_peak)
        d->burst_peak = d->window_bytes;
    }
  } else if (d->in_burst) {
    report_burst(d);
  }
}

int uburst_flush(struct uburst_detector *d) {
  if (!d || !d->in_burst)
    return 0;
  return report_burst(d);
}

void uburst_free(struct uburst_detector *d) {
  if (!d)
    return;
  uburst_close_log(d);
  free(d->slots);
  free(d->log_path);
  free(d);
}

int uburst_log_create(const char *path, int nonblock, long run_uid, char *moved, unsigned moved_size) {
  if (moved && moved_size) moved[0] = '\0';
  // Whatever its kind: a FIFO or device is judged again on its descriptor.
  if (pkz_sticky_protected(path, run_uid)) {
    errno = EPERM;
    return -1;
  }
  const int kind = pkz_output_kind(path);
  if (kind < 0) return -1;
  if (kind == PKZ_OUTPUT_DIRECT) {
    const int fd = pkz_open_output(path, O_WRONLY | (nonblock ? O_NONBLOCK : 0), 0, nullptr);
    if (fd < 0 || !nonblock) return fd;
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    return fd;
  }
  struct stat st;
  std::string to;
  const bool earlier = lstat(path, &st) == 0;
  // Refused as every output refuses it, though a rename would not harm it.
  if (earlier && st.st_nlink > 1) {
    errno = EMLINK;
    return -1;
  }
  if (earlier && move_aside(path, &to) != 0) return -1;
  if (!to.empty() && moved && moved_size) snprintf(moved, moved_size, "%s", to.c_str());
  return pkz_open_output(path, O_WRONLY | O_CREAT | O_EXCL, 0644, nullptr);
}

int uburst_log_attach(struct uburst_detector *d, int fd) {
  int rc = 0;
  if (fd >= 0) {
    d->log_file = fdopen(fd, "w");
    if (!d->log_file) {
      note_log_error(d, errno);
      close(fd);
      rc = -1;
    }
  }
  if (!d->log_file) d->log_file = stdout;
  errno = 0;
  if (fprintf(d->log_file, "Start            \tEnd              \tDuration\tKbit\tPeak-Mbit/s\n") < 0 ||
      fflush(d->log_file) != 0) {
    note_log_error(d, errno);
    rc = -1;
  }
  return rc;
}

int uburst_open_log(struct uburst_detector *d) {
  if (d->log_file)
    return 0;
  int fd = -1, rc = 0;
  if (d->log_path) {
    char moved[4096];
    fd = uburst_log_create(d->log_path, 1, -1, moved, sizeof moved);
    const int err = errno;
    if (moved[0]) {
      printf("Earlier burst log %s moved to %s\n", d->log_path, moved);
      fflush(stdout);
    }
    if (fd < 0) {
      note_log_error(d, err);
      fprintf(stderr, "Error opening %s, writing to stdout\n", d->log_path);
      rc = -1;
    }
  }
  if (uburst_log_attach(d, fd) != 0)
    rc = -1;
  return rc;
}

int uburst_log_burst(struct uburst_detector *d, uint64_t start_ns, uint64_t last_ns,
                     uint64_t bytes, double peak_mbps) {
  if (d->open_log)
    d->open_log(d);
  FILE *log = d->log_file ? d->log_file : stdout;
  const uint64_t ns = 1000000000u;
  uint64_t duration = last_ns > start_ns ? last_ns - start_ns : 0;
  errno = 0;
  int n = fprintf(log, "%llu.%09llu\t%llu.%09llu\t%llu.%09llu\t%llu\t%.3f\n",
                  (unsigned long long)(start_ns / ns), (unsigned long long)(start_ns % ns),
                  (unsigned long long)(last_ns / ns), (unsigned long long)(last_ns % ns),
                  (unsigned long long)(duration / ns), (unsigned long long)(duration % ns),
                  (unsigned long long)(bytes / 125), peak_mbps);
  // A full disk shows only when the line leaves the stream's buffer.
  if (n < 0 || fflush(log) != 0) {
    note_log_error(d, errno);
    return -1;
  }
  return d->log_errno ? -1 : 0;
}

int uburst_close_log(struct uburst_detector *d) {
  int rc = 0;
  if (d->log_file && d->log_file != stdout) {
    errno = 0;
    if (fclose(d->log_file) != 0) {
      note_log_error(d, errno);
      rc = -1;
    }
  }
  d->log_file = nullptr;
  return rc;
}

}  // extern "C"
