/* The names the recorder reaches inside a storage directory, its index
 * directory and the archive.
 *
 * Each root is opened once, as the user named it, and kept; every name
 * below it is reached from that descriptor by the library's resolver
 * (pkz_beneath.h) without following any link and without leaving the root,
 * and acted on with *at calls on the directory handed back. Whoever may
 * write inside the store (its user, or the owner of the storage directory)
 * can exchange a directory there for a link at any moment: the descriptor
 * stays on the directory it reached, so nothing the recorder creates,
 * renames or removes ever lands where such a link leads. */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fd.h"
#include "recorder.h"

using pkz_internal::same_inode;

namespace {

constexpr uint32_t ASIDE_ATTEMPTS = 1000000;

/* Where path lies beneath root_path, written as the recorder builds its
 * paths (root_path, '/', the rest): the rest, or null. */
const char *rest_beneath(const char *root_path, const char *path, std::string &scratch) {
  if (!root_path || !*root_path || !path) return nullptr;
  if (root_path[0] == '/') return pkz_beneath_rest(root_path, path);
  /* A root named relative to the working directory: the same rule, both
   * anchored at one '/'. */
  if (path[0] == '/') return nullptr;
  scratch = std::string("/") + path;
  const char *rest = pkz_beneath_rest((std::string("/") + root_path).c_str(), scratch.c_str());
  return rest;
}

int dup_fd(int fd) { return fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1; }

/* The root's descriptor, opened at the first call. */
int held(root_handle &h, const char *path) {
  int fd = h.fd.load(std::memory_order_acquire);
  if (fd >= 0 || !path || !*path) return fd;
  const int opened = pkz_beneath_root(path);
  if (opened < 0) return -1;
  int none = -1;
  if (h.fd.compare_exchange_strong(none, opened, std::memory_order_acq_rel)) return opened;
  close(opened);
  return none;
}

/* Whether path, followed as named, leads to the directory held as fd now. */
/* A link at path (one put at a storage's name after a move) is not
 * followed: the directory it leads to may be another store's, on a mount
 * that hangs. */
bool leads_to(const std::string &path, int fd) {
  struct stat a, b;
  return !path.empty() && lstat(path.c_str(), &a) == 0 && S_ISDIR(a.st_mode) && fstat(fd, &b) == 0 &&
         same_inode(a, b);
}

const char *root_name(const capture_instance *inst, uint32_t storage, bool index) {
  const storage_slot &s = inst->storages[storage];
  return index && s.index_dir[0] ? s.index_dir : s.dump_dir;
}

std::mutex archive_mutex;
std::string archive_path;
int archive_fd = -1;

}  // namespace

root_handle::~root_handle() {
  const int fd = this->fd.exchange(-1);
  if (fd >= 0) close(fd);
}

store_name::~store_name() {
  if (dir >= 0) close(dir);
}

int storage_root(capture_instance *inst, uint32_t storage, bool index) {
  storage_slot &s = inst->storages[storage];
  if (index && s.index_dir[0] && strcmp(s.index_dir, s.dump_dir) != 0) return held(s.index_root, s.index_dir);
  return held(s.data_root, s.dump_dir);
}

int archive_root() {
  std::lock_guard<std::mutex> lock(archive_mutex);
  const char *path = settings.archive_dir;
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  if (archive_fd >= 0 && archive_path == path) return archive_fd;
  if (archive_fd >= 0) close(archive_fd);
  /* Made as named where it is missing (a run that keeps root makes it at
   * its first move). */
  archive_fd = pkz_beneath_root(path);
  if (archive_fd < 0 && errno == ENOENT && mkdir_p(path, settings.dir_mode) == 0) archive_fd = pkz_beneath_root(path);
  archive_path = archive_fd >= 0 ? path : "";
  return archive_fd;
}

const char *storage_rest(const capture_instance *inst, uint32_t storage, const char *path, bool *index) {
  const storage_slot &s = inst->storages[storage];
  std::string scratch;
  const char *rest = nullptr;
  /* An index directory inside the data directory (or the other way round)
   * holds what lies beneath the longer of the two. */
  const bool separate = s.index_dir[0] && strcmp(s.index_dir, s.dump_dir) != 0;
  const bool index_first = separate && strlen(s.index_dir) > strlen(s.dump_dir);
  for (int k = 0; k < 2 && !rest; k++) {
    const bool in_index = separate && (k == 0) == index_first;
    rest = rest_beneath(in_index ? s.index_dir : s.dump_dir, path, scratch);
    if (rest && index) *index = in_index;
  }
  /* Into path itself, which outlives scratch. */
  if (rest && path[0] != '/') rest = path + (rest - scratch.c_str() - 1);
  return rest;
}

/* Where the directory held as fd lies, as the system finds it now: "" when
 * it cannot tell (removed, or out of this process's view). */
std::string fd_path(int fd) {
  char proc[64], buf[PATH_MAX];
  snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(proc, buf, sizeof(buf));
  return n > 0 && static_cast<size_t>(n) < sizeof(buf) && buf[0] == '/' ? std::string(buf, static_cast<size_t>(n))
                                                                        : std::string();
}

