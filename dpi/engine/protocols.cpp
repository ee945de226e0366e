// Protocol registry: the module's table of protocol entries, its lookups by id
// and name, the custom-id remap, and the dump and option texts.
#include <strings.h>

#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "lumo_private.h"

namespace {

// Entry tables start at 512 slots and double from there.
constexpr uint32_t kMinCapacity = 512;
constexpr uint32_t kMaxCapacity = 65535;

const char *const kBreedNames[] = {"Unrated", "Safe",  "Acceptable", "Fun",
                                   "Unsafe",  "Potentially_Dangerous", "Dangerous",
                                   "Tracker_Ads"};

// Grows the entry table to fit id, zeroing new slots so unset entries have an empty name, clear
// flags and no subprotocols. For id 700 the capacity doubles from 512 to 1024; for id 40000 it
// would reach 65536 and is clamped to 65535.
int grow_entries(lumo_detection_module *m, uint32_t id) {
  // The capacity is a u16, so the highest storable id is 65534.
  if (id >= kMaxCapacity) return -1;
  uint32_t cap = kMinCapacity;
  while (cap < id + 1) cap <<= 1;
  if (cap > kMaxCapacity) cap = kMaxCapacity;
  auto *grown = static_cast<lumo_proto_entry *>(lumo_realloc(m->protos, cap * sizeof(lumo_proto_entry)));
  if (!grown) return -1;
  // Only slots from the old capacity on are cleared, so existing entries keep their data.
  memset(grown + m->protos_capacity, 0, (cap - m->protos_capacity) * sizeof(lumo_proto_entry));
  m->protos = grown;
  m->protos_capacity = static_cast<uint16_t>(cap);
  return 0;
}

// Copies exactly five ranges; a null source gives five zero ranges, which port listings treat as
// empty because they stop at the first zero low port.
void copy_ranges(lumo_port_range *dst, const lumo_port_range *src) {
  if (src)
    memcpy(dst, src, 5 * sizeof(lumo_port_range));
  else
    memset(dst, 0, 5 * sizeof(lumo_port_range));
}

void fill_ranges(lumo_port_range *dst, const uint16_t (*src)[2]) {
  // Each pair becomes a range whose two remaining fields are set to zero.
  for (int i = 0; i < 5; i++) dst[i] = {src[i][0], src[i][1], 0, 0};
}

int define_builtin(lumo_detection_module *m, const lumo_builtin_proto &p) {
  lumo_port_range tcp[5], udp[5];
  fill_ranges(tcp, p.tcp);
  fill_ranges(udp, p.udp);
  // Builtins are never custom, hence the 0 passed for custom.
  return lumo_set_proto_defaults(m, p.clear_text, p.is_app, p.breed, p.id, p.name, p.category,
                                 p.qoe_class, tcp, udp, 0, p.flag4);
}

// "a" or "a-b" joined by ",", or "-" for an empty set.
void ports_text(const lumo_port_range *r, char *out, size_t size) {
  // Ranges {80,80}, {8000,8080}, {0,0} give "80,8000-8080"; the listing stops at the first range
  // whose low port is 0.
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < 5 && r[i].low != 0; i++) {
    int n = r[i].low == r[i].high
                ? snprintf(out + used, size - used, "%s%u", used ? "," : "", r[i].low)
                : snprintf(out + used, size - used, "%s%u-%u", used ? "," : "", r[i].low, r[i].high);
    // snprintf returns the length it wanted, so n reaching the room left means the range was cut.
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      out[used] = '\0';  // keep whole ranges only
      break;
    }
    used += static_cast<size_t>(n);
  }
  if (!used) snprintf(out, size, "-");
}

}  // namespace

const char *lumo_breed_name(uint32_t breed) {
  return breed < sizeof(kBreedNames) / sizeof(kBreedNames[0]) ? kBreedNames[breed] : "???";
}

