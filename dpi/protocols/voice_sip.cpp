// SIP: request and status lines over UDP or TCP (optionally behind a 4-byte
// length header), and the From/To parties of the classifying packet.
#include "voice.h"

using namespace lumo_dissect;
using namespace lumo_voice;

namespace {

bool printable(uint8_t c) { return c >= 0x20 && c < 0x7f; }

// Request methods and the status line, tried against the start of the whole
// payload (also when a 4-byte length header precedes the text).
bool sip_start(const PayloadView &p) {
  static const char *const starts[] = {
      "Ack sip",      "Ack tel",     "Bye sip",      "Cancel sip",    "Cancel tel",   "Invite sip",
      "Info sip",     "Message sip", "Notify sip",   "Options sip",   "Options tel",  "Publish sip",
      "Prack sip",    "Register sip", "Refer sip",   "Subscribe sip", "SIP/2.0"};
  for (const char *s : starts)
    if (strlen(s) < p.size() && p.starts_with_nocase(s)) return true;
  return false;
}

void search_sip(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (flow->payload_packets > 7) return exclude(m, flow, P_SIP);
  if (p.size() < 5) return;
  const PayloadView text = p.size() == p.be16(2) + 4u ? p.sub(4) : p;
  if (!printable(text.u8(0))) return exclude(m, flow, P_SIP);
  if (text.size() == 5) {
    if (text.starts_with("hello")) classify(m, flow, P_SIP);
  } else if (text.size() >= 30 && sip_start(p)) {
    classify(m, flow, P_SIP);
  }
  if (flow->app_protocol == P_SIP) lumo_sip_extract_metadata(m, flow);
}

// Copies the IMSI of value, if it has one, into out (16 bytes).
void copy_imsi(const char *value, size_t length, char *out) {
  size_t n = 0;
  if (const char *digits = lumo_sip_imsi(value, length, &n)) {
    memcpy(out, digits, n);
    out[n] = 0;
  }
}

void take_party(const lumo_line &line, size_t name_length, bool want_text, bool want_imsi, char *&text,
                char *imsi) {
  const PayloadView v = view_of(line).sub(name_length);
  int n = static_cast<int>(v.size());
  const char *value = lumo_trim_spaces(v.chars(), &n);
  if (!value || n <= 0) return;
  if (want_text && !text) text = lumo_strndup(value, static_cast<size_t>(n));
  if (want_imsi) copy_imsi(value, static_cast<size_t>(n), imsi);
}

}  // namespace

const char *lumo_sip_imsi(const char *text, size_t text_length, size_t *length) {
  const PayloadView v(reinterpret_cast<const uint8_t *>(text), text_length);
  const long start = v.find("<sip:");
  if (start < 0) return nullptr;
  const size_t from = static_cast<size_t>(start) + 5;
  const long at = v.find_byte('@', from);
  if (at < 0) return nullptr;
  const size_t n = static_cast<size_t>(at) - from;
  if (n != 14 && n != 15) return nullptr;
  for (size_t i = 0; i < n; i++)
    if (v.u8(from + i) < '0' || v.u8(from + i) > '9') return nullptr;
  if (length) *length = n;
  return text + from;
}

void lumo_sip_extract_metadata(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_config &c = m->cfg;
  if (!c.sip_attribute_from && !c.sip_attribute_from_imsi && !c.sip_attribute_to && !c.sip_attribute_to_imsi) return;
  if (!(m->packet.packet_flags & LUMO_PACKET_LINES_PARSED)) lumo_parse_packet_lines(m, flow);
  lumo_voice_flow_state &s = flow->voice;
  auto &meta = flow->protocols.voice_meta.u.sip;
  for (uint16_t i = 0; i < m->packet.line_count && i < LUMO_MAX_PACKET_LINES; i++) {
    const lumo_line &line = m->packet.lines[i];
    const PayloadView v = view_of(line);
    if (v.size() > 4 && v.starts_with("From:"))
      take_party(line, 5, c.sip_attribute_from, c.sip_attribute_from_imsi, s.sip_from, meta.from_imsi);
    else if (v.size() > 2 && v.starts_with("To:"))
      take_party(line, 3, c.sip_attribute_to, c.sip_attribute_to_imsi, s.sip_to, meta.to_imsi);
  }
}

void lumo_sip_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SIP", m, search_sip, kTcpOrUdp, 1, P_SIP);
}
