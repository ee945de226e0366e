/* Preload hook for the restart's tests: a SIGKILL at one step of the
 * writer, as kill -9 at that very moment would leave the store. Never
 * installed.
 *
 * KILL_AT="<call> <name> <n>" kills the process instead of the n-th call
 * (from 1) of <call> on a path whose last component is <name> ("*<end>":
 * ends in <end>): "rename" (its source), "unlink", "create" (an open
 * that may create the file), or "symlink" (the link made). Calls are
 * counted from the first replacement of the state file, the rename of
 * ".stovik.tmp" (itself counted), so that the crash repair before it, which
 * renames and removes the same names, is not; with KILL_COUNT_FROM_START set, from the start (a layout without
 * state file, a store with nothing to repair). */
#include <atomic>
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

struct target {
  char call[16] = "";
  char name[256] = "";
  long n = 0;
};

const target &wanted() {
  static const target t = [] {
    target w;
    const char *spec = getenv("KILL_AT");
    if (!spec || sscanf(spec, "%15s %255s %ld", w.call, w.name, &w.n) != 3) w.n = 0;
    return w;
  }();
  return t;
}

std::atomic<bool> armed{false};
std::atomic<long> seen{0};

const char *last_component(const char *path) {
  const char *slash = path ? strrchr(path, '/') : nullptr;
  return slash ? slash + 1 : path ? path : "";
}

bool matches(const char *name, const char *want) {
  if (want[0] != '*') return strcmp(name, want) == 0;
  const size_t n = strlen(name), m = strlen(want + 1);
  return n >= m && strcmp(name + n - m, want + 1) == 0;
}

void step(const char *call, const char *path) {
  const char *name = last_component(path);
  if (!armed.load() && (getenv("KILL_COUNT_FROM_START") ||
                        (strcmp(call, "rename") == 0 && strcmp(name, ".stovik.tmp") == 0)))
    armed.store(true);
  const target &t = wanted();
  if (!armed.load() || t.n <= 0 || strcmp(call, t.call) != 0 || !matches(name, t.name)) return;
  if (seen.fetch_add(1) + 1 == t.n) raise(SIGKILL);
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0; }

void opening(const char *path, int flags) {
  if (flags & O_CREAT) step("create", path);
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  opening(path, flags);
  return real<int (*)(const char *, int, ...)>("open")(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  opening(path, flags);
  return real<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  opening(path, flags);
  return real<int (*)(int, const char *, int, ...)>("openat")(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  opening(path, flags);
  return real<int (*)(int, const char *, int, ...)>("openat64")(dir, path, flags, mode);
}

int rename(const char *from, const char *to) {
  step("rename", from);
  return real<int (*)(const char *, const char *)>("rename")(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  step("rename", from);
  return real<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  step("rename", from);
  return real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2")(from_dir, from, to_dir, to, flags);
}

int symlink(const char *target, const char *path) {
  step("symlink", path);
  return real<int (*)(const char *, const char *)>("symlink")(target, path);
}

int symlinkat(const char *target, int dir, const char *path) {
  step("symlink", path);
  return real<int (*)(const char *, int, const char *)>("symlinkat")(target, dir, path);
}

int unlink(const char *path) {
  step("unlink", path);
  return real<int (*)(const char *)>("unlink")(path);
}

int unlinkat(int dir, const char *path, int flags) {
  step("unlink", path);
  return real<int (*)(int, const char *, int)>("unlinkat")(dir, path, flags);
}

}  // extern "C"
