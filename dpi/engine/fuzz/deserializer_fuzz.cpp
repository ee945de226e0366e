// TLV buffers come from the network (exported flow records): any bytes must
// be walked, read and re-encoded without reading outside the buffer.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "lumo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lumo_deserializer d;
  // The size is narrowed to 32 bits for the deserializer; a non-zero return means the buffer was
  // refused, so nothing is walked or encoded.
  if (lumo_init_deserializer(&d, data, static_cast<uint32_t>(size)) != 0) return 0;
  lumo_serializer tlv;
  if (lumo_init_serializer(&tlv, LUMO_FORMAT_TLV) != 0) return 0;
  // The walk stops at 4096 items, so an input whose items keep advancing still finishes in bounded
  // time.
  for (int items = 0; items < 4096; items++) {
    lumo_serialization_type kt;
    if (lumo_deserializer_get_item_type(&d, &kt) == LUMO_SER_NONE) break;
    uint32_t u32;
    uint64_t u64;
    int32_t i32;
    int64_t i64;
    float f;
    double dbl;
    lumo_string s;
    // Every getter is called on every item whatever its type, and the return values are ignored,
    // so each decoder meets items of the wrong type.
    lumo_deserializer_get_key_uint32(&d, &u32);
    lumo_deserializer_get_key_string(&d, &s);
    lumo_deserializer_get_uint32(&d, &u32);
    lumo_deserializer_get_uint64(&d, &u64);
    lumo_deserializer_get_int32(&d, &i32);
    lumo_deserializer_get_int64(&d, &i64);
    lumo_deserializer_get_float(&d, &f);
    lumo_deserializer_get_double(&d, &dbl);
    lumo_deserializer_get_string(&d, &s);
    // Each item read is also re-encoded into the TLV serializer.
    lumo_deserializer_clone_item(&d, &tlv);
    if (lumo_deserializer_next(&d) != 0) break;
  }
  lumo_term_serializer(&tlv);
  for (lumo_serialization_format fmt : {LUMO_FORMAT_JSON, LUMO_FORMAT_CSV, LUMO_FORMAT_TLV}) {
    lumo_serializer out;
    if (lumo_init_serializer(&out, fmt) != 0) continue;
    // The first loop left the deserializer past the items it read, so it is started again over the
    // same bytes for each output format.
    lumo_init_deserializer(&d, data, static_cast<uint32_t>(size));
    lumo_deserializer_clone_all(&d, &out);
    uint32_t len;
    // Asks for the encoded output of the whole clone before the serializer is released.
    lumo_serializer_get_buffer(&out, &len);
    lumo_term_serializer(&out);
  }
  return 0;
}
