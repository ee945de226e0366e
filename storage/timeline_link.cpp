// Making a stored file's links: its own link in the slot of its first
// record, its index's, the back links beside them, and its late entry,
// all made or none.
#include "pkz.h"
#include "timeline_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

using namespace timeline_detail;

namespace timeline_detail {

// Creates the step's link; an identical existing link counts as made, but
// is not reported as created (a rollback must leave it). The link made is
// known by its inode as well as its target.
bool make_link(link_step &step)
{
    step.created = false;
    if (symlinkat(step.target.c_str(), step.dir, step.name.c_str()) == 0) {
        struct stat st;
        step.created = true;
        step.ino = fstatat(step.dir, step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
        return true;
    }
    if (errno != EEXIST)
        return false;
    if (read_link_at(step.dir, step.name) == step.target)
        return true;
    errno = EEXIST;
    return false;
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
int header_least(const char *file, const char *index, uint64_t *least_ns)
{
    pkz_stored_facts f;
    uint64_t greatest;
    return pkz_stored_facts_read(file, index, 0, &f) == 0 && pkz_stored_range(&f, least_ns, &greatest) ? 1 : 0;
}

void undo_steps(const std::vector<link_step> &steps, size_t n)
{
    // Only what this call made and what still is that link, its target and
    // its inode: the directory is writable by others, and whatever they put
    // at the name stays.
    for (size_t j = n; j-- > 0;) {
        struct stat st;
        if (steps[j].created && fstatat(steps[j].dir, steps[j].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode) && st.st_ino == steps[j].ino &&
            read_link_at(steps[j].dir, steps[j].name) == steps[j].target)
            unlinkat(steps[j].dir, steps[j].name.c_str(), 0);
    }
}

bool late_link_steps(const root_at &root, int dir, const std::string &tail, const std::string &entry,
                     const stored_file &file, const stored_file *index, std::vector<link_step> &steps)
{
    const std::string at = root.given + tail + "/" + entry;
    if (!fits(at + ".idx"))
        return false;
    steps.push_back({file.path, dir, entry, false});
    steps.push_back({at, file.at.dir, file.at.name + kLateBack, false});
    if (index) {
        steps.push_back({index->path, dir, entry + ".idx", false});
        steps.push_back({at + ".idx", index->at.dir, index->at.name + kLateBack, false});
    }
    return true;
}

} // namespace timeline_detail

extern "C" {

namespace {

// Makes a file's own links and, where a span of its records before its
// first one (spans) begins in an earlier slot, its late entry naming them.
// Every level is made and held beneath the timeline root, the back links
// made in the stored file's directory held (file, index), so that a name
// exchanged meanwhile for a link cannot carry a link out of either.
int add_opened(const char *timeline_root, const stored_file &file, const stored_file &index,
               struct timeval first_packet, const std::vector<pkz_time_span> &spans, int with_index, int compressed,
               mode_t dir_mode)
{
    root_at root;
    // The root is the one name a caller gives: made as given where missing.
    if (!open_root(timeline_root, root) &&
        (errno != ENOENT || root.given.empty() || mkdir_p(root.given.c_str(), dir_mode) != 0 ||
         !open_root(timeline_root, root)))
        return -1;

    char slot[PKZ_TIMELINE_PATH_MAX];
    std::string names[5];
    if (timeline_slot_dir(slot, sizeof slot, "", first_packet.tv_sec) != 0)
        return -1;
    if (!slot_levels(first_packet.tv_sec, names)) {
        errno = EINVAL;
        return -1;
    }
    char name[64];
    snprintf(name, sizeof name, "%u.%06u%s", (unsigned)first_packet.tv_sec, (unsigned)first_packet.tv_usec,
             compressed ? ".pkz" : ".pcap");
    const std::string link = root.given + slot + "/" + name;
    if (!fits(link + ".idx") || !fits(file.path + kLateBack) || (with_index && !fits(index.path + kLateBack)))
        return -1;
    // Each level made in the one held above it and held in turn: the late
    // entry's level is one of them, never looked up again.
    Fd levels[6];
    levels[0].reset(fcntl(root.fd, F_DUPFD_CLOEXEC, 0));
    for (int k = 0; k < 5; k++) {
        if (levels[k].fd < 0)
            return -1;
        levels[k + 1].reset(pkz_beneath_mkdirs(levels[k].fd, names[k].c_str(), dir_mode));
    }
    const int slot_dir = levels[5].fd;
    if (slot_dir < 0)
        return -1;

    std::vector<link_step> late, own;
    // Made before the file's own links, so that a file with its own back
    // link has all its links (a restart relinks the others).
    int late_errno = 0;
    std::string tail, entry;
    if (!late_entry_of(first_packet, spans, compressed != 0, tail, entry)) {
        late_errno = errno ? errno : EINVAL;
    } else if (!entry.empty()) {
        // The entry's level lies above the own slot: as many levels down
        // as its tail names.
        const size_t depth = size_t(std::count(tail.begin(), tail.end(), '/'));
        if (depth > 4 ||
            !late_link_steps(root, levels[depth].fd, tail, entry, file, with_index ? &index : nullptr, late) ||
            !make_steps(late)) {
            late_errno = errno ? errno : EINVAL;
            late.clear();
        }
    }
    own.push_back({file.path, slot_dir, name, false});
    own.push_back({link, file.at.dir, file.at.name + ".timeline", false});
    if (with_index) {
        own.push_back({index.path, slot_dir, std::string(name) + ".idx", false});
        own.push_back({link + ".idx", index.at.dir, index.at.name + ".timeline", false});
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

// add_opened for a file (and index) named by their paths, each reached
// beneath the root of its store.
int add_links(const char *timeline_root, const char *store_root, const char *file_path, const char *index_root,
              const char *index_path, struct timeval first_packet, const std::vector<pkz_time_span> &spans,
              int with_index, int compressed, mode_t dir_mode)
{
    if (!timeline_root || !file_path || (with_index && !index_path) || first_packet.tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    stored_file file, index;
    if (!open_stored(store_root, file_path, file) ||
        (with_index && !open_stored(index_root ? index_root : store_root, index_path, index)))
        return -1;
    return add_opened(timeline_root, file, index, first_packet, spans, with_index, compressed, dir_mode);
}

uint64_t slot_start_ns(struct timeval t)
{
    return uint64_t(t.tv_sec - t.tv_sec % kSlot) * 1000000000ull;
}

// The name a stored file is read by: through the directory held.
std::string held_name(const stored_file &f)
{
    return "/proc/self/fd/" + std::to_string(f.at.dir) + "/" + f.at.name;
}

// The own link's rest below the root that the back link at name beside f
// names, less ".idx" where strip (the other side of the pair): "" where it
// holds no link of the timeline's shape beneath the root.
std::string named_rest(const root_at &root, const stored_file &f, const std::string &name, bool strip)
{
    std::string rest, levels[5], link;
    if (!rest_beneath(root, read_link_at(f.at.dir, name), rest) || !slot_rest(rest, levels, link))
        return "";
    const bool index = has_suffix(link.c_str(), link.size(), ".idx");
    if (index != strip)
        return "";
    return strip ? rest.substr(0, rest.size() - 4) : rest;
}

bool missing_at(const stored_file &f, const std::string &name)
{
    struct stat st;
    return fstatat(f.at.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The back link name beside f made to lead to the link at rest, a new link
// only: whatever stands at the name stays.
int make_back(const root_at &root, const stored_file &f, const std::string &name, const std::string &rest)
{
    return symlinkat((root.given + "/" + rest).c_str(), f.at.dir, name.c_str()) == 0 ? 1 : 0;
}

} // namespace

int timeline_add_links(const char *timeline_root, const char *store_root, const char *file_path,
                       const char *index_root, const char *index_path, struct timeval first_packet, int with_index,
                       int compressed, mode_t dir_mode)
{
    if (!file_path || (with_index && !index_path) || first_packet.tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    // A least time the headers state at or after the own slot needs no walk;
    // otherwise (none stated: a plain pcap without index) one walk over the
    // records gives the spans of those before the first.
    uint64_t least_ns;
    const bool stated = header_least(file_path, with_index ? index_path : nullptr, &least_ns) == 1;
    std::vector<pkz_time_span> spans;
    if (!stated || least_ns < slot_start_ns(first_packet))
        file_spans(file_path, stated ? &least_ns : nullptr, first_packet, spans);
    return add_links(timeline_root, store_root, file_path, index_root, index_path, first_packet, spans, with_index,
                     compressed, dir_mode);
}

int timeline_add_links_least(const char *timeline_root, const char *store_root, const char *file_path,
                             const char *index_root, const char *index_path, struct timeval first_packet,
                             struct timeval least_packet, int with_index, int compressed, mode_t dir_mode)
{
    if (!file_path || first_packet.tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<pkz_time_span> spans;
    if (least_packet.tv_sec >= 0 && least_packet.tv_sec < first_packet.tv_sec - first_packet.tv_sec % kSlot) {
        const uint64_t least_ns = uint64_t(least_packet.tv_sec) * 1000000000ull + uint64_t(least_packet.tv_usec) * 1000;
        file_spans(file_path, &least_ns, first_packet, spans);
    }
    return add_links(timeline_root, store_root, file_path, index_root, index_path, first_packet, spans, with_index,
                     compressed, dir_mode);
}

int timeline_add_links_steps(const char *timeline_root, const char *store_root, const char *file_path,
                             const char *index_root, const char *index_path, struct timeval first_packet,
                             const pkz_record_steps *steps, int with_index, int compressed, mode_t dir_mode)
{
    if (!steps)
        return timeline_add_links(timeline_root, store_root, file_path, index_root, index_path, first_packet,
                                  with_index, compressed, dir_mode);
    if (first_packet.tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    return add_links(timeline_root, store_root, file_path, index_root, index_path, first_packet,
                     step_spans(*steps, first_packet), with_index, compressed, dir_mode);
}

int timeline_add_links_held(const char *timeline_root, int store_fd, const char *store_root, const char *file_path,
                            int index_fd, const char *index_root, const char *index_path,
                            struct timeval first_packet, const struct timeval *least_packet,
                            const pkz_record_steps *steps, int with_index, int compressed, mode_t dir_mode)
{
    if (!timeline_root || store_fd < 0 || !store_root || !file_path ||
        (with_index && (index_fd < 0 || !index_root || !index_path)) || first_packet.tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    stored_file file, index;
    if (!open_stored_held(store_fd, store_root, file_path, file) ||
        (with_index && !open_stored_held(index_fd, index_root, index_path, index)))
        return -1;
    std::vector<pkz_time_span> spans;
    const std::string data = held_name(file), idx = with_index ? held_name(index) : "";
    uint64_t least_ns;
    if (steps) {
        spans = step_spans(*steps, first_packet);
    } else if (least_packet) {
        least_ns = uint64_t(least_packet->tv_sec) * 1000000000ull + uint64_t(least_packet->tv_usec) * 1000;
        if (least_packet->tv_sec >= 0 && least_ns < slot_start_ns(first_packet))
            file_spans(data, &least_ns, first_packet, spans);
    } else {
        const bool stated = header_least(data.c_str(), with_index ? idx.c_str() : nullptr, &least_ns) == 1;
        if (!stated || least_ns < slot_start_ns(first_packet))
            file_spans(data, stated ? &least_ns : nullptr, first_packet, spans);
    }
    return add_opened(timeline_root, file, index, first_packet, spans, with_index, compressed, dir_mode);
}

int timeline_restore_back_links(const char *timeline_root, const char *store_root, const char *file_path,
                                const char *index_root, const char *index_path, int with_index,
                                struct timeval first_packet, int compressed)
{
    if (!timeline_root || !file_path || (with_index && !index_path)) {
        errno = EINVAL;
        return -1;
    }
    stored_file file, index;
    root_at root;
    if (!open_stored(store_root, file_path, file) ||
        (with_index && !open_stored(index_root ? index_root : store_root, index_path, index)))
        return -1;
    if (!open_root(timeline_root, root))
        return errno == ENOENT ? 0 : -1;
    const std::string own_back = file.at.name + ".timeline";
    const std::string index_back = with_index ? index.at.name + ".timeline" : "";
    // The own link's rest: the pair's other back link names it, else the
    // first record's time does (the first name the recorder gives it).
    std::string own = named_rest(root, file, own_back, false);
    if (own.empty() && with_index)
        own = named_rest(root, index, index_back, true);
    if (own.empty() && first_packet.tv_sec >= 0) {
        char slot[PKZ_TIMELINE_PATH_MAX], name[64];
        snprintf(name, sizeof name, "%u.%06u%s", (unsigned)first_packet.tv_sec, (unsigned)first_packet.tv_usec,
                 compressed ? ".pkz" : ".pcap");
        if (timeline_slot_dir(slot, sizeof slot, "", first_packet.tv_sec) == 0)
            own = std::string(slot + 1) + "/" + name;
    }
    if (own.empty() || !rest_leads_to(root, own, file.at) || (with_index && !rest_leads_to(root, own + ".idx", index.at)))
        return 0;
    int made = 0;
    if (missing_at(file, own_back))
        made += make_back(root, file, own_back, own);
    if (with_index && missing_at(index, index_back))
        made += make_back(root, index, index_back, own + ".idx");
    // A late entry of the own link's name and time, where it leads to the
    // file, at whichever level above the own slot holds one.
    std::string levels[5], link;
    uint64_t first_us;
    if (!slot_rest(own, levels, link) || !late_time(link.c_str(), &first_us))
        return made;
    const struct timeval first = {time_t(first_us / 1000000), suseconds_t(first_us % 1000000)};
    for (const bool side_index : {false, true}) {
        const stored_file &f = side_index ? index : file;
        const std::string back = f.at.name + kLateBack;
        if ((side_index && !with_index) || !missing_at(f, back))
            continue;
        for (int d = 4; d >= 0; d--) {
            const std::string rest = late_entry_at(root, levels, d, first, nullptr, link + (side_index ? ".idx" : ""));
            if (!rest.empty() && rest_leads_to(root, rest, f.at)) {
                made += make_back(root, f, back, rest);
                break;
            }
        }
    }
    return made;
}

int timeline_stated_least(const char *path, uint64_t *least_ns)
{
    if (!path || !least_ns) {
        errno = EINVAL;
        return -1;
    }
    const std::string index = std::string(path) + ".idx";
    return header_least(path, index.c_str(), least_ns);
}

} // extern "C"
