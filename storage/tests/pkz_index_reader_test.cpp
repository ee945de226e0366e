// Index reader: filter classes, bitmap pre-checks, interval and header
// checks, digest decoding.

#include "pkz_extract_fixture.h"
#include "pkz_index_reader_internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

using namespace fixture;

namespace {

// With results 2 and 0, bits is 0 and 3 in every case below. With result 1, bits is 1 or 2. IPv6
// hosts count as class 1 because digests keep only four address bytes.
TEST(IndexClassify, ClassOfFilters) {
    struct {
        const char *expr;
        int result;
        uint32_t bits;
    } cases[] = {
        {"host 10.1.2.3", 2, 0},
        {"net 10.1.2.0/24", 2, 0},
        {"net 10.0.0.0/8", 1, 2},
        {"ether host 00:11:22:33:44:55", 1, 1},
        {"ether host 00:11:22:33:44:55 and vlan 10", 0, 3},
        {"port 80 or host 1.2.3.4", 2, 0},
        {"portrange 1-100", 1, 2},
        {"tcp port 80", 2, 0},
        {"port 80 or mpls 100", 0, 3},
        {"ip6 host fe80::1", 1, 1},  // digests keep the last four bytes
        {"ip6 net fe80::/64", 0, 3},
        {"device 3 and interface 1", 2, 0},
        {"tcp[13] = 2", 0, 3},
        {"not host 10.1.2.3 and vlan 5", 0, 3},  // tags: tcpdump on the stored packets
        {"vlan", 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expr);
        tressel_tree *t = tressel_parse(c.expr, nullptr);
        ASSERT_NE(t, nullptr);
        // The 99 sentinel shows the call writes bits in every case.
        uint32_t bits = 99;
        EXPECT_EQ(pkz_classify_filter(t, &bits), c.result);
        EXPECT_EQ(bits, c.bits);
        tressel_free(t);
    }
    // A null tree gives 2 and is fine with a null bits pointer.
    EXPECT_EQ(pkz_classify_filter(nullptr, nullptr), 2);
}

// Each test gets a fresh two-packet capture on disk, a checked file record and an index path
// ending in ".idx".
class IndexRead : public ::testing::Test {
protected:
    void SetUp() override {
        // 10.1.2.3 -> 10.9.9.9 UDP 1234 -> 53, and 11.1.7.5 -> 192.168.0.1 TCP 40000 -> 443.
        p_ = capture({ipv4_frame(0x0a010203, 0x0a090909, 1234, 53),
                      ipv4_frame(0x0b010705, 0xc0a80001, 40000, 443, 6)});
        path_ = dir_ / "file.pcap";
        store(path_, p_);
        ASSERT_EQ(pkz_file_set_path(&file_, path_.c_str()), 0);
        ASSERT_EQ(pkz_file_check(&file_), 0);
        ASSERT_EQ(pkz_index_set_path(&index_, (path_ + ".idx").c_str()), 0);
    }
    void TearDown() override { pkz_index_free(&index_); }

    // 0 when the index loads for the filter, else errno.
    int read_with(const char *expr, const hash_filter *h = nullptr, uint64_t b = 0, uint64_t e = 0,
                  int *oor = nullptr) {
        tressel_tree *t = expr ? tressel_parse(expr, nullptr) : nullptr;
        // The class goes into index_usable, which pkz_index_read sees through the tree.
        if (t) t->index_usable = pkz_classify_filter(t, nullptr);
        int out_of_range = 0;
        // errno is cleared before the read. A refusal that sets no errno, such as a bitmap
        // exclusion or an out-of-range interval, then shows as -1, apart from a real errno like
        // EINVAL.
        errno = 0;
        int rc = pkz_index_read(&index_, &file_, b, e, &out_of_range, t, h);
        int err = errno;
        tressel_free(t);
        if (oor) *oor = out_of_range;
        return rc == 0 ? 0 : (err ? err : -1);
    }

