// Telephony signalling and media-session control: Megaco, MGCP, Mumble, NOE,
// RTSP, SD-RTN, the Skinny call-control protocol and TeamSpeak.
#include "voice.h"

using namespace lumo_dissect;
using namespace lumo_voice;

namespace {

// MGCP endpoint names and SD-RTN names are stored with the same host-name flags.
constexpr int kHostFlags = LUMO_HOSTNAME_LOWER | LUMO_HOSTNAME_PRINTABLE | LUMO_HOSTNAME_TRIM;

void search_megaco(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The short form "!/1 " must be followed by '[' or '<', and the long form is "MEGACO/1 ["; the
  // first packet decides either way.
  if ((p.size() > 4 && p.starts_with("!/1 ") && (p.u8(4) == '[' || p.u8(4) == '<')) ||
      (p.size() > 9 && p.starts_with("MEGACO/1 [")))
    return classify(m, flow, P_MEGACO);
  exclude(m, flow, P_MEGACO);
}

void search_mgcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const char *const verbs[] = {"AUEP ", "AUCX ", "CRCX ", "DLCX ", "EPCF ",
                                      "MDCX ", "NTFY ", "RQNT ", "RSIP "};
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // Every verb is four letters and a space.
  bool verb = false;
  // Example: "CRCX 1204 gw@host MGCP 1.0\r\n". The search from offset 5 finds the space after the
  // transaction id, then the space after "gw@host". "MGCP " follows, and the host name becomes
  // "host", the part after '@'.
  if (p.u8(4) == ' ')
    for (const char *v : verbs) verb = verb || p.starts_with(v);
  if (len > 7 && (p.u8(len - 1) == '\r' || p.u8(len - 1) == '\n') && verb) {
    const long endpoint = p.find_byte(' ', 5);
    const long end = endpoint < 0 ? -1 : p.find_byte(' ', static_cast<size_t>(endpoint) + 1);
    if (end >= 0) {
      const size_t rest = len - static_cast<size_t>(end) - 1;
      // When fewer than five bytes follow the endpoint, only those are compared.
      if (p.sub(static_cast<size_t>(end) + 1).eq_at(0, "MGCP ", rest < 5 ? rest : 5)) {
        classify(m, flow, P_MGCP);
        PayloadView name = p.sub(static_cast<size_t>(endpoint) + 1, static_cast<size_t>(end - endpoint - 1));
        const long at = name.find_byte('@');
        if (at >= 0) name = name.sub(static_cast<size_t>(at) + 1);
        lumo_flow_set_host_name(flow, name.chars(), name.size(), kHostFlags);
        return;
      }
    }
  }
  exclude(m, flow, P_MGCP);
}

void search_mumble(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  lumo_voice_flow_state &s = flow->voice;
  const PayloadView p = PayloadView::of_packet(m);
  // The 8-byte value from bytes 4 to 11 is compared between ping and reply. Any packet other than
  // a 12-byte client ping with four zero bytes, or its matching 24-byte reply, excludes the flow.
  // This includes a first packet of any other shape.
  const uint64_t value = static_cast<uint64_t>(p.be32(4)) << 32 | p.be32(8);
  if (p.size() == 12 && p.eq_at(0, zeros, 4) && lumo_packet_from_client(m, flow)) {
    s.mumble_ping_seen = 1;
    s.mumble_ping = value;
    return;
  }
  if (p.size() == 24 && s.mumble_ping_seen && value == s.mumble_ping) return classify(m, flow, P_MUMBLE);
  exclude(m, flow, P_MUMBLE);
}

void search_noe(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t magic[4] = {0x00, 0x06, 0x62, 0x6c};
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // One byte of 4 or 5, a 5- or 12-byte frame of 0x07, 0, nonzero, 0, or more than 24 bytes with
  // the magic classify; anything else excludes.
  if ((len == 1 && (p.u8(0) == 4 || p.u8(0) == 5)) ||
      ((len == 5 || len == 12) && p.u8(0) == 0x07 && p.u8(1) == 0 && p.u8(2) != 0 && p.u8(3) == 0) ||
      (len > 24 && p.eq_at(0, magic, 4)))
    return classify(m, flow, P_NOE);
  exclude(m, flow, P_NOE);
}

