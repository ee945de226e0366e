// Aho-Corasick automaton over bytes. Open, it is a plain trie that patterns
// are added to; finalising builds the failure links, copies into every node
// the patterns that end there through its suffixes (so a search never follows
// output links) and turns dense child tables into directly indexed ranges.
// Only a closed automaton is searched. Built by one thread, then read-only
// except for its two search counters, which are plain unlocked updates.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lumo_private.h"

namespace {

// Bits of lumo_ac_node::flags. A used node holds its children either inline with kOne or, without
// kOne, in an Edges table, which is indexed by letter when kRange is set.
enum : uint8_t {
  kOne = 0x01,     // exactly one child, held inline
  kRange = 0x02,   // child table indexed by letter - base letter
  kRoot = 0x04,
  kFinal = 0x08,   // at least one pattern ends here
  kUse = 0x10,     // has children
  kDone = 0x20,    // finalised
};

// Internal option bits. lumo_ac_automata_set_options maps public bits 0x2 and 0x4 onto the first
// two, and lumo_ac_automata_set_name sets or clears kOptDebug.
enum : unsigned { kOptCaseFold = 0x01, kOptNoRootRange = 0x02, kOptDebug = 0x04 };

// Size of the walk's path stack; levels 1 to 257 are used, one for the root and one per depth
// after it.
constexpr int kWalkPath = 260;
constexpr int kMaxLevel = 258;  // root at level 1, a 256-letter pattern's end at 257
constexpr uint16_t kTableStep = 8;
constexpr uint16_t kPatternStep = 8;
// A search checks at most the first 31 patterns of a node, one bit each in the 32-bit match map it
// hands the callback.
constexpr int kMatchPatterns = 31;

// A growable pattern array, enlarged kPatternStep items at a time and capped at 0xffff.
struct PatternList {
  uint16_t count;
  uint16_t capacity;
  lumo_ac_pattern items[];
};

// Degree and capacity, the letter bitmap (filled by finalize), then
// `capacity` child pointers followed by `capacity` letters.
struct Edges {
  uint16_t degree;
  uint16_t capacity;
  uint32_t bitmap[8];
  lumo_ac_node *next[];
};

inline uint8_t *edge_letters(Edges *e) { return reinterpret_cast<uint8_t *>(e->next + e->capacity); }
// The size is the header, then capacity pointers, then capacity letter bytes rounded up to a
// multiple of 8; capacity 9 needs 16 letter bytes. The letters move whenever capacity changes,
// because they follow the pointers.
inline size_t edges_bytes(uint16_t capacity) {
  return sizeof(Edges) + capacity * sizeof(lumo_ac_node *) + ((capacity + 7u) & ~7u);
}

int g_debug = 0;  // process-wide switch, set by lumo_ac_automata_enable_debug

}  // namespace

// depth is 0 for the root and one more per letter. id is renumbered in walk order by finalize.
struct lumo_ac_node {
  int32_t id;
  uint8_t letter;  // the single child's letter, or a range table's lowest letter
  uint8_t flags;
  uint16_t depth;
  PatternList *patterns;
  union {
    lumo_ac_node *one;
    Edges *edges;
  } children;
  lumo_ac_node *failure;  // null only for the root
  uint8_t *letters;       // letter array of a table, set by finalize
};

// Nodes other than the root come from blocks in creation order, so the
// nodes of one pattern lie next to each other and a search walks memory
// mostly forward; blocks are freed with the automaton.
struct NodeBlock {
  NodeBlock *next;
  uint32_t used;
  uint32_t capacity;
  lumo_ac_node nodes[];
};

// open is 1 while patterns may be added and 0 once finalize succeeds. path doubles as the walk's
// stack: entry l holds the node at level l and the index of the next child to visit there.
struct lumo_ac_automata {
  lumo_ac_node *root;
  NodeBlock *blocks;  // newest first
  lumo_ac_match_callback callback;
  uint32_t node_count;  // the root not counted
  uint16_t open;
  unsigned options;
  uint64_t pattern_count;
  uint64_t longest;
  struct {
    lumo_ac_node *node;
    uint16_t next;
    uint8_t letter;  // entry d: the letter of the edge leaving depth d
  } path[kWalkPath];
  int32_t id_counter;
  int32_t range_slack;
  // Counts of nodes in each child representation, kept for the dump.
  int32_t one_nodes, range_nodes, table_nodes;
  char name[32];
  lumo_lookup_stats stats;
};

