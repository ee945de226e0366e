// The CRLF line splitter that text protocols share: lines as slices of the
// payload and the values of a fixed set of headers, parsed once per packet.
#include <string.h>
#include <strings.h>

#include <cstdio>

#include "lumo_private.h"

namespace {

// Risk id that the slow-request test sets through lumo_set_risk; the test skips flows that already
// carry it, so each flow is flagged at most once.
constexpr uint32_t kSlowDos = 57;

// One known header: its name including the colon, the name's length without the NUL, and the
// packet member that receives the trimmed value.
struct Header {
  const char *name;
  uint8_t length;
  lumo_line lumo_packet_struct::*slot;
};

// sizeof counts the NUL, so H("Host:", host_line) stores length 5.
#define H(text, field) {text, sizeof(text) - 1, &lumo_packet_struct::field}
// Grouped by first letter; within a group the order decides between names
// that are prefixes of each other ("NT:" before "NTS:" never matches "NTS:").
const Header kA[] = {H("Accept:", accept_line), H("Authorization:", authorization_line)};
const Header kB[] = {H("BOOTID.UPNP.ORG:", bootid_line)};
const Header kC[] = {H("Content-Disposition:", content_disposition_line), H("Content-type:", content_line),
                     H("CACHE-CONTROL:", cache_control_line)};
const Header kH[] = {H("Host:", host_line)};
const Header kL[] = {H("LOCATION:", location_line)};
const Header kM[] = {H("MAN:", man_line), H("MX:", mx_line)};
const Header kN[] = {H("NT:", nt_line), H("NTS:", nts_line)};
const Header kO[] = {H("Origin:", origin_line)};
const Header kR[] = {H("Referer:", referer_line)};
const Header kS[] = {H("Server:", server_line), H("SECURELOCATION.UPNP.ORG:", securelocation_line),
                     H("ST:", st_line)};
const Header kU[] = {H("User-agent:", user_agent_line), H("Upgrade:", upgrade_line), H("USN:", usn_line)};
const Header kX[] = {H("X-Forwarded-For:", forwarded_line)};
#undef H

struct Group {
  const Header *headers;
  size_t count;
};

template <size_t N>
constexpr Group group(const Header (&h)[N]) {
  return {h, N};
}

// OR-ing 0x20 folds an ASCII capital to its small letter, so 'H' and 'h' both pick kH; any other
// first byte gives an empty group and no header is tried.
Group group_of(uint8_t c) {
  switch (c | 0x20) {
    case 'a': return group(kA);
    case 'b': return group(kB);
    case 'c': return group(kC);
    case 'h': return group(kH);
    case 'l': return group(kL);
    case 'm': return group(kM);
    case 'n': return group(kN);
    case 'o': return group(kO);
    case 'r': return group(kR);
    case 's': return group(kS);
    case 'u': return group(kU);
    case 'x': return group(kX);
    default: return {nullptr, 0};
  }
}

// Shortens the slice so it ends just before the first c; a slice without c keeps its length.
void cut_at(lumo_line &l, uint8_t c) {
  const void *at = memchr(l.ptr, c, l.len);
  if (at) l.len = static_cast<uint16_t>(static_cast<const uint8_t *>(at) - l.ptr);
}

}  // namespace

// Parses pkt.lines[pkt.line_count], whose pointer and length the caller has already set, into the
// status slot or one header slot.
LUMO_API void lumo_parse_single_packet_line(lumo_detection_module *m) {
  if (!m) return;
  lumo_packet_struct &pkt = m->packet;
  if (pkt.line_count >= LUMO_MAX_PACKET_LINES) return;
  const lumo_line &line = pkt.lines[pkt.line_count];
  if (line.len == 0 || !line.ptr) return;
  const uint8_t *p = line.ptr;

  // On the first line, "HTTP/1.1 200 OK" (15 bytes) has p[9] == '2', so response_line becomes "200
  // OK" (15 - 9 = 6 bytes); any other first line without a colon is not matched against headers.
  if (pkt.line_count == 0) {
    if (line.len > 12 && strncasecmp(reinterpret_cast<const char *>(p), "HTTP/1.", 7) == 0 && p[9] >= '1' &&
        p[9] <= '5') {
      pkt.response_line = {p + 9, static_cast<uint16_t>(line.len - 9)};
      return;
    }
    if (!memchr(p, ':', line.len)) return;
  }

  const Group g = group_of(p[0]);
  for (size_t i = 0; i < g.count; i++) {
    const Header &h = g.headers[i];
    // The name must match case-insensitively and leave at least one byte after it.
    if (h.length >= line.len || strncasecmp(reinterpret_cast<const char *>(p), h.name, h.length) != 0) continue;
    const uint8_t *v = p + h.length;
    uint16_t n = static_cast<uint16_t>(line.len - h.length);
    while (n && *v == ' ') v++, n--;
    while (n && v[n - 1] == ' ') n--;
    // Spaces are trimmed at both ends, so "Host:  a.b " stores "a.b"; an all-space value stores a
    // null slice.
    pkt.*h.slot = n ? lumo_line{v, n} : lumo_line{nullptr, 0};
    break;
  }

  // Runs after every line, so "text/html; charset=x" in Content-type is cut to "text/html".
  if (pkt.content_line.ptr && pkt.content_line.len) {
    cut_at(pkt.content_line, ';');
    cut_at(pkt.content_line, '\r');
  }
}

