/* Per-flow state of the messaging, voice, video and conferencing dissectors.
 * lumo_voice_flow_state is theirs before and after classification (disjoint
 * from every other dissector's); lumo_voice_flow_meta is written only once the
 * flow is classified as one of their protocols and shares the protocol area.
 * The LINE call heuristic keeps its per-direction bytes in flow->rtp_marks,
 * where RTP reads them. */
#ifndef LUMO_FLOW_STATE_VOICE_H
#define LUMO_FLOW_STATE_VOICE_H

#include <stdint.h>

typedef struct lumo_voice_flow_state {
  /* SIP From/To values: lumo_malloc'ed, owned by the flow, freed by
   * lumo_voice_release_flow whatever the flow became. */
  char *sip_from;
  char *sip_to;
  uint64_t mumble_ping; /* bytes 4-11 of the client ping */
  uint8_t mumble_ping_seen : 1;
  uint8_t zoom_peer_to_peer : 1; /* recognised by its peer-to-peer header */
  uint8_t imo_flag : 1;
  uint8_t irc_lines : 2; /* accepted IRC packets */
  uint8_t imo_byte;
} lumo_voice_flow_state;

typedef struct lumo_voice_flow_meta {
  union {
    struct {
      uint32_t conference_id;
      uint16_t user_id;
    } bfcp;
    char discord_client_ip[16]; /* up to 15 bytes of the IP-discovery reply */
    struct {
      char from_imsi[16];
      char to_imsi[16];
    } sip;
  } u;
} lumo_voice_flow_meta;

#endif
