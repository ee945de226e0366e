// Internal layout of the detection module and helpers shared by the engine's
// files. Nothing here is exported.
#pragma once

#include <ctype.h>

#include "lumo.h"

#define LUMO_HIDDEN __attribute__((visibility("hidden")))

typedef struct lumo_dn_node lumo_dn_node;
typedef struct lumo_tls_block lumo_tls_block;
typedef struct lumo_tls_block_rule lumo_tls_block_rule;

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
// lumo_bitmask_is_set(b, bit) > 0, inline: the dispatcher asks it for every
// dissector of every packet.
inline bool lumo_bitmask_test(const lumo_bitmask *b, uint16_t bit) {
  return b->words && bit < b->num_bits && (b->words[bit / 32] & (1u << (bit % 32)));
}
LUMO_HIDDEN void lumo_bitmask_set_all(lumo_bitmask *b);
LUMO_HIDDEN void lumo_bitmask_reset(lumo_bitmask *b);

// tolower() of the current locale for bytes of a loop: the table is read
// once, where a libc call per byte cost more than the loop's own work.
struct lumo_lower_map {
#if defined(__GLIBC__)
  const int32_t *table = *__ctype_tolower_loc();
  int operator()(unsigned char c) const { return table[c]; }
#else
  int operator()(unsigned char c) const { return tolower(c); }
#endif
};

// isalpha() and isupper() of the current locale, read the same way.
struct lumo_class_map {
#if defined(__GLIBC__)
  const unsigned short *table = *__ctype_b_loc();
  bool alpha(unsigned char c) const { return table[c] & _ISalpha; }
  bool upper(unsigned char c) const { return table[c] & _ISupper; }
#else
  bool alpha(unsigned char c) const { return isalpha(c); }
  bool upper(unsigned char c) const { return isupper(c); }
#endif
};

