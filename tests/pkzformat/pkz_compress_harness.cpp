// Test-only: writes a classic pcap file as pkz through pkz_compress_image,
// with the least and greatest record time in its header as the recorder
// states them. Usage: pkz_compress_harness IN.pcap OUT.pkz
#include "pkz.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

// Reads four unaligned bytes and reverses them when the file's byte order differs from the host's.
static uint32_t get32(const uint8_t *p, bool swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN.pcap OUT.pkz\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary | std::ios::ate);
  std::vector<uint8_t> pcap(f ? size_t(f.tellg()) : 0);
  f.seekg(0);
  f.read(reinterpret_cast<char *>(pcap.data()), std::streamsize(pcap.size()));
  // A file that cannot be opened leaves the vector empty and is reported here like a short one.
  if (pcap.size() < 24) {
    std::fprintf(stderr, "%s: not a pcap\n", argv[1]);
    return 1;
  }
  const uint32_t magic = get32(pcap.data(), false);
  // The byte-swapped microsecond and nanosecond magics set swap; both nanosecond magics set nano.
  const bool swap = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
  const bool nano = magic == PCAP_MAGIC_NSEC || magic == 0x4d3cb2a1;
  pkz_time_range range;
  pkz_time_range_reset(&range);
  // Walks the 16-byte record headers after the 24-byte file header, reading seconds, fraction and
  // captured length, and stops when under 16 bytes remain; microsecond fractions become
  // nanoseconds, so 250000 gives 250000000.
  for (uint64_t off = 24; off + 16 <= pcap.size();) {
    const uint32_t sec = get32(&pcap[off], swap), frac = get32(&pcap[off + 4], swap);
    const uint32_t caplen = get32(&pcap[off + 8], swap);
    pkz_time_range_note(&range, sec, nano ? frac : frac * 1000);
    off += 16ull + caplen;
  }
  uint32_t least_sec, least_ns, greatest_sec, greatest_ns;
  pkz_time_range_fields(&range, &least_sec, &least_ns, &greatest_sec, &greatest_ns);
  // The output gets pkz_max_image_length bytes; a negative result is printed as the error.
  std::vector<uint8_t> out(pkz_max_image_length(pcap.size()));
  const int64_t n = pkz_compress_image(pcap.data(), pcap.size(), least_sec, least_ns, greatest_sec, greatest_ns,
                                       out.data(), out.size());
  if (n < 0) {
    std::fprintf(stderr, "pkz_compress_image: %lld\n", (long long)n);
    return 1;
  }
  FILE *o = std::fopen(argv[2], "wb");
  if (!o || std::fwrite(out.data(), size_t(n), 1, o) != 1 || std::fclose(o) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
