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
 * links are taken over as its own. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "writer.h"

static_assert(sizeof(storage_slot::store_id) == PKZ_STORE_ID_LEN + 1, "an identity and its NUL");

namespace {

/* Several instances may name one directory: one settles it at a time. */
std::mutex settling;

/* Whether the store at id.made is still there and still id: its directory
 * has the recorded numbers and holds the same id. Only read. */
bool original_there(const pkz_store_identity &id) {
  const int fd = open(id.made, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  pkz_store_identity there;
  const bool same = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == id.dev &&
                    static_cast<uint64_t>(st.st_ino) == id.ino && pkz_store_identity_read(fd, &there) == 0 &&
                    strcmp(there.id, id.id) == 0;
  close(fd);
  return same;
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
    memmove(id.timeline_dev, id.timeline_dev + 1, sizeof(id.timeline_dev[0]) * (PKZ_STORE_TIMELINES - 1));
    memmove(id.timeline_ino, id.timeline_ino + 1, sizeof(id.timeline_ino[0]) * (PKZ_STORE_TIMELINES - 1));
    id.timelines--;
  }
  id.timeline_dev[id.timelines] = static_cast<uint64_t>(st.st_dev);
  id.timeline_ino[id.timelines++] = static_cast<uint64_t>(st.st_ino);
  return true;
}

/* Settles the directory held as fd (shown as dir); the id it has is copied
 * to tag. */
void settle(capture_instance *inst, int fd, const char *dir, char *tag) {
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
  if (pkz_store_identity_read(fd, &id) != 0) {
    if (errno != ENOENT)
      TRACE(TRACE_LEVEL_WARNING, "[%s] The identity file %s/%s is damaged or no regular file [%s]: the store takes "
            "a new identity", itf, dir, PKZ_STORE_ID_FILE, errno == EINVAL ? "not in its form" : strerror(errno));
    memset(&id, 0, sizeof(id));
    if (pkz_store_identity_new(id.id) != 0) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to make an identity for storage %s [%s]", itf, dir, strerror(errno));
      return;
    }
  } else if (id.dev == static_cast<uint64_t>(st.st_dev) && id.ino == static_cast<uint64_t>(st.st_ino)) {
    write = here != id.made; /* the same store in place, renamed perhaps */
  } else if (original_there(id)) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Storage %s is a copy of the store %s, which is still there: it is a store of its "
          "own from now on, and the timeline links that lead into %s stay that store's", itf, dir, id.made, id.made);
    memcpy(id.from, id.id, sizeof(id.from));
    id.timelines = 0;
    if (pkz_store_identity_new(id.id) != 0) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to make an identity for storage %s [%s]", itf, dir, strerror(errno));
      return;
    }
  } else {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Storage %s was moved (or copied) from %s, which is no longer that store: it goes "
          "on as that store, and takes its timeline links over", itf, dir, id.made);
  }
  snprintf(id.made, sizeof(id.made), "%s", here.c_str());
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  if (inst->timeline_dir) {
    const int tl = open(inst->timeline_dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    write |= note_timeline(id, tl);
    if (tl >= 0) close(tl);
  }
  if (write && pkz_store_identity_write(fd, &id, settings.file_mode & 0644) != 0)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to write the identity of storage %s into %s [%s]: copies of it are told "
          "from it as stores of earlier releases are", itf, dir, PKZ_STORE_ID_FILE, strerror(errno));
  memcpy(tag, id.id, PKZ_STORE_ID_LEN + 1);
}

}  // namespace

void settle_store_identity(capture_instance *inst, uint32_t storage) {
  std::lock_guard<std::mutex> guard(settling);
  storage_slot &s = inst->storages[storage];
  settle(inst, storage_root(inst, storage, false), s.dump_dir, s.store_id);
  if (settings.indexing && s.index_dir[0] && strcmp(s.index_dir, s.dump_dir) != 0) {
    char unused[PKZ_STORE_ID_LEN + 1];
    settle(inst, storage_root(inst, storage, true), s.index_dir, unused);
  }
}
