// Base64, hex, Latin-1, payload scans and the fixed name tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lumo.h"

namespace {

// Checks the byte and text helpers: base64 and hex coding with their error rules, Latin-1 to UTF-8
// conversion, printable and readable text extraction, punycode and IP checks, and endpoint
// formatting. It also checks the fixed name tables and protocol-stack text from an initialized
// module. The take overloads copy a library-allocated result into a std::string and release it
// with lumo_free, so each returned buffer is freed once. The char* overload turns a null result
// into "<null>".
std::string take(uint8_t *bytes, size_t n) {
  std::string s(reinterpret_cast<char *>(bytes), n);
  lumo_free(bytes);
  return s;
}

std::string take(char *text) {
  std::string s = text ? text : "<null>";
  lumo_free(text);
  return s;
}

// Reinterprets a literal as bytes without copying, for the helpers that take uint8_t input.
const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

TEST(Encodings, Base64DecodeRules) {
  struct Case {
    const char *in;
    bool ok;
    std::string out;
  } cases[] = {
      {"YQ==", true, "a"},
      {"Y Q = =", true, "a"},
      {"YQ=", false, ""},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YWJjZA==trailing!", true, "abcd"},  // after the padded group nothing counts
      {"Y===", false, ""},
      {"", false, ""},
      {"!!!!", false, ""},
      {"aGVs\nbG8=", true, "hello"},
  };
  for (const auto &c : cases) {
    // n starts at 99 so that failing cases prove decode resets the length to 0.
    size_t n = 99;
    uint8_t *out = lumo_base64_decode(u8(c.in), strlen(c.in), &n);
    if (!c.ok) {
      EXPECT_EQ(out, nullptr) << c.in;
      EXPECT_EQ(n, 0u);
      continue;
    }
    ASSERT_NE(out, nullptr) << c.in;
    // Reads one byte past the decoded data, which is valid only because decode allocates a zeroed
    // extra byte.
    EXPECT_EQ(out[n], 0) << "zero-filled past the data";
    EXPECT_EQ(take(out, n), c.out) << c.in;
  }
}

TEST(Encodings, Base64AndHexRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // Lengths 0 to 5 cover every remainder modulo 3 and so every padding form; 255 and 256 include
  // every byte value.
  for (size_t len : {0, 1, 2, 3, 4, 5, 255, 256}) {
    std::string part = all.substr(0, len);
    char *b64 = lumo_base64_encode(u8(part.data()), len);
    ASSERT_NE(b64, nullptr);
    // Each started 3-byte group becomes 4 characters: len 5 gives (5 + 2) / 3 * 4 = 8.
    EXPECT_EQ(strlen(b64), (len + 2) / 3 * 4);
    size_t n;
    uint8_t *back = lumo_base64_decode(u8(b64), strlen(b64), &n);
    // An empty base64 string decodes to null, while an empty hex string below decodes to a
    // non-null buffer.
    if (len == 0) {
      EXPECT_EQ(back, nullptr);
    } else {
      EXPECT_EQ(take(back, n), part);
    }
    lumo_free(b64);
    char *hex = lumo_hex_encode(u8(part.data()), len);
    EXPECT_EQ(strlen(hex), 2 * len);
    uint8_t *raw = lumo_hex_decode(hex, strlen(hex), &n);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(take(raw, n), part);
    lumo_free(hex);
  }
  EXPECT_EQ(take(lumo_base64_encode(u8("any carnal pleas"), 16)), "YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(take(lumo_hex_encode(u8("\x4a\xff"), 2)), "4aff");
}

TEST(Encodings, HexDecodeRules) {
  size_t n;
  uint8_t *two = lumo_hex_decode("4A6b", 4, &n);
  EXPECT_EQ(take(two, n), "\x4a\x6b");
  // A non-hex digit, an odd length, null input or a null length pointer each give null.
  EXPECT_EQ(lumo_hex_decode("4G", 2, &n), nullptr);
  EXPECT_EQ(lumo_hex_decode("4", 1, &n), nullptr);
  EXPECT_EQ(lumo_hex_decode(nullptr, 2, &n), nullptr);
  EXPECT_EQ(lumo_hex_decode("41", 2, nullptr), nullptr);
  uint8_t *empty = lumo_hex_decode("", 0, &n);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(n, 0u);
  lumo_free(empty);
}

TEST(Encodings, Latin1AndPrintable) {
  char out[16];
  // 0xe9 becomes the two bytes c3 a9; the conversion stops at a zero byte, and 8 input bytes need
  // 2 x 8 + 1 = 17 output bytes, so 16 yields "".
  EXPECT_STREQ(lumo_latin1_to_utf8(u8("caf\xe9"), 4, out, sizeof(out)), "caf\xc3\xa9");
  EXPECT_STREQ(lumo_latin1_to_utf8(u8("ab\0cd"), 5, out, sizeof(out)), "ab");
  EXPECT_STREQ(lumo_latin1_to_utf8(u8("abcdefgh"), 8, out, 16), "") << "needs 2 x 8 + 1 bytes";

  char buf[8];
  // The third argument is a start offset: 0 keeps "abc" and stops at the carriage return, 1 skips
  // the 'x' and keeps 0xe9, and 5 is past the 3 input bytes, giving "".
  lumo_extract_printable(buf, sizeof(buf), 0, u8("abc\r\n"), 5);
  EXPECT_STREQ(buf, "abc");
  lumo_extract_printable(buf, sizeof(buf), 1, u8("x\xe9t\x01"), 4);
  EXPECT_STREQ(buf, "\xe9t");
  // A 4-byte output holds at most 3 characters plus the terminator.
  lumo_extract_printable(buf, 4, 0, u8("abcdefgh"), 8);
  EXPECT_STREQ(buf, "abc");
  lumo_extract_printable(buf, sizeof(buf), 5, u8("abc"), 3);
  EXPECT_STREQ(buf, "");
}

TEST(Encodings, ReadableRunIsBoundedAndTerminated) {
  char out[32];
  memset(out, 'X', sizeof(out));
  // A run of at least 3 readable bytes counts only when a non-readable byte closes it, here the
  // zero byte included in the length 7.
  EXPECT_EQ(lumo_find_readable_string(u8("thethe\0"), 7, 3, out, sizeof(out)), 1);
  EXPECT_STREQ(out, "thethe");
  EXPECT_EQ(lumo_find_readable_string(u8("thethe"), 6, 3, out, sizeof(out)), 0) << "a run open at the end";
  // With no run found, the output is still set to an empty string.
  EXPECT_EQ(lumo_find_readable_string(u8("\x01\x02\x03\x04"), 4, 3, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
  // An output smaller than the run: cut, terminated, nothing written past it.
  char small[5];
  memset(small, 'X', sizeof(small));
  char guard = 'G';
  EXPECT_EQ(lumo_find_readable_string(u8("1234567890123456\x01"), 17, 3, small, sizeof(small)), 1);
  EXPECT_STREQ(small, "1234");
  EXPECT_EQ(guard, 'G');
  // A null output with size 0 still reports whether a run exists.
  EXPECT_EQ(lumo_find_readable_string(u8("www.example.org/x\x01"), 18, 6, nullptr, 0), 1);
}

TEST(Encodings, PunycodeIpAndEndpoint) {
  EXPECT_EQ(lumo_has_punycode("xn--", 4), 1);
  EXPECT_EQ(lumo_has_punycode("xn-", 3), 0);
  EXPECT_EQ(lumo_has_punycode("a.xn--bcher-kva.example", 23), 1);
  // Only the first 4 bytes, "a.xn", are examined, so the later "xn--" is not seen.
  EXPECT_EQ(lumo_has_punycode("a.xn--b", 4), 0) << "only the first length bytes";
  for (const char *yes : {"10.0.0.1", "::1", "2001:db8::1", "::ffff:1.2.3.4"}) EXPECT_EQ(lumo_is_ip_address(yes), 1) << yes;
  for (const char *no : {"10.0.0", "1.2.3.4.5", "example.com", "", "2001:db8:::1"}) EXPECT_EQ(lumo_is_ip_address(no), 0) << no;

  // Value-initialising the endpoint zeroes flags, so the first conversion formats IPv4.
  lumo_endpoint e{};
  e.address[0] = 192;
  e.address[1] = 0;
  e.address[2] = 2;
  e.address[3] = 7;
  e.port = 3478;
  char buf[64];
  EXPECT_STREQ(lumo_endpoint_to_text(&e, buf, sizeof(buf)), "192.0.2.7:3478");
  e.flags = LUMO_ENDPOINT_IPV6;
  // With the IPv6 flag, the same bytes are read as 16-bit groups: 192,0 gives c000 and 2,7 gives
  // 207; the zero bytes compress to "::", and the port follows after one more colon.
  EXPECT_STREQ(lumo_endpoint_to_text(&e, buf, sizeof(buf)), "c000:207:::3478");
}

TEST(NameTables, FixedTables) {
  char buf[32];
  EXPECT_STREQ(lumo_ip_protocol_name(6, buf, sizeof(buf)), "TCP");
  // An unknown protocol number is printed in decimal; a 3-byte buffer keeps 2 characters, and a
  // null buffer gives null.
  EXPECT_STREQ(lumo_ip_protocol_name(255, buf, sizeof(buf)), "255");
  EXPECT_STREQ(lumo_ip_protocol_name(132, buf, 3), "SC");
  EXPECT_EQ(lumo_ip_protocol_name(6, nullptr, 8), nullptr);
  EXPECT_STREQ(lumo_tunnel_name(5), "VXLAN");
  EXPECT_STREQ(lumo_tunnel_name(7), "");
  EXPECT_STREQ(lumo_os_name(4), "Linux");
  struct {
    uint8_t type;
    uint32_t evs;
    const char *name;
  } rtp[] = {{0, 0, "ITU-T G.711 PCMU"}, {127, 264, "EVS Primary 13.2"}, {127, 100, "EVS 13.2"},
             {126, 9, "AMR-WB IO 2.0 kbps SID"}, {96, 0, "Unknown"}, {200, 0, "Unknown"}, {118, 0, "AMR"}};
  // For type 127 the second argument selects the EVS name; 96 and 200 are not in the table and
  // give "Unknown".
  for (const auto &c : rtp) EXPECT_STREQ(lumo_rtp_payload_name(c.type, c.evs), c.name) << int(c.type);
  EXPECT_STREQ(lumo_ike_prf_name(0), "UNKNOWN");
  EXPECT_STREQ(lumo_ike_integrity_name(0), "NONE");
  EXPECT_STREQ(lumo_ike_encryption_name(28), "CHACHA20_POLY1305");
  EXPECT_STREQ(lumo_ike_dh_group_name(31), "CURVE25519");
  EXPECT_STREQ(lumo_ike_dh_group_name(3), "UNKNOWN");
}

TEST(NameTables, ProtocolStackText) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(lumo_finalize_initialization(m), 0);
  char buf[64];
  lumo_protocol_stack stack{};
  // A stack with count 0 prints "Unknown".
  EXPECT_STREQ(lumo_protocol_stack_to_string(m, &stack, buf, sizeof(buf)), "Unknown");
  stack.protos[0] = 91;
  stack.protos[1] = lumo_get_proto_by_name(m, "Google");
  stack.count = 2;
  EXPECT_STREQ(lumo_protocol_stack_to_string(m, &stack, buf, sizeof(buf)), "TLS.Google");
  // "TLS.Google" needs 11 bytes, so with 8 only the first whole name fits.
  EXPECT_STREQ(lumo_protocol_stack_to_string(m, &stack, buf, 8), "TLS") << "whole names only";
  EXPECT_EQ(lumo_protocol_stack_to_string(nullptr, &stack, buf, sizeof(buf)), nullptr);
  lumo_exit_detection_module(m);
}

}  // namespace
