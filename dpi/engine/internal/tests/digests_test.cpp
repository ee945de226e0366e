// The digests against libgcrypt, with both kernels, at every message length
// around the block and padding boundaries, in one call and in two.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "lumo_private.h"

namespace {

std::string hex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // Two lowercase digits per byte, high nibble first.
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string oracle(int algorithm, const uint8_t *p, size_t n) {
  // 32 bytes hold the largest digest tested; the algorithm's own length picks how many are
  // printed.
  uint8_t out[32];
  gcry_md_hash_buffer(algorithm, out, p, n);
  return hex(out, gcry_md_get_algo_dlen(algorithm));
}

struct Kernels : ::testing::TestWithParam<bool> {
  // true forces the portable kernel; TearDown restores false so later tests run the native path.
  void SetUp() override { lumo_cpu::force_portable = GetParam(); }
  void TearDown() override { lumo_cpu::force_portable = false; }
};

TEST_P(Kernels, AgreeWithLibgcrypt) {
  std::vector<uint8_t> data(1100);
  // i*131 + 7 mod 256 with an odd multiplier, so every byte value appears once in each 256 bytes.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<size_t> lengths;
  // Every length from 0 to 200 crosses the 55/56-byte padding edge and several 64-byte blocks; the
  // larger lengths sit around 256 and 1024.
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 1023, 1024, 1025, 1100}) lengths.push_back(n);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const uint8_t *p = data.data();
    const std::string want256 = oracle(GCRY_MD_SHA256, p, n), want1 = oracle(GCRY_MD_SHA1, p, n),
                      want5 = oracle(GCRY_MD_MD5, p, n);
    uint8_t out[32];
    lumo_sha256(p, n, out);
    EXPECT_EQ(hex(out, 32), want256);
    // In two calls, split inside the message: the buffered tail path.
    const size_t cut = n / 3;
    // With n = 100 the two updates take 33 and 67 bytes; with n = 0 both are empty.
    lumo_sha256_ctx c256;
    lumo_sha256_init(&c256);
    lumo_sha256_update(&c256, p, cut);
    lumo_sha256_update(&c256, p + cut, n - cut);
    lumo_sha256_final(&c256, out);
    EXPECT_EQ(hex(out, 32), want256);
    lumo_sha1_ctx c1;
    lumo_sha1_init(&c1);
    lumo_sha1_update(&c1, p, static_cast<uint32_t>(cut));
    lumo_sha1_update(&c1, p + cut, static_cast<uint32_t>(n - cut));
    lumo_sha1_final(out, &c1);
    EXPECT_EQ(hex(out, 20), want1);
    // MD5 is checked in one call only.
    lumo_md5(p, static_cast<uint32_t>(n), out);
    EXPECT_EQ(hex(out, 16), want5);
  }
}

// Runs the suite once per kernel, named "Native" and "Portable".
INSTANTIATE_TEST_SUITE_P(Digests, Kernels, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Portable" : "Native"; });

}  // namespace
