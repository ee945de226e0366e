/* Entry points of the vendor capture modules ("fbcard:", "nt:") and the
 * records and pure helpers they expose. The module table reaches the opens
 * and device lists; the other functions are for modules that share them
 * and for tests. */
#ifndef ORBIX_MODULES_H
#define ORBIX_MODULES_H

#include "orbix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returned by a vendor module's open when its library cannot be bound
 * (errno ELIBACC). */
#define ORBIX_ERR_NO_LIBRARY -99

/* ---- Shared by the vendor modules ------------------------------------ */

/* 0 both directions, 1 received only, on the ring's kernel ring socket
 * (option 111); anything else -1. */
int orbix_mod_fbcard_set_direction(orbix_ring *ring, int direction);

/* The pcap record at *offset of a chunk or segment of `length` bytes: its
 * address, with *caplen set and *offset moved past it; null when what is
 * left cannot hold a record header and the captured bytes it announces. */
const uint8_t *orbix_mod_pcap_record(const uint8_t *segment, uint32_t length, uint32_t *offset, uint32_t *caplen);

/* ---- Fiberblaze ("fbcard:<card>:<ring buffer>") ---------------------- */

int orbix_mod_fbcard_open(orbix_ring *ring);
orbix_if *orbix_mod_fbcard_findalldevs(void);
/* Binds the library: 0 with the card count and twice that, -1 unbound. */
int orbix_mod_fbcard_load(int *cards, int *ports);

/* Header length of a chunk record from its kind byte and flags. */
uint32_t orbix_mod_fbcard_chunk_header_len(const uint8_t *record);
/* Mb/s of a link speed code. */
uint32_t orbix_mod_fbcard_speed_of_code(uint32_t code);
/* Splits "<card>:<ring buffer>": 0, -1 for another shape, -2 for a ring
 * buffer name longer than 95 characters. */
int orbix_mod_fbcard_parse_name(const char *text, int *card, char name[96], uint32_t *ring_id,
                                uint32_t *port);

/* ---- Napatech ("nt:[<adapter>:]<port>[,<port>...]", "nt:[<adapter>:]streamN") */

int orbix_mod_nt_open(orbix_ring *ring);
orbix_if *orbix_mod_nt_findalldevs(void);
int orbix_mod_nt_load(int *adapters, int *ports);

/* One packet of a burst receive; valid until the next segment is fetched. */
typedef struct orbix_nt_burst_pkt {
  const u_char *data;
  uint64_t sec;
  uint64_t usec;
  uint16_t caplen;
  uint16_t len;
  uint32_t reserved[2];
} orbix_nt_burst_pkt;

/* What orbix_recv_descriptor gives on a flow-offload ring: one flow the
 * adapter let go, with its counters per direction. */
typedef struct orbix_nt_flow_info {
  uint64_t id;        /* the value of the rule that learned it */
  uint8_t cause;      /* 0 unlearned on request */
  uint32_t flags;
  uint32_t packets_a;
  uint32_t packets_b;
  uint64_t octets_a;
  uint64_t octets_b;
  uint32_t sec;
  uint32_t nsec;
} orbix_nt_flow_info;

/* Parsed device text. */
typedef struct orbix_nt_name {
  int adapter;       /* -1 when not given */
  int stream_id;     /* stream form only */
  int port_count;    /* 0 in the stream form */
  int ports[32];
} orbix_nt_name;
/* 0, or -1 with a reason in *why (static text). */
int orbix_mod_nt_parse_name(const char *text, orbix_nt_name *out, const char **why);

/* Timestamp conversion state of a ring. */
typedef struct orbix_nt_ts_state {
  int64_t offset; /* native ticks to 1970 ticks, set by the first native stamp */
  uint64_t last_tick;
  uint32_t sec;
  uint32_t nsec;
} orbix_nt_ts_state;
/* Decodes a descriptor (standard or extended) and converts its timestamp of
 * type ts_type into ts->sec/nsec. 0, or -1 when the lengths cannot even
 * hold the 4 FCS bytes they count (no packet to hand out). */
int orbix_mod_nt_decode(orbix_nt_ts_state *ts, const uint8_t *desc, uint32_t ts_type, uint32_t *stored_len,
                         uint32_t *wire_len, uint32_t *hash);

/* The 64-byte flow record of a family-4 rule: 0, or -1 when the rule is
 * not one the adapter takes. */
int orbix_mod_nt_flow_record(const orbix_hw_rule *rule, uint8_t auto_unlearn, uint32_t open_flags,
                             uint8_t record[64]);
/* Fills the caller's record from the library's 56-byte one. */
void orbix_mod_nt_flow_info_of(const uint8_t rec[56], orbix_nt_flow_info *out);

/* ---- RDMA adapters ("mlx:<ibdev>[@<queue>]") --------------------------- */

int orbix_mod_mlx_open(orbix_ring *ring);
orbix_if *orbix_mod_mlx_findalldevs(void);
/* RX queues of an interface: ORBIX_RSS, else the kernel ring module's
 * device information, else 1 (1..64). */
int orbix_mod_mlx_rx_queue_count(const char *ifname);
/* The network interface of an ibdev sysfs path: 0, or -1. */
int orbix_mod_mlx_find_netdev(const char *ibdev_path, char out[16]);

#ifdef __cplusplus
}
#endif

#endif
