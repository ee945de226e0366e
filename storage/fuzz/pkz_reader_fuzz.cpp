// Damaged stored pcap files read without an index: every record handed out
// lies within the file, and the walk ends.
#include "pkz.h"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static char path[64];
  if (!path[0])
    snprintf(path, sizeof path, "/tmp/pkz_reader_fuzz_%d.pcap", (int)getpid());
  FILE *f = fopen(path, "wb");
  if (!f)
    return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  static pkz_stored_file file;
  file = pkz_stored_file{};
  file.fd = -1;
  if (pkz_file_set_path(&file, path) != 0 || pkz_file_check(&file) != 0 || pkz_file_open(&file) != 0)
    return 0;
  pkz_packet_ref ref;
  uint64_t sum = 0;
  while (pkz_file_next_match(&file, nullptr, 0, UINT64_MAX, nullptr, &ref) == 1) {
    for (uint32_t i = 0; i < ref.caplen; i++) sum += ref.data[i];
    sum += ref.record[0];
  }
  asm volatile("" : : "r"(sum));  // the bytes were read
  pkz_file_damage_text(&file);
  pkz_file_close(&file);
  return 0;
}
