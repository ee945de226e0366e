// What a flow is reported as when the engine stops inspecting it before a
// dissector was sure: partial results, caches of earlier flows, then port and
// address guesses as configured. The guess calls answer the same question
// without changing the flow.
#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

#include "lumo_private.h"

namespace {

// All give-up and cache classifications go through lumo_set_detected_protocol.
void classify(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t upper, uint16_t lower, uint32_t confidence) {
  lumo_set_detected_protocol(m, flow, upper, lower, confidence);
}

// A flow counts as classified once either its application or its master protocol is non-zero.
bool classified(const lumo_flow_struct *flow) { return flow->app_protocol || flow->master_protocol; }

// The result starts zeroed, so fields not set here read 0; both ids pass through the custom-id
// remap, and the category uses the pair packed app-high, master-low: app 37, master 0 gives
// 0x00250000.
lumo_proto_result guess_result(lumo_detection_module *m, uint16_t app, uint16_t master) {
  lumo_proto_result r;
  memset(&r, 0, sizeof(r));
  r.master_protocol = lumo_custom_id_remap(m, master);
  r.app_protocol = lumo_custom_id_remap(m, app);
  r.category = lumo_category_of_pair(m, static_cast<uint32_t>(app) << 16 | master, 0);
  return r;
}

}  // namespace

