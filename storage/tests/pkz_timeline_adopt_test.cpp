// Taking over the links of a store copied or moved with its timeline.
#include "pkz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "temp_files.h"

namespace fs = std::filesystem;

namespace {

using storage_test::TempDir;
using storage_test::link_of;

// Every name under dir with its kind, link target or contents.
std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        std::string line = e.path().string();
        if (e.is_symlink()) {
            line += " -> " + link_of(e.path());
        } else if (e.is_directory()) {
            line += "/";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            line += " " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every link under dir that leads to target.
std::vector<std::string> links_to(const std::string &dir, const std::string &target)
{
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_symlink() && link_of(e.path()) == target)
            out.push_back(e.path().string());
    return out;
}

void copy_tree(const std::string &from, const std::string &to)
{
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// A microsecond pcap of one record per time, each of 20 bytes filled with fill.
void write_pcap(const std::string &path, const std::vector<struct timeval> &times, char fill = 'x')
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    const uint32_t head[6] = {0xa1b2c3d4u, 2u | 4u << 16, 0, 0, 65535, 1};
    out.write(reinterpret_cast<const char *>(head), sizeof head);
    for (const struct timeval &t : times) {
        const uint32_t rec[4] = {uint32_t(t.tv_sec), uint32_t(t.tv_usec), 20, 20};
        out.write(reinterpret_cast<const char *>(rec), sizeof rec);
        out.write(std::string(20, fill).data(), 20);
    }
}

enum class setup {
    copied_with_timeline,
    back_link_lost,
    back_link_dangling,
    back_link_to_another_index,
    renamed_with_timeline,
    copied_alone,
    without_timeline_beside_original,
    without_timeline_back_link_lost,
    without_timeline_original_aside,
    without_timeline_empty_at_original,
    without_timeline_another_store_at_original,
    without_timeline_original_failing,
    without_timeline_identity_of_another_user,
    without_timeline_original_recorded_over,
    name_taken_by_another,
    own,
    dangling_in_own
};

// Calls that reach the store copied from fail with this error (0: none).
int failing = 0;
std::string failing_under;

} // namespace

// The looks into the store copied from go through openat2 (or openat where
// the kernel has none): a store whose calls fail (a volume with I/O errors,
// a stale or lost network mount) fails them here.
extern "C" long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    static const auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    if (failing && number == SYS_openat2 && a[1] &&
        ("/" + std::string(reinterpret_cast<const char *>(a[1]))).find(failing_under) != std::string::npos) {
        errno = failing;
        return -1;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, int)) : 0;
    va_end(ap);
    static const auto real = reinterpret_cast<int (*)(int, const char *, int, ...)>(dlsym(RTLD_NEXT, "openat"));
    if (failing && ("/" + std::string(path)).find(failing_under) != std::string::npos) {
        errno = failing;
        return -1;
    }
    return real(dir, path, flags, mode);
}

