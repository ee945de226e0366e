/* lumo: classification of traffic.
 *
 * Included by lumo.h. A finalised module classifies one IP packet at a time
 * (lumo_detection_process_packet): by a user's rule, by the registered
 * dissectors, and when they give up, by port and address. It also raises the
 * flow risks. Rule, category and list files are loaded between module
 * creation and finalisation.
 */
#ifndef LUMO_DETECTION_H
#define LUMO_DETECTION_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- dissector registration and dispatch ------------------------------------------ */

/* Packet properties a dissector asks for; it runs only when the packet has
 * every bit of its mask. */
#define LUMO_SEL_IPV4 0x001
#define LUMO_SEL_TCP 0x002
#define LUMO_SEL_UDP 0x004
#define LUMO_SEL_TCP_OR_UDP 0x008
#define LUMO_SEL_PAYLOAD 0x010
#define LUMO_SEL_NO_RETRANSMISSION 0x020
#define LUMO_SEL_IPV6 0x040
#define LUMO_SEL_IPV4_OR_IPV6 0x080
#define LUMO_SEL_ALWAYS 0x100

typedef void (*lumo_search_callback)(lumo_detection_module *m, lumo_flow_struct *flow);

typedef struct lumo_dissector_entry {
  char name[16]; /* the registered name cut to 15 characters */
  lumo_search_callback search;
  uint32_t selection_bitmask;
  uint16_t dissector_idx;
  uint16_t first_protocol_id;
} lumo_dissector_entry;

/* Binds a search callback to n protocol ids (the int arguments that follow);
 * only valid while lumo_finalize_initialization runs the init functions.
 * Ids of disabled protocols are skipped; an id that already has a dissector
 * gets the new callback and ends the registration. */
LUMO_API void lumo_register_dissector(const char *name, lumo_detection_module *m,
                                      lumo_search_callback search, uint32_t selection_bitmask,
                                      int num_ids, ...);
/* The dissector of that index is never called again for the flow. The last
 * three arguments are for diagnostics only. */
LUMO_API void lumo_exclude_dissector(lumo_detection_module *m, lumo_flow_struct *flow,
                                     uint32_t dissector_idx, const char *file, const char *func,
                                     int line);
/* Runs the dissectors for the current packet: the flow's likely dissector
 * first, then the list; returns how many were called. */
LUMO_API uint32_t lumo_run_dissectors(lumo_detection_module *m, lumo_flow_struct *flow,
                                      uint32_t packet_bits, const lumo_dissector_entry *list,
                                      uint32_t length);
LUMO_API uint32_t lumo_run_subprotocol_dissectors(lumo_detection_module *m,
                                                  lumo_flow_struct *flow, uint32_t packet_bits,
                                                  uint16_t protocol_id);
/* The registered dissector of that index (registration order) of a
 * finalised module, or null past the last one. */
LUMO_API const lumo_dissector_entry *lumo_get_dissector(lumo_detection_module *m, uint32_t index);
/* 1 TCP, 2 UDP, 3 TCP or UDP by the selection bits of the protocol's
 * dissector; 0 without one. */
LUMO_API int lumo_proto_transport_class(lumo_detection_module *m, uint16_t protocol_id);

/* ---- per-packet detection ---------------------------------------------------------- */

/* Classifies one packet of a flow. packet points at the IP header; length
 * counts the captured bytes from there. The flow record must have been
 * allocated zeroed before its first packet. Allocates nothing per packet,
 * only what the flow keeps when it first needs it: dissector state, the SYN
 * fingerprint texts, risk messages and, with "flow.track_payload" on, the
 * payload copy. */
LUMO_API lumo_proto_result lumo_detection_process_packet(lumo_detection_module *m,
                                                         lumo_flow_struct *flow,
                                                         const uint8_t *packet, uint16_t length,
                                                         uint64_t time_ms,
                                                         lumo_flow_input_info *input_info);
/* The same for a packet of a capture record that may have been cut short (a
 * snapshot length): wire_length is the packet's length on the wire from the
 * IP header on (the record's length on the wire less the link header it
 * holds). The bytes past length up to it, where an IPv4 TCP segment's
 * payload holds them, are known to exist though not captured: the TCP
 * sequence counts them and the line-reading dissectors read no line across
 * them. A wire_length not above length cuts nothing; so does
 * lumo_detection_process_packet, which never takes a cut from the IP header. */
