// Geolocation: the interface is kept, but no address database reader is
// built in, so nothing can be loaded and every lookup answers "not found".
#include "lumo_private.h"

extern "C" {

LUMO_API int lumo_geo_load(lumo_detection_module *, const char *, const char *) { return -3; }

LUMO_API int lumo_geo_lookup(lumo_detection_module *, const char *, char *, uint8_t, char *, uint8_t, char *,
                             uint8_t) {
  return -2;
}

LUMO_API int lumo_geo_lookup_country(lumo_detection_module *, const char *, char *, uint8_t) { return -2; }

LUMO_API int lumo_geo_lookup_city(lumo_detection_module *, const char *, char *, uint8_t) { return -2; }

LUMO_API int lumo_geo_lookup_asn(lumo_detection_module *, const char *, uint32_t *, char *, uint8_t) { return -2; }

LUMO_API void lumo_geo_release(lumo_detection_module *) {}

}  // extern "C"