    TempDir dir_;
    Pcap p_;
    std::string path_;
    pkz_stored_file file_{};
    pkz_index index_{};
};

TEST_F(IndexRead, BitmapsExcludeFilesThatCannotMatch) {
    struct {
        const char *expr;
        int loads;  // 1 loads, 0 excluded by the bitmaps
    } cases[] = {
        {"host 10.1.2.3", 1},
        {"dst host 192.168.0.1", 1},
        {"host 10.1.2.4", 0},
        {"net 10.1.2.0/24", 1},
        // Only bits 8-23 are tested: 11.1.7.5 carries 1.7.
        {"net 10.1.7.0/24", 1},
        {"net 10.1.8.0/24", 0},
        {"port 443", 1},
        {"port 8080", 0},
        {"port 8080 or host 10.9.9.9", 1},
        {"port 8080 and host 10.9.9.9", 0},
        {"not host 10.1.2.4", 1},
        // Class 1: the bitmaps are not consulted.
        {"net 12.0.0.0/8", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expr);
        // The sentinel 7 checks that the read clears the out-of-range flag even when it refuses.
        int oor = 7;
        int rc = read_with(c.expr, nullptr, 0, 0, &oor);
        EXPECT_EQ(rc, c.loads ? 0 : -1);
        EXPECT_EQ(oor, 0);
        if (c.loads) {
            // Two packets, so two digests of digest_size bytes each.
            EXPECT_EQ(index_.digests_len, 2u * index_.digest_size);
            EXPECT_EQ(index_.header.packet_count, 2u);
        }
    }
}

TEST_F(IndexRead, HashFilterBitmapTest) {
    hash_filter *h = hash_filter_create();
    EXPECT_EQ(read_with(nullptr, h), -1) << "an empty filter passes nothing";
    // The addresses match packet 1, but port 80 is absent from the port bitmap, so the file is
    // excluded.
    hash_filter_add_tuple(h, 0x0a010203, 0x0a090909, 1234, 80, 17);
    EXPECT_EQ(read_with(nullptr, h), -1) << "port 80 is not in the file";
    // 53 and 1234 are both present, and this tuple is packet 1 read in its reply direction.
    hash_filter_add_tuple(h, 0x0a090909, 0x0a010203, 53, 1234, 17);
    EXPECT_EQ(read_with(nullptr, h), 0);
    hash_filter_free(h);
    h = hash_filter_create();
    hash_filter_add_host(h, 0xc0a80001);
    EXPECT_EQ(read_with(nullptr, h), 0);
    hash_filter_free(h);
}

TEST_F(IndexRead, IntervalAllowsOneSecondAfterTheLastPacket) {
    // Packets at T and T+1 (.000010).
    const uint64_t T = 1700000000ull * 1000000000ull, S = 1000000000ull;
    struct {
        uint64_t b, e;
        int out;
    } cases[] = {
        {T, T + S, 0},
        {T + S + S / 2, T + 10 * S, 0},  // last packet 0.5 s before begin: still read
        {T + 2 * S, T + 10 * S, 0},
        {T + 2 * S + 1, T + 10 * S, 1},
        {T - 10 * S, T - 1, 1},
        {T - 10 * S, T, 0},
        {0, T - 1, 0},  // one bound zero: no interval test
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.b);
        int oor = 0;
        int rc = read_with(nullptr, nullptr, c.b, c.e, &oor);
        EXPECT_EQ(oor, c.out);
        EXPECT_EQ(rc, c.out ? -1 : 0);
    }
}

