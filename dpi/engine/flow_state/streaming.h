/* Per-flow state of the media streaming, file sharing, speed tests and IP protocols other than TCP/UDP dissectors.
 * lumo_streaming_flow_state is theirs before and after classification (disjoint
 * from every other dissector's); lumo_streaming_flow_meta is written only once the
 * flow is classified as one of their protocols and shares the protocol area. */
#ifndef LUMO_FLOW_STATE_STREAMING_H
#define LUMO_FLOW_STATE_STREAMING_H

#include <stdint.h>

typedef struct lumo_streaming_flow_state {
  uint8_t unused;
} lumo_streaming_flow_state;

typedef struct lumo_streaming_flow_meta {
  uint8_t unused;
} lumo_streaming_flow_meta;

#endif
