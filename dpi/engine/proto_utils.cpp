// Queries on protocol ids and protocol pairs, and the lookups of the module's
// exception lists.
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

// Returns the table entry only for ids below num_protocols, so every query built on it yields
// false or zero for a null module or for an id outside the defined range.
const lumo_proto_entry *entry(lumo_detection_module *m, uint16_t id) {
  return (m && id < m->num_protocols) ? &m->protos[id] : nullptr;
}

bool clear_text(lumo_detection_module *m, uint16_t id) {
  const lumo_proto_entry *e = entry(m, id);
  return e && (e->flags & LUMO_PROTO_CLEAR_TEXT);
}

// The risk mask of the host-risk pattern chosen for the name, if any.
bool host_risk_mask(lumo_detection_module *m, const char *name, uint64_t *mask) {
  // The automaton text length is a 16-bit field, so names longer than 0xffff are refused rather
  // than cut; a null or empty name never matches.
  if (!m || !m->host_risk_mask_automa || !name || !*name) return false;
  size_t len = strlen(name);
  if (len > 0xffff) return false;
  lumo_ac_text t{};
  t.text = name;
  t.length = static_cast<uint16_t>(len);
  lumo_ac_rep rep{};
  // A hit needs both a search result of exactly 1 and a chosen pattern; only then is that
  // pattern's mask written to the caller.
  if (lumo_ac_automata_search(m->host_risk_mask_automa, &t, &rep) != 1 || !t.chosen) return false;
  *mask = rep.mask;
  return true;
}

}  // namespace

