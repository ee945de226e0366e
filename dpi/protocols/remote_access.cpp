// Remote-desktop, remote-shell and proxy protocols: NoMachine, Radmin, RDP
// (TCP with its TLS hand-over, and UDP), RSH, SOCKS 4 and 5, TeamViewer,
// Telnet (watched after classification for the login), VMware remote
// console, VNC and XDMCP.
#include <initializer_list>

#include "p2p_remote.h"
#include "lumo_web.h"

using namespace lumo_dissect;

namespace {

lumo_p2p_remote_flow_state &state(lumo_flow_struct *flow) { return flow->p2p_remote; }

void classify_desktop(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t id, const char *what) {
  classify(m, flow, id);
  set_risk_info(m, flow, R_DESKTOP_OR_FILE_SHARING_SESSION, 64, "Found %s", what);
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_print(uint8_t c) { return c >= 0x20 && c <= 0x7e; }

void search_nomachine(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  bool match;
  if (m->packet.tcp_header)
    match = len >= 11 && len <= 14 && (p.starts_with("NXSH-") || p.starts_with("NXD-"));
  else
    match = len > 9 && p.u8(2) == 1 && p.u8(3) == 0 && p.le16(4) == len && p.u8(8) == 0 && p.u8(9) == 0;
  if (match) return classify_desktop(m, flow, P_NOMACHINE, "NoMachine");
  exclude(m, flow, P_NOMACHINE);
}

void search_radmin(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t one[4] = {1, 0, 0, 0};
  static const uint8_t reply[4] = {0x02, 0x12, 0x08, 0x02};
  const PayloadView p = PayloadView::of_packet(m);
  uint8_t &seen = state(flow).radmin_seen;
  const bool from_client = lumo_packet_from_client(m, flow);
  const bool head = p.eq_at(0, one, 4);
  if (from_client && p.size() == 10 && !seen && head && p.u8(4) == 1 && p.u8(8) == 8 && p.u8(9) == 8) {
    seen = 1;
    return;
  }
  if (!from_client && p.size() == 46) {
    if (seen && head && p.u8(4) == 0x25 && p.eq_at(7, reply, 4) && p.u8(13) == 0x0a)
      return classify_desktop(m, flow, P_RADMIN, "Radmin");
    return exclude(m, flow, P_RADMIN);
  }
  if (p.size() == 14 && head && p.u8(4) == 5 && p.u8(8) == 0x27 && p.u8(9) == 0x27) {
    if (seen) return classify_desktop(m, flow, P_RADMIN, "Radmin");
    seen = 1;
    return;
  }
  exclude(m, flow, P_RADMIN);
}

// After an RDP connection request that asked for TLS: the TLS handshake
// records go to the TLS dissector so that the hello and certificate are read.
int rdp_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() > 1 && p.u8(0) == 22) return lumo_tls_tcp_extra_dissection(m, flow);
  return 1;
}

void search_rdp_tcp(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  uint8_t &flags = state(flow).rdp_flags;
  const size_t len = p.size();
  const bool from_client = lumo_packet_from_client(m, flow);
  const bool tpkt = lumo_is_tpkt_header(&m->packet) != 0;
  if (tpkt && len > 13 && len == static_cast<size_t>(p.u8(4)) + 5) {
    if (from_client && p.u8(5) == 0xe0 &&
        ((p.u8(11) == 1 && p.u8(13) == 8) || (len > 17 && p.eq_at(11, "Cookie:")))) {
      if (len > 43 && (p.u8(43) & 1)) {
        flags |= 0x2;
        hand_over(flow, rdp_extra_dissection, 5);
      }
      if (flow->all_packets > 4 || (flags & 0x2)) return classify_desktop(m, flow, P_RDP, "RDP");
      flags |= 0x1;
      return;
    }
    if (!from_client && p.u8(5) == 0xd0 && p.u8(11) == 2 && p.u8(13) == 8)
      return classify_desktop(m, flow, P_RDP, "RDP");
  }
  if (!(flags & 0x1)) return exclude(m, flow, P_RDP);
  if (!from_client && !port_is(m, 3389) && len > 4 && p.starts_with("HTTP/")) return exclude(m, flow, P_RDP);
  classify_desktop(m, flow, P_RDP, "RDP");
  if (!tpkt) set_risk_info(m, flow, R_PROBING_ATTEMPT, 64, "%s", "Mismatching client/server protocol");
}

