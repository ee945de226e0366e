// Software matching of a filter tree against a packet header record.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "internal.h"
#include "tressel.h"

namespace {

// Process-wide switches. Relaxed atomics: callers that match in parallel
// agree on the values, so no ordering is needed, only freedom from tearing.
std::atomic<int> g_mac_bypass{0};
// Each *_bypass flag holds 1 when its setter received enable 0; its test then passes without
// looking at the packet. g_ipv6_low32 instead limits IPv6 comparisons to the last 32 bits.
std::atomic<int> g_ipv6_low32{0};
std::atomic<int> g_l4_bypass{0};
std::atomic<int> g_l7_bypass{0};
std::atomic<int> g_inner_bypass{0};

inline int flag(const std::atomic<int> &f) { return f.load(std::memory_order_relaxed); }

// Combines a test of the source and one of the destination by direction.
template <typename Test>
inline int by_direction(uint8_t dir, Test test) {
  // An unqualified direction means source or destination. The destination is not tested once the
  // source has matched, and an unknown direction never matches.
  switch (dir) {
    case TRESSEL_DIR_SRC: return test(true);
    case TRESSEL_DIR_DST: return test(false);
    case TRESSEL_DIR_NONE:
    case TRESSEL_DIR_SRC_OR_DST: return test(true) || test(false);
    case TRESSEL_DIR_SRC_AND_DST: return test(true) && test(false);
    default: return 0;
  }
}

// Only an inner-header qualifier selects the inner layer; every other node reads the outer one.
inline const tressel_pkt_layer *layer_of(const tressel_node *n, const tressel_pkt_info *p) {
  return n->qualifiers.header == TRESSEL_HDR_INNER ? &p->inner : &p->outer;
}

int match_ipv4(const tressel_node *n, const tressel_pkt_layer *l) {
  return by_direction(n->qualifiers.direction, [&](bool src) {
    // The node address is compared with the masked packet address as it is. A node address with
    // bits outside its mask can therefore never match.
    uint32_t a = src ? l->src_ip.v4 : l->dst_ip.v4;
    return (a & n->mask) == n->ip;
  });
}

// All 128 bits of an address against the node's address and mask.
inline bool ipv6_equal(const tressel_node *n, const uint8_t addr[16]) {
  // Compares four 32-bit words. Byte order does not matter, because only equality of the masked
  // bits is tested.
  uint32_t a[4], v[4], m[4];
  memcpy(a, addr, 16);
  memcpy(v, n->ip6, 16);
  memcpy(m, n->ip6_mask, 16);
  for (int i = 0; i < 4; i++)
    if ((a[i] & m[i]) != v[i]) return false;
  return true;
}

// The last 32 bits only.
inline bool ipv6_low_equal(const tressel_node *n, const uint8_t addr[16]) {
  // Bytes 12 to 15 of each address.
  uint32_t a, v, m;
  memcpy(&a, addr + 12, 4);
  memcpy(&v, n->ip6 + 12, 4);
  memcpy(&m, n->ip6_mask + 12, 4);
  return (a & m) == v;
}

inline bool is_ip(const tressel_pkt_layer *l) { return l->eth_type == 0x0800 || l->eth_type == 0x86DD; }
// TCP (6), UDP (17) and SCTP (132).
inline bool has_ports(uint8_t proto) { return proto == 6 || proto == 17 || proto == 132; }

int match_mac(const tressel_node *n, const tressel_pkt_info *p) {
  return by_direction(n->qualifiers.direction, [&](bool src) {
    // MAC addresses are compared exactly, with no mask.
    return memcmp(n->mac, src ? p->src_mac : p->dst_mac, 6) == 0;
  });
}

[[gnu::always_inline]] inline int match_primitive(const tressel_tree *tree, const tressel_node *n, const tressel_pkt_info *p,
                    void *arg) {
  const tressel_qualifiers q = n->qualifiers;
  switch (q.address) {
    case TRESSEL_KIND_NONE:
    case TRESSEL_KIND_HOST:
    case TRESSEL_KIND_NET: {
      if (q.header == TRESSEL_HDR_INNER && flag(g_inner_bypass)) return 1;
      const tressel_pkt_layer *l = layer_of(n, p);
      switch (q.protocol) {
        case TRESSEL_PROTO_NONE:
        case TRESSEL_PROTO_IP:
          // An address with no protocol qualifier is tested against IPv4 only; an IPv6 address
          // needs the ip6 qualifier.
          return l->eth_type == 0x0800 && match_ipv4(n, l);
        case TRESSEL_PROTO_LINK:
          return flag(g_mac_bypass) || match_mac(n, p);
        case TRESSEL_PROTO_IP6:
          return l->eth_type == 0x86DD && by_direction(q.direction, [&](bool src) {
                   return tressel_match_ipv6(n, src ? l->src_ip.v6 : l->dst_ip.v6);
                 });
        default:
          return 0;
      }
    }
    case TRESSEL_KIND_PORT:
    case TRESSEL_KIND_PORTRANGE: {
      if (q.header == TRESSEL_HDR_INNER && flag(g_inner_bypass)) return 1;
      const tressel_pkt_layer *l = layer_of(n, p);
      switch (q.protocol) {
        // Only TCP, UDP and SCTP carry ports.
        case TRESSEL_PROTO_NONE: return (flag(g_l4_bypass) || has_ports(l->l4_proto)) && tressel_match_port(n, p);
        case TRESSEL_PROTO_SCTP: return (flag(g_l4_bypass) || l->l4_proto == 132) && tressel_match_port(n, p);
        case TRESSEL_PROTO_TCP: return (flag(g_l4_bypass) || l->l4_proto == 6) && tressel_match_port(n, p);
        case TRESSEL_PROTO_UDP: return (flag(g_l4_bypass) || l->l4_proto == 17) && tressel_match_port(n, p);
        default: return 0;
      }
    }
    case TRESSEL_KIND_PROTO: {
      if (q.header == TRESSEL_HDR_INNER && flag(g_inner_bypass)) return 1;
      const tressel_pkt_layer *l = layer_of(n, p);
      switch (q.protocol) {
        // Compares the EtherType with the node value, for example 0x0806 for "ether proto".
        case TRESSEL_PROTO_LINK: return l->eth_type == n->protocol;
        // "ip proto" and "ip6 proto" hold for their own IP version only.
        case TRESSEL_PROTO_NONE: return is_ip(l) && (flag(g_l4_bypass) || l->l4_proto == n->protocol);
        case TRESSEL_PROTO_IP: return l->eth_type == 0x0800 && (flag(g_l4_bypass) || l->l4_proto == n->protocol);
        case TRESSEL_PROTO_IP6: return l->eth_type == 0x86DD && (flag(g_l4_bypass) || l->l4_proto == n->protocol);
        default: return 0;
      }
    }
    case TRESSEL_KIND_VLAN:
      if (q.protocol != TRESSEL_PROTO_LINK) return 0;
      // "vlan" alone: the packet is tagged.
      if (!n->vlan_id_defined) return p->vlan_id != 0 || p->vlan_id_2 != 0;
      return n->vlan_id == p->vlan_id || n->vlan_id == p->vlan_id_2;
    case TRESSEL_KIND_L7PROTO:
      // Matches when either the master or the application L7 protocol equals the node's.
      return flag(g_l7_bypass) || n->l7protocol == p->master_l7_proto || n->l7protocol == p->app_l7_proto;
    case TRESSEL_KIND_CUSTOM:
      // Without a tree or a callback, a custom field never matches.
      return tree && tree->custom_field_cb ? tree->custom_field_cb(n->custom_key, n->custom_value, arg) : 0;
    case TRESSEL_KIND_LOCAL:
    case TRESSEL_KIND_REMOTE: {
      // Without a callback, local and remote always match. Only the outer layer is tested whatever
      // the header qualifier says, the version tells the callback how many address bytes to read,
      // and non-IP packets never match.
      if (!tree || !tree->local_remote_cb) return 1;
      const tressel_pkt_layer *l = &p->outer;
      uint8_t version;
      if (l->eth_type == 0x0800) version = 4;
      else if (l->eth_type == 0x86DD) version = 6;
      else return 0;
      const bool local = q.address == TRESSEL_KIND_LOCAL;
      return by_direction(q.direction, [&](bool src) {
        int is_local = tree->local_remote_cb(src ? l->src_ip.v6 : l->dst_ip.v6, version, arg) != 0;
        return local ? is_local : !is_local;
      });
    }
    case TRESSEL_KIND_DEVICE: return p->device_id == n->device_id;
    case TRESSEL_KIND_INTERFACE: return p->interface_id == n->interface_id;
    default: return 0;
  }
}

// ---- Three-valued matching of records that lack some fields ----

constexpr int F = TRESSEL_NO_MATCH, T = TRESSEL_MATCH, U = TRESSEL_UNDECIDED;

// Kleene logic: F decides an AND and T decides an OR. For example, tri_and(T, U) is U while
// tri_and(F, U) is F.
inline int tri(bool b) { return b ? T : F; }
inline int tri_and(int a, int b) { return a == F || b == F ? F : (a == T && b == T ? T : U); }
inline int tri_or(int a, int b) { return a == T || b == T ? T : (a == F && b == F ? F : U); }

template <typename Test>
inline int tri_by_direction(uint8_t dir, Test test) {
  // Source-or-destination stops at the first T and source-and-destination at the first F;
  // otherwise both sides are combined, so a source U and a destination T gives T.
  switch (dir) {
    case TRESSEL_DIR_SRC: return test(true);
    case TRESSEL_DIR_DST: return test(false);
    case TRESSEL_DIR_NONE:
    case TRESSEL_DIR_SRC_OR_DST: {
      const int a = test(true);
      return a == T ? T : tri_or(a, test(false));
    }
    case TRESSEL_DIR_SRC_AND_DST: {
      const int a = test(true);
      return a == F ? F : tri_and(a, test(false));
    }
    default: return F;
  }
}

int tri_ipv6(const tressel_node *n, const tressel_pkt_layer *l, const uint8_t addr[16]) {
  // When the high 96 bits are unknown, only the last word can be compared; this ignores
  // g_ipv6_low32. A full /128 node whose low word agrees stays U, and only a mask with nothing in
  // its first 12 bytes lets the low word decide T.
  if (!(l->unknown & TRESSEL_UNKNOWN_V6_HIGH)) return tri(ipv6_equal(n, addr));
  if (!ipv6_low_equal(n, addr)) return F;
  // The low word agrees; the rest decides only when the mask reaches it.
  return tressel::all_zero(n->ip6_mask, 12) ? T : U;
}

int tri_port(const tressel_node *n, const tressel_pkt_layer *l) {
  const uint16_t lo = ntohs(n->port_low), hi = ntohs(n->port_high);
  // A recorded port of 0 under TRESSEL_UNKNOWN_PORT0 leaves the test undecided only for ranges
  // whose low end is 0.
  const bool port0_unknown = (l->unknown & TRESSEL_UNKNOWN_PORT0) && lo == 0;
  return tri_by_direction(n->qualifiers.direction, [&](bool src) {
    const uint16_t port = ntohs(src ? l->src_port : l->dst_port);
    if (port == 0 && port0_unknown) return U;
    return tri(port >= lo && port <= hi);
  });
}

// The network protocol of a layer: F not IP (or not the version wanted),
// U not known, T the wanted version.
inline int tri_version(const tressel_pkt_layer *l, uint16_t eth_type) {
  // An eth_type of 0 accepts either IP version.
  if (l->unknown & TRESSEL_UNKNOWN_NET) return U;
  return tri(eth_type ? l->eth_type == eth_type : is_ip(l));
}

int tri_primitive(const tressel_tree *tree, const tressel_node *n, const tressel_pkt_info *p,
                  void *arg) {
  const tressel_qualifiers q = n->qualifiers;
  switch (q.address) {
    case TRESSEL_KIND_NONE:
    case TRESSEL_KIND_HOST:
    case TRESSEL_KIND_NET: {
      if (q.header == TRESSEL_HDR_INNER && flag(g_inner_bypass)) return T;
      const tressel_pkt_layer *l = layer_of(n, p);
      switch (q.protocol) {
        case TRESSEL_PROTO_NONE:
        case TRESSEL_PROTO_IP: {
          // Without a qualifier the address also names ARP's sender and
          // target: a layer not known to be IP stays undecided either way.
          const int v = tri_version(l, 0x0800);
          // An F or U from the version check passes straight through.
          return v == T ? tri(match_ipv4(n, l)) : v;
        }
        case TRESSEL_PROTO_LINK:
          return (p->unknown & TRESSEL_UNKNOWN_MAC) ? U : tri(match_mac(n, p));
        case TRESSEL_PROTO_IP6: {
          const int v = tri_version(l, 0x86DD);
          if (v != T) return v;
          return tri_by_direction(q.direction, [&](bool src) {
            return tri_ipv6(n, l, src ? l->src_ip.v6 : l->dst_ip.v6);
          });
        }
        case TRESSEL_PROTO_GTP:
          // GTP nodes are always undecided in this matcher.
          return U;
        default:
          return F;
      }
    }
    case TRESSEL_KIND_PORT:
    case TRESSEL_KIND_PORTRANGE: {
      if (q.header == TRESSEL_HDR_INNER && flag(g_inner_bypass)) return T;
      const tressel_pkt_layer *l = layer_of(n, p);
      uint8_t proto;
      switch (q.protocol) {
        case TRESSEL_PROTO_NONE: proto = 0; break;
        case TRESSEL_PROTO_SCTP: proto = 132; break;
        case TRESSEL_PROTO_TCP: proto = 6; break;
        case TRESSEL_PROTO_UDP: proto = 17; break;
        default: return F;
      }
      // The checks run in order: network layer known and IP, then L4 known, then the protocol,
      // then the ports. Known IPv4 with TRESSEL_UNKNOWN_L4 set therefore yields U.
      const int v = tri_version(l, 0);
      if (v != T) return v;
      if (l->unknown & TRESSEL_UNKNOWN_L4) return U;
      if (proto ? l->l4_proto != proto : !has_ports(l->l4_proto)) return F;
      return tri_port(n, l);
    }
    case TRESSEL_KIND_PROTO: {
      if (q.header == TRESSEL_HDR_INNER && flag(g_inner_bypass)) return T;
      const tressel_pkt_layer *l = layer_of(n, p);
      uint16_t version;
      switch (q.protocol) {
        case TRESSEL_PROTO_LINK: {
          // An EtherType test needs the network layer known.
          if (l->unknown & TRESSEL_UNKNOWN_NET) return U;
          return tri(l->eth_type == n->protocol);
        }
        case TRESSEL_PROTO_NONE: version = 0; break;
        case TRESSEL_PROTO_IP: version = 0x0800; break;
        case TRESSEL_PROTO_IP6: version = 0x86DD; break;
        default: return F;
      }
      const int v = tri_version(l, version);
      if (v != T) return v;
      if (l->unknown & TRESSEL_UNKNOWN_L4) return U;
      return tri(l->l4_proto == n->protocol);
    }
    case TRESSEL_KIND_VLAN:
    case TRESSEL_KIND_MPLS:
      // With the tag stack unknown, VLAN and MPLS stay undecided; otherwise the two-valued test
      // decides.
      if (p->unknown & TRESSEL_UNKNOWN_TAGS) return U;
      return tri(match_primitive(tree, n, p, arg) != 0);
    case TRESSEL_KIND_BYTE_MATCH:
      // Byte matches are not evaluated here: the result is F when the bytes are known and U when
      // they are not.
      return (p->unknown & TRESSEL_UNKNOWN_BYTES) ? U : F;
    default:
      return tri(match_primitive(tree, n, p, arg) != 0);
  }
}

int two_valued_primitive(const tressel_tree *tree, const tressel_node *n, const tressel_pkt_info *p,
                         void *arg) {
  return tri(match_primitive(tree, n, p, arg) != 0);
}

using primitive_fn = int (*)(const tressel_tree *, const tressel_node *, const tressel_pkt_info *, void *);

// Recursive evaluation with the primitive test as a template argument, so
// that it inlines; both matchers share it (two-valued results are 0 and 1).
template <primitive_fn Primitive>
int evaluate(const tressel_tree *tree, const tressel_node *n, const tressel_pkt_info *p, void *arg) {
  // A missing subtree matches.
  if (!n) return T;
  int r;
  switch (n->type) {
    case TRESSEL_NODE_PRIMITIVE:
      r = Primitive(tree, n, p, arg);
      break;
    case TRESSEL_NODE_AND:
    case TRESSEL_NODE_OR: {
      // "a or b or c" parses into a left-deep chain; walking its spine in a
      // loop instead of recursing once per operand keeps long chains cheap.
      // Only un-negated links of the same operator join the spine. A decided
      // side settles the chain.
      const bool is_or = n->type == TRESSEL_NODE_OR;
      const int settles = is_or ? T : F;
      // Example: "a or b or c" is OR(OR(a,b),c). The spine becomes [outer, inner] with k = 2; a is
      // evaluated first, then b, then c, in source order. Once 32 links are collected, the
      // remaining chain is evaluated by recursing into the last node's left child.
      const tressel_node *spine[32];
      int k = 0;
      const tressel_node *x = n;
      for (;;) {
        spine[k++] = x;
        const tressel_node *l = x->l;
        // A negated left child is left off the spine because its whole result must be inverted;
        // the recursive call does that.
        if (k == 32 || !l || l->type != n->type || l->not_rule) break;
        x = l;
      }
      r = evaluate<Primitive>(tree, spine[k - 1]->l, p, arg);
      // Stops as soon as r is the settling value, so later operands and their callbacks are not
      // evaluated.
      for (int i = k - 1; i >= 0 && r != settles; i--) {
        const int b = evaluate<Primitive>(tree, spine[i]->r, p, arg);
        // Two-valued, a side that does not settle leaves the other to decide.
        if constexpr (Primitive == two_valued_primitive) r = b;
        else r = is_or ? tri_or(r, b) : tri_and(r, b);
      }
      break;
    }
    case TRESSEL_NODE_EMPTY:
      return T;
    default:
      return F;
  }
  // Negation applies to the combined result of an AND or OR as well as to a primitive.
  // Three-valued negation keeps U and swaps T with F. An EMPTY node returns earlier, so its
  // not_rule has no effect.
  if constexpr (Primitive == two_valued_primitive) return n->not_rule ? !r : r;
  if (!n->not_rule || r == U) return r;
  return r == T ? F : T;
}

}  // namespace

