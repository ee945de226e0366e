// Compact text of a filter tree for table-driven tests:
//   (and L R), (or L R), !X for a negated node, "empty", and for a primitive
//   {header protocol direction kind field...} with only the fields set.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tressel.h"

// Renders a node recursively; a null operand shows as "null". A "!" prefix marks a negated node,
// and an operator node can carry it too.
inline std::string tree_text(const tressel_node *n) {
  if (!n) return "null";
  std::string out = n->not_rule ? "!" : "";
  if (n->type == TRESSEL_NODE_EMPTY) return out + "empty";
  if (n->type == TRESSEL_NODE_AND || n->type == TRESSEL_NODE_OR)
    return out + (n->type == TRESSEL_NODE_AND ? "(and " : "(or ") + tree_text(n->l) + " " + tree_text(n->r) + ")";
  char buf[128];
  // The packed qualifier word is copied out before its bytes are formatted.
  const tressel_qualifiers q = n->qualifiers;
  snprintf(buf, sizeof buf, "{%u %u %u %u", q.header, q.protocol, q.direction, q.address);
  out += buf;
  static const uint8_t zero[16] = {0};
  if (n->ip || n->mask) {
    char a[16], m[16];
    inet_ntop(AF_INET, &n->ip, a, sizeof a);
    inet_ntop(AF_INET, &n->mask, m, sizeof m);
    out += std::string(" ") + a + "/" + m;
  }
  // The IPv6 address and mask are copied into plain arrays before inet_ntop reads them.
  if (memcmp(n->ip6, zero, 16) || memcmp(n->ip6_mask, zero, 16)) {
    char a[64], m[64];
    uint8_t ip6[16], mask6[16];
    memcpy(ip6, n->ip6, 16);
    memcpy(mask6, n->ip6_mask, 16);
    inet_ntop(AF_INET6, ip6, a, sizeof a);
    inet_ntop(AF_INET6, mask6, m, sizeof m);
    out += std::string(" ") + a + "/" + m;
  }
  if (memcmp(n->mac, zero, 6)) {
    snprintf(buf, sizeof buf, " mac %02x:%02x:%02x:%02x:%02x:%02x", n->mac[0], n->mac[1], n->mac[2], n->mac[3],
             n->mac[4], n->mac[5]);
    out += buf;
  }
  // Ports are stored in network order and printed as host numbers.
  if (n->port_low || n->port_high) {
    snprintf(buf, sizeof buf, " port %u-%u", ntohs(n->port_low), ntohs(n->port_high));
    out += buf;
  }
  // The protocol is printed in hex, so an ethertype reads 0x800 and an IP protocol 0x6.
  if (n->protocol) {
    snprintf(buf, sizeof buf, " proto 0x%x", n->protocol);
    out += buf;
  }
  if (n->vlan_id_defined) out += " vlan " + std::to_string(n->vlan_id);
  if (n->mpls_label_defined) out += " mpls " + std::to_string(n->mpls_label);
  // These ids are printed by kind, not by value, so a zero id still shows, as "l7 0" does for an
  // unknown name.
  if (q.address == TRESSEL_KIND_L7PROTO) out += " l7 " + std::to_string(n->l7protocol);
  if (q.address == TRESSEL_KIND_DEVICE) out += " dev " + std::to_string(n->device_id);
  if (q.address == TRESSEL_KIND_INTERFACE) out += " if " + std::to_string(n->interface_id);
  if (q.address == TRESSEL_KIND_BYTE_MATCH) {
    snprintf(buf, sizeof buf, " byte %u[%u]&0x%x op%u 0x%x", n->byte_match_protocol, n->byte_match_offset,
             n->byte_match_mask, n->byte_match_relop, n->byte_match_value);
    out += buf;
  }
  // A custom key with no value prints "(null)".
  if (n->custom_key) out += std::string(" ") + n->custom_key + "=" + (n->custom_value ? n->custom_value : "(null)");
  return out + "}";
}
