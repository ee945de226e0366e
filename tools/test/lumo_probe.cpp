// Test harness over liblumo: prints the protocol registry and classifies the
// flows of a capture file, so that both can be checked from a shell. Not
// installed.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lumo.h"

namespace {

int usage(FILE *out = stderr, int status = 2) {
  fprintf(out,
          "usage: lumo_probe identity\n"
          "       lumo_probe protocols           id and name of every protocol\n"
          "       lumo_probe table               every field of every protocol entry\n"
          "       lumo_probe categories          id and name of categories 0-163\n"
          "       lumo_probe dump                the library's protocol dump\n"
          "       lumo_probe options N           option lines (0 protocols, 1 categories, 2 risks)\n"
          "       lumo_probe dissectors          index, name, selection mask and first id of each dissector\n"
          "       lumo_probe proto-by-name NAME\n"
          "       lumo_probe pair-by-name NAME\n"
          "       lumo_probe classify [--json|--tlv|--csv] [-p RULES] [-P PLUGIN_DIR] [-k PROTO,PARAM,VALUE]...\n"
          "                           FILE.pcap\n"
          "       lumo_probe tlv2json            TLV records on standard input as JSON\n");
  return status;
}

void print_ranges(const lumo_port_range *r) {
  bool any = false;
  for (int i = 0; i < 5 && r[i].low; i++) {
    printf(any ? "," : "");
    if (r[i].low == r[i].high)
      printf("%u", r[i].low);
    else
      printf("%u-%u", r[i].low, r[i].high);
    any = true;
  }
  if (!any) printf("-");
}

// Anonymous memory asked for on huge pages, where first touches of small
// pages cost more than the work done in them; null when out of memory.
void *map_huge(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

// A classic pcap file, either byte order, micro- or nanosecond times.
class PcapReader {
 public:
  // False with the reason in error() when the file is not a readable pcap.
  bool open(const char *path) {
    if (!buffer_.p) return fail(strerror(ENOMEM));
    in_ = fopen(path, "rb");
    if (!in_) return fail(strerror(errno));
    // Records are read in place from large blocks of our own.
    setvbuf(in_, nullptr, _IONBF, 0);
    uint8_t h[24];
    size_t got = fread(h, 1, sizeof(h), in_);
    if (got != sizeof(h)) return fail(ferror(in_) ? strerror(errno) : "not a pcap file");
    uint32_t magic;
    memcpy(&magic, h, 4);
    if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) {
      swap_ = false;
    } else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
      swap_ = true;
      magic = __builtin_bswap32(magic);
    } else {
      return fail("not a pcap file");
    }
    nano_ = magic == 0xa1b23c4d;
    linktype_ = u32(h + 20) & 0xffff;
    return true;
  }
  const char *error() const { return error_; }
  ~PcapReader() {
    if (in_) fclose(in_);
  }
  // False at the end of the file or at a damaged record (then damaged()).
  // The frame stays valid until the next call.
  // wire: the record's length on the wire, as the capture wrote it.
  bool next(const uint8_t *&data, size_t &size, uint64_t &time_ms, uint32_t &wire) {
    if (!have(16)) {
      damaged_ = end_ != at_ || ferror(in_);
      return false;
    }
    const uint8_t *h = buffer_.data() + at_;
    uint32_t caplen = u32(h + 8);
    if (caplen > kMaxFrame || !have(16 + size_t{caplen})) {
      damaged_ = true;
      return false;
    }
    h = buffer_.data() + at_;
    data = h + 16;
    size = caplen;
    wire = u32(h + 12);
    at_ += 16 + size_t{caplen};
    uint64_t frac = u32(h + 4);
    time_ms = static_cast<uint64_t>(u32(h)) * 1000 + (nano_ ? frac / 1000000 : frac / 1000);
    return true;
  }
  uint32_t linktype() const { return linktype_; }
  bool damaged() const { return damaged_; }

 private:
  static constexpr size_t kMaxFrame = 262144, kStep = size_t{256} << 10;
  bool fail(const char *why) {
    error_ = why;
    return false;
  }
  // Whether n bytes lie ahead in the buffer, reading more when not; what is
  // ahead moves to the front first, so a whole record always fits.
  bool have(size_t n) {
    if (end_ - at_ >= n) return true;
    memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
    // In steps that stay in the processor's cache until read.
    while (end_ < n) {
      size_t got = fread(buffer_.data() + end_, 1, std::min(kStep, buffer_.size() - end_), in_);
      if (got == 0) return false;
      end_ += got;
    }
    return true;
  }
  uint32_t u32(const uint8_t *p) const {
    uint32_t v;
    memcpy(&v, p, 4);
    return swap_ ? __builtin_bswap32(v) : v;
  }
  // One huge page, mapped: a vector zeroed it all in small pages before the
  // first read.
  struct Buffer {
    static constexpr size_t kSize = size_t{2} << 20;
    static_assert(kSize >= (size_t{1} << 20) + kMaxFrame + 16);
    uint8_t *p = static_cast<uint8_t *>(map_huge(kSize));
    ~Buffer() {
      if (p) munmap(p, kSize);
    }
    uint8_t *data() const { return p; }
    size_t size() const { return kSize; }
  } buffer_;
  size_t at_ = 0, end_ = 0;
  FILE *in_ = nullptr;
  bool swap_ = false, nano_ = false, damaged_ = false;
  uint32_t linktype_ = 0;
  const char *error_ = "";
};

// The link types ip_offset() reads; a capture of any other is refused whole
// rather than read as a file without flows.
bool decodable(uint32_t linktype) {
  switch (linktype) {
    case 1: case 12: case 14: case 101: case 113: case 228: case 229: case 276:
      return true;
    default:
      return false;
  }
}

// Offset of the IP header in a frame, or -1 for a frame that carries none.
long ip_offset(uint32_t linktype, const uint8_t *f, size_t size) {
  auto be16 = [&](size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); };
  auto is_ip = [](uint16_t type) { return type == 0x0800 || type == 0x86dd; };
  switch (linktype) {
    case 1: {  // Ethernet, VLAN tags stripped
      size_t at = 12;
      while (at + 2 <= size) {
        uint16_t type = be16(at);
        if (type == 0x8100 || type == 0x88a8 || type == 0x9100) {
          at += 4;
          continue;
        }
        return is_ip(type) ? static_cast<long>(at + 2) : -1;
      }
      return -1;
    }
    case 113:  // Linux cooked
      return size >= 16 && is_ip(be16(14)) ? 16 : -1;
    case 276:  // Linux cooked, second version
      return size >= 20 && is_ip(be16(0)) ? 20 : -1;
    case 12:
    case 14:
    case 101:
    case 228:
    case 229:  // raw IP
      return size && ((f[0] >> 4) == 4 || (f[0] >> 4) == 6) ? 0 : -1;
    default:
      return -1;
  }
}

