// Overlay VPNs that carry state beyond one packet: TINC, whose finished TCP
// handshakes are remembered module-wide so that the tunnel's UDP flow between
// the same hosts is recognised from its first datagram, and SoftEther, whose
// flow keeps being read after classification for the client's address, host
// name and dynamic-DNS name.
#include "tunnels.h"

using namespace lumo_tunnels;

namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

constexpr uint32_t kTincCacheSize = 10;
constexpr uint32_t kTincKeySize = 10;

// "0 NAME 17\n": the identification line each side sends first.
bool tinc_identification(const PayloadView &p) {
  if (p.size() <= 6 || !p.starts_with("0 ") || p.u8(2) == ' ') return false;
  const long blank = p.find_byte(' ', 3);
  return blank > 0 && p.size() == static_cast<size_t>(blank) + 4 && p.eq_at(static_cast<size_t>(blank) + 1, "17\n");
}

// "1 N N N N KEY\n": the key-exchange line that follows it.
bool tinc_key_exchange(const PayloadView &p) {
  if (p.size() <= 11 || !p.starts_with("1 ") || p.u8(2) == ' ') return false;
  size_t at = 3;
  for (int run = 0; run < 4; run++) {
    while (at < p.size() && is_digit(p.u8(at))) at++;
    if (at >= p.size() || p.u8(at) != ' ') return false;
    at++;
  }
  while (at < p.size() && (is_digit(p.u8(at)) || (p.u8(at) >= 'A' && p.u8(at) <= 'Z'))) at++;
  return at < p.size() && p.u8(at) == '\n';
}

void tinc_key(uint8_t *key, const void *a, const void *b, const void *port) {
  memcpy(key, a, 4);
  memcpy(key + 4, b, 4);
  memcpy(key + 8, port, 2);
}

void check_tinc(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol == P_TINC) return;
  const PayloadView p = PayloadView::of_packet(m);
  if (m->packet.udp_header) {
    const uint8_t *ip = m->packet.ipv4_header, *udp = m->packet.udp_header;
    if (m->tinc_cache && ip) {
      uint8_t a[kTincKeySize], b[kTincKeySize];
      tinc_key(a, ip + 12, ip + 16, udp + 2);
      tinc_key(b, ip + 16, ip + 12, udp);
      if (lumo_key_cache_remove(m->tinc_cache, a, kTincKeySize) == 0 ||
          lumo_key_cache_remove(m->tinc_cache, b, kTincKeySize) == 0) {
        lumo_key_cache_remove(m->tinc_cache, a, kTincKeySize);
        lumo_key_cache_remove(m->tinc_cache, b, kTincKeySize);
        classify(m, flow, P_TINC, 0, LUMO_CONFIDENCE_DPI_CACHE);
      }
    }
    return exclude(m, flow, P_TINC);
  }
  uint8_t &lines = flow->tunnels.tinc_lines;
  if (lines < 2) {
    if (!tinc_identification(p)) return exclude(m, flow, P_TINC);
    lines++;
    return;
  }
  if (lines >= 4 || !tinc_key_exchange(p)) return exclude(m, flow, P_TINC);
  if (++lines < 4) return;
  if (!m->tinc_cache) m->tinc_cache = lumo_key_cache_new(kTincCacheSize);
  if (m->tinc_cache) {
    uint8_t key[kTincKeySize];
    tinc_key(key, flow->client_address, flow->server_address, &flow->server_port);
    lumo_key_cache_add(m->tinc_cache, key, kTincKeySize);
  }
  classify(m, flow, P_TINC);
}

// What one SoftEther packet told; copied into the flow once it is classified.
struct SoftetherFields {
  char client_ip[16] = "";
  char client_port[6] = "";
  char hostname[48] = "";
  char fqdn[48] = "";
};

void copy_text(char *out, size_t size, const PayloadView &text) { lumo_strlcpy(out, text.chars(), size, text.size()); }

// "IP=a.b.c.d,PORT=n" sent by the client.
bool softether_address(const PayloadView &p, SoftetherFields &out) {
  if (!p.starts_with("IP=")) return false;
  const long port = p.find(",PORT=", 3);
  if (port < 0) return false;
  copy_text(out.client_ip, sizeof(out.client_ip), p.sub(3, static_cast<size_t>(port) - 3));
  const size_t value = static_cast<size_t>(port) + 6;
  if (value <= p.size()) copy_text(out.client_port, sizeof(out.client_port), p.sub(value));
  return true;
}

