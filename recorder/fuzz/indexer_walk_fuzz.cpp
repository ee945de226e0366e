// Capture-buffer bytes of any shape through the record walks of the indexer
// and the writer (time range, index, pkz image): no read past the buffer's
// data, whatever the captured lengths and the last record offset say.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "writer.h"

namespace {

capture_instance *instance() {
  static capture_instance *inst = [] {
    trace_log_set_level(-1);
    settings_reset();
    settings.indexing = true;
    settings.pcap_compression = true;
    settings.snaplen = 1536;
    settings.buffer_len = 2 * MIB;
    settings.compressed_len = (settings.buffer_len / MIB) * 8 + 1048648;
    pkz_index_layout_init(&settings.index_layout, 0, PKZ_LAYER_OUTER, settings.buffer_len, 0);
    auto *i = new capture_instance();
    i->interface_text = const_cast<char *>("fuzz");
    capture_buffer &b = i->buffers[0];
    if (pkz_index_builder_init(&b.index, &settings.index_layout, nullptr, 0) == 0) b.index_ready = true;
    return i;
  }();
  return inst;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 || size - 8 > settings.buffer_len) return 0;
  capture_instance *inst = instance();
  capture_buffer &b = inst->buffers[0];
  if (!b.index_ready) return 0;
  uint64_t last;
  memcpy(&last, data, 8);
  size_t len = size - 8;
  /* The image area in front and the data exactly as long as the input, so
   * that any read past it is caught. */
  auto *mem = static_cast<uint8_t *>(malloc(settings.compressed_len + len + 1));
  if (!mem) return 0;
  b.compressed = mem;
  b.data = mem + settings.compressed_len;
  memcpy(b.data, data + 8, len);
  b.dump_len = len;
  b.dump_packets = 0;
  b.last_record_offset = last;
  compute_buffer_times(inst, &b);
  index_buffer(inst, &b, 0, true);
  b.dump_packets = pkz_index_packet_count(&b.index);
  finalize_buffer_index(&b);
  compress_buffer(inst, &b);
  free(mem);
  return 0;
}