extern "C" {

// These setters ignore the tree: the flags are process-wide and affect every tree. Enable 0 turns
// the test off.
void tressel_set_mac_match(tressel_tree *, int enable) { g_mac_bypass.store(enable == 0, std::memory_order_relaxed); }
void tressel_set_ipv6_low32_match(tressel_tree *, int value) { g_ipv6_low32.store(value != 0, std::memory_order_relaxed); }
void tressel_set_l4proto_match(tressel_tree *, int enable) { g_l4_bypass.store(enable == 0, std::memory_order_relaxed); }
void tressel_set_l7proto_match(tressel_tree *, int enable) { g_l7_bypass.store(enable == 0, std::memory_order_relaxed); }
void tressel_set_inner_match(tressel_tree *, int enable) { g_inner_bypass.store(enable == 0, std::memory_order_relaxed); }

// Unlike the flags, the callbacks are stored per tree; a null tree is ignored.
void tressel_set_custom_field_callback(tressel_tree *tree, tressel_custom_field_fn fn) {
  if (tree) tree->custom_field_cb = fn;
}

void tressel_set_local_remote_callback(tressel_tree *tree, tressel_local_remote_fn fn) {
  if (tree) tree->local_remote_cb = fn;
}

// Honours the process-wide low-32 switch, unlike tri_ipv6.
int tressel_match_ipv6(const tressel_node *n, const uint8_t addr[16]) {
  return flag(g_ipv6_low32) ? ipv6_low_equal(n, addr) : ipv6_equal(n, addr);
}

int tressel_match_port(const tressel_node *n, const tressel_pkt_info *p) {
  // Compares the ports only; the callers check the L4 protocol.
  if (n->qualifiers.header == TRESSEL_HDR_INNER && flag(g_inner_bypass)) return 1;
  const tressel_pkt_layer *l = layer_of(n, p);
  const uint16_t lo = ntohs(n->port_low), hi = ntohs(n->port_high);
  return by_direction(n->qualifiers.direction, [&](bool src) {
    uint16_t port = ntohs(src ? l->src_port : l->dst_port);
    return port >= lo && port <= hi;
  });
}

int tressel_match_node(const tressel_tree *tree, const tressel_node *n, const tressel_pkt_info *p,
                       void *arg) {
  return evaluate<two_valued_primitive>(tree, n, p, arg);
}

// A null packet never matches and a null tree matches everything.
int tressel_match_with_arg(const tressel_tree *tree, const tressel_pkt_info *p, void *arg) {
  if (!p) return 0;
  if (!tree) return 1;
  return tressel_match_node(tree, tree->root, p, arg);
}

int tressel_match(const tressel_tree *tree, const tressel_pkt_info *p) {
  return tressel_match_with_arg(tree, p, nullptr);
}

// The same null rules apply here, expressed in three-valued results.
int tressel_match_partial(const tressel_tree *tree, const tressel_pkt_info *p, void *arg) {
  if (!p) return TRESSEL_NO_MATCH;
  if (!tree) return TRESSEL_MATCH;
  return evaluate<tri_primitive>(tree, tree->root, p, arg);
}

}  // extern "C"
