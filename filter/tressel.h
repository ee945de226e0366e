/*
 * tressel: filter expressions for capture, index search and adapter filters.
 *
 * A filter text is parsed into a tree (tressel_parse), which is then matched
 * in software against packet header records (tressel_match), or flattened into
 * rule lists and blocks (tressel_generate_rules, tressel_generate_optimized_rules)
 * that adapters and the recorder's fast filter understand, or rendered as
 * adapter filter text (Fiberblaze expressions, NTPL statements).
 *
 * All records are packed so that their layout does not depend on the compiler.
 */
#ifndef TRESSEL_H
#define TRESSEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRESSEL_PACKED __attribute__((packed))

/* ---- Parse tree ------------------------------------------------------- */

/* Node types. */
enum {
  TRESSEL_NODE_EMPTY = 0, /* matches everything */
  TRESSEL_NODE_PRIMITIVE = 1,
  TRESSEL_NODE_AND = 2,
  TRESSEL_NODE_OR = 3,
};

/* Header qualifier. */
enum { TRESSEL_HDR_NONE = 0, TRESSEL_HDR_OUTER = 1, TRESSEL_HDR_INNER = 2 };

/* Protocol qualifier; the same codes name protocols in keywords and in
 * header-byte relations. */
enum {
  TRESSEL_PROTO_NONE = 0,
  TRESSEL_PROTO_LINK = 1,
  TRESSEL_PROTO_IP = 2,
  TRESSEL_PROTO_SCTP = 3,
  TRESSEL_PROTO_TCP = 4,
  TRESSEL_PROTO_UDP = 5,
  TRESSEL_PROTO_IP6 = 6,
  TRESSEL_PROTO_GTP = 7,
  TRESSEL_PROTO_ICMP = 8,
};

/* Direction qualifier. */
enum {
  TRESSEL_DIR_NONE = 0,
  TRESSEL_DIR_SRC = 1,
  TRESSEL_DIR_DST = 2,
  TRESSEL_DIR_SRC_OR_DST = 3,
  TRESSEL_DIR_SRC_AND_DST = 4,
};

/* Primitive kinds. */
enum {
  TRESSEL_KIND_NONE = 0,
  TRESSEL_KIND_HOST = 1,
  TRESSEL_KIND_NET = 2,
  TRESSEL_KIND_PORT = 3,
  TRESSEL_KIND_PROTO = 5,
  TRESSEL_KIND_PORTRANGE = 7,
  TRESSEL_KIND_VLAN = 8,
  TRESSEL_KIND_MPLS = 9,
  TRESSEL_KIND_L7PROTO = 10,
  TRESSEL_KIND_BYTE_MATCH = 11,
  TRESSEL_KIND_CUSTOM = 12,
  TRESSEL_KIND_LOCAL = 13,
  TRESSEL_KIND_REMOTE = 14,
  TRESSEL_KIND_DEVICE = 15,
  TRESSEL_KIND_INTERFACE = 16,
};

/* Relational operators of header-byte relations. */
enum {
  TRESSEL_OP_EQ = 0,
  TRESSEL_OP_NE = 1,
  TRESSEL_OP_LT = 2,
  TRESSEL_OP_GT = 3,
  TRESSEL_OP_LE = 4,
  TRESSEL_OP_GE = 5,
};

/* The qualifier word: one byte each. The word in force before anything is
 * written is {255, 255, 255, 0}. */
typedef struct TRESSEL_PACKED tressel_qualifiers {
  uint8_t header;
  uint8_t protocol;
  uint8_t direction;
  uint8_t address; /* primitive kind */
} tressel_qualifiers;

typedef struct TRESSEL_PACKED tressel_node {
  int32_t type;
  int32_t level; /* nesting level, written by tressel_check_hw_constraints */
  tressel_qualifiers qualifiers;
  uint8_t not_rule; /* the node's result is inverted */
  uint16_t device_id;
  uint16_t interface_id;
  uint8_t vlan_id_defined;
  uint8_t mpls_label_defined;
  uint16_t vlan_id;    /* host order */
  uint16_t mpls_label; /* host order */
  uint8_t mac[6];
  uint8_t ip6[16];      /* network order */
  uint8_t ip6_mask[16]; /* network order */
  uint32_t ip;          /* network order, already masked */
  uint32_t mask;        /* network order */
  uint16_t port_low;    /* network order */
  uint16_t port_high;   /* network order */
  uint16_t protocol;    /* host order: ethertype when the protocol qualifier is link, else IP protocol */
  uint16_t l7protocol;
  uint16_t byte_match_protocol; /* protocol code of a header-byte relation */
  uint16_t byte_match_offset;
  uint8_t byte_match_mask; /* 255 when none was written */
  uint8_t byte_match_relop;
  uint8_t byte_match_value;
  char *custom_key;   /* owned */
  char *custom_value; /* owned; a number is kept as its decimal text */
  struct tressel_node *l; /* first operand of AND/OR, owned */
  struct tressel_node *r; /* second operand of AND/OR, owned */
} tressel_node;

