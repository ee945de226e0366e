// Taking over a renamed store's link (it leads to the place the store was
// at) while whoever may write the timeline renames its slot and puts
// another directory at its name, holding a link of the same name and
// target, between the judgement and the change: the link judged is the
// one changed, the other directory's stays as it is.
#include "pkz.h"

#include <gtest/gtest.h>

#include "temp_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The swap armed for the next read of a link of that name: the slot renamed
// aside, and other put at its name.
struct armed_swap {
    bool armed = false;
    std::string at;
    std::string slot, aside, other;
    bool done = false;
} swap_at;

void at_open(const char *path)
{
    if (!swap_at.armed || !path || swap_at.at != path)
        return;
    swap_at.armed = false;
    swap_at.done = rename(swap_at.slot.c_str(), swap_at.aside.c_str()) == 0 &&
                   rename(swap_at.other.c_str(), swap_at.slot.c_str()) == 0;
}

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

// The judged link is read once its level is held: the point between the
// judgement of the link and its change.
extern "C" ssize_t readlinkat(int dir, const char *path, char *buf, size_t size)
{
    const ssize_t n = real<ssize_t (*)(int, const char *, char *, size_t)>("readlinkat")(dir, path, buf, size);
    at_open(path);
    return n;
}

namespace {

using storage_test::TempDir;
using storage_test::link_of;

// A microsecond pcap of one 20-byte record at t.
void write_pcap(const std::string &path, struct timeval t)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    const uint32_t head[6] = {0xa1b2c3d4u, 2u | 4u << 16, 0, 0, 65535, 1};
    const uint32_t rec[4] = {uint32_t(t.tv_sec), uint32_t(t.tv_usec), 20, 20};
    out.write(reinterpret_cast<const char *>(head), sizeof head);
    out.write(reinterpret_cast<const char *>(rec), sizeof rec);
    out.write(std::string(20, 'x').data(), 20);
}

TEST(TimelineAdoptHeld, ALevelReplacedAfterTheJudgementIsNeverTheOneChanged)
{
    const struct {
        const char *what;
        bool hard_link; // the other directory holds the very link (its inode) too
    } rows[] = {
        {"another link of the same name and target", false},
        {"the judged link itself, hard-linked", true},
    };
    const struct timeval first = {1800000000, 5};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d("adoptheld");
        const std::string s1 = d / "s1", tl1 = d / "tl1", file1 = s1 + "/1/1.pcap";
        write_pcap(file1, first);
        ASSERT_EQ(timeline_add_links(tl1.c_str(), nullptr, file1.c_str(), nullptr, nullptr, first, 0, 0, 0750), 0);
        const std::string s2 = d / "s2", file2 = s2 + "/1/1.pcap";
        fs::rename(s1, s2);

        const std::string link = link_of(file2 + ".timeline");
        ASSERT_EQ(link_of(link), file1) << "the link leads to where the store was";
        const std::string slot = fs::path(link).parent_path(), name = fs::path(link).filename();
        const std::string aside = slot + ".judged", other = fs::path(slot).parent_path() / "other";
        fs::create_directories(other);
        if (r.hard_link) {
            ASSERT_EQ(linkat(AT_FDCWD, link.c_str(), AT_FDCWD, (other + "/" + name).c_str(), 0), 0);
        } else {
            ASSERT_EQ(symlink(file1.c_str(), (other + "/" + name).c_str()), 0);
        }
        struct stat before;
        ASSERT_EQ(lstat((other + "/" + name).c_str(), &before), 0);

        swap_at = armed_swap{true, name, slot, aside, other, false};
        pkz_timeline_plan *plan = timeline_plan_new(tl1.c_str(), 0);
        ASSERT_NE(plan, nullptr);
        ASSERT_EQ(timeline_plan_made_at(plan, s1.c_str()), 0);
        const int rc = timeline_adopt_links_plan(plan, tl1.c_str(), s2.c_str(), file2.c_str(), nullptr, 0);
        EXPECT_EQ(timeline_plan_apply(plan), 0) << strerror(errno);
        timeline_plan_free(plan);
        ASSERT_TRUE(swap_at.done) << "the swap was never made";
        EXPECT_EQ(rc, PKZ_ADOPT_TAKEN);

        EXPECT_EQ(link_of(aside + "/" + name), file2) << "the link judged is taken over";
        struct stat after;
        ASSERT_EQ(lstat((slot + "/" + name).c_str(), &after), 0);
        EXPECT_EQ(link_of(slot + "/" + name), file1) << "the link put at its level's name stays";
        EXPECT_EQ(after.st_ino, before.st_ino) << "the link put at its level's name stays";
    }
}

} // namespace
