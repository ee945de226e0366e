// Per-packet detection: the library's one entry point for traffic. The packet
// is parsed into the module's packet record (every length from the packet is
// checked against what was captured), the connection is tracked, and the flow
// gets what it still needs: an armed extra dissection, the first-packet
// guesses, one dispatch, risks, heuristics, post checks or a give-up.
//
// Nothing here allocates per packet: what the flow keeps (dissector state,
// the SYN fingerprint, risk messages, the optional payload copy) is allocated
// when the flow first needs it; a finished flow costs only its result record.
#include <arpa/inet.h>

#include <cstring>

#include "lumo_private.h"

namespace {

inline uint16_t read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool is_printable(uint8_t c) { return c >= 0x20 && c <= 0x7e; }

bool classified(const lumo_flow_struct *flow) { return flow->app_protocol || flow->master_protocol; }

// Fully-encrypted traffic looks random from its first byte: about half of
// its bits set, no printable start, no printable run and few printable bytes.
bool looks_fully_encrypted(const uint8_t *p, uint16_t n) {
  lumo_popcount pc;
  lumo_popcount_init(&pc);
  lumo_popcount_add(&pc, p, n);
  float r = static_cast<float>(pc.bits) / static_cast<float>(pc.bytes);
  if (!(r > 3.4f && r < 4.6f)) return false;
  uint16_t head = n < 6 ? n : 6;
  bool head_printable = true;
  for (uint16_t i = 0; i < head; i++) head_printable &= is_printable(p[i]);
  if (head_printable) return false;
  uint16_t run = 0, printable = 0;
  for (uint16_t i = 0; i < n; i++) {
    if (is_printable(p[i])) {
      printable++;
      if (++run >= 20) return false;
    } else {
      run = 0;
    }
  }
  return printable * 2 <= n;
}

void fully_encrypted_heuristic(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  if (!m->cfg.fully_encrypted_heuristic || classified(flow)) return;
  if (flow->payload_packets != 1 || !pkt.payload_length) return;
  bool set = pkt.tcp_header && lumo_flow_past_tcp_handshake(flow) && looks_fully_encrypted(pkt.payload, pkt.payload_length);
  if (set)
    flow->flow_flags |= LUMO_FLOW_FULLY_ENCRYPTED;
  else
    flow->flow_flags &= ~LUMO_FLOW_FULLY_ENCRYPTED;
}

// Executables and scripts in the first payloads of a flow.
void sniff_binaries(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  if (classified(flow) || flow->payload_packets >= 6 || !pkt.payload_length) return;
  const uint8_t *p = pkt.payload;
  const uint16_t n = pkt.payload_length;
  if (n >= 64 && p[0] == 'M' && p[1] == 'Z') {
    uint32_t off = p[60] | p[61] << 8 | p[62] << 16 | static_cast<uint32_t>(p[63]) << 24;
    if (off < static_cast<uint32_t>(n - 4) && !memcmp(p + off, "PE\0\0", 4))
      lumo_set_risk(m, flow, 4, "Portable Executable (PE32/PE32+) found");
  } else if (n > 23 && p[0] == 0x7f && p[1] == 'E' && p[2] == 'L' && p[3] == 'F') {
    uint32_t v = static_cast<uint32_t>(p[20]) << 24 | p[21] << 16 | p[22] << 8 | p[23];
    if (v < 7) lumo_set_risk(m, flow, 4, "ELF found");
  } else if (n >= 3 && p[0] == '#' && p[1] == '!' && (p[2] == '/' || p[2] == ' ')) {
    lumo_set_risk(m, flow, 40, "Shellscript found");
  }
}

// An entropy in bits per byte over fewer bytes than a byte has values says
// more about the count than about the bytes (n bytes never reach log2 n): a
// few bytes of a text line cut by the segmentation would pass for an
// executable. Shorter payloads are not judged, and leave the flow's entropy
// and its risk as they were.
constexpr uint16_t kEntropyMinBytes = 256;

void compute_entropy(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  if (!m->cfg.compute_entropy || pkt.payload_length < kEntropyMinBytes ||
      (flow->flow_flags & (LUMO_FLOW_FULLY_ENCRYPTED | LUMO_FLOW_ENTROPY_DONE)) || flow->payload_packets > 4)
    return;
  if (flow->app_protocol == 81) return;
  if (lumo_stack_has_tls_protocol(flow) || flow->app_protocol == 7 || flow->master_protocol == 7) return;
  flow->entropy = lumo_shannon_entropy(pkt.payload, pkt.payload_length);
  lumo_check_payload_entropy(m, flow);
}

// Risks of the address lists ("flow_risk_lists.load"), looked up once.
void address_list_risks(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->risk_flags & 0x4) return;
  flow->risk_flags |= 0x4;
  const lumo_packet_struct &pkt = m->packet;
  uint16_t risk = 0;
  if (pkt.ipv4_header) {
    if (!m->flow_risk || !m->flow_risk->v4) return;
    uint32_t src, dst, client;
    memcpy(&src, pkt.ipv4_header + 12, 4);
    memcpy(&dst, pkt.ipv4_header + 16, 4);
    if (!lumo_ipv4_is_public(ntohl(src)) || !lumo_ipv4_is_public(ntohl(dst))) return;
    memcpy(&client, flow->client_address, 4);
    risk = lumo_flow_risk_ptree_match(m, client);
  } else {
    if (!m->flow_risk || !m->flow_risk->v6) return;
    risk = lumo_flow_risk_ptree6_match(m, flow->client_address);
  }
  if (risk) lumo_set_risk(m, flow, risk, nullptr);
}

