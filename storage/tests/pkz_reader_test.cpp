// Stored-file reader: byte order and time unit from the magic, records that
// do not fit, digests that disagree with their records, interval ends, BPF
// verification.

#include "pkz_extract_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace fixture;

namespace {

std::vector<uint8_t> swapped(const Pcap &p) {
    auto sw = [](uint32_t v) { return __builtin_bswap32(v); };
    std::vector<uint8_t> out(24);
    uint32_t magic, snap, link;
    std::memcpy(&magic, &p.header[0], 4);
    std::memcpy(&snap, &p.header[16], 4);
    std::memcpy(&link, &p.header[20], 4);
    const uint32_t h[6] = {sw(magic), 0x04000200, 0, 0, sw(snap), sw(link)};  // 2.4, each half swapped
    std::memcpy(out.data(), h, 24);
    for (const Record &r : p.records) {
        const uint32_t rh[4] = {sw(r.sec), sw(r.frac), sw(r.caplen), sw(r.wirelen)};
        const uint8_t *b = reinterpret_cast<const uint8_t *>(rh);
        out.insert(out.end(), b, b + 16);
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

std::vector<pkz_packet_ref> read_all(pkz_stored_file &f, pkz_index *index, const pkz_filter_set *filters,
                                     uint64_t b = 0, uint64_t e = UINT64_MAX) {
    std::vector<pkz_packet_ref> out;
    pkz_packet_ref ref;
    while (pkz_file_next_match(&f, index, b, e, filters, &ref) == 1) out.push_back(ref);
    return out;
}

class Reader : public ::testing::Test {
protected:
    void open(const std::string &path, const std::vector<uint8_t> &bytes) {
        write_file(path, bytes);
        file_ = {};
        ASSERT_EQ(pkz_file_set_path(&file_, path.c_str()), 0);
        ASSERT_EQ(pkz_file_check(&file_), 0);
        ASSERT_EQ(pkz_file_open(&file_), 0);
    }
    void load_index(const std::string &path, tressel_tree *tree = nullptr) {
        ASSERT_EQ(pkz_index_set_path(&index_, path.c_str()), 0);
        int oor;
        ASSERT_EQ(pkz_index_read(&index_, &file_, 0, 0, &oor, tree, nullptr), 0);
    }
    void TearDown() override {
        pkz_file_close(&file_);
        pkz_index_free(&index_);
    }
    TempDir dir_;
    pkz_stored_file file_{};
    pkz_index index_{};
};

TEST_F(Reader, ByteOrderAndTimeUnitComeFromTheMagic) {
    std::vector<std::vector<uint8_t>> frames;
    // First captured length above 32767 in host order when swapped: 0x0100
    // reads as 0x00010000. A short first frame reads as a small one.
    for (int i = 0; i < 5; i++) frames.push_back(ipv4_frame(0x0a000001 + i, 0x0a000002, 1000, 2000, 17, 60 + i * 100));
    Pcap usec = capture(frames);
    Pcap nsec = usec;
    const uint32_t nano_magic = PCAP_MAGIC_NSEC;
    std::memcpy(&nsec.header[0], &nano_magic, 4);
    for (Record &r : nsec.records) r.frac = r.frac * 1000 + 123;
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        int swapped, nano;
    } cases[] = {
        {"usec.pcap", serialize(usec), 0, 0},
        {"nsec.pcap", serialize(nsec), 0, 1},
        {"usec-swapped.pcap", swapped(usec), 1, 0},
        {"nsec-swapped.pcap", swapped(nsec), 1, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_ / c.name;
        open(path, c.bytes);
        EXPECT_EQ(file_.byte_swapped, c.swapped);
        EXPECT_EQ(file_.nanosecond, c.nano);
        auto got = read_all(file_, nullptr, nullptr);
        auto want = libpcap_read(path);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].timestamp_ns, want[i].ts_ns);
            EXPECT_EQ(got[i].caplen, want[i].bytes.size());
            EXPECT_EQ(std::vector<uint8_t>(got[i].data, got[i].data + got[i].caplen), want[i].bytes);
        }
        pkz_file_close(&file_);
    }
    // Anything else is refused.
    std::vector<uint8_t> bad = serialize(usec);
    bad[0] ^= 1;
    write_file(dir_ / "bad.pcap", bad);
    file_ = {};
    pkz_file_set_path(&file_, (dir_ / "bad.pcap").c_str());
    ASSERT_EQ(pkz_file_check(&file_), 0);
    EXPECT_NE(pkz_file_open(&file_), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Reader, RecordsThatDoNotFitEndTheFile) {
    Pcap p = capture({ipv4_frame(1, 2, 3, 4), ipv4_frame(1, 2, 3, 4, 17, 100), ipv4_frame(1, 2, 3, 4)});
    std::vector<uint8_t> whole = serialize(p);
    struct {
        const char *what;
        std::vector<uint8_t> bytes;
        size_t packets;
    } cases[] = {
        {"last record cut in its data", std::vector<uint8_t>(whole.begin(), whole.end() - 10), 2},
        {"last record cut in its header", std::vector<uint8_t>(whole.begin(), whole.begin() + 24 + 80 + 116 + 9), 2},
        // The first record leads to a header no capture writes: which of the
        // two lengths is wrong cannot be told, so neither comes out.
        {"huge captured length", whole, 0},
    };
    // The second record claims 4 GiB of data.
    uint32_t huge = 0xfffffff0;
    std::memcpy(&cases[2].bytes[24 + 80 + 8], &huge, 4);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        open(dir_ / "cut.pcap", c.bytes);
        EXPECT_EQ(read_all(file_, nullptr, nullptr).size(), c.packets);
        EXPECT_NE(file_.damage[0], 0) << "the damage is noted";
        pkz_file_close(&file_);
    }
}

