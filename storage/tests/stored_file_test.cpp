// The one walk over a stored file's records and the one reader of what it
// states: the same damaged files give the same records as pcap and as pkz,
// and the late entries agree with the walk on the least record time.
#include "pkz.h"
#include "temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using storage_test::TempDir;

namespace {

constexpr uint32_t kSlot = 1797170400;  // a slot start: the second record's slot, 700 s before the first's

std::vector<uint8_t> pcap_header()
{
    const uint32_t h[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(h), reinterpret_cast<const uint8_t *>(h) + 24);
}

void put_record(std::vector<uint8_t> &out, uint32_t sec, uint32_t usec, uint32_t caplen, uint32_t wire,
                uint8_t last_byte = 0x5a)
{
    const uint32_t h[4] = {sec, usec, caplen, wire};
    out.insert(out.end(), reinterpret_cast<const uint8_t *>(h), reinterpret_cast<const uint8_t *>(h) + 16);
    const size_t at = out.size();
    out.resize(at + caplen, 0x33);
    if (caplen)
        out.back() = last_byte;
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

pkz_record_walk walk(const std::string &path)
{
    pkz_record_walk w;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(pkz_walk_records(fd, nullptr, nullptr, &w), 0);
    close(fd);
    return w;
}

struct WalkCase {
    const char *name;
    uint64_t records;  // taken
    uint64_t timed;    // of them with a time
    uint32_t least;    // their least time
    bool zeros;        // the walk ended on zeros
    bool more;         // bytes past where it ended that no cut or zero-filled end explains
    bool complete;
};

// The first record (kSlot + 700) is always whole; what follows is damaged
// or not. The second record, when its time counts, is the least.
std::vector<uint8_t> damaged(const std::string &name)
{
    std::vector<uint8_t> f = pcap_header();
    put_record(f, kSlot + 700, 0, 60, 60);
    if (name == "whole") {
        put_record(f, kSlot + 10, 0, 60, 60);
        put_record(f, kSlot + 20, 0, 60, 60, 0);
    } else if (name == "zero wire length") {
        put_record(f, kSlot + 10, 0, 60, 0);
    } else if (name == "captured length above 262,144") {
        put_record(f, kSlot + 10, 0, 262145, 262145);
    } else if (name == "captured length above the snap length") {
        put_record(f, kSlot + 10, 0, 70000, 70000);
    } else if (name == "fraction out of range") {
        put_record(f, kSlot + 10, 1000000, 60, 60);
        put_record(f, kSlot + 20, 0, 60, 60);
    } else if (name == "cut header") {
        put_record(f, kSlot + 10, 0, 60, 60);
        put_record(f, kSlot + 20, 0, 60, 60);
        f.resize(f.size() - 60 - 6);
    } else if (name == "cut record") {
        put_record(f, kSlot + 10, 0, 60, 60);
        f.resize(f.size() - 1);
    } else if (name == "zero-filled tail") {
        put_record(f, kSlot + 10, 0, 60, 60);
        put_record(f, kSlot + 20, 0, 60, 60, 0);
        f.resize(f.size() + 40, 0);
    } else if (name == "a block never written before the end") {
        f.resize(f.size() + 100, 0);
        put_record(f, kSlot + 20, 0, 60, 60);
    } else if (name == "a captured length garbled to run past the end, over records") {
        const size_t at = f.size();
        put_record(f, kSlot + 10, 0, 60, 60);
        put_record(f, kSlot + 20, 0, 60, 60);
        put_record(f, kSlot + 30, 0, 60, 60);
        f[at + 10] = 1;  // 65,596 bytes: past the end, yet a length a record can have
    } else if (name == "zero-filled from inside a record") {
        put_record(f, kSlot + 10, 0, 60, 60);
        put_record(f, kSlot + 20, 0, 60, 60);
        std::fill(f.end() - 20, f.end(), 0);
        f.resize(f.size() + 8, 0);
    }
    return f;
}

TEST(StoredFile, OneWalkOneRuleForEveryReader)
{
    const WalkCase cases[] = {
        {"whole", 3, 3, kSlot + 10, false, false, true},
        {"zero wire length", 1, 1, kSlot + 700, false, true, false},
        {"captured length above 262,144", 1, 1, kSlot + 700, false, true, false},
        {"captured length above the snap length", 2, 2, kSlot + 10, false, false, true},
        // Read past, as readers do; its time is not taken.
        {"fraction out of range", 3, 2, kSlot + 20, false, false, true},
        {"cut header", 2, 2, kSlot + 10, false, false, false},
        {"cut record", 1, 1, kSlot + 700, false, false, false},
        // Records begin inside it: it was not cut short, its length is damaged.
        {"a captured length garbled to run past the end, over records", 1, 1, kSlot + 700, false, true, false},
        // The last record ends in zeros where zeros begin: given back.
        {"zero-filled tail", 2, 2, kSlot + 10, true, false, false},
        {"zero-filled from inside a record", 2, 2, kSlot + 10, true, false, false},
        {"a block never written before the end", 1, 1, kSlot + 700, true, true, false},
    };
    setenv("TZ", "UTC", 1);
    tzset();
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d("storedfile");
        const std::vector<uint8_t> image = damaged(c.name);
        const std::string pcap = d / "f.pcap", pkz = d / "f.pkz";
        write_bytes(pcap, image);

        const pkz_record_walk w = walk(pcap);
        EXPECT_EQ(w.format, PKZ_STORED_PCAP);
        EXPECT_EQ(w.records, c.records);
        EXPECT_EQ(w.timed, c.timed);
        EXPECT_EQ(w.zeros, c.zeros);
        EXPECT_EQ(w.more, c.more);
        EXPECT_EQ(pkz_walk_complete(&w), c.complete);
        EXPECT_EQ(w.stated, image.size());
        EXPECT_EQ(w.least_ns, uint64_t(c.least) * 1000000000ull);
        EXPECT_EQ(w.greatest_ns, uint64_t(kSlot + 700) * 1000000000ull);

        // The same bytes stored as pkz walk the same.
        std::vector<uint8_t> z(pkz_max_image_length(image.size()));
        const int64_t n = pkz_compress_image(image.data(), image.size(), 0, 0, 0, 0, z.data(), z.size());
        ASSERT_GT(n, 0);
        z.resize(size_t(n));
        write_bytes(pkz, z);
        const pkz_record_walk p = walk(pkz);
        EXPECT_EQ(p.format, PKZ_STORED_PKZ);
        EXPECT_EQ(p.records, w.records);
        EXPECT_EQ(p.whole, w.whole);
        EXPECT_EQ(p.least_ns, w.least_ns);
        EXPECT_EQ(p.more, w.more);
        EXPECT_EQ(pkz_walk_complete(&p), pkz_walk_complete(&w));

        // Both read the first record alike.
        pkz_stored_facts a, b;
        ASSERT_EQ(pkz_stored_facts_read(pcap.c_str(), nullptr, 0, &a), 0);
        ASSERT_EQ(pkz_stored_facts_read(pkz.c_str(), nullptr, PKZ_FACTS_FIRST_RECORD, &b), 0);
        EXPECT_TRUE(a.first_known && b.first_known);
        EXPECT_EQ(a.first_ns, uint64_t(kSlot + 700) * 1000000000ull);
        EXPECT_EQ(b.first_ns, a.first_ns);

        // The late entries find the least time the walk found: one naming
        // it exactly when it lies before the file's own slot.
        const std::string root = d / "tl";
        struct timeval first = {time_t(kSlot + 700), 0};
        ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, pcap.c_str(), nullptr, nullptr, first, 0, 0, 0755), 0);
        char **late = nullptr;
        size_t count = 0;
        ASSERT_EQ(timeline_list_late(root.c_str(), uint64_t(kSlot) * 1000000000ull,
                                     uint64_t(kSlot + 700) * 1000000000ull, &late, &count), 0);
        const bool before_own_slot = w.least_ns < uint64_t(kSlot + 600) * 1000000000ull;
        ASSERT_EQ(count, before_own_slot ? 1u : 0u);
        uint64_t least_us = 0;
        if (count) {
            EXPECT_EQ(timeline_late_span(strrchr(late[0], '/') + 1, &least_us, nullptr, nullptr, 0), 1) << late[0];
        }
        EXPECT_EQ(least_us, before_own_slot ? w.least_ns / 1000 : 0);
        timeline_free_paths(late, count);
    }
}

