// Changes of a timeline's names (and of the back links beside stored
// files), each made in the directory it was judged in, and only while the
// name still holds what was judged there. A thread that must not wait on
// other stores (the recorder's writer) makes the changes another thread
// planned, whose looks into other stores wait a bounded time.
#include "pkz.h"
#include "timeline_internal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace timeline_detail;

struct pkz_timeline_plan {
    std::vector<name_change> changes;
    struct question {
        std::string rest;
        dev_t dev;
        ino_t ino;
    };
    std::vector<question> questions;
    bool own_only = false;
    std::vector<std::string> made_roots;
    unsigned bound_ms = 0;
    int (*abandon)(void *) = nullptr;
    void *ctx = nullptr;
    bool unanswered = false;
    // The stores' directories as the caller holds them, and whether a
    // stored file's path led elsewhere.
    std::vector<std::pair<dev_t, ino_t>> stores;
    mutable bool stale = false;
    root_at root;
};

namespace {

// Whether at in dir holds what c was judged on: a link a change before it
// in its plan makes is known by its target alone.
bool holds(const name_change &c, int dir, const std::string &at)
{
    struct stat st;
    if (fstatat(dir, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return (c.ino == 0 || (st.st_dev == c.dev && st.st_ino == c.ino)) &&
           (c.was.empty() || read_link_at(dir, at) == c.was);
}

bool no_exchange(int err)
{
    return err == EINVAL || err == ENOSYS || err == ENOTSUP;
}

// Most names aside tried when one is taken (by a kill's leftover of a
// process that had the same pid, or by another process sharing the
// directory from another pid namespace).
constexpr int kAsideTries = 64;

// A name aside for a change of name: a dot name, which no reader takes for
// a link, never given twice by one process, so that it never holds what
// another change kept there (a link that could not be put back) nor what a
// kill left. kind ends it (".gone" or ".moved"); the name is cut where the
// whole would not fit (a late entry's name is long).
std::string aside_name(const std::string &name, const char *kind)
{
    static std::atomic<unsigned long> made{0};
    const std::string unique = "." + std::to_string(getpid()) + "." +
                               std::to_string(made.fetch_add(1, std::memory_order_relaxed)) + kind;
    return "." + name.substr(0, NAME_MAX - 1 - unique.size()) + unique;
}

bool make_remove(const name_change &c)
{
    if (!c.held)
        return true;
    std::string aside = aside_name(c.name, ".gone");
    int tries = 1;
    while (renameat2(c.dir, c.name.c_str(), c.dir, aside.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT)
            return true; // gone already
        if (errno == EEXIST && tries++ < kAsideTries) {
            aside = aside_name(c.name, ".gone");
            continue;
        }
        if (!no_exchange(errno))
            return false;
        // No such rename here: looked at in place.
        if (!holds(c, c.dir, c.name))
            return errno = EAGAIN, false;
        return unlinkat(c.dir, c.name.c_str(), 0) == 0 || errno == ENOENT;
    }
    if (holds(c, c.dir, aside))
        return unlinkat(c.dir, aside.c_str(), 0) == 0;
    // Not what was judged: put back (where the name was taken meanwhile, it
    // stays aside rather than be lost).
    renameat2(c.dir, aside.c_str(), c.dir, c.name.c_str(), RENAME_NOREPLACE);
    errno = EAGAIN;
    return false;
}

bool make_replace(const name_change &c)
{
    // The new link, made at a name aside of its own: whatever is found at
    // a name aside is left as it is.
    std::string tmp = aside_name(c.name, ".moved");
    for (int tries = 1; symlinkat(c.to.c_str(), c.dir, tmp.c_str()) != 0; tries++) {
        if (errno != EEXIST || tries >= kAsideTries)
            return false;
        tmp = aside_name(c.name, ".moved");
    }
    struct stat st;
    if (!c.held) {
        if (renameat2(c.dir, tmp.c_str(), c.dir, c.name.c_str(), RENAME_NOREPLACE) == 0 ||
            (no_exchange(errno) && fstatat(c.dir, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
             errno == ENOENT && renameat(c.dir, tmp.c_str(), c.dir, c.name.c_str()) == 0))
            return true;
        const int err = errno == EEXIST ? EAGAIN : errno;
        unlinkat(c.dir, tmp.c_str(), 0);
        errno = err;
        return false;
    }
    if (renameat2(c.dir, tmp.c_str(), c.dir, c.name.c_str(), RENAME_EXCHANGE) != 0) {
        int err = errno;
        // A file system without the exchange: looked at, then renamed over.
        if (no_exchange(err) && holds(c, c.dir, c.name)) {
            if (renameat(c.dir, tmp.c_str(), c.dir, c.name.c_str()) == 0)
                return true;
            err = errno;
        } else if (no_exchange(err)) {
            err = EAGAIN;
        }
        unlinkat(c.dir, tmp.c_str(), 0);
        errno = err;
        return false;
    }
    if (holds(c, c.dir, tmp)) {
        unlinkat(c.dir, tmp.c_str(), 0);
        return true;
    }
    // Only the new link goes: where the other cannot be put back, it stays
    // at the temporary name rather than be lost.
    if (renameat2(c.dir, tmp.c_str(), c.dir, c.name.c_str(), RENAME_EXCHANGE) == 0)
        unlinkat(c.dir, tmp.c_str(), 0);
    errno = EAGAIN;
    return false;
}

// Creates the link; an identical one there counts as made. created: made
// by this call, with its inode.
bool make_create(const name_change &c, ino_t *created)
{
    if (symlinkat(c.to.c_str(), c.dir, c.name.c_str()) == 0) {
        struct stat st;
        if (created)
            *created = fstatat(c.dir, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
        return true;
    }
    if (errno == EEXIST && read_link_at(c.dir, c.name) == c.to)
        return true;
    return false;
}

bool make(const name_change &c, ino_t *created = nullptr)
{
    switch (c.what) {
    case name_change::remove:
        return make_remove(c);
    case name_change::replace:
        return make_replace(c);
    case name_change::create:
        return make_create(c, created);
    case name_change::rmdir:
        // An emptied level only: one that holds anything, or is another
        // directory by now, stays (and so do the levels above it).
        return holds(c, c.dir, c.name) && unlinkat(c.dir, c.name.c_str(), AT_REMOVEDIR) == 0;
    }
    return false;
}

} // namespace

namespace timeline_detail {

name_change change_of(int dirfd, const std::string &name, name_change::what_t what, const std::string &to)
{
    name_change c{.what = what, .dir = dirfd, .name = name, .to = to};
    struct stat st;
    if (dirfd >= 0 && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        c.held = true;
        c.dev = st.st_dev;
        c.ino = st.st_ino;
        if (S_ISLNK(st.st_mode))
            c.was = read_link_at(dirfd, name);
    }
    return c;
}

bool commit(pkz_timeline_plan *plan, name_change c)
{
    if (c.dir < 0) {
        errno = EBADF;
        return false;
    }
    if (!plan)
        return make(c);
    c.owned.reset(fcntl(c.dir, F_DUPFD_CLOEXEC, 0));
    struct stat dir;
    if (c.owned.fd < 0 || fstat(c.owned.fd, &dir) != 0)
        return false;
    c.dir = c.owned.fd;
    // A name a change before it in the plan changes is judged as that
    // change leaves it: the plan is made as one, in order.
    for (auto k = plan->changes.rbegin(); k != plan->changes.rend(); ++k) {
        struct stat other;
        if (k->name != c.name || fstat(k->dir, &other) != 0 || !same_inode(dir, other))
            continue;
        c.held = k->what == name_change::replace || k->what == name_change::create;
        c.dev = 0;
        c.ino = 0;
        c.was = c.held ? k->to : std::string();
        break;
    }
    plan->changes.push_back(std::move(c));
    return true;
}

bool own_only(const pkz_timeline_plan *plan)
{
    return plan && plan->own_only;
}

void ask(pkz_timeline_plan *plan, int dirfd, const std::string &name)
{
    struct stat st;
    std::string rest;
    if (!plan || fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !rest_beneath(plan->root, joined(fd_path(dirfd), name), rest))
        return;
    for (const auto &q : plan->questions)
        if (q.rest == rest && q.ino == st.st_ino)
            return;
    plan->questions.push_back({rest, st.st_dev, st.st_ino});
}

bool bounded_look(pkz_timeline_plan *plan, const std::function<int()> &look, int &answer)
{
    if (!plan || !plan->bound_ms) {
        answer = look();
        return true;
    }
    if (plan->unanswered)
        return false; // the judgement is incomplete already: no more looks
    struct shared {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        int answer = 0;
    };
    auto st = std::make_shared<shared>();
    try {
        std::thread([st, look] {
            const int a = look();
            std::lock_guard<std::mutex> guard(st->lock);
            st->answer = a;
            st->done = true;
            st->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        answer = look();
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan->bound_ms);
    std::unique_lock<std::mutex> guard(st->lock);
    while (!st->done && std::chrono::steady_clock::now() < until &&
           !(plan->abandon && plan->abandon(plan->ctx)))
        st->done_cv.wait_for(guard, std::chrono::milliseconds(20));
    if (!st->done) {
        plan->unanswered = true;
        return false;
    }
    answer = st->answer;
    return true;
}

bool store_held(const pkz_timeline_plan *plan, int fd)
{
    struct stat st;
    if (!plan || plan->stores.empty())
        return true;
    if (fstat(fd, &st) == 0)
        for (const auto &held : plan->stores)
            if (held.first == st.st_dev && held.second == st.st_ino)
                return true;
    plan->stale = true;
    errno = ESTALE;
    return false;
}

std::vector<std::string> made_paths(const pkz_timeline_plan *plan, const std::string &rel)
{
    std::vector<std::string> out;
    for (const std::string &root : plan ? plan->made_roots : std::vector<std::string>())
        out.push_back(plain(root + "/" + rel));
    return out;
}

bool make_steps(std::vector<link_step> &steps, pkz_timeline_plan *plan)
{
    if (!plan) {
        for (size_t i = 0; i < steps.size(); i++) {
            if (!make_link(steps[i])) {
                const int saved = errno;
                undo_steps(steps, i);
                errno = saved;
                return false;
            }
        }
        return true;
    }
    for (const link_step &s : steps)
        if (!commit(plan, change_of(s.dir, s.name, name_change::create, s.target)))
            return false;
    return true;
}

} // namespace timeline_detail

namespace {

enum class note_verdict { keep, remove, unjudged };

// Whose the link name in the level held as level is, by the store it
// leads into (target), as that store says: looked at, never written. The
// store is the first directory up from the target's, within the levels of
// a store's layout, that holds an identity; reached and itself (its
// identity names its very directory), or nothing is said.
note_verdict judge_note(int root, int level, const std::string &name, const std::string &rest,
                        const std::string &target, const std::string &own_id, const std::string &from_id)
{
    const std::string bare = has_suffix(name.c_str(), name.size(), ".idx") ? name.substr(0, name.size() - 4) : name;
    const char *owner_back = timeline_late_name(bare.c_str(), nullptr, 0) ? kLateBack : ".timeline";
    Fd file_dir;
    std::string dir = dir_of(target);
    for (int up = 0; up < 3 && dir.size() > 1; up++, dir = dir_of(dir)) {
        Fd at(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (at.fd < 0 && errno == ENOENT)
            continue;
        if (at.fd < 0)
            return note_verdict::unjudged;
        struct stat st;
        if (fstatat(at.fd, PKZ_STORE_ID_FILE, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (up == 0)
                file_dir = std::move(at);
            continue;
        }
        pkz_store_identity id;
        if (pkz_store_identity_read(at.fd, &id) != 0 || fstat(at.fd, &st) != 0 || id.dev != uint64_t(st.st_dev) ||
            id.ino != uint64_t(st.st_ino))
            return note_verdict::unjudged;
        if (up == 0)
            file_dir = std::move(at);
        const int links_here = pkz_store_links_into(up == 0 ? file_dir.fd : at.fd, root);
        // Its file there naming this very link back: its own, as every
        // reader takes it.
        const std::string file = base_of(target);
        const bool there = file_dir.fd >= 0 && fstatat(file_dir.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there && file_dir.fd >= 0 && errno != ENOENT)
            return note_verdict::unjudged;
        if (there && link_leads_to(file_dir.fd, file + owner_back, level, name))
            return note_verdict::keep;
        // A store that links into several timelines keeps one back link, to
        // its link at this very place in the last.
        const std::string back = there ? read_link_at(file_dir.fd, file + owner_back) : std::string();
        if (links_here != 0 && back.size() > rest.size() &&
            back.compare(back.size() - rest.size() - 1, rest.size() + 1, "/" + rest) == 0)
            return note_verdict::keep;
        if (links_here == 0)
            return note_verdict::remove; // a copy of a link of a timeline it links into: no store's own here
        if (id.id != own_id && id.id != from_id)
            return note_verdict::keep;
        // The store the link was made for: its file gone, or naming another
        // link of its own, says the link is no longer its.
        if (!there)
            return note_verdict::remove;
        if (back.empty())
            return note_verdict::keep;
        Fd back_dir(open_target_dir(file_dir.fd, back));
        struct stat other;
        return back_dir.fd >= 0 && fstatat(back_dir.fd, base_of(back).c_str(), &other, 0) == 0 && same_inode(other, st)
                   ? note_verdict::remove
                   : note_verdict::keep;
    }
    return note_verdict::unjudged;
}

// Whether author may change the name in the level held as level: its own
// level, or one anyone may write (and, where the level is sticky, its own
// link there).
bool author_may(uid_t author, int level, const std::string &name)
{
    struct stat d, e;
    if (author == geteuid())
        return true;
    if (fstat(level, &d) != 0 || fstatat(level, name.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const bool writes = (d.st_uid == author && (d.st_mode & S_IWUSR)) || (d.st_mode & S_IWOTH);
    return writes && (!(d.st_mode & S_ISVTX) || e.st_uid == author || d.st_uid == author);
}

} // namespace

extern "C" {

pkz_timeline_plan *timeline_plan_new(const char *timeline_root, int flags)
{
    auto *plan = new (std::nothrow) pkz_timeline_plan();
    if (!plan)
        return nullptr;
    plan->own_only = (flags & PKZ_PLAN_OWN_ONLY) != 0;
    if (timeline_root && !open_root(timeline_root, plan->root) && errno != ENOENT) {
        delete plan;
        return nullptr;
    }
    return plan;
}

void timeline_plan_free(pkz_timeline_plan *plan)
{
    delete plan;
}

int timeline_plan_made_at(pkz_timeline_plan *plan, const char *root)
{
    std::string abs;
    if (!plan || !root || !absolute_path(root, abs)) {
        errno = EINVAL;
        return -1;
    }
    plan->made_roots.push_back(plain(abs));
    return 0;
}

int timeline_plan_hold_store(pkz_timeline_plan *plan, int fd)
{
    struct stat st;
    if (!plan || fd < 0 || fstat(fd, &st) != 0) {
        errno = EINVAL;
        return -1;
    }
    plan->stores.emplace_back(st.st_dev, st.st_ino);
    return 0;
}

int timeline_plan_stale(const pkz_timeline_plan *plan)
{
    return plan && plan->stale ? 1 : 0;
}

void timeline_plan_bound(pkz_timeline_plan *plan, unsigned ms, int (*abandon)(void *), void *ctx)
{
    if (!plan)
        return;
    plan->bound_ms = ms;
    plan->abandon = abandon;
    plan->ctx = ctx;
}

int timeline_plan_unanswered(const pkz_timeline_plan *plan)
{
    return plan && plan->unanswered ? 1 : 0;
}

int timeline_plan_apply(pkz_timeline_plan *plan)
{
    if (!plan) {
        errno = EINVAL;
        return -1;
    }
    // Links this plan created, undone where a later creation fails: the
    // links of one call are made all or none, as when made at once.
    std::vector<link_step> created;
    int rc = 0;
    bool levels = true;
    for (const name_change &c : plan->changes) {
        ino_t made = 0;
        // A level that stays is no failure: those above it stay too.
        if (c.what == name_change::rmdir) {
            levels = levels && make(c);
            continue;
        }
        levels = true;
        if (make(c, &made)) {
            if (made)
                created.push_back({c.to, c.dir, c.name, true, made});
            continue;
        }
        const int err = errno;
        if (c.what == name_change::create)
            undo_steps(created, created.size());
        errno = err == EEXIST || err == ENOENT ? EAGAIN : err;
        rc = -1;
        break;
    }
    plan->changes.clear();
    return rc;
}

size_t timeline_plan_questions(const pkz_timeline_plan *plan)
{
    return plan ? plan->questions.size() : 0;
}

const char *timeline_plan_question(const pkz_timeline_plan *plan, size_t k, dev_t *dev, ino_t *ino)
{
    if (!plan || k >= plan->questions.size())
        return nullptr;
    if (dev)
        *dev = plan->questions[k].dev;
    if (ino)
        *ino = plan->questions[k].ino;
    return plan->questions[k].rest.c_str();
}

int timeline_plan_note(pkz_timeline_plan *plan, const char *rest, const char *own_id, const char *from_id,
                       uid_t author)
{
    if (!plan || !rest || !own_id || !from_id) {
        errno = EINVAL;
        return -1;
    }
    char name[NAME_MAX + 1];
    if (plan->root.fd < 0)
        return PKZ_NOTE_DONE;
    Fd level(pkz_beneath_parent(plan->root.fd, rest, PKZ_BENEATH_NO_LINKS, name, sizeof name));
    // A level that is not there, or is no directory of the timeline's (a
    // link, a way out of it), holds no link the note may name.
    if (level.fd < 0)
        return errno == ENOENT || errno == EXDEV || errno == EINVAL || errno == ELOOP || errno == ENOTDIR
                   ? PKZ_NOTE_DONE
                   : PKZ_NOTE_UNJUDGED;
    name_change c = change_of(level.fd, name, name_change::remove);
    if (!c.held || c.was.empty())
        return PKZ_NOTE_DONE; // no link there: nothing noted stands
    if (c.was[0] != '/' || !author_may(author, level.fd, name))
        return PKZ_NOTE_DONE; // no link the recorder made, or not the noting user's to change
    auto root = std::make_shared<Fd>(fcntl(plan->root.fd, F_DUPFD_CLOEXEC, 0));
    auto held = std::make_shared<Fd>(fcntl(level.fd, F_DUPFD_CLOEXEC, 0));
    if (root->fd < 0 || held->fd < 0)
        return PKZ_NOTE_UNJUDGED;
    const std::string at(name), plain_rest = plain(std::string("/") + rest).substr(1), target = c.was,
                                own(own_id), from(from_id);
    int verdict = 0;
    if (!bounded_look(plan, [root, held, at, plain_rest, target, own, from] {
            return int(judge_note(root->fd, held->fd, at, plain_rest, target, own, from));
        }, verdict))
        return PKZ_NOTE_UNJUDGED;
    if (note_verdict(verdict) == note_verdict::keep)
        return PKZ_NOTE_DONE;
    if (note_verdict(verdict) == note_verdict::unjudged)
        return PKZ_NOTE_UNJUDGED;
    // Removed only while the name still holds the link judged, in the level
    // judged.
    return commit(nullptr, std::move(c)) ? PKZ_NOTE_REMOVED : PKZ_NOTE_UNJUDGED;
}

} // extern "C"
