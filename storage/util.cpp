// Small shared helpers: the library's own diagnostics and switches, time
// conversions, address text, local address look-ups, stored-file name order,
// outputs opened by name, the sticky-directory rule and PID files.
#include "pkz_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// Written once at start-up, before other threads read them.
uint8_t pkz_log_level = 0;
uint8_t pkz_scan_only = 0;
uint8_t pkz_list_only = 0;

// Splits "<sec>.<usec>.<rest>" into its two numbers; false when the name has
// not that shape (first dot at the start, or no second dot after a non-empty
// middle).
bool epoch_name_parts(const char *name, int32_t *sec, int32_t *usec) {
  const char *dot1 = strchr(name, '.');
  if (!dot1 || dot1 == name)
    return false;
  const char *dot2 = strchr(dot1 + 1, '.');
  if (!dot2 || dot2 == dot1 + 1)
    return false;
  *sec = (int32_t)strtol(name, nullptr, 10);
  *usec = (int32_t)strtol(dot1 + 1, nullptr, 10);
  return true;
}

}  // namespace

extern "C" {

const char *pkz_management_probe_address = "9.9.9.9";

void pkz_set_log_level(int level) { pkz_log_level = (uint8_t)level; }
uint8_t pkz_get_log_level(void) { return pkz_log_level; }
void pkz_extract_set_scan_only(int flag) { pkz_scan_only = (uint8_t)flag; }
uint8_t pkz_extract_get_scan_only(void) { return pkz_scan_only; }
void pkz_extract_set_list_only(int flag) { pkz_list_only = (uint8_t)flag; }
uint8_t pkz_extract_get_list_only(void) { return pkz_list_only; }

char *pkz_log_escape(char *out, size_t size, const char *text) {
  if (!out || size == 0)
    return out;
  size_t at = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; p++) {
    char esc[5] = {char(*p), 0};
    if (*p == '\n' || *p == '\r')
      snprintf(esc, sizeof esc, "\\%c", *p == '\n' ? 'n' : 'r');
    else if ((*p < 0x20 && *p != '\t') || *p == 0x7f)
      snprintf(esc, sizeof esc, "\\x%02x", *p);
    const size_t n = strlen(esc);
    if (at + n >= size)
      break;
    memcpy(out + at, esc, n);
    at += n;
  }
  out[at] = '\0';
  return out;
}

void pkz_log(int min_level, const char *prefix, const char *format, ...) {
  if (pkz_log_level == 0 || pkz_log_level < min_level)
    return;
  char message[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  if (n < 0)
    return;
  size_t len = strnlen(message, sizeof message);
  while (len > 0 && message[len - 1] == '\n')
    message[--len] = '\0';
  char shown[2048];
  fprintf(stderr, "%s%s\n", prefix, pkz_log_escape(shown, sizeof shown, message));
}

uint64_t timeval_to_msec(struct timeval tv) {
  return (uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000;
}

uint64_t pkz_timeval_to_msec(struct timeval tv) { return timeval_to_msec(tv); }

uint64_t timespec_to_nsec(struct timespec ts) {
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

char *format_mac_address(const uint8_t mac[6], char out[18]) {
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; i++) {
    out[i * 3] = hex[mac[i] >> 4];
    out[i * 3 + 1] = hex[mac[i] & 0xf];
    out[i * 3 + 2] = i == 5 ? '\0' : ':';
  }
  return out;
}

char *format_ipv4_address(uint32_t addr, char out[16]) {
  char *p = out + 15;
  *p = '\0';
  for (int byte = 0; byte < 4; byte++) {
    unsigned v = addr & 0xff;
    do {
      *--p = (char)('0' + v % 10);
      v /= 10;
    } while (v);
    if (byte < 3)
      *--p = '.';
    addr >>= 8;
  }
  return p;
}

char *format_ipv6_address(const uint8_t addr[16], char out[40]) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    int pos = (i / 2) * 5 + (i % 2) * 2;
    out[pos] = hex[addr[i] >> 4];
    out[pos + 1] = hex[addr[i] & 0xf];
    if (i % 2)
      out[pos + 2] = i == 15 ? '\0' : ':';
  }
  return out;
}

