// Header rewriting over arbitrary frames: the first bytes choose the
// rewrite values, the rest is the frame, copied into a buffer of exactly
// its length.
#include "replik.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 21) return 0;
  replik::rewrite_values v;
  v.set_src_mac = data[0] & 1;
  v.set_dst_mac = data[0] & 2;
  std::memcpy(v.src_mac, data + 1, 6);
  std::memcpy(v.dst_mac, data + 7, 6);
  if (data[0] & 4) std::memcpy(&v.src_ip, data + 13, 4);
  if (data[0] & 8) std::memcpy(&v.dst_ip, data + 17, 4);
  if (data[0] & 16) v.src_port = uint16_t(data[13] | data[14] << 8);
  if (data[0] & 32) v.dst_port = uint16_t(data[15] | data[16] << 8);
  std::vector<uint8_t> frame(data + 21, data + size);
  const uint32_t span = replik::reforge_span(uint32_t(frame.size()), frame.data());
  if (span > frame.size()) __builtin_trap();
  std::vector<uint8_t> before = frame;
  replik::reforge_packet(uint32_t(frame.size()), frame.data(), v);
  // Nothing past the span may change.
  if (std::memcmp(frame.data() + span, before.data() + span, frame.size() - span) != 0) __builtin_trap();
  return 0;
}
