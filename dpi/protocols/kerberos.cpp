// Kerberos V5 on port 88 over UDP and TCP: the outer ASN.1 structure of a
// message, the client's host or user name and realm, the request and reply
// types and a KRB-ERROR code. A TCP record split over segments is gathered in
// one flow-owned buffer of at most 12003 bytes.
#include <cstring>

#include "credentials.h"
#include "dissector.h"

using namespace lumo_dissect;

namespace {

// A record announcing more than this is not Kerberos.
constexpr uint32_t kMaxRecord = 11999;

bool accepted_type(uint8_t t) { return t == 10 || t == 11 || t == 12 || t == 13 || t == 14 || t == 30; }
bool is_request(uint8_t t) { return t == 10 || t == 12; }
bool string_tag(uint8_t tag) { return tag == 12 || tag == 22 || tag == 27; }

void free_record(lumo_kerberos_flow_state &k) {
  if (!k.record) return;
  lumo_free(k.record);
  k.record = nullptr;
  k.record_capacity = k.record_filled = 0;
}

// Cut to 47 characters, printable bytes lower-cased, others '?'.
void store(char *field, const uint8_t *text, uint32_t length) {
  if (length > 47) length = 47;
  for (uint32_t i = 0; i < length; i++) {
    uint8_t c = text[i];
    field[i] = static_cast<char>(c >= 32 && c <= 126 ? (c >= 'A' && c <= 'Z' ? c | 0x20 : c) : '?');
  }
  field[length] = '\0';
}

// PrincipalName: SEQUENCE { name-type [0], name-string [1] SEQUENCE OF string }.
void principal_name(lumo_kerberos_flow_state &k, const lumo_ber_element &outer) {
  lumo_ber_element seq;
  if (lumo_ber_decode_exact(outer.content, outer.content_length, &seq) != 0 || seq.tag != 0x30) return;
  const uint8_t *at = seq.content;
  uint32_t left = seq.content_length;
  lumo_ber_element names{};
  bool found = false;
  while (left) {
    lumo_ber_element e;
    int64_t n = lumo_ber_decode_element(at, left, &e);
    if (n <= 0) return;
    if (e.tag == 0xa1) {
      names = e;
      found = true;
      break;
    }
    at += n;
    left -= static_cast<uint32_t>(n);
  }
  if (!found) return;
  lumo_ber_element list;
  if (lumo_ber_decode_exact(names.content, names.content_length, &list) != 0 || list.tag != 0x30) return;
  lumo_ber_element part[2];
  int count = 0;
  at = list.content;
  left = list.content_length;
  while (left && count < 2) {
    int64_t n = lumo_ber_decode_element(at, left, &part[count]);
    if (n <= 0 || !string_tag(part[count].tag)) return;
    count++;
    at += n;
    left -= static_cast<uint32_t>(n);
  }
  if (!count) return;
  const lumo_ber_element *name = &part[0];
  if (count == 2 && part[0].content_length == 4 &&
      (lumo_strncasecmp(reinterpret_cast<const char *>(part[0].content), "host", 4) == 0 ||
       lumo_strncasecmp(reinterpret_cast<const char *>(part[0].content), "ldap", 4) == 0))
    name = &part[1];
  if (!name->content_length || k.hostname[0] || k.username[0]) return;
  if (name->content[name->content_length - 1] == '$')
    store(k.hostname, name->content, name->content_length - 1);
  else
    store(k.username, name->content, name->content_length);
}

void realm(lumo_kerberos_flow_state &k, const lumo_ber_element &outer) {
  lumo_ber_element e;
  if (lumo_ber_decode_exact(outer.content, outer.content_length, &e) != 0 || !string_tag(e.tag)) return;
  if (e.content_length && !k.domain[0]) store(k.domain, e.content, e.content_length);
}

void req_body(lumo_kerberos_flow_state &k, const lumo_ber_element &outer) {
  lumo_ber_element seq;
  if (lumo_ber_decode_exact(outer.content, outer.content_length, &seq) != 0 || seq.tag != 0x30) return;
  const uint8_t *at = seq.content;
  uint32_t left = seq.content_length;
  while (left) {
    lumo_ber_element e;
    int64_t n = lumo_ber_decode_element(at, left, &e);
    if (n <= 0 || e.tag > 0xa2) return;
    if (e.tag == 0xa1) principal_name(k, e);
    if (e.tag == 0xa2) realm(k, e);
    at += n;
    left -= static_cast<uint32_t>(n);
  }
}

// One message spanning exactly [data, data + length): its type, or -1.
int parse_body(lumo_kerberos_flow_state &k, const uint8_t *data, uint32_t length) {
  lumo_ber_element app, seq;
  if (lumo_ber_decode_exact(data, length, &app) != 0 || (app.tag & 0xe0) != 0x60) return -1;
  const uint8_t type = app.tag & 0x1f;
  if (lumo_ber_decode_exact(app.content, app.content_length, &seq) != 0 || seq.tag != 0x30) return -1;
  if (!accepted_type(type) || seq.content_length == 0) return -1;
  const uint8_t pvno_tag = is_request(type) ? 1 : 0, type_tag = pvno_tag + 1;
  bool pvno = false, msg_type = false;
  const uint8_t *at = seq.content;
  uint32_t left = seq.content_length;
  while (left) {
    lumo_ber_element e;
    int64_t n = lumo_ber_decode_element(at, left, &e);
    if (n <= 0 || (e.tag & 0xe0) != 0xa0) break;
    at += n;
    left -= static_cast<uint32_t>(n);
    const uint8_t t = e.tag & 0x1f;
    int32_t v = 0;
    if (t == pvno_tag) {
      if (lumo_ber_decode_integer(e.content, e.content_length, &v) != 0 || v != 5) return -1;
      pvno = true;
      continue;
    }
    if (t == type_tag) {
      if (lumo_ber_decode_integer(e.content, e.content_length, &v) != 0 || v != type) return -1;
      msg_type = true;
      continue;
    }
    if (!pvno || !msg_type) return -1;
    switch (type) {
      case 10:
      case 12:
        if (t == 4) req_body(k, e);
        break;
      case 11:
      case 13:
        if (t == 3) realm(k, e);
        if (t == 4) principal_name(k, e);
        break;
      case 30:
        if (t == 6 && !k.reply_type && lumo_ber_decode_integer(e.content, e.content_length, &v) == 0)
          k.error_code = v;
        if (t == 7 || t == 9) realm(k, e);
        if (t == 8) principal_name(k, e);
        break;
      default:
        break;
    }
  }
  if (!pvno || !msg_type) return -1;
  if (is_request(type)) {
    if (!k.request_type) k.request_type = type;
  } else if (type != 14 && !k.reply_type) {
    k.reply_type = type;
  }
  return type;
}

// A TCP payload: a 4-byte record length, then the message. 0 when the record
// continues in later segments (then buffered).
int parse_tcp(lumo_kerberos_flow_state &k, const uint8_t *data, uint32_t length) {
  const PayloadView p(data, length);
  if (length < 4) return -1;
  const uint32_t n = p.be32(0);
  if (n > kMaxRecord || n < length - 4) return -1;
  if (n == length - 4) return parse_body(k, data + 4, n);
  lumo_ber_element e;
  uint32_t content = 0;
  int header = lumo_ber_decode_header(data + 4, length - 4, &e, &content);
  if (header <= 0 || (e.tag & 0xe0) != 0x60 || !accepted_type(e.tag & 0x1f) ||
      static_cast<uint64_t>(header) + content != n)
    return -1;
  k.record = static_cast<uint8_t *>(lumo_malloc(n + 4));
  if (!k.record) return -1;
  memcpy(k.record, data, length);
  k.record_capacity = static_cast<uint16_t>(n + 4);
  k.record_filled = static_cast<uint16_t>(length);
  return 0;
}

int parse_message(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_kerberos_flow_state &k = flow->kerberos;
  const PayloadView p = PayloadView::of_packet(m);
  const bool tcp = m->packet.tcp_header != nullptr;
  const uint32_t L = static_cast<uint32_t>(p.size());
  int r;
  if (k.record) {
    if (L > static_cast<uint32_t>(k.record_capacity - k.record_filled)) {
      free_record(k);
      r = tcp ? parse_tcp(k, p.data(), L) : parse_body(k, p.data(), L);
    } else {
      memcpy(k.record + k.record_filled, p.data(), L);
      k.record_filled = static_cast<uint16_t>(k.record_filled + L);
      if (k.record_filled < k.record_capacity) return 0;
      // parse_tcp never buffers a record that is already whole.
      r = parse_tcp(k, k.record, k.record_filled);
    }
  } else {
    r = tcp ? parse_tcp(k, p.data(), L) : parse_body(k, p.data(), L);
  }
  if (r != 0) free_record(k);
  return r;
}

int kerberos_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);

void search_kerberos(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!port_is(m, 88)) {
    exclude(m, flow, P_KERBEROS);
    return;
  }
  const int r = parse_message(m, flow);
  if (r < 0) {
    exclude(m, flow, P_KERBEROS);
    return;
  }
  if (r == 0) return;
  classify(m, flow, P_KERBEROS);
  if (is_request(static_cast<uint8_t>(r)))
    hand_over(flow, kerberos_extra_dissection, 5);
  else
    flow->extra_dissection = nullptr;
}

int kerberos_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m->packet.payload_length || m->packet.is_retransmission) return 1;
  const int r = parse_message(m, flow);
  if (r <= 0) return flow->extra_dissection ? 1 : 0;
  if (is_request(static_cast<uint8_t>(r))) {
    hand_over(flow, kerberos_extra_dissection, 5);
    return 1;
  }
  flow->extra_dissection = nullptr;
  return 0;
}

}  // namespace

void lumo_kerberos_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Kerberos", m, search_kerberos,
                          LUMO_SEL_TCP_OR_UDP | LUMO_SEL_PAYLOAD | LUMO_SEL_NO_RETRANSMISSION | LUMO_SEL_IPV4_OR_IPV6,
                          1, P_KERBEROS);
}
