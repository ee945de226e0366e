// BitTorrent: the peer-wire handshake, tracker and web-seed requests over
// TCP; uTP, DHT and local peer discovery over UDP. Every classified flow
// leaves its endpoints in the module's peer cache, so that later flows
// between the same peers are recognised when their own packets show nothing.
#include <initializer_list>
#include <string_view>

#include "p2p_remote.h"

using namespace lumo_dissect;

namespace {

constexpr char kProtocol[] = "BitTorrent protocol";  // 19 bytes
// Host of the one tracker recognised by name, matched with the ':' that
// follows it in a Host header.
constexpr char kTrackerHost[] = "announce:";

bool hash_is_empty(const lumo_flow_struct *flow) {
  for (uint8_t b : flow->p2p_remote.bittorrent_hash)
    if (b) return false;
  return true;
}

// Copies the 20 bytes at off when all of them are in the payload.
bool copy_hash(lumo_flow_struct *flow, const PayloadView &p, long off) {
  PayloadView h;
  if (off < 0 || !p.exact(static_cast<size_t>(off), 20, h)) return false;
  memcpy(flow->p2p_remote.bittorrent_hash, h.data(), 20);
  return true;
}

// hash_offset -1: after the protocol string wherever it stands before the
// first zero byte; 19 or 20: the string's fixed position.
void take_hash(lumo_flow_struct *flow, const PayloadView &p, int hash_offset) {
  if (hash_offset < 0) {
    long at = find_before_nul(p, kProtocol);
    if (at >= 0) copy_hash(flow, p, at + 27);
  } else {
    copy_hash(flow, p, hash_offset + 8);
  }
}

int grab_hash(lumo_detection_module *m, lumo_flow_struct *flow) {
  take_hash(flow, PayloadView::of_packet(m), -1);
  return flow->extra_dissection ? 1 : 0;
}

void cache_peers(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_lru_cache *cache = m->lru[LUMO_LRU_BITTORRENT];
  if (!cache) return;
  const uint32_t now = lumo_flow_time_sec(flow);
  // Built from the flow's own endpoints, never from the packet's, so that
  // the keys do not depend on which side sent the classifying packet.
  const uint64_t keys[] = {lumo_bittorrent_key_addr_pair(flow), lumo_bittorrent_key_addr_port(flow, 1, 0),
                           lumo_bittorrent_key_addr_port(flow, 0, 0), lumo_bittorrent_key_addr_port(flow, 1, 1),
                           lumo_bittorrent_key_addr_port(flow, 1, 2)};
  for (uint64_t k : keys) lumo_lru_cache_add(cache, k, P_BITTORRENT, now);
}

void classify_bittorrent(lumo_detection_module *m, lumo_flow_struct *flow, int hash_offset, bool take,
                         uint32_t confidence = LUMO_CONFIDENCE_DPI) {
  const bool hashes = m->cfg.bittorrent_hash != 0;
  if (hashes && take) take_hash(flow, PayloadView::of_packet(m), hash_offset);
  lumo_set_detected_protocol_keep_master(m, flow, P_BITTORRENT, confidence);
  if (hashes && hash_is_empty(flow)) hand_over(flow, grab_hash, 3);
  cache_peers(m, flow);
}

// A UDP match: the hash comes along when the handshake is in the datagram.
void classify_udp(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  long at = p.find(kProtocol, 20);
  if (at >= 0 && copy_hash(flow, p, at + 27)) flow->extra_dissection = nullptr;
  classify_bittorrent(m, flow, -1, false);
}

bool is_hex(uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// A URL-encoded info_hash parameter of 20 characters before the first line
// end; every read stays inside the payload.
bool info_hash_in_url(const PayloadView &p) {
  size_t off = 4;
  if (p.size() < off) return false;
  for (size_t left = p.size() - off; left > 49 && p.u8(off) != '\r'; off++, left--) {
    if (!p.eq_at(off, "info_hash=")) continue;
    size_t at = off + 10;
    for (int i = 0; i < 20; i++) {
      if (i < 19 && !p.has(at, 3)) return false;
      uint8_t c = p.u8(at);
      if (!p.has(at, 1)) return false;
      if (c == '%') {
        if (!p.has(at, 3) || !is_hex(p.u8(at + 1)) || !is_hex(p.u8(at + 2))) return false;
        at += 3;
      } else if (c >= 0x20 && c <= 0x7e) {
        at++;
      } else {
        return false;
      }
    }
    return true;
  }
  return false;
}

bool line_starts(const lumo_packet_struct &pkt, unsigned i, size_t longer_than, const char *text) {
  if (i >= pkt.line_count || pkt.lines[i].len <= longer_than) return false;
  return view_of(pkt.lines[i]).starts_with(text);
}

bool value_starts(const lumo_line &line, size_t longer_than, const char *text) {
  return line.ptr && line.len > longer_than && view_of(line).starts_with(text);
}

bool client_request(lumo_detection_module *m, const PayloadView &p) {
  const lumo_packet_struct &pkt = m->packet;
  const lumo_line &ua = pkt.user_agent_line;
  const size_t host_len = pkt.host_line.ptr ? pkt.host_line.len : 0;
  if (value_starts(ua, 8, "Azureus ") || value_starts(ua, 9, "BitTorrent") || value_starts(ua, 10, "BTWebClient"))
    return true;
  if (value_starts(ua, 8, "Shareaza ") && pkt.line_count > 8 && line_starts(pkt, 8, 8, "X-Queue: ")) return true;
  const bool ten = pkt.line_count == 10 || (pkt.line_count == 11 && pkt.lines[10].len == 0);
  if (ten && value_starts(ua, 12, "Mozilla/4.0 ") && host_len >= 7 && line_starts(pkt, 2, 14, "Keep-Alive: 300") &&
      line_starts(pkt, 3, 21, "Connection: Keep-alive") &&
      (line_starts(pkt, 4, 10, "Accpet: */*") || line_starts(pkt, 4, 10, "Accept: */*")) &&
      line_starts(pkt, 5, 12, "Range: bytes=") && line_starts(pkt, 7, 15, "Pragma: no-cache") &&
      line_starts(pkt, 8, 22, "Cache-Control: no-cache"))
    return true;
  if ((pkt.line_count == 8 || pkt.line_count == 7) && value_starts(ua, 34, "Mozilla/4.0 (compatible; MSIE 6.0;") &&
      host_len >= 7 && pkt.lines[2].len == 11 && view_of(pkt.lines[2]).starts_with("Accept: */*") &&
      line_starts(pkt, 3, 8, "Referer: ")) {
    if (pkt.line_count == 8 && line_starts(pkt, 5, 13, "Range: bytes=") &&
        line_starts(pkt, 6, 21, "Connection: Keep-Alive"))
      return true;
    if (pkt.line_count == 7 && line_starts(pkt, 5, 21, "Connection: Keep-Alive")) return true;
  }
  return info_hash_in_url(p);
}

void search_tcp(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  const size_t len = p.size();
  const uint16_t n = flow->payload_packets;
  if (len > 1) {
    if (n == 2) {
      if (len <= 20) return;
      if (p.starts_with(kProtocol)) return classify_bittorrent(m, flow, 19, true);
    }
    if (len > 20 && p.u8(0) == 19 && p.eq_at(1, kProtocol)) return classify_bittorrent(m, flow, 20, true);
    if (len > 23) {
      if (p.starts_with("GET /webseed?info_hash=")) return classify_bittorrent(m, flow, -1, true);
      if (len > 60) {
        if (p.starts_with("GET /data?fid=") && p.eq_at(54, "&size=")) return classify_bittorrent(m, flow, -1, true);
        static const uint8_t head[20] = {0x4c, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x57, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0};
        static const uint8_t mid[12] = {0x28, 0x23, 0, 0, 0x01, 0, 0, 0, 0x10, 0, 0, 0};
        if (len == 80 && p.eq_at(0, head, sizeof(head)) && p.eq_at(52, mid, sizeof(mid)))
          return classify_bittorrent(m, flow, -1, true);
      }
      if (len > 90 && (p.starts_with("GET ") || p.starts_with("POST "))) {
        lumo_parse_packet_lines(m, flow);
        if (client_request(m, p)) return classify_bittorrent(m, flow, -1, true);
      }
      if (len >= 51 && p.starts_with("GET")) {
        lumo_parse_packet_lines(m, flow);
        const lumo_line &host = m->packet.host_line;
        if (host.ptr && host.len >= 9 && view_of(host).starts_with(kTrackerHost))
          return classify_bittorrent(m, flow, -1, true);
      }
    }
  }
  if (n > 5) lumo_skip_bittorrent(m, flow);
}

void last_chance_udp(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  uint8_t &attempts = flow->p2p_remote.bittorrent_udp_attempts;
  if (attempts < 255) attempts++;
  if (attempts <= 4) {
    if (p.size() >= 20) {
      // Every key holds a ':' at a known offset: the payload is walked once,
      // colon to colon, where a search per key read it six times.
      struct Key {
        std::string_view text;
        size_t colon;
      };
      static constexpr Key kKeys[] = {{":target20:", 0},    {":find_node1:", 0}, {"d1:ad2:id20:", 2},
                                      {":info_hash20:", 0}, {":filter64", 0},    {"d1:rd2:id20:", 2}};
      for (long at = p.find_byte(':'); at >= 0; at = p.find_byte(':', static_cast<size_t>(at) + 1))
        for (const Key &k : kKeys) {
          const size_t start = static_cast<size_t>(at) - k.colon;
          if (static_cast<size_t>(at) >= k.colon && p.u8(start + 1) == static_cast<uint8_t>(k.text[1]) &&
              p.eq_at(start, k.text.data(), k.text.size()))
            return classify_bittorrent(m, flow, -1, false);
        }
      if (p.contains(kProtocol)) {
        long at = p.find(kProtocol);
        if (copy_hash(flow, p, at + 27)) flow->extra_dissection = nullptr;
        return classify_bittorrent(m, flow, -1, false);
      }
    }
    return;
  }
  lumo_skip_bittorrent(m, flow);
}

// The byte at 18 and 17 of a uTP-like header with a time stamp near the
// packet's time, or the handshake string somewhere after the header.
void fallback_udp(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  if (p.u8(18) <= 5 && p.u8(17) <= 2) {
    const int64_t now = static_cast<int64_t>(m->packet.time_ms / 1000);
    const int64_t stamp = p.be32(4);
    const int64_t d = stamp > now ? stamp - now : now - stamp;
    if (d < 86400) return classify_udp(m, flow, p);
    return last_chance_udp(m, flow, p);
  }
  if (p.find(kProtocol, 20) >= 0) return classify_bittorrent(m, flow, -1, false);
  last_chance_udp(m, flow, p);
}

// End of the uTP header: offset 20 plus the extension chain, or 0 when the
// chain is not a well-formed one within the payload.
size_t utp_header_end(const PayloadView &p) {
  if (p.u8(1) == 0) return 20;
  const size_t len = p.size();
  if (len < 22) return 0;
  size_t off = 20;
  for (int walked = 0; walked < 4; walked++) {
    if (off + 1 >= len) return 0;
    const uint8_t next = p.u8(off);
    if (next > 2) return 0;
    off += 2 + p.u8(off + 1);
    if (next == 0) return off <= len ? off : 0;
  }
  return 0;
}

void search_udp(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  if (source_port(m) < 1024 || dest_port(m) < 1024) return lumo_skip_bittorrent(m, flow);
  const size_t len = p.size();
  if ((len >= 13 && p.starts_with("d1:ad2:id20:")) || (len >= 23 && p.starts_with("BT-SEARCH * HTTP/1.1\r\n")))
    return classify_bittorrent(m, flow, -1, true);
  if (len < 20) return last_chance_udp(m, flow, p);

  const size_t end = utp_header_end(p);
  if (!end) return fallback_udp(m, flow, p);
  const bool no_data = end == len;
  const uint8_t b0 = p.u8(0);
  bool reject = false;  // not a uTP header at all: the second look below
  if ((b0 & 0x0f) != 1 || b0 > 0x4f || p.u8(1) > 2) {
    reject = true;
  } else {
    const uint8_t type = b0 >> 4;
    if ((type == 4 && !(no_data && p.be32(8) == 0)) || (type == 2 && !no_data) || (type == 0 && no_data))
      return fallback_udp(m, flow, p);
    if (p.be16(2) == 0 || p.be32(4) == 0 || (p.be32(12) == 0 && !no_data)) {
      reject = true;
    } else if (type != 0) {
      return classify_udp(m, flow, p);
    } else {
      if (p.find(kProtocol, 20) >= 0) return classify_udp(m, flow, p);
      if (flow->payload_packets < 3) return;
      return classify_bittorrent(m, flow, -1, false);
    }
  }
  if (reject && b0 == 0x60 && p.be32(1) == 0) return classify_udp(m, flow, p);
  fallback_udp(m, flow, p);
}

void search_bittorrent(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (const uint8_t *ip = m->packet.ipv4_header) {
    static const uint8_t all_ones[4] = {0xff, 0xff, 0xff, 0xff};
    if (!memcmp(ip + 12, all_ones, 4) || !memcmp(ip + 16, all_ones, 4)) return exclude(m, flow, P_BITTORRENT);
  }
  if (m->packet.udp_header) {
    for (uint16_t port : {3544, 5246, 5247})
      if (port_is(m, port)) return exclude(m, flow, P_BITTORRENT);
  }
  if (flow->app_protocol == P_BITTORRENT) {
    if (m->packet.tcp_header && flow->payload_packets > 5) lumo_skip_bittorrent(m, flow);
    return;
  }
  if (m->packet.tcp_header)
    search_tcp(m, flow, p);
  else if (m->packet.udp_header)
    search_udp(m, flow, p);
}

}  // namespace

void lumo_skip_bittorrent(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol == P_BITTORRENT) return;
  if (lumo_bittorrent_cache_lookup(m, flow))
    lumo_set_detected_protocol_keep_master(m, flow, P_BITTORRENT, LUMO_CONFIDENCE_DPI_CACHE);
  else
    exclude(m, flow, P_BITTORRENT);
}

void lumo_bittorrent_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("BitTorrent", m, search_bittorrent, kTcpOrUdp, 1, P_BITTORRENT);
}
