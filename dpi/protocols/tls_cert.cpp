// The server's leaf certificate: SHA-1, issuer and subject names, the
// subjectAltName list and the validity period, found by a byte-pattern scan
// bounded by the certificate's own entry.
#include <arpa/inet.h>
#include <langinfo.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "dissector.h"
#include "engine_links.h"

using namespace lumo_dissect;

namespace {

// The third byte of a 55 04 xx attribute type mapped to its short name; attributes with no name
// here are skipped by parse_x509.
const char *attribute_name(uint8_t x) {
  switch (x) {
    case 3: return "CN";
    case 6: return "C";
    case 7: return "L";
    case 8: return "ST";
    case 10: return "O";
    case 11: return "OU";
    default: return nullptr;
  }
}

// True when every byte is 0x20..0x7e, an empty view included; otherwise the first byte outside
// that range is reported through bad.
bool printable(const PayloadView &v, uint8_t *bad = nullptr) {
  for (size_t i = 0; i < v.size(); i++)
    if (v.u8(i) < 0x20 || v.u8(i) > 0x7e) {
      if (bad) *bad = v.u8(i);
      return false;
    }
  return true;
}

// A distinguished name as it is read: at most 2047 characters, the rest
// cut off.
struct DnText {
  static constexpr size_t kMax = 2047;
  char s[kMax + 1];
  size_t n = 0;
  bool empty() const { return n == 0; }
  void put(const char *text, size_t count) {
    // Text past 2047 characters is dropped without notice; the spare byte in s leaves room for the
    // terminator c_str writes.
    if (count > kMax - n) count = kMax - n;
    memcpy(s + n, text, count);
    n += count;
  }
  const char *c_str() {
    s[n] = 0;
    return s;
  }
};

// False when the scan must stop (the value leaves the entry).
bool dn_append(const PayloadView &cert, size_t at, DnText &dn, const char *name) {
  // at is the 0x55 of the attribute type, so the string's tag is at at+3, a short-form length at
  // at+4 and the value after it. A value leaving the entry stops the whole scan, one with
  // non-printable bytes is only skipped; values are cut to 63 bytes and joined as "CN=a, O=b".
  const uint8_t len = cert.u8(at + 4);
  PayloadView value;
  if (!cert.exact(at + 5, len, value)) return false;
  value = value.sub(0, 63);
  if (!printable(value)) return true;
  if (!dn.empty()) dn.put(", ", 2);
  dn.put(name, strlen(name));
  dn.put("=", 1);
  dn.put(value.chars(), value.size());
  return true;
}

// Skips a DER length (short or long form); 0 when it leaves the view.
size_t skip_length(const PayloadView &v, size_t at) {
  // One byte in short form, 1 + the count in long form: 0x82 takes 3 bytes.
  uint8_t b = v.u8(at);
  size_t n = (b & 0x80) ? 1u + (b & 0x7f) : 1u;
  return v.has(at, n) ? at + n : 0;
}
// At most 4 length bytes are read; 0x80 alone gives 0.
size_t length_value(const PayloadView &v, size_t at) {
  uint8_t b = v.u8(at);
  if (!(b & 0x80)) return b;
  size_t value = 0;
  for (size_t i = 1; i <= (b & 0x7fu) && i <= 4; i++) value = value << 8 | v.u8(at + i);
  return value;
}

// A wildcard entry matches a dotless host always, and a dotted host when the host's text from its
// first dot contains the entry's text from its first dot: "*.b.com" matches "a.b.com". A wildcard
// without a dot matches no dotted host; other entries must equal the host exactly.
bool name_matches(const char *host, const std::string &entry) {
  if (!entry.empty() && entry[0] == '*') {
    const char *host_dot = strchr(host, '.');
    size_t dot = entry.find('.');
    if (!host_dot) return true;
    if (dot == std::string::npos) return false;
    return strstr(host_dot, entry.c_str() + dot) != nullptr;
  }
  return entry == host;
}

void subject_alt_names(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &cert, size_t at) {
  lumo_tls_flow_state &t = flow->tls;
  const lumo_config &cfg = m->cfg;
  // at is the 0x55 of the extension OID 55 1D 11. A 0x04 right after it is the OCTET STRING, its
  // length at at+4; anything else is taken as the 3-byte critical flag, putting the length at
  // at+7. The content must open with a SEQUENCE.
  size_t off = at + (cert.u8(at + 3) == 0x04 ? 4 : 7);
  if (!(off = skip_length(cert, off))) return;
  if (cert.u8(off) != 0x30) return;
  const size_t seq_len = length_value(cert, off + 1);
  if (!(off = skip_length(cert, off + 1))) return;
  const PayloadView names = cert.sub(off, seq_len);
  bool matched = false;
  // Names stored from an earlier extension are kept and extended.
  std::string server_names = t.server_names ? t.server_names : "";
  for (size_t i = 0; i + 2 <= names.size();) {
    const uint8_t tag = names.u8(i), len = names.u8(i + 1);
    PayloadView value;
    // Each entry has a tag and a short-form length; only 0x81, 0x82 and 0x87 are read, and any
    // other tag, or an entry leaving the list, sets the extension risk and ends the list.
    if ((tag != 0x81 && tag != 0x82 && tag != 0x87) || !names.exact(i + 2, len, value)) {
      set_risk_fmt(m, flow, R_TLS_SUSPICIOUS_EXTENSION, 64, "Unknown extension %02X", tag);
      break;
    }
    std::string text;
    // IP addresses become text only for 4 or 16 bytes; other lengths give an empty name.
    if (tag == 0x87) {
      char buf[INET6_ADDRSTRLEN] = "";
      if (len == 4) inet_ntop(AF_INET, value.data(), buf, sizeof(buf));
      if (len == 16) inet_ntop(AF_INET6, value.data(), buf, sizeof(buf));
      text = buf;
    } else {
      text.assign(value.chars(), value.size());
    }
    // Names are lowered before the checks, so matching against the host is case-insensitive only
    // on the certificate's side.
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    uint8_t bad;
    if (!printable(PayloadView(reinterpret_cast<const uint8_t *>(text.data()), text.size()), &bad)) {
      set_risk_fmt(m, flow, R_INVALID_CHARACTERS, 1024, "Invalid character 0x%02X in dnsName name: %s", bad,
                   text.c_str());
      lumo_set_risk(m, flow, R_POSSIBLE_EXPLOIT, "Invalid dNSName name");
    }
    // Matching stops at the first matching name.
    if (flow->host_name && !matched) matched = name_matches(flow->host_name, text);
    if (cfg.tls_cert_server_names) server_names += (server_names.empty() ? "" : ",") + text;
    // Subclassification by name happens at most once per flow (0x04) and not while tls_flags has
    // 0x10.
    if (cfg.tls_subclassification && !(t.hello_state & 0x04) && !(t.tls_flags & 0x10) &&
        match_hostname(m, flow, lumo_tls_protocol_by_port(m, flow), text.c_str(), text.size())) {
      t.hello_state |= 0x04;
      lumo_unset_risk(m, flow, R_NUMERIC_IP_HOST);
    }
    i += 2u + len;
  }
  // The comma-joined list replaces the stored one only when it fits a 16-bit length.
  if (cfg.tls_cert_server_names && !server_names.empty() && server_names.size() < 65535) {
    lumo_free(t.server_names);
    t.server_names = lumo_strdup(server_names.c_str());
    t.server_names_len = t.server_names ? static_cast<uint16_t>(server_names.size()) : 0;
  }
  if (flow->host_name && !matched)
    set_risk_info(m, flow, R_TLS_CERTIFICATE_MISMATCH, 128, "%s vs %s", flow->host_name,
                  t.server_names ? t.server_names : "");
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian
// calendar; a day past the month's end runs into the next month.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // 2000-03-01 gives 11017 and 1970-01-01 gives 0; January and February count as months of the
  // previous year, so a leap day falls at the end of that counted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The usual "YYMMDDHHMMSSZ" read without the C library: strptime takes
// twelve digits and the Z only when every two-digit field is in its range,
// and timegm is plain arithmetic on them. Anything else is left to the
// library.
bool parse_utc_digits(const PayloadView &v, uint32_t &out) {
  if (v.size() != 13 || v.u8(12) != 'Z') return false;
  unsigned f[6];
  for (int i = 0; i < 6; i++) {
    const uint8_t hi = v.u8(2 * i), lo = v.u8(2 * i + 1);
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return false;
    f[i] = (hi - '0') * 10u + (lo - '0');
  }
  static const unsigned kMin[6] = {0, 1, 1, 0, 0, 0}, kMax[6] = {99, 12, 31, 23, 59, 61};
  for (int i = 0; i < 6; i++)
    if (f[i] < kMin[i] || f[i] > kMax[i]) return false;
  // Two-digit years 69..99 fall in the 1900s and 00..68 in the 2000s, as %y reads them. The day is
  // the 1st of the month plus d-1, so 31 February runs into March; "700101000000Z" gives 0.
  const int64_t year = f[0] >= 69 ? 1900 + f[0] : 2000 + f[0];
  const int64_t seconds = days_from_civil(year, f[1], 1) * 86400 + (f[2] - 1) * 86400LL + f[3] * 3600LL +
                          f[4] * 60LL + f[5];
  out = static_cast<uint32_t>(seconds);
  return true;
}

bool parse_utc(const PayloadView &v, uint32_t &out) {
  // Other forms go to strptime, which must consume the whole text; values of 32 bytes or more
  // fail. On failure out keeps its earlier value.
  if (parse_utc_digits(v, out)) return true;
  char text[32];
  if (v.size() >= sizeof(text)) return false;
  memcpy(text, v.data(), v.size());
  text[v.size()] = 0;
  struct tm tm = {};
  const char *end = strptime(text, "%y%m%d%H%M%SZ", &tm);
  if (!end || *end) return false;
  out = static_cast<uint32_t>(timegm(&tm));
  return true;
}

// "%d/%b/%Y %H:%M:%S" of the UTC time, written directly; the month's
// abbreviation is the one strftime would take from the locale.
void time_text(uint32_t t, char (&out)[32]) {
  // The inverse of days_from_civil in unsigned arithmetic: 0 seconds gives day 01 of month 1,
  // 1970.
  const uint32_t days = t / 86400, secs = t % 86400;
  // Civil date from days since 1970-01-01 (all after year 0 here).
  const uint32_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const uint32_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  const uint32_t y = yoe + era * 400 + (m <= 2);
  const char *month = nl_langinfo(static_cast<nl_item>(ABMON_1 + m - 1));
  const size_t month_len = month ? strlen(month) : 0;
  // Without an abbreviation, or with one over 12 bytes, strftime writes the text; with at most 12
  // the direct form needs at most 30 of the 32 bytes.
  if (!month || month_len > 12) {
    time_t v = t;
    struct tm tm;
    lumo_gmtime_r(&v, &tm);
    strftime(out, sizeof(out), "%d/%b/%Y %H:%M:%S", &tm);
    return;
  }
  char *o = out;
  auto two = [&o](uint32_t v) {
    *o++ = static_cast<char>('0' + v / 10);
    *o++ = static_cast<char>('0' + v % 10);
  };
  two(d);
  *o++ = '/';
  memcpy(o, month, month_len);
  o += month_len;
  *o++ = '/';
  two(y / 100);
  two(y % 100);
  *o++ = ' ';
  two(secs / 3600);
  *o++ = ':';
  two(secs / 60 % 60);
  *o++ = ':';
  two(secs % 60);
  *o = 0;
}

void validity(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &cert, size_t at) {
  lumo_tls_flow_state &t = flow->tls;
  // at is the 30 1E 17 that opens the validity SEQUENCE: at+3 is notBefore's length with the value
  // at at+4, and notAfter's tag and length follow it. A value of 31 bytes or more, or one leaving
  // the entry, skips all checks; a value that fails to parse leaves its field as it was.
  const uint8_t nb_len = cert.u8(at + 3);
  PayloadView nb, na;
  if (nb_len >= 31 || !cert.exact(at + 4, nb_len, nb)) return;
  const size_t na_at = at + 4 + nb_len;
  if (!cert.exact(na_at + 2, cert.u8(na_at + 1), na) || na.size() >= 31) return;
  parse_utc(nb, t.notbefore);
  parse_utc(na, t.notafter);
  const uint32_t now = static_cast<uint32_t>(m->packet.time_ms / 1000);
  // The too-long risk needs notBefore past 1598918400 and a span over 34387200 seconds, which is
  // 398 days; the message gives whole days.
  if (t.notbefore > 1598918400 && t.notafter > t.notbefore && t.notafter - t.notbefore > 34387200)
    set_risk_info(m, flow, R_TLS_CERT_VALIDITY_TOO_LONG, 64, "TLS Cert lasts %u days",
                  (t.notafter - t.notbefore) / 86400);
  char from[32], to[32];
  time_text(t.notbefore, from);
  time_text(t.notafter, to);
  // Outside the period the certificate is expired; inside it, notAfter minus the configured days
  // (30 days is 2592000 s) lying before now means about to expire.
  const uint64_t threshold = static_cast<uint64_t>(m->cfg.tls_certificate_expire_in_x_days) * 86400;
  if (now < t.notbefore || now > t.notafter)
    set_risk_info(m, flow, R_TLS_CERTIFICATE_EXPIRED, 96, "%s - %s", from, to);
  else if (now > t.notbefore && static_cast<int64_t>(t.notafter) - static_cast<int64_t>(threshold) < now)
    set_risk_info(m, flow, R_TLS_CERTIFICATE_ABOUT_TO_EXPIRE, 96, "%s - %s", from, to);
}

// Calls visit(i), in order, for each i < limit where bytes[i] is 0x55 or
// 0x30 (the only bytes a pattern starts with), until visit returns false;
// sixteen bytes are tested at once where the processor allows.
template <typename Visit>
void pattern_starts(const uint8_t *bytes, size_t limit, Visit visit) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i k55 = _mm_set1_epi8(0x55), k30 = _mm_set1_epi8(0x30);
  // Each 16-byte block gives one bit per matching byte; taking the lowest set bit first keeps the
  // starts in order, and the tail is tested byte by byte.
  for (; i + 16 <= limit; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, k55), _mm_cmpeq_epi8(v, k30));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    for (; mask; mask &= mask - 1)
      if (!visit(i + static_cast<size_t>(__builtin_ctz(mask)))) return;
  }
