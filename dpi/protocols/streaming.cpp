// Media streaming, file sharing and speed tests: MPEG-DASH inside HTTP,
// MPEG transport streams, delivery-optimization swarms, speed tests, RTMP,
// SMB over TCP 445, SMPP, Spotify, Syncthing, UFTP and Usenet.
#include <arpa/inet.h>

#include "streaming.h"

using namespace lumo_dissect;
using namespace lumo_dissect::streaming;

namespace {

void search_mpegdash_http(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol != P_HTTP && flow->master_protocol != P_HTTP) {
    if (flow->payload_packets > 2) exclude(m, flow, P_MPEGDASH);
    return;
  }
  const lumo_packet_struct &pkt = m->packet;
  // Lines are split at most once per packet; the flag shows whether another dissector already
  // split them.
  if (!(pkt.packet_flags & LUMO_PACKET_LINES_PARSED)) lumo_parse_packet_lines(m, flow);
  const PayloadView request = view_of(pkt.lines[0]);
  // The request line decides first: it must end in RTSP/1.0, or ask over HTTP/1.1 for a path
  // ending in .mp4 or .m4s. The size checks keep each ending inside the line.
  if ((request.size() >= 8 && request.ends_with_nocase("RTSP/1.0")) ||
      (request.size() >= 13 && (request.ends_with_nocase(".mp4 HTTP/1.1") || request.ends_with_nocase(".m4s HTTP/1.1"))))
    return lumo_set_detected_protocol_keep_master(m, flow, P_MPEGDASH, LUMO_CONFIDENCE_DPI);
  // Header lines are scanned from the second one on, bounded by both the parsed count and the
  // array size. A video/mp4 content type, or a line starting with DASH, is enough.
  for (uint16_t i = 1; i < pkt.line_count && i < LUMO_MAX_PACKET_LINES; i++) {
    const PayloadView line = view_of(pkt.lines[i]);
    if ((line.size() > 12 && line.starts_with_nocase("Content-Type:") && line.ends_with_nocase("video/mp4")) ||
        (line.size() >= 4 && line.starts_with_nocase("DASH")))
      return lumo_set_detected_protocol_keep_master(m, flow, P_MPEGDASH, LUMO_CONFIDENCE_DPI);
  }
  // An HTTP packet without any of these marks ends the search at once; later packets are not
  // waited for.
  exclude(m, flow, P_MPEGDASH);
}

void search_mpegts(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The payload must be a whole number of 188-byte transport packets, each opening with the 0x47
  // sync byte. For a 376-byte datagram, bytes 0 and 188 are checked, and the loop stops at the
  // first mismatch.
  bool match = !p.empty() && p.size() % 188 == 0;
  for (size_t at = 0; match && at < p.size(); at += 188) match = p.u8(at) == 0x47;
  if (match) return classify(m, flow, P_MPEG_TS);
  // Any other datagram, an empty one included, rules the protocol out on the first payload packet.
  exclude(m, flow, P_MPEG_TS);
}

void search_msdo(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Byte 0 is 14, the length of the "Swarm protocol" name that follows from byte 1; the size check
  // makes both readable.
  if (p.size() > 16 && p.u8(0) == 14 && p.eq_at(1, "Swarm protocol")) return classify(m, flow, P_MSDO);
  exclude(m, flow, P_MSDO);
}

// A speed test's control connection opens with "HI" and then "HELLO"; its
// client is remembered so that the test's other connections are known too.
void search_ookla(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  lumo_streaming_flow_state &st = flow->streaming;
  // Only port 8080, on either side, is looked at; on any other port the flow is excluded at once.
  if (ntohs(flow->client_port) == 8080 || ntohs(flow->server_port) == 8080) {
    // ookla_hi records the first step so that the second packet can be checked against it. A first
    // packet without "HI" falls through to exclusion.
    if (flow->payload_packets == 1 && p.size() > 1 && p.starts_with("HI")) {
      st.ookla_hi = 1;
      return;
    }
    // HELLO has to be exactly the second payload packet; a HELLO at any other position excludes.
    if (flow->payload_packets == 2 && st.ookla_hi && p.size() > 4 && p.starts_with("HELLO")) {
      classify(m, flow, P_OOKLA);
      lumo_ookla_cache_insert(m, flow);
      return;
    }
  }
  exclude(m, flow, P_OOKLA);
}

