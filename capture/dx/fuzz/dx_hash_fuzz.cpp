// Every packet hash over arbitrary bytes: nothing read past the packet, no
// endless walk of tunnel or extension headers.
#include <cstring>
#include <memory>

#include "dx_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65535) size = 65535;
  // The packet ends exactly where the allocation does, so an over-read shows.
  std::unique_ptr<uint8_t[]> slot(new uint8_t[ORBIX_DX_HEADROOM + size]);
  memcpy(slot.get() + ORBIX_DX_HEADROOM, data, size);
  static orbix_dx_local_packet p;
  p.init(slot.get());
  orbix_dx_packet_handle *h = p.handle();
  h->len = (uint16_t)size;
  orbix_dx_queue *q = &p.queue;
  uint32_t kind;
  orbix_dx_hash_ip(h, q);
  orbix_dx_hash_5tuple(h, q);
  orbix_dx_hash_tunnel(h, q, &kind);
  orbix_dx_hash_gre_inner(h, q);
  orbix_dx_builtin_ip_hash(h, q, (void *)(uintptr_t)7);
  return 0;
}
