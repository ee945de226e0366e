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
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "lumo_flow.h"
#include "lumo_serializer.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LUMO_API
#if defined(LUMO_BUILDING)
#define LUMO_API __attribute__((visibility("default")))
#else
#define LUMO_API
#endif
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
typedef struct lumo_global_context lumo_global_context;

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

/* Shared LRU cache slots for several modules; freed with every cache it holds
 * by lumo_global_deinit. Null when out of memory. */
LUMO_API lumo_global_context *lumo_global_init(void);
LUMO_API void lumo_global_deinit(lumo_global_context *ctx);
LUMO_API uint32_t lumo_detection_get_sizeof_lumo_flow_struct(void);

/* One pointer of the caller's, kept in the module. */
LUMO_API void lumo_set_user_data(lumo_detection_module *m, void *user_data);
LUMO_API void *lumo_get_user_data(lumo_detection_module *m);

/* ---- flow state ---------------------------------------------------------- */

LUMO_API int lumo_packet_from_client(lumo_detection_module *m, const lumo_flow_struct *flow);
LUMO_API int lumo_packet_from_server(lumo_detection_module *m, const lumo_flow_struct *flow);
LUMO_API int lumo_flow_past_tcp_handshake(const lumo_flow_struct *flow);
/* The flow's latest packet time in seconds: the clock of the LRU caches. */
LUMO_API uint32_t lumo_flow_time_sec(const lumo_flow_struct *flow);
LUMO_API int lumo_flow_dst_is_multicast_or_broadcast(const lumo_flow_struct *flow);
/* The return code a flow's answer carried: DNS reply code or SNMP error
 * status when the application protocol is DNS or SNMP, the response status
 * for HTTP, else 0. */
LUMO_API uint32_t lumo_flow_error_code(const lumo_flow_struct *flow);
/* Frees what the flow owns and clears the pointers; safe to repeat. */
LUMO_API void lumo_flow_release_data(lumo_flow_struct *flow);

/* A classification as it leaves the library. */
typedef struct lumo_proto_result {
  uint16_t master_protocol;
  uint16_t app_protocol;
  uint16_t protocol_stack[LUMO_PROTOCOL_STACK_SIZE];
  uint16_t protocol_stack_count;
  uint16_t protocol_by_ip;
  uint32_t category;
  uint32_t breed;
  uint16_t first_packet_master;
  uint16_t first_packet_app;
  uint32_t first_packet_source;
  void *category_user_data;
  uint32_t state;
} lumo_proto_result;

/* Search counters of a lookup structure. */
typedef struct lumo_lookup_stats {
  uint64_t searches;
  uint64_t hits;
} lumo_lookup_stats;

/* ---- string hash table --------------------------------------------------- */

/* Byte-string keys of 1 to 255 bytes mapped to a value or to a list of the
 * caller's objects. One thread at a time. */
typedef struct lumo_str_hash lumo_str_hash;
typedef struct lumo_str_hash_list {
  void *object;
  struct lumo_str_hash_list *next;
} lumo_str_hash_list;

/* 0, or 1 for a null out pointer or no memory. */
LUMO_API int lumo_str_hash_init(lumo_str_hash **table);
/* 0 added; 1 present (object appended, or value replaced) or key copy failed;
 * 2 entry not allocated; 3 bad arguments or a key length outside 1..255;
 * 4 the table could not link the entry. */
LUMO_API int lumo_str_hash_add(lumo_str_hash **table, const char *key, unsigned int length,
                               uint64_t value, void *object);
/* 0 found, 1 not found, 2 bad arguments. The list pointer is borrowed. */
LUMO_API int lumo_str_hash_find_entry(lumo_str_hash *table, const char *key, unsigned int length,
                                      uint64_t *value, lumo_str_hash_list **objects);
LUMO_API int lumo_str_hash_find(lumo_str_hash *table, const char *key, unsigned int length,
                                uint64_t *value);
/* Frees the entries (not the listed objects) and clears *table. */
LUMO_API void lumo_str_hash_free(lumo_str_hash **table);
LUMO_API void lumo_str_hash_get_stats(const lumo_str_hash *table, lumo_lookup_stats *out);
/* 1 appended, 0 out of memory. */
LUMO_API int lumo_str_hash_list_append(lumo_str_hash_list *head, void *object);
/* Frees a chain of appended nodes and the objects they hold. */
LUMO_API void lumo_str_hash_list_free(lumo_str_hash_list *first);
/* Calls fn for every entry in insertion order; the key is NUL-terminated. */
LUMO_API void lumo_walk_list(lumo_str_hash *table,
                             void (*fn)(const char *key, uint64_t value, void *user), void *user);

/* ---- ordered search tree -------------------------------------------------- */

typedef struct lumo_tree_node {
  void *key; /* the caller's */
  struct lumo_tree_node *left;
  struct lumo_tree_node *right;
} lumo_tree_node;

typedef int (*lumo_tree_compare)(const void *a, const void *b);
/* Visit orders: 0 preorder, 1 postorder, 2 endorder, 3 leaf. */
typedef void (*lumo_tree_visitor)(const lumo_tree_node *node, int order, int depth, void *user);

LUMO_API void *lumo_tree_insert(void *key, lumo_tree_node **root, lumo_tree_compare compare);
LUMO_API lumo_tree_node *lumo_tree_find(const void *key, lumo_tree_node *const *root,
                                        lumo_tree_compare compare);