namespace {

// A file recorded into s1 (a store with its identity) with -A tl1 whose
// records reach three slots back (a late entry), beside a second file with
// index, then copied, renamed or changed as the case says; the file in s2
// (s1 itself for the last two) is judged against tl2, or tl1 where the
// store was copied without its timeline, by a plan that knows what s2's
// own record knows: the store it was copied from, or the place it was at.
// Where its back links give nothing of its own, it is judged again by the
// names its record times give, as the restart does before linking anew.
TEST(TimelineAdopt, OnlyTheStoresOwnRecordChangesALink)
{
    const struct {
        const char *name;
        setup what;
        int want, want_named; // by the back links; then by the names (-1: not asked)
        int err = 0;
    } cases[] = {
        {"store and timeline copied, the store copied from there", setup::copied_with_timeline, PKZ_ADOPT_SAME, -1},
        {"copied, its back link lost", setup::back_link_lost, PKZ_ADOPT_UNLINKED, PKZ_ADOPT_SAME},
        {"copied, its back link dangling", setup::back_link_dangling, PKZ_ADOPT_UNLINKED, PKZ_ADOPT_SAME},
        {"copied, its back link at another file's index link", setup::back_link_to_another_index, PKZ_ADOPT_ASTRAY,
         PKZ_ADOPT_SAME},
        {"renamed, its links at the place it was", setup::renamed_with_timeline, PKZ_ADOPT_TAKEN, -1},
        {"copied, its timeline not", setup::copied_alone, PKZ_ADOPT_UNLINKED, PKZ_ADOPT_UNLINKED},
        {"copied without timeline, the original stays", setup::without_timeline_beside_original, PKZ_ADOPT_SAME, -1},
        {"copied without timeline and back link", setup::without_timeline_back_link_lost, PKZ_ADOPT_UNLINKED,
         PKZ_ADOPT_SAME},
        {"copied without timeline, the original moved aside", setup::without_timeline_original_aside,
         PKZ_ADOPT_UNANSWERED, -1},
        {"copied without timeline, an empty directory at the original's path",
         setup::without_timeline_empty_at_original, PKZ_ADOPT_UNANSWERED, -1},
        {"copied without timeline, another store at the original's path",
         setup::without_timeline_another_store_at_original, PKZ_ADOPT_UNANSWERED, -1},
        {"copied without timeline, the original's calls failing with EIO", setup::without_timeline_original_failing,
         PKZ_ADOPT_UNANSWERED, -1, EIO},
        {"... with ESTALE", setup::without_timeline_original_failing, PKZ_ADOPT_UNANSWERED, -1, ESTALE},
        {"... with ENOTCONN", setup::without_timeline_original_failing, PKZ_ADOPT_UNANSWERED, -1, ENOTCONN},
        {"copied without timeline, the original and its identity another user's",
         setup::without_timeline_identity_of_another_user, PKZ_ADOPT_UNANSWERED, -1},
        {"copied without timeline, the original recorded over", setup::without_timeline_original_recorded_over,
         PKZ_ADOPT_ASTRAY, PKZ_ADOPT_UNLINKED},
        {"the name taken by another recorder's file", setup::name_taken_by_another, PKZ_ADOPT_ASTRAY,
         PKZ_ADOPT_UNLINKED},
        {"already its own", setup::own, PKZ_ADOPT_OWN, -1},
        {"a dangling link at its name in its own timeline", setup::dangling_in_own, PKZ_ADOPT_ASTRAY,
         PKZ_ADOPT_UNLINKED},
    };
    const struct timeval first = {1800000000, 5}, least = {1800000000 - 1800, 0}, second = {1800000100, 0};
    // By the names, with the least time stated, and without it (a claim,
    // which reads no record past the first): the late entry then found by
    // its own link's name.
    for (const auto &tc : cases)
    for (const bool least_known : {true, false}) {
        if (!least_known && tc.want_named < 0)
            continue;
        SCOPED_TRACE(std::string(tc.name) + (least_known ? "" : ", least time not known"));
        TempDir d("adopt");
        const std::string s1 = d / "s1", tl1 = d / "tl1", file1 = s1 + "/1/1.pcap", other1 = s1 + "/1/2.pcap";
        write_pcap(file1, {first, least});
        write_pcap(other1, {second});
        storage_test::write_file(other1 + ".idx", 64);
        const std::string id1 = storage_test::identify(s1);
        ASSERT_EQ(timeline_add_links_least(tl1.c_str(), nullptr, file1.c_str(), nullptr, nullptr, first, least, 0, 0, 0750), 0);
        ASSERT_EQ(timeline_add_links(tl1.c_str(), nullptr, other1.c_str(), nullptr, (other1 + ".idx").c_str(), second, 1, 0, 0750), 0);
        const std::string link1 = link_of(file1 + ".timeline"), other_link1 = link_of(other1 + ".idx.timeline");
        ASSERT_EQ(link1.rfind(tl1, 0), 0u);
        ASSERT_EQ(links_to(tl1, file1).size(), 2u) << "its own link and its late entry";

        std::string store = d / "s2", tl = d / "tl2", original = s1, made_at;
        switch (tc.what) {
        case setup::copied_with_timeline:
        case setup::back_link_lost:
        case setup::back_link_dangling:
        case setup::back_link_to_another_index:
        case setup::name_taken_by_another:
            copy_tree(s1, store);
            copy_tree(tl1, tl);
            break;
        case setup::renamed_with_timeline:
            fs::rename(s1, store);
            made_at = s1;
            original = store;
            tl = tl1;
            break;
        case setup::copied_alone:
            copy_tree(s1, store);
            fs::create_directories(tl);
            break;
        case setup::without_timeline_beside_original:
        case setup::without_timeline_back_link_lost:
        case setup::without_timeline_original_recorded_over:
        case setup::without_timeline_original_failing:
        case setup::without_timeline_identity_of_another_user:
            copy_tree(s1, store);
            tl = tl1;
            break;
        case setup::without_timeline_original_aside:
        case setup::without_timeline_empty_at_original:
        case setup::without_timeline_another_store_at_original:
            copy_tree(s1, store);
            original = d / "aside";
            fs::rename(s1, original);
            tl = tl1;
            break;
        case setup::own:
        case setup::dangling_in_own:
            store = s1, tl = tl1;
            break;
        }
        const std::string file = store + "/1/1.pcap", other = store + "/1/2.pcap";
        const std::string taken = tl + link1.substr(tl1.size());
        switch (tc.what) {
        case setup::back_link_lost:
        case setup::without_timeline_back_link_lost:
            ASSERT_EQ(unlink((file + ".timeline").c_str()), 0);
            break;
        case setup::back_link_dangling:
            ASSERT_EQ(unlink((file + ".timeline").c_str()), 0);
            ASSERT_EQ(symlink((link1 + ".gone").c_str(), (file + ".timeline").c_str()), 0);
            break;
        case setup::back_link_to_another_index:
            ASSERT_EQ(unlink((file + ".timeline").c_str()), 0);
            ASSERT_EQ(symlink(other_link1.c_str(), (file + ".timeline").c_str()), 0);
            break;
        case setup::without_timeline_original_recorded_over:
            write_pcap(file1, {first, least}, 'y');
            break;
        case setup::without_timeline_empty_at_original:
            fs::create_directories(s1 + "/1");
            break;
        case setup::without_timeline_another_store_at_original:
            // Another recording of the same names, with an identity of its
            // own that names its very directory.
            write_pcap(file1, {first, least}, 'z');
            storage_test::identify(s1);
            break;
        case setup::without_timeline_original_failing:
            failing = tc.err;
            failing_under = "/s1/";
            break;
        case setup::without_timeline_identity_of_another_user:
            // Whoever may write the original's parent can put a directory
            // and an identity naming it there: one that may not change the
            // timeline's levels is no store that answers for them.
            ASSERT_EQ(chown(s1.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown((s1 + "/" + PKZ_STORE_ID_FILE).c_str(), 65534, 65534), 0);
            break;
        case setup::name_taken_by_another: {
            const std::string b = d / "sb/b.pcap";
            write_pcap(b, {first});
            ASSERT_EQ(unlink(taken.c_str()), 0);
            ASSERT_EQ(symlink(b.c_str(), taken.c_str()), 0);
            ASSERT_EQ(symlink(taken.c_str(), (b + ".timeline").c_str()), 0);
            break;
        }
        case setup::dangling_in_own:
            ASSERT_EQ(unlink(link1.c_str()), 0);
            ASSERT_EQ(symlink((d / "gone.pcap").c_str(), link1.c_str()), 0);
            break;
        default:
            break;
        }
        const auto original_store = listing(original), original_tl = listing(tl1), before = listing(tl);
        const auto store_before = listing(store);
        const std::string at_taken = link_of(taken), other_index = tl + other_link1.substr(tl1.size());
        const std::string at_other_index = link_of(other_index);
        // As the recorder's pass judges, its changes made once judged whole.
        const auto adopt = [&](bool named) {
            pkz_timeline_plan *plan = timeline_plan_new(tl.c_str(), 0);
            EXPECT_NE(plan, nullptr);
            if (!plan)
                return -1;
            if (store != s1)
                timeline_plan_copied_from(plan, id1.c_str());
            if (!made_at.empty())
                timeline_plan_made_at(plan, made_at.c_str());
            const int rc = named ? timeline_adopt_named_plan(plan, tl.c_str(), store.c_str(), file.c_str(), first,
                                                             least_known ? least : timeval{-1, 0}, nullptr, 0)
                                 : timeline_adopt_links_plan(plan, tl.c_str(), store.c_str(), file.c_str(), nullptr, 0);
            EXPECT_EQ(timeline_plan_unanswered(plan), rc == PKZ_ADOPT_UNANSWERED ? 1 : 0);
            if (!timeline_plan_unanswered(plan)) {
                EXPECT_EQ(timeline_plan_apply(plan), 0) << strerror(errno);
            }
            timeline_plan_free(plan);
            return rc;
        };
        int got = adopt(false);
        EXPECT_EQ(got, tc.want);
        if (tc.want_named >= 0) {
            got = adopt(true);
            EXPECT_EQ(got, tc.want_named);
        }
        failing = 0;
        if (store != s1 && tc.what != setup::renamed_with_timeline) {
            EXPECT_EQ(listing(original), original_store) << "the original store is not changed";
            if (tl != tl1) {
                EXPECT_EQ(listing(tl1), original_tl) << "the original timeline is not changed";
            }
        }
        EXPECT_EQ(link_of(other_index), at_other_index) << "another file's link is never changed";
        switch (got) {
        case PKZ_ADOPT_TAKEN:
        case PKZ_ADOPT_OWN:
            EXPECT_EQ(link_of(file + ".timeline"), taken);
            EXPECT_EQ(link_of(taken), file);
            EXPECT_EQ(links_to(tl, file).size(), 2u) << "its own link and its late entry";
            EXPECT_TRUE(links_to(tl, file1).empty() || store == s1) << "no link leads to the place it was";
            EXPECT_EQ(link_of(file + ".late.timeline").rfind(tl + "/", 0), 0u);
            EXPECT_EQ(timeline_adopt_links(tl.c_str(), store.c_str(), file.c_str()), PKZ_ADOPT_OWN)
                << "settled the first time";
            break;
        case PKZ_ADOPT_SAME:
        case PKZ_ADOPT_UNANSWERED:
            EXPECT_EQ(listing(tl), before) << "a link into another place is that place's";
            EXPECT_TRUE(links_to(tl, file).empty());
            if (got == PKZ_ADOPT_UNANSWERED) {
                EXPECT_EQ(listing(store), store_before) << "no answer changes nothing";
            }
            break;
        default:
            EXPECT_TRUE(links_to(tl, file).empty());
            EXPECT_TRUE(link_of(file + ".timeline").empty());
            EXPECT_TRUE(link_of(file + ".late.timeline").empty());
            if (tc.what != setup::copied_alone) {
                EXPECT_EQ(link_of(taken), at_taken) << "what is not its own is left alone";
            }
            break;
        }
    }
}

} // namespace
