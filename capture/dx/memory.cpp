// Hugepage memory of the zero-copy framework: the hugetlbfs file behind a
// cluster (or a guest's UIO region), its chain of segments, physical
// addresses, the clean-up of files nobody maps, NUMA helpers, and the
// framework's process-wide settings and logging.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "dx_internal.h"

// Manages the hugepage files and UIO regions behind a cluster's shared memory, the segment chain
// carved from them, physical addresses, NUMA placement, settings and logging.
// orbix_dx_alloc_hugepages picks a hugetlbfs mount, clears stale files, maps a file under a shared
// flock, resolves page addresses and writes the first segment header. orbix_dx_alloc_segment
// appends headers linked by flag bit 0, which orbix_dx_find_segment walks, including in files
// mapped through orbix_dx_map_existing_file. Stale-file removal and release test that shared flock
// before unlinking.
int orbix_dx_debug_on = 0;

namespace {

std::mutex g_settings_mu;
std::string g_attach_mount;  // "" = first hugetlbfs mount
std::string g_guest_uio;     // "" = not a guest
// Set only by orbix_dx_set_guest_uio_device; nothing shown clears it.
bool g_in_guest = false;

// Mounts of this page size are skipped when picking a hugetlbfs mount.
constexpr uint64_t kOneGiB = 1ull << 30;

// Sends one line to the system log as "DX[pid]", without touching the
// process's own openlog() identity.
void send_syslog(const char *msg) {
  // A fresh datagram socket per message; no connection is kept between calls.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  char line[1200];
  // snprintf returns the untruncated length, so a long message is sent as the 1199 bytes that fit;
  // the priority is daemon.err.
  int n = snprintf(line, sizeof line, "<%d>DX[%d]: %s", LOG_DAEMON | LOG_ERR, (int)getpid(), msg);
  if (n > 0)
    if (sendto(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1, MSG_DONTWAIT,
               (struct sockaddr *)&addr, sizeof addr) < 0) { /* no log daemon: nothing to do */ }
  close(fd);
}

// /proc/mounts escapes blanks and backslashes as \ooo.
std::string unescape_mount_path(const char *s) {
  // A path with \040 in it gets a blank there instead; the first digit is limited to 0-3 so the
  // value fits a byte, and anything else is copied as it stands.
  std::string out;
  for (; *s; s++) {
    if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' && s[3] >= '0' && s[3] <= '7') {
      out += (char)((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
      s += 3;
    } else {
      out += *s;
    }
  }
  return out;
}

// A hugepage file takes precedence over a UIO region; null or empty memory has length 0.
uint64_t total_length(orbix_dx_memory *m) {
  if (!m) return 0;
  if (m->file) return (uint64_t)m->file->page_count * m->file->page_size;
  if (m->uio) return m->uio->length;
  return 0;
}

uint8_t *memory_base(orbix_dx_memory *m) {
  if (!m) return nullptr;
  if (m->file) return m->file->base;
  if (m->uio) return m->uio->base;
  return nullptr;
}

orbix_dx_segment *segment_handle(orbix_dx_memory *m, orbix_dx_segment_header *h) {
  // A heap handle pointing into the mapping; the caller frees it with orbix_dx_free_segment, which
  // leaves the segment itself in place.
  auto *s = (orbix_dx_segment *)calloc(1, sizeof(orbix_dx_segment));
  if (!s) {
    orbix_dx_log("error in memory allocation");
    errno = ENOMEM;
    return nullptr;
  }
  s->memory = m;
  s->header = h;
  s->data = (uint8_t *)h + sizeof(orbix_dx_segment_header);
  return s;
}

// The header after h, or null when h is the last one or the next one would
// not lie wholly inside the mapping.
orbix_dx_segment_header *next_header(orbix_dx_memory *m, orbix_dx_segment_header *h) {
  // Flag bit 0 says another header follows.
  if (!(h->flags & 1)) return nullptr;
  uint64_t len = total_length(m);
  uint64_t off = (uint64_t)((uint8_t *)h - memory_base(m));
  uint64_t step = sizeof(orbix_dx_segment_header) + h->data_size;
  // Checking data_size against len first keeps off + step from wrapping.
  if (h->data_size > len || off + step + sizeof(orbix_dx_segment_header) > len) return nullptr;
  return (orbix_dx_segment_header *)((uint8_t *)h + step);
}

long sys_set_mempolicy(int mode, const unsigned long *mask, unsigned long maxnode) {
  return syscall(SYS_set_mempolicy, mode, mask, maxnode);
}

// Hugetlbfs maps and unmaps whole huge pages only.
uint64_t uio_map_length(int fd, uint64_t length) {
  struct stat st;
  // The unit is the system page size, or st_blksize of a regular file when larger; a 3 MiB length
  // with a 2 MiB unit maps 4 MiB. Map and unmap both call this, so their lengths match.
  uint64_t unit = (uint64_t)sysconf(_SC_PAGESIZE);
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_blksize > unit) unit = (uint64_t)st.st_blksize;
  return (length + unit - 1) / unit * unit;
}

// An mbind-style node mask wide enough for any node number we accept.
constexpr int kMaxNodes = 1024;

}  // namespace