void search_rtsp_tcp_udp(lumo_detection_module *m, lumo_flow_struct *flow) {
  // LUMO_PACKET_LINES_PARSED keeps the lines from being parsed twice for one packet. A request
  // line ends in RTSP/1.0 and a response line begins with it, compared without case.
  if (!(m->packet.packet_flags & LUMO_PACKET_LINES_PARSED)) lumo_parse_packet_lines(m, flow);
  if (m->packet.line_count == 0) return exclude(m, flow, P_RTSP);
  const PayloadView first = view_of(m->packet.lines[0]);
  const PayloadView accept = view_of(m->packet.accept_line), content = view_of(m->packet.content_line);
  static const char *const tunnelled = "application/x-rtsp-tunnelled";
  const bool match = (first.size() >= 8 && (first.starts_with_nocase("RTSP/1.0") || first.ends_with_nocase("RTSP/1.0"))) ||
                     (accept.size() >= 28 && accept.ends_with_nocase(tunnelled)) ||
                     (content.size() >= 28 && content.ends_with_nocase(tunnelled));
  if (!match) return exclude(m, flow, P_RTSP);
  lumo_set_detected_protocol_keep_master(m, flow, P_RTSP, LUMO_CONFIDENCE_DPI);
  const PayloadView ua = view_of(m->packet.user_agent_line);
  if (!ua.empty()) lumo_flow_set_user_agent(flow, ua.chars(), ua.size());
}

void search_sd_rtn(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t sni[4] = {0x04, 0x53, 0x4e, 0x49};
  const PayloadView p = PayloadView::of_packet(m);
  // The name length is the big-endian 16-bit value at 16, and the name must be exactly that long
  // starting at 19. A length of 11 therefore needs at least 30 bytes.
  const size_t name_len = p.be16(16);
  PayloadView name;
  if (p.size() > 19 && p.u8(6) == 0x21 && p.eq_at(12, sni, 4) && p.size() >= name_len + 19 && p.u8(18) == 0 &&
      p.exact(19, name_len, name)) {
    classify(m, flow, P_SD_RTN);
    lumo_flow_set_host_name(flow, name.chars(), name.size(), kHostFlags);
    return;
  }
  exclude(m, flow, P_SD_RTN);
}

void search_skinny(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // The little-endian length at byte 0 counts the bytes after the first eight, so a 12-byte
  // message carries 4. The version and message id must be in the known sets, and one port must be
  // 2000.
  const uint32_t version = p.le32(4), id = p.le32(8);
  const bool known_version = version == 0 || version == 10 || version == 11 || version == 15 ||
                             (version >= 16 && version <= 22);
  const bool known_id = id < 0xa0 || (id >= 0x100 && id <= 0x160) || id == 0x8000 || id == 0x8100 || id == 0x8101;
  if (port_is(m, 2000) && len > 11 && p.le32(0) == len - 8 && known_version && known_id)
    return classify(m, flow, P_CISCO_SKINNY);
  exclude(m, flow, P_CISCO_SKINNY);
}

void search_teamspeak(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t zeros[5] = {0, 0, 0, 0, 0};
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const bool udp = m->packet.udp_header != nullptr;
  // Only the UDP init text or the TCP header classifies from a single packet, and both need more
  // than 19 bytes.
  if (len > 19) {
    if (udp && p.starts_with("TS3INIT1")) return classify(m, flow, P_TEAMSPEAK);
    if (!udp && p.u8(0) == 0xf4 && p.u8(1) == 0xbe && p.u8(2) >= 1 && p.u8(2) <= 3 && p.u8(3) == 0)
      return classify(m, flow, P_TEAMSPEAK);
  }
  const uint8_t b0 = p.u8(0), b3 = p.u8(3);
  const bool keep_alive = udp && b0 == 1 &&
                          ((len == 16 && b3 == 2 && p.eq_at(11, zeros, 5)) || ((len == 4 || len == 8) && b3 == 1) ||
                           (len == 5 && b3 == 2 && p.u8(4) == 0));
  if (!keep_alive) return exclude(m, flow, P_TEAMSPEAK);
  // Keep-alives keep the search open, and only the third payload packet classifies; at any other
  // count the flow just waits.
  if (flow->payload_packets == 3) classify(m, flow, P_TEAMSPEAK);
}

}  // namespace

void lumo_megaco_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Megaco", m, search_megaco, kUdp, 1, P_MEGACO);
}
void lumo_mgcp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MGCP", m, search_mgcp, kUdp, 1, P_MGCP);
}
void lumo_mumble_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Mumble", m, search_mumble, kUdp, 1, P_MUMBLE);
}
void lumo_noe_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("NOE", m, search_noe, kUdp, 1, P_NOE);
}
void lumo_rtsp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RTSP", m, search_rtsp_tcp_udp, kTcpOrUdp, 1, P_RTSP);
}
void lumo_sd_rtn_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SD-RTN", m, search_sd_rtn, kUdp, 1, P_SD_RTN);
}
void lumo_skinny_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("CiscoSkinny", m, search_skinny, kTcp, 1, P_CISCO_SKINNY);
}
void lumo_teamspeak_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TeamSpeak", m, search_teamspeak, kTcpOrUdp, 1, P_TEAMSPEAK);
}
