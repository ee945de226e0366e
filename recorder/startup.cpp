/* main of the recorder: the fixed start order, the once-per-second loop and
 * the orderly shutdown. Memory is allocated and locked before any thread
 * runs; threads are started indexers first and readers last, and joined
 * readers first so that every buffer filled before the stop reaches disk. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <numa.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_buffer.h"
#include "recorder.h"

namespace {

uint32_t count() { return num_instances.load(std::memory_order_acquire); }

/* Fails with the exit status the failure calls for. */
void internal_failure() {
  termination_signal_handler(-1);
  settings.exit_status.store(EXIT_RUNTIME_ERROR, std::memory_order_release);
}

int become_daemon() {
  TRACE(TRACE_LEVEL_INFO, "Bye bye: I'm becoming a daemon...");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return EXIT_RUNTIME_ERROR;
  if (pid > 0) _exit(0);
  trace_log_set_daemon(1);
  if (setsid() < 0 || chdir("/") != 0) return EXIT_RUNTIME_ERROR;
  /* Standard descriptors point at /dev/null rather than staying closed, so no
   * file opened later can be taken for standard output. */
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; fd++) {
    if (null_fd >= 0) dup2(null_fd, fd);
    else close(fd);
  }
  if (null_fd > 2) close(null_fd);
  return 0;
}

/* A standard descriptor the recorder was started without would be given
 * to the next file it opens, which "-i -" would then read (or a log line
 * write into): each is held on /dev/null, and a closed standard input is
 * noted for the reader. */
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) reader_stdin_closed = true;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

/* Root writes the PID file: made new, or over a stale one; a file that is
 * not a PID file, or the PID file of a running process, is left as it is. */
void write_pid_file(const char *path) {
  char why[128];
  if (pkz_pid_file_write(path, -1, -1, why, sizeof(why)) != 0) {
    TRACE(TRACE_LEVEL_ERROR, "Unable to store PID in file %s [%s]", path, why);
    return;
  }
  settings.pid_file_written = true;
}

/* One recorder per storage directory: a second one would take the first
 * one's files for leftovers of a crash and number over them. The same holds
 * for an index directory (-I DIR), where it would replace the first one's
 * indexes. The lock is a flock on the directory itself, held by a
 * descriptor that stays open for the whole run (close-on-exec, so no
 * command started per file inherits it); the kernel drops it when the
 * process ends, also by kill -9, so a restart after a crash is never
 * refused. A directory named twice in this run is locked once. */
int lock_storages() {
  std::vector<std::pair<dev_t, ino_t>> locked;
  /* 0, or EXIT_RUNTIME_ERROR when another recorder holds dir. */
  auto lock_dir = [&locked](const capture_instance *inst, const char *dir, const char *what, const char *option) {
    /* Made here when missing, as the writer would make it. */
    if (mkdir_p(dir, settings.dir_mode ? settings.dir_mode : 0750) != 0) return 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0; /* the writer says why it cannot write there */
    struct stat st = {};
    bool seen = false;
    if (fstat(fd, &st) == 0)
      for (const auto &id : locked) seen |= id.first == st.st_dev && id.second == st.st_ino;
    if (seen) {
      close(fd);
      return 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) {
        TRACE(TRACE_LEVEL_ERROR,
              "[%s] %s directory %s is in use by another recorder [%s]: stop that one first, or give this one "
              "another directory (%s)",
              inst->interface_text, what, dir, strerror(err), option);
        return EXIT_RUNTIME_ERROR;
      }
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to lock %s directory %s [%s]: a second recorder on it would not be refused",
            inst->interface_text, option[1] == 'o' ? "storage" : "index", dir, strerror(err));
      return 0;
    }
    locked.emplace_back(st.st_dev, st.st_ino);
    /* fd stays open until the process ends: it holds the lock. */
    return 0;
  };
  for (uint32_t i = 0; i < count(); i++)
    for (uint32_t s = 0; s < instances[i]->storage_count; s++) {
      const storage_slot &slot = instances[i]->storages[s];
      if (int rc = lock_dir(instances[i], slot.dump_dir, "Storage", "-o")) return rc;
      if (settings.indexing && slot.index_dir[0])
        if (int rc = lock_dir(instances[i], slot.index_dir, "Index", "-I")) return rc;
    }
  return 0;
}

/* The state file of a numbered storage is read at start and replaced after
 * every file: anything but a regular file there (a FIFO would hold the
 * writer in its open for good) is refused before anything is recorded. */
int check_state_files() {
  if (settings.disk_limit_mode) return 0;
  for (uint32_t i = 0; i < count(); i++)
    for (uint32_t s = 0; s < instances[i]->storage_count; s++) {
      char path[RECORDER_PATH_LEN + 16];
      snprintf(path, sizeof(path), "%s/%s", instances[i]->storages[s].dump_dir, STATE_FILE);
      struct stat st;
      if (!stored_lstat(instances[i], s, path, &st) || S_ISREG(st.st_mode)) continue;
      const char *kind = S_ISLNK(st.st_mode)    ? "a symbolic link"
                         : S_ISFIFO(st.st_mode) ? "a FIFO"
                         : S_ISDIR(st.st_mode)  ? "a directory"
                         : S_ISSOCK(st.st_mode) ? "a socket"
                                                : "a device";
      TRACE(TRACE_LEVEL_ERROR,
            "[%s] State file %s is %s, not a regular file: it is neither read nor replaced; remove it, or give this "
            "recorder another directory (-o)",
            instances[i]->interface_text, path, kind);
      return EXIT_CONFIG_ERROR;
    }
  return 0;
}

