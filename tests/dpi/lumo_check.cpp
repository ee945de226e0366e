// Test harness over liblumo's lookup structures, digests and serializer, so
// that scripts can compare them with independent tools. Not installed.
//
//   lumo_check digest ALG [CHUNKS]    stdin -> hex digest (sha256 sha1 md5 crc32
//                                     crc16-ibm crc16-xmodem crc16-kermit crc16-x25
//                                     murmur3:SEED), fed CHUNK bytes at a time; one
//                                     line per size of the comma-separated list
//   lumo_check serialize FORMAT       item lines on stdin -> buffer on stdout;
//                                     each item's result on stderr
//   lumo_check csv-header             item lines on stdin -> CSV header
//   lumo_check reencode FORMAT        TLV on stdin -> clone_all into FORMAT
//   lumo_check codec OP               stdin -> base64-encode, base64-decode,
//                                     hex-encode or hex-decode of it; exit 1 when
//                                     the library refuses the input
//   lumo_check patricia FILE          "addr/len id" lines; stdin addresses ->
//                                     best match's id or 0
//   lumo_check automaton FILE         patterns (hex, one a line); stdin texts (hex)
//                                     -> "end:pattern" of every occurrence
//   lumo_check hostmatch FILE         host patterns; stdin names -> "rc id"
//   lumo_check psl FILE               stdin names -> registrable domain
//   lumo_check config-dump            the knob dump of a fresh module
//   lumo_check config-file PATH       lumo_set_config("filename.config", PATH)
//   lumo_check addrcache PATH NOW     stdin "hexaddr hexname ttl" adds, dump to PATH
//   lumo_check addrcache-restore PATH NOW   restore PATH into a new cache, print it
//   lumo_check bitmap-write           stdin values -> portable bytes
//   lumo_check bitmap-read            stdin bytes -> values, or "null"
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lumo.h"

