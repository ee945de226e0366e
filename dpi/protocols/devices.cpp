// Announcement, discovery and cloud-control traffic of network devices:
// MerakiCloud, Meshtastic, MikroTik neighbour discovery, the Nest log sink, Samsung SDP,
// SLP, Sonos, SSDP, TiVoConnect beacons, TP-Link SHP, Tuya LP, UBNTAC2,
// WS-Discovery and Xiaomi. Six of them copy what the device announces into
// the flow; every copy is cut to its field and every walk stops where the
// payload ends.
#include <algorithm>

#include "games.h"
#include "protobuf.h"

using namespace lumo_dissect;
using namespace lumo_games;

namespace {

// Copies at most size - 1 bytes of v into a fixed field, NUL-terminated.
template <size_t N>
void copy_field(char (&field)[N], const PayloadView &v) {
  // N is taken from the array type, so each call is bounded by its own field and no size can be
  // passed wrong.
  lumo_strlcpy(field, v.chars(), N, v.size());
}

// Reads the destination at IPv4 header offsets 16 to 19 in host order. Without an IPv4 header it
// returns false, so callers fall back to the IPv6 test.
bool ipv4_destination(const lumo_detection_module *m, uint32_t *addr) {
  const uint8_t *ip = m->packet.ipv4_header;
  if (!ip) return false;
  *addr = static_cast<uint32_t>(ip[16]) << 24 | static_cast<uint32_t>(ip[17]) << 16 |
          static_cast<uint32_t>(ip[18]) << 8 | ip[19];
  return true;
}

// ff02::/16: link-local multicast.
bool ipv6_link_multicast_destination(const lumo_detection_module *m) {
  const uint8_t *ip = m->packet.ipv6_header;
  // Offset 24 is where the IPv6 destination address begins.
  return ip && ip[24] == 0xff && ip[25] == 0x02;
}

void search_merakicloud(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Needs port 7351 on either side, at least 5 bytes and four fixed leading bytes; one packet
  // decides.
  match_or_exclude(m, flow, P_MERAKI_CLOUD,
                   port_is(m, 7351) && p.size() >= 5 && bytes_at(p, 0, {0xfe, 0xf7, 0x28, 0x91}));
}

// A stream frame: 94 C3, a big-endian length of at most 512, then one
// protocol-buffer message of exactly that length.
void search_meshtastic(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint16_t length = p.be16(2);
  // Example: a length of 10 requires a 14-byte payload, frame header included.
  bool match = p.size() >= 4 && p.u8(0) == 0x94 && p.u8(1) == 0xc3 && length > 0 && length <= 512 &&
               p.size() == length + 4u;
  if (match) {
    const PayloadView message = p.sub(4);
    uint32_t fields = 0, delimited = 0;
    // The walk must use up exactly the announced length and find at least one field. A frame with
    // trailing bytes or no fields fails.
    match = lumo_protobuf_walk(message.data(), message.size(), &fields, &delimited) == length && fields > 0;
  }
  match_or_exclude(m, flow, P_MESHTASTIC, match);
}

void mikrotik_tlvs(lumo_flow_struct *flow, const PayloadView &p) {
  lumo_mikrotik_meta &k = flow->protocols.games_meta.u.mikrotik;
  // Cleared per packet, so no field survives from an earlier announcement.
  memset(&k, 0, sizeof(k));
  size_t off = 4;
  // Entries start at offset 4, each with a big-endian type and length. The loop needs the 4-byte
  // entry header plus one more byte.
  while (off + 4 < p.size()) {
    const uint16_t type = p.be16(off), length = p.be16(off + 2);
    PayloadView v;
    // Stops at the first value running past the payload; entries stored before it are kept.
    if (!p.exact(off + 4, length, v)) break;
    switch (type) {
      case 1:
        // Binary fields are kept only at their exact size; text fields are cut by copy_field.
        if (length == 6) memcpy(k.mac_address, v.data(), 6);
        break;
      case 5:
        copy_field(k.identity, v);
        break;
      case 7:
        copy_field(k.version, v);
        break;
      case 10:
        if (length == 4) k.uptime = v.be32(0);
        break;
      case 11:
        copy_field(k.software_id, v);
        break;
      case 12:
        copy_field(k.board, v);
        break;
      case 14:
        if (length == 4) k.ipv4_addr = v.be32(0);
        break;
      case 15:
        if (length == 16) memcpy(k.ipv6_addr, v.data(), 16);
        break;
      case 16:
        copy_field(k.iface_name, v);
        break;
      default:
        break;
    }
    // Example: type 1 with length 6 at offset 4 puts the next entry at 14.
    off += 4 + length;
  }
}

void search_mikrotik(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  uint32_t dst = 0;
  const bool broadcast = ipv4_destination(m, &dst) ? dst == 0xffffffffu : ipv6_link_multicast_destination(m);
  if (!broadcast) return exclude(m, flow, P_MIKROTIK);
  // Broadcasts to another port are left undecided rather than excluded.
  if (dest_port(m) != 5678) return;
  if (p.size() < 8) return exclude(m, flow, P_MIKROTIK);
  mikrotik_tlvs(flow, p);
  classify(m, flow, P_MIKROTIK);
}

void search_nest_log_sink(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() < 8 || !port_is(m, 11095)) return exclude(m, flow, P_NEST_LOG_SINK);
  // Short-circuit evaluation advances the counter only for packets passing the byte tests.
  // Classification happens exactly when the counter reaches 3.
  if (p.u8(1) <= 2 && (p.u8(2) & 0xef) == 0 && p.u8(3) == 0x13 && ++flow->games.nest_log_count == 3)
    classify(m, flow, P_NEST_LOG_SINK);
}

