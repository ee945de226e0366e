// Records and helpers shared by the flow table's files. Everything here is
// touched only by the thread that owns the table.
#pragma once

#include <cstdint>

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
  uint32_t expiry; /* live while the current second is below it */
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

/* Shunt limits (packets over both directions) by L4 protocol; 0 = none. */
struct orbix_hx_rules {
  uint32_t tcp_shunt;
  uint32_t udp_shunt;
  uint32_t default_shunt;
};

struct orbix_hx_exporter {
  char *endpoint;
  char *server_key;
  uint8_t connect;
  uint8_t flag;
  uint32_t format; /* 1 TLV, 2 JSON */
  orbix_hx_export_counters counters;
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
  orbix_hx_packet_info pkt;
  orbix_hx_flow *current_flow;
  orbix_hx_fragment_slot *current_fragment;
  orbix_hx_exporter exporter;
};

namespace hx {

constexpr uint32_t kHousekeepingEvery = 1000000;
constexpr uint32_t kAllOnes = 0xffffffffu;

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

// L7 (hx_table.cpp): settles a flow at expiry or slice when a DPI module
// is attached.
void l7_giveup(orbix_hx_table *t, orbix_hx_flow *f);

}  // namespace hx