// Messages are cut to 1023 characters and go only to the system log.
void orbix_dx_log(const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  send_syslog(msg);
}

void orbix_dx_debug(const char *fmt, ...) {
  // Prints to stdout only after orbix_dx_set_debug, flushing at once.
  if (!orbix_dx_debug_on) return;
  fputs("[ORBIX-DX][DEBUG] ", stdout);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fflush(stdout);
}

std::string orbix_dx_attach_mountpoint() {
  std::lock_guard<std::mutex> g(g_settings_mu);
  // Returns a copy, so the caller needs no lock.
  return g_attach_mount;
}

// Names the stale-file cleaner may delete: orbix_dx_ followed by one or more digits and nothing
// else, or an adapter buffer file. orbix_dx_12 and eth0@3-rx match; orbix_dx_, orbix_dx_1a, @3-rx
// and eth0@-rx do not.
bool orbix_dx_is_framework_file(const char *name) {
  if (strncmp(name, "orbix_dx_", 9) == 0) {
    const char *p = name + 9;
    if (!*p) return false;
    for (; *p; p++)
      if (*p < '0' || *p > '9') return false;
    return true;
  }
  // Adapter buffer files "<device>@<channel>-rx|tx|txrx".
  const char *at = strrchr(name, '@');
  if (!at || at == name) return false;
  const char *p = at + 1;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') p++;
  return strcmp(p, "-rx") == 0 || strcmp(p, "-tx") == 0 || strcmp(p, "-txrx") == 0;
}

// Reads the huge page size and free count from meminfo, then takes the first hugetlbfs mount equal
// to *mountpoint (any, when null or empty) whose pagesize= option, or the meminfo size, is not 1
// GiB. The chosen path is written back into mountpoint, which must hold 4096 bytes, with that
// mount's page size. root is prepended to both /proc paths; an empty root reads the live system.
int orbix_dx_read_hugetlb_info_at(const std::string &root, char *mountpoint, uint64_t *page_size,
                                  uint32_t *free_pages) {
  FILE *f = fopen((root + "/proc/meminfo").c_str(), "re");
  uint64_t size = 0;
  bool have_size = false;
  uint32_t free_count = 0;
  if (f) {
    char line[512];
    while (fgets(line, sizeof line, f)) {
      if (strncmp(line, "Hugepagesize:", 13) == 0) {
        size = orbix_dx_parse_size(line + 13);
        have_size = true;
      } else if (strncmp(line, "HugePages_Free:", 15) == 0) {
        const char *p = line + 15;
        while (*p == ' ' || *p == '\t') p++;
        char *end = nullptr;
        errno = 0;
        // A negative or unparsable count reads as 0 free pages, not as an error.
        unsigned long v = *p == '-' ? 0 : strtoul(p, &end, 10);
        free_count = (errno || end == p || v > UINT32_MAX) ? 0 : (uint32_t)v;
      }
    }
    fclose(f);
  }
  if (!have_size) {
    orbix_dx_log("error retrieving hugepages info");
    return -1;
  }
  FILE *m = fopen((root + "/proc/mounts").c_str(), "re");
  if (!m) {
    orbix_dx_log("error retrieving hugepages mountpoint info");
    return -1;
  }
  std::string wanted = mountpoint ? mountpoint : "";
  while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  bool found = false;
  char line[4096];
  while (fgets(line, sizeof line, m)) {
    char dev[1024], mnt[2048], type[256], opts[1024];
    if (sscanf(line, "%1023s %2047s %255s %1023s", dev, mnt, type, opts) != 4) continue;
    // The type is matched as a prefix.
    if (strncmp(type, "hugetlbfs", 9) != 0) continue;
    std::string path = unescape_mount_path(mnt);
    if (!wanted.empty() && path != wanted) continue;
    uint64_t mount_size = size;
    for (char *save = nullptr, *o = strtok_r(opts, ",", &save); o; o = strtok_r(nullptr, ",", &save))
      if (strncmp(o, "pagesize=", 9) == 0) mount_size = orbix_dx_parse_size(o + 9);
    if (mount_size == kOneGiB) continue;
    // A path that would not fit the caller's 4096-byte buffer is passed over.
    if (path.size() >= 4096) continue;
    size = mount_size;
    if (mountpoint) snprintf(mountpoint, 4096, "%s", path.c_str());
    found = true;
    break;
  }
  fclose(m);
  // No matching mount fails without a log line.
  if (!found) return -1;
  if (size == 0) {
    orbix_dx_log("failure reading hugetlb page size");
    return -1;
  }
  if (page_size) *page_size = size;
  if (free_pages) *free_pages = free_count;
  return 0;
}

