// The "tls" block of flow records (TLS, DTLS and inside "quic"): version,
// certificate, fingerprints, negotiated parameters, the recorded blocks and
// the kept hellos.
#include <cstdio>
#include <ctime>

#include "dissector.h"
#include "tls_hello_record.h"

using namespace lumo_dissect;

namespace {

// A null value writes no key at all, rather than an empty string.
void put_if(lumo_serializer *s, const char *key, const char *value) {
  if (value) lumo_serialize_string_string(s, key, value);
}

// Zero means the time is unset and writes nothing. Otherwise it writes UTC as "YYYY-MM-DD
// HH:MM:SS": 86400 gives "1970-01-02 00:00:00". A failed conversion also writes nothing.
void put_time(lumo_serializer *s, const char *key, uint32_t seconds) {
  if (!seconds) return;
  const time_t t = seconds;
  struct tm tm;
  char text[32];
  if (!gmtime_r(&t, &tm) || !strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm)) return;
  lumo_serialize_string_string(s, key, text);
}

// One list of names of a hello list; nothing when it is empty.
void name_list(lumo_serializer *s, const char *list, const HelloList &l,
               const char *(*name)(uint16_t, char[8])) {
  if (!l.n) return;
  lumo_serialize_start_of_list(s, list);
  // The loop is also bounded by kHelloListCapacity, so a count above capacity never reads past v.
  for (uint16_t i = 0; i < l.n && i < kHelloListCapacity; i++) {
    char buf[8];
    const char *text = name(l.v[i], buf);
    // A null name is written as an empty string, so the list keeps one element per value.
    lumo_serialize_string_string(s, "", text ? text : "");
  }
  lumo_serialize_end_of_list(s);
}

// Adapts the uint32_t cipher lookup to the uint16_t signature that name_list takes.
const char *cipher_name(uint16_t v, char buf[8]) { return lumo_tls_cipher_name(v, buf); }

// RFC 8422 point formats.
const char *point_format_name(uint16_t v, char buf[8]) {
  switch (v) {
    case 0: return "uncompressed";
    case 1: return "ansiX962_compressed_prime";
    case 2: return "ansiX962_compressed_char2";
    // Unknown formats print the low byte: 5 gives "0X05".
    default: snprintf(buf, 8, "0X%02X", v & 0xff); return buf;
  }
}

// Supported groups, signature algorithms and supported versions are written only for the client
// hello. Both sides write ciphers, extensions, point formats and key shares, and key shares appear
// both as names and as raw numeric ids.
void hello_block(lumo_serializer *s, const char *block, const HelloRecord &r, bool client) {
  lumo_serialize_start_of_block(s, block);
  name_list(s, "ciphers", r.ciphers, cipher_name);
  name_list(s, "tls_extensions", r.extensions, lumo_tls_extension_name);
  if (client) name_list(s, "supported_groups", r.groups, lumo_tls_group_name);
  name_list(s, "elliptic_curve_point_format", r.point_formats, point_format_name);
  if (client) name_list(s, "signature_algorithms", r.signatures, lumo_tls_signature_name);
  name_list(s, "key_share_groups", r.key_shares, lumo_tls_key_share_name);
  if (r.key_shares.n) {
    lumo_serialize_start_of_list(s, "key_share_group_ids");
    for (uint16_t i = 0; i < r.key_shares.n && i < kHelloListCapacity; i++)
      lumo_serialize_string_uint32(s, "", r.key_shares.v[i]);
    lumo_serialize_end_of_list(s);
  }
  if (client) name_list(s, "supported_versions", r.versions, lumo_tls_supported_version_name);
  lumo_serialize_end_of_block(s);
}