namespace {

// Exit code 2 marks a malformed command line or unknown name, kept apart from 1, which subcommands
// return when the library refuses an input or a file cannot be used.
int usage() {
  fprintf(stderr, "usage: lumo_check COMMAND ... (see the source)\n");
  return 2;
}

// Reads stdin to end of file as raw bytes, so binary input such as TLV buffers or bitmap images
// passes through unchanged.
std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Each pair of hex digits becomes one byte, and a trailing lone digit is dropped, so "4a6" gives
// the single byte 0x4a.
std::string unhex(const std::string &h) {
  if (h == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower case, high nibble first, two characters a byte: the bytes 0x0f 0xa0 give "0fa0".
std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// Feeds the input to the streaming digests in slices of chunk bytes, so one size list checks that
// split updates agree with a single update. The CRC-16 variants and murmur3 take the whole input
// in one call, so the chunk size changes nothing for them.
int digest(const std::string &alg, size_t chunk, const std::string &data) {
  const auto *p = reinterpret_cast<const uint8_t *>(data.data());
  size_t n = data.size();
  // For empty input the chunk becomes 1 only to stay nonzero; the loops then make no update call,
  // and the result is that of init followed by final.
  if (!chunk) chunk = n ? n : 1;
  if (alg == "sha256") {
    lumo_sha256_ctx c;
    lumo_sha256_init(&c);
    for (size_t i = 0; i < n; i += chunk) lumo_sha256_update(&c, p + i, std::min(chunk, n - i));
    uint8_t out[32];
    lumo_sha256_final(&c, out);
    printf("%s\n", hex(out, 32).c_str());
  } else if (alg == "sha1") {
    lumo_sha1_ctx c;
    lumo_sha1_init(&c);
    for (size_t i = 0; i < n; i += chunk) lumo_sha1_update(&c, p + i, static_cast<uint32_t>(std::min(chunk, n - i)));
    uint8_t out[20];
    lumo_sha1_final(out, &c);
    printf("%s\n", hex(out, 20).c_str());
  } else if (alg == "md5") {
    lumo_md5_ctx c;
    lumo_md5_init(&c);
    for (size_t i = 0; i < n; i += chunk) lumo_md5_update(&c, p + i, static_cast<uint32_t>(std::min(chunk, n - i)));
    uint8_t out[16];
    lumo_md5_final(out, &c);
    printf("%s\n", hex(out, 16).c_str());
  } else if (alg == "crc32") {
    uint32_t crc = 0;
    // Each call continues from the previous slice's CRC, starting at 0, which chains the slices
    // into one CRC of the whole input.
    for (size_t i = 0; i < n; i += chunk) crc = lumo_crc32(p + i, std::min(chunk, n - i), crc);
    printf("%08x\n", crc);
  } else if (alg == "crc16-ibm") {
    printf("%04x\n", lumo_crc16_ccitt_false(p, n));
  } else if (alg == "crc16-xmodem") {
    printf("%04x\n", lumo_crc16_xmodem(p, n));
  } else if (alg == "crc16-kermit") {
    printf("%04x\n", lumo_crc16_kermit(p, n));
  } else if (alg == "crc16-x25") {
    printf("%04x\n", lumo_crc16_x25(p, n));
  } else if (alg.rfind("murmur3:", 0) == 0) {
    // The seed after "murmur3:" is parsed with base 0, so "murmur3:0x10" and "murmur3:16" both
    // give 16; text strtoul cannot read gives seed 0.
    uint32_t seed = static_cast<uint32_t>(strtoul(alg.c_str() + 8, nullptr, 0));
    printf("%08x\n", lumo_murmurhash3_32(p, static_cast<uint32_t>(n), seed));
  } else {
    // An unknown name fails at the first chunk size, so main returns 2 before any digest is
    // printed.
    return usage();
  }
  return 0;
}

// An unrecognised name yields LUMO_FORMAT_UNKNOWN, which goes on to lumo_init_serializer; when
// that call fails, serialize and reencode exit with 1.
lumo_serialization_format format_of(const std::string &f) {
  if (f == "tlv") return LUMO_FORMAT_TLV;
  if (f == "json") return LUMO_FORMAT_JSON;
  if (f == "csv") return LUMO_FORMAT_CSV;
  if (f == "json-multiline") return LUMO_FORMAT_JSON_MULTILINE;
  if (f == "json-inner") return LUMO_FORMAT_JSON_INNER;
  return LUMO_FORMAT_UNKNOWN;
}

// One item line: an operation and its arguments; texts are hex ("-" empty).
int apply(lumo_serializer *s, const std::string &line) {
  // Missing tokens stay empty, and num and snum read an empty string as 0, so "endblock" alone and
  // "u32u32 5" without a value are both accepted.
  std::istringstream in(line);
  std::string op, a, b, c;
  in >> op >> a >> b >> c;
  auto num = [](const std::string &t) { return strtoull(t.c_str(), nullptr, 10); };
  auto snum = [](const std::string &t) { return strtoll(t.c_str(), nullptr, 10); };
  bool numeric_key = op.rfind("u32", 0) == 0;
  bool text_value = op == "u32str" || op == "strstr";
  // Only fields that carry text go through unhex, so numeric tokens such as "-7" or "1.25" are
  // read by strtoll or strtof and never as hex pairs.
  std::string ka = numeric_key ? "" : unhex(a), vb = text_value ? unhex(b) : "";
  if (op == "u32u32") return lumo_serialize_uint32_uint32(s, static_cast<uint32_t>(num(a)), static_cast<uint32_t>(num(b)));
  if (op == "u32u64") return lumo_serialize_uint32_uint64(s, static_cast<uint32_t>(num(a)), num(b));
  if (op == "u32i32") return lumo_serialize_uint32_int32(s, static_cast<uint32_t>(num(a)), static_cast<int32_t>(snum(b)));
  if (op == "u32i64") return lumo_serialize_uint32_int64(s, static_cast<uint32_t>(num(a)), snum(b));
  if (op == "u32f") return lumo_serialize_uint32_float(s, static_cast<uint32_t>(num(a)), strtof(b.c_str(), nullptr), "%.3f");
  if (op == "u32str") return lumo_serialize_uint32_bytes(s, static_cast<uint32_t>(num(a)), vb.data(), static_cast<uint32_t>(vb.size()));
  if (op == "u32bool") return lumo_serialize_uint32_boolean(s, static_cast<uint32_t>(num(a)), static_cast<int>(num(b)));
  auto kp = ka.data();
  auto kl = static_cast<uint32_t>(ka.size());
  if (op == "stru32") return lumo_serialize_bytes_uint32(s, kp, kl, static_cast<uint32_t>(num(b)));
  if (op == "stru64") return lumo_serialize_bytes_uint64(s, kp, kl, num(b));
  if (op == "stri32") return lumo_serialize_bytes_int32(s, kp, kl, static_cast<int32_t>(snum(b)));
  if (op == "stri64") return lumo_serialize_bytes_int64(s, kp, kl, snum(b));
  if (op == "strf") return lumo_serialize_bytes_float(s, kp, kl, strtof(b.c_str(), nullptr), "%.3f");
  if (op == "strstr") return lumo_serialize_bytes_bytes(s, kp, kl, vb.data(), static_cast<uint32_t>(vb.size()));
  if (op == "strbool") return lumo_serialize_bytes_boolean(s, kp, kl, static_cast<int>(num(b)));
  if (op == "block") return lumo_serialize_start_of_block_bytes(s, kp, kl);
  if (op == "endblock") return lumo_serialize_end_of_block(s);
  if (op == "list") return lumo_serialize_start_of_list_bytes(s, kp, kl);
  if (op == "endlist") return lumo_serialize_end_of_list(s);
  if (op == "eor") return lumo_serialize_end_of_record(s);
  fprintf(stderr, "unknown item %s\n", op.c_str());
  // An unknown op ends the process with 2 before any buffer is written, so no partial output
  // reaches stdout.
  exit(2);
}

// Runs every nonblank stdin line through apply and prints each result on its own stderr line, so
// the nth result belongs to the nth nonblank item. At end of input it writes either the whole
// buffer or, for csv-header, only the header. Exit code 1 comes only from a serializer that cannot
// be set up; refused items show only in the stderr results.
int serialize(const std::string &fmt, bool header) {
  lumo_serializer s;
  if (lumo_init_serializer(&s, format_of(fmt)) != 0) return 1;
  std::string line;
  while (std::getline(std::cin, line))
    if (!line.empty()) fprintf(stderr, "%d\n", apply(&s, line));
  uint32_t len;
  const char *p = header ? lumo_serializer_get_header(&s, &len) : lumo_serializer_get_buffer(&s, &len);
  fwrite(p, 1, len, stdout);
  lumo_term_serializer(&s);
  return 0;
}

// Encoders return NUL-terminated text, so their length comes from strlen, while decoders report
// their binary length through n. A null result from either exits with 1 and writes nothing; every
// result is released with lumo_free.
int codec(const std::string &op) {
  std::string in = read_stdin();
  const auto *bytes = reinterpret_cast<const uint8_t *>(in.data());
  size_t n = 0;
  void *out = nullptr;
  if (op == "base64-encode") {
    out = lumo_base64_encode(bytes, in.size());
    n = out ? strlen(static_cast<char *>(out)) : 0;
  } else if (op == "hex-encode") {
    out = lumo_hex_encode(bytes, in.size());
    n = out ? strlen(static_cast<char *>(out)) : 0;
  } else if (op == "base64-decode") {
    out = lumo_base64_decode(bytes, in.size(), &n);
  } else if (op == "hex-decode") {
    out = lumo_hex_decode(in.data(), in.size(), &n);
  } else {
    return usage();
  }
  if (!out) return 1;
  fwrite(out, 1, n, stdout);
  lumo_free(out);
  return 0;
}

// Parses stdin as TLV and copies every item into a serializer of FORMAT with
// lumo_deserializer_clone_all. The buffer is written even when the copy fails partway, so scripts
// see what was copied; that case then exits with 1.
int reencode(const std::string &fmt) {
  std::string data = read_stdin();
  lumo_deserializer d;
  if (lumo_init_deserializer(&d, reinterpret_cast<const uint8_t *>(data.data()), static_cast<uint32_t>(data.size())) != 0)
    return 1;
  lumo_serializer s;
  if (lumo_init_serializer(&s, format_of(fmt)) != 0) return 1;
  int rc = lumo_deserializer_clone_all(&d, &s);
  uint32_t len;
  const char *p = lumo_serializer_get_buffer(&s, &len);
  fwrite(p, 1, len, stdout);
  lumo_term_serializer(&s);
  return rc == 0 ? 0 : 1;
}

// Tries IPv4 first and then IPv6, writing 4 or 16 bytes into addr, which needs room for 16; family
// comes out as 4 or 6 and is left untouched when false is returned.
bool parse_addr(const std::string &text, uint8_t *addr, int *family) {
  if (inet_pton(AF_INET, text.c_str(), addr) == 1) {
    *family = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), addr) == 1) {
    *family = 6;
    return true;
  }
  return false;
}

// IPv4 prefixes go into a tree with 32-bit keys and IPv6 ones into a tree with 128-bit keys, both
// when loading and when searching. An unparsable address in FILE ends the run with 1, while one
// read from stdin is skipped without an output line, so output can have fewer lines than input.
int patricia(const char *path) {
  lumo_patricia_tree *t4 = lumo_patricia_new(32), *t6 = lumo_patricia_new(128);
  FILE *f = fopen(path, "r");
  if (!f) return 1;
  char addr_text[64];
  int bits;
  unsigned id;
  // The leading space skips the newlines between entries, and %63[^/] reads at most 63 characters
  // up to the slash; loading stops at the first entry that does not yield all three fields.
  while (fscanf(f, " %63[^/]/%d %u", addr_text, &bits, &id) == 3) {
    uint8_t addr[16] = {0};
    int family;
    lumo_prefix p;
    if (!parse_addr(addr_text, addr, &family)) return 1;
    if (family == 4)
      lumo_fill_prefix_v4(&p, addr, bits, 32);
    else
      lumo_fill_prefix_v6(&p, addr, bits, 128);
    // lumo_patricia_lookup finds the node of this exact prefix or adds it, so a prefix listed
    // twice keeps the id of its last line.
    lumo_patricia_node *n = lumo_patricia_lookup(family == 4 ? t4 : t6, &p);
    if (!n) return 1;
    lumo_patricia_node_set_value(n, id);
  }
  fclose(f);
  std::string line;
  while (std::getline(std::cin, line)) {
    uint8_t addr[16] = {0};
    int family;
    if (!parse_addr(line, addr, &family)) continue;
    lumo_prefix p;
    if (family == 4)
      lumo_fill_prefix_v4(&p, addr, 32, 32);
    else
      lumo_fill_prefix_v6(&p, addr, 128, 128);
    lumo_patricia_node *n = lumo_patricia_search_best(family == 4 ? t4 : t6, &p);
    printf("%llu\n", static_cast<unsigned long long>(n ? lumo_patricia_node_get_value(n) : 0));
  }
  lumo_patricia_destroy(t4, nullptr);
  lumo_patricia_destroy(t6, nullptr);
  return 0;
}

// Strips every trailing CR and LF, so both line endings give the same lines; fgets reads at most
// 1023 bytes at a time, so a longer line becomes several entries. A file that cannot be opened
// yields no lines.
std::vector<std::string> read_lines(const char *path) {
  std::vector<std::string> out;
  FILE *f = fopen(path, "r");
  if (!f) return out;
  char buf[1024];
  while (fgets(buf, sizeof(buf), f)) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    out.push_back(l);
  }
  fclose(f);
  return out;
}

