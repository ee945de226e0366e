// Chat, presence and calling: XMPP, IRC, H.323, IAX2, BFCP, the LINE call
// heuristic, IMO, KakaoTalk voice, Discord voice discovery, DingTalk and two
// video services.
#include "credentials.h"
#include "rtp.h"
#include "voice.h"

using namespace lumo_dissect;
using namespace lumo_voice;

namespace {

// The whole decision rests on the first packet. On TCP the payload must open with tcp_magic, on
// any other transport with udp_magic, and it must be longer than four bytes. Any other packet
// excludes the flow.
void check_amazon_video(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t tcp_magic[4] = {0xfe, 0xed, 0xfa, 0xce};
  static const uint8_t udp_magic[4] = {0xde, 0xad, 0xbe, 0xef};
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() > 4 && p.eq_at(0, m->packet.tcp_header ? tcp_magic : udp_magic, 4))
    return classify(m, flow, P_AMAZON_VIDEO);
  exclude(m, flow, P_AMAZON_VIDEO);
}

// The header must have a version of 1, or 2 only on UDP, its two low bits clear, and a primitive
// from 1 to 18. The size must equal 12 plus four times the big-endian count at byte 2, so a count
// of 2 needs exactly 20 bytes. The conference id at byte 4 and the user id at byte 10 are kept.
void search_bfcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t version = p.u8(0) >> 5, primitive = p.u8(1);
  if (p.size() > 11 && (version == 1 || (version == 2 && m->packet.udp_header)) && (p.u8(0) & 0x03) == 0 &&
      primitive >= 1 && primitive <= 18 && 4u * p.be16(2) + 12 == p.size()) {
    classify(m, flow, P_BFCP);
    flow->protocols.voice_meta.u.bfcp.conference_id = p.be32(4);
    flow->protocols.voice_meta.u.bfcp.user_id = p.be16(10);
    return;
  }
  exclude(m, flow, P_BFCP);
}

// More than 90 bytes, a first byte of 10 and the fixed body from offset 2 classify. Byte 1 is not
// checked, and anything else excludes at once.
void search_dingtalk(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t body[14] = {0x87, 0x80, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02, 0x64, 0x6b, 0x03, 0x00, 0x20};
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() > 90 && p.u8(0) == 10 && p.eq_at(2, body, sizeof(body))) return classify(m, flow, P_DINGTALK);
  exclude(m, flow, P_DINGTALK);
}

// An 8-byte ping classifies at once, and a 74-byte first packet waits. A 74-byte second packet
// classifies only with the reply prefix and otherwise just returns. Packets of any other shape
// keep the search open until more than four payload packets have passed.
void search_discord(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t ping[4] = {0x13, 0x37, 0xca, 0xfe};
  static const uint8_t reply[4] = {0x00, 0x02, 0x00, 0x46};
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() == 8 && p.eq_at(0, ping, 4)) return classify(m, flow, P_DISCORD);
  if (p.size() == 74 && flow->payload_packets == 1) return;
  if (p.size() == 74 && flow->payload_packets == 2) {
    if (!p.eq_at(0, reply, 4)) return;
    classify(m, flow, P_DISCORD);
    char *text = flow->protocols.voice_meta.u.discord_client_ip;
    // The client address is read as text from offset 8, at most 15 bytes. The copy is terminated
    // right after its last byte.
    const PayloadView ip = p.sub(8, 15);
    memcpy(text, ip.data(), ip.size());
    text[ip.size()] = 0;
    return;
  }
  if (flow->payload_packets > 4) exclude(m, flow, P_DISCORD);
}

