// Address texts, the Internet checksum and 64-bit byte order.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "lumo_private.h"

extern "C" {

LUMO_API uint16_t lumo_ip_checksum(const void *words, size_t length) {
  const auto *p = static_cast<const uint8_t *>(words);
  uint32_t sum = 0;
  for (; length > 1; length -= 2, p += 2) {
    uint16_t w;
    memcpy(&w, p, 2);
    sum += w;
  }
  if (length) {
    uint16_t w = 0;
    memcpy(&w, p, 1);  // the odd byte in the word's first byte, the other zero
    sum += w;
  }
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

// Written at the end of the buffer; returns its first character.
LUMO_API char *lumo_ipv4_to_str(uint32_t addr, char *buffer, size_t size) {
  if (!buffer || !size) return nullptr;
  char text[16];
  int n = snprintf(text, sizeof(text), "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff,
                   addr & 0xff);
  if (static_cast<size_t>(n) + 1 > size) {
    buffer[0] = '\0';
    return buffer;
  }
  char *start = buffer + size - static_cast<size_t>(n) - 1;
  memcpy(start, text, static_cast<size_t>(n) + 1);
  return start;
}

LUMO_API char *lumo_ipv6_to_str(const uint8_t addr[16], char *buffer, size_t size) {
  if (!buffer || !size) return buffer;
  if (!addr || !inet_ntop(AF_INET6, addr, buffer, static_cast<socklen_t>(size))) buffer[0] = '\0';
  return buffer;
}

LUMO_API int lumo_addr_is_ipv6(const uint8_t addr[16]) {
  if (!addr) return 0;
  for (int i = 4; i < 16; i++)
    if (addr[i]) return 1;
  return 0;
}

LUMO_API char *lumo_addr_to_str(const uint8_t addr[16], char *buffer, size_t size) {
  if (!buffer || !size) return buffer;
  if (!addr) {
    buffer[0] = '\0';
    return buffer;
  }
  if (lumo_addr_is_ipv6(addr)) return lumo_ipv6_to_str(addr, buffer, size);
  snprintf(buffer, size, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
  return buffer;
}

LUMO_API int lumo_str_to_addr(const char *text, uint8_t addr[16]) {
  if (!addr) return -1;
  memset(addr, 0, 16);
  if (!text) return -1;
  // An IPv4 text holds '.' but no ':' (an IPv6 text with a dotted tail
  // holds both).
  if (strchr(text, '.') && !strchr(text, ':')) return inet_pton(AF_INET, text, addr) == 1 ? 4 : -1;
  return inet_pton(AF_INET6, text, addr) == 1 ? 6 : -1;
}

LUMO_API uint64_t lumo_htonll(uint64_t v) { return __builtin_bswap64(v); }
LUMO_API uint64_t lumo_ntohll(uint64_t v) { return __builtin_bswap64(v); }

}  // extern "C"
