// ASN.1 BER elements and the TPKT framing test.
#include <gtest/gtest.h>

#include <vector>

#include "lumo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Short-form length bytes are read as they are, so 0x80 gives 128. 0x81 to 0x84 take that many
// following big-endian bytes, and at least one byte must remain after them. More than four length
// bytes, or an empty input, give -1.
TEST(Ber, Lengths) {
  struct Case {
    Bytes in;
    int64_t length;
    uint32_t used;
  } cases[] = {
      {{0x05}, 5, 1},
      {{0x80}, 128, 1},  // not the indefinite form
      {{0x81, 0xc8, 0}, 200, 2},
      {{0x82, 0x01, 0x00}, -1, 0},  // needs one byte more than the length bytes
      {{0x82, 0x01, 0x00, 0}, 256, 3},
      {{0x84, 0xff, 0xff, 0xff, 0xff, 0}, 0xffffffffLL, 5},
      {{0x85, 1, 2, 3, 4, 5, 6}, -1, 0},
      {{0xff, 0}, -1, 0},
      {{}, -1, 0},
  };
  for (const auto &c : cases) {
    uint32_t used = 0;
    // used counts the length bytes, including the first, and is checked only on success.
    EXPECT_EQ(lumo_ber_decode_length(c.in.data(), c.in.size(), &used), c.length) << c.in.size();
    if (c.length >= 0) {
      EXPECT_EQ(used, c.used);
    }
  }
}

// Integers are big-endian two's complement of 1 to 4 content bytes. For example 0xff 0x7f is -129
// and 0x00 0x80 is 128. The element must fill the input exactly.
TEST(Ber, ElementsAndIntegers) {
  struct Case {
    Bytes in;
    int rc;
    int32_t value;
  } ints[] = {
      {{0x02, 0x01, 0xff}, 0, -1},
      {{0x02, 0x01, 0x7f}, 0, 127},
      {{0x02, 0x02, 0x00, 0x80}, 0, 128},
      {{0x02, 0x02, 0xff, 0x7f}, 0, -129},
      {{0x02, 0x04, 0x80, 0, 0, 0}, 0, INT32_MIN},
      {{0x02, 0x05, 0, 1, 2, 3, 4}, -1, 0},  // more than 4 content bytes
      {{0x02, 0x00}, -1, 0},
      {{0x04, 0x01, 0x01}, -1, 0},          // not an INTEGER
      {{0x02, 0x01, 0x01, 0x00}, -1, 0},    // one byte too many
      {{0x02, 0x02, 0x01}, -1, 0},          // content past the bytes
  };
  for (const auto &c : ints) {
    int32_t v = 0;
    EXPECT_EQ(lumo_ber_decode_integer(c.in.data(), c.in.size(), &v), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value);
    }
  }
  lumo_ber_element e;
  Bytes seq = {0x30, 0x03, 0x02, 0x01, 0x05, 0xaa};
  // The result is the number of bytes the element uses: a 2-byte header plus 3 content bytes,
  // leaving 0xaa unread.
  EXPECT_EQ(lumo_ber_decode_element(seq.data(), seq.size(), &e), 5);
  EXPECT_EQ(e.tag, 0x30);
  EXPECT_EQ(e.content, seq.data() + 2);
  EXPECT_EQ(e.content_length, 3u);
  // decode_exact fails when any byte is left over and succeeds on the first 5 bytes.
  EXPECT_EQ(lumo_ber_decode_exact(seq.data(), seq.size(), &e), -1);
  EXPECT_EQ(lumo_ber_decode_exact(seq.data(), 5, &e), 0);
  // Tags with all five low bits set use the multi-byte tag form and are refused.
  for (uint8_t tag : {0x1f, 0x3f}) {
    Bytes multi = {tag, 0x01, 0x00};
    EXPECT_EQ(lumo_ber_decode_header(multi.data(), multi.size(), &e, nullptr), -1);
  }
  Bytes one = {0x02};
  // A tag byte with no length byte is refused.
  EXPECT_EQ(lumo_ber_decode_header(one.data(), one.size(), &e, nullptr), -1);
}

// A TPKT header needs version 3 and a zero reserved byte. Its big-endian length in bytes 2 and 3
// must equal the payload length, 7 here. It is accepted only on TCP, and a header with no data
// after it (length 4) is refused.
TEST(Tpkt, LengthMustEqualThePayload) {
  uint8_t tcp[20] = {};
  Bytes good = {3, 0, 0, 7, 2, 0xf0, 0x80};
  lumo_packet_struct p{};
  p.tcp_header = tcp;
  p.payload = good.data();
  p.payload_length = static_cast<uint16_t>(good.size());
  EXPECT_EQ(lumo_is_tpkt_header(&p), 1);
  good[3] = 8;
  EXPECT_EQ(lumo_is_tpkt_header(&p), 0);
  good[3] = 6;
  EXPECT_EQ(lumo_is_tpkt_header(&p), 0) << "one less than the payload";
  good[3] = 7;
  good[1] = 1;
  EXPECT_EQ(lumo_is_tpkt_header(&p), 0);
  good[1] = 0;
  p.tcp_header = nullptr;
  EXPECT_EQ(lumo_is_tpkt_header(&p), 0) << "TCP only";
  p.tcp_header = tcp;
  Bytes four = {3, 0, 0, 4};
  p.payload = four.data();
  p.payload_length = 4;
  EXPECT_EQ(lumo_is_tpkt_header(&p), 0);
}

}  // namespace
