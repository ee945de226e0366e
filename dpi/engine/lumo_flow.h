/* lumo: the per-flow record and the current-packet record.
 *
 * Included by lumo.h; shared by the engine and every dissector. The generic
 * part of lumo_flow_struct keeps its field order; the per-protocol areas at
 * its end grow with the dissectors. Users never rely on its size at compile
 * time: they allocate lumo_detection_get_sizeof_lumo_flow_struct() bytes,
 * zeroed, per flow.
 */
#ifndef LUMO_FLOW_H
#define LUMO_FLOW_H

#include <stdint.h>

#include "flow_state/media.h"
#include "flow_state/voice.h"
#include "flow_state/streaming.h"
#include "flow_state/datastores.h"
#include "flow_state/middleware.h"
#include "flow_state/games.h"
#include "flow_state/industrial.h"
#include "flow_state/tunnels.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lumo_detection_module lumo_detection_module;

/* A slice of the current packet's payload; never NUL-terminated. */
typedef struct lumo_line {
  const uint8_t *ptr;
  uint16_t len;
} lumo_line;

/* Supplied by the caller with a packet. */
typedef struct lumo_flow_input_info {
  /* 0 unknown, 1 from the initiator, 2 towards it; the engine writes its own
   * judgement back when the caller leaves 0. */
  uint8_t direction_hint;
  /* Non-zero: the caller tracks the TCP handshake; 1 at the first packet
   * marks all three handshake steps as seen. */
  uint8_t handshake_seen;
} lumo_flow_input_info;

#define LUMO_MAX_PACKET_LINES 64

/* The module's record of the packet being processed. Valid only during the
 * call that processes the packet; dissectors never keep pointers into it. */
typedef struct lumo_packet_struct {
  const uint8_t *ipv4_header;
  const uint8_t *ipv6_header;
  const uint8_t *tcp_header;
  const uint8_t *udp_header;
  const uint8_t *payload;
  uint64_t time_ms;
  lumo_line lines[LUMO_MAX_PACKET_LINES];
  /* Header-line slots, values without name and surrounding blanks. */
  lumo_line host_line;
  lumo_line forwarded_line;
  lumo_line referer_line;
  lumo_line content_line;
  lumo_line content_disposition_line;
  lumo_line accept_line;
  lumo_line authorization_line;
  lumo_line user_agent_line;
  lumo_line url_line;
  lumo_line origin_line;
  lumo_line server_line;
  lumo_line method_line;
  lumo_line upgrade_line;
  lumo_line response_line;
  lumo_line bootid_line;
  lumo_line usn_line;
  lumo_line cache_control_line;
  lumo_line location_line;
  lumo_line securelocation_line;
  lumo_line nt_line;
  lumo_line nts_line;
  lumo_line man_line;
  lumo_line mx_line;
  lumo_line st_line;
  uint16_t l3_length;
  uint16_t payload_length;
  uint16_t line_count;
  uint16_t blank_line_offset;
  uint8_t is_retransmission;
  /* Bit 0 lines parsed, bit 1 direction (0 or 1), bit 2 empty line found,
   * bit 3 the mail dissectors' whole lines made. */
  uint8_t packet_flags;
  /* Where a TCP segment lies in its direction's byte stream (LUMO_TCP_*). */
  uint8_t tcp_order;
  /* The TCP segment starts where its direction's last one ended, and no
   * segment of its direction hidden from the dissectors since broke its
   * bytes (whatever the other direction's acknowledgements show). */
  uint8_t tcp_follows;
  /* The TCP segment starts at its direction's first byte after the SYN. */
  uint8_t tcp_side_start;
  /* Payload bytes the capture cut off the record's end (the caller's length
   * on the wire past the captured bytes); the TCP segment counts them. */
  uint16_t payload_cut;
  lumo_flow_input_info *input_info;
} lumo_packet_struct;

#define LUMO_PACKET_LINES_PARSED 0x01
#define LUMO_PACKET_DIRECTION 0x02
#define LUMO_PACKET_BLANK_LINE 0x04
#define LUMO_PACKET_WHOLE_LINES 0x08

/* tcp_order: no reference yet (the flow's first segments, after a reset, not
 * TCP); the segment starts where its direction's last one ended and
 * acknowledges nothing the flow has not shown of the other direction; all its
 * bytes were seen before and the receiver had acknowledged them (a
 * retransmission: the receiver keeps the copy it had); anything else (bytes
 * lost before it, a partial overlap, it acknowledges bytes the capture
 * missed, or a segment the dissectors were not shown did one of these since
 * the last one they were); all its bytes were seen before but not yet
 * acknowledged (which copy the receiver keeps is not known). */
