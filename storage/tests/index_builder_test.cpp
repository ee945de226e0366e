// Index builder: digests, bitmaps, capacity and the finished index image.
#include "pkz_file.h"
#include "pkz_index.h"
#include "pkz_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <snappy.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads bit n, least significant first within each byte: n = 0x1001 is byte 0x200, mask 0x02.
bool bit(const uint8_t *bitmap, uint32_t n) { return bitmap[n >> 3] & (1u << (n & 7)); }

// A frame with the given MACs' last two bytes; the builder reads only them.
Bytes frame(uint16_t dst_tail, uint16_t src_tail) {
  // 64 zero bytes. Bytes 4-5 and 10-11 are the last two bytes of the destination and source MACs,
  // high byte first.
  Bytes f(64, 0);
  f[4] = uint8_t(dst_tail >> 8), f[5] = uint8_t(dst_tail);
  f[10] = uint8_t(src_tail >> 8), f[11] = uint8_t(src_tail);
  return f;
}

// Fills one parsed layer with IPv4 addresses from dotted text and with ports in network order. The
// digest checks read them back with ntohl and ntohs.
void set_layer(parsed_layer &l, uint8_t ipv, uint8_t proto, const char *src, const char *dst,
               uint16_t sport, uint16_t dport) {
  l.ip_version = ipv;
  l.l4_protocol = proto;
  inet_pton(AF_INET, src, &l.ipv4_src);
  inet_pton(AF_INET, dst, &l.ipv4_dst);
  l.src_port = htons(sport);
  l.dst_port = htons(dport);
}

// The finished index, taken apart with Snappy directly.
struct Index {
  pkz_index_header h;
  Bytes bitmaps, digests;
};

// Splits the builder's output into a 72-byte header, the bitmap section and the digest section,
// and checks the total against the stored lengths. Each section is either Snappy-compressed or
// stored as is, and it must expand to its raw length. The digest section is decoded only when its
// raw length is nonzero, because an index of no packets ends after the bitmaps.
Index unpack(const pkz_index_builder &b) {
  uint64_t len = 0;
  const uint8_t *out = pkz_index_get_output(&b, &len);
  Index ix;
  EXPECT_GE(len, sizeof ix.h);
  std::memcpy(&ix.h, out, sizeof ix.h);
  EXPECT_EQ(len, 72u + ix.h.bitmap_stored_length + ix.h.digest_stored_length);
  auto section = [](const uint8_t *p, uint32_t codec, uint32_t stored, uint32_t raw) {
    std::string s;
    if (codec == PKZ_INDEX_CODEC_SNAPPY) {
      EXPECT_TRUE(snappy::Uncompress(reinterpret_cast<const char *>(p), stored, &s));
    } else {
      EXPECT_EQ(codec, PKZ_INDEX_CODEC_STORED);
      s.assign(reinterpret_cast<const char *>(p), stored);
    }
    EXPECT_EQ(s.size(), raw);
    return Bytes(s.begin(), s.end());
  };
  ix.bitmaps = section(out + 72, ix.h.bitmap_codec, ix.h.bitmap_stored_length, ix.h.bitmap_raw_length);
  if (ix.h.digest_raw_length)
    ix.digests = section(out + 72 + ix.h.bitmap_stored_length, ix.h.digest_codec,
                         ix.h.digest_stored_length, ix.h.digest_raw_length);
  return ix;
}

// init builds a layout and a builder that allocates its own memory (the nullptr). Each test's init
// must succeed before TearDown's free.
class Builder : public ::testing::Test {
 protected:
  pkz_index_layout layout;
  pkz_index_builder b;
  void init(uint32_t two_layer, uint32_t source, uint32_t options, uint64_t pcap_length = 1 << 20) {
    ASSERT_EQ(pkz_index_layout_init(&layout, two_layer, source, pcap_length, options), 0);
    ASSERT_EQ(pkz_index_builder_init(&b, &layout, nullptr, 0), 0);
  }
  void TearDown() override { pkz_index_builder_free(&b); }
};

