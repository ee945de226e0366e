// Re-encoding a TLV buffer ends with 0 only at the buffer's end: a cut or
// foreign item stops it with an error the caller sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumo.h"

namespace {

TEST(DeserializerCloneAll, OnlyTheBufferEndIsSuccess) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    int rc;
    bool copies_300;  // the item key 1, value 300 comes before the fault
  } cases[] = {
      {"whole", {0x01, 0x01, 0x23, 0x01, 0x01, 0x2c}, 0, true},
      {"uint16 value cut after a whole item", {0x01, 0x01, 0x23, 0x01, 0x01, 0x2c, 0x23, 0x02, 0x01}, -1, true},
      {"string announcing more than remains", {0x01, 0x01, 0x2b, 0x01, 0x00, 0x05, 'a'}, -1, false},
      {"string key cut in its length", {0x01, 0x01, 0xb2, 0x00}, -1, false},
      {"type none before the end", {0x01, 0x01, 0x20, 0x05, 0x23, 0x01, 0x01, 0x2c}, -2, false},
  };
  for (const auto &c : cases) {
    lumo_deserializer d;
    ASSERT_EQ(lumo_init_deserializer(&d, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), 0) << c.what;
    lumo_serializer s;
    ASSERT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
    EXPECT_EQ(lumo_deserializer_clone_all(&d, &s), c.rc) << c.what;
    uint32_t len;
    std::string out(lumo_serializer_get_buffer(&s, &len));
    EXPECT_EQ(out.find("300") != std::string::npos, c.copies_300) << c.what << ": " << out;
    lumo_term_serializer(&s);
  }
}

}  // namespace
