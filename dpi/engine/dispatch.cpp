// Dissector registration and dispatch. Dissectors register while the module
// is finalised; the table is then frozen and copied into four dispatch lists
// so that a packet walks only the dissectors of its transport. The dispatcher
// is the one place that knows the rules: an absent callback is never called,
// an excluded dissector never again for that flow, a mask that the packet
// lacks a bit of skips the entry.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

// One bit per dissector index in 32-bit words. For example, index 37 is word 1, bit 5. Indexes at
// or beyond LUMO_MAX_DISSECTORS are never excluded.
inline bool excluded(const lumo_flow_struct *flow, uint32_t idx) {
  return idx < LUMO_MAX_DISSECTORS && (flow->excluded_dissectors[idx >> 5] & (1u << (idx & 31)));
}

// Every bit of the mask must be in the packet. For example, a mask of TCP and PAYLOAD fails on a
// TCP packet without payload.
inline bool fits(uint32_t mask, uint32_t packet_bits) { return (mask & packet_bits) == mask; }

bool is_bound(const lumo_detection_module *m, uint32_t id) {
  return lumo_bitmask_test(&m->dissector_bound, static_cast<uint16_t>(id));
}

// The dissector bound to a protocol id, or null.
const lumo_dissector_entry *bound_dissector(const lumo_detection_module *m, uint32_t id) {
  // Id 0, ids beyond the table, unbound ids, and indexes beyond the registered count all give
  // null.
  if (id == 0 || id >= m->protos_capacity || !is_bound(m, id)) return nullptr;
  uint16_t idx = m->protos[id].dissector_idx;
  return idx < m->dissector_count ? &m->dissectors[idx] : nullptr;
}

// The index is recorded before the callback, so it is in place while the dissector runs.
inline void call(lumo_detection_module *m, lumo_flow_struct *flow, const lumo_dissector_entry &d) {
  m->current_dissector_idx = d.dissector_idx;
  d.search(m, flow);
}

// Membership of each dispatch list by mask bits.
bool in_list(int list, uint32_t mask) {
  // A mask may land in several lists. The list only narrows the candidates, and fits() still
  // decides per packet.
  const uint32_t tcp_like = LUMO_SEL_TCP | LUMO_SEL_TCP_OR_UDP | LUMO_SEL_ALWAYS;
  switch (list) {
    case LUMO_LIST_TCP_PAYLOAD:
      return mask & tcp_like;
    case LUMO_LIST_TCP_NO_PAYLOAD:
      return (mask & tcp_like) && !(mask & LUMO_SEL_PAYLOAD);
    case LUMO_LIST_UDP:
      return mask & (LUMO_SEL_UDP | LUMO_SEL_TCP_OR_UDP | LUMO_SEL_ALWAYS);
    default:
      // The fourth list takes masks that name no transport, plus any mask with ALWAYS.
      return !(mask & (LUMO_SEL_TCP | LUMO_SEL_UDP | LUMO_SEL_TCP_OR_UDP)) || (mask & LUMO_SEL_ALWAYS);
  }
}

// Two passes over the frozen table: the first counts each list's members, the second copies the
// entries by value into one block. The four lists are consecutive slices of that single
// allocation.
int build_lists(lumo_detection_module *m) {
  uint32_t total = 0;
  for (int l = 0; l < 4; l++) {
    m->dispatch_len[l] = 0;
    for (uint32_t i = 0; i < m->dissector_count; i++)
      if (in_list(l, m->dissectors[i].selection_bitmask)) m->dispatch_len[l]++;
    total += m->dispatch_len[l];
  }
  // At least one entry is allocated, so an empty table still yields a non-null block.
  m->dispatch_block = static_cast<lumo_dissector_entry *>(lumo_calloc(total ? total : 1, sizeof(lumo_dissector_entry)));
  if (!m->dispatch_block) return -1;
  lumo_dissector_entry *next = m->dispatch_block;
  for (int l = 0; l < 4; l++) {
    m->dispatch[l] = next;
    for (uint32_t i = 0; i < m->dissector_count; i++)
      if (in_list(l, m->dissectors[i].selection_bitmask)) *next++ = m->dissectors[i];
  }
  return 0;
}

}  // namespace

