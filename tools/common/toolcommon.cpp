// Functions the suite's tools share.
#include "toolcommon.h"

#include "pkz_timeline.h"
#include "pkz_util.h"

#include <cpuid.h>
#include <dirent.h>
#include <climits>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct CpuName {
  uint32_t signature;  // CPUID leaf 1 EAX >> 4 (stepping dropped)
  const char *name;
};

constexpr CpuName kCpuNames[] = {
    {0x63, "Prescott"},     {0x64, "Prescott"},     {0x66, "Presler"},      {0x6D, "Dothan"},
    {0x6F, "Merom"},        {0x1066, "Merom"},      {0x16C, "Pineview"},    {0x266, "Lincroft"},
    {0x366, "Cedarview"},   {0x1067, "Penryn"},     {0x106D, "Penryn"},     {0x106A, "Nehalem"},
    {0x106E, "Nehalem"},    {0x206E, "Nehalem"},    {0x2065, "Westmere"},   {0x206C, "Westmere"},
    {0x206F, "Westmere"},   {0x206A, "SandyBridge"}, {0x206D, "SandyBridge"}, {0x306A, "IvyBridge"},
    {0x306C, "Haswell"},    {0x306E, "Haswell"},    {0x306F, "Haswell"},    {0x306D, "Broadwell"},
    {0x406C, "CherryTrail"}, {0x506E, "Skylake"},   {0x906E, "Kabylake"},
};

char cpu_name_buffer[16];

}  // namespace

extern "C" {

const char *cpu_model_name_for_signature(uint32_t eax) {
  const uint32_t s = eax >> 4;
  for (const CpuName &c : kCpuNames)
    if (c.signature == s) return c.name;
  std::snprintf(cpu_name_buffer, sizeof cpu_name_buffer, "CPU %02X", s);
  return cpu_name_buffer;
}

const char *get_cpu_model_name(void) {
  unsigned eax = 0, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) eax = 0;
  return cpu_model_name_for_signature(eax);
}

int bind_to_core(unsigned core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (core < CPU_SETSIZE) CPU_SET(core, &set);
  const int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  if (rc != 0) {
    std::fprintf(stderr, "Error while binding to core %u: errno=%i\n", core, rc);
    return -1;
  }
  return 0;
}

double delta_msec(const struct timeval *a, const struct timeval *b) {
  int64_t sec = (int64_t)a->tv_sec - (int64_t)b->tv_sec;
  int64_t usec = (int64_t)a->tv_usec - (int64_t)b->tv_usec;
  if (usec < 0) {
    sec -= 1;
    usec += 1000000;
  }
  return (double)sec * 1000.0 + (double)usec / 1000.0;
}

int pkzextract_change_user(const char *user_name) {
  const struct passwd *pw;
  if (user_name) {
    pw = getpwnam(user_name);
    if (!pw) {
      trace_log(0, __FILE__, __LINE__, "Unable to change user to %s: no such user", user_name);
      return -1;
    }
  } else {
    pw = getpwnam("stovik");
    if (!pw) pw = getpwnam("nobody");
    if (!pw) return 0;
  }
  // getpwnam's record is static: keep what is needed before other lookups.
  char name[256];
  std::snprintf(name, sizeof name, "%s", pw->pw_name);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // Supplementary groups first: root's own would otherwise stay with us.
  if (initgroups(name, gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    trace_log(0, __FILE__, __LINE__, "Unable to change user to %s [%d:%d]: %s", name, int(uid),
              int(gid), std::strerror(errno));
    return -1;
  }
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0 || getuid() == 0 || geteuid() == 0)) {
    trace_log(0, __FILE__, __LINE__, "Unable to change user to %s [%d:%d]: root can be regained",
              name, int(uid), int(gid));
    return -1;
  }
  if (std::strcmp(name, "stovik") != 0) trace_log(3, __FILE__, __LINE__, "Changed user to %s", name);
  // Files the tools write stay writable by their owner only.
  umask(022);
  return 0;
}

