// CRC-32 (ISO-HDLC) and four CRC-16 variants, table-driven. The tables are
// built at compile time; CRC-32 reads eight bytes per step (one table per
// byte position) because it runs over whole payloads.
#include <array>
#include <cstring>

#include "lumo_private.h"

namespace {

using Table = std::array<uint32_t, 256>;

// Table 0 is the reflected CRC-32 table for polynomial 0xEDB88320. Table s gives the effect of a
// byte followed by s zero bytes, which lets lumo_crc32 fold eight bytes with eight lookups.
constexpr std::array<Table, 8> make_crc32_tables() {
  std::array<Table, 8> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++)
    for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  return t;
}

// Unreflected polynomial 0x1021: processes the top byte.
constexpr Table make_crc16_msb() {
  Table t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 8;
    for (int k = 0; k < 8; k++) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
    t[i] = c & 0xffff;
  }
  return t;
}

// Reflected polynomial 0x8408.
constexpr Table make_crc16_lsb() {
  Table t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? ((c >> 1) ^ 0x8408) : (c >> 1);
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc32 = make_crc32_tables();
constexpr auto kCrc16Msb = make_crc16_msb();
constexpr auto kCrc16Lsb = make_crc16_lsb();

// Non-reflected CRC-16 update kept within 16 bits; the caller chooses the starting value.
uint32_t crc16_msb(uint32_t crc, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) crc = ((crc << 8) ^ kCrc16Msb[((crc >> 8) ^ p[i]) & 0xff]) & 0xffff;
  return crc;
}

// Reflected CRC-16 update: the low byte is shifted out and replaced through the table.
uint32_t crc16_lsb(uint32_t crc, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) crc = (crc >> 8) ^ kCrc16Lsb[(crc ^ p[i]) & 0xff];
  return crc;
}

}  // namespace

extern "C" {

// The four variants differ only in direction, start value and final inversion. CCITT-FALSE and
// XMODEM are non-reflected, starting from 0xFFFF and 0; KERMIT is reflected from 0; X25 is
// reflected from 0xFFFF with the result inverted.
LUMO_API uint32_t lumo_crc16_ccitt_false(const uint8_t *data, size_t length) {
  return crc16_msb(0xffff, data, length);
}

LUMO_API uint32_t lumo_crc16_xmodem(const uint8_t *data, size_t length) {
  return crc16_msb(0, data, length);
}

LUMO_API uint32_t lumo_crc16_kermit(const uint8_t *data, size_t length) {
  return crc16_lsb(0, data, length);
}

LUMO_API uint32_t lumo_crc16_x25(const uint8_t *data, size_t length) {
  return ~crc16_lsb(0xffff, data, length) & 0xffff;
}

// crc is the value a previous call returned, or 0 to start, so a payload can be fed in pieces; the
// inversions at entry and exit cancel between calls.
LUMO_API uint32_t lumo_crc32(const void *data, size_t length, uint32_t crc) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  crc = ~crc;
  for (; length >= 8; length -= 8, p += 8) {
    uint64_t w;
    memcpy(&w, p, 8);  // little-endian
    // The running CRC mixes into the first four bytes of the word; the other four feed the tables
    // directly.
    w ^= crc;
    crc = kCrc32[7][w & 0xff] ^ kCrc32[6][(w >> 8) & 0xff] ^ kCrc32[5][(w >> 16) & 0xff] ^
          kCrc32[4][(w >> 24) & 0xff] ^ kCrc32[3][(w >> 32) & 0xff] ^ kCrc32[2][(w >> 40) & 0xff] ^
          kCrc32[1][(w >> 48) & 0xff] ^ kCrc32[0][w >> 56];
  }
  // The remaining 0 to 7 bytes go through table 0 one at a time.
  for (; length; length--, p++) crc = (crc >> 8) ^ kCrc32[0][(crc ^ *p) & 0xff];
  return ~crc;
}

}  // extern "C"
