// pkzmanage: data retention over a timeline. Lists, or with -d deletes, every
// stored file whose first packet lies in [begin, end), with its index, their
// back links and timeline links, and the slot directories that empty.
//
// It runs as root over trees other users may write to, so a timeline link
// speaks for its owner: it is only followed to a regular stored file whose
// back link names this very link, and every name goes only where the kernel
// would let the link's owner remove it itself, through a directory held open
// since it was judged, so a path swapped meanwhile cannot redirect it.
#include "pkz.h"
#include "toolcommon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define LOG(level, ...) trace_log(level, "pkzmanage", __LINE__, __VA_ARGS__)

namespace {

constexpr int64_t kSlot = PKZ_TIMELINE_SLOT_SECONDS;
constexpr int kExitConfig = 255;
constexpr int kExitFailure = 1;

volatile sig_atomic_t g_signal = 0;

void on_signal(int sig)
{
    g_signal = sig;
}

void stop_if_signalled()
{
    if (g_signal) {
        LOG(2, "Caught termination signal %d. Waiting termination..", (int)g_signal);
        exit(0);
    }
}

void print_usage()
{
    char then[64], now_text[64];
    time_t now = time(nullptr), before = now - 300;
    struct tm tm;
    strftime(then, sizeof then, "%Y-%m-%d %H:%M:%S", localtime_r(&before, &tm));
    strftime(now_text, sizeof now_text, "%Y-%m-%d %H:%M:%S", localtime_r(&now, &tm));
    printf("pkzmanage\n");
    printf("Utility for managing data retention (list or delete traffic older than a certain date)\n");
    printf("[-d]                  | Delete all PCAPs in the specified time interval\n");
    printf("[-t] <timeline dir>   | Timeline directory created by stovik\n");
    printf("[-b] <begin time>     | Begin time\n");
    printf("[-e] <end time>       | End time\n");
    printf("[-v] <verbosity>      | Verbosity level\n");
    printf("[-h]                  | Help\n");
    printf("\n");
    printf("Example:\n");
    printf("# pkzmanage -t /storage/stovik/timeline -b \"%s\" -e \"%s\" -d\n", then, now_text);
    fflush(stdout);
}

bool has_suffix(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the directory held open as fd lies, as the system resolved it.
std::string path_of(int fd, const std::string &fallback)
{
    char proc[64], buf[PKZ_TIMELINE_PATH_MAX];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(proc, buf, sizeof buf);
    return n > 0 && (size_t)n < sizeof buf && buf[0] == '/' ? std::string(buf, (size_t)n) : fallback;
}

// The user a timeline link speaks for: its owner, with the groups the group
// database gives that user (those the recorder takes on when it drops root).
struct User {
    uid_t uid = 0;
    std::string name;    // the number when the user database has no entry
    bool known = false;  // has an entry, so its groups are known
    std::vector<gid_t> groups;
};

User look_up_user(uid_t uid)
{
    User u;
    u.uid = uid;
    u.name = std::to_string(uid);
    struct passwd *pw = getpwuid(uid);
    if (!pw)
        return u;
    u.known = true;
    u.name = pw->pw_name;
    gid_t primary = pw->pw_gid;
    int n = 32;
    for (int tries = 0; tries < 8; tries++) {
        u.groups.resize((size_t)n);
        int got = n;
        if (getgrouplist(u.name.c_str(), primary, u.groups.data(), &got) >= 0) {
            u.groups.resize((size_t)got);
            return u;
        }
        n = got > n ? got : n * 2;
    }
    // A group list that keeps growing: its primary group is still certain.
    u.groups.assign(1, primary);
    return u;
}

std::string group_name(gid_t gid)
{
    struct group *gr = getgrgid(gid);
    return gr ? gr->gr_name : std::to_string(gid);
}

enum class Target { ok, missing, refused };

// A directory a name was looked up in on the way to a link: recorded when
// the timeline is opened, judged for each link's owner.
struct Searched {
    struct stat st;
    std::string path;
};
using Chain = std::vector<Searched>;

const char *record_search(void *ctx, const struct stat *dir, const char *path)
{
    static_cast<Chain *>(ctx)->push_back({*dir, path});
    return nullptr;
}

struct Run {
    std::string root;      // as named, for messages
    std::string absolute;  // as named, made absolute: what back links name it by
    int root_fd = -1;
    int top_fd = -1;       // the file system root, where a link's target is reached from
    Chain root_chain;  // searched to reach the root
    int64_t begin = 0, end = 0;
    bool remove = false;
    unsigned count = 0;
    unsigned refused = 0;  // stored files and indexes left alone
    unsigned left = 0;     // links, back links and directories of deleted files left alone
    bool failed = false;   // a slot directory could not be read
    FILE *list = stdout;   // where the list goes: the log never does
    std::map<uid_t, User> users;
    // The stored files listed, with the link they were listed through: a
    // file is listed once whatever links lead to it.
    std::unique_ptr<pkz_read_once, void (*)(pkz_read_once *)> listed{timeline_read_once_new(),
                                                                      timeline_read_once_free};
};

const User &user_of(Run &run, uid_t uid)
{
    auto found = run.users.find(uid);
    if (found == run.users.end())
        found = run.users.emplace(uid, look_up_user(uid)).first;
    return found->second;
}

// "drwxr-xr-x root:root", as ls shows a directory.
std::string describe_dir(Run &run, const struct stat &d)
{
    mode_t m = d.st_mode;
    std::string text = "d";
    const char *rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; i++)
        text += (m & (0400u >> i)) ? rwx[i] : '-';
    if (m & S_ISUID)
        text[3] = text[3] == 'x' ? 's' : 'S';
    if (m & S_ISGID)
        text[6] = text[6] == 'x' ? 's' : 'S';
    if (m & S_ISVTX)
        text[9] = text[9] == 'x' ? 't' : 'T';
    return text + " " + user_of(run, d.st_uid).name + ":" + group_name(d.st_gid);
}

// The permission bits of directory d that apply to u, in the others'
// place, as the kernel picks them: the owner's bits when u owns d, else the
// group's when d's group is one of u's, else the others'. A uid without an
// entry in the user database is in no known group: the group's and the
// others' bits must both allow (unsure is then set).
mode_t rights_of(const User &u, const struct stat &d, bool &unsure)
{
    unsure = false;
    if (u.uid == d.st_uid)
        return d.st_mode >> 6;
    if (!u.known) {
        unsure = true;
        return (d.st_mode >> 3) & d.st_mode;
    }
    for (gid_t g : u.groups)
        if (g == d.st_gid)
            return d.st_mode >> 3;
    return d.st_mode;
}

std::string shown_dir(Run &run, const std::string &path, const struct stat &d, const User &u, bool unsure)
{
    return path + " (" + describe_dir(run, d) + ")" +
           (unsure ? " (uid " + u.name + " has no entry in the user database: its groups are unknown)" : "");
}

// Why u may not look up names in the directory d (at path); empty when it
// may. Root may.
std::string search_refused(Run &run, const User &u, const struct stat &d, const std::string &path)
{
    bool unsure;
    if (u.uid == 0 || (rights_of(u, d, unsure) & S_IXOTH))
        return "";
    return "user " + u.name + " may not search " + shown_dir(run, path, d, u, unsure);
}

// Why u may not remove the entry e (at shown) from the directory d (at
// dir), as unlink(2) and rmdir(2) decide for that user: write and search on
// the directory, and in a sticky directory the entry or the directory must
// be the user's. Decided from the modes, owners and the user's groups, not
// by asking the system as root. Empty when the user may.
std::string removal_refused(Run &run, const User &u, const struct stat &d, const std::string &dir,
                            const struct stat &e, const std::string &shown)
{
    if (u.uid == 0)
        return "";
    bool unsure;
    const mode_t rights = rights_of(u, d, unsure);
    const char *missing = nullptr;
    if (!(rights & S_IWOTH))
        missing = rights & S_IXOTH ? "write" : "write or search";
    else if (!(rights & S_IXOTH))
        missing = "search";
    if (missing)
        return "user " + u.name + " may not " + missing + " " + shown_dir(run, dir, d, u, unsure);
    if ((d.st_mode & S_ISVTX) && e.st_uid != u.uid && d.st_uid != u.uid)
        return "user " + u.name + " may not remove " + shown + " (owner " + user_of(run, e.st_uid).name +
               ") from sticky " + shown_dir(run, dir, d, u, false);
    return "";
}

// The rule the library's removal helpers apply for one link's owner, with
// the reason of its last refusal (valid until the next).
struct Judge {
    Run *run;
    const User *user;
    std::string why;
    std::string said = {}; // what the timeline's judge says with listing the link
};

const char *judge_search(void *ctx, const struct stat *dir, const char *path)
{
    Judge &j = *static_cast<Judge *>(ctx);
    j.why = search_refused(*j.run, *j.user, *dir, path);
    return j.why.empty() ? nullptr : j.why.c_str();
}

const char *judge_remove(void *ctx, const struct stat *dir, const char *dir_path, const struct stat *entry,
                         const char *path)
{
    Judge &j = *static_cast<Judge *>(ctx);
    j.why = removal_refused(*j.run, *j.user, *dir, dir_path, *entry, path);
    return j.why.empty() ? nullptr : j.why.c_str();
}

void judge_left(void *ctx, const char *path, const char *why)
{
    Judge &j = *static_cast<Judge *>(ctx);
    LOG(1, "Leaving %s alone: %s", path, why);
    j.run->left++;
}

pkz_timeline_rule rule_of(Judge &j)
{
    return {judge_search, judge_remove, judge_left, &j};
}

// A slot directory held open, with every directory searched to reach it.
struct Slot {
    pkz_timeline_slot dirs;
    Chain chain;
    Slot()
    {
        for (int &fd : dirs.fd)
            fd = -1;
    }
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;
    ~Slot() { timeline_slot_close(&dirs); }
    int fd() const { return dirs.fd[5]; }
};

// A timeline link of a slot: its target and owner, both from the one entry
// opened without following it.
struct Link {
    std::string name, path, target;
    struct stat st;
};

bool read_link(const Slot &slot, const std::string &name, Link &l)
{
    const int fd = openat(slot.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[PKZ_TIMELINE_PATH_MAX];
    ssize_t n = -1;
    if (fstat(fd, &l.st) == 0 && S_ISLNK(l.st.st_mode))
        n = readlinkat(fd, "", buf, sizeof buf);
    close(fd);
    if (n <= 0 || (size_t)n >= sizeof buf)
        return false;
    l.name = name;
    l.path = std::string(slot.dirs.path) + "/" + name;
    l.target.assign(buf, (size_t)n);
    return true;
}

// A stored file or index as a timeline link leads to it: the directory that
// holds it and its back link, opened once as the link's owner would reach
// it; everything about the file is checked and removed relative to it.
struct Stored {
    int dir = -1;
    struct stat dir_st {};
    std::string dir_path;  // for messages: the link's target, or where a relative one led
    std::string name;
    Stored() = default;
    Stored(const Stored &) = delete;
    Stored &operator=(const Stored &) = delete;
    ~Stored()
    {
        if (dir >= 0)
            close(dir);
    }
    std::string path() const { return dir_path == "/" ? "/" + name : dir_path + "/" + name; }
};

// Why j's user may not remove name from s's directory; empty when it may or
// there is no such name.
std::string refused_beside(Run &run, const Judge &j, const Stored &s, const std::string &name)
{
    struct stat st;
    if (fstatat(s.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? "" : strerror(errno);
    return removal_refused(run, *j.user, s.dir_st, s.dir_path, st, s.dir_path + "/" + name);
}

// Whether the target of link is a stored file (or index) that the link's
// owner may delete with its links: the owner may search every directory on
// the way to the link and to the file and remove the link; the file is a
// regular file of the right kind whose back link leads to this link; and the
// owner may remove both. s holds the file's directory once it is found.
Target check_target(Run &run, const Slot &slot, const Link &link, bool index, Judge &j, Stored &s, std::string &why)
{
    const User &u = *j.user;
    s.name = base_of(link.target);
    s.dir_path = dir_of(link.target[0] == '/' ? link.target : std::string(slot.dirs.path) + "/" + link.target);
    // A link its owner may not follow is one no reader running as that
    // user reads: the list names it, as they do.
    const auto unreachable = [&]() {
        if (!run.remove) {
            LOG(1, "Not listing %s: %s", link.path.c_str(), why.c_str());
            run.failed = true;
        }
        return Target::refused;
    };
    for (const Searched &d : slot.chain)
        if (!(why = search_refused(run, u, d.st, d.path)).empty())
            return unreachable();
    struct stat slot_st;
    if (fstat(slot.fd(), &slot_st) != 0) {
        why = strerror(errno);
        return Target::refused;
    }
    if (!(why = removal_refused(run, u, slot_st, slot.dirs.path, link.st, link.path)).empty())
        return Target::refused;
    const pkz_timeline_rule rule = rule_of(j);
    char no[1024] = "";
    // The target may lie anywhere the link's owner may go: it is reached
    // from "/", links on the way followed as the kernel follows them, each
    // directory judged for that user; a relative one from where the slot is.
    std::string dir = dir_of(link.target);
    if (dir[0] != '/') {
        const std::string at = path_of(slot.fd(), "");
        if (at.empty()) {
            why = "the place of " + std::string(slot.dirs.path) + " is unknown";
            return Target::refused;
        }
        dir = at + "/" + dir;
    }
    s.dir = pkz_beneath_dir_judged(run.top_fd, "", dir.c_str(), 0, &rule, no, sizeof no);
    if (s.dir < 0 || fstat(s.dir, &s.dir_st) != 0) {
        const int err = errno;
        if (err == ENOENT)
            return Target::missing;
        why = err == EACCES && *no ? no : strerror(err);
        return err == EACCES ? unreachable() : Target::refused;
    }
    if (link.target[0] != '/')
        s.dir_path = path_of(s.dir, s.dir_path);
    if (!run.remove && !(why = search_refused(run, u, s.dir_st, s.dir_path)).empty())
        return unreachable();
    struct stat st;
    if (fstatat(s.dir, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return Target::missing;
        why = strerror(errno);
        return Target::refused;
    }
    if (!S_ISREG(st.st_mode)) {
        // A FIFO or device is never opened: in a list, as in a reader, it
        // is named and the run ends 1.
        if (!run.remove) {
            LOG(1, "Not listing %s: it leads to %s, which is not a regular file", link.path.c_str(),
                s.path().c_str());
            run.failed = true;
        }
        why = "not a regular file";
        return Target::refused;
    }
    bool named = index ? has_suffix(s.name, ".idx") : (has_suffix(s.name, ".pcap") || has_suffix(s.name, ".pkz"));
    if (!named) {
        why = index ? "not an index file name" : "not a stored file name";
        return Target::refused;
    }
    const std::string back = s.name + ".timeline";
    if (!run.remove) {
        // Listed where every reader takes the link: its file names it back
        // (or, without a back link, begins at its time).
        std::string rest = link.name;
        for (int k = 5; k >= 1; k--)
            rest = std::string(slot.dirs.level[k]) + "/" + rest;
        char stray[PKZ_TIMELINE_PATH_MAX + 256];
        const int judged = timeline_link_judge(run.absolute.c_str(), rest.c_str(), stray, sizeof stray);
        if (judged == PKZ_LINK_ELSEWHERE) {
            why = "its file is the same recording as another link's, which leads to it and is listed";
            return Target::refused;
        }
        if (judged == PKZ_LINK_STRAY) {
            LOG(1, "Not listing %s: %s", link.path.c_str(), stray);
            run.failed = true;
            why = "made for a file that is no longer there";
            return Target::refused;
        }
        j.said = stray;
    } else {
        struct stat bst;
        if (fstatat(s.dir, back.c_str(), &bst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(bst.st_mode)) {
            why = "no back link";
            return Target::refused;
        }
        if (!timeline_link_leads_to(s.dir, back.c_str(), slot.fd(), link.name.c_str())) {
            why = "its back link names another link";
            return Target::refused;
        }
    }
    if (!(why = refused_beside(run, j, s, s.name)).empty() || !(why = refused_beside(run, j, s, back)).empty())
        return Target::refused;
    return Target::ok;
}

// Hands the links of a stored file to the library's removal, under the
// link owner's rule: what it leaves alone is named there and counted.
void remove_links(Run &run, const Slot &slot, const Link &link, int dir, const Stored &s, Judge &j)
{
    const pkz_timeline_rule rule = rule_of(j);
    if (timeline_remove_link_at(run.root_fd, run.absolute.c_str(), dir, s.name.c_str(),
                                dir >= 0 ? s.dir_path.c_str() : nullptr, &slot.dirs, link.name.c_str(), &rule) != 0 &&
        errno != EACCES) {
        const std::string why = errno == EPERM   ? std::string("its back link names another link")
                                : errno == EXDEV ? "its late back link leads out of the timeline " + run.root +
                                                       " (removed, not followed)"
                                                 : std::string(strerror(errno));
        LOG(1, "Leaving links of %s alone: %s", s.path().c_str(), why.c_str());
        run.left++;
    }
}

// Removes a stored file (or index) that passed its checks, then its links;
// false, counted as refused, when it could not be removed.
bool remove_stored(Run &run, const Slot &slot, const Link &link, const Stored &s, Judge &j)
{
    LOG(3, "rm %s", s.path().c_str());
    if (unlinkat(s.dir, s.name.c_str(), 0) != 0 && errno != ENOENT) {
        LOG(1, "Leaving %s alone: %s", s.path().c_str(), strerror(errno));
        run.refused++;
        return false;
    }
    remove_links(run, slot, link, s.dir, s, j);
    return true;
}

// A stored file already gone leaves its links behind: the back links beside
// where it was go while they still name this link; the link goes anyway.
void drop_links(Run &run, const Slot &slot, const Link &link, const Stored &s, Judge &j)
{
    const std::string back = s.name + ".timeline";
    struct stat st;
    const bool others = s.dir >= 0 && fstatat(s.dir, back.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        !timeline_link_leads_to(s.dir, back.c_str(), slot.fd(), link.name.c_str());
    remove_links(run, slot, link, others ? -1 : s.dir, s, j);
}

void refuse(Run &run, const std::string &target, const std::string &why)
{
    if (run.remove)
        run.refused++;
    LOG(run.remove ? 1 : 3, "Leaving %s alone: %s", target.c_str(), why.c_str());
}

// One listed path a line. A name may hold any byte but '/' and NUL: a
// backslash is written as two, and each control byte but a tab as the log
// escapes it (\n, \r, \x1b), so that a line is always one path.
void list_path(Run &run, const std::string &path)
{
    std::string doubled;
    for (char c : path) {
        doubled += c;
        if (c == '\\')
            doubled += c;
    }
    std::vector<char> shown(doubled.size() * 4 + 1);
    if (fprintf(run.list, "%s\n", pkz_log_escape(shown.data(), shown.size(), doubled.c_str())) < 0 ||
        fflush(run.list) != 0) {
        LOG(0, "Unable to write the list [%s]", strerror(errno));
        run.failed = true;
    }
}

// Deletes (or lists) the stored file (or index) of one timeline link; false
// when it was left alone. Only a file that was there counts as deleted.
bool process_one(Run &run, const Slot &slot, const std::string &name, bool index)
{
    Link link;
    if (!read_link(slot, name, link))
        return false;
    const User &user = user_of(run, link.st.st_uid);
    Judge j{&run, &user, ""};
    std::string why;
    Stored s;
    const Target t = check_target(run, slot, link, index, j, s, why);
    if (t == Target::refused) {
        refuse(run, s.path(), why);
        return false;
    }
    if (t == Target::missing)
        LOG(1, index ? "Index %s is missing (timeline link %s)" : "Stored file %s is missing (timeline link %s)",
            s.path().c_str(), link.path.c_str());
    if (!run.remove) {
        // A link left to a data file removed hides its records: the list
        // is not whole.
        if (t == Target::missing && !index)
            run.failed = true;
        char earlier[PKZ_TIMELINE_PATH_MAX];
        const int once = t == Target::ok && !index
                             ? timeline_read_once(run.listed.get(), s.dir, s.name.c_str(), link.path.c_str(), earlier,
                                                  sizeof earlier)
                             : -1;
        if (once == PKZ_READ_AGAIN || once == PKZ_READ_UNTOLD) {
            if (once == PKZ_READ_AGAIN)
                LOG(1, "Not listing %s: it leads to %s, which is listed already through %s", link.path.c_str(),
                    s.path().c_str(), earlier);
            else
                LOG(1, "Not listing %s: it leads to %s, whose device and inode number are those of the file listed "
                       "through %s, and its file system keeps no birth time or generation to tell a new file "
                       "given that number from it", link.path.c_str(), s.path().c_str(), earlier);
            run.failed = true;
            return false;
        }
        if (once == PKZ_READ_FIRST) {
            if (!j.said.empty())
                LOG(1, "%s: %s", link.path.c_str(), j.said.c_str());
            list_path(run, s.path());
        }
        return t == Target::ok;
    }
    if (t == Target::missing) {
        drop_links(run, slot, link, s, j);
        return true;
    }
    if (!remove_stored(run, slot, link, s, j))
        return false;
    if (!index)
        run.count++;
    return true;
}

// Deletes (or lists) the stored file of one timeline link with its index.
void process_link(Run &run, const Slot &slot, const std::string &name)
{
    if (!process_one(run, slot, name, false) || !run.remove)
        return;
    const std::string index = name + ".idx";
    struct stat st;
    if (fstatat(slot.fd(), index.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        LOG(4, "%s/%s: %s", slot.dirs.path, index.c_str(), strerror(errno));
        return;
    }
    process_one(run, slot, index, true);
}

// The names of a slot, and the links a change left aside there.
int listed(const struct dirent *d)
{
    return d->d_name[0] != '.' || timeline_aside_name(d->d_name, nullptr, 0);
}

// The original name of a link left aside when it is one of an own link
// of the range of the slot (an index's hides no record): "" otherwise.
std::string aside_in_range(const Run &run, int64_t slot, const char *name)
{
    char orig[NAME_MAX + 1];
    if (!timeline_aside_name(name, orig, sizeof orig) || has_suffix(orig, ".idx"))
        return "";
    const int64_t epoch = timeline_name_epoch(orig);
    return epoch >= slot && epoch < slot + kSlot && epoch >= run.begin && epoch < run.end ? orig : "";
}

void walk(Run &run)
{
    for (int64_t slot = run.begin - run.begin % kSlot; slot < run.end; slot += kSlot) {
        stop_if_signalled();
        char dir[PKZ_TIMELINE_PATH_MAX];
        if (timeline_slot_dir(dir, sizeof dir, run.root.c_str(), slot) != 0) {
            LOG(0, "Unable to build the slot directory of %lld: %s", (long long)slot, strerror(errno));
            return;
        }
        LOG(3, "Scanning %s", dir);
        // Most slots of a long range do not exist: a look by name passes
        // them over at the cost of one call. Nothing is decided from it.
        struct stat probe;
        if (fstatat(run.root_fd, dir + run.root.size() + 1, &probe, 0) != 0 && errno == ENOENT) {
            LOG(3, "No matching indexes found on %s", dir);
            continue;
        }
        // Every name of the slot is read and removed through this one
        // descriptor, reached level by level without following links.
        Slot s;
        pkz_timeline_rule record = {record_search, nullptr, nullptr, &s.chain};
        struct dirent **list = nullptr;
        int n = -1;
        if (timeline_slot_open(run.root_fd, run.root.c_str(), slot, &record, &s.dirs, nullptr, 0) == 0)
            n = scandirat(s.fd(), ".", &list, listed, epoch_file_name_compare);
        if (n < 0 && errno != ENOENT) {
            LOG(0, "Unable to read %s [%s]", dir,
                errno == ELOOP ? "a level of it is a symbolic link, which a timeline never holds" : strerror(errno));
            run.failed = true;
            continue;
        }
        if (n <= 0) {
            free(list);
            LOG(3, "No matching indexes found on %s", dir);
            continue;
        }
        s.chain.insert(s.chain.begin(), run.root_chain.begin(), run.root_chain.end());
        bool done = false;
        std::map<std::string, std::string> copies; // the copy entry listed per link
        std::vector<std::pair<std::string, std::string>> asides; // name, original name
        for (int i = 0; i < n; i++) {
            std::string name = list[i]->d_name;
            if (name[0] == '.') {
                const std::string orig = aside_in_range(run, slot, name.c_str());
                if (!orig.empty())
                    asides.emplace_back(name, orig);
                continue;
            }
            // A late link's file is listed and deleted through its own link.
            if (done || name.size() <= 3 || !(has_suffix(name, ".pcap") || has_suffix(name, ".pkz")) ||
                timeline_late_name(name.c_str(), nullptr, 0))
                continue;
            stop_if_signalled();
            if (timeline_link_misplaced(name.c_str(), slot)) {
                LOG(0, "%s/%s: a link whose time lies outside the slot of its directory (moved or made by hand): "
                       "left as it is, neither listed nor deleted", dir, name.c_str());
                run.failed = true;
                continue;
            }
            int64_t epoch = timeline_name_epoch(name.c_str());
            LOG(4, "Checking epoch for %s/%s: %lld < %lld <= %lld", dir, name.c_str(), (long long)run.begin,
                (long long)epoch, (long long)run.end);
            // Two slots share a directory in the repeated hour at the end of
            // daylight saving time: each takes only its own 600 seconds.
            if (epoch < slot || epoch >= slot + kSlot || epoch < run.begin)
                continue;
            if (epoch >= run.end) {
                done = true;
                continue;
            }
            // A name of a copy entry's form whose identity part does not
            // parse is no link and no entry: whose records it stands for is
            // not known, so it is neither listed nor deleted.
            if (timeline_copy_unreadable(name.c_str())) {
                LOG(0, "%s/%s: a copy entry whose identity part does not parse (not 8 to 32 lower-case hex "
                       "digits): left as it is, neither listed nor deleted", dir, name.c_str());
                run.failed = true;
                continue;
            }
            if (timeline_name_unreadable(name.c_str())) {
                LOG(0, "%s/%s: a name the recorder gives no link (renamed or made by hand): left as it is, "
                       "neither listed nor deleted", dir, name.c_str());
                run.failed = true;
                continue;
            }
            // A copy entry's file holds the records of the link it stands
            // beside: listed only where that link no longer gives them, and
            // deleted with it, so that no entry gives them back.
            char own[128];
            if (!run.remove && timeline_copy_name(name.c_str(), own, sizeof own)) {
                const auto taken = copies.find(own);
                if (!timeline_copy_stands(s.fd(), name.c_str(), taken == copies.end() ? nullptr : taken->second.c_str()))
                    continue;
                copies.emplace(own, name);
            }
            process_link(run, s, name);
        }
        // Said once the slot is done: a deletion of its file took it along.
        for (const auto &aside : asides) {
            struct stat st;
            if (fstatat(s.fd(), aside.first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            LOG(1, "%s/%s: a timeline link a change left aside (a kill, or a put-back that failed): left as it is, "
                   "neither listed nor deleted; the next start of the recorder of its store puts it back at %s, or "
                   "rename it there by hand where that name is free",
                dir, aside.first.c_str(), aside.second.c_str());
            run.failed = true;
        }
        for (int i = 0; i < n; i++)
            free(list[i]);
        free(list);
        if (done)
            return;
    }
}

} // namespace

int main(int argc, char **argv)
{
    Run run;
    if (!run.listed) {
        LOG(0, "Out of memory");
        return 1;
    }
    const char *begin_text = nullptr, *end_text = nullptr, *root = nullptr;
    int c;
    opterr = 0;
    static const struct option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    while ((c = getopt_long(argc, argv, "b:de:t:v:h", kLong, nullptr)) != -1) {
        switch (c) {
        case 'b':
            begin_text = optarg;
            break;
        case 'e':
            end_text = optarg;
            break;
        case 't':
            root = optarg;
            break;
        case 'd':
            run.remove = true;
            break;
        case 'v': {
            char *endp = nullptr;
            long level = strtol(optarg, &endp, 10);
            if (endp == optarg || *endp != '\0' || level < 0 || level > 4) {
                LOG(0, "Invalid verbosity %s", optarg);
                print_usage();
                return kExitConfig;
            }
            trace_log_set_level((int)level);
            break;
        }
        case 'h':
            print_usage();
            return 0;
        default:
            LOG(0, "Invalid option -%c", optopt);
            print_usage();
            return kExitConfig;
        }
    }
    if (!root || !begin_text || !end_text) {
        std::string missing;
        const char *names[] = {root ? nullptr : "-t <timeline dir>", begin_text ? nullptr : "-b <begin time>",
                               end_text ? nullptr : "-e <end time>"};
        for (const char *n : names) {
            if (!n)
                continue;
            if (!missing.empty())
                missing += ", ";
            missing += n;
        }
        LOG(1, "Some mandatory parameters are missing (%s)", missing.c_str());
        print_usage();
        return kExitConfig;
    }
    // Standard output carries the list alone: the log (every level) goes to
    // standard error, so that a consumer reading the list line by line
    // meets no other line.
    if (!run.remove) {
        const int list_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        FILE *list = list_fd < 0 ? nullptr : fdopen(list_fd, "w");
        if (!list || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            LOG(0, "Unable to keep standard output for the list [%s]", strerror(errno));
            return kExitFailure;
        }
        run.list = list;
    }
    run.root = root;
    while (run.root.size() > 1 && run.root.back() == '/')
        run.root.pop_back();
    if (run.root.size() + 32 >= PKZ_TIMELINE_PATH_MAX) {
        LOG(0, "Timeline path too long: %s", root);
        return kExitConfig;
    }
    if (!tool_parse_local_time(begin_text, &run.begin)) {
        LOG(0, "Unable to parse %s: invalid format (" TOOL_LOCAL_TIME_FORM ")", begin_text);
        return kExitConfig;
    }
    if (!tool_parse_local_time(end_text, &run.end)) {
        LOG(0, "Unable to parse %s: invalid format (" TOOL_LOCAL_TIME_FORM ")", end_text);
        return kExitConfig;
    }
    if (run.begin > run.end) {
        LOG(0, "The begin time %s is after the end time %s", begin_text, end_text);
        return kExitConfig;
    }
    if (run.begin < 0)
        run.begin = 0;
    // The root is reached as named, links followed, from "/", recording every
    // directory searched on the way, which each link's owner must be able to
    // search too. A timeline that cannot be walked would look like one with
    // nothing in the range.
    std::string absolute = run.root;
    if (absolute[0] != '/') {
        char cwd[PKZ_TIMELINE_PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            LOG(0, "Unable to open timeline %s [%s]", root, strerror(errno));
            return kExitFailure;
        }
        absolute = std::string(cwd) + "/" + absolute;
    }
    run.absolute = absolute;
    pkz_timeline_rule record = {record_search, nullptr, nullptr, &run.root_chain};
    run.top_fd = pkz_beneath_root("/");
    run.root_fd = run.top_fd < 0 ? -1 : pkz_beneath_dir_judged(run.top_fd, "", absolute.c_str(), 0, &record, nullptr, 0);
    const int readable = run.root_fd < 0 ? -1 : openat(run.root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) {
        LOG(0, "Unable to open timeline %s [%s]", root, strerror(errno));
        return kExitFailure;
    }
    close(readable);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (run.remove) {
        LOG(2, "Welcome to pkzmanage: deleting stored files by time");
        LOG(2, "Begin time: %s, End time %s", begin_text, end_text);
    }
    walk(run);
    stop_if_signalled();
    if (run.remove) {
        clock_gettime(CLOCK_MONOTONIC, &t1);
        LOG(2, "%u %s PCAP files", run.count, "deleted");
        if (run.refused)
            LOG(0, "%u stored files or indexes of the range were left alone (see above): not deleted",
                run.refused);
        if (run.left)
            LOG(0, "%u links, back links or directories of deleted files were left alone (see above)", run.left);
        LOG(3, "Total processing time: %.3f sec.",
            (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    }
    close_trace_log();
    return run.failed || run.refused || run.left ? kExitFailure : 0;
}
