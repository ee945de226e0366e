// Late entries: where a file whose records stepped back into earlier slots
// is entered, what their names say, the entries that meet a range, and the
// restart's check that a file's late links still lead to it.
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
#include <ctime>

using namespace timeline_detail;

namespace timeline_detail {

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

} // namespace timeline_detail

namespace {

// The late entry, or the late links of every slot from the first up to the
// one before the own slot, that the late back link `back` of f names
// beneath root, as rests below it, and the time of the file's own link in
// *first_us. False when it leads out of the root (*astray set) or names
// nothing of the kind there.
bool late_names(const root_at &root, const stored_at &f, const std::string &back, std::vector<std::string> &rests,
                uint64_t *first_us, bool *astray)
{
    const std::string target = read_link_at(f.dir, back);
    std::string rest;
    if (target.empty())
        return false;
    if (!rest_beneath(root, target, rest)) {
        *astray = true;
        return false;
    }
    std::vector<std::string> names;
    if (!rest_names(rest, names))
        return false;
    const std::string &name = names.back();
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    const std::string bare = index ? name.substr(0, name.size() - 4) : name;
    uint64_t least_us;
    if (timeline_late_span(bare.c_str(), &least_us, first_us, nullptr, 0)) {
        // Only at the level its times put it.
        std::string tail, levels[5];
        const int depth = late_entry_level(int64_t(least_us / 1000000), int64_t(*first_us / 1000000), tail);
        if (depth < 0 || names.size() != size_t(depth) + 1 || !slot_levels(int64_t(*first_us / 1000000), levels))
            return false;
        for (int k = 0; k < depth; k++)
            if (names[size_t(k)] != levels[k])
                return false;
        rests.push_back(rest);
        return true;
    }
    std::string levels[5], slot_name;
    char own[128];
    if (!slot_rest(rest, levels, slot_name) || !timeline_late_name(bare.c_str(), own, sizeof own) ||
        !late_time(own, first_us))
        return false;
    const int64_t from = slot_of_dir("/" + levels[0] + "/" + levels[1] + "/" + levels[2] + "/" + levels[3] + "/" +
                                     levels[4]);
    if (from < 0)
        return false;
    const int64_t own_s = int64_t(*first_us / 1000000);
    for (int64_t t = from, n = 0; t < own_s - own_s % kSlot && n < PKZ_TIMELINE_LATE_SLOTS; t += kSlot, n++) {
        char slot[PKZ_TIMELINE_PATH_MAX];
        if (timeline_slot_dir(slot, sizeof slot, "", t) == 0)
            rests.push_back(std::string(slot + 1) + "/" + name);
    }
    return true;
}

// Whether the link at rest beneath root leads to the stored file f.
bool rest_leads_to(const root_at &root, const std::string &rest, const stored_at &f)
{
    char name[NAME_MAX + 1];
    Fd dir(pkz_beneath_parent(root.fd, rest.c_str(), PKZ_BENEATH_NO_LINKS, name, sizeof name));
    return dir.fd >= 0 && link_leads_to(dir.fd, name, f.dir, f.name);
}

// Removes what stands at name in dirfd where a late link or back link
// belongs: a symbolic link, or an entry of this user's that is no directory
// (a FIFO or file put there by hand). False when something else stays.
bool clear_late_name_at(int dirfd, const char *name)
{
    struct stat st;
    if (dirfd < 0 || fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return dirfd >= 0 && errno == ENOENT;
    if (!S_ISLNK(st.st_mode) && (S_ISDIR(st.st_mode) || st.st_uid != geteuid()))
        return false;
    return unlinkat(dirfd, name, 0) == 0;
}

// The same at rest beneath root, reached without following links.
bool clear_late_name(const root_at &root, const std::string &rest)
{
    char name[NAME_MAX + 1];
    Fd dir(pkz_beneath_parent(root.fd, rest.c_str(), PKZ_BENEATH_NO_LINKS, name, sizeof name));
    return dir.fd < 0 ? errno == ENOENT : clear_late_name_at(dir.fd, name);
}

} // namespace

extern "C" {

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

int timeline_check_late_links(const char *timeline_root, const char *store_root, const char *file_path,
                              const char *index_root, const char *index_path, int with_index, int compressed,
                              mode_t dir_mode)
{
    std::string root_path, file, index;
    if (!linking_paths(timeline_root, file_path, index_path, with_index, root_path, file, index))
        return -1;
    root_at root;
    if (!open_root(root_path.c_str(), root))
        return -1;
    struct side {
        stored_file f;
        std::string back;
        std::vector<std::string> rests;
    } sides[2];
    const int count = with_index ? 2 : 1;
    for (int i = 0; i < count; i++) {
        if (!open_stored(i ? (index_root ? index_root : store_root) : store_root, i ? index.c_str() : file.c_str(),
                         sides[i].f))
            return -1;
        sides[i].back = sides[i].f.at.name + kLateBack;
    }
    int backs = 0;
    bool sound = true, astray = false;
    uint64_t first_us = 0;
    for (int i = 0; i < count; i++) {
        side &s = sides[i];
        struct stat st;
        if (fstatat(s.f.at.dir, s.back.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        backs++;
        uint64_t f;
        if (!late_names(root, s.f.at, s.back, s.rests, &f, &astray)) {
            sound = false;
            continue;
        }
        first_us = f;
        for (const std::string &p : s.rests)
            if (!rest_leads_to(root, p, s.f.at))
                sound = false;
    }
    if (backs == 0 || (sound && backs == count))
        return 0;
    const int said = astray ? PKZ_TIMELINE_LATE_ASTRAY : 0;
    // The own link names the file's first record when no late name does.
    if (!first_us) {
        const std::string own = base_of(read_link_at(sides[0].f.at.dir, sides[0].f.at.name + ".timeline"));
        if (own.empty() || !late_time(own.c_str(), &first_us))
            first_us = 0;
    }
    for (int i = 0; i < count; i++) {
        // What still leads to the file goes as every removal takes it, with
        // the levels it empties; what stands in its place is cleared after.
        remove_late_links_at(root, sides[i].f.at, nullptr);
        for (const std::string &p : sides[i].rests)
            clear_late_name(root, p);
        if (!clear_late_name_at(sides[i].f.at.dir, sides[i].back.c_str())) {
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
        return 2 | said;
    const struct timeval least = {time_t(least_ns / 1000000000ull), suseconds_t(least_ns % 1000000000ull / 1000)};
    std::vector<link_step> steps;
    std::string dir;
    if (!late_steps(root_path, file, with_index ? &index : nullptr, first, least, compressed != 0, steps, dir))
        return -1;
    if (steps.empty())
        return 2 | said;
    if ((dir != root_path && make_slot_dirs(root_path, dir, dir_mode) != 0) || !make_steps(steps))
        return -1;
    return 1 | said;
}

} // extern "C"
