/* Preload hooks for the crash repair's tests: they hold a race, or a kill,
 * at its point. Never installed.
 *
 * Swap: once SWAP_HOOK_PATH has been opened (by its path, or by its last
 * name relative to a directory held), the next call that would write it
 * (an open of that name for writing, or any ftruncate) first renames
 * SWAP_HOOK_WITH over the name, as another process could at that moment,
 * and creates SWAP_HOOK_DONE. Only the first such call swaps.
 *
 * Kill: the first rename of a name ending in KILL_HOOK_RENAME kills the
 * process with SIGKILL instead, leaving what a kill -9 at that step leaves. */
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool opened = false, swapped = false;

/* The repair opens names relative to a directory it holds: such a name is
 * the target when it is the target's last name. */
bool is_target(const char *path) {
  const char *target = getenv("SWAP_HOOK_PATH");
  if (!target || !path) return false;
  if (path[0] != '/') {
    const char *slash = strrchr(target, '/');
    target = slash ? slash + 1 : target;
  }
  return strcmp(path, target) == 0;
}

void swap_now() {
  if (swapped || !opened) return;
  swapped = true;
  const char *with = getenv("SWAP_HOOK_WITH"), *done = getenv("SWAP_HOOK_DONE");
  if (with && rename(with, getenv("SWAP_HOOK_PATH")) == 0 && done) {
    const int fd = creat(done, 0600);
    if (fd >= 0) close(fd);
  }
}

void before_open(const char *path, int flags) {
  if (!is_target(path)) return;
  if ((flags & O_ACCMODE) != O_RDONLY) swap_now();
  opened = true;
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void kill_at(const char *from) {
  const char *suffix = getenv("KILL_HOOK_RENAME");
  const size_t n = from ? strlen(from) : 0, m = suffix ? strlen(suffix) : 0;
  if (m && n >= m && strcmp(from + n - m, suffix) == 0) raise(SIGKILL);
}

mode_t mode_of(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0; }

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  before_open(path, flags);
  return real<int (*)(const char *, int, ...)>("open")(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  before_open(path, flags);
  return real<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  before_open(path, flags);
  return real<int (*)(int, const char *, int, ...)>("openat")(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  before_open(path, flags);
  return real<int (*)(int, const char *, int, ...)>("openat64")(dir, path, flags, mode);
}

int __open_2(const char *path, int flags) {
  before_open(path, flags);
  return real<int (*)(const char *, int)>("__open_2")(path, flags);
}

int __open64_2(const char *path, int flags) {
  before_open(path, flags);
  return real<int (*)(const char *, int)>("__open64_2")(path, flags);
}

int rename(const char *from, const char *to) {
  kill_at(from);
  return real<int (*)(const char *, const char *)>("rename")(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  kill_at(from);
  return real<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  kill_at(from);
  return real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2")(from_dir, from, to_dir, to, flags);
}

int ftruncate(int fd, off_t length) {
  swap_now();
  return real<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off_t length) {
  swap_now();
  return real<int (*)(int, off_t)>("ftruncate64")(fd, length);
}

}  // extern "C"