// Every occurrence: the callback sees each passing pattern and goes on.
int record_all(lumo_ac_text *, lumo_ac_text *t, lumo_ac_rep *) {
  // Bit k of match_map marks patterns[k] as matched at this position; only bits below both
  // node_pattern_count and 31 are looked at. Each hit prints " end:number", number being the
  // pattern's zero-based line in the file.
  for (int k = 0; k < t->node_pattern_count && k < 31; k++)
    if (t->match_map & (1u << k)) printf(" %u:%u", t->position, t->patterns[k].rep.number);
  return 0;
}

// Pattern numbers are the zero-based lines of FILE, kept in rep.number. Add results 0 and 1 are
// both accepted; any other, or a failed finalize, ends the run with 1. Every stdin line gives
// exactly one output line, the callback's hits then the newline, so a text without matches prints
// an empty line.
int automaton(const char *path) {
  lumo_ac_automata *ac = lumo_ac_automata_new(record_all);
  std::vector<std::string> patterns;
  for (const auto &l : read_lines(path)) patterns.push_back(unhex(l));
  for (size_t i = 0; i < patterns.size(); i++) {
    lumo_ac_pattern p{};
    p.text = patterns[i].data();
    p.length = static_cast<uint16_t>(patterns[i].size());
    p.rep.number = static_cast<uint32_t>(i);
    int rc = lumo_ac_automata_add(ac, &p);
    if (rc != 0 && rc != 1) return 1;
  }
  if (lumo_ac_automata_finalize(ac) != 0) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string text = unhex(line);
    lumo_ac_text t{};
    t.text = text.data();
    t.length = static_cast<uint16_t>(text.size());
    lumo_ac_rep rep{};
    lumo_ac_automata_search(ac, &t, &rep);
    printf("\n");
  }
  lumo_ac_automata_release(ac, 0);
  return 0;
}

