// Records and helpers shared by the flow table's files. Everything here is
// touched only by the thread that owns the table.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "lumo.h"
#include "orbix.h"
#include "orbix_hx.h"

struct orbix_hx_hash_table {
  orbix_hx_flow **buckets;
  uint32_t bucket_count; /* a power of two */
  uint32_t bucket_mask;
  uint32_t entry_limit;
  uint32_t entry_count;
  uint32_t idle_timeout;
  uint32_t slice_timeout; /* 0 = off */
  uint32_t lru_deadline;  /* second after which a hit moves a flow to the LRU head */
  uint32_t walk_cursor;
  uint32_t walk_step;
  uint32_t longest_chain;
  uint32_t ignore_vlan;
  uint32_t use_mac;
  uint32_t seed; /* keys the packet hash, so outsiders cannot aim at one chain */
  orbix_hx_flow_list lru;
  orbix_hx_flow_list expired;
};

struct orbix_hx_fragment_slot {
  uint32_t key;
  uint16_t ip_id;
  uint32_t in_use;
  uint64_t expiry; /* live while the current second is below it; 64 bits, so 2 s past the last second fit */
  uint64_t flow_id;
  uint32_t bytes;
  uint32_t packets;
  orbix_hx_flow *flow; /* flow->fragment_slot points back while set */
};

struct orbix_hx_fragment_table {
  uint32_t slot_count;
  uint32_t slot_mask;
  orbix_hx_fragment_slot *slots;
};

/* One ZeroMQ socket with its texts. Opening, closing and every send hold
 * the lock, so the statistics record sent from another thread never meets
 * a half-open socket or interleaves with a batch. */
struct orbix_hx_zmq_endpoint {
  uint8_t connect; /* 1 connect to the endpoints, 0 bind them */
  uint8_t flag;    /* stored, not used */
  uint32_t counter; /* messages sent; atomic */
  pthread_mutex_t lock;
  char *endpoints;
  void *context;
  void *socket;
  char *server_key;
  uint32_t subscriptions; /* topics the collectors subscribed to */
};

struct orbix_hx_exporter {
  uint8_t started; /* atomic */
  uint8_t serializer_ready;
  uint32_t format; /* 1 TLV, 2 JSON */
  orbix_hx_flow_list queue;
  uint64_t last_drain_ms;
  uint32_t budget;
  uint64_t last_start_ms; /* last attempt to start, for the once-a-second retry */
  uint8_t start_failed;   /* the configuration cannot work: no retry */
  orbix_hx_zmq_endpoint zmq;
  lumo_serializer serializer;
  uint32_t batch;
  uint32_t exported; /* atomic */
  uint32_t dropped;  /* atomic */
  uint32_t events_dropped; /* statistics events nobody took; atomic */
  uint64_t last_stats_ms;
  uint64_t last_stats_packets;
  uint64_t last_stats_bytes;
};

struct orbix_hx_table {
  orbix_hx_hash_table *v4;
  orbix_hx_hash_table *v6;
  orbix_hx_fragment_table *fragments;
  uint32_t flags;
  orbix_hx_table_stats stats;
  lumo_detection_module *dpi;
  uint16_t l7_min_packets_tcp;
  uint16_t l7_min_packets_other;
  uint8_t extra_dissection;
  uint8_t default_action;
  orbix_hx_rules rules;
  uint64_t next_flow_id;
  orbix_hx_flow_list gathered;
  orbix_hx_flow_cb new_flow_cb;
  orbix_hx_flow_cb flow_expired_cb;
  orbix_hx_flow_list_cb flow_list_expired_cb;
  orbix_hx_packet_cb packet_cb;
  orbix_hx_packet_cb l7_detected_cb;
  void *new_flow_user;
  void *flow_expired_user;
  void *flow_list_expired_user;
  void *packet_user;
  void *l7_detected_user;
  uint32_t housekeeping_countdown;
  uint32_t last_idle_second;
  uint32_t idle_timeout;
  uint32_t lifetime_timeout;
  uint32_t slice_timeout;
  uint16_t user_metadata_size;
  uint8_t owns_dpi;
  uint8_t protocol_shift;
  orbix_hx_packet_info pkt;
  orbix_hx_flow *current_flow;
  orbix_hx_fragment_slot *current_fragment;
  orbix_hx_exporter exporter;
};