// One value of a PACK element at at: type 0 a 4-byte integer, 1 length-
// prefixed data stored with one more than its length, 2 and 3 length-prefixed
// strings, 4 an 8-byte integer. Its bytes go to text (strings and data);
// false when it does not fit the payload.
bool pack_value(const PayloadView &p, size_t &at, uint32_t type, PayloadView &text) {
  text = PayloadView();
  switch (type) {
    case 0:
    case 4: {
      const size_t n = type == 0 ? 4 : 8;
      if (!p.has(at, n)) return false;
      at += n;
      return true;
    }
    default: {
      if (!p.has(at, 4)) return false;
      uint32_t n = p.be32(at);
      if (type == 1) {
        if (n == 0) return false;
        n--;
      }
      if (!p.exact(at + 4, n, text)) return false;
      at += 4 + n;
      return true;
    }
  }
}

bool name_is(const PayloadView &name, const char *text) {
  return name.size() == strlen(text) && name.eq_at(0, text);
}

// The PACK structure: a count of elements, each a name, a value type, a value
// count and one value. Every length is checked against the payload, and the
// elements must fill it exactly.
bool softether_pack(const PayloadView &p, SoftetherFields &out) {
  const size_t len = p.size();
  const uint32_t count = p.be32(0);
  if (count == 0 || static_cast<uint64_t>(count) * 8 > len) return false;
  const uint32_t first = p.be32(4);
  PayloadView name;
  if (first == 0 || !p.exact(8, first - 1, name)) return false;
  size_t at = 8 + (first - 1);
  SoftetherFields found;
  for (uint32_t i = 0; i < count; i++) {
    if (!p.has(at, 8)) return false;
    const uint32_t type = p.be32(at), values = p.be32(at + 4);
    if (type > 4 || values > 4) return false;
    at += 8;
    PayloadView value;
    if (!pack_value(p, at, type, value)) return false;
    if (type == 2 && !value.empty()) {
      if (i == 0 && name_is(name, "host_name")) copy_text(found.hostname, sizeof(found.hostname), value);
      if (name_is(name, "ddns_fqdn")) copy_text(found.fqdn, sizeof(found.fqdn), value);
    }
    if (i + 1 < count && !pack_value(p, at, values, name)) return false;
  }
  if (at != len) return false;
  if (found.hostname[0]) memcpy(out.hostname, found.hostname, sizeof(found.hostname));
  if (found.fqdn[0]) memcpy(out.fqdn, found.fqdn, sizeof(found.fqdn));
  return true;
}

bool softether_parse(const PayloadView &p, SoftetherFields &out) {
  if (p.size() > 9 && p.size() < 30) return softether_address(p, out);
  if (p.size() > 98) return softether_pack(p, out);
  return false;
}

void softether_store(lumo_flow_struct *flow, const SoftetherFields &f) {
  if (flow->tunnels.meta_owner != META_SOFTETHER) {
    memset(&flow->protocols.tunnels_meta, 0, sizeof(flow->protocols.tunnels_meta));
    flow->tunnels.meta_owner = META_SOFTETHER;
  }
  auto &meta = flow->protocols.tunnels_meta.softether;
  if (f.client_ip[0]) memcpy(meta.client_ip, f.client_ip, sizeof(meta.client_ip));
  if (f.client_port[0]) memcpy(meta.client_port, f.client_port, sizeof(meta.client_port));
  if (f.hostname[0]) memcpy(meta.hostname, f.hostname, sizeof(meta.hostname));
  if (f.fqdn[0]) memcpy(meta.fqdn, f.fqdn, sizeof(meta.fqdn));
}

int softether_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  SoftetherFields f;
  if (softether_parse(PayloadView::of_packet(m), f)) softether_store(flow, f);
  const auto &meta = flow->protocols.tunnels_meta.softether;
  if (!meta.client_ip[0] || !meta.client_port[0] || !meta.hostname[0] || !meta.fqdn[0]) return 1;
  flow->extra_dissection = nullptr;
  return 0;
}

void search_softether(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() == 1) {
    if (p.u8(0) == 'A' && flow->payload_packets <= 2) return;
    return exclude(m, flow, P_SOFTETHER);
  }
  SoftetherFields f;
  if (!softether_parse(p, f)) return exclude(m, flow, P_SOFTETHER);
  classify(m, flow, P_SOFTETHER);
  softether_store(flow, f);
  hand_over(flow, softether_extra_dissection, 15);
}

}  // namespace

void lumo_tinc_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("TINC", m, check_tinc, kTcpOrUdpV4, 1, P_TINC);
}
void lumo_softether_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Softether", m, search_softether, kUdp, 1, P_SOFTETHER);
}
