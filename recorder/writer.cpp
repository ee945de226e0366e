/* Dump-file writers, one per storage directory. A writer takes the buffers
 * assigned to its storage in ring order under the instance's writer lock,
 * writes each as a pcap or pkz file under a temporary name, syncs and renames
 * it, does the same for its index, links both into the timeline, hands the
 * file to the usage list and the notifier, and frees the buffer. The last
 * writer to end moves the instance to "writer_terminated".
 *
 * A storage that cannot be written any more (open, write or sync failure,
 * disk full, --stop-on-limit 2, a timeline that refuses links) keeps taking
 * its buffers and frees them unwritten, counted and logged as lost, so that
 * neither the other storages nor the shutdown wait on it; nothing is linked
 * or announced for a file that was not completely written. */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <linux/aio_abi.h>
#include <unistd.h>

#include "pkz_beneath.h"
#include "writer.h"

namespace {

std::atomic<uint64_t> lost_buffers[MAX_INSTANCES];
std::atomic<uint64_t> lost_packets[MAX_INSTANCES];

/* Packets of a buffer: segments appended whole leave the count at 0, so
 * those are counted by a walk. */
uint64_t buffer_packets(const capture_buffer *b) {
  if (b->dump_packets || !b->data) return b->dump_packets;
  const uint64_t end = buffer_data_end(b);
  const uint32_t limit = walk_caplen_limit();
  uint64_t n = 0, off = PCAP_HEADER_LEN;
  while (end >= off + PCAP_RECORD_HEADER_LEN) {
    uint32_t caplen;
    memcpy(&caplen, b->data + off + 8, 4);
    if (caplen > limit || end - off - PCAP_RECORD_HEADER_LEN < caplen) break;
    off += PCAP_RECORD_HEADER_LEN + caplen;
    n++;
  }
  return n;
}

struct early_file;

/* Everything of one writer thread; the storage's shared state lives in the
 * instance's writer state, of which this thread is the only writer. */
struct writer_ctx {
  capture_instance *inst;
  storage_slot *slot;
  storage_writer_state *ws;
  uint32_t sid;
  const char *itf;
  uint32_t file_number, dir_number; /* numbered layout: the next file */
  bool state_known;                 /* numbered layout: the state file says the three below */
  uint32_t state_file, state_dir;
  state_form state;
  numbering_start numbering;        /* numbered layout: what the state file gave at start */
  uint32_t position;                /* ring index of the buffer being written */
  uint32_t next_id;                 /* one storage: the file id of the next buffer */
  bool failed;
  bool misplaced;                   /* a file's directory was exchanged under it */
  uint32_t misplaced_files;         /* files neither linked nor announced for it, said at the end */
  char index_epoch_dir[RECORDER_PATH_LEN];
  early_file *early;                /* the file being written ahead, if any */
  std::string said_root;            /* where the storage directory was last said to be */
  std::vector<std::string> placed;  /* leftovers the repair placed, until the numbering resumes */
};

enum class outcome {
  written,         /* the file and its index are in place */
  lost,            /* this buffer could not be written; the storage goes on */
  storage_failed,  /* this buffer is lost and the storage is unusable */
};

constexpr uint32_t NAME_ATTEMPTS = 1000000;

double seconds_since(const struct timespec &since) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - since.tv_sec) + static_cast<double>(now.tv_nsec - since.tv_nsec) / 1e9;
}

/* Whether a name is taken at a stored path (reached beneath its root, no
 * link followed on the way). */
bool stored_exists(const writer_ctx &c, const char *path) {
  struct stat st;
  return stored_lstat(c.inst, c.sid, path, &st);
}

const char *extension() { return settings.pcap_compression ? ".pkz" : ".pcap"; }
const char *prefix() { return settings.file_prefix ? settings.file_prefix : ""; }
bool simulated_disk() { return settings.simulation_mode == 2 || settings.simulation_mode == 4; }
bool notifications_configured() {
  return settings.exec_cmd || settings.notify_socket || settings.notify_journal;
}

void make_dir(capture_instance *inst, const char *path, const char *function) {
  if (mkdir_p(path, settings.dir_mode) != 0)
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s: [path=%s][error=%d/%s]", inst->interface_text, function, path, errno,
          strerror(errno));
}

/* The directory that holds a stored path, made as the recorder makes its
 * own directories (a link planted at its name moved aside): an O_PATH
 * descriptor of it, or -1 (logged). */
int stored_dir_of(capture_instance *inst, uint32_t storage, const char *path, const char *function) {
  bool index = false;
  const char *rest = storage_rest(inst, storage, path, &index);
  if (!rest) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to write into file %s [%s]: it is not beneath the storage directory",
          inst->interface_text, path, strerror(EXDEV));
    errno = EXDEV;
    return -1;
  }
  const storage_slot &s = inst->storages[storage];
  const char *slash = strrchr(rest, '/');
  const std::string rel = slash ? std::string(rest, static_cast<size_t>(slash - rest)) : std::string();
  const char *shown = index && s.index_dir[0] ? s.index_dir : s.dump_dir;
  return make_inner_dir(inst, storage_root(inst, storage, index), shown, rel.c_str(), function);
}

/* Frees a temporary name before the file is created under it. An empty
 * regular file of ours is a stale leftover and goes; anything else (the
 * partial data file of a killed run, which is kept as it is, or whatever was
 * planted there) is moved aside. 0, or -1 (logged). */
int clear_temporary_name(writer_ctx &c, int dir, const char *name, const char *path) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to write into file %s [%s]", c.itf, path, strerror(errno));
    return -1;
  }
  if (st.st_size == 0 && runs_own(st)) {
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to remove the stale file %s [%s]", c.itf, path, strerror(errno));
    return -1;
  }
  return move_aside_at(c.itf, dir, name, path, st);
}

/* Creates a new output file in dir, O_DIRECT while the storage allows it:
 * never through a link, never into an existing file. A file system that
 * refuses direct I/O turns it off for the storage for good. */
int open_output(writer_ctx &c, int dir, const char *name, const char *path, bool temporary) {
  if (temporary && clear_temporary_name(c, dir, name, path) != 0) return -1;
  const int base = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  bool direct = c.slot->direct_io.load(std::memory_order_relaxed) != 0;
  int fd = openat(dir, name, base | (direct ? O_DIRECT : 0), settings.file_mode);
  if (fd < 0 && direct && errno == EINVAL) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to write into file %s [%s]", c.itf, path, strerror(errno));
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to use direct I/O with the selected filesystem: disabling it", c.itf);
    c.slot->direct_io.store(0, std::memory_order_relaxed);
    /* Some file systems create the file before refusing the flag: also
     * under a final name, which the naming had left free. */
    if (clear_temporary_name(c, dir, name, path) == 0) fd = openat(dir, name, base, settings.file_mode);
  }
  if (fd < 0 && (errno == EACCES || errno == EPERM)) report_unwritable(c.itf, path, errno);
  else if (fd < 0 && errno == ENOENT && root_went_away(c.inst, storage_root(c.inst, c.sid, false), c.slot->dump_dir))
    errno = ENOENT;
  else if (fd < 0) TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to write into file %s [%s]", c.itf, path, strerror(errno));
  return fd;
}

/* One image on its way to disk: written and synced under open_name (the
 * temporary name, or the final one with --no-tmp-file) in the directory
 * held from its open on, then placed there. */
struct staged_file {
  char tmp[RECORDER_PATH_LEN + 8];
  const char *final_path = nullptr;
  const char *open_path = nullptr;
  bool placed = false;
  int dir = -1; /* O_PATH, owned */
  char name[NAME_MAX + 1] = "", tmp_name[NAME_MAX + 1] = "";
  const char *open_name = nullptr;
  staged_file() = default;
  staged_file(const staged_file &) = delete;
  staged_file &operator=(const staged_file &) = delete;
  staged_file &operator=(staged_file &&o) noexcept {
    if (this == &o) return *this;
    if (dir >= 0) close(dir);
    memcpy(tmp, o.tmp, sizeof(tmp));
    memcpy(name, o.name, sizeof(name));
    memcpy(tmp_name, o.tmp_name, sizeof(tmp_name));
    final_path = o.final_path;
    open_path = o.open_path;
    placed = o.placed;
    dir = o.dir;
    open_name = o.open_name == o.tmp_name ? tmp_name : o.open_name == o.name ? name : nullptr;
    o.dir = -1;
    o.open_name = nullptr;
    o.open_path = nullptr;
    return *this;
  }
  ~staged_file() {
    if (dir >= 0) close(dir);
  }
};

/* Opens a new file for one image under a temporary name (unless pcap and
 * --no-tmp-file: then the final name, which the naming has left free), in
 * the directory that holds final_path, reached beneath the storage's root
 * and held until the file is placed. The descriptor, or -1 (logged). */
