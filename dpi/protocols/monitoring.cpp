// Monitoring, telemetry and time services: NetFlow/IPFIX, sFlow, SNMP,
// Syslog, NTP, Roughtime, RIPE Atlas probes and RMCP. NTP and SNMP keep
// reading a few packets after classification to complete their metadata.
#include <arpa/inet.h>

#include <cstdio>

#include "dissector.h"
#include "netservices.h"

using namespace lumo_dissect;
using namespace lumo_netsvc;

namespace {

// ---- NetFlow / IPFIX ------------------------------------------------------------------

// The flowsets (v9) or sets (IPFIX) from off on, each a 16-bit id and a
// 16-bit length that counts its own header: every one must lie inside the
// packet. Fewer than four bytes left over are padding.
bool sets_inside(const PayloadView &p, size_t off) {
  // Each pass takes one set and moves off past it, so a 44-byte packet with off 20 and a set
  // length of 24 at 22 ends at 44 with nothing left and passes. A length under 4 is refused
  // because it cannot hold its own header, and this also keeps off moving so the loop ends. The
  // loop condition leaves at least 4 bytes, so p.size() - off cannot wrap below.
  while (p.size() - off >= 4) {
    const size_t len = p.be16(off + 2);
    if (len < 4 || len > p.size() - off) return false;
    off += len;
  }
  return true;
}

void search_netflow(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  // Datagrams of 23 bytes or fewer and versions above 10 are excluded before the header fields are
  // trusted.
  if (len <= 23 || p.be16(0) > 10) {
    exclude(m, flow, P_NETFLOW);
    return;
  }
  const uint16_t version = p.be16(0), count = p.be16(2);
  uint32_t when;
  // Versions 1, 5 and 7 have fixed-size records, so the payload length must match the count
  // exactly: version 5 with count 2 needs 48 * 2 + 24 = 120 bytes. Version 9 walks its flowsets
  // after a 20-byte header instead. For IPFIX (10) the field at 2 is the message length, which
  // must equal the payload size, and its sets start after 16 bytes.
  switch (version) {
    case 1:
    case 5:
    case 7:
    case 9: {
      bool ok = count >= 1 && count <= 30;
      if (version == 1) ok = ok && len == 48u * count + 16;
      if (version == 5) ok = ok && len == 48u * count + 24;
      if (version == 7) ok = ok && len == 52u * count + 24;
      if (version == 9) ok = ok && sets_inside(p, 20);
      if (!ok) {
        exclude(m, flow, P_NETFLOW);
        return;
      }
      // The export time is at offset 8 for versions 1 to 9 and at 4 for IPFIX. Version 1 with a
      // zero time is classified without the time test below.
      when = p.be32(8);
      if (version == 1 && when == 0) {
        classify(m, flow, P_NETFLOW);
        return;
      }
      break;
    }
    case 10:
      if (len != count || !sets_inside(p, 16)) {
        exclude(m, flow, P_NETFLOW);
        return;
      }
      when = p.be32(4);
      break;
    default:
      exclude(m, flow, P_NETFLOW);
      return;
  }
  // An export time from before 2000 or from the future is no proof either
  // way: the next datagram decides.
  if (when > 946684799u && when <= lumo_time_now()) classify(m, flow, P_NETFLOW);
}

// ---- NTP ------------------------------------------------------------------------------

void ntp_ref_id(lumo_detection_module *m, const PayloadView &p, uint8_t stratum, char (&out)[20]) {
  if (stratum <= 1) {
    size_t n = 0;
    while (n < 4 && p.u8(12 + n)) {
      out[n] = static_cast<char>(p.u8(12 + n));
      n++;
    }
    out[n] = '\0';
  } else if (m->packet.ipv4_header) {
    snprintf(out, sizeof(out), "%u.%u.%u.%u", p.u8(12), p.u8(13), p.u8(14), p.u8(15));
  } else {
    // Over IPv6 the field is a hash of the address: hex, not raw bytes.
    snprintf(out, sizeof(out), "%02x:%02x:%02x:%02x", p.u8(12), p.u8(13), p.u8(14), p.u8(15));
  }
}

// The 8 bytes are copied as they lie in the packet, with no byte-order conversion; the result is 0
// when fewer than 8 bytes follow off.
uint64_t wire64(const PayloadView &p, size_t off) {
  uint64_t v = 0;
  PayloadView field;
  if (p.exact(off, 8, field)) memcpy(&v, field.data(), 8);
  return v;
}

// A 16.16 fixed-point value: 0x00018000 is 98304 / 65536 = 1.5.
float fixed_16_16(uint32_t v) { return static_cast<float>(v) / 65536.0f; }

// Runs on the first packets and again from lumo_ntp_extra_dissection after the hand-over. Either
// port must be 123 and the packet must hold the 48-byte header.
void search_ntp(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  if (!port_is(m, 123) || p.size() < 48) {
    exclude(m, flow, P_NTP);
    return;
  }
  // The version is bits 3 to 5 of byte 0: 0x23 gives version 4, mode 3 and leap indicator 0.
  const uint8_t version = (p.u8(0) >> 3) & 7, stratum = p.u8(1);
  lumo_ntp_flow_meta &ntp = flow->protocols.ntp;
  // The slot is clamped to 0 or 1 before it indexes header. Once a full parse sets it to 1, every
  // later packet writes header[1].
  const uint8_t slot = ntp.slot > 1 ? 1 : ntp.slot;
  // Version 2 is classified at once, without the version and stratum range test and without the
  // hand-over.
  if (version == 2) {
    if (m->cfg.ntp_metadata) ntp.header[slot].version = 2;
    classify(m, flow, P_NTP);
    return;
  }
  if (version > 4 || stratum > 16) {
    exclude(m, flow, P_NTP);
    return;
  }
  // The hand-over happens only inside this branch, so with ntp_metadata off the flow is classified
  // on its first packet and not read again.
  if (m->cfg.ntp_metadata) {
    lumo_ntp_header_meta &h = ntp.header[slot];
    h.leap_indicator = p.u8(0) >> 6;
    h.version = version;
    h.mode = p.u8(0) & 7;
    h.stratum = stratum;
    h.poll = static_cast<int8_t>(p.u8(2));
    h.precision = static_cast<int8_t>(p.u8(3));
    h.root_delay = fixed_16_16(p.be32(4));
    h.root_dispersion = fixed_16_16(p.be32(8));
    ntp_ref_id(m, p, stratum, h.ref_id);
    h.ref_time = wire64(p, 16);
    h.org_time = wire64(p, 24);
    h.rec_time = wire64(p, 32);
    h.trans_time = wire64(p, 40);
    ntp.slot = 1;
    hand_over(flow, lumo_ntp_extra_dissection, 1);
  }
  classify(m, flow, P_NTP);
}

// ---- RIPE Atlas, RMCP -----------------------------------------------------------------

void search_ripe_atlas(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  // Only a payload of exactly 25 bytes that starts with the marker matches.
  match_or_exclude(m, flow, P_RIPE_ATLAS, p.size() == 25 && p.starts_with("MGLNND"));
}

void search_rmcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  const uint8_t b3 = p.u8(3);
  // Byte 3 must give 6 once its top bit and lowest bit are masked off, so 0x07 and 0x86 pass. With
  // the top bit set, byte 2 must not be 0xff.
  match_or_exclude(m, flow, P_RMCP,
                   p.size() >= 4 && p.u8(0) == 6 && p.u8(1) == 0 && !((b3 & 0x80) && p.u8(2) == 0xff) &&
                       (b3 & 0x7e) == 6);
}

