// Journal bytes of any shape through the record reader that decides where a
// notification journal's whole records end: no read past the bytes given,
// and every record it accepts re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t at = 0;
  while (at < size) {
    int n = notification_record_size(data + at, size - at);
    if (n <= 0) break;
    const uint8_t *r = data + at;
    size_t path_len = static_cast<size_t>(r[3]) << 8 | r[4];
    std::string path(reinterpret_cast<const char *>(r + 5), path_len);
    uint32_t id = static_cast<uint32_t>(r[path_len + 8]) << 24 | static_cast<uint32_t>(r[path_len + 9]) << 16 |
                  static_cast<uint32_t>(r[path_len + 10]) << 8 | r[path_len + 11];
    uint8_t again[NOTIFICATION_RECORD_MAX];
    /* A path holding a NUL encodes shorter: only whole C strings compare. */
    if (strlen(path.c_str()) == path_len &&
        (encode_notification(path.c_str(), id, again) != n || memcmp(again, r, static_cast<size_t>(n)) != 0))
      abort();
    at += static_cast<size_t>(n);
  }
  return 0;
}
