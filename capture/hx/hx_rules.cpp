// Filter and shunt rules per L7 protocol and category: the arrays indexed
// by protocol ids, the rules file and the lookups of the per-packet road.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hx_internal.h"

namespace hx {

namespace {

// A process-wide switch, set by orbix_hx_set_verbose and never cleared. Relaxed ordering suffices
// because it only gates log output.
std::atomic<bool> verbose_on{false};

// Returns the smallest s with 2^s >= n: 1 gives 0, 2 gives 1, 5 gives 3, and 0 gives 0. For the
// powers of two from orbix_hx_next_pow2, it is their exact log2.
uint32_t log2_of(uint32_t n) {
  uint32_t s = 0;
  while ((1u << s) < n) s++;
  return s;
}

// The array entry of a protocol name ("Master.App" or "Proto"); -1 when
// the library does not know it.
int64_t protocol_entry(orbix_hx_table *t, const orbix_hx_rules *set, const char *name) {
  char buf[128];
  // Names longer than 127 characters are truncated to fit the buffer.
  snprintf(buf, sizeof(buf), "%s", name);
  if (char *dot = strchr(buf, '.')) {
    *dot = '\0';
    // An id of 0 from either half makes the whole name unknown. For "Master.App" with master 7,
    // app 126 and shift 9, the entry is 126 | 7 << 9 = 3710.
    const uint32_t master = l7.get_proto_by_name(t->dpi, buf) & 0xffff;
    const uint32_t app = l7.get_proto_by_name(t->dpi, dot + 1) & 0xffff;
    if (!master || !app) return -1;
    return static_cast<int64_t>(app | master << set->shift);
  }
  // A plain name's entry is its own id, which lies below the first pair entry.
  const uint32_t id = l7.get_proto_by_name(t->dpi, buf) & 0xffff;
  return id ? static_cast<int64_t>(id) : -1;
}

// Returns false for a missing argument, an unknown name or an entry past the array. Otherwise it
// writes value, and 0 clears the rule.
bool set_protocol(orbix_hx_table *t, orbix_hx_rules *set, const char *name, uint8_t *array, uint8_t value) {
  if (!t || !t->dpi || !set || !name || !array) return false;
  const int64_t entry = protocol_entry(t, set, name);
  if (entry < 0) {
    if (verbose()) printf("[HX] Error: unknown protocol '%s'\n", name);
    return false;
  }
  // Arrays not yet sized have protocol_len 0, so every name fails here.
  if (entry >= set->protocol_len) {
    if (verbose())
      printf("[HX] Error: protocol '%s' #%d out of %d supported protocols\n", name, static_cast<int>(entry),
             static_cast<int>(set->protocol_len));
    return false;
  }
  array[entry] = value;
  return true;
}

// Returns the category id written, or -1 for a missing argument, an unknown name or an id past
// category_count.
int set_category(orbix_hx_table *t, orbix_hx_rules *set, const char *name, uint8_t *array, uint8_t value) {
  if (!t || !t->dpi || !set || !name || !array) return -1;
  const int id = orbix_hx_l7_category_by_name(t->dpi, name);
  if (id < 0) {
    if (verbose()) printf("[HX] Error: unknown category '%s'\n", name);
    return -1;
  }
  if (static_cast<uint32_t>(id) >= set->category_count) {
    if (verbose())
      printf("[HX] Error: category '%s' #%d out of %d supported categories\n", name, id,
             static_cast<int>(set->category_count));
    return -1;
  }
  array[id] = value;
  return id;
}

// Tries the pair first, then the app, then the master, then the category; the first nonzero entry
// wins and 0 means no rule. With m 7, a 126 and shift 9, it reads protocols[3710], then [126],
// then [7], then categories[c]. A pair is tried only when both ids are set and differ.
uint8_t lookup(const orbix_hx_rules *r, const uint8_t *protocols, const uint8_t *categories, uint32_t m, uint32_t a,
               uint32_t c) {
  if (protocols) {
    if (m && a && m != a) {
      const uint32_t pair = a | m << r->shift;
      if (pair < r->protocol_len && protocols[pair]) return protocols[pair];
    }
    if (a < r->protocol_len && protocols[a]) return protocols[a];
    if (m != a && m < r->protocol_len && protocols[m]) return protocols[m];
  }
  if (categories && c < r->category_count && categories[c]) return categories[c];
  return 0;
}

// Where the file being read is, for messages about its values; the
// evaluator is a plain callback, so it learns it from here.
struct ini_place {
  // Null outside a file read, so number() then reports without a place.
  const char *path = nullptr;
  // The count of lines read so far, starting at 1 for the first line.
  unsigned line = 0;
  // Set by number() and by overlong lines. It makes orbix_hx_read_ini_file return -1 after reading
  // the whole file.
  bool bad = false;
};
// thread_local, so reads on different threads each report their own file. orbix_hx_read_ini_file
// saves and restores it around each read.
thread_local ini_place place;

// A decimal number of at most max, blanks around it allowed; -1 for
// anything else (empty, a sign, letters, too large), with the file, line
// and value reported.
int64_t number(const char *key, const char *value, uint64_t max) {
  // " 42 " gives 42, while "", "-1" and "12a" give -1.
  const char *p = value;
  while (*p == ' ' || *p == '\t') p++;
  uint64_t v = 0;
  const char *digits = p;
  while (*p >= '0' && *p <= '9' && v <= max) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  while (*p == ' ' || *p == '\t') p++;
  // The digit loop stops once v passes max, so an over-large value fails here. With max 65535,
  // "70000" reaches 70000 > max and is rejected. Testing v <= max before each multiply keeps v
  // within 64 bits for max UINT32_MAX.
  if (p != digits && !*p && v <= max) return static_cast<int64_t>(v);
  if (place.path)
    fprintf(stderr, "[HX] Error: %s:%u: bad number '%s' for %s (0 to %llu)\n", place.path, place.line, value, key,
            static_cast<unsigned long long>(max));
  else
    fprintf(stderr, "[HX] Error: bad number '%s' for %s (0 to %llu)\n", value, key,
            static_cast<unsigned long long>(max));
  // Makes the whole file read end with -1, although later lines are still evaluated.
  place.bad = true;
  return -1;
}

// Shunt limits above 255 are taken as 255; the number itself must be sound.
int shunt_value(const char *key, const char *value) {
  // "300" gives 255, while "5000000000" exceeds UINT32_MAX and gives -1.
  const int64_t v = number(key, value, UINT32_MAX);
  return v < 0 ? -1 : static_cast<int>(v > 255 ? 255 : v);
}

// A line with a NUL or a control character other than a tab or a line end
// is not part of a rules file.
bool is_text(const char *line, size_t n) {
  // DEL is rejected too. Bytes of 0x80 and above pass, so UTF-8 text is accepted.
  for (size_t i = 0; i < n; i++) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

uint8_t action_value(const char *value) {
  char buf[64];
  // Values longer than 63 bytes are truncated before orbix_hx_action_from_name sees them.
  snprintf(buf, sizeof(buf), "%s", value);
  return orbix_hx_action_from_name(buf);
}

}  // namespace

bool verbose() { return verbose_on.load(std::memory_order_relaxed); }

// The filter action for the flow's master, app and category. 0 means no rule matched.
uint8_t rules_filter_action(const orbix_hx_rules *r, const orbix_hx_flow *f) {
  return lookup(r, r->protocol_filter, r->category_filter, f->value.master_protocol, f->value.app_protocol,
                f->value.category);
}

// The shunt limit found by the same lookup order. 0 means no protocol or category rule matched.
uint8_t rules_shunt_limit(const orbix_hx_rules *r, const orbix_hx_flow *f) {
  return lookup(r, r->protocol_shunt, r->category_shunt, f->value.master_protocol, f->value.app_protocol,
                f->value.category);
}

void rules_free(orbix_hx_rules *r) {
  free(r->protocol_filter);
  free(r->protocol_shunt);
  free(r->category_filter);
  free(r->category_shunt);
  // Pointers and lengths are reset, so later lookups fail their bounds checks and a second call
  // only frees null.
  r->protocol_filter = r->protocol_shunt = r->category_filter = r->category_shunt = nullptr;
  r->protocol_len = r->category_count = 0;
}

}  // namespace hx

using namespace hx;

extern "C" {

// Each protocol array holds n*n bytes, where n is the protocol count rounded up to a power of two,
// so every pair a | m << shift fits. 300 protocols give n 512, shift 9 and 262144 bytes per array.
int orbix_hx_resize_l7_arrays(orbix_hx_table *t) {
  if (!t || !t->dpi) return -1;
  const uint32_t n = orbix_hx_next_pow2(l7.get_num_protocols(t->dpi));
  // Above 65536, n*n would pass 2^32 and no longer fit protocol_len.
  if (!n || n > 65536) return -1;
  const uint32_t shift = log2_of(n);
  const uint64_t len = static_cast<uint64_t>(n) * n;
  orbix_hx_rules &r = t->rules;
  auto *pf = static_cast<uint8_t *>(calloc(len, 1));
  auto *ps = static_cast<uint8_t *>(calloc(len, 1));
  auto *cf = static_cast<uint8_t *>(calloc(kNumCategories, 1));
  auto *cs = static_cast<uint8_t *>(calloc(kNumCategories, 1));
  // On any failed allocation, the old arrays stay in place unchanged.
  if (!pf || !ps || !cf || !cs) {
    free(pf);
    free(ps);
    free(cf);
    free(cs);
    return -1;
  }
  // Single ids keep their index; a pair moves to its place under the new
  // shift, or the rule would hit another pair.
  const uint32_t old_n = r.protocol_len ? 1u << r.shift : 0;
  for (uint32_t i = 0; i < r.protocol_len; i++) {
    if (!r.protocol_filter[i] && !r.protocol_shunt[i]) continue;
    uint64_t to = i;
    if (i >= old_n) to = (i & (old_n - 1)) | static_cast<uint64_t>(i >> r.shift) << shift;
    // Entries that would land past the new length are dropped.
    if (to >= len) continue;
    pf[to] = r.protocol_filter[i];
    ps[to] = r.protocol_shunt[i];
  }
  // On the first sizing, category_count is 0 and the category arrays stay all zero.
  if (r.category_count) {
    memcpy(cf, r.category_filter, r.category_count);
    memcpy(cs, r.category_shunt, r.category_count);
  }
  free(r.protocol_filter);
  free(r.protocol_shunt);
  free(r.category_filter);
  free(r.category_shunt);
  r.protocol_filter = pf;
  r.protocol_shunt = ps;
  r.category_filter = cf;
  r.category_shunt = cs;
  r.protocol_len = static_cast<uint32_t>(len);
  r.category_count = kNumCategories;
  r.shift = static_cast<uint8_t>(shift);
  // The table keeps its own copy of the shift in step with the rules.
  t->protocol_shift = r.shift;
  // Extra dissection is only switched on here, when the table flag asks for it, and never switched
  // off.
  if (t->flags & ORBIX_HX_FLAG_L7_EXTRA_DISSECTION) t->extra_dissection = 1;
  return 0;
}

void orbix_hx_rules_set_filter_protocol(orbix_hx_table *t, orbix_hx_rules *set, const char *name, uint8_t action) {
  // A null set is ignored. On success the name is looked up again only to print its entry.
  if (set && set_protocol(t, set, name, set->protocol_filter, action) && verbose()) {
    printf("[HX] Adding filter for %s (%d)\n", name, static_cast<int>(protocol_entry(t, set, name)));
  }
}

void orbix_hx_rules_set_shunt_protocol(orbix_hx_table *t, orbix_hx_rules *set, const char *name, uint8_t packets) {
  if (set && set_protocol(t, set, name, set->protocol_shunt, packets) && verbose()) {
    printf("[HX] Adding shunt rule (%u packets) for %s (%d)\n", packets, name,
           static_cast<int>(protocol_entry(t, set, name)));
  }
}

void orbix_hx_rules_set_filter_category(orbix_hx_table *t, orbix_hx_rules *set, const char *name, uint8_t action) {
  // A null set passes a null array, so set_category returns -1 and nothing is logged.
  const int id = set_category(t, set, name, set ? set->category_filter : nullptr, action);
  if (id >= 0 && verbose()) printf("[HX] Adding filter for category %s (%d)\n", name, id);
}

void orbix_hx_rules_set_shunt_category(orbix_hx_table *t, orbix_hx_rules *set, const char *name, uint8_t packets) {
  const int id = set_category(t, set, name, set ? set->category_shunt : nullptr, packets);
  if (id >= 0 && verbose()) printf("[HX] Adding shunt rule (%u packets) for category %s (%d)\n", packets, name, id);
}

void orbix_hx_set_filter_protocol(orbix_hx_table *t, const char *name, uint8_t action) {
  if (t) orbix_hx_rules_set_filter_protocol(t, &t->rules, name, action);
}
void orbix_hx_set_shunt_protocol(orbix_hx_table *t, const char *name, uint8_t packets) {
  if (t) orbix_hx_rules_set_shunt_protocol(t, &t->rules, name, packets);
}
void orbix_hx_set_filter_category(orbix_hx_table *t, const char *name, uint8_t action) {
  if (t) orbix_hx_rules_set_filter_category(t, &t->rules, name, action);
}
void orbix_hx_set_shunt_category(orbix_hx_table *t, const char *name, uint8_t packets) {
  if (t) orbix_hx_rules_set_shunt_category(t, &t->rules, name, packets);
}

void orbix_hx_set_filter_all_protocols(orbix_hx_table *t, uint8_t action) {
  // Covers pair entries as well as single ids.
  if (t && t->dpi && t->rules.protocol_filter) memset(t->rules.protocol_filter, action, t->rules.protocol_len);
}

void orbix_hx_set_filter_all_categories(orbix_hx_table *t, uint8_t action) {
  if (t && t->dpi && t->rules.category_filter) memset(t->rules.category_filter, action, t->rules.category_count);
}

void orbix_hx_set_verbose(void) { verbose_on.store(true, std::memory_order_relaxed); }

int orbix_hx_load_custom_protocols(orbix_hx_table *t, const char *path) {
  if (!t || !t->dpi || !path) return -1;
  // A negative library result is returned as is, and the arrays are not resized.
  const int rc = l7.load_protocols_file(t->dpi, path);
  if (rc < 0) return rc;
  if (verbose()) printf("[HX] The number of supported protocols is now %u\n", l7.get_num_protocols(t->dpi));
  // The count may have grown, so the arrays are resized and existing pair rules are remapped to
  // the new shift.
  return orbix_hx_resize_l7_arrays(t);
}

int orbix_hx_load_categories_file(orbix_hx_table *t, const char *path) {
  if (!t || !t->dpi || !path) return -1;
  return l7.load_categories_file(t->dpi, path, nullptr);
}

// Calls evaluator once for each key line under the current section. Returns 0 only when the file
// was read through and no value was reported bad. A non-text line stops the read at once.
int orbix_hx_read_ini_file(const char *path, orbix_hx_ini_evaluator evaluator, orbix_hx_table *t,
                           orbix_hx_rules *set) {
  if (!path || !evaluator) return -1;
  FILE *fp = fopen(path, "r");
  if (!fp) return -1;
  char *buf = nullptr;
  size_t room = 0;
  ssize_t n;
  char section[1024] = "";
  // The outer place is saved so that a read nested inside an evaluator restores the outer file's
  // position.
  const ini_place outer = place;
  place = {path, 0, false};
  int rc = 0;
  while ((n = getline(&buf, &room, fp)) >= 0) {
    place.line++;
    if (!is_text(buf, static_cast<size_t>(n))) {
      fprintf(stderr, "[HX] Error: %s:%u: not a text file\n", path, place.line);
      errno = EINVAL;
      rc = -1;
      break;
    }
    // n counts the newline, so a line is accepted only if it is at most 1023 bytes including it. A
    // longer line is skipped and marks the file bad.
    if (n > 1023) {
      fprintf(stderr, "[HX] Error: %s:%u: line longer than 1023 characters\n", path, place.line);
      place.bad = true;
      continue;
    }
    char *text = orbix_hx_trim(buf);
    // Lines under 2 characters after trimming, and lines starting with '#' or ';', are skipped.
    if (strlen(text) < 2 || text[0] == '#' || text[0] == ';') continue;
    // "[shunt]" gives the section "shunt". Without a ']', the rest of the line becomes the
    // section.
    if (text[0] == '[') {
      char *end = strchr(text + 1, ']');
      if (end) *end = '\0';
      snprintf(section, sizeof(section), "%s", text + 1);
      continue;
    }
    // '=' is preferred, otherwise the first space. "HTTP = 10" and "HTTP 10" both give key "HTTP"
    // and value "10", while a lone "HTTP" gives the value "".
    char *sep = strchr(text, '=');
    if (!sep) sep = strchr(text, ' ');
    const char *key = text, *value = "";
    if (sep) {
      *sep = '\0';
      key = orbix_hx_trim(text);
      value = orbix_hx_trim(sep + 1);
    }
    // The evaluator returns nothing; its errors reach the caller only through place.bad.
    evaluator(section, key, value, t, set);
  }
  // A directory opens but reads as an error, not as an empty file.
  if (rc == 0 && ferror(fp)) {
    // errno is saved because fprintf may change it before the caller reads it.
    const int err = errno;
    fprintf(stderr, "[HX] Error: %s: %s\n", path, strerror(err));
    errno = err;
    rc = -1;
  }
  if (rc == 0 && place.bad) {
    errno = EINVAL;
    rc = -1;
  }
  place = outer;
  free(buf);
  fclose(fp);
  return rc;
}

// Section names are compared without regard to case, and any other section is ignored. [global]
// applies only when set is the table's own rules.
void orbix_hx_rules_eval_entry(const char *section, const char *key, const char *value, orbix_hx_table *t,
                               orbix_hx_rules *set) {
  if (!section || !key || !value || !t || !set) return;
  if (verbose()) printf("[HX] Evaluating rule [%s] %s = %s\n", section, key, value);
  if (strcasecmp(section, "shunt") == 0) {
    const bool l4 = !strcasecmp(key, "default") || !strcasecmp(key, "tcp") || !strcasecmp(key, "udp");
    // A name the library does not know is skipped whatever its value.
    if (!l4 && protocol_entry(t, set, key) < 0) {
      // Called with 0 only so that set_protocol reports the unknown name when verbose; nothing is
      // written.
      orbix_hx_rules_set_shunt_protocol(t, set, key, 0);
      return;
    }
    const int packets = shunt_value(key, value);
    if (packets < 0) return;
    const auto p = static_cast<uint8_t>(packets);
    // default, tcp and udp fill the set's L4 shunt limits; any other key is a protocol rule.
    if (strcasecmp(key, "default") == 0) set->default_shunt = p;
    else if (strcasecmp(key, "tcp") == 0) set->tcp_shunt = p;
    else if (strcasecmp(key, "udp") == 0) set->udp_shunt = p;
    else orbix_hx_rules_set_shunt_protocol(t, set, key, p);
  } else if (strcasecmp(section, "filter") == 0) {
    orbix_hx_rules_set_filter_protocol(t, set, key, action_value(value));
  } else if (strcasecmp(section, "global") == 0 && set == &t->rules) {
    int64_t v;
    if (strcasecmp(key, "default") == 0) {
      // The default action is taken as given, through action_value.
      t->default_action = action_value(value);
    } else if (strcasecmp(key, "dpi_min_num_tcp_packets") == 0) {
      // Packet minimums accept 0 to 65535; a bad value keeps the previous setting.
      if ((v = number(key, value, UINT16_MAX)) >= 0) t->l7_min_packets_tcp = static_cast<uint16_t>(v);
    } else if (strcasecmp(key, "dpi_min_num_udp_packets") == 0) {
      if ((v = number(key, value, UINT16_MAX)) >= 0) t->l7_min_packets_other = static_cast<uint16_t>(v);
    } else if (strcasecmp(key, "flow_idle_timeout") == 0) {
      if ((v = number(key, value, UINT32_MAX)) < 0) return;
      const auto s = static_cast<uint32_t>(v);
      // The idle timeout is copied into the table and into both its v4 and v6 tables.
      t->idle_timeout = s;
      t->v4->idle_timeout = s;
      t->v6->idle_timeout = s;
    } else if (strcasecmp(key, "flow_lifetime_timeout") == 0) {
      if ((v = number(key, value, UINT32_MAX)) >= 0) t->lifetime_timeout = static_cast<uint32_t>(v);
    }
  }
}

int orbix_hx_load_rules_file(orbix_hx_table *t, const char *path) {
  if (!t || !t->dpi) return -1;
  // Loads into the table's own rule set, where [global] also applies.
  return orbix_hx_read_ini_file(path, orbix_hx_rules_eval_entry, t, &t->rules);
}

// Either reuses the set's arrays by zeroing them, or allocates arrays with the table's length and
// shift so entries index the same way as t->rules. A length of 0 still gets 1-byte arrays, so the
// pointers are non-null.
int orbix_hx_load_rules_file_into(orbix_hx_table *t, const char *path, orbix_hx_rules *set) {
  if (!t || !t->dpi || !set) return -1;
  if (set->protocol_filter && set->protocol_shunt) {
    memset(set->protocol_filter, 0, set->protocol_len);
    memset(set->protocol_shunt, 0, set->protocol_len);
  } else {
    rules_free(set);
    const uint32_t len = t->rules.protocol_len;
    set->protocol_filter = static_cast<uint8_t *>(calloc(len ? len : 1, 1));
    set->protocol_shunt = static_cast<uint8_t *>(calloc(len ? len : 1, 1));
    if (!set->protocol_filter || !set->protocol_shunt) {
      rules_free(set);
      return -1;
    }
    set->protocol_len = len;
    set->shift = t->rules.shift;
  }
  // The L4 shunt limits start at 0 for each load; category arrays are left as they are.
  set->default_shunt = set->tcp_shunt = set->udp_shunt = 0;
  return orbix_hx_read_ini_file(path, orbix_hx_rules_eval_entry, t, set);
}

void orbix_hx_rules_free(orbix_hx_rules *set) {
  // A null set is ignored.
  if (set) rules_free(set);
}

}  // extern "C"
