// Crypto-currency mining and node traffic: Stratum-style pool sessions,
// Monero's Levin peers, Nano nodes and ZUG. Mining, Monero and Nano remember
// the hosts they saw in the module's mining cache, so that the give-up step
// can name other flows between the same two hosts.
#include "p2p_remote.h"

using namespace lumo_dissect;

namespace lumo_dissect {

void mining_cache_add(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t id) {
  if (lumo_lru_cache *cache = m->lru[LUMO_LRU_MINING])
    lumo_lru_cache_add(cache, lumo_mining_cache_key(flow), id, lumo_flow_time_sec(flow));
}

}  // namespace lumo_dissect

namespace {

void classify_cached(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t id) {
  classify(m, flow, id);
  mining_cache_add(m, flow, id);
}

void set_currency(lumo_flow_struct *flow, const char *name) {
  lumo_snprintf(flow->p2p_remote.mining_currency, sizeof(flow->p2p_remote.mining_currency), "%s", name);
}

// The texts are searched only up to the payload's first zero byte.
void search_mining(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.u8(0) != '{' || p.empty()) return exclude(m, flow, P_MINING);
  // The zero byte is looked for once, not once per text.
  const long nul = p.find_byte(0);
  const PayloadView t = p.sub(0, nul < 0 ? p.size() : static_cast<size_t>(nul));
  if (t.contains("\"mining.subscribe\"") || t.contains("\"mining.configure\"")) {
    if (t.contains("zcash")) set_currency(flow, "ZCash");
  } else if (t.contains("\"agent\":\"xmr-stak-cpu")) {
    set_currency(flow, "ZCash/Monero");
  } else if (t.contains("\"method\": \"eth_submitLogin")) {
    set_currency(flow, "Ethereum");
  } else {
    return exclude(m, flow, P_MINING);
  }
  classify_cached(m, flow, P_MINING);
}

void search_monero(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t levin[8] = {0x01, 0x21, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  if (PayloadView::of_packet(m).eq_at(0, levin, sizeof(levin))) return classify_cached(m, flow, P_MONERO);
  exclude(m, flow, P_MONERO);
}

void search_nano(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() > 32 && p.starts_with("RC") && p.u8(2) == 0x14 && p.u8(3) >= 18 && p.u8(3) <= 20 &&
      (p.u8(4) == 18 || p.u8(4) == 19) && p.u8(5) <= 15)
    return classify_cached(m, flow, P_NANO);
  exclude(m, flow, P_NANO);
}

void search_zug(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t magic[5] = {0x00, 0x7a, 0x55, 0x47, 0x10};
  if (PayloadView::of_packet(m).eq_at(0, magic, sizeof(magic))) return classify(m, flow, P_ZUG);
  exclude(m, flow, P_ZUG);
}

}  // namespace

void lumo_mining_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Mining", m, search_mining, kTcp, 1, P_MINING);
}
void lumo_monero_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Monero", m, search_monero, kTcp, 1, P_MONERO);
}
void lumo_nano_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Nano", m, search_nano, kTcp, 1, P_NANO);
}
void lumo_zug_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("ZUG", m, search_zug, kUdp, 1, P_ZUG);
}