#define LUMO_TCP_ORDER_UNKNOWN 0
#define LUMO_TCP_ORDER_NEXT 1
#define LUMO_TCP_ORDER_SEEN 2
#define LUMO_TCP_ORDER_GAP 3
#define LUMO_TCP_ORDER_REPEAT 4

enum lumo_flow_state {
  LUMO_FLOW_INSPECTING = 0,
  LUMO_FLOW_CLASSIFIED = 1,
  LUMO_FLOW_MONITORING = 2,
  LUMO_FLOW_FINISHED = 3,
};

/* flow_flags bits */
#define LUMO_FLOW_GUESSES_DONE 0x01
#define LUMO_FLOW_ORIENTED 0x02
#define LUMO_FLOW_INITIATOR_DIRECTION 0x04
/* A packet came from the server's address: an IPv6 flow with equal ports
 * has every packet in direction 1, so only this tells that the server spoke. */
#define LUMO_FLOW_SERVER_SPOKE 0x08
#define LUMO_FLOW_IPV6 0x10
#define LUMO_FLOW_FULLY_ENCRYPTED 0x20
#define LUMO_FLOW_ENTROPY_DONE 0x40
#define LUMO_FLOW_GIVEUP_CLASSIFIED 0x80

#define LUMO_MAX_RISK_INFOS 8
/* Room for the exclusion bits of every dissector index (32 per word). */
#define LUMO_MAX_DISSECTORS 288
#define LUMO_DISSECTOR_WORDS (LUMO_MAX_DISSECTORS / 32)
#define LUMO_PROTOCOL_STACK_SIZE 8
#define LUMO_FLOW_COUNTER_LIMIT 65000

typedef struct lumo_risk_info_entry {
  uint32_t id;
  char *text; /* owned */
} lumo_risk_info_entry;

/* A per-direction reassembly record of the TLS dissector: the record and both
 * buffers are owned by the flow. */
typedef struct lumo_tls_reassembly {
  uint8_t *data;
  uint8_t *spare;
  uint32_t size;
  uint32_t used;
  uint32_t next_seq;
} lumo_tls_reassembly;

/* The last segments of new text a direction sent that a line reader read,
 * kept to tell a repeat of the same bytes from one with other bytes
 * (tcp_tracking.cpp). */
#define LUMO_TCP_SENT_KEPT 4
typedef struct lumo_tcp_sent {
  uint64_t digest; /* of the bytes captured, keyed by the module */
  uint32_t seq;
  uint16_t length; /* bytes captured; 0: no segment */
  uint8_t cut;     /* the capture cut bytes off its end: they are not known */
} lumo_tcp_sent;

typedef struct lumo_flow_tcp_area {
  uint64_t syn_time_ms;
  uint64_t synack_time_ms;
  uint64_t first_ack_time_ms;
  uint32_t next_seq[2];
  /* By direction: the furthest acknowledgement the other side sent of it. */
  uint32_t acked[2];
  uint16_t last_payload_length;
  uint8_t tcp_flags_seen[2];
  uint8_t handshake : 3; /* bit 0 SYN, bit 1 SYN+ACK after it, bit 2 ACK after both */
  /* Bit d: next_seq[d] holds a sequence number, bit 2 + d: acked[d] does
   * (every value, 0 too, is a sequence number). */
  uint8_t seq_known : 4;
  /* A packet dissectors are not shown (a segment marked retransmitted, a
   * bare acknowledgement) broke the bytes: the next segment they are shown
   * is told so. */
  uint8_t unshown_break : 1;
  /* Bit d: direction d has sent a segment with payload; a segment of
   * direction d hidden from the dissectors broke its own bytes; direction d's
   * first payload bytes after its SYN were lost (its first segment seen
   * starts past them). */
  uint8_t data_seen : 2;
  uint8_t unshown_own_break : 2;
  uint8_t start_lost : 2;
  /* By direction: its segments kept, and the slot the next one takes. */
  uint8_t sent_next[2];
  lumo_tcp_sent sent[2][LUMO_TCP_SENT_KEPT];
  /* SYN fingerprint; the three texts are owned. */
  char *tcp_fingerprint;
  char *tcp_fingerprint_raw;
  char *flow_fingerprint;
  uint32_t tcp_fingerprint_os;
  uint16_t tcp_mss;
  uint8_t tcp_fastopen;
} lumo_flow_tcp_area;