// ---- Roughtime ------------------------------------------------------------------------

bool roughtime_tag(uint32_t tag) {
  // The 22 entries are compared as raw 4-byte values in memory order, the same way tags are read
  // from the payload, so neither side needs a byte-order conversion. The count of 22 matches the
  // upper bound on tags in search_roughtime.
  static const char kTags[][4] = {{'P', 'A', 'D', 0},    {'S', 'I', 'G', 0},    {'V', 'E', 'R', 0},
                                  {'D', 'U', 'T', '1'},  {'N', 'O', 'N', 'C'},  {'D', 'E', 'L', 'E'},
                                  {'P', 'A', 'T', 'H'},  {'D', 'T', 'A', 'I'},  {'R', 'A', 'D', 'I'},
                                  {'P', 'U', 'B', 'K'},  {'L', 'E', 'A', 'P'},  {'M', 'I', 'D', 'P'},
                                  {'S', 'R', 'E', 'P'},  {'M', 'I', 'N', 'T'},  {'R', 'O', 'O', 'T'},
                                  {'C', 'E', 'R', 'T'},  {'M', 'A', 'X', 'T'},  {'I', 'N', 'D', 'X'},
                                  {'P', 'A', 'D', '\xff'}, {'S', 'I', 'G', '\xff'}, {'V', 'E', 'R', '\xff'},
                                  {'z', 'z', 'z', 'z'}};
  for (const char *t : kTags) {
    uint32_t v;
    memcpy(&v, t, 4);
    if (v == tag) return true;
  }
  return false;
}

