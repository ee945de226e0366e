// Instant messengers: OICQ, Paltalk, QQ, Telegram, Threema, Viber and
// WhatsApp. Telegram's calls hand over to STUN's relay dissection.
#include <algorithm>

#include "media.h"

using namespace lumo_dissect;
using namespace lumo_media;

namespace {

// Needs at least 7 bytes starting 02 3b 0b, followed by a big-endian command of 1-181 or 1015.
void search_oicq(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint16_t command = p.be16(3);
  if (p.size() >= 7 && p.u8(0) == 2 && p.u8(1) == 0x3b && p.u8(2) == 0x0b &&
      ((command >= 1 && command <= 181) || command == 1015))
    return classify(m, flow, P_OICQ);
  exclude(m, flow, P_OICQ);
}

// Two fixed shapes: a 20-byte payload with 4-byte patterns at offsets 8 and 16, or a 22-byte
// payload with patterns at offsets 2 and 17.
void search_paltalk(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t a1[] = {0x00, 0x02, 0x00, 0x01}, a2[] = {0x5a, 0xfd, 0xff, 0xff};
  static const uint8_t b1[] = {0x24, 0xc2, 0xe8, 0x0b}, b2[] = {0x5b, 0x73, 0x2b, 0x00};
  const PayloadView p = PayloadView::of_packet(m);
  if ((p.size() == 20 && p.eq_at(8, a1, 4) && p.eq_at(16, a2, 4)) ||
      (p.size() == 22 && p.eq_at(2, b1, 4) && p.eq_at(17, b2, 4)))
    return classify(m, flow, P_PALTALK);
  exclude(m, flow, P_PALTALK);
}

void search_qq(lumo_detection_module *m, lumo_flow_struct *flow) {
  struct ByLength {
    uint16_t length;
    uint8_t third;
  };
  // The required third byte depends on the exact payload length. A 60-byte packet, for example,
  // must start 02 00 42 00.
  static constexpr ByLength kByLength[] = {{56, 0x38}, {60, 0x42}, {64, 0x40}, {72, 0x48}, {84, 0x5a}};
  static const uint8_t k28[] = {0x28, 0x00, 0x00, 0x00};
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() >= 39 && p.eq_at(0, k28, 4)) return classify(m, flow, P_QQ);
  for (const ByLength &b : kByLength) {
    const uint8_t start[] = {0x02, 0x00, b.third, 0x00};
    if (p.size() == b.length && p.eq_at(0, start, 4)) return classify(m, flow, P_QQ);
  }
  // Packets that match neither form leave the flow undecided until more than four packets have
  // been processed.
  if (flow->processed_packets > 4) exclude(m, flow, P_QQ);
}

void search_telegram(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (m->packet.tcp_header) {
    // TCP flows are classified only from the IP-based guess, with match-by-IP confidence;
    // otherwise they are excluded.
    if (flow->ip_guess == P_TELEGRAM) return classify(m, flow, P_TELEGRAM, 0, LUMO_CONFIDENCE_MATCH_BY_IP);
    return exclude(m, flow, P_TELEGRAM);
  }
  const PayloadView p = PayloadView::of_packet(m);
  const uint16_t sport = source_port(m), dport = dest_port(m);
  // UDP needs one of the ports in 500-600 and a payload of more than 39 bytes.
  const bool port_ok = (sport >= 500 && sport <= 600) || (dport >= 500 && dport <= 600);
  if (p.size() <= 39 || !port_ok) return exclude(m, flow, P_TELEGRAM);
  const long first = p.find_byte(0xff);
  // A payload without any 0xff byte leaves the decision to a later packet.
  if (first < 0) return;
  if (static_cast<size_t>(first) + 1 == p.size()) return exclude(m, flow, P_TELEGRAM);
  size_t run = 0;
  while (static_cast<size_t>(first) + run < p.size() && p.u8(first + run) == 0xff) run++;
  if (run != 12) return exclude(m, flow, P_TELEGRAM);
  classify(m, flow, P_TELEGRAM);
  // Kind 0 arms STUN's relay framing dissection for the call.
  lumo_stun_set_extra_dissection(m, flow, 0);
}

void search_threema(lumo_detection_module *m, lumo_flow_struct *flow) {
  static constexpr uint16_t kLengths[] = {48, 80, 191};
  if (!port_is(m, 5222)) return exclude(m, flow, P_THREEMA);
  const PayloadView p = PayloadView::of_packet(m);
  const uint16_t n = flow->payload_packets;
  // The first three payload packets must be 48, 80 and 191 bytes in that order. A wrong size
  // excludes Threema but still returns.
  if (n >= 1 && n <= 3) {
    if (p.size() != kLengths[n - 1]) exclude(m, flow, P_THREEMA);
    return;
  }
  // The fourth payload packet is skipped with no check.
  if (n == 4) return;
  // Later packets need a little-endian 16-bit length prefix plus 2 equal to the payload size. The
  // call passes 0 in the first protocol slot and Threema in the second.
  if (p.size() >= 2 && p.le16(0) + 2u == p.size()) return classify(m, flow, 0, P_THREEMA);
  exclude(m, flow, P_THREEMA);
}

