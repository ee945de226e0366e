// ClientHello and ServerHello (TLS, DTLS and the QUIC ClientHello): the
// negotiated parameters, hello risks, sub-classification by name and ALPN,
// and the client and server fingerprints.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "dissector.h"
#include "engine_links.h"
#include "tls_hello_record.h"

using namespace lumo_dissect;

namespace {

// Parses a TLS or DTLS handshake message that starts with a ClientHello or ServerHello, and also
// QUIC's ClientHello. lumo_tls_process_hello checks the header, finds the session id offset and
// dispatches on the message type. server_hello and client_hello walk the cipher and extension
// lists into one HelloRecord through Parse::add. Along the way they set flow fields and risks, and
// the sni helper handles the host name. From the record, server_hello writes the server
// fingerprint and JA3S, and fingerprints() writes the JA4-style client texts. The Text, HexList
// and hash12 helpers build those texts on the stack with fixed limits.
constexpr uint16_t kCapacity = kHelloListCapacity;
using List = HelloList;

// Collects one hello. overflow is set when any list would pass kCapacity entries, or when a client
// list length exceeds its extension; client_hello then skips the fingerprints and the stored copy.
struct Parse {
  HelloRecord rec;
  bool overflow = false;
  void add(List &l, uint16_t v) {
    if (l.n >= kCapacity) {
      overflow = true;
      return;
    }
    l.v[l.n++] = v;
  }
};

// lumo_is_grease_value, inlined for the per-value loops.
inline bool is_grease(uint16_t v) { return (v >> 8) == (v & 0xff) && (v & 0x0f) == 0x0a; }

// Extension types that fingerprints() leaves out of the c2 hash and the "lasting" count, and that
// client_hello can cut from the block length.
bool is_ephemeral(uint16_t t) { return t == 21 || t == 35 || t == 41 || t == 42 || t == 44 || t == 45; }

// Two-character version token for the fingerprints; any unlisted code gives "00".
const char *ja4_version(uint16_t v) {
  switch (v) {
    case 0x0304: return "13";
    case 0x0303: return "12";
    case 0x0302: return "11";
    case 0x0301: return "10";
    case 0x0300: return "s3";
    case 0x0002: return "s2";
    case 0xFEFF: return "d1";
    case 0xFEFD: return "d2";
    case 0xFEFC: return "d3";
    default: return "00";
  }
}

// Two hex digits per byte value, so a value is written with two loads.
struct HexPairs {
  // d[i] holds the two lowercase hex digits of i, built at compile time; for example d[0x3c] is
  // "3c".
  char d[256][2];
  constexpr HexPairs() : d() {
    const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; i++) {
      d[i][0] = digits[i >> 4];
      d[i][1] = digits[i & 15];
    }
  }
};
constexpr HexPairs kHexPairs;

// A text on the stack for the fingerprint inputs: appends past its room are
// dropped, which is also how the texts are cut to their limits.
template <size_t N>
struct Text {
  char s[N];
  // n never exceeds N; every put clips to the room left instead of failing.
  size_t n = 0;
  void put(char c) {
    if (n < N) s[n++] = c;
  }
  void put(const char *text) {
    while (*text) put(*text++);
  }
  void put(const char *text, size_t count) {
    // Clips count to the space left, so a full text takes nothing more.
    if (count > N - n) count = N - n;
    memcpy(s + n, text, count);
    n += count;
  }
  template <size_t M>
  void put(const Text<M> &other) {
    put(other.s, other.n);
  }
  void hex4(uint16_t v) {
    char digits[4];
    memcpy(digits, kHexPairs.d[v >> 8], 2);
    memcpy(digits + 2, kHexPairs.d[v & 0xff], 2);
    put(digits, 4);
  }
  // Digits are collected in reverse and emitted from the end; a value of 0 still writes "0".
  void dec(unsigned v) {
    char buf[12];
    int i = 0;
    do buf[i++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) && i < 12);
    while (i) put(buf[--i]);
  }
  // Zero-terminated copy (at most N - 1 characters kept).
  const char *c_str() {
    // A full text loses its last character to make room for the terminator.
    if (n >= N) n = N - 1;
    s[n] = 0;
    return s;
  }
};

// out needs 2 * count + 1 bytes, including the terminator.
void hex_bytes(const uint8_t *bytes, int count, char *out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < count; i++) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[2 * count] = 0;
}

// Keeps the first 6 bytes of the SHA-256 digest as 12 hex digits plus the terminator in out.
void hash12(const char *text, size_t length, char out[13]) {
  uint8_t digest[32];
  lumo_sha256(reinterpret_cast<const uint8_t *>(text), length, digest);
  hex_bytes(digest, 6, out);
}
template <size_t N>
void hash12(const Text<N> &text, char out[13]) {
  hash12(text.s, text.n, out);
}