// A read that fails is reported as the failure it is, not as a file that
// ends early: the file descriptor is swapped for a directory's, which every
// read refuses with EISDIR.
TEST_F(Reader, FailedReadIsNamedNotTakenForTheEnd) {
    Pcap p = capture({ipv4_frame(1, 2, 3, 4), ipv4_frame(1, 2, 3, 4, 17, 100)});
    open(dir_ / "eio.pcap", serialize(p));
    const int dir = ::open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_GE(dup2(dir, file_.fd), 0);
    close(dir);
    EXPECT_TRUE(read_all(file_, nullptr, nullptr).empty());
    const std::string damage = file_.damage;
    EXPECT_NE(damage.find("cannot be read: Is a directory"), std::string::npos) << damage;
    EXPECT_EQ(damage.find("truncated"), std::string::npos) << damage;
}

// A captured length larger than any record but within the file: the header
// is what is wrong, not the file's end.
TEST_F(Reader, OversizeCaptureLengthIsAnInvalidHeader) {
    std::vector<uint8_t> bytes = serialize(capture({ipv4_frame(1, 2, 3, 4)}));
    const uint32_t big = 2u << 20;
    std::memcpy(&bytes[24 + 8], &big, 4);
    bytes.resize(bytes.size() + big);
    open(dir_ / "big.pcap", bytes);
    EXPECT_EQ(read_all(file_, nullptr, nullptr).size(), 0u);
    EXPECT_NE(std::strstr(file_.damage, "invalid record header"), nullptr) << file_.damage;
}

// An index whose pcap length matches but whose digests describe other
// records: nothing it would misplace may come out.
TEST_F(Reader, DigestThatDisagreesWithItsRecordDropsTheIndex) {
    Pcap a = capture({ipv4_frame(0x0a000001, 0x0a000002, 1, 2, 17, 100),
                      ipv4_frame(0x0a000003, 0x0a000004, 1, 2, 17, 200),
                      ipv4_frame(0x0a000001, 0x0a000005, 1, 2, 17, 100)});
    Pcap b = capture({ipv4_frame(0x0a000001, 0x0a000002, 1, 2, 17, 200),
                      ipv4_frame(0x0a000003, 0x0a000004, 1, 2, 17, 100),
                      ipv4_frame(0x0a000001, 0x0a000005, 1, 2, 17, 100)});
    std::string path = dir_ / "b.pcap";
    write_file(path + ".idx", build_index(a));
    Filter f("host 10.0.0.1");

    // Without a BPF program the filter cannot be applied any more: the file ends.
    open(path, serialize(b));
    load_index(path + ".idx", f.tree);
    pkz_filter_set filters{f.tree, nullptr, nullptr, 0, 0, 0};
    EXPECT_TRUE(read_all(file_, &index_, &filters).empty());
    EXPECT_FALSE(file_.index_trusted);
    pkz_file_close(&file_);

    // With one, the file is read again from the last record that agreed.
    open(path, serialize(b));
    load_index(path + ".idx", f.tree);
    filters.bpf = f.program();
    auto got = read_all(file_, &index_, &filters);
    auto want = tcpdump({path}, "host 10.0.0.1", dir_ / "oracle.pcap");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(std::vector<uint8_t>(got[i].data, got[i].data + got[i].caplen), want[i].bytes);
}

