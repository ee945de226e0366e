// Internal layout of the detection module and helpers shared by the engine's
// files. Nothing here is exported.
#pragma once

#include "lumo.h"

#define LUMO_HIDDEN __attribute__((visibility("hidden")))

typedef struct lumo_dn_node lumo_dn_node;

// Fixed-size bit set behind the per-protocol configuration sets. Bit b lives
// in word b / 32. Sets are changed while a module is configured and only read
// afterwards, so nothing here locks.
struct lumo_bitmask {
  uint16_t num_bits;
  uint16_t num_words;
  uint32_t *words;
};

LUMO_HIDDEN int lumo_bitmask_alloc(lumo_bitmask *b, uint16_t num_bits);
LUMO_HIDDEN void lumo_bitmask_free(lumo_bitmask *b);
LUMO_HIDDEN void lumo_bitmask_set(lumo_bitmask *b, uint16_t bit);
LUMO_HIDDEN void lumo_bitmask_clear(lumo_bitmask *b, uint16_t bit);
// -1 when the set has no words or the bit is out of range; else the bit's
// mask within its word (non-zero) when set, 0 when clear.
LUMO_HIDDEN int64_t lumo_bitmask_is_set(const lumo_bitmask *b, uint16_t bit);
LUMO_HIDDEN void lumo_bitmask_set_all(lumo_bitmask *b);
LUMO_HIDDEN void lumo_bitmask_reset(lumo_bitmask *b);

#define LUMO_NUM_RISK_BITS 61

// One field per knob of the knob table (config_table.cpp), in the table's
// field order; read by the engine and the dissectors after finalisation.
struct lumo_config {
  int packets_limit_per_flow;
  int tcp_ack_payload_heuristic;
  int fully_encrypted_heuristic;
  int track_payload;
  int libgcrypt_init;
  int guess_on_giveup;
  int compute_entropy;
  int address_cache_size;
  int fpc_enabled;
  int hostname_dns_check;
  int guess_ip_before_port;
  int use_client_ip_in_guess;
  int use_client_port_in_guess;
  int tcp_fingerprint_format;
  int tcp_fingerprint_enabled;
  int tcp_fingerprint_raw_enabled;
  int lumo_fingerprint_enabled;
  int lumo_server_fingerprint_enabled;
  int lumo_fingerprint_format;
  char filename_config[256];
  int log_level;
  struct {
    int size;
    int ttl;
    int scope;
  } lru[LUMO_NUM_LRU_CACHES];  // indexed by cache kind
  int http_req_content_type;
  int http_req_referer;
  int http_req_host;
  int http_req_username;
  int http_req_password;
  int http_resp_content_type;
  int http_resp_server;
  int tls_certificate_expire_in_x_days;
  int tls_app_blocks_tracking;
  int tls_heuristics;
  int tls_heuristics_max_packets;
  int tls_versions_supported;
  int tls_alpn_negotiated;
  int tls_cipher;
  int tls_sha1_fingerprint;
  int tls_cert_server_names;
  int tls_cert_validity;
  int tls_cert_issuer;
  int tls_cert_subject;
  int tls_browser;
  int tls_ja3s_fingerprint;
  int tls_ja4c_fingerprint;
  int tls_ja4r_fingerprint;
  int tls_ja_data;
  int tls_ja_ignore_ephemeral_extn;
  int tls_lumofp_ignore_sni_extn;
  int lumo_fingerprint_ignore_tcp_fp;
  int tls_subclassification;
  int tls_max_num_blocks_to_analyze;
  int tls_blocks_show_timing;
  int quic_subclassification;
  int smtp_tls_dissection;
  int imap_tls_dissection;
  int pop_tls_dissection;
  int ftp_tls_dissection;
  int sip_attribute_from;
  int sip_attribute_from_imsi;
  int sip_attribute_to;
  int sip_attribute_to_imsi;
  int ssh_hassh_fingerprint;
  int ssh_data;
  int stun_tls_dissection;
  int stun_max_packets_extra_dissection;
  int rtp_max_packets_extra_dissection;
  int stun_mapped_address;
  int stun_response_origin;
  int stun_other_address;
  int stun_relayed_address;
  int stun_peer_address;
  int bittorrent_hash;
  int ssdp_metadata;
  int ntp_metadata;
  int dns_subclassification;
  int dns_parse_response;
  int dns_max_packets_extra_dissection;
  int dns_custom_port;
  int http_parse_response;
  int http_subclassification;
  int http_dga_url;
  int ookla_aggressiveness;
  int powershell_aggressiveness;
  int zoom_max_packets_extra_dissection;
  int rtp_search_for_stun;
  int openvpn_heuristics;
  int openvpn_heuristics_num_msgs;
  int openvpn_subclassification_by_ip;
  int wireguard_subclassification_by_ip;
  lumo_bitmask proto_enable;
  lumo_bitmask proto_log;
  lumo_bitmask proto_ip_list_load;
  lumo_bitmask proto_monitoring;
  lumo_bitmask risk_enable;
  lumo_bitmask risk_info_enable;
  int flow_risk_lists_load;
  int risk_anonymous_subscriber_list_icloudprivaterelay_load;
  int risk_anonymous_subscriber_list_tor_load;
  int risk_crawler_bot_list_load;
};