// Room for 128 values of 4 digits and their separators.
using HexList = Text<kCapacity * 5>;

// Appends v as "xxxx" with a "," before it unless at the start; at most
// kCapacity values come here, so the room is never short.
inline void put_hex_item(HexList &out, uint16_t v) {
  char *o = out.s + out.n;
  if (out.n) *o++ = ',';
  memcpy(o, kHexPairs.d[v >> 8], 2);
  memcpy(o + 2, kHexPairs.d[v & 0xff], 2);
  out.n = static_cast<size_t>(o + 4 - out.s);
}

// Sorting works on a local copy, so the caller's list keeps its order; n is clipped to kCapacity
// to fit tmp and the output room.
HexList hex_list(const uint16_t *v, uint16_t n, bool sorted) {
  uint16_t tmp[kCapacity];
  if (n > kCapacity) n = kCapacity;
  if (sorted) {
    std::copy(v, v + n, tmp);
    std::sort(tmp, tmp + n);
    v = tmp;
  }
  HexList out;
  for (uint16_t i = 0; i < n; i++) put_hex_item(out, v[i]);
  return out;
}

// Accepts types up to 59, except 53 and 54 outside DTLS. It also accepts the listed extra codes
// and any GREASE value; anything else is reported by check_extension.
bool allowed_extension(uint16_t t, bool dtls) {
  if ((t <= 59 && (dtls || (t != 53 && t != 54))) || t == 0xFF01 || t == 0xFE0D) return true;
  switch (t) {
    case 0x3374: case 0x7550: case 0xFFA5: case 0x040B: case 0x4138: case 0x0066: case 0x0081:
    case 0xCC13: case 0xCC14: case 0xE013: case 0xFEFF: case 0xFF85: case 0x4469: case 0x44CD:
      return true;
    default:
      return is_grease(t);
  }
}

void check_extension(lumo_detection_module *m, lumo_flow_struct *flow, bool dtls, uint16_t type, uint32_t length,
                     uint32_t offset) {
  // An extension that runs past the payload gets the length risk and is not looked up by type.
  if (offset + length > m->packet.payload_length) {
    lumo_set_risk(m, flow, R_TLS_SUSPICIOUS_EXTENSION, "Invalid extension len");
    return;
  }
  if (!allowed_extension(type, dtls)) set_risk_info(m, flow, R_TLS_SUSPICIOUS_EXTENSION, 64, "Extn id %u", type);
}

// Walks the comma-separated list and reports only the first uncommon value, cut to 63 characters.
void check_alpn(lumo_detection_module *m, lumo_flow_struct *flow, const char *alpn) {
  for (const char *p = alpn; *p;) {
    const char *comma = strchr(p, ',');
    size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (!lumo_is_common_alpn(m, p, static_cast<uint32_t>(n))) {
      set_risk_info(m, flow, R_TLS_UNCOMMON_ALPN, 64, "%.*s", static_cast<int>(n > 63 ? 63 : n), p);
      return;
    }
    if (!comma) break;
    p = comma + 1;
  }
}

// ALPN values of an extension joined by ","; false when a value would not
// fit (the text so far is kept).
bool join_alpn(const PayloadView &ext, char (&out)[256], bool &bad_char, uint8_t &bad) {
  out[0] = 0;
  size_t used = 0;
  bad_char = false;
  // Starts at offset 2, past the list's own length field. Each value is a one-byte length followed
  // by that many bytes.
  for (size_t off = 2; off < ext.size();) {
    uint8_t n = ext.u8(off);
    PayloadView v;
    // A value that runs past the extension ends the walk early, but still counts as success with
    // the text built so far.
    if (!ext.exact(off + 1, n, v)) return true;
    // Keeps the joined text, its comma and the terminator inside out. For example "h2" then
    // "http/1.1" gives "h2,http/1.1" with used at 11.
    if (used + (used ? 1 : 0) + n >= 254) return false;
    if (used) out[used++] = ',';
    for (size_t i = 0; i < n; i++) {
      uint8_t c = v.u8(i);
      // Only the first non-printable byte is recorded in bad; the byte is still copied into the
      // text.
      if ((c < 0x20 || c > 0x7e) && !bad_char) {
        bad_char = true;
        bad = c;
      }
      out[used++] = static_cast<char>(c);
    }
    out[used] = 0;
    off += 1 + n;
  }
  return true;
}

