// The zero-copy options of the userspace kernel ring: the cluster referee
// (135), object registration (136), queue and pool locks (137, 138) and the
// lock query (191); and the adapter channels of simulated zero-copy adapters
// (ORBIX_DX_SIM): bind and release (190), the ring description (173),
// channel count (174), kernel buffer chunks (183), adapter time (122, 123),
// transmit timestamps (188), receive drops of the virtual function (189),
// and the regions a bound socket maps: receive descriptors at one page,
// register window at two, transmit descriptors at three, buffer chunk k at
// 100 + k pages.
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
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "kring_sys.h"
#include "standin/adapter_model.h"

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
  // A bound adapter channel: its model, and the lock that keeps the
  // channel from other processes while this socket lives.
  DxModel *model = nullptr;
  uint32_t channel = 0;
  int channel_lock = -1;
  // Kernel buffer chunks: one memory, chunk k at k x chunk bytes.
  int chunk_fd = -1;
  uint8_t *chunk_map = nullptr;
  uint64_t chunk_len = 0, chunk_size = 0, chunk_bus = 0;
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

// ---- Adapter channels of simulated adapters ---------------------------------

enum {
  kOptBind = 190,
  kGetRingDesc = 173,
  kGetRxChannels = 174,
  kGetChunks = 183,
  kSetTime = 122,
  kAdjustTime = 123,
  kGetTxStamp = 188,
  kGetVfDrops = 189,
  kOptPromisc = 140,
  kGetMac = 177,
  kGetBoundIf = 184,
  kGetLink = 187,
  kOptSocketMode = 126,
};

// Bus addresses of kernel buffer chunks: a range no real memory uses here.
uint64_t g_next_bus = 0x7e0000000000ull;

void release_chunks(DxSocket &s) {
  if (!s.chunk_map) return;
  if (s.model) dx_model_drain(s.model, s.channel);
  for (uint64_t off = 0; off < s.chunk_len; off += s.chunk_size) dx_dma_remove(s.chunk_bus + off);
  munmap(s.chunk_map, s.chunk_len);
  close(s.chunk_fd);
  s.chunk_map = nullptr;
  s.chunk_fd = -1;
  s.chunk_len = 0;
}

void release_channel(DxSocket &s) {
  if (s.model) dx_model_drain(s.model, s.channel);
  if (s.model) dx_model_unbind(s.model, s.channel);
  s.model = nullptr;
  if (s.channel_lock >= 0) close(s.channel_lock);
  s.channel_lock = -1;
}

int bind_channel(int fd, DxSocket &s, orbix_dx_bind_request *rq) {
  char name[17];
  memcpy(name, rq->if_name, 16);
  name[16] = 0;
  if (rq->command == 1) {
    if (!s.model || s.channel != rq->channel) return fail(EINVAL);
    release_chunks(s);
    release_channel(s);
    return 0;
  }
  if (rq->command != 0) return fail(EINVAL);
  if (s.model) return fail(EBUSY);  // one channel per socket
  DxSimConfig cfg;
  if (!dx_sim_find(name, &cfg)) return fail(ENODEV);
  if (rq->channel >= 64) return fail(EINVAL);  // the adapter's hardware queues
  // Another process holds the channel while its lock lives, that is as
  // long as its socket: a killed holder frees it.
  int dir = orbix_ukr_open_run_subdir("dx", 0700);
  if (dir < 0) return -1;
  std::string file = std::string("dev-") + name;
  int lf = openat(dir, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  int err = errno;
  close(dir);
  if (lf < 0) return fail(err);
  if (set_lock(lf, F_WRLCK, (off_t)rq->channel) != 0) {
    close(lf);
    return fail(EBUSY);
  }
  DxModel *m = dx_model_get(cfg);
  if (!m || dx_model_bind(m, rq->channel, fd) != 0) {
    err = errno;
    close(lf);
    return fail(err);
  }
  s.model = m;
  s.channel = rq->channel;
  s.channel_lock = lf;
  rq->family = cfg.family;
  return 0;
}

int kernel_chunks(DxSocket &s, void *val, socklen_t *len) {
  if (!s.model) return fail(ENODEV);
  if (!val || !len || *len < 3 * sizeof(uint64_t)) return fail(EINVAL);
  uint64_t w[3];
  memcpy(w, val, sizeof w);
  uint64_t count = w[0], size = w[1], chunk = w[2];
  uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  if (chunk != 32 * page || size == 0 || size > chunk || count == 0 || count > (1u << 20) ||
      *len < count * sizeof(uint64_t))
    return fail(EINVAL);
  release_chunks(s);
  uint64_t per = chunk / size, n = (count + per - 1) / per, total = n * chunk;
  s.chunk_fd = memfd_create("dx-kernel-buffers", MFD_CLOEXEC);
  if (s.chunk_fd < 0) return -1;
  void *map = MAP_FAILED;
  if (ftruncate(s.chunk_fd, (off_t)total) == 0)
    map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, s.chunk_fd, 0);
  if (map == MAP_FAILED) {
    int err = errno;
    close(s.chunk_fd);
    s.chunk_fd = -1;
    return fail(err);
  }
  s.chunk_map = (uint8_t *)map;
  s.chunk_len = total;
  s.chunk_size = chunk;
  s.chunk_bus = g_next_bus;
  g_next_bus += (total + (1ull << 30) - 1) & ~((1ull << 30) - 1);
  for (uint64_t k = 0; k < n; k++)
    dx_dma_add(s.chunk_bus + k * chunk, s.chunk_map + k * chunk, per * size, (uint32_t)size);
  auto *out = (uint64_t *)val;
  for (uint64_t i = 0; i < count; i++) out[i] = s.chunk_bus + (i / per) * chunk + (i % per) * size;
  *len = (socklen_t)(count * sizeof(uint64_t));
  return 0;
}