LUMO_API void *lumo_tree_delete(const void *key, lumo_tree_node **root, lumo_tree_compare compare);
LUMO_API void lumo_tree_walk(const lumo_tree_node *root, lumo_tree_visitor visitor, void *user);
LUMO_API void lumo_tree_destroy(lumo_tree_node *root, void (*free_key)(void *key));

/* ---- Aho-Corasick automaton ----------------------------------------------- */

/* Position flags of a pattern's payload. */
#define LUMO_AC_FROM_START 0x01 /* must begin at the first letter */
#define LUMO_AC_AT_END 0x02     /* must end at the last letter */
#define LUMO_AC_HAS_DOT 0x04    /* engine's: the pattern holds a '.' */

#define LUMO_AC_MAX_PATTERN 256

/* A pattern's payload, copied by value. The automaton reads only number,
 * category and the two position bits; the rest is the engine's. */
typedef struct lumo_ac_rep {
  uint32_t number;
  uint32_t extra;
  uint64_t mask; /* host risk masks */
  uint16_t breed;
  uint16_t category;
  uint16_t level;
  uint8_t position;
  uint8_t spare;
} lumo_ac_rep;

typedef struct lumo_ac_pattern {
  const char *text; /* not copied */
  uint16_t length;  /* 1 to 256 */
  uint16_t inherited;
  lumo_ac_rep rep;
} lumo_ac_pattern;

/* The caller's search record. The search clears and fills the match part;
 * the text is read only within its length. */
typedef struct lumo_ac_text {
  const lumo_ac_pattern *chosen; /* the host match rule's pick */
  const lumo_ac_pattern *exact;
  const lumo_ac_pattern *from_start;
  const lumo_ac_pattern *at_end;
  const lumo_ac_pattern *anywhere;
  const lumo_ac_pattern *patterns; /* patterns of the node matched last */
  uint32_t match_map;              /* bit i: pattern i of that node passed */
  uint32_t position;               /* letters consumed at that match */
  uint16_t node_pattern_count;
  uint16_t match_counter;
  const char *text;
  uint16_t length;
  uint16_t option; /* bit 1: also try the other case of a letter */
} lumo_ac_text;

typedef struct lumo_ac_automata lumo_ac_automata;
typedef struct lumo_ac_node lumo_ac_node;
/* Called with the record (as match and text) and the caller's payload out;
 * non-zero ends the search with a match. */
typedef int (*lumo_ac_match_callback)(lumo_ac_text *match, lumo_ac_text *text, lumo_ac_rep *out);
typedef int (*lumo_ac_node_callback)(lumo_ac_automata *ac, lumo_ac_node *node, int index, void *user);
typedef int (*lumo_ac_edge_callback)(lumo_ac_automata *ac, lumo_ac_node *node, lumo_ac_node *child,
                                     int index, void *user);

#define LUMO_AC_OPT_CASE_FOLD 0x02
#define LUMO_AC_OPT_NO_ROOT_RANGE 0x04

LUMO_API lumo_ac_automata *lumo_ac_automata_new(lumo_ac_match_callback callback);
/* 0, or 5 for a null automaton or one that already holds patterns. */
LUMO_API int lumo_ac_automata_set_options(lumo_ac_automata *ac, unsigned int options);
LUMO_API int lumo_ac_automata_set_name(lumo_ac_automata *ac, const char *name, int debug);
LUMO_API int lumo_ac_automata_enable_debug(int on);
/* 0 added, 1 duplicate (its number written into pattern->rep.number), 2 too
 * long, 3 empty, 4 closed, 5 bad argument or no memory. */
LUMO_API int lumo_ac_automata_add(lumo_ac_automata *ac, lumo_ac_pattern *pattern);
/* 0, or 5 when out of memory (the automaton stays open). */
LUMO_API int lumo_ac_automata_finalize(lumo_ac_automata *ac);
/* 1 match, 0 none, -1 bad argument or automaton still open. */
LUMO_API int lumo_ac_automata_search(lumo_ac_automata *ac, lumo_ac_text *text, lumo_ac_rep *out);
/* Mode 0: free; 1: free with the pattern texts; 2: free the texts and keep an
 * empty open automaton for a reload. */
LUMO_API void lumo_ac_automata_release(lumo_ac_automata *ac, uint8_t mode);
LUMO_API void lumo_ac_automata_get_stats(const lumo_ac_automata *ac, lumo_lookup_stats *out);
LUMO_API void lumo_ac_automata_dump(lumo_ac_automata *ac, FILE *out);
LUMO_API int lumo_ac_automata_walk(lumo_ac_automata *ac, lumo_ac_node_callback node_cb,
                                   lumo_ac_edge_callback edge_cb, void *user);

/* Host-name and value automata over the engine's payload. */
LUMO_API lumo_ac_automata *lumo_new_automa(void);
LUMO_API lumo_ac_automata *lumo_new_host_automa(void);
LUMO_API int lumo_finalize_automa(lumo_ac_automata *ac);
LUMO_API void lumo_free_automa(lumo_ac_automata *ac);
/* Adds a copy of the pattern: 0 added or present, -1 no memory, -2 refused. */
LUMO_API int lumo_string_to_automa(lumo_ac_automata *ac, const char *pattern, uint16_t protocol_id,
                                   uint32_t category, uint32_t breed, uint32_t level);
/* The text is referenced and must outlive the automaton: 0, -2 duplicate, -1. */
LUMO_API int lumo_add_string_value_to_automa(lumo_ac_automata *ac, const char *text, uint32_t value);
LUMO_API int lumo_add_string_to_automa(lumo_ac_automata *ac, const char *text);
/* 1 match (outs from the chosen pattern), 0 none, -2 bad input, -1 open. */
LUMO_API int lumo_match_string_subprotocol(lumo_ac_automata *ac, const char *text, uint32_t length,
                                           uint16_t *protocol_id, uint32_t *category,
                                           uint32_t *breed);
