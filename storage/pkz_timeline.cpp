// Timeline tree: links into 600-second slot directories, back links beside
// the stored files, and the walk over the slots of an interval.
#include "pkz.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kSlot = PKZ_TIMELINE_SLOT_SECONDS;

bool fits(const std::string &s)
{
    if (s.size() < PKZ_TIMELINE_PATH_MAX)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

// Absolute form of a path without resolving symbolic links, so the links
// stay valid whatever the reader's working directory.
bool absolute_path(const char *in, std::string &out)
{
    if (!in || !*in) {
        errno = EINVAL;
        return false;
    }
    if (in[0] == '/') {
        out = in;
    } else {
        char cwd[PKZ_TIMELINE_PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return false;
        while (in[0] == '.' && in[1] == '/') {
            in += 2;
            while (*in == '/')
                in++;
        }
        out = cwd;
        if (out.back() != '/')
            out += '/';
        out += in;
    }
    return fits(out);
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool read_link(const std::string &path, std::string &target)
{
    char buf[PKZ_TIMELINE_PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0)
        return false;
    if ((size_t)n >= sizeof buf) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.assign(buf, (size_t)n);
    return true;
}

// Creates link -> target; an identical existing link counts as made, but is
// not reported as created (a rollback must leave it).
bool make_link(const std::string &target, const std::string &link, bool &created)
{
    created = false;
    if (symlink(target.c_str(), link.c_str()) == 0) {
        created = true;
        return true;
    }
    if (errno != EEXIST)
        return false;
    std::string existing;
    if (read_link(link, existing) && existing == target)
        return true;
    errno = EEXIST;
    return false;
}

bool all_digits(const char *s, size_t len)
{
    if (len == 0)
        return false;
    for (size_t i = 0; i < len; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

bool has_suffix(const char *name, size_t len, const char *suffix)
{
    size_t n = strlen(suffix);
    return len >= n && memcmp(name + len - n, suffix, n) == 0;
}

const char *strip_sequence_prefix(const char *name)
{
    const char *p = name;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p != name && *p == '-')
        return p + 1;
    return name;
}

int64_t leading_number(const char *s)
{
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v > (INT64_MAX - 9) / 10)
            break;
        v = v * 10 + (*s - '0');
    }
    return v;
}

int not_hidden(const struct dirent *d)
{
    return d->d_name[0] != '.';
}

std::atomic<const volatile sig_atomic_t *> g_stop_flag{nullptr};

bool stop_requested()
{
    const volatile sig_atomic_t *f = g_stop_flag.load(std::memory_order_relaxed);
    return f && *f;
}

// A range of at most this many slots is given slot by slot: probing a
// missing directory costs less than listing the levels above it.
constexpr int64_t kProbeSlots = 16;
// Offsets of local time from UTC change by at most this much (daylight
// saving), so a slot in range is named within this of the range's ends.
constexpr int64_t kLocalSlack = 7200;

// The slot start that local time fields (year, month, day, hour, minute)
// name with daylight saving as dst says, and the fields mktime made of them
// in *tm; -1 where that is no slot start.
time_t fields_time(const int v[5], int dst, struct tm *tm)
{
    *tm = {};
    tm->tm_year = v[0] - 1900;
    tm->tm_mon = v[1] - 1;
    tm->tm_mday = v[2];
    tm->tm_hour = v[3];
    tm->tm_min = v[4];
    tm->tm_isdst = dst;
    const time_t t = mktime(tm);
    return t == (time_t)-1 || t < 0 || t % kSlot != 0 ? -1 : t;
}

// A late entry met while listing: the directory it is in and its name.
struct late_found {
    std::string dir, name;
};

struct slot_lister {
    int lo[5], hi[5];       // local time fields of the range's ends, with slack
    int64_t from, to;
    std::vector<int64_t> out;
    // When set, the late entries of every directory listed (they lie in the
    // levels above the slots, see timeline_add_links_least).
    std::vector<late_found> *late = nullptr;
    std::string failed;
    int err = 0;

    static void fields(int64_t t, int f[5])
    {
        time_t tt = (time_t)t;
        struct tm tm;
        if (!localtime_r(&tt, &tm)) {
            f[0] = t <= 0 ? 0 : 9999;
            f[1] = f[2] = f[3] = f[4] = t <= 0 ? 0 : 99;
            return;
        }
        f[0] = tm.tm_year + 1900;
        f[1] = tm.tm_mon + 1;
        f[2] = tm.tm_mday;
        f[3] = tm.tm_hour;
        f[4] = tm.tm_min;
    }

    // The slot starts a minute directory names: two when daylight saving
    // ends and the hour repeats.
    void leaf(const int v[5])
    {
        for (int dst = 0; dst <= 1; dst++) {
            struct tm tm;
            const time_t t = fields_time(v, dst, &tm);
            if (t < 0 || t < from || t >= to)
                continue;
            int back[5];
            fields(t, back);
            if (std::equal(back, back + 5, v) && (out.empty() || out.back() != t))
                out.push_back(t);
        }
    }

    // lo_eq / hi_eq: the components so far equal those of lo / hi, so this
    // level is bounded by them.
    bool walk(const std::string &dir, int level, int v[5], bool lo_eq, bool hi_eq)
    {
        if (stop_requested()) {
            err = EINTR;
            return false;
        }
        DIR *d = opendir(dir.c_str());
        if (!d) {
            if (errno == EACCES) {
                err = EACCES;
                failed = dir;
                return false;
            }
            return true; // gone, or not a directory: nothing recorded there
        }
        const size_t width = level == 0 ? 4 : 2;
        std::vector<int> names;
        while (struct dirent *e = readdir(d)) {
            const size_t len = strlen(e->d_name);
            if (late && timeline_late_span(e->d_name, nullptr, nullptr, nullptr, 0))
                late->push_back({dir, e->d_name});
            if (len != width || !all_digits(e->d_name, len))
                continue;
            const int n = (int)leading_number(e->d_name);
            if ((lo_eq && n < lo[level]) || (hi_eq && n > hi[level]))
                continue;
            names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (int n : names) {
            v[level] = n;
            if (level == 4) {
                leaf(v);
                continue;
            }
            char part[8];
            snprintf(part, sizeof part, "/%0*d", (int)(level == 0 ? 4 : 2), n);
            if (!walk(dir + part, level + 1, v, lo_eq && n == lo[level], hi_eq && n == hi[level]))
                return false;
        }
        return true;
    }
};

// With late, the late entries of the levels listed are added to it; the
// levels above a short range are then listed too, never probed.
bool list_slots(const char *root, int64_t from, int64_t to, std::vector<int64_t> &out, std::string *failed,
                int *err, std::vector<late_found> *late = nullptr)
{
    out.clear();
    *err = 0;
    if (from < 0)
        from = 0;
    from -= from % kSlot;
    if (to <= from)
        return true;
    if (!late && (to - from + kSlot - 1) / kSlot <= kProbeSlots) {
        for (int64_t t = from; t < to; t += kSlot)
            out.push_back(t);
        return true;
    }
    slot_lister l;
    l.from = from;
    l.to = to;
    l.late = late;
    slot_lister::fields(from > kLocalSlack ? from - kLocalSlack : 0, l.lo);
    slot_lister::fields(to - 1 + kLocalSlack, l.hi);
    int v[5] = {};
    // An empty root names the file system root ("/" with the levels after it).
    const bool ok = l.walk(*root ? std::string(root) : std::string("/"), 0, v, true, true);
    std::sort(l.out.begin(), l.out.end());
    l.out.erase(std::unique(l.out.begin(), l.out.end()), l.out.end());
    out.swap(l.out);
    if (!ok) {
        *err = l.err;
        if (failed)
            *failed = l.failed;
    }
    return ok;
}

// The first slot directory at or after from, looked for in windows that
// double, so a gap of years costs a few listings; false at the end of the
// tree (slot names hold 32-bit seconds) or on a failure (*err).
bool next_slot(const char *root, int64_t from, int64_t *slot, int *err)
{
    constexpr int64_t kLast = int64_t(1) << 32;
    std::vector<int64_t> found;
    *err = 0;
    for (int64_t window = 86400; from < kLast; from += window, window *= 2) {
        const int64_t to = std::min(kLast, from + window);
        if (!list_slots(root, from, to, found, nullptr, err))
            return false;
        // A short window is probed, not listed: keep the starts that exist.
        for (int64_t t : found) {
            char dir[PKZ_TIMELINE_PATH_MAX];
            struct stat st;
            if (timeline_slot_dir(dir, sizeof dir, root, t) == 0 && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
                *slot = t;
                return true;
            }
        }
    }
    return false;
}

// A late link's name is its file's own link name with this before the
// extension; the back link beside the stored file to the first late link
// ends in kLateBack.
constexpr const char *kLateTag = ".late";
constexpr const char *kLateBack = ".late.timeline";

// A time as late entry names carry it, "<sec>.<6 digits of usec>": the
// position after it with *usec, or null.
const char *late_time(const char *p, uint64_t *usec)
{
    const char *s = p;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p == s || p - s > 10 || *p != '.')
        return nullptr;
    const char *frac = ++p;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p - frac != 6)
        return nullptr;
    *usec = uint64_t(leading_number(s)) * 1000000 + uint64_t(leading_number(frac));
    return p;
}

// Makes the slot levels of slot_dir below root. The root is named by the
// user and may be a link; the levels below it are ours to make, and one
// that is a link (planted, or left by hand) would put the links, and the
// directories made under it, wherever it points. Each level is checked
// before the next is made inside it.
int make_slot_dirs(const std::string &root, const std::string &slot, mode_t dir_mode)
{
    if (mkdir_p(root.c_str(), dir_mode) != 0)
        return -1;
    for (size_t at = slot.find('/', root.size() + 1);; at = slot.find('/', at + 1)) {
        const std::string level = slot.substr(0, at);
        struct stat st;
        if (mkdir(level.c_str(), dir_mode) != 0 && errno != EEXIST)
            return -1;
        if (lstat(level.c_str(), &st) != 0)
            return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            return -1;
        }
        if (at == std::string::npos)
            break;
    }
    return 0;
}

