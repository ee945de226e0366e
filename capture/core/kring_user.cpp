// The userspace kernel ring: what the kernel ring module does for a capture
// socket, done in the process over AF_PACKET when the module is absent.
//
// A ring is an eventfd (the descriptor the library holds as its socket),
// memory laid out as control page plus slot area exactly like the module's
// ring memory, and TPACKET_V3 AF_PACKET sockets on the bound devices whose
// copy threads play the kernel's part (kring_user_rx.cpp): they filter,
// copy each frame into the next slot, and publish it by a release store of
// the insert counter. The library's reader consumes slots and publishes its
// read counter and read offset, the only fields of the ring memory that it
// writes.
//
// Options are taken under the ring's mutex; those that change what the copy
// threads keep also wait for them to finish the block in hand. Files (device
// info, statistics text) live in the run directory: $ORBIX_RUN_DIR, else
// /run/orbix.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kring_sys.h"
#include "kring_user_internal.h"
#include "orbix.h"

// 256 MiB: about a million slots of small frames, a second or two of a
// reader that is off the CPU at full rate.
size_t orbix_ukr_slot_area_bytes = 256u << 20;
// 64 MiB per socket: room for bursts while a copy thread is off the CPU.
uint32_t orbix_ukr_socket_block_bytes = 1u << 20, orbix_ukr_socket_blocks = 64;
// One socket per device: see kring_user_rx.cpp for what a fanout group costs.
uint32_t orbix_ukr_device_sockets = 1;

using ukr::UserDev;
using ukr::UserRing;

namespace {

constexpr int kMaxFd = 1 << 16;

std::atomic<UserRing *> g_rings[kMaxFd];
std::atomic<int> g_next_ring_id{1};

UserRing *lookup(int fd) {
  if (fd < 0 || fd >= kMaxFd) return nullptr;
  return g_rings[fd].load(std::memory_order_acquire);
}

uint64_t align8(uint64_t v) { return (v + 7) & ~7ull; }

template <typename T>
T *at(uint8_t *mem, size_t off) {
  return reinterpret_cast<T *>(mem + off);
}

// Opens (creating as needed) a directory below the run directory. The run
// directory itself is the administrator's choice and is resolved normally;
// below it no symbolic link is followed, so that a world-writable directory
// cannot redirect the files of a privileged process.
int open_run_subdir(const std::vector<std::string> &parts, mode_t last_mode) {
  std::string base = orbix_ukr_run_dir();
  for (size_t pos = 1; pos <= base.size(); pos++)
    if (pos == base.size() || base[pos] == '/') {
      std::string prefix = base.substr(0, pos);
      if (mkdir(prefix.c_str(), 0755) == 0 && pos == base.size()) chmod(prefix.c_str(), 0755);
    }
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < parts.size(); i++) {
    bool last = i + 1 == parts.size();
    if (mkdirat(fd, parts[i].c_str(), 0755) == 0 && last) fchmodat(fd, parts[i].c_str(), last_mode, 0);
    int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

void write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pwrite(fd, text.data() + done, text.size() - done, (off_t)done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += (size_t)n;
  }
  if (ftruncate(fd, (off_t)text.size()) != 0) return;
}

int count_rx_queues(const char *ifname) {
  std::string dir = std::string("/sys/class/net/") + ifname + "/queues";
  DIR *d = opendir(dir.c_str());
  if (!d) return 1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (strncmp(e->d_name, "rx-", 3) == 0) n++;
  closedir(d);
  return n ? n : 1;
}

// The device info file of a bound device. Failures leave no file: the file
// only tells the device lister which capture path a device uses.
void write_device_info(const UserDev &dev) {
  if (orbix_ukr_dx_sim_device(dev.name)) return;  // a zero-copy adapter keeps its own file
  int dfd = open_run_subdir({"dev", dev.name}, 0755);
  if (dfd < 0) return;
  int fd = openat(dfd, "info", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  close(dfd);
  if (fd < 0) return;
  char text[512];
  snprintf(text, sizeof text,
           "Name:         %s\nIndex:        %d\nPolling Mode: NAPI\nRX Queues:    %d\nTX Queues:    1\n",
           dev.name, dev.if_index, count_rx_queues(dev.name));
  write_all(fd, text);
  close(fd);
}

// Statistics files of processes that are gone, this user's own: closing a
// ring after its process dropped root cannot unlink a file root created in
// the sticky directory, so the next run of that user removes it. Anything
// else there (another user's file, a FIFO, a link, a file with other
// names) is never removed.
void sweep_stale_stats(int dfd) {
  int dup_fd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return;
  DIR *d = fdopendir(dup_fd);
  if (!d) {
    close(dup_fd);
    return;
  }
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '-' || pid <= 0) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1)
      continue;
    if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) unlinkat(dfd, e->d_name, 0);
  }
  closedir(d);
}

