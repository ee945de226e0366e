// Whether a reader takes a timeline link: a link is believed for its file,
// never for its path, its name or its time. A store removed, moved aside or
// put back leaves its links at names that may lead to another file now (a
// copy restored in its place, another recording at its old path); only the
// store that wrote the file says whether the link is its own: the file's
// back link names that very link (resolved as the kernel resolves it and
// compared with the link's directory held), or, where the file has none (a
// kill between the link and its back link), its store's identity says it
// links into this timeline and the link stands for the file: the one at
// its first record's time, wherever it lies, else the least of the slot
// where none is there. Every reader of a timeline (the walk, replik,
// pkzmanage -l, copy entries) asks here. It costs a readlink or two and a
// few lookups per link; a slot or two are listed, and the first record
// read, only where no back link is.
// Here too is what a reader knows a file it read by, so that it reads it
// once: more than its inode number, which a ring's next file gets back.
#include "pkz.h"
#include "timeline_internal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <new>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace timeline_detail;

namespace {

// A link name taken by another file moves on by a microsecond at a time,
// at most this many (the recorder's tries).
constexpr uint64_t kNameSlackUs = 1000;

// The "<sec>.<usec>" a link or entry name begins with, and its time.
bool stem_of(const std::string &name, std::string &stem, uint64_t *usec)
{
    uint64_t t;
    const char *end = late_time(name.c_str(), &t);
    if (!end)
        return false;
    stem.assign(name.c_str(), size_t(end - name.c_str()));
    if (usec)
        *usec = t;
    return true;
}

void say(char *why, size_t size, const std::string &text)
{
    if (why && size)
        snprintf(why, size, "%s", text.c_str());
}

std::string shown_time(uint64_t us)
{
    char text[48];
    snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64, us / 1000000, us % 1000000);
    return text;
}

// The first record of the file name in dir, the file checked as want, in
// microseconds: false where none can be read. A file whose magic gives the
// wrong unit is the extraction's to say; here its time is read as its magic
// says.
bool first_record(int dir, const std::string &name, const struct stat &want, uint64_t *first_us)
{
    const Fd fd(open_regular(dir, name.c_str()));
    struct stat now;
    pkz_stored_facts f;
    if (fd.fd < 0 || fstat(fd.fd, &now) != 0 || !same_inode(now, want) ||
        pkz_stored_facts_fd(fd.fd, nullptr, PKZ_FACTS_FIRST_RECORD, &f) != 0 || !f.first_known)
        return false;
    *first_us = f.first_ns / 1000;
    return true;
}

bool names_time(uint64_t named_us, uint64_t first_us)
{
    return named_us >= first_us && named_us - first_us < kNameSlackUs;
}

// The links of one slot, as a walk judges them one after another: listed
// once, not once per link without back link, so that a store that lost
// all its back links (a copy that turned them into files) costs a listing
// per slot rather than one per link. Kept per thread, a few slots at once
// (a link's own slot and the slot of its file's first record), each only
// while its directory is the one listed, unchanged (inode, modification
// and change times) and the listing is under two seconds old; the link
// chosen from it is looked at again before it counts.
struct slot_links {
    struct link {
        std::string name;
        uint64_t us;
        bool index;
        dev_t dev;
        ino_t ino;
    };
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtim {}, ctim {}, made {};
    bool valid = false;
    std::vector<link> links;
};

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

