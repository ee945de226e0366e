// Keys under which dissectors remember the endpoints of flows they classified
// in the module's LRU caches, so that guessing and give-up can classify later
// flows between the same hosts. IPv6 addresses are reduced by a hash.
#include <arpa/inet.h>

#include <cstring>

#include "lumo_private.h"

namespace {

bool is_v6(const lumo_flow_struct *flow) { return flow->flow_flags & LUMO_FLOW_IPV6; }

uint32_t v4(const uint8_t *addr) {
  uint32_t a;
  memcpy(&a, addr, 4);
  return ntohl(a);
}

uint64_t hash16(const uint8_t *addr) { return lumo_quick_hash(addr, 16); }

// Client address in the upper half, server address in the lower.
uint64_t pair_key(const lumo_flow_struct *flow) {
  if (is_v6(flow)) return hash16(flow->client_address) << 32 | (hash16(flow->server_address) & 0xffffffffu);
  return static_cast<uint64_t>(v4(flow->client_address)) << 32 | v4(flow->server_address);
}

uint64_t address_key(const lumo_flow_struct *flow, const uint8_t *addr) {
  return is_v6(flow) ? hash16(addr) : v4(addr);
}

}  // namespace

extern "C" {

LUMO_API uint64_t lumo_dns_server_addr_key(const lumo_flow_struct *flow) {
  return flow ? address_key(flow, flow->server_address) : 0;
}

LUMO_API uint64_t lumo_bittorrent_key_addr_pair(const lumo_flow_struct *flow) { return flow ? pair_key(flow) : 0; }

LUMO_API uint64_t lumo_bittorrent_key_addr_port(const lumo_flow_struct *flow, int side, uint16_t offset) {
  if (!flow) return 0;
  const uint8_t *addr;
  uint16_t port;
  if (side) {
    addr = flow->client_address;
    // The client port plus the offset in host order, kept in network order.
    port = htons(static_cast<uint16_t>(ntohs(flow->client_port) + offset));
  } else {
    addr = flow->server_address;
    port = flow->server_port;
  }
  if (is_v6(flow)) return hash16(addr) << 16 | port;
  return static_cast<uint64_t>(v4(addr)) << 32 | port;
}

LUMO_API uint64_t lumo_mining_cache_key(const lumo_flow_struct *flow) { return flow ? pair_key(flow) : 0; }

LUMO_API int lumo_ookla_cache_lookup(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow || !m->lru[LUMO_LRU_OOKLA]) return 0;
  uint16_t v;
  return lumo_lru_cache_find(m->lru[LUMO_LRU_OOKLA], address_key(flow, flow->client_address), &v, 0,
                             lumo_flow_time_sec(flow));
}

LUMO_API int lumo_ookla_cache_insert(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow || !m->lru[LUMO_LRU_OOKLA]) return 0;
  lumo_lru_cache_add(m->lru[LUMO_LRU_OOKLA], address_key(flow, flow->client_address), 1, lumo_flow_time_sec(flow));
  return 1;
}

LUMO_API uint16_t lumo_lookup_ip_pair_protocol(lumo_detection_module *m, const lumo_flow_struct *flow, uint32_t a,
                                               uint32_t b) {
  if (flow) return flow->ip_guess;
  if (!m) return 0;
  uint16_t id = lumo_network_ptree_match(m, htonl(a));
  return id ? id : lumo_network_ptree_match(m, htonl(b));
}

}  // extern "C"
