// Header rewriting on frames that do not fit the common case: every prefix
// of a frame, malformed headers, fragments and UDP checksums of zero. The
// rewritten checksums of whole frames are checked against scapy by
// tests/replik/test_replik_rewrite.py.
#include "replik.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <vector>

using namespace replik;

namespace {

// Ethernet + optional tags + IPv4 + UDP with a payload; checksums valid.
std::vector<uint8_t> udp_frame(std::vector<uint16_t> tags, uint32_t payload, uint16_t frag = 0,
                               uint32_t ip_options = 0) {
  std::vector<uint8_t> f = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
  for (uint16_t t : tags) f.insert(f.end(), {uint8_t(t >> 8), uint8_t(t), 0, 5});
  f.insert(f.end(), {0x08, 0x00});
  const size_t ip = f.size();
  const uint32_t ihl = 20 + ip_options;
  const uint16_t total = uint16_t(ihl + 8 + payload);
  f.insert(f.end(), {uint8_t(0x40 | ihl / 4), 0, uint8_t(total >> 8), uint8_t(total), 0, 1, uint8_t(frag >> 8),
                     uint8_t(frag), 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
  for (uint32_t i = 0; i < ip_options; i++) f.push_back(1);  // NOP options
  const size_t udp = f.size();
  f.insert(f.end(), {0x30, 0x39, 0x00, 0x35, uint8_t((8 + payload) >> 8), uint8_t(8 + payload), 0, 0});
  for (uint32_t i = 0; i < payload; i++) f.push_back(uint8_t(i * 7));
  const uint16_t ipc = ipv4_header_checksum(&f[ip], ihl);
  std::memcpy(&f[ip + 10], &ipc, 2);
  uint8_t pseudo[12];
  std::memcpy(pseudo, &f[ip + 12], 8);
  pseudo[8] = 0;
  pseudo[9] = 17;
  pseudo[10] = uint8_t((8 + payload) >> 8);
  pseudo[11] = uint8_t(8 + payload);
  uint16_t c = uint16_t(~checksum_fold(checksum_add(checksum_add(0, pseudo, 12), &f[udp], 8 + payload)));
  if (c == 0) c = 0xffff;
  std::memcpy(&f[udp + 6], &c, 2);
  return f;
}

rewrite_values all_fields() {
  rewrite_values v;
  v.set_src_mac = v.set_dst_mac = true;
  std::memset(v.src_mac, 0xaa, 6);
  std::memset(v.dst_mac, 0xbb, 6);
  v.src_ip = inet_addr("192.0.2.1");
  v.dst_ip = inet_addr("198.51.100.7");
  v.src_port = htons(1111);
  v.dst_port = htons(2222);
  return v;
}

TEST(Reforge, EveryPrefixOfAFrameStaysInBounds) {
  // Each prefix is copied into a buffer of exactly its size, so a read or
  // write past the captured bytes shows under the sanitizers.
  for (const auto &frame : {udp_frame({}, 40), udp_frame({0x8100, 0x8100}, 3, 0, 8), udp_frame({0x88a8}, 0)}) {
    for (size_t len = 0; len <= frame.size(); len++) {
      std::vector<uint8_t> cut(frame.begin(), frame.begin() + long(len));
      reforge_packet(uint32_t(len), cut.data(), all_fields());
      EXPECT_LE(reforge_span(uint32_t(len), cut.data()), len);
    }
  }
}

TEST(Reforge, MalformedOrForeignHeadersKeepTheirBytes) {
  struct row {
    const char *what;
    std::vector<uint8_t> frame;
    size_t damage_at;
    uint8_t damage;
  };
  std::vector<uint8_t> base = udp_frame({}, 20);
  std::vector<row> rows = {
      {"IHL below 5", base, 14, 0x44},
      {"IHL past the end", base, 14, 0x4f},
      {"IPv6 version nibble", base, 14, 0x65},
      {"not IPv4", base, 12, 0x86},
  };
  for (row &r : rows) {
    r.frame[r.damage_at] = r.damage;
    std::vector<uint8_t> out = r.frame;
    rewrite_values v = all_fields();
    reforge_packet(uint32_t(out.size()), out.data(), v);
    // MACs change, nothing after them.
    EXPECT_EQ(out[0], 0xbb) << r.what;
    EXPECT_EQ(out[6], 0xaa) << r.what;
    EXPECT_TRUE(std::equal(out.begin() + 12, out.end(), r.frame.begin() + 12)) << r.what;
  }
}

TEST(Reforge, LaterFragmentsKeepTheirPayloadAndZeroUdpChecksumStays) {
  // A later fragment: its first payload bytes look like a UDP header but
  // are data; only the IPv4 header changes.
  std::vector<uint8_t> frag = udp_frame({}, 16, 0x0003);
  std::vector<uint8_t> out = frag;
  reforge_packet(uint32_t(out.size()), out.data(), all_fields());
  EXPECT_TRUE(std::equal(out.begin() + 34, out.end(), frag.begin() + 34));
  EXPECT_EQ(ipv4_header_checksum(&out[14], 20), 0);

  std::vector<uint8_t> none = udp_frame({}, 10);
  none[40] = none[41] = 0;
  reforge_packet(uint32_t(none.size()), none.data(), all_fields());
  EXPECT_EQ(none[40], 0);
  EXPECT_EQ(none[41], 0);
  EXPECT_EQ(none[34], 1111 >> 8);
}

// Sum of the UDP datagram with its pseudo-header: 0xffff when valid.
uint16_t udp_sum(const std::vector<uint8_t> &f, size_t ip) {
  const size_t udp = ip + 20;
  const uint32_t len = uint32_t(f[udp + 4] << 8 | f[udp + 5]);
  uint8_t pseudo[12];
  std::memcpy(pseudo, &f[ip + 12], 8);
  pseudo[8] = 0;
  pseudo[9] = 17;
  pseudo[10] = uint8_t(len >> 8);
  pseudo[11] = uint8_t(len);
  return checksum_fold(checksum_add(checksum_add(0, pseudo, 12), &f[udp], len));
}

TEST(Reforge, ChecksumThatComesOutZeroIsSentAsFfff) {
  // Choose the two payload bytes so that the rewritten datagram sums to
  // 0xffff before the complement: its checksum computes to zero.
  rewrite_values v;
  v.src_ip = inet_addr("192.0.2.1");
  std::vector<uint8_t> f = udp_frame({}, 2);
  f[42] = f[43] = 0;
  std::vector<uint8_t> probe = f;
  probe[40] = probe[41] = 0;
  std::memcpy(&probe[26], &v.src_ip, 4);
  const uint16_t partial = udp_sum(probe, 14);
  const uint16_t fill = uint16_t(0xffff - partial);
  std::memcpy(&f[42], &fill, 2);
  reforge_packet(uint32_t(f.size()), f.data(), v);
  EXPECT_EQ(f[40], 0xff);
  EXPECT_EQ(f[41], 0xff);
  EXPECT_EQ(udp_sum(f, 14), 0xffff);
}

TEST(Reforge, FirstFragmentChecksumFollowsTheChangesIncrementally) {
  // The first fragment's checksum covers bytes that are not in this frame;
  // the update must equal what a full sum over the whole datagram gives.
  std::vector<uint8_t> whole = udp_frame({}, 64);
  std::vector<uint8_t> first = whole;
  first[20] = 0x20;  // more fragments
  first.resize(14 + 20 + 8 + 24);
  reforge_packet(uint32_t(whole.size()), whole.data(), all_fields());
  reforge_packet(uint32_t(first.size()), first.data(), all_fields());
  EXPECT_EQ(first[40], whole[40]);
  EXPECT_EQ(first[41], whole[41]);
  EXPECT_EQ(udp_sum(whole, 14), 0xffff);
}

}  // namespace
