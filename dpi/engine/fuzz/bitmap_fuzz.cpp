// Serialized bitmaps may come from files or peers: a crafted or truncated
// buffer must give null or a sound bitmap, never a read past its end.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "lumo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lumo_bitmap64 *b = lumo_bitmap64_deserialize(data, size);
  if (!b) return 0;
  uint64_t n = lumo_bitmap64_cardinality(b), seen = 0, v;
  lumo_bitmap64_iterator *it = lumo_bitmap64_iterator_new(b);
  while (seen <= n && lumo_bitmap64_iterator_next(it, &v)) {
    lumo_bitmap64_isset(b, v);
    seen++;
  }
  lumo_bitmap64_iterator_free(it);
  uint8_t *out = nullptr;
  size_t len = lumo_bitmap64_serialize(b, &out);
  lumo_bitmap64 *again = lumo_bitmap64_deserialize(out, len);
  lumo_free(out);
  lumo_bitmap64 *both = lumo_bitmap64_and(b, again), *either = lumo_bitmap64_or(b, again);
  lumo_bitmap64_xor_inplace(either, both);
  lumo_bitmap64_optimize(b);
  for (auto *x : {b, again, both, either}) lumo_bitmap64_free(x);
  return 0;
}
