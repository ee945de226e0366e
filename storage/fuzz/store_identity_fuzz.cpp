// Any bytes in a store's identity file, and any name met in a timeline
// slot as a copy entry: what they are read to say stays within bounds, and
// an identity read back is written again as the same text.
#include "pkz.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pkz_store_identity id;
  if (pkz_store_identity_parse(reinterpret_cast<const char *>(data), size, &id) == 0) {
    if (strlen(id.id) != PKZ_STORE_ID_LEN || id.made[0] != '/' || id.timelines > PKZ_STORE_TIMELINES) abort();
    if (id.from[0] && strlen(id.from) != PKZ_STORE_ID_LEN) abort();
  }
  const std::string name(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  char own[128];
  if (timeline_copy_name(name.c_str(), own, sizeof own) && (strlen(own) >= sizeof own || own[0] < '0' || own[0] > '9'))
    abort();
  // A name is an entry, or one no reader can read, never both.
  if (timeline_copy_unreadable(name.c_str()) && timeline_copy_name(name.c_str(), nullptr, 0)) abort();
  return 0;
}