void trim_dump_directories() {
  for (uint32_t i = 0; i < count(); i++)
    for (uint32_t s = 0; s < instances[i]->storage_count; s++) {
      char *dir = instances[i]->storages[s].dump_dir;
      size_t len = strlen(dir);
      if (len > 1 && dir[len - 1] == '/') dir[len - 1] = '\0';
    }
}

/* Flow export serialises its records with the DPI library and the L7
 * filter classifies with it: without it a run would record, export nothing
 * and still end well. Refused before anything is prepared. */
int check_dpi_library() {
  /* A rules file in ORBIX_HX_CONF gives every ring a flow table, which would
   * fail the device open with a text about the kernel module instead. */
  const char *rules = secure_getenv("ORBIX_HX_CONF");
  const char *user = settings.zmq_endpoint ? "Flow export (--zmq)"
                     : settings.l7_filter_conf ? "The L7 filter (--l7-filter-conf)"
                     : rules && *rules ? "The rules file of ORBIX_HX_CONF"
                     : nullptr;
  if (!user || orbix_hx_l7_available()) return 0;
  const char *env = secure_getenv("LUMO_LIB_PATH");
  const char *path = env && *env ? env : orbix_hx_l7_default_library_path();
  TRACE(TRACE_LEVEL_ERROR,
        "%s needs the DPI library liblumo, which could not be loaded from %s: %s. Set LUMO_LIB_PATH to "
        "liblumo.so.6.1.0 (built as build/dpi/liblumo.so.6.1.0)",
        user, path, settings.zmq_endpoint ? "no flow would be exported" : "nothing would be filtered");
  return EXIT_RUNTIME_ERROR;
}

/* Completed files are moved into the archive directory one at a time: a
 * path that is no directory would only fail every move while the run goes
 * on. A missing one is made at the first move. */
int check_archive_directory() {
  const char *dir = settings.archive_dir;
  if (!dir) return 0;
  struct stat st;
  const bool exists = stat(dir, &st) == 0;
  if (exists ? S_ISDIR(st.st_mode) : errno != ENOTDIR) return 0;
  TRACE(TRACE_LEVEL_ERROR, "Archive directory (-O) %s: %s: completed files could not be moved into it", dir,
        exists ? "it is not a directory" : "a part of its path is not a directory");
  return EXIT_CONFIG_ERROR;
}

int create_flow_tables() {
  uint32_t flags = orbix_hx_l7_available() ? ORBIX_HX_FLAG_L7 : 0;
  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t k = 0; k < inst->indexer_count; k++) {
      indexer_slot &slot = inst->indexers[k];
      slot.flow_table = orbix_hx_create_table(flags, 0, settings.idle_timeout, settings.lifetime_timeout, 0);
      if (!slot.flow_table) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] orbix_hx_create_table error", inst->interface_text);
        return -1;
      }
      if (settings.zmq_endpoint) {
        orbix_hx_export_configure(slot.flow_table, settings.zmq_endpoint, settings.zmq_key, 1, 1, settings.zmq_json);
        orbix_hx_set_flow_expired_callback(slot.flow_table, orbix_hx_export_expired_flow, slot.flow_table);
      } else {
        orbix_hx_set_flow_expired_callback(slot.flow_table, flow_release_expired, nullptr);
      }
      orbix_hx_set_l7_detected_callback(slot.flow_table, flow_set_packet_l7, &slot);
    }
  }
  return 0;
}

/* One burst log for every instance: made at the first burst of any (an
 * earlier file moved aside, and said), headed once, then written by each
 * detector through a descriptor of its own on that one open file, so that
 * the lines of several instances follow one another. The capture thread
 * opens it, always as the user the recorder runs as: a burst that ends
 * before root is dropped waits for the drop, so that who opens the log
 * never depends on timing. A FIFO no process reads is not waited for. The
 * descriptor stays open to the end, so that a FIFO's reader never sees the
 * stream end between two detectors. */
std::mutex uburst_log_mutex;
bool uburst_log_tried = false;  /* these four under uburst_log_mutex */
bool uburst_log_headed = false;
int uburst_log_fd = -1;
int uburst_log_error = 0;
long uburst_run_uid = -1;  /* set before the capture threads start */
std::atomic<uint64_t> uburst_lines_lost{0};

int open_uburst_log(uburst_detector *d) {
  if (d->log_file || !d->log_path) return uburst_open_log(d);
  wait_for_user_change();
  std::unique_lock<std::mutex> lock(uburst_log_mutex);
  if (!uburst_log_tried) {
    uburst_log_tried = true;
    char moved[4096];
    uburst_log_fd = uburst_log_create(d->log_path, 1, uburst_run_uid, moved, sizeof(moved));
    uburst_log_error = uburst_log_fd < 0 ? errno : 0;
    if (moved[0]) TRACE(TRACE_LEVEL_INFO, "Earlier burst log %s moved to %s", d->log_path, moved);
  }
  int err = uburst_log_error, fd = -1;
  if (uburst_log_fd >= 0 && (fd = fcntl(uburst_log_fd, F_DUPFD_CLOEXEC, 0)) < 0) err = errno;
  if (fd >= 0 && !uburst_log_headed) {
    /* Under the lock, so that no other detector's line comes before it. */
    uburst_log_headed = true;
    uburst_log_attach(d, fd);
    return d->log_errno ? -1 : 0;
  }
  lock.unlock();
  if (fd >= 0) {
    if ((d->log_file = fdopen(fd, "w"))) return d->log_errno ? -1 : 0;
    err = errno;
    close(fd);
  }
  const char *sticky = err == EPERM ? pkz_sticky_reason(pkz_sticky_protected(d->log_path, uburst_run_uid)) : nullptr;
  fprintf(stderr, "Error opening %s, writing to stdout [%s%s]\n", d->log_path,
          !sticky && pkz_output_refused(err) ? "it " : "", sticky ? sticky : pkz_output_refusal(d->log_path, err));
  if (!d->log_errno) d->log_errno = err;
  uburst_log_attach(d, -1);
  return -1;
}

