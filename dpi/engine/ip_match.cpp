// Classification by address and by port: the protocol trees (built-in address
// lists and address rules), the flow-risk trees, the default-port trees and
// the lookups the engine makes on a flow's first packet. Everything here is
// filled before finalisation ends and only read afterwards.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lumo_private.h"

namespace {

// A node of a default-port tree.
struct PortNode {
  uint16_t protocol_id;
  uint8_t flags;  // 1: custom protocol or a rule's range
  uint16_t port;
};

// Ports range from 0 to 65535, so their difference always fits an int and gives the sign the tree
// needs.
int compare_ports(const void *a, const void *b) {
  return static_cast<int>(static_cast<const PortNode *>(a)->port) - static_cast<const PortNode *>(b)->port;
}

// Only the port of the key matters to the comparison.
const PortNode *find_port(lumo_tree_node *const *tree, uint16_t port) {
  PortNode key{0, 0, port};
  const lumo_tree_node *n = lumo_tree_find(&key, tree, compare_ports);
  return n ? static_cast<const PortNode *>(n->key) : nullptr;
}

// The port's slot in the transport's index, or the tree's answer in one.
lumo_port_slot port_slot(const lumo_detection_module *m, bool tcp, uint16_t port) {
  // With an index built, a bit in present says whether slot[port] holds an entry; for example,
  // port 443 is word 443 >> 6 = 6, bit 443 & 63 = 59. Without an index, as after a failed
  // allocation, the tree is searched instead.
  if (const lumo_port_index *index = tcp ? m->tcp_port_index : m->udp_port_index)
    return index->present[port >> 6] & (1ull << (port & 63)) ? index->slot[port] : lumo_port_slot{0, 0, 0};
  const PortNode *n = find_port(tcp ? &m->tcp_port_tree : &m->udp_port_tree, port);
  return n ? lumo_port_slot{n->protocol_id, n->flags, 1} : lumo_port_slot{0, 0, 0};
}

// Recurses on left links and loops on right ones, so the call depth follows only left chains. Each
// node writes its own port's slot and bit, so the visiting order does not matter.
void fill_index(const lumo_tree_node *n, lumo_port_index *index) {
  for (; n; n = n->right) {
    fill_index(n->left, index);
    const auto *node = static_cast<const PortNode *>(n->key);
    index->slot[node->port] = {node->protocol_id, node->flags, 1};
    index->present[node->port >> 6] |= 1ull << (node->port & 63);
  }
}

lumo_port_index *index_of(const lumo_tree_node *tree) {
  // The index is zeroed, so ports with no node stay absent. It is null on failure, which port_slot
  // treats as having no index.
  auto *index = static_cast<lumo_port_index *>(lumo_calloc(1, sizeof(lumo_port_index)));
  if (index) fill_index(tree, index);
  return index;
}

// Further {id, port} pairs of a protocol-tree node, beyond its two slots: one
// allocation, word 0 the count, then one word per pair (id | port << 16), so
// that the tree's free callback releases it whole.
uint32_t *chain_of(const lumo_patricia_node *n) { return static_cast<uint32_t *>(n->data); }

// Grows the chain by one pair: count + 2 words hold the count and count + 1 pairs, so an empty
// chain becomes {1, pair}. On failure the old chain stays in place and -1 is returned.
int chain_append(lumo_patricia_node *n, uint16_t id, uint16_t port) {
  uint32_t *chain = chain_of(n);
  uint32_t count = chain ? chain[0] : 0;
  auto *grown = static_cast<uint32_t *>(lumo_realloc(chain, (count + 2) * sizeof(uint32_t)));
  if (!grown) return -1;
  grown[0] = count + 1;
  // The id goes in the low 16 bits and the port in the high 16.
  grown[count + 1] = id | static_cast<uint32_t>(port) << 16;
  n->data = grown;
  return 0;
}

// addr_net is in network byte order and is read as its four bytes, giving a full /32 key for the
// longest-prefix search. A null tree gives null.
lumo_patricia_node *best_v4(lumo_patricia_tree *t, uint32_t addr_net) {
  if (!t) return nullptr;
  lumo_prefix p;
  lumo_fill_prefix_v4(&p, reinterpret_cast<const uint8_t *>(&addr_net), 32, 32);
  return lumo_patricia_search_best(t, &p);
}

lumo_patricia_node *best_v6(lumo_patricia_tree *t, const uint8_t addr[16]) {
  if (!t || !addr) return nullptr;
  lumo_prefix p;
  lumo_fill_prefix_v6(&p, addr, 128, 128);
  return lumo_patricia_search_best(t, &p);
}

// The pair of a node that serves the port: a slot whose port is the given
// one or any, first slot first; else a chained pair of that port.
uint16_t node_protocol_for_port(const lumo_patricia_node *n, uint16_t port) {
  if (!n) return 0;
  for (const auto &slot : n->value.slot)
    if (slot.id && (slot.port == 0 || slot.port == port)) return slot.id;
  // Chained pairs only match their exact port.
  if (const uint32_t *chain = chain_of(n))
    for (uint32_t i = 1; i <= chain[0]; i++)
      if ((chain[i] >> 16) == port) return static_cast<uint16_t>(chain[i]);
  return 0;
}

// While no custom protocol exists, private IPv4 addresses cannot be in the
// built-in lists, so they are not looked up.
bool skip_private_v4(const lumo_detection_module *m, uint32_t addr_net) {
  // ntohl turns the address into host order for the mask tests of lumo_ipv4_is_public.
  return m->num_custom_protocols == 0 && !lumo_ipv4_is_public(ntohl(addr_net));
}

int parse_prefix(const char *text, uint8_t *addr, int *bits, bool *v6) {
  char buf[64];
  *v6 = false;
  // Text longer than 63 characters is refused rather than cut.
  if (static_cast<size_t>(snprintf(buf, sizeof(buf), "%s", text)) >= sizeof(buf)) return -1;
  char *slash = strchr(buf, '/');
  // The address part is parsed on its own; the length after the slash is read below.
  if (slash) *slash = '\0';
  *v6 = strchr(buf, ':') != nullptr;
  // A colon anywhere selects IPv6, so addr must have room for 16 bytes either way.
  int rc = inet_pton(*v6 ? AF_INET6 : AF_INET, buf, addr);
  // inet_pton gives 1 on success and 0 on malformed text. A 0 becomes -1, and any other failure
  // code is passed through.
  if (rc != 1) return rc == 0 ? -1 : rc;
  // Without a slash the prefix is a single host of 32 or 128 bits.
  int max = *v6 ? 128 : 32;
  *bits = max;
  if (slash) {
    const char *err = nullptr;
    *bits = static_cast<int>(lumo_strtonum(slash + 1, 0, max, &err, 10));
    // A length above max, such as /33 on IPv4, is refused.
    if (err) return -1;
  }
  return 0;
}

// Rows of data/ip_lists.tsv.
struct ListRow {
  const char *list;
  const char *prefix;
  const char *value;
};
// Each row of the included table expands through this macro into one initializer.
#define LUMO_ROW(list, prefix, value) {list, prefix, value},
const ListRow kListRows[] = {
#include "ip_lists.inc"
};
#undef LUMO_ROW

// The per-protocol lists, in the order they are loaded.
constexpr uint16_t kProtocolLists[] = {
    467, 265, 459, 460, 461, 463, 464, 465, 276, 289, 220, 442, 126, 284, 219, 221, 21,  250, 163, 354,
    189, 348, 426, 427, 185, 140, 120, 133, 141, 148, 119, 285, 225, 121, 213, 169, 195, 215, 74,  246,
    288, 293, 302, 305, 274, 307, 58,  315, 22,  25,  62,  71,  137, 340, 342, 346, 216, 279, 203};

// Loads every row of one list into a pair of trees; the first slot of a
// prefix takes the row's value unless an address rule already holds it.
void load_list(lumo_ptree *trees, const char *list) {
  // Every list load scans the whole table and keeps only the rows whose list name matches.
  for (const ListRow &row : kListRows) {
    if (strcmp(row.list, list) != 0) continue;
    bool v6;
    int rc;
    lumo_patricia_node *n = lumo_ptree_node_of_text(trees, row.prefix, &v6, &rc);
    // A parse failure leaves n null, so that row is skipped.
    if (rc != 0 && v6) printf("Invalid ipv6 address [%s]: %d\n", row.prefix, rc);
    // A slot that is already set, whether by an address rule or by an earlier list, is kept, so
    // the first writer of a prefix wins. Port 0 lets the entry serve any port.
    if (n && n->value.slot[0].id == 0) n->value.slot[0] = {static_cast<uint16_t>(atoi(row.value)), 0};
  }
}

}  // namespace

