// Late entries: where a file whose records stepped back into earlier slots
// is entered, what their names say, the entries that meet a range, and the
// restart's check that a file's late links still lead to it.
#include "pkz.h"
#include "timeline_internal.h"

#include <cerrno>
#include <climits>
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
#include <map>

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

// Spans in time order, those that overlap or lie within PKZ_STEP_JOIN_NS
// joined, then the two with the narrowest gap between them joined until at
// most PKZ_STEP_SPANS are left.
void join_spans(std::vector<pkz_time_span> &spans)
{
    std::sort(spans.begin(), spans.end(),
              [](const pkz_time_span &a, const pkz_time_span &b) { return a.least_ns < b.least_ns; });
    std::vector<pkz_time_span> out;
    for (const pkz_time_span &s : spans) {
        if (!out.empty() && (s.least_ns <= out.back().greatest_ns ||
                             s.least_ns - out.back().greatest_ns <= PKZ_STEP_JOIN_NS))
            out.back().greatest_ns = std::max(out.back().greatest_ns, s.greatest_ns);
        else
            out.push_back(s);
    }
    while (out.size() > PKZ_STEP_SPANS) {
        size_t j = 0;
        for (size_t k = 1; k + 1 < out.size(); k++)
            if (out[k + 1].least_ns - out[k].greatest_ns < out[j + 1].least_ns - out[j].greatest_ns)
                j = k;
        out[j].greatest_ns = out[j + 1].greatest_ns;
        out.erase(out.begin() + long(j) + 1);
    }
    spans.swap(out);
}

// The spans of the records of a stored file stamped before its first
// record (first), from one walk over them, with least_ns (the least time
// it states, when given) among them, so that a file whose records cannot
// all be walked is still entered from there.
void file_spans(const std::string &file, const uint64_t *least_ns, struct timeval first,
                std::vector<pkz_time_span> &spans)
{
    pkz_record_steps steps;
    pkz_record_steps_init(&steps, uint64_t(first.tv_sec) * 1000000000ull + uint64_t(first.tv_usec) * 1000);
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pkz_record_walk w;
    const bool walked = fd >= 0 && pkz_walk_record_steps(fd, &steps, &w) == 0;
    if (fd >= 0)
        close(fd);
    spans.clear();
    if (walked)
        spans.assign(steps.spans, steps.spans + steps.count);
    // Unwalked, its records may lie anywhere from the least to the first.
    if (least_ns)
        spans.push_back({*least_ns, walked ? *least_ns : std::max(*least_ns, steps.before_ns - 1)});
    join_spans(spans);
}

// The spans a walk noted (steps: the records before its first one), with
// those from the first record on that still lie before the own slot of
// first (a link named a little after the first record, into the next slot).
std::vector<pkz_time_span> step_spans(const pkz_record_steps &steps, struct timeval first)
{
    std::vector<pkz_time_span> spans(steps.spans, steps.spans + std::min<uint32_t>(steps.count, PKZ_STEP_SPANS));
    const uint64_t own_ns = uint64_t(first.tv_sec - first.tv_sec % kSlot) * 1000000000ull;
    if (steps.records && steps.before_ns < own_ns)
        spans.push_back({steps.before_ns, own_ns - 1});
    return spans;
}

// Where a file's late entry goes below the timeline root (tail: "" for the
// root, else "/YYYY[/MM[/DD[/hh]]]") and its name, when a span of its
// records before its first one (spans) begins in a slot before its own; an
// empty name otherwise. The entry names the spans that do.
bool late_entry_of(struct timeval first, std::vector<pkz_time_span> spans, bool compressed, std::string &tail,
                   std::string &name)
{
    name.clear();
    tail.clear();
    const int64_t own_slot = first.tv_sec - first.tv_sec % kSlot;
    if (first.tv_sec < 0)
        return true;
    const uint64_t own_ns = uint64_t(own_slot) * 1000000000ull;
    spans.erase(std::remove_if(spans.begin(), spans.end(),
                               [](const pkz_time_span &s) { return s.least_ns > s.greatest_ns; }),
                spans.end());
    // Those in its own slot go with them: a walk passes over a file named
    // past a range's end whose entry leads to it, the entry standing for
    // every record before its first.
    if (std::none_of(spans.begin(), spans.end(), [&](const pkz_time_span &s) { return s.least_ns < own_ns; }))
        return true;
    join_spans(spans);
    if (late_entry_level(int64_t(spans.front().least_ns / 1000000000ull), first.tv_sec, tail) < 0)
        return false;
    name = late_entry_name(first, spans, compressed);
    return true;
}

