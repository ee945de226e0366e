// Extraction handles against independent readers: what tcpdump keeps with
// the same expression, and what mergecap makes of several timelines.

#include "pkz_extract_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

using namespace fixture;

namespace {

constexpr uint32_t kStart = 1700000000;  // 2023-11-14 22:13:20 UTC

// One scapy mix for the whole program: plain IPv4/IPv6 frames (tunnels
// included), a packet every 3 ms, so 1200 packets span 3.6 s.
class ExtractTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
        dir_ = new TempDir;
        mix_ = new Pcap(plain_ip_only(mkmix(*dir_, "--count 1800 --gap-us 3000 --start " + std::to_string(kStart))));
        host_a_ = ipv4_source(*mix_, 0);
        host_b_ = ipv4_source(*mix_, 7);
    }
    // A filter text with %A and %B standing for two hosts of the mix.
    static std::string expr(const char *text) {
        return replace_all(replace_all(text, "%A", host_a_), "%B", host_b_);
    }
    static inline std::string host_a_, host_b_;
    static void TearDownTestSuite() {
        delete mix_;
        delete dir_;
    }
    static TempDir *dir_;
    static Pcap *mix_;
};
TempDir *ExtractTest::dir_;
Pcap *ExtractTest::mix_;

// Expressions on which index matching and BPF agree for plain frames, with
// the index class each must have.
struct OracleCase {
    const char *expr;
    int cls;
};
const OracleCase kOracleCases[] = {
    {"host %A", 2},
    {"net 192.168.1.0/24", 2},
    {"tcp port 443", 2},
    {"host %B or udp port 53", 2},
    {"icmp or ip6 and tcp", 2},
    {"src net 10.2.0.0/16 and not port 80", 1},
    {"portrange 1000-9000", 1},
    {"ether host 02:00:00:00:01:01", 1},
    {"tcp[13] = 2", 0},
    {"vlan or tcp[13] = 18", 0},
};

TEST_F(ExtractTest, SingleFileMatchesTcpdumpForPcapAndPkz) {
    // Make sure the address filters have something to find.
    std::set<std::string> seen;
    for (const char *ext : {".pcap", ".pkz"}) {
        std::string path = *dir_ / (std::string("single") + ext);
        store(path, *mix_);
        write_file(*dir_ / "plain.pcap", serialize(*mix_));
        for (const OracleCase &c : kOracleCases) {
            const std::string text = expr(c.expr);
            SCOPED_TRACE(text + ext);
            Filter f(text);
            ASSERT_NE(f.tree, nullptr);
            EXPECT_EQ(f.cls, c.cls);
            auto expected = tcpdump({*dir_ / "plain.pcap"}, text, *dir_ / "oracle.pcap");
            pkz_file_extraction *x = pkz_extract_open_file(
                path.c_str(), (path + ".idx").c_str(), f.tree, f.program(), f.verify(), nullptr);
            if (!x) {
                // Only a file whose bitmaps exclude the filter may be refused.
                EXPECT_EQ(errno, 0);
                EXPECT_TRUE(expected.empty());
                continue;
            }
            auto got = drain(x, false);
            pkz_extract_close_file(x);
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
            if (!expected.empty()) seen.insert(c.expr);
        }
    }
    EXPECT_GE(seen.size(), 9u) << "the fixture should give most filters some packets";
}

TEST_F(ExtractTest, IndexOfAnotherFileIsRefusedAndDamagedIndexNeverFatal) {
    std::string path = *dir_ / "refuse.pcap";
    store(path, *mix_);
    Filter f(expr("host %A"));
    // One byte appended to the pcap: the index no longer belongs to it.
    {
        std::ofstream app(path, std::ios::binary | std::ios::app);
        app.put('\0');
    }
    errno = 0;
    pkz_set_log_level(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pkz_extract_open_file(path.c_str(), (path + ".idx").c_str(), f.tree, nullptr, 0, nullptr),
              nullptr);
    EXPECT_EQ(errno, EINVAL);
    const std::string err = testing::internal::GetCapturedStderr();
    pkz_set_log_level(0);
    EXPECT_NE(err.find("Error: this index does not match the pcap file " + path + " [expected: "),
              std::string::npos) << err;

    // Damaged indexes of the right file: refused with an error, process alive.
    store(path, *mix_);
    std::vector<uint8_t> good = read_file(path + ".idx");
    const std::vector<std::pair<const char *, std::function<void(std::vector<uint8_t> &)>>> damage = {
        {"truncated header", [](auto &b) { b.resize(40); }},
        {"truncated digests", [](auto &b) { b.resize(b.size() - 5); }},
        {"bitmap length beyond file", [](auto &b) { uint32_t v = 0x7fffffff; std::memcpy(&b[64], &v, 4); }},
        {"bitmap raw length lies", [](auto &b) { uint32_t v = 1000; std::memcpy(&b[68], &v, 4); }},
        {"digest raw length lies", [](auto &b) { uint32_t v = 0xfffffff0; std::memcpy(&b[36], &v, 4); }},
        {"corrupt bitmap bytes", [](auto &b) { for (int i = 80; i < 200; i++) b[i] = 0xff; }},
        {"corrupt digest bytes", [](auto &b) { for (size_t i = b.size() - 64; i < b.size(); i++) b[i] = 0xff; }},
        {"flags out of range", [](auto &b) { uint32_t v = 0x24f; std::memcpy(&b[56], &v, 4); }},
    };
    for (const auto &[what, hurt] : damage) {
        SCOPED_TRACE(what);
        std::vector<uint8_t> bad = good;
        hurt(bad);
        write_file(path + ".idx", bad);
        errno = 0;
        pkz_file_extraction *x =
            pkz_extract_open_file(path.c_str(), (path + ".idx").c_str(), f.tree, nullptr, 0, nullptr);
        if (x) {
            // Damage the reader cannot see up front must not yield foreign packets.
            auto got = drain(x, false);
            pkz_extract_close_file(x);
            auto expected = tcpdump({path}, expr("host %A"), *dir_ / "oracle.pcap");
            EXPECT_LE(got.size(), expected.size());
        } else {
            EXPECT_NE(errno, 0);
        }
    }
}

