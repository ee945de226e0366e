// Protocol-rule files and the list files: custom protocols with their ports,
// addresses, host names, URLs and fingerprints; risk exceptions; address,
// risky-domain, JA4 and certificate lists. Loaders run between module
// creation and finalisation; every bad line is reported on standard output
// and the loader goes on.
//
// Addresses in rules are literal: a name would be resolved at load time
// through whoever answers DNS, so it is refused like any other bad rule.
#include <arpa/inet.h>
#include <dirent.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lumo_private.h"

namespace {

// Longest URL rule accepted as a hash key.
constexpr size_t kMaxKey = 255;  // string hash keys
// Trusted issuer names longer than this are cut to this length.
constexpr size_t kMaxDn = 127;

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Wraps lumo_strtonum in base 10. Success is judged by err staying null, so a valid 0 is not taken
// for a failure.
bool parse_number(const char *text, long long min, long long max, long long *out, const char **err) {
  *err = nullptr;
  *out = lumo_strtonum(text, min, max, err, 10);
  return *err == nullptr;
}

// "a.b.c.d[/bits][:port]". Ports and addresses come back in network order.
bool parse_ipv4_rule(const char *text, uint8_t addr[4], int *bits, uint16_t *port) {
  char buf[64];
  if (strlen(text) >= sizeof(buf)) return false;
  strcpy(buf, text);
  *port = 0;
  *bits = 32;
  // The port is cut first, so "/bits" must come before ":port".
  if (char *colon = strrchr(buf, ':')) {
    *colon = '\0';
    long long p;
    const char *err;
    if (!parse_number(colon + 1, 0, 65535, &p, &err)) return false;
    *port = htons(static_cast<uint16_t>(p));
  }
  if (char *slash = strchr(buf, '/')) {
    *slash = '\0';
    long long b;
    const char *err;
    if (!parse_number(slash + 1, 0, 32, &b, &err)) return false;
    *bits = static_cast<int>(b);
  }
  // inet_pton takes only four dotted decimal numbers: nothing is resolved.
  return inet_pton(AF_INET, buf, addr) == 1;
}

// "[addr][/bits][:port]" or "addr[/bits]".
bool parse_ipv6_rule(const char *text, uint8_t addr[16], int *bits, uint16_t *port) {
  // Only the bracket form carries a port, since the address itself has colons. Example:
  // "[2001:db8::]/32:53" gives bits 32 and port htons(53), while "2001:db8::/48" gives bits 48 and
  // port 0.
  char buf[128];
  if (strlen(text) >= sizeof(buf)) return false;
  strcpy(buf, text);
  *port = 0;
  *bits = 128;
  char *a = buf, *bits_text = nullptr, *port_text = nullptr;
  if (buf[0] == '[') {
    char *close = strchr(buf, ']');
    if (!close) return false;
    *close = '\0';
    a = buf + 1;
    char *rest = close + 1;
    if (*rest == '/') {
      bits_text = rest + 1;
      if (char *colon = strchr(bits_text, ':')) {
        *colon = '\0';
        port_text = colon + 1;
      }
    } else if (*rest == ':') {
      port_text = rest + 1;
    } else if (*rest) {
      // Anything after ']' other than '/' or ':' makes the rule invalid.
      return false;
    }
  } else if (char *slash = strchr(buf, '/')) {
    *slash = '\0';
    bits_text = slash + 1;
  }
  long long v;
  const char *err;
  if (bits_text) {
    if (!parse_number(bits_text, 0, 128, &v, &err)) return false;
    *bits = static_cast<int>(v);
  }
  if (port_text) {
    if (!parse_number(port_text, 0, 65535, &v, &err)) return false;
    *port = htons(static_cast<uint16_t>(v));
  }
  return inet_pton(AF_INET6, a, addr) == 1;
}

// A protocol's TCP or UDP ranges take one more range; a full set ignores it.
bool add_port_rule(lumo_port_range *ranges, const char *range) {
  // Text is "port" or "low-high", both 1 to 65535, with high not below low. The range goes to the
  // first of the five slots whose low is 0. When all five are used, the range is dropped but true
  // is still returned, so the line goes on.
  char buf[32];
  if (strlen(range) >= sizeof(buf)) return false;
  strcpy(buf, range);
  long long lo, hi;
  const char *err;
  char *dash = strchr(buf, '-');
  if (dash) *dash = '\0';
  if (!parse_number(buf, 1, 65535, &lo, &err)) return false;
  hi = lo;
  if (dash && (!parse_number(dash + 1, 1, 65535, &hi, &err) || hi < lo)) return false;
  for (int i = 0; i < 5; i++) {
    if (ranges[i].low) continue;
    ranges[i] = {static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), 1, 0};
    break;
  }
  return true;
}