// Deletes framework files under mountpoint unless another descriptor holds a flock on them or some
// /proc/<pid>/maps under proc_root lists their device and inode. Failures on single files only
// keep them; -1 comes only when the directory cannot be opened.
int orbix_dx_remove_stale_files_at(const std::string &proc_root, const char *mountpoint) {
  DIR *d = opendir(mountpoint);
  if (!d) {
    orbix_dx_log("cannot open directory %s", mountpoint);
    return -1;
  }
  int dfd = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (!orbix_dx_is_framework_file(e->d_name)) continue;
    std::string path = std::string(mountpoint) + "/" + e->d_name;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      orbix_dx_log("cannot stat file %s", path.c_str());
      continue;  // in doubt: kept
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Every mapping of ours holds a shared lock on the file.
    int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The exclusive non-blocking lock fails while any mapping's shared lock is held; a lock we do
    // get is dropped at once.
    bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!locked) flock(fd, LOCK_UN);
    close(fd);
    if (locked) continue;
    // /proc is reopened and scanned for every candidate file.
    DIR *proc = opendir((proc_root + "/proc").c_str());
    if (!proc) {
      orbix_dx_log("cannot open /proc directory");
      continue;
    }
    bool mapped = false;
    unsigned maj = major(st.st_dev), min = minor(st.st_dev);
    while (struct dirent *p = readdir(proc)) {
      // Only entries starting with a nonzero digit, the process directories, are read.
      if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
      std::string maps = proc_root + "/proc/" + p->d_name + "/maps";
      FILE *f = fopen(maps.c_str(), "re");
      // A process whose map we may not read (or that just ended) holds no
      // lock on the file, and every mapping of ours does.
      if (!f) continue;
      char line[4352];
      while (fgets(line, sizeof line, f)) {
        unsigned lmaj, lmin;
        unsigned long long ino;
        // Fields 4 and 5 of a maps line are the device as hex major:minor and the inode.
        if (sscanf(line, "%*s %*s %*s %x:%x %llu", &lmaj, &lmin, &ino) == 3 && lmaj == maj && lmin == min &&
            ino == (unsigned long long)st.st_ino) {
          mapped = true;
          break;
        }
      }
      fclose(f);
      if (mapped) break;
    }
    closedir(proc);
    if (mapped) continue;
    // An unlink failure is logged and the scan goes on.
    if (unlinkat(dfd, e->d_name, 0) != 0) orbix_dx_log("error unlink'ing %s: %s", path.c_str(), strerror(errno));
  }
  closedir(d);
  return 0;
}

// Counts node0, node1 and so on up to the first missing cpumap, so a gap in the numbering ends the
// count there.
int orbix_dx_numa_node_count_at(const std::string &root) {
  int k = 0;
  for (;; k++) {
    std::string p = root + "/sys/devices/system/node/node" + std::to_string(k) + "/cpumap";
    if (access(p.c_str(), F_OK) != 0) break;
  }
  return k;
}

// Tries nodes from node0 until a cpumap file is missing, which gives -1; an unreadable line or a
// core beyond the mask moves on to the next node.
int orbix_dx_numa_node_of_core_at(const std::string &root, int core) {
  if (core < 0) return -1;
  for (int k = 0;; k++) {
    std::string p = root + "/sys/devices/system/node/node" + std::to_string(k) + "/cpumap";
    FILE *f = fopen(p.c_str(), "re");
    if (!f) return -1;
    char buf[8192];
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok) continue;
    // Comma-separated 32-bit words, most significant first.
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    size_t words = 1;
    for (char c : line)
      if (c == ',') words++;
    // Core 40 in a mask of three words: want is 1 and index 1, so the second word from the left is
    // read and bit 8 tested.
    size_t want = (size_t)core / 32;
    if (want >= words) continue;
    size_t index = words - 1 - want, pos = 0;
    for (size_t i = 0; i < index; i++) pos = line.find(',', pos) + 1;
    unsigned long word = strtoul(line.c_str() + pos, nullptr, 16);
    if (word >> (core % 32) & 1) return k;
  }
}

