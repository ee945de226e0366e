// Taking over the links of a store copied or moved with its timeline.
#include "pkz.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "temp_files.h"

namespace fs = std::filesystem;

namespace {

using storage_test::TempDir;

std::string link_of(const std::string &path)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

// Every name under dir with its kind and link target.
std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        out.push_back(e.path().string() + (e.is_symlink() ? " -> " + link_of(e.path()) : e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// Every link under dir that leads into prefix.
std::vector<std::string> links_into(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_symlink() && link_of(e.path()).rfind(prefix, 0) == 0)
            out.push_back(e.path().string());
    return out;
}

void copy_tree(const std::string &from, const std::string &to)
{
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

enum class setup { copied_with_timeline, moved_alone, name_taken_by_another, own, dangling_in_own };

// A file recorded into s1 with -A tl1 whose records reach three slots back
// (late links), then changed as the case says; timeline_adopt_links is
// asked about the file in s2 (s1 itself for own and dangling_in_own) and tl2.
TEST(TimelineAdopt, CopiedLinksAreTakenOverAndNothingElseIsTouched)
{
    const struct {
        const char *name;
        setup what;
        int want;
        bool links_to_copy; // afterwards every link of tl2 that leads into the store leads to the copy
    } cases[] = {
        {"store and timeline copied", setup::copied_with_timeline, PKZ_ADOPT_TAKEN, true},
        {"store moved, its timeline not", setup::moved_alone, PKZ_ADOPT_UNLINKED, false},
        {"the name taken by another recorder's file", setup::name_taken_by_another, PKZ_ADOPT_UNLINKED, false},
        {"already its own", setup::own, PKZ_ADOPT_OWN, false},
        {"a dangling link at its name in its own timeline", setup::dangling_in_own, PKZ_ADOPT_TAKEN, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir d("adopt");
        const std::string s1 = d / "s1", tl1 = d / "tl1", file1 = s1 + "/1/1.pcap";
        storage_test::write_file(file1, 100);
        const struct timeval first = {1800000000, 5}, least = {1800000000 - 1800, 0};
        ASSERT_EQ(timeline_add_links_least(tl1.c_str(), file1.c_str(), nullptr, first, least, 0, 0, 0750), 0);
        const std::string link1 = link_of(file1 + ".timeline");
        ASSERT_EQ(link1.rfind(tl1, 0), 0u);
        ASSERT_GE(links_into(tl1, s1 + "/").size(), 2u) << "its own link and late links";
        ASSERT_FALSE(link_of(file1 + ".late.timeline").empty());

        std::string store = d / "s2", tl = d / "tl2";
        switch (tc.what) {
        case setup::copied_with_timeline:
        case setup::name_taken_by_another:
            copy_tree(s1, store);
            copy_tree(tl1, tl);
            break;
        case setup::moved_alone:
            copy_tree(s1, store);
            fs::create_directories(tl);
            break;
        case setup::own:
            store = s1, tl = tl1;
            break;
        case setup::dangling_in_own:
            store = s1, tl = tl1;
            ASSERT_EQ(unlink(link1.c_str()), 0);
            ASSERT_EQ(symlink((d / "gone.pcap").c_str(), link1.c_str()), 0);
            break;
        }
        const std::string other = d / "sb/b.pcap", taken = tl + link1.substr(tl1.size());
        if (tc.what == setup::name_taken_by_another) {
            storage_test::write_file(other, 10);
            ASSERT_EQ(unlink(taken.c_str()), 0);
            ASSERT_EQ(symlink(other.c_str(), taken.c_str()), 0);
            ASSERT_EQ(symlink(taken.c_str(), (other + ".timeline").c_str()), 0);
        }
        const auto original = listing(d.path + "/s1"), original_tl = listing(tl1);
        const std::string file = store + "/1/1.pcap";

        EXPECT_EQ(timeline_adopt_links(tl.c_str(), file.c_str()), tc.want);
        if (store != s1) {
            EXPECT_EQ(listing(d.path + "/s1"), original) << "the original store is not changed";
            EXPECT_EQ(listing(tl1), original_tl) << "the original timeline is not changed";
            EXPECT_TRUE(links_into(tl, s1 + "/").empty()) << "no copied link leads to the original";
        }
        if (tc.want == PKZ_ADOPT_UNLINKED) {
            EXPECT_TRUE(link_of(file + ".timeline").empty());
            EXPECT_TRUE(link_of(file + ".late.timeline").empty());
        } else {
            EXPECT_EQ(link_of(file + ".timeline"), taken);
            EXPECT_EQ(link_of(taken), file);
            EXPECT_EQ(timeline_adopt_links(tl.c_str(), file.c_str()), PKZ_ADOPT_OWN) << "settled the first time";
        }
        if (tc.links_to_copy) {
            EXPECT_EQ(links_into(tl, store + "/").size(), links_into(tl1, s1 + "/").size())
                << "its own link and its late links";
            const std::string late_back = link_of(file + ".late.timeline");
            EXPECT_EQ(late_back.rfind(tl + "/", 0), 0u) << late_back;
        }
        if (tc.what == setup::name_taken_by_another) {
            EXPECT_EQ(link_of(taken), other) << "another recorder's link is kept";
        }
    }
}

} // namespace
