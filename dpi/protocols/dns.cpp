// DNS, mDNS and LLMNR over UDP and TCP: validates the header, takes the first
// question as the flow's host name, keeps the last transaction's metadata
// (counts, reply code, types, up to eight answer addresses, a PTR name, the
// EDNS size) and raises the DNS risks. Over TCP each direction's
// length-prefixed messages are split, and a message cut by a segment end is
// reassembled in a buffer of at most 65535 bytes that the flow owns.
#include <arpa/inet.h>

#include <cstring>

#include "dissector.h"
#include "naming.h"

using namespace lumo_dissect;
using namespace lumo_naming;

namespace {

// Buffer lengths are stored as uint16_t, so this cap keeps them from overflowing.
constexpr size_t kMaxTcpBuffer = 65535;
// Any header count above this marks the header invalid (for responses, the question count is
// handled separately).
constexpr uint16_t kMaxCount = 75;

// Mail-blocklist, CDN and cloud zones whose first labels are long by design.
const char *const kLongNameZones[] = {".spamhaus.org", ".surbl.org",       ".sophosxl.net",
                                      ".akamaiedge.net", ".cloudfront.net", ".amazonaws.com"};

// The table is indexed by reply code. Slot 0 is null because code 0 raises no error. Codes 10 and
// up fall back to a numeric message.
const char *const kRcodeNames[] = {nullptr,    "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",
                                   "REFUSED",  "YXDOMAIN", "XRRSET",  "NOTAUTH",  "NOTZONE"};

// These are the record type numbers that walk_response reports as obsolete: the listed values plus
// 19..27 and 99..107.
bool obsolete_type(uint16_t t) {
  switch (t) {
    case 3: case 4: case 7: case 8: case 9: case 10: case 11: case 13: case 14: case 17:
    case 30: case 31: case 32: case 34: case 38: case 40: case 42: case 56: case 57: case 58:
    case 253: case 254: case 259:
      return true;
    default:
      return (t >= 19 && t <= 27) || (t >= 99 && t <= 107);
  }
}

// The dot is not listed because parse_name adds the separators itself.
bool host_char(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The name at off as written: labels, ended by a zero byte or by a pointer
// (2 bytes). Past the end gives false.
bool skip_name(const PayloadView &p, size_t &off) {
  // A length byte b moves the offset by 1 + b. For example, 03 'w' 'w' 'w' 00 ends 5 bytes further
  // on. A label that jumps past the end leaves the loop and gives false.
  while (off < p.size()) {
    uint8_t b = p.u8(off);
    if (b == 0) {
      off++;
      return true;
    }
    if ((b & 0xC0) == 0xC0) {
      if (!p.has(off, 2)) return false;
      off += 2;
      return true;
    }
    off += 1u + b;
  }
  return false;
}

// The name is lowercased, its labels are joined with dots, and pointers are followed. Characters
// outside host_char are replaced unless accept_all is set. The result is true only when no
// character was replaced. On failure, out is emptied and offset still moves past the name: to just
// after the first pointer if one was followed, else to where skip_name ends.
bool parse_name(const PayloadView &p, size_t &offset, char *out, size_t size, size_t &out_len, bool accept_all,
                uint8_t &first_bad) {
  size_t off = offset, len = 0, end = 0;
  bool jumped = false, clean = true;
  int jumps = 0;
  out_len = 0;
  if (size) out[0] = '\0';
  auto fail = [&] {
    size_t past = offset;
    if (jumped)
      offset = end;
    else if (skip_name(p, past))
      offset = past;
    if (size) out[0] = '\0';
    out_len = 0;
    return false;
  };
  for (;;) {
    if (off >= p.size()) return fail();
    uint8_t b = p.u8(off);
    if (b == 0) {
      off++;
      break;
    }
    if ((b & 0xC0) == 0xC0) {
      if (!p.has(off, 2)) return fail();
      // The pointer target is the low 14 bits.
      size_t target = static_cast<size_t>(p.be16(off) & 0x3FFF);
      if (!jumped) end = off + 2;
      jumped = true;
      // Only backwards, and only so often: a loop cannot spin.
      if (target >= off || ++jumps > kMaxNameJumps) return fail();
      off = target;
      continue;
    }
    // Lengths from 64 up are rejected, which also covers the 0x40 and 0x80 forms.
    if (b >= 64 || !p.has(off + 1, b)) return fail();
    // The dots count toward the 255 limit. 250 plus a dot plus a 6-byte label gives 257 and fails.
    if (len + (len ? 1 : 0) + b > 255) return fail();
    if (len && len + 1 < size) out[len] = '.';
    if (len) len++;
    for (size_t i = 0; i < b; i++) {
      uint8_t c = p.u8(off + 1 + i);
      if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c | 0x20);
      if (!accept_all && !host_char(c)) {
        // Only the first replaced byte is reported. A clean name leaves first_bad as the caller
        // set it.
        if (clean) first_bad = c;
        clean = false;
        c = (c >= 0x20 && c <= 0x7e) ? '_' : '?';
      }
      // len keeps counting past the buffer, so the 255 check still sees the whole name. Only what
      // fits before the terminator is written.
      if (len + 1 < size) out[len] = static_cast<char>(c);
      len++;
    }
    off += 1u + b;
  }
  // After a jump, the message resumes after the first pointer, not at the jump's target.
  offset = jumped ? end : off;
  if (size) {
    size_t n = len < size ? len : size - 1;
    out[n] = '\0';
    out_len = n;
  }
  return clean;
}

// The source port is tested first. A reply from 5353 to 53 is mDNS, while 53 to 5353 is mDNS only
// through the destination test.
uint16_t dns_protocol_by_port(uint16_t sport, uint16_t dport) {
  if (sport == 5353) return P_MDNS;
  if (sport == 5355) return P_LLMNR;
  if (sport == 53) return P_DNS;
  if (dport == 5353) return P_MDNS;
  if (dport == 5355) return P_LLMNR;
  return P_DNS;
}

// Offsets 16 and 24 are the destination address fields of the IPv4 and IPv6 headers.
bool packet_dst_is(const lumo_detection_module *m, const uint8_t v4[4], const uint8_t v6[16]) {
  if (m->packet.ipv4_header) return memcmp(m->packet.ipv4_header + 16, v4, 4) == 0;
  if (m->packet.ipv6_header) return memcmp(m->packet.ipv6_header + 24, v6, 16) == 0;
  return false;
}

// Zeroing everything lets the next append start again from 512 bytes.
void release_direction(lumo_dns_tcp_buffers *b, int dir) {
  lumo_free(b->data[dir]);
  b->data[dir] = nullptr;
  b->capacity[dir] = 0;
  b->length[dir] = 0;
  b->expected[dir] = 0;
}

// Appends bytes to a direction's buffer, growing it geometrically up to
// 65535 bytes; false when that would be exceeded or memory runs out.
bool append(lumo_dns_tcp_buffers *b, int dir, const PayloadView &bytes) {
  // For example, an empty buffer that needs 700 bytes grows 512 then 1024. Needing 40000 from
  // 32768 doubles to 65536, which is clipped to 65535. Because need is at most 65535, the clipped
  // capacity always holds it.
  size_t need = static_cast<size_t>(b->length[dir]) + bytes.size();
  if (need > kMaxTcpBuffer) return false;
  if (need > b->capacity[dir]) {
    size_t cap = b->capacity[dir] ? b->capacity[dir] : 512;
    while (cap < need) cap *= 2;
    if (cap > kMaxTcpBuffer) cap = kMaxTcpBuffer;
    auto *grown = static_cast<uint8_t *>(lumo_realloc(b->data[dir], cap));
    if (!grown) return false;
    b->data[dir] = grown;
    b->capacity[dir] = static_cast<uint32_t>(cap);
  }
  // An empty view may carry a null pointer, so no copy is made from it.
  if (!bytes.empty()) memcpy(b->data[dir] + b->length[dir], bytes.data(), bytes.size());
  b->length[dir] = static_cast<uint16_t>(need);
  return true;
}

int dns_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);

