// Late links: a file whose records a clock that stepped back put in earlier
// slots is linked there too, read once by a walk, and removed with the file.
#include "pkz.h"

#include <gtest/gtest.h>

#include "temp_files.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using storage_test::TempDir;
using storage_test::write_file;

constexpr long kT = 1797170400; // a slot start

void utc()
{
    setenv("TZ", "UTC", 1);
    tzset();
}

timeval tv(long sec, long usec = 0)
{
    timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

std::string slot_of(const std::string &root, long t)
{
    char dir[4096];
    EXPECT_EQ(timeline_slot_dir(dir, sizeof dir, root.c_str(), t), 0);
    return dir;
}

bool lexists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A microsecond pcap file of records at the given seconds.
void write_pcap(const std::string &path, const std::vector<uint32_t> &secs)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    const uint32_t head[6] = {0xa1b2c3d4u, 2u | 4u << 16, 0, 0, 65535, 1};
    out.write(reinterpret_cast<const char *>(head), sizeof head);
    for (uint32_t s : secs) {
        const uint32_t rec[4] = {s, 0, 20, 20};
        out.write(reinterpret_cast<const char *>(rec), sizeof rec);
        out.write(std::string(20, 'x').data(), 20);
    }
}

std::vector<std::string> entries(const std::string &root)
{
    std::vector<std::string> v;
    if (!fs::exists(root))
        return v;
    for (const auto &e : fs::recursive_directory_iterator(root))
        v.push_back(e.path().lexically_relative(root).string());
    std::sort(v.begin(), v.end());
    return v;
}

struct Reader {
    std::vector<std::string> opened;
    int left = 0;
    static Reader *of(void *c) { return static_cast<Reader *>(c); }
    static int check(void *, const char *) { return 0; }
    static int load(void *, const char *) { return -1; }
    static void free_index(void *) {}
    static int open_file(void *c, const char *path, int)
    {
        of(c)->opened.push_back(fs::path(path).filename());
        of(c)->left = 1;
        return 0;
    }
    static int next(void *c) { return of(c)->left-- > 0 ? 60 : 0; }
    static void close_file(void *) {}
};

const pkz_timeline_file_ops kOps = {Reader::check, Reader::load, Reader::free_index,
                                    Reader::open_file, Reader::next, Reader::close_file};

// The names of the files a walk over [begin, end] opens, in order; the
// problems it met in *problems, else expected to be none.
std::vector<std::string> walk(const std::string &root, long begin, long end, int *problems = nullptr)
{
    pkz_timeline_walk w;
    Reader r;
    EXPECT_EQ(timeline_walk_init(&w, root.c_str(), uint64_t(begin) * 1000000000ull, uint64_t(end) * 1000000000ull), 0);
    while (timeline_advance(&w, &kOps, &r) > 0) {
    }
    if (problems)
        *problems = w.problems;
    else
        EXPECT_EQ(w.problems, 0) << w.problem;
    timeline_walk_release(&w, &kOps, &r);
    return r.opened;
}

// A late entry's name for spans of whole seconds.
std::string entry_name(long first, const std::vector<std::pair<long, long>> &spans, const char *ext = ".pcap")
{
    std::string name = std::to_string(first) + ".000000.late";
    for (const auto &s : spans)
        name += "." + std::to_string(s.first) + ".000000-" + std::to_string(s.second) + ".000000";
    return name + ext;
}

// A file with one record before its own slot.
std::string entry_name(long first, long least)
{
    return entry_name(first, {{least, least}});
}

// A late entry as the release before spans made it.
std::string old_entry_name(long first, long least, const char *ext = ".pcap")
{
    return std::to_string(first) + ".000000.late." + std::to_string(least) + ".000000" + ext;
}

// Late links as the release before late entries made them: one per slot
// from that of least up to the one before first's, back link to the first.
void per_slot_links(const std::string &root, const std::string &file, long first, long least)
{
    const std::string name = "/" + std::to_string(first) + ".000000.late.pcap";
    for (long t = least - least % 600; t < first - first % 600; t += 600) {
        fs::create_directories(slot_of(root, t));
        ASSERT_EQ(symlink(file.c_str(), (slot_of(root, t) + name).c_str()), 0);
    }
    ASSERT_EQ(symlink((slot_of(root, least) + name).c_str(), (file + ".late.timeline").c_str()), 0);
}

std::vector<std::string> late_entries(const std::string &root)
{
    std::vector<std::string> v;
    for (const std::string &e : entries(root))
        if (e.find(".late.") != std::string::npos)
            v.push_back(e);
    return v;
}

} // namespace

