// Text, number and address utilities, hashes and the short-string compressor.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "lumo.h"

namespace {

// Allocates a zeroed flow of the size the library reports. Each one is released with
// lumo_free_flow.
lumo_flow_struct *new_flow() {
  return static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
}

// "example.com:80  " keeps its port under STRIP_PORT|TRIM, which shows that stripping sees the
// trailing spaces and rejects "80  " before they are trimmed. A bare IPv6 address is left whole,
// brackets are kept, and port 65536 or an empty port is not stripped. PRINTABLE turns the tab into
// a space and the bytes 0x01 and 0xff into '?'.
TEST(FlowMetadata, HostNameFlags) {
  struct Case {
    const char *in;
    int flags;
    const char *out;
  } cases[] = {
      {"WWW.Example.COM:8080", LUMO_HOSTNAME_LOWER | LUMO_HOSTNAME_STRIP_PORT, "www.example.com"},
      {"example.com  ", LUMO_HOSTNAME_TRIM, "example.com"},
      {"example.com:80  ", LUMO_HOSTNAME_STRIP_PORT | LUMO_HOSTNAME_TRIM, "example.com:80"},
      {"2001:db8::1", LUMO_HOSTNAME_STRIP_PORT, "2001:db8::1"},
      {"[2001:db8::1]:443", LUMO_HOSTNAME_STRIP_PORT, "[2001:db8::1]"},
      {"host:65536", LUMO_HOSTNAME_STRIP_PORT, "host:65536"},
      {"host:", LUMO_HOSTNAME_STRIP_PORT, "host:"},
      {"a\tb\x01\xff", LUMO_HOSTNAME_PRINTABLE, "a b??"},
  };
  for (const auto &c : cases) {
    lumo_flow_struct *f = new_flow();
    EXPECT_STREQ(lumo_flow_set_host_name(f, c.in, strlen(c.in), c.flags), c.out) << c.in;
    lumo_free_flow(f);
  }
  lumo_flow_struct *f = new_flow();
  // An empty name gives nullptr, and length 3 copies only "abc". The user agent is set once: the
  // second call returns nullptr.
  EXPECT_EQ(lumo_flow_set_host_name(f, "", 0, 0), nullptr);
  EXPECT_STREQ(lumo_flow_set_host_name(f, "abcdef", 3, 0), "abc");
  EXPECT_STREQ(lumo_flow_set_user_agent(f, "curl/8", 6), "curl/8");
  EXPECT_EQ(lumo_flow_set_user_agent(f, "other", 5), nullptr);  // kept from the first
  lumo_free_flow(f);
}

TEST(TextUtils, SearchesAndChecks) {
  EXPECT_STREQ(lumo_strnstr("hello world", "world", 11), "world");
  // "world" ends at byte 11, so a bound of 10 misses it.
  EXPECT_EQ(lumo_strnstr("hello world", "world", 10), nullptr);
  EXPECT_STREQ(lumo_strncasestr("Hello World", "WORLD", 20), "World");
  // An empty needle returns the haystack itself. An empty pattern in lumo_strrstr returns the
  // terminator (t + 4), and lumo_memrchr finds the last comma at index 3.
  EXPECT_STREQ(lumo_strncasestr("abc", "", 3), "abc");
  EXPECT_STREQ(lumo_strrstr("a.b.a.b", "a.b"), "a.b");
  EXPECT_EQ(lumo_strrstr("a.b.a.b", "a.b"), static_cast<const char *>("a.b.a.b") + 4);
  const char *t = "text";
  EXPECT_EQ(lumo_strrstr(t, ""), t + 4);
  EXPECT_EQ(lumo_strrstr(t, "zz"), nullptr);
  const char buf[] = "a,b,c";
  EXPECT_EQ(lumo_memrchr(buf, ',', 5), buf + 3);
  EXPECT_TRUE(lumo_has_suffix("www.example.com", ".com"));
  EXPECT_FALSE(lumo_str_ends_with(nullptr, "com", "x.com"));
  EXPECT_TRUE(lumo_bytes_start_with(reinterpret_cast<const uint8_t *>("GET /"), 5, "GET ", 4));
  EXPECT_FALSE(lumo_bytes_start_with(reinterpret_cast<const uint8_t *>("GE"), 2, "GET ", 4));

  // Labels may be up to 63 characters, and a hyphen may end a label but not begin one or end the
  // name. Empty labels, underscores, the empty string and 254 characters are rejected.
  std::string label63(63, 'a'), label64(64, 'a');
  struct Case {
    std::string name;
    bool valid;
  } names[] = {{"www.example.com", true}, {label63 + ".com", true}, {label64 + ".com", false}, {"a-.com", true},
               {"a.com-", false},          {"-a.com", false},        {"a..com", false},         {"a_b.com", false},
               {"", false},                {std::string(254, 'a'), false}};
  for (const auto &n : names) EXPECT_EQ(lumo_is_valid_hostname(n.name.c_str(), n.name.size()), n.valid) << n.name;

  char text[] = "ok\x01ok\x80";
  char bad = 0;
  // The buffer is 6 bytes without its terminator. Sanitizing replaces both 0x01 and 0x80 with '?',
  // returns 0 and records only the first bad byte.
  EXPECT_EQ(lumo_is_printable_buffer(reinterpret_cast<uint8_t *>(text), 6), 0);
  EXPECT_EQ(lumo_sanitize_printable(text, 6, &bad), 0);
  EXPECT_STREQ(text, "ok?ok?");
  EXPECT_EQ(bad, '\x01');

  uint8_t all[256];
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  // 256 distinct bytes seen once each give log2 256 = 8 bits, and four equal bytes give 0.
  EXPECT_FLOAT_EQ(lumo_shannon_entropy(all, 256), 8.0f);
  EXPECT_FLOAT_EQ(lumo_shannon_entropy(reinterpret_cast<const uint8_t *>("aaaa"), 4), 0.0f);
}

// Short and long buffers are counted apart; both against the formula itself,
// on lengths around the switch and byte values at both ends of the range.
TEST(TextUtils, EntropyAgainstTheFormula) {
  // The lengths sit around 256, where the library changes how it counts. Spread 1 makes every byte
  // 0xff, so the entropy is 0. Spread 251 gives the values 5 to 255.
  for (size_t length : {1, 2, 3, 63, 64, 200, 255, 256, 257, 1500}) {
    for (unsigned spread : {1u, 2u, 7u, 64u, 251u}) {
      std::string b;
      for (size_t i = 0; i < length; i++) b += static_cast<char>(255 - (i * i + i / 3) % spread);
      std::array<size_t, 256> counts{};
      for (unsigned char c : b) counts[c]++;
      double want = 0;
      for (size_t c : counts)
        if (c) want -= static_cast<double>(c) / length * std::log2(static_cast<double>(c) / length);
      // The expected value is -Σ p log2 p computed directly in double, with a 1e-5 tolerance for
      // the float result.
      EXPECT_NEAR(lumo_shannon_entropy(reinterpret_cast<const uint8_t *>(b.data()), length), want, 1e-5)
          << length << " bytes, " << spread << " values";
    }
  }
}

TEST(TextUtils, NumbersAndFormats) {
  const char *err = "x";
  // Leading digits are parsed and the rest is ignored ("12a" gives 12), and err is set to nullptr
  // on success. Range failures return 0 with a message, min > max is reported before parsing, and
  // base 16 reads "ff" as 255.
  EXPECT_EQ(lumo_strtonum("12a", 0, 100, &err, 10), 12);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(lumo_strtonum("", 0, 100, &err, 10), 0);
  EXPECT_STREQ(err, "No digits were found");
  EXPECT_EQ(lumo_strtonum("101", 0, 100, &err, 10), 0);
  EXPECT_STREQ(err, "value too large");
  EXPECT_EQ(lumo_strtonum("-1", 0, 100, &err, 10), 0);
  EXPECT_STREQ(err, "value too small");
  lumo_strtonum("5", 10, 1, &err, 10);
  EXPECT_STREQ(err, "minval > maxval");
  EXPECT_EQ(lumo_strtonum("ff", 0, 1000, &err, 16), 255);

  // 0 - 1 wraps to 0xffffffff, so all bits are set, and +1 wraps back to 0. 5 rounds up to 8, and
  // 8 stays 8.
  EXPECT_EQ(lumo_next_pow2(0), 0u);
  EXPECT_EQ(lumo_next_pow2(5), 8u);
  EXPECT_EQ(lumo_next_pow2(8), 8u);

  // The Internet checksum of an IPv4 header with its checksum field zeroed.
  const uint8_t ip[] = {0x45, 0, 0, 0x73, 0, 0, 0x40, 0, 0x40, 0x11, 0, 0, 0xc0, 0xa8, 0, 1, 0xc0, 0xa8, 0, 0xc7};
  uint16_t sum = lumo_ip_checksum(ip, sizeof(ip));
  // The sum comes back in network byte order, so ntohs reads 0xb861.
  EXPECT_EQ(ntohs(sum), 0xb861);
  const uint8_t odd[] = {0x01};
  EXPECT_EQ(lumo_ip_checksum(odd, 1), static_cast<uint16_t>(~0x0001));

  char buf[32];
  // The text is written right-aligned: it ends on the byte before the last one of buf. The
  // returned pointer is its start, not buf. The host-order value 0xc0a80001 reads 192.168.0.1.
  char *start = lumo_ipv4_to_str(0xc0a80001, buf, sizeof(buf));
  EXPECT_STREQ(start, "192.168.0.1");
  EXPECT_EQ(start + strlen(start), buf + sizeof(buf) - 1);
  uint8_t addr[16];
  // The return is the family (4 or 6) or -1. An IPv4-mapped IPv6 text counts as 6.
  EXPECT_EQ(lumo_str_to_addr("10.1.2.3", addr), 4);
  EXPECT_FALSE(lumo_addr_is_ipv6(addr));
  EXPECT_STREQ(lumo_addr_to_str(addr, buf, sizeof(buf)), "10.1.2.3");
  EXPECT_EQ(lumo_str_to_addr("2001:db8::1", addr), 6);
  EXPECT_STREQ(lumo_addr_to_str(addr, buf, sizeof(buf)), "2001:db8::1");
  EXPECT_EQ(lumo_str_to_addr("::ffff:1.2.3.4", addr), 6);
  EXPECT_EQ(lumo_str_to_addr("no", addr), -1);
  EXPECT_EQ(lumo_htonll(0x0102030405060708ull), 0x0807060504030201ull);

  // The return is what was actually written (4 with size 5), not vsnprintf's 8.
  EXPECT_EQ(lumo_snprintf(buf, 5, "%s", "abcdefgh"), 4);
  EXPECT_STREQ(buf, "abcd");
  // 2024-01-01 00:00:00.5 UTC: seconds since 1900 and half a second, as on the wire.
  uint64_t wire = 0;
  // 3913056000 fills the first four wire bytes. The fraction 0x80000000 is half of 2^32, so it
  // prints as 500000000 ns.
  uint32_t secs = htonl(3913056000u), frac = htonl(0x80000000u);
  memcpy(&wire, &secs, 4);
  memcpy(reinterpret_cast<char *>(&wire) + 4, &frac, 4);
  EXPECT_STREQ(lumo_ntp_timestamp_text(wire, buf, sizeof(buf)), "2024-01-01 00:00:00.500000000");
  // A zero timestamp gives an empty string.
  EXPECT_STREQ(lumo_ntp_timestamp_text(0, buf, sizeof(buf)), "");
  EXPECT_STREQ(lumo_media_types_text(buf, sizeof(buf), 0), "Unknown");
  // Bits 0 to 2 name Audio, Video and Screen Sharing. All three are 28 characters plus NUL, which
  // fits in 32 bytes but not in 5, so the 5-byte buffer returns nullptr.
  EXPECT_STREQ(lumo_media_types_text(buf, sizeof(buf), 7), "Audio, Video, Screen Sharing");
  EXPECT_EQ(lumo_media_types_text(buf, 5, 7), nullptr);
}

// The entropy message is written without printf in its usual range: every
// float there, ties of the third decimal among them, reads as printf has it.
TEST(TextUtils, EntropyTextReadsAsPrintf) {
  char got[64], want[64];
  // Each call compares the library text with snprintf "%.3f" and the same label thresholds. ASSERT
  // inside the lambda ends only that call, so the loops go on after a failure.
  auto check = [&](float e) {
    lumo_entropy_text(got, sizeof(got), e);
    const char *label = e >= 7.312f   ? "Encrypted or Random"
                        : e >= 7.174f ? "Encrypted Executable"
                        : e >= 6.677f ? "Compressed Executable"
                        : e >= 4.941f ? "Executable"
                                      : "Unknown";
    snprintf(want, sizeof(want), "Entropy: %.3f (%s?)", e, label);
    ASSERT_STREQ(got, want) << e;
  };
  // Each step of the third decimal and the halfway points between them,
  // with the floats on either side: where rounding can go wrong.
  for (int milli = 0; milli <= 9500; milli++)
    for (double at : {milli / 1000.0, (milli + 0.5) / 1000.0}) {
      // The values run from 0 to 9.5005 in half-thousandth steps, and nextafter adds the floats
      // just below and above each one.
      const float e = static_cast<float>(at);
      check(e);
      check(std::nextafter(e, 0.0f));
      check(std::nextafter(e, 10.0f));
    }
  // Values outside the loop: halfway points near the thresholds, 9.0, 12.5 and a negative value.
  for (float e : {0.0005f, 0.0015f, 4.9415f, 5.0625f, 6.6775f, 7.3125f, 7.9995f, 8.9995f, 8.99951f, 9.0f, 12.5f, -1.0f})
    check(e);
  // A buffer too small for the whole message is cut as printf cuts it.
  char small[12];
  // 12 bytes hold 11 characters and the NUL, hence "Entropy: 7.".
  lumo_entropy_text(small, sizeof(small), 7.5f);
  EXPECT_STREQ(small, "Entropy: 7.");
}

TEST(StringUtils, BoundedHelpers) {
  EXPECT_STREQ(static_cast<char *>(lumo_memmem("abc", 3, "abc", 3)), "abc");
  // A needle longer than the haystack returns nullptr.
  EXPECT_EQ(lumo_memmem("ab", 2, "abc", 3), nullptr);
  EXPECT_EQ(lumo_memmem("xxab", 4, "b", 1), static_cast<const char *>("xxab") + 3);
  char dst[4];
  // The return is the given source length of 10, while only "012" and the NUL are copied.
  EXPECT_EQ(lumo_strlcpy(dst, "0123456789", sizeof(dst), 10), 10u);
  EXPECT_STREQ(dst, "012");
  EXPECT_EQ(lumo_strncasecmp("HOST:", "host:", 5), 0);
  // A null first text sorts before the other, and a null second text sorts after it.
  EXPECT_EQ(lumo_strncasecmp(nullptr, "a", 1), -1);
  EXPECT_EQ(lumo_strncasecmp("a", nullptr, 1), 1);
  EXPECT_GT(lumo_strncasecmp("axc", "abb", 3), 0);
  EXPECT_EQ(lumo_strncasecmp("axc", "abb", 3), 'c' - 'b');  // the last byte is tested second
  int len = 3;
  // All spaces give nullptr. "  ab c " gives a pointer 2 bytes in and length 4, for "ab c".
  EXPECT_EQ(lumo_trim_spaces("   ", &len), nullptr);
  const char *padded = "  ab c ";
  len = 7;
  EXPECT_EQ(lumo_trim_spaces(padded, &len), padded + 2);
  EXPECT_EQ(len, 4);
  // /24 ignores the last byte, /32 needs equality, and /0 matches any pair. The last call is true
  // because the second address lies in 10/8.
  EXPECT_TRUE(lumo_ipv4_prefix_match(0x0a000001, 0x0a0000ff, 24));
  EXPECT_FALSE(lumo_ipv4_prefix_match(0x0a000001, 0x0a000002, 32));
  EXPECT_TRUE(lumo_ipv4_prefix_match(1, 2, 0));
  EXPECT_TRUE(lumo_ipv4_either_in_prefix(0x0b000001, 0x0a000001, 0x0a000000, 8));
  uint32_t a = 3, b = 9;
  // 3 against 9 comes out positive, so higher counts sort first.
  EXPECT_GT(lumo_compare_count_desc(&a, &b), 0);
}

TEST(Hashes, KnownValues) {
  auto u = [](const char *s) { return reinterpret_cast<const uint8_t *>(s); };
  // djb2 starts at 5381, and "a" gives 5381 * 33 + 97 = 177670.
  EXPECT_EQ(lumo_djb2_hash(u(""), 0), 5381u);
  EXPECT_EQ(lumo_djb2_hash(u("a"), 1), 177670u);
  EXPECT_EQ(lumo_quick_hash(u(""), 0), 177u);
  EXPECT_EQ(lumo_quick_hash(u("ab"), 2), 173200u);
  // Zero length gives 0. The reverse hash of "ab" equals the plain hash of "ba".
  EXPECT_EQ(lumo_key_cache_hash(u("x"), 0), 0u);
  EXPECT_EQ(lumo_string_hash_reverse(""), 0u);
  EXPECT_EQ(lumo_string_hash("ab"), lumo_buffer_hash("ab", 2));
  EXPECT_EQ(lumo_string_hash_reverse("ab"), lumo_string_hash("ba"));
  EXPECT_EQ(lumo_key_cache_hash(u("ab"), 2), lumo_string_hash("ab"));  // same for ASCII
  EXPECT_NE(lumo_key_cache_hash(u("\xe9"), 1), lumo_string_hash("\xe9"));  // signed bytes differ
  // The default Murmur hash is MurmurHash3 with seed 0x87654321.
  EXPECT_EQ(lumo_murmur_hash_default(u("hello"), 5), lumo_murmurhash3_32(u("hello"), 5, 0x87654321));
  lumo_popcount pc;
  EXPECT_EQ(lumo_popcount_init(&pc), 0);
  EXPECT_EQ(lumo_popcount_init(nullptr), -1);
  // 0xff, 0x00, 0x0f and 0x01 hold 8 + 0 + 4 + 1 = 13 set bits over 4 bytes.
  const uint8_t bits[] = {0xff, 0x00, 0x0f, 0x01};
  lumo_popcount_add(&pc, bits, 4);
  EXPECT_EQ(pc.bits, 13u);
  EXPECT_EQ(pc.bytes, 4u);
  // Passing the CRC of "12345" as the start value for "6789" gives 0xcbf43926, the standard CRC-32
  // of "123456789".
  uint32_t half = lumo_crc32("12345", 5, 0);
  EXPECT_EQ(lumo_crc32("6789", 4, half), 0xcbf43926u);
  // The pair hash depends on the order of its arguments.
  EXPECT_NE(lumo_hash_pair64(1, 2), lumo_hash_pair64(2, 1));
}

TEST(ShortStrings, PacksAndExpands) {
  char out[64], back[64];
  // The two letters "om" pack into the single byte 0x80. Length 0 means the input's own strlen is
  // used.
  EXPECT_EQ(lumo_compress_short("om", 0, out, sizeof(out)), 1u);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x80);
  // Each name must come back byte for byte, including a raw 0x80 and a name whose characters do
  // not pack.
  for (const char *name : {"www.google.com", "mail.example.org", "x\x80y", "cdn-123.net", "a", "QQQ"}) {
    size_t n = lumo_compress_short(name, 0, out, sizeof(out));
    ASSERT_LE(n, sizeof(out)) << name;
    size_t m = lumo_decompress_short(out, n, back, sizeof(back));
    ASSERT_EQ(m, strlen(name)) << name;
    EXPECT_STREQ(back, name);
  }
  EXPECT_LT(lumo_compress_short("www.google.com", 0, out, sizeof(out)), strlen("www.google.com"));
  EXPECT_EQ(lumo_compress_short("x\x80", 0, out, sizeof(out)), 3u);  // 0x80 costs a marker byte
  // "ab\0cd" with length 5 gives the same size as "ab", so the input ends at its first NUL.
  EXPECT_EQ(lumo_compress_short("ab\0cd", 5, out, sizeof(out)), lumo_compress_short("ab", 0, out, sizeof(out)));
  EXPECT_EQ(lumo_compress_short("www.google.com", 0, out, 2), 3u);  // size + 1: does not fit

