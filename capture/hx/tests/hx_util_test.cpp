// Texts and small helpers of the flow table, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../hx_internal.h"
#include "hx_harness.h"

using namespace hxtest;

TEST(HxUtil, VersionTexts) {
  char buf[64];
  // orbix_hx_format_version and orbix_hx_version fill the buffer and return the same number.
  EXPECT_EQ(orbix_hx_format_version(buf), 591104u);
  EXPECT_STREQ(buf, "9.5.0.261015");
  EXPECT_EQ(orbix_hx_version(buf), 591104u);
  EXPECT_EQ(orbix_hx_api_version(), 107u);
}

TEST(HxUtil, NextPow2) {
  // Powers of two and 0 come back unchanged, and other values round up. Anything above 0x80000000
  // has no 32-bit power of two, so the result is 0.
  const uint32_t cases[][2] = {{0, 0},          {1, 1},          {3, 4},          {1024, 1024},
                               {512000, 524288}, {0x80000000u, 0x80000000u}, {0x80000001u, 0}, {0xffffffffu, 0}};
  for (const auto &c : cases) EXPECT_EQ(orbix_hx_next_pow2(c[0]), c[1]) << c[0];
}

TEST(HxUtil, ProtocolNamesAndPerThreadNumberText) {
  const std::pair<uint8_t, const char *> names[] = {{0, "IP"},   {1, "ICMP"},       {2, "IGMP"}, {6, "TCP"},
                                                    {17, "UDP"}, {47, "GRE"},       {50, "ESP"}, {58, "IPv6-ICMP"},
                                                    {89, "OSPF"}, {103, "PIM"},     {112, "VRRP"}, {255, "255"}};
  // Named protocols give fixed names. Any other number, 255 included, gives its decimal text.
  for (const auto &[n, text] : names) EXPECT_STREQ(orbix_hx_l4_proto_name(n), text);
  // Number text lives in a per-thread buffer. Another thread's call leaves it alone, but this
  // thread's next call overwrites it, so a caller that keeps the text must copy it first.
  const char *mine = orbix_hx_l4_proto_name(132);
  EXPECT_STREQ(mine, "132");
  std::thread([] { EXPECT_STREQ(orbix_hx_l4_proto_name(33), "33"); }).join();
  EXPECT_STREQ(mine, "132");  // another thread's number did not overwrite it
  EXPECT_STREQ(orbix_hx_l4_proto_name(33), "33");
  EXPECT_STREQ(mine, "33");  // this thread's next call does
}

TEST(HxUtil, AddressTexts) {
  char buf[32];
  // The address is a host-order value. The text is written right-aligned, ending at the buffer's
  // last byte, and the pointer returned marks where it starts.
  char *p = orbix_hx_ipv4_to_string(0x0a000001u, buf, sizeof(buf));
  EXPECT_STREQ(p, "10.0.0.1");
  EXPECT_EQ(p + strlen("10.0.0.1"), buf + sizeof(buf) - 1);  // placed at the end
  EXPECT_STREQ(orbix_hx_ipv4_to_string(0xffffffffu, buf, sizeof(buf)), "255.255.255.255");
  EXPECT_STREQ(orbix_hx_ipv4_to_string(0, buf, sizeof(buf)), "0.0.0.0");
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  char b6[64];
  // IPv6 text collapses the run of zero groups to "::". MAC text is upper-case hex.
  EXPECT_STREQ(orbix_hx_ipv6_to_string(v6, b6, sizeof(b6)), "2001:db8::1");
  const uint8_t mac[6] = {0x00, 0x1b, 0xaa, 0x0f, 0xc0, 0xff};
  char m[18];
  EXPECT_STREQ(orbix_hx_mac_to_string(mac, m), "00:1B:AA:0F:C0:FF");
}

TEST(HxUtil, TimesAndTextHelpers) {
  // Microseconds are truncated, not rounded: 12 s and 345678 µs give 12345 ms.
  EXPECT_EQ(orbix_hx_timeval_to_ms({12, 345678}), 12345u);
  const orbix_hx_time a{5, 10}, b{5, 20}, c{6, 0};
  // The later time is chosen by seconds first, then by microseconds.
  EXPECT_EQ(orbix_hx_timeval_latest(a, b).microseconds, 20u);
  EXPECT_EQ(orbix_hx_timeval_latest(c, b).seconds, 6u);
  EXPECT_GT(orbix_hx_now_ms(), 1600000000000ull);

  char t1[] = " \t Forward \r\n";
  EXPECT_STREQ(orbix_hx_trim(t1), "Forward");
  char t2[] = "User_2";
  // The name is matched without regard to case and is lower-cased in place. An unknown name gives
  // 0.
  EXPECT_EQ(orbix_hx_action_from_name(t2), ORBIX_HX_ACTION_USER_2);
  EXPECT_STREQ(t2, "user_2");
  char t3[] = "nonsense";
  EXPECT_EQ(orbix_hx_action_from_name(t3), 0);
  char t4[] = "discard\tkept\n";
  // The text is cut from the tab on.
  orbix_hx_cut_line_end(t4);
  EXPECT_STREQ(t4, "discard");
}

TEST(HxFlow, TextForm) {
  const uint32_t A = ip4(10, 0, 0, 1), B = ip4(10, 0, 0, 2);
  Table tb;
  // Each frame is 60 bytes on the wire. Three forward frames give 180 bytes and two reverse frames
  // give 120. The flags appear in decimal as 2 and 18, and the duration is 105 - 100 = 5 s.
  const Bytes fwd = cat({eth(0x0800, {7}), ipv4(A, B, 6, tcp(1000, 80, 0x02, 2))});  // 60 bytes on the wire
  const Bytes rev = cat({eth(0x0800, {7}), ipv4(B, A, 6, tcp(80, 1000, 0x12, 2))});
  static std::string text;
  orbix_hx_set_flow_expired_callback(
      tb.t,
      [](orbix_hx_flow *f, void *) {
        char buf[512];
        // The callback holds the flow, so it formats the text and then releases the flow.
        text = orbix_hx_flow_to_string(f, buf, sizeof(buf), nullptr);
        orbix_hx_flow_release(f);
      },
      nullptr);
  tb.feed(fwd, 100, 0, 60);
  tb.feed(rev, 101, 0, 60);
  tb.feed(fwd, 102, 0, 60);
  tb.feed(rev, 104, 0, 60);
  tb.feed(fwd, 105, 0, 60);
  tb.flush();
  EXPECT_EQ(text,
            "[TCP] 10.0.0.1:1000 <-> 10.0.0.2:80 [180/120 bytes][3/2 pkts][vlan 7][TCP flags: 2/18][duration: 5 sec]"
            "[Unknown]");
}