extern "C" {

// Parses a byte count with an optional K, M or G suffix in any case, after blanks, as binary
// multiples; the meminfo text " 2048 kB" gives 2097152. Base 0 accepts 0x hex and leading-zero
// octal. Null, negative or unparsable text gives 0.
uint64_t orbix_dx_parse_size(const char *text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') text++;
  if (*text == '-') return 0;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno || end == text) return 0;
  while (*end == ' ' || *end == '\t') end++;
  switch (*end) {
    case 'G': case 'g': return v << 30;
    case 'M': case 'm': return v << 20;
    case 'K': case 'k': return v << 10;
    default: return v;
  }
}

// Reads the live /proc.
int orbix_dx_read_hugetlb_info(char *mountpoint, uint64_t *page_size, uint32_t *free_pages) {
  return orbix_dx_read_hugetlb_info_at("", mountpoint, page_size, free_pages);
}

int orbix_dx_remove_stale_hugepage_files(const char *mountpoint) {
  return orbix_dx_remove_stale_files_at("", mountpoint);
}

// Creates mountpoint/file_name exclusively when absent or opens the existing file, then maps
// page_count pages of page_size. A shared flock is held for the file's whole life and tells
// stale-file removal and release that it is in use. On failure nothing stays open, a file made by
// this call is removed, and errno keeps the first error.
orbix_dx_hugepage_file *orbix_dx_open_hugepage_file(const char *mountpoint, const char *file_name,
                                                    uint32_t page_count, uint64_t page_size) {
  if (!mountpoint || !file_name || page_count == 0 || page_size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto *f = (orbix_dx_hugepage_file *)calloc(1, sizeof(orbix_dx_hugepage_file));
  if (!f) {
    orbix_dx_log("error in memory allocation");
    errno = ENOMEM;
    return nullptr;
  }
  // -1 lets the failure path tell that no descriptor was opened.
  f->fd = -1;
  f->page_size = page_size;
  f->page_count = page_count;
  f->mountpoint = strdup(mountpoint);
  f->file_name = strdup(file_name);
  std::string path = std::string(mountpoint) + "/" + file_name;
  int err = 0;
  bool created = false;
  if (!f->mountpoint || !f->file_name) {
    err = ENOMEM;
    goto fail;
  }
  // The file holds traffic: its owner alone may read it.
  f->fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f->fd >= 0) {
    created = true;
  } else if (errno == EEXIST) {
    f->fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (f->fd < 0) {
    err = errno;
    orbix_dx_log("error opening %s: %s", path.c_str(), strerror(err));
    goto fail;
  }
  if (flock(f->fd, LOCK_SH) != 0) {
    err = errno;
    orbix_dx_log("error locking hugepage");
    goto fail;
  }
  {
    // MAP_LOCKED faults every page in and keeps it resident.
    void *m = mmap(nullptr, (size_t)page_count * page_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED,
                   f->fd, 0);
    if (m == MAP_FAILED) {
      err = errno;
      orbix_dx_log("error mmap'ing hugepage %s: %s", path.c_str(), strerror(err));
      orbix_dx_log("error mmap'ing %u hugepages of %lu KB", page_count, (unsigned long)(page_size >> 10));
      goto fail;
    }
    f->base = (uint8_t *)m;
  }
  return f;
fail:
  if (f->fd >= 0) {
    close(f->fd);
    if (created) unlink(path.c_str());
  }
  free(f->mountpoint);
  free(f->file_name);
  free(f);
  errno = err ? err : ENOMEM;
  return nullptr;
}

// /proc/self/pagemap holds one 8-byte entry per system page, whose low 55 bits are the frame
// number; va 0x200000 with 4 KiB pages reads offset 4096. Any failure, or a frame number of 0,
// yields 0, which callers take as failure.
uint64_t orbix_dx_page_phys_addr(orbix_dx_hugepage_file *f, uint32_t page) {
  if (!f || page >= f->page_count) return 0;
  long sys_page = sysconf(_SC_PAGESIZE);
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    orbix_dx_log("error opening /proc/self/pagemap: %s", strerror(errno));
    return 0;
  }
  uint64_t va = (uint64_t)(uintptr_t)(f->base + (uint64_t)page * f->page_size);
  uint64_t entry = 0;
  uint64_t phys = 0;
  off_t off = (off_t)(va / (uint64_t)sys_page * 8);
  if (lseek(fd, off, SEEK_SET) != off) {
    orbix_dx_log("error seek'ing /proc/self/pagemap: %s", strerror(errno));
  } else if (read(fd, &entry, sizeof entry) != (ssize_t)sizeof entry) {
    orbix_dx_log("error reading /proc/self/pagemap: %s", strerror(errno));
  } else {
    phys = (uint64_t)sys_page * (entry & ((1ull << 55) - 1));
  }
  close(fd);
  if (phys == 0) orbix_dx_log("error resolving hugepages physical address");
  return phys;
}

