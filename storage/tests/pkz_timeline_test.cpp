// Timeline links, back links, removal and the slot walk.
#include "pkz.h"

#include <gtest/gtest.h>

#include <functional>

#include "temp_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

using storage_test::TempDir;
using storage_test::link_of;
using storage_test::write_file;

void set_tz(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// Uses lstat so that a dangling symlink still counts as present; fs::exists follows links and
// would report a dangling back link or timeline link as absent.
bool exists_nofollow(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Returns the entry names of dir, skipping every name that starts with a dot, in the order cmp
// gives. Each dirent and the array are freed here. If scandir fails, n is -1, the loop is skipped
// and the result is empty.
std::vector<std::string> scan_sorted(const std::string &dir, int (*cmp)(const dirent **, const dirent **))
{
    dirent **list = nullptr;
    int n = scandir(dir.c_str(), &list, [](const dirent *d) { return d->d_name[0] != '.' ? 1 : 0; }, cmp);
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
        names.push_back(list[i]->d_name);
        free(list[i]);
    }
    free(list);
    return names;
}

timeval tv(long sec, long usec = 0)
{
    timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

} // namespace

TEST(TimelineNames, StorageOrderDropsSequencePrefix)
{
    TempDir d("pkztimeline");
    for (const char *n : {"1600000000.10.pcap", "7-1600000000.5.pcap", "1599999999.999999.pkz", "12-1600000001.000000.pcap"})
        write_file(d / n);
    EXPECT_EQ(scan_sorted(d.path, timeline_name_compare),
              (std::vector<std::string>{"1599999999.999999.pkz", "7-1600000000.5.pcap", "1600000000.10.pcap",
                                        "12-1600000001.000000.pcap"}));
}

TEST(TimelineNames, EpochOfName)
{
    struct {
        const char *name;
        int64_t epoch;
    } cases[] = {
        {"12-1600000000.000001.pkz", 1600000000}, {"1600000000.000001.pcap", 1600000000},
        {"4000000000.000000.pcap", 4000000000LL}, {"abc.pcap", -1},
        {"12-x.pcap", -1},                        {"", -1},
    };
    // The epoch is the seconds before the first dot, after an optional "N-" prefix. 4000000000
    // shows that values beyond 32-bit signed range survive. A name with no digits there, or an
    // empty name, gives -1.
    for (auto &c : cases)
        EXPECT_EQ(timeline_name_epoch(c.name), c.epoch) << c.name;
}

TEST(TimelineMkdir, CreatesMissingAndRefusesWhatCannotBe)
{
    TempDir d("pkztimeline");
    // The doubled slash in the path must be tolerated rather than treated as an empty level.
    EXPECT_EQ(mkdir_p((d / "a/b//c/d").c_str(), 0755), 0);
    EXPECT_TRUE(fs::is_directory(d / "a/b/c/d"));
    EXPECT_EQ(mkdir_p((d / "a/b/c/d").c_str(), 0755), 0) << "existing directories are fine";
    write_file(d / "file");
    // A regular file partway along the path cannot become a directory, so the call fails.
    EXPECT_EQ(mkdir_p((d / "file/sub/x").c_str(), 0755), -1);
    std::string longpath = d.path + "/" + std::string(PKZ_TIMELINE_PATH_MAX, 'x');
    // errno is cleared first so that the check below sees only what this call set.
    errno = 0;
    EXPECT_EQ(mkdir_p(longpath.c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(TimelineLinks, AddLinksAbsoluteIntoSlotOfFirstPacket)
{
    set_tz("UTC");
    TempDir d("pkztimeline");
    // 2020-09-13 12:09:59 UTC belongs to the 12:00 slot.
    const long sec = 1599998400 + 599;
    write_file(d / "store/1.000000.pcap");
    write_file(d / "store/1.000000.pcap.idx");
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The call runs from inside the test directory, with relative paths, a trailing slash on the
    // root and a "./" on the index. The links checked after returning to the old directory show
    // that the stored names are absolute.
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    int rc = timeline_add_links("tl/", nullptr, "store/1.000000.pcap", nullptr, "./store/1.000000.pcap.idx", tv(sec, 42), 1, 0, 0750);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rc, 0);

    char slot[4096];
    ASSERT_EQ(timeline_slot_dir(slot, sizeof slot, (d / "tl").c_str(), sec), 0);
    EXPECT_EQ(std::string(slot), d / "tl/2020/09/13/12/00");
    // The link name is the first packet's seconds, a dot, the microseconds padded to six digits,
    // then the stored file's ending. For example, usec 42 gives ".000042.pcap".
    std::string link = std::string(slot) + "/" + std::to_string(sec) + ".000042.pcap";
    EXPECT_EQ(link_of(link), d / "store/1.000000.pcap");
    EXPECT_EQ(link_of(link + ".idx"), d / "store/1.000000.pcap.idx");
    // Each stored file and its index gets a back link at its own name plus ".timeline", pointing
    // at its timeline link.
    EXPECT_EQ(link_of(d / "store/1.000000.pcap.timeline"), link);
    EXPECT_EQ(link_of(d / "store/1.000000.pcap.idx.timeline"), link + ".idx");
    EXPECT_TRUE(fs::exists(link)) << "link resolves from any working directory";
    // The mode argument, here 0750, is applied to the slot directories the call creates.
    EXPECT_EQ((fs::status(slot).permissions() & fs::perms::all), fs::perms(0750));

    // Linking the same file again is no failure.
    EXPECT_EQ(timeline_add_links((d / "tl").c_str(), nullptr, (d / "store/1.000000.pcap").c_str(), nullptr,
                                 (d / "store/1.000000.pcap.idx").c_str(), tv(sec, 42), 1, 0, 0750),
              0);

    write_file(d / "store/2.pkz");
    // With no index path, the stored .pkz gets a single link that keeps the .pkz ending, usec 7
    // written as .000007, in the same slot.
    EXPECT_EQ(timeline_add_links((d / "tl").c_str(), nullptr, (d / "store/2.pkz").c_str(), nullptr, nullptr, tv(sec, 7), 0, 1, 0750), 0);
    EXPECT_EQ(link_of(std::string(slot) + "/" + std::to_string(sec) + ".000007.pkz"), d / "store/2.pkz");
}

TEST(TimelineLinks, FailedAddRemovesOnlyWhatItMade)
{
    set_tz("UTC");
    TempDir d("pkztimeline");
    write_file(d / "s/f.pcap");
    write_file(d / "s/f.pcap.idx");
    // Another file's index link already sits where ours must go.
    char slot[4096];
    ASSERT_EQ(timeline_slot_dir(slot, sizeof slot, (d / "tl").c_str(), 1600000000), 0);
    fs::create_directories(slot);
    std::string link = std::string(slot) + "/1600000000.000000.pcap";
    // A foreign symlink already holds the index link's name, so creating the index link must fail.
    ASSERT_EQ(symlink("/elsewhere.idx", (link + ".idx").c_str()), 0);

    EXPECT_EQ(timeline_add_links((d / "tl").c_str(), nullptr, (d / "s/f.pcap").c_str(), nullptr, (d / "s/f.pcap.idx").c_str(),
                                 tv(1600000000), 1, 0, 0755),
              -1);
    // After the failure, the data link and its back link made by this call are gone. The foreign
    // link and the stored file are left as they were.
    EXPECT_FALSE(exists_nofollow(link));
    EXPECT_FALSE(exists_nofollow(d / "s/f.pcap.timeline"));
    EXPECT_EQ(link_of(link + ".idx"), "/elsewhere.idx");
    EXPECT_TRUE(fs::exists(d / "s/f.pcap"));
}

TEST(TimelineLinks, SlotLevelThatIsALinkIsNeverFollowed)
{
    set_tz("UTC");
    // Each level of 2020/09/13/12/20 in turn is a link to a directory elsewhere.
    const char *levels[] = {"2020", "2020/09", "2020/09/13", "2020/09/13/12", "2020/09/13/12/20"};
    // Each pass starts from a fresh directory in which exactly one level of the slot path is a
    // symlink to elsewhere.
    for (const char *level : levels) {
        TempDir d("pkztimeline");
        write_file(d / "s/f.pcap");
        fs::create_directories(d / "elsewhere");
        // The parent is created so that the symlink can sit at that level.
        fs::create_directories((fs::path(d / "tl") / level).parent_path());
        ASSERT_EQ(symlink((d / "elsewhere").c_str(), (fs::path(d / "tl") / level).c_str()), 0);
        errno = 0;
        EXPECT_EQ(timeline_add_links((d / "tl").c_str(), nullptr, (d / "s/f.pcap").c_str(), nullptr, nullptr, tv(1600000000), 0, 0, 0755),
                  -1) << level;
        // The refusal is reported as ELOOP. Elsewhere stays empty and no back link is left, so
        // nothing was made through the link.
        EXPECT_EQ(errno, ELOOP) << level;
        EXPECT_TRUE(fs::is_empty(d / "elsewhere")) << level;
        EXPECT_FALSE(exists_nofollow(d / "s/f.pcap.timeline")) << level;
    }
}

TEST(TimelineLinks, RemoveTakesEmptiedSlotLevelsButNeverTheRoot)
{
    set_tz("UTC");
    TempDir d("pkztimeline");
    const std::string root = d / "tl";
    write_file(d / "s/a.pcap");
    write_file(d / "s/a.pcap.idx");
    write_file(d / "s/b.pcap");
    ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, (d / "s/a.pcap").c_str(), nullptr, (d / "s/a.pcap.idx").c_str(),
                                 tv(1600000000), 1, 0, 0755), 0);
    // b is linked one day (86400 s) later, so its slot lies under a different day directory of the
    // same month.
    ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, (d / "s/b.pcap").c_str(), nullptr, nullptr, tv(1600000000 + 86400), 0, 0, 0755), 0);

    const std::string store = d / "s";
    // Removing a's links empties its slot, hour and day. Those levels go, while the month shared
    // with b stays.
    EXPECT_EQ(timeline_remove_links(root.c_str(), store.c_str(), (d / "s/a.pcap").c_str(), nullptr,
                                    (d / "s/a.pcap.idx").c_str(), 1),
              0);
    EXPECT_FALSE(fs::exists(root + "/2020/09/13"));
    EXPECT_TRUE(fs::exists(root + "/2020/09/14/12/20"));
    EXPECT_FALSE(exists_nofollow(d / "s/a.pcap.timeline"));
    EXPECT_FALSE(exists_nofollow(d / "s/a.pcap.idx.timeline"));
    EXPECT_TRUE(fs::exists(d / "s/a.pcap")) << "the stored file is the caller's to delete";

    // Removing b empties every level up to the year. All of them go, but the root itself is kept.
    EXPECT_EQ(timeline_remove_link(root.c_str(), store.c_str(), (d / "s/b.pcap").c_str()), 0);
    EXPECT_FALSE(fs::exists(root + "/2020"));
    EXPECT_TRUE(fs::is_directory(root)) << "an emptied timeline root stays";

    // A second removal finds no back link and still returns 0.
    EXPECT_EQ(timeline_remove_link(root.c_str(), store.c_str(), (d / "s/b.pcap").c_str()), 0)
        << "no back link: nothing to do";
}

