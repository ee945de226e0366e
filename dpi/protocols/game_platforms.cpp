// Game platforms and game network layers: NetEase Games, Nexon, Nintendo,
// Path of Exile, RakNet, Riot Games, Source Engine, Steam, Steam Datagram
// Relay, Tencent Games, The Elder Scrolls Online, Toca Boca, Xbox and Yojimbo.
#include "games.h"
#include "rtp.h"

using namespace lumo_dissect;
using namespace lumo_games;

namespace {

// A 12-byte client packet with fixed bytes at 0, 2-3 and 8-11 counts as the hello. Otherwise the
// packet must open with one of two four-byte prefixes and be longer than 29 or 30 bytes
// respectively.
void search_netease(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const bool hello = len == 12 && lumo_packet_from_client(m, flow) && p.u8(0) == 0x01 && bytes_at(p, 2, {0xd0, 0x01}) &&
                     bytes_at(p, 8, {0x00, 0x01, 0x01, 0x01});
  match_or_exclude(m, flow, P_NETEASE_GAMES,
                   hello || (len > 29 && bytes_at(p, 0, {0xb3, 0xaf, 0x8d, 0xe8})) ||
                       (len > 30 && bytes_at(p, 0, {0x07, 0x08, 0x08, 0x0c})));
}

// Only two exact lengths can match: 24 bytes with a fixed eight-byte start, or 20 bytes with fixed
// bytes at offsets 4-7.
void search_nexon(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  match_or_exclude(m, flow, P_NEXON,
                   (len == 24 && bytes_at(p, 0, {0x18, 0, 0, 0, 0x64, 0, 0, 0})) ||
                       (len == 20 && bytes_at(p, 4, {0x16, 0x3a, 0x99, 0x2e})));
}

void search_nintendo(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  match_or_exclude(m, flow, P_NINTENDO, p.size() > 48 && bytes_at(p, 0, {0x32, 0xab, 0x98, 0x64, 0x02}));
}

// Both shapes share bytes 0-2 and 7-8. The 19-byte shape needs fixed bytes at 14-17. The
// 26-49-byte shape needs a zero byte 6, four zero bytes at len-8 and a fixed last word. Example: a
// 30-byte packet needs zeros at 22-25 and the fixed word at 26-29.
void search_pathofexile(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const bool head = p.u8(0) == 0 && bytes_at(p, 1, {0x03, 0x00}) && bytes_at(p, 7, {0x02, 0x00});
  const bool match = head && ((len == 19 && bytes_at(p, 14, {0, 0, 0, 0x40})) ||
                              (len > 25 && len < 50 && p.u8(6) == 0 && p.be32(len - 8) == 0 &&
                               bytes_at(p, len - 4, {0x40, 0, 0, 0x01})));
  match_or_exclude(m, flow, P_PATH_OF_EXILE, match);
}

// RakNet's offline messages carry a 16-byte magic; a flow whose first packet
// is a large one carrying it is RakNet even when later packets defeat the
// parser below.
const uint8_t kRaknetMagic[16] = {0x00, 0xff, 0xff, 0x00, 0xfe, 0xfe, 0xfe, 0xfe,
                                  0xfd, 0xfd, 0xfd, 0xfd, 0x12, 0x34, 0x56, 0x78};

// Steps over ten address entries starting at off. Kind 4 takes 7 bytes, kind 6 takes 19, and
// anything else takes 3; once fewer than two bytes remain, the kind reads as 0. The length must
// equal off + 16 modulo 256, so packets of 256 bytes or more never match. Example: off 6 plus ten
// kind-4 entries reaches 76, so the length must be 92.
bool raknet_addresses(const PayloadView &p, size_t off) {
  for (int i = 0; i < 10; i++) {
    const uint8_t kind = off + 1 < p.size() ? p.u8(off) : 0;
    off += kind == 4 ? 7 : kind == 6 ? 19 : 3;
  }
  return p.size() == ((off + 16) & 0xff);
}

// Walks frames from offset 4. Each frame has a flags byte whose low four bits must be zero and a
// 16-bit length in bits of at least 8. The top three flag bits add 3 bytes for values 2-4, 3 more
// for 1 or 4, and 4 for 3 or 7; flag 0x10 adds 10. The frames must end exactly at the packet end.
// Example: flags 0 and 64 bits give 4 + 3 + 8 = 15, so a 15-byte packet passes.
bool raknet_frames(const PayloadView &p) {
  size_t off = 4;
  while (off + 3 <= p.size()) {
    const uint8_t flags = p.u8(off);
    const uint16_t bits = p.be16(off + 1);
    if ((flags & 0x0f) || bits < 8) return false;
    const uint8_t reliability = flags >> 5;
    size_t skip = 0;
    if (reliability >= 2 && reliability <= 4) skip += 3;
    if (reliability == 1 || reliability == 4)
      skip += 3;
    else if (reliability == 3 || reliability == 7)
      skip += 4;
    if (flags & 0x10) skip += 10;
    off += skip + bits / 8 + 3;
  }
  return off == p.size();
}

// Bytes 1-2 give the record count. Kind 0 records take 7 bytes, kind 1 records take 4, and any
// other kind fails. Exactly that many records must end at the packet end; for example, one kind-1
// record means a 7-byte packet.
bool raknet_acks(const PayloadView &p) {
  const uint16_t n = p.be16(1);
  size_t off = 3;
  uint32_t count = 0;
  while (count < n && off + 4 <= p.size()) {
    const uint8_t kind = p.u8(off);
    if (kind > 1) return false;
    off += kind == 0 ? 7 : 4;
    count++;
  }
  return count == n && off == p.size();
}

// The family byte chooses the required exact length and the offset to read: 4 needs short_len and
// reads mtu_short, 6 needs long_len and reads mtu_long. The 16-bit value read there must not
// exceed 1500. For id 0x07, family 4 needs 34 bytes and reads bytes 24-25.
bool raknet_mtu_ok(const PayloadView &p, size_t family_at, size_t short_len, size_t mtu_short, size_t long_len,
                   size_t mtu_long) {
  const uint8_t family = p.u8(family_at);
  size_t mtu_at;
  if (family == 4 && p.size() == short_len)
    mtu_at = mtu_short;
  else if (family == 6 && p.size() == long_len)
    mtu_at = mtu_long;
  else
    return false;
  return p.be16(mtu_at) <= 1500;
}

void search_raknet(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // This is decided on the first payload packet only and kept on the flow. It is set when that
  // packet was at least 1200 bytes and carried the magic at offset 1, 9, 17 or 32.
  if (flow->payload_packets == 1) {
    bool magic = false;
    for (size_t at : {1, 9, 17, 32}) magic = magic || p.eq_at(at, kRaknetMagic, sizeof(kRaknetMagic));
    flow->games.raknet_magic = len >= 1200 && magic;
  }
  // For a flow with that flag set, any failing packet classifies instead of excluding.
  auto fail = [&] {
    if (flow->games.raknet_magic) return classify(m, flow, P_RAKNET);
    exclude(m, flow, P_RAKNET);
  };
  if (len < 7) return fail();

  const uint8_t id = p.u8(0);
  bool ok = false;
  uint16_t min_packets = 0;
  auto rule = [&](bool test, uint16_t packets) {
    ok = test;
    min_packets = packets;
  };
  // Frame sets and acknowledgements use the parsers above. Other ids go through rule(), which
  // records the test result and how many payload packets the flow needs before a passing packet
  // classifies. Unknown ids leave ok false.
  if (id >= 0x80 && id <= 0x8d) {
    ok = raknet_frames(p);
  } else if (id == 0xa0 || id == 0xc0) {
    ok = raknet_acks(p);
  } else {
    switch (id) {
      case 0x00:
        rule(len == 8, 6);
        break;
      case 0x01:
      case 0x02:
        rule(len == 32, 6);
        break;
      case 0x03:
      case 0x09:
        rule(len == 16, 6);
        break;
      case 0x05:
        rule(len >= 18 && p.u8(17) <= 10, 6);
        break;
      case 0x06:
        // Example: a 28-byte packet with byte 25 at most 1 and bytes 26-27 at most 1500 passes,
        // and it classifies from the fourth payload packet on.
        rule(len == 28 && p.u8(25) <= 1 && p.be16(26) <= 1500, 4);
        break;
      case 0x07:
        rule(len > 18 && raknet_mtu_ok(p, 17, 34, 24, 46, 36), 3);
        break;
      case 0x08:
        rule(len > 26 && raknet_mtu_ok(p, 25, 35, 32, 47, 44), 3);
        break;
      case 0x10:
      case 0x13:
        // The address list starts at offset 6 for id 0x10 and at offset 4 for id 0x13.
        rule(raknet_addresses(p, id == 0x10 ? 6 : 4), 3);
        break;
      case 0x15:
      case 0xfe:
        // These ids are accepted on the id alone, so they wait for eight payload packets.
        rule(true, 8);
        break;
      case 0x19:
        rule(len == 25 && p.u8(17) <= 10, 3);
        break;
      case 0x1c:
        // Bytes 33-34 must be nonzero and equal the number of bytes after the first 35; a 40-byte
        // packet needs 5 there.
        rule(len > 34 && p.be16(33) != 0 && p.be16(33) == len - 35, 3);
        break;
      default:
        break;
    }
  }
  if (!ok) return fail();
  // Frame sets and acknowledgements share their first byte with RTP: on a
  // flow where RTP has counted packets they decide nothing.
  if ((id >= 0x80 && id <= 0x8d) || id == 0xa0 || id == 0xc0) {
    // Returning without excluding leaves the next packet to be tried again.
    if (lumo_rtp_counted(flow)) return;
    return classify(m, flow, P_RAKNET);
  }
  // A passing packet that arrives before min_packets neither classifies nor excludes, so the flow
  // stays open.
  if (flow->payload_packets >= min_packets) classify(m, flow, P_RAKNET);
}

void search_riotgames(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const bool trailer = len > 8 && bytes_at(p, len - 8, {0xaa, 0xaa, 0xaa, 0xaa, 0xbb, 0xbb, 0xbb, 0xbb});
  const bool fixed = len == 53 && bytes_at(p, 45, {0x3c, 0xb1, 0x1f, 0x2d, 0xea, 0x23, 0x46, 0x0c});
  // Matches either an eight-byte trailer ending the packet or a 53-byte packet whose last eight
  // bytes are fixed; classify is passed 0 before the protocol id.
  if (trailer || fixed) return classify(m, flow, 0, P_RIOT_GAMES);
  exclude(m, flow, P_RIOT_GAMES);
}

// Both directions need the four 0xff bytes, and byte 4 picks the message. From the client: 9-29
// bytes with 'T', 'U' or 'V'. From the server: a 9-byte 'A', or more than 30 bytes with 'D', 'E'
// or 'I'. A packet from neither side fails.
void search_source_engine(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const bool oob = bytes_at(p, 0, {0xff, 0xff, 0xff, 0xff});
  const uint8_t kind = p.u8(4);
  bool match = false;
  if (oob && lumo_packet_from_client(m, flow))
    match = len >= 9 && len <= 29 && (kind == 'T' || kind == 'U' || kind == 'V');
  else if (oob && lumo_packet_from_server(m, flow))
    match = (len == 9 && kind == 'A') || (len > 30 && (kind == 'D' || kind == 'E' || kind == 'I'));
  match_or_exclude(m, flow, P_SOURCE_ENGINE, match);
}

void search_steam(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  match_or_exclude(m, flow, P_STEAM, p.size() > 39 && bytes_at(p, 0, {0xff, 0xff, 0xff, 0xff, 0x21, 0x4c, 0x5f, 0xa0}));
}

void search_valve_sdr(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  match_or_exclude(m, flow, P_STEAM_DATAGRAM_RELAY, p.size() > 99 && p.eq_at(2, "sdping"));
}

// All five shapes need more than 50 bytes. One shape is length-prefixed: bytes 2-3 equal len - 4,
// so a 60-byte packet carries 56 there.
void search_tencent_games(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint8_t mark[4] = {0x10, 0xe6, 0x86, 0x01};
  const bool match =
      len > 50 && ((bytes_at(p, 0, {0x33, 0x66, 0x00, 0x0b, 0x00, 0x0b})) ||
                   (bytes_at(p, 0, {0x43, 0x67, 0xaa, 0x00}) && p.eq_at(12, mark, 4)) ||
                   (bytes_at(p, 0, {0xaa, 0x00, 0x00, 0x00}) && p.eq_at(10, mark, 4)) ||
                   (bytes_at(p, 0, {0x00, 0x00}) && p.be16(2) == len - 4 && bytes_at(p, 4, {0x78, 0x01})) ||
                   (bytes_at(p, 0, {0x42, 0x15, 0xf7, 0x87}) && bytes_at(p, 6, {0x00, 0x00})));
  match_or_exclude(m, flow, P_TENCENT_GAMES, match);
}

// A fixed piece of the game servers' domain name, as it appears in the
// client's first large message.
constexpr const char *kTesoDomainPiece = "tesonlin";

void search_teso(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  static const uint8_t kStream[4] = {0x8b, 0x78, 0x9c, 0x01};
  // The first four bytes are the big-endian length of the rest: a 700-byte packet carries 696.
  // After that, either the name piece or the four-byte sequence must appear anywhere in the
  // payload.
  match_or_exclude(m, flow, P_TES_ONLINE,
                   len >= 600 && p.be32(0) == len - 4 &&
                       (p.contains(kTesoDomainPiece) || p.find(kStream, sizeof(kStream)) >= 0));
}

void search_toca_boca(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // A packet that is not UDP, or is 12 bytes or fewer, excludes at once.
  if (!m->packet.udp_header || len <= 12) return exclude(m, flow, P_TOCA_BOCA);
  const uint32_t b = p.be32(0);
  const bool first = flow->payload_packets == 1;
  // A doubled 0x7d7d7d7d word classifies at once. Otherwise, a first packet of 23 bytes or fewer
  // excludes. Other packets fall through to the general test below.
  if (b == 0x7d7d7d7d) {
    if (p.be32(4) == 0x7d7d7d7d) return classify(m, flow, P_TOCA_BOCA);
    if (first && len <= 23) return exclude(m, flow, P_TOCA_BOCA);
  } else if (first) {
    if (len <= 23) return exclude(m, flow, P_TOCA_BOCA);
    if (b == 0xffff0001 && p.be32(12) == 0x02ff0104) return classify(m, flow, P_TOCA_BOCA);
  }
  const uint16_t kind = p.be16(2);
  const uint32_t at12 = p.be32(12);
  // General shape: more than 31 bytes, bytes 2-3 between 1 and 3, one of two words at 12, and 0x14
  // at 16.
  match_or_exclude(m, flow, P_TOCA_BOCA,
                   len > 31 && kind >= 1 && kind <= 3 && (at12 == 0x01000000 || at12 == 0x01ff0000) &&
                       p.be32(16) == 0x14);
}

// Each accepted length has its own leading bytes; any other length fails.
bool xbox_qualifies(const PayloadView &p) {
  switch (p.size()) {
    case 24:
      return p.u8(0) == 0;
    case 28:
      return bytes_at(p, 0, {0x01, 0x5f, 0x2c, 0x00});
    case 38:
      return bytes_at(p, 0, {0xc1, 0x45, 0x7f, 0x03});
    case 40:
      return bytes_at(p, 0, {0xcf, 0x5f, 0x32, 0x02});
    case 42:
      return p.u8(0) == 0x4f && p.u8(2) == 0x0a;
    case 80:
      return bytes_at(p, 0, {0x50, 0xbc, 0x45});
    default:
      return false;
  }
}

void search_xbox(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (m->packet.udp_header && p.size() > 12) {
    struct Pair {
      uint8_t b4, b6;
    };
    static const Pair kPairs[] = {{2, 24}, {3, 64}, {6, 78}, {11, 128}, {12, 118}};
    // The zero runs and byte 5 frame a pair at bytes 4 and 6, which must match one table entry;
    // such a packet classifies on its own.
    if (all_zero(p, 0, 3) && p.u8(5) == 0x58 && all_zero(p, 7, 9))
      for (const Pair &pair : kPairs)
        if (p.u8(4) == pair.b4 && p.u8(6) == pair.b6) return classify(m, flow, P_XBOX);
    // On port 3074, the first qualifying packet only sets xbox_seen; a second one classifies.
    if (port_is(m, 3074) && xbox_qualifies(p)) {
      if (flow->games.xbox_seen) return classify(m, flow, P_XBOX);
      flow->games.xbox_seen = 1;
      return;
    }
  }
  // Packets that match nothing exclude only once the flow has more than four payload packets.
  if (flow->payload_packets > 4) exclude(m, flow, P_XBOX);
}

void search_yojimbo(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Nine bytes is exactly the zero byte plus the eight-character tag.
  match_or_exclude(m, flow, P_YOJIMBO, p.size() >= 9 && p.u8(0) == 0 && p.eq_at(1, "NETCODE "));
}

}  // namespace