// Packets left out of every flow, by reason, for the closing summary.
struct Refused {
  uint64_t not_ip = 0, fragments = 0, headers = 0;
  uint64_t total() const { return not_ip + fragments + headers; }
};

struct Transport {
  const uint8_t *header = nullptr;
  uint16_t length = 0;
  uint8_t proto = 0;
};

// Whether the library can key and read the packet: its transport header lies
// within the capture and, for TCP and UDP, is whole. A later IPv4 fragment
// carries no transport header at all, whatever its first bytes look like.
bool readable(lumo_detection_module *m, const uint8_t *ip, uint16_t len, Transport &t, Refused &refused) {
  if ((ip[0] >> 4) == 4 && (ip[6] << 8 | ip[7]) & 0x1fff) {
    refused.fragments++;
    return false;
  }
  if (lumo_find_l4_header(m, ip, len, &t.header, &t.length, &t.proto, 0) != 0) {
    // An IPv6 fragment past the first, or a header cut short (the library
    // also refuses a UDP datagram longer than what was captured of it).
    bool v6_fragment = false;
    if ((ip[0] >> 4) == 6 && ip[6] == 44 && len >= 48) v6_fragment = (ip[42] << 8 | ip[43]) >> 3;
    (v6_fragment ? refused.fragments : refused.headers)++;
    return false;
  }
  const int offset = t.length >= 20 ? (t.header[12] >> 4) * 4 : 0;
  bool whole = t.proto == 6 ? offset >= 20 && offset <= t.length : t.proto != 17 || t.length >= 8;
  if (!whole) refused.headers++;
  return whole;
}

// The flow key: L4 protocol and both address/port pairs, in either order.
// The lengths are part of it: a packet without ports (a fragment) keys apart
// from one whose ports happen to be zero. Held as words built in registers:
// a key assembled from byte copies on the stack stalled each load of it.
struct FlowKey {
  // Each side's address and port as big-endian numbers, so that comparing
  // them compares the bytes in order: an IPv4 side is its address and port
  // in x; an IPv6 side its address in x and y and its port in meta.
  uint64_t ax = 0, ay = 0, bx = 0, by = 0;
  uint64_t meta = 0;  // protocol, side length, ports of IPv6 sides
  bool operator==(const FlowKey &o) const {
    return ((ax ^ o.ax) | (ay ^ o.ay) | (bx ^ o.bx) | (by ^ o.by) | (meta ^ o.meta)) == 0;
  }
};

uint64_t load_be64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

uint32_t load_be32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

FlowKey flow_key(const uint8_t *ip, const Transport &t) {
  const bool v6 = (ip[0] >> 4) == 6;
  const bool ports = t.proto == 6 || t.proto == 17;
  const uint64_t sport = ports ? uint64_t{t.header[0]} << 8 | t.header[1] : 0;
  const uint64_t dport = ports ? uint64_t{t.header[2]} << 8 | t.header[3] : 0;
  uint64_t sx, sy = 0, sz = 0, dx, dy = 0, dz = 0;
  if (v6) {
    sx = load_be64(ip + 8), sy = load_be64(ip + 16), sz = sport;
    dx = load_be64(ip + 24), dy = load_be64(ip + 32), dz = dport;
  } else {
    sx = uint64_t{load_be32(ip + 12)} << 32 | sport << 16;
    dx = uint64_t{load_be32(ip + 16)} << 32 | dport << 16;
  }
  // The side that sorts first, byte by byte, is a.
  const bool swap = dx != sx ? dx < sx : dy != sy ? dy < sy : dz < sz;
  if (swap) std::swap(sx, dx), std::swap(sy, dy), std::swap(sz, dz);
  FlowKey k;
  k.ax = sx, k.ay = sy, k.bx = dx, k.by = dy;
  const uint64_t side_len = (v6 ? 16 : 4) + (ports ? 2 : 0);
  k.meta = uint64_t{t.proto} | side_len << 8 | sz << 16 | dz << 32;
  return k;
}

uint64_t hash_key(const FlowKey &k) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (uint64_t w : {k.ax, k.ay, k.bx, k.by, k.meta}) {
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  return h;
}

// Zeroed memory for the large stores below, in huge pages where the system
// gives them: measured here, the first touch of each small page cost more
// than the work then done on it. The stores take their blocks from huge
// pages they share: each store's last page of its own was partly used,
// zeroed whole. Blocks are never given back: a process classifies one file.
class Mappings {
 public:
  // Null when out of memory.
  static uint8_t *map(size_t bytes) {
    static uint8_t *next = nullptr;
    static size_t left = 0;
    bytes = (bytes + 63) & ~size_t{63};
    if (bytes > left) {
      const size_t chunk = std::max(bytes, kChunk);
      void *p = map_huge(chunk);
      if (!p) return nullptr;
      next = static_cast<uint8_t *>(p);
      left = chunk;
    }
    uint8_t *p = next;
    next += bytes;
    left -= bytes;
    return p;
  }

 private:
  static constexpr size_t kChunk = size_t{64} << 20;
};

// Flow records, carved from large zeroed mappings: one calloc per flow made
// the allocator the costliest part of a run, and huge pages spare most of the
// page faults. A record handed back (its flow retired, its library data
// released) is cleared and taken again before fresh memory is touched: pages
// first touched cost more than the classification itself. Records handed
// back are chained through their first word, so keeping them costs nothing.
class FlowArena {
 public:
  // Each record is followed by the flow's latest result, which only a live
  // flow needs.
  explicit FlowArena(size_t record)
      : flow_bytes_((record + 15) & ~size_t{15}),
        record_((flow_bytes_ + sizeof(lumo_proto_result) + 63) & ~size_t{63}) {}
  lumo_proto_result &result(lumo_flow_struct *f) const {
    return *reinterpret_cast<lumo_proto_result *>(reinterpret_cast<uint8_t *>(f) + flow_bytes_);
  }
  // A zeroed record, or null when out of memory.
  lumo_flow_struct *take() {
    if (spare_) {
      void *f = spare_;
      memcpy(&spare_, f, sizeof(spare_));
      memset(f, 0, record_);
      return static_cast<lumo_flow_struct *>(f);
    }
    if (left_ == 0) {
      next_ = chunks_.map(kChunk);
      if (!next_) return nullptr;
      left_ = kChunk / record_;
    }
    left_--;
    auto *f = reinterpret_cast<lumo_flow_struct *>(next_);
    next_ += record_;
    return f;
  }
  void give_back(lumo_flow_struct *f) {
    memcpy(static_cast<void *>(f), &spare_, sizeof(spare_));
    spare_ = f;
  }
  // Bytes of a record with its result, a multiple of 64.
  size_t record_size() const { return record_; }