int open_staged(writer_ctx &c, staged_file &f, const char *final_path, bool pcap) {
  f.final_path = final_path;
  const bool use_tmp = !pcap || !settings.no_tmp_file;
  const char *slash = strrchr(final_path, '/');
  const char *base = slash ? slash + 1 : final_path;
  if ((use_tmp && snprintf(f.tmp, sizeof(f.tmp), "%s.tmp", final_path) >= static_cast<int>(sizeof(f.tmp))) ||
      snprintf(f.name, sizeof(f.name), "%s", base) >= static_cast<int>(sizeof(f.name)) ||
      snprintf(f.tmp_name, sizeof(f.tmp_name), "%s.tmp", base) >= static_cast<int>(sizeof(f.tmp_name))) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to write into file %s [%s]", c.itf, final_path, strerror(ENAMETOOLONG));
    return -1;
  }
  if (f.dir >= 0) close(f.dir);
  f.dir = stored_dir_of(c.inst, c.sid, final_path, "open_staged");
  if (f.dir < 0) return -1;
  f.open_path = use_tmp ? f.tmp : final_path;
  f.open_name = use_tmp ? f.tmp_name : f.name;
  f.placed = !use_tmp;
  int fd = open_output(c, f.dir, f.open_name, f.open_path, use_tmp);
  if (fd < 0) return -1;
  if (pcap)
    TRACE(TRACE_LEVEL_DEBUG, "[%s] \t\t[writer][#%d] Creating pcap file [idx %u] %s", c.itf, static_cast<int>(c.sid),
          c.position, final_path);
  else
    TRACE(TRACE_LEVEL_DEBUG, "[%s] \t\t[writer][#%d] Creating index file %s", c.itf, static_cast<int>(c.sid),
          final_path);
  c.ws->fd = fd;
  return fd;
}

/* Appends length bytes to an open staged file: 0 or -1 (logged). *written
 * grows by the bytes that went to the storage. */
int append_staged(writer_ctx &c, int fd, const uint8_t *data, uint64_t length, bool pcap, uint64_t *written) {
  uint64_t before = c.ws->bytes_written.load(std::memory_order_relaxed);
  int rc = write_buffer(c.inst, c.sid, length, data, fd, pcap);
  *written += c.ws->bytes_written.load(std::memory_order_relaxed) - before;
  return rc;
}

void serve_between_writes();

/* Syncs and closes a staged file after rc (the writes' result): 0, or -1
 * with the file removed. A data file gets the step back its records show
 * (when known) first, so that a range reads it no further than needed. */
int close_staged(writer_ctx &c, staged_file &f, int fd, int rc, const capture_buffer *steps_of = nullptr) {
  if (rc == 0 && steps_of && steps_of->steps_known && pkz_stored_note_stepback(fd, steps_of->steps.stepback_ns) != 0) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to note the order of the records of %s [%s]: a range over files without "
            "it reads them whole", c.itf, f.open_path, strerror(errno));
  }
  if (rc == 0) serve_between_writes();
  if (rc == 0 && fsync(fd) != 0 && errno != EINVAL) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to sync file %s [%s]", c.itf, f.open_path, strerror(errno));
    rc = -1;
  }
  if (close(fd) != 0 && rc == 0 && errno != EINTR) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to close file %s [%s]", c.itf, f.open_path, strerror(errno));
    rc = -1;
  }
  c.ws->fd = -1;
  if (rc != 0) unlinkat(f.dir, f.open_name, 0);
  return rc;
}

/* Writes one image to a new file (open_staged) and syncs it; the caller
 * places it. Returns 0, or -1 with nothing left behind. *written gets the
 * bytes that went to the storage. */
int write_staged(writer_ctx &c, staged_file &f, const char *final_path, const uint8_t *data, uint64_t length, bool pcap,
                 uint64_t *written, const capture_buffer *steps_of = nullptr) {
  *written = 0;
  int fd = open_staged(c, f, final_path, pcap);
  if (fd < 0) return -1;
  return close_staged(c, f, fd, append_staged(c, fd, data, length, pcap, written), steps_of);
}

/* Gives a written file its final name: 0, or -1 (logged). */
int place_staged(writer_ctx &c, staged_file &f, bool replace) {
  if (f.placed) return 0;
  if (place_file_at(f.dir, f.tmp_name, f.name, replace) != 0) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to rename %s to %s [%s]", c.itf, f.tmp, f.final_path, strerror(errno));
    return -1;
  }
  f.placed = true;
  return 0;
}

/* Removes a file that will not be kept, under whichever name it has. */
void discard_staged(const staged_file &f) {
  if (f.open_name && f.dir >= 0) unlinkat(f.dir, f.placed ? f.name : f.open_name, 0);
}

/* Where a placed file is. Its directory exchanged or moved meanwhile (by
 * whoever may write the store) took the file along, whole: it is found in
 * the directory held, and said. False when it no longer lies in the
 * storage (said, with where it is when a path leads there); at.shown is
 * empty when no path leads to it (said, or said of the storage directory
 * by say_storage_moved). */
bool locate_placed(writer_ctx &c, const staged_file &f, bool index, held_place &at) {
  at = place_of(c.inst, c.sid, index, f.dir, f.name, f.final_path);
  if (!index && (at.shown.empty() || at.stored.empty())) c.misplaced_files++;
  if (at.shown.empty()) c.misplaced = true;
  if (at.stored == f.final_path) return true;
  if (at.shown.empty())
    TRACE(TRACE_LEVEL_ERROR, "[%s] The directory of %s was exchanged or moved while the file was written into it, "
          "and no path leads to it now: the file is neither linked into the timeline nor announced", c.itf,
          f.final_path);
  else if (at.stored.empty())
    TRACE(TRACE_LEVEL_ERROR, "[%s] The directory of %s was exchanged or moved while the file was written into it: "
          "the file is whole at %s, outside the storage directory, and is neither linked into the timeline nor "
          "announced", c.itf, f.final_path, at.shown.c_str());
  else
    TRACE(TRACE_LEVEL_WARNING, "[%s] The directory of %s was exchanged or moved while the file was written into it: "
          "the file is whole at %s, and is linked and announced there", c.itf, f.final_path, at.shown.c_str());
  if (at.stored.empty()) c.misplaced = true;
  return !at.stored.empty();
}

/* Says once per place that the storage directory was moved while
 * recording, and where its files now go. */
void say_storage_moved(writer_ctx &c) {
  const std::string now = held_root_path(c.inst, c.sid, false).path;
  if (now != c.said_root) {
    c.said_root = now;
    if (now.empty())
      TRACE(TRACE_LEVEL_ERROR, "[%s] The storage directory %s was moved while recording to where no path leads to it "
            "(out of this process's view): its files go on into the directory held, but are neither announced nor "
            "linked into the timeline until a restart on its new place", c.itf, c.slot->dump_dir);
    else if (now != c.slot->dump_dir)
      TRACE(TRACE_LEVEL_WARNING, "[%s] The storage directory %s was moved or renamed while recording: its files go "
            "on into the directory held, now %s, and are announced and linked there", c.itf, c.slot->dump_dir,
            now.c_str());
  }
  /* The links made before lead to where they were last taken (not
   * said_root: a place out of view between two moves took no link). */
  const std::string was = storage_links_at(*c.slot);
  if (now != was && !now.empty()) take_over_moved_links(c.inst, c.sid, was, now);
}

/* The journal of a numbered directory: only a regular file of ours with no
 * other name is appended to (or begun anew at the directory's first file);
 * whatever else is at its name (a link, a second name of another file, a
 * file of another user) is moved aside as at a temporary name, and a new
 * journal is begun. */
void append_journal(writer_ctx &c, const char *file_path) {
  char rel[16], name[NAME_MAX + 1];
  snprintf(rel, sizeof(rel), "%u", c.dir_number);
  if (snprintf(name, sizeof(name), "%s.journal", prefix()) >= static_cast<int>(sizeof(name))) return;
  const std::string shown = std::string(c.slot->dump_dir) + "/" + rel + "/" + name;
  const char *path = shown.c_str();
  /* Without nested directories nothing else makes "<dir>/0". */
  const int dir = make_inner_dir(c.inst, storage_root(c.inst, c.sid, false), c.slot->dump_dir, rel, "journal");
  if (dir < 0) return;
  struct stat st;
  int fd = -1;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      runs_own(st) || move_aside_at(c.itf, dir, name, path, st) == 0)
    fd = openat(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (c.file_number == 1 ? 0 : O_APPEND),
                settings.file_mode);
  const int err = errno;
  close(dir);
  /* What the open reached, not what the look saw. */
  if (fd >= 0 && (fstat(fd, &st) != 0 || !runs_own(st) ||
                  (c.file_number == 1 && ftruncate(fd, 0) != 0))) {
    close(fd);
    fd = -1;
    errno = S_ISREG(st.st_mode) ? EMLINK : EINVAL;
  } else if (fd < 0) {
    errno = err;
  }
  if (fd < 0) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to write into journal %s [%s]", c.itf, path, strerror(errno));
    return;
  }
  char when[64], line[RECORDER_PATH_LEN + 96];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(when, sizeof(when), "%d/%b/%Y %H:%M:%S", &tm);
  int n = snprintf(line, sizeof(line), "%s Creating dump file %s\n", when, file_path);
  if (n > 0 && write(fd, line, static_cast<size_t>(n < static_cast<int>(sizeof(line)) ? n : sizeof(line) - 1)) < 0) {
  }
  close(fd);
}

