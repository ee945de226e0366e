// Inside the vendor modules: reading adapter records in place and binding a
// vendor library once per process.
#ifndef ORBIX_VENDOR_INTERNAL_H
#define ORBIX_VENDOR_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "orbix.h"

namespace vendor {

// Little-endian fields of records that may sit at any alignment.
inline uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint64_t rd64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
inline void wr64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// Binds the table's names from the library at path the first time it is
// asked, and keeps the outcome for the process in *state: 1 every name
// bound, -2 a name missing (or no library). The pointers are written before
// the outcome is published and never again.
int bind_once(std::atomic<int> *state, const char *path, orbix_symbol *table);

// Points the socket-mode, application-name, application-stats and
// stats-file slots at the kernel ring's, which the modules share.
void use_kring_app_slots(orbix_ops &o);

}  // namespace vendor

#endif
