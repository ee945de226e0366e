/* The archiver thread: moves every completed file of every storage into the
 * archive directory, with its index under a disk limit, and removes its
 * timeline links. A file is only moved once the writer is done with it and
 * its file-ready notification has gone out, so no one is told about a path
 * that has already moved away. */
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string>

#include "recorder.h"

namespace {

bool notifications_configured() { return settings.exec_cmd || settings.notify_socket || settings.notify_journal; }

bool notifications_pending(storage_writer_state &ws) {
  uint64_t pushed = ws.notifications_pushed.load(std::memory_order_acquire);
  return ws.notifications_delivered.load(std::memory_order_acquire) < pushed;
}

/* The directories below the archive are the archiver's own: each level is
 * made by make_inner_dir, so a link planted at one is never followed. */
void make_archive_dirs(capture_instance *inst, const std::string &dir, const char *function) {
  const size_t base = strlen(settings.archive_dir);
  if (dir.compare(0, base, settings.archive_dir) != 0) return;
  for (size_t at = base + 1; at <= dir.size(); at++)
    if (at == dir.size() || dir[at] == '/') make_inner_dir(inst, dir.substr(0, at).c_str(), function);
}

/* Frees "<destination>.part" for the copy: a stale one of ours (a regular
 * file with no other name, left by a copy cut short) goes; anything else is
 * not ours to remove or write through, and the move is refused, said with
 * the reason. 0, or -1 with errno. */
int clear_part_name(const char *tmp, const char *source) {
  struct stat st;
  if (lstat(tmp, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid()) return unlink(tmp) == 0 || errno == ENOENT ? 0 : -1;
  const char *why = S_ISLNK(st.st_mode)                           ? "is a symbolic link"
                    : S_ISDIR(st.st_mode)                          ? "is a directory"
                    : !S_ISREG(st.st_mode)                         ? "is not a regular file"
                    : st.st_nlink > 1                              ? "has other hard links"
                                                                   : "belongs to another user";
  TRACE(TRACE_LEVEL_WARNING, "Unable to move %s: %s %s: not written through nor removed", source, tmp, why);
  errno = EEXIST;
  return -1;
}

int copy_then_replace(const char *source, const char *destination) {
  char tmp[RECORDER_PATH_LEN + 8];
  int n = snprintf(tmp, sizeof(tmp), "%s.part", destination);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(tmp)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int in = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return -1;
  /* Created new: never through a link, never into a file that is there. */
  int out = clear_part_name(tmp, source) == 0
                ? open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, settings.file_mode ? settings.file_mode : 0640)
                : -1;
  if (out < 0) {
    int err = errno;
    close(in);
    errno = err;
    return -1;
  }
  struct stat made;
  bool ok = fstat(out, &made) == 0;
  char buf[1 << 16];
  while (ok) {
    ssize_t r = read(in, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    for (ssize_t done = 0; done < r && ok;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  int err = ok ? 0 : errno;
  if (ok && fsync(out) != 0) ok = false, err = errno;
  close(in);
  if (close(out) != 0 && ok) ok = false, err = errno;
  /* Only the file made above goes into the archive. */
  struct stat now;
  if (ok && (lstat(tmp, &now) != 0 || now.st_dev != made.st_dev || now.st_ino != made.st_ino)) ok = false, err = EEXIST;
  if (ok && rename(tmp, destination) != 0) ok = false, err = errno;
  if (!ok) {
    if (err != EEXIST) unlink(tmp);
    errno = err;
    return -1;
  }
  unlink(source);
  return 0;
}

/* Number of a numbered-layout file name "<prefix><digits><ext>", -1 otherwise. */
int64_t numbered_name(const char *name, const char *ext) {
  const char *prefix = settings.file_prefix ? settings.file_prefix : "";
  size_t plen = strlen(prefix), len = strlen(name), elen = strlen(ext);
  if (len <= plen + elen || strncmp(name, prefix, plen) != 0 || strcmp(name + len - elen, ext) != 0) return -1;
  int64_t v = 0;
  for (const char *p = name + plen; p < name + len - elen; p++) {
    if (*p < '0' || *p > '9' || v > UINT32_MAX) return -1;
    v = v * 10 + (*p - '0');
  }
  return v;
}

int64_t number_of(const char *text) {
  int64_t v = 0;
  if (!*text) return -1;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9' || v > UINT32_MAX) return -1;
    v = v * 10 + (*p - '0');
  }
  return v;
}

/* True while the writer is, or may be, on this file: its current numbers are
 * published before the file is opened, so a file seen on disk with the
 * current numbers is the one being written (with --no-tmp-file under its
 * final name). */
bool is_writers_file(storage_writer_state &ws, const char *name, const char *dir_name, int depth) {
  const char *ext = settings.pcap_compression ? ".pkz" : ".pcap";
  int64_t file = numbered_name(name, ext);
  if (file < 0) return false;
  uint64_t current = ws.current_position.load(std::memory_order_acquire);
  if (current == 0) return false;
  if (static_cast<uint32_t>(current) != static_cast<uint64_t>(file)) return false;
  if (settings.max_nested_dirs == 0 || depth == 0) return true;
  int64_t dir = number_of(dir_name);
  return dir < 0 || static_cast<uint64_t>(dir) == current >> 32;
}

}  // namespace

int move_file(const char *source, const char *destination) {
  /* The archive gets files: a link (or anything else) planted in the store
   * is neither moved in nor followed. */
  struct stat st;
  if (lstat(source, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  if (rename(source, destination) == 0) return 0;
  if (errno != EXDEV) return -1;
  return copy_then_replace(source, destination);
}

void disk_limit_mv(capture_instance *inst, uint32_t storage, storage_usage_entry *entry, const char *archive) {
  storage_usage_list &usage = inst->writer_states[storage].usage;
  TRACE(TRACE_LEVEL_DEBUG2, "[%s] ^ %s [Epoch %u][PCAP %ju bytes][Index %ju bytes]", inst->interface_text, entry->path,
        static_cast<unsigned>(entry->epoch), static_cast<uintmax_t>(entry->pcap_bytes),
        static_cast<uintmax_t>(entry->index_bytes));
  const char *file = strrchr(entry->path, '/');
  const char *dir_start = nullptr;
  if (file && file > entry->path) {
    dir_start = file - 1;
    while (dir_start > entry->path && dir_start[-1] != '/') dir_start--;
  }
  if (!file || !file[1] || !dir_start || dir_start == file) {
    storage_list_free_entry(&usage, entry);
    return;
  }
  char dest_dir[RECORDER_PATH_LEN], dest[RECORDER_PATH_LEN], index_src[RECORDER_PATH_LEN] = "",
       index_dest[RECORDER_PATH_LEN + 4];
  int n = snprintf(dest_dir, sizeof(dest_dir), "%s/%.*s", archive, static_cast<int>(file - dir_start), dir_start);
  int m = n > 0 && static_cast<size_t>(n) < sizeof(dest_dir) ? snprintf(dest, sizeof(dest), "%s%s", dest_dir, file) : -1;
  if (m <= 0 || static_cast<size_t>(m) >= sizeof(dest)) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s: [path=%s][error=%d/%s]", inst->interface_text, "disk_limit_mv", entry->path,
          ENAMETOOLONG, strerror(ENAMETOOLONG));
    storage_list_free_entry(&usage, entry);
    return;
  }
  make_archive_dirs(inst, dest_dir, "disk_limit_mv");
  bool with_index = settings.indexing && stored_index_path(inst->storages[storage], entry->path, index_src, sizeof(index_src));
  snprintf(index_dest, sizeof(index_dest), "%s.idx", dest);
  /* Links first: the timeline never points at a path that has moved away. */
  remove_timeline_links(inst, storage, entry->path, index_src);
  TRACE(TRACE_LEVEL_INFO, "[%s] Moving %s to %s", inst->interface_text, entry->path, dest);
  if (move_file(entry->path, dest) != 0)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to move %s [%d/%s]", inst->interface_text, entry->path, errno, strerror(errno));
  if (with_index && move_file(index_src, index_dest) != 0 && errno != ENOENT)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to move %s [%d/%s]", inst->interface_text, index_src, errno, strerror(errno));
  if (with_index) remove_parent_dir(index_src);
  remove_parent_dir(entry->path);
  storage_list_free_entry(&usage, entry);
}

int scan_archive_file(capture_instance *inst, uint32_t storage, const char *directory, int depth) {
  DIR *d = opendir(directory);
  if (!d) {
    int err = errno;
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to open directory %s [%d/%s]", inst->interface_text, directory, err,
          strerror(err));
    return 0;
  }
  const char *archive = settings.archive_dir;
  size_t archive_len = strlen(archive);
  char mirror[RECORDER_PATH_LEN];
  int n = snprintf(mirror, sizeof(mirror), "%s/%s", archive, directory[0] == '/' ? directory + 1 : directory);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(mirror)) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s: [path=%s][error=%d/%s]", inst->interface_text, "scan_archive_file", directory,
          ENAMETOOLONG, strerror(ENAMETOOLONG));
    closedir(d);
    return 0;
  }
  struct stat st;
  if (lstat(mirror, &st) != 0 || !S_ISDIR(st.st_mode)) TRACE(TRACE_LEVEL_DEBUG, "[%s] Creating dir %s", inst->interface_text, mirror);
  make_archive_dirs(inst, mirror, "scan_archive_file");
  const char *ext = settings.pcap_compression ? ".pkz" : ".pcap";
  size_t ext_len = strlen(ext);
  const char *dir_name = strrchr(directory, '/');
  dir_name = dir_name ? dir_name + 1 : directory;
  storage_writer_state &ws = inst->writer_states[storage];
  int moved = 0;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[RECORDER_PATH_LEN];
    n = snprintf(path, sizeof(path), "%s/%s", directory, e->d_name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) continue;
    bool is_dir = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && lstat(path, &st) == 0 && S_ISDIR(st.st_mode));
    if (is_dir) {
      if (depth == 0 && strncmp(path, archive, archive_len) != 0) moved += scan_archive_file(inst, storage, path, 1);
      continue;
    }
    if (e->d_type == DT_LNK) continue; /* not a recorded file: never moved nor followed */
    size_t len = strlen(e->d_name);
    /* Any name before the extension: "1.pkz" is as much a file as "1.pcap". */
    if (len <= ext_len || strcmp(e->d_name + len - ext_len, ext) != 0) continue;
    if (is_writers_file(ws, e->d_name, dir_name, depth)) continue;
    if (notifications_configured() && notifications_pending(ws)) continue; /* found again on a later pass */
    char dest[RECORDER_PATH_LEN];
    n = snprintf(dest, sizeof(dest), "%s/%s", mirror, e->d_name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(dest)) continue;
    char index[RECORDER_PATH_LEN] = "";
    if (settings.indexing) stored_index_path(inst->storages[storage], path, index, sizeof(index));
    remove_timeline_links(inst, storage, path, index);
    TRACE(TRACE_LEVEL_DEBUG, "[%s] Moving %s to %s\n", inst->interface_text, path, dest);
    if (move_file(path, dest) != 0) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to move %s [%d/%s]", inst->interface_text, path, errno, strerror(errno));
      continue;
    }
    moved++;
    if (settings.indexing && index[0]) unlink(index);
  }
  closedir(d);
  return moved;
}

