// Copy entries: a store's file that is the same recording as a file of
// another store linked at its name (a copy made while the original goes on
// recording into the same timeline) is not linked again, yet its records
// must stay found once the original removes its file. It gets an entry of
// its own beside the original's link, "<sec>.<usec>.copy.<tag>.<ext>"
// (tag: the copy store's identity), that readers take only where the
// original's link at "<sec>.<usec>.<ext>" is gone or leads to no file of
// the same recording. The file's back link leads to its entry, so that its
// own removal removes the entry and nothing else.
#include "pkz.h"
#include "timeline_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace timeline_detail;

namespace {

constexpr const char *kCopyTag = ".copy.";
// Bytes of two files compared to tell one recording from another.
constexpr size_t kCompared = 65536;

bool is_ext(const char *e)
{
    return strcmp(e, ".pcap") == 0 || strcmp(e, ".pkz") == 0;
}

// Whether the link name in the slot directory held as dirfd is one a
// reader takes (timeline_link_judge): a link left by a store that is no
// longer there, which now leads to the copy's own file, stands for nothing.
bool own_link_stands(int dirfd, const std::string &name)
{
    const std::string slot = fd_path(dirfd);
    std::vector<std::string> names;
    push_names(names, slot);
    if (names.size() < 5)
        return true;
    std::string rest = name, root = slot;
    for (int k = 0; k < 5; k++) {
        rest = base_of(root) + "/" + rest;
        root = dir_of(root);
    }
    return timeline_link_judge(root.c_str(), rest.c_str(), nullptr, 0) == PKZ_LINK_TAKEN;
}

} // namespace

namespace timeline_detail {

size_t stem_of(const char *name)
{
    const char *p = name;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p == name || p - name > 20 || *p != '.')
        return 0;
    const char *frac = ++p;
    while (*p >= '0' && *p <= '9')
        p++;
    return p - frac == 6 ? size_t(p - name) : 0;
}

int open_regular(int dirfd, const char *name)
{
    struct stat before, after;
    if (fstatat(dirfd, name, &before, 0) != 0 || !S_ISREG(before.st_mode))
        return -1;
    const int fd = openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool copy_tag_ok(const char *tag, size_t n)
{
    if (n < 8 || n > PKZ_STORE_ID_LEN)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!((tag[i] >= '0' && tag[i] <= '9') || (tag[i] >= 'a' && tag[i] <= 'f')))
            return false;
    return true;
}

bool replace_link_at(int dirfd, const std::string &name, const std::string &target, pkz_timeline_plan *plan)
{
    return commit(plan, change_of(dirfd, name, name_change::replace, target));
}

bool remove_link_at(int dirfd, const char *name, pkz_timeline_plan *plan)
{
    name_change c = change_of(dirfd, name, name_change::remove);
    // Only a link: anything else there stays.
    return !c.held || c.was.empty() || commit(plan, std::move(c));
}

bool same_recording_fds(int fa, int fb, bool index)
{
    struct stat sa, sb;
    if (fa < 0 || fb < 0 || fstat(fa, &sa) != 0 || fstat(fb, &sb) != 0 || !S_ISREG(sa.st_mode) ||
        !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
        return false;
    std::vector<char> ba(kCompared), bb(kCompared);
    const ssize_t na = pread(fa, ba.data(), ba.size(), 0), nb = pread(fb, bb.data(), bb.size(), 0);
    if (na < 0 || na != nb || memcmp(ba.data(), bb.data(), size_t(na)) != 0)
        return false;
    if (index)
        return true;
    pkz_stored_facts x, y;
    return pkz_stored_facts_fd(fa, nullptr, PKZ_FACTS_FIRST_RECORD, &x) == 0 &&
           pkz_stored_facts_fd(fb, nullptr, PKZ_FACTS_FIRST_RECORD, &y) == 0 && x.format == y.format &&
           x.first_known && y.first_known && x.first_ns == y.first_ns;
}

} // namespace timeline_detail