// The handover happens at most once per flow, only with a positive budget from the configuration,
// and never for LLMNR. It is armed while the last message was a query (bit 1) or a reply with no
// records.
void arm_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_dns_flow_state &st = flow->protocols.dns;
  if (flow->extra_dissection || !m->cfg.dns_parse_response || m->cfg.dns_max_packets_extra_dissection <= 0) return;
  if (flow->app_protocol == P_LLMNR || flow->master_protocol == P_LLMNR) return;
  if ((st.dns_flags & 1) || st.num_answers == 0)
    hand_over(flow, dns_extra_dissection, static_cast<uint16_t>(m->cfg.dns_max_packets_extra_dissection));
}

// For IPv4, 0x3FFF covers the more-fragments bit and the offset, not DF. An IHL below 5 also
// counts. For IPv6, next header 44 is the Fragment header.
void check_fragments(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol != P_DNS && flow->master_protocol != P_DNS) return;
  const lumo_packet_struct &pkt = m->packet;
  bool fragmented = false;
  if (pkt.ipv4_header) {
    const uint8_t *ip = pkt.ipv4_header;
    uint16_t frag = static_cast<uint16_t>(ip[6] << 8 | ip[7]);
    fragmented = (frag & 0x3FFF) != 0 || (ip[0] & 0x0F) < 5;
  } else if (pkt.ipv6_header) {
    fragmented = pkt.ipv6_header[6] == 44;
  }
  if (fragmented) lumo_set_risk(m, flow, R_DNS_FRAGMENTED, nullptr);
}