int interface_query(DxSocket &s, int opt, void *val, socklen_t *len) {
  int if_index = dx_model_if_index(s.model);
  auto answer = [&](const void *p, socklen_t n) {
    if (!val || !len || *len < n) return fail(EINVAL);
    memcpy(val, p, n);
    *len = n;
    return 0;
  };
  if (opt == kGetBoundIf) return answer(&if_index, sizeof if_index);
  char name[IF_NAMESIZE];
  if (!if_indextoname((unsigned)if_index, name)) return fail(ENODEV);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  int rc = ioctl(sock, opt == kGetMac ? SIOCGIFHWADDR : SIOCGIFFLAGS, &ifr);
  close(sock);
  if (rc != 0) return -1;
  if (opt == kGetMac) return answer(ifr.ifr_hwaddr.sa_data, 6);
  int32_t up = (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
  return answer(&up, sizeof up);
}

std::string info_text(const DxSimConfig &c, int if_index) {
  char text[512];
  snprintf(text, sizeof text,
           "Name:         %s\nIndex:        %d\nPolling Mode: DX\nRX Queues:    %u\nTX Queues:    %u\n",
           c.if_name.c_str(), if_index, c.channels, c.channels);
  return text;
}

}  // namespace

bool orbix_ukr_dx_sim_device(const char *if_name) {
  DxSimConfig c;
  return dx_sim_find(if_name, &c);
}

void orbix_ukr_dx_announce(void) {
  for (const std::string &name : dx_sim_names()) {
    DxSimConfig c;
    int if_index = (int)if_nametoindex(name.c_str());
    if (if_index <= 0 || !dx_sim_find(name.c_str(), &c)) continue;
    int dev = orbix_ukr_open_run_subdir("dev", 0755);
    if (dev < 0) return;
    mkdirat(dev, name.c_str(), 0755);
    int dir = openat(dev, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dev);
    if (dir < 0) continue;
    int fd = openat(dir, "info", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    close(dir);
    if (fd < 0) continue;
    std::string text = info_text(c, if_index);
    if (write(fd, text.data(), text.size()) < 0) { /* the file only guides the device list */ }
    close(fd);
  }
}

bool orbix_ukr_dx_claims(int fd, int opt) {
  if (opt != kGetRxChannels && opt != kGetBoundIf && opt != kGetMac && opt != kGetLink && opt != kOptPromisc &&
      opt != kOptSocketMode)
    return false;
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_sockets.find(fd);
  return it != g_sockets.end() && it->second.model;
}

const orbix_dx_reg_model *orbix_ukr_dx_reg_model(int fd) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_sockets.find(fd);
  return it != g_sockets.end() && it->second.model ? dx_model_regs(it->second.model) : nullptr;
}

