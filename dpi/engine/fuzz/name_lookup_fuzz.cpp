// Protocol names come from users' filter expressions and rule files: any
// bytes must resolve to an id or 0 without reading past the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lumo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static lumo_detection_module *m = [] {
    lumo_detection_module *mod = lumo_init_detection_module(nullptr);
    lumo_finalize_initialization(mod);
    return mod;
  }();
  std::string name(reinterpret_cast<const char *>(data), size);
  uint32_t pair = lumo_get_proto_pair_by_name(m, name.c_str());
  char buf[40];
  lumo_protocol2name(m, lumo_protocol_pair{static_cast<uint16_t>(pair & 0xffff), static_cast<uint16_t>(pair >> 16)},
                     buf, sizeof(buf));
  lumo_get_proto_by_name(m, name.c_str());
  if (size >= 4) lumo_category_get_name(m, data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
  return 0;
}
