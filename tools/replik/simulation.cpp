// Synthetic traffic for simulation mode: 1,510-byte UDP frames from
// consecutive source addresses, as a pcap image in memory.
#include "replik.h"

#include <cstring>

namespace replik {

namespace {

// Writes the high byte first, as network byte order needs; here it stores the UDP length in the
// pseudo-header.
void store_be16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Copies the four bytes in host byte order, the same order the pcap magic number is written in, so
// a reader can tell which order the file uses.
void store_le32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

constexpr uint8_t kFrameHead[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05,  // destination
    0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,  // source
    0x08, 0x00,                          // IPv4
    0x45, 0x00, 0x05, 0xd8, 0x07, 0xdd, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
    10,   0,    0,    1,                 // source, counted up per frame
    192,  168,  0,    1,                 // destination
    0x07, 0xdd, 0x0b, 0xb8,              // UDP 2013 -> 3000
    0x05, 0xc4, 0x00, 0x00,              // length 1476, checksum
};
// The IPv4 header follows the 14-byte Ethernet header, and UDP starts at 34 because the IPv4
// header has no options (20 bytes); kUdpLen counts the 8-byte UDP header plus its payload.
constexpr uint32_t kIp = 14, kUdp = 34, kUdpLen = 1476;
static_assert(sizeof kFrameHead == 42, "Ethernet, IPv4 and UDP headers");

}  // namespace

uint64_t build_synthetic_traffic(uint8_t *buf, uint64_t length) {
  // Returns 0 when the buffer cannot hold the 24-byte file header plus at least one record.
  if (length < 24 + kSimRecordLen) return 0;
  store_le32(buf, PCAP_MAGIC_USEC);
  buf[4] = 2;  // version 2.4, little-endian
  buf[5] = 0;
  buf[6] = 4;
  buf[7] = 0;
  std::memset(buf + 8, 0, 8);
  store_le32(buf + 16, kSnaplen);
  // Bytes 8 to 15 (time zone and accuracy) stay zero, then the snapshot length and link type 1,
  // which is Ethernet.
  store_le32(buf + 20, 1);

  uint64_t off = 24;
  uint32_t source = (10u << 24) | 1;
  // Only whole records are written, so the result is 24 plus a multiple of kSimRecordLen; any
  // shorter tail of the buffer stays unused.
  while (off + kSimRecordLen <= length) {
    uint8_t *rec = buf + off;
    // Record timestamps are zero, and the captured and wire lengths are equal, so the sender
    // treats these frames as untruncated and rewrites their headers.
    std::memset(rec, 0, 8);
    store_le32(rec + 8, kSimFrameLen);
    store_le32(rec + 12, kSimFrameLen);
    uint8_t *f = rec + 16;
    std::memcpy(f, kFrameHead, sizeof kFrameHead);
    std::memset(f + sizeof kFrameHead, 0, kSimFrameLen - sizeof kFrameHead);
    f[kIp + 12] = uint8_t(source >> 24);
    f[kIp + 13] = uint8_t(source >> 16);
    f[kIp + 14] = uint8_t(source >> 8);
    f[kIp + 15] = uint8_t(source);
    // The template's checksum field is zero, so summing the header as it stands gives the checksum
    // for this frame's source address.
    const uint16_t ip_check = ipv4_header_checksum(f + kIp, 20);
    std::memcpy(f + kIp + 10, &ip_check, 2);
    // The pseudo-header holds the source and destination addresses, a zero byte, protocol 17 and
    // the UDP length; the UDP checksum field inside the summed datagram is still zero from the
    // template.
    uint8_t pseudo[12];
    std::memcpy(pseudo, f + kIp + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 17;
    store_be16(pseudo + 10, kUdpLen);
    uint16_t udp_check =
        uint16_t(~checksum_fold(checksum_add(checksum_add(0, pseudo, 12), f + kUdp, kUdpLen)));
    // A UDP checksum of zero means "no checksum", so a sum that comes out zero is sent as 0xffff.
    if (udp_check == 0) udp_check = 0xffff;
    std::memcpy(f + kUdp + 6, &udp_check, 2);
    source++;
    off += kSimRecordLen;
  }
  return off;
}

}  // namespace replik
