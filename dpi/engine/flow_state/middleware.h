/* Per-flow state of the web-adjacent, data-format, serialization, messaging-middleware and RPC dissectors.
 * lumo_middleware_flow_state is theirs before and after classification (disjoint
 * from every other dissector's); lumo_middleware_flow_meta is written only once the
 * flow is classified as one of their protocols and shares the protocol area. */
#ifndef LUMO_FLOW_STATE_MIDDLEWARE_H
#define LUMO_FLOW_STATE_MIDDLEWARE_H

#include <stdint.h>

typedef struct lumo_middleware_flow_state {
  /* RX: epoch and connection id of the first packet, kept until the other
   * direction answers. */
  uint8_t rx_ids[8];
  uint8_t rx_ids_kept : 1;
  /* Git: by packet direction, the body length still owed by a pkt-line
   * whose 4-digit length came in a segment of its own; 0 none. */
  uint16_t git_pending[2];
  /* SOAP: a payload started with an XML declaration. */
  uint8_t soap_xml_seen : 1;
} lumo_middleware_flow_state;

typedef struct lumo_middleware_flow_meta {
  union {
    struct {
      uint32_t method; /* as lumo_http_method_parse returns it */
      char user_agent[32];
      char url[64];
    } fastcgi;
    struct {
      char method[65];
      uint8_t message_type;
    } thrift;
  };
} lumo_middleware_flow_meta;

#endif