// The six 16-bit words appear in header order. The response flag is the top bit of flags.
struct Header {
  uint16_t id, flags, qd, an, ns, ar;
  bool response() const { return flags & 0x8000; }
};

// Questions from offset 12; the offset after them, or 0 when they run past
// the message.
size_t walk_questions(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p, const Header &h) {
  size_t off = 12;
  for (uint16_t i = 0; i < h.qd; i++) {
    size_t name_len = 0;
    bool ok = false;
    while (off < p.size()) {
      uint8_t b = p.u8(off);
      if (b == 0) {
        off++;
        ok = true;
        break;
      }
      if ((b & 0xC0) == 0xC0) {
        off += 2;
        name_len += 2;
        ok = true;
        break;
      }
      off += 1u + b;
      name_len += 1u + b;
    }
    if (name_len > 253) lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid DNS Query Lenght");
    if (!ok || !p.has(off, 4)) {
      lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid DNS Query Lenght");
      return 0;
    }
    if (!(flow->protocols.dns.dns_flags & 2)) {
      flow->protocols.dns.query_type = p.be16(off);
      flow->protocols.dns.dns_flags |= 2;
    }
    off += 4;
  }
  return off;
}

// The address goes into a zeroed 16-byte slot, so IPv4 leaves 12 zero bytes. The caller keeps the
// count below LUMO_DNS_MAX_ADDRS. The LRU key is the IPv4 address as a host-order number, or a
// hash of the IPv6 one. It is stored only when the host matched a protocol other than the DNS one.
void store_address(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &rdata, uint32_t ttl,
                   bool v6, uint16_t matched, uint16_t dns_proto) {
  lumo_dns_flow_state &st = flow->protocols.dns;
  uint8_t addr[16] = {};
  memcpy(addr, rdata.data(), v6 ? 16 : 4);
  const uint8_t i = st.rsp_addr_count++;
  memcpy(st.rsp_addr[i], addr, 16);
  st.rsp_addr_is_v6[i] = v6 ? 1 : 0;
  st.rsp_addr_ttl[i] = ttl;
  const char *host = flow->host_name ? flow->host_name : "";
  if (m->cfg.address_cache_size > 0) lumo_cache_dns_answer(m, addr, host, lumo_flow_time_sec(flow), ttl);
  if (m->cfg.hostname_dns_check) lumo_dns_filter_add(m, addr, host);
  lumo_lru_cache *fpc = m->lru[LUMO_LRU_FPC_DNS];
  if (m->cfg.fpc_enabled && matched && matched != dns_proto && fpc) {
    uint32_t a;
    memcpy(&a, addr, 4);
    uint64_t key = v6 ? lumo_quick_hash(addr, 16) : ntohl(a);
    lumo_lru_cache_add(fpc, key, matched, lumo_flow_time_sec(flow));
  }
}

