// The web dissectors' blocks of flow records: "tls" from a real OpenSSL
// handshake (values as tshark and openssl x509 read the same bytes), "http"
// and the fingerprint items.
#include <arpa/inet.h>

#include "tls_real_handshake.h"

using namespace lumo_test;

namespace {

std::string record_of(lumo_detection_module *m, lumo_flow_struct *f) {
  lumo_serializer s;
  EXPECT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  lumo_serialize_flow(m, f, 4, 6, 0, htonl(0x0a010001), htonl(0x0a630003), nullptr, nullptr, htons(40000), htons(443),
                      lumo_build_proto_result(m, f), &s);
  uint32_t len;
  const char *p = lumo_serializer_get_buffer(&s, &len);
  std::string out(p, len);
  lumo_term_serializer(&s);
  return out;
}

// Searches each part from where the previous one was found, so the parts must appear in the given
// order. A missing part is reported and the position stays put, so later parts are still checked.
void expect_in(const std::string &record, std::initializer_list<const char *> parts) {
  size_t at = 0;
  for (const char *part : parts) {
    const size_t found = record.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << " (in order) in " << record;
    // The position is set to the start of the match, not its end, so two identical parts in a row
    // may match the same place.
    if (found != std::string::npos) at = found;
  }
}

TEST(WebRecords, TlsBlockOfARealHandshake) {
  // The block limit of 4 is why exactly four entries appear in tls_blocks below.
  WebModule mod({{"tls", "max_num_blocks_to_analyze", "4"}, {"tls", "metadata.ja_data", "enable"}});
  Flow flow;
  run_handshake(mod.m, flow);
  const std::string r = record_of(mod.m, flow.f);
  // The server part: the first 12 digits of the SHA-256 of
  // t1205_h2_c02c_ff01000b002300100017_000000010002.
  expect_in(r, {"\"lumo_fingerprint\": {\"client\":\"c92c3d2dc2385b7c5182dac43c68f87a\",\"server\":\"7e25036711e8\"}",
                "\"tls\": {\"version\":\"TLSv1.2\",\"server_names\":\"fp.example.test\"",
                "\"notbefore\":\"2026-12-14 03:32:22\",\"notafter\":\"2036-12-11 03:32:22\"",
                "\"ja3s\":\"e195432758194ce2d482396b82e0d48e\"", "\"ja4\":\"t12d2808h2_d943125447b4_e7e480e5a997\"",
                "\"tlsfp\":\"t12d2807h2_d943125447b4_a44c6288192a_", "\"unsafe_cipher\":0",
                "\"cipher\":\"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\"", "\"issuerDN\":\"CN=fp.example.test\"",
                "\"subjectDN\":\"CN=fp.example.test\"", "\"advertised_alpns\":\"h2,http\\/1.1\"",
                "\"negotiated_alpn\":\"h2\"",
                "\"fingerprint\":\"33:34:91:67:EC:1D:F7:2B:B1:1A:5F:C0:6B:D7:E6:8D:99:D2:6D:78\"",
                "\"tls_blocks\": [\"22:1=206,22:2=-70,22:11=-431,22:12=-111\"]",
                "\"client_data\": {\"ciphers\": [\"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\"",
                "\"tls_extensions\": [\"server_name\"", "\"elliptic_curve_point_format\": [\"uncompressed\"",
                "\"server_data\": {\"ciphers\": [\"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\"]"});
  // The SNI reaches the record as server_names and sni, but it must not fill host_name.
  EXPECT_EQ(r.find("host_name"), std::string::npos) << "an SNI is no certificate name";

  lumo_serializer s;
  ASSERT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  // One fingerprint item is expected for this flow.
  EXPECT_EQ(lumo_serialize_fingerprints(mod.m, flow.f, &s), 1);
  uint32_t len;
  const char *buffer = lumo_serializer_get_buffer(&s, &len);
  const std::string items(buffer, len);
  expect_in(items, {"{\"JA4\":\"t12d2808h2_d943125447b4_e7e480e5a997\",\"sni\":\"fp.example.test\",\"sni_domain\":"});
  lumo_term_serializer(&s);
}

// A version without a name leaves the block out; the blocks of one
// direction bit join into one element and a long run is split, not cut.
TEST(WebRecords, TlsBlockEdges) {
  // A limit of 40 lets the 40 synthetic blocks below all be kept.
  WebModule mod({{"tls", "max_num_blocks_to_analyze", "40"}});
  Flow flow;
  run_handshake(mod.m, flow);
  auto *blocks = static_cast<lumo_tls_block *>(flow.f->tls.blocks);
  // Overwrites the handshake's blocks: even indexes get +16384 and odd ones -16384, all with the
  // same other fields.
  for (int i = 0; i < 40; i++) blocks[i] = {15, static_cast<int16_t>(i % 2 ? -16384 : 16384), 1, 0};
  flow.f->tls.num_blocks = 40;
  std::string r = record_of(mod.m, flow.f);
  const size_t list = r.find("\"tls_blocks\": [\"23=16384,23=-16384");
  ASSERT_NE(list, std::string::npos) << r;
  // The slice runs from the key to the list's closing bracket, so it holds the key's own pair of
  // quotes as well.
  const std::string items = r.substr(list, r.find(']', list) - list);
  size_t elements = 0, pieces = 0;
  // Each '=' is one block and each element adds two quotes. The key's two quotes are why one is
  // subtracted below, so the check needs at least two elements.
  for (char c : items) elements += c == '"', pieces += c == '=';
  EXPECT_EQ(pieces, 40u) << items;
  EXPECT_GT(elements / 2 - 1, 1u) << "split into several elements: " << items;
  // The first `",` must be the start of `","`, so a separator is always followed by a new element
  // and never by a block.
  EXPECT_EQ(items.find("\","), items.find("\",\"")) << "no element starts with a separator: " << items;

  // Clearing the flags of block 1 must end the first element after block 0, with block 1 opening
  // the next.
  blocks[1].flags = 0;
  r = record_of(mod.m, flow.f);
  EXPECT_NE(r.find("\"tls_blocks\": [\"23=16384\",\"23=-16384,23=16384"), std::string::npos) << r;

  // 0x1234 has no version name, so the whole "tls" block must be left out.
  flow.f->tls.version = 0x1234;
  r = record_of(mod.m, flow.f);
  EXPECT_EQ(r.find("\"tls\""), std::string::npos) << r;
}

TEST(WebRecords, HttpBlock) {
  WebModule mod;
  Flow flow;
  Endpoints e;
  // Default endpoints, one GET and a 404 reply.
  run_flow(mod.m, flow, e,
           {{C2S, "GET /a?b=1 HTTP/1.1\r\nHost: h.test\r\nUser-Agent: probe/1\r\n\r\n"},
            {S2C, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"}});
  ASSERT_EQ(flow.f->app_protocol, 7);
  // The URL joins host and path with the slash escaped, and the status code is written as a
  // number.
  expect_in(record_of(mod.m, flow.f), {"\"hostname\":\"h.test\"", "\"http\": {\"url\":\"h.test\\/a?b=1\",\"code\":404",
                                       "\"content_type\":\"text\\/plain\",\"user_agent\":\"probe\\/1\"}"});
}

}  // namespace