/* A burst line that does not reach the log is said at the first failure of
 * each detector (a log that could not be opened is said by the open) and
 * counted for the stop. */
int report_uburst(uburst_detector *d, uint64_t start_ns, uint64_t last_ns, uint64_t bytes, double peak_mbps) {
  const bool failed_before = d->log_errno != 0;
  const int rc = uburst_log_burst(d, start_ns, last_ns, bytes, peak_mbps);
  if (rc == 0) return 0;
  uburst_lines_lost.fetch_add(1, std::memory_order_relaxed);
  if (!failed_before && !(d->log_path && d->log_file == stdout))
    TRACE(TRACE_LEVEL_WARNING, "Unable to write the burst log %s [%s]", d->log_path ? d->log_path : "(standard output)",
          strerror(d->log_errno));
  return rc;
}

void create_uburst_detectors() {
  uburst_run_uid = run_uid_after_drop();
  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    inst->uburst = uburst_create(static_cast<int64_t>(settings.uburst_window_ns),
                                 static_cast<int64_t>(settings.uburst_link_speed),
                                 static_cast<int64_t>(settings.uburst_threshold), settings.uburst_log, open_uburst_log,
                                 report_uburst);
    if (!inst->uburst) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Error initialising microburst detection\n", inst->interface_text);
      continue;
    }
    TRACE(TRACE_LEVEL_INFO,
          "[%s] Microbursts detection enabled [link: %llu Mbit/s][window: %.3f mSec][threshold: %llu%%][max window Kbit: %.3f]\n",
          inst->interface_text, static_cast<unsigned long long>(settings.uburst_link_speed),
          static_cast<double>(settings.uburst_window_ns) / 1e6, static_cast<unsigned long long>(settings.uburst_threshold),
          static_cast<double>(inst->uburst->window_threshold) * 8 / 1000);
  }
}

void set_index_layout() {
  uint32_t two_layer = settings.index_tunnel_given && settings.index_tunnel_content == 1 ? 1 : 0;
  uint32_t source = !settings.index_tunnel_given ? PKZ_LAYER_OUTER
                    : settings.index_tunnel_content == 1 ? PKZ_LAYER_BOTH
                                                         : PKZ_LAYER_INNER;
  uint32_t options = 0;
  if (settings.extended_index & 1) options |= PKZ_INDEX_OPT_TIMESTAMP;
  if (settings.extended_index & 4) options |= PKZ_INDEX_OPT_EXTENSION;
  pkz_index_layout_init(&settings.index_layout, two_layer, source, settings.buffer_len, options);
  char unit;
  double fig = size_figure(settings.index_layout.memory_size / 2, &unit);
  TRACE(TRACE_LEVEL_INFO, "Index processing memory is set to %.2f %cB (x 2 x %u index files)", fig, unit,
        settings.num_buffers);
  TRACE(TRACE_LEVEL_DEBUG2, "Index len = %ju [bloom=%ju][digest=%ju]",
        static_cast<uintmax_t>(settings.index_layout.memory_size / 2),
        static_cast<uintmax_t>(settings.index_layout.bitmap_size),
        static_cast<uintmax_t>(settings.index_layout.digest_size));
}

hugepage_area *reserve_hugepages(capture_instance *inst, uint64_t length, const char *what, const char *kind) {
  char mount[256] = "";
  uint64_t page_size = 0, free_pages = 0;
  if (hugepages_get_info(mount, sizeof(mount), &page_size, &free_pages) != 0 || page_size == 0) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Hugepages not available, did you configure them? Using standard allocation..",
          inst->interface_text);
    return nullptr;
  }
  uint64_t rounded = (length + page_size - 1) / page_size * page_size;
  uint64_t total = rounded * settings.num_buffers;
  if (free_pages < total / page_size) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Available hugepages (%u) are not enough for %s memory (%lu bytes), trying with standard allocation..",
          inst->interface_text, static_cast<unsigned>(free_pages), what, static_cast<unsigned long>(total));
    return nullptr;
  }
  char name[64];
  snprintf(name, sizeof(name), "stovik_%lu_%u_%s", static_cast<unsigned long>(getpid()), inst->id, kind);
  /* One "page" of the area per capture buffer, each rounded to the hugepage size. */
  hugepage_area *area = hugepages_alloc(mount, name, settings.num_buffers, rounded);
  if (!area)
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to allocate %s memory with hugepages, trying with standard allocation..",
          inst->interface_text, what);
  return area;
}

/* Touched a large page at a time: each step holds the address space lock
 * only briefly, so that the other threads' mappings and exits never wait on
 * the preparation, and a stop is noticed at once. */
constexpr uint64_t PREPARE_STEP = 2 * MIB;

