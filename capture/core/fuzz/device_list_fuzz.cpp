// Device-list texts come from command lines and configuration files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "orbix.h"

// Runs both parsers on the bytes as text, where an embedded NUL ends the text early. Printing goes
// to /dev/null, and any stored name over 15 characters traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  orbix_device_list *list = orbix_parse_device_list(text.c_str());
  if (list) {
    FILE *null = fopen("/dev/null", "w");
    orbix_print_device_list(list, null);
    if (null) fclose(null);
    for (orbix_device_elem *e = list->elems; e; e = e->next)
      if (std::string(e->name).size() > 15) __builtin_trap();
    orbix_free_device_list(list);
  }
  orbix_parse_channel_list(text.c_str());
  return 0;
}
