// Software match of parsed packets against filter rule blocks: the recorder's
// capture filter when the expression fits the rule form. Per packet: no
// allocation, no state; every packet byte read is checked against caplen.
#include "pkz_packet.h"
#include "tressel.h"

#include <arpa/inet.h>
#include <cstring>

namespace pkz_internal {
// When nonzero, rule_conditions_hold also tries a rule on the packet's inner layer after the outer
// layer has failed it.
extern int tunnel_parsing;
}

namespace {

// Values of the IP header's protocol field, compared with layer->l4_protocol.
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

// Reads through memcpy, so rule fields and pointers are read without assuming the alignment of
// their addresses.
template <typename T>
inline T load(const void *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// True only when all 16 bytes are zero, that is, when a rule's address mask asks for no address at
// all.
inline bool zero16(const uint8_t *p) { return (load<uint64_t>(p) | load<uint64_t>(p + 8)) == 0; }

inline bool mac_equal(const uint8_t *a, const uint8_t *b) {
  return load<uint32_t>(a) == load<uint32_t>(b) && load<uint16_t>(a + 4) == load<uint16_t>(b + 4);
}

// relop codes 0 to 5 are ==, !=, <, >, <= and >=, and any other code gives false.
// byte_matches_hold rejects a relop over 5 before calling this.
inline bool compare(uint8_t byte, uint8_t relop, uint8_t value) {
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

// Every item in the list must hold. An item whose header the layer lacks fails the whole list. For
// example, a kMatchUdp item with offset 2 reads frame[l4_offset + 2] & mask, and a TCP layer fails
// it at once.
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
    // The offset is taken from the start of the chosen header. A position at or past caplen fails
    // the item rather than reading beyond the captured bytes.
    uint32_t pos = base + item->offset;
    if (pos >= caplen || item->relop > 5)
      return false;
    if (!compare(frame[pos] & item->mask, item->relop, item->value))
      return false;
  }
  return true;
}

// addr is compared as stored, so any of its bits outside the mask can never match. A zero mask
// with a zero address matches every packet.
inline bool ipv6_equal_masked(const uint8_t *packet, const uint8_t *addr, const uint8_t *mask) {
  return ((load<uint64_t>(packet) & load<uint64_t>(mask)) == load<uint64_t>(addr)) &&
         ((load<uint64_t>(packet + 8) & load<uint64_t>(mask + 8)) == load<uint64_t>(addr + 8));
}

// All three ports arrive in network order and are converted first, so the range compares
// numerically. For example, with low 80 and high 88, port 85 is inside.
inline bool port_in(uint16_t port_net, uint16_t low_net, uint16_t high_net) {
  uint16_t p = ntohs(port_net);
  return p >= ntohs(low_net) && p <= ntohs(high_net);
}

inline bool layer_matches(const tressel_rule *rule, const uint8_t *frame, const parsed_layer *layer,
                          bool both, uint32_t caplen) {
  if (rule->l4_proto && rule->l4_proto != layer->l4_protocol)
    return false;
  if (rule->ip_version && rule->ip_version != layer->ip_version)
    return false;

  if (layer->ip_version == 4) {
    const uint32_t src_mask = load<uint32_t>(&rule->src_ip_mask.v4);
    const uint32_t dst_mask = load<uint32_t>(&rule->dst_ip_mask.v4);
    const uint32_t src = load<uint32_t>(&rule->src_ip.v4);
    const uint32_t dst = load<uint32_t>(&rule->dst_ip.v4);
    if ((layer->ipv4_src & src_mask) != src && !(both && (layer->ipv4_dst & src_mask) == src))
      return false;
    if ((layer->ipv4_dst & dst_mask) != dst && !(both && (layer->ipv4_src & dst_mask) == dst))
      return false;
  } else if (layer->ip_version == 6) {
    // The IPv6 addresses are read from the frame itself, not copied into the layer, so both
    // 16-byte spans must lie within caplen.
    if ((uint32_t)layer->ipv6_src_offset + 16 > caplen ||
        (uint32_t)layer->ipv6_dst_offset + 16 > caplen)
      return false;
    const uint8_t *psrc = frame + layer->ipv6_src_offset;
    const uint8_t *pdst = frame + layer->ipv6_dst_offset;
    if (!ipv6_equal_masked(psrc, rule->src_ip.v6, rule->src_ip_mask.v6) &&
        !(both && ipv6_equal_masked(pdst, rule->src_ip.v6, rule->src_ip_mask.v6)))
      return false;
    if (!ipv6_equal_masked(pdst, rule->dst_ip.v6, rule->dst_ip_mask.v6) &&
        !(both && ipv6_equal_masked(psrc, rule->dst_ip.v6, rule->dst_ip_mask.v6)))
      return false;
  } else if (!zero16(rule->src_ip_mask.v6) || !zero16(rule->dst_ip_mask.v6)) {
    // A layer without IP fails any rule that asks for an address.
    return false;
  }

  const uint16_t src_low = load<uint16_t>(&rule->src_port_low);
  // A zero low port means the rule has no source port condition. Any port condition fails on a
  // layer with no L4 protocol.
  if (src_low) {
    const uint16_t src_high = load<uint16_t>(&rule->src_port_high);
    if (!layer->l4_protocol)
      return false;
    if (!port_in(layer->src_port, src_low, src_high) &&
        !(both && port_in(layer->dst_port, src_low, src_high)))
      return false;
  }
  const uint16_t dst_low = load<uint16_t>(&rule->dst_port_low);
  if (dst_low) {
    const uint16_t dst_high = load<uint16_t>(&rule->dst_port_high);
    if (!layer->l4_protocol)
      return false;
    if (!port_in(layer->dst_port, dst_low, dst_high) &&
        !(both && port_in(layer->src_port, dst_low, dst_high)))
      return false;
  }

  // A null list means the rule has no byte conditions.
  const tressel_byte_match *items = load<const tressel_byte_match *>(&rule->byte_match);
  return !items || byte_matches_hold(items, frame, layer, caplen);
}

// MAC, VLAN and the layer conditions of one rule, before its negation.
inline bool rule_conditions_hold(const tressel_rule *rule, const uint8_t *frame,
                                 const parsed_packet *pkt, uint32_t caplen) {
  // The rule's VLAN may match either the outer tag or the QinQ tag.
  const uint16_t vlan = load<uint16_t>(&rule->vlan_id);
  if (vlan && vlan != pkt->vlan_id && vlan != pkt->qinq_vlan_id)
    return false;
  const bool both = load<int32_t>(&rule->bidirectional) != 0;
  // An all-zero MAC means no condition on it. Bytes 0 to 5 of the frame are read as the
  // destination and bytes 6 to 11 as the source, which is why fewer than 12 captured bytes fail.
  const bool want_src_mac = (load<uint32_t>(rule->src_mac) | load<uint16_t>(rule->src_mac + 4)) != 0;
  const bool want_dst_mac = (load<uint32_t>(rule->dst_mac) | load<uint16_t>(rule->dst_mac + 4)) != 0;
  if (want_dst_mac || want_src_mac) {
    if (caplen < 12)
      return false;
    if (want_dst_mac && !mac_equal(rule->dst_mac, frame) &&
        !(both && mac_equal(rule->dst_mac, frame + 6)))
      return false;
    if (want_src_mac && !mac_equal(rule->src_mac, frame + 6) &&
        !(both && mac_equal(rule->src_mac, frame)))
      return false;
  }
  // The outer layer is tried first. The inner layer is tried only when tunnel parsing is on.
  if (layer_matches(rule, frame, &pkt->outer, both, caplen))
    return true;
  return pkz_internal::tunnel_parsing && layer_matches(rule, frame, &pkt->inner, both, caplen);
}

}  // namespace

extern "C" {

// Tests one layer only: the rule's VLAN, MAC and negation are not applied here.
int fast_filter_match_rule(const struct tressel_rule *rule, const uint8_t *frame,
                           const struct parsed_layer *layer, int both_directions,
                           uint32_t caplen) {
  return layer_matches(rule, frame, layer, both_directions != 0, caplen) ? 1 : 0;
}

// Blocks are ANDed and the rules within a block are ORed, and the first rule that matches ends its
// block. A block with no rules fails the packet, while a null blocks list passes every packet.
int fast_filter_match(const uint8_t *frame, const struct parsed_packet *pkt,
                      const struct tressel_rule_blocks *blocks, uint32_t caplen) {
  for (const tressel_rule_blocks *block = blocks; block; block = block->next) {
    bool matched = false;
    for (const tressel_rule *rule = block->rules; rule && !matched;
         rule = load<const tressel_rule *>(&rule->next)) {
      // A negated rule (from a negated primitive) keeps what the rule rejects.
      matched = rule_conditions_hold(rule, frame, pkt, caplen) != (rule->not_rule != 0);
    }
    if (!matched)
      return 0;
  }
  return 1;
}

}  // extern "C"
