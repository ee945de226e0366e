// Random packets and capture lengths against rule blocks of common filters
// (byte matches at every header kind included): no read past the capture.
#include "pkz.h"
#include "tressel.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Offsets such as ip[200] and sctp[250] lie past most fuzzed frames, so each match must check the
// capture length before it reads.
const char *const kFilters[] = {
    "host 10.0.0.1",
    "src net 10.0.0.0/8 and dst port 80",
    "ip6 host 2001:db8::1 or portrange 1000-2000",
    "tcp[13] & 2 = 2",
    "udp[7] = 1 and ip[200] > 3",
    "icmp[0] = 8 or sctp[250] != 0",
    "ip6[60] >= 1 or ether[70] <= 9",
    "vlan 100 and not host 1.2.3.4",
    "ether host 02:00:00:00:00:01 and (port 53 or port 2152)",
};
constexpr size_t kCount = sizeof kFilters / sizeof kFilters[0];
// Entry i holds the rules for kFilters[i], or nullptr when that text did not parse.
std::vector<tressel_rule_blocks *> blocks;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Set before any input runs, so every run parses tunnel headers.
  enable_tunnel_parsing();
  for (const char *text : kFilters) {
    tressel_tree *tree = tressel_parse(text, nullptr);
    blocks.push_back(tree ? tressel_generate_optimized_rules(tree) : nullptr);
    if (tree)
      tressel_free(tree);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  tressel_rule_blocks *rules = blocks[data[0] % kCount];
  const uint8_t *frame = data + 2;
  size_t len = size - 2;
  // The second byte scales the captured share of the frame: with 100 frame bytes, 255 keeps all
  // 100, 128 keeps 50 and 0 keeps none.
  uint32_t caplen = (uint32_t)(len * data[1] / 255);
  // Exactly caplen bytes, so any read past the capture leaves the buffer.
  std::vector<uint8_t> copy(frame, frame + caplen);
  parsed_packet pkt;
  parse_packet_headers(caplen, copy.data(), &pkt);
  int verdict = fast_filter_match(copy.data(), &pkt, rules, caplen);
  if (verdict != 0 && verdict != 1)
    abort();
  return 0;
}
