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
 * state file, a store with nothing to repair).
 *
 * With the link pass's hook preloaded beside it and its schedule on
 * (LINK_HOOK_SCHEDULE=1, link_pass_hooks.cpp), the pass runs where this
 * hook says: at the call PASS_AT names (counted as KILL_AT's), and at the
 * kill before the process dies, the pass is released and the call waits
 * until the pass has stopped at its named point or ended, serving the
 * changes of links it hands over (at the kill a stop at a link inside such
 * a change is the kill); at the call PASS_RESUME_AT names, a pass stopped
 * there goes on and the call waits until it has ended. The pass's own
 * calls, and those made for it, are not counted.
 *
 * OPENAT2_ERRNO=<n>: openat2 fails with that errno, as under a system-call
 * policy that predates the call (EPERM) or an old kernel (ENOSYS). */
#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "preload_calls.h"

namespace {

struct target {
  char call[16] = "";
  char name[256] = "";
  long n = 0;
  std::atomic<long> seen{0};
};

void parse(target &w, const char *variable) {
  const char *at = getenv(variable);
  if (!at || sscanf(at, "%15s %255s %ld", w.call, w.name, &w.n) != 3) w.n = 0;
}

target &kill_at() {
  static target t;
  static const bool parsed = (parse(t, "KILL_AT"), true);
  (void)parsed;
  return t;
}

target &pass_at() {
  static target t;
  static const bool parsed = (parse(t, "PASS_AT"), true);
  (void)parsed;
  return t;
}

target &resume_at() {
  static target t;
  static const bool parsed = (parse(t, "PASS_RESUME_AT"), true);
  (void)parsed;
  return t;
}

std::atomic<bool> armed{false};

const char *last_component(const char *path) {
  const char *slash = path ? strrchr(path, '/') : nullptr;
  return slash ? slash + 1 : path ? path : "";
}

bool matches(const char *name, const char *want) {
  if (want[0] != '*') return strcmp(name, want) == 0;
  const size_t n = strlen(name), m = strlen(want + 1);
  return n >= m && strcmp(name + n - m, want + 1) == 0;
}

/* The link pass's hook, where it is preloaded too. */
template <typename F>
F pass_hook(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

bool reached(target &t, const char *call, const char *name) {
  return t.n > 0 && strcmp(call, t.call) == 0 && matches(name, t.name) && t.seen.fetch_add(1) + 1 == t.n;
}

void pass_call(const char *name) {
  if (const auto call = pass_hook<void (*)()>(name)) call();
}

void step(const char *call, const char *path) {
  const char *name = last_component(path);
  const auto in_pass = pass_hook<bool (*)()>("link_hook_in_pass");
  if (in_pass && in_pass()) return;
  if (!armed.load() && (getenv("KILL_COUNT_FROM_START") ||
                        (strcmp(call, "rename") == 0 && strcmp(name, ".stovik.tmp") == 0)))
    armed.store(true);
  if (!armed.load()) return;
  if (reached(pass_at(), call, name)) pass_call("link_hook_run_pass");
  if (reached(resume_at(), call, name)) pass_call("link_hook_resume_pass");
  if (reached(kill_at(), call, name)) {
    pass_call("link_hook_run_pass_to_kill");
    raise(SIGKILL);
  }
}

}  // namespace

void hooked_open(const char *path, int flags) {
  if (flags & O_CREAT) step("create", path);
}

void hooked_rename(const char *from) { step("rename", from); }

using preload::real;

extern "C" {

int symlink(const char *target, const char *path) {
  step("symlink", path);
  return real<int (*)(const char *, const char *)>("symlink")(target, path);
}

int symlinkat(const char *target, int dir, const char *path) {
  step("symlink", path);
  return real<int (*)(const char *, int, const char *)>("symlinkat")(target, dir, path);
}

long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &arg : a) arg = va_arg(ap, long);
  va_end(ap);
  const char *refused = getenv("OPENAT2_ERRNO");
  if (number == SYS_openat2 && refused && atoi(refused) > 0) {
    errno = atoi(refused);
    return -1;
  }
  return real<long (*)(long, ...)>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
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