/* Faults in (and so locks, where the range is locked on fault) length bytes
 * from mem. False when the recorder began stopping meanwhile. */
bool populate(uint8_t *mem, uint64_t length) {
  const uint64_t page = settings.page_size ? settings.page_size : 4096;
  for (uint64_t off = 0; off < length; off += PREPARE_STEP) {
    if (first_stage() != shutdown_none) return false;
    const uint64_t n = length - off < PREPARE_STEP ? length - off : PREPARE_STEP;
#ifdef MADV_POPULATE_WRITE
    if (madvise(mem + off, n, MADV_POPULATE_WRITE) == 0) {
      /* Under some hypervisors the first access from user space still
       * costs a trap per page after the kernel populated it (a copy into
       * such pages ran at 0.7 GB/s, 18 GB/s once read here): take that
       * here rather than in the reader's copy. */
      for (uint64_t p = 0; p < n; p += page) (void)*static_cast<volatile uint8_t *>(mem + off + p);
      continue;
    }
#endif
    /* Readers and indexers may already write here: a touch that keeps the
     * byte as it is. */
    for (uint64_t p = 0; p < n; p += page) __atomic_fetch_or(mem + off + p, 0, __ATOMIC_RELAXED);
  }
  return true;
}

}  // namespace

void memory_prefault(uint8_t *mem, uint64_t length) {
  if (!mem || !length) return;
  const uint64_t page = settings.page_size ? settings.page_size : 4096;
  uint8_t *start = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(mem) & ~(page - 1));
  length += static_cast<uint64_t>(mem - start);
#ifdef MADV_POPULATE_WRITE
  /* Only a kernel without the advice gets the touch loop: any other
   * failure (memory not mapped) would fault there too. */
  if (madvise(start, length, MADV_POPULATE_WRITE) == 0 || errno != EINVAL) return;
#endif
  for (uint64_t p = 0; p < length; p += page) __atomic_fetch_or(start + p, 0, __ATOMIC_RELAXED);
}

void prefault_index(capture_buffer *b, uint64_t packets) {
  pkz_index_builder &x = b->index;
  if (!b->index_ready || !x.owns_memory) return;
  const uint64_t area = x.layout.digest_area;
  uint64_t need = packets * x.layout.digest_size;
  if (need > area) need = area;
  if (need && b->digests_faulted_to == 0) memory_prefault(x.memory, static_cast<uint64_t>(x.digests - x.memory));
  if (need > b->digests_faulted_to) {
    memory_prefault(x.digests + b->digests_faulted_to, need - b->digests_faulted_to);
    b->digests_faulted_to = need;
  }
}

namespace {

uint8_t *buffer_memory(const capture_buffer &b) { return settings.pcap_compression ? b.compressed : b.data; }

/* Maps (and locks on fault) the buffers and their index memory without
 * touching them: the background thread prepares them while capture runs.
 * Every buffer is usable at once (what the reader writes before the
 * thread gets there is faulted in and locked by the write). */
int allocate_buffers(capture_instance *inst) {
  const char *itf = inst->interface_text;
  bool lock_required = instances[0]->storages[0].direct_io.load();
  int node = -1;
  if (inst->reader_core >= 0 && settings.numa_available) node = numa_node_of_cpu(inst->reader_core);
  int rc = 0;
  for (uint32_t k = 0; k < settings.num_buffers && rc == 0; k++) {
    TRACE(TRACE_LEVEL_DEBUG, "[%s] Allocating PCAP and index buffer #%u...", itf, k);
    if (node >= 0) bind_memory_to_node(node);
    capture_buffer &b = inst->buffers[k];
    uint8_t *mem;
    if (inst->dump_hugepages) {
      mem = static_cast<uint8_t *>(inst->dump_hugepages->mapping) + k * inst->dump_hugepages->page_size;
    } else {
      void *p = mmap(nullptr, settings.alloc_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to allocate requested memory", itf);
        rc = -1;
        break;
      }
      mem = static_cast<uint8_t *>(p);
      // Large pages: under a hypervisor the first user-space access to
      // every small page traps (filling a fresh 1 GB took 5-16 CPU-s with
      // small pages, 0.2-3 s with large ones). Where the kernel compacts
      // for a large page the stall falls on the background thread: the
      // reader never waits for the preparation.
      madvise(mem, settings.alloc_len, MADV_HUGEPAGE);
      // Locked on fault: the limit is checked now, the pages are faulted in
      // (and locked) by the background thread or by the first write.
      if (mlock2(mem, settings.alloc_len, MLOCK_ONFAULT) != 0) {
        TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to lock memory [%s]", itf, strerror(errno));
        if (lock_required) rc = -1;
      }
    }
    if (settings.pcap_compression) {
      b.compressed = mem;
      b.data = mem + settings.compressed_len;
    } else {
      b.data = mem;
    }
    b.preparing.store(k == 0 ? 0 : 1, std::memory_order_release);
    b.touched.store(0, std::memory_order_release);
    b.faulted_to = 0;
    b.digests_faulted_to = 0;
    if (rc == 0 && settings.indexing) {
      void *index_mem = inst->index_hugepages
                            ? static_cast<uint8_t *>(inst->index_hugepages->mapping) + k * inst->index_hugepages->page_size
                            : nullptr;
      if (pkz_index_builder_init(&b.index, &settings.index_layout, index_mem, PKZ_INDEX_LOCK_ON_FAULT) != 0 ||
          (lock_required && !index_mem && !b.index.locked)) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to allocate requested memory (index)", itf);
        rc = -1;
      } else {
        b.index_ready = true;
        if (b.index.owns_memory) madvise(b.index.memory, b.index.layout.memory_size, MADV_HUGEPAGE);
      }
    }
  }
  if (node >= 0 && settings.numa_node >= 0) bind_memory_to_node(settings.numa_node);
  return rc;
}

