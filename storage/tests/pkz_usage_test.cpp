// Storage usage lists, the scan of an existing storage directory, and the
// device and volume of a path checked against df and statvfs.
#include "pkz.h"

#include <gtest/gtest.h>

#include "temp_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using storage_test::TempDir;
using storage_test::write_file;

// Takes an entry from the list's own allocator and fills in its epoch and byte counts. It does not
// append it, so each caller decides when it joins the list.
storage_usage_entry *entry(storage_usage_list *l, int64_t epoch, uint64_t pcap, uint64_t idx)
{
    storage_usage_entry *e = storage_list_new_entry(l);
    EXPECT_NE(e, nullptr);
    e->epoch = epoch;
    e->pcap_bytes = pcap;
    e->index_bytes = idx;
    return e;
}

// Pops oldest first until the list returns null, copying each entry by value before handing it
// back to the allocator. The vector therefore stays valid after the free and the list is left
// empty.
std::vector<storage_usage_entry> drain(storage_usage_list *l)
{
    std::vector<storage_usage_entry> out;
    while (storage_usage_entry *e = storage_list_pop_oldest(l)) {
        out.push_back(*e);
        storage_list_free_entry(l, e);
    }
    return out;
}

// The first line after the header of df's source column: the oracle.
std::string df_source(const std::string &path)
{
    // The path sits in single quotes so that spaces, semicolons and $() reach df as one argument.
    // stderr is dropped, so a failing df yields an empty string.
    std::string cmd = "df --output=source '" + path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char line[1024] = "";
    std::string out;
    // The first fgets reads df's header and the second reads the source line. If either fails, out
    // stays empty.
    if (fgets(line, sizeof line, p) && fgets(line, sizeof line, p))
        out = line;
    pclose(p);
    // Strips the newline and any column padding df leaves after the name.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace

TEST(UsageList, OldestFirstWithTotalsAndEpochs)
{
    storage_usage_list l;
    storage_list_init(&l);
    EXPECT_TRUE(storage_list_is_empty(&l));
    EXPECT_EQ(storage_list_pop_oldest(&l), nullptr);
    EXPECT_EQ(storage_list_peek_oldest(&l), nullptr);

    storage_list_append(&l, entry(&l, 100, 1000, 10));
    storage_list_append(&l, entry(&l, 300, 3000, 0));
    // Appending epoch 200 after 300 keeps append order rather than epoch order. newest_epoch stays
    // 300 as the largest seen, and oldest_epoch stays 100 from the head.
    storage_list_append(&l, entry(&l, 200, 2000, 20));
    // total_bytes sums both counts of every entry: 1000+10 + 3000+0 + 2000+20 = 6030.
    EXPECT_EQ(l.total_bytes, 6030u);
    EXPECT_EQ(l.oldest_epoch, 100);
    EXPECT_EQ(l.newest_epoch, 300);
    EXPECT_EQ(storage_list_peek_oldest(&l)->epoch, 100);
    EXPECT_EQ(storage_list_oldest_unlocked(&l)->epoch, 100);

    storage_usage_entry *e = storage_list_pop_oldest(&l);
    EXPECT_EQ(e->epoch, 100);
    // Popping subtracts the entry's pcap and index bytes: 6030 - (1000 + 10) = 5020.
    EXPECT_EQ(l.total_bytes, 5020u);
    EXPECT_EQ(l.oldest_epoch, 300) << "the next entry in append order";
    storage_list_free_entry(&l, e);

    auto rest = drain(&l);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].epoch, 300);
    EXPECT_EQ(rest[1].epoch, 200);
    EXPECT_TRUE(storage_list_is_empty(&l));
    EXPECT_EQ(l.total_bytes, 0u);
    // An empty list reports oldest_epoch 0.
    EXPECT_EQ(l.oldest_epoch, 0);
    EXPECT_EQ(l.newest_epoch, 300) << "newest survives emptying";
}

