// Stand-in for the flow table until it is built: no table can be created
// and no L7 engine is available. Every entry point accepts a NULL table.
#include <cerrno>

#include "orbix.h"

extern "C" {

int orbix_hx_l7_available(void) { return 0; }

orbix_hx_table *orbix_hx_create_table(uint32_t, uint32_t, uint32_t, uint32_t, uint16_t) {
  errno = ENOTSUP;
  return nullptr;
}

int orbix_hx_load_custom_protocols(orbix_hx_table *, const char *) { return -1; }
int orbix_hx_load_rules_file(orbix_hx_table *, const char *) { return -1; }
void orbix_hx_set_verbose(void) {}
void orbix_hx_set_flow_expired_callback(orbix_hx_table *, orbix_hx_flow_expired_cb, void *) {}
void orbix_hx_set_l7_detected_callback(orbix_hx_table *, orbix_hx_l7_detected_cb, void *) {}
void orbix_hx_export_expired_flow(orbix_hx_flow *, void *) {}
void orbix_hx_export_configure(orbix_hx_table *, const char *, const char *, int, int, int) {}
uint8_t orbix_hx_process(orbix_hx_table *, const uint8_t *, const struct orbix_pkthdr *, void *, void *,
                         void *) {
  return ORBIX_HX_ACTION_DEFAULT;
}
int orbix_hx_housekeeping(orbix_hx_table *, uint32_t) { return 0; }
void orbix_hx_flush(orbix_hx_table *) {}
void orbix_hx_destroy_table(orbix_hx_table *) {}
void orbix_hx_flow_release(orbix_hx_flow *) {}
void *orbix_hx_flow_get_value(orbix_hx_flow *) { return nullptr; }
void orbix_hx_export_stats(orbix_hx_table *, const char *, uint32_t, const char *, const char *) {}
void orbix_hx_get_export_stats(orbix_hx_table *, orbix_hx_export_counters *out) {
  if (out) *out = orbix_hx_export_counters{};
}

}  // extern "C"