// Value of one hex digit in either case, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// A TLS block list in hex: three bytes a block (type index with the
// direction bit on top, then the length big-endian), 1 to 256 blocks.
lumo_tls_block_rule *parse_block_rule(const char *hex, uint16_t protocol_id) {
  // Each block is six hex digits. Example: "960005" gives bytes 0x96 0x00 0x05, so type 0x16,
  // direction flag 1 and length 5. Empty text, a length not a multiple of six, more than 767 bytes
  // or a non-hex digit all give null. The allocation holds the header plus count blocks.
  size_t digits = strlen(hex);
  if (digits == 0 || digits % 6 || digits / 2 > 767) return nullptr;
  size_t count = digits / 6;
  auto *rule = static_cast<lumo_tls_block_rule *>(lumo_calloc(1, sizeof(lumo_tls_block_rule) + count * sizeof(lumo_tls_block)));
  if (!rule) return nullptr;
  rule->protocol_id = protocol_id;
  rule->count = static_cast<uint16_t>(count);
  for (size_t b = 0; b < count; b++) {
    uint8_t bytes[3];
    for (int k = 0; k < 3; k++) {
      int h = hex_value(hex[b * 6 + k * 2]), l = hex_value(hex[b * 6 + k * 2 + 1]);
      if (h < 0 || l < 0) {
        lumo_free(rule);
        return nullptr;
      }
      bytes[k] = static_cast<uint8_t>(h << 4 | l);
    }
    rule->blocks[b].type = bytes[0] & 0x7f;
    rule->blocks[b].flags = bytes[0] >> 7;
    rule->blocks[b].length = static_cast<int16_t>(bytes[1] << 8 | bytes[2]);
  }
  return rule;
}

// "ja4:" and "lumofp:" rules. False ends the rule line.
bool add_fingerprint_rule(lumo_detection_module *m, lumo_str_hash **table, const char *fp, size_t width,
                          uint16_t protocol_id, const char *kind, const char *kind_blocks) {
  // Text of exactly width characters is a plain fingerprint; anything longer carries a block list
  // after one separator character. A block list needs TLS block analysis enabled in the module.
  // One with fewer blocks than tls_max_num_blocks_to_analyze is freed and skipped without ending
  // the line.
  size_t len = strlen(fp);
  if (len < width) {
    printf("Not a %s: [%s]\n", kind, fp);
    return false;
  }
  // The table is created on first use.
  if (!*table && lumo_str_hash_init(table) != 0) return false;
  // Hash add results 0 and 1 both count as success; only results above 1 fail.
  if (len == width) return lumo_str_hash_add(table, fp, static_cast<unsigned>(width), protocol_id, nullptr) <= 1;
  int wanted = m->cfg.tls_max_num_blocks_to_analyze;
  if (wanted <= 0) {
    printf("%s with TLS blocks when TLS blocks are disabled [%s]\n", kind_blocks, fp);
    return false;
  }
  lumo_tls_block_rule *rule = parse_block_rule(fp + width + 1, protocol_id);
  if (!rule) {
    printf("Invalid rule '%.255s'\n", fp);
    return false;
  }
  if (rule->count < wanted) {
    lumo_free(rule);
    return true;
  }
  // On a failed add, the rule is freed here rather than linked to the module.
  if (lumo_str_hash_add(table, fp, static_cast<unsigned>(width), protocol_id, rule) > 1) {
    lumo_free(rule);
    return false;
  }
  // Linked at the head; lumo_free_tls_block_rules walks this list.
  rule->next = m->tls_block_rules;  // owned by the module, released with it
  m->tls_block_rules = rule;
  return true;
}

