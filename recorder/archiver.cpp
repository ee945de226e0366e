/* The archiver thread: moves every completed file of every storage into the
 * archive directory, with its index under a disk limit, and removes its
 * timeline links. A file is only moved once the writer is done with it and
 * its file-ready notification has gone out, so no one is told about a path
 * that has already moved away. */
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string>

#include "fd.h"
#include "recorder.h"

using pkz_internal::same_inode;

namespace {

/* A file went into an archive directory exchanged under it: the run ends
 * with an error status, whatever stops it. */
std::atomic<bool> misplaced{false};

bool notifications_configured() { return settings.exec_cmd || settings.notify_socket || settings.notify_journal; }

bool notifications_pending(storage_writer_state &ws) {
  uint64_t pushed = ws.notifications_pushed.load(std::memory_order_acquire);
  return ws.notifications_delivered.load(std::memory_order_acquire) < pushed;
}

/* The directory rel below the archive, made and reached as the archiver's
 * own (make_inner_dir: a link planted at a level is moved aside, never
 * followed): an O_PATH descriptor, or -1 (warned). */
int archive_dir(capture_instance *inst, const std::string &rel, const char *function) {
  const int root = archive_root();
  return make_inner_dir(inst, root, settings.archive_dir, rel.c_str(), function);
}

/* Whether rel in the archive still leads to the directory held in dir: one
 * exchanged or moved meanwhile (by whoever may write the archive) took the
 * file just moved into it along; said. */
bool archive_dir_leads_to(const std::string &rel, int dir, const char *destination) {
  const int root = archive_root();
  const int now = root >= 0 ? pkz_beneath_dir(root, rel.c_str(), PKZ_BENEATH_NO_LINKS) : -1;
  const bool same = now >= 0 && same_inode(now, dir);
  if (now >= 0) close(now);
  if (same) return true;
  misplaced.store(true, std::memory_order_relaxed);
  TRACE(TRACE_LEVEL_ERROR, "The archive directory of %s was exchanged or moved while the file was moved into it: the "
        "file stays in that directory, wherever it is now", destination);
  return false;
}

/* What lies at name in the archive directory dir before a file is moved
 * there (st_mode 0: nothing). */
struct stat archived_at(int dir, const char *name) {
  struct stat st{};
  if (dir < 0 || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) st.st_mode = 0;
  return st;
}

/* Said once source was moved over what lay at destination: a ring that
 * comes back to a name replaces its archived file of the lap before. */
void say_replaced(capture_instance *inst, const char *source, const char *destination, const struct stat &was) {
  if (!was.st_mode) return;
  if (S_ISREG(was.st_mode))
    TRACE(TRACE_LEVEL_INFO, "[%s] Archived %s as %s, replacing the file archived there before (%llu bytes)",
          inst->interface_text, source, destination, static_cast<unsigned long long>(was.st_size));
  else
    TRACE(TRACE_LEVEL_INFO, "[%s] Archived %s as %s, replacing what was there (%s)", inst->interface_text, source,
          destination, entry_kind(was));
}

/* Frees "<destination>.part" (part in dir) for the copy: a stale one of
 * ours (a regular file with no other name, left by a copy cut short) goes;
 * anything else is not ours to remove or write through, and the move is
 * refused, said with the reason. 0, or -1 with errno. */
int clear_part_name(int dir, const char *part, const char *source, const char *destination) {
  struct stat st;
  if (fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (runs_own(st))
    return unlinkat(dir, part, 0) == 0 || errno == ENOENT ? 0 : -1;
  const char *why = S_ISLNK(st.st_mode)                           ? "is a symbolic link"
                    : S_ISDIR(st.st_mode)                          ? "is a directory"
                    : !S_ISREG(st.st_mode)                         ? "is not a regular file"
                    : st.st_nlink > 1                              ? "has other hard links"
                                                                   : "belongs to another user";
  TRACE(TRACE_LEVEL_WARNING, "Unable to move %s: %s.part %s: not written through nor removed", source, destination,
        why);
  errno = EEXIST;
  return -1;
}

int copy_then_replace(int src_dir, const char *src_name, int dst_dir, const char *dst_name, const char *source,
                      const char *destination) {
  char part[NAME_MAX + 1];
  int n = snprintf(part, sizeof(part), "%s.part", dst_name);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(part)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int in = openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return -1;
  /* Created new: never through a link, never into a file that is there. */
  int out = clear_part_name(dst_dir, part, source, destination) == 0
                ? openat(dst_dir, part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         settings.file_mode ? settings.file_mode : 0640)
                : -1;
  if (out < 0) {
    int err = errno;
    close(in);
    errno = err;
    return -1;
  }
  struct stat made, read_from;
  bool ok = fstat(out, &made) == 0 && fstat(in, &read_from) == 0 && S_ISREG(read_from.st_mode);
  if (!ok && errno == 0) errno = EINVAL;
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
  if (ok && !name_leads_to(dst_dir, part, made)) ok = false, err = EEXIST;
  if (ok && renameat(dst_dir, part, dst_dir, dst_name) != 0) ok = false, err = errno;
  if (!ok) {
    if (err != EEXIST) unlinkat(dst_dir, part, 0);
    errno = err;
    return -1;
  }
  /* Only the file copied goes from the store, when its name still leads to it. */
  if (name_leads_to(src_dir, src_name, read_from)) unlinkat(src_dir, src_name, 0);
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

/* The directory that holds path, opened as named, and its last name. */
int open_dir_of(const char *path, std::string *name) {
  const char *slash = strrchr(path, '/');
  *name = slash ? slash + 1 : path;
  const std::string dir = slash ? (slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path))) : ".";
  return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int move_file_at(int src_dir, const char *src_name, int dst_dir, const char *dst_name, const char *source,
                 const char *destination) {
  /* The archive gets files: a link (or anything else) planted in the store
   * is neither moved in nor followed. */
  struct stat st;
  if (fstatat(src_dir, src_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  if (renameat(src_dir, src_name, dst_dir, dst_name) == 0) return 0;
  if (errno != EXDEV) return -1;
  return copy_then_replace(src_dir, src_name, dst_dir, dst_name, source, destination);
}

int move_file(const char *source, const char *destination) {
  std::string src_name, dst_name;
  const int src = open_dir_of(source, &src_name);
  const int dst = src >= 0 ? open_dir_of(destination, &dst_name) : -1;
  const int rc = dst >= 0 ? move_file_at(src, src_name.c_str(), dst, dst_name.c_str(), source, destination) : -1;
  const int err = errno;
  if (src >= 0) close(src);
  if (dst >= 0) close(dst);
  errno = err;
  return rc;
}

namespace {

/* Moves the stored file at path (and its index, when index is set) into
 * the archive directory rel as name: each reached beneath its root, so
 * that nothing is taken from or put anywhere else. */
bool archive_one(capture_instance *inst, uint32_t storage, const char *path, const char *index, const std::string &rel,
                 const char *function) {
  const char *slash = strrchr(path, '/');
  const std::string name = slash ? slash + 1 : path;
  store_name from;
  const int to = archive_dir(inst, rel, function);
  const std::string dest = std::string(settings.archive_dir) + "/" + rel + "/" + name, idest = dest + ".idx";
  const struct stat was = archived_at(to, name.c_str());
  const bool ok = to >= 0 && reach_stored(inst, storage, path, from) &&
                  move_file_at(from.dir, from.name, to, name.c_str(), path, dest.c_str()) == 0;
  if (ok) say_replaced(inst, path, dest.c_str(), was);
  if (ok) archive_dir_leads_to(rel, to, dest.c_str());
  if (!ok) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to move %s [%d/%s]", inst->interface_text, path, errno, strerror(errno));
  } else if (index && index[0]) {
    store_name ifrom;
    const std::string iname = name + ".idx";
    if ((!reach_stored(inst, storage, index, ifrom) ||
         move_file_at(ifrom.dir, ifrom.name, to, iname.c_str(), index, idest.c_str()) != 0) &&
        errno != ENOENT)
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to move %s [%d/%s]", inst->interface_text, index, errno, strerror(errno));
  }
  if (to >= 0) close(to);
  return ok;
}

}  // namespace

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
  /* The archive keeps the file's own directory: "<archive>/<epoch>/<name>". */
  const std::string rel(dir_start, static_cast<size_t>(file - dir_start));
  char index_src[RECORDER_PATH_LEN] = "";
  bool with_index = settings.indexing && stored_index_path(inst->storages[storage], entry->path, index_src, sizeof(index_src));
  /* Links first: the timeline never points at a path that has moved away. */
  remove_timeline_links(inst, storage, entry->path, index_src);
  TRACE(TRACE_LEVEL_INFO, "[%s] Moving %s to %s/%s%s", inst->interface_text, entry->path, archive, rel.c_str(), file);
  archive_one(inst, storage, entry->path, with_index ? index_src : nullptr, rel, "disk_limit_mv");
  if (with_index) remove_parent_dir(inst, storage, index_src);
  remove_parent_dir(inst, storage, entry->path);
  storage_list_free_entry(&usage, entry);
}

int scan_archive_file(capture_instance *inst, uint32_t storage, const char *directory, int depth) {
  /* The storage directory itself, or one directory listed in it. */
  store_name at;
  int dfd = -1;
  if (depth == 0) {
    const int root = storage_root(inst, storage, false);
    dfd = root >= 0 ? fcntl(root, F_DUPFD_CLOEXEC, 0) : -1;
  } else if (reach_stored(inst, storage, directory, at)) {
    dfd = openat(at.dir, at.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  const int lfd = dfd >= 0 ? openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR *d = lfd >= 0 ? fdopendir(lfd) : nullptr;
  if (!d) {
    int err = errno;
    if (lfd >= 0) close(lfd);
    if (dfd >= 0) close(dfd);
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to open directory %s [%d/%s]", inst->interface_text, directory, err,
          strerror(err));
    return 0;
  }
  const char *archive = settings.archive_dir;
  size_t archive_len = strlen(archive);
  /* The store mirrored below the archive: "<archive>/<directory>". */
  const std::string mirror_rel = directory[0] == '/' ? directory + 1 : directory;
  char mirror[RECORDER_PATH_LEN];
  int n = snprintf(mirror, sizeof(mirror), "%s/%s", archive, mirror_rel.c_str());
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(mirror)) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s: [path=%s][error=%d/%s]", inst->interface_text, "scan_archive_file", directory,
          ENAMETOOLONG, strerror(ENAMETOOLONG));
    closedir(d);
    close(dfd);
    return 0;
  }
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
    struct stat st;
    bool is_dir = e->d_type == DT_DIR ||
                  (e->d_type == DT_UNKNOWN && fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode));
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
    char index[RECORDER_PATH_LEN] = "";
    if (settings.indexing) stored_index_path(inst->storages[storage], path, index, sizeof(index));
    remove_timeline_links(inst, storage, path, index);
    TRACE(TRACE_LEVEL_DEBUG, "[%s] Moving %s to %s/%s\n", inst->interface_text, path, mirror, e->d_name);
    const int to = archive_dir(inst, mirror_rel, "scan_archive_file");
    const std::string dest = std::string(mirror) + "/" + e->d_name;
    const struct stat was = archived_at(to, e->d_name);
    const int rc = to >= 0 ? move_file_at(dfd, e->d_name, to, e->d_name, path, dest.c_str()) : -1;
    const int err = errno;
    if (rc == 0) say_replaced(inst, path, dest.c_str(), was);
    if (rc == 0) archive_dir_leads_to(mirror_rel, to, dest.c_str());
    if (to >= 0) close(to);
    if (rc != 0) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to move %s [%d/%s]", inst->interface_text, path, err, strerror(err));
      continue;
    }
    moved++;
    if (settings.indexing && index[0]) unlink_stored(inst, storage, index);
  }
  closedir(d);
  close(dfd);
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
  if (misplaced.exchange(false)) settings.exit_status.store(EXIT_RUNTIME_ERROR, std::memory_order_release);
  TRACE(TRACE_LEVEL_INFO, "Closing archiving thread");
  return nullptr;
}
