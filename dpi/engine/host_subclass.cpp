// Server names into sub-protocols: the host automaton on the full name and
// on its registrable domain, the custom categories, and the name risks that
// ride on the same lookup.
#include <cstring>

#include "lumo_private.h"

namespace {

constexpr uint16_t kOokla = 191;

// Masters whose category the name must not change: mail and DNS flows keep
// their own category whatever server they name.
bool keeps_category(uint16_t master) {
  switch (master) {
    case 2:   // POP3
    case 3:   // SMTP
    case 4:   // IMAP
    case 5:   // DNS
    case 23:  // POPS
    case 29:  // SMTPS
    case 51:  // IMAPS
      return true;
    default:
      return false;
  }
}

bool custom_category(lumo_detection_module *m, const char *name, lumo_protocol_match *out) {
  uint32_t category, breed;
  // A return of 0 from lumo_match_custom_category is a hit; only category and breed are
  // overwritten, and protocol_id stays.
  if (lumo_match_custom_category(m, name, static_cast<uint32_t>(strlen(name)), &category, &breed) != 0) return false;
  out->category = category;
  out->breed = breed;
  return true;
}

}  // namespace

extern "C" {

LUMO_API int lumo_host_automaton_match(lumo_detection_module *m, const char *text, uint32_t length,
                                       lumo_protocol_match *out) {
  if (out) *out = {};
  if (!m || !m->host_automa) return -1;
  // Returns the protocol id on a match, 0 for no match or empty text, and -1 without a module or
  // host automaton or on a search error. A match whose id is 0 fills out but returns 0.
  if (!text || length == 0) return 0;
  uint16_t id = 0;
  uint32_t category = 0, breed = 0;
  int rc = lumo_match_string_subprotocol(m->host_automa, text, length, &id, &category, &breed);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  if (out) *out = {id, category, breed};
  return id;
}

LUMO_API int lumo_match_host_subprotocol(lumo_detection_module *m, lumo_flow_struct *flow, const char *name,
                                         uint32_t length, lumo_protocol_match *out, uint16_t master,
                                         int classify) {
  lumo_protocol_match local;
  if (!out) out = &local;
  *out = {};
  if (!m || !name) return 0;
  char full[256];
  // The name is copied and NUL-terminated for the C-string lookups below, cut to 255 bytes; longer
  // names are matched on their first 255.
  const uint32_t n = length < sizeof(full) - 1 ? length : sizeof(full) - 1;
  memcpy(full, name, n);
  full[n] = '\0';

  int result = 0;
  const char *matched = full;
  if (lumo_host_automaton_match(m, full, n, out) > 0) {
    result = static_cast<int>(out->protocol_id);
    // A custom category on the full name makes the result the master id, while out keeps the
    // automaton's protocol id with the custom category and breed.
    if (custom_category(m, full, out)) result = master;
  } else {
    // Fallback when the full name misses: the domain from lumo_get_host_domain, or the full name
    // again when none is found.
    const char *domain = lumo_get_host_domain(m, full);
    if (!domain) domain = full;
    matched = domain;
    // Without a shorter registrable domain the second search would repeat
    // the first.
    const size_t domain_len = strlen(domain);
    if (domain_len < n && lumo_host_automaton_match(m, domain, static_cast<uint32_t>(domain_len), out) > 0)
      result = static_cast<int>(out->protocol_id);
    else
      *out = {};
    bool hit = custom_category(m, domain, out);
    // The full name is tried for a custom category only when the domain is shorter and the module
    // has category_hosts.
    if (!hit && domain_len < n && m->category_hosts) hit = custom_category(m, full, out);
    if (hit) result = master;
  }

  if (flow) {
    // The flow is classified only when classify is set and a non-zero protocol was found; protocol
    // 191 is also entered in the Ookla cache.
    if (classify && out->protocol_id) {
      lumo_set_detected_protocol(m, flow, static_cast<uint16_t>(out->protocol_id), master, LUMO_CONFIDENCE_DPI);
      if (out->protocol_id == kOokla) lumo_ookla_cache_insert(m, flow);
    }
    if (!keeps_category(master) && out->category) flow->category = out->category;
    if (out->breed) flow->breed = out->breed;

    if (m->risky_domain_automa) {
      uint16_t id = 0;
      // Both name risks test matched, the full name after a direct hit and the domain otherwise;
      // the name is attached to a risk only when its info is enabled.
      if (lumo_match_string_subprotocol(m->risky_domain_automa, matched, static_cast<uint32_t>(strlen(matched)), &id,
                                        nullptr, nullptr) == 1)
        lumo_set_risk(m, flow, 27, lumo_risk_info_is_enabled(m, 27) ? matched : nullptr);
    }
    // A name holding the "xn--" label prefix raises risk 42.
    if (strstr(matched, "xn--")) lumo_set_risk(m, flow, 42, lumo_risk_info_is_enabled(m, 42) ? matched : nullptr);
  }
  return result;
}

LUMO_API int lumo_match_hostname_protocol(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t master,
                                          const char *name, uint32_t length) {
  if (!name) return 0;
  // "*.example.com" (13 bytes) becomes "example.com" (11); a name of 2 bytes or fewer keeps its
  // '*'. The result is 1 when the sub-protocol lookup returns non-zero.
  if (length > 2 && name[0] == '*') {
    name++;
    length--;
    if (name[0] == '.') {
      name++;
      length--;
    }
  }
  lumo_protocol_match out;
  return lumo_match_host_subprotocol(m, flow, name, length, &out, master, 1) != 0;
}

}  // extern "C"
