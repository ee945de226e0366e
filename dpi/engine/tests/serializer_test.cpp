// Serializer and deserializer: exact outputs, growth, failures that leave the
// buffer as it was, and the reader's bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lumo.h"

namespace {

// Copies exactly the returned number of used bytes, so TLV output with embedded zero bytes
// compares in full instead of stopping at the first NUL.
std::string buffer(lumo_serializer *s) {
  uint32_t len = 0;
  const char *p = lumo_serializer_get_buffer(s, &len);
  return std::string(p, len);
}

// Each int is truncated to a char, so binary expectations can be spelled out with 0 and with
// values above 127, such as 0xff.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

struct Ser {
  // The constructor records a failed expectation, without throwing, when init returns nonzero. The
  // destructor terminates the serializer, so buffers are released even when a later expectation
  // fails.
  explicit Ser(lumo_serialization_format f, uint32_t size = 256) { EXPECT_EQ(lumo_init_serializer_with_size(&s, f, size), 0); }
  ~Ser() { lumo_term_serializer(&s); }
  lumo_serializer s;
};

TEST(Serializer, TlvBytes) {
  // A fresh TLV serializer already holds the two-byte preamble {1, 1}, and reset returns it to
  // exactly that state.
  Ser t(LUMO_FORMAT_TLV);
  EXPECT_EQ(buffer(&t.s), bytes({1, 1}));
  lumo_reset_serializer(&t.s);
  EXPECT_EQ(buffer(&t.s), bytes({1, 1}));

  // Pairs a writer with the bytes it must add after the preamble.
  struct Case {
    int (*write)(lumo_serializer *);
    std::string tlv;
  } cases[] = {
      {[](lumo_serializer *s) { return lumo_serialize_uint32_uint32(s, 1, 300); }, bytes({0x23, 0x01, 0x01, 0x2c})},
      {[](lumo_serializer *s) { return lumo_serialize_string_string(s, "ab", "c"); },
       bytes({0xbb, 0, 2, 'a', 'b', 0, 1, 'c'})},
      {[](lumo_serializer *s) { return lumo_serialize_uint32_uint64(s, 2, 4294967295ull); },
       bytes({0x24, 2, 0xff, 0xff, 0xff, 0xff})},
      {[](lumo_serializer *s) { return lumo_serialize_uint32_uint64(s, 2, 4294967296ull); },
       bytes({0x25, 2, 0, 0, 0, 1, 0, 0, 0, 0})},
      {[](lumo_serializer *s) { return lumo_serialize_uint32_int64(s, 3, 3000000000ll); },
       bytes({0x29, 3, 0, 0, 0, 0, 0xb2, 0xd0, 0x5e, 0})},
      {[](lumo_serializer *s) { return lumo_serialize_uint32_int64(s, 3, -5); }, bytes({0x26, 3, 0xfb})},
      {[](lumo_serializer *s) { return lumo_serialize_string_uint32(s, "8", 1); }, bytes({0x22, 8, 1})},
      {[](lumo_serializer *s) { return lumo_serialize_bytes_uint32(s, "007", 3, 1); }, bytes({0x22, 7, 1})},
      {[](lumo_serializer *s) { return lumo_serialize_uint32_uint32(s, 70000, 1); }, bytes({0x42, 0, 1, 0x11, 0x70, 1})},
      {[](lumo_serializer *s) { return lumo_serialize_start_of_block(s, "b"); }, bytes({0x0c, 0, 1, 'b'})},
      {[](lumo_serializer *s) { return lumo_serialize_end_of_list(s); }, bytes({0x0f})},
      {[](lumo_serializer *s) { return lumo_serialize_end_of_record(s); }, bytes({0x01})},
  };
  // Each case gets its own serializer, so every expected string is the preamble plus that single
  // item and no case depends on an earlier one.
  for (const auto &c : cases) {
    Ser one(LUMO_FORMAT_TLV);
    EXPECT_EQ(c.write(&one.s), 0);
    // Worked values: 300 is 0x012c and appears as 0x01 0x2c. 4294967295 fits in four bytes, while
    // 2^32 needs eight. -5 is the single byte 0xfb. The string key "8" and the byte key "007" come
    // out as the numeric keys 8 and 7.
    EXPECT_EQ(buffer(&one.s), bytes({1, 1}) + c.tlv);
  }
  // The boolean and double writers both return -1 on TLV, and the buffer check that follows proves
  // neither of them wrote anything.
  EXPECT_EQ(lumo_serialize_uint32_boolean(&t.s, 1, 1), -1);
  EXPECT_EQ(lumo_serialize_uint32_double(&t.s, 1, 1.0, "%f"), -1);
  EXPECT_EQ(buffer(&t.s), bytes({1, 1}));
}

TEST(Serializer, JsonShapes) {
  // With a single record, the output is a bare object. The first end_of_record wraps what exists
  // in an array, and later items open a new object inside that array.
  Ser j(LUMO_FORMAT_JSON);
  EXPECT_EQ(buffer(&j.s), "{}");
  lumo_serialize_uint32_uint32(&j.s, 1, 2);
  EXPECT_EQ(buffer(&j.s), "{\"1\":2}");
  lumo_serialize_end_of_record(&j.s);
  EXPECT_EQ(buffer(&j.s), "[{\"1\":2}]");
  lumo_serialize_uint32_uint32(&j.s, 3, 4);
  EXPECT_EQ(buffer(&j.s), "[{\"1\":2},{\"3\":4}]");
  lumo_serialize_start_of_block(&j.s, "b");
  lumo_serialize_uint32_uint32(&j.s, 5, 6);
  lumo_serialize_end_of_block(&j.s);
  EXPECT_EQ(buffer(&j.s), "[{\"1\":2},{\"3\":4,\"b\": {\"5\":6}}]");  // the block's brace before the array's bracket

  Ser b(LUMO_FORMAT_JSON);
  // A block is nested as an object under its key, with ": " after the key. The next item continues
  // the outer object after a comma.
  lumo_serialize_start_of_block(&b.s, "b");
  lumo_serialize_uint32_uint32(&b.s, 1, 2);
  lumo_serialize_end_of_block(&b.s);
  lumo_serialize_string_string(&b.s, "c", "d");
  EXPECT_EQ(buffer(&b.s), "{\"b\": {\"1\":2},\"c\":\"d\"}");

  // In both single-line and multiline JSON, the items of a list render as a plain array of values,
  // and their key 0 never appears.
  for (auto f : {LUMO_FORMAT_JSON, LUMO_FORMAT_JSON_MULTILINE}) {
    Ser l(f);
    lumo_serialize_start_of_list(&l.s, "l");
    lumo_serialize_uint32_uint32(&l.s, 0, 1);
    lumo_serialize_uint32_uint32(&l.s, 0, 2);
    lumo_serialize_end_of_list(&l.s);
    EXPECT_EQ(buffer(&l.s), "{\"l\": [1,2]}");
  }

  // In multiline mode, each record stays a separate object followed by newlines instead of being
  // gathered into an array.
  Ser m(LUMO_FORMAT_JSON_MULTILINE);
  lumo_serialize_uint32_uint32(&m.s, 1, 2);
  lumo_serialize_end_of_record(&m.s);
  lumo_serialize_uint32_uint32(&m.s, 3, 4);
  lumo_serialize_end_of_record(&m.s);
  EXPECT_EQ(buffer(&m.s), "{\"1\":2}\n\n{\"3\":4}\n");

  // JSON_INNER writes only the comma-separated pairs without surrounding braces, and a boolean
  // value of 1 prints as true.
  Ser in(LUMO_FORMAT_JSON_INNER);
  lumo_serialize_string_uint32(&in.s, "a", 1);
  lumo_serialize_string_boolean(&in.s, "t", 1);
  EXPECT_EQ(buffer(&in.s), "\"a\":1,\"t\":true");
}

TEST(Serializer, JsonEscapes) {
  Ser j(LUMO_FORMAT_JSON);
  const char value[] = {0x00, 0x7f, static_cast<char>(0xc3), 0x28, '"', '/', '\\', '\t', static_cast<char>(0xc3),
                        static_cast<char>(0xa9)};
  ASSERT_EQ(lumo_serialize_string_bytes(&j.s, "k", value, sizeof(value)), 0);
  EXPECT_EQ(buffer(&j.s), "{\"k\":\"\\u0000\\u007f\xEF\xBF\xBD(\\\"\\/\\\\\\t\xC3\xA9\"}");
  Ser v(LUMO_FORMAT_JSON);
  // A verbatim value is copied unquoted, and the float writer uses the caller's printf format, so
  // "%.2f" yields 1.50.
  lumo_serialize_string_verbatim(&v.s, "raw", "[1,2]", 5);
  lumo_serialize_uint32_float(&v.s, 4, 1.5f, "%.2f");
  EXPECT_EQ(buffer(&v.s), "{\"raw\":[1,2],\"4\":1.50}");
}

TEST(Serializer, CsvRecordsHeaderAndQuoting) {
  // Field names go to the header and values go to the buffer. The header is still "a,2" after the
  // second record, so it is not repeated. A value holding the separator or a quote is quoted with
  // inner quotes doubled, and blocks are refused with -1.
  Ser c(LUMO_FORMAT_CSV);
  lumo_serialize_string_string(&c.s, "a", "x");
  lumo_serialize_uint32_uint32(&c.s, 2, 1);
  lumo_serialize_end_of_record(&c.s);
  uint32_t len;
  EXPECT_STREQ(lumo_serializer_get_header(&c.s, &len), "a,2");
  EXPECT_EQ(buffer(&c.s), "x,1\n");
  lumo_serialize_string_string(&c.s, "a", "y,\"z\"");
  lumo_serialize_uint32_uint32(&c.s, 2, 3);
  lumo_serialize_end_of_record(&c.s);
  EXPECT_STREQ(lumo_serializer_get_header(&c.s, &len), "a,2");
  EXPECT_EQ(buffer(&c.s), "x,1\n\"y,\"\"z\"\"\",3\n");
  EXPECT_EQ(lumo_serialize_start_of_block(&c.s, "b"), -1);

  Ser t(LUMO_FORMAT_CSV);
  // The separator is configurable. With omit_header the header stays empty, a value containing a
  // tab is quoted, and without end_of_record there is no trailing newline.
  lumo_serializer_set_csv_separator(&t.s, '\t');
  lumo_serializer_omit_header(&t.s);
  lumo_serialize_string_string(&t.s, "a", "p\tq");
  lumo_serialize_string_string(&t.s, "b", "r");
  EXPECT_EQ(buffer(&t.s), "\"p\tq\"\tr");
  EXPECT_STREQ(lumo_serializer_get_header(&t.s, &len), "");
}

TEST(Serializer, GrowthAndAllOrNothing) {
  Ser g(LUMO_FORMAT_JSON);
  // Of the 256 bytes, 250 are marked used, so the next item cannot fit. The capacity check that
  // follows shows it grows to 516.
  ASSERT_EQ(lumo_serializer_set_used(&g.s, 250), 0);
  memcpy(g.s.buffer.data + 248, "}", 1);
  g.s.buffer.data[249] = '}';
  lumo_serialize_uint32_uint32(&g.s, 1, 2);  // needs 33 free bytes, has 6
  EXPECT_EQ(lumo_serializer_get_capacity(&g.s), 516u);
  // set_used refuses a value equal to the capacity with -1, and it refuses a null serializer with
  // -2.
  EXPECT_EQ(lumo_serializer_set_used(&g.s, 516), -1);
  EXPECT_EQ(lumo_serializer_set_used(nullptr, 1), -2);

  // Refused items leave the buffer exactly as it was.
  for (auto f : {LUMO_FORMAT_TLV, LUMO_FORMAT_JSON, LUMO_FORMAT_CSV}) {
    // In every format, a key or value of 70000 bytes (more than a 16-bit length can express) is
    // refused with -1. The buffer check uses `<< f` to name the failing format.
    Ser s(f);
    lumo_serialize_uint32_uint32(&s.s, 1, 2);
    std::string before = buffer(&s.s);
    std::string big(70000, 'v');
    EXPECT_EQ(lumo_serialize_string_string(&s.s, "k", big.c_str()), -1);
    EXPECT_EQ(lumo_serialize_string_string(&s.s, big.c_str(), "v"), -1);
    if (f != LUMO_FORMAT_TLV) {
      EXPECT_EQ(lumo_serialize_uint32_float(&s.s, 1, 1.0f, nullptr), -1);  // text needs a format
    }
    EXPECT_EQ(buffer(&s.s), before) << f;
  }

  // The end of a list grows the buffer like every other writer.
  Ser full(LUMO_FORMAT_TLV, 3);
  // A capacity-3 buffer holding only the preamble is forced to grow by the next write.
  ASSERT_EQ(lumo_serializer_set_used(&full.s, 2), 0);
  lumo_serialize_uint32_uint32(&full.s, 1, 1);
  ASSERT_EQ(lumo_serializer_set_used(&full.s, lumo_serializer_get_capacity(&full.s) - 1), 0);
  // The used count is set through the field because set_used refuses a count equal to the
  // capacity.
  full.s.status.used = lumo_serializer_get_capacity(&full.s);  // exactly full
  EXPECT_EQ(lumo_serialize_end_of_list(&full.s), 0);

  // A buffer of many records grows by a share of itself: what it asks of
  // the allocator in all is a few times its final size, not the square of
  // its growth steps (each one a copy of it all where realloc moves it).
  {
    // Writes 20000 records of about 90 bytes, then compares the allocator's running total with
    // four times the final capacity.
    Ser many(LUMO_FORMAT_JSON);
    const std::string value(80, 'v');
    const uint64_t before = lumo_get_total_allocated();
    for (int n = 0; n < 20000; n++) {
      ASSERT_EQ(lumo_serialize_string_string(&many.s, "key", value.c_str()), 0);
      ASSERT_EQ(lumo_serialize_end_of_record(&many.s), 0);
    }
    const uint64_t asked = lumo_get_total_allocated() - before;
    EXPECT_LE(asked, 4ull * lumo_serializer_get_capacity(&many.s)) << asked;
  }

  // An initial size of 2 is refused with -1. The struct is never terminated because it was never
  // initialised.
  lumo_serializer tiny;
  EXPECT_EQ(lumo_init_serializer_with_size(&tiny, LUMO_FORMAT_TLV, 2), -1);
}

TEST(Serializer, SaveRestoreAndAppend) {
  Ser j(LUMO_FORMAT_JSON);
  lumo_serialize_uint32_uint32(&j.s, 1, 2);
  lumo_serialize_end_of_record(&j.s);
  std::string kept = buffer(&j.s);
  // restore_state drops everything written after save_state, so the buffer returns to the copy
  // kept earlier.
  lumo_serializer_save_state(&j.s);
  lumo_serialize_uint32_uint32(&j.s, 3, 4);
  lumo_serializer_restore_state(&j.s);
  EXPECT_EQ(buffer(&j.s), kept);

  Ser a(LUMO_FORMAT_JSON);
  // Each appended raw record becomes an array element, with a comma placed between them.
  lumo_serialize_append_record(&a.s, "{\"x\":1}", 7);
  lumo_serialize_append_record(&a.s, "{\"y\":2}", 7);
  EXPECT_EQ(buffer(&a.s), "[{\"x\":1},{\"y\":2}]");
}

TEST(Deserializer, WalksAndBounds) {
  // One record with uint32 key 1 and value 300, after the {1, 1} preamble.
  const uint8_t one[] = {0x01, 0x01, 0x23, 0x01, 0x01, 0x2c};
  lumo_deserializer d;
  ASSERT_EQ(lumo_init_deserializer(&d, one, sizeof(one)), 0);
  lumo_serialization_type kt;
  // The item type is both returned and written through the pointer.
  EXPECT_EQ(lumo_deserializer_get_item_type(&d, &kt), LUMO_SER_UINT32);
  EXPECT_EQ(kt, LUMO_SER_UINT32);
  uint32_t key, value;
  EXPECT_EQ(lumo_deserializer_get_key_uint32(&d, &key), 0);
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(lumo_deserializer_get_uint32(&d, &value), 0);
  EXPECT_EQ(value, 300u);
  uint64_t wide;
  // The same unsigned item reads as 300 through both the 32-bit and 64-bit getters. The int32
  // getter returns 0 but leaves the value 0.
  EXPECT_EQ(lumo_deserializer_get_uint64(&d, &wide), 0);
  EXPECT_EQ(wide, 300u);
  int32_t sv;
  EXPECT_EQ(lumo_deserializer_get_int32(&d, &sv), 0);
  EXPECT_EQ(sv, 0);  // not a signed item
  // After the only item, next returns 0 and the type becomes NONE. A further next returns -2.
  EXPECT_EQ(lumo_deserializer_next(&d), 0);
  EXPECT_EQ(lumo_deserializer_get_item_type(&d, &kt), LUMO_SER_NONE);
  EXPECT_EQ(lumo_deserializer_next(&d), -2);

  const uint8_t preamble[] = {1, 1};
  // A buffer with only the preamble is valid but has no items. A null buffer gives -3, a one-byte
  // buffer gives -1, and a first byte of 2 gives -2.
  ASSERT_EQ(lumo_init_deserializer(&d, preamble, 2), 0);
  EXPECT_EQ(lumo_deserializer_get_item_type(&d, &kt), LUMO_SER_NONE);
  EXPECT_EQ(lumo_init_deserializer(&d, nullptr, 2), -3);
  EXPECT_EQ(lumo_init_deserializer(&d, preamble, 1), -1);
  const uint8_t v2[] = {2, 1};
  EXPECT_EQ(lumo_init_deserializer(&d, v2, 2), -2);

  // A string announcing more bytes than remain ends the walk.
  const uint8_t cut[] = {1, 1, 0x2b, 5, 0, 9, 'a', 'b', 0x22, 1, 1};
  // The string item announces a length of 9 with only 2 bytes left. get_string fails and leaves
  // str null, and the walk ends there instead of reaching the 0x22 item after it.
  ASSERT_EQ(lumo_init_deserializer(&d, cut, sizeof(cut)), 0);
  EXPECT_EQ(lumo_deserializer_get_item_type(&d, &kt), LUMO_SER_STRING);
  lumo_string str;
  EXPECT_EQ(lumo_deserializer_get_string(&d, &str), -1);
  EXPECT_EQ(str.str, nullptr);
  lumo_deserializer_next(&d);
  EXPECT_EQ(lumo_deserializer_get_item_type(&d, &kt), LUMO_SER_NONE);

  const uint8_t i8[] = {1, 1, 0x26, 1, 0xfb};
  // The single-byte item 0xfb reads as 0 through the unsigned getter and as -5 through the signed
  // one, the reverse of the unsigned case above.
  lumo_init_deserializer(&d, i8, sizeof(i8));
  EXPECT_EQ(lumo_deserializer_get_uint32(&d, &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(lumo_deserializer_get_int32(&d, &sv), 0);
  EXPECT_EQ(sv, -5);
}

TEST(Deserializer, CloneIntoOtherFormats) {
  // Builds a TLV record holding a string, a float, a block with a byte key and an int32 value, and
  // an end of record.
  Ser t(LUMO_FORMAT_TLV);
  lumo_serialize_string_string(&t.s, "name", "v");
  lumo_serialize_uint32_float(&t.s, 7, 2.25f, "%f");
  lumo_serialize_start_of_block(&t.s, "blk");
  lumo_serialize_bytes_int32(&t.s, "12", 2, -3);
  lumo_serialize_end_of_block(&t.s);
  lumo_serialize_end_of_record(&t.s);
  lumo_deserializer d;
  ASSERT_EQ(lumo_init_deserializer_from_serializer(&d, &t.s), 0);
  Ser j(LUMO_FORMAT_JSON);
  // Cloning one item from the start of the walk returns -3 and writes nothing into the JSON
  // serializer. clone_all converts the whole walk instead, and the float appears as 2.250 rather
  // than in the "%f" form given to the TLV writer.
  EXPECT_EQ(lumo_deserializer_clone_item(&d, &j.s), -3);
  EXPECT_EQ(buffer(&j.s), "{}");
  EXPECT_EQ(lumo_deserializer_clone_all(&d, &j.s), 0);
  EXPECT_EQ(buffer(&j.s), "[{\"name\":\"v\",\"7\":2.250,\"blk\": {\"12\":-3}}]");

  // Re-initialising rewinds the reader. get_item_type accepts a null out pointer, and copying TLV
  // to TLV item by item reproduces the source bytes exactly.
  ASSERT_EQ(lumo_init_deserializer_from_serializer(&d, &t.s), 0);
  Ser copy(LUMO_FORMAT_TLV);
  while (lumo_deserializer_get_item_type(&d, nullptr) != LUMO_SER_NONE) {
    EXPECT_EQ(lumo_deserializer_clone_item(&d, &copy.s), 0);
    lumo_deserializer_next(&d);
  }
  EXPECT_EQ(buffer(&copy.s), buffer(&t.s));
}

}  // namespace
