// Index builder: bitmaps and per-packet digests of one stored file, and the
// finished index file image.
#include "pkz_file.h"
#include "pkz_hugepages.h"
#include "pkz_index.h"
#include "pkz_packet.h"
#include "pkz_packet_internal.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// One digest per 58 pcap bytes: the estimate the recorder's buffers follow.
constexpr uint64_t kBytesPerDigest = 58;

// Bit n lives in byte n >> 3 at bit position n & 7, lowest bit first: n = 0x1234 sets bit 4 of
// byte 0x246. Nothing checks n against the bitmap's size, so callers mask it first.
inline void set_bit(uint8_t *bitmap, uint32_t n) { bitmap[n >> 3] |= uint8_t(1u << (n & 7)); }

uint64_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  // A failed sysconf falls back to 4096-byte pages.
  return p > 0 ? uint64_t(p) : 4096;
}

// Sizes the digest area and the memory for layout->capacity digests.
void size_layout(pkz_index_layout *l) {
  const uint64_t page = page_size();
  l->digest_area = l->capacity * l->digest_size;
  // The extra page covers the gap between the end of the digest area and the page boundary where
  // builder_init places the output copy.
  const uint64_t raw = l->digest_area + l->header_size + l->bitmap_size + page;
  // Room for the raw index and, from the next page boundary, its output copy.
  l->memory_size = ((2 * raw - 1) / page) * page;
}

// Caps the digest count so that capacity * digest_size fits in 32 bits: with 24-byte digests the
// cap is 178956970.
uint64_t max_digests(uint32_t digest_size) { return UINT32_MAX / digest_size; }

// What one digest layer holds, gathered while its bitmap bits are set.
struct LayerFields {
  // Non-IP layers keep this kind with every other field zero.
  uint64_t kind = PKZ_DIGEST_NO_IP;
  uint64_t proto = 0;
  uint64_t ports = 0;  // src port bytes, then dst port bytes, as in the packet
  uint64_t src = 0;    // network order, as in the packet
  uint64_t dst = 0;
};

inline LayerFields add_layer(const pkz_index_builder *b, const parsed_layer &in) {
  LayerFields f;
  if (in.ip_version != 4 && in.ip_version != 6) return f;
  const uint32_t src = ntohl(in.ipv4_src), dst = ntohl(in.ipv4_dst);
  set_bit(b->bitmap_addr_a, (src >> 8) & 0xffff);
  set_bit(b->bitmap_addr_a, (dst >> 8) & 0xffff);
  set_bit(b->bitmap_addr_b, src & 0xfffff);
  set_bit(b->bitmap_addr_b, dst & 0xfffff);
  f.src = in.ipv4_src;
  f.dst = in.ipv4_dst;
  const bool v4 = in.ip_version == 4;
  // A zero protocol means the parser kept no L4 header. The digest then carries only addresses.
  if (in.l4_protocol != 0) {
    f.kind = v4 ? PKZ_DIGEST_IPV4_L4 : PKZ_DIGEST_IPV6_L4;
    f.proto = in.l4_protocol;
    // Ports stay in network order in the digest. The port bitmap below is indexed by host-order
    // port numbers.
    f.ports = uint64_t(in.src_port) | uint64_t(in.dst_port) << 16;
    // Only protocols with ports mark the port bitmap (ICMP carries zeros).
    if (in.l4_protocol == 6 || in.l4_protocol == 17 || in.l4_protocol == 132) {
      set_bit(b->bitmap_ports, ntohs(in.src_port));
      set_bit(b->bitmap_ports, ntohs(in.dst_port));
    }
  } else {
    f.kind = v4 ? PKZ_DIGEST_IPV4 : PKZ_DIGEST_IPV6;
  }
  return f;
}

// Copies in host byte order through memcpy, so d needs no alignment.
inline void store64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }

// Reads a big-endian 32-bit value at any alignment.
inline uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// "host" and "net" filters also select ARP and RARP frames by their sender
// and target addresses: those go into the address bitmaps too, so that a
// file holding only such frames of a host is not skipped for it.
void add_arp_addresses(const pkz_index_builder *b, const uint8_t *frame, uint32_t caplen) {
  pkz_internal::link_payload link;
  if (!pkz_internal::find_link_payload(frame, caplen, &link)) return;
  // 28 bytes is an ARP body for IPv4 over Ethernet. The sender protocol address is at offset 14
  // and the target at offset 24, both read below.
  if ((link.type != 0x0806 && link.type != 0x8035) || caplen - link.l3 < 28) return;
  for (uint32_t at : {link.l3 + 14, link.l3 + 24}) {
    const uint32_t a = be32(frame + at);
    set_bit(b->bitmap_addr_a, (a >> 8) & 0xffff);
    set_bit(b->bitmap_addr_b, a & 0xfffff);
  }
}

}  // namespace

