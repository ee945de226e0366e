/* lumo: encodings, name tables, host-name sub-classification, suspicious
 * names and URLs, the ASN.1 BER reader, the flow fingerprint and the flow
 * records written through a serializer.
 *
 * Included by lumo.h. New texts are allocated with lumo_malloc and freed by
 * the caller with lumo_free; every name function returns a constant or the
 * caller's buffer.
 */
#ifndef LUMO_TEXT_H
#define LUMO_TEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- encodings and text scans ------------------------------------------------------ */

/* Zero-filled buffer one byte longer than the data; null for a text that is
 * not base64 (alphabet characters and '=' counted, others skipped). */
LUMO_API uint8_t *lumo_base64_decode(const uint8_t *text, size_t length, size_t *out_length);
LUMO_API char *lumo_base64_encode(const uint8_t *bytes, size_t length);
LUMO_API char *lumo_hex_encode(const uint8_t *bytes, size_t length);
/* Null for an odd length or a character that is no hex digit. */
LUMO_API uint8_t *lumo_hex_decode(const char *text, size_t length, size_t *out_length);
/* The empty text when the destination is below 2 x length + 1 bytes. */
LUMO_API char *lumo_latin1_to_utf8(const uint8_t *source, size_t length, char *destination,
                                   size_t size);
/* The bytes from offset up to the first control byte, NUL-terminated. */
LUMO_API void lumo_extract_printable(char *buffer, size_t size, size_t offset,
                                     const uint8_t *payload, size_t length);
/* 1 when the payload holds a run of readable letter pairs longer than
 * minimum; the run is in output, always NUL-terminated within size. */
LUMO_API int lumo_find_readable_string(const uint8_t *payload, size_t length, uint8_t minimum,
                                       char *output, size_t size);
LUMO_API int lumo_has_punycode(const char *text, size_t length);
LUMO_API int lumo_is_ip_address(const char *text);

/* An address and port as the dissectors store them. */
#define LUMO_ENDPOINT_IPV6 0x01
typedef struct lumo_endpoint {
  uint8_t address[16]; /* IPv4 in the first 4 bytes */
  uint16_t port;       /* host order */
  uint8_t flags;       /* LUMO_ENDPOINT_IPV6 */
} lumo_endpoint;
LUMO_API char *lumo_endpoint_to_text(const lumo_endpoint *endpoint, char *buffer, size_t size);

/* Letter x-gram lookups of the DGA check; the text is lower-cased first. */
LUMO_API int lumo_bigram_is_valid(const char *text);
LUMO_API int lumo_bigram2_is_valid(const char *text);
LUMO_API int lumo_trigram_is_valid(const char *text);

/* ---- name tables --------------------------------------------------------------------- */

LUMO_API char *lumo_ip_protocol_name(uint16_t protocol, char *buffer, size_t size);
LUMO_API const char *lumo_tunnel_name(uint8_t tunnel);
LUMO_API const char *lumo_rtp_payload_name(uint8_t payload_type, uint32_t evs);
LUMO_API const char *lumo_ike_encryption_name(uint16_t id);
LUMO_API const char *lumo_ike_prf_name(uint16_t id);
LUMO_API const char *lumo_ike_integrity_name(uint16_t id);
LUMO_API const char *lumo_ike_dh_group_name(uint16_t id);

typedef struct lumo_protocol_stack {
  uint16_t protos[LUMO_PROTOCOL_STACK_SIZE];
  uint16_t count;
} lumo_protocol_stack;
/* Names from the bottom joined by "."; "Unknown" for an empty stack. */
LUMO_API char *lumo_protocol_stack_to_string(lumo_detection_module *m,
                                             const lumo_protocol_stack *stack, char *buffer,
                                             size_t size);

/* ---- host-name sub-classification -------------------------------------------------- */

typedef struct lumo_protocol_match {
  uint32_t protocol_id;
  uint32_t category;
  uint32_t breed;
} lumo_protocol_match;

/* The protocol id of the longest host pattern in the text (0 for none or an
 * empty text), with its category and breed; negative without an automaton
 * or when the search fails. */
LUMO_API int lumo_host_automaton_match(lumo_detection_module *m, const char *text,
                                       uint32_t length, lumo_protocol_match *out);
/* Matches a server name (first 255 characters) by its full form, then by
 * its registrable domain, and the custom categories; with classify set the
 * protocol found is set on the flow over master. Also raises the risky-domain
 * and internationalised-name risks. The protocol found, or master when a
 * custom category matched; 0 for none. */
LUMO_API int lumo_match_host_subprotocol(lumo_detection_module *m, lumo_flow_struct *flow,
                                         const char *name, uint32_t length,
                                         lumo_protocol_match *out, uint16_t master,
                                         int classify);
/* The same with classify on, a leading "*." dropped; 1 when it classified. */
LUMO_API int lumo_match_hostname_protocol(lumo_detection_module *m, lumo_flow_struct *flow,
                                          uint16_t master, const char *name, uint32_t length);

/* ---- suspicious names and URLs -------------------------------------------------------- */

