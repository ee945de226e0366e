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

#include "preload_calls.h"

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

void kill_at(const char *from) {
  const char *suffix = getenv("KILL_HOOK_RENAME");
  const size_t n = from ? strlen(from) : 0, m = suffix ? strlen(suffix) : 0;
  if (m && n >= m && strcmp(from + n - m, suffix) == 0) raise(SIGKILL);
}

}  // namespace

void hooked_open(const char *path, int flags) { before_open(path, flags); }

void hooked_rename(const char *from) { kill_at(from); }

using preload::real;

extern "C" {

int ftruncate(int fd, off_t length) {
  swap_now();
  return real<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off_t length) {
  swap_now();
  return real<int (*)(int, off_t)>("ftruncate64")(fd, length);
}

}  // extern "C"