int orbix_dx_resolve_phys_addrs(orbix_dx_hugepage_file *f) {
  if (!f) return -1;
  // The array is allocated once and reused on later calls.
  if (!f->phys) {
    f->phys = (uint64_t *)calloc(f->page_count, sizeof(uint64_t));
    if (!f->phys) {
      orbix_dx_log("error in memory allocation");
      return -1;
    }
  }
  if (orbix_dx_debug_on)
    orbix_dx_debug("%u %ju MBytes pages allocated with va = %p pa = [", f->page_count,
                   (uintmax_t)(f->page_size >> 20), (void *)f->base);
  for (uint32_t i = 0; i < f->page_count; i++) {
    f->phys[i] = orbix_dx_page_phys_addr(f, i);
    // Stops at the first unresolved page; entries before it stay filled.
    if (f->phys[i] == 0) {
      if (orbix_dx_debug_on) printf(" - ]\n");
      return -1;
    }
    if (orbix_dx_debug_on) printf(" %ju%s", (uintmax_t)f->phys[i], i + 1 < f->page_count ? "," : "");
  }
  if (orbix_dx_debug_on) printf(" ]\n");
  return 0;
}

// Unmaps, then trades the shared lock for a non-blocking exclusive one; only when that succeeds,
// so no other holder remains, is the name removed. The descriptor and strings are freed in every
// case.
void orbix_dx_release_hugepage_file(orbix_dx_hugepage_file *f) {
  if (!f) return;
  if (f->base) munmap(f->base, (size_t)f->page_count * f->page_size);
  if (f->fd >= 0) {
    flock(f->fd, LOCK_UN);
    if (flock(f->fd, LOCK_EX | LOCK_NB) == 0) {
      // Only while the name still leads to this very file: a newer cluster
      // of the same id may have taken the name since.
      std::string path = std::string(f->mountpoint) + "/" + f->file_name;
      struct stat mine, named;
      if (fstat(f->fd, &mine) == 0 && stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
          mine.st_ino == named.st_ino && unlink(path.c_str()) != 0)
        orbix_dx_log("error unlink'ing %s: %s", path.c_str(), strerror(errno));
      flock(f->fd, LOCK_UN);
    }
    close(f->fd);
  }
  free(f->phys);
  free(f->mountpoint);
  free(f->file_name);
  free(f);
}

