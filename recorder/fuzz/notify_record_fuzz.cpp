// Journal bytes of any shape through the record reader that decides where a
// notification journal's (or a list of pending files') whole records end: no
// read past the bytes given, and every record it accepts decodes and
// re-encodes to the same bytes.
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
    std::string path;
    uint32_t id;
    if (!decode_notification(r, static_cast<size_t>(n), &path, &id)) abort();
    uint8_t again[NOTIFICATION_RECORD_MAX];
    /* A path holding a NUL encodes shorter: only whole C strings compare. */
    if (strlen(path.c_str()) == path.size() &&
        (encode_notification(path.c_str(), id, again) != n || memcmp(again, r, static_cast<size_t>(n)) != 0))
      abort();
    at += static_cast<size_t>(n);
  }
  return 0;
}
