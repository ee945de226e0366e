// Search tree, string hash table, key cache and patricia tree.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "lumo.h"

namespace {

// Orders ints by subtraction, with negative, zero and positive meaning less, equal and greater.
// The tree uses it as its comparator.
int compare_ints(const void *a, const void *b) {
  return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

using Visit = std::tuple<int, int, int>;  // key, order, depth

// The walk callback appends the node's key with the order and depth it reports. The expected list
// shows a node with children reported at orders 0, 1 and 2 around its subtrees, and a leaf
// reported once with order 3.
void record(const lumo_tree_node *n, int order, int depth, void *user) {
  static_cast<std::vector<Visit> *>(user)->emplace_back(*static_cast<int *>(n->key), order, depth);
}

TEST(SearchTree, InsertWalkFindDeleteDestroy) {
  int keys[] = {5, 3, 8, 7};
  lumo_tree_node *root = nullptr;
  // Inserting a new key returns that key's own pointer.
  for (int i = 0; i < 3; i++) EXPECT_EQ(lumo_tree_insert(&keys[i], &root, compare_ints), &keys[i]);
  std::vector<Visit> visits;
  lumo_tree_walk(root, record, &visits);
  EXPECT_EQ(visits, (std::vector<Visit>{{5, 0, 0}, {3, 3, 1}, {5, 1, 0}, {8, 3, 1}, {5, 2, 0}}));

  int five = 5;
  EXPECT_EQ(lumo_tree_insert(&five, &root, compare_ints), &keys[0]);  // the stored key, nothing added
  EXPECT_EQ(lumo_tree_find(&five, &root, compare_ints)->key, &keys[0]);
  int absent = 4;
  EXPECT_EQ(lumo_tree_find(&absent, &root, compare_ints), nullptr);
  EXPECT_EQ(lumo_tree_delete(&absent, &root, compare_ints), nullptr);

  lumo_tree_insert(&keys[3], &root, compare_ints);
  // Deleting root 5, whose right child 8 has a left child 7, puts its in-order successor 7 at the
  // root with 3 and 8 below it.
  EXPECT_EQ(lumo_tree_delete(&five, &root, compare_ints), &keys[0]);
  EXPECT_EQ(*static_cast<int *>(root->key), 7);
  EXPECT_EQ(*static_cast<int *>(root->left->key), 3);
  EXPECT_EQ(*static_cast<int *>(root->right->key), 8);

  // A static counter lets a capture-free lambda, convertible to a function pointer, count the
  // three remaining nodes as they are freed.
  static int freed;
  freed = 0;
  lumo_tree_destroy(root, [](void *) { freed++; });
  EXPECT_EQ(freed, 3);
  // A null root pointer makes insert return nullptr.
  EXPECT_EQ(lumo_tree_insert(&five, nullptr, compare_ints), nullptr);
}

TEST(SearchTree, DestroysLongChainsWithoutRecursion) {
  // Ports added in order make a chain as deep as the tree is large.
  std::vector<int> keys(200000);
  // Nodes are linked by hand through right pointers, 200000 deep. The free callback is null
  // because the keys live in the vector.
  lumo_tree_node *root = nullptr;
  lumo_tree_node **tail = &root;
  for (int i = 0; i < static_cast<int>(keys.size()); i++) {
    keys[i] = i;
    *tail = static_cast<lumo_tree_node *>(lumo_calloc(1, sizeof(lumo_tree_node)));
    (*tail)->key = &keys[i];
    tail = &(*tail)->right;
  }
  lumo_tree_destroy(root, nullptr);
}

TEST(StrHash, AddFindReplaceAndRefuse) {
  lumo_str_hash *h = nullptr;
  ASSERT_EQ(lumo_str_hash_init(&h), 0);
  uint64_t v = 0;
  lumo_lookup_stats st;
  // A find on the empty table returns 1, and the stats record one search with no hit.
  EXPECT_EQ(lumo_str_hash_find(h, "x", 1, &v), 1);
  lumo_str_hash_get_stats(h, &st);
  EXPECT_EQ(st.searches, 1u);
  EXPECT_EQ(st.hits, 0u);

  // An add returns 0 for a new key and 1 for a replacement, and the stored value becomes 20.
  EXPECT_EQ(lumo_str_hash_add(&h, "key", 3, 10, nullptr), 0);
  EXPECT_EQ(lumo_str_hash_add(&h, "key", 3, 20, nullptr), 1);
  EXPECT_EQ(lumo_str_hash_find(h, "key", 3, &v), 0);
  EXPECT_EQ(v, 20u);
  EXPECT_EQ(lumo_str_hash_find(h, "ke", 2, &v), 1);  // exactly the given bytes

  // Keys outside 1..255 bytes are refused, never stored under a cut length.
  std::string k256(256, 'a'), k300(300, 'b'), k44(44, 'b');
  // Keys of 256 and 300 bytes are refused with 3. Because 300 mod 256 = 44, the 44-byte probe
  // shows the long key was not stored under an 8-bit truncated length.
  EXPECT_EQ(lumo_str_hash_add(&h, k256.data(), 256, 1, nullptr), 3);
  EXPECT_EQ(lumo_str_hash_add(&h, k300.data(), 300, 1, nullptr), 3);
  EXPECT_EQ(lumo_str_hash_find(h, k44.data(), 44, &v), 1);
  // An empty key or a null table is refused with 3, and a null key in find returns 2. Exactly 255
  // bytes is accepted.
  EXPECT_EQ(lumo_str_hash_add(&h, "", 0, 1, nullptr), 3);
  EXPECT_EQ(lumo_str_hash_add(nullptr, "a", 1, 1, nullptr), 3);
  EXPECT_EQ(lumo_str_hash_find(h, nullptr, 1, &v), 2);
  std::string k255(255, 'c');
  EXPECT_EQ(lumo_str_hash_add(&h, k255.data(), 255, 7, nullptr), 0);

  int objects[3];
  // Adding the same key with different object pointers returns 0 the first time and 1 after that.
  // The entry's list keeps the objects in the order they were added.
  for (auto &o : objects) EXPECT_EQ(lumo_str_hash_add(&h, "obj", 3, 0, &o), &o == objects ? 0 : 1);
  lumo_str_hash_list *list = nullptr;
  ASSERT_EQ(lumo_str_hash_find_entry(h, "obj", 3, nullptr, &list), 0);
  std::vector<void *> seen;
  for (lumo_str_hash_list *n = list; n; n = n->next) seen.push_back(n->object);
  EXPECT_EQ(seen, (std::vector<void *>{&objects[0], &objects[1], &objects[2]}));

  std::vector<std::string> keys;
  lumo_walk_list(h, [](const char *k, uint64_t, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(k); },
                 &keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", k255, "obj"}));  // insertion order
  // Freeing the table nulls the caller's pointer, so a second free receives null.
  lumo_str_hash_free(&h);
  EXPECT_EQ(h, nullptr);
  lumo_str_hash_free(&h);
}

TEST(KeyCache, EvictsTheLeastRecentlyUsed) {
  auto add = [](lumo_key_cache *c, const char *k) {
    return lumo_key_cache_add(c, reinterpret_cast<const uint8_t *>(k), static_cast<uint32_t>(strlen(k)));
  };
  auto has = [](lumo_key_cache *c, const char *k) {
    return lumo_key_cache_contains(c, reinterpret_cast<const uint8_t *>(k), static_cast<uint32_t>(strlen(k)));
  };
  // A capacity of 0 gives no cache.
  EXPECT_EQ(lumo_key_cache_new(0), nullptr);
  lumo_key_cache *c = lumo_key_cache_new(2);
  // Adding C to a capacity-2 cache evicts A, the least recently used entry.
  add(c, "A");
  add(c, "B");
  add(c, "C");
  EXPECT_EQ(has(c, "A"), 0);
  EXPECT_EQ(has(c, "B"), 1);  // touched: now the newest
  // Because the lookup touched B, adding D evicts C instead of B.
  EXPECT_EQ(add(c, "D"), 0);
  EXPECT_EQ(has(c, "B"), 1);
  EXPECT_EQ(has(c, "C"), 0);
  EXPECT_EQ(has(c, "D"), 1);
  EXPECT_EQ(add(c, "D"), 0);  // present: no growth
  // Removing an absent key returns 3 and removing a present one returns 0. A zero-length key in
  // contains returns 2.
  EXPECT_EQ(lumo_key_cache_remove(c, reinterpret_cast<const uint8_t *>("Q"), 1), 3);
  EXPECT_EQ(lumo_key_cache_remove(c, reinterpret_cast<const uint8_t *>("B"), 1), 0);
  EXPECT_EQ(has(c, "B"), 0);
  EXPECT_EQ(lumo_key_cache_contains(c, reinterpret_cast<const uint8_t *>("B"), 0), 2);
  lumo_key_cache_free(c);

  c = lumo_key_cache_new(1);
  for (const char *k : {"x", "y", "z"}) add(c, k);
  // With capacity 1, exactly one of the three keys survives, and it is the last one added.
  EXPECT_EQ(has(c, "z") + has(c, "y") + has(c, "x"), 1);
  EXPECT_EQ(has(c, "z"), 1);
  lumo_key_cache_free(c);
}

// inet_pton turns the dotted text into 4 network-order bytes, which are filled into a prefix with
// the given length and a 32-bit maximum.
lumo_prefix v4(const char *text, int bits) {
  uint8_t a[4];
  inet_pton(AF_INET, text, a);
  lumo_prefix p;
  lumo_fill_prefix_v4(&p, a, bits, 32);
  return p;
}

// Returns the prefix length of a node, or 0 for a null node.
uint16_t bits_of(lumo_patricia_node *n) { return n ? n->prefix->bitlen : 0; }

TEST(Patricia, BestAndExactMatches) {
  lumo_patricia_tree *t = lumo_patricia_new(32);
  lumo_prefix p8 = v4("10.0.0.0", 8), p16 = v4("10.1.0.0", 16);
  // lookup inserts a missing prefix and returns its node. Looking up the same prefix again returns
  // the same node, and the active count stays at 2.
  lumo_patricia_node *n8 = lumo_patricia_lookup(t, &p8);
  ASSERT_NE(n8, nullptr);
  lumo_patricia_node *n16 = lumo_patricia_lookup(t, &p16);
  lumo_prefix a = v4("10.1.2.3", 32), b = v4("10.2.0.1", 32), c = v4("11.0.0.1", 32);
  EXPECT_EQ(lumo_patricia_search_best(t, &a), n16);
  EXPECT_EQ(lumo_patricia_search_best(t, &b), n8);
  EXPECT_EQ(lumo_patricia_search_best(t, &c), nullptr);
  // With flag 0, search_best2 skips an exact match of the key itself, so for /16 it returns /8.
  // With flag 1, it returns /16 itself.
  EXPECT_EQ(lumo_patricia_search_best2(t, &p16, 0), n8);
  EXPECT_EQ(lumo_patricia_search_best2(t, &p16, 1), n16);
  EXPECT_EQ(lumo_patricia_lookup(t, &p16), n16);
  EXPECT_EQ(t->num_active_node, 2);
  lumo_prefix p24 = v4("10.1.2.0", 24);
  EXPECT_EQ(lumo_patricia_search_exact(t, &p24), nullptr);  // only a shorter prefix holds it

  // Refused rather than asserted: a prefix longer than the tree, no prefix.
  lumo_prefix too_long;
  // A prefix of 33 bits is refused by a 32-bit tree. A null prefix and a null walk callback give
  // nullptr and 0, and a maximum of 129 bits is refused.
  memset(&too_long, 0, sizeof(too_long));
  too_long.family = LUMO_PREFIX_INET;
  too_long.bitlen = 33;
  EXPECT_EQ(lumo_patricia_lookup(t, &too_long), nullptr);
  EXPECT_EQ(lumo_patricia_search_best(t, nullptr), nullptr);
  EXPECT_EQ(lumo_patricia_walk_tree(t, nullptr, nullptr), 0u);
  EXPECT_EQ(lumo_patricia_new(129), nullptr);

  // After the /16 is removed, only the /8 remains to cover 10.1.2.3.
  lumo_patricia_remove(t, n16);
  EXPECT_EQ(t->num_active_node, 1);
  EXPECT_EQ(bits_of(lumo_patricia_search_best(t, &a)), 8);
  lumo_patricia_destroy(t, nullptr);
}

TEST(Patricia, GlueNodesAndRemoval) {
  lumo_patricia_tree *t = lumo_patricia_new(32);
  // The first octets 10 (00001010) and 11 (00001011) first differ at bit 7, so the head is a glue
  // node with no prefix.
  lumo_prefix a = v4("10.0.0.0", 8), b = v4("11.0.0.0", 8);
  lumo_patricia_lookup(t, &a);
  lumo_patricia_lookup(t, &b);
  EXPECT_EQ(t->num_active_node, 3);  // a glue node at bit 7 joins them
  EXPECT_EQ(t->head->bit, 7);
  EXPECT_EQ(t->head->prefix, nullptr);

  // A prefix node with two children stays as glue when removed.
  lumo_prefix parent = v4("10.0.0.0", 7);
  // The /7 prefix ends at bit 7 and takes over the glue node's position at the head.
  lumo_patricia_node *np = lumo_patricia_lookup(t, &parent);
  ASSERT_EQ(np, t->head);  // took the glue node's place
  // A removed node with two children loses its prefix but stays as glue, so exact search fails
  // while the count remains 3.
  lumo_patricia_remove(t, np);
  EXPECT_EQ(lumo_patricia_search_exact(t, &parent), nullptr);
  lumo_prefix probe = v4("10.9.9.9", 32);
  EXPECT_EQ(bits_of(lumo_patricia_search_best(t, &probe)), 8);
  EXPECT_EQ(t->num_active_node, 3);

  // Removing a leaf under glue drops the glue too.
  lumo_patricia_remove(t, lumo_patricia_search_exact(t, &b));
  EXPECT_EQ(t->num_active_node, 1);
  // The copy keeps the remaining 10/8 prefix, and each tree is destroyed separately.
  lumo_patricia_tree *copy = lumo_patricia_copy(t);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(lumo_patricia_search_exact(copy, &a), nullptr);
  lumo_patricia_destroy(copy, nullptr);
  lumo_patricia_destroy(t, nullptr);
}

TEST(Patricia, AddressTreePairs) {
  lumo_ptree *pt = lumo_ptree_create();
  // A 16-byte address is IPv6 when any byte after the fourth is set.
  uint8_t v4a[16] = {10, 0, 0, 0}, v6a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1};
  // Insert returns 0 for a new entry, -2 for a duplicate and -1 for a 33-bit length on an IPv4
  // address.
  EXPECT_EQ(lumo_ptree_insert(pt, v4a, 8, 42), 0);
  EXPECT_EQ(lumo_ptree_insert(pt, v4a, 8, 43), -2);
  EXPECT_EQ(lumo_ptree_insert(pt, v4a, 33, 1), -1);
  EXPECT_EQ(lumo_ptree_insert(pt, v6a, 64, 66), 0);
  uint8_t probe4[16] = {10, 200, 1, 1}, probe6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
  uint64_t v = 0;
  EXPECT_EQ(lumo_ptree_match_addr(pt, probe4, &v), 0);
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(lumo_ptree_match_addr(pt, probe6, &v), 0);
  EXPECT_EQ(v, 66u);
  uint8_t other[16] = {11, 0, 0, 1};
  // An address with no covering prefix gives -1. A null tree gives -2 from match and -4 from
  // insert.
  EXPECT_EQ(lumo_ptree_match_addr(pt, other, &v), -1);
  EXPECT_EQ(lumo_ptree_match_addr(nullptr, other, &v), -2);
  EXPECT_EQ(lumo_ptree_insert(nullptr, other, 8, 1), -4);
  lumo_ptree_release(pt);
}

}  // namespace
