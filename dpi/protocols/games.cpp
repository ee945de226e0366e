// Online games recognised from fixed bytes of their first packets: Activision,
// Among Us, Armagetron, Blizzard (and World of Warcraft), CoD Mobile,
// Crossfire, CryNetwork, Dofus, EpicGames, FreeFire, Gaijin, Genshin Impact,
// Guild Wars 2, Heroes of the Storm, i3D and LoL Wild Rift.
#include <arpa/inet.h>

#include "games.h"

using namespace lumo_dissect;
using namespace lumo_games;

namespace {

// Returns the flow's payload packet counter for direction d.
uint16_t packets_in_direction(const lumo_flow_struct *flow, int d) { return flow->payload_packets_by_direction[d]; }

// Packets under 18 bytes exclude. A leading 0x46 or 0x47 with a zero second byte passes in either
// direction. Otherwise the packet must be its direction's greeting: 0x0c from direction 0 or 0x0d
// from direction 1, followed by 0x02. After its first packet, a direction may also start with ')'
// (direction 0) or '(' (direction 1). Failing packets exclude, and passing ones classify only once
// the flow has more than four payload packets.
void search_activision(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() < 18) return exclude(m, flow, P_ACTIVISION);
  bool pass = (p.u8(0) == 0x46 || p.u8(0) == 0x47) && p.u8(1) == 0;
  if (!pass) {
    const int d = packet_direction(m);
    const uint8_t hello = d == 0 ? 0x0c : 0x0d;
    const bool greeting = p.u8(0) == hello && p.u8(1) == 0x02;
    if (packets_in_direction(flow, d) == 1)
      pass = greeting;
    else
      pass = greeting || p.u8(0) == (d == 0 ? ')' : '(');
  }
  if (!pass) return exclude(m, flow, P_ACTIVISION);
  if (flow->payload_packets > 4) classify(m, flow, P_ACTIVISION);
}

void search_among_us(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  match_or_exclude(m, flow, P_AMONG_US, p.size() > 9 && bytes_at(p, 0, {0x08, 0x00, 0x01, 0x00, 0x80, 0xd9, 0x02, 0x03}));
}

// Bytes 4-5 hold a 16-bit count, and the length must be twice that count plus 8, with the last two
// bytes zero: a count of 3 means 14 bytes.
void search_armagetron_udp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const bool head = p.u8(0) == 0 && p.u8(2) == 0 && p.u8(3) == 0 &&
                    (p.u8(1) == 0x0b || p.u8(1) == 0x33 || p.u8(1) == 0x35);
  match_or_exclude(m, flow, P_ARMAGETRON,
                   len > 7 && head && len == 2u * p.be16(4) + 8 && p.be16(len - 2) == 0);
}