char *get_interface_ipv4(const char *device) {
  if (!device)
    return nullptr;
  const char *colon = strchr(device, ':');
  const char *name = colon ? colon + 1 : device;

  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return nullptr;
  char *result = nullptr;
  for (struct ifaddrs *it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name ||
        strcmp(it->ifa_name, name) != 0)
      continue;
    char host[NI_MAXHOST];
    if (getnameinfo(it->ifa_addr, sizeof(struct sockaddr_in), host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0)
      result = strdup(host);
    break;
  }
  freeifaddrs(list);
  return result;
}

char *get_management_ip(void) {
  char text[INET_ADDRSTRLEN] = "127.0.0.1";
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(53);
    struct sockaddr_in local;
    socklen_t local_len = sizeof local;
    if (inet_pton(AF_INET, pkz_management_probe_address, &peer.sin_addr) == 1 &&
        connect(fd, (struct sockaddr *)&peer, sizeof peer) == 0 &&
        getsockname(fd, (struct sockaddr *)&local, &local_len) == 0 &&
        !inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
      snprintf(text, sizeof text, "127.0.0.1");
    close(fd);
  }
  return strdup(text);
}

int epoch_name_compare(const char *a, const char *b) {
  int32_t sa, ua, sb, ub;
  if (epoch_name_parts(a, &sa, &ua) && epoch_name_parts(b, &sb, &ub)) {
    if (sa != sb)
      return sa < sb ? -1 : 1;
    if (ua != ub)
      return ua < ub ? -1 : 1;
    return 0;
  }
  return strcmp(a, b);
}

int epoch_file_name_compare(const struct dirent **a, const struct dirent **b) {
  return epoch_name_compare((*a)->d_name, (*b)->d_name);
}

}  // extern "C"

namespace {

// errno for a file that is no output, or 0.
int refused_mode(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISSOCK(st.st_mode) || S_ISBLK(st.st_mode)) return ENODEV;
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return EMLINK;
  return 0;
}

// Set by a process that will drop root, before any output is opened.
std::atomic<long> run_uid{-1};

// The kernel's rule for a file in a sticky directory, at its strictest
// (protected_fifos and protected_regular at 2, any sticky directory), for
// every kind of file, root included: only a file of this user, of also_uid
// or of the directory's owner may be opened to write. replace adds the
// sticky bit's rule for a rename over the file: the directory owner's file
// is then only root's or that owner's to replace. Directories and links are
// refused, or followed, by rules of their own.
bool sticky_refuses(const struct stat &file, const struct stat &dir, long also_uid, bool replace) {
  if (!S_ISDIR(dir.st_mode) || !(dir.st_mode & S_ISVTX)) return false;
  if (S_ISDIR(file.st_mode) || S_ISLNK(file.st_mode)) return false;
  const uid_t me = geteuid();
  if (file.st_uid == me || (also_uid >= 0 && file.st_uid == (uid_t)also_uid)) return false;
  if (file.st_uid != dir.st_uid) return true;
  return replace && me != 0 && dir.st_uid != me;
}

std::string parent_dir(const char *path) {
  const char *slash = strrchr(path, '/');
  return !slash ? "." : slash == path ? "/" : std::string(path, (size_t)(slash - path));
}

// fs.protected_symlinks' rule, at every link whether or not the kernel
// applies it: in a sticky, world-writable directory only a link of the
// follower, of also_uid or of the directory's owner is followed. The
// follower is the file-system user in effect, as for the kernel: the
// effective user, unless a set-id start opens as its caller.
bool link_refused(const struct stat &link, const struct stat &dir, long also_uid) {
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return false;
  const uid_t follower = (uid_t)setfsuid((uid_t)-1);  // an invalid id changes nothing and returns the current one
  return link.st_uid != follower && link.st_uid != dir.st_uid && (also_uid < 0 || link.st_uid != (uid_t)also_uid);
}

