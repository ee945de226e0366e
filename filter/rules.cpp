// Flattening of filter trees into rule lists and rule blocks. Problems are
// reported as "[debug][rules:<line>] " lines on standard output.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "tressel.h"

// Prints the line of the use site, so each message can be traced to its check.
#define RULES_DEBUG(...)                                  \
  do {                                                    \
    printf("[debug][%s:%d] ", "rules", __LINE__);         \
    printf(__VA_ARGS__);                                  \
    printf("\n");                                         \
  } while (0)

namespace {

using tressel::all_zero;

// Zero-filled, so a new rule sets nothing. The merge code treats every zero field as unset.
tressel_rule *new_rule() { return static_cast<tressel_rule *>(calloc(1, sizeof(tressel_rule))); }

void free_byte_matches(tressel_byte_match *m) {
  while (m) {
    tressel_byte_match *next = m->next;
    free(m);
    m = next;
  }
}

// Appends copies of src to the end of *head; false when memory runs out.
// (No pointers into the packed records are taken: they may be unaligned.)
bool copy_byte_matches(tressel_byte_match **head, const tressel_byte_match *src) {
  // Walks to the current tail first so the copies keep their order after what is already there.
  // Copies made before a failure stay linked into *head, where a rule free releases them.
  tressel_byte_match *last = *head;
  while (last && last->next) last = last->next;
  for (; src; src = src->next) {
    auto *c = static_cast<tressel_byte_match *>(malloc(sizeof(tressel_byte_match)));
    if (!c) return false;
    memcpy(c, src, sizeof *c);
    c->next = nullptr;
    if (last) last->next = c;
    else *head = c;
    last = c;
  }
  return true;
}

tressel_rule *list_tail(tressel_rule *r) {
  while (r && r->next) r = r->next;
  return r;
}

// Walks the whole of a to link b after it; an empty a just yields b.
tressel_rule *concat(tressel_rule *a, tressel_rule *b) {
  if (!a) return b;
  list_tail(a)->next = b;
  return a;
}

void fill_side(tressel_rule *r, const tressel_node *n, bool src) {
  memcpy(src ? r->src_mac : r->dst_mac, n->mac, 6);
  auto &addr = src ? r->src_ip : r->dst_ip;
  auto &mask = src ? r->src_ip_mask : r->dst_ip_mask;
  if (n->ip) {
    r->ip_version = 4;
    addr.v4 = n->ip;
    mask.v4 = n->mask;
  } else if (!all_zero(n->ip6, 16)) {
    r->ip_version = 6;
    memcpy(addr.v6, n->ip6, 16);
    memcpy(mask.v6, n->ip6_mask, 16);
  }
  if (src) {
    r->src_port_low = n->port_low;
    r->src_port_high = n->port_high;
  } else {
    r->dst_port_low = n->port_low;
    r->dst_port_high = n->port_high;
  }
}

tressel_rule *primitive_to_rule(const tressel_node *n) {
  tressel_rule *r = new_rule();
  if (!r) return nullptr;
  const tressel_qualifiers q = n->qualifiers;
  r->not_rule = n->not_rule;
  bool skip_byte_match = false;
  switch (q.protocol) {
    case TRESSEL_PROTO_NONE:
    case TRESSEL_PROTO_IP:
    case TRESSEL_PROTO_IP6:
      if (q.address == TRESSEL_KIND_PROTO) {
        // A proto leaf stores its number as the L4 protocol, keeping only the low byte.
        r->l4_proto = (uint8_t)(n->protocol & 0xff);
        skip_byte_match = true;
      }
      break;
    case TRESSEL_PROTO_LINK:
      if (q.address == TRESSEL_KIND_VLAN) {
        r->vlan = 1;
        if (n->vlan_id_defined) r->vlan_id = n->vlan_id;
      } else if (q.address == TRESSEL_KIND_MPLS) {
        r->mpls = 1;
        if (n->mpls_label_defined) r->mpls_label = n->mpls_label;
      } else if (q.address == TRESSEL_KIND_PROTO) {
        RULES_DEBUG("Ethernet protocol cannot be compared with wildcard filters");
      }
      // EtherType values from tressel_node_protocol set the IP version rather than a field of
      // their own.
      if (n->protocol == 0x0800) r->ip_version = 4;
      else if (n->protocol == 0x86DD) r->ip_version = 6;
      break;
    case TRESSEL_PROTO_SCTP: r->l4_proto = 132; break;
    case TRESSEL_PROTO_TCP: r->l4_proto = 6; break;
    case TRESSEL_PROTO_UDP: r->l4_proto = 17; break;
    case TRESSEL_PROTO_GTP: r->gtp = 1; break;
    // An unknown protocol drops the rule, and the null result fails the conversion above it.
    default:
      RULES_DEBUG("Unexpected protocol qualifier (%d)", q.protocol);
      free(r);
      return nullptr;
  }
  if (!skip_byte_match && q.address == TRESSEL_KIND_BYTE_MATCH) {
    // A byte comparison becomes one record of its own. The rule owns it, and tressel_rules_free
    // releases it.
    auto *m = static_cast<tressel_byte_match *>(calloc(1, sizeof(tressel_byte_match)));
    if (!m) {
      RULES_DEBUG("Memory allocation error (%d)", __LINE__);
      free(r);
      return nullptr;
    }
    m->protocol = n->byte_match_protocol;
    m->offset = n->byte_match_offset;
    m->mask = n->byte_match_mask;
    m->relop = n->byte_match_relop;
    m->value = n->byte_match_value;
    r->byte_match = m;
  }
  switch (q.direction) {
    case TRESSEL_DIR_NONE:
    case TRESSEL_DIR_SRC_OR_DST:
      fill_side(r, n, true);
      // An unqualified leaf goes into the source fields. It is marked bidirectional when it names
      // any MAC, address or low port, so the cross merge also tries it with source and destination
      // swapped. A bare protocol leaf stays one-way.
      if (!(all_zero(n->mac, 6) && n->ip == 0 && all_zero(n->ip6, 16) && n->port_low == 0))
        r->bidirectional = 1;
      break;
    case TRESSEL_DIR_SRC: fill_side(r, n, true); break;
    case TRESSEL_DIR_DST: fill_side(r, n, false); break;
    case TRESSEL_DIR_SRC_AND_DST:
      fill_side(r, n, true);
      fill_side(r, n, false);
      break;
    default:
      RULES_DEBUG("Unexpected direction qualifier (%d)", q.direction);
      // The rule free is used because a byte-match record may already be attached.
      tressel_rules_free(r);
      return nullptr;
  }
  return r;
}

// Puts one side's MAC into the result slot; false on a conflict.
bool merge_mac(uint8_t *slot, const uint8_t *mac) {
  // A zero MAC adds nothing. Two non-zero MACs for one slot conflict, even when they are equal.
  if (all_zero(mac, 6)) return true;
  if (!all_zero(slot, 6)) return false;
  memcpy(slot, mac, 6);
  return true;
}

struct Range {
  uint16_t lo, hi;
};

void merge_ports(Range &to, uint16_t in_lo, uint16_t in_hi, const char *side) {
  // A zero low port means the side has no port. The first range placed in a slot is kept, and a
  // later one is only reported.
  if (!in_lo) return;
  if (to.lo) {
    RULES_DEBUG("Conflict merging filters on %s port", side);
    return;
  }
  to.lo = in_lo;
  to.hi = in_hi;
}

// Frees unpacked lists, where each block and rule was allocated on its own.
void free_block_list(tressel_rule_blocks *b) {
  while (b) {
    tressel_rule_blocks *next = b->next;
    tressel_rules_free(b->rules);
    free(b);
    b = next;
  }
}

// Takes ownership of the rule list and passes a null one through, so a failed conversion yields no
// block.
tressel_rule_blocks *one_block(tressel_rule *r) {
  if (!r) return nullptr;
  auto *b = static_cast<tressel_rule_blocks *>(calloc(1, sizeof(tressel_rule_blocks)));
  if (!b) {
    tressel_rules_free(r);
    return nullptr;
  }
  b->rules = r;
  return b;
}

int count_rules(const tressel_rule *r) {
  int n = 0;
  for (; r; r = r->next) n++;
  return n;
}

bool has_negation(const tressel_node *n) {
  if (!n) return false;
  return n->not_rule || has_negation(n->l) || has_negation(n->r);
}

}  // namespace

