// Flow records: creation from a packet, slices, reference counts and
// release, the flow lists and the flow's text form.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hx_internal.h"

namespace hx {

// Links the flow's embedded node at the tail. A flow has one node, so it can sit on only one list
// at a time, and it must be unlinked from any other list before this call.
void list_append(orbix_hx_flow_list *l, orbix_hx_flow *f) {
  orbix_hx_list_node *n = &f->node;
  n->next = nullptr;
  n->prev = l->tail;
  // An empty list has no tail, so the new node also becomes its head.
  if (l->tail) l->tail->next = n;
  else l->head = n;
  l->tail = n;
  l->count++;
}

// Mirror of list_append for the head end; the same single-list rule holds.
void list_push_head(orbix_hx_flow_list *l, orbix_hx_flow *f) {
  orbix_hx_list_node *n = &f->node;
  n->prev = nullptr;
  n->next = l->head;
  if (l->head) l->head->prev = n;
  else l->tail = n;
  l->head = n;
  l->count++;
}

// The flow must be on this list: the count drops without any check. Clearing the node's pointers
// lets it be linked again.
void list_unlink(orbix_hx_flow_list *l, orbix_hx_flow *f) {
  orbix_hx_list_node *n = &f->node;
  if (n->prev) n->prev->next = n->next;
  else l->head = n->next;
  if (n->next) n->next->prev = n->prev;
  else l->tail = n->prev;
  n->prev = n->next = nullptr;
  l->count--;
}

void list_move_to_head(orbix_hx_flow_list *l, orbix_hx_flow *f) {
  // A flow already at the head needs no unlink and relink.
  if (l->head == &f->node) return;
  list_unlink(l, f);
  list_push_head(l, f);
}

void list_move_to_tail(orbix_hx_flow_list *l, orbix_hx_flow *f) {
  if (l->tail == &f->node) return;
  list_unlink(l, f);
  list_append(l, f);
}

// Splices all of src onto dst in constant time, then empties src so no node is counted by two
// lists. For example, dst with 3 flows and src with 2 leave dst at 5 and src at 0.
void list_append_list(orbix_hx_flow_list *dst, orbix_hx_flow_list *src) {
  if (!src->head) return;
  if (dst->tail) {
    dst->tail->next = src->head;
    src->head->prev = dst->tail;
  } else {
    dst->head = src->head;
  }
  dst->tail = src->tail;
  dst->count += src->count;
  *src = orbix_hx_flow_list{};
}

// The record and user_size bytes of user area come from one zeroed block, freed together by
// orbix_hx_flow_release. The refcount of 1 is the creator's reference. Only direction 0 gets
// times; direction 1 stays zero, which flow_first_second reads as "no reply yet". In the Ethernet
// header the destination MAC comes first and the source at offset 6. Any IP version other than 4
// is taken as IPv6, whose addresses sit at offsets 8 and 24.
orbix_hx_flow *flow_new(const orbix_hx_packet_info *p, lumo_detection_module *dpi, uint16_t user_size) {
  auto *f = static_cast<orbix_hx_flow *>(calloc(1, sizeof(orbix_hx_flow) + user_size));
  if (!f) return nullptr;
  f->node.owner = f;
  f->refcount = 1;
  const orbix_pkthdr *h = p->header;
  f->value.dir[0].first_seen = packet_time(h);
  f->value.dir[0].last_seen = f->value.dir[0].first_seen;
  f->value.tunnel_type = p->tunnel_type;
  f->value.tunnel_id = p->tunnel_id;
  f->bucket = p->bucket;
  f->key.l4_proto = p->l4_proto;
  // The table runs the L7 start once the key is complete.
  (void)dpi;
  if (p->eth_header) {
    memcpy(f->key.src_mac, p->eth_header + 6, 6);
    memcpy(f->key.dst_mac, p->eth_header, 6);
  }
  f->key.src_port = p->src_port;
  f->key.dst_port = p->dst_port;
  f->key.vlan_id = p->vlan_id;
  if (p->ip_version == 4) {
    f->key.ip_version = 4;
    memcpy(f->key.src_ip, &p->ipv4_src, 4);
    memcpy(f->key.dst_ip, &p->ipv4_dst, 4);
  } else {
    f->key.ip_version = 6;
    memcpy(f->key.src_ip, p->ip_header + 8, 16);
    memcpy(f->key.dst_ip, p->ip_header + 24, 16);
  }
  // The user area starts right after the record.
  if (user_size) f->user_metadata = f + 1;
  return f;
}

namespace {

// A null source gives null rather than a copy.
char *dup_text(const void *p) { return p ? strdup(static_cast<const char *>(p)) : nullptr; }

// Copies a fixed n bytes; null input or a failed malloc gives null.
void *dup_bytes(const void *p, size_t n) {
  if (!p) return nullptr;
  void *c = malloc(n);
  if (c) memcpy(c, p, n);
  return c;
}

// Frees only what the master protocol owns: HTTP and TLS own both fields and DNS only the first.
// Other protocols free nothing, but both fields are still nulled.
void free_l7_metadata(orbix_hx_flow *f) {
  switch (f->value.master_protocol) {
    case kProtoHttp:
    case kProtoTls:
      free(f->value.l7_meta_2);
      [[fallthrough]];
    case kProtoDns:
      free(f->value.l7_meta_1);
      break;
    default:
      break;
  }
  f->value.l7_meta_1 = f->value.l7_meta_2 = nullptr;
}

}  // namespace

// Snapshots f for the expired list. The L7 fields are deep-copied for exactly the protocols
// free_l7_metadata frees, so the slice and the live flow each free their own. The copied TLS field
// is 20 bytes. user_metadata and l7_state stay shared: the slice has no user area of its own, and
// the reference it takes on its parent keeps both alive. The chain, bucket and fragment links stay
// zero.
orbix_hx_flow *flow_clone_slice(orbix_hx_flow *f) {
  auto *s = static_cast<orbix_hx_flow *>(calloc(1, sizeof(orbix_hx_flow)));
  if (!s) return nullptr;
  s->node.owner = s;
  s->refcount = 1;
  s->key = f->key;
  s->id = f->id;
  s->action = f->action;
  s->value = f->value;
  switch (f->value.master_protocol) {
    case kProtoHttp:
      s->value.l7_meta_1 = dup_text(f->value.l7_meta_1);
      s->value.l7_meta_2 = dup_text(f->value.l7_meta_2);
      break;
    case kProtoTls:
      s->value.l7_meta_1 = dup_text(f->value.l7_meta_1);
      s->value.l7_meta_2 = dup_bytes(f->value.l7_meta_2, 20);
      break;
    case kProtoDns:
      s->value.l7_meta_1 = dup_text(f->value.l7_meta_1);
      break;
    default:
      break;
  }
  s->end_reason = f->end_reason;
  s->flags = f->flags;
  s->user_metadata = f->user_metadata;
  s->l7_state = f->l7_state;
  s->l7_done = f->l7_done;
  s->parent = f;
  // Dropped again when the slice is released.
  f->refcount++;
  return s;
}

// Setting first_seen to last_seen starts the next slice at the last packet seen. For example,
// first 100 and last 160 become 160 and 160.
void flow_reset_counters(orbix_hx_flow *f) {
  for (auto &d : f->value.dir) {
    d.packets = d.bytes = 0;
    d.first_seen = d.last_seen;
  }
}

// A zero direction-1 second means no reply was seen and is skipped. For example, a=100, b=0 gives
// 100; a=100, b=95 gives 95.
uint64_t flow_first_second(const orbix_hx_flow *f) {
  uint64_t a = f->value.dir[0].first_seen.seconds, b = f->value.dir[1].first_seen.seconds;
  return b && b < a ? b : a;
}

uint64_t flow_last_second(const orbix_hx_flow *f) {
  uint64_t a = f->value.dir[0].last_seen.seconds, b = f->value.dir[1].last_seen.seconds;
  return b > a ? b : a;
}

}  // namespace hx

