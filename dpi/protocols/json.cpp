// JSON documents, alone or as HTTP message bodies: a bracket first (after
// white space) near the start, printable text after it, and a closing
// bracket near the end.
#include "middleware.h"

using namespace lumo_dissect;
using namespace lumo_mw;

namespace {

bool blank_or_alnum(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

}  // namespace

void lumo_search_json(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (len < 2) return exclude(m, flow, P_JSON);
  // JSON text starts with its bracket, after white space only: a line of
  // words that holds one further on (an IMAP "a1 LOGIN {5}") is no JSON.
  size_t open = 0;
  for (;; open++) {
    if (open >= 16 || open >= len) return exclude(m, flow, P_JSON);
    const uint8_t c = p.u8(open);
    if (c == '[' || c == '{') break;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return exclude(m, flow, P_JSON);
  }
  // What the bracket opens is a value, a member or nothing: a bracketed word
  // (an IMAP greeting's "[CAPABILITY ...]" after a loss) is no JSON.
  for (size_t i = open + 1; i < len; i++) {
    const uint8_t c = p.u8(i);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const bool value = c == '"' || c == '[' || c == '{' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
                       c == 'f' || c == 'n' || c == ']';
    if (p.u8(open) == '{' ? c != '"' && c != '}' : !value) return exclude(m, flow, P_JSON);
    break;
  }
  for (size_t i = open; i < 16 && i < len; i++) {
    const uint8_t c = p.u8(i);
    if (!((c >= 32 && c <= 126) || c == '\t' || c == '\n' || c == '\r')) return exclude(m, flow, P_JSON);
  }
  for (size_t back = 0;; back++) {
    if (back >= 16 || back >= len) break;
    const uint8_t c = p.u8(len - 1 - back);
    if (c == ']' || c == '}') break;
    if (!blank_or_alnum(c)) return exclude(m, flow, P_JSON);
  }
  classify_keep_master(m, flow, P_JSON);
}

void lumo_json_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("JSON", m, lumo_search_json, kTcpOrUdp, 1, P_JSON);
}
