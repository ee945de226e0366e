// Fuzz target: the flow table on arbitrary frames. The first input byte
// picks the table flags and the capture cut; the frame is copied to a
// buffer of exactly its captured size so any read past it is caught.
// One table lives across inputs, so flows, fragments and expiry build up.
#include <cstdint>
#include <cstring>
#include <vector>

#include "orbix.h"

namespace {

orbix_hx_table *table(uint8_t sel) {
  static orbix_hx_table *tables[2];
  orbix_hx_table *&t = tables[sel & 1];
  if (!t) {
    uint32_t flags = (sel & 1) ? ORBIX_HX_FLAG_TUNNELS | ORBIX_HX_FLAG_USE_MAC : 0;
    t = orbix_hx_create_table(flags, 256, 5, 20, 8);
    orbix_hx_set_flow_slice_timeout(t, 3);
  }
  return t;
}

uint64_t clock_second = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t sel = data[0], step = data[1];
  std::vector<uint8_t> frame(data + 2, data + size);
  frame.shrink_to_fit();
  orbix_pkthdr h;
  memset(&h, 0, sizeof(h));
  clock_second += step & 3;
  h.ts.tv_sec = clock_second;
  h.caplen = static_cast<uint32_t>(frame.size());
  h.len = h.caplen + ((sel >> 1) & 7) * 100;
  orbix_hx_ext_info ext{};
  if (sel & 0x80) ext.hash = step * 0x01000193u;
  orbix_hx_process(table(sel), frame.empty() ? nullptr : frame.data(), &h, &ext);
  if ((step & 0xf0) == 0xf0) orbix_hx_flush(table(sel));
  return 0;
}
