// Domain lists (host name -> 64-bit value, matched on the name or a parent
// domain) and the module's public-suffix table. With a module, names are
// kept under compact keys: the part in front of the public suffix packed six
// bits a character (or short-string compressed), then the suffix's number.
#include <array>
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

// Key buffers elsewhere are sized kLine + 8, which leaves room for a name up to kLine plus the two
// suffix-number bytes that lumo_domain_key appends.
constexpr size_t kLine = 256;  // lines of up to 255 characters
// Suffix loading stops at the first line that contains this text, so only entries above it reach
// the table.
constexpr const char *kIcannEnd = "// ===END ICANN DOMAINS===";

// Maps each byte to a 6-bit code from 1 to 39, which fits in six bits. Every other byte keeps code
// 0, and lumo_domain_key drops code-0 bytes when packing. Names that differ only in such bytes
// therefore share a key.
constexpr std::array<uint8_t, 256> make_codes() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = static_cast<uint8_t>(c - 'a' + 1);
  for (int c = 'A'; c <= 'Z'; c++) t[c] = static_cast<uint8_t>(c - 'A' + 1);  // names ignore case
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<uint8_t>(c - '0' + 27);
  t['-'] = 37;
  t['_'] = 38;
  t['.'] = 39;
  return t;
}
constexpr auto kCodes = make_codes();

// Reads one line of at most kLine - 1 characters; a longer line is consumed
// whole and reported as skipped.
bool read_line(FILE *in, char *line, bool *too_long) {
  // Returns false at end of file or on a read error, which ends the caller's loop.
  if (!fgets(line, kLine, in)) return false;
  *too_long = false;
  // A line counts as too long when the buffer filled to 255 characters with no newline and the
  // stream is not at its end. The rest of the line, up to and including its newline, is then read
  // away so the next call starts on the next line.
  if (!strchr(line, '\n') && strlen(line) == kLine - 1 && !feof(in)) {
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') {
    }
    *too_long = true;
  }
  return true;
}

// Removes any mix of trailing '\n' and '\r', so files with CRLF line ends give the same names as
// LF files.
void strip_line_end(char *line) {
  size_t n = strlen(line);
  while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
}

// The label passed in includes its leading dot. "x.local" matches ".local", but "xlocal" does not.
bool ends_with_label(const char *name, const char *label) {
  size_t n = strlen(name), k = strlen(label);
  return n >= k && strcmp(name + n - k, label) == 0;
}

// The list key of a name: its compact key with a module, else its text.
int list_key(lumo_detection_module *m, const char *name, uint8_t *key, size_t size) {
  // With a module, the key is packed and case-insensitive. Without one, it is the raw,
  // case-sensitive, unterminated text. A list must be filled and searched with the same module
  // choice, or nothing will match. Returns 0 for an empty name or one that does not fit.
  if (m) return lumo_domain_key(m, name, key, size);
  size_t n = strlen(name);
  if (n >= size) return 0;
  memcpy(key, name, n);
  return static_cast<int>(n);
}

// lumo_str_hash_find returns 0 on a hit. A name with no usable key is treated as a miss.
bool find_key(lumo_detection_module *m, lumo_str_hash *table, const char *name, uint64_t *value) {
  uint8_t key[kLine + 8];
  int n = list_key(m, name, key, sizeof(key));
  return n > 0 && lumo_str_hash_find(table, reinterpret_cast<const char *>(key), static_cast<unsigned>(n), value) == 0;
}

}  // namespace

