// Whether a stored file is linked as its store's own record says, and the
// take-over of links into a former place of that store (renamed since):
// a link belongs to the file whose back link names it, and the store
// changes it only where it leads to that file or to the file's path below
// a place the store was at, as its record names it. A link into another
// place is that place's: never taken over, removed or replaced. Only the
// store this one was copied from is asked about it (is its file there the
// same recording?), reached through the link's own target and identified
// by that directory itself; no answer changes nothing. Every name is
// reached beneath the timeline root and the store root.
#include "pkz.h"
#include "timeline_internal.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace timeline_detail;

namespace {

// Most links of other files one name may have been moved past (the same
// microsecond recorded twice), as the recorder tries when linking.
constexpr int kNameTries = 1000;

// What a link of the timeline is to the stored file being adopted.
enum class found {
    missing,   // nothing at its name
    own,       // leads to the file
    former,    // leads to the file's path below a former place of its store
    same,      // leads into the store copied from, to the same recording
    other,     // anything else: another file's link, another place's, no link
    unanswered // leads into another place that gave no answer
};

struct adoption {
    root_at root;
    stored_file f;
    struct stat id {};
    std::string store_root; // as given ("" for none)
};

// Whether uid may change the name in the level held as level: root, the
// recorder's own user, or one who may write the level (and, where it is
// sticky, owns it or the name).
bool may_change(uid_t uid, int level, const std::string &name)
{
    struct stat d, e;
    if (uid == 0 || uid == geteuid())
        return true;
    if (fstat(level, &d) != 0 || fstatat(level, name.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const bool writes = (d.st_uid == uid && (d.st_mode & S_IWUSR)) || (d.st_mode & S_IWOTH);
    return writes && (!(d.st_mode & S_ISVTX) || e.st_uid == uid || d.st_uid == uid);
}

// What the link name in level, leading to target, is to the file (its
// directory held as file_dir) as the place it leads into says: the file
// itself (own); else, where target is the file's name rel below a store,
// what the store the file's store was copied from (from) says: that store
// is reached through the link's own target and up the levels of rel, and
// is it only where its identity names that very directory (its device and
// inode) and is from, and the directory and its identity belong to a user
// who may change the link's level. Its file there the same recording:
// same; another, or none: other. Anything else: unanswered. Only read.
found whose(int level, const std::string &name, const std::string &target, const std::string &rel,
            int file_dir, const std::string &file_name, const std::string &from)
{
    Fd there(open_target_dir(level, target));
    const std::string at = base_of(target);
    struct stat f, mine;
    const bool is_there = there.fd >= 0 && fstatat(there.fd, at.c_str(), &f, AT_SYMLINK_NOFOLLOW) == 0;
    if (is_there && fstatat(file_dir, file_name.c_str(), &mine, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(f, mine))
        return found::own;
    const std::string tail = "/" + rel;
    if (target.size() <= tail.size() || target.compare(target.size() - tail.size(), tail.size(), tail) != 0)
        return found::other;
    if (there.fd < 0 || from.empty() || (!is_there && errno != ENOENT))
        return found::unanswered;
    Fd store(fcntl(there.fd, F_DUPFD_CLOEXEC, 0));
    for (size_t k = rel.find('/'); store.fd >= 0 && k != std::string::npos; k = rel.find('/', k + 1))
        store.reset(openat(store.fd, "..", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    pkz_store_identity id;
    if (store.fd < 0 || fstat(store.fd, &st) != 0 || pkz_store_identity_read_owned(store.fd, st.st_uid, &id) != 0 ||
        id.dev != uint64_t(st.st_dev) || id.ino != uint64_t(st.st_ino) || from != id.id ||
        !may_change(st.st_uid, level, name))
        return found::unanswered;
    if (!is_there)
        return found::other; // that store holds no such file
    Fd fa(open_regular(there.fd, at.c_str()));
    Fd fb(open_regular(file_dir, file_name.c_str()));
    if (fa.fd < 0 || fb.fd < 0)
        return S_ISREG(f.st_mode) ? found::unanswered : found::other;
    const bool index = has_suffix(at.c_str(), at.size(), ".idx");
    return same_recording_fds(fa.fd, fb.fd, index) ? found::same : found::other;
}

// The adoption a look of its own holds, which may outlive the caller's:
// its descriptors duplicated, no plan.
std::shared_ptr<adoption> held_copy(const adoption &a)
{
    auto c = std::make_shared<adoption>();
    c->root.owned.reset(fcntl(a.root.fd, F_DUPFD_CLOEXEC, 0));
    c->root.fd = c->root.owned.fd;
    c->root.given = a.root.given;
    c->root.real = a.root.real;
    c->f.dir.reset(fcntl(a.f.at.dir, F_DUPFD_CLOEXEC, 0));
    c->f.at = {c->f.dir.fd, a.f.at.name, a.f.at.dir_shown};
    c->f.path = a.f.path;
    c->f.rel = a.f.rel;
    c->id = a.id;
    c->store_root = a.store_root;
    return c->root.fd >= 0 && c->f.dir.fd >= 0 ? c : nullptr;
}

// A link of the timeline as it was judged: its level held, and what its
// name held then (was: its target, "" for no link). It is changed through
// that very descriptor, and only while the name still holds it, so that a
// level renamed and replaced after the judgement is never the one changed.
// The descriptor is shared with looks of their own, which may outlive it.
struct held_link {
    std::shared_ptr<Fd> dir; // null where the level was not reached (err)
    int err = 0;             // why the level was not reached, or the name not seen
    std::string name;
    bool there = false;
    struct stat st {};
    std::string was;
};

held_link hold_link(const root_at &root, const std::string &rest)
{
    held_link h;
    char name[NAME_MAX + 1];
    Fd dir(pkz_beneath_parent(root.fd, rest.c_str(), PKZ_BENEATH_NO_LINKS, name, sizeof name));
    if (dir.fd < 0) {
        h.err = errno;
        return h;
    }
    h.name = name;
    h.there = fstatat(dir.fd, name, &h.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!h.there)
        h.err = errno;
    else if (S_ISLNK(h.st.st_mode))
        h.was = read_link_at(dir.fd, name);
    h.dir = std::make_shared<Fd>(std::move(dir));
    return h;
}

// The change of the link judged (its inode and target) at name in dirfd:
// made to lead to target, or removed (target empty).
name_change judged_change(int dirfd, const std::string &name, const struct stat &judged, const std::string &was,
                          const std::string &target)
{
    return {.what = target.empty() ? name_change::remove : name_change::replace, .dir = dirfd, .name = name,
            .held = true, .dev = judged.st_dev, .ino = judged.st_ino, .was = was, .to = target};
}

// The held link made to lead to target, or removed (target empty), only
// while its name holds what was judged. Where no link was judged, there is
// nothing to remove and none to replace.
bool change_held(const root_at &root, const held_link &h, const std::string &target)
{
    if (!h.dir)
        return target.empty() && h.err == ENOENT;
    if (h.was.empty())
        return target.empty();
    return commit(root.plan, judged_change(h.dir->fd, h.name, h.st, h.was, target));
}

// What the link at rest beneath the root is to the file. A link into
// another place is looked at as the plan's looks go, or (a plan that
// looks at nothing outside, a claim's) not at all.
found judge(const adoption &a, const held_link &h)
{
    if (!h.dir || !h.there)
        return h.err == ENOENT ? found::missing : found::other;
    if (!S_ISLNK(h.st.st_mode))
        return found::other;
    const int dir = h.dir->fd;
    const std::string &target = h.was;
    if (target.empty())
        return found::other;
    std::string where = target;
    if (where[0] != '/') {
        const std::string at = fd_path(dir);
        if (at.empty())
            return found::other;
        where = joined(at, where);
    }
    if (names_file(dir, target, a.f.at))
        return found::own;
    for (const std::string &made : a.f.at.made_at)
        if (plain(where) == made)
            return found::former;
    if (own_only(a.root.plan))
        return found::other;
    const std::shared_ptr<adoption> held = held_copy(a);
    const std::shared_ptr<Fd> link_dir = h.dir;
    const std::string name = h.name, rel = a.f.rel, from = copied_from(a.root.plan);
    int what = int(found::unanswered);
    const std::string tail = "/" + rel;
    const std::string key = store_key(where.size() > tail.size() && where.compare(where.size() - tail.size(),
                                                                                    tail.size(), tail) == 0
                                          ? where.substr(0, where.size() - tail.size())
                                          : dir_of(where));
    if (!held || link_dir->fd < 0 ||
        !bounded_look(a.root.plan, key,
                      [held, link_dir, name, where, rel, from] {
                          return int(whose(link_dir->fd, name, where, rel, held->f.at.dir, held->f.at.name, from));
                      },
                      what)) {
        no_answer(a.root.plan);
        return found::unanswered;
    }
    if (found(what) == found::unanswered)
        no_answer(a.root.plan);
    return found(what);
}

// The rests below a timeline root of the links a late back link's target
// names, whatever root it was made under: a late entry at the level its
// times give it, or per-slot late links from the slot it names up to the
// one before the file's own. False when it names nothing of the kind.
bool late_rests(const std::string &target, std::vector<std::string> &rests)
{
    std::vector<std::string> names;
    push_names(names, target);
    std::reverse(names.begin(), names.end());
    if (names.empty())
        return false;
    const std::string name = names.back();
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    const std::string bare = index ? name.substr(0, name.size() - 4) : name;
    uint64_t least_us, first_us;
    std::string tail, levels[5];
    if (timeline_late_span(bare.c_str(), &least_us, &first_us, nullptr, 0)) {
        const int depth = late_entry_level(int64_t(least_us / 1000000), int64_t(first_us / 1000000), tail);
        if (depth < 0 || names.size() < size_t(depth) + 1)
            return false;
        const std::string rest = (depth ? tail.substr(1) + "/" : std::string()) + name;
        // The levels the target names must be those its times give.
        std::string given;
        for (size_t k = names.size() - 1 - size_t(depth); k + 1 < names.size(); k++)
            given += names[k] + "/";
        if (given + name != rest)
            return false;
        rests.push_back(rest);
        return true;
    }
    char own[128];
    if (names.size() < 6 || !timeline_late_name(bare.c_str(), own, sizeof own))
        return false;
    std::string rest;
    for (size_t k = names.size() - 6; k < names.size(); k++)
        rest += (rest.empty() ? "" : "/") + names[k];
    std::string slot_name;
    if (!slot_rest(rest, levels, slot_name))
        return false;
    rests.push_back(rest);
    const int64_t from = slot_of_dir("/" + levels[0] + "/" + levels[1] + "/" + levels[2] + "/" + levels[3] + "/" +
                                     levels[4]);
    const int64_t own_epoch = timeline_name_epoch(own);
    if (from < 0)
        return false;
    for (int64_t t = from + kSlot, n = 1; t < own_epoch - own_epoch % kSlot && n < PKZ_TIMELINE_LATE_SLOTS;
         t += kSlot, n++) {
        char slot[PKZ_TIMELINE_PATH_MAX];
        if (timeline_slot_dir(slot, sizeof slot, "", t) == 0)
            rests.push_back(std::string(slot + 1) + "/" + name);
    }
    return true;
}

// The rest of an own back link's target below whatever root it was made
// under: its last six names, when they are a slot link's (a name of a copy
// entry's form that does not parse is none).
bool own_rest(const std::string &target, std::string &rest)
{
    std::vector<std::string> names;
    push_names(names, target);
    if (names.size() < 6)
        return false;
    rest.clear();
    for (size_t k = 6; k-- > 0;)
        rest += names[k] + (k ? "/" : "");
    std::string levels[5], name;
    return slot_rest(rest, levels, name) && !timeline_copy_unreadable(name.c_str());
}

// The file's links judged: its own link first, then its late entry or late
// links (the first being the one its late back link leads to).
struct judged {
    std::string own;
    std::vector<std::string> late;
    std::vector<found> what; // own, then late
    // Each link as it was judged, in the level it was judged in.
    std::vector<held_link> held;
};

void judge_all(const adoption &a, judged &j)
{
    j.what.clear();
    j.held.clear();
    j.held.push_back(hold_link(a.root, j.own));
    j.what.push_back(judge(a, j.held[0]));
    for (const std::string &l : j.late) {
        j.held.push_back(hold_link(a.root, l));
        j.what.push_back(judge(a, j.held.back()));
    }
}

bool unanswered(const judged &j)
{
    return std::find(j.what.begin(), j.what.end(), found::unanswered) != j.what.end();
}

// The judged link k of j made to lead to target, or removed (target
// empty), only while its name holds what was judged.
bool change_judged(const root_at &root, const judged &j, size_t k, const std::string &target)
{
    return change_held(root, j.held[k], target);
}

// Whether every judged link is the file's: the own link and the first
// late link lead to it or to its path below a former place of its store,
// a later per-slot late link may be gone (its slot removed by hand).
bool adoptable(const judged &j)
{
    for (size_t i = 0; i < j.what.size(); i++) {
        const found w = j.what[i];
        if (w != found::former && w != found::own && !(w == found::missing && i > 1))
            return false;
    }
    return true;
}

// Takes the judged links over: each into a former place made to lead to
// the file, then the back links to them, the own one last, so that an own
// back link that leads into the root leads to links of the file's own.
int take_over(adoption &a, const judged &j)
{
    bool former = false;
    for (size_t i = 0; i < j.what.size(); i++) {
        if (j.what[i] != found::former)
            continue;
        former = true;
        if (!change_judged(a.root, j, i, a.f.path))
            return -1;
    }
    const std::string base = a.root.given + "/";
    if ((!j.late.empty() && !replace_link_at(a.f.at.dir, a.f.at.name + kLateBack, base + j.late[0], a.root.plan)) ||
        !replace_link_at(a.f.at.dir, a.f.at.name + ".timeline", base + j.own, a.root.plan))
        return -1;
    return former ? PKZ_ADOPT_TAKEN : PKZ_ADOPT_REPOINTED;
}

// Nothing to take over whole: the file is linked anew. Its own links go
// (those that lead to it or to its former places); back links that lead
// out of the root go without being followed, the others the usual way,
// which removes only what leads to the file. A link into another place
// stays.
int unlink_all(adoption &a, const judged *j, int result)
{
    int rc = 0;
    for (size_t i = 0; j && i < j->what.size(); i++) {
        if ((j->what[i] == found::former || j->what[i] == found::own) && !change_judged(a.root, *j, i, ""))
            rc = -1;
    }
    for (const std::string &back : {a.f.at.name + ".timeline", a.f.at.name + kLateBack}) {
        const std::string target = read_link_at(a.f.at.dir, back);
        std::string rest;
        if (!target.empty() && !rest_beneath(a.root, target, rest) &&
            !remove_link_at(a.f.at.dir, back.c_str(), a.root.plan))
            rc = -1;
    }
    if (rc == 0 && remove_links_at(a.root, a.f.at, nullptr, "", nullptr) != 0 && errno != EPERM && errno != EXDEV)
        rc = -1;
    return rc == 0 ? result : -1;
}

// Lists the level (its rest below the root) for the names of one side, an
// index's or a data file's: each is passed to take with ".idx" cut off,
// beside the name as listed, until take returns false.
template <class Take>
void each_of_side(const root_at &root, const std::string &level, bool index, Take take)
{
    Fd dir(pkz_beneath_dir(root.fd, level.c_str(), PKZ_BENEATH_NO_LINKS));
    DIR *d = list_dir(dir.fd);
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string bare = e->d_name;
        if (index != has_suffix(bare.c_str(), bare.size(), ".idx"))
            continue;
        if (index)
            bare.resize(bare.size() - 4);
        if (!take(bare, e->d_name))
            break;
    }
    closedir(d);
}

// The copy entries beside the link own (its rest below the root) that lead
// to the file: they go with it (a claim, whose file goes); any other
// entry is another store's and stays.
void drop_own_entries(const adoption &a, const std::string &own)
{
    const size_t slash = own.rfind('/');
    if (slash == std::string::npos)
        return;
    const std::string level = own.substr(0, slash), name = own.substr(slash + 1);
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    std::vector<std::string> entries;
    each_of_side(a.root, level, index, [&](const std::string &bare, const char *listed) {
        char of[128];
        if (timeline_copy_name(bare.c_str(), of, sizeof of) && std::string(of) + (index ? ".idx" : "") == name)
            entries.push_back(level + "/" + listed);
        return true;
    });
    for (const std::string &entry : entries) {
        const held_link h = hold_link(a.root, entry);
        if (h.dir && !h.was.empty() && own_link(h.dir->fd, h.name, a.f.at, a.root.plan))
            change_held(a.root, h, "");
    }
}

bool open_adoption(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root, const char *path,
                   adoption &a)
{
    if (!timeline_root || !path) {
        errno = EINVAL;
        return false;
    }
    if (!open_root(timeline_root, a.root) || !open_stored(store_root, path, a.f, plan))
        return false;
    a.root.plan = plan;
    a.store_root = store_root ? store_root : "";
    if (fstatat(a.f.at.dir, a.f.at.name.c_str(), &a.id, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISREG(a.id.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return fits(a.f.path + kLateBack);
}

// The rest of the link a PKZ_ADOPT_SAME answer found, for the caller: where
// it is another copy's entry, the link that entry stands beside.
int said_same(const std::string &rest, char *same, size_t same_size)
{
    std::string at = rest;
    const std::string name = base_of(rest);
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    char own[128];
    if (timeline_copy_name((index ? name.substr(0, name.size() - 4) : name).c_str(), own, sizeof own))
        at = rest.substr(0, rest.size() - name.size()) + own + (index ? ".idx" : "");
    if (same && same_size && snprintf(same, same_size, "%s", at.c_str()) >= int(same_size))
        same[0] = '\0';
    return PKZ_ADOPT_SAME;
}

} // namespace

extern "C" int timeline_adopt_links(const char *timeline_root, const char *store_root, const char *path)
{
    return timeline_adopt_links_plan(nullptr, timeline_root, store_root, path, nullptr, 0);
}

extern "C" int timeline_adopt_links_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                                         const char *path, char *same, size_t same_size)
{
    adoption a;
    if (!open_adoption(plan, timeline_root, store_root, path, a))
        return a.root.fd < 0 && errno == ENOENT ? PKZ_ADOPT_UNLINKED : -1; // no timeline yet: nothing in it
    const std::string own_target = read_link_at(a.f.at.dir, a.f.at.name + ".timeline");
    const std::string late_target = read_link_at(a.f.at.dir, a.f.at.name + kLateBack);
    judged j;
    if (own_target.empty())
        return unlink_all(a, nullptr, PKZ_ADOPT_UNLINKED);
    if (!own_rest(own_target, j.own) || (!late_target.empty() && !late_rests(late_target, j.late)))
        return unlink_all(a, nullptr, PKZ_ADOPT_ASTRAY);
    judge_all(a, j);
    if (unanswered(j))
        return PKZ_ADOPT_UNANSWERED;
    // Its own when the back link leads beneath the root to a link that
    // leads to it (its late links are checked on their own).
    std::string rest;
    if (j.what[0] == found::own && rest_beneath(a.root, own_target, rest) && rest == j.own)
        return PKZ_ADOPT_OWN;
    if (j.what[0] == found::same)
        return said_same(j.own, same, same_size);
    if (own_only(a.root.plan))
        drop_own_entries(a, j.own);
    if (adoptable(j))
        return take_over(a, j);
    // Where its own link was not found, its late links are left to
    // timeline_adopt_named, which looks for them by name.
    const bool found_own = j.what[0] == found::former || j.what[0] == found::own;
    return unlink_all(a, found_own ? &j : nullptr,
                      j.what[0] == found::missing ? PKZ_ADOPT_UNLINKED : PKZ_ADOPT_ASTRAY);
}

namespace timeline_detail {

// The spans an entry's name states were read from its file: the level is
// listed for it.
std::string late_entry_at(const root_at &root, const std::string levels[5], int depth, struct timeval first,
                          const struct timeval *least, const std::string &own)
{
    std::string level;
    for (int k = 0; k < depth; k++)
        level += (k ? "/" : "") + levels[k];
    const bool index = has_suffix(own.c_str(), own.size(), ".idx");
    const uint64_t first_us = uint64_t(first.tv_sec) * 1000000 + uint64_t(first.tv_usec);
    const uint64_t least_us = least ? uint64_t(least->tv_sec) * 1000000 + uint64_t(least->tv_usec) : 0;
    std::string found;
    each_of_side(root, level, index, [&](const std::string &bare, const char *listed) {
        char named[128];
        uint64_t l, f;
        std::string tail;
        if (timeline_late_span(bare.c_str(), &l, &f, named, sizeof named) && f == first_us &&
            (least ? l == least_us : late_entry_level(int64_t(l / 1000000), first.tv_sec, tail) == depth) &&
            (index ? std::string(named) + ".idx" : std::string(named)) == own)
            found = (level.empty() ? std::string() : level + "/") + listed;
        return found.empty();
    });
    return found;
}

} // namespace timeline_detail

extern "C" int timeline_adopt_named(const char *timeline_root, const char *store_root, const char *path,
                                    struct timeval first, struct timeval least)
{
    return timeline_adopt_named_plan(nullptr, timeline_root, store_root, path, first, least, nullptr, 0);
}

extern "C" int timeline_adopt_named_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                                         const char *path, struct timeval first, struct timeval least, char *same,
                                         size_t same_size)
{
    adoption a;
    if (first.tv_sec < 0 || first.tv_usec < 0 || first.tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    if (!open_adoption(plan, timeline_root, store_root, path, a))
        return a.root.fd < 0 && errno == ENOENT ? PKZ_ADOPT_UNLINKED : -1;
    const std::string &name = a.f.at.name;
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    const std::string bare = index ? name.substr(0, name.size() - 4) : name;
    const char *ext = has_suffix(bare.c_str(), bare.size(), ".pkz") ? ".pkz" : ".pcap";
    const char *idx = index ? ".idx" : "";
    struct timeval at = first;
    for (int k = 0; k < kNameTries; k++) {
        std::string levels[5];
        if (!slot_levels(at.tv_sec, levels))
            return PKZ_ADOPT_UNLINKED;
        char link[64];
        snprintf(link, sizeof link, "%u.%06u%s%s", (unsigned)at.tv_sec, (unsigned)at.tv_usec, ext, idx);
        judged j;
        j.own = levels[0] + "/" + levels[1] + "/" + levels[2] + "/" + levels[3] + "/" + levels[4] + "/" + link;
        // Its late entry, made with the same times; without a least time,
        // whichever level above the own slot holds one of its name (a few
        // small directories: an entry lies where its spans meet the own slot).
        const int64_t own_slot = at.tv_sec - at.tv_sec % kSlot;
        std::string tail;
        const bool known = least.tv_sec >= 0;
        int deepest = 4, depth = 0;
        if (known)
            deepest = depth = least.tv_sec < own_slot ? late_entry_level(least.tv_sec, at.tv_sec, tail) : -1;
        for (int d = deepest; d >= depth && d >= 0 && j.late.empty(); d--) {
            const std::string entry = late_entry_at(a.root, levels, d, at, known ? &least : nullptr, link);
            if (!entry.empty())
                j.late.push_back(entry);
        }
        judge_all(a, j);
        if (unanswered(j))
            return PKZ_ADOPT_UNANSWERED;
        if (own_only(a.root.plan))
            drop_own_entries(a, j.own);
        if (j.what[0] == found::same)
            return said_same(j.own, same, same_size);
        if (j.what[0] == found::other) {
            // Another file's link at this name, or another place's: the
            // file was linked past it.
            if (++at.tv_usec >= 1000000) {
                at.tv_usec = 0;
                at.tv_sec++;
            }
            continue;
        }
        if (j.what[0] == found::former && adoptable(j))
            return take_over(a, j);
        // Nothing at its name, or not whole: what is its own goes (its own
        // link without back link, as a kill between the two leaves it, is
        // made again whole by linking it anew).
        return unlink_all(a, &j, PKZ_ADOPT_UNLINKED);
    }
    return PKZ_ADOPT_UNLINKED;
}

namespace {

struct moved_store {
    root_at root;
    std::vector<std::string> old_roots; // plain
    std::string new_root;
    unsigned taken = 0, failed = 0;
};

// Takes over the links the back links in dir (at prefix below the store)
// name, where they lead to the file's name below an old root.
void take_over_in(moved_store &m, int dir, const std::string &prefix, int depth)
{
    DIR *d = list_dir(dir);
    if (!d) {
        m.failed++;
        return;
    }
    std::vector<std::string> subdirs;
    for (struct dirent *e; (e = readdir(d));) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        const bool late = has_suffix(n.c_str(), n.size(), kLateBack);
        if (!late && !has_suffix(n.c_str(), n.size(), ".timeline")) {
            if (depth == 0 && n[0] != '.' && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN))
                subdirs.push_back(n);
            continue;
        }
        const std::string file = n.substr(0, n.size() - strlen(late ? kLateBack : ".timeline"));
        std::string rest;
        if (file.empty() || !rest_beneath(m.root, read_link_at(dirfd(d), n), rest))
            continue; // names nothing of this timeline: not followed
        char name[NAME_MAX + 1];
        Fd at(pkz_beneath_parent(m.root.fd, rest.c_str(), PKZ_BENEATH_NO_LINKS, name, sizeof name));
        struct stat st;
        if (at.fd < 0 || fstatat(at.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            // Nothing to take at the name its back link gives (a level
            // renamed meanwhile, the link replaced): one that could not be
            // taken over while the file is still there beside its back
            // link; a removal under way takes the file too.
            struct stat there;
            if (fstatat(dirfd(d), file.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode) &&
                !read_link_at(dirfd(d), n).empty())
                m.failed++;
            continue;
        }
        const std::string target = read_link_at(at.fd, name), rel = prefix + file;
        if (target.empty() || target[0] != '/')
            continue;
        const std::string was = plain(target);
        bool ours = false;
        for (const std::string &old : m.old_roots)
            ours = ours || was == plain(old + "/" + rel);
        if (!ours)
            continue;
        if (commit(nullptr, judged_change(at.fd, name, st, target, m.new_root + "/" + rel)))
            m.taken++;
        else if (errno != ENOENT)
            m.failed++;
    }
    closedir(d);
    for (const std::string &sub : subdirs) {
        Fd inner(openat(dir, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.fd >= 0)
            take_over_in(m, inner.fd, prefix + sub + "/", depth + 1);
    }
}

} // namespace

extern "C" int timeline_take_over_moved(const char *timeline_root, int store_fd, const char *const *old_roots,
                                        int old_count, const char *new_root, unsigned *failed)
{
    moved_store m;
    if (!timeline_root || store_fd < 0 || !old_roots || old_count <= 0 || !new_root || new_root[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    if (!open_root(timeline_root, m.root))
        return errno == ENOENT ? 0 : -1;
    for (int k = 0; k < old_count; k++) {
        std::string old;
        if (old_roots[k] && absolute_path(old_roots[k], old))
            m.old_roots.push_back(old);
    }
    m.new_root = plain(new_root);
    if (m.new_root == "/")
        m.new_root.clear();
    take_over_in(m, store_fd, "", 0);
    if (failed)
        *failed = m.failed;
    return int(m.taken);
}
