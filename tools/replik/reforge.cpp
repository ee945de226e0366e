// Header rewriting: MAC addresses, IPv4 addresses and TCP/UDP ports of the
// frames sent, per egress interface, with checksums kept valid.
#include "replik.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace replik {

namespace {

uint16_t load_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

constexpr uint16_t kEthIpv4 = 0x0800;
constexpr uint16_t kEthVlan = 0x8100;
constexpr uint16_t kEthQinq = 0x88a8;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

// Where the rewritable headers of a frame lie. Every offset is checked
// against the captured length before it is set; 0 means "not there".
struct layout {
  uint32_t ip = 0;     // IPv4 header
  uint32_t ihl = 0;    // its length in bytes
  uint32_t l4 = 0;     // TCP/UDP header of a first (or only) fragment
  uint32_t l4_csum = 0; // offset of the L4 checksum field
};

layout locate(uint32_t len, const uint8_t *f) {
  layout at;
  uint32_t off = 12;
  uint16_t type;
  for (;;) {
    if (off + 2 > len) return at;
    type = load_be16(f + off);
    if (type != kEthVlan && type != kEthQinq) break;
    off += 4;
  }
  if (type != kEthIpv4) return at;
  const uint32_t ip = off + 2;
  if (ip + 20 > len || (f[ip] >> 4) != 4) return at;
  const uint32_t ihl = uint32_t(f[ip] & 0x0f) * 4;
  if (ihl < 20 || ip + ihl > len) return at;
  at.ip = ip;
  at.ihl = ihl;
  const uint8_t proto = f[ip + 9];
  if (proto != kProtoTcp && proto != kProtoUdp) return at;
  // A later fragment carries no L4 header: its first bytes are payload.
  if ((load_be16(f + ip + 6) & 0x1fff) != 0) return at;
  const uint32_t l4 = ip + ihl;
  if (l4 + 4 > len) return at;
  at.l4 = l4;
  const uint32_t csum = l4 + (proto == kProtoTcp ? 16 : 6);
  if (csum + 2 <= len) at.l4_csum = csum;
  return at;
}

// RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m') for each changed 16-bit word.
// Words are taken in memory order, as the rest of the sums here.
uint16_t checksum_update(uint16_t check, const uint8_t *old_bytes, const uint8_t *new_bytes,
                         uint32_t len) {
  uint32_t sum = uint16_t(~check);
  for (uint32_t i = 0; i + 1 < len; i += 2) {
    uint16_t o, n;
    std::memcpy(&o, old_bytes + i, 2);
    std::memcpy(&n, new_bytes + i, 2);
    sum += uint16_t(~o);
    sum += n;
  }
  return uint16_t(~checksum_fold(sum));
}

bool parse_mac(const char *text, uint8_t mac[6]) {
  char tail;
  return std::sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx%c", &mac[0], &mac[1], &mac[2], &mac[3],
                     &mac[4], &mac[5], &tail) == 6;
}

bool parse_ipv4(const char *text, uint32_t *addr) {
  struct in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1 || a.s_addr == 0) return false;
  *addr = a.s_addr;
  return true;
}

bool parse_port(const char *text, uint16_t *port) {
  if (!*text) return false;
  unsigned long v = 0;
  for (const char *c = text; *c; c++) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + unsigned(*c - '0');
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  *port = htons(uint16_t(v));
  return true;
}

std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Applies fn(interface, item) for each interface an item of the list goes
// to: item i to interface i, or a single item to every interface.
template <typename Fn>
bool for_each_item(const std::string &list, uint32_t num_ifaces, Fn fn) {
  if (list.empty()) return true;
  const std::vector<std::string> items = split_list(list);
  for (uint32_t i = 0; i < num_ifaces; i++) {
    const size_t k = items.size() == 1 ? 0 : i;
    if (k >= items.size()) break;
    if (!fn(i, items[k].c_str())) return false;
  }
  return true;
}

}  // namespace