typedef struct lumo_flow_udp_area {
  void *owned[2]; /* released with the flow */
} lumo_flow_udp_area;

/* Release callback record: only its first member is called. */
typedef struct lumo_flow_release_hook {
  void (*release)(uint64_t value);
} lumo_flow_release_hook;

#define LUMO_FLOW_OWNED_STRINGS 15

/* Web dissectors' per-flow state. Each area belongs to one dissector and is
 * written before classification, so the areas never overlap; every pointer is
 * owned and released with the flow whatever it was classified as. */
typedef struct lumo_http_flow_state {
  uint32_t method;
  uint16_t response_status_code;
  uint8_t request_version;
  /* bit 0 WebSocket upgraded, 1 CRLF seen, 2 form scan armed, 3 form body,
   * 4 request headers coming, 5 requests seen from a side, 6 it is packet
   * direction 1, 7 a request's credentials were read (they stand) */
  uint8_t http_flags;
  uint8_t http_state; /* bits 0-2 direction state, 3-4 transactions */
  char *url;
  char *content_type;
  char *request_content_type;
  char *server;
  char *referer;
  char *host;
  char *detected_os;
  char *nat_ip;
  char *filename;
  char *username;
  char *password;
  /* The requests of the side that sends them, followed byte by byte while
   * every byte comes in order (http_requests.cpp): where that side's next
   * byte is due, what it is (req_phase, 0: not followed), the bytes of a
   * body or chunk still to come, the request's own framing lines
   * (req_flags), and by direction where the other side's last answer
   * acknowledged its bytes (answered_known bit d). req_held is owned: a
   * line cut by a segment's end and a form body being gathered;
   * req_body_seq: where the body being read began. */
  uint64_t req_left;
  uint32_t req_seq;
  uint32_t req_body_seq;
  uint32_t answered_seq[2];
  struct lumo_http_held *req_held;
  uint8_t req_phase;
  uint8_t req_dir;
  uint8_t req_flags;
  uint8_t answered_known;
} lumo_http_flow_state;

typedef struct lumo_tls_flow_state {
  void *heuristic_state;
  void *blocks; /* lumo_tls_block[max_num_blocks_to_analyze] */
  uint64_t last_block_time;
  uint32_t next_seq[2]; /* by packet direction: where the next TCP segment starts */
  uint8_t next_seq_known; /* bit d: next_seq[d] is known */
  uint8_t appdata_seen[2];
  uint8_t num_blocks;
  uint8_t hello_state;
  uint8_t tls_flags;
  uint16_t version;
  uint16_t cipher;
  uint32_t unsafe_cipher;
  char *advertised_alpns;
  char *negotiated_alpn;
  char *tls_supported_versions;
  char *ja4_r;
  char *server_app_fingerprint;
  void *client_data;
  void *server_data;
  char ja3s[33];
  char ja4[37];
  char client_app_fingerprint[37];
  char tlsfp[50];
  uint32_t notbefore;
  uint32_t notafter;
  char *issuerDN;
  char *subjectDN;
  char *server_names;
  uint16_t server_names_len;
  uint8_t sha1_fingerprint[20];
} lumo_tls_flow_state;

typedef struct lumo_quic_flow_state {
  uint32_t quic_version;
  uint8_t dcid[20];
  uint8_t dcid_len;
  uint8_t quic_flags; /* bits 3-4 short-header count, 5 0-RTT seen, 6 version negotiation seen */
  uint8_t short_dcid[8];
  uint8_t short_last;
  uint8_t keys_ready; /* the client Initial keys below belong to dcid and quic_version */
  uint8_t key[16];
  uint8_t iv[12];
  uint8_t hp[16];
  uint8_t *crypto_buffer;
  uint8_t *crypto_bitmap;
  uint32_t crypto_max;
} lumo_quic_flow_state;

/* Naming dissectors (DNS, mDNS, LLMNR, NetBIOS, TFTP, NAT-PMP). What they
 * keep once a flow is classified lives in the shared protocol area; what they
 * need before (the TCP reassembly of DNS, the TFTP block numbers) in a
 * disjoint area. The reassembly buffers are owned and released with the
 * flow, whatever it became. */