/* The first part of a buffer, touched before its preparing flag is cleared;
 * the reader does not wait for it (its own fault-ahead covers whatever the
 * touch has not reached yet). The first buffer's lead is the reader's own. */
constexpr uint64_t READY_LEAD = 64 * MIB;

/* How far ahead of the reader the capture memory is prepared, and in what
 * steps. Touching the whole ring at start cost a first-touch trap and
 * clearing per page for memory a short input or a slow link never fills,
 * on cores the traffic needs; a bounded lead keeps that cost where it pays. */
constexpr uint64_t PREPARE_LEAD = 256 * MIB;
constexpr uint64_t PREPARE_CHUNK = 32 * MIB;
/* How often a thread waiting on the reader looks again: the reader moves a
 * few MB in that time, far less than the lead. */
constexpr uint64_t PREPARE_POLL_USEC = 2000;

/* Bytes of the ring (buffers in order, alloc_len each) before where the
 * reader writes now. */
uint64_t reader_position(const capture_instance *inst) {
  const uint64_t started = inst->buffers_started.load(std::memory_order_acquire);
  if (started == 0) return 0;
  const capture_buffer &b = inst->buffers[(started - 1) % settings.num_buffers];
  uint64_t filled = b.filled.load(std::memory_order_acquire);
  if (filled > settings.alloc_len) filled = settings.alloc_len;
  return (started - 1) * settings.alloc_len + filled;
}

/* Touches every capture buffer in ring order, a bounded lead ahead of where
 * the reader writes (paced: false, all at once, when there is no reader to
 * race). Stops early when the recorder stops. */
void prepare_memory(bool paced) {
  /* Index memory is faulted in by whoever writes it, as far as its files
   * need. */
  const uint64_t lead = READY_LEAD < settings.alloc_len ? READY_LEAD : settings.alloc_len;
  const uint64_t ring = settings.num_buffers * settings.alloc_len;
  std::vector<uint64_t> done(count(), 0); /* ring bytes prepared per instance */
  for (;;) {
    bool progress = false, left = false;
    for (uint32_t i = 0; i < count(); i++) {
      capture_instance *inst = instances[i];
      while (done[i] < ring) {
        const uint64_t allowed = paced ? reader_position(inst) + PREPARE_LEAD : ring;
        if (done[i] >= allowed) break;
        const uint32_t k = static_cast<uint32_t>(done[i] / settings.alloc_len);
        const uint64_t off = done[i] % settings.alloc_len;
        uint64_t end = off + PREPARE_CHUNK < settings.alloc_len ? off + PREPARE_CHUNK : settings.alloc_len;
        if (off < lead && end > lead) end = lead;
        capture_buffer &b = inst->buffers[k];
        uint8_t *mem = buffer_memory(b);
        /* The first buffer's lead is the reader's own. */
        if (mem && !(k == 0 && end <= lead) && !populate(mem + off, end - off)) return;
        if (end >= lead) b.preparing.store(0, std::memory_order_release);
        if (end == settings.alloc_len) {
          b.touched.store(1, std::memory_order_release);
          TRACE(TRACE_LEVEL_DEBUG, "[%s] Capture buffer #%u ready", inst->interface_text, k);
        }
        done[i] += end - off;
        progress = true;
      }
      if (done[i] < ring) left = true;
    }
    if (!left) break;
    if (!progress) {
      if (first_stage() != shutdown_none) return;
      recorder_sleep_usec(PREPARE_POLL_USEC);
    }
  }
  TRACE(TRACE_LEVEL_DEBUG, "Capture memory locked");
}

void *memory_thread(void *) {
  prepare_memory(true);
  return nullptr;
}

bool start_thread(pthread_t *thread, void *(*body)(void *), void *arg, const char *name) {
  if (pthread_create(thread, nullptr, body, arg) != 0) return false;
  pthread_setname_np(*thread, name);
  return true;
}

/* After a failed start, threads that never ran cannot end their step: main
 * settles the stages they would have set. */
void settle_missing_threads() {
  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    if (!inst->reader_thread_started) {
      set_shutdown_stage(inst, reader_terminated);
      bool any_indexer = false;
      for (uint32_t k = 0; k < inst->indexer_count; k++) any_indexer |= inst->indexers[k].thread_started;
      if (!any_indexer) set_shutdown_stage(inst, idx_compr_terminated);
    }
    pthread_rwlock_wrlock(&inst->indexer_lock);
    bool all = true;
    for (uint32_t k = 0; k < inst->indexer_count; k++) {
      if (!inst->indexers[k].thread_started) inst->indexers[k].terminated.store(1, std::memory_order_release);
      all &= inst->indexers[k].terminated.load(std::memory_order_acquire) != 0;
    }
    pthread_rwlock_unlock(&inst->indexer_lock);
    if (all && inst->indexer_count && first_stage() >= reader_terminated) set_shutdown_stage(inst, idx_compr_terminated);
    pthread_rwlock_wrlock(&inst->writer_lock);
    for (uint32_t s = 0; s < inst->storage_count; s++)
      if (!inst->storages[s].thread_started) inst->storages[s].terminated.store(1, std::memory_order_release);
    pthread_rwlock_unlock(&inst->writer_lock);
  }
}