// src is at most 255 characters, dst has 256 bytes of room or more.
void copy_alpn_dashed(char *dst, const char *src) {
  for (; *src; src++) *dst++ = *src == ',' ? '-' : *src;
  *dst = 0;
}

// Only the first hello of each kind is kept. If the allocation fails, slot stays null and a later
// hello tries again.
void store_copy(void *&slot, const HelloRecord &rec) {
  if (slot) return;
  slot = lumo_malloc(sizeof(HelloRecord));
  if (slot) memcpy(slot, &rec, sizeof(HelloRecord));
}

int server_hello(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p, bool dtls, uint32_t quic,
                 uint16_t legacy, size_t sid_off) {
  lumo_tls_flow_state &t = flow->tls;
  const lumo_config &cfg = m->cfg;
  Parse ps;
  HelloRecord &rec = ps.rec;
  rec.version = legacy;
  t.version = 0;
  // Steps past the session id, whose length is the byte at sid_off. On plain TLS with a legacy
  // value above 0x7F14 there is no such byte, and the cipher follows directly.
  size_t off = (!dtls && !quic && legacy > 0x7F14) ? sid_off : sid_off + 1 + p.u8(sid_off);
  if (!p.has(off, 2)) return 0;
  const uint16_t cipher = p.be16(off);
  // A ServerHello carries a single cipher, so rec.ciphers ends up holding one value.
  ps.add(rec.ciphers, cipher);
  if (cfg.tls_cipher) {
    t.unsafe_cipher = static_cast<uint32_t>(lumo_tls_cipher_security(cipher));
    if (t.unsafe_cipher) {
      char buf[8];
      set_risk_info(m, flow, R_TLS_WEAK_CIPHER, 64, "Cipher %s", lumo_tls_cipher_name(cipher, buf));
    }
    t.cipher = cipher;
  }
  // Skips the two cipher bytes and the one compression byte.
  off += 3;
  const uint16_t ext_total = p.be16(off);
  off += 2;
  // The walk stops at the first extension that does not fit the payload; any extensions after it
  // are not examined.
  for (size_t end = off + ext_total; ext_total && off + 4 <= end;) {
    const uint16_t type = p.be16(off), n = p.be16(off + 2);
    PayloadView ext;
    if (!p.exact(off + 4, n, ext)) break;
    ps.add(rec.extensions, type);
    check_extension(m, flow, dtls, type, n, static_cast<uint32_t>(off + 4));
    if (type == 43 && n >= 2) {
      t.version = ext.be16(0);
    } else if (type == 16) {
      char text[256];
      bool bad_char;
      uint8_t bad = 0;
      // An ALPN text too long to join is reported with the part that fit.
      if (!join_alpn(ext, text, bad_char, bad)) lumo_set_risk(m, flow, R_TLS_UNCOMMON_ALPN, text);
      if (bad_char)
        set_risk_fmt(m, flow, R_INVALID_CHARACTERS, 1024, "Invalid character 0x%02X in ALPN: %.*s", bad,
                     static_cast<int>(strlen(text)), text);
      if (!t.negotiated_alpn && cfg.tls_alpn_negotiated && text[0]) {
        t.negotiated_alpn = lumo_strdup(text);
        // The negotiated value is checked here only when no advertised list was stored, since an
        // advertised list was already checked in client_hello.
        if (t.negotiated_alpn && !t.advertised_alpns) check_alpn(m, flow, t.negotiated_alpn);
      }
      copy_alpn_dashed(rec.alpn, text);
    } else if (type == 11 && n > 1) {
      for (size_t i = 0; i < ext.u8(0) && ext.has(1 + i, 1); i++) ps.add(rec.point_formats, ext.u8(1 + i));
    } else if (type == 51 && n > 4) {
      const uint16_t group = ext.be16(0), key_len = ext.be16(2);
      // A key share counts only when its group is not GREASE and its stated key length fills the
      // extension exactly.
      if (!is_grease(group) && key_len && key_len + 4u == n) ps.add(rec.key_shares, group);
    }
    off += 4u + n;
  }
  if (!t.version) t.version = legacy;
  // Reported only for non-DTLS flows with bit 0x01 of hello_state set, a 1.3 outcome, and a first
  // key-share group that lumo_tls_group_is_pqc reports as 0.
  if (!dtls && (t.hello_state & 1) && t.version == 0x0304 && rec.key_shares.n &&
      lumo_tls_group_is_pqc(rec.key_shares.v[0]) == 0)
    set_risk_fmt(m, flow, R_NON_PQC_FLOW, 64, "TLS 1.3 negotiated non-PQ group 0x%04X", rec.key_shares.v[0]);

  if (cfg.lumo_server_fingerprint_enabled && !t.server_app_fingerprint) {
    Text<128> text;  // cut to 127 characters
    // Builds kind, version, a two-digit extension count, ALPN, cipher, extensions and point
    // formats, joined by '_'. For example, TLS with legacy 0x0303 and 3 extensions starts
    // "t1203_".
    text.put(dtls ? 'd' : quic ? 'q' : 't');
    text.put(ja4_version(legacy));
    const unsigned extensions = rec.extensions.n;
    text.put(static_cast<char>('0' + extensions / 10 % 10));
    text.put(static_cast<char>('0' + extensions % 10));
    if (extensions >= 100) {  // "%02u" prints every digit
      // Takes back the two digits just written and writes the full count, for example "128"
      // instead of "28".
      text.n -= 2;
      text.dec(extensions);
    }
    text.put('_');
    text.put(rec.alpn[0] ? rec.alpn : "00");
    text.put('_');
    text.hex4(rec.ciphers.n ? rec.ciphers.v[0] : 0);
    text.put('_');
    for (uint16_t i = 0; i < rec.extensions.n; i++) text.hex4(rec.extensions.v[i]);
    text.put('_');
    if (!rec.point_formats.n) text.put("0000");
    for (uint16_t i = 0; i < rec.point_formats.n; i++) text.hex4(rec.point_formats.v[i]);
    // Caps the hashed text at 127 characters.
    if (text.n > 127) text.n = 127;
    char hex[13];
    hash12(text, hex);
    t.server_app_fingerprint = lumo_strdup(hex);
  }
  if (cfg.tls_ja3s_fingerprint) {
    // Text is legacy, ciphers and extensions as decimal numbers: fields split by ',' and values by
    // '-'. Its MD5 is stored as 32 hex digits in t.ja3s.
    Text<1023> text;  // cut at 1023 bytes
    text.dec(legacy);
    text.put(',');
    for (uint16_t i = 0; i < rec.ciphers.n; i++) {
      if (i) text.put('-');
      text.dec(rec.ciphers.v[i]);
    }
    text.put(',');
    for (uint16_t i = 0; i < rec.extensions.n; i++) {
      if (i) text.put('-');
      text.dec(rec.extensions.v[i]);
    }
    uint8_t digest[16];
    lumo_md5(reinterpret_cast<const uint8_t *>(text.s), static_cast<uint32_t>(text.n), digest);
    hex_bytes(digest, 16, t.ja3s);
  }
  if (cfg.tls_ja_data) store_copy(t.server_data, rec);
  return 0;
}