 private:
  static constexpr size_t kChunk = size_t{256} << 10;
  size_t flow_bytes_, record_;
  uint8_t *next_ = nullptr;
  size_t left_ = 0;
  Mappings chunks_;
  void *spare_ = nullptr;
};

// The output lines of retired flows, packed in large blocks. Flows share a
// line they have alike.
class LineStore {
 public:
  // Packed in a word: every flow keeps one.
  struct Ref {
    uint64_t block : 20 = 0, at : 22 = 0, length : 22 = 0;
  };
  static_assert(sizeof(Ref) == 8);
  // Room for a line of up to n bytes, written in place and then kept by
  // keep(); null when out of memory.
  char *room(size_t n) {
    if (blocks_.empty() || used_ + n > kBlock) {
      uint8_t *block = maps_.map(std::max(kBlock, n));
      if (!block) return nullptr;
      blocks_.push_back(block);
      used_ = 0;
    }
    return reinterpret_cast<char *>(blocks_.back() + used_);
  }
  // The n bytes last written at room() as a line. One equal to a line kept
  // lately is not kept again: lines without their addresses mostly repeat,
  // and each page of them first touched cost more than the lookup.
  void keep(size_t n, Ref &r) {
    const uint8_t *line = blocks_.back() + used_;
    Ref &seen = recent_[hash(line, n) >> (64 - kRecentBits)];
    if (seen.length == n && !memcmp(blocks_[seen.block] + seen.at, line, n)) {
      r = seen;
      return;
    }
    r = {blocks_.size() - 1, used_, n};
    seen = r;
    used_ += n;
  }
  void write(const Ref &r, FILE *out) const { fwrite_unlocked(blocks_[r.block] + r.at, 1, r.length, out); }

 private:
  // A line starts within a block: room() is never asked for more.
  static constexpr size_t kBlock = size_t{256} << 10;
  static_assert(kBlock <= size_t{1} << 22);
  static constexpr unsigned kRecentBits = 12;
  static uint64_t hash(const uint8_t *p, size_t n) {
    uint64_t h = n;
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      memcpy(&w, p, 8);
      h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; i++) w |= uint64_t{p[i]} << (8 * i);
    return (h ^ w) * 0x9e3779b97f4a7c15ull;
  }
  Mappings maps_;
  std::vector<uint8_t *> blocks_;
  size_t used_ = 0;
  // By hash, the last line kept; of length 0 when none.
  std::vector<Ref> recent_ = std::vector<Ref>(size_t{1} << kRecentBits);
};

// Records of flows the library is not finished with but that sit idle,
// packed: such a flow is kept to the end of the file, and most of a record is
// zeros. A packed record is a bitmap of its non-zero words followed by those
// words; it unpacks to the same bytes at another address, as nothing in a
// record points into the record itself. Its library data stays where it is.
class ParkedFlows {
 public:
  explicit ParkedFlows(size_t record)
      : words_(record / 8), map_words_((words_ + 63) / 64), packing_(map_words_ + words_) {}
  // False when out of memory.
  bool park(const void *record, LineStore::Ref &where) {
    const auto *w = static_cast<const uint64_t *>(record);
    uint64_t *map = packing_.data(), *out = map + map_words_;
    // The map first, then only the words it marks: most are zeros.
    for (size_t k = 0; k < map_words_; k++) {
      const uint64_t *from = w + k * 64;
      const size_t n = std::min<size_t>(64, words_ - k * 64);
      uint64_t bits = 0;
      size_t i = 0;
      // A cache line at a time: most lines of an idle record are all zeros.
      for (; i + 8 <= n; i += 8) {
        if ((from[i] | from[i + 1] | from[i + 2] | from[i + 3] | from[i + 4] | from[i + 5] | from[i + 6] |
             from[i + 7]) == 0)
          continue;
        for (size_t j = i; j < i + 8; j++) bits |= uint64_t{from[j] != 0} << j;
      }
      for (; i < n; i++) bits |= uint64_t{from[i] != 0} << i;
      map[k] = bits;
      for (; bits; bits &= bits - 1) *out++ = from[__builtin_ctzll(bits)];
    }
    const size_t bytes = static_cast<size_t>(out - map) * 8;
    uint64_t *to = take(bytes, where);
    if (!to) return false;
    memcpy(to, map, bytes);
    return true;
  }
  // Into a zeroed record; the packed copy's room is taken again later.
  void unpark(const LineStore::Ref &where, void *record) {
    const uint64_t *map = reinterpret_cast<const uint64_t *>(blocks_[where.block] + where.at);
    const uint64_t *in = map + map_words_;
    auto *w = static_cast<uint64_t *>(record);
    for (size_t k = 0; k < map_words_; k++)
      for (uint64_t bits = map[k]; bits; bits &= bits - 1) w[k * 64 + __builtin_ctzll(bits)] = *in++;
    // Freed room keeps the chain of its size's free room: lists of their
    // own grew onto fresh pages.
    LineStore::Ref &head = free_[where.length / kUnit];
    memcpy(blocks_[where.block] + where.at, &head, sizeof(head));
    head = where;
  }