// Records skipped by their digests' lengths: a wrong length leads the next
// kept record to bytes that are no record header. That is the index out of
// step, not damage of the file: the file is walked again from the last
// record that agreed, with BPF.
TEST_F(Reader, SkippedDigestOfWrongLengthFallsBackToTheWalk) {
    Pcap a = capture({ipv4_frame(0x0a000001, 0x0a000002, 1, 2, 17, 100),
                      ipv4_frame(0x0a000003, 0x0a000004, 1, 2, 17, 200),
                      ipv4_frame(0x0a000001, 0x0a000005, 1, 2, 17, 100)});
    // Same pcap length; the second record is 50 bytes shorter, so the third
    // is looked for 50 bytes into it, where its payload reads as a header
    // of 4 GiB.
    std::vector<uint8_t> third = ipv4_frame(0x0a000001, 0x0a000005, 1, 2, 17, 150);
    std::fill(third.begin() + 42, third.begin() + 46, 0xff);
    Pcap b = capture({ipv4_frame(0x0a000001, 0x0a000002, 1, 2, 17, 100),
                      ipv4_frame(0x0a000003, 0x0a000004, 1, 2, 17, 150), third});
    std::string path = dir_ / "b.pcap";
    write_file(path + ".idx", build_index(a));
    Filter f("host 10.0.0.1");
    open(path, serialize(b));
    load_index(path + ".idx", f.tree);
    pkz_filter_set filters{f.tree, nullptr, f.program(), 0, 0, 0};
    auto got = read_all(file_, &index_, &filters);
    auto want = tcpdump({path}, "host 10.0.0.1", dir_ / "oracle.pcap");
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(std::vector<uint8_t>(got[i].data, got[i].data + got[i].caplen), want[i].bytes);
    EXPECT_FALSE(file_.index_trusted);
    EXPECT_NE(std::strstr(file_.damage, "does not match the record"), nullptr) << file_.damage;
}

TEST_F(Reader, PacketPastTheEndEndsTheFileOnlyWhenItsOrderIsNotInDoubt) {
    // Times 1, 2, 10, 3 s after start, as a clock that stepped back writes
    // them: digest times find the packet at 3 s past the one at 10 s; the
    // records alone, with nothing that shows the file out of order, end at
    // 10 s. A record before its predecessor shows it: then the rest counts.
    Pcap p = capture({ipv4_frame(1, 2, 3, 4), ipv4_frame(1, 2, 3, 4), ipv4_frame(1, 2, 3, 4), ipv4_frame(1, 2, 3, 4)}, 100);
    const uint32_t secs[] = {101, 102, 110, 103};
    for (int i = 0; i < 4; i++) p.records[size_t(i)].sec = secs[i];
    const uint64_t b = 101ull * 1000000000ull + 1, e = 105ull * 1000000000ull;
    for (bool timestamps : {true, false}) {
        SCOPED_TRACE(timestamps);
        std::string path = dir_ / "order.pcap";
        IndexOptions opt;
        opt.timestamps = timestamps;
        write_file(path + ".idx", build_index(p, opt));
        for (bool with_index : {true, false}) {
            SCOPED_TRACE(with_index);
            open(path, serialize(p));
            if (with_index) load_index(path + ".idx");
            auto got = read_all(file_, with_index ? &index_ : nullptr, nullptr, b, e);
            const bool exact = timestamps && with_index;
            ASSERT_EQ(got.size(), exact ? 2u : 1u);
            EXPECT_EQ(got[0].timestamp_ns, 102ull * 1000000000ull + 10000);
            if (exact) {
                EXPECT_EQ(got[1].timestamp_ns, 103ull * 1000000000ull + 30000);
            }
            EXPECT_EQ(file_.digests_inspected, exact ? 4u : with_index ? 3u : 0u);
            pkz_file_close(&file_);
            pkz_index_free(&index_);
        }
    }
    // 101, 100, 110, 103: the step back before 110 shows the order, and the
    // packet at 103 is read without an index too.
    const uint32_t back[] = {101, 100, 110, 103};
    for (int i = 0; i < 4; i++) p.records[size_t(i)].sec = back[i];
    std::string path = dir_ / "back.pcap";
    open(path, serialize(p));
    auto got = read_all(file_, nullptr, nullptr, b, e);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].timestamp_ns, 103ull * 1000000000ull + 30000);
    pkz_file_close(&file_);
}

