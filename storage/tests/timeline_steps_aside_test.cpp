// The names aside a change of a timeline name uses: a link that could not
// be put back is kept there, and no later change at the same name takes
// it; what a killed change left there is read by no reader.
#include "pkz.h"
#include "timeline_internal.h"

#include <gtest/gtest.h>

#include "temp_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What is done right after the next rename of the name armed: another
// writer at that instant, or a kill.
struct armed_rename {
    bool armed = false;
    unsigned flags = 0;
    std::string name; // the rename's name (old or new) in its directory
    std::function<void()> then;
} hook;

// The last name a rename of a watched name moved it to.
std::string watched, moved_to;

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int renameat2(int olddir, const char *oldname, int newdir, const char *newname, unsigned flags)
{
    const int rc = real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2")(olddir, oldname, newdir,
                                                                                            newname, flags);
    const int err = errno;
    if (!watched.empty() && watched == oldname)
        moved_to = newname;
    if (hook.armed && flags == hook.flags && (hook.name == oldname || hook.name == newname)) {
        hook.armed = false;
        hook.then();
    }
    errno = err;
    return rc;
}

namespace {

using storage_test::TempDir;
using storage_test::link_of;
using namespace timeline_detail;

// The names in dir whose link leads to target.
std::vector<std::string> leading_to(const std::string &dir, const std::string &target)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.is_symlink() && link_of(e.path()) == target)
            out.push_back(e.path().filename());
    return out;
}

void relink(const std::string &path, const std::string &target)
{
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
}