// A late entry's name: its file's own link name with the spans of the
// records it stands for before the extension, each "<sec>.<usec>-<sec>.<usec>"
// in microseconds rounded down.
std::string late_entry_name(struct timeval first, const std::vector<pkz_time_span> &spans, bool compressed)
{
    char part[64];
    snprintf(part, sizeof part, "%u.%06u%s", (unsigned)first.tv_sec, (unsigned)first.tv_usec, kLateTag);
    std::string name = part;
    for (const pkz_time_span &s : spans) {
        const uint64_t a = s.least_ns / 1000, b = s.greatest_ns / 1000;
        snprintf(part, sizeof part, ".%u.%06u-%u.%06u", unsigned(a / 1000000), unsigned(a % 1000000),
                 unsigned(b / 1000000), unsigned(b % 1000000));
        name += part;
    }
    return name + (compressed ? ".pkz" : ".pcap");
}

// The file's own link name a late name was made from, into own (when
// given); false when it does not fit.
bool own_name(const char *name, const late_parts &l, char *own, size_t own_size)
{
    if (!own)
        return true;
    const int n = snprintf(own, own_size, "%.*s%s", int(l.stem), name, l.ext);
    return n >= 0 && size_t(n) < own_size;
}

std::string late_copy_name(const std::string &entry, const std::string &copy_own)
{
    uint64_t us;
    const char *a = late_time(entry.c_str(), &us), *b = late_time(copy_own.c_str(), &us);
    const char *ext = b ? strrchr(b, '.') : nullptr;
    if (!a || !ext || ext == b)
        return "";
    const size_t at = size_t(a - entry.c_str());
    return entry.substr(0, at) + std::string(b, size_t(ext - b)) + entry.substr(at);
}

std::string late_original_name(const std::string &name)
{
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    const std::string bare = index ? name.substr(0, name.size() - 4) : name;
    late_parts l;
    if (!parse_late_form(bare.c_str(), l) || !l.copy || !l.entry)
        return "";
    return name.substr(0, l.time_len) + name.substr(l.stem);
}

// Whether the late entry name (no per-slot link) names a span that meets
// [begin_ns, end_ns]; the earliest that does into *met, and whether its
// spans did not parse into *unknown (each when given).
bool late_meets(const char *name, uint64_t begin_ns, uint64_t end_ns, pkz_time_span *met, bool *unknown)
{
    late_parts l;
    if (!parse_late_form(name, l) || !l.entry)
        return false;
    if (unknown)
        *unknown = l.unknown;
    bool found = false;
    for (uint32_t i = 0; i < l.count; i++) {
        const pkz_time_span &s = l.spans[i];
        if (s.least_ns > end_ns || s.greatest_ns < begin_ns || (found && s.least_ns >= met->least_ns))
            continue;
        if (!met)
            return true;
        found = true;
        *met = s;
    }
    return found;
}