// A walk its caller gives up ends before the next record, with ECANCELED,
// in both formats; one never given up walks as the plain walk does.
TEST(StoredFile, AWalkGivenUpEndsBeforeItsNextRecord)
{
    TempDir d("storedfile");
    const std::vector<uint8_t> image = damaged("whole");
    const std::string pcap = d / "f.pcap", pkz = d / "f.pkz";
    write_bytes(pcap, image);
    std::vector<uint8_t> z(pkz_max_image_length(image.size()));
    const int64_t n = pkz_compress_image(image.data(), image.size(), 0, 0, 0, 0, z.data(), z.size());
    ASSERT_GT(n, 0);
    z.resize(size_t(n));
    write_bytes(pkz, z);
    struct asked {
        int times = 0, give_up_at;
    };
    const auto stop = [](void *ctx) {
        auto *a = static_cast<asked *>(ctx);
        return ++a->times >= a->give_up_at ? 1 : 0;
    };
    for (const std::string &path : {pcap, pkz}) {
        SCOPED_TRACE(path);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        pkz_record_walk w;
        asked after_two{0, 3};
        errno = 0;
        EXPECT_EQ(pkz_walk_records_until(fd, nullptr, nullptr, stop, &after_two, &w), -1);
        EXPECT_EQ(errno, ECANCELED);
        EXPECT_EQ(w.records, 2u);
        EXPECT_FALSE(pkz_walk_complete(&w));
        asked never{0, 1 << 30};
        EXPECT_EQ(pkz_walk_records_until(fd, nullptr, nullptr, stop, &never, &w), 0);
        EXPECT_EQ(w.records, 3u);
        EXPECT_TRUE(pkz_walk_complete(&w));
        close(fd);
    }
}