LUMO_API void lumo_parse_packet_lines(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow) return;
  lumo_packet_struct &pkt = m->packet;
  const uint8_t *data = pkt.payload;
  const uint16_t length = pkt.payload_length;
  // The parsed flag makes any later call for the same packet return at once.
  if (!data || length < 3 || (pkt.packet_flags & LUMO_PACKET_LINES_PARSED)) return;

  // A request whose headers are still coming after 3 s holds the server's
  // connection open: the slow-request attack.
  const lumo_flow_tcp_area &tcp = flow->l4.tcp;
  // Protocol 6 is TCP.
  if (flow->l4_protocol == 6 && tcp.syn_time_ms && tcp.first_ack_time_ms &&
      (flow->app_protocol == LUMO_PROTOCOL_HTTP || flow->master_protocol == LUMO_PROTOCOL_HTTP) &&
      lumo_http_awaiting_response(flow) && pkt.time_ms > tcp.first_ack_time_ms + 3000 &&
      !lumo_flow_risk_is_set(flow, kSlowDos)) {
    char text[64];
    snprintf(text, sizeof(text), "Slow HTTP Req. (Slowloris): %.1f sec",
             static_cast<double>(pkt.time_ms - tcp.first_ack_time_ms) / 1000.0);
    lumo_set_risk(m, flow, kSlowDos, text);
  }

  pkt.line_count = 0;
  // Zeroes every packet field from host_line up to, not including, l3_length, so no header value
  // from an earlier packet survives. This depends on the struct's field order.
  memset(&pkt.host_line, 0, reinterpret_cast<char *>(&pkt.l3_length) - reinterpret_cast<char *>(&pkt.host_line));
  pkt.packet_flags = static_cast<uint8_t>((pkt.packet_flags | LUMO_PACKET_LINES_PARSED) & ~LUMO_PACKET_BLANK_LINE);
  pkt.lines[0] = {data, 0};

  bool crlf = false;
  const uint8_t *start = data;
  // The loop bound keeps data[i + 1] inside the payload, and the memchr length leaves out the last
  // byte for the same reason.
  for (uint32_t i = 0; i + 1 < length;) {
    // Line ends are found with memchr: headers are mostly long runs without one.
    const void *cr = memchr(data + i, '\r', length - 1 - i);
    if (!cr) break;
    i = static_cast<uint32_t>(static_cast<const uint8_t *>(cr) - data);
    // A CR that is not followed by LF does not end a line.
    if (data[i + 1] != '\n') {
      i++;
      continue;
    }
    crlf = true;
    // On CRLFCRLF with at least one byte after it, up to sizeof(body_start) bytes of what follows
    // are copied. A later blank line in the same payload overwrites them.
    if (i + 4 < length && data[i + 2] == '\r' && data[i + 3] == '\n') {
      uint32_t n = length - (i + 4);
      if (n > sizeof(flow->body_start)) n = sizeof(flow->body_start);
      memcpy(flow->body_start, data + i + 4, n);
      flow->body_start_length = static_cast<uint8_t>(n);
    }
    lumo_line &line = pkt.lines[pkt.line_count];
    line.len = static_cast<uint16_t>(data + i - start);
    lumo_parse_single_packet_line(m);
    // An empty line marks the end of the headers; the offset of its CR is kept.
    if (line.len == 0) {
      pkt.packet_flags |= LUMO_PACKET_BLANK_LINE;
      pkt.blank_line_offset = static_cast<uint16_t>(i);
    }
    // Splitting stops once line index 63 has been parsed.
    if (pkt.line_count > 62) break;
    pkt.line_count++;
    start = data + i + 2;
    pkt.lines[pkt.line_count] = {start, 0};
    i += 2;
  }
  // A payload with no CRLF is left with line_count 0.
  if (!crlf) return;
  lumo_http_note_crlf(flow);
  // The bytes after the last line end form one more line; a payload that
  // ends with its line end has none.
  lumo_line &last = pkt.lines[pkt.line_count];
  const size_t rest = static_cast<size_t>(data + length - last.ptr);
  if (rest == 0) return;
  last.len = static_cast<uint16_t>(rest);
  lumo_parse_single_packet_line(m);
  pkt.line_count++;
}
