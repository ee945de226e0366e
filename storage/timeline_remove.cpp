// Removing a stored file's links: its back links are read from its
// directory, reached beneath its store; what they name is taken only
// beneath the timeline root and removed through directories held open,
// under a caller's rule for what may be searched and removed.
#include "pkz.h"
#include "timeline_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <dirent.h>
#include <memory>

using namespace timeline_detail;

namespace {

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

// Removes name from the directory dirfd (at dir_shown) where the rule lets
// it: true when it is gone; false with errno when it was left alone (EACCES,
// told to the rule) or could not be removed.
bool remove_entry(int dirfd, const std::string &dir_shown, const std::string &name, int flags,
                  const pkz_timeline_rule *rule, pkz_timeline_plan *plan)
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
    return commit(plan, change_of(dirfd, name, flags & AT_REMOVEDIR ? name_change::rmdir : name_change::remove));
}

bool empty_dir(int fd)
{
    DIR *d = list_dir(fd);
    if (!d)
        return false;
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
void remove_empty_levels(const pkz_timeline_slot &s, const pkz_timeline_rule *rule, pkz_timeline_plan *plan)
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
        if (!remove_entry(s.fd[k - 1], parent, s.level[k], AT_REMOVEDIR, rule, plan))
            return;
        shown = parent;
    }
}

// The links a change left at a name aside of name in dirfd (a kill between
// its steps, a put-back that failed) that lead to the file go with it:
// true when one went.
bool remove_asides(int dirfd, const std::string &dir_shown, const std::string &name, const stored_at &f,
                   const pkz_timeline_rule *rule, pkz_timeline_plan *plan)
{
    DIR *d = list_dir(dirfd);
    if (!d)
        return false;
    std::vector<std::string> asides;
    char orig[NAME_MAX + 1];
    while (struct dirent *e = readdir(d)) {
        const int kind = timeline_aside_name(e->d_name, orig, sizeof orig);
        if (kind == 1 ? name == orig : kind == 2 && name.compare(0, strlen(orig), orig) == 0)
            asides.push_back(e->d_name);
    }
    closedir(d);
    bool removed = false;
    for (const std::string &aside : asides)
        if (own_link(dirfd, aside, f, plan) && remove_entry(dirfd, dir_shown, aside, 0, rule, plan))
            removed = true;
    return removed;
}

// The back link at back, which leads nowhere it may be followed to, goes
// (it is the stored file's, beside it); err tells why it was not followed.
int drop_back_link(const stored_at &f, const std::string &back, int err, const pkz_timeline_rule *rule,
                   pkz_timeline_plan *plan)
{
    remove_entry(f.dir, f.dir_shown, back, 0, rule, plan);
    errno = err;
    return -1;
}

// Removes the file's own timeline link, the slot levels that emptied, then
// its back link "<name>.timeline". The link is the one the back link names
// beneath the root, or, given, the one the caller found the back link to
// name: its path may lead elsewhere by now, the slot held open does not.
// 0 when done or when there is neither, -1 as timeline_remove_link_at.
int remove_own_link_at(const root_at &root, const stored_at &f, const pkz_timeline_slot *given,
                       const std::string &given_name, const pkz_timeline_rule *rule)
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
        // A back link is followed only to a link of the timeline's shape
        // beneath the root: anything else could make us unlink any path.
        std::string rest, levels[5];
        if (root.fd < 0) // the timeline root is gone: only the back link is left
            return remove_entry(f.dir, f.dir_shown, back, 0, rule, root.plan) ? 0 : -1;
        if (!rest_beneath(root, target, rest))
            return drop_back_link(f, back, EXDEV, rule, root.plan);
        if (!slot_rest(rest, levels, name))
            return drop_back_link(f, back, EPERM, rule, root.plan);
        // An already removed slot leaves only the back link to go.
        if (open_levels(root.fd, root.given, levels, rule, own, &why) == 0) {
            slot = &own;
        } else if (errno != ENOENT) {
            err = errno;
            if (err == EACCES)
                tell_left(rule, target, why);
        }
    }
    struct stat st;
    bool removed = false;
    if (slot && fstatat(slot->fd[5], name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (f.dir >= 0 && !own_link(slot->fd[5], name, f, root.plan)) {
            close_slot(own);
            if (given) {
                errno = EPERM;
                return -1;
            }
            return drop_back_link(f, back, EPERM, rule, root.plan);
        }
        if (remove_entry(slot->fd[5], slot->path, name, 0, rule, root.plan))
            removed = true;
        else
            err = errno;
    } else if (slot && errno != ENOENT) {
        err = errno;
    }
    if (slot && f.dir >= 0 && remove_asides(slot->fd[5], slot->path, name, f, rule, root.plan))
        removed = true;
    if (removed && !err)
        remove_empty_levels(*slot, rule, root.plan);
    close_slot(own);
    if (f.dir >= 0 && !target.empty() && !remove_entry(f.dir, f.dir_shown, back, 0, rule, root.plan))
        return -1;
    errno = err;
    return err ? -1 : 0;
}