LUMO_API lumo_proto_result lumo_detection_process_packet_wire(lumo_detection_module *m,
                                                              lumo_flow_struct *flow,
                                                              const uint8_t *packet, uint16_t length,
                                                              uint32_t wire_length, uint64_t time_ms,
                                                              lumo_flow_input_info *input_info);
/* Flags of lumo_find_l4_header. */
#define LUMO_L4_REFUSE_IPV6 0x01
#define LUMO_L4_REFUSE_IPV4 0x02
/* 0 with the L4 header, its length and protocol (each out may be null); 1
 * when the packet has none that lies within length. */
LUMO_API int lumo_find_l4_header(lumo_detection_module *m, const uint8_t *packet, uint16_t length,
                                 const uint8_t **l4, uint16_t *l4_length, uint8_t *l4_protocol,
                                 uint16_t flags);
/* The module's record of the packet being processed (valid during the call). */
LUMO_API lumo_packet_struct *lumo_get_packet_struct(lumo_detection_module *m);

/* ---- classification ------------------------------------------------------------------ */

enum lumo_confidence {
  LUMO_CONFIDENCE_UNKNOWN = 0,
  LUMO_CONFIDENCE_MATCH_BY_PORT = 1,
  LUMO_CONFIDENCE_TRESSEL = 2,
  LUMO_CONFIDENCE_DPI_PARTIAL = 3,
  LUMO_CONFIDENCE_DPI_PARTIAL_CACHE = 4,
  LUMO_CONFIDENCE_DPI_CACHE = 5,
  LUMO_CONFIDENCE_DPI = 6,
  LUMO_CONFIDENCE_MATCH_BY_IP = 7,
  LUMO_CONFIDENCE_DPI_AGGRESSIVE = 8,
  LUMO_CONFIDENCE_CUSTOM_RULE = 9,
};

LUMO_API void lumo_set_detected_protocol(lumo_detection_module *m, lumo_flow_struct *flow,
                                         uint16_t upper, uint16_t lower, uint32_t confidence);
LUMO_API void lumo_set_detected_protocol_keep_master(lumo_detection_module *m,
                                                     lumo_flow_struct *flow, uint16_t upper,
                                                     uint32_t confidence);
LUMO_API void lumo_flow_clear_classification(lumo_flow_struct *flow);
LUMO_API void lumo_flow_clear_protocol_stack(lumo_flow_struct *flow);
LUMO_API lumo_proto_result lumo_build_proto_result(lumo_detection_module *m,
                                                   const lumo_flow_struct *flow);
typedef struct lumo_flow_info {
  uint16_t master_protocol;
  uint16_t app_protocol;
  uint32_t category;
} lumo_flow_info;
LUMO_API void lumo_flow_get_info(const lumo_flow_struct *flow, lumo_flow_info *out);
/* Static texts; null for a code without a name. */
LUMO_API const char *lumo_confidence_get_name(uint32_t confidence);
LUMO_API const char *lumo_first_packet_source_name(uint32_t source);
LUMO_API void lumo_record_first_packet_classification(lumo_detection_module *m,
                                                      lumo_flow_struct *flow);
/* Protocol stack queries: the flow's stack_count entries of protocol_stack. */
LUMO_API int lumo_stack_contains(const lumo_flow_struct *flow, uint16_t id);
LUMO_API int lumo_stack_has_tls_protocol(const lumo_flow_struct *flow);
LUMO_API int lumo_stack_has_http_protocol(const lumo_flow_struct *flow);
LUMO_API uint16_t lumo_stack_upper_protocol(const lumo_flow_struct *flow);
LUMO_API uint16_t lumo_stack_lower_protocol(const lumo_flow_struct *flow);
/* TeamsCall over STUN: the pair, the cache entry. */
LUMO_API void lumo_teams_call_check(lumo_detection_module *m, lumo_flow_struct *flow,
                                    uint16_t lower);

/* ---- guessing and give-up -------------------------------------------------------------- */