void first_packet_guesses(lumo_detection_module *m, lumo_flow_struct *flow) {
  flow->flow_flags |= LUMO_FLOW_GUESSES_DONE;
  uint8_t by_rule = 0;
  flow->port_guess = lumo_guess_protocol_by_port(m, flow->l4_protocol, ntohs(flow->client_port),
                                                 ntohs(flow->server_port), &by_rule);
  flow->ip_guess = lumo_guess_protocol_by_ip(m, flow);
  flow->hinted_protocol = 0;
  flow->ip_custom_category = 0;
  if (m->categories_loaded) {
    uint32_t category = 0;
    void *user = nullptr;
    int hit;
    if (flow->flow_flags & LUMO_FLOW_IPV6) {
      hit = lumo_custom_category_by_address_v6(m, flow, flow->client_address, flow->server_address, &category, &user);
    } else {
      uint32_t c, s;
      memcpy(&c, flow->client_address, 4);
      memcpy(&s, flow->server_address, 4);
      hit = lumo_custom_category_by_address_v4(m, flow, c, s, &category, &user);
    }
    if (hit) {
      flow->ip_custom_category = static_cast<uint16_t>(category);
      flow->ip_category_user_data = user;
    }
  }
  // A user's port or address rule decides at once.
  uint16_t upper = 0, lower = 0;
  if (flow->port_guess && (by_rule || lumo_is_custom_protocol(m, flow->port_guess))) {
    upper = flow->port_guess;
  } else if (flow->ip_guess && lumo_is_custom_protocol(m, flow->ip_guess)) {
    upper = flow->ip_guess;
    lower = flow->port_guess;
  }
  if (!upper) return;
  lumo_set_detected_protocol(m, flow, upper, lower, LUMO_CONFIDENCE_CUSTOM_RULE);
  lumo_flow_compute_category(m, flow);
  lumo_record_first_packet_classification(m, flow);
  if (!(flow->check_flags & 0x1)) lumo_flow_post_checks(m, flow);
}

uint32_t selection_bits(const lumo_packet_struct &pkt) {
  uint32_t bits = LUMO_SEL_ALWAYS;
  if (pkt.ipv4_header) bits |= LUMO_SEL_IPV4 | LUMO_SEL_IPV4_OR_IPV6;
  if (pkt.ipv6_header) bits |= LUMO_SEL_IPV6 | LUMO_SEL_IPV4_OR_IPV6;
  if (pkt.tcp_header) bits |= LUMO_SEL_TCP | LUMO_SEL_TCP_OR_UDP;
  if (pkt.udp_header) bits |= LUMO_SEL_UDP | LUMO_SEL_TCP_OR_UDP;
  if (pkt.payload_length) bits |= LUMO_SEL_PAYLOAD;
  if (!pkt.is_retransmission) bits |= LUMO_SEL_NO_RETRANSMISSION;
  return bits;
}

int list_of(const lumo_packet_struct &pkt) {
  if (pkt.tcp_header) return pkt.payload_length ? LUMO_LIST_TCP_PAYLOAD : LUMO_LIST_TCP_NO_PAYLOAD;
  if (pkt.udp_header) return LUMO_LIST_UDP;
  return LUMO_LIST_OTHER;
}

// Returns true when the flow needs nothing more for this packet.
bool run_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  if (!pkt.tcp_header && !pkt.udp_header) return true;
  if (!flow->extra_dissection(m, flow)) {
    flow->extra_dissection = nullptr;
  } else if (flow->state != LUMO_FLOW_MONITORING) {
    flow->extra_dissection_calls++;
    if (flow->extra_dissection_calls == flow->extra_dissection_budget) flow->extra_dissection = nullptr;
  }
  if (!flow->extra_dissection && !(flow->check_flags & 0x1)) lumo_flow_post_checks(m, flow);
  return true;
}

}  // namespace

