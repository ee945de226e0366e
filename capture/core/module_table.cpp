// The capture module table: device-name prefixes in the order they are
// matched, and the device lists of all modules.
#include <cstdlib>
#include <cstring>

#include "orbix_internal.h"

extern "C" {

// Rows whose module is not linked into this build have a NULL open and are
// passed over by orbix_open.
const orbix_module orbix_module_table[] = {
    {"default", orbix_kring_open, orbix_mod_findalldevs},
    {"stack", orbix_stack_open, nullptr},
    {"pcap", orbix_pcap_open, nullptr},
    {"fbcard", orbix_mod_fbcard_open, orbix_mod_fbcard_findalldevs},
    {"nt", orbix_mod_nt_open, orbix_mod_nt_findalldevs},
    {"mlx", orbix_mod_mlx_open, orbix_mod_mlx_findalldevs},
    {"dx", orbix_mod_dx_open, nullptr},
    {"timeline", orbix_timeline_open, nullptr},
    {nullptr, nullptr, nullptr},
};

int orbix_is_module_name(const char *text) {
  if (!text) return 0;
  for (const orbix_module *m = orbix_module_table; m->prefix; m++)
    if (strcmp(text, m->prefix) == 0) return 1;
  return 0;
}

orbix_if *orbix_findalldevs(void) {
  orbix_if *head = nullptr, **tail = &head;
  for (const orbix_module *m = orbix_module_table; m->prefix; m++) {
    if (!m->findalldevs) continue;
    orbix_if *list = m->findalldevs();
    if (!list) continue;
    *tail = list;
    while (*tail) tail = &(*tail)->next;
  }
  return head;
}

void orbix_freealldevs(orbix_if *list) {
  while (list) {
    orbix_if *next = list->next;
    free(list->name);
    free(list->system_name);
    free(list->module);
    free(list->version);
    free(list->serial);
    free(list);
    list = next;
  }
}

}  // extern "C"