// Whether names (the levels beneath the timeline root, a late entry's name
// last, with or without ".idx") hold the entry at the level its name gives
// it: the deepest holding the slots of its least and first times, or, where
// its spans do not parse, any level above its own slot. Its first record
// time into *first_us, and whether its spans did not parse into *unknown
// (when given).
bool late_entry_placed(const std::vector<std::string> &names, uint64_t *first_us, bool *unknown, bool any_tag)
{
    if (names.empty() || names.size() > 5)
        return false;
    std::string bare = names.back();
    if (has_suffix(bare.c_str(), bare.size(), ".idx"))
        bare.resize(bare.size() - 4);
    late_parts l;
    if (!(any_tag ? parse_late_form(bare.c_str(), l) : parse_late(bare.c_str(), l)) || !l.entry)
        return false;
    uint64_t least_ns = UINT64_MAX;
    for (uint32_t i = 0; i < l.count; i++)
        least_ns = std::min(least_ns, l.spans[i].least_ns);
    const int64_t own_s = int64_t(l.first_us / 1000000);
    std::string tail, levels[5];
    const int depth = l.unknown ? int(names.size()) - 1 : late_entry_level(int64_t(least_ns / 1000000000ull), own_s, tail);
    if (depth < 0 || names.size() != size_t(depth) + 1 || !slot_levels(own_s, levels))
        return false;
    for (int k = 0; k < depth; k++)
        if (names[size_t(k)] != levels[k])
            return false;
    *first_us = l.first_us;
    if (unknown)
        *unknown = l.unknown;
    return true;
}

namespace {

// Where name ends in a stored file's extension, that extension; else null.
const char *ext_at_end(const char *name)
{
    const size_t n = strlen(name);
    for (const char *ext : {".pcap", ".pkz"})
        if (n >= strlen(ext) && strcmp(name + n - strlen(ext), ext) == 0)
            return name + n - strlen(ext);
    return nullptr;
}

// The spans an entry's name states between p and its extension ext, into
// out. False where they do not parse, or one reaches past the file's first
// record (an entry stands for records before it).
bool parse_spans(const char *p, const char *ext, late_parts &out)
{
    for (;;) {
        uint64_t a, b;
        p = late_time(p, &a);
        if (!p)
            return false;
        if (*p != '-') {
            // The form before spans: one time, up to the file's own.
            if (out.count || p != ext || a > out.first_us)
                return false;
            out.spans[out.count++] = {a * 1000, out.first_us * 1000 + 999};
            return true;
        }
        p = late_time(p + 1, &b);
        if (!p || a > b || b > out.first_us || out.count == PKZ_STEP_SPANS)
            return false;
        out.spans[out.count++] = {a * 1000, b * 1000 + 999};
        if (p == ext)
            return true;
        if (*p != '.')
            return false;
        p++;
    }
}

} // namespace

// Everything a late entry's or late link's name (without ".idx") says.
// Three forms: "<own>.late.<a>-<b>[.<a>-<b>...].<ext>" (an entry naming the
// spans of its records, a to b), "<own>.late.<least>.<ext>" (an entry of
// the release before spans: from its least record time to its first) and
// "<own>.late.<ext>" (a per-slot late link), where <own> is "<sec>.<usec>",
// the time of the file's first record. A name is data from whoever could
// write the timeline: an entry whose spans do not parse stands for every
// time before its file's first record (unknown set), so that its records
// are still found.
bool parse_late(const char *name, late_parts &out)
{
    return parse_late_form(name, out) && (!out.copy || out.copy_ok);
}

// A late copy entry, "<own>.copy.<tag>.late.<spans>.<ext>", is an entry,
// never a per-slot link; readers of earlier releases, which look for
// ".late" right after the time, pass it over.
bool parse_late_form(const char *name, late_parts &out)
{
    out = late_parts{};
    if (!name)
        return false;
    out.time_len = stem_of(name);
    if (!out.time_len)
        return false;
    const char *p = name + out.time_len;
    constexpr const char *kCopy = ".copy.";
    if (strncmp(p, kCopy, strlen(kCopy)) == 0) {
        const char *tag_at = p + strlen(kCopy), *end = strchr(tag_at, '.');
        if (!end || end == tag_at)
            return false;
        out.copy = true;
        out.copy_ok = copy_tag_ok(tag_at, size_t(end - tag_at));
        p = end;
    }
    const size_t tag = strlen(kLateTag);
    if (strncmp(p, kLateTag, tag) != 0)
        return false;
    out.stem = size_t(p - name);
    p += tag;
    const char *ext = ext_at_end(p);
    if (ext == p) {
        out.ext = p;
        return !out.copy;
    }
    if (!ext || *p != '.' || !late_time(name, &out.first_us))
        return false;
    out.ext = ext;
    out.entry = true;
    if (!parse_spans(p + 1, ext, out)) {
        out.unknown = true;
        out.count = 1;
        out.spans[0] = {0, out.first_us * 1000 + 999};
    }
    return true;
}

} // namespace timeline_detail