// Case folding is switched on before any pattern is added. Ids are the one-based lines of FILE, so
// 0 can mean no match; id starts at 0 for each name and is printed beside the match function's
// return code.
int hostmatch(const char *path) {
  lumo_ac_automata *ac = lumo_new_host_automa();
  lumo_ac_automata_set_options(ac, LUMO_AC_OPT_CASE_FOLD);
  std::vector<std::string> patterns = read_lines(path);
  for (size_t i = 0; i < patterns.size(); i++)
    if (lumo_string_to_automa(ac, patterns[i].c_str(), static_cast<uint16_t>(i + 1), 0, 0, 0) != 0) return 1;
  lumo_finalize_automa(ac);
  std::string name;
  while (std::getline(std::cin, name)) {
    uint16_t id = 0;
    int rc = lumo_match_string_subprotocol(ac, name.c_str(), static_cast<uint32_t>(name.size()), &id, nullptr, nullptr);
    printf("%d %u\n", rc, id);
  }
  lumo_free_automa(ac);
  return 0;
}

// For each stdin line, prints what lumo_get_host_domain returns under the suffix list loaded from
// FILE; a module that cannot be created or a list that fails to load exits with 1.
int psl(const char *path) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m || lumo_load_public_suffixes(m, path) != 0) return 1;
  std::string name;
  while (std::getline(std::cin, name)) printf("%s\n", lumo_get_host_domain(m, name.c_str()));
  lumo_exit_detection_module(m);
  return 0;
}