// The address count is reset for every reply. Each record needs its name and 10 fixed bytes: type
// at 0, TTL at 4 and rdlength at 8. Once the address slots are full, answers are only skipped,
// with no risks or stores. Authority records are skipped. Additional records are read for OPT
// (type 41).
void walk_response(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p, const Header &h,
                   size_t off, uint16_t matched, uint16_t dns_proto) {
  lumo_dns_flow_state &st = flow->protocols.dns;
  st.rsp_addr_count = 0;
  for (uint16_t i = 0; i < h.an; i++) {
    if (!skip_name(p, off) || !p.has(off, 10)) return;
    const uint16_t type = p.be16(off);
    const uint32_t ttl = p.be32(off + 4);
    const uint16_t rdlen = p.be16(off + 8);
    const size_t rdata = off + 10;
    if (st.rsp_addr_count < LUMO_DNS_MAX_ADDRS) {
      if (ttl == 0) lumo_set_risk(m, flow, R_MINOR_ISSUES, "DNS Record with zero TTL");
      if (obsolete_type(type)) set_risk_fmt(m, flow, R_DNS_SUSPICIOUS_TRAFFIC, 128, "Obsolete DNS record type: %d", type);
      st.rsp_type = type;
      if (!p.has(rdata, rdlen)) return;
      PayloadView value = p.sub(rdata, rdlen);
      if ((type == 1 && rdlen == 4) || (type == 28 && rdlen == 16)) {
        store_address(m, flow, value, ttl, type == 28, matched, dns_proto);
      } else if (type == 12 && !st.ptr_name[0]) {
        size_t at = rdata, n;
        uint8_t bad = 0;
        char name[256];
        // A failed parse leaves the name empty, so a later PTR record may still fill ptr_name.
        parse_name(p, at, name, sizeof(name), n, true, bad);
        lumo_snprintf(st.ptr_name, sizeof(st.ptr_name), "%s", name);
      }
    } else if (!p.has(rdata, rdlen)) {
      return;
    }
    off = rdata + rdlen;
  }
  for (uint16_t i = 0; i < h.ns; i++) {
    if (!skip_name(p, off) || !p.has(off, 10)) return;
    off += 10u + p.be16(off + 8);
  }
  for (uint16_t i = 0; i < h.ar; i++) {
    if (!skip_name(p, off) || !p.has(off, 10)) return;
    const uint16_t rdlen = p.be16(off + 8);
    if (p.be16(off) == 41) {
      st.edns_udp_size = p.be16(off + 2);
      PayloadView opt = p.sub(off + 10, rdlen);
      const uint16_t code = opt.be16(0), len = opt.be16(2);
      if (opt.has(0, 4) && code == 3 && len > 6 && opt.eq_at(4, "gpdns-")) {
        // Up to three bytes after the prefix are copied. An option length of 9 gives 3 and 8 gives
        // 2. sub clips further when fewer bytes are present.
        PayloadView site = opt.sub(10, len - 6 < 3 ? len - 6 : 3);
        memcpy(st.nsid_site, site.data(), site.size());
      }
    }
    off += 10u + rdlen;
  }
}