TEST(TimelineLateLinks, NamesOfLateEntriesAndLinks)
{
    char own[64];
    uint64_t least = 0, first = 0;
    EXPECT_EQ(timeline_late_name("1797170400.000042.late.pcap", own, sizeof own), 1);
    EXPECT_STREQ(own, "1797170400.000042.pcap");
    EXPECT_EQ(timeline_late_name("1797170400.000042.late.pkz", own, sizeof own), 1);
    EXPECT_STREQ(own, "1797170400.000042.pkz");
    EXPECT_EQ(timeline_late_span("1797170400.000042.late.1797000000.000007.pkz", &least, &first, own, sizeof own), 1);
    EXPECT_STREQ(own, "1797170400.000042.pkz");
    EXPECT_EQ(least, 1797000000000007ull);
    EXPECT_EQ(first, 1797170400000042ull);
    EXPECT_EQ(timeline_late_name("1797170400.000042.late.1797000000.000007.pcap", own, sizeof own), 1);
    EXPECT_EQ(timeline_late_span("1797170400.000042.late.pcap", nullptr, nullptr, nullptr, 0), 0);
    for (const char *not_late :
         {"1797170400.000042.pcap", "1797170400.000042.late.pcap.idx", "1797170400.42.late.pcap",
          "x1797170400.000042.late.pcap", "1797170400.000042.late.pcapx", ".late.pcap", "7-1797170400.000042.late.pcap",
          "1797170400.000042.late.1797000000.000007.pcap.idx", "1797170400.000042.late.5.000000-6.000000.pcap.idx",
          "1797170400.000042.late.abc", "17971704000000000000000.000042.late.1.000000-2.000000.pcap"})
        EXPECT_EQ(timeline_late_name(not_late, own, sizeof own), 0) << not_late;
    EXPECT_EQ(timeline_late_name("1797170400.000042.late.pcap", own, 10), 0) << "own name does not fit";

    // Entries naming the spans of their records: the least time is where
    // the first begins, each span ends with its last microsecond.
    const char *spanned = "1797170400.000042.late.0.000005-0.000009.1481810400.000000-1481810460.500000.pkz";
    EXPECT_EQ(timeline_late_span(spanned, &least, &first, own, sizeof own), 1);
    EXPECT_STREQ(own, "1797170400.000042.pkz");
    EXPECT_EQ(least, 5u);
    EXPECT_EQ(first, 1797170400000042ull);
    EXPECT_EQ(timeline_late_name(spanned, own, sizeof own), 1);
    pkz_time_span spans[PKZ_STEP_SPANS];
    uint32_t count = 0;
    EXPECT_EQ(timeline_late_spans(spanned, spans, &count), 1);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(spans[0].least_ns, 5000u);
    EXPECT_EQ(spans[0].greatest_ns, 9999u);
    EXPECT_EQ(spans[1].least_ns, 1481810400000000000ull);
    EXPECT_EQ(spans[1].greatest_ns, 1481810460500000999ull);
    // The form before spans names one, from its least time to the first record.
    EXPECT_EQ(timeline_late_spans("1797170400.000042.late.1797000000.000007.pcap", spans, &count), 1);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(spans[0].least_ns, 1797000000000007000ull);
    EXPECT_EQ(spans[0].greatest_ns, 1797170400000042999ull);
    EXPECT_EQ(timeline_late_spans("1797170400.000042.late.pcap", spans, &count), 0) << "a per-slot link names none";
}

// Spans in an entry's name that do not parse, each form after the file's
// own link name; the entry stands for every time before its first record.
const char *const kUnparsedSpans[] = {
    ".late.abc-def", ".late.1797170300.000000-1797170200.000000", ".late.1e30",
    ".late.1797170200.000000-1797170201.000000.x1", ".late.1797170200.000000-",
    ".late.1797170200.000000-1797170201.000000.", ".late.1797170200.000000-1797170201.000000-1797170202.000000",
    ".late.1797170200.7.pcap", ".late.17970000000000.000007", ".late..000007", ".late.", ".late.pcap",
    // Past the file's first record, where no entry's records lie.
    ".late.1797170300.000000-1797180000.000000", ".late.1797180000.000000",
    // Seven spans, one more than are ever named.
    ".late.1.000000-2.000000.3.000000-4.000000.5.000000-6.000000.7.000000-8.000000.9.000000-10.000000.11.000000-"
    "12.000000.13.000000-14.000000",
};

TEST(TimelineLateLinks, AnEntryWhoseSpansDoNotParseStandsForEveryTimeBefore)
{
    for (const char *ext : {".pcap", ".pkz"}) {
        for (const char *bad : kUnparsedSpans) {
            const std::string name = std::string("1797170400.000042") + bad + ext;
            SCOPED_TRACE(name);
            char own[64];
            uint64_t least = 1, first = 0;
            EXPECT_EQ(timeline_late_name(name.c_str(), own, sizeof own), 1);
            EXPECT_EQ(std::string(own), std::string("1797170400.000042") + ext);
            EXPECT_EQ(timeline_late_span(name.c_str(), &least, &first, own, sizeof own), 1);
            EXPECT_EQ(least, 0u);
            EXPECT_EQ(first, 1797170400000042ull);
            pkz_time_span spans[PKZ_STEP_SPANS];
            uint32_t count = 0;
            EXPECT_EQ(timeline_late_spans(name.c_str(), spans, &count), 1);
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(spans[0].least_ns, 0u);
            EXPECT_EQ(spans[0].greatest_ns, 1797170400000042999ull);
        }
    }
}

// A file whose stepped records only its late entry finds (a file between
// states nothing, so no look past the end reaches it), the entry renamed
// with spans that do not parse and its back link following it: a walk over
// the stepped record reads the file once, without a problem; a restart
// names the entry anew, a removal takes it with the file.
TEST(TimelineLateLinks, AWalkReadsTheFileOfAnEntryWhoseSpansDoNotParse)
{
    utc();
    const long first = kT + 1801, least = kT + 5;
    for (const char *bad : kUnparsedSpans) {
        SCOPED_TRACE(bad);
        TempDir d("pkzlate");
        const std::string root = d / "tl", file = d / "s/f.pcap", between = d / "s/b.pcap";
        write_pcap(file, {uint32_t(first), uint32_t(least)});
        write_pcap(between, {uint32_t(kT + 700)});
        ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, tv(first), 0, 0, 0755), 0);
        ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, between.c_str(), nullptr, nullptr, tv(kT + 700), 0, 0, 0755), 0);
        const std::string level = root + "/2026/12/13/14/", made = entry_name(first, least);
        const std::string renamed = std::to_string(first) + ".000000" + bad + ".pcap";
        const auto rename_entry = [&] {
            ASSERT_EQ(rename((level + made).c_str(), (level + renamed).c_str()), 0);
            ASSERT_EQ(unlink((file + ".late.timeline").c_str()), 0);
            ASSERT_EQ(symlink((level + renamed).c_str(), (file + ".late.timeline").c_str()), 0);
        };
        rename_entry();
        const std::string own = std::to_string(first) + ".000000.pcap", other = std::to_string(kT + 700) + ".000000.pcap";
        EXPECT_EQ(walk(root, least, least), std::vector<std::string>{renamed});
        EXPECT_EQ(walk(root, kT, kT + 3000), (std::vector<std::string>{renamed, other}));
        EXPECT_EQ(walk(root, kT + 2400, kT + 2400), std::vector<std::string>{own}) << "past its first: its own link";
        std::vector<std::string> listed;
        char **paths = nullptr;
        size_t count = 0;
        ASSERT_EQ(timeline_list_late(root.c_str(), uint64_t(least) * 1000000000ull, uint64_t(least) * 1000000000ull,
                                     &paths, &count), 0);
        for (size_t i = 0; i < count; i++)
            listed.push_back(paths[i]);
        timeline_free_paths(paths, count);
        EXPECT_EQ(listed, std::vector<std::string>{level + renamed});

        EXPECT_EQ(timeline_check_late_links(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, 0, 0, 0755), 1);
        EXPECT_EQ(late_entries(root), std::vector<std::string>{"2026/12/13/14/" + made});
        EXPECT_EQ(fs::read_symlink(file + ".late.timeline"), level + made);
        rename_entry();
        EXPECT_EQ(timeline_remove_link(root.c_str(), nullptr, file.c_str()), 0);
        EXPECT_EQ(late_entries(root), std::vector<std::string>{});
        EXPECT_FALSE(lexists(file + ".late.timeline"));
    }
}