/* 0 when a non-zero id matched, -1 none or open, -2 bad input. */
LUMO_API int lumo_match_string_protocol_id(lumo_ac_automata *ac, const char *text, uint32_t length,
                                           uint16_t *protocol_id, uint32_t *category,
                                           uint32_t *breed);
LUMO_API int lumo_match_string(lumo_ac_automata *ac, const char *text);
LUMO_API int lumo_match_string_value(lumo_ac_automata *ac, const char *text, uint32_t length,
                                     uint32_t *value);
LUMO_API int lumo_automa_stats(const lumo_ac_automata *ac, lumo_lookup_stats *out);
/* Kinds: 0 host, 1 risky domain, 2 tls_cert, 3 host risk mask, 4 ALPN. */
LUMO_API int lumo_get_automa_stats(lumo_detection_module *m, int kind, lumo_lookup_stats *out);
/* The host automaton's match rule: whole name first, else the highest-level
 * pattern that ends on a label boundary. */
LUMO_API int lumo_host_match_callback(lumo_ac_text *match, lumo_ac_text *text, lumo_ac_rep *out);
/* One call per distinct pattern text of the host automaton; the text lives
 * only during the call. */
LUMO_API void lumo_walk_host_protocols(lumo_detection_module *m,
                                       void (*fn)(const char *text, uint32_t value, void *user),
                                       void *user);
LUMO_API void lumo_walk_host_categories(lumo_detection_module *m,
                                        void (*fn)(const char *text, uint32_t value, void *user),
                                        void *user);

/* ---- x-gram tables ---------------------------------------------------------- */

/* Sets bit v of set for each listed x-gram of n letters a-z (v its base-26
 * value). 0, or -1 (nothing more set) at the first entry that is not n
 * lower-case letters or whose bit lies beyond the set. */
LUMO_API int lumo_xgrams_init(uint32_t *set, uint32_t set_bytes, const char *const *list,
                              uint32_t count, uint32_t n);
LUMO_API int lumo_is_vowel_class(int c);

/* ---- patricia tree ------------------------------------------------------- */

#define LUMO_PATRICIA_MAXBITS 128
#define LUMO_PREFIX_INET 2
#define LUMO_PREFIX_INET6 10
#define LUMO_PREFIX_MAC 99

/* Address bits in network order; a ref_count of 0 marks the caller's own
 * record, which the tree copies when it keeps it. */
typedef struct lumo_prefix {
  uint16_t family;
  uint16_t bitlen;
  int32_t ref_count;
  union {
    uint8_t v4[4];
    uint8_t v6[16];
    uint8_t mac[6];
  } addr;
} lumo_prefix;

/* Second half of a node's value: the engine's. */
typedef union lumo_patricia_value {
  uint64_t u64;
  struct {
    uint16_t id;
    uint16_t port; /* network order; 0 = any */
  } slot[2];
} lumo_patricia_value;

typedef struct lumo_patricia_node {
  uint16_t bit;
  lumo_prefix *prefix; /* null for a glue node */
  struct lumo_patricia_node *l;
  struct lumo_patricia_node *r;
  struct lumo_patricia_node *parent;
  void *data;
  uint64_t user_value;
  lumo_patricia_value value;
} lumo_patricia_node;

typedef struct lumo_patricia_tree {
  lumo_patricia_node *head;
  uint16_t maxbits;
  int32_t num_active_node;
  uint64_t searches;
  uint64_t hits;
} lumo_patricia_tree;

typedef void (*lumo_patricia_free_fn)(void *data);
typedef void (*lumo_patricia_process_fn)(lumo_prefix *prefix, void *data);
typedef void (*lumo_patricia_walk_fn)(lumo_patricia_node *node, void *data, void *user);

/* Null for maxbits above 128 or no memory. */
LUMO_API lumo_patricia_tree *lumo_patricia_new(uint16_t maxbits);
LUMO_API void lumo_patricia_destroy(lumo_patricia_tree *tree, lumo_patricia_free_fn free_fn);
LUMO_API void lumo_Clear_Patricia(lumo_patricia_tree *tree, lumo_patricia_free_fn free_fn);
/* The node of exactly that prefix, inserted when missing; null for a bad
 * prefix (null, longer than the tree, unknown family) or no memory. */
LUMO_API lumo_patricia_node *lumo_patricia_lookup(lumo_patricia_tree *tree, lumo_prefix *prefix);
LUMO_API lumo_patricia_node *lumo_patricia_search_exact(lumo_patricia_tree *tree,
                                                        const lumo_prefix *prefix);
LUMO_API lumo_patricia_node *lumo_patricia_search_best2(lumo_patricia_tree *tree,
                                                        const lumo_prefix *prefix, int inclusive);
LUMO_API lumo_patricia_node *lumo_patricia_search_best(lumo_patricia_tree *tree,
                                                       const lumo_prefix *prefix);
/* The node's data is the caller's to free first. */
LUMO_API void lumo_patricia_remove(lumo_patricia_tree *tree, lumo_patricia_node *node);
LUMO_API void lumo_patricia_process(lumo_patricia_tree *tree, lumo_patricia_process_fn fn);
LUMO_API size_t lumo_patricia_walk_inorder(lumo_patricia_node *node, lumo_patricia_walk_fn fn,
                                           void *user);