// C0 (version 3) and C1 (1536 bytes) from the client, then S0 (version 3)
// from the server; C0+C1 may come in several segments.
void check_rtmp(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Payload seen before the TCP handshake completes rules RTMP out.
  if (!lumo_flow_past_tcp_handshake(flow)) return exclude(m, flow, P_RTMP);
  const PayloadView p = PayloadView::of_packet(m);
  lumo_streaming_flow_state &st = flow->streaming;
  const int dir = packet_direction(m);
  // rtmp_direction is zero until the first payload arrives, so it stores the direction plus one.
  // rtmp_bytes then counts the C0+C1 bytes received so far.
  if (!st.rtmp_direction) {
    // The first segment must start with version 3 and cannot exceed 1537 bytes, which is C0's one
    // byte plus C1's 1536.
    if (p.u8(0) != 3 || p.size() > 1537) return exclude(m, flow, P_RTMP);
    st.rtmp_direction = static_cast<uint8_t>(dir + 1);
    st.rtmp_bytes = static_cast<uint16_t>(p.size());
    return;
  }
  if (st.rtmp_direction == dir + 1) {
    // Further client segments add up. The sum is taken in 32 bits, so it cannot wrap before the
    // comparison. For example, segments of 1000 and 537 bytes reach exactly 1537.
    const uint32_t total = st.rtmp_bytes + static_cast<uint32_t>(p.size());
    if (total > 1537) return exclude(m, flow, P_RTMP);
    st.rtmp_bytes = static_cast<uint16_t>(total);
    return;
  }
  // The first packet from the other side must be S0 with version 3. It only counts if exactly 1537
  // bytes came before it; a reply after a short C1 excludes.
  if (p.u8(0) == 3 && st.rtmp_bytes == 1537) return classify(m, flow, P_RTMP);
  exclude(m, flow, P_RTMP);
}

// A NetBIOS session message (type 0, 24-bit length) carrying SMB1 or SMB2/3.
// The command byte is read only once the header is known to be there.
void search_smb_tcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t smb1[4] = {0xff, 'S', 'M', 'B'};
  static const uint8_t smb2[4] = {0xfe, 'S', 'M', 'B'};
  const PayloadView p = PayloadView::of_packet(m);
  // Port 445 must be on either side, the NetBIOS type must be 0, and the 24-bit length must cover
  // at least the rest of this segment. A 100-byte segment needs a length of 96 or more, since a
  // larger length means the message continues. The size check also makes byte 8 readable.
  if (port_is(m, 445) && p.size() > 40 && p.u8(0) == 0 && p.be24(1) >= p.size() - 4) {
    if (p.eq_at(4, smb1, 4)) {
      const uint8_t command = p.u8(8);
      if (command == 0x72) return;  // negotiate: both versions start with it
      // SMBv1 is reported with NetBIOS as master. The insecure-version risk is raised for every
      // SMBv1 command except 0x25, which is classified without it.
      classify(m, flow, P_SMBV1, P_NETBIOS);
      if (command != 0x25) set_risk_info(m, flow, R_SMB_INSECURE_VERSION, 64, "Found SMBv1");
      return;
    }
    if (p.eq_at(4, smb2, 4)) return classify(m, flow, P_SMBV23, P_NETBIOS);
  }
  // Negotiate packets return above without excluding, so the next packet still gets a look. Every
  // other miss excludes on the spot.
  exclude(m, flow, P_SMBV23);
}

