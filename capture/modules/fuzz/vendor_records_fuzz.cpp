// What an adapter hands the vendor modules, as arbitrary bytes: chunks and
// segments of pcap records walked to their end, and Napatech descriptors
// decoded. Nothing may be read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orbix_modules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that reading past the end is caught.
  std::vector<uint8_t> seg(data, data + size);
  uint32_t off = 0, caplen = 0, n = 0;
  while (const uint8_t *rec = orbix_mod_pcap_record(seg.data(), (uint32_t)seg.size(), &off, &caplen)) {
    volatile uint8_t sink = caplen ? rec[16 + caplen - 1] : rec[15];
    (void)sink;
    if (++n > size) __builtin_trap();  // the walk always moves forward
  }
  if (size >= 24) {
    orbix_nt_ts_state ts = {};
    uint32_t stored, wire, hash;
    for (uint32_t type : {0u, 1u, 2u, 6u, 9u}) {
      std::vector<uint8_t> desc(data, data + 24);  // both forms end their fields at byte 18
      orbix_mod_nt_decode(&ts, desc.data(), type, &stored, &wire, &hash);
    }
  }
  if (size >= 16) orbix_mod_fbcard_chunk_header_len(seg.data());
  return 0;
}