// The statistics file is created new (never a file already there, whoever
// put it at the name) and kept open, so its text can be rewritten after the
// process gives up root.
void publish_stats(UserRing &r) {
  if (r.stats_fd < 0) {
    std::string dir = orbix_ukr_run_dir() + "/stats";
    int dfd = open_run_subdir({"stats"}, 01777);
    if (dfd < 0) return;
    sweep_stale_stats(dfd);
    std::string devs = r.bound_name;
    if (devs.empty())
      for (auto &d : r.devs) devs += (devs.empty() ? "" : ",") + std::string(d->name);
    for (char &c : devs)
      if (c == '/') c = '_';
    const std::string base = std::to_string(getpid()) + "-" + (devs.empty() ? "none" : devs) + "." +
                             std::to_string(r.ring_id);
    std::string name = base;
    for (int k = 1; k <= 100; k++) {
      r.stats_fd = openat(dfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (r.stats_fd >= 0 || errno != EEXIST) break;
      name = base + "." + std::to_string(k);
    }
    struct stat st;
    if (r.stats_fd >= 0 && fstat(r.stats_fd, &st) == 0) {
      r.stats_dev = st.st_dev;
      r.stats_ino = st.st_ino;
    }
    close(dfd);
    if (r.stats_fd < 0) return;
    r.stats_name = name;
    r.stats_path = dir + "/" + name;
  }
  std::string text = "Application Name: " + r.app_name + "\n";
  if (!r.app_stats.empty()) text += r.app_stats + (r.app_stats.back() == '\n' ? "" : "\n");
  write_all(r.stats_fd, text);
}

// Removes the ring's statistics file, only while its name still leads to
// the file the ring made.
void remove_stats(UserRing &r) {
  const int dfd = open_run_subdir({"stats"}, 01777);
  struct stat st;
  if (dfd >= 0 && fstatat(dfd, r.stats_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == r.stats_dev &&
      st.st_ino == r.stats_ino)
    unlinkat(dfd, r.stats_name.c_str(), 0);
  if (dfd >= 0) close(dfd);
}

// Ring memory is one mapping that the copy threads and the library share:
// the library's mmap returns it again and its munmap only drops a reference,
// so the memory outlives the ring while the library still maps it. Every
// first touch of a page from user space is dear (in a VM it traps to the
// hypervisor), so one mapping is touched once, not once per mapping, and the
// mapping is on transparent huge pages where the system offers them, so that
// the first lap over the slots pays per 2 MiB rather than per 4 KiB.
struct RingMemory {
  uint8_t *base;
  size_t len;
  int refs;
};
std::mutex g_mem_mu;
std::vector<RingMemory> g_mems;

constexpr size_t kHugePage = 2u << 20;
constexpr size_t kPopulatedLead = 16u << 20;

void mem_ref(uint8_t *base) {
  std::lock_guard<std::mutex> g(g_mem_mu);
  for (auto &m : g_mems)
    if (m.base == base) m.refs++;
}

// Drops one reference; the last one unmaps. False when base is no ring's.
bool mem_unref(void *base) {
  std::lock_guard<std::mutex> g(g_mem_mu);
  for (size_t i = 0; i < g_mems.size(); i++)
    if (g_mems[i].base == base) {
      if (--g_mems[i].refs == 0) {
        munmap(g_mems[i].base, g_mems[i].len);
        g_mems.erase(g_mems.begin() + (long)i);
      }
      return true;
    }
  return false;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

int make_memory(UserRing &r) {
  r.hdr_len = r.long_header ? ukr::kLongHeaderLen : ukr::kShortHeaderLen;
  r.max_slot = (uint32_t)align8((uint64_t)r.caplen + r.hdr_len + 2);
  uint64_t area = std::max<uint64_t>(orbix_ukr_slot_area_bytes, 4ull * r.max_slot);
  r.total_len = ORBIX_KR_SLOTS_OFFSET + align8(area);
  // Aligned to a huge page, so that every huge page of it can be one.
  size_t len = (r.total_len + kHugePage - 1) & ~(kHugePage - 1);
  void *raw = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return -1;
  auto *m = (uint8_t *)(((uintptr_t)raw + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1));
  size_t head = (size_t)(m - (uint8_t *)raw);
  if (head) munmap(raw, head);
  if (kHugePage - head) munmap(m + len, kHugePage - head);
  if (madvise(m, len, MADV_HUGEPAGE) != 0) { /* no huge pages here: 4 KiB pages */ }
  // A child process gets no copy of the ring: sharing it copy-on-write would
  // make the copy threads copy every page they write while the child lives.
  if (madvise(m, len, MADV_DONTFORK) != 0) { /* copied on write after a fork */ }
  // Only the first slots are populated now; the copy threads fault in the
  // rest as they first reach it, a huge page at a time. Populating all of it
  // here took 0.3-0.9 s of start-up in a VM, while the first burst of
  // traffic needs only the start, and the socket rings behind the copy
  // threads hold the frames that come in during a fault.
  size_t lead = std::min<size_t>(r.total_len, kPopulatedLead);
  if (madvise(m, lead, MADV_POPULATE_WRITE) != 0)
    for (size_t off = 0; off < lead; off += 4096) m[off] = 0;
  {
    std::lock_guard<std::mutex> g(g_mem_mu);
    g_mems.push_back({m, len, 1});
  }
  r.mem = m;
  *at<uint16_t>(r.mem, ORBIX_KR_OFF_VERSION) = ORBIX_KR_RING_VERSION;
  *at<uint32_t>(r.mem, ORBIX_KR_OFF_MAX_SLOT_LEN) = r.max_slot;
  *at<uint64_t>(r.mem, ORBIX_KR_OFF_TOTAL_LEN) = r.total_len;
  ukr::start_copying(r);
  return 0;
}

int fail(int err) {
  errno = err;
  return -1;
}

template <typename T>
bool read_val(const void *val, socklen_t len, T *out) {
  if (!val || len < sizeof(T)) return false;
  memcpy(out, val, sizeof(T));
  return true;
}

int if_flags(const char *name, short *flags) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  int rc = ioctl(s, SIOCGIFFLAGS, &ifr);
  close(s);
  if (rc == 0) *flags = ifr.ifr_flags;
  return rc;
}

}  // namespace

int orbix_ukr_open_run_subdir(const char *name, mode_t mode) { return open_run_subdir({name}, mode); }

std::string orbix_ukr_run_dir(void) {
  const char *env = getenv("ORBIX_RUN_DIR");
  return env && *env ? std::string(env) : std::string("/run/orbix");
}

int orbix_ukr_socket(void) {
  auto *r = new (std::nothrow) UserRing;
  if (!r) return fail(ENOMEM);
  r->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->efd < 0 || r->efd >= kMaxFd) {
    int saved = r->efd >= kMaxFd ? EMFILE : errno;
    if (r->efd >= 0) close(r->efd);
    delete r;
    return fail(saved);
  }
  r->ring_id = g_next_ring_id.fetch_add(1);
  g_rings[r->efd].store(r, std::memory_order_release);
  return r->efd;
}

