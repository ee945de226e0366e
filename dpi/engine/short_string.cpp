// Compressor for short texts such as host names: runs of characters that a
// fixed model of 32 characters and their 16 likeliest successors covers are
// packed into one, two or four bytes; other bytes pass through.
#include <array>
#include <cstring>

#include "lumo_private.h"

namespace {

// Compresses and decompresses short strings against a fixed model: an alphabet of 32 characters
// and, for each, 16 ranked successor characters. A run that starts with an alphabet character and
// continues only through listed successors is packed into one, two or four bytes. The packed unit
// holds a header, the first character's alphabet id, and each later character's rank in its
// predecessor's list. Other bytes below 0x80 are copied as they are, higher bytes get a zero
// escape byte, and decompression tells these cases apart by the header bits. The lookup tables are
// derived from the two strings at compile time.
constexpr char kAlphabet[33] = "o.ceairnstldmupghbfkyvw-xjzq1203";

// The 16 likeliest successors of each alphabet character, by alphabet id.
constexpr char kSuccessors[32][17] = {
    "mrn.ulsotpvcdbwg",
    "cnoiudegabrtpmjs",
    "oahe.ltkinrusdcz",
    "r.tsndlacmewbpxv",
    "nrlt.scmdpigubyv",
    "ntcoslader.mgvpf",
    "eaogi.tuscdknmyv",
    "et.gdasicolkfnu-",
    ".teiahoscpumk-yd",
    "e.iaorhsuytcwvlm",
    "ieao.lutsydcpmfb",
    "ei.auosnrcgmlbdy",
    "ae.oipysubmcxtgd",
    "srnkt.dpmlbaeicg",
    "aorel.ipsthucmd-",
    "oe.ariluhsnytcgm",
    "eoai.utrsncyklmp",
    "aerio.luscybtgmn",
    "oirealtuf.csympd",
    ".eiasroutlyncpm-",
    ".saocetmpnlbzui-",
    "ei.aoncsrputm-dy",
    "eaois.hncrpltdmw",
    "scampitedblgnorf",
    ".iptyacesxounm-l",
    "poaeui.scmdntbhk",
    "ea.iozuhylscdmnt",
    "u.iaclsortmbeqpd",
    ".2018639745as-cp",
    ".43012bcs5pdg6ma",
    ".012754386a9bcsm",
    ".6d03c2418579sam",
};

// Layout of one packed unit: the header bits and the mask that isolates them, the output byte
// count, the characters covered, and for each character a bit offset and width mask inside a
// 32-bit big-endian word.
struct Pack {
  uint8_t header;
  uint8_t header_mask;
  uint8_t bytes;
  uint8_t chars;
  uint8_t offset[8];
  uint8_t mask[8];
};

// Header in the top bits, then character 0's alphabet id and each later
// character's successor id at their offsets.
constexpr Pack kPacks[3] = {
    {0x80, 0xC0, 1, 2, {26, 24}, {15, 3}},
    {0xC0, 0xE0, 2, 4, {25, 22, 19, 16}, {15, 7, 7, 7}},
    {0xE0, 0xF0, 4, 8, {23, 19, 15, 11, 8, 5, 2, 0}, {31, 15, 15, 15, 7, 7, 7, 3}},
};

// Reverse lookups that make_model derives from the two strings.
struct Model {
  std::array<int8_t, 256> id;               // character -> alphabet id, -1 none
  std::array<std::array<int8_t, 32>, 32> succ;  // (id a, id b) -> successor id, -1 none
};

constexpr Model make_model() {
  Model m{};
  for (auto &v : m.id) v = -1;
  // Maps each alphabet character to its index; bytes outside the alphabet stay at -1.
  for (int i = 0; i < 32; i++) m.id[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  for (auto &row : m.succ)
    for (auto &v : row) v = -1;
  for (int a = 0; a < 32; a++)
    for (int k = 0; k < 16; k++) {
      int b = m.id[static_cast<uint8_t>(kSuccessors[a][k])];
      // Only the first rank is kept when a character is listed twice, and entries outside the
      // alphabet get no rank, so the compressor never emits them.
      if (b >= 0 && m.succ[a][b] < 0) m.succ[a][b] = static_cast<int8_t>(k);
    }
  return m;
}

constexpr Model kModel = make_model();

}  // namespace

extern "C" {

LUMO_API size_t lumo_compress_short(const char *in, size_t length, char *out, size_t size) {
  // Any result greater than size signals failure; size + 1 covers both null pointers and running
  // out of output space.
  if (!in || !out) return size + 1;
  const auto *p = reinterpret_cast<const uint8_t *>(in);
  // A length of 0 means the input is NUL-terminated; in either case a NUL byte ends the input.
  const bool bounded = length != 0;
  size_t i = 0, o = 0;
  while ((!bounded || i < length) && p[i] != 0) {
    int idx[8];
    int n = 0;
    int id0 = kModel.id[p[i]];
    // A last character on its own cannot form a run of two, so no run is started from it.
    if (id0 >= 0 && !(bounded && length - i == 1)) {
      idx[0] = id0;
      n = 1;
      // The run grows while each character is a listed successor of the one before it, up to 8,
      // the size of the largest pack.
      while (n < 8 && (!bounded || i + n < length)) {
        int a = kModel.id[p[i + n - 1]], b = kModel.id[p[i + n]];
        if (b < 0 || kModel.succ[a][b] < 0) break;
        idx[n++] = kModel.succ[a][b];
      }
    }
    const Pack *chosen = nullptr;
    if (n >= 2) {
      // The largest pack is tried first; the first whose character count the run reaches and whose
      // ids all fit the field widths is taken, so a longer run may pack only its first 4 or 2
      // characters. E.g. id 3 with rank 2 in the one-byte pack gives 0x80 | 3 << 2 | 2 = 0x8E.
      for (int k = 2; k >= 0 && !chosen; k--) {
        const Pack &pk = kPacks[k];
        if (n < pk.chars) continue;
        bool fits = true;
        for (int c = 0; c < pk.chars; c++) fits = fits && idx[c] <= pk.mask[c];
        if (fits) chosen = &pk;
      }
    }
    if (chosen) {
      // The check comes before writing, so a failed call may already have written earlier units to
      // out.
      if (o + chosen->bytes > size) return size + 1;
      uint32_t word = static_cast<uint32_t>(chosen->header) << 24;
      for (int c = 0; c < chosen->chars; c++) word |= static_cast<uint32_t>(idx[c]) << chosen->offset[c];
      for (int b = 0; b < chosen->bytes; b++) out[o++] = static_cast<char>(word >> (24 - 8 * b));
      i += chosen->chars;
      continue;
    }
    // Bytes of 0x80 and up would read as pack headers, so they are escaped with a leading zero
    // byte.
    size_t need = p[i] < 0x80 ? 1 : 2;
    if (o + need > size) return size + 1;
    if (need == 2) out[o++] = 0;
    out[o++] = static_cast<char>(p[i]);
    i++;
  }
  // The output is not NUL-terminated.
  return o;
}

LUMO_API size_t lumo_decompress_short(const char *in, size_t length, char *out, size_t size) {
  // Malformed input returns (size_t)-1 and too little room returns size + 1; both are greater than
  // size.
  const size_t invalid = static_cast<size_t>(-1);
  if (!in || !out) return invalid;
  const auto *p = reinterpret_cast<const uint8_t *>(in);
  size_t i = 0, o = 0;
  while (i < length) {
    uint8_t b = p[i];
    if (b < 0x80) {
      uint8_t c = b;
      // A zero byte escapes a high byte, so a trailing lone zero is malformed.
      if (b == 0) {
        if (i + 1 >= length) return invalid;
        c = p[i + 1];
        i += 2;
      } else {
        i++;
      }
      if (o + 1 > size) return size + 1;
      out[o++] = static_cast<char>(c);
      continue;
    }
    if (b >= 0xF0) return invalid;
    // Header ranges: 0x80-0xBF is one byte, 0xC0-0xDF two and 0xE0-0xEF four; 0xF0 and up is not a
    // header.
    const Pack &pk = kPacks[b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0];
    if (i + pk.bytes > length) return invalid;
    if (o + pk.chars > size) return size + 1;
    uint32_t word = 0;
    for (int k = 0; k < pk.bytes; k++) word |= static_cast<uint32_t>(p[i + k]) << (24 - 8 * k);
    // The word is rebuilt big-endian; the first field is mapped through the alphabet and each
    // later field through the previous character's successor list.
    char c = kAlphabet[(word >> pk.offset[0]) & pk.mask[0]];
    out[o++] = c;
    for (int k = 1; k < pk.chars; k++) {
      // Digits 4 to 9 are successors but have no successors of their own:
      // a unit that goes on after one was not made by the compressor.
      int id = kModel.id[static_cast<uint8_t>(c)];
      if (id < 0) return invalid;
      c = kSuccessors[id][(word >> pk.offset[k]) & pk.mask[k]];
      out[o++] = c;
    }
    i += pk.bytes;
  }
  // The terminator is written only when there is room after the output, and it is not counted in
  // the result.
  if (o < size) out[o] = '\0';
  return o;
}

LUMO_API uint32_t lumo_compress_short_string(const char *in, uint32_t length, char *out, uint32_t size) {
  size_t n = lumo_compress_short(in, length, out, size);
  // Any failure maps to 0, which is also the result for an empty output.
  return n > size ? 0 : static_cast<uint32_t>(n);
}

LUMO_API uint32_t lumo_decompress_short_string(const char *in, uint32_t length, char *out, uint32_t size) {
  size_t n = lumo_decompress_short(in, length, out, size);
  return n > size ? 0 : static_cast<uint32_t>(n);
}

}  // extern "C"
