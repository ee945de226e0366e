// Damaged pkz files must be refused or read within bounds, in both modes.
#include "pkz.h"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static char path[64];
  if (!path[0])
    snprintf(path, sizeof path, "/tmp/pkz_stream_fuzz_%d.pkz", (int)getpid());
  FILE *f = fopen(path, "wb");
  if (!f)
    return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  if (pkz_stream *s = pkz_stream_open(path, PKZ_STREAM_RANDOM)) {
    const uint8_t *record, *bytes;
    // Probes offsets from 24 in steps of 97, up to total_length + 24 and at most 64 KiB past 24,
    // so each input costs bounded work.
    for (uint64_t off = 24; off < s->total_length + 24 && off < 24 + (1u << 16); off += 97)
      pkz_read_at(s, off, &record, &bytes);
    pkz_stream_close(s);
  }
  // Salvage mode, stepping 89, so offsets other than those of the first pass are met.
  if (pkz_stream *s = pkz_stream_open(path, PKZ_STREAM_RANDOM | PKZ_STREAM_SALVAGE)) {
    const uint8_t *record, *bytes;
    for (uint64_t off = 24; off < s->total_length + 24 && off < 24 + (1u << 16); off += 89)
      pkz_read_at(s, off, &record, &bytes);
    pkz_stream_close(s);
  }
  if (pkz_stream *s = pkz_stream_open(path, PKZ_STREAM_CHUNKS)) {
    // Static, so the 1 MiB buffer stays off the stack; a negative return ends the loop.
    static uint8_t buffer[1 << 20];
    while (pkz_stream_read_chunk(s, buffer, sizeof buffer) >= 0) {
    }
    pkz_stream_close(s);
  }
  return 0;
}
