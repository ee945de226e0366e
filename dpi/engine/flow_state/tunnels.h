/* Per-flow state of the tunnels, VPNs, overlays and OpenVPN dissectors.
 * lumo_tunnels_flow_state is theirs before and after classification (disjoint
 * from every other dissector's); lumo_tunnels_flow_meta is written only once the
 * flow is classified as one of their protocols and shares the protocol area. */
#ifndef LUMO_FLOW_STATE_TUNNELS_H
#define LUMO_FLOW_STATE_TUNNELS_H

#include <stdint.h>

typedef struct lumo_tunnels_flow_state {
  uint8_t unused;
} lumo_tunnels_flow_state;

typedef struct lumo_tunnels_flow_meta {
  uint8_t unused;
} lumo_tunnels_flow_meta;

#endif