#define LUMO_DNS_MAX_ADDRS 8
typedef struct lumo_dns_tcp_buffers lumo_dns_tcp_buffers;
typedef struct lumo_dns_flow_state {
  uint8_t num_queries;
  uint8_t num_answers; /* answer + authority + additional counts, 8-bit sum */
  uint8_t reply_code;
  uint8_t rsp_addr_count;
  uint8_t dns_flags; /* bit 0 the last message was a query, bit 1 query_type set */
  uint16_t transaction_id;
  uint16_t query_type;
  uint16_t rsp_type;
  uint16_t edns_udp_size;
  uint8_t rsp_addr_is_v6[LUMO_DNS_MAX_ADDRS];
  uint8_t rsp_addr[LUMO_DNS_MAX_ADDRS][16]; /* IPv4 in the first 4 bytes */
  uint32_t rsp_addr_ttl[LUMO_DNS_MAX_ADDRS];
  uint8_t nsid_site[3];
  char ptr_name[64];
} lumo_dns_flow_state;

typedef struct lumo_tftp_flow_state {
  char filename[128];
} lumo_tftp_flow_state;

typedef struct lumo_natpmp_flow_state {
  uint16_t result;
  uint16_t internal_port;
  uint16_t external_port;
  uint32_t external_address; /* network order */
} lumo_natpmp_flow_state;

typedef struct lumo_naming_flow_state {
  lumo_dns_tcp_buffers *dns_tcp;
  uint16_t tftp_last_data_block;
  uint16_t tftp_last_ack_block;
  uint8_t tftp_sequence_packets; /* 0 to 3 */
} lumo_naming_flow_state;
/* Address-assignment, time and monitoring metadata (network-service
 * dissectors). Written only once the flow is classified as the protocol, so
 * they share the protocol area. */
typedef struct lumo_dhcp_flow_meta {
  char options[48];     /* decimal option codes of the request, ',' between */
  char fingerprint[48]; /* the codes option 55 asks for */
  char class_ident[48]; /* option 60 */
} lumo_dhcp_flow_meta;

typedef struct lumo_ntp_header_meta {
  uint8_t leap_indicator : 2;
  uint8_t version : 3;
  uint8_t mode : 3;
  uint8_t stratum;
  int8_t poll;
  int8_t precision;
  float root_delay;
  float root_dispersion;
  char ref_id[20];
  uint64_t ref_time; /* the wire's 8 bytes as they lie */
  uint64_t org_time;
  uint64_t rec_time;
  uint64_t trans_time;
} lumo_ntp_header_meta;

typedef struct lumo_ntp_flow_meta {
  lumo_ntp_header_meta header[2];
  uint8_t slot;
} lumo_ntp_flow_meta;

typedef struct lumo_snmp_flow_meta {
  uint8_t version;
  uint8_t primitive;
  uint8_t error_status;
} lumo_snmp_flow_meta;
/* Mail, file-transfer, SSH and Kerberos dissectors' per-flow state. The
 * credential texts are shared by the IMAP, POP, SMTP and FTP control
 * dissectors; every other area belongs to one dissector. Owned pointers are
 * released with the flow whatever it was classified as. */
