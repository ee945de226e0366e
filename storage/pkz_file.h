/* The pkz compressed packet-file format: writer and stream reader. Part of pkz.h; include that.
 *
 * A pkz file is a pcap file whose bytes after the 24-byte global header are
 * cut into chunks of 1 MiB, each compressed on its own, behind a table that
 * lets a reader find and decompress any chunk alone. All integers are
 * little-endian; the records below are the on-disk layout on x86-64.
 *
 *   0        pkz_file_header (64 bytes)
 *   64       chunk table: chunk_count x pkz_chunk_entry (u64)
 *   64 + 8N  the stored chunks back to back, in table order
 *
 * Chunk i holds pcap bytes [24 + i MiB, min(24 + (i + 1) MiB, pcap_length)).
 * Packet records run across chunk borders freely. */
#ifndef PKZ_FILE_H
#define PKZ_FILE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PKZ_MAGIC 0xa1b2d15cu
#define PKZ_VERSION 1u
#define PKZ_FILE_CODEC 2u /* written in the header; readers do not check it */
#define PKZ_HEADER_SIZE 64u
#define PKZ_CHUNK_SIZE 1048576u
#define PCAP_GLOBAL_HEADER_SIZE 24u
#define PCAP_RECORD_HEADER_SIZE 16u
#define PCAP_MAGIC_USEC 0xa1b2c3d4u
#define PCAP_MAGIC_NSEC 0xa1b23c4du

/* Chunk codecs (bits 0-3 of a chunk entry). */
#define PKZ_CODEC_STORED 0u
#define PKZ_CODEC_LZF 1u
#define PKZ_CODEC_SNAPPY 2u

/* Random-access reading: the chunk cache, and the spill area that joins a
 * record crossing a chunk border (any record a pcap reader accepts, up to
 * 256 KiB of data). */
#define PKZ_CHUNK_CACHE_SIZE (1048576u + 16384u)
#define PKZ_MAX_SPILL_CAPLEN 262144u
#define PKZ_SPILL_SIZE (16u + 262144u)

typedef struct pkz_file_header {
  uint32_t magic;          /* PKZ_MAGIC */
  uint32_t version;        /* 1 */
  uint8_t pcap_header[24]; /* the source pcap's global header, byte for byte */
  uint64_t pcap_length;    /* source pcap length, global header included */
  /* The least and greatest record time (pkz_time_range): a clock that
   * stepped back puts the first record after first_*. */
  uint32_t first_sec;
  uint32_t first_nsec;     /* nanoseconds (microseconds x 1000 for usec captures) */
  uint32_t last_sec;
  uint32_t last_nsec;
  uint32_t codec;          /* PKZ_FILE_CODEC */
  uint32_t chunk_count;    /* ceil((pcap_length - 24) / 1 MiB) */
} pkz_file_header;

/* One chunk table entry:
 *   bits 0-3   codec
 *   bits 4-31  stored length in bytes
 *   bits 32-35 reserved: no defined value, readers ignore them; our writer
 *              writes zero
 *   bits 36-63 uncompressed length in bytes, at most 1 MiB */
typedef uint64_t pkz_chunk_entry;

static inline uint32_t pkz_chunk_codec(pkz_chunk_entry e) { return (uint32_t)(e & 0xfu); }
static inline uint32_t pkz_chunk_stored_length(pkz_chunk_entry e) {
  return (uint32_t)((e >> 4) & 0xfffffffu);
}
static inline uint32_t pkz_chunk_raw_length(pkz_chunk_entry e) {
  return (uint32_t)((e >> 36) & 0xfffffffu);
}
static inline pkz_chunk_entry pkz_chunk_entry_make(uint32_t codec, uint32_t stored, uint32_t raw) {
  return (pkz_chunk_entry)(codec & 0xfu) | ((pkz_chunk_entry)(stored & 0xfffffffu) << 4) |
         ((pkz_chunk_entry)(raw & 0xfffffffu) << 36);
}

/* Number of chunks of a pcap of pcap_length bytes (0 for a header only). */
static inline uint32_t pkz_chunk_count(uint64_t pcap_length) {
  return pcap_length <= 24 ? 0u
                           : (uint32_t)((pcap_length - 24 + PKZ_CHUNK_SIZE - 1) / PKZ_CHUNK_SIZE);
}

