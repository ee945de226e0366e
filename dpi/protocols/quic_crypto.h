// HMAC-SHA-256 with the key's padded blocks absorbed once, and the TLS 1.3
// HKDF-Expand-Label over it: the QUIC Initial key schedule signs several
// messages with one key.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "lumo.h"

namespace lumo_dissect {

// QUIC version families, by their number's pattern.
inline bool quic_is_draft(uint32_t v) { return (v >> 8) == 0xFF0000; }
inline bool quic_is_mvfst(uint32_t v) { return v >= 0xFACEB000 && v <= 0xFACEBFFF; }
inline bool quic_is_grease(uint32_t v) { return (v & 0x0F0F0F0F) == 0x0A0A0A0A; }
inline bool quic_is_t05(uint32_t v) { return (v >> 8) == 0x543035; }  // "T05"

class HmacSha256 {
 public:
  struct Part {
    const uint8_t *data;
    uint32_t length;
  };
  HmacSha256() = default;
  HmacSha256(const uint8_t *key, uint32_t key_length);
  void sign(std::initializer_list<Part> message, uint8_t out[32]) const;

 private:
  lumo_sha256_ctx inner_{}, outer_{};
};

// HKDF-Expand (RFC 5869) of at most 255 * 32 bytes; false when asked for
// none or more.
bool hkdf_expand(const HmacSha256 &prk, const uint8_t *info, uint32_t info_length, uint8_t *out,
                 uint32_t out_length);
// HKDF-Expand-Label with an empty context; false for a label outside 1..249
// characters or an output over 0xffff bytes.
bool hkdf_expand_label(const HmacSha256 &secret, const char *label, uint8_t *out, uint32_t out_length);

}  // namespace lumo_dissect