int drop_root_privileges(const char *user_name) {
  if (getuid() != 0) return int(getuid());
  if (pkzextract_change_user(user_name) != 0) return -1;
  return int(getuid());
}

int same_file(const char *a, const char *b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int tool_file_set_add(tool_file_set *set, const char *path) {
  pkz_file_key key;
  if (timeline_file_key(AT_FDCWD, path, &key) != 0) return 0;
  // Not kept unique: a file is rarely named twice, and lookups are few.
  if (set->count == set->cap) {
    const size_t cap = set->cap ? set->cap * 2 : 16;
    auto *k = static_cast<pkz_file_key *>(std::realloc(set->keys, cap * sizeof(pkz_file_key)));
    if (!k) {
      errno = ENOMEM;
      return -1;
    }
    set->keys = k;
    set->cap = cap;
  }
  set->keys[set->count++] = key;
  return 1;
}

int tool_file_set_add_timeline(tool_file_set *set, const char *root, int64_t begin_s, int64_t end_s) {
  // A day more on either side, as before: a walk starts a slot before begin.
  // A timeline that may not be read is read by no walk either.
  int64_t *slots = nullptr;
  size_t count = 0;
  if (timeline_list_slots(root, begin_s < 86400 + 600 ? 0 : begin_s - 86400 - 600, end_s + 86400 + 600 + 1,
                          &slots, &count, nullptr, 0) != 0)
    return errno == ENOMEM ? -1 : 0;
  int rc = 0;
  for (size_t s = 0; s < count && rc == 0; s++) {
    char dir[PKZ_TIMELINE_PATH_MAX];
    if (timeline_slot_dir(dir, sizeof dir, root, slots[s]) != 0) continue;
    DIR *d = opendir(dir);
    if (!d) continue;
    while (const struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (tool_file_set_add(set, (std::string(dir) + "/" + e->d_name).c_str()) < 0) rc = -1;
    }
    closedir(d);
  }
  std::free(slots);
  return rc;
}

int tool_file_set_has(const tool_file_set *set, const char *path, int fd) {
  char proc[64];
  if (!path) {
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    path = proc;
  }
  pkz_file_key key;
  if (timeline_file_key(AT_FDCWD, path, &key) != 0) return 0;
  for (size_t i = 0; i < set->count; i++)
    if (timeline_file_key_same(&set->keys[i], &key) != 0) return 1;
  return 0;
}

void tool_file_set_free(tool_file_set *set) {
  std::free(set->keys);
  *set = tool_file_set{};
}

int tool_temp_create(const char *path, mode_t mode, char *temp, size_t temp_size) {
  if (temp_size == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  temp[0] = 0;
  // Whatever its kind; a FIFO or device is judged once more on the
  // descriptor that pkz_open_output gets, before its reader is waited for.
  if (tool_sticky_protected(path)) {
    errno = EPERM;
    return -1;
  }
  // The temporary is made in the directory the output rule reached, beside
  // the name judged there.
  const char *name = nullptr;
  const int dfd = pkz_open_output_dir(path, &name);
  if (dfd == -1) return -1;
  const int kind = pkz_output_kind_at(dfd, name);
  const int n = std::snprintf(temp, temp_size, "%s.tmp.XXXXXX", path);
  int fd = -1;
  if (kind == PKZ_OUTPUT_DIRECT) {
    temp[0] = 0;
    fd = pkz_open_output(path, O_WRONLY, 0, nullptr);
  } else if (kind == PKZ_OUTPUT_REPLACE && (n < 0 || size_t(n) >= temp_size)) {
    errno = ENAMETOOLONG;
  } else if (kind == PKZ_OUTPUT_REPLACE) {
    const char *temp_name = dfd == AT_FDCWD ? temp : temp + (name - path);
    // Created new, so nothing planted at the name is ever written through;
    // at the final mode or narrower (a stricter umask), so that nobody the
    // finished file is not for can open it meanwhile.
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char *suffix = temp + n - 6;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
      uint8_t r[6];
      if (getrandom(r, sizeof r, GRND_NONBLOCK) != ssize_t(sizeof r)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        const uint64_t v =
            (uint64_t(getpid()) << 32 ^ uint64_t(ts.tv_nsec) ^ uint64_t(attempt) << 40) * 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < sizeof r; i++) r[i] = uint8_t(v >> (8 * i + 8));
      }
      for (size_t i = 0; i < sizeof r; i++) suffix[i] = kChars[r[i] % (sizeof kChars - 1)];
      fd = openat(dfd, temp_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) break;
    }
    // The mode whatever the umask: this only widens what open made.
    if (fd >= 0 && fchmod(fd, mode) != 0) {
      const int e = errno;
      close(fd);
      unlinkat(dfd, temp_name, 0);
      fd = -1;
      errno = e;
    }
  }
  const int e = errno;
  if (dfd >= 0) close(dfd);
  if (fd < 0) temp[0] = 0;
  errno = e;
  return fd;
}