// One late entry per file (and one for its index), whatever the distance
// back, in the deepest level holding the slots of its least and first
// times; removed with the file together with the levels it emptied.
TEST(TimelineLateLinks, OneEntryPerFileWhateverTheDistance)
{
    utc();
    TempDir d("pkzlate");
    const std::string root = d / "tl", file = d / "s/f.pcap", index = d / "s/f.pcap.idx";
    write_file(file);
    write_file(index);
    const long first = kT + 1801; // 2026-12-13 14:30:01
    const struct {
        long least;
        std::string level;
    } cases[] = {
        {kT + 5, "2026/12/13/14/"},
        {kT - 3600, "2026/12/13/"},
        {kT - 3 * 86400, "2026/12/"},
        {kT - 100L * 86400, "2026/"},
        {kT - 24L * 365 * 86400, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_EQ(timeline_add_links_least(root.c_str(), nullptr, file.c_str(), nullptr, index.c_str(), tv(first), tv(c.least), 1, 0,
                                           0755), 0);
        const std::string entry = root + "/" + c.level + entry_name(first, c.least);
        EXPECT_EQ(fs::read_symlink(entry), file);
        EXPECT_EQ(fs::read_symlink(entry + ".idx"), index);
        EXPECT_EQ(fs::read_symlink(file + ".late.timeline"), entry);
        EXPECT_EQ(fs::read_symlink(index + ".late.timeline"), entry + ".idx");
        EXPECT_EQ(late_entries(root).size(), 2u);
        EXPECT_EQ(entries(root).size(), 9u) << "five levels, two own links, two late entries";
        // Linked again (a restart completing it): identical links count as made.
        EXPECT_EQ(timeline_add_links_least(root.c_str(), nullptr, file.c_str(), nullptr, index.c_str(), tv(first), tv(c.least), 1, 0,
                                           0755), 0);
        int problems = 0;
        EXPECT_EQ(walk(root, c.least, c.least, &problems), std::vector<std::string>{entry_name(first, c.least)});
        EXPECT_EQ(problems, 0);

        EXPECT_EQ(timeline_remove_links(root.c_str(), nullptr, file.c_str(), nullptr, index.c_str(), 1), 0);
        EXPECT_EQ(entries(root), std::vector<std::string>{}) << "every level emptied is gone";
        for (const char *back : {".timeline", ".late.timeline"}) {
            EXPECT_FALSE(lexists(file + back)) << back;
            EXPECT_FALSE(lexists(index + back)) << back;
        }
        EXPECT_TRUE(fs::exists(root));
    }

    // No late entry where the least time lies in the file's own slot.
    ASSERT_EQ(timeline_add_links_least(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, tv(first), tv(kT + 1800), 0, 0, 0755), 0);
    EXPECT_FALSE(lexists(file + ".late.timeline"));
    EXPECT_EQ(entries(root).size(), 6u) << "year, month, day, hour, slot, link";
}

// A late entry that cannot be made leaves the file's own links, and says so.
TEST(TimelineLateLinks, AnEntryThatCannotBeMadeLeavesTheOwnLinks)
{
    utc();
    TempDir d("pkzlate");
    const std::string root = d / "tl", file = d / "s/f.pcap";
    write_file(file);
    const long first = kT + 1801;
    // Something else already stands at the entry's name.
    fs::create_directories(root + "/2026/12/13/14");
    write_file(root + "/2026/12/13/14/" + entry_name(first, kT + 5));
    errno = 0;
    EXPECT_EQ(timeline_add_links_least(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, tv(first), tv(kT + 5), 0, 0, 0755),
              PKZ_TIMELINE_LATE_UNLINKED);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(fs::read_symlink(slot_of(root, first) + "/" + std::to_string(first) + ".000000.pcap"), file);
    EXPECT_FALSE(lexists(file + ".late.timeline"));
}

// Without a stated time the links read the least time from the records of a
// plain pcap file (a restart linking a file written without index).
TEST(TimelineLateLinks, LeastTimeOfAPlainPcapIsReadFromItsRecords)
{
    utc();
    TempDir d("pkzlate");
    const std::string root = d / "tl", file = d / "s/p.pcap";
    write_pcap(file, {uint32_t(kT + 650), uint32_t(kT + 10), uint32_t(kT + 11)});
    ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, tv(kT + 650), 0, 0, 0755), 0);
    // Records a second apart are one span.
    EXPECT_EQ(fs::read_symlink(root + "/2026/12/13/14/" + entry_name(kT + 650, {{kT + 10, kT + 11}})), file);
    EXPECT_EQ(timeline_remove_link(root.c_str(), nullptr, file.c_str()), 0);
    EXPECT_TRUE(entries(root).empty());

    // Only whole records count: an earlier time in a record cut short, or in
    // a file that is no pcap, makes no late entry.
    const std::string cut = d / "s/cut.pcap", junk = d / "s/junk.pcap";
    write_pcap(cut, {uint32_t(kT + 650), uint32_t(kT + 10)});
    fs::resize_file(cut, fs::file_size(cut) - 1);
    {
        std::ofstream out(junk, std::ios::binary);
        const uint32_t words[8] = {0x01020304u, 0, 0, 0, uint32_t(kT + 10), 0, 4, 4};
        out.write(reinterpret_cast<const char *>(words), sizeof words);
    }
    for (const std::string &f : {cut, junk}) {
        ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, f.c_str(), nullptr, nullptr, tv(kT + 650), 0, 0, 0755), 0) << f;
        EXPECT_FALSE(lexists(f + ".late.timeline")) << f;
        EXPECT_EQ(timeline_remove_link(root.c_str(), nullptr, f.c_str()), 0);
    }
}

