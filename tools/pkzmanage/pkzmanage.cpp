// pkzmanage: data retention over a timeline. Lists, or with -d deletes, every
// stored file whose first packet lies in [begin, end), with its index, their
// back links and timeline links, and the slot directories that empty.
//
// It runs as root over trees other users may write to, so a timeline link
// speaks for its owner: it is only followed to a regular stored file whose
// back link names this very link, and the file and back link are removed
// only where the kernel would let the link's owner remove them itself.
#include "pkz.h"
#include "toolcommon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <map>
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

// Reads a timeline link and says who made it, both from the one link opened
// without following it, so the owner is the owner of what was read.
bool read_link(const std::string &path, std::string &target, uid_t &owner)
{
    int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[PKZ_TIMELINE_PATH_MAX];
    struct stat st;
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode))
        n = readlinkat(fd, "", buf, sizeof buf);
    close(fd);
    if (n < 0 || (size_t)n >= sizeof buf)
        return false;
    target.assign(buf, (size_t)n);
    owner = st.st_uid;
    return true;
}

// A relative link target is relative to the directory that holds the link;
// its directory is resolved by the system, as ".." after a symbolic link
// does not mean what it says.
std::string resolve(const std::string &link, const std::string &target)
{
    if (!target.empty() && target[0] == '/')
        return target;
    std::string joined = dir_of(link) + "/" + target;
    char real[PKZ_TIMELINE_PATH_MAX];
    size_t slash = joined.rfind('/');
    if (!realpath(joined.substr(0, slash).c_str(), real))
        return joined;
    std::string dir(real);
    return (dir == "/" ? "" : dir) + joined.substr(slash);
}

