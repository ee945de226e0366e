// Every packet hash over arbitrary bytes: nothing read past the packet, no
// endless walk of tunnel or extension headers.
#include <cstring>
#include <vector>

#include "dx_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65535) size = 65535;
  static std::vector<uint8_t> slot;
  // The packet ends exactly where the buffer does, so an over-read shows.
  slot.assign(ORBIX_DX_HEADROOM + size, 0);
  memcpy(slot.data() + ORBIX_DX_HEADROOM, data, size);
  alignas(64) uint8_t record[64] = {};
  orbix_dx_buffer_entry table = {0, slot.data()};
  orbix_dx_queue q = {};
  q.buffers = &table;
  q.handle_table = record;
  q.handle_record_size = 64;
  auto *r = (orbix_dx_handle_record *)record;
  r->data_offset = ORBIX_DX_HEADROOM;
  r->handle.len = (uint16_t)size;
  uint32_t kind;
  orbix_dx_hash_ip(&r->handle, &q);
  orbix_dx_hash_5tuple(&r->handle, &q);
  orbix_dx_hash_tunnel(&r->handle, &q, &kind);
  orbix_dx_hash_gre_inner(&r->handle, &q);
  orbix_dx_builtin_ip_hash(&r->handle, &q, (void *)(uintptr_t)7);
  return 0;
}