 private:
  static constexpr size_t kBlock = size_t{256} << 10, kUnit = 64;
  // Room for bytes, in steps of kUnit so that freed room fits again.
  uint64_t *take(size_t bytes, LineStore::Ref &where) {
    const size_t room = (bytes + kUnit - 1) / kUnit * kUnit;
    if (free_.size() <= room / kUnit) free_.resize(room / kUnit + 1);
    LineStore::Ref &head = free_[room / kUnit];
    if (head.length) {
      where = head;
      memcpy(&head, blocks_[where.block] + where.at, sizeof(head));
    } else {
      if (blocks_.empty() || used_ + room > kBlock) {
        uint8_t *block = maps_.map(kBlock);
        if (!block) return nullptr;
        blocks_.push_back(block);
        used_ = 0;
      }
      where = {blocks_.size() - 1, used_, room};
      used_ += room;
    }
    return reinterpret_cast<uint64_t *>(blocks_[where.block] + where.at);
  }
  size_t words_, map_words_;
  std::vector<uint64_t> packing_;  // one record packed, before its room is known
  Mappings maps_;
  std::vector<uint8_t *> blocks_;
  size_t used_ = 0;
  std::vector<LineStore::Ref> free_;  // by size, the last room freed; of length 0 when none
};

// A flow is live while the library may still change its record; once the
// library is finished with it (later packets leave the record as it is), its
// line is written and the record goes back to the arena.
struct Flow {
  lumo_flow_struct *state = nullptr;  // null before its first packet, while parked and once retired
  LineStore::Ref line;  // once retired; while parked, where its packed record lies
  // The key as FlowList keeps it.
  uint64_t a = 0, b = 0, meta = 0;
  uint32_t tick = 0;        // when it last had a packet, for parking; once one way, its OneWay
  bool retired = false;
  bool one_way = false;  // retired with risk 46: a reply swaps in its other line
  bool parked = false;
  // Once retired, the key's side that is the client (1 a, 2 b): its line
  // leaves out the addresses and ports, written from the key at output.
  // 0 when the line holds them.
  uint8_t client = 0;
};
static_assert(sizeof(Flow) == 48);

// A flow retired with no reply yet (risk 46): the library would clear the
// risk at the first packet from the silent side, so that side and the line
// without the risk are kept instead of the whole record.
struct OneWay {
  LineStore::Ref answered;
  uint8_t silent = 0;  // bit n: direction n has sent nothing; 4: sides told by the server's address
  uint8_t server[16] = {};
};

uint32_t read32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The library's direction bit of a packet: by ports where they differ, else
// by IPv4 address order; 1 for IPv6 without distinct ports.
uint8_t direction(const uint8_t *ip, const Transport &t) {
  uint8_t d = (ip[0] >> 4) == 4 ? (read32(ip + 12) < read32(ip + 16) ? 1 : 0) : 1;
  if (t.proto == 6 || t.proto == 17) {
    uint16_t sport = static_cast<uint16_t>(t.header[0] << 8 | t.header[1]);
    uint16_t dport = static_cast<uint16_t>(t.header[2] << 8 | t.header[3]);
    if (sport != dport) d = sport < dport ? 1 : 0;
  }
  return d;
}

OneWay one_way(const lumo_flow_struct *f) {
  OneWay w;
  if ((f->flow_flags & LUMO_FLOW_IPV6) && f->client_port == f->server_port) {
    w.silent = 4;
    memcpy(w.server, f->server_address, sizeof(w.server));
  } else {
    w.silent = static_cast<uint8_t>((f->all_packets_by_direction[0] == 0 ? 1 : 0) |
                                    (f->all_packets_by_direction[1] == 0 ? 2 : 0));
  }
  return w;
}

bool answers(const OneWay &w, const uint8_t *ip, const Transport &t) {
  if (w.silent == 4) return (ip[0] >> 4) == 6 && !memcmp(ip + 8, w.server, sizeof(w.server));
  return w.silent & (1 << direction(ip, t));
}

