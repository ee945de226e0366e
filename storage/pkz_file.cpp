// Reading side of the pkz format: chunk codecs, file probes, the stream
// reader (chunk streaming and random access by pcap offset) and whole-file
// conversion back to pcap.
#include "pkz_file.h"
#include "pkz_util.h"

#include <fcntl.h>
#include <liblzf/lzf.h>
#include <snappy.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

uint32_t load_u32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads up to n bytes at offset at; returns the count or -1.
ssize_t read_head_at(int fd, uint8_t *buf, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, buf + got, n - got, off_t(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

// Reads up to n bytes from the start of a file; returns the count or -1.
ssize_t read_head(int fd, uint8_t *buf, size_t n) { return read_head_at(fd, buf, n, 0); }

uint64_t zeros_from(pkz_stream *s);

// Checks that the header and chunk table describe a file that fits in
// file_size bytes, and fills the two offset tables. Returns false for a
// damaged or foreign file.
bool index_chunks(pkz_stream *s, bool salvage) {
  const pkz_file_header *h = s->header;
  if (h->magic != PKZ_MAGIC || h->version != PKZ_VERSION) return false;
  uint64_t n = h->chunk_count;
  s->table_chunks = h->chunk_count;
  s->damaged_chunk = h->chunk_count;
  if (n > (s->file_size - PKZ_HEADER_SIZE) / 8) {
    if (!salvage) return false;
    // The table itself is cut short: only entries that are whole count.
    n = (s->file_size - PKZ_HEADER_SIZE) / 8;
    s->damaged = 1;
    s->damaged_chunk = uint32_t(n);
  }
  // The stored chunks start after the whole table, even when it is cut short.
  s->data_offset = PKZ_HEADER_SIZE + 8ull * s->table_chunks;
  s->table = reinterpret_cast<const pkz_chunk_entry *>(s->map + PKZ_HEADER_SIZE);
  s->stored_offset = static_cast<uint64_t *>(std::malloc((n + 1) * sizeof(uint64_t)));
  s->raw_offset = static_cast<uint64_t *>(std::malloc((n + 1) * sizeof(uint64_t)));
  if (!s->stored_offset || !s->raw_offset) {
    errno = ENOMEM;
    return false;
  }
  uint64_t stored = s->data_offset, raw = 0;
  for (uint64_t i = 0; i < n; i++) {
    pkz_chunk_entry e;
    std::memcpy(&e, s->map + PKZ_HEADER_SIZE + 8 * i, sizeof e);
    s->stored_offset[i] = stored;
    s->raw_offset[i] = raw;
    if (pkz_chunk_raw_length(e) > PKZ_CHUNK_SIZE ||
        stored + pkz_chunk_stored_length(e) > s->file_size) {
      if (!salvage) return false;
      s->damaged = 1;
      s->damaged_chunk = uint32_t(i);
      n = i;
      // A chunk cut short by the end of the file still has its front. An
      // entry no chunk can have is damage: what lies behind it is not
      // a write cut short, unless it is the zeros of the file's end.
      if (s->prefix && pkz_chunk_raw_length(e) <= PKZ_CHUNK_SIZE && stored < s->file_size) {
        n = i + 1;
        raw += pkz_chunk_raw_length(e);
        stored = s->file_size;
      } else if (s->prefix) {
        s->more_past_damage = zeros_from(s) > stored;
      }
      break;
    }
    stored += pkz_chunk_stored_length(e);
    raw += pkz_chunk_raw_length(e);
  }
  s->chunk_count = uint32_t(n);
  s->stored_offset[n] = stored;
  s->raw_offset[n] = raw;
  s->total_length = raw;
  // The header's pcap length is what readers take as the end of the records.
  if (!s->damaged && h->pcap_length != PCAP_GLOBAL_HEADER_SIZE + raw) {
    if (!salvage) return false;
    s->damaged = 1;
  }
  return true;
}

// Decompresses chunk i into the cache; false (cache emptied) when it does not
// give its table length.
// Stored chunks up to this long are read into a buffer of the stream's; no
// chunk that decompresses to at most 1 MiB needs more, and a longer one
// (which then fails) is looked at through the mapping.
constexpr uint32_t kStoredReadMax = 2 * PKZ_CHUNK_SIZE + 4096;

// The stored bytes of chunk i: read into s->stored, or in the mapping;
// null when the read fails or comes short (the file shrank since the open).
const uint8_t *stored_chunk(pkz_stream *s, uint32_t i, uint32_t len) {
  if (len == 0 || len > kStoredReadMax) return s->map + s->stored_offset[i];
  if (s->stored_cap < len) {
    auto *grown = static_cast<uint8_t *>(std::realloc(s->stored, len));
    if (!grown) return s->map + s->stored_offset[i];
    s->stored = grown;
    s->stored_cap = len;
  }
  uint32_t got = 0;
  while (got < len) {
    const ssize_t r = pread(s->fd, s->stored + got, len - got, off_t(s->stored_offset[i] + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return nullptr;
    got += uint32_t(r);
  }
  return s->stored;
}

inline void copy16(uint8_t *to, const uint8_t *from) {
  uint8_t v[16];
  std::memcpy(v, from, 16);
  std::memcpy(to, v, 16);
}

// The chunk cache's spare room behind a whole chunk takes copy64's overrun.
static_assert(PKZ_CHUNK_CACHE_SIZE - PKZ_CHUNK_SIZE >= 64);
inline void copy64(uint8_t *to, const uint8_t *from) {
  copy16(to, from);
  copy16(to + 16, from + 16);
  copy16(to + 32, from + 32);
  copy16(to + 48, from + 48);
}

// Snappy chunks are decoded this much further than a read needs, so that
// reads of nearby records do not each resume the decoder.
constexpr uint32_t kDecodeStep = 16384;


void drop_cache(pkz_stream *s) {
  s->cached_chunk = -1;
  s->cached_length = s->cached_full = 0;
  s->src = nullptr;
  s->src_length = s->src_pos = 0;
}

// Decodes the cached Snappy chunk on until at least want bytes (at most
// cached_full) are out. False on anything the library's decoder refuses
// that lies before that point: a length or offset out of range, an element
// cut short, and, once the chunk is out whole, input left over; the cache
// then holds the output of the elements in front of it (cached_length),
// which the caller drops or, salvaging, keeps. Writes up to 64 bytes past
// what is out, within the cache's spare room: the next elements overwrite
// them. Short elements move in fixed blocks of 64 bytes rather than by
// their length, and a run of one byte is written without reading back what
// was just written (a load that overlaps pending stores waits for them).
bool decode_on(pkz_stream *s, uint32_t want) {
  const uint8_t *ip = s->src + s->src_pos;
  const uint8_t *const end = s->src + s->src_length;
  uint8_t *const base = s->cache;
  uint8_t *op = base + s->cached_length;
  uint8_t *const op_end = base + s->cached_full;
  uint8_t *const op_want = base + std::min(want, s->cached_full);
  const auto stop = [&] {
    s->src_pos = uint32_t(ip - s->src);
    s->cached_length = uint32_t(op - base);
    return false;
  };
  while (op < op_want) {
    if (ip >= end) return stop();
    const uint8_t tag = *ip;
    const size_t left_in = size_t(end - ip), room = size_t(op_end - op);
    if ((tag & 3) == 0) {
      size_t len = (tag >> 2) + 1, head = 1;
      if (len > 60) {
        const size_t extra = len - 60;
        if (left_in < 1 + extra) return stop();
        uint32_t v = 0;
        for (size_t k = 0; k < extra; k++) v |= uint32_t(ip[1 + k]) << (8 * k);
        len = size_t(v) + 1;
        head += extra;
      }
      if (left_in - head < len || room < len) return stop();
      if (len <= 64 && left_in - head >= 64)
        copy64(op, ip + head);
      else
        std::memcpy(op, ip + head, len);
      ip += head + len;
      op += len;
      continue;
    }
    size_t len, head, offset;
    switch (tag & 3) {
      case 1:
        head = 2;
        if (left_in < head) return stop();
        len = 4 + ((tag >> 2) & 7);
        offset = (size_t(tag >> 5) << 8) | ip[1];
        break;
      case 2:
        head = 3;
        if (left_in < head) return stop();
        len = (tag >> 2) + 1;
        offset = size_t(ip[1]) | size_t(ip[2]) << 8;
        break;
      default:
        head = 5;
        if (left_in < head) return stop();
        len = (tag >> 2) + 1;
        offset = size_t(load_u32(ip + 1));
        break;
    }
    if (offset == 0 || offset > size_t(op - base) || room < len) return stop();
    const uint8_t *from = op - offset;
    if (offset >= 16) {
      // Each 16 bytes read lie wholly before the 16 written; a copy is at
      // most 64 bytes, and the cache's spare room takes the overrun.
      copy64(op, from);
    } else if (offset == 1) {
      // A run of one byte, the commonest close copy (zero padding).
      uint8_t v[64];
      std::memset(v, *from, 64);
      std::memcpy(op, v, 64);
    } else {
      // Close behind, the pattern repeats: widen it to 16 bytes first.
      uint8_t *d = op;
      while (d - from < 16) {
        copy16(d, from);
        d += d - from;
      }
      for (uint8_t *const e = op + len; d < e; d += 16, from += 16) copy16(d, from);
    }
    ip += head;
    op += len;
  }
  s->src_pos = uint32_t(ip - s->src);
  s->cached_length = uint32_t(op - base);
  if (op == op_end && ip != end) return stop();
  return true;
}

// Where the zeros that fill the end of the file begin, read once.
uint64_t zeros_from(pkz_stream *s) {
  if (!s->zeros_known) s->zeros_from = pkz_zeros_from(s->fd, s->file_size);
  s->zeros_known = 1;
  return s->zeros_from;
}

// The stream ends with chunk i, of `length` bytes, cached already.
void end_stream_at(pkz_stream *s, uint32_t i, uint32_t length) {
  s->chunk_count = i + 1;
  s->raw_offset[i + 1] = s->raw_offset[i] + length;
  s->total_length = s->raw_offset[i + 1];
  if (!s->damaged || s->damaged_chunk > i) s->damaged_chunk = i;
  s->damaged = 1;
  s->cached_chunk = i;
  s->cached_length = s->cached_full = length;
}

// Zero bytes in a row taken for an unwritten block in a damaged Snappy
// chunk: less than a file system block.
constexpr uint32_t kZeroRun = 512;

// Whether the Snappy element at src[pos] is one cut short where the chunk's
// bytes stop landing (at `landed` of its `stored` bytes): it runs past that
// point, yet ends within the chunk and, a literal, within the `room` left of
// its output. A decode that stops on such an element stopped at a cut; one
// that stops on any other was put out of step by bytes that are not the
// chunk's.
bool cut_element(const uint8_t *src, uint32_t pos, uint32_t landed, uint32_t stored, uint32_t room) {
  if (pos >= landed) return true;
  const uint8_t tag = src[pos];
  const uint64_t left = landed - pos;
  uint64_t size;
  if ((tag & 3) == 0) {
    uint64_t len = (tag >> 2) + 1, head = 1;
    if (len > 60) {
      head += len - 60;
      if (left < head) return pos + head <= stored;
      uint32_t v = 0;
      for (uint64_t k = 1; k < head; k++) v |= uint32_t(src[pos + k]) << (8 * (k - 1));
      len = uint64_t(v) + 1;
    }
    if (len > room) return false;
    size = head + len;
  } else {
    size = (tag & 3) == 1 ? 2 : (tag & 3) == 2 ? 3 : 5;
  }
  return size > left && pos + size <= stored;
}

// PKZ_STREAM_PREFIX: chunk i decoded whole into the cache, or, damaged, as
// far as its intact bytes go, ending the stream.
bool load_checked(pkz_stream *s, uint32_t i) {
  if (s->cached_chunk == int64_t(i)) return true;
  drop_cache(s);
  const pkz_chunk_entry e = s->table[i];
  const uint32_t stored_len = pkz_chunk_stored_length(e), full = pkz_chunk_raw_length(e);
  const uint64_t at = s->stored_offset[i], present = s->stored_offset[i + 1] - at;
  if (present == stored_len) {
    const uint8_t *src = stored_chunk(s, i, stored_len);
    const int64_t r = src ? pkz_decompress_chunk(pkz_chunk_codec(e), src, stored_len, s->cache, PKZ_CHUNK_CACHE_SIZE)
                          : -1;
    if (r >= 0 && uint64_t(r) == full) {
      s->cached_chunk = i;
      s->cached_length = s->cached_full = full;
      return true;
    }
  }
  // Only the elements wholly in front of the first byte missing or
  // zero-filled are taken.
  const uint64_t zeros = zeros_from(s);
  const uint32_t landed = uint32_t(std::min<uint64_t>(present, zeros > at ? zeros - at : 0));
  uint32_t intact = landed;
  const uint8_t *src = intact ? stored_chunk(s, i, intact) : nullptr;
  if (src && pkz_chunk_codec(e) == PKZ_CODEC_SNAPPY) {
    // Zeros decode as Snappy elements too (one zero byte each) and put
    // what follows them out of step: a run of them, which a compressor
    // writes only by rare chance, is taken for a block a power loss left
    // unwritten, and ends what is trusted.
    for (uint32_t k = 0, run = 0; k < intact; k++) {
      run = src[k] ? 0 : run + 1;
      if (run == kZeroRun) {
        intact = k + 1 - kZeroRun;
        break;
      }
    }
  }
  // How far the stored bytes are accounted for: by what decodes, and by an
  // element cut short where the bytes stop. Past that, bytes other than the
  // zeros of the file's end are damage, not the end of a write.
  uint64_t explained = intact;
  uint32_t got = 0;
  if (src && pkz_chunk_codec(e) == PKZ_CODEC_STORED) {
    got = std::min(intact, full);
    std::memcpy(s->cache, src, got);
  } else if (src && pkz_chunk_codec(e) == PKZ_CODEC_SNAPPY) {
    // The length in front must be whole and the table's.
    uint64_t announced = 0;
    uint32_t head = 0;
    for (int shift = 0; head < intact && head < 5; shift += 7) {
      announced |= uint64_t(src[head] & 0x7f) << shift;
      if (!(src[head++] & 0x80)) break;
    }
    if (head > 0 && head <= intact && !(src[head - 1] & 0x80) && announced == full) {
      s->cached_chunk = i;
      s->cached_full = full;
      s->src = src;
      s->src_length = intact;
      s->src_pos = head;
      decode_on(s, full);
      got = s->cached_length;
      if (intact == stored_len || !cut_element(src, s->src_pos, intact, stored_len, full - got))
        explained = s->src_pos;
    } else if (head == 5 || (head > 0 && !(src[head - 1] & 0x80))) {
      explained = 0;
    }
  } else if (intact == stored_len) {
    explained = 0;
  }
  end_stream_at(s, i, got);
  // A chunk whose bytes all landed and that still does not decode whole is
  // damaged, whatever lies behind it.
  s->more_past_damage = zeros > at + explained || (intact == stored_len && got != full);
  return true;
}

// Chunk i in the cache with at least want of its bytes decoded.
bool load_chunk(pkz_stream *s, uint32_t i, uint32_t want) {
  if (s->prefix) return load_checked(s, i);
  if (s->cached_chunk == int64_t(i)) {
    if (s->cached_length >= want || s->cached_length == s->cached_full) return true;
    if (decode_on(s, std::max(want, s->cached_length + kDecodeStep))) return true;
    drop_cache(s);
    return false;
  }
  drop_cache(s);
  const pkz_chunk_entry e = s->table[i];
  const uint32_t stored_len = pkz_chunk_stored_length(e), full = pkz_chunk_raw_length(e);
  const uint8_t *src = stored_chunk(s, i, stored_len);
  if (!src) return false;
  // A chunk wanted whole at once (a record crossing its end) is left to
  // the library.
  if (pkz_chunk_codec(e) == PKZ_CODEC_SNAPPY && want < full) {
    size_t announced = 0;
    if (!snappy::GetUncompressedLength(reinterpret_cast<const char *>(src), stored_len, &announced) ||
        announced != full)
      return false;
    uint32_t head = 0;
    while (src[head] & 0x80) head++;
    s->cached_chunk = i;
    s->cached_full = full;
    s->src = src;
    s->src_length = stored_len;
    s->src_pos = head + 1;
    if (decode_on(s, std::max(want, kDecodeStep))) return true;
    drop_cache(s);
    return false;
  }
  const int64_t r = pkz_decompress_chunk(pkz_chunk_codec(e), src, stored_len, s->cache, PKZ_CHUNK_CACHE_SIZE);
  if (r < 0 || uint64_t(r) != full) return false;
  s->cached_chunk = i;
  s->cached_length = s->cached_full = uint32_t(r);
  return true;
}

// Bytes of chunk i the stream holds: its table length, or less for the
// last chunk of a damaged file walked with PKZ_STREAM_PREFIX.
uint64_t chunk_length(const pkz_stream *s, uint32_t i) { return s->raw_offset[i + 1] - s->raw_offset[i]; }

// Captured length of the record header at p, in the source pcap's byte order.
uint32_t record_caplen(const pkz_stream *s, const uint8_t *p) {
  const uint32_t v = load_u32(p + 8);
  const uint32_t magic = load_u32(s->header->pcap_header);
  return magic == 0xd4c3b2a1u || magic == 0x4d3cb2a1u ? __builtin_bswap32(v) : v;
}

// Chunk holding pcap data offset `pos` (bytes after the global header).
uint32_t chunk_of(const pkz_stream *s, uint64_t pos) {
  const uint64_t *begin = s->raw_offset, *end = begin + s->chunk_count + 1;
  // First chunk start above pos, minus one; empty chunks are skipped over.
  const uint64_t *it = std::upper_bound(begin, end, pos);
  return uint32_t(it - begin - 1);
}

// Takes fd (closed with the stream, or at once on failure).
pkz_stream *open_stream(int fd, int mode) {
  pkz_stream *s = static_cast<pkz_stream *>(std::calloc(1, sizeof(pkz_stream)));
  if (!s) {
    if (fd >= 0) close(fd);
    errno = -7;
    return nullptr;
  }
  const bool salvage = mode & PKZ_STREAM_SALVAGE;
  s->prefix = salvage && (mode & PKZ_STREAM_PREFIX) && (mode & ~(PKZ_STREAM_SALVAGE | PKZ_STREAM_PREFIX)) ==
                                                          PKZ_STREAM_RANDOM;
  mode &= ~(PKZ_STREAM_SALVAGE | PKZ_STREAM_PREFIX);
  s->mode = mode;
  s->fd = fd;
  s->cached_chunk = -1;
  s->map = static_cast<const uint8_t *>(MAP_FAILED);
  int code = 0;
  struct stat st;
  if (s->fd < 0 || fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    code = -1;
  } else if (st.st_size < off_t(PKZ_HEADER_SIZE)) {
    code = -2;  // too short to be a pkz file
  } else {
    s->file_size = uint64_t(st.st_size);
    void *m = mmap(nullptr, s->file_size, PROT_READ, MAP_SHARED, s->fd, 0);
    if (m == MAP_FAILED) {
      code = -3;
    } else {
      s->map = static_cast<const uint8_t *>(m);
      s->header = reinterpret_cast<const pkz_file_header *>(m);
      if (!index_chunks(s, salvage)) code = errno == ENOMEM ? -7 : -2;
    }
  }
  if (code == 0 && mode == PKZ_STREAM_RANDOM) {
    s->cache = static_cast<uint8_t *>(std::malloc(PKZ_CHUNK_CACHE_SIZE));
    s->spill = static_cast<uint8_t *>(std::malloc(PKZ_SPILL_SIZE));
    if (!s->cache || !s->spill) code = -7;
  }
  if (code != 0) {
    pkz_stream_close(s);
    errno = code;
    return nullptr;
  }
  return s;
}

}  // namespace

extern "C" {

uint64_t pkz_zeros_from(int fd, uint64_t size) {
  uint64_t at = size;
  uint8_t block[65536];
  for (bool more = true; more && at > 0;) {
    const uint64_t n = std::min<uint64_t>(at, sizeof block);
    if (read_head_at(fd, block, n, at - n) != ssize_t(n)) break;  // unreadable: not taken for zeros
    uint64_t k = n;
    while (k > 0 && block[k - 1] == 0) k--;
    more = k == 0;
    at -= n - k;
  }
  return at;
}

int64_t pkz_decompress_chunk(uint32_t codec, const uint8_t *src, uint64_t src_length, uint8_t *dst,
                             uint64_t dst_capacity) {
  switch (codec) {
    case PKZ_CODEC_STORED:
      if (src_length > dst_capacity) return -6;
      std::memcpy(dst, src, src_length);
      return int64_t(src_length);
    case PKZ_CODEC_LZF: {
      if (src_length == 0) return 0;
      if (src_length > UINT32_MAX) return -3;
      unsigned cap = dst_capacity > UINT32_MAX ? UINT32_MAX : unsigned(dst_capacity);
      unsigned r = lzf_decompress(src, unsigned(src_length), dst, cap);
      return r == 0 ? -3 : int64_t(r);
    }
    case PKZ_CODEC_SNAPPY: {
      size_t announced = 0;
      const char *in = reinterpret_cast<const char *>(src);
      if (!snappy::GetUncompressedLength(in, src_length, &announced)) return -3;
      if (announced > dst_capacity) {
        std::fputs("Buffer too small for decompressing block, please report\n", stderr);
        return -6;
      }
      if (!snappy::RawUncompress(in, src_length, reinterpret_cast<char *>(dst))) return -3;
      return int64_t(announced);
    }
    default:
      return -5;
  }
}

int pkz_probe_file_kind(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -4;
  uint8_t b[4];
  ssize_t n = read_head(fd, b, 4);
  close(fd);
  if (n != 4) return -4;
  const uint32_t magic = load_u32(b);
  if (magic == PCAP_MAGIC_USEC || magic == PCAP_MAGIC_NSEC) return 1;
  if (magic == PKZ_MAGIC) return 0;
  errno = ENOTSUP;
  return -2;
}

int64_t pkz_file_pcap_length(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  uint8_t b[PKZ_HEADER_SIZE];
  ssize_t n = read_head(fd, b, sizeof b);
  close(fd);
  if (n < 0) return -4;
  if (n < 4) return -2;
  const uint32_t magic = load_u32(b);
  if (magic == PCAP_MAGIC_USEC || magic == PCAP_MAGIC_NSEC) return int64_t(st.st_size);
  return pkz_header_pcap_length(b, size_t(n));
}

int64_t pkz_header_pcap_length(const uint8_t *head, size_t n) {
  if (n < PKZ_HEADER_SIZE) return -2;
  pkz_file_header h;
  std::memcpy(&h, head, sizeof h);
  if (h.magic != PKZ_MAGIC || h.version != PKZ_VERSION || h.pcap_length < PCAP_GLOBAL_HEADER_SIZE ||
      h.pcap_length > uint64_t(INT64_MAX))
    return -2;
  return int64_t(h.pcap_length);
}

const char *pkz_header_problem(const uint8_t *head, size_t n, char *buf, size_t cap) {
  if (!buf || cap == 0) return nullptr;
  if (n < PKZ_HEADER_SIZE) {
    std::snprintf(buf, cap, "it holds %zu bytes, less than a pkz header (%u; truncated?)", n, PKZ_HEADER_SIZE);
    return buf;
  }
  pkz_file_header h;
  std::memcpy(&h, head, sizeof h);
  if (h.magic != PKZ_MAGIC)
    std::snprintf(buf, cap, "its magic 0x%08x is not a pkz file's (0x%08x)", h.magic, PKZ_MAGIC);
  else if (h.version != PKZ_VERSION)
    std::snprintf(buf, cap, "its pkz header has version %u, not %u", h.version, PKZ_VERSION);
  else if (pkz_header_pcap_length(head, n) < 0)
    std::snprintf(buf, cap, "its pkz header gives a pcap length of %llu bytes, which no pcap has",
                  static_cast<unsigned long long>(h.pcap_length));
  else
    return nullptr;
  return buf;
}

pkz_stream *pkz_stream_open(const char *path, int mode) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return open_stream(fd, mode);
}

pkz_stream *pkz_stream_open_fd(int fd, int mode) {
  return open_stream(fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0), mode);
}

void pkz_stream_pcap_header(const pkz_stream *s, uint8_t out[24]) {
  std::memcpy(out, s->header->pcap_header, PCAP_GLOBAL_HEADER_SIZE);
}

int pkz_stream_rewind(pkz_stream *s) {
  if (s->mode != PKZ_STREAM_RANDOM) s->current_chunk = 0;
  return s->mode;
}

int64_t pkz_stream_read_chunk(pkz_stream *s, uint8_t *buffer, uint64_t capacity) {
  if (s->mode == PKZ_STREAM_RANDOM) return -8;
  if (s->current_chunk >= s->chunk_count) return -10;
  const uint32_t i = s->current_chunk;
  const pkz_chunk_entry e = s->table[i];
  const int64_t r = pkz_decompress_chunk(pkz_chunk_codec(e), s->map + s->stored_offset[i],
                                         pkz_chunk_stored_length(e), buffer, capacity);
  if (r < 0 || uint64_t(r) != pkz_chunk_raw_length(e)) return -8;
  s->current_chunk++;
  return r;
}

int pkz_read_at(pkz_stream *s, uint64_t offset, const uint8_t **record, const uint8_t **data) {
  if (s->mode != PKZ_STREAM_RANDOM) return -8;
  if (offset < PCAP_GLOBAL_HEADER_SIZE) return -11;
  const uint64_t pos = offset - PCAP_GLOBAL_HEADER_SIZE;
  if (s->chunk_count == 0 || pos >= s->total_length) return -9;
  uint32_t i = chunk_of(s, pos);
  uint64_t in = pos - s->raw_offset[i];  // offset of the record in chunk i
  if (!load_chunk(s, i, uint32_t(std::min<uint64_t>(chunk_length(s, i), in + PCAP_RECORD_HEADER_SIZE)))) return -8;
  // A damaged chunk may have ended the stream in front of the record.
  if (pos >= s->total_length) return -1;
  const uint64_t full = chunk_length(s, i);
  const uint64_t avail = full - in;
  if (avail >= PCAP_RECORD_HEADER_SIZE) {
    const uint32_t caplen = record_caplen(s, s->cache + in);
    if (caplen <= avail - PCAP_RECORD_HEADER_SIZE) {
      if (!load_chunk(s, i, uint32_t(in + PCAP_RECORD_HEADER_SIZE + caplen))) return -8;
      *record = s->cache + in;
      *data = s->cache + in + PCAP_RECORD_HEADER_SIZE;
      return 0;
    }
  }
  // The record crosses into the following chunk(s): join it in the spill
  // area. Chunks from other writers may be shorter than 1 MiB, so it may take
  // more than one.
  uint64_t need = PCAP_RECORD_HEADER_SIZE;
  bool have_caplen = false;
  s->spilled = 0;
  uint64_t chunk_full = full;
  for (;;) {
    // A following chunk is decoded only as far as the record reaches.
    if (!load_chunk(s, i, uint32_t(std::min<uint64_t>(chunk_full, in + need - s->spilled)))) return -8;
    chunk_full = chunk_length(s, i);
    const uint64_t take = std::min<uint64_t>(need - s->spilled, s->cached_length - in);
    std::memcpy(s->spill + s->spilled, s->cache + in, take);
    s->spilled += uint32_t(take);
    in += take;
    if (!have_caplen && s->spilled >= PCAP_RECORD_HEADER_SIZE) {
      const uint32_t caplen = record_caplen(s, s->spill);
      if (caplen > PKZ_MAX_SPILL_CAPLEN) {
        std::fprintf(stderr, "Invalid caplen %u [offset: %d]\n", caplen, int(offset));
        return -99;
      }
      have_caplen = true;
      need = PCAP_RECORD_HEADER_SIZE + caplen;
    }
    if (s->spilled == need) break;
    if (in < chunk_full) continue;
    if (++i >= s->chunk_count) return -1;
    chunk_full = chunk_length(s, i);
    in = 0;
  }
  *record = s->spill;
  *data = s->spill + PCAP_RECORD_HEADER_SIZE;
  return 0;
}

const uint8_t *pkz_stream_cached_bytes(pkz_stream *s, uint64_t offset, uint32_t n) {
  if (s->mode != PKZ_STREAM_RANDOM || s->cached_chunk < 0 || offset < PCAP_GLOBAL_HEADER_SIZE)
    return nullptr;
  const uint64_t pos = offset - PCAP_GLOBAL_HEADER_SIZE, start = s->raw_offset[s->cached_chunk];
  if (pos < start || pos - start + n > s->cached_full) return nullptr;
  if (!load_chunk(s, uint32_t(s->cached_chunk), uint32_t(pos - start + n))) return nullptr;
  return s->cache + (pos - start);
}

int64_t pkz_stream_copy(pkz_stream *s, uint64_t offset, uint8_t *out, uint64_t n) {
  if (s->mode != PKZ_STREAM_RANDOM) return -8;
  if (offset < PCAP_GLOBAL_HEADER_SIZE) return -11;
  uint64_t pos = offset - PCAP_GLOBAL_HEADER_SIZE, got = 0;
  while (got < n && pos < s->total_length) {
    const uint32_t i = chunk_of(s, pos);
    const uint64_t in = pos - s->raw_offset[i];
    if (!load_chunk(s, i, uint32_t(std::min<uint64_t>(chunk_length(s, i), in + (n - got))))) return -8;
    // A damaged chunk may have ended the stream shorter.
    const uint64_t have = std::min<uint64_t>(s->cached_length, chunk_length(s, i));
    if (in >= have) break;
    const uint64_t k = std::min<uint64_t>(have - in, n - got);
    std::memcpy(out + got, s->cache + in, k);
    got += k;
    pos += k;
  }
  return int64_t(got);
}

int pkz_stream_nonzero_after(pkz_stream *s, uint64_t offset) {
  if (s->mode != PKZ_STREAM_RANDOM) return -8;
  uint64_t pos = std::max<uint64_t>(offset, PCAP_GLOBAL_HEADER_SIZE) - PCAP_GLOBAL_HEADER_SIZE;
  while (pos < s->total_length) {
    const uint32_t i = chunk_of(s, pos);
    const uint64_t len = pkz_chunk_raw_length(s->table[i]);
    if (!load_chunk(s, i, uint32_t(len))) return -8;
    // A damaged chunk may have ended the stream shorter.
    const uint64_t from = pos - s->raw_offset[i], to = std::min<uint64_t>(s->cached_length, chunk_length(s, i));
    for (uint64_t k = from; k < to; k++)
      if (s->cache[k]) return 1;
    pos = s->raw_offset[i + 1];
  }
  return 0;
}

void pkz_stream_close(pkz_stream *s) {
  if (!s) return;
  if (s->map != MAP_FAILED && s->map) munmap(const_cast<uint8_t *>(s->map), s->file_size);
  if (s->fd >= 0) close(s->fd);
  std::free(s->stored_offset);
  std::free(s->raw_offset);
  std::free(s->cache);
  std::free(s->spill);
  std::free(s->stored);
  std::free(s);
}

int pkz_decompress_file(const char *path, const char *output_path) {
  int64_t bad;
  return pkz_decompress_file_at(path, output_path, &bad);
}

int pkz_decompress_file_at(const char *path, const char *output_path, int64_t *bad_chunk) {
  return pkz_decompress_file_progress(path, output_path, bad_chunk, nullptr, nullptr);
}

// Into out_fd when it is not -1, else into output_path.
static int decompress_to(const char *path, const char *output_path, int out_fd, int64_t *bad_chunk,
                         void (*progress)(void *ctx, uint32_t done, uint32_t total), void *ctx) {
  *bad_chunk = -1;
  // Damaged files open too, so that the chunks in front of the damage are
  // written and the damage is named by its chunk.
  pkz_stream *s = pkz_stream_open(path, PKZ_STREAM_CHUNKS | PKZ_STREAM_SALVAGE);
  if (!s) return errno;
  const bool to_stdout = out_fd < 0 && std::strcmp(output_path, "-") == 0;
  // Opening the input itself for writing would truncate the mapped file.
  struct stat in_st, out_st;
  if (!to_stdout && fstat(s->fd, &in_st) == 0 &&
      (out_fd >= 0 ? fstat(out_fd, &out_st) : stat(output_path, &out_st)) == 0 &&
      in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    pkz_stream_close(s);
    errno = EINVAL;
    return -4;
  }
  // A header of another version would make the output no pcap file.
  const uint8_t *ph = s->header->pcap_header;
  const bool swapped = load_u32(ph) == 0xd4c3b2a1u || load_u32(ph) == 0x4d3cb2a1u;
  const unsigned major = swapped ? (ph[4] << 8 | ph[5]) : (ph[5] << 8 | ph[4]);
  const unsigned minor = swapped ? (ph[6] << 8 | ph[7]) : (ph[7] << 8 | ph[6]);
  if (major != 2 || minor != 4) {
    pkz_stream_close(s);
    errno = EINVAL;
    return -13;
  }
  uint8_t *chunk = static_cast<uint8_t *>(std::malloc(PKZ_CHUNK_SIZE));
  if (!chunk) {
    pkz_stream_close(s);
    return -3;
  }
  // The caller's descriptor stays open: its own stream is closed on a copy.
  // A path is opened by the output rule, at the mode of recorded traffic.
  const int own_fd = to_stdout     ? -1
                     : out_fd >= 0 ? fcntl(out_fd, F_DUPFD_CLOEXEC, 0)
                                   : pkz_open_output(output_path, O_WRONLY | O_CREAT | O_TRUNC, 0640, nullptr);
  FILE *out = to_stdout ? stdout : own_fd >= 0 ? fdopen(own_fd, "wb") : nullptr;
  if (!out) {
    if (own_fd >= 0) close(own_fd);
    std::free(chunk);
    pkz_stream_close(s);
    return -4;
  }
  int rc = 0, write_errno = 0;
  if (std::fwrite(s->header->pcap_header, PCAP_GLOBAL_HEADER_SIZE, 1, out) != 1) {
    write_errno = errno;
    rc = -14;
  }
  for (uint32_t i = 0; rc == 0 && i < s->chunk_count; i++) {
    const pkz_chunk_entry e = s->table[i];
    const int64_t r = pkz_decompress_chunk(pkz_chunk_codec(e), s->map + s->stored_offset[i],
                                           pkz_chunk_stored_length(e), chunk, PKZ_CHUNK_SIZE);
    if (r < 0 || uint64_t(r) != pkz_chunk_raw_length(e)) {
      *bad_chunk = i;
      rc = -1;
      break;
    }
    if (std::fwrite(chunk, size_t(r), 1, out) != 1 && r > 0) {
      write_errno = errno;
      rc = -14;
    }
    if (progress) progress(ctx, i + 1, s->chunk_count);
  }
  if (rc == 0 && s->damaged) {
    *bad_chunk = s->damaged_chunk;
    rc = -1;
  }
  // A write that fails only at flush time (full disk) must not pass.
  const int flushed = to_stdout ? std::fflush(out) : std::fclose(out);
  if (flushed != 0 && rc == 0) {
    write_errno = errno;
    rc = -14;
  }
  std::free(chunk);
  pkz_stream_close(s);
  if (rc == -14) errno = write_errno ? write_errno : EIO;
  return rc;
}

int pkz_decompress_file_progress(const char *path, const char *output_path, int64_t *bad_chunk,
                                 void (*progress)(void *ctx, uint32_t done, uint32_t total),
                                 void *ctx) {
  return decompress_to(path, output_path, -1, bad_chunk, progress, ctx);
}

int pkz_decompress_fd_progress(const char *path, int out_fd, int64_t *bad_chunk,
                               void (*progress)(void *ctx, uint32_t done, uint32_t total), void *ctx) {
  if (out_fd < 0) {
    *bad_chunk = -1;
    errno = EBADF;
    return -4;
  }
  return decompress_to(path, nullptr, out_fd, bad_chunk, progress, ctx);
}

}  // extern "C"
