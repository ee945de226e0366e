/* lumo: names of TLS and HTTP codes and the helpers of the web dissectors
 * that other code calls.
 *
 * Included by lumo.h. Name functions that take a buffer use it (at least 8
 * bytes) only for the "0X%04X" form of a code without a name; every other
 * text returned is static.
 */
#ifndef LUMO_WEB_H
#define LUMO_WEB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

LUMO_API const char *lumo_tls_cipher_name(uint32_t cipher, char buffer[8]);
/* Null for a null buffer or size below 2; *unknown (when given) says the
 * version has no name. */
LUMO_API char *lumo_tls_version_name(char *buffer, uint32_t size, uint16_t version, uint8_t *unknown);
LUMO_API const char *lumo_http_method_name(uint32_t method);
LUMO_API uint32_t lumo_http_method_parse(const char *text, uint16_t length);

/* 0 secure, 1 weak, 2 insecure. */
LUMO_API int lumo_tls_cipher_security(uint32_t cipher);
/* The TLS-family protocol of a flow: its own, else by transport and port. */
LUMO_API uint16_t lumo_tls_protocol_by_port(lumo_detection_module *m, const lumo_flow_struct *flow);
LUMO_API uint8_t lumo_tls_block_type_index(uint8_t content_type, uint8_t handshake_type);
LUMO_API const char *lumo_tls_block_type_name(uint8_t index, int short_name);
/* Block records as in the flow: {u8 type, i16 length, u8 flags, u16 ms}. */
typedef struct lumo_tls_block lumo_tls_block;
/* New lowercase hex text (lumo_free), null for more than 170 blocks. */
LUMO_API char *lumo_tls_blocks_to_hex(const lumo_tls_block *blocks, uint32_t count);
/* New array of blocks (lumo_free) and its count, null (count 0) otherwise. */
LUMO_API lumo_tls_block *lumo_tls_blocks_from_hex(const char *hex, uint32_t length, uint8_t *count);
LUMO_API float lumo_tls_blocks_distance(const lumo_tls_block *a, const lumo_tls_block *b, uint8_t count);
LUMO_API const char *lumo_tls_extension_name(uint16_t type, char buffer[8]);
LUMO_API const char *lumo_tls_group_name(uint16_t group, char buffer[8]);
LUMO_API const char *lumo_tls_curve_name(uint16_t group, char buffer[8]);
LUMO_API const char *lumo_tls_key_share_name(uint16_t group, char buffer[8]);
/* 1 or 0 for a known key-exchange group, -1 otherwise. */
LUMO_API int lumo_tls_group_is_pqc(uint16_t group);
LUMO_API const char *lumo_tls_signature_name(uint16_t scheme, char buffer[8]);
LUMO_API const char *lumo_tls_supported_version_name(uint16_t version, char buffer[8]);
LUMO_API int lumo_is_grease_value(uint16_t value);

/* A payload that starts with a DTLS record: 1 and its length. */
LUMO_API int lumo_dtls_record_header_ok(const uint8_t *record, uint32_t remaining, uint16_t *record_length);
/* Hand-overs into TLS by other dissectors. */
LUMO_API void lumo_tls_switch_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_API void lumo_tls_reset_and_search(lumo_detection_module *m, lumo_flow_struct *flow, int reset);
LUMO_API int lumo_tls_tcp_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_API int lumo_dtls_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);

/* QUIC version text ("V-1", "Draft-29", "Q046", ...); null for a null buffer
 * or size below 2. */
LUMO_API char *lumo_quic_version_to_string(char *buffer, uint32_t size, uint32_t version);
LUMO_API int lumo_quic_is_ietf_version(uint32_t version);
LUMO_API int lumo_quic_version_at_least_draft(uint32_t version, int draft);
LUMO_API int lumo_quic_gquic_number(uint32_t version);
/* RFC 9000 variable-length integer: its length; the caller checks that the
 * bytes (1 + lumo_quic_varint_extra_len of the first) are present. */
LUMO_API uint32_t lumo_quic_varint(const uint8_t *bytes, uint64_t *value);
LUMO_API uint32_t lumo_quic_varint_extra_len(uint8_t first);
/* RFC 5869 over a libgcrypt hash algorithm; 0 on success. */
LUMO_API int lumo_hkdf_extract(int algorithm, const uint8_t *salt, uint32_t salt_length, const uint8_t *ikm,
                               uint32_t ikm_length, uint8_t *out);
LUMO_API int lumo_hkdf_expand(int algorithm, const uint8_t *key, uint32_t key_length, const uint8_t *info,
                              uint32_t info_length, uint8_t *out, uint32_t out_length);
/* TLS 1.3 HKDF-Expand-Label with an empty context: 1 ok, 0 failure. */
LUMO_API int lumo_hkdf_expand_label(int algorithm, const uint8_t *secret, uint32_t secret_length, const char *label,
                                    uint8_t *out, uint32_t out_length);

#ifdef __cplusplus
}
#endif

#endif