TEST_F(Reader, AFileWhoseWriterNotedItsStepBackEndsThatFarPastTheEnd) {
    // Read as a timeline walk reads (out_of_order set: whole unless the file
    // says otherwise), [101.x, 105] over records in time order, and over
    // records whose clock stepped back by up to 16 s.
    const uint32_t ordered[] = {101, 102, 110, 111, 112}, stepped[] = {101, 102, 110, 103, 120, 104};
    const uint64_t b = 101ull * 1000000000ull + 1, e = 105ull * 1000000000ull;
    const auto make = [](const uint32_t *secs, size_t n) {
        Pcap p = capture(std::vector<std::vector<uint8_t>>(n, ipv4_frame(1, 2, 3, 4)), 100);
        for (size_t i = 0; i < n; i++) p.records[i].sec = secs[i];
        return serialize(p);
    };
    const std::vector<uint8_t> in_order = make(ordered, 5), out_of_order = make(stepped, 6);
    const uint64_t record = 16 + ipv4_frame(1, 2, 3, 4).size();
    // What the attribute holds ("" none; "noted" as the writer notes it),
    // and the record of the file in order whose time ended the read (-1:
    // read whole).
    const struct {
        const char *value;
        uint64_t stepback_ns;
        int stop;
    } cases[] = {
        {"", 0, -1},
        {"noted", 0, 2},
        {"noted", 5500000000ull, 3},   // 110 lies within 5.5 s of the end
        {"noted", 9000000000ull, -1},
        {"0 1", 0, -1},                // written for another size
        {"0", 0, -1},
        {"x SIZE", 0, -1},
        {"-0 SIZE", 0, -1},
        {" 0 SIZE", 0, -1},
        {"0 SIZE 1", 0, -1},
        {"0 SIZE<NUL>junk", 0, -1},    // the text ends early; the value does not
        {"0 SIZE<NUL>", 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.value) + " " + std::to_string(c.stepback_ns));
        for (bool order : {true, false}) {
            const std::vector<uint8_t> &bytes = order ? in_order : out_of_order;
            const std::string path = dir_ / (order ? "ordered.pcap" : "stepped.pcap");
            write_file(path, bytes);
            const int fd = ::open(path.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            int rc = 0;
            std::string value = c.value;
            if (value.find("SIZE") != std::string::npos) value.replace(value.find("SIZE"), 4, std::to_string(bytes.size()));
            if (value.find("<NUL>") != std::string::npos) value.replace(value.find("<NUL>"), 5, std::string(1, '\0'));
            if (value == "noted")
                rc = pkz_stored_note_stepback(fd, order ? c.stepback_ns : 16000000000ull);
            else if (!value.empty())
                rc = fsetxattr(fd, "user.pkz.stepback", value.data(), value.size(), 0);
            const int err = errno;
            ::close(fd);
            if (rc != 0 && err == ENOTSUP) GTEST_SKIP() << "no extended attributes on " << path;
            ASSERT_EQ(rc, 0) << std::strerror(err);
            file_ = {};
            ASSERT_EQ(pkz_file_set_path(&file_, path.c_str()), 0);
            ASSERT_EQ(pkz_file_check(&file_), 0);
            ASSERT_EQ(pkz_file_open(&file_), 0);
            file_.out_of_order = 1;
            const auto got = read_all(file_, nullptr, nullptr, b, e);
            std::vector<uint64_t> secs;
            for (const auto &g : got) secs.push_back(g.timestamp_ns / 1000000000ull);
            if (order) {
                EXPECT_EQ(secs, std::vector<uint64_t>{102});
                EXPECT_EQ(file_.offset, c.stop < 0 ? bytes.size() : 24 + uint64_t(c.stop) * record);
            } else {
                EXPECT_EQ(secs, (std::vector<uint64_t>{102, 103, 104}));
            }
            pkz_file_close(&file_);
        }
    }
}