// One side's back link lost (a kill between a link and its back link) or
// leading nowhere, its file removed by hand or still there: the other
// side's back link names the pair, and both links go, so that neither
// leads to the next file written at that path. A link of that name to a
// file of another path stays.
TEST(TimelineLinks, RemovalFindsTheLinkOfALostBackLinkByItsPair)
{
    set_tz("UTC");
    const std::string slot = "/2020/09/13/12/20/1600000000.000000.pcap";
    struct {
        const char *what;
        bool data_lost, dangle, file_gone, other_target;
    } cases[] = {
        {"data back link gone", true, false, false, false},
        {"data back link gone, file removed by hand", true, false, true, false},
        {"data back link dangles, file removed by hand", true, true, true, false},
        {"index back link gone", false, false, false, false},
        {"index back link dangles, index removed by hand", false, true, true, false},
        {"the pair's name leads to another path", true, false, false, true},
    };
    for (const auto &c : cases) {
        TempDir d("pkztimeline");
        const std::string root = d / "tl", store = d / "s";
        write_file(d / "s/a.pcap");
        write_file(d / "s/a.pcap.idx");
        write_file(d / "s/z.pcap");
        ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, (d / "s/a.pcap").c_str(), nullptr,
                                     (d / "s/a.pcap.idx").c_str(), tv(1600000000), 1, 0, 0755), 0);
        // lost is the stored file whose back link is taken away, and lost_link is the timeline
        // link that back link named.
        const std::string lost = c.data_lost ? d / "s/a.pcap" : d / "s/a.pcap.idx";
        const std::string lost_link = c.data_lost ? root + slot : root + slot + ".idx";
        ASSERT_EQ(unlink((lost + ".timeline").c_str()), 0);
        if (c.dangle) {
            // The dangle cases replace the deleted back link with one pointing at a path under the
            // root that does not exist.
            ASSERT_EQ(symlink((root + "/gone").c_str(), (lost + ".timeline").c_str()), 0);
        }
        if (c.file_gone) {
            ASSERT_EQ(unlink(lost.c_str()), 0);
        }
        // Here the timeline link at lost_link is repointed at z.pcap, so it belongs to another
        // file and must survive.
        if (c.other_target) {
            ASSERT_EQ(unlink(lost_link.c_str()), 0);
            ASSERT_EQ(symlink((d / "s/z.pcap").c_str(), lost_link.c_str()), 0);
        }
        // The return value is not checked; each case is judged only by what remains on disk.
        timeline_remove_links(root.c_str(), store.c_str(), (d / "s/a.pcap").c_str(), nullptr,
                              (d / "s/a.pcap.idx").c_str(), 1);
        EXPECT_EQ(exists_nofollow(lost_link), c.other_target) << c.what;
        // The partner's link is found through its own back link and goes in every case.
        EXPECT_FALSE(exists_nofollow(c.data_lost ? root + slot + ".idx" : root + slot)) << c.what;
        EXPECT_FALSE(exists_nofollow(d / "s/a.pcap.timeline")) << c.what;
        EXPECT_FALSE(exists_nofollow(d / "s/a.pcap.idx.timeline")) << c.what;
        if (c.other_target) {
            EXPECT_TRUE(exists_nofollow(d / "s/z.pcap")) << c.what;
        } else {
            // Once both links go, every slot level they emptied goes with them, up to the year.
            EXPECT_FALSE(fs::exists(root + "/2020")) << c.what << ": the emptied levels go";
        }
    }
}