LUMO_API size_t lumo_patricia_walk_tree(lumo_patricia_tree *tree, lumo_patricia_walk_fn fn,
                                        void *user);
LUMO_API lumo_patricia_tree *lumo_patricia_copy(lumo_patricia_tree *source);
LUMO_API lumo_prefix *lumo_prefix_copy(const lumo_prefix *prefix);
LUMO_API void lumo_Deref_Prefix(lumo_prefix *prefix);
/* Accessors. The fills refuse a bit length beyond maxbits with -1. */
LUMO_API uint16_t lumo_patricia_get_maxbits(const lumo_patricia_tree *tree);
LUMO_API void lumo_patricia_get_stats(const lumo_patricia_tree *tree, lumo_lookup_stats *out);
LUMO_API lumo_prefix *lumo_patricia_node_get_prefix(lumo_patricia_node *node);
LUMO_API void *lumo_patricia_node_get_data(lumo_patricia_node *node);
LUMO_API void lumo_patricia_node_set_data(lumo_patricia_node *node, void *data);
LUMO_API uint64_t lumo_patricia_node_get_value(const lumo_patricia_node *node);
LUMO_API void lumo_patricia_node_set_value(lumo_patricia_node *node, uint64_t value);
LUMO_API uint16_t lumo_prefix_get_family(const lumo_prefix *prefix);
LUMO_API int lumo_fill_prefix_v4(lumo_prefix *prefix, const uint8_t addr[4], int bits, int maxbits);
LUMO_API int lumo_fill_prefix_v6(lumo_prefix *prefix, const uint8_t addr[16], int bits, int maxbits);
LUMO_API int lumo_fill_prefix_mac(lumo_prefix *prefix, const uint8_t mac[6], int bits, int maxbits);

/* A pair of trees, IPv4 (32 bits) and IPv6 (128 bits). */
typedef struct lumo_ptree lumo_ptree;
LUMO_API lumo_ptree *lumo_ptree_create(void);
/* 0 stored; -1 prefix longer than the tree; -2 already present; -3 no
 * memory; -4 no trees. IPv6 when lumo_addr_is_ipv6. */
LUMO_API int lumo_ptree_insert(lumo_ptree *trees, const uint8_t addr[16], uint8_t bits,
                               uint64_t value);
/* 0 with the best match's value, -1 none, -2 no trees. */
LUMO_API int lumo_ptree_match_addr(lumo_ptree *trees, const uint8_t addr[16], uint64_t *value);
LUMO_API void lumo_ptree_release(lumo_ptree *trees);

/* ---- LRU caches and the address cache ------------------------------------ */

/* Kinds: 0 ookla, 1 bittorrent, 2 stun, 3 tls_cert, 4 mining, 5 msteams,
 * 6 fpc_dns, 7 signal. */
#define LUMO_NUM_LRU_CACHES 8

typedef struct lumo_lru_cache lumo_lru_cache;
typedef struct lumo_lru_cache_stats {
  uint64_t insertions;
  uint64_t searches;
  uint64_t found;
} lumo_lru_cache_stats;

/* A shared cache takes its own lock in every call; a private one is used by
 * its module's thread only. ttl 0: no expiry. */
LUMO_API lumo_lru_cache *lumo_lru_cache_init(uint32_t num_entries, uint32_t ttl, int shared);
LUMO_API void lumo_lru_cache_free(lumo_lru_cache *cache);
/* 1 with the value, 0 none (absent, evicted or stale). */
LUMO_API int lumo_lru_cache_find(lumo_lru_cache *cache, uint64_t key, uint16_t *value,
                                 int clear_on_hit, uint32_t now);
LUMO_API void lumo_lru_cache_add(lumo_lru_cache *cache, uint64_t key, uint16_t value, uint32_t now);
LUMO_API void lumo_lru_cache_get_stats(lumo_lru_cache *cache, lumo_lru_cache_stats *out);
LUMO_API int lumo_get_lru_cache_stats(lumo_global_context *ctx, lumo_detection_module *m, int kind,
                                      lumo_lru_cache_stats *out);
LUMO_API const char *lumo_lru_cache_type_name(int kind);

typedef struct lumo_address_cache lumo_address_cache;
typedef struct lumo_address_cache_entry {
  uint8_t addr[16]; /* IPv4 in the first 4 bytes, then zeros */
  char *hostname;   /* owned */
  uint32_t expire;  /* absolute seconds */
  struct lumo_address_cache_entry *next;
} lumo_address_cache_entry;

LUMO_API lumo_address_cache *lumo_address_cache_new(uint32_t max_entries);
LUMO_API void lumo_address_cache_free(lumo_address_cache *cache);
/* Borrowed until the next change of the cache; now 0 skips expiry. */
LUMO_API lumo_address_cache_entry *lumo_address_cache_find(lumo_address_cache *cache,
                                                           const uint8_t addr[16], uint32_t now);
/* 1 stored or refreshed, 0 not stored. now 0 = the current time. */
LUMO_API int lumo_address_cache_add(lumo_address_cache *cache, const uint8_t addr[16],
                                    const char *hostname, uint32_t now, uint32_t ttl);
LUMO_API uint32_t lumo_address_cache_purge_expired(lumo_address_cache *cache, uint32_t now);
/* Lines "HEX32<TAB>name<TAB>expire"; only valid host names are written.
 * 1 written, 0 when the file cannot be written. */