// Digests start at 24 bytes and grow by 22 for a second layer, 8 for a timestamp and 3 for the
// extension: 24, 46, 32, 35, 57. Bitmaps are 155680 bytes, or 163872 with the extension's extra
// 8192. A pcap length of 24 + 58*1000 + 57 gives 1001 digests, matching floor((length - 24) / 58)
// + 1, and so does the later 24 + 58*2 giving 3.
TEST(IndexLayout, Sizes) {
  const struct {
    uint32_t two_layer, options, digest, bitmaps;
  } cases[] = {
      {0, 0, 24, 155680},
      {1, 0, 46, 155680},
      {0, PKZ_INDEX_OPT_TIMESTAMP, 32, 155680},
      {0, PKZ_INDEX_OPT_TIMESTAMP | PKZ_INDEX_OPT_EXTENSION, 35, 163872},
      {1, PKZ_INDEX_OPT_TIMESTAMP | PKZ_INDEX_OPT_EXTENSION, 57, 163872},
  };
  for (const auto &c : cases) {
    pkz_index_layout l;
    ASSERT_EQ(pkz_index_layout_init(&l, c.two_layer, c.two_layer, 24 + 58 * 1000 + 57, c.options), 0);
    EXPECT_EQ(l.digest_size, c.digest);
    EXPECT_EQ(l.bitmap_size, c.bitmaps);
    EXPECT_EQ(l.capacity, 1001u);
    EXPECT_EQ(l.digest_area, 1001u * c.digest);
    // Memory is a whole number of 4096-byte pages and holds at least twice the header, bitmaps and
    // digest area.
    EXPECT_EQ(l.memory_size % 4096, 0u);
    EXPECT_GE(l.memory_size, 2 * (l.digest_area + 72 + l.bitmap_size));
  }
  // The header's 32-bit digest section length bounds the capacity.
  pkz_index_layout l;
  // At this length, 24-byte digests would need more than UINT32_MAX bytes, yet init keeps the area
  // within 32 bits. Asking for UINT32_MAX / 24 + 1 = 178956971 digests, which is 4294967304 bytes,
  // fails with ERANGE.
  ASSERT_EQ(pkz_index_layout_init(&l, 0, 0, 0x3BFFFFFFFull, 0), 0);
  EXPECT_LE(l.digest_area, uint64_t(UINT32_MAX));
  EXPECT_EQ(pkz_index_layout_set_capacity(&l, uint64_t(UINT32_MAX) / 24 + 1), -1);
  EXPECT_EQ(errno, ERANGE);
}

