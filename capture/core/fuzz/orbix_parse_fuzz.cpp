// Fuzz target: the packet parser, printer and trailer readers on arbitrary
// frames. The input is copied to a buffer of exactly its size so any read
// past the captured length is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "orbix.h"
#include "orbix_ext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 70000) return 0;
  std::vector<u_char> frame(data, data + size);
  orbix_pkthdr h;
  memset(&h, 0, sizeof h);
  h.caplen = h.len = (uint32_t)size;
  orbix_parse_pkt(frame.data(), &h, 6, 0, 1);
  char line[1024];
  orbix_print_parsed_pkt(line, sizeof line, frame.data(), &h);
  for (auto apply : {orbix_apply_metawatch_ts, orbix_apply_ixia_ts, orbix_apply_arista_ts}) {
    orbix_pkthdr t;
    memset(&t, 0, sizeof t);
    t.caplen = t.len = (uint32_t)size;
    apply(frame.data(), &t);
  }
  return 0;
}