/* Numbered layout: the state file is made to say {file, dir} in the given
 * form before the step it describes is taken. A state that cannot be
 * replaced would name an earlier file, which a restart could take for one
 * to write over: it is removed instead, so that the record times decide
 * until a later state is written. */
void name_in_state(writer_ctx &c, uint32_t file, uint32_t dir, state_form form) {
  if (c.state_known && c.state_file == file && c.state_dir == dir && c.state == form) return;
  /* A data file under the temporary name of the file named next would be
   * taken for the one a kill interrupted: one left from before (the repair
   * keeps a leftover with no whole record as it is) is moved aside first. */
  char tmp[RECORDER_PATH_LEN + 8];
  if (form == state_form::next && snprint_file_path(c.inst, c.sid, tmp, RECORDER_PATH_LEN, dir, file, false) == 0) {
    strcat(tmp, ".tmp");
    store_name at;
    if (reach_stored(c.inst, c.sid, tmp, at)) clear_temporary_name(c, at.dir, at.name, tmp);
  }
  if (write_state_file(c.inst, c.sid, file, dir, form) == 0) {
    c.state_known = true;
    c.state_file = file;
    c.state_dir = dir;
    c.state = form;
    return;
  }
  c.state_known = false;
  char path[RECORDER_PATH_LEN + 16];
  snprintf(path, sizeof(path), "%s/%s", c.slot->dump_dir, STATE_FILE);
  const int root = storage_root(c.inst, c.sid, false);
  const int there = root < 0 ? -1 : clear_planted_at(c.itf, root, STATE_FILE, path);
  if (there < 0 || (there == 1 && unlinkat(root, STATE_FILE, 0) != 0))
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to remove %s, which no longer names the next file [%s]: a restart may "
          "write over the newest files", c.itf, path, strerror(errno));
  else
    TRACE(TRACE_LEVEL_ERROR, "[%s] Removed %s, which could not be replaced: until it is written again a restart "
          "goes by the record times", c.itf, path);
}

/* Numbered layout: waits for remove-ahead, names the next file and advances
 * the numbers. *written_file/dir get the numbers of the named file. */
outcome name_numbered(writer_ctx &c, bool with_index, char *path, char *ipath, uint32_t *written_file,
                      uint32_t *written_dir) {
  storage_writer_state &ws = *c.ws;
  /* Before this run removes or stages anything at the name. */
  name_in_state(c, c.file_number, c.dir_number, state_form::next);
  auto packed = [](uint32_t dir, uint32_t file) { return (static_cast<uint64_t>(dir) << 32) | file; };
  ws.current_position.store(packed(c.dir_number, c.file_number), std::memory_order_release);
  if (settings.remove_ahead.load(std::memory_order_acquire)) {
    uint64_t cur = packed(c.dir_number, c.file_number);
    uint64_t target = ws.remove_ahead_position.load(std::memory_order_acquire);
    if (target == 0 || target == cur) {
      TRACE(TRACE_LEVEL_DEBUG, "[%s] [writer-ahead] waiting for dir = %u file = %u", c.itf, c.dir_number,
            c.file_number);
      while ((target == 0 || target == cur) && c.inst->shutdown_stage.load(std::memory_order_acquire) < idx_compr_terminated &&
             settings.remove_ahead.load(std::memory_order_acquire)) {
        recorder_sleep_usec(100);
        target = ws.remove_ahead_position.load(std::memory_order_acquire);
      }
    }
    TRACE(TRACE_LEVEL_DEBUG, "[%s] [writer-ahead] writing dir = %u file = %u", c.itf, c.dir_number, c.file_number);
  }
  if (snprint_file_path(c.inst, c.sid, path, RECORDER_PATH_LEN, c.dir_number, c.file_number, true) != 0) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to write into file %s [%s]", c.itf, path, strerror(ENAMETOOLONG));
    return outcome::storage_failed;
  }
  if (settings.stop_on_limit == 2 && stored_exists(c, path)) {
    TRACE(TRACE_LEVEL_INFO, "[%s] Limit reached, shutting down", c.itf);
    termination_signal_handler(-1);
    return outcome::storage_failed;
  }
  if (with_index) snprint_index_file_path(c.inst, c.sid, ipath, RECORDER_PATH_LEN, c.dir_number, c.file_number, true);
  /* A numbering that does not wrap (--no-overwriting, -m 0) skips an
   * existing file or index (a lost or older state file) instead of
   * replacing it, also where this run writes no index. */
  const bool wraps = numbering_wraps();
  if (!wraps) {
    /* Every name taken (said once): this buffer is lost, and the next one
     * looks again, for a file removed or archived meanwhile. */
    if (!skip_taken_names(c.inst, c.sid, &c.file_number, &c.dir_number)) {
      settings.exit_status.store(EXIT_RUNTIME_ERROR, std::memory_order_release);
      return outcome::lost;
    }
    snprint_file_path(c.inst, c.sid, path, RECORDER_PATH_LEN, c.dir_number, c.file_number, true);
    if (with_index) snprint_index_file_path(c.inst, c.sid, ipath, RECORDER_PATH_LEN, c.dir_number, c.file_number, true);
  }
  name_in_state(c, c.file_number, c.dir_number, state_form::next);
  if (settings.journaling) append_journal(c, path);
  *written_file = c.file_number;
  *written_dir = c.dir_number;
  next_file_number(&c.file_number, &c.dir_number);
  /* Its index is looked for also when this run does not index. */
  char old_index[RECORDER_PATH_LEN];
  const bool index_known = with_index || snprint_index_file_path(c.inst, c.sid, old_index, sizeof(old_index),
                                                                 *written_dir, *written_file, false) == 0;
  const char *old_ipath = with_index ? ipath : old_index;
  /* The file about to be overwritten goes first, links, data and index in
   * this order, so that no moment pairs the new data with the old index and
   * a crash leaves no link to a missing file (an orphan index at most). A
   * numbering that never comes back to a name writes a free one, which may
   * still hold the back links of a file removed by hand (or copied with the
   * store): they go the way a removal takes them, so that the new file's
   * own are made, not refused. */
  remove_timeline_links(c.inst, c.sid, path, index_known ? old_ipath : nullptr);
  if (wraps) {
    if (unlink_stored(c.inst, c.sid, path) != 0 && errno != ENOENT)
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to remove %s, which the ring writes anew [%s]", c.itf, path,
            strerror(errno));
    if (index_known) unlink_stored(c.inst, c.sid, old_ipath);
  }
  /* Under its final name no rename tells the new file from the old one:
   * the state says the old one is gone before the new one is begun. */
  if (settings.no_tmp_file) name_in_state(c, *written_file, *written_dir, state_form::begun);
  return outcome::written;
}

/* Disk-limit layout: epoch directories and names from the first packet time.
 * A name already taken (the same traffic recorded twice) moves on by one
 * microsecond instead of overwriting; sec and usec get the time the name
 * carries. */