namespace {

// The late entry, or the late links of every slot from the first up to the
// one before the own slot, that the late back link `back` of f names
// beneath root, as rests below it, and the time of the file's own link in
// *first_us; *unknown set for an entry whose spans do not parse. False
// when it leads out of the root (*astray set) or names nothing of the kind
// there.
bool late_names(const root_at &root, const stored_at &f, const std::string &back, std::vector<std::string> &rests,
                uint64_t *first_us, bool *astray, bool *unknown)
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
    if (timeline_late_span(bare.c_str(), nullptr, nullptr, nullptr, 0)) {
        // Only at the level its times put it.
        if (!late_entry_placed(names, first_us, unknown))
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

// Removes what stands at name in dirfd where a late link or back link
// belongs: a symbolic link, or an entry of this user's that is no directory
// (a FIFO or file put there by hand). False when something else stays.
bool clear_late_name_at(int dirfd, const char *name, pkz_timeline_plan *plan)
{
    struct stat st;
    if (dirfd < 0 || fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return dirfd >= 0 && errno == ENOENT;
    if (!S_ISLNK(st.st_mode) && (S_ISDIR(st.st_mode) || st.st_uid != geteuid()))
        return false;
    return commit(plan, change_of(dirfd, name, name_change::remove));
}

// The same at rest beneath root, reached without following links.
bool clear_late_name(const root_at &root, const std::string &rest)
{
    char name[NAME_MAX + 1];
    Fd dir(pkz_beneath_parent(root.fd, rest.c_str(), PKZ_BENEATH_NO_LINKS, name, sizeof name));
    return dir.fd < 0 ? errno == ENOENT : clear_late_name_at(dir.fd, name, root.plan);
}

// A relative link target is relative to the link's own directory.
std::string resolve_target(const std::string &link, const std::string &target)
{
    return !target.empty() && target[0] == '/' ? target : joined(dir_of(link), target);
}

// The paths as a list the caller frees (timeline_free_paths).
int handed_out(const std::vector<std::string> &out, char ***paths, size_t *count)
{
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

} // namespace

extern "C" {

int timeline_late_span(const char *name, uint64_t *least_us, uint64_t *first_us, char *own, size_t own_size)
{
    late_parts l;
    if (!parse_late(name, l) || !l.entry || !own_name(name, l, own, own_size))
        return 0;
    uint64_t least = UINT64_MAX;
    for (uint32_t i = 0; i < l.count; i++)
        least = std::min(least, l.spans[i].least_ns / 1000);
    if (least_us)
        *least_us = least;
    if (first_us)
        *first_us = l.first_us;
    return 1;
}

int timeline_late_spans(const char *name, pkz_time_span *spans, uint32_t *count)
{
    late_parts l;
    if (!parse_late(name, l) || !l.entry)
        return 0;
    if (spans)
        std::copy(l.spans, l.spans + l.count, spans);
    if (count)
        *count = l.count;
    return 1;
}

int timeline_late_name(const char *name, char *own, size_t own_size)
{
    late_parts l;
    return parse_late(name, l) && own_name(name, l, own, own_size) ? 1 : 0;
}

// The names above the slot directories of the range's slots (errno set
// where they cannot be listed).
static bool late_names_met(const char *root, uint64_t begin_ns, uint64_t end_ns, std::vector<late_found> &found)
{
    std::vector<int64_t> slots;
    int err;
    const int64_t from = int64_t(begin_ns / 1000000000ull), to = int64_t(end_ns / 1000000000ull) + 1;
    if (!list_slots(root, from, to, slots, nullptr, &err, &found)) {
        errno = err;
        return false;
    }
    return true;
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
        std::vector<late_found> found;
        if (!late_names_met(root, begin_ns, end_ns, found))
            return -1;
        // One late copy entry per original's entry, and that only where it
        // stands in the original's place (timeline_late_copy_stands).
        std::map<std::string, std::string> copies;
        for (const late_found &f : found) {
            if (f.aside || !late_meets(f.name.c_str(), begin_ns, end_ns, nullptr))
                continue;
            const std::string path = f.dir + "/" + f.name, original = late_original_name(f.name);
            if (!original.empty() && !timeline_copy_unreadable(f.name.c_str())) {
                const auto taken = copies.find(f.dir + "/" + original);
                char own[128];
                if (!timeline_late_span(f.name.c_str(), nullptr, nullptr, own, sizeof own) ||
                    timeline_late_copy_stands(root, path.c_str(),
                                              taken == copies.end() ? nullptr : taken->second.c_str()) != 1)
                    continue;
                if (taken == copies.end())
                    copies.emplace(f.dir + "/" + original, own);
            }
            out.push_back(path);
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return handed_out(out, paths, count);
}

int timeline_late_aside(const char *path, char *orig, size_t size)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const char *slash = strrchr(path, '/');
    const std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    const char *name = slash ? slash + 1 : path;
    char cut[NAME_MAX + 1];
    const int form = timeline_aside_name(name, cut, sizeof cut);
    if (!form)
        return 0;
    const Fd at(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat file, here, there;
    if (at.fd < 0 || fstatat(at.fd, name, &file, 0) != 0 || !S_ISREG(file.st_mode) || fstat(at.fd, &here) != 0)
        return 0;
    // The file names the late entry back: an aside name as long as a name
    // may be holds only the start of it.
    const std::string target = read_link_at(at.fd, name);
    const Fd file_dir(target.empty() ? -1 : open_target_dir(at.fd, target));
    const std::string back = file_dir.fd < 0 ? "" : read_link_at(file_dir.fd, base_of(target) + kLateBack);
    const std::string entry = back.empty() ? "" : base_of(back);
    if (entry.empty() || (form == 1 ? entry != cut : entry.compare(0, strlen(cut), cut) != 0) ||
        has_suffix(entry.c_str(), entry.size(), ".idx") ||
        !timeline_late_span(entry.c_str(), nullptr, nullptr, nullptr, 0))
        return 0;
    const Fd entry_dir(open_target_dir(file_dir.fd, back));
    if (entry_dir.fd < 0 || fstat(entry_dir.fd, &there) != 0 || !same_inode(here, there))
        return 0;
    // Made again at its name (a start links the file anew): nothing hidden.
    struct stat made;
    if (fstatat(at.fd, entry.c_str(), &made, 0) == 0 && same_inode(made, file))
        return 0;
    if (orig && size)
        snprintf(orig, size, "%s", entry.c_str());
    return 1;
}

int timeline_list_late_aside(const char *root, uint64_t begin_ns, uint64_t end_ns, char ***paths, size_t *count)
{
    if (!root || !paths || !count) {
        errno = EINVAL;
        return -1;
    }
    *paths = nullptr;
    *count = 0;
    std::vector<std::string> out;
    try {
        std::vector<late_found> found;
        if (!late_names_met(root, begin_ns, end_ns, found))
            return -1;
        for (const late_found &f : found) {
            char orig[NAME_MAX + 1];
            const std::string path = f.dir + "/" + f.name;
            if (f.aside && timeline_late_aside(path.c_str(), orig, sizeof orig) == 1 &&
                late_meets(orig, begin_ns, end_ns, nullptr))
                out.push_back(path);
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return handed_out(out, paths, count);
}

int timeline_late_reached(const char *link_path)
{
    struct stat file, entry;
    std::string target, late;
    if (!link_path || stat(link_path, &file) != 0 || !S_ISREG(file.st_mode) || !read_link(link_path, target))
        return 0;
    const std::string back = resolve_target(link_path, target) + kLateBack;
    if (!read_link(back, late))
        return 0;
    const std::string at = resolve_target(back, late);
    late_parts l;
    return parse_late(base_of(at).c_str(), l) && l.entry && lstat(at.c_str(), &entry) == 0 &&
                   S_ISLNK(entry.st_mode) && stat(at.c_str(), &entry) == 0 && same_inode(entry, file)
               ? 1
               : 0;
}

void timeline_free_paths(char **paths, size_t count)
{
    for (size_t i = 0; paths && i < count; i++)
        free(paths[i]);
    free(paths);
}

namespace {

// timeline_check_late_links with the spans of a walk (walked), or, without
// them, reading the records where may_read allows it; otherwise a remake
// that needs them changes nothing and asks for them.
int check_late_links(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                     const char *file_path, const char *index_root, const char *index_path, int with_index,
                     int compressed, const pkz_record_steps *walked, bool may_read, mode_t dir_mode)
{
    if (!timeline_root || !file_path || (with_index && !index_path)) {
        errno = EINVAL;
        return -1;
    }
    root_at root;
    if (!open_root(timeline_root, root))
        return -1;
    root.plan = plan;
    struct side {
        stored_file f;
        std::string back;
        std::vector<std::string> rests;
    } sides[2];
    const int count = with_index ? 2 : 1;
    for (int i = 0; i < count; i++) {
        if (!open_stored(i ? (index_root ? index_root : store_root) : store_root, i ? index_path : file_path,
                         sides[i].f, plan))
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
        bool unknown = false;
        if (!late_names(root, s.f.at, s.back, s.rests, &f, &astray, &unknown)) {
            sound = false;
            continue;
        }
        first_us = f;
        // An entry whose spans do not parse is named anew.
        if (unknown)
            sound = false;
        for (const std::string &p : s.rests)
            if (!rest_leads_to(root, p, s.f.at))
                sound = false;
    }
    if (backs == 0 || (sound && backs == count))
        return 0;
    const int said = astray ? PKZ_TIMELINE_LATE_ASTRAY : 0;
    const std::string own_link = base_of(read_link_at(sides[0].f.at.dir, sides[0].f.at.name + ".timeline"));
    // The own link names the file's first record when no late name does.
    if (!first_us && (own_link.empty() || !late_time(own_link.c_str(), &first_us)))
        first_us = 0;
    // Whether a remake would read the records is told before anything goes:
    // only a least time stated in or after the own slot spares the read.
    uint64_t least_ns;
    if (!walked && !may_read && first_us &&
        (header_least(sides[0].f.path.c_str(), with_index ? sides[1].f.path.c_str() : nullptr, &least_ns) != 1 ||
         least_ns / 1000000000ull < first_us / 1000000 - first_us / 1000000 % kSlot))
        return PKZ_TIMELINE_LATE_SPANS;
    // A copy entry's file has a late copy entry: its late back link may
    // still lead to the original's late entry, which is never cleared.
    const std::string copy_own = timeline_copy_name(own_link.c_str(), nullptr, 0) ? own_link : "";
    for (int i = 0; i < count; i++) {
        // What still leads to the file goes as every removal takes it, with
        // the levels it empties; what stands in its place is cleared after.
        remove_late_links_at(root, sides[i].f.at, nullptr);
        for (const std::string &p : sides[i].rests) {
            std::string bare = base_of(p);
            if (has_suffix(bare.c_str(), bare.size(), ".idx"))
                bare.resize(bare.size() - 4);
            char own[128];
            if (!copy_own.empty() && (!timeline_late_name(bare.c_str(), own, sizeof own) || own != copy_own))
                continue;
            clear_late_name(root, p);
        }
        if (!clear_late_name_at(sides[i].f.at.dir, sides[i].back.c_str(), plan)) {
            errno = EEXIST;
            return -1;
        }
    }
    if (!first_us) {
        errno = ENOENT;
        return -1;
    }
    const struct timeval first = {time_t(first_us / 1000000), suseconds_t(first_us % 1000000)};
    std::string tail, entry;
    if (walked) {
        if (!late_entry_of(first, step_spans(*walked, first), compressed != 0, tail, entry))
            return -1;
    } else {
        // The least time from the headers, else (a plain pcap file) from its
        // records; the spans are read from them where it lies before the own
        // slot.
        if (!header_least(sides[0].f.path.c_str(), with_index ? sides[1].f.path.c_str() : nullptr, &least_ns) &&
            (compressed || !pcap_least(sides[0].f.path.c_str(), &least_ns)))
            return 2 | said;
        least_ns -= least_ns % 1000;
        std::vector<pkz_time_span> spans;
        if (least_ns / 1000000000ull < uint64_t(first.tv_sec - first.tv_sec % kSlot))
            file_spans(sides[0].f.path, &least_ns, first, spans);
        if (!late_entry_of(first, spans, compressed != 0, tail, entry))
            return -1;
    }
    if (entry.empty())
        return 2 | said;
    if (!copy_own.empty())
        entry = late_copy_name(entry, copy_own);
    // Remade as it is made: in its level held beneath the root, its back
    // links in the directories held beside the files.
    Fd dir(tail.empty() ? fcntl(root.fd, F_DUPFD_CLOEXEC, 0) : pkz_beneath_mkdirs(root.fd, tail.c_str() + 1, dir_mode));
    std::vector<link_step> steps;
    if (dir.fd < 0 || !late_link_steps(root, dir.fd, tail, entry, sides[0].f, with_index ? &sides[1].f : nullptr,
                                       steps) ||
        !make_steps(steps, plan))
        return -1;
    return 1 | said;
}

} // namespace

int timeline_check_late_links(const char *timeline_root, const char *store_root, const char *file_path,
                              const char *index_root, const char *index_path, int with_index, int compressed,
                              mode_t dir_mode)
{
    return check_late_links(nullptr, timeline_root, store_root, file_path, index_root, index_path, with_index,
                            compressed, nullptr, true, dir_mode);
}

int timeline_check_late_links_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                                   const char *file_path, const char *index_root, const char *index_path,
                                   int with_index, int compressed, const pkz_record_steps *steps, mode_t dir_mode)
{
    return check_late_links(plan, timeline_root, store_root, file_path, index_root, index_path, with_index,
                            compressed, steps, false, dir_mode);
}

int timeline_links_intact_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                               const char *file_path, const char *index_root, const char *index_path, int with_index)
{
    root_at root;
    if (!timeline_root || !file_path || (with_index && !index_path) || !open_root(timeline_root, root))
        return 0;
    root.plan = plan;
    const int count = with_index ? 2 : 1;
    int lates = 0;
    for (int i = 0; i < count; i++) {
        stored_file f;
        if (!open_stored(i ? (index_root ? index_root : store_root) : store_root, i ? index_path : file_path, f, plan))
            return 0;
        std::string rest, levels[5], name;
        if (!rest_beneath(root, read_link_at(f.at.dir, f.at.name + ".timeline"), rest) ||
            !slot_rest(rest, levels, name))
            return 0;
        const bool index = has_suffix(name.c_str(), name.size(), ".idx");
        // A copy entry renamed by hand is no link the timeline reads, and
        // a link into a former place is to be taken over: either is a
        // change.
        const std::string bare = index ? name.substr(0, name.size() - 4) : name;
        if (timeline_copy_unreadable(bare.c_str()) || !rest_leads_to(root, rest, f.at, false))
            return 0;
        const std::string back = f.at.name + kLateBack;
        struct stat st;
        if (fstatat(f.at.dir, back.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        lates++;
        std::vector<std::string> rests;
        uint64_t first_us;
        bool astray = false, unknown = false;
        if (!late_names(root, f.at, back, rests, &first_us, &astray, &unknown) || unknown)
            return 0;
        for (const std::string &r : rests)
            if (!rest_leads_to(root, r, f.at, false))
                return 0;
    }
    return lates == 0 || lates == count ? 1 : 0;
}

} // extern "C"

bool timeline_detail::rest_leads_to(const root_at &root, const std::string &rest, const stored_at &f, bool former)
{
    char name[NAME_MAX + 1];
    Fd dir(pkz_beneath_parent(root.fd, rest.c_str(), PKZ_BENEATH_NO_LINKS, name, sizeof name));
    return dir.fd >= 0 &&
           (former ? own_link(dir.fd, name, f, root.plan) : leads_to_file(dir.fd, name, f, root.plan));
}
