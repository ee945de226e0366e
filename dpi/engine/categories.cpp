// Category and breed of a flow, and the user's category lists: host names and
// addresses put into categories by files. Loaders fill shadow lists; enabling
// swaps them in once, so that lookups never see a half-loaded list.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

// Accepts "a.b.c.d" or "[v6]", each with an optional "/bits" from 0 to the address length; without
// one, bits is the full 32 or 128. Texts of 128 bytes or more are refused.
bool lumo_parse_address_prefix(const char *text, uint8_t addr[16], int *bits, bool *v6) {
  char buf[128];
  size_t len = strlen(text);
  if (len >= sizeof(buf)) return false;
  memcpy(buf, text, len + 1);
  char *slash = strchr(buf, '/');
  if (slash) *slash = '\0';
  char *a = buf;
  *v6 = a[0] == '[';
  if (*v6) {
    char *close = strchr(a, ']');
    // The bracket must close just before the slash or the end: "[::1]x/64" is refused.
    if (!close || close[1]) return false;
    *close = '\0';
    a++;
  }
  if (inet_pton(*v6 ? AF_INET6 : AF_INET, a, addr) != 1) return false;
  int max = *v6 ? 128 : 32;
  *bits = max;
  if (slash) {
    const char *err = nullptr;
    *bits = static_cast<int>(lumo_strtonum(slash + 1, 0, max, &err, 10));
    if (err) return false;
  }
  return true;
}

namespace {

// Mail protocols name the flow whatever runs over them.
bool master_decides(uint16_t master) {
  // For these master ids, the master's own entry decides the category and breed, whatever app runs
  // over it.
  switch (master) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 23:
    case 29:
    case 51:
      return true;
    default:
      return false;
  }
}

uint32_t entry_category(lumo_detection_module *m, uint16_t id) {
  // Ids past the protocol table give 0.
  return id < m->num_protocols ? m->protos[id].category : 0;
}
uint32_t entry_breed(lumo_detection_module *m, uint16_t id) { return id < m->num_protocols ? m->protos[id].breed : 0; }

template <typename Get>
uint32_t pair_rule(lumo_detection_module *m, uint32_t pair, Get get) {
  if (!m) return 0;
  // A pair packs the app in the upper 16 bits and the master in the lower; with no master the app
  // decides, otherwise the app's value wins unless it is 0, in which case the master's is used.
  uint16_t master = static_cast<uint16_t>(pair & 0xffff), app = static_cast<uint16_t>(pair >> 16);
  if (master_decides(master)) return get(m, master);
  if (master == 0) return get(m, app);
  uint32_t v = get(m, app);
  return v ? v : get(m, master);
}

uint32_t flow_pair(const lumo_flow_struct *flow) {
  return static_cast<uint32_t>(flow->app_protocol) << 16 | flow->master_protocol;
}

// Stores into the shadow tree only; the node value is breed << 16 | category, and readers take the
// low 16 bits as the category.
int insert_category_address(lumo_detection_module *m, const char *text, uint32_t category, uint32_t breed,
                            void *user_value) {
  uint8_t addr[16] = {0};
  int bits;
  bool v6;
  if (!lumo_parse_address_prefix(text, addr, &bits, &v6)) return -1;
  lumo_patricia_tree *t = v6 ? m->category_v6_shadow : m->category_v4_shadow;
  if (!t) return -1;
  lumo_prefix p;
  if (v6)
    lumo_fill_prefix_v6(&p, addr, bits, 128);
  else
    lumo_fill_prefix_v4(&p, addr, bits, 32);
  lumo_patricia_node *n = lumo_patricia_lookup(t, &p);
  if (!n) return -1;
  n->value.u64 = static_cast<uint64_t>(breed) << 16 | category;
  n->user_value = reinterpret_cast<uintptr_t>(user_value);
  return 0;
}

// The address is matched as a full-length prefix in the active tree, so only enabled lists are
// searched.
lumo_patricia_node *active_match(lumo_detection_module *m, bool v6, const uint8_t *addr) {
  lumo_patricia_tree *t = v6 ? m->category_v6 : m->category_v4;
  if (!t || !addr) return nullptr;
  lumo_prefix p;
  if (v6)
    lumo_fill_prefix_v6(&p, addr, 128, 128);
  else
    lumo_fill_prefix_v4(&p, addr, 32, 32);
  return lumo_patricia_search_best(t, &p);
}