LUMO_API int lumo_address_cache_dump(lumo_address_cache *cache, const char *path, uint32_t now);
/* Entries added; malformed lines are skipped. */
LUMO_API int lumo_address_cache_restore(lumo_address_cache *cache, const char *path, uint32_t now);
LUMO_API int lumo_cache_dns_answer(lumo_detection_module *m, const uint8_t addr[16],
                                   const char *hostname, uint32_t now, uint32_t ttl);
LUMO_API lumo_address_cache_entry *lumo_module_address_cache_find(lumo_detection_module *m,
                                                                  const uint8_t addr[16]);
LUMO_API int lumo_module_address_cache_dump(lumo_detection_module *m, const char *path, uint32_t now);
LUMO_API int lumo_module_address_cache_restore(lumo_detection_module *m, const char *path,
                                               uint32_t now);
LUMO_API uint32_t lumo_module_address_cache_purge(lumo_detection_module *m, uint32_t now);

/* ---- configuration knobs -------------------------------------------------- */

typedef struct lumo_config lumo_config;

/* 0; -1 null argument; -2 no such knob; -3 bad value; -4 module finalised;
 * -5 refused by the knob's check or a configuration file nested too deep;
 * a configuration file's own error for "filename.config". */
LUMO_API int lumo_set_config(lumo_detection_module *m, const char *proto, const char *param,
                             const char *value);
LUMO_API int lumo_config_set_number(lumo_detection_module *m, const char *proto, const char *param,
                                    uint64_t value);
/* The value as text in buf (cut to size), or null. */
LUMO_API char *lumo_config_get(lumo_detection_module *m, const char *proto, const char *param,
                               char *buf, int size);
LUMO_API int lumo_config_dump(lumo_detection_module *m, FILE *out);
LUMO_API int lumo_set_default_config(lumo_config *cfg, uint16_t num_protocols);
/* Lines "PROTO,PARAM,VALUE" or "PARAM,VALUE". 0 at end of file, -2 for a
 * line with an empty field, or the first refused knob's code. */
LUMO_API int lumo_load_config_file(lumo_detection_module *m, FILE *in);
LUMO_API uint16_t lumo_risk_id_from_text(const char *text);
LUMO_API uint16_t lumo_proto_id_from_text(lumo_detection_module *m, const char *text);
/* Type operations of the knob table: set gives 0 or -3, get the buffer or null. */
LUMO_API int lumo_cfg_set_bool(lumo_detection_module *m, void *field, const char *value,
                               const char *min, const char *max, const char *proto,
                               const char *param);
LUMO_API int lumo_cfg_set_int(lumo_detection_module *m, void *field, const char *value,
                              const char *min, const char *max, const char *proto,
                              const char *param);
LUMO_API int lumo_cfg_set_proto_set(lumo_detection_module *m, void *field, const char *value,
                                    const char *min, const char *max, const char *proto,
                                    const char *param);
LUMO_API int lumo_cfg_set_file(lumo_detection_module *m, void *field, const char *value,
                               const char *min, const char *max, const char *proto,
                               const char *param);
LUMO_API int lumo_cfg_set_risk_set(lumo_detection_module *m, void *field, const char *value,
                                   const char *min, const char *max, const char *proto,
                                   const char *param);
LUMO_API char *lumo_cfg_get_int(lumo_detection_module *m, void *field, const char *proto, char *buf,
                                int size);
LUMO_API char *lumo_cfg_get_string(lumo_detection_module *m, void *field, const char *proto,
                                   char *buf, int size);
LUMO_API char *lumo_cfg_get_proto_bit(lumo_detection_module *m, void *field, const char *proto,
                                      char *buf, int size);
LUMO_API char *lumo_cfg_get_risk_bit(lumo_detection_module *m, void *field, const char *proto,
                                     char *buf, int size);
LUMO_API int lumo_cfg_check_lru_scope(lumo_detection_module *m, void *field, const char *proto,
                                      const char *param);

/* ---- key cache --------------------------------------------------------------- */

typedef struct lumo_key_cache lumo_key_cache;
LUMO_API lumo_key_cache *lumo_key_cache_new(uint32_t size);
/* 0 added or present (now the newest), 2 bad arguments, 4 no memory. */
LUMO_API int lumo_key_cache_add(lumo_key_cache *cache, const uint8_t *key, uint32_t length);
/* 1 present (now the newest), 0 absent, 2 bad arguments. */
LUMO_API int lumo_key_cache_contains(lumo_key_cache *cache, const uint8_t *key, uint32_t length);
/* 0 removed, 3 absent, 2 bad arguments. */
LUMO_API int lumo_key_cache_remove(lumo_key_cache *cache, const uint8_t *key, uint32_t length);
LUMO_API void lumo_key_cache_free(lumo_key_cache *cache);

/* ---- message digests ----------------------------------------------------------- */

typedef struct lumo_md5_ctx {
  uint32_t state[4];
  uint32_t count[2]; /* bits, low word first */
  uint8_t buffer[64];
} lumo_md5_ctx;

typedef struct lumo_sha1_ctx {
  uint32_t state[5];
  uint32_t count[2];
  uint8_t buffer[64];
} lumo_sha1_ctx;

typedef struct lumo_sha256_ctx {
  uint8_t data[64];
  uint32_t datalen;
  uint64_t bitlen;
  uint32_t state[8];
} lumo_sha256_ctx;