#endif
  for (; i < limit; i++)
    if ((bytes[i] == 0x55 || bytes[i] == 0x30) && !visit(i)) return;
}

void parse_x509(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &cert) {
  lumo_tls_flow_state &t = flow->tls;
  const lumo_config &cfg = m->cfg;
  DnText dn;
  bool validity_seen = false;
  // Every byte of the entry is looked at, each pattern start in turn.
  const uint8_t *bytes = cert.data();
  // limit stops two short of the end so bytes[i+2] exists. X.509 puts the issuer before the
  // validity and the subject after it, so at the first validity marker the collected names are
  // saved once as the issuer, dn is emptied, and later attributes build the subject; later markers
  // are ignored.
  pattern_starts(bytes, cert.size() > 2 ? cert.size() - 2 : 0, [&](size_t i) {
    const uint8_t a = bytes[i], b = bytes[i + 1], c = bytes[i + 2];
    if (a == 0x55 && b == 0x04) {
      const char *name = attribute_name(c);
      if (name && !dn_append(cert, i, dn, name)) return false;
    } else if (a == 0x55 && b == 0x1D && c == 0x11) {
      subject_alt_names(m, flow, cert, i);
    } else if (a == 0x30 && b == 0x1E && c == 0x17 && !validity_seen) {
      if (cfg.tls_cert_issuer && !t.issuerDN && !dn.empty()) {
        t.issuerDN = lumo_strdup(dn.c_str());
        uint8_t bad;
        if (!printable(PayloadView(reinterpret_cast<const uint8_t *>(dn.s), dn.n), &bad))
          set_risk_info(m, flow, R_INVALID_CHARACTERS, 256, "Invalid character 0x%02X in issuerDN %s", bad, dn.c_str());
      }
      dn.n = 0;
      if (cfg.tls_cert_validity) validity(m, flow, cert, i);
      validity_seen = true;
    }
    return true;
  });
  // The subject is stored once and, with subclassification and no master protocol, matched against
  // the certificate automaton; a hit classifies the flow and caches the id under the packet's
  // source end, the server that sent the certificate, for cert_cache_lookup.
  if (!dn.empty()) {
    if (cfg.tls_cert_subject && !t.subjectDN) t.subjectDN = lumo_strdup(dn.c_str());
    uint16_t id = 0;
    uint32_t category = 0, breed = 0;
    if (cfg.tls_subclassification && !flow->master_protocol && m->tls_cert_automa &&
        lumo_match_string_subprotocol(m->tls_cert_automa, dn.c_str(), static_cast<uint32_t>(dn.n), &id, &category,
                                      &breed) == 1 &&
        id) {
      classify_with_category(m, flow, id, lumo_tls_protocol_by_port(m, flow));
      lumo_check_anydesk_risk(m, flow, id);
      lumo_unset_risk(m, flow, R_NUMERIC_IP_HOST);
      if (lumo_lru_cache *cache = m->lru[LUMO_LRU_TLS_CERT])
        lumo_lru_cache_add(cache, lumo_tls_cert_cache_key(m, 0), id, lumo_flow_time_sec(flow));
    }
  }
  // Self-signed means subject and issuer are equal, the issuer is not trusted and hello_state 0x20
  // is not set.
  if (t.subjectDN && t.issuerDN && !strcmp(t.subjectDN, t.issuerDN) && !lumo_is_trusted_issuer_dn(m, t.issuerDN) &&
      !(t.hello_state & 0x20))
    lumo_set_risk(m, flow, R_TLS_SELFSIGNED_CERTIFICATE, t.subjectDN);
}

}  // namespace

