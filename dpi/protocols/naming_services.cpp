// Services that hand out names, addresses, credentials and files: NAT-PMP,
// NetBIOS (name, datagram and session services), NFS (ONC RPC calls to NFS,
// mount and portmap), PFCP, RADIUS, TFTP and Whois-DAS. Each reads the
// payload only through the bounds-checked view.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "dissector.h"
#include "engine_links.h"
#include "naming.h"

using namespace lumo_dissect;
using namespace lumo_naming;

namespace {

// ---- NAT-PMP ------------------------------------------------------------------

bool natpmp_header_ok(const PayloadView &p) {
  // Both search_natpmp and natpmp_extra_dissection use this check. Version byte 0 must be zero.
  // Opcode 0 must be exactly 2 bytes, requests 1 and 2 must be 12 bytes with a zero reserved
  // field, and response 128 must be 12 bytes, 129 and 130 16 bytes, each with a result code under
  // 6.
  if (p.size() < 2 || p.u8(0) != 0) return false;
  switch (p.u8(1)) {
    case 0:
      return p.size() == 2;
    case 1:
    case 2:
      return p.size() == 12 && p.be16(2) == 0;
    case 128:
      return p.size() == 12 && p.be16(2) < 6;
    case 129:
    case 130:
      return p.size() == 16 && p.be16(2) < 6;
    default:
      return false;
  }
}

// Returns 0 when the header is malformed, which search_natpmp takes as the end of the follow-up.
// Otherwise it fills the flow state and returns 1, raising a risk for inconsistent fields without
// stopping.
int natpmp_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  lumo_natpmp_flow_state &nat = flow->protocols.natpmp;
  if (!natpmp_header_ok(p)) {
    lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid NATPMP Header");
    return 0;
  }
  switch (p.u8(1)) {
    case 128:
      nat.result = p.be16(2);
      // The address at bytes 8 to 11 is copied raw; the 12-byte size check guarantees it is there.
      memcpy(&nat.external_address, p.sub(8, 4).data(), 4);
      if (nat.result && nat.external_address)
        lumo_set_risk(m, flow, R_MALFORMED_PACKET,
                      "Address Response: Result code indicates an error, but External IPv4 Address is set");
      break;
    case 129:
    case 130:
      nat.internal_port = p.be16(8);
      nat.external_port = p.be16(10);
      if (!nat.internal_port || !nat.external_port)
        lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Port Mapping Response: Internal/External port must not 0");
      break;
    case 1:
    case 2:
      nat.internal_port = p.be16(4);
      nat.external_port = p.be16(6);
      if (!nat.internal_port)
        lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Request Port Mapping: Internal port must not 0");
      break;
    default:
      break;
  }
  return 1;
}

void search_natpmp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (!natpmp_header_ok(p)) {
    exclude(m, flow, P_NATPMP);
    return;
  }
  // Off port 5351 a valid packet only waits: it is classified from the third payload packet on,
  // and opcode 0 is never classified. Returning without excluding leaves later packets free to
  // match.
  if ((flow->payload_packets < 3 || p.u8(1) == 0) && !port_is(m, 5351)) return;
  classify(m, flow, P_NATPMP);
  if (!flow->extra_dissection) hand_over(flow, natpmp_extra_dissection, 5);
  // The hook also runs on the current packet at once. If that packet is malformed and the hook was
  // installed here, it is removed again.
  if (!natpmp_extra_dissection(m, flow) && flow->extra_dissection == natpmp_extra_dissection)
    flow->extra_dissection = nullptr;
}

// ---- NetBIOS ------------------------------------------------------------------

// The first-level encoded name whose length byte is at 'at': 32 letters 'A'
// to 'P', two per character. Only a name that lies wholly in the payload is
// decoded; the result keeps printable characters, trailing blanks removed.
size_t netbios_name(const PayloadView &p, size_t at, char out[64]) {
  // Pairs outside 'A' to 'P' are skipped. "EO" gives (4 << 4) | 14 = 0x4E, which is 'N'. A cut
  // name yields an empty string and 0.
  size_t n = 0;
  PayloadView encoded;
  if (p.exact(at + 1, 32, encoded)) {
    for (size_t i = 0; i + 1 < encoded.size() && n < 63; i += 2) {
      uint8_t hi = encoded.u8(i), lo = encoded.u8(i + 1);
      if (hi < 'A' || hi > 'P' || lo < 'A' || lo > 'P') continue;
      char c = static_cast<char>((hi - 'A') << 4 | (lo - 'A'));
      if (c >= 32 && c <= 126) out[n++] = c;
    }
  }
  while (n && out[n - 1] == ' ') n--;
  out[n] = '\0';
  return n;
}