bool orbix_ukr_owns(int fd) { return lookup(fd) != nullptr; }

int orbix_ukr_bind(int fd, const orbix_kr_sockaddr *addr) {
  UserRing *r = lookup(fd);
  if (!r) return fail(EBADF);
  if (!addr || addr->family != ORBIX_KR_FAMILY || addr->if_index <= 0) return fail(EINVAL);
  auto d = std::make_unique<UserDev>();
  d->if_index = addr->if_index;
  if (!if_indextoname((unsigned)addr->if_index, d->name)) return fail(ENODEV);
  std::lock_guard<std::mutex> g(r->mu);
  for (size_t i = 0; i < r->devs.size(); i++)
    if (r->devs[i]->if_index == d->if_index) {  // another element of the same device
      std::unique_lock<std::shared_mutex> w(r->cfg);
      r->devs[i]->binds++;
      r->last_bound = i;
      return 0;
    }
  d->binds = 1;
  if (ukr::open_device(*r, *d) != 0) return -1;
  write_device_info(*d);
  r->devs.push_back(std::move(d));
  r->last_bound = r->devs.size() - 1;
  return 0;
}

int orbix_ukr_setsockopt(int fd, int opt, const void *val, socklen_t len) {
  UserRing *r = lookup(fd);
  if (!r) return fail(EBADF);
  if (orbix_ukr_dx_claims(fd, opt)) return orbix_ukr_dx_setsockopt(fd, opt, val, len);
  std::lock_guard<std::mutex> g(r->mu);
  uint8_t b;
  uint16_t u16;
  int32_t i32;
  uint32_t u32;
  uint64_t u64;
  switch (opt) {
    case KR_OPT_ATTACH_BPF: {
      struct sock_fprog prog;
      if (!read_val(val, len, &prog) || !prog.filter || prog.len == 0 || prog.len > BPF_MAXINSNS)
        return fail(EINVAL);
      std::vector<struct bpf_insn> insns(prog.len);
      memcpy(insns.data(), prog.filter, prog.len * sizeof(struct bpf_insn));
      if (!bpf_validate(insns.data(), (int)insns.size())) return fail(EINVAL);
      std::unique_lock<std::shared_mutex> w(r->cfg);
      r->bpf.swap(insns);
      return ukr::refilter(*r);
    }
    case KR_OPT_DETACH_BPF: {
      std::unique_lock<std::shared_mutex> w(r->cfg);
      if (r->bpf.empty()) return fail(ENOENT);
      r->bpf.clear();
      return ukr::refilter(*r);
    }
    case KR_OPT_CLUSTER_JOIN: {
      uint8_t rec[12];
      if (!val || len < sizeof rec) return fail(EINVAL);
      memcpy(rec, val, sizeof rec);
      if (r->cluster_joined) return fail(EBUSY);
      memcpy(&r->cluster_id, rec, 2);
      r->cluster_joined = true;
      if (ukr::join_cluster(*r) != 0) {
        int saved = errno;
        r->cluster_joined = false;
        return fail(saved);
      }
      return 0;
    }
    case KR_OPT_CLUSTER_LEAVE:
      if (!r->cluster_joined) return fail(EINVAL);
      r->cluster_joined = false;
      return ukr::leave_cluster(*r);
    case KR_OPT_RULE_ADD:
      if (val && len == 70) {
        std::array<uint8_t, 70> rule;
        memcpy(rule.data(), val, 70);
        r->hash_rules.push_back(rule);
        return 0;
      }
      if (val && len == 230) {
        std::array<uint8_t, 230> rule;
        memcpy(rule.data(), val, 230);
        uint16_t id;
        memcpy(&id, rule.data(), 2);
        for (auto &w : r->wildcard_rules)
          if (memcmp(w.data(), &id, 2) == 0) return fail(EEXIST);
        r->wildcard_rules.push_back(rule);
        return 0;
      }
      return fail(EINVAL);
    case KR_OPT_RULE_REMOVE:
      if (val && len == 70) {
        auto it = std::find_if(r->hash_rules.begin(), r->hash_rules.end(),
                               [&](auto &h) { return memcmp(h.data() + 2, (const uint8_t *)val + 2, 68) == 0; });
        if (it == r->hash_rules.end()) return fail(ENOENT);
        r->hash_rules.erase(it);
        return 0;
      }
      if (read_val(val, len, &u16)) {
        auto it = std::find_if(r->wildcard_rules.begin(), r->wildcard_rules.end(),
                               [&](auto &w) { return memcmp(w.data(), &u16, 2) == 0; });
        if (it == r->wildcard_rules.end()) return fail(ENOENT);
        r->wildcard_rules.erase(it);
        return 0;
      }
      return fail(EINVAL);
    case KR_OPT_FILTER_POLICY:
      if (!read_val(val, len, &b)) return fail(EINVAL);
      r->filter_policy = b;
      return 0;
    case KR_OPT_SAMPLING: {
      if (!read_val(val, len, &i32)) return fail(EINVAL);
      std::unique_lock<std::shared_mutex> w(r->cfg);
      r->sampling = i32 > 1 ? (uint32_t)i32 : 1;
      r->sample_count = 0;
      return 0;
    }
    case KR_OPT_ENABLE:
      r->enabled.store(true);
      return 0;
    case KR_OPT_DISABLE:
      r->enabled.store(false);
      return 0;
    case KR_OPT_CAPLEN:
      if (!read_val(val, len, &u32)) return fail(EINVAL);
      if (r->mem) return fail(EBUSY);  // the slot layout is fixed once mapped
      r->caplen = std::clamp<uint32_t>(u32, 1, ORBIX_MAX_CAPLEN);
      return 0;
    case KR_OPT_SHORT_HEADER:
      if (r->mem) return fail(EBUSY);
      r->long_header = false;
      return 0;
    case KR_OPT_CHANNEL_MASK:
      if (!read_val(val, len, &u64)) return fail(EINVAL);
      r->channel_mask = u64;
      return 0;
    case KR_OPT_PURGE_HASH_RULES:
    case KR_OPT_PURGE_RULES:
      return read_val(val, len, &u16) ? 0 : fail(EINVAL);
    case KR_OPT_APP_NAME:
    case KR_OPT_APP_STATS: {
      std::string text((const char *)val, val ? strnlen((const char *)val, len) : 0);
      (opt == KR_OPT_APP_NAME ? r->app_name : r->app_stats) = text;
      publish_stats(*r);
      return 0;
    }
    case KR_OPT_DIRECTION: {
      if (!read_val(val, len, &i32) || i32 < 0 || i32 > 2) return fail(EINVAL);
      std::unique_lock<std::shared_mutex> w(r->cfg);
      r->direction = i32;
      return ukr::refilter(*r);
    }
    case KR_OPT_MASTER_ID:
      return read_val(val, len, &r->master_id) ? 0 : fail(EINVAL);
    case KR_OPT_120:
      return read_val(val, len, &r->opt120) ? 0 : fail(EINVAL);
    case KR_OPT_SOCKET_MODE: {
      if (!read_val(val, len, &i32) || i32 < 0 || i32 > 2) return fail(EINVAL);
      std::unique_lock<std::shared_mutex> w(r->cfg);
      r->socket_mode = i32;
      return 0;
    }
    case KR_OPT_115:
    case KR_OPT_RSS_REHASH:
      return 0;
    case KR_OPT_POLL_WATERMARK:
      return read_val(val, len, &r->poll_watermark) ? 0 : fail(EINVAL);
    case KR_OPT_POLL_WATERMARK_TIMEOUT:
      return read_val(val, len, &r->poll_watermark_timeout) ? 0 : fail(EINVAL);
    case KR_OPT_SHUTDOWN: {
      uint64_t one = 1;
      if (write(r->efd, &one, sizeof one) < 0) { /* reader already woken */ }
      return 0;
    }
    case KR_OPT_STACK_MODE:
      r->stack_mode = true;
      return 0;
    case KR_OPT_BOUND_DEV_NAME:
      r->bound_name.assign((const char *)val, val ? strnlen((const char *)val, len) : 0);
      return 0;
    case KR_OPT_PROMISC: {
      if (!read_val(val, len, &i32)) return fail(EINVAL);
      bool on = i32 != 0;
      if (on != r->promisc && ukr::set_promisc(*r, on) != 0) return -1;
      r->promisc = on;
      return 0;
    }
    case KR_OPT_VLAN: {
      if (!read_val(val, len, &u16)) return fail(EINVAL);
      if (r->devs.empty()) return fail(ENODEV);
      std::unique_lock<std::shared_mutex> w(r->cfg);
      r->devs[r->last_bound]->vlans.push_back(u16 & 0xfff);
      return 0;
    }
    default:
      // Zero-copy options have their own file; hardware rules, packet bounce
      // and virtual devices have no stand-in.
      return orbix_ukr_dx_setsockopt(fd, opt, val, len);
  }
}

