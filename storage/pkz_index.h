/* Index file format and index builder. Part of pkz.h; include that.
 *
 * An index file sits next to a stored pcap or pkz file (its path + ".idx"):
 *
 *   0    pkz_index_header (72 bytes)
 *   72   bitmap section as stored (bitmap_codec, bitmap_stored_length)
 *        digest section as stored (digest_codec, digest_stored_length)
 *
 * The bitmaps say which addresses, ports, MACs and protocol ids occur in the
 * file; the digests are one record per packet, in file order, read in lock
 * step with the pcap records (a reader advances by the digest's captured
 * length + 16). All integers are little-endian unless said otherwise; the
 * records below are the on-disk layout on x86-64. */
#ifndef PKZ_INDEX_H
#define PKZ_INDEX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct parsed_packet;

#define PKZ_INDEX_MAGIC 0x4372d15cu
#define PKZ_INDEX_VERSION 7u    /* written */
#define PKZ_INDEX_VERSION_5 5u  /* also read */
#define PKZ_INDEX_HEADER_SIZE 72u

/* Section codecs. */
#define PKZ_INDEX_CODEC_STORED 0u
#define PKZ_INDEX_CODEC_LZF 1u /* read only */
#define PKZ_INDEX_CODEC_SNAPPY 2u

/* Content flags. */
#define PKZ_INDEX_HAS_MAC 0x1u
#define PKZ_INDEX_HAS_PORTS 0x2u
#define PKZ_INDEX_HAS_ADDR_A 0x4u
#define PKZ_INDEX_HAS_ADDR_B 0x8u
#define PKZ_INDEX_HAS_TIMESTAMP 0x10u /* each digest carries a timestamp */
#define PKZ_INDEX_TIMESTAMP_NS 0x20u  /* digest timestamps are nanoseconds */
#define PKZ_INDEX_HAS_L7 0x40u
#define PKZ_INDEX_HAS_EXTENSION 0x80u /* each digest ends with device id + port */
#define PKZ_INDEX_HAS_EXT_BITMAP 0x100u
#define PKZ_INDEX_BASE_FLAGS 0x4fu    /* what the builder always writes */
#define PKZ_INDEX_FLAGS_LIMIT 0x200u  /* flags at or above this: not a valid index */

/* Bitmaps, back to back in this order when present; bit n is bit n % 8 of
 * byte n / 8. */
#define PKZ_BITMAP_MAC_SIZE 8192u     /* last two MAC bytes, big-endian, dst and src */
#define PKZ_BITMAP_PORTS_SIZE 8192u   /* src and dst port, host order */
#define PKZ_BITMAP_ADDR_A_SIZE 8192u  /* bits 8-23 of each IPv4 address (host order) */
#define PKZ_BITMAP_ADDR_B_SIZE 131072u /* bits 0-19 of each IPv4 address */
#define PKZ_BITMAP_L7_SIZE 32u        /* low 8 bits of l7_proto_2 */
#define PKZ_BITMAP_EXT_SIZE 8192u     /* (device id & 0xff) * 256 + port */
#define PKZ_BITMAP_SECTION_SIZE 155680u      /* without the extension bitmap */
#define PKZ_BITMAP_SECTION_EXT_SIZE 163872u  /* with it */

typedef struct pkz_index_header {
  uint32_t magic;                /* PKZ_INDEX_MAGIC */
  uint32_t version;              /* 7 written; 5 and 7 read */
  uint32_t two_layer;            /* 1: each digest holds outer and inner layer */
  uint32_t digest_codec;
  uint64_t pcap_length;          /* of the pcap (a pkz: its source pcap) */
  uint64_t packet_count;
  uint32_t digest_stored_length;
  uint32_t digest_raw_length;    /* packet_count x digest size */
  /* The least and greatest record time (pkz_time_range): a clock that
   * stepped back puts the first record after first_*. */
  uint32_t first_sec;
  uint32_t first_usec;
  uint32_t last_sec;
  uint32_t last_usec;
  uint32_t content_flags;
  uint32_t bitmap_codec;
  uint32_t bitmap_stored_length;
  uint32_t bitmap_raw_length;
} pkz_index_header;

/* Digest layer kinds. */
#define PKZ_DIGEST_NO_IP 0u
#define PKZ_DIGEST_IPV4 1u
#define PKZ_DIGEST_IPV4_L4 2u
#define PKZ_DIGEST_IPV6 3u
#define PKZ_DIGEST_IPV6_L4 4u

#pragma pack(push, 1)
/* One layer of a version-7 digest, from its kind byte on. The first layer
 * starts at digest offset 2, the second at 24; the second has its vlan bytes
 * zero. Ports and addresses are in network order; for IPv6 the addresses are
 * the last four bytes of each address. */
