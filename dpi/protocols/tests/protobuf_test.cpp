// The protocol-buffer walker: field counts, the offset reached, and no read
// past the bytes given whatever the announced lengths.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protobuf.h"

namespace {

struct Walk {
  uint64_t end;
  uint32_t fields, delimited;
};

// Copies the bytes into a buffer of exactly their size, so that a sanitizer
// build catches any read past it.
Walk walk(const std::string &bytes) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
  memcpy(copy.get(), bytes.data(), bytes.size());
  Walk w{};
  w.end = lumo_protobuf_walk(copy.get(), bytes.size(), &w.fields, &w.delimited);
  return w;
}

TEST(ProtobufWalk, Messages) {
  struct Case {
    const char *name;
    std::string bytes;
    uint64_t end;
    uint32_t fields, delimited;
  } cases[] = {
      {"varint, string, varint", std::string("\x08\x96\x01\x12\x03" "abc\x18\x01", 10), 10, 3, 1},
      {"fixed64 and fixed32", std::string("\x09" "12345678" "\x15" "1234", 14), 14, 2, 0},
      {"string running past the end", std::string("\x0a\x10" "abc", 5), 18, 1, 1},
      {"group wire type", std::string("\x0b\x01", 2), 0, 0, 0},
      {"field number 0", std::string("\x00\x01", 2), 0, 0, 0},
      {"fixed32 cut short", std::string("\x0d\x01\x02", 3), 0, 0, 0},
      {"varint value cut short", std::string("\x08\x80", 2), 0, 0, 0},
      {"zero-length string", std::string("\x0a\x00", 2), 0, 0, 0},
      {"key cut short ends the walk", std::string("\x08\x01\x80", 3), 2, 1, 0},
      {"nothing", std::string(), 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Walk w = walk(c.bytes);
    EXPECT_EQ(w.end, c.end);
    if (c.end) {
      EXPECT_EQ(w.fields, c.fields);
      EXPECT_EQ(w.delimited, c.delimited);
    }
  }
}

TEST(ProtobufWalk, StopsAfterThirtyTwoFields) {
  std::string bytes;
  for (int i = 0; i < 40; i++) bytes += std::string("\x08\x01", 2);
  Walk w = walk(bytes);
  EXPECT_EQ(w.fields, 32u);
  EXPECT_EQ(w.end, 64u);
}

// Thirty-two fields announcing 2^31-1 bytes each add up to far more than 32
// bits hold: the offset must keep growing instead of wrapping into the data.
TEST(ProtobufWalk, HugeLengthsNeverWrapTheOffset) {
  std::string field("\x0a\xff\xff\xff\xff\x07", 6);
  std::string bytes;
  for (int i = 0; i < 32; i++) bytes += field;
  Walk w = walk(bytes);
  EXPECT_EQ(w.fields, 1u);
  EXPECT_EQ(w.end, 6u + 2147483647u);
  EXPECT_GT(w.end, bytes.size());
  EXPECT_EQ(walk(std::string("\x0a\x80\x80\x80\x80\x08", 6)).end, 0u) << "2^31 is one too many";
}

TEST(ProtobufVarint, NinthByteEndsItAndShortDataFails) {
  const uint8_t nine[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  uint64_t off = 0, v = 0;
  ASSERT_EQ(lumo_protobuf_read_varint(nine, sizeof nine, &off, &v), 0);
  EXPECT_EQ(off, 9u);
  EXPECT_EQ(v, 0x7fffffffffffffffull);
  off = 0;
  EXPECT_EQ(lumo_protobuf_read_varint(nine, 4, &off, &v), -1);
  EXPECT_EQ(off, 0u);
  off = 100;
  EXPECT_EQ(lumo_protobuf_read_varint(nine, sizeof nine, &off, &v), -1);
}

}  // namespace
