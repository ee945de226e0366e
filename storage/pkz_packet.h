/* Packet header parser and fast filter rules. Part of pkz.h; include that. */
#ifndef PKZ_PACKET_H
#define PKZ_PACKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tressel_rule;
struct tressel_rule_blocks;

/* One parsed IP layer: offsets count from the frame start. Every offset and
 * field is only set when its header lies wholly inside the captured bytes. */
struct parsed_layer {
  uint16_t l3_offset;
  uint16_t l4_offset;       /* after IPv6 extension headers */
  uint16_t payload_offset;  /* UDP: l4 + 8; TCP: l4 + data offset * 4; else 0 */
  uint8_t ip_version;       /* 4, 6 or 0 */
  uint8_t l4_protocol;      /* 6, 17, 132, 1, 47 (inner only); else 0 */
  uint16_t src_port;        /* network order; TCP, UDP, SCTP only */
  uint16_t dst_port;
  uint32_t ipv4_src;        /* network order; IPv6: last four address bytes */
  uint32_t ipv4_dst;
  uint16_t ipv6_src_offset; /* frame offsets of the 16-byte IPv6 addresses */
  uint16_t ipv6_dst_offset;
};

/* Result of one parse: the caller's record (usually on its stack), cleared
 * whole by the parser. 64 bytes. */
struct parsed_packet {
  uint16_t reserved[2];
  uint16_t ethertype;    /* host order: L3 type after the last VLAN tag */
  uint16_t vlan_id;      /* first non-zero VLAN id */
  uint16_t qinq_vlan_id; /* second VLAN id (a third tag overwrites it) */
  struct parsed_layer outer;
  struct parsed_layer inner; /* zero without a tunnel */
  /* L7 ids the index stores per packet; the parser leaves them zero and the
   * recorder's L7 classification fills them. */
  uint16_t l7_proto_1;
  uint16_t l7_proto_2;
};

/* Depth codes returned by parse_packet_headers. */
enum {
  PKZ_PARSE_ETH_TRUNCATED = 1, /* VLAN tags / MPLS labels reach the end */
  PKZ_PARSE_ETH = 2,           /* unknown L3, or a bad IP header */
  PKZ_PARSE_L3 = 3,            /* IP parsed, L4 not TCP/UDP/SCTP/ICMP */
  PKZ_PARSE_L4 = 4,            /* L4 parsed (no tunnel followed) */
  PKZ_PARSE_TUNNEL = 5,        /* tunnel found, payload not IP */
  PKZ_PARSE_INNER_L3 = 6,      /* inner IP parsed, inner L4 unknown */
  PKZ_PARSE_INNER_L4 = 7       /* inner L4 parsed */
};

/* Parses the headers of an Ethernet frame of caplen captured bytes into out.
 * Reads nothing at or past caplen: a header that does not fit stops the parse
 * at the shallower code with that layer's fields cleared. No allocation, no
 * syscall; safe from any thread. */
int parse_packet_headers(uint32_t caplen, const uint8_t *frame, struct parsed_packet *out);

/* The frame as the index sees it, for a BPF program that must answer as the
 * digests do: VLAN tags (0x8100), an MPLS label stack or a PPPoE session
 * header in front of IPv4/IPv6, the 14-byte outer header of type 0xD28B and
 * IPv6 extension headers (hop-by-hop, routing, fragment, AH, destination
 * options) are taken out, the Ethernet type and the IPv6 next header and
 * payload length set to what they led to. Returns the length of the copy
 * written to out (which holds caplen bytes), or 0 when there is nothing to
 * take out (use the frame itself); *removed gets the bytes taken out. */
uint32_t pkz_strip_tags(const uint8_t *frame, uint32_t caplen, uint8_t *out, uint32_t *removed);

/* Follow GTP-U, VXLAN and GRE tunnels from now on, in the parser and in the
 * fast matcher. Process-wide and one-way; call before threads start. */
void enable_tunnel_parsing(void);
int tunnel_parsing_enabled(void);

/* 1 when the packet passes the blocks (every block has a matching rule), else
 * 0. Null blocks pass every packet. frame and pkt must be those of one
 * parse_packet_headers call with the same caplen. */
int fast_filter_match(const uint8_t *frame, const struct parsed_packet *pkt,
                      const struct tressel_rule_blocks *blocks, uint32_t caplen);

/* 1 when the rule's L3/L4 and byte conditions hold on one layer of the packet
 * (MAC and VLAN are checked by fast_filter_match). */
int fast_filter_match_rule(const struct tressel_rule *rule, const uint8_t *frame,
                           const struct parsed_layer *layer, int both_directions,
                           uint32_t caplen);

#ifdef __cplusplus
}
#endif

#endif
