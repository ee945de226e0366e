// A store's identity file, and the names of copy entries: what is read
// from files and names a store's user may write.
#include "pkz.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_files.h"

namespace {

using storage_test::TempDir;

const std::string kId(32, 'a');
const std::string kOther(32, 'b');

int parse(const std::string &text, pkz_store_identity &id)
{
    return pkz_store_identity_parse(text.data(), text.size(), &id);
}

TEST(StoreIdentity, ParsesOnlyItsForm)
{
    const std::string head = "stovik store 1\nid " + kId + "\nmade /s\ndev 1\nino 2\n";
    struct {
        const char *what;
        std::string text;
        bool ok;
    } cases[] = {
        {"the least form", head, true},
        {"a copy with timelines", head + "from " + kOther + "\ntimeline 3 4\ntimeline 5 6\n", true},
        {"an escaped path", "stovik store 1\nid " + kId + "\nmade /a%0Ab%25\ndev 1\nino 2\n", true},
        {"cut before its last line end", head.substr(0, head.size() - 1), false},
        {"another head", "stovik store 2\n" + head.substr(15), false},
        {"no id", "stovik store 1\nmade /s\ndev 1\nino 2\n", false},
        {"an id too short", "stovik store 1\nid abc\nmade /s\ndev 1\nino 2\n", false},
        {"an id in capitals", "stovik store 1\nid " + std::string(32, 'A') + "\nmade /s\ndev 1\nino 2\n", false},
        {"a relative path", "stovik store 1\nid " + kId + "\nmade s\ndev 1\nino 2\n", false},
        {"a NUL escaped", "stovik store 1\nid " + kId + "\nmade /a%00\ndev 1\nino 2\n", false},
        {"a cut escape", "stovik store 1\nid " + kId + "\nmade /a%4\ndev 1\nino 2\n", false},
        {"a number past 64 bits", "stovik store 1\nid " + kId + "\nmade /s\ndev 18446744073709551616\nino 2\n",
         false},
        {"a key twice", head + "dev 3\n", false},
        {"an unknown key", head + "colour red\n", false},
        {"a timeline without inode", head + "timeline 3\n", false},
        {"timelines given up", head + "timeline 3 4\nmore timelines\n", true},
        {"timelines given up, as a development build said it", head + "timeline 3 4\ntimeline 0 0\n", true},
        {"more than a list holds", head + [] {
             std::string t;
             for (int i = 0; i <= PKZ_STORE_TIMELINES; i++)
                 t += "timeline 1 " + std::to_string(i) + "\n";
             return t;
         }(), false},
    };
    for (const auto &c : cases) {
        pkz_store_identity id;
        EXPECT_EQ(parse(c.text, id) == 0, c.ok) << c.what;
    }
    pkz_store_identity id;
    ASSERT_EQ(parse("stovik store 1\nid " + kId + "\nmade /a%0Ab%25\ndev 1\nino 2\n", id), 0);
    EXPECT_STREQ(id.made, "/a\nb%");
}

TEST(StoreIdentity, WrittenAndReadBackThroughTheHeldDirectory)
{
    TempDir dir("store_identity");
    const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    pkz_store_identity id{};
    ASSERT_EQ(pkz_store_identity_new(id.id), 0);
    snprintf(id.made, sizeof id.made, "/a\npath %%");
    id.dev = 7;
    id.ino = 8;
    id.timelines = 1;
    id.timeline_dev[0] = 9;
    id.timeline_ino[0] = 10;
    // A link planted at the temporary name is replaced, never written through.
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / ".stovik.store.tmp").c_str()), 0);
    ASSERT_EQ(pkz_store_identity_write(fd, &id, 0644), 0);
    struct stat st;
    EXPECT_NE(lstat((dir / "target").c_str(), &st), 0);
    ASSERT_EQ(lstat((dir / PKZ_STORE_ID_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    pkz_store_identity back;
    ASSERT_EQ(pkz_store_identity_read(fd, &back), 0);
    EXPECT_STREQ(back.id, id.id);
    EXPECT_STREQ(back.made, id.made);
    EXPECT_EQ(back.timelines, 1u);
    EXPECT_EQ(back.timeline_ino[0], 10u);
    // A link at the file's name is damage, not followed.
    ASSERT_EQ(rename((dir / PKZ_STORE_ID_FILE).c_str(), (dir / "real").c_str()), 0);
    ASSERT_EQ(symlink("real", (dir / PKZ_STORE_ID_FILE).c_str()), 0);
    EXPECT_EQ(pkz_store_identity_read(fd, &back), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
}

// Read as the store's own only where it is a file of one name of the
// owner asked for: another user's file, a second name of a file and a FIFO
// are no answer, and the FIFO is never opened (an open would wait).
TEST(StoreIdentity, OwnedReadTakesOnlyTheOwnersFileOfOneName)
{
    TempDir dir("store_owned");
    const std::string text = "stovik store 1\nid " + kId + "\nmade /s\ndev 1\nino 2\n";
    const auto put = [&] {
        std::filesystem::remove(dir / PKZ_STORE_ID_FILE);
        std::ofstream(dir / PKZ_STORE_ID_FILE) << text;
    };
    const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    pkz_store_identity id;
    put();
    EXPECT_EQ(pkz_store_identity_read_owned(fd, geteuid(), &id), 0);
    EXPECT_EQ(pkz_store_identity_read_owned(fd, geteuid() + 1, &id), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(pkz_store_identity_read(fd, &id), 0) << "a reader takes any owner's";
    ASSERT_EQ(link((dir / PKZ_STORE_ID_FILE).c_str(), (dir / "second").c_str()), 0);
    EXPECT_EQ(pkz_store_identity_read_owned(fd, geteuid(), &id), -1);
    EXPECT_EQ(errno, EPERM);
    std::filesystem::remove(dir / PKZ_STORE_ID_FILE);
    ASSERT_EQ(mkfifo((dir / PKZ_STORE_ID_FILE).c_str(), 0600), 0);
    EXPECT_EQ(pkz_store_identity_read_owned(fd, geteuid(), &id), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pkz_store_identity_read(fd, &id), -1);
    close(fd);
}

// Both marks of a list given up, or one twice, read as given up: never as
// a timeline of their own, never as damage.
TEST(StoreIdentity, EitherMarkOfTimelinesGivenUpReadsAsOne)
{
    TempDir dir("store_marks");
    {
        std::ofstream out(dir / PKZ_STORE_ID_FILE);
        out << "stovik store 1\nid 0123456789abcdef0123456789abcdef\nmade /s\ndev 1\nino 2\n"
               "more timelines\ntimeline 0 0\ntimeline 5 7\ntimeline 0 0\n";
    }
    const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    pkz_store_identity id;
    ASSERT_EQ(pkz_store_identity_read(fd, &id), 0);
    close(fd);
    EXPECT_EQ(id.more_timelines, 1);
    ASSERT_EQ(id.timelines, 1u);
    EXPECT_EQ(id.timeline_ino[0], 7u);
}

// A list that gave timelines up is written as the release before reads it
// rightly: the keys it knows, at most PKZ_STORE_TIMELINES timeline lines
// (it reads a file with more as damaged) and "more timelines" once, never a
// timeline line of a timeline no directory is (which it takes for a
// timeline, and the store for a stranger to every other). Read back as
// given up, every timeline kept.
TEST(StoreIdentity, TimelinesGivenUpStayReadableToTheReleaseBefore)
{
    TempDir dir("store_more");
    const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    pkz_store_identity id{};
    ASSERT_EQ(pkz_store_identity_new(id.id), 0);
    snprintf(id.made, sizeof id.made, "/s");
    id.dev = 1;
    id.ino = 2;
    id.timelines = PKZ_STORE_TIMELINES;
    for (uint32_t i = 0; i < PKZ_STORE_TIMELINES; i++) {
        id.timeline_dev[i] = 5;
        id.timeline_ino[i] = 100 + i;
    }
    id.more_timelines = 1;
    ASSERT_EQ(pkz_store_identity_write(fd, &id, 0644), 0);
    std::ifstream in(dir / PKZ_STORE_ID_FILE);
    std::string line;
    int timeline_lines = 0, more_lines = 0;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "stovik store 1");
    while (std::getline(in, line)) {
        const std::string key = line.substr(0, line.find(' '));
        EXPECT_TRUE(key == "id" || key == "from" || key == "made" || key == "dev" || key == "ino" ||
                    key == "timeline" || line == "more timelines")
            << line;
        EXPECT_NE(line, "timeline 0 0");
        timeline_lines += key == "timeline";
        more_lines += line == "more timelines";
    }
    EXPECT_EQ(timeline_lines, PKZ_STORE_TIMELINES);
    EXPECT_EQ(more_lines, 1);
    pkz_store_identity back;
    ASSERT_EQ(pkz_store_identity_read(fd, &back), 0);
    EXPECT_EQ(back.more_timelines, 1);
    ASSERT_EQ(back.timelines, uint32_t(PKZ_STORE_TIMELINES));
    EXPECT_EQ(back.timeline_ino[0], 100u);
    EXPECT_EQ(back.timeline_ino[back.timelines - 1], 100u + PKZ_STORE_TIMELINES - 1);
    close(fd);
}

TEST(StoreIdentity, OwnsTheLinksOfATimelineWhenInPlaceAndLinkingThere)
{
    TempDir dir("store_owner");
    mkdir((dir / "store").c_str(), 0755);
    mkdir((dir / "tl").c_str(), 0755);
    mkdir((dir / "tl2").c_str(), 0755);
    const int store = open((dir / "store").c_str(), O_RDONLY | O_DIRECTORY);
    const int tl = open((dir / "tl").c_str(), O_RDONLY | O_DIRECTORY);
    const int tl2 = open((dir / "tl2").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(store >= 0 && tl >= 0 && tl2 >= 0);
    EXPECT_EQ(pkz_store_links_into(store, tl), -1); // no identity: an earlier store
    struct stat s, t;
    fstat(store, &s);
    fstat(tl, &t);
    pkz_store_identity id{};
    ASSERT_EQ(pkz_store_identity_new(id.id), 0);
    snprintf(id.made, sizeof id.made, "%s", (dir / "store").c_str());
    id.dev = s.st_dev;
    id.ino = s.st_ino;
    id.timelines = 1;
    id.timeline_dev[0] = t.st_dev;
    id.timeline_ino[0] = t.st_ino;
    ASSERT_EQ(pkz_store_identity_write(store, &id, 0644), 0);
    EXPECT_EQ(pkz_store_links_into(store, tl), 1);
    EXPECT_EQ(pkz_store_links_into(store, tl2), 0);
    // A list that gave a timeline up no longer says the store never linked
    // into one it does not name.
    id.more_timelines = 1;
    ASSERT_EQ(pkz_store_identity_write(store, &id, 0644), 0);
    EXPECT_EQ(pkz_store_links_into(store, tl2), 1);
    id.more_timelines = 0;
    ASSERT_EQ(pkz_store_identity_write(store, &id, 0644), 0);
    // Its identity copied into another directory: a copy, not the store.
    mkdir((dir / "copy").c_str(), 0755);
    const int copy = open((dir / "copy").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(pkz_store_identity_write(copy, &id, 0644), 0);
    EXPECT_EQ(pkz_store_links_into(copy, tl), -1);
    for (int fd : {store, tl, tl2, copy})
        close(fd);
}

TEST(CopyEntry, NamesOnlyItsForm)
{
    // unreadable: a copy entry's form whose identity part does not parse,
    // which readers must never take for a plain link.
    struct {
        const char *name, *own;
        bool unreadable;
    } cases[] = {
        {"1800000000.000000.copy.0123456789abcdef.pcap", "1800000000.000000.pcap", false},
        {"1800000000.000001.copy.0123456789abcdef0123456789abcdef.pkz", "1800000000.000001.pkz", false},
        {"1800000000.000000.pcap", nullptr, false},
        {"1800000000.000000.late.1799999000.000000-1799999001.000000.pcap", nullptr, false},
        {"1800000000.000000.copy.0123456.pcap", nullptr, true},          // a tag too short
        {"1800000000.000000.copy.0123456789ABCDEF.pcap", nullptr, true}, // capitals
        {"1800000000.000000.copy.0123456789abcdef0123456789abcdef0.pcap", nullptr, true}, // too long
        {"1800000000.000000.copy.0123456789abcdef.x.pcap", nullptr, true},
        {"1800000000.000000.copy.renamed.pkz.idx", nullptr, true},
        {"1800000000.000000.copy.0123456789abcdef.pcap.idx", nullptr, false},
        {"1800000000.00000.copy.0123456789abcdef.pcap", nullptr, false},
        {"1800000000.000000.copy..pcap", nullptr, true},
        {"1800000000.000000.copy.0123456789abcdef.txt", nullptr, false},
    };
    for (const auto &c : cases) {
        char own[128] = "";
        EXPECT_EQ(timeline_copy_name(c.name, own, sizeof own), c.own ? 1 : 0) << c.name;
        if (c.own) {
            EXPECT_STREQ(own, c.own) << c.name;
        }
        EXPECT_EQ(timeline_copy_unreadable(c.name), c.unreadable ? 1 : 0) << c.name;
    }
}

// A pcap file of one record stamped sec, its payload byte fill.
void write_pcap(const std::string &path, uint32_t sec, char fill)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string data(24, '\0');
    const uint32_t head[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    memcpy(data.data(), head, sizeof head);
    const uint32_t rec[] = {sec, 0, 60, 60};
    data.append(reinterpret_cast<const char *>(rec), sizeof rec);
    data.append(60, fill);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
}

TEST(CopyEntry, StandsOnlyWhereNoOtherNameGivesItsRecording)
{
    const char *own = "1800000000.000000.pcap", *entry = "1800000000.000000.copy.0123456789abcdef.pcap",
               *second = "1800000000.000000.copy.fedcba9876543210.pcap";
    struct {
        const char *what;
        const char *own_leads_to; // "" none, else a file of the original store
        bool back_link_to_entry;
        bool other_copy_taken;
        bool stands;
    } cases[] = {
        {"the original's link leads to the same recording", "orig/1.pcap", true, false, false},
        {"the original's link is gone", "", true, false, true},
        {"it dangles", "orig/gone.pcap", true, false, true},
        {"it leads to another recording", "orig/other.pcap", true, false, true},
        {"the copy's back link leads elsewhere", "", false, false, false},
        {"another copy of the recording was taken", "", true, true, false},
        {"the original's link leads to the copy itself, put in its place", "copy/1.pcap", true, false, true},
    };
    for (const auto &c : cases) {
        TempDir dir("copy_entry");
        const std::string slot = dir / "tl/2027/01/15/08/00";
        std::filesystem::create_directories(slot);
        write_pcap(dir / "orig/1.pcap", 1800000000, 'a');
        write_pcap(dir / "orig/other.pcap", 1800000000, 'b');
        write_pcap(dir / "copy/1.pcap", 1800000000, 'a');
        write_pcap(dir / "copy2/1.pcap", 1800000000, 'a');
        if (*c.own_leads_to) {
            ASSERT_EQ(symlink((dir / c.own_leads_to).c_str(), (slot + "/" + own).c_str()), 0);
        }
        ASSERT_EQ(symlink((dir / "copy/1.pcap").c_str(), (slot + "/" + entry).c_str()), 0);
        ASSERT_EQ(symlink((c.back_link_to_entry ? slot + "/" + entry : slot + "/" + own).c_str(),
                          (dir / "copy/1.pcap.timeline").c_str()),
                  0);
        ASSERT_EQ(symlink((dir / "copy2/1.pcap").c_str(), (slot + "/" + second).c_str()), 0);
        const int fd = open(slot.c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(timeline_copy_stands(fd, entry, c.other_copy_taken ? second : nullptr), c.stands ? 1 : 0)
            << c.what;
        close(fd);
    }
}

} // namespace