// One message, header at offset 0. False when the dissector excluded itself.
bool process_message(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p, bool udp) {
  lumo_dns_flow_state &st = flow->protocols.dns;
  if (!p.has(0, 12)) return true;
  const Header h{p.be16(0), p.be16(2), p.be16(4), p.be16(6), p.be16(8), p.be16(10)};
  const uint16_t sport = source_port(m), dport = dest_port(m);
  bool valid = true, empty_reply = false;
  // For a query, each count must be at most 75 and at least one must be nonzero. A query with flag
  // bits in 0xFCF0 that also carries answers or authority records is invalid, unless it matches
  // the update or inverse masks.
  if (!h.response()) {
    if (h.an > kMaxCount || h.ns > kMaxCount || h.ar > kMaxCount || h.qd > kMaxCount) valid = false;
    if (!h.qd && !h.an && !h.ns && !h.ar) valid = false;
    const bool update = (h.flags & 0x2800) == 0x2800, inverse = (h.flags & 0xFCFF) == 0x0800;
    if ((h.flags & 0xFCF0) && !update && !inverse && (h.an || h.ns)) valid = false;
  } else {
    if (h.an > kMaxCount || h.ns > kMaxCount || h.ar > kMaxCount) valid = false;
    // On mDNS ports a reply must have exactly zero questions. Elsewhere, only a bare 12-byte reply
    // with all counts zero passes, as an empty reply.
    if (valid && (h.qd == 0 || h.qd > kMaxCount)) {
      if (sport == 5353 || dport == 5353)
        valid = h.qd == 0;
      else if (p.size() == 12 && !h.qd && !h.an && !h.ns && !h.ar)
        empty_reply = true;
      else
        valid = false;
    }
  }
  // Invalid headers during extra dissection only raise a risk. Before that they exclude DNS, and
  // the false return stops the TCP message loop.
  if (!valid) {
    if (flow->extra_dissection) {
      lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid DNS Header");
      return true;
    }
    exclude(m, flow, P_DNS);
    return false;
  }

  const uint16_t proto = dns_protocol_by_port(sport, dport);
  uint16_t matched = 0;
  if (!empty_reply) {
    char name[256];
    size_t len = 0;
    if (h.qd || h.an) {
      size_t off = 12;
      uint8_t bad = 0;
      // mDNS names keep every character, so they raise no invalid-character risk.
      bool clean = parse_name(p, off, name, sizeof(name), len, proto == P_MDNS, bad);
      // The reply repeats the query's name: set (and allocate) it only when
      // it changed. The name is already in the form it would be stored in.
      if (len && (!flow->host_name || strcmp(flow->host_name, name) != 0))
        lumo_flow_set_host_name(flow, name, len, proto == P_MDNS ? 1 : 7);
      if (!clean && len) {
        if (bad >= 0x20 && bad <= 0x7e)
          set_risk_fmt(m, flow, R_INVALID_CHARACTERS, 128, "Invalid printable char(s) [%c] detected in domain name",
                       bad);
        else
          set_risk_fmt(m, flow, R_INVALID_CHARACTERS, 128,
                       "Invalid non printable char(s) [0x%02X] detected in domain name", bad);
      }
    }
    if (len) {
      const char *dot = strchr(name, '.');
      // For example, a 49-character first label under ".example.com" raises the risk. The same
      // label under ".cloudfront.net" is spared, as are reverse-lookup names.
      if (dot && !strstr(name, ".in-addr.") && dot - name > 48 && proto != P_MDNS) {
        bool spared = false;
        for (const char *zone : kLongNameZones) spared = spared || lumo_has_suffix(name, zone);
        if (!spared) lumo_set_risk(m, flow, R_DNS_SUSPICIOUS_TRAFFIC, "Long DNS host name");
      }
      // Once a master protocol is set, only the DGA check runs. Otherwise the host is matched to a
      // subprotocol, and that result feeds matched.
      if (flow->master_protocol) {
        lumo_check_dga_name(m, flow, name, 1, 0, flow->app_protocol != 0);
      } else {
        int s = lumo_match_host_subprotocol(m, flow, name, static_cast<uint32_t>(len), nullptr, proto,
                                            m->cfg.dns_subclassification);
        matched = static_cast<uint16_t>(s > 0 ? s : 0);
        lumo_check_dga_name(m, flow, name, 1, 0, matched != 0);
      }
    }
    st.transaction_id = h.id;
    if (!h.response()) {
      // Bit 1 is set by a query and cleared by a reply. arm_extra_dissection and
      // dns_extra_dissection both read it.
      st.dns_flags |= 1;
      walk_questions(m, flow, p, h);
    } else {
      st.num_queries = static_cast<uint8_t>(h.qd);
      // Each count is at most 75 here, so the sum of at most 225 fits in the uint8_t.
      st.num_answers = static_cast<uint8_t>(h.an + h.ns + h.ar);
      st.reply_code = h.flags & 0x0F;
      st.dns_flags &= static_cast<uint8_t>(~1);
      // For example, code 3 gives "DNS Error Code NXDOMAIN" and code 12 gives "DNS Error Code 12".
      if (st.reply_code) {
        const uint8_t rc = st.reply_code;
        if (rc < sizeof(kRcodeNames) / sizeof(kRcodeNames[0]) && kRcodeNames[rc])
          set_risk_info_joined(m, flow, R_ERROR_CODE_DETECTED, 32, {"DNS Error Code ", text_piece(kRcodeNames[rc])});
        else
          set_risk_info(m, flow, R_ERROR_CODE_DETECTED, 32, "DNS Error Code %u", rc);
      } else if (lumo_flow_risk_is_set(flow, R_SUSPICIOUS_DGA_DOMAIN)) {
        lumo_set_risk(m, flow, R_RISKY_DOMAIN, "DGA Name Query with no Error Code");
      }
      // The questions are walked again only to find where the records begin. An offset of 0 skips
      // the record walk.
      size_t off = walk_questions(m, flow, p, h);
      if (off) walk_response(m, flow, p, h, off, matched, proto);
    }
  } else {
    st.transaction_id = h.id;
    st.num_queries = st.num_answers = st.reply_code = 0;
    st.dns_flags &= static_cast<uint8_t>(~1);
  }

  // For example, a 1400-byte UDP reply raises the risk when the recorded EDNS size is 1232, but
  // not when it is 4096.
  if (proto == P_DNS && udp && p.size() > 512 && p.size() > st.edns_udp_size)
    set_risk_info(m, flow, R_DNS_LARGE_PACKET, 48, "%u Bytes DNS Packet", static_cast<unsigned>(p.size()));

  // Only the first classification sets the protocols. With subclassification, the matched host
  // protocol sits over the port-derived one.
  if (!flow->app_protocol) {
    if (m->cfg.dns_subclassification)
      classify(m, flow, matched ? matched : proto, proto);
    else
      classify(m, flow, proto);
  }
  flow->category = 14;
  flow->breed = 2;
  // Only UDP arms here. The TCP path arms after its loop in dns_tcp_process.
  if (udp) arm_extra_dissection(m, flow);
  check_fragments(m, flow);
  return true;
}