/* 1 when the name looks machine-generated (risk 16 on the flow when given). */
LUMO_API int lumo_check_dga_name(lumo_detection_module *m, lumo_flow_struct *flow,
                                 const char *name, int is_host_name, int check_known_hosts,
                                 int skip);
/* A process-wide judge that replaces the built-in DGA rules when set; null
 * restores them. Returns 1 for a machine-generated name. */
typedef int (*lumo_dga_hook)(const char *name, int is_host_name);
LUMO_API void lumo_set_dga_hook(lumo_dga_hook hook);
LUMO_API int lumo_check_dga_url_path(lumo_detection_module *m, lumo_flow_struct *flow,
                                     const char *url);
/* 1 cross-site scripting, 2 SQL injection in a query value (risk set when a
 * flow is given), 13 a ".." in the URL (risk left to the caller), else 0. */
LUMO_API int lumo_validate_url(lumo_detection_module *m, lumo_flow_struct *flow,
                               const char *url);

/* ---- ASN.1 BER and TPKT ------------------------------------------------------------------ */

/* One element with a single-byte tag; content points into the caller's
 * bytes. Every reader returns -1 rather than read past available. */
typedef struct lumo_ber_element {
  uint8_t tag;
  const uint8_t *content;
  uint32_t content_length;
} lumo_ber_element;

LUMO_API int64_t lumo_ber_decode_length(const uint8_t *bytes, size_t available, uint32_t *used);
LUMO_API int lumo_ber_decode_header(const uint8_t *bytes, size_t available, lumo_ber_element *element,
                                    uint32_t *length);
LUMO_API int64_t lumo_ber_decode_element(const uint8_t *bytes, size_t available,
                                         lumo_ber_element *element);
LUMO_API int lumo_ber_decode_exact(const uint8_t *bytes, size_t available, lumo_ber_element *element);
LUMO_API int lumo_ber_decode_integer(const uint8_t *bytes, size_t available, int32_t *value);
LUMO_API int lumo_is_tpkt_header(const lumo_packet_struct *packet);

/* ---- flow fingerprint ---------------------------------------------------------------- */

/* The flow's fingerprint (32 hex digits) made once from its SYN fingerprint
 * and what TLS saw; a fingerprint rule that names it classifies the flow.
 * Null when the flow has none. Owned by the flow. */
LUMO_API const char *lumo_compute_flow_fingerprint(lumo_detection_module *m, lumo_flow_struct *flow);
/* The protocol of the block rule nearest to the flow's TLS blocks, else
 * protocol_id. rules lists lumo_tls_block_rule objects of a rule table. */
LUMO_API uint16_t lumo_match_tls_blocks_protocol(lumo_detection_module *m, lumo_flow_struct *flow,
                                                 const lumo_str_hash_list *rules, uint16_t protocol_id);

/* ---- flow records ------------------------------------------------------------------- */

/* Writes what the engine knows of a flow: addresses (IPv4 in network order,
 * IPv6 as 16 bytes), ports (network order), then the "lumo" block of
 * lumo_serialize_flow_metadata. Serializer failures only lose items. */
LUMO_API int lumo_serialize_flow(lumo_detection_module *m, lumo_flow_struct *flow, uint8_t ip_version,
                                 uint8_t l4_protocol, uint16_t vlan_id, uint32_t src_v4,
                                 uint32_t dst_v4, const uint8_t src_v6[16], const uint8_t dst_v6[16],
                                 uint16_t src_port, uint16_t dst_port, lumo_proto_result result,
                                 lumo_serializer *s);
/* The "lumo" block; -1 for a null flow. */
LUMO_API int lumo_serialize_flow_metadata(lumo_detection_module *m, lumo_flow_struct *flow,
                                          lumo_serializer *s, lumo_proto_result result);
LUMO_API void lumo_serialize_protocol(lumo_detection_module *m, lumo_serializer *s, uint64_t risk,
                                      uint32_t confidence, lumo_proto_result result);
LUMO_API void lumo_serialize_risks(lumo_serializer *s, uint64_t risk);
LUMO_API void lumo_serialize_confidence(lumo_serializer *s, uint32_t confidence);
LUMO_API int lumo_serialize_fingerprints(lumo_detection_module *m, lumo_flow_struct *flow,
                                         lumo_serializer *s);
/* The "tls" block (nothing while the flow has no named TLS version), and
 * within it the recorded blocks and the hellos kept with tls
 * "metadata.ja_data". */
LUMO_API void lumo_serialize_tls(lumo_detection_module *m, lumo_serializer *s, lumo_flow_struct *flow);
LUMO_API void lumo_serialize_tls_hello_data(lumo_detection_module *m, lumo_serializer *s,
                                            lumo_flow_struct *flow);
/* A list of the comma-separated names, without "ext-info-" entries. */
LUMO_API void lumo_serialize_name_list(lumo_serializer *s, const char *names, const char *list_name);
LUMO_API const char *lumo_get_flow_host_name(const lumo_flow_struct *flow, lumo_proto_result result);

#ifdef __cplusplus
}
#endif

#endif