void search_samsung_sdp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  match_or_exclude(m, flow, P_SAMSUNG_SDP, p.starts_with("SEARCH BSDP/"));
}

// SLPv2 metadata by function id 2..11: the URL-list column, the length and
// the string offsets behind the 16 bytes of header and language tag (-1: none).
struct SlpLayout {
  // Offsets are counted from byte 16; -1 marks a column a function does not have.
  int url_list, length_at, string_at;
};
// Row i serves function i + 2. Rows whose string_at is -1 store nothing, and only function 2 takes
// the URL-list path.
const SlpLayout kSlpLayouts[10] = {{2, -1, 4},  {-1, -1, 3},  {-1, -1, 7}, {-1, -1, -1}, {-1, 4, 6},
                                   {-1, -1, -1}, {-1, 6, 8}, {-1, -1, -1}, {-1, -1, -1}, {-1, 0, 2}};

void slp_store(lumo_slp_meta &k, const PayloadView &p, size_t at, size_t n) {
  // Each URL is cut to 47 bytes before copy_field cuts it again to the field's size.
  copy_field(k.url[k.url_count], p.sub(at, std::min<size_t>(n, 47)));
  k.url_count++;
}

// The URL entries of a service reply; false when one runs past the payload.
bool slp_url_entries(lumo_slp_meta &k, const PayloadView &p) {
  const size_t len = p.size();
  // The URL count sits at offset 18 and entries start at 20. Each entry has its URL length at
  // entry + 3 and the URL at entry + 5, then an auth count byte and that many auth blocks.
  if (len < 21) return false;
  const uint16_t count = p.be16(18);
  size_t off = 20;
  // At most LUMO_SLP_MAX_URLS entries are read, which keeps url_count inside k.url.
  for (uint16_t i = 0; i < std::min<uint16_t>(count, LUMO_SLP_MAX_URLS); i++) {
    if (off + 5 > len) return false;
    const uint16_t url_length = p.be16(off + 3);
    // Using >= leaves room for the auth count byte that follows the URL.
    if (off + 5 + url_length >= len) return false;
    slp_store(k, p, off + 5, url_length);
    off += 5 + url_length;
    const uint8_t auths = p.u8(off++);
    for (uint8_t a = 0; a < auths; a++) {
      if (off + 4 >= len) return false;
      // The next block starts at this one's start plus the length read at off + 2, and two bytes
      // must remain after it.
      const size_t end = off + p.be16(off + 2);
      if (end > len - 2) return false;
      off = end;
    }
  }
  // A zero URL count also fails, since nothing was stored.
  return k.url_count > 0;
}

void slp_metadata(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  const uint8_t function = p.u8(1);
  if (function < 2 || function > 11) return;
  const SlpLayout &l = kSlpLayouts[function - 2];
  // Functions without a string column get no metadata, not even the reset below.
  if (l.string_at < 0) return;
  lumo_slp_meta &k = flow->protocols.games_meta.u.slp;
  memset(&k, 0, sizeof(k));
  const size_t len = p.size(), s = static_cast<size_t>(l.string_at);
  // With a positive length_at, the length is read at 16 + length_at and the string at 18 +
  // string_at. Function 6 reads its length at 20 and the string from 24. A length_at of 0 falls to
  // the last branch, like -1.
  if (l.length_at > 0 && static_cast<size_t>(l.length_at) + 18 < len) {
    const uint16_t n = p.be16(16 + l.length_at);
    if (n + s + 18 < len) slp_store(k, p, 18 + s, n);
  } else if (l.url_list > 0) {
    // The packet stays classified; bad URL entries only add a risk.
    if (!slp_url_entries(k, p)) lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid URL entries");
  } else if (s + 18 < len) {
    const uint16_t n = p.be16(16 + s);
    if (n + s + 18 < len) slp_store(k, p, 18 + s, n);
  }
}

