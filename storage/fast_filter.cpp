// Software match of parsed packets against filter rule blocks: the recorder's
// capture filter when the expression fits the rule form. Per packet: no
// allocation, no state; every packet byte read is checked against caplen.
#include "pkz_packet.h"
#include "tressel.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoSctp = 132;

// Byte-match kinds: the protocol-name codes of header-byte relations.
enum : uint16_t {
  kMatchLink = 1,
  kMatchIp = 2,
  kMatchSctp = 3,
  kMatchTcp = 4,
  kMatchUdp = 5,
  kMatchIp6 = 6,
  kMatchIcmp = 8,
};

bool mac_is_zero(const uint8_t mac[6]) {
  static const uint8_t zero[6] = {0};
  return memcmp(mac, zero, 6) == 0;
}

bool mask_is_zero(const uint8_t mask[16]) {
  static const uint8_t zero[16] = {0};
  return memcmp(mask, zero, 16) == 0;
}

bool compare(uint8_t byte, uint8_t relop, uint8_t value) {
  switch (relop) {
    case 0: return byte == value;
    case 1: return byte != value;
    case 2: return byte < value;
    case 3: return byte > value;
    case 4: return byte <= value;
    case 5: return byte >= value;
  }
  return false;
}

bool byte_matches_hold(const tressel_byte_match *item, const uint8_t *frame,
                       const parsed_layer *layer, uint32_t caplen) {
  for (; item; item = item->next) {
    uint32_t base;
    switch (item->protocol) {
      case kMatchLink: base = 0; break;
      case kMatchIp:
        if (layer->ip_version != 4)
          return false;
        base = layer->l3_offset;
        break;
      case kMatchIp6:
        if (layer->ip_version != 6)
          return false;
        base = layer->l3_offset;
        break;
      case kMatchSctp:
      case kMatchTcp:
      case kMatchUdp:
      case kMatchIcmp: {
        uint8_t want = item->protocol == kMatchSctp  ? kProtoSctp
                       : item->protocol == kMatchTcp ? kProtoTcp
                       : item->protocol == kMatchUdp ? kProtoUdp
                                                     : kProtoIcmp;
        if (layer->l4_protocol != want)
          return false;
        base = layer->l4_offset;
        break;
      }
      default: continue;  // kinds without a header to read constrain nothing
    }
    uint32_t pos = base + item->offset;
    if (pos >= caplen || item->relop > 5)
      return false;
    if (!compare(frame[pos] & item->mask, item->relop, item->value))
      return false;
  }
  return true;
}

bool ipv4_side_holds(uint32_t addr, uint32_t mask, uint32_t mine, uint32_t other, bool both) {
  return (mine & mask) == addr || (both && (other & mask) == addr);
}

bool ipv6_equal_masked(const uint8_t *packet, const uint8_t *addr, const uint8_t *mask) {
  for (int i = 0; i < 16; i++)
    if ((packet[i] & mask[i]) != addr[i])
      return false;
  return true;
}

bool port_in(uint16_t port_net, uint16_t low_net, uint16_t high_net) {
  uint16_t p = ntohs(port_net);
  return p >= ntohs(low_net) && p <= ntohs(high_net);
}

// MAC, VLAN and the layer conditions of one rule, before its negation.
bool rule_conditions_hold(const tressel_rule *rule, const uint8_t *frame,
                          const parsed_packet *pkt, uint32_t caplen) {
  if (rule->vlan_id && rule->vlan_id != pkt->vlan_id && rule->vlan_id != pkt->qinq_vlan_id)
    return false;
  const bool both = rule->bidirectional != 0;
  const bool want_dst_mac = !mac_is_zero(rule->dst_mac);
  const bool want_src_mac = !mac_is_zero(rule->src_mac);
  if (want_dst_mac || want_src_mac) {
    if (caplen < 12)
      return false;
    if (want_dst_mac && memcmp(rule->dst_mac, frame, 6) != 0 &&
        !(both && memcmp(rule->dst_mac, frame + 6, 6) == 0))
      return false;
    if (want_src_mac && memcmp(rule->src_mac, frame + 6, 6) != 0 &&
        !(both && memcmp(rule->src_mac, frame, 6) == 0))
      return false;
  }
  if (fast_filter_match_rule(rule, frame, &pkt->outer, both, caplen))
    return true;
  return tunnel_parsing_enabled() &&
         fast_filter_match_rule(rule, frame, &pkt->inner, both, caplen);
}

}  // namespace

extern "C" {

int fast_filter_match_rule(const struct tressel_rule *rule, const uint8_t *frame,
                           const struct parsed_layer *layer, int both_directions,
                           uint32_t caplen) {
  const bool both = both_directions != 0;
  if (rule->l4_proto && rule->l4_proto != layer->l4_protocol)
    return 0;
  if (rule->ip_version && rule->ip_version != layer->ip_version)
    return 0;

  if (layer->ip_version == 4) {
    if (!ipv4_side_holds(rule->src_ip.v4, rule->src_ip_mask.v4, layer->ipv4_src, layer->ipv4_dst,
                         both))
      return 0;
    if (!ipv4_side_holds(rule->dst_ip.v4, rule->dst_ip_mask.v4, layer->ipv4_dst, layer->ipv4_src,
                         both))
      return 0;
  } else if (layer->ip_version == 6) {
    if ((uint32_t)layer->ipv6_src_offset + 16 > caplen ||
        (uint32_t)layer->ipv6_dst_offset + 16 > caplen)
      return 0;
    const uint8_t *src = frame + layer->ipv6_src_offset;
    const uint8_t *dst = frame + layer->ipv6_dst_offset;
    if (!ipv6_equal_masked(src, rule->src_ip.v6, rule->src_ip_mask.v6) &&
        !(both && ipv6_equal_masked(dst, rule->src_ip.v6, rule->src_ip_mask.v6)))
      return 0;
    if (!ipv6_equal_masked(dst, rule->dst_ip.v6, rule->dst_ip_mask.v6) &&
        !(both && ipv6_equal_masked(src, rule->dst_ip.v6, rule->dst_ip_mask.v6)))
      return 0;
  } else if (!mask_is_zero(rule->src_ip_mask.v6) || !mask_is_zero(rule->dst_ip_mask.v6)) {
    return 0;
  }

  if (rule->src_port_low) {
    if (!layer->l4_protocol)
      return 0;
    if (!port_in(layer->src_port, rule->src_port_low, rule->src_port_high) &&
        !(both && port_in(layer->dst_port, rule->src_port_low, rule->src_port_high)))
      return 0;
  }
  if (rule->dst_port_low) {
    if (!layer->l4_protocol)
      return 0;
    if (!port_in(layer->dst_port, rule->dst_port_low, rule->dst_port_high) &&
        !(both && port_in(layer->src_port, rule->dst_port_low, rule->dst_port_high)))
      return 0;
  }

  return byte_matches_hold(rule->byte_match, frame, layer, caplen) ? 1 : 0;
}

int fast_filter_match(const uint8_t *frame, const struct parsed_packet *pkt,
                      const struct tressel_rule_blocks *blocks, uint32_t caplen) {
  for (const tressel_rule_blocks *block = blocks; block; block = block->next) {
    bool matched = false;
    for (const tressel_rule *rule = block->rules; rule && !matched; rule = rule->next) {
      // A negated rule (from a negated primitive) keeps what the rule rejects.
      matched = rule_conditions_hold(rule, frame, pkt, caplen) != (rule->not_rule != 0);
    }
    if (!matched)
      return 0;
  }
  return 1;
}

}  // extern "C"
