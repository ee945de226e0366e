// The walk over the slots of a range: the files of each slot in time
// order, late entries at the slot of their least time, files linked while
// the walk runs, and the slots past the end whose files state earlier
// records.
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
#include <map>
#include <memory>
#include <new>
#include <set>

using namespace timeline_detail;

namespace {

// What the walk remembers to find files linked late.
struct walk_state {
    int64_t first_slot = 0;
    // Names taken (or passed over) per slot start.
    std::map<int64_t, std::set<std::string>> seen;
    // Files named past end passed over for their late entries: seen, yet
    // still taken through an entry whose span meets the range.
    std::set<std::string> passed;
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
        bool aside = false; // a late entry a change left aside: named, not read
    };
    std::vector<late_entry> late;
    size_t late_pos = 0;
    bool late_flush = false;
    // Late entries or links that do not lead to their file, by the file's
    // own link name: the path and what is wrong. A problem only when the
    // walk does not read the file after all.
    std::map<std::string, std::pair<std::string, std::string>> unsound;
    // Copy entries taken, by the link they stand beside: a second copy of
    // the same recording is passed over.
    std::map<std::string, std::string> copies;
    // The stored files taken, with the link taken: a file is read once
    // whatever links lead to it.
    std::unique_ptr<pkz_read_once, void (*)(pkz_read_once *)> taken{timeline_read_once_new(),
                                                                     timeline_read_once_free};
    // What the judge said of the link it let the walk take, said once the
    // file is taken (not for a file read already).
    std::string note;
};

walk_state &state_of(pkz_timeline_walk *w)
{
    return *static_cast<walk_state *>(w->state);
}

// What a reader names in a slot: the names it reads, and the links a change
// left aside.
int listed(const struct dirent *d)
{
    return not_hidden(d) || timeline_aside_name(d->d_name, nullptr, 0);
}