namespace {

// Applied both when adding and when searching, so with case folding on, "ABC" and "abc" reach the
// same nodes.
inline uint8_t fold(const lumo_ac_automata *ac, uint8_t c) {
  return ((ac->options & kOptCaseFold) && c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

inline bool is_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Flipping bit 0x20 swaps case only for ASCII letters, which is why callers check is_letter first.
inline uint8_t other_case(uint8_t c) { return c ^ 0x20; }

constexpr uint32_t kBlockNodes = 1024;

lumo_ac_node *new_root() { return static_cast<lumo_ac_node *>(lumo_calloc(1, sizeof(lumo_ac_node))); }

// Takes the next slot of the newest block, starting a new zeroed block of 1024 nodes when that one
// is full, so a fresh node's fields are all zero.
lumo_ac_node *new_node(lumo_ac_automata *ac) {
  NodeBlock *b = ac->blocks;
  if (!b || b->used == b->capacity) {
    b = static_cast<NodeBlock *>(lumo_calloc(1, sizeof(NodeBlock) + kBlockNodes * sizeof(lumo_ac_node)));
    if (!b) return nullptr;
    b->capacity = kBlockNodes;
    b->next = ac->blocks;
    ac->blocks = b;
  }
  return &b->nodes[b->used++];
}

// Gives back the node made last (an add that could not link it).
void drop_last_node(lumo_ac_automata *ac) { ac->blocks->used--; }

// Frees every block, and with them every node except the root, which is allocated on its own.
void free_blocks(lumo_ac_automata *ac) {
  for (NodeBlock *b = ac->blocks, *next; b; b = next) {
    next = b->next;
    lumo_free(b);
  }
  ac->blocks = nullptr;
}

Edges *new_edges(uint16_t capacity) {
  auto *e = static_cast<Edges *>(lumo_calloc(1, edges_bytes(capacity)));
  if (e) e->capacity = capacity;
  return e;
}

// Larger table with the same children; the old one is freed.
Edges *grow_edges(Edges *old, uint16_t more) {
  if (!more) more = kTableStep;
  uint32_t cap = static_cast<uint32_t>(old->capacity) + more;
  if (cap > 0xffff) return nullptr;
  Edges *e = new_edges(static_cast<uint16_t>(cap));
  if (!e) return nullptr;
  e->degree = old->degree;
  memcpy(e->bitmap, old->bitmap, sizeof(e->bitmap));
  memcpy(e->next, old->next, old->degree * sizeof(lumo_ac_node *));
  memcpy(edge_letters(e), edge_letters(old), old->degree);
  lumo_free(old);
  return e;
}

// Lookup while the trie is open (tables unsorted).
lumo_ac_node *find_child_plain(const lumo_ac_node *n, uint8_t c) {
  if (!(n->flags & kUse)) return nullptr;
  if (n->flags & kOne) return n->letter == c ? n->children.one : nullptr;
  Edges *e = n->children.edges;
  if (!e) return nullptr;
  uint8_t *letters = edge_letters(e);
  for (uint16_t i = 0; i < e->degree; i++)
    if (letters[i] == c) return e->next[i];
  return nullptr;
}

// Index of c among n letters, eight letters per step: a byte of the XOR is
// zero exactly where the letter matches.
int find_letter(const uint8_t *letters, int n, uint8_t c) {
  int i = 0;
  // Checks letters one at a time until the address is a multiple of 8, then scans whole words.
  while (i < n && (reinterpret_cast<uintptr_t>(letters + i) & 7)) {
    if (letters[i] == c) return i;
    i++;
  }
  const uint64_t rep = 0x0101010101010101ULL * c;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, letters + i, 8);
    uint64_t x = w ^ rep;
    // This sets the high bit of each zero byte of x. The lowest flagged byte is always a true
    // zero, though bytes above it may be flagged falsely. With letters loaded low byte first, a
    // match for 'b' in "xxbx..." gives bit 23, and 23 >> 3 = 2.
    uint64_t z = (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
    if (z) return i + (__builtin_ctzll(z) >> 3);
  }
  for (; i < n; i++)
    if (letters[i] == c) return i;
  return -1;
}

// Transition of a closed node.
inline lumo_ac_node *find_child(const lumo_ac_node *n, uint8_t c) {
  if (n->flags & kOne) return n->letter == c ? n->children.one : nullptr;
  const Edges *e = n->children.edges;
  if (!e) return nullptr;
  if (n->flags & kRange) {
    // A range holds a slot for every letter from its base on; the slots of
    // letters without a child are null, so the bitmap adds nothing here.
    unsigned k = static_cast<unsigned>(c) - n->letter;
    return k < e->degree ? e->next[k] : nullptr;
  }
  if (!(e->bitmap[c >> 5] & (1u << (c & 31)))) return nullptr;
  int k = find_letter(n->letters, e->degree, c);
  return k >= 0 ? e->next[k] : nullptr;
}

// The first child is held inline with kOne. The second moves it to slot 0 of a new 8-slot table,
// which then grows 8 slots at a time. When -1 is returned, the node keeps its earlier children.
int add_child(lumo_ac_node *n, lumo_ac_node *child, uint8_t c) {
  if (!(n->flags & kUse)) {
    n->children.one = child;
    n->letter = c;
    n->flags |= kOne | kUse;
    return 0;
  }
  if (n->flags & kOne) {
    Edges *e = new_edges(kTableStep);
    if (!e) return -1;
    e->next[0] = n->children.one;
    edge_letters(e)[0] = n->letter;
    e->degree = 1;
    n->children.edges = e;
    n->flags &= static_cast<uint8_t>(~kOne);
    n->letter = 0;
  }
  Edges *e = n->children.edges;
  if (e->degree >= e->capacity) {
    Edges *g = grow_edges(e, kTableStep);
    if (!g) return -1;
    n->children.edges = e = g;
  }
  e->next[e->degree] = child;
  edge_letters(e)[e->degree] = c;
  e->degree++;
  return 0;
}

// Compares bytes only, not the rep that goes with them.
bool same_pattern(const lumo_ac_pattern &a, const lumo_ac_pattern &b) {
  return a.length == b.length && memcmp(a.text, b.text, a.length) == 0;
}

// Adds the pattern to the node unless one with the same bytes is there.
int register_pattern(lumo_ac_node *n, const lumo_ac_pattern &p, bool own) {
  PatternList *l = n->patterns;
  if (l) {
    for (uint16_t i = 0; i < l->count; i++)
      if (same_pattern(l->items[i], p)) return 0;
  }
  if (!l || l->count >= l->capacity) {
    uint32_t cap = l ? l->capacity + kPatternStep : kPatternStep;
    if (cap > 0xffff) return -1;
    auto *g = static_cast<PatternList *>(lumo_malloc(sizeof(PatternList) + cap * sizeof(lumo_ac_pattern)));
    if (!g) return -1;
    g->count = l ? l->count : 0;
    g->capacity = static_cast<uint16_t>(cap);
    if (l) memcpy(g->items, l->items, l->count * sizeof(lumo_ac_pattern));
    lumo_free(l);
    n->patterns = l = g;
  }
  lumo_ac_pattern &slot = l->items[l->count++];
  slot = p;
  slot.inherited = own ? 0 : 1;
  if (own) n->flags |= kFinal;
  return 0;
}

// A max-heap sift over letters that moves each child pointer with its letter, so the pairs stay
// together.
void heap_sift(uint8_t *letters, lumo_ac_node **next, int start, int end) {
  int root = start;
  while (2 * root + 1 <= end) {
    int child = 2 * root + 1;
    if (child + 1 <= end && letters[child] < letters[child + 1]) child++;
    if (letters[root] >= letters[child]) return;
    std::swap(letters[root], letters[child]);
    std::swap(next[root], next[child]);
    root = child;
  }
}

// Sorts ascending. After the fill in choose_representation, this puts letter lo+k at slot k, which
// find_child's range index relies on.
void heap_sort(uint8_t *letters, lumo_ac_node **next, int n) {
  for (int start = n / 2 - 1; start >= 0; start--) heap_sift(letters, next, start, n - 1);
  for (int end = n - 1; end > 0; end--) {
    std::swap(letters[0], letters[end]);
    std::swap(next[0], next[end]);
    heap_sift(letters, next, 0, end - 1);
  }
}

// Picks a range when the span is fully used or fits the current capacity, when it is under
// capacity plus slack rounded to 8, or for the root unless kOptNoRootRange is set. Example:
// capacity 8 with 'a', 'f' and 'p' spans 16, slack is max(15/8, 16) = 16 and the limit 24, so the
// table grows by 8 and becomes a range. 'a' and 'z' span 26, which is at least 24, so they stay a
// plain table.
void choose_representation(lumo_ac_automata *ac, lumo_ac_node *n) {
  if (!(n->flags & kUse)) return;
  if (n->flags & kOne) {
    ac->one_nodes++;
    return;
  }
  Edges *e = n->children.edges;
  if (!e) return;
  // An empty table becomes a range based at 255, so no letter finds a child: only 255 gives k 0,
  // and 0 is not below degree 0.
  if (e->degree == 0) {
    n->flags |= kRange;
    n->letter = 255;
    ac->range_nodes++;
    return;
  }
  memset(e->bitmap, 0, sizeof(e->bitmap));
  uint8_t *letters = edge_letters(e);
  uint8_t lo = 255, hi = 0;
  for (uint16_t i = 0; i < e->degree; i++) {
    uint8_t c = letters[i];
    e->bitmap[c >> 5] |= 1u << (c & 31);
    if (c < lo) lo = c;
    if (c > hi) hi = c;
  }
  int span = hi - lo + 1;
  bool make_range = false;
  if (span == e->degree || span < e->capacity) {
    make_range = true;
  } else {
    int slack = (hi - lo) / 8 > ac->range_slack ? (hi - lo) / 8 : ac->range_slack;
    int limit = (e->capacity + slack + 7) & ~7;
    bool root_range = (n->flags & kRoot) && !(ac->options & kOptNoRootRange);
    if (span < limit || root_range) {
      // If growing fails, the node stays a plain table.
      Edges *g = grow_edges(e, static_cast<uint16_t>(span - e->capacity));
      if (g) {
        n->children.edges = e = g;
        letters = edge_letters(e);
        make_range = true;
      }
    }
  }
  if (!make_range) {
    ac->table_nodes++;
    return;
  }
  n->flags |= kRange;
  n->letter = lo;
  // Every letter of lo..hi gets a slot; the missing ones hold no child.
  for (int c = lo; c <= hi && e->degree < e->capacity; c++) {
    if (e->bitmap[c >> 5] & (1u << (c & 31))) continue;
    e->next[e->degree] = nullptr;
    letters[e->degree] = static_cast<uint8_t>(c);
    e->degree++;
  }
  heap_sort(letters, e->next, e->degree);
  ac->range_nodes++;
}

// Finalize, first walk: the failure node of a child at depth d is the node of
// the longest proper suffix of its path that the trie holds.
int set_failure(lumo_ac_automata *ac, lumo_ac_node *, lumo_ac_node *child, int, void *) {
  int d = child->depth;
  child->failure = ac->root;
  for (int i = 1; i < d; i++) {
    lumo_ac_node *q = ac->root;
    int j = i;
    for (; j < d && q; j++) q = find_child_plain(q, ac->path[j].letter);
    if (q && j == d) {
      child->failure = q;
      break;
    }
  }
  return 0;
}

struct FinalizeState {
  int error;
};

// Only the first visit of a node not yet finalised does any work. Every node on the whole failure
// chain gives up its patterns, not just the first link, so the set is complete even when a chain
// node is not yet finalised and holds only its own. Returning 5 stops the walk.
int finalize_node(lumo_ac_automata *ac, lumo_ac_node *n, int index, void *user) {
  if (index == 0 && !(n->flags & kDone)) {
    // Renumbers in pre-order. The root comes first after finalize resets the counter, so it gets
    // 1.
    n->id = ++ac->id_counter;
    n->flags |= kDone;
    for (lumo_ac_node *q = n->failure; q; q = q->failure) {
      if (q->patterns) {
        for (uint16_t i = 0; i < q->patterns->count; i++) {
          if (register_pattern(n, q->patterns->items[i], false) != 0) {
            static_cast<FinalizeState *>(user)->error = 1;
            return 5;
          }
        }
      }
      if (q->flags & kFinal) n->flags |= kFinal;
    }
    choose_representation(ac, n);
  }
  // Cached after choose_representation, which may have grown the table and so moved its letters.
  if ((n->flags & kUse) && !(n->flags & kOne) && n->children.edges && !n->letters)
    n->letters = edge_letters(n->children.edges);
  return 0;
}

// Only entries with inherited 0 own their text. Copies share the pointer and are skipped, so
// nothing is freed twice.
void free_pattern_texts(lumo_ac_node *n) {
  if (!n->patterns) return;
  for (uint16_t i = 0; i < n->patterns->count; i++)
    if (!n->patterns->items[i].inherited) lumo_free(const_cast<char *>(n->patterns->items[i].text));
}

struct ReleaseState {
  uint8_t mode;
};

// Frees what a node owns on its last visit, after its children; the node
// itself goes with its block.
int release_node(lumo_ac_automata *ac, lumo_ac_node *n, int index, void *user) {
  bool last = !(n->flags & kUse) || ((n->flags & kOne) && index > 0) ||
              (!(n->flags & kOne) && (!n->children.edges || index >= n->children.edges->degree));
  if (!last || n == ac->root) return 0;
  if (static_cast<ReleaseState *>(user)->mode) free_pattern_texts(n);
  lumo_free(n->patterns);
  n->patterns = nullptr;
  if (n->flags & kUse) {
    if (n->flags & kOne)
      ac->one_nodes--;
    else {
      if (n->flags & kRange)
        ac->range_nodes--;
      else if (n->flags & kDone)
        ac->table_nodes--;
      lumo_free(n->children.edges);
    }
  }
  return 0;
}

// True when the dot rule lets a pattern ending in '.' match at position i:
// no further '.' in the text, or the first one is followed by the digit 0.
bool dot_rule_passes(const lumo_ac_text *t, uint32_t i) {
  const char *dot = static_cast<const char *>(memchr(t->text + i, '.', t->length - i));
  if (!dot) return true;
  size_t after = static_cast<size_t>(dot - t->text) + 1;
  return after < t->length && t->text[after] == '0';
}

}  // namespace

extern "C" {

// The root starts with id 1, the range slack is 16, and the automaton is open for adds.
LUMO_API lumo_ac_automata *lumo_ac_automata_new(lumo_ac_match_callback callback) {
  auto *ac = static_cast<lumo_ac_automata *>(lumo_calloc(1, sizeof(lumo_ac_automata)));
  if (!ac) return nullptr;
  ac->root = new_root();
  if (!ac->root) {
    lumo_free(ac);
    return nullptr;
  }
  ac->root->flags = kRoot;
  ac->root->id = 1;
  ac->callback = callback;
  ac->open = 1;
  ac->range_slack = 16;
  return ac;
}

LUMO_API int lumo_ac_automata_set_options(lumo_ac_automata *ac, unsigned int options) {
  // Options can change only on an empty automaton, since folding must apply to every pattern;
  // otherwise 5 is returned. Bits are only ever added, and bits other than 0x2 and 0x4 are
  // ignored.
  if (!ac || ac->node_count || ac->pattern_count) return 5;
  if (options & 0x2) ac->options |= kOptCaseFold;
  if (options & 0x4) ac->options |= kOptNoRootRange;
  return 0;
}

LUMO_API int lumo_ac_automata_set_name(lumo_ac_automata *ac, const char *name, int debug) {
  if (!ac) return 5;
  // The name is truncated to 31 characters, and a null name gives an empty one.
  snprintf(ac->name, sizeof(ac->name), "%s", name ? name : "");
  if (debug)
    ac->options |= kOptDebug;
  else
    ac->options &= ~kOptDebug;
  return 0;
}

// Returns the new setting, 1 or 0. Debug in search needs both this switch and the automaton's own
// debug option.
LUMO_API int lumo_ac_automata_enable_debug(int on) { return g_debug = on ? 1 : 0; }

// Returns 5 for a bad argument or failed allocation, 4 once finalised, 3 for an empty pattern, 2
// for an over-long one, 1 for a duplicate and 0 when added. Nodes made for a prefix before a
// failure stay in the trie.
LUMO_API int lumo_ac_automata_add(lumo_ac_automata *ac, lumo_ac_pattern *p) {
  if (!ac || !p || !p->text) return 5;
  if (!ac->open) return 4;
  if (p->length == 0) return 3;
  if (p->length > LUMO_AC_MAX_PATTERN) return 2;

  lumo_ac_node *n = ac->root;
  for (uint16_t i = 0; i < p->length; i++) {
    uint8_t c = fold(ac, static_cast<uint8_t>(p->text[i]));
    lumo_ac_node *child = find_child_plain(n, c);
    if (!child) {
      child = new_node(ac);
      if (!child) return 5;
      child->depth = static_cast<uint16_t>(n->depth + 1);
      child->id = ++ac->id_counter;
      if (add_child(n, child, c) != 0) {
        // The node just made is the last slot of the newest block, so handing it back is a single
        // decrement.
        drop_last_node(ac);
        return 5;
      }
      ac->node_count++;
    }
    n = child;
  }
  if (p->length > ac->longest) ac->longest = p->length;
  // A duplicate is any pattern whose folded bytes reach a node that already ends a pattern. The
  // caller's rep.number is overwritten with the stored one and 1 is returned. With folding on,
  // "Abc" added after "abc" is such a duplicate.
  if ((n->flags & kFinal) && n->patterns && n->patterns->count) {
    p->rep.number = n->patterns->items[0].rep.number;
    return 1;
  }
  if (register_pattern(n, *p, true) != 0) return 5;
  ac->pattern_count++;
  return 0;
}

// An iterative depth-first walk that uses ac->path as its stack. node_cb sees index 0 on the first
// visit and, for nodes with children, the index past the last child on the last visit. edge_cb
// runs before each descent, and its result is ignored. A non-zero node_cb result ends the walk and
// is returned. Null range slots are skipped.
LUMO_API int lumo_ac_automata_walk(lumo_ac_automata *ac, lumo_ac_node_callback node_cb,
                                   lumo_ac_edge_callback edge_cb, void *user) {
  if (!ac || !ac->root) return 0;
  int level = 1;
  ac->path[1].node = ac->root;
  ac->path[1].next = 0;
  while (level > 0) {
    lumo_ac_node *n = ac->path[level].node;
    int i = ac->path[level].next;
    // A node without children gets one visit, after which it may be gone
    // (release). Otherwise the first visit may change the node's child table
    // (finalize), so the table is looked at only after it.
    bool childless = !(n->flags & kUse) || (!(n->flags & kOne) && (!n->children.edges || !n->children.edges->degree));
    if (node_cb && i == 0) {
      int r = node_cb(ac, n, 0, user);
      if (r) return r;
    }
    if (childless) {
      level--;
      continue;
    }
    bool one = n->flags & kOne;
    Edges *e = one ? nullptr : n->children.edges;
    bool last = !(n->flags & kUse) || (one && i > 0) || (!one && (!e || i >= e->degree));
    if (last) {
      if (node_cb && i != 0) {
        int r = node_cb(ac, n, i, user);
        if (r) return r;
      }
      level--;
      continue;
    }
    lumo_ac_node *child;
    uint8_t letter;
    int ci = i;
    if (one) {
      child = n->children.one;
      letter = n->letter;
    } else {
      while (ci < e->degree && !e->next[ci]) ci++;
      if (ci >= e->degree) {
        if (node_cb) {
          int r = node_cb(ac, n, ci, user);
          if (r) return r;
        }
        level--;
        continue;
      }
      child = e->next[ci];
      letter = edge_letters(e)[ci];
    }
    // Recorded before edge_cb, so set_failure and dump_edge see the child's full letter path.
    if (n->depth <= 255) ac->path[n->depth].letter = letter;
    if (edge_cb) edge_cb(ac, n, child, ci, user);
    ac->path[level].next = static_cast<uint16_t>(ci + 1);
    // At the depth cap the child is not descended into, though its index still counts as visited.
    if (level + 1 < kMaxLevel) {
      level++;
      ac->path[level].node = child;
      ac->path[level].next = 0;
    }
  }
  return 0;
}

// The two walks must run in this order, because failure links are found with find_child_plain on
// the open tables that finalize_node then turns into ranges. Returns 0 when already closed, and 5
// with the automaton still open when a pattern list cannot grow.
LUMO_API int lumo_ac_automata_finalize(lumo_ac_automata *ac) {
  if (!ac || !ac->open) return 0;
  lumo_ac_automata_walk(ac, nullptr, set_failure, nullptr);
  ac->id_counter = 0;
  // Ids and representation counts are rebuilt from scratch by the second walk.
  ac->one_nodes = ac->range_nodes = ac->table_nodes = 0;
  // A failed walk leaves some nodes marked finalised; clear the marks so a
  // retry visits them again.
  FinalizeState st{0};
  lumo_ac_automata_walk(ac, finalize_node, nullptr, &st);
  if (st.error) {
    lumo_ac_automata_walk(
        ac,
        [](lumo_ac_automata *, lumo_ac_node *n, int, void *) {
          n->flags &= static_cast<uint8_t>(~kDone);
          return 0;
        },
        nullptr, nullptr);
    return 5;
  }
  ac->open = 0;
  return 0;
}

// Returns -1 for a null or open automaton, 0 for no match and 1 for a match. The search count goes
// up before the open check, so refused calls are counted too. All result fields of t are cleared
// first.
LUMO_API int lumo_ac_automata_search(lumo_ac_automata *ac, lumo_ac_text *t, lumo_ac_rep *out) {
  if (!ac || !t) return -1;
  ac->stats.searches++;
  if (ac->open) return -1;
  t->chosen = t->exact = t->from_start = t->at_end = t->anywhere = t->patterns = nullptr;
  t->match_map = 0;
  t->position = 0;
  t->node_pattern_count = 0;
  t->match_counter = 0;
  // The assignment replaces the whole option word, so debug mode also turns off the other-case
  // retry below.
  if ((ac->options & kOptDebug) && g_debug) t->option = 1;
  if (!t->text) return 0;

  // With option bit 0x2, a letter with no transition is tried again in its other case before any
  // failure link is followed.
  const bool try_other_case = t->option & 0x2;
  const uint32_t length = t->length;
  uint32_t i = 0;
  lumo_ac_node *n = ac->root;
  while (i < length) {
    uint8_t c = fold(ac, static_cast<uint8_t>(t->text[i]));
    lumo_ac_node *child = find_child(n, c);
    if (!child && try_other_case && is_letter(c)) child = find_child(n, other_case(c));
    // Without a child, the byte is kept and the failure node is tried next. Only at the root,
    // which has no failure link, is the byte skipped. With only "abc" added, text "abx" falls back
    // from "ab" to the root, which then skips the x.
    if (!child) {
      if (n->failure)
        n = n->failure;
      else
        i++;
      continue;
    }
    i++;
    n = child;
    if (!(n->flags & kFinal) || !n->patterns) continue;

    const PatternList *l = n->patterns;
    uint32_t map = 0;
    // Patterns past the 31st at one node never match.
    int count = l->count < kMatchPatterns ? l->count : kMatchPatterns;
    for (int k = 0; k < count; k++) {
      const lumo_ac_pattern *p = &l->items[k];
      // i is where the match ends, so i - p->length is where it starts. With both flags the whole
      // text must be the pattern: text "abc" with pattern "abc" passes at i = 3. FROM_START needs
      // a start at 0, AT_END needs an end at the text's end, and the rest pass the dot rule when
      // they end in '.'.
      uint8_t pos = p->rep.position & (LUMO_AC_FROM_START | LUMO_AC_AT_END);
      bool pass;
      if (pos == (LUMO_AC_FROM_START | LUMO_AC_AT_END)) {
        pass = i == length && i == p->length;
        if (pass) t->exact = p;
      } else if (pos == LUMO_AC_FROM_START) {
        pass = i == p->length;
        if (pass) t->from_start = p;
      } else if (pos == LUMO_AC_AT_END) {
        pass = i == length;
        if (pass) t->at_end = p;
      } else {
        pass = p->text[p->length - 1] != '.' || dot_rule_passes(t, i);
        if (pass) t->anywhere = p;
      }
      if (pass) map |= 1u << k;
    }
    if (!map) continue;
    t->match_counter++;
    if (ac->callback) {
      t->patterns = l->items;
      t->node_pattern_count = l->count;
      t->match_map = map;
      t->position = i;
      // A non-zero callback result ends the search at once as a hit; otherwise the scan goes on.
      if (ac->callback(t, t, out)) {
        ac->stats.hits++;
        return 1;
      }
    }
  }

  // With a callback, any node that matched counts as a hit, even if the callback declined every
  // match.
  if (ac->callback) {
    if (!t->match_counter) return 0;
    ac->stats.hits++;
    return 1;
  }
  // Without a callback the class decides the result: exact over from-start over at-end over
  // anywhere. Within a class, the last pattern recorded wins.
  const lumo_ac_pattern *best = t->exact ? t->exact
                                : t->from_start ? t->from_start
                                : t->at_end     ? t->at_end
                                                : t->anywhere;
  if (!best) return 0;
  if (out) *out = best->rep;
  ac->stats.hits++;
  return 1;
}

// Mode 0 frees everything except the pattern texts, and mode 1 frees the texts too. Any other mode
// frees texts and nodes but keeps the automaton and its root, reset to an empty open trie with its
// name, options and stats kept.
LUMO_API void lumo_ac_automata_release(lumo_ac_automata *ac, uint8_t mode) {
  if (!ac) return;
  ReleaseState st{mode};
  // The walk reads the nodes, so it must run before free_blocks frees them.
  lumo_ac_automata_walk(ac, release_node, nullptr, &st);
  free_blocks(ac);
  lumo_ac_node *root = ac->root;
  if (mode == 0 || mode == 1) {
    if (mode) free_pattern_texts(root);
    lumo_free(root->patterns);
    if ((root->flags & kUse) && !(root->flags & kOne)) lumo_free(root->children.edges);
    lumo_free(root);
    lumo_free(ac);
    return;
  }
  free_pattern_texts(root);
  lumo_free(root->patterns);
  if ((root->flags & kUse) && !(root->flags & kOne)) lumo_free(root->children.edges);
  root->patterns = nullptr;
  root->children.one = nullptr;
  root->failure = nullptr;
  root->letters = nullptr;
  root->id = 0;
  root->depth = 0;
  root->letter = 0;
  root->flags = kRoot;
  ac->node_count = 0;
  ac->pattern_count = 0;
  ac->longest = 0;
  ac->id_counter = 0;
  ac->one_nodes = ac->range_nodes = ac->table_nodes = 0;
  ac->open = 1;
}

LUMO_API void lumo_ac_automata_get_stats(const lumo_ac_automata *ac, lumo_lookup_stats *out) {
  if (!out) return;
  if (!ac) {
    out->searches = out->hits = 0;
    return;
  }
  *out = ac->stats;
}

}  // extern "C"

namespace {

// path holds the letters from the root to the node being printed: at most 256 plus a terminator.
// memory is an estimate built from fixed per-item sizes, not a measurement.
struct DumpState {
  FILE *out;
  char path[257];
  size_t memory;
  int small_tables;
  int large_tables;
};

// Called for the edge leaving n at depth d, so path[0..d] is the child's whole path, and the
// terminator at d+1 ends it there.
int dump_edge(lumo_ac_automata *ac, lumo_ac_node *n, lumo_ac_node *, int, void *user) {
  auto *st = static_cast<DumpState *>(user);
  int d = n->depth;
  if (d < 256) {
    st->path[d] = static_cast<char>(ac->path[d].letter);
    st->path[d + 1] = '\0';
  }
  return 0;
}

// Prints each node once, on its first visit: its id, failure id, depth, and '+' when it has
// children, followed by its inline child or table. Range slots with no child print -1.
int dump_node(lumo_ac_automata *, lumo_ac_node *n, int index, void *user) {
  auto *st = static_cast<DumpState *>(user);
  if (index != 0) return 0;
  FILE *out = st->out;
  st->memory += 40;
  fprintf(out, "%04d: ", n->id);
  if (n->failure) fprintf(out, " failure %04d:", n->failure->id);
  fprintf(out, " d:%d %c", n->depth, (n->flags & kUse) ? '+' : '-');
  if (!(n->flags & kUse)) {
    fputc('\n', out);
  } else if (n->flags & kOne) {
    fprintf(out, " '%c' next->%d\n", n->letter, n->children.one ? n->children.one->id : -1);
  } else if (!n->children.edges) {
    fprintf(out, " BUG! !outgoing\n");
  } else {
    Edges *e = n->children.edges;
    st->memory += 8 + 8 * e->capacity + ((e->capacity + 7u) & ~7u);
    if (e->degree <= 8)
      st->small_tables++;
    else
      st->large_tables++;
    if (n->flags & kRange) fprintf(out, " RANGE");
    fputc('\n', out);
    for (uint16_t i = 0; i < e->degree; i++)
      fprintf(out, "  %d: \"%c\" -> %d\n", i, edge_letters(e)[i], e->next[i] ? e->next[i]->id : -1);
  }
  if ((n->flags & kFinal) && n->patterns) {
    const PatternList *l = n->patterns;
    st->memory += 8 + 40 * l->capacity;
    char line[512];
    // Pattern texts are cut at 100 characters. Entries stop being added when one would leave fewer
    // than 3 bytes free, which keeps room for the terminator.
    size_t used = static_cast<size_t>(snprintf(line, sizeof(line), "'%.100s' N:%d{",
                                               n->depth ? st->path : "", l->count));
    for (uint16_t i = 0; i < l->count && used < sizeof(line); i++) {
      const lumo_ac_pattern &p = l->items[i];
      char item[160];
      int len = snprintf(item, sizeof(item), "%s%d %c%.*s%c", i ? ", " : "",
                         static_cast<int>(p.rep.number & 0x3fff), (p.rep.number & 0x8000) ? '^' : ' ',
                         p.length > 100 ? 100 : p.length, p.text, (p.rep.number & 0x4000) ? '$' : ' ');
      if (len < 0 || used + static_cast<size_t>(len) + 3 > sizeof(line)) break;
      memcpy(line + used, item, static_cast<size_t>(len));
      used += static_cast<size_t>(len);
    }
    line[used] = '\0';
    fprintf(out, "%s}\n", line);
  }
  return 0;
}

}  // namespace

// The average node size divides by node_count + 1 so that the root is counted.
extern "C" LUMO_API void lumo_ac_automata_dump(lumo_ac_automata *ac, FILE *out) {
  if (!ac) return;
  if (!out) out = stdout;
  fprintf(out, "---DUMP- all nodes %u - max strlen %u -%s---\n", ac->node_count,
          static_cast<unsigned>(ac->longest), ac->open ? "open" : "ready");
  DumpState st{};
  st.out = out;
  lumo_ac_automata_walk(ac, dump_node, dump_edge, &st);
  fprintf(out, "---\n mem size %zu avg node size %d, node one char %d, <=8c %d, >8c %d, range %d\n---DUMP-END-\n",
          st.memory, static_cast<int>(st.memory / (ac->node_count + 1)), ac->one_nodes, st.small_tables,
          st.large_tables, ac->range_nodes);
}

bool lumo_ac_automata_is_open(const lumo_ac_automata *ac) { return ac && ac->open; }

// Calls fn once for each pattern at the node where it was added, skipping the inherited copies
// that finalize spreads. The order is the walk's pre-order.
void lumo_ac_automata_for_each_pattern(lumo_ac_automata *ac, void (*fn)(const lumo_ac_pattern *, void *),
                                       void *user) {
  if (!ac || !fn) return;
  struct Ctx {
    void (*fn)(const lumo_ac_pattern *, void *);
    void *user;
  } ctx{fn, user};
  lumo_ac_automata_walk(
      ac,
      [](lumo_ac_automata *, lumo_ac_node *n, int index, void *u) {
        auto *c = static_cast<Ctx *>(u);
        if (index != 0 || !n->patterns) return 0;
        for (uint16_t i = 0; i < n->patterns->count; i++)
          if (!n->patterns->items[i].inherited) c->fn(&n->patterns->items[i], c->user);
        return 0;
      },
      nullptr, &ctx);
}