/* Largest image pkz_compress_image can produce for a pcap of this length:
 * header, table and every chunk stored. */
static inline uint64_t pkz_max_image_length(uint64_t pcap_length) {
  return PKZ_HEADER_SIZE + 8ull * pkz_chunk_count(pcap_length) +
         (pcap_length > 24 ? pcap_length - 24 : 0);
}

/* ---- Writing -------------------------------------------------------------- */

/* Writes the pkz image of a complete pcap image (pcap, pcap_length bytes,
 * global header included) into out (out_capacity bytes writable). The least
 * and greatest record time go into the header as given (fractions in
 * nanoseconds). Each chunk is
 * compressed with raw Snappy into no more than its own length; a chunk that
 * does not shrink is stored.
 *
 * out may lie in front of pcap in the same memory, as the recorder keeps its
 * capture buffers: then pcap - out must be at least PKZ_INPLACE_GAP(N) for the
 * image never to overtake unread pcap bytes, out_capacity may run into the
 * pcap, and the pcap is destroyed. Any other overlap is refused.
 *
 * Returns the image length, or -2 (bad arguments or overlap, errno EINVAL),
 * -6 (out_capacity below pkz_max_image_length, errno ENOSPC). */
#define PKZ_INPLACE_GAP(chunks) (PKZ_HEADER_SIZE + 8ull * (chunks) + PKZ_CHUNK_SIZE)
int64_t pkz_compress_image(const uint8_t *pcap, uint64_t pcap_length, uint32_t first_sec,
                           uint32_t first_nsec, uint32_t last_sec, uint32_t last_nsec,
                           uint8_t *out, uint64_t out_capacity);

/* Compresses length bytes (at most 4 GiB - 1) as one raw Snappy block into
 * dst, writing no byte past dst + capacity. Returns the block length, or 0
 * when the block would not fit (the caller then stores the bytes). */
uint64_t pkz_snappy_compress_bounded(const uint8_t *src, uint64_t length, uint8_t *dst,
                                     uint64_t capacity);

/* ---- Chunks and probes ---------------------------------------------------- */

/* Decompresses one chunk. Returns the decompressed length, or -3 corrupt data,
 * -5 unknown codec, -6 destination too small. Never reads past src + src_length
 * nor writes past dst + dst_capacity. */
int64_t pkz_decompress_chunk(uint32_t codec, const uint8_t *src, uint64_t src_length, uint8_t *dst,
                             uint64_t dst_capacity);

/* 1 plain pcap (usec or nsec magic), 0 pkz, -2 (errno ENOTSUP) anything else,
 * -4 when the file cannot be opened or holds fewer than 4 bytes. */
int pkz_probe_file_kind(const char *path);

/* Length of the pcap the stored file stands for: its size for a plain pcap,
 * the header's pcap length for a pkz file. -1 cannot be examined, -2 under 4
 * bytes / unknown magic / bad pkz header, -4 cannot be read. */
int64_t pkz_file_pcap_length(const char *path);
/* The same for a pkz file header already read: n bytes at head. The pcap
 * length, or -2 when they are not a whole pkz header of this version with a
 * length a pcap can have. */
int64_t pkz_header_pcap_length(const uint8_t *head, size_t n);
/* What is wrong with such a header (n bytes at head), as a phrase for a
 * message ("its pkz header has version 2, not 1"), written into buf; null
 * when pkz_header_pcap_length accepts it. */
const char *pkz_header_problem(const uint8_t *head, size_t n, char *buf, size_t cap);

/* Where the zeros that fill the end of the file open at fd (size bytes)
 * begin: size when its last byte is not zero. Read back from the end. */
uint64_t pkz_zeros_from(int fd, uint64_t size);

/* ---- Stream reader -------------------------------------------------------- */

#define PKZ_STREAM_RANDOM 0
#define PKZ_STREAM_CHUNKS 1
/* Or'ed to a mode: a damaged file still opens, with the chunks in front of
 * the first entry that does not fit the file (see damaged_chunk). */
