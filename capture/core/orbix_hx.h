/* Flow table of liborbix: groups the packets one thread hands it into
 * bidirectional flows, counts both directions, expires flows on idle time,
 * lifetime and slice time, and hands them to the user's callbacks.
 *
 * A table is not thread-safe: every call on one table comes from the thread
 * that feeds it. Flows handed to an expiry callback belong to the callee,
 * which releases them (orbix_hx_flow_release) or passes them on to the
 * exporter. Records passed to callbacks are valid only during the call. */
#ifndef ORBIX_HX_H
#define ORBIX_HX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct orbix_pkthdr;
struct lumo_flow_struct;
struct lumo_detection_module;
typedef struct orbix_hx_table orbix_hx_table;
typedef struct orbix_hx_flow orbix_hx_flow;

/* Table flags (orbix_hx_create_table). */
#define ORBIX_HX_FLAG_L7 0x01u
#define ORBIX_HX_FLAG_L7_EXTRA_DISSECTION 0x02u
#define ORBIX_HX_FLAG_TUNNELS 0x04u
#define ORBIX_HX_FLAG_IGNORE_HASH 0x08u
#define ORBIX_HX_FLAG_IGNORE_VLAN 0x10u
#define ORBIX_HX_FLAG_NO_L7_GUESS 0x20u
#define ORBIX_HX_FLAG_USE_MAC 0x40u

/* Flow actions and packet verdicts. */
#define ORBIX_HX_ACTION_DEFAULT 0
#define ORBIX_HX_ACTION_FORWARD 1
#define ORBIX_HX_ACTION_DISCARD 2
#define ORBIX_HX_ACTION_USER_1 3
#define ORBIX_HX_ACTION_USER_2 4
#define ORBIX_HX_ACTION_SLICE 5

/* Why a flow left the table (0 while it is live). */
#define ORBIX_HX_END_NONE 0u
#define ORBIX_HX_END_IDLE 1u
#define ORBIX_HX_END_LIFETIME 2u
#define ORBIX_HX_END_FLUSHED 4u
#define ORBIX_HX_END_SLICE 5u

/* Tunnel types. */
#define ORBIX_HX_TUNNEL_NONE 0u
#define ORBIX_HX_TUNNEL_GTP 1u
#define ORBIX_HX_TUNNEL_CAPWAP 2u
#define ORBIX_HX_TUNNEL_L2TP 4u
#define ORBIX_HX_TUNNEL_VXLAN 5u

/* Flow flags. */
#define ORBIX_HX_FLOW_GUESSED 0x01u

/* Largest wire length the table accounts; longer packets are not processed. */
#define ORBIX_HX_MAX_WIRE_LEN 16384u

/* What the caller passes with each packet (never NULL). A non-zero hash
 * must be equal for both directions of a flow; 0 lets the table hash. */
typedef struct orbix_hx_ext_info {
  uint32_t hash;
  uint16_t device_id;
  uint8_t port;
} orbix_hx_ext_info;

typedef struct orbix_hx_time {
  uint64_t seconds;
  uint64_t microseconds;
} orbix_hx_time;

/* Addresses and ports in host byte order; IPv6 addresses as on the wire.
 * "Source" is the sender of the flow's first packet. ICMP and ICMPv6 flows
 * have source port 0 and destination port type << 8 | code. */
typedef struct orbix_hx_flow_key {
  uint8_t src_mac[6];
  uint8_t dst_mac[6];
  uint8_t src_ip[16]; /* IPv4: a host-order u32 in the first 4 bytes */
  uint8_t dst_ip[16];
  uint8_t ip_version;
  uint8_t l4_proto;
  uint16_t src_port;
  uint16_t dst_port;
  uint16_t vlan_id;
} orbix_hx_flow_key;

/* One direction: 0 = packets from the source, 1 = the reverse. */
typedef struct orbix_hx_flow_dir {
  uint64_t packets;
  uint64_t bytes;
  orbix_hx_time first_seen;
  orbix_hx_time last_seen;
  uint8_t tcp_flags; /* OR of every packet's flags */
  uint8_t port;      /* last non-zero capture port */
  uint16_t device_id; /* last non-zero capture device */
} orbix_hx_flow_dir;

