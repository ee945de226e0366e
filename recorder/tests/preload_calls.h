/* The file calls a preloaded test hook stands in front of: each calls the
 * hook's own hooked_open(path, flags) or hooked_rename(from) first, then
 * the real call. Included by one hook library each, never installed. */
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

namespace preload {

// Finds the next definition of name after this library, so each wrapper reaches the call it
// shadows rather than itself. F must match that call's signature, and the lookup is repeated on
// each use.
template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Reads the variadic mode only when the flags ask for creation, and yields 0 otherwise. The caller
// must have started ap and not read from it yet.
inline mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0;
}

}  // namespace preload

// Defined by the hook that includes this.
void hooked_open(const char *path, int flags);
// The library that includes this file defines both, so every wrapper below calls that library's
// own version.
void hooked_rename(const char *from);

extern "C" {

// The mode is taken before the hook runs and is always forwarded. Without O_CREAT or O_TMPFILE,
// the real call ignores the 0.
int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = preload::mode_of(flags, ap);
  va_end(ap);
  hooked_open(path, flags);
  return preload::real<int (*)(const char *, int, ...)>("open")(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = preload::mode_of(flags, ap);
  va_end(ap);
  hooked_open(path, flags);
  return preload::real<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = preload::mode_of(flags, ap);
  va_end(ap);
  hooked_open(path, flags);
  return preload::real<int (*)(int, const char *, int, ...)>("openat")(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = preload::mode_of(flags, ap);
  va_end(ap);
  hooked_open(path, flags);
  return preload::real<int (*)(int, const char *, int, ...)>("openat64")(dir, path, flags, mode);
}

// These fortified entry points carry no mode, so only the path and flags go on.
int __open_2(const char *path, int flags) {
  hooked_open(path, flags);
  return preload::real<int (*)(const char *, int)>("__open_2")(path, flags);
}

int __open64_2(const char *path, int flags) {
  hooked_open(path, flags);
  return preload::real<int (*)(const char *, int)>("__open64_2")(path, flags);
}

// Only the source name reaches the hook; the destination passes straight to the real call.
int rename(const char *from, const char *to) {
  hooked_rename(from);
  return preload::real<int (*)(const char *, const char *)>("rename")(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  hooked_rename(from);
  return preload::real<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  hooked_rename(from);
  return preload::real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2")(from_dir, from, to_dir,
                                                                                               to, flags);
}

}  // extern "C"
