// Changes of a timeline's names (and of the back links beside stored
// files), each made in the directory it was judged in, and only while the
// name still holds what was judged there. A thread that must not wait on
// other stores (the recorder's writer) makes the changes another thread
// planned, whose looks into other stores wait a bounded time, one at a
// time, and never again at a store that gave no answer.
#include "pkz.h"
#include "timeline_internal.h"
#include "pkz_beneath.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <algorithm>
#include <unistd.h>
#include <vector>

using namespace timeline_detail;

// The looks of one pass into other stores. One thread, started at the
// first look, makes them one at a time; a look not answered within ms (or
// abandoned) goes on alone in it, and meanwhile every look is answered
// "no answer" at once; the store it asked is never asked again. The
// state is shared with that thread, which may outlive the handle.
struct looks_state {
    unsigned ms = 0;
    int (*abandon)(void *) = nullptr;
    void *ctx = nullptr;
    std::mutex lock;
    std::condition_variable cv;
    std::function<int()> job; // handed over, taken by the thread
    bool busy = false, quit = false;
    uint64_t handed = 0, answered = 0;
    int answer = 0;
    std::set<std::string> silent; // stores that gave no answer
};

struct pkz_timeline_looks {
    std::shared_ptr<looks_state> state = std::make_shared<looks_state>();
    std::thread thread;
};