// On a parse error, parse_rc holds the code and null is returned. Otherwise the node for the
// prefix comes from the tree of its family.
lumo_patricia_node *lumo_ptree_node_of_text(lumo_ptree *trees, const char *text, bool *v6, int *parse_rc) {
  uint8_t addr[16];
  int bits;
  *parse_rc = parse_prefix(text, addr, &bits, v6);
  if (*parse_rc != 0) return nullptr;
  lumo_prefix p;
  if (*v6)
    lumo_fill_prefix_v6(&p, addr, bits, 128);
  else
    lumo_fill_prefix_v4(&p, addr, bits, 32);
  return lumo_patricia_lookup(*v6 ? trees->v6 : trees->v4, &p);
}

void lumo_add_ports_to_tree(lumo_tree_node **tree, uint16_t protocol_id, uint8_t flags, uint16_t low,
                            uint16_t high) {
  // A 32-bit counter lets a range that ends at 65535 stop instead of wrapping back to 0.
  for (uint32_t port = low; port <= high; port++) {
    auto *node = static_cast<PortNode *>(lumo_malloc(sizeof(PortNode)));
    if (!node) {
      printf("Not enough memory\n");
      return;
    }
    *node = {protocol_id, flags, static_cast<uint16_t>(port)};
    // Returns node when it was inserted, the existing node when the port is already held, and null
    // on failure.
    auto *held = static_cast<PortNode *>(lumo_tree_insert(node, tree, compare_ports));
    if (!held) {
      printf("Error searching for port %u\n", port);
      lumo_free(node);
      return;
    }
    // For a range of 100 to 110 where 105 is held, ports 100 to 104 are added, 105 changes owner
    // and 106 to 110 stay out.
    if (held != node) {
      // A port that another protocol holds goes to the newcomer; the rest of
      // the range stays out.
      held->protocol_id = protocol_id;
      // Flags are combined, so a custom or rule mark set earlier stays.
      held->flags |= flags;
      lumo_free(node);
      return;
    }
  }
}

