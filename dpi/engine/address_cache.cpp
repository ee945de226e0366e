// Address cache: IP address -> host name from DNS answers, with absolute
// expiry, and its text dump. Used by the module's one thread.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lumo_private.h"

// Maps a 16-byte address to a host name through a chained hash table whose bucket count is fixed
// at creation, each entry carrying an absolute expiry time in seconds. Lookups and adds free the
// expired entries they pass in the bucket they walk. When the table is full, an add first purges
// expired entries and fails only if it is still full, so num_entries never exceeds max_entries.
// Entries can be written to a tab-separated text file and read back, each restored entry keeping
// its stored absolute expiry. The module-level wrappers create the cache on the first add or
// restore, sized from the module's configured size, and do nothing while that size is zero or
// less.
struct lumo_address_cache {
  // Never zero, because small limits get one bucket; bucket_of uses it as the modulus.
  uint32_t num_buckets;
  // Counts the entries in all buckets and drops on every removal; it is compared as unsigned
  // against max_entries.
  int32_t num_entries;
  // With a limit of 0, adding any new address fails, while existing entries can still be updated.
  uint32_t max_entries;
  // Holds num_buckets list heads; every entry and its host name string belong to the cache.
  lumo_address_cache_entry **buckets;
};

namespace {

// Both dump and restore reject longer names, on top of the validity check.
constexpr size_t kMaxName = 255;

// All 16 bytes are hashed, so an IPv4 address (trailing bytes zero) is spread the same way as any
// other.
inline uint32_t bucket_of(const lumo_address_cache *c, const uint8_t addr[16]) {
  return lumo_djb2_hash(addr, 16) % c->num_buckets;
}

// The caller must unlink the entry from its bucket first.
void free_entry(lumo_address_cache_entry *e) {
  lumo_free(e->hostname);
  lumo_free(e);
}

// The walk keeps a pointer to the current link, so unlinking an entry rewrites only that link.
// With now at zero nothing is removed. An entry that expired before now is freed even when it is
// the one sought, so that address then reads as absent; an expiry equal to now is still live.
// Entries after the match are not checked.
lumo_address_cache_entry *lookup(lumo_address_cache *c, const uint8_t addr[16], uint32_t now) {
  lumo_address_cache_entry **link = &c->buckets[bucket_of(c, addr)];
  while (*link) {
    lumo_address_cache_entry *e = *link;
    if (now && e->expire < now) {
      *link = e->next;
      free_entry(e);
      c->num_entries--;
      continue;
    }
    if (memcmp(e->addr, addr, 16) == 0) return e;
    link = &e->next;
  }
  return nullptr;
}

// Accepts both letter cases, although dump writes uppercase.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One dump line: exactly 32 hex digits, a tab, a valid host name, a tab, a
// decimal expiry that fits 32 bits, then the line end.
bool parse_line(char *line, uint8_t addr[16], char **name, uint32_t *expire) {
  size_t len = strlen(line);
  // A last line that has no line end is accepted as it is; a carriage return before the line end
  // makes the digit check fail.
  if (len && line[len - 1] == '\n') line[--len] = '\0';
  char *tab1 = strchr(line, '\t');
  // The first tab must sit at offset 32, so exactly 32 characters come before it.
  if (!tab1 || tab1 - line != 32) return false;
  for (int i = 0; i < 16; i++) {
    int hi = hex_digit(line[2 * i]), lo = hex_digit(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    addr[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  char *host = tab1 + 1;
  char *tab2 = strchr(host, '\t');
  if (!tab2) return false;
  *tab2 = '\0';
  if (!lumo_is_valid_hostname(host, kMaxName) || strlen(host) > kMaxName) return false;
  const char *num = tab2 + 1;
  // Ten digits at most cannot overflow the 64-bit sum; a ten-digit value such as 4294967296 is
  // still rejected by the next check.
  if (!*num || strlen(num) > 10) return false;
  uint64_t v = 0;
  for (const char *p = num; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (v > UINT32_MAX) return false;
  *name = host;
  *expire = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

extern "C" {

LUMO_API lumo_address_cache *lumo_address_cache_new(uint32_t max_entries) {
  auto *c = static_cast<lumo_address_cache *>(lumo_calloc(1, sizeof(lumo_address_cache)));
  if (!c) return nullptr;
  c->max_entries = max_entries;
  // For example, limits of 0 to 15 give 1 bucket, 100 gives 6, 8207 gives 512, and anything larger
  // stays at 512.
  c->num_buckets = max_entries <= 15 ? 1 : max_entries > 8207 ? 512 : max_entries / 16;
  c->buckets = static_cast<lumo_address_cache_entry **>(lumo_calloc(c->num_buckets, sizeof(*c->buckets)));
  if (!c->buckets) {
    lumo_free(c);
    return nullptr;
  }
  return c;
}

LUMO_API void lumo_address_cache_free(lumo_address_cache *c) {
  if (!c) return;
  for (uint32_t b = 0; b < c->num_buckets; b++) {
    for (lumo_address_cache_entry *e = c->buckets[b], *next; e; e = next) {
      next = e->next;
      free_entry(e);
    }
  }
  lumo_free(c->buckets);
  lumo_free(c);
}

// A now of zero skips expiry removal during the search.
LUMO_API lumo_address_cache_entry *lumo_address_cache_find(lumo_address_cache *c, const uint8_t addr[16],
                                                           uint32_t now) {
  if (!c || !addr) return nullptr;
  return lookup(c, addr, now);
}

// Frees every entry that expired strictly before now and returns how many; a now of zero removes
// nothing.
LUMO_API uint32_t lumo_address_cache_purge_expired(lumo_address_cache *c, uint32_t now) {
  if (!c) return 0;
  uint32_t removed = 0;
  for (uint32_t b = 0; b < c->num_buckets; b++) {
    lumo_address_cache_entry **link = &c->buckets[b];
    while (*link) {
      lumo_address_cache_entry *e = *link;
      if (e->expire < now) {
        *link = e->next;
        free_entry(e);
        c->num_entries--;
        removed++;
      } else {
        link = &e->next;
      }
    }
  }
  return removed;
}

LUMO_API int lumo_address_cache_add(lumo_address_cache *c, const uint8_t addr[16], const char *hostname,
                                    uint32_t now, uint32_t ttl) {
  if (!c || !addr || !hostname) return 0;
  // Zero stands for the current wall-clock second.
  if (now == 0) now = static_cast<uint32_t>(time(nullptr));
  uint64_t until = static_cast<uint64_t>(now) + ttl;
  // The sum saturates: with now 4294967000 and ttl 1000 it would be 4294968000, so the expiry
  // becomes UINT32_MAX.
  uint32_t expire = until > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(until);
  // For a known address the expiry only ever grows. A new name replaces the old one, but if
  // copying it fails the old name stays and the call still reports success.
  if (lumo_address_cache_entry *e = lookup(c, addr, now)) {
    if (expire > e->expire) e->expire = expire;
    if (strcmp(e->hostname, hostname) != 0) {
      char *copy = lumo_strdup(hostname);
      if (copy) {
        lumo_free(e->hostname);
        e->hostname = copy;
      }
    }
    return 1;
  }
  if (static_cast<uint32_t>(c->num_entries) >= c->max_entries) {
    lumo_address_cache_purge_expired(c, now);
    if (static_cast<uint32_t>(c->num_entries) >= c->max_entries) return 0;
  }
  auto *e = static_cast<lumo_address_cache_entry *>(lumo_calloc(1, sizeof(lumo_address_cache_entry)));
  if (!e) return 0;
  e->hostname = lumo_strdup(hostname);
  if (!e->hostname) {
    lumo_free(e);
    return 0;
  }
  memcpy(e->addr, addr, 16);
  e->expire = expire;
  // New entries go to the head of their bucket.
  uint32_t b = bucket_of(c, addr);
  e->next = c->buckets[b];
  c->buckets[b] = e;
  c->num_entries++;
  return 1;
}

// Names come from DNS answers: only valid host names are written, so a name
// holding a tab, a line end or a blank cannot add entries or fields.
LUMO_API int lumo_address_cache_dump(lumo_address_cache *c, const char *path, uint32_t now) {
  if (!c || !path) return 0;
  // Opening with "w" empties any existing file, even if no entry is written.
  FILE *out = fopen(path, "w");
  if (!out) return 0;
  for (uint32_t b = 0; b < c->num_buckets; b++) {
    for (const lumo_address_cache_entry *e = c->buckets[b]; e; e = e->next) {
      // Entries that expired before a non-zero now, and names that would not parse back, are left
      // out.
      if (now && e->expire < now) continue;
      if (!lumo_is_valid_hostname(e->hostname, kMaxName) || strlen(e->hostname) > kMaxName) continue;
      char hex[33];
      // Each call writes two uppercase digits and a terminator; the last one ends hex at index 32.
      for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02X", e->addr[i]);
      fprintf(out, "%s\t%s\t%u\n", hex, e->hostname, e->expire);
    }
  }
  // A write that failed part-way leaves only the error flag; the close may
  // still succeed.
  bool written = !ferror(out);
  return (fclose(out) == 0 && written) ? 1 : 0;
}

// Returns how many lines were taken into the cache, counting updates of known addresses. Lines
// that fail to parse or expired before now are skipped. The time left, expire - now, makes add
// rebuild the stored expiry: a line with 1000 and now 900 adds a ttl of 100, which gives 1000
// again.
LUMO_API int lumo_address_cache_restore(lumo_address_cache *c, const char *path, uint32_t now) {
  if (!c || !path) return 0;
  FILE *in = fopen(path, "r");
  if (!in) return 0;
  if (now == 0) now = static_cast<uint32_t>(time(nullptr));
  int added = 0;
  // A valid line is at most 32 + 1 + 255 + 1 + 10 + 1 = 300 characters, so longer lines cannot be
  // valid.
  char line[512];
  while (fgets(line, sizeof(line), in)) {
    // A chunk with no line end that is not at end of file means the line did not fit.
    if (!strchr(line, '\n') && !feof(in)) {
      // Longer than any valid line: skip the rest of it.
      int ch;
      while ((ch = fgetc(in)) != EOF && ch != '\n') {
      }
      continue;
    }
    uint8_t addr[16];
    char *name;
    uint32_t expire;
    if (!parse_line(line, addr, &name, &expire) || expire < now) continue;
    added += lumo_address_cache_add(c, addr, name, now, expire - now);
  }
  fclose(in);
  return added;
}

LUMO_API int lumo_cache_dns_answer(lumo_detection_module *m, const uint8_t addr[16], const char *hostname,
                                   uint32_t now, uint32_t ttl) {
  if (!m || m->cfg.address_cache_size <= 0) return 0;
  if (!m->address_cache) {
    m->address_cache = lumo_address_cache_new(static_cast<uint32_t>(m->cfg.address_cache_size));
    if (!m->address_cache) return 0;
  }
  return lumo_address_cache_add(m->address_cache, addr, hostname, now, ttl);
}

LUMO_API lumo_address_cache_entry *lumo_module_address_cache_find(lumo_detection_module *m,
                                                                  const uint8_t addr[16]) {
  // With now at zero no entry is dropped as expired here, and a cache not yet created yields null.
  return m ? lumo_address_cache_find(m->address_cache, addr, 0) : nullptr;
}

LUMO_API int lumo_module_address_cache_dump(lumo_detection_module *m, const char *path, uint32_t now) {
  return (m && m->address_cache) ? lumo_address_cache_dump(m->address_cache, path, now) : 0;
}

LUMO_API int lumo_module_address_cache_restore(lumo_detection_module *m, const char *path, uint32_t now) {
  if (!m || m->cfg.address_cache_size <= 0) return 0;
  if (!m->address_cache) {
    m->address_cache = lumo_address_cache_new(static_cast<uint32_t>(m->cfg.address_cache_size));
    if (!m->address_cache) return 0;
  }
  return lumo_address_cache_restore(m->address_cache, path, now);
}

LUMO_API uint32_t lumo_module_address_cache_purge(lumo_detection_module *m, uint32_t now) {
  return (m && m->address_cache) ? lumo_address_cache_purge_expired(m->address_cache, now) : 0;
}

}  // extern "C"