outcome name_by_time(writer_ctx &c, const capture_buffer *b, bool with_index, uint64_t upcoming, char *path,
                     char *ipath, uint32_t *sec, uint32_t *usec) {
  storage_writer_state &ws = *c.ws;
  if (!settings.no_overwriting && check_storage_space(c.inst, c.sid, upcoming) == -2) return outcome::lost;
  const char *index_dir = c.slot->index_dir[0] ? c.slot->index_dir : c.slot->dump_dir;
  bool separate_index = strcmp(index_dir, c.slot->dump_dir) != 0;
  if (!ws.epoch_dir[0] || (settings.max_num_files > 0 && ws.files_in_epoch_dir >= static_cast<uint32_t>(settings.max_num_files))) {
    if (snprintf(ws.epoch_dir, sizeof(ws.epoch_dir), "%s/%u.%06u", c.slot->dump_dir, *sec, *usec) >=
            static_cast<int>(sizeof(ws.epoch_dir)) ||
        snprintf(c.index_epoch_dir, sizeof(c.index_epoch_dir), "%s/%u.%06u", index_dir, *sec, *usec) >=
            static_cast<int>(sizeof(c.index_epoch_dir))) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to write into file %s [%s]", c.itf, ws.epoch_dir, strerror(ENAMETOOLONG));
      ws.epoch_dir[0] = '\0';
      return outcome::storage_failed;
    }
    /* Made here; each file's open reaches it again, beneath the root. */
    const std::string rel = ws.epoch_dir + strlen(c.slot->dump_dir) + 1;
    int made = make_inner_dir(c.inst, storage_root(c.inst, c.sid, false), c.slot->dump_dir, rel.c_str(),
                              "snprint_file_path_epoch");
    if (made >= 0) close(made);
    if (separate_index && with_index) {
      made = make_inner_dir(c.inst, storage_root(c.inst, c.sid, true), index_dir, rel.c_str(),
                            "snprint_file_path_epoch");
      if (made >= 0) close(made);
    }
    ws.files_in_epoch_dir = 0;
  }
  const char *idir = separate_index ? c.index_epoch_dir : ws.epoch_dir;
  for (uint32_t n = 0;; n++) {
    int len, ilen = 0;
    if (settings.seqnum_file_prefix) {
      len = snprintf(path, RECORDER_PATH_LEN, "%s/%u-%u.%06u%s", ws.epoch_dir, b->file_id, *sec, *usec, extension());
      if (with_index)
        ilen = snprintf(ipath, RECORDER_PATH_LEN, "%s/%u-%u.%06u%s.idx", idir, b->file_id, *sec, *usec, extension());
    } else {
      len = snprintf(path, RECORDER_PATH_LEN, "%s/%u.%06u%s", ws.epoch_dir, *sec, *usec, extension());
      if (with_index) ilen = snprintf(ipath, RECORDER_PATH_LEN, "%s/%u.%06u%s.idx", idir, *sec, *usec, extension());
    }
    if (len >= static_cast<int>(RECORDER_PATH_LEN) || ilen >= static_cast<int>(RECORDER_PATH_LEN)) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to write into file %s [%s]", c.itf, path, strerror(ENAMETOOLONG));
      return outcome::storage_failed;
    }
    if (!stored_exists(c, path) && !(with_index && stored_exists(c, ipath))) break;
    if (n == NAME_ATTEMPTS) return outcome::lost;
    if (++*usec >= 1000000) {
      *usec = 0;
      ++*sec;
    }
  }
  ws.files_in_epoch_dir++;
  return outcome::written;
}

/* ---- Writing ahead of the reader -------------------------------------------------
 *
 * A file's data goes to disk while the reader still fills its buffer, whole
 * write units at a time, so that once the buffer is handed over only its
 * last part, its index and the syncs are left. The file is the one the
 * hand-over would have written: its name is taken when the first units go
 * out (from the first record, final by then; the disk-limit deletions before
 * it keep a fixed room, not the file's size), and it is synced, placed and
 * linked once the buffer is ready. Only where nothing of the name depends on
 * the finished buffer: one storage, no compression (its image replaces the
 * data), no sequence numbers in names (given at the hand-over), no
 * --stop-on-limit 2 (it weighs the finished size), no remove-ahead. */
struct early_file {
  capture_buffer *buffer = nullptr; /* the buffer it belongs to; null: none */
  bool named_ahead = false;         /* false: the hand-over names and writes it as usual */
  outcome named = outcome::written;
  bool failed = false;              /* a write failed: the file is removed, the buffer lost */
  int fd = -1;                      /* open until synced and closed */
  uint64_t written = 0;             /* bytes of the buffer's data in the file */
  uint64_t stored = 0;              /* of which the storage counted */
  uint64_t output_faulted = 0;      /* bytes of the index's output area faulted in */
  staged_file data;
  char path[RECORDER_PATH_LEN] = "", ipath[RECORDER_PATH_LEN] = "";
  uint32_t sec = 0, usec = 0, file = 0, dir = 0;
  uint32_t id = 0; /* the file id its buffer will get when handed over */
};

uint64_t write_unit(uint64_t chunk);

bool writes_ahead(const writer_ctx &c) {
  return !c.failed && c.inst->storage_count == 1 && !settings.pcap_compression && settings.simulation_mode == 0 &&
         settings.stop_on_limit != 2 && !settings.seqnum_file_prefix &&
         !settings.remove_ahead.load(std::memory_order_acquire);
}

/* Forgets the file written ahead; one never completed is removed. */
void drop_early(writer_ctx &c) {
  early_file &e = *c.early;
  if (e.fd >= 0) {
    close(e.fd);
    c.ws->fd = -1;
    discard_staged(e.data);
  }
  e = early_file{};
}

/* Names and opens the file of the buffer the reader is filling. A first
 * record that does not fit leaves the buffer to the hand-over. */
void start_early(writer_ctx &c, capture_buffer *b, uint64_t filled) {
  drop_early(c);
  early_file &e = *c.early;
  e.buffer = b;
  uint32_t h[4];
  memcpy(h, b->data + PCAP_HEADER_LEN, sizeof(h));
  if (h[2] > walk_caplen_limit() || h[2] > filled - PCAP_HEADER_LEN - PCAP_RECORD_HEADER_LEN) return;
  const bool numbered = c.slot->disk_limit == 0;
  const bool with_index = instance_indexed(c.inst) && b->index_ready;
  e.sec = h[0];
  e.usec = settings.nanoseconds ? h[1] / 1000 : h[1];
  e.named_ahead = true;
  e.named = numbered ? name_numbered(c, with_index, e.path, e.ipath, &e.file, &e.dir)
                     : name_by_time(c, b, with_index, settings.buffer_len, e.path, e.ipath, &e.sec, &e.usec);
  if (e.named != outcome::written) return;
  /* With one storage every buffer is this writer's, ids in ring order. */
  e.id = c.next_id;
  note_named_file(c.inst, c.sid, e.path, e.id);
  e.fd = open_staged(c, e.data, e.path, true);
  e.failed = e.fd < 0;
}

/* Writes what the reader finished since the last call, whole write units
 * and at least two (so that two are in flight). True when it wrote. */
bool continue_early(writer_ctx &c, uint64_t filled) {
  early_file &e = *c.early;
  if (e.fd < 0) return false;
  const uint64_t unit = write_unit(settings.chunk_len ? settings.chunk_len : MIB);
  /* Never past what the hand-over will store (buffer_data_end). */
  if (settings.buffer_len && filled > settings.buffer_len) filled = settings.buffer_len;
  const uint64_t to = filled / unit * unit;
  if (to < e.written + 2 * unit) return false;
  if (append_staged(c, e.fd, e.buffer->data + e.written, to - e.written, true, &e.stored) != 0) {
    close(e.fd);
    c.ws->fd = -1;
    discard_staged(e.data);
    e.fd = -1;
    e.failed = true;
    return true;
  }
  e.written = to;
  return true;
}

/* Between writes: faults in the index's output area as far as the records
 * so far will need it, a step at a time, so that finalising the index at
 * the hand-over does not stall on fresh memory. True when it did some. */
bool prepare_index_output(writer_ctx &c) {
  early_file &e = *c.early;
  capture_buffer *b = e.buffer;
  if (!b || !instance_indexed(c.inst)) return false;
  const uint64_t packets = b->filled_packets.load(std::memory_order_relaxed);
  const uint64_t need = index_output_bound(b, packets * b->index.layout.digest_size);
  if (need <= e.output_faulted) return false;
  const uint64_t step = need - e.output_faulted < 8 * MIB ? need - e.output_faulted : 8 * MIB;
  memory_prefault(b->index.output + e.output_faulted, step);
  e.output_faulted += step;
  return true;
}

