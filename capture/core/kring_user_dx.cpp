// The zero-copy options of the userspace kernel ring: the cluster referee
// (135), object registration (136), queue and pool locks (137, 138) and the
// lock query (191).
//
// Every lock is an open-file-description byte-range lock on one file per
// cluster, "<run dir>/dx/<cluster id>", opened once per socket, so that all
// processes see the same locks and a socket's locks die with it, also when
// its process is killed. Byte 0 is the referee, held for writing by the
// creator's control socket. Each object (type, id) owns four bytes from
// 1 + (type x 65536 + id) x 4: registered (read-held by the creator's
// socket), consumer side, producer side (write-held by the side's owner)
// and attached (read-held by every attacher of the cluster).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "kring_sys.h"

namespace {

enum {
  kOptReferee = 135,
  kOptPublish = 136,
  kOptLock = 137,
  kOptUnlock = 138,
  kGetLockState = 191,
};

enum { kRegistered = 0, kConsumer = 1, kProducer = 2, kAttached = 3 };

struct DxSocket {
  std::map<uint32_t, int> files;                    // cluster id -> lock file of this socket
  std::set<std::pair<uint32_t, off_t>> held;        // write locks this socket holds
  std::set<uint32_t> referee_of;
};

std::mutex g_mu;
std::map<int, DxSocket> g_sockets;

int fail(int err) {
  errno = err;
  return -1;
}

off_t object_byte(uint32_t type, uint32_t id, int which) {
  return 1 + ((off_t)type * 65536 + (off_t)id) * 4 + which;
}

int lock_file(DxSocket &s, uint32_t cluster) {
  auto it = s.files.find(cluster);
  if (it != s.files.end()) return it->second;
  int dir = orbix_ukr_open_run_subdir("dx", 0700);
  if (dir < 0) return -1;
  std::string name = std::to_string(cluster);
  int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  int err = errno;
  close(dir);
  if (fd < 0) return fail(err);
  s.files[cluster] = fd;
  return fd;
}

int set_lock(int fd, short type, off_t byte) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

// Whether another open file description holds a lock on the byte.
bool taken_elsewhere(int fd, off_t byte) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // in doubt: taken
  return fl.l_type != F_UNLCK;
}

bool referee_alive(DxSocket &s, int fd, uint32_t cluster) {
  return s.referee_of.count(cluster) || taken_elsewhere(fd, 0);
}

bool registered(DxSocket &s, int fd, uint32_t cluster, uint32_t type, uint32_t id) {
  if (s.referee_of.count(cluster)) return true;  // our own registrations share our description
  return taken_elsewhere(fd, object_byte(type, id, kRegistered));
}

struct Request {
  uint32_t cluster, type, id, mask, opcode, reply;
};

int do_lock(DxSocket &s, const Request &rq) {
  int fd = lock_file(s, rq.cluster);
  if (fd < 0) return -1;
  if (!referee_alive(s, fd, rq.cluster)) return fail(ENOENT);
  if (rq.type == 0) return set_lock(fd, F_RDLCK, object_byte(0, 0, kAttached));
  if (rq.type > 2 || rq.id > 0xffff || (rq.mask & ~3u) || rq.mask == 0) return fail(EINVAL);
  if (!registered(s, fd, rq.cluster, rq.type, rq.id)) return fail(ENOENT);
  std::set<off_t> taken;
  for (int side : {kConsumer, kProducer}) {
    if (!(rq.mask & (1u << (side - 1)))) continue;
    off_t byte = object_byte(rq.type, rq.id, side);
    bool busy = s.held.count({rq.cluster, byte}) || set_lock(fd, F_WRLCK, byte) != 0;
    if (busy) {
      for (off_t b : taken) {
        set_lock(fd, F_UNLCK, b);
        s.held.erase({rq.cluster, b});
      }
      return fail(EBUSY);
    }
    taken.insert(byte);
    s.held.insert({rq.cluster, byte});
  }
  return 0;
}