typedef struct orbix_hx_flow_value {
  orbix_hx_flow_dir dir[2];
  uint16_t master_protocol;
  uint16_t app_protocol;
  uint32_t category;
  uint32_t tunnel_type;
  uint32_t tunnel_id; /* L2TP tunnel id or VXLAN VNI */
  /* L7 metadata, owned by the flow: host name (HTTP, TLS, DNS) and URL path
   * (HTTP), certificate fingerprint (TLS, 20 bytes) or reply code << 16 |
   * query type (DNS, held in the word itself). */
  void *l7_meta_1;
  void *l7_meta_2;
  uint16_t http_response_code;
  uint8_t icmp_type; /* last non-zero ICMP type and code */
  uint8_t icmp_code;
} orbix_hx_flow_value;

typedef struct orbix_hx_list_node {
  orbix_hx_flow *owner;
  struct orbix_hx_list_node *prev;
  struct orbix_hx_list_node *next;
} orbix_hx_list_node;

/* A list of flows linked through their nodes; a flow is in one list at a
 * time (its hash table's LRU list, an expired list or the export queue). */
typedef struct orbix_hx_flow_list {
  uint32_t count;
  orbix_hx_list_node *head;
  orbix_hx_list_node *tail;
} orbix_hx_flow_list;

struct orbix_hx_fragment_slot;

struct orbix_hx_flow {
  orbix_hx_flow *next; /* same hash bucket */
  orbix_hx_flow_key key;
  uint32_t bucket;
  uint32_t refcount;
  orbix_hx_flow *parent; /* set only in a slice record */
  uint64_t id;
  struct orbix_hx_fragment_slot *fragment_slot;
  struct lumo_flow_struct *l7_state;
  uint32_t l7_done;
  uint8_t action;
  orbix_hx_list_node node;
  uint32_t slice_start;
  orbix_hx_flow_value value;
  uint32_t end_reason;
  uint32_t flags;
  void *user_metadata; /* the bytes that follow the record, or NULL */
};

/* The packet being processed, as the per-packet and L7-detected callbacks
 * see it. Valid only during the call. */
typedef struct orbix_hx_packet_info {
  const struct orbix_pkthdr *header;
  const orbix_hx_ext_info *ext;
  uint32_t direction;
  uint8_t verdict;
  uint16_t vlan_id;
  uint8_t l4_proto;
  uint16_t l4_payload_len;
  const uint8_t *ip_header;
  const uint8_t *l4_header;
  const uint8_t *l4_payload;
  uint32_t tunnel_type;
  uint32_t tunnel_id;
  uint32_t address_sum;
  uint32_t hash;
  uint32_t bucket;
  uint16_t ethertype;
  uint16_t ip_bytes; /* what the flow's byte counters add */
  uint16_t l2_offset;
  uint16_t l3_offset;
  uint16_t l4_offset;
  uint16_t payload_offset;
  uint8_t ip_version;
  uint16_t l4_len;
  uint8_t ipv4_flags;
  uint8_t tcp_flags;
  uint8_t icmp_type;
  uint8_t icmp_code;
  const uint8_t *packet;
  const uint8_t *eth_header; /* NULL when the frame has none */
  uint32_t ipv4_src;
  uint32_t ipv4_dst;
  uint16_t src_port;
  uint16_t dst_port;
} orbix_hx_packet_info;

typedef struct orbix_hx_table_stats {
  uint64_t active_flows;
  uint64_t flows_created;
  uint64_t flows_refused;       /* entry limit reached or insertion refused */
  uint64_t flows_not_allocated; /* no memory */
  uint64_t packets_not_processed; /* malformed, not IP, oversized, fragments */
  uint64_t longest_chain;       /* filled by orbix_hx_get_stats */
  uint64_t packets;
  uint64_t bytes; /* wire length + 24 per packet */
} orbix_hx_table_stats;