outcome store_buffer(writer_ctx &c, capture_buffer *b, uint32_t pos) {
  capture_instance *inst = c.inst;
  const int wid = static_cast<int>(c.sid);
  if (!buffer_header_intact(b)) TRACE(TRACE_LEVEL_ERROR, "[%s] \t\t[writer][#%d] Corrupted PCAP memory [%u]", c.itf, wid, pos);

  const bool with_index = instance_indexed(inst) && b->index_ready;
  /* Indexer thread 0 may be running its flow table's housekeeping right
   * now: the writer indexes without touching it. */
  if (with_index && settings.index_mode == INDEX_BY_WRITER) index_buffer(inst, b, 0, false);
  if (inst->indexer_count == 0) {
    compute_buffer_times(inst, b);
  } else if (b->first_sec == 0) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] PCAP start/end time not computed [idx %u]", c.itf, pos);
    compute_buffer_times(inst, b);
  }
  if (with_index && (settings.index_mode == INDEX_BY_WRITER || inst->indexer_count == 0)) finalize_buffer_index(b);
  if (settings.pcap_compression && inst->indexer_count == 0) compress_buffer(inst, b);
  if (settings.pcap_compression && b->compressed_len == 0) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] \t\t[writer][#%d] No compressed image for buffer #%u", c.itf, wid, pos);
    return outcome::lost;
  }

  char path[RECORDER_PATH_LEN] = "", ipath[RECORDER_PATH_LEN] = "";
  uint32_t sec = b->first_sec, usec = settings.nanoseconds ? b->first_frac / 1000 : b->first_frac;
  uint32_t written_file = 0, written_dir = 0;
  const bool numbered = c.slot->disk_limit == 0;
  const uint8_t *image = settings.pcap_compression ? b->compressed : b->data;
  const uint64_t image_len = settings.pcap_compression ? b->compressed_len : buffer_data_end(b);
  uint64_t index_len = 0; /* the finished index, when there is one */
  const uint8_t *index_image = with_index ? pkz_index_get_output(&b->index, &index_len) : nullptr;
  early_file *early = c.early->buffer == b && c.early->named_ahead ? c.early : nullptr;
  outcome named;
  if (early) {
    named = early->named;
    memcpy(path, early->path, sizeof(path));
    memcpy(ipath, early->ipath, sizeof(ipath));
    sec = early->sec;
    usec = early->usec;
  } else {
    named = numbered ? name_numbered(c, with_index, path, ipath, &written_file, &written_dir)
                     : name_by_time(c, b, with_index, image_len + index_len, path, ipath, &sec, &usec);
  }
  if (named != outcome::written) return named;
  if (!early || early->id != b->file_id) note_named_file(inst, c.sid, path, b->file_id);
  /* Only the ring of numbered files overwrites, by design. */
  const bool replace = numbered && numbering_wraps();

  struct timespec opened;
  clock_gettime(CLOCK_MONOTONIC, &opened);
  c.ws->files_written.fetch_add(1, std::memory_order_relaxed);
  const uint64_t end = buffer_data_end(b);
  uint64_t pcap_size = 0, index_size = 0;
  /* Both files are complete and synced before either gets its final name,
   * and the data file is placed first: a crash leaves at most a final data
   * file beside its complete ".idx.tmp", which the next start completes
   * (complete_crash_leftovers) together with missing timeline links. */
  staged_file own_data, index;
  staged_file &data = early ? early->data : own_data;
  if (early) {
    /* A failed write ahead has already been reported and its file removed. */
    if (early->failed) return outcome::storage_failed;
    const int fd = early->fd;
    early->fd = -1;
    int rc = append_staged(c, fd, image + early->written, image_len - early->written, true, &early->stored);
    pcap_size = early->stored;
    if (close_staged(c, data, fd, rc, b) != 0) return outcome::storage_failed;
  } else if (write_staged(c, data, path, image, image_len, true, &pcap_size, b) != 0) {
    return outcome::storage_failed;
  }
  if (!buffer_header_intact(b)) TRACE(TRACE_LEVEL_ERROR, "[%s] \t\t[writer][#%d] Corrupted PCAP memory [%u]", c.itf, wid, pos);

  if (settings.timestamps && settings.hw_ts_mode == HW_TS_NONE && !inst->reads_pcap_file &&
      !inst->replays_recorded_file &&
      static_cast<int64_t>(b->first_sec) + 1 < static_cast<int64_t>(inst->capture_start.tv_sec))
    TRACE(TRACE_LEVEL_WARNING, "[%s] \t\t[writer][#%d] Invalid packet timestamp %u (capture started at %u)", c.itf, wid,
          b->first_sec, static_cast<unsigned>(inst->capture_start.tv_sec));

  bool index_written = false;
  if (with_index) {
    if (index_image && index_len) {
      if (write_staged(c, index, ipath, index_image, index_len, false, &index_size) != 0) {
        discard_staged(data);
        return outcome::storage_failed;
      }
      index_written = true;
    } else {
      TRACE(TRACE_LEVEL_ERROR, "[%s] \t\t[writer][#%d] No index for %s", c.itf, wid, path);
    }
  }
  /* The next file is named before this one is placed, so that a state
   * naming a file never finds it placed in this lap. */
  if (numbered) name_in_state(c, c.file_number, c.dir_number, state_form::next);
  if (place_staged(c, data, replace) != 0) {
    discard_staged(data);
    if (index_written) discard_staged(index);
    return outcome::storage_failed;
  }
  if (index_written && place_staged(c, index, replace) != 0) {
    /* A final data file always has its final index. */
    discard_staged(data);
    discard_staged(index);
    return outcome::storage_failed;
  }
  /* What names the file names where it is now. */
  say_storage_moved(c);
  held_place data_at, index_at;
  if (!locate_placed(c, data, false, data_at)) {
    /* Written, but no longer the storage's: its id is passed over. */
    if (notifications_configured()) push_lost_notification(inst, b->file_id, c.sid);
    return outcome::written;
  }
  char expected_index[RECORDER_PATH_LEN];
  if (index_written && locate_placed(c, index, true, index_at) &&
      !(stored_index_path(*c.slot, data_at.stored.c_str(), expected_index, sizeof(expected_index)) &&
        index_at.stored == expected_index)) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] The index of %s is at %s, apart from where it is looked for: the file is linked "
          "without it", c.itf, data_at.shown.c_str(), index_at.shown.c_str());
    index_written = false;
  } else if (index_written && (index_at.stored.empty() || index_at.shown.empty())) {
    index_written = false;
  }

  /* The least time the reader kept, so that a plain pcap file is not read
   * again to find it. */
  struct timeval least = {static_cast<time_t>(b->times.least >> 32),
                          static_cast<suseconds_t>(settings.nanoseconds ? (b->times.least & 0xffffffffu) / 1000
                                                                        : (b->times.least & 0xffffffffu))};
  const bool least_known = b->times.least != 0 && b->times.least <= b->times.greatest;
  /* A file that cannot be linked is still recorded: the log says which
   * records a range does not find, and recording goes on. */
  const int linked = inst->timeline_dir && !data_at.shown.empty()
                         ? link_into_timeline(inst, c.sid, data_at.stored.c_str(),
                                              index_written ? index_at.stored.c_str() : nullptr, sec, usec,
                                              settings.pcap_compression, least_known ? &least : nullptr,
                                              b->steps_known ? &b->steps : nullptr)
                         : 0;
  if (linked == PKZ_TIMELINE_LATE_UNLINKED)
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to link %s into the timeline for its records stamped before its own slot "
          "(a clock that stepped back) [error=%d/%s]: a range over them does not find them", c.itf,
          data_at.shown.c_str(), errno, strerror(errno));
  else if (linked != 0)
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to create timeline links for %s [error=%d/%s]: no timeline link of its own "
          "leads to it until a restart links it", c.itf, data_at.shown.c_str(), errno, strerror(errno));

  record_stored_file(inst, c.sid, data_at.stored.c_str(), pcap_size, index_size, static_cast<int64_t>(sec), b->file_id,
                     data_at.shown.c_str());

  if (settings.simulation_mode != 2 && pcap_size && inst->shutdown_stage.load(std::memory_order_acquire) <= reader_terminated) {
    double secs = seconds_since(opened);
    uint64_t deflated = end + (with_index ? b->index.layout.header_size + b->index.layout.bitmap_size + b->index.digest_bytes : 0);
    uint64_t to_disk = pcap_size + index_size;
    TRACE(TRACE_LEVEL_DEBUG,
          "[%s] \t\t[writer][#%d] Dump Throughput: [%.3f sec][deflated: %llu bytes / %.2f Gbit/s][to-disk: %llu bytes / %.2f Gbit/s]",
          c.itf, wid, secs, static_cast<unsigned long long>(deflated), secs > 0 ? deflated * 8 / secs / 1e9 : 0.0,
          static_cast<unsigned long long>(to_disk), secs > 0 ? to_disk * 8 / secs / 1e9 : 0.0);
  }
  pthread_rwlock_wrlock(&c.ws->usage.lock);
  if (static_cast<int64_t>(b->last_sec) > c.ws->usage.newest_epoch) c.ws->usage.newest_epoch = b->last_sec;
  pthread_rwlock_unlock(&c.ws->usage.lock);
  return outcome::written;
}

void free_buffer(writer_ctx &c, capture_buffer *b, uint32_t pos, const struct timespec *taken) {
  b->first_sec = b->first_frac = b->last_sec = b->last_frac = 0;
  b->steps_known = false;
  b->dump_len = 0;
  b->dump_packets = 0;
  b->last_record_offset = 0;
  b->compressed_len = 0;
  b->filled.store(0, std::memory_order_relaxed);
  b->filled_packets.store(0, std::memory_order_relaxed);
  if (b->index_ready) pkz_index_builder_reset(&b->index);
  TRACE(TRACE_LEVEL_DEBUG, "[%s] \t\t[writer][#%d] Completed file dump [idx %u]", c.itf, static_cast<int>(c.sid), pos);
  uint32_t file_id = b->file_id;
  b->state.store(BUFFER_FREE, std::memory_order_release);
  if (taken)
    TRACE(TRACE_LEVEL_INFO, "[PROFILING][device=%s][writer][thread=%d][buffer-idx=%d][file-id=%d][time=%.1fms]", c.itf,
          static_cast<int>(c.sid), static_cast<int>(pos), static_cast<int>(file_id), seconds_since(*taken) * 1e3);
}

void lose_buffer(writer_ctx &c, capture_buffer *b, uint32_t pos) {
  const uint64_t packets = buffer_packets(b);
  lost_buffers[c.inst->id % MAX_INSTANCES].fetch_add(1, std::memory_order_relaxed);
  lost_packets[c.inst->id % MAX_INSTANCES].fetch_add(packets, std::memory_order_relaxed);
  TRACE(TRACE_LEVEL_ERROR, "[%s] [writer][#%d] Buffer #%u not written [file-id=%u][%llu bytes][%llu packets]: lost",
        c.itf, static_cast<int>(c.sid), pos, b->file_id, static_cast<unsigned long long>(b->dump_len),
        static_cast<unsigned long long>(packets));
  if (notifications_configured()) push_lost_notification(c.inst, b->file_id, c.sid);
}

