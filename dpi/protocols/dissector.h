// What every dissector shares: a bounds-checked view of the payload (the only
// place that does arithmetic on payload pointers), the four ways a search
// callback ends, and the ids it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "lumo_private.h"

namespace lumo_dissect {

// Selection masks of most dissectors: TCP (not retransmitted), UDP, or
// either, always with payload, IPv4 or IPv6.
constexpr uint32_t kTcp = LUMO_SEL_TCP | LUMO_SEL_PAYLOAD | LUMO_SEL_NO_RETRANSMISSION | LUMO_SEL_IPV4_OR_IPV6;  // 0xb2
constexpr uint32_t kUdp = LUMO_SEL_UDP | LUMO_SEL_PAYLOAD | LUMO_SEL_IPV4_OR_IPV6;                             // 0x94
constexpr uint32_t kTcpOrUdp =
    LUMO_SEL_TCP_OR_UDP | LUMO_SEL_PAYLOAD | LUMO_SEL_NO_RETRANSMISSION | LUMO_SEL_IPV4_OR_IPV6;  // 0xb8

// A read-only slice of packet bytes. Every read checks its bounds: a read
// that would leave the slice returns 0 (or an empty slice, or false), never
// bytes beyond it.
class PayloadView {
 public:
  PayloadView() = default;
  PayloadView(const uint8_t *data, size_t size) : p_(data), n_(data ? size : 0) {}
  static PayloadView of_packet(const lumo_detection_module *m) {
    return PayloadView(m->packet.payload, m->packet.payload_length);
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const uint8_t *data() const { return p_; }
  const char *chars() const { return reinterpret_cast<const char *>(p_); }

  bool has(size_t off, size_t n) const { return off <= n_ && n <= n_ - off; }
  uint8_t u8(size_t off) const { return off < n_ ? p_[off] : 0; }
  uint16_t be16(size_t off) const { return has(off, 2) ? static_cast<uint16_t>(p_[off] << 8 | p_[off + 1]) : 0; }
  uint32_t be24(size_t off) const {
    return has(off, 3) ? static_cast<uint32_t>(p_[off]) << 16 | static_cast<uint32_t>(p_[off + 1]) << 8 | p_[off + 2]
                       : 0;
  }
  uint32_t be32(size_t off) const { return has(off, 4) ? static_cast<uint32_t>(be16(off)) << 16 | be16(off + 2) : 0; }
  uint16_t le16(size_t off) const { return has(off, 2) ? static_cast<uint16_t>(p_[off] | p_[off + 1] << 8) : 0; }
  uint32_t le32(size_t off) const { return has(off, 4) ? static_cast<uint32_t>(le16(off)) | le16(off + 2) << 16 : 0; }

  // Bytes [off, off + n) cut to what the view holds.
  PayloadView sub(size_t off, size_t n = SIZE_MAX) const {
    if (off >= n_) return PayloadView(p_ ? p_ + n_ : nullptr, 0);
    return PayloadView(p_ + off, n < n_ - off ? n : n_ - off);
  }
  // Bytes [off, off + n) only when all of them are present.
  bool exact(size_t off, size_t n, PayloadView &out) const {
    if (!has(off, n)) return false;
    out = PayloadView(p_ + off, n);
    return true;
  }

  bool eq_at(size_t off, const void *bytes, size_t n) const { return has(off, n) && memcmp(p_ + off, bytes, n) == 0; }
  bool eq_at(size_t off, const char *text) const { return eq_at(off, text, strlen(text)); }
  bool starts_with(const char *text) const { return eq_at(0, text); }
  bool starts_with_nocase(const char *text) const { return eq_at_nocase(0, text); }
  bool ends_with_nocase(const char *text) const {
    const size_t n = strlen(text);
    return n <= n_ && eq_at_nocase(n_ - n, text);
  }
  bool eq_at_nocase(size_t off, const char *text) const {
    size_t n = strlen(text);
    if (!has(off, n)) return false;
    for (size_t i = 0; i < n; i++)
      if (lower(p_[off + i]) != lower(static_cast<uint8_t>(text[i]))) return false;
    return true;
  }
  // Offset of the first occurrence at or after from, or -1.
  long find(const void *needle, size_t n, size_t from = 0) const {
    if (n == 0 || from > n_ || n > n_ - from) return -1;
    const void *hit = lumo_memmem(p_ + from, n_ - from, needle, n);
    return hit ? static_cast<const uint8_t *>(hit) - p_ : -1;
  }
  long find(const char *text, size_t from = 0) const { return find(text, strlen(text), from); }
  long find_byte(uint8_t byte, size_t from = 0) const {
    if (from >= n_) return -1;
    const void *hit = memchr(p_ + from, byte, n_ - from);
    return hit ? static_cast<const uint8_t *>(hit) - p_ : -1;
  }
  bool contains(const char *text) const { return find(text) >= 0; }
  bool contains_nocase(const char *text) const {
    size_t n = strlen(text);
    for (size_t i = 0; n && i + n <= n_; i++)
      if (eq_at_nocase(i, text)) return true;
    return false;
  }

 private:
  static uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }
  const uint8_t *p_ = nullptr;
  size_t n_ = 0;
};

inline PayloadView view_of(const lumo_line &line) { return PayloadView(line.ptr, line.len); }

// Port test on the current packet's TCP or UDP header: source or destination.
inline uint16_t source_port(const lumo_detection_module *m) {
  const uint8_t *h = m->packet.tcp_header ? m->packet.tcp_header : m->packet.udp_header;
  return h ? static_cast<uint16_t>(h[0] << 8 | h[1]) : 0;
}
inline uint16_t dest_port(const lumo_detection_module *m) {
  const uint8_t *h = m->packet.tcp_header ? m->packet.tcp_header : m->packet.udp_header;
  return h ? static_cast<uint16_t>(h[2] << 8 | h[3]) : 0;
}
inline bool port_is(const lumo_detection_module *m, uint16_t port) {
  return source_port(m) == port || dest_port(m) == port;
}
inline int packet_direction(const lumo_detection_module *m) {
  return (m->packet.packet_flags & LUMO_PACKET_DIRECTION) ? 1 : 0;
}

// Whether the segment is text lines of a TCP side whose first bytes the
// capture lost: the middle of a text protocol's lines (HTTP headers), never
// a binary protocol's frame or the start of a message of any.
inline bool text_after_lost_start(const lumo_detection_module *m, const lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  if (!pkt.tcp_header || !(flow->l4.tcp.start_lost & (1u << packet_direction(m)))) return false;
  const PayloadView p = PayloadView::of_packet(m);
  for (size_t i = 0; i < p.size(); i++) {
    const uint8_t c = p.u8(i);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c > 0x7e) return false;
  }
  return p.contains("\r\n");
}

