// SYN fingerprints: the option walk that turns a flow's first SYN into a
// short text, the table from those texts to operating systems, and the
// scanner checks that ride on the same walk.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "lumo_private.h"

namespace {

// A bounded text: an append that does not fit leaves the text unchanged and
// reports it, so a walk can stop at a whole item.
template <size_t N>
struct Text {
  char buf[N] = {0};
  size_t len = 0;
  bool full = false;
  // v in decimal after sep (none when 0); by hand: snprintf per option was
  // a visible share of a SYN's cost.
  bool add(char sep, unsigned v) {
    if (full) return false;
    char item[16];
    char *p = item;
    if (sep) *p++ = sep;
    p = std::to_chars(p, item + sizeof(item), v).ptr;
    const size_t n = static_cast<size_t>(p - item);
    if (n >= N - len) {
      buf[len] = '\0';
      full = true;
      return false;
    }
    memcpy(buf + len, item, n);
    len += n;
    buf[len] = '\0';
    return true;
  }
  void cut(size_t at) {
    len = at;
    buf[len] = '\0';
  }
};

uint32_t round_ttl(uint8_t ttl) {
  if (ttl <= 32) return 32;
  if (ttl <= 64) return 64;
  if (ttl <= 128) return 128;
  if (ttl <= 192) return 192;
  return 255;
}

struct Collected {
  uint16_t mss = 0;
  uint8_t wscale = 0;
  uint8_t fastopen = 0;
};

// Experimental options 253 and 254 carry fast open behind a two-byte marker.
bool experimental_fastopen(const uint8_t *o, size_t left, uint8_t len) {
  return (o[0] == 253 || o[0] == 254) && len >= 4 && left >= 4 && o[2] == 0xF9 && o[3] == 0x89;
}

// The length of the option at o (left bytes remain in the area), or 0 when
// the walk must end there. A length below 2 or one running past the area
// ends it too: nothing is read beyond the header.
uint8_t option_length(const uint8_t *o, size_t left) {
  if (left < 2) return 0;
  uint8_t len = o[1];
  if (len < 2 || len > left) return 0;
  return len;
}

void collect(Collected &c, const uint8_t *o, uint8_t len, size_t left) {
  switch (o[0]) {
    case 2:
      if (len == 4 && left >= 4) c.mss = static_cast<uint16_t>((o[2] << 8) | o[3]);
      break;
    case 3:
      if (len >= 3) c.wscale = o[2];
      break;
    case 34: {
      uint8_t v = len > 2 ? 2 : 1;
      if (v > c.fastopen) c.fastopen = v;
      break;
    }
    case 253:
    case 254:
      if (experimental_fastopen(o, left, len)) {
        uint8_t v = len > 4 ? 2 : 1;
        if (v > c.fastopen) c.fastopen = v;
      }
      break;
    default:
      break;
  }
}

// Format 0's raw text: kinds with some of their data bytes.
void walk_raw(const uint8_t *opt, size_t n, Text<192> &raw, Collected &c) {
  size_t i = 0;
  long nop_run_start = -1;  // text length before the current run of NOPs
  bool after_fastopen = false;
  while (i < n && !raw.full) {
    const uint8_t kind = opt[i];
    if (kind == 1) {
      if (after_fastopen) {
        i++;
        continue;
      }
      if (nop_run_start < 0) nop_run_start = static_cast<long>(raw.len);
      raw.add(raw.len ? ',' : 0, 1);
      i++;
      continue;
    }
    const size_t left = n - i;
    const uint8_t len = kind == 0 ? 1 : option_length(opt + i, left);
    const bool fastopen = kind == 34 || (len && experimental_fastopen(opt + i, left, len));
    if (fastopen) {
      // NOP padding around a fast open option is not part of the stack's
      // signature: whether the cookie is there changes it.
      if (nop_run_start >= 0) raw.cut(static_cast<size_t>(nop_run_start));
    } else {
      raw.add(raw.len ? ',' : 0, kind);
    }
    nop_run_start = -1;
    after_fastopen = fastopen;
    if (kind == 0 || len == 0) break;
    collect(c, opt + i, len, left);
    const uint8_t *d = opt + i + 2;
    const unsigned data = len - 2u;
    if (!fastopen) {
      switch (kind) {
        case 2:
        case 8:
        case 19:
        case 29:
          break;
        case 30:
          if (data >= 1) {
            raw.add(':', d[0]);
            if (d[0] < 16 && data >= 2) raw.add(':', d[1]);
          }
          break;
        case 253:
        case 254:
          for (unsigned k = 0; k < 2 && k < data; k++) raw.add(':', d[k]);
          break;
        default:
          for (unsigned k = 0; k < data; k++) raw.add(':', d[k]);
          break;
      }
    }
    i += len;
  }
}

// Format 1's option list: every kind, padding after the end shown as zeros.
void walk_kinds(const uint8_t *opt, size_t n, Text<129> &kinds, Collected &c) {
  size_t i = 0;
  bool ended = false;
  while (i < n && !kinds.full) {
    const uint8_t kind = opt[i];
    if (!kinds.add(kinds.len ? '-' : 0, kind)) break;
    if (kind == 0) {
      ended = true;
      i++;
      continue;
    }
    if (ended) break;  // only zero padding follows the end of the options
    if (kind == 1) {
      i++;
      continue;
    }
    const uint8_t len = option_length(opt + i, n - i);
    if (len == 0) break;
    collect(c, opt + i, len, n - i);
    i += len;
  }
}

}  // namespace

