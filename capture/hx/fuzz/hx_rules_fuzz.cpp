// Fuzz target: the flow table's rules file, read into a table bound to the
// DPI library (LUMO_LIB_PATH, else the one built beside this target) and
// into a caller's rule set.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "orbix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static orbix_hx_table *t = [] {
    setenv("LUMO_LIB_PATH", HX_FUZZ_LUMO_PATH, 0);
    orbix_hx_table *table = orbix_hx_create_table(ORBIX_HX_FLAG_L7, 1024, 0, 0, 0);
    if (!table) abort();
    return table;
  }();
  static orbix_hx_rules own{};
  int fd = memfd_create("rules", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  orbix_hx_load_rules_file(t, path);
  orbix_hx_load_rules_file_into(t, path, &own);
  close(fd);
  return 0;
}