/* Layer of a packet header record. */
typedef struct TRESSEL_PACKED tressel_pkt_layer {
  uint16_t eth_type; /* host order: 0x0800 IPv4, 0x86DD IPv6, else not IP */
  uint8_t ip_version;
  uint8_t l4_proto;
  union TRESSEL_PACKED {
    uint32_t v4; /* network order */
    uint8_t v6[16];
  } src_ip, dst_ip;
  uint16_t src_port; /* network order */
  uint16_t dst_port; /* network order */
  uint8_t unknown;   /* TRESSEL_UNKNOWN_* bits: what the layer cannot tell */
} tressel_pkt_layer;

/* What a record built from incomplete data (an index digest) cannot tell;
 * only tressel_match_partial reads these, 0 means the field is known. */
enum {
  /* Layer: not known to be IP, and not known not to be (an ARP frame, a
   * header that did not parse). */
  TRESSEL_UNKNOWN_NET = 0x01,
  /* Layer: IP, but its L4 protocol and ports are not known. */
  TRESSEL_UNKNOWN_L4 = 0x02,
  /* Layer: only the last 32 bits of IPv6 addresses are known. */
  TRESSEL_UNKNOWN_V6_HIGH = 0x04,
  /* Layer: a port of 0 may stand for a port that was not read (a fragment). */
  TRESSEL_UNKNOWN_PORT0 = 0x08,
  /* Record: MAC addresses are not known. */
  TRESSEL_UNKNOWN_MAC = 0x10,
  /* Record: link-layer tags (VLAN, MPLS) are not known for sure. */
  TRESSEL_UNKNOWN_TAGS = 0x20,
  /* Record: packet bytes are not known (header-byte relations). */
  TRESSEL_UNKNOWN_BYTES = 0x40,
};

/* Packet header record evaluated by the matcher. */
typedef struct TRESSEL_PACKED tressel_pkt_info {
  uint16_t device_id;
  uint16_t interface_id;
  uint8_t dst_mac[6];
  uint8_t src_mac[6];
  uint16_t vlan_id;   /* first VLAN id, 0 when none */
  uint16_t vlan_id_2; /* second VLAN id, 0 when none */
  uint16_t master_l7_proto;
  uint16_t app_l7_proto;
  tressel_pkt_layer outer;
  tressel_pkt_layer inner;
  uint8_t unknown; /* TRESSEL_UNKNOWN_MAC, _TAGS, _BYTES */
} tressel_pkt_info;

/* Custom-field callback: returns 1 when the packet has field name = value. */
typedef int (*tressel_custom_field_fn)(const char *name, const char *value, void *arg);
/* Local/remote callback: addr points at a 16-byte address field of the
 * record; returns non-zero when the address is local. */
typedef int (*tressel_local_remote_fn)(const void *addr, uint8_t ip_version, void *arg);
/* L7 protocol-name callback given to a parse: the protocol id, or a negative
 * value for an unknown name. */
typedef int (*tressel_l7_name_fn)(const char *name);

typedef struct tressel_tree {
  tressel_node *root;  /* never null in a tree returned by tressel_parse */
  int32_t index_usable; /* 0 after a parse; kept for the caller */
  int32_t all_negated;  /* written by tressel_check_hw_constraints */
  tressel_custom_field_fn custom_field_cb;
  tressel_local_remote_fn local_remote_cb;
} tressel_tree;

/* Parse a filter text. Returns a new tree, or null (errno EINVAL) on any
 * lexical, syntax or semantic error, or null (errno ENOMEM) when memory runs
 * out. l7_name may be null. Safe to call from several threads: parses are
 * serialised by a process-wide lock. */
tressel_tree *tressel_parse(const char *text, tressel_l7_name_fn l7_name);
void tressel_free(tressel_tree *tree);
tressel_tree *tressel_tree_copy(const tressel_tree *tree);

/* Error count and last error message of the most recent parse in the process
 * (copied into buf, always terminated when size > 0). */
int tressel_last_error(char *buf, size_t size);

/* Error sink of the scanner, grammar and node constructors: counts the error
 * of the current parse and keeps its message. */
void tressel_syntax_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Node building blocks. Constructors report their checks to
 * tressel_syntax_error; they are meant for the grammar, which runs them under
 * the parse lock. */
