// Serializer: typed key/value items written as TLV, JSON or CSV into a
// growing buffer. Every writer computes its whole item before it touches the
// buffer, so an item is written completely or not at all.
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

// Bits kept in status.flags. kNeedComma makes the next JSON item take a comma. kArray is set by
// the first JSON end of record. kRecordEnded makes the next item open a new record. kBlockOpened
// lets the first item after "{" skip its comma. kHasField marks a field already written in the
// current record. kInList and kListFirst track an open JSON list and its first element.
// kHeaderDone stops CSV header collection.
enum Flag : uint32_t {
  kNeedComma = 0x001,
  kArray = 0x002,
  kRecordEnded = 0x004,
  kBlockOpened = 0x008,
  kHasField = 0x010,
  kInList = 0x020,
  kListFirst = 0x040,
  kHeaderDone = 0x080,
};

// kHeaderInitial is the starting size of the CSV header buffer. kMaxBuffer is the largest size
// ensure will grow any buffer to; an item that would need more fails.
constexpr uint32_t kHeaderInitial = 1024;
constexpr uint32_t kMaxBuffer = 0x7fffff00u;

// U32 and U64 read Value::u, I32 and I64 read i, Float and Double read d with fmt, Bytes and
// Verbatim read p and len, and Bool reads u as 0 or 1.
enum class Kind { U32, U64, I32, I64, Float, Double, Bytes, Verbatim, Bool };

// Tagged value handed from the public writers to write_item; only the fields its kind selects are
// read.
struct Value {
  Kind kind;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  const char *fmt = nullptr;
  const char *p = nullptr;
  uint32_t len = 0;
};

// A numeric key uses num; a string key uses str and len, where str may be null only when len is 0,
// as write_item checks.
struct Key {
  bool numeric;
  uint32_t num;
  const char *str;
  uint32_t len;
};

// Room each writer makes sure of, as (JSON, other formats).
struct Room {
  // Minimum free bytes a writer asks ensure for; the writer passes the larger of this and the
  // exact size it computed.
  uint32_t json;
  uint32_t other;
};

// Multiline and inner JSON are stored as LUMO_FORMAT_JSON with a flag, so is_json covers all three
// variants.
inline bool is_json(const lumo_serializer *s) { return s->format == LUMO_FORMAT_JSON; }
inline bool is_csv(const lumo_serializer *s) { return s->format == LUMO_FORMAT_CSV; }
inline bool single_line(const lumo_serializer *s) { return !s->multiline; }

// Grows the buffer so that at least `room` bytes are free after `used`.
bool ensure(lumo_serializer_buffer *b, uint32_t used, uint64_t room) {
  // Checking size >= used first keeps the unsigned subtraction from wrapping when used is past
  // size.
  if (b->size >= used && b->size - used >= room) return true;
  // Example: size 256, initial 256, used 250, room 33 gives shortfall 27; floor_step is 256, so
  // step is 256 and the new size is 516.
  uint64_t shortfall = used + room - b->size;
  // A small shortfall is raised to the smaller of the initial size and 1 KiB, so tiny buffers
  // don't jump to a kilobyte.
  uint64_t floor_step = b->initial_size < 1024 ? b->initial_size : 1024;
  uint64_t step = shortfall >= 1024 ? shortfall : (shortfall > floor_step ? shortfall : floor_step);
  // By half of what is there at least: a buffer of many records grown a
  // kilobyte at a time costs a copy of all of it each time where realloc
  // cannot grow in place.
  if (step < b->size / 2) step = b->size / 2;
  // Rounds the grown size down to a multiple of 4 and adds 4, so the result always exceeds size +
  // step - 4.
  uint64_t size = ((b->size + step) & ~uint64_t(3)) + 4;
  // Past the cap, the buffer is clamped to kMaxBuffer only if the requested bytes still fit;
  // otherwise it fails with the buffer untouched.
  if (size > kMaxBuffer) {
    if (uint64_t(used) + room > kMaxBuffer) return false;
    size = kMaxBuffer;
  }
  // On realloc failure data and size keep their old values, so the serializer stays usable.
  auto *grown = static_cast<char *>(lumo_realloc(b->data, size));
  if (!grown) return false;
  b->data = grown;
  b->size = static_cast<uint32_t>(size);
  return true;
}

// Callers must already have called ensure; a zero length skips memcpy, so p may be null then.
inline void put(lumo_serializer *s, const void *p, uint32_t n) {
  if (n) memcpy(s->buffer.data + s->status.used, p, n);
  s->status.used += n;
}
// No bound check; it relies on room made by a prior ensure.
inline void put_byte(lumo_serializer *s, char c) { s->buffer.data[s->status.used++] = c; }

inline bool utf8_cont(uint8_t c) { return c >= 0x80 && c <= 0xbf; }

// Length of the well-formed UTF-8 sequence at p (1 to 4), 0 when not.
uint32_t utf8_sequence(const uint8_t *p, uint32_t left) {
  // Lead bytes 0xc2 to 0xdf start two-byte sequences; 0xc0 and 0xc1 fall through to 0 because they
  // could only encode overlong forms.
  uint8_t c = p[0];
  if (c >= 0xc2 && c <= 0xdf) return left >= 2 && utf8_cont(p[1]) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 3 || !utf8_cont(p[1]) || !utf8_cont(p[2])) return 0;
    // An 0xe0 lead needs a second byte of at least 0xa0, or the sequence is overlong; an 0xed lead
    // needs one below 0xa0, which excludes surrogates.
    if (c == 0xe0 && p[1] < 0xa0) return 0;
    if (c == 0xed && p[1] >= 0xa0) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 4 || !utf8_cont(p[1]) || !utf8_cont(p[2]) || !utf8_cont(p[3])) return 0;
    // An 0xf0 lead below 0x90 is overlong, and an 0xf4 lead at 0x90 or above passes U+10FFFF.
    if (c == 0xf0 && p[1] < 0x90) return 0;
    if (c == 0xf4 && p[1] >= 0x90) return 0;
    return 4;
  }
  // ASCII bytes, stray continuation bytes and leads from 0xf5 up all return 0; json_escape only
  // asks here for bytes of 0x80 and above.
  return 0;
}