// The four endings of a search callback. Waiting is a plain return.
inline void classify(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t app, uint16_t master = 0,
                     uint32_t confidence = LUMO_CONFIDENCE_DPI) {
  lumo_set_detected_protocol(m, flow, app, master, confidence);
}
// Excludes the dissector bound to own_id: the callee's index, also when one
// dissector calls another directly.
inline void exclude(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t own_id) {
  if (own_id >= m->protos_capacity || !lumo_bitmask_test(&m->dissector_bound, own_id)) return;
  // What lumo_exclude_dissector does, without a call per rejected packet.
  const uint16_t idx = m->protos[own_id].dissector_idx;
  if (idx < LUMO_MAX_DISSECTORS) flow->excluded_dissectors[idx >> 5] |= 1u << (idx & 31);
}
// The rules that decide on one packet: a match classifies, anything else
// excludes the dissector for the flow.
inline void match_or_exclude(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t id, bool match) {
  if (match)
    classify(m, flow, id);
  else
    exclude(m, flow, id);
}
inline bool is_excluded(const lumo_detection_module *m, const lumo_flow_struct *flow, uint16_t own_id) {
  if (own_id >= m->protos_capacity || !lumo_bitmask_test(&m->dissector_bound, own_id)) return false;
  uint16_t idx = m->protos[own_id].dissector_idx;
  return idx < LUMO_MAX_DISSECTORS && (flow->excluded_dissectors[idx >> 5] & (1u << (idx & 31)));
}
inline void hand_over(lumo_flow_struct *flow, int (*callback)(lumo_detection_module *, lumo_flow_struct *),
                      uint16_t budget) {
  flow->extra_dissection = callback;
  flow->extra_dissection_budget = budget;
  flow->extra_dissection_calls = 0;
}