void lumo_compute_tcp_fingerprint(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  const uint8_t *tcp = pkt.tcp_header;
  if (!tcp || flow->l4.tcp.tcp_fingerprint) return;
  const size_t header = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (header < 20) return;
  const uint8_t *opt = tcp + 20;
  const size_t n = header - 20;
  const uint8_t ttl = pkt.ipv4_header ? pkt.ipv4_header[8] : pkt.ipv6_header ? pkt.ipv6_header[7] : 0;
  const unsigned window = static_cast<unsigned>((tcp[14] << 8) | tcp[15]);
  const unsigned flags = static_cast<unsigned>(((tcp[12] << 8) | tcp[13]) & 0xfff);

  if (n == 0) {
    const char *msg = window == 1024    ? "Massive scanner detected (probably masscan)"
                      : window == 65535 ? "Massive scanner detected (probably zmap)"
                                        : "Massive scanner detected";
    lumo_set_risk(m, flow, 28, msg);
  }

  Collected c;
  Text<192> raw;
  char text[256] = "";
  if (m->cfg.tcp_fingerprint_format == 0) {
    walk_raw(opt, n, raw, c);
    // flags_ttl_window_hash, the hash as eight hex digits
    char *p = text, *end = text + sizeof(text);
    p = std::to_chars(p, end, flags).ptr;
    *p++ = '_';
    p = std::to_chars(p, end, round_ttl(ttl)).ptr;
    *p++ = '_';
    p = std::to_chars(p, end, window).ptr;
    *p++ = '_';
    char hex[8];
    const uint32_t hash = lumo_murmurhash3_32(raw.buf, static_cast<uint32_t>(raw.len), 0);
    const char *h = std::to_chars(hex, hex + sizeof(hex), hash, 16).ptr;
    for (auto digits = h - hex; digits < 8; digits++) *p++ = '0';
    p = std::copy(static_cast<const char *>(hex), h, p);
    *p = '\0';
  } else if (m->cfg.tcp_fingerprint_format == 1) {
    Text<129> kinds;
    walk_kinds(opt, n, kinds, c);
    char mss[8] = "", ws[8] = "";
    if (c.mss) snprintf(mss, sizeof(mss), "%u", c.mss);
    if (c.wscale) snprintf(ws, sizeof(ws), "%u", c.wscale);
    snprintf(text, sizeof(text), "%u:%s:%s:%s", window, kinds.buf, mss, ws);
  }

  if (n == 4 && c.mss) {
    bool public_source = true;
    if (pkt.ipv4_header) {
      uint32_t src;
      memcpy(&src, pkt.ipv4_header + 12, 4);
      public_source = lumo_ipv4_is_public(ntohl(src));
    }
    if (public_source) lumo_set_risk(m, flow, 28, "Unusual TCP fingerprint (scanner detected?)");
  }

  char *copy = lumo_strdup(text);
  if (!copy) return;  // a later SYN tries again
  flow->l4.tcp.tcp_fingerprint = copy;
  if (m->cfg.tcp_fingerprint_raw_enabled && raw.len && !flow->l4.tcp.tcp_fingerprint_raw)
    flow->l4.tcp.tcp_fingerprint_raw = lumo_strdup(raw.buf);
  flow->l4.tcp.tcp_fingerprint_os = lumo_tcp_fingerprint_os(m, copy);
  flow->l4.tcp.tcp_mss = c.mss;
  flow->l4.tcp.tcp_fastopen = c.fastopen;
}

