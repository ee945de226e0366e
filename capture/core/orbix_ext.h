/* liborbix: packet parsing and printing, hardware timestamps and trailers,
 * hardware rules and the runtime rule manager. Part of orbix.h; include that.
 *
 * Every function that reads packet bytes takes the captured length (or the
 * header holding it) and reads nothing beyond it. */
#ifndef ORBIX_EXT_H
#define ORBIX_EXT_H

#include <stdint.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct orbix_pkthdr;
struct orbix_ring;
struct orbix_hash_rule;
struct orbix_wildcard_rule;
struct orbix_hw_rule;

/* ---- Parsing and printing -------------------------------------------- */

/* Fills hdr->extended_hdr.parsed_pkt from the frame. Levels: 2 L2 only, 3 up
 * to L3, 4 up to L4, 5 and above also GTP and GRE tunnels. L2 is parsed only
 * while the L3 offset is 0 and L3 only while the L4 offset is 0, so a header
 * parsed once is not parsed again from the start. Returns the depth reached:
 * 2, 3, 4, or 5/6 for a tunnel with inner L3/inner L4. */
int orbix_parse_pkt(const u_char *data, struct orbix_pkthdr *hdr, uint8_t level, uint8_t add_timestamp,
                    uint8_t add_hash);
/* Inner IPv4/IPv6 header at offset: 0 nothing parsed, 1 inner L3, 2 inner L4. */
int orbix_parse_l4_inner(const u_char *data, struct orbix_pkthdr *hdr, uint8_t ip_version, uint32_t offset);
/* One line of bracketed fields of a parsed header; characters written. */
int orbix_print_parsed_pkt(char *buf, u_int size, const u_char *data, const struct orbix_pkthdr *hdr);
/* Parses (level 5, with hash) into a zeroed header of its own and prints. */
int orbix_parse_and_print_pkt(char *buf, u_int size, const u_char *data, u_int len, u_int caplen);
/* "AA:BB:CC:DD:EE:FF" into buf (18 bytes); returns buf. */
char *orbix_format_mac(const uint8_t mac[6], char buf[18]);
/* Dotted text of a host-order address; the buffer is the calling thread's
 * and is overwritten by its next call. */
const char *orbix_format_ipv4(uint32_t addr);
/* "ICMP", "TCP", "UDP", "GRE", "SCTP", or the number (per-thread buffer). */
const char *orbix_proto_name(uint8_t proto);
/* Thousands separated by "'", optionally with two decimals; returns buf. */
char *orbix_format_number(char *buf, u_int size, int with_decimals, double value);
/* printf at *len into buf; *len becomes min(*len + written, size - 1).
 * Nothing happens when *len is already at least size. Returns *len. */
u_int orbix_append(char *buf, u_int size, u_int *len, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* ---- Hardware timestamps and trailers -------------------------------- */

/* Trailers are applied only when caplen equals len and the frame holds an
 * Ethernet header besides the trailer; otherwise the packet is left as it is. */
int orbix_read_metawatch_trailer(const u_char *data, uint32_t caplen, struct timespec *ts, double *fraction);
int orbix_get_metawatch_device_port(const u_char *data, uint32_t caplen, uint16_t *device_id, uint8_t *port_id);
int orbix_apply_metawatch_ts(u_char *data, struct orbix_pkthdr *hdr);
int orbix_read_ixia_trailer(const u_char *data, uint32_t caplen, struct timespec *ts);
int orbix_apply_ixia_ts(u_char *data, struct orbix_pkthdr *hdr);
/* 0 and the reference updated for a key-frame, -1 for any other frame. */
int orbix_read_arista_keyframe(const u_char *data, uint32_t caplen, uint64_t *utc_ns, uint32_t *ticks);
/* UTC nanoseconds of the tick counter in the last 4 bytes; 4, or 0 when the
 * frame is shorter than the counter. 0 ns while no key-frame was seen. */
int orbix_read_arista_ticks(const u_char *data, uint32_t caplen, uint64_t *utc_ns);
int orbix_is_arista_ts_packet(const u_char *data, struct orbix_pkthdr *hdr);
/* 0 applied, 1 key-frame (not to be delivered), -1 not applied. */
int orbix_apply_arista_ts(u_char *data, struct orbix_pkthdr *hdr);
int orbix_ts_crc_off(void);
int orbix_get_ts_trailer_mode(const char *device, int if_index);
/* Trailer before the CRC position p of a frame: the caller guarantees the
 * bytes from p-9 to p+3 are there. state is {wrap count or seconds, counter
 * or nanoseconds}. 1 found (trailer length in *trailer_len), 0 none. */
int orbix_read_ts_trailer(uint64_t state[2], uint8_t *trailer_len, const u_char *data, uint32_t p, int mode);
int orbix_enable_hw_timestamp(struct orbix_ring *ring, const char *device, uint8_t rx, uint8_t tx);
/* Local time minus UTC at the instant t (0 = now), in seconds. */
long orbix_utc_offset(time_t t);
void orbix_set_ts_debug(void);

/* ---- Hardware rules and the runtime rule manager --------------------- */

/* The kernel ring module's rule slots, mirrored to hardware by the ring's
 * filtering mode (0 software and hardware, 1 hardware only, 2 software only). */
int orbix_mod_handle_hash_rule(struct orbix_ring *ring, struct orbix_hash_rule *rule, uint8_t add);
int orbix_mod_add_rule(struct orbix_ring *ring, struct orbix_wildcard_rule *rule);
int orbix_mod_remove_rule(struct orbix_ring *ring, uint16_t rule_id);
int orbix_mod_toggle_filtering_policy(struct orbix_ring *ring, uint8_t policy);
int orbix_mod_add_hw_rule(struct orbix_ring *ring, struct orbix_hw_rule *rule);
int orbix_mod_remove_hw_rule(struct orbix_ring *ring, uint16_t rule_id);
/* Hardware record of a software rule, added when its action is 1: the add
 * result; 0 for actions 0 and 4 (no hardware rule); -3 for other actions. */
int orbix_hash_rule_to_hw(struct orbix_ring *ring, const struct orbix_hash_rule *rule);
int orbix_wildcard_rule_to_hw(struct orbix_ring *ring, const struct orbix_wildcard_rule *rule);

/* Redis connection settings ("host[:port[:password]][@db]"). */
typedef struct orbix_redis_settings {
  char host[128];
  uint16_t port;
  char password[128];
  uint32_t db;
} orbix_redis_settings;
/* 0, or -1 for a text longer than 127 characters (nothing is cut). */
int orbix_parse_redis_settings(const char *text, orbix_redis_settings *out);

/* Starts the ring's rule manager thread (receiving rings only); joined by
 * orbix_runtime_manager_join once the ring's shutdown flag is set. */
int orbix_runtime_manager_start(struct orbix_ring *ring);
int orbix_runtime_manager_join(struct orbix_ring *ring);

#ifdef __cplusplus
}
#endif

#endif