void wait_flag(const std::atomic<bool> &flag) {
  while (!flag.load(std::memory_order_acquire) && first_stage() == shutdown_none) {
    service_pending_signals();
    recorder_sleep_usec(1);
  }
}

void shutdown_joins() {
  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    if (inst->reader_thread_started) {
      pthread_join(inst->reader_thread, nullptr);
      inst->reader_thread_started = false;
      TRACE(TRACE_LEVEL_INFO, "[%s] Reader thread terminated", inst->interface_text);
    }
  }
  settle_missing_threads();
  if (settings.archiver_thread_started) {
    pthread_join(settings.archiver_thread, nullptr);
    settings.archiver_thread_started = false;
    TRACE(TRACE_LEVEL_INFO, "Archiver thread terminated");
  }
  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      if (!inst->storages[s].thread_started) continue;
      pthread_join(inst->storages[s].thread, nullptr);
      inst->storages[s].thread_started = false;
      TRACE(TRACE_LEVEL_INFO, "[%s] Writer thread #%d terminated", inst->interface_text, static_cast<int>(s));
    }
  }
  for (uint32_t i = 0; i < count(); i++) set_shutdown_stage(instances[i], writer_terminated);
  /* Buffers lost by failed writes are known only now. */
  for (uint32_t i = 0; i < count(); i++) report_unstored(instances[i]);
  if (settings.notifier_thread_started) {
    pthread_join(settings.notifier_thread, nullptr);
    settings.notifier_thread_started = false;
    TRACE(TRACE_LEVEL_INFO, "Notifier thread terminated");
  }
  close_notification_channels();
  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t k = 0; k < inst->indexer_count; k++) {
      if (inst->indexers[k].thread_started) {
        pthread_join(inst->indexers[k].thread, nullptr);
        inst->indexers[k].thread_started = false;
        if (settings.flow_processing) destroy_thread_flow_table(inst, static_cast<int>(k));
        TRACE(TRACE_LEVEL_INFO, "[%s] Compression thread #%d terminated", inst->interface_text, static_cast<int>(k));
      }
    }
  }
  if (settings.time_pulse_thread_started) {
    pthread_join(settings.time_pulse_thread, nullptr);
    settings.time_pulse_thread_started = false;
    TRACE(TRACE_LEVEL_INFO, "Time thread terminated");
  }
  for (uint32_t i = 0; i < count(); i++) set_shutdown_stage(instances[i], all_terminated);
}

/* Steps 18 to 24: every thread, indexers first and readers last. false after
 * a failure (the process is then stopping). */
bool start_threads() {
  char name[32]; /* names stay within the 15 characters a thread name takes */
  if (settings.time_pulse) {
    TRACE(TRACE_LEVEL_DEBUG, "Starting time pulse thread");
    if (!start_thread(&settings.time_pulse_thread, time_pulse_thread, nullptr, "Time")) {
      TRACE(TRACE_LEVEL_ERROR, "Unable to create time thread");
      internal_failure();
      return false;
    }
    settings.time_pulse_thread_started = true;
  } else {
    settings.time_pulse_ready.store(true, std::memory_order_release);
  }

  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t k = 0; k < inst->indexer_count; k++) {
      TRACE(TRACE_LEVEL_INFO, "[%s] Starting compression thread #%d...", inst->interface_text, static_cast<int>(k));
      snprintf(name, sizeof(name), "%u-Index-%ld", i, static_cast<long>(k));
      if (!start_thread(&inst->indexers[k].thread, indexer_thread, &inst->indexers[k], name)) {
        int err = errno;
        TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to create compression thread #%d [%d/%s]", inst->interface_text,
              static_cast<int>(k), err, strerror(err));
        internal_failure();
        return false;
      }
      inst->indexers[k].thread_started = true;
    }
  }
  for (uint32_t i = 0; i < count(); i++) wait_for_indexers(instances[i]);

  if (settings.exec_cmd || settings.notify_socket || settings.notify_journal) {
    TRACE(TRACE_LEVEL_DEBUG, "Starting notifier thread...");
    if (!start_thread(&settings.notifier_thread, notifier_thread, nullptr, "Notifier")) {
      TRACE(TRACE_LEVEL_ERROR, "Unable to create notifier thread [%d/%s]", errno, strerror(errno));
      internal_failure();
      return false;
    }
    settings.notifier_thread_started = true;
  } else {
    settings.notifier_ready.store(true, std::memory_order_release);
  }

  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      TRACE(TRACE_LEVEL_DEBUG, "[%s] Starting dump file writer thread #%d...", inst->interface_text, static_cast<int>(s));
      snprintf(name, sizeof(name), "%u-Dump-%ld", i, static_cast<long>(s));
      if (!start_thread(&inst->storages[s].thread, dump_file_writer, &inst->storages[s], name)) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to create writer thread #%d [%d/%s]", inst->interface_text,
              static_cast<int>(s), errno, strerror(errno));
        internal_failure();
        return false;
      }
      inst->storages[s].thread_started = true;
    }
  }
  for (uint32_t i = 0; i < count(); i++) wait_for_writers(instances[i]);

  if (settings.archiving) {
    TRACE(TRACE_LEVEL_DEBUG, "Starting archive file writer thread...");
    if (!start_thread(&settings.archiver_thread, archiver_thread, nullptr, "Archiver")) {
      TRACE(TRACE_LEVEL_ERROR, "Unable to create archiver thread [%d/%s]", errno, strerror(errno));
      internal_failure();
      return false;
    }
    settings.archiver_thread_started = true;
  } else {
    settings.archiver_ready.store(true, std::memory_order_release);
  }

  wait_flag(settings.time_pulse_ready);
  wait_flag(settings.archiver_ready);
  wait_flag(settings.notifier_ready);

  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    TRACE(TRACE_LEVEL_DEBUG, "[%s] Starting packet capture thread...", inst->interface_text);
    snprintf(name, sizeof(name), "%u-Capture", i);
    if (!start_thread(&inst->reader_thread, reader_thread, inst, name)) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to create packet reader thread [%d/%s]", inst->interface_text, errno,
            strerror(errno));
      internal_failure();
      return false;
    }
    inst->reader_thread_started = true;
  }
  return true;
}