/* Exporter counters: flows in the current batch, exported, dropped. */
typedef struct orbix_hx_export_counters {
  uint32_t batch_flows;
  uint32_t exported_flows;
  uint32_t dropped_flows;
} orbix_hx_export_counters;

/* A rule-array set. Protocol arrays hold n x n entries (n the power of two
 * not below the DPI library's protocol count, shift = log2 n): a single
 * protocol id x at x, a master.app pair at app | master << shift. */
typedef struct orbix_hx_rules {
  uint32_t protocol_len;
  uint32_t category_count;
  uint8_t *protocol_filter;
  uint8_t *category_filter;
  uint8_t default_shunt; /* packets over both directions, 0 = none */
  uint8_t tcp_shunt;
  uint8_t udp_shunt;
  uint8_t *protocol_shunt;
  uint8_t *category_shunt;
  uint8_t shift;
} orbix_hx_rules;

typedef void (*orbix_hx_flow_cb)(orbix_hx_flow *flow, void *user);
typedef orbix_hx_flow_cb orbix_hx_flow_expired_cb;
typedef void (*orbix_hx_flow_list_cb)(orbix_hx_flow_list *list, void *user);
/* Per-packet and L7-detected callbacks; packet and info are NULL when a
 * flow's classification is settled at its expiry. */
typedef void (*orbix_hx_packet_cb)(const uint8_t *packet, const orbix_hx_packet_info *info, orbix_hx_flow *flow,
                                   void *user);
typedef orbix_hx_packet_cb orbix_hx_l7_detected_cb;

/* ---- Table ---- */

/* 0 selects the defaults: 512000 flows, 30 s idle, 120 s lifetime. NULL
 * with errno ENOMEM when memory runs out, EINVAL when L7 is asked for and
 * the DPI library cannot be had. */
orbix_hx_table *orbix_hx_create_table(uint32_t flags, uint32_t max_flows, uint32_t idle_timeout,
                                      uint32_t lifetime_timeout, uint16_t user_metadata_size);
void orbix_hx_destroy_table(orbix_hx_table *table);
/* Returns the packet's verdict (an action). */
uint8_t orbix_hx_process(orbix_hx_table *table, const uint8_t *packet, const struct orbix_pkthdr *header,
                         const orbix_hx_ext_info *ext);
/* 1 after walking the tables, 0 when the second was already walked idle
 * and only the export queue was drained. */
int orbix_hx_housekeeping(orbix_hx_table *table, uint32_t now_seconds);
/* Expires every flow (end reason flushed) and delivers them. */
void orbix_hx_flush(orbix_hx_table *table);

void orbix_hx_set_new_flow_callback(orbix_hx_table *table, orbix_hx_flow_cb cb, void *user);
void orbix_hx_set_flow_expired_callback(orbix_hx_table *table, orbix_hx_flow_expired_cb cb, void *user);
/* The callee takes the flows with orbix_hx_flow_list_get_next; flows it
 * leaves in the list are released by the table when it returns. */
void orbix_hx_set_flow_list_expired_callback(orbix_hx_table *table, orbix_hx_flow_list_cb cb, void *user);
void orbix_hx_set_flow_packet_callback(orbix_hx_table *table, orbix_hx_packet_cb cb, void *user);
void orbix_hx_set_l7_detected_callback(orbix_hx_table *table, orbix_hx_l7_detected_cb cb, void *user);

void orbix_hx_set_flow_slice_timeout(orbix_hx_table *table, uint32_t seconds);
void orbix_hx_set_default_action(orbix_hx_table *table, uint8_t action);
int orbix_hx_set_l7_handle(orbix_hx_table *table, struct lumo_detection_module *module);
struct lumo_detection_module *orbix_hx_get_l7_handle(orbix_hx_table *table);

/* Borrowed: valid while the table lives. */
orbix_hx_table_stats *orbix_hx_get_stats(orbix_hx_table *table);
void orbix_hx_add_active_flows(orbix_hx_table *table, uint32_t n);
void orbix_hx_sub_active_flows(orbix_hx_table *table, uint32_t n);