struct pkz_timeline_plan {
    std::vector<name_change> changes;
    bool own_only = false;
    std::vector<std::string> made_roots, given_roots;
    std::string from; // the identity of the store this one was copied from
    pkz_timeline_looks *looks = nullptr;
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
        if (errno == EEXIST)
            return errno = EMLINK, false; // every name aside taken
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
        if (errno == EEXIST && tries >= kAsideTries)
            errno = EMLINK; // every name aside taken
        if (errno != EEXIST)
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

// The link aside at c.name goes back to c.to, only while nothing is there
// and only the link judged: one that is another by now goes aside again.
bool make_put_back(const name_change &c)
{
    if (renameat2(c.dir, c.name.c_str(), c.dir, c.to.c_str(), RENAME_NOREPLACE) != 0) {
        if (!no_exchange(errno))
            return errno = errno == EEXIST || errno == ENOENT ? EAGAIN : errno, false;
        // No such rename here: a second name for the link, which a name
        // taken refuses too, then the aside one removed.
        if (!holds(c, c.dir, c.name))
            return errno = EAGAIN, false;
        if (linkat(c.dir, c.name.c_str(), c.dir, c.to.c_str(), 0) != 0)
            return errno = errno == EEXIST ? EAGAIN : errno, false;
        unlinkat(c.dir, c.name.c_str(), 0);
        return true;
    }
    if (holds(c, c.dir, c.to))
        return true;
    renameat2(c.dir, c.to.c_str(), c.dir, c.name.c_str(), RENAME_NOREPLACE);
    errno = EAGAIN;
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
    case name_change::put_back:
        return make_put_back(c);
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

std::string store_key(const std::string &dir)
{
    // A numbered ring's directory stands for its store.
    const std::string name = base_of(dir);
    return !name.empty() && all_digits(name.c_str(), name.size()) ? dir_of(dir) : dir;
}

const std::string &copied_from(const pkz_timeline_plan *plan)
{
    static const std::string none;
    return plan ? plan->from : none;
}

void no_answer(pkz_timeline_plan *plan)
{
    if (plan)
        plan->unanswered = true;
}

bool bounded_look(pkz_timeline_plan *plan, const std::string &key, const std::function<int()> &look, int &answer)
{
    if (!plan || !plan->looks) {
        answer = look();
        return true;
    }
    if (plan->unanswered)
        return false; // the judgement is incomplete already: no more looks
    pkz_timeline_looks &l = *plan->looks;
    const std::shared_ptr<looks_state> st = l.state;
    std::unique_lock<std::mutex> guard(st->lock);
    if (st->busy || st->silent.count(key)) {
        plan->unanswered = true;
        return false;
    }
    if (!l.thread.joinable()) {
        try {
            l.thread = std::thread([st] {
                std::unique_lock<std::mutex> g(st->lock);
                for (;;) {
                    st->cv.wait(g, [&st] { return st->quit || st->job; });
                    if (!st->job)
                        return;
                    std::function<int()> job = std::move(st->job);
                    st->job = nullptr;
                    const uint64_t serial = st->handed;
                    g.unlock();
                    const int a = job();
                    job = nullptr; // what the look held is closed here
                    g.lock();
                    st->answer = a;
                    st->answered = serial;
                    st->busy = false;
                    st->cv.notify_all();
                }
            });
        } catch (const std::system_error &) {
            guard.unlock();
            answer = look();
            return true;
        }
    }
    st->job = look;
    st->busy = true;
    const uint64_t serial = ++st->handed;
    st->cv.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(st->ms);
    while (st->answered != serial && std::chrono::steady_clock::now() < until &&
           !(st->abandon && st->abandon(st->ctx)))
        st->cv.wait_for(guard, std::chrono::milliseconds(20));
    if (st->answered != serial) {
        if (!(st->abandon && st->abandon(st->ctx)))
            st->silent.insert(key);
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

std::vector<std::string> made_paths(const pkz_timeline_plan *plan, const std::string &rel, bool given)
{
    std::vector<std::string> out;
    for (const std::string &root : plan ? (given ? plan->given_roots : plan->made_roots) : std::vector<std::string>())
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

namespace {

int add_root(pkz_timeline_plan *plan, const char *root, std::vector<std::string> pkz_timeline_plan::*roots)
{
    std::string abs;
    if (!plan || !root || !absolute_path(root, abs)) {
        errno = EINVAL;
        return -1;
    }
    (plan->*roots).push_back(plain(abs));
    return 0;
}

} // namespace

int timeline_plan_made_at(pkz_timeline_plan *plan, const char *root)
{
    return add_root(plan, root, &pkz_timeline_plan::made_roots);
}

int timeline_plan_given_at(pkz_timeline_plan *plan, const char *root)
{
    return add_root(plan, root, &pkz_timeline_plan::given_roots);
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

pkz_timeline_looks *timeline_looks_new(unsigned ms, int (*abandon)(void *), void *ctx)
{
    auto *l = new (std::nothrow) pkz_timeline_looks();
    if (l) {
        l->state->ms = ms;
        l->state->abandon = abandon;
        l->state->ctx = ctx;
    }
    return l;
}

void timeline_looks_free(pkz_timeline_looks *looks)
{
    if (!looks)
        return;
    bool hung;
    {
        std::lock_guard<std::mutex> guard(looks->state->lock);
        looks->state->quit = true;
        hung = looks->state->busy;
        looks->state->cv.notify_all();
    }
    // A look still in a call that gives no answer ends alone once it
    // returns, closing what it holds; the rest is joined now.
    if (looks->thread.joinable()) {
        if (hung)
            looks->thread.detach();
        else
            looks->thread.join();
    }
    delete looks;
}

void timeline_plan_looks(pkz_timeline_plan *plan, pkz_timeline_looks *looks)
{
    if (plan)
        plan->looks = looks;
}

int timeline_plan_copied_from(pkz_timeline_plan *plan, const char *id)
{
    if (!plan || !id) {
        errno = EINVAL;
        return -1;
    }
    plan->from = id;
    return 0;
}

int timeline_plan_unanswered(const pkz_timeline_plan *plan)
{
    return plan && plan->unanswered ? 1 : 0;
}

int timeline_aside_name(const char *name, char *orig, size_t size)
{
    if (!name || name[0] != '.')
        return 0;
    std::string rest(name + 1);
    const size_t len = rest.size();
    if (has_suffix(rest.c_str(), len, ".gone"))
        rest.resize(len - 5);
    else if (has_suffix(rest.c_str(), len, ".moved"))
        rest.resize(len - 6);
    else
        return 0;
    for (int part = 0; part < 2; part++) { // the count, then the pid
        const size_t dot = rest.rfind('.');
        if (dot == std::string::npos || dot + 1 == rest.size() ||
            !all_digits(rest.c_str() + dot + 1, rest.size() - dot - 1))
            return 0;
        rest.resize(dot);
    }
    if (rest.empty())
        return 0;
    if (orig && size)
        snprintf(orig, size, "%s", rest.c_str());
    return strlen(name) >= NAME_MAX ? 2 : 1;
}

int timeline_put_back_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                           const char *file_path, const char *index_root, const char *index_path, int with_index,
                           char *put, size_t put_size)
{
    if (!timeline_root || !file_path || (with_index && !index_path)) {
        errno = EINVAL;
        return -1;
    }
    root_at root;
    if (!open_root(timeline_root, root))
        return errno == ENOENT ? 0 : -1;
    root.plan = plan;
    int count = 0;
    for (int i = 0; i < (with_index ? 2 : 1); i++) {
        stored_file f;
        if (!open_stored(i ? (index_root ? index_root : store_root) : store_root, i ? index_path : file_path, f,
                         plan)) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        // Only where the file's back link names a link beneath the root,
        // and nothing is at that name: the aside link goes back there.
        const std::string target = read_link_at(f.at.dir, f.at.name + ".timeline");
        std::string rest;
        char name[NAME_MAX + 1];
        if (target.empty() || !rest_beneath(root, target, rest))
            continue;
        Fd dir(pkz_beneath_parent(root.fd, rest.c_str(), PKZ_BENEATH_NO_LINKS, name, sizeof name));
        struct stat st;
        if (dir.fd < 0 || fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            continue;
        DIR *d = list_dir(dir.fd);
        if (!d)
            continue;
        std::vector<std::string> asides;
        char orig[NAME_MAX + 1];
        while (struct dirent *e = readdir(d))
            if (timeline_aside_name(e->d_name, orig, sizeof orig) == 1 && strcmp(orig, name) == 0)
                asides.push_back(e->d_name);
        closedir(d);
        std::sort(asides.begin(), asides.end());
        for (const std::string &aside : asides) {
            if (!own_link(dir.fd, aside, f.at, plan))
                continue;
            if (!commit(plan, change_of(dir.fd, aside, name_change::put_back, name)))
                return -1;
            count++;
            if (put && put_size)
                snprintf(put, put_size, "%s", plain(root.given + "/" + rest).c_str());
            break;
        }
    }
    return count;
}

int timeline_plan_apply(pkz_timeline_plan *plan)
{
    if (!plan) {
        errno = EINVAL;
        return -1;
    }
    // Links this plan created, undone where a later step fails: the links
    // of one call are made all or none, as when made at once.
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
        undo_steps(created, created.size());
        errno = err == EEXIST || err == ENOENT ? EAGAIN : err;
        rc = -1;
        break;
    }
    plan->changes.clear();
    return rc;
}

} // extern "C"