void search_slp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint8_t version = p.u8(0), function = p.u8(1);
  bool ok = false;
  if (version == 1)
    ok = len >= 12 && p.be16(2) == len && function >= 1 && function <= 10;
  else if (version == 2)
    ok = len >= 16 && p.be24(2) == len && function >= 1 && function <= 11;
  if (!ok) return exclude(m, flow, P_SLP);
  classify(m, flow, P_SLP);
  if (version == 2) slp_metadata(m, flow, p);
}

void search_sonos(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  uint32_t dst = 0;
  const bool local = ipv4_destination(m, &dst) && !lumo_ipv4_is_public(dst) && (dst & 0xf0000000u) != 0xe0000000u;
  // Matches a 48-byte packet with port 12301 on either side, or destination port 7080 with fewer
  // than 200 bytes or 1001 to 1099 bytes.
  if (local && ((len == 48 && port_is(m, 12301)) ||
                (dest_port(m) == 7080 && (len < 200 || (len > 1000 && len < 1100)))))
    classify(m, flow, P_SONOS);
  exclude(m, flow, P_SONOS);
}

void ssdp_copy(lumo_flow_struct *flow, SsdpField field, const lumo_line &line) {
  // Empty headers are skipped, so a value from an earlier packet stays.
  if (!line.ptr || !line.len) return;
  lumo_ssdp_strings *&s = flow->games.ssdp;
  // The string record is allocated on the first stored field and hangs off the flow; if calloc
  // fails, the field is dropped.
  if (!s) s = static_cast<lumo_ssdp_strings *>(lumo_calloc(1, sizeof(lumo_ssdp_strings)));
  if (!s) return;
  // The old value is freed before it is replaced, so the latest packet wins.
  lumo_free(s->field[field]);
  s->field[field] = lumo_strndup(reinterpret_cast<const char *>(line.ptr), line.len);
}

void ssdp_metadata(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  const lumo_packet_struct &k = m->packet;
  // The method name is copied from a literal, not from the payload.
  if (p.starts_with("M-SEARCH ")) ssdp_copy(flow, SSDP_METHOD, {reinterpret_cast<const uint8_t *>("M-SEARCH"), 8});
  if (p.starts_with("NOTIFY ")) ssdp_copy(flow, SSDP_METHOD, {reinterpret_cast<const uint8_t *>("NOTIFY"), 6});
  // Fills the packet's line fields that the header table below refers to.
  lumo_parse_packet_lines(m, flow);
  if (k.user_agent_line.ptr && k.user_agent_line.len)
    lumo_flow_set_user_agent(flow, reinterpret_cast<const char *>(k.user_agent_line.ptr), k.user_agent_line.len);
  if (k.host_line.ptr && k.host_line.len)
    lumo_flow_set_host_name(flow, reinterpret_cast<const char *>(k.host_line.ptr), k.host_line.len,
                            LUMO_HOSTNAME_LOWER | LUMO_HOSTNAME_PRINTABLE | LUMO_HOSTNAME_TRIM |
                                LUMO_HOSTNAME_STRIP_PORT);
  // Holds references into m->packet, valid only after the parse above.
  const struct {
    SsdpField field;
    const lumo_line &line;
  } headers[] = {
      {SSDP_BOOTID, k.bootid_line},   {SSDP_USN, k.usn_line},
      {SSDP_CACHE_CONTROL, k.cache_control_line}, {SSDP_LOCATION, k.location_line},
      {SSDP_SECURELOCATION, k.securelocation_line}, {SSDP_NT, k.nt_line},
      {SSDP_NTS, k.nts_line},         {SSDP_SERVER, k.server_line},
      {SSDP_MAN, k.man_line},         {SSDP_MX, k.mx_line},
      {SSDP_ST, k.st_line},           {SSDP_USER_AGENT, k.user_agent_line},
  };
  // The user agent is stored here as an SSDP field as well as in the flow-level copy above.
  for (const auto &h : headers) ssdp_copy(flow, h.field, h.line);
}