extern "C" {

LUMO_API char *lumo_protocol_pair_to_id_string(lumo_detection_module *, lumo_protocol_pair pair, char *buf,
                                               unsigned int len) {
  // Prints "master.app" only when both ids are set and differ, else the single nonzero id: {7, 91}
  // gives "7.91", {7, 7} gives "7" and {0, 91} gives "91".
  if (!buf || !len) return buf;
  if (pair.master && pair.app && pair.master != pair.app)
    snprintf(buf, len, "%u.%u", pair.master, pair.app);
  else
    snprintf(buf, len, "%u", pair.app ? pair.app : pair.master);
  return buf;
}

LUMO_API const char *lumo_get_proto_name(lumo_detection_module *m, uint16_t id) {
  return m ? lumo_proto_name_by_id(m, id) : "Unknown";
}

LUMO_API int lumo_is_valid_protocol_id(lumo_detection_module *m, uint16_t id) {
  return m && id < m->num_protocols;
}

LUMO_API int lumo_is_encrypted_protocol(lumo_detection_module *m, lumo_protocol_pair pair) {
  // With no master, the app decides: it must be defined and lack the clear-text flag. With a
  // master, both ids must be defined, but only the master's flag counts.
  if (pair.master == 0) return entry(m, pair.app) && !clear_text(m, pair.app);
  return entry(m, pair.app) && entry(m, pair.master) && !clear_text(m, pair.master);
}

// A 32-bit pair holds one id in the low 16 bits and one in the high 16 bits; contains tests the id
// against either half.
LUMO_API int lumo_pair_contains(uint32_t pair, uint16_t id) { return (pair & 0xffff) == id || (pair >> 16) == id; }
LUMO_API int lumo_pair_is_unknown(uint32_t pair) { return pair == 0; }
// Prefers the low half and falls back to the high half when the low half is zero, so 0x00050000
// gives 5.
LUMO_API uint16_t lumo_pair_upper(uint32_t pair) {
  return (pair & 0xffff) ? static_cast<uint16_t>(pair & 0xffff) : static_cast<uint16_t>(pair >> 16);
}
// Values below 65536 are returned whole; above that the high half wins, so 0x00050007 gives 5
// while lumo_pair_upper gives 7.
LUMO_API uint16_t lumo_pair_high(uint32_t pair) {
  return pair < 65536 ? static_cast<uint16_t>(pair) : static_cast<uint16_t>(pair >> 16);
}
LUMO_API int lumo_pair_matches(uint32_t pair, uint32_t other, int exact) {
  if (exact) return pair == other;
  // Without exact, either half of other found in either half of pair is a match; a zero half in
  // other also matches a zero half in pair.
  return lumo_pair_contains(pair, static_cast<uint16_t>(other & 0xffff)) ||
         lumo_pair_contains(pair, static_cast<uint16_t>(other >> 16));
}

LUMO_API int lumo_proto_has_flag4(lumo_detection_module *m, uint16_t id) {
  const lumo_proto_entry *e = entry(m, id);
  return e && (e->flags & LUMO_PROTO_FLAG4);
}

LUMO_API const char *lumo_transport_name(int transport_class) {
  switch (transport_class) {
    case 1:
      return "TCP";
    case 2:
      return "UDP";
    case 3:
      return "TCP/UDP";
    default:
      return "";
  }
}

LUMO_API int lumo_is_cloud_provider(uint16_t id) {
  return id == 220 || id == 265 || id == 284 || id == 285 || (id >= 458 && id <= 465) || id == 467;
}

LUMO_API uint32_t lumo_get_proto_qoe(lumo_detection_module *m, uint16_t id) {
  const lumo_proto_entry *e = entry(m, id);
  return e ? e->qoe_class : 0;
}

LUMO_API int lumo_proto_is_master_kind(lumo_detection_module *m, uint16_t id) {
  const lumo_proto_entry *e = entry(m, id);
  return e && !(e->flags & LUMO_PROTO_APP);
}

// Returns 1 only when it rewrote the pair. {0, x} becomes {x, 0} if x is of master kind, and {x,
// x} becomes {x, 0} or {0, x} by the same test; every other shape, {0, 0} included, stays as it is
// and returns 0.
LUMO_API int lumo_normalize_protocol_pair(lumo_detection_module *m, lumo_protocol_pair *pair) {
  if (!pair) return 0;
  if (pair->master == 0 && pair->app == 0) return 0;
  if (pair->master == 0) {
    if (!lumo_proto_is_master_kind(m, pair->app)) return 0;
    *pair = {pair->app, 0};
    return 1;
  }
  if (pair->master == pair->app) {
    uint16_t x = pair->app;
    *pair = lumo_proto_is_master_kind(m, x) ? lumo_protocol_pair{x, 0} : lumo_protocol_pair{0, x};
    return 1;
  }
  return 0;
}

LUMO_API int lumo_proto_result_is_set(lumo_proto_result r) {
  return r.master_protocol != 0 || r.app_protocol != 0 || r.category != 0;
}

LUMO_API int lumo_automaton_stats(lumo_detection_module *m, int kind, lumo_lookup_stats *out) {
  // Kinds 0 to 4 go to the automata statistics, 5 reads the malicious JA4 hash and 6 the malicious
  // SHA1 hash; anything else returns -1.
  if (!m || !out || kind < 0 || kind > 6) return -1;
  if (kind <= 4) return lumo_get_automa_stats(m, kind, out);
  lumo_str_hash_get_stats(kind == 5 ? m->malicious_ja4 : m->malicious_sha1, out);
  return 0;
}

LUMO_API int lumo_is_trusted_issuer_dn(lumo_detection_module *m, const char *text) {
  if (!m || !text) return 0;
  // Exact, case-sensitive comparison against each node of the list.
  for (const lumo_dn_node *n = m->trusted_issuer_dns; n; n = n->next)
    if (!strcmp(n->dn, text)) return 1;
  return 0;
}

LUMO_API int lumo_check_exception_list(lumo_detection_module *m, uint32_t count, const lumo_exception_entry *entries) {
  if (!m || !entries) return 0;
  // Stops at the first entry that matches and returns 1; entries of unknown kind are skipped.
  for (uint32_t i = 0; i < count; i++) {
    const lumo_exception_entry &e = entries[i];
    uint64_t mask;
    switch (e.kind) {
      case LUMO_EXCEPTION_HOST:
        if (host_risk_mask(m, e.text, &mask)) return 1;
        break;
      case LUMO_EXCEPTION_ISSUER:
        if (lumo_is_trusted_issuer_dn(m, e.text)) return 1;
        break;
      case LUMO_EXCEPTION_IPV4: {
        // The IPv4 address fills the first 4 bytes of a zeroed 16-byte buffer; a found mask of all
        // ones exempts no risk and so does not count as a match.
        uint8_t addr[16] = {0};
        memcpy(addr, &e.ipv4, 4);
        if (m->ip_risk_mask && lumo_ptree_match_addr(m->ip_risk_mask, addr, &mask) == 0 && mask != ~0ULL)
          return 1;
        break;
      }
      default:
        break;
    }
  }
  return 0;
}

LUMO_API int lumo_risk_exception_host_match(lumo_detection_module *m, lumo_flow_struct *flow, const char *hostname) {
  uint64_t mask;
  if (!host_risk_mask(m, hostname, &mask)) return 0;
  // The mask is ANDed in, so repeated matches can only clear risk bits, never set them; without a
  // match the flow is left untouched.
  if (flow) flow->risk_exception_mask &= mask;
  return 1;
}

LUMO_API void lumo_risk_exception_address(lumo_detection_module *m, lumo_flow_struct *flow, const uint8_t addr[16]) {
  // Starts at all ones so that a missing tree, address or prefix leaves the flow's mask unchanged
  // after the AND.
  uint64_t mask = ~0ULL;
  if (m && m->ip_risk_mask && addr) {
    lumo_prefix p;
    // Searches with the full 128-bit address and takes the value of the best matching prefix.
    lumo_fill_prefix_v6(&p, addr, 128, 128);
    if (lumo_patricia_node *n = lumo_patricia_search_best(m->ip_risk_mask->v6, &p)) mask = n->value.u64;
  }
  if (flow) flow->risk_exception_mask &= mask;
}

}  // extern "C"