// The first match of the client, then the server address.
int category_by_address(lumo_detection_module *m, lumo_flow_struct *flow, bool v6, const uint8_t *client,
                        const uint8_t *server, uint32_t *category, void **user_value) {
  if (category) *category = 0;
  if (user_value) *user_value = nullptr;
  // If nothing is loaded or there is no tree for this family, both outputs stay cleared and 0 is
  // returned.
  if (!m || !m->categories_loaded || !(v6 ? m->category_v6 : m->category_v4)) return 0;
  lumo_patricia_node *n = active_match(m, v6, client);
  bool server_side = false;
  // A client match wins; the server is tried only when the client has none.
  if (!n) {
    n = active_match(m, v6, server);
    server_side = n != nullptr;
  }
  if (!n) {
    // Without a match, the flow's protocol pair still supplies the category, but the return value
    // is 0.
    if (category && flow) *category = lumo_category_of_pair(m, flow_pair(flow), 0);
    return 0;
  }
  uint32_t c = static_cast<uint32_t>(n->value.u64 & 0xffff);
  if (category) *category = c;
  if (user_value) *user_value = reinterpret_cast<void *>(static_cast<uintptr_t>(n->user_value));
  // Only a server-side match in category 100 raises risk 53.
  if (server_side && c == 100) lumo_set_risk(m, flow, 53, "Client contacted malware host");
  return 1;
}

// Truncates to size - 1 characters and always terminates out.
void lower_copy(const char *in, char *out, size_t size) {
  size_t i = 0;
  // ASCII only, without the locale lookup of tolower().
  for (; in[i] && i + 1 < size; i++) out[i] = static_cast<char>(in[i] >= 'A' && in[i] <= 'Z' ? in[i] | 0x20 : in[i]);
  out[i] = '\0';
}

// Rows of data/category_hosts.tsv.
struct CategoryHost {
  const char *host;
  uint32_t category;
  uint32_t breed;
};
#define LUMO_ROW(host, category, breed) {host, category, breed},
// Built-in host rows, expanded from the included table through LUMO_ROW; enabling loads them into
// the shadow list.
const CategoryHost kCategoryHosts[] = {
#include "category_hosts.inc"
};
#undef LUMO_ROW

// The characters allowed in a line of a per-category list file.
bool category_file_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/' || c == ':';
}

// List files carry no breed, so it is taken from the category: 101 gives tracker/ads; 99, 100 and
// 107 give unsafe; every other category gives acceptable.
uint32_t breed_of_category(uint32_t category) {
  if (category == 101) return LUMO_BREED_TRACKER_ADS;
  if (category == 99 || category == 100 || category == 107) return LUMO_BREED_UNSAFE;
  return LUMO_BREED_ACCEPTABLE;
}

}  // namespace

