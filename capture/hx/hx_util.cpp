// Small functions of the flow table: version, times, address and protocol
// texts, and the text helpers of the rules-file reader.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "hx_internal.h"
#include "tressel.h"

extern "C" {

// Packs the version as major << 16 | minor << 8 | patch, so 9.5.0 gives 0x090500; a null buffer
// skips the text.
uint32_t orbix_hx_format_version(char *buf) {
  constexpr uint32_t major = 9, minor = 5, patch = 0;
  if (buf) sprintf(buf, "%u.%u.%u.%s", major, minor, patch, "261015");
  return major << 16 | minor << 8 | patch;
}

uint32_t orbix_hx_version(char *buf) { return orbix_hx_format_version(buf); }

uint32_t orbix_hx_api_version(void) { return 107; }

// Microseconds are cut, not rounded: 2 s and 345678 µs give 2345 ms.
uint64_t orbix_hx_timeval_to_ms(orbix_hx_time t) { return t.seconds * 1000 + t.microseconds / 1000; }

uint64_t orbix_hx_now_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return orbix_hx_timeval_to_ms({static_cast<uint64_t>(tv.tv_sec), static_cast<uint64_t>(tv.tv_usec)});
}

orbix_hx_time orbix_hx_timeval_latest(orbix_hx_time a, orbix_hx_time b) {
  // On a tie the first argument is returned.
  if (b.seconds > a.seconds || (b.seconds == a.seconds && b.microseconds > a.microseconds)) return b;
  return a;
}

// buf needs 18 bytes: six pairs of upper-case hex digits, five colons and the terminator.
char *orbix_hx_mac_to_string(const uint8_t mac[6], char *buf) {
  // Two of these per exported flow: no format parsing.
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; i++) {
    buf[3 * i] = hex[mac[i] >> 4];
    buf[3 * i + 1] = hex[mac[i] & 15];
    buf[3 * i + 2] = i < 5 ? ':' : '\0';
  }
  return buf;
}

char *orbix_hx_ipv4_to_string(uint32_t addr, char *buf, size_t size) {
  char *text = tressel_ipv4_to_string(addr, buf, size);
  if (text) return text;
  // When the helper fails, the caller still gets an empty string if the buffer has room.
  if (buf && size) buf[0] = '\0';
  return buf;
}

char *orbix_hx_ipv6_to_string(const uint8_t addr[16], char *buf, size_t size) {
  if (!buf || !size) return buf;
  if (!inet_ntop(AF_INET6, addr, buf, static_cast<socklen_t>(size))) buf[0] = '\0';
  return buf;
}

const char *orbix_hx_l4_proto_name(uint8_t proto) {
  switch (proto) {
    case 0: return "IP";
    case 1: return "ICMP";
    case 2: return "IGMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 47: return "GRE";
    case 50: return "ESP";
    case 58: return "IPv6-ICMP";
    case 89: return "OSPF";
    case 103: return "PIM";
    case 112: return "VRRP";
    default: break;
  }
  // Per thread: one buffer for the process would hand threads each
  // other's numbers.
  static thread_local char text[8];
  snprintf(text, sizeof(text), "%u", proto);
  return text;
}

uint32_t orbix_hx_next_pow2(uint32_t v) {
  // 0 and anything above 2^31 have no 32-bit answer and give 0. For 1000, the decrement gives 999,
  // the shifts set every bit below its top bit to make 1023, and adding 1 gives 1024. A power of
  // two such as 1024 comes back unchanged.
  if (v == 0 || v > 0x80000000u) return 0;
  v--;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

// Works in place: trailing blanks become terminators, and the returned pointer can be past the
// start of the text.
char *orbix_hx_trim(char *text) {
  if (!text) return text;
  while (isspace(static_cast<unsigned char>(*text))) text++;
  size_t n = strlen(text);
  while (n && isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
  return text;
}

void orbix_hx_to_lower(char *text) {
  for (; text && *text; text++) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

void orbix_hx_cut_line_end(char *text) {
  // A tab ends the text as well as a line break.
  if (text) text[strcspn(text, "\t\n\r")] = '\0';
}

// The index in names is the action value, so "Discard" gives 2; unknown names and "default" both
// give 0. The caller's text is lowercased in place.
uint8_t orbix_hx_action_from_name(char *text) {
  if (!text) return 0;
  orbix_hx_to_lower(text);
  static const char *const names[] = {"default", "forward", "discard", "user_1", "user_2", "slice"};
  for (uint8_t i = 0; i < 6; i++)
    if (strcmp(text, names[i]) == 0) return i;
  return 0;
}

}  // extern "C"