int tool_sticky_protected(const char *path) { return pkz_sticky_protected(path, -1); }

const char *tool_output_refusal(const char *path, int err) { return pkz_output_refusal(path, err); }

int tool_parse_local_time(const char *text, int64_t *out) {
  struct tm tm = {};
  const char *rest = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
  if (!rest || *rest) return 0;
  tm.tm_isdst = -1;
  errno = 0;
  // -1 is also the second before the epoch: only errno tells a failure.
  const time_t t = mktime(&tm);
  if (t == time_t(-1) && errno != 0) return 0;
  *out = int64_t(t);
  return 1;
}

int tool_take_stdout(void) {
  std::fflush(stdout);
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int tool_temp_commit(const char *temp, const char *path) {
  if (!temp[0]) return 0;
  // The directory is reached again by the output rule, and the temporary
  // and the path are both named in it.
  const char *name = nullptr;
  const int dfd = pkz_open_output_dir(path, &name);
  const char *temp_name = dfd == AT_FDCWD ? temp : temp + (name - path);
  // Only the regular file this run made is flushed and renamed; a FIFO put
  // in its place must not block the open.
  const int fd = dfd == -1 ? -1 : openat(dfd, temp_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  int ok = fd >= 0 && fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = 0;
  }
  ok = ok && fsync(fd) == 0;
  if (ok) {
    // The path may have become a device or a link while the run wrote.
    const int kind = pkz_output_kind_at(dfd, name);
    if (kind == PKZ_OUTPUT_DIRECT) errno = EEXIST;
    ok = kind == PKZ_OUTPUT_REPLACE;
  }
  ok = ok && renameat(dfd, temp_name, dfd, name) == 0;
  const int e = errno;
  if (fd >= 0) close(fd);
  // A directory no longer reached by the rule is left alone, the
  // temporary in it too.
  if (!ok && dfd != -1) unlinkat(dfd, temp_name, 0);
  if (dfd >= 0) close(dfd);
  if (!ok) {
    errno = e;
    return -1;
  }
  return 0;
}

}  // extern "C"

int pcap_device_problem(const char *device, int err, int at_open, char *out, size_t out_size) {
  if (strncmp(device, "pcap:", 5) != 0) return 0;
  const char *what;
  if (at_open) {
    struct stat st;
    // The module says ENOEXEC for anything that is no capture file.
    if (err != ENOEXEC) what = strerror(err);
    else if (stat(device + 5, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) what = "an empty file, not a pcap file";
    else what = "not a pcap file";
    snprintf(out, out_size, "Unable to read %s: %s", device, what);
    return 1;
  }
  if (err == ENODATA) what = "it ends inside a record";
  else if (err == EMSGSIZE) what = "a record's captured length is larger than any frame";
  else if (err == EBADMSG) what = "a record cannot be read";
  else what = strerror(err);
  snprintf(out, out_size, "%s is damaged: %s", device, what);
  return 1;
}