TEST(TimelineLinks, PlantedBackLinkNeverUnlinksItsTarget)
{
    TempDir d("pkztimeline");
    write_file(d / "victim");
    ASSERT_EQ(symlink((d / "other").c_str(), (d / "victim-link").c_str()), 0);
    write_file(d / "s/x.pcap");
    write_file(d / "s/y.pcap");
    struct {
        const char *stored;
        std::string planted;
    } cases[] = {{"s/x.pcap", d / "victim"}, {"s/y.pcap", d / "victim-link"}};
    const std::string root = d / "tl", store = d / "s";
    fs::create_directories(root);
    for (auto &c : cases) {
        std::string stored = d / c.stored;
        ASSERT_EQ(symlink(c.planted.c_str(), (stored + ".timeline").c_str()), 0);
        errno = 0;
        // Removal refuses with -1 and EXDEV because the back link leads out of the timeline.
        EXPECT_EQ(timeline_remove_link(root.c_str(), store.c_str(), stored.c_str()), -1) << c.planted;
        EXPECT_EQ(errno, EXDEV) << "it leads out of the timeline";
        // The planted target survives; with lstat this holds even for the symlink victim, which
        // was not removed.
        EXPECT_TRUE(exists_nofollow(c.planted)) << c.planted;
    }
    EXPECT_TRUE(fs::is_regular_file(d / "victim"));
}