void search_roughtime(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  // len and tags are 64-bit, so 8 * tags and 4 * tags plus a 32-bit offset cannot wrap whatever
  // the payload holds.
  const uint64_t len = p.size();
  const uint64_t tags = p.le32(0);
  // The payload is a count N, then N - 1 offsets at 4, then N tags from 4N. The length test 8N
  // covers all of these: with N = 2 the count is at 0, one offset at 4, and tags at 8 and 12, so
  // at least 16 bytes are needed.
  bool ok = len >= 4 && tags >= 1 && tags <= 22 && len >= 8 * tags;
  // With more than one tag, the payload must also reach 4N plus the last offset, which is read at
  // 4N - 4.
  if (ok && tags > 1) ok = len >= 4 * tags + p.le32(4 * tags - 4);
  for (uint64_t i = 0; ok && i < tags; i++) {
    // Tags are compared as the bytes lie, like the table above.
    uint32_t tag;
    PayloadView field;
    ok = p.exact(4 * tags + 4 * i, 4, field);
    if (ok) {
      memcpy(&tag, field.data(), 4);
      ok = roughtime_tag(tag);
    }
  }
  match_or_exclude(m, flow, P_ROUGHTIME, ok);
}

// ---- sFlow ----------------------------------------------------------------------------

void search_sflow(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  // The version at 0 must be 5 and the agent address type at 4 must be 1 or 2. A packet that
  // passes is classified only from the second payload packet on, so the first one neither
  // classifies nor excludes.
  const uint32_t agent = p.be32(4);
  if (p.size() <= 23 || p.be32(0) != 5 || (agent != 1 && agent != 2)) {
    exclude(m, flow, P_SFLOW);
    return;
  }
  if (flow->payload_packets > 1) classify(m, flow, P_SFLOW);
}

// ---- SNMP -----------------------------------------------------------------------------

// A BER length at off: its value and the offset just past it; false when it
// does not fit in the payload.
bool ber_length(const PayloadView &p, size_t off, size_t &value, size_t &next) {
  // On success, value is the decoded length and next is the offset after its bytes. A short-form
  // byte 0x2c at off gives value 44 and next = off + 1. The function fails on a decode error, on
  // zero bytes used, or when the length bytes run past the payload.
  if (off >= p.size()) return false;
  uint32_t used = 0;
  const int64_t v = lumo_ber_decode_length(p.data() + off, p.size() - off, &used);
  if (v < 0 || used == 0) return false;
  value = static_cast<size_t>(v);
  next = off + used;
  return next <= p.size();
}

// Runs first and then again as the extra dissection. Either port must be 161 or 162, and the outer
// SEQUENCE must cover exactly the rest: in a 40-byte packet, length byte 0x26 at 1 gives seq_len
// 38 and after_seq 2, which sum to 40.
void search_snmp(lumo_detection_module *m, lumo_flow_struct *flow) {
  PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const bool ports = port_is(m, 161) || port_is(m, 162);
  size_t seq_len = 0, after_seq = 0;
  if (!ports || len <= 16 || p.u8(0) != 0x30 || !ber_length(p, 1, seq_len, after_seq) || seq_len <= 2 ||
      seq_len + after_seq != len) {
    exclude(m, flow, P_SNMP);
    return;
  }
  // after_seq = B + 1: the version's tag, its length, then its value.
  const size_t version_at = after_seq + 2;
  const uint8_t version = p.u8(version_at);
  if (version_at >= len || (version != 0 && version != 1 && version != 3)) {
    exclude(m, flow, P_SNMP);
    return;
  }
  lumo_snmp_flow_meta &snmp = flow->protocols.snmp;
  // Only a call that does not come from the extra dissection classifies and records the version;
  // later calls just fill in the rest.
  if (flow->extra_dissection != lumo_snmp_proto_extra_dissection) {
    classify(m, flow, P_SNMP);
    snmp.version = version;
  }
  // Version 3 and remainders shorter than 3 bytes stop here, before the hand-over, so such flows
  // are not followed.
  if (version == 3 || len - (version_at + 1) < 3) return;
  if (!flow->extra_dissection) hand_over(flow, lumo_snmp_proto_extra_dissection, 8);

  // The community is a full BER element: a long community moves everything
  // behind it, so every position is taken from the lengths before it.
  size_t community = 0, pdu = 0;
  // The community tag sits at version_at + 1 and its length at version_at + 2. Testing community >
  // len - pdu rejects a length that runs past the end, and it does so without the addition
  // overflowing.
  if (!ber_length(p, version_at + 2, community, pdu) || community > len - pdu) return;
  pdu += community;
  if (pdu >= len) return;
  // Only the low nibble of the PDU tag is kept: 0xa2 gives 2, the one primitive whose error status
  // is read.
  snmp.primitive = p.u8(pdu) & 0x0f;
  if (snmp.primitive != 2) return;
  size_t pdu_len = 0, request_id = 0, id_len = 0, after_id_len = 0;
  if (!ber_length(p, pdu + 1, pdu_len, request_id) || !ber_length(p, request_id + 1, id_len, after_id_len) ||
      id_len > len - after_id_len)
    return;
  // The error status follows the request id's value, behind its own tag and length bytes. A
  // request id whose value ends at 30 puts the status at 32.
  const size_t status_at = after_id_len + id_len + 2;
  if (status_at >= len) return;
  snmp.error_status = p.u8(status_at);
  // Clearing the hook ends the follow-up, so lumo_snmp_proto_extra_dissection returns 0 for this
  // packet.
  flow->extra_dissection = nullptr;
  if (snmp.error_status)
    set_risk_info(m, flow, R_ERROR_CODE_DETECTED, 64, "SNMP Error %d", static_cast<int>(snmp.error_status));
}

