// Database and cache wire protocols and two monitoring agents: Memcached,
// MongoDB, TDS, Munin, MySQL, Oracle TNS, PostgreSQL, RESP, Z39.50 and
// Zabbix. PostgreSQL waits for the answer to the first request; Memcached
// and Z39.50 count matching packets before they decide.
#include "datastores.h"

using namespace lumo_dissect;
using namespace lumo_datastores;

namespace {

// ---- Memcached ----------------------------------------------------------------------

bool memcached_keyword(const PayloadView &text) {
  // Requests end in a space and responses in CRLF, so the byte after the word must fit too.
  // "stats" has neither, so a bare "stats" line, "stats items" and any text merely starting with
  // "stats" all match.
  static const char *const kKeywords[] = {
      // requests
      "set ", "add ", "replace ", "append ", "prepend ", "cas ", "get ", "gets ", "delete ", "incr ", "decr ",
      "touch ", "gat ", "gats ", "stats",
      // responses
      "ERROR\r\n", "CLIENT_ERROR ", "SERVER_ERROR ", "STORED\r\n", "NOT_STORED\r\n", "EXISTS\r\n", "NOT_FOUND\r\n",
      "END\r\n", "DELETED\r\n", "TOUCHED\r\n", "STAT "};
  // The first byte is tested inline: most payloads match no keyword's.
  const char first = static_cast<char>(text.u8(0));
  // The first-byte compare skips starts_with for keywords that cannot match, and any single hit is
  // enough.
  for (const char *k : kKeywords)
    if (k[0] == first && text.starts_with(k)) return true;
  return false;
}

// UDP datagrams first lose their 8-byte frame header, then the text must begin with a request or
// response keyword. A flow is classified only on its second keyword packet over the same
// transport. Packets without a keyword exclude only once more than five payload packets have been
// seen.
void search_memcached(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const bool udp = m->packet.udp_header != nullptr;
  PayloadView text = p;
  if (udp) {
    // The UDP frame header: request id, sequence, datagram count, reserved.
    if (p.size() < 13 || p.be16(4) == 0 || p.be16(6) != 0) return exclude(m, flow, P_MEMCACHED);
    text = p.sub(8);
  } else if (p.size() < 5) {
    return exclude(m, flow, P_MEMCACHED);
  }
  if (memcached_keyword(text)) {
    // UDP and TCP keep separate counters in the flow, so matches over one transport never add to
    // the other's.
    uint8_t &count = udp ? flow->datastores.memcached_udp_matches : flow->datastores.memcached_tcp_matches;
    // Saturates at 255 so a long flow cannot wrap back below 2. The first keyword packet goes 0 to
    // 1 with no decision; the second goes 1 to 2 and classifies.
    if (count < UINT8_MAX) count++;
    if (count > 1) classify(m, flow, P_MEMCACHED);
    return;
  }
  // Packets without a keyword are ignored up to the fifth payload packet; from the sixth on, one
  // such packet excludes.
  if (flow->payload_packets > 5) exclude(m, flow, P_MEMCACHED);
}

// ---- MongoDB ------------------------------------------------------------------------

void search_mongodb(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // The header holds four little-endian 32-bit fields with the opcode at offset 12, so 17 bytes
  // means header plus one body byte. Flows still undecided after six payload packets are excluded.
  if (flow->payload_packets > 6 || p.size() < 17) return exclude(m, flow, P_MONGODB);
  const uint32_t length = p.le32(0);
  // The announced message length must lie between 4 and 1000000; it is not compared with the
  // payload size.
  if (length < 4 || length > 1000000) return exclude(m, flow, P_MONGODB);
  const uint32_t opcode = p.le32(12);
  // Together with the next branch, only opcodes 1, 2001 to 2007 and 2013 pass.
  if (opcode > 2007 && opcode != 2013) return exclude(m, flow, P_MONGODB);
  if (opcode < 2001) {
    if (opcode != 1) return exclude(m, flow, P_MONGODB);
    // A reply: too short or with unknown response flags, look further.
    if (p.size() < 37 || p.le32(16) > 15) return;
  }
  if (!flow->app_protocol) classify(m, flow, P_MONGODB);
}

// ---- TDS ----------------------------------------------------------------------------

void search_mssql_tds(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t type = p.u8(0), status = p.u8(1);
  // Types 1 to 8 also need a nonzero byte 6; types 14 to 18 need nothing more.
  const bool type_ok = (type >= 1 && type <= 8 && p.u8(6) != 0) || (type >= 14 && type <= 18);
  const bool status_ok = status <= 0x02 || status == 0x04 || status == 0x08 || status == 0x09 || status == 0x10;
  // Beyond type and status, the big-endian length at offset 2 must equal the payload, byte 7 must
  // be zero and destination port 102 is refused. One packet decides.
  match_or_exclude(m, flow, P_MSSQL_TDS,
         dest_port(m) != 102 && p.size() >= 8 && type_ok && status_ok && p.be16(2) == p.size() && p.u8(7) == 0);
}

// ---- Munin --------------------------------------------------------------------------

void search_munin(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const char kBanner[] = "# munin node at ";
  const PayloadView p = PayloadView::of_packet(m);
  if (!p.starts_with(kBanner)) return exclude(m, flow, P_MUNIN);
  classify(m, flow, P_MUNIN);
  const size_t len = p.size();
  // The offset just past the banner, 16, since sizeof counts the terminating NUL.
  const size_t start = sizeof(kBanner) - 1;
  // A name needs at least one byte plus the trailing newline. Example: "# munin node at db1\n" is
  // 20 bytes, so the name is the 3 bytes from offset 16. The flow is already classified, so a
  // missing name only adds a risk.
  if (len > start + 1 && p.u8(len - 1) == '\n')
    lumo_flow_set_host_name(flow, p.chars() + start, len - 1 - start,
                            LUMO_HOSTNAME_LOWER | LUMO_HOSTNAME_PRINTABLE | LUMO_HOSTNAME_TRIM);
  else
    lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Missing Munin Hostname");
}

// ---- MySQL --------------------------------------------------------------------------

// The server greeting: protocol 10, a server version, and an authentication
// plugin name just before the final byte.
void search_mysql(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const char *const kPlugins[] = {"_password", "_kerberos", "_windows", "_simple", "_gssapi", "_pam"};
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  bool match = false;
  // Only greetings of 71 to 119 bytes are examined, which also keeps len - 1 - n below from
  // underflowing.
  if (len > 70 && len < 120) {
    // The 3-byte little-endian length plus the 4-byte frame header must equal the payload.
    // Example: bytes 4a 00 00 give 74 + 4 = 78.
    const size_t framed = (static_cast<size_t>(p.u8(0)) | p.u8(1) << 8 | p.u8(2) << 16) + 4;
    const uint8_t major = p.u8(5);
    // Byte 4 must be 10, and the version string at byte 5 must start with "5.5.5-" or a major
    // digit from 4 to 8.
    if (framed == len && p.u8(4) == 0x0a && (p.eq_at(5, "5.5.5-") || (major >= '4' && major <= '8')))
      for (const char *plugin : kPlugins) {
        const size_t n = strlen(plugin);
        if (p.eq_at(len - 1 - n, plugin)) match = true;
      }
  }
  match_or_exclude(m, flow, P_MYSQL, match);
}

// ---- Oracle TNS ---------------------------------------------------------------------

void search_oracle(lumo_detection_module *m, lumo_flow_struct *flow) {
  static const uint8_t kConnect[6] = {0, 0, 1, 0, 0, 0};
  const PayloadView p = PayloadView::of_packet(m);
  // Needs port 1521 on either side and a big-endian length at offset 0 equal to the payload. The
  // six bytes from offset 2 must also equal kConnect.
  match_or_exclude(m, flow, P_ORACLE,
                   port_is(m, 1521) && p.size() > 7 && p.be16(0) == p.size() && p.eq_at(2, kConnect, 6));
}

// ---- PostgreSQL ---------------------------------------------------------------------

enum PostgresRequest { kSsl = 0, kStartup = 1, kGss = 2 };

// The first packet carries a request; the decision comes with the other
// side's answer.
void search_postgres(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const int dir = packet_direction(m);
  // Zero before the request; afterwards 1 + 2 * request + the request's direction, so one byte
  // holds both. Example: a startup sent in direction 1 stores 1 + 2 + 1 = 4, and the lines below
  // recover direction (4 - 1) % 2 = 1 and request (4 - 1) / 2 = 1.
  uint8_t &stage = flow->datastores.postgres_stage;
  if (stage == 0) {
    // The big-endian length at offset 0 must cover the whole first packet; the 32-bit code after
    // it picks the request.
    if (len > 7 && p.be32(0) == len) {
      const uint32_t code = p.be32(4);
      if (code == 0x04d2162f) {
        stage = static_cast<uint8_t>(1 + 2 * kSsl + dir);
        return;
      }
      // Any code up to 0x3ffff counts as a startup message.
      if (code <= 0x3ffff) {
        stage = static_cast<uint8_t>(1 + 2 * kStartup + dir);
        return;
      }
      if (code == 0x04d21630) {
        stage = static_cast<uint8_t>(1 + 2 * kGss + dir);
        return;
      }
    }
    // A first packet that is none of the three requests excludes.
    return exclude(m, flow, P_POSTGRES);
  }
  const int request_dir = (stage - 1) % 2;
  const int request = (stage - 1) / 2;
  bool match = false;
  // A packet in the request's own direction leaves match false. Either way, the first packet after
  // the request decides the flow.
  if (dir != request_dir) {
    const uint8_t b0 = p.u8(0);
    switch (request) {
      case kSsl:
        match = len == 1 && (b0 == 'S' || b0 == 'N');
        break;
      // Byte 0 must be 'R', with a big-endian length at offset 1 and a code at offset 5. Either
      // the code is at most 9 and the packet holds exactly that one message (length 8 needs 9
      // bytes), or the length is 8, the code is 0 and anything may follow.
      case kStartup:
        // One authentication request, or authentication-OK followed by more.
        match = len > 8 && b0 == 'R' &&
                ((p.be32(5) <= 9 && len == static_cast<size_t>(p.be32(1)) + 1) || (p.be32(1) == 8 && p.be32(5) == 0));
        break;
      // The GSS request is answered, like SSL, with one byte, here 'G' or 'N'.
      default:
        match = len == 1 && (b0 == 'G' || b0 == 'N');
        break;
    }
  }
  match_or_exclude(m, flow, P_POSTGRES, match);
}

// ---- RESP ---------------------------------------------------------------------------

void search_resp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint8_t b0 = p.u8(0);
  bool match = false;
  // Needs more than 9 bytes, a '$', '*' or '~' type byte, and a flow not flagged by
  // text_after_lost_start.
  if (p.size() > 9 && (b0 == '$' || b0 == '*' || b0 == '~') && !text_after_lost_start(m, flow)) {
    // Up to three digits may follow the type byte, and CRLF must come right after them. Example:
    // "*3\r\n$3..." stops at i = 2 with CRLF there; "$\r\n" with no digits still passes for '$'
    // and '~'.
    size_t i = 1;
    while (i < 4 && p.u8(i) >= '0' && p.u8(i) <= '9') i++;
    // An array has a count: "*\r\n" is the end of a header line's
    // "Accept: */*", seen where a capture started inside HTTP.
    match = (i > 1 || b0 != '*') && p.eq_at(i, "\r\n");
  }
  match_or_exclude(m, flow, P_RESP, match);
}