// Whether an SMPP PDU with command id c, status s and length l is plausible.
bool smpp_pdu_fits(uint32_t c, uint32_t s, uint32_t l) {
  // Ids with the top bit clear must carry status 0, except id 0, which passes whatever its status
  // and length. Each listed id has its own bound on the PDU length l.
  if (c < 0x80000000u) {
    if (c == 0) return true;
    if (s != 0) return false;
    switch (c) {
      case 0x01: case 0x02: case 0x09: case 0x103: return l >= 26;
      case 0x03: case 0x0b: return l >= 20;
      case 0x04: case 0x05: case 0x21: return l > 32;
      case 0x06: case 0x15: return l <= 16;
      case 0x07: return l > 24;
      case 0x08: return l > 23;
      case 0x102: return l > 21;
      default: return false;
    }
  }
  // With the top bit set, status is ignored except for 0x80000004: a nonzero status needs a PDU of
  // at most 16 bytes, and a zero status one of more than 17. Unlisted ids fail in both halves.
  switch (c) {
    case 0x80000000u: case 0x80000006u: case 0x80000007u: case 0x80000008u: case 0x80000015u: return l <= 16;
    case 0x80000001u: case 0x80000002u: case 0x80000009u: case 0x80000103u: return l > 17;
    case 0x80000003u: return l > 20;
    case 0x80000004u: return s ? l <= 16 : l > 17;
    case 0x80000005u: return l > 16;
    case 0x80000021u: return l >= 26;
    case 0x8000000bu: case 0x80000102u: return true;
    default: return false;
  }
}

void search_smpp_tcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Once the flow is SMPP, nothing more is checked.
  if (flow->app_protocol == P_SMPP) return;
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // Fewer than 16 bytes, or a fourth payload packet, excludes; 16 bytes is the smallest PDU this
  // accepts.
  if (len < 16 || flow->payload_packets > 3) return exclude(m, flow, P_SMPP);
  // l is the first PDU's own length field.
  const uint32_t l = p.be32(0);
  if (l != len) {
    if (l >= len - 4) return;  // the PDU continues in a later segment
    // Several PDUs in one segment: they must fill it exactly.
    uint64_t at = l;
    // at is 64-bit, so adding a length read from the data cannot wrap. A zero length would never
    // advance the walk, so it ends the check without excluding. Example: a 48-byte segment holding
    // lengths 16 and then 32 reaches at = 48 and passes.
    while (at < len - 4) {
      const uint32_t next = p.be32(static_cast<size_t>(at));
      if (next == 0) return;
      at += next;
    }
    // A walk that overshoots or stops short leaves the flow undecided rather than excluded.
    if (at != len) return;
  }
  const uint32_t c = p.be32(4);
  // The id's top byte must be 0x00 or 0x80. Only the first PDU's id, status and length are judged.
  if ((c >> 24) != 0x00 && (c >> 24) != 0x80) return exclude(m, flow, P_SMPP);
  if (smpp_pdu_fits(c, p.be32(8), l)) return classify(m, flow, P_SMPP);
  exclude(m, flow, P_SMPP);
}

void check_spotify(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  static const uint8_t head[4] = {0x00, 0x04, 0x00, 0x00};
  bool match;
  // Over UDP both ports must be 57621 and the datagram must start with "SpotUdp". Over TCP a fixed
  // four-byte prefix must be followed by set values at bytes 6 to 8, with two values allowed at
  // byte 7.
  if (m->packet.udp_header)
    match = source_port(m) == 57621 && dest_port(m) == 57621 && p.size() > 6 && p.starts_with("SpotUdp");
  else
    match = p.size() > 8 && p.eq_at(0, head, 4) && p.u8(6) == 0x52 && (p.u8(7) == 0x0e || p.u8(7) == 0x0f) &&
            p.u8(8) == 0x50;
  if (match) classify(m, flow, P_SPOTIFY);
  exclude(m, flow, P_SPOTIFY);
}