LUMO_API void lumo_md5_init(lumo_md5_ctx *ctx);
LUMO_API void lumo_md5_update(lumo_md5_ctx *ctx, const uint8_t *data, uint32_t length);
/* Writes the digest and clears the context. */
LUMO_API void lumo_md5_final(uint8_t digest[16], lumo_md5_ctx *ctx);
LUMO_API void lumo_sha1_init(lumo_sha1_ctx *ctx);
LUMO_API void lumo_sha1_update(lumo_sha1_ctx *ctx, const uint8_t *data, uint32_t length);
LUMO_API void lumo_sha1_final(uint8_t digest[20], lumo_sha1_ctx *ctx);
LUMO_API void lumo_sha256_init(lumo_sha256_ctx *ctx);
LUMO_API void lumo_sha256_update(lumo_sha256_ctx *ctx, const uint8_t *data, uint64_t length);
/* Context first; the context is not cleared. */
LUMO_API void lumo_sha256_final(lumo_sha256_ctx *ctx, uint8_t digest[32]);
LUMO_API void lumo_sha256(const uint8_t *data, uint64_t length, uint8_t digest[32]);
LUMO_API void lumo_md5(const uint8_t *data, uint32_t length, uint8_t digest[16]);

/* ---- hashes, CRCs and bit counts ----------------------------------------------- */

LUMO_API uint32_t lumo_djb2_hash(const uint8_t *data, uint32_t length);
LUMO_API uint64_t lumo_quick_hash(const uint8_t *data, uint32_t length);
LUMO_API uint32_t lumo_key_cache_hash(const uint8_t *data, uint32_t length);
LUMO_API uint32_t lumo_string_hash(const char *text);
LUMO_API uint32_t lumo_string_hash_reverse(const char *text);
LUMO_API uint32_t lumo_buffer_hash(const char *data, uint32_t length);
LUMO_API uint32_t lumo_murmurhash3_32(const void *data, uint32_t length, uint32_t seed);
LUMO_API uint32_t lumo_murmur_hash(const void *data, uint32_t length, uint32_t seed);
LUMO_API uint32_t lumo_murmur_hash_default(const void *data, uint32_t length);
LUMO_API uint32_t lumo_hash_pair64(uint64_t a, uint64_t b);
/* 16-bit CRCs in the low half of the result. */
LUMO_API uint32_t lumo_crc16_ccitt_false(const uint8_t *data, size_t length);
LUMO_API uint32_t lumo_crc16_xmodem(const uint8_t *data, size_t length);
LUMO_API uint32_t lumo_crc16_kermit(const uint8_t *data, size_t length);
LUMO_API uint32_t lumo_crc16_x25(const uint8_t *data, size_t length);
/* Continues from crc (0 for a first call). */
LUMO_API uint32_t lumo_crc32(const void *data, size_t length, uint32_t crc);

typedef struct lumo_popcount {
  uint64_t bits;
  uint64_t bytes;
} lumo_popcount;
LUMO_API int lumo_popcount_init(lumo_popcount *stats);
LUMO_API void lumo_popcount_add(lumo_popcount *stats, const uint8_t *data, uint32_t length);

/* ---- short-string compressor ---------------------------------------------------- */

/* Bytes written; size + 1 when the output does not fit. length 0 reads up to
 * the NUL. */
LUMO_API size_t lumo_compress_short(const char *in, size_t length, char *out, size_t size);
/* Characters written (NUL appended when there is room); size + 1 when they
 * do not fit; (size_t)-1 for input that ends inside a unit or is invalid. */
LUMO_API size_t lumo_decompress_short(const char *in, size_t length, char *out, size_t size);
/* The same with 0 for "does not fit" and errors. */
LUMO_API uint32_t lumo_compress_short_string(const char *in, uint32_t length, char *out,
                                             uint32_t size);
LUMO_API uint32_t lumo_decompress_short_string(const char *in, uint32_t length, char *out,
                                               uint32_t size);

/* ---- bitmaps and membership filters --------------------------------------------- */

typedef struct lumo_bitmap64 lumo_bitmap64;
typedef struct lumo_bitmap64_iterator lumo_bitmap64_iterator;
typedef struct lumo_filter lumo_filter;

LUMO_API lumo_bitmap64 *lumo_bitmap64_alloc(void);
LUMO_API void lumo_bitmap64_free(lumo_bitmap64 *b);
LUMO_API lumo_bitmap64 *lumo_bitmap64_copy(const lumo_bitmap64 *b);
LUMO_API uint64_t lumo_bitmap64_cardinality(const lumo_bitmap64 *b);
LUMO_API void lumo_bitmap64_set(lumo_bitmap64 *b, uint64_t value);
LUMO_API void lumo_bitmap64_unset(lumo_bitmap64 *b, uint64_t value);
LUMO_API int lumo_bitmap64_isset(const lumo_bitmap64 *b, uint64_t value);
LUMO_API int lumo_bitmap64_is_empty(const lumo_bitmap64 *b);
LUMO_API int lumo_bitmap64_optimize(lumo_bitmap64 *b);
LUMO_API void lumo_bitmap64_and_inplace(lumo_bitmap64 *a, const lumo_bitmap64 *b);
LUMO_API void lumo_bitmap64_andnot_inplace(lumo_bitmap64 *a, const lumo_bitmap64 *b);
LUMO_API void lumo_bitmap64_or_inplace(lumo_bitmap64 *a, const lumo_bitmap64 *b);
LUMO_API void lumo_bitmap64_xor_inplace(lumo_bitmap64 *a, const lumo_bitmap64 *b);
LUMO_API lumo_bitmap64 *lumo_bitmap64_and(const lumo_bitmap64 *a, const lumo_bitmap64 *b);
LUMO_API lumo_bitmap64 *lumo_bitmap64_or(const lumo_bitmap64 *a, const lumo_bitmap64 *b);
/* Portable 64-bit layout into a lumo_malloc'ed *out that the caller frees;
 * bytes written, 0 on failure. */