namespace {

// Stands in for the stored-file reader: every file holds `packets` packets
// that all match, and the index answers as `index_result` says.
struct FakeReader {
    // Holds the file names, not full paths, in the order the walk opened them.
    std::vector<std::string> opened;
    // This value is returned by load; only 0 marks an index as loaded.
    int index_result = -1;
    int packets = 2;
    int left = 0;
    // These flags let the test check that every open is matched by a close and every load by a
    // free before release returns.
    bool open = false, index = false;
    std::string missing;
    // Called with the name of each file opened: stands for a writer that
    // links files while the walk runs.
    std::function<void(const std::string &)> on_open;
    int problems = 0;

    static FakeReader *of(void *ctx) { return static_cast<FakeReader *>(ctx); }
    // The check fails only for the one path equal to missing, compared as the full path the walk
    // passes.
    static int check(void *ctx, const char *path) { return of(ctx)->missing == path ? -1 : 0; }
    static int load(void *ctx, const char *) { of(ctx)->index = of(ctx)->index_result == 0; return of(ctx)->index_result; }
    static void free_index(void *ctx) { of(ctx)->index = false; }
    // Expecting open to be false shows that the walk never opens a second file before closing the
    // first.
    static int open_file(void *ctx, const char *path, int)
    {
        auto *r = of(ctx);
        EXPECT_FALSE(r->open);
        r->opened.push_back(fs::path(path).filename());
        // on_open runs before the packet count is reset, so a file linked here exists before the
        // walk asks for its first packet.
        if (r->on_open)
            r->on_open(r->opened.back());
        r->left = r->packets;
        r->open = true;
        return 0;
    }
    // Returns 60 for each of packets calls, then 0. For example, with packets 2: left goes 2→1 and
    // gives 60, 1→0 and gives 60, then 0→-1 and gives 0.
    static int next(void *ctx) { return of(ctx)->left-- > 0 ? 60 : 0; }
    static void close_file(void *ctx) { of(ctx)->open = false; }
};

// The entries are positional, so their order must match the field order of pkz_timeline_file_ops.
const pkz_timeline_file_ops fake_ops = {FakeReader::check, FakeReader::load, FakeReader::free_index,
                                        FakeReader::open_file, FakeReader::next, FakeReader::close_file};

// Runs a whole walk from begin to end, given in seconds and passed on as nanoseconds. It stores
// the number of positive advances, one per packet, in *packets and returns the names opened.
std::vector<std::string> walk(const std::string &root, int64_t begin, int64_t end, FakeReader &r,
                              int filtered = 0, int *packets = nullptr)
{
    pkz_timeline_walk *w = new pkz_timeline_walk;
    EXPECT_EQ(timeline_walk_init(w, root.c_str(), (uint64_t)begin * 1000000000ULL, (uint64_t)end * 1000000000ULL), 0);
    w->filtered = (uint8_t)filtered;
    int n = 0;
    while (timeline_advance(w, &fake_ops, &r) > 0)
        n++;
    // One more advance after the end must again return 0.
    EXPECT_EQ(timeline_advance(w, &fake_ops, &r), 0) << "an ended walk stays ended";
    // problems is read before release, while the walk state is still intact.
    r.problems = w->problems;
    timeline_walk_release(w, &fake_ops, &r);
    // Release must leave no file open and no index loaded.
    EXPECT_FALSE(r.open);
    EXPECT_FALSE(r.index);
    delete w;
    if (packets)
        *packets = n;
    return r.opened;
}

// For each epoch, writes s/<epoch>.pcap and links it with usec 0 and no index.
void link_files(const TempDir &d, const std::string &root, const std::vector<long> &epochs)
{
    for (long e : epochs) {
        std::string f = d / ("s/" + std::to_string(e) + ".pcap");
        write_file(f);
        ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, f.c_str(), nullptr, nullptr, tv(e), 0, 0, 0755), 0);
    }
}