namespace {

// Takes the middle of the sorted array as root and builds both halves the same way, so the depth
// is about log2 of count. With 5 nodes, index 2 is the root, 1 (over 0) heads the left side and 4
// (over 3) the right.
lumo_tree_node *balanced(lumo_tree_node **nodes, size_t count) {
  if (!count) return nullptr;
  const size_t mid = count / 2;
  lumo_tree_node *n = nodes[mid];
  n->left = balanced(nodes, mid);
  n->right = balanced(nodes + mid + 1, count - mid - 1);
  return n;
}

// The same nodes rebuilt balanced: ranges go in in increasing order, which
// chains each range, and a lookup past it walked the whole chain. Lookups
// find what they found before; left as it is when out of memory.
void balance(lumo_tree_node **tree) {
  // In order, without recursion: a chain can be thousands of nodes deep.
  // The stack never holds more nodes than the tree.
  size_t count = 0, room = 0, depth = 0;
  lumo_tree_node **nodes = nullptr, **stack = nullptr;
  for (lumo_tree_node *n = *tree; n || depth;) {
    // Both arrays grow together, doubling from 256, whenever the collected nodes plus the stack
    // would fill them.
    if (count + depth == room) {
      room = room ? room * 2 : 256;
      auto *grown_nodes = static_cast<lumo_tree_node **>(lumo_realloc(nodes, room * sizeof(*nodes)));
      if (grown_nodes) nodes = grown_nodes;
      auto *grown_stack = static_cast<lumo_tree_node **>(lumo_realloc(stack, room * sizeof(*stack)));
      if (grown_stack) stack = grown_stack;
      // If either growth fails, both blocks are released and the tree stays as it is. A block that
      // did grow was already stored, so it is the one freed.
      if (!grown_nodes || !grown_stack) {
        lumo_free(nodes);
        lumo_free(stack);
        return;
      }
    }
    if (n) {
      stack[depth++] = n;
      n = n->left;
      continue;
    }
    // Popping in this order yields the nodes in increasing port order, which balanced needs.
    n = stack[--depth];
    nodes[count++] = n;
    n = n->right;
  }
  // Two or fewer nodes are left as they are.
  if (count > 2) *tree = balanced(nodes, count);
  lumo_free(nodes);
  lumo_free(stack);
}

}  // namespace