typedef struct pkz_digest_layer {
  uint8_t kind;        /* PKZ_DIGEST_*, bits 4-7 zero */
  uint8_t zero;
  uint8_t l4_protocol; /* kinds 2 and 4 */
  uint8_t vlan[3];     /* LE 24-bit: vlan_id bits 0-11, qinq_vlan_id bits 12-23 */
  uint16_t src_port;   /* kinds 2 and 4 */
  uint16_t dst_port;
  uint32_t src_addr;   /* kinds 1-4 */
  uint32_t dst_addr;
  uint16_t l7_proto_1;
  uint16_t l7_proto_2;
} pkz_digest_layer;

/* Version-7 digest, first layer (24 bytes). With the two-layer flag a second
 * pkz_digest_layer follows at 24 (46 bytes). Then, with PKZ_INDEX_HAS_TIMESTAMP,
 * u32 seconds + u32 fraction (usec, or nsec with PKZ_INDEX_TIMESTAMP_NS); then,
 * with PKZ_INDEX_HAS_EXTENSION, u16 device id + u8 port. */
typedef struct pkz_digest {
  uint16_t caplen; /* low 16 bits of the captured length */
  pkz_digest_layer layer;
} pkz_digest;

/* Version-5 digest (read only): 20 bytes, 38 with a second layer; then the
 * timestamp and extension as in version 7. No L7 ids. */
typedef struct pkz_digest_v5 {
  uint16_t caplen;
  uint8_t kind;
  uint8_t l4_protocol;
  uint16_t vlan_id;
  uint16_t qinq_vlan_id;
  uint16_t src_port;
  uint16_t dst_port;
  uint32_t src_addr;
  uint32_t dst_addr;
} pkz_digest_v5;

/* Second layer of a version-5 digest, at offset 20. */
typedef struct pkz_digest_v5_layer2 {
  uint8_t kind;
  uint8_t l4_protocol;
  uint8_t unused[4];
  uint16_t src_port;
  uint16_t dst_port;
  uint32_t src_addr;
  uint32_t dst_addr;
} pkz_digest_v5_layer2;
#pragma pack(pop)

#define PKZ_DIGEST_SIZE_V7 24u
#define PKZ_DIGEST_SIZE_V7_TWO_LAYER 46u
#define PKZ_DIGEST_SIZE_V5 20u
#define PKZ_DIGEST_SIZE_V5_TWO_LAYER 38u
#define PKZ_DIGEST_LAYER2_OFFSET_V7 24u
#define PKZ_DIGEST_LAYER2_OFFSET_V5 20u
#define PKZ_DIGEST_TIMESTAMP_SIZE 8u
#define PKZ_DIGEST_EXTENSION_SIZE 3u

/* Digest size for a header's version, two-layer flag and content flags; 0 for
 * an unknown version. */
static inline uint32_t pkz_digest_size(uint32_t version, uint32_t two_layer, uint32_t flags) {
  uint32_t size;
  if (version == PKZ_INDEX_VERSION)
    size = two_layer ? PKZ_DIGEST_SIZE_V7_TWO_LAYER : PKZ_DIGEST_SIZE_V7;
  else if (version == PKZ_INDEX_VERSION_5)
    size = two_layer ? PKZ_DIGEST_SIZE_V5_TWO_LAYER : PKZ_DIGEST_SIZE_V5;
  else
    return 0;
  if (flags & PKZ_INDEX_HAS_TIMESTAMP) size += PKZ_DIGEST_TIMESTAMP_SIZE;
  if (flags & PKZ_INDEX_HAS_EXTENSION) size += PKZ_DIGEST_EXTENSION_SIZE;
  return size;
}

/* Layer sources. */
#define PKZ_LAYER_OUTER 0u      /* the outer headers, one layer */
#define PKZ_LAYER_BOTH 1u       /* outer and inner, two layers */
#define PKZ_LAYER_INNER 2u      /* the inner headers as the only layer */

/* Layout options. */
#define PKZ_INDEX_OPT_TIMESTAMP 0x1u
#define PKZ_INDEX_OPT_EXTENSION 0x2u

/* Sizing of the builders of one pcap size and setting; computed once, read
 * only afterwards and shared by every builder of a program. */
typedef struct pkz_index_layout {
  uint32_t version;       /* 7 */
  uint32_t two_layer;
  uint32_t layer_source;  /* PKZ_LAYER_* */
  uint32_t header_size;   /* 72 */
  uint32_t bitmap_size;   /* bitmap section, uncompressed */
  uint32_t digest_size;
  uint64_t digest_area;   /* capacity x digest_size, bytes */
  uint64_t memory_size;   /* a builder's memory, multiple of the page size */
  uint8_t timestamps;
  uint8_t extension;
  uint8_t pad[6];
  /* Digests a builder holds: (pcap_length - 24) / 58 + 1, never more than a
   * digest section of 4 GiB - 1 allows. */
  uint64_t capacity;
} pkz_index_layout;