int orbix_ukr_getsockopt(int fd, int opt, void *val, socklen_t *len) {
  UserRing *r = lookup(fd);
  if (!r) return fail(EBADF);
  if (orbix_ukr_dx_claims(fd, opt)) return orbix_ukr_dx_getsockopt(fd, opt, val, len);
  if (!val || !len) return fail(EFAULT);
  std::lock_guard<std::mutex> g(r->mu);
  auto answer = [&](const void *p, socklen_t n) {
    if (*len < n) return fail(EINVAL);
    memcpy(val, p, n);
    *len = n;
    return 0;
  };
  switch (opt) {
    case KR_GET_VERSION: {
      uint32_t v = ORBIX_VERSION_CODE;
      return answer(&v, sizeof v);
    }
    case KR_GET_RULE_STATS: {
      uint16_t id;
      if (*len < 2) return fail(EINVAL);
      memcpy(&id, val, 2);
      for (auto &w : r->wildcard_rules)
        if (memcmp(w.data(), &id, 2) == 0) {
          memset(val, 0, *len);  // rules are kept, not applied: nothing matched
          return 0;
        }
      return fail(ENOENT);
    }
    case KR_GET_HASH_RULE_STATS: {
      if (*len < 70) return fail(EINVAL);
      for (auto &h : r->hash_rules)
        if (memcmp(h.data() + 2, (uint8_t *)val + 2, 68) == 0) {
          *len = 0;
          return 0;
        }
      return fail(ENOENT);
    }
    case KR_GET_RX_CHANNELS: {
      uint8_t one = 1;
      return answer(&one, 1);
    }
    case KR_GET_RING_ID:
      return answer(&r->ring_id, sizeof r->ring_id);
    case KR_GET_176: {
      // Frames reach the filter with their VLAN tags in place.
      uint32_t v = 0;
      return answer(&v, sizeof v);
    }
    case KR_GET_MAC: {
      if (r->devs.empty()) return fail(ENODEV);
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0) return -1;
      struct ifreq ifr = {};
      snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", r->devs.front()->name);
      int rc = ioctl(s, SIOCGIFHWADDR, &ifr);
      close(s);
      if (rc != 0) return -1;
      return answer(ifr.ifr_hwaddr.sa_data, 6);
    }
    case KR_GET_QUEUED: {
      uint32_t q = 0;
      if (r->mem) {
        std::lock_guard<std::mutex> s(r->slot_mu);
        q = (uint32_t)(r->published - __atomic_load_n(at<uint64_t>(r->mem, ORBIX_KR_OFF_READ), __ATOMIC_ACQUIRE));
      }
      return answer(&q, sizeof q);
    }
    case KR_GET_SLOT_HEADER_LEN: {
      uint16_t h = (uint16_t)(r->long_header ? ukr::kLongHeaderLen : ukr::kShortHeaderLen);
      return answer(&h, sizeof h);
    }
    case KR_GET_DEVICE_TYPE: {
      uint32_t t = 0;  // no hardware rules
      return answer(&t, sizeof t);
    }
    case KR_GET_BOUND_IFINDEX:
      if (r->devs.empty()) return fail(ENODEV);
      return answer(&r->devs.front()->if_index, sizeof(int32_t));
    case KR_GET_IFINDEX: {
      if (*len < 32) return fail(EINVAL);
      char name[33];
      memcpy(name, val, 32);
      name[32] = 0;
      int32_t idx = (int32_t)if_nametoindex(name);
      if (idx == 0) return fail(ENODEV);
      memcpy(val, &idx, sizeof idx);
      *len = sizeof idx;
      return 0;
    }
    case KR_GET_STATS_FILE: {
      if (r->stats_fd < 0) publish_stats(*r);
      if (r->stats_fd < 0) return -1;
      if (*len < r->stats_path.size() + 1) return fail(EINVAL);
      memcpy(val, r->stats_path.c_str(), r->stats_path.size() + 1);
      *len = (socklen_t)r->stats_path.size() + 1;
      return 0;
    }
    case KR_GET_LINK_STATUS: {
      if (r->devs.empty()) return fail(ENODEV);
      short flags = 0;
      if (if_flags(r->devs.front()->name, &flags) != 0) return -1;
      int32_t up = (flags & IFF_RUNNING) ? 1 : 0;
      return answer(&up, sizeof up);
    }
    default:
      return orbix_ukr_dx_getsockopt(fd, opt, val, len);
  }
}