void fail_storage(writer_ctx &c) {
  if (c.failed) return;
  c.failed = true;
  settings.exit_status.store(EXIT_RUNTIME_ERROR, std::memory_order_release);
  if (c.inst->storage_count > 1) {
    TRACE(TRACE_LEVEL_ERROR, "Disabling dumper thread #%u", c.sid);
  } else {
    TRACE(TRACE_LEVEL_ERROR, "Shutting down the service");
    termination_signal_handler(-1);
  }
}

/* A directory the storage needs, made (as the user the recorder runs as)
 * where missing and checked for writing. False after a reported failure. */
bool dir_usable(writer_ctx &c, const char *dir) {
  if (!dir || !dir[0] || (mkdir_p(dir, settings.dir_mode) == 0 && access(dir, W_OK | X_OK) == 0)) return true;
  int err = errno;
  /* A file under the name passes mkdir_p and fails access() with a
   * misleading "Permission denied". */
  struct stat st;
  if (stat(dir, &st) == 0 && !S_ISDIR(st.st_mode)) err = ENOTDIR;
  report_unwritable(c.itf, dir, err);
  return false;
}

void prepare_storage(writer_ctx &c) {
  capture_instance *inst = c.inst;
  storage_slot *slot = c.slot;
  /* The timeline serves every storage of the instance: without it none can
   * go on. */
  if (!dir_usable(c, inst->timeline_dir)) {
    termination_signal_handler(-1);
    c.failed = true;
    settings.exit_status.store(EXIT_RUNTIME_ERROR, std::memory_order_release);
    return;
  }
  if (!dir_usable(c, slot->dump_dir) || !dir_usable(c, settings.indexing ? slot->index_dir : nullptr)) {
    fail_storage(c);
    return;
  }
  /* The state names the next file before the repair places what a kill
   * left, so that a kill during the repair leaves a state past it. */
  if (!slot->disk_limit) {
    c.numbering = resume_from_state_file(inst, c.sid, &c.file_number, &c.dir_number);
    if (c.numbering.decided) name_in_state(c, c.file_number, c.dir_number, state_form::next);
  }
  /* Whose the timeline's links are is settled before anything is linked;
   * where the store was before, for the files a killed run left to announce. */
  note_earlier_place(inst, c.sid);
  settle_store_identity(inst, c.sid);
  /* Simulated storage writes empty files: nothing there to complete. */
  if (settings.simulation_mode < 2) complete_crash_leftovers(inst, c.sid, &c.placed);
  if (slot->disk_limit && !settings.no_overwriting && storage_list_is_empty(&c.ws->usage)) {
    storage_scan_existing(&c.ws->usage, slot->dump_dir);
    TRACE(TRACE_LEVEL_INFO, "[%s] Storage %s: %.02f GB in use", c.itf, slot->dump_dir,
          static_cast<double>(c.ws->usage.total_bytes) / static_cast<double>(GIB));
  }
}

void start_numbering(writer_ctx &c) {
  if (settings.max_nested_dirs == 0) {
    make_dir(c.inst, c.slot->dump_dir, "dump_file_writer");
    if (settings.indexing && c.slot->index_dir[0]) make_dir(c.inst, c.slot->index_dir, "dump_file_writer");
  }
  /* Without a usable state, the times of the files the repair placed
   * count too. */
  if (!c.slot->disk_limit && !c.numbering.decided) {
    resume_from_record_times(c.inst, c.sid, c.numbering, &c.file_number, &c.dir_number);
    name_in_state(c, c.file_number, c.dir_number, state_form::next);
  }
  c.placed.clear();
}

/* ---- Overlapped direct writes --------------------------------------------------- */

/* Each write covers several chunks, so that the disk sees long requests
 * whatever -C says; two are in flight so that it never idles between them. */
constexpr uint64_t WRITE_UNIT_MIN = 4 * MIB;
constexpr unsigned WRITES_IN_FLIGHT = 2;

uint64_t write_unit(uint64_t chunk) { return (WRITE_UNIT_MIN + chunk - 1) / chunk * chunk; }

/* The writer thread's kernel AIO context, made at its first direct write. */
struct aio_slot {
  aio_context_t ctx = 0;
  bool tried = false;
  ~aio_slot() {
    if (ctx) syscall(SYS_io_destroy, ctx);
  }
  bool ready() {
    if (!tried) {
      tried = true;
      if (syscall(SYS_io_setup, WRITES_IN_FLIGHT, &ctx) != 0) ctx = 0;
    }
    return ctx != 0;
  }
};
thread_local aio_slot writer_aio;

/* The storage whose link pass this thread serves (the writer's own): a
 * change the pass handed over is made between two writes of a buffer and
 * before a file's sync too, so that the pass goes on while the writer
 * records at full rate; those changes take at most a tenth of the
 * writer's time since it began serving, so that capture keeps the rest
 * (its waits for the disk or a buffer serve without that bound). A
 * change is a few name operations on the timeline, from what the pass
 * found. */
thread_local capture_instance *serving_inst = nullptr;
thread_local uint32_t serving_sid = 0;
thread_local double serving_since = 0, served_for = 0;

double monotonic_s() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void start_serving(capture_instance *inst, uint32_t sid) {
  serving_inst = inst;
  serving_sid = sid;
  serving_since = monotonic_s();
  served_for = 0;
}

void serve_between_writes() {
  if (!serving_inst) return;
  const double now = monotonic_s();
  if (served_for > (now - serving_since) / 10) return;
  if (link_pass_serve(serving_inst, serving_sid)) served_for += monotonic_s() - now;
}

/* Writes [0, length) of data at base + offset, unit bytes per write, up to
 * WRITES_IN_FLIGHT at once. Returns how much of the front is known written;
 * the caller writes the rest (and reports any error) the plain way. */
uint64_t write_overlapped(int fd, const uint8_t *data, uint64_t length, uint64_t base, uint64_t unit,
                          storage_writer_state &ws) {
  if (length < 2 * unit || !writer_aio.ready()) return 0;
  struct iocb cbs[WRITES_IN_FLIGHT];
  uint64_t starts[WRITES_IN_FLIGHT];
  bool busy[WRITES_IN_FLIGHT] = {};
  unsigned in_flight = 0;
  uint64_t next = 0, failed_at = UINT64_MAX, counted = 0;
  while ((next < length && failed_at == UINT64_MAX) || in_flight) {
    while (next < length && failed_at == UINT64_MAX && in_flight < WRITES_IN_FLIGHT) {
      unsigned k = 0;
      while (busy[k]) k++;
      const uint64_t n = length - next < unit ? length - next : unit;
      memset(&cbs[k], 0, sizeof(cbs[k]));
      cbs[k].aio_lio_opcode = IOCB_CMD_PWRITE;
      cbs[k].aio_fildes = static_cast<uint32_t>(fd);
      cbs[k].aio_buf = reinterpret_cast<uint64_t>(data + next);
      cbs[k].aio_nbytes = n;
      cbs[k].aio_offset = static_cast<int64_t>(base + next);
      cbs[k].aio_data = k;
      struct iocb *one = &cbs[k];
      if (syscall(SYS_io_submit, writer_aio.ctx, 1L, &one) != 1) {
        if (errno == EINTR || errno == EAGAIN) break;
        failed_at = next;
        break;
      }
      starts[k] = next;
      busy[k] = true;
      in_flight++;
      next += n;
    }
    if (!in_flight) break;
    /* While the disk writes: the link pass's changes, as they come. */
    struct io_event ev[WRITES_IN_FLIGHT];
    struct timespec a_while = {0, 200000};
    const bool passing = serving_inst && link_pass_running(serving_inst, serving_sid);
    if (passing) link_pass_serve(serving_inst, serving_sid);
    long got = syscall(SYS_io_getevents, writer_aio.ctx, 1L, static_cast<long>(WRITES_IN_FLIGHT), ev,
                       passing ? &a_while : nullptr);
    if (got == 0) continue;
    if (got < 0) {
      if (errno == EINTR) continue;
      /* The context is unusable: nothing more can be waited for. */
      syscall(SYS_io_destroy, writer_aio.ctx);
      writer_aio.ctx = 0;
      return 0;
    }
    for (long e = 0; e < got; e++) {
      const unsigned k = static_cast<unsigned>(ev[e].data);
      busy[k] = false;
      in_flight--;
      if (ev[e].res == static_cast<int64_t>(cbs[k].aio_nbytes)) {
        ws.bytes_written.fetch_add(cbs[k].aio_nbytes, std::memory_order_relaxed);
        counted += cbs[k].aio_nbytes;
      } else if (starts[k] < failed_at) {
        failed_at = starts[k];
      }
    }
  }
  const uint64_t done = failed_at < next ? failed_at : next;
  /* Writes past a failed one are done again by the caller: count them once. */
  if (counted > done) ws.bytes_written.fetch_sub(counted - done, std::memory_order_relaxed);
  return done;
}

}  // namespace

