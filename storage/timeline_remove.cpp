// Removing a stored file's links through directories held open, under a
// caller's rule for what may be searched and removed.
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
#include <dirent.h>

using namespace timeline_detail;

namespace {

// ---- Removal through directories held open ----
//
// Each removal acts on a name in a directory held open, reached one name at
// a time with O_NOFOLLOW, so a directory swapped after it was checked is
// never where a name goes from. A rule may judge every directory searched
// and every name removed for the user a removal speaks for.

// Symbolic links one path may pass, as the kernel allows.
constexpr int kMaxLinks = 40;

// Why the rule refuses to look up names in the directory fd; empty when it
// may (or there is no rule).
std::string search_refused(const pkz_timeline_rule *rule, int fd, const std::string &shown)
{
    if (!rule || !rule->search)
        return "";
    struct stat st;
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    const char *why = rule->search(rule->ctx, &st, shown.empty() ? "/" : shown.c_str());
    return why ? why : "";
}

void tell_left(const pkz_timeline_rule *rule, const std::string &path, const std::string &why)
{
    if (rule && rule->left)
        rule->left(rule->ctx, path.c_str(), why.c_str());
}

// Opens the directory path names relative to dirfd (from "/" when absolute)
// one name at a time, each with O_NOFOLLOW; a symbolic link on the way is
// followed by hand when follow says so (read from the directory that holds
// it), else refused with ELOOP. Every directory a name is looked up in,
// "." and ".." included, is judged by the rule first, as the kernel asks
// for search permission on each. The O_PATH descriptor, or -1 with errno
// (EACCES and *why when the rule refused).
int open_dir_at(int dirfd, const std::string &path, std::string shown, bool follow, const pkz_timeline_rule *rule,
                std::string *why)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    const bool absolute = path[0] == '/';
    Fd cur(openat(absolute ? AT_FDCWD : dirfd, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0)
        return -1;
    if (absolute)
        shown.clear();
    std::vector<std::string> todo;
    push_names(todo, path);
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        const std::string no = search_refused(rule, cur.fd, shown);
        if (!no.empty()) {
            if (why)
                *why = no;
            errno = EACCES;
            return -1;
        }
        Fd next(openat(cur.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (next.fd < 0 || fstat(next.fd, &st) != 0)
            return -1;
        if (S_ISLNK(st.st_mode)) {
            if (!follow || ++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            char buf[PKZ_TIMELINE_PATH_MAX];
            const ssize_t n = readlinkat(next.fd, "", buf, sizeof buf);
            if (n <= 0 || (size_t)n >= sizeof buf) {
                errno = n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG;
                return -1;
            }
            if (buf[0] == '/') {
                cur.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                shown.clear();
                if (cur.fd < 0)
                    return -1;
            }
            push_names(todo, std::string(buf, (size_t)n));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        cur.reset(next.release());
        shown += "/" + name;
    }
    return cur.release();
}

void close_slot(pkz_timeline_slot &s)
{
    for (int &fd : s.fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

// Opens the levels names below the root held open as root_fd, each with
// O_NOFOLLOW, judging the root and each level searched.
int open_levels(int root_fd, const std::string &root, const std::string names[5], const pkz_timeline_rule *rule,
                pkz_timeline_slot &s, std::string *why)
{
    for (int &fd : s.fd)
        fd = -1;
    memset(s.level, 0, sizeof s.level);
    std::string shown = root;
    for (int k = 0; k < 5; k++)
        shown += "/" + names[k];
    if (!fits(shown))
        return -1;
    snprintf(s.path, sizeof s.path, "%s", shown.c_str());
    shown = root;
    s.fd[0] = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    for (int k = 0; k < 5 && s.fd[k] >= 0; k++) {
        const std::string no = search_refused(rule, s.fd[k], shown);
        if (!no.empty()) {
            if (why)
                *why = no;
            close_slot(s);
            errno = EACCES;
            return -1;
        }
        Fd next(openat(s.fd[k], names[k].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (next.fd < 0 || fstat(next.fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
            const int err = next.fd < 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            close_slot(s);
            errno = err;
            return -1;
        }
        snprintf(s.level[k + 1], sizeof s.level[k + 1], "%s", names[k].c_str());
        s.fd[k + 1] = next.release();
        shown += "/" + names[k];
    }
    if (s.fd[5] < 0) {
        const int err = errno;
        close_slot(s);
        errno = err;
        return -1;
    }
    return 0;
}

// Removes name from the directory dirfd (at dir_shown) where the rule lets
// it: true when it is gone; false with errno when it was left alone (EACCES,
// told to the rule) or could not be removed.
bool remove_entry(int dirfd, const std::string &dir_shown, const std::string &name, int flags,
                  const pkz_timeline_rule *rule)
{
    if (rule && rule->remove) {
        const std::string shown = joined(dir_shown, name);
        struct stat d, e;
        if (fstatat(dirfd, name.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (fstat(dirfd, &d) != 0)
            return false;
        const char *why = rule->remove(rule->ctx, &d, dir_shown.c_str(), &e, shown.c_str());
        if (why) {
            tell_left(rule, shown, why);
            errno = EACCES;
            return false;
        }
    }
    return unlinkat(dirfd, name.c_str(), flags) == 0 || errno == ENOENT;
}

bool empty_dir(int fd)
{
    const int rd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = rd >= 0 ? fdopendir(rd) : nullptr;
    if (!d) {
        if (rd >= 0)
            close(rd);
        return false;
    }
    bool empty = true;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    closedir(d);
    return empty;
}

// Removes the slot directory and the levels above it while they are empty
// and still stand where they were opened, never the root. Under a rule a
// level is judged only once it is empty, so a level that stays is not
// reported as left alone.
void remove_empty_levels(const pkz_timeline_slot &s, const pkz_timeline_rule *rule)
{
    std::string shown = s.path;
    for (int k = 5; k >= 1; k--) {
        const std::string parent = dir_of(shown);
        struct stat here, there;
        if (s.fd[k] < 0 || s.fd[k - 1] < 0 || fstat(s.fd[k], &here) != 0 ||
            fstatat(s.fd[k - 1], s.level[k], &there, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(here, there))
            return;
        if (rule && !empty_dir(s.fd[k]))
            return;
        if (!remove_entry(s.fd[k - 1], parent, s.level[k], AT_REMOVEDIR, rule))
            return;
        shown = parent;
    }
}

bool link_leads_to(int dirfd, const std::string &name, int to_dir, const std::string &to_name)
{
    char buf[PKZ_TIMELINE_PATH_MAX];
    const ssize_t n = readlinkat(dirfd, name.c_str(), buf, sizeof buf);
    if (n <= 0 || (size_t)n >= sizeof buf)
        return false;
    const std::string target(buf, (size_t)n);
    if (base_of(target) != to_name)
        return false;
    Fd dir(open_dir_at(dirfd, target_dir(target), "", true, nullptr, nullptr));
    struct stat a, b;
    return dir.fd >= 0 && fstat(dir.fd, &a) == 0 && fstat(to_dir, &b) == 0 && same_inode(a, b);
}

// A stored file (or index) as the removal reaches it: its name in the
// directory held open as dir (-1: gone), that directory's path for messages.
struct stored_at {
    int dir;
    std::string name, dir_shown;
};

// Where a back link leads: the root of the timeline it names (a path from
// the stored file's directory), the slot levels below it and the link's
// name. False with EPERM when it names no link in a slot directory.
bool parse_back_link(const std::string &target, std::string &root, std::string levels[5], std::string &name)
{
    static const size_t widths[5] = {4, 2, 2, 2, 2};
    name = base_of(target);
    std::string up = target_dir(target);
    for (int k = 4; k >= 0; k--) {
        levels[k] = base_of(up);
        if (levels[k].size() != widths[k] || !all_digits(levels[k].c_str(), widths[k])) {
            errno = EPERM;
            return false;
        }
        up = dir_of(up);
    }
    root = up;
    return !name.empty();
}

std::string read_link_at(int dirfd, const std::string &name)
{
    char buf[PKZ_TIMELINE_PATH_MAX];
    const ssize_t n = dirfd < 0 ? -1 : readlinkat(dirfd, name.c_str(), buf, sizeof buf);
    return n > 0 && (size_t)n < sizeof buf ? std::string(buf, (size_t)n) : std::string();
}

// Removes the file's own timeline link, the slot levels that emptied, then
// its back link "<name>.timeline". The link is the one the back link names,
// or, given, the one the caller found the back link to name: its path may
// lead elsewhere by now, the slot held open does not.
// 0 when done or when there is neither, -1 as timeline_remove_link_at.
int remove_own_link_at(const stored_at &f, const pkz_timeline_slot *given, const std::string &given_name,
                       const pkz_timeline_rule *rule)
{
    const std::string back = f.name + ".timeline";
    const std::string target = read_link_at(f.dir, back);
    if (target.empty() && !given)
        return 0;
    pkz_timeline_slot own;
    for (int &fd : own.fd)
        fd = -1;
    const pkz_timeline_slot *slot = given;
    std::string name = given_name, why;
    int err = 0;
    if (!given) {
        std::string root, levels[5];
        if (!parse_back_link(target, root, levels, name)) {
            // A back link that names anything but a timeline link is never
            // followed: it could make us unlink any path.
            remove_entry(f.dir, f.dir_shown, back, 0, rule);
            errno = EPERM;
            return -1;
        }
        const std::string root_shown = root[0] == '/' ? root : f.dir_shown + "/" + root;
        Fd root_fd(open_dir_at(f.dir, root, f.dir_shown, true, rule, &why));
        // An already removed slot leaves only the back link to go.
        if (root_fd.fd >= 0 && open_levels(root_fd.fd, root_shown, levels, rule, own, &why) == 0) {
            slot = &own;
        } else if (errno != ENOENT) {
            err = errno;
            if (err == EACCES)
                tell_left(rule, target, why);
        }
    }
    struct stat st;
    if (slot && fstatat(slot->fd[5], name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (f.dir >= 0 && !link_leads_to(slot->fd[5], name, f.dir, f.name)) {
            close_slot(own);
            if (given) {
                errno = EPERM;
                return -1;
            }
            remove_entry(f.dir, f.dir_shown, back, 0, rule);
            errno = EPERM;
            return -1;
        }
        if (remove_entry(slot->fd[5], slot->path, name, 0, rule))
            remove_empty_levels(*slot, rule);
        else
            err = errno;
    } else if (slot && errno != ENOENT) {
        err = errno;
    }
    close_slot(own);
    if (f.dir >= 0 && !target.empty() && !remove_entry(f.dir, f.dir_shown, back, 0, rule))
        return -1;
    errno = err;
    return err ? -1 : 0;
}

// Removes the late entry of a stored file (or index) that its late back
// link target names, the levels above it that emptied (never the root), then
// the back link. The entry lies as many levels below the root as the slots
// of its least and own times share; each level is opened without following
// links. 0, or -1 as timeline_remove_link_at.
int remove_late_entry_at(const stored_at &f, const std::string &target, int64_t least_s, int64_t own_s,
                         const pkz_timeline_rule *rule)
{
    const std::string back = f.name + kLateBack, name = base_of(target);
    std::string tail, levels[5], why;
    const int depth = late_entry_level(least_s, own_s, tail);
    std::string up = target_dir(target);
    bool named = depth >= 0 && slot_levels(own_s, levels);
    for (int k = depth - 1; named && k >= 0; k--) {
        named = base_of(up) == levels[k];
        up = dir_of(up);
    }
    if (!named) {
        // A back link that names no entry of this file is never followed.
        remove_entry(f.dir, f.dir_shown, back, 0, rule);
        errno = EPERM;
        return -1;
    }
    const std::string root_shown = up[0] == '/' ? up : f.dir_shown + "/" + up;
    int err = 0;
    Fd fds[5];
    fds[0].reset(open_dir_at(f.dir, up, f.dir_shown, true, rule, &why));
    if (fds[0].fd < 0 && errno != ENOENT) {
        err = errno;
        if (err == EACCES)
            tell_left(rule, target, why);
    }
    std::string shown = root_shown;
    int opened = 0;
    while (fds[0].fd >= 0 && opened < depth) {
        const std::string no = search_refused(rule, fds[opened].fd, shown);
        if (!no.empty()) {
            tell_left(rule, target, no);
            err = EACCES;
            break;
        }
        Fd next(openat(fds[opened].fd, levels[opened].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (next.fd < 0 || fstat(next.fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (next.fd >= 0 || errno != ENOENT)
                err = next.fd < 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            break;
        }
        fds[++opened].reset(next.release());
        shown += "/" + levels[opened - 1];
    }
    struct stat st;
    if (fds[0].fd >= 0 && opened == depth && fstatat(fds[depth].fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!link_leads_to(fds[depth].fd, name, f.dir, f.name)) {
            remove_entry(f.dir, f.dir_shown, back, 0, rule);
            errno = EPERM;
            return -1;
        }
        if (remove_entry(fds[depth].fd, shown, name, 0, rule)) {
            for (int k = depth; k >= 1; k--) {
                if (rule && !empty_dir(fds[k].fd))
                    break;
                if (!remove_entry(fds[k - 1].fd, dir_of(shown), levels[k - 1], AT_REMOVEDIR, rule))
                    break;
                shown = dir_of(shown);
            }
        } else {
            err = errno;
        }
    }
    if (!remove_entry(f.dir, f.dir_shown, back, 0, rule))
        return -1;
    errno = err;
    return err ? -1 : 0;
}

// Removes the late links of a stored file (or index) through its back link
// "<name>.late.timeline", which leads to the first; the others carry the
// same name in the slots after it, up to the file's own slot. 0 when done or
// when there is none, -1 as timeline_remove_link_at.
int remove_late_links_at(const stored_at &f, const pkz_timeline_rule *rule)
{
    const std::string back = f.name + kLateBack;
    const std::string target = read_link_at(f.dir, back);
    if (target.empty())
        return 0;
    std::string root, levels[5], name, why;
    const bool index = has_suffix(target.c_str(), target.size(), ".idx");
    char own[128];
    uint64_t least_us, first_us;
    name = base_of(target);
    if (timeline_late_span(index ? name.substr(0, name.size() - 4).c_str() : name.c_str(), &least_us, &first_us,
                           nullptr, 0))
        return remove_late_entry_at(f, target, int64_t(least_us / 1000000), int64_t(first_us / 1000000), rule);
    if (!parse_back_link(target, root, levels, name) ||
        !timeline_late_name(index ? name.substr(0, name.size() - 4).c_str() : name.c_str(), own, sizeof own)) {
        // A back link that names anything but this file's own late link is
        // never followed: it could make us unlink any path.
        remove_entry(f.dir, f.dir_shown, back, 0, rule);
        errno = EPERM;
        return -1;
    }
    const std::string root_shown = root[0] == '/' ? root : f.dir_shown + "/" + root;
    int err = 0;
    Fd root_fd(open_dir_at(f.dir, root, f.dir_shown, true, rule, &why));
    if (root_fd.fd < 0 && errno != ENOENT) {
        err = errno;
        if (err == EACCES)
            tell_left(rule, target, why);
    }
    const int64_t from = slot_of_dir(root_shown + "/" + levels[0] + "/" + levels[1] + "/" + levels[2] + "/" +
                                     levels[3] + "/" + levels[4]);
    const int64_t own_epoch = timeline_name_epoch(own);
    for (int64_t t = from, n = 0; root_fd.fd >= 0 && from >= 0 && t < own_epoch - own_epoch % kSlot &&
                                  n < PKZ_TIMELINE_LATE_SLOTS;
         t += kSlot, n++) {
        std::string names[5];
        pkz_timeline_slot s;
        if (!slot_levels(t, names))
            continue;
        if (open_levels(root_fd.fd, root_shown, names, rule, s, &why) != 0) {
            if (errno == EACCES)
                tell_left(rule, joined(s.path, name), why);
            if (errno != ENOENT)
                err = errno;
            continue;
        }
        struct stat st;
        if (fstatat(s.fd[5], name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!link_leads_to(s.fd[5], name, f.dir, f.name)) {
                close_slot(s);
                // The first may be gone already (its slot removed by hand):
                // the others still go; one that is there must be the file's.
                if (t != from)
                    continue;
                remove_entry(f.dir, f.dir_shown, back, 0, rule);
                errno = EPERM;
                return -1;
            }
            if (remove_entry(s.fd[5], s.path, name, 0, rule))
                remove_empty_levels(s, rule);
            else
                err = errno;
        }
        close_slot(s);
    }
    if (!remove_entry(f.dir, f.dir_shown, back, 0, rule))
        return -1;
    errno = err;
    return err ? -1 : 0;
}

// Both removals of one stored file: the own link first, as a file whose own
// back link is gone is relinked whole by a restart.
int remove_links_at(const stored_at &f, const pkz_timeline_slot *slot, const std::string &link_name,
                    const pkz_timeline_rule *rule)
{
    int rc = remove_own_link_at(f, slot, link_name, rule);
    int saved = errno;
    if (f.dir >= 0 && remove_late_links_at(f, rule) != 0) {
        rc = -1;
        saved = errno;
    }
    errno = saved;
    return rc;
}

// The stored file at path, its directory opened as any path is.
bool open_stored(const char *path, std::string &stored, Fd &dir, stored_at &f)
{
    if (!absolute_path(path, stored))
        return false;
    dir.reset(open_dir_at(AT_FDCWD, dir_of(stored), "", true, nullptr, nullptr));
    f = {dir.fd, base_of(stored), dir_of(stored)};
    return dir.fd >= 0;
}

} // namespace

extern "C" {

int timeline_remove_link(const char *path)
{
    std::string stored;
    Fd dir;
    stored_at f;
    // No directory, no back link: nothing to do.
    if (!open_stored(path, stored, dir, f))
        return errno == ENAMETOOLONG || errno == EINVAL ? -1 : 0;
    return remove_links_at(f, nullptr, "", nullptr);
}

int timeline_remove_late_links(const char *path)
{
    std::string stored;
    Fd dir;
    stored_at f;
    if (!open_stored(path, stored, dir, f))
        return errno == ENAMETOOLONG || errno == EINVAL ? -1 : 0;
    return remove_late_links_at(f, nullptr);
}

int timeline_remove_links(const char *file_path, const char *index_path, int with_index)
{
    int rc = timeline_remove_link(file_path);
    if (with_index && timeline_remove_link(index_path) != 0)
        rc = -1;
    return rc;
}

int timeline_open_dir(int dirfd, const char *path, const char *shown, const pkz_timeline_rule *rule, char *why,
                      size_t why_size)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    std::string no;
    const int fd = open_dir_at(dirfd, path, shown ? shown : "", true, rule, &no);
    if (fd < 0 && why && why_size)
        snprintf(why, why_size, "%s", no.c_str());
    return fd;
}

int timeline_slot_open(int root_fd, const char *root, int64_t slot_time, const pkz_timeline_rule *rule,
                       pkz_timeline_slot *slot, char *why, size_t why_size)
{
    std::string names[5], no;
    if (!root || !slot || !slot_levels(slot_time, names)) {
        errno = EINVAL;
        return -1;
    }
    const int rc = open_levels(root_fd, root, names, rule, *slot, &no);
    if (rc != 0 && why && why_size)
        snprintf(why, why_size, "%s", no.c_str());
    return rc;
}

void timeline_slot_close(pkz_timeline_slot *slot)
{
    if (slot)
        close_slot(*slot);
}

int timeline_link_leads_to(int dirfd, const char *name, int target_dir, const char *target_name)
{
    return name && target_name && link_leads_to(dirfd, name, target_dir, target_name) ? 1 : 0;
}

int timeline_remove_link_at(int dirfd, const char *name, const char *dir_path, const pkz_timeline_slot *slot,
                            const char *link_name, const pkz_timeline_rule *rule)
{
    if (!name || strchr(name, '/') || (dirfd >= 0 && !dir_path) || (!slot && (dirfd < 0 || link_name)) ||
        (slot && (!link_name || strchr(link_name, '/')))) {
        errno = EINVAL;
        return -1;
    }
    const stored_at f{dirfd, name, dir_path ? dir_path : ""};
    return remove_links_at(f, slot, link_name ? link_name : "", rule);
}

} // extern "C"