extern "C" {

LUMO_API lumo_str_hash **lumo_str_hash_new(void) {
  // The handle is a heap slot holding the table pointer, which lumo_str_hash_init fills in. Every
  // list function takes this pointer-to-pointer.
  auto **handle = static_cast<lumo_str_hash **>(lumo_calloc(1, sizeof(lumo_str_hash *)));
  if (!handle) return nullptr;
  if (lumo_str_hash_init(handle) != 0) {
    lumo_free(handle);
    return nullptr;
  }
  return handle;
}

// Frees the table, then its slot. A null handle is ignored.
LUMO_API void lumo_str_hash_destroy(lumo_str_hash **handle) {
  if (!handle) return;
  lumo_str_hash_free(handle);
  lumo_free(handle);
}

// Reports sizeof(*handle), the size of a pointer, or 0 for a null handle.
LUMO_API size_t lumo_domain_list_size(lumo_str_hash **handle) { return handle ? sizeof(*handle) : 0; }

LUMO_API int lumo_domain_list_add(lumo_detection_module *m, lumo_str_hash **handle, uint64_t value,
                                  const char *hostname) {
  // Leading dots are skipped, so ".example.com" and "example.com" give the same key. A name made
  // only of dots becomes empty and is rejected.
  if (!handle || !*handle || !hostname) return 0;
  while (*hostname == '.') hostname++;
  uint8_t key[kLine + 8];
  int n = list_key(m, hostname, key, sizeof(key));
  if (n <= 0) return 0;
  int rc = lumo_str_hash_add(handle, reinterpret_cast<const char *>(key), static_cast<unsigned>(n), value, nullptr);
  // Return codes 0 and 1 from the hash both count as a successful add.
  return (rc == 0 || rc == 1) ? 1 : 0;
}

// Every accepted line gets the same value. The return is the number of lines added, so an
// unopenable file and an empty one both give 0.
LUMO_API int lumo_domain_list_load(lumo_detection_module *m, lumo_str_hash **handle, uint64_t value,
                                   const char *path) {
  if (!handle || !path) return 0;
  FILE *in = fopen(path, "r");
  if (!in) return 0;
  char line[kLine];
  bool too_long;
  int added = 0;
  while (read_line(in, line, &too_long)) {
    // A '#' marks a comment only in the first column. Over-long lines are dropped whole.
    if (too_long || line[0] == '#') continue;
    strip_line_end(line);
    if (!line[0]) continue;
    added += lumo_domain_list_add(m, handle, value, line);
  }
  fclose(in);
  return added;
}

LUMO_API int lumo_domain_list_find(lumo_detection_module *m, lumo_str_hash **handle, uint64_t *value,
                                   const char *hostname) {
  uint64_t v = 0;
  // The output is cleared first, so a miss always leaves 0 behind.
  if (value) *value = 0;
  // Single-label names such as "localhost" are never looked up.
  if (!handle || !*handle || !hostname || !*hostname || !strchr(hostname, '.')) return 0;
  if (ends_with_label(hostname, ".arpa") || ends_with_label(hostname, ".local")) return 0;
  // Tries the whole name, then each parent after a dot, stopping once no dot remains. For
  // "a.b.example.com" it tries "a.b.example.com", "b.example.com" and "example.com", but never
  // "com".
  for (const char *name = hostname; name && strchr(name, '.');) {
    if (find_key(m, *handle, name, &v)) {
      if (value) *value = v;
      return 1;
    }
    name = strchr(name, '.');
    if (name) name++;
  }
  if (m) {
    // Entries written without their top-level domain ("example.") match
    // the registrable domain cut after its first label.
    const char *domain = lumo_get_host_domain(m, hostname);
    const char *dot = domain ? strchr(domain, '.') : nullptr;
    if (dot && static_cast<size_t>(dot - domain) + 2 <= kLine) {
      char cut[kLine];
      size_t n = static_cast<size_t>(dot - domain) + 1;
      memcpy(cut, domain, n);
      cut[n] = '\0';
      if (find_key(m, *handle, cut, &v)) {
        if (value) *value = v;
        return 1;
      }
    }
  }
  return 0;
}

LUMO_API int lumo_load_public_suffixes(lumo_detection_module *m, const char *path) {
  if (!m || !path) return -1;
  FILE *in = fopen(path, "r");
  if (!in) return -2;
  // The old table is replaced only after the file has opened, so a bad path leaves the previous
  // suffixes in place.
  lumo_str_hash_free(&m->public_suffixes);
  if (lumo_str_hash_init(&m->public_suffixes) != 0) {
    fclose(in);
    return -3;
  }
  char line[kLine];
  bool too_long;
  // Numbering starts at 1, so an id of 0 can mean "no known suffix" in lumo_public_suffix and
  // lumo_domain_key.
  uint64_t number = 1;
  while (read_line(in, line, &too_long)) {
    if (strstr(line, kIcannEnd)) break;
    // Blank lines, lines starting with '/' and over-long lines are skipped.
    if (too_long || line[0] == '\0' || line[0] == '\n' || line[0] == '\r' || line[0] == '/') continue;
    char *text = line;
    // A wildcard rule such as "*.ck" is stored as its base, "ck".
    if (text[0] == '*' && text[1] == '.' && text[2] && text[2] != '\n' && text[2] != '\r') text += 2;
    strip_line_end(text);
    if (!*text) continue;
    int rc = lumo_str_hash_add(&m->public_suffixes, text, static_cast<unsigned>(strlen(text)), number, nullptr);
    // Only a return of 0 takes a new number. A return of 1 neither advances the number nor prints,
    // so numbers stay dense.
    if (rc == 0)
      number++;
    else if (rc != 1)
      printf("Error while processing domain %s\n", text);
  }
  fclose(in);
  return 0;
}

// Returns a pointer into the hostname. When no suffix matches, the last label is still returned,
// with an id of 0.
LUMO_API const char *lumo_public_suffix(lumo_detection_module *m, const char *hostname, uint16_t *suffix_id) {
  if (suffix_id) *suffix_id = 0;
  if (!m || !hostname) return nullptr;
  const char *last_dot = strrchr(hostname, '.');
  // With no table loaded, or no dot in the name, the whole hostname is returned.
  if (!m->public_suffixes || !last_dot) return hostname;
  const char *result = last_dot + 1;
  for (size_t i = static_cast<size_t>(last_dot - hostname) + 1; i-- > 0;) {
    if (hostname[i] != '.') continue;
    const char *text = hostname + i + 1;
    uint64_t v;
    size_t len = strlen(text);
    if (len == 0 || len > 255 || lumo_str_hash_find(m->public_suffixes, text, static_cast<unsigned>(len), &v) != 0)
      break;
    result = text;
    if (suffix_id) *suffix_id = static_cast<uint16_t>(v);
  }
  return result;
}

LUMO_API const char *lumo_get_host_domain(lumo_detection_module *m, const char *hostname) {
  if (!m || !hostname) return nullptr;
  size_t len = strlen(hostname);
  if (!m->public_suffixes || !len) return hostname;
  char last = hostname[len - 1];
  // A name whose last character is a digit or ']' is returned whole.
  if ((last >= '0' && last <= '9') || last == ']') return hostname;
  const char *suffix = lumo_public_suffix(m, hostname, nullptr);
  if (!suffix || suffix == hostname) return hostname;
  // "in-addr.arpa" is returned as is, with no label added in front.
  if (!strcmp(suffix, "in-addr.arpa")) return suffix;
  // The label in front of the suffix, from the '.' before it.
  const char *p = suffix - 1;  // the '.' before the suffix
  while (p > hostname && p[-1] != '.') p--;
  return p;
}

// The key is either the raw text or the packed head followed by a two-byte suffix id. The packed
// form is used only for names of 5 or more characters whose suffix has a nonzero id.
LUMO_API int lumo_domain_key(lumo_detection_module *m, const char *hostname, uint8_t *out, size_t size) {
  if (!hostname || !out) return 0;
  size_t len = strlen(hostname);
  // Rejects a name unless it fits with at least three bytes to spare.
  if (size < 3 || len >= size - 3) return 0;
  uint16_t id = 0;
  const char *suffix = len >= 5 ? lumo_public_suffix(m, hostname, &id) : nullptr;
  if (len < 5 || id == 0 || !suffix || suffix == hostname) {
    memcpy(out, hostname, len);
    return static_cast<int>(len);
  }
  size_t head = static_cast<size_t>(suffix - hostname) - 1;  // without the '.' before the suffix
  size_t n = 0;
  uint32_t acc = 0;
  int chars = 0;
  // Four codes fill 24 bits, written low byte first. For "abcd" the codes 1, 2, 3 and 4 give
  // 0x103081, stored as 0x81 0x30 0x10.
  for (size_t i = 0; i < head; i++) {
    uint8_t code = kCodes[static_cast<uint8_t>(hostname[i])];
    if (!code) continue;
    acc |= static_cast<uint32_t>(code) << (6 * chars);
    if (++chars == 4) {
      for (int b = 0; b < 3; b++) out[n++] = static_cast<uint8_t>(acc >> (8 * b));
      acc = 0;
      chars = 0;
    }
  }
  if (chars)
    for (int b = 0; b < (6 * chars + 7) / 8; b++) out[n++] = static_cast<uint8_t>(acc >> (8 * b));
  char packed_alt[kLine + 8];
  size_t alt = lumo_compress_short(hostname, head, packed_alt, sizeof(packed_alt));
  // The short-string form replaces the packing only when it is strictly shorter.
  if (head && alt < n) {
    memcpy(out, packed_alt, alt);
    n = alt;
  }
  if (n + 2 > size) return 0;
  out[n++] = static_cast<uint8_t>(id >> 8);
  out[n++] = static_cast<uint8_t>(id);
  return static_cast<int>(n);
}

}  // extern "C"
