// The dissectors reach the engine's checks through these links.
#include "engine_links.h"

#include "lumo_text.h"
#include "media.h"

namespace lumo_dissect {

int match_hostname(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t master, const char *name, size_t len) {
  return lumo_match_hostname_protocol(m, flow, master, name, static_cast<uint32_t>(len));
}

int match_host_subprotocol(lumo_detection_module *m, lumo_flow_struct *flow, const char *name, size_t len,
                           uint16_t master) {
  return lumo_match_host_subprotocol(m, flow, name, static_cast<uint32_t>(len), nullptr, master, 1);
}

int check_dga_name(lumo_detection_module *m, lumo_flow_struct *flow, const char *name) {
  return lumo_check_dga_name(m, flow, name, 1, 0, 0);
}

int check_dga_url_path(lumo_detection_module *m, lumo_flow_struct *flow, const char *url) {
  return lumo_check_dga_url_path(m, flow, url);
}

int validate_url(lumo_detection_module *m, lumo_flow_struct *flow, const char *url) {
  return lumo_validate_url(m, flow, url);
}

uint8_t *base64_decode(const uint8_t *text, size_t length, size_t *out_length) {
  return lumo_base64_decode(text, length, out_length);
}

bool is_ip_address(const char *text) { return lumo_is_ip_address(text) != 0; }

uint16_t match_tls_blocks_protocol(lumo_detection_module *m, lumo_flow_struct *flow, void *rules, uint16_t id) {
  return lumo_match_tls_blocks_protocol(m, flow, static_cast<const lumo_str_hash_list *>(rules), id);
}

void signal_cache_add(lumo_detection_module *m, lumo_flow_struct *flow) { lumo_signal_cache_add(m, flow); }

}  // namespace lumo_dissect
