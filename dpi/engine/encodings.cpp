// Byte-string coding and scans of the DPI library: base64, hex, Latin-1,
// printable starts and readable runs of a payload, and small address texts.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, 64 for '=', -1 for any other byte.
int base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// Separators are blanks, '.', '/' and '@'. They make a pair acceptable without the bigram test.
bool is_separator(uint8_t c) { return is_blank(c) || c == '.' || c == '/' || c == '@'; }
bool is_readable(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || is_separator(c);
}
// Folds ASCII letters only. Any other byte is returned unchanged.
uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// The output of a readable run: bounded by its size and terminated after
// every write, so a caller never meets an open text.
struct RunOutput {
  char *out;
  size_t size;
  size_t pos = 0;
  void put(uint8_t c) {
    // Keeps one byte free for the NUL terminator. Once the buffer is full, further bytes are
    // dropped silently. A size of 0 writes nothing at all.
    if (pos + 1 >= size) return;
    out[pos++] = static_cast<char>(c);
    out[pos] = '\0';
  }
  void clear() {
    pos = 0;
    if (size) out[0] = '\0';
  }
};

// The x-gram sets are built before the null check. A null text gives 0.
int xgram_bit(int which, const char *text, int n) {
  lumo_xgrams_build();
  if (!text) return 0;
  const uint32_t *set = lumo_xgram_set(which);
  if (!text[0]) return set[0] & 1;  // an empty text reads bit 0
  return lumo_xgram_test(set, text, n);
}

}  // namespace

extern "C" {

LUMO_API uint8_t *lumo_base64_decode(const uint8_t *text, size_t length, size_t *out_length) {
  if (out_length) *out_length = 0;
  if (!text || !out_length) return nullptr;
  // Bytes outside the alphabet and '=', such as line breaks, are ignored, but the counted bytes
  // must form whole groups of four.
  size_t count = 0;
  for (size_t i = 0; i < length; i++)
    if (base64_value(text[i]) >= 0) count++;
  if (count == 0 || count % 4) return nullptr;
  // Zero-filled with one spare byte, so the output is always NUL-terminated.
  auto *out = static_cast<uint8_t *>(lumo_calloc(count / 4 * 3 + 1, 1));
  if (!out) return nullptr;
  size_t n = 0;
  int group[4], filled = 0;
  for (size_t i = 0; i < length; i++) {
    int v = base64_value(text[i]);
    if (v < 0) continue;
    group[filled++] = v;
    if (filled < 4) continue;
    filled = 0;
    int pads = 0, bits[4], k = 0;
    // '=' is removed from anywhere in a group and the remaining values are shifted left. For
    // "TWE=", the values 19, 22 and 4 give 0x4D6100, which yields "Ma".
    for (int g = 0; g < 4; g++) {
      if (group[g] == 64)
        pads++;
      else
        bits[k++] = group[g];
    }
    if (pads > 2) {
      lumo_free(out);
      return nullptr;
    }
    while (k < 4) bits[k++] = 0;
    uint32_t word = static_cast<uint32_t>(bits[0] << 18 | bits[1] << 12 | bits[2] << 6 | bits[3]);
    out[n++] = static_cast<uint8_t>(word >> 16);
    if (pads < 2) out[n++] = static_cast<uint8_t>(word >> 8);
    if (pads < 1) out[n++] = static_cast<uint8_t>(word);
    // Decoding stops after the first padded group, so anything after it is ignored.
    if (pads) break;
  }
  *out_length = n;
  return out;
}

LUMO_API char *lumo_base64_encode(const uint8_t *bytes, size_t length) {
  if (!bytes && length) return nullptr;
  // Four characters for each started group of three bytes, plus a NUL. Four input bytes give 8
  // characters. Empty input gives an allocated "".
  auto *out = static_cast<char *>(lumo_malloc((length + 2) / 3 * 4 + 1));
  if (!out) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t word = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < length) word |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < length) word |= bytes[i + 2];
    out[n++] = kBase64[(word >> 18) & 63];
    out[n++] = kBase64[(word >> 12) & 63];
    out[n++] = i + 1 < length ? kBase64[(word >> 6) & 63] : '=';
    out[n++] = i + 2 < length ? kBase64[word & 63] : '=';
  }
  out[n] = '\0';
  return out;
}

LUMO_API char *lumo_hex_encode(const uint8_t *bytes, size_t length) {
  if (!bytes && length) return nullptr;
  auto *out = static_cast<char *>(lumo_malloc(2 * length + 1));
  if (!out) return nullptr;
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < length; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * length] = '\0';
  return out;
}

// Accepts both upper and lower case digits. An odd length, or any non-hex character, fails the
// whole decode. The output is NUL-terminated.
LUMO_API uint8_t *lumo_hex_decode(const char *text, size_t length, size_t *out_length) {
  if (!out_length) return nullptr;
  *out_length = 0;
  if ((!text && length) || length % 2) return nullptr;
  auto *out = static_cast<uint8_t *>(lumo_malloc(length / 2 + 1));
  if (!out) return nullptr;
  for (size_t i = 0; i < length; i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      lumo_free(out);
      return nullptr;
    }
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out[length / 2] = '\0';
  *out_length = length / 2;
  return out;
}