// Dotted-decimal text of 4 address bytes in network order, as inet_ntop
// writes it, into out (at least 16 bytes); returns out.
inline char *lumo_ipv4_text(const void *address, char *out) {
  const auto *a = static_cast<const unsigned char *>(address);
  char *p = out;
  for (int i = 0; i < 4; i++) {
    unsigned v = a[i];
    if (i) *p++ = '.';
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p = '\0';
  return out;
}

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

// One TLS record or handshake message of a flow, as the TLS dissector
// records it: type index, length (negative towards the initiator), flags
// (bit 0 the direction bit), milliseconds since the previous block.
struct lumo_tls_block {
  uint8_t type;
  int16_t length;
  uint8_t flags;
  uint16_t time;
};

// A fingerprint rule's block vector and the protocol it names.
struct lumo_tls_block_rule {
  lumo_tls_block_rule *next;  // the module's chain of rules it owns
  uint16_t protocol_id;
  uint16_t count;
  lumo_tls_block blocks[];
};

// A port of a default-port tree: its protocol and the node's flags.
struct lumo_port_slot {
  uint16_t protocol_id;
  uint8_t flags;
  uint8_t present;
};

// Every port of a tree: a bit per port says whether it has a slot, so that
// the ephemeral ports of most clients are answered from 8 KiB that stay in
// cache rather than from the 256 KiB of slots.
struct lumo_port_index {
  uint64_t present[65536 / 64];
  lumo_port_slot slot[65536];
};

// Owned by the user who created it; used by one thread at a time. Every
// pointer is owned by the module unless marked otherwise.
struct lumo_detection_module {
  uint8_t flags;  // LUMO_MODULE_FINALIZED, set as the last finalisation step
  char custom_category_names[LUMO_NUM_CUSTOM_CATEGORIES][32];

  lumo_tree_node *tcp_port_tree;  // keys are owned nodes of the tree
  lumo_tree_node *udp_port_tree;
  // Dense copies of the finished port trees, so that a flow's port guess is
  // a load or two instead of a tree walk; null when they could not be
  // allocated, and the trees answer.
  lumo_port_index *tcp_port_index;
  lumo_port_index *udp_port_index;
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
  lumo_str_hash *tcp_fingerprints;  // fingerprint text -> operating-system id

  lumo_address_cache *address_cache;
  // Finished TINC handshakes (initiator, responder, responder port), made by
  // the TINC dissector on first use.
  lumo_key_cache *tinc_cache;
  lumo_filter *dns_filter;       // current generation
  lumo_filter *dns_filter_prev;  // previous generation

  void *user_data;  // the caller's

  // Block vectors of "ja4:" and "lumofp:" rules, owned here; the rule tables
  // list them as objects.
  lumo_tls_block_rule *tls_block_rules;

  // Dissectors (dispatch.cpp). The table holds LUMO_MAX_DISSECTORS entries
  // while the init functions register and count + 1 afterwards; the four
  // dispatch lists are copies in one block, indexed by lumo_dispatch_list.
  lumo_dissector_entry *dissectors;
  uint32_t dissector_count;
  uint32_t dissector_count_frozen;
  uint32_t current_dissector_idx;
  lumo_dissector_entry *dispatch_block;
  lumo_dissector_entry *dispatch[4];
  uint32_t dispatch_len[4];
  // Bit per protocol id: a dissector is bound to it (the entry's index alone
  // cannot tell, since the first dissector has index 0).
  lumo_bitmask dissector_bound;

  // Dissector plug-ins, in load order; closed at release.
  uint32_t plugin_count;
  struct {
    void *handle;
    const lumo_plugin_descriptor *descriptor;
  } plugins[LUMO_MAX_PLUGINS];

  // The packet's bytes as the mail dissectors read them (whole_lines.cpp),
  // made once per packet (LUMO_PACKET_WHOLE_LINES). The scratch holds a held
  // line and the segment after it; made on first use, owned here.
  const uint8_t *whole_lines;
  uint32_t whole_lines_length;
  uint8_t *whole_lines_scratch;
  // Whether bytes before them were passed over after a break; whether the
  // segment's first byte goes on with the line its side's last bytes ended
  // inside.
  uint8_t whole_lines_skipped;
  uint8_t whole_lines_goes_on;

  // The secret point at which TCP tracking evaluates a segment's digest
  // (tcp_tracking.cpp): drawn at creation, so no sender can choose other
  // bytes that pass for the ones it repeats.
  uint64_t tcp_digest_key;
  // Where the new bytes of the packet's TCP segment start, for the digest
  // lumo_tcp_keep_segment takes of them; UINT16_MAX: none, or taken.
  uint16_t tcp_new_from;

  uint64_t current_time_ms;  // of the packet being processed
  // Monotonic milliseconds of the last rate-limited diagnostic of each kind.
  uint64_t last_diagnostic_ms[2];
};

// Dispatch lists by transport and payload.
enum lumo_dispatch_list {
  LUMO_LIST_TCP_NO_PAYLOAD = 0,
  LUMO_LIST_TCP_PAYLOAD = 1,
  LUMO_LIST_UDP = 2,
  LUMO_LIST_OTHER = 3,
};

// Kinds of the rate-limited diagnostics of the per-packet path.
enum { LUMO_DIAG_MONITORING_UPDATE = 0, LUMO_DIAG_ALREADY_CLASSIFIED = 1 };
// True when a diagnostic of that kind may be printed now: "log.level" 1 or
// more and none printed in the last second.
LUMO_HIDDEN bool lumo_diagnostic_allowed(lumo_detection_module *m, int kind);

// LRU cache kinds.
enum {
  LUMO_LRU_OOKLA = 0,
  LUMO_LRU_BITTORRENT = 1,
  LUMO_LRU_STUN = 2,
  LUMO_LRU_TLS_CERT = 3,
  LUMO_LRU_MINING = 4,
  LUMO_LRU_MSTEAMS = 5,
  LUMO_LRU_FPC_DNS = 6,
  LUMO_LRU_SIGNAL = 7,
};

// Finalisation steps that live beside their data.
// Host patterns, certificate names and host risk names of the built-in
// tables (host_tables.cpp).
LUMO_HIDDEN void lumo_check_builtin_host_tables(void);
LUMO_HIDDEN void lumo_add_builtin_host_patterns(lumo_detection_module *m);
LUMO_HIDDEN void lumo_add_builtin_cert_names(lumo_detection_module *m);
LUMO_HIDDEN void lumo_add_builtin_host_risk_masks(lumo_detection_module *m);
// Registration, list building (dispatch.cpp); -1 when out of memory.
LUMO_HIDDEN int lumo_init_dissectors(lumo_detection_module *m);
LUMO_HIDDEN void lumo_free_dissectors(lumo_detection_module *m);
// Default ports into the port trees, built-in address lists (ip_match.cpp).
LUMO_HIDDEN void lumo_add_default_ports(lumo_detection_module *m);
LUMO_HIDDEN void lumo_load_builtin_ip_lists(lumo_detection_module *m);
LUMO_HIDDEN void lumo_load_builtin_flow_risk_lists(lumo_detection_module *m);
LUMO_HIDDEN void lumo_free_port_trees(lumo_detection_module *m);
// Inserts a prefix into a protocol tree with {id, port}: the first free slot,
// else the chained list. 0, or -1 when out of memory.
LUMO_HIDDEN int lumo_ptree_add_protocol(lumo_patricia_tree *tree, lumo_prefix *prefix,
                                        uint16_t protocol_id, uint16_t port);
// The node of a prefix text "ADDR[/BITS]" (IPv4 or IPv6; bits default to the
// whole address) in a pair of trees, made when absent. Null for a text that
// is no prefix (*parse_rc -1, or inet_pton's result) or out of memory.
LUMO_HIDDEN lumo_patricia_node *lumo_ptree_node_of_text(lumo_ptree *trees, const char *text, bool *v6,
                                                        int *parse_rc);
// An address with an optional prefix length, "[v6]/n" or "v4/n" (categories.cpp):
// the address in network order, the bits (whole address by default) and the
// family. False for text of more than 127 characters or that is no such prefix.
LUMO_HIDDEN bool lumo_parse_address_prefix(const char *text, uint8_t addr[16], int *bits, bool *v6);
// Frees a protocol tree node's chained pairs (patricia free callback).
LUMO_HIDDEN void lumo_free_protocol_chain(void *data);
// Ranges into a port tree, flagged; reports failures on standard output.
LUMO_HIDDEN void lumo_add_ports_to_tree(lumo_tree_node **tree, uint16_t protocol_id, uint8_t flags,
                                        uint16_t low, uint16_t high);

// The built-in dissector order (dissector_table.cpp): name and init function,
// null until the dissector exists.
struct lumo_builtin_dissector {
  const char *name;
  void (*init)(lumo_detection_module *m);
};
extern const lumo_builtin_dissector lumo_builtin_dissectors[] LUMO_HIDDEN;
extern const uint32_t lumo_num_builtin_dissectors LUMO_HIDDEN;

// Packet parse (detection.cpp): false when the packet is refused. wire_length
// is the packet's length on the wire from the IP header on, as the caller's
// capture record gives it (length when it does not say).
LUMO_HIDDEN bool lumo_init_packet(lumo_detection_module *m, lumo_flow_struct *flow,
                                  const uint8_t *packet, uint16_t length, uint32_t wire_length);
// A secret point for the digests of TCP segments (tcp_tracking.cpp).
LUMO_HIDDEN uint64_t lumo_tcp_digest_key();
// Keeps a digest of the packet's TCP segment's new bytes, so that a repeat
// of them is told the same or not (tcp_tracking.cpp); the line reader calls
// it for the segments it reads, once a packet.
LUMO_HIDDEN void lumo_tcp_keep_segment(lumo_detection_module *m, lumo_flow_struct *flow);
// A packet of a flow whose inspection is over (tcp_tracking.cpp): the first
// one from a side that had sent nothing withdraws the one-way risk (46) the
// closing checks gave, which judged the flow before that side spoke.
LUMO_HIDDEN void lumo_track_settled_packet(lumo_detection_module *m, lumo_flow_struct *flow);
// Guesses of the flow's first packet and the category by address.
LUMO_HIDDEN uint16_t lumo_guess_protocol_by_ip(lumo_detection_module *m, const lumo_flow_struct *flow);

// SYN fingerprint of the flow and the built-in fingerprint rows
// (tcp_fingerprint.cpp).
LUMO_HIDDEN void lumo_compute_tcp_fingerprint(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_HIDDEN int lumo_load_default_tcp_fingerprints(lumo_detection_module *m);
// HTTP request state the line parser consults: a request sent, no response
// status yet; and the flag that a payload held a line end.
LUMO_HIDDEN bool lumo_http_awaiting_response(const lumo_flow_struct *flow);
// Whether HTTP follows the flow's requests for credentials: its own cap of
// the requesting side's packets ends that, not the flow's packet limit.
LUMO_HIDDEN bool lumo_http_follows_requests(const lumo_flow_struct *flow);
LUMO_HIDDEN void lumo_http_note_crlf(lumo_flow_struct *flow);
LUMO_HIDDEN void lumo_stun_packet_reset(void *record);
// fopen for reading; prints "Unable to open file PATH [ERROR]" on failure.
LUMO_HIDDEN FILE *lumo_open_list_file(const char *path);
// Reads one line of at most size - 1 characters with its newline. A longer
// line is consumed whole and flagged, so that no piece of it is ever taken
// for a line of its own. False at end of file.
LUMO_HIDDEN bool lumo_read_bounded_line(FILE *in, char *line, size_t size, bool *too_long);
LUMO_HIDDEN void lumo_strip_line_end(char *line);
// Runs each(line, number) over the lines of a list file that are not
// comments, line end removed; a line that is too short or does not fit the
// buffer is reported and counts as bad. each() answers 1 loaded, 0 ignored,
// -1 bad. Lines loaded, or minus the bad ones when there were any.
template <size_t N, class Each>
int lumo_load_counted_lines(FILE *in, char (&line)[N], Each each) {
  bool too_long;
  unsigned number = 0;
  int loaded = 0, bad = 0;
  while (lumo_read_bounded_line(in, line, N, &too_long)) {
    number++;
    if (line[0] == '#') continue;
    size_t len = strlen(line);
    if (too_long || len >= N - 1 || len < 2) {
      printf("[LUMO] Failed to read file line #%u, line too short/long\n", number);
      bad++;
      continue;
    }
    lumo_strip_line_end(line);
    int rc = each(line, number);
    if (rc > 0) loaded++;
    if (rc < 0) bad++;
  }
  return bad ? -bad : loaded;
}
// Calls each(line) for every line of the list file at path that is not a
// comment, with its line end removed; a line that does not fit the buffer is
// reported and skipped whole. The count of lines each() accepted, or -1 when
// the file cannot be opened.
template <size_t N, class Each>
int lumo_for_each_list_line(const char *path, char (&line)[N], Each each) {
  FILE *in = lumo_open_list_file(path);
  if (!in) return -1;
  bool too_long;
  unsigned number = 0;
  int added = 0;
  while (lumo_read_bounded_line(in, line, N, &too_long)) {
    number++;
    if (too_long) {
      printf("[LUMO] Line #%u of %s is over %zu characters: skipped\n", number, path, N - 1);
      continue;
    }
    if (strlen(line) < 2 || line[0] == '#') continue;
    lumo_strip_line_end(line);
    if (line[0] && each(line)) added++;
  }
  fclose(in);
  return added;
}
// The ID of a list file named "ID_anything.list" when it is 1 to max, else 0.
LUMO_HIDDEN uint32_t lumo_list_file_id(const char *name, uint32_t max);
// Loads every "ID_anything.list" file of a directory (ID 1 to max) with load;
// a file that fails is reported. Files loaded, or minus the failures when any
// failed; -1 when the directory cannot be read.
LUMO_HIDDEN int lumo_load_list_dir(lumo_detection_module *m, const char *dir, uint32_t max,
                                   int (*load)(lumo_detection_module *, const char *, uint32_t));
LUMO_HIDDEN void lumo_free_tls_block_rules(lumo_detection_module *m);
LUMO_HIDDEN void lumo_str_hash_reset_stats(lumo_str_hash *table);
// Number of labels of a host pattern, 0 for a malformed one (host_match.cpp).
LUMO_HIDDEN uint32_t lumo_host_pattern_level(const char *pattern);

// Whether the SSH dissector saw a server banner on the flow.
LUMO_HIDDEN bool lumo_ssh_banner_seen(const lumo_flow_struct *flow);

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
// The bit of an n-gram of ASCII letters (either case) in a set of
// lumo_xgram_set(); 0 for any other byte.
inline int lumo_xgram_test(const uint32_t *set, const char *text, int n) {
  uint32_t value = 0;
  for (int k = 0; k < n; k++) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if (c < 'a' || c > 'z') return 0;
    value = value * 26 + (c - 'a');
  }
  return (set[value / 32] >> (value % 32)) & 1;
}
// lumo_is_vowel_class, inline for per-letter loops.
inline bool lumo_vowel_class(int c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'y';
}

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

// What the TLS dissector knows of a flow for its flow fingerprint; every
// pointer borrowed from the flow. False while the flow holds no TLS state.
struct lumo_flow_fp_inputs {
  const char *client_fingerprint;  // TLS client application fingerprint, or null
  const lumo_tls_block *blocks;    // recorded blocks, in order
  uint32_t num_blocks;
  const uint8_t *cert_sha1;        // 20 bytes, or null
  const char *ja3s;                // or null
  uint16_t tls_master;             // the TLS-family protocol by port, 0 unknown
};
LUMO_HIDDEN bool lumo_flow_fp_inputs_of(const lumo_flow_struct *flow, lumo_flow_fp_inputs *in);
