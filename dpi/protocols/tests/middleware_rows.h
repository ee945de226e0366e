// Byte helpers of the data-format, web-adjacent and middleware tables.
#pragma once

#include <string>

#include "rows.h"

namespace lumo_test {

inline std::string be16s_(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be32s_(uint32_t v) { return be16s_(static_cast<uint16_t>(v >> 16)) + be16s_(static_cast<uint16_t>(v)); }

// Runs one flow and hands it back for checks beyond the table's columns.
struct RunFlow {
  WebModule mod;
  Flow flow;
  RunFlow(const Endpoints &e, const std::vector<Pkt> &packets) { run_flow(mod.m, flow, e, packets); }
  lumo_flow_struct *operator->() { return flow.f; }
  // The flow's metadata record as JSON.
  std::string json() {
    lumo_serializer s;
    if (lumo_init_serializer(&s, LUMO_FORMAT_JSON) != 0) return "";
    lumo_serialize_flow_metadata(mod.m, flow.f, &s, lumo_build_proto_result(mod.m, flow.f));
    uint32_t len = 0;
    const char *buffer = lumo_serializer_get_buffer(&s, &len);
    std::string out(buffer, len);
    lumo_term_serializer(&s);
    return out;
  }
  bool risk(uint32_t id) const { return lumo_flow_risk_is_set(flow.f, id); }
  std::string risk_message(uint32_t id) const {
    for (uint8_t i = 0; i < flow.f->risk_info_count; i++)
      if (flow.f->risk_infos[i].id == id && flow.f->risk_infos[i].text) return flow.f->risk_infos[i].text;
    return "";
  }
};

}  // namespace lumo_test
