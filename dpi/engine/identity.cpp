// Library identity.
#include <cstdio>

#include "lumo_private.h"

extern "C" {

LUMO_API const char *lumo_revision(void) { return "6.1.0-5946-9d09d9e"; }

LUMO_API uint32_t lumo_get_api_version(void) { return LUMO_API_VERSION; }

LUMO_API const char *lumo_get_crypto_version(void) { return "1.8.6internal"; }

// The module size as this build lays it out, for callers that allocate or check it.
LUMO_API uint32_t lumo_detection_get_sizeof_lumo_detection_module(void) {
  return sizeof(lumo_detection_module);
}

}  // extern "C"

extern "C" {

LUMO_API void lumo_set_user_data(lumo_detection_module *m, void *user_data) {
  if (!m) return;
  // An existing value is overwritten after a notice on stdout; a null module is ignored.
  if (m->user_data) printf("User data is already set. Overwriting.\n");
  m->user_data = user_data;
}

LUMO_API void *lumo_get_user_data(lumo_detection_module *m) { return m ? m->user_data : nullptr; }

}  // extern "C"