void sni(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &ext, uint32_t quic) {
  lumo_tls_flow_state &t = flow->tls;
  const lumo_config &cfg = m->cfg;
  PayloadView name;
  // Only the first entry is read and must have name type 0: a 2-byte list length, a 1-byte type, a
  // 2-byte name length, then the name from offset 5. An empty name is ignored.
  if (ext.u8(2) != 0 || !ext.exact(5, ext.be16(3), name) || name.empty()) return;
  const char *stored = lumo_flow_set_host_name(flow, name.chars(), name.size(), 7);
  if (!stored) return;
  if (!lumo_is_valid_hostname(name.chars(), name.size())) {
    lumo_set_risk(m, flow, R_INVALID_CHARACTERS, stored);
    lumo_set_risk(m, flow, R_POSSIBLE_EXPLOIT, "Invalid chars found in SNI: exploit or misconfiguration?");
  }
  const bool enabled = quic ? cfg.quic_subclassification : cfg.tls_subclassification;
  const uint16_t master = quic ? static_cast<uint16_t>(P_QUIC) : lumo_tls_protocol_by_port(m, flow);
  // Host-name sub-classification runs once; bit 0x04 of hello_state records a match and stops
  // later attempts. Bit 0x10 of tls_flags also stops it.
  if (enabled && !(t.hello_state & 0x04) && !(t.tls_flags & 0x10) &&
      match_hostname(m, flow, master, flow->host_name, strlen(flow->host_name)))
    t.hello_state |= 0x04;
  // Reports a numeric host only when no sub-protocol matched the name.
  if (!(t.hello_state & 0x04) && is_ip_address(flow->host_name))
    lumo_set_risk(m, flow, R_NUMERIC_IP_HOST, flow->host_name);
  if (lumo_has_suffix(flow->host_name, ".signal.org")) signal_cache_add(m, flow);
  const char *h = flow->host_name;
  if (check_dga_name(m, flow, h) && !strncmp(h, "www.", 4) &&
      (lumo_has_suffix(h, ".com") || lumo_has_suffix(h, ".net")))
    lumo_set_detected_protocol(m, flow, P_TOR, lumo_tls_protocol_by_port(m, flow), LUMO_CONFIDENCE_DPI);
  if (cfg.hostname_dns_check && !is_ip_address(h)) {
    const lumo_packet_struct &pkt = m->packet;
    // The packet's destination address, taken from offset 16 in IPv4 or 24 in IPv6; it stays all
    // zero when neither header is present.
    uint8_t addr[16] = {};
    if (pkt.ipv4_header)
      memcpy(addr, pkt.ipv4_header + 16, 4);
    else if (pkt.ipv6_header)
      memcpy(addr, pkt.ipv6_header + 24, 16);
    if (!lumo_dns_filter_contains(m, addr, h)) lumo_set_risk(m, flow, R_UNRESOLVED_HOSTNAME, h);
  }
}

