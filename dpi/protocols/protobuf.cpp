// Walk over the protocol-buffer wire format. Offsets are 64-bit: a message may
// announce up to 32 fields of 2^31-1 bytes each, and the running offset must
// keep growing past the payload instead of wrapping back inside it.
#include "protobuf.h"

namespace {

constexpr uint32_t kMaxFields = 32;
constexpr uint64_t kMaxDelimited = 2147483647;

}  // namespace

int lumo_protobuf_read_varint(const uint8_t *data, size_t length, uint64_t *offset, uint64_t *value) {
  uint64_t v = 0;
  uint64_t at = *offset;
  for (int i = 0; i < 9; i++, at++) {
    if (!data || at >= length) return -1;
    const uint8_t b = data[at];
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80) || i == 8) {
      *offset = at + 1;
      *value = v;
      return 0;
    }
  }
  return -1;
}

uint64_t lumo_protobuf_walk(const uint8_t *data, size_t length, uint32_t *fields, uint32_t *delimited) {
  uint64_t off = 0;
  *fields = 0;
  *delimited = 0;
  while (*fields < kMaxFields) {
    uint64_t key = 0;
    if (lumo_protobuf_read_varint(data, length, &off, &key) != 0) return off;
    if (key < 8 || key > 0xffffffffu) return 0;
    uint64_t value = 0;
    switch (key & 7) {
      case 0:
        if (lumo_protobuf_read_varint(data, length, &off, &value) != 0) return 0;
        break;
      case 1:
      case 5: {
        const uint64_t size = (key & 7) == 1 ? 8 : 4;
        if (off > length || size > length - off) return 0;
        off += size;
        break;
      }
      case 2:
        if (lumo_protobuf_read_varint(data, length, &off, &value) == 0) {
          if (value == 0 || value > kMaxDelimited) return 0;
          // The bytes themselves are not needed: the offset may pass the end,
          // which the next key read reports as the end of the walk.
          off += value;
          ++*delimited;
        }
        break;
      default:
        return 0;
    }
    ++*fields;
  }
  return off;
}
