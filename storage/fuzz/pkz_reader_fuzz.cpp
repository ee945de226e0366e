// Damaged stored pcap files read without an index: every record handed out
// lies within the file, and the walk ends.
#include "pkz.h"

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A name of its own: a fixed one in /tmp could be a link planted there.
  static char path[] = "/tmp/pkz_reader_fuzz.XXXXXX";
  static int fd = -1;
  if (fd < 0 && (fd = mkstemp(path)) < 0)
    return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    return 0;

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