tressel_node *tressel_node_new(void);
tressel_node *tressel_node_and(tressel_node *l, tressel_node *r);
tressel_node *tressel_node_or(tressel_node *l, tressel_node *r);
tressel_node *tressel_node_negate(tressel_node *n);
tressel_node *tressel_node_mac(const uint8_t mac[6], tressel_qualifiers q);
tressel_node *tressel_node_ipv4(uint32_t addr, uint32_t mask, tressel_qualifiers q); /* host order in */
tressel_node *tressel_node_ipv4_host(const char *dotted, tressel_qualifiers q);
tressel_node *tressel_node_ipv4_net(const char *dotted, const char *mask_text, int prefix_len,
                                    tressel_qualifiers q);
tressel_node *tressel_node_ipv6(const char *text, int prefix_len, tressel_qualifiers q);
tressel_node *tressel_node_number(uint32_t number, tressel_qualifiers q);
tressel_node *tressel_node_portrange(const char *word, tressel_qualifiers q);
tressel_node *tressel_node_protocol(int proto_code);
tressel_node *tressel_node_relation(int relop, int proto_code, uint32_t offset, uint32_t mask,
                                    uint32_t value);
tressel_node *tressel_node_vlan(int has_id, uint32_t id);
tressel_node *tressel_node_mpls(int has_label, uint32_t label);
tressel_node *tressel_node_gtp(void);
tressel_node *tressel_node_local_remote(int kind, tressel_qualifiers q);
tressel_node *tressel_node_l7proto(const char *name, uint32_t number); /* name null: number */
tressel_node *tressel_node_device(const char *name, uint32_t number);
tressel_node *tressel_node_interface(const char *name, uint32_t number);
tressel_node *tressel_node_custom_string(const char *field, const char *value);
tressel_node *tressel_node_custom_number(const char *field, uint32_t number);
void tressel_node_free(tressel_node *n);
tressel_node *tressel_node_copy(const tressel_node *n);

/* Value of a dotted text (host order) in *value; returns the number of bits
 * it spells (8 per part). */
int tressel_parse_dotted_ipv4(const char *text, uint32_t *value);
/* Numeric-only resolution (no DNS query is ever made); free the result with
 * freeaddrinfo. Null when the text is not a numeric address. */
struct addrinfo *tressel_resolve_host(const char *text);

/* ---- Matching --------------------------------------------------------- */

/* Process-wide matcher switches; the tree argument is not used. They are
 * unsynchronised: threads matching at the same time must agree on them. */
void tressel_set_mac_match(tressel_tree *tree, int enable);
void tressel_set_ipv6_low32_match(tressel_tree *tree, int value);
void tressel_set_l4proto_match(tressel_tree *tree, int enable);
void tressel_set_l7proto_match(tressel_tree *tree, int enable);
void tressel_set_inner_match(tressel_tree *tree, int enable);

void tressel_set_custom_field_callback(tressel_tree *tree, tressel_custom_field_fn fn);
void tressel_set_local_remote_callback(tressel_tree *tree, tressel_local_remote_fn fn);

/* Non-zero when the record passes the tree. Reads only; allocates nothing.
 * A record is taken as complete: the unknown bits are not read. */
int tressel_match(const tressel_tree *tree, const tressel_pkt_info *pkt);
int tressel_match_with_arg(const tressel_tree *tree, const tressel_pkt_info *pkt, void *arg);
int tressel_match_node(const tressel_tree *tree, const tressel_node *node,
                       const tressel_pkt_info *pkt, void *arg);
int tressel_match_port(const tressel_node *node, const tressel_pkt_info *pkt);
/* One 16-byte address against the node's IPv6 address and mask. */
int tressel_match_ipv6(const tressel_node *node, const uint8_t addr[16]);

/* Three-valued matching of a record that may lack some fields (its unknown
 * bits): a primitive on a field the record cannot tell is undecided, and
 * undecided stays undecided through negation; AND and OR decide as soon as
 * one side does (false AND x is false, true OR x is true). The MAC, IPv6
 * low-word and L4 switches are not used: the record's bits say what it
 * lacks. The inner and L7 switches, and the callbacks, act as in
 * tressel_match. Returns one of the values below. */
enum { TRESSEL_NO_MATCH = 0, TRESSEL_MATCH = 1, TRESSEL_UNDECIDED = 2 };
int tressel_match_partial(const tressel_tree *tree, const tressel_pkt_info *pkt, void *arg);

/* ---- Rule lists ------------------------------------------------------- */

typedef struct TRESSEL_PACKED tressel_byte_match {
  uint16_t protocol; /* protocol code, as in header-byte relations */
  uint16_t offset;
  uint8_t mask;
  uint8_t relop;
  uint8_t value;
  struct tressel_byte_match *next;
} tressel_byte_match;

