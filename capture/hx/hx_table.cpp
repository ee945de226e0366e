// The flow table: creation, the per-packet road (dissect, look up or
// create, account, verdict, callbacks), housekeeping, delivery of expired
// flows and the table's settings.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hx_internal.h"

namespace hx {

namespace {

uint32_t l4_shunt_limit(const orbix_hx_table *t, const orbix_hx_flow *f) {
  switch (f->key.l4_proto) {
    case 6:
      return t->rules.tcp_shunt;
    case 17:
      return t->rules.udp_shunt ? t->rules.udp_shunt : t->rules.default_shunt;
    default:
      return t->rules.default_shunt;
  }
}

constexpr uint32_t kDefaultMaxFlows = 512000;
constexpr uint32_t kDefaultIdle = 30;
constexpr uint32_t kDefaultLifetime = 120;

// Tears down a table whether or not creation finished, so creation's failure paths and
// orbix_hx_destroy_table both end here; each member is tested because calloc left any that were
// never made as null.
void free_table(orbix_hx_table *t) {
  export_destroy(t);
  rules_free(&t->rules);
  // Flows first: releasing one unlinks its fragment slot and frees its
  // DPI state, which the module must outlive.
  if (t->v6) hash_table_free(t->v6);
  if (t->v4) hash_table_free(t->v4);
  if (t->fragments) fragment_table_free(t->fragments);
  orbix_hx_flow_list_free(&t->gathered);
  // Only a module this table started is exited; a module passed in through orbix_hx_set_l7_handle
  // is left to its caller.
  if (t->owns_dpi) orbix_hx_l7_exit(t->dpi);
  free(t);
}

// Moves the v4 and then the v6 expired flows onto one list and hands it out. The list callback
// wins over the per-flow callback. The per-flow callback gets each flow popped off the list, so
// the list no longer holds it. With neither callback set, the flows are freed.
void deliver(orbix_hx_table *t) {
  list_append_list(&t->gathered, &t->v4->expired);
  list_append_list(&t->gathered, &t->v6->expired);
  if (t->flow_list_expired_cb) {
    t->flow_list_expired_cb(&t->gathered, t->flow_list_expired_user);
    // What the callee left would otherwise be unreachable.
    orbix_hx_flow_list_free(&t->gathered);
  } else if (t->flow_expired_cb) {
    while (orbix_hx_flow *f = orbix_hx_flow_list_pop(&t->gathered)) t->flow_expired_cb(f, t->flow_expired_user);
  } else {
    orbix_hx_flow_list_free(&t->gathered);
  }
}

// The shunt limit: per protocol, per category, then by L4 protocol.
uint32_t shunt_limit(const orbix_hx_table *t, const orbix_hx_flow *f) {
  // A non-zero limit from the protocol or category rules wins outright; 0 falls through to the L4
  // limit.
  if (uint32_t l = rules_shunt_limit(&t->rules, f)) return l;
  return l4_shunt_limit(t, f);
}

// Returns whether a limit exists; past it the flow is discarded.
bool shunt_check(orbix_hx_table *t, orbix_hx_flow *f, bool l4_only) {
  // l4_only skips the protocol rules and is used while classification has not finished. With a
  // limit of 10, the flow is first marked discarded when flow_packets returns 11, and nothing here
  // clears the mark.
  const uint32_t limit = l4_only ? l4_shunt_limit(t, f) : shunt_limit(t, f);
  if (limit && limit < flow_packets(f)) f->action = ORBIX_HX_ACTION_DISCARD;
  return limit != 0;
}

// A matching filter rule overrides any action, a shunt discard included. Otherwise an action
// already set is kept. default_action fills in only for a flow with neither an action nor a shunt
// limit, so with a default of discard, a flow under a limit it has not passed keeps action 0.
uint8_t settle(orbix_hx_table *t, orbix_hx_flow *f, bool has_limit) {
  if (uint8_t a = rules_filter_action(&t->rules, f)) {
    f->action = a;
    return a;
  }
  if (f->action || has_limit) return f->action;
  if (t->default_action) f->action = t->default_action;
  return f->action;
}

}  // namespace

}  // namespace hx

using namespace hx;

