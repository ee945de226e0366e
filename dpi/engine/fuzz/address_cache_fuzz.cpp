// The address cache's restore file is outside input: every line must be
// taken whole or skipped, and what was taken must dump as valid lines.
#include <cstddef>
#include <cstdint>

#include "fuzz_file.h"
#include "lumo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzFile file(data, size);
  if (!file.path()) return 0;
  lumo_address_cache *c = lumo_address_cache_new(64);
  lumo_address_cache_restore(c, file.path(), 1000);
  lumo_address_cache_dump(c, "/dev/null", 1000);
  lumo_address_cache_purge_expired(c, 5000);
  lumo_address_cache_free(c);
  return 0;
}