// The directory path names, opened only to be looked at, reached one name at
// a time as the kernel would, so that each link on the way is judged in the
// directory that holds it. -1 with errno: EPERM with *refused set for a link
// the rule refuses, ELOOP past 40 links, or the lookup's own error.
int open_dir_by_rule(const std::string &path, long also_uid, bool *refused) {
  *refused = false;
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::string rest = path;
  int links = 0;
  int cur = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t at = 0;
  while (cur >= 0) {
    while (at < rest.size() && rest[at] == '/') at++;
    if (at == rest.size()) return cur;
    const size_t end = std::min(rest.find('/', at), rest.size());
    const std::string name = rest.substr(at, end - at);
    at = end;
    if (name == ".") continue;
    const int next = openat(cur, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st, dir;
    int err = next < 0 || fstat(next, &st) != 0 ? errno : 0;
    if (err == 0 && S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = -1;
      if (fstat(cur, &dir) != 0) err = errno;
      else if (link_refused(st, dir, also_uid)) err = EPERM, *refused = true;
      else if (++links > 40) err = ELOOP;
      else if ((n = readlinkat(next, "", target, sizeof target)) < 0) err = errno;
      else if (n == (ssize_t)sizeof target || n == 0) err = n ? ENAMETOOLONG : ENOENT;
      if (err == 0) {
        rest = std::string(target, (size_t)n) + "/" + rest.substr(at);
        at = 0;
        close(next);
        if (target[0] == '/') {
          close(cur);
          cur = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        continue;
      }
    } else if (err == 0 && !S_ISDIR(st.st_mode)) {
      err = ENOTDIR;
    }
    close(cur);
    if (err != 0) {
      if (next >= 0) close(next);
      errno = err;
      return -1;
    }
    cur = next;
  }
  return -1;
}

// The directory that holds path's last name, opened only to be looked at,
// and that name: the rule is judged on the directory the open goes through,
// reached by the rule for links. A path that ends in '/' names no file in a
// directory: AT_FDCWD and the whole path.
int open_parent(const char *path, const char **name, long also_uid, bool *refused) {
  *refused = false;
  const char *slash = strrchr(path, '/');
  if (slash && !slash[1]) {
    *name = path;
    return AT_FDCWD;
  }
  *name = slash ? slash + 1 : path;
  return open_dir_by_rule(parent_dir(path), also_uid, refused);
}

// errno for a file that may not be written as it is found: refused_mode's,
// or EPERM for another user's file in a sticky directory.
int refused_output(const struct stat &st, const struct stat *dir, bool writes) {
  if (writes && dir && sticky_refuses(st, *dir, run_uid.load(std::memory_order_relaxed), false)) return EPERM;
  return refused_mode(st);
}

}  // namespace

extern "C" void pkz_set_run_uid(long uid) { run_uid.store(uid < 0 ? -1 : uid, std::memory_order_relaxed); }

extern "C" int pkz_open_output_dir(const char *path, const char **name) {
  bool refused;
  return open_parent(path, name, run_uid.load(std::memory_order_relaxed), &refused);
}

extern "C" int pkz_output_kind(const char *path) {
  const char *name = nullptr;
  const int dfd = pkz_open_output_dir(path, &name);
  if (dfd == -1) return -1;
  const int kind = pkz_output_kind_at(dfd, name);
  const int e = errno;
  if (dfd >= 0) close(dfd);
  errno = e;
  return kind;
}

extern "C" int pkz_output_kind_at(int dfd, const char *name) {
  struct stat st;
  if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? PKZ_OUTPUT_REPLACE : -1;
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return PKZ_OUTPUT_DIRECT;
  // Renaming over a hard-linked file would leave its other names intact, so
  // only what cannot be replaced by a rename is refused here.
  const int err = S_ISREG(st.st_mode) ? 0 : refused_mode(st);
  if (err == 0) return PKZ_OUTPUT_REPLACE;
  errno = err;
  return -1;
}

namespace {

int open_output_in(int dfd, const struct stat *dir, const char *name, int flags, unsigned mode, int *created) {
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC;
  // Tries creating first, so the caller learns whether the file is its own.
  for (int attempt = 0; attempt < 3; attempt++) {
    if (flags & O_CREAT) {
      const int fd = openat(dfd, name, base | O_CREAT | O_EXCL, mode);
      if (fd >= 0) {
        if (created) *created = 1;
        return fd;
      }
      if (errno != EEXIST || (flags & O_EXCL)) return -1;
    }
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && (flags & O_CREAT)) continue;  // removed meanwhile
      return -1;
    }
    if (const int err = refused_output(st, dir, writes)) {
      errno = err;
      return -1;
    }
    // Never blocks on a FIFO: the open of one that a process reads succeeds
    // at once. Only a FIFO without a reader, which this look found to be no
    // other user's, is waited for when the caller asked to wait.
    int fd = openat(dfd, name, base | O_NONBLOCK, mode);
    if (fd < 0 && errno == ENXIO && !(flags & O_NONBLOCK)) fd = openat(dfd, name, base, mode);
    if (fd < 0) {
      if (errno == ENOENT && (flags & O_CREAT)) continue;
      return -1;
    }
    // The name may have been swapped between the look and the open: what is
    // written into is judged on the descriptor.
    int err = fstat(fd, &st) != 0 ? errno : refused_output(st, dir, writes);
    if (err == 0 && !(flags & O_NONBLOCK)) {
      const int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err == 0 && (flags & O_TRUNC) && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) err = errno;
    if (err != 0) {
      close(fd);
      errno = err;
      return -1;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

extern "C" int pkz_open_output(const char *path, int flags, unsigned mode, int *created) {
  if (created) *created = 0;
  const char *name = nullptr;
  const int dfd = pkz_open_output_dir(path, &name);
  if (dfd == -1) return -1;
  struct stat dir;
  const bool have_dir = dfd != AT_FDCWD && fstat(dfd, &dir) == 0;
  const int fd = open_output_in(dfd, have_dir ? &dir : nullptr, name, flags, mode, created);
  const int err = errno;
  if (dfd >= 0) close(dfd);
  errno = err;
  return fd;
}

extern "C" int pkz_sticky_protected(const char *path, long also_uid) {
  const char *name = nullptr;
  bool refused;
  const int dfd = open_parent(path, &name, also_uid, &refused);
  if (dfd == -1) return refused ? 2 : 0;
  if (dfd == AT_FDCWD) return 0;  // a directory's name
  struct stat st, dir;
  const bool found = fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && fstat(dfd, &dir) == 0;
  close(dfd);
  return found && sticky_refuses(st, dir, also_uid, S_ISREG(st.st_mode)) ? 1 : 0;
}

extern "C" int pkz_open_input(const char *path, int flags, int *refused) {
  bool by_rule = false;
  if (refused) *refused = 0;
  std::string at = path ? path : "";
  // Each link at the last name is judged in the directory that holds it and
  // followed by hand; the open itself never follows one (a name swapped for a
  // link after the look fails with ELOOP and is judged again).
  for (int links = 0; links <= 40; links++) {
    const char *name = nullptr;
    const int dfd = open_parent(at.c_str(), &name, -1, &by_rule);
    if (dfd == -1) {
      if (refused) *refused = by_rule;
      return -1;
    }
    struct stat st, dir;
    struct statfs fs;
    int err = fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
    // A link of /proc (/dev/stdin's /proc/self/fd/0) names an open file, not
    // a path: the kernel follows it.
    const bool proc_link = err == 0 && S_ISLNK(st.st_mode) && dfd != AT_FDCWD && fstatfs(dfd, &fs) == 0 &&
                           fs.f_type == PROC_SUPER_MAGIC;
    if (err == 0 && S_ISLNK(st.st_mode) && !proc_link) {
      char target[PATH_MAX];
      ssize_t n = -1;
      if (dfd == AT_FDCWD || fstat(dfd, &dir) != 0) err = dfd == AT_FDCWD ? ELOOP : errno;
      else if (link_refused(st, dir, -1)) err = EPERM;
      else if ((n = readlinkat(dfd, name, target, sizeof target)) < 0) err = errno;
      else if (n == (ssize_t)sizeof target || n == 0) err = n ? ENAMETOOLONG : ENOENT;
      if (dfd >= 0) close(dfd);
      if (err == EPERM && refused) *refused = 1;
      if (err != 0) {
        errno = err;
        return -1;
      }
      const std::string to(target, (size_t)n);
      at = to[0] == '/' ? to : parent_dir(at.c_str()) + "/" + to;
      continue;
    }
    const int fd = err == 0 ? openat(dfd, name, flags | (proc_link ? 0 : O_NOFOLLOW) | O_CLOEXEC) : -1;
    if (fd < 0 && err == 0) err = errno;
    if (dfd >= 0) close(dfd);
    if (fd >= 0) return fd;
    if (err != ELOOP) {
      errno = err;
      return -1;
    }
  }
  errno = ELOOP;
  return -1;
}

extern "C" const char *pkz_sticky_reason(int kind) {
  return kind == 1   ? "it belongs to another user in a sticky directory"
         : kind == 2 ? "it is reached through another user's symbolic link in a sticky directory"
                     : nullptr;
}

extern "C" int pkz_output_refused(int err) {
  return err == ELOOP || err == EMLINK || err == EISDIR || err == ENODEV;
}

extern "C" const char *pkz_output_refusal(const char *path, int err) {
  struct stat st;
  switch (err) {
    case EPERM:
    case EACCES:
      if (const char *why = pkz_sticky_reason(pkz_sticky_protected(path, run_uid.load(std::memory_order_relaxed)))) {
        static thread_local char text[160];
        snprintf(text, sizeof text, "%s: %s", strerror(err), why);
        return text;
      }
      break;
    case ELOOP: return "is a symbolic link";
    case EMLINK: return "has other hard links";
    case EISDIR: return "is a directory";
    case ENODEV:
    case ENXIO:
      if (lstat(path, &st) != 0) break;
      if (S_ISSOCK(st.st_mode)) return "is a socket";
      if (S_ISBLK(st.st_mode)) return "is a block device";
      // A FIFO opened without waiting for a reader.
      if (err == ENXIO && S_ISFIFO(st.st_mode)) return "no process reads the FIFO";
      break;
    default: break;
  }
  return strerror(err);
}

namespace {

// 1 with *pid for a PID file's text ("<digits>\n", a live pid's range), 0
// for an empty file, -1 for anything else, -2 with errno when unreadable.
int read_pid_text(int fd, long *pid) {
  char text[24];
  const ssize_t n = pread(fd, text, sizeof text, 0);
  if (n < 0) return -2;
  if (n == 0) return 0;
  if (n < 2 || n == (ssize_t)sizeof text || text[n - 1] != '\n') return -1;
  long v = 0;
  for (ssize_t i = 0; i < n - 1; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
    if (v > INT32_MAX) return -1;
  }
  if (v <= 0) return -1;
  *pid = v;
  return 1;
}

// Fills why and errno; always -1.
int pid_refusal(char *why, unsigned size, int err, const char *format, ...) __attribute__((format(printf, 4, 5)));
int pid_refusal(char *why, unsigned size, int err, const char *format, ...) {
  if (why && size) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(why, size, format, ap);
    va_end(ap);
  }
  errno = err;
  return -1;
}

}  // namespace

extern "C" int pkz_pid_file_write(const char *path, long owner_uid, long owner_gid, char *why, unsigned why_size) {
  if (why && why_size) why[0] = '\0';
  char text[32];
  const int len = snprintf(text, sizeof text, "%lu\n", (unsigned long)getpid());
  // A stale file is removed and the name made anew; another process may
  // take the name in between, so the look is repeated a few times.
  // An empty file is refused, so a crash or power loss must never leave one
  // of ours: the file is written and synced unnamed, then linked into place
  // (where the file system has no unnamed files, made under its name).
  const std::string dir = parent_dir(path);
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd = open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
    const bool unnamed = fd >= 0;
    if (!unnamed) fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      int err = write(fd, text, (size_t)len) == len ? 0 : (errno ? errno : EIO);
      if (!err && owner_uid >= 0 && fchown(fd, (uid_t)owner_uid, owner_gid >= 0 ? (gid_t)owner_gid : (gid_t)-1) != 0)
        err = errno;
      if (!err && unnamed && fsync(fd) != 0) err = errno;
      char proc[64];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
      const bool taken = !err && unnamed && linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0 &&
                         (err = errno) == EEXIST;
      if (close(fd) != 0 && !err) err = errno;
      if (!err) return 0;
      if (!taken) {
        if (!unnamed) unlink(path);
        return pid_refusal(why, why_size, err, "%s", strerror(err));
      }
    } else if (errno != EEXIST) {
      return pid_refusal(why, why_size, errno, "%s", strerror(errno));
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
      if (errno == ENOENT) continue;
      return pid_refusal(why, why_size, errno, "%s", strerror(errno));
    }
    if (const int err = refused_mode(st)) return pid_refusal(why, why_size, err, "it %s", pkz_output_refusal(path, err));
    if (!S_ISREG(st.st_mode)) return pid_refusal(why, why_size, EINVAL, "it is not a regular file");
    if (st.st_uid != geteuid() && (owner_uid < 0 || st.st_uid != (uid_t)owner_uid))
      return pid_refusal(why, why_size, EPERM, "it belongs to another user");
    const int rfd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0) {
      if (errno == ENOENT) continue;
      return pid_refusal(why, why_size, errno, "%s", strerror(errno));
    }
    struct stat now;
    long pid = 0;
    const bool same = fstat(rfd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    const int kind = same ? read_pid_text(rfd, &pid) : 0;
    const int read_err = errno;
    close(rfd);
    if (!same) continue;
    if (kind == -2) return pid_refusal(why, why_size, read_err, "%s", strerror(read_err));
    if (kind < 0) return pid_refusal(why, why_size, EINVAL, "it is not a PID file (a number and a newline)");
    /* No writer of ours leaves a file empty for long: another program's, or
     * one being written right now. */
    if (kind == 0) return pid_refusal(why, why_size, EINVAL, "it is empty, not a PID file (a number and a newline)");
    if (kind == 1 && pid != (long)getpid() && (kill((pid_t)pid, 0) == 0 || errno == EPERM))
      return pid_refusal(why, why_size, EEXIST, "it holds the PID of the running process %ld", pid);
    if (unlink(path) != 0 && errno != ENOENT) return pid_refusal(why, why_size, errno, "%s", strerror(errno));
  }
  return pid_refusal(why, why_size, EAGAIN, "it was replaced while it was written");
}

extern "C" int pkz_pid_file_remove(const char *path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st, now;
  long pid = 0;
  const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_pid_text(fd, &pid) == 1 && pid == (long)getpid();
  close(fd);
  // The name must still be the file just read.
  if (!ours || lstat(path, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return 1;
  if (unlink(path) == 0) return 0;
  return errno == ENOENT ? 1 : -1;
}