// Flags are read at 2, the four record counts at 4 to 11 and the first name's length byte at 12.
// Each test below accepts one header shape.
bool netbios_name_service_ok(const PayloadView &p) {
  const uint16_t f = p.be16(2), qd = p.be16(4), an = p.be16(6), ns = p.be16(8), ar = p.be16(10);
  const size_t len = p.size(), n = p.u8(12);
  if (f == 0x0000 && qd == 1 && !an && !ns && !ar) return true;
  if ((f & 0x8710) == 0x0010 && qd == 1 && !an && !ns) return true;
  if (p.u8(2) == 0x80 && qd == 1 && !an && !ns && ar == 1) return true;
  if (f == 0x4000 && qd == 1 && !an && !ns && ar == 1) return true;
  if ((f == 0x2900 || f == 0x2910) && qd == 1 && !an && !ns && ar == 1) return true;
  if (f == 0x0110 && qd == 1 && !an && !ns && !ar) return true;
  if ((f == 0x8400 || f == 0x8500 || f == 0xAD86) && !qd && an == 1 && !ns && !ar) return true;
  if (f < 0x0800 && qd == 1 && !an && !ns && !ar) {
    // Twelve header bytes, the length byte, n name bytes, a zero terminator and two 16-bit fields
    // give exactly n + 18 bytes.
    return len == n + 18 && p.has(13 + n, 5) && p.u8(13 + n) == 0 && p.be16(14 + n) == 0x0020 &&
           p.be16(16 + n) == 0x0001;
  }
  if ((f & 0xF800) == 0x8000 && !qd && n + 17 < len && p.u8(13 + n) == 0 && p.be16(16 + n) == 0x0001) {
    const uint16_t type = p.be16(14 + n);
    if (an == 1 && !ns && !ar) return type == 0x0020;
    if (!an && ns == 1 && ar == 1) return type == 0x0002;
    if (!an && !ns && !ar) return type == 0x000A;
  }
  return false;
}

void search_netbios(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const lumo_packet_struct &pkt = m->packet;
  const uint16_t dport = dest_port(m);
  uint16_t app = P_NETBIOS, master = 0;
  bool ok = false;
  // The service is chosen by transport and destination port: the name service is UDP 137,
  // datagrams are UDP 138 and sessions are TCP 139.
  if (pkt.udp_header && dport == 137) {
    ok = p.size() > 49 && netbios_name_service_ok(p);
  } else if (pkt.udp_header && dport == 138) {
    // A datagram's length field at 10 plus its 14-byte header must equal the payload, and the
    // source address at 4 must equal the IPv4 header's source bytes, so IPv6 packets never pass.
    ok = p.size() > 13 && p.size() == static_cast<size_t>(p.be16(10)) + 14 && pkt.ipv4_header && p.u8(0) >= 0x10 &&
         p.u8(0) <= 0x16 && p.eq_at(4, pkt.ipv4_header + 12, 4);
    // Datagrams whose length field exceeds 82 are classified as SMBv1 with NetBIOS as master.
    if (ok && p.be16(10) > 82) app = P_SMBV1, master = P_NETBIOS;
  } else if (pkt.tcp_header && dport == 139) {
    ok = p.size() == 72 && p.be16(0) == 0x8100 && p.be16(2) == 0x0044;
  }
  if (!ok) {
    exclude(m, flow, P_NETBIOS);
    return;
  }
  char name[64];
  // The name's length byte is taken at 12 when that byte is 0x20, else at 14.
  size_t n = netbios_name(p, p.u8(12) == 0x20 ? 12 : 14, name);
  if (n) {
    lumo_flow_set_host_name(flow, name, n, 7);
    if (flow->host_name) check_dga_name(m, flow, flow->host_name);
  }
  classify(m, flow, app, master);
}

// ---- NFS ----------------------------------------------------------------------