// Three shapes match on any flow. The two zero-run shapes at 40 and 50 bytes count only when the
// flow's address guess is already P_BLIZZARD.
bool blizzard_udp(const lumo_flow_struct *flow, const PayloadView &p) {
  static const uint8_t kPing[23] = {0xff, 0xff, 0xff, 0xff, 0xa3, 0x1f, 0xb6, 0x1e, 0x00, 0x00, 0x40, 0x01,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
  const size_t len = p.size();
  if (len == 18 && bytes_at(p, 14, {0x01, 0x00, 0x00, 0x00})) return true;
  if (len == 15 && p.u8(14) == 0x01) return true;
  if (len == 23 && p.eq_at(0, kPing, sizeof(kPing))) return true;
  if (flow->ip_guess != P_BLIZZARD) return false;
  if (len == 40 && all_zero(p, 17, 20)) return true;
  return len == 50 && (all_zero(p, 32, 47) || all_zero(p, 0, 15));
}

void search_blizzard(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // Any flow whose layer-4 protocol is not TCP is decided by blizzard_udp alone.
  if (flow->l4_protocol != 6) return match_or_exclude(m, flow, P_BLIZZARD, blizzard_udp(flow, p));

  const bool first_of_direction = packets_in_direction(flow, packet_direction(m)) == 1;
  // On port 1119 with a matching address guess, a 2-byte server packet decides. The fixed pair
  // classifies; anything else excludes unless it is the server's first packet. Other first packets
  // in a direction pass without a decision.
  if (flow->ip_guess == P_BLIZZARD && ntohs(flow->server_port) == 1119) {
    if (len == 2 && lumo_packet_from_server(m, flow)) {
      if (p.u8(0) == 0x52 && p.u8(1) == 0x08) return classify(m, flow, P_BLIZZARD);
      if (!first_of_direction) exclude(m, flow, P_BLIZZARD);
      return;
    }
    if (first_of_direction) return;
  }
  // This checks a little-endian length at offset 4 plus an 8-byte head: a 20-byte packet carries
  // 12. Widening to 64 bits before adding 8 keeps the sum from wrapping.
  if (len > 7 && len == static_cast<uint64_t>(p.le32(4)) + 8) return classify(m, flow, P_BLIZZARD);
  // The connection banner selects P_WORLD_OF_WARCRAFT rather than P_BLIZZARD.
  if (len > 27 && p.starts_with("WORLD OF WARCRAFT CONNECTION")) return classify(m, flow, P_WORLD_OF_WARCRAFT);
  if (len == 17 && (p.eq_at(0, "HELLO PRO CLIENT", 17) || p.eq_at(0, "HELLO PRO SERVER", 17)))
    return classify(m, flow, P_BLIZZARD);
  // Any TCP packet that reaches this point and matches none of the above excludes.
  exclude(m, flow, P_BLIZZARD);
}

// Matches either a 12-byte port-7500 packet with "ping" at offset 8, or a packet over 350 bytes
// starting 0xce that holds the loadout name. Other packets exclude only after more than three
// payload packets.
void search_cod_mobile(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if ((p.size() == 12 && port_is(m, 7500) && p.eq_at(8, "ping")) ||
      (p.size() > 350 && p.u8(0) == 0xce && p.contains("LOC_PREFAB_LOADOUTNAME_1")))
    return classify(m, flow, P_COD_MOBILE);
  if (flow->payload_packets > 3) exclude(m, flow, P_COD_MOBILE);
}

void search_crossfire_tcp_udp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // UDP needs a four-byte prefix and at least 8 bytes. TCP needs more than 100 bytes, 0xf1 first,
  // 0xf2 last and fixed bytes 2-5.
  if (m->packet.udp_header)
    return match_or_exclude(m, flow, P_CROSSFIRE, len >= 8 && bytes_at(p, 0, {0xc7, 0xd9, 0x19, 0x99}));
  match_or_exclude(m, flow, P_CROSSFIRE,
                   len > 100 && p.u8(0) == 0xf1 && p.u8(len - 1) == 0xf2 && bytes_at(p, 2, {0x01, 0, 0, 0}));
}

// There are two length rules. The first is byte 0 plus 10, used only with 0x3c first and the
// common bytes at 16, 20, 24 and 25; for example, 0x3c (60) needs 70 bytes. The second is byte 4
// plus 6, with either those same bytes or a 0x05/0x68 head and fixed bytes at 24, 28 and 29.
bool crynet_frame(const PayloadView &p) {
  const size_t len = p.size();
  const bool common = p.u8(16) == 0x01 && p.u8(20) == 0x07 && p.u8(24) == 0x03 && p.u8(25) == 0x07;
  if (len == p.u8(0) + 10u && p.u8(0) == 0x3c && common) return true;
  if (len != p.u8(4) + 6u) return false;
  if (p.u8(0) == 0x3c && common) return true;
  return p.u8(0) == 0x05 && p.u8(4) == 0x68 && p.u8(24) == 0x07 && p.u8(28) == 0x03 && p.u8(29) == 0x07;
}

void search_crynet(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // On the first payload packet, a packet of four bytes or fewer goes on only if it is UDP to port
  // 61088. Each byte must be an ASCII digit. The flow classifies once it has more than nine
  // payload packets and stays open before that.
  if (p.size() <= 4) {
    if (flow->payload_packets == 1 && (!m->packet.udp_header || dest_port(m) != 61088))
      return exclude(m, flow, P_CRYNETWORK);
    for (size_t i = 0; i < p.size(); i++)
      if (p.u8(i) < '0' || p.u8(i) > '9') return exclude(m, flow, P_CRYNETWORK);
    if (flow->payload_packets > 9) classify(m, flow, P_CRYNETWORK);
    return;
  }
  // Longer packets need at least 30 bytes, which covers offset 29, the highest one crynet_frame
  // reads.
  match_or_exclude(m, flow, P_CRYNETWORK, p.size() >= 30 && crynet_frame(p));
}

void search_dofus(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Byte 0 is the length minus 1 and byte 2 is byte 0 minus 2, so a 10-byte packet carries 9 and
  // 7.
  match_or_exclude(m, flow, P_DOFUS,
                   port_is(m, 5555) && p.size() > 3 && p.u8(0) + 1u == p.size() && p.u8(1) == 0x0a &&
                       p.u8(0) == p.u8(2) + 2);
}