void *orbix_ukr_dx_mmap(int fd, size_t len, uint64_t offset) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_sockets.find(fd);
  uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  if (it == g_sockets.end() || !it->second.model || offset % page || len == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  DxSocket &s = it->second;
  uint64_t p = offset / page, region_len = 0, at = 0;
  int region = -1;
  if (p >= 1 && p <= 3) {
    if (dx_model_region(s.model, s.channel, (int)p, &region, &region_len) != 0) region = -1;
  } else if (p >= 100 && s.chunk_map) {
    region = s.chunk_fd;
    region_len = s.chunk_len;
    at = (p - 100) * s.chunk_size;
  }
  if (region < 0 || at + len > region_len) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, region, (off_t)at);
}

int orbix_ukr_dx_setsockopt(int fd, int opt, const void *val, socklen_t len) {
  std::lock_guard<std::mutex> g(g_mu);
  switch (opt) {
    case kOptBind: {
      orbix_dx_bind_request rq;
      if (!val || len < sizeof rq) return fail(EINVAL);
      memcpy(&rq, val, sizeof rq);
      int rc = bind_channel(fd, g_sockets[fd], &rq);
      if (rc == 0) memcpy(const_cast<void *>(val), &rq, sizeof rq);
      return rc;
    }
    case kOptPromisc: {
      int32_t on;
      if (!val || len < sizeof on) return fail(EINVAL);
      memcpy(&on, val, sizeof on);
      return dx_model_promisc(g_sockets[fd].model, on != 0);
    }
    case kOptSocketMode: {
      // An adapter channel also opens as a handle that neither sends nor
      // receives (mode 3).
      int32_t mode;
      if (!val || len < sizeof mode) return fail(EINVAL);
      memcpy(&mode, val, sizeof mode);
      return mode >= 0 && mode <= 3 ? 0 : fail(EINVAL);
    }
    case kSetTime:
    case kAdjustTime: {
      DxSocket &s = g_sockets[fd];
      uint64_t v;
      if (!s.model) return fail(ENODEV);
      if (!val || len < sizeof v) return fail(EINVAL);
      memcpy(&v, val, sizeof v);
      if (opt == kSetTime)
        dx_model_clock_set(s.model, v);
      else
        dx_model_clock_adjust(s.model, (int64_t)v);
      return 0;
    }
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
  if (opt != kGetLockState) {
    std::lock_guard<std::mutex> g(g_mu);
    DxSocket &s = g_sockets[fd];
    if (opt != kGetRingDesc && opt != kGetRxChannels && opt != kGetChunks && opt != kGetTxStamp &&
        opt != kGetVfDrops && opt != kGetMac && opt != kGetBoundIf && opt != kGetLink)
      return fail(EOPNOTSUPP);
    if (!s.model) return fail(ENODEV);
    if (!val || !len) return fail(EINVAL);
    switch (opt) {
      case kGetRingDesc: {
        orbix_dx_ring_desc d;
        dx_model_describe(s.model, s.channel, &d);
        socklen_t n = *len < sizeof d ? *len : (socklen_t)sizeof d;
        memcpy(val, &d, n);
        *len = n;
        return 0;
      }
      case kGetRxChannels: {
        if (*len < 1) return fail(EINVAL);
        *(uint8_t *)val = (uint8_t)dx_model_channels(s.model);
        *len = 1;
        return 0;
      }
      case kGetChunks:
        return kernel_chunks(s, val, len);
      case kGetTxStamp:
      case kGetVfDrops: {
        uint64_t v = opt == kGetTxStamp ? dx_model_tx_stamp(s.model) : dx_model_vf_drops(s.model);
        if (*len < sizeof v) return fail(EINVAL);
        memcpy(val, &v, sizeof v);
        *len = sizeof v;
        return 0;
      }
      default:
        return interface_query(s, opt, val, len);
    }
  }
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
  release_chunks(it->second);
  release_channel(it->second);
  g_sockets.erase(it);
}