// The least record time of a plain pcap file, from its record headers: 1
// with *least_ns, 0 when it holds no whole record or is no pcap file. Only
// the file's own records count: the walk stops at one that does not fit.
int pcap_least(const char *path, uint64_t *least_ns)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    pkz_record_walk w;
    const bool walked = pkz_walk_records(fd, nullptr, nullptr, &w) == 0 && w.format == PKZ_STORED_PCAP && w.timed > 0;
    close(fd);
    if (walked)
        *least_ns = w.least_ns;
    return walked ? 1 : 0;
}

// The least record time the index (when given, and made for the file) or
// else the header of a pkz file states: 1 with *least_ns, 0 when neither
// states one.
int header_least(const char *file, const char *index, bool compressed, uint64_t *least_ns)
{
    (void)compressed;  // the file's own header tells
    pkz_stored_facts f;
    uint64_t greatest;
    return pkz_stored_facts_read(file, index, 0, &f) == 0 && pkz_stored_range(&f, least_ns, &greatest) ? 1 : 0;
}

// The least record time a complete stored file holds: from its index, the
// header of a pkz file, else the records of a plain pcap file. 1 with
// *least_ns, 0 when none can be told.
int stated_least(const char *file, const char *index, bool compressed, uint64_t *least_ns)
{
    if (header_least(file, index, compressed, least_ns))
        return 1;
    return compressed ? 0 : pcap_least(file, least_ns);
}

// What the walk remembers to find files linked late.
struct walk_state {
    int64_t first_slot = 0;
    // Names taken (or passed over) per slot start.
    std::map<int64_t, std::set<std::string>> seen;
    // Late files to take next, in time order: slot start and name.
    std::vector<std::pair<int64_t, std::string>> pending;
    size_t pending_pos = 0;
    std::string last;           // name of the last file taken
    int64_t last_slot = -1;     // its slot
    // The slots of the walk that exist, listed at the first step.
    std::vector<int64_t> slots;
    size_t slot_pos = 0;
    bool listed = false;
    // Past the slot of end: the next slot to look at, and whether a file
    // there stated a least time after end (the walk ends with that slot).
    bool beyond = false, beyond_done = false;
    int64_t beyond_from = 0;
    // Late entries whose span meets the walk's, by the slot after whose own
    // files each is read; all that are left once the slots are used up.
    struct late_entry {
        int64_t take_slot;
        std::string dir, name;
        uint64_t least_ns;
    };
    std::vector<late_entry> late;
    size_t late_pos = 0;
    bool late_flush = false;
    // Late entries or links that do not lead to their file, by the file's
    // own link name: the path and what is wrong. A problem only when the
    // walk does not read the file after all.
    std::map<std::string, std::pair<std::string, std::string>> unsound;
};

walk_state &state_of(pkz_timeline_walk *w)
{
    return *static_cast<walk_state *>(w->state);
}

bool slot_name(const char *name, int64_t slot_start)
{
    size_t len = strlen(name);
    if (name[0] == '.' || len <= 3 || !(has_suffix(name, len, ".pcap") || has_suffix(name, len, ".pkz")) ||
        timeline_late_name(name, nullptr, 0))
        return false;
    // Across the end of daylight saving time two slots share one directory:
    // each slot takes only its own 600 seconds, so no file is read twice.
    int64_t epoch = timeline_name_epoch(name);
    return epoch >= slot_start && epoch < slot_start + kSlot;
}