/* ---- L7 and rules (the DPI library is bound at run time) ---- */

/* The binding is process-wide and tried once: 1 bound, -1 failed. */
const char *orbix_hx_l7_default_library_path(void);
int orbix_hx_l7_load_library(const char *path);
/* Binds LUMO_LIB_PATH, else the default path: 1 when bound, else 0. */
int orbix_hx_l7_available(void);
int orbix_hx_l7_require(void);
/* A new detection module, NULL on failure or another API revision. */
struct lumo_detection_module *orbix_hx_l7_init(int guess);
void orbix_hx_l7_exit(struct lumo_detection_module *module);
uint32_t orbix_hx_l7_num_categories(void);
int orbix_hx_l7_category_by_name(struct lumo_detection_module *module, const char *name);
char *orbix_hx_l7_category_name(struct lumo_detection_module *module, uint32_t id, char *buf, size_t size);
/* The name of a protocol pair (app << 16 | master); "Unknown" without a
 * DPI module. */
const char *orbix_hx_l7_protocol2name(struct lumo_detection_module *module, uint32_t pair, char *buf,
                                      size_t size);
const char *orbix_hx_protocol_name(orbix_hx_table *table, uint32_t pair, char *buf, size_t size);
int orbix_hx_protocol_by_name(orbix_hx_table *table, const char *name);
char *orbix_hx_category_name(orbix_hx_table *table, uint32_t id, char *buf, size_t size);
int orbix_hx_category_by_name(orbix_hx_table *table, const char *name);

int orbix_hx_resize_l7_arrays(orbix_hx_table *table);
int orbix_hx_load_custom_protocols(orbix_hx_table *table, const char *path);
int orbix_hx_load_categories_file(orbix_hx_table *table, const char *path);
int orbix_hx_load_rules_file(orbix_hx_table *table, const char *path);
/* Into a set of the caller's ([global] entries are ignored); free it with
 * orbix_hx_rules_free. */
int orbix_hx_load_rules_file_into(orbix_hx_table *table, const char *path, orbix_hx_rules *set);
void orbix_hx_rules_free(orbix_hx_rules *set);
void orbix_hx_set_filter_protocol(orbix_hx_table *table, const char *name, uint8_t action);
void orbix_hx_set_shunt_protocol(orbix_hx_table *table, const char *name, uint8_t packets);
void orbix_hx_set_filter_category(orbix_hx_table *table, const char *name, uint8_t action);
void orbix_hx_set_shunt_category(orbix_hx_table *table, const char *name, uint8_t packets);
void orbix_hx_rules_set_filter_protocol(orbix_hx_table *table, orbix_hx_rules *set, const char *name,
                                        uint8_t action);
void orbix_hx_rules_set_shunt_protocol(orbix_hx_table *table, orbix_hx_rules *set, const char *name,
                                       uint8_t packets);
void orbix_hx_rules_set_filter_category(orbix_hx_table *table, orbix_hx_rules *set, const char *name,
                                        uint8_t action);
void orbix_hx_rules_set_shunt_category(orbix_hx_table *table, orbix_hx_rules *set, const char *name,
                                       uint8_t packets);
void orbix_hx_set_filter_all_protocols(orbix_hx_table *table, uint8_t action);
void orbix_hx_set_filter_all_categories(orbix_hx_table *table, uint8_t action);
void orbix_hx_set_verbose(void);
typedef void (*orbix_hx_ini_evaluator)(const char *section, const char *key, const char *value,
                                       orbix_hx_table *table, orbix_hx_rules *set);
int orbix_hx_read_ini_file(const char *path, orbix_hx_ini_evaluator evaluator, orbix_hx_table *table,
                           orbix_hx_rules *set);
void orbix_hx_rules_eval_entry(const char *section, const char *key, const char *value, orbix_hx_table *table,
                               orbix_hx_rules *set);

/* ---- Flows ---- */

