/* Per-flow state of the games and device, discovery and smart-home dissectors.
 * lumo_games_flow_state is theirs before and after classification (disjoint
 * from every other dissector's); lumo_games_flow_meta is written only once the
 * flow is classified as one of their protocols and shares the protocol area. */
#ifndef LUMO_FLOW_STATE_GAMES_H
#define LUMO_FLOW_STATE_GAMES_H

#include <stdint.h>

/* The discovery header values of one SSDP flow, each a lumo_malloc'ed string
 * or null (order: see the SSDP unit). */
#define LUMO_SSDP_FIELDS 13
typedef struct lumo_ssdp_strings {
  char *field[LUMO_SSDP_FIELDS];
} lumo_ssdp_strings;

typedef struct lumo_games_flow_state {
  /* Owned by the flow and released with it whatever it became: SSDP's host
   * name may re-classify the flow, so the protocol area cannot hold it. */
  lumo_ssdp_strings *ssdp;
  uint8_t lolwildrift_69_seen : 1;
  uint8_t raknet_magic : 1;
  uint8_t xbox_seen : 1;
  uint8_t nest_log_count;
} lumo_games_flow_state;

typedef struct lumo_mikrotik_meta {
  uint8_t mac_address[6];
  char identity[16];
  char version[48];
  char software_id[16];
  char board[32];
  char iface_name[32];
  uint32_t ipv4_addr; /* host order */
  uint32_t uptime;
  uint8_t ipv6_addr[16];
} lumo_mikrotik_meta;

#define LUMO_SLP_MAX_URLS 4
typedef struct lumo_slp_meta {
  uint8_t url_count;
  char url[LUMO_SLP_MAX_URLS][48];
} lumo_slp_meta;

typedef struct lumo_tivoconnect_meta {
  char identity_uuid[37];
  char machine[48];
  char platform[32];
  char services[48];
} lumo_tivoconnect_meta;

typedef struct lumo_ubntac2_meta {
  char version[64];
} lumo_ubntac2_meta;

typedef struct lumo_games_flow_meta {
  union {
    lumo_mikrotik_meta mikrotik;
    lumo_slp_meta slp;
    lumo_tivoconnect_meta tivoconnect;
    lumo_ubntac2_meta ubntac2;
  } u;
} lumo_games_flow_meta;

#endif