extern "C" {

LUMO_API uint32_t lumo_get_proto_category(lumo_detection_module *m, uint32_t pair) {
  return pair_rule(m, pair, entry_category);
}

LUMO_API uint32_t lumo_get_proto_breed(lumo_detection_module *m, uint32_t pair) {
  return pair_rule(m, pair, entry_breed);
}

LUMO_API uint32_t lumo_get_proto_breed_by_id(lumo_detection_module *m, uint16_t id) {
  if (!m || !m->protos) return 0;
  // Unknown or unnamed ids fall back to entry 0's breed.
  if (id >= m->num_protocols || !m->protos[id].name[0]) return m->protos[0].breed;
  return m->protos[id].breed;
}

LUMO_API uint32_t lumo_category_of_pair(lumo_detection_module *m, uint32_t pair, uint32_t preset) {
  // A nonzero preset wins over the category derived from the protocol.
  return preset ? preset : lumo_get_proto_category(m, pair);
}

LUMO_API void lumo_flow_compute_category(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Once lists are enabled, the order is a custom IP category, then a host-name match, then the
  // protocol pair; a flow with neither protocol set is left untouched.
  if (!m || !flow || (!flow->app_protocol && !flow->master_protocol)) return;
  uint32_t pair = flow_pair(flow);
  if (m->categories_loaded) {
    if (flow->ip_custom_category) {
      flow->category = flow->ip_custom_category;
      // The IP list gives only the category; the breed still comes from the protocol.
      flow->breed = lumo_get_proto_breed(m, pair);
      return;
    }
    uint32_t category, breed;
    if (flow->host_name && flow->host_name[0] &&
        lumo_match_custom_category(m, flow->host_name, static_cast<uint32_t>(strlen(flow->host_name)), &category,
                                   &breed) == 0) {
      flow->category = category;
      flow->breed = breed;
      return;
    }
  }
  flow->category = lumo_category_of_pair(m, pair, 0);
  flow->breed = lumo_get_proto_breed(m, pair);
}

LUMO_API int lumo_custom_category_by_address_v4(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t client,
                                                uint32_t server, uint32_t *category, void **user_value) {
  // The bytes of client and server are matched in their in-memory order.
  return category_by_address(m, flow, false, reinterpret_cast<const uint8_t *>(&client),
                             reinterpret_cast<const uint8_t *>(&server), category, user_value);
}

LUMO_API int lumo_custom_category_by_address_v6(lumo_detection_module *m, lumo_flow_struct *flow,
                                                const uint8_t client[16], const uint8_t server[16],
                                                uint32_t *category, void **user_value) {
  return category_by_address(m, flow, true, client, server, category, user_value);
}

LUMO_API void *lumo_category_user_value_v4(lumo_detection_module *m, uint32_t addr) {
  if (!m || !addr) return nullptr;
  lumo_patricia_node *n = active_match(m, false, reinterpret_cast<const uint8_t *>(&addr));
  return n ? reinterpret_cast<void *>(static_cast<uintptr_t>(n->user_value)) : nullptr;
}

LUMO_API void *lumo_category_user_value_v6(lumo_detection_module *m, const uint8_t addr[16]) {
  static const uint8_t zero[16] = {0};
  if (!m || !addr || !memcmp(addr, zero, 16)) return nullptr;
  lumo_patricia_node *n = active_match(m, true, addr);
  return n ? reinterpret_cast<void *>(static_cast<uintptr_t>(n->user_value)) : nullptr;
}

LUMO_API const char *lumo_get_proto_breed_name(uint32_t breed) { return lumo_breed_name(breed); }

LUMO_API uint32_t lumo_breed_from_name(const char *text) {
  if (!text || !*text) return 0;
  // Case-insensitive match over the breed range; returns 0 when nothing matches.
  for (uint32_t b = LUMO_BREED_UNRATED; b <= LUMO_BREED_TRACKER_ADS; b++)
    if (!strcasecmp(lumo_breed_name(b), text)) return b;
  return 0;
}

LUMO_API int lumo_category_from_name(lumo_detection_module *m, const char *text) {
  if (!m || !text || !*text) return -1;
  for (uint32_t c = 0; c < LUMO_NUM_CATEGORIES; c++) {
    const char *name = lumo_category_get_name(m, c);
    if (name && name[0] && !strcasecmp(name, text)) return static_cast<int>(c);
  }
  return -1;
}

LUMO_API int lumo_is_custom_category(uint32_t category) {
  return category >= LUMO_CUSTOM_CATEGORY_FIRST && category <= LUMO_CUSTOM_CATEGORY_LAST;
}

LUMO_API void lumo_set_custom_category_name(lumo_detection_module *m, uint32_t category, const char *name) {
  if (!m || !name || !lumo_is_custom_category(category)) return;
  // The slot is category - LUMO_CUSTOM_CATEGORY_FIRST; names longer than 31 characters are cut.
  snprintf(m->custom_category_names[category - LUMO_CUSTOM_CATEGORY_FIRST], 32, "%s", name);
}

LUMO_API int lumo_load_ip_category(lumo_detection_module *m, const char *text, uint32_t category, void *user_value) {
  if (!m || !text) return -1;
  return insert_category_address(m, text, category, LUMO_BREED_ACCEPTABLE, user_value);
}

LUMO_API int lumo_load_hostname_category(lumo_detection_module *m, const char *host, uint32_t category,
                                         uint32_t breed) {
  if (!m || !host || !m->category_hosts_shadow) return -1;
  while (*host == '.') host++;
  char name[256];
  if (!*host || strlen(host) >= sizeof(name)) return -1;
  lower_copy(host, name, sizeof(name));
  // Succeeds only when lumo_domain_list_add returns 1.
  return lumo_domain_list_add(nullptr, &m->category_hosts_shadow, static_cast<uint64_t>(breed) << 16 | category,
                              name) == 1
             ? 0
             : -1;
}

LUMO_API int lumo_load_category(lumo_detection_module *m, const char *text, uint32_t category, uint32_t breed,
                                void *user_value) {
  if (!m || !text || !*text) return -1;
  if (insert_category_address(m, text, category, breed, user_value) == 0) return 0;
  return lumo_load_hostname_category(m, text, category, breed);
}

LUMO_API int lumo_enable_loaded_categories(lumo_detection_module *m) {
  if (!m || m->categories_loaded) return -1;
  // Built-in rows join the shadow list before the swap, so they become active together with the
  // user's entries.
  for (const CategoryHost &row : kCategoryHosts) lumo_load_hostname_category(m, row.host, row.category, row.breed);

  lumo_str_hash *fresh = nullptr;
  lumo_patricia_tree *v4 = lumo_patricia_new(32), *v6 = lumo_patricia_new(128);
  // Fresh empty shadows are made before anything is swapped, so a failed allocation leaves both
  // the active and the shadow lists as they were.
  if (lumo_str_hash_init(&fresh) != 0 || !v4 || !v6) {
    lumo_str_hash_free(&fresh);
    lumo_patricia_destroy(v4, nullptr);
    lumo_patricia_destroy(v6, nullptr);
    return -1;
  }
  // Frees the old active lists, promotes the shadows and installs the fresh ones;
  // categories_loaded then makes every later call return -1.
  lumo_str_hash_free(&m->category_hosts);
  m->category_hosts = m->category_hosts_shadow;
  m->category_hosts_shadow = fresh;
  lumo_patricia_destroy(m->category_v4, nullptr);
  lumo_patricia_destroy(m->category_v6, nullptr);
  m->category_v4 = m->category_v4_shadow;
  m->category_v6 = m->category_v6_shadow;
  m->category_v4_shadow = v4;
  m->category_v6_shadow = v6;
  m->categories_loaded = 1;
  return 0;
}

LUMO_API int lumo_match_custom_category(lumo_detection_module *m, const char *text, uint32_t length,
                                        uint32_t *category, uint32_t *breed) {
  if (category) *category = 0;
  if (breed) *breed = LUMO_BREED_ACCEPTABLE;
  if (!m || !text || !length) return -1;

  char buf[128];
  // Address form: at most 63 characters, cut at '/'; a ':' means IPv6 and a leading digit means
  // IPv4.
  size_t n = length < 63 ? length : 63;
  memcpy(buf, text, n);
  buf[n] = '\0';
  if (char *slash = strchr(buf, '/')) *slash = '\0';
  uint8_t addr[16] = {0};
  bool v6 = strchr(buf, ':') != nullptr;
  // A dotted quad starts with a digit; names are not handed to the parser.
  const bool numeric = v6 || (buf[0] >= '0' && buf[0] <= '9');
  // A name like "1abc.org" starts with a digit but fails inet_pton, so it falls through to the
  // host lookup; a parsed address that matches no prefix returns -1 without trying the host list.
  if (numeric && inet_pton(v6 ? AF_INET6 : AF_INET, buf, addr) == 1) {
    lumo_patricia_node *node = active_match(m, v6, addr);
    if (!node) return -1;
    if (category) *category = static_cast<uint32_t>(node->value.u64 & 0xffff);
    if (breed) *breed = static_cast<uint32_t>(node->value.u64 >> 16);
    return 0;
  }

  // Host form: up to 127 characters, lowercased, and searched in the active list only.
  n = length < 127 ? length : 127;
  memcpy(buf, text, n);
  buf[n] = '\0';
  char name[128];
  lower_copy(buf, name, sizeof(name));
  uint64_t v;
  if (!lumo_domain_list_find(nullptr, &m->category_hosts, &v, name)) return -1;
  if (category) *category = static_cast<uint32_t>(v & 0xffff);
  if (breed) *breed = static_cast<uint32_t>(v >> 16);
  return 0;
}

LUMO_API int lumo_load_categories_file(lumo_detection_module *m, const char *path, void *user_value) {
  if (!m || !path) return -1;
  char line[512];
  // Each line is text, a tab, and a category from 1 to LUMO_NUM_CATEGORIES - 1; a line with no
  // tab, a bad number or a failed load reports false.
  return lumo_for_each_list_line(path, line, [&](char *text) {
    char *tab = strchr(text, '\t');
    if (!tab) return false;
    *tab = '\0';
    const char *err = nullptr;
    long long category = lumo_strtonum(tab + 1, 1, LUMO_NUM_CATEGORIES - 1, &err, 10);
    return !err && lumo_load_category(m, text, static_cast<uint32_t>(category), LUMO_BREED_ACCEPTABLE, user_value) == 0;
  });
}

LUMO_API int lumo_load_category_file(lumo_detection_module *m, const char *path, uint32_t category) {
  if (!m || !path) return -1;
  FILE *in = fopen(path, "r");
  if (!in) return -1;
  char line[256];
  // The breed comes from the category, since the lines carry none.
  const uint32_t breed = breed_of_category(category);
  int rc = lumo_load_counted_lines(in, line, [&](char *text, unsigned number) {
    for (unsigned pos = 0; text[pos]; pos++) {
      // Any character outside category_file_char makes the line report -1 after it is printed;
      // loaded lines report 1 and failed loads report 0.
      if (!category_file_char(text[pos])) {
        printf("[LUMO] Failed to read file line #%u [%s], invalid characters [%c] found [pos: %u]\n", number, text,
               text[pos], pos);
        return -1;
      }
    }
    return lumo_load_category(m, text, category, breed, nullptr) == 0 ? 1 : 0;
  });
  fclose(in);
  return rc;
}

LUMO_API int lumo_load_categories_dir(lumo_detection_module *m, const char *dir) {
  if (!m || !dir) return -1;
  // Each file goes to lumo_load_category_file, with LUMO_NUM_CATEGORIES - 1 passed as the largest
  // category.
  return lumo_load_list_dir(m, dir, LUMO_NUM_CATEGORIES - 1, lumo_load_category_file);
}

}  // extern "C"
