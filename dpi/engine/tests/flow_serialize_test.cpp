// Flow records through the serializer: the items, their order and the
// blocks, read back as JSON.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "lumo.h"
#include "packet_builders.h"

namespace {

using namespace lumo_test;

std::string json_of(lumo_detection_module *m, lumo_flow_struct *f, uint8_t version, const uint8_t *src6,
                    const uint8_t *dst6, lumo_proto_result r) {
  lumo_serializer s;
  EXPECT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  EXPECT_EQ(lumo_serialize_flow(m, f, version, 6, 0, htonl(0x0a000001), htonl(0x0a000002), src6, dst6, htons(40000),
                                htons(443), r, &s),
            0);
  uint32_t len;
  const char *p = lumo_serializer_get_buffer(&s, &len);
  // The buffer belongs to the serializer, so it is copied before lumo_term_serializer releases it.
  std::string out(p, len);
  lumo_term_serializer(&s);
  return out;
}

TEST(FlowSerialize, RisksConfidenceAndProtocol) {
  Module mod;
  Flow f;
  f.f->l4_protocol = 6;
  lumo_set_detected_protocol(mod.m, f.f, 124, 91, LUMO_CONFIDENCE_DPI);
  // Risk bits 7 and 18 appear as the keys "7" and "18" inside flow_risk.
  f.f->risk = (1ULL << 7) | (1ULL << 18);
  lumo_proto_result r = lumo_build_proto_result(mod.m, f.f);
  std::string j = json_of(mod.m, f.f, 4, nullptr, nullptr, r);
  EXPECT_NE(j.find("\"src_ip\":\"10.0.0.1\",\"dest_ip\":\"10.0.0.2\",\"src_port\":40000,\"dst_port\":443,\"ip\":4"),
            std::string::npos)
      << j;
  const size_t lumo = j.find("\"lumo\": {\"flow_risk\": {\"7\": {\"risk\":");
  ASSERT_NE(lumo, std::string::npos) << j;
  const size_t r18 = j.find("\"18\": {\"risk\":", lumo);
  const size_t conf = j.find("\"confidence\": {\"6\":\"DPI\"}", lumo);
  ASSERT_NE(r18, std::string::npos) << j;
  ASSERT_NE(conf, std::string::npos) << j;
  // The risks must come before the confidence item.
  EXPECT_LT(r18, conf);
  EXPECT_NE(j.find("\"risk_score\": {\"total\":"), std::string::npos);
  EXPECT_NE(j.find("\"proto\":\"TLS.YouTube\",\"proto_id\":\"91.124\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"encrypted\":1"), std::string::npos) << j;
  EXPECT_NE(j.find("\"category\":\""), std::string::npos);
  // A TLS flow with no certificate gets no hostname item.
  EXPECT_EQ(j.find("hostname"), std::string::npos) << "TLS names only from the certificate";
}

TEST(FlowSerialize, AddressesAndPlainFlows) {
  Module mod;
  Flow f;
  const uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  const uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  // An empty result leaves the flow unclassified, so the block holds only the protocol items.
  lumo_proto_result r{};
  std::string j = json_of(mod.m, f.f, 6, a, b, r);
  // b's run of zero groups compresses to "::".
  EXPECT_NE(j.find("\"src_ip\":\"2001:db8::1:0:1:0:1\",\"dest_ip\":\"2001:db8::2\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"proto\":\"TCP\""), std::string::npos);
  // Unclassified, no host name: the protocol items alone.
  EXPECT_NE(j.find("\"lumo\": {\"proto\":\"Unknown\",\"proto_id\":\"0\",\"proto_by_ip\":\"Unknown\",\"encrypted\":"),
            std::string::npos)
      << j;

  Flow http;
  lumo_set_detected_protocol(mod.m, http.f, 7, 0, LUMO_CONFIDENCE_DPI);
  lumo_flow_set_host_name(http.f, "www.example.org", 15, 0);
  r = lumo_build_proto_result(mod.m, http.f);
  j = json_of(mod.m, http.f, 4, nullptr, nullptr, r);
  EXPECT_NE(j.find("\"hostname\":\"www.example.org\",\"domainame\":"), std::string::npos) << j;

  lumo_serializer s;
  lumo_init_serializer(&s, LUMO_FORMAT_JSON);
  // A null flow is rejected with -1 before anything is written.
  EXPECT_EQ(lumo_serialize_flow_metadata(mod.m, nullptr, &s, r), -1);
  lumo_term_serializer(&s);
}

TEST(FlowSerialize, NameList) {
  lumo_serializer s;
  lumo_init_serializer(&s, LUMO_FORMAT_JSON);
  // The expected list keeps the empty item from the double comma but has no ext-info-c entry and
  // nothing for the trailing comma.
  lumo_serialize_name_list(&s, "curve25519-sha256,,ext-info-c,diffie-hellman,", "client");
  // A null list adds no item, so no "none" key appears.
  lumo_serialize_name_list(&s, nullptr, "none");
  uint32_t len;
  const char *p = lumo_serializer_get_buffer(&s, &len);
  std::string j(p, len);
  EXPECT_EQ(j, "{\"client\": [\"curve25519-sha256\",\"\",\"diffie-hellman\"]}");
  lumo_term_serializer(&s);
}

}  // namespace