extern "C" int timeline_copy_name(const char *name, char *own, size_t own_size)
{
    if (!name)
        return 0;
    const size_t stem = stem_of(name);
    if (!stem || strncmp(name + stem, kCopyTag, strlen(kCopyTag)) != 0)
        return 0;
    const char *tag = name + stem + strlen(kCopyTag), *ext = strchr(tag, '.');
    if (!ext || !is_ext(ext))
        return 0;
    const std::string t(tag, size_t(ext - tag));
    if (!copy_tag_ok(t.data(), t.size()))
        return 0;
    if (own) {
        const int n = snprintf(own, own_size, "%.*s%s", int(stem), name, ext);
        if (n < 0 || size_t(n) >= own_size)
            return 0;
    }
    return 1;
}

extern "C" int timeline_copy_unreadable(const char *name)
{
    if (!name)
        return 0;
    std::string bare = name;
    if (bare.size() > 4 && bare.compare(bare.size() - 4, 4, ".idx") == 0)
        bare.resize(bare.size() - 4);
    const size_t stem = stem_of(bare.c_str());
    if (!stem || bare.compare(stem, strlen(kCopyTag), kCopyTag) != 0)
        return 0;
    const bool stored = (bare.size() > 5 && bare.compare(bare.size() - 5, 5, ".pcap") == 0) ||
                        (bare.size() > 4 && bare.compare(bare.size() - 4, 4, ".pkz") == 0);
    // A late copy entry whose identity parses is read as a late entry.
    late_parts l;
    return stored && !timeline_copy_name(bare.c_str(), nullptr, 0) && !parse_late(bare.c_str(), l) ? 1 : 0;
}

extern "C" int timeline_copy_stands(int dirfd, const char *name, const char *taken)
{
    char own[128];
    const size_t len = strlen(name);
    const bool index = len > 4 && strcmp(name + len - 4, ".idx") == 0;
    const std::string bare = index ? std::string(name, len - 4) : std::string(name);
    if (!timeline_copy_name(bare.c_str(), own, sizeof own))
        return 0;
    const std::string own_name = std::string(own) + (index ? ".idx" : "");
    Fd entry(open_regular(dirfd, name));
    if (entry.fd < 0)
        return 0;
    const std::string target = read_link_at(dirfd, name);
    Fd there(open_target_dir(dirfd, target));
    if (target.empty() || there.fd < 0 || !copy_entry_is_files(dirfd, name, there.fd, base_of(target) + ".timeline"))
        return 0;
    for (const std::string &other : {own_name, std::string(taken ? taken : "")}) {
        if (other.empty() || (other == own_name && !own_link_stands(dirfd, own_name)))
            continue;
        Fd fd(open_regular(dirfd, other.c_str()));
        if (fd.fd >= 0 && same_recording_fds(fd.fd, entry.fd, index))
            return 0;
    }
    return 1;
}

