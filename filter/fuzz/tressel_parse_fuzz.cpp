// Any byte string must give a tree or null, never a crash, leak or stray read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tressel.h"

static int fake_l7(const char *name) { return name[0] == 'x' ? -1 : (int)strlen(name); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  if (!text) return 0;
  memcpy(text, data, size);
  text[size] = 0;
  tressel_tree *tree = tressel_parse(text, (size & 1) ? fake_l7 : nullptr);
  if (tree) {
    // Exercise what the users do with a tree: match, rules, blocks, texts.
    tressel_pkt_info pkt;
    memset(&pkt, 0, sizeof pkt);
    pkt.outer.eth_type = 0x0800;
    tressel_match(tree, &pkt);
    pkt.unknown = TRESSEL_UNKNOWN_MAC | TRESSEL_UNKNOWN_TAGS | TRESSEL_UNKNOWN_BYTES;
    pkt.outer.unknown = (uint8_t)size;
    const int r = tressel_match_partial(tree, &pkt, nullptr);
    if (r < TRESSEL_NO_MATCH || r > TRESSEL_UNDECIDED) abort();
    tressel_tree *copy = tressel_tree_copy(tree);
    tressel_free(copy);
    tressel_rule *rules = tressel_generate_rules(tree);
    if (rules) {
      char buf[512];
      tressel_rules_to_fiberblaze(rules, buf, sizeof buf);
      tressel_rule_to_ntpl(1, 0, nullptr, buf, sizeof buf, rules, nullptr);
      tressel_rules_free(rules);
    }
    tressel_rule_blocks_free(tressel_generate_optimized_rules(tree));
    tressel_free(tree);
  }
  free(text);
  return 0;
}