// Bytes copied into a JSON string as they are.
constexpr std::array<bool, 256> make_plain() {
  // Printable ASCII is plain except the quote, slash and backslash, which json_escape writes with
  // a backslash.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; c++) t[c] = c != '"' && c != '/' && c != '\\';
  return t;
}
// The table is built at compile time, so each test is one array lookup.
constexpr auto kJsonPlain = make_plain();
inline bool json_plain(uint8_t c) { return kJsonPlain[c]; }

// Most bytes an escaped string takes: six per byte and the two quotes.
inline uint64_t json_escape_bound(uint32_t len) { return 6ULL * len + 2; }

// Writes the JSON string with its quotes; returns its length. The caller has
// made room for json_escape_bound(len) bytes.
uint32_t json_escape(char *dst, const char *src, uint32_t len) {
  static const char kHex[] = "0123456789abcdef";
  const auto *p = reinterpret_cast<const uint8_t *>(src);
  uint32_t n = 0;
  dst[n++] = '"';
  for (uint32_t i = 0; i < len;) {
    // Runs of plain bytes go out with a single memcpy instead of byte by byte.
    uint32_t run = i;
    while (run < len && json_plain(p[run])) run++;
    if (run > i) {
      memcpy(dst + n, p + i, run - i);
      n += run - i;
      i = run;
      continue;
    }
    uint8_t c = p[i];
    if (c == '"' || c == '/' || c == '\\') {
      dst[n++] = '\\';
      dst[n++] = static_cast<char>(c);
    } else if (c == 0x08 || c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d) {
      dst[n++] = '\\';
      dst[n++] = "btn?fr"[c - 0x08];
    } else if (c < 0x20 || c == 0x7f) {
      memcpy(dst + n, "\\u00", 4);
      dst[n + 4] = kHex[c >> 4];
      dst[n + 5] = kHex[c & 15];
      n += 6;
    } else {
      // A valid multibyte sequence is copied whole and the scan jumps past all of it.
      uint32_t k = utf8_sequence(p + i, len - i);
      if (k) {
        memcpy(dst + n, p + i, k);
        n += k;
        i += k;
        continue;
      }
      // An invalid byte is replaced by these three bytes and only that one byte is consumed, so
      // scanning resumes at the next byte.
      memcpy(dst + n, "\xEF\xBF\xBD", 3);
      n += 3;
    }
    i++;
  }
  dst[n++] = '"';
  return n;
}

// Decimal digits of v into out (at least 20 bytes), two at a time; returns
// their count.
uint32_t decimal(uint64_t v, char *out) {
  // Two characters for each value 0 to 99, with value r at offset 2r.
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char tmp[20];
  uint32_t n = 20;
  // Digits are produced from the end of tmp backwards; the 64-bit loop peels two at a time until
  // the rest fits 32 bits.
  while (v > UINT32_MAX) {
    uint32_t r = static_cast<uint32_t>(v % 100);
    v /= 100;
    tmp[--n] = kPairs[2 * r + 1];
    tmp[--n] = kPairs[2 * r];
  }
  // Most values fit 32 bits, whose division is much cheaper.
  uint32_t w = static_cast<uint32_t>(v);
  while (w >= 100) {
    uint32_t r = w % 100;
    w /= 100;
    tmp[--n] = kPairs[2 * r + 1];
    tmp[--n] = kPairs[2 * r];
  }
  v = w;
  // Example: 12345 goes through the 32-bit loop as 45 and then 23, leaving 1 written as a single
  // digit, so the result is "12345" with count 5.
  if (v >= 10) {
    tmp[--n] = kPairs[2 * v + 1];
    tmp[--n] = kPairs[2 * v];
  } else {
    tmp[--n] = static_cast<char>('0' + v);
  }
  memcpy(out, tmp + n, 20 - n);
  return 20 - n;
}

// CSV field as RFC 4180 has it: quoted, with quotes doubled, when it holds
// the separator, a quote or a line end. With dst null only the length.
uint32_t csv_field(char *dst, const char *src, uint32_t len, char sep) {
  // The first pass decides whether quoting is needed and counts the quotes, so the exact length is
  // known before anything is written.
  bool quote = false;
  uint32_t quotes = 0;
  for (uint32_t i = 0; i < len; i++) {
    char c = src[i];
    if (c == '"') quotes++;
    if (c == sep || c == '"' || c == '\r' || c == '\n') quote = true;
  }
  if (!quote) {
    if (dst && len) memcpy(dst, src, len);
    return len;
  }
  // With dst null this only measures, which lets write_csv size both buffers first.
  if (dst) {
    uint32_t n = 0;
    dst[n++] = '"';
    for (uint32_t i = 0; i < len; i++) {
      if (src[i] == '"') dst[n++] = '"';
      dst[n++] = src[i];
    }
    dst[n++] = '"';
  }
  // Example: a"b with separator ',' is written as "a""b", 3 + 1 + 2 = 6 bytes.
  return len + quotes + 2;
}

// Bytes of the JSON closing tail at the end of the buffer.
uint32_t json_tail(const lumo_serializer *s) {
  // The closing bytes after the content: ']' while a list is open, '}' unless inner, and a final
  // ']' once single-line records form an array. This count must match json_write_tail exactly,
  // because json_open strips that many bytes.
  uint32_t n = 0;
  if (s->status.flags & kInList) n++;
  if (!s->inner) n++;
  if (single_line(s) && (s->status.flags & kArray)) n++;
  return n;
}

// Writes the same bytes in the same order as json_tail counts them, then a NUL that used does not
// count.
void json_write_tail(lumo_serializer *s) {
  if (s->status.flags & kInList) put_byte(s, ']');
  if (!s->inner) put_byte(s, '}');
  if (single_line(s) && (s->status.flags & kArray)) put_byte(s, ']');
  s->buffer.data[s->status.used] = '\0';
}

