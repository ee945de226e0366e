// Making a file's links while whoever may write the timeline or the store
// exchanges a directory on the way for a link to a directory elsewhere, at
// the very call that creates a name in it: nothing is created in, or
// removed from, the directory the link leads to.
#include "pkz.h"

#include <gtest/gtest.h>

#include "temp_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The exchange armed for the next call that creates a name matching it.
struct armed_exchange {
    bool armed = false;
    std::string contains, suffix; // what the created name holds and ends with
    std::string dir, link;        // exchanged with each other
    bool done = false;
} hook;

bool ends_with(const char *s, const std::string &suffix)
{
    const size_t n = strlen(s);
    return n >= suffix.size() && memcmp(s + n - suffix.size(), suffix.data(), suffix.size()) == 0;
}

void at_create(const char *name)
{
    if (!hook.armed || !name || !ends_with(name, hook.suffix) || !strstr(name, hook.contains.c_str()))
        return;
    hook.armed = false;
    hook.done = renameat2(AT_FDCWD, hook.dir.c_str(), AT_FDCWD, hook.link.c_str(), RENAME_EXCHANGE) == 0;
}

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int symlink(const char *target, const char *path)
{
    at_create(path);
    return real<int (*)(const char *, const char *)>("symlink")(target, path);
}

extern "C" int symlinkat(const char *target, int dir, const char *name)
{
    at_create(name);
    return real<int (*)(const char *, int, const char *)>("symlinkat")(target, dir, name);
}

extern "C" int mkdir(const char *path, mode_t mode)
{
    at_create(path);
    return real<int (*)(const char *, mode_t)>("mkdir")(path, mode);
}

extern "C" int mkdirat(int dir, const char *name, mode_t mode)
{
    at_create(name);
    return real<int (*)(int, const char *, mode_t)>("mkdirat")(dir, name, mode);
}

namespace {

using storage_test::TempDir;
using storage_test::write_file;

constexpr long kT = 1797173400; // 2026-12-13 14:50 UTC, a slot start

// What a tree holds, names and sizes, for comparing.
std::string listing(const std::string &dir)
{
    std::string out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        out += e.path().string();
        if (!e.is_symlink() && e.is_regular_file())
            out += "=" + std::to_string(fs::file_size(e.path()));
        out += "\n";
    }
    return out;
}

TEST(TimelineLinkMaking, ALevelExchangedAtItsCallLeadsNothingOutOfTheRoots)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string own = std::to_string(kT + 1) + ".000000.pcap";
    const std::string slot = "2026/12/13/14/50", hour = "2026/12/13/14";
    struct row {
        const char *what;
        std::string contains, suffix;  // the name created when the exchange happens
        std::string exchanged;         // below the test directory
        bool slot_made;                // the slot exists before the call
        bool rollback;                 // the index's back link is in the way: all undone
    } rows[] = {
        {"the own link, its slot exchanged", "", own, "tl/" + slot, true, false},
        {"the index link, its slot exchanged", "", own + ".idx", "tl/" + slot, true, false},
        {"the late entry, its level exchanged", ".late.", ".pcap", "tl/" + hour, true, false},
        {"a back link, the file's directory exchanged", "", "f.pcap.timeline", "s/1", true, false},
        {"the slot made, its hour exchanged", "", "50", "tl/" + hour, false, false},
        {"a rollback, the slot exchanged before it", "", "f.pcap.idx.timeline", "tl/" + slot, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d("pkzlinkmake");
        const std::string file = d / "s/1/f.pcap", index = file + ".idx";
        write_file(file);
        write_file(index);
        fs::create_directories(d / (r.slot_made ? "tl/" + slot : "tl/" + hour));
        // Elsewhere holds a slot's name, for what a way through it would
        // make below, and, in the rollback row only, names of the links for
        // a removal to take (a creation there would be refused on them).
        const std::string elsewhere = d / "elsewhere";
        fs::create_directories(elsewhere + "/50");
        write_file(elsewhere + "/keep", 3);
        if (r.rollback) {
            write_file(elsewhere + "/" + own, 5);
            write_file(elsewhere + "/" + own + ".idx", 7);
            ASSERT_EQ(symlink("/nowhere", (index + ".timeline").c_str()), 0);
        }
        const std::string before = listing(elsewhere);
        const std::string exchanged = d / r.exchanged;
        const std::string link = fs::path(exchanged).parent_path() / "lnk";
        ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);

        pkz_record_steps steps;
        pkz_record_steps_init(&steps, uint64_t(kT + 1) * 1000000000ull);
        pkz_record_steps_note(&steps, uint64_t(kT + 1) * 1000000000ull);
        pkz_record_steps_note(&steps, uint64_t(kT - 1200) * 1000000000ull); // the hour's 14:30 slot
        hook = armed_exchange{true, r.contains, r.suffix, exchanged, link, false};
        const int rc = timeline_add_links_steps((d / "tl").c_str(), (d / "s").c_str(), file.c_str(), nullptr,
                                                index.c_str(), timeval{kT + 1, 0}, &steps, 1, 0, 0755);
        EXPECT_TRUE(hook.done) << "the exchange was never made";
        hook.armed = false;
        EXPECT_EQ(rc, r.rollback ? -1 : 0) << strerror(errno);
        EXPECT_EQ(listing(elsewhere), before);
        // What was made lies in the directory as the call reached it, now
        // at the link's former name.
        size_t links = 0;
        for (const auto &e : fs::recursive_directory_iterator(link))
            links += e.is_symlink();
        EXPECT_EQ(links > 0, !r.rollback);
    }
}

} // namespace