void *orbix_ukr_mmap(int fd, size_t len) {
  UserRing *r = lookup(fd);
  if (!r) {
    errno = EBADF;
    return MAP_FAILED;
  }
  std::lock_guard<std::mutex> g(r->mu);
  if (!r->mem && make_memory(*r) != 0) return MAP_FAILED;
  if (len == 0 || len > r->total_len) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  mem_ref(r->mem);
  return r->mem;
}

bool orbix_ukr_munmap(void *addr) { return mem_unref(addr); }

int orbix_ukr_poll(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int n = poll(&p, 1, timeout_ms);
  if (n > 0) {
    uint64_t v;
    if (read(fd, &v, sizeof v) < 0) { /* raced with another reader */ }
  }
  return n;
}

ssize_t orbix_ukr_sendto(int fd, const void *buf, size_t len, const void *addr, socklen_t addr_len) {
  UserRing *r = lookup(fd);
  if (!r) return fail(EBADF);
  int if_index = 0;
  if (addr && addr_len >= sizeof(struct sockaddr_ll)) if_index = ((const struct sockaddr_ll *)addr)->sll_ifindex;
  int out = -1;
  {
    std::lock_guard<std::mutex> g(r->mu);
    out = ukr::send_socket(*r, if_index);
  }
  if (out < 0) return fail(ENXIO);
  ssize_t n;
  do n = send(out, buf, len, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

int orbix_ukr_close(int fd) {
  UserRing *r = lookup(fd);
  if (!r) return fail(EBADF);
  g_rings[fd].store(nullptr, std::memory_order_release);
  orbix_ukr_dx_close(fd);
  {
    std::lock_guard<std::mutex> g(r->mu);
    for (auto &d : r->devs) ukr::close_device(*r, *d);
  }
  if (r->mem) mem_unref(r->mem);
  if (r->stats_fd >= 0) {
    close(r->stats_fd);
    remove_stats(*r);
  }
  close(r->efd);
  delete r;
  return 0;
}
