// Protocols beside or inside web traffic and small text protocols: AJP, the
// monitoring agent's plain-text answer, FIX, the version-control daemon's
// pkt-lines, HL7, the HTTP/2 preface, IPP and JSON-RPC over HTTP, and the
// wireless sniffer's server.
#include "middleware.h"

using namespace lumo_dissect;
using namespace lumo_mw;

namespace {

bool is_http(const lumo_flow_struct *flow) { return flow->app_protocol == P_HTTP || flow->master_protocol == P_HTTP; }

// The Content-Type value of the current packet, parsing its lines first.
PayloadView content_type(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_parse_packet_lines(m, flow);
  return view_of(m->packet.content_line);
}

void search_ajp(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol) return;
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t type = p.u8(4);
  bool match = false;
  if (p.size() >= 5 && p.be16(2) != 0) {
    if (p.u8(0) == 0x12 && p.u8(1) == 0x34)
      match = type == 2 || type == 7 || type == 8 || type == 10;
    else if (p.starts_with("AB"))
      match = (type >= 3 && type <= 6) || type == 9;
  }
  if (match) return classify(m, flow, P_AJP);
  exclude(m, flow, P_AJP);
}

void search_checkmk(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() >= 15 && p.size() <= 99 && p.starts_with("<<<check_mk>>>")) return classify(m, flow, P_CHECKMK);
  if (p.size() > 128 && flow->payload_packets <= 6) return;
  exclude(m, flow, P_CHECKMK);
}

void search_fix(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (m->packet.tcp_header && p.size() > 5 &&
      (p.starts_with("8=FIX") || (p.starts_with("8=O") && p.contains("\x01" "9="))))
    return classify(m, flow, P_FIX);
  exclude(m, flow, P_FIX);
}

// Exactly four hex digits at off, or -1 when they are not all there.
long pkt_line_length(const PayloadView &p, size_t off) {
  if (!p.has(off, 4)) return -1;
  long n = 0;
  for (size_t i = 0; i < 4; i++) {
    const uint8_t c = p.u8(off + i);
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return -1;
    n = n << 4 | digit;
  }
  return n;
}

// Clients write a pkt-line's length and its body with two writes, which
// often leave as two segments: a segment of exactly four hex digits waits
// for a body of the length it announces in the same direction.
void search_git(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (!m->packet.tcp_header || !port_is(m, 9418)) return exclude(m, flow, P_GIT);
  uint16_t &pending = flow->middleware.git_pending[packet_direction(m)];
  if (pending) {
    if (p.size() == pending) return classify(m, flow, P_GIT);
    return exclude(m, flow, P_GIT);
  }
  if (p.size() == 4) {
    const long n = pkt_line_length(p, 0);
    if (n > 4) {
      pending = static_cast<uint16_t>(n - 4);
      return;
    }
  }
  if (p.size() > 4) {
    size_t start = 0, remaining = p.size();
    for (;;) {
      const long n = pkt_line_length(p, start);
      if (n < 1 || static_cast<size_t>(n) > remaining) break;
      start += static_cast<size_t>(n);
      remaining -= static_cast<size_t>(n);
      if (start + 4 >= remaining) return classify(m, flow, P_GIT);
    }
  }
  exclude(m, flow, P_GIT);
}

void search_hl7(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol != P_HTTP && flow->master_protocol != P_HTTP) {
    const PayloadView p = PayloadView::of_packet(m);
    if (p.size() > 100 && p.eq_at(1, "MSH|^~\\&") && p.u8(9) == '|') return classify(m, flow, P_HL7);
    return exclude(m, flow, P_HL7);
  }
  static const char *const kTypes[] = {"x-application/hl7-v2+er7", "x-application/hl7-v2+xml",
                                       "x-application/hl7-v3+xml", "x-application/fhir+xml",
                                       "x-application/fhir+json",  "x-application/xml+cda"};
  const PayloadView ct = content_type(m, flow);
  for (const char *type : kTypes)
    if (ends_with_nocase(ct, type)) return classify(m, flow, P_HL7, P_HTTP);
}

// The preface is the client's: a server that sends its settings before the
// client speaks must not rule the flow out.
void search_http2(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (PayloadView::of_packet(m).eq_at(0, kPreface, 24)) return classify(m, flow, P_HTTP2);
  if (lumo_packet_from_client(m, flow)) exclude(m, flow, P_HTTP2);
}

void search_ipp(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol == P_HTTP && flow->http.method == lumo_http_method_parse("POST", 4)) {
    lumo_parse_packet_lines(m, flow);
    const PayloadView url = view_of(m->packet.url_line);
    if (url.size() > 4 && url.starts_with_nocase("/ipp/")) return classify(m, flow, P_IPP, P_HTTP);
  }
  exclude(m, flow, P_IPP);
}

void search_json_rpc(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!is_http(flow)) {
    const PayloadView p = PayloadView::of_packet(m);
    if (p.size() > 30 && p.u8(0) == '{' && p.contains("\"jsonrpc\":")) return classify(m, flow, P_JSON_RPC);
    return exclude(m, flow, P_JSON_RPC);
  }
  if (ends_with_nocase(content_type(m, flow), "application/json-rpc")) classify(m, flow, P_JSON_RPC, P_HTTP);
}

void search_kismet(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (PayloadView::of_packet(m).starts_with("*KISMET: ")) return classify(m, flow, P_KISMET);
  exclude(m, flow, P_KISMET);
}

}  // namespace

void lumo_ajp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("AJP", m, search_ajp, kTcp, 1, P_AJP);
}
void lumo_checkmk_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("CHECKMK", m, search_checkmk, kTcp, 1, P_CHECKMK);
}
void lumo_fix_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("FIX", m, search_fix, kTcp, 1, P_FIX);
}
void lumo_git_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Git", m, search_git, kTcp, 1, P_GIT);
}
void lumo_hl7_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("HL7", m, search_hl7, kTcp, 1, P_HL7);
}
void lumo_http2_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("HTTP2", m, search_http2, kTcp, 1, P_HTTP2);
}
void lumo_ipp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("IPP", m, search_ipp, kTcp, 1, P_IPP);
}
void lumo_json_rpc_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("JSON-RPC", m, search_json_rpc, kTcp, 1, P_JSON_RPC);
}
void lumo_kismet_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("kismet", m, search_kismet, kTcp, 1, P_KISMET);
}
