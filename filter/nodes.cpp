// Node constructors used by the grammar. Each check reports to the error
// sink and the following checks still run, so one parse can count several
// errors; the parse fails if any was counted.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

using namespace tressel;

namespace {

// Returns a zero-filled node, so every field a constructor leaves alone reads as zero. On
// allocation failure it counts a parse error and returns null, and callers pass that null on
// instead of stopping.
tressel_node *alloc_node() {
  auto *n = static_cast<tressel_node *>(calloc(1, sizeof(tressel_node)));
  if (!n) {
    fputs("Error in memory allocation\n", stderr);
    g_parse.errors++;
  }
  return n;
}

tressel_node *primitive(tressel_qualifiers q) {
  tressel_node *n = alloc_node();
  if (n) {
    n->type = TRESSEL_NODE_PRIMITIVE;
    n->qualifiers = q;
  }
  return n;
}

// A null input is copied as an empty string. The result is null only when memory runs out, and
// that case is also counted as a parse error.
char *dup_text(const char *s) {
  char *p = strdup(s ? s : "");
  if (!p) {
    fputs("Error in memory allocation\n", stderr);
    g_parse.errors++;
  }
  return p;
}

// Builds a host-order mask with the top bits set, clamped at both ends so no shift by 32 happens.
// For example, 24 gives 0xffffff00, 0 gives 0 and 40 gives 0xffffffff.
uint32_t prefix_mask(int bits) { return bits <= 0 ? 0 : bits >= 32 ? 0xffffffffu : ~0u << (32 - bits); }

}  // namespace

