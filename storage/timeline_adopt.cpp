// Taking over the links of a store copied with its timeline: a copied
// file's links, which lead to the original, are made to lead to the copy,
// or removed when they cannot all be taken over.
#include "pkz.h"
#include "timeline_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace timeline_detail;

namespace {

// Where a link's target leads: a relative one from the link's directory.
std::string resolved(const std::string &link, const std::string &target)
{
    return !target.empty() && target[0] == '/' ? target : joined(dir_of(link), target);
}

bool under_root(const std::string &path, const std::string &root)
{
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The root a link of a slot lies under: its path less the five slot levels
// and its name. False when the path is no slot link's.
bool root_of_slot_link(const std::string &link, std::string &root)
{
    std::string dir = dir_of(link);
    if (slot_of_dir(dir) < 0)
        return false;
    for (int level = 0; level < 5; level++)
        dir = dir_of(dir);
    root = dir == "/" ? "" : dir;
    return true;
}

// The directory holding path, opened one level at a time below root
// without following a link, so that what is checked in it is what is
// changed in it. -1 with errno.
int open_dir_below(const std::string &root, const std::string &path)
{
    int fd = open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string dir = dir_of(path);
    for (size_t at = root.size() + 1; fd >= 0 && at <= dir.size();) {
        size_t end = dir.find('/', at);
        if (end == std::string::npos)
            end = dir.size();
        const int next = openat(fd, dir.substr(at, end - at).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        at = end + 1;
    }
    return fd;
}

// Makes the link name in dirfd lead to target: a new link beside it,
// renamed over it, so that the name always leads somewhere.
bool replace_link_at(int dirfd, const std::string &name, const std::string &target)
{
    const std::string tmp = "." + name + ".relink";
    struct stat st;
    if (fstatat(dirfd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        unlinkat(dirfd, tmp.c_str(), 0); // a replacement an interrupted run left
    if (symlinkat(target.c_str(), dirfd, tmp.c_str()) != 0)
        return false;
    if (renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) == 0)
        return true;
    const int saved = errno;
    unlinkat(dirfd, tmp.c_str(), 0);
    errno = saved;
    return false;
}

// Removes the symbolic link at path, through its directory opened below
// root; anything else there stays.
bool remove_link_below(const std::string &root, const std::string &link)
{
    const int fd = open_dir_below(root, link);
    if (fd < 0)
        return errno == ENOENT;
    const std::string name = link.substr(link.rfind('/') + 1);
    struct stat st;
    const bool ok = fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
                    unlinkat(fd, name.c_str(), 0) == 0;
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

bool replace_link(const std::string &root, const std::string &link, const std::string &target)
{
    const int fd = open_dir_below(root, link);
    if (fd < 0)
        return false;
    const bool ok = replace_link_at(fd, link.substr(link.rfind('/') + 1), target);
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// One link of a file under root, as the adoption finds it.
enum class found { missing, own, copied, foreign };

// What the link at path is to the stored file: its own, a copy of its link
// (it leads to a file that does not lead back to it, or to none), or
// another file's (that file's back link, "<file><back_suffix>", leads to
// back_to) or no link at all (foreign too).
found judge_link(const std::string &path, const std::string &stored, const char *back_suffix,
                 const std::string &back_to)
{
    struct stat st;
    std::string target;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? found::missing : found::foreign;
    if (!S_ISLNK(st.st_mode) || !read_link(path, target))
        return found::foreign;
    const std::string file = resolved(path, target);
    // By path: a hard-linked copy leads to the same file through the
    // original's name, which may go.
    if (file == stored)
        return found::own;
    struct stat a;
    if (stat(file.c_str(), &a) != 0)
        return found::copied; // leads nowhere
    std::string back;
    return fits(file + back_suffix) && read_link(file + back_suffix, back) &&
                   resolved(file + back_suffix, back) == back_to
               ? found::foreign
               : found::copied;
}

// The links a back link of the stored file names, moved under root: its own
// link, or its late entry or late links (the first, then the same name in
// each slot up to its own).
bool named_links(const std::string &root, const std::string &old_root, const std::string &first, bool late,
                 std::vector<std::string> &links)
{
    if (!under_root(first, old_root) && !(old_root.empty() && first[0] == '/'))
        return false;
    const std::string moved = root + first.substr(old_root.size());
    links.push_back(moved);
    if (!late)
        return true;
    std::string name = moved.substr(moved.rfind('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".idx") == 0)
        name.resize(name.size() - 4);
    char own[128];
    const int64_t from = slot_of_dir(dir_of(moved));
    if (from < 0 || !timeline_late_name(name.c_str(), own, sizeof own))
        return from >= 0 ? false : true; // a late entry outside the slot levels stands alone
    const int64_t own_epoch = timeline_name_epoch(own);
    const std::string base = moved.substr(moved.rfind('/'));
    for (int64_t t = from + kSlot, n = 1; t < own_epoch - own_epoch % kSlot && n < PKZ_TIMELINE_LATE_SLOTS;
         t += kSlot, n++) {
        char slot[PKZ_TIMELINE_PATH_MAX];
        if (timeline_slot_dir(slot, sizeof slot, root.c_str(), t) == 0)
            links.push_back(std::string(slot) + base);
    }
    return true;
}

} // namespace

extern "C" int timeline_adopt_links(const char *timeline_root, const char *path)
{
    std::string root, stored;
    if (!timeline_root || !absolute_path(timeline_root, root) || !absolute_path(path, stored))
        return -1;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        root.clear();
    const std::string back = stored + ".timeline", late_back = stored + kLateBack;
    if (!fits(late_back))
        return -1;
    struct stat id;
    if (stat(stored.c_str(), &id) != 0)
        return -1;
    std::string own_target, late_target;
    const bool has_back = read_link(back, own_target);
    const bool has_late = read_link(late_back, late_target);
    const std::string own_first = has_back ? resolved(back, own_target) : std::string();
    const std::string late_first = has_late ? resolved(late_back, late_target) : std::string();

    // Under root already: its own when the link leads to it by its path (its
    // late links are checked on their own).
    if (has_back && under_root(own_first, root) &&
        judge_link(own_first, stored, ".timeline", own_first) == found::own)
        return PKZ_ADOPT_OWN;

    std::string old_root;
    std::vector<std::string> own_links, late_links;
    bool adoptable = has_back && root_of_slot_link(own_first, old_root) &&
                     named_links(root, old_root, own_first, false, own_links) &&
                     (!has_late || named_links(root, old_root, late_first, true, late_links));
    // Every link judged, so that copies are dealt with whatever the outcome.
    std::vector<std::pair<std::string, found>> judged;
    for (size_t i = 0; i < own_links.size() + late_links.size(); i++) {
        const bool late = i >= own_links.size();
        const std::string &link = late ? late_links[i - own_links.size()] : own_links[i];
        const found f = judge_link(link, stored, late ? kLateBack : ".timeline", late ? late_links[0] : own_links[0]);
        judged.emplace_back(link, f);
        // A late link of a later slot may be gone (its slot removed by hand).
        if (f == found::foreign || (f == found::missing && !(late && i > own_links.size())))
            adoptable = false;
    }
    if (adoptable) {
        for (const auto &j : judged)
            if (j.second == found::copied && !replace_link(root, j.first, stored))
                return -1;
        // The back links last, the own one after the late one: an own back
        // link that leads into root leads to links of the file's own.
        const std::string store_dir = dir_of(stored);
        if ((has_late && !replace_link(store_dir == "/" ? "" : store_dir, late_back, late_links[0])) ||
            !replace_link(store_dir == "/" ? "" : store_dir, back, own_links[0]))
            return -1;
        return PKZ_ADOPT_TAKEN;
    }

    // Nothing to take over whole: the file is linked anew. Its copied links
    // go (they lead to the original), and what a half-done adoption pointed
    // at it; back links into root go the usual way, which removes only what
    // leads to the file; one that leads elsewhere is never followed.
    int rc = 0;
    for (const auto &j : judged)
        if ((j.second == found::copied || j.second == found::own) && !remove_link_below(root, j.first))
            rc = -1;
    if (has_back && !under_root(own_first, root) && unlink(back.c_str()) != 0)
        rc = -1;
    if (has_late && !under_root(late_first, root) && unlink(late_back.c_str()) != 0)
        rc = -1;
    if (rc == 0 && timeline_remove_link(stored.c_str()) != 0 && errno != EPERM)
        rc = -1;
    return rc == 0 ? PKZ_ADOPT_UNLINKED : -1;
}