/* Places the finished temporary file under its final name, both in dir.
 * Without replace an existing file is never overwritten (EEXIST); file
 * systems without the no-replace rename get a hard link and unlink
 * instead. */
int place_file_at(int dir, const char *tmp, const char *final_name, bool replace) {
  if (replace) return renameat(dir, tmp, dir, final_name);
  if (renameat2(dir, tmp, dir, final_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (linkat(dir, tmp, dir, final_name, 0) != 0) return -1;
  unlinkat(dir, tmp, 0);
  return 0;
}

namespace {

/* The directory that holds path, a file directly in a root the recorder
 * was given: that root's descriptor where an instance holds it (the
 * caller must not close it: *owned false), else the directory opened as
 * named. */
int root_holding(const char *path, std::string *name, bool *owned) {
  const char *slash = strrchr(path, '/');
  const std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path)) : ".";
  *name = slash ? slash + 1 : path;
  if (dir.empty()) {
    *owned = true;
    return pkz_beneath_root("/");
  }
  for (uint32_t i = 0; i < num_instances.load(); i++)
    for (uint32_t s = 0; s < instances[i]->storage_count; s++)
      if (dir == instances[i]->storages[s].dump_dir) {
        *owned = false;
        return storage_root(instances[i], s, false);
      }
  *owned = true;
  return pkz_beneath_root(dir.c_str());
}

}  // namespace

int clear_planted_at(const char *itf, int dir, const char *name, const char *shown) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (runs_own(st)) return 1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  return move_aside_at(itf, dir, name, shown, st) == 0 ? 0 : -1;
}

int replace_whole_at(const char *itf, int dir, const char *name, const char *shown, const void *bytes, size_t n) {
  const std::string tmp = std::string(name) + ".tmp", tmp_shown = std::string(shown) + ".tmp";
  if (clear_planted_at(itf, dir, tmp.c_str(), tmp_shown.c_str()) == 1) unlinkat(dir, tmp.c_str(), 0);
  const int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, settings.file_mode);
  if (fd < 0) return -1;
  const auto *p = static_cast<const uint8_t *>(bytes);
  bool ok = true;
  for (size_t at = 0; ok && at < n;) {
    const ssize_t w = write(fd, p + at, n - at);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = ENOSPC;
    ok = w > 0;
    if (ok) at += static_cast<size_t>(w);
  }
  if (ok) serve_between_writes();
  ok = ok && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) ok = false, err = errno;
  /* Only an earlier file of the run's own is replaced: anything else at the
   * name (another user's file or FIFO, a link, a second name of a file
   * elsewhere) is moved aside first, and said. */
  struct stat there;
  if (ok && fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && !runs_own(there) &&
      (S_ISDIR(there.st_mode) || move_aside_at(itf, dir, name, shown, there) != 0))
    ok = false, err = S_ISDIR(there.st_mode) ? EISDIR : errno;
  if (ok && renameat(dir, tmp.c_str(), dir, name) == 0) return 0;
  if (ok) err = errno;
  unlinkat(dir, tmp.c_str(), 0);
  errno = err;
  return -1;
}

int replace_whole(const char *itf, const char *path, const void *bytes, size_t n) {
  std::string name;
  bool owned = false;
  const int dir = root_holding(path, &name, &owned);
  if (dir < 0) return -1;
  const int rc = replace_whole_at(itf, dir, name.c_str(), path, bytes, n);
  const int err = errno;
  if (owned) close(dir);
  errno = err;
  return rc;
}

uint64_t lost_buffer_count(const capture_instance *inst) {
  return lost_buffers[inst->id % MAX_INSTANCES].load(std::memory_order_relaxed);
}

uint64_t lost_packet_count(const capture_instance *inst) {
  return lost_packets[inst->id % MAX_INSTANCES].load(std::memory_order_relaxed);
}

void disable_direct_io(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) flags = 0;
  fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

int write_buffer(capture_instance *inst, uint32_t storage, uint64_t length, const uint8_t *data, int fd, bool pcap) {
  if (length == 0) return 0;
  storage_writer_state &ws = inst->writer_states[storage];
  const uint64_t chunk = settings.chunk_len ? settings.chunk_len : MIB;
  const uint64_t unit = write_unit(chunk);
  if (simulated_disk() || (settings.simulation_mode == 3 && pcap)) {
    ws.bytes_written.fetch_add(length, std::memory_order_relaxed);
    return 0;
  }
  bool direct = inst->storages[storage].direct_io.load(std::memory_order_relaxed) != 0;
  if (direct && (fcntl(fd, F_GETFL) & O_DIRECT) == 0) direct = false;
  off_t start = lseek(fd, 0, SEEK_CUR);
  const uint64_t base = start > 0 ? static_cast<uint64_t>(start) : 0;
  /* Direct I/O wants whole aligned blocks: whole chunks go direct, two
   * writes in flight, the tail through the cache. */
  uint64_t offset = 0;
  if (direct) offset = write_overlapped(fd, data, length / chunk * chunk, base, unit, ws);
  bool retried = false;
  while (offset < length) {
    uint64_t piece = length - offset < unit ? length - offset : unit;
    if (direct && piece % chunk) piece -= piece % chunk;
    if (piece == 0) {
      disable_direct_io(fd);
      direct = false;
      continue;
    }
    ssize_t n = pwrite(fd, data + offset, piece, static_cast<off_t>(base + offset));
    if (n > 0) {
      ws.bytes_written.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      offset += static_cast<uint64_t>(n);
      if (offset < length) serve_between_writes();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Write failed: no space left on device!", inst->interface_text);
      return -1;
    }
    int err = n < 0 ? errno : EIO;
    if (inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_none)
      TRACE(TRACE_LEVEL_WARNING, "[%s] Write failed [fd=%d][dump_len=%llu][offset=%u][writesize=%d][%s][%d]",
            inst->interface_text, fd, static_cast<unsigned long long>(length), static_cast<unsigned>(offset),
            static_cast<int>(piece), strerror(err), err);
    if (retried) return -1;
    retried = true;
    TRACE(TRACE_LEVEL_WARNING, "[%s] Trying disabling I/O Direct..", inst->interface_text);
    disable_direct_io(fd);
    direct = false;
  }
  lseek(fd, static_cast<off_t>(base + length), SEEK_SET);
  return 0;
}