using namespace hx;

extern "C" {

// Null is ignored. Only the last reference frees anything. The fragment slot is unlinked only
// while it still points back at this flow; expiry 0 makes it stale for fragment_lookup.
void orbix_hx_flow_release(orbix_hx_flow *f) {
  if (!f || --f->refcount > 0) return;
  if (f->fragment_slot && f->fragment_slot->flow == f) {
    f->fragment_slot->expiry = 0;
    fragment_unlink(f->fragment_slot);
  }
  free_l7_metadata(f);
  // A slice shares its parent's DPI state; only the parent frees it, also
  // when it was itself sliced and so still carries the slice end reason.
  if (f->parent) orbix_hx_flow_release(f->parent);
  else l7_free_flow_state(f->l7_state);
  free(f);
}

// Same as orbix_hx_flow_release.
void orbix_hx_flow_unref(orbix_hx_flow *f) { orbix_hx_flow_release(f); }

uint64_t orbix_hx_flow_get_id(const orbix_hx_flow *f) { return f ? f->id : 0; }
orbix_hx_flow_key *orbix_hx_flow_get_key(orbix_hx_flow *f) { return f ? &f->key : nullptr; }
orbix_hx_flow_value *orbix_hx_flow_get_value(orbix_hx_flow *f) { return f ? &f->value : nullptr; }
lumo_flow_struct *orbix_hx_flow_get_l7_handle(orbix_hx_flow *f) { return f ? f->l7_state : nullptr; }
void orbix_hx_flow_set_action(orbix_hx_flow *f, uint8_t action) {
  if (f) f->action = action;
}
uint8_t orbix_hx_flow_get_action(const orbix_hx_flow *f) { return f ? f->action : 0; }
// A slice reports its parent's count.
uint32_t orbix_hx_flow_get_refcount(const orbix_hx_flow *f) {
  if (!f) return 0;
  return f->parent ? f->parent->refcount : f->refcount;
}

// A null buffer or zero size returns buf untouched. f must not be null. The L7 name gets the app
// protocol in the high 16 bits and the master protocol in the low 16; for example, app 7 with
// master 91 gives 0x0007005B. snprintf truncates output that does not fit.
char *orbix_hx_flow_to_string(const orbix_hx_flow *f, char *buf, size_t size, lumo_detection_module *module) {
  if (!buf || !size) return buf;
  char src[64], dst[64], l7[64];
  const char *s, *d;
  if (f->key.ip_version == 4) {
    uint32_t a, b;
    memcpy(&a, f->key.src_ip, 4);
    memcpy(&b, f->key.dst_ip, 4);
    s = orbix_hx_ipv4_to_string(a, src, sizeof(src));
    d = orbix_hx_ipv4_to_string(b, dst, sizeof(dst));
  } else {
    s = orbix_hx_ipv6_to_string(f->key.src_ip, src, sizeof(src));
    d = orbix_hx_ipv6_to_string(f->key.dst_ip, dst, sizeof(dst));
  }
  const auto &v = f->value;
  uint32_t pair = static_cast<uint32_t>(v.app_protocol) << 16 | v.master_protocol;
  uint32_t duration = static_cast<uint32_t>(flow_last_second(f) - flow_first_second(f));
  snprintf(buf, size,
           "[%s] %s:%u <-> %s:%u [%llu/%llu bytes][%llu/%llu pkts][vlan %u][TCP flags: %u/%u][duration: %u sec][%s]",
           orbix_hx_l4_proto_name(f->key.l4_proto), s, f->key.src_port, d, f->key.dst_port,
           (unsigned long long)v.dir[0].bytes, (unsigned long long)v.dir[1].bytes,
           (unsigned long long)v.dir[0].packets, (unsigned long long)v.dir[1].packets, f->key.vlan_id,
           v.dir[0].tcp_flags, v.dir[1].tcp_flags, duration,
           orbix_hx_l7_protocol2name(module, pair, l7, sizeof(l7)));
  return buf;
}

// Prints the flows without removing them. Lines are cut at 512 bytes. The closing count line has
// no newline and appears only for a non-empty list.
void orbix_hx_dump_flows(orbix_hx_flow_list *list, lumo_detection_module *module) {
  if (!list) return;
  char buf[512];
  uint32_t n = 0;
  for (orbix_hx_list_node *node = list->head; node; node = node->next, n++)
    printf("%s\n", orbix_hx_flow_to_string(node->owner, buf, sizeof(buf), module));
  if (list->count) printf("%u/%u flows dumped", n, list->count);
}

// Removes the head flow and hands the list's reference to the caller, with no refcount change. A
// null or empty list gives null.
orbix_hx_flow *orbix_hx_flow_list_get_next(orbix_hx_flow_list *list) {
  if (!list || !list->head) return nullptr;
  orbix_hx_flow *f = list->head->owner;
  list_unlink(list, f);
  return f;
}

orbix_hx_flow *orbix_hx_flow_list_pop(orbix_hx_flow_list *list) { return orbix_hx_flow_list_get_next(list); }

// Releases the reference the list held on each flow, then resets the list; a null list is allowed.
void orbix_hx_flow_list_free(orbix_hx_flow_list *list) {
  while (orbix_hx_flow *f = orbix_hx_flow_list_get_next(list)) orbix_hx_flow_release(f);
  if (list) *list = orbix_hx_flow_list{};
}

}  // extern "C"
