// SYN fingerprints: both text formats over option sets with padding, fast
// open, multipath and broken lengths; scanner risks; the operating-system
// table and its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "lumo.h"
#include "packet_builders.h"

namespace {

using namespace lumo_test;

// Builds a 20-byte TCP header from port 40000 to 443, with the options appended and sequence, ack
// and checksum left at zero. Byte 12 holds the header length in 32-bit words in its top nibble,
// ORed with reserved. For example, 8 option bytes give (28/4)<<4 = 0x70. Option sets here are
// multiples of 4 so that the division is exact.
Bytes syn(const Bytes &options, uint16_t window, uint8_t flags = 0x02, uint8_t reserved = 0) {
  Bytes b(20, 0);
  put16(b, 0, 40000);
  put16(b, 2, 443);
  b[13] = flags;
  b[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4 | reserved);
  put16(b, 14, window);
  b.resize(20 + options.size());
  std::copy(options.begin(), options.end(), b.begin() + 20);
  return b;
}

Bytes with_ttl(Bytes ip, uint8_t ttl) {
  // Byte 8 is the IPv4 TTL field, so this helper is only applied to ipv4() packets.
  ip[8] = ttl;
  return ip;
}

// Standard option kinds: MSS 1460 (0x05b4), SACK permitted, timestamps (10 bytes), NOP and window
// scale 7, which is 20 bytes in all.
const Bytes kLinux = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};

struct Seen {
  std::string fp, raw, risks;
  uint32_t os;
  uint16_t mss;
  uint8_t fastopen;
};

// Each call builds a fresh module with the chosen format and raw text enabled, then feeds one
// packet to a fresh flow. A missing fingerprint becomes "(null)", so the comparisons fail instead
// of dereferencing null.
Seen fingerprint(const Bytes &packet, const char *format = "0") {
  Module mod({{"metadata.tcp_fingerprint_format", format}, {"metadata.tcp_fingerprint_raw", "enable"}});
  Flow flow;
  flow.feed(mod.m, packet);
  const lumo_flow_tcp_area &t = flow.f->l4.tcp;
  return {t.tcp_fingerprint ? t.tcp_fingerprint : "(null)", t.tcp_fingerprint_raw ? t.tcp_fingerprint_raw : "",
          risk_text(flow.f), t.tcp_fingerprint_os, t.tcp_mss, t.tcp_fastopen};
}

std::string hashed(const char *prefix, const std::string &raw) {
  char buf[64];
  // The format-0 text is the prefix plus MurmurHash3 (seed 0) of the raw option text, written as
  // eight lower-case hex digits.
  snprintf(buf, sizeof(buf), "%s%08x", prefix, lumo_murmurhash3_32(raw.data(), static_cast<uint32_t>(raw.size()), 0));
  return buf;
}

