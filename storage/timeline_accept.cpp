// Whether a reader takes a timeline link: a link is believed for its file,
// never for its path. A store removed, moved aside or put back leaves its
// links at names that may lead to another file now (a copy restored in its
// place, another store at its old path); the file the link leads to says
// whether the link is its own: its back link names the link, or, where it
// has none (a kill between the link and its back link), its first record
// is at the link's time. Every reader of a timeline (the walk, replik,
// pkzmanage -l, copy entries) asks here. It costs a readlink or two and a
// stat per link; the first record is read only where no back link is.
#include "pkz.h"
#include "timeline_internal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void say(char *why, size_t size, const std::string &text)
{
    if (why && size)
        snprintf(why, size, "%s", text.c_str());
}

// Whether the first record of the file at path lies at the time a link
// name gives (moved on past other files' links by a few microseconds), in
// either time unit: a file whose magic gives the wrong unit is the
// extraction's to leave out, and said there. -1 where no first record can
// be read, else 1 or 0 with its time in *first_us.
int first_fits(const std::string &path, uint64_t named_us, uint64_t *first_us)
{
    pkz_stored_facts f;
    if (pkz_stored_facts_read(path.c_str(), nullptr, PKZ_FACTS_FIRST_RECORD, &f) != 0 || !f.first_known)
        return -1;
    const uint64_t sec = f.first_ns / 1000000000ull, frac_ns = f.first_ns % 1000000000ull;
    *first_us = f.first_ns / 1000;
    const auto names = [named_us](uint64_t t) { return named_us >= t && named_us - t < kNameSlackUs; };
    // The stored fraction read in the other unit.
    const uint64_t raw = f.pcap.nano ? frac_ns : frac_ns / 1000;
    const bool other_fits = f.pcap.nano ? raw < 1000000 : true;
    const uint64_t other = sec * 1000000 + (f.pcap.nano ? raw : raw / 1000);
    return names(*first_us) || (other_fits && names(other)) ? 1 : 0;
}

} // namespace

extern "C" int timeline_link_judge(const char *root, const char *rest, char *why, size_t why_size)
{
    if (why && why_size)
        why[0] = '\0';
    if (!root || !rest || !*rest) {
        errno = EINVAL;
        return -1;
    }
    std::string top = root;
    while (!top.empty() && top.back() == '/')
        top.pop_back();
    const std::string path = top + "/" + rest, name = base_of(rest);
    const bool index = has_suffix(name.c_str(), name.size(), ".idx");
    const std::string bare = index ? name.substr(0, name.size() - 4) : name;
    const bool entry = timeline_late_span(bare.c_str(), nullptr, nullptr, nullptr, 0) == 1;
    const bool late = entry || timeline_late_name(bare.c_str(), nullptr, 0) == 1;
    const char *suffix = late ? kLateBack : ".timeline";

    // What is no link, or leads nowhere, the reader says as before.
    struct stat st, file;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || stat(path.c_str(), &file) != 0 ||
        !S_ISREG(file.st_mode))
        return PKZ_LINK_TAKEN;
    std::string target;
    if (!read_link(path, target) || target.empty())
        return PKZ_LINK_TAKEN;
    if (target[0] != '/')
        target = joined(dir_of(path), target);
    std::string back;
    if (read_link(target + suffix, back) && !back.empty()) {
        if (ends_with(back, "/" + std::string(rest)))
            return PKZ_LINK_TAKEN;
        // Late links of earlier stores: one per slot, the back link naming
        // the first.
        if (late && !entry && base_of(back) == name)
            return PKZ_LINK_TAKEN;
        std::string named = back[0] == '/' ? back : joined(dir_of(target), back);
        struct stat other;
        if (stat(named.c_str(), &other) == 0 && same_inode(other, file)) {
            // The file has a link of its own elsewhere: this one was made
            // for another file, unless it names the same recording (a copy
            // entry beside the link its original had: the same first
            // record).
            std::string a, b;
            if (stem_of(name, a, nullptr) && stem_of(base_of(back), b, nullptr) && a == b)
                return PKZ_LINK_ELSEWHERE;
            say(why, why_size,
                "it leads to " + target + ", which is not the file it was made for: that file's own link is " +
                    back + " (the file the link was made for is no longer there: removed, or moved away)");
            return PKZ_LINK_STRAY;
        }
        // A back link that leads to no link of its file says nothing: as
        // without one.
    }
    if (late) {
        say(why, why_size, "it leads to " + target + ", whose late back link does not name it");
        return PKZ_LINK_STRAY;
    }
    std::string stem;
    uint64_t named_us;
    if (!stem_of(bare, stem, &named_us))
        return PKZ_LINK_TAKEN;
    uint64_t first_us = 0;
    const int fits = first_fits(target, named_us, &first_us);
    if (fits == 1)
        return PKZ_LINK_TAKEN;
    if (fits < 0) {
        say(why, why_size,
            "it leads to " + target + ", which has no back link naming it and no first record to tell its time");
        return PKZ_LINK_STRAY;
    }
    char text[96];
    snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64, first_us / 1000000, first_us % 1000000);
    say(why, why_size,
        "it leads to " + target + ", which has no back link naming it and whose first record is at " + text +
            ", not at the link's time (the file the link was made for is no longer there: removed, or moved away)");
    return PKZ_LINK_STRAY;
}