extern "C" int timeline_late_copy_stands(const char *root, const char *path, const char *taken)
{
    if (!root || !path) {
        errno = EINVAL;
        return -1;
    }
    const std::string name = base_of(path);
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    const std::string bare = index ? name.substr(0, name.size() - 4) : name;
    late_parts l;
    char own[128];
    if (!parse_late(bare.c_str(), l) || !l.copy)
        return 1;
    if (!l.entry || !own_name(bare.c_str(), l, own, sizeof own))
        return 0;
    // Taken where its copy entry would be: the original's link at the copy
    // entry's name gives the recording no longer.
    char slot[PKZ_TIMELINE_PATH_MAX];
    if (timeline_slot_dir(slot, sizeof slot, *root ? root : "", timeline_name_epoch(own)) != 0)
        return 0;
    Fd slot_dir(open(slot, O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string entry = std::string(own) + (index ? ".idx" : "");
    if (slot_dir.fd < 0 || !timeline_copy_stands(slot_dir.fd, entry.c_str(), taken))
        return 0;
    // Nor the original's late entry beside it, which a removal interrupted
    // between its links may have left to its file.
    Fd dir(open(dir_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd mine(dir.fd < 0 ? -1 : open_regular(dir.fd, name.c_str()));
    if (mine.fd < 0)
        return 0;
    const std::string original = late_original_name(name);
    Fd theirs(open_regular(dir.fd, original.c_str()));
    if (theirs.fd < 0 || !same_recording_fds(theirs.fd, mine.fd, index))
        return 1;
    std::string top = root;
    while (!top.empty() && top.back() == '/')
        top.pop_back();
    const std::string at = dir_of(path) + "/" + original;
    if (at.compare(0, top.size() + 1, top + "/") != 0)
        return 1;
    return timeline_link_judge(*root ? root : "/", at.c_str() + top.size() + 1, nullptr, 0) == PKZ_LINK_TAKEN ? 0 : 1;
}

extern "C" int timeline_link_copy_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                                       const char *file_path, const char *index_root, const char *index_path,
                                       int with_index, const char *own_link, const char *tag)
{
    root_at root;
    std::string levels[5], name;
    if (!timeline_root || !file_path || !own_link || !tag || !copy_tag_ok(tag, strlen(tag)) || (with_index && !index_path)) {
        errno = EINVAL;
        return -1;
    }
    if (!open_root(timeline_root, root))
        return -1;
    size_t stem = 0;
    if (!slot_rest(own_link, levels, name) || !(stem = stem_of(name.c_str())) || !is_ext(name.c_str() + stem)) {
        errno = EINVAL;
        return -1;
    }
    const std::string slot = levels[0] + "/" + levels[1] + "/" + levels[2] + "/" + levels[3] + "/" + levels[4];
    const std::string entry = name.substr(0, stem) + kCopyTag + tag + name.substr(stem);
    Fd dir(pkz_beneath_dir(root.fd, slot.c_str(), PKZ_BENEATH_NO_LINKS));
    if (dir.fd < 0)
        return -1;
    for (int side = 0; side <= (with_index ? 1 : 0); side++) {
        stored_file f;
        if (!open_stored(side ? (index_root ? index_root : store_root) : store_root, side ? index_path : file_path, f,
                         plan))
            return -1;
        const std::string at = entry + (side ? ".idx" : "");
        // Records before the own slot are the original's late entry's too:
        // a late copy entry beside it, at the same level with the same
        // spans, stands for them once the entry above is read in its place.
        // Made first, with the late back link to it: until the own back link
        // leads to the entry, a restart takes the file for a copy again.
        std::string late;
        uint64_t first_us;
        if (late_time(name.c_str(), &first_us)) {
            const struct timeval at_first = {time_t(first_us / 1000000), suseconds_t(first_us % 1000000)};
            for (int d = 4; d >= 0 && late.empty(); d--) {
                const std::string found = late_entry_at(root, levels, d, at_first, nullptr, name + (side ? ".idx" : ""));
                const std::string found_name = base_of(found);
                if (!found.empty())
                    late = found.substr(0, found.size() - found_name.size()) + late_copy_name(found_name, entry);
            }
        }
        if (!late.empty()) {
            char late_name[NAME_MAX + 1];
            Fd level(pkz_beneath_parent(root.fd, late.c_str(), PKZ_BENEATH_NO_LINKS, late_name, sizeof late_name));
            if (!fits(root.given + "/" + late) || level.fd < 0 || !replace_link_at(level.fd, late_name, f.path, plan) ||
                !replace_link_at(f.at.dir, f.at.name + kLateBack, root.given + "/" + late, plan))
                return -1;
        } else if (!remove_link_at(f.at.dir, (f.at.name + kLateBack).c_str(), plan)) {
            // A late back link copied with the file leads to the original's
            // entry, which the copy's own can no longer stand beside.
            return -1;
        }
        // The entry, then the back link to it: a kill between leaves the
        // file's old back link, and the next start makes both again.
        if (!fits(root.given + "/" + slot + "/" + at) || !replace_link_at(dir.fd, at, f.path, plan) ||
            !replace_link_at(f.at.dir, f.at.name + ".timeline", root.given + "/" + slot + "/" + at, plan))
            return -1;
    }
    return 0;
}