// The cases write the magic at byte 0, the version at 4, the two-layer flag at 8, the digest codec
// at 12, the 8-byte pcap length at 16, the 8-byte packet count at 24, the digest stored length at
// 32 and the bitmap codec at 60. Each must give EINVAL and leave digests_len 0.
TEST_F(IndexRead, HeaderChecksRefuseWithoutAllocating) {
    std::vector<uint8_t> good = read_file(path_ + ".idx");
    auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    struct {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> hurt;
    } cases[] = {
        {"empty", [](auto &b) { b.clear(); }},
        {"bad magic", [&](auto &b) { put32(b, 0, 0x12345678); }},
        {"version 6", [&](auto &b) { put32(b, 4, 6); }},
        {"pcap length off by one", [&](auto &b) { uint64_t v; std::memcpy(&v, &b[16], 8); v++; std::memcpy(&b[16], &v, 8); }},
        {"packet count huge", [&](auto &b) { uint64_t v = 1ull << 40; std::memcpy(&b[24], &v, 8); }},
        {"digest stored length beyond file", [&](auto &b) { put32(b, 32, 0xfffffff0); }},
        {"two-layer flag 2", [&](auto &b) { put32(b, 8, 2); }},
        {"unknown bitmap codec", [&](auto &b) { put32(b, 60, 9); }},
        {"unknown digest codec", [&](auto &b) { put32(b, 12, 9); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good bytes, so only one field is wrong at a time.
        std::vector<uint8_t> bad = good;
        c.hurt(bad);
        write_file(path_ + ".idx", bad);
        EXPECT_EQ(read_with("host 10.1.2.3"), EINVAL);
        EXPECT_EQ(index_.digests_len, 0u);
    }
    unlink((path_ + ".idx").c_str());
    // With the index removed, the errno from the failed open is passed back.
    EXPECT_EQ(read_with("host 10.1.2.3"), ENOENT);
}

// Digest bytes written by hand for each layout, decoded into header records.
TEST(DigestDecode, LayoutsOfVersion7And5) {
    // Version 7, two layers, timestamp and extension: 46 + 8 + 3 bytes.
    uint8_t d7[57] = {};
    // The outer layer uses byte 2 for kind, 4 for protocol, 5 to 7 for two 12-bit VLANs, 8 to 11
    // for big-endian ports and 12 to 19 for addresses. The inner layer repeats this 22 bytes
    // later.
    d7[2] = PKZ_DIGEST_IPV4_L4;
    d7[4] = 6;
    // 100 | 200 << 12 is 0x0C8064, written low byte first as 0x64, 0x80, 0x0C.
    const uint32_t vlans = 100 | (200u << 12);
    d7[5] = uint8_t(vlans); d7[6] = uint8_t(vlans >> 8); d7[7] = uint8_t(vlans >> 16);
    d7[8] = 0x1f; d7[9] = 0x90;                       // 8080
    d7[10] = 0x00; d7[11] = 0x50;                     // 80
    const uint8_t src[4] = {10, 1, 2, 3}, dst[4] = {10, 9, 9, 9};
    std::memcpy(d7 + 12, src, 4);
    std::memcpy(d7 + 16, dst, 4);
    // These decode as master_l7_proto 7 and app_l7_proto 91.
    d7[20] = 7; d7[22] = 91;
    d7[24] = PKZ_DIGEST_IPV6_L4;
    d7[26] = 17;
    d7[30] = 0x00; d7[31] = 0x35;                     // 53
    std::memcpy(d7 + 34, dst, 4);
    std::memcpy(d7 + 38, src, 4);
    // Bytes 46 to 53 are the timestamp. The extension stores the device low byte first, then the
    // interface at byte 56.
    d7[54] = 0x34; d7[55] = 0x12; d7[56] = 9;         // device 0x1234, port 9
    const uint32_t flags = 0x4f | PKZ_INDEX_HAS_TIMESTAMP | PKZ_INDEX_HAS_EXTENSION;

    tressel_pkt_info info;
    ASSERT_EQ(pkz_digest_decode(&info, d7, 1, 7, flags), 0);
    EXPECT_EQ(info.device_id, 0x1234);
    EXPECT_EQ(info.interface_id, 9);
    EXPECT_EQ(info.vlan_id, 100);
    EXPECT_EQ(info.vlan_id_2, 200);
    EXPECT_EQ(info.master_l7_proto, 7);
    EXPECT_EQ(info.app_l7_proto, 91);
    EXPECT_EQ(info.outer.eth_type, 0x0800);
    EXPECT_EQ(info.outer.l4_proto, 6);
    EXPECT_EQ(ntohs(info.outer.src_port), 8080);
    EXPECT_EQ(ntohs(info.outer.dst_port), 80);
    EXPECT_EQ(std::memcmp(&info.outer.src_ip.v4, src, 4), 0);
    EXPECT_EQ(info.inner.eth_type, 0x86DD);
    EXPECT_EQ(info.inner.ip_version, 6);
    EXPECT_EQ(info.inner.l4_proto, 17);
    EXPECT_EQ(ntohs(info.inner.src_port), 53);
    // An IPv6 digest keeps the last four address bytes. They decode into bytes 12 to 15, and the
    // rest is zero.
    EXPECT_EQ(std::memcmp(info.inner.src_ip.v6 + 12, dst, 4), 0);
    EXPECT_EQ(info.inner.src_ip.v6[0], 0);

    // Version 5, one layer, extension without timestamp: 20 + 3 bytes.
    uint8_t d5[23] = {};
    d5[2] = PKZ_DIGEST_IPV4;
    d5[3] = 6;  // not used for kind 1
    // In version 5 the two VLANs are the single bytes 4 and 6.
    d5[4] = 42;
    d5[6] = 43;
    std::memcpy(d5 + 12, src, 4);
    // With no timestamp, the extension follows the 20 bytes directly: the device at 20 and the
    // interface at 22.
    d5[20] = 5; d5[22] = 3;
    ASSERT_EQ(pkz_digest_decode(&info, d5, 0, 5, 0x4f | PKZ_INDEX_HAS_EXTENSION), 0);
    EXPECT_EQ(info.vlan_id, 42);
    EXPECT_EQ(info.vlan_id_2, 43);
    EXPECT_EQ(info.device_id, 5);
    EXPECT_EQ(info.interface_id, 3);
    EXPECT_EQ(info.outer.eth_type, 0x0800);
    EXPECT_EQ(info.outer.l4_proto, 0);
    EXPECT_EQ(info.master_l7_proto, 0);

    // Matching: a bad kind is undecided, a bad two-layer flag an error.
    tressel_tree *t = tressel_parse("tcp port 80 and inner udp port 53", nullptr);
    ASSERT_NE(t, nullptr);
    tressel_set_inner_match(t, 1);
    // pkz_digest_match returns 1 for a match, 0 for none, 2 when the digest does not decode and -1
    // for a bad two-layer flag. A null tree matches everything.
    EXPECT_EQ(pkz_digest_match(t, d7, 1, 7, flags), 1);
    EXPECT_EQ(pkz_digest_match(t, d7, 0, 7, flags), 0) << "one layer: no inner UDP";
    EXPECT_EQ(pkz_digest_match(nullptr, d7, 1, 7, flags), 1);
    EXPECT_EQ(pkz_digest_match(t, d7, 2, 7, flags), -1);
    // Inner kind 5 does not decode.
    d7[24] = 5;
    EXPECT_EQ(pkz_digest_decode(&info, d7, 1, 7, flags), -1);
    EXPECT_EQ(pkz_digest_match(t, d7, 1, 7, flags), 2);
    // Without BPF to decide, a digest that does not decode says nothing of
    // its packet: never a match.
    EXPECT_EQ(pkz_digest_match_loose(t, d7, 1, 7, flags), -1);
    tressel_free(t);
}

// The compiled program must give pkz_digest_match's answer on every digest
// of every layout, including the undecided ones (no IP, no L4, port 0) and
// kinds that do not decode.
TEST(DigestProgram, AgreesWithDecodingMatcher) {
    const char *compiled[] = {
        "host 10.0.0.1",        "src host 10.0.0.1 and dst port 80", "net 10.0.0.0/24",
        "tcp",                  "udp port 4444",                     "not tcp",
        "icmp",                 "ip",                                "ip6",
        "port 0",               "portrange 0-10",                    "tcp or udp port 53",
        "not (host 10.0.0.1 or port 80)", "ip proto 17",            "ip6 proto 6",
        "sctp port 80",         "src or dst port 53",                "host 10.0.0.1 and tcp port 80",
        "dst net 10.0.0.0/8 and not udp", "portrange 50-90 and src host 10.0.0.2",
    };
    const char *left_out[] = {"inner host 10.0.0.1", "ip6 host ::1", "ether host 00:11:22:33:44:55",
                              "vlan 5", "tcp[13] = 2", "device 3"};
    const uint32_t addrs[] = {0x0a000001, 0x0a000002, 0x0a0000ff, 0x0b000001};
    const uint16_t ports[] = {0, 53, 80, 4444, 7};
    const uint8_t protos[] = {1, 6, 17, 132, 58};
    struct layout {
        uint32_t version, two_layer, flags;
    } layouts[] = {{7, 0, 0x4f | PKZ_INDEX_HAS_TIMESTAMP}, {7, 1, 0x4f}, {5, 0, 0x4f}, {5, 1, 0x4f}};
    // A fixed seed makes a failing digest repeat on every run.
    std::mt19937 rng(11);
    auto pick = [&](const auto &a) { return a[rng() % (sizeof a / sizeof a[0])]; };
    for (const char *text : left_out) {
        tressel_tree *t = tressel_parse(text, nullptr);
        ASSERT_NE(t, nullptr) << text;
        pkz_digest_program p;
        // These filters use inner layers, IPv6 addresses, MAC, VLAN, payload bytes or device. The
        // compiler must refuse them.
        EXPECT_FALSE(p.compile(t, 0, 7)) << text;
        tressel_free(t);
    }
    for (const char *text : compiled) {
        SCOPED_TRACE(text);
        tressel_tree *t = tressel_parse(text, nullptr);
        ASSERT_NE(t, nullptr);
        for (const layout &l : layouts) {
            tressel_set_inner_match(t, l.two_layer);
            pkz_digest_program p;
            ASSERT_TRUE(p.compile(t, l.two_layer, l.version));
            const pkz_digest_layout &L = pkz_digest_layout_of(l.version);
            for (int i = 0; i < 400; i++) {
                // The digest buffer is zeroed, so bytes the loop does not write, such as VLANs and
                // the extension, stay 0.
                uint8_t d[64] = {};
                // Kinds 0 to 5 are drawn, and 5 does not decode. The second kind is drawn from 0
                // to 4, plus 7 about one time in twenty.
                d[L.kind] = uint8_t(rng() % 6);  // 5 does not decode
                d[L.kind2] = uint8_t(rng() % 20 == 0 ? 7 : rng() % 5);
                d[L.proto] = pick(protos);
                // Addresses and ports are written in network order, as the decoder reads them.
                const uint32_t src = htonl(pick(addrs)), dst = htonl(pick(addrs));
                const uint16_t sport = htons(pick(ports)), dport = htons(pick(ports));
                std::memcpy(d + L.src, &src, 4);
                std::memcpy(d + L.dst, &dst, 4);
                std::memcpy(d + L.sport, &sport, 2);
                std::memcpy(d + L.dport, &dport, 2);
                const int want = pkz_digest_match(t, d, l.two_layer, l.version, l.flags);
                const int got = p.run(d);
                // A negative run result hands the digest back. This is allowed only where the
                // decoding matcher found it undecidable (2).
                if (got < 0) EXPECT_EQ(want, 2) << "only digests that do not decode are left over";
                else EXPECT_EQ(got, want) << "version " << l.version << " two_layer " << l.two_layer
                                          << " kind " << int(d[L.kind]) << " proto " << int(d[L.proto]);
            }
        }
        tressel_free(t);
    }
}

}  // namespace
