/* Flow table entry points of liborbix, as the ring core and the recorder
 * use them. A table is used by one thread at a time. */
#ifndef ORBIX_HX_H
#define ORBIX_HX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct orbix_pkthdr;
typedef struct orbix_hx_table orbix_hx_table;
typedef struct orbix_hx_flow orbix_hx_flow;

typedef struct orbix_hx_export_counters {
  uint32_t counter_0;
  uint32_t exported_flows;
  uint32_t dropped_flows;
} orbix_hx_export_counters;

/* Packet verdicts of orbix_hx_process. */
#define ORBIX_HX_ACTION_DEFAULT 0
#define ORBIX_HX_ACTION_FORWARD 1
#define ORBIX_HX_ACTION_DISCARD 2
#define ORBIX_HX_ACTION_USER_1 3
#define ORBIX_HX_ACTION_USER_2 4
#define ORBIX_HX_ACTION_SLICE 5

#define ORBIX_HX_FLAG_L7 (1u << 0)

typedef void (*orbix_hx_flow_expired_cb)(orbix_hx_flow *flow, void *user);
typedef void (*orbix_hx_l7_detected_cb)(const uint8_t *packet, const struct orbix_pkthdr *hdr,
                                        orbix_hx_flow *flow, void *user);

int orbix_hx_l7_available(void);
/* NULL with errno when no table can be made. */
orbix_hx_table *orbix_hx_create_table(uint32_t flags, uint32_t max_flows, uint32_t idle_timeout,
                                      uint32_t lifetime, uint16_t user_data_size);
int orbix_hx_load_custom_protocols(orbix_hx_table *table, const char *path);
int orbix_hx_load_rules_file(orbix_hx_table *table, const char *path);
void orbix_hx_set_verbose(void);
void orbix_hx_set_flow_expired_callback(orbix_hx_table *table, orbix_hx_flow_expired_cb cb, void *user);
void orbix_hx_set_l7_detected_callback(orbix_hx_table *table, orbix_hx_l7_detected_cb cb, void *user);
void orbix_hx_export_expired_flow(orbix_hx_flow *flow, void *table);
void orbix_hx_export_configure(orbix_hx_table *table, const char *endpoint, const char *server_public_key,
                               int flag_1, int flag_2, int json);
uint8_t orbix_hx_process(orbix_hx_table *table, const uint8_t *packet, const struct orbix_pkthdr *hdr,
                         void *ext_info, void *arg_5, void *arg_6);
int orbix_hx_housekeeping(orbix_hx_table *table, uint32_t now_seconds);
void orbix_hx_flush(orbix_hx_table *table);
void orbix_hx_destroy_table(orbix_hx_table *table);
void orbix_hx_flow_release(orbix_hx_flow *flow);
void *orbix_hx_flow_get_value(orbix_hx_flow *flow);
void orbix_hx_export_stats(orbix_hx_table *table, const char *if_name, uint32_t link_speed_mbps,
                           const char *if_address, const char *probe_address);
void orbix_hx_get_export_stats(orbix_hx_table *table, orbix_hx_export_counters *out);

#ifdef __cplusplus
}
#endif

#endif