// Opening of an item: a new record's brace, or the stripped tail and the
// separating comma. Room for it has been made.
void json_open(lumo_serializer *s) {
  uint32_t &f = s->status.flags;
  // After an end of record, single-line output turns the array's closing ']' into ',' and
  // multiline output adds a newline; then a new object opens unless inner.
  if (f & kRecordEnded) {
    f &= ~kRecordEnded;
    if (single_line(s))
      s->buffer.data[s->status.used - 1] = ',';
    else
      put_byte(s, '\n');
    if (!s->inner) put_byte(s, '{');
    return;
  }
  uint32_t tail = json_tail(s);
  // The tail is stripped before content is added and written again after it; the clamp keeps used
  // from wrapping.
  s->status.used = s->status.used >= tail ? s->status.used - tail : 0;
  // Inside a list only the first element skips its comma; kListFirst is cleared on that first
  // element.
  if (f & kInList) {
    if (f & kListFirst)
      f &= ~kListFirst;
    else
      put_byte(s, ',');
  } else if (f & kBlockOpened) {
    // Right after a block opens, the first member follows "{" directly.
    f &= ~kBlockOpened;
  } else if (f & kNeedComma) {
    put_byte(s, ',');
  }
}

// Worst case of opening plus tail plus NUL.
constexpr uint32_t kJsonFrame = 3 + 3 + 1;

// Writes a numeric key's decimal digits into num, which callers size at 24 bytes.
uint32_t key_text(const Key &k, char *num) { return decimal(k.num, num); }

// Formats a number or a formatted float into out; false when it is longer
// than the scratch space.
bool format_value(const Value &v, char *out, size_t size, uint32_t *len) {
  int n;
  switch (v.kind) {
    case Kind::U32:
    case Kind::U64:
      *len = decimal(v.u, out);
      return true;
    case Kind::I32:
    case Kind::I64:
      // Negating through uint64_t also handles INT64_MIN, whose magnitude 9223372036854775808 has
      // no int64_t form.
      if (v.i < 0) {
        out[0] = '-';
        *len = 1 + decimal(0 - static_cast<uint64_t>(v.i), out + 1);
      } else {
        *len = decimal(static_cast<uint64_t>(v.i), out);
      }
      return true;
    case Kind::Float:
    case Kind::Double: {
      // A float or double with no format string fails the whole item.
      if (!v.fmt) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // Float values reach here already widened to double, since Value keeps only d.
      n = snprintf(out, size, v.fmt, v.d);
#pragma GCC diagnostic pop
      break;
    }
    case Kind::Bool:
      n = snprintf(out, size, "%s", v.u ? "true" : "false");
      break;
    default:
      return false;
  }
  // A negative result or one that filled the 512-byte scratch (truncation) fails the item.
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  *len = static_cast<uint32_t>(n);
  return true;
}

int write_json(lumo_serializer *s, const Key *key, const Value &v, uint32_t room) {
  char scratch[512];
  const char *text = nullptr;
  uint32_t tlen = 0;
  bool escape = false;
  // Bytes values are escaped and quoted. Verbatim values go in unchanged, with no quotes or
  // escaping.
  if (v.kind == Kind::Bytes) {
    text = v.p ? v.p : "";
    tlen = v.len;
    escape = true;
  } else if (v.kind == Kind::Verbatim) {
    text = v.p ? v.p : "";
    tlen = v.len;
  } else {
    if (!format_value(v, scratch, sizeof(scratch), &tlen)) return -1;
    text = scratch;
  }
  // Inside a list the key is dropped and only the value is written.
  bool in_list = s->status.flags & kInList;
  char num[24];
  uint64_t kbound = 0;
  // A numeric key is its digits plus two quotes. A string key is bounded by the escape bound
  // because its escaped length isn't known yet.
  if (key && !in_list) kbound = key->numeric ? key_text(*key, num) + 2 : json_escape_bound(key->len);
  uint64_t vbound = escape ? json_escape_bound(tlen) : tlen;
  // The extra 1 is the ':' between key and value.
  uint64_t need = kJsonFrame + kbound + 1 + vbound;
  if (!ensure(&s->buffer, s->status.used, need > room ? need : room)) return -1;

  json_open(s);
  if (key && !in_list) {
    if (key->numeric) {
      put_byte(s, '"');
      // kbound - 2 is the digit count of the numeric key.
      put(s, num, static_cast<uint32_t>(kbound - 2));
      put_byte(s, '"');
    } else {
      s->status.used += json_escape(s->buffer.data + s->status.used, key->str, key->len);
    }
    put_byte(s, ':');
  }
  if (escape)
    s->status.used += json_escape(s->buffer.data + s->status.used, text, tlen);
  else
    put(s, text, tlen);
  // The tail is written back after the value, so the buffer is complete JSON between items.
  json_write_tail(s);
  s->status.flags |= kNeedComma | kHasField;
  return 0;
}

