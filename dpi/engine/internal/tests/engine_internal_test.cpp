// Engine internals that the public interface does not show: the x-gram bit
// sets, the portable digest kernels, and lookups of module-owned tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <clocale>
#include <cstring>
#include <string>

#include "cpu_features.h"
#include "lumo_private.h"

namespace {

// Bit v lives in word v / 32 at bit v % 32; for example, 675 is word 21, bit 3.
bool bit(const uint32_t *set, uint32_t v) { return set[v / 32] & (1u << (v % 32)); }

TEST(Xgrams, BitValuesAndBuiltInSets) {
  // 22 words hold 704 bits, enough for the 26 × 26 = 676 lower-case bigrams. The 88 passed below
  // is that size in bytes.
  uint32_t set[22] = {0};
  const char *const grams[] = {"aa", "zz"};
  EXPECT_EQ(lumo_xgrams_init(set, 88, grams, 2, 2), 0);
  EXPECT_TRUE(bit(set, 0));
  // "zz" maps to 25 × 26 + 25 = 675, the last bigram, and "aa" maps to 0.
  EXPECT_TRUE(bit(set, 675));
  // 550 words give 17600 bits for the 26³ = 17576 trigrams, and 2200 is again the size in bytes.
  uint32_t tri[550] = {0};
  const char *const zzz[] = {"zzz"};
  EXPECT_EQ(lumo_xgrams_init(tri, 2200, zzz, 1, 3), 0);
  // 25 × 676 + 25 × 26 + 25 = 17575, the last trigram.
  EXPECT_TRUE(bit(tri, 17575));
  // Bad entries are refused, never abort the process.
  const char *const bad[] = {"aB", "abc", "a"};
  // An upper-case letter, a length above the requested 2 and a length below it each give -1.
  for (const char *b : bad) EXPECT_EQ(lumo_xgrams_init(set, 88, &b, 1, 2), -1) << b;
  // 8 bytes give only 64 bits, far below the bit 675 that "zz" needs.
  EXPECT_EQ(lumo_xgrams_init(set, 8, grams + 1, 1, 2), -1);  // beyond the set

  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  // The built-in sets are fetched once a module exists and are checked by their fixed population
  // counts.
  const uint32_t *common = lumo_xgram_set(LUMO_XGRAM_COMMON_BIGRAMS);
  const uint32_t *trigrams = lumo_xgram_set(LUMO_XGRAM_COMMON_TRIGRAMS);
  const uint32_t *impossible = lumo_xgram_set(LUMO_XGRAM_IMPOSSIBLE_BIGRAMS);
  auto count = [](const uint32_t *s, int words) {
    int n = 0;
    for (int i = 0; i < words; i++) n += __builtin_popcount(s[i]);
    return n;
  };
  EXPECT_EQ(count(common, 22), 552);
  EXPECT_EQ(count(impossible, 22), 127);
  EXPECT_EQ(count(trigrams, 550), 10049);
  // "th" is bit 19 × 26 + 7 = 501 and "the" is bit 19 × 676 + 7 × 26 + 4 = 13030.
  EXPECT_TRUE(bit(common, ('t' - 'a') * 26 + ('h' - 'a')));
  EXPECT_TRUE(bit(trigrams, ('t' - 'a') * 676 + ('h' - 'a') * 26 + ('e' - 'a')));
  EXPECT_FALSE(bit(common, ('q' - 'a') * 26 + ('x' - 'a')));
  lumo_detection_module *again = lumo_init_detection_module(nullptr);
  EXPECT_EQ(count(common, 22), 552);  // built once, not rebuilt
  lumo_exit_detection_module(again);
  lumo_exit_detection_module(m);
  EXPECT_TRUE(lumo_is_vowel_class('y'));
  EXPECT_FALSE(lumo_is_vowel_class('b'));
}

// Writes two lower-case hex digits per byte. The three-byte buffer holds both digits and the
// terminator.
std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST(Digests, PortableKernelsMatchTheInstructions) {
  std::string data(1000, '\0');
  // The values i × 7 + 3 wrap modulo 256, and since 7 is odd, every byte value appears in each run
  // of 256 bytes.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + 3);
  const auto *p = reinterpret_cast<const uint8_t *>(data.data());
  uint8_t a256[32], b256[32], a1[20], b1[20];
  // The first pass uses whatever kernel selection is current. The second pass, after
  // force_portable is set, must give the same digests.
  lumo_sha256(p, data.size(), a256);
  lumo_sha1_ctx c;
  // Init resets the context, so one context serves all three SHA-1 runs.
  lumo_sha1_init(&c);
  lumo_sha1_update(&c, p, static_cast<uint32_t>(data.size()));
  lumo_sha1_final(a1, &c);
  lumo_cpu::force_portable = true;
  lumo_sha256(p, data.size(), b256);
  lumo_sha1_init(&c);
  lumo_sha1_update(&c, p, static_cast<uint32_t>(data.size()));
  lumo_sha1_final(b1, &c);
  uint8_t abc256[32], abc1[20];
  // Computed while still forced portable, so the fixed expected digests below check the portable
  // kernels on their own.
  lumo_sha256(reinterpret_cast<const uint8_t *>("abc"), 3, abc256);
  lumo_sha1_init(&c);
  lumo_sha1_update(&c, reinterpret_cast<const uint8_t *>("abc"), 3);
  lumo_sha1_final(abc1, &c);
  // Reset before the checks so other tests in the process get the usual kernel selection.
  lumo_cpu::force_portable = false;
  EXPECT_EQ(hex(a256, 32), hex(b256, 32));
  EXPECT_EQ(hex(a1, 20), hex(b1, 20));
  EXPECT_EQ(hex(abc256, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(abc1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(ModuleTables, RiskExceptionsAndPacketDirection) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  // A host risk mask that clears risk 16, and an address mask that clears risk 4.
  lumo_string_to_automa(m->host_risk_mask_automa, "example.com", 0, 0, 0, 0);
  ASSERT_EQ(lumo_finalize_initialization(m), 0);
  // Sized with sizeof here, whereas the dispatch tests ask the engine for the flow size.
  lumo_flow_struct *f = static_cast<lumo_flow_struct *>(lumo_calloc(1, sizeof(lumo_flow_struct)));
  // All bits are set, so the test sees exactly which bits a match clears.
  f->risk_exception_mask = ~0ull;
  // The pattern was added with a zero mask (no risk allowed).
  EXPECT_EQ(lumo_risk_exception_host_match(m, f, "www.example.com"), 1);
  EXPECT_EQ(f->risk_exception_mask, 0u);
  lumo_exception_entry host = {LUMO_EXCEPTION_HOST, "example.com", 0};
  EXPECT_TRUE(lumo_check_exception_list(m, 1, &host));

  uint8_t v4[16] = {10, 1, 2, 3}, v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1};
  // Prefix length 8 covers only the first byte of v4. The stored value is a mask with bit 4
  // cleared.
  ASSERT_EQ(lumo_ptree_insert(m->ip_risk_mask, v4, 8, ~(1ull << 4)), 0);
  lumo_exception_entry ip = {LUMO_EXCEPTION_IPV4, nullptr, 0};
  memcpy(&ip.ipv4, v4, 4);
  EXPECT_TRUE(lumo_check_exception_list(m, 1, &ip));
  ASSERT_EQ(lumo_ptree_insert(m->ip_risk_mask, v6, 64, ~(1ull << 9)), 0);
  f->risk_exception_mask = ~0ull;
  lumo_risk_exception_address(m, f, v6);
  // Starting from all ones, the flow ends with exactly the bits the /64 entry keeps.
  EXPECT_EQ(f->risk_exception_mask, ~(1ull << 9));

  f->flow_flags = LUMO_FLOW_INITIATOR_DIRECTION;
  // With the flow's initiator flag set, a packet with the direction flag counts as from the
  // client, and one without it counts as from the server.
  m->packet.packet_flags = LUMO_PACKET_DIRECTION;
  EXPECT_TRUE(lumo_packet_from_client(m, f));
  m->packet.packet_flags = 0;
  EXPECT_TRUE(lumo_packet_from_server(m, f));
  lumo_free_flow(f);

  // Builds a one-node issuer list and puts it straight into the module.
  lumo_dn_node *dn = static_cast<lumo_dn_node *>(lumo_calloc(1, sizeof(lumo_dn_node)));
  dn->dn = lumo_strdup("CN=Trusted CA");
  m->trusted_issuer_dns = dn;
  EXPECT_TRUE(lumo_is_trusted_issuer_dn(m, "CN=Trusted CA"));
  lumo_exception_entry issuer = {LUMO_EXCEPTION_ISSUER, "CN=Trusted CA", 0};
  EXPECT_TRUE(lumo_check_exception_list(m, 1, &issuer));
  lumo_exit_detection_module(m);
}

// The inline helpers of the hot paths answer as the libc calls they stand
// for, bytes above 0x7f and a locale other than "C" included.
TEST(InlineHelpers, AnswerAsLibc) {
  char got[INET_ADDRSTRLEN], want[INET_ADDRSTRLEN];
  for (unsigned v = 0; v < 256; v++) {
    // The four octets take one-, two- and three-digit forms as v runs, so every text length is
    // compared with inet_ntop.
    const uint8_t a[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v / 10),
                          static_cast<uint8_t>(v % 100)};
    ASSERT_STREQ(lumo_ipv4_text(a, got), inet_ntop(AF_INET, a, want, sizeof(want))) << v;
  }
  // Copied, because a later setlocale call may overwrite the string it returned.
  const std::string before = setlocale(LC_CTYPE, nullptr);
  for (const char *name : {"C", "C.UTF-8"}) {
    // A locale that is not installed is skipped.
    if (!setlocale(LC_CTYPE, name)) continue;
    // The maps are built anew in each pass, after the locale was switched, and compared over all
    // 256 byte values.
    const lumo_lower_map lower;
    const lumo_class_map is;
    for (int c = 0; c < 256; c++) {
      ASSERT_EQ(lower(static_cast<unsigned char>(c)), tolower(c)) << name << " " << c;
      ASSERT_EQ(is.alpha(static_cast<unsigned char>(c)), isalpha(c) != 0) << name << " " << c;
      ASSERT_EQ(is.upper(static_cast<unsigned char>(c)), isupper(c) != 0) << name << " " << c;
    }
  }
  // Puts back the saved locale for the tests that follow.
  setlocale(LC_CTYPE, before.c_str());
}

}  // namespace
