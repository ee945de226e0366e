/* Per-flow state of the tunnels, VPNs, overlays and OpenVPN dissectors.
 * lumo_tunnels_flow_state is theirs before and after classification (disjoint
 * from every other dissector's); lumo_tunnels_flow_meta is written only once the
 * flow is classified as one of their protocols and shares the protocol area. */
#ifndef LUMO_FLOW_STATE_TUNNELS_H
#define LUMO_FLOW_STATE_TUNNELS_H

#include <stdint.h>

typedef struct lumo_tunnels_flow_state {
  struct {
    /* Verdicts: 0 undecided, 1 no, 2 yes; they only move away from 0. */
    uint8_t handshake;
    uint8_t heuristic;
    uint8_t heuristic_calls;
    uint8_t opcode_count; /* 0 to 4 */
    uint8_t opcodes[4];
    uint8_t first_opcode[2]; /* by packet direction */
    uint16_t skip[2];        /* bytes of a TCP record still to come, by direction */
    uint64_t session[2];     /* packet byte order */
  } openvpn;
  struct {
    /* 0; 1 or 2 initiation from direction + 1; 3 or 4 first transport data
     * from direction 0 or 1; 5 transport data both ways. */
    uint8_t state;
    uint32_t index[2];
  } wireguard;
  struct {
    uint8_t state; /* 0, direction of the first packet + 1, 3 both */
    uint16_t word[2];
    uint32_t value[2];
  } netmotion;
  struct {
    uint8_t directions; /* bit 0 direction 0 seen, bit 1 direction 1 */
    uint16_t word[2];
    uint32_t value[2];
  } hamachi;
  uint8_t tinc_lines; /* handshake lines seen, 0 to 4 */
  /* Which block of lumo_tunnels_flow_meta holds this flow's values: the area
   * is shared, so it is only read back when this says it was written. */
  uint8_t meta_owner;
} lumo_tunnels_flow_state;

typedef struct lumo_ipsec_sa_record {
  uint8_t protocol_id; /* non-zero: the record is filled */
  uint8_t num_transforms;
  uint16_t encryption;
  uint16_t key_bits;
  uint16_t prf;
  uint16_t integrity;
  uint16_t dh_group;
  uint8_t esn;
} lumo_ipsec_sa_record;

typedef struct lumo_tunnels_flow_meta {
  struct {
    uint8_t ike_version;
    uint8_t exchange_type;
    lumo_ipsec_sa_record sa[2]; /* initiator's, responder's */
  } ipsec;
  struct {
    char client_ip[16];
    char client_port[6];
    char hostname[48];
    char fqdn[48];
  } softether;
} lumo_tunnels_flow_meta;

#endif