// Backs cluster_id with file orbix_dx_<id> on the chosen mount, sized to bytes rounded up to whole
// pages, or every free page when bytes is 0; 5 MiB on 2 MiB pages takes 3 pages. The first page
// starts with a header carrying the id and total size, and used stays 0 until the first segment
// takes that header.
orbix_dx_memory *orbix_dx_alloc_hugepages(uint32_t cluster_id, const char *mountpoint, uint64_t bytes) {
  char name[32];
  snprintf(name, sizeof name, "orbix_dx_%u", cluster_id);
  char mount[4096];
  // An empty mountpoint lets read_hugetlb_info pick the first suitable mount and write its path
  // back into mount.
  snprintf(mount, sizeof mount, "%s", mountpoint ? mountpoint : "");
  uint64_t page_size = 0;
  uint32_t free_pages = 0;
  if (orbix_dx_read_hugetlb_info(mount, &page_size, &free_pages) != 0) {
    orbix_dx_log("failure reading hugetlb info");
    errno = ENOENT;
    return nullptr;
  }
  orbix_dx_debug("%u %ju MBytes pages available at %s\n", free_pages, (uintmax_t)(page_size >> 20), mount);
  uint64_t pages64 = bytes ? (bytes + page_size - 1) / page_size : free_pages;
  if (pages64 == 0) {
    orbix_dx_log("no free hugepages");
    errno = ENOMEM;
    return nullptr;
  }
  if (pages64 > UINT32_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  uint32_t pages = (uint32_t)pages64;
  orbix_dx_debug("%u %ju MBytes pages requested (cluster id = %u)\n", pages, (uintmax_t)(page_size >> 20),
                 cluster_id);
  orbix_dx_remove_stale_hugepage_files(mount);
  // The referee gave us this id, so a file still under its name belongs to a
  // creator that died while others mapped it: they keep that memory, we
  // start on a file of our own.
  std::string path = std::string(mount) + "/" + name;
  unlink(path.c_str());
  auto *m = (orbix_dx_memory *)calloc(1, sizeof(orbix_dx_memory));
  if (!m) {
    orbix_dx_log("error in memory allocation");
    errno = ENOMEM;
    return nullptr;
  }
  m->file = orbix_dx_open_hugepage_file(mount, name, pages, page_size);
  if (!m->file) {
    int err = errno;
    orbix_dx_log("failure initializing hugepages");
    free(m);
    errno = err;
    return nullptr;
  }
  if (orbix_dx_resolve_phys_addrs(m->file) != 0) {
    orbix_dx_log("unable to map virtual to physical addresses");
    orbix_dx_release_hugepage_file(m->file);
    free(m);
    errno = EFAULT;
    return nullptr;
  }
  orbix_dx_debug("Initialising memory segment\n");
  auto *h = (orbix_dx_segment_header *)m->file->base;
  memset(h, 0, sizeof *h);
  h->cluster_id = cluster_id;
  h->total_size = (uint64_t)pages * page_size;
  // The magic is stored last with release order; find_segment loads it with acquire, so a reader
  // that sees it also sees the id and size.
  __atomic_store_n(&h->magic, ORBIX_DX_SEGMENT_MAGIC, __ATOMIC_RELEASE);
  m->used = 0;
  orbix_dx_debug("Memory allocation completed successfully\n");
  return m;
}

void orbix_dx_free_memory(orbix_dx_memory *m) {
  if (!m) return;
  if (m->file) orbix_dx_release_hugepage_file(m->file);
  if (m->uio) orbix_dx_unmap_uio_region(m->uio);
  free(m);
}

// e is size plus 32 rounded up to 64, and data_size gets e - 32: size 100 gives e 192 and
// data_size 160. used + e must fit both the header's total_size and the mapping. Returns a fresh
// handle, or null when space runs out or the chain is damaged.
orbix_dx_segment *orbix_dx_alloc_segment(orbix_dx_memory *m, uint16_t type, uint16_t id, uint64_t size) {
  uint8_t *base = memory_base(m);
  if (!base) return nullptr;
  uint64_t e = (size + 32 + 63) / 64 * 64;
  uint64_t total = ((orbix_dx_segment_header *)base)->total_size;
  if (size > total || m->used + e > total || m->used + e > total_length(m)) return nullptr;
  orbix_dx_segment_header *h = (orbix_dx_segment_header *)base;
  // The first segment reuses the header written at allocation, keeping its cluster id and total
  // size.
  if (m->used > 0) {
    for (;;) {
      // Every header on the walk must carry the magic; the last one has flag bit 0 clear.
      if (h->magic != ORBIX_DX_SEGMENT_MAGIC) return nullptr;
      if (!(h->flags & 1)) break;
      h = next_header(m, h);
      if (!h) return nullptr;
    }
    auto *n = (orbix_dx_segment_header *)((uint8_t *)h + sizeof *h + h->data_size);
    memset(n, 0, sizeof *n);
    n->magic = ORBIX_DX_SEGMENT_MAGIC;
    n->type = type;
    n->id = id;
    n->data_size = e - 32;
    // The previous header's follow bit is set, with release order, only after the new header is
    // written.
    __atomic_or_fetch(&h->flags, 1u, __ATOMIC_RELEASE);
    h = n;
  } else {
    h->magic = ORBIX_DX_SEGMENT_MAGIC;
    h->type = type;
    h->id = id;
    h->flags = 0;
    h->data_size = e - 32;
  }
  m->used += e;
  return segment_handle(m, h);
}

// Returns a new handle for the first header with this type and id; null when the first header
// lacks the magic or a total size, the chain ends, or the match's data would run past the mapping.
orbix_dx_segment *orbix_dx_find_segment(orbix_dx_memory *m, uint16_t type, uint16_t id) {
  uint8_t *base = memory_base(m);
  if (!base || total_length(m) < sizeof(orbix_dx_segment_header)) return nullptr;
  auto *h = (orbix_dx_segment_header *)base;
  if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != ORBIX_DX_SEGMENT_MAGIC || h->total_size == 0) return nullptr;
  for (;;) {
    if (h->type == type && h->id == id) {
      uint64_t off = (uint64_t)((uint8_t *)h - base);
      if (h->data_size > total_length(m) - off - sizeof *h) return nullptr;
      return segment_handle(m, h);
    }
    h = next_header(m, h);
    if (!h || h->magic != ORBIX_DX_SEGMENT_MAGIC) return nullptr;
  }
}

