// Segments come from an adapter: any byte sequence must be appended within
// the capture buffers, and every record written must lie inside its buffer.
// The first input byte picks the walk (time window on) or the plain copy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture_buffer.h"

namespace {

constexpr uint32_t kBuffers = 64;
constexpr uint64_t kBufferLen = 128 * 1024;
capture_instance *inst;
std::vector<uint8_t> memory[kBuffers];

void setup() {
  trace_log_set_level(-1);
  settings_reset();
  char *argv[] = {const_cast<char *>("stovik"), const_cast<char *>("-i"), const_cast<char *>("none"),
                  const_cast<char *>("-o/tmp"), const_cast<char *>("--dont-change-user"), nullptr};
  if (recorder_configure(5, argv) >= 0) abort();
  atexit(settings_release); /* the instance record is a mapping the leak checker does not scan */
  inst = instances[0];
  settings.num_buffers = kBuffers;
  settings.buffer_len = kBufferLen;
  settings.max_bytes_per_file = kBufferLen / 2;
  settings.snaplen = 1536;
  build_pcap_header();
  for (uint32_t k = 0; k < kBuffers; k++) {
    memory[k].resize(kBufferLen);
    inst->buffers[k].data = memory[k].data();
  }
}

/* Every buffer filled holds whole records inside its length. */
void check(const capture_buffer &b) {
  if (b.dump_len > kBufferLen) __builtin_trap();
  if (b.last_record_offset && b.last_record_offset + 16 > b.dump_len) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > kBufferLen * (kBuffers / 2)) return 0;
  for (uint32_t k = 0; k < kBuffers; k++) {
    inst->buffers[k].state.store(BUFFER_FREE);
    inst->buffers[k].dump_len = 0;
    inst->buffers[k].dump_packets = 0;
  }
  inst->current_buffer_index = 0;
  start_buffer(inst);
  settings.discard_bad_timestamps = data[0] & 1 ? 0xffffffffu : 0;
  settings.process_clock_sec.store(1000);
  process_segment(inst, data + 1, static_cast<uint32_t>(size - 1));
  for (uint32_t k = 0; k < kBuffers; k++) check(inst->buffers[k]);
  return 0;
}