// One rule of a rule list; false ends the line.
bool apply_rule(lumo_detection_module *m, uint16_t id, const char *rule) {
  // Dispatches on the rule's prefix. An unknown prefix, including "tressel:", returns false.
  lumo_proto_entry &e = m->protos[id];
  if (starts_with(rule, "tcp:")) return add_port_rule(e.tcp, rule + 4);
  if (starts_with(rule, "udp:")) return add_port_rule(e.udp, rule + 4);
  if (starts_with(rule, "ip:")) return lumo_add_ip_protocol_rule(m, rule + 3, id, 0) == 0;
  if (starts_with(rule, "ipv6:")) return lumo_add_ip_protocol_rule(m, rule + 5, id, 1) == 0;
  if (starts_with(rule, "host:")) {
    char name[LUMO_AC_MAX_PATTERN + 1];
    const char *h = rule + 5;
    size_t len = strlen(h);
    // Surrounding double quotes are removed. Empty names and names longer than LUMO_AC_MAX_PATTERN
    // are refused.
    if (len >= 2 && h[0] == '"' && h[len - 1] == '"') {
      h++;
      len -= 2;
    }
    if (len == 0 || len >= sizeof(name)) return false;
    memcpy(name, h, len);
    name[len] = '\0';
    return lumo_add_host_protocol_pattern(m, name, id, e.category, e.breed, 0) == 0;
  }
  if (starts_with(rule, "tressel:")) return false;
  // JA4 fingerprints are 36 characters, lumofp ones 32.
  if (starts_with(rule, "ja4:"))
    return add_fingerprint_rule(m, &m->ja4_rules, rule + 4, 36, id, "JA4C", "JA4C");
  if (starts_with(rule, "lumofp:"))
    return add_fingerprint_rule(m, &m->fingerprint_rules, rule + 7, 32, id, "lumofp", "lumofp");
  if (starts_with(rule, "url:")) {
    const char *url = rule + 4;
    size_t len = strlen(url);
    if (len == 0 || len > kMaxKey) {
      printf("URL rule over %zu characters skipped [%.255s]\n", kMaxKey, url);
      return false;
    }
    if (!m->url_rules && lumo_str_hash_init(&m->url_rules) != 0) return false;
    // Packs the protocol id into bits 0-15, the category from bit 16 and the breed from bit 32.
    // Example: id 300, category 5 and breed 2 give 300 | 5 << 16 | 2 << 32.
    uint64_t value = id | static_cast<uint64_t>(e.category) << 16 | static_cast<uint64_t>(e.breed) << 32;
    return lumo_str_hash_add(&m->url_rules, url, static_cast<unsigned>(len), value, nullptr) <= 1;
  }
  return false;
}