int write_csv(lumo_serializer *s, const Key *key, const Value &v, uint32_t room) {
  char scratch[512];
  const char *text;
  uint32_t tlen = 0;
  if (v.kind == Kind::Bytes || v.kind == Kind::Verbatim) {
    text = v.p ? v.p : "";
    tlen = v.len;
  } else {
    if (!format_value(v, scratch, sizeof(scratch), &tlen)) return -1;
    text = scratch;
  }
  // Only the first character of csv_separator is used.
  const char sep = s->csv_separator[0];
  uint32_t &f = s->status.flags;

  char num[24];
  const char *ktext = nullptr;
  uint32_t kraw = 0, khead = 0;
  // Header names are collected only until the first end of record, or lumo_serializer_omit_header,
  // sets kHeaderDone.
  bool header = key && !(f & kHeaderDone);
  if (header) {
    if (key->numeric) {
      kraw = key_text(*key, num);
      ktext = num;
    } else {
      ktext = key->str;
      kraw = key->len;
    }
    // hneed adds one byte for a separator before the name and one for the trailing NUL.
    khead = csv_field(nullptr, ktext, kraw, sep);
    uint64_t hneed = khead + 2;
    uint32_t hroom = key->numeric ? 12 : kraw + 4;
    // The item fails when there is no header buffer, which only a CSV init creates.
    if (!s->header.data || !ensure(&s->header, s->status.header_used, hneed > hroom ? hneed : hroom)) return -1;
  }
  uint32_t vlen = csv_field(nullptr, text, tlen, sep);
  uint64_t need = vlen + 2;
  // Both buffers are grown before either is written, so a failure here leaves header and data as
  // they were.
  if (!ensure(&s->buffer, s->status.used, need > room ? need : room)) return -1;

  if (header) {
    // A separator goes only between header names, never before the first.
    if (s->status.header_used) s->header.data[s->status.header_used++] = sep;
    s->status.header_used += csv_field(s->header.data + s->status.header_used, ktext, kraw, sep);
    s->header.data[s->status.header_used] = '\0';
  }
  // A separator precedes a value only when the current record already holds a field.
  if (f & kRecordEnded)
    f &= ~kRecordEnded;
  else if (f & kHasField)
    put_byte(s, sep);
  s->status.used += csv_field(s->buffer.data + s->status.used, text, tlen, sep);
  s->buffer.data[s->status.used] = '\0';
  f |= kHasField;
  return 0;
}