LUMO_API size_t lumo_bitmap64_serialize(const lumo_bitmap64 *b, uint8_t **out);
/* Null unless the bytes are exactly one valid bitmap of at most length bytes. */
LUMO_API lumo_bitmap64 *lumo_bitmap64_deserialize(const uint8_t *buf, size_t length);
LUMO_API lumo_bitmap64_iterator *lumo_bitmap64_iterator_new(const lumo_bitmap64 *b);
LUMO_API int lumo_bitmap64_iterator_next(lumo_bitmap64_iterator *it, uint64_t *value);
LUMO_API void lumo_bitmap64_iterator_free(lumo_bitmap64_iterator *it);

LUMO_API lumo_filter *lumo_filter_alloc(void);
LUMO_API int lumo_filter_add(lumo_filter *f, uint32_t value);
LUMO_API int lumo_filter_add_string(lumo_filter *f, const char *text);
LUMO_API int lumo_filter_contains(const lumo_filter *f, uint32_t value);
LUMO_API int lumo_filter_contains_string(const lumo_filter *f, const char *text);
LUMO_API size_t lumo_filter_size(const lumo_filter *f);
LUMO_API uint64_t lumo_filter_cardinality(const lumo_filter *f);
LUMO_API void lumo_filter_free(lumo_filter *f);

/* Host name and address pairs seen in DNS answers, in two generations. */
LUMO_API uint32_t lumo_dns_pair_key(lumo_detection_module *m, const uint8_t addr[16],
                                    const char *hostname);
LUMO_API int lumo_dns_filter_add(lumo_detection_module *m, const uint8_t addr[16],
                                 const char *hostname);
LUMO_API int lumo_dns_filter_contains(lumo_detection_module *m, const uint8_t addr[16],
                                      const char *hostname);
LUMO_API void lumo_dns_filter_rotate(lumo_detection_module *m);
LUMO_API void lumo_dns_filter_enable(lumo_detection_module *m);

/* ---- domain lists and public suffixes --------------------------------------------- */

LUMO_API lumo_str_hash **lumo_str_hash_new(void);
LUMO_API void lumo_str_hash_destroy(lumo_str_hash **handle);
LUMO_API size_t lumo_domain_list_size(lumo_str_hash **handle);
LUMO_API int lumo_domain_list_add(lumo_detection_module *m, lumo_str_hash **handle, uint64_t value,
                                  const char *hostname);
LUMO_API int lumo_domain_list_load(lumo_detection_module *m, lumo_str_hash **handle, uint64_t value,
                                   const char *path);
LUMO_API int lumo_domain_list_find(lumo_detection_module *m, lumo_str_hash **handle, uint64_t *value,
                                   const char *hostname);
/* 0; -1 null argument; -2 file not readable; -3 table not created. */
LUMO_API int lumo_load_public_suffixes(lumo_detection_module *m, const char *path);
LUMO_API const char *lumo_public_suffix(lumo_detection_module *m, const char *hostname,
                                        uint16_t *suffix_id);
LUMO_API const char *lumo_get_host_domain(lumo_detection_module *m, const char *hostname);
/* Compact key of a host name for the domain lists; its length, 0 when the
 * name does not fit. */
LUMO_API int lumo_domain_key(lumo_detection_module *m, const char *hostname, uint8_t *out,
                             size_t size);

/* ---- geolocation --------------------------------------------------------------------- */

/* No database reader is built in: loading gives -3, every lookup -2. */
LUMO_API int lumo_geo_load(lumo_detection_module *m, const char *city_path, const char *asn_path);
LUMO_API int lumo_geo_lookup(lumo_detection_module *m, const char *ip, char *country,
                             uint8_t country_len, char *continent, uint8_t continent_len,
                             char *city, uint8_t city_len);
LUMO_API int lumo_geo_lookup_country(lumo_detection_module *m, const char *ip, char *country,
                                     uint8_t country_len);
LUMO_API int lumo_geo_lookup_city(lumo_detection_module *m, const char *ip, char *city,
                                  uint8_t city_len);
LUMO_API int lumo_geo_lookup_asn(lumo_detection_module *m, const char *ip, uint32_t *asn,
                                 char *name, uint8_t name_len);
LUMO_API void lumo_geo_release(lumo_detection_module *m);

/* ---- text, number and address utilities --------------------------------------------- */

/* Flags of lumo_flow_set_host_name. */
#define LUMO_HOSTNAME_LOWER 0x01
#define LUMO_HOSTNAME_PRINTABLE 0x02
#define LUMO_HOSTNAME_TRIM 0x04
#define LUMO_HOSTNAME_STRIP_PORT 0x08

LUMO_API char *lumo_flow_set_host_name(lumo_flow_struct *flow, const char *text, size_t length,
                                       int flags);
LUMO_API char *lumo_flow_set_user_agent(lumo_flow_struct *flow, const char *text, size_t length);

LUMO_API char *lumo_strnstr(const char *haystack, const char *needle, size_t max);
LUMO_API char *lumo_strncasestr(const char *haystack, const char *needle, size_t max);
LUMO_API int lumo_bytes_start_with(const uint8_t *buffer, size_t length, const char *prefix,
                                   size_t prefix_length);
