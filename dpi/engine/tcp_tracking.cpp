// The flow's view of the connection, updated for every accepted packet before
// anything is dissected: packet direction, the initiator, the TCP handshake
// and its times, sequence tracking for retransmissions, scan flags, counters
// and the optional printable payload copy.
#include <arpa/inet.h>
#include <sys/random.h>

#include <cstring>
#include <ctime>

#include "lumo_private.h"

namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

inline void count(uint16_t &c) {
  if (c < LUMO_FLOW_COUNTER_LIMIT) c++;
}

void copy_payload(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  if (!m->payload_limit || !pkt.payload_length) return;
  if (!flow->payload_copy) {
    flow->payload_copy = static_cast<char *>(lumo_calloc(1, m->payload_limit + 1u));
    if (!flow->payload_copy) return;
  }
  for (uint16_t i = 0; i < pkt.payload_length && flow->payload_copy_length < m->payload_limit; i++) {
    uint8_t c = pkt.payload[i];
    bool printable = (c >= 0x20 && c <= 0x7e) || (c >= 9 && c <= 13);
    flow->payload_copy[flow->payload_copy_length++] = printable ? static_cast<char>(c) : '.';
  }
}

uint16_t read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t read32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Ports of the packet in host order, 0 without a TCP or UDP header.
void packet_ports(const lumo_packet_struct &pkt, uint16_t *src, uint16_t *dst) {
  const uint8_t *l4 = pkt.tcp_header ? pkt.tcp_header : pkt.udp_header;
  *src = l4 ? read16(l4) : 0;
  *dst = l4 ? read16(l4 + 2) : 0;
}