// Kinds, fields and bitmap bits per packet shape, one layer of outer headers.
TEST_F(Builder, DigestAndBitmapsPerPacket) {
  // Outer headers only, with no timestamp and no extension, so each digest is 24 bytes.
  init(0, PKZ_LAYER_OUTER, 0);
  struct Case {
    const char *name;
    uint8_t ipv, proto;
    uint16_t sport, dport;
    uint8_t kind;
  } cases[] = {
      {"arp", 0, 0, 0, 0, PKZ_DIGEST_NO_IP},
      {"tcp 80", 4, 6, 40000, 80, PKZ_DIGEST_IPV4_L4},
      {"icmp", 4, 1, 0, 0, PKZ_DIGEST_IPV4_L4},
      {"ipv4 other", 4, 0, 0, 0, PKZ_DIGEST_IPV4},
      {"ipv6 udp", 6, 17, 5353, 53, PKZ_DIGEST_IPV6_L4},
      {"ipv6 other", 6, 0, 0, 0, PKZ_DIGEST_IPV6},
  };
  uint16_t n = 0;
  for (const Case &c : cases) {
    // Every packet carries the same VLANs and L7 ids, and only the IP version and L4 protocol
    // vary. Each packet has its own MAC tails and caplen 60 + n, so its digest and MAC bits map
    // back to its case.
    parsed_packet p = {};
    p.vlan_id = 0x123;
    p.qinq_vlan_id = 0xabc;
    p.l7_proto_1 = 7;
    p.l7_proto_2 = 0x1ff;
    if (c.ipv) set_layer(p.outer, c.ipv, c.proto, "10.1.2.3", "192.168.7.9", c.sport, c.dport);
    Bytes f = frame(0x1000 + n, 0x2000 + n);
    ASSERT_EQ(pkz_index_add_packet(&b, f.data(), uint16_t(60 + n), &p, 1, 2, 0, 0), 0);
    n++;
  }
  EXPECT_EQ(pkz_index_packet_count(&b), 6u);
  ASSERT_EQ(pkz_index_finalize(&b, 6, 1 << 20, 100, 5, 200, 6, 0) > 0, true);
  Index ix = unpack(b);
  EXPECT_EQ(ix.h.magic, PKZ_INDEX_MAGIC);
  EXPECT_EQ(ix.h.version, 7u);
  EXPECT_EQ(ix.h.content_flags, 0x4fu);
  EXPECT_EQ(ix.h.packet_count, 6u);
  EXPECT_EQ(ix.h.pcap_length, 1u << 20);
  EXPECT_EQ(ix.h.first_sec, 100u);
  EXPECT_EQ(ix.h.last_usec, 6u);
  ASSERT_EQ(ix.digests.size(), 6u * 24);
  for (size_t i = 0; i < 6; i++) {
    SCOPED_TRACE(cases[i].name);
    pkz_digest d;
    std::memcpy(&d, ix.digests.data() + 24 * i, 24);
    EXPECT_EQ(d.caplen, 60 + i);
    EXPECT_EQ(d.layer.kind, cases[i].kind);
    EXPECT_EQ(d.layer.zero, 0);
    // Three VLAN bytes pack two 12-bit ids, with the outer one in the low 12 bits: 0x123 | 0xabc
    // << 12 = 0xabc123.
    const uint32_t vlans = d.layer.vlan[0] | d.layer.vlan[1] << 8 | d.layer.vlan[2] << 16;
    EXPECT_EQ(vlans, 0x123u | 0xabcu << 12);
    EXPECT_EQ(d.layer.l7_proto_1, 7);
    EXPECT_EQ(d.layer.l7_proto_2, 0x1ff);
    EXPECT_EQ(d.layer.l4_protocol, cases[i].proto);
    EXPECT_EQ(ntohs(d.layer.src_port), cases[i].sport);
    EXPECT_EQ(ntohs(d.layer.dst_port), cases[i].dport);
    if (cases[i].ipv) {
      EXPECT_EQ(ntohl(d.layer.src_addr), 0x0a010203u);
      EXPECT_EQ(ntohl(d.layer.dst_addr), 0xc0a80709u);
    } else {
      // A packet without IP leaves the address fields zero.
      EXPECT_EQ(d.layer.src_addr, 0u);
    }
    EXPECT_TRUE(bit(ix.bitmaps.data(), 0x1000 + uint32_t(i)));           // dst MAC
    EXPECT_TRUE(bit(ix.bitmaps.data(), 0x2000 + uint32_t(i)));           // src MAC
  }
  // After the 8192-byte MAC map come ports (8192 bytes, one bit per 16-bit port), address map A
  // (8192 bytes), address map B (131072 bytes, 2^20 bits) and a 32-byte L7 map that ends at byte
  // 155680.
  const uint8_t *ports = ix.bitmaps.data() + 8192, *a = ports + 8192, *bb = a + 8192, *l7 = bb + 131072;
  // Ports only from protocols that have them: ICMP leaves port 0 clear.
  for (uint32_t p : {80u, 40000u, 5353u, 53u}) EXPECT_TRUE(bit(ports, p)) << p;
  EXPECT_FALSE(bit(ports, 0));
  size_t port_bits = 0;
  for (uint32_t i = 0; i < 65536; i++) port_bits += bit(ports, i);
  EXPECT_EQ(port_bits, 4u);
  // 10.1.2.3: bits 8-23 in A, bits 0-19 in B.
  EXPECT_TRUE(bit(a, 0x0102));
  EXPECT_TRUE(bit(bb, 0x10203));
  EXPECT_TRUE(bit(a, 0xa807));
  EXPECT_TRUE(bit(bb, 0x80709));
  // l7_proto_2 of 0x1ff sets bit 0xff, its low byte, in the 256-bit L7 map.
  EXPECT_TRUE(bit(l7, 0xff));
}