LUMO_API int lumo_str_ends_with(lumo_detection_module *m, const char *text, const char *suffix);
LUMO_API int lumo_has_suffix(const char *text, const char *suffix);
LUMO_API void *lumo_memrchr(const void *buffer, int byte, size_t length);
LUMO_API const char *lumo_strrstr(const char *text, const char *pattern);
LUMO_API int lumo_is_printable_buffer(const uint8_t *buffer, size_t length);
LUMO_API int lumo_sanitize_printable(char *buffer, size_t length, char *first_bad);
LUMO_API int lumo_is_valid_hostname(const char *text, size_t length);
LUMO_API float lumo_shannon_entropy(const uint8_t *buffer, size_t length);
LUMO_API long long lumo_strtonum(const char *text, long long min, long long max,
                                 const char **error, int base);
LUMO_API uint32_t lumo_next_pow2(uint32_t value);
LUMO_API uint16_t lumo_ip_checksum(const void *words, size_t length);
LUMO_API char *lumo_ipv4_to_str(uint32_t addr, char *buffer, size_t size);
LUMO_API char *lumo_ipv6_to_str(const uint8_t addr[16], char *buffer, size_t size);
LUMO_API int lumo_addr_is_ipv6(const uint8_t addr[16]);
LUMO_API char *lumo_addr_to_str(const uint8_t addr[16], char *buffer, size_t size);
LUMO_API int lumo_str_to_addr(const char *text, uint8_t addr[16]);
LUMO_API uint64_t lumo_htonll(uint64_t value);
LUMO_API uint64_t lumo_ntohll(uint64_t value);
LUMO_API int lumo_snprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
LUMO_API int lumo_vsnprintf(char *buffer, size_t size, const char *format, va_list ap);
LUMO_API struct tm *lumo_gmtime_r(const time_t *time, struct tm *out);
LUMO_API char *lumo_ntp_timestamp_text(uint64_t ntp, char *buffer, size_t size);
LUMO_API char *lumo_media_types_text(char *buffer, size_t size, uint8_t flags);

LUMO_API char *lumo_protocol_pair_to_id_string(lumo_detection_module *m, lumo_protocol_pair pair,
                                               char *buf, unsigned int len);
LUMO_API const char *lumo_get_proto_name(lumo_detection_module *m, uint16_t id);
LUMO_API int lumo_is_valid_protocol_id(lumo_detection_module *m, uint16_t id);
LUMO_API int lumo_is_encrypted_protocol(lumo_detection_module *m, lumo_protocol_pair pair);
/* Packed pairs: application << 16 | master. */
LUMO_API int lumo_pair_contains(uint32_t pair, uint16_t id);
LUMO_API int lumo_pair_is_unknown(uint32_t pair);
LUMO_API uint16_t lumo_pair_upper(uint32_t pair);
LUMO_API uint16_t lumo_pair_high(uint32_t pair);
LUMO_API int lumo_pair_matches(uint32_t pair, uint32_t other, int exact);
LUMO_API int lumo_proto_has_flag4(lumo_detection_module *m, uint16_t id);
LUMO_API const char *lumo_transport_name(int transport_class);
LUMO_API int lumo_is_cloud_provider(uint16_t id);
/* Kinds 0-4 the automata of lumo_get_automa_stats, 5 the malicious JA4
 * list, 6 the malicious certificate list. */
LUMO_API int lumo_automaton_stats(lumo_detection_module *m, int kind, lumo_lookup_stats *out);
LUMO_API int lumo_is_trusted_issuer_dn(lumo_detection_module *m, const char *text);

/* Entry kinds of lumo_check_exception_list. */
#define LUMO_EXCEPTION_HOST 0
#define LUMO_EXCEPTION_ISSUER 1
#define LUMO_EXCEPTION_IPV4 2
typedef struct lumo_exception_entry {
  uint32_t kind;
  const char *text; /* host name or issuer */
  uint32_t ipv4;    /* network order */
} lumo_exception_entry;
LUMO_API int lumo_check_exception_list(lumo_detection_module *m, uint32_t count,
                                       const lumo_exception_entry *entries);

LUMO_API void *lumo_memmem(const void *haystack, size_t hlen, const void *needle, size_t nlen);
LUMO_API size_t lumo_strlcpy(char *dst, const char *src, size_t dst_size, size_t src_length);
LUMO_API int lumo_strncasecmp(const char *a, const char *b, size_t n);
LUMO_API char *lumo_strndup(const char *bytes, size_t length);
LUMO_API const char *lumo_trim_spaces(const char *text, int *length);
LUMO_API void lumo_fill_random(uint8_t *buffer, size_t length);
LUMO_API int lumo_ipv4_prefix_match(uint32_t a, uint32_t b, int prefix_length);
LUMO_API int lumo_ipv4_either_in_prefix(uint32_t x, uint32_t y, uint32_t network,
                                        int prefix_length);
LUMO_API uint32_t lumo_get_proto_qoe(lumo_detection_module *m, uint16_t id);
LUMO_API int lumo_proto_is_master_kind(lumo_detection_module *m, uint16_t id);
LUMO_API int lumo_normalize_protocol_pair(lumo_detection_module *m, lumo_protocol_pair *pair);
LUMO_API int lumo_proto_result_is_set(lumo_proto_result result);
LUMO_API int lumo_compare_count_desc(const void *a, const void *b);
LUMO_API int lumo_risk_exception_host_match(lumo_detection_module *m, lumo_flow_struct *flow,
                                            const char *hostname);
LUMO_API void lumo_risk_exception_address(lumo_detection_module *m, lumo_flow_struct *flow,
                                          const uint8_t addr[16]);

#ifdef __cplusplus
}
#endif

#include "lumo_detection.h"
#include "lumo_text.h"
#include "lumo_analytics.h"
#include "lumo_web.h"

#endif