LUMO_API uint32_t lumo_tcp_fingerprint_os(lumo_detection_module *m, const char *fingerprint) {
  if (!m || !fingerprint || !m->tcp_fingerprints) return 0;
  size_t len = strlen(fingerprint);
  uint64_t v;
  if (len == 0 || len > 255) return 0;
  if (lumo_str_hash_find(m->tcp_fingerprints, fingerprint, static_cast<unsigned>(len), &v) != 0) return 0;
  return static_cast<uint32_t>(v);
}

LUMO_API int lumo_tcp_fingerprint_add(lumo_detection_module *m, const char *fingerprint, uint32_t os) {
  if (!m || !fingerprint) return -2;
  size_t len = strlen(fingerprint);
  if (len == 0 || len > 255) return -2;
  uint64_t v;
  if (m->tcp_fingerprints && lumo_str_hash_find(m->tcp_fingerprints, fingerprint, static_cast<unsigned>(len), &v) == 0)
    return -1;
  return lumo_str_hash_add(&m->tcp_fingerprints, fingerprint, static_cast<unsigned>(len), os, nullptr) == 0 ? 0 : -2;
}

int lumo_load_default_tcp_fingerprints(lumo_detection_module *m) {
  static const struct {
    const char *text;
    uint32_t os;
  } rows[] = {
      {"2_64_65535_2b9b4c52", 5},   {"2_64_64240_789c1d1f", 4},   {"2_64_65535_58b6a464", 3},
      {"194_64_65535_e76f0f14", 2}, {"2_64_65535_e76f0f14", 2},   {"194_64_65535_2b6d3038", 2},
      {"2_128_64240_47466ece", 1},  {"2_128_65535_47466ece", 1},
  };
  if (!m->tcp_fingerprints) {
    int rc = lumo_str_hash_init(&m->tcp_fingerprints);
    if (rc != 0) return rc;
  }
  if (m->cfg.tcp_fingerprint_format != 0) return m->cfg.tcp_fingerprint_format;
  int rc = 0;
  for (const auto &r : rows) rc = lumo_tcp_fingerprint_add(m, r.text, r.os);
  return rc;
}

LUMO_API int lumo_load_tcp_fingerprints_file(lumo_detection_module *m, FILE *in) {
  if (!m || !in) return -1;
  if (!m->tcp_fingerprints && lumo_str_hash_init(&m->tcp_fingerprints) != 0) return -1;
  char line[129];
  bool too_long;
  int added = 0;
  while (lumo_read_bounded_line(in, line, sizeof(line), &too_long)) {
    if (too_long || strlen(line) < 2 || line[0] == '#') continue;
    lumo_strip_line_end(line);
    char *comma = strchr(line, ',');
    if (!comma || comma == line) continue;
    *comma = '\0';
    char *end;
    errno = 0;
    unsigned long os = strtoul(comma + 1, &end, 10);
    if (end == comma + 1 || *end || errno || os > 5) continue;
    if (lumo_tcp_fingerprint_add(m, line, static_cast<uint32_t>(os)) == 0) added++;
  }
  return added;
}

LUMO_API int lumo_load_tcp_fingerprints(lumo_detection_module *m, const char *path) {
  if (!m || !path) return -1;
  FILE *in = lumo_open_list_file(path);
  if (!in) return -1;
  int rc = lumo_load_tcp_fingerprints_file(m, in);
  fclose(in);
  return rc;
}

LUMO_API const char *lumo_os_name(uint32_t os) {
  static const char *const names[] = {"Unknown", "Windows", "macOS/iOS/iPad", "Android", "Linux", "FreeBSD"};
  return os < 6 ? names[os] : "Unknown";
}