void note_problem(pkz_timeline_walk *w, const char *path, const char *what)
{
    pkz_log_error("%s: %s", path, what);
    if (w->problems++ > 0)
        return;
    snprintf(w->problem, sizeof w->problem, "%s", what);
    if (strlen(path) < sizeof w->problem_path)
        memcpy(w->problem_path, path, strlen(path) + 1);
}

// The late links that did not lead to their file, for files the walk did
// not read otherwise: their records before their own slot are missing.
void note_unsound(pkz_timeline_walk *w)
{
    walk_state &st = state_of(w);
    for (const auto &u : st.unsound) {
        char text[200];
        snprintf(text, sizeof text, "%s: not followed, so the records of its file before its own slot are not in "
                                    "this extraction", u.second.second.c_str());
        note_problem(w, u.second.first.c_str(), text);
    }
    st.unsound.clear();
}

// Files of a slot that the walk has not met yet: those that come after the
// last file taken go to pending, the others are late.
void find_late_files(pkz_timeline_walk *w, int64_t slot_start)
{
    walk_state &st = state_of(w);
    char dir[PKZ_TIMELINE_PATH_MAX];
    if (timeline_slot_dir(dir, sizeof dir, w->root, slot_start) != 0)
        return;
    struct dirent **list = nullptr;
    int n = scandir(dir, &list, not_hidden, epoch_file_name_compare);
    if (n < 0)
        return;
    std::set<std::string> &seen = st.seen[slot_start];
    for (int i = 0; i < n; i++) {
        const char *name = list[i]->d_name;
        if (slot_name(name, slot_start) && seen.insert(name).second) {
            if (st.last.empty() || epoch_name_compare(name, st.last.c_str()) > 0) {
                st.pending.emplace_back(slot_start, name);
            } else {
                const std::string late = std::string(dir) + "/" + name;
                note_problem(w, late.c_str(),
                             "linked into the timeline after later files were read (the timeline is "
                             "being written): its packets are not in this extraction; run it again");
            }
        }
        free(list[i]);
    }
    free(list);
}

// Looks again at the slots from `from` up to (not including) `to`; true when
// late files to take were found.
bool look_again(pkz_timeline_walk *w, int64_t from, int64_t to)
{
    walk_state &st = state_of(w);
    const size_t before = st.pending.size();
    std::vector<int64_t> slots;
    int err;
    list_slots(w->root, from, to, slots, nullptr, &err); // what could be listed
    for (int64_t slot : slots)
        find_late_files(w, slot);
    std::stable_sort(st.pending.begin() + (long)st.pending_pos, st.pending.end(),
                     [](const auto &a, const auto &b) { return epoch_name_compare(a.second.c_str(), b.second.c_str()) < 0; });
    return st.pending.size() > before;
}

void free_listing(pkz_timeline_walk *w)
{
    if (w->listing) {
        for (int i = 0; i < w->count; i++)
            free(w->listing[i]);
        free(w->listing);
    }
    w->listing = nullptr;
    w->count = 0;
    w->pos = 0;
    w->slot_open = 0;
}

void close_current(pkz_timeline_walk *w, const pkz_timeline_file_ops *ops, void *ctx)
{
    if (w->file_open && ops && ops->close_file)
        ops->close_file(ctx);
    if (w->index_loaded && ops && ops->free_index)
        ops->free_index(ctx);
    w->file_open = 0;
    w->index_loaded = 0;
}

// The absolute paths a linking call works on, the root without a trailing
// '/'; false with errno (EINVAL for a path missing).
bool linking_paths(const char *timeline_root, const char *file_path, const char *index_path, int with_index,
                   std::string &root, std::string &file, std::string &index)
{
    if (!timeline_root || !file_path || (with_index && !index_path)) {
        errno = EINVAL;
        return false;
    }
    if (!absolute_path(timeline_root, root) || !absolute_path(file_path, file) ||
        (with_index && !absolute_path(index_path, index)))
        return false;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return true;
}

// One link to make: at -> target; created once made by this call.
struct link_step {
    std::string target, at;
    bool created;
};

void undo_steps(const std::vector<link_step> &steps, size_t n)
{
    for (size_t j = n; j-- > 0;)
        if (steps[j].created)
            unlink(steps[j].at.c_str());
}

// Makes every step, or none: what was made is removed again on a failure.
bool make_steps(std::vector<link_step> &steps)
{
    for (size_t i = 0; i < steps.size(); i++) {
        if (!make_link(steps[i].target, steps[i].at, steps[i].created)) {
            const int saved = errno;
            undo_steps(steps, i);
            errno = saved;
            return false;
        }
    }
    return true;
}

} // namespace

// Defined with the removal helpers, which lie inside the C interface.
extern "C" {
namespace {
bool slot_levels(int64_t slot_time, std::string names[5]);
}
}

namespace {

// Where a file's late entry goes, below the timeline root: the deepest
// level, down to the hour, that holds the slot of its least time and its
// own slot ("/YYYY/MM/DD/hh" at most, "" for the root itself), and how many
// levels deep that is. Local time only moves forward above the minute (the
// hour that repeats when daylight saving ends repeats minutes), so every
// time between the two lies below it.
int late_entry_level(int64_t least_s, int64_t own_s, std::string &tail)
{
    std::string a[5], b[5];
    tail.clear();
    if (!slot_levels(least_s, a) || !slot_levels(own_s, b))
        return -1;
    int depth = 0;
    for (; depth < 4 && a[depth] == b[depth]; depth++)
        tail += "/" + a[depth];
    return depth;
}

// The steps of a file's late entry (and its index's) with their back links,
// when its least time lies in a slot before its own; none otherwise.
bool late_steps(const std::string &root, const std::string &file, const std::string *index, struct timeval first,
                struct timeval least, bool compressed, std::vector<link_step> &steps, std::string &dir)
{
    const int64_t own_slot = first.tv_sec - first.tv_sec % kSlot;
    if (least.tv_sec < 0 || least.tv_sec >= own_slot)
        return true;
    std::string tail;
    if (late_entry_level(least.tv_sec, first.tv_sec, tail) < 0)
        return false;
    dir = root + tail;
    char name[96];
    snprintf(name, sizeof name, "/%u.%06u%s.%u.%06u%s", (unsigned)first.tv_sec, (unsigned)first.tv_usec, kLateTag,
             (unsigned)least.tv_sec, (unsigned)least.tv_usec, compressed ? ".pkz" : ".pcap");
    const std::string entry = dir + name;
    if (!fits(entry + ".idx"))
        return false;
    steps.push_back({file, entry, false});
    steps.push_back({entry, file + kLateBack, false});
    if (index) {
        steps.push_back({*index, entry + ".idx", false});
        steps.push_back({entry + ".idx", *index + kLateBack, false});
    }
    return true;
}

} // namespace

