// Packets are outside input: any bytes, in any order on a flow, must be
// classified or refused without reading beyond the packet. The input is a
// series of records (two length bytes, then the packet); packets go to one
// flow per L4 protocol, as the flow table keys them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lumo.h"

namespace {

lumo_detection_module *make_module() {
  if (!freopen("/dev/null", "w", stdout)) return nullptr;
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m) return nullptr;
  // Every optional path on: payload copy, heuristics, custom rules.
  lumo_set_config(m, nullptr, "flow.track_payload", "1");
  lumo_set_config(m, nullptr, "fully_encrypted_heuristic", "1");
  lumo_set_config(m, nullptr, "tcp_ack_payload_heuristic", "1");
  lumo_set_config(m, nullptr, "log.level", "1");
  char rules[] = "tcp:8081,udp:9000-9010,ip:10.0.0.0/8:53@Fuzzy";
  lumo_handle_rule(m, rules);
  if (lumo_finalize_initialization(m) != 0) {
    lumo_exit_detection_module(m);
    return nullptr;
  }
  return m;
}

int flow_index(lumo_detection_module *m, const uint8_t *p, uint16_t len) {
  uint8_t proto = 0;
  if (lumo_find_l4_header(m, p, len, nullptr, nullptr, &proto, 0) != 0) return 2;
  return proto == 6 ? 0 : proto == 17 ? 1 : 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static lumo_detection_module *m = make_module();
  if (!m) return 0;
  const uint32_t flow_size = lumo_detection_get_sizeof_lumo_flow_struct();
  lumo_flow_struct *flows[3];
  for (auto &f : flows) f = static_cast<lumo_flow_struct *>(lumo_calloc(1, flow_size));

  uint64_t time_ms = 1000;
  while (size >= 2) {
    size_t len = static_cast<size_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
    if (len > size) len = size;
    // An exact copy, so that the sanitizer sees any read past the packet.
    uint8_t *packet = new uint8_t[len ? len : 1];
    memcpy(packet, data, len);
    lumo_flow_input_info info = {0, 0};
    int i = flow_index(m, packet, static_cast<uint16_t>(len));
    lumo_detection_process_packet(m, flows[i], packet, static_cast<uint16_t>(len), time_ms, (len & 1) ? &info : nullptr);
    delete[] packet;
    data += len;
    size -= len;
    time_ms += 700;
  }
  for (auto &f : flows) {
    lumo_detection_giveup(m, f);
    lumo_guess_undetected_protocol(m, f, f->l4_protocol);
    lumo_free_flow(f);
  }
  return 0;
}
