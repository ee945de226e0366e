/* Inside liborbix: big-endian loads from packet bytes. The caller has
 * checked that the bytes are there. */
#ifndef ORBIX_BYTE_ORDER_H
#define ORBIX_BYTE_ORDER_H

#include <sys/types.h>

#include <cstdint>

static inline uint16_t be16(const u_char *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline uint32_t be32(const u_char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

#endif