// What a file states: the range of its own index before its pkz header's,
// an index of another file or cut short none of it.
TEST(StoredFile, StatedTimesComeFromTheFilesOwnIndex)
{
    TempDir d("storedfile");
    std::vector<uint8_t> image = pcap_header();
    put_record(image, kSlot + 5, 0, 40, 40);
    const std::string pcap = d / "f.pcap", index = d / "f.pcap.idx";
    write_bytes(pcap, image);
    pkz_index_header h = {};
    h.magic = PKZ_INDEX_MAGIC;
    h.version = PKZ_INDEX_VERSION;
    h.pcap_length = image.size();
    h.packet_count = 1;
    h.digest_stored_length = h.digest_raw_length = pkz_digest_size(PKZ_INDEX_VERSION, 0, 0);
    h.first_sec = kSlot + 5;
    h.last_sec = kSlot + 5;
    std::vector<uint8_t> idx(reinterpret_cast<uint8_t *>(&h), reinterpret_cast<uint8_t *>(&h) + sizeof h);
    idx.resize(idx.size() + h.digest_stored_length);
    const struct {
        const char *name;
        size_t cut;       // bytes of the index kept (0: all)
        uint64_t length;  // the pcap length it is made for
        uint8_t state;
    } cases[] = {
        {"its own", 0, image.size(), PKZ_INDEX_OWN},
        {"cut short", 80, image.size(), PKZ_INDEX_OTHER},
        {"another file's", 0, image.size() + 1, PKZ_INDEX_OTHER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.pcap_length = c.length;
        std::memcpy(idx.data(), &h, sizeof h);
        write_bytes(index, std::vector<uint8_t>(idx.begin(), c.cut ? idx.begin() + long(c.cut) : idx.end()));
        pkz_stored_facts f;
        ASSERT_EQ(pkz_stored_facts_read(pcap.c_str(), index.c_str(), 0, &f), 0);
        EXPECT_EQ(f.index, c.state);
        uint64_t least = 0, greatest = 0;
        EXPECT_EQ(pkz_stored_range(&f, &least, &greatest), c.state == PKZ_INDEX_OWN);
        uint64_t tl_least = 0;
        EXPECT_EQ(timeline_stated_least(pcap.c_str(), &tl_least), c.state == PKZ_INDEX_OWN ? 1 : 0);
        EXPECT_EQ(tl_least, least);
    }
}

}  // namespace