/* One index under construction; used by one thread at a time. Memory layout:
 * room for the header, the bitmaps from offset 72 in section order, the digest
 * area, then from the next page boundary the output area where finalize
 * writes the header and the compressed sections. */
typedef struct pkz_index_builder {
  pkz_index_layout layout;
  uint8_t *memory;
  int owns_memory;        /* 1: allocated (and unmapped) by the builder */
  int locked;             /* the owned memory is locked in RAM */
  uint8_t *bitmap_mac;
  uint8_t *bitmap_ports;
  uint8_t *bitmap_addr_a;
  uint8_t *bitmap_addr_b;
  uint8_t *bitmap_l7;
  uint8_t *bitmap_ext;    /* null without the extension */
  uint8_t *digests;
  uint8_t *output;
  uint64_t digest_bytes;  /* written so far */
  uint64_t output_length; /* after finalize */
} pkz_index_builder;

/* Fills the layout for a pcap of pcap_length bytes. two_layer and
 * layer_source as PKZ_LAYER_*; options PKZ_INDEX_OPT_*. 0, or -1 (EINVAL). */
int pkz_index_layout_init(pkz_index_layout *layout, uint32_t two_layer, uint32_t layer_source,
                          uint64_t pcap_length, uint32_t options);

/* Sizes the layout for exactly `digests` packets instead (for pcaps of
 * records shorter than the layout's estimate assumes). 0, or -1 (ERANGE)
 * when that many digests exceed a 4 GiB digest section. */
int pkz_index_layout_set_capacity(pkz_index_layout *layout, uint64_t digests);

/* Sets up a builder. memory, when given, is the caller's (layout->memory_size
 * bytes, page aligned) and stays the caller's; otherwise the builder maps
 * its own, locked in RAM with lock_required ("Unable to lock memory [%s]" on
 * stderr and -1 when that fails) and tried without. The memory is cleared.
 * lock_required PKZ_INDEX_LOCK_ON_FAULT locks the builder's own memory page
 * by page as the index first writes it, best effort: a builder sized for the
 * largest file then holds only what its files use.
 * 0, or -1 with errno. */
#define PKZ_INDEX_LOCK_ON_FAULT 2
int pkz_index_builder_init(pkz_index_builder *b, const pkz_index_layout *layout, void *memory,
                           int lock_required);

/* Empties the builder for the next file. */
void pkz_index_builder_reset(pkz_index_builder *b);

/* Adds one packet: caplen captured bytes of frame, parsed by
 * parse_packet_headers. ts_frac is usec or nsec as the capture has it. No
 * allocation, no syscall. 0, or -1 (errno ENOSPC) once the layout's capacity
 * is reached: the packet is not added. */
int pkz_index_add_packet(pkz_index_builder *b, const uint8_t *frame, uint16_t caplen,
                         const struct parsed_packet *pkt, uint32_t ts_sec, uint32_t ts_frac,
                         uint16_t device_id, uint8_t port);

/* Number of digests added since the last reset. */
uint64_t pkz_index_packet_count(const pkz_index_builder *b);

/* Writes the finished index into the output area: header, then the bitmap and
 * digest sections, each raw Snappy or stored when Snappy does not shrink it.
 * The times are the least and greatest record time (pkz_time_range), in
 * microseconds; nanoseconds only marks the digest timestamps. With
 * no digest "Index compression error, digest length is 0" goes to stderr and
 * the index ends after the bitmaps. Returns the digest section length as
 * stored (0 without digests), or -1 (EINVAL) on bad arguments. */
int64_t pkz_index_finalize(pkz_index_builder *b, uint64_t packet_count, uint64_t pcap_length,
                           uint32_t first_sec, uint32_t first_usec, uint32_t last_sec,
                           uint32_t last_usec, int nanoseconds);

/* The finished index bytes, valid until the next reset; *length gets their
 * length (0 before finalize). Write them to the index file unchanged. */
const uint8_t *pkz_index_get_output(const pkz_index_builder *b, uint64_t *length);

/* Frees the memory unless it was the caller's. */
void pkz_index_builder_free(pkz_index_builder *b);

#ifdef __cplusplus
}
static_assert(sizeof(pkz_index_header) == 72, "index header layout");
static_assert(sizeof(pkz_digest_layer) == 22, "digest layer layout");
static_assert(sizeof(pkz_digest) == 24, "digest layout");
static_assert(sizeof(pkz_digest_v5) == 20, "v5 digest layout");
static_assert(sizeof(pkz_digest_v5_layer2) == 18, "v5 second layer layout");
#else
_Static_assert(sizeof(pkz_index_header) == 72, "index header layout");
_Static_assert(sizeof(pkz_digest_layer) == 22, "digest layer layout");
_Static_assert(sizeof(pkz_digest) == 24, "digest layout");
_Static_assert(sizeof(pkz_digest_v5) == 20, "v5 digest layout");
_Static_assert(sizeof(pkz_digest_v5_layer2) == 18, "v5 second layer layout");
#endif

#endif