bool all_zero(const uint8_t *p, uint16_t n) {
  for (uint16_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// The side a packet travels from: ports decide when they differ, else the
// IPv4 addresses; an IPv6 packet with equal ports counts as side 1.
uint8_t packet_direction(const lumo_packet_struct &pkt) {
  uint8_t direction = pkt.ipv4_header ? (read32(pkt.ipv4_header + 12) < read32(pkt.ipv4_header + 16) ? 1 : 0) : 1;
  uint16_t sport, dport;
  packet_ports(pkt, &sport, &dport);
  if ((pkt.tcp_header || pkt.udp_header) && sport != dport) direction = sport < dport ? 1 : 0;
  return direction;
}

// Whether the direction bit cannot tell the sides of the flow apart.
bool sides_by_address(const lumo_flow_struct *flow) {
  return (flow->flow_flags & LUMO_FLOW_IPV6) && flow->client_port == flow->server_port;
}

bool from_server_address(const lumo_packet_struct &pkt, const lumo_flow_struct *flow) {
  return pkt.ipv6_header && memcmp(pkt.ipv6_header + 8, flow->server_address, 16) == 0;
}

// Whether a packet from direction acknowledges bytes of the other side that
// the flow has not shown (next_seq of both sides known).
bool acks_unseen(const lumo_flow_tcp_area *tcp, uint8_t direction, uint32_t ack) {
  // The other side's FIN takes a sequence number of its own.
  const uint8_t other = static_cast<uint8_t>(1 - direction);
  const uint32_t shown = tcp->next_seq[other] + ((tcp->tcp_flags_seen[other] & kFin) ? 1 : 0);
  return static_cast<int32_t>(ack - shown) > 0;
}

// ---- Repeats: the same bytes or others ----
//
// A segment sent again before the receiver acknowledged it is harmless when
// it holds the bytes it repeats: either copy the receiver keeps is the same.
// The flow keeps no bytes, only a digest of each of the last segments of new
// bytes per direction that a line reader read (lumo_tcp_keep_segment; the
// protocols that read lines are the ones a repeat costs a line): a
// polynomial over the integers modulo 2^61 - 1 whose digits are the
// segment's 7-byte groups, evaluated at the module's secret point. Two
// different byte strings of one length share a digest for at most n/7 of
// the 2^61 points, so without the point no sender can make other bytes pass
// for the ones it repeats.

constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

uint64_t reduce(uint64_t x) {
  x = (x & kPrime) + (x >> 61);
  return x >= kPrime ? x - kPrime : x;
}

uint64_t mul_mod(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return reduce((static_cast<uint64_t>(r) & kPrime) + static_cast<uint64_t>(r >> 61));
}

uint64_t digest(uint64_t key, const uint8_t *p, size_t n) {
  uint64_t h = 0;
  size_t i = 0;
  // Eight bytes read, seven of them a digit: a load of fixed size.
  for (; i + 8 <= n; i += 7) {
    uint64_t word;
    memcpy(&word, p + i, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word >>= 8;
#else
    word &= 0x00ffffffffffffffull;
#endif
    h = reduce(mul_mod(h, key) + word);
  }
  if (i < n) {
    uint64_t word = 0;
    memcpy(&word, p + i, n - i);
    h = reduce(mul_mod(h, key) + word);
  }
  return h;
}

// Keeps the new bytes of a segment: captured bytes from offset from on, at
// seq; cut when the capture cut bytes off its end.
void keep_sent(lumo_flow_tcp_area *tcp, uint64_t key, uint8_t direction, uint32_t seq, const uint8_t *payload,
               uint16_t from, uint16_t captured, bool cut) {
  if (from >= captured) return;
  uint8_t &at = tcp->sent_next[direction];
  lumo_tcp_sent &s = tcp->sent[direction][at % LUMO_TCP_SENT_KEPT];
  at = static_cast<uint8_t>((at + 1) % LUMO_TCP_SENT_KEPT);
  s.seq = seq + from;
  s.length = static_cast<uint16_t>(captured - from);
  s.cut = cut;
  s.digest = digest(key, payload + from, s.length);
}

// Whether a segment whose bytes all lie before where its direction goes on
// holds the very bytes kept of them: it must cover kept segments end to
// end, each one whole.
bool same_again(const lumo_flow_tcp_area *tcp, uint64_t key, uint8_t direction, uint32_t seq, const uint8_t *payload,
                uint16_t captured, bool cut) {
  if (cut || !captured) return false;
  uint16_t at = 0;
  while (at < captured) {
    const lumo_tcp_sent *found = nullptr;
    for (const lumo_tcp_sent &s : tcp->sent[direction])
      if (s.length && !s.cut && s.seq == seq + at && s.length <= captured - at) found = &s;
    if (!found || digest(key, payload + at, found->length) != found->digest) return false;
    at = static_cast<uint16_t>(at + found->length);
  }
  return true;
}

void forget_sent(lumo_flow_tcp_area *tcp) {
  memset(tcp->sent, 0, sizeof(tcp->sent));
  tcp->sent_next[0] = tcp->sent_next[1] = 0;
}

// Where a segment of len bytes at seq lies against what the flow has seen of
// both directions (next: where each direction's next segment starts; both
// are known). same: its bytes are the ones kept of where it lies.
uint8_t segment_order(const lumo_flow_tcp_area *tcp, uint8_t direction, uint32_t seq, uint16_t len, uint32_t ack,
                      uint8_t flags, bool same) {
  const bool acked_known = tcp->seq_known & (4u << direction);
  const int32_t ahead = static_cast<int32_t>(seq - tcp->next_seq[direction]);
  if (ahead < 0) {
    if (static_cast<int64_t>(ahead) + len > 0) return LUMO_TCP_ORDER_GAP;
    // A receiver that acknowledged the bytes had them and keeps its copy;
    // before that, whichever copy reached it first is its own, and only the
    // same bytes again leave no doubt which. A repeat that shows bytes of
    // the other side missing is no harmless one either.
    const bool acked = acked_known && static_cast<int32_t>(seq + len - tcp->acked[direction]) <= 0;
    const bool shows_loss = (flags & kAck) && acks_unseen(tcp, direction, ack);
    return (acked || same) && !shows_loss ? LUMO_TCP_ORDER_SEEN : LUMO_TCP_ORDER_REPEAT;
  }
  // Bytes lost before it up to where the receiver acknowledged them: the
  // acknowledgement that showed them missing was told as a break already.
  if (ahead > 0 && !(acked_known && seq == tcp->acked[direction])) return LUMO_TCP_ORDER_GAP;
  if ((flags & kAck) && acks_unseen(tcp, direction, ack)) return LUMO_TCP_ORDER_GAP;
  return LUMO_TCP_ORDER_NEXT;
}

// The acknowledgement a packet from direction gives the other side's bytes.
void note_ack(lumo_flow_tcp_area *tcp, uint8_t direction, uint32_t ack) {
  const uint8_t other = static_cast<uint8_t>(1 - direction);
  const uint8_t known = static_cast<uint8_t>(4u << other);
  if ((tcp->seq_known & known) && static_cast<int32_t>(ack - tcp->acked[other]) <= 0) return;
  tcp->acked[other] = ack;
  tcp->seq_known |= known;
}

void track_tcp(lumo_detection_module *m, lumo_flow_struct *flow, lumo_flow_tcp_area *tcp, uint8_t &direction) {
  lumo_packet_struct &pkt = m->packet;
  const uint8_t *th = pkt.tcp_header;
  const uint8_t flags = th[13];
  const uint16_t sport = read16(th), dport = read16(th + 2);

  if ((flags & (kSyn | kAck)) == (kSyn | kAck))
    tcp->synack_time_ms = pkt.time_ms;
  else if (flags & kSyn)
    tcp->syn_time_ms = pkt.time_ms;
  else if ((flags & kAck) && !tcp->first_ack_time_ms)
    tcp->first_ack_time_ms = pkt.time_ms;
  if (flags == 0) lumo_set_risk(m, flow, 50, "TCP NULL scan");
  if (flags == 0x29) lumo_set_risk(m, flow, 50, "TCP XMAS scan");

  if (sport != dport) direction = sport < dport ? 1 : 0;
  if (direction == 0) {
    if (flags == kFin) lumo_set_risk(m, flow, 50, "TCP FIN scan");
    tcp->tcp_flags_seen[0] |= flags;
  } else {
    tcp->tcp_flags_seen[1] |= flags;
  }

  if (!pkt.input_info || !pkt.input_info->handshake_seen) {
    bool syn = flags & kSyn, ack = flags & kAck;
    if (syn && !ack && tcp->handshake == 0)
      tcp->handshake = 1;
    else if (syn && ack && tcp->handshake == 1)
      tcp->handshake = 3;
    else if (!syn && ack && tcp->handshake == 3)
      tcp->handshake = 7;
  }

  // The segment's length on the wire: a record cut short by the capture
  // still took its sequence numbers.
  const uint16_t captured = pkt.payload_length;
  const uint16_t len = static_cast<uint16_t>(captured + pkt.payload_cut < 65535 ? captured + pkt.payload_cut : 65535);
  bool zero_ack = m->cfg.tcp_ack_payload_heuristic && (flags & kAck) && !(flags & kPsh) && len >= 2 && len <= 7 &&
                  len == captured && all_zero(pkt.payload, len);
  if (zero_ack) {
    pkt.is_retransmission = 1;
  } else {
    const uint32_t seq = read32(th + 4), ack_no = read32(th + 8);
    uint32_t *next = tcp->next_seq;
    if (flags & kSyn) forget_sent(tcp);
    if ((tcp->seq_known & 3) != 3 || (flags & kSyn)) {
      if (len && !(flags & kSyn)) m->tcp_new_from = 0;
      next[direction] = (flags & kSyn) ? seq + 1 : seq + len;
      tcp->seq_known |= 1u << direction;
      if (flags & kAck) {
        next[1 - direction] = ack_no;
        tcp->seq_known |= 1u << (1 - direction);
      }
    } else if (len) {
      const uint32_t before = next[direction];
      const int32_t ahead = static_cast<int32_t>(seq - before);
      const bool old_bytes = ahead < 0 && static_cast<int64_t>(ahead) + len <= 0;
      const bool same =
          old_bytes && same_again(tcp, m->tcp_digest_key, direction, seq, pkt.payload, captured, pkt.payload_cut);
      pkt.tcp_order = segment_order(tcp, direction, seq, len, ack_no, flags, same);
      // What it holds past where its direction went on is new.
      if (!old_bytes) {
        const uint32_t from = ahead < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(ahead)) : 0;
        if (from < captured) m->tcp_new_from = static_cast<uint16_t>(from);
      }
      const uint8_t own = static_cast<uint8_t>(1u << direction);
      pkt.tcp_follows = seq == next[direction] && !(tcp->unshown_own_break & own);
      pkt.tcp_side_start = (tcp->tcp_flags_seen[direction] & kSyn) && !(tcp->data_seen & own) && seq == next[direction];
      if ((tcp->tcp_flags_seen[direction] & kSyn) && !(tcp->data_seen & own) && ahead > 0) tcp->start_lost |= own;
      uint32_t expected = next[direction];
      if (seq - expected > m->tcp_window_limit) {
        // Old or far ahead: a retransmission when the previous packet had
        // payload; a partial overlap still moves the expectation on.
        if (tcp->last_payload_length) pkt.is_retransmission = 1;
        if (expected - seq < len && flow->processed_packets > 1) next[direction] = seq + len;
      } else {
        next[direction] = seq + len;
      }
      if (pkt.is_retransmission) {
        if (pkt.tcp_order == LUMO_TCP_ORDER_GAP || pkt.tcp_order == LUMO_TCP_ORDER_REPEAT) {
          tcp->unshown_break = 1;
          if (!pkt.tcp_follows) tcp->unshown_own_break |= own;
        }
      } else {
        // The bytes dissectors are shown no longer follow on from the last
        // ones they were: the first segment shown after the break tells it
        // once, whichever side sends it. The side's own next segment does
        // not follow on either (tcp_follows), but breaks nothing again: a
        // login that started after the break is not the worse for it.
        if (tcp->unshown_break) {
          if (pkt.tcp_order == LUMO_TCP_ORDER_NEXT) pkt.tcp_order = LUMO_TCP_ORDER_GAP;
          if (pkt.tcp_order == LUMO_TCP_ORDER_SEEN) pkt.tcp_order = LUMO_TCP_ORDER_REPEAT;
        }
        tcp->unshown_break = 0;
        tcp->unshown_own_break &= static_cast<uint8_t>(~own);
      }
    } else if ((flags & kAck) && acks_unseen(tcp, direction, ack_no) &&
               (!(tcp->seq_known & (4u << (1 - direction))) ||
                static_cast<int32_t>(ack_no - tcp->acked[1 - direction]) > 0)) {
      // A bare acknowledgement, shown to no dissector, first to show bytes
      // the capture missed.
      tcp->unshown_break = 1;
    }
    if (flags & kAck) note_ack(tcp, direction, ack_no);
  }
  if (flags & kRst) {
    tcp->next_seq[0] = tcp->next_seq[1] = 0;
    tcp->seq_known = 0;
    tcp->unshown_break = 0;
    forget_sent(tcp);
  }
  if (len) tcp->data_seen |= 1u << direction;
  tcp->last_payload_length = captured;
}

// Whether the first packet of a flow comes from the side that opened it.
uint8_t initiator_direction(lumo_detection_module *m, lumo_flow_struct *flow, uint8_t direction) {
  const lumo_packet_struct &pkt = m->packet;
  if (pkt.tcp_header && pkt.input_info && pkt.input_info->handshake_seen == 1) flow->l4.tcp.handshake = 7;
  uint8_t hint = pkt.input_info ? pkt.input_info->direction_hint : 0;
  if (hint == 1) return direction;
  if (hint) return 1 - direction;
  if (pkt.tcp_header && (pkt.tcp_header[13] & kSyn)) return (pkt.tcp_header[13] & kAck) ? 1 - direction : direction;
  if (pkt.tcp_header || pkt.udp_header) {
    uint16_t sport, dport;
    packet_ports(pkt, &sport, &dport);
    return (sport < 1024 && dport > 1024) ? 1 - direction : direction;
  }
  return direction;
}

void orient(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  const uint8_t *src, *dst;
  size_t n;
  if (pkt.ipv4_header) {
    src = pkt.ipv4_header + 12;
    dst = pkt.ipv4_header + 16;
    n = 4;
  } else {
    src = pkt.ipv6_header + 8;
    dst = pkt.ipv6_header + 24;
    n = 16;
  }
  const uint8_t *l4 = pkt.tcp_header ? pkt.tcp_header : pkt.udp_header;
  uint16_t sport = 0, dport = 0;
  if (l4) {
    memcpy(&sport, l4, 2);
    memcpy(&dport, l4 + 2, 2);
  }
  bool from_client = lumo_packet_from_client(m, flow);
  memset(flow->client_address, 0, 16);
  memset(flow->server_address, 0, 16);
  memcpy(flow->client_address, from_client ? src : dst, n);
  memcpy(flow->server_address, from_client ? dst : src, n);
  flow->client_port = from_client ? sport : dport;
  flow->server_port = from_client ? dport : sport;
}

}  // namespace

void lumo_tcp_keep_segment(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  if (!pkt.tcp_header || m->tcp_new_from >= pkt.payload_length) return;
  const uint8_t direction = (pkt.packet_flags & LUMO_PACKET_DIRECTION) ? 1 : 0;
  keep_sent(&flow->l4.tcp, m->tcp_digest_key, direction, read32(pkt.tcp_header + 4), pkt.payload, m->tcp_new_from,
            pkt.payload_length, pkt.payload_cut);
  m->tcp_new_from = UINT16_MAX;
}

uint64_t lumo_tcp_digest_key() {
  uint64_t r = 0;
  if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
    // No kernel source: the clock's nanoseconds still differ per module.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    r = static_cast<uint64_t>(t.tv_nsec) * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(t.tv_sec);
  }
  return r % (kPrime - 1) + 1;
}