bool slot_name(const char *name, int64_t slot_start)
{
    // Only the names the recorder gives an own link: a name of another
    // form is read by no reader (timeline_name_unreadable).
    size_t len = strlen(name);
    if (!timeline_link_form(name) || has_suffix(name, len, ".idx"))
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

// Whether the walk takes the own link dir/name (a path beneath the walk's
// root): only where its file names it back (timeline_link_judge). One made
// for a file no longer there is said, and its late links' problem with it.
bool link_taken(pkz_timeline_walk *w, const char *dir, const char *name)
{
    const size_t root = strlen(w->root);
    if (strncmp(dir, w->root, root) != 0 || dir[root] != '/')
        return true;
    const std::string rest = std::string(dir + root + 1) + "/" + name;
    char why[PKZ_TIMELINE_PATH_MAX + 256];
    const int judged = timeline_link_judge(w->root[0] ? w->root : "/", rest.c_str(), why, sizeof why);
    const std::string path = std::string(dir) + "/" + name;
    if (judged == PKZ_LINK_TAKEN || judged < 0) {
        state_of(w).note = judged == PKZ_LINK_TAKEN ? why : "";
        return true;
    }
    if (judged == PKZ_LINK_ELSEWHERE) {
        pkz_log_info("%s: its file is the same recording as another link's, which leads to it: read through that one",
                     path.c_str());
        return false;
    }
    state_of(w).unsound.erase(name);
    note_problem(w, path.c_str(), (std::string(why) + ": not read").c_str());
    return false;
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

} // namespace

extern "C" {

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
    if (!st || !st->taken) {
        delete st;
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
    int n = scandir(w->slot_dir, &list, listed, epoch_file_name_compare);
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

// Keeps the late entries found that the walk is to read: those with a span
// of records before their file's first (the file's own link finds the
// rest) that meets [begin, end], in the order they are read: each after
// the files of the slot where the first such span begins.
void take_late_entries(pkz_timeline_walk *w, const std::vector<late_found> &found)
{
    walk_state &st = state_of(w);
    for (const late_found &f : found) {
        pkz_time_span met;
        bool unknown = false;
        char orig[NAME_MAX + 1];
        if (f.aside) {
            // Named where the late entry would have been read.
            if (timeline_late_aside((f.dir + "/" + f.name).c_str(), orig, sizeof orig) == 1 &&
                late_meets(orig, w->begin_ns, w->end_ns, &met)) {
                const int64_t least_s = int64_t(met.least_ns / 1000000000ull);
                st.late.push_back({std::max(st.first_slot, least_s - least_s % kSlot), f.dir, f.name, met.least_ns,
                                   true});
            }
            continue;
        }
        if (!late_meets(f.name.c_str(), w->begin_ns, w->end_ns, &met, &unknown))
            continue;
        if (timeline_copy_unreadable(f.name.c_str())) {
            // Whose records it stands for, and whether another name gives
            // them, is not known: never read.
            note_problem(w, (f.dir + "/" + f.name).c_str(),
                         "a late copy entry whose identity part does not parse (not 8 to 32 lower-case hex "
                         "digits): not read, so the records before its own slot only its file holds are not in "
                         "this extraction");
            continue;
        }
        // Not made so by the recorder, yet its file is found.
        if (unknown)
            pkz_log_warning("%s/%s: the spans this late entry's name states do not parse: its file is read for "
                            "any range before its first record", f.dir.c_str(), f.name.c_str());
        const int64_t least_s = int64_t(met.least_ns / 1000000000ull);
        st.late.push_back({std::max(st.first_slot, least_s - least_s % kSlot), f.dir, f.name, met.least_ns});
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
    std::string note;
    note.swap(st.note);
    // One that cannot be looked at is read all the same: reading says why.
    char earlier[PKZ_TIMELINE_PATH_MAX];
    const int once = timeline_read_once(st.taken.get(), AT_FDCWD, w->file_path, w->file_path, earlier, sizeof earlier);
    if (once == PKZ_READ_AGAIN || once == PKZ_READ_UNTOLD) {
        std::string target;
        read_link(w->file_path, target);
        st.unsound.erase(name);
        note_problem(w, w->file_path,
                     ("it leads to " + target +
                      (once == PKZ_READ_AGAIN
                           ? ", which was read through " + std::string(earlier) + " already"
                           : ", whose device and inode number are those of the file read through " +
                                 std::string(earlier) + ", and its file system keeps no birth time or "
                                 "generation to tell a new file given that number from it") +
                      ": not read")
                         .c_str());
        return false;
    }
    if (!note.empty())
        pkz_log_warning("%s: %s", w->file_path, note.c_str());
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
    if (st.passed.count(own))
        return true;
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
    if (!what) {
        // Leading to the file is not enough: the file must name it back.
        const size_t root = strlen(w->root);
        if (strncmp(path, w->root, root) != 0 || path[root] != '/')
            return true;
        const int judged = timeline_link_judge(w->root[0] ? w->root : "/", path + root + 1, nullptr, 0);
        if (judged == PKZ_LINK_TAKEN || judged < 0)
            return true;
        if (judged == PKZ_LINK_ELSEWHERE)
            return false; // another late entry of its file gives the same records
        what = "the late link is no longer its file's (the file's late back link does not name it)";
    }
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
    if (!late_unread(st, own) || n < 0 || (size_t)n >= sizeof path)
        return false;
    // A late copy entry is read where its copy entry would be, and shares
    // that entry's count of copies taken (own is the copy entry's name).
    char original[128] = "";
    const int64_t own_epoch = timeline_name_epoch(own);
    const bool copy = timeline_copy_name(own, original, sizeof original) == 1;
    const std::string key = std::to_string(own_epoch - own_epoch % kSlot) + "/" + original;
    const auto taken = copy ? st.copies.find(key) : st.copies.end();
    if (copy && timeline_late_copy_stands(w->root[0] ? w->root : "/", path,
                                          taken == st.copies.end() ? nullptr : taken->second.c_str()) != 1)
        return false;
    if (!late_leads_to_own(w, path, own))
        return false;
    if (copy && taken == st.copies.end())
        st.copies.emplace(key, own);
    const int64_t epoch = timeline_name_epoch(own);
    st.seen[epoch - epoch % kSlot].insert(own);
    st.passed.erase(own);
    st.unsound.erase(own);
    if (!take_file(w, slot_start, dir, name, true))
        return false;
    w->late_least_ns = least_ns;
    return true;
}

// A late entry a change left aside, looked at again before it is named: a
// change going on holds it there for a moment, and a start makes the late
// entry again.
void note_late_aside(pkz_timeline_walk *w, const std::string &path)
{
    char orig[NAME_MAX + 1];
    if (timeline_late_aside(path.c_str(), orig, sizeof orig) != 1)
        return;
    pkz_log_warning("%s: a timeline link a change left aside (a kill, or a put-back that failed): the next start of "
                    "the recorder of its store makes its late entry %s again, or rename it there by hand where that "
                    "name is free",
                    path.c_str(), orig);
    note_problem(w, path.c_str(), "a late entry left aside: not read, so the records before its own slot only its "
                                  "file holds may be missing from this extraction");
}

// Takes the next late entry to be read by the end of slot upto.
bool next_late(pkz_timeline_walk *w, int64_t upto)
{
    walk_state &st = state_of(w);
    while (st.late_pos < st.late.size() && st.late[st.late_pos].take_slot <= upto) {
        const walk_state::late_entry &e = st.late[st.late_pos++];
        char own[128];
        if (e.aside) {
            note_late_aside(w, e.dir + "/" + e.name);
            continue;
        }
        if (timeline_late_span(e.name.c_str(), nullptr, nullptr, own, sizeof own) &&
            take_late(w, e.take_slot, e.dir.c_str(), e.name.c_str(), own, e.least_ns))
            return true;
    }
    return false;
}

// Takes the copy entry name of the open slot when it stands for records
// that no other name of the slot gives (timeline_copy_stands).
bool take_copy(pkz_timeline_walk *w, const char *name, const char *own)
{
    walk_state &st = state_of(w);
    const int64_t epoch = timeline_name_epoch(name);
    if (epoch < w->slot_start || epoch >= w->slot_start + kSlot || st.seen[w->slot_start].count(name))
        return false;
    const std::string key = std::to_string(w->slot_start) + "/" + own;
    const auto taken = st.copies.find(key);
    Fd dir(open(w->slot_dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || !timeline_copy_stands(dir.fd, name, taken == st.copies.end() ? nullptr : taken->second.c_str()))
        return false;
    if (taken == st.copies.end())
        st.copies.emplace(key, name);
    return take_file(w, w->slot_start, w->slot_dir, name);
}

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
    // A file with a late entry has its records before its own slot found
    // through that entry, taken by its spans or passed over: what is left
    // lies after end.
    return least <= w->end_ns && !timeline_late_reached(path);
}

// A link name taken by another file moves on by a microsecond at a time,
// at most this many.
constexpr uint64_t kNameSlackUs = 1000;

// Whether the file name in the open slot begins past end and has a late
// entry that leads to it: its records before its first, the only ones that
// can lie in the range, are then found through that entry (taken by its
// spans, or left out by them).
bool entered_past_end(pkz_timeline_walk *w, const char *name)
{
    uint64_t first_us;
    if (!late_time(name, &first_us) || first_us < kNameSlackUs || (first_us - kNameSlackUs) * 1000 <= w->end_ns)
        return false;
    char path[PKZ_TIMELINE_PATH_MAX];
    const int n = snprintf(path, sizeof path, "%s/%s", w->slot_dir, name);
    return n > 0 && size_t(n) < sizeof path && timeline_late_reached(path) == 1;
}

// A link a change left aside whose original name lies in the open slot: its
// file's records only it leads to are hidden until it is put back. One a
// change still going on holds for a moment is gone by now.
void note_aside(pkz_timeline_walk *w, const char *name)
{
    char orig[NAME_MAX + 1], path[PKZ_TIMELINE_PATH_MAX];
    const int64_t epoch =
        timeline_aside_name(name, orig, sizeof orig) ? timeline_name_epoch(orig) : int64_t(-1);
    struct stat st;
    if (epoch < w->slot_start || epoch >= w->slot_start + kSlot || has_suffix(orig, strlen(orig), ".idx") ||
        snprintf(path, sizeof path, "%s/%s", w->slot_dir, name) >= int(sizeof path) ||
        lstat(path, &st) != 0)
        return;
    pkz_log_warning("%s: a timeline link a change left aside (a kill, or a put-back that failed): the next start of "
                    "the recorder of its store puts it back at %s, or rename it there by hand where that name is free",
                    path, orig);
    note_problem(w, path, "a link left aside: not read, so the records only its file holds are not in this "
                          "extraction");
}

const char *const kMisplaced = "a link whose time lies outside the slot of its directory (moved or made by hand): "
                               "not read, so the records only its file holds are not in this extraction";

} // namespace

int timeline_next_file(pkz_timeline_walk *w)
{
    walk_state &st = state_of(w);
    for (;;) {
        while (st.pending_pos < st.pending.size()) {
            const auto &late = st.pending[st.pending_pos++];
            char dir[PKZ_TIMELINE_PATH_MAX];
            if (timeline_slot_dir(dir, sizeof dir, w->root, late.first) == 0 &&
                link_taken(w, dir, late.second.c_str()) && take_file(w, late.first, dir, late.second.c_str()))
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
            if (name[0] == '.') {
                if (!st.beyond)
                    note_aside(w, name);
                continue;
            }
            if (timeline_late_name(name, own, sizeof own)) {
                // Past the end every file of the range was met through a
                // slot of the walk already.
                if (!st.beyond && take_late(w, w->slot_start, w->slot_dir, name, own, 0))
                    return 1;
                continue;
            }
            if (timeline_copy_name(name, own, sizeof own)) {
                if (!st.beyond && take_copy(w, name, own))
                    return 1;
                continue;
            }
            if (timeline_copy_unreadable(name)) {
                // Never taken for a link: whose records it stands for, and
                // whether another name gives them, is not known.
                const int64_t epoch = timeline_name_epoch(name);
                char path[PKZ_TIMELINE_PATH_MAX];
                if (!st.beyond && epoch >= w->slot_start && epoch < w->slot_start + kSlot &&
                    snprintf(path, sizeof path, "%s/%s", w->slot_dir, name) < int(sizeof path))
                    note_problem(w, path, "a copy entry whose identity part does not parse (not 8 to 32 lower-case "
                                          "hex digits): not read, so the records only its file holds are not in "
                                          "this extraction");
                continue;
            }
            if (timeline_name_unreadable(name)) {
                const int64_t epoch = timeline_name_epoch(name);
                char path[PKZ_TIMELINE_PATH_MAX];
                if (!st.beyond && epoch >= w->slot_start && epoch < w->slot_start + kSlot &&
                    snprintf(path, sizeof path, "%s/%s", w->slot_dir, name) < int(sizeof path))
                    note_problem(w, path, "a name the recorder gives no link (renamed or made by hand): not read, "
                                          "so the records only its file holds are not in this extraction");
                continue;
            }
            if (!slot_name(name, w->slot_start)) {
                // Named where its directory is one of the range's (the
                // slot before begin is listed only for a file that runs
                // into the range), as every reader names it.
                char path[PKZ_TIMELINE_PATH_MAX];
                if (!st.beyond && w->slot_start + kSlot > int64_t(w->begin_ns / 1000000000ULL) &&
                    timeline_link_misplaced(name, w->slot_start) &&
                    snprintf(path, sizeof path, "%s/%s", w->slot_dir, name) < int(sizeof path))
                    note_problem(w, path, kMisplaced);
                continue;
            }
            if (st.seen[w->slot_start].count(name)) {
                // Past the end, only a late entry or link took it: its file
                // states nothing earlier outside them.
                st.beyond_done = st.beyond_done || st.beyond;
                continue;
            }
            if (st.beyond && !stated_before_end(w, name)) {
                st.seen[w->slot_start].insert(name);
                st.beyond_done = true;
                continue;
            }
            if (!st.beyond && entered_past_end(w, name)) {
                st.seen[w->slot_start].insert(name);
                st.passed.insert(name);
                continue;
            }
            if (!link_taken(w, w->slot_dir, name)) {
                st.seen[w->slot_start].insert(name);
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
        uint64_t first_us;
        if (timeline_late_name(name, own, sizeof own)
                ? !late_unread(st, own)
                : (!slot_name(name, w->slot_start) || (seen != st.seen.end() && seen->second.count(name)) ||
                   // One that begins past the end is likely passed over.
                   (late_time(name, &first_us) && first_us >= kNameSlackUs &&
                    (first_us - kNameSlackUs) * 1000 > w->end_ns)))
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