// The raw text lists the option kinds in order, with window scale written as 3:value. Format 1 is
// the window, the kinds joined by '-', the MSS and the scale, with each field empty when absent.
// TTL 57 gives 64 and TTL 200 gives 255 in the prefix, and the flags 0xc2 replace the leading 2
// with 194. Option 34 sets fastopen 1, and option 253 with 0xF989 sets 2. A length past the area,
// or one below two, ends the parse.
TEST(TcpFingerprint, TextsOfBothFormats) {
  struct Case {
    const char *name;
    Bytes packet;
    std::string raw, prefix, format1;
    uint16_t mss;
    uint8_t fastopen;
  } cases[] = {
      {"linux", with_ttl(ipv4(6, syn(kLinux, 29200)), 57), "2,4,8,1,3:7", "2_64_29200_", "29200:2-4-8-1-3:1460:7",
       1460, 0},
      {"fast open between nop runs", ipv4(6, syn({2, 4, 0x05, 0xb4, 1, 1, 34, 2, 1, 1, 3, 3, 7, 0, 0, 0}, 65535)),
       "2,3:7,0", "2_64_65535_", "65535:2-1-1-34-1-1-3-0-0-0:1460:7", 1460, 1},
      {"fast open cookie in the experimental option",
       ipv4(6, syn({253, 8, 0xF9, 0x89, 1, 2, 3, 4, 1, 1, 1, 0}, 65535)), "0", "2_64_65535_", "65535:253-1-1-1-0::", 0,
       2},
      {"multipath capable", ipv6(6, syn({30, 4, 0x00, 0x81, 30, 3, 0x21, 0, 0, 0, 0, 0}, 64800)), "30:0:129,30:33,0",
       "2_64_64800_", "64800:30-30-0-0-0-0-0::", 0, 0},
      {"end of options then padding", ipv4(6, syn({2, 4, 0x05, 0xb4, 0, 0, 0, 0}, 64240)), "2,0", "2_64_64240_",
       "64240:2-0-0-0-0:1460:", 1460, 0},
      {"ecn flags and window scale 0", with_ttl(ipv4(6, syn({3, 3, 0, 1, 1, 1, 1, 1}, 512, 0xc2)), 200),
       "3:0,1,1,1,1,1", "194_255_512_", "512:3-1-1-1-1-1::", 0, 0},
      {"length past the option area", ipv4(6, syn({1, 1, 5, 40, 1, 1, 1, 1}, 1000)), "1,1,5", "2_64_1000_",
       "1000:1-1-5::", 0, 0},
      {"length below two", ipv4(6, syn({4, 1, 8, 10, 0, 0, 0, 0}, 1000)), "4", "2_64_1000_", "1000:4::", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Seen f0 = fingerprint(c.packet, "0");
    EXPECT_EQ(f0.raw, c.raw);
    EXPECT_EQ(f0.fp, hashed(c.prefix.c_str(), c.raw));
    EXPECT_EQ(f0.mss, c.mss);
    EXPECT_EQ(f0.fastopen, c.fastopen);
    EXPECT_EQ(fingerprint(c.packet, "1").fp, c.format1);
  }
}

TEST(TcpFingerprint, OperatingSystemOfTheLinuxStack) {
  // kLinux with window 64240 hashes to 789c1d1f, which the table maps to OS 4, "Linux". Id 9 has
  // no name, and format 1 does no table lookup, so its OS stays 0.
  Seen f = fingerprint(ipv4(6, syn(kLinux, 64240)));
  EXPECT_EQ(f.fp, "2_64_64240_789c1d1f");
  EXPECT_EQ(f.os, 4u);
  EXPECT_STREQ(lumo_os_name(f.os), "Linux");
  EXPECT_STREQ(lumo_os_name(9), "Unknown");
  EXPECT_EQ(fingerprint(ipv4(6, syn(kLinux, 64240)), "1").os, 0u);
}

// SYNs without options hash to 00000000. Windows 1024 and 65535 add a named tool to the risk,
// while other windows get the bare message. A lone MSS is flagged from the public source
// 0x08080808 and over IPv6, but not from the default IPv4 source.
TEST(TcpFingerprint, ScannerRisks) {
  struct Case {
    Bytes packet;
    const char *fp;
    const char *risks;
  } cases[] = {
      {ipv4(6, syn({}, 1024)), "2_64_1024_00000000", "Massive scanner detected (probably masscan)"},
      {ipv4(6, syn({}, 65535)), "2_64_65535_00000000", "Massive scanner detected (probably zmap)"},
      {ipv4(6, syn({}, 80)), "2_64_80_00000000", "Massive scanner detected"},
      {ipv4(6, syn({2, 4, 5, 0xb4}, 1024), 0x08080808, 0x01010101), nullptr,
       "Unusual TCP fingerprint (scanner detected?)"},
      {ipv4(6, syn({2, 4, 5, 0xb4}, 1024)), nullptr, "-"},  // private source
      {ipv6(6, syn({2, 4, 5, 0xb4}, 1024)), nullptr, "Unusual TCP fingerprint (scanner detected?)"},
  };
  for (const auto &c : cases) {
    Seen f = fingerprint(c.packet);
    if (c.fp) {
      EXPECT_EQ(f.fp, c.fp);
    }
    EXPECT_EQ(f.risks, c.risks) << f.fp;
  }
  EXPECT_EQ(fingerprint(ipv4(6, syn({}, 1024)), "1").fp, "1024:::");
}

TEST(TcpFingerprint, OnlyTheFirstSynWithoutAck) {
  Module mod;
  Flow flow;
  // A SYN+ACK (0x12) gives no fingerprint. The later option-less SYN replaces neither the first
  // fingerprint nor adds the scanner risk.
  flow.feed(mod.m, ipv4(6, syn(kLinux, 64240, 0x12)));
  EXPECT_EQ(flow.f->l4.tcp.tcp_fingerprint, nullptr);
  flow.feed(mod.m, ipv4(6, syn(kLinux, 64240)));
  ASSERT_NE(flow.f->l4.tcp.tcp_fingerprint, nullptr);
  flow.feed(mod.m, ipv4(6, syn({}, 1024)));
  EXPECT_STREQ(flow.f->l4.tcp.tcp_fingerprint, "2_64_64240_789c1d1f");
  EXPECT_EQ(risk_text(flow.f), "-");
}

// The built-in table answers 1 for one hash, and adding a hash already present returns -1.
TEST(TcpFingerprint, TableAndFile) {
  Module mod;
  EXPECT_EQ(lumo_tcp_fingerprint_os(mod.m, "2_128_64240_47466ece"), 1u);
  EXPECT_EQ(lumo_tcp_fingerprint_os(mod.m, "2_64_1_00000000"), 0u);
  EXPECT_EQ(lumo_tcp_fingerprint_os(mod.m, nullptr), 0u);
  EXPECT_EQ(lumo_tcp_fingerprint_add(mod.m, "2_64_64240_789c1d1f", 4), -1);
  // Only the rows for 3 and 5 are counted: the comment, the duplicate, the row without a comma,
  // the non-numeric id and the id 9 are skipped. The last row has no newline and is still read.
  char rows[] =
      "# comment\n2_64_64240_789c1d1f,4\n2_64_1_aaaaaaaa,9\n2_64_2_bbbbbbbb,3\nno comma\n2_64_3_cccccccc,x\n"
      "2_64_4_dddddddd,5";
  // strlen leaves the terminator out of the stream that fmemopen builds over the array.
  FILE *in = fmemopen(rows, strlen(rows), "r");
  EXPECT_EQ(lumo_load_tcp_fingerprints_file(mod.m, in), 2);
  fclose(in);
  EXPECT_EQ(lumo_tcp_fingerprint_os(mod.m, "2_64_1_aaaaaaaa"), 0u);
  EXPECT_EQ(lumo_tcp_fingerprint_os(mod.m, "2_64_2_bbbbbbbb"), 3u);
  EXPECT_EQ(lumo_tcp_fingerprint_os(mod.m, "2_64_4_dddddddd"), 5u);
  EXPECT_EQ(lumo_load_tcp_fingerprints_file(mod.m, nullptr), -1);
  testing::internal::CaptureStdout();
  // A file that cannot be opened returns -1 and prints "Unable to open file <path> [" to stdout.
  EXPECT_EQ(lumo_load_tcp_fingerprints(mod.m, "/nonexistent/fp.txt"), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Unable to open file /nonexistent/fp.txt ["), std::string::npos);

  Module format1({{"metadata.tcp_fingerprint_format", "1"}});
  // Under format 1 the table is not consulted, so even the Linux hash gives 0.
  EXPECT_EQ(lumo_tcp_fingerprint_os(format1.m, "2_64_64240_789c1d1f"), 0u);
}

}  // namespace