// Sets app over master and takes the category and breed of the pair.
inline void classify_with_category(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t app, uint16_t master,
                                   uint32_t confidence = LUMO_CONFIDENCE_DPI) {
  lumo_set_detected_protocol(m, flow, app, master, confidence);
  uint32_t pair = static_cast<uint32_t>(flow->app_protocol) << 16 | flow->master_protocol;
  flow->category = lumo_get_proto_category(m, pair);
  flow->breed = lumo_get_proto_breed(m, pair);
}

// A message formatted only when the risk keeps messages.
template <typename... A>
void set_risk_info(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t id, size_t size, const char *fmt,
                   A... args) {
  if (!lumo_risk_info_is_enabled(m, id)) {
    lumo_set_risk(m, flow, id, nullptr);
    return;
  }
  char text[1024];
  if (size > sizeof(text)) size = sizeof(text);
  lumo_snprintf(text, size, fmt, args...);
  lumo_set_risk(m, flow, id, text);
}
// set_risk_info of a message that is only plain pieces joined in order, as
// "%s%s..." would print them (a null piece as "(null)", cut to size - 1):
// the texts of every HTTP and DNS flow were seen formatted per packet.
inline void set_risk_info_joined(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t id, size_t size,
                                 std::initializer_list<std::string_view> pieces) {
  if (!lumo_risk_info_is_enabled(m, id)) {
    lumo_set_risk(m, flow, id, nullptr);
    return;
  }
  char text[1024];
  if (size > sizeof(text)) size = sizeof(text);
  if (size == 0) size = 1;
  size_t used = 0;
  for (std::string_view piece : pieces) {
    const size_t n = piece.size() < size - 1 - used ? piece.size() : size - 1 - used;
    memcpy(text + used, piece.data(), n);
    used += n;
  }
  text[used] = '\0';
  lumo_set_risk(m, flow, id, text);
}
// A C string as "%s" prints it.
inline std::string_view text_piece(const char *s) { return s ? std::string_view(s) : std::string_view("(null)"); }
// The first n bytes of a view as "%.*s" prints them: up to a NUL.
inline std::string_view text_piece(const PayloadView &v) {
  return v.empty() ? std::string_view() : std::string_view(v.chars(), strnlen(v.chars(), v.size()));
}

template <typename... A>
void set_risk_fmt(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t id, size_t size, const char *fmt,
                  A... args) {
  char text[1024];
  if (size > sizeof(text)) size = sizeof(text);
  lumo_snprintf(text, size, fmt, args...);
  lumo_set_risk(m, flow, id, text);
}

