/* Per-flow state of the databases, caches, directories, storage and other services dissectors.
 * lumo_datastores_flow_state is theirs before and after classification (disjoint
 * from every other dissector's); lumo_datastores_flow_meta is written only once the
 * flow is classified as one of their protocols and shares the protocol area. */
#ifndef LUMO_FLOW_STATE_DATASTORES_H
#define LUMO_FLOW_STATE_DATASTORES_H

#include <stdint.h>

/* One direction of a connection-oriented RPC fragment being put together
 * across TCP segments. buffer is owned (lumo_malloc/lumo_free) and never
 * holds more than 65535 bytes. */
typedef struct lumo_dcerpc_reassembly {
  uint8_t *buffer;
  uint16_t buffered;
  uint32_t next_seq;
} lumo_dcerpc_reassembly;

typedef struct lumo_datastores_flow_state {
  /* Owned pair, one record per packet direction bit; null until the first
   * segment that begins a fragment. Freed at flow release. */
  lumo_dcerpc_reassembly *dcerpc;
  uint8_t memcached_tcp_matches;
  uint8_t memcached_udp_matches;
  /* 0 nothing; 1-2 SSL request, 3-4 start-up, 5-6 GSS request (direction + n). */
  uint8_t postgres_stage;
  uint8_t z3950_pdus;
  /* EAQ: matching packets and the last counter value. */
  uint8_t eaq_packets;
  uint32_t eaq_sequence;
  uint8_t hcl_notes_calls;
} lumo_datastores_flow_state;

typedef struct lumo_datastores_flow_meta {
  char collectd_user[32];
} lumo_datastores_flow_meta;

#endif
