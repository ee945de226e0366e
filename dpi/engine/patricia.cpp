// Patricia (binary radix) tree of address prefixes for longest-prefix
// matching. Built by one thread, then only searched; the search counters are
// plain unlocked updates. Violated preconditions (null arguments, prefixes
// longer than the tree) are refused with null or nothing done.
#include <cstring>

#include "lumo_private.h"

namespace {

// Bit numbers rise along every downward path and stay within 0..LUMO_PATRICIA_MAXBITS, so a path
// holds at most this many nodes. Each explicit walk stack below is sized to that depth.
constexpr int kStack = LUMO_PATRICIA_MAXBITS + 1;

inline const uint8_t *addr_of(const lumo_prefix *p) { return p->addr.v6; }

// Bit 0 is the top bit of the first byte. For b = 10 this reads addr[1] & 0x20.
inline bool bit_set(const uint8_t *addr, unsigned b) { return addr[b >> 3] & (0x80 >> (b & 7)); }

// Equal over the first `bits` bits: whole 32-bit words, then the rest under
// a mask.
bool same_bits(const uint8_t *a, const uint8_t *b, unsigned bits) {
  // Take bits = 44 as an example: one whole word is compared, then rest = 12 needs bytes = 2. The
  // mask keeps the top 12 bits of the word as laid out in memory.
  unsigned words = bits / 32;
  for (unsigned i = 0; i < words; i++) {
    uint32_t x, y;
    memcpy(&x, a + 4 * i, 4);
    memcpy(&y, b + 4 * i, 4);
    if (x != y) return false;
  }
  unsigned rest = bits % 32;
  if (!rest) return true;
  unsigned bytes = (rest + 7) / 8;
  uint32_t x = 0, y = 0;
  memcpy(&x, a + 4 * words, bytes);
  memcpy(&y, b + 4 * words, bytes);
  uint32_t mask = __builtin_bswap32(~0u << (32 - rest));  // network order
  return ((x ^ y) & mask) == 0;
}

// Byte count of the record to duplicate for each family. 0 marks an unknown family, which
// lumo_prefix_copy and lumo_patricia_lookup refuse.
size_t prefix_bytes(uint16_t family) {
  switch (family) {
    case LUMO_PREFIX_INET:
      return 12;
    case LUMO_PREFIX_INET6:
    case LUMO_PREFIX_MAC:
      return 24;
    default:
      return 0;
  }
}

// A reference the tree can keep: the caller's record (ref_count 0) is copied,
// a shared one gains a reference.
lumo_prefix *take_ref(lumo_prefix *p) {
  // The copy can fail and give null; every caller checks for that before linking anything.
  if (p->ref_count == 0) return lumo_prefix_copy(p);
  p->ref_count++;
  return p;
}

lumo_patricia_node *new_node(uint16_t bit, lumo_prefix *prefix) {
  // calloc leaves the children, the parent, data and value zeroed.
  auto *n = static_cast<lumo_patricia_node *>(lumo_calloc(1, sizeof(lumo_patricia_node)));
  if (n) {
    n->bit = bit;
    n->prefix = prefix;
  }
  return n;
}

void replace_child(lumo_patricia_tree *t, lumo_patricia_node *parent, lumo_patricia_node *old,
                   lumo_patricia_node *repl) {
  // A null parent means the replaced node was the head.
  if (!parent)
    t->head = repl;
  else if (parent->r == old)
    parent->r = repl;
  else
    parent->l = repl;
}

bool valid_key(const lumo_patricia_tree *t, const lumo_prefix *p) { return t && p && p->bitlen <= t->maxbits; }

}  // namespace

