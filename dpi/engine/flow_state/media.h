/* Per-flow state of the STUN, RTP/RTCP and instant messengers dissectors.
 * lumo_media_flow_state is theirs before and after classification (disjoint
 * from every other dissector's); lumo_media_flow_meta is written only once the
 * flow is classified as one of their protocols and shares the protocol area. */
#ifndef LUMO_FLOW_STATE_MEDIA_H
#define LUMO_FLOW_STATE_MEDIA_H

#include <stdint.h>

/* What the LINE call and EpicGames dissectors keep that RTP also reads: RTP
 * holds back on flows they are still working on (see lumo_rtp_peer_holds_flow). */
typedef struct lumo_rtp_peer_marks {
  uint8_t line_saved[2]; /* per packet direction */
  uint8_t line_count[2];
  uint8_t epicgames_mark; /* 0 none, else 1 + direction of the flow's first packet */
  uint32_t epicgames_first_word;
} lumo_rtp_peer_marks;

/* An address a STUN attribute carried; port 0 means none was seen. */
typedef struct lumo_stun_address {
  uint8_t address[16]; /* IPv4 in the first 4 bytes */
  uint16_t port;       /* host order */
  uint8_t flags;       /* bit 0 IPv6 */
} lumo_stun_address;

/* Order of the five address attributes in lumo_stun_flow_state and in the
 * monitoring record. */
enum {
  LUMO_STUN_MAPPED = 0,
  LUMO_STUN_PEER = 1,
  LUMO_STUN_RELAYED = 2,
  LUMO_STUN_RESPONSE_ORIGIN = 3,
  LUMO_STUN_OTHER = 4,
  LUMO_STUN_ADDRESSES = 5,
};

typedef struct lumo_stun_flow_state {
  /* Bit 0 a DTLS record is being handed to TLS, bit 2 a TURN method was seen. */
  uint8_t flags;
  /* First value of each address attribute. */
  lumo_stun_address addresses[LUMO_STUN_ADDRESSES];
} lumo_stun_flow_state;

typedef struct lumo_rtp_side {
  uint8_t type;
  uint8_t seen;
  int32_t evs_mode;
} lumo_rtp_side;

typedef struct lumo_rtp_flow_state {
  uint8_t rtp_stage : 2;  /* RTP packets counted, 0..2 */
  uint8_t rtcp_stage : 2; /* RTCP packets counted, 0..3 */
  uint16_t seq[2];        /* first sequence number per packet direction */
  uint8_t seq_seen[2];
  lumo_rtp_side side[2]; /* [0] client, [1] server */
} lumo_rtp_flow_state;

typedef struct lumo_media_flow_state {
  lumo_stun_flow_state stun;
  lumo_rtp_flow_state rtp;
  uint8_t whatsapp_matched; /* handshake-prefix bytes matched, 0..8 */
} lumo_media_flow_state;

typedef struct lumo_media_flow_meta {
  uint8_t unused;
} lumo_media_flow_meta;

#endif
