// State file bytes of any shape through the reader of the numbered ring's
// state: no read past the bytes given, and every state it accepts, written
// as the writer writes it, reads back to the same numbers and form.
#include <cstdint>
#include <cstdlib>

#include "writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  uint32_t file, dir, file2, dir2;
  state_form form, form2;
  if (!parse_state_line(text, size, &file, &dir, &form)) return 0;
  char line[48];
  const int n = format_state_line(file, dir, form, line, sizeof(line));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(line)) abort();
  if (!parse_state_line(line, static_cast<size_t>(n), &file2, &dir2, &form2) || file2 != file || dir2 != dir ||
      form2 != form)
    abort();
  return 0;
}