// Each line adds one entry stamped with NOW and its own ttl, in a cache created with 1000 as its
// size; the cache is then dumped to PATH at NOW, and a failed dump exits with 1.
int addrcache(const char *path, uint32_t now) {
  lumo_address_cache *c = lumo_address_cache_new(1000);
  std::string line;
  while (std::getline(std::cin, line)) {
    // hexaddr, TAB, name (any bytes but TAB, hex-encoded), TAB, ttl
    std::istringstream in(line);
    std::string a, n, ttl;
    in >> a >> n >> ttl;
    std::string addr = unhex(a), name = unhex(n);
    // The address must decode to exactly 16 bytes, 32 hex digits, so IPv4 addresses must be given
    // in a 16-byte form; any other length ends the run with 1.
    if (addr.size() != 16) return 1;
    lumo_address_cache_add(c, reinterpret_cast<const uint8_t *>(addr.data()), name.c_str(), now,
                           static_cast<uint32_t>(strtoul(ttl.c_str(), nullptr, 10)));
  }
  if (!lumo_address_cache_dump(c, path, now)) return 1;
  lumo_address_cache_free(c);
  return 0;
}

// Restores a dump file into a new cache and prints the count, then the
// cache's own dump.
int addrcache_restore(const char *path, uint32_t now) {
  lumo_address_cache *r = lumo_address_cache_new(1000);
  printf("restored %d\n", lumo_address_cache_restore(r, path, now));
  // The dump is written through a path, not through stdout's buffer, so the "restored" line has to
  // be flushed first to appear before it.
  fflush(stdout);
  lumo_address_cache_dump(r, "/dev/stdout", now);
  lumo_address_cache_free(r);
  return 0;
}

