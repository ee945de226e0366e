// Membership filter of 32-bit values and strings (by their 32-bit hash; the
// hash's collisions are its false positives), and the module's DNS pair
// filter: two generations of host name and address pairs from DNS answers.
#include <roaring/roaring.h>

#include <cstdio>
#include <cstring>

#include "lumo_private.h"

struct lumo_filter {
  roaring_bitmap_t *values;
};

extern "C" {

LUMO_API lumo_filter *lumo_filter_alloc(void) {
  auto *f = static_cast<lumo_filter *>(lumo_calloc(1, sizeof(lumo_filter)));
  if (!f) return nullptr;
  f->values = roaring_bitmap_create();
  if (!f->values) {
    lumo_free(f);
    return nullptr;
  }
  return f;
}

LUMO_API int lumo_filter_add(lumo_filter *f, uint32_t value) {
  if (!f) return 0;
  roaring_bitmap_add(f->values, value);
  return 1;
}

LUMO_API int lumo_filter_add_string(lumo_filter *f, const char *text) {
  return (f && text) ? lumo_filter_add(f, lumo_string_hash(text)) : 0;
}

LUMO_API int lumo_filter_contains(const lumo_filter *f, uint32_t value) {
  return f ? roaring_bitmap_contains(f->values, value) : 0;
}

LUMO_API int lumo_filter_contains_string(const lumo_filter *f, const char *text) {
  return (f && text) ? lumo_filter_contains(f, lumo_string_hash(text)) : 0;
}

LUMO_API size_t lumo_filter_size(const lumo_filter *f) {
  return f ? roaring_bitmap_portable_size_in_bytes(f->values) : 0;
}

LUMO_API uint64_t lumo_filter_cardinality(const lumo_filter *f) {
  return f ? roaring_bitmap_get_cardinality(f->values) : 0;
}

LUMO_API void lumo_filter_free(lumo_filter *f) {
  if (!f) return;
  roaring_bitmap_free(f->values);
  lumo_free(f);
}

// The name (at most 127 characters) followed by as many address bytes as fit
// in 128; a name holding ':' keys on the address alone.
LUMO_API uint32_t lumo_dns_pair_key(lumo_detection_module *, const uint8_t addr[16], const char *hostname) {
  uint8_t buf[128];
  size_t len = 0;
  if (hostname) {
    int n = snprintf(reinterpret_cast<char *>(buf), sizeof(buf), "%s", hostname);
    len = n < 0 ? 0 : static_cast<size_t>(n);
    if (strchr(reinterpret_cast<char *>(buf), ':')) len = 0;
  }
  if (len >= sizeof(buf)) return lumo_djb2_hash(buf, sizeof(buf));
  size_t n = sizeof(buf) - len < 16 ? sizeof(buf) - len : 16;
  if (addr)
    memcpy(buf + len, addr, n);
  else
    memset(buf + len, 0, n);
  return lumo_djb2_hash(buf, static_cast<uint32_t>(len + n));
}

LUMO_API int lumo_dns_filter_add(lumo_detection_module *m, const uint8_t addr[16], const char *hostname) {
  if (!m) return 0;
  if (!m->dns_filter && !(m->dns_filter = lumo_filter_alloc())) return 0;
  return lumo_filter_add(m->dns_filter, lumo_dns_pair_key(m, addr, hostname));
}

LUMO_API int lumo_dns_filter_contains(lumo_detection_module *m, const uint8_t addr[16], const char *hostname) {
  if (!m || !m->dns_filter) return 0;
  uint32_t key = lumo_dns_pair_key(m, addr, hostname);
  return lumo_filter_contains(m->dns_filter, key) || lumo_filter_contains(m->dns_filter_prev, key);
}

LUMO_API void lumo_dns_filter_rotate(lumo_detection_module *m) {
  if (!m || !m->cfg.hostname_dns_check) return;
  lumo_filter_free(m->dns_filter_prev);
  m->dns_filter_prev = m->dns_filter;
  m->dns_filter = lumo_filter_alloc();
}

LUMO_API void lumo_dns_filter_enable(lumo_detection_module *m) {
  if (m) m->cfg.hostname_dns_check = 1;
}

}  // extern "C"