// Removes the late entry of a stored file (or index) at rest beneath the
// root, the levels above it that emptied (never the root), then the back
// link. The entry lies only at the level its name gives it
// (late_entry_placed); each level is opened without following links. 0, or
// -1 as timeline_remove_link_at.
int remove_late_entry_at(const root_at &root, const stored_at &f, const std::string &rest,
                         const pkz_timeline_rule *rule)
{
    const std::string back = f.name + kLateBack;
    std::string levels[5], why;
    std::vector<std::string> names;
    uint64_t first_us;
    if (!rest_names(rest, names) || !late_entry_placed(names, &first_us, nullptr, true) ||
        !slot_levels(int64_t(first_us / 1000000), levels))
        return drop_back_link(f, back, EPERM, rule, root.plan); // names no entry of this file
    const int depth = int(names.size()) - 1;
    const std::string name = names.back();
    int err = 0;
    Fd fds[5];
    fds[0].reset(fcntl(root.fd, F_DUPFD_CLOEXEC, 0));
    if (fds[0].fd < 0)
        return -1;
    std::string shown = root.given;
    int opened = 0;
    while (opened < depth) {
        const std::string no = search_refused(rule, fds[opened].fd, shown);
        if (!no.empty()) {
            tell_left(rule, joined(root.given, rest), no);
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
    const bool there = opened == depth && fstatat(fds[depth].fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && !own_link(fds[depth].fd, name, f, root.plan))
        return drop_back_link(f, back, EPERM, rule, root.plan);
    const bool asides = opened == depth && remove_asides(fds[depth].fd, shown, name, f, rule, root.plan);
    if (there || asides) {
        if (!there || remove_entry(fds[depth].fd, shown, name, 0, rule, root.plan)) {
            for (int k = depth; k >= 1; k--) {
                if (rule && !empty_dir(fds[k].fd))
                    break;
                if (!remove_entry(fds[k - 1].fd, dir_of(shown), levels[k - 1], AT_REMOVEDIR, rule, root.plan))
                    break;
                shown = dir_of(shown);
            }
        } else {
            err = errno;
        }
    }
    if (!remove_entry(f.dir, f.dir_shown, back, 0, rule, root.plan))
        return -1;
    errno = err;
    return err ? -1 : 0;
}

} // namespace

// Both removals of one stored file: the own link first, as a file whose own
// back link is gone is relinked whole by a restart.
int timeline_detail::remove_links_at(const root_at &root, const stored_at &f, const pkz_timeline_slot *slot,
                                     const std::string &link_name, const pkz_timeline_rule *rule)
{
    int rc = remove_own_link_at(root, f, slot, link_name, rule);
    int saved = errno;
    if (f.dir >= 0 && remove_late_links_at(root, f, rule) != 0) {
        if (rc == 0 || saved != EXDEV)
            saved = errno;
        rc = -1;
    }
    errno = saved;
    return rc;
}

namespace {

// The stored file and the timeline root of a removal by path. false with
// errno; ENOENT: the file's directory is gone (nothing to do).
bool open_removal(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root, const char *path,
                  root_at &root, stored_file &f)
{
    if (!timeline_root || !path) {
        errno = EINVAL;
        return false;
    }
    if (!open_stored(store_root, path, f, plan))
        return false;
    root.plan = plan;
    // A timeline root that is gone leaves only back links to remove.
    if (!open_root(timeline_root, root) && errno != ENOENT)
        return false;
    return true;
}

int remove_link_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root, const char *path)
{
    root_at root;
    stored_file f;
    // No directory, no back link: nothing to do.
    if (!open_removal(plan, timeline_root, store_root, path, root, f))
        return errno == ENOENT ? 0 : -1;
    return remove_links_at(root, f.at, nullptr, "", nullptr);
}

// A data file and its index are linked under one name (the index's with
// ".idx"): where one back link was lost (a kill between a link and its
// back link) or names nothing of its file, the other's still names the
// slot and name of both. Left to remove_pair_rest once both removals ran,
// the link a lost back link no longer named would otherwise stay, and
// lead to the next file written at that path.
struct pair_names {
    root_at root;
    stored_file data, index;
    std::string levels[5], data_name, index_name;
    bool known = false;
};

void pair_of(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root, const char *file_path,
             const char *index_root, const char *index_path, pair_names &p)
{
    if (!file_path || !index_path || !open_removal(plan, timeline_root, store_root, file_path, p.root, p.data) ||
        p.root.fd < 0 || !open_stored(index_root, index_path, p.index, plan))
        return;
    std::string rests[2]; // the index's, the data file's
    for (const bool from_index : {true, false}) {
        const stored_file &f = from_index ? p.index : p.data;
        const std::string target = read_link_at(f.at.dir, f.at.name + ".timeline");
        if (!target.empty() && !rest_beneath(p.root, target, rests[from_index ? 0 : 1]))
            rests[from_index ? 0 : 1].clear();
    }
    // Both back links name the pair: each removal finds its own link, and
    // the slot is not opened once more.
    if (!rests[1].empty() && rests[0] == rests[1] + ".idx")
        return;
    for (const bool from_index : {true, false}) {
        const std::string &rest = rests[from_index ? 0 : 1];
        std::string name;
        if (rest.empty() || !slot_rest(rest, p.levels, name))
            continue;
        const bool idx = has_suffix(name.c_str(), name.size(), ".idx");
        if (from_index != idx)
            continue; // a back link to the other side's name is no pair
        p.index_name = idx ? name : name + ".idx";
        p.data_name = idx ? name.substr(0, name.size() - 4) : name;
        p.known = true;
        return;
    }
}

void remove_pair_rest(pair_names &p)
{
    if (!p.known)
        return;
    pkz_timeline_slot s;
    if (open_levels(p.root.fd, p.root.given, p.levels, nullptr, s, nullptr) != 0)
        return;
    bool removed = false;
    for (const stored_file *f : {&p.data, &p.index}) {
        const std::string &name = f == &p.data ? p.data_name : p.index_name;
        struct stat st;
        // Only a link that leads to this very path: a kept file of another
        // name, or another store's, is never touched.
        if (fstatat(s.fd[5], name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            own_link(s.fd[5], name, f->at, p.root.plan) && remove_entry(s.fd[5], s.path, name, 0, nullptr, p.root.plan))
            removed = true;
    }
    if (removed)
        remove_empty_levels(s, nullptr, p.root.plan);
    close_slot(s);
}

} // namespace

namespace timeline_detail {

std::string fd_path(int fd)
{
    char proc[64], buf[PKZ_TIMELINE_PATH_MAX];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(proc, buf, sizeof buf);
    return n > 0 && (size_t)n < sizeof buf && buf[0] == '/' ? std::string(buf, (size_t)n) : std::string();
}

bool open_root(const char *path, root_at &r)
{
    if (!path || !absolute_path(path, r.given))
        return false;
    while (!r.given.empty() && r.given.back() == '/')
        r.given.pop_back();
    r.owned.reset(pkz_beneath_root(r.given.empty() ? "/" : r.given.c_str()));
    return r.owned.fd >= 0 && borrow_root(r.owned.fd, path, r);
}

bool borrow_root(int fd, const char *path, root_at &r)
{
    if (fd < 0 || !path || !absolute_path(path, r.given)) {
        errno = EINVAL;
        return false;
    }
    while (!r.given.empty() && r.given.back() == '/')
        r.given.pop_back();
    r.fd = fd;
    r.real = fd_path(fd);
    if (r.real == "/")
        r.real.clear();
    return true;
}

bool rest_beneath(const root_at &r, const std::string &target, std::string &rest)
{
    for (const std::string *root : {&r.given, &r.real}) {
        if (root == &r.real && r.real.empty() && !r.given.empty())
            continue; // not known
        if (const char *after = pkz_beneath_rest(root->c_str(), target.c_str())) {
            rest = after;
            return true;
        }
    }
    return false;
}

bool rest_names(const std::string &rest, std::vector<std::string> &names)
{
    std::vector<std::string> todo;
    push_names(todo, rest);
    names.assign(todo.rbegin(), todo.rend());
    for (const std::string &n : names)
        if (n == "." || n == "..")
            return false;
    return !names.empty();
}

bool slot_rest(const std::string &rest, std::string levels[5], std::string &name)
{
    static const size_t widths[5] = {4, 2, 2, 2, 2};
    std::vector<std::string> names;
    if (!rest_names(rest, names) || names.size() != 6)
        return false;
    for (int k = 0; k < 5; k++) {
        if (names[size_t(k)].size() != widths[k] || !all_digits(names[size_t(k)].c_str(), widths[k]))
            return false;
        levels[k] = names[size_t(k)];
    }
    name = names[5];
    return true;
}

bool open_stored(const char *store_root, const char *path, stored_file &f, const pkz_timeline_plan *plan)
{
    if (!path || !absolute_path(path, f.path))
        return false;
    std::string store;
    if (store_root) {
        if (!absolute_path(store_root, store))
            return false;
        while (!store.empty() && store.back() == '/')
            store.pop_back();
    } else {
        store = dir_of(f.path);
        if (store == "/")
            store.clear();
    }
    const char *rest = pkz_beneath_rest(store.c_str(), f.path.c_str());
    if (!rest) {
        errno = EINVAL; // the caller's path lies outside the store it named
        return false;
    }
    f.rel = rest;
    Fd top(pkz_beneath_root(store.empty() ? "/" : store.c_str()));
    if (top.fd < 0 || !store_held(plan, top.fd))
        return false;
    char name[NAME_MAX + 1];
    // The directories a program makes in a store are never links.
    f.dir.reset(pkz_beneath_parent(top.fd, f.rel.c_str(), PKZ_BENEATH_NO_LINKS, name, sizeof name));
    if (f.dir.fd < 0)
        return false;
    f.at = {f.dir.fd, name, dir_of(f.path), made_paths(plan, f.rel), made_paths(plan, f.rel, true)};
    return true;
}

bool open_stored_held(int store_fd, const char *store_root, const char *path, stored_file &f)
{
    std::string store;
    if (!path || !store_root || !absolute_path(path, f.path) || !absolute_path(store_root, store))
        return false;
    while (!store.empty() && store.back() == '/')
        store.pop_back();
    const char *rest = pkz_beneath_rest(store.c_str(), f.path.c_str());
    if (!rest) {
        errno = EINVAL;
        return false;
    }
    f.rel = rest;
    char name[NAME_MAX + 1];
    f.dir.reset(pkz_beneath_parent(store_fd, f.rel.c_str(), PKZ_BENEATH_NO_LINKS, name, sizeof name));
    if (f.dir.fd < 0)
        return false;
    f.at = {f.dir.fd, name, dir_of(f.path)};
    return true;
}

int open_target_dir(int dirfd, const std::string &target)
{
    std::string dir = target_dir(target);
    if (dir[0] != '/') {
        const std::string at = fd_path(dirfd);
        if (at.empty())
            return pkz_beneath_dir(dirfd, dir.c_str(), 0);
        dir = joined(at, dir);
    }
    Fd top(pkz_beneath_root("/"));
    return top.fd < 0 ? -1 : pkz_beneath_dir(top.fd, dir.c_str(), 0);
}

bool names_file(int link_dir, const std::string &target, const stored_at &f)
{
    if (target.empty() || f.dir < 0 || base_of(target) != f.name)
        return false;
    std::string dir = target_dir(target);
    if (dir[0] != '/') {
        const std::string at = fd_path(link_dir);
        if (at.empty())
            return false;
        dir = joined(at, dir);
    }
    dir = plain(dir);
    if (!f.dir_shown.empty() && f.dir_shown[0] == '/' && dir == plain(f.dir_shown))
        return true;
    for (const std::string &given : f.given_at)
        if (joined(dir, f.name) == given)
            return true;
    const std::string there = fd_path(f.dir);
    return !there.empty() && dir == there;
}

bool link_leads_to(int dirfd, const std::string &name, int to_dir, const std::string &to_name,
                   pkz_timeline_plan *plan)
{
    const std::string target = read_link_at(dirfd, name);
    if (target.empty() || base_of(target) != to_name || own_only(plan))
        return false;
    struct stat b;
    if (fstat(to_dir, &b) != 0)
        return false;
    // The target's directory may be another store's: looked at as the
    // plan's looks go.
    const auto from = std::make_shared<Fd>(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    int same = 0;
    std::string key = target_dir(target);
    if (key[0] != '/')
        key = joined(fd_path(dirfd), key);
    return from->fd >= 0 && bounded_look(plan, store_key(plain(key)),
                                         [from, target, b] {
                                             Fd dir(open_target_dir(from->fd, target));
                                             struct stat a;
                                             return dir.fd >= 0 && fstat(dir.fd, &a) == 0 && same_inode(a, b) ? 1 : 0;
                                         },
                                         same) &&
           same == 1;
}

bool leads_to_file(int dirfd, const std::string &name, const stored_at &f, pkz_timeline_plan *plan)
{
    return (plan && names_file(dirfd, read_link_at(dirfd, name), f)) || link_leads_to(dirfd, name, f.dir, f.name, plan);
}

bool own_link(int dirfd, const std::string &name, const stored_at &f, pkz_timeline_plan *plan)
{
    if (!f.made_at.empty()) {
        const std::string target = read_link_at(dirfd, name);
        for (const std::string &made : f.made_at)
            if (!target.empty() && plain(target) == made)
                return true;
    }
    return leads_to_file(dirfd, name, f, plan);
}

std::string read_link_at(int dirfd, const std::string &name)
{
    char buf[PKZ_TIMELINE_PATH_MAX];
    const ssize_t n = dirfd < 0 ? -1 : readlinkat(dirfd, name.c_str(), buf, sizeof buf);
    return n > 0 && (size_t)n < sizeof buf ? std::string(buf, (size_t)n) : std::string();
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

// Removes the late links of a stored file (or index) through its back link
// "<name>.late.timeline": its late entry, or the per-slot late links of the
// release before, which carry the same name in the slots from the first up
// to the file's own. 0 when done or when there is none, -1 as
// timeline_remove_link_at.
int remove_late_links_at(const root_at &root, const stored_at &f, const pkz_timeline_rule *rule)
{
    const std::string back = f.name + kLateBack;
    const std::string target = read_link_at(f.dir, back);
    if (target.empty())
        return 0;
    std::string rest;
    if (root.fd < 0)
        return remove_entry(f.dir, f.dir_shown, back, 0, rule, root.plan) ? 0 : -1;
    if (!rest_beneath(root, target, rest))
        return drop_back_link(f, back, EXDEV, rule, root.plan);
    std::string levels[5], name, why;
    const bool index = has_suffix(rest.c_str(), rest.size(), ".idx");
    char own[128];
    name = base_of(rest);
    const std::string bare = index ? name.substr(0, name.size() - 4) : name;
    // A late copy entry renamed by hand so that its identity does not parse
    // goes too where it leads to the file: no reader reads it.
    late_parts l;
    if (timeline_late_span(bare.c_str(), nullptr, nullptr, nullptr, 0) ||
        (parse_late_form(bare.c_str(), l) && l.copy && l.entry))
        return remove_late_entry_at(root, f, rest, rule);
    if (!slot_rest(rest, levels, name) || !timeline_late_name(bare.c_str(), own, sizeof own))
        return drop_back_link(f, back, EPERM, rule, root.plan); // names no late link of this file
    int err = 0;
    const int64_t from = slot_of_dir("/" + levels[0] + "/" + levels[1] + "/" + levels[2] + "/" + levels[3] + "/" +
                                     levels[4]);
    const int64_t own_epoch = timeline_name_epoch(own);
    for (int64_t t = from, n = 0; from >= 0 && t < own_epoch - own_epoch % kSlot && n < PKZ_TIMELINE_LATE_SLOTS;
         t += kSlot, n++) {
        std::string names[5];
        pkz_timeline_slot s;
        if (!slot_levels(t, names))
            continue;
        if (open_levels(root.fd, root.given, names, rule, s, &why) != 0) {
            if (errno == EACCES)
                tell_left(rule, joined(s.path, name), why);
            if (errno != ENOENT)
                err = errno;
            continue;
        }
        struct stat st;
        if (fstatat(s.fd[5], name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!own_link(s.fd[5], name, f, root.plan)) {
                close_slot(s);
                // The first may be gone already (its slot removed by hand):
                // the others still go; one that is there must be the file's.
                if (t != from)
                    continue;
                return drop_back_link(f, back, EPERM, rule, root.plan);
            }
            if (remove_entry(s.fd[5], s.path, name, 0, rule, root.plan))
                remove_empty_levels(s, rule, root.plan);
            else
                err = errno;
        }
        close_slot(s);
    }
    if (!remove_entry(f.dir, f.dir_shown, back, 0, rule, root.plan))
        return -1;
    errno = err;
    return err ? -1 : 0;
}

} // namespace timeline_detail

extern "C" {

int timeline_remove_link(const char *timeline_root, const char *store_root, const char *path)
{
    return remove_link_plan(nullptr, timeline_root, store_root, path);
}

int timeline_remove_late_links(const char *timeline_root, const char *store_root, const char *path)
{
    root_at root;
    stored_file f;
    if (!open_removal(nullptr, timeline_root, store_root, path, root, f))
        return errno == ENOENT ? 0 : -1;
    return remove_late_links_at(root, f.at, nullptr);
}

int timeline_remove_links(const char *timeline_root, const char *store_root, const char *file_path,
                          const char *index_root, const char *index_path, int with_index)
{
    return timeline_remove_links_plan(nullptr, timeline_root, store_root, file_path, index_root, index_path,
                                      with_index);
}

int timeline_remove_links_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                               const char *file_path, const char *index_root, const char *index_path, int with_index)
{
    // Read before either removal drops a back link.
    pair_names pair;
    if (with_index)
        pair_of(plan, timeline_root, store_root, file_path, index_root ? index_root : store_root, index_path, pair);
    int rc = remove_link_plan(plan, timeline_root, store_root, file_path);
    int saved = errno;
    if (with_index && remove_link_plan(plan, timeline_root, index_root ? index_root : store_root, index_path) != 0) {
        if (rc == 0 || saved != EXDEV)
            saved = errno;
        rc = -1;
    }
    if (with_index)
        remove_pair_rest(pair);
    errno = saved;
    return rc;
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

int timeline_remove_link_held(const char *timeline_root, int dirfd, const char *name, const char *dir_path,
                              const char *made_at)
{
    root_at root;
    if (!timeline_root || dirfd < 0 || !name || !*name || strchr(name, '/') || !dir_path || !made_at) {
        errno = EINVAL;
        return -1;
    }
    if (!open_root(timeline_root, root) && errno != ENOENT)
        return -1;
    stored_at f{dirfd, name, dir_path};
    f.made_at = {plain(made_at)};
    return remove_links_at(root, f, nullptr, "", nullptr);
}

int timeline_remove_link_at(int root_fd, const char *root_path, int dirfd, const char *name, const char *dir_path,
                            const pkz_timeline_slot *slot, const char *link_name, const pkz_timeline_rule *rule)
{
    root_at root;
    if (!name || strchr(name, '/') || (dirfd >= 0 && !dir_path) || (!slot && (dirfd < 0 || link_name)) ||
        (slot && (!link_name || strchr(link_name, '/'))) || !borrow_root(root_fd, root_path, root)) {
        errno = EINVAL;
        return -1;
    }
    const stored_at f{dirfd, name, dir_path ? dir_path : ""};
    return remove_links_at(root, f, slot, link_name ? link_name : "", rule);
}

} // extern "C"