// Reads decimal values until end of input or the first token that is not a number; the buffer
// serialize allocates is written as is and released with lumo_free, and a length of 0 exits with
// 1.
int bitmap_write() {
  lumo_bitmap64 *b = lumo_bitmap64_alloc();
  unsigned long long v;
  while (std::cin >> v) lumo_bitmap64_set(b, v);
  uint8_t *buf;
  size_t n = lumo_bitmap64_serialize(b, &buf);
  fwrite(buf, 1, n, stdout);
  lumo_free(buf);
  lumo_bitmap64_free(b);
  return n ? 0 : 1;
}

// A buffer the library rejects prints "null" and still exits 0, so a rejection is an expected
// result that scripts compare like any other output.
int bitmap_read() {
  std::string data = read_stdin();
  lumo_bitmap64 *b = lumo_bitmap64_deserialize(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  if (!b) {
    printf("null\n");
    return 0;
  }
  lumo_bitmap64_iterator *it = lumo_bitmap64_iterator_new(b);
  uint64_t v;
  while (lumo_bitmap64_iterator_next(it, &v)) printf("%llu\n", static_cast<unsigned long long>(v));
  lumo_bitmap64_iterator_free(it);
  lumo_bitmap64_free(b);
  return 0;
}

}  // namespace

// Commands that take arguments check argc exactly, while the bitmap commands ignore extra ones; a
// bad command line always ends in usage and 2.
int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "digest" && argc >= 3) {
    // One line per chunk size of a comma-separated list (0: all at once).
    std::string data = read_stdin();
    std::string sizes = argc > 3 ? argv[3] : "0";
    // Digests once per comma-separated field: "1,64" prints two lines, and an empty field, as in
    // "64," or an empty argument, reads as 0.
    for (size_t at = 0; at <= sizes.size();) {
      size_t comma = sizes.find(',', at);
      if (comma == std::string::npos) comma = sizes.size();
      if (digest(argv[2], strtoul(sizes.substr(at, comma - at).c_str(), nullptr, 10), data) != 0) return 2;
      at = comma + 1;
    }
    return 0;
  }
  if (cmd == "serialize" && argc == 3) return serialize(argv[2], false);
  if (cmd == "csv-header" && argc == 2) return serialize("csv", true);
  if (cmd == "reencode" && argc == 3) return reencode(argv[2]);
  if (cmd == "codec" && argc == 3) return codec(argv[2]);
  if (cmd == "patricia" && argc == 3) return patricia(argv[2]);
  if (cmd == "automaton" && argc == 3) return automaton(argv[2]);
  if (cmd == "hostmatch" && argc == 3) return hostmatch(argv[2]);
  if (cmd == "psl" && argc == 3) return psl(argv[2]);
  if (cmd == "addrcache-restore" && argc == 4)
    return addrcache_restore(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)));
  if (cmd == "addrcache" && argc == 4) return addrcache(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)));
  if (cmd == "bitmap-write") return bitmap_write();
  if (cmd == "bitmap-read") return bitmap_read();
  if (cmd == "config-dump" || (cmd == "config-file" && argc == 3)) {
    lumo_detection_module *m = lumo_init_detection_module(nullptr);
    if (!m) return 1;
    // config-file prints lumo_set_config's return code for "filename.config" with no protocol
    // name; both commands exit 0 once the module exists.
    if (cmd == "config-dump")
      lumo_config_dump(m, stdout);
    else
      printf("%d\n", lumo_set_config(m, nullptr, "filename.config", argv[2]));
    lumo_exit_detection_module(m);
    return 0;
  }
  return usage();
}
