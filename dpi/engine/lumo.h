/* lumo: the deep-packet-inspection library.
 *
 * Everything is reached through a detection module: create it, configure it,
 * finalise it, use it, release it. Calls return 0 on success and a small
 * negative number on failure; constructors return a handle or null. The
 * library never exits the process.
 */
#ifndef LUMO_H
#define LUMO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(LUMO_BUILDING)
#define LUMO_API __attribute__((visibility("default")))
#else
#define LUMO_API
#endif

/* ---- identity ---------------------------------------------------------- */

#define LUMO_API_VERSION 14832

/* Revision text of this build, e.g. "6.1.0-5946-9d09d9e". Static storage. */
LUMO_API const char *lumo_revision(void);
/* The interface revision; loaders that bind by name refuse any other value. */
LUMO_API uint32_t lumo_get_api_version(void);
/* Version text of the internal cipher layer. Static storage. */
LUMO_API const char *lumo_get_crypto_version(void);

/* ---- memory ------------------------------------------------------------ */

typedef struct lumo_flow_struct lumo_flow_struct;

/* Installs allocator hooks in three groups: the four general hooks, the
 * aligned pair and the flow pair. A group is taken only when every member is
 * non-null; otherwise that group stays as it is, so hooks can be replaced but
 * never removed. Install once, before the first module is created and while
 * no thread is inside the library. */
LUMO_API void lumo_set_memory_wrappers(void *(*malloc_hook)(size_t),
                                       void (*free_hook)(void *),
                                       void *(*calloc_hook)(size_t, size_t),
                                       void *(*realloc_hook)(void *, size_t),
                                       void *(*aligned_malloc_hook)(size_t alignment, size_t size),
                                       void (*aligned_free_hook)(void *),
                                       void *(*flow_malloc_hook)(size_t),
                                       void (*flow_free_hook)(void *));

/* Every counting wrapper adds the size it was asked for to one process-wide
 * counter (a reallocation adds the full new size). Releases subtract nothing:
 * the counter measures allocation traffic, not memory in use. */
LUMO_API void *lumo_malloc(size_t size);
LUMO_API void *lumo_calloc(size_t count, size_t size);
LUMO_API void *lumo_realloc(void *ptr, size_t size);
LUMO_API void lumo_free(void *ptr);
LUMO_API void *lumo_aligned_malloc(size_t alignment, size_t size);
LUMO_API void lumo_aligned_free(void *ptr);
/* Counted only when no flow-malloc hook is installed. */
LUMO_API void *lumo_flow_malloc(size_t size);
/* Release a flow's owned data, then the flow: through the flow-free hook... */
LUMO_API void lumo_flow_free(lumo_flow_struct *flow);
/* ...or always through lumo_free. Both ignore null. */
LUMO_API void lumo_free_flow(lumo_flow_struct *flow);
LUMO_API uint64_t lumo_get_total_allocated(void);
/* Copies made with lumo_malloc; null when the allocation fails. */
LUMO_API char *lumo_strdup(const char *text);
LUMO_API void *lumo_memdup(const void *data, size_t length);

/* ---- protocol registry ------------------------------------------------- */

/* Number of built-in protocol ids (0 to 496, no gap). Custom ids follow. */
#define LUMO_MAX_SUPPORTED_PROTOCOLS 497
#define LUMO_PROTOCOL_UNKNOWN 0
#define LUMO_PROTOCOL_DNS 5
#define LUMO_PROTOCOL_HTTP 7
/* Sub-protocol list entry that dispatch skips; written as -2 in
 * lumo_set_proto_subprotocols. */
#define LUMO_SUBPROTO_MARKER 0xfffe

#define LUMO_NUM_CATEGORIES 164
#define LUMO_CUSTOM_CATEGORY_FIRST 20
#define LUMO_CUSTOM_CATEGORY_LAST 24
#define LUMO_NUM_CUSTOM_CATEGORIES 5

enum lumo_breed {
  LUMO_BREED_UNRATED = 0,
  LUMO_BREED_SAFE = 1,
  LUMO_BREED_ACCEPTABLE = 2,
  LUMO_BREED_FUN = 3,
  LUMO_BREED_UNSAFE = 4,
  LUMO_BREED_POTENTIALLY_DANGEROUS = 5,
  LUMO_BREED_DANGEROUS = 6,
  LUMO_BREED_TRACKER_ADS = 7,
};

/* Entry flag bits. */
#define LUMO_PROTO_CLEAR_TEXT 0x01
#define LUMO_PROTO_APP 0x02
#define LUMO_PROTO_CUSTOM 0x04
#define LUMO_PROTO_IP_LIST_LOADED 0x08
#define LUMO_PROTO_FLAG4 0x10

/* A range with low port 0 is empty; the five ranges of a set fill from the
 * first. rule is 1 when a rule file added the range. */
typedef struct lumo_port_range {
  uint16_t low;
  uint16_t high;
  uint8_t rule;
  uint8_t spare;
} lumo_port_range;

typedef struct lumo_proto_entry {
  char name[32];           /* empty: unused id */
  uint32_t category;
  uint8_t flags;           /* LUMO_PROTO_* */
  uint16_t *subprotocols;  /* owned by the module */
  uint32_t subprotocol_count;
  uint16_t id;
  uint16_t dissector_idx;
  lumo_port_range tcp[5];
  lumo_port_range udp[5];
  uint32_t breed;          /* enum lumo_breed */
  uint32_t qoe_class;
} lumo_proto_entry;