// Splits the payload into length-prefixed messages and reassembles one cut
// by the segment end. -1 for a length no message can have, a message over
// 65535 bytes in flight, or no memory.
int dns_tcp_process(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const int dir = packet_direction(m);
  lumo_dns_tcp_buffers *b = flow->naming.dns_tcp;
  if (b && b->length[dir]) {
    if (!append(b, dir, p)) {
      release_direction(b, dir);
      return -1;
    }
    while (b->length[dir] >= 2) {
      PayloadView held(b->data[dir], b->length[dir]);
      if (!b->expected[dir]) {
        uint16_t len = held.be16(0);
        // A message under 12 bytes cannot hold a header. 65533 plus the 2-byte prefix is exactly
        // the buffer cap.
        if (len < 12 || len > 65533) {
          release_direction(b, dir);
          return -1;
        }
        b->expected[dir] = len;
      }
      const size_t whole = static_cast<size_t>(b->expected[dir]) + 2;
      if (held.size() < whole) break;
      bool go_on = process_message(m, flow, held.sub(2, b->expected[dir]), false);
      if (!go_on) return 0;
      // For example, 100 held bytes with a 60-byte whole message move the remaining 40 to the
      // front.
      memmove(b->data[dir], b->data[dir] + whole, held.size() - whole);
      b->length[dir] = static_cast<uint16_t>(held.size() - whole);
      b->expected[dir] = 0;
    }
  } else {
    size_t off = 0;
    while (p.has(off, 2)) {
      uint16_t len = p.be16(off);
      if (len < 12 || len > 65533) return -1;
      if (!p.has(off + 2, len)) break;
      if (!process_message(m, flow, p.sub(off + 2, len), false)) return 0;
      off += 2u + len;
    }
    // For example, a 50-byte payload with one 30-byte framed message stores the last 20 bytes. A
    // lone trailing length byte is stored too.
    if (off < p.size()) {
      if (!b) {
        b = flow->naming.dns_tcp = static_cast<lumo_dns_tcp_buffers *>(lumo_calloc(1, sizeof(lumo_dns_tcp_buffers)));
        if (!b) return -1;
      }
      if (!append(b, dir, p.sub(off))) {
        release_direction(b, dir);
        return -1;
      }
    }
  }
  if (flow->app_protocol && flow->app_protocol != P_LLMNR) arm_extra_dissection(m, flow);
  return 0;
}