// Gives the timeline link name that link_files produces for each epoch.
std::vector<std::string> names(const std::vector<long> &epochs)
{
    std::vector<std::string> v;
    for (long e : epochs)
        v.push_back(std::to_string(e) + ".000000.pcap");
    return v;
}

} // namespace

TEST(TimelineWalk, VisitsSlotsInOrderFromOneSlotBeforeBegin)
{
    // A zone other than UTC shows that slots follow local time and that the walk still orders
    // files by epoch.
    set_tz("America/New_York");
    TempDir d("pkztimeline");
    const std::string root = d / "tl";
    const long s0 = 1600000200; // the start of a slot
    // 599 s into the slot before begin's, in begin's slot, later, and past end.
    link_files(d, root, {s0 + 599, s0 + 600 + 10, s0 + 600 + 5, s0 + 3 * 600, s0 + 10 * 600});
    // A dot-named file in the root must be ignored by the walk.
    write_file(root + "/.hidden.pcap");

    FakeReader r;
    int packets = 0;
    // Begin, at s0+900, lies in slot s0+600. The walk starts one slot earlier, at s0, so the file
    // at s0+599 is read. s0+1800 equals end and is read; s0+6000 is past end and is not. Four
    // files of two packets each give the 8 packets checked next.
    EXPECT_EQ(walk(root + "/", s0 + 900, s0 + 3 * 600, r, 0, &packets),
              names({s0 + 599, s0 + 605, s0 + 610, s0 + 1800}));
    EXPECT_EQ(packets, 8);

    // A link whose stored file fails the check is passed over.
    char slot[4096];
    ASSERT_EQ(timeline_slot_dir(slot, sizeof slot, root.c_str(), s0 + 600), 0);
    FakeReader r2;
    r2.missing = std::string(slot) + "/" + names({s0 + 605})[0];
    // Begin, at s0+1200, makes s0+600 the slot before. Its file 605 fails the check, so only 610
    // is opened.
    EXPECT_EQ(walk(root, s0 + 2 * 600, s0 + 2 * 600 + 1, r2), names({s0 + 610})) << "slot before begin";
}

