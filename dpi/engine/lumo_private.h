// Internal layout of the detection module and helpers shared by the engine's
// files. Nothing here is exported.
#pragma once

#include "lumo.h"

#define LUMO_HIDDEN __attribute__((visibility("hidden")))

// Fixed-size bit set behind the per-protocol configuration sets. Bit b lives
// in word b / 32. Sets are changed while a module is configured and only read
// afterwards, so nothing here locks.
struct lumo_bitmask {
  uint16_t num_bits;
  uint16_t num_words;
  uint32_t *words;
};

LUMO_HIDDEN int lumo_bitmask_alloc(lumo_bitmask *b, uint16_t num_bits);
LUMO_HIDDEN void lumo_bitmask_free(lumo_bitmask *b);
LUMO_HIDDEN void lumo_bitmask_set(lumo_bitmask *b, uint16_t bit);
LUMO_HIDDEN void lumo_bitmask_clear(lumo_bitmask *b, uint16_t bit);
// -1 when the set has no words or the bit is out of range; else the bit's
// mask within its word (non-zero) when set, 0 when clear.
LUMO_HIDDEN int64_t lumo_bitmask_is_set(const lumo_bitmask *b, uint16_t bit);
LUMO_HIDDEN void lumo_bitmask_set_all(lumo_bitmask *b);
LUMO_HIDDEN void lumo_bitmask_reset(lumo_bitmask *b);

// One field per configuration knob; only the per-protocol sets exist so far.
struct lumo_config {
  lumo_bitmask proto_enable;
  lumo_bitmask proto_log;
  lumo_bitmask proto_ip_list_load;
  lumo_bitmask proto_monitoring;
};

// Allocates the per-protocol sets for num_protocols ids and applies their
// defaults; 0 or -1.
LUMO_HIDDEN int lumo_set_default_config(lumo_config *cfg, uint16_t num_protocols);
LUMO_HIDDEN void lumo_free_config(lumo_config *cfg);

#define LUMO_MODULE_FINALIZED 0x01

// Owned by the user who created it; used by one thread at a time. Every
// pointer is owned by the module unless marked otherwise.
struct lumo_detection_module {
  uint8_t flags;  // LUMO_MODULE_FINALIZED, set as the last finalisation step
  char custom_category_names[LUMO_NUM_CUSTOM_CATEGORIES][32];
  uint32_t tcp_window_limit;

  uint32_t num_protocols;  // all defined ids; equals the highest id + 1 while ids have no gap
  uint32_t num_custom_protocols;
  uint32_t num_builtin_protocols;

  lumo_global_context *global_ctx;  // not owned
  lumo_config cfg;

  // remap[i] is the user id of custom protocol num_builtin_protocols + i;
  // 0 ends the used part.
  uint16_t *user_id_remap;
  uint16_t user_id_remap_capacity;

  lumo_proto_entry *protos;  // indexed by id, zeroed beyond the defined ones
  uint16_t protos_capacity;
};

// Built-in table (protocol_table.cpp).
struct lumo_builtin_proto {
  uint16_t id;
  const char *name;
  uint8_t clear_text;
  uint8_t is_app;
  uint8_t flag4;
  uint16_t category;
  uint8_t breed;
  uint8_t qoe_class;
  // 1: defined by the protocol definitions; 0: named only by the host tables.
  uint8_t code_defined;
  uint16_t tcp[5][2];
  uint16_t udp[5][2];
};
// Rows in definition order: the code-defined protocols first, then those
// named only by the host tables.
extern const lumo_builtin_proto lumo_builtin_protos[LUMO_MAX_SUPPORTED_PROTOCOLS] LUMO_HIDDEN;
extern const char *const lumo_category_names[LUMO_NUM_CATEGORIES] LUMO_HIDDEN;

// Registry steps of module creation (protocols.cpp).
LUMO_HIDDEN int lumo_init_protocol_defaults(lumo_detection_module *m);
LUMO_HIDDEN int lumo_init_host_defaults(lumo_detection_module *m);
// Name by id after the user-id remap; "Unknown" for an unknown id.
LUMO_HIDDEN const char *lumo_proto_name_by_id(lumo_detection_module *m, uint16_t id);
LUMO_HIDDEN const char *lumo_breed_name(uint32_t breed);
LUMO_HIDDEN void lumo_free_protocols(lumo_detection_module *m);

// Risk descriptions for ids 1 to 60 (risks.cpp).
#define LUMO_MAX_RISK 60
LUMO_HIDDEN const char *lumo_risk_description_text(unsigned int id);

// Releases what a flow owns, not the flow itself (flow.cpp).
LUMO_HIDDEN void lumo_free_flow_data(lumo_flow_struct *flow);
