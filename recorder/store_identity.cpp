/* Who a storage directory is (PKZ_STORE_ID_FILE), settled at start before
 * anything of the store is linked or repaired.
 *
 * A store writes down its identity at its first start: a random id, the
 * path and the device and inode of its directory, and each timeline it
 * links into. Its directory as it holds it is the only authority: a
 * restart that finds its own device and inode there runs on the same
 * store, renamed perhaps (the path recorded is then a former place of its
 * own, whose links it takes over, where no other user may write the
 * directory). One that finds other numbers runs on a
 * copy, whatever the recorded path holds now (the store copied from, a new
 * directory, nothing, a volume that does not answer): a copy is a store of
 * its own from its first start, takes an id of its own, notes the one it
 * was copied from, and takes over no link into another place. An identity
 * that cannot be read (not the run's to read), or is not the run's own
 * (another user's file, a second name of a file), is never taken for
 * damage: it is left as it is, and the store goes without one this run. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "writer.h"

std::atomic<long> original_identity_wait_ms{5000};

static_assert(sizeof(storage_slot::store_id) == PKZ_STORE_ID_LEN + 1, "an identity and its NUL");

namespace {

/* Several instances may name one directory: one settles it at a time. */
std::mutex settling;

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
 * to tag, the one it was copied from to from, and the path it was renamed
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
  if (pkz_store_identity_read_owned(fd, geteuid(), &id) != 0) {
    if (errno == EPERM) {
      /* Anyone who may write the directory can put a file there, or a
       * second name of another store's: what another user wrote never
       * says who this store is or where it was. */
      TRACE(TRACE_LEVEL_WARNING, "[%s] The identity file %s/%s is not the recorder's own (another user's file, or a "
            "file with a second name): left as it is, and not taken for the store's; copies of the store are told "
            "from it as stores of earlier releases are", itf, dir, PKZ_STORE_ID_FILE);
      return;
    }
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
    if (write && moved_from) {
      /* Where another user may write the directory, the identity may be
       * one of ours that user carried here: the place it names is no
       * former place of this store to take links over from. */
      if (runs_own_dir(st))
        *moved_from = id.made;
      else
        TRACE(TRACE_LEVEL_WARNING, "[%s] Storage %s was made at %s, as its identity says, but another user may write "
              "its directory: the timeline links that lead there are not taken over as its own", itf, dir,
              id.made);
    }
  } else {
    if (here == id.made)
      TRACE(TRACE_LEVEL_WARNING, "[%s] Storage %s is no longer the directory its identity was written in (restored "
            "from a backup, or copied back, at its own path): it is a store of its own from now on; its timeline "
            "links at this path lead to its files", itf, dir);
    else
      TRACE(TRACE_LEVEL_WARNING, "[%s] Storage %s is a copy of the store made at %s (its directory is not the one "
            "that store's identity names): it is a store of its own from now on, and the timeline links that lead "
            "into another place stay that place's", itf, dir, id.made);
    memcpy(id.from, id.id, sizeof(id.from));
    id.timelines = 0;
    id.more_timelines = 0;
    if (pkz_store_identity_new(id.id) != 0) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to make an identity for storage %s [%s]", itf, dir, strerror(errno));
      return;
    }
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