bool same_entry(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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

// A stored file or index as found beside its back link: the directory that
// holds both, opened once (through symbolic links, as any path), and the
// user whose link led there. The file and its back link are checked and
// removed relative to that directory, so what is checked is what is removed
// even when a path component is swapped meanwhile.
struct Stored {
    int dir = -1;
    struct stat dir_st {};
    std::string dir_path;  // as named, for messages
    std::string name;      // of the stored file, in dir
    const User *user = nullptr;
    Stored() = default;
    Stored(const Stored &) = delete;
    Stored &operator=(const Stored &) = delete;
    ~Stored()
    {
        if (dir >= 0)
            close(dir);
    }
};

// "drwxr-xr-x root:root", as ls shows a directory.
std::string describe_dir(const Stored &s, const User &owner)
{
    mode_t m = s.dir_st.st_mode;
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
    return text + " " + owner.name + ":" + group_name(s.dir_st.st_gid);
}

struct Run {
    std::string root;
    int64_t begin = 0, end = 0;
    bool remove = false;
    unsigned count = 0;
    unsigned refused = 0;  // stored files and indexes left alone
    bool failed = false;   // a slot directory could not be read
    std::map<uid_t, User> users;
};

const User &user_of(Run &run, uid_t uid)
{
    auto found = run.users.find(uid);
    if (found == run.users.end())
        found = run.users.emplace(uid, look_up_user(uid)).first;
    return found->second;
}

// Opens the directory of target (symbolic links followed, once for all).
Target open_dir(const std::string &target, Stored &s, std::string &why)
{
    s.name = base_of(target);
    s.dir_path = dir_of(target);
    s.dir = open(s.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.dir < 0 || fstat(s.dir, &s.dir_st) != 0) {
        if (errno == ENOENT)
            return Target::missing;
        why = strerror(errno);
        return Target::refused;
    }
    return Target::ok;
}

// Why s's user may not remove the entry e (at shown) from s's directory, as
// unlink(2) decides for that user: write and search on the directory by the
// owner's, the group's or the others' bits, whichever class the user falls
// in first, and in a sticky directory the entry or the directory must be the
// user's. Root may. Empty when the user may. Decided from the modes, owners
// and the user's groups, not by asking the system as root. A uid without an
// entry in the user database is in no known group: the group's and the
// others' bits must both allow.
std::string removal_refused(Run &run, const Stored &s, const std::string &shown, const struct stat &e)
{
    const User &u = *s.user;
    if (u.uid == 0)
        return "";
    const struct stat &d = s.dir_st;
    mode_t rights;
    bool unsure = false;
    if (u.uid == d.st_uid) {
        rights = d.st_mode >> 6;
    } else if (!u.known) {
        rights = (d.st_mode >> 3) & d.st_mode;
        unsure = true;
    } else {
        bool member = false;
        for (gid_t g : u.groups)
            member = member || g == d.st_gid;
        rights = member ? d.st_mode >> 3 : d.st_mode;
    }
    const char *missing = nullptr;
    if (!(rights & S_IWOTH))
        missing = rights & S_IXOTH ? "write" : "write or search";
    else if (!(rights & S_IXOTH))
        missing = "search";
    std::string dir = s.dir_path + " (" + describe_dir(s, user_of(run, d.st_uid)) + ")";
    if (missing)
        return "user " + u.name + " may not " + missing + " " + dir +
               (unsure ? " (uid " + u.name + " has no entry in the user database: its groups are unknown)" : "");
    if ((d.st_mode & S_ISVTX) && e.st_uid != u.uid && d.st_uid != u.uid)
        return "user " + u.name + " may not remove " + shown + " (owner " + user_of(run, e.st_uid).name +
               ") from sticky " + dir;
    return "";
}

// Whether s's user may remove s.name + suffix from s's directory; missing
// when there is no such name.
Target removable(Run &run, const Stored &s, const std::string &suffix, std::string &why)
{
    struct stat st;
    if (fstatat(s.dir, (s.name + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return Target::missing;
        why = strerror(errno);
        return Target::refused;
    }
    why = removal_refused(run, s, s.dir_path + "/" + s.name + suffix, st);
    return why.empty() ? Target::ok : Target::refused;
}

// Removes the name s.name + suffix beside the stored file (the file itself
// with an empty suffix) through s's directory, when s's user may: the one way
// a name in a store is removed. False when it was left alone.
bool remove_beside(Run &run, const Stored &s, const std::string &suffix)
{
    std::string why, shown = s.dir_path + "/" + s.name + suffix;
    Target t = removable(run, s, suffix, why);
    if (t == Target::refused) {
        LOG(1, "Leaving %s alone: %s", shown.c_str(), why.c_str());
        return false;
    }
    if (t == Target::ok) {
        LOG(3, "rm %s", shown.c_str());
        unlinkat(s.dir, (s.name + suffix).c_str(), 0);
    }
    return true;
}

// The late links of a stored file (links in the earlier slots its records
// reach back to) go with it, through their back link beside the file, when
// the same rule lets s's user remove that back link. The back link is read
// and removed through s's directory, and a late link counts as the file's
// only when it names target or leads to the file id describes (taken
// before the file went), so a path swapped meanwhile reaches nothing else.
void remove_late_links(Run &run, const Stored &s, const std::string &target, const struct stat *id)
{
    std::string why;
    const Target t = removable(run, s, ".late.timeline", why);
    if (t == Target::refused)
        LOG(1, "Leaving %s/%s.late.timeline alone: %s", s.dir_path.c_str(), s.name.c_str(), why.c_str());
    else if (t == Target::ok)
        timeline_remove_late_links_at(s.dir, s.name.c_str(), target.c_str(), id);
}

// Whether the back link beside the stored file (in s.dir) leads to link.
bool back_link_leads_to(const Stored &s, const std::string &target, const std::string &link, std::string &why)
{
    const std::string back = s.name + ".timeline";
    struct stat st;
    char buf[PKZ_TIMELINE_PATH_MAX];
    ssize_t n = -1;
    if (fstatat(s.dir, back.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
        (n = readlinkat(s.dir, back.c_str(), buf, sizeof buf)) < 0 || (size_t)n >= sizeof buf) {
        why = "no back link";
        return false;
    }
    if (!same_entry(resolve(target + ".timeline", std::string(buf, (size_t)n)), link)) {
        why = "its back link names another link";
        return false;
    }
    return true;
}

// Whether target is a stored file (or index) of this timeline link that its
// owner u may delete: a regular file of the right kind whose back link leads
// to link, and both removable by u. On ok, s holds its directory.
Target check_target(Run &run, const std::string &target, const std::string &link, bool index, const User &u,
                    Stored &s, std::string &why)
{
    s.user = &u;
    Target t = open_dir(target, s, why);
    if (t != Target::ok)
        return t;
    struct stat st;
    if (fstatat(s.dir, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return Target::missing;
        why = strerror(errno);
        return Target::refused;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return Target::refused;
    }
    bool named = index ? has_suffix(target, ".idx") : (has_suffix(target, ".pcap") || has_suffix(target, ".pkz"));
    if (!named) {
        why = index ? "not an index file name" : "not a stored file name";
        return Target::refused;
    }
    if (!back_link_leads_to(s, target, link, why))
        return Target::refused;
    if (removable(run, s, "", why) != Target::ok || removable(run, s, ".timeline", why) != Target::ok)
        return Target::refused;
    return Target::ok;
}

void rm(const std::string &path)
{
    LOG(3, "rm %s", path.c_str());
    unlink(path.c_str());
}

// Removes the slot directory and its hour, day, month and year directories
// while they are empty, never the timeline root or anything above it.
void remove_empty_dirs(const Run &run, const std::string &slot_dir)
{
    std::string dir = slot_dir;
    for (int level = 0; level < 5; level++) {
        if (dir.size() <= run.root.size() + 1 || dir.compare(0, run.root.size() + 1, run.root + "/") != 0)
            return;
        LOG(3, "rm %s", dir.c_str());
        if (rmdir(dir.c_str()) != 0)
            return;
        dir = dir_of(dir);
    }
}

// A stored file already gone leaves its back link behind: removed while it
// still names this timeline link (so before the link itself goes), and only
// where the link's owner may remove it.
void drop_back_link(Run &run, const std::string &target, const std::string &link, const User &u)
{
    Stored s;
    s.user = &u;
    std::string why;
    if (open_dir(target, s, why) == Target::ok && back_link_leads_to(s, target, link, why)) {
        remove_late_links(run, s, target, nullptr);
        remove_beside(run, s, ".timeline");
    }
}

// Removes a stored file (or index) that passed its checks, then its late
// links and back link; false, counted as refused, when it was left alone.
bool remove_stored(Run &run, const Stored &s, const std::string &target)
{
    struct stat id;
    const bool known = fstatat(s.dir, s.name.c_str(), &id, AT_SYMLINK_NOFOLLOW) == 0;
    if (!remove_beside(run, s, "")) {
        run.refused++;
        return false;
    }
    remove_late_links(run, s, target, known ? &id : nullptr);
    remove_beside(run, s, ".timeline");
    return true;
}

void refuse(Run &run, const std::string &target, const std::string &why)
{
    if (run.remove)
        run.refused++;
    LOG(run.remove ? 1 : 3, "Leaving %s alone: %s", target.c_str(), why.c_str());
}

// Deletes (or lists) the stored file of one timeline link with its index.
// Only a file that was there counts as deleted.
void process_link(Run &run, const std::string &slot_dir, const std::string &link)
{
    std::string target;
    uid_t link_owner;
    if (!read_link(link, target, link_owner))
        return;
    target = resolve(link, target);
    const User &user = user_of(run, link_owner);
    std::string why;
    Stored file;
    Target t = check_target(run, target, link, false, user, file, why);
    if (t == Target::refused) {
        refuse(run, target, why);
        return;
    }
    if (t == Target::missing)
        LOG(1, "Stored file %s is missing (timeline link %s)", target.c_str(), link.c_str());
    if (!run.remove) {
        if (t == Target::ok) {
            printf("%s\n", target.c_str());
            fflush(stdout);
        }
        return;
    }
    if (t == Target::ok) {
        if (!remove_stored(run, file, target))
            return;
        run.count++;
    } else {
        drop_back_link(run, target, link, user);
    }
    rm(link);

    std::string index_link = link + ".idx";
    struct stat st;
    if (lstat(index_link.c_str(), &st) != 0) {
        LOG(4, "%s: %s", index_link.c_str(), strerror(errno));
        remove_empty_dirs(run, slot_dir);
        return;
    }
    std::string index_target;
    uid_t index_owner;
    if (!read_link(index_link, index_target, index_owner))
        return;
    index_target = resolve(index_link, index_target);
    const User &index_user = user_of(run, index_owner);
    Stored index;
    Target ti = check_target(run, index_target, index_link, true, index_user, index, why);
    if (ti == Target::refused) {
        refuse(run, index_target, why);
        return;
    }
    if (ti == Target::ok) {
        if (!remove_stored(run, index, index_target))
            return;
    } else {
        LOG(1, "Index %s is missing (timeline link %s)", index_target.c_str(), index_link.c_str());
        drop_back_link(run, index_target, index_link, index_user);
    }
    rm(index_link);
    remove_empty_dirs(run, slot_dir);
}

int not_hidden(const struct dirent *d)
{
    return d->d_name[0] != '.';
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
        struct dirent **list = nullptr;
        int n = scandir(dir, &list, not_hidden, epoch_file_name_compare);
        if (n < 0 && errno != ENOENT) {
            LOG(0, "Unable to read %s [%s]", dir, strerror(errno));
            run.failed = true;
            continue;
        }
        if (n <= 0) {
            free(list);
            LOG(3, "No matching indexes found on %s", dir);
            continue;
        }
        bool done = false;
        for (int i = 0; i < n; i++) {
            std::string name = list[i]->d_name;
            // A late link's file is listed and deleted through its own link.
            if (done || name.size() <= 3 || !(has_suffix(name, ".pcap") || has_suffix(name, ".pkz")) ||
                timeline_late_name(name.c_str(), nullptr, 0))
                continue;
            stop_if_signalled();
            std::string link = std::string(dir) + "/" + name;
            int64_t epoch = timeline_name_epoch(name.c_str());
            LOG(4, "Checking epoch for %s: %lld < %lld <= %lld", link.c_str(), (long long)run.begin,
                (long long)epoch, (long long)run.end);
            // Two slots share a directory in the repeated hour at the end of
            // daylight saving time: each takes only its own 600 seconds.
            if (epoch < slot || epoch >= slot + kSlot || epoch < run.begin)
                continue;
            if (epoch >= run.end) {
                done = true;
                continue;
            }
            process_link(run, dir, link);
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
    // A timeline that cannot be walked would look like one with nothing in
    // the range.
    DIR *top = opendir(run.root.c_str());
    if (!top) {
        LOG(0, "Unable to open timeline %s [%s]", root, strerror(errno));
        return kExitFailure;
    }
    closedir(top);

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
        LOG(3, "Total processing time: %.3f sec.",
            (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    }
    close_trace_log();
    return run.failed || run.refused ? kExitFailure : 0;
}