// Every range covering a stepped record reads its file, a range between
// its stepped records does not, and no walk reads a file twice, whether it
// meets the file through its late entry (or an entry of the form before
// spans, or the per-slot late links of the release before), a late link and
// its own link, or its own link past the end.
TEST(TimelineLateLinks, AWalkReadsAFileOnceThroughItsLateLinks)
{
    utc();
    for (const std::string form : {"late entry", "entry before spans", "per-slot late links"}) {
        SCOPED_TRACE(form);
        TempDir d("pkzlate");
        const std::string root = d / "tl";
        const std::string stepped = d / "s/stepped.pcap";
        const long first = kT + 1801;
        write_pcap(stepped, {uint32_t(first), uint32_t(kT + 5), uint32_t(kT + 1700)});
        std::string late;
        if (form == "late entry") {
            ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, stepped.c_str(), nullptr, nullptr, tv(first), 0, 0, 0755), 0);
            late = entry_name(first, {{kT + 5, kT + 5}, {kT + 1700, kT + 1700}});
        } else {
            ASSERT_EQ(timeline_add_links_least(root.c_str(), nullptr, stepped.c_str(), nullptr, nullptr, tv(first), tv(first), 0, 0,
                                               0755), 0);
            if (form == "per-slot late links") {
                per_slot_links(root, stepped, first, kT + 5);
                late = std::to_string(first) + ".000000.late.pcap";
            } else {
                late = old_entry_name(first, kT + 5);
                const std::string entry = root + "/2026/12/13/14/" + late;
                ASSERT_EQ(symlink(stepped.c_str(), entry.c_str()), 0);
                ASSERT_EQ(symlink(entry.c_str(), (stepped + ".late.timeline").c_str()), 0);
            }
        }
        if (form != "per-slot late links") {
            EXPECT_EQ(late_entries(root), std::vector<std::string>{"2026/12/13/14/" + late});
        }
        for (long e : {kT + 700, kT + 1300, kT + 1900}) {
            const std::string f = d / ("s/" + std::to_string(e) + ".pcap");
            write_pcap(f, {uint32_t(e)});
            ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, f.c_str(), nullptr, nullptr, tv(e), 0, 0, 0755), 0);
        }
        const std::string own = std::to_string(first) + ".000000.pcap";
        const auto name = [](long e) { return std::to_string(e) + ".000000.pcap"; };
        // The forms of earlier releases name one span, from the least time
        // to the first record.
        const bool wide = form != "late entry";
        using names = std::vector<std::string>;
        const struct {
            long begin, end;
            names read;
        } cases[] = {
            {kT + 5, kT + 5, {late}},
            {kT + 650, kT + 660, wide ? names{late, name(kT + 700)} : names{name(kT + 700)}},
            {kT + 1500, kT + 1510, wide ? names{name(kT + 700), late, name(kT + 1300)}
                                        : names{name(kT + 700), name(kT + 1300)}},
            {kT + 1700, kT + 1700, wide ? names{name(kT + 700), late, name(kT + 1300)}
                                        : names{name(kT + 700), name(kT + 1300), late}},
            {kT, kT + 1300, {late, name(kT + 700), name(kT + 1300)}},
            {kT, kT + 3000, {late, name(kT + 700), name(kT + 1300), name(kT + 1900)}},
            // The walk starts a slot before: there the per-slot links find
            // the file first, an entry (whose spans end before the first
            // record) leaves it to its own link.
            {kT + 1850, kT + 1900, {name(kT + 1300), form == "per-slot late links" ? late : own, name(kT + 1900)}},
            {kT + 2500, kT + 2500, {own, name(kT + 1900)}},
            // Linked after the end: only what its late entry names could lie
            // in the range, so its own link is passed over (the file after
            // it, without late entry, is still read).
            {kT + 1800, kT + 1800, wide ? names{name(kT + 1300), late, name(kT + 1900)}
                                        : names{name(kT + 1300), name(kT + 1900)}},
        };
        for (const auto &c : cases)
            EXPECT_EQ(walk(root, c.begin, c.end), c.read) << c.begin - kT << " to " << c.end - kT;
        EXPECT_EQ(timeline_remove_link(root.c_str(), nullptr, stepped.c_str()), 0);
        EXPECT_TRUE(late_entries(root).empty());
    }
}