// Each side's first datagram is remembered by its first three bytes; a
// repeat from both sides classifies. The client's SYN datagram presets what
// the server's first datagram must carry.
void search_rdp_udp(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  lumo_p2p_remote_flow_state &s = state(flow);
  const size_t len = p.size();
  if (len < 10 || !port_is(m, 3389)) return exclude(m, flow, P_RDP);
  const bool small_windows = p.be16(12) <= 1600 && p.be16(14) <= 1600;
  const int side = source_port(m) == 3389 ? 1 : 0;
  uint8_t *pair = s.rdp_udp_pair[side];
  uint8_t &st = s.rdp_udp_state[side];
  if (st == 0) {
    if (side == 1) {
      if ((s.rdp_flags & 0x4) && len > 15 && p.eq_at(0, pair, 3) && (p.u8(7) & 0x3) && small_windows)
        return classify_desktop(m, flow, P_RDP, "RDP");
    } else {
      static const uint8_t syn[4] = {0xff, 0xff, 0xff, 0xff};
      PayloadView preset;
      if (p.eq_at(0, syn, 4) && len > 15 && (p.u8(7) & 0x1) && small_windows && p.exact(8, 3, preset)) {
        memcpy(s.rdp_udp_pair[1], preset.data(), 3);
        s.rdp_flags |= 0x4;
        return;
      }
    }
    memcpy(pair, p.data(), 3);
    st = 1;
    return;
  }
  if (!p.eq_at(0, pair, 3)) return exclude(m, flow, P_RDP);
  st = 2;
  if (s.rdp_udp_state[1 - side] == 2) classify_desktop(m, flow, P_RDP, "RDP");
}

void search_rdp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (m->packet.tcp_header) return search_rdp_tcp(m, flow, p);
  search_rdp_udp(m, flow, p);
}

// Copies the zero-terminated printable string at off into out (cut to
// size - 1 characters); the offset after its zero byte, or 0 when there is
// none or a byte is not printable.
size_t take_cstring(const PayloadView &p, size_t off, char *out, size_t size) {
  long nul = p.find_byte(0, off);
  if (nul < 0) return 0;
  size_t n = 0;
  for (size_t i = off; i < static_cast<size_t>(nul); i++) {
    if (!is_print(p.u8(i))) return 0;
    if (n + 1 < size) out[n++] = static_cast<char>(p.u8(i));
  }
  out[n] = 0;
  return static_cast<size_t>(nul) + 1;
}

void search_rsh(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_p2p_remote_flow_state &s = state(flow);
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint16_t n = flow->payload_packets;
  if (port_is(m, 514) && len && p.u8(len - 1) == '\n') {
    if (n > 5) {
      classify(m, flow, 0, P_RSH);
      s.rsh_client_username[0] = s.rsh_server_username[0] = s.rsh_command[0] = 0;
    }
    return;
  }
  if (n == 1) {
    bool digits = len >= 2 && len <= 6;
    for (size_t i = 0; digits && i + 1 < len; i++) digits = is_digit(p.u8(i));
    if (!digits) exclude(m, flow, P_RSH);
    return;
  }
  if (n != 2 || !len || p.u8(len - 1) != 0) return exclude(m, flow, P_RSH);
  char client[sizeof(s.rsh_client_username)], server[sizeof(s.rsh_server_username)], command[sizeof(s.rsh_command)];
  size_t off = take_cstring(p, 0, client, sizeof(client));
  if (off) off = take_cstring(p, off, server, sizeof(server));
  if (off) off = take_cstring(p, off, command, sizeof(command));
  if (off != len) return exclude(m, flow, P_RSH);
  classify(m, flow, 0, P_RSH);
  memcpy(s.rsh_client_username, client, sizeof(client));
  memcpy(s.rsh_server_username, server, sizeof(server));
  memcpy(s.rsh_command, command, sizeof(command));
  set_risk_info(m, flow, R_CLEAR_TEXT_CREDENTIALS, 128, "User '%s' executing '%s'", server, command);
}