typedef struct lumo_credentials_flow_state {
  char username[32]; /* at most 31 characters; non-empty means captured */
  char password[16]; /* at most 15 characters */
  uint8_t auth_failed;
  uint8_t imap_stage : 3; /* recognised IMAP lines, stops at 7 */
  uint8_t starttls : 1;   /* IMAP STARTTLS or POP STLS asked for */
  uint8_t pop_replies : 2;
  uint8_t ftp_command : 2; /* 0 none pending, else 1 + direction of the command */
  uint8_t ftp_flags;       /* bit 0 AUTH, 1 and 3 error reply, 2 TLS accepted */
  uint8_t smtp_auth;       /* bit 0 in progress, 1 PLAIN read and unanswered, 2 STARTTLS asked, 3 over */
  uint16_t pop_commands;
  uint16_t smtp_lines;
  uint16_t imap_tag;  /* hash of the tag of the login awaiting its answer */
  uint16_t imap_command_tag; /* hash of the tag of the client's last IMAP command */
  /* bit 0 login awaiting its answer, 1 SASL PLAIN response expected, 2 the
   * login was broken (bits of mail.cpp) */
  uint8_t imap_auth;
  /* A LOGIN argument still being read (0: none): bits 0-2 its form, bit 3
   * set for the password. The part read so far is in its field. */
  uint8_t imap_login;
  uint8_t imap_kept;     /* bytes of it in the field */
  uint8_t pop_auth;      /* 4 a POP reply seen, 8 and 16 a login open (mail.cpp) */
  uint16_t imap_literal; /* bytes of its literal still to come */
  /* The SASL LOGIN exchange of POP AUTH, SMTP AUTH and IMAP AUTHENTICATE:
   * open, which of user and password the server asked for or the client
   * gave (bits of mail.cpp). */
  uint16_t pop_login, smtp_login, imap_sasl_login;
  /* The server's first line while it may be IMAP's greeting (mail.cpp). */
  uint8_t imap_greeting;
  /* IMAP evidence that no break takes back: bit 0 a login was read, its
   * user or, after a break in it, its tagged answer; the greeting, a tagged
   * command, one and two tagged answers (mail.cpp). */
  uint8_t imap_seen;
  /* Lines IMAP judged: packets read as commands or replies, not SASL
   * responses or parts of a line (mail.cpp). */
  uint8_t imap_judged;
  /* Per side ([0] the client's): where its next segment must start for its
   * first byte to begin a line, when bit side of line_known is set (the
   * side's last bytes read ended a line); bit 2 + side: they ended inside
   * a line there (whole_lines.cpp). */
  uint32_t line_seq[2];
  uint8_t line_known;
  /* Per side, when bit side of turn_known is set: where the other side's
   * last whole line acknowledged the side's bytes up to. The side's next
   * segment, when it starts there, begins a line: it answers that line
   * (whole_lines.cpp). */
  uint8_t turn_known;
  uint32_t turn_seq[2];
  /* The starts of text lines a segment's end cut, per side: owned, made
   * when a side holds one and freed once neither does (whole_lines.cpp). */
  struct lumo_held_lines *held_lines;
} lumo_credentials_flow_state;

typedef struct lumo_ssh_flow_state {
  uint8_t stage; /* banners seen */
  char client_signature[48];
  char server_signature[48];
  char hassh_client[33];
  char hassh_server[33];
  /* Kept only with the ssh_data knob; each owned. */
  char *client_kex, *server_kex, *kex_alg;
  char *client_hostkey, *hostkey_alg;
  char *client_cipher_c2s, *client_cipher_s2c, *cipher_c2s, *cipher_s2c;
  char *client_mac_c2s, *client_mac_s2c, *mac_c2s, *mac_s2c;
  /* A KEXINIT split over segments, gathered per side ([0] the client's);
   * owned only while it is incomplete and the extra dissection lasts. */
  uint8_t *kexinit[2];
  uint16_t kexinit_length[2]; /* the whole message, at most 35000 */
  uint16_t kexinit_filled[2];
  uint32_t kexinit_seq[2]; /* where its next segment starts */
} lumo_ssh_flow_state;

typedef struct lumo_kerberos_flow_state {
  char hostname[48];
  char domain[48];
  char username[48];
  uint8_t request_type;
  uint8_t reply_type;
  int32_t error_code;
  /* One TCP record being reassembled; owned, at most 12003 bytes. */
  uint8_t *record;
  uint16_t record_capacity;
  uint16_t record_filled;
} lumo_kerberos_flow_state;
/* Peer-to-peer, mining and remote-access dissectors' per-flow state
 * (protocols/bittorrent, p2p, mining, remote_access). Each member belongs to
 * one dissector; nothing here owns memory. */
typedef struct lumo_p2p_remote_flow_state {
  uint8_t bittorrent_hash[20]; /* all zero: none captured */
  uint8_t bittorrent_udp_attempts;
  uint8_t radmin_seen;
  uint8_t rdp_flags; /* bit 0 connection request seen, bit 1 TLS requested */
  uint8_t rdp_udp_state[2]; /* [0] client side, [1] server side */
  uint8_t rdp_udp_pair[2][3];
  uint8_t socks4_stage; /* 0 or the request's direction + 1 */
  uint8_t socks5_stage;
  uint8_t teamviewer_count;
  uint8_t vnc_banner_dir; /* 0 or the first banner's direction + 1 */
  /* Telnet: bit 0 user name captured, bit 1 login prompt seen, bit 2
   * password captured, bit 3 password prompt seen. */
  uint8_t telnet_flags;
  uint8_t telnet_length;
  uint8_t telnet_password_length; /* the password itself is never kept */
  char telnet_username[32];
  char mining_currency[16];
  char rsh_client_username[33];
  char rsh_server_username[33];
  char rsh_command[49];
} lumo_p2p_remote_flow_state;