// What a late entry or link that does not lead to its file costs: that
// link alone, named as a problem; the file is still read through its own
// link, and through the other per-slot links of the release before.
TEST(TimelineLateLinks, ABadLateLinkCostsOnlyWhatItLeadsTo)
{
    utc();
    const long first = kT + 1801, least = kT + 5;
    const std::vector<std::string> kinds = {"dangling", "fifo", "regular file", "another stored file"};
    for (bool per_slot : {false, true}) {
        for (const std::string &kind : kinds) {
            SCOPED_TRACE((per_slot ? "per-slot link, " : "entry, ") + kind);
            TempDir d("pkzlate");
            const std::string root = d / "tl", file = d / "s/f.pcap", other = d / "s/o.pcap";
            write_pcap(file, {uint32_t(first), uint32_t(least)});
            write_pcap(other, {uint32_t(kT + 2400)});
            ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, other.c_str(), nullptr, nullptr, tv(kT + 2400), 0, 0, 0755), 0);
            std::string bad;
            if (per_slot) {
                ASSERT_EQ(timeline_add_links_least(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, tv(first), tv(first), 0, 0,
                                                   0755), 0);
                per_slot_links(root, file, first, least);
                bad = slot_of(root, kT) + "/" + std::to_string(first) + ".000000.late.pcap";
            } else {
                ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, tv(first), 0, 0, 0755), 0);
                bad = root + "/2026/12/13/14/" + entry_name(first, least);
            }
            ASSERT_EQ(unlink(bad.c_str()), 0);
            if (kind == "dangling")
                ASSERT_EQ(symlink((d / "s/gone.pcap").c_str(), bad.c_str()), 0);
            else if (kind == "fifo")
                ASSERT_EQ(mkfifo(bad.c_str(), 0644), 0);
            else if (kind == "regular file")
                write_pcap(bad, {uint32_t(least)});
            else
                ASSERT_EQ(symlink(other.c_str(), bad.c_str()), 0);
            const std::string via = fs::path(bad).filename();
            const std::string own = std::to_string(first) + ".000000.pcap";
            int problems = 0;
            // Over the bad link's slot alone its records are missing, said.
            EXPECT_EQ(walk(root, least, least, &problems), std::vector<std::string>{});
            EXPECT_EQ(problems, 1);
            // Further on the file is read through the per-slot link of the
            // next slot, or its own link: then nothing is missing.
            EXPECT_EQ(walk(root, least, first, &problems), std::vector<std::string>{per_slot ? via : own});
            EXPECT_EQ(problems, 0);
            // A restart makes a late entry again in its place.
            EXPECT_EQ(timeline_check_late_links(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, 0, 0, 0755), 1);
            EXPECT_EQ(walk(root, least, least), std::vector<std::string>{entry_name(first, least)});
            EXPECT_EQ(timeline_check_late_links(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, 0, 0, 0755), 0);
            EXPECT_EQ(late_entries(root), std::vector<std::string>{"2026/12/13/14/" + entry_name(first, least)});
        }
    }
}

// The restart's check of late links: intact ones stay, a file whose records
// no longer reach before its own slot loses them.
TEST(TimelineLateLinks, ARestartKeepsIntactLateLinksAndRemovesNeedlessOnes)
{
    utc();
    TempDir d("pkzlate");
    const std::string root = d / "tl", file = d / "s/f.pcap", index = d / "s/f.pcap.idx";
    write_pcap(file, {uint32_t(kT + 1801), uint32_t(kT + 5)});
    write_file(index);
    ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, tv(kT + 1801), 0, 0, 0755), 0);
    EXPECT_EQ(timeline_check_late_links(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, 0, 0, 0755), 0);
    EXPECT_EQ(late_entries(root).size(), 1u);
    // An index beside it without its late entry: both are made again, the
    // least time then read from the index, which states none.
    ASSERT_EQ(symlink(file.c_str(), (index + ".late.timeline").c_str()), 0);
    EXPECT_EQ(timeline_check_late_links(root.c_str(), nullptr, file.c_str(), nullptr, index.c_str(), 1, 0, 0755),
              1 | PKZ_TIMELINE_LATE_ASTRAY)
        << "its late back link led out of the timeline";
    EXPECT_EQ(late_entries(root).size(), 2u);
    // Rewritten without the stepped record: the entries go.
    write_pcap(file, {uint32_t(kT + 1801)});
    ASSERT_EQ(unlink((root + "/2026/12/13/14/" + entry_name(kT + 1801, kT + 5)).c_str()), 0);
    EXPECT_EQ(timeline_check_late_links(root.c_str(), nullptr, file.c_str(), nullptr, index.c_str(), 1, 0, 0755), 2);
    EXPECT_TRUE(late_entries(root).empty());
    EXPECT_FALSE(lexists(file + ".late.timeline"));
    EXPECT_FALSE(lexists(index + ".late.timeline"));
    // No late back link: nothing to look at.
    EXPECT_EQ(timeline_check_late_links(root.c_str(), nullptr, file.c_str(), nullptr, index.c_str(), 1, 0, 0755), 0);
}

// Where a read of the records would hold back whoever waits for the file,
// the check changes nothing and asks for the steps; a walk that a claim
// can give up notes them, and the entry is made again from them as a read
// would make it.
TEST(TimelineLateLinks, ACheckThatMustNotReadTakesTheStepsOfAWalk)
{
    utc();
    TempDir d("pkzlatesteps");
    const std::string root = d / "tl", file = d / "s/f.pcap";
    const long first = kT + 1801;
    write_pcap(file, {uint32_t(first), uint32_t(kT + 5), uint32_t(kT + 6), uint32_t(first + 1), uint32_t(kT + 700),
                      uint32_t(first + 2)});
    ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, tv(first), 0, 0, 0755), 0);
    const std::vector<std::string> made = late_entries(root);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(unlink((root + "/" + made[0]).c_str()), 0); // lost to a kill
    EXPECT_EQ(timeline_check_late_links_plan(nullptr, root.c_str(), nullptr, file.c_str(), nullptr, nullptr, 0, 0, nullptr,
                                              0755),
              PKZ_TIMELINE_LATE_SPANS);
    EXPECT_TRUE(lexists(file + ".late.timeline")) << "nothing is changed before the walk";

    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pkz_record_steps steps;
    pkz_record_walk w;
    // Given up before its next record once the claim comes.
    int left = 2;
    auto claimed = [](void *c) { return --*static_cast<int *>(c) < 0 ? 1 : 0; };
    pkz_record_steps_init(&steps, uint64_t(first) * 1000000000ull);
    EXPECT_EQ(pkz_walk_record_steps_until(fd, nullptr, nullptr, claimed, &left, &steps, &w), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(steps.records, 2u);
    pkz_record_steps_init(&steps, uint64_t(first) * 1000000000ull);
    ASSERT_EQ(pkz_walk_record_steps_until(fd, nullptr, nullptr, nullptr, nullptr, &steps, &w), 0);
    close(fd);
    EXPECT_EQ(timeline_check_late_links_plan(nullptr, root.c_str(), nullptr, file.c_str(), nullptr, nullptr, 0, 0, &steps,
                                              0755),
              1);
    EXPECT_EQ(late_entries(root), made);
    EXPECT_EQ(timeline_check_late_links_plan(nullptr, root.c_str(), nullptr, file.c_str(), nullptr, nullptr, 0, 0, nullptr,
                                              0755),
              0)
        << "an intact entry needs no steps";
}