void fingerprints(lumo_detection_module *m, lumo_flow_struct *flow, const HelloRecord &rec, bool dtls, uint32_t quic,
                  char alpn_first, char alpn_last) {
  lumo_tls_flow_state &t = flow->tls;
  // The version token uses the highest non-GREASE entry in the supported versions list, or the
  // legacy value if nothing in the list is higher.
  uint16_t top = rec.version;
  for (uint16_t i = 0; i < rec.versions.n; i++)
    if (!is_grease(rec.versions.v[i]) && rec.versions.v[i] > top) top = rec.versions.v[i];
  const char kind = quic ? 'q' : (dtls ? 'd' : 't');
  const bool named = flow->host_name && flow->host_name[0] && !lumo_flow_risk_is_set(flow, R_NUMERIC_IP_HOST);
  char a[12];
  // Counts are capped at 99 so each fits two digits.
  const unsigned ciphers = std::min<unsigned>(rec.ciphers.n, 99), extensions = std::min<unsigned>(rec.extensions.n, 99);
  const char *version = ja4_version(top);
  // The first part is 11 characters ending in '_'. For example, QUIC with 1.3, an SNI, 15 ciphers,
  // 16 extensions and ALPN "h3" gives "q13d1516h3_".
  const char a_text[] = {kind,
                         version[0],
                         version[1],
                         named ? 'd' : 'i',
                         static_cast<char>('0' + ciphers / 10),
                         static_cast<char>('0' + ciphers % 10),
                         static_cast<char>('0' + extensions / 10),
                         static_cast<char>('0' + extensions % 10),
                         alpn_first,
                         alpn_last,
                         '_',
                         0};
  memcpy(a, a_text, sizeof(a));

  // The cipher text is sorted, but the signature list added below keeps its wire order.
  const HexList b_text = hex_list(rec.ciphers.v, rec.ciphers.n, true);
  // The extension texts leave out SNI and ALPN; c2 also the ephemeral ones.
  HexList c_list, c2_list;
  {
    uint16_t sorted[kCapacity];
    const uint16_t n = std::min<uint16_t>(rec.extensions.n, kCapacity);
    std::copy(rec.extensions.v, rec.extensions.v + n, sorted);
    std::sort(sorted, sorted + n);
    for (uint16_t i = 0; i < n; i++) {
      const uint16_t v = sorted[i];
      // These two types are dropped from both extension texts but still counted in a_text.
      if (v == 0x0000 || v == 0x0010) continue;
      put_hex_item(c_list, v);
      if (!is_ephemeral(v)) put_hex_item(c2_list, v);
    }
  }
  // Room for the extension list, a '_' and up to 64 signatures, the most that client_hello
  // collects.
  Text<kCapacity * 5 + 1 + 64 * 5> c_text, c2_text;
  c_text.put(c_list);
  c2_text.put(c2_list);
  if (rec.signatures.n) {
    const HexList sigs = hex_list(rec.signatures.v, rec.signatures.n, false);
    for (auto *text : {&c_text, &c2_text}) {
      text->put('_');
      text->put(sigs);
    }
  }
  // A part with no ciphers or no extensions keeps twelve zeros instead of a hash.
  char b[13] = "000000000000", c[13] = "000000000000", c2[13] = "000000000000";
  if (rec.ciphers.n) hash12(b_text, b);
  if (rec.extensions.n) {
    hash12(c_text, c);
    // Mostly the same text: no ephemeral extension to leave out.
    if (c2_text.n == c_text.n && !memcmp(c2_text.s, c_text.s, c_text.n))
      memcpy(c2, c, sizeof(c2));
    else
      hash12(c2_text, c2);
  }
  // t.ja4 layout: a in bytes 0-10, b in 11-22, '_' at 23, and c plus its terminator in 24-36.
  memcpy(t.ja4, a, 11);
  memcpy(t.ja4 + 11, b, 12);
  t.ja4[23] = '_';
  memcpy(t.ja4 + 24, c, 13);
  if (m->cfg.tls_ja4r_fingerprint && !t.ja4_r) {
    Text<12 + kCapacity * 5 + 1 + kCapacity * 5 + 1 + 64 * 5 + 1> raw;
    // Stops at a's terminator, so the raw text starts with the 11 visible characters.
    raw.put(a);
    raw.put(b_text);
    raw.put('_');
    raw.put(c_text);
    t.ja4_r = lumo_strdup(raw.c_str());
  }

  // The client fingerprint is t.ja4 with count digits 6 and 7 replaced by the non-ephemeral
  // extension count, and c replaced by c2.
  unsigned lasting = 0;
  for (uint16_t i = 0; i < rec.extensions.n; i++) lasting += !is_ephemeral(rec.extensions.v[i]);
  lasting = std::min(lasting, 99u);
  char prefix[25];
  memcpy(prefix, t.ja4, 24);
  prefix[24] = 0;
  prefix[6] = static_cast<char>('0' + lasting / 10);
  prefix[7] = static_cast<char>('0' + lasting % 10);
  memcpy(t.client_app_fingerprint, prefix, 24);
  memcpy(t.client_app_fingerprint + 24, c2, 13);
  // Copies all 37 bytes including the terminator. With groups, that terminator becomes '_' and a
  // 12-digit hash of the sorted groups follows, giving 49 characters.
  memcpy(t.tlsfp, t.client_app_fingerprint, 37);
  if (rec.groups.n) {
    char g[13];
    hash12(hex_list(rec.groups.v, rec.groups.n, true), g);
    t.tlsfp[36] = '_';
    memcpy(t.tlsfp + 37, g, 13);
  }
}

