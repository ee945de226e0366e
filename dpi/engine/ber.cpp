// A reader of ASN.1 BER elements over untrusted bytes (single-byte tags,
// definite lengths up to four bytes) and the RFC 1006 framing test.
#include "lumo_private.h"

extern "C" {

// In the long form, the low seven bits of the first byte give how many big-endian length bytes
// follow, up to four: 0x82 0x01 0x00 reads as 256 with 3 bytes used. The check asks for n + 2
// bytes, one more than the length field itself. 0xff is rejected.
LUMO_API int64_t lumo_ber_decode_length(const uint8_t *bytes, size_t available, uint32_t *used) {
  if (!bytes || available == 0 || bytes[0] == 0xff) return -1;
  // 0x80 is read as the length 128: indefinite lengths are not supported.
  if (bytes[0] <= 0x80) {
    if (used) *used = 1;
    return bytes[0];
  }
  const uint32_t n = bytes[0] & 0x7f;
  if (n > 4 || available < n + 2) return -1;
  uint32_t length = 0;
  for (uint32_t i = 1; i <= n; i++) length = length << 8 | bytes[i];
  if (used) *used = n + 1;
  return length;
}

LUMO_API int lumo_ber_decode_header(const uint8_t *bytes, size_t available, lumo_ber_element *element,
                                    uint32_t *length) {
  // A tag byte with its low five bits all set announces a multi-byte tag, which is rejected.
  if (!bytes || available < 2 || (bytes[0] & 0x1f) == 0x1f) return -1;
  uint32_t used = 0;
  int64_t len = lumo_ber_decode_length(bytes + 1, available - 1, &used);
  if (len < 0) return -1;
  if (element) element->tag = bytes[0];
  if (length) *length = static_cast<uint32_t>(len);
  return static_cast<int>(1 + used);
}

LUMO_API int64_t lumo_ber_decode_element(const uint8_t *bytes, size_t available, lumo_ber_element *element) {
  lumo_ber_element e{};
  uint32_t length = 0;
  int header = lumo_ber_decode_header(bytes, available, &e, &length);
  // The content must fit in what is left after the header. The content pointer points into bytes,
  // and the return value is the header size plus the content length.
  if (header < 0 || length > available - static_cast<size_t>(header)) return -1;
  e.content = bytes + header;
  e.content_length = length;
  if (element) *element = e;
  return static_cast<int64_t>(header) + length;
}

LUMO_API int lumo_ber_decode_exact(const uint8_t *bytes, size_t available, lumo_ber_element *element) {
  int64_t n = lumo_ber_decode_element(bytes, available, element);
  // Succeeds only when one element fills the buffer exactly, with nothing left over.
  return n >= 0 && static_cast<size_t>(n) == available ? 0 : -1;
}

LUMO_API int lumo_ber_decode_integer(const uint8_t *bytes, size_t available, int32_t *value) {
  lumo_ber_element e;
  if (lumo_ber_decode_exact(bytes, available, &e) != 0 || e.tag != 2 || e.content_length < 1 ||
      e.content_length > 4)
    return -1;
  // Starting from all ones sign-extends negative values: content 0xff 0x80 gives 0xffffff80, which
  // is -128.
  uint32_t v = (e.content[0] & 0x80) ? 0xffffffffu : 0;
  for (uint32_t i = 0; i < e.content_length; i++) v = v << 8 | e.content[i];
  if (value) *value = static_cast<int32_t>(v);
  return 0;
}

LUMO_API int lumo_is_tpkt_header(const lumo_packet_struct *packet) {
  if (!packet || !packet->tcp_header || !packet->payload || packet->payload_length <= 4) return 0;
  const uint8_t *p = packet->payload;
  // Version 3, reserved byte 0 and a big-endian 16-bit length equal to the whole TCP payload
  // length.
  return p[0] == 3 && p[1] == 0 && ((p[2] << 8) | p[3]) == packet->payload_length;
}

}  // extern "C"