// ---- Syslog ---------------------------------------------------------------------------

bool is_alnum(uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Needs more than 20 bytes, then '<', up to three digits (none also passes) and '>'. An optional
// space follows, then a run of letters and digits that must end the payload or be followed by ' ',
// '-', '=', '[' or ": ". For example, "<13>host: text" passes at ": ", while "<13>host:text"
// fails.
bool syslog_line(const PayloadView &p) {
  if (p.size() <= 20 || p.u8(0) != '<') return false;
  size_t i = 1;
  while (i < 4 && p.u8(i) >= '0' && p.u8(i) <= '9') i++;
  if (p.u8(i) != '>') return false;
  i++;
  if (p.u8(i) == ' ') i++;
  while (i < p.size() && is_alnum(p.u8(i))) i++;
  if (i == p.size()) return true;  // the run ends the payload; it holds no ':'
  switch (p.u8(i)) {
    case ' ':
    case '-':
    case '=':
    case '[':
      return true;
    case ':':
      return i + 1 < p.size() && p.u8(i + 1) == ' ';
    default:
      return false;
  }
}

void search_syslog(lumo_detection_module *m, lumo_flow_struct *flow) {
  match_or_exclude(m, flow, P_SYSLOG, syslog_line(PayloadView::of_packet(m)));
}

}  // namespace

int lumo_ntp_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Packets without payload are skipped. This hook returns 1 on every call.
  if (m->packet.payload_length) search_ntp(m, flow);
  return 1;
}

int lumo_snmp_proto_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (m->packet.payload_length) search_snmp(m, flow);
  // Returns 1 while search_snmp leaves this hook in place, and 0 once it has cleared it after
  // reading an error status.
  return flow->extra_dissection == lumo_snmp_proto_extra_dissection ? 1 : 0;
}

void lumo_netflow_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("NetFlow", m, search_netflow, kUdp, 1, P_NETFLOW);
}
void lumo_ntp_dissector_init(lumo_detection_module *m) { lumo_register_dissector("NTP", m, search_ntp, kUdp, 1, P_NTP); }
void lumo_ripe_atlas_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RipeAtlas", m, search_ripe_atlas, kUdp, 1, P_RIPE_ATLAS);
}
void lumo_rmcp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RMCP", m, search_rmcp, kUdp, 1, P_RMCP);
}
void lumo_roughtime_dissector_init(lumo_detection_module *m) {
  // Roughtime and Syslog are tried over either transport; the other dissectors here use UDP only.
  lumo_register_dissector("Roughtime", m, search_roughtime, kTcpOrUdp, 1, P_ROUGHTIME);
}
void lumo_sflow_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("sFlow", m, search_sflow, kUdp, 1, P_SFLOW);
}
void lumo_snmp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SNMP", m, search_snmp, kUdp, 1, P_SNMP);
}
void lumo_syslog_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Syslog", m, search_syslog, kTcpOrUdp, 1, P_SYSLOG);
}