int do_unlock(DxSocket &s, const Request &rq) {
  auto it = s.files.find(rq.cluster);
  if (it == s.files.end()) return fail(ENOENT);
  if (rq.type == 0) return set_lock(it->second, F_UNLCK, object_byte(0, 0, kAttached));
  if (rq.type > 2 || rq.id > 0xffff) return fail(EINVAL);
  for (int side : {kConsumer, kProducer}) {
    if (!(rq.mask & (1u << (side - 1)))) continue;
    off_t byte = object_byte(rq.type, rq.id, side);
    if (s.held.erase({rq.cluster, byte})) set_lock(it->second, F_UNLCK, byte);
  }
  return 0;
}

}  // namespace

int orbix_ukr_dx_setsockopt(int fd, int opt, const void *val, socklen_t len) {
  std::lock_guard<std::mutex> g(g_mu);
  switch (opt) {
    case kOptReferee: {
      // {u32 cluster id, u32 recovery word}: the word is written back,
      // non-zero while another live referee holds the id.
      if (!val || len < 8) return fail(EINVAL);
      uint32_t rec[2];
      memcpy(rec, val, sizeof rec);
      DxSocket &s = g_sockets[fd];
      int lf = lock_file(s, rec[0]);
      if (lf < 0) return -1;
      rec[1] = 0;
      if (!s.referee_of.count(rec[0])) {
        if (set_lock(lf, F_WRLCK, 0) != 0) {
          if (errno != EAGAIN && errno != EACCES) return -1;
          rec[1] = 1;
        } else {
          s.referee_of.insert(rec[0]);
        }
      }
      memcpy(const_cast<void *>(val), rec, sizeof rec);
      return 0;
    }
    case kOptPublish: {
      // {u32 cluster id, u32 type, u32 id}: only the cluster's referee
      // registers objects.
      if (!val || len < 12) return fail(EINVAL);
      uint32_t rec[3];
      memcpy(rec, val, sizeof rec);
      if (rec[1] > 2 || rec[2] > 0xffff) return fail(EINVAL);
      DxSocket &s = g_sockets[fd];
      if (!s.referee_of.count(rec[0])) return fail(EPERM);
      return set_lock(s.files[rec[0]], F_RDLCK, object_byte(rec[1], rec[2], kRegistered));
    }
    case kOptLock:
    case kOptUnlock: {
      if (!val || len < 16) return fail(EINVAL);
      Request rq = {};
      memcpy(&rq, val, len < sizeof rq ? len : sizeof rq);
      DxSocket &s = g_sockets[fd];
      return opt == kOptLock ? do_lock(s, rq) : do_unlock(s, rq);
    }
    default:
      return fail(EOPNOTSUPP);
  }
}

int orbix_ukr_dx_getsockopt(int fd, int opt, void *val, socklen_t *len) {
  if (opt != kGetLockState) return fail(EOPNOTSUPP);
  if (!val || !len || *len < sizeof(Request)) return fail(EINVAL);
  std::lock_guard<std::mutex> g(g_mu);
  Request rq;
  memcpy(&rq, val, sizeof rq);
  if (rq.type > 2 || rq.id > 0xffff) return fail(EINVAL);
  DxSocket &s = g_sockets[fd];
  int lf = lock_file(s, rq.cluster);
  if (lf < 0) return -1;
  rq.reply = 0;
  for (int side : {kConsumer, kProducer}) {
    off_t byte = object_byte(rq.type, rq.id, side);
    if (s.held.count({rq.cluster, byte}) || taken_elsewhere(lf, byte)) rq.reply |= 1u << (side - 1);
  }
  memcpy(val, &rq, sizeof rq);
  *len = sizeof rq;
  return 0;
}

void orbix_ukr_dx_close(int fd) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_sockets.find(fd);
  if (it == g_sockets.end()) return;
  for (auto &f : it->second.files) close(f.second);
  g_sockets.erase(it);
}
