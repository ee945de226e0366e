/* Per-flow state of the media streaming, file sharing, speed tests and IP protocols other than TCP/UDP dissectors.
 * lumo_streaming_flow_state is theirs before and after classification (disjoint
 * from every other dissector's); lumo_streaming_flow_meta is written only once the
 * flow is classified as one of their protocols and shares the protocol area. */
#ifndef LUMO_FLOW_STATE_STREAMING_H
#define LUMO_FLOW_STATE_STREAMING_H

#include <stdint.h>

typedef struct lumo_streaming_flow_state {
  /* RTMP: bytes of C0+C1 counted in the client's direction. */
  uint16_t rtmp_bytes;
  /* RTMP: the client's direction + 1 (0: no C0 seen yet). */
  uint8_t rtmp_direction : 2;
  /* Usenet: the server greeting's direction + 1 (0: no greeting yet). */
  uint8_t usenet_direction : 2;
  /* Speed test: the first payload packet was "HI". */
  uint8_t ookla_hi : 1;
} lumo_streaming_flow_state;

/* None of these protocols keeps metadata past classification. */
typedef struct lumo_streaming_flow_meta {
  uint8_t unused;
} lumo_streaming_flow_meta;

#endif
