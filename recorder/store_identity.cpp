/* Who a storage directory is (PKZ_STORE_ID_FILE), settled at start before
 * anything of the store is linked or repaired.
 *
 * A store writes down its identity at its first start: a random id, the
 * path and the device and inode of its directory, and each timeline it
 * links into. A restart that finds its own device and inode there runs on
 * the same store in place. One that finds other numbers runs on a copy or
 * a move: the recorded path is looked at, read only. Where that directory
 * is still there with the recorded numbers and the same id, this is a copy
 * of a store that still records: it takes an id of its own, noting the one
 * it was copied from, and the timeline links that lead into the original
 * stay the original's (the link pass judges them by the original's
 * identity). Otherwise the original is gone (moved, deleted, or no longer
 * itself): this is that store moved, and it keeps its id, so that its
 * links are taken over as its own. An identity that cannot be read (not
 * the run's to read) is never taken for damage: it is left as it is, and
 * an original whose directory is there but whose identity cannot be read
 * counts as there. The original is looked at for a while only
 * (original_identity_wait_ms): its mount may hang, and capture starts
 * after this; one that does not answer counts as there too. */
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "writer.h"

std::atomic<long> original_identity_wait_ms{5000};

static_assert(sizeof(storage_slot::store_id) == PKZ_STORE_ID_LEN + 1, "an identity and its NUL");