// For each enabled protocol, up to five TCP and five UDP ranges are added, and a range whose low
// port is 0 is unused. Ids go in increasing order, so on a shared port the higher id ends up
// owning it.
void lumo_add_default_ports(lumo_detection_module *m) {
  for (uint32_t id = 0; id < m->num_protocols; id++) {
    if (!lumo_is_proto_enabled(m, static_cast<int>(id))) continue;
    const lumo_proto_entry &e = m->protos[id];
    // Flag bit 1 marks a custom protocol, and the range's own rule value is added to it.
    uint8_t custom = (e.flags & LUMO_PROTO_CUSTOM) ? 1 : 0;
    for (int i = 0; i < 5; i++) {
      if (e.tcp[i].low)
        lumo_add_ports_to_tree(&m->tcp_port_tree, static_cast<uint16_t>(id), custom | e.tcp[i].rule, e.tcp[i].low,
                               e.tcp[i].high);
      if (e.udp[i].low)
        lumo_add_ports_to_tree(&m->udp_port_tree, static_cast<uint16_t>(id), custom | e.udp[i].rule, e.udp[i].low,
                               e.udp[i].high);
    }
  }
  balance(&m->tcp_port_tree);
  balance(&m->udp_port_tree);
  // The old indexes are released before the new ones are built, so a repeated call replaces them.
  lumo_free(m->tcp_port_index);
  lumo_free(m->udp_port_index);
  m->tcp_port_index = index_of(m->tcp_port_tree);
  m->udp_port_index = index_of(m->udp_port_tree);
}

void lumo_free_port_trees(lumo_detection_module *m) {
  lumo_free(m->tcp_port_index);
  lumo_free(m->udp_port_index);
  // Cleared so that a later build starts from empty trees and no indexes.
  m->tcp_port_index = m->udp_port_index = nullptr;
  lumo_tree_destroy(m->udp_port_tree, lumo_free);
  lumo_tree_destroy(m->tcp_port_tree, lumo_free);
  m->udp_port_tree = m->tcp_port_tree = nullptr;
}

void lumo_load_builtin_ip_lists(lumo_detection_module *m) {
  // Without a protocol tree nothing is loaded.
  if (!m->protocols_ptree) return;
  // Loaded first, so its prefixes keep their first slot against the per-protocol lists loaded
  // after it.
  load_list(m->protocols_ptree, "always");
  char key[8];
  for (uint16_t id : kProtocolLists) {
    // Ids beyond the protocol table, or not set in the load bitmask, are skipped; a negative
    // result from the bitmask check counts as not set.
    if (id >= m->num_protocols || lumo_bitmask_is_set(&m->cfg.proto_ip_list_load, id) <= 0) continue;
    // The list key is the id in decimal, and 8 bytes fit the five digits of any 16-bit id.
    snprintf(key, sizeof(key), "%u", id);
    load_list(m->protocols_ptree, key);
    m->protos[id].flags |= LUMO_PROTO_IP_LIST_LOADED;
  }
}

void lumo_load_builtin_flow_risk_lists(lumo_detection_module *m) {
  if (!m->cfg.flow_risk_lists_load) return;
  // The tree is created on first need. If creation fails, nothing is loaded.
  if (!m->flow_risk) m->flow_risk = lumo_ptree_create();
  if (!m->flow_risk) return;
  // The three lists load in this order, and as in load_list, the earlier list keeps a shared
  // prefix.
  if (m->cfg.risk_anonymous_subscriber_list_icloudprivaterelay_load) load_list(m->flow_risk, "relay");
  if (m->cfg.risk_anonymous_subscriber_list_tor_load) load_list(m->flow_risk, "tor");
  if (m->cfg.risk_crawler_bot_list_load) load_list(m->flow_risk, "crawler");
}

int lumo_ptree_add_protocol(lumo_patricia_tree *tree, lumo_prefix *prefix, uint16_t protocol_id, uint16_t port) {
  lumo_patricia_node *n = lumo_patricia_lookup(tree, prefix);
  // -1 when the tree yields no node for the prefix.
  if (!n) return -1;
  // The first empty slot takes the pair. When both slots are used, the pair goes to the chain.
  for (auto &slot : n->value.slot) {
    if (slot.id == 0) {
      slot = {protocol_id, port};
      return 0;
    }
  }
  return chain_append(n, protocol_id, port);
}

// The chain is one block, so a single free releases it whole.
void lumo_free_protocol_chain(void *data) { lumo_free(data); }