// ---- Z39.50 -------------------------------------------------------------------------

// Counts the inner BER elements of a PDU from offset 2, at most six; -1 when
// an element does not fit the payload.
int z3950_inner_elements(const PayloadView &p) {
  const size_t len = p.size();
  size_t start = 2;
  int counted = 0;
  while (counted < 6) {
    // Each element needs a tag byte, a one-byte length and at least one more byte before the
    // payload ends.
    if (start + 2 >= len) return -1;
    if ((p.u8(start) & 0x1f) == 0x1f) break;  // a multi-byte tag ends the walk
    const size_t element = p.u8(start + 1);
    // Only the one-byte length form is read. A length beyond what remains from the element start
    // fails the whole PDU.
    if (element > len - start) return -1;
    // An element ending exactly at the payload end stops the walk uncounted. Example: 10 bytes
    // with elements of length 2 at offsets 2 and 6; the first counts, the second ends at 10, so
    // the result is 1.
    if (start + element + 2 == len) break;
    counted++;
    start += element + 2;
  }
  return counted;
}

void search_z3950(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // TCP only, more than 5 bytes, and only payload packets 1 to 8; later packets exclude.
  if (!m->packet.tcp_header || p.size() <= 5 || flow->payload_packets < 1 || flow->payload_packets > 8)
    return exclude(m, flow, P_Z3950);
  const uint8_t tag = p.u8(0) & 0x1f;
  // Only tag numbers above 19 in the low five bits are kept.
  if (tag <= 19) return exclude(m, flow, P_Z3950);
  // A connection seen from its start opens with an init request or response.
  if (lumo_flow_past_tcp_handshake(flow) && flow->payload_packets == 1 && tag != 20 && tag != 21)
    return exclude(m, flow, P_Z3950);
  const int elements = z3950_inner_elements(p);
  if (elements < 0) return exclude(m, flow, P_Z3950);
  // PDUs with fewer than five inner elements neither count nor exclude.
  if (elements < 5) return;
  uint8_t &pdus = flow->datastores.z3950_pdus;
  // The first three qualifying PDUs are only counted, and the fourth decides. It matches when both
  // directions have carried payload.
  if (pdus < 3) {
    pdus++;
    return;
  }
  match_or_exclude(m, flow, P_Z3950,
                   flow->payload_packets_by_direction[0] > 0 && flow->payload_packets_by_direction[1] > 0);
}