bool held_rest(capture_instance *inst, uint32_t storage, const char *path, std::string &rest) {
  const int root = storage_root(inst, storage, false);
  struct stat held, there;
  if (!path || !*path || root < 0 || fstat(root, &held) != 0) return false;
  /* Anchored at one '/', as rest_beneath does for a relative root. */
  const std::string anchored = path[0] == '/' ? path : std::string("/") + path;
  const size_t skip = path[0] == '/' ? 0 : 1;
  for (size_t q = 0; q != std::string::npos; q = anchored.find('/', q + 1)) {
    if (q < skip) continue;
    const std::string leading = anchored.substr(0, q);
    const char *after = pkz_beneath_rest(leading.c_str(), anchored.c_str());
    if (!after) continue;
    const std::string named = q == 0 ? "/" : leading.substr(skip);
    /* Only compared with what is held: nothing is acted on through it. */
    if (stat(named.c_str(), &there) == 0 && same_inode(there, held)) {
      rest = after;
      return true;
    }
  }
  return false;
}

reached_path held_root_path(capture_instance *inst, uint32_t storage, bool index) {
  const int root = storage_root(inst, storage, index);
  if (root < 0) return {};
  const char *named = root_name(inst, storage, index);
  if (leads_to(named, root)) return {named};
  const std::string now = fd_path(root);
  return leads_to(now, root) ? reached_path{now} : reached_path{};
}

reached_path shown_path(capture_instance *inst, uint32_t storage, const char *path) {
  bool index = false;
  const char *rest = storage_rest(inst, storage, path, &index);
  if (!rest) return {path};
  const std::string root = held_root_path(inst, storage, index).path;
  if (root.empty()) return {};
  if (root == root_name(inst, storage, index)) return {path};
  return {root + (root == "/" ? "" : "/") + rest};
}

held_place place_of(capture_instance *inst, uint32_t storage, bool index, int dir, const char *name,
                    const char *path) {
  held_place out;
  if (path_dir_leads_to(inst, storage, path, dir)) {
    out.stored = path;
  } else {
    /* The directory held, wherever it went: beneath the root still, where
     * the root's path and its own say so and the rest between leads to it
     * from the root without a link. */
    const int root = storage_root(inst, storage, index);
    const std::string top = root >= 0 ? fd_path(root) : "", at = fd_path(dir);
    const std::string lead = top == "/" ? top : top + "/";
    if (!top.empty() && same_inode(root, dir)) {
      out.stored = std::string(root_name(inst, storage, index)) + "/" + name;
    } else if (!top.empty() && at.compare(0, lead.size(), lead) == 0) {
      const std::string rest = at.substr(lead.size());
      const int reached = pkz_beneath_dir(root, rest.c_str(), PKZ_BENEATH_NO_LINKS);
      if (reached >= 0 && same_inode(reached, dir))
        out.stored = std::string(root_name(inst, storage, index)) + "/" + rest + "/" + name;
      if (reached >= 0) close(reached);
    }
    if (out.stored.empty()) {
      if (leads_to(at, dir)) out.shown.path = at + (at == "/" ? "" : "/") + name;
      return out;
    }
  }
  out.shown = shown_path(inst, storage, out.stored.c_str());
  return out;
}

bool reach_beneath(int root_fd, const char *rest, store_name &out) {
  if (out.dir >= 0) close(out.dir);
  out.dir = -1;
  if (root_fd < 0) return false;
  if (!rest) {
    errno = EXDEV;
    return false;
  }
  out.dir = pkz_beneath_parent(root_fd, rest, PKZ_BENEATH_NO_LINKS, out.name, sizeof(out.name));
  return out.dir >= 0;
}

bool reach_stored(capture_instance *inst, uint32_t storage, const char *path, store_name &out) {
  bool index = false;
  const char *rest = storage_rest(inst, storage, path, &index);
  const int root = rest ? storage_root(inst, storage, index) : -1;
  if (rest && root < 0) return false;
  return reach_beneath(root, rest, out);
}

bool reach_in_instance(capture_instance *inst, const char *path, store_name &out, uint32_t *storage) {
  for (uint32_t s = 0; s < inst->storage_count; s++)
    if (storage_rest(inst, s, path, nullptr)) {
      if (storage) *storage = s;
      return reach_stored(inst, s, path, out);
    }
  errno = EXDEV;
  return false;
}