// Each init registers its search function under a display name, with its transport and protocol
// id.
void lumo_netease_games_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("NetEaseGames", m, search_netease, kUdp, 1, P_NETEASE_GAMES);
}
void lumo_nexon_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Nexon", m, search_nexon, kTcp, 1, P_NEXON);
}
void lumo_nintendo_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Nintendo", m, search_nintendo, kUdp, 1, P_NINTENDO);
}
void lumo_pathofexile_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("PathofExile", m, search_pathofexile, kTcp, 1, P_PATH_OF_EXILE);
}
void lumo_raknet_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RakNet", m, search_raknet, kUdp, 1, P_RAKNET);
}
void lumo_riotgames_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RiotGames", m, search_riotgames, kUdp, 1, P_RIOT_GAMES);
}
void lumo_source_engine_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Source_Engine", m, search_source_engine, kUdp, 1, P_SOURCE_ENGINE);
}
void lumo_steam_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Steam", m, search_steam, kUdp, 1, P_STEAM);
}
void lumo_steam_datagram_relay_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SteamDatagramRelay", m, search_valve_sdr, kUdp, 1, P_STEAM_DATAGRAM_RELAY);
}
void lumo_tencent_games_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TencentGames", m, search_tencent_games, kTcp, 1, P_TENCENT_GAMES);
}
void lumo_tes_online_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TES_Online", m, search_teso, kTcp, 1, P_TES_ONLINE);
}
void lumo_toca_boca_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TocaBoca", m, search_toca_boca, kUdp, 1, P_TOCA_BOCA);
}
void lumo_xbox_dissector_init(lumo_detection_module *m) { lumo_register_dissector("Xbox", m, search_xbox, kUdp, 1, P_XBOX); }
void lumo_yojimbo_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Yojimbo", m, search_yojimbo, kUdp, 1, P_YOJIMBO);
}
