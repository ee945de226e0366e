/* Classic pcap headers: the byte order and time unit a global header's magic
 * announces, its snapshot length and link type, and record headers carried
 * from one file's format into another's. Inline, C linkage. */
#ifndef PKZ_PCAP_H
#define PKZ_PCAP_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pkz_pcap_format {
  uint8_t swapped;   /* written in the other byte order than this machine's */
  uint8_t nano;      /* time stamps in nanoseconds, not microseconds */
  uint32_t snaplen;
  uint32_t linktype;
} pkz_pcap_format;

/* A 32-bit header word in the file's byte order. */
static inline uint32_t pkz_pcap_load32(const uint8_t *p, int swapped) {
  uint32_t v;
  memcpy(&v, p, 4);
  return swapped ? __builtin_bswap32(v) : v;
}

static inline void pkz_pcap_store32(uint8_t *p, uint32_t v, int swapped) {
  if (swapped) v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
}

/* Reads a 24-byte global header: 1 with *out filled, 0 (out untouched) when
 * the magic is none of the four classic ones. */
static inline int pkz_pcap_decode_header(const uint8_t *header, pkz_pcap_format *out) {
  uint32_t magic;
  memcpy(&magic, header, 4);
  pkz_pcap_format f;
  switch (magic) {
    case 0xa1b2c3d4u: f.swapped = 0; f.nano = 0; break;
    case 0xa1b23c4du: f.swapped = 0; f.nano = 1; break;
    case 0xd4c3b2a1u: f.swapped = 1; f.nano = 0; break;
    case 0x4d3cb2a1u: f.swapped = 1; f.nano = 1; break;
    default: return 0;
  }
  f.snaplen = pkz_pcap_load32(header + 16, f.swapped);
  f.linktype = pkz_pcap_load32(header + 20, f.swapped);
  *out = f;
  return 1;
}

/* A 16-byte record header of format `from` written in format `to`: the time
 * in the target's unit (a microsecond count out of range becomes the last
 * nanosecond of its second), caplen as given, the wire length kept. */
static inline void pkz_pcap_convert_record(const uint8_t *in, const pkz_pcap_format *from,
                                           const pkz_pcap_format *to, uint32_t caplen,
                                           uint8_t out[16]) {
  const uint32_t sec = pkz_pcap_load32(in, from->swapped);
  uint32_t frac = pkz_pcap_load32(in + 4, from->swapped);
  const uint32_t wire = pkz_pcap_load32(in + 12, from->swapped);
  if (from->nano && !to->nano)
    frac /= 1000;
  else if (!from->nano && to->nano)
    frac = frac >= 1000000u ? 999999999u : frac * 1000u;
  pkz_pcap_store32(out, sec, to->swapped);
  pkz_pcap_store32(out + 4, frac, to->swapped);
  pkz_pcap_store32(out + 8, caplen, to->swapped);
  pkz_pcap_store32(out + 12, wire, to->swapped);
}

#ifdef __cplusplus
}
#endif

#endif
