// Recording a classification: the one setter every dissector uses, its fixed
// re-classifications and implied risks, the flow's protocol stack, the result
// record that leaves the library and the first-packet classification.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "lumo_private.h"

namespace {

// Protocol ids that update_stack and the stack readers treat specially; every other id in this
// file stays a bare number.
constexpr uint16_t kTls = 91, kDtls = 30, kSrtp = 338, kStun = 78, kRtp = 87, kRtcp = 165;

// Linear membership test over a brace list, used for the small id sets below.
bool in(uint16_t id, std::initializer_list<uint16_t> ids) {
  for (uint16_t x : ids)
    if (x == id) return true;
  return false;
}

// The ids that lumo_stack_has_tls_protocol and lumo_stack_lower_protocol count as TLS-like; kTls
// and kDtls are among them.
bool is_tls_family(uint16_t id) { return in(id, {23, 29, 30, 51, 91, 188, 311}); }

// Key of an address in the Teams cache: the IPv4 address in host order, or a
// hash of the IPv6 one.
uint64_t address_key(const lumo_flow_struct *flow, const uint8_t *addr) {
  if (flow->flow_flags & LUMO_FLOW_IPV6) return lumo_quick_hash(addr, 16);
  uint32_t a;
  memcpy(&a, addr, 4);
  return ntohl(a);
}

// Takes the port in network order, as the flow stores it; true for 3478 through 3481 inclusive.
bool stun_port(uint16_t port_net) {
  uint16_t p = ntohs(port_net);
  return p >= 3478 && p <= 3481;
}

// The stack holds at most 7 entries and never the same one twice on top.
void push(lumo_flow_struct *flow, uint16_t id) {
  uint16_t &n = flow->protocol_stack_count;
  // A full stack or a repeat of the top drops the id silently, so callers can push without
  // checking first.
  if (n >= 7 || (n && flow->protocol_stack[n - 1] == id)) return;
  flow->protocol_stack[n++] = id;
}

// Removes and returns the top entry and zeroes its slot, so slots at and above the count stay 0;
// an empty stack returns 0.
uint16_t pop(lumo_flow_struct *flow) {
  uint16_t &n = flow->protocol_stack_count;
  if (!n) return 0;
  uint16_t top = flow->protocol_stack[--n];
  flow->protocol_stack[n] = 0;
  return top;
}

// Records one (app, master) pair on the stack, with lower below upper. A repeated call with the
// same pair leaves the stack unchanged: with master 91 and app 7 an empty stack becomes [91, 7],
// and a second call pops 7, finds 91 at the bottom and pushes 7 back.
void update_stack(lumo_flow_struct *flow, uint16_t app, uint16_t master) {
  uint16_t &n = flow->protocol_stack_count;
  uint16_t *s = flow->protocol_stack;
  if (master == 0) {
    // Without a master only the app id is added; the s[0] test keeps TLS or DTLS from being pushed
    // again when it is already the bottom entry.
    if ((app == kTls || app == kDtls) && n >= 2) {
      // The security layer goes under the protocol seen before it.
      uint16_t top = pop(flow);
      if (app != s[0]) push(flow, app);
      push(flow, top);
    } else {
      push(flow, app);
    }
    return;
  }
  uint16_t lower = master, upper = app;
  if (master == kSrtp) std::swap(lower, upper);  // SRTP always goes on top
  // A lone RTP or RTCP entry is replaced by STUN once STUN turns out to be the lower layer: [87]
  // with master 78 and app X becomes [78, X].
  if (n == 1 && (s[0] == kRtp || s[0] == kRtcp) && lower == kStun) {
    s[0] = kStun;
    push(flow, upper);
    return;
  }
  // If upper is already on top of a deeper stack it is popped, so lower can be checked against the
  // bottom and upper pushed again last.
  if (n >= 2 && s[n - 1] == upper) {
    pop(flow);
  } else if (n == 1 && s[0] == upper && lower == kTls) {
    push(flow, kTls);
    return;
  }
  // Lower is pushed only when it is not already the bottom entry; push also skips it when it
  // matches the top.
  if (!(n && lower == s[0])) push(flow, lower);
  push(flow, upper);
}

// Rewrites the pair for a few fixed app ids, using the flow's address guess (ip_guess) and the
// Teams address cache. It runs inside lumo_set_detected_protocol after the pair is set and before
// the stack is updated, so the stack records the rewritten pair.
void apply_special_pairs(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_lru_cache *teams = m->lru[LUMO_LRU_MSTEAMS];
  switch (flow->app_protocol) {
    case 212:  // Microsoft: a more precise Microsoft service by address
      // Only these guessed ids replace 212, and the master is dropped if it would equal the new
      // app id.
      if (in(flow->ip_guess, {21, 219, 221, 250})) {
        flow->app_protocol = flow->ip_guess;
        if (flow->master_protocol == flow->app_protocol) flow->master_protocol = 0;
        flow->confidence = LUMO_CONFIDENCE_DPI_PARTIAL;
      }
      break;
    case kStun:
      // lumo_teams_call_check also needs a STUN port on one side and changes the pair only then.
      if (flow->l4_protocol == 17 && flow->ip_guess == 276) lumo_teams_call_check(m, flow, kStun);
      break;
    case 276:  // Azure
      if (flow->l4_protocol == 17) lumo_teams_call_check(m, flow, flow->master_protocol);
      break;
    case kTls:
      // A TLS flow with no master, whose client address an earlier Teams flow cached (case 250
      // below), becomes 250 over TLS; a cache miss leaves the pair as it was.
      if (flow->ip_guess == 276 && !flow->master_protocol && teams) {
        uint16_t v;
        if (lumo_lru_cache_find(teams, address_key(flow, flow->client_address), &v, 0, lumo_flow_time_sec(flow))) {
          flow->app_protocol = 250;
          flow->master_protocol = kTls;
          flow->confidence = LUMO_CONFIDENCE_DPI_PARTIAL;
        }
      } else if (flow->ip_guess == 185) {
        flow->app_protocol = 185;
        flow->master_protocol = kTls;
        flow->confidence = LUMO_CONFIDENCE_DPI_PARTIAL;
      }
      break;
    case 250:  // Teams: remember the client for its later TLS and call flows
      // Only TCP Teams flows add to the cache, keyed by client address and stamped with the flow's
      // time in seconds.
      if (flow->l4_protocol == 6 && teams)
        lumo_lru_cache_add(teams, address_key(flow, flow->client_address), 0, lumo_flow_time_sec(flow));
      break;
    default:
      break;
  }
}

// Raises risk 22 when the app id or the master id, checked in that order, has one of three breeds.
// The first match ends the loop, and so does the id-16 exception, which also skips the master
// check.
void raise_breed_risk(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  for (uint16_t id : {flow->app_protocol, flow->master_protocol}) {
    // SMBv1 carrying a DCE/RPC payload is routine, not unsafe.
    if (id == 16 && pkt.payload && pkt.payload_length > 86 && pkt.payload[86] == '%') return;
    uint32_t breed = lumo_get_proto_breed_by_id(m, id);
    if (breed == LUMO_BREED_UNSAFE || breed == LUMO_BREED_POTENTIALLY_DANGEROUS || breed == LUMO_BREED_DANGEROUS) {
      lumo_set_risk(m, flow, 22, nullptr);
      return;
    }
  }
}

// Milliseconds from the coarse monotonic clock, which does not follow wall-clock changes; used
// here only to rate-limit diagnostics.
uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

// Allows at most one diagnostic of each kind per second, and none when there is no module or the
// log level is below 1. The slot for each kind holds the last time a diagnostic was allowed.
bool lumo_diagnostic_allowed(lumo_detection_module *m, int kind) {
  if (!m || m->cfg.log_level < 1) return false;
  uint64_t now = monotonic_ms() + 1000;  // so that the very first one passes
  // Stored times carry the same 1000 offset, so this difference is real elapsed time; against a 0
  // slot it is at least 1000 and passes.
  if (now - m->last_diagnostic_ms[kind] < 1000) return false;
  m->last_diagnostic_ms[kind] = now;
  return true;
}

extern "C" {

// Central setter for a flow's classification, taking (upper, lower): upper becomes app_protocol
// and lower the master, so (7, 91) gives app 7 over master 91. A flow in monitoring state is never
// changed here.
LUMO_API void lumo_set_detected_protocol(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t upper,
                                         uint16_t lower, uint32_t confidence) {
  if (!m || !flow) return;
  if (flow->state == LUMO_FLOW_MONITORING) {
    if (lumo_diagnostic_allowed(m, LUMO_DIAG_MONITORING_UPDATE))
      printf("Impossible to update classification while in monitoring state! %d/%d->%d/%d\n", flow->master_protocol,
             flow->app_protocol, upper, lower);
    return;
  }
  // Upper 0 means lower is the only protocol, stored as the app with no master; equal upper and
  // lower also drop the master.
  if (upper == 0) {
    flow->app_protocol = lower;
    flow->master_protocol = 0;
  } else {
    flow->app_protocol = upper;
    flow->master_protocol = upper == lower ? 0 : lower;
  }
  flow->confidence = confidence;

  // Risk exceptions run only when the risk bits changed since their last run. Risks raised further
  // down in this call are therefore filtered on a later call, not in this one.
  if (flow->risk && flow->risk != flow->risk_at_exceptions) {
    lumo_apply_risk_exceptions(m, flow);
    flow->risk_at_exceptions = flow->risk;
  }
  // Port and IP matches are too weak to trigger the fixed rewrites.
  if (confidence != LUMO_CONFIDENCE_MATCH_BY_PORT && confidence != LUMO_CONFIDENCE_MATCH_BY_IP)
    apply_special_pairs(m, flow);

  // These risks and the breed risk see the pair after any rewrite.
  if (flow->app_protocol == 88) lumo_set_risk(m, flow, 30, "Found RDP");
  if (flow->app_protocol == 252 && flow->l4_protocol == 6) lumo_set_risk(m, flow, 30, "Found AnyDesk");
  raise_breed_risk(m, flow);

  // The stack is updated last, from the final pair, and only then is the flow marked classified.
  update_stack(flow, flow->app_protocol, flow->master_protocol);
  flow->state = LUMO_FLOW_CLASSIFIED;
}

// Sets a new app id and keeps the current lower layer: the existing master if there is one,
// otherwise the existing app. A flow at app 91, master 0, called with 7 becomes app 7 over master
// 91. A flow with neither set gets upper alone.
LUMO_API void lumo_set_detected_protocol_keep_master(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t upper,
                                                     uint32_t confidence) {
  if (!flow) return;
  uint16_t lower = flow->master_protocol ? flow->master_protocol : flow->app_protocol;
  if (lower == 0)
    lumo_set_detected_protocol(m, flow, 0, upper, confidence);
  else
    lumo_set_detected_protocol(m, flow, upper, lower, confidence);
}

// Marks the flow as app 38 over the given lower id only when either port is a STUN port. It writes
// the pair directly rather than through lumo_set_detected_protocol, so the stack and the state are
// not touched.
LUMO_API void lumo_teams_call_check(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t lower) {
  if (!m || !flow) return;
  if (!stun_port(flow->client_port) && !stun_port(flow->server_port)) return;
  flow->app_protocol = 38;
  flow->master_protocol = lower == 38 ? 0 : lower;
  if (lumo_lru_cache *teams = m->lru[LUMO_LRU_MSTEAMS]) {
    // When the client port is the STUN port the server address is cached, otherwise the client's.
    // TLS flows guessed as 276 look up their client address in this cache.
    const uint8_t *addr = stun_port(flow->client_port) ? flow->server_address : flow->client_address;
    lumo_lru_cache_add(teams, address_key(flow, addr), 0, lumo_flow_time_sec(flow));
  }
}

// Clears the pair and the confidence only; the stack, state and risks stay as they are.
LUMO_API void lumo_flow_clear_classification(lumo_flow_struct *flow) {
  if (!flow) return;
  flow->app_protocol = flow->master_protocol = 0;
  flow->confidence = 0;
}

LUMO_API void lumo_flow_clear_protocol_stack(lumo_flow_struct *flow) {
  if (!flow) return;
  memset(flow->protocol_stack, 0, sizeof(flow->protocol_stack));
  flow->protocol_stack_count = 0;
}

// Builds the exported record by value; a null flow yields an all-zero record.
LUMO_API lumo_proto_result lumo_build_proto_result(lumo_detection_module *m, const lumo_flow_struct *flow) {
  lumo_proto_result r;
  memset(&r, 0, sizeof(r));
  if (!flow) return r;
  // Built-in ids map to themselves; only custom ones need the table.
  const uint32_t builtin = m ? m->num_builtin_protocols : 0;
  auto remap = [m, builtin](uint16_t id) { return id < builtin ? id : lumo_custom_id_remap(m, id); };
  r.master_protocol = remap(flow->master_protocol);
  r.app_protocol = remap(flow->app_protocol);
  // Capping the count at LUMO_PROTOCOL_STACK_SIZE keeps the copy inside the result's array.
  r.protocol_stack_count = std::min<uint16_t>(flow->protocol_stack_count, LUMO_PROTOCOL_STACK_SIZE);
  for (uint16_t i = 0; i < r.protocol_stack_count; i++) r.protocol_stack[i] = remap(flow->protocol_stack[i]);
  r.protocol_by_ip = remap(flow->ip_guess);
  r.category = flow->category;
  r.breed = flow->breed;
  // Slot 0 of first_packet_pair holds the master and slot 1 the app, as
  // lumo_record_first_packet_classification writes them.
  r.first_packet_master = remap(flow->first_packet_pair[0]);
  r.first_packet_app = remap(flow->first_packet_pair[1]);
  r.first_packet_source = flow->first_packet_source;
  r.category_user_data = flow->ip_category_user_data;
  r.state = flow->state;
  return r;
}

LUMO_API void lumo_flow_get_info(const lumo_flow_struct *flow, lumo_flow_info *out) {
  if (!flow || !out) return;
  out->master_protocol = flow->master_protocol;
  out->app_protocol = flow->app_protocol;
  out->category = flow->category;
}

// Maps a confidence value to its label by index; values past the table give nullptr.
LUMO_API const char *lumo_confidence_get_name(uint32_t confidence) {
  static const char *const names[] = {"Unknown", "Match by port", "tressel", "DPI (partial)", "DPI (partial cache)",
                                      "DPI (cache)", "DPI", "Match by IP", "DPI (aggressive)",
                                      "Match by custom rule"};
  return confidence < sizeof(names) / sizeof(names[0]) ? names[confidence] : nullptr;
}

// Indexes match the sources set below: 1 address guess, 2 DNS cache, 3 DPI, 4 custom rule.
// Out-of-range values give "Invalid" rather than null.
LUMO_API const char *lumo_first_packet_source_name(uint32_t source) {
  static const char *const names[] = {"Unknown", "IP address", "DNS", "DPI", "Match by custom rule"};
  return source < sizeof(names) / sizeof(names[0]) ? names[source] : "Invalid";
}

// Records the first-packet pair only when the fpc knob is on. An existing classification wins;
// otherwise a DNS cache hit on the flow's server key; otherwise the address guess. With none of
// these the fields are left unchanged.
LUMO_API void lumo_record_first_packet_classification(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow || !m->cfg.fpc_enabled) return;
  if (flow->app_protocol || flow->master_protocol) {
    flow->first_packet_pair[0] = flow->master_protocol;
    flow->first_packet_pair[1] = flow->app_protocol;
    flow->first_packet_source = flow->confidence == LUMO_CONFIDENCE_CUSTOM_RULE ? 4 : 3;
    return;
  }
  uint16_t cached;
  if (lumo_lru_cache *dns = m->lru[LUMO_LRU_FPC_DNS];
      dns && lumo_lru_cache_find(dns, lumo_dns_server_addr_key(flow), &cached, 0, lumo_flow_time_sec(flow))) {
    flow->first_packet_pair[0] = 0;
    flow->first_packet_pair[1] = cached;
    flow->first_packet_source = 2;
  } else if (flow->ip_guess) {
    flow->first_packet_pair[0] = 0;
    flow->first_packet_pair[1] = flow->ip_guess;
    flow->first_packet_source = 1;
  }
}

// Each stack scan covers only live entries and stops at both the count and
// LUMO_PROTOCOL_STACK_SIZE.
LUMO_API int lumo_stack_contains(const lumo_flow_struct *flow, uint16_t id) {
  if (!flow) return 0;
  for (uint16_t i = 0; i < flow->protocol_stack_count && i < LUMO_PROTOCOL_STACK_SIZE; i++)
    if (flow->protocol_stack[i] == id) return 1;
  return 0;
}

LUMO_API int lumo_stack_has_tls_protocol(const lumo_flow_struct *flow) {
  if (!flow) return 0;
  for (uint16_t i = 0; i < flow->protocol_stack_count && i < LUMO_PROTOCOL_STACK_SIZE; i++)
    if (is_tls_family(flow->protocol_stack[i])) return 1;
  return 0;
}

LUMO_API int lumo_stack_has_http_protocol(const lumo_flow_struct *flow) {
  if (!flow) return 0;
  for (uint16_t i = 0; i < flow->protocol_stack_count && i < LUMO_PROTOCOL_STACK_SIZE; i++)
    if (in(flow->protocol_stack[i], {7, 130, 131})) return 1;
  return 0;
}

// Returns the top entry, except that a TLS top reports what runs over it and SRTP is reported only
// when it sits over DTLS. For example [7, 91] gives 7, [30, 338] gives 338 and [87, 338] gives 87.
LUMO_API uint16_t lumo_stack_upper_protocol(const lumo_flow_struct *flow) {
  if (!flow || !flow->protocol_stack_count) return 0;
  uint16_t n = flow->protocol_stack_count < LUMO_PROTOCOL_STACK_SIZE ? flow->protocol_stack_count : 7;
  const uint16_t *s = flow->protocol_stack;
  if (n == 1) return s[0];
  if (s[n - 1] == kTls) return s[n - 2];
  if (s[n - 1] == kSrtp) return s[n - 2] == kDtls ? kSrtp : s[n - 2];
  return s[n - 1];
}

// Returns the bottom-most TLS-family entry if any, then SRTP, then STUN, otherwise the bottom
// entry; for example [7, 91, 5] gives 91.
LUMO_API uint16_t lumo_stack_lower_protocol(const lumo_flow_struct *flow) {
  if (!flow || !flow->protocol_stack_count) return 0;
  uint16_t n = flow->protocol_stack_count < LUMO_PROTOCOL_STACK_SIZE ? flow->protocol_stack_count : 7;
  const uint16_t *s = flow->protocol_stack;
  if (n == 1) return s[0];
  for (uint16_t i = 0; i < n; i++)
    if (is_tls_family(s[i])) return s[i];
  for (uint16_t want : {kSrtp, kStun})
    for (uint16_t i = 0; i < n; i++)
      if (s[i] == want) return want;
  return s[0];
}

}  // extern "C"