void bind_and_drop_privileges() {
  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    if (inst->reader_core >= 0 && inst->reader_thread_started) bind_thread_to_core(inst->reader_thread, inst->reader_core);
    for (uint32_t s = 0; s < inst->storage_count; s++)
      if (inst->storages[s].core >= 0 && inst->storages[s].thread_started)
        bind_thread_to_core(inst->storages[s].thread, inst->storages[s].core);
    for (uint32_t k = 0; k < inst->indexer_count; k++)
      if (inst->indexers[k].core >= 0 && inst->indexers[k].thread_started)
        bind_thread_to_core(inst->indexers[k].thread, inst->indexers[k].core);
  }
  if (settings.archiver_thread_started && instances[0]->storages[0].core >= 0)
    bind_thread_to_core(settings.archiver_thread, instances[0]->storages[0].core);
  if (settings.notifier_thread_started && settings.other_core >= 0)
    bind_thread_to_core(settings.notifier_thread, settings.other_core);
  if (settings.time_pulse_thread_started && settings.time_pulse_core >= 0)
    bind_thread_to_core(settings.time_pulse_thread, settings.time_pulse_core);
  if (settings.other_core >= 0) bind_thread_to_core(pthread_self(), settings.other_core);

  if (instances[0]->dump_hugepages) {
    TRACE(TRACE_LEVEL_WARNING, "Unable to change user when using hugepages");
    return;
  }
  if (settings.dont_change_user || !settings.user || !strcmp(settings.user, "root")) {
    settings.user_changed.store(true, std::memory_order_release);
    return;
  }
  for (uint32_t i = 0; i < count(); i++)
    while (!instances[i]->reader_started.load(std::memory_order_acquire) && first_stage() == shutdown_none) {
      service_pending_signals();
      recorder_sleep_usec(1);
    }
  change_user(settings.user);
}

void main_loop() {
  int64_t last_second = 0;
  while (first_stage() == shutdown_none) {
    service_pending_signals();
    refresh_process_clock();
    int64_t now = settings.process_clock_sec.load(std::memory_order_acquire);
    if (now != last_second) {
      last_second = now;
      stats_signal_handler(98);
      if (settings.remove_ahead.load(std::memory_order_acquire)) remove_ahead();
    }
    /* Short naps so that a signal is acted on within milliseconds. */
    recorder_sleep_usec(10000);
  }
  service_pending_signals();
}

void final_cleanup() {
  if (settings.memory_thread_started) {
    pthread_join(settings.memory_thread, nullptr);
    settings.memory_thread_started = false;
  }
  /* Only the file this run wrote, and only while it still holds our id. */
  if (settings.pid_file_written && pkz_pid_file_remove(settings.pid_file) < 0)
    TRACE(TRACE_LEVEL_WARNING, "Unable to remove PID file %s [%s]", settings.pid_file, strerror(errno));
  if (settings.hugepages) {
    TRACE(TRACE_LEVEL_INFO, "Destroying hugepages");
    for (uint32_t i = 0; i < count(); i++) {
      if (instances[i]->dump_hugepages) hugepages_free(instances[i]->dump_hugepages);
      if (instances[i]->index_hugepages) hugepages_free(instances[i]->index_hugepages);
      instances[i]->dump_hugepages = instances[i]->index_hugepages = nullptr;
    }
  }
  for (uint32_t i = 0; i < count(); i++) {
    if (!instances[i]->uburst) continue;
    uburst_flush(instances[i]->uburst);
    uburst_free(instances[i]->uburst);
    instances[i]->uburst = nullptr;
  }
  if (const uint64_t lost = uburst_lines_lost.load(std::memory_order_relaxed))
    TRACE(TRACE_LEVEL_WARNING, "%llu burst(s) could not be written to the burst log %s",
          static_cast<unsigned long long>(lost), settings.uburst_log ? settings.uburst_log : "(standard output)");
  if (uburst_log_fd >= 0) {
    close(uburst_log_fd);
    uburst_log_fd = -1;
  }
  log_event(STOVIK_STOP, 2, "stovik stopped");
  close_trace_log();
}

}  // namespace

