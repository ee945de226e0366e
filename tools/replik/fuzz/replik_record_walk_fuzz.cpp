// The sender's record walk over an arbitrary file laid into the chunk ring
// as the reader lays it: 16 KiB chunks, the smallest ring, the input copied
// chunk after chunk and marked as cached. Every record handed out must lie
// inside the ring's memory.
#include "record_walk.h"
#include "replik.h"

#include <cstring>
#include <new>

using namespace replik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (trace_log_set_level(-1), true);
  (void)quiet;
  g_run.~run_state();
  new (&g_run) run_state();
  settings s;
  s.chunk_len = 16384;
  s.buffer_len = 1;
  if (!allocate_buffer(s, g_run)) return 0;
  const uint64_t ring = uint64_t(g_run.num_chunks) * g_run.chunk_len;
  if (size > ring) size = size_t(ring);
  std::memcpy(g_run.buffer, data, size);
  uint32_t used = 0;
  uint64_t off = 0;
  do {
    chunk_desc &d = g_run.chunks[used++];
    d.length = uint32_t(size - off < g_run.chunk_len ? size - off : g_run.chunk_len);
    d.start_of_file = off == 0;
    d.file_offset = off;
    off += g_run.chunk_len;
  } while (off < size);
  g_run.cached_chunks.store(used);
  g_run.fully_cached.store(true);
  std::vector<std::string> files;
  record_walker walk(g_run, files, true);
  walk_item item;
  const uint8_t *end = g_run.buffer + ring + g_run.spare_len;
  int starts = 0;
  for (int steps = 0; steps < 100000; steps++) {
    const walk_event ev = walk.next(item);
    if (ev == walk_event::failed || ev == walk_event::stopped) break;
    if (ev == walk_event::file_start && ++starts == 2) break;
    if (ev == walk_event::record && (item.record < g_run.buffer || item.data + item.caplen > end)) __builtin_trap();
  }
  free_buffer(g_run);
  return 0;
}
