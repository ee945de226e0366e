// What the stand-in adapters read from a frame to filter, hash and steer it:
// the outer VLAN tag and the IP and port fields, seen either on an untagged
// frame or behind exactly one tag. Every read is checked against the
// captured length.
#ifndef STANDIN_FRAME_H
#define STANDIN_FRAME_H

#include <cstddef>
#include <cstdint>

namespace standin {

struct IpView {
  bool valid = false;  // IPv4 or IPv6 header present
  uint8_t version = 0;
  uint8_t proto = 0;   // IPv4 protocol or the IPv6 header's next header
  const uint8_t *src = nullptr, *dst = nullptr;
  bool ports = false;  // TCP or UDP ports readable (first fragment)
  uint16_t sport = 0, dport = 0;
  uint32_t l3 = 0;     // offset of the IP header
  uint32_t l4 = 0;     // offset of the TCP/UDP header when `ports`
};

struct FrameView {
  bool tagged = false;  // outer type 0x8100, 0x88a8 or 0x9100
  uint16_t vid = 0;
  IpView plain;         // an untagged frame's headers
  IpView behind_tag;    // a tagged frame's headers behind its one tag

  void parse(const uint8_t *data, uint32_t caplen);
  // The headers IP terms see: behind the tag only when the terms' group
  // names a VLAN, an untagged frame's otherwise.
  const IpView *ip(bool vlan_group) const {
    if (tagged) return vlan_group && behind_tag.valid ? &behind_tag : nullptr;
    return plain.valid ? &plain : nullptr;
  }
  // The same for flow keys and hashing, with or without a tag.
  const IpView *any_ip() const {
    if (plain.valid) return &plain;
    return behind_tag.valid ? &behind_tag : nullptr;
  }
};

// Equal for both directions of a conversation.
uint32_t flow_hash(const FrameView &v, const uint8_t *data, uint32_t caplen);

// Ethernet frame check sequence of the bytes.
uint32_t crc32(const uint8_t *data, size_t len);

// Address prefix test: the first `bits` bits of a and b agree.
bool prefix_equal(const uint8_t *a, const uint8_t *b, unsigned bits);

}  // namespace standin

#endif
