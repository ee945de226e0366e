/* Preload hook for tests of a volume that gives no answer (a hung mount),
 * without a file system of its own: every open (openat2 too) whose
 * descriptor lies beneath HELD_VOLUME (as the system names it) waits,
 * before it returns, while the path HELD_VOLUME_WHILE exists (300 s at
 * most), each wait noted as a line "<thread name> <path>" appended to
 * HELD_VOLUME_NOTES. With HELD_VOLUME_ERRNO=<n> instead, such an open
 * fails with that error (a volume with I/O errors, a stale or lost network
 * mount). Never installed. */
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0; }

int held(int fd) {
  const char *under = getenv("HELD_VOLUME"), *hold = getenv("HELD_VOLUME_WHILE"), *fails = getenv("HELD_VOLUME_ERRNO");
  if (fd < 0 || !under || (!hold && !fails)) return fd;
  char at[64], path[4096];
  snprintf(at, sizeof(at), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(at, path, sizeof(path) - 1);
  const size_t len = strlen(under);
  if (n <= 0 || static_cast<size_t>(n) < len || strncmp(path, under, len) != 0 ||
      (static_cast<size_t>(n) > len && path[len] != '/'))
    return fd;
  path[n] = '\0';
  if (fails) {
    close(fd);
    errno = atoi(fails);
    return -1;
  }
  if (const char *notes = getenv("HELD_VOLUME_NOTES")) {
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    if (FILE *f = fopen(notes, "a")) {
      fprintf(f, "%s %s\n", name, path);
      fclose(f);
    }
  }
  struct stat st;
  const struct timespec tick = {0, 20 * 1000 * 1000};
  for (int k = 0; k < 300 * 50 && lstat(hold, &st) == 0; k++) nanosleep(&tick, nullptr);
  return fd;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return held(real<int (*)(const char *, int, ...)>("open")(path, flags, mode));
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return held(real<int (*)(const char *, int, ...)>("open64")(path, flags, mode));
}

int openat(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return held(real<int (*)(int, const char *, int, ...)>("openat")(dir, path, flags, mode));
}

int openat64(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return held(real<int (*)(int, const char *, int, ...)>("openat64")(dir, path, flags, mode));
}

long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &x : a) x = va_arg(ap, long);
  va_end(ap);
  const long rc = real<long (*)(long, ...)>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  return number == SYS_openat2 ? held(static_cast<int>(rc)) : rc;
}

}  // extern "C"