// Name, attributes and the protocol the rule applies to; 0 drops the rule.
uint16_t rule_protocol(lumo_detection_module *m, char *head) {
  // head looks like "Name[=user_id][,cat=N][,breed=N]", and attributes are cut off at the first
  // comma. Bad attribute values are reported and ignored, and unknown attributes are skipped. A
  // user id must be from num_protocols to 65535.
  long long category = -1, breed = -1, user_id = -1;
  char *attrs = strchr(head, ',');
  if (attrs) *attrs++ = '\0';
  while (attrs && *attrs) {
    char *next = strchr(attrs, ',');
    if (next) *next++ = '\0';
    const char *err;
    long long v;
    if (starts_with(attrs, "cat=")) {
      if (parse_number(attrs + 4, 1, LUMO_NUM_CATEGORIES - 1, &v, &err))
        category = v;
      else
        printf("Invalid category ID '%s': %s\n", attrs + 4, err);
    } else if (starts_with(attrs, "breed=")) {
      if (parse_number(attrs + 6, 0, LUMO_BREED_TRACKER_ADS, &v, &err))
        breed = v;
      else
        printf("Invalid breed ID '%s': %s\n", attrs + 6, err);
    }
    attrs = next;
  }
  if (char *eq = strchr(head, '=')) {
    *eq = '\0';
    const char *err;
    if (!parse_number(eq + 1, m->num_protocols, 65535, &user_id, &err)) {
      printf("Invalid protocol ID '%s': %s\n", eq + 1, err);
      return 0;
    }
  }
  // Characters that would break a protocol name become '_', so "My App" is looked up as "My_App".
  for (char *c = head; *c; c++)
    if (strchr(" \t\"&'/:;^", *c)) *c = '_';
  if (!*head) return 0;

  uint16_t id = lumo_get_proto_by_name(m, head);
  // An existing name keeps its id and only takes the new category and breed; LUMO_BREED_ACCEPTABLE
  // does not overwrite the breed. For "Unknown", the values land on entry 0, yet the returned 0
  // makes the caller drop the rule list.
  if (id != 0 || !strcasecmp(head, "Unknown")) {
    if (category >= 0) m->protos[id].category = static_cast<uint32_t>(category);
    if (breed >= 0 && breed != LUMO_BREED_ACCEPTABLE) m->protos[id].breed = static_cast<uint32_t>(breed);
    return id;
  }
  if (m->num_protocols > 65534) {
    printf("Too many protocols defined (%u): skipping protocol\n", m->num_custom_protocols);
    return 0;
  }
  // A new protocol takes the next id. With no user id given, it maps to itself.
  id = static_cast<uint16_t>(m->num_protocols);
  if (lumo_set_proto_defaults(m, 1, 1, breed >= 0 ? static_cast<uint32_t>(breed) : static_cast<uint32_t>(LUMO_BREED_ACCEPTABLE), id, head,
                              category >= 0 ? static_cast<uint32_t>(category) : 0, 0, nullptr, nullptr, 1, 0) != 0) {
    puts("Error lumo_set_proto_defaults. Skip rule");
    return 0;
  }
  lumo_add_user_proto_id_mapping(m, id, user_id >= 0 ? static_cast<uint16_t>(user_id) : id);
  return id;
}

// Lines without '@': trusted issuers and risk exceptions.
void handle_plain_rule(lumo_detection_module *m, char *line, const char *as_read) {
  // The argument is the text after the first ':'. trusted_issuer_dn takes a quoted or bare name,
  // cut at the next ':' and at the closing quote. The mask rules need "target=mask", with the mask
  // in decimal after the last '='; anything else is reported as unknown.
  char *colon = strchr(line, ':');
  if (!colon || colon == line) {
    printf("Invalid rule '%.255s'\n", as_read);
    return;
  }
  *colon = '\0';
  char *arg = colon + 1;
  if (!strcmp(line, "trusted_issuer_dn")) {
    if (char *end = strchr(arg, ':')) *end = '\0';
    if (*arg == '"') arg++;
    if (char *q = strchr(arg, '"')) *q = '\0';
    if (strlen(arg) > kMaxDn) arg[kMaxDn] = '\0';
    if (*arg) lumo_add_trusted_issuer_dn(m, arg);
    return;
  }
  bool ip = !strcmp(line, "ip_risk_mask") || !strcmp(line, "ipv6_risk_mask");
  bool host = !strcmp(line, "host_risk_mask");
  char *eq = (ip || host) ? strrchr(arg, '=') : nullptr;
  const char *err = nullptr;
  uint64_t mask = 0;
  if (eq) {
    *eq = '\0';
    errno = 0;
    char *end;
    mask = strtoull(eq + 1, &end, 10);
    // The mask must be all digits, so "12x", an empty value or an out-of-range number fail.
    if (errno || end == eq + 1 || *end) err = "invalid";
  }
  if (!eq || err || !*arg) {
    printf("Unknown rule '%.255s'\n", as_read);
    return;
  }
  if (ip) {
    if (lumo_add_ip_risk_mask(m, arg, mask) != 0) printf("Invalid rule '%.255s'\n", as_read);
    return;
  }
  // A host target may be quoted with ' or "; then its first and last characters are dropped.
  size_t len = strlen(arg);
  if ((arg[0] == '"' || arg[0] == '\'') && len >= 2) {
    arg[len - 1] = '\0';
    arg++;
  }
  if (lumo_add_host_risk_mask(m, arg, mask) != 0) printf("Invalid rule '%.255s'\n", as_read);
}

