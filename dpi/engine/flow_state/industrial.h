/* Per-flow state of the industrial automation, building control, power grid and metering dissectors.
 * lumo_industrial_flow_state is theirs before and after classification (disjoint
 * from every other dissector's); lumo_industrial_flow_meta is written only once the
 * flow is classified as one of their protocols and shares the protocol area. */
#ifndef LUMO_FLOW_STATE_INDUSTRIAL_H
#define LUMO_FLOW_STATE_INDUSTRIAL_H

#include <stdint.h>

/* None of these dissectors needs state before it decides. */
typedef struct lumo_industrial_flow_state {
  uint8_t unused;
} lumo_industrial_flow_state;

/* PDUs counted on an S7 flow under monitoring. Every counter wraps silently at
 * its width. */
typedef struct lumo_s7comm_counts {
  uint16_t job;
  uint16_t ack_data;
  uint8_t ack;
  uint8_t user_data;
  /* Job requests by function: read variable, write variable, set up
   * communication, request download, download block, PI service, PLC stop,
   * any other function. */
  uint8_t functions[8];
} lumo_s7comm_counts;

typedef struct lumo_industrial_flow_meta {
  lumo_s7comm_counts s7comm;
} lumo_industrial_flow_meta;

#endif