extern "C" {

void tressel_rules_free(tressel_rule *list) {
  while (list) {
    tressel_rule *next = list->next;
    free_byte_matches(list->byte_match);
    free(list);
    list = next;
  }
}

// Matches the layout from tressel_pack_rule_blocks, where blocks and rules share one buffer. Only
// the byte-match records are freed one by one, before the buffer itself.
void tressel_rule_blocks_free(tressel_rule_blocks *blocks) {
  if (!blocks) return;
  for (tressel_rule_blocks *b = blocks; b; b = b->next)
    for (tressel_rule *r = b->rules; r; r = r->next) free_byte_matches(r->byte_match);
  free(blocks);
}

// Gives each node a level, bottom-up. Leaves are 0, an operator takes the higher level of its
// children, and an AND gets one more when a child is an OR. With max_level 1, AND(OR, x) passes at
// level 1, but AND(AND(OR, a), OR) reaches 2 and fails.
int tressel_check_node_constraints(tressel_tree *tree, tressel_node *n, int max_level) {
  if (!n) {
    RULES_DEBUG("Empty operator subtree");
    return 0;
  }
  switch (n->type) {
    case TRESSEL_NODE_PRIMITIVE:
      // The tree's all-negated flag survives only while no primitive is un-negated; empty nodes
      // leave it as it is.
      if (!n->not_rule) tree->all_negated = 0;
      n->level = 0;
      return 1;
    case TRESSEL_NODE_EMPTY:
      n->level = 0;
      return 1;
    case TRESSEL_NODE_AND:
    case TRESSEL_NODE_OR: {
      if (!tressel_check_node_constraints(tree, n->l, max_level)) return 0;
      if (!tressel_check_node_constraints(tree, n->r, max_level)) return 0;
      int level = n->l->level > n->r->level ? n->l->level : n->r->level;
      if (n->type == TRESSEL_NODE_AND && (n->l->type == TRESSEL_NODE_OR || n->r->type == TRESSEL_NODE_OR)) {
        level++;
        if (level > max_level) {
          RULES_DEBUG("Too many nested levels (%d) or different operators mixed: not supported with capture filters",
                      level);
          n->level = level;
          return 0;
        }
      }
      n->level = level;
      return 1;
    }
    default:
      RULES_DEBUG("Unexpected node type");
      return 0;
  }
}

int tressel_check_hw_constraints(tressel_tree *tree, int max_level) {
  if (!tree) return 0;
  tree->all_negated = 1;
  return tressel_check_node_constraints(tree, tree->root, max_level);
}

// Builds a new rule that matches both inputs, or returns null on a conflict; the inputs are not
// changed. A non-zero xa or xb swaps source and destination of a or b before merging.
tressel_rule *tressel_rules_merge(const tressel_rule *a, const tressel_rule *b, int xa, int xb) {
  // Rules of different IP versions cannot both match, so this returns null without a message.
  if (a->ip_version && b->ip_version && a->ip_version != b->ip_version) return nullptr;
  tressel_rule *r = new_rule();
  if (!r) return nullptr;
  auto fail = [&](const char *what) -> tressel_rule * {
    RULES_DEBUG("Conflict merging filters %s", what);
    tressel_rules_free(r);
    return nullptr;
  };

  r->vlan = a->vlan || b->vlan;
  r->vlan_id = a->vlan_id;
  // Each single-valued field may be set by one side only; both non-zero is a conflict.
  if (b->vlan_id) {
    if (r->vlan_id) return fail("on VLAN");
    r->vlan_id = b->vlan_id;
  }
  r->mpls = a->mpls || b->mpls;
  r->mpls_label = a->mpls_label;
  if (b->mpls_label) {
    if (r->mpls_label) return fail("on MPLS");
    r->mpls_label = b->mpls_label;
  }
  if (!a->l4_proto) {
    r->l4_proto = b->l4_proto;
  } else {
    r->l4_proto = a->l4_proto;
    if (b->l4_proto) return fail("on protocol");
  }
  tressel_byte_match *matches = nullptr;
  // The byte matches of both inputs are chained, a's first.
  if (!copy_byte_matches(&matches, a->byte_match) || !copy_byte_matches(&matches, b->byte_match))
    RULES_DEBUG("Memory allocation error");
  r->byte_match = matches;

  const tressel_rule *in[2] = {a, b};
  const bool ex[2] = {xa != 0, xb != 0};
  for (int i = 0; i < 2; i++)
    if (!merge_mac(ex[i] ? r->dst_mac : r->src_mac, in[i]->src_mac)) return fail("on src mac");
  for (int i = 0; i < 2; i++)
    if (!merge_mac(ex[i] ? r->src_mac : r->dst_mac, in[i]->dst_mac)) return fail("on dst mac");

  for (int i = 0; i < 2; i++) {
    const tressel_rule *x = in[i];
    // The same swap applies to addresses. The references pick the result's slots once per input,
    // so both branches below write through them.
    auto &to_src = ex[i] ? r->dst_ip : r->src_ip;
    auto &to_src_mask = ex[i] ? r->dst_ip_mask : r->src_ip_mask;
    auto &to_dst = ex[i] ? r->src_ip : r->dst_ip;
    auto &to_dst_mask = ex[i] ? r->src_ip_mask : r->dst_ip_mask;
    if (x->ip_version == 4) {
      r->ip_version = 4;
      if (x->src_ip.v4) {
        if (to_src.v4) return fail("on src ip");
        to_src.v4 = x->src_ip.v4;
        to_src_mask.v4 = x->src_ip_mask.v4;
      }
      if (x->dst_ip.v4) {
        if (to_dst.v4) return fail("on dst ip");
        to_dst.v4 = x->dst_ip.v4;
        to_dst_mask.v4 = x->dst_ip_mask.v4;
      }
    } else if (x->ip_version == 6) {
      r->ip_version = 6;
      if (!all_zero(x->src_ip.v6, 16)) {
        if (!all_zero(to_src.v6, 16)) return fail("on src ipv6");
        memcpy(to_src.v6, x->src_ip.v6, 16);
        memcpy(to_src_mask.v6, x->src_ip_mask.v6, 16);
      }
      if (!all_zero(x->dst_ip.v6, 16)) {
        if (!all_zero(to_dst.v6, 16)) return fail("on dst ipv6");
        memcpy(to_dst.v6, x->dst_ip.v6, 16);
        memcpy(to_dst_mask.v6, x->dst_ip_mask.v6, 16);
      }
    }
  }

  // A port conflict keeps the range already there and does not fail.
  Range src = {0, 0}, dst = {0, 0};
  for (int i = 0; i < 2; i++)
    merge_ports(ex[i] ? dst : src, in[i]->src_port_low, in[i]->src_port_high, "src");
  for (int i = 0; i < 2; i++)
    merge_ports(ex[i] ? src : dst, in[i]->dst_port_low, in[i]->dst_port_high, "dst");
  r->src_port_low = src.lo;
  r->src_port_high = src.hi;
  r->dst_port_low = dst.lo;
  r->dst_port_high = dst.hi;

  // A gtp of 0 means unset. Two different non-zero values conflict; otherwise the non-zero one is
  // kept.
  if (a->gtp && b->gtp && a->gtp != b->gtp) return fail("with different GTP version");
  r->gtp = a->gtp;
  if (b->gtp) r->gtp = b->gtp;
  return r;
}

// Takes ownership of both lists and returns their product, each rule of a combined with each rule
// of b. Every pair is merged as is, then with a's rule swapped if it is bidirectional, b's if it
// is, and both if both are. Lists of 2 and 3 one-way rules give 6 rules; two bidirectional rules
// give 4. Any failed merge discards everything and returns null.
tressel_rule *tressel_rules_cross_merge(tressel_rule *a, tressel_rule *b) {
  if (!a) return b;
  if (!b) return a;
  tressel_rule *out = nullptr, *last = nullptr;
  bool ok = true;
  for (const tressel_rule *r = a; r && ok; r = r->next) {
    for (const tressel_rule *s = b; s && ok; s = s->next) {
      const int ways[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
      for (const auto &w : ways) {
        if (w[0] && !r->bidirectional) continue;
        if (w[1] && !s->bidirectional) continue;
        tressel_rule *m = tressel_rules_merge(r, s, w[0], w[1]);
        if (!m) {
          ok = false;
          break;
        }
        if (last) last->next = m;
        else out = m;
        last = m;
      }
    }
  }
  // Both inputs are freed on success and on failure alike, since merged rules hold their own
  // copies of the byte matches.
  tressel_rules_free(a);
  tressel_rules_free(b);
  if (!ok) {
    tressel_rules_free(out);
    return nullptr;
  }
  return out;
}

// Flattens a tree into one list read as an OR of its rules. OR joins the two lists, and AND
// combines them through the cross merge.
tressel_rule *tressel_tree_to_rules(tressel_node *n) {
  if (!n) return nullptr;
  switch (n->type) {
    case TRESSEL_NODE_EMPTY:
      return new_rule();
    case TRESSEL_NODE_PRIMITIVE:
      return primitive_to_rule(n);
    case TRESSEL_NODE_AND:
    case TRESSEL_NODE_OR: {
      // Rules have no way to say "none of these": an inverted operator
      // would load as its opposite, so such trees are refused.
      if (n->not_rule) {
        RULES_DEBUG("Negated operator subtree not supported with capture filters");
        return nullptr;
      }
      tressel_rule *l = tressel_tree_to_rules(n->l);
      tressel_rule *r = tressel_tree_to_rules(n->r);
      if (!l || !r) {
        tressel_rules_free(l);
        tressel_rules_free(r);
        return nullptr;
      }
      // The negation flag is read on the first rule of each list only. When it is set, the AND is
      // joined like an OR instead of merged.
      if (n->type == TRESSEL_NODE_OR || l->not_rule || r->not_rule) return concat(l, r);
      return tressel_rules_cross_merge(l, r);
    }
    default:
      RULES_DEBUG("Unexpected node type");
      return nullptr;
  }
}

// Returns a chain of blocks read as an AND of blocks, each block being an OR of its rules.
tressel_rule_blocks *tressel_tree_to_rule_blocks(tressel_node *n) {
  if (!n) return nullptr;
  switch (n->type) {
    case TRESSEL_NODE_EMPTY:
      return one_block(new_rule());
    case TRESSEL_NODE_PRIMITIVE:
      return one_block(primitive_to_rule(n));
    case TRESSEL_NODE_AND:
    case TRESSEL_NODE_OR:
      break;
    default:
      RULES_DEBUG("Unexpected node type");
      return nullptr;
  }
  tressel_rule_blocks *l = tressel_tree_to_rule_blocks(n->l);
  tressel_rule_blocks *r = tressel_tree_to_rule_blocks(n->r);
  if (!l || !r) {
    free_block_list(l);
    free_block_list(r);
    return nullptr;
  }
  if (n->type == TRESSEL_NODE_OR) {
    // An OR of an AND of blocks cannot be written as blocks without
    // changing what passes, so it is refused.
    if (l->next || r->next) {
      RULES_DEBUG("OR of several rule blocks not supported with optimized rules");
      free_block_list(l);
      free_block_list(r);
      return nullptr;
    }
    l->rules = concat(l->rules, r->rules);
    r->rules = nullptr;
    free_block_list(r);
    return l;
  }
  // An AND where either side already has several blocks just chains r's blocks after l's.
  if (l->next || r->next) {
    tressel_rule_blocks *t = l;
    while (t->next) t = t->next;
    t->next = r;
    return l;
  }
  // When one side is a single rule, merging it into every rule of the other keeps one block.
  // Otherwise the two blocks stay apart. A failed merge has already freed both rule lists.
  if (count_rules(l->rules) == 1 || count_rules(r->rules) == 1) {
    l->rules = tressel_rules_cross_merge(l->rules, r->rules);
    r->rules = nullptr;
    free_block_list(r);
    if (!l->rules) {
      RULES_DEBUG("Error merging AND block into rule list");
      free_block_list(l);
      return nullptr;
    }
    return l;
  }
  l->next = r;
  return l;
}

// Copies all blocks and rules into one zeroed buffer. Each block header is followed by its rules
// in order, and the next header starts at the aligned end. The input chain is consumed on success
// and on failure.
tressel_rule_blocks *tressel_pack_rule_blocks(tressel_rule_blocks *blocks) {
  if (!blocks) return nullptr;
  // Each block header is aligned for its pointers; the packed rules after
  // it need no alignment.
  constexpr size_t kAlign = alignof(tressel_rule_blocks);
  auto header_size = [](size_t rules) {
    size_t n = sizeof(tressel_rule_blocks) + rules * sizeof(tressel_rule);
    // Rounds up to the header alignment; with an 8-byte alignment, 100 bytes take 104.
    return (n + kAlign - 1) / kAlign * kAlign;
  };
  size_t size = 0;
  for (tressel_rule_blocks *b = blocks; b; b = b->next) size += header_size((size_t)count_rules(b->rules));
  auto *buf = static_cast<uint8_t *>(calloc(1, size));
  if (!buf) {
    free_block_list(blocks);
    return nullptr;
  }
  uint8_t *p = buf;
  tressel_rule_blocks *prev_block = nullptr;
  for (tressel_rule_blocks *b = blocks; b; b = b->next) {
    auto *hb = reinterpret_cast<tressel_rule_blocks *>(p);
    // The next header's place is worked out before p moves on, from the same rule count used for
    // the total size.
    uint8_t *next_header = p + header_size((size_t)count_rules(b->rules));
    p += sizeof(tressel_rule_blocks);
    if (prev_block) prev_block->next = hb;
    prev_block = hb;
    tressel_rule *prev_rule = nullptr;
    for (tressel_rule *r = b->rules; r; r = r->next) {
      auto *hr = reinterpret_cast<tressel_rule *>(p);
      p += sizeof(tressel_rule);
      // The byte-match pointer is copied with the rule, so the packed rule refers to the same
      // records.
      memcpy(hr, r, sizeof *hr);
      hr->next = nullptr;
      if (prev_rule) prev_rule->next = hr;
      else hb->rules = hr;
      prev_rule = hr;
    }
    p = next_header;
  }
  // The byte-match records now belong to the packed copies.
  while (blocks) {
    tressel_rule_blocks *next = blocks->next;
    // Rules are freed without their byte matches, which the packed rules now point to.
    for (tressel_rule *r = blocks->rules; r;) {
      tressel_rule *rn = r->next;
      free(r);
      r = rn;
    }
    free(blocks);
    blocks = next;
  }
  // The first header sits at the start of the buffer, so one free of the returned pointer, as done
  // in tressel_rule_blocks_free, releases every block and rule.
  return reinterpret_cast<tressel_rule_blocks *>(buf);
}

tressel_rule *tressel_generate_rules(tressel_tree *tree) {
  // A level of 1 lets no path from the root pass more than one AND that has an OR child.
  if (!tressel_check_hw_constraints(tree, 1)) return nullptr;
  return tressel_tree_to_rules(tree->root);
}

tressel_rule_blocks *tressel_generate_optimized_rules(tressel_tree *tree) {
  if (!tressel_check_hw_constraints(tree, 1)) return nullptr;
  // Blocks carry no negation: a negated primitive or operator would load as
  // its opposite, so such trees stay with the caller's other filtering.
  if (has_negation(tree->root)) {
    RULES_DEBUG("Negated filter not supported with optimized rules");
    return nullptr;
  }
  // A conversion failure yields null, and packing passes that null on.
  return tressel_pack_rule_blocks(tressel_tree_to_rule_blocks(tree->root));
}

}  // extern "C"
