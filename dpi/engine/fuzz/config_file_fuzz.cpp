// Configuration files are user input: any bytes must be applied line by line
// or refused with a code, including files that name other files.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_file.h"
#include "lumo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One module, never finalised, so every input can still set knobs; the
  // loader reports bad lines on standard output.
  static lumo_detection_module *m = [] {
    if (!freopen("/dev/null", "w", stdout)) return static_cast<lumo_detection_module *>(nullptr);
    return lumo_init_detection_module(nullptr);
  }();
  if (!m) return 0;
  FuzzFile file(data, size);
  if (!file.path()) return 0;
  lumo_set_config(m, nullptr, "filename.config", file.path());
  if (FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r")) {
    lumo_load_config_file(m, in);
    fclose(in);
  }
  char buf[32];
  lumo_config_get(m, nullptr, "log.level", buf, sizeof(buf));
  lumo_config_get(m, "tls", "certificate_expiration_threshold", buf, sizeof(buf));
  return 0;
}