LUMO_HIDDEN void lumo_free_config(lumo_config *cfg);

#define LUMO_MODULE_FINALIZED 0x01

// Process-wide LRU caches shared by the modules created with this context,
// one slot per cache kind; each cache carries its own lock.
struct lumo_global_context {
  lumo_lru_cache *lru[LUMO_NUM_LRU_CACHES];
};

// A pair of address trees: IPv4 (32 bits) and IPv6 (128 bits).
struct lumo_ptree {
  lumo_patricia_tree *v4;
  lumo_patricia_tree *v6;
};

// Trusted certificate issuers, newest first.
struct lumo_dn_node {
  char *dn;
  lumo_dn_node *next;
};

// Owned by the user who created it; used by one thread at a time. Every
// pointer is owned by the module unless marked otherwise.
struct lumo_detection_module {
  uint8_t flags;  // LUMO_MODULE_FINALIZED, set as the last finalisation step
  char custom_category_names[LUMO_NUM_CUSTOM_CATEGORIES][32];

  lumo_tree_node *tcp_port_tree;  // keys are owned nodes of the tree
  lumo_tree_node *udp_port_tree;
  uint32_t tcp_window_limit;

  uint32_t num_protocols;  // all defined ids; equals the highest id + 1 while ids have no gap
  uint32_t num_custom_protocols;
  uint32_t num_builtin_protocols;

  lumo_ac_automata *host_automa;          // pattern texts owned
  lumo_ac_automata *risky_domain_automa;  // pattern texts owned; made by the first list load
  lumo_ac_automata *tls_cert_automa;      // pattern texts are static
  lumo_ac_automata *host_risk_mask_automa;
  lumo_ac_automata *alpn_automa;

  lumo_str_hash *malicious_ja4;
  lumo_str_hash *malicious_sha1;
  lumo_str_hash *url_rules;
  lumo_dn_node *trusted_issuer_dns;

  lumo_ptree *ip_risk_mask;
  lumo_ptree *flow_risk;
  lumo_ptree *protocols_ptree;

  lumo_str_hash *category_hosts;         // active
  lumo_str_hash *category_hosts_shadow;  // filled by loaders until enabled
  lumo_patricia_tree *category_v4;
  lumo_patricia_tree *category_v4_shadow;
  lumo_patricia_tree *category_v6;
  lumo_patricia_tree *category_v6_shadow;
  uint8_t categories_loaded;

  lumo_global_context *global_ctx;  // not owned
  lumo_config cfg;
  // Depth of "filename.config" files being read, so that a file naming
  // itself ends instead of recursing.
  uint8_t config_file_depth;

