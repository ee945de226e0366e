// QUIC version names and predicates, variable-length integers and the HKDF
// steps (RFC 5869, TLS 1.3 HKDF-Expand-Label) behind the Initial keys.
#include <gcrypt.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "dissector.h"
#include "quic_crypto.h"

namespace {

// HkdfLabel: length (2), label length (1), "tls13 " + label (at most 249
// characters), empty context (1). Its length, or 0 for a label outside
// 1..249 characters or an output over 0xffff bytes.
constexpr size_t kLabelInfoSize = 2 + 1 + 6 + 249 + 1;
uint32_t label_info(const char *label, uint32_t out_length, uint8_t (&info)[kLabelInfoSize]) {
  const size_t label_length = label ? strlen(label) : 0;
  if (label_length < 1 || label_length > 249 || out_length > 0xffff) return 0;
  uint32_t n = 0;
  info[n++] = static_cast<uint8_t>(out_length >> 8);
  info[n++] = static_cast<uint8_t>(out_length);
  info[n++] = static_cast<uint8_t>(6 + label_length);
  memcpy(info + n, "tls13 ", 6);
  n += 6;
  memcpy(info + n, label, label_length);
  n += static_cast<uint32_t>(label_length);
  info[n++] = 0;
  return n;
}

}  // namespace

namespace lumo_dissect {

// HMAC (RFC 2104) over the engine's SHA-256: the key schedule of QUIC
// Initials runs once per connection and opens no library handle.
HmacSha256::HmacSha256(const uint8_t *key, uint32_t key_length) {
  uint8_t block[64] = {};
  if (key_length > 64)
    lumo_sha256(key, key_length, block);
  else if (key_length)
    memcpy(block, key, key_length);
  uint8_t pad[64];
  for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x36;
  lumo_sha256_init(&inner_);
  lumo_sha256_update(&inner_, pad, 64);
  for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x5c;
  lumo_sha256_init(&outer_);
  lumo_sha256_update(&outer_, pad, 64);
}

void HmacSha256::sign(std::initializer_list<Part> message, uint8_t out[32]) const {
  lumo_sha256_ctx ctx = inner_;
  for (const Part &p : message)
    if (p.length) lumo_sha256_update(&ctx, p.data, p.length);
  uint8_t digest[32];
  lumo_sha256_final(&ctx, digest);
  ctx = outer_;
  lumo_sha256_update(&ctx, digest, 32);
  lumo_sha256_final(&ctx, out);
}

bool hkdf_expand(const HmacSha256 &prk, const uint8_t *info, uint32_t info_length, uint8_t *out,
                 uint32_t out_length) {
  if (out_length == 0 || out_length > 255 * 32) return false;
  uint8_t t[32];
  uint32_t done = 0;
  for (uint8_t i = 1; done < out_length; i++) {
    prk.sign({{t, i > 1 ? 32u : 0u}, {info, info_length}, {&i, 1}}, t);
    const uint32_t n = out_length - done < 32 ? out_length - done : 32;
    memcpy(out + done, t, n);
    done += n;
  }
  return true;
}

bool hkdf_expand_label(const HmacSha256 &secret, const char *label, uint8_t *out, uint32_t out_length) {
  uint8_t info[kLabelInfoSize];
  const uint32_t n = label_info(label, out_length, info);
  return n && hkdf_expand(secret, info, n, out, out_length);
}

}  // namespace lumo_dissect

using lumo_dissect::HmacSha256;
using lumo_dissect::quic_is_draft;
using lumo_dissect::quic_is_grease;
using lumo_dissect::quic_is_mvfst;
using lumo_dissect::quic_is_t05;