// ---- Zabbix -------------------------------------------------------------------------

void search_zabbix(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // One packet decides: a "ZBXD" prefix classifies and anything else excludes.
  match_or_exclude(m, flow, P_ZABBIX, p.size() > 3 && p.starts_with("ZBXD"));
}

}  // namespace

void lumo_memcached_dissector_init(lumo_detection_module *m) {
  // Memcached alone is registered for both transports, which is why it keeps one counter for each.
  lumo_register_dissector("MEMCACHED", m, search_memcached, kTcpOrUdp, 1, P_MEMCACHED);
}
void lumo_mongodb_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MongoDB", m, search_mongodb, kTcp, 1, P_MONGODB);
}
void lumo_mssql_tds_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MsSQL_TDS", m, search_mssql_tds, kTcp, 1, P_MSSQL_TDS);
}
void lumo_munin_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Munin", m, search_munin, kTcp, 1, P_MUNIN);
}
void lumo_mysql_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MySQL", m, search_mysql, kTcp, 1, P_MYSQL);
}
void lumo_oracle_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Oracle", m, search_oracle, kTcp, 1, P_ORACLE);
}
void lumo_postgres_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("PostgreSQL", m, search_postgres, kTcp, 1, P_POSTGRES);
}
void lumo_resp_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("RESP", m, search_resp, kTcp, 1, P_RESP);
}
void lumo_z3950_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Z3950", m, search_z3950, kTcp, 1, P_Z3950);
}
void lumo_zabbix_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Zabbix", m, search_zabbix, kTcp, 1, P_ZABBIX);
}