// The flow's first packet is remembered in the marks RTP reads: while the
// mark is set RTP leaves the flow alone, so it is cleared on exclusion.
void search_epicgames(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  lumo_rtp_peer_marks &k = flow->rtp_marks;
  const int d = packet_direction(m);
  auto give_up = [&] {
    k.epicgames_mark = 0;
    exclude(m, flow, P_EPICGAMES);
  };
  // The first payload packet must be over 33 bytes, with bit 0x08 of byte 3 clear and zeros from
  // byte 10 to 33. The mark stores 1 + direction, so 0 still means no mark.
  if (flow->payload_packets == 1) {
    if (p.size() > 33 && !(p.u8(3) & 0x08) && all_zero(p, 10, 33)) {
      k.epicgames_mark = static_cast<uint8_t>(1 + d);
      k.epicgames_first_word = p.be32(0);
      return;
    }
    return give_up();
  }
  if (k.epicgames_mark == 0) return give_up();
  // A packet from the other side must repeat the stored first word with bit 0x08 set; 0x12345670
  // is answered by 0x12345678. The mark is also cleared before classifying.
  if (d != k.epicgames_mark - 1) {
    if (p.size() > 4 && p.be32(0) == (k.epicgames_first_word | 8)) {
      k.epicgames_mark = 0;
      return classify(m, flow, 0, P_EPICGAMES);
    }
    return give_up();
  }
  // Further packets from the first side wait until the flow has more than three payload packets.
  if (flow->payload_packets > 3) give_up();
}

void search_freefire(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (m->packet.udp_header) {
    const uint16_t s = source_port(m), d = dest_port(m);
    // Either port may lie in 10011-10015. Byte 2 must be one of three values, and the packet must
    // be longer than 7 bytes.
    const bool port = (s >= 10011 && s <= 10015) || (d >= 10011 && d <= 10015);
    const uint8_t b2 = p.u8(2);
    return match_or_exclude(m, flow, P_FREEFIRE, port && len > 7 && (b2 == 0xa0 || b2 == 0xa5 || b2 == 0xa7));
  }
  // After the handshake, the first payload packet in direction 0 must be 770 bytes with zeros at
  // bytes 2-5. A match returns undecided; anything else excludes.
  if (lumo_flow_past_tcp_handshake(flow) && packet_direction(m) == 0 && packets_in_direction(flow, 0) == 1) {
    if (len == 770 && all_zero(p, 2, 5)) return;
    return exclude(m, flow, P_FREEFIRE);
  }
  // A 10-byte packet with fixed bytes at 0, 5-8 and 9 classifies, as does any packet over 9 bytes
  // holding one of the two names. The rest exclude after three payload packets.
  if ((len == 10 && p.u8(0) == 0xa0 && p.eq_at(5, "vj73") && p.u8(9) == 'p') ||
      (len > 9 && (p.contains("freefiremobile") || p.contains("FREE FIRE"))))
    return classify(m, flow, P_FREEFIRE);
  if (flow->payload_packets > 3) exclude(m, flow, P_FREEFIRE);
}

void search_gaijin(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  match_or_exclude(m, flow, P_GAIJIN,
                   (len == 52 && bytes_at(p, 0, {0x8f, 0xff, 0x00}) && bytes_at(p, 4, {0x82, 0xff, 0x00, 0x01})) ||
                       (len > 100 && (p.starts_with("embeddedupdater.") || p.starts_with("app.start") ||
                                      p.starts_with("app.stage"))));
}

void search_genshin_impact(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // For TCP, byte 0 is 1 and bytes 1-4 give the whole length, so a 40-byte packet carries 40. Byte
  // 5 must also be 1 or 7, and bytes 16-17 are fixed.
  if (m->packet.tcp_header)
    return match_or_exclude(m, flow, P_GENSHIN_IMPACT,
                            len > 17 && p.u8(0) == 0x01 && len == p.be32(1) && (p.u8(5) == 0x01 || p.u8(5) == 0x07) &&
                                p.u8(16) == 0x4d && p.u8(17) == 0xa6);
  // UDP can match only on the first payload packet; any later packet fails the test.
  match_or_exclude(m, flow, P_GENSHIN_IMPACT,
                   flow->payload_packets == 1 && len > 19 && bytes_at(p, 0, {0, 0, 0, 0xff}) && all_zero(p, 4, 7) &&
                       bytes_at(p, 12, {0x49, 0x96, 0x02, 0xd2}) && bytes_at(p, 16, {0xff, 0xff, 0xff, 0xff}));
}

void search_guildwars2_tcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  match_or_exclude(m, flow, P_GUILDWARS2,
                   p.size() > 50 && (p.starts_with("P /Sts/Connect STS/1.0") ||
                                     p.starts_with("P /Auth/StartTls STS/1.0") || p.starts_with("STS/1.0 400 Success")));
}

