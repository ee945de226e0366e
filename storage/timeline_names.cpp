// The slot directories of a timeline: the name of a time's slot, the time
// a name or a directory stands for, and the slots of a range, listed or
// probed.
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
#include <algorithm>
#include <ctime>

using namespace timeline_detail;

namespace {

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
            // A late copy entry whose identity does not parse too, for the
            // reader to say.
            if (late && (timeline_late_span(e->d_name, nullptr, nullptr, nullptr, 0) ||
                         (!has_suffix(e->d_name, len, ".idx") && timeline_copy_unreadable(e->d_name))))
                late->push_back({dir, e->d_name});
            else if (late && e->d_name[0] == '.' && timeline_aside_name(e->d_name, nullptr, 0))
                late->push_back({dir, e->d_name, true});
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

} // namespace

namespace timeline_detail {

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

// With late, the late entries of the levels listed are added to it; the
// levels above a short range are then listed too, never probed.
bool list_slots(const char *root, int64_t from, int64_t to, std::vector<int64_t> &out, std::string *failed,
                int *err, std::vector<late_found> *late)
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

} // namespace timeline_detail

extern "C" {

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

} // extern "C"

int timeline_link_form(const char *name)
{
    if (!name)
        return 0;
    // "<sec>.<usec>.pcap" (or .pkz), as the recorder names a file's own
    // link, and ".idx" after it for its index's.
    const char *p = name;
    size_t digits = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        digits++;
    if (digits == 0 || digits > 20 || *p++ != '.')
        return 0;
    for (digits = 0; *p >= '0' && *p <= '9'; p++)
        digits++;
    if (digits != 6)
        return 0;
    return strcmp(p, ".pcap") == 0 || strcmp(p, ".pkz") == 0 || strcmp(p, ".pcap.idx") == 0 ||
                   strcmp(p, ".pkz.idx") == 0
               ? 1
               : 0;
}

int timeline_name_unreadable(const char *name)
{
    if (!name || *name == '.' || timeline_name_epoch(name) < 0 || timeline_link_form(name))
        return 0;
    const size_t len = strlen(name);
    if (!has_suffix(name, len, ".pcap") && !has_suffix(name, len, ".pkz"))
        return 0;
    return timeline_late_name(name, nullptr, 0) == 1 || timeline_copy_name(name, nullptr, 0) == 1 ||
                   timeline_copy_unreadable(name) == 1
               ? 0
               : 1;
}