const std::vector<slot_links::link> *links_of(int slot)
{
    thread_local slot_links caches[4];
    thread_local unsigned next_cache = 0;
    struct stat st;
    struct timespec now;
    if (fstat(slot, &st) != 0 || clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return nullptr;
    slot_links *held = nullptr;
    for (slot_links &c : caches)
        if (c.valid && c.dev == st.st_dev && c.ino == st.st_ino)
            held = &c;
    if (held && same_time(held->mtim, st.st_mtim) && same_time(held->ctim, st.st_ctim) &&
        now.tv_sec - held->made.tv_sec < 2)
        return &held->links;
    if (!held)
        held = &caches[next_cache++ % 4];
    slot_links &cache = *held;
    cache.valid = false;
    cache.links.clear();
    DIR *d = list_dir(slot);
    if (!d)
        return nullptr;
    while (const struct dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        uint64_t us;
        if (timeline_link_form(n.c_str()) != 1 || !late_time(n.c_str(), &us))
            continue;
        if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)
            continue;
        struct stat l, t;
        if (fstatat(slot, n.c_str(), &t, 0) != 0 ||
            (e->d_type == DT_UNKNOWN &&
             (fstatat(slot, n.c_str(), &l, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(l.st_mode))))
            continue;
        cache.links.push_back({n, us, has_suffix(n.c_str(), n.size(), ".idx"), t.st_dev, t.st_ino});
    }
    closedir(d);
    cache.dev = st.st_dev;
    cache.ino = st.st_ino;
    cache.mtim = st.st_mtim;
    cache.ctim = st.st_ctim;
    cache.made = now;
    cache.valid = true;
    return &cache.links;
}

// The name in the slot held as slot, of the own link's form and of the
// kind of name (a data file's or an index's), that leads to the file (st)
// and stands for it: one where the recorder names it, within the slack
// after its first record (first_us, where known) before any other, then
// the least; with only_named, no other. "" when none.
std::string least_link_to(int slot, const std::string &name, const struct stat &file, const uint64_t *first_us,
                          bool only_named)
{
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    const std::vector<slot_links::link> *links = links_of(slot);
    if (!links)
        return name;
    std::string least;
    uint64_t least_us = 0;
    bool least_named = false;
    for (const slot_links::link &k : *links) {
        if (k.index != index || k.dev != file.st_dev || k.ino != file.st_ino)
            continue;
        const bool named = first_us && names_time(k.us, *first_us);
        if (only_named && !named)
            continue;
        if (least.empty() || (named && !least_named) ||
            (named == least_named && (k.us < least_us || (k.us == least_us && k.name < least)))) {
            least = k.name;
            least_us = k.us;
            least_named = named;
        }
    }
    // What the listing found is looked at again: a link is chosen only
    // while it still leads to the file.
    struct stat now;
    if (!least.empty() && least != name &&
        (fstatat(slot, least.c_str(), &now, 0) != 0 || !same_inode(now, file)))
        return name;
    return least;
}

// The link of the file (file, a data file's or, with index, an index's)
// at the time of its first record (first_us), where the recorder names it:
// in the slot of that time, or of the last microsecond a taken name moves
// it on to. Its path as the reader names it (beneath root_path), or "".
std::string link_at_first(int root_fd, const std::string &root_path, uint64_t first_us, bool index,
                          const struct stat &file)
{
    const int64_t from = int64_t(first_us / 1000000), to = int64_t((first_us + kNameSlackUs - 1) / 1000000);
    const int64_t slots[2] = {from - from % kSlot, to - to % kSlot};
    for (int i = 0; i < (slots[0] == slots[1] ? 1 : 2); i++) {
        char rel[64];
        if (timeline_slot_dir(rel, sizeof rel, "", slots[i]) != 0)
            continue;
        const Fd slot(pkz_beneath_dir(root_fd, rel + 1, 0));
        const std::vector<slot_links::link> *links = slot.fd < 0 ? nullptr : links_of(slot.fd);
        if (!links)
            continue;
        std::string least;
        uint64_t least_us = 0;
        for (const slot_links::link &k : *links)
            if (k.index == index && k.dev == file.st_dev && k.ino == file.st_ino && names_time(k.us, first_us) &&
                (least.empty() || k.us < least_us || (k.us == least_us && k.name < least))) {
                least = k.name;
                least_us = k.us;
            }
        struct stat now;
        if (!least.empty() && fstatat(slot.fd, least.c_str(), &now, 0) == 0 && same_inode(now, file))
            return (root_path == "/" ? "" : root_path) + rel + "/" + least;
    }
    return "";
}

// Whether a copy entry beside the link name in the slot held as slot (a
// late copy entry beside a late entry) is its file's, whose back link
// leads to it, and holds the same recording as the file held as file: the
// entry gives the records, and the link needs no word.
bool copy_beside(int slot, const std::string &name, int file, bool late)
{
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    DIR *d = list_dir(slot);
    if (!d)
        return false;
    bool found = false;
    while (const struct dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (has_suffix(n.c_str(), n.size(), ".idx") != index)
            continue;
        const std::string bare = index ? n.substr(0, n.size() - 4) : n;
        char own[128];
        if (late ? late_original_name(n) != name
                 : !timeline_copy_name(bare.c_str(), own, sizeof own) || own + std::string(index ? ".idx" : "") != name)
            continue;
        const std::string target = read_link_at(slot, n);
        const Fd there(target.empty() ? -1 : open_target_dir(slot, target));
        if (there.fd < 0 || !(late ? link_leads_to(there.fd, base_of(target) + kLateBack, slot, n)
                                   : copy_entry_is_files(slot, n, there.fd, base_of(target) + ".timeline")))
            continue;
        const Fd entry(open_regular(slot, n.c_str()));
        found = entry.fd >= 0 && same_recording_fds(entry.fd, file, index);
        if (found)
            break;
    }
    closedir(d);
    return found;
}

} // namespace

