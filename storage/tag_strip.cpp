// The frame as the index sees it: the headers parse_packet_headers looks
// through are taken out, so that a BPF program run on the result answers as
// the digests do.
#include "pkz_packet.h"
#include "pkz_packet_internal.h"

#include <cstring>

namespace {

constexpr uint16_t kEthIPv4 = 0x0800;
constexpr uint16_t kEthIPv6 = 0x86DD;
constexpr uint16_t kEthMpls = 0x8847;
constexpr uint16_t kEthPppoe = 0x8864;

inline uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

extern "C" {

uint32_t pkz_strip_tags(const uint8_t *frame, uint32_t caplen, uint8_t *out, uint32_t *removed) {
  *removed = 0;
  pkz_internal::link_payload link;
  if (!pkz_internal::find_link_payload(frame, caplen, &link)) return 0;
  const uint32_t eth = link.eth;
  uint16_t type = link.type;
  uint32_t l3 = link.l3;
  if (type == kEthMpls) {
    uint32_t at = l3;
    bool bottom = false;
    while (!bottom && caplen - at >= 4) {
      bottom = frame[at + 2] & 1;
      at += 4;
    }
    const int version = bottom && at < caplen ? frame[at] >> 4 : 0;
    if (version == 4 || version == 6) {
      type = version == 4 ? kEthIPv4 : kEthIPv6;
      l3 = at;
    }
  } else if (type == kEthPppoe && caplen - l3 >= 7) {
    // The PPP protocol may be compressed to its one odd low byte.
    uint16_t ppp = frame[l3 + 6];
    uint32_t ip = l3 + 7;
    if (!(ppp & 1)) {
      ppp = caplen - l3 >= 8 ? be16(frame + l3 + 6) : 0;
      ip = l3 + 8;
    }
    if (ppp == 0x0021 || ppp == 0x0057) {
      type = ppp == 0x0021 ? kEthIPv4 : kEthIPv6;
      l3 = ip;
    }
  }
  // IPv6 extension headers, when the whole chain was captured.
  uint32_t ext_end = 0;
  uint8_t last_next = 0;
  if (type == kEthIPv6 && caplen - l3 >= 40) {
    uint8_t next = frame[l3 + 6];
    uint32_t at = l3 + 40;
    bool whole = true;
    while (pkz_internal::is_ipv6_extension(next)) {
      if (at > caplen || caplen - at < 8) {
        whole = false;
        break;
      }
      const uint32_t len = next == 44 ? 8 : next == 51 ? frame[at + 1] * 4u + 8 : frame[at + 1] * 8u + 8;
      next = frame[at];
      at += len;
    }
    if (whole && at > l3 + 40 && at <= caplen) {
      ext_end = at;
      last_next = next;
    }
  }
  if (eth == 0 && l3 == 14 && !ext_end) return 0;

  uint32_t n = 0;
  std::memcpy(out, frame + eth, 12);
  out[12] = uint8_t(type >> 8);
  out[13] = uint8_t(type);
  n = 14;
  if (ext_end) {
    std::memcpy(out + n, frame + l3, 40);
    const uint32_t cut = ext_end - (l3 + 40);
    out[n + 6] = last_next;
    const uint16_t payload = be16(frame + l3 + 4);
    if (payload >= cut) {
      out[n + 4] = uint8_t((payload - cut) >> 8);
      out[n + 5] = uint8_t(payload - cut);
    }
    n += 40;
    std::memcpy(out + n, frame + ext_end, caplen - ext_end);
    n += caplen - ext_end;
  } else {
    std::memcpy(out + n, frame + l3, caplen - l3);
    n += caplen - l3;
  }
  *removed = caplen - n;
  return n;
}

}  // extern "C"