// What a writer notes of a clock that stepped back, held against a naive
// count over the same times: the step back is the largest drop below a
// time before it, and every record before the first lies in one of at most
// PKZ_STEP_SPANS spans, apart, each from and to a time noted.
TEST(StoredFile, StepsCoverEveryEarlierRecordInAFewSpans)
{
    const uint64_t s = 1000000000ull, first = 1797170400ull * s;
    std::vector<std::vector<uint64_t>> runs = {
        {first, first + 1, first + 2},  // in order
        {first, 0, first + 5, first - 3650ull * 86400 * s, first + 6},  // two strays
        {first, first - 700 * s, first - 699 * s, first - 698 * s, first + 10},  // one stretch
    };
    uint64_t seed = 7;
    const auto next = [&seed] { return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
    for (int k = 0; k < 200; k++) {
        // A random mix of strays, stretches stepped back and times in order.
        std::vector<uint64_t> times = {first};
        for (int i = 0, n = int(next() % 60); i < n; i++) {
            const uint64_t r = next() % 4;
            times.push_back(r == 0 ? next() % (20 * s) : r == 1 ? first - next() % (4000 * s)
                                                              : r == 2 ? times.back() + next() % (2 * s)
                                                                       : first + next() % (100 * s));
        }
        runs.push_back(times);
    }
    for (const auto &times : runs) {
        pkz_record_steps st;
        pkz_record_steps_init(&st, times[0]);
        uint64_t greatest = 0, stepback = 0;
        for (uint64_t t : times) {
            pkz_record_steps_note(&st, t);
            stepback = std::max(stepback, greatest > t ? greatest - t : 0);
            greatest = std::max(greatest, t);
        }
        EXPECT_EQ(st.records, times.size());
        EXPECT_EQ(st.greatest_ns, greatest);
        EXPECT_EQ(st.stepback_ns, stepback);
        ASSERT_LE(st.count, uint32_t(PKZ_STEP_SPANS));
        for (uint32_t i = 0; i < st.count; i++) {
            EXPECT_LE(st.spans[i].least_ns, st.spans[i].greatest_ns);
            if (i) {
                EXPECT_GT(st.spans[i].least_ns, st.spans[i - 1].greatest_ns + PKZ_STEP_JOIN_NS);
            }
            for (uint64_t end : {st.spans[i].least_ns, st.spans[i].greatest_ns})
                EXPECT_NE(std::find(times.begin(), times.end(), end), times.end()) << "a span ends at a record";
        }
        for (uint64_t t : times) {
            bool in = false;
            for (uint32_t i = 0; i < st.count; i++)
                in = in || (st.spans[i].least_ns <= t && t <= st.spans[i].greatest_ns);
            EXPECT_EQ(in, t < times[0]) << t;
        }
    }
    // The stretch is one span, the two strays two.
    pkz_record_steps st;
    pkz_record_steps_init(&st, first);
    for (uint64_t t : runs[2])
        pkz_record_steps_note(&st, t);
    EXPECT_EQ(st.count, 1u);
    pkz_record_steps_init(&st, first);
    for (uint64_t t : runs[1])
        pkz_record_steps_note(&st, t);
    EXPECT_EQ(st.count, 2u);
}