extern "C" {

// Fails with EINVAL for a null layout, a two_layer other than 0 or 1, or an unknown layer source.
// Capacity follows the pcap length: 5800 bytes after the global header give 5800 / 58 + 1 = 101
// digests. The +1 leaves room for one digest even when the file holds only its header.
int pkz_index_layout_init(pkz_index_layout *l, uint32_t two_layer, uint32_t layer_source,
                          uint64_t pcap_length, uint32_t options) {
  if (!l || two_layer > 1 || layer_source > PKZ_LAYER_INNER) {
    errno = EINVAL;
    return -1;
  }
  std::memset(l, 0, sizeof *l);
  l->version = PKZ_INDEX_VERSION;
  l->two_layer = two_layer;
  l->layer_source = layer_source;
  l->header_size = PKZ_INDEX_HEADER_SIZE;
  l->timestamps = (options & PKZ_INDEX_OPT_TIMESTAMP) ? 1 : 0;
  l->extension = (options & PKZ_INDEX_OPT_EXTENSION) ? 1 : 0;
  l->bitmap_size = l->extension ? PKZ_BITMAP_SECTION_EXT_SIZE : PKZ_BITMAP_SECTION_SIZE;
  l->digest_size = (two_layer ? PKZ_DIGEST_SIZE_V7_TWO_LAYER : PKZ_DIGEST_SIZE_V7) +
                   (l->timestamps ? PKZ_DIGEST_TIMESTAMP_SIZE : 0) +
                   (l->extension ? PKZ_DIGEST_EXTENSION_SIZE : 0);
  uint64_t cap = (pcap_length > PCAP_GLOBAL_HEADER_SIZE ? pcap_length - PCAP_GLOBAL_HEADER_SIZE : 0) /
                     kBytesPerDigest + 1;
  // The header keeps the digest section length in 32 bits.
  if (cap > max_digests(l->digest_size)) cap = max_digests(l->digest_size);
  l->capacity = cap;
  size_layout(l);
  return 0;
}

// Needs a layout already set up by pkz_index_layout_init, since digest_size must be nonzero. It
// also recomputes memory_size. Builders copy the layout at init, so call this before
// pkz_index_builder_init.
int pkz_index_layout_set_capacity(pkz_index_layout *l, uint64_t digests) {
  if (!l || l->digest_size == 0) {
    errno = EINVAL;
    return -1;
  }
  if (digests > max_digests(l->digest_size)) {
    errno = ERANGE;
    return -1;
  }
  l->capacity = digests;
  size_layout(l);
  return 0;
}

// Caller-given memory must hold at least memory_size bytes; it is zeroed here but never locked or
// freed by the builder. Own memory is locked according to lock_required. With
// PKZ_INDEX_LOCK_ON_FAULT, a failed mlock2 is tolerated. With any other nonzero value, a failed
// mlock frees everything and returns -1 with that errno. With zero, a failed mlock just leaves the
// memory unlocked.
int pkz_index_builder_init(pkz_index_builder *b, const pkz_index_layout *l, void *memory,
                           int lock_required) {
  if (!b || !l || l->digest_size == 0 || l->memory_size == 0) {
    errno = EINVAL;
    return -1;
  }
  std::memset(b, 0, sizeof *b);
  b->layout = *l;
  if (memory) {
    b->memory = static_cast<uint8_t *>(memory);
    std::memset(b->memory, 0, l->memory_size);
  } else {
    // Anonymous memory comes zeroed; pages the index never reaches stay
    // unbacked unless locked. Large pages: far fewer faults when locking.
    void *m = large_page_alloc(l->memory_size);
    if (!m) return -1;
    b->memory = static_cast<uint8_t *>(m);
    b->owns_memory = 1;
    const bool on_fault = lock_required == PKZ_INDEX_LOCK_ON_FAULT;
    if ((on_fault ? mlock2(m, l->memory_size, MLOCK_ONFAULT) : mlock(m, l->memory_size)) == 0) {
      b->locked = 1;
    } else if (lock_required && !on_fault) {
      const int e = errno;
      std::fprintf(stderr, "Unable to lock memory [%s]\n", std::strerror(e));
      large_page_free(m, l->memory_size);
      std::memset(b, 0, sizeof *b);
      errno = e;
      return -1;
    }
  }
  // The bitmaps follow the header in this fixed order. Reset and finalize treat the bitmap_size
  // bytes from header_size as all of them.
  uint8_t *p = b->memory + l->header_size;
  b->bitmap_mac = p;
  p += PKZ_BITMAP_MAC_SIZE;
  b->bitmap_ports = p;
  p += PKZ_BITMAP_PORTS_SIZE;
  b->bitmap_addr_a = p;
  p += PKZ_BITMAP_ADDR_A_SIZE;
  b->bitmap_addr_b = p;
  p += PKZ_BITMAP_ADDR_B_SIZE;
  b->bitmap_l7 = p;
  p += PKZ_BITMAP_L7_SIZE;
  if (l->extension) {
    b->bitmap_ext = p;
    p += PKZ_BITMAP_EXT_SIZE;
  }
  b->digests = p;
  const uint64_t page = page_size();
  const uint64_t end = uint64_t(p - b->memory) + l->digest_area;
  // Output starts at the first page boundary at or after the end of the digest area: an end at
  // byte 10000 with 4096-byte pages puts it at 12288.
  b->output = b->memory + (end + page - 1) / page * page;
  return 0;
}

// Clears the bitmaps but not the digest area, which add_packet overwrites whole. Zeroing
// output_length makes get_output report nothing until the next finalize.
void pkz_index_builder_reset(pkz_index_builder *b) {
  std::memset(b->memory + b->layout.header_size, 0, b->layout.bitmap_size);
  b->digest_bytes = 0;
  b->output_length = 0;
}

// Fails with ENOSPC, writing nothing, once another digest would pass digest_area. The MAC bitmap
// is indexed by the last two bytes of the destination and source MACs: trailing bytes 0x12 0x34
// set bit 0x1234.
int pkz_index_add_packet(pkz_index_builder *b, const uint8_t *frame, uint16_t caplen,
                         const struct parsed_packet *pkt, uint32_t ts_sec, uint32_t ts_frac,
                         uint16_t device_id, uint8_t port) {
  const pkz_index_layout &l = b->layout;
  if (b->digest_bytes + l.digest_size > l.digest_area) {
    errno = ENOSPC;
    return -1;
  }
  if (caplen >= 6) set_bit(b->bitmap_mac, uint32_t(frame[4]) << 8 | frame[5]);
  if (caplen >= 12) set_bit(b->bitmap_mac, uint32_t(frame[10]) << 8 | frame[11]);

  // The digest is written whole, zeros included, in 64-bit little-endian
  // words laid out as pkz_digest (and pkz_digest_layer for the second
  // layer), so no byte of an earlier file's digest survives a reset.
  uint8_t *d = b->digests + b->digest_bytes;
  const LayerFields f = add_layer(b, l.layer_source == PKZ_LAYER_INNER ? pkt->inner : pkt->outer);
  // ARP and RARP addresses are looked for only when the outer layer is indexed and it is not IP.
  if (f.kind == PKZ_DIGEST_NO_IP && l.layer_source != PKZ_LAYER_INNER)
    add_arp_addresses(b, frame, caplen);
  const uint64_t vlans = (pkt->vlan_id & 0xfffu) | uint64_t(pkt->qinq_vlan_id & 0xfffu) << 12;
  const uint64_t l7 = uint64_t(pkt->l7_proto_1) | uint64_t(pkt->l7_proto_2) << 16;
  // Word 0 holds caplen in bits 0-15, kind in 16-31, protocol in 32-39, and two 12-bit VLAN ids in
  // 40-63. Word 1 holds the ports low and the source address high. Word 2 holds the destination
  // address low and both L7 protocols high.
  store64(d, uint64_t(caplen) | f.kind << 16 | f.proto << 32 | vlans << 40);
  store64(d + 8, f.ports | f.src << 32);
  store64(d + 16, f.dst | l7 << 32);
  uint32_t off = PKZ_DIGEST_SIZE_V7;
  if (l.two_layer) {
    const LayerFields g = add_layer(b, pkt->inner);
    // The second layer always comes from the inner header, whatever layer_source says. It packs
    // kind, protocol and source port, then destination port, source address and the low half of
    // the destination. The last six bytes hold the rest of the destination and the same L7 value
    // as the first layer.
    store64(d + 24, g.kind | g.proto << 16 | (g.ports & 0xffff) << 48);
    store64(d + 32, g.ports >> 16 | g.src << 16 | (g.dst & 0xffff) << 48);
    const uint64_t tail = g.dst >> 16 | l7 << 16;  // 6 bytes: 40-45
    std::memcpy(d + 40, &tail, 6);
    off = PKZ_DIGEST_SIZE_V7_TWO_LAYER;
  }
  // Only the low byte of l7_proto_2 is marked.
  set_bit(b->bitmap_l7, pkt->l7_proto_2 & 0xffu);
  if (l.timestamps) {
    // Seconds go in the low 32 bits and the fraction in the high 32.
    store64(d + off, uint64_t(ts_sec) | uint64_t(ts_frac) << 32);
    off += PKZ_DIGEST_TIMESTAMP_SIZE;
  }
  if (l.extension) {
    // The device id is stored in host order. The extension bitmap is indexed by the id's low byte
    // and the port: device 0x0105 on port 3 sets bit 0x0503.
    std::memcpy(d + off, &device_id, 2);
    d[off + 2] = port;
    set_bit(b->bitmap_ext, uint32_t(device_id & 0xffu) << 8 | port);
  }
  b->digest_bytes += l.digest_size;
  return 0;
}

uint64_t pkz_index_packet_count(const pkz_index_builder *b) {
  // Reports 0 for a builder zeroed by free.
  return b->layout.digest_size ? b->digest_bytes / b->layout.digest_size : 0;
}

// Builds header, bitmap section and digest section in the output area. packet_count and
// pcap_length are stored as the caller gives them, never checked against the digests. Returns the
// digest section's stored length: 0 when no digest was added.
int64_t pkz_index_finalize(pkz_index_builder *b, uint64_t packet_count, uint64_t pcap_length,
                           uint32_t first_sec, uint32_t first_usec, uint32_t last_sec,
                           uint32_t last_usec, int nanoseconds) {
  if (!b || !b->memory) {
    errno = EINVAL;
    return -1;
  }
  const pkz_index_layout &l = b->layout;
  pkz_index_header h = {};
  h.magic = PKZ_INDEX_MAGIC;
  h.version = l.version;
  h.two_layer = l.two_layer;
  h.pcap_length = pcap_length;
  h.packet_count = packet_count;
  h.first_sec = first_sec;
  h.first_usec = first_usec;
  h.last_sec = last_sec;
  h.last_usec = last_usec;
  h.content_flags = PKZ_INDEX_BASE_FLAGS;
  if (l.timestamps)
    h.content_flags |= PKZ_INDEX_HAS_TIMESTAMP | (nanoseconds ? PKZ_INDEX_TIMESTAMP_NS : 0);
  if (l.extension) h.content_flags |= PKZ_INDEX_HAS_EXTENSION | PKZ_INDEX_HAS_EXT_BITMAP;
  h.bitmap_raw_length = l.bitmap_size;

  // Each section is kept compressed only when Snappy shrinks it.
  uint8_t *out = b->output + PKZ_INDEX_HEADER_SIZE;
  const uint8_t *bitmaps = b->memory + l.header_size;
  // The bound is one byte less than the input, so a nonzero result is always a real saving; 0
  // means the section is stored as is.
  uint64_t n = pkz_snappy_compress_bounded(bitmaps, l.bitmap_size, out, l.bitmap_size - 1);
  if (n) {
    h.bitmap_codec = PKZ_INDEX_CODEC_SNAPPY;
  } else {
    std::memcpy(out, bitmaps, l.bitmap_size);
    h.bitmap_codec = PKZ_INDEX_CODEC_STORED;
    n = l.bitmap_size;
  }
  h.bitmap_stored_length = uint32_t(n);
  out += n;

  if (b->digest_bytes == 0) {
    // With no digests the lengths stay 0, and the output still holds the header and bitmaps.
    std::fputs("Index compression error, digest length is 0\n", stderr);
  } else {
    uint64_t m = pkz_snappy_compress_bounded(b->digests, b->digest_bytes, out, b->digest_bytes - 1);
    if (m) {
      h.digest_codec = PKZ_INDEX_CODEC_SNAPPY;
    } else {
      std::memcpy(out, b->digests, b->digest_bytes);
      h.digest_codec = PKZ_INDEX_CODEC_STORED;
      m = b->digest_bytes;
    }
    h.digest_stored_length = uint32_t(m);
    h.digest_raw_length = uint32_t(b->digest_bytes);
  }
  std::memcpy(b->output, &h, sizeof h);
  b->output_length = PKZ_INDEX_HEADER_SIZE + h.bitmap_stored_length + h.digest_stored_length;
  return h.digest_stored_length;
}

// The pointer is valid until the next reset, finalize or free. length is 0 before any finalize.
const uint8_t *pkz_index_get_output(const pkz_index_builder *b, uint64_t *length) {
  if (length) *length = b->output_length;
  return b->output;
}

// Only memory the builder allocated is unlocked and freed. Zeroing the struct makes a second free
// do nothing.
void pkz_index_builder_free(pkz_index_builder *b) {
  if (!b) return;
  if (b->owns_memory && b->memory) {
    if (b->locked) munlock(b->memory, b->layout.memory_size);
    large_page_free(b->memory, b->layout.memory_size);
  }
  std::memset(b, 0, sizeof *b);
}

}  // extern "C"