extern "C" {

LUMO_API lumo_prefix *lumo_prefix_copy(const lumo_prefix *p) {
  if (!p) return nullptr;
  size_t n = prefix_bytes(p->family);
  if (!n) return nullptr;
  // Only the family's byte count is allocated and copied.
  auto *c = static_cast<lumo_prefix *>(lumo_calloc(1, n));
  if (!c) return nullptr;
  memcpy(c, p, n);
  // The tree now holds the only reference, so lumo_Deref_Prefix frees the copy.
  c->ref_count = 1;
  return c;
}

LUMO_API void lumo_Deref_Prefix(lumo_prefix *p) {
  // A record with no reference is the caller's own: never freed here.
  if (!p || p->ref_count <= 0) return;
  if (--p->ref_count == 0) lumo_free(p);
}

LUMO_API lumo_patricia_tree *lumo_patricia_new(uint16_t maxbits) {
  // Larger trees would outgrow the kStack-sized walk stacks.
  if (maxbits > LUMO_PATRICIA_MAXBITS) return nullptr;
  auto *t = static_cast<lumo_patricia_tree *>(lumo_calloc(1, sizeof(lumo_patricia_tree)));
  if (t) t->maxbits = maxbits;
  return t;
}

LUMO_API void lumo_Clear_Patricia(lumo_patricia_tree *t, lumo_patricia_free_fn free_fn) {
  if (!t) return;
  // Preorder walk. The left and right links are saved before the node is freed, and a pending
  // right child is pushed only when the node also has a left one.
  lumo_patricia_node *stack[kStack];
  int sp = 0;
  lumo_patricia_node *n = t->head;
  while (n) {
    lumo_patricia_node *l = n->l, *r = n->r;
    // Glue nodes carry no prefix and no data, so free_fn sees only the data of real entries.
    if (n->prefix) {
      lumo_Deref_Prefix(n->prefix);
      if (n->data && free_fn) free_fn(n->data);
    }
    lumo_free(n);
    t->num_active_node--;
    if (l) {
      if (r) stack[sp++] = r;
      n = l;
    } else if (r) {
      n = r;
    } else {
      n = sp ? stack[--sp] : nullptr;
    }
  }
  t->head = nullptr;
  // The count is reset after the walk as well as being decremented for each freed node.
  t->num_active_node = 0;
}

LUMO_API void lumo_patricia_destroy(lumo_patricia_tree *t, lumo_patricia_free_fn free_fn) {
  if (!t) return;
  lumo_Clear_Patricia(t, free_fn);
  lumo_free(t);
}

LUMO_API void lumo_patricia_process(lumo_patricia_tree *t, lumo_patricia_process_fn fn) {
  if (!t || !fn) return;
  lumo_patricia_node *stack[kStack];
  int sp = 0;
  lumo_patricia_node *n = t->head;
  while (n) {
    // Preorder visit of the real entries only; glue nodes are passed over.
    if (n->prefix) fn(n->prefix, n->data);
    if (n->l) {
      if (n->r) stack[sp++] = n->r;
      n = n->l;
    } else if (n->r) {
      n = n->r;
    } else {
      n = sp ? stack[--sp] : nullptr;
    }
  }
}

LUMO_API size_t lumo_patricia_walk_inorder(lumo_patricia_node *n, lumo_patricia_walk_fn fn, void *user) {
  if (!n || !fn) return 0;
  // A left subtree (bit clear) comes before its right subtree, and only prefixed nodes are
  // counted. The recursion depth follows the tree depth.
  size_t count = lumo_patricia_walk_inorder(n->l, fn, user);
  if (n->prefix) {
    fn(n, n->data, user);
    count++;
  }
  return count + lumo_patricia_walk_inorder(n->r, fn, user);
}

LUMO_API size_t lumo_patricia_walk_tree(lumo_patricia_tree *t, lumo_patricia_walk_fn fn, void *user) {
  return t ? lumo_patricia_walk_inorder(t->head, fn, user) : 0;
}

LUMO_API lumo_patricia_node *lumo_patricia_search_exact(lumo_patricia_tree *t, const lumo_prefix *p) {
  if (!valid_key(t, p)) return nullptr;
  t->searches++;
  const uint8_t *addr = addr_of(p);
  unsigned bitlen = p->bitlen;
  lumo_patricia_node *n = t->head;
  while (n && n->bit < bitlen) n = bit_set(addr, n->bit) ? n->r : n->l;
  if (!n || n->bit != bitlen || !n->prefix) return nullptr;
  if (!same_bits(addr_of(n->prefix), addr, bitlen)) return nullptr;
  t->hits++;
  return n;
}

// Longest-prefix match. Prefixed nodes on the search path are stacked and then tried deepest
// first. The first one whose prefix is no longer than the key and whose bits all agree wins.
LUMO_API lumo_patricia_node *lumo_patricia_search_best2(lumo_patricia_tree *t, const lumo_prefix *p,
                                                        int inclusive) {
  if (!valid_key(t, p)) return nullptr;
  t->searches++;
  const uint8_t *addr = addr_of(p);
  unsigned bitlen = p->bitlen;
  lumo_patricia_node *stack[kStack];
  int sp = 0;
  lumo_patricia_node *n = t->head;
  while (n && n->bit < bitlen) {
    if (n->prefix) stack[sp++] = n;
    n = bit_set(addr, n->bit) ? n->r : n->l;
  }
  // The node that ended the descent is considered only when inclusive is set. With inclusive = 0,
  // an entry at the key's own length is skipped.
  if (inclusive && n && n->prefix) stack[sp++] = n;
  while (sp > 0) {
    n = stack[--sp];
    if (n->prefix->bitlen <= bitlen && same_bits(addr_of(n->prefix), addr, n->prefix->bitlen)) {
      t->hits++;
      return n;
    }
  }
  return nullptr;
}

LUMO_API lumo_patricia_node *lumo_patricia_search_best(lumo_patricia_tree *t, const lumo_prefix *p) {
  return lumo_patricia_search_best2(t, p, 1);
}

LUMO_API lumo_patricia_node *lumo_patricia_lookup(lumo_patricia_tree *t, lumo_prefix *p) {
  // The family check keeps take_ref from being asked to copy a record of unknown size.
  if (!valid_key(t, p) || !prefix_bytes(p->family)) return nullptr;
  const unsigned maxbits = t->maxbits, bitlen = p->bitlen;
  const uint8_t *addr = addr_of(p);

  if (!t->head) {
    lumo_prefix *ref = take_ref(p);
    if (!ref) return nullptr;
    lumo_patricia_node *n = new_node(static_cast<uint16_t>(bitlen), ref);
    if (!n) {
      lumo_Deref_Prefix(ref);
      return nullptr;
    }
    t->head = n;
    t->num_active_node++;
    return n;
  }

  lumo_patricia_node *n = t->head;
  // The descent continues past glue nodes even below bitlen, since only a real prefix can be
  // compared. The n->bit < maxbits guard avoids reading a bit past the address, and the descent
  // stops where the chosen child is missing.
  while (n->bit < bitlen || !n->prefix) {
    lumo_patricia_node *next = (n->bit < maxbits && bit_set(addr, n->bit)) ? n->r : n->l;
    if (!next) break;
    n = next;
  }
  if (!n->prefix) return nullptr;  // a glue node always has two children

  const uint8_t *test = addr_of(n->prefix);
  // The comparison stops at the shorter of the two lengths.
  unsigned check_bit = n->bit < bitlen ? n->bit : bitlen;
  unsigned differ_bit = 0;
  // This finds the first differing bit. For example, with key 10.1.x.x against 10.0.x.x and
  // check_bit = 16, byte 0 matches (differ_bit = 8), byte 1 XOR is 0x01, j = 7, and differ_bit =
  // 15.
  for (unsigned i = 0; i * 8 < check_bit; i++) {
    uint8_t r = addr[i] ^ test[i];
    if (!r) {
      differ_bit = (i + 1) * 8;
      continue;
    }
    unsigned j = 0;
    while (!(r & (0x80 >> j))) j++;
    differ_bit = i * 8 + j;
    break;
  }
  // Whole equal bytes advance in steps of 8. With check_bit = 12 and equal bytes, the count
  // reaches 16 and is pulled back to 12.
  if (differ_bit > check_bit) differ_bit = check_bit;

  lumo_patricia_node *parent = n->parent;
  // This climbs to the topmost node on the path whose bit is not below the split point; that is
  // where the new key joins.
  while (parent && parent->bit >= differ_bit) {
    n = parent;
    parent = n->parent;
  }

  // When the key is already present, the existing node is returned untouched. When a glue node
  // sits at exactly this length, it becomes a real entry and the node count is unchanged.
  if (differ_bit == bitlen && n->bit == bitlen) {
    if (n->prefix) return n;
    lumo_prefix *ref = take_ref(p);
    if (!ref) return nullptr;
    n->prefix = ref;
    return n;
  }

  // Allocate everything before linking so a failure leaves the tree as it was.
  lumo_prefix *ref = take_ref(p);
  if (!ref) return nullptr;
  lumo_patricia_node *node = new_node(static_cast<uint16_t>(bitlen), ref);
  // A new glue node is needed only when neither the new node nor n can sit at the split bit
  // itself.
  bool need_glue = n->bit != differ_bit && bitlen != differ_bit;
  lumo_patricia_node *glue = need_glue ? new_node(static_cast<uint16_t>(differ_bit), nullptr) : nullptr;
  if (!node || (need_glue && !glue)) {
    lumo_free(node);
    lumo_free(glue);
    lumo_Deref_Prefix(ref);
    return nullptr;
  }
  t->num_active_node++;

  // n branches exactly at the split bit, so the new node hangs below it on the side of the key's
  // bit.
  if (n->bit == differ_bit) {
    node->parent = n;
    if (n->bit < maxbits && bit_set(addr, n->bit))
      n->r = node;
    else
      n->l = node;
    return node;
  }
  // The new prefix is shorter and covers n, so it takes n's place. n hangs on the side of its own
  // bit at bitlen.
  if (bitlen == differ_bit) {
    if (bitlen < maxbits && bit_set(test, bitlen))
      node->r = n;
    else
      node->l = n;
    node->parent = n->parent;
    replace_child(t, n->parent, n, node);
    n->parent = node;
    return node;
  }
  t->num_active_node++;
  glue->parent = n->parent;
  // A glue node at the split bit parents both n and the new node; the key's bit there chooses the
  // sides.
  if (differ_bit < maxbits && bit_set(addr, differ_bit)) {
    glue->r = node;
    glue->l = n;
  } else {
    glue->r = n;
    glue->l = node;
  }
  node->parent = glue;
  replace_child(t, n->parent, n, glue);
  n->parent = glue;
  return node;
}

LUMO_API void lumo_patricia_remove(lumo_patricia_tree *t, lumo_patricia_node *n) {
  if (!t || !n) return;
  // The prefix reference is dropped, and the data pointer is cleared without being freed.
  if (n->r && n->l) {
    // Still joins two branches: it stays as a glue node.
    lumo_Deref_Prefix(n->prefix);
    n->prefix = nullptr;
    n->data = nullptr;
    return;
  }
  if (!n->r && !n->l) {
    lumo_patricia_node *parent = n->parent;
    lumo_Deref_Prefix(n->prefix);
    lumo_free(n);
    t->num_active_node--;
    if (!parent) {
      t->head = nullptr;
      return;
    }
    lumo_patricia_node *child;
    if (parent->r == n) {
      parent->r = nullptr;
      child = parent->l;
    } else {
      parent->l = nullptr;
      child = parent->r;
    }
    // A parent that holds a prefix stays. So does a glue parent with no other child.
    if (parent->prefix || !child) return;
    // A glue node left with one child is no longer needed.
    replace_child(t, parent->parent, parent, child);
    child->parent = parent->parent;
    lumo_free(parent);
    t->num_active_node--;
    return;
  }
  // With one child, that child is spliced into the removed node's place.
  lumo_patricia_node *child = n->r ? n->r : n->l;
  lumo_patricia_node *parent = n->parent;
  child->parent = parent;
  lumo_Deref_Prefix(n->prefix);
  lumo_free(n);
  t->num_active_node--;
  replace_child(t, parent, n, child);
}

LUMO_API lumo_patricia_tree *lumo_patricia_copy(lumo_patricia_tree *source) {
  if (!source) return nullptr;
  lumo_patricia_tree *copy = lumo_patricia_new(source->maxbits);
  if (!copy) return nullptr;
  struct Ctx {
    lumo_patricia_tree *dst;
    bool failed;
  } ctx{copy, false};
  // This re-inserts every real entry in order. Since the source record already carries a
  // reference, take_ref shares it rather than copying. Values are carried over; data pointers are
  // not.
  lumo_patricia_walk_tree(
      source,
      [](lumo_patricia_node *n, void *, void *user) {
        auto *c = static_cast<Ctx *>(user);
        if (c->failed) return;
        lumo_patricia_node *d = lumo_patricia_lookup(c->dst, n->prefix);
        if (!d)
          c->failed = true;
        else
          d->value = n->value;
      },
      &ctx);
  if (ctx.failed) {
    lumo_patricia_destroy(copy, nullptr);
    return nullptr;
  }
  return copy;
}

LUMO_API uint16_t lumo_patricia_get_maxbits(const lumo_patricia_tree *t) { return t ? t->maxbits : 0; }

LUMO_API void lumo_patricia_get_stats(const lumo_patricia_tree *t, lumo_lookup_stats *out) {
  if (!out) return;
  // A null tree reports zero searches and hits.
  out->searches = t ? t->searches : 0;
  out->hits = t ? t->hits : 0;
}

LUMO_API lumo_prefix *lumo_patricia_node_get_prefix(lumo_patricia_node *n) { return n ? n->prefix : nullptr; }
LUMO_API void *lumo_patricia_node_get_data(lumo_patricia_node *n) { return n ? n->data : nullptr; }
LUMO_API void lumo_patricia_node_set_data(lumo_patricia_node *n, void *data) {
  if (n) n->data = data;
}
LUMO_API uint64_t lumo_patricia_node_get_value(const lumo_patricia_node *n) { return n ? n->value.u64 : 0; }
LUMO_API void lumo_patricia_node_set_value(lumo_patricia_node *n, uint64_t value) {
  if (n) n->value.u64 = value;
}
LUMO_API uint16_t lumo_prefix_get_family(const lumo_prefix *p) { return p ? p->family : 0; }

LUMO_API int lumo_fill_prefix_v4(lumo_prefix *p, const uint8_t addr[4], int bits, int maxbits) {
  if (!p || !addr || bits < 0 || bits > maxbits || bits > 32) return -1;
  // Zeroing the whole record keeps the unused address bytes equal, so comparisons past the address
  // length agree.
  memset(p, 0, sizeof(*p));
  p->family = LUMO_PREFIX_INET;
  p->bitlen = static_cast<uint16_t>(bits);
  memcpy(p->addr.v4, addr, 4);
  return 0;
}

LUMO_API int lumo_fill_prefix_v6(lumo_prefix *p, const uint8_t addr[16], int bits, int maxbits) {
  if (!p || !addr || bits < 0 || bits > maxbits || maxbits > 128) return -1;
  memset(p, 0, sizeof(*p));
  p->family = LUMO_PREFIX_INET6;
  p->bitlen = static_cast<uint16_t>(bits);
  // Only (maxbits + 7) / 8 bytes are copied, for example 16 when maxbits is 128; the rest stay
  // zero.
  memcpy(p->addr.v6, addr, static_cast<size_t>((maxbits + 7) / 8));
  return 0;
}

LUMO_API int lumo_fill_prefix_mac(lumo_prefix *p, const uint8_t mac[6], int bits, int maxbits) {
  if (!p || !mac || bits < 0 || bits > maxbits || bits > 48) return -1;
  memset(p, 0, sizeof(*p));
  p->family = LUMO_PREFIX_MAC;
  p->bitlen = static_cast<uint16_t>(bits);
  memcpy(p->addr.mac, mac, 6);
  return 0;
}

LUMO_API lumo_ptree *lumo_ptree_create(void) {
  auto *pt = static_cast<lumo_ptree *>(lumo_calloc(1, sizeof(lumo_ptree)));
  if (!pt) return nullptr;
  pt->v4 = lumo_patricia_new(32);
  pt->v6 = lumo_patricia_new(128);
  // A partial failure undoes both trees; destroying a null tree does nothing.
  if (!pt->v4 || !pt->v6) {
    lumo_patricia_destroy(pt->v4, nullptr);
    lumo_patricia_destroy(pt->v6, nullptr);
    lumo_free(pt);
    return nullptr;
  }
  return pt;
}

// Return codes: -4 for bad arguments, -1 when bits exceed the family's length, -2 when the prefix
// exists, -3 when allocation fails, and 0 on success. For IPv4 the first four bytes of addr are
// used.
LUMO_API int lumo_ptree_insert(lumo_ptree *pt, const uint8_t addr[16], uint8_t bits, uint64_t value) {
  if (!pt || !pt->v4 || !pt->v6 || !addr) return -4;
  lumo_prefix p;
  bool v6 = lumo_addr_is_ipv6(addr);
  lumo_patricia_tree *t = v6 ? pt->v6 : pt->v4;
  if (bits > t->maxbits) return -1;
  if (v6)
    lumo_fill_prefix_v6(&p, addr, bits, 128);
  else
    lumo_fill_prefix_v4(&p, addr, bits, 32);
  // lumo_patricia_lookup would return an existing node and overwrite its value, so a duplicate is
  // refused first.
  if (lumo_patricia_search_exact(t, &p)) return -2;
  lumo_patricia_node *n = lumo_patricia_lookup(t, &p);
  if (!n) return -3;
  n->value.u64 = value;
  return 0;
}

LUMO_API int lumo_ptree_match_addr(lumo_ptree *pt, const uint8_t addr[16], uint64_t *value) {
  if (!pt || !pt->v4 || !pt->v6 || !addr) return -2;
  lumo_prefix p;
  bool v6 = lumo_addr_is_ipv6(addr);
  // A full-length key (128 or 32 bits) makes the best-prefix search return the most specific
  // covering entry. It gives -1 with no match, and value may be null.
  if (v6)
    lumo_fill_prefix_v6(&p, addr, 128, 128);
  else
    lumo_fill_prefix_v4(&p, addr, 32, 32);
  lumo_patricia_node *n = lumo_patricia_search_best(v6 ? pt->v6 : pt->v4, &p);
  if (!n) return -1;
  if (value) *value = n->value.u64;
  return 0;
}

// Chained extra values hang off a node's data pointer.
LUMO_API void lumo_ptree_release(lumo_ptree *pt) {
  if (!pt) return;
  // lumo_free is passed as free_fn, so each entry's data pointer is freed with its node.
  lumo_patricia_destroy(pt->v4, lumo_free);
  lumo_patricia_destroy(pt->v6, lumo_free);
  lumo_free(pt);
}

}  // extern "C"