// Records in the order added, in blocks that never move: a growing vector
// copied every record again at each doubling, onto memory touched for the
// first time.
template <typename T>
class Blocks {
 public:
  size_t size() const { return size_; }
  T &operator[](size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
  const T &operator[](size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
  // False when out of memory.
  bool push_back(const T &v) {
    if (size_ % kPerBlock == 0) {
      uint8_t *block = maps_.map(kBytes);
      if (!block) return false;
      blocks_.push_back(reinterpret_cast<T *>(block));
    }
    new (&blocks_[size_ / kPerBlock][size_ % kPerBlock]) T(v);
    size_++;
    return true;
  }

 private:
  static constexpr size_t kBytes = size_t{256} << 10, kPerBlock = kBytes / sizeof(T);
  Mappings maps_;
  std::vector<T *> blocks_;
  size_t size_ = 0;
};

// Flows in first-seen order. An IPv4 key, the most of them, is kept in its
// flow (its other words are zeros); an IPv6 key beside the flows, the flow
// holding where.
class FlowList {
 public:
  size_t size() const { return flows_.size(); }
  Flow &operator[](size_t i) { return flows_[i]; }
  const Flow &operator[](size_t i) const { return flows_[i]; }
  // False when out of memory.
  bool add(const FlowKey &k) {
    Flow f;
    f.meta = k.meta;
    if (v6(k)) {
      f.a = v6_.size();
      if (!v6_.push_back(k)) return false;
    } else {
      f.a = k.ax, f.b = k.bx;
    }
    return flows_.push_back(f);
  }
  bool same(const Flow &f, const FlowKey &k) const {
    if (f.meta != k.meta) return false;
    return v6(k) ? v6_[f.a] == k : f.a == k.ax && f.b == k.bx;
  }
  FlowKey key(const Flow &f) const {
    if (v6_meta(f.meta)) return v6_[f.a];
    FlowKey k;
    k.ax = f.a, k.bx = f.b, k.meta = f.meta;
    return k;
  }

 private:
  static bool v6_meta(uint64_t meta) { return ((meta >> 8) & 0xff) >= 16; }
  static bool v6(const FlowKey &k) { return v6_meta(k.meta); }
  Blocks<Flow> flows_;
  Blocks<FlowKey> v6_;
};

// Open addressing from the key's hash to the flow's index; the flows keep
// their first-seen order for the output. A slot holds the hash beside the
// index: a probe or a growth that read the flow's key instead missed the
// cache once per flow. A zero slot is empty, so a table is ready as the
// system maps it: filling each new one took longer than the probes.
class FlowIndex {
 public:
  FlowIndex() = default;
  FlowIndex(const FlowIndex &) = delete;
  FlowIndex &operator=(const FlowIndex &) = delete;
  ~FlowIndex() {
    if (slots_) munmap(slots_, size_ * sizeof(uint64_t));
  }
  // The index stored for key, or the one given when the key is new; false
  // when out of memory.
  bool find_or_add(const FlowKey &key, uint32_t fresh, const FlowList &flows, uint32_t &at, bool &added) {
    // Up to three quarters full: probes stay within a cache line or two.
    if ((count_ + 1) * 4 > size_ * 3 && !grow()) return false;
    const size_t mask = size_ - 1;
    const uint32_t hash = static_cast<uint32_t>(hash_key(key));
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      uint64_t v = slots_[i];
      if (v == 0) {
        slots_[i] = uint64_t{hash} << 32 | (uint64_t{fresh} + 1);
        count_++;
        added = true;
        at = fresh;
        return true;
      }
      if (v >> 32 == hash && flows.same(flows[static_cast<uint32_t>(v) - 1], key)) {
        added = false;
        at = static_cast<uint32_t>(v) - 1;
        return true;
      }
    }
  }

 private:
  bool grow() {
    // The first table fills one huge page.
    const size_t size = size_ ? size_ * 2 : size_t{1} << 18;
    void *p = map_huge(size * sizeof(uint64_t));
    if (!p) return false;
    auto *slots = static_cast<uint64_t *>(p);
    const size_t mask = size - 1;
    for (size_t n = 0; n < size_; n++) {
      uint64_t v = slots_[n];
      if (v == 0) continue;
      size_t i = (v >> 32) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = v;
    }
    if (slots_) munmap(slots_, size_ * sizeof(uint64_t));
    slots_ = slots;
    size_ = size;
    return true;
  }
  uint64_t *slots_ = nullptr;
  size_t size_ = 0, count_ = 0;
};

// The address as text at buf, not terminated; returns its end.
char *address_text(bool v6, const uint8_t *addr, char *buf) {
  if (v6) {
    if (!inet_ntop(AF_INET6, addr, buf, INET6_ADDRSTRLEN)) strcpy(buf, "?");
    return buf + strlen(buf);
  }
  // inet_ntop formats IPv4 through printf, a cost seen on every flow's line.
  char *p = buf;
  for (int i = 0; i < 4; i++) {
    if (i) *p++ = '.';
    p = std::to_chars(p, buf + INET6_ADDRSTRLEN, addr[i]).ptr;
  }
  return p;
}

// One side of a key: its address in network order and its port.
void key_side(const FlowKey &k, bool b, uint8_t addr[16], uint16_t &port) {
  const uint64_t x = b ? k.bx : k.ax;
  if (((k.meta >> 8) & 0xff) >= 16) {
    const uint64_t y = b ? k.by : k.ay;
    const uint64_t hi = __builtin_bswap64(x), lo = __builtin_bswap64(y);
    memcpy(addr, &hi, 8);
    memcpy(addr + 8, &lo, 8);
    port = static_cast<uint16_t>(k.meta >> (b ? 32 : 16));
  } else {
    const uint32_t a = __builtin_bswap32(static_cast<uint32_t>(x >> 32));
    memcpy(addr, &a, 4);
    port = static_cast<uint16_t>(x >> 16);
  }
}

// Which side of the flow's key the record holds as the client, 1 for a and
// 2 for b, when its protocol, addresses and ports are the key's; else 0. A
// line then need not keep the text of what the key keeps anyway.
uint8_t client_side(const lumo_flow_struct *s, const FlowKey &k) {
  const bool v6 = ((k.meta >> 8) & 0xff) >= 16;
  if (s->l4_protocol != (k.meta & 0xff) || v6 != !!(s->flow_flags & LUMO_FLOW_IPV6)) return 0;
  const size_t n = v6 ? 16 : 4;
  uint8_t a[16], b[16];
  uint16_t pa, pb;
  key_side(k, false, a, pa);
  key_side(k, true, b, pb);
  const uint16_t client = ntohs(s->client_port), server = ntohs(s->server_port);
  auto is = [&](const uint8_t *c, uint16_t pc, const uint8_t *d, uint16_t pd) {
    return !memcmp(s->client_address, c, n) && client == pc && !memcmp(s->server_address, d, n) && server == pd;
  };
  if (is(a, pa, b, pb)) return 1;
  if (is(b, pb, a, pa)) return 2;
  return 0;
}

// The protocol, client and server fields that start a line, each followed
// by a tab; returns their end. Room for 128 bytes at p.
char *address_fields(char *p, unsigned proto, bool v6, const uint8_t *client, uint16_t client_port,
                     const uint8_t *server, uint16_t server_port) {
  p = std::to_chars(p, p + 4, proto).ptr;
  *p++ = '\t';
  p = address_text(v6, client, p);
  *p++ = '\t';
  p = std::to_chars(p, p + 6, client_port).ptr;
  *p++ = '\t';
  p = address_text(v6, server, p);
  *p++ = '\t';
  p = std::to_chars(p, p + 6, server_port).ptr;
  *p++ = '\t';
  return p;
}

// The start of a line that text_line() left out, from the key; returns its
// end. buf holds at least 128 bytes.
char *address_part(const FlowKey &k, uint8_t client, char *buf) {
  uint8_t c[16], d[16];
  uint16_t pc, pd;
  key_side(k, client == 2, c, pc);
  key_side(k, client != 2, d, pd);
  return address_fields(buf, static_cast<unsigned>(k.meta & 0xff), ((k.meta >> 8) & 0xff) >= 16, c, pc, d, pd);
}

// One flow record, the client as source.
void serialize(lumo_detection_module *m, lumo_flow_struct *f, const lumo_proto_result &r, lumo_serializer *s) {
  const bool v6 = f->flow_flags & LUMO_FLOW_IPV6;
  uint32_t src4 = 0, dst4 = 0;
  memcpy(&src4, f->client_address, 4);
  memcpy(&dst4, f->server_address, 4);
  lumo_serialize_flow(m, f, v6 ? 6 : 4, f->l4_protocol, 0, src4, dst4, f->client_address, f->server_address,
                      f->client_port, f->server_port, r, s);
  // The stored host name, whatever the record's blocks leave out (a TLS SNI
  // is only there when it came from the certificate); not a CSV column.
  if (f->host_name && f->host_name[0] && lumo_serializer_get_format(s) != LUMO_FORMAT_CSV)
    lumo_serialize_string_string(s, "host_name", f->host_name);
  lumo_serialize_end_of_record(s);
}

// One flow as a tab-separated line, the client first, kept in lines; false
// when out of memory. Built by hand in place: printf was a tenth of a run's
// time, and a string per line copied every line twice.
// With addresses false the line starts at the protocol name (see
// client_side()).
bool text_line(lumo_detection_module *m, const lumo_flow_struct *s, const lumo_proto_result &r, bool addresses,
               LineStore &lines, LineStore::Ref &ref) {
  // The library's texts are cut at this size, the rest is short.
  constexpr unsigned kText = 2048;
  const char *confidence = lumo_confidence_get_name(s->confidence);
  if (!confidence) confidence = "?";
  const size_t confidence_len = strlen(confidence);
  char *const start = lines.room(2 * kText + 512 + confidence_len);
  if (!start) return false;
  char *p = start;
  auto number = [&p](uint32_t v) { p = std::to_chars(p, p + 16, v).ptr; };
  auto text = [&p](const char *t) {
    const size_t n = strlen(t);
    memcpy(p, t, n);
    p += n;
  };
  if (addresses)
    p = address_fields(p, s->l4_protocol, s->flow_flags & LUMO_FLOW_IPV6, s->client_address, ntohs(s->client_port),
                       s->server_address, ntohs(s->server_port));
  lumo_protocol2name(m, {r.master_protocol, r.app_protocol}, p, kText);
  p += strlen(p);
  *p++ = '\t';
  number(r.master_protocol);
  *p++ = '/';
  number(r.app_protocol);
  *p++ = '\t';
  memcpy(p, confidence, confidence_len);
  p += confidence_len;
  *p++ = '\t';
  char *const before = p;
  // The risk bits of the public record, lowest first: one library call a
  // risk id was seen on every line.
  for (uint64_t bits = s->risk & (~0ull >> (63 - LUMO_MAX_RISK_ID)); bits; bits &= bits - 1) {
    if (p != before) *p++ = ',';
    number(static_cast<uint32_t>(__builtin_ctzll(bits)));
  }
  if (p == before) *p++ = '-';
  *p++ = '\t';
  const char *messages = lumo_flow_risk_infos_text(s, p, kText, 0);
  if (messages == p)
    p += strlen(p);
  else
    text(messages ? messages : "-");
  *p++ = '\n';
  lines.keep(static_cast<size_t>(p - start), ref);
  return true;
}

int tlv2json() {
  std::string data;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), stdin)) > 0) data.append(chunk, n);
  lumo_deserializer d;
  if (lumo_init_deserializer(&d, reinterpret_cast<const uint8_t *>(data.data()), static_cast<uint32_t>(data.size())) != 0) {
    fprintf(stderr, "lumo_probe: standard input is not TLV\n");
    return 1;
  }
  lumo_serializer s;
  if (lumo_init_serializer(&s, LUMO_FORMAT_JSON) != 0) return 1;
  int rc = lumo_deserializer_clone_all(&d, &s);
  uint32_t len;
  const char *p = lumo_serializer_get_buffer(&s, &len);
  fwrite(p, 1, len, stdout);
  lumo_term_serializer(&s);
  if (rc != 0) fprintf(stderr, "lumo_probe: damaged TLV input\n");
  return rc == 0 ? 0 : 1;
}

