// A configuration file of arbitrary bytes, read into arguments, parsed as
// the command line, validated, and its rewrite lists parsed for eight
// interfaces.
#include "replik.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

using namespace replik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int fd = [] {
    trace_log_set_level(-1);
    // The help text goes to standard output; keep it out of the way.
    if (!std::freopen("/dev/null", "w", stdout)) return -1;
    return memfd_create("replik-config", 0);
  }();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char name[] = "replik";
  char *argv[] = {name, path, nullptr};
  settings s;
  if (parse_command_line(2, argv, s).run && s.rewrite) parse_rewrite_lists(s, kMaxEgress);
  return 0;
}
