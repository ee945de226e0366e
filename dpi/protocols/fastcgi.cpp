// FastCGI between a web server and its application: the PARAMS record of a
// request becomes the same request metadata the HTTP dissector keeps.
#include "engine_links.h"
#include "middleware.h"

using namespace lumo_dissect;
using namespace lumo_mw;

namespace {

constexpr uint8_t kParams = 4;

void search_fastcgi(lumo_detection_module *m, lumo_flow_struct *flow);

int fastcgi_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  search_fastcgi(m, flow);
  return flow->extra_dissection ? 1 : 0;
}

void classify_fastcgi(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t master) {
  classify(m, flow, P_FASTCGI, master);
  if (!flow->extra_dissection) hand_over(flow, fastcgi_extra_dissection, 5);
}

void malformed(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid FastCGI PARAMS header");
  classify_fastcgi(m, flow, 0);
}

// Fills the packet record's request slots from the PARAMS pairs; false when a
// pair runs past the record or the pairs do not end exactly with it.
bool read_params(lumo_detection_module *m, const PayloadView &record) {
  static const struct {
    const char *name;
    lumo_line lumo_packet_struct::*slot;
  } kNames[] = {{"SCRIPT_URL", &lumo_packet_struct::url_line},
                {"HTTP_HOST", &lumo_packet_struct::host_line},
                {"HTTP_ACCEPT", &lumo_packet_struct::accept_line},
                {"HTTP_USER_AGENT", &lumo_packet_struct::user_agent_line},
                {"SERVER_SOFTWARE", &lumo_packet_struct::server_line},
                {"REQUEST_METHOD", &lumo_packet_struct::method_line}};
  lumo_packet_struct &pkt = m->packet;
  size_t off = 8;
  while (off < record.size()) {
    const size_t name_len = record.u8(off), value_len = record.u8(off + 1);
    PayloadView name, value;
    if (!record.exact(off + 2, name_len, name) || !record.exact(off + 2 + name_len, value_len, value)) return false;
    off += 2 + name_len + value_len;
    for (const auto &n : kNames) {
      if (name.size() != strlen(n.name) || !name.starts_with(n.name)) continue;
      pkt.*n.slot = {value.data(), static_cast<uint16_t>(value.size())};
      if (pkt.line_count < LUMO_MAX_PACKET_LINES) pkt.lines[pkt.line_count++] = pkt.*n.slot;
    }
  }
  return off == record.size();
}

void store_request(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  auto &meta = flow->protocols.middleware_meta.fastcgi;
  memset(&meta, 0, sizeof(meta));
  const PayloadView method = view_of(pkt.method_line), host = view_of(pkt.host_line);
  if (!method.empty()) meta.method = lumo_http_method_parse(method.chars(), static_cast<uint16_t>(method.size()));
  const PayloadView agent = view_of(pkt.user_agent_line), url = view_of(pkt.url_line);
  lumo_strlcpy(meta.user_agent, agent.chars(), sizeof(meta.user_agent), agent.size());
  lumo_strlcpy(meta.url, url.chars(), sizeof(meta.url), url.size());
  uint16_t found = 0;
  if (!host.empty()) {
    if (const char *name = lumo_flow_set_host_name(flow, host.chars(), host.size(), 7)) {
      found = static_cast<uint16_t>(match_host_subprotocol(m, flow, name, strlen(name), P_FASTCGI));
      check_dga_name(m, flow, name);
      if (!lumo_is_valid_hostname(host.chars(), host.size())) {
        set_risk_info(m, flow, R_INVALID_CHARACTERS, 128, "Invalid host %s", name);
        lumo_set_risk(m, flow, R_POSSIBLE_EXPLOIT, "Suspicious hostname: attack ?");
      }
    }
  }
  classify_fastcgi(m, flow, found);
}

void search_fastcgi(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t type = p.u8(1);
  if (p.size() < 8 || p.u8(0) != 1 || type < 1 || type > 11 ||
      p.size() != 8u + p.be16(4) + p.u8(6))
    return exclude(m, flow, P_FASTCGI);
  if (type != kParams) {
    if (flow->payload_packets <= 2) return;
    return classify_fastcgi(m, flow, 0);
  }
  if (p.be16(4) == 0) {
    flow->extra_dissection = nullptr;
    flow->extra_dissection_budget = 0;
    return;
  }
  // The pairs end where the content does; the padding after it is not theirs.
  const PayloadView record = p.sub(0, 8u + p.be16(4));
  if (record.size() < 11) return malformed(m, flow);
  if (!read_params(m, record)) return malformed(m, flow);
  store_request(m, flow);
}

}  // namespace

void lumo_fastcgi_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("FastCGI", m, search_fastcgi, kTcp, 1, P_FASTCGI);
}