  size_t n = lumo_compress_short("google", 0, out, sizeof(out));
  // Callers must compare the result with the buffer size to know whether a terminator was written.
  EXPECT_EQ(lumo_decompress_short(out, n, back, 6), 6u);  // exactly: no NUL written
  EXPECT_EQ(lumo_decompress_short(out, n, back, 5), 6u);  // size + 1
  // Each malformed input returns (size_t)-1 rather than a partial length.
  const char pack2_cut[] = {static_cast<char>(0xe0), 0, 0};
  EXPECT_EQ(lumo_decompress_short(pack2_cut, 3, back, sizeof(back)), static_cast<size_t>(-1));
  const char invalid[] = {static_cast<char>(0xf0)};
  EXPECT_EQ(lumo_decompress_short(invalid, 1, back, sizeof(back)), static_cast<size_t>(-1));
  const char marker[] = {0};
  EXPECT_EQ(lumo_decompress_short(marker, 1, back, sizeof(back)), static_cast<size_t>(-1));
  // "1", then its successor "8", then a successor of "8", which has none.
  const char past_digit[] = {static_cast<char>(0xee), 0x20, 0, 0};
  EXPECT_EQ(lumo_decompress_short(past_digit, 4, back, sizeof(back)), static_cast<size_t>(-1));
  // On overflow the string variant returns 0, where lumo_compress_short returns size + 1.
  EXPECT_EQ(lumo_compress_short_string("www.google.com", 14, out, 2), 0u);
}

}  // namespace
