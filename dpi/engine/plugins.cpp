// Dissector plug-ins: shared objects whose "PluginEntryFctn" returns a
// descriptor; finalisation calls each loaded descriptor's registration after
// the built-in dissectors. Loading runs the object's code, so only a
// directory the caller chose is read, and only "*.so" files in it.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

// "x.so" qualifies, "x.so.1" and ".hidden.so" do not.
bool plugin_name(const char *name) {
  if (name[0] == '.') return false;
  const char *dot = strrchr(name, '.');
  return dot && !strcmp(dot, ".so");
}

}  // namespace

extern "C" {

LUMO_API int lumo_load_plugins(lumo_detection_module *m, const char *dir) {
  if (!m || !dir) return -1;
  DIR *d = opendir(dir);
  if (!d) return -1;
  int loaded = 0, failed = 0;
  while (const dirent *e = readdir(d)) {
    if (!plugin_name(e->d_name)) continue;
    char path[1024];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path) || m->plugin_count >= LUMO_MAX_PLUGINS) {
      failed++;
      continue;
    }
    void *handle = dlopen(path, RTLD_NOW);
    if (!handle) {
      failed++;
      continue;
    }
    auto entry = reinterpret_cast<lumo_plugin_entry_fn>(dlsym(handle, "PluginEntryFctn"));
    const lumo_plugin_descriptor *desc = entry ? entry() : nullptr;
    if (!desc || desc->api_version != LUMO_API_VERSION) {
      // Nothing of a refused object stays mapped.
      dlclose(handle);
      failed++;
      continue;
    }
    m->plugins[m->plugin_count].handle = handle;
    m->plugins[m->plugin_count].descriptor = desc;
    m->plugin_count++;
    loaded++;
  }
  closedir(d);
  return failed ? -failed : loaded;
}

LUMO_API int lumo_register_plugins(lumo_detection_module *m) {
  if (!m) return 0;
  for (uint32_t i = 0; i < m->plugin_count; i++)
    if (m->plugins[i].descriptor->register_dissectors) m->plugins[i].descriptor->register_dissectors(m);
  return 0;
}

LUMO_API int lumo_unload_plugins(lumo_detection_module *m) {
  int rc = 0;
  if (!m) return rc;
  for (uint32_t i = 0; i < m->plugin_count; i++) {
    rc = dlclose(m->plugins[i].handle);
    m->plugins[i] = {nullptr, nullptr};
  }
  m->plugin_count = 0;
  return rc;
}

}  // extern "C"