// Adds prefix value to a pair of trees: the first free slot of the prefix.
int add_to_ptree(lumo_ptree *trees, const char *text, uint16_t value) {
  // Parses text into a node of the matching tree and stores value in the first slot whose id is 0.
  // Returns -1 when no node is made and 1 when no slot is free.
  bool v6;
  int rc;
  lumo_patricia_node *n = lumo_ptree_node_of_text(trees, text, &v6, &rc);
  if (!n) return -1;
  for (auto &slot : n->value.slot) {
    if (slot.id == 0) {
      slot.id = value;
      return 0;
    }
  }
  return 1;  // both slots taken: left alone
}

}  // namespace

// A failure is reported on standard output with the errno text.
FILE *lumo_open_list_file(const char *path) {
  FILE *in = fopen(path, "r");
  if (!in) printf("Unable to open file %s [%s]\n", path, strerror(errno));
  return in;
}

// Reads one line, returning false only at end of input. When fgets fills the buffer without a
// newline, the next character is read. End of file there means the line simply ended; otherwise
// the rest of the line is discarded up to its newline and too_long is set.
bool lumo_read_bounded_line(FILE *in, char *line, size_t size, bool *too_long) {
  *too_long = false;
  if (!fgets(line, static_cast<int>(size), in)) return false;
  size_t n = strlen(line);
  if (n == size - 1 && line[n - 1] != '\n') {
    int c = fgetc(in);
    if (c == EOF) return true;  // the last line, exactly at the limit
    *too_long = true;
    while (c != EOF && c != '\n') c = fgetc(in);
  }
  return true;
}

// Removes any run of trailing '\n' and '\r', so CRLF files read like LF ones.
void lumo_strip_line_end(char *line) {
  size_t n = strlen(line);
  while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
}

// The name must be "<id>_<anything>.list", with an id of 1 to max in at most seven digits, and
// must not start with '.'. Example: "125_extra.list" gives 125, while "x_extra.list" and
// "125_extra.txt" give 0, which callers skip.
uint32_t lumo_list_file_id(const char *name, uint32_t max) {
  if (name[0] == '.') return 0;
  const char *underscore = strchr(name, '_');
  size_t len = strlen(name);
  if (!underscore || len < 5 || strcmp(name + len - 5, ".list") != 0) return 0;
  char digits[8];
  size_t n = static_cast<size_t>(underscore - name);
  if (n == 0 || n >= sizeof(digits)) return 0;
  memcpy(digits, name, n);
  digits[n] = '\0';
  long long id;
  const char *err;
  return parse_number(digits, 1, max, &id, &err) ? static_cast<uint32_t>(id) : 0;
}

// Returns the number of files loaded, or minus the number that failed if any did. An unopenable
// directory gives -1. Paths of 1024 characters or more count as failures, and files are taken in
// readdir order.
int lumo_load_list_dir(lumo_detection_module *m, const char *dir, uint32_t max,
                       int (*load)(lumo_detection_module *, const char *, uint32_t)) {
  DIR *d = opendir(dir);
  if (!d) return -1;
  int loaded = 0, failed = 0;
  while (const dirent *e = readdir(d)) {
    uint32_t id = lumo_list_file_id(e->d_name, max);
    if (!id) continue;
    char path[1024];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path) || load(m, path, id) < 0) {
      printf("Failed to load '%s'\n", e->d_name);
      failed++;
      continue;
    }
    loaded++;
  }
  closedir(d);
  return failed ? -failed : loaded;
}