extern "C" {

LUMO_API void lumo_giveup_classify(lumo_detection_module *m, lumo_flow_struct *flow) {
  // A flow already marked finished is left as it is.
  if (!m || !flow || flow->state == LUMO_FLOW_FINISHED) return;
  if (classified(flow)) {
    // Bit 0 of check_flags keeps the post-classification checks from running twice on a flow.
    if (!(flow->check_flags & 0x1)) lumo_flow_post_checks(m, flow);
    return;
  }

  // A protocol a dissector already hinted at wins over every cache; otherwise the caches are tried
  // in order and the first hit decides.
  if (flow->hinted_protocol) {
    classify(m, flow, flow->hinted_protocol, 0, LUMO_CONFIDENCE_DPI_PARTIAL);
  } else {
    uint16_t cached;
    if (lumo_bittorrent_cache_lookup(m, flow)) {
      classify(m, flow, 37, 0, LUMO_CONFIDENCE_DPI_PARTIAL_CACHE);
    } else if (m->lru[LUMO_LRU_MINING] && lumo_lru_cache_find(m->lru[LUMO_LRU_MINING], lumo_mining_cache_key(flow),
                                                                &cached, 0, lumo_flow_time_sec(flow))) {
      classify(m, flow, cached, 0, LUMO_CONFIDENCE_DPI_PARTIAL_CACHE);
    } else if (ntohs(flow->server_port) == 8080 && lumo_ookla_cache_lookup(m, flow)) {
      classify(m, flow, 191, 0, LUMO_CONFIDENCE_DPI_PARTIAL_CACHE);
    }
  }

  if (!classified(flow)) {
    // The fully-encrypted risk is raised only when nothing above classified the flow.
    if (flow->flow_flags & LUMO_FLOW_FULLY_ENCRYPTED) lumo_set_risk(m, flow, 56, "Fully Encrypted");
    // Bit 0 of guess_on_giveup enables the port guess and bit 1 the address guess; each lambda
    // checks classified() again, so the second one runs only if the first did not classify the
    // flow.
    const int guess = m->cfg.guess_on_giveup;
    auto by_port = [&] {
      if ((guess & 0x1) && !classified(flow) && flow->port_guess)
        classify(m, flow, flow->port_guess, 0, LUMO_CONFIDENCE_MATCH_BY_PORT);
    };
    auto by_ip = [&] {
      if ((guess & 0x2) && !classified(flow) && flow->ip_guess)
        classify(m, flow, flow->ip_guess, flow->master_protocol, LUMO_CONFIDENCE_MATCH_BY_IP);
    };
    if (m->cfg.guess_ip_before_port) {
      by_ip();
      by_port();
    } else {
      by_port();
      by_ip();
    }
  }

  // The flag records that the classification came from give-up rather than from a dissector.
  if (classified(flow)) {
    flow->flow_flags |= LUMO_FLOW_GIVEUP_CLASSIFIED;
    lumo_flow_compute_category(m, flow);
  }
  if (!(flow->check_flags & 0x1)) lumo_flow_post_checks(m, flow);
}

LUMO_API lumo_proto_result lumo_detection_giveup(lumo_detection_module *m, lumo_flow_struct *flow) {
  // A missing module or flow gives an all-zero result.
  if (!m || !flow) {
    lumo_proto_result r;
    memset(&r, 0, sizeof(r));
    return r;
  }
  lumo_giveup_classify(m, flow);
  return lumo_build_proto_result(m, flow);
}

LUMO_API int lumo_bittorrent_cache_lookup(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Bit 0 of cache_flags limits the lookup to one per flow: a second call returns 0 even if the
  // first one found the flow.
  if (!m || !flow || (flow->cache_flags & 0x1) || !m->lru[LUMO_LRU_BITTORRENT]) return 0;
  flow->cache_flags |= 0x1;
  lumo_lru_cache *cache = m->lru[LUMO_LRU_BITTORRENT];
  const uint32_t now = lumo_flow_time_sec(flow);
  uint16_t v;
  // The address pair is tried first, then the two address-and-port keys; any hit is enough.
  for (uint64_t key : {lumo_bittorrent_key_addr_pair(flow), lumo_bittorrent_key_addr_port(flow, 1, 0),
                       lumo_bittorrent_key_addr_port(flow, 0, 0)})
    if (lumo_lru_cache_find(cache, key, &v, 0, now)) return 1;
  return 0;
}

LUMO_API lumo_proto_result lumo_guess_undetected_protocol(lumo_detection_module *m, lumo_flow_struct *flow,
                                                          uint8_t l4_protocol) {
  uint16_t app = 0, master = 0;
  // Without a flow, or for an L4 protocol other than TCP and UDP, only the port table is asked,
  // with both ports 0.
  if (!flow || (l4_protocol != 6 && l4_protocol != 17)) {
    app = lumo_guess_protocol_by_port(m, l4_protocol, 0, 0, nullptr);
  } else if (flow->port_guess && flow->ip_guess) {
    app = flow->ip_guess;
    master = flow->port_guess;
  } else if (flow->port_guess || flow->ip_guess) {
    app = flow->port_guess ? flow->port_guess : flow->ip_guess;
  } else if (lumo_bittorrent_cache_lookup(m, flow)) {
    app = 37;
  }
  return guess_result(m, app, master);
}

LUMO_API lumo_proto_result lumo_guess_undetected_protocol_v4(lumo_detection_module *m, lumo_flow_struct *flow,
                                                             uint8_t l4_protocol, uint32_t src, uint16_t src_port,
                                                             uint32_t dst, uint16_t dst_port) {
  // A null module gets the result guess_result builds for ids 0 and 0.
  if (!m) return guess_result(nullptr, 0, 0);
  if (l4_protocol != 6 && l4_protocol != 17) return lumo_guess_undetected_protocol(m, flow, l4_protocol);
  // The port guess is computed first so it can become the master of an address match.
  const uint16_t by_port = lumo_guess_protocol_by_port(m, l4_protocol, src_port, dst_port, nullptr);
  uint16_t app = 0, master = 0;
  if (src && dst) {
    // The trees are matched in network order, source first, then destination, then by the address
    // pair.
    uint16_t p = lumo_network_port_ptree_match(m, htonl(src), htons(src_port));
    if (!p) p = lumo_network_port_ptree_match(m, htonl(dst), htons(dst_port));
    if (!p) p = lumo_lookup_ip_pair_protocol(m, flow, src, dst);
    if (p) {
      app = p;
      // The port guess becomes master only when it differs from the address match: both 7 gives
      // app 7, master 0.
      if (by_port != p) master = by_port;
    } else {
      app = by_port;
    }
  } else {
    app = by_port;
  }
  // When neither addresses nor ports give anything, the flow-based guess is used instead.
  if (!app) return lumo_guess_undetected_protocol(m, flow, l4_protocol);
  return guess_result(m, app, master);
}

}  // extern "C"
