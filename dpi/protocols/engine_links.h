// The engine checks the web dissectors call (host-name sub-classification,
// generated-name and URL checks, encodings) and the hooks of dissectors that
// live elsewhere (Signal cache), in one place so that each can follow its
// provider.
#pragma once

#include "lumo_private.h"

namespace lumo_dissect {

// 1 when the host name classified the flow (as app over master).
int match_hostname(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t master, const char *name, size_t len);
// The protocol a host name names, set on the flow; 0 for none.
int match_host_subprotocol(lumo_detection_module *m, lumo_flow_struct *flow, const char *name, size_t len,
                           uint16_t master);
int check_dga_name(lumo_detection_module *m, lumo_flow_struct *flow, const char *name);
int check_dga_url_path(lumo_detection_module *m, lumo_flow_struct *flow, const char *url);
int validate_url(lumo_detection_module *m, lumo_flow_struct *flow, const char *url);
// New zero-terminated buffer (lumo_free) and its length, or null.
uint8_t *base64_decode(const uint8_t *text, size_t length, size_t *out_length);
bool is_ip_address(const char *text);
uint16_t match_tls_blocks_protocol(lumo_detection_module *m, lumo_flow_struct *flow, void *rules, uint16_t id);
void signal_cache_add(lumo_detection_module *m, lumo_flow_struct *flow);

}  // namespace lumo_dissect