void search_syncthing(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t magic[4] = {0x2e, 0xa7, 0xd9, 0x0b};
  const PayloadView p = PayloadView::of_packet(m);
  // The packet needs at least five bytes, the first four being a fixed magic value. It is decided
  // on one packet either way.
  if (p.size() >= 5 && p.eq_at(0, magic, 4)) return classify(m, flow, P_SYNCTHING);
  exclude(m, flow, P_SYNCTHING);
}

void search_uftp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Masking bit 4 of byte 0 accepts both 0x40 and 0x50. Byte 1, at most 21, must reappear at byte
  // 16, byte 15 must be zero, and the packet needs at least 24 bytes.
  if (p.size() > 23 && (p.u8(0) & 0xef) == 0x40 && p.u8(1) <= 21 && p.u8(15) == 0 && p.u8(16) == p.u8(1))
    return classify(m, flow, P_UFTP);
  exclude(m, flow, P_UFTP);
}

// The server greets first; the client's answer in the other direction decides.
void search_usenet_tcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  lumo_streaming_flow_state &st = flow->streaming;
  const int dir = packet_direction(m);
  // usenet_direction holds the greeting's direction plus one, and is zero before the greeting has
  // been seen.
  if (!st.usenet_direction) {
    // The greeting must be the flow's first payload packet, longer than 10 bytes, with reply code
    // 200 or 201.
    if (flow->payload_packets == 1 && p.size() > 10 && (p.starts_with("200 ") || p.starts_with("201 "))) {
      st.usenet_direction = static_cast<uint8_t>(dir + 1);
      return;
    }
    return exclude(m, flow, P_USENET);
  }
  // Only a packet in the opposite direction to the greeting can classify. A second packet from the
  // greeting side, or any other command, excludes.
  if (st.usenet_direction != dir + 1) {
    const size_t len = p.size();
    // The lengths pin the commands down. MODE READER and HELP must each fill the whole packet
    // including CRLF, while AUTHINFO USER needs at least 7 more bytes after its 14-byte prefix.
    if ((len >= 21 && p.starts_with("AUTHINFO USER ")) || (len == 13 && p.starts_with("MODE READER\r\n")) ||
        (len == 6 && p.starts_with("HELP\r\n")))
      return classify(m, flow, P_USENET);
  }
  exclude(m, flow, P_USENET);
}

}  // namespace

// Only flows HTTP has claimed, as app or as master, are looked at. Any other flow gets two payload
// packets before MPEG-DASH is ruled out, so HTTP still has time to be found on its first packets.
void lumo_mpegdash_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MpegDash", m, search_mpegdash_http, kTcp, 1, P_MPEGDASH);
}
void lumo_mpegts_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MPEG_TS", m, search_mpegts, kUdp, 1, P_MPEG_TS);
}
void lumo_msdo_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MSDO", m, search_msdo, kTcp, 1, P_MSDO);
}
void lumo_ookla_dissector_init(lumo_detection_module *m) {
  // Registered for both transports; the check only looks at ports and payload, not at which
  // transport carries them.
  lumo_register_dissector("Ookla", m, search_ookla, kTcpOrUdp, 1, P_OOKLA);
}
void lumo_rtmp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RTMP", m, check_rtmp, kTcp, 1, P_RTMP);
}
// One id: SMBv1 and NetBIOS are reported through the classification, and
// binding them here would hand their ids to this callback.
void lumo_smb_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SMB", m, search_smb_tcp, kTcp, 1, P_SMBV23);
}
void lumo_smpp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SMPP", m, search_smpp_tcp, kTcp, 1, P_SMPP);
}
void lumo_spotify_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SPOTIFY", m, check_spotify, kTcpOrUdp, 1, P_SPOTIFY);
}
void lumo_syncthing_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Syncthing", m, search_syncthing, kUdp, 1, P_SYNCTHING);
}
void lumo_uftp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("UFTP", m, search_uftp, kUdp, 1, P_UFTP);
}
void lumo_usenet_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Usenet", m, search_usenet_tcp, kTcp, 1, P_USENET);
}