struct lumo_flow_struct {
  uint16_t app_protocol;
  uint16_t master_protocol;
  uint16_t protocol_stack[LUMO_PROTOCOL_STACK_SIZE];
  uint16_t protocol_stack_count;
  uint32_t state; /* enum lumo_flow_state */
  uint16_t port_guess;
  uint16_t ip_guess;
  uint16_t hinted_protocol;
  uint16_t ip_custom_category;
  uint8_t l4_protocol;
  uint8_t flow_flags;  /* LUMO_FLOW_* */
  uint8_t check_flags; /* bit 0 post checks done */
  void *ip_category_user_data;
  uint16_t dissector_calls;
  uint32_t confidence;
  uint16_t first_packet_pair[2]; /* {master, app} */
  uint32_t first_packet_source;
  uint8_t client_address[16]; /* IPv4 in the first 4 bytes, network order */
  uint8_t server_address[16];
  uint16_t client_port; /* network order */
  uint16_t server_port;
  uint16_t extra_dissection_budget;
  uint16_t extra_dissection_calls;
  uint16_t processed_packets; /* wraps */
  int (*extra_dissection)(lumo_detection_module *m, struct lumo_flow_struct *flow);
  uint64_t last_packet_time_ms;
  uint32_t category;
  uint32_t breed;
  uint16_t payload_packets; /* the counters below stop at 65000 */
  uint16_t payload_packets_by_direction[2];
  uint16_t all_packets;
  uint16_t all_packets_by_direction[2];
  uint8_t body_start[8];
  uint8_t body_start_length;
  uint8_t risk_flags;
  uint64_t risk_exception_mask;
  uint64_t risk;
  uint64_t risk_at_exceptions;
  lumo_risk_info_entry risk_infos[LUMO_MAX_RISK_INFOS];
  uint8_t risk_info_count;
  lumo_tls_reassembly *tls_reassembly[2];
  char *host_name;
  void *dissector_buffers[4];
  uint16_t payload_copy_length;
  char *payload_copy;
  union {
    lumo_flow_tcp_area tcp;
    lumo_flow_udp_area udp;
  } l4;
  float entropy;
  /* user_agent, then strings that dissectors claim one slot at a time. */
  char *user_agent;
  char *owned_strings[LUMO_FLOW_OWNED_STRINGS - 1];
  /* Per-protocol private state; dissectors add their members. */
  union {
    uint8_t reserved[256];
    lumo_dns_flow_state dns;
    lumo_tftp_flow_state tftp;
    lumo_natpmp_flow_state natpmp;
    lumo_dhcp_flow_meta dhcp;
    lumo_ntp_flow_meta ntp;
    lumo_snmp_flow_meta snmp;
    lumo_media_flow_meta media_meta;
    lumo_voice_flow_meta voice_meta;
    lumo_streaming_flow_meta streaming_meta;
    lumo_datastores_flow_meta datastores_meta;
    lumo_middleware_flow_meta middleware_meta;
    lumo_games_flow_meta games_meta;
    lumo_industrial_flow_meta industrial_meta;
    lumo_tunnels_flow_meta tunnels_meta;
  } protocols;
  lumo_http_flow_state http;
  lumo_tls_flow_state tls;
  lumo_quic_flow_state quic;
  lumo_naming_flow_state naming;
  /* mail, FTP, SSH and Kerberos areas */
  lumo_credentials_flow_state credentials;
  lumo_ssh_flow_state ssh;
  lumo_kerberos_flow_state kerberos;
  lumo_p2p_remote_flow_state p2p_remote;
  lumo_media_flow_state media;
  lumo_voice_flow_state voice;
  lumo_streaming_flow_state streaming;
  lumo_datastores_flow_state datastores;
  lumo_middleware_flow_state middleware;
  lumo_games_flow_state games;
  lumo_industrial_flow_state industrial;
  lumo_tunnels_flow_state tunnels;
  lumo_rtp_peer_marks rtp_marks;
  const lumo_flow_release_hook *release_hook;
  uint64_t release_value;
  void *stun_packet; /* owned; cleared at the start of every packet */
  uint8_t cache_flags;
  /* Bit 0 audio, bit 1 video, bit 2 screen sharing: set by the media
   * dissectors. */
  uint8_t multimedia_flow_types;
  /* Bit n: dissector index n excluded itself for this flow; only grows. */
  uint32_t excluded_dissectors[LUMO_DISSECTOR_WORDS];
};

#ifdef __cplusplus
}
#endif

#endif