int recorder_main(int argc, char **argv) {
  /* A shell starts background jobs with SIGINT ignored: until our handlers
   * are in place, a stop request must still stop the recorder. */
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) signal(sig, SIG_DFL);
  reader_note_inherited_descriptors();
  hold_standard_descriptors();
  settings_reset();
  int rc = recorder_configure(argc, argv);
  if (rc >= 0) return rc;

  if ((rc = check_dpi_library())) return rc;
  if ((rc = check_archive_directory())) return rc;
  if ((rc = check_notify_journal())) return rc;
  /* A daemon's foreground ends 0 before the input is read: it is opened
   * first. One that cannot be used keeps the start in the foreground, where
   * the reader says why with the status a start without --daemon has. */
  if (settings.daemon && reader_hold_inputs() && (rc = become_daemon())) return rc;
  trim_dump_directories();
  prepare_directories();
  if ((rc = lock_storages()) || (rc = check_nested_storages()) || (rc = check_state_files())) {
    final_cleanup();
    return rc;
  }
  if (settings.pid_file) write_pid_file(settings.pid_file);
  if (settings.disk_limit_mode && compute_storage_limits(settings.disk_limit) != 0) {
    final_cleanup();
    return EXIT_RUNTIME_ERROR;
  }

  if (settings.remove_ahead.load() && (settings.no_overwriting || instances[0]->storages[0].disk_limit)) {
    TRACE(TRACE_LEVEL_WARNING, "Disabling --remove-ahead as it is not supported with --disk-limit");
    settings.remove_ahead.store(false, std::memory_order_release);
  } else if (settings.remove_ahead.load() && (settings.max_num_files <= 0 || settings.max_nested_dirs < 0)) {
    /* Such a numbering never writes over a file: nothing ahead is its to remove. */
    TRACE(TRACE_LEVEL_WARNING, "Disabling --remove-ahead: -m %d -n %d never come back to a name",
          settings.max_num_files, settings.max_nested_dirs);
    settings.remove_ahead.store(false, std::memory_order_release);
  }
  if (settings.seqnum_file_prefix && !settings.disk_limit_mode) {
    TRACE(TRACE_LEVEL_WARNING, "Disabling --seqnum-file-prefix as it is only supported with --disk-limit");
    settings.seqnum_file_prefix = false;
  }

  check_file_settings();
  compute_buffer_memory();
  if (check_limits_against_file_size() != 0) {
    final_cleanup();
    return EXIT_RUNTIME_ERROR;
  }
  bool ok = true;
  if (settings.flow_processing && create_flow_tables() != 0) {
    /* A recorder asked to export flows that cannot must not look successful. */
    settings.exit_status.store(EXIT_RUNTIME_ERROR);
    ok = false;
  }
  if (ok) {
    check_chunk_settings();
    settle_archiving();
    build_pcap_header();
    report_storage_settings();
    if (settings.uburst_detection) create_uburst_detectors();
    install_signal_handlers();
    if (settings.indexing) set_index_layout();

    if (settings.hugepages) {
      for (uint32_t i = 0; i < count(); i++) {
        TRACE(TRACE_LEVEL_INFO, "[%s] Trying to reserve hugepages...", instances[i]->interface_text);
        instances[i]->dump_hugepages = reserve_hugepages(instances[i], settings.alloc_len, "dump", "dump");
        if (settings.indexing)
          instances[i]->index_hugepages = reserve_hugepages(instances[i], settings.index_layout.memory_size, "index", "index");
      }
    }
    /* Before the capture memory is mapped: that memory is locked on fault and
     * prepared in the background, the rest of the process now. */
    TRACE(TRACE_LEVEL_DEBUG, "Setting memory constraints...");
    if (mlockall(MCL_CURRENT) != 0)
      TRACE(TRACE_LEVEL_WARNING, "Unable to lock the whole process memory [%s]", strerror(errno));
    struct rlimit lim;
    if (getrlimit(RLIMIT_MEMLOCK, &lim) == 0)
      TRACE(TRACE_LEVEL_DEBUG, "RLIMIT_MEMLOCK soft = %ld max = %ld", static_cast<long>(lim.rlim_cur),
            static_cast<long>(lim.rlim_max));

    for (uint32_t i = 0; i < count() && ok; i++) {
      if (allocate_buffers(instances[i]) != 0) {
        internal_failure();
        if (settings.numa_node >= 0) bind_memory_to_node(settings.numa_node);
        ok = false;
      }
    }
  }
  if (ok) {
    if (start_thread(&settings.memory_thread, memory_thread, nullptr, "Memory")) {
      settings.memory_thread_started = true;
    } else {
      /* Without the thread every buffer is prepared here, before capture. */
      prepare_memory(false);
    }
    TRACE(TRACE_LEVEL_DEBUG, "Memory allocated successfully");
    refresh_process_clock();
    for (uint32_t i = 0; i < count() && ok; i++) {
      int rc = reader_init(instances[i]);
      if (rc == READER_STOPPED) {
        /* A stop while the input was opened: nothing was read, nothing fails. */
        service_pending_signals();
        ok = false;
        break;
      }
      if (rc < 0) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to initialize packet reader", instances[i]->interface_text);
        internal_failure();
        if (rc == READER_REFUSED) settings.exit_status.store(EXIT_CONFIG_ERROR, std::memory_order_release);
        ok = false;
        break;
      }
    }
    /* Every instance's link type is known now: the global header is final. */
    for (uint32_t i = 0; i < count() && ok; i++) start_buffer(instances[i]);
  }
  /* A stop asked for during the start ends it here, before any thread
   * touches a store. */
  if (ok && stop_requested()) {
    service_pending_signals();
    ok = false;
  }
  if (ok) {
    if (start_threads())
      bind_and_drop_privileges();
    else
      settings.user_changed.store(true, std::memory_order_release);  // no drop will come: let waiting threads drain
    main_loop();
    shutdown_joins();
  }
  final_cleanup();
  return settings.exit_status.load();
}
