// Protocol-name lookups for filter expressions, through one DPI module that
// lives for the whole process.
#include "protocol_names.h"

#include "lumo.h"
#include "tressel.h"

#include <strings.h>

namespace {

// Written once by init_protocol_names before any parse; read under the
// parser's lock afterwards.
lumo_detection_module *g_module = nullptr;

}  // namespace

extern "C" {

int init_protocol_names(void) {
  if (g_module) return 0;
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m) return -1;
  if (lumo_finalize_initialization(m) != 0) {
    lumo_exit_detection_module(m);
    return -1;
  }
  g_module = m;
  return 0;
}

int protocol_name_callback(const char *name) {
  const uint16_t id = g_module && name ? lumo_get_proto_by_name(g_module, name) : 0;
  if (id != 0) return id;
  // Id 0 is both "Unknown" and the answer for any name the table lacks.
  const lumo_proto_entry *unknown = g_module ? lumo_get_proto_by_id(g_module, 0) : nullptr;
  if (unknown && name && name[0] && strcasecmp(name, unknown->name) == 0) return 0;
  tressel_syntax_error("Unknown L7 protocol '%s'\n", name ? name : "");
  return -1;
}

}  // extern "C"
