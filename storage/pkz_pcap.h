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

/* The time range the index and pkz headers of a file state: its least and
 * greatest record time, so that a clock that stepped back while recording
 * leaves no record outside it. A file's name and timeline slot keep its
 * first record's time instead. Times are (seconds << 32) | fraction, the
 * fraction in one unit for the whole file. */
typedef struct pkz_time_range {
  uint64_t least;
  uint64_t greatest;
  /* A record came after one stamped later: the clock stepped back. */
  uint8_t stepped;
} pkz_time_range;

static inline void pkz_time_range_reset(pkz_time_range *r) {
  r->least = UINT64_MAX;
  r->greatest = 0;
  r->stepped = 0;
}

static inline void pkz_time_range_note(pkz_time_range *r, uint32_t sec, uint32_t frac) {
  const uint64_t t = (uint64_t)sec << 32 | frac;
  if (t < r->least) r->least = t;
  if (t > r->greatest) r->greatest = t;
  else if (t < r->greatest) r->stepped = 1;
}

/* The header fields: least and greatest seconds and fractions, all 0 when
 * no record was noted. */
static inline void pkz_time_range_fields(const pkz_time_range *r, uint32_t *least_sec, uint32_t *least_frac,
                                         uint32_t *greatest_sec, uint32_t *greatest_frac) {
  const int empty = r->least > r->greatest;
  *least_sec = empty ? 0 : (uint32_t)(r->least >> 32);
  *least_frac = empty ? 0 : (uint32_t)r->least;
  *greatest_sec = empty ? 0 : (uint32_t)(r->greatest >> 32);
  *greatest_frac = empty ? 0 : (uint32_t)r->greatest;
}

#ifdef __cplusplus
}
#endif

#endif