// A late back link is followed only to this file's own late links.
TEST(TimelineLateLinks, APlantedLateBackLinkIsNeverFollowed)
{
    utc();
    TempDir d("pkzlate");
    const std::string root = d / "tl", file = d / "s/f.pcap", other = d / "s/other.pcap";
    write_file(file);
    write_file(other);
    // Links named like a late link and a late entry, leading to another file.
    for (const std::string &planted : {slot_of(root, kT) + "/" + std::to_string(kT + 700) + ".000000.late.pcap",
                                       root + "/2026/" + entry_name(kT + 700, kT)}) {
        fs::create_directories(fs::path(planted).parent_path());
        ASSERT_EQ(symlink(other.c_str(), planted.c_str()), 0);
        ASSERT_EQ(symlink(planted.c_str(), (file + ".late.timeline").c_str()), 0);
        errno = 0;
        EXPECT_EQ(timeline_remove_late_links(root.c_str(), nullptr, file.c_str()), -1) << planted;
        EXPECT_EQ(errno, EPERM);
        EXPECT_TRUE(lexists(planted));
        EXPECT_FALSE(lexists(file + ".late.timeline"));
    }
}

namespace {

// What must stay as it was in a tree: every name with its kind, mode and
// owner, link target or contents.
std::vector<std::string> snapshot(const std::string &dir)
{
    std::vector<std::string> v;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0)
            continue;
        std::string line = e.path().lexically_relative(dir).string() + " " + std::to_string(st.st_mode) + " " +
                           std::to_string(st.st_uid);
        if (S_ISLNK(st.st_mode)) {
            line += " -> " + fs::read_symlink(e.path()).string();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(e.path(), std::ios::binary);
            line += " " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        v.push_back(line);
    }
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// A back link is data from whoever may write the store: it is followed only
// to a name of the timeline's shape beneath the timeline root. Back links
// planted by the store's user to reach what lies beside the timeline (by
// "..", an absolute path, a link in the store or a level of the timeline
// that is a link) leave all of it as it was, though it holds a copy of the
// timeline whose links lead to the very file, whichever call reads them:
// a removal, the restart's check of late links, the take-over of copies.
TEST(TimelineLateLinks, ABackLinkIsFollowedOnlyBeneathTheTimelineRoot)
{
    utc();
    TempDir d("pkzlate");
    const std::string root = d / "tl", store = d / "s", file = store + "/f.pcap", vict = d / "vict";
    const long first = kT + 1801, least = kT + 5;
    write_pcap(file, {uint32_t(first), uint32_t(least)});
    // Beside the timeline: a copy of it holding the file's links, a file
    // named like a late entry, a key and a link to it.
    const std::string copy = vict + "/copy";
    ASSERT_EQ(timeline_add_links(copy.c_str(), nullptr, file.c_str(), nullptr, nullptr, tv(first), 0, 0, 0755), 0);
    for (const char *back : {".timeline", ".late.timeline"})
        ASSERT_EQ(unlink((file + back).c_str()), 0);
    const std::string own = "2026/12/13/14/30/" + std::to_string(first) + ".000000.pcap";
    const std::string entry = "2026/12/13/14/" + entry_name(first, least);
    ASSERT_TRUE(fs::is_symlink(copy + "/" + own) && fs::is_symlink(copy + "/" + entry));
    write_file(vict + "/" + entry_name(first, least), 10);
    write_file(vict + "/key", 5);
    ASSERT_EQ(chmod((vict + "/key").c_str(), 0600), 0);
    ASSERT_EQ(symlink((vict + "/key").c_str(), (vict + "/victlink").c_str()), 0);
    ASSERT_EQ(symlink(copy.c_str(), (store + "/out").c_str()), 0);
    fs::create_directories(root);
    const auto before = snapshot(vict);

    const struct {
        const char *what;
        std::string own, late; // back link targets planted ("": none)
        bool level_link;       // the timeline's year level is a link into the copy
    } cases[] = {
        {"absolute, to the copy's links", copy + "/" + own, copy + "/" + entry, false},
        {"through .. above the root", root + "/../vict/copy/" + own, root + "/../vict/" + entry_name(first, least),
         false},
        {"through .. below a slot", root + "/2026/12/13/14/30/../../../../../../vict/copy/" + own,
         root + "/2026/12/13/14/../../../../vict/copy/" + entry, false},
        {"through a link in the store", store + "/out/" + own, store + "/out/" + entry, false},
        {"to a link out of the timeline", vict + "/victlink", vict + "/victlink", false},
        {"through a level that is a link", root + "/" + own, root + "/" + entry, true},
    };
    enum { remove, check_late, adopt };
    for (const auto &c : cases) {
        for (int call : {remove, check_late, adopt}) {
            SCOPED_TRACE(std::string(c.what) +
                         (call == remove ? ", removal" : call == check_late ? ", late check" : ", take-over"));
            if (c.level_link) {
                ASSERT_EQ(symlink((copy + "/2026").c_str(), (root + "/2026").c_str()), 0);
            }
            ASSERT_EQ(symlink(c.own.c_str(), (file + ".timeline").c_str()), 0);
            ASSERT_EQ(symlink(c.late.c_str(), (file + ".late.timeline").c_str()), 0);
            errno = 0;
            if (call == remove) {
                EXPECT_EQ(timeline_remove_link(root.c_str(), store.c_str(), file.c_str()), -1);
                EXPECT_EQ(errno, c.level_link ? ELOOP : EXDEV);
            } else if (call == check_late) {
                const int rc =
                    timeline_check_late_links(root.c_str(), store.c_str(), file.c_str(), nullptr, nullptr, 0, 0, 0755);
                EXPECT_TRUE(rc == -1 || (rc & PKZ_TIMELINE_LATE_ASTRAY) || c.level_link) << rc;
            } else {
                const int rc = timeline_adopt_links(root.c_str(), store.c_str(), file.c_str());
                EXPECT_TRUE(rc == PKZ_ADOPT_UNLINKED || rc == PKZ_ADOPT_ASTRAY || (rc == -1 && c.level_link)) << rc;
            }
            EXPECT_EQ(snapshot(vict), before);
            // What the call made in the timeline goes with the planted names.
            std::error_code ignored;
            fs::remove_all(root + "/2026", ignored);
            for (const char *back : {".timeline", ".late.timeline"})
                unlink((file + back).c_str());
        }
    }
}

namespace {

// Refuses removals from one directory, and records what it is told.
struct RefuseIn {
    struct stat dir;
    std::vector<std::string> left;
    static const char *remove(void *ctx, const struct stat *d, const char *, const struct stat *, const char *)
    {
        const auto *r = static_cast<RefuseIn *>(ctx);
        return d->st_dev == r->dir.st_dev && d->st_ino == r->dir.st_ino ? "refused" : nullptr;
    }
    static void told(void *ctx, const char *path, const char *why)
    {
        static_cast<RefuseIn *>(ctx)->left.push_back(std::string(path) + ": " + why);
    }
};

} // namespace

// Removal for another user goes through the slot held open since it was
// checked, whatever now stands at its path, and leaves what the rule refuses.
TEST(TimelineLateLinks, RemovalActsOnTheHeldSlotAndAsTheRuleAllows)
{
    utc();
    TempDir d("pkzlate");
    const std::string root = d / "tl", file = d / "s/f.pcap";
    write_file(file);
    // Per-slot late links, as stores of this release before late entries hold them.
    ASSERT_EQ(timeline_add_links_least(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, tv(kT + 1801), tv(kT + 1801), 0, 0,
                                       0755), 0);
    per_slot_links(root, file, kT + 1801, kT + 5);
    const std::string name = std::to_string(kT + 1801) + ".000000.pcap";
    const std::string late = std::to_string(kT + 1801) + ".000000.late.pcap";
    const int root_fd = pkz_beneath_root(root.c_str());
    ASSERT_GE(root_fd, 0);
    pkz_timeline_slot slot;
    ASSERT_EQ(timeline_slot_open(root_fd, root.c_str(), kT + 1800, nullptr, &slot, nullptr, 0), 0);

    // Checked, then swapped: the slot's path now leads to a decoy of the
    // same names.
    const std::string own = slot_of(root, kT + 1800), held = own + ".held", decoy = d / "decoy";
    write_file(decoy + "/" + name);
    ASSERT_EQ(rename(own.c_str(), held.c_str()), 0);
    ASSERT_EQ(symlink(decoy.c_str(), own.c_str()), 0);

    RefuseIn rule_ctx;
    ASSERT_EQ(stat(slot_of(root, kT + 600).c_str(), &rule_ctx.dir), 0);
    const pkz_timeline_rule rule = {nullptr, RefuseIn::remove, RefuseIn::told, &rule_ctx};
    const int dir = open((d / "s").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    errno = 0;
    EXPECT_EQ(timeline_remove_link_at(root_fd, root.c_str(), dir, "f.pcap", (d / "s").c_str(), &slot, name.c_str(),
                                      &rule),
              -1);
    EXPECT_EQ(errno, EACCES);
    close(dir);
    timeline_slot_close(&slot);
    close(root_fd);

    EXPECT_FALSE(lexists(held + "/" + name)) << "removed from the slot it held";
    EXPECT_TRUE(fs::is_regular_file(decoy + "/" + name)) << "not through the swapped path";
    EXPECT_TRUE(fs::is_symlink(own)) << "a level is removed only while it is what was opened";
    EXPECT_FALSE(lexists(slot_of(root, kT) + "/" + late));
    EXPECT_FALSE(lexists(slot_of(root, kT + 1200) + "/" + late));
    EXPECT_FALSE(lexists(slot_of(root, kT))) << "emptied";
    EXPECT_TRUE(lexists(slot_of(root, kT + 600) + "/" + late)) << "refused by the rule";
    EXPECT_EQ(rule_ctx.left, std::vector<std::string>{slot_of(root, kT + 600) + "/" + late + ": refused"});
    EXPECT_FALSE(lexists(file + ".timeline"));
    EXPECT_FALSE(lexists(file + ".late.timeline"));
}

// A store copied without its timeline and recording into it again: its file
// that is the same recording as the original's gets a copy entry, and, for
// its records before its own slot, a late copy entry beside the original's
// late entry. A range over those records reads them once: through the
// original while it is there, through the copy once the original's file
// and links are gone; the copy's removal takes its entries with it, and
// nothing of the original's.
TEST(TimelineLateLinks, ACopysRecordsBeforeItsSlotAreFoundThroughItsEntriesOnce)
{
    utc();
    TempDir d("pkzlatecopy");
    const std::string root = d / "tl", orig = d / "s1/f.pcap", copy = d / "s2/f.pcap";
    const long first = kT + 1801;
    write_pcap(orig, {uint32_t(first), uint32_t(kT + 5), uint32_t(kT + 1700)});
    ASSERT_EQ(timeline_add_links(root.c_str(), (d / "s1").c_str(), orig.c_str(), nullptr, nullptr, tv(first), 0, 0,
                                 0755),
              0);
    const std::string id1 = storage_test::identify(d / "s1");
    // Copied with its back links (cp -a), not with the timeline.
    fs::create_directories(d / "s2");
    fs::copy(d / "s1", d / "s2", fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                                     fs::copy_options::overwrite_existing);
    char same[PKZ_TIMELINE_PATH_MAX];
    pkz_timeline_plan *plan = timeline_plan_new(root.c_str(), 0);
    ASSERT_NE(plan, nullptr);
    ASSERT_EQ(timeline_plan_copied_from(plan, id1.c_str()), 0);
    ASSERT_EQ(timeline_adopt_links_plan(plan, root.c_str(), (d / "s2").c_str(), copy.c_str(), same, sizeof same),
              PKZ_ADOPT_SAME);
    timeline_plan_free(plan);
    const std::string tag = "0123456789abcdef";
    ASSERT_EQ(timeline_link_copy_plan(nullptr, root.c_str(), (d / "s2").c_str(), copy.c_str(), nullptr, nullptr, 0, same,
                                 tag.c_str()),
              0);
    const std::string late = entry_name(first, {{kT + 5, kT + 5}, {kT + 1700, kT + 1700}});
    const std::string late_copy = std::to_string(first) + ".000000.copy." + tag + late.substr(late.find(".late"));
    const std::string entry = std::to_string(first) + ".000000.copy." + tag + ".pcap";
    EXPECT_EQ(late_entries(root), (std::vector<std::string>{"2026/12/13/14/" + late_copy, "2026/12/13/14/" + late}));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(copy + ".late.timeline", ec), root + "/2026/12/13/14/" + late_copy);
    char own[128] = "";
    EXPECT_EQ(timeline_late_name(late_copy.c_str(), own, sizeof own), 1);
    EXPECT_EQ(own, entry) << "a late copy entry stands for its copy entry's file";
    const std::string renamed = std::to_string(first) + ".000000.copy.renamed" + late.substr(late.find(".late"));
    EXPECT_EQ(timeline_late_name(renamed.c_str(), own, sizeof own), 0);
    EXPECT_EQ(timeline_copy_unreadable(renamed.c_str()), 1);
    EXPECT_EQ(timeline_copy_unreadable(late_copy.c_str()), 0);

    // A restart of either store changes none of it.
    const auto before = entries(root);
    ASSERT_EQ(timeline_adopt_links_plan(nullptr, root.c_str(), (d / "s2").c_str(), copy.c_str(), nullptr, 0), PKZ_ADOPT_OWN);
    ASSERT_EQ(timeline_check_late_links(root.c_str(), (d / "s2").c_str(), copy.c_str(), nullptr, nullptr, 0, 0, 0755),
              0);
    ASSERT_EQ(timeline_adopt_links(root.c_str(), (d / "s1").c_str(), orig.c_str()), PKZ_ADOPT_OWN);
    EXPECT_EQ(entries(root), before);

    const auto listed = [&](long begin, long end) {
        char **paths = nullptr;
        size_t count = 0;
        EXPECT_EQ(timeline_list_late(root.c_str(), uint64_t(begin) * 1000000000ull, uint64_t(end) * 1000000000ull,
                                     &paths, &count),
                  0);
        std::vector<std::string> v;
        for (size_t i = 0; i < count; i++)
            v.push_back(fs::path(paths[i]).filename());
        timeline_free_paths(paths, count);
        return v;
    };
    using names = std::vector<std::string>;
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "the original's file removed" : "the original there");
        if (gone) {
            ASSERT_EQ(timeline_remove_link(root.c_str(), (d / "s1").c_str(), orig.c_str()), 0);
            ASSERT_EQ(unlink(orig.c_str()), 0);
        }
        const std::string read = gone ? late_copy : late;
        EXPECT_EQ(walk(root, kT + 5, kT + 5), names{read});
        EXPECT_EQ(walk(root, kT, kT + 3000), names{read}) << "its own link or copy entry passed over";
        EXPECT_EQ(walk(root, kT + 1801, kT + 3000), names{gone ? entry : std::to_string(first) + ".000000.pcap"});
        EXPECT_EQ(listed(kT + 5, kT + 5), names{read});
    }
    // Renamed by hand so that its identity part does not parse: named, never
    // read.
    const std::string level = root + "/2026/12/13/14/";
    ASSERT_EQ(rename((level + late_copy).c_str(), (level + renamed).c_str()), 0);
    int problems = 0;
    EXPECT_EQ(walk(root, kT + 5, kT + 5, &problems), names{});
    EXPECT_EQ(problems, 1);
    EXPECT_EQ(listed(kT + 5, kT + 5), names{renamed}) << "listed for the reader to say";
    ASSERT_EQ(rename((level + renamed).c_str(), (level + late_copy).c_str()), 0);
    // Once the original's entry is back (a removal interrupted between its
    // links), its file gives the records and the copy's entry stands aside.
    write_pcap(orig, {uint32_t(first), uint32_t(kT + 5), uint32_t(kT + 1700)});
    ASSERT_EQ(symlink(orig.c_str(), (root + "/2026/12/13/14/" + late).c_str()), 0);
    ASSERT_EQ(symlink((root + "/2026/12/13/14/" + late).c_str(), (orig + ".late.timeline").c_str()), 0);
    EXPECT_EQ(walk(root, kT + 5, kT + 5), names{late});
    ASSERT_EQ(timeline_remove_link(root.c_str(), (d / "s1").c_str(), orig.c_str()), 0);

    // The original's file removed by hand, its links left leading nowhere:
    // they are that place's, and the copy's restart changes none of them,
    // nor its own entries; its removal takes its own entries alone.
    const std::string own_link = slot_of(root, first) + "/" + std::to_string(first) + ".000000.pcap";
    ASSERT_EQ(symlink(orig.c_str(), own_link.c_str()), 0);
    ASSERT_EQ(symlink(orig.c_str(), (level + late).c_str()), 0);
    ASSERT_EQ(unlink(orig.c_str()), 0);
    const auto kept = entries(root);
    EXPECT_EQ(timeline_adopt_links_plan(nullptr, root.c_str(), (d / "s2").c_str(), copy.c_str(), nullptr, 0),
              PKZ_ADOPT_OWN);
    EXPECT_EQ(entries(root), kept);
    EXPECT_EQ(fs::read_symlink(level + late, ec), fs::path(orig));
    EXPECT_EQ(fs::read_symlink(own_link, ec), fs::path(orig));

    ASSERT_EQ(timeline_remove_link(root.c_str(), (d / "s2").c_str(), copy.c_str()), 0);
    EXPECT_FALSE(lexists(root + "/2026/12/13/14/" + late_copy));
    EXPECT_FALSE(lexists(slot_of(root, first) + "/" + entry));
    EXPECT_FALSE(lexists(copy + ".late.timeline"));
    EXPECT_TRUE(lexists(own_link)) << "the original's links lead nowhere, and stay for the readers to name";
}