TEST(TimelineWalk, IndexAnswersDecideWhichFilesAreRead)
{
    set_tz("UTC");
    TempDir d("pkztimeline");
    const std::string root = d / "tl";
    link_files(d, root, {1600000200, 1600000300});
    struct {
        int index_result, filtered;
        size_t files;
    } cases[] = {
        {0, 1, 2},                            // index loaded
        {-1, 0, 2},                           // no index, no filter: read without it
        {-1, 1, 2},                           // no index but a filter: the opener decides
        {PKZ_TIMELINE_INDEX_EXCLUDES, 1, 0},  // the bitmaps rule the files out
        {PKZ_TIMELINE_INDEX_OUTSIDE, 0, 0},   // outside the interval
    };
    for (auto &c : cases) {
        FakeReader r;
        r.index_result = c.index_result;
        // Each case pairs a load answer with the filter flag. Loaded or absent indexes let both
        // files through, while the two special answers shut both out.
        EXPECT_EQ(walk(root, 1600000200, 1600000400, r, c.filtered).size(), c.files)
            << c.index_result << "/" << c.filtered;
    }
}

// A timeline being written: a file is linked into the slot of its first
// packet once complete, maybe after the walk listed that slot. It is read
// when it comes after every file taken, else the walk says it is incomplete.
TEST(TimelineWalk, FilesLinkedWhileTheWalkRunsAreReadOrCounted)
{
    set_tz("UTC");
    const long s0 = 1600000200; // a slot start
    struct {
        const char *what;
        std::vector<long> linked;
        long trigger, joins; // when `trigger` is opened, `joins` is linked
        std::vector<long> read;
        int problems;
    } cases[] = {
        {"joins the slot being read", {s0 + 10, s0 + 20}, s0 + 20, s0 + 500, {s0 + 10, s0 + 20, s0 + 500}, 0},
        {"joins a later slot not listed yet",
         {s0 + 10, s0 + 610}, s0 + 610, s0 + 1300, {s0 + 10, s0 + 610, s0 + 1300}, 0},
        {"joins the last slot at the end", {s0 + 10, s0 + 1210}, s0 + 1210, s0 + 1250,
         {s0 + 10, s0 + 1210, s0 + 1250}, 0},
        {"joins a slot before a file already read", {s0 + 10, s0 + 610}, s0 + 610, s0 + 500, {s0 + 10, s0 + 610}, 1},
        {"joins the slot being read, before a file read", {s0 + 10, s0 + 20}, s0 + 20, s0 + 15, {s0 + 10, s0 + 20}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d("pkztimeline");
        const std::string root = d / "tl";
        link_files(d, root, c.linked);
        FakeReader r;
        // The hook links c.joins only while c.trigger is being opened, as a concurrent writer
        // would.
        r.on_open = [&](const std::string &name) {
            if (name == names({c.trigger})[0])
                link_files(d, root, {c.joins});
        };
        EXPECT_EQ(walk(root, s0 + 5, s0 + 1500, r), names(c.read));
        // A file that joins a slot before one already read is not opened. Instead, problems counts
        // it.
        EXPECT_EQ(r.problems, c.problems);
    }
}

TEST(TimelineWalk, RepeatedDaylightSavingHourIsReadOnceInOrder)
{
    set_tz("Europe/Berlin");
    TempDir d("pkztimeline");
    const std::string root = d / "tl";
    // 2021-10-31 02:30 local happens at 00:30 and 01:30 UTC: one directory.
    const long first = 1635640200, second = 1635643800;
    link_files(d, root, {second, first + 10, first, second + 5});
    char a[4096], b[4096];
    // Both times, an hour apart, map to the same slot directory, so the walk must read that
    // directory only once.
    ASSERT_EQ(timeline_slot_dir(a, sizeof a, root.c_str(), first), 0);
    ASSERT_EQ(timeline_slot_dir(b, sizeof b, root.c_str(), second), 0);
    ASSERT_STREQ(a, b);

    FakeReader r;
    // Although the files were linked out of order, they are read in epoch order and none is read
    // twice.
    EXPECT_EQ(walk(root, 1635638400, 1635645600, r), names({first, first + 10, second, second + 5}));
}

TEST(TimelineWalk, VisitsOnlySlotsThatExistWhateverTheRange)
{
    set_tz("Europe/Berlin");
    TempDir d("pkztimeline");
    const std::string root = d / "tl";
    // 1970, both passes of the repeated hour of 2021-10-31, and 2033.
    const long dst_first = 1635640200, dst_second = 1635643800;
    link_files(d, root, {100200, dst_second, dst_first, 2000000000});
    int64_t *slots = nullptr;
    size_t count = 0;
    // Lists slot starts only for directories that exist, though the range spans many decades.
    ASSERT_EQ(timeline_list_slots(root.c_str(), 0, 4102444800LL, &slots, &count, nullptr, 0), 0);
    EXPECT_EQ(std::vector<int64_t>(slots, slots + count),
              (std::vector<int64_t>{100200, dst_first, dst_second, 2000000000 - 2000000000 % 600}));
    free(slots);
    FakeReader r;
    EXPECT_EQ(walk(root, 0, 4102444800LL, r), names({100200, dst_first, dst_second, 2000000000}));

    // A stop request ends the walk at its next step.
    static volatile sig_atomic_t stop = 1;
    timeline_set_stop_flag(&stop);
    FakeReader stopped;
    EXPECT_TRUE(walk(root, 0, 4102444800LL, stopped).empty());
    timeline_set_stop_flag(nullptr);
}

TEST(TimelineWalk, ReadsFilesPastTheEndThatStateAnEarlierLeastTime)
{
    set_tz("UTC");
    TempDir d("pkztimeline");
    const std::string root = d / "tl";
    const long t = 1797170400; // a slot start
    // Linked in the slot after t's, with a clock that stepped back to t + 598.
    const std::string stepped = d / "s/stepped.pcap", index = d / "s/stepped.pcap.idx";
    // One record of 20 bytes, and an index made for it.
    const uint32_t pcap[10] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1, (uint32_t)(t + 601), 0, 20, 20};
    write_file(stepped);
    {
        std::ofstream out(stepped, std::ios::binary);
        out.write(reinterpret_cast<const char *>(pcap), sizeof pcap);
        out << std::string(20, 'x');
    }
    // Zero-initialised, so every header field not set below is 0.
    pkz_index_header h = {};
    h.magic = PKZ_INDEX_MAGIC;
    h.version = PKZ_INDEX_VERSION;
    h.pcap_length = sizeof pcap + 20;
    h.packet_count = 1;
    h.digest_stored_length = h.digest_raw_length = pkz_digest_size(PKZ_INDEX_VERSION, 0, 0);
    // The index states a first packet at t+598, earlier than the link name's t+601.
    h.first_sec = (uint32_t)(t + 598);
    h.last_sec = (uint32_t)(t + 602);
    {
        std::ofstream out(index, std::ios::binary);
        out.write(reinterpret_cast<const char *>(&h), sizeof h);
        // A zeroed digest area of the stated length follows the header.
        out << std::string(h.digest_stored_length, '\0');
    }
    // The link goes into slot t+600 because it is named for t+601.
    ASSERT_EQ(timeline_add_links(root.c_str(), nullptr, stepped.c_str(), nullptr, index.c_str(), tv(t + 601), 1, 0, 0755), 0);
    // Linked as an earlier release did, without late links: the look past
    // the end stays for such stores (late links: pkz_timeline_late_test).
    ASSERT_EQ(timeline_remove_late_links(root.c_str(), nullptr, stepped.c_str()), 0);
    ASSERT_EQ(timeline_remove_late_links(root.c_str(), nullptr, index.c_str()), 0);
    // A plain pcap without index states nothing: taken to start at its name.
    link_files(d, root, {t + 650});
    uint64_t least = 0;
    char link[4096];
    ASSERT_EQ(timeline_slot_dir(link, sizeof link, root.c_str(), t + 601), 0);
    const std::string link_path = std::string(link) + "/" + std::to_string(t + 601) + ".000000.pcap";
    // Copies the full link path into the buffer handed to timeline_stated_least.
    snprintf(link, sizeof link, "%s", link_path.c_str());
    // Returns 1 because the index states a least time, given in nanoseconds.
    ASSERT_EQ(timeline_stated_least(link, &least), 1) << link;
    EXPECT_EQ(least, (uint64_t)(t + 598) * 1000000000ULL);

    const struct {
        long begin, end;
        std::vector<long> read;
    } cases[] = {
        {t + 597, t + 599, {t + 601}},
        {t + 500, t + 550, {}},
        {t + 597, t + 660, {t + 601, t + 650}},
    };
    for (const auto &c : cases) {
        FakeReader r;
        // For t+597 to t+599, the range ends before the file's slot, yet its stated t+598 lies
        // inside, so it is read. For t+500 to t+550, the stated time comes after end. The plain
        // file at t+650 counts only from its name.
        EXPECT_EQ(walk(root, c.begin, c.end, r), names(c.read)) << c.begin - t << " to " << c.end - t;
    }
}

