// Host and 5-tuple hash filter: look-ups, bitmap test and digest test.

#include "pkz_extract_fixture.h"

#include <arpa/inet.h>
#include <array>
#include <gtest/gtest.h>

using namespace fixture;

namespace {

// Both addresses are plain host-order integers. BitmapTest sets its address bits from their low 20
// bits: 0x00001 for kA and 0x00002 for kB.
constexpr uint32_t kA = 0x0a000001, kB = 0x0a000002;  // 10.0.0.1, 10.0.0.2

// Each FilterPtr creates an empty filter and frees it on scope exit. So every test or loop pass
// starts empty, and the filter is still freed when an ASSERT returns early.
struct FilterPtr {
    hash_filter *f = hash_filter_create();
    ~FilterPtr() { hash_filter_free(f); }
};

// A tuple matches its reverse direction only when addresses and ports swap together. The protocol
// must match exactly. A null filter reads as "no match" on lookup and as -1 on add.
TEST(HashFilter, HostsMatchEitherSideAndTuplesEitherDirection) {
    FilterPtr h;
    ASSERT_EQ(hash_filter_add_host(h.f, kA), 0);
    ASSERT_EQ(hash_filter_add_tuple(h.f, kA, kB, 1234, 80, 6), 0);
    // Adding the same tuple twice still returns 0, and the later lookups still see it.
    ASSERT_EQ(hash_filter_add_tuple(h.f, kA, kB, 1234, 80, 6), 0) << "duplicates are allowed";
    EXPECT_EQ(hash_filter_has_host(h.f, kA), 1);
    EXPECT_EQ(hash_filter_has_host(h.f, kB), 0);
    EXPECT_EQ(hash_filter_has_tuple(h.f, kA, kB, 1234, 80, 6), 1);
    // This is the reply direction: both address and port pairs are swapped, so it matches.
    EXPECT_EQ(hash_filter_has_tuple(h.f, kB, kA, 80, 1234, 6), 1);
    EXPECT_EQ(hash_filter_has_tuple(h.f, kA, kB, 1234, 80, 17), 0);
    // Here only the addresses are swapped and the ports keep their order, so it is not the stored
    // tuple in either direction.
    EXPECT_EQ(hash_filter_has_tuple(h.f, kB, kA, 1234, 80, 6), 0) << "ports swap with their addresses";
    EXPECT_EQ(hash_filter_has_tuple(nullptr, kA, kB, 1234, 80, 6), 0);
    EXPECT_EQ(hash_filter_add_host(nullptr, kA), -1);

    // Many entries: the tables grow and are freed whole (checked under ASan).
    for (uint32_t i = 0; i < 5000; i++) {
        ASSERT_EQ(hash_filter_add_host(h.f, 0xc0000000 + i), 0);
        // The source port is i cut to 16 bits. Since i stays below 5000, each port equals i.
        ASSERT_EQ(hash_filter_add_tuple(h.f, i, i + 1, uint16_t(i), 53, 17), 0);
    }
    EXPECT_EQ(hash_filter_has_host(h.f, 0xc0000000 + 4999), 1);
    // The tuple from i = 3999 is (3999, 4000, 3999, 53, UDP). This is its reply, (4000, 3999, 53,
    // 3999, UDP). 3999 % 65536 is 3999.
    EXPECT_EQ(hash_filter_has_tuple(h.f, 4000, 3999, 53, 3999 % 65536, 17), 1);
}

TEST(HashFilter, DigestTest) {
    // Digests of real frames, made by the index builder.
    Pcap p = capture({ipv4_frame(kA, 0x0a000009, 5000, 6000, 17),   // host kA as source
                      ipv4_frame(0x0a000009, kA, 6000, 5000, 17),   // host kA as destination
                      ipv4_frame(0x0a000007, kB, 1234, 80, 6),      // the tuple as added
                      ipv4_frame(kB, 0x0a000007, 80, 1234, 6),      // its reply
                      ipv4_frame(0x0a000007, kB, 1234, 80, 17),     // same addresses, UDP
                      ipv4_frame(0x0a000008, kB, 1234, 80, 6)});    // another host
    TempDir dir;
    std::string path = dir / "d.pcap";
    store(path, p);
    pkz_stored_file file{};
    pkz_file_set_path(&file, path.c_str());
    ASSERT_EQ(pkz_file_check(&file), 0);
    pkz_index index{};
    pkz_index_set_path(&index, (path + ".idx").c_str());
    int oor;
    // Bounds 0 and 0 skip the interval test, and a null tree and filter load every digest. So all
    // six frames have digests, stored in frame order.
    ASSERT_EQ(pkz_index_read(&index, &file, 0, 0, &oor, nullptr, nullptr), 0);
    const pkz_index_header &h = index.header;

    FilterPtr f;
    hash_filter_add_host(f.f, kA);
    hash_filter_add_tuple(f.f, 0x0a000007, kB, 1234, 80, 6);
    // Frames 0 and 1 carry host kA. Frames 2 and 3 are the added tuple and its reply. Frame 4
    // differs only in protocol. Frame 5 has another source.
    const int want[] = {1, 1, 1, 1, 0, 0};
    for (int i = 0; i < 6; i++) {
        // Digests sit back to back, digest_size bytes apart.
        const uint8_t *d = index.digests + size_t(i) * index.digest_size;
        EXPECT_EQ(hash_filter_match_digest(f.f, d, h.two_layer, h.version, h.content_flags), want[i]) << i;
    }
    // A two-layer flag other than 0 or 1 is an error (-1), not a non-match.
    EXPECT_EQ(hash_filter_match_digest(f.f, index.digests, 2, h.version, h.content_flags), -1);

    // An IPv6 digest is looked up with the addresses 0.0.0.0.
    uint8_t v6[24] = {};
    // Byte 2 holds the digest kind and byte 4 the L4 protocol, here TCP.
    v6[2] = PKZ_DIGEST_IPV6_L4;
    v6[4] = 6;
    v6[12] = 10; v6[15] = 1;  // last four bytes 10.0.0.1
    EXPECT_EQ(hash_filter_match_digest(f.f, v6, 0, 7, 0x4f), 0);
    // Adding host 0 makes the IPv6 digest match.
    hash_filter_add_host(f.f, 0);
    EXPECT_EQ(hash_filter_match_digest(f.f, v6, 0, 7, 0x4f), 1);
    v6[2] = 9;  // does not decode
    // An unknown kind gives 0, not the -1 used for a bad two-layer flag.
    EXPECT_EQ(hash_filter_match_digest(f.f, v6, 0, 7, 0x4f), 0);
    pkz_index_free(&index);
}

// The address bitmap is indexed by the low 20 bits of an address and the port bitmap by port
// number. A missing bitmap cannot rule anything out, and an empty filter is always ruled out.
TEST(HashFilter, BitmapTest) {
    std::vector<uint8_t> addr(PKZ_BITMAP_ADDR_B_SIZE), ports(PKZ_BITMAP_PORTS_SIZE);
    // Bits are LSB-first within a byte. Port 80 sets bit 0 of byte 10, and 1234 sets bit 2 of byte
    // 154.
    auto set = [](std::vector<uint8_t> &b, uint32_t bit) { b[bit >> 3] |= uint8_t(1 << (bit & 7)); };
    set(addr, kA & 0xfffff);
    set(addr, kB & 0xfffff);
    set(ports, 80);
    set(ports, 1234);
    // Only the second (ports) and fourth (address) pointers are filled here. Every other pointer
    // is null and every count zero.
    const pkz_bitmap_view full{nullptr, ports.data(), nullptr, addr.data(), nullptr, nullptr, 0, 0, 0, 0};
    const pkz_bitmap_view no_addr{nullptr, ports.data(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0};
    const pkz_bitmap_view none{};
    struct {
        const char *what;
        std::vector<uint32_t> hosts;
        std::vector<std::array<uint32_t, 5>> tuples;
        const pkz_bitmap_view *view;
        // 1 when the index may hold a match, 0 when the bitmaps rule it out.
        int may;
    } cases[] = {
        {"empty filter", {}, {}, &full, 0},
        {"empty filter, no bitmaps", {}, {}, &none, 0},
        {"host present", {kA}, {}, &full, 1},
        {"host absent", {0x0b0a0b0c}, {}, &full, 0},
        {"host, no address bitmap", {0x0b0a0b0c}, {}, &no_addr, 1},
        {"absent host, tuple present", {0x0b0a0b0c}, {{kA, kB, 1234, 80, 6}}, &full, 1},
        {"tuple port absent", {}, {{kA, kB, 1234, 81, 6}}, &full, 0},
        {"tuple address absent", {}, {{kA, 0x0b0a0b0c, 1234, 80, 6}}, &full, 0},
        {"tuple, only ports", {}, {{0x0b0a0b0c, 0x0b0a0b0d, 1234, 80, 6}}, &no_addr, 1},
        {"tuple, only ports, absent", {}, {{kA, kB, 1234, 81, 6}}, &no_addr, 0},
        {"tuple, no bitmaps", {}, {{kA, kB, 1234, 81, 6}}, &none, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FilterPtr f;
        for (uint32_t a : c.hosts) hash_filter_add_host(f.f, a);
        for (const auto &t : c.tuples)
            hash_filter_add_tuple(f.f, t[0], t[1], uint16_t(t[2]), uint16_t(t[3]), uint8_t(t[4]));
        // Only zero versus non-zero is compared.
        EXPECT_EQ(hash_filter_may_match_index(f.f, c.view) != 0, c.may == 1);
    }
}

}  // namespace