namespace hx {

constexpr uint32_t kHousekeepingEvery = 1000000;

// A packet's time as the table keeps it: unsigned 32-bit seconds, to 2106.
// Readers that widen a record's 32-bit second as signed hand over times past
// 2038 as huge 64-bit values, which would never compare as idle.
inline orbix_hx_time packet_time(const orbix_pkthdr *h) {
  return {static_cast<uint32_t>(h->ts.tv_sec), h->ts.tv_usec};
}

// Lists (hx_flow.cpp).
void list_append(orbix_hx_flow_list *l, orbix_hx_flow *f);
void list_push_head(orbix_hx_flow_list *l, orbix_hx_flow *f);
void list_unlink(orbix_hx_flow_list *l, orbix_hx_flow *f);
void list_move_to_head(orbix_hx_flow_list *l, orbix_hx_flow *f);
void list_move_to_tail(orbix_hx_flow_list *l, orbix_hx_flow *f);
void list_append_list(orbix_hx_flow_list *dst, orbix_hx_flow_list *src);

// Flow records (hx_flow.cpp).
orbix_hx_flow *flow_new(const orbix_hx_packet_info *p, lumo_detection_module *dpi, uint16_t user_size);
orbix_hx_flow *flow_clone_slice(orbix_hx_flow *f);
void flow_reset_counters(orbix_hx_flow *f);
inline uint32_t flow_packets(const orbix_hx_flow *f) {
  return static_cast<uint32_t>(f->value.dir[0].packets + f->value.dir[1].packets);
}
// Earliest first-seen and latest last-seen seconds (direction 1 when non-zero).
uint64_t flow_first_second(const orbix_hx_flow *f);
uint64_t flow_last_second(const orbix_hx_flow *f);

// Hash tables and expiry (hx_hash.cpp).
orbix_hx_hash_table *hash_table_new(uint32_t size, uint32_t idle_timeout, uint32_t ignore_vlan, uint32_t use_mac);
void hash_table_free(orbix_hx_hash_table *h);
void flow_hash(orbix_hx_hash_table *h, orbix_hx_packet_info *p);
orbix_hx_flow *hash_lookup(orbix_hx_table *t, orbix_hx_hash_table *h, orbix_hx_packet_info *p, uint32_t *direction);
int hash_insert(orbix_hx_hash_table *h, orbix_hx_flow *f);
void hash_remove(orbix_hx_table *t, orbix_hx_hash_table *h, orbix_hx_flow *f);
void flow_slice(orbix_hx_table *t, orbix_hx_hash_table *h, orbix_hx_flow *f, uint32_t now);
uint32_t expire_lru(orbix_hx_table *t, orbix_hx_hash_table *h, uint32_t now);
// Expires every flow (end reason flushed), whatever its times.
void expire_all(orbix_hx_table *t, orbix_hx_hash_table *h);
uint32_t walk_buckets(orbix_hx_table *t, orbix_hx_hash_table *h, uint32_t now);
void hash_foreach(orbix_hx_hash_table *h, int (*fn)(orbix_hx_flow *, void *), void *user);

// Fragments (hx_fragments.cpp).
orbix_hx_fragment_table *fragment_table_new(uint32_t size);
void fragment_table_free(orbix_hx_fragment_table *ft);
orbix_hx_fragment_slot *fragment_lookup(orbix_hx_fragment_table *ft, uint32_t key, uint16_t ip_id, uint32_t now);
void fragment_purge(orbix_hx_fragment_table *ft, uint32_t from, uint32_t to);
// Drops the slot's link to its flow, both ways.
void fragment_unlink(orbix_hx_fragment_slot *s);
void fragment_link(orbix_hx_fragment_slot *s, orbix_hx_flow *f);

// Dissection (hx_dissect.cpp): fills t->pkt; 0 when the packet goes on to
// the flow lookup, -1 when it is not processed (fragments charged to a flow
// through their slot included).
int dissect(orbix_hx_table *t, const uint8_t *data, uint32_t caplen, uint32_t wire_len);

// L7 (hx_l7.cpp). The bound library's functions, valid once the binding
// state is 1.
struct l7_api {
  decltype(&lumo_init_detection_module) init_detection_module;
  decltype(&lumo_guess_undetected_protocol_v4) guess_undetected_protocol_v4;
  decltype(&lumo_detection_get_sizeof_lumo_flow_struct) sizeof_flow;
  decltype(&lumo_guess_undetected_protocol) guess_undetected_protocol;
  decltype(&lumo_free_flow) free_flow;
  decltype(&lumo_set_config) set_config;
  decltype(&lumo_detection_giveup) detection_giveup;
  decltype(&lumo_network_ptree_match) network_ptree_match;
  decltype(&lumo_get_num_protocols) get_num_protocols;
  decltype(&lumo_get_proto_by_id) get_proto_by_id;
  decltype(&lumo_protocol2name) protocol2name;
  decltype(&lumo_exit_detection_module) exit_detection_module;
  decltype(&lumo_get_api_version) get_api_version;
  decltype(&lumo_get_proto_by_name) get_proto_by_name;
  decltype(&lumo_load_hostname_category) load_hostname_category;
  decltype(&lumo_enable_loaded_categories) enable_loaded_categories;
  decltype(&lumo_revision) revision;
  decltype(&lumo_load_protocols_file) load_protocols_file;
  decltype(&lumo_detection_process_packet) detection_process_packet;
  decltype(&lumo_load_categories_file) load_categories_file;
  decltype(&lumo_finalize_initialization) finalize_initialization;
  decltype(&lumo_init_serializer) init_serializer;
  decltype(&lumo_reset_serializer) reset_serializer;
  decltype(&lumo_term_serializer) term_serializer;
  decltype(&lumo_serializer_get_buffer) serializer_get_buffer;
  decltype(&lumo_serialize_end_of_record) serialize_end_of_record;
  decltype(&lumo_serialize_uint32_uint32) serialize_uint32_uint32;
  decltype(&lumo_serialize_uint32_uint64) serialize_uint32_uint64;
  decltype(&lumo_serialize_uint32_string) serialize_uint32_string;
  decltype(&lumo_serialize_string_uint32) serialize_string_uint32;
  decltype(&lumo_serialize_string_uint64) serialize_string_uint64;
  decltype(&lumo_serialize_string_string) serialize_string_string;
  decltype(&lumo_serialize_start_of_block) serialize_start_of_block;
  decltype(&lumo_serialize_end_of_block) serialize_end_of_block;
  decltype(&lumo_sha256) sha256;
  decltype(&lumo_category_get_name) category_get_name;
  // Not among the rows a library must have: null for one without it, whose
  // packets then go in by their captured length alone.
  decltype(&lumo_detection_process_packet_wire) detection_process_packet_wire;
};
extern l7_api l7;

constexpr uint16_t kProtoSmtp = 3, kProtoDns = 5, kProtoHttp = 7, kProtoTelnet = 77, kProtoTls = 91;
constexpr uint32_t kNumCategories = 164;

// Allocates the flow's DPI state (TCP and UDP) or guesses the protocol.
void l7_start(orbix_hx_table *t, orbix_hx_flow *f);
// One packet of a flow whose L7 is not done; true when it settles the flow.
bool l7_classify(orbix_hx_table *t, orbix_hx_flow *f);
// Settles a flow at expiry or slice when a DPI module is attached.
void l7_giveup(orbix_hx_table *t, orbix_hx_flow *f);
// The URL path kept for an HTTP flow ("/" when the URL has none).
const char *l7_url_path(const char *url);
void l7_free_flow_state(lumo_flow_struct *s);
bool verbose();

// Rules (hx_rules.cpp): first non-zero filter action or shunt limit for
// the flow's protocols and category, 0 when none.
uint8_t rules_filter_action(const orbix_hx_rules *r, const orbix_hx_flow *f);
uint8_t rules_shunt_limit(const orbix_hx_rules *r, const orbix_hx_flow *f);
void rules_free(orbix_hx_rules *r);

// Export (hx_export.cpp).
void export_init(orbix_hx_table *t);
void export_destroy(orbix_hx_table *t);
// Sends what waits, all of it when forced.
int export_drain(orbix_hx_table *t, int force);

}  // namespace hx