int pop_oldest_file(capture_instance *inst, uint32_t storage) {
  storage_writer_state &ws = inst->writer_states[storage];
  bool notify = notifications_configured();
  if (notify && notifications_pending(ws)) return 0;
  storage_usage_entry *e;
  {
    std::lock_guard<std::mutex> guard(ws.usage_pop_mutex);
    e = storage_list_pop_oldest(&ws.usage);
  }
  if (!e) return 0;
  if (notify) {
    /* Appended after it was queued: once every notification queued so far is
     * out, so is this file's. */
    uint64_t pushed = ws.notifications_pushed.load(std::memory_order_acquire);
    while (ws.notifications_delivered.load(std::memory_order_acquire) < pushed && first_stage() == shutdown_none)
      recorder_sleep_usec(1000);
    if (ws.notifications_delivered.load(std::memory_order_acquire) < pushed) {
      TRACE(TRACE_LEVEL_INFO, "[%s] Leaving %s in place: its notification is still pending", inst->interface_text, e->path);
      storage_list_free_entry(&ws.usage, e);
      return 0;
    }
  }
  if (inst->storage_count > 1) {
    pthread_rwlock_wrlock(&inst->writer_lock);
    if (e->epoch > inst->last_deleted_epoch) inst->last_deleted_epoch = e->epoch;
    pthread_rwlock_unlock(&inst->writer_lock);
  }
  disk_limit_mv(inst, storage, e, settings.archive_dir);
  return 1;
}