// Blocks run together while their direction bit is set; a clear bit starts a
// new element. An element that would pass 255 characters is written and the
// block starts the next one.
void blocks_list(lumo_detection_module *m, lumo_serializer *s, const lumo_tls_flow_state &t) {
  const auto *blocks = static_cast<const lumo_tls_block *>(t.blocks);
  const bool timing = m->cfg.tls_blocks_show_timing;
  char pending[256] = "";
  size_t used = 0;
  lumo_serialize_start_of_list(s, "tls_blocks");
  for (uint32_t i = 0; i < t.num_blocks; i++) {
    const lumo_tls_block &b = blocks[i];
    // Nothing can join while nothing is pending, so the first block always opens an element.
    const bool joins = (b.flags & 1) && used;
    char piece[48];
    const char *name = lumo_tls_block_type_name(b.type, 1);
    // For example a ClientHello of 517 bytes gives "22:1=517"; a joining ServerHello then appends
    // ",22:2=122", and timing adds "@" and the block time.
    const int n = timing ? snprintf(piece, sizeof(piece), "%s%s=%d@%u", joins ? "," : "", name, b.length, b.time)
                         : snprintf(piece, sizeof(piece), "%s%s=%d", joins ? "," : "", name, b.length);
    // A formatting error ends the list; pending text is still flushed below.
    if (n <= 0) break;
    // Flushes on a new element, or when appending would leave no room for the NUL in the 256-byte
    // buffer.
    if (!joins || used + static_cast<size_t>(n) >= sizeof(pending)) {
      if (used) lumo_serialize_string_string(s, "", pending);
      used = 0;
      // A new element never starts with the separator.
      const char *start = joins ? piece + 1 : piece;
      used = static_cast<size_t>(snprintf(pending, sizeof(pending), "%s", start));
      continue;
    }
    // Copies the piece's NUL as well, so pending stays terminated.
    memcpy(pending + used, piece, static_cast<size_t>(n) + 1);
    used += static_cast<size_t>(n);
  }
  if (used) lumo_serialize_string_string(s, "", pending);
  lumo_serialize_end_of_list(s);
}

}  // namespace

extern "C" {

// Blocks are written only when lumo_tls_protocol_by_port gives plain TLS, block analysis is on in
// the config, and blocks exist. The client and server hellos follow whenever they were kept.
LUMO_API void lumo_serialize_tls_hello_data(lumo_detection_module *m, lumo_serializer *s, lumo_flow_struct *flow) {
  if (!m || !s || !flow) return;
  const lumo_tls_flow_state &t = flow->tls;
  if (lumo_tls_protocol_by_port(m, flow) == P_TLS && m->cfg.tls_max_num_blocks_to_analyze > 0 && t.blocks &&
      t.num_blocks)
    blocks_list(m, s, t);
  if (t.client_data) hello_block(s, "client_data", *static_cast<const HelloRecord *>(t.client_data), true);
  if (t.server_data) hello_block(s, "server_data", *static_cast<const HelloRecord *>(t.server_data), false);
}

LUMO_API void lumo_serialize_tls(lumo_detection_module *m, lumo_serializer *s, lumo_flow_struct *flow) {
  if (!m || !s || !flow) return;
  const lumo_tls_flow_state &t = flow->tls;
  char version[16];
  uint8_t unknown = 0;
  // No block at all is written for a zero version, a failed name or a version that was only
  // formatted as hex.
  if (!t.version || !lumo_tls_version_name(version, sizeof(version), t.version, &unknown) || unknown) return;
  lumo_serialize_start_of_block(s, "tls");
  lumo_serialize_string_string(s, "version", version);
  put_if(s, "server_names", t.server_names);
  put_time(s, "notbefore", t.notbefore);
  put_time(s, "notafter", t.notafter);
  // ja3s is skipped when empty, while ja4 and tlsfp are always written.
  if (t.ja3s[0]) lumo_serialize_string_string(s, "ja3s", t.ja3s);
  lumo_serialize_string_string(s, "ja4", t.ja4);
  lumo_serialize_string_string(s, "tlsfp", t.tlsfp);
  lumo_serialize_string_uint32(s, "unsafe_cipher", t.unsafe_cipher);
  if (t.cipher) {
    char buf[8];
    lumo_serialize_string_string(s, "cipher", lumo_tls_cipher_name(t.cipher, buf));
  }
  put_if(s, "issuerDN", t.issuerDN);
  put_if(s, "subjectDN", t.subjectDN);
  put_if(s, "advertised_alpns", t.advertised_alpns);
  put_if(s, "negotiated_alpn", t.negotiated_alpn);
  put_if(s, "tls_supported_versions", t.tls_supported_versions);
  // A fingerprint whose first byte is zero counts as absent.
  if (t.sha1_fingerprint[0]) {
    char text[64];
    // Writes 20 bytes as "AB:" groups; the last group has no colon, giving 59 characters plus the
    // NUL. Each NUL is overwritten by the next group.
    for (int i = 0; i < 20; i++) snprintf(text + 3 * i, 4, i < 19 ? "%02X:" : "%02X", t.sha1_fingerprint[i]);
    lumo_serialize_string_string(s, "fingerprint", text);
  }
  lumo_serialize_tls_hello_data(m, s, flow);
  lumo_serialize_end_of_block(s);
}

}  // extern "C"