TEST(TimelineWalk, ListOnlyPrintsStoredFileOfEachMatch)
{
    set_tz("UTC");
    TempDir d("pkztimeline");
    const std::string root = d / "tl";
    link_files(d, root, {1600000200, 1600000300});
    pkz_timeline_walk *w = new pkz_timeline_walk;
    ASSERT_EQ(timeline_walk_init(w, root.c_str(), 1600000000ULL * 1000000000ULL, 1600001000ULL * 1000000000ULL), 0);
    w->list_only = 1;
    FakeReader r;
    testing::internal::CaptureStdout();
    // A single advance prints every match and returns 0, since no packet is handed out.
    EXPECT_EQ(timeline_advance(w, &fake_ops, &r), 0);
    std::string out = testing::internal::GetCapturedStdout();
    timeline_walk_release(w, &fake_ops, &r);
    delete w;
    // Each printed line is the stored file a link leads to, not the link itself.
    EXPECT_EQ(out, d / "s/1600000200.pcap\n" + d / "s/1600000300.pcap\n");
}

TEST(TimelineWalk, EndBeforeBeginIsEmpty)
{
    set_tz("UTC");
    TempDir d("pkztimeline");
    const std::string root = d / "tl";
    link_files(d, root, {1600000200});
    FakeReader r;
    // With end before begin, nothing is opened.
    EXPECT_TRUE(walk(root, 1600000300, 1600000200, r).empty());
}