void search_h323(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t setup[4] = {0x00, 0x08, 0x81, 0x75};
  static const uint8_t ras[4] = {0x00, 0x08, 0x91, 0x4a};
  const PayloadView p = PayloadView::of_packet(m);
  // Over TPKT, either byte 7 is 0x06 with the setup bytes at 8, or byte 4 is 0x08 with bits 2 and
  // 3 of byte 5 clear. Without TPKT, only UDP on port 1719 with 0x06 at byte 4 and the RAS bytes
  // at 5 qualifies. Both need more than 20 bytes, and every other packet excludes.
  if (lumo_is_tpkt_header(&m->packet)) {
    if (p.size() > 20 &&
        ((p.u8(7) == 0x06 && p.eq_at(8, setup, 4)) || (p.u8(4) == 0x08 && (p.u8(5) & 0x0c) == 0)))
      return classify(m, flow, P_H323);
  } else if (m->packet.udp_header && port_is(m, 1719) && p.size() > 20 && p.u8(4) == 0x06 && p.eq_at(5, ras, 4)) {
    return classify(m, flow, P_H323);
  }
  exclude(m, flow, P_H323);
}

void search_iax(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // The header test needs UDP, no app protocol yet, port 4569, the top bit of byte 0 set, byte 8
  // zero, byte 9 below 2, byte 10 equal to 0x06 and byte 11 at most 0x0f. A 12-byte frame carries
  // no elements. A 13-byte one is excluded because a single byte cannot hold an element.
  if (m->packet.udp_header && flow->app_protocol == 0 && port_is(m, 4569) && len > 11 && (p.u8(0) & 0x80) &&
      p.u8(8) == 0 && p.u8(9) < 2 && p.u8(10) == 0x06 && p.u8(11) <= 0x0f) {
    if (len == 12) return classify(m, flow, P_IAX);
    if (len > 13) {
      // Information elements (type, length, value) must fill the datagram.
      size_t off = 12;
      // Each element advances the offset by 2 plus its length byte, for at most 15 elements.
      // Example: a 20-byte datagram with two 2-byte elements goes 12, 16, 20 and matches len. An
      // overshoot, or more than 15 elements, leaves off unequal to len.
      for (int i = 0; i < 15 && off + 1 < len; i++) off += 2u + p.u8(off + 1);
      if (off == len) return classify(m, flow, P_IAX);
    }
  }
  exclude(m, flow, P_IAX);
}

void search_imo(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t b10[2] = {0x09, 0x02}, b11[3] = {0x00, 0x09, 0x03}, b1099[4] = {0x88, 0x49, 0x1a, 0x00};
  lumo_voice_flow_state &s = flow->voice;
  const PayloadView p = PayloadView::of_packet(m);
  // Two one-byte packets in a row carrying the same byte classify; a different byte replaces the
  // saved one. A longer packet that fits none of the fixed shapes clears imo_flag, so the repeat
  // must come in consecutive packets. The search gives up after more than 10 processed packets.
  if (p.size() == 1) {
    if (s.imo_flag && p.u8(0) == s.imo_byte) return classify(m, flow, P_IMO);
    s.imo_flag = 1;
    s.imo_byte = p.u8(0);
    return;
  }
  if ((p.size() == 10 && p.eq_at(0, b10, 2)) || (p.size() == 11 && p.eq_at(0, b11, 3)) ||
      (p.size() == 1099 && p.eq_at(0, b1099, 4)))
    return classify(m, flow, P_IMO);
  if (flow->processed_packets > 10) return exclude(m, flow, P_IMO);
  s.imo_flag = 0;
}

void search_iqiyi(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Only payloads of 121 to 299 bytes are searched for the marker; any other packet excludes.
  if (p.size() > 120 && p.size() < 300 && p.contains("PPStream")) return classify(m, flow, P_IQIYI);
  exclude(m, flow, P_IQIYI);
}

