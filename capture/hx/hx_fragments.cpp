// IPv4 fragment table: one open-addressing slot per fragmented datagram,
// live 2 s from its last use, remembering which flow the first fragment
// went to so that later fragments count in that flow.
//
// A slot and a flow point at each other or not at all: every place that
// drops a slot's flow clears the flow's back pointer too, so neither ever
// points at a released record.
#include <cstdlib>

#include "hx_internal.h"

namespace hx {

namespace {

constexpr uint32_t kSlotLifetime = 2;

void clear_slot(orbix_hx_fragment_slot *s) {
  fragment_unlink(s);
  s->flow_id = 0;
  s->bytes = s->packets = 0;
}

}  // namespace

void fragment_unlink(orbix_hx_fragment_slot *s) {
  if (!s->flow) return;
  if (s->flow->fragment_slot == s) s->flow->fragment_slot = nullptr;
  s->flow = nullptr;
}

void fragment_link(orbix_hx_fragment_slot *s, orbix_hx_flow *f) {
  if (s->flow == f && f->fragment_slot == s) return;
  // A flow follows one datagram at a time: a datagram still in flight loses
  // its link (its later fragments then count as not processed only).
  if (f->fragment_slot && f->fragment_slot->flow == f) fragment_unlink(f->fragment_slot);
  fragment_unlink(s);
  s->flow = f;
  s->flow_id = f->id;
  f->fragment_slot = s;
}

orbix_hx_fragment_table *fragment_table_new(uint32_t size) {
  auto *ft = static_cast<orbix_hx_fragment_table *>(calloc(1, sizeof(orbix_hx_fragment_table)));
  if (!ft) return nullptr;
  ft->slot_count = orbix_hx_next_pow2(size);
  ft->slot_mask = ft->slot_count ? ft->slot_count - 1 : 0;
  if (ft->slot_count) {
    ft->slots = static_cast<orbix_hx_fragment_slot *>(calloc(ft->slot_count, sizeof(orbix_hx_fragment_slot)));
    if (!ft->slots) {
      free(ft);
      return nullptr;
    }
  }
  return ft;
}

void fragment_table_free(orbix_hx_fragment_table *ft) {
  if (!ft) return;
  for (uint32_t i = 0; i < ft->slot_count; i++) fragment_unlink(&ft->slots[i]);
  free(ft->slots);
  free(ft);
}

void fragment_purge(orbix_hx_fragment_table *ft, uint32_t from, uint32_t to) {
  if (!ft->slot_count) return;
  uint32_t i = from & ft->slot_mask;
  for (uint32_t n = 0; n < ft->slot_count; n++) {
    clear_slot(&ft->slots[i]);
    ft->slots[i].in_use = 0;
    if (i == (to & ft->slot_mask)) break;
    i = (i + 1) & ft->slot_mask;
  }
}

orbix_hx_fragment_slot *fragment_lookup(orbix_hx_fragment_table *ft, uint32_t key, uint16_t ip_id, uint32_t now) {
  if (!ft || !ft->slot_count) return nullptr;
  uint32_t start = key & ft->slot_mask;
  orbix_hx_fragment_slot *chosen = nullptr, *current = nullptr;
  if (!ft->slots[start].in_use) {
    chosen = &ft->slots[start];
  } else {
    bool in_stale_run = false;
    uint32_t stale_from = 0, last = start, idx = start;
    for (uint32_t walked = 0; walked < ft->slot_count; walked++) {
      orbix_hx_fragment_slot *s = &ft->slots[idx];
      if (!s->in_use) {
        if (!chosen) chosen = s;
        break;
      }
      const bool live = now < s->expiry;
      const bool same = s->key == key && s->ip_id == ip_id;
      if (live && same) current = s;
      if (!chosen) {
        if (!live || same) chosen = s;
      } else if (!live) {
        if (!in_stale_run) stale_from = idx;
        in_stale_run = true;
      } else {
        in_stale_run = false;
      }
      last = idx;
      idx = (idx + 1) & ft->slot_mask;
    }
    if (!chosen) return nullptr;
    if (in_stale_run) fragment_purge(ft, stale_from, last);
  }
  if (current && current != chosen) {
    // The datagram moves to the earlier slot; the old one stays in the probe
    // run as a stale entry.
    orbix_hx_flow *f = current->flow;
    fragment_unlink(current);
    clear_slot(chosen);
    chosen->flow_id = current->flow_id;
    chosen->bytes = current->bytes;
    chosen->packets = current->packets;
    if (f) fragment_link(chosen, f);
    current->expiry = 0;
    current->flow_id = 0;
    current->bytes = current->packets = 0;
  } else if (!current) {
    clear_slot(chosen);
  }
  chosen->in_use = 1;
  chosen->key = key;
  chosen->ip_id = ip_id;
  chosen->expiry = static_cast<uint64_t>(now) + kSlotLifetime;
  return chosen;
}

}  // namespace hx
