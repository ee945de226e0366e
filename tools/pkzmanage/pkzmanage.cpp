// pkzmanage: data retention over a timeline. Lists, or with -d deletes, every
// stored file whose first packet lies in [begin, end), with its index, their
// back links and timeline links, and the slot directories that empty.
//
// It runs as root over trees other users may write to, so a timeline link is
// only followed to delete a regular stored file of the timeline's owner, in
// a directory where no other user may create names, whose own back link (of
// the same owner) names this very link; anything else is left alone.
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
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

bool read_link(const std::string &path, std::string &target)
{
    char buf[PKZ_TIMELINE_PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || (size_t)n >= sizeof buf)
        return false;
    target.assign(buf, (size_t)n);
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

enum class Target { ok, missing, refused };

// A stored file or index as found beside its back link: the directory that
// holds both, opened once and checked, so that what is checked is what is
// removed even when a path component is swapped meanwhile.
struct Stored {
    int dir = -1;
    std::string name;  // in dir
    ~Stored()
    {
        if (dir >= 0)
            close(dir);
    }
};

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens the directory of target and says why it is not the store's: other
// users may create names in it (so they may plant files or back links
// there), or it belongs to neither the timeline's owner nor root.
Target open_checked_dir(const std::string &target, uid_t owner, Stored &s, std::string &why)
{
    s.name = base_of(target);
    s.dir = open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (s.dir < 0) {
        if (errno == ENOENT)
            return Target::missing;
        why = errno == ELOOP || errno == ENOTDIR ? "its directory is a symbolic link" : strerror(errno);
        return Target::refused;
    }
    struct stat st;
    if (fstat(s.dir, &st) != 0) {
        why = strerror(errno);
        return Target::refused;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_uid != owner && st.st_uid != 0)) {
        why = "it lies in a directory where other users may create names";
        return Target::refused;
    }
    return Target::ok;
}

// Whether the back link beside the stored file (in s.dir) belongs to the
// timeline's owner and leads to link.
bool back_link_leads_to(const Stored &s, const std::string &target, const std::string &link, uid_t owner,
                        std::string &why)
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
    if (st.st_uid != owner) {
        why = "its back link does not belong to the timeline's owner (uid " + std::to_string(owner) + ")";
        return false;
    }
    if (!same_entry(resolve(target + ".timeline", std::string(buf, (size_t)n)), link)) {
        why = "its back link names another link";
        return false;
    }
    return true;
}

// Whether target is a stored file (or index) of this timeline link that may
// be deleted: a regular file of the right kind, of the timeline's owner, in
// a directory only that owner (or root) may create names in, whose back
// link (of the same owner) leads to link. On ok, s holds its directory.
Target check_target(const std::string &target, const std::string &link, bool index, uid_t owner, Stored &s,
                    std::string &why)
{
    Target t = open_checked_dir(target, owner, s, why);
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
    if (st.st_uid != owner) {
        why = "it does not belong to the timeline's owner (uid " + std::to_string(owner) + ")";
        return Target::refused;
    }
    return back_link_leads_to(s, target, link, owner, why) ? Target::ok : Target::refused;
}

void rm(const std::string &path)
{
    LOG(3, "rm %s", path.c_str());
    unlink(path.c_str());
}

void rm_at(const Stored &s, const std::string &shown, const std::string &name)
{
    LOG(3, "rm %s", shown.c_str());
    unlinkat(s.dir, name.c_str(), 0);
}

struct Run {
    std::string root;
    uid_t owner = 0;  // of the timeline root: the store's user
    int64_t begin = 0, end = 0;
    bool remove = false;
    unsigned count = 0;
    unsigned refused = 0;  // stored files and indexes left alone
    bool failed = false;   // a slot directory could not be read
};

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
// from a directory that passes the same checks as a stored file's.
void drop_back_link(const Run &run, const std::string &target, const std::string &link)
{
    Stored s;
    std::string why;
    if (open_checked_dir(target, run.owner, s, why) == Target::ok && back_link_leads_to(s, target, link, run.owner, why)) {
        timeline_remove_late_links(target.c_str());
        rm_at(s, target + ".timeline", s.name + ".timeline");
    }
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
    if (!read_link(link, target))
        return;
    target = resolve(link, target);
    std::string why;
    Stored file;
    Target t = check_target(target, link, false, run.owner, file, why);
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
        timeline_remove_late_links(target.c_str());
        rm_at(file, target, file.name);
        rm_at(file, target + ".timeline", file.name + ".timeline");
        run.count++;
    } else {
        drop_back_link(run, target, link);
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
    if (!read_link(index_link, index_target))
        return;
    index_target = resolve(index_link, index_target);
    Stored index;
    Target ti = check_target(index_target, index_link, true, run.owner, index, why);
    if (ti == Target::refused) {
        refuse(run, index_target, why);
        return;
    }
    if (ti == Target::ok) {
        timeline_remove_late_links(index_target.c_str());
        rm_at(index, index_target, index.name);
        rm_at(index, index_target + ".timeline", index.name + ".timeline");
    } else {
        LOG(1, "Index %s is missing (timeline link %s)", index_target.c_str(), index_link.c_str());
        drop_back_link(run, index_target, index_link);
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
    struct stat root_st;
    if (!top || fstat(dirfd(top), &root_st) != 0) {
        LOG(0, "Unable to open timeline %s [%s]", root, strerror(errno));
        if (top)
            closedir(top);
        return kExitFailure;
    }
    run.owner = root_st.st_uid;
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
