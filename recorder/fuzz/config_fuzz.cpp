// Configuration files are read as root: any byte sequence must give an
// argument list or a refusal, never a read past a buffer.
#include <cstdint>
#include <cstdio>

#include "recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    trace_log_set_level(-1);
    return true;
  }();
  (void)quiet;
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!f) return 0;
  config_args args{};
  if (read_config_stream("stovik", f, "fuzz", &args) == 0) {
    for (int i = 0; i < args.argc; i++)
      if (!args.argv[i]) __builtin_trap();
    free_config_args(&args);
  }
  fclose(f);
  return 0;
}