TEST(TimelineWalk, RefusesBadArguments)
{
    pkz_timeline_walk *w = new pkz_timeline_walk;
    // An empty root is refused.
    EXPECT_EQ(timeline_walk_init(w, "", 0, 1), -1);
    std::string longroot(PKZ_TIMELINE_PATH_MAX, 'r');
    // A root of PKZ_TIMELINE_PATH_MAX characters is too long, and errno is ENAMETOOLONG.
    EXPECT_EQ(timeline_walk_init(w, longroot.c_str(), 0, 1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    delete w;
}

// The links this library makes are the ones pkzmanage accepts for deletion.
TEST(TimelineLinks, PkzmanageDeletesWhatTheLibraryLinked)
{
    std::string bin = std::string(SUITE_BINARY_DIR) + "/tools/pkzmanage/pkzmanage";
    // The test is skipped rather than failed when the tool binary is missing.
    if (access(bin.c_str(), X_OK) != 0)
        GTEST_SKIP() << "pkzmanage not built";
    set_tz("UTC");
    TempDir d("pkztimeline");
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The links are made with relative paths from inside the test directory, and the tool must
    // still find the stored files.
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    std::vector<std::string> stored;
    for (long e : {1600000200L, 1600000900L}) {
        std::string f = "store/" + std::to_string(e) + ".000000.pkz";
        write_file(d / f);
        write_file(d / (f + ".idx"));
        EXPECT_EQ(timeline_add_links("tl", nullptr, f.c_str(), nullptr, (f + ".idx").c_str(), tv(e), 1, 1, 0755), 0);
        stored.push_back(d / f);
    }
    ASSERT_EQ(chdir(cwd), 0);
    // The command runs in UTC so that it reads its time range in the zone the links were made in.
    // The range covers both files.
    std::string cmd = "TZ=UTC '" + bin + "' -t '" + (d / "tl") +
                      "' -b '2020-09-13 12:30:00' -e '2020-09-13 12:50:00' -d -v 0 >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Every stored file, its index and both of their back links must be gone.
    for (const auto &f : stored)
        for (const char *suffix : {"", ".timeline", ".idx", ".idx.timeline"})
            EXPECT_FALSE(exists_nofollow(f + suffix)) << f + suffix;
    // The timeline root stays, emptied of every slot level.
    EXPECT_TRUE(fs::is_directory(d / "tl"));
    EXPECT_TRUE(fs::is_empty(d / "tl"));
}
