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

typedef struct lumo_media_flow_state {
  uint8_t unused;
} lumo_media_flow_state;

typedef struct lumo_media_flow_meta {
  uint8_t unused;
} lumo_media_flow_meta;

#endif