void search_socks(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_p2p_remote_flow_state &s = state(flow);
  if (flow->payload_packets > 9) return exclude(m, flow, P_SOCKS);
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint8_t dir = static_cast<uint8_t>(packet_direction(m) + 1);
  if (s.socks4_stage) {
    if (s.socks4_stage != dir) {
      if (len == 8 && p.u8(0) == 0 && p.u8(1) >= 90 && p.u8(1) <= 93) return classify(m, flow, P_SOCKS);
      s.socks4_stage = 0;
    }
  } else if (len > 8 && p.u8(0) == 4 && (p.u8(1) == 1 || p.u8(1) == 2) && p.u8(len - 1) == 0) {
    s.socks4_stage = dir;
  }
  if (flow->app_protocol == P_SOCKS) return;
  static const uint8_t greet1[3] = {5, 1, 0}, greet2[4] = {5, 2, 0, 1}, accept[2] = {5, 0};
  if (s.socks5_stage) {
    if (s.socks5_stage != dir) {
      if (len == 2 && p.eq_at(0, accept, 2)) return classify(m, flow, P_SOCKS);
      s.socks5_stage = 0;
    }
  } else if ((len == 3 && p.eq_at(0, greet1, 3)) || (len == 4 && p.eq_at(0, greet2, 4))) {
    s.socks5_stage = dir;
  }
}

void search_teamviewer(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_p2p_remote_flow_state &s = state(flow);
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint8_t before = s.teamviewer_count;
  auto count = [&] {
    if (s.teamviewer_count < 7) s.teamviewer_count++;
  };
  if (m->packet.udp_header) {
    if (!(len > 13 && p.u8(0) == 0 && p.u8(11) == 0x17 && p.u8(12) == 0x24)) return exclude(m, flow, P_TEAMVIEWER);
    count();
    if (before == 3 || port_is(m, 5938)) classify_desktop(m, flow, P_TEAMVIEWER, "TeamViewer");
    return;
  }
  if (len > 2 && p.u8(0) == 0x17 && p.u8(1) == 0x24) {
    count();
    if (before == 3 || port_is(m, 5938)) classify(m, flow, P_TEAMVIEWER);
    return;
  }
  if (before == 0) return exclude(m, flow, P_TEAMVIEWER);
  if (len > 2 && p.u8(0) == 0x11 && p.u8(1) == 0x30) {
    count();
    if (before == 3) classify(m, flow, P_TEAMVIEWER);
  }
}

// Watches the login after classification: the user name typed after a
// "login:" prompt and the length of the password typed after a "password:"
// prompt. Only the client's keystrokes are taken, one byte at a time, so the
// fields never hold more than they can.
int telnet_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_p2p_remote_flow_state &s = state(flow);
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (!len || p.u8(0) == 0xff) return 1;
  const bool from_client = lumo_packet_from_client(m, flow);
  const bool line_end = p.u8(0) == '\r' || p.u8(0) == '\n';
  constexpr size_t kCap = sizeof(s.telnet_username) - 1;
  if (s.telnet_flags & 0x8) {
    if (line_end) {
      s.telnet_flags |= 0x4;
      lumo_set_risk(m, flow, R_CLEAR_TEXT_CREDENTIALS, "Found password");
      return 0;
    }
    if (from_client) s.telnet_password_length = static_cast<uint8_t>(len < kCap - s.telnet_password_length ? s.telnet_password_length + len : kCap);
    return 1;
  }
  if (s.telnet_flags & 0x1) {
    if (len > 9 && p.starts_with_nocase("password:")) s.telnet_flags |= 0x8;
    return 1;
  }
  if (s.telnet_flags & 0x2) {
    if (line_end) {
      s.telnet_username[s.telnet_length] = 0;
      s.telnet_flags |= 0x1;
      s.telnet_length = 0;
      set_risk_info(m, flow, R_CLEAR_TEXT_CREDENTIALS, 64, "Found Telnet username (%s)", s.telnet_username);
      return 1;
    }
    if (!from_client) return 1;
    for (size_t i = 0; i < len && s.telnet_length < kCap; i++) {
      const uint8_t c = p.u8(i);
      if ((c == '\r' || c == '\n') && i + 2 >= len) continue;
      s.telnet_username[s.telnet_length++] = is_print(c) ? static_cast<char>(c) : '?';
    }
    s.telnet_username[s.telnet_length] = 0;
    return 1;
  }
  if (len > 6 && p.starts_with_nocase("login:")) s.telnet_flags |= 0x2;
  return 1;
}

void search_telnet(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  bool ok = len > 2 && p.u8(0) == 0xff && p.u8(1) >= 0xfa && p.u8(1) <= 0xfe && p.u8(2) <= 39;
  for (size_t off = 3; ok && off + 2 < len; off += 3) {
    if (p.u8(off) != 0xff) continue;
    const uint8_t cmd = p.u8(off + 1);
    ok = (cmd >= 0xf0 && cmd <= 0xfa) || (cmd >= 0xfb && cmd <= 0xfe && p.u8(off + 2) <= 40);
  }
  if (!ok) return exclude(m, flow, P_TELNET);
  classify(m, flow, P_TELNET);
  hand_over(flow, telnet_extra_dissection, 64);
}

