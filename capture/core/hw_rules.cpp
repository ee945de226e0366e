// The kernel ring module's filtering rules and their hardware mirror. A
// software rule (70-byte hash rule, 230-byte wildcard rule) goes to the
// kernel; on a device that filters in hardware (device type 1) it is also
// turned into a 94-byte orbix_hw_rule, as the ring's filtering mode says.
#include <cstring>

#include "kring_sys.h"
#include "orbix.h"
#include "orbix_ext.h"
#include "orbix_ext_internal.h"

namespace {

constexpr int kModeHardwareOnly = 1;
constexpr int kModeSoftwareOnly = 2;
constexpr uint32_t kDeviceHardwareRules = 1;

orbix_kernel_option_fn g_kernel_option = nullptr;

int kopt(orbix_ring *r, int opt, const void *val, socklen_t len) {
  if (g_kernel_option) return g_kernel_option(r->fd, opt, val, len);
  return orbix_kr_setsockopt(r->fd, opt, val, len);
}

template <typename T>
T get(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void put(uint8_t *p, T v) {
  memcpy(p, &v, sizeof v);
}

int remove_hw(orbix_ring *r, uint16_t id) { return kopt(r, KR_OPT_HW_RULE_REMOVE, &id, sizeof id); }

// Hardware rules only from rules whose action is 1; 0 and 4 need none.
int hw_verdict(int32_t action) {
  if (action == 1) return 1;
  if (action == 0 || action == 4) return 0;
  return -3;
}

}  // namespace

extern "C" {

void orbix_hw_rules_set_kernel_option(orbix_kernel_option_fn fn) { g_kernel_option = fn; }

int orbix_mod_add_hw_rule(orbix_ring *r, orbix_hw_rule *rule) {
  if (!r || !rule) return ORBIX_ERR_ARG;
  if (r->device_type != kDeviceHardwareRules) return 0;
  return kopt(r, KR_OPT_HW_RULE_ADD, rule->bytes, sizeof rule->bytes);
}

int orbix_mod_remove_hw_rule(orbix_ring *r, uint16_t id) {
  if (!r) return ORBIX_ERR_ARG;
  if (r->device_type != kDeviceHardwareRules) return 0;
  return remove_hw(r, id);
}

int orbix_hash_rule_to_hw(orbix_ring *r, const orbix_hash_rule *rule) {
  if (!r || !rule) return -1;
  const uint8_t *h = rule->bytes;
  int v = hw_verdict(get<int32_t>(h + 42));
  if (v <= 0) return v;
  orbix_hw_rule hw;
  memset(&hw, 0, sizeof hw);
  uint8_t *o = hw.bytes;
  put<uint32_t>(o, 1);
  memcpy(o + 4, h, 2);        // rule id
  memcpy(o + 8, h + 2, 2);    // VLAN id
  o[10] = h[5];               // protocol
  memcpy(o + 11, h + 6, 4);   // address A
  memcpy(o + 15, h + 22, 4);  // address B
  memcpy(o + 19, h + 38, 2);  // port A
  memcpy(o + 21, h + 40, 2);  // port B
  put<uint16_t>(o + 23, 0xFFFF);
  return kopt(r, KR_OPT_HW_RULE_ADD, o, sizeof hw.bytes);
}

int orbix_wildcard_rule_to_hw(orbix_ring *r, const orbix_wildcard_rule *rule) {
  if (!r || !rule) return -1;
  const uint8_t *w = rule->bytes;
  int v = hw_verdict(get<int32_t>(w + 2));
  if (v <= 0) return v;
  orbix_hw_rule hw;
  memset(&hw, 0, sizeof hw);
  uint8_t *o = hw.bytes;
  put<uint32_t>(o, 0);
  memcpy(o + 4, w, 2);        // rule id
  o[8] = w[30];               // protocol
  memcpy(o + 9, w + 31, 4);   // source host
  memcpy(o + 13, w + 47, 4);  // destination host
  memcpy(o + 17, w + 95, 2);  // source port
  memcpy(o + 19, w + 99, 2);  // destination port
  put<uint16_t>(o + 21, 0xFFFF);
  return kopt(r, KR_OPT_HW_RULE_ADD, o, sizeof hw.bytes);
}

int orbix_mod_handle_hash_rule(orbix_ring *r, orbix_hash_rule *rule, uint8_t add) {
  if (!r || !rule) return -1;
  if (r->filtering_mode != kModeHardwareOnly) {
    int rc = kopt(r, add ? KR_OPT_RULE_ADD : KR_OPT_RULE_REMOVE, rule->bytes, sizeof rule->bytes);
    if (rc < 0 || r->filtering_mode == kModeSoftwareOnly) return rc;
  }
  if (r->device_type != kDeviceHardwareRules) return 0;
  if (add) return orbix_hash_rule_to_hw(r, rule);
  return remove_hw(r, get<uint16_t>(rule->bytes));
}

int orbix_mod_add_rule(orbix_ring *r, orbix_wildcard_rule *rule) {
  if (!r || !rule) return -1;
  uint8_t *w = rule->bytes;
  // Hosts are kept only within their masks.
  put<uint32_t>(w + 31, get<uint32_t>(w + 31) & get<uint32_t>(w + 63));
  put<uint32_t>(w + 47, get<uint32_t>(w + 47) & get<uint32_t>(w + 79));
  if (w[7] < w[6]) w[6] = 0;
  if (r->filtering_mode != kModeHardwareOnly) {
    int rc = kopt(r, KR_OPT_RULE_ADD, w, sizeof rule->bytes);
    if (rc < 0 || r->filtering_mode == kModeSoftwareOnly) return rc;
  }
  if (r->device_type != kDeviceHardwareRules) return 0;
  return orbix_wildcard_rule_to_hw(r, rule);
}

int orbix_mod_remove_rule(orbix_ring *r, uint16_t id) {
  if (!r) return -1;
  if (r->filtering_mode != kModeHardwareOnly) {
    int rc = kopt(r, KR_OPT_RULE_REMOVE, &id, sizeof id);
    if (rc < 0 || r->filtering_mode == kModeSoftwareOnly) return rc;
  }
  if (r->device_type != kDeviceHardwareRules) return 0;
  return remove_hw(r, id);
}

int orbix_mod_toggle_filtering_policy(orbix_ring *r, uint8_t policy) {
  if (!r) return -1;
  int rc = kopt(r, KR_OPT_FILTER_POLICY, &policy, 1);
  if (rc == 0) r->filtering_policy = policy;
  if (rc < 0 || r->filtering_mode == kModeSoftwareOnly) return rc;
  // Hardware keeps its own default action (set_hw_default_action).
  return 0;
}

}  // extern "C"