void search_ssdp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Payloads shorter than 19 bytes are excluded before any prefix is tried.
  if (p.size() <= 18 || !(p.starts_with("M-SEARCH * HTTP/1.1") || p.starts_with("NOTIFY * HTTP/1.1") ||
                          p.starts_with("HTTP/1.1 200 OK\r\n")))
    return exclude(m, flow, P_SSDP);
  // Metadata is gathered only when the ssdp_metadata setting is on.
  if (m->cfg.ssdp_metadata) ssdp_metadata(m, flow, p);
  classify(m, flow, P_SSDP);
}

void tivo_value(lumo_tivoconnect_meta &k, const PayloadView &key, const PayloadView &value) {
  // Keys match by exact length, ignoring case; unknown keys are skipped.
  auto is = [&](const char *name) { return key.size() == strlen(name) && key.starts_with_nocase(name); };
  if (is("identity")) {
    // The identity is kept only with a "uuid:" prefix, which is dropped.
    if (value.starts_with_nocase("uuid:")) copy_field(k.identity_uuid, value.sub(5));
  } else if (is("platform")) {
    copy_field(k.platform, value);
  } else if (is("services")) {
    copy_field(k.services, value);
  } else if (is("machine")) {
    copy_field(k.machine, value);
  }
}

void search_tivoconnect(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() < 12 || !p.starts_with_nocase("tivoconnect=")) return exclude(m, flow, P_TIVOCONNECT);
  classify(m, flow, P_TIVOCONNECT);
  lumo_tivoconnect_meta &k = flow->protocols.games_meta.u.tivoconnect;
  memset(&k, 0, sizeof(k));
  size_t off = 0;
  // Walks newline-ended lines, and off reaches the payload end only when the last byte is a
  // newline. Example: "a=b\nc" stops with off at 4 of 5, and the leftover "c" is never parsed.
  for (long nl; off < p.size() && (nl = p.find_byte('\n', off)) >= 0; off = static_cast<size_t>(nl) + 1) {
    const PayloadView line = p.sub(off, static_cast<size_t>(nl) - off);
    const long eq = line.find_byte('=');
    // A line without '=' adds a risk, and parsing goes on with the next line.
    if (eq < 0) {
      lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Missing value type in TiViConnect beacon");
      continue;
    }
    tivo_value(k, line.sub(0, static_cast<size_t>(eq)), line.sub(static_cast<size_t>(eq) + 1));
  }
  // Text after the last newline marks the beacon malformed.
  if (off != p.size()) lumo_set_risk(m, flow, R_MALFORMED_PACKET, "TiViConnect beacon malformed packet");
}

void search_tplink_shp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // TCP frames carry a four-byte length first.
  const size_t at = m->packet.tcp_header ? 4 : 0;
  const uint8_t kind = p.u8(at + 1);
  // Needs a 0xd0 byte at the frame start followed by 0xad or 0xf2.
  match_or_exclude(m, flow, P_TPLINK_SHP, p.size() > at + 1 && p.u8(at) == 0xd0 && (kind == 0xad || kind == 0xf2));
}

void search_tuya_lp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // Needs fixed first and last four bytes, at least 16 bytes, and a length at offset 4 no larger
  // than the payload.
  match_or_exclude(m, flow, P_TUYA_LP,
                   len >= 16 && bytes_at(p, 0, {0, 0, 0x55, 0xaa}) && len >= p.be32(4) &&
                       bytes_at(p, len - 4, {0, 0, 0xaa, 0x55}));
}

void search_ubntac2(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const bool head = bytes_at(p, 0, {0x01, 0x00}) || bytes_at(p, 0, {0x02, 0x06});
  // Needs port 10001, one of two leading byte pairs, and a length at offset 2 that plus 4 header
  // bytes equals the payload. Example: length 40 needs 44 bytes.
  if (!port_is(m, 10001) || len <= 3 || !head || len != p.be16(2) + 4u) return exclude(m, flow, P_UBNTAC2);
  classify(m, flow, P_UBNTAC2);
  lumo_ubntac2_meta &k = flow->protocols.games_meta.u.ubntac2;
  memset(&k, 0, sizeof(k));
  // Entries from offset 4 are a type byte, a 2-byte length and the value. Only type 3 is kept, and
  // the walk stops at the first value past the end.
  for (size_t off = 4; off + 3 < len;) {
    const uint16_t length = p.be16(off + 1);
    PayloadView v;
    if (!p.exact(off + 3, length, v)) break;
    if (p.u8(off) == 3) copy_field(k.version, v);
    off += 3 + length;
  }
}

