// The built-in host tables (data/hosts.tsv), certificate names
// (data/cert_names.tsv) and host risk names (data/host_risk_names.tsv), and
// how finalisation puts them into the module's automata.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

// One row of hosts.inc, filled by LUMO_ROW in field order; rows sharing table form one table.
struct HostRow {
  uint32_t table;
  const char *pattern;
  const char *protocol_name;
  uint16_t protocol_id;
  uint32_t category;
  uint32_t breed;
  uint32_t level;
};
// Each LUMO_ROW line in the included file expands to one initializer, and the macro is redefined
// for each table.
#define LUMO_ROW(table, pattern, name, id, category, breed, level) {table, pattern, name, id, category, breed, level},
const HostRow kHosts[] = {
#include "hosts.inc"
};
#undef LUMO_ROW

struct CertRow {
  const char *text;
  uint16_t protocol_id;
};
#define LUMO_ROW(text, id) {text, id},
const CertRow kCertNames[] = {
#include "cert_names.inc"
};
#undef LUMO_ROW

#define LUMO_ROW(name) name,
const char *const kHostRiskNames[] = {
#include "host_risk_names.inc"
};
#undef LUMO_ROW

constexpr uint32_t kMainTable = 0;

// Risks that hosts of the exception list never raise: generated-looking
// names, binary transfers, numeric hosts and malicious fingerprints.
constexpr uint64_t kHostRiskMask = ~((1ULL << 16) | (1ULL << 4) | (1ULL << 12) | (1ULL << 28));

}  // namespace

void lumo_check_builtin_host_tables(void) {
  lumo_str_hash *seen = nullptr;
  uint32_t table = UINT32_MAX;
  // The seen set is reset whenever table changes, so rows of a table must be contiguous for
  // duplicates to be found. Errors go to stdout and do not stop the check; a duplicate reports the
  // first row index and the current one.
  for (uint32_t i = 0; i < sizeof(kHosts) / sizeof(kHosts[0]); i++) {
    const HostRow &r = kHosts[i];
    if (r.table != table) {
      // Duplicates count within one table only.
      lumo_str_hash_free(&seen);
      // If the set cannot be created, the check ends without a report.
      if (lumo_str_hash_init(&seen) != 0) return;
      table = r.table;
    }
    if (r.pattern[0] == '.')
      printf("[LUMO] INTERNAL ERROR Invalid string detected '%s'. It can not start with '.'\n", r.pattern);
    uint64_t first;
    unsigned len = static_cast<unsigned>(strlen(r.pattern));
    if (lumo_str_hash_find(seen, r.pattern, len, &first) == 0)
      printf("[LUMO] INTERNAL ERROR duplicate string detected '%s' [id: %u, id %u]\n", r.pattern,
             static_cast<unsigned>(first), i);
    else
      lumo_str_hash_add(&seen, r.pattern, len, i, nullptr);
  }
  lumo_str_hash_free(&seen);
}

void lumo_add_builtin_host_patterns(lumo_detection_module *m) {
  // Rows of disabled protocols are skipped; the result of each add is ignored.
  for (const HostRow &r : kHosts)
    if (lumo_is_proto_enabled(m, r.protocol_id))
      lumo_add_host_protocol_pattern(m, r.pattern, r.protocol_id, r.category, r.breed, r.level);
}

void lumo_add_builtin_cert_names(lumo_detection_module *m) {
  // The protocol id becomes the pattern's value, which lumo_match_string_value reads back.
  for (const CertRow &r : kCertNames)
    if (lumo_is_proto_enabled(m, r.protocol_id)) lumo_add_string_value_to_automa(m->tls_cert_automa, r.text, r.protocol_id);
}

void lumo_add_builtin_host_risk_masks(lumo_detection_module *m) {
  // Every name of the exception list, plus main-table rows of category 30 or 33, gets the same
  // mask.
  for (const char *name : kHostRiskNames) lumo_add_host_risk_mask(m, name, kHostRiskMask);
  for (const HostRow &r : kHosts)
    if (r.table == kMainTable && (r.category == 30 || r.category == 33)) lumo_add_host_risk_mask(m, r.pattern, kHostRiskMask);
}

extern "C" {

LUMO_API int lumo_add_host_protocol_pattern(lumo_detection_module *m, const char *pattern, uint16_t protocol_id,
                                            uint32_t category, uint32_t breed, uint32_t level) {
  // -2 for a null module; otherwise the codes of lumo_string_to_automa.
  if (!m) return -2;
  return lumo_string_to_automa(m->host_automa, pattern, protocol_id, category, breed, level);
}

}  // extern "C"