/* A protocol pair; packed as application << 16 | master where passed whole. */
typedef struct lumo_protocol_pair {
  uint16_t master;
  uint16_t app;
} lumo_protocol_pair;

typedef struct lumo_detection_module lumo_detection_module;
typedef struct lumo_global_context lumo_global_context;

/* Defines one protocol id. A second definition of an id changes nothing (a
 * different name is reported on standard output). -1 when the entry array
 * cannot grow or the id or name cannot be stored. tcp/udp may be null. */
LUMO_API int lumo_set_proto_defaults(lumo_detection_module *m, uint8_t clear_text, uint8_t is_app,
                                     uint32_t breed, uint16_t id, const char *name,
                                     uint32_t category, uint32_t qoe_class,
                                     const lumo_port_range *tcp, const lumo_port_range *udp,
                                     uint8_t custom, uint8_t flag4);
/* Replaces the id's sub-protocol list with the ids that follow, ended by -1;
 * -2 stands for LUMO_SUBPROTO_MARKER. */
LUMO_API void lumo_set_proto_subprotocols(lumo_detection_module *m, int id, ...);
/* Five single ports (0 leaves a range empty) / five low-high pairs. */
LUMO_API void lumo_build_default_ports(lumo_port_range *ranges, uint16_t p1, uint16_t p2,
                                       uint16_t p3, uint16_t p4, uint16_t p5);
LUMO_API void lumo_build_default_ports_range(lumo_port_range *ranges, uint16_t l1, uint16_t h1,
                                             uint16_t l2, uint16_t h2, uint16_t l3, uint16_t h3,
                                             uint16_t l4, uint16_t h4, uint16_t l5, uint16_t h5);

/* Borrowed pointers into the module's table: valid until the next definition
 * of a protocol on this module or its release. */
LUMO_API lumo_proto_entry *lumo_get_proto_by_id(lumo_detection_module *m, unsigned int id);
LUMO_API lumo_proto_entry *lumo_get_protocol_table(lumo_detection_module *m);

/* Case-insensitive; 0 (Unknown) for an unknown, empty or null name. */
LUMO_API uint16_t lumo_get_proto_by_name(lumo_detection_module *m, const char *name);
/* "A" or "A.B": id(B) << 16 | id(A); 0 when B is given and unknown. */
LUMO_API uint32_t lumo_get_proto_pair_by_name(lumo_detection_module *m, const char *name);
/* Protocol count once the module is finalised, 0 before. */
LUMO_API uint32_t lumo_get_num_protocols(lumo_detection_module *m);
/* Writes "App", "Master.App" or "Master" into buf (always terminated when
 * len > 0) and returns buf. */
LUMO_API char *lumo_protocol2name(lumo_detection_module *m, lumo_protocol_pair pair, char *buf,
                                  unsigned int len);
/* Category names; 20 to 24 are the module's custom names. Ids above 163 give
 * "Invalid category %u" from a per-thread buffer that the next such call on
 * the same thread overwrites. */
LUMO_API const char *lumo_category_get_name(lumo_detection_module *m, uint32_t category);

LUMO_API void lumo_set_proto_breed(lumo_detection_module *m, uint16_t id, uint32_t breed);
LUMO_API void lumo_set_proto_category(lumo_detection_module *m, uint16_t id, uint32_t category);
LUMO_API int lumo_is_custom_protocol(lumo_detection_module *m, uint16_t id);

/* User-visible ids of custom protocols. */
LUMO_API void lumo_add_user_proto_id_mapping(lumo_detection_module *m, uint16_t internal_id,
                                             uint16_t user_id);
LUMO_API uint16_t lumo_map_user_proto_id(lumo_detection_module *m, uint16_t user_id);
LUMO_API uint16_t lumo_custom_id_remap(lumo_detection_module *m, uint16_t internal_id);

LUMO_API int lumo_is_dns_protocol(lumo_detection_module *m, uint16_t id);
LUMO_API int lumo_is_proto_enabled(lumo_detection_module *m, int id);
LUMO_API int lumo_is_monitoring_enabled(lumo_detection_module *m, int id);

/* Writes "Expected on port 80,8080-8090" into out[64]; returns out. */
LUMO_API char *lumo_expected_ports_text(const lumo_port_range *ranges, char out[64]);

/* One line per protocol id; finalises the module first when needed. */
LUMO_API void lumo_dump_protocols(lumo_detection_module *m, FILE *out);
/* Option lines for option 0 (protocols), 1 (categories) or 2 (risks), from a
 * temporary module. */
LUMO_API void lumo_generate_options(int option, FILE *out);

/* ---- module life cycle ------------------------------------------------- */

/* A new module with the built-in protocol table and default configuration,
 * or null (nothing left allocated). The context is not owned. */
LUMO_API lumo_detection_module *lumo_init_detection_module(lumo_global_context *ctx);
/* 0 (also when already finalised); -1 for a null module or when a required
 * table cannot be allocated, leaving the module unfinalised. */
LUMO_API int lumo_finalize_initialization(lumo_detection_module *m);
/* Frees everything the module owns, then the module. Null is ignored. */
LUMO_API void lumo_exit_detection_module(lumo_detection_module *m);
LUMO_API uint32_t lumo_detection_get_sizeof_lumo_detection_module(void);

#ifdef __cplusplus
}
#endif

#endif
