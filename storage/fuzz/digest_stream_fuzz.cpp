// The piecewise digest decoder must never take a block libsnappy refuses,
// and must hand out exactly what libsnappy decodes when it takes one.
#include "digest_stream.h"

#include <snappy.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint32_t digest_size = 1 + data[0] % 64;
  const char *block = reinterpret_cast<const char *>(data + 1);
  const size_t len = size - 1;
  size_t announced = 0;
  if (!snappy::GetUncompressedLength(block, len, &announced) || announced > (1u << 24)) return 0;
  if (announced % digest_size) digest_size = 1;
  std::string whole(announced, '\0');
  const bool ok = snappy::RawUncompress(block, len, whole.data());
  std::string got;
  const int r = pkz_digest_stream::each_run(
      data + 1, len, announced, digest_size,
      [&](const uint8_t *d, uint64_t n) { got.append(reinterpret_cast<const char *>(d), n * digest_size); });
  if (r == 0 && (!ok || got != whole)) std::abort();
  return 0;
}