TEST_F(Reader, AnIndexInUseDecidesOverTheStepBackNoted) {
    // A file whose clock stepped back by 16 s while its attribute says it
    // never did, read as a timeline walk reads it: with its index (digest
    // times or not) every record of [101.x, 105] comes back; without, the
    // attribute ends the read at 110. The index states the first and last
    // records' times: the least and greatest here, as the recorder's do.
    const uint32_t stepped[] = {101, 102, 110, 103, 104, 120};
    Pcap p = capture(std::vector<std::vector<uint8_t>>(6, ipv4_frame(1, 2, 3, 4)), 100);
    for (size_t i = 0; i < 6; i++) p.records[i].sec = stepped[i];
    const std::vector<uint8_t> bytes = serialize(p);
    const uint64_t b = 101ull * 1000000000ull + 1, e = 105ull * 1000000000ull;
    const std::string path = dir_ / "stepped.pcap";
    for (bool timestamps : {true, false}) {
        IndexOptions opt;
        opt.timestamps = timestamps;
        write_file(path + ".idx", build_index(p, opt));
        for (bool with_index : {true, false}) {
            SCOPED_TRACE(std::string(timestamps ? "digest times" : "no digest times") +
                         (with_index ? ", index" : ", no index"));
            write_file(path, bytes);
            const std::string value = "0 " + std::to_string(bytes.size());
            if (setxattr(path.c_str(), "user.pkz.stepback", value.data(), value.size(), 0) != 0 && errno == ENOTSUP)
                GTEST_SKIP() << "no extended attributes on " << path;
            file_ = {};
            ASSERT_EQ(pkz_file_set_path(&file_, path.c_str()), 0);
            ASSERT_EQ(pkz_file_check(&file_), 0);
            ASSERT_EQ(pkz_file_open(&file_), 0);
            ASSERT_EQ(file_.stepback_known, 1);
            if (with_index) load_index(path + ".idx");
            pkz_file_state_range(&file_, with_index ? &index_.header : nullptr);
            file_.out_of_order = 1;
            std::vector<uint64_t> secs;
            for (const auto &g : read_all(file_, with_index ? &index_ : nullptr, nullptr, b, e))
                secs.push_back(g.timestamp_ns / 1000000000ull);
            EXPECT_EQ(secs, with_index ? (std::vector<uint64_t>{102, 103, 104}) : (std::vector<uint64_t>{102}));
            pkz_file_close(&file_);
            pkz_index_free(&index_);
        }
    }
}

TEST_F(Reader, VerifyFlagDropsWhatTheProgramRejects) {
    Pcap p = capture({ipv4_frame(0x0a000001, 0x0a000002, 1, 2, 17), ipv4_frame(0x0a000001, 0x0a000002, 1, 2, 6),
                      ipv4_frame(0x0a000003, 0x0a000002, 1, 2, 6)});
    std::string path = dir_ / "verify.pcap";
    write_file(path + ".idx", build_index(p));
    Filter index_filter("host 10.0.0.1");
    Filter program("tcp");
    for (int verify : {0, 1}) {
        open(path, serialize(p));
        load_index(path + ".idx", index_filter.tree);
        pkz_filter_set filters{index_filter.tree, nullptr, program.program(), uint8_t(verify), 0, 0};
        EXPECT_EQ(read_all(file_, &index_, &filters).size(), verify ? 1u : 2u);
        pkz_file_close(&file_);
    }
}

TEST_F(Reader, InvalidLengthWarningOncePerProcess) {
    Pcap p = capture({std::vector<uint8_t>(30, 0xab), ipv4_frame(1, 2, 3, 4, 17, 20000)});
    pkz_set_log_level(1);
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; round++) {
        open(dir_ / ("short" + std::to_string(round) + ".pcap"), serialize(p));
        EXPECT_EQ(read_all(file_, nullptr, nullptr).size(), 2u);
        pkz_file_close(&file_);
    }
    std::string err = testing::internal::GetCapturedStderr();
    pkz_set_log_level(0);
    size_t first = err.find("Warning: invalid packet length 30");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("invalid packet length", first + 30), std::string::npos) << err;
}

TEST_F(Reader, CheckRefusesWhatCannotBeRead) {
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        int err;
    } cases[] = {
        {"empty.pcap", std::vector<uint8_t>(24, 0), ENODATA},
        {"file.txt", std::vector<uint8_t>(100, 0), EINVAL},
        {"bad.pkz", std::vector<uint8_t>(100, 0), ESPIPE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / c.name, c.bytes);
        pkz_stored_file f{};
        pkz_file_set_path(&f, (dir_ / c.name).c_str());
        EXPECT_EQ(pkz_file_check(&f), -1);
        EXPECT_EQ(errno, c.err);
    }
    pkz_stored_file f{};
    EXPECT_EQ(pkz_file_set_path(&f, std::string(5000, 'a').c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