// Protocol ids.
enum : uint16_t {
  P_HTTP = 7,
  P_POPS = 23,
  P_KORVANE = 26,
  P_SMTPS = 29,
  P_DTLS = 30,
  P_UBNTAC2 = 31,
  P_GNUTELLA = 35,
  P_IMAPS = 51,
  P_ICECAST = 52,
  P_OCSP = 63,
  P_STEAM = 74,
  P_RDP = 88,
  P_TLS = 91,
  P_MS_RPCH = 127,
  P_HTTP_CONNECT = 130,
  P_HTTP_PROXY = 131,
  P_WINDOWS_UPDATE = 147,
  P_TOR = 163,
  P_QUIC = 188,
  P_OOKLA = 191,
  P_DOH_DOT = 196,
  P_SNAPCHAT = 199,
  P_ANYDESK = 252,
  P_SNAPCHAT_CALL = 255,
  P_XIAOMI = 287,
  P_WEBDAV = 376,
  P_HLS = 418,
  P_LIBP2P = 476,
  P_POWERSHELL = 496,
};

// Flow risk ids.
enum : uint32_t {
  R_URL_POSSIBLE_RCE_INJECTION = 3,
  R_BINARY_APPLICATION_TRANSFER = 4,
  R_KNOWN_PROTOCOL_ON_NON_STANDARD_PORT = 5,
  R_TLS_SELFSIGNED_CERTIFICATE = 6,
  R_TLS_OBSOLETE_VERSION = 7,
  R_TLS_WEAK_CIPHER = 8,
  R_TLS_CERTIFICATE_EXPIRED = 9,
  R_TLS_CERTIFICATE_MISMATCH = 10,
  R_HTTP_SUSPICIOUS_USER_AGENT = 11,
  R_NUMERIC_IP_HOST = 12,
  R_HTTP_SUSPICIOUS_HEADER = 14,
  R_TLS_NOT_CARRYING_HTTPS = 15,
  R_MALFORMED_PACKET = 17,
  R_TLS_MISSING_SNI = 24,
  R_HTTP_SUSPICIOUS_CONTENT = 25,
  R_MALICIOUS_FINGERPRINT = 28,
  R_MALICIOUS_SHA1_CERTIFICATE = 29,
  R_TLS_UNCOMMON_ALPN = 31,
  R_TLS_CERT_VALIDITY_TOO_LONG = 32,
  R_TLS_SUSPICIOUS_EXTENSION = 33,
  R_TLS_FATAL_ALERT = 34,
  R_CLEAR_TEXT_CREDENTIALS = 36,
  R_INVALID_CHARACTERS = 39,
  R_POSSIBLE_EXPLOIT = 40,
  R_TLS_CERTIFICATE_ABOUT_TO_EXPIRE = 41,
  R_ERROR_CODE_DETECTED = 43,
  R_HTTP_CRAWLER_BOT = 44,
  R_HTTP_OBSOLETE_SERVER = 47,
  R_UNRESOLVED_HOSTNAME = 51,
  R_TLS_ALPN_SNI_MISMATCH = 52,
  R_BINARY_DATA_TRANSFER = 54,
  R_OBFUSCATED_TRAFFIC = 56,
  R_SLOW_DOS = 57,
  R_NON_PQC_FLOW = 60,
};

}  // namespace lumo_dissect

// Init functions of the dissectors in this folder (the registration table
// names them).
LUMO_HIDDEN void lumo_http_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_tls_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_quic_dissector_init(lumo_detection_module *m);

// Releases what the web dissectors own in a flow (flow.cpp calls it).
LUMO_HIDDEN void lumo_web_release_flow(lumo_flow_struct *flow);

// Entry points between the dissectors of this folder.
LUMO_HIDDEN void lumo_tls_obfuscation_heuristic_start(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_HIDDEN void *lumo_tls_heuristic_alloc();
LUMO_HIDDEN int tls_obfuscated_heur_search_again(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_HIDDEN int lumo_tls_process_hello(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t quic_version);
LUMO_HIDDEN int lumo_tls_process_certificate(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_HIDDEN void lumo_tls_check_ja4(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_HIDDEN void lumo_tls_mark_detected(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_HIDDEN bool lumo_tls_dtls_mode(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_HIDDEN uint64_t lumo_tls_cert_cache_key(lumo_detection_module *m, int destination_side);