  // Indexed by cache kind; a cache of scope 1 belongs to global_ctx.
  lumo_lru_cache *lru[LUMO_NUM_LRU_CACHES];

  // remap[i] is the user id of custom protocol num_builtin_protocols + i;
  // 0 ends the used part.
  uint16_t *user_id_remap;
  uint16_t user_id_remap_capacity;

  lumo_proto_entry *protos;  // indexed by id, zeroed beyond the defined ones
  uint16_t protos_capacity;

  lumo_packet_struct packet;
  uint16_t payload_limit;

  lumo_str_hash *ja4_rules;
  lumo_str_hash *fingerprint_rules;
  lumo_str_hash *public_suffixes;

  lumo_address_cache *address_cache;
  lumo_filter *dns_filter;       // current generation
  lumo_filter *dns_filter_prev;  // previous generation

  void *user_data;  // the caller's
};

// Built-in table (protocol_table.cpp).
struct lumo_builtin_proto {
  uint16_t id;
  const char *name;
  uint8_t clear_text;
  uint8_t is_app;
  uint8_t flag4;
  uint16_t category;
  uint8_t breed;
  uint8_t qoe_class;
  // 1: defined by the protocol definitions; 0: named only by the host tables.
  uint8_t code_defined;
  uint16_t tcp[5][2];
  uint16_t udp[5][2];
};
// Rows in definition order: the code-defined protocols first, then those
// named only by the host tables.
extern const lumo_builtin_proto lumo_builtin_protos[LUMO_MAX_SUPPORTED_PROTOCOLS] LUMO_HIDDEN;
extern const char *const lumo_category_names[LUMO_NUM_CATEGORIES] LUMO_HIDDEN;

// Registry steps of module creation (protocols.cpp).
LUMO_HIDDEN int lumo_init_protocol_defaults(lumo_detection_module *m);
LUMO_HIDDEN int lumo_init_host_defaults(lumo_detection_module *m);
// Name by id after the user-id remap; "Unknown" for an unknown id.
LUMO_HIDDEN const char *lumo_proto_name_by_id(lumo_detection_module *m, uint16_t id);
LUMO_HIDDEN const char *lumo_breed_name(uint32_t breed);
LUMO_HIDDEN void lumo_free_protocols(lumo_detection_module *m);

// Risk descriptions for ids 1 to 60 (risks.cpp).
#define LUMO_MAX_RISK 60
LUMO_HIDDEN const char *lumo_risk_description_text(unsigned int id);
// Name of a risk in configuration keys ("xss", "sql", ...); "" beyond 60.
LUMO_HIDDEN const char *lumo_risk_short_name(unsigned int id);

// X-gram bit sets of the DGA check (xgrams.cpp): built once per process by
// the first module creation; bit v set when the x-gram of value v is listed.
enum { LUMO_XGRAM_COMMON_BIGRAMS, LUMO_XGRAM_IMPOSSIBLE_BIGRAMS, LUMO_XGRAM_COMMON_TRIGRAMS };
LUMO_HIDDEN void lumo_xgrams_build(void);
LUMO_HIDDEN const uint32_t *lumo_xgram_set(int which);

// Automaton internals the engine's other files use (ac_automata.cpp).
LUMO_HIDDEN bool lumo_ac_automata_is_open(const lumo_ac_automata *ac);
// Calls fn for every pattern added to the automaton (not those copied in
// from suffixes by finalisation).
LUMO_HIDDEN void lumo_ac_automata_for_each_pattern(lumo_ac_automata *ac,
                                                   void (*fn)(const lumo_ac_pattern *, void *), void *user);

// Appends bytes unchanged, growing by the serializer's rule (serializer.cpp).
LUMO_HIDDEN int lumo_serializer_append_raw(lumo_serializer *s, const void *bytes, uint32_t length);

// Releases what a flow owns, not the flow itself (flow.cpp).
LUMO_HIDDEN void lumo_free_flow_data(lumo_flow_struct *flow);
