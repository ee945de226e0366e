// Reader of TLV buffers written by the serializer. It never writes into the
// buffer; every length read from it is checked against the buffer's end, and
// an item that runs past the end ends the walk.
#include <cstring>

#include "lumo_private.h"

namespace {

// Bytes a key or value of stored type t takes at p (the length field of the
// string forms included); UINT32_MAX when it does not fit in `left`.
uint32_t field_size(uint8_t t, const uint8_t *p, uint32_t left) {
  // Sizes follow the stored type: 2 and 6 take 1 byte, 3 and 7 take 2, 4, 8 and 10 take 4, 5 and 9
  // take 8. The string forms 11, 12 and 14 take a 2-byte big-endian length plus that many bytes.
  // For example, a prefix of 0x01 0x02 gives 2 + 258 = 260.
  uint32_t n;
  switch (t) {
    case 2:
    case 6:
      n = 1;
      break;
    case 3:
    case 7:
      n = 2;
      break;
    case 4:
    case 8:
    case 10:
      n = 4;
      break;
    case 5:
    case 9:
      n = 8;
      break;
    case 11:
    case 12:
    case 14:
      // The length prefix itself must be readable before p[0] and p[1] are touched.
      if (left < 2) return UINT32_MAX;
      n = 2 + (static_cast<uint32_t>(p[0]) << 8 | p[1]);
      break;
    default:
      // Every other type, 0 included, has no bytes of its own, so the item ends right after what
      // came before it.
      return 0;
  }
  // The whole field must lie within `left`. For example, the 260-byte string above with 100 bytes
  // left gives UINT32_MAX.
  return n <= left ? n : UINT32_MAX;
}

// After lumo_deserializer_next meets an item that does not fit, the cursor sits at length + 1.
// That state is not at_end but past_end, which lets callers tell a cut-short buffer from one that
// was read to its end.
inline bool at_end(const lumo_deserializer *d) { return d->cursor == d->length; }
inline bool past_end(const lumo_deserializer *d) { return d->cursor > d->length; }

// The high nibble of the type byte is the key type and the low nibble the value type. For example,
// 0x24 means a 1-byte key and a 4-byte value.
uint8_t key_type(uint8_t type_byte) {
  uint8_t k = type_byte >> 4;
  // Key type 15 is read as 0, which field_size sizes as no bytes, so such an item has no key
  // field.
  return k == 15 ? 0 : k;
}

// Size of the current item's key, or UINT32_MAX when it runs past the end.
uint32_t key_size(const lumo_deserializer *d) {
  // The caller must ensure cursor < length. When the type byte is the buffer's last byte, `at`
  // equals length and the key gets 0 bytes of room.
  uint32_t at = d->cursor + 1;
  return field_size(key_type(d->buffer[d->cursor]), d->buffer + at, d->length - at);
}

// Offset and stored type of the current item's value; false when the item
// does not fit.
bool value_at(const lumo_deserializer *d, uint32_t *offset, uint8_t *type) {
  // This also covers the past-end cursor of length + 1.
  if (d->cursor >= d->length) return false;
  uint32_t k = key_size(d);
  if (k == UINT32_MAX) return false;
  *offset = d->cursor + 1 + k;
  *type = d->buffer[d->cursor] & 0x0f;
  // The offset may equal length, which only a value type of zero size can pass.
  return field_size(*type, d->buffer + *offset, d->length - *offset) != UINT32_MAX;
}

// Reads n bytes as a big-endian integer. Callers pass n of at most 8.
uint64_t read_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// The 1- and 2-byte stored forms are reported as their 32-bit types. Every other stored type is
// cast to the enum as it stands.
lumo_serialization_type widen(uint8_t t) {
  switch (t) {
    case 2:
    case 3:
      return LUMO_SER_UINT32;
    case 6:
    case 7:
      return LUMO_SER_INT32;
    default:
      return static_cast<lumo_serialization_type>(t);
  }
}

// *out is set to 0 first, so a value that does not fit, a non-unsigned type, or an 8-byte value
// without allow64 all leave 0. Only the end of the buffer gives -2.
int get_unsigned(lumo_deserializer *d, uint64_t *out, bool allow64) {
  *out = 0;
  if (at_end(d)) return -2;
  uint32_t at;
  uint8_t t;
  if (!value_at(d, &at, &t)) return 0;
  if (t == 2) *out = read_be(d->buffer + at, 1);
  if (t == 3) *out = read_be(d->buffer + at, 2);
  if (t == 4) *out = read_be(d->buffer + at, 4);
  if (t == 5 && allow64) *out = read_be(d->buffer + at, 8);
  return 0;
}

// Each width is cast to its signed type before widening, so the sign carries over. For example,
// type 6 with byte 0xFF gives int8_t -1 and then -1 as int64_t.
int get_signed(lumo_deserializer *d, int64_t *out, bool allow64) {
  *out = 0;
  if (at_end(d)) return -2;
  uint32_t at;
  uint8_t t;
  if (!value_at(d, &at, &t)) return 0;
  if (t == 6) *out = static_cast<int8_t>(read_be(d->buffer + at, 1));
  if (t == 7) *out = static_cast<int16_t>(read_be(d->buffer + at, 2));
  if (t == 8) *out = static_cast<int32_t>(read_be(d->buffer + at, 4));
  if (t == 9 && allow64) *out = static_cast<int64_t>(read_be(d->buffer + at, 8));
  return 0;
}

}  // namespace