bool parse_rewrite_lists(settings &s, uint32_t num_ifaces) {
  if (num_ifaces > kMaxEgress) num_ifaces = kMaxEgress;
  // Addresses first: a multicast destination sets the destination MAC, which
  // an explicit -3 then overrides.
  bool ok = for_each_item(s.src_ip_list, num_ifaces, [&](uint32_t i, const char *t) {
    if (parse_ipv4(t, &s.rewrites[i].src_ip)) return true;
    RLOG(0, "Unable to parse IP address %s", t);
    return false;
  });
  ok = ok && for_each_item(s.dst_ip_list, num_ifaces, [&](uint32_t i, const char *t) {
    rewrite_values &v = s.rewrites[i];
    if (!parse_ipv4(t, &v.dst_ip)) {
      RLOG(0, "Unable to parse IP address %s", t);
      return false;
    }
    const uint32_t host = ntohl(v.dst_ip);
    if ((host >> 28) == 0xe) {
      const uint8_t mac[6] = {0x01, 0x00, 0x5e, uint8_t((host >> 16) & 0x7f), uint8_t(host >> 8),
                              uint8_t(host)};
      std::memcpy(v.dst_mac, mac, 6);
      v.set_dst_mac = true;
    }
    return true;
  });
  ok = ok && for_each_item(s.src_mac_list, num_ifaces, [&](uint32_t i, const char *t) {
    if (parse_mac(t, s.rewrites[i].src_mac)) return s.rewrites[i].set_src_mac = true;
    RLOG(0, "Unable to parse MAC address %s", t);
    return false;
  });
  ok = ok && for_each_item(s.dst_mac_list, num_ifaces, [&](uint32_t i, const char *t) {
    if (parse_mac(t, s.rewrites[i].dst_mac)) return s.rewrites[i].set_dst_mac = true;
    RLOG(0, "Unable to parse MAC address %s", t);
    return false;
  });
  ok = ok && for_each_item(s.src_port_list, num_ifaces, [&](uint32_t i, const char *t) {
    if (parse_port(t, &s.rewrites[i].src_port)) return true;
    RLOG(0, "Unable to parse port %s", t);
    return false;
  });
  ok = ok && for_each_item(s.dst_port_list, num_ifaces, [&](uint32_t i, const char *t) {
    if (parse_port(t, &s.rewrites[i].dst_port)) return true;
    RLOG(0, "Unable to parse port %s", t);
    return false;
  });
  return ok;
}

uint32_t reforge_span(uint32_t len, const uint8_t *frame) {
  const layout at = locate(len, frame);
  uint32_t end = len < 12 ? len : 12;
  if (at.ip) end = at.ip + at.ihl;
  if (at.l4) end = at.l4 + 4;
  if (at.l4_csum) end = at.l4_csum + 2 > end ? at.l4_csum + 2 : end;
  return end;
}

void reforge_packet(uint32_t len, uint8_t *f, const rewrite_values &v) {
  if (v.set_dst_mac && len >= 6) std::memcpy(f, v.dst_mac, 6);
  if (v.set_src_mac && len >= 12) std::memcpy(f + 6, v.src_mac, 6);
  const layout at = locate(len, f);
  if (!at.ip) return;
  uint8_t *ip = f + at.ip;

  // Old pseudo-header addresses and ports, for the incremental update.
  uint8_t before[12], after[12];
  std::memcpy(before, ip + 12, 8);
  if (v.src_ip) std::memcpy(ip + 12, &v.src_ip, 4);
  if (v.dst_ip) std::memcpy(ip + 16, &v.dst_ip, 4);
  ip[10] = ip[11] = 0;
  const uint16_t ip_check = ipv4_header_checksum(ip, at.ihl);
  std::memcpy(ip + 10, &ip_check, 2);
  if (!at.l4) return;

  uint8_t *l4 = f + at.l4;
  std::memcpy(before + 8, l4, 4);
  if (v.src_port) std::memcpy(l4, &v.src_port, 2);
  if (v.dst_port) std::memcpy(l4 + 2, &v.dst_port, 2);
  if (!at.l4_csum) return;

  const bool udp = ip[9] == kProtoUdp;
  uint8_t *check_field = f + at.l4_csum;
  uint16_t check;
  std::memcpy(&check, check_field, 2);
  // A UDP checksum of zero means "none": it stays so.
  if (udp && check == 0) return;

  const uint32_t total = load_be16(ip + 2);
  const bool more_fragments = (ip[6] & 0x20) != 0;
  const uint32_t min_l4 = udp ? 8 : 20;
  if (!more_fragments && total >= at.ihl + min_l4 && at.ip + total <= len) {
    // The whole datagram is here: sum it afresh.
    const uint32_t l4_len = total - at.ihl;
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = ip[9];
    pseudo[10] = uint8_t(l4_len >> 8);
    pseudo[11] = uint8_t(l4_len);
    check_field[0] = check_field[1] = 0;
    uint32_t sum = checksum_add(0, pseudo, sizeof pseudo);
    sum = checksum_add(sum, l4, l4_len);
    check = uint16_t(~checksum_fold(sum));
  } else {
    // A first fragment (the checksum covers the whole datagram) or a length
    // that does not fit: carry the changes over into the checksum as it is.
    std::memcpy(after, ip + 12, 8);
    std::memcpy(after + 8, l4, 4);
    check = checksum_update(check, before, after, sizeof before);
  }
  // Zero is "no checksum" for UDP; its one's-complement twin is sent instead.
  if (udp && check == 0) check = 0xffff;
  std::memcpy(check_field, &check, 2);
}

}  // namespace replik