void search_hots(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // Needs one of four ports on either side, 20-122 bytes, and fixed bytes 14-15. It also needs
  // either a fixed pair at bytes 2-3 or a zero run from byte 0.
  const bool port = port_is(m, 1119) || port_is(m, 1120) || port_is(m, 3724) || port_is(m, 6113);
  const bool body = ((p.u8(2) == 0x03 || p.u8(2) == 0x34) && p.u8(3) == 0) || all_zero(p, 0, 13);
  match_or_exclude(m, flow, P_HOTS, port && len >= 20 && len <= 122 && p.u8(14) == 0x40 && p.u8(15) == 0 && body);
}

void search_i3d(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const bool a = (bytes_at(p, 0, {0x00, 0x01, 0x00, 0x46}) || bytes_at(p, 0, {0x00, 0x02, 0x00, 0x46})) &&
                 bytes_at(p, 4, {0x00, 0x03, 0xcf, 0xa8});
  const bool b = p.u8(0) == 0x90 && (p.u8(1) == 0x67 || p.u8(1) == 0x78) && bytes_at(p, 8, {0x00, 0x03, 0xcf, 0xa9}) &&
                 bytes_at(p, 12, {0xbe, 0xde, 0x00, 0x03});
  // Two header shapes qualify, each needing at least 74 bytes; classify is passed 0 before the
  // protocol id.
  if (p.size() >= 74 && (a || b)) return classify(m, flow, 0, P_I3D);
  exclude(m, flow, P_I3D);
}

void search_lolwildrift(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // A 22-byte packet with the fixed head and "A0B1" at offset 18 classifies at once.
  if (len == 22 && bytes_at(p, 0, {0x01, 0x02, 0xc8, 0x41}) && p.eq_at(18, "A0B1"))
    return classify(m, flow, P_LOL_WILD_RIFT);
  // A 69-byte packet only records that it was seen and returns undecided. The 359-byte shape
  // counts only after that packet, and any other packet excludes, even before the 69-byte one
  // arrives.
  if (len == 69 && bytes_at(p, 0, {0x04, 0, 0, 0})) {
    flow->games.lolwildrift_69_seen = 1;
    return;
  }
  match_or_exclude(m, flow, P_LOL_WILD_RIFT,
                   flow->games.lolwildrift_69_seen && len == 359 && bytes_at(p, 0, {0x10, 0, 0, 0}));
}

}  // namespace

// Blizzard, Crossfire, FreeFire and GenshinImpact register for TCP or UDP, and HOTS registers with
// kUdp4; every other dissector here registers with a single transport.
void lumo_activision_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Activision", m, search_activision, kUdp, 1, P_ACTIVISION);
}
void lumo_among_us_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("AmongUs", m, search_among_us, kUdp, 1, P_AMONG_US);
}
void lumo_armagetron_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Armagetron", m, search_armagetron_udp, kUdp, 1, P_ARMAGETRON);
}
void lumo_blizzard_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Blizzard", m, search_blizzard, kTcpOrUdp, 1, P_BLIZZARD);
}
void lumo_cod_mobile_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("CoD_Mobile", m, search_cod_mobile, kUdp, 1, P_COD_MOBILE);
}
void lumo_crossfire_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Crossfire", m, search_crossfire_tcp_udp, kTcpOrUdp, 1, P_CROSSFIRE);
}
void lumo_crynet_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("CryNetwork", m, search_crynet, kUdp, 1, P_CRYNETWORK);
}
void lumo_dofus_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Dofus", m, search_dofus, kTcp, 1, P_DOFUS);
}
void lumo_epicgames_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("EpicGames", m, search_epicgames, kUdp, 1, P_EPICGAMES);
}
void lumo_freefire_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("FreeFire", m, search_freefire, kTcpOrUdp, 1, P_FREEFIRE);
}
void lumo_gaijin_entertainment_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("GaijinEntertainment", m, search_gaijin, kUdp, 1, P_GAIJIN);
}
void lumo_genshin_impact_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("GenshinImpact", m, search_genshin_impact, kTcpOrUdp, 1, P_GENSHIN_IMPACT);
}
void lumo_guildwars2_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("GuildWars2", m, search_guildwars2_tcp, kTcp, 1, P_GUILDWARS2);
}
void lumo_hots_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("HOTS", m, search_hots, kUdp4, 1, P_HOTS);
}
void lumo_i3d_dissector_init(lumo_detection_module *m) { lumo_register_dissector("i3D", m, search_i3d, kUdp, 1, P_I3D); }
void lumo_lol_wild_rift_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("LoLWildRift", m, search_lolwildrift, kUdp, 1, P_LOL_WILD_RIFT);
}