bool lumo_init_packet(lumo_detection_module *m, lumo_flow_struct *flow, const uint8_t *packet, uint16_t length,
                      uint32_t wire_length) {
  lumo_packet_struct &pkt = m->packet;
  if (length <= 19) return false;
  pkt.l3_length = length;
  pkt.payload_length = 0;
  pkt.payload_cut = 0;
  pkt.ipv4_header = pkt.ipv6_header = pkt.tcp_header = pkt.udp_header = pkt.payload = nullptr;
  // Lines up to line_count are written by the line parser before they count;
  // only the first is read without a line.
  pkt.lines[0] = {nullptr, 0};
  // The header-line slots follow the lines up to the lengths.
  memset(&pkt.host_line, 0, reinterpret_cast<char *>(&pkt.l3_length) - reinterpret_cast<char *>(&pkt.host_line));
  pkt.line_count = 0;
  pkt.packet_flags &= static_cast<uint8_t>(~(0x1 | 0x4 | 0x8));

  const uint8_t version = packet[0] >> 4;
  if (version == 4) {
    if ((packet[0] & 0x0f) < 5) return false;
    pkt.ipv4_header = packet;
  } else if (version == 6) {
    if (length < 40) return false;
    pkt.ipv6_header = packet;
  } else {
    return false;
  }

  const uint8_t *l4;
  uint16_t l4_length;
  uint8_t proto;
  if (lumo_find_l4_header(m, packet, length, &l4, &l4_length, &proto, 0) != 0) return false;
  // The transport areas of a flow share storage: a flow keeps the transport
  // of its first packet, and a packet of another one is not its.
  if (flow->l4_protocol && flow->l4_protocol != proto) return false;
  flow->l4_protocol = proto;

  switch (proto) {
    case 1:
    case 58:
      // A message shorter than its 8-byte header still reaches the ICMP
      // checks, which name it malformed.
      pkt.payload = l4;
      pkt.payload_length = l4_length;
      break;
    case 6: {
      if (l4_length < 20) return false;
      uint16_t header = static_cast<uint16_t>((l4[12] >> 4) * 4);
      // A data offset below 5 would put the payload inside the header.
      if (header < 20 || header > l4_length) return false;
      pkt.tcp_header = l4;
      if (m->cfg.tcp_fingerprint_enabled && !flow->l4.tcp.tcp_fingerprint && (l4[13] & 0x12) == 0x02)
        lumo_compute_tcp_fingerprint(m, flow);
      pkt.payload = l4 + header;
      pkt.payload_length = static_cast<uint16_t>(l4_length - header);
      // A snapshot length cut the record short: its segment goes on past
      // the bytes at hand, as far as the caller's length on the wire says.
      // The IPv4 total length may end the datagram sooner (the rest is the
      // link's padding), never later: a header is no record of what the
      // capture cut.
      if (wire_length > length) {
        uint32_t end = wire_length;
        const uint16_t total = version == 4 ? read16(packet + 2) : 0;
        if (total && total < end) end = total;
        if (end > length) {
          const uint32_t room = 65535u - pkt.payload_length;
          pkt.payload_cut = static_cast<uint16_t>(end - length < room ? end - length : room);
        }
      }
      break;
    }
    case 17:
      if (l4_length < 8) return false;
      pkt.udp_header = l4;
      pkt.payload = l4 + 8;
      pkt.payload_length = static_cast<uint16_t>(l4_length - 8);
      break;
    default:
      pkt.payload = l4;
      pkt.payload_length = l4_length;
      break;
  }
  return true;
}