int client_hello(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p, bool dtls, uint32_t quic,
                 uint16_t legacy, size_t sid_off) {
  lumo_tls_flow_state &t = flow->tls;
  const lumo_config &cfg = m->cfg;
  Parse ps;
  HelloRecord &rec = ps.rec;
  t.version = legacy;
  rec.version = legacy;
  // Any legacy value below 0x0303 is reported as an obsolete version.
  if (legacy < 0x0303) {
    char name[32];
    lumo_tls_version_name(name, sizeof(name), legacy, nullptr);
    set_risk_info(m, flow, R_TLS_OBSOLETE_VERSION, 32, "%s", name);
  }
  size_t off = sid_off + 1 + p.u8(sid_off);
  // DTLS has a cookie with a one-byte length after the session id.
  if (dtls) off += 1 + p.u8(off);
  const uint16_t cipher_len = p.be16(off);
  off += 2;
  if (!p.has(off, cipher_len)) return 0;
  const uint8_t *cipher_bytes = p.data() + off;  // cipher_len bytes, checked above
  for (size_t i = 0; i + 1 < cipher_len; i += 2) {
    const uint16_t c = static_cast<uint16_t>(cipher_bytes[i] << 8 | cipher_bytes[i + 1]);
    // GREASE ciphers are dropped, so they affect no cipher count or hash.
    if (!is_grease(c)) ps.add(rec.ciphers, c);
  }
  off += cipher_len;
  // Skips the compression methods, which have a one-byte length.
  off += 1 + p.u8(off);
  const uint16_t ext_len = p.be16(off);
  off += 2;
  if (!p.has(off, ext_len)) return 0;

  // On TCP with block analysis enabled, the last recorded block is taken, and used only when its
  // type is 4. shorten moves its length toward zero by the given bytes, whatever its sign.
  const bool tcp_blocks = m->packet.tcp_header == nullptr ? false : m->cfg.tls_max_num_blocks_to_analyze > 0;
  lumo_tls_block *hello_block =
      tcp_blocks && t.blocks && t.num_blocks ? static_cast<lumo_tls_block *>(t.blocks) + t.num_blocks - 1 : nullptr;
  if (hello_block && hello_block->type != 4) hello_block = nullptr;
  auto shorten = [&](uint32_t by) {
    if (!hello_block) return;
    int32_t len = hello_block->length;
    hello_block->length = static_cast<int16_t>(len < 0 ? len + static_cast<int32_t>(by) : len - static_cast<int32_t>(by));
  };

  bool has_alpn = false, srtp = false;
  char alpn_first = '0', alpn_last = '0';
  char alpn_values[256] = "";
  const bool subclass = quic ? cfg.quic_subclassification : cfg.tls_subclassification;
  for (size_t end = off + ext_len; off + 4 <= end;) {
    const uint16_t type = p.be16(off), n = p.be16(off + 2);
    PayloadView ext;
    if (!p.exact(off + 4, n, ext)) {
      check_extension(m, flow, dtls, type, n, static_cast<uint32_t>(off + 4));
      break;
    }
    check_extension(m, flow, dtls, type, n, static_cast<uint32_t>(off + 4));
    if (!is_grease(type)) ps.add(rec.extensions, type);
    // The 0xFE0D extension always comes out of the block length, and ephemeral ones come out when
    // the configuration asks for it; both adjust by the full extension including its 4-byte
    // header.
    if (type == 0xFE0D || (is_ephemeral(type) && cfg.tls_ja_ignore_ephemeral_extn)) shorten(n + 4u);
    switch (type) {
      case 0:
        sni(m, flow, ext, quic);
        // Either the whole SNI extension, or only the stored host name's length, comes out of the
        // block length.
        if (cfg.tls_lumofp_ignore_sni_extn)
          shorten(n + 4u);
        else if (flow->host_name)
          shorten(static_cast<uint32_t>(strlen(flow->host_name)));
        break;
      case 10: {
        const uint16_t list = ext.be16(0);
        // A list longer than the extension is flagged as overflow, which suppresses the
        // fingerprints, but the values inside still count.
        if (list + 2u > n) ps.overflow = true;
        for (size_t i = 2; i + 1 < 2u + list && ext.has(i, 2); i += 2) {
          uint16_t g = ext.be16(i);
          if (!is_grease(g)) ps.add(rec.groups, g);
        }
        break;
      }
      case 11: {
        const uint8_t count = ext.u8(0);
        if (count + 1u > n) ps.overflow = true;
        for (size_t i = 0; i < count && ext.has(1 + i, 1); i++) ps.add(rec.point_formats, ext.u8(1 + i));
        break;
      }
      case 13: {
        uint32_t list = ext.be16(0);
        // At most 127 bytes and 64 entries are read, matching the room for signatures in
        // fingerprints().
        if (list > 127) list = 127;
        const uint8_t *sig = ext.data();
        for (uint16_t i = 0; 2u * i < list && i < 64 && ext.has(2 + 2u * i, 2); i++)
          ps.add(rec.signatures, static_cast<uint16_t>(sig[2 + 2u * i] << 8 | sig[3 + 2u * i]));
        break;
      }
      case 14:
        // Marks SRTP only for DTLS; srtp then suppresses the "No ALPN" and missing-SNI risks.
        if (dtls || flow->app_protocol == P_DTLS) {
          t.hello_state |= 0x20;
          srtp = true;
        }
        break;
      case 16: {
        char text[256];
        bool bad_char;
        uint8_t bad;
        join_alpn(ext, text, bad_char, bad);
        has_alpn = text[0] != 0;
        if (!has_alpn) break;
        // Only the first advertised list is kept and checked. Sub-classification by its prefix
        // runs only while no sub-protocol is set.
        if (!t.advertised_alpns) {
          t.advertised_alpns = lumo_strdup(text);
          if (t.advertised_alpns) {
            check_alpn(m, flow, t.advertised_alpns);
            if (!(t.hello_state & 0x04) && subclass) {
              const size_t len = strlen(text);
              uint16_t app = 0;
              if (len > 8 && !strncmp(text, "anydesk/", 8)) app = P_ANYDESK;
              if ((len >= 8 && !strncmp(text, "/yamux/", 7)) || !strncmp(text, "libp2p", 6)) app = P_LIBP2P;
              if (app) {
                lumo_set_detected_protocol(m, flow, app, lumo_tls_protocol_by_port(m, flow), LUMO_CONFIDENCE_DPI);
                t.hello_state |= 0x04;
              }
            }
          }
        }
        const size_t text_size = strlen(text) + 1;
        memcpy(alpn_values, text, text_size);
        memcpy(rec.alpn, text, text_size);
        // alpn_first and alpn_last are the first and last characters of the first value, ending at
        // ',' or ';'. For example, "h2,http/1.1" gives 'h' and '2'.
        alpn_first = rec.alpn[0];
        size_t first_end = strcspn(rec.alpn, ",;");
        alpn_last = first_end == 0 ? '0' : rec.alpn[first_end - 1];
        for (char *c = rec.alpn; *c; c++)
          if (*c == ',') *c = '-';
        break;
      }
      case 21:
        if (n > 500) lumo_set_risk(m, flow, R_OBFUSCATED_TRAFFIC, "Abnormal Client Hello/Padding length");
        break;
      case 22:
        if (n == 0 && flow->host_name && !has_alpn && !t.advertised_alpns) {
          const char *h = flow->host_name;
          size_t len = strlen(h);
          if (len >= 9 && !strncmp(h, "www.", 4) && (lumo_has_suffix(h, ".com") || lumo_has_suffix(h, ".net"))) {
            const char *dot = strchr(h + 4, '.');
            for (const char *c = h + 4; c < dot; c++)
              if (isdigit(static_cast<unsigned char>(*c))) {
                lumo_set_detected_protocol(m, flow, P_TOR, lumo_tls_protocol_by_port(m, flow), LUMO_CONFIDENCE_DPI);
                break;
              }
          }
        }
        break;
      case 43: {
        const uint8_t list = ext.u8(0);
        // The list byte must be exactly one less than the extension length, or the extension is
        // ignored.
        if (list + 1u != n) break;
        char names[256];
        size_t used = 0;
        for (size_t i = 1; i + 1 < n + 0u + 1 && ext.has(i, 2); i += 2) {
          uint16_t v = ext.be16(i);
          // GREASE versions are kept here and skipped only when fingerprints() picks the top
          // version.
          ps.add(rec.versions, v);
          char name[32];
          lumo_tls_version_name(name, sizeof(name), v, nullptr);
          const size_t len = strlen(name);
          // A name that no longer fits in 255 characters is left out, but the version is still
          // added to rec.versions.
          if (used + len + 1 < 256) {
            if (used) names[used++] = ',';
            memcpy(names + used, name, len);
            used += len;
          }
        }
        names[used] = 0;
        if (cfg.tls_versions_supported && !t.tls_supported_versions && used)
          t.tls_supported_versions = lumo_strdup(names);
        break;
      }
      case 51: {
        const uint16_t list = ext.be16(0);
        // Each entry is a group, a key length and the key; the walk skips by the key length. Only
        // group 0x2A2A is left out.
        for (size_t i = 2; i + 4 <= 2u + list && ext.has(i, 4);) {
          uint16_t g = ext.be16(i), key = ext.be16(i + 2);
          if (g != 0x2A2A) ps.add(rec.key_shares, g);
          i += 4u + key;
        }
        break;
      }
      default:
        break;
    }
    off += 4u + n;
  }

  // An overflow anywhere in the hello skips both the fingerprints and the stored record.
  if (!ps.overflow) {
    if (cfg.tls_ja4c_fingerprint) {
      fingerprints(m, flow, rec, dtls, quic, alpn_first, alpn_last);
      lumo_tls_check_ja4(m, flow);
    }
    if (cfg.tls_ja_data) store_copy(t.client_data, rec);
  }
  if (t.version >= 0x0303 && !has_alpn && !srtp) lumo_set_risk(m, flow, R_TLS_NOT_CARRYING_HTTPS, "No ALPN");
  if (!flow->host_name && t.version >= 0x0302 && !srtp) {
    lumo_set_risk(m, flow, R_TLS_MISSING_SNI, "SNI should always be present");
    // Walks the advertised ALPN values, cutting the copy at each comma. The first value starting
    // with 'h' is reported as a mismatch with the missing SNI.
    for (char *v = alpn_values; *v;) {
      char *comma = strchr(v, ',');
      if (comma) *comma = 0;
      if (v[0] == 'h') {
        lumo_set_risk(m, flow, R_TLS_ALPN_SNI_MISMATCH, v);
        break;
      }
      if (!comma) break;
      v = comma + 1;
    }
  }
  return 2;
}

}  // namespace

int lumo_tls_process_hello(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t quic_version) {
  const PayloadView p = PayloadView::of_packet(m);
  const bool dtls = !quic_version && lumo_tls_dtls_mode(m, flow);
  // Requires more than 4 bytes, a zero byte 1, and a 16-bit length at bytes 2-3 that fits the
  // payload.
  if (p.size() <= 4 || p.u8(1) != 0 || p.size() < p.be16(2)) return 0;
  const size_t header = dtls ? 12 : 4;
  // The session id length byte follows the header, the 2-byte version and the 32-byte random: 4 +
  // 2 + 32 = 38, or 12 + 2 + 32 = 46 for DTLS.
  const size_t sid_off = dtls ? 46 : 38;
  if (p.size() <= sid_off) return 0;
  const uint16_t legacy = p.be16(header);
  // Type 2 is the ServerHello and type 1 the ClientHello; any other type returns 0.
  if (p.u8(0) == 2) return server_hello(m, flow, p, dtls, quic_version, legacy, sid_off);
  if (p.u8(0) == 1) return client_hello(m, flow, p, dtls, quic_version, legacy, sid_off);
  return 0;
}