// The payload is one certificate message with an h-byte header, 4 for TLS or 12 for DTLS; the
// 24-bit length at byte 1 needs a 0 high byte and must cover exactly the rest. The list length
// must be 3 less, and only the first entry is parsed; an empty or overflowing entry returns 1 with
// nothing read.
int lumo_tls_process_certificate(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t h = lumo_tls_dtls_mode(m, flow) ? 12 : 4;
  const uint32_t c = p.be24(1);
  if (p.u8(1) != 0 || h + 3 >= p.size() || p.size() != c + h) {
    lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Unvalid lenght");
    return -1;
  }
  const uint32_t list = p.be24(h);
  if (p.u8(h) != 0 || c < 3 || list != c - 3) {
    lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid certificate offset");
    return -2;
  }
  const size_t off = h + 3;
  const uint32_t len = p.be24(off);
  PayloadView entry;
  if (p.u8(off) != 0 || len == 0 || !p.exact(off + 3, len, entry)) return 1;
  // The digest covers the entry's DER bytes; 0x10 tells lumo_flow_fp_inputs_of it is there.
  if (m->cfg.tls_sha1_fingerprint) {
    lumo_tls_flow_state &t = flow->tls;
    lumo_sha1_ctx ctx;
    lumo_sha1_init(&ctx);
    lumo_sha1_update(&ctx, entry.data(), static_cast<uint32_t>(entry.size()));
    lumo_sha1_final(t.sha1_fingerprint, &ctx);
    t.hello_state |= 0x10;
  }
  // The lookup uses the digest as 40 uppercase hex digits.
  if (m->cfg.tls_sha1_fingerprint && m->malicious_sha1) {
    const lumo_tls_flow_state &t = flow->tls;
    char hex[41];
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 20; i++) {
      hex[2 * i] = kDigits[t.sha1_fingerprint[i] >> 4];
      hex[2 * i + 1] = kDigits[t.sha1_fingerprint[i] & 15];
    }
    hex[40] = 0;
    uint64_t v;
    if (lumo_str_hash_find(m->malicious_sha1, hex, 40, &v) == 0)
      lumo_set_risk(m, flow, R_MALICIOUS_SHA1_CERTIFICATE, hex);
  }
  parse_x509(m, flow, entry);
  return 1;
}
