// URLs, host names and payload bytes reach these checks straight from the
// wire: any bytes must give an answer without reading past them or leaking.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lumo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The module is built and finalised once and shared by every input.
  static lumo_detection_module *m = [] {
    lumo_detection_module *mod = lumo_init_detection_module(nullptr);
    lumo_finalize_initialization(mod);
    return mod;
  }();
  // One flow is reused across inputs; the release and the risk reset below keep one input's
  // results from reaching the next.
  static lumo_flow_struct *flow =
      static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
  // An empty input has no selector byte.
  if (size == 0) return 0;
  // The first byte picks the check by which % 6 and its bits become flags and lengths: for 0xC4,
  // 196 % 6 = 4 selects case 4, with which >> 3 = 24 and which >> 4 = 12.
  const uint8_t which = data[0];
  data++;
  size--;
  // The string adds a terminating NUL for the checks that take C strings; the byte-level checks
  // read data and size directly.
  const std::string text(reinterpret_cast<const char *>(data), size);
  lumo_flow_release_data(flow);
  flow->risk = 0;
  switch (which % 6) {
    case 0:
      lumo_validate_url(m, flow, text.c_str());
      break;
    case 1:
      // Bits 0x80 and 0x40 of the selector set the two flag arguments, so all four combinations
      // are reached.
      lumo_check_dga_name(m, flow, text.c_str(), which & 0x80, which & 0x40, 0);
      lumo_check_dga_url_path(m, flow, text.c_str());
      break;
    case 2: {
      lumo_ber_element e;
      int32_t v;
      lumo_ber_decode_element(data, size, &e);
      lumo_ber_decode_integer(data, size, &v);
      uint32_t used;
      lumo_ber_decode_length(data, size, &used);
      break;
    }
    case 3: {
      size_t n;
      lumo_free(lumo_base64_decode(data, size, &n));
      // Hex decoding gets the same bytes through the string copy, with the same length.
      lumo_free(lumo_hex_decode(text.data(), size, &n));
      break;
    }
    case 4: {
      char out[64];
      lumo_find_readable_string(data, size, which >> 3, out, sizeof(out));
      lumo_extract_printable(out, sizeof(out), which >> 4, data, size);
      char utf8[256];
      lumo_latin1_to_utf8(data, size, utf8, sizeof(utf8));
      break;
    }
    default: {
      lumo_protocol_match out;
      lumo_match_host_subprotocol(m, flow, text.data(), static_cast<uint32_t>(size), &out, 91, 0);
      break;
    }
  }
  return 0;
}