#define PKZ_STREAM_SALVAGE 0x100
/* Or'ed to PKZ_STREAM_RANDOM | PKZ_STREAM_SALVAGE, for a walk from the
 * front that keeps all of a damaged file that still decodes: every chunk is
 * decoded whole when first read, and the first one that is cut short, does
 * not decode whole, or lies partly in the zeros that fill the file's end is
 * decoded as far as its intact bytes go (its elements before the first byte
 * missing or zero-filled) and becomes the stream's last chunk, of that many
 * bytes. The zeros at the end of a file are not trusted there, as a power
 * loss leaves unwritten blocks zero-filled. A chunk of the LZF codec, which
 * no writer of ours uses, is kept only whole. Whether the stream ended on
 * damage or on a write cut short: more_past_damage. */
#define PKZ_STREAM_PREFIX 0x200

/* One open pkz file, owned by its opener until pkz_stream_close. The table is
 * validated against the file size at open, so no read goes past the mapping.
 * Fields are read-only for callers. */
typedef struct pkz_stream {
  int mode;                 /* PKZ_STREAM_RANDOM, or non-zero: chunk streaming */
  int fd;
  uint64_t file_size;
  const uint8_t *map;       /* read-only shared mapping of the whole file */
  const pkz_file_header *header; /* == map */
  const pkz_chunk_entry *table;
  uint32_t chunk_count;
  uint32_t current_chunk;   /* streaming: next chunk to read */
  uint64_t total_length;    /* sum of the uncompressed lengths */
  uint64_t data_offset;     /* 64 + 8N */
  uint64_t *stored_offset;  /* chunk_count + 1 file offsets of the stored chunks */
  uint64_t *raw_offset;     /* chunk_count + 1 offsets into the pcap data (after 24) */
  /* Random access only. */
  uint8_t *cache;           /* PKZ_CHUNK_CACHE_SIZE bytes */
  int64_t cached_chunk;     /* -1 when empty */
  uint32_t cached_length;   /* bytes of it decoded so far (see cached_full) */
  uint8_t *spill;           /* PKZ_SPILL_SIZE bytes */
  uint32_t spilled;
  /* Salvage mode: 1 when the table or the header's pcap length does not fit
   * the file; chunk_count and total_length then cover the chunks that do,
   * and damaged_chunk is the first that does not (chunk_count when only the
   * header's length disagrees). */
  int damaged;
  uint32_t damaged_chunk;
  uint32_t table_chunks;    /* the header's chunk count */
  /* Random access only: a chunk's stored bytes, read with pread rather
   * than touched through the mapping, whose pages would stay resident
   * until the close. */
  uint8_t *stored;
  uint32_t stored_cap;
  /* Random access only: a Snappy chunk is decoded only as far as the
   * reads reach, and on from there when a later read needs more; the rest
   * of the chunk (cached_full bytes) is never decoded when no read goes
   * there. Its stored bytes stay in src (s->stored, or the mapping) while
   * src_pos has not reached src_length. */
  uint32_t cached_full;
  const uint8_t *src;
  uint32_t src_length, src_pos;
  /* PKZ_STREAM_PREFIX: set, and where the zeros at the file's end begin
   * (file_size when it ends in none), once a chunk needed it. */
  int prefix;
  int zeros_known;
  uint64_t zeros_from;
  /* PKZ_STREAM_PREFIX: 1 once the stream ended on damage rather than on a
   * write cut short: a chunk whose stored bytes all landed yet do not
   * decode whole, a table entry no chunk can have, or stored bytes that are
   * not the zeros of the file's end past what the ending chunk's elements
   * account for (those that decode, and one cut short where its bytes stop
   * landing). */
  int more_past_damage;
} pkz_stream;

/* Opens a pkz file. Returns the stream, or null with errno set to a negative
 * code: -7 no memory, -1 cannot be examined or opened, -3 cannot be mapped,
 * -2 bad magic, version, or (without PKZ_STREAM_SALVAGE) a header / chunk
 * table that does not fit the file. */
pkz_stream *pkz_stream_open(const char *path, int mode);
/* The same on an open descriptor of the file (duplicated: the caller keeps
 * its own), so that what is read is the file the caller checked. */