// Inner headers: as the only layer (a packet without tunnel gets kind 0),
// and as a second layer after the outer one.
TEST_F(Builder, TunnelLayers) {
  // gtp has outer and inner headers, while plain has only outer ones, so inner-only indexing finds
  // no layer for plain.
  parsed_packet gtp = {};
  set_layer(gtp.outer, 4, 17, "172.16.0.1", "172.16.0.2", 2152, 2152);
  set_layer(gtp.inner, 4, 17, "10.9.8.7", "10.6.5.4", 1111, 2222);
  parsed_packet plain = {};
  set_layer(plain.outer, 4, 6, "172.16.0.1", "172.16.0.2", 3333, 443);
  Bytes f = frame(1, 2);

  init(0, PKZ_LAYER_INNER, 0);
  ASSERT_EQ(pkz_index_add_packet(&b, f.data(), 100, &gtp, 0, 0, 0, 0), 0);
  ASSERT_EQ(pkz_index_add_packet(&b, f.data(), 100, &plain, 0, 0, 0, 0), 0);
  pkz_index_finalize(&b, 2, 1000, 0, 0, 0, 0, 0);
  Index ix = unpack(b);
  EXPECT_EQ(ix.h.two_layer, 0u);
  pkz_digest d;
  std::memcpy(&d, ix.digests.data(), 24);
  EXPECT_EQ(d.layer.kind, PKZ_DIGEST_IPV4_L4);
  EXPECT_EQ(ntohl(d.layer.src_addr), 0x0a090807u);
  EXPECT_EQ(ntohs(d.layer.dst_port), 2222);
  std::memcpy(&d, ix.digests.data() + 24, 24);
  EXPECT_EQ(d.layer.kind, PKZ_DIGEST_NO_IP);
  const uint8_t *ports = ix.bitmaps.data() + 8192;
  EXPECT_FALSE(bit(ports, 2152));  // the outer layer is not indexed
  EXPECT_FALSE(bit(ports, 443));
  pkz_index_builder_free(&b);

  // Two layers: the second starts at byte 24 of the 46-byte digest and holds the inner headers
  // without VLAN bytes. The port map now gets the ports of both layers.
  init(1, PKZ_LAYER_BOTH, 0);
  gtp.l7_proto_2 = 5;
  ASSERT_EQ(pkz_index_add_packet(&b, f.data(), 100, &gtp, 0, 0, 0, 0), 0);
  pkz_index_finalize(&b, 1, 1000, 0, 0, 0, 0, 0);
  ix = unpack(b);
  EXPECT_EQ(ix.h.two_layer, 1u);
  ASSERT_EQ(ix.digests.size(), 46u);
  pkz_digest_layer second;
  std::memcpy(&second, ix.digests.data() + 24, sizeof second);
  EXPECT_EQ(second.kind, PKZ_DIGEST_IPV4_L4);
  EXPECT_EQ(second.l4_protocol, 17);
  EXPECT_EQ(ntohs(second.src_port), 1111);
  EXPECT_EQ(ntohl(second.dst_addr), 0x0a060504u);
  EXPECT_EQ(second.l7_proto_2, 5);
  EXPECT_EQ(second.vlan[0] | second.vlan[1] | second.vlan[2] | second.zero, 0);
  ports = ix.bitmaps.data() + 8192;
  EXPECT_TRUE(bit(ports, 2152));
  EXPECT_TRUE(bit(ports, 2222));
}

// The timestamp sits at bytes 24-31, seconds first. The 16-bit extension value follows low byte
// first at 32-33, with its extra byte at 34. The extension map after byte 155680 is indexed by low
// byte * 256 + extra byte, so 0x05 * 256 + 7 = 1287.
TEST_F(Builder, TimestampAndExtensionPlacement) {
  init(0, PKZ_LAYER_OUTER, PKZ_INDEX_OPT_TIMESTAMP | PKZ_INDEX_OPT_EXTENSION);
  parsed_packet p = {};
  Bytes f = frame(1, 2);
  ASSERT_EQ(pkz_index_add_packet(&b, f.data(), 64, &p, 0x11223344, 999999999, 0x0305, 7), 0);
  pkz_index_finalize(&b, 1, 1000, 0, 0, 0, 0, 1);
  Index ix = unpack(b);
  EXPECT_EQ(ix.h.content_flags, 0x1ffu);
  ASSERT_EQ(ix.digests.size(), 35u);
  uint32_t sec, frac;
  std::memcpy(&sec, &ix.digests[24], 4);
  std::memcpy(&frac, &ix.digests[28], 4);
  EXPECT_EQ(sec, 0x11223344u);
  EXPECT_EQ(frac, 999999999u);
  EXPECT_EQ(ix.digests[32], 0x05);
  EXPECT_EQ(ix.digests[33], 0x03);
  EXPECT_EQ(ix.digests[34], 7);
  ASSERT_EQ(ix.bitmaps.size(), 163872u);
  EXPECT_TRUE(bit(ix.bitmaps.data() + 155680, 0x05 * 256 + 7));
}