bool stored_lstat(capture_instance *inst, uint32_t storage, const char *path, struct stat *st) {
  store_name at;
  return reach_stored(inst, storage, path, at) && fstatat(at.dir, at.name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

int unlink_stored(capture_instance *inst, uint32_t storage, const char *path) {
  store_name at;
  if (!reach_stored(inst, storage, path, at)) return -1;
  return unlinkat(at.dir, at.name, 0);
}

int remove_parent_dir(capture_instance *inst, uint32_t storage, const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash || slash == path) return -1;
  const std::string dir(path, static_cast<size_t>(slash - path));
  /* Never a root itself: its rest is empty. */
  store_name at;
  if (!reach_stored(inst, storage, dir.c_str(), at)) return -1;
  return unlinkat(at.dir, at.name, AT_REMOVEDIR); /* fails, as intended, while it holds anything */
}

bool runs_own(const struct stat &st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid(); }

bool runs_own_dir(const struct stat &st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

const char *entry_kind(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink > 1) return "a file with other hard links";
  if (st.st_uid != geteuid()) return "a file of another user";
  return "a partial file left by an interrupted run";
}

int rename_aside_at(int dir, const char *name, uint32_t *aside_n) {
  char aside[NAME_MAX + 1];
  for (uint32_t n = 1; n <= ASIDE_ATTEMPTS; n++) {
    if (snprintf(aside, sizeof(aside), "%s.%u", name, n) >= static_cast<int>(sizeof(aside))) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (renameat2(dir, name, dir, aside, RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOENT) return 0;
      /* Without the no-replace rename: only onto a name nothing holds. */
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
      struct stat there;
      if (fstatat(dir, aside, &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (renameat(dir, name, dir, aside) != 0) return -1;
    }
    *aside_n = n;
    return 1;
  }
  errno = EEXIST;
  return -1;
}

int move_aside_at(const char *itf, int dir, const char *name, const char *shown, const struct stat &st) {
  uint32_t n = 0;
  const int moved = rename_aside_at(dir, name, &n);
  if (moved == 0) return 0;
  if (moved > 0) {
    if (S_ISREG(st.st_mode))
      TRACE(TRACE_LEVEL_WARNING, "[%s] %s is %s (%llu bytes): kept as it is, renamed to %s.%u", itf, shown,
            entry_kind(st), static_cast<unsigned long long>(st.st_size), shown, n);
    else
      TRACE(TRACE_LEVEL_WARNING, "[%s] %s is %s: not written through, renamed to %s.%u", itf, shown, entry_kind(st),
            shown, n);
    return 0;
  }
  TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to write into file %s [%s]: it is %s and could not be moved aside", itf,
        shown, strerror(errno), entry_kind(st));
  return -1;
}

int make_inner_dir(capture_instance *inst, int root_fd, const char *root_shown, const char *rel,
                   const char *function) {
  const char *itf = inst ? inst->interface_text : "";
  if (root_fd < 0) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s: [path=%s][error=%d/%s]", itf, function, root_shown, errno, strerror(errno));
    return -1;
  }
  if (!rel || !*rel) return dup_fd(root_fd);
  for (int attempt = 0; attempt < 2; attempt++) {
    const int fd = pkz_beneath_mkdirs(root_fd, rel, settings.dir_mode);
    if (fd >= 0) return fd;
    const int err = errno;
    if ((err != ELOOP && err != ENOTDIR) || attempt == 1) {
      if (err != ENOENT || !root_went_away(inst, root_fd, root_shown))
        TRACE(TRACE_LEVEL_WARNING, "[%s] %s: [path=%s/%s][error=%d/%s]", itf, function, root_shown, rel, err,
              strerror(err));
      errno = err;
      return -1;
    }
    /* A level that is no directory (a planted link) is moved aside, never
     * followed, and the directory made anew. */
    const std::string whole = rel;
    for (size_t at = 0; at <= whole.size(); at++) {
      if (at < whole.size() && whole[at] != '/') continue;
      const std::string prefix = whole.substr(0, at);
      store_name level;
      struct stat st;
      if (prefix.empty() || !reach_beneath(root_fd, prefix.c_str(), level)) continue;
      if (fstatat(level.dir, level.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      const std::string shown = std::string(root_shown) + "/" + prefix;
      move_aside_at(itf, level.dir, level.name, shown.c_str(), st);
      break;
    }
  }
  return -1;
}

bool root_went_away(capture_instance *inst, int root_fd, const char *root_shown) {
  static std::mutex said_lock;
  static std::vector<std::pair<dev_t, ino_t>> said;
  struct stat st;
  if (root_fd < 0 || fstat(root_fd, &st) != 0 || st.st_nlink != 0) return false;
  std::lock_guard<std::mutex> guard(said_lock);
  for (const auto &d : said)
    if (d.first == st.st_dev && d.second == st.st_ino) return true;
  said.emplace_back(st.st_dev, st.st_ino);
  TRACE(TRACE_LEVEL_ERROR, "[%s] The storage directory %s went away while recording (removed, or moved to another "
        "file system, which copies it and then removes it): nothing more can be written into it", inst ?
        inst->interface_text : "", root_shown);
  return true;
}

bool name_leads_to(int dir, const char *name, const struct stat &held) {
  struct stat now;
  return fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, held);
}

bool path_dir_leads_to(capture_instance *inst, uint32_t storage, const char *path, int dir) {
  store_name at;
  if (!reach_stored(inst, storage, path, at)) return false;
  return same_inode(at.dir, dir);
}

int sync_dir(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = fsync(fd);
  close(fd);
  return rc;
}
