// Random bytes and capture lengths through the header parser: every read
// must stay inside the captured bytes, every offset handed out too.
#include "pkz.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void check_layer(const parsed_layer &l, uint32_t caplen) {
  if (l.l3_offset > caplen || l.l4_offset > caplen || l.payload_offset > caplen)
    abort();
  if (l.ip_version == 6 && (l.ipv6_src_offset + 16u > caplen || l.ipv6_dst_offset + 16u > caplen))
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  // First byte: tunnel parsing on (one-way, so set for the rest of the run)
  // and how much of the frame counts as captured.
  if (data[0] & 0x80)
    enable_tunnel_parsing();
  const uint8_t *frame = data + 1;
  size_t len = size - 1;
  uint32_t caplen = (data[0] & 0x40) ? (uint32_t)(len * (data[0] & 0x3f) / 63) : (uint32_t)len;
  // A copy of exactly caplen bytes so any read past it is caught.
  std::vector<uint8_t> copy(frame, frame + caplen);
  parsed_packet pkt;
  int code = parse_packet_headers(caplen, copy.data(), &pkt);
  if (code < 1 || code > 7)
    abort();
  check_layer(pkt.outer, caplen);
  check_layer(pkt.inner, caplen);
  // The view BPF gets of the frame: never longer than it, read inside it.
  std::vector<uint8_t> stripped(caplen);
  uint32_t removed = 0;
  const uint32_t n = pkz_strip_tags(copy.data(), caplen, stripped.data(), &removed);
  if (n > caplen || (n && n + removed != caplen) || (!n && removed))
    abort();
  return 0;
}
