// Steering of the "mlx" module: the receive-class flows that let traffic
// reach the hash QPs (promiscuous, or the device MAC and broadcast), the
// default action, hardware rules by id and filter expressions turned into
// such rules.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "mod_mlx.h"
#include "vendor_internal.h"

namespace {

using vendor::rd16;
using vendor::rd32;

// What the device flows let in when no rule decides.
enum { kStatePass = 0, kStateDrop = 1, kStateMac = 2 };

// Priority offsets of the seven hash-QP classes, indexed like hash_qp and kClassLayers: the TCP
// and UDP classes get 0, the IP-only classes 1 and the Ethernet catch-all 2. class_priority adds
// 3, and in verbs flows a lower value wins. An IPv4 TCP frame therefore meets class 0 at 3 before
// class 2 at 4 and the catch-all at 5.
const uint8_t kClassPriority[kMlxHashQps] = {0, 0, 1, 0, 0, 1, 2};
// Each class's own layer: 0 none (Ethernet only), 4/6 IP, plus TCP/UDP.
struct ClassLayers {
  // 4 or 6 adds that IP match item; 0 adds none, which leaves the class matching on Ethernet
  // alone.
  uint8_t ip;
  uint8_t l4;  // 6 TCP, 17 UDP, 0 none
};
// Entry k describes hash_qp[k]: 0 to 2 are IPv4 with TCP, UDP or nothing, 3 to 5 are the same over
// IPv6, and 6 (kMlxCatchAll) takes any Ethernet frame.
const ClassLayers kClassLayers[kMlxHashQps] = {{4, 6}, {4, 17}, {4, 0}, {6, 6}, {6, 17}, {6, 0}, {0, 0}};

// A flow attribute and the match items that follow it, one buffer.
class FlowAttr {
 public:
  // The whole buffer is zeroed here and nowhere else. Each item that add hands out therefore
  // starts with zero value and mask, which matches anything until the caller sets fields. The
  // sniffer or normal type is fixed by the process-wide switch at construction.
  FlowAttr(uint16_t priority, uint8_t port) {
    memset(buf_, 0, sizeof buf_);
    attr()->type = g_mlx_sniffer ? IBV_FLOW_ATTR_SNIFFER : IBV_FLOW_ATTR_NORMAL;
    attr()->priority = priority;
    attr()->port = port;
    // The header's size counts only itself at first; add grows it by each item, so the library
    // sees header and items as one length.
    used_ = sizeof(struct ibv_flow_attr);
    attr()->size = (uint16_t)used_;
  }
  struct ibv_flow_attr *attr() { return reinterpret_cast<struct ibv_flow_attr *>(buf_); }
  template <class T>
  T *add(enum ibv_flow_spec_type type) {
    T *item = reinterpret_cast<T *>(buf_ + used_);
    item->type = type;
    item->size = sizeof(T);
    used_ += sizeof(T);
    attr()->num_of_specs++;
    attr()->size = (uint16_t)used_;
    return item;
  }