// Frees only the handle; the segment stays in the shared memory.
void orbix_dx_free_segment(orbix_dx_segment *s) { free(s); }

// UIO memory, a file whose addresses were never resolved, or an address outside the mapping gives
// 0. With 2 MiB pages, offset 0x300010 gives phys[1] plus 0x100010.
uint64_t orbix_dx_virt_to_phys(orbix_dx_memory *m, const void *address) {
  if (!m || !m->file || !m->file->phys) return 0;
  const uint8_t *a = (const uint8_t *)address;
  uint8_t *base = m->file->base;
  uint64_t len = total_length(m);
  if (a < base || a >= base + len) return 0;
  uint64_t off = (uint64_t)(a - base);
  uint64_t page = m->file->phys[off / m->file->page_size];
  return page ? page + off % m->file->page_size : 0;
}

// Null memory gives a null base and length 0.
orbix_dx_memory_area orbix_dx_memory_range(orbix_dx_memory *m) {
  orbix_dx_memory_area a = {memory_base(m), total_length(m)};
  return a;
}

// Maps length bytes of a UIO device at the offset given by ORBIX_DX_UIO_OFFSET, one system page
// when unset. A regular file standing for the device must hold offset + length bytes or the call
// fails with ENOBUFS. The mapping is rounded up by uio_map_length while length is stored
// unrounded.
orbix_dx_uio_region *orbix_dx_map_uio_region(const char *device, uint64_t length) {
  if (!device || length == 0) {
    errno = EINVAL;
    return nullptr;
  }
  uint64_t offset = 0;
  if (!orbix_dx_uio_offset(&offset)) {
    orbix_dx_log("bad ORBIX_DX_UIO_OFFSET");
    errno = EINVAL;
    return nullptr;
  }
  auto *r = (orbix_dx_uio_region *)calloc(1, sizeof(orbix_dx_uio_region));
  if (!r) {
    orbix_dx_log("error in memory allocation");
    errno = ENOMEM;
    return nullptr;
  }
  r->fd = open(device, O_RDWR | O_CLOEXEC);
  if (r->fd < 0) {
    int err = errno;
    orbix_dx_log("error opening %s: %s", device, strerror(err));
    free(r);
    errno = err;
    return nullptr;
  }
  // A plain file stands for the region in tests: a mapping past its end
  // would fault on first touch.
  struct stat st;
  if (fstat(r->fd, &st) == 0 && S_ISREG(st.st_mode) &&
      ((uint64_t)st.st_size < offset || (uint64_t)st.st_size - offset < length)) {
    orbix_dx_log("uio memory region %s holds fewer than %ju bytes", device, (uintmax_t)length);
    close(r->fd);
    free(r);
    errno = ENOBUFS;
    return nullptr;
  }
  void *m = mmap(nullptr, uio_map_length(r->fd, length), PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, (off_t)offset);
  if (m == MAP_FAILED) {
    int err = errno;
    orbix_dx_log("error mmap'ing uio memory region %s (%ju bytes): %s", device, (uintmax_t)length, strerror(err));
    close(r->fd);
    free(r);
    errno = err;
    return nullptr;
  }
  r->base = (uint8_t *)m;
  r->length = length;
  r->path = strdup(device);
  return r;
}

void orbix_dx_unmap_uio_region(orbix_dx_uio_region *r) {
  if (!r) return;
  // Unmapping comes before close, because uio_map_length runs fstat on the same descriptor to
  // repeat the rounding.
  if (r->base) munmap(r->base, uio_map_length(r->fd, r->length));
  if (r->fd >= 0) close(r->fd);
  free(r->path);
  free(r);
}

void orbix_dx_set_hugepage_mountpoint(const char *path) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  // Null or empty means the first suitable hugetlbfs mount.
  g_attach_mount = path ? path : "";
}

void orbix_dx_set_guest_uio_device(const char *path) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  // Null becomes auto, and any call switches the process into guest mode.
  g_guest_uio = path ? path : "auto";
  g_in_guest = true;
}

int orbix_dx_in_guest(void) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  return g_in_guest ? 1 : 0;
}

int orbix_dx_numa_node_of_core(int core) { return orbix_dx_numa_node_of_core_at("", core); }

