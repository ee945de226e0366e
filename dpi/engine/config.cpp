// Configuration knobs: the knob table (data/knobs.tsv), its typed set and get
// operations, the configuration file loader and the dump. Knobs change only
// between module creation and finalisation, on the module's one thread.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lumo_private.h"

namespace {

// Each value indexes kTypeOps, so the enum and that table must list the types in the same order.
enum lumo_cfg_type { LUMO_CFG_BOOL = 0, LUMO_CFG_INT, LUMO_CFG_PROTO_SET, LUMO_CFG_FILE, LUMO_CFG_RISK_SET };

using check_fn = int (*)(lumo_detection_module *, void *, const char *, const char *);

// One knob row. min and max are text that is parsed each time a value is set; check, when present,
// runs after a successful set.
struct lumo_cfg_param {
  const char *proto;  // null: global knob
  const char *param;
  const char *default_value;
  const char *min;
  const char *max;
  int type;
  size_t offset;  // into lumo_config
  check_fn check;
};

// The macro takes its arguments in a different order from the struct and turns the field name into
// a byte offset into lumo_config.
#define LUMO_ROW(proto, param, type, def, min, max, field, check) \
  {proto, param, def, min, max, type, offsetof(lumo_config, field), check},
const lumo_cfg_param kKnobs[] = {
#include "knobs.inc"
};
#undef LUMO_ROW

using set_fn = int (*)(lumo_detection_module *, void *, const char *, const char *, const char *,
                       const char *, const char *);
using get_fn = char *(*)(lumo_detection_module *, void *, const char *, char *, int);

struct TypeOps {
  set_fn set;
  get_fn get;
};

// Indexed by a row's type. Booleans are stored as int and read back with the int getter.
const TypeOps kTypeOps[] = {
    {lumo_cfg_set_bool, lumo_cfg_get_int},      {lumo_cfg_set_int, lumo_cfg_get_int},
    {lumo_cfg_set_proto_set, lumo_cfg_get_proto_bit}, {lumo_cfg_set_file, lumo_cfg_get_string},
    {lumo_cfg_set_risk_set, lumo_cfg_get_risk_bit},
};

constexpr const char *kAnyProto = "$PROTO_NAME_OR_ID";
constexpr const char *kAnyRisk = "$FLOWRISK_NAME_OR_ID";
constexpr const char *kRiskPrefix = "flow_risk.";
// Limit on nesting of configuration files loaded through file knobs.
constexpr int kMaxConfigDepth = 2;
constexpr size_t kConfigLine = 512;  // 511 characters and the NUL

bool ends_with(const char *s, const char *suffix) {
  size_t n = strlen(s), k = strlen(suffix);
  return n >= k && strcmp(s + n - k, suffix) == 0;
}

// The only words the setters accept for on and off; any other text is rejected.
bool is_on(const char *v) { return !strcmp(v, "1") || !strcmp(v, "enable"); }
bool is_off(const char *v) { return !strcmp(v, "0") || !strcmp(v, "disable"); }
bool names_all(const char *v, const char *wildcard) {
  return !strcmp(v, "any") || !strcmp(v, "all") || !strcmp(v, wildcard);
}

// False on the empty string, so "" is never read as a number.
bool all_digits(const char *s) {
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// A 64-bit integer in C notation at the start of the text.
bool parse_int(const char *text, long long *out) {
  char *end;
  errno = 0;
  // Base 0 reads "0x20" as 32 and "010" as 8. Trailing text is ignored, so "12abc" gives 12.
  long long v = strtoll(text, &end, 0);
  if (end == text || errno == ERANGE) return false;
  *out = v;
  return true;
}

// After a full buffer without its newline: true when the line ends there
// (its newline, CR LF or the end of the file follow, and are consumed);
// otherwise consumes the rest of the line and returns false.
bool line_ends_here(FILE *in) {
  int c = fgetc(in);
  // A CR LF pair also counts as the line ending.
  if (c == '\r') c = fgetc(in);
  if (c == '\n' || c == EOF) return true;
  while ((c = fgetc(in)) != EOF && c != '\n') {
  }
  return false;
}

// Tries each row in table order. With a proto, a row for that protocol or the wildcard row must
// have the same param. Without one, only global rows match, by exact name or, when risk_prefix is
// set, a "flow_risk.<x>" name matches a risk-set row: ".info" names match the row whose name ends
// in ".info", other names match the other row, and ".load" names never match this way.
const lumo_cfg_param *find_row(const char *proto, const char *param, bool risk_prefix) {
  for (const auto &row : kKnobs) {
    if (proto) {
      if (row.proto && (!strcmp(row.proto, proto) || !strcmp(row.proto, kAnyProto)) &&
          !strcmp(row.param, param))
        return &row;
      continue;
    }
    if (row.proto) continue;
    if (!strcmp(row.param, param)) return &row;
    if (!risk_prefix || row.type != LUMO_CFG_RISK_SET || strncmp(param, kRiskPrefix, strlen(kRiskPrefix)))
      continue;
    bool info_row = ends_with(row.param, ".info");
    if (ends_with(param, ".load")) continue;
    if (ends_with(param, ".info") == info_row) return &row;
  }
  return nullptr;
}

inline void *field_of(lumo_config *cfg, const lumo_cfg_param *row) {
  return reinterpret_cast<char *>(cfg) + row->offset;
}

// The literal text "NULL", which the dump prints and a file may contain, also stands for a global
// knob.
const char *proto_or_null(const char *proto) {
  return (proto && strcmp(proto, "NULL") != 0) ? proto : nullptr;
}

}  // namespace


extern "C" {

// Reads a risk id from a number of at most two digits or from a short risk name. 0 means not
// found, so risk 0 cannot be picked this way.
LUMO_API uint16_t lumo_risk_id_from_text(const char *text) {
  if (!text) return 0;
  if (all_digits(text)) {
    if (strlen(text) > 2) return 0;
    int id = atoi(text);
    return id <= LUMO_MAX_RISK ? static_cast<uint16_t>(id) : 0;
  }
  for (unsigned id = 0; id <= LUMO_MAX_RISK; id++)
    if (!strcmp(lumo_risk_short_name(id), text)) return static_cast<uint16_t>(id);
  return 0;
}

// Reads a protocol id from a number below num_protocols (at most five digits) or from a name; a
// numeric string out of range falls through to the name lookup. 0 means not found.
LUMO_API uint16_t lumo_proto_id_from_text(lumo_detection_module *m, const char *text) {
  if (!m || !text) return 0;
  if (all_digits(text) && strlen(text) <= 5) {
    unsigned long id = strtoul(text, nullptr, 10);
    if (id < m->num_protocols) return static_cast<uint16_t>(id);
  }
  return lumo_get_proto_by_name(m, text);
}

// Setters share one signature and return 0 or a negative code. This one accepts only 1/enable and
// 0/disable; any other text returns -3 and leaves the field alone.
LUMO_API int lumo_cfg_set_bool(lumo_detection_module *, void *field, const char *value, const char *,
                               const char *, const char *, const char *) {
  if (!value) return -3;
  if (is_on(value))
    *static_cast<int *>(field) = 1;
  else if (is_off(value))
    *static_cast<int *>(field) = 0;
  else
    return -3;
  return 0;
}

// The range comes from the row's min and max when both exist, parsed the same way as the value:
// with min "0", max "100" and value "0x20", 32 is stored. Without a range the value only has to
// fit an int.
LUMO_API int lumo_cfg_set_int(lumo_detection_module *, void *field, const char *value, const char *min,
                              const char *max, const char *, const char *) {
  long long v, lo, hi;
  if (!value || !parse_int(value, &v)) return -3;
  if (min && max) {
    if (!parse_int(min, &lo) || !parse_int(max, &hi) || v < lo || v > hi) return -3;
  } else if (v < INT_MIN || v > INT_MAX) {
    return -3;
  }
  *static_cast<int *>(field) = static_cast<int>(v);
  return 0;
}

// Turns one protocol's bit on or off, or every bit for "any", "all" or the wildcard name. The
// protocol text is the caller's, so a wildcard row still reaches the named id.
LUMO_API int lumo_cfg_set_proto_set(lumo_detection_module *m, void *field, const char *value,
                                    const char *, const char *, const char *proto, const char *) {
  auto *bits = static_cast<lumo_bitmask *>(field);
  if (!value || !proto) return -3;
  bool on = is_on(value);
  if (!on && !is_off(value)) return -3;
  if (names_all(proto, kAnyProto)) {
    if (on)
      lumo_bitmask_set_all(bits);
    else
      lumo_bitmask_reset(bits);
    return 0;
  }
  uint16_t id = lumo_proto_id_from_text(m, proto);
  if (id == 0) return -3;
  if (on)
    lumo_bitmask_set(bits, id);
  else
    lumo_bitmask_clear(bits, id);
  return 0;
}

// The risk name comes from the parameter, not from the protocol: "flow_risk.<name>" or
// "flow_risk.<name>.info", cut down to the name before lookup. The copy truncates names longer
// than 127 characters.
LUMO_API int lumo_cfg_set_risk_set(lumo_detection_module *, void *field, const char *value,
                                   const char *, const char *, const char *, const char *param) {
  auto *bits = static_cast<lumo_bitmask *>(field);
  if (!value || !param || strncmp(param, kRiskPrefix, strlen(kRiskPrefix))) return -3;
  bool on = is_on(value);
  if (!on && !is_off(value)) return -3;
  char name[128];
  snprintf(name, sizeof(name), "%s", param + strlen(kRiskPrefix));
  size_t len = strlen(name);
  // The length test needs at least one character before ".info", so ".info" alone is not cut to an
  // empty name.
  if (len >= 6 && ends_with(name, ".info")) name[len - 5] = '\0';
  if (names_all(name, kAnyRisk)) {
    // Covers every bit below LUMO_NUM_RISK_BITS, including bit 0, which a single name cannot
    // reach.
    for (uint16_t i = 0; i < LUMO_NUM_RISK_BITS; i++) on ? lumo_bitmask_set(bits, i) : lumo_bitmask_clear(bits, i);
    return 0;
  }
  uint16_t id = lumo_risk_id_from_text(name);
  if (id == 0) return -3;
  on ? lumo_bitmask_set(bits, id) : lumo_bitmask_clear(bits, id);
  return 0;
}

// Stores a path and, when a module is given, reads that file as a nested configuration. A null
// value clears the path. The field must hold 256 bytes.
LUMO_API int lumo_cfg_set_file(lumo_detection_module *m, void *field, const char *value, const char *,
                               const char *, const char *, const char *) {
  char *path = static_cast<char *>(field);
  if (!value) {
    path[0] = '\0';
    return 0;
  }
  // A regular file only: a device or a pipe named here would be read
  // without end.
  struct stat st;
  if (stat(value, &st) != 0 || !S_ISREG(st.st_mode)) return -3;
  // The depth check comes before the path is stored, so a refused nested file leaves the field as
  // it was.
  if (m && m->config_file_depth >= kMaxConfigDepth) return -5;
  snprintf(path, 256, "%s", value);
  // With a null module, as during default setup, the path is stored but not read.
  if (!m) return 0;
  // The field keeps at most 255 characters; the file read is the one named
  // in full, never another one that a cut path might name.
  FILE *in = fopen(value, "r");
  if (!in) return -3;
  // The counter brackets the nested load so that knobs inside it see the higher depth. Two levels
  // of file knobs can nest; a third is refused with -5.
  m->config_file_depth++;
  int rc = lumo_load_config_file(m, in);
  m->config_file_depth--;
  fclose(in);
  return rc < 0 ? rc : 0;
}

// Getters write into the caller's buffer and return it, or nullptr when the name does not resolve.
LUMO_API char *lumo_cfg_get_int(lumo_detection_module *, void *field, const char *, char *buf, int size) {
  snprintf(buf, static_cast<size_t>(size), "%d", *static_cast<int *>(field));
  return buf;
}

LUMO_API char *lumo_cfg_get_string(lumo_detection_module *, void *field, const char *, char *buf,
                                   int size) {
  snprintf(buf, static_cast<size_t>(size), "%s", static_cast<char *>(field));
  return buf;
}

LUMO_API char *lumo_cfg_get_proto_bit(lumo_detection_module *m, void *field, const char *proto,
                                      char *buf, int size) {
  uint16_t id = lumo_proto_id_from_text(m, proto);
  if (id == 0) return nullptr;
  // A negative result from the bitmask gives nullptr rather than a value.
  int64_t bit = lumo_bitmask_is_set(static_cast<lumo_bitmask *>(field), id);
  if (bit < 0) return nullptr;
  snprintf(buf, static_cast<size_t>(size), "%d", bit ? 1 : 0);
  return buf;
}

LUMO_API char *lumo_cfg_get_risk_bit(lumo_detection_module *, void *field, const char *proto, char *buf,
                                     int size) {
  uint16_t id = lumo_risk_id_from_text(proto);
  if (id == 0) return nullptr;
  // Any positive result prints as 1.
  snprintf(buf, static_cast<size_t>(size), "%d", lumo_bitmask_is_set(static_cast<lumo_bitmask *>(field), id) > 0);
  return buf;
}

// Runs after the scope value is stored. A positive scope without a global context is reset to 0
// and reported as -5.
LUMO_API int lumo_cfg_check_lru_scope(lumo_detection_module *m, void *field, const char *, const char *) {
  int *scope = static_cast<int *>(field);
  // Sharing needs a global context to hold the shared cache.
  if (*scope > 0 && (!m || !m->global_ctx)) {
    *scope = 0;
    return -5;
  }
  return 0;
}

// Allocates the six bitmasks and then applies each row's default text through its setter, with no
// module. Returns -1 on a null cfg or a failed allocation; the setters' results are not checked.
LUMO_API int lumo_set_default_config(lumo_config *cfg, uint16_t num_protocols) {
  if (!cfg) return -1;
  if (lumo_bitmask_alloc(&cfg->proto_enable, num_protocols) != 0 ||
      lumo_bitmask_alloc(&cfg->proto_log, num_protocols) != 0 ||
      lumo_bitmask_alloc(&cfg->proto_ip_list_load, num_protocols) != 0 ||
      lumo_bitmask_alloc(&cfg->proto_monitoring, num_protocols) != 0 ||
      lumo_bitmask_alloc(&cfg->risk_enable, LUMO_NUM_RISK_BITS) != 0 ||
      lumo_bitmask_alloc(&cfg->risk_info_enable, LUMO_NUM_RISK_BITS) != 0)
    return -1;
  for (const auto &row : kKnobs)
    kTypeOps[row.type].set(nullptr, field_of(cfg, &row), row.default_value, row.min, row.max, row.proto,
                           row.param);
  return 0;
}

// Sets one knob from text. Returns -1 for missing arguments, -4 once the module is finalised, -2
// for an unknown knob, the setter's own code, or -5 when the row's check fails. The value is
// already stored when the check runs.
LUMO_API int lumo_set_config(lumo_detection_module *m, const char *proto, const char *param,
                             const char *value) {
  if (!m || !param || !value) return -1;
  if (m->flags & LUMO_MODULE_FINALIZED) return -4;
  proto = proto_or_null(proto);
  const lumo_cfg_param *row = find_row(proto, param, true);
  if (!row) return -2;
  void *field = field_of(&m->cfg, row);
  // Global rows get a null proto; per-protocol rows get the caller's name, so a wildcard row still
  // names one protocol.
  int rc = kTypeOps[row->type].set(m, field, value, row->min, row->max, row->proto ? proto : nullptr, param);
  if (rc != 0) return rc;
  if (row->check && row->check(m, field, proto, param) < 0) return -5;
  return 0;
}

// Formats the number as decimal text and passes it to lumo_set_config, so the same parsing and
// ranges apply. Values above the signed 64-bit maximum fail with -3 in parse_int.
LUMO_API int lumo_config_set_number(lumo_detection_module *m, const char *proto, const char *param,
                                    uint64_t value) {
  char text[24];
  int n = snprintf(text, sizeof(text), "%" PRIu64, value);
  if (n < 0 || n > 20) return -3;
  return lumo_set_config(m, proto, param, text);
}

LUMO_API char *lumo_config_get(lumo_detection_module *m, const char *proto, const char *param, char *buf,
                               int size) {
  if (!m || !param || !buf || size <= 0) return nullptr;
  proto = proto_or_null(proto);
  const lumo_cfg_param *row = find_row(proto, param, false);
  if (!row) return nullptr;
  return kTypeOps[row->type].get(m, field_of(&m->cfg, row), proto, buf, size);
}

// Applies "proto,param,value" or "param,value" lines through lumo_set_config. Comment lines, lines
// shorter than two characters, overlong lines and lines with the wrong comma count are skipped. An
// empty field or a rejected setting stops the load and returns its code.
LUMO_API int lumo_load_config_file(lumo_detection_module *m, FILE *in) {
  if (!m || !in) return -1;
  char line[kConfigLine];
  while (fgets(line, sizeof(line), in)) {
    size_t len = strlen(line);
    // A 511-character line ending in LF fills the buffer without its LF; line_ends_here consumes
    // the LF and the line is used.
    if (len == sizeof(line) - 1 && line[len - 1] != '\n' && !line_ends_here(in)) {
      // Too long to be a knob line: report it (line_ends_here dropped the
      // rest) rather than applying its remainder as a line of its own.
      printf("[LUMO] Configuration line too long (over %zu characters): skipped\n", sizeof(line) - 1);
      continue;
    }
    // A blank line ("\n", length 1) is skipped by the length test.
    if (len < 2 || line[0] == '#') continue;
    while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';

    int commas = 0;
    for (size_t i = 0; i < len; i++) commas += line[i] == ',';
    // Values cannot contain commas, since a third comma rejects the line.
    if (commas != 1 && commas != 2) {
      printf("Error parsing [%s]\n", line);
      continue;
    }
    char copy[kConfigLine];
    // The fields are cut in a copy so that the error messages can print the whole line.
    memcpy(copy, line, len + 1);
    char *fields[3] = {nullptr, nullptr, nullptr};
    char *p = copy;
    for (int i = 0; i <= commas; i++) {
      fields[i] = p;
      char *comma = strchr(p, ',');
      if (comma) {
        *comma = '\0';
        p = comma + 1;
      }
    }
    for (int i = 0; i <= commas; i++) {
      if (!fields[i][0]) {
        printf("Error parsing [%s]\n", line);
        return -2;
      }
    }
    // With two commas the first field is the protocol; "NULL" there means a global knob, resolved
    // in lumo_set_config.
    const char *proto = commas == 2 ? fields[0] : nullptr;
    const char *param = commas == 2 ? fields[1] : fields[0];
    const char *value = commas == 2 ? fields[2] : fields[1];
    int rc = lumo_set_config(m, proto, param, value);
    if (rc != 0) {
      printf("Error lumo_set_config [%s/%s/%s]: %d\n", proto ? proto : "NULL", param, value, rc);
      return rc;
    }
  }
  return 0;
}

// Prints one line per knob with its current value and default. Int knobs also show their range,
// file knobs at most 63 characters of the path, and set knobs one summary for the whole set.
LUMO_API int lumo_config_dump(lumo_detection_module *m, FILE *out) {
  if (!m || !out) return 0;
  fprintf(out, " Protocol (empty/NULL for global knobs), parameter, value, [default value], [min value, max_value]\n");
  char buf[64];
  for (const auto &row : kKnobs) {
    const char *proto = row.proto ? row.proto : "NULL";
    const char *def = row.default_value ? row.default_value : "";
    void *field = field_of(&m->cfg, &row);
    switch (row.type) {
      case LUMO_CFG_BOOL:
      case LUMO_CFG_INT:
        fprintf(out, " *) %s %s: %s [%s]", proto, row.param, lumo_cfg_get_int(m, field, nullptr, buf, sizeof(buf)),
                def);
        if (row.min && row.max) fprintf(out, " [%s-%s]", row.min, row.max);
        break;
      case LUMO_CFG_FILE:
        fprintf(out, " *) %s %s: %.63s [%s]", proto, row.param, static_cast<char *>(field), def);
        break;
      default: {
        // "any" names no single protocol or risk: the column tells whether
        // the whole set is on (1), off (0) or mixed.
        const auto *bits = static_cast<const lumo_bitmask *>(field);
        // Risk sets are counted over LUMO_NUM_RISK_BITS, protocol sets over the bitmask's own
        // size.
        uint16_t n = row.type == LUMO_CFG_RISK_SET ? LUMO_NUM_RISK_BITS : bits->num_bits, on = 0;
        for (uint16_t i = 0; i < n; i++) on += lumo_bitmask_is_set(bits, i) > 0;
        fprintf(out, " *) %s %s: %s [all %s]", proto, row.param, on == n ? "1" : on == 0 ? "0" : "mixed", def);
        break;
      }
    }
    fputc('\n', out);
  }
  return 0;
}

}  // extern "C"

// Releases the six bitmasks that lumo_set_default_config allocates.
void lumo_free_config(lumo_config *cfg) {
  lumo_bitmask_free(&cfg->proto_enable);
  lumo_bitmask_free(&cfg->proto_log);
  lumo_bitmask_free(&cfg->proto_ip_list_load);
  lumo_bitmask_free(&cfg->proto_monitoring);
  lumo_bitmask_free(&cfg->risk_enable);
  lumo_bitmask_free(&cfg->risk_info_enable);
}
