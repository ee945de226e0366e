/* Preload hooks for the link pass's tests: they hold the pass at a point
 * while a file exists, so that a test sees what runs beside it without
 * timing either. Never installed; the recorder itself reads no variable
 * for this.
 *
 * The pass is the thread that lowers its own priority to 19.
 *
 * LINK_HOOK_HOLD: the pass waits before its first file while this path
 * exists.
 *
 * LINK_HOOK_READ_AT: the pass's first read at or past this offset (of the
 * file at LINK_HOOK_READ where that is given, else of any file) writes the
 * file's path into LINK_HOOK_HELD and waits while LINK_HOOK_HOLD_READ
 * exists: the pass is then in the middle of reading that file. With
 * LINK_HOOK_READ_NTH=n it is the n-th time the reads reach the offset (a
 * read at or past it after one before it: the n-th walk over the file);
 * each time is noted as a line in LINK_HOOK_WALKS where that is given.
 * LINK_HOOK_READ_ANY=1 holds whichever thread reads, not only the pass. */
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

thread_local bool in_pass = false;
bool read_held = false;
/* The file last read and whether that read was at or past the offset. */
pthread_mutex_t reads = PTHREAD_MUTEX_INITIALIZER;
char last_read[4096];
bool last_past = false;
int times = 0;

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void wait_while(const char *path) {
  struct stat st;
  const struct timespec tick = {0, 10 * 1000 * 1000};
  while (path && *path && lstat(path, &st) == 0) nanosleep(&tick, nullptr);
}

void before_read(int fd, off_t at) {
  const char *from = getenv("LINK_HOOK_READ_AT"), *target = getenv("LINK_HOOK_READ");
  const char *any = getenv("LINK_HOOK_READ_ANY"), *nth = getenv("LINK_HOOK_READ_NTH");
  if (!(in_pass || (any && *any == '1')) || read_held || !from) return;
  char self[64], name[4096];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(self, name, sizeof(name) - 1);
  if (n <= 0) return;
  name[n] = '\0';
  if (target && strcmp(name, target) != 0) return;
  const bool past = at >= atoll(from);
  pthread_mutex_lock(&reads);
  const bool reached = past && (!last_past || strcmp(name, last_read) != 0);
  snprintf(last_read, sizeof(last_read), "%s", name);
  last_past = past;
  const bool hold = reached && ++times >= (nth ? atoi(nth) : 1) && !read_held;
  if (hold) read_held = true;
  pthread_mutex_unlock(&reads);
  if (reached) {
    if (const char *walks = getenv("LINK_HOOK_WALKS")) {
      const int w = open(walks, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (w >= 0) {
        dprintf(w, "%s\n", name);
        close(w);
      }
    }
  }
  if (!hold) return;
  if (const char *held = getenv("LINK_HOOK_HELD")) {
    FILE *f = fopen(held, "w");
    if (f) {
      fprintf(f, "%s\n", name);
      fclose(f);
    }
  }
  wait_while(getenv("LINK_HOOK_HOLD_READ"));
}

}  // namespace

extern "C" {

/* Declared here as the C library defines it: its header gives the first
 * parameter an enum type in C++. */
int setpriority(int which, unsigned who, int prio) {
  const int rc = real<int (*)(int, unsigned, int)>("setpriority")(which, who, prio);
  if (prio == 19) {
    in_pass = true;
    wait_while(getenv("LINK_HOOK_HOLD"));
  }
  return rc;
}

ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  before_read(fd, at);
  return real<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, buf, n, at);
}

ssize_t pread64(int fd, void *buf, size_t n, off_t at) {
  before_read(fd, at);
  return real<ssize_t (*)(int, void *, size_t, off_t)>("pread64")(fd, buf, n, at);
}

}  // extern "C"