extern "C" {

int mkdir_p(const char *path, mode_t mode)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    std::string p(path);
    if (!fits(p))
        return -1;
    size_t pos = 0;
    while (pos < p.size()) {
        size_t next = p.find('/', pos + 1);
        if (next == std::string::npos)
            next = p.size();
        std::string prefix = p.substr(0, next);
        pos = next;
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

int timeline_slot_dir(char *out, size_t size, const char *root, int64_t slot_time)
{
    if (!out || !root || slot_time < 0) {
        errno = EINVAL;
        return -1;
    }
    time_t slot = (time_t)(slot_time - slot_time % kSlot);
    struct tm tm;
    if (!localtime_r(&slot, &tm)) {
        errno = EINVAL;
        return -1;
    }
    int n = snprintf(out, size, "%s/%04u/%02u/%02u/%02u/%02u", root, (unsigned)(tm.tm_year + 1900),
                     (unsigned)(tm.tm_mon + 1), (unsigned)tm.tm_mday, (unsigned)tm.tm_hour,
                     (unsigned)tm.tm_min);
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int64_t timeline_name_epoch(const char *name)
{
    if (!name)
        return -1;
    const char *s = strip_sequence_prefix(name);
    if (*s < '0' || *s > '9')
        return -1;
    return leading_number(s);
}

int timeline_late_span(const char *name, uint64_t *least_us, uint64_t *first_us, char *own, size_t own_size)
{
    if (!name)
        return 0;
    uint64_t first, least;
    const char *p = late_time(name, &first);
    if (!p || strncmp(p, kLateTag, strlen(kLateTag)) != 0 || p[strlen(kLateTag)] != '.')
        return 0;
    const char *ext = late_time(p + strlen(kLateTag) + 1, &least);
    if (!ext || (strcmp(ext, ".pcap") != 0 && strcmp(ext, ".pkz") != 0))
        return 0;
    if (own) {
        const int n = snprintf(own, own_size, "%.*s%s", (int)(p - name), name, ext);
        if (n < 0 || (size_t)n >= own_size)
            return 0;
    }
    if (least_us)
        *least_us = least;
    if (first_us)
        *first_us = first;
    return 1;
}

int timeline_late_name(const char *name, char *own, size_t own_size)
{
    if (!name)
        return 0;
    if (timeline_late_span(name, nullptr, nullptr, own, own_size))
        return 1;
    const char *p = name;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p == name || p - name > 20 || *p != '.')
        return 0;
    const char *frac = ++p;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p - frac != 6 || strncmp(p, kLateTag, strlen(kLateTag)) != 0)
        return 0;
    const char *ext = p + strlen(kLateTag);
    if (strcmp(ext, ".pcap") != 0 && strcmp(ext, ".pkz") != 0)
        return 0;
    if (own) {
        const int n = snprintf(own, own_size, "%.*s%s", (int)(p - name), name, ext);
        if (n < 0 || (size_t)n >= own_size)
            return 0;
    }
    return 1;
}

int timeline_name_compare(const struct dirent **a, const struct dirent **b)
{
    const char *na = strip_sequence_prefix((*a)->d_name);
    const char *nb = strip_sequence_prefix((*b)->d_name);
    const char *da = strchr(na, '.');
    const char *db = strchr(nb, '.');
    if (da && db && da != na && db != nb) {
        // 64-bit so names keep their order past 2038.
        int64_t sa = leading_number(na), sb = leading_number(nb);
        if (sa != sb)
            return sa < sb ? -1 : 1;
        int64_t ua = leading_number(da + 1), ub = leading_number(db + 1);
        if (ua != ub)
            return ua < ub ? -1 : 1;
        return 0;
    }
    return strcmp(na, nb);
}

int timeline_add_links(const char *timeline_root, const char *file_path, const char *index_path,
                       struct timeval first_packet, int with_index, int compressed, mode_t dir_mode)
{
    if (!file_path || (with_index && !index_path)) {
        errno = EINVAL;
        return -1;
    }
    uint64_t least_ns;
    const int known = stated_least(file_path, with_index ? index_path : nullptr, compressed != 0, &least_ns);
    struct timeval least = first_packet;
    if (known == 1) {
        least.tv_sec = (time_t)(least_ns / 1000000000ull);
        least.tv_usec = (suseconds_t)(least_ns % 1000000000ull / 1000);
    }
    return timeline_add_links_least(timeline_root, file_path, index_path, first_packet, least, with_index, compressed,
                                    dir_mode);
}

int timeline_add_links_least(const char *timeline_root, const char *file_path, const char *index_path,
                             struct timeval first_packet, struct timeval least_packet, int with_index, int compressed,
                             mode_t dir_mode)
{
    std::string root, file, index;
    if (first_packet.tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!linking_paths(timeline_root, file_path, index_path, with_index, root, file, index))
        return -1;

    char slot_dir[PKZ_TIMELINE_PATH_MAX];
    if (timeline_slot_dir(slot_dir, sizeof slot_dir, root.c_str(), first_packet.tv_sec) != 0)
        return -1;
    char name[64];
    snprintf(name, sizeof name, "/%u.%06u%s", (unsigned)first_packet.tv_sec,
             (unsigned)first_packet.tv_usec, compressed ? ".pkz" : ".pcap");
    std::string link = std::string(slot_dir) + name;
    std::string back = file + ".timeline";
    std::string index_link = link + ".idx";
    std::string index_back = index + ".timeline";
    if (!fits(link) || !fits(back) || !fits(index_link) || !fits(index_back) || !fits(file + kLateBack) ||
        !fits(index + kLateBack))
        return -1;
    if (make_slot_dirs(root, slot_dir, dir_mode) != 0)
        return -1;

    std::vector<link_step> late, own;
    // Made before the file's own links, so that a file with its own back
    // link has all its links (a restart relinks the others).
    int late_errno = 0;
    std::string late_dir;
    if (!late_steps(root, file, with_index ? &index : nullptr, first_packet, least_packet, compressed != 0, late,
                    late_dir) ||
        !make_steps(late))
        late_errno = errno ? errno : EINVAL;
    own.push_back({file, link, false});
    own.push_back({link, back, false});
    if (with_index) {
        own.push_back({index, index_link, false});
        own.push_back({index_link, index_back, false});
    }
    if (!make_steps(own)) {
        const int saved = errno;
        undo_steps(late, late.size());
        errno = saved;
        return -1;
    }
    if (late_errno) {
        errno = late_errno;
        return PKZ_TIMELINE_LATE_UNLINKED;
    }
    return 0;
}

namespace {

// The slot start a slot directory names (the earlier of two in the hour
// that repeats at the end of daylight saving time), or -1.
int64_t slot_of_dir(const std::string &dir)
{
    static const size_t widths[5] = {4, 2, 2, 2, 2};
    int v[5];
    size_t end = dir.size();
    for (int level = 4; level >= 0; level--) {
        const size_t slash = dir.rfind('/', end - 1);
        if (slash == std::string::npos || end - slash - 1 != widths[level] ||
            !all_digits(dir.c_str() + slash + 1, widths[level]))
            return -1;
        v[level] = (int)leading_number(dir.c_str() + slash + 1);
        end = slash;
        if (end == 0 && level > 0)
            return -1;
    }
    int64_t best = -1;
    for (int dst = 0; dst <= 1; dst++) {
        struct tm tm;
        const time_t t = fields_time(v, dst, &tm);
        if (t < 0)
            continue;
        if (tm.tm_year != v[0] - 1900 || tm.tm_mon != v[1] - 1 || tm.tm_mday != v[2] || tm.tm_hour != v[3] ||
            tm.tm_min != v[4])
            continue;
        if (best < 0 || t < best)
            best = t;
    }
    return best;
}

// ---- Removal through directories held open ----
//
// Each removal acts on a name in a directory held open, reached one name at
// a time with O_NOFOLLOW, so a directory swapped after it was checked is
// never where a name goes from. A rule may judge every directory searched
// and every name removed for the user a removal speaks for.

// Symbolic links one path may pass, as the kernel allows.
constexpr int kMaxLinks = 40;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string base_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory part of a link target, "." for a bare name.
std::string target_dir(const std::string &target)
{
    return target.find('/') == std::string::npos ? "." : dir_of(target);
}

std::string joined(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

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

// Pushes the names of path so that the first is taken next.
void push_names(std::vector<std::string> &todo, const std::string &path)
{
    for (size_t end = path.size(); end > 0;) {
        const size_t slash = path.rfind('/', end - 1);
        const size_t start = slash == std::string::npos ? 0 : slash + 1;
        if (end > start)
            todo.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        end = slash;
    }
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

// The level names of slot_time's directory: year, month, day, hour, minute.
bool slot_levels(int64_t slot_time, std::string names[5])
{
    char dir[64];
    if (timeline_slot_dir(dir, sizeof dir, "", slot_time) != 0)
        return false;
    std::vector<std::string> todo;
    push_names(todo, dir);
    if (todo.size() != 5)
        return false;
    for (int k = 0; k < 5; k++)
        names[k] = todo[4 - k];
    return true;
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

int timeline_list_slots(const char *root, int64_t from_s, int64_t to_s, int64_t **slots, size_t *count,
                        char *failed, size_t failed_size)
{
    if (!root || !slots || !count) {
        errno = EINVAL;
        return -1;
    }
    *slots = nullptr;
    *count = 0;
    std::vector<int64_t> found;
    std::string where;
    int err = 0;
    try {
        if (!list_slots(root, from_s, to_s, found, &where, &err)) {
            if (failed && failed_size)
                snprintf(failed, failed_size, "%s", where.c_str());
            errno = err;
            return -1;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    if (found.empty())
        return 0;
    *slots = static_cast<int64_t *>(malloc(found.size() * sizeof(int64_t)));
    if (!*slots) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(*slots, found.data(), found.size() * sizeof(int64_t));
    *count = found.size();
    return 0;
}

int timeline_next_slot(const char *root, int64_t from_s, int64_t *slot)
{
    if (!root || !slot) {
        errno = EINVAL;
        return -1;
    }
    int err = 0;
    if (next_slot(root, from_s, slot, &err))
        return 1;
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

int timeline_stated_least(const char *path, uint64_t *least_ns)
{
    if (!path || !least_ns) {
        errno = EINVAL;
        return -1;
    }
    const std::string index = std::string(path) + ".idx";
    return header_least(path, index.c_str(), has_suffix(path, strlen(path), ".pkz"), least_ns);
}

int timeline_list_late(const char *root, uint64_t begin_ns, uint64_t end_ns, char ***paths, size_t *count)
{
    if (!root || !paths || !count) {
        errno = EINVAL;
        return -1;
    }
    *paths = nullptr;
    *count = 0;
    std::vector<std::string> out;
    try {
        std::vector<int64_t> slots;
        std::vector<late_found> found;
        int err;
        const int64_t from = int64_t(begin_ns / 1000000000ull), to = int64_t(end_ns / 1000000000ull) + 1;
        if (!list_slots(root, from, to, slots, nullptr, &err, &found)) {
            errno = err;
            return -1;
        }
        for (const late_found &f : found) {
            uint64_t least_us, first_us;
            if (timeline_late_span(f.name.c_str(), &least_us, &first_us, nullptr, 0) && least_us <= end_ns / 1000 &&
                first_us * 1000 >= begin_ns)
                out.push_back(f.dir + "/" + f.name);
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    if (out.empty())
        return 0;
    char **list = static_cast<char **>(calloc(out.size(), sizeof *list));
    if (!list) {
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < out.size(); i++) {
        list[i] = strdup(out[i].c_str());
        if (!list[i]) {
            timeline_free_paths(list, i);
            errno = ENOMEM;
            return -1;
        }
    }
    *paths = list;
    *count = out.size();
    return 0;
}

void timeline_free_paths(char **paths, size_t count)
{
    for (size_t i = 0; paths && i < count; i++)
        free(paths[i]);
    free(paths);
}

namespace {

// A relative link target is relative to the link's own directory.
std::string resolve_target(const std::string &link, const std::string &target)
{
    if (!target.empty() && target[0] == '/')
        return target;
    return dir_of(link) + "/" + target;
}

// Whether link is a symbolic link that leads to the stored file: by its
// path, or, with id, to the file id describes.
bool leads_to_file(const std::string &link, const std::string &stored, const struct stat *id)
{
    struct stat st;
    std::string points_to;
    if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !read_link(link, points_to))
        return false;
    const std::string resolved = resolve_target(link, points_to);
    struct stat a;
    return resolved == stored || (id && stat(resolved.c_str(), &a) == 0 && same_inode(a, *id));
}

// The late entry, or the late links of every slot from the first up to
// the one before the own slot, that the late back link `back` leads to
// under root, and the time of the file's own link in *first_us. False when
// it names nothing of the kind there.
bool late_names(const std::string &root, const std::string &back, std::vector<std::string> &paths,
                uint64_t *first_us)
{
    std::string target;
    if (!read_link(back, target))
        return false;
    const std::string first = resolve_target(back, target);
    if (first.compare(0, root.size() + 1, root + "/") != 0)
        return false;
    const std::string name = base_of(first);
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    const std::string bare = index ? name.substr(0, name.size() - 4) : name;
    if (timeline_late_span(bare.c_str(), nullptr, first_us, nullptr, 0)) {
        paths.push_back(first);
        return true;
    }
    char own[128];
    const int64_t from = slot_of_dir(dir_of(first));
    if (from < 0 || !timeline_late_name(bare.c_str(), own, sizeof own) || !late_time(own, first_us))
        return false;
    const int64_t own_s = int64_t(*first_us / 1000000);
    for (int64_t t = from, n = 0; t < own_s - own_s % kSlot && n < PKZ_TIMELINE_LATE_SLOTS; t += kSlot, n++) {
        char slot[PKZ_TIMELINE_PATH_MAX];
        if (timeline_slot_dir(slot, sizeof slot, root.c_str(), t) == 0)
            paths.push_back(std::string(slot) + "/" + name);
    }
    return true;
}

// Removes what stands at a late entry's or link's name in the timeline: a
// symbolic link, or an entry of this user's that is no directory (a FIFO or
// file put there by hand). False when something else stays there.
bool clear_late_name(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISLNK(st.st_mode) && (S_ISDIR(st.st_mode) || st.st_uid != geteuid()))
        return false;
    return unlink(path.c_str()) == 0;
}

} // namespace

int timeline_check_late_links(const char *timeline_root, const char *file_path, const char *index_path,
                              int with_index, int compressed, mode_t dir_mode)
{
    std::string root, file, index;
    if (!linking_paths(timeline_root, file_path, index_path, with_index, root, file, index))
        return -1;
    struct side {
        std::string stored, back;
        std::vector<std::string> paths;
    } sides[2] = {{file, file + kLateBack, {}}, {index, index + kLateBack, {}}};
    const int count = with_index ? 2 : 1;
    int backs = 0;
    bool sound = true;
    uint64_t first_us = 0;
    for (int i = 0; i < count; i++) {
        side &s = sides[i];
        struct stat st, id;
        if (lstat(s.back.c_str(), &st) != 0)
            continue;
        backs++;
        uint64_t f;
        if (!late_names(root, s.back, s.paths, &f)) {
            sound = false;
            continue;
        }
        first_us = f;
        const bool known = stat(s.stored.c_str(), &id) == 0;
        for (const std::string &p : s.paths)
            if (!leads_to_file(p, s.stored, known ? &id : nullptr))
                sound = false;
    }
    if (backs == 0 || (sound && backs == count))
        return 0;
    // The own link names the file's first record when no late name does.
    std::string own;
    if (!first_us && read_link(file + ".timeline", own) && !late_time(own.c_str() + own.rfind('/') + 1, &first_us))
        first_us = 0;
    for (int i = 0; i < count; i++) {
        // What still leads to the file goes as every removal takes it, with
        // the levels it empties; what stands in its place is cleared after.
        timeline_remove_late_links(sides[i].stored.c_str());
        for (const std::string &p : sides[i].paths)
            clear_late_name(p);
        if (!clear_late_name(sides[i].back)) {
            errno = EEXIST;
            return -1;
        }
    }
    uint64_t least_ns;
    if (!first_us) {
        errno = ENOENT;
        return -1;
    }
    const struct timeval first = {time_t(first_us / 1000000), suseconds_t(first_us % 1000000)};
    if (stated_least(file.c_str(), with_index ? index.c_str() : nullptr, compressed != 0, &least_ns) != 1)
        return 2;
    const struct timeval least = {time_t(least_ns / 1000000000ull), suseconds_t(least_ns % 1000000000ull / 1000)};
    std::vector<link_step> steps;
    std::string dir;
    if (!late_steps(root, file, with_index ? &index : nullptr, first, least, compressed != 0, steps, dir))
        return -1;
    if (steps.empty())
        return 2;
    if ((dir != root && make_slot_dirs(root, dir, dir_mode) != 0) || !make_steps(steps))
        return -1;
    return 1;
}

void timeline_set_stop_flag(const volatile sig_atomic_t *flag)
{
    g_stop_flag.store(flag, std::memory_order_relaxed);
}

int timeline_stop_requested(void)
{
    return stop_requested() ? 1 : 0;
}

int timeline_walk_init(pkz_timeline_walk *w, const char *root, uint64_t begin_ns, uint64_t end_ns)
{
    if (!w || !root || !*root) {
        errno = EINVAL;
        return -1;
    }
    size_t len = strlen(root);
    while (len > 1 && root[len - 1] == '/')
        len--;
    if (len >= sizeof w->root) {
        errno = ENAMETOOLONG;
        return -1;
    }
    walk_state *st = new (std::nothrow) walk_state;
    if (!st) {
        errno = ENOMEM;
        return -1;
    }
    memset(w, 0, sizeof *w);
    w->state = st;
    memcpy(w->root, root, len);
    w->root[len] = '\0';
    if (len == 1 && root[0] == '/')
        w->root[0] = '\0'; // "%s/%04u..." then starts at "/"
    w->begin_ns = begin_ns;
    w->end_ns = end_ns;
    int64_t begin_s = (int64_t)(begin_ns / 1000000000ULL);
    int64_t first = begin_s - begin_s % kSlot - kSlot;
    w->slot_time = first < 0 ? 0 : first;
    st->first_slot = w->slot_time;
    w->ended = end_ns < begin_ns; // an empty interval holds no packet
    return 0;
}

namespace {

// Lists slot_start's directory as the open slot: 1 when it holds entries,
// 0 when it is empty or missing, -1 when it may not be read (the walk ends).
int open_slot(pkz_timeline_walk *w, int64_t slot_start)
{
    w->slot_start = slot_start;
    if (timeline_slot_dir(w->slot_dir, sizeof w->slot_dir, w->root, w->slot_start) != 0) {
        pkz_log_error("Unable to build the slot directory of %lld under %s", (long long)w->slot_start, w->root);
        return 0;
    }
    pkz_log_info("Scanning %s..", w->slot_dir);
    struct dirent **list = nullptr;
    int n = scandir(w->slot_dir, &list, not_hidden, epoch_file_name_compare);
    if (n < 0 && errno == EACCES) {
        pkz_log_error("Unable to read %s, please check application permissions", w->slot_dir);
        note_problem(w, w->slot_dir, "the slot directory may not be read: the walk ends here");
        w->ended = 1;
        return -1;
    }
    if (n <= 0) {
        free(list);
        pkz_log_info("No matching indexes found on %s", w->slot_dir);
        return 0;
    }
    w->listing = list;
    w->count = n;
    w->pos = 0;
    w->slot_open = 1;
    return 1;
}

// Keeps the late entries found that the walk is to read: those whose
// span, from the least time to the first record (the file's own link
// finds the rest), meets [begin, end], in the order they are read.
void take_late_entries(pkz_timeline_walk *w, const std::vector<late_found> &found)
{
    walk_state &st = state_of(w);
    for (const late_found &f : found) {
        uint64_t least_us, first_us;
        if (!timeline_late_span(f.name.c_str(), &least_us, &first_us, nullptr, 0) || least_us > w->end_ns / 1000 ||
            first_us * 1000 < w->begin_ns)
            continue;
        const int64_t least_s = int64_t(least_us / 1000000);
        st.late.push_back({std::max(st.first_slot, least_s - least_s % kSlot), f.dir, f.name, least_us * 1000});
    }
    std::sort(st.late.begin(), st.late.end(), [](const auto &a, const auto &b) {
        return a.take_slot != b.take_slot ? a.take_slot < b.take_slot
                                          : epoch_name_compare(a.name.c_str(), b.name.c_str()) < 0;
    });
}

bool stop_walk(pkz_timeline_walk *w)
{
    if (!stop_requested())
        return false;
    pkz_log_info("Stop requested: the walk of %s ends", w->root);
    w->ended = 1;
    return true;
}

} // namespace

int timeline_next_dir(pkz_timeline_walk *w)
{
    free_listing(w);
    walk_state &st = state_of(w);
    const int64_t end_s = (int64_t)(w->end_ns / 1000000000ULL);
    if (!w->ended && !st.listed) {
        st.listed = true;
        std::string failed;
        int err;
        std::vector<late_found> late;
        if (!list_slots(w->root, w->slot_time, end_s + 1, st.slots, &failed, &err, &late)) {
            if (err == EACCES) {
                pkz_log_error("Unable to read %s, please check application permissions", failed.c_str());
                note_problem(w, failed.c_str(), "the timeline directory may not be read: the walk ends here");
            }
            w->ended = 1;
        }
        take_late_entries(w, late);
    }
    while (!w->ended && !st.beyond && st.slot_pos < st.slots.size()) {
        if (stop_walk(w))
            break;
        const int64_t slot = st.slots[st.slot_pos++];
        w->slot_time = slot + kSlot;
        const int r = open_slot(w, slot);
        if (r < 0) {
            note_unsound(w);
            return 0;
        }
        if (r == 0)
            continue;
        // Listed after this slot, files of the slots passed since the last
        // file taken are listed again: one linked meanwhile comes first.
        look_again(w, st.last_slot < 0 ? st.first_slot : st.last_slot, w->slot_start);
        pkz_log_debug("Begin timeline: %s", w->slot_dir);
        return 1;
    }
    if (!w->ended && !st.beyond && !st.late_flush && st.late_pos < st.late.size()) {
        // Late entries of slots after the last that holds files.
        st.late_flush = true;
        w->slot_open = 1;
        return 1;
    }
    if (!w->ended && !st.beyond) {
        // Every slot of the walk once more, until no new file turns up.
        if (look_again(w, st.first_slot, end_s + 1)) {
            w->slot_open = 1;
            return 1;
        }
        st.beyond = true;
        st.beyond_from = end_s - end_s % kSlot + kSlot;
    }
    while (!w->ended && !st.beyond_done) {
        if (stop_walk(w))
            break;
        int64_t slot;
        int err;
        if (!next_slot(w->root, st.beyond_from, &slot, &err))
            break;
        st.beyond_from = slot + kSlot;
        w->slot_time = st.beyond_from;
        const int r = open_slot(w, slot);
        if (r < 0) {
            note_unsound(w);
            return 0;
        }
        if (r > 0) {
            pkz_log_debug("Past the end: %s", w->slot_dir);
            return 1;
        }
    }
    if (!w->ended)
        pkz_log_debug("End timeline: %s", w->root);
    w->ended = 1;
    note_unsound(w);
    return 0;
}

namespace {

// Takes a name as the walk's current file; false when its path is too long.
// A late link's name says nothing of the order of the slot's own files.
bool take_file(pkz_timeline_walk *w, int64_t slot_start, const char *dir, const char *name, bool late = false)
{
    walk_state &st = state_of(w);
    st.seen[slot_start].insert(name);
    int n = snprintf(w->file_path, sizeof w->file_path, "%s/%s", dir, name);
    int m = snprintf(w->index_path, sizeof w->index_path, "%s.idx", w->file_path);
    if (n < 0 || (size_t)n >= sizeof w->file_path || m < 0 || (size_t)m >= sizeof w->index_path) {
        pkz_log_warning("Path too long, skipping %s/%s", dir, name);
        return false;
    }
    if (!late && (st.last.empty() || epoch_name_compare(name, st.last.c_str()) > 0))
        st.last = name;
    if (!late)
        st.unsound.erase(name);
    st.last_slot = slot_start;
    w->late = late;
    w->late_least_ns = 0;
    pkz_log_info("Evaluating %s", w->file_path);
    return true;
}

// Whether a late link's file is still to be read: neither through its own
// link nor through an earlier late link. Its own name in its own slot
// stands for it, so the own link is then passed over like a file taken.
bool late_unread(const walk_state &st, const char *own)
{
    const int64_t epoch = timeline_name_epoch(own);
    const auto seen = st.seen.find(epoch - epoch % kSlot);
    return seen == st.seen.end() || !seen->second.count(own);
}

// Whether the late entry or link at path leads to a regular file, and to
// the one the file's own link leads to where that link is there. One that
// does not is a problem of its own: passed over, so that the file is still
// read through its own link. One gone meanwhile (removed with its file) is
// passed over in silence.
bool late_leads_to_own(pkz_timeline_walk *w, const char *path, const char *own)
{
    struct stat l, f, o;
    if (lstat(path, &l) != 0)
        return false;
    const char *what = nullptr;
    if (!S_ISLNK(l.st_mode)) {
        what = "the late link is no symbolic link";
    } else if (stat(path, &f) != 0) {
        what = "the late link leads to no file";
    } else if (!S_ISREG(f.st_mode)) {
        what = "the late link leads to no regular file";
    } else {
        char own_path[PKZ_TIMELINE_PATH_MAX];
        const int64_t epoch = timeline_name_epoch(own);
        if (timeline_slot_dir(own_path, sizeof own_path, w->root, epoch) == 0 &&
            strlen(own_path) + 1 + strlen(own) < sizeof own_path) {
            strcat(strcat(own_path, "/"), own);
            if (stat(own_path, &o) == 0 && (o.st_dev != f.st_dev || o.st_ino != f.st_ino))
                what = "the late link leads to another file than its own link";
        }
    }
    if (!what)
        return true;
    state_of(w).unsound.emplace(own, std::make_pair(std::string(path), std::string(what)));
    return false;
}


// Takes the late entry or link dir/name of the file whose own link is own
// when that file is still unread and the link leads to it; the own link is
// then passed over.
bool take_late(pkz_timeline_walk *w, int64_t slot_start, const char *dir, const char *name, const char *own,
               uint64_t least_ns)
{
    walk_state &st = state_of(w);
    char path[PKZ_TIMELINE_PATH_MAX];
    const int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (!late_unread(st, own) || n < 0 || (size_t)n >= sizeof path || !late_leads_to_own(w, path, own))
        return false;
    const int64_t epoch = timeline_name_epoch(own);
    st.seen[epoch - epoch % kSlot].insert(own);
    st.unsound.erase(own);
    if (!take_file(w, slot_start, dir, name, true))
        return false;
    w->late_least_ns = least_ns;
    return true;
}

// Takes the next late entry to be read by the end of slot upto.
bool next_late(pkz_timeline_walk *w, int64_t upto)
{
    walk_state &st = state_of(w);
    while (st.late_pos < st.late.size() && st.late[st.late_pos].take_slot <= upto) {
        const walk_state::late_entry &e = st.late[st.late_pos++];
        char own[128];
        if (timeline_late_span(e.name.c_str(), nullptr, nullptr, own, sizeof own) &&
            take_late(w, e.take_slot, e.dir.c_str(), e.name.c_str(), own, e.least_ns))
            return true;
    }
    return false;
}

} // namespace

namespace {

// Past the slot of end: whether the file name in the open slot states a
// least time at or before end. One that states none is taken to start with
// its first record, as its link is named.
bool stated_before_end(pkz_timeline_walk *w, const char *name)
{
    char path[PKZ_TIMELINE_PATH_MAX];
    const int n = snprintf(path, sizeof path, "%s/%s", w->slot_dir, name);
    if (n < 0 || (size_t)n >= sizeof path)
        return false;
    uint64_t least;
    if (timeline_stated_least(path, &least) != 1)
        return false;
    pkz_log_debug("%s states records from %llu ns on", path, (unsigned long long)least);
    return least <= w->end_ns;
}

} // namespace

int timeline_next_file(pkz_timeline_walk *w)
{
    walk_state &st = state_of(w);
    for (;;) {
        while (st.pending_pos < st.pending.size()) {
            const auto &late = st.pending[st.pending_pos++];
            char dir[PKZ_TIMELINE_PATH_MAX];
            if (timeline_slot_dir(dir, sizeof dir, w->root, late.first) == 0 &&
                take_file(w, late.first, dir, late.second.c_str()))
                return 1;
        }
        st.pending.clear();
        st.pending_pos = 0;
        // Late entries go after the files of the slot of their least time.
        const int64_t flush = st.late_flush ? INT64_MAX : w->slot_start;
        if (w->slot_open && !st.beyond && next_late(w, flush == INT64_MAX ? flush : flush - 1))
            return 1;
        while (w->slot_open && w->pos < w->count) {
            const char *name = w->listing[w->pos++]->d_name;
            char own[128];
            if (timeline_late_name(name, own, sizeof own)) {
                // Past the end every file of the range was met through a
                // slot of the walk already.
                if (!st.beyond && take_late(w, w->slot_start, w->slot_dir, name, own, 0))
                    return 1;
                continue;
            }
            if (!slot_name(name, w->slot_start) || st.seen[w->slot_start].count(name))
                continue;
            if (st.beyond && !stated_before_end(w, name)) {
                st.seen[w->slot_start].insert(name);
                st.beyond_done = true;
                continue;
            }
            if (take_file(w, w->slot_start, w->slot_dir, name))
                return 1;
        }
        if (w->slot_open && !st.beyond && next_late(w, flush))
            return 1;
        // The slot is used up: a file linked into it meanwhile is read now.
        if (st.beyond || !w->slot_open || !w->listing || !look_again(w, w->slot_start, w->slot_start + kSlot))
            break;
    }
    free_listing(w);
    return 0;
}

int timeline_upcoming(const pkz_timeline_walk *w, int max, char (*paths)[PKZ_TIMELINE_PATH_MAX])
{
    if (!w->slot_open || !w->listing || !w->state || static_cast<const walk_state *>(w->state)->beyond)
        return 0;
    const walk_state &st = *static_cast<const walk_state *>(w->state);
    const auto seen = st.seen.find(w->slot_start);
    int n = 0;
    for (int i = w->pos; i < w->count && n < max; i++) {
        const char *name = w->listing[i]->d_name;
        char own[128];
        if (timeline_late_name(name, own, sizeof own) ? !late_unread(st, own)
                                                       : (!slot_name(name, w->slot_start) ||
                                                          (seen != st.seen.end() && seen->second.count(name))))
            continue;
        const int len = snprintf(paths[n], PKZ_TIMELINE_PATH_MAX, "%s/%s", w->slot_dir, name);
        if (len > 0 && len < PKZ_TIMELINE_PATH_MAX)
            n++;
    }
    return n;
}

int timeline_open_next_file(pkz_timeline_walk *w, const pkz_timeline_file_ops *ops, void *ctx)
{
    while (timeline_next_file(w)) {
        if (ops->check_file && ops->check_file(ctx, w->file_path) != 0)
            continue;
        pkz_log_info("Reading PCAP %s", w->file_path);
        return 1;
    }
    return 0;
}

int timeline_advance(pkz_timeline_walk *w, const pkz_timeline_file_ops *ops, void *ctx)
{
    for (;;) {
        if (w->ended && !w->file_open)
            return 0;
        if (w->file_open) {
            int len = ops->next_match(ctx);
            if (len > 0 && !w->list_only)
                return len;
            if (len > 0) {
                std::string target;
                if (read_link(w->file_path, target))
                    printf("%s\n", target.c_str());
                else
                    pkz_log_info("Unable to find symlinked file %s", w->file_path);
            }
            close_current(w, ops, ctx);
            continue;
        }
        if (stop_walk(w))
            return 0;
        if (!timeline_open_next_file(w, ops, ctx)) {
            if (!timeline_next_dir(w))
                return 0;
            continue;
        }
        int ir = ops->load_index ? ops->load_index(ctx, w->index_path) : -1;
        if (ir == 0) {
            w->index_loaded = 1;
        } else if (ir == PKZ_TIMELINE_INDEX_OUTSIDE) {
            pkz_log_info("PCAP out of specified time interval, skipping");
            continue;
        } else if (ir == PKZ_TIMELINE_INDEX_EXCLUDES) {
            pkz_log_info("Index bitmaps of %s exclude the filter, skipping PCAP", w->index_path);
            continue;
        } else if (w->filtered) {
            pkz_log_info("filter specified but index file %s not available", w->index_path);
        }
        if (ops->open_file(ctx, w->file_path, w->index_loaded) != 0) {
            pkz_log_info("Error reading PCAP");
            close_current(w, ops, ctx);
            continue;
        }
        w->file_open = 1;
    }
}

void timeline_walk_release(pkz_timeline_walk *w, const pkz_timeline_file_ops *ops, void *ctx)
{
    if (!w)
        return;
    close_current(w, ops, ctx);
    free_listing(w);
    delete static_cast<walk_state *>(w->state);
    w->state = nullptr;
}

} // extern "C"

// ---- Taking over the links of a store copied with its timeline ----------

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