TEST_F(ExtractTest, SingleFileOpenErrors) {
    std::string path = *dir_ / "errors.pcap";
    store(path, *mix_);
    Filter f("host 10.1.2.3");
    struct {
        const char *what;
        const char *pcap;
        const char *index;
        bool tree;
        int err;
    } cases[] = {
        {"tree without index path", path.c_str(), nullptr, true, EINVAL},
        {"missing file", "/nonexistent/x.pcap", nullptr, false, ENOENT},
        {"unknown extension", "/etc/hostname", nullptr, false, EINVAL},
        {"missing index", path.c_str(), "/nonexistent/x.idx", true, ENOENT},
        {"tree the index cannot answer, no BPF", path.c_str(), nullptr, false, EINVAL},
    };
    Filter unanswerable("tcp[13] = 2");
    const std::string index = path + ".idx";
    cases[4].index = index.c_str();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        tressel_tree *t = c.tree ? f.tree : (c.err == EINVAL && c.index ? unanswerable.tree : nullptr);
        EXPECT_EQ(pkz_extract_open_file(c.pcap, c.index, t, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(errno, c.err);
    }
    errno = 0;
    EXPECT_EQ(pkz_extract_open_timeline(dir_->path.c_str(), 1, 2, unanswerable.tree, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ExtractTest, DamagedFileAndItsIndexCountAsOneFile) {
    // The index is named freely: its damage still belongs to the one file.
    const std::string path = *dir_ / "hurt.pcap", index = *dir_ / "elsewhere.idx";
    store(path, *mix_);
    std::vector<uint8_t> idx = read_file(path + ".idx");
    idx.resize(40);
    write_file(index, idx);
    std::vector<uint8_t> pcap = read_file(path);
    pcap.resize(pcap.size() - 5);
    write_file(path, pcap);

    Filter f(expr("host %A"));
    ASSERT_NE(f.program(), nullptr);
    pkz_file_extraction *x = pkz_extract_open_file(path.c_str(), index.c_str(), f.tree, f.program(), 0, nullptr);
    ASSERT_NE(x, nullptr);
    drain(x, false);
    const char *first = nullptr;
    EXPECT_EQ(pkz_extract_file_damage(x, &first), 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first).rfind(index + ": ", 0), 0u) << first;
    pkz_extract_close_file(x);
}

TEST_F(ExtractTest, HashFilterAloneSelectsPacketsOfSingleFile) {
    std::string path = *dir_ / "hash.pcap";
    store(path, *mix_);
    // A host, and the 5-tuple of the first plain IPv4 TCP packet with ports
    // other than the host's traffic.
    const Record *tcp = nullptr;
    for (const Record &r : mix_->records)
        if (r.bytes[12] == 0x08 && r.bytes[13] == 0 && r.bytes[23] == 6 && r.bytes.size() > 40) {
            tcp = &r;
            break;
        }
    ASSERT_NE(tcp, nullptr);
    auto u32 = [](const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
    auto u16 = [](const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); };
    const uint8_t *ip = tcp->bytes.data() + 14;
    const uint32_t s = u32(ip + 12), d = u32(ip + 16);
    const uint16_t sp = u16(ip + 20), dp = u16(ip + 22);
    auto dotted = [](uint32_t a) {
        return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
               std::to_string(a & 255);
    };
    hash_filter *h = hash_filter_create();
    in_addr a;
    inet_pton(AF_INET, host_b_.c_str(), &a);
    ASSERT_EQ(hash_filter_add_host(h, ntohl(a.s_addr)), 0);
    // Added in the reply's direction: the request must match too.
    ASSERT_EQ(hash_filter_add_tuple(h, d, s, dp, sp, 6), 0);
    pkz_file_extraction *x = pkz_extract_open_file(path.c_str(), (path + ".idx").c_str(), nullptr, nullptr, 0, h);
    ASSERT_NE(x, nullptr);
    auto got = drain(x, false);
    pkz_extract_close_file(x);
    hash_filter_free(h);
    const std::string fwd = "src host " + dotted(s) + " and dst host " + dotted(d) + " and src port " +
                            std::to_string(sp) + " and dst port " + std::to_string(dp);
    const std::string rev = "src host " + dotted(d) + " and dst host " + dotted(s) + " and src port " +
                            std::to_string(dp) + " and dst port " + std::to_string(sp);
    const std::string oracle = "ip and (host " + host_b_ + " or (tcp and ((" + fwd + ") or (" + rev + "))))";
    auto expected = tcpdump({path}, oracle, *dir_ / "oracle.pcap");
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(got == expected) << got.size() << " vs " << expected.size() << " for " << oracle;
}

// Files of one timeline: consecutive slices of the mix, linked by their first
// packet, in a storage directory of their own. Returns plain pcap copies of
// the slices, in time order, for the independent tools.
std::vector<std::string> make_timeline(const TempDir &dir, const std::string &name, const Pcap &mix,
                                       size_t per_file, const char *ext) {
    std::string storage = dir / (name + "-store"), root = dir / name;
    mkdir(storage.c_str(), 0755);
    mkdir(root.c_str(), 0755);
    std::vector<std::string> files;
    for (size_t at = 0; at < mix.records.size(); at += per_file) {
        Pcap part = slice(mix, at, at + per_file);
        const Record &first = part.records.front();
        std::string path = storage + "/" + std::to_string(first.sec) + "." + std::to_string(first.frac) + ext;
        store(path, part);
        std::string plain = dir / (name + "-plain-" + std::to_string(files.size()) + ".pcap");
        write_file(plain, serialize(part));
        timeval tv{first.sec, static_cast<suseconds_t>(first.frac)};
        if (timeline_add_links(root.c_str(), nullptr, path.c_str(), nullptr, (path + ".idx").c_str(), tv, 1,
                               std::string(ext) == ".pkz", 0755) != 0)
            throw std::runtime_error("timeline_add_links");
        files.push_back(plain);
    }
    return files;
}

std::vector<Packet> drain_timeline(pkz_timeline_extraction *x) {
    std::vector<Packet> out;
    const uint8_t *rec, *data;
    uint64_t ts;
    while (pkz_extract_timeline_next(x, &rec, &data, &ts) > 0) {
        Packet p = to_packet(rec, data, false);
        EXPECT_EQ(p.ts_ns, ts);
        EXPECT_NE(pkz_extract_timeline_header(x), nullptr);
        out.push_back(std::move(p));
    }
    return out;
}

// What the timeline gives for the filter between b and e equals expected,
// with no damage reported.
void expect_timeline(const std::string &root, const Filter &f, uint64_t b, uint64_t e,
                     const std::vector<Packet> &expected) {
    pkz_timeline_extraction *t = pkz_extract_open_timeline(root.c_str(), b, e, f.tree, f.program(), 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(drain_timeline(t) == expected);
    EXPECT_EQ(pkz_extract_timeline_damage(t, nullptr), 0);
    pkz_extract_close_timeline(t);
}

std::vector<Packet> in_interval(const std::vector<Packet> &v, uint64_t b, uint64_t e) {
    std::vector<Packet> out;
    for (const Packet &p : v)
        if (p.ts_ns >= b && p.ts_ns <= e) out.push_back(p);
    return out;
}

TEST_F(ExtractTest, TimelineMatchesTcpdumpOverAnInterval) {
    // Spread the mix over several slots: one packet every 3 ms is too dense,
    // so stretch time by 1000 (3 s apart, 90 minutes in all).
    Pcap wide = *mix_;
    wide.records.resize(1000);
    for (size_t i = 0; i < wide.records.size(); i++) {
        wide.records[i].sec = kStart + uint32_t(i * 3);
        wide.records[i].frac = uint32_t(i * 7 % 1000000);
    }
    // The timeline's files are consecutive slices of this capture.
    const std::string whole = *dir_ / "wide.pcap";
    write_file(whole, serialize(wide));
    for (const char *ext : {".pcap", ".pkz"}) {
        make_timeline(*dir_, std::string("tl") + (ext + 1), wide, 130, ext);
        std::string root = *dir_ / (std::string("tl") + (ext + 1));
        // From inside the second file to inside the sixth.
        const uint64_t b = (kStart + 500) * 1000000000ull + 1, e = (kStart + 2000) * 1000000000ull;
        for (const OracleCase &c : kOracleCases) {
            const std::string text = expr(c.expr);
            SCOPED_TRACE(text + ext);
            Filter f(text);
            auto expected = in_interval(tcpdump({whole}, text, *dir_ / "oracle.pcap"), b, e);
            pkz_timeline_extraction *x =
                pkz_extract_open_timeline(root.c_str(), b, e, f.tree, f.program(), f.verify(), nullptr);
            ASSERT_NE(x, nullptr);
            auto got = drain_timeline(x);
            EXPECT_EQ(pkz_extract_timeline_header(x), nullptr);
            EXPECT_EQ(pkz_extract_timeline_next(x, nullptr, nullptr, nullptr), 0);
            pkz_extract_close_timeline(x);
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    }
}

// Stored pcaps are read in windows sized by the records the digests keep:
// records of every size from 60 bytes to 65000, kept in dense runs, alone
// far apart and around window borders, must come out whole and in order.
TEST_F(ExtractTest, RecordsOfAnySizeAndSpacingComeOutWhole) {
    const uint32_t a = 0x0a000001, b = 0x0a000002;
    const size_t sizes[] = {60, 1514, 60, 9000, 300, 65000, 128, 40000, 60, 1514};
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < 700; i++) {
        const bool kept = (i >= 120 && i < 200) || i % 41 == 0 || i == 699;
        auto f = ipv4_frame(kept ? a : b, 0x0b000001, 1000, 2000, 17, sizes[i % 10] + (i % 3));
        for (size_t k = 42; k < f.size(); k++) f[k] = uint8_t(i * 31 + k);
        frames.push_back(f);
    }
    Pcap p = capture(frames, kStart);
    const std::string plain = *dir_ / "sizes.pcap";
    write_file(plain, serialize(p));
    for (const char *text : {"host 10.0.0.1", "host 10.0.0.2", "udp"}) {
        SCOPED_TRACE(text);
        Filter f(text);
        auto expected = tcpdump({plain}, text, *dir_ / "oracle.pcap");
        ASSERT_FALSE(expected.empty());
        for (const char *ext : {".pcap", ".pkz"}) {
            SCOPED_TRACE(ext);
            const std::string path = *dir_ / (std::string("sizes-single") + ext);
            store(path, p);
            pkz_file_extraction *x =
                pkz_extract_open_file(path.c_str(), (path + ".idx").c_str(), f.tree, f.program(), 0, nullptr);
            ASSERT_NE(x, nullptr);
            EXPECT_TRUE(drain(x, false) == expected);
            EXPECT_EQ(pkz_extract_file_damage(x, nullptr), 0);
            pkz_extract_close_file(x);
            // The timeline matches ahead on workers and jumps between kept records.
            const std::string name = std::string("tl-sizes") + (ext + 1);
            make_timeline(*dir_, name, p, 230, ext);
            expect_timeline(*dir_ / name, f, kStart * 1000000000ull, (kStart + 1000) * 1000000000ull, expected);
        }
    }
}

// Workers read the kept records of the files ahead, up to a bound per
// file; a file keeping more than that is read partly by the walk itself.
TEST_F(ExtractTest, KeptRecordsBeyondTheReadAheadBoundComeOutWhole) {
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < 300; i++) {
        auto f = ipv4_frame(0x0a000001, 0x0b000001, 1000, 2000, 17, i % 50 == 7 ? 60 : 65000);
        for (size_t k = 42; k < f.size(); k++) f[k] = uint8_t(i * 13 + k);
        frames.push_back(f);
    }
    Pcap p = capture(frames, kStart);
    const std::string plain = *dir_ / "bulk.pcap";
    write_file(plain, serialize(p));
    Filter f("udp");
    auto expected = tcpdump({plain}, "udp", *dir_ / "oracle.pcap");
    ASSERT_EQ(expected.size(), 300u);
    make_timeline(*dir_, "tl-bulk", p, 150, ".pcap");  // about 9.7 MB kept in each file
    expect_timeline(*dir_ / "tl-bulk", f, kStart * 1000000000ull, (kStart + 1000) * 1000000000ull, expected);
}

// Indexes are matched while their digest section decodes, piece by piece;
// a section in a form only a whole decoder takes is read whole instead, and
// the answer is the same, also when the pieces gave out halfway.
TEST_F(ExtractTest, IndexesReadInPiecesOrWholeGiveTheSameAnswer) {
    Pcap p = capture(mixed_frames(90000), kStart);
    for (size_t i = 0; i < p.records.size(); i++) {
        p.records[i].sec = kStart + uint32_t(i / 100);
        p.records[i].frac = uint32_t(i % 100 * 10000);
    }
    const std::string plain = *dir_ / "pieces.pcap";
    write_file(plain, serialize(p));
    make_timeline(*dir_, "tl-pieces", p, 30000, ".pcap");
    const std::string store_dir = *dir_ / "tl-pieces-store/";
    const auto index_of = [&](size_t file) {
        const Record &first = p.records[file * 30000];
        return store_dir + std::to_string(first.sec) + "." + std::to_string(first.frac) + ".pcap.idx";
    };
    const uint64_t b = kStart * 1000000000ull, e = (kStart + 1000) * 1000000000ull;
    for (bool whole : {false, true}) {
        if (whole) {
            // The second file's section gives out at once; the third's after
            // 600 KB of its 960 KB have been decoded and matched. The first
            // streams.
            ASSERT_TRUE(rewrite_digests_tail_as_one_literal(index_of(1)));
            ASSERT_TRUE(rewrite_digests_tail_as_one_literal(index_of(2), 600000));
        }
        for (const char *text : {"host 10.0.0.7", "tcp port 80", "udp and host 10.100.0.3"}) {
            SCOPED_TRACE(std::string(text) + (whole ? " (indexes read whole)" : ""));
            Filter f(text);
            auto expected = tcpdump({plain}, text, *dir_ / "oracle.pcap");
            ASSERT_FALSE(expected.empty());
            expect_timeline(*dir_ / "tl-pieces", f, b, e, expected);
        }
    }
}

TEST_F(ExtractTest, MergedTimelinesEqualMergecapOfTheirFiles) {
    // Three timelines interleaved in time without ties.
    std::vector<std::string> roots, all_files;
    for (int t = 0; t < 3; t++) {
        Pcap p = slice(*mix_, size_t(t) * 400, size_t(t) * 400 + 400);
        for (size_t i = 0; i < p.records.size(); i++) {
            p.records[i].sec = kStart + uint32_t(i * 2);
            p.records[i].frac = uint32_t(t * 1000 + i);
        }
        std::string name = "merge" + std::to_string(t);
        auto files = make_timeline(*dir_, name, p, 100, t == 1 ? ".pkz" : ".pcap");
        roots.push_back(*dir_ / name);
        all_files.insert(all_files.end(), files.begin(), files.end());
    }
    std::string merged = *dir_ / "mergecap.pcap", cmd = "mergecap -F pcap -w " + quote(merged);
    for (const std::string &f : all_files) cmd += " " + quote(f);
    run(cmd);
    std::vector<const char *> root_ptrs;
    for (const std::string &r : roots) root_ptrs.push_back(r.c_str());

    for (const char *expr : {"tcp port 443", "net 10.0.0.0/8", "icmp", ""}) {
        SCOPED_TRACE(expr);
        std::unique_ptr<Filter> f;
        if (*expr) f = std::make_unique<Filter>(expr);
        auto expected = tcpdump({merged}, expr, *dir_ / "oracle.pcap");
        pkz_timelines_extraction *x = pkz_extract_open_timelines(
            root_ptrs.data(), int(root_ptrs.size()), uint64_t(kStart) * 1000000000ull,
            uint64_t(kStart + 3600) * 1000000000ull, f ? f->tree : nullptr,
            f ? f->program() : nullptr, f ? f->verify() : 0, nullptr);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(pkz_extract_timelines_header(x), nullptr);
        std::vector<Packet> got;
        const uint8_t *rec, *data;
        uint64_t ts;
        while (pkz_extract_timelines_next(x, &rec, &data, &ts) > 0) {
            ASSERT_NE(pkz_extract_timelines_header(x), nullptr);
            got.push_back(to_packet(rec, data, false));
        }
        pkz_extract_close_timelines(x);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

// Two timelines with packets at identical times, one of them stamped 0.
TEST_F(ExtractTest, MergeTiesGoToLowerTimelineAndTimeZeroIsAPacket) {
    std::vector<std::string> roots;
    for (int t = 0; t < 2; t++) {
        Pcap p = slice(*mix_, size_t(t) * 3, size_t(t) * 3 + 3);
        const uint32_t secs[] = {0, 700, 700};
        for (size_t i = 0; i < 3; i++) {
            p.records[i].sec = secs[i];
            p.records[i].frac = 0;
        }
        std::string name = "tie" + std::to_string(t);
        make_timeline(*dir_, name, p, 3, ".pcap");
        roots.push_back(*dir_ / name);
    }
    const char *r[] = {roots[0].c_str(), roots[1].c_str()};
    pkz_timelines_extraction *x = pkz_extract_open_timelines(r, 2, 0, 1000ull * 1000000000ull, nullptr, nullptr, 0, nullptr);
    ASSERT_NE(x, nullptr);
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> got;
    const uint8_t *rec, *data;
    uint64_t ts;
    int n;
    while ((n = pkz_extract_timelines_next(x, &rec, &data, &ts)) > 0) got.push_back({ts, {data, data + n}});
    pkz_extract_close_timelines(x);
    ASSERT_EQ(got.size(), 6u);
    const std::pair<int, int> order[] = {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}};
    for (size_t i = 0; i < 6; i++) {
        const Record &want = mix_->records[size_t(order[i].first) * 3 + size_t(order[i].second)];
        EXPECT_EQ(got[i].second, want.bytes) << "position " << i;
    }
    EXPECT_EQ(got[0].first, 0u);
    EXPECT_EQ(got[1].first, 0u);
}

TEST_F(ExtractTest, MergedOpenLimitsAndFailures) {
    std::string root = *dir_ / "limits";
    mkdir(root.c_str(), 0755);
    std::vector<const char *> roots(17, root.c_str());
    for (int count : {0, 17, -1}) {
        errno = 0;
        EXPECT_EQ(pkz_extract_open_timelines(roots.data(), count, 1, 2, nullptr, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    pkz_timelines_extraction *x = pkz_extract_open_timelines(roots.data(), 16, 1, 2, nullptr, nullptr, 0, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(pkz_extract_timelines_next(x, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pkz_extract_timelines_next(x, nullptr, nullptr, nullptr), 0);
    pkz_extract_close_timelines(x);

    // One unreadable root fails the whole merge.
    roots[3] = "/nonexistent/timeline";
    errno = 0;
    EXPECT_EQ(pkz_extract_open_timelines(roots.data(), 5, 1, 2, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ExtractTest, IntervalBeforeFirstPacketYieldsNothing) {
    Pcap p = slice(*mix_, 0, 50);
    make_timeline(*dir_, "early", p, 50, ".pcap");
    pkz_timeline_extraction *x = pkz_extract_open_timeline(
        (*dir_ / "early").c_str(), uint64_t(kStart - 3000) * 1000000000ull,
        uint64_t(kStart - 1) * 1000000000ull, nullptr, nullptr, 0, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(pkz_extract_timeline_next(x, nullptr, nullptr, nullptr), 0);
    pkz_extract_close_timeline(x);
}

// A timeline file whose index belongs to another file, and one whose index is
// missing: with a filter both are skipped, without one the files are read.
TEST_F(ExtractTest, TimelineSkipsFilesWhoseIndexCannotAnswer) {
    Pcap p = slice(*mix_, 0, 300);
    make_timeline(*dir_, "skips", p, 100, ".pcap");
    std::string root = *dir_ / "skips", store_dir = *dir_ / "skips-store/";
    std::vector<std::string> stored;
    for (int k = 0; k < 3; k++) {
        const Record &first = p.records[size_t(k) * 100];
        stored.push_back(store_dir + std::to_string(first.sec) + "." + std::to_string(first.frac) + ".pcap");
    }
    write_file(stored[0] + ".idx", read_file(stored[1] + ".idx"));
    unlink((stored[2] + ".idx").c_str());
    Filter f("net 10.0.0.0/8");
    auto expected = tcpdump({stored[1]}, "net 10.0.0.0/8", *dir_ / "oracle.pcap");
    pkz_timeline_extraction *x = pkz_extract_open_timeline(root.c_str(), uint64_t(kStart - 600) * 1000000000ull, uint64_t(kStart + 3600) * 1000000000ull, f.tree, nullptr, 0, nullptr);
    ASSERT_NE(x, nullptr);
    auto got = drain_timeline(x);
    pkz_extract_close_timeline(x);
    EXPECT_TRUE(got == expected) << got.size() << " vs " << expected.size();

    x = pkz_extract_open_timeline(root.c_str(), uint64_t(kStart - 600) * 1000000000ull, uint64_t(kStart + 3600) * 1000000000ull, nullptr, nullptr, 0, nullptr);
    ASSERT_NE(x, nullptr);
    got = drain_timeline(x);
    pkz_extract_close_timeline(x);
    EXPECT_EQ(got.size(), 300u);
}

// Records whose times lie far outside the range their file states (its
// index header; its pkz header when it has no index) are damage: named with
// their count, left out, and the records after them still read, also those
// past the end of the interval that a damaged time would otherwise end.
TEST_F(ExtractTest, RecordsStampedOutsideTheirFilesRangeAreDamageAndTheRestIsRead) {
    const Pcap intact = capture(mixed_frames(60), kStart);
    Pcap damaged = intact;
    for (size_t i = 10; i < 15; i++) damaged.records[i].sec += (i % 2 ? 1000 : -1000);
    const struct {
        const char *ext;
        bool with_index;
    } cases[] = {{".pcap", true}, {".pkz", true}, {".pkz", false}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ext) + (c.with_index ? " with its index" : " without an index"));
        const std::string root = *dir_ / ("stray" + std::to_string(n));
        const std::string store_dir = *dir_ / ("stray-store" + std::to_string(n++));
        mkdir(store_dir.c_str(), 0755);
        const std::string path = store_dir + "/" + std::to_string(kStart) + ".0" + c.ext;
        store(path, intact);
        if (std::string(c.ext) == ".pkz") {
            // The pkz header states the intact range, as the recorder writes it.
            std::vector<uint8_t> pkz = compress(damaged);
            const uint32_t times[4] = {kStart, 0, kStart + 59, 590 * 1000};
            std::memcpy(pkz.data() + offsetof(pkz_file_header, first_sec), times, sizeof times);
            write_file(path, pkz);
        } else {
            write_file(path, serialize(damaged));
        }
        if (!c.with_index) unlink((path + ".idx").c_str());
        timeval tv{kStart, 0};
        ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, path.c_str(), nullptr, (path + ".idx").c_str(), tv, c.with_index,
                                     std::string(c.ext) == ".pkz", 0755), 0);
        pkz_timeline_extraction *x = pkz_extract_open_timeline(root.c_str(), uint64_t(kStart) * 1000000000ull,
                                                               uint64_t(kStart + 60) * 1000000000ull, nullptr,
                                                               nullptr, 0, nullptr);
        ASSERT_NE(x, nullptr);
        const auto got = drain_timeline(x);
        std::vector<Packet> expected;
        for (size_t i = 0; i < intact.records.size(); i++) {
            const Record &r = intact.records[i];
            if (i < 10 || i >= 15)
                expected.push_back({uint64_t(r.sec) * 1000000000ull + r.frac * 1000ull, r.bytes, r.wirelen});
        }
        EXPECT_TRUE(got == expected) << got.size() << " vs " << expected.size();
        const char *first = nullptr;
        EXPECT_EQ(pkz_extract_timeline_damage(x, &first), 1);
        ASSERT_NE(first, nullptr);
        EXPECT_NE(std::string(first).find("5 records stamped outside the file's time range"), std::string::npos)
            << first;
        pkz_extract_close_timeline(x);
    }
}


// A clock that stepped back mid-file, not below the file's first record:
// the range the file states (least and greatest record time, as the
// recorder writes it) cannot show that records of the interval follow one
// past its end, so such a record ends no file that states a range.
TEST_F(ExtractTest, RecordPastTheEndOfAFileStatingItsRangeEndsNothing) {
    Pcap p = capture(mixed_frames(4), kStart);
    const uint32_t secs[] = {kStart, kStart + 10, kStart + 5, kStart + 12};
    for (size_t i = 0; i < 4; i++) p.records[i].sec = secs[i];
    const struct {
        const char *ext;
        bool with_index;
    } cases[] = {{".pkz", false}, {".pcap", true}, {".pkz", true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ext) + (c.with_index ? " with an index without times" : " without an index"));
        const std::string root = *dir_ / ("stepped" + std::to_string(n));
        const std::string store_dir = *dir_ / ("stepped-store" + std::to_string(n++));
        mkdir(store_dir.c_str(), 0755);
        const std::string path = store_dir + "/" + std::to_string(kStart) + ".0" + c.ext;
        IndexOptions opt;
        opt.timestamps = false;
        store(path, p, opt);
        if (std::string(c.ext) == ".pkz") {
            std::vector<uint8_t> pkz = read_file(path);
            const uint32_t times[4] = {kStart, 0, kStart + 12, 30 * 1000};
            std::memcpy(pkz.data() + offsetof(pkz_file_header, first_sec), times, sizeof times);
            write_file(path, pkz);
        }
        if (c.with_index) {
            std::vector<uint8_t> idx = read_file(path + ".idx");
            const uint32_t times[4] = {kStart, 0, kStart + 12, 30};
            std::memcpy(idx.data() + offsetof(pkz_index_header, first_sec), times, sizeof times);
            write_file(path + ".idx", idx);
        } else {
            unlink((path + ".idx").c_str());
        }
        ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, path.c_str(), nullptr, (path + ".idx").c_str(), timeval{kStart, 0},
                                     c.with_index, std::string(c.ext) == ".pkz", 0755),
                  0);
        pkz_timeline_extraction *x = pkz_extract_open_timeline(root.c_str(), uint64_t(kStart) * 1000000000ull,
                                                               uint64_t(kStart + 8) * 1000000000ull, nullptr,
                                                               nullptr, 0, nullptr);
        ASSERT_NE(x, nullptr);
        const auto got = drain_timeline(x);
        std::vector<Packet> expected;
        for (size_t i : {size_t(0), size_t(2)}) {
            const Record &r = p.records[i];
            expected.push_back({uint64_t(r.sec) * 1000000000ull + r.frac * 1000ull, r.bytes, r.wirelen});
        }
        EXPECT_TRUE(got == expected) << got.size() << " vs " << expected.size();
        EXPECT_EQ(pkz_extract_timeline_damage(x, nullptr), 0);
        pkz_extract_close_timeline(x);
    }
}

// BSD loopback captures (link types NULL and LOOP) hold IPv6 under three
// address families (24, 28, 30), and NULL keeps the family in its writer's
// byte order: a timeline file of either byte order answers IP and IPv6
// filters as tcpdump answers them over the same file.
TEST_F(ExtractTest, LoopbackFilesAnswerAsTcpdumpReadsThem) {
    const std::vector<uint8_t> v4 = ipv4_frame(0x0a000001, 0x0a000002, 1234, 53);
    const std::vector<uint8_t> v4tcp = ipv4_frame(0x0a000001, 0x0a000002, 1234, 80, 6);
    // IPv6 UDP to port 53: the Ethernet header of a v4 frame left off, an
    // IPv6 header of 40 bytes put in front of its UDP header.
    std::vector<uint8_t> v6(40, 0);
    v6[0] = 0x60; v6[5] = 28; v6[6] = 17; v6[7] = 64;
    v6[8] = 0x20; v6[9] = 0x01; v6[23] = 1; v6[24] = 0x20; v6[25] = 0x01; v6[39] = 2;
    v6.insert(v6.end(), v4.begin() + 34, v4.begin() + 62);
    const struct {
        uint32_t family;
        std::vector<uint8_t> ip;
    } packets[] = {{2, {v4.begin() + 14, v4.end()}}, {2, {v4tcp.begin() + 14, v4tcp.end()}}, {30, v6}, {24, v6}, {28, v6}};
    int n = 0;
    for (uint32_t linktype : {0u, 108u}) {
        for (bool big : {false, true}) {
            SCOPED_TRACE("link type " + std::to_string(linktype) + (big ? ", big-endian" : ", little-endian"));
            const auto put = [](std::vector<uint8_t> &out, uint32_t v, bool be) {
                for (int i = 0; i < 4; i++) out.push_back(uint8_t(be ? v >> (24 - 8 * i) : v >> (8 * i)));
            };
            std::vector<uint8_t> file;
            put(file, PCAP_MAGIC_USEC, big);
            file.insert(file.end(), big ? std::initializer_list<uint8_t>{0, 2, 0, 4} : std::initializer_list<uint8_t>{2, 0, 4, 0});
            put(file, 0, big);
            put(file, 0, big);
            put(file, 65535, big);
            put(file, linktype, big);
            for (size_t i = 0; i < std::size(packets); i++) {
                put(file, kStart + uint32_t(i), big);
                put(file, 0, big);
                put(file, uint32_t(4 + packets[i].ip.size()), big);
                put(file, uint32_t(4 + packets[i].ip.size()), big);
                put(file, packets[i].family, linktype == 108 || big);
                file.insert(file.end(), packets[i].ip.begin(), packets[i].ip.end());
            }
            const std::string root = *dir_ / ("loop" + std::to_string(n)), store_dir = *dir_ / ("loop-store" + std::to_string(n++));
            mkdir(store_dir.c_str(), 0755);
            const std::string path = store_dir + "/" + std::to_string(kStart) + ".000000.pcap";
            write_file(path, file);
            ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, path.c_str(), nullptr, nullptr, timeval{kStart, 0}, 0, 0, 0755), 0);
            for (const char *text : {"ip6", "udp", "port 53", "ip", "ip6 and udp", "tcp"}) {
                SCOPED_TRACE(text);
                Filter f(text);
                pkz_timeline_extraction *x = pkz_extract_open_timeline(
                    root.c_str(), uint64_t(kStart) * 1000000000ull, uint64_t(kStart + 10) * 1000000000ull, f.tree,
                    f.program(), 0, nullptr);
                ASSERT_NE(x, nullptr);
                pkz_extract_timeline_set_bpf_text(x, text);
                std::vector<std::vector<uint8_t>> got;
                const uint8_t *rec, *data;
                uint64_t ts;
                int len;
                while ((len = pkz_extract_timeline_next(x, &rec, &data, &ts)) > 0) got.emplace_back(data, data + len);
                EXPECT_EQ(pkz_extract_timeline_damage(x, nullptr), 0);
                pkz_extract_close_timeline(x);
                std::vector<std::vector<uint8_t>> expected;
                for (const Packet &p : tcpdump({path}, text, *dir_ / "oracle.pcap")) expected.push_back(p.bytes);
                EXPECT_FALSE(expected.empty());
                EXPECT_TRUE(got == expected) << got.size() << " vs " << expected.size();
            }
        }
    }
}

// Holds the walk in its first open of one stored file while the test acts.
// Two ways, since a permission event needs privilege: the kernel's own
// (fanotify, any open of the inode), and this binary's open(), which every
// open of the statically linked library passes through.
struct OpenHold {
    dev_t dev = 0;
    ino_t ino = 0;
    std::function<void()> act;
    std::atomic<bool> armed{false};
};
OpenHold *g_hold = nullptr;

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    // The file is opened first and the hold acts after, as a permission
    // event's would: the name is already resolved when the test acts.
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    struct stat st;
    if (OpenHold *h = g_hold; fd >= 0 && h && h->armed.load() && fstat(fd, &st) == 0 && st.st_dev == h->dev &&
                              st.st_ino == h->ino && h->armed.exchange(false)) {
        const int saved = errno;
        h->act();
        errno = saved;
    }
    return fd;
}

namespace {

// Runs act once, while the first open of path by the walk waits; "" when
// armed, else why this way cannot be had here. The returned guard ends it.
std::string hold_first_open(bool kernel, const std::string &path, std::function<void()> act,
                            std::function<void()> *end) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (!kernel) {
        auto *h = new OpenHold;
        h->dev = st.st_dev;
        h->ino = st.st_ino;
        h->act = std::move(act);
        h->armed = true;
        g_hold = h;
        *end = [h] {
            g_hold = nullptr;
            delete h;
        };
        return "";
    }
    const int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (watch < 0) return std::string("fanotify permission events are not available: ") + std::strerror(errno);
    if (fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
        const std::string why = std::string("fanotify_mark: ") + std::strerror(errno);
        close(watch);
        return why;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto answerer = std::make_shared<std::thread>([watch, done, act = std::move(act)] {
        pollfd pfd{watch, POLLIN, 0};
        alignas(fanotify_event_metadata) char buf[4096];
        bool acted = false;
        while (!done->load()) {
            if (poll(&pfd, 1, 100) != 1) continue;
            ssize_t n = read(watch, buf, sizeof buf);
            if (n <= 0) continue;
            for (auto *m = reinterpret_cast<fanotify_event_metadata *>(buf); FAN_EVENT_OK(m, n);
                 m = FAN_EVENT_NEXT(m, n)) {
                if (!acted) {
                    act();
                    acted = true;
                }
                fanotify_response r{m->fd, FAN_ALLOW};
                (void)!write(watch, &r, sizeof r);
                if (m->fd >= 0) close(m->fd);
            }
        }
    });
    *end = [watch, done, answerer] {
        done->store(true);
        answerer->join();
        close(watch);
    };
    return "";
}

// A stored file the disk limit deletes after the walk checked it (its link
// and then the file) is named as removed, not as a failing disk: the other
// files still answer. The removal happens while the check's open waits.
TEST_F(ExtractTest, FileRemovedWhileTheWalkReadsItIsNamedAsRemoved) {
    int ran = 0;
    std::string why_not;
    for (bool kernel : {false, true})
        for (const char *ext : {".pcap", ".pkz"}) {
            SCOPED_TRACE(std::string(ext) + (kernel ? ", held by a permission event" : ", held in open()"));
            const std::string name = std::string("removed") + (ext + 1) + (kernel ? "-k" : "-o");
            Pcap p = slice(*mix_, 0, 200);
            make_timeline(*dir_, name, p, 100, ext);
            const std::string root = *dir_ / name, store_dir = *dir_ / (name + "-store/");
            // The first file: the walk prepares none of it ahead of its check.
            const Record &first_record = p.records[0];
            const std::string victim =
                store_dir + std::to_string(first_record.sec) + "." + std::to_string(first_record.frac) + ext;
            // The first open of the file (the walk's check) waits while the
            // test removes the file and its links: the check then reads the
            // file, and everything after it finds it gone.
            std::function<void()> end;
            const std::string why = hold_first_open(kernel, victim, [victim, root, store_dir] {
                timeline_remove_links(root.c_str(), store_dir.c_str(), victim.c_str(), nullptr,
                                      (victim + ".idx").c_str(), 1);
                unlink(victim.c_str());
            }, &end);
            if (!why.empty()) {
                why_not = why;
                continue;
            }
            pkz_timeline_extraction *x = pkz_extract_open_timeline(
                root.c_str(), uint64_t(kStart - 600) * 1000000000ull, uint64_t(kStart + 3600) * 1000000000ull,
                nullptr, nullptr, 0, nullptr);
            ASSERT_NE(x, nullptr);
            const auto got = drain_timeline(x);
            end();
            ran++;
            EXPECT_NE(access(victim.c_str(), F_OK), 0) << "the hold never acted";
            const char *first = nullptr;
            EXPECT_EQ(pkz_extract_timeline_damage(x, &first), 1);
            ASSERT_NE(first, nullptr);
            EXPECT_NE(std::string(first).find(std::string(ext + 1) +
                                              ": the stored file was removed while the extraction "
                                              "read the timeline"),
                      std::string::npos)
                << first;
            EXPECT_NE(std::string(first).find("the answer holds none of its packets"), std::string::npos) << first;
            pkz_extract_close_timeline(x);
            EXPECT_EQ(got.size(), 100u);
        }
    EXPECT_EQ(ran, why_not.empty() ? 4 : 2);
    if (!why_not.empty()) std::cout << "held in open() only: " << why_not << "\n";
}

}  // namespace