void search_nfs(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  PayloadView rpc;
  if (m->packet.tcp_header) {
    // Over TCP, a record marker with its top bit set must give the rest of the payload as its
    // length, and the RPC message starts after those 4 bytes. Over UDP the whole payload is the
    // message. Otherwise rpc stays empty and the size test below fails.
    if (p.size() >= 44 && p.be32(0) == 0x80000000u + static_cast<uint32_t>(p.size() - 4)) rpc = p.sub(4);
  } else if (p.size() >= 40) {
    rpc = p;
  }
  const uint32_t program = rpc.be32(12);
  // This is an RPC call (type 0, RPC version 2) to one of the three programs, with a program
  // version at offset 16 of at most 4.
  if (rpc.size() >= 20 && rpc.be32(4) == 0 && rpc.be32(8) == 2 &&
      (program == 100003 || program == 100005 || program == 100000) && rpc.be32(16) <= 4) {
    classify(m, flow, P_NFS);
    return;
  }
  exclude(m, flow, P_NFS);
}

// ---- PFCP ---------------------------------------------------------------------

void search_pfcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // Either port must be 8805. The low nibble of byte 0 must be 1, the message type at 1 at most
  // 57, and the length at 2 must count every byte after the first four.
  if (port_is(m, 8805) && p.size() > 12 && (p.u8(0) & 0x0F) == 1 && p.u8(1) <= 57 &&
      p.size() == static_cast<size_t>(p.be16(2)) + 4) {
    classify(m, flow, P_PFCP);
    return;
  }
  exclude(m, flow, P_PFCP);
}

// ---- RADIUS -------------------------------------------------------------------

void search_radius(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  auto radius_port = [](uint16_t port) { return port == 1812 || port == 1813 || port == 18013; };
  // Off these ports the flow is no RADIUS; on them a few packets may pass
  // before one matches.
  if (!radius_port(dest_port(m)) && !radius_port(source_port(m))) {
    exclude(m, flow, P_RADIUS);
    return;
  }
  if (p.size() < 20 || p.size() > 4096) {
    exclude(m, flow, P_RADIUS);
    return;
  }
  // Codes 1 to 13 with a length field equal to the payload size classify. Anything else on these
  // ports is excluded only once more than three payload packets have passed.
  if (p.u8(0) >= 1 && p.u8(0) <= 13 && p.be16(2) == p.size()) {
    classify(m, flow, P_RADIUS);
    return;
  }
  if (flow->payload_packets > 3) exclude(m, flow, P_RADIUS);
}

// ---- TFTP ---------------------------------------------------------------------

// The zero-terminated string at off: its length, or -1 when it is empty or
// not ended before the end of the payload.
long cstring_at(const PayloadView &p, size_t off) {
  // At off, "ab\0" gives 2, while an immediate zero or a string with no terminator gives -1.
  long end = p.find_byte(0, off);
  if (end < 0 || static_cast<size_t>(end) == off) return -1;
  return end - static_cast<long>(off);
}

// Option pairs from off to exactly the end, with non-empty values; each
// option of the transfer-size, block-size, timeout and window-size extensions
// at most once.
bool tftp_options_ok(const PayloadView &p, size_t off) {
  // Names are matched without regard to case, and an unknown or repeated name fails. For example,
  // "tsize\0" followed by "0\0" moves off by 5 + 1 + 2 = 8. The pairs must end exactly at the
  // payload's end.
  static const char *const kOptions[] = {"blksize", "tsize", "timeout", "windowsize"};
  bool seen[4] = {};
  while (off < p.size()) {
    long name = cstring_at(p, off);
    if (name < 0) return false;
    long value = cstring_at(p, off + static_cast<size_t>(name) + 1);
    if (value < 0) return false;
    int known = -1;
    for (int i = 0; i < 4; i++)
      if (static_cast<size_t>(name) == strlen(kOptions[i]) && p.eq_at_nocase(off, kOptions[i])) known = i;
    if (known < 0 || seen[known]) return false;
    seen[known] = true;
    off += static_cast<size_t>(name + value) + 2;
  }
  return off == p.size();
}

void tftp_count(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_naming_flow_state &n = flow->naming;
  // Counted packets raise the tally up to 3, and each one after that classifies: the fourth
  // counted packet is the first to classify.
  if (n.tftp_sequence_packets >= 3)
    classify(m, flow, P_TFTP);
  else
    n.tftp_sequence_packets++;
}

