// Any file, pcap or pkz, damaged anyhow: what it states and the walk over
// its records stay within bounds.
#include "pkz.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static char path[64];
  if (!path[0])
    snprintf(path, sizeof path, "/tmp/stored_file_fuzz_%d", (int)getpid());
  FILE *f = fopen(path, "wb");
  if (!f)
    return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  pkz_record_walk w;
  pkz_walk_records(fd, nullptr, nullptr, &w);
  pkz_stored_facts facts;
  pkz_stored_facts_fd(fd, nullptr, PKZ_FACTS_FIRST_RECORD, &facts);
  if (pkz_stream *s = pkz_stream_open_fd(fd, PKZ_STREAM_RANDOM | PKZ_STREAM_SALVAGE | PKZ_STREAM_PREFIX)) {
    static uint8_t out[1 << 16];
    pkz_stream_copy(s, 24 + size % 4096, out, sizeof out);
    pkz_stream_nonzero_after(s, 24);
    pkz_stream_close(s);
  }
  close(fd);
  return 0;
}