void search_viber(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (m->packet.udp_header) {
    if (const uint8_t *ip = m->packet.ipv4_header) {
      const PayloadView h(ip, 20);
      // A broadcast source or destination address, at offsets 12 and 16 of the IPv4 header,
      // excludes Viber.
      if (h.be32(12) == 0xffffffffu || h.be32(16) == 0xffffffffu) return exclude(m, flow, P_VIBER);
    }
    // Payloads under 6 bytes are tolerated for up to three payload packets.
    if (p.size() < 6) {
      if (flow->payload_packets > 3) exclude(m, flow, P_VIBER);
      return;
    }
    // Flows that are already advancing RTP or RTCP detection are left to those dissectors.
    if (flow->media.rtp.rtp_stage || flow->media.rtp.rtcp_stage) return exclude(m, flow, P_VIBER);
    const uint8_t b = p.u8(2), b3 = p.u8(3);
    if (b == 3 && b3 == 0) return classify(m, flow, P_VIBER);
    // For 20-byte packets, 9/0 classifies and any byte 2 other than 1 excludes. Byte 2 equal to 1
    // falls through to the next test.
    if (p.size() == 20) {
      if (b == 9 && b3 == 0) return classify(m, flow, P_VIBER);
      if (b != 1) return exclude(m, flow, P_VIBER);
    }
    static const uint8_t k050[] = {0x00, 0x05, 0x00};
    if (b == 1 && p.eq_at(3, k050, 3)) return classify(m, flow, P_VIBER);
    if (p.size() == 34 && (b == 25 || b == 27) && b3 == 0) return classify(m, flow, P_VIBER);
    return exclude(m, flow, P_VIBER);
  }
  if (m->packet.tcp_header) {
    // On TCP, a little-endian 16-bit length at offset 0 must equal the payload size, and one of
    // two byte signatures must be present.
    if (p.size() > 10 && p.le16(0) == p.size() &&
        ((p.u8(6) == 0xfc && p.u8(7) == 0xff && p.u8(9) == 0x80) ||
         (p.u8(4) == 0x03 && p.u8(5) == 0x80 && p.u8(10) == 0x0a)))
      return classify(m, flow, P_VIBER);
    return exclude(m, flow, P_VIBER);
  }
  // Packets with neither a UDP nor a TCP header wait, and are excluded after three payload
  // packets.
  if (flow->payload_packets > 3) exclude(m, flow, P_VIBER);
}

// The handshake prefix may come a few bytes at a time; the count of bytes
// matched so far lives in the flow.
bool whatsapp_prefix(uint8_t &matched, const PayloadView &p, const uint8_t (&prefix)[8]) {
  // Once all 8 bytes have matched, the function returns false. This function itself never changes
  // matched again after that point.
  if (matched >= 8) return false;
  // Only the bytes still unmatched are compared. If 45 44 00 arrived first, matched is 3 and the
  // next packet must begin 01 00 00 04 08 for kPrefix1; a longer packet is checked only on those 5
  // bytes.
  const size_t n = std::min<size_t>(8 - matched, p.size());
  if (!p.eq_at(0, prefix + matched, n)) return false;
  matched = static_cast<uint8_t>(matched + n);
  return true;
}

void search_whatsapp(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t kPrefix1[8] = {0x45, 0x44, 0x00, 0x01, 0x00, 0x00, 0x04, 0x08};
  static const uint8_t kPrefix2[8] = {0x45, 0x44, 0x00, 0x01, 0x00, 0x00, 0x02, 0x08};
  static const uint8_t kShort[4] = {0x57, 0x41, 0x01, 0x05};
  if (flow->payload_packets > 3) return exclude(m, flow, P_WHATSAPP);
  const PayloadView p = PayloadView::of_packet(m);
  uint8_t &matched = flow->media.whatsapp_matched;
  // The 4-byte short form is accepted only before any prefix bytes have matched, and only with
  // more than 4 bytes of payload.
  if (matched == 0 && p.size() > 4 && p.eq_at(0, kShort, 4)) return classify(m, flow, P_WHATSAPP);
  // Both prefixes resume from the same matched count, and matched advances only on a successful
  // comparison. A partial match waits for the next packet, and 8 matched bytes classify.
  if (whatsapp_prefix(matched, p, kPrefix1) || whatsapp_prefix(matched, p, kPrefix2)) {
    if (matched == 8) classify(m, flow, P_WHATSAPP);
    return;
  }
  exclude(m, flow, P_WHATSAPP);
}

}  // namespace

void lumo_oicq_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("OICQ", m, search_oicq, kUdp, 1, P_OICQ);
}
void lumo_paltalk_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Paltalk", m, search_paltalk, kTcp, 1, P_PALTALK);
}
void lumo_qq_dissector_init(lumo_detection_module *m) { lumo_register_dissector("QQ", m, search_qq, kUdp, 1, P_QQ); }
void lumo_telegram_dissector_init(lumo_detection_module *m) {
  // Telegram and Viber are registered for both transports, since their functions branch on TCP and
  // UDP.
  lumo_register_dissector("Telegram", m, search_telegram, kTcpOrUdp, 1, P_TELEGRAM);
}
void lumo_threema_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Threema", m, search_threema, kTcp, 1, P_THREEMA);
}
void lumo_viber_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Viber", m, search_viber, kTcpOrUdp, 1, P_VIBER);
}
void lumo_whatsapp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("WhatsApp", m, search_whatsapp, kTcp, 1, P_WHATSAPP);
}