// Binds the calling thread's future allocations to one node through set_mempolicy; node 65 with
// 64-bit longs sets bit 1 of mask[1]. Nodes outside 0 to 1023 fail at once.
int orbix_dx_bind_memory_to_node(int node) {
  if (node < 0 || node >= kMaxNodes) return -1;
  unsigned long mask[kMaxNodes / (8 * sizeof(unsigned long))] = {};
  mask[node / (8 * sizeof(unsigned long))] = 1ul << (node % (8 * sizeof(unsigned long)));
  return sys_set_mempolicy(2 /* MPOL_BIND */, mask, kMaxNodes + 1) == 0 ? 0 : -1;
}

void orbix_dx_set_debug(void) { orbix_dx_debug_on = 1; }

}  // extern "C"

// Maps an existing cluster file whole: one page first to learn the total
// size from the first header, then all of it, holding the shared lock that
// keeps the file alive while we map it.
orbix_dx_hugepage_file *orbix_dx_map_existing_file(const char *mountpoint, const char *name, uint64_t page_size) {
  std::string path = std::string(mountpoint) + "/" + name;
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    orbix_dx_log("error opening %s: %s", path.c_str(), strerror(err));
    errno = err;
    return nullptr;
  }
  struct stat st;
  uint64_t total = 0;
  int err = 0;
  // A failed lock or stat closes fd, which drops any lock taken.
  if (flock(fd, LOCK_SH) != 0 || fstat(fd, &st) != 0) {
    err = errno;
  } else {
    // The probe maps one page read-only, and the magic is checked before total_size is trusted.
    void *probe = mmap(nullptr, page_size, PROT_READ, MAP_SHARED, fd, 0);
    if (probe == MAP_FAILED) {
      err = errno;
    } else {
      auto *h = (orbix_dx_segment_header *)probe;
      if (h->magic == ORBIX_DX_SEGMENT_MAGIC) total = h->total_size;
      munmap(probe, page_size);
      // A total that is zero, not whole pages, over 2^32 pages, or larger than a nonzero file size
      // is refused with ENOBUFS.
      if (total == 0 || total % page_size != 0 || total / page_size > UINT32_MAX ||
          (st.st_size > 0 && (uint64_t)st.st_size < total))
        err = ENOBUFS;
    }
  }
  if (err) {
    close(fd);
    errno = err;
    return nullptr;
  }
  void *m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
  if (m == MAP_FAILED) {
    err = errno;
    orbix_dx_log("error mmap'ing hugepage %s: %s", path.c_str(), strerror(err));
    close(fd);
    errno = err;
    return nullptr;
  }
  // phys stays null from calloc, so virt_to_phys gives 0 until orbix_dx_resolve_phys_addrs runs.
  auto *f = (orbix_dx_hugepage_file *)calloc(1, sizeof(orbix_dx_hugepage_file));
  if (f) {
    f->mountpoint = strdup(mountpoint);
    f->file_name = strdup(name);
  }
  if (!f || !f->mountpoint || !f->file_name) {
    if (f) {
      free(f->mountpoint);
      free(f->file_name);
      free(f);
    }
    munmap(m, total);
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  f->fd = fd;
  f->page_size = page_size;
  f->page_count = (uint32_t)(total / page_size);
  f->base = (uint8_t *)m;
  return f;
}

std::string orbix_dx_guest_uio_device() {
  std::lock_guard<std::mutex> g(g_settings_mu);
  return g_guest_uio;
}

// Unset or empty variables fall back.
static std::string env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v && *v ? v : fallback;
}

// Cluster 3 gives /dev/virtio-ports/orbix-dx-vport-3 unless ORBIX_DX_VPORT_DIR is set.
std::string orbix_dx_guest_port_path(uint32_t cluster_id) {
  return env_or("ORBIX_DX_VPORT_DIR", "/dev/virtio-ports") + "/orbix-dx-vport-" + std::to_string(cluster_id);
}

// n 0 gives /dev/uio0 unless ORBIX_DX_UIO_DIR is set.
std::string orbix_dx_guest_uio_path(uint32_t n) { return env_or("ORBIX_DX_UIO_DIR", "/dev") + "/uio" + std::to_string(n); }

// Unset or empty means one system page. Otherwise the whole value must parse (base 0, so 0x is
// allowed), be non-negative and be a multiple of the page size, as mmap offsets must; on false
// *out is untouched.
bool orbix_dx_uio_offset(uint64_t *out) {
  const char *v = getenv("ORBIX_DX_UIO_OFFSET");
  if (!v || !*v) {
    *out = (uint64_t)sysconf(_SC_PAGESIZE);
    return true;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(v, &end, 0);
  if (*end || errno || v[0] == '-' || n % (uint64_t)sysconf(_SC_PAGESIZE) != 0) return false;
  *out = n;
  return true;
}