int snprint_file_path(capture_instance *inst, uint32_t storage, char *out, size_t size, uint32_t dir, uint32_t file,
                      bool create) {
  const char *base = inst->storages[storage].dump_dir;
  int n;
  if (settings.max_nested_dirs == 0) {
    n = snprintf(out, size, "%s/%s%u%s", base, prefix(), file, extension());
  } else {
    if (create) {
      char sub[16];
      snprintf(sub, sizeof(sub), "%u", dir);
      const int made = make_inner_dir(inst, storage_root(inst, storage, false), base, sub, "snprint_file_path");
      if (made >= 0) close(made);
    }
    n = snprintf(out, size, "%s/%u/%s%u%s", base, dir, prefix(), file, extension());
  }
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int snprint_index_file_path(capture_instance *inst, uint32_t storage, char *out, size_t size, uint32_t dir,
                            uint32_t file, bool create) {
  const storage_slot &s = inst->storages[storage];
  const char *base = s.index_dir[0] ? s.index_dir : s.dump_dir;
  int n;
  if (settings.max_nested_dirs == 0) {
    n = snprintf(out, size, "%s/%s%u%s.idx", base, prefix(), file, extension());
  } else {
    if (create) {
      char sub[16];
      snprintf(sub, sizeof(sub), "%u", dir);
      const int made = make_inner_dir(inst, storage_root(inst, storage, true), base, sub, "snprint_index_file_path");
      if (made >= 0) close(made);
    }
    n = snprintf(out, size, "%s/%u/%s%u%s.idx", base, dir, prefix(), file, extension());
  }
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int link_into_timeline(capture_instance *inst, uint32_t storage, const char *path, const char *index_path,
                       uint32_t sec, uint32_t usec, bool compressed, const struct timeval *least,
                       const pkz_record_steps *steps) {
  struct timeval first = {static_cast<time_t>(sec), static_cast<suseconds_t>(usec)};
  /* Linked where the file is now: a storage directory moved while
   * recording is linked at its new place. path and index_path stay the
   * names the storage knows the files by. The places are looked at again
   * where a move came between two looks (a file's path not below its
   * store's). */
  reached_path store_at, index_at, file_at, index_file_at;
  for (int look = 0; look < 3; look++) {
    store_at = held_root_path(inst, storage, false), index_at = held_root_path(inst, storage, true);
    file_at = shown_path(inst, storage, path);
    index_file_at = index_path ? shown_path(inst, storage, index_path) : reached_path{};
    if (!store_at.empty() && !file_at.empty() && pkz_beneath_rest(store_at.c_str(), file_at.c_str()) &&
        (!index_path || (!index_at.empty() && !index_file_at.empty() &&
                         pkz_beneath_rest(index_at.c_str(), index_file_at.c_str()))))
      break;
  }
  if (store_at.empty() || file_at.empty() || (index_path && (index_at.empty() || index_file_at.empty()))) {
    errno = ENOENT;
    return -1;
  }
  const char *store = store_at.c_str(), *index_store = index_at.c_str(), *file = file_at.c_str();
  const char *index = index_path ? index_file_at.c_str() : nullptr;
  const int with_index = index_path ? 1 : 0;
  /* Made through the directories held: a rename meanwhile leaves the
   * links leading to the old name, which the take-over at the move
   * corrects, never a back link made in what that name holds now. */
  const int store_fd = storage_root(inst, storage, false), index_fd = storage_root(inst, storage, true);
  const auto link = [&] {
    return timeline_add_links_held(inst->timeline_dir, store_fd, store, file, index_fd, index_store, index, first,
                                   least, steps, with_index, compressed ? 1 : 0, settings.dir_mode);
  };
  int rc;
  bool moved_aside = false, cleared = false;
  /* Another file already linked at this microsecond (the same traffic
   * recorded twice) gets the next free one. A slot directory that another
   * thread (the link pass, a removal) found empty and removed in between
   * is made again by the next try. */
  for (uint32_t n = 0, gone = 0; (rc = link()) == -1 && n < 1000; n++) {
    if (errno == ENOENT && ++gone < 3) continue;
    if ((errno == ELOOP || errno == ENOTDIR) && !moved_aside) {
      /* A level of the slot that is no directory: moved aside (said) and
       * made anew, once; what the store holds in the way stays refused. */
      moved_aside = true;
      char slot[PKZ_TIMELINE_PATH_MAX];
      const int err = errno;
      const int root = pkz_beneath_root(inst->timeline_dir);
      const int made = timeline_slot_dir(slot, sizeof(slot), "", first.tv_sec) == 0
                           ? make_inner_dir(inst, root, inst->timeline_dir, slot + 1, "link_into_timeline")
                           : -1;
      if (root >= 0) close(root);
      if (made >= 0) {
        close(made);
        continue;
      }
      errno = err;
      break;
    }
    /* A back link's name held by what the recorder did not write: moved
     * aside (said), and the same name tried again. */
    if (errno == EEXIST && !cleared) {
      cleared = true;
      if (clear_back_link_names(inst, storage, path, index_path) > 0) continue;
      errno = EEXIST;
    }
    if (errno != EEXIST) break;
    if (++first.tv_usec >= 1000000) {
      first.tv_usec = 0;
      first.tv_sec++;
    }
  }
  return rc;
}

void *dump_file_writer(void *arg) {
  auto *slot = static_cast<storage_slot *>(arg);
  capture_instance *inst = slot->instance;
  writer_ctx c{};
  early_file early;
  c.early = &early;
  c.inst = inst;
  c.slot = slot;
  c.sid = static_cast<uint32_t>(slot->index);
  c.ws = &inst->writer_states[c.sid];
  c.itf = inst->interface_text;
  int prio = settings.writer_priority;
  if (prio == 0 && slot->core >= 0 && (slot->core == inst->reader_core || slot->core == settings.time_pulse_core))
    prio = 10;
  if (prio != 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), prio) != 0)
    TRACE(TRACE_LEVEL_ERROR, "Unable to set priority(%s)", strerror(errno));
  slot->started.store(1, std::memory_order_release);
  wait_for_user_change();
  prepare_storage(c);
  settle_announcements(inst, c.sid, c.placed);
  slot->prepared.store(1, std::memory_order_release);

  while (!inst->reader_started.load(std::memory_order_acquire)) {
    if (inst->shutdown_stage.load(std::memory_order_acquire) >= idx_compr_terminated) break;
    recorder_sleep_usec(100);
  }
  if (!c.failed) start_numbering(c);
  /* Once capture runs: the files found at start are linked beside it. */
  if (!c.failed) {
    char first[RECORDER_PATH_LEN];
    const bool numbered = !slot->disk_limit && snprint_file_path(inst, c.sid, first, sizeof(first), c.dir_number,
                                                                 c.file_number, false) == 0;
    link_pass_start(inst, c.sid, numbered ? first : nullptr);
    start_serving(inst, c.sid);
  }

  long backoff = 1;
  while (true) {
    /* Between files: a change of links the link pass handed over. */
    if (link_pass_serve(inst, c.sid)) backoff = 1;
    pthread_rwlock_wrlock(&inst->writer_lock);
    uint32_t pos = inst->writer_position;
    capture_buffer *b = &inst->buffers[pos];
    uint32_t state = b->state.load(std::memory_order_acquire);
    bool ready = state == BUFFER_INDEXED || (state == BUFFER_READY && inst->indexer_count == 0);
    if (ready && b->storage_id == c.sid) {
      if (++inst->writer_position >= settings.num_buffers) inst->writer_position = 0;
      pthread_rwlock_unlock(&inst->writer_lock);
      backoff = 1;
      TRACE(TRACE_LEVEL_DEBUG, "[%s] [writer][#%d] Assigned buffer #%d to storage #%d", c.itf, static_cast<int>(c.sid),
            static_cast<int>(pos), static_cast<int>(c.sid));
      struct timespec taken;
      if (settings.profiling) clock_gettime(CLOCK_MONOTONIC, &taken);
      c.position = pos;
      c.next_id = b->file_id + 1;
      if (!b->data) {
        /* A buffer without memory (threads driven without a capture) has
         * nothing to write: it is only accounted, as simulation does. */
        c.ws->bytes_written.fetch_add(b->dump_len, std::memory_order_relaxed);
        c.ws->files_written.fetch_add(1, std::memory_order_relaxed);
      } else if (c.failed) {
        lose_buffer(c, b, pos);
      } else {
        switch (store_buffer(c, b, pos)) {
          case outcome::written: break;
          case outcome::lost: lose_buffer(c, b, pos); break;
          case outcome::storage_failed:
            lose_buffer(c, b, pos);
            fail_storage(c);
            break;
        }
      }
      if (early.buffer == b) drop_early(c);
      free_buffer(c, b, pos, settings.profiling ? &taken : nullptr);
      continue;
    }
    if (inst->shutdown_stage.load(std::memory_order_acquire) >= idx_compr_terminated && state == BUFFER_FREE) {
      pthread_rwlock_unlock(&inst->writer_lock);
      break;
    }
    /* The next buffer in ring order, free but not empty: the reader is
     * filling it. */
    const uint64_t filled = state == BUFFER_FREE && b->data ? b->filled.load(std::memory_order_acquire) : 0;
    if (filled && writes_ahead(c)) {
      pthread_rwlock_unlock(&inst->writer_lock);
      c.position = pos;
      if (early.buffer != b) start_early(c, b, filled);
      if (continue_early(c, filled) || prepare_index_output(c)) {
        backoff = 1;
        continue;
      }
      link_pass_nap(inst, c.sid, backoff);
      backoff = backoff >= 512 ? 1000 : backoff * 2;
      continue;
    }
    pthread_rwlock_unlock(&inst->writer_lock);
    link_pass_nap(inst, c.sid, backoff);
    backoff = backoff >= 512 ? 1000 : backoff * 2;
  }

  drop_early(c);
  serving_inst = nullptr;
  take_over_moved_wait(inst, c.sid);
  if (!c.failed) {
    /* A move met while a take-over ran, with no file placed since. */
    const std::string now = held_root_path(inst, c.sid, false).path, was = storage_links_at(*slot);
    if (now != was && !now.empty()) {
      take_over_moved_links(inst, c.sid, was, now);
      take_over_moved_wait(inst, c.sid);
    }
  }
  link_pass_stop(inst, c.sid, c.failed);
  /* A stop requested later (a signal) must not make lost files look fine. */
  if (c.failed || c.misplaced) settings.exit_status.store(EXIT_RUNTIME_ERROR, std::memory_order_release);
  if (c.misplaced_files)
    TRACE(TRACE_LEVEL_ERROR, "[%s] %u files of %s were written where no path of the storage leads to them (said "
          "above): they are neither announced nor linked into the timeline; the run ends with status 1", c.itf,
          c.misplaced_files, c.slot->dump_dir);
  TRACE(TRACE_LEVEL_DEBUG, "[%s] \t\t[writer][#%d] Thread terminated", c.itf, static_cast<int>(c.sid));
  pthread_rwlock_wrlock(&inst->writer_lock);
  slot->terminated.store(1, std::memory_order_release);
  bool all = true;
  for (uint32_t s = 0; s < inst->storage_count; s++) all &= inst->storages[s].terminated.load() != 0;
  if (all) set_shutdown_stage(inst, writer_terminated);
  pthread_rwlock_unlock(&inst->writer_lock);
  return nullptr;
}