// Defines only builtins marked code_defined, then sets subprotocol lists. Each list ends with -1
// and -2 is stored as the marker, so the last loop gives each of those ids a list holding only the
// marker.
int lumo_init_protocol_defaults(lumo_detection_module *m) {
  for (const auto &p : lumo_builtin_protos) {
    if (p.code_defined && define_builtin(m, p) != 0) return -1;
  }
  lumo_set_proto_subprotocols(m, LUMO_PROTOCOL_HTTP, 487, 251, 105, 253, 37, 6, 291, 50, 345, 375,
                              380, -2, -1);
  lumo_set_proto_subprotocols(m, 370, 371, -2, -1);
  for (int id : {5, 8, 91, 30, 130, 131, 188}) lumo_set_proto_subprotocols(m, id, -2, -1);
  return 0;
}

// Defines the remaining builtins, those without code_defined, after checking the builtin host
// tables; any failed definition returns -1 at once.
int lumo_init_host_defaults(lumo_detection_module *m) {
  lumo_check_builtin_host_tables();
  for (const auto &p : lumo_builtin_protos) {
    if (!p.code_defined && define_builtin(m, p) != 0) return -1;
  }
  return 0;
}

void lumo_free_protocols(lumo_detection_module *m) {
  // Walks the full capacity, not just num_protocols; never-defined slots were zeroed when grown,
  // so their subprotocol pointer is null.
  for (uint32_t i = 0; i < m->protos_capacity; i++) lumo_free(m->protos[i].subprotocols);
  lumo_free(m->protos);
  m->protos = nullptr;
  m->protos_capacity = 0;
  lumo_free(m->user_id_remap);
  m->user_id_remap = nullptr;
  m->user_id_remap_capacity = 0;
}

// The id is first mapped from a user id; an id that maps to nothing or to an unnamed slot falls
// back to entry 0's name, or to "Unknown" if that is empty too.
const char *lumo_proto_name_by_id(lumo_detection_module *m, uint16_t id) {
  if (!m || !m->protos) return "Unknown";
  id = lumo_map_user_proto_id(m, id);
  if (id < m->num_protocols && m->protos[id].name[0]) return m->protos[id].name;
  return m->protos[0].name[0] ? m->protos[0].name : "Unknown";
}