void search_tftp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  lumo_naming_flow_state &n = flow->naming;
  if (p.size() < 4 || p.u8(0) != 0) {
    exclude(m, flow, P_TFTP);
    return;
  }
  const uint8_t op = p.u8(1);
  switch (op) {
    case 3: {
      if (p.size() <= 4) break;
      // The last block is stored even when it does not follow on. A successor counts, with 65535
      // wrapping to 0, and so does a repeat of a nonzero block. A DATA packet that fails both
      // tests returns without excluding.
      const uint16_t b = p.be16(2), prev = n.tftp_last_data_block;
      n.tftp_last_data_block = b;
      if (b == static_cast<uint16_t>(prev + 1) || (prev && b == prev)) tftp_count(m, flow);
      return;
    }
    case 4: {
      if (p.size() != 4) break;
      const uint16_t b = p.be16(2), prev = n.tftp_last_ack_block;
      n.tftp_last_ack_block = b;
      // Unlike DATA, a repeat of block 0 also counts here.
      if (b == static_cast<uint16_t>(prev + 1) || b == prev) tftp_count(m, flow);
      return;
    }
    case 5:
      // An ERROR packet needs a code whose high byte is zero and whose low byte is at most 7, and
      // a zero as its last byte.
      if (p.size() <= 4 || p.u8(p.size() - 1) != 0 || p.u8(2) != 0 || p.u8(3) > 7) break;
      tftp_count(m, flow);
      return;
    case 6:
      // A well-formed option acknowledgement classifies at once and still counts toward the
      // sequence.
      if (!tftp_options_ok(p, 2)) break;
      classify(m, flow, P_TFTP);
      tftp_count(m, flow);
      return;
    case 1:
    case 2: {
      // A request needs a non-empty printable file name, a mode of "netascii", "octet" or "mail"
      // in any case, and only well-formed options after the mode. The stored name is cut to the
      // buffer size minus one.
      if (p.u8(p.size() - 1) != 0) break;
      long name = cstring_at(p, 2);
      if (name < 0 || !lumo_is_printable_buffer(p.sub(2, static_cast<size_t>(name)).data(), static_cast<size_t>(name)))
        break;
      const size_t mode_at = 2 + static_cast<size_t>(name) + 1;
      long mode = cstring_at(p, mode_at);
      if (mode < 0) break;
      bool known = false;
      for (const char *m_name : {"netascii", "octet", "mail"})
        known = known || (static_cast<size_t>(mode) == strlen(m_name) && p.eq_at_nocase(mode_at, m_name));
      if (!known || !tftp_options_ok(p, mode_at + static_cast<size_t>(mode) + 1)) break;
      char *file = flow->protocols.tftp.filename;
      const size_t keep = std::min(static_cast<size_t>(name), sizeof(flow->protocols.tftp.filename) - 1);
      memcpy(file, p.sub(2, keep).data(), keep);
      file[keep] = '\0';
      classify(m, flow, P_TFTP);
      return;
    }
    default:
      break;
  }
  exclude(m, flow, P_TFTP);
}

// ---- Whois-DAS ----------------------------------------------------------------

void search_whois_das(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint16_t dport = dest_port(m);
  const bool ports = port_is(m, 43) || port_is(m, 4343);
  // Either port must be 43 or 4343. The payload must end in CRLF, and what precedes it must be a
  // valid host name without a zero byte.
  if (ports && p.size() > 2 && p.eq_at(p.size() - 2, "\r\n") &&
      lumo_is_valid_hostname(p.chars(), p.size() - 2) && memchr(p.data(), 0, p.size() - 2) == nullptr) {
    // The host name is stored only when the destination port is 43 or 4343.
    if (dport == 43 || dport == 4343) lumo_flow_set_host_name(flow, p.chars(), p.size() - 2, 7);
    classify(m, flow, P_WHOIS_DAS);
    return;
  }
  exclude(m, flow, P_WHOIS_DAS);
}

}  // namespace

void lumo_natpmp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("NAT-PMP", m, search_natpmp, kUdp, 1, P_NATPMP);
}
void lumo_netbios_dissector_init(lumo_detection_module *m) {
  // NetBIOS and NFS are tried over either transport, Whois-DAS over TCP only, and the rest over
  // UDP.
  lumo_register_dissector("NETBIOS", m, search_netbios, kTcpOrUdp, 1, P_NETBIOS);
}
void lumo_nfs_dissector_init(lumo_detection_module *m) { lumo_register_dissector("NFS", m, search_nfs, kTcpOrUdp, 1, P_NFS); }
void lumo_pfcp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("PFCP", m, search_pfcp, kUdp, 1, P_PFCP);
}
void lumo_radius_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Radius", m, search_radius, kUdp, 1, P_RADIUS);
}
void lumo_tftp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TFTP", m, search_tftp, kUdp, 1, P_TFTP);
}
void lumo_whois_das_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Whois-DA", m, search_whois_das, kTcp, 1, P_WHOIS_DAS);
}