struct Options {
  const char *rules = nullptr, *plugins = nullptr, *path = nullptr;
  std::vector<std::string> knobs;
  lumo_serialization_format format = LUMO_FORMAT_UNKNOWN;
};

// A module set up as asked, or null after saying why.
lumo_detection_module *module_for(const Options &o) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m) return nullptr;
  // A refused knob or rule file would classify with another setup than asked.
  auto fail = [m] {
    lumo_exit_detection_module(m);
    return nullptr;
  };
  for (const std::string &k : o.knobs) {
    std::string proto, param, value;
    size_t c1 = k.find(','), c2 = k.find(',', c1 == std::string::npos ? c1 : c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) {
      usage();
      return fail();
    }
    proto = k.substr(0, c1);
    param = k.substr(c1 + 1, c2 - c1 - 1);
    value = k.substr(c2 + 1);
    int rc = lumo_set_config(m, proto.empty() ? nullptr : proto.c_str(), param.c_str(), value.c_str());
    if (rc != 0) {
      fprintf(stderr, "lumo_probe: knob %s: %d\n", k.c_str(), rc);
      return fail();
    }
  }
  if (o.rules && lumo_load_protocols_file(m, o.rules) != 0) {
    fprintf(stderr, "lumo_probe: rules %s not loaded\n", o.rules);
    return fail();
  }
  if (o.plugins) fprintf(stderr, "plugins: %d\n", lumo_load_plugins(m, o.plugins));
  if (lumo_finalize_initialization(m) != 0) return fail();
  return m;
}

// Where the IP packet of a frame starts and how long it is, or false for a
// packet in no flow (counted in refused).
bool ip_packet(uint32_t linktype, const uint8_t *frame, size_t size, const uint8_t *&ip, uint16_t &len,
               Refused &refused) {
  long off = ip_offset(linktype, frame, size);
  if (off < 0) {
    refused.not_ip++;
    return false;
  }
  ip = frame + off;
  size_t left = size - static_cast<size_t>(off);
  // The key reads both addresses: an IP header cut short has none.
  if (left < 20 || ((ip[0] >> 4) == 6 && left < 40)) {
    refused.headers++;
    return false;
  }
  len = static_cast<uint16_t>(left > 65535 ? 65535 : left);
  return true;
}