// A server's numeric reply: ":prefix 001 ...", the welcome that answers a
// client's registration (PASS, NICK, USER) when a break cost one of its
// lines.
bool irc_numeric_reply(const PayloadView &p) {
  // The first space must sit at offset 2 or later, leaving a prefix of at least one character
  // after ':'. Example: ":srv 001 nick" has its space at 4, digits at 5 to 7 and a space at 8.
  const long space = p.find_byte(' ');
  if (space < 2) return false;
  const size_t at = static_cast<size_t>(space) + 1;
  // The prefix of the first line only.
  for (size_t i = 0; i < at; i++)
    if (p.u8(i) == '\r' || p.u8(i) == '\n') return false;
  for (size_t i = at; i < at + 3; i++)
    if (p.u8(i) < '0' || p.u8(i) > '9') return false;
  return p.u8(at + 3) == ' ';
}

// "USER name mode unused :real name": four parameters on the first line.
bool irc_user_line(const PayloadView &p) {
  // Counting starts after "USER " and counts only spaces followed by a non-space, so a run of
  // spaces counts once. "USER bob 0 * :Bob" yields three and passes.
  int blanks = 0;
  for (size_t i = 5; i < p.size() && p.u8(i) != '\r' && p.u8(i) != '\n' && blanks < 3; i++)
    if (p.u8(i) == ' ' && p.u8(i + 1) != ' ') blanks++;
  return blanks == 3;
}

bool irc_line_accepted(const PayloadView &p) {
  static const char *const commands[] = {"USER ", "NICK ",  "PASS ", "PONG ",    "HELLO ",  "YOURIP ",
                                         "PING ", "JOIN ", "MODE ", "NOTICE ", "PRIVMSG ", "VERSION "};
  // A command must open the payload. A line that opens with a ':' prefix passes instead if it
  // contains NOTICE or PRIVMSG anywhere, or is a numeric reply.
  for (const char *c : commands)
    if (p.starts_with(c)) return true;
  return p.u8(0) == ':' && (p.contains("NOTICE") || p.contains("PRIVMSG") || irc_numeric_reply(p));
}

void search_irc_tcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Whole lines: a line the segmentation cut is read with its rest, a piece
  // after a break is none.
  const PayloadView p = whole_lines(m, flow);
  const uint8_t order = m->packet.tcp_order;
  // Segments already seen or repeated are skipped without being counted, and an empty view waits
  // for the rest of a line.
  if (p.empty() || order == LUMO_TCP_ORDER_SEEN || order == LUMO_TCP_ORDER_REPEAT) return;
  const size_t len = p.size();
  // A single accepted packet is not enough, but a single bad one excludes. The payload must exceed
  // 7 bytes and end in LF, or in LF followed by NUL.
  const bool ends_in_lf = len > 7 && (p.u8(len - 1) == '\n' || (p.u8(len - 1) == 0 && p.u8(len - 2) == '\n'));
  if (!ends_in_lf || !irc_line_accepted(p)) return exclude(m, flow, P_IRC);
  // A USER line names an IRC user in IRC's own form (user, mode, unused and
  // real name) or after another IRC line: FTP and POP clients open with
  // "USER name" too.
  const long user = p.find("USER ");
  // A positive offset means USER follows another line in the same packet, for example after NICK.
  if (user > 0 || (user == 0 && (flow->voice.irc_lines > 0 || irc_user_line(p)))) {
    // The name stops at 31 bytes, a space or the line end, which leaves room in name for the
    // terminator.
    const PayloadView rest = p.sub(static_cast<size_t>(user) + 5, 31);
    size_t n = 0;
    while (n < rest.size() && rest.u8(n) != ' ' && rest.u8(n) != '\r' && rest.u8(n) != '\n') n++;
    char name[32];
    memcpy(name, rest.data(), n);
    name[n] = 0;
    set_risk_fmt(m, flow, R_CLEAR_TEXT_CREDENTIALS, 64, "Found IRC username (%s)", name);
  }
  // irc_lines counts accepted packets across the flow; the third one classifies, and the count
  // also lets a later bare USER line be reported.
  if (++flow->voice.irc_lines == 3) classify(m, flow, P_IRC);
}

