// Detection module life cycle: creation, finalisation and release. Each phase
// is a fixed sequence of steps; the order matters because later steps read
// what earlier ones built (the configuration is sized by the protocol count,
// finalisation reads the configuration).
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

void init_custom_category_names(lumo_detection_module *m) {
  for (unsigned i = 0; i < LUMO_NUM_CUSTOM_CATEGORIES; i++)
    snprintf(m->custom_category_names[i], sizeof(m->custom_category_names[i]),
             "User custom category %u", i + 1);
}

// The built-in table must be dense and free of custom entries; anything else
// means the data is broken and the module is unusable.
bool builtin_table_is_sound(lumo_detection_module *m) {
  for (uint32_t i = 0; i < m->num_protocols; i++) {
    const lumo_proto_entry &e = m->protos[i];
    if (!e.name[0] || (e.flags & LUMO_PROTO_CUSTOM)) {
      printf("INTERNAL ERROR protocols %d/%d %d\n", static_cast<int>(i), static_cast<int>(m->num_protocols),
             (e.flags & LUMO_PROTO_CUSTOM) ? 1 : 0);
      return false;
    }
  }
  return m->num_protocols == m->num_builtin_protocols;
}

// Reports entries that rule files or setters left incoherent; repairs nothing.
void check_protocol_coherence(lumo_detection_module *m) {
  for (uint32_t i = 0; i < m->num_protocols; i++) {
    const lumo_proto_entry &e = m->protos[i];
    if (!e.name[0]) {
      printf("[LUMO] INTERNAL ERROR missing protoName initialization for [protoId=%d]: recovering\n",
             static_cast<int>(i));
      continue;
    }
    if (i != 0 && !(e.flags & LUMO_PROTO_CUSTOM) && e.category == 0)
      printf("[LUMO] INTERNAL ERROR missing category [protoId=%d/%s] initialization: recovering\n",
             static_cast<int>(i), e.name);
    if (e.id != i)
      printf("[LUMO] INTERNAL ERROR non-coherent id %d/%d [%s]: recovering\n", static_cast<int>(i), e.id,
             e.name);
  }
}

}  // namespace

extern "C" {

LUMO_API lumo_detection_module *lumo_init_detection_module(lumo_global_context *ctx) {
  auto *m = static_cast<lumo_detection_module *>(lumo_calloc(1, sizeof(lumo_detection_module)));
  if (!m) return nullptr;

  m->global_ctx = ctx;
  m->tcp_window_limit = 65536;
  init_custom_category_names(m);

  if (lumo_init_protocol_defaults(m) != 0 || lumo_init_host_defaults(m) != 0 ||
      !builtin_table_is_sound(m)) {
    lumo_exit_detection_module(m);
    return nullptr;
  }

  if (lumo_set_default_config(&m->cfg, static_cast<uint16_t>(m->num_protocols)) != 0) {
    printf("Error allocating set_default_config\n");
    lumo_exit_detection_module(m);
    return nullptr;
  }
  return m;
}

LUMO_API int lumo_finalize_initialization(lumo_detection_module *m) {
  if (!m) return -1;
  if (m->flags & LUMO_MODULE_FINALIZED) return 0;

  check_protocol_coherence(m);

  m->flags |= LUMO_MODULE_FINALIZED;
  return 0;
}

LUMO_API void lumo_exit_detection_module(lumo_detection_module *m) {
  if (!m) return;
  lumo_free_config(&m->cfg);
  lumo_free_protocols(m);
  lumo_free(m);
}

}  // extern "C"