void orbix_hx_flow_release(orbix_hx_flow *flow);
void orbix_hx_flow_unref(orbix_hx_flow *flow);
uint64_t orbix_hx_flow_get_id(const orbix_hx_flow *flow);
orbix_hx_flow_key *orbix_hx_flow_get_key(orbix_hx_flow *flow);
orbix_hx_flow_value *orbix_hx_flow_get_value(orbix_hx_flow *flow);
struct lumo_flow_struct *orbix_hx_flow_get_l7_handle(orbix_hx_flow *flow);
void orbix_hx_flow_set_action(orbix_hx_flow *flow, uint8_t action);
uint8_t orbix_hx_flow_get_action(const orbix_hx_flow *flow);
uint32_t orbix_hx_flow_get_refcount(const orbix_hx_flow *flow);
/* "[TCP] a:p <-> b:q [..bytes][..pkts][vlan v][TCP flags: f/g][duration: d sec][L7]" */
char *orbix_hx_flow_to_string(const orbix_hx_flow *flow, char *buf, size_t size,
                              struct lumo_detection_module *module);
void orbix_hx_dump_flows(orbix_hx_flow_list *list, struct lumo_detection_module *module);

/* Takes the flow at the head of a list (NULL when empty); the caller owns it. */
orbix_hx_flow *orbix_hx_flow_list_get_next(orbix_hx_flow_list *list);
orbix_hx_flow *orbix_hx_flow_list_pop(orbix_hx_flow_list *list);
void orbix_hx_flow_list_free(orbix_hx_flow_list *list);

/* ---- Export ---- */

/* Stores the endpoints (comma-separated) and the collector's CURVE public
 * key (40 Z85 characters; without one nothing is exported), then starts. */
void orbix_hx_export_configure(orbix_hx_table *table, const char *endpoints, const char *server_public_key,
                               int connect, int flag, int json);
void orbix_hx_export_start(orbix_hx_table *table);
/* A flow-expired callback (user = the table): queues the flow, sends
 * batches of 16. */
void orbix_hx_export_expired_flow(orbix_hx_flow *flow, void *table);
void orbix_hx_export_enqueue(orbix_hx_table *table, orbix_hx_flow *flow);
int orbix_hx_export_drain(orbix_hx_table *table, int force);
void orbix_hx_export_flow_record(orbix_hx_table *table, orbix_hx_flow *flow);
void orbix_hx_export_flush(orbix_hx_table *table);
void orbix_hx_export_stop(orbix_hx_table *table);
/* The statistics event; may be called from another thread than the
 * table's. */
void orbix_hx_export_stats(orbix_hx_table *table, const char *if_name, uint32_t link_speed_mbps,
                           const char *if_address, const char *probe_address);
void orbix_hx_get_export_stats(orbix_hx_table *table, orbix_hx_export_counters *out);
int orbix_hx_zmq_load(void);

/* ---- Utilities ---- */

uint32_t orbix_hx_format_version(char *buf);
uint32_t orbix_hx_version(char *buf);
uint32_t orbix_hx_api_version(void);
uint64_t orbix_hx_timeval_to_ms(orbix_hx_time t);
uint64_t orbix_hx_now_ms(void);
orbix_hx_time orbix_hx_timeval_latest(orbix_hx_time a, orbix_hx_time b);
char *orbix_hx_mac_to_string(const uint8_t mac[6], char *buf);
/* Writes backwards from the end of buf; returns where the text begins. */
char *orbix_hx_ipv4_to_string(uint32_t addr, char *buf, size_t size);
char *orbix_hx_ipv6_to_string(const uint8_t addr[16], char *buf, size_t size);
/* The text of a number without a name lives in a per-thread buffer that
 * the thread's next such call overwrites. */
const char *orbix_hx_l4_proto_name(uint8_t proto);
uint32_t orbix_hx_next_pow2(uint32_t v);
char *orbix_hx_trim(char *text);
void orbix_hx_to_lower(char *text);
void orbix_hx_cut_line_end(char *text);
/* Lower-cases the text in place; unknown names give 0. */
uint8_t orbix_hx_action_from_name(char *text);

#ifdef __cplusplus
}
#endif

#endif