pkz_stream *pkz_stream_open_fd(int fd, int mode);

/* Copies the 24-byte pcap global header. */
void pkz_stream_pcap_header(const pkz_stream *s, uint8_t out[24]);

/* Streaming mode: back to chunk 0. Returns the mode. */
int pkz_stream_rewind(pkz_stream *s);

/* Streaming mode only (-8 otherwise): decompresses the current chunk into
 * buffer and moves on; returns its length, -10 once every chunk was read, -8
 * when the result differs from the table length (pass 1 MiB of capacity). */
int64_t pkz_stream_read_chunk(pkz_stream *s, uint8_t *buffer, uint64_t capacity);

/* Random-access mode only. offset counts in the source pcap (24 is the first
 * record). On 0, *record points to the 16-byte record header and *data to its
 * packet bytes, both valid until the next call on the stream. -8 streaming
 * mode or a chunk that does not decompress to its table length, -11 offset
 * below 24, -9 no chunks or offset beyond the last chunk, -1 record runs past
 * the end of the data, -99 a record crossing a chunk border with a captured
 * length above 16,384. A failed read leaves the stream usable. */
int pkz_read_at(pkz_stream *s, uint64_t offset, const uint8_t **record, const uint8_t **data);

/* Random-access mode only: the n bytes at source pcap offset `offset`
 * when they lie wholly in the chunk cached by the last read (decoding it
 * further when needed), else null. Valid until the next call on the
 * stream. */
const uint8_t *pkz_stream_cached_bytes(pkz_stream *s, uint64_t offset, uint32_t n);

/* Random-access mode only: copies into out up to n bytes the stream
 * decodes from source pcap offset `offset` on, across chunks. The count,
 * less than n only at the stream's end; -8 when a chunk does not
 * decompress, -11 for an offset inside the pcap header. */
int64_t pkz_stream_copy(pkz_stream *s, uint64_t offset, uint8_t *out, uint64_t n);

/* Random-access mode only: 1 when a byte the stream decodes at or past
 * source pcap offset `offset` is not zero (decoding the chunks from there),
 * 0 when all are zeros or there are none, -8 when a chunk does not
 * decompress. */
int pkz_stream_nonzero_after(pkz_stream *s, uint64_t offset);

void pkz_stream_close(pkz_stream *s);

/* Writes the source pcap of a pkz file to output_path ("-" is stdout), opened
 * as pkz_open_output opens a file (made 0640 less the umask when new). Returns
 * 0; -1 on a chunk error; -3 no memory for the chunk buffer; -4 the output
 * cannot be opened, or is the input file itself (errno EINVAL); -13 the
 * stored pcap header is not of version 2.4 (nothing written); -14 writing the
 * output failed (errno kept); or the code pkz_stream_open left in errno. */
int pkz_decompress_file(const char *path, const char *output_path);
/* The same; after a chunk error (-1) *bad_chunk holds the number of the
 * chunk that could not be read (the chunks before it were written), and
 * -1 otherwise. */
int pkz_decompress_file_at(const char *path, const char *output_path, int64_t *bad_chunk);
/* The same, calling progress (when not null) after each chunk written with
 * the chunks done and the chunk count. */
int pkz_decompress_file_progress(const char *path, const char *output_path, int64_t *bad_chunk,
                                 void (*progress)(void *ctx, uint32_t done, uint32_t total),
                                 void *ctx);
/* The same into the open descriptor out_fd, written from where it stands and
 * left open (-4 when it is not a descriptor). */
int pkz_decompress_fd_progress(const char *path, int out_fd, int64_t *bad_chunk,
                               void (*progress)(void *ctx, uint32_t done, uint32_t total), void *ctx);

#ifdef __cplusplus
}
static_assert(sizeof(pkz_file_header) == 64, "pkz header layout");
static_assert(sizeof(pkz_chunk_entry) == 8, "pkz chunk entry layout");
#else
_Static_assert(sizeof(pkz_file_header) == 64, "pkz header layout");
_Static_assert(sizeof(pkz_chunk_entry) == 8, "pkz chunk entry layout");
#endif

#endif