// The handover calls this for later packets. A result of 1 keeps it going and 0 ends it. It keeps
// going while the last message was a query or a reply with no records. A TCP error stops it at
// once.
int dns_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  if (pkt.payload_length && !pkt.is_retransmission) {
    if (pkt.udp_header) {
      PayloadView p = PayloadView::of_packet(m);
      if (p.size() >= 12) process_message(m, flow, p, true);
    } else if (dns_tcp_process(m, flow) < 0) {
      return 0;
    }
  }
  if (flow->protocols.dns.dns_flags & 1) return 1;
  return flow->protocols.dns.num_answers == 0 ? 1 : 0;
}

int search_dns_tcp_udp_internal(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  const PayloadView p = PayloadView::of_packet(m);
  const uint16_t sport = source_port(m), dport = dest_port(m);
  // A packet to the mDNS or LLMNR port that is not sent to its group address, and whose flags and
  // question count are both nonzero, excludes DNS.
  if (pkt.udp_header && (dport == 5353 || dport == 5355)) {
    static const uint8_t mdns4[4] = {224, 0, 0, 251}, llmnr4[4] = {224, 0, 0, 252};
    static const uint8_t mdns6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
    static const uint8_t llmnr6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};
    bool group = dport == 5353 ? packet_dst_is(m, mdns4, mdns6) : packet_dst_is(m, llmnr4, llmnr6);
    if (!group && p.size() > 5 && p.be16(2) && p.be16(4)) {
      exclude(m, flow, P_DNS);
      return 0;
    }
  }
  auto named = [](uint16_t port) { return port == 53 || port == 5353 || port == 5355; };
  if (!named(sport) && !named(dport)) {
    // A positive custom port must match one end. Zero admits any UDP flow whose destination is not
    // multicast or broadcast. A negative value admits nothing.
    const int custom = m->cfg.dns_custom_port;
    bool ok;
    if (custom > 0)
      ok = sport == custom || dport == custom;
    else if (custom == 0)
      ok = pkt.udp_header && !lumo_flow_dst_is_multicast_or_broadcast(flow);
    else
      ok = false;
    if (!ok) {
      exclude(m, flow, P_DNS);
      return 0;
    }
  }
  // TCP always returns 1, and a -1 from the splitter excludes DNS.
  if (pkt.tcp_header) {
    if (dns_tcp_process(m, flow) < 0) exclude(m, flow, P_DNS);
    return 1;
  }
  if (p.size() < 12) {
    exclude(m, flow, P_DNS);
    return 0;
  }
  process_message(m, flow, p, true);
  return 1;
}

void search_dns(lumo_detection_module *m, lumo_flow_struct *flow) { search_dns_tcp_udp_internal(m, flow); }

}  // namespace

// This wraps parse_name for callers outside this file. Both output pointers may be null, and
// *offset advances as in parse_name.
bool lumo_dns_parse_name(const uint8_t *msg, size_t length, size_t *offset, char *buffer, size_t size,
                         size_t *out_length, bool accept_all, uint8_t *first_bad) {
  size_t n = 0;
  uint8_t bad = 0;
  bool ok = parse_name(PayloadView(msg, length), *offset, buffer, size, n, accept_all, bad);
  if (out_length) *out_length = n;
  if (first_bad) *first_bad = bad;
  return ok;
}

void lumo_dns_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DNS", m, search_dns,
                          LUMO_SEL_TCP_OR_UDP | LUMO_SEL_PAYLOAD | LUMO_SEL_NO_RETRANSMISSION | LUMO_SEL_IPV4_OR_IPV6,
                          1, P_DNS);
}

// The pointer is nulled, so a second call returns early.
void lumo_naming_release_flow(lumo_flow_struct *flow) {
  lumo_dns_tcp_buffers *b = flow->naming.dns_tcp;
  if (!b) return;
  release_direction(b, 0);
  release_direction(b, 1);
  lumo_free(b);
  flow->naming.dns_tcp = nullptr;
}