// One classification of the file, read once. A flow the library is finished
// with has its line made at once and its record cleared and reused; a flow it
// is not finished with is given up at the end of the file, its record packed
// away meanwhile whenever it sits idle.
int run(const Options &o, PcapReader &pcap) {
  lumo_detection_module *m = module_for(o);
  if (!m) return 1;
  auto fail = [m](int rc) {
    lumo_exit_detection_module(m);
    return rc;
  };
  auto out_of_memory = [&fail](size_t flows) {
    fprintf(stderr, "lumo_probe: out of memory after %zu flows\n", flows);
    return fail(1);
  };

  FlowIndex index;
  FlowList flows;
  FlowArena arena(lumo_detection_get_sizeof_lumo_flow_struct());
  LineStore lines;
  // The records keep every flow's state to the end for the serializers,
  // which write the records of one run together.
  const bool retire = o.format == LUMO_FORMAT_UNKNOWN;
  // A plug-in may keep a record's address, which packing changes; runs
  // with rules keep every record to the end too, as they always did.
  const bool park = retire && !o.rules && !o.plugins;
  ParkedFlows parked(arena.record_size());
  // The flow of each of the last kIdle packets given to the library: a flow
  // whose latest packet leaves this window is packed away.
  static constexpr uint32_t kIdle = 4096;
  std::vector<uint32_t> recent(park ? kIdle : 0, UINT32_MAX);
  uint32_t tick = 0;
  // Never shrinks: a hash map of these cost a division and a node per
  // lookup.
  Blocks<OneWay> waiting;
  Refused refused;
  uint64_t packets = 0;
  uint32_t last = UINT32_MAX;
  const uint8_t *frame, *ip;
  size_t size;
  uint64_t time_ms;
  uint16_t len;
  uint32_t wire;
  // The flow of a packet the library can key and read.
  enum class Got { flow, none, full };
  auto flow_of = [&](Transport &t, Refused &r, uint32_t &at) {
    if (!ip_packet(pcap.linktype(), frame, size, ip, len, r) || !readable(m, ip, len, t, r)) return Got::none;
    FlowKey key = flow_key(ip, t);
    // Packets of one flow mostly come in runs: the last flow is checked
    // before the hash table.
    bool added = false;
    if (last < flows.size() && flows.same(flows[last], key))
      at = last;
    else if (!index.find_or_add(key, static_cast<uint32_t>(flows.size()), flows, at, added))
      return Got::full;
    last = at;
    return !added || flows.add(key) ? Got::flow : Got::full;
  };
  // A live flow's record, unpacked when it was parked; false when out of
  // memory.
  auto record = [&](Flow &f) {
    if (f.state) return true;
    if (!(f.state = arena.take())) return false;
    if (f.parked) {
      parked.unpark(f.line, f.state);
      f.parked = false;
    }
    return true;
  };
  // The flow's line as its record reads now, into ref.
  auto line = [&](Flow &f, LineStore::Ref &ref) {
    f.client = client_side(f.state, flows.key(f));
    return text_line(m, f.state, arena.result(f.state), !f.client, lines, ref);
  };
  auto retire_record = [&](Flow &f) {
    lumo_flow_release_data(f.state);
    arena.give_back(f.state);
    f.state = nullptr;
    f.retired = true;
  };
  auto keep_line = [&](Flow &f) {
    if (!line(f, f.line)) return false;
    retire_record(f);
    return true;
  };
  while (pcap.next(frame, size, time_ms, wire)) {
    packets++;
    // The flow that may be packed away a few packets on, fetched early.
    if (park) {
      const uint32_t idle = recent[(tick + 16) % kIdle];
      if (idle != UINT32_MAX) __builtin_prefetch(&flows[idle]);
      // And the record of the one packed a few packets on: read whole, it
      // has long left the cache.
      const uint32_t soon = recent[(tick + 4) % kIdle];
      if (soon != UINT32_MAX) {
        const Flow &g = flows[soon];
        if (g.state && g.tick == tick + 4 - kIdle)
          for (size_t b = 0; b < arena.record_size(); b += 64)
            __builtin_prefetch(reinterpret_cast<const uint8_t *>(g.state) + b);
      }
    }
    Transport t;
    uint32_t at;
    Got got = flow_of(t, refused, at);
    if (got == Got::full) return out_of_memory(flows.size());
    if (got == Got::none) continue;
    Flow &f = flows[at];
    if (f.retired) {
      // The library would leave it as it is but for a reply.
      if (f.one_way) {
        const OneWay &w = waiting[f.tick];
        if (answers(w, ip, t)) {
          f.line = w.answered;
          f.one_way = false;
        }
      }
      continue;
    }
    if (!record(f)) return out_of_memory(flows.size());
    // The IP packet's length on the wire: what the record's own lengths say
    // the capture cut, never what its IP header claims.
    const uint32_t wire_ip = wire > size ? wire - static_cast<uint32_t>(ip - frame) : len;
    arena.result(f.state) = lumo_detection_process_packet_wire(m, f.state, ip, len, wire_ip, time_ms, nullptr);
    if (retire && f.state->state == LUMO_FLOW_FINISHED) {
      if (lumo_flow_risk_is_set(f.state, 46)) {
        OneWay w = one_way(f.state);
        if (!line(f, f.line)) return out_of_memory(flows.size());
        lumo_unset_risk(m, f.state, 46);
        if (!line(f, w.answered)) return out_of_memory(flows.size());
        f.tick = static_cast<uint32_t>(waiting.size());
        if (!waiting.push_back(w)) return out_of_memory(flows.size());
        f.one_way = true;
        retire_record(f);
      } else if (!keep_line(f)) {
        return out_of_memory(flows.size());
      }
    } else if (park) {
      f.tick = tick;
      uint32_t &slot = recent[tick % kIdle];
      const uint32_t idle = slot;
      slot = at;
      tick++;
      // Its latest packet was kIdle packets ago: the record keeps its
      // library data, only its own bytes are packed.
      if (idle != UINT32_MAX) {
        Flow &g = flows[idle];
        if (g.state && g.tick == tick - 1 - kIdle) {
          if (!parked.park(g.state, g.line)) return out_of_memory(flows.size());
          arena.give_back(g.state);
          g.state = nullptr;
          g.parked = true;
        }
      }
    }
  }

  // One line per flow: fewer, larger writes, from one huge page rather than
  // 256 small ones first touched. Never unmapped: stdout is flushed at exit.
  static void *out_buffer = map_huge(size_t{2} << 20);
  if (out_buffer) setvbuf(stdout, static_cast<char *>(out_buffer), _IOFBF, size_t{1} << 20);
  lumo_serializer out;
  if (!retire && lumo_init_serializer(&out, o.format) != 0) return fail(1);
  for (size_t n = 0; n < flows.size(); n++) {
    Flow &f = flows[n];
    if (f.retired) continue;
    if (!record(f)) return out_of_memory(flows.size());
    if (f.state->state != LUMO_FLOW_FINISHED) arena.result(f.state) = lumo_detection_giveup(m, f.state);
    if (retire) {
      if (!keep_line(f)) return out_of_memory(flows.size());
      continue;
    }
    serialize(m, f.state, arena.result(f.state), &out);
    lumo_flow_release_data(f.state);
  }
  if (retire) {
    char head[128];
    for (size_t n = 0; n < flows.size(); n++) {
      const Flow &f = flows[n];
      if (f.client) fwrite_unlocked(head, 1, static_cast<size_t>(address_part(flows.key(f), f.client, head) - head), stdout);
      lines.write(f.line, stdout);
    }
  } else {
    uint32_t size = 0;
    if (o.format == LUMO_FORMAT_CSV) {
      const char *header = lumo_serializer_get_header(&out, &size);
      if (header && size) {
        fwrite(header, 1, size, stdout);
        if (header[size - 1] != '\n') fputc('\n', stdout);
      }
    }
    const char *buffer = lumo_serializer_get_buffer(&out, &size);
    if (buffer) fwrite(buffer, 1, size, stdout);
    lumo_term_serializer(&out);
  }
  lumo_exit_detection_module(m);
  // Flows that never reached the output are no result.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "lumo_probe: writing the flows: %s\n", strerror(errno));
    return 1;
  }
  if (refused.total())
    fprintf(stderr,
            "lumo_probe: %s: %llu of %llu packets in no flow (%llu not IP, %llu later IP fragments, %llu with an IP or "
            "transport header it cannot read)\n",
            o.path, static_cast<unsigned long long>(refused.total()), static_cast<unsigned long long>(packets),
            static_cast<unsigned long long>(refused.not_ip), static_cast<unsigned long long>(refused.fragments),
            static_cast<unsigned long long>(refused.headers));
  // The flows read so far are shown; the exit status says the file was cut.
  if (pcap.damaged()) {
    fprintf(stderr, "lumo_probe: %s: damaged or truncated record\n", o.path);
    return 1;
  }
  return 0;
}