// Writes the low n bytes of v most significant first, e.g. 0x1234 with n 2 gives 12 34.
inline void be(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

int write_tlv(lumo_serializer *s, const Key *key, const Value &v, uint32_t room) {
  uint8_t head[16];
  // head[0] is reserved for the type byte, which is filled in last because the value type is only
  // known after the switch.
  uint32_t h = 1;
  uint8_t ktype = 0, vtype;
  if (key) {
    if (key->numeric) {
      // A numeric key takes the fewest of 1, 2 or 4 bytes, e.g. 300 takes 2 bytes with key type 3.
      int n = key->num <= 0xff ? 1 : key->num <= 0xffff ? 2 : 4;
      ktype = n == 1 ? 2 : n == 2 ? 3 : 4;
      be(head + h, key->num, n);
      h += static_cast<uint32_t>(n);
    } else {
      // A string key is its type, a two-byte length in the header, and its text after the header.
      ktype = 11;
      be(head + h, key->len, 2);
      h += 2;
    }
  }
  uint8_t val[8];
  uint32_t vn = 0;
  const char *tail = nullptr;
  uint32_t tail_len = 0;
  switch (v.kind) {
    case Kind::U32:
    case Kind::U64:
      // Unsigned values use the smallest width that holds them, e.g. 70000 takes 4 bytes, type 4.
      if (v.u <= 0xff) {
        vtype = 2;
        vn = 1;
      } else if (v.u <= 0xffff) {
        vtype = 3;
        vn = 2;
      } else if (v.u <= 0xffffffffULL) {
        vtype = 4;
        vn = 4;
      } else {
        vtype = 5;
        vn = 8;
      }
      be(val, v.u, static_cast<int>(vn));
      break;
    case Kind::I32:
    case Kind::I64:
      // Signed values keep only the low bytes of their two's complement, e.g. -2 becomes the
      // single byte 0xfe, type 6.
      if (v.i >= -128 && v.i <= 127) {
        vtype = 6;
        vn = 1;
      } else if (v.i >= -32768 && v.i <= 32767) {
        vtype = 7;
        vn = 2;
      } else if (v.i >= INT32_MIN && v.i <= INT32_MAX) {
        vtype = 8;
        vn = 4;
      } else {
        vtype = 9;
        vn = 8;
      }
      be(val, static_cast<uint64_t>(v.i), static_cast<int>(vn));
      break;
    case Kind::Float: {
      float f = static_cast<float>(v.d);
      vtype = 10;
      vn = 4;
      memcpy(val, &f, 4);  // native order
      break;
    }
    // Bytes and verbatim are written alike: a two-byte length, then the raw data.
    case Kind::Bytes:
    case Kind::Verbatim:
      vtype = 11;
      vn = 2;
      be(val, v.len, 2);
      tail = v.p;
      tail_len = v.len;
      break;
    default:
      return -1;  // no double or boolean in TLV
  }
  // The key type goes in the high nibble and the value type in the low one; the key type is 0 when
  // there is no key.
  head[0] = static_cast<uint8_t>(ktype << 4 | vtype);
  uint64_t need = h + (key && !key->numeric ? key->len : 0) + vn + tail_len;
  if (!ensure(&s->buffer, s->status.used, need > room ? need : room)) return -1;
  put(s, head, h);
  if (key && !key->numeric) put(s, key->str, key->len);
  put(s, val, vn);
  if (tail_len) put(s, tail, tail_len);
  s->status.flags |= kHasField;
  return 0;
}

int write_item(lumo_serializer *s, const Key &key, const Value &v, Room room) {
  if (!s || !s->buffer.data) return -1;
  // String keys longer than LUMO_SER_MAX_LENGTH fail, and so does a null key with a nonzero
  // length.
  if (!key.numeric && (key.len > LUMO_SER_MAX_LENGTH || (!key.str && key.len))) return -1;
  if ((v.kind == Kind::Bytes || v.kind == Kind::Verbatim) && v.len > LUMO_SER_MAX_LENGTH) return -1;
  // Any format that is neither JSON nor CSV is written as TLV.
  if (is_json(s)) return write_json(s, &key, v, room.json);
  if (is_csv(s)) return write_csv(s, &key, v, room.other);
  return write_tlv(s, &key, v, room.other);
}

// A counted key made only of ASCII digits (the empty key too) is written as
// that number. Digit strings beyond 32 bits stay string keys.
bool digit_key(const char *key, uint32_t klen, uint32_t *num) {
  // A null key with length 0 skips the loop and becomes number 0.
  if (!key && klen) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < klen; i++) {
    if (key[i] < '0' || key[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(key[i] - '0');
    // Checking after each digit keeps v from overflowing, e.g. "4294967296" stops at its last
    // digit and stays a string key.
    if (v > UINT32_MAX) return false;
  }
  *num = static_cast<uint32_t>(v);
  return true;
}

// Helpers that build the two Key forms.
Key num_key(uint32_t k) { return Key{true, k, nullptr, 0}; }
Key str_key(const char *k, uint32_t len) { return Key{false, 0, k, len}; }

// A counted key: by the digit rule when it applies, else as text.
Key counted_key(const char *k, uint32_t len, bool digit_rule) {
  uint32_t n;
  if (digit_rule && digit_key(k, len, &n)) return num_key(n);
  return str_key(k, len);
}

// A null string counts as length 0, and lengths past 32 bits are clamped.
uint32_t c_len(const char *s) {
  size_t n = s ? strlen(s) : 0;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// u() and i() always tag U64 and I64; the widths written in TLV come from the magnitude, not the
// kind.
Value u(uint64_t x) {
  Value v{Kind::U64};
  v.u = x;
  return v;
}
Value i(int64_t x) {
  Value v{Kind::I64};
  v.i = x;
  return v;
}
Value real(Kind k, double x, const char *fmt) {
  Value v{k};
  v.d = x;
  v.fmt = fmt;
  return v;
}
Value bytes(const char *p, uint32_t len, Kind k = Kind::Bytes) {
  Value v{k};
  v.p = p;
  v.len = len;
  return v;
}
// Any nonzero input is stored as 1.
Value boolean(int x) {
  Value v{Kind::Bool};
  v.u = x ? 1 : 0;
  return v;
}

// Start of a block or list: in TLV the type and the name, in JSON the name
// and the opening bracket.
int start_container(lumo_serializer *s, const char *name, uint32_t len, bool list) {
  // CSV has no blocks or lists; a null name is allowed only with length 0 and is then written as
  // empty.
  if (!s || !s->buffer.data || is_csv(s) || len > LUMO_SER_MAX_LENGTH || (!name && len)) return -1;
  if (!name) name = "";
  if (is_json(s)) {
    // The extra 4 covers the ": [" or ": {" written after the name.
    uint64_t need = kJsonFrame + json_escape_bound(len) + 4;
    if (!ensure(&s->buffer, s->status.used, need > len + 16u ? need : len + 16u)) return -1;
    json_open(s);
    s->status.used += json_escape(s->buffer.data + s->status.used, name, len);
    put(s, list ? ": [" : ": {", 3);
    // A list sets kInList, so json_tail adds ']' to the tail; kListFirst lets its first element
    // skip the comma.
    if (list)
      s->status.flags |= kInList | kListFirst;
    else
      s->status.flags |= kBlockOpened;
    // Writing the tail now closes the new list with ']' right away, so items added later land
    // inside it.
    json_write_tail(s);
    s->status.flags |= kNeedComma;
    return 0;
  }
  if (s->format != LUMO_FORMAT_TLV) return -1;
  if (!ensure(&s->buffer, s->status.used, len + 16u)) return -1;
  // The TLV container header is a type byte, 14 for a list and 12 for a block, then the name
  // length in two bytes, most significant first.
  uint8_t head[3] = {static_cast<uint8_t>(list ? 14 : 12), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  put(s, head, 3);
  put(s, name, len);
  return 0;
}

}  // namespace

extern "C" {

LUMO_API int lumo_init_serializer_with_size(lumo_serializer *s, lumo_serialization_format format, uint32_t size) {
  if (!s) return -1;
  // The struct is zeroed first, so each field not set below starts at 0.
  memset(s, 0, sizeof(*s));
  uint32_t fmt = format;
  if (format == LUMO_FORMAT_JSON_MULTILINE) {
    s->multiline = 1;
    fmt = LUMO_FORMAT_JSON;
  } else if (format == LUMO_FORMAT_JSON_INNER) {
    s->inner = 1;
    fmt = LUMO_FORMAT_JSON;
  }
  s->format = fmt;
  // The format is stored before the size is checked, so a rejected size still leaves format set.
  if (size <= 2 || size > kMaxBuffer) return -1;
  s->buffer.data = static_cast<char *>(lumo_calloc(1, size));
  if (!s->buffer.data) return -1;
  s->buffer.initial_size = s->buffer.size = size;
  // Only CSV gets a header buffer; if it can't be allocated, the main buffer is freed and data is
  // set to null.
  if (fmt == LUMO_FORMAT_CSV) {
    s->header.data = static_cast<char *>(lumo_calloc(1, kHeaderInitial));
    if (!s->header.data) {
      lumo_free(s->buffer.data);
      s->buffer.data = nullptr;
      s->buffer.size = 0;
      return -1;
    }
    s->header.initial_size = s->header.size = kHeaderInitial;
  } else {
    // TLV output starts with two bytes, 1 and the format, which reset keeps by starting used at 2.
    // For JSON, reset overwrites them.
    s->buffer.data[0] = 1;
    s->buffer.data[1] = static_cast<char>(fmt);
  }
  s->csv_separator[0] = ',';
  s->csv_separator[1] = '\0';
  lumo_reset_serializer(s);
  return 0;
}

LUMO_API int lumo_init_serializer(lumo_serializer *s, lumo_serialization_format format) {
  return lumo_init_serializer_with_size(s, format, 256);
}

LUMO_API void lumo_reset_serializer(lumo_serializer *s) {
  if (!s || !s->buffer.data) return;
  s->status.flags = 0;
  // Single-line JSON keeps a leading space that the first end of record replaces with '['. So a
  // plain reset holds " {}" with used 3, which append_record relies on, and multiline holds "{}"
  // with used 2.
  if (is_json(s)) {
    s->status.used = 0;
    if (!s->multiline) put_byte(s, ' ');
    if (!s->inner) put(s, "{}", 2);
    s->buffer.data[s->status.used] = '\0';
  } else if (is_csv(s)) {
    s->status.used = 0;
    s->status.header_used = 0;
    s->buffer.data[0] = '\0';
    if (s->header.data) s->header.data[0] = '\0';
  } else {
    // TLV keeps the two header bytes written at init.
    s->status.used = 2;
  }
}

LUMO_API void lumo_term_serializer(lumo_serializer *s) {
  if (!s) return;
  lumo_free(s->buffer.data);
  lumo_free(s->header.data);
  // Pointers and sizes are cleared, so later calls see no buffer and return early.
  s->buffer.data = nullptr;
  s->buffer.size = 0;
  s->header.data = nullptr;
  s->header.size = 0;
}

LUMO_API char *lumo_serializer_get_buffer(lumo_serializer *s, uint32_t *length) {
  if (!s || !s->buffer.data) {
    if (length) *length = 0;
    return nullptr;
  }
  char *p = s->buffer.data;
  uint32_t used = s->status.used;
  // The NUL is written only when there is a byte left past used.
  if (used < s->buffer.size) p[used] = '\0';
  if (is_json(s)) {
    // JSON skips the leading placeholder space, e.g. a used of 8 for " {"a":1}" returns a pointer
    // at '{' with length 7.
    while (used && (*p == ' ' || *p == '\0')) {
      p++;
      used--;
    }
  }
  if (length) *length = used;
  return p;
}

LUMO_API uint32_t lumo_serializer_get_used(const lumo_serializer *s) { return s ? s->status.used : 0; }
LUMO_API uint32_t lumo_serializer_get_capacity(const lumo_serializer *s) { return s ? s->buffer.size : 0; }

LUMO_API int lumo_serializer_set_used(lumo_serializer *s, uint32_t used) {
  if (!s) return -2;
  // Used must stay below size, so one byte remains for the terminating NUL.
  if (used >= s->buffer.size) return -1;
  s->status.used = used;
  return 0;
}

LUMO_API char *lumo_serializer_get_header(lumo_serializer *s, uint32_t *length) {
  // Returned when there is no header buffer, so callers always get a valid string.
  static char empty[1] = "";
  if (!s || !s->header.data) {
    if (length) *length = 0;
    return empty;
  }
  if (s->status.header_used < s->header.size) s->header.data[s->status.header_used] = '\0';
  if (length) *length = s->status.header_used;
  return s->header.data;
}

LUMO_API lumo_serialization_format lumo_serializer_get_format(const lumo_serializer *s) {
  return s ? static_cast<lumo_serialization_format>(s->format) : LUMO_FORMAT_UNKNOWN;
}

LUMO_API void lumo_serializer_set_csv_separator(lumo_serializer *s, char separator) {
  // Only the first character is replaced; the NUL that init placed after it stays.
  if (s) s->csv_separator[0] = separator;
}

LUMO_API void lumo_serializer_omit_header(lumo_serializer *s) {
  // With kHeaderDone set, write_csv never collects header names.
  if (s) s->status.flags |= kHeaderDone;
}

LUMO_API void lumo_serializer_save_state(lumo_serializer *s) {
  if (!s) return;
  s->has_saved_state = 1;
  // Saves one snapshot of status: used, flags and header_used. Buffer contents are not saved.
  s->saved = s->status;
}

// A saved state can be restored only once, since has_saved_state is cleared here.
LUMO_API void lumo_serializer_restore_state(lumo_serializer *s) {
  if (!s || !s->has_saved_state) return;
  s->has_saved_state = 0;
  s->status = s->saved;
  // Writes made after the save may have overwritten the bytes at the old end, so the JSON closing
  // bytes are written again.
  if (!is_json(s) || !s->buffer.data || s->status.used == 0) return;
  char *d = s->buffer.data;
  uint32_t last = s->status.used - 1;
  // Before any end of record, the leading byte goes back to a space and the last byte back to '}';
  // once records form an array, only the final ']' is put back.
  if (!(s->status.flags & kArray)) {
    if (single_line(s)) d[0] = ' ';
    if (!s->inner) d[last] = '}';
  } else if (single_line(s)) {
    d[last] = ']';
  }
}

LUMO_API int lumo_serialize_end_of_record(lumo_serializer *s) {
  if (!s || !s->buffer.data) return -1;
  uint32_t &f = s->status.flags;
  if (is_json(s)) {
    if (!ensure(&s->buffer, s->status.used, 2)) return -1;
    if (single_line(s)) {
      // The first single-line record becomes an array: " {..}" turns into "[{..}]". Later records
      // add nothing here, because json_open will turn the ']' into ','.
      if (!(f & kArray)) {
        s->buffer.data[0] = '[';
        put_byte(s, ']');
      }
    } else {
      put_byte(s, '\n');
    }
    s->buffer.data[s->status.used] = '\0';
    f |= kArray | kRecordEnded;
    // The next record starts without a comma and without a CSV separator.
    f &= ~(kNeedComma | kHasField);
    return 0;
  }
  if (is_csv(s)) {
    if (!ensure(&s->buffer, s->status.used, 2)) return -1;
    put_byte(s, '\n');
    s->buffer.data[s->status.used] = '\0';
    // The first CSV record end also finishes the header.
    f |= kHeaderDone | kRecordEnded;
    f &= ~kHasField;
    return 0;
  }
  if (!ensure(&s->buffer, s->status.used, 1)) return -1;
  // A TLV record ends with byte 1.
  put_byte(s, 1);
  f &= ~kHasField;
  return 0;
}

LUMO_API int lumo_serialize_start_of_block_bytes(lumo_serializer *s, const char *name, uint32_t length) {
  return start_container(s, name, length, false);
}

LUMO_API int lumo_serialize_start_of_block(lumo_serializer *s, const char *name) {
  return start_container(s, name, c_len(name), false);
}

// name holds up to ten digits and the NUL.
LUMO_API int lumo_serialize_start_of_block_uint32(lumo_serializer *s, uint32_t number) {
  char name[16];
  int n = snprintf(name, sizeof(name), "%u", number);
  return start_container(s, name, static_cast<uint32_t>(n), false);
}

LUMO_API int lumo_serialize_start_of_list_bytes(lumo_serializer *s, const char *name, uint32_t length) {
  return start_container(s, name, length, true);
}

LUMO_API int lumo_serialize_start_of_list(lumo_serializer *s, const char *name) {
  return start_container(s, name, c_len(name), true);
}

LUMO_API int lumo_serialize_end_of_block(lumo_serializer *s) {
  if (!s || !s->buffer.data || is_csv(s)) return -1;
  if (is_json(s)) {
    if (!ensure(&s->buffer, s->status.used, 4)) return -1;
    // Clearing kBlockOpened lets an empty block close directly.
    s->status.flags &= ~kBlockOpened;
    // The block's brace goes in front of the closing tail.
    uint32_t tail = json_tail(s);
    if (tail > s->status.used) tail = s->status.used;
    char *at = s->buffer.data + s->status.used - tail;
    memmove(at + 1, at, tail);
    *at = '}';
    s->status.used++;
    s->buffer.data[s->status.used] = '\0';
    s->status.flags |= kNeedComma;
    return 0;
  }
  if (s->format != LUMO_FORMAT_TLV || !ensure(&s->buffer, s->status.used, 4)) return -1;
  // A TLV block ends with byte 13.
  put_byte(s, 13);
  return 0;
}

LUMO_API int lumo_serialize_end_of_list(lumo_serializer *s) {
  if (!s || !s->buffer.data || is_csv(s)) return -1;
  if (is_json(s)) {
    // Only the flags change: the list's ']' stays in the buffer, and json_tail stops counting it,
    // so the next item strips only the bytes after it.
    s->status.flags &= ~(kInList | kListFirst);
    return 0;
  }
  if (s->format != LUMO_FORMAT_TLV || !ensure(&s->buffer, s->status.used, 1)) return -1;
  // A TLV list ends with byte 15.
  put_byte(s, 15);
  return 0;
}

LUMO_API int lumo_serialize_append_record(lumo_serializer *s, const char *record, uint32_t length) {
  if (!s || !s->buffer.data || (!record && length)) return -1;
  if (is_json(s) && single_line(s)) {
    // A used of 3 means the untouched " {}" from reset. The record is then placed after the
    // leading space, and end of record turns that space into '['.
    bool first = s->status.used == 3;
    if (!ensure(&s->buffer, s->status.used, uint64_t(length) + (first ? 1 : 3) + 2)) return -1;
    if (first) {
      s->status.used = 1;
    } else {
      // Otherwise the last byte is overwritten with ',' so the record follows the earlier ones.
      s->buffer.data[s->status.used - 1] = ',';
    }
    put(s, record, length);
    if (first)
      s->buffer.data[s->status.used] = ']';
    else
      put_byte(s, ']');
  } else if (is_json(s)) {
    if (!ensure(&s->buffer, s->status.used, uint64_t(length) + 2)) return -1;
    // In multiline JSON a used of 2 is the "{}" from reset, which the record replaces.
    if (s->status.used == 2) s->status.used = 0;
    put(s, record, length);
  } else {
    if (!ensure(&s->buffer, s->status.used, uint64_t(length) + 2)) return -1;
    put(s, record, length);
  }
  // Each appended record is ended like a serialized one, which sets the array and record flags.
  return lumo_serialize_end_of_record(s);
}

// The pair is (JSON minimum, other-format minimum) that ensure is asked for when it exceeds the
// exact need.
LUMO_API int lumo_serialize_uint32_uint32(lumo_serializer *s, uint32_t key, uint32_t value) {
  return write_item(s, num_key(key), u(value), {33, 9});
}

LUMO_API int lumo_serialize_uint32_uint64(lumo_serializer *s, uint32_t key, uint64_t value) {
  return write_item(s, num_key(key), u(value), {45, 13});
}

LUMO_API int lumo_serialize_uint32_int32(lumo_serializer *s, uint32_t key, int32_t value) {
  return write_item(s, num_key(key), i(value), {33, 9});
}

LUMO_API int lumo_serialize_uint32_int64(lumo_serializer *s, uint32_t key, int64_t value) {
  return write_item(s, num_key(key), i(value), {45, 13});
}

LUMO_API int lumo_serialize_uint32_float(lumo_serializer *s, uint32_t key, float value, const char *format) {
  return write_item(s, num_key(key), real(Kind::Float, value, format), {73, 41});
}

LUMO_API int lumo_serialize_uint32_double(lumo_serializer *s, uint32_t key, double value, const char *format) {
  return write_item(s, num_key(key), real(Kind::Double, value, format), {77, 45});
}

// JSON room is 7 per byte plus 31, clamped to UINT32_MAX, e.g. 101 for 10 bytes.
LUMO_API int lumo_serialize_uint32_bytes(lumo_serializer *s, uint32_t key, const char *value, uint32_t length) {
  if (!value && length) return -1;
  uint64_t v = length;
  return write_item(s, num_key(key), bytes(value, length),
                    {static_cast<uint32_t>(v * 7 + 31 > UINT32_MAX ? UINT32_MAX : v * 7 + 31), length + 7});
}

LUMO_API int lumo_serialize_uint32_string(lumo_serializer *s, uint32_t key, const char *value) {
  // A null value is written as an empty string.
  return lumo_serialize_uint32_bytes(s, key, value ? value : "", c_len(value));
}

LUMO_API int lumo_serialize_uint32_boolean(lumo_serializer *s, uint32_t key, int value) {
  return write_item(s, num_key(key), boolean(value), {24, 24});
}

LUMO_API int lumo_serialize_bytes_int32(lumo_serializer *s, const char *key, uint32_t klen, int32_t value) {
  // By the digit rule, a key such as "42" is written as the numeric key 42.
  return write_item(s, counted_key(key, klen, true), i(value), {2 * klen + 23, klen + 7});
}

LUMO_API int lumo_serialize_string_int32(lumo_serializer *s, const char *key, int32_t value) {
  uint32_t klen = c_len(key);
  // CSV takes the key as text here, with a fixed room.
  if (s && is_csv(s)) return write_item(s, str_key(key, klen), i(value), {12, 12});
  return lumo_serialize_bytes_int32(s, key, klen, value);
}

LUMO_API int lumo_serialize_bytes_int64(lumo_serializer *s, const char *key, uint32_t klen, int64_t value) {
  return write_item(s, counted_key(key, klen, true), i(value), {2 * klen + 27, klen + 11});
}

LUMO_API int lumo_serialize_string_int64(lumo_serializer *s, const char *key, int64_t value) {
  return lumo_serialize_bytes_int64(s, key, c_len(key), value);
}

LUMO_API int lumo_serialize_bytes_uint32(lumo_serializer *s, const char *key, uint32_t klen, uint32_t value) {
  // In CSV the key stays text; other formats apply the digit rule.
  bool digit_rule = !(s && is_csv(s));
  return write_item(s, counted_key(key, klen, digit_rule), u(value), {klen + 43, klen + 43});
}

LUMO_API int lumo_serialize_string_uint32(lumo_serializer *s, const char *key, uint32_t value) {
  return lumo_serialize_bytes_uint32(s, key, c_len(key), value);
}

LUMO_API int lumo_serialize_bytes_uint64(lumo_serializer *s, const char *key, uint32_t klen, uint64_t value) {
  return write_item(s, counted_key(key, klen, true), u(value), {2 * klen + 27, klen + 11});
}

LUMO_API int lumo_serialize_string_uint64(lumo_serializer *s, const char *key, uint64_t value) {
  return lumo_serialize_bytes_uint64(s, key, c_len(key), value);
}

LUMO_API int lumo_serialize_bytes_float(lumo_serializer *s, const char *key, uint32_t klen, float value,
                                        const char *format) {
  return write_item(s, counted_key(key, klen, true), real(Kind::Float, value, format), {2 * klen + 71, klen + 39});
}

LUMO_API int lumo_serialize_string_float(lumo_serializer *s, const char *key, float value, const char *format) {
  return lumo_serialize_bytes_float(s, key, c_len(key), value, format);
}

LUMO_API int lumo_serialize_bytes_double(lumo_serializer *s, const char *key, uint32_t klen, double value,
                                         const char *format) {
  // In TLV the key stays text; other formats apply the digit rule.
  bool digit_rule = !(s && s->format == LUMO_FORMAT_TLV);
  return write_item(s, counted_key(key, klen, digit_rule), real(Kind::Double, value, format),
                    {2 * klen + 75, klen + 43});
}

LUMO_API int lumo_serialize_string_double(lumo_serializer *s, const char *key, double value, const char *format) {
  return lumo_serialize_bytes_double(s, key, c_len(key), value, format);
}

LUMO_API int lumo_serialize_bytes_bytes(lumo_serializer *s, const char *key, uint32_t klen, const char *value,
                                        uint32_t vlen) {
  if (!value && vlen) return -1;
  // Room is 7 per byte of key and value plus 21, clamped to 32 bits.
  uint64_t room = 7ULL * klen + 7ULL * vlen + 21;
  return write_item(s, counted_key(key, klen, true), bytes(value, vlen),
                    {static_cast<uint32_t>(room > UINT32_MAX ? UINT32_MAX : room), klen + vlen + 5});
}

LUMO_API int lumo_serialize_string_bytes(lumo_serializer *s, const char *key, const char *value, uint32_t vlen) {
  return lumo_serialize_bytes_bytes(s, key, c_len(key), value, vlen);
}

LUMO_API int lumo_serialize_string_text(lumo_serializer *s, const char *key, const char *value, uint32_t vlen) {
  uint32_t klen = c_len(key);
  // CSV writes the key as text and uses no digit rule.
  if (s && is_csv(s)) {
    if (!value && vlen) return -1;
    return write_item(s, str_key(key, klen), bytes(value, vlen), {vlen + 1, vlen + 1});
  }
  return lumo_serialize_bytes_bytes(s, key, klen, value, vlen);
}

LUMO_API int lumo_serialize_string_string(lumo_serializer *s, const char *key, const char *value) {
  return lumo_serialize_string_text(s, key, value ? value : "", c_len(value));
}

LUMO_API int lumo_serialize_string_verbatim(lumo_serializer *s, const char *key, const char *value,
                                            uint32_t vlen) {
  if (!value && vlen) return -1;
  uint32_t klen = c_len(key);
  bool digit_rule = !(s && s->format == LUMO_FORMAT_TLV);
  uint64_t room = 7ULL * klen + 7ULL * vlen + 21;
  return write_item(s, counted_key(key, klen, digit_rule), bytes(value, vlen, Kind::Verbatim),
                    {static_cast<uint32_t>(room > UINT32_MAX ? UINT32_MAX : room), klen + vlen + 5});
}

LUMO_API int lumo_serialize_string_uint32_format(lumo_serializer *s, const char *key, uint32_t value,
                                                 const char *format) {
  if (!s) return -1;
  // With JSON or without a format, the plain number is written. Otherwise the formatted text, cut
  // to 15 characters by snprintf, is written as a string.
  if (is_json(s) || !format) return lumo_serialize_string_uint32(s, key, value);
  char text[16];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(text, sizeof(text), format, value);
#pragma GCC diagnostic pop
  return lumo_serialize_string_string(s, key, text);
}

LUMO_API int lumo_serialize_bytes_boolean(lumo_serializer *s, const char *key, uint32_t klen, int value) {
  return write_item(s, counted_key(key, klen, true), boolean(value), {klen + 16, klen + 16});
}

LUMO_API int lumo_serialize_string_boolean(lumo_serializer *s, const char *key, int value) {
  return lumo_serialize_bytes_boolean(s, key, c_len(key), value);
}

}  // extern "C"

// Appends raw bytes with no framing, no NUL and no change to the flags.
int lumo_serializer_append_raw(lumo_serializer *s, const void *bytes, uint32_t length) {
  if (!s || !s->buffer.data || !ensure(&s->buffer, s->status.used, length)) return -1;
  put(s, bytes, length);
  return 0;
}