// The table is allocated at full capacity, and the bound-id bitmask is sized by protos_capacity.
// The built-in init functions and plugins then register through lumo_register_dissector.
int lumo_init_dissectors(lumo_detection_module *m) {
  m->dissectors = static_cast<lumo_dissector_entry *>(lumo_calloc(LUMO_MAX_DISSECTORS, sizeof(lumo_dissector_entry)));
  if (!m->dissectors || lumo_bitmask_alloc(&m->dissector_bound, m->protos_capacity) != 0) {
    puts("Error dissectors_init");
    return -1;
  }
  m->dissector_count = 0;
  for (uint32_t i = 0; i < lumo_num_builtin_dissectors; i++)
    if (lumo_builtin_dissectors[i].init) lumo_builtin_dissectors[i].init(m);
  lumo_register_plugins(m);

  // The count is frozen once every registration has run.
  m->dissector_count_frozen = m->dissector_count;
  // Trimming may fail; the larger table is as good.
  if (auto *trimmed = static_cast<lumo_dissector_entry *>(
          lumo_realloc(m->dissectors, (m->dissector_count + 1) * sizeof(lumo_dissector_entry))))
    m->dissectors = trimmed;
  // The lists copy from the final table, so they must be built after all registration and
  // trimming.
  if (build_lists(m) != 0) {
    puts("Error dissectors_init");
    return -1;
  }
  return 0;
}

// Pointers and lengths are zeroed along with the frees, so the dispatch lists read as empty
// afterwards.
void lumo_free_dissectors(lumo_detection_module *m) {
  lumo_free(m->dissectors);
  m->dissectors = nullptr;
  lumo_free(m->dispatch_block);
  m->dispatch_block = nullptr;
  memset(m->dispatch, 0, sizeof(m->dispatch));
  memset(m->dispatch_len, 0, sizeof(m->dispatch_len));
  lumo_bitmask_free(&m->dissector_bound);
}