 private:
  // Eight-byte alignment lets the header and the items laid behind it be reached through their
  // struct types.
  alignas(8) uint8_t buf_[512];
  size_t used_;
};

// Adds nothing for the catch-all. The other classes get an IP item, and classes 0, 1, 3 and 4 also
// get a TCP or UDP item after it.
void add_class_layers(FlowAttr &a, uint32_t k) {
  const ClassLayers &c = kClassLayers[k];
  if (c.ip == 4) a.add<struct ibv_flow_spec_ipv4>(IBV_FLOW_SPEC_IPV4);
  if (c.ip == 6) a.add<struct ibv_flow_spec_ipv6>(IBV_FLOW_SPEC_IPV6);
  if (c.l4) a.add<struct ibv_flow_spec_tcp_udp>(c.l4 == 6 ? IBV_FLOW_SPEC_TCP : IBV_FLOW_SPEC_UDP);
}

// In single-queue mode every class flow gets 3; otherwise each gets 3 plus its class offset, so 3
// to 5.
uint16_t class_priority(uint32_t k, bool single) { return single ? 3 : (uint16_t)(kClassPriority[k] + 3); }

// The QP a class's flow goes on, and the class, in single-queue mode the
// catch-all only.
struct ibv_flow *create_class_flow(orbix_mlx_device *d, uint32_t k, bool single) {
  // An Ethernet item with zero mask matches every frame, so the class's IP and TCP/UDP items alone
  // decide what reaches hash_qp[k].
  FlowAttr a(class_priority(k, single), (uint8_t)d->port);
  a.add<struct ibv_flow_spec_eth>(IBV_FLOW_SPEC_ETH);
  add_class_layers(a, k);
  // Callers skip classes whose QP does not exist; on failure null is returned after printing.
  struct ibv_flow *f = ibv_create_flow(d->hash_qp[k], a.attr());
  if (!f) fprintf(stderr, "Cannot set RX hash rule to QP #%d\n", (int)k);
  return f;
}

struct ibv_flow *create_mac_flow(orbix_mlx_device *d, uint32_t k, bool single, const uint8_t mac[6]) {
  FlowAttr a(class_priority(k, single), (uint8_t)d->port);
  // Only the destination MAC is masked, all six bytes, so the flow takes frames sent to exactly
  // that address.
  auto *eth = a.add<struct ibv_flow_spec_eth>(IBV_FLOW_SPEC_ETH);
  memcpy(eth->val.dst_mac, mac, 6);
  memset(eth->mask.dst_mac, 0xFF, 6);
  // The catch-all keeps only the MAC match. Lower classes add their layers, so a frame lands on
  // the same class QP as it would under the promiscuous flows.
  if (k < kMlxCatchAll) add_class_layers(a, k);
  struct ibv_flow *f = ibv_create_flow(d->hash_qp[k], a.attr());
  if (!f) fprintf(stderr, "Cannot set RX hash MAC rule to QP #%d\n", (int)k);
  return f;
}

// Walks all 65536 ids, destroys each installed flow and clears its slot so later lookups see it
// free; the table itself is kept.
void destroy_rule_flows(struct ibv_flow **table) {
  for (uint32_t id = 0; id < kMlxRuleIds; id++)
    if (table[id]) {
      ibv_destroy_flow(table[id]);
      table[id] = nullptr;
    }
}

// Old MAC and broadcast flows go first, so a repeated call does not install a second pair. Each
// present QP gets two flows. The first failure returns -1; the flows made so far are kept and
// default_action is left as it was.
int enable_mac_flows(orbix_mlx_device *d) {
  orbix_mod_mlx_remove_mac_flows(d);
  if (g_mlx_hw_debug)
    fprintf(stderr,
            "[Mellanox] Enabling MAC filtering for %02x:%02x:%02x:%02x:%02x:%02x and broadcast ff:ff:ff:ff:ff:ff\n",
            d->mac[0], d->mac[1], d->mac[2], d->mac[3], d->mac[4], d->mac[5]);
  static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const bool single = mlx_single_queue(d);
  for (uint32_t k = 0; k < kMlxHashQps; k++) {
    if (!d->hash_qp[k]) continue;
    d->mac_flow[k] = create_mac_flow(d, k, single, d->mac);
    d->bcast_flow[k] = create_mac_flow(d, k, single, bcast);
    if (!d->mac_flow[k] || !d->bcast_flow[k]) return -1;
  }
  // Recorded only once every present class has both flows.
  d->default_action = kStateMac;
  return 0;
}

// Puts the device flows back as they were: pass, drop or MAC filtering.
int restore_state(orbix_mlx_device *d, int state) {
  // Promiscuous flows are removed before MAC filtering comes back, since both kinds together would
  // let every frame through. Pass and drop are values default_action takes directly.
  if (state == kStateMac) {
    orbix_mod_mlx_remove_promisc_flows(d);
    return enable_mac_flows(d);
  }
  return orbix_mod_mlx_default_action(d, state);
}

// ---- hardware rules ----

int add_rule_locked(orbix_mlx_device *d, orbix_hw_rule *rule) {
  // The layout read here and written by add_rule_from_filter: family at 0 (must be 4), id at 4,
  // priority at 6, action at 8 (0 drop, 2 pass), source and destination address at 12 and 28,
  // their masks at 44 and 60, ports at 76 and 78, VLAN at 80, IP version at 82 and protocol at 83.
  uint8_t *b = rule->bytes;
  if (rd32(b) != 4) return -1;
  const uint32_t action = rd32(b + 8);
  if (action != 0 && action != 2) return -2;
  uint16_t id = rd16(b + 4);
  // The lowest free id below 0xFFFF is taken and written back into the rule so the caller learns
  // it. If every id is in use, or an explicit id already holds a flow, the result is -4.
  if (id == kMlxChooseId) {
    uint32_t free_id = 0;
    while (free_id < kMlxChooseId && d->rule_flow[free_id]) free_id++;
    if (free_id >= kMlxChooseId) return -4;
    id = (uint16_t)free_id;
    memcpy(b + 4, &id, 2);
  } else if (d->rule_flow[id]) {
    return -4;
  }
  const uint8_t version = b[82], proto = b[83];
  if (g_mlx_hw_debug) fprintf(stderr, "[Mellanox] Configuring IPv%u rule #%u\n", version, id);
  FlowAttr a(rd16(b + 6), (uint8_t)d->port);
  auto *eth = a.add<struct ibv_flow_spec_eth>(IBV_FLOW_SPEC_ETH);
  // A nonzero VLAN value is matched on its low 12 bits only, so 0x2064 matches VLAN 0x064; zero
  // leaves the tag unmatched.
  if (const uint16_t vlan = rd16(b + 80)) {
    eth->val.vlan_tag = htons(vlan & 0x0FFF);
    eth->mask.vlan_tag = htons(0x0FFF);
  }
  if (version == 4) {
    auto *ip = a.add<struct ibv_flow_spec_ipv4>(IBV_FLOW_SPEC_IPV4);
    const uint32_t src = rd32(b + 12), dst = rd32(b + 28), sm = rd32(b + 44), dm = rd32(b + 60);
    if (src) {
      ip->mask.src_ip = htonl(sm ? sm : 0xFFFFFFFFu);
      ip->val.src_ip = htonl(src) & ip->mask.src_ip;
    }
    if (dst) {
      ip->mask.dst_ip = htonl(dm ? dm : 0xFFFFFFFFu);
      ip->val.dst_ip = htonl(dst) & ip->mask.dst_ip;
    }
  } else if (version == 6) {
    auto *ip = a.add<struct ibv_flow_spec_ipv6>(IBV_FLOW_SPEC_IPV6);
    static const uint8_t zero[16] = {};
    for (int which = 0; which < 2; which++) {
      const uint8_t *addr = b + (which ? 28 : 12), *mask = b + (which ? 60 : 44);
      if (!memcmp(addr, zero, 16)) continue;
      uint8_t *v = which ? ip->val.dst_ip : ip->val.src_ip, *m = which ? ip->mask.dst_ip : ip->mask.src_ip;
      // A mask given is kept (a prefix), none means the exact address.
      const bool masked = memcmp(mask, zero, 16) != 0;
      for (int i = 0; i < 16; i++) {
        m[i] = masked ? mask[i] : 0xFF;
        v[i] = addr[i] & m[i];
      }
    }
  } else if (proto && version == 0) {
    return -8;
  }
  // Ports are matched only inside a TCP or UDP item, and zero means any port; ports given with no
  // protocol are refused with -9.
  const uint16_t sport = rd16(b + 76), dport = rd16(b + 78);
  if (proto == 6 || proto == 17) {
    auto *l4 = a.add<struct ibv_flow_spec_tcp_udp>(proto == 6 ? IBV_FLOW_SPEC_TCP : IBV_FLOW_SPEC_UDP);
    if (dport) {
      l4->val.dst_port = htons(dport);
      l4->mask.dst_port = 0xFFFF;
    }
    if (sport) {
      l4->val.src_port = htons(sport);
      l4->mask.src_port = 0xFFFF;
    }
    if (g_mlx_hw_debug)
      fprintf(stderr, "[Mellanox] %s Src Port = %u Dst Port = %u\n", proto == 6 ? "TCP" : "UDP", sport, dport);
  } else if (!proto && (sport || dport)) {
    return -9;
  }
  // Drop rules carry a drop action item; pass rules carry none, so their frames reach the QP.
  if (action == 0) a.add<struct ibv_flow_spec_action_drop>(IBV_FLOW_SPEC_ACTION_DROP);
  // Rules go on the IPv4-only class QP, else on the catch-all; with neither present the result is
  // -5. The flow is recorded by id, which is how remove_hw_rule and destroy_rule_flows find it.
  // When the library refuses the flow (-6) nothing is recorded, but a chosen id stays written in
  // the rule.
  struct ibv_qp *qp = d->hash_qp[2] ? d->hash_qp[2] : d->hash_qp[kMlxCatchAll];
  if (!qp) return -5;
  struct ibv_flow *f = ibv_create_flow(qp, a.attr());
  if (!f) return -6;
  d->rule_flow[id] = f;
  return 0;
}

// ---- filters ----

bool has_negated(const tressel_node *n) {
  // True when any leaf of the tree is negated.
  if (!n) return false;
  if (n->type == TRESSEL_NODE_PRIMITIVE) return n->not_rule;
  return has_negated(n->l) || has_negated(n->r);
}
// True when any leaf is not negated.
bool has_plain(const tressel_node *n) {
  if (!n) return false;
  if (n->type == TRESSEL_NODE_PRIMITIVE) return !n->not_rule;
  return has_plain(n->l) || has_plain(n->r);
}
// True when some OR node has a negated leaf below it. "not host A or not host B" is caught by
// this; "not host A and not host B" is not.
bool or_over_negation(const tressel_node *n) {
  if (!n || n->type == TRESSEL_NODE_PRIMITIVE) return false;
  if (n->type == TRESSEL_NODE_OR && has_negated(n)) return true;
  return or_over_negation(n->l) || or_over_negation(n->r);
}

// A rule the adapter's flow match items can say exactly: addresses, VLAN id,
// TCP/UDP and single ports. Anything else would be matched wider than the
// filter asks.
bool expressible(const tressel_rule *r) {
  static const uint8_t zero[6] = {};
  // A port range has no single value to match, so low and high must agree. Also refused: GTP,
  // MPLS, byte matches, MAC matches, a VLAN without an id and protocols other than TCP and UDP.
  if (r->src_port_low != r->src_port_high || r->dst_port_low != r->dst_port_high) return false;
  if (r->gtp || r->mpls || r->byte_match || memcmp(r->src_mac, zero, 6) || memcmp(r->dst_mac, zero, 6)) return false;
  if (r->vlan && !r->vlan_id) return false;
  if (r->l4_proto && r->l4_proto != 6 && r->l4_proto != 17) return false;
  return true;
}

// Parses the filter into rules: 0 with the list and its all-negated flag,
// -1 (software), -3 (no rules).
// A text our parser refuses: the core's compiler reports it, and the
// steering in force stays as it is.
constexpr int kUnparsed = -5;

// The tree is freed on every path; the rules belong to the caller only when 0 is returned. "tcp
// port 80" gives pass rules under a DROP default, and "not host A and not port 22" gives drop
// rules under a PASS default. "host A or not port 22" mixes both kinds and falls back with -1.
int parse_filter(const char *text, tressel_rule **out, int *all_negated) {
  tressel_tree *tree = tressel_parse(text, nullptr);
  if (!tree) return kUnparsed;
  if (!tressel_check_hw_constraints(tree, 0)) {
    fputs("FIlter not supported by hw rules, falling back to standard bpf\n", stderr);
    tressel_free(tree);
    return -1;
  }
  // One default action and rules of one kind: either a plain filter (pass
  // rules, drop the rest) or an AND of negations (drop rules, pass the
  // rest). Mixtures and ORs of negations are neither.
  if (has_negated(tree->root) && (has_plain(tree->root) || or_over_negation(tree->root))) {
    tressel_free(tree);
    return -1;
  }
  // -3 when the generator yields no rule list.
  tressel_rule *rules = tressel_generate_rules(tree);
  if (!rules) {
    tressel_free(tree);
    return -3;
  }
  uint32_t count = 0;
  // One rule the flow items cannot say exactly, or more than 65535 rules, sends the whole filter
  // to software rather than installing part of it.
  for (tressel_rule *r = rules; r; r = r->next) {
    if (!expressible(r) || ++count > 65535) {
      tressel_rules_free(rules);
      tressel_free(tree);
      return -1;
    }
  }
  *all_negated = tree->all_negated;
  *out = rules;
  tressel_free(tree);
  return 0;
}

// One filter rule becomes up to four hardware rules. Without an IP version it covers both IPv4 and
// IPv6; with ports but no protocol it covers both UDP and TCP. "port 53" alone installs UDP/IPv4,
// UDP/IPv6, TCP/IPv4 and TCP/IPv6 under four consecutive ids.
int add_rule_from_filter(orbix_mlx_device *d, const tressel_rule *r, bool reversed) {
  const bool drop = r->not_rule;
  if (g_mlx_hw_debug) fprintf(stderr, "[Mellanox] Adding %s rule\n", drop ? "DROP" : "PASS");
  // When a version is given the second entry is 0, which ends the inner loop after one pass.
  const uint8_t versions[2] = {r->ip_version ? r->ip_version : (uint8_t)4, r->ip_version ? (uint8_t)0 : (uint8_t)6};
  const bool ports = r->src_port_low || r->dst_port_low;
  uint8_t protos[2] = {0, 0};
  if (r->l4_proto == 6 || r->l4_proto == 17)
    protos[0] = r->l4_proto;
  else if (ports)
    protos[0] = 17, protos[1] = 6;
  for (int pi = 0; pi < 2; pi++) {
    if (pi == 1 && !protos[1]) break;
    for (int vi = 0; vi < 2; vi++) {
      const uint8_t version = versions[vi];
      if (!version) break;
      // Ids stop below 0xFFFF, the value that asks add_rule_locked to choose an id.
      if (d->next_rule_id >= kMlxChooseId) return -4;
      orbix_hw_rule hw;
      // Zeroing leaves the priority at 0, ahead of the class flows at 3 to 5. It also leaves every
      // field the rule does not name matching anything.
      memset(&hw, 0, sizeof hw);
      uint8_t *b = hw.bytes;
      const uint32_t family = 4, action = drop ? 0 : 2;
      // Ids count up from next_rule_id, which apply_rules_locked resets to 0 in a fresh table, so
      // they never clash with the rules being replaced.
      const uint16_t id = (uint16_t)d->next_rule_id++;
      memcpy(b, &family, 4);
      memcpy(b + 4, &id, 2);
      memcpy(b + 8, &action, 4);
      if (r->vlan) memcpy(b + 80, &r->vlan_id, 2);
      // For the reverse direction of a bidirectional rule, the source and destination slots for
      // address, mask and port trade places.
      uint8_t *src = b + (reversed ? 28 : 12), *dst = b + (reversed ? 12 : 28);
      uint8_t *src_m = b + (reversed ? 60 : 44), *dst_m = b + (reversed ? 44 : 60);
      if (r->ip_version == 4) {
        // The rule's addresses are in network order, and add_rule_locked converts from host order,
        // hence ntohl. A zero address leaves both address and mask unset, which means any.
        const uint32_t s = ntohl(r->src_ip.v4), dd = ntohl(r->dst_ip.v4);
        const uint32_t sm = ntohl(r->src_ip_mask.v4), dm = ntohl(r->dst_ip_mask.v4);
        if (s) memcpy(src, &s, 4), memcpy(src_m, &sm, 4);
        if (dd) memcpy(dst, &dd, 4), memcpy(dst_m, &dm, 4);
        if (g_mlx_hw_debug) {
          fprintf(stderr, " Src IP 0x%08X Mask 0x%08X", s, sm);
          fprintf(stderr, " Dst IP 0x%08X Mask 0x%08X", dd, dm);
        }
      } else if (r->ip_version == 6) {
        // Copied whole; add_rule_locked skips an all-zero address.
        memcpy(src, r->src_ip.v6, 16);
        memcpy(dst, r->dst_ip.v6, 16);
        memcpy(src_m, r->src_ip_mask.v6, 16);
        memcpy(dst_m, r->dst_ip_mask.v6, 16);
      }
      b[82] = version;
      b[83] = protos[pi];
      uint16_t sp = ntohs(r->src_port_low), dp = ntohs(r->dst_port_low);
      if (reversed) std::swap(sp, dp);
      memcpy(b + 76, &sp, 2);
      memcpy(b + 78, &dp, 2);
      // The first failure ends the expansion. Rules installed so far stay until the rollback in
      // apply_rules_locked destroys them.
      const int rc = add_rule_locked(d, &hw);
      if (g_mlx_hw_debug) fputs(rc == 0 ? ": OK\n" : ": FAILURE\n", stderr);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Installs the rules under a default of DROP (PASS when all are negated)
// in place of the rules and default before. On failure everything before
// is put back: 0 or -1.
int apply_rules_locked(orbix_mlx_device *d, tressel_rule *rules, int all_negated) {
  // The old flows move to a fresh zeroed table and keep working while the new rules go in. The
  // device's table starts empty, so ids begin at 0. A failed calloc returns before anything
  // changes.
  auto *old = static_cast<struct ibv_flow **>(calloc(kMlxRuleIds, sizeof(struct ibv_flow *)));
  if (!old) return -1;
  std::swap(old, d->rule_flow);
  const int old_state = d->default_action;
  // Under DROP only rule flows deliver frames, so the rules pass traffic; under PASS the
  // promiscuous flows deliver and the rules drop.
  int rc = orbix_mod_mlx_default_action(d, all_negated ? kStatePass : kStateDrop);
  d->next_rule_id = 0;
  for (const tressel_rule *r = rules; rc == 0 && r; r = r->next) {
    rc = add_rule_from_filter(d, r, false);
    if (rc == 0 && r->bidirectional) rc = add_rule_from_filter(d, r, true);
  }
  // Rollback: the new flows are destroyed, the old table goes back, and the earlier default is
  // rebuilt from the saved state.
  if (rc != 0) {
    destroy_rule_flows(d->rule_flow);
    std::swap(old, d->rule_flow);
    restore_state(d, old_state);
    free(old);
    return -1;
  }
  // The replaced rule flows are destroyed only after every new one is installed.
  destroy_rule_flows(old);
  free(old);
  return 0;
}

}  // namespace

// An interface reporting zero or one receive queue counts as single-queue; class priorities then
// all become 3.
bool mlx_single_queue(const orbix_mlx_device *d) { return d->if_rx_queues <= 1; }

int mlx_initial_flows(orbix_mlx_device *d, bool promisc) {
  // Promiscuous class flows, or MAC and broadcast flows.
  if (promisc) return orbix_mod_mlx_enable_promisc(d);
  return enable_mac_flows(d);
}

void mlx_destroy_all_flows(orbix_mlx_device *d) {
  // The rule table may not exist yet, hence the check. The table itself and default_action are
  // left as they are.
  if (d->rule_flow) destroy_rule_flows(d->rule_flow);
  for (uint32_t k = 0; k < kMlxHashQps; k++) {
    for (struct ibv_flow **f : {&d->promisc_flow[k], &d->mac_flow[k], &d->bcast_flow[k]})
      if (*f) {
        ibv_destroy_flow(*f);
        *f = nullptr;
      }
  }
  tressel_rules_free(d->pending);
  d->pending = nullptr;
}

int orbix_mod_mlx_apply_filter_rules(orbix_mlx_device *d) {
  pthread_mutex_lock(&d->mu);
  // The pending list was stored by set_bpf while the ring was disabled. It is taken under the lock
  // and freed after unlocking, whether applied or not, since apply_rules_locked keeps no pointer
  // to it.
  tressel_rule *rules = d->pending;
  d->pending = nullptr;
  int rc = 0;
  if (rules) rc = apply_rules_locked(d, rules, d->pending_all_negated);
  pthread_mutex_unlock(&d->mu);
  tressel_rules_free(rules);
  return rc;
}

// The core filters in software after a fallback: the adapter must then
// admit what the ring admitted when opened, or frames of the new filter that
// an earlier one's rules drop would never reach it.
void admit_as_opened_locked(orbix_mlx_device *d, orbix_ring *r);

extern "C" {

void orbix_mod_mlx_remove_promisc_flows(orbix_mlx_device *d) {
  if (g_mlx_hw_debug) fputs("[Mellanox] Removing PROMISC rule if any\n", stderr);
  for (uint32_t k = 0; k < kMlxHashQps; k++) {
    if (!d->promisc_flow[k]) continue;
    // A flow the library fails to destroy is reported and forgotten all the same, leaving the slot
    // free.
    if (ibv_destroy_flow(d->promisc_flow[k]) != 0) fprintf(stderr, "Couldn't Destory promisc flow #%d\n", (int)k);
    d->promisc_flow[k] = nullptr;
  }
}

void orbix_mod_mlx_remove_mac_flows(orbix_mlx_device *d) {
  if (g_mlx_hw_debug) fputs("[Mellanox] Removing MAC and broadcast rules if any\n", stderr);
  for (uint32_t k = 0; k < kMlxHashQps; k++) {
    if (d->mac_flow[k] && ibv_destroy_flow(d->mac_flow[k]) != 0) fprintf(stderr, "Couldn't destroy MAC flow #%d\n", (int)k);
    if (d->bcast_flow[k] && ibv_destroy_flow(d->bcast_flow[k]) != 0)
      fprintf(stderr, "Couldn't destroy broadcast flow #%d\n", (int)k);
    d->mac_flow[k] = d->bcast_flow[k] = nullptr;
  }
}

int orbix_mod_mlx_enable_promisc(orbix_mlx_device *d) {
  // Earlier promiscuous flows go first. A single-queue device takes one Ethernet-only flow on the
  // catch-all QP. Otherwise each present class QP gets its class flow, and the first failure
  // returns -1 with earlier flows kept. default_action is left to the caller.
  orbix_mod_mlx_remove_promisc_flows(d);
  if (g_mlx_hw_debug) fputs("[Mellanox] Enabling PROMISC\n", stderr);
  if (mlx_single_queue(d)) {
    if (!d->hash_qp[kMlxCatchAll]) return -1;
    d->promisc_flow[kMlxCatchAll] = create_class_flow(d, kMlxCatchAll, true);
    return d->promisc_flow[kMlxCatchAll] ? 0 : -1;
  }
  for (uint32_t k = 0; k < kMlxHashQps; k++) {
    if (!d->hash_qp[k]) continue;
    d->promisc_flow[k] = create_class_flow(d, k, false);
    if (!d->promisc_flow[k]) return -1;
  }
  return 0;
}

int orbix_mod_mlx_default_action(orbix_mlx_device *d, int action) {
  // Action 1 removes every class flow, so only rule flows deliver. Action 0 swaps MAC flows for
  // promiscuous ones and records PASS even when that fails. Any other value returns -1 with
  // nothing changed. Rule flows are never touched here.
  if (action == 1) {
    if (g_mlx_hw_debug) fputs("[Mellanox] Setting default to DROP\n", stderr);
    orbix_mod_mlx_remove_promisc_flows(d);
    orbix_mod_mlx_remove_mac_flows(d);
    d->default_action = kStateDrop;
    return 0;
  }
  if (action != 0) return -1;
  if (g_mlx_hw_debug) fputs("[Mellanox] Setting default to PASS\n", stderr);
  orbix_mod_mlx_remove_mac_flows(d);
  d->default_action = kStatePass;
  return orbix_mod_mlx_enable_promisc(d) == 0 ? 0 : -1;
}

int orbix_mod_mlx_set_hw_default_action(orbix_ring *r, int action) {
  orbix_mlx_device *d = mlx_device(r);
  if (!d) return -1;
  // Set before the lock and whatever the outcome. admit_as_opened_locked reads it to choose
  // between promiscuous and MAC flows after a fallback.
  r->promiscuous = action == 0;
  pthread_mutex_lock(&d->mu);
  int rc = orbix_mod_mlx_default_action(d, action);
  pthread_mutex_unlock(&d->mu);
  return rc;
}

int orbix_mod_mlx_add_hw_rule(orbix_mlx_device *d, orbix_hw_rule *rule) {
  if (!d || !rule) return -1;
  // The family and action are checked before the lock is taken; add_rule_locked repeats the checks
  // for its other caller.
  if (rd32(rule->bytes) != 4) return -1;
  const uint32_t action = rd32(rule->bytes + 8);
  if (action != 0 && action != 2) return -2;
  pthread_mutex_lock(&d->mu);
  int rc = add_rule_locked(d, rule);
  pthread_mutex_unlock(&d->mu);
  return rc;
}

int orbix_mod_mlx_add_hw_rule_slot(orbix_ring *r, orbix_hw_rule *rule) {
  // A ring without device state yields -1 here.
  return orbix_mod_mlx_add_hw_rule(mlx_device(r), rule);
}

int orbix_mod_mlx_remove_hw_rule(orbix_ring *r, uint16_t id) {
  orbix_mlx_device *d = mlx_device(r);
  // 0xFFFF is never an id, and an id without a flow gives -1.
  if (!d || id == kMlxChooseId) return -1;
  pthread_mutex_lock(&d->mu);
  int rc = -1;
  if (d->rule_flow[id]) {
    ibv_destroy_flow(d->rule_flow[id]);
    d->rule_flow[id] = nullptr;
    rc = 0;
  }
  pthread_mutex_unlock(&d->mu);
  return rc;
}

// If the text does not parse, -1 is returned with nothing changed. A software fallback drops every
// rule and restores the flows the ring opened with. -3 is returned as it is. A disabled ring keeps
// the rules pending and loses its old rule flows at once; an enabled ring installs the new rules
// now.
int orbix_mod_mlx_set_bpf(orbix_ring *r, const char *text) {
  orbix_mlx_device *d = mlx_device(r);
  if (!d || !text) return -1;
  // Parsed before anything is touched: a filter that falls back to
  // software leaves the rules and default action in force as they were.
  tressel_rule *rules = nullptr;
  int all_negated = 0;
  const int rc = parse_filter(text, &rules, &all_negated);
  if (rc == kUnparsed) return -1;
  if (rc == -1) {
    pthread_mutex_lock(&d->mu);
    admit_as_opened_locked(d, r);
    pthread_mutex_unlock(&d->mu);
    return -1;
  }
  if (rc != 0) return rc;
  pthread_mutex_lock(&d->mu);
  // The old rule flows go now, but the default action waits until the pending rules are applied.
  if (!r->enabled) {
    destroy_rule_flows(d->rule_flow);
    tressel_rules_free(d->pending);
    d->pending = rules;
    d->pending_all_negated = all_negated;
    pthread_mutex_unlock(&d->mu);
    return 0;
  }
  tressel_rules_free(d->pending);
  d->pending = nullptr;
  const int applied = apply_rules_locked(d, rules, all_negated);
  // A filter the adapter refused falls back to software. The rules restored by the rollback are
  // cleared as well, and the opening flows are rebuilt.
  if (applied == -1) admit_as_opened_locked(d, r);
  pthread_mutex_unlock(&d->mu);
  tressel_rules_free(rules);
  return applied;
}

}  // extern "C"

// The rule flows and pending rules are always forgotten, and a disabled or send-only ring stops
// there. Otherwise every class flow is replaced by the opening set: promiscuous when the ring's
// flag says so, else MAC and broadcast.
void admit_as_opened_locked(orbix_mlx_device *d, orbix_ring *r) {
  destroy_rule_flows(d->rule_flow);
  d->next_rule_id = 0;
  tressel_rules_free(d->pending);
  d->pending = nullptr;
  if (!r->enabled || r->socket_mode == ORBIX_SEND_ONLY) return;
  orbix_mod_mlx_remove_promisc_flows(d);
  orbix_mod_mlx_remove_mac_flows(d);
  if (mlx_initial_flows(d, r->promiscuous) != 0)
    fputs("[Mellanox] Couldn't restore the flows of the open ring\n", stderr);
}