// XMPP namespaces: any published protocol extension, the ad-hoc commands
// extension, and the stream namespace declaration in both quotings.
constexpr const char *kXmppProtocolPrefix = "http://jabber.org/protocol/";
constexpr const char *kXmppCommands = "http://jabber.org/protocol/commands";
constexpr const char *kXmppStream[2] = {"xmlns:stream='http://etherx.jabber.org/streams'",
                                        "xmlns:stream=\"http://etherx.jabber.org/streams\""};

void search_jabber_tcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len < 3) return exclude(m, flow, P_JABBER);
  // Short length-prefixed frames have byte 1 zero and byte 2 equal to the packet size. Up to the
  // third payload packet, only those opening with '%', '&' or '0' wait; after that such frames
  // classify.
  if (p.u8(1) == 0 && p.u8(2) == len) {
    if (flow->payload_packets > 3) return classify(m, flow, P_JABBER);
    const uint8_t b0 = p.u8(0);
    if (b0 == '%' || b0 == '&' || b0 == '0') return;
    return exclude(m, flow, P_JABBER);
  }
  if (len < 10) return exclude(m, flow, P_JABBER);
  if ((p.starts_with("<presence ") && p.contains(kXmppProtocolPrefix)) ||
      (p.starts_with("<iq type='") && p.contains(kXmppCommands)))
    return classify(m, flow, P_JABBER);
  if (len == 16 && p.starts_with("</stream:stream>")) return classify(m, flow, P_JABBER);
  if (len < 14) return exclude(m, flow, P_JABBER);
  // A stream opener needs more than 14 bytes. Missing the namespace only waits, because it may
  // arrive in a later packet.
  if (!p.starts_with("<?xml version=") && (len == 14 || !p.starts_with("<stream:stream ")))
    return exclude(m, flow, P_JABBER);
  const PayloadView rest = p.sub(13);
  if (!rest.contains(kXmppStream[0]) && !rest.contains(kXmppStream[1])) return;
  classify(m, flow, P_JABBER);
  // A stream that names the quoted domain in either quoting is classified again, as P_TRUPHONE
  // over P_JABBER, after the plain classification.
  if (rest.contains("'truphone.com'") || rest.contains("\"truphone.com\"")) classify(m, flow, P_TRUPHONE, P_JABBER);
}

void search_kakaotalk_voice(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t *ip = m->packet.ipv4_header;
  // Offsets 12 and 16 of the IPv4 header are the source and destination addresses, so either
  // address must begin 1.201.
  if (ip && m->packet.udp_header && p.size() > 3 &&
      (p.u8(0) == 0x81 || p.u8(1) == 0xc8 || p.u8(2) == 0x00 || p.u8(3) == 0x0c) &&
      ((ip[12] == 1 && ip[13] == 201) || (ip[16] == 1 && ip[17] == 201)))
    return classify(m, flow, P_KAKAOTALK_VOICE);
  exclude(m, flow, P_KAKAOTALK_VOICE);
}

// Four shapes need an exact size and a fixed first four bytes. The others are a 0xd0 prefix with
// one of four second bytes, or media packets of at least 150 bytes with 0x06 0x02 at bytes 4 and
// 5. Media packets starting 0xda or 0xdb need at least 738 bytes.
bool line_fixed_pattern(const PayloadView &p) {
  struct Fixed {
    size_t len;
    uint8_t bytes[4];
  };
  static const Fixed fixed[] = {{110, {0xb6, 0x18, 0x00, 0x6a}},
                                {46, {0xb6, 0x13, 0x00, 0x06}},
                                {16, {0xb6, 0x09, 0x00, 0x0c}},
                                {8, {0xb6, 0x07, 0x00, 0x04}}};
  const size_t len = p.size();
  for (const Fixed &f : fixed)
    if (len == f.len && p.eq_at(0, f.bytes, 4)) return true;
  const uint8_t b0 = p.u8(0), b1 = p.u8(1);
  if (len >= 2 && b0 == 0xd0 && (b1 == 0xb3 || b1 == 0xb4 || b1 == 0xda || b1 == 0xdb)) return true;
  const bool media = p.u8(4) == 0x06 && p.u8(5) == 0x02 && len >= 150;
  if (media && (b0 == 0xd8 || b0 == 0xd9) && ((b1 >> 4) == 0x0e || (b1 & 0xb0) == 0x90)) return true;
  return media && len >= 738 && (b0 == 0xda || b0 == 0xdb);
}