extern "C" {

// Zero arguments take the defaults, and the size is rounded up to a power of two: 1000 gives 1024
// IPv4 entries, 512 IPv6 entries and a fragment table of 128. A size above 2^31 has no such power
// and fails with EINVAL.
orbix_hx_table *orbix_hx_create_table(uint32_t flags, uint32_t max_flows, uint32_t idle_timeout,
                                      uint32_t lifetime_timeout, uint16_t user_metadata_size) {
  if (!max_flows) max_flows = kDefaultMaxFlows;
  if (!idle_timeout) idle_timeout = kDefaultIdle;
  if (!lifetime_timeout) lifetime_timeout = kDefaultLifetime;
  const uint32_t n = orbix_hx_next_pow2(max_flows);
  if (!n) {
    errno = EINVAL;
    return nullptr;
  }
  // calloc leaves every callback, default_action, next_flow_id and last_idle_second at zero;
  // callbacks are later tested for null.
  auto *t = static_cast<orbix_hx_table *>(calloc(1, sizeof(orbix_hx_table)));
  if (!t) {
    errno = ENOMEM;
    return nullptr;
  }
  t->flags = flags;
  // Starting DPI packet minimums; the rules file's dpi_min_num_tcp_packets and
  // dpi_min_num_udp_packets keys replace them.
  t->l7_min_packets_tcp = 12;
  t->l7_min_packets_other = 5;
  t->idle_timeout = idle_timeout;
  t->lifetime_timeout = lifetime_timeout;
  t->user_metadata_size = user_metadata_size;
  const uint32_t ignore_vlan = (flags & ORBIX_HX_FLAG_IGNORE_VLAN) ? 1 : 0;
  const uint32_t use_mac = (flags & ORBIX_HX_FLAG_USE_MAC) ? 1 : 0;
  t->v4 = hash_table_new(n, idle_timeout, ignore_vlan, use_mac);
  t->v6 = hash_table_new(n > 1 ? n / 2 : 1, idle_timeout, ignore_vlan, use_mac);
  t->fragments = fragment_table_new(n / 8);
  // Runs before the allocation check, since free_table calls export_destroy on every path.
  export_init(t);
  if (!t->v4 || !t->v6 || !t->fragments) {
    free_table(t);
    errno = ENOMEM;
    return nullptr;
  }
  if (flags & ORBIX_HX_FLAG_L7) {
    t->dpi = orbix_hx_l7_init((flags & ORBIX_HX_FLAG_NO_L7_GUESS) ? 0 : 1);
    // owns_dpi is set before the check so that free_table exits the module made here if resizing
    // the arrays fails; any L7 failure reports EINVAL.
    t->owns_dpi = t->dpi ? 1 : 0;
    if (!t->dpi || orbix_hx_resize_l7_arrays(t) != 0) {
      free_table(t);
      errno = EINVAL;
      return nullptr;
    }
  }
  t->housekeeping_countdown = kHousekeepingEvery;
  return t;
}

void orbix_hx_destroy_table(orbix_hx_table *t) {
  if (t) free_table(t);
}

uint8_t orbix_hx_process(orbix_hx_table *t, const uint8_t *packet, const orbix_pkthdr *hdr,
                         const orbix_hx_ext_info *ext) {
  // A null table, header or ext info returns the default action without counting the packet.
  if (!t || !hdr || !ext) return ORBIX_HX_ACTION_DEFAULT;
  // The packet info lives in the table and is rebuilt on each call, so what callbacks read through
  // it holds only for the current packet.
  orbix_hx_packet_info *p = &t->pkt;
  memset(p, 0, sizeof(*p));
  p->header = hdr;
  p->ext = ext;
  p->packet = packet;
  p->hash = (t->flags & ORBIX_HX_FLAG_IGNORE_HASH) ? 0 : ext->hash;
  // Cleared so that a flow or fragment slot from the previous packet is never linked to this one.
  t->current_flow = nullptr;
  t->current_fragment = nullptr;
  t->stats.packets++;
  // Every packet counts, processed or not, as its wire length plus 24: 16384 adds 16408.
  t->stats.bytes += static_cast<uint64_t>(hdr->len) + 24;
  // Truncated to 32 bits; the timeouts and housekeeping all compare against this second.
  const uint32_t now = static_cast<uint32_t>(hdr->ts.tv_sec);
  uint8_t verdict = ORBIX_HX_ACTION_DEFAULT;

  // The tests accept a wire length of 16384 and refuse 16385. A refused packet still reaches tail,
  // so housekeeping runs.
  if (hdr->len > ORBIX_HX_MAX_WIRE_LEN || !packet || dissect(t, packet, hdr->caplen, hdr->len) < 0) {
    t->stats.packets_not_processed++;
  } else {
    // Any version but 4 goes to the IPv6 table.
    orbix_hx_hash_table *h = p->ip_version == 4 ? t->v4 : t->v6;
    uint32_t dir = 0;
    orbix_hx_flow *f = hash_lookup(t, h, p, &dir);
    if (f) {
      const uint64_t first = flow_first_second(f);
      // A packet older than the flow (out of order in a merged capture)
      // neither ends it nor cuts a slice.
      if (now > first && static_cast<uint32_t>(now - first) > t->lifetime_timeout) {
        f->end_reason = ORBIX_HX_END_LIFETIME;
        hash_remove(t, h, f);
        f = nullptr;
      } else if (t->slice_timeout && now > (f->slice_start ? f->slice_start : first) &&
                 static_cast<uint32_t>(now - (f->slice_start ? f->slice_start : first)) > t->slice_timeout) {
        f->end_reason = ORBIX_HX_END_SLICE;
        flow_slice(t, h, f, now);
      }
    }
    bool created = false;
    if (!f) {
      // A new flow is keyed from this packet, so the packet counts in direction 0 whatever the
      // lookup set.
      dir = 0;
      // A full table, a failed allocation or a failed insert goes to tail with the default verdict
      // and no callbacks.
      if (h->entry_count >= h->entry_limit) {
        t->stats.flows_refused++;
        goto tail;
      }
      f = flow_new(p, t->dpi, t->user_metadata_size);
      if (!f) {
        t->stats.flows_not_allocated++;
        goto tail;
      }
      l7_start(t, f);
      if (!hash_insert(h, f)) {
        orbix_hx_flow_release(f);
        t->stats.flows_refused++;
        goto tail;
      }
      // Ids are assigned only after a successful insert, so refused flows leave no gaps; the first
      // flow gets 0.
      f->id = t->next_flow_id++;
      t->stats.active_flows++;
      t->stats.flows_created++;
      created = true;
    }
    t->current_flow = f;
    p->direction = dir;
    if (t->current_fragment) fragment_link(t->current_fragment, f);
    {
      orbix_hx_flow_dir &d = f->value.dir[dir];
      d.last_seen = packet_time(hdr);
      d.packets++;
      d.bytes += p->ip_bytes;
      d.tcp_flags |= p->tcp_flags;
      if (p->icmp_type) f->value.icmp_type = p->icmp_type;
      if (p->icmp_code) f->value.icmp_code = p->icmp_code;
      if (ext->port) d.port = ext->port;
      if (ext->device_id) d.device_id = ext->device_id;
      // Direction 1 takes its first time from its first packet here; a zero seconds field means it
      // is still unset.
      if (dir == 1 && d.first_seen.seconds == 0) d.first_seen = d.last_seen;
    }

    // A flow created with L7 already done reaches the last branch and is settled on this first
    // packet.
    const bool settled_at_creation = created && f->l7_done;
    bool settling = false;
    // A flow with an action keeps it and skips every check, so a shunt discard holds for the rest
    // of the flow.
    if (f->action && !settled_at_creation) {
      verdict = f->action;
    } else if (t->dpi && !f->l7_done) {
      // When classification settles the flow, the full shunt limit applies. Until then only the L4
      // limit is checked, and only while no action is set.
      if (l7_classify(t, f)) {
        settling = true;
        verdict = settle(t, f, shunt_check(t, f, false));
      } else {
        if (!f->action) shunt_check(t, f, true);
        verdict = f->action;
      }
    } else {
      const bool has_limit = shunt_check(t, f, false);
      verdict = f->action;
      if (settled_at_creation) {
        settling = true;
        verdict = settle(t, f, has_limit);
      }
    }
    // Set before the callbacks so they see the verdict; tail sets it again for the paths that jump
    // there.
    p->verdict = verdict;
    // Callbacks run in this order: new flow, L7 detected (only on the packet that settles the
    // flow), then the per-packet callback.
    if (created && t->new_flow_cb) t->new_flow_cb(f, t->new_flow_user);
    if (settling && t->l7_detected_cb) t->l7_detected_cb(packet, p, f, t->l7_detected_user);
    if (t->packet_cb) t->packet_cb(packet, p, f, t->packet_user);
  }

tail:
  p->verdict = verdict;
  // last_idle_second advances only on a pass that expires nothing. After a pass that delivers
  // flows, the next packet in the same second therefore runs a full pass again.
  if (--t->housekeeping_countdown == 0 || now != t->last_idle_second) {
    orbix_hx_housekeeping(t, now);
    t->housekeeping_countdown = kHousekeepingEvery;
  }
  return verdict;
}

// Returns 1 when a full expiry pass ran and 0 when it was skipped; export_drain is called either
// way.
int orbix_hx_housekeeping(orbix_hx_table *t, uint32_t now) {
  if (!t) return 0;
  if (now == t->last_idle_second) {
    export_drain(t, 1);
    return 0;
  }
  uint32_t n = walk_buckets(t, t->v4, now);
  n += walk_buckets(t, t->v6, now);
  n += expire_lru(t, t->v4, now);
  n += expire_lru(t, t->v6, now);
  // Flows already on an expired list are delivered even when this pass expired none.
  if (n || t->v4->expired.count || t->v6->expired.count) deliver(t);
  else t->last_idle_second = now;
  export_drain(t, 1);
  return 1;
}

void orbix_hx_flush(orbix_hx_table *t) {
  if (!t) return;
  // Not an expiry at the last second: a flow seen in that second is not idle
  // then, and must still come back.
  expire_all(t, t->v4);
  expire_all(t, t->v6);
  deliver(t);
}

void orbix_hx_set_new_flow_callback(orbix_hx_table *t, orbix_hx_flow_cb cb, void *user) {
  if (!t) return;
  t->new_flow_cb = cb;
  t->new_flow_user = user;
}

void orbix_hx_set_flow_expired_callback(orbix_hx_table *t, orbix_hx_flow_expired_cb cb, void *user) {
  if (!t) return;
  t->flow_expired_cb = cb;
  t->flow_expired_user = user;
}

void orbix_hx_set_flow_list_expired_callback(orbix_hx_table *t, orbix_hx_flow_list_cb cb, void *user) {
  if (!t) return;
  t->flow_list_expired_cb = cb;
  t->flow_list_expired_user = user;
}

void orbix_hx_set_flow_packet_callback(orbix_hx_table *t, orbix_hx_packet_cb cb, void *user) {
  if (!t) return;
  t->packet_cb = cb;
  t->packet_user = user;
}

void orbix_hx_set_l7_detected_callback(orbix_hx_table *t, orbix_hx_l7_detected_cb cb, void *user) {
  if (!t) return;
  t->l7_detected_cb = cb;
  t->l7_detected_user = user;
}

// Copied into both hash tables as well; 0 turns slicing off.
void orbix_hx_set_flow_slice_timeout(orbix_hx_table *t, uint32_t seconds) {
  if (!t) return;
  t->slice_timeout = seconds;
  t->v4->slice_timeout = seconds;
  t->v6->slice_timeout = seconds;
}

void orbix_hx_set_default_action(orbix_hx_table *t, uint8_t action) {
  if (t) t->default_action = action;
}

int orbix_hx_set_l7_handle(orbix_hx_table *t, lumo_detection_module *module) {
  if (!t) return -1;
  // An owned module is exited before the new one is checked, so a failed call leaves the table
  // with none.
  if (t->owns_dpi) orbix_hx_l7_exit(t->dpi);
  t->dpi = nullptr;
  t->owns_dpi = 0;
  // A null module is accepted only when orbix_hx_l7_require succeeds; the table then holds no
  // module.
  if (!module && orbix_hx_l7_require() != 0) return -1;
  t->flags |= ORBIX_HX_FLAG_L7;
  t->dpi = module;
  // owns_dpi stays 0, so destroying the table does not exit the caller's module.
  return orbix_hx_resize_l7_arrays(t);
}

lumo_detection_module *orbix_hx_get_l7_handle(orbix_hx_table *t) { return t ? t->dpi : nullptr; }

orbix_hx_table_stats *orbix_hx_get_stats(orbix_hx_table *t) {
  if (!t) return nullptr;
  // Refreshed on every call as the longer chain of the two tables; the returned pointer points
  // into the table.
  t->stats.longest_chain = t->v4->longest_chain > t->v6->longest_chain ? t->v4->longest_chain : t->v6->longest_chain;
  return &t->stats;
}

void orbix_hx_add_active_flows(orbix_hx_table *t, uint32_t n) {
  if (t) t->stats.active_flows += n;
}

void orbix_hx_sub_active_flows(orbix_hx_table *t, uint32_t n) {
  // Clamps at zero: 3 active flows minus 5 gives 0, not a wrapped count.
  if (t) t->stats.active_flows = t->stats.active_flows > n ? t->stats.active_flows - n : 0;
}

}  // extern "C"