LUMO_API lumo_proto_result lumo_detection_giveup(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_API void lumo_giveup_classify(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_API lumo_proto_result lumo_guess_undetected_protocol(lumo_detection_module *m,
                                                          lumo_flow_struct *flow,
                                                          uint8_t l4_protocol);
/* Addresses and ports in host order. */
LUMO_API lumo_proto_result lumo_guess_undetected_protocol_v4(lumo_detection_module *m,
                                                             lumo_flow_struct *flow,
                                                             uint8_t l4_protocol, uint32_t src,
                                                             uint16_t src_port, uint32_t dst,
                                                             uint16_t dst_port);
LUMO_API int lumo_bittorrent_cache_lookup(lumo_detection_module *m, lumo_flow_struct *flow);

/* ---- flow-cache keys of the dissectors -------------------------------------------------- */

LUMO_API uint64_t lumo_dns_server_addr_key(const lumo_flow_struct *flow);
LUMO_API uint64_t lumo_bittorrent_key_addr_pair(const lumo_flow_struct *flow);
/* side 1: the client's address and port plus offset; side 0: the server's. */
LUMO_API uint64_t lumo_bittorrent_key_addr_port(const lumo_flow_struct *flow, int side,
                                                uint16_t offset);
LUMO_API uint64_t lumo_mining_cache_key(const lumo_flow_struct *flow);
LUMO_API int lumo_ookla_cache_lookup(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_API int lumo_ookla_cache_insert(lumo_detection_module *m, lumo_flow_struct *flow);
/* Addresses in host order. */
LUMO_API uint16_t lumo_lookup_ip_pair_protocol(lumo_detection_module *m,
                                               const lumo_flow_struct *flow, uint32_t a,
                                               uint32_t b);

/* ---- flow risks --------------------------------------------------------------------- */

#define LUMO_MAX_RISK_ID 60
/* The id that stands for no risk of the catalogue. */
#define LUMO_RISK_NONE_ID 61

typedef struct lumo_risk_info {
  uint32_t id;
  uint32_t severity; /* 0 Low ... 5 Emergency */
  uint32_t client_share; /* percent of the score the client carries */
  uint32_t group;
} lumo_risk_info;

LUMO_API const char *lumo_risk_enum_name(uint32_t id);
LUMO_API uint32_t lumo_risk_from_enum_name(const char *text);
/* Ids 0 and above 60 are formatted into a per-thread buffer that the next such
 * call on the same thread overwrites. */
LUMO_API const char *lumo_risk_description(uint32_t id);
LUMO_API const char *lumo_severity_name(uint32_t severity);
/* Ids 0 to 61; no bound check. */
LUMO_API const lumo_risk_info *lumo_risk_info_get(uint32_t id);
LUMO_API uint16_t lumo_risk_to_score(uint64_t risk, uint16_t *client_score, uint16_t *server_score);
LUMO_API void lumo_serialize_risk_score(lumo_serializer *s, uint64_t risk);
LUMO_API void lumo_dump_risks(FILE *out);
LUMO_API int lumo_risk_is_enabled(lumo_detection_module *m, uint32_t id);
LUMO_API int lumo_risk_info_is_enabled(lumo_detection_module *m, uint32_t id);
/* A null message sets the bit alone. */
LUMO_API void lumo_set_risk(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t id,
                            const char *message);
LUMO_API void lumo_set_flow_risk(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t id,
                                 const char *message);
LUMO_API void lumo_unset_risk(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t id);
LUMO_API int lumo_flow_risk_is_set(const lumo_flow_struct *flow, uint32_t id);
/* Kept messages sorted by risk id, joined by ";" or as one JSON record; null
 * when none is kept. */
LUMO_API char *lumo_flow_risk_infos_text(const lumo_flow_struct *flow, char *buffer,
                                         uint32_t size, int as_json);
LUMO_API void lumo_apply_risk_exceptions(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_API void lumo_check_anydesk_risk(lumo_detection_module *m, lumo_flow_struct *flow,
                                      uint16_t protocol_id);
LUMO_API void lumo_check_payload_entropy(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_API char *lumo_entropy_text(char *buffer, uint32_t size, float entropy);

/* ---- TCP tracking and post checks ------------------------------------------------------ */

LUMO_API void lumo_track_tcp_connection(lumo_detection_module *m, lumo_flow_struct *flow,
                                        lumo_flow_tcp_area *tcp);
LUMO_API void lumo_flow_post_checks(lumo_detection_module *m, lumo_flow_struct *flow);

/* ---- category and breed of a flow ---------------------------------------------------------- */

/* Pairs packed as application << 16 | master. */
LUMO_API uint32_t lumo_get_proto_category(lumo_detection_module *m, uint32_t pair);
LUMO_API uint32_t lumo_get_proto_breed(lumo_detection_module *m, uint32_t pair);
LUMO_API uint32_t lumo_get_proto_breed_by_id(lumo_detection_module *m, uint16_t id);
LUMO_API uint32_t lumo_category_of_pair(lumo_detection_module *m, uint32_t pair, uint32_t preset);
LUMO_API void lumo_flow_compute_category(lumo_detection_module *m, lumo_flow_struct *flow);
/* Addresses in network order; 1 with *category (and *user_value) on a match. */
LUMO_API int lumo_custom_category_by_address_v4(lumo_detection_module *m, lumo_flow_struct *flow,
                                                uint32_t client, uint32_t server,
                                                uint32_t *category, void **user_value);
LUMO_API int lumo_custom_category_by_address_v6(lumo_detection_module *m, lumo_flow_struct *flow,
                                                const uint8_t client[16], const uint8_t server[16],
                                                uint32_t *category, void **user_value);
LUMO_API void *lumo_category_user_value_v4(lumo_detection_module *m, uint32_t addr);
LUMO_API void *lumo_category_user_value_v6(lumo_detection_module *m, const uint8_t addr[16]);
LUMO_API const char *lumo_get_proto_breed_name(uint32_t breed);
LUMO_API uint32_t lumo_breed_from_name(const char *text);
LUMO_API int lumo_category_from_name(lumo_detection_module *m, const char *text);
LUMO_API int lumo_is_custom_category(uint32_t category);
LUMO_API void lumo_set_custom_category_name(lumo_detection_module *m, uint32_t category,
                                            const char *name);

/* ---- host names, addresses and ports --------------------------------------------------- */

/* Addresses and ports in network order. */
LUMO_API uint16_t lumo_network_ptree_match(lumo_detection_module *m, uint32_t addr);
LUMO_API uint16_t lumo_network_ptree_match6(lumo_detection_module *m, const uint8_t addr[16]);
LUMO_API uint16_t lumo_network_ptree_match_prefix(lumo_detection_module *m, const lumo_prefix *p);
LUMO_API uint16_t lumo_network_port_ptree_match(lumo_detection_module *m, uint32_t addr,
                                                uint16_t port);
LUMO_API uint16_t lumo_network_port_ptree6_match(lumo_detection_module *m, const uint8_t addr[16],
                                                 uint16_t port);
LUMO_API uint16_t lumo_flow_risk_ptree_match(lumo_detection_module *m, uint32_t addr);
LUMO_API uint16_t lumo_flow_risk_ptree6_match(lumo_detection_module *m, const uint8_t addr[16]);
/* Kinds 0-5: IP-risk IPv4, IPv6, flow-risk IPv4, IPv6, protocol IPv4, IPv6. */
LUMO_API int lumo_get_patricia_stats(lumo_detection_module *m, int kind, lumo_lookup_stats *out);
/* Splits the current packet's payload into CRLF lines and header values, once
 * per packet; every slot points into the payload. */
LUMO_API void lumo_parse_packet_lines(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_API void lumo_parse_single_packet_line(lumo_detection_module *m);
/* SYN fingerprints: operating-system id of a fingerprint text (0 unknown,
 * 1 Windows, 2 macOS/iOS, 3 Android, 4 Linux, 5 FreeBSD). */
LUMO_API uint32_t lumo_tcp_fingerprint_os(lumo_detection_module *m, const char *fingerprint);
/* 0 added, -1 already present, -2 refused. */
LUMO_API int lumo_tcp_fingerprint_add(lumo_detection_module *m, const char *fingerprint, uint32_t os);
/* Rows "fingerprint,id"; the number added, -1 on bad arguments or no table. */
LUMO_API int lumo_load_tcp_fingerprints_file(lumo_detection_module *m, FILE *in);
LUMO_API int lumo_load_tcp_fingerprints(lumo_detection_module *m, const char *path);
LUMO_API const char *lumo_os_name(uint32_t os);
/* Host order. */
LUMO_API int lumo_ipv4_is_public(uint32_t addr);
LUMO_API int lumo_flow_ip_proto_usable(const lumo_flow_struct *flow);
/* Ports in host order; *by_rule is 1 when a user's port rule decided. */
LUMO_API uint16_t lumo_guess_protocol_by_port(lumo_detection_module *m, uint8_t l4_protocol,
                                              uint16_t client_port, uint16_t server_port,
                                              uint8_t *by_rule);
/* The protocol the default-port trees give for the flow's ports (server port
 * first), 0 for none. */
LUMO_API uint16_t lumo_port_tree_lookup(lumo_detection_module *m, const lumo_flow_struct *flow);
LUMO_API int lumo_teams_call_port_class(lumo_flow_struct *flow, uint16_t port_a, uint16_t port_b);
LUMO_API void lumo_teams_call_media_type(lumo_flow_struct *flow);
/* Adds one host pattern to the host automaton with the protocol's payload. */
LUMO_API int lumo_add_host_protocol_pattern(lumo_detection_module *m, const char *pattern,
                                            uint16_t protocol_id, uint32_t category,
                                            uint32_t breed, uint32_t level);

/* ---- common ALPN list ------------------------------------------------------------- */

LUMO_API void lumo_init_common_alpns(lumo_detection_module *m);
LUMO_API int lumo_is_common_alpn(lumo_detection_module *m, const char *text, uint32_t length);

/* ---- rule, category and list files -------------------------------------------------------- */

LUMO_API int lumo_load_protocols_file(lumo_detection_module *m, const char *path);
LUMO_API int lumo_load_protocols_stream(lumo_detection_module *m, FILE *in);
/* One rule line; the text is changed in place. */
LUMO_API void lumo_handle_rule(lumo_detection_module *m, char *line);
/* Literal addresses only. */
LUMO_API int lumo_add_ip_protocol_rule(lumo_detection_module *m, const char *text,
                                       uint16_t protocol_id, int is_ipv6);
LUMO_API int lumo_add_ip_risk_mask(lumo_detection_module *m, const char *text, uint64_t mask);
LUMO_API int lumo_add_host_risk_mask(lumo_detection_module *m, const char *host, uint64_t mask);
LUMO_API int lumo_add_trusted_issuer_dn(lumo_detection_module *m, const char *dn);
LUMO_API int lumo_load_categories_file(lumo_detection_module *m, const char *path, void *user_value);
LUMO_API int lumo_load_category_file(lumo_detection_module *m, const char *path, uint32_t category);
LUMO_API int lumo_load_categories_dir(lumo_detection_module *m, const char *dir);
LUMO_API int lumo_load_category(lumo_detection_module *m, const char *text, uint32_t category,
                                uint32_t breed, void *user_value);
LUMO_API int lumo_load_ip_category(lumo_detection_module *m, const char *text, uint32_t category,
                                   void *user_value);
LUMO_API int lumo_load_hostname_category(lumo_detection_module *m, const char *host,
                                         uint32_t category, uint32_t breed);
LUMO_API int lumo_enable_loaded_categories(lumo_detection_module *m);
LUMO_API int lumo_match_custom_category(lumo_detection_module *m, const char *text,
                                        uint32_t length, uint32_t *category, uint32_t *breed);
LUMO_API int lumo_load_ip_list_path(lumo_detection_module *m, const char *path, uint16_t protocol_id);
LUMO_API int lumo_load_ip_lists_dir(lumo_detection_module *m, const char *dir);
LUMO_API int lumo_load_risky_domains_file(lumo_detection_module *m, const char *path);
LUMO_API int lumo_load_malicious_ja4_file(lumo_detection_module *m, const char *path);
LUMO_API int lumo_load_malicious_sha1_file(lumo_detection_module *m, const char *path);
LUMO_API int lumo_load_ptree_file(lumo_ptree *trees, const char *path, uint16_t value);

/* ---- dissector plug-ins ------------------------------------------------------------------- */

/* What a plug-in's "PluginEntryFctn" returns. The version must be
 * LUMO_API_VERSION; register_dissectors runs during finalisation and calls
 * lumo_register_dissector. */
typedef struct lumo_plugin_descriptor {
  uint32_t api_version;
  uint32_t reserved;
  const char *name;
  const char *version;
  const char *author;
  const char *description;
  void (*register_dissectors)(lumo_detection_module *m);
} lumo_plugin_descriptor;
typedef const lumo_plugin_descriptor *(*lumo_plugin_entry_fn)(void);

#define LUMO_MAX_PLUGINS 31
/* Plug-ins loaded, or minus the failures when any failed; -1 without a
 * readable directory. Call before finalisation. */
LUMO_API int lumo_load_plugins(lumo_detection_module *m, const char *dir);
LUMO_API int lumo_register_plugins(lumo_detection_module *m);
LUMO_API int lumo_unload_plugins(lumo_detection_module *m);

#ifdef __cplusplus
}
#endif

#endif