/* One flat rule; a zero field means "any". */
typedef struct TRESSEL_PACKED tressel_rule {
  uint8_t not_rule;
  uint8_t src_mac[6];
  uint8_t dst_mac[6];
  uint8_t l4_proto;
  uint8_t ip_version; /* 0, 4 or 6: which form the address fields hold */
  uint8_t gtp;
  uint8_t vlan;
  uint8_t mpls;
  uint16_t vlan_id;    /* host order */
  uint16_t mpls_label; /* host order */
  union TRESSEL_PACKED {
    uint32_t v4; /* network order */
    uint8_t v6[16];
  } src_ip, dst_ip, src_ip_mask, dst_ip_mask;
  uint16_t src_port_low;  /* network order; 0: any */
  uint16_t src_port_high; /* network order */
  uint16_t dst_port_low;
  uint16_t dst_port_high;
  tressel_byte_match *byte_match; /* owned by the rule; all must hold */
  int32_t bidirectional; /* also applies with source and destination exchanged */
  struct tressel_rule *next;
} tressel_rule;

/* A packet passes when in every block it matches some rule. A packed result
 * of tressel_generate_optimized_rules is one allocation (block headers and
 * rules); byte-match records stay separate. */
typedef struct tressel_rule_blocks {
  tressel_rule *rules;
  struct tressel_rule_blocks *next;
} tressel_rule_blocks;

/* 1 when the tree can become rules at this nesting limit, else 0. Writes the
 * tree's all_negated flag and every node's level. */
int tressel_check_hw_constraints(tressel_tree *tree, int max_nesting_level);
int tressel_check_node_constraints(tressel_tree *tree, tressel_node *node, int max_nesting_level);

/* Plain rule list (a packet passes when it matches any rule), or null. */
tressel_rule *tressel_generate_rules(tressel_tree *tree);
/* Packed blocks, or null. Free with tressel_rule_blocks_free. */
tressel_rule_blocks *tressel_generate_optimized_rules(tressel_tree *tree);
void tressel_rules_free(tressel_rule *list);
void tressel_rule_blocks_free(tressel_rule_blocks *blocks);

tressel_rule *tressel_tree_to_rules(tressel_node *node);
tressel_rule_blocks *tressel_tree_to_rule_blocks(tressel_node *node);
/* Packs a block list (consumed) into one allocation. */
tressel_rule_blocks *tressel_pack_rule_blocks(tressel_rule_blocks *blocks);
/* AND of two rules; null on conflict. The inputs are not consumed. */
tressel_rule *tressel_rules_merge(const tressel_rule *a, const tressel_rule *b, int exchange_a,
                                  int exchange_b);
/* AND of two lists; both are consumed. */
tressel_rule *tressel_rules_cross_merge(tressel_rule *a, tressel_rule *b);

/* ---- Adapter filter text ---------------------------------------------- */

typedef void (*tressel_line_fn)(void *user, const char *text);

/* Fiberblaze expression for a whole list (rules joined by "or"); a null list
 * gives the empty text. Returns buf, or null when the list cannot be rendered
 * exactly (errno EOPNOTSUPP) or does not fit (errno ENOSPC): the caller must
 * then filter in software. */
char *tressel_rules_to_fiberblaze(const tressel_rule *list, char *buf, size_t size);
/* Appends the expression of one rule; 0, or -1 with errno as above. */
int tressel_rule_to_fiberblaze(char *buf, size_t capacity, const tressel_rule *rule);

/* Hands the eight NTPL macro definitions to fn, one line per call. */
void tressel_ntpl_macros(void *user, tressel_line_fn fn);
/* Writes the Assign statements of one rule (two for a bidirectional rule, two
 * for ports without TCP or UDP, so up to four) into buf, separated by '\n',
 * and hands each statement to fn when non-null. Returns the number of
 * statements, or -1 with errno EOPNOTSUPP (not exact in NTPL) or ENOSPC. */
int tressel_rule_to_ntpl(uint8_t stream_id, uint8_t port, void *user, char *buf, size_t capacity,
                         const tressel_rule *rule, tressel_line_fn fn);

/* Appends joiner + term (joiner empty for index <= 0, " and " in style 0,
 * " AND " in style 1). 0, or -1 when the text had to be cut. */
int tressel_append_term(char *buf, size_t capacity, int term_index, int style, const char *term);
/* Dotted text of a host-order address, written backwards from the end of buf;
 * returns its start (null when size < 16). */
char *tressel_ipv4_to_string(uint32_t addr, char *buf, size_t size);
/* "%02X" bytes joined by ':' (size >= 48); returns buf, null when too small. */
char *tressel_ipv6_to_hex(const uint8_t addr[16], char *buf, size_t size);
/* Upper-case "XX:XX:XX:XX:XX:XX" into out (18 bytes); returns out. */
char *tressel_mac_to_string(const uint8_t mac[6], char *out);

#ifdef __cplusplus
}
#endif

#endif
