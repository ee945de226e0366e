// Whose a timeline link is, as every reader judges it: a link is taken for
// the file that names it back, never for where its path leads now.
#include "pkz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_files.h"

namespace {

using storage_test::TempDir;

constexpr long kT = 1800000000; // the start of a slot

timeval at(long sec, long usec = 0)
{
    timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

// A pcap file whose records are stamped secs[i] (microsecond 0), payload fill.
void write_pcap(const std::string &path, std::initializer_list<long> secs, char fill = 'a')
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string data(24, '\0');
    const uint32_t head[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    memcpy(data.data(), head, sizeof head);
    for (long s : secs) {
        const uint32_t rec[] = {uint32_t(s), 0, 60, 60};
        data.append(reinterpret_cast<const char *>(rec), sizeof rec);
        data.append(60, fill);
    }
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
}

std::string slot_rest(long sec, const std::string &name)
{
    char slot[4096];
    EXPECT_EQ(timeline_slot_dir(slot, sizeof slot, "", sec), 0);
    return std::string(slot + 1) + "/" + name;
}

std::string link_name(long sec, long usec = 0)
{
    char name[64];
    snprintf(name, sizeof name, "%ld.%06ld.pcap", sec, usec);
    return name;
}

int judge(const std::string &root, const std::string &rest)
{
    char why[8192];
    return timeline_link_judge(root.c_str(), rest.c_str(), why, sizeof why);
}

// The back link of the file at file made to hold target as written.
void back_link(const std::string &file, const std::string &target)
{
    unlink((file + ".timeline").c_str());
    ASSERT_EQ(symlink(target.c_str(), (file + ".timeline").c_str()), 0);
}

// A second link at rest beneath tl to what the link at own leads to.
void second_link(const std::string &tl, const std::string &own, const std::string &rest)
{
    char target[4096];
    const ssize_t n = readlink((tl + "/" + own).c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    target[n] = '\0';
    ASSERT_EQ(symlink(target, (tl + "/" + rest).c_str()), 0);
}

// The store's identity: itself in place, linking into the timelines at tls.
void identity(const std::string &store, std::initializer_list<std::string> tls)
{
    pkz_store_identity id{};
    ASSERT_EQ(pkz_store_identity_new(id.id), 0);
    snprintf(id.made, sizeof id.made, "%s", store.c_str());
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    for (const std::string &tl : tls) {
        std::filesystem::create_directories(tl);
        ASSERT_EQ(stat(tl.c_str(), &st), 0);
        id.timeline_dev[id.timelines] = st.st_dev;
        id.timeline_ino[id.timelines++] = st.st_ino;
    }
    const int fd = open(store.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pkz_store_identity_write(fd, &id, 0644), 0);
    close(fd);
}

// The store's file (re)linked at kT + 599 (the end of its slot), its store
// linking into tl, without back link, and another link to it at each of
// secs (100 us past), its own link kept or not.
void at_slot_edge(const TempDir &d, const std::string &tl, std::initializer_list<long> secs, bool keep = true)
{
    unlink((tl + "/" + slot_rest(kT, link_name(kT + 10))).c_str());
    write_pcap(d / "store/1.pcap", {kT + 599});
    unlink((d / "store/1.pcap.timeline").c_str());
    ASSERT_EQ(timeline_add_links(tl.c_str(), (d / "store").c_str(), (d / "store/1.pcap").c_str(), nullptr, nullptr,
                                 at(kT + 599), 0, 0, 0755),
              0);
    unlink((d / "store/1.pcap.timeline").c_str());
    identity(d / "store", {tl});
    for (long sec : secs) {
        const std::string rest = slot_rest(sec, link_name(sec, 100));
        std::filesystem::create_directories(std::filesystem::path(tl + "/" + rest).parent_path());
        second_link(tl, slot_rest(kT, link_name(kT + 599)), rest);
    }
    if (!keep) {
        ASSERT_EQ(unlink((tl + "/" + slot_rest(kT, link_name(kT + 599))).c_str()), 0);
    }
}

TEST(LinkJudge, TakesALinkOnlyForTheFileThatNamesItBack)
{
    setenv("TZ", "UTC", 1);
    tzset();
    struct {
        const char *what;
        std::function<void(const TempDir &, const std::string &tl)> make;
        std::string rest; // of the link judged
        int judged;
    } cases[] = {
        {"linked by the recorder", [](const TempDir &, const std::string &) {}, slot_rest(kT, link_name(kT + 10)),
         PKZ_LINK_TAKEN},
        {"the file at its path now is another one, linked at its own name",
         [](const TempDir &d, const std::string &tl) {
             // A store put back where the one that made the link was.
             write_pcap(d / "store/1.pcap", {kT + 50}, 'b');
             unlink((d / "store/1.pcap.timeline").c_str());
             ASSERT_EQ(timeline_add_links(tl.c_str(), (d / "store").c_str(), (d / "store/1.pcap").c_str(), nullptr,
                                          nullptr, at(kT + 50), 0, 0, 0755),
                       0);
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_STRAY},
        {"its file has an entry of its own beside it, the same recording (a copy put in the original's place)",
         [](const TempDir &d, const std::string &tl) {
             const std::string entry = slot_rest(kT, std::to_string(kT + 10) + ".000000.copy.0123456789abcdef.pcap");
             ASSERT_EQ(symlink((d / "store/1.pcap").c_str(), (tl + "/" + entry).c_str()), 0);
             unlink((d / "store/1.pcap.timeline").c_str());
             ASSERT_EQ(symlink((tl + "/" + entry).c_str(), (d / "store/1.pcap.timeline").c_str()), 0);
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_ELSEWHERE},
        {"no back link (a kill before it), its first record at the link's time",
         [](const TempDir &d, const std::string &) { unlink((d / "store/1.pcap.timeline").c_str()); },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_TAKEN},
        {"a back link that leads nowhere, its first record a few microseconds before the link's name",
         [](const TempDir &d, const std::string &tl) {
             back_link(d / "store/1.pcap", tl + "/gone");
             const std::string old = tl + "/" + slot_rest(kT, link_name(kT + 10));
             ASSERT_EQ(rename(old.c_str(), (tl + "/" + slot_rest(kT, link_name(kT + 10, 3))).c_str()), 0);
         },
         slot_rest(kT, link_name(kT + 10, 3)), PKZ_LINK_TAKEN},
        {"a back link that leads nowhere, its store links into another timeline only",
         [](const TempDir &d, const std::string &tl) {
             back_link(d / "store/1.pcap", tl + "/gone");
             identity(d / "store", {d / "tl2"});
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_STRAY},
        {"a back link spelled through '..' that leads to the link",
         [](const TempDir &d, const std::string &tl) {
             const std::string rest = slot_rest(kT, link_name(kT + 10)); // YYYY/MM/...
             back_link(d / "store/1.pcap", tl + "/" + rest.substr(0, 7) + "/../" + rest.substr(5));
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_TAKEN},
        {"a back link spelled with '//', '/./' and relative to the file's directory",
         [](const TempDir &d, const std::string &) {
             const std::string rest = slot_rest(kT, link_name(kT + 10));
             back_link(d / "store/1.pcap", "../tl//" + rest.substr(0, 5) + "./" + rest.substr(5));
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_TAKEN},
        {"a back link into another timeline whose path ends the same way, its store links there only",
         [](const TempDir &d, const std::string &tl) {
             const std::string rest = slot_rest(kT, link_name(kT + 10));
             std::filesystem::create_directories(std::filesystem::path(d / ("tl2/" + rest)).parent_path());
             second_link(tl, rest, "../tl2/" + rest);
             back_link(d / "store/1.pcap", d / ("tl2/" + rest));
             identity(d / "store", {d / "tl2"});
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_STRAY},
        {"a back link to its link at the same place of another timeline, its store links into both",
         [](const TempDir &d, const std::string &tl) {
             const std::string rest = slot_rest(kT, link_name(kT + 10));
             std::filesystem::create_directories(std::filesystem::path(d / ("tl2/" + rest)).parent_path());
             second_link(tl, rest, "../tl2/" + rest);
             back_link(d / "store/1.pcap", d / ("tl2/" + rest));
             identity(d / "store", {tl, d / "tl2"});
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_TAKEN},
        {"no back link, a second link to it 500 us on: the first is taken",
         [](const TempDir &d, const std::string &tl) {
             unlink((d / "store/1.pcap.timeline").c_str());
             second_link(tl, slot_rest(kT, link_name(kT + 10)), slot_rest(kT, link_name(kT + 10, 500)));
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_TAKEN},
        {"no back link, a second link to it 500 us on: the second is said",
         [](const TempDir &d, const std::string &tl) {
             unlink((d / "store/1.pcap.timeline").c_str());
             second_link(tl, slot_rest(kT, link_name(kT + 10)), slot_rest(kT, link_name(kT + 10, 500)));
         },
         slot_rest(kT, link_name(kT + 10, 500)), PKZ_LINK_STRAY},
        {"no back link, a second link to it 1 us before its first record: said, the own one taken",
         [](const TempDir &d, const std::string &tl) {
             unlink((d / "store/1.pcap.timeline").c_str());
             second_link(tl, slot_rest(kT, link_name(kT + 10)), slot_rest(kT, link_name(kT + 9, 999999)));
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_TAKEN},
        {"no back link, a link 1 us before its first record beside its own",
         [](const TempDir &d, const std::string &tl) {
             unlink((d / "store/1.pcap.timeline").c_str());
             second_link(tl, slot_rest(kT, link_name(kT + 10)), slot_rest(kT, link_name(kT + 9, 999999)));
         },
         slot_rest(kT, link_name(kT + 9, 999999)), PKZ_LINK_STRAY},
        {"no back link, its store links into another timeline only (another recording at its old path)",
         [](const TempDir &d, const std::string &) {
             unlink((d / "store/1.pcap.timeline").c_str());
             identity(d / "store", {d / "tl2"});
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_STRAY},
        {"no back link, its store links into no timeline", [](const TempDir &d, const std::string &) {
             unlink((d / "store/1.pcap.timeline").c_str());
             identity(d / "store", {});
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_STRAY},
        {"no back link, its store says it links here, no link at its first record's time: read through this one",
         [](const TempDir &d, const std::string &tl) {
             unlink((d / "store/1.pcap.timeline").c_str());
             write_pcap(d / "store/1.pcap", {kT + 70}, 'c');
             identity(d / "store", {d / "tl2", tl});
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_TAKEN},
        {"no back link, its store says it links here, its only link 1 us before its first record",
         [](const TempDir &d, const std::string &tl) {
             unlink((d / "store/1.pcap.timeline").c_str());
             identity(d / "store", {tl});
             const std::string old = tl + "/" + slot_rest(kT, link_name(kT + 10));
             ASSERT_EQ(rename(old.c_str(), (tl + "/" + slot_rest(kT, link_name(kT + 9, 999999))).c_str()), 0);
         },
         slot_rest(kT, link_name(kT + 9, 999999)), PKZ_LINK_TAKEN},
        {"no back link, its store says it links here, a link 1 us before its own: the own one is taken",
         [](const TempDir &d, const std::string &tl) {
             unlink((d / "store/1.pcap.timeline").c_str());
             identity(d / "store", {tl});
             second_link(tl, slot_rest(kT, link_name(kT + 10)), slot_rest(kT, link_name(kT + 9, 999999)));
         },
         slot_rest(kT, link_name(kT + 9, 999999)), PKZ_LINK_STRAY},
        {"no back link, its store says it links here, a second link to it: the second is said",
         [](const TempDir &d, const std::string &tl) {
             unlink((d / "store/1.pcap.timeline").c_str());
             identity(d / "store", {tl});
             second_link(tl, slot_rest(kT, link_name(kT + 10)), slot_rest(kT, link_name(kT + 10, 1)));
         },
         slot_rest(kT, link_name(kT + 10, 1)), PKZ_LINK_STRAY},
        {"no back link, its store says it links here, a second link in the next slot: the own one is taken",
         [](const TempDir &d, const std::string &tl) { at_slot_edge(d, tl, {kT + 600}); },
         slot_rest(kT, link_name(kT + 599)), PKZ_LINK_TAKEN},
        {"no back link, its store says it links here, a second link in the next slot: the second is said",
         [](const TempDir &d, const std::string &tl) { at_slot_edge(d, tl, {kT + 600}); },
         slot_rest(kT + 600, link_name(kT + 600, 100)), PKZ_LINK_STRAY},
        {"no back link, its store says it links here, a second link an hour later: said",
         [](const TempDir &d, const std::string &tl) { at_slot_edge(d, tl, {kT + 3600}); },
         slot_rest(kT + 3600, link_name(kT + 3600, 100)), PKZ_LINK_STRAY},
        {"no back link, its store says it links here, its only link in the next slot: read through it",
         [](const TempDir &d, const std::string &tl) { at_slot_edge(d, tl, {kT + 600}, false); },
         slot_rest(kT + 600, link_name(kT + 600, 100)), PKZ_LINK_TAKEN},
        {"a back link that is a regular file (a copy that followed links): as none",
         [](const TempDir &d, const std::string &) {
             unlink((d / "store/1.pcap.timeline").c_str());
             write_pcap(d / "store/1.pcap.timeline", {kT + 10});
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_TAKEN},
        {"no back link, and no record to tell its time",
         [](const TempDir &d, const std::string &) {
             unlink((d / "store/1.pcap.timeline").c_str());
             write_pcap(d / "store/1.pcap", {});
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_STRAY},
        {"no back link, its first record elsewhere than the link's time",
         [](const TempDir &d, const std::string &) {
             unlink((d / "store/1.pcap.timeline").c_str());
             write_pcap(d / "store/1.pcap", {kT + 70}, 'c');
         },
         slot_rest(kT, link_name(kT + 10)), PKZ_LINK_STRAY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d("link_judge");
        const std::string tl = d / "tl";
        write_pcap(d / "store/1.pcap", {kT + 10});
        ASSERT_EQ(timeline_add_links(tl.c_str(), (d / "store").c_str(), (d / "store/1.pcap").c_str(), nullptr,
                                     nullptr, at(kT + 10), 0, 0, 0755),
                  0);
        c.make(d, tl);
        EXPECT_EQ(judge(tl, c.rest), c.judged);
        // The root named another way: the back link holds the path -A gave.
        ASSERT_EQ(symlink(tl.c_str(), (d / "other").c_str()), 0);
        EXPECT_EQ(judge(d / "other/", c.rest), c.judged) << "through another name of the root";
    }
}

// What a reader says of a link of a file without back link that is not
// at its first record's time: the link there, wherever it lies, or that
// none is and this one is read.
TEST(LinkJudge, SaysWhichLinkStandsForAFileWithoutBackLink)
{
    setenv("TZ", "UTC", 1);
    tzset();
    for (const bool keep : {true, false}) {
        TempDir d("link_judge_said");
        const std::string tl = d / "tl";
        at_slot_edge(d, tl, {kT + 600}, keep);
        char why[8192];
        const int judged =
            timeline_link_judge(tl.c_str(), slot_rest(kT + 600, link_name(kT + 600, 100)).c_str(), why, sizeof why);
        if (keep) {
            EXPECT_EQ(judged, PKZ_LINK_STRAY);
            EXPECT_NE(strstr(why, (", and " + tl + "/" + slot_rest(kT, link_name(kT + 599)) +
                                   " leads to it too: read through that one")
                                      .c_str()),
                      nullptr)
                << why;
        } else {
            EXPECT_EQ(judged, PKZ_LINK_TAKEN);
            EXPECT_NE(strstr(why, "whose first record is at 1800000599.000000, where no link leads to it: read "
                                  "through this one"),
                      nullptr)
                << why;
        }
    }
}

// Only the names the recorder writes into a slot are links; any other name
// of a stored file's shape is read by no reader, and said.
TEST(LinkJudge, TakesOnlyTheRecordersNamesForLinks)
{
    const struct {
        const char *name;
        int link, unreadable;
    } cases[] = {
        {"1800000010.000000.pcap", 1, 0},
        {"1800000010.000017.pkz", 1, 0},
        {"1800000010.000017.pcap.idx", 1, 0},
        {"1800000010.000017.other.0123456789abcdef.pcap", 0, 1},
        {"1800000010.000017.0123456789abcdef.pcap", 0, 1},
        {"1800000010.17.pcap", 0, 1},
        {"1800000010.0000170.pcap", 0, 1},
        {"1800000010.000017.pcap.pcap", 0, 1},
        {"1800000010.000017.COPY.0123456789abcdef.pcap", 0, 1},
        {"1800000010.000017.copyx.0123456789abcdef.pcap", 0, 1},
        {"7-1800000010.000017.pcap", 0, 1},
        // Said as copy entries whose identity does not parse, or taken as
        // copy entries and late links: none of them is a link.
        {"1800000010.000017.copy.XYZ.pcap", 0, 0},
        {"1800000010.000017.copy.0123456789abcdef.pcap", 0, 0},
        {"1800000010.000017.late.pcap", 0, 0},
        {"1800000010.000017.late.1799999000.000000-1799999001.000000.pcap", 0, 0},
        // No stored file's shape: not a name of the timeline at all.
        {"notes.pcap", 0, 0},
        {".1800000010.000017.pcap", 0, 0},
        {"1800000010.000017.txt", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timeline_link_form(c.name), c.link);
        EXPECT_EQ(timeline_name_unreadable(c.name), c.unreadable);
    }
}

// A link lies in the directory of its time: one elsewhere was moved or
// made by hand, and every reader names it; the names of the other slot of
// a directory two slots share (the hour repeated at the end of daylight
// saving time) are not.
TEST(LinkJudge, NamesALinkOutsideTheSlotOfItsDirectory)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2021-10-31 02:30 local happens at 00:30 and 01:30 UTC: one directory.
    constexpr long kFirst = 1635640200, kSecond = 1635643800;
    const struct {
        const char *name;
        long slot;
        int misplaced;
    } cases[] = {
        {"1800000010.000000.pcap", kT, 0},
        {"1800000599.999999.pkz", kT, 0},
        {"1800000600.000000.pcap", kT, 1},
        {"1799999999.999999.pcap", kT, 1},
        {"1800003610.000017.pcap", kT, 1},
        {"1800000610.000000.pcap.idx", kT, 0},
        {"1800000610.000000.late.pcap", kT, 0},
        {"1800000610.000000.copy.0123456789abcdef.pcap", kT, 0},
        {"1635643810.000000.pcap", kFirst, 0},
        {"1635640210.000000.pcap", kSecond, 0},
        {"1635643810.000000.pcap", kFirst - 600, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in the directory of " + std::to_string(c.slot));
        EXPECT_EQ(timeline_link_misplaced(c.name, c.slot), c.misplaced);
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(LinkJudge, TakesALateEntryOnlyForTheFileThatNamesItBack)
{
    setenv("TZ", "UTC", 1);
    tzset();
    TempDir d("link_judge_late");
    const std::string tl = d / "tl";
    // Its records reach back into the slot before its own.
    write_pcap(d / "store/1.pcap", {kT + 10, kT - 300});
    ASSERT_EQ(timeline_add_links_least(tl.c_str(), (d / "store").c_str(), (d / "store/1.pcap").c_str(), nullptr,
                                       nullptr, at(kT + 10), at(kT - 300), 0, 0, 0755),
              0);
    char back[4096];
    const ssize_t n = readlink((d / "store/1.pcap.late.timeline").c_str(), back, sizeof back);
    ASSERT_GT(n, 0);
    const std::string entry = std::string(back, size_t(n)).substr(tl.size() + 1);
    EXPECT_EQ(judge(tl, entry), PKZ_LINK_TAKEN);
    unlink((d / "store/1.pcap.late.timeline").c_str());
    EXPECT_EQ(judge(tl, entry), PKZ_LINK_STRAY);
}

// A reader reads a file once whatever links lead to it, and a new file
// that got the inode number of one it read (a ring written over while it
// reads) is another file.
TEST(ReadOnce, KnowsAFileByMoreThanItsInodeNumber)
{
    TempDir d("read_once");
    const auto once = [](pkz_read_once *set, const std::string &path, std::string *earlier = nullptr) {
        char was[4096] = "";
        const int r = timeline_read_once(set, AT_FDCWD, path.c_str(), path.c_str(), was, sizeof was);
        if (earlier)
            *earlier = was;
        return r;
    };
    std::unique_ptr<pkz_read_once, void (*)(pkz_read_once *)> set(timeline_read_once_new(), timeline_read_once_free);
    ASSERT_TRUE(set);
    write_pcap(d / "store/1.pcap", {kT + 10});
    ASSERT_EQ(symlink((d / "store/1.pcap").c_str(), (d / "first").c_str()), 0);
    ASSERT_EQ(symlink("store/1.pcap", (d / "second").c_str()), 0);
    ASSERT_EQ(link((d / "store/1.pcap").c_str(), (d / "store/hard.pcap").c_str()), 0);
    std::string earlier;
    EXPECT_EQ(once(set.get(), d / "first"), PKZ_READ_FIRST);
    EXPECT_EQ(once(set.get(), d / "second", &earlier), PKZ_READ_AGAIN);
    EXPECT_EQ(earlier, d / "first");
    EXPECT_EQ(once(set.get(), d / "store/hard.pcap"), PKZ_READ_AGAIN) << "a hard link is the same file";
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(once(set.get(), d / "fifo"), -1) << "a FIFO is never opened, nor taken";
    EXPECT_EQ(errno, EINVAL);

    // The file read removed, new files made until the file system gives
    // one the old number (ext4 gives the lowest free one: the files kept
    // fill the holes below it), each once the clock new files are stamped
    // by has passed the old one's birth; that one is put at the old name.
    struct statx born;
    ASSERT_EQ(statx(AT_FDCWD, (d / "store/1.pcap").c_str(), 0, STATX_INO | STATX_BTIME, &born), 0);
    for (timespec now{}; (born.stx_mask & STATX_BTIME) && clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                         (now.tv_sec < born.stx_btime.tv_sec ||
                          (now.tv_sec == born.stx_btime.tv_sec && now.tv_nsec <= long(born.stx_btime.tv_nsec)));) {
        const timespec tick{0, 1000000};
        nanosleep(&tick, nullptr);
    }
    ASSERT_EQ(unlink((d / "store/hard.pcap").c_str()), 0);
    ASSERT_EQ(unlink((d / "store/1.pcap").c_str()), 0);
    bool reused = false;
    for (int i = 0; i < 1000 && !reused; i++) {
        const std::string made = d / ("store/made" + std::to_string(i));
        write_pcap(made, {kT + 20}, 'b');
        struct stat now;
        ASSERT_EQ(stat(made.c_str(), &now), 0);
        reused = now.st_ino == born.stx_ino;
        if (reused) {
            ASSERT_EQ(rename(made.c_str(), (d / "store/1.pcap").c_str()), 0);
        }
    }
    if (!reused)
        GTEST_SKIP() << "the file system gave no new file the old inode number: nothing to tell apart";
    EXPECT_EQ(once(set.get(), d / "second"), PKZ_READ_FIRST) << "a new file at the old number";
    EXPECT_EQ(once(set.get(), d / "first", &earlier), PKZ_READ_AGAIN);
    EXPECT_EQ(earlier, d / "second");
}

// Two keys of one device and inode: told apart by each fact both hold,
// never taken for one file on the inode number alone.
TEST(ReadOnce, SaysWhereNothingTellsTwoFilesApart)
{
    const pkz_file_key plain{1, 2, 0, 0, 0, 0, 0};
    const pkz_file_key born{1, 2, 1700000000, 5, 0, 1, 0}, born_later{1, 2, 1700000000, 6, 0, 1, 0};
    const pkz_file_key gen{1, 2, 0, 0, 7, 0, 1}, gen_other{1, 2, 0, 0, 8, 0, 1};
    const pkz_file_key both{1, 2, 1700000000, 5, 7, 1, 1}, other_ino{1, 3, 1700000000, 5, 7, 1, 1};
    const struct {
        const char *what;
        pkz_file_key a, b;
        int same;
    } cases[] = {
        {"another inode", both, other_ino, 0},
        {"the same birth time", born, both, 1},
        {"another birth time", born, born_later, 0},
        {"the same generation", gen, both, 1},
        {"another generation", gen, gen_other, 0},
        {"the same birth time, another generation", {1, 2, 1700000000, 5, 8, 1, 1}, both, 0},
        {"no fact both hold", born, gen, -1},
        {"no fact at all", plain, plain, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(timeline_file_key_same(&c.a, &c.b), c.same);
        EXPECT_EQ(timeline_file_key_same(&c.b, &c.a), c.same);
    }
}

std::string target_of(const std::string &path)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// A store moved while recording, another store put at its old path: the
// links its back links name that lead to its old path lead to the new one;
// what the old path holds now is never looked at, and the links of a store
// it was copied from are not its own.
TEST(MovedStore, TakesOverTheLinksItMadeAtItsOldPath)
{
    setenv("TZ", "UTC", 1);
    tzset();
    TempDir d("moved_store");
    const std::string tl = d / "tl";
    const auto linked = [&](const std::string &store, const std::string &rel, long sec) {
        write_pcap(store + "/" + rel, {sec});
        ASSERT_EQ(timeline_add_links(tl.c_str(), store.c_str(), (store + "/" + rel).c_str(), nullptr, nullptr,
                                     at(sec), 0, 0, 0755),
                  0);
    };
    linked(d / "store", "1/1.pcap", kT + 1);
    linked(d / "store", "1/2.pcap", kT + 2);
    linked(d / "other", "1/1.pcap", kT + 3);
    // A copy of the store recording into the same timeline: its file's back
    // link, copied, names the store's link.
    write_pcap(d / "copy/1/1.pcap", {kT + 1});
    ASSERT_EQ(symlink(target_of(d / "store/1/1.pcap.timeline").c_str(), (d / "copy/1/1.pcap.timeline").c_str()), 0);
    ASSERT_EQ(rename((d / "store").c_str(), (d / "store.old").c_str()), 0);
    ASSERT_EQ(symlink((d / "other").c_str(), (d / "store").c_str()), 0);

    const std::string own1 = target_of(d / "store.old/1/1.pcap.timeline");
    const std::string own2 = target_of(d / "store.old/1/2.pcap.timeline");
    const std::string others = target_of(d / "other/1/1.pcap.timeline");
    const int held = open((d / "store.old").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    const std::string was = d / "store";
    const char *olds[] = {was.c_str()};
    unsigned failed = 99;
    EXPECT_EQ(timeline_take_over_moved(tl.c_str(), held, olds, 1, (d / "store.old").c_str(), &failed), 2);
    EXPECT_EQ(failed, 0u);
    close(held);
    EXPECT_EQ(target_of(own1), d / "store.old/1/1.pcap");
    EXPECT_EQ(target_of(own2), d / "store.old/1/2.pcap");
    EXPECT_EQ(target_of(others), d / "other/1/1.pcap");
    EXPECT_EQ(judge(tl, own1.substr(tl.size() + 1)), PKZ_LINK_TAKEN);

    // The copy moved: the link its back link names is the store's, written
    // with the store's path, and stays so.
    ASSERT_EQ(rename((d / "copy").c_str(), (d / "copy.old").c_str()), 0);
    const int copy = open((d / "copy.old").c_str(), O_RDONLY | O_DIRECTORY);
    const std::string copy_was = d / "copy";
    const char *copy_olds[] = {copy_was.c_str()};
    EXPECT_EQ(timeline_take_over_moved(tl.c_str(), copy, copy_olds, 1, (d / "copy.old").c_str(), nullptr), 0);
    close(copy);
    EXPECT_EQ(target_of(own1), d / "store.old/1/1.pcap");
}

} // namespace
