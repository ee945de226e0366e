// Making a stored file's links: its own link in the slot of its first
// record, its index's, the back links beside them, and its late entry,
// all made or none.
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
#include <algorithm>
#include <vector>

using namespace timeline_detail;

namespace timeline_detail {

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

} // namespace timeline_detail

extern "C" {

namespace {

// Makes a file's own links and, where a span of its records before its
// first one (spans) begins in an earlier slot, its late entry naming them.
int add_links(const char *timeline_root, const char *file_path, const char *index_path, struct timeval first_packet,
              const std::vector<pkz_time_span> &spans, int with_index, int compressed, mode_t dir_mode)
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
    // The entry's level lies above the own slot, made just now.
    if (!late_steps(root, file, with_index ? &index : nullptr, first_packet, spans, compressed != 0, late,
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

uint64_t slot_start_ns(struct timeval t)
{
    return uint64_t(t.tv_sec - t.tv_sec % kSlot) * 1000000000ull;
}

} // namespace

int timeline_add_links(const char *timeline_root, const char *file_path, const char *index_path,
                       struct timeval first_packet, int with_index, int compressed, mode_t dir_mode)
{
    if (!file_path || (with_index && !index_path) || first_packet.tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    // A least time the headers state at or after the own slot needs no walk;
    // otherwise (none stated: a plain pcap without index) one walk over the
    // records gives the spans of those before the first.
    uint64_t least_ns;
    const bool stated = header_least(file_path, with_index ? index_path : nullptr, compressed != 0, &least_ns) == 1;
    std::vector<pkz_time_span> spans;
    if (!stated || least_ns < slot_start_ns(first_packet))
        file_spans(file_path, stated ? &least_ns : nullptr, first_packet, spans);
    return add_links(timeline_root, file_path, index_path, first_packet, spans, with_index, compressed, dir_mode);
}

int timeline_add_links_least(const char *timeline_root, const char *file_path, const char *index_path,
                             struct timeval first_packet, struct timeval least_packet, int with_index, int compressed,
                             mode_t dir_mode)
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
    return add_links(timeline_root, file_path, index_path, first_packet, spans, with_index, compressed, dir_mode);
}

int timeline_add_links_steps(const char *timeline_root, const char *file_path, const char *index_path,
                             struct timeval first_packet, const pkz_record_steps *steps, int with_index,
                             int compressed, mode_t dir_mode)
{
    if (!steps)
        return timeline_add_links(timeline_root, file_path, index_path, first_packet, with_index, compressed,
                                  dir_mode);
    if (first_packet.tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<pkz_time_span> spans(steps->spans, steps->spans + std::min<uint32_t>(steps->count, PKZ_STEP_SPANS));
    // Records from the first on that still lie before the own slot (a link
    // named a little after the first record, into the next slot).
    const uint64_t own_ns = slot_start_ns(first_packet);
    if (steps->records && steps->before_ns < own_ns)
        spans.push_back({steps->before_ns, own_ns - 1});
    return add_links(timeline_root, file_path, index_path, first_packet, spans, with_index, compressed, dir_mode);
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

} // extern "C"