uint16_t lumo_guess_protocol_by_ip(lumo_detection_module *m, const lumo_flow_struct *flow) {
  bool v6 = flow->flow_flags & LUMO_FLOW_IPV6;
  // IPv4 addresses are copied out of the byte array, which need not be aligned for a 32-bit read.
  auto lookup = [&](const uint8_t *addr, uint16_t port) -> uint16_t {
    if (v6) return lumo_network_port_ptree6_match(m, addr, port);
    uint32_t a;
    memcpy(&a, addr, 4);
    return lumo_network_port_ptree_match(m, a, port);
  };
  uint16_t id = lookup(flow->server_address, flow->server_port);
  // The client side is tried only when the server side gave nothing and the configuration allows
  // it.
  if (!id && m->cfg.use_client_ip_in_guess) id = lookup(flow->client_address, flow->client_port);
  return id;
}

extern "C" {

// a is in host order. 0xac1f0001 masked with 0xfff00000 gives 0xac100000 and counts as private,
// while 0xac200001 gives 0xac200000 and counts as public.
LUMO_API int lumo_ipv4_is_public(uint32_t a) {
  return !((a & 0xff000000u) == 0x0a000000u ||  // 10/8
           (a & 0xfff00000u) == 0xac100000u ||  // 172.16/12
           (a & 0xffff0000u) == 0xc0a80000u ||  // 192.168/16
           (a & 0xff000000u) == 0x7f000000u ||  // 127/8
           (a & 0xf0000000u) == 0xe0000000u);   // 224/4
}

LUMO_API uint16_t lumo_network_ptree_match(lumo_detection_module *m, uint32_t addr) {
  if (!m || !m->protocols_ptree || skip_private_v4(m, addr)) return 0;
  lumo_patricia_node *n = best_v4(m->protocols_ptree->v4, addr);
  // Only the first slot's id is returned, whatever port the flow uses.
  return n ? n->value.slot[0].id : 0;
}

LUMO_API uint16_t lumo_network_ptree_match6(lumo_detection_module *m, const uint8_t addr[16]) {
  if (!m || !m->protocols_ptree) return 0;
  lumo_patricia_node *n = best_v6(m->protocols_ptree->v6, addr);
  return n ? n->value.slot[0].id : 0;
}

LUMO_API uint16_t lumo_network_ptree_match_prefix(lumo_detection_module *m, const lumo_prefix *p) {
  if (!m || !m->protocols_ptree || !p) return 0;
  // A family other than IPv4 or IPv6 gives no tree and so returns 0.
  lumo_patricia_tree *t = p->family == LUMO_PREFIX_INET6 ? m->protocols_ptree->v6
                          : p->family == LUMO_PREFIX_INET ? m->protocols_ptree->v4
                                                          : nullptr;
  if (!t) return 0;
  lumo_patricia_node *n = lumo_patricia_search_best(t, p);
  return n ? n->value.slot[0].id : 0;
}

LUMO_API uint16_t lumo_network_port_ptree_match(lumo_detection_module *m, uint32_t addr, uint16_t port) {
  if (!m || !m->protocols_ptree || skip_private_v4(m, addr)) return 0;
  return node_protocol_for_port(best_v4(m->protocols_ptree->v4, addr), port);
}

LUMO_API uint16_t lumo_network_port_ptree6_match(lumo_detection_module *m, const uint8_t addr[16], uint16_t port) {
  if (!m || !m->protocols_ptree) return 0;
  return node_protocol_for_port(best_v6(m->protocols_ptree->v6, addr), port);
}

LUMO_API uint16_t lumo_flow_risk_ptree_match(lumo_detection_module *m, uint32_t addr) {
  if (!m || !m->flow_risk) return 0;
  lumo_patricia_node *n = best_v4(m->flow_risk->v4, addr);
  return n ? n->value.slot[0].id : 0;
}

LUMO_API uint16_t lumo_flow_risk_ptree6_match(lumo_detection_module *m, const uint8_t addr[16]) {
  if (!m || !m->flow_risk) return 0;
  lumo_patricia_node *n = best_v6(m->flow_risk->v6, addr);
  return n ? n->value.slot[0].id : 0;
}

LUMO_API int lumo_get_patricia_stats(lumo_detection_module *m, int kind, lumo_lookup_stats *out) {
  // kind runs from 0 to 5. kind / 2 picks the risk-mask, flow-risk or protocol trees, and kind % 2
  // picks IPv6 over IPv4, so kind 3 is the flow-risk IPv6 tree. A missing tree gives -1.
  if (!m || !out || kind < 0 || kind > 5) return -1;
  const lumo_ptree *trees[] = {m->ip_risk_mask, m->flow_risk, m->protocols_ptree};
  const lumo_ptree *pt = trees[kind / 2];
  const lumo_patricia_tree *t = pt ? (kind % 2 ? pt->v6 : pt->v4) : nullptr;
  if (!t) return -1;
  lumo_patricia_get_stats(t, out);
  return 0;
}

LUMO_API int lumo_flow_ip_proto_usable(const lumo_flow_struct *flow) {
  if (!flow) return 0;
  switch (flow->ip_guess) {
    case 0:
    case 163:  // Tor
    case 62:
    case 220:
    case 265:
    case 274:
    case 276:
    case 284:
    case 285:
    case 288:
    case 289:
    case 426:
    case 427:
    case 442:
    case 461:
    case 464:  // hosting and cloud networks serve every kind of service
      return 0;
    default:
      return 1;
  }
}

LUMO_API uint16_t lumo_guess_protocol_by_port(lumo_detection_module *m, uint8_t l4_protocol, uint16_t client_port,
                                              uint16_t server_port, uint8_t *by_rule) {
  if (by_rule) *by_rule = 0;
  if (!m) return 0;
  // With both ports known, the port trees decide; if either port is 0, only the IP protocol number
  // is mapped. Any protocol other than 6 uses the UDP tree.
  if (client_port && server_port) {
    const bool tcp = l4_protocol == 6;
    lumo_port_slot n = port_slot(m, tcp, server_port);
    // The client port is tried only when the server port has no entry and the configuration allows
    // it.
    if (!n.present && m->cfg.use_client_port_in_guess) n = port_slot(m, tcp, client_port);
    if (!n.present) return 0;
    // by_rule receives the entry's flags, where bit 1 marks a custom protocol or a rule's range.
    if (by_rule) *by_rule = n.flags;
    return n.protocol_id;
  }
  uint16_t id;
  switch (l4_protocol) {
    case 1: id = 81; break;    // ICMP
    case 2: id = 82; break;    // IGMP
    case 4: id = 86; break;    // IP_in_IP
    case 8: id = 83; break;    // EGP
    case 47: id = 80; break;   // GRE
    case 50: id = 117; break;  // ESP
    case 51: id = 116; break;  // AH
    case 58: id = 102; break;  // ICMPV6
    case 89: id = 85; break;   // IP_OSPF
    case 103: id = 297; break; // IP_PIM
    case 112: id = 73; break;  // VRRP
    case 113: id = 296; break; // PGM
    case 132: id = 84; break;  // SCTP
    // TCP or UDP with a zero port ends here with 0.
    default: return 0;
  }
  // A mapped id still gives 0 when its protocol is disabled.
  return lumo_is_proto_enabled(m, id) ? id : 0;
}

LUMO_API uint16_t lumo_port_tree_lookup(lumo_detection_module *m, const lumo_flow_struct *flow) {
  if (!m || !flow) return 0;
  const bool tcp = flow->l4_protocol == 6;
  // The flow's ports are converted from network order. Unlike lumo_guess_protocol_by_port, the
  // client port is always tried when the server port has no entry.
  lumo_port_slot n = port_slot(m, tcp, ntohs(flow->server_port));
  if (!n.present) n = port_slot(m, tcp, ntohs(flow->client_port));
  return n.protocol_id;
}

LUMO_API int lumo_teams_call_port_class(lumo_flow_struct *flow, uint16_t a, uint16_t b) {
  if (!flow) return 0;
  // Each class is one bit of multimedia_flow_types, chosen by b's port or a's range. For example,
  // a = 50025 with b = 1000 falls in 50020 to 50039 and sets 0x2.
  if ((b >= 3478 && b <= 3479) || (a >= 50000 && a <= 50019)) {
    flow->multimedia_flow_types |= 0x1;
  } else if (b == 3480 || (a >= 50020 && a <= 50039)) {
    flow->multimedia_flow_types |= 0x2;
  } else if (b == 3481 || (a >= 50040 && a <= 50059)) {
    flow->multimedia_flow_types |= 0x4;
  } else {
    // No match clears every bit and returns 0.
    flow->multimedia_flow_types = 0;
    return 0;
  }
  return 1;
}

LUMO_API void lumo_teams_call_media_type(lumo_flow_struct *flow) {
  // Only app_protocol 38 over UDP is classified.
  if (!flow || flow->app_protocol != 38 || flow->l4_protocol != 17) return;
  uint16_t c = ntohs(flow->client_port), s = ntohs(flow->server_port);
  // Tries the client port as a first, then the pair swapped. A failed first try has already
  // cleared the mask, so only the second try's bit remains.
  if (!lumo_teams_call_port_class(flow, c, s)) lumo_teams_call_port_class(flow, s, c);
}

}  // extern "C"