// A change judged on the link at n (leading to "/judged"), made after
// another link ("/kept") took the name and while a third writer acts at
// the instant of its rename, so that "/kept" cannot be put back: it stays
// at a name aside, and survives the next replacement and removal there.
TEST(TimelineStepsAside, ALinkThatCouldNotBePutBackSurvivesTheNextChanges)
{
    const struct {
        const char *what;
        name_change::what_t change;
        unsigned flags; // the rename the third writer follows
        bool takes;     // it takes the name (else removes what is there)
    } rows[] = {
        {"a removal, its name taken before the put-back", name_change::remove, RENAME_NOREPLACE, true},
        {"a replacement, its name removed before the put-back", name_change::replace, RENAME_EXCHANGE, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d("stepsaside");
        const std::string n = d / "1800000000.000005.pcap";
        ASSERT_EQ(symlink("/judged", n.c_str()), 0);
        const Fd dir(open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(dir.fd, 0);
        name_change c = change_of(dir.fd, fs::path(n).filename(), r.change, "/new");
        relink(n, "/kept");

        hook = armed_rename{true, r.flags, fs::path(n).filename(), [&] {
                                if (r.takes)
                                    symlink("/third", n.c_str());
                                else
                                    unlink(n.c_str());
                            }};
        errno = 0;
        EXPECT_FALSE(commit(nullptr, std::move(c)));
        EXPECT_EQ(errno, EAGAIN);
        ASSERT_FALSE(hook.armed) << "the other writer never acted";
        const auto kept = leading_to(d.path, "/kept");
        ASSERT_EQ(kept.size(), 1u) << "kept aside";
        EXPECT_EQ(kept[0][0], '.');

        EXPECT_TRUE(commit(nullptr, change_of(dir.fd, fs::path(n).filename(), name_change::replace, "/next")))
            << strerror(errno);
        EXPECT_EQ(link_of(n), "/next");
        EXPECT_EQ(leading_to(d.path, "/kept"), kept) << "the next replacement leaves it";
        EXPECT_TRUE(commit(nullptr, change_of(dir.fd, fs::path(n).filename(), name_change::remove)))
            << strerror(errno);
        EXPECT_FALSE(fs::is_symlink(n));
        EXPECT_EQ(leading_to(d.path, "/kept"), kept) << "the next removal leaves it";
        // Nothing of the changes' own is left aside.
        size_t names = 0;
        for (const auto &e : fs::directory_iterator(d.path))
            names += e.path().filename() != kept[0];
        EXPECT_EQ(names, 0u);
    }
}

// A microsecond pcap of one 20-byte record per time.
void write_pcap(const std::string &path, const std::vector<struct timeval> &times)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    const uint32_t head[6] = {0xa1b2c3d4u, 2u | 4u << 16, 0, 0, 65535, 1};
    out.write(reinterpret_cast<const char *>(head), sizeof head);
    for (const struct timeval &t : times) {
        const uint32_t rec[4] = {uint32_t(t.tv_sec), uint32_t(t.tv_usec), 20, 20};
        out.write(reinterpret_cast<const char *>(rec), sizeof rec);
        out.write(std::string(20, 'x').data(), 20);
    }
}

// The stored files a walk of the timeline over [b, e] hands out, in order,
// and the problems it met.
std::vector<std::string> walked(const std::string &root, uint64_t b, uint64_t e, int &problems)
{
    std::vector<std::string> out;
    pkz_timeline_walk w;
    EXPECT_EQ(timeline_walk_init(&w, root.c_str(), b, e), 0);
    while (timeline_next_dir(&w) == 1)
        while (timeline_next_file(&w) == 1)
            out.push_back(link_of(w.file_path));
    problems = w.problems;
    timeline_walk_release(&w, nullptr, nullptr);
    return out;
}

// A change of the file's own link or late entry killed just after its
// rename: what it left aside is read by no walk and listed as no late
// entry, and the file is read once; an own link left aside is named, and
// a late entry left aside while no link at its name leads to the file.
TEST(TimelineStepsAside, AKilledChangesLeftoverIsNotReadAndAnOwnLinkIsNamed)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const struct {
        const char *what;
        bool late;
        name_change::what_t change;
        unsigned flags;
        bool made_again; // the removed link made again at its name
    } rows[] = {
        {"the own link's replacement, after the exchange", false, name_change::replace, RENAME_EXCHANGE, false},
        {"the own link's removal, after the move aside", false, name_change::remove, RENAME_NOREPLACE, true},
        {"the late entry's replacement, after the exchange", true, name_change::replace, RENAME_EXCHANGE, false},
        {"the late entry's removal, after the move aside", true, name_change::remove, RENAME_NOREPLACE, true},
        {"the late entry's removal, left aside", true, name_change::remove, RENAME_NOREPLACE, false},
    };
    const struct timeval first = {1800000000, 5}, least = {1800000000 - 1800, 0};
    const uint64_t b = uint64_t(least.tv_sec) * 1000000000ull, e = uint64_t(first.tv_sec + 1) * 1000000000ull;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d("stepskilled");
        const std::string root = d / "tl", file = d / "s/1/1.pcap";
        write_pcap(file, {first, least});
        ASSERT_EQ(timeline_add_links_least(root.c_str(), nullptr, file.c_str(), nullptr, nullptr, first, least, 0, 0,
                                           0750),
                  0);
        const std::string link = link_of(file + (r.late ? ".late.timeline" : ".timeline"));
        ASSERT_EQ(link_of(link), file);
        int problems = -1;
        const auto before = walked(root, b, e, problems);
        ASSERT_EQ(problems, 0);

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const Fd dir(open(fs::path(link).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            hook = armed_rename{true, r.flags, fs::path(link).filename(), [] { _exit(0); }};
            commit(nullptr, change_of(dir.fd, fs::path(link).filename(), r.change, file));
            _exit(1); // the rename never came
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change was never killed";
        const auto aside = leading_to(fs::path(link).parent_path(), file);
        ASSERT_FALSE(aside.empty());
        bool left = false;
        for (const std::string &name : aside)
            left = left || name[0] == '.';
        ASSERT_TRUE(left) << "a link aside is left";

        // The link a killed removal moved aside is made again at its name
        // (its back link still names it), as a restart links the file anew.
        if (r.made_again) {
            ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
        }
        // Only a late entry no name leads to any longer hides records.
        const bool hidden = r.late && r.change == name_change::remove && !r.made_again;
        EXPECT_EQ(walked(root, b, e, problems), before) << "every file read once";
        EXPECT_EQ(problems, r.late ? int(hidden) : 1);
        char **paths = nullptr;
        size_t count = 0;
        ASSERT_EQ(timeline_list_late(root.c_str(), b, e, &paths, &count), 0);
        EXPECT_EQ(count, hidden ? 0u : 1u) << "its late entry alone";
        timeline_free_paths(paths, count);
        ASSERT_EQ(timeline_list_late_aside(root.c_str(), b, e, &paths, &count), 0);
        ASSERT_EQ(count, hidden ? 1u : 0u) << "the late entry aside";
        if (hidden) {
            char orig[NAME_MAX + 1];
            EXPECT_EQ(timeline_late_aside(paths[0], orig, sizeof orig), 1);
            EXPECT_EQ(fs::path(link).parent_path() / orig, fs::path(link));
            // Out of the range of the late entry's records: not listed.
            char **none = nullptr;
            size_t n = 0;
            ASSERT_EQ(timeline_list_late_aside(root.c_str(), e, e + 1000000000ull, &none, &n), 0);
            EXPECT_EQ(n, 0u);
            timeline_free_paths(none, n);
            // Gone (put back) by the time a reader would name it.
            ASSERT_EQ(rename(paths[0], link.c_str()), 0);
            EXPECT_EQ(timeline_late_aside(paths[0], nullptr, 0), 0);
            EXPECT_EQ(walked(root, b, e, problems), before);
            EXPECT_EQ(problems, 0);
        }
        timeline_free_paths(paths, count);
    }
}

// A plan whose later change finds its name holding another link than the
// one judged stops there, and removes again the link its earlier change
// created: the links of one judgement are made all or none.
TEST(TimelineStepsAside, APlanThatStopsRemovesTheLinksItCreated)
{
    TempDir d("stepsundo");
    const std::string dir = d / "slot";
    fs::create_directories(dir);
    ASSERT_EQ(symlink("/judged", (dir + "/b").c_str()), 0);
    const Fd at(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    pkz_timeline_plan *plan = timeline_plan_new(nullptr, 0);
    ASSERT_NE(plan, nullptr);
    ASSERT_TRUE(commit(plan, change_of(at.fd, "a", name_change::create, "/made")));
    ASSERT_TRUE(commit(plan, change_of(at.fd, "b", name_change::remove)));
    relink(dir + "/b", "/another");
    EXPECT_EQ(timeline_plan_apply(plan), -1);
    EXPECT_EQ(errno, EAGAIN);
    timeline_plan_free(plan);
    struct stat st;
    EXPECT_NE(lstat((dir + "/a").c_str(), &st), 0) << "the link the plan created stays";
    EXPECT_EQ(link_of(dir + "/b"), "/another");
}

// Every name aside a change could take is taken (a kill's leftovers of a
// process that had this pid): the change is not made, and says why.
TEST(TimelineStepsAside, EveryNameAsideTakenIsSaid)
{
    TempDir d("stepsfull");
    const std::string dir = d / "slot";
    fs::create_directories(dir);
    const Fd at(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The name aside this process gives next, found by a change made.
    ASSERT_EQ(symlink("/first", (dir + "/n").c_str()), 0);
    watched = "n";
    ASSERT_TRUE(commit(nullptr, change_of(at.fd, "n", name_change::remove)));
    watched.clear();
    const std::string used = moved_to, tail = ".gone";
    ASSERT_EQ(used.compare(used.size() - tail.size(), tail.size(), tail), 0) << used;
    const std::string stem = used.substr(0, used.size() - tail.size());
    const unsigned long last = std::stoul(stem.substr(stem.rfind('.') + 1));
    const std::string prefix = stem.substr(0, stem.rfind('.') + 1);
    for (unsigned long k = last + 1; k <= last + 64; k++)
        ASSERT_EQ(symlink("/kill", (dir + "/" + prefix + std::to_string(k) + tail).c_str()), 0);
    ASSERT_EQ(symlink("/judged", (dir + "/n").c_str()), 0);
    EXPECT_FALSE(commit(nullptr, change_of(at.fd, "n", name_change::remove)));
    EXPECT_EQ(errno, EMLINK);
    EXPECT_EQ(link_of(dir + "/n"), "/judged") << "the link stays";
}

} // namespace

namespace {

// A stored file linked into root, its own link then moved to a name aside
// as a killed change leaves it: the aside name, the link's and the file's.
struct left_aside {
    std::string link, aside, file;
};

left_aside leave_aside(const TempDir &d, const char *kind)
{
    left_aside a;
    a.file = d / "s/1/1.pcap";
    const struct timeval first = {1800000000, 5};
    write_pcap(a.file, {first});
    EXPECT_EQ(timeline_add_links((d / "tl").c_str(), nullptr, a.file.c_str(), nullptr, nullptr, first, 0, 0, 0750), 0);
    a.link = link_of(a.file + ".timeline");
    a.aside = (fs::path(a.link).parent_path() / ("." + fs::path(a.link).filename().string() + ".4242.7" + kind))
                  .string();
    EXPECT_EQ(rename(a.link.c_str(), a.aside.c_str()), 0);
    return a;
}

} // namespace

TEST(TimelineStepsAside, NamesAsideAreKnownWithTheirOriginal)
{
    const struct {
        const char *name;
        int kind;
        const char *orig;
    } rows[] = {
        {".1800000000.000005.pcap.4242.7.gone", 1, "1800000000.000005.pcap"},
        {".1800000000.000005.pcap.idx.1.0.moved", 1, "1800000000.000005.pcap.idx"},
        {".1800000000.000005.pcap.4242.gone", 0, ""},
        {"1800000000.000005.pcap.4242.7.gone", 0, ""},
        {".1800000000.000005.pcap.42x.7.moved", 0, ""},
        {"..1.2.gone", 0, ""},
        {".1800000000.000005.pcap.4242.7.went", 0, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        char orig[NAME_MAX + 1] = "";
        EXPECT_EQ(timeline_aside_name(r.name, orig, sizeof orig), r.kind);
        if (r.kind) {
            EXPECT_STREQ(orig, r.orig);
        }
    }
    // One as long as a name may be may hold a cut original.
    const std::string unique = ".4242.7.moved", longest = "." + std::string(NAME_MAX - 1 - unique.size(), 'x') + unique;
    EXPECT_EQ(timeline_aside_name(longest.c_str(), nullptr, 0), 2);
}

// The put-back is a rename that never replaces: planned where the file's
// own link is aside and its name free, made only while the name is still
// free and the aside name still holds the link judged.
TEST(TimelineStepsAside, AnOwnLinkAsideIsPutBackOnlyWhereItsNameIsFree)
{
    const struct {
        const char *what;
        std::function<void(const left_aside &)> before; // before the judgement
        std::function<void(const left_aside &)> between; // between it and the change
        int planned;
        int applied; // 0, or the errno of the change
        const char *at_link;  // what the link's name leads to after ("" nothing)
        bool aside_stays;
    } rows[] = {
        {"its name free", nullptr, nullptr, 1, 0, "file", false},
        {"its name taken by another link", [](const left_aside &a) { symlink("/other", a.link.c_str()); }, nullptr, 0,
         0, "/other", true},
        {"the aside link leads elsewhere", [](const left_aside &a) { relink(a.aside, "/elsewhere"); }, nullptr, 0, 0,
         "", true},
        {"its name taken once judged", nullptr, [](const left_aside &a) { symlink("/other", a.link.c_str()); }, 1,
         EAGAIN, "/other", true},
        {"the aside name another link once judged", nullptr, [](const left_aside &a) { relink(a.aside, "/elsewhere"); },
         1, EAGAIN, "", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d("stepsputback");
        const left_aside a = leave_aside(d, ".gone");
        if (r.before)
            r.before(a);
        pkz_timeline_plan *plan = timeline_plan_new((d / "tl").c_str(), 0);
        ASSERT_NE(plan, nullptr);
        char put[PKZ_TIMELINE_PATH_MAX] = "";
        EXPECT_EQ(timeline_put_back_plan(plan, (d / "tl").c_str(), (d / "s").c_str(), a.file.c_str(), nullptr, nullptr,
                                         0, put, sizeof put),
                  r.planned);
        if (r.planned) {
            EXPECT_EQ(std::string(put), a.link);
        }
        if (r.between)
            r.between(a);
        errno = 0;
        EXPECT_EQ(timeline_plan_apply(plan), r.applied ? -1 : 0);
        if (r.applied) {
            EXPECT_EQ(errno, r.applied);
        }
        timeline_plan_free(plan);
        const std::string want = std::string(r.at_link) == "file" ? a.file : r.at_link;
        EXPECT_EQ(fs::is_symlink(a.link) ? link_of(a.link) : "", want);
        EXPECT_EQ(fs::is_symlink(a.aside), r.aside_stays);
    }
}

// A removal of a file's links takes the links a change left aside that
// lead to it, with its own link or without it; one leading elsewhere stays.
TEST(TimelineStepsAside, ARemovalTakesTheFilesLinksAside)
{
    for (const bool own_there : {false, true}) {
        SCOPED_TRACE(own_there ? "its own link there too" : "its own link aside alone");
        TempDir d("stepsremove");
        const left_aside a = leave_aside(d, ".moved");
        if (own_there) {
            ASSERT_EQ(symlink(a.file.c_str(), a.link.c_str()), 0);
        }
        const std::string other = fs::path(a.link).parent_path() / ("." + fs::path(a.link).filename().string() +
                                                                    ".4242.8.gone");
        ASSERT_EQ(symlink("/elsewhere", other.c_str()), 0);
        EXPECT_EQ(timeline_remove_links((d / "tl").c_str(), (d / "s").c_str(), a.file.c_str(), nullptr, nullptr, 0),
                  0)
            << strerror(errno);
        EXPECT_FALSE(fs::is_symlink(a.aside));
        EXPECT_FALSE(fs::is_symlink(a.link));
        EXPECT_EQ(link_of(other), "/elsewhere");
        EXPECT_FALSE(fs::is_symlink(a.file + ".timeline"));
    }
}
