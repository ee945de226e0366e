// Unbalanced ordered search tree of caller keys (the module's default-port
// trees). Nodes come from the library's allocator; keys stay the caller's.
#include "lumo_private.h"

namespace {

void walk(const lumo_tree_node *n, lumo_tree_visitor visitor, int depth, void *user) {
  if (!n->left && !n->right) {
    visitor(n, 3, depth, user);
    return;
  }
  visitor(n, 0, depth, user);
  if (n->left) walk(n->left, visitor, depth + 1, user);
  visitor(n, 1, depth, user);
  if (n->right) walk(n->right, visitor, depth + 1, user);
  visitor(n, 2, depth, user);
}

}  // namespace

extern "C" {

LUMO_API void *lumo_tree_insert(void *key, lumo_tree_node **root, lumo_tree_compare compare) {
  if (!root) return nullptr;
  lumo_tree_node **link = root;
  while (*link) {
    int r = compare(key, (*link)->key);
    if (r == 0) return (*link)->key;
    link = r < 0 ? &(*link)->left : &(*link)->right;
  }
  auto *n = static_cast<lumo_tree_node *>(lumo_calloc(1, sizeof(lumo_tree_node)));
  if (!n) return nullptr;
  n->key = key;
  *link = n;
  return key;
}

LUMO_API lumo_tree_node *lumo_tree_find(const void *key, lumo_tree_node *const *root, lumo_tree_compare compare) {
  if (!root) return nullptr;
  lumo_tree_node *n = *root;
  while (n) {
    int r = compare(key, n->key);
    if (r == 0) return n;
    n = r < 0 ? n->left : n->right;
  }
  return nullptr;
}

LUMO_API void *lumo_tree_delete(const void *key, lumo_tree_node **root, lumo_tree_compare compare) {
  if (!root || !*root) return nullptr;
  lumo_tree_node **link = root;
  while (*link) {
    int r = compare(key, (*link)->key);
    if (r == 0) break;
    link = r < 0 ? &(*link)->left : &(*link)->right;
  }
  lumo_tree_node *n = *link;
  if (!n) return nullptr;
  void *found = n->key;
  lumo_tree_node *replacement;
  if (!n->left) {
    replacement = n->right;
  } else if (!n->right) {
    replacement = n->left;
  } else if (!n->right->left) {
    replacement = n->right;
    replacement->left = n->left;
  } else {
    lumo_tree_node *parent = n->right, *m = parent->left;
    while (m->left) {
      parent = m;
      m = m->left;
    }
    parent->left = m->right;
    m->left = n->left;
    m->right = n->right;
    replacement = m;
  }
  *link = replacement;
  lumo_free(n);
  return found;
}

LUMO_API void lumo_tree_walk(const lumo_tree_node *root, lumo_tree_visitor visitor, void *user) {
  if (root && visitor) walk(root, visitor, 0, user);
}

// Iterative, since trees filled in key order degenerate into long chains: a
// node with a left child is rotated right until the leftmost node has none,
// which is then freed.
LUMO_API void lumo_tree_destroy(lumo_tree_node *root, void (*free_key)(void *key)) {
  while (root) {
    if (root->left) {
      lumo_tree_node *l = root->left;
      root->left = l->right;
      l->right = root;
      root = l;
      continue;
    }
    lumo_tree_node *next = root->right;
    if (free_key) free_key(root->key);
    lumo_free(root);
    root = next;
  }
}

}  // extern "C"