void *archiver_thread(void *) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 20) != 0)
    TRACE(TRACE_LEVEL_ERROR, "Unable to set priority(%s)", strerror(errno));
  settings.archiver_ready.store(true, std::memory_order_release);
  wait_for_user_change();
  TRACE(TRACE_LEVEL_INFO, "Starting archiving thread");
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    while (!inst->reader_started.load(std::memory_order_acquire) &&
           inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_none)
      recorder_sleep_usec(10000);
    /* A file the writer is still completing (crash leftovers) stays put. */
    for (uint32_t s = 0; s < inst->storage_count; s++)
      while (!inst->storages[s].prepared.load(std::memory_order_acquire) &&
             inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_none)
        recorder_sleep_usec(10000);
  }

  while (first_stage() == shutdown_none) {
    bool archived = false;
    for (uint32_t i = 0; i < num_instances.load(); i++) {
      capture_instance *inst = instances[i];
      for (uint32_t s = 0; s < inst->storage_count; s++) {
        if (inst->storages[s].disk_limit)
          archived = pop_oldest_file(inst, s) > 0;
        else
          archived = scan_archive_file(inst, s, inst->storages[s].dump_dir, 0) > 0;
      }
    }
    if (archived) continue;
    for (int k = 0; k < 100 && first_stage() == shutdown_none; k++) recorder_sleep_usec(10000);
  }
  TRACE(TRACE_LEVEL_INFO, "Closing archiving thread");
  return nullptr;
}