extern "C" {

// Header: byte 0 must be 1 and byte 1 is the format. Items start at offset 2. Returns -3 for a
// null argument, -1 for fewer than 2 bytes, and -2 for another leading byte. The buffer is not
// copied, so it must outlive the reader.
LUMO_API int lumo_init_deserializer(lumo_deserializer *d, const uint8_t *buffer, uint32_t length) {
  if (!d) return -3;
  if (!buffer) return -3;
  if (length < 2) return -1;
  if (buffer[0] != 1) return -2;
  d->buffer = buffer;
  d->length = length;
  d->format = buffer[1];
  d->cursor = 2;
  return 0;
}

// Reads only the serializer's used bytes. A null d is still caught by lumo_init_deserializer.
LUMO_API int lumo_init_deserializer_from_serializer(lumo_deserializer *d, lumo_serializer *s) {
  if (!s) return -3;
  return lumo_init_deserializer(d, reinterpret_cast<const uint8_t *>(s->buffer.data), s->status.used);
}

LUMO_API uint8_t lumo_deserializer_get_format(const lumo_deserializer *d) { return d ? d->format : 0; }

// Reports the types without checking that the item fits. LUMO_SER_NONE comes back for a null
// reader, for either end state, and for *key_type_out, which is reset first.
LUMO_API lumo_serialization_type lumo_deserializer_get_item_type(lumo_deserializer *d,
                                                                 lumo_serialization_type *key_type_out) {
  if (key_type_out) *key_type_out = LUMO_SER_NONE;
  if (!d || d->cursor >= d->length) return LUMO_SER_NONE;
  uint8_t b = d->buffer[d->cursor];
  if (key_type_out) *key_type_out = widen(key_type(b));
  return widen(b & 0x0f);
}

// Returns -2 at either end state. An item that does not fit still returns 0, but it moves the
// cursor to length + 1.
LUMO_API int lumo_deserializer_next(lumo_deserializer *d) {
  if (!d || at_end(d)) return -2;
  if (past_end(d)) return -2;
  uint32_t at;
  uint8_t t;
  if (!value_at(d, &at, &t)) {
    d->cursor = d->length + 1;  // runs past the end: the walk is over
    return 0;
  }
  // Skips the type byte, key and value. For example, 0x24 at cursor 2: at = 2 + 1 + 1 = 4, and the
  // cursor becomes 4 + 4 = 8.
  d->cursor = at + field_size(t, d->buffer + at, d->length - at);
  return 0;
}

// Only key types 2, 3 and 4 are numeric. They are read big-endian as 1, 2 or 4 bytes, so the value
// always fits 32 bits.
LUMO_API int lumo_deserializer_get_key_uint32(lumo_deserializer *d, uint32_t *key) {
  if (key) *key = 0;
  if (!d || at_end(d)) return -2;
  if (past_end(d)) return -1;
  uint8_t k = key_type(d->buffer[d->cursor]);
  if (k != 2 && k != 3 && k != 4) return -1;
  uint32_t n = key_size(d);
  if (n == UINT32_MAX) return -1;
  if (key) *key = static_cast<uint32_t>(read_be(d->buffer + d->cursor + 1, static_cast<int>(n)));
  return 0;
}

// Reads a 2-byte big-endian length after the type byte, and then that many bytes. The result
// points into the buffer, with no terminator added.
LUMO_API int lumo_deserializer_get_key_string(lumo_deserializer *d, lumo_string *key) {
  if (key) *key = {nullptr, 0};
  if (!d || d->cursor >= d->length) return -2;
  uint32_t at = d->cursor + 1;
  // The length prefix must be readable.
  if (d->length - at < 2) return -1;
  uint16_t len = static_cast<uint16_t>(read_be(d->buffer + at, 2));
  if (d->length - at - 2 < len) return -1;
  if (key) *key = {reinterpret_cast<const char *>(d->buffer + at + 2), len};
  return 0;
}

// A null reader returns -2 and leaves *value untouched. Otherwise the helper's zeroed or read
// value is stored, truncated to 32 bits.
LUMO_API int lumo_deserializer_get_uint32(lumo_deserializer *d, uint32_t *value) {
  uint64_t v;
  if (!d) return -2;
  int rc = get_unsigned(d, &v, false);
  if (value) *value = static_cast<uint32_t>(v);
  return rc;
}

LUMO_API int lumo_deserializer_get_uint64(lumo_deserializer *d, uint64_t *value) {
  uint64_t v;
  if (!d) return -2;
  int rc = get_unsigned(d, &v, true);
  if (value) *value = v;
  return rc;
}

LUMO_API int lumo_deserializer_get_int32(lumo_deserializer *d, int32_t *value) {
  int64_t v;
  if (!d) return -2;
  int rc = get_signed(d, &v, false);
  if (value) *value = static_cast<int32_t>(v);
  return rc;
}

LUMO_API int lumo_deserializer_get_int64(lumo_deserializer *d, int64_t *value) {
  int64_t v;
  if (!d) return -2;
  int rc = get_signed(d, &v, true);
  if (value) *value = v;
  return rc;
}

// Only stored type 10 is a float. A value that does not fit, or any other type, returns -1 with
// *value 0.
LUMO_API int lumo_deserializer_get_float(lumo_deserializer *d, float *value) {
  if (value) *value = 0;
  if (!d || at_end(d)) return -2;
  uint32_t at;
  uint8_t t;
  if (!value_at(d, &at, &t) || t != 10) return -1;
  if (value) memcpy(value, d->buffer + at, 4);  // native order
  return 0;
}

LUMO_API int lumo_deserializer_get_double(lumo_deserializer *d, double *value) {
  if (value) *value = 0;
  if (!d || at_end(d)) return -2;
  return -1;
}

// Only stored type 11 is read, as a length-prefixed byte run that points into the buffer. value_at
// has already checked that the run fits.
LUMO_API int lumo_deserializer_get_string(lumo_deserializer *d, lumo_string *value) {
  if (value) *value = {nullptr, 0};
  if (!d || at_end(d)) return -2;
  uint32_t at;
  uint8_t t;
  if (!value_at(d, &at, &t) || t != 11) return -1;
  if (value) *value = {reinterpret_cast<const char *>(d->buffer + at + 2), static_cast<uint16_t>(read_be(d->buffer + at, 2))};
  return 0;
}

// Copies the current item verbatim (type byte, key and value) without moving the cursor. For
// example, cursor 2, at 4 and a 4-byte value give size 4 + 4 - 2 = 6.
LUMO_API int lumo_deserializer_clone_item(lumo_deserializer *d, lumo_serializer *s) {
  if (!d || !s || s->format != LUMO_FORMAT_TLV) return -3;
  if (d->cursor >= d->length) return -2;
  uint32_t at;
  uint8_t t;
  if (!value_at(d, &at, &t)) return -1;
  uint32_t size = at + field_size(t, d->buffer + at, d->length - at) - d->cursor;
  return lumo_serializer_append_raw(s, d->buffer + d->cursor, size);
}

// Only the end of the buffer ends the copy with 0. An item that runs past
// the end stops it with -1, like the getters (the data was cut short), and an
// item of type none before the end with -2, as any value type the writers
// cannot take: the caller must not take the partial copy for the whole.
LUMO_API int lumo_deserializer_clone_all(lumo_deserializer *d, lumo_serializer *s) {
  if (!d || !s) return -1;
  for (;;) {
    lumo_serialization_type kt;
    lumo_serialization_type vt = lumo_deserializer_get_item_type(d, &kt);
    // NONE at the exact end means success. A cursor of length + 1 is data cut short, and anything
    // else is a typeless item inside the buffer.
    if (vt == LUMO_SER_NONE) return at_end(d) ? 0 : d->cursor > d->length ? -1 : -2;
    uint32_t at;
    uint8_t t;
    // The item runs past the end and the cursor is left on it.
    if (!value_at(d, &at, &t)) return -1;
    lumo_string name;
    switch (vt) {
      case LUMO_SER_END_OF_RECORD:
        lumo_serialize_end_of_record(s);
        break;
      case LUMO_SER_START_OF_BLOCK:
        // Starts of blocks and lists carry their name as a string key.
        lumo_deserializer_get_key_string(d, &name);
        lumo_serialize_start_of_block_bytes(s, name.str, name.len);
        break;
      case LUMO_SER_END_OF_BLOCK:
        lumo_serialize_end_of_block(s);
        break;
      case LUMO_SER_START_OF_LIST:
        lumo_deserializer_get_key_string(d, &name);
        lumo_serialize_start_of_list_bytes(s, name.str, name.len);
        break;
      case LUMO_SER_END_OF_LIST:
        lumo_serialize_end_of_list(s);
        break;
      default: {
        // Values are copied only under keys that widen to UINT32 or STRING.
        if (kt != LUMO_SER_UINT32 && kt != LUMO_SER_STRING) return -1;
        bool numeric = kt == LUMO_SER_UINT32;
        uint32_t nkey = 0;
        lumo_string skey{nullptr, 0};
        if (numeric)
          lumo_deserializer_get_key_uint32(d, &nkey);
        else
          lumo_deserializer_get_key_string(d, &skey);
        switch (vt) {
          case LUMO_SER_UINT32: {
            uint32_t v;
            lumo_deserializer_get_uint32(d, &v);
            numeric ? lumo_serialize_uint32_uint32(s, nkey, v) : lumo_serialize_bytes_uint32(s, skey.str, skey.len, v);
            break;
          }
          case LUMO_SER_UINT64: {
            uint64_t v;
            lumo_deserializer_get_uint64(d, &v);
            numeric ? lumo_serialize_uint32_uint64(s, nkey, v) : lumo_serialize_bytes_uint64(s, skey.str, skey.len, v);
            break;
          }
          case LUMO_SER_INT32: {
            int32_t v;
            lumo_deserializer_get_int32(d, &v);
            numeric ? lumo_serialize_uint32_int32(s, nkey, v) : lumo_serialize_bytes_int32(s, skey.str, skey.len, v);
            break;
          }
          case LUMO_SER_INT64: {
            int64_t v;
            lumo_deserializer_get_int64(d, &v);
            numeric ? lumo_serialize_uint32_int64(s, nkey, v) : lumo_serialize_bytes_int64(s, skey.str, skey.len, v);
            break;
          }
          case LUMO_SER_FLOAT: {
            float v;
            lumo_deserializer_get_float(d, &v);
            numeric ? lumo_serialize_uint32_float(s, nkey, v, "%.3f")
                    : lumo_serialize_bytes_float(s, skey.str, skey.len, v, "%.3f");
            break;
          }
          case LUMO_SER_STRING: {
            lumo_string v;
            lumo_deserializer_get_string(d, &v);
            numeric ? lumo_serialize_uint32_bytes(s, nkey, v.str, v.len)
                    : lumo_serialize_bytes_bytes(s, skey.str, skey.len, v.str, v.len);
            break;
          }
          // Value types without a writer stop the copy.
          default:
            return -2;
        }
      }
    }
    lumo_deserializer_next(d);
  }
}

}  // extern "C"