extern "C" {

// Each id binds only if enabled and within capacity. At the first id already bound, the loop stops
// and the earlier dissector takes this callback. Ids bound before that point still get a new entry
// at index idx.
LUMO_API void lumo_register_dissector(const char *name, lumo_detection_module *m, lumo_search_callback search,
                                      uint32_t selection_bitmask, int num_ids, ...) {
  // Registration is open only while finalisation runs the init functions.
  if (!m || !m->dissectors || (m->flags & LUMO_MODULE_FINALIZED)) return;
  if (m->dissector_count >= LUMO_MAX_DISSECTORS) {
    puts("[LUMO] Internal Error. Too many dissectors!!");
    return;
  }
  // A call with no ids registers nothing.
  if (num_ids <= 0) return;

  const uint32_t idx = m->dissector_count;
  bool bound = false;
  uint16_t first = 0;
  va_list ap;
  va_start(ap, num_ids);
  for (int i = 0; i < num_ids; i++) {
    int id = va_arg(ap, int);
    if (!lumo_is_proto_enabled(m, id) || id >= m->protos_capacity) continue;
    if (is_bound(m, static_cast<uint32_t>(id))) {
      // A second registration of an id takes over that dissector's callback.
      uint16_t prev = m->protos[id].dissector_idx;
      if (prev < m->dissector_count) m->dissectors[prev].search = search;
      break;
    }
    lumo_bitmask_set(&m->dissector_bound, static_cast<uint16_t>(id));
    m->protos[id].dissector_idx = static_cast<uint16_t>(idx);
    // The first id bound in this call becomes the entry's first_protocol_id.
    if (!bound) first = static_cast<uint16_t>(id);
    bound = true;
  }
  va_end(ap);
  // No id was bound, so the slot stays free and the count is unchanged.
  if (!bound) return;

  lumo_dissector_entry &e = m->dissectors[idx];
  // The name is truncated to the field's size. A null name is stored as empty.
  snprintf(e.name, sizeof(e.name), "%s", name ? name : "");
  e.search = search;
  e.selection_bitmask = selection_bitmask;
  e.dissector_idx = static_cast<uint16_t>(idx);
  e.first_protocol_id = first;
  m->dissector_count++;
}

// Only the flow and index are used. Out-of-range indexes are ignored.
LUMO_API void lumo_exclude_dissector(lumo_detection_module *, lumo_flow_struct *flow, uint32_t idx, const char *,
                                     const char *, int) {
  if (!flow || idx >= LUMO_MAX_DISSECTORS) return;
  flow->excluded_dissectors[idx >> 5] |= 1u << (idx & 31);
}

// Runs the dissectors of the protocol's listed subprotocols and returns how many were called.
// Marker entries and protocols the flow already has are skipped.
LUMO_API uint32_t lumo_run_subprotocol_dissectors(lumo_detection_module *m, lumo_flow_struct *flow,
                                                  uint32_t packet_bits, uint16_t protocol_id) {
  if (!m || !flow || protocol_id >= m->num_protocols) return 0;
  const lumo_proto_entry &e = m->protos[protocol_id];
  uint32_t called = 0;
  for (uint32_t i = 0; i < e.subprotocol_count; i++) {
    uint16_t sub = e.subprotocols[i];
    if (sub == LUMO_SUBPROTO_MARKER || sub == flow->app_protocol || sub == flow->master_protocol) continue;
    const lumo_dissector_entry *d = bound_dissector(m, sub);
    if (!d || !d->search || !fits(d->selection_bitmask, packet_bits) || excluded(flow, d->dissector_idx))
      continue;
    call(m, flow, *d);
    called++;
  }
  return called;
}

LUMO_API uint32_t lumo_run_dissectors(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t packet_bits,
                                      const lumo_dissector_entry *list, uint32_t length) {
  if (!m || !flow) return 0;
  uint32_t called = 0;
  // Skipped by index: dissectors may share a callback.
  int first_choice = -1;

  // A hint outranks the port guess. A likely id of 0 finds no dissector.
  uint16_t likely = flow->hinted_protocol ? flow->hinted_protocol : flow->port_guess;
  if (const lumo_dissector_entry *d = bound_dissector(m, likely)) {
    if (d->search && !excluded(flow, d->dissector_idx) && fits(d->selection_bitmask, packet_bits)) {
      call(m, flow, *d);
      called++;
      first_choice = d->dissector_idx;
    }
  }

  // Once the flow has an application protocol, only its subprotocols are tried, not the full list.
  if (flow->app_protocol) {
    called += lumo_run_subprotocol_dissectors(m, flow, packet_bits, flow->app_protocol);
  } else if (list) {
    for (uint32_t i = 0; i < length; i++) {
      const lumo_dissector_entry &d = list[i];
      if (!d.search || d.dissector_idx == first_choice || !fits(d.selection_bitmask, packet_bits) ||
          excluded(flow, d.dissector_idx))
        continue;
      call(m, flow, d);
      called++;
      // The walk stops at the first dissector that sets an application protocol, after trying that
      // protocol's subprotocols.
      if (flow->app_protocol) {
        called += lumo_run_subprotocol_dissectors(m, flow, packet_bits, flow->app_protocol);
        break;
      }
    }
  }

  if (flow->master_protocol) called += lumo_run_subprotocol_dissectors(m, flow, packet_bits, flow->master_protocol);
  return called;
}

// Entries are available only after finalisation, with indexes below the registered count.
LUMO_API const lumo_dissector_entry *lumo_get_dissector(lumo_detection_module *m, uint32_t index) {
  if (!m || !m->dissectors || !(m->flags & LUMO_MODULE_FINALIZED) || index >= m->dissector_count) return nullptr;
  return &m->dissectors[index];
}

// Returns 1 for TCP, 2 for UDP, 3 for either, and 0 for none or unbound. TCP is tested first, so a
// mask with both TCP and UDP gives 1.
LUMO_API int lumo_proto_transport_class(lumo_detection_module *m, uint16_t protocol_id) {
  if (!m || !m->dissectors) return 0;
  const lumo_dissector_entry *d = bound_dissector(m, protocol_id);
  if (!d) return 0;
  if (d->selection_bitmask & LUMO_SEL_TCP) return 1;
  if (d->selection_bitmask & LUMO_SEL_UDP) return 2;
  if (d->selection_bitmask & LUMO_SEL_TCP_OR_UDP) return 3;
  return 0;
}

}  // extern "C"