// Frees the whole list built by add_fingerprint_rule and leaves the head null.
void lumo_free_tls_block_rules(lumo_detection_module *m) {
  while (lumo_tls_block_rule *r = m->tls_block_rules) {
    m->tls_block_rules = r->next;
    lumo_free(r);
  }
}

extern "C" {

// Returns -1 when the file cannot be opened, otherwise the stream's result.
LUMO_API int lumo_load_protocols_file(lumo_detection_module *m, const char *path) {
  if (!m || !path) return -1;
  FILE *in = lumo_open_list_file(path);
  if (!in) return -1;
  int rc = lumo_load_protocols_stream(m, in);
  fclose(in);
  return rc;
}

// The buffer grows by 1024 bytes whenever a line fills it without a newline. Lines shorter than
// two characters, including a lone newline, and lines starting with '#' are skipped. Returns 0, or
// -2 when memory runs out.
LUMO_API int lumo_load_protocols_stream(lumo_detection_module *m, FILE *in) {
  if (!m || !in) return -1;
  size_t capacity = 1024;
  char *line = static_cast<char *>(lumo_malloc(capacity));
  if (!line) {
    puts("Memory allocation failure");
    return -2;
  }
  int rc = 0;
  for (;;) {
    size_t used = 0;
    bool got = false;
    // Lines of any length are read whole.
    while (fgets(line + used, static_cast<int>(capacity - used), in)) {
      got = true;
      // fgets writes at used, so a long line is assembled across several calls.
      used += strlen(line + used);
      if (used && line[used - 1] == '\n') break;
      // Room left in the buffer means fgets stopped at end of input, not at the buffer's end.
      if (used + 1 < capacity) continue;  // end of file without a newline
      char *grown = static_cast<char *>(lumo_realloc(line, capacity + 1024));
      if (!grown) {
        puts("Memory allocation failure");
        lumo_free(line);
        return -2;
      }
      line = grown;
      capacity += 1024;
    }
    if (!got) break;
    if (used < 2 || line[0] == '#') continue;
    lumo_strip_line_end(line);
    if (line[0]) lumo_handle_rule(m, line);
  }
  lumo_free(line);
  return rc;
}

// The line is split in place at its last '@': rules before it, protocol spec after. The
// comma-separated rules are applied in order. The first failing rule stops the line, but earlier
// ones stay applied.
LUMO_API void lumo_handle_rule(lumo_detection_module *m, char *line) {
  if (!m || !line || !*line) return;
  char as_read[256];
  // Keeps a copy of up to 255 characters for messages, since the line is cut in place below.
  snprintf(as_read, sizeof(as_read), "%s", line);
  char *at = strrchr(line, '@');
  if (!at) {
    handle_plain_rule(m, line, as_read);
    return;
  }
  *at = '\0';
  uint16_t id = rule_protocol(m, at + 1);
  if (!id) return;
  char *rules = line;
  while (rules && *rules) {
    char *next = strchr(rules, ',');
    if (next) *next++ = '\0';
    if (!apply_rule(m, id, rules)) {
      // A "tressel:" rule ends the line without a message.
      if (!starts_with(rules, "tressel:")) printf("Invalid rule '%.255s'\n", rules);
      return;
    }
    rules = next;
  }
}

// Returns -1 without the protocol tree or for an unparsable address, otherwise the tree-add
// result. The port travels with the prefix in network order.
LUMO_API int lumo_add_ip_protocol_rule(lumo_detection_module *m, const char *text, uint16_t protocol_id, int is_ipv6) {
  if (!m || !text || !m->protocols_ptree) return -1;
  uint8_t addr[16] = {0};
  int bits;
  uint16_t port;
  lumo_prefix p;
  if (is_ipv6) {
    if (!parse_ipv6_rule(text, addr, &bits, &port)) return -1;
    lumo_fill_prefix_v6(&p, addr, bits, 128);
  } else {
    if (!parse_ipv4_rule(text, addr, &bits, &port)) return -1;
    lumo_fill_prefix_v4(&p, addr, bits, 32);
  }
  return lumo_ptree_add_protocol(is_ipv6 ? m->protocols_ptree->v6 : m->protocols_ptree->v4, &p, protocol_id, port);
}

// Gives -2 for missing arguments or no mask tree, and -1 for a bad prefix or no node. Otherwise
// the mask becomes the node's value.
LUMO_API int lumo_add_ip_risk_mask(lumo_detection_module *m, const char *text, uint64_t mask) {
  if (!m || !m->ip_risk_mask || !text || !*text) return -2;
  uint8_t addr[16];
  int bits;
  bool v6;
  if (!lumo_parse_address_prefix(text, addr, &bits, &v6)) return -1;
  lumo_prefix p;
  if (v6)
    lumo_fill_prefix_v6(&p, addr, bits, 128);
  else
    lumo_fill_prefix_v4(&p, addr, bits, 32);
  lumo_patricia_node *n = lumo_patricia_lookup(v6 ? m->ip_risk_mask->v6 : m->ip_risk_mask->v4, &p);
  if (!n) return -1;
  n->value.u64 = mask;
  return 0;
}

// On rc 0 the copy goes to the automaton; on any other rc it is freed here. rc 1 still reports 0,
// rc 5 gives -1 and any other gives -2.
LUMO_API int lumo_add_host_risk_mask(lumo_detection_module *m, const char *host, uint64_t mask) {
  if (!m || !m->host_risk_mask_automa || !host || !*host) return -2;
  size_t len = strlen(host);
  if (len > LUMO_AC_MAX_PATTERN) return -2;
  char *copy = lumo_strdup(host);
  if (!copy) return -1;
  lumo_ac_pattern p{};
  p.text = copy;
  p.length = static_cast<uint16_t>(len);
  p.rep.mask = mask;
  p.rep.level = static_cast<uint16_t>(lumo_host_pattern_level(host));
  if (strchr(host, '.')) p.rep.position |= LUMO_AC_HAS_DOT;
  int rc = lumo_ac_automata_add(m->host_risk_mask_automa, &p);
  if (rc == 0) return 0;
  lumo_free(copy);
  return rc == 1 ? 0 : rc == 5 ? -1 : -2;
}

// Prepends to the module's list. Gives -2 without a module or node memory, -1 without a name and
// -3 when the copy fails.
LUMO_API int lumo_add_trusted_issuer_dn(lumo_detection_module *m, const char *dn) {
  if (!m) return -2;
  if (!dn) return -1;
  auto *node = static_cast<lumo_dn_node *>(lumo_malloc(sizeof(lumo_dn_node)));
  if (!node) return -2;
  node->dn = lumo_strdup(dn);
  if (!node->dn) {
    lumo_free(node);
    return -3;
  }
  node->next = m->trusted_issuer_dns;
  m->trusted_issuer_dns = node;
  return 0;
}

LUMO_API int lumo_load_ip_list_path(lumo_detection_module *m, const char *path, uint16_t protocol_id) {
  if (!m || !path) return -1;
  FILE *in = lumo_open_list_file(path);
  if (!in) return -1;
  char line[256];
  // A line containing ':' is taken as IPv6, otherwise one with '.' as IPv4. A line with neither
  // fails.
  int rc = lumo_load_counted_lines(in, line, [&](char *text, unsigned) {
    bool v6 = strchr(text, ':'), v4 = strchr(text, '.');
    return (v6 || v4) && lumo_add_ip_protocol_rule(m, text, protocol_id, v6) == 0 ? 1 : -1;
  });
  fclose(in);
  return rc;
}

LUMO_API int lumo_load_ip_lists_dir(lumo_detection_module *m, const char *dir) {
  if (!m || !dir) return -1;
  // Ids from file names are limited to 1 to num_builtin_protocols - 1.
  return lumo_load_list_dir(m, dir, m->num_builtin_protocols - 1, [](lumo_detection_module *mod, const char *path, uint32_t id) {
    return lumo_load_ip_list_path(mod, path, static_cast<uint16_t>(id));
  });
}

// Builds the case-folding automaton on the first call, adds each line as a domain and finalizes
// it. The result is lumo_for_each_list_line's count.
LUMO_API int lumo_load_risky_domains_file(lumo_detection_module *m, const char *path) {
  if (!m || !path) return -1;
  if (!m->risky_domain_automa) {
    m->risky_domain_automa = lumo_ac_automata_new(lumo_host_match_callback);
    if (!m->risky_domain_automa) return -1;
    lumo_ac_automata_set_options(m->risky_domain_automa, LUMO_AC_OPT_CASE_FOLD);
    lumo_ac_automata_set_name(m->risky_domain_automa, "risky", 0);
  }
  // The automaton is closed after its first file and takes no more names.
  if (!lumo_ac_automata_is_open(m->risky_domain_automa)) {
    printf("Risky domains already loaded: %s not loaded\n", path);
    return -1;
  }
  char line[128];
  int added = lumo_for_each_list_line(path, line, [&](char *domain) {
    if (lumo_string_to_automa(m->risky_domain_automa, domain, 1, 0, 0, 0) == 0) return true;
    printf("Invalid risky domain [%s]\n", domain);
    return false;
  });
  lumo_ac_automata_finalize(m->risky_domain_automa);
  return added;
}

LUMO_API int lumo_load_malicious_ja4_file(lumo_detection_module *m, const char *path) {
  if (!m || !path) return -1;
  char line[512];
  return lumo_for_each_list_line(path, line, [&](char *fp) {
    // Only the first comma-separated field is used, and it must be exactly 36 characters.
    fp[strcspn(fp, ",")] = '\0';
    if (strlen(fp) != 36) {
      printf("Not a JA4C: [%s]\n", fp);
      return false;
    }
    if (!m->malicious_ja4 && lumo_str_hash_init(&m->malicious_ja4) != 0) return false;
    return lumo_str_hash_add(&m->malicious_ja4, fp, 36, 1, nullptr) == 0;
  });
}

LUMO_API int lumo_load_malicious_sha1_file(lumo_detection_module *m, const char *path) {
  if (!m || !path) return -1;
  char line[512];
  return lumo_for_each_list_line(path, line, [&](char *text) {
    char *digest = text;
    // With a comma, the second field is the digest; otherwise the whole line is. It must be 40
    // characters and is stored uppercased.
    if (char *comma = strchr(text, ',')) {
      digest = comma + 1;
      digest[strcspn(digest, ",")] = '\0';
    }
    if (strlen(digest) != 40) {
      printf("Not a SSL certificate sha1 hash: [%s]\n", digest);
      return false;
    }
    for (char *c = digest; *c; c++) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    if (!m->malicious_sha1 && lumo_str_hash_init(&m->malicious_sha1) != 0) return false;
    return lumo_str_hash_add(&m->malicious_sha1, digest, 40, 1, nullptr) == 0;
  });
}

// Both trees must exist. A prefix whose slots are all taken is neither counted nor reported.
LUMO_API int lumo_load_ptree_file(lumo_ptree *trees, const char *path, uint16_t value) {
  if (!trees || !path || !trees->v4 || !trees->v6) return -1;
  char line[256];
  return lumo_for_each_list_line(path, line, [&](char *prefix) {
    int rc = add_to_ptree(trees, prefix, value);
    if (rc < 0) printf("Invalid prefix [%s]\n", prefix);
    return rc == 0;
  });
}

}  // extern "C"