LUMO_API char *lumo_latin1_to_utf8(const uint8_t *source, size_t length, char *destination, size_t size) {
  if (!destination || !size) return destination;
  destination[0] = '\0';
  // Needs room for the worst case of two bytes per character. Otherwise it returns an empty
  // string. Input stops at the first NUL.
  if (!source || size < 2 * length + 1) return destination;
  size_t n = 0;
  for (size_t i = 0; i < length && source[i]; i++) {
    uint8_t c = source[i];
    if (c < 0x80) {
      destination[n++] = static_cast<char>(c);
    } else {
      // For example, 0xE9 becomes 0xC3 0xA9.
      destination[n++] = static_cast<char>(0xC0 | c >> 6);
      destination[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  destination[n] = '\0';
  return destination;
}

LUMO_API void lumo_extract_printable(char *buffer, size_t size, size_t offset, const uint8_t *payload,
                                     size_t length) {
  if (!buffer || !size) return;
  buffer[0] = '\0';
  if (size == 1 || !payload || offset >= length) return;
  size_t n = 0;
  // Copies until a byte below 0x20 or a full buffer. Bytes of 0x7F and above are copied as they
  // are.
  for (size_t i = offset; i < length && n + 1 < size && payload[i] >= 0x20; i++)
    buffer[n++] = static_cast<char>(payload[i]);
  buffer[n] = '\0';
}

// Returns 1 when a run longer than minimum is ended by an unreadable byte or a rejected pair, with
// output holding that run. For example, with minimum 5, "12.3 4" followed by 0x00 is accepted as
// the pairs "12", ".3" and " 4" (run 6) and returns 1.
LUMO_API int lumo_find_readable_string(const uint8_t *payload, size_t length, uint8_t minimum, char *output,
                                       size_t size) {
  // A null output gets size 0, so the scan still runs but writes nothing.
  RunOutput out{output, output ? size : 0};
  out.clear();
  if (!payload) return 0;
  uint32_t run = 0;
  bool in_run = false;
  auto end_run = [&] {
    out.clear();
    run = 0;
    in_run = false;
  };
  // Every byte is looked at, the last one too, so that a run closed by the
  // payload's final byte counts; a run still open at the end does not.
  size_t j = 0;
  while (j < length) {
    const uint8_t a = payload[j];
    if (!is_readable(a)) {
      if (in_run && run > minimum) return 1;
      end_run();
      j++;
      continue;
    }
    if (j + 1 >= length) break;
    const uint8_t b = payload[j + 1];
    bool accepted = false;
    if (is_readable(b)) {
      if ((is_digit(a) && is_digit(b)) || (!is_digit(a) && is_separator(a)) || is_separator(b)) {
        accepted = true;
      } else {
        const char pair[3] = {static_cast<char>(lower(a)), static_cast<char>(lower(b)), 0};
        accepted = lumo_bigram_is_valid(pair);
      }
    }
    // The first byte of a rejected pair ends the run and counts toward it. j advances by one, so
    // the second byte is tried again as the start of a new pair.
    if (!accepted) {
      if (in_run) {
        out.put(a);
        if (run + 1 > minimum) return 1;
      }
      end_run();
      j++;
      continue;
    }
    out.put(a);
    out.put(b);
    run += 2;
    in_run = true;
    j += 2;
  }
  return 0;
}

LUMO_API int lumo_has_punycode(const char *text, size_t length) {
  if (!text || length <= 3) return 0;
  // Finds "xn--" anywhere in the text, case-sensitively. A text of exactly "xn--" passes.
  return lumo_memmem(text, length, "xn--", 4) != nullptr;
}

LUMO_API int lumo_is_ip_address(const char *text) {
  if (!text) return 0;
  uint8_t addr[16];
  // Accepts plain IPv4 or IPv6 text as inet_pton parses it. Brackets and ports are not accepted.
  return inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1;
}

LUMO_API char *lumo_endpoint_to_text(const lumo_endpoint *endpoint, char *buffer, size_t size) {
  if (!buffer || !size) return buffer;
  buffer[0] = '\0';
  if (!endpoint) return buffer;
  char addr[INET6_ADDRSTRLEN] = "";
  // If inet_ntop fails, addr stays empty and the text becomes ":port". IPv6 addresses are written
  // without brackets.
  inet_ntop(endpoint->flags & LUMO_ENDPOINT_IPV6 ? AF_INET6 : AF_INET, endpoint->address, addr, sizeof(addr));
  snprintf(buffer, size, "%s:%u", addr, endpoint->port);
  return buffer;
}

// Each of these checks the first 2 or 3 characters of text against its own x-gram set and returns
// that bit.
LUMO_API int lumo_bigram_is_valid(const char *text) { return xgram_bit(LUMO_XGRAM_COMMON_BIGRAMS, text, 2); }
LUMO_API int lumo_bigram2_is_valid(const char *text) { return xgram_bit(LUMO_XGRAM_IMPOSSIBLE_BIGRAMS, text, 2); }
LUMO_API int lumo_trigram_is_valid(const char *text) { return xgram_bit(LUMO_XGRAM_COMMON_TRIGRAMS, text, 3); }

}  // extern "C"