void search_wsd(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  uint32_t dst = 0;
  const bool multicast = ipv4_destination(m, &dst) ? (dst & 0xf0000000u) == 0xe0000000u
                                                   : ipv6_link_multicast_destination(m);
  // Needs destination port 3702, more than 39 bytes and an XML declaration at the start.
  match_or_exclude(m, flow, P_WSD, dest_port(m) == 3702 && multicast && p.size() > 39 && p.starts_with("<?xml"));
}

// Tag/length/value items from offset 16 of a client's login to port 5222.
void xiaomi_fields(lumo_flow_struct *flow, const PayloadView &p) {
  for (size_t off = 16; off < p.size();) {
    const uint8_t tag = p.u8(off);
    // Tags 0x08 and 0x28 are two-byte items with no length, skipped as such.
    if ((tag & 0xdf) == 0x08) {
      off += 2;
      continue;
    }
    PayloadView v;
    // The one-byte length at off + 1 sizes the value; the walk stops at the first value past the
    // payload.
    if (!p.exact(off + 2, p.u8(off + 1), v)) break;
    if (tag == 0x12 && !v.empty()) {
      lumo_flow_set_user_agent(flow, v.chars(), v.size());
    } else if (tag == 0x3a && !v.empty()) {
      const long colon = v.find_byte(':');
      // The host name is cut at its first colon.
      lumo_flow_set_host_name(flow, v.chars(), colon < 0 ? v.size() : static_cast<size_t>(colon),
                              LUMO_HOSTNAME_LOWER | LUMO_HOSTNAME_PRINTABLE | LUMO_HOSTNAME_TRIM);
    }
    off += 2 + v.size();
  }
}

void search_xiaomi(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // The 32-bit length at offset 4 plus the 12-byte header must equal the payload, and 12ull keeps
  // the sum from wrapping. Two fixed 4-byte groups at offsets 0 and 8 complete the test.
  if (len <= 11 || len != p.be32(4) + 12ull || !bytes_at(p, 0, {0xc2, 0xfe, 0x00, 0x05}) ||
      !bytes_at(p, 8, {0x00, 0x02, 0x00, 0x16}))
    return exclude(m, flow, P_XIAOMI);
  classify(m, flow, P_XIAOMI);
  // Only packets to port 5222 are parsed for user agent and host name; the flow is classified
  // either way.
  if (dest_port(m) == 5222) xiaomi_fields(flow, p);
}

}  // namespace

void lumo_merakicloud_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MerakiCloud", m, search_merakicloud, kUdp, 1, P_MERAKI_CLOUD);
}
void lumo_meshtastic_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Meshtastic", m, search_meshtastic, kTcp, 1, P_MESHTASTIC);
}
void lumo_mikrotik_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MIKROTIK", m, search_mikrotik, kUdp, 1, P_MIKROTIK);
}
void lumo_nest_log_sink_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("NEST_LOG_SINK", m, search_nest_log_sink, kTcp, 1, P_NEST_LOG_SINK);
}
void lumo_samsung_sdp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SamsungSDP", m, search_samsung_sdp, kUdp, 1, P_SAMSUNG_SDP);
}
void lumo_slp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Service_Location_Protocol", m, search_slp, kTcpOrUdp, 1, P_SLP);
}
void lumo_sonos_dissector_init(lumo_detection_module *m) {
  // Sonos alone uses kUdp4, and its local-address test reads only IPv4 headers.
  lumo_register_dissector("Sonos", m, search_sonos, kUdp4, 1, P_SONOS);
}
void lumo_ssdp_dissector_init(lumo_detection_module *m) { lumo_register_dissector("SSDP", m, search_ssdp, kUdp, 1, P_SSDP); }
void lumo_tivoconnect_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TiVoConnect", m, search_tivoconnect, kTcpOrUdp, 1, P_TIVOCONNECT);
}
void lumo_tplink_shp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TPLINK SHP", m, search_tplink_shp, kTcpOrUdp, 1, P_TPLINK_SHP);
}
void lumo_tuya_lp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TUYA LP", m, search_tuya_lp, kUdp, 1, P_TUYA_LP);
}
void lumo_ubntac2_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("UBNTAC2", m, search_ubntac2, kUdp, 1, P_UBNTAC2);
}
void lumo_wsd_dissector_init(lumo_detection_module *m) { lumo_register_dissector("WSD", m, search_wsd, kUdp, 1, P_WSD); }
void lumo_xiaomi_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Xiaomi", m, search_xiaomi, kTcp, 1, P_XIAOMI);
}
