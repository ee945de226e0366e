// Writing side of the pkz format: one pcap image in memory to one pkz image.
#include "pkz_file.h"

#include <snappy-sinksource.h>
#include <snappy.h>

#include <cerrno>
#include <cstring>

namespace {

// Returns true when [a, a + alen) and [b, b + blen) share a byte.
bool overlaps(const uint8_t *a, uint64_t alen, const uint8_t *b, uint64_t blen) {
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + blen && pb < pa + alen;
}

// Snappy sink that writes into out[0, capacity) and notes when the block
// would need more. Snappy asks for room per 64 KiB fragment; while the rest
// of the output has that room it compresses straight into it, else into its
// own scratch, and the copy is cut at the bound.
class BoundedSink final : public snappy::Sink {
 public:
  BoundedSink(uint8_t *out, uint64_t capacity) : out_(out), cap_(capacity) {}
  void Append(const char *bytes, size_t n) override {
    if (overflow_ || n > cap_ - len_) {
      overflow_ = true;
      return;
    }
    char *dst = reinterpret_cast<char *>(out_ + len_);
    if (bytes != dst) std::memcpy(dst, bytes, n);
    len_ += n;
  }
  char *GetAppendBuffer(size_t length, char *scratch) override {
    if (!overflow_ && length <= cap_ - len_) return reinterpret_cast<char *>(out_ + len_);
    return scratch;
  }
  uint64_t length() const { return overflow_ ? 0 : len_; }

 private:
  uint8_t *out_;
  uint64_t cap_;
  uint64_t len_ = 0;
  bool overflow_ = false;
};

}  // namespace

extern "C" uint64_t pkz_snappy_compress_bounded(const uint8_t *src, uint64_t length, uint8_t *dst,
                                                uint64_t capacity) {
  if (length > UINT32_MAX) return 0;
  snappy::ByteArraySource source(reinterpret_cast<const char *>(src), length);
  BoundedSink sink(dst, capacity);
  snappy::Compress(&source, &sink);
  return sink.length();
}

extern "C" int64_t pkz_compress_image(const uint8_t *pcap, uint64_t pcap_length, uint32_t first_sec,
                                      uint32_t first_nsec, uint32_t last_sec, uint32_t last_nsec,
                                      uint8_t *out, uint64_t out_capacity) {
  if (!pcap || !out || pcap_length < PCAP_GLOBAL_HEADER_SIZE) {
    errno = EINVAL;
    return -2;
  }
  const uint32_t chunks = pkz_chunk_count(pcap_length);
  // Each chunk must fit the 28-bit length fields; so must the count.
  if (pcap_length - PCAP_GLOBAL_HEADER_SIZE > uint64_t(UINT32_MAX) * PKZ_CHUNK_SIZE) {
    errno = EINVAL;
    return -2;
  }
  const uint64_t need = pkz_max_image_length(pcap_length);
  if (out_capacity < need) {
    errno = ENOSPC;
    return -6;
  }
  // In place: the image may run over pcap bytes already compressed, never
  // over the chunk being read. Writing starts PKZ_INPLACE_GAP before the
  // pcap, and no chunk's output grows past its own length, so the write
  // position stays at least the header's room behind the read position.
  const bool in_place = overlaps(out, out_capacity, pcap, pcap_length);
  if (in_place && !(reinterpret_cast<uintptr_t>(out) + PKZ_INPLACE_GAP(chunks) <=
                    reinterpret_cast<uintptr_t>(pcap))) {
    errno = EINVAL;
    return -2;
  }

  pkz_file_header h;
  h.magic = PKZ_MAGIC;
  h.version = PKZ_VERSION;
  std::memcpy(h.pcap_header, pcap, PCAP_GLOBAL_HEADER_SIZE);
  h.pcap_length = pcap_length;
  h.first_sec = first_sec;
  h.first_nsec = first_nsec;
  h.last_sec = last_sec;
  h.last_nsec = last_nsec;
  h.codec = PKZ_FILE_CODEC;
  h.chunk_count = chunks;
  std::memcpy(out, &h, sizeof h);

  uint8_t *table = out + PKZ_HEADER_SIZE;
  uint64_t pos = PKZ_HEADER_SIZE + 8ull * chunks;
  const uint8_t *data = pcap + PCAP_GLOBAL_HEADER_SIZE;
  uint64_t left = pcap_length - PCAP_GLOBAL_HEADER_SIZE;
  for (uint32_t i = 0; i < chunks; i++) {
    const uint32_t raw = left < PKZ_CHUNK_SIZE ? uint32_t(left) : PKZ_CHUNK_SIZE;
    const uint64_t stored = pkz_snappy_compress_bounded(data, raw, out + pos, raw);
    uint32_t codec = PKZ_CODEC_SNAPPY;
    uint32_t len = uint32_t(stored);
    if (stored == 0) {
      std::memmove(out + pos, data, raw);
      codec = PKZ_CODEC_STORED;
      len = raw;
    }
    const pkz_chunk_entry e = pkz_chunk_entry_make(codec, len, raw);
    std::memcpy(table + 8ull * i, &e, sizeof e);
    pos += len;
    data += raw;
    left -= raw;
  }
  return int64_t(pos);
}