void search_vmware(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (dest_port(m) == 902 && p.size() == 66 && p.u8(0) == 0xa4) return classify(m, flow, P_VMWARE);
  exclude(m, flow, P_VMWARE);
}

bool vnc_banner(const PayloadView &p) {
  if (p.size() != 12 || !p.starts_with("RFB ") || p.u8(7) != '.' || p.u8(11) != '\n') return false;
  for (size_t i : {4, 5, 6, 8, 9, 10})
    if (!is_digit(p.u8(i))) return false;
  return true;
}

void search_vnc(lumo_detection_module *m, lumo_flow_struct *flow) {
  uint8_t &first = state(flow).vnc_banner_dir;
  const uint8_t dir = static_cast<uint8_t>(packet_direction(m) + 1);
  if (!vnc_banner(PayloadView::of_packet(m)) || first == dir) return exclude(m, flow, P_VNC);
  if (first) return classify_desktop(m, flow, P_VNC, "VNC");
  first = dir;
}

void search_xdmcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint16_t port = dest_port(m);
  bool match;
  if (m->packet.tcp_header) {
    static const uint8_t tail[4] = {0x12, 0x00, 0x10, 0x00};
    match = port >= 6000 && port <= 6005 && len == 48 && p.u8(0) == 'l' && p.u8(1) == 0 && p.eq_at(6, tail, 4);
  } else {
    static const uint8_t head[4] = {0x00, 0x01, 0x00, 0x02};
    match = port == 177 && len > 5 && len == static_cast<size_t>(p.be16(4)) + 6 && p.eq_at(0, head, 4);
  }
  if (match) return classify(m, flow, P_XDMCP);
  exclude(m, flow, P_XDMCP);
}

}  // namespace

void lumo_nomachine_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("NoMachine", m, search_nomachine, kTcpOrUdp, 1, P_NOMACHINE);
}
void lumo_radmin_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Radmin", m, search_radmin, kTcp, 1, P_RADMIN);
}
void lumo_rdp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RDP", m, search_rdp, kTcpOrUdp, 1, P_RDP);
}
void lumo_rsh_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RSH", m, search_rsh, kTcp, 1, P_RSH);
}
void lumo_socks_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SOCKS", m, search_socks, kTcp, 1, P_SOCKS);
}
void lumo_teamviewer_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TeamViewer", m, search_teamviewer, kTcpOrUdp, 1, P_TEAMVIEWER);
}
void lumo_telnet_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Telnet", m, search_telnet, kTcp, 1, P_TELNET);
}
void lumo_vmware_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("VMWARE", m, search_vmware, kUdp, 1, P_VMWARE);
}
void lumo_vnc_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("VNC", m, search_vnc, kTcp, 1, P_VNC);
}
void lumo_xdmcp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("XDMCP", m, search_xdmcp, kTcpOrUdp, 1, P_XDMCP);
}

bool lumo_p2p_remote_serialize(const lumo_flow_struct *flow, lumo_serializer *s, uint16_t proto) {
  const lumo_p2p_remote_flow_state &st = flow->p2p_remote;
  switch (proto) {
    case P_BITTORRENT: {
      char hex[41] = "";
      bool any = false;
      for (uint8_t b : st.bittorrent_hash) any |= b != 0;
      for (int i = 0; any && i < 20; i++) lumo_snprintf(hex + 2 * i, 3, "%02x", st.bittorrent_hash[i]);
      lumo_serialize_start_of_block(s, "bittorrent");
      lumo_serialize_string_string(s, "hash", hex);
      break;
    }
    case P_TELNET:
      lumo_serialize_start_of_block(s, "telnet");
      lumo_serialize_string_string(s, "username", st.telnet_username);
      // A password seen in clear is reported by its risk, never written out.
      lumo_serialize_string_string(s, "password", "");
      break;
    case P_RSH:
      lumo_serialize_start_of_block(s, "rsh");
      lumo_serialize_string_string(s, "client_username", st.rsh_client_username);
      lumo_serialize_string_string(s, "server_username", st.rsh_server_username);
      lumo_serialize_string_string(s, "command", st.rsh_command);
      break;
    default:
      return false;
  }
  lumo_serialize_end_of_block(s);
  return true;
}