int classify(int argc, char **argv) {
  Options o;
  int i = 2;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (!strcmp(argv[i], "--json") || !strcmp(argv[i], "--tlv") || !strcmp(argv[i], "--csv")) {
      o.format = argv[i][2] == 'j' ? LUMO_FORMAT_JSON : argv[i][2] == 't' ? LUMO_FORMAT_TLV : LUMO_FORMAT_CSV;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (!strcmp(argv[i], "-p"))
      o.rules = argv[++i];
    else if (!strcmp(argv[i], "-P"))
      o.plugins = argv[++i];
    else if (!strcmp(argv[i], "-k"))
      o.knobs.push_back(argv[++i]);
    else
      return usage();
  }
  if (i + 1 != argc) return usage();
  o.path = argv[i];
  PcapReader pcap;
  if (!pcap.open(o.path)) {
    fprintf(stderr, "lumo_probe: cannot read %s: %s\n", o.path, pcap.error());
    return 1;
  }
  if (!decodable(pcap.linktype())) {
    fprintf(stderr,
            "lumo_probe: %s: link type %u is not decoded (Ethernet, Linux cooked and raw IP are)\n",
            o.path, pcap.linktype());
    return 1;
  }
  // The library reads a directory as an empty rules file.
  struct stat st;
  if (o.rules && stat(o.rules, &st) == 0 && S_ISDIR(st.st_mode)) {
    fprintf(stderr, "lumo_probe: rules %s: %s\n", o.rules, strerror(EISDIR));
    return 1;
  }
  return run(o, pcap);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const char *cmd = argv[1];
  if (!strcmp(cmd, "-h") || !strcmp(cmd, "--help")) return usage(stdout, 0);
  if (!strcmp(cmd, "classify")) return classify(argc, argv);
  if (!strcmp(cmd, "tlv2json") && argc == 2) return tlv2json();

  if (!strcmp(cmd, "identity")) {
    printf("%s %u %s\n", lumo_revision(), lumo_get_api_version(), lumo_get_crypto_version());
    return 0;
  }
  if (!strcmp(cmd, "options")) {
    if (argc != 3) return usage();
    char *end;
    long option = strtol(argv[2], &end, 10);
    if (*end || end == argv[2]) return usage();
    lumo_generate_options(static_cast<int>(option), stdout);
    return 0;
  }

  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m || lumo_finalize_initialization(m) != 0) {
    fprintf(stderr, "lumo_probe: cannot create the detection module\n");
    lumo_exit_detection_module(m);
    return 1;
  }

  int rc = 0;
  uint32_t count = lumo_get_num_protocols(m);
  if (!strcmp(cmd, "protocols")) {
    for (uint32_t i = 0; i < count; i++) printf("%u %s\n", i, lumo_get_proto_by_id(m, i)->name);
  } else if (!strcmp(cmd, "table")) {
    // id name clear-text app flag4 custom category breed qoe tcp udp subprotocols
    for (uint32_t i = 0; i < count; i++) {
      const lumo_proto_entry *e = lumo_get_proto_by_id(m, i);
      printf("%u %s %d %d %d %d %u %u %u ", e->id, e->name, !!(e->flags & LUMO_PROTO_CLEAR_TEXT),
             !!(e->flags & LUMO_PROTO_APP), !!(e->flags & LUMO_PROTO_FLAG4),
             !!(e->flags & LUMO_PROTO_CUSTOM), e->category, e->breed, e->qoe_class);
      print_ranges(e->tcp);
      printf(" ");
      print_ranges(e->udp);
      printf(" ");
      for (uint32_t s = 0; s < e->subprotocol_count; s++) printf("%s%u", s ? "," : "", e->subprotocols[s]);
      printf(e->subprotocol_count ? "\n" : "-\n");
    }
  } else if (!strcmp(cmd, "categories")) {
    for (uint32_t c = 0; c < LUMO_NUM_CATEGORIES; c++) printf("%u %s\n", c, lumo_category_get_name(m, c));
  } else if (!strcmp(cmd, "dissectors")) {
    for (uint32_t i = 0; const lumo_dissector_entry *d = lumo_get_dissector(m, i); i++)
      printf("%u\t%s\t0x%x\t%u\n", d->dissector_idx, d->name, d->selection_bitmask, d->first_protocol_id);
  } else if (!strcmp(cmd, "dump")) {
    lumo_dump_protocols(m, stdout);
  } else if (!strcmp(cmd, "proto-by-name") && argc == 3) {
    printf("%u\n", lumo_get_proto_by_name(m, argv[2]));
  } else if (!strcmp(cmd, "pair-by-name") && argc == 3) {
    printf("%u\n", lumo_get_proto_pair_by_name(m, argv[2]));
  } else {
    rc = usage();
  }
  lumo_exit_detection_module(m);
  return rc;
}