extern "C" {

LUMO_API int lumo_set_proto_defaults(lumo_detection_module *m, uint8_t clear_text, uint8_t is_app,
                                     uint32_t breed, uint16_t id, const char *name,
                                     uint32_t category, uint32_t qoe_class,
                                     const lumo_port_range *tcp, const lumo_port_range *udp,
                                     uint8_t custom, uint8_t flag4) {
  if (!m || !name) return -1;
  // Ids past capacity grow the table first; a failed grow, or an id of 65535 or more, returns -1.
  if (id >= m->protos_capacity && grow_entries(m, id) != 0) return -1;

  lumo_proto_entry *e = &m->protos[id];
  // An id that already has a name is kept as it is: the same name in any letter case returns 0
  // silently, and a different name prints an error yet also returns 0, with no field updated.
  if (e->name[0]) {
    if (strcasecmp(e->name, name) != 0)
      printf("Error. Same protocol id %d with different names [%s][%s]!\n", id, e->name, name);
    return 0;
  }

  snprintf(e->name, sizeof(e->name), "%s", name);
  e->id = id;
  lumo_free(e->subprotocols);
  e->subprotocols = nullptr;
  e->subprotocol_count = 0;
  // Flag bits other than these five survive from the existing entry; these five are rebuilt from
  // the arguments.
  uint8_t flags = e->flags & ~(LUMO_PROTO_CLEAR_TEXT | LUMO_PROTO_APP | LUMO_PROTO_CUSTOM |
                               LUMO_PROTO_IP_LIST_LOADED | LUMO_PROTO_FLAG4);
  if (clear_text) flags |= LUMO_PROTO_CLEAR_TEXT;
  if (is_app) flags |= LUMO_PROTO_APP;
  if (custom) flags |= LUMO_PROTO_CUSTOM;
  if (flag4) flags |= LUMO_PROTO_FLAG4;
  e->flags = flags;
  e->category = category;
  e->breed = breed;
  e->qoe_class = qoe_class;
  copy_ranges(e->tcp, tcp);
  copy_ranges(e->udp, udp);

  // num_protocols counts defined entries, and lookups such as lumo_get_proto_by_id treat ids below
  // it as valid.
  m->num_protocols++;
  if (custom)
    m->num_custom_protocols++;
  else
    m->num_builtin_protocols++;
  return 0;
}

// Takes ids as int varargs ending with -1, where -2 stands for the marker. It counts in a first
// pass, then allocates and reads again: (370, 371, -2, -1) stores {371, marker} with count 2. Any
// old list is freed first, so an empty list or a failed allocation leaves none.
LUMO_API void lumo_set_proto_subprotocols(lumo_detection_module *m, int id, ...) {
  if (!m || id < 0 || id >= m->protos_capacity) return;
  va_list ap;
  va_start(ap, id);
  uint32_t count = 0;
  for (int v = va_arg(ap, int); v != -1; v = va_arg(ap, int)) count++;
  va_end(ap);

  lumo_proto_entry *e = &m->protos[id];
  lumo_free(e->subprotocols);
  e->subprotocols = nullptr;
  e->subprotocol_count = 0;
  if (!count) return;
  e->subprotocols = static_cast<uint16_t *>(lumo_malloc(count * sizeof(uint16_t)));
  if (!e->subprotocols) return;

  va_start(ap, id);
  for (uint32_t i = 0; i < count; i++) {
    int v = va_arg(ap, int);
    e->subprotocols[i] = v == -2 ? LUMO_SUBPROTO_MARKER : static_cast<uint16_t>(v);
  }
  va_end(ap);
  e->subprotocol_count = count;
}

LUMO_API void lumo_build_default_ports(lumo_port_range *r, uint16_t p1, uint16_t p2, uint16_t p3,
                                       uint16_t p4, uint16_t p5) {
  if (!r) return;
  const uint16_t p[5] = {p1, p2, p3, p4, p5};
  // Each port becomes a single-port range; a 0 port ends the list for readers that stop at the
  // first zero low port.
  for (int i = 0; i < 5; i++) r[i] = {p[i], p[i], 0, 0};
}

LUMO_API void lumo_build_default_ports_range(lumo_port_range *r, uint16_t l1, uint16_t h1,
                                             uint16_t l2, uint16_t h2, uint16_t l3, uint16_t h3,
                                             uint16_t l4, uint16_t h4, uint16_t l5, uint16_t h5) {
  if (!r) return;
  const uint16_t p[5][2] = {{l1, h1}, {l2, h2}, {l3, h3}, {l4, h4}, {l5, h5}};
  fill_ranges(r, p);
}

LUMO_API lumo_proto_entry *lumo_get_proto_by_id(lumo_detection_module *m, unsigned int id) {
  if (!m || id >= m->num_protocols) return nullptr;
  return &m->protos[id];
}

LUMO_API lumo_proto_entry *lumo_get_protocol_table(lumo_detection_module *m) {
  return m ? m->protos : nullptr;
}

LUMO_API uint16_t lumo_get_proto_by_name(lumo_detection_module *m, const char *name) {
  // Case-insensitive linear scan over the defined ids; returns the lowest matching id, or
  // LUMO_PROTOCOL_UNKNOWN for a null or empty name.
  if (!m || !name || !name[0]) return LUMO_PROTOCOL_UNKNOWN;
  for (uint32_t i = 0; i < m->num_protocols; i++) {
    if (m->protos[i].name[0] && strcasecmp(m->protos[i].name, name) == 0)
      return static_cast<uint16_t>(i);
  }
  return LUMO_PROTOCOL_UNKNOWN;
}

// A "master.app" name yields the app id in the high 16 bits and the master id in the low 16; a
// name without a dot yields just its id. An unknown app gives 0, while an unknown master leaves
// LUMO_PROTOCOL_UNKNOWN in the low half. Names longer than 255 characters are cut before parsing.
LUMO_API uint32_t lumo_get_proto_pair_by_name(lumo_detection_module *m, const char *name) {
  if (!name) return 0;
  char buf[256];
  snprintf(buf, sizeof(buf), "%s", name);
  char *dot = strchr(buf, '.');
  if (!dot) return lumo_get_proto_by_name(m, buf);
  *dot = '\0';
  uint16_t app = lumo_get_proto_by_name(m, dot + 1);
  if (app == LUMO_PROTOCOL_UNKNOWN) return 0;
  return static_cast<uint32_t>(app) << 16 | lumo_get_proto_by_name(m, buf);
}

LUMO_API uint32_t lumo_get_num_protocols(lumo_detection_module *m) {
  // Reports 0 until the module is finalized.
  return (m && (m->flags & LUMO_MODULE_FINALIZED)) ? m->num_protocols : 0;
}

namespace {

// Appends text at buf + at, cut as snprintf cuts; returns the new end.
unsigned int append_cut(char *buf, unsigned int len, unsigned int at, const char *text) {
  // Copies what fits of text, leaving room for the terminator. For len 8, at 3 and "abcdef" it
  // copies "abcd" and returns 7; once at + 1 reaches len, nothing is written and at comes back
  // unchanged.
  if (!text) text = "(null)";
  size_t n = strlen(text);
  if (at + 1 < len) {
    size_t room = len - 1 - at;
    if (n < room) room = n;
    memcpy(buf + at, text, room);
    buf[at + room] = 0;
    at += static_cast<unsigned int>(room);
  }
  return at;
}

}  // namespace

// Without snprintf: its format parsing showed in profiles of one line a flow.
LUMO_API char *lumo_protocol2name(lumo_detection_module *m, lumo_protocol_pair pair, char *buf,
                                  unsigned int len) {
  if (!buf || !len) return buf;
  buf[0] = 0;
  // Equal ids or an unknown master give the app name alone, and a known master with an unknown app
  // gives the master name alone; otherwise the result is "master.app".
  if (pair.master == pair.app || pair.master == LUMO_PROTOCOL_UNKNOWN) {
    append_cut(buf, len, 0, lumo_proto_name_by_id(m, pair.app));
  } else if (pair.app != LUMO_PROTOCOL_UNKNOWN) {
    unsigned int at = append_cut(buf, len, 0, lumo_proto_name_by_id(m, pair.master));
    at = append_cut(buf, len, at, ".");
    append_cut(buf, len, at, lumo_proto_name_by_id(m, pair.app));
  } else {
    append_cut(buf, len, 0, lumo_proto_name_by_id(m, pair.master));
  }
  return buf;
}

LUMO_API const char *lumo_category_get_name(lumo_detection_module *m, uint32_t category) {
  if (!m) return "NULL lumo";
  // Custom categories take names stored in the module, indexed from the first custom id; builtin
  // ones come from the static table.
  if (category >= LUMO_CUSTOM_CATEGORY_FIRST && category <= LUMO_CUSTOM_CATEGORY_LAST)
    return m->custom_category_names[category - LUMO_CUSTOM_CATEGORY_FIRST];
  if (category < LUMO_NUM_CATEGORIES) return lumo_category_names[category];
  // Per thread, so two threads naming invalid categories cannot mix texts;
  // wide enough for any 32-bit id.
  static thread_local char invalid[32];
  snprintf(invalid, sizeof(invalid), "Invalid category %u", category);
  return invalid;
}

LUMO_API void lumo_set_proto_breed(lumo_detection_module *m, uint16_t id, uint32_t breed) {
  if (m && id < m->num_protocols) m->protos[id].breed = breed;
}

LUMO_API void lumo_set_proto_category(lumo_detection_module *m, uint16_t id, uint32_t category) {
  if (m && id < m->num_protocols) m->protos[id].category = category;
}

LUMO_API int lumo_is_custom_protocol(lumo_detection_module *m, uint16_t id) {
  if (!m || id >= m->protos_capacity) return 0;
  return (m->protos[id].flags & LUMO_PROTO_CUSTOM) != 0;
}

LUMO_API void lumo_add_user_proto_id_mapping(lumo_detection_module *m, uint16_t internal_id,
                                             uint16_t user_id) {
  // Only ids at or past the builtin count can be remapped, and the slot is the offset from that
  // count. With 400 builtins, internal id 500 uses slot 100, and an empty table grows from 0 to 64
  // to 128. Growth stops at 65535 slots; a slot that still does not fit, or a failed realloc,
  // drops the mapping silently.
  if (!m || internal_id < m->num_builtin_protocols) return;
  uint32_t idx = internal_id - m->num_builtin_protocols;
  if (idx >= m->user_id_remap_capacity) {
    uint32_t cap = m->user_id_remap_capacity;
    while (cap <= idx && cap < kMaxCapacity) {
      cap = cap < 32 ? 64 : cap * 2;
      if (cap > kMaxCapacity) cap = kMaxCapacity;
    }
    if (idx >= cap) return;
    auto *grown = static_cast<uint16_t *>(lumo_realloc(m->user_id_remap, cap * sizeof(uint16_t)));
    if (!grown) return;
    // New slots are zeroed because a zero entry ends the reverse search in lumo_map_user_proto_id.
    memset(grown + m->user_id_remap_capacity, 0, (cap - m->user_id_remap_capacity) * sizeof(uint16_t));
    m->user_id_remap = grown;
    m->user_id_remap_capacity = static_cast<uint16_t>(cap);
  }
  m->user_id_remap[idx] = user_id;
}

LUMO_API uint16_t lumo_map_user_proto_id(lumo_detection_module *m, uint16_t user_id) {
  if (!m) return 0;
  // Builtin ids pass through. Custom user ids are searched linearly, stopping at the first zero
  // slot, so mappings are found only if they fill slots from 0 without gaps; no match gives 0.
  if (user_id < m->num_builtin_protocols) return user_id;
  for (uint32_t i = 0; i < m->user_id_remap_capacity && m->user_id_remap[i] != 0; i++) {
    if (m->user_id_remap[i] == user_id) return static_cast<uint16_t>(i + m->num_builtin_protocols);
  }
  return 0;
}

LUMO_API uint16_t lumo_custom_id_remap(lumo_detection_module *m, uint16_t internal_id) {
  if (!m || internal_id == 0) return 0;
  // Maps the other way: builtin and non-custom ids pass through, and a custom id returns the user
  // id stored in its slot, or the internal id itself if that slot is empty.
  if (!lumo_is_custom_protocol(m, internal_id) || internal_id < m->num_builtin_protocols)
    return internal_id;
  uint32_t idx = internal_id - m->num_builtin_protocols;
  if (idx < m->user_id_remap_capacity && m->user_id_remap[idx] != 0) return m->user_id_remap[idx];
  return internal_id;
}

LUMO_API int lumo_is_dns_protocol(lumo_detection_module *m, uint16_t id) {
  // True only for the DNS id, and only once that id lies within the defined range.
  return m && id == LUMO_PROTOCOL_DNS && id < m->num_protocols;
}

LUMO_API int lumo_is_proto_enabled(lumo_detection_module *m, int id) {
  if (!m || id < 0 || id > 0xffff) return 0;
  // Custom protocols count as enabled whatever the enable bitmask says.
  if (lumo_is_custom_protocol(m, static_cast<uint16_t>(id))) return 1;
  return lumo_bitmask_test(&m->cfg.proto_enable, static_cast<uint16_t>(id));
}

LUMO_API int lumo_is_monitoring_enabled(lumo_detection_module *m, int id) {
  if (!m || id < 0 || id > 0xffff) return 0;
  // Only a positive result from the bitmask counts as set.
  return lumo_bitmask_is_set(&m->cfg.proto_monitoring, static_cast<uint16_t>(id)) > 0;
}

LUMO_API char *lumo_expected_ports_text(const lumo_port_range *r, char out[64]) {
  if (!out) return out;
  // out must hold 64 bytes. Ranges with a rule set are left out of the list, and a null range
  // array leaves only the prefix.
  int used = snprintf(out, 64, "Expected on port ");
  if (!r) return out;
  bool first = true;
  for (int i = 0; i < 5 && r[i].low != 0; i++) {
    if (r[i].rule) continue;
    const char *sep = first ? "" : ",";
    int n = r[i].low == r[i].high ? snprintf(out + used, 64 - used, "%s%u", sep, r[i].low)
                                  : snprintf(out + used, 64 - used, "%s%u-%u", sep, r[i].low, r[i].high);
    if (n < 0 || n >= 64 - used) {
      out[used] = '\0';  // keep whole ranges only
      break;
    }
    used += n;
    first = false;
  }
  return out;
}

LUMO_API void lumo_dump_protocols(lumo_detection_module *m, FILE *out) {
  if (!m || !out) return;
  // Dumping finalizes a module that is not finalized yet, so this call has that side effect.
  if (!(m->flags & LUMO_MODULE_FINALIZED)) lumo_finalize_initialization(m);
  char udp[64], tcp[64];
  for (uint32_t i = 0; i < m->num_protocols; i++) {
    const lumo_proto_entry &e = m->protos[i];
    ports_text(e.udp, udp, sizeof(udp));
    ports_text(e.tcp, tcp, sizeof(tcp));
    // Columns: internal id, remapped user id, name, transport, "X" for master-kind entries, breed,
    // category, UDP and TCP ports, and 1 for custom.
    fprintf(out, "%3d %8d %-26s %-10s %-8s %-21s %-18s %-31s %-31s %6d\n", static_cast<int>(i),
            lumo_custom_id_remap(m, static_cast<uint16_t>(i)), e.name,
            lumo_transport_name(lumo_proto_transport_class(m, static_cast<uint16_t>(i))),
            (e.flags & LUMO_PROTO_APP) ? "" : "X", lumo_breed_name(e.breed),
            lumo_category_get_name(m, e.category), udp, tcp, (e.flags & LUMO_PROTO_CUSTOM) ? 1 : 0);
  }
}

LUMO_API void lumo_generate_options(int option, FILE *out) {
  if (!out) return;
  // Builds and finalizes a throwaway default module just to read names from it, and tears it down
  // on every path before returning.
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m) return;
  if (lumo_finalize_initialization(m) != 0) {
    lumo_exit_detection_module(m);
    return;
  }
  const char *fmt = "            <Option%d value=\"%u\">%s</Option%d>\n";
  switch (option) {
    // Option 0 lists protocols from id 1, option 1 lists categories that have a nonempty name, and
    // option 2 lists risks 1 through LUMO_MAX_RISK.
    case 0:
      for (uint32_t i = 1; i < m->num_protocols; i++)
        fprintf(out, fmt, static_cast<int>(i), i, m->protos[i].name, static_cast<int>(i));
      break;
    case 1:
      for (uint32_t i = 1; i < LUMO_NUM_CATEGORIES; i++) {
        const char *name = lumo_category_get_name(m, i);
        if (name[0]) fprintf(out, fmt, static_cast<int>(i), i, name, static_cast<int>(i));
      }
      break;
    case 2:
      for (uint32_t i = 1; i <= LUMO_MAX_RISK; i++)
        fprintf(out, fmt, static_cast<int>(i), i, lumo_risk_description_text(i), static_cast<int>(i));
      break;
    default:
      fprintf(out, "%s\n", "WARNING: option -a out of range");
      break;
  }
  lumo_exit_detection_module(m);
}

}  // extern "C"