extern "C" {

LUMO_API int lumo_find_l4_header(lumo_detection_module *, const uint8_t *packet, uint16_t length, const uint8_t **l4,
                                 uint16_t *l4_length, uint8_t *l4_protocol, uint16_t flags) {
  if (!packet || length < 20) return 1;
  const uint8_t version = packet[0] >> 4;
  const uint8_t *start;
  uint16_t len;
  uint8_t proto;

  if (version == 4 && !(flags & LUMO_L4_REFUSE_IPV4)) {
    const uint16_t ihl = static_cast<uint16_t>((packet[0] & 0x0f) * 4);
    // The header must lie within the capture whatever the protocol.
    if (ihl < 20 || ihl > length) return 1;
    const uint16_t total = read16(packet + 2);
    proto = packet[9];
    if (proto == 17) {
      const uint16_t fragment_offset = read16(packet + 6) & 0x1fff;
      if (total > length || ihl > total || fragment_offset) return 1;
    }
    uint16_t usable = (total && total < length) ? total : length;
    start = packet + ihl;
    len = usable > ihl ? static_cast<uint16_t>(usable - ihl) : 0;
  } else if (version == 6 && !(flags & LUMO_L4_REFUSE_IPV6)) {
    if (length < 40) return 1;
    uint16_t payload_length = read16(packet + 4);
    if (payload_length > length - 40) return 1;
    start = packet + 40;
    len = payload_length;
    proto = packet[6];
    while (len >= 2) {
      if (proto == 0 || proto == 43 || proto == 60 || proto == 135) {
        uint32_t size = static_cast<uint32_t>(start[1]) * 8 + 8;
        if (size > len) return 1;
        proto = start[0];
        start += size;
        len = static_cast<uint16_t>(len - size);
      } else if (proto == 44) {
        if (len < 8) return 1;
        if (read16(start + 2) >> 3) return 1;  // not the first fragment
        proto = start[0];
        start += 8;
        len = static_cast<uint16_t>(len - 8);
      } else if (proto == 59) {
        return 1;
      } else {
        break;
      }
    }
  } else {
    return 1;
  }
  if (l4) *l4 = start;
  if (l4_length) *l4_length = len;
  if (l4_protocol) *l4_protocol = proto;
  return 0;
}

LUMO_API lumo_packet_struct *lumo_get_packet_struct(lumo_detection_module *m) { return m ? &m->packet : nullptr; }

LUMO_API lumo_proto_result lumo_detection_process_packet(lumo_detection_module *m, lumo_flow_struct *flow,
                                                         const uint8_t *packet, uint16_t length, uint64_t time_ms,
                                                         lumo_flow_input_info *input_info) {
  return lumo_detection_process_packet_wire(m, flow, packet, length, length, time_ms, input_info);
}

LUMO_API lumo_proto_result lumo_detection_process_packet_wire(lumo_detection_module *m, lumo_flow_struct *flow,
                                                              const uint8_t *packet, uint16_t length,
                                                              uint32_t wire_length, uint64_t time_ms,
                                                              lumo_flow_input_info *input_info) {
  if (!m || !flow || !(m->flags & LUMO_MODULE_FINALIZED)) return lumo_build_proto_result(nullptr, nullptr);
  if (flow->state == LUMO_FLOW_FINISHED) {
    if (lumo_flow_risk_is_set(flow, 46) && packet && lumo_init_packet(m, flow, packet, length, wire_length))
      lumo_track_settled_packet(m, flow);
    return lumo_build_proto_result(m, flow);
  }

  if (flow->stun_packet) lumo_stun_packet_reset(flow->stun_packet);
  flow->processed_packets++;

  lumo_packet_struct &pkt = m->packet;
  pkt.input_info = input_info;
  pkt.time_ms = time_ms;
  if (!packet || !lumo_init_packet(m, flow, packet, length, wire_length)) return lumo_build_proto_result(m, flow);

  lumo_track_tcp_connection(m, flow, pkt.tcp_header ? &flow->l4.tcp : nullptr);

  const int limit = m->cfg.packets_limit_per_flow;
  if (limit > 0 && flow->processed_packets >= limit && flow->state != LUMO_FLOW_MONITORING &&
      !lumo_http_follows_requests(flow)) {
    lumo_giveup_classify(m, flow);
    return lumo_build_proto_result(m, flow);
  }
  m->current_time_ms = time_ms;

  if (flow->extra_dissection) {
    run_extra_dissection(m, flow);
    return lumo_build_proto_result(m, flow);
  }

  uint32_t called = 0;
  if (classified(flow)) {
    if (!flow->category) lumo_flow_compute_category(m, flow);
  } else {
    if (!(flow->flow_flags & LUMO_FLOW_GUESSES_DONE)) {
      first_packet_guesses(m, flow);
      if (classified(flow)) return lumo_build_proto_result(m, flow);
    }
    const int list = list_of(pkt);
    called = lumo_run_dissectors(m, flow, selection_bits(pkt), m->dispatch[list], m->dispatch_len[list]);
    if (classified(flow) && !flow->category) lumo_flow_compute_category(m, flow);
  }

  if (!flow->breed) flow->breed = lumo_get_proto_breed(m, static_cast<uint32_t>(flow->app_protocol) << 16 | flow->master_protocol);
  address_list_risks(m, flow);

  flow->dissector_calls = static_cast<uint16_t>(flow->dissector_calls + called);
  fully_encrypted_heuristic(m, flow);
  sniff_binaries(m, flow);
  compute_entropy(m, flow);
  if (flow->all_packets == 1) lumo_record_first_packet_classification(m, flow);
  if (classified(flow) && !flow->extra_dissection && !(flow->check_flags & 0x1)) lumo_flow_post_checks(m, flow);
  if (!called && !pkt.is_retransmission && pkt.payload_length) lumo_giveup_classify(m, flow);
  return lumo_build_proto_result(m, flow);
}

}  // extern "C"