extern "C" {

LUMO_API void lumo_track_tcp_connection(lumo_detection_module *m, lumo_flow_struct *flow, lumo_flow_tcp_area *tcp) {
  if (!m || !flow) return;
  lumo_packet_struct &pkt = m->packet;
  copy_payload(m, flow);

  pkt.is_retransmission = 0;
  m->tcp_new_from = UINT16_MAX;
  pkt.tcp_order = LUMO_TCP_ORDER_UNKNOWN;
  pkt.tcp_side_start = 0;
  pkt.tcp_follows = 0;
  uint8_t direction = packet_direction(pkt);
  if (pkt.ipv4_header)
    flow->flow_flags &= ~LUMO_FLOW_IPV6;
  else
    flow->flow_flags |= LUMO_FLOW_IPV6;
  if (pkt.tcp_header && tcp) track_tcp(m, flow, tcp, direction);
  pkt.packet_flags = static_cast<uint8_t>((pkt.packet_flags & ~LUMO_PACKET_DIRECTION) | (direction ? LUMO_PACKET_DIRECTION : 0));

  if (!(flow->flow_flags & LUMO_FLOW_ORIENTED)) {
    flow->flow_flags |= LUMO_FLOW_ORIENTED;
    if (initiator_direction(m, flow, direction))
      flow->flow_flags |= LUMO_FLOW_INITIATOR_DIRECTION;
    else
      flow->flow_flags &= ~LUMO_FLOW_INITIATOR_DIRECTION;
    orient(m, flow);
  }

  if (pkt.payload_length) {
    count(flow->payload_packets);
    count(flow->payload_packets_by_direction[direction]);
  }
  count(flow->all_packets);
  count(flow->all_packets_by_direction[direction]);
  if (sides_by_address(flow) && from_server_address(pkt, flow)) flow->flow_flags |= LUMO_FLOW_SERVER_SPOKE;
  // A flow kept under watch after its checks: the one-way verdict they gave
  // no longer holds once both sides have spoken.
  if (((flow->all_packets_by_direction[0] && flow->all_packets_by_direction[1]) ||
       (flow->flow_flags & LUMO_FLOW_SERVER_SPOKE)) &&
      (flow->risk & (1ull << 46)))
    lumo_unset_risk(m, flow, 46);

  if (pkt.input_info && pkt.input_info->direction_hint == 0)
    pkt.input_info->direction_hint = lumo_packet_from_client(m, flow) ? 1 : 2;
  flow->last_packet_time_ms = pkt.time_ms;
}

}  // extern "C"

void lumo_track_settled_packet(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (sides_by_address(flow)) {
    if (!from_server_address(m->packet, flow)) return;
    flow->flow_flags |= LUMO_FLOW_SERVER_SPOKE;
    lumo_unset_risk(m, flow, 46);
    return;
  }
  const uint8_t direction = packet_direction(m->packet);
  if (flow->all_packets_by_direction[direction]) return;
  count(flow->all_packets_by_direction[direction]);
  lumo_unset_risk(m, flow, 46);
}