namespace {

/* Several instances may name one directory: one settles it at a time. */
std::mutex settling;

/* Whether the store at id.made is still there and still id: its directory
 * has the recorded numbers and holds the same id. Only read. Where its
 * directory, or its identity, cannot be read (another user's store, its
 * modes 0750 and 0640), unread gets the reason and it counts as there: a
 * store that may be recording is never taken for one that is gone. */
bool original_there(const pkz_store_identity &id, std::string &unread) {
  const int fd = open(id.made, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    /* Only a path that leads to no directory says the store is gone. */
    if (errno == ENOENT || errno == ENOTDIR) return false;
    unread = strerror(errno);
    return true;
  }
  struct stat st;
  pkz_store_identity there;
  bool same = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == id.dev &&
              static_cast<uint64_t>(st.st_ino) == id.ino;
  if (same && pkz_store_identity_read(fd, &there) != 0) {
    same = errno != ENOENT && errno != EINVAL;
    if (same) unread = strerror(errno);
  } else if (same) {
    same = strcmp(there.id, id.id) == 0;
  }
  close(fd);
  return same;
}

/* original_there in a thread of its own, waited for original_identity_wait_ms
 * at most: past that the look goes on alone (its answer is dropped) and
 * the original counts as there, unread saying why. */
bool original_there_within(const pkz_store_identity &id, std::string &unread) {
  struct look {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false, there = false;
    std::string unread;
  };
  auto shared = std::make_shared<look>();
  try {
    std::thread([shared, id] {
      std::string why;
      const bool there = original_there(id, why);
      std::lock_guard<std::mutex> guard(shared->lock);
      shared->there = there;
      shared->unread = why;
      shared->done = true;
      shared->ended.notify_all();
    }).detach();
  } catch (const std::system_error &) {
    return original_there(id, unread);
  }
  const long wait_ms = original_identity_wait_ms.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> guard(shared->lock);
  if (!shared->ended.wait_for(guard, std::chrono::milliseconds(wait_ms), [&shared] { return shared->done; })) {
    char why[64];
    snprintf(why, sizeof(why), "no answer within %.1f s", static_cast<double>(wait_ms) / 1000);
    unread = why;
    return true;
  }
  unread = shared->unread;
  return shared->there;
}

/* Adds the timeline held as fd to what id links into: true when it was not
 * named yet. */
bool note_timeline(pkz_store_identity &id, int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  for (uint32_t i = 0; i < id.timelines; i++)
    if (id.timeline_dev[i] == static_cast<uint64_t>(st.st_dev) && id.timeline_ino[i] == static_cast<uint64_t>(st.st_ino))
      return false;
  if (id.timelines == PKZ_STORE_TIMELINES) {
    /* The oldest gives way, and the list says so: the store is then taken
     * to link into any timeline, never judged a stranger to one it gave up. */
    id.more_timelines = 1;
    memmove(id.timeline_dev, id.timeline_dev + 1, sizeof(id.timeline_dev[0]) * (PKZ_STORE_TIMELINES - 1));
    memmove(id.timeline_ino, id.timeline_ino + 1, sizeof(id.timeline_ino[0]) * (PKZ_STORE_TIMELINES - 1));
    id.timelines--;
  }
  id.timeline_dev[id.timelines] = static_cast<uint64_t>(st.st_dev);
  id.timeline_ino[id.timelines++] = static_cast<uint64_t>(st.st_ino);
  return true;
}

/* Writes id through the directory held as fd (shown as dir). Only a file
 * of the run's own is replaced or removed at the identity's names: another
 * user's file, FIFO or link there, or a second name of a file elsewhere, is
 * moved aside to "<name>.<n>" and said first; a directory at either is
 * left as it is. failed gets the name in the way where it was not written. */
bool write_identity(capture_instance *inst, int fd, const char *dir, const pkz_store_identity &id,
                    std::string &failed) {
  const std::string tmp = std::string(PKZ_STORE_ID_FILE) + ".tmp";
  const std::string shown = std::string(dir) + "/" + PKZ_STORE_ID_FILE, tmp_shown = shown + ".tmp";
  struct stat st;
  failed = tmp_shown;
  if (clear_planted_at(inst->interface_text, fd, tmp.c_str(), tmp_shown.c_str()) < 0) return false;
  failed = shown;
  if (fstatat(fd, PKZ_STORE_ID_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0 && !runs_own(st) &&
      (S_ISDIR(st.st_mode) || move_aside_at(inst->interface_text, fd, PKZ_STORE_ID_FILE, shown.c_str(), st) != 0)) {
    if (S_ISDIR(st.st_mode)) errno = EISDIR;
    return false;
  }
  if (pkz_store_identity_write(fd, &id, settings.file_mode & 0644) == 0) return true;
  /* The temporary name, where the write stopped before the rename. */
  const int err = errno;
  if (fstatat(fd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) failed = tmp_shown;
  errno = err;
  return false;
}

/* Settles the directory held as fd (shown as dir); the id it has is copied
 * to tag, the one it was copied from to from, and the path it was moved
 * from (where it was) to moved_from, where given. */
void settle(capture_instance *inst, int fd, const char *dir, char *tag, char *from,
            std::string *moved_from = nullptr) {
  const char *itf = inst->interface_text;
  struct stat st;
  const std::string here = fd_path(fd);
  if (fd < 0 || fstat(fd, &st) != 0 || here.empty() || here.size() >= PATH_MAX) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to read the identity of storage %s [%s]: copies of it are told from it "
          "as stores of earlier releases are", itf, dir, strerror(errno));
    return;
  }
  pkz_store_identity id;
  bool write = true;
  std::string unread;
  if (pkz_store_identity_read(fd, &id) != 0) {
    if (errno != ENOENT && errno != EINVAL) {
      /* Not read is not damaged: the file may be right, only not ours to
       * read. It is left as it is, and the store goes without an identity
       * this run. */
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to read the identity file %s/%s [%s]: left as it is; copies of the "
            "store are told from it as stores of earlier releases are", itf, dir, PKZ_STORE_ID_FILE, strerror(errno));
      return;
    }
    if (errno != ENOENT)
      TRACE(TRACE_LEVEL_WARNING, "[%s] The identity file %s/%s is damaged or no regular file [not in its form]: the "
            "store takes a new identity", itf, dir, PKZ_STORE_ID_FILE);
    memset(&id, 0, sizeof(id));
    if (pkz_store_identity_new(id.id) != 0) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to make an identity for storage %s [%s]", itf, dir, strerror(errno));
      return;
    }
  } else if (id.dev == static_cast<uint64_t>(st.st_dev) && id.ino == static_cast<uint64_t>(st.st_ino)) {
    write = here != id.made; /* the same store in place, renamed perhaps */
    if (write && moved_from) *moved_from = id.made;
  } else if (original_there_within(id, unread)) {
    if (unread.empty())
      TRACE(TRACE_LEVEL_WARNING, "[%s] Storage %s is a copy of the store %s, which is still there: it is a store of "
            "its own from now on, and the timeline links that lead into %s stay that store's", itf, dir, id.made,
            id.made);
    else
      TRACE(TRACE_LEVEL_WARNING, "[%s] Storage %s is a copy of the store %s, which may still be there (its "
            "identity could not be read [%s]): it is a store of its own from now on, and the timeline links that "
            "lead into %s stay that store's", itf, dir, id.made, unread.c_str(), id.made);
    memcpy(id.from, id.id, sizeof(id.from));
    id.timelines = 0;
    id.more_timelines = 0;
    if (pkz_store_identity_new(id.id) != 0) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to make an identity for storage %s [%s]", itf, dir, strerror(errno));
      return;
    }
  } else if (here == id.made) {
    /* Its own path, another directory: no move of it. */
    TRACE(TRACE_LEVEL_WARNING, "[%s] Storage %s is no longer the directory its identity was written in (restored "
          "from a backup, or copied back, at its own path): it goes on as that store, and takes its timeline links "
          "over", itf, dir);
  } else {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Storage %s was moved (or copied) from %s, which is no longer that store: it goes "
          "on as that store, and takes its timeline links over", itf, dir, id.made);
    if (moved_from) *moved_from = id.made;
  }
  snprintf(id.made, sizeof(id.made), "%s", here.c_str());
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  if (inst->timeline_dir) {
    const int tl = open(inst->timeline_dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    write |= note_timeline(id, tl);
    if (tl >= 0) close(tl);
  }
  std::string failed;
  if (write && !write_identity(inst, fd, dir, id, failed))
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to write the identity of storage %s into %s [%s]: copies of it are told "
          "from it as stores of earlier releases are", itf, dir, failed.c_str(), strerror(errno));
  memcpy(tag, id.id, PKZ_STORE_ID_LEN + 1);
  memcpy(from, id.from, PKZ_STORE_ID_LEN + 1);
}

}  // namespace

void settle_store_identity(capture_instance *inst, uint32_t storage) {
  std::lock_guard<std::mutex> guard(settling);
  storage_slot &s = inst->storages[storage];
  settle(inst, storage_root(inst, storage, false), s.dump_dir, s.store_id, s.store_from, &s.moved_from);
  if (settings.indexing && s.index_dir[0] && strcmp(s.index_dir, s.dump_dir) != 0) {
    char unused[PKZ_STORE_ID_LEN + 1], unused_from[PKZ_STORE_ID_LEN + 1];
    settle(inst, storage_root(inst, storage, true), s.index_dir, unused, unused_from);
  }
}
