// Flow export entry points. The exporter needs the DPI library's
// serializer, which is not bound yet: it never starts, and flows handed to
// it are released and counted as dropped, so the user sees that nothing
// was exported.
#include <cstdlib>
#include <cstring>

#include "hx_internal.h"

extern "C" {

void orbix_hx_export_expired_flow(orbix_hx_flow *flow, void *table) {
  auto *t = static_cast<orbix_hx_table *>(table);
  if (!flow) return;
  if (t) t->exporter.counters.dropped_flows++;
  orbix_hx_flow_release(flow);
}

void orbix_hx_export_configure(orbix_hx_table *t, const char *endpoint, const char *server_public_key, int connect,
                               int flag, int json) {
  if (!t) return;
  free(t->exporter.endpoint);
  free(t->exporter.server_key);
  t->exporter.endpoint = endpoint ? strdup(endpoint) : nullptr;
  t->exporter.server_key = server_public_key ? strdup(server_public_key) : nullptr;
  t->exporter.connect = connect ? 1 : 0;
  t->exporter.flag = flag ? 1 : 0;
  t->exporter.format = json ? 2 : 1;
}

void orbix_hx_export_stats(orbix_hx_table *, const char *, uint32_t, const char *, const char *) {}

void orbix_hx_get_export_stats(orbix_hx_table *t, orbix_hx_export_counters *out) {
  if (!out) return;
  *out = t ? t->exporter.counters : orbix_hx_export_counters{};
}

}  // extern "C"