// An index of no packets ends after the bitmaps; reset forgets the last
// file's bits; a full builder refuses the next packet.
TEST_F(Builder, EmptyResetAndCapacity) {
  init(0, PKZ_LAYER_OUTER, 0, 24 + 58 * 2);  // room for 3 digests
  EXPECT_EQ(layout.capacity, 3u);
  testing::internal::CaptureStderr();
  // An empty finalize still writes the header and bitmaps, returns 0 and prints the message, with
  // all digest fields left zero.
  EXPECT_EQ(pkz_index_finalize(&b, 0, 24, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Index compression error, digest length is 0\n");
  Index ix = unpack(b);
  EXPECT_EQ(ix.h.digest_codec, 0u);
  EXPECT_EQ(ix.h.digest_raw_length, 0u);
  EXPECT_EQ(ix.h.digest_stored_length, 0u);

  parsed_packet p = {};
  set_layer(p.outer, 4, 6, "1.2.3.4", "5.6.7.8", 1, 2);
  Bytes f = frame(9, 9);
  for (int i = 0; i < 3; i++) ASSERT_EQ(pkz_index_add_packet(&b, f.data(), 64, &p, 0, 0, 0, 0), 0);
  // errno is cleared so that ENOSPC can only come from the refused fourth packet, which leaves the
  // count at 3.
  errno = 0;
  EXPECT_EQ(pkz_index_add_packet(&b, f.data(), 64, &p, 0, 0, 0, 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(pkz_index_packet_count(&b), 3u);

  pkz_index_builder_reset(&b);
  parsed_packet arp = {};
  ASSERT_EQ(pkz_index_add_packet(&b, f.data(), 42, &arp, 0, 0, 0, 0), 0);
  pkz_index_finalize(&b, 1, 24 + 58, 0, 0, 0, 0, 0);
  ix = unpack(b);
  ASSERT_EQ(ix.digests.size(), 24u);
  pkz_digest d;
  std::memcpy(&d, ix.digests.data(), 24);
  EXPECT_EQ(d.layer.kind, 0);
  EXPECT_EQ(d.layer.src_addr | d.layer.dst_addr | d.layer.src_port | d.layer.l4_protocol, 0u);
  EXPECT_FALSE(bit(ix.bitmaps.data() + 8192, 1));  // the port of the file before
  EXPECT_FALSE(bit(ix.bitmaps.data() + 16384, 0x0203));
}

// Caller-supplied memory is used as given and left to the caller.
TEST(IndexBuilderMemory, CallerMemory) {
  pkz_index_layout l;
  ASSERT_EQ(pkz_index_layout_init(&l, 0, 0, 1 << 16, 0), 0);
  void *m = mmap(nullptr, l.memory_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  // Filling the caller's memory with 0xff checks that init clears the bitmaps instead of relying
  // on zeroed memory.
  std::memset(m, 0xff, l.memory_size);
  pkz_index_builder b;
  ASSERT_EQ(pkz_index_builder_init(&b, &l, m, 0), 0);
  // owns_memory of 0 marks the memory as the caller's, and the output buffer lies within it.
  EXPECT_EQ(b.owns_memory, 0);
  EXPECT_GE(b.output, static_cast<uint8_t *>(m));
  EXPECT_LT(b.output, static_cast<uint8_t *>(m) + l.memory_size);
  parsed_packet p = {};
  Bytes f = frame(1, 2);
  ASSERT_EQ(pkz_index_add_packet(&b, f.data(), 64, &p, 0, 0, 0, 0), 0);
  pkz_index_finalize(&b, 1, 1 << 16, 0, 0, 0, 0, 0);
  Index ix = unpack(b);
  size_t set = 0;
  for (uint8_t c : ix.bitmaps) set += __builtin_popcount(c);
  EXPECT_EQ(set, 3u);  // two MAC bits and L7 id 0: the 0xff fill was cleared
  pkz_index_builder_free(&b);
  EXPECT_EQ(munmap(m, l.memory_size), 0);  // still the caller's mapping
}

}  // namespace
