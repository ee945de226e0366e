// Hands fuzz input to loaders that take a path: an anonymous in-memory file
// reached through /proc/self/fd.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

class FuzzFile {
 public:
  FuzzFile(const uint8_t *data, size_t size) {
    fd_ = memfd_create("lumo_fuzz", 0);
    if (fd_ < 0) return;
    if (write(fd_, data, size) != static_cast<ssize_t>(size)) return;
    snprintf(path_, sizeof(path_), "/proc/self/fd/%d", fd_);
  }
  ~FuzzFile() {
    if (fd_ >= 0) close(fd_);
  }
  FuzzFile(const FuzzFile &) = delete;
  FuzzFile &operator=(const FuzzFile &) = delete;
  const char *path() const { return path_[0] ? path_ : nullptr; }

 private:
  int fd_ = -1;
  char path_[64] = "";
};
