// QUIC: key derivation against the RFC vectors, Initials built and
// protected here (so the dissector's decryption is checked end to end),
// CRYPTO reassembly and the packets recognised without an Initial.
#include <gcrypt.h>

#include "flow_runner.h"

using namespace lumo_test;

namespace {

// Renders n bytes as lowercase hex, two digits per byte, so derived keys compare as text; b holds
// the two digits plus the NUL that snprintf writes.
std::string hex(const uint8_t *p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    out += b;
  }
  return out;
}

// HKDF extract, expand and expand_label are checked against published vectors, because initial()
// below builds its packets with the same calls.
TEST(QuicKeys, RfcVectors) {
  // RFC 5869 test case 1.
  uint8_t ikm[22], salt[13], info[10], prk[32], okm[42];
  // These are the inputs of RFC 5869 test case 1: 22 bytes of 0x0b, a salt of 0x00 to 0x0c and an
  // info of 0xf0 to 0xf9.
  memset(ikm, 0x0b, sizeof(ikm));
  for (int i = 0; i < 13; i++) salt[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 10; i++) info[i] = static_cast<uint8_t>(0xf0 + i);
  ASSERT_EQ(lumo_hkdf_extract(GCRY_MD_SHA256, salt, 13, ikm, 22, prk), 0);
  EXPECT_EQ(hex(prk, 32), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  ASSERT_EQ(lumo_hkdf_expand(GCRY_MD_SHA256, prk, 32, info, 10, okm, 42), 0);
  EXPECT_EQ(hex(okm, 42), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Expand rejects an output length of zero and also one past 255 SHA-256 blocks (255 * 32 + 1 =
  // 8161 bytes), returning -3 for both.
  EXPECT_EQ(lumo_hkdf_expand(GCRY_MD_SHA256, prk, 32, info, 10, okm, 0), -3);
  EXPECT_EQ(lumo_hkdf_expand(GCRY_MD_SHA256, prk, 32, info, 10, okm, 255 * 32 + 1), -3);

  // RFC 9001 appendix A and RFC 9369 appendix A: client Initial keys.
  const uint8_t dcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  const uint8_t v1_salt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  const uint8_t v2_salt[20] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                               0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
  uint8_t initial[32], client[32], key[16], iv[12], hp[16];
  ASSERT_EQ(lumo_hkdf_extract(GCRY_MD_SHA256, v1_salt, 20, dcid, 8, initial), 0);
  // Unlike extract and expand, expand_label reports success as 1, not 0.
  ASSERT_EQ(lumo_hkdf_expand_label(GCRY_MD_SHA256, initial, 32, "client in", client, 32), 1);
  EXPECT_EQ(hex(client, 32), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  // The key, iv and hp all come from the client secret, with lengths 16, 12 and 16 for AES-128-GCM
  // and the AES header-protection mask.
  lumo_hkdf_expand_label(GCRY_MD_SHA256, client, 32, "quic key", key, 16);
  lumo_hkdf_expand_label(GCRY_MD_SHA256, client, 32, "quic iv", iv, 12);
  lumo_hkdf_expand_label(GCRY_MD_SHA256, client, 32, "quic hp", hp, 16);
  EXPECT_EQ(hex(key, 16), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hex(iv, 12), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hex(hp, 16), "9f50449e04a0e810283a1e9933adedd2");
  // Version 2 differs in its salt and in the "quicv2" labels; only the key is compared here.
  ASSERT_EQ(lumo_hkdf_extract(GCRY_MD_SHA256, v2_salt, 20, dcid, 8, initial), 0);
  lumo_hkdf_expand_label(GCRY_MD_SHA256, initial, 32, "client in", client, 32);
  lumo_hkdf_expand_label(GCRY_MD_SHA256, client, 32, "quicv2 key", key, 16);
  EXPECT_EQ(hex(key, 16), "8b1a0bc121284290a29e0971b5cd045d");

  // TLS 1.3 labels get the "tls13 " prefix, and the total length is stored in one byte: 6 + 249 =
  // 255 fits and returns 1, while 6 + 250 = 256 does not and returns 0.
  EXPECT_EQ(lumo_hkdf_expand_label(GCRY_MD_SHA256, client, 32, std::string(250, 'a').c_str(), key, 16), 0);
  EXPECT_EQ(lumo_hkdf_expand_label(GCRY_MD_SHA256, client, 32, std::string(249, 'a').c_str(), key, 16), 1);
}

TEST(QuicNames, VersionsAndVarints) {
  char b[32];
  EXPECT_STREQ(lumo_quic_version_to_string(b, sizeof(b), 0xFF00001D), "Draft-29");
  EXPECT_STREQ(lumo_quic_version_to_string(b, sizeof(b), 0x12345678), "Unknown (12345678)");
  EXPECT_STREQ(lumo_quic_version_to_string(b, sizeof(b), 1), "V-1");
  EXPECT_STREQ(lumo_quic_version_to_string(b, sizeof(b), 0x6B3343CF), "V-2");
  EXPECT_STREQ(lumo_quic_version_to_string(b, sizeof(b), 0x51303436), "Q046");
  EXPECT_STREQ(lumo_quic_version_to_string(b, sizeof(b), 0x1A2A3A4A), "Ver-Negotiation");
  // A one-byte buffer cannot hold any name, so the call yields nullptr.
  EXPECT_EQ(lumo_quic_version_to_string(b, 1, 1), nullptr);
  // 0x51303436 prints as Q046 above and its number is 46; 0x51313436 yields 0.
  EXPECT_EQ(lumo_quic_gquic_number(0x51303436), 46);
  EXPECT_EQ(lumo_quic_gquic_number(0x54303531), 51);
  EXPECT_EQ(lumo_quic_gquic_number(0x51313436), 0);
  const uint8_t v8[] = {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c};
  uint64_t v;
  // The top two bits of the first byte give the encoded length: 0xc2 begins with 11, so 8 bytes,
  // and the other 62 bits are the value.
  EXPECT_EQ(lumo_quic_varint(v8, &v), 8u);
  EXPECT_EQ(v, 151288809941952652ull);
  const uint8_t v2[] = {0x7b, 0xbd};
  // 0x7b begins with 01, so 2 bytes; 0x7bbd with those bits cleared is 0x3bbd = 15293.
  EXPECT_EQ(lumo_quic_varint(v2, &v), 2u);
  EXPECT_EQ(v, 15293u);
}

// ---- Initials built here ----

std::string u16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
// This is a big-endian 24-bit value, as used in a TLS handshake header; u16 supplies the low two
// bytes.
std::string u24(unsigned v) { return static_cast<char>(v >> 16) + u16(v & 0xffff); }
// A TLS extension: a 16-bit type, a 16-bit body length, then the body.
std::string ext(unsigned type, const std::string &body) { return u16(type) + u16(static_cast<unsigned>(body.size())) + body; }

// Builds six extensions (server name, ALPN "h3", TLS 1.3 as the only version, one signature
// scheme, a two-byte key share, and type 57 filled with padding bytes) and three cipher suites.
// padding changes the size without changing these counts, which is why every named row expects the
// JA4 prefix "q13d0306h3_": 03 suites, 06 extensions, ALPN h3.
std::string quic_client_hello(const std::string &name, size_t padding = 0) {
  std::string exts = ext(0, u16(static_cast<unsigned>(name.size()) + 3) + '\0' + u16(static_cast<unsigned>(name.size())) + name) +
                     ext(16, u16(3) + '\x02' + "h3") + ext(43, std::string("\x02", 1) + u16(0x0304)) +
                     ext(13, u16(2) + u16(0x0403)) + ext(51, u16(6) + u16(29) + u16(2) + "kk") +
                     ext(57, std::string(padding, 'p'));
  // The body is the legacy version, a 32-byte random, an empty session id, the 6-byte suite list,
  // one null compression method, then the extensions; the return line adds handshake type 1 and
  // the 24-bit body length.
  std::string body = u16(0x0303) + std::string(32, 'r') + '\0' + u16(6) + u16(0x1301) + u16(0x1302) + u16(0x1303) +
                     "\x01" + std::string(1, '\0') + u16(static_cast<unsigned>(exts.size())) + exts;
  return '\x01' + u24(static_cast<unsigned>(body.size())) + body;
}

// A CRYPTO frame of type 0x06, with offset and length each written as a 2-byte varint by OR-ing in
// 0x4000.
std::string crypto_frame(uint64_t offset, const std::string &data) {
  auto varint = [](uint64_t v) { return u16(static_cast<unsigned>(0x4000 | v)); };  // 2-byte form, v < 16384
  return '\x06' + varint(offset) + varint(data.size()) + data;
}

// A protected client Initial of version 1 carrying frames, padded to size.
std::string initial(const std::string &frames_in, size_t size = 1250) {
  // Uses the same destination id and version 1 salt as the vectors above, so these keys are the
  // ones already checked.
  const uint8_t dcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  const uint8_t salt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                            0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  uint8_t initial_secret[32], client[32], key[16], iv[12], hp[16];
  lumo_hkdf_extract(GCRY_MD_SHA256, salt, 20, dcid, 8, initial_secret);
  lumo_hkdf_expand_label(GCRY_MD_SHA256, initial_secret, 32, "client in", client, 32);
  lumo_hkdf_expand_label(GCRY_MD_SHA256, client, 32, "quic key", key, 16);
  lumo_hkdf_expand_label(GCRY_MD_SHA256, client, 32, "quic iv", iv, 12);
  lumo_hkdf_expand_label(GCRY_MD_SHA256, client, 32, "quic hp", hp, 16);

  // The sixth byte is the destination id length, 8, matching the id that follows.
  std::string header = std::string("\xc3\x00\x00\x00\x01\x08", 6) + std::string(reinterpret_cast<const char *>(dcid), 8) +
                       '\0' + '\0';  // no source id, no token
  // Four packet-number bytes: the masking loop below covers this many, and the sample offset
  // assumes it.
  const size_t pn_len = 4;
  // For the default size of 1250, the header is 16 bytes and the overhead is 16 + 2 + 4 + 16 = 38,
  // so frames are zero-padded to 1212 bytes. Frames already longer than size - overhead get no
  // padding, and the packet then grows past size.
  const size_t overhead = header.size() + 2 + pn_len + 16;
  std::string frames = frames_in;
  if (size > overhead + frames.size()) frames.append(size - overhead - frames.size(), '\0');
  // Length counts the packet number, the frames and the 16-byte tag (4 + 1212 + 16 = 1232 by
  // default). It is written as a 2-byte varint, so it must stay below 16384.
  const size_t length = pn_len + frames.size() + 16;
  header += u16(static_cast<unsigned>(0x4000 | length));
  const size_t pn_off = header.size();
  header += std::string("\x00\x00\x00\x02", 4);

  // The nonce is the iv with the packet number XORed into its low end; with packet number 2, only
  // the last byte changes.
  uint8_t nonce[12];
  memcpy(nonce, iv, 12);
  nonce[11] ^= 2;
  std::string ct = frames;
  uint8_t tag[16];
  gcry_cipher_hd_t h;
  gcry_cipher_open(&h, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, 0);
  gcry_cipher_setkey(h, key, 16);
  gcry_cipher_setiv(h, nonce, 12);
  // The whole header, including the still-unmasked packet number, is the associated data. Header
  // protection is applied only after the tag exists, so the dissector must strip it before
  // decrypting.
  gcry_cipher_authenticate(h, header.data(), header.size());
  gcry_cipher_encrypt(h, &ct[0], ct.size(), nullptr, 0);
  gcry_cipher_gettag(h, tag, 16);
  gcry_cipher_close(h);
  std::string packet = header + ct + std::string(reinterpret_cast<char *>(tag), 16);

  uint8_t mask[16];
  gcry_cipher_open(&h, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_ECB, 0);
  gcry_cipher_setkey(h, hp, 16);
  // The sample is the 16 bytes starting four bytes after pn_off, which here is the start of the
  // ciphertext; padding plus the tag always leave enough bytes for it.
  gcry_cipher_encrypt(h, mask, 16, packet.data() + pn_off + 4, 16);
  gcry_cipher_close(h);
  // For this long header only the low four bits of the first byte are masked; mask[1] to mask[4]
  // then mask the four packet-number bytes.
  packet[0] = static_cast<char>(packet[0] ^ (mask[0] & 0x0f));
  for (size_t i = 0; i < pn_len; i++) packet[pn_off + i] = static_cast<char>(packet[pn_off + i] ^ mask[1 + i]);
  return packet;
}

// UDP to port 443; the other Endpoints fields keep their defaults.
Endpoints quic_port() {
  Endpoints e;
  e.l4 = 17;
  e.server_port = 443;
  return e;
}

TEST(Quic, InitialsAndReassembly) {
  // The 1500 padding bytes make a hello that the rows cut at half into CRYPTO frames at offsets 0
  // and half, each in its own Initial. The reversed row sends the second part first, so the data
  // must be placed by offset.
  const std::string hello = quic_client_hello("q.example.test", 1500);
  const size_t half = hello.size() / 2;
  struct Row {
    const char *name;
    std::vector<Pkt> packets;
    // named says whether the flow must end with the host name and QUIC details, or with no host
    // name at all.
    bool named;
  } rows[] = {
      {"one Initial", {{C2S, initial(crypto_frame(0, quic_client_hello("q.example.test")))}}, true},
      {"two Initials in order",
       {{C2S, initial(crypto_frame(0, hello.substr(0, half)))}, {C2S, initial(crypto_frame(half, hello.substr(half)))}},
       true},
      {"two Initials reversed",
       {{C2S, initial(crypto_frame(half, hello.substr(half)))}, {C2S, initial(crypto_frame(0, hello.substr(0, half)))}},
       true},
      {"an Initial of 1199 bytes", {{C2S, initial(crypto_frame(0, quic_client_hello("q.example.test")), 1199)}}, false},
      // A CRYPTO frame claiming to end beyond the reassembly buffer is ignored.
      {"frame beyond 4096 bytes", {{C2S, initial(crypto_frame(4000, std::string(200, 'x')))}}, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    WebModule mod;
    Flow flow;
    // Each row gets a fresh module and flow, so no state carries between rows.
    run_flow(mod.m, flow, quic_port(), r.packets);
    // The 1199-byte Initial is one byte short of the 1200 a client Initial must fill, so that row
    // yields no name.
    if (r.named) {
      EXPECT_EQ(flow.f->app_protocol, 188);
      EXPECT_EQ(flow.f->quic.quic_version, 1u);
      EXPECT_STREQ(flow.f->host_name, "q.example.test");
      // Only the first 11 characters of JA4 are compared, i.e. the part derived from the hello's
      // suites, extensions and ALPN.
      EXPECT_EQ(std::string(flow.f->tls.ja4).substr(0, 11), "q13d0306h3_");
    } else {
      EXPECT_EQ(flow.f->host_name, nullptr);
    }
  }
}

// The record's "quic" block: the version text, then the hello's "tls" block
// and the flow fingerprint from the client fingerprint alone.
TEST(Quic, FlowRecord) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, quic_port(), {{C2S, initial(crypto_frame(0, quic_client_hello("q.example.test")))}});
  ASSERT_EQ(flow.f->app_protocol, 188);
  lumo_serializer s;
  ASSERT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  lumo_serialize_flow(mod.m, flow.f, 4, 17, 0, 0, 0, nullptr, nullptr, 0, 0, lumo_build_proto_result(mod.m, flow.f), &s);
  uint32_t len;
  const char *buffer = lumo_serializer_get_buffer(&s, &len);
  // The record text is copied into r, and each failing check prints the whole record.
  const std::string r(buffer, len);
  lumo_term_serializer(&s);
  EXPECT_NE(r.find("\"lumo_fingerprint\": {\"client\":\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"quic\": {\"quic_version\":\"V-1\",\"tls\": {\"version\":\"TLSv1.3\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"ja4\":\"q13d0306h3_"), std::string::npos) << r;
}

TEST(Quic, ShortHeadersToPort443) {
  WebModule mod;
  // Each packet is 50 bytes: 0x41, "ABCDEFGH", 40 'z', then one last byte that differs per packet.
  std::string base = std::string("\x41") + "ABCDEFGH" + std::string(40, 'z');
  std::vector<Pkt> packets;
  for (char last : {'1', '2', '3'}) packets.push_back({C2S, base + last});
  Flow flow;
  run_flow(mod.m, flow, quic_port(), packets);
  // With no Initial, the flow still reaches DPI confidence, and quic_version stays 0.
  EXPECT_EQ(flow.f->app_protocol, 188);
  EXPECT_EQ(flow.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI));
  EXPECT_EQ(flow.f->quic.quic_version, 0u);

  // The same last byte twice is not QUIC.
  Flow same;
  // Repeating the last byte '1' keeps the flow from DPI confidence, even though a third packet
  // with a different last byte follows.
  run_flow(mod.m, same, quic_port(), {{C2S, base + '1'}, {C2S, base + '1'}, {C2S, base + '2'}});
  EXPECT_NE(same.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI));
}

}  // namespace
