// Byte builders shared by the database, directory and service tables, and the
// flow record a classified flow leaves behind.
#pragma once

#include "datastores.h"
#include "netservices_rows.h"

namespace lumo_test {

inline std::string le16s(uint16_t v) { return bytes({v & 0xff, v >> 8}); }
inline std::string le32s(uint32_t v) { return le16s(static_cast<uint16_t>(v)) + le16s(static_cast<uint16_t>(v >> 16)); }

// The JSON metadata record of a flow.
inline std::string flow_record(lumo_detection_module *m, lumo_flow_struct *f) {
  lumo_serializer s;
  EXPECT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  lumo_serialize_flow_metadata(m, f, &s, lumo_build_proto_result(m, f));
  uint32_t len = 0;
  const char *buffer = lumo_serializer_get_buffer(&s, &len);
  std::string text(buffer, len);
  lumo_term_serializer(&s);
  return text;
}

inline auto has_risk_text(const char *text) {
  return [text](const lumo_flow_struct *f) {
    EXPECT_TRUE(lumo_flow_risk_is_set(f, lumo_dissect::R_MALFORMED_PACKET));
    EXPECT_NE(risk_text(f).find(text), std::string::npos) << risk_text(f);
  };
}
inline auto host_is(const char *name) {
  return [name](const lumo_flow_struct *f) {
    ASSERT_NE(f->host_name, nullptr);
    EXPECT_STREQ(f->host_name, name);
  };
}

}  // namespace lumo_test