extern "C" {

tressel_node *tressel_node_new(void) { return alloc_node(); }

// Takes ownership of both children. When the new node cannot be allocated they are freed here, so
// the grammar must not free them again on a null result.
tressel_node *tressel_node_and(tressel_node *l, tressel_node *r) {
  tressel_node *n = alloc_node();
  if (!n) {
    tressel_node_free(l);
    tressel_node_free(r);
    return nullptr;
  }
  n->type = TRESSEL_NODE_AND;
  n->l = l;
  n->r = r;
  return n;
}

tressel_node *tressel_node_or(tressel_node *l, tressel_node *r) {
  // Built through the AND constructor and then retyped, so it keeps the same ownership rule: on
  // failure both children are already freed.
  tressel_node *n = tressel_node_and(l, r);
  if (n) n->type = TRESSEL_NODE_OR;
  return n;
}

tressel_node *tressel_node_negate(tressel_node *n) {
  // Toggles the flag rather than setting it, so a doubly negated term ends up not negated. A null
  // node passes through unchanged.
  if (n) n->not_rule = !n->not_rule;
  return n;
}

tressel_node *tressel_node_mac(const uint8_t mac[6], tressel_qualifiers q) {
  tressel_node *n = primitive(q);
  if (n) memcpy(n->mac, mac, 6);
  // The direction check runs even when allocation failed, so a bad direction is still counted
  // along with the memory error.
  if (q.direction > TRESSEL_DIR_SRC_AND_DST)
    tressel_syntax_error("eth address applied to unsupported direction");
  return n;
}

tressel_node *tressel_node_ipv4(uint32_t addr, uint32_t mask, tressel_qualifiers q) {
  tressel_node *n = primitive(q);
  if (n) {
    n->ip = htonl(addr & mask);
    n->mask = htonl(mask);
  }
  if (q.direction > TRESSEL_DIR_SRC_AND_DST)
    tressel_syntax_error("host or net applied to unsupported direction");
  return n;
}

tressel_node *tressel_node_ipv4_host(const char *dotted, tressel_qualifiers q) {
  if (q.address > TRESSEL_KIND_NET) tressel_syntax_error("ip syntax for host and network only");
  uint32_t v = 0;
  int bits = tressel_parse_dotted_ipv4(dotted, &v);
  // The parser returns 8 bits per dotted part, and a short form is moved to the top of the word.
  // "10.1" gives 16 bits and v 0x0a01, so the address is 0x0a010000 with mask 0xffff0000.
  uint32_t addr = bits >= 32 ? v : v << (32 - bits);
  uint32_t mask = bits >= 32 ? ~0u : ~0u << (32 - bits);
  return tressel_node_ipv4(addr, mask, q);
}

tressel_node *tressel_node_ipv4_net(const char *dotted, const char *mask_text, int prefix_len,
                                    tressel_qualifiers q) {
  if (q.address != TRESSEL_KIND_NET) tressel_syntax_error("mask syntax for networks only");
  if (q.protocol != TRESSEL_PROTO_NONE && q.protocol != TRESSEL_PROTO_IP)
    tressel_syntax_error("net mask applied to unsupported protocol");
  uint32_t v = 0;
  int bits = tressel_parse_dotted_ipv4(dotted, &v);
  uint32_t addr = bits >= 32 ? v : v << (32 - bits);
  uint32_t mask;
  if (mask_text) {
    uint32_t m = 0;
    int mbits = tressel_parse_dotted_ipv4(mask_text, &m);
    mask = mbits >= 32 ? m : m << (32 - mbits);
    if (addr & ~mask) tressel_syntax_error("non-network bits set in \"%s mask %s\"", dotted, mask_text);
  } else {
    // An out-of-range length is counted here, and prefix_mask then clamps it, so the node still
    // gets a mask of 0 or all ones.
    if (prefix_len < 0 || prefix_len > 32) tressel_syntax_error("mask length must be <= 32");
    mask = prefix_mask(prefix_len);
    if (addr & ~mask) tressel_syntax_error("non-network bits set in \"%s/%d\"", dotted, prefix_len);
  }
  return tressel_node_ipv4(addr, mask, q);
}

tressel_node *tressel_node_ipv6(const char *text, int prefix_len, tressel_qualifiers q) {
  // The resolver accepts numeric text only, and a result of another family is rejected here, so a
  // dotted IPv4 address fails.
  struct addrinfo *res = tressel_resolve_host(text);
  if (!res || res->ai_family != AF_INET6) {
    if (res) freeaddrinfo(res);
    tressel_syntax_error("invalid ip6 address %s", text);
    return nullptr;
  }
  // Several results only count an error; the first address is used either way.
  if (res->ai_next) tressel_syntax_error("%s resolved to multiple address", text);
  uint8_t addr[16];
  memcpy(addr, &reinterpret_cast<struct sockaddr_in6 *>(res->ai_addr)->sin6_addr, 16);
  freeaddrinfo(res);

  if (prefix_len < 0 || prefix_len > 128) tressel_syntax_error("mask length must be <= %u", 128u);
  uint8_t mask[16] = {0};
  // The length is clamped for building the mask after the range error has been counted. Each byte
  // takes the bits left for it: with 20, bytes 0 and 1 are 0xff, byte 2 has 4 bits left and
  // becomes 0xf0, and the rest are 0.
  int bits = prefix_len < 0 ? 0 : prefix_len > 128 ? 128 : prefix_len;
  for (int i = 0; i < 16; i++) {
    int b = bits - i * 8;
    mask[i] = b >= 8 ? 0xff : b <= 0 ? 0 : (uint8_t)(0xff << (8 - b));
  }
  // Stops at the first byte with host bits set, so one bad address adds a single error however
  // many bytes differ.
  for (int i = 0; i < 16; i++) {
    if (addr[i] & ~mask[i]) {
      tressel_syntax_error("non-network bits set in \"%s/%d\"", text, prefix_len);
      break;
    }
  }
  // Without a net qualifier only the full 128-bit length is allowed, that is a single host.
  if ((q.address == TRESSEL_KIND_NONE || q.address == TRESSEL_KIND_HOST) && prefix_len != 128)
    tressel_syntax_error("mask syntax for networks only");
  // Kinds beyond net get a bare leaf with no address stored.
  if (q.address > TRESSEL_KIND_NET) {
    tressel_syntax_error("invalid qualifier against IPv6 address");
    return primitive(q);
  }
  // An unqualified IPv6 address is given the ip6 protocol, so the check that follows fails only
  // when another protocol was named.
  if (q.protocol == TRESSEL_PROTO_NONE) q.protocol = TRESSEL_PROTO_IP6;
  if (q.protocol != TRESSEL_PROTO_IP6) tressel_syntax_error("invalid proto modifies applied to ipv6");
  if (q.direction > TRESSEL_DIR_SRC_AND_DST)
    tressel_syntax_error("net mask applied to unsupported direction");
  tressel_node *n = primitive(q);
  if (n) {
    memcpy(n->ip6, addr, 16);
    memcpy(n->ip6_mask, mask, 16);
  }
  return n;
}

tressel_node *tressel_node_number(uint32_t number, tressel_qualifiers q) {
  switch (q.address) {
    case TRESSEL_KIND_NONE:
    case TRESSEL_KIND_HOST:
      return tressel_node_ipv4(number, ~0u, q);
    case TRESSEL_KIND_NET: {
      uint32_t mask = ~0u;
      // Shifts the number up one byte at a time until its top byte is non-zero, adding a mask byte
      // each time. 10 becomes 0x0a000000 with mask 0xff000000, and 0x0a01 becomes 0x0a010000 with
      // mask 0xffff0000. Zero is left with a full mask.
      while (number >= 1 && number <= 0xffffff) {
        number <<= 8;
        mask <<= 8;
      }
      return tressel_node_ipv4(number, mask, q);
    }
    case TRESSEL_KIND_PORT:
    case TRESSEL_KIND_PORTRANGE: {
      if (q.protocol != TRESSEL_PROTO_NONE && q.protocol != TRESSEL_PROTO_SCTP &&
          q.protocol != TRESSEL_PROTO_TCP && q.protocol != TRESSEL_PROTO_UDP)
        tressel_syntax_error("illegal qualifier of 'port'");
      tressel_node *n = primitive(q);
      // A single port is stored as a range of one, truncated to 16 bits and kept in network order.
      if (n) n->port_low = n->port_high = htons((uint16_t)number);
      return n;
    }
    case TRESSEL_KIND_PROTO: {
      tressel_node *n = primitive(q);
      if (n) n->protocol = (uint16_t)number;
      return n;
    }
    default:
      tressel_syntax_error("unexpected number for the specified address qualifier");
      return primitive(q);
  }
}

tressel_node *tressel_node_portrange(const char *word, tressel_qualifiers q) {
  if (q.address != TRESSEL_KIND_PORTRANGE)
    tressel_syntax_error("'portrange' modifier expected with number ranges");
  if (q.protocol != TRESSEL_PROTO_NONE && q.protocol != TRESSEL_PROTO_SCTP &&
      q.protocol != TRESSEL_PROTO_TCP && q.protocol != TRESSEL_PROTO_UDP)
    tressel_syntax_error("illegal qualifier of 'portrange'");
  // Two decimal ports joined by '-'; a port above 65535 is refused rather
  // than wrapped into another port.
  unsigned long a = 0, b = 0;
  const char *s = word;
  char *end = nullptr;
  // The first character and the one after '-' must be digits, which keeps strtoul from taking
  // signs or spaces.
  bool ok = *s >= '0' && *s <= '9';
  if (ok) {
    a = strtoul(s, &end, 10);
    ok = *end == '-' && end[1] >= '0' && end[1] <= '9';
  }
  if (ok) {
    b = strtoul(end + 1, &end, 10);
    ok = *end == 0 && a <= 65535 && b <= 65535;
  }
  if (!ok) tressel_syntax_error("illegal 'portrange' value");
  tressel_node *n = primitive(q);
  // On bad text the leaf keeps zero ports; the counted error fails the parse anyway.
  if (n && ok) {
    // The ends are put in order, so "80-20" and "20-80" both give 20 to 80.
    n->port_low = htons((uint16_t)(a < b ? a : b));
    n->port_high = htons((uint16_t)(a < b ? b : a));
  }
  return n;
}

tressel_node *tressel_node_protocol(int proto_code) {
  tressel_qualifiers q = {0, 0, 0, TRESSEL_KIND_PROTO};
  uint16_t value = 0;
  switch (proto_code) {
    // IP and IPv6 become link-level matches on their EtherType values.
    case TRESSEL_PROTO_IP: q.protocol = TRESSEL_PROTO_LINK; value = 0x0800; break;
    case TRESSEL_PROTO_IP6: q.protocol = TRESSEL_PROTO_LINK; value = 0x86DD; break;
    // tcp, udp and sctp stand for either IP version, icmp for IPv4 only.
    case TRESSEL_PROTO_SCTP: value = 132; break;
    case TRESSEL_PROTO_TCP: value = 6; break;
    case TRESSEL_PROTO_UDP: value = 17; break;
    case TRESSEL_PROTO_ICMP: q.protocol = TRESSEL_PROTO_IP; value = 1; break;
    // An unknown code counts an error and still yields a leaf, with value 0.
    default: tressel_syntax_error("Unexpected protocol\n"); break;
  }
  tressel_node *n = primitive(q);
  if (n) n->protocol = value;
  return n;
}

tressel_node *tressel_node_relation(int relop, int proto_code, uint32_t offset, uint32_t mask,
                                    uint32_t value) {
  // Starts from the protocol leaf for the same code, then turns it into a single-byte comparison.
  // The code as given, not its translated value, is recorded for the match.
  tressel_node *n = tressel_node_protocol(proto_code);
  if (n) {
    n->qualifiers.address = TRESSEL_KIND_BYTE_MATCH;
    n->byte_match_protocol = (uint16_t)proto_code;
    n->byte_match_offset = (uint16_t)offset;
    n->byte_match_mask = (uint8_t)mask;
    n->byte_match_relop = (uint8_t)relop;
    n->byte_match_value = (uint8_t)value;
  }
  return n;
}

tressel_node *tressel_node_vlan(int has_id, uint32_t id) {
  tressel_node *n = primitive({0, TRESSEL_PROTO_LINK, 0, TRESSEL_KIND_VLAN});
  // The defined flag tells an explicit id of 0 apart from no id at all.
  if (n && has_id) {
    n->vlan_id_defined = 1;
    n->vlan_id = (uint16_t)id;
  }
  return n;
}

tressel_node *tressel_node_mpls(int has_label, uint32_t label) {
  tressel_node *n = primitive({0, TRESSEL_PROTO_LINK, 0, TRESSEL_KIND_MPLS});
  if (n && has_label) {
    n->mpls_label_defined = 1;
    n->mpls_label = (uint16_t)label;
  }
  return n;
}

tressel_node *tressel_node_gtp(void) { return primitive({0, TRESSEL_PROTO_GTP, 0, 0}); }

tressel_node *tressel_node_local_remote(int kind, tressel_qualifiers q) {
  // Only the direction of the given qualifiers is kept. The kind becomes the address kind, and the
  // protocol is always IP.
  return primitive({0, TRESSEL_PROTO_IP, q.direction, (uint8_t)kind});
}

tressel_node *tressel_node_l7proto(const char *name, uint32_t number) {
  tressel_node *n = primitive({0, 0, 0, TRESSEL_KIND_L7PROTO});
  uint16_t id = (uint16_t)number;
  // A name takes precedence over the number. It is looked up through the callback given to the
  // parse, and a negative answer becomes id 0.
  if (name) {
    id = 0;
    if (g_parse.l7_name) {
      int v = g_parse.l7_name(name);
      id = v < 0 ? 0 : (uint16_t)v;
    } else {
      tressel_syntax_error(
          "l7proto with protocol name not supported (tressel library compiled without lumo support)\n");
    }
  }
  if (n) n->l7protocol = id;
  return n;
}

tressel_node *tressel_node_device(const char *name, uint32_t number) {
  tressel_node *n = primitive({0, 0, 0, TRESSEL_KIND_DEVICE});
  // Names are always refused; only the numeric form sets the id, truncated to 16 bits.
  if (name) tressel_syntax_error("Device name not supported '%s'\n", name);
  else if (n) n->device_id = (uint16_t)number;
  return n;
}

tressel_node *tressel_node_interface(const char *name, uint32_t number) {
  tressel_node *n = primitive({0, 0, 0, TRESSEL_KIND_INTERFACE});
  if (name) tressel_syntax_error("Device name not supported '%s'\n", name);
  else if (n) n->interface_id = (uint16_t)number;
  return n;
}

tressel_node *tressel_node_custom_string(const char *field, const char *value) {
  tressel_node *n = primitive({0, 0, 0, TRESSEL_KIND_CUSTOM});
  if (n) {
    // The node owns both copies; tressel_node_free releases them and tressel_node_copy duplicates
    // them.
    n->custom_key = dup_text(field);
    n->custom_value = dup_text(value);
  }
  return n;
}

tressel_node *tressel_node_custom_number(const char *field, uint32_t number) {
  char text[16];
  // The number is written as signed decimal text and matched as a string; 16 bytes hold any int
  // with its sign.
  snprintf(text, sizeof text, "%d", (int)number);
  return tressel_node_custom_string(field, text);
}

void tressel_node_free(tressel_node *n) {
  // Without recursion: a long and/or chain is as deep as it is long. Each
  // left child is rotated up until the node at hand has none, then freed.
  while (n) {
    if (n->l) {
      tressel_node *l = n->l;
      n->l = l->r;
      l->r = n;
      n = l;
      continue;
    }
    // The right child is saved first because the node is freed before moving on.
    tressel_node *r = n->r;
    free(n->custom_key);
    free(n->custom_value);
    free(n);
    n = r;
  }
}

tressel_node *tressel_node_copy(const tressel_node *n) {
  if (!n) return nullptr;
  auto *c = static_cast<tressel_node *>(malloc(sizeof(tressel_node)));
  if (!c) return nullptr;
  memcpy(c, n, sizeof *c);
  // The shared pointers are cleared before anything can fail, so freeing a half-built copy never
  // touches the source's strings or children.
  c->custom_key = c->custom_value = nullptr;
  c->l = c->r = nullptr;
  bool ok = true;
  if (n->custom_key && !(c->custom_key = strdup(n->custom_key))) ok = false;
  if (n->custom_value && !(c->custom_value = strdup(n->custom_value))) ok = false;
  // Unlike freeing, copying recurses, so its stack depth grows with the depth of the tree.
  if (n->l && !(c->l = tressel_node_copy(n->l))) ok = false;
  if (n->r && !(c->r = tressel_node_copy(n->r))) ok = false;
  if (!ok) {
    tressel_node_free(c);
    return nullptr;
  }
  return c;
}

}  // extern "C"