TEST(UsageList, EntriesComeZeroedAndAreReused)
{
    storage_usage_list l;
    storage_list_init(&l);
    std::vector<storage_usage_entry *> v;
    for (int i = 0; i < 100; i++) { // several pages' worth
        storage_usage_entry *e = storage_list_new_entry(&l);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->path[0], '\0');
        // The sum is zero only if all three fields are zero.
        EXPECT_EQ(e->pcap_bytes + e->index_bytes + (uint64_t)e->epoch, 0u);
        // Fills every byte but the last, so the path stays terminated while still dirtying the
        // buffer.
        memset(e->path, 'p', sizeof e->path - 1);
        e->pcap_bytes = 7;
        v.push_back(e);
    }
    for (auto *e : v)
        storage_list_free_entry(&l, e);
    storage_usage_entry *again = storage_list_new_entry(&l);
    // After all 100 are freed, the next allocation returns the last one freed, so freed entries
    // are reused most recent first.
    EXPECT_EQ(again, v.back());
    // The reused entry is zeroed again, not only on its first allocation.
    EXPECT_EQ(again->path[0], '\0');
    EXPECT_EQ(again->pcap_bytes, 0u);
}

TEST(UsageList, WriterAndDeleterThreadsLoseNothing)
{
    storage_usage_list l;
    storage_list_init(&l);
    constexpr int n = 20000;
    std::thread writer([&] {
        for (int i = 1; i <= n; i++)
            storage_list_append(&l, entry(&l, i, 10, 1));
    });
    int64_t last = 0;
    bool ordered = true;
    for (int got = 0; got < n;) {
        storage_usage_entry *e = storage_list_pop_oldest(&l);
        // Null means the writer has not appended the next entry yet. The loop yields and retries
        // until it has taken n entries.
        if (!e) {
            std::this_thread::yield();
            continue;
        }
        // The writer appends epochs 1..n, so each pop must be exactly one past the previous. One
        // gap or repeat leaves ordered false.
        ordered = ordered && e->epoch == last + 1;
        last = e->epoch;
        storage_list_free_entry(&l, e);
        got++;
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(storage_list_is_empty(&l));
    EXPECT_EQ(l.total_bytes, 0u);
    EXPECT_EQ(l.newest_epoch, n);
}

TEST(UsageList, OverlongPathIsRefusedNotCut)
{
    storage_usage_entry e{};
    // ok plus its terminator fills the path buffer exactly. too_long would need one byte more.
    std::string ok(STORAGE_USAGE_PATH_LEN - 1, 'a'), too_long(STORAGE_USAGE_PATH_LEN, 'a');
    EXPECT_EQ(storage_entry_set_path(&e, ok.c_str()), 0);
    EXPECT_EQ(std::string(e.path), ok);
    EXPECT_EQ(storage_entry_set_path(&e, too_long.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(UsageScan, ExistingFilesOldestFirstWithIndexSizes)
{
    TempDir d("pkzusage");
    // Only the two epoch-named directories hold real data. The .idx files are counted into their
    // pcap's index_bytes, and the five decoy files below are skipped.
    write_file(d / "1600000600.000000/1600000600.000000.pcap", 300);
    write_file(d / "1600000600.000000/1600000600.000000.pcap.idx", 30);
    write_file(d / "1600000000.000000/12-1600000000.000001.pkz", 100);
    write_file(d / "1600000000.000000/1600000000.5.pcap", 50);
    write_file(d / "1600000000.000000/1600000000.5.pcap.idx", 5);
    write_file(d / "1600000000.000000/.1600000001.0.pcap", 1);   // hidden
    write_file(d / "1600000000.000000/1600000002.0.txt", 1);     // not stored data
    write_file(d / "1600000000.000000/a.pkz", 1);                // too short a name
    write_file(d / "other/1600000003.0.pcap", 1);                // not an epoch directory
    write_file(d / "1600000004.0.pcap", 1);                      // not in a directory

    storage_usage_list l;
    storage_list_init(&l);
    ASSERT_EQ(storage_scan_existing(&l, d.path.c_str()), 0);
    auto got = drain(&l);
    // Three entries: the two .idx files are not entries of their own.
    ASSERT_EQ(got.size(), 3u);
    struct {
        const char *path;
        int64_t epoch;
        uint64_t pcap, idx;
    } want[] = {
        {"1600000000.000000/12-1600000000.000001.pkz", 1600000000, 100, 0},
        {"1600000000.000000/1600000000.5.pcap", 1600000000, 50, 5},
        {"1600000600.000000/1600000600.000000.pcap", 1600000600, 300, 30},
    };
    for (size_t i = 0; i < 3; i++) {
        // Stored paths carry the scanned directory as a prefix.
        EXPECT_EQ(std::string(got[i].path), d / want[i].path);
        EXPECT_EQ(got[i].epoch, want[i].epoch);
        EXPECT_EQ(got[i].pcap_bytes, want[i].pcap);
        EXPECT_EQ(got[i].index_bytes, want[i].idx);
    }
}

TEST(UsageScan, FailuresAreReported)
{
    storage_usage_list l;
    storage_list_init(&l);
    // A directory that cannot be opened fails the whole scan.
    EXPECT_EQ(storage_scan_existing(&l, "/nonexistent/pkzusage"), -1);

    // A path that does not fit an entry is refused, never cut.
    TempDir d("pkzusage");
    std::string deep = d.path;
    // Adds 61-character components until the base path alone reaches STORAGE_USAGE_PATH_LEN. Any
    // file beneath it then cannot fit an entry's path.
    while (deep.size() < STORAGE_USAGE_PATH_LEN)
        deep += "/" + std::string(60, 'd');
    write_file(deep + "/1600000000.000000/1600000000.000000.pcap", 1);
    EXPECT_EQ(storage_scan_existing(&l, deep.c_str()), -1);
    // Nothing is added from a scan that fails.
    EXPECT_TRUE(storage_list_is_empty(&l));
}

TEST(Volume, DeviceAndSizeOfNearestExistingDirectory)
{
    char dev[512];
    // Neither directory exists, so the device comes from the nearest existing ancestor, /tmp.
    ASSERT_NE(get_device_of_path("/tmp/pkzusage-does-not-exist/deeper", dev), nullptr);
    EXPECT_EQ(std::string(dev), df_source("/tmp"));

    uint64_t avail = 1;
    uint64_t total = get_volume_size("/tmp/pkzusage-does-not-exist", &avail);
    struct statvfs v;
    ASSERT_EQ(statvfs("/tmp", &v), 0);
    // Total size is blocks times fragment size, as statvfs reports them.
    EXPECT_EQ(total, (uint64_t)v.f_blocks * v.f_frsize);
    EXPECT_GT(avail, 0u);
    EXPECT_LE(avail, total);
}

// A storage path with spaces and shell characters on its own volume: names
// are those df gives, and nothing in the path is ever run.
TEST(Volume, PathsWithShellCharactersOnOwnMount)
{
    TempDir d("pkzusage");
    std::string mnt = d / "mnt dir; touch pwned";
    fs::create_directories(mnt);
    // The pid makes the source name differ between runs. tmpfs keeps this string as the device
    // name df shows.
    std::string source = "pkz src " + std::to_string(getpid());
    // Mounting needs privilege, so the test is skipped where it is refused.
    if (mount(source.c_str(), mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // The storage path does not exist below the mount and carries a command substitution.
    std::string storage = mnt + "/$(touch pwned2)/store";

    char dev[512], id[64];
    EXPECT_NE(get_device_of_path(storage.c_str(), dev), nullptr);
    EXPECT_EQ(std::string(dev), source);
    EXPECT_EQ(df_source(mnt), source);
    // A tmpfs has no volume id: the device name stands in.
    EXPECT_NE(get_block_id(storage.c_str(), id), nullptr);
    EXPECT_EQ(std::string(id), source);
    uint64_t avail = 0;
    // 4u << 20 is 4194304 bytes, the size=4m given to the mount. A fresh tmpfs has all of it
    // available.
    EXPECT_EQ(get_volume_size(storage.c_str(), &avail), 4u << 20);
    EXPECT_EQ(avail, 4u << 20);

    // Unmounts before checking for files that running any part of the path through a shell would
    // have created.
    umount(mnt.c_str());
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(d / "pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
}

TEST(Volume, BlockIdMatchesTheVolumeIdProgram)
{
    char dev[512], id[64];
    ASSERT_NE(get_device_of_path("/tmp", dev), nullptr);
    ASSERT_NE(get_block_id("/tmp", id), nullptr);
    std::string expect;
    // blkid is asked only for device files. For other sources the expected id is the device name
    // itself.
    if (dev[0] == '/') {
        std::string cmd = std::string("blkid -o value '") + dev + "' 2>/dev/null | head -n 1";
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char line[256] = "";
            if (fgets(line, sizeof line, p))
                expect = line;
            pclose(p);
        }
        while (!expect.empty() && expect.back() == '\n')
            expect.pop_back();
    }
    // When blkid prints nothing, the id must fall back to the device name.
    EXPECT_EQ(std::string(id), expect.empty() ? std::string(dev) : expect);
}