extern "C" {

LUMO_API int lumo_quic_gquic_number(uint32_t v) {
  const uint8_t a = v >> 24, b = (v >> 16) & 0xff, c = (v >> 8) & 0xff, d = v & 0xff;
  const bool q0 = a == 'Q' && b == '0' && c >= '2' && c <= '5';
  if (!q0 && !quic_is_t05(v)) return 0;
  if (c < '0' || c > '9' || d < '0' || d > '9') return 0;
  return (c - '0') * 10 + (d - '0');
}

LUMO_API int lumo_quic_is_ietf_version(uint32_t v) {
  return v == 1 || quic_is_draft(v) || quic_is_mvfst(v) || quic_is_grease(v) || v == 0x6B3343CF || quic_is_t05(v);
}

LUMO_API int lumo_quic_version_at_least_draft(uint32_t v, int n) {
  if (v == 1 || quic_is_grease(v)) return n < 35;
  if (v == 0x6B3343CF) return n <= 100;
  if (v == 0xFACEB001) return n <= 22;
  if (v == 0xFACEB002 || v == 0xFACEB00E) return n < 28;
  if (quic_is_draft(v)) return static_cast<int>(v & 0xff) >= n;
  return 0;
}

LUMO_API char *lumo_quic_version_to_string(char *buffer, uint32_t size, uint32_t v) {
  if (!buffer || size < 2) return nullptr;
  if (v == 1) {
    lumo_snprintf(buffer, size, "V-1");
  } else if (v == 0x6B3343CF) {
    lumo_snprintf(buffer, size, "V-2");
  } else if (quic_is_draft(v)) {
    lumo_snprintf(buffer, size, "Draft-%d", static_cast<int>(v & 0xff));
  } else if (v == 0xFACEB001) {
    lumo_snprintf(buffer, size, "MVFST-22");
  } else if (v == 0xFACEB002) {
    lumo_snprintf(buffer, size, "MVFST-27");
  } else if (v == 0xFACEB00E) {
    lumo_snprintf(buffer, size, "MVFST-EXP");
  } else if (quic_is_grease(v)) {
    lumo_snprintf(buffer, size, "Ver-Negotiation");
  } else {
    static const char *const kGoogle[] = {"Q024", "Q025", "Q030", "Q033", "Q034", "Q035",
                                          "Q037", "Q039", "Q043", "Q046", "Q050", "T050", "T051"};
    char text[5] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                    static_cast<char>(v), 0};
    for (const char *g : kGoogle)
      if (!memcmp(text, g, 4)) {
        lumo_snprintf(buffer, size, "%s", g);
        return buffer;
      }
    lumo_snprintf(buffer, size, "Unknown (%04X)", v);
  }
  return buffer;
}

LUMO_API uint32_t lumo_quic_varint_extra_len(uint8_t first) {
  static const uint32_t kExtra[4] = {0, 1, 3, 7};
  return kExtra[first >> 6];
}

LUMO_API uint32_t lumo_quic_varint(const uint8_t *bytes, uint64_t *value) {
  const uint32_t n = 1 + lumo_quic_varint_extra_len(bytes[0]);
  uint64_t v = bytes[0] & 0x3f;
  for (uint32_t i = 1; i < n; i++) v = v << 8 | bytes[i];
  if (value) *value = v;
  return n;
}

LUMO_API int lumo_hkdf_extract(int algorithm, const uint8_t *salt, uint32_t salt_length, const uint8_t *ikm,
                               uint32_t ikm_length, uint8_t *out) {
  if (algorithm == GCRY_MD_SHA256) {
    const HmacSha256 mac(salt, salt_length);
    mac.sign({{ikm, ikm_length}}, out);
    return 0;
  }
  gcry_md_hd_t h;
  gcry_error_t err = gcry_md_open(&h, algorithm, GCRY_MD_FLAG_HMAC);
  if (err) return static_cast<int>(err);
  err = gcry_md_setkey(h, salt, salt_length);
  if (!err) {
    gcry_md_write(h, ikm, ikm_length);
    memcpy(out, gcry_md_read(h, 0), gcry_md_get_algo_dlen(algorithm));
  }
  gcry_md_close(h);
  return static_cast<int>(err);
}

LUMO_API int lumo_hkdf_expand(int algorithm, const uint8_t *key, uint32_t key_length, const uint8_t *info,
                              uint32_t info_length, uint8_t *out, uint32_t out_length) {
  const uint32_t hash_len = gcry_md_get_algo_dlen(algorithm);
  if (out_length == 0 || hash_len == 0 || hash_len > 48 || out_length > 255 * hash_len) return -3;
  if (algorithm == GCRY_MD_SHA256) {
    lumo_dissect::hkdf_expand(HmacSha256(key, key_length), info, info_length, out, out_length);
    return 0;
  }
  gcry_md_hd_t h;
  gcry_error_t err = gcry_md_open(&h, algorithm, GCRY_MD_FLAG_HMAC);
  if (err) return static_cast<int>(err);
  err = gcry_md_setkey(h, key, key_length);
  uint8_t t[48];
  uint32_t done = 0;
  for (uint8_t i = 1; !err && done < out_length; i++) {
    gcry_md_reset(h);
    if (i > 1) gcry_md_write(h, t, hash_len);
    gcry_md_write(h, info, info_length);
    gcry_md_write(h, &i, 1);
    memcpy(t, gcry_md_read(h, 0), hash_len);
    const uint32_t n = out_length - done < hash_len ? out_length - done : hash_len;
    memcpy(out + done, t, n);
    done += n;
  }
  gcry_md_close(h);
  return static_cast<int>(err);
}

LUMO_API int lumo_hkdf_expand_label(int algorithm, const uint8_t *secret, uint32_t secret_length, const char *label,
                                    uint8_t *out, uint32_t out_length) {
  if (algorithm == GCRY_MD_SHA256)
    return lumo_dissect::hkdf_expand_label(HmacSha256(secret, secret_length), label, out, out_length);
  uint8_t info[kLabelInfoSize];
  const uint32_t n = label_info(label, out_length, info);
  return n && lumo_hkdf_expand(algorithm, secret, secret_length, info, n, out, out_length) == 0;
}

}  // extern "C"