// Clearing the counts tells RTP that this dissector no longer holds the flow.
void line_give_up(lumo_detection_module *m, lumo_flow_struct *flow) {
  flow->rtp_marks.line_count[0] = flow->rtp_marks.line_count[1] = 0;
  exclude(m, flow, P_LINE_CALL);
}

void search_line(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // When the address guess already names P_LINE on IPv4, a single fixed-shape packet classifies at
  // once.
  if (m->packet.ipv4_header && flow->ip_guess == P_LINE && line_fixed_pattern(p))
    return classify(m, flow, 0, P_LINE_CALL);
  if (p.size() < 11) return line_give_up(m, flow);
  lumo_rtp_peer_marks &k = flow->rtp_marks;
  const int d = packet_direction(m);
  // The first packet of each direction saves byte 3 as a base. Each later non-RTP packet must
  // carry base plus count, modulo 256, in byte 3: with base 0x10 that is 0x11, 0x12, 0x13. Three
  // stepped packets per direction, with bases that differ between directions, classify.
  if (k.line_count[d] == 0) {
    k.line_saved[d] = p.u8(3);
    k.line_count[d] = 1;
    return;
  }
  // RTP or RTCP packets neither advance nor break the counting, but once more than nine payload
  // packets have passed the search is abandoned.
  if (lumo_is_rtp_or_rtcp(m, p.data(), static_cast<uint32_t>(p.size()), nullptr) != LUMO_NOT_RTP) {
    if (flow->payload_packets > 9) line_give_up(m, flow);
    return;
  }
  if (p.u8(3) != static_cast<uint8_t>(k.line_count[d] + k.line_saved[d])) return line_give_up(m, flow);
  // The count stops at 255, so the byte it is added to keeps wrapping only through the cast.
  if (k.line_count[d] < 255) k.line_count[d]++;
  if (k.line_count[0] < 4 || k.line_count[1] < 4) return;
  if (k.line_saved[0] == k.line_saved[1]) return line_give_up(m, flow);
  classify(m, flow, 0, P_LINE_CALL);
}

}  // namespace

void lumo_amazon_video_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("AMAZON_VIDEO", m, check_amazon_video, kTcpOrUdp, 1, P_AMAZON_VIDEO);
}
void lumo_bfcp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("BFCP", m, search_bfcp, kTcpOrUdp, 1, P_BFCP);
}
void lumo_dingtalk_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DingTalk", m, search_dingtalk, kTcp, 1, P_DINGTALK);
}
void lumo_discord_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Discord", m, search_discord, kUdp, 1, P_DISCORD);
}
void lumo_h323_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("H323", m, search_h323, kTcpOrUdp, 1, P_H323);
}
void lumo_iax_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("IAX", m, search_iax, kUdp, 1, P_IAX);
}
void lumo_imo_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("IMO", m, search_imo, kUdp, 1, P_IMO);
}
void lumo_iqiyi_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("iQIYI", m, search_iqiyi, kUdp, 1, P_IQIYI);
}
void lumo_irc_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("IRC", m, search_irc_tcp, kTcp, 1, P_IRC);
}
void lumo_jabber_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Jabber", m, search_jabber_tcp, kTcp, 1, P_JABBER);
}
void lumo_kakaotalk_voice_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("KakaoTalk_Voice", m, search_kakaotalk_voice, kUdp, 1, P_KAKAOTALK_VOICE);
}
void lumo_line_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("LineCall", m, search_line, kUdp, 1, P_LINE_CALL);
}