namespace timeline_detail {

// What the identity of the store holding the file's directory (held as
// dir) says of the timeline held as root_fd: pkz_store_links_into. The
// store is the directory itself where it holds an identity (a numbered
// store with -n 0), else the one above it.
int store_says(int dir, int root_fd)
{
    struct stat st;
    if (fstatat(dir, PKZ_STORE_ID_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return pkz_store_links_into(dir, root_fd);
    const Fd up(openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return up.fd < 0 ? -1 : pkz_store_links_into(up.fd, root_fd);
}

bool copy_entry_is_files(int slot, const std::string &name, int file_dir, const std::string &back)
{
    if (link_leads_to(file_dir, back, slot, name))
        return true;
    struct stat st;
    if (fstatat(file_dir, back.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return false;
    const Fd root(openat(slot, "../../../../..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return root.fd >= 0 && store_says(file_dir, root.fd) == 1;
}

} // namespace timeline_detail

extern "C" int timeline_link_judge(const char *root, const char *rest, char *why, size_t why_size)
{
    if (why && why_size)
        why[0] = '\0';
    if (!root || !rest || !*rest) {
        errno = EINVAL;
        return -1;
    }
    std::string top = root;
    while (top.size() > 1 && top.back() == '/')
        top.pop_back();
    const std::string path = (top == "/" ? "" : top) + "/" + rest, name = base_of(rest);
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    const std::string bare = index ? name.substr(0, name.size() - 4) : name;
    const bool entry = timeline_late_span(bare.c_str(), nullptr, nullptr, nullptr, 0) == 1;
    const bool late = entry || timeline_late_name(bare.c_str(), nullptr, 0) == 1;
    const char *suffix = late ? kLateBack : ".timeline";

    // What is no link, or leads nowhere, the reader says as before.
    const Fd root_fd(pkz_beneath_root(top.c_str()));
    char at_name[NAME_MAX + 1];
    const Fd slot(root_fd.fd < 0 ? -1 : pkz_beneath_parent(root_fd.fd, rest, 0, at_name, sizeof at_name));
    struct stat st, file;
    if (slot.fd < 0 || fstatat(slot.fd, at_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
        fstatat(slot.fd, at_name, &file, 0) != 0 || !S_ISREG(file.st_mode))
        return PKZ_LINK_TAKEN;
    const std::string target = read_link_at(slot.fd, at_name);
    if (target.empty())
        return PKZ_LINK_TAKEN;
    const std::string shown = target[0] == '/' ? target : joined(dir_of(path), target);
    const Fd dir(open_target_dir(slot.fd, target));
    const std::string file_name = base_of(target);
    struct stat there;
    if (dir.fd < 0 || fstatat(dir.fd, file_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_inode(there, file)) {
        say(why, why_size, "it leads to " + shown + " through another link, and a timeline links to a file itself");
        return PKZ_LINK_STRAY;
    }

    // The back link, where it is one, names this very link or none of it.
    const std::string back_name = file_name + suffix;
    struct stat back_st;
    if (fstatat(dir.fd, back_name.c_str(), &back_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(back_st.st_mode)) {
        if (link_leads_to(dir.fd, back_name, slot.fd, at_name))
            return PKZ_LINK_TAKEN;
        const std::string back = read_link_at(dir.fd, back_name);
        // Late links of earlier stores: one per slot, the back link naming
        // the first.
        if (late && !entry && base_of(back) == name)
            return PKZ_LINK_TAKEN;
        struct stat other;
        const Fd back_dir(back.empty() ? -1 : open_target_dir(dir.fd, back));
        if (back_dir.fd >= 0 && fstatat(back_dir.fd, base_of(back).c_str(), &other, 0) == 0 &&
            same_inode(other, file)) {
            // The file has a link of its own elsewhere: this one was made
            // for another file, unless its own is beside it for the same
            // recording (a copy entry beside the link its original had: the
            // same first record).
            std::string a, b;
            struct stat here, beside;
            if (stem_of(name, a, nullptr) && stem_of(base_of(back), b, nullptr) && a == b &&
                fstat(back_dir.fd, &beside) == 0 && fstat(slot.fd, &here) == 0 && same_inode(here, beside))
                return PKZ_LINK_ELSEWHERE;
            // Its link at this very place in another timeline: a store
            // that links into several keeps one back link, to the last.
            // Its identity says whether this timeline is one of them (one
            // without a usable identity is taken at its word, as before).
            const std::string tail = "/" + std::string(rest);
            if (back.size() > tail.size() && back.compare(back.size() - tail.size(), tail.size(), tail) == 0) {
                if (store_says(dir.fd, root_fd.fd) != 0)
                    return PKZ_LINK_TAKEN;
                const Fd f(open_regular(dir.fd, file_name.c_str()));
                if (copy_beside(slot.fd, name, f.fd, late))
                    return PKZ_LINK_ELSEWHERE;
                say(why, why_size,
                    "it leads to " + shown + ", whose store does not link into this timeline: the file's own link " +
                        "is " + back + ", in another (another recording at the path of the one the link was made " +
                        "for, which is no longer there: removed, or moved away)");
                return PKZ_LINK_STRAY;
            }
            say(why, why_size,
                "it leads to " + shown + ", which is not the file it was made for: that file's own link is " +
                    back + " (the file the link was made for is no longer there: removed, or moved away)");
            return PKZ_LINK_STRAY;
        }
        // A back link that leads to no link of its file says nothing of
        // it (a kill or a power loss between a link's removal and its back
        // link's): as without one.
    }
    if (late) {
        say(why, why_size, "it leads to " + shown + ", whose late back link does not name it");
        return PKZ_LINK_STRAY;
    }

    // No back link (a kill between the link and its back link): the
    // store's identity says whether it links here. One without a usable
    // identity (an earlier release's, a copy or a move not yet restarted
    // on) is judged as before, by the time of the file's first record.
    const int owner = store_says(dir.fd, root_fd.fd);
    if (owner == 0) {
        const Fd f(open_regular(dir.fd, file_name.c_str()));
        if (copy_beside(slot.fd, name, f.fd, false))
            return PKZ_LINK_ELSEWHERE;
        say(why, why_size,
            "it leads to " + shown + ", which has no back link, and whose store does not link into this timeline " +
                "(another recording at the path of the one the link was made for, which is no longer there: "
                "removed, or moved away)");
        return PKZ_LINK_STRAY;
    }
    uint64_t first_us = 0, named_us = 0;
    std::string stem;
    const bool first_known = first_record(dir.fd, file_name, file, &first_us);
    const bool named_known = stem_of(bare, stem, &named_us);
    if (owner < 0) {
        if (!named_known || !first_known) {
            say(why, why_size,
                "it leads to " + shown + ", which has no back link naming it, no store identity that links into "
                    "this timeline, and no first record to tell its time");
            return PKZ_LINK_STRAY;
        }
        if (!names_time(named_us, first_us)) {
            say(why, why_size,
                "it leads to " + shown + ", which has no back link naming it and whose first record is at " +
                    shown_time(first_us) + ", not at the link's time (the file the link was made for is no longer " +
                    "there: removed, or moved away)");
            return PKZ_LINK_STRAY;
        }
    }
    // One link of the timeline stands for a file without back link: the
    // one at the name the recorder gives it, in whatever slot this link
    // lies; where none is, the least of this slot, read and said (a reader
    // reads the file once, through the first it meets).
    const bool away = first_known && !(named_known && names_time(named_us, first_us));
    if (away) {
        const std::string own = link_at_first(root_fd.fd, top, first_us, index, file);
        if (!own.empty()) {
            say(why, why_size,
                "it leads to " + shown + ", which has no back link to tell its own link, and " + own +
                    " leads to it too: read through that one");
            return PKZ_LINK_STRAY;
        }
    }
    const std::string least = least_link_to(slot.fd, at_name, file, first_known ? &first_us : nullptr, owner < 0);
    if (!least.empty() && least != at_name) {
        say(why, why_size,
            "it leads to " + shown + ", which has no back link to tell its own link, and " + dir_of(path) + "/" +
                least + " leads to it too: read through that one");
        return PKZ_LINK_STRAY;
    }
    if (away)
        say(why, why_size,
            "it leads to " + shown + ", which has no back link naming it and whose first record is at " +
                shown_time(first_us) + ", where no link leads to it: read through this one");
    return PKZ_LINK_TAKEN;
}

extern "C" int timeline_link_misplaced(const char *name, int64_t slot_start)
{
    if (!name || timeline_link_form(name) != 1 || has_suffix(name, strlen(name), ".idx"))
        return 0;
    const int64_t epoch = timeline_name_epoch(name);
    if (epoch >= slot_start && epoch < slot_start + kSlot)
        return 0;
    char own[64], here[64];
    return timeline_slot_dir(own, sizeof own, "", epoch) != 0 || timeline_slot_dir(here, sizeof here, "", slot_start) != 0 ||
           strcmp(own, here) != 0;
}

extern "C" int timeline_file_key(int dir, const char *name, pkz_file_key *key)
{
    if (!name || !key) {
        errno = EINVAL;
        return -1;
    }
    const Fd held(openat(dir, name, O_PATH | O_CLOEXEC));
    struct statx sx;
    if (held.fd < 0 || statx(held.fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0)
        return -1;
    if (!S_ISREG(sx.stx_mode)) {
        errno = EINVAL;
        return -1;
    }
    *key = pkz_file_key{};
    key->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    key->ino = sx.stx_ino;
    if (sx.stx_mask & STATX_BTIME) {
        key->birth_known = 1;
        key->birth_sec = sx.stx_btime.tv_sec;
        key->birth_nsec = sx.stx_btime.tv_nsec;
        return 0;
    }
    // Without a birth time (ext2 and ext3, ext4 of 128-byte inodes) the
    // generation tells a new file: asked of the file held, opened again
    // through it so that nothing but that regular file is opened. One that
    // may not be opened (another user's) has neither.
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", held.fd);
    const Fd fd(open(proc, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // The kernel writes an int where the request names a long: the low
    // word is read alike for every file.
    long generation = 0;
    if (fd.fd >= 0 && ioctl(fd.fd, FS_IOC_GETVERSION, &generation) == 0) {
        key->generation_known = 1;
        key->generation = uint32_t(generation);
    }
    return 0;
}

extern "C" int timeline_file_key_same(const pkz_file_key *a, const pkz_file_key *b)
{
    if (a->dev != b->dev || a->ino != b->ino)
        return 0;
    bool told = false;
    if (a->birth_known && b->birth_known) {
        if (a->birth_sec != b->birth_sec || a->birth_nsec != b->birth_nsec)
            return 0;
        told = true;
    }
    if (a->generation_known && b->generation_known) {
        if (a->generation != b->generation)
            return 0;
        told = true;
    }
    return told ? 1 : -1;
}

struct pkz_read_once {
    struct read_file {
        pkz_file_key key;
        std::string shown;
    };
    // By device and inode: a number a ring gave anew holds each file read.
    std::multimap<std::pair<uint64_t, uint64_t>, read_file> files;
};

extern "C" pkz_read_once *timeline_read_once_new(void)
{
    return new (std::nothrow) pkz_read_once;
}

extern "C" void timeline_read_once_free(pkz_read_once *set)
{
    delete set;
}

extern "C" int timeline_read_once(pkz_read_once *set, int dir, const char *name, const char *shown, char *earlier,
                                  size_t earlier_size)
{
    if (!set || !shown) {
        errno = EINVAL;
        return -1;
    }
    pkz_file_key key;
    if (timeline_file_key(dir, name, &key) != 0)
        return -1;
    const auto met = set->files.equal_range({key.dev, key.ino});
    for (auto it = met.first; it != met.second; ++it) {
        const int same = timeline_file_key_same(&it->second.key, &key);
        if (same == 0)
            continue;
        say(earlier, earlier_size, it->second.shown);
        return same > 0 ? PKZ_READ_AGAIN : PKZ_READ_UNTOLD;
    }
    try {
        set->files.emplace(std::make_pair(key.dev, key.ino), pkz_read_once::read_file{key, shown});
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return PKZ_READ_FIRST;
}
