// The stored files of a recorder timeline between a begin and an end time,
// in time order, found by walking its 600-second slot directories.
#include "replik.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <unistd.h>

namespace replik {

namespace {

struct candidate {
  std::string path;
  uint64_t epoch_usec;
  std::string own;  // a late link: the name of its file's own link; a link left aside: its name
};

bool stored_name(const char *name) {
  const size_t len = std::strlen(name);
  if (name[0] == '.' || len <= 3) return false;
  return (len > 5 && std::strcmp(name + len - 5, ".pcap") == 0) ||
         (len > 4 && std::strcmp(name + len - 4, ".pkz") == 0);
}

// Appends the stored files of the slot directory of slot, in name order;
// names no reader reads (of a copy entry's form, or of no form the recorder
// gives a link, and links a change left aside) go to unreadable, links
// whose time lies outside the directory's slots to misplaced.
void scan_timeline_dir(const std::string &dir, int64_t slot, std::vector<candidate> &out,
                       std::vector<candidate> &unreadable, std::vector<candidate> &misplaced) {
  RLOG(3, "Scanning dir %s", dir.c_str());
  struct dirent **list = nullptr;
  const int n = scandir(dir.c_str(), &list, nullptr, epoch_file_name_compare);
  if (n < 0) {
    // A slot without a directory recorded nothing; one that cannot be read
    // would leave a hole in the replay that nobody sees.
    if (errno == ENOENT) return;
    RLOG(0, "Unable to read %s [%s]: its files are not replayed", dir.c_str(), std::strerror(errno));
    raise_status(kExitRunFailure);
    return;
  }
  // A copy entry stands for its file only where no other name of the slot
  // gives that recording (timeline_copy_stands).
  const int held = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::map<std::string, std::string> copies;
  for (int i = 0; i < n; i++) {
    const char *name = list[i]->d_name;
    uint64_t epoch;
    char own[128];
    char orig[NAME_MAX + 1];
    if (timeline_aside_name(name, orig, sizeof orig)) {
      const size_t len = std::strlen(orig);
      if (!(len > 4 && std::strcmp(orig + len - 4, ".idx") == 0) && parse_file_epoch(orig, &epoch) &&
          int64_t(epoch / 1000000) >= slot && int64_t(epoch / 1000000) < slot + PKZ_TIMELINE_SLOT_SECONDS)
        unreadable.push_back({dir + "/" + name, epoch, orig});
      std::free(list[i]);
      continue;
    }
    const bool late = timeline_late_name(name, own, sizeof own) == 1;
    if ((timeline_copy_unreadable(name) || timeline_name_unreadable(name)) && parse_file_epoch(name, &epoch)) {
      unreadable.push_back({dir + "/" + name, epoch, ""});
      std::free(list[i]);
      continue;
    }
    if (timeline_link_misplaced(name, slot)) {
      misplaced.push_back({dir + "/" + name, 0, ""});
      std::free(list[i]);
      continue;
    }
    if (timeline_copy_name(name, own, sizeof own)) {
      const auto taken = copies.find(own);
      if (held < 0 || !timeline_copy_stands(held, name, taken == copies.end() ? nullptr : taken->second.c_str())) {
        std::free(list[i]);
        continue;
      }
      copies.emplace(own, name);
    }
    if (stored_name(name) && (late || timeline_copy_name(name, nullptr, 0) || timeline_link_form(name)) &&
        parse_file_epoch(name, &epoch)) {
      std::string path = dir + "/" + name;
      RLOG(3, "Checking %s", path.c_str());
      out.push_back({std::move(path), epoch, late ? own : ""});
    }
    std::free(list[i]);
  }
  if (held >= 0) close(held);
  std::free(list);
}

}  // namespace

bool parse_file_epoch(const char *name, uint64_t *epoch_usec) {
  char text[32];
  std::snprintf(text, sizeof text, "%s", name);
  const char *p = text;
  uint64_t parts[2];
  for (uint64_t &part : parts) {
    if (*p < '0' || *p > '9') return false;
    part = 0;
    while (*p >= '0' && *p <= '9') {
      part = part * 10 + uint64_t(*p - '0');
      if (part > 1ull << 40) return false;
      p++;
    }
    if (*p != '.') return false;
    p++;
  }
  *epoch_usec = parts[0] * 1000000 + parts[1];
  return true;
}

namespace {

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The stored files added, with the link added: a file is replayed once
// whatever links lead to it.
using added_files = std::unique_ptr<pkz_read_once, void (*)(pkz_read_once *)>;

// A FIFO or device linked into a timeline would hold the reader's open for
// ever: only regular files are replayed.
bool regular_file(const std::string &path, struct stat &st) {
  if (stat(path.c_str(), &st) != 0) {
    RLOG(0, "Unable to read %s [%s]: not replayed", path.c_str(), std::strerror(errno));
    raise_status(kExitRunFailure);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    RLOG(0, "%s is not a regular file (damaged store?): not replayed", path.c_str());
    raise_status(kExitRunFailure);
    return false;
  }
  return true;
}

// Whether the link at path, beneath root, is its file's (timeline_link_judge):
// one made for a file no longer there is not replayed, and said. note gets
// what is said with replaying it.
bool link_taken(const std::string &root, const std::string &path, std::string &note) {
  if (path.compare(0, root.size() + 1, root + "/") != 0) return true;
  char why[PKZ_TIMELINE_PATH_MAX + 256];
  const int judged = timeline_link_judge(root.empty() ? "/" : root.c_str(), path.c_str() + root.size() + 1, why,
                                         sizeof why);
  if (judged == PKZ_LINK_ELSEWHERE) {
    RLOG(2, "%s: its file is the same recording as another link's, which leads to it: replayed through that one",
         path.c_str());
    return false;
  }
  if (judged == PKZ_LINK_TAKEN) note = why;
  if (judged != PKZ_LINK_STRAY) return true;
  RLOG(0, "%s: %s: not replayed", path.c_str(), why);
  raise_status(kExitRunFailure);
  return false;
}

void add_file(const std::string &root, const std::string &path, std::vector<std::string> &files, size_t &added,
              added_files &taken) {
  struct stat st;
  std::string note;
  if (!regular_file(path, st) || !link_taken(root, path, note)) return;
  char earlier[PKZ_TIMELINE_PATH_MAX];
  const int once = timeline_read_once(taken.get(), AT_FDCWD, path.c_str(), path.c_str(), earlier, sizeof earlier);
  if (once == PKZ_READ_AGAIN || once == PKZ_READ_UNTOLD) {
    char target[PKZ_TIMELINE_PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    if (once == PKZ_READ_AGAIN)
      RLOG(0, "%s: it leads to %s, which is replayed through %s already: not replayed", path.c_str(), target,
           earlier);
    else
      RLOG(0, "%s: it leads to %s, whose device and inode number are those of the file replayed through %s, and its "
              "file system keeps no birth time or generation to tell a new file given that number from it: not "
              "replayed", path.c_str(), target, earlier);
    raise_status(kExitRunFailure);
    return;
  }
  if (!note.empty()) RLOG(1, "%s: %s", path.c_str(), note.c_str());
  RLOG(2, "%s addded to list", path.c_str());
  files.push_back(path);
  added++;
}

}  // namespace

size_t next_timeline_files(const char *timeline, int64_t begin, int64_t end,
                           std::vector<std::string> &files) {
  const uint64_t begin_usec = uint64_t(begin) * 1000000;
  const uint64_t end_usec = uint64_t(end) * 1000000;
  std::string root = timeline;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<candidate> found, unreadable, misplaced;
  char dir[PKZ_TIMELINE_PATH_MAX];
  // Only the slot directories that exist are visited, however wide the range.
  int64_t *slots = nullptr;
  size_t count = 0;
  if (timeline_list_slots(root.c_str(), begin, end, &slots, &count, dir, sizeof dir) != 0) {
    RLOG(0, "Unable to read %s [%s]: the timeline is not replayed", errno == EACCES ? dir : root.c_str(),
         std::strerror(errno));
    raise_status(kExitRunFailure);
    return 0;
  }
  for (size_t i = 0; i < count; i++)
    if (timeline_slot_dir(dir, sizeof dir, root.c_str(), slots[i]) == 0)
      scan_timeline_dir(dir, slots[i], found, unreadable, misplaced);
  std::free(slots);
  // Whose records such a name stands for, and whether another name gives
  // them, is not known: it is never taken for a link.
  for (const candidate &c : unreadable)
    if (c.epoch_usec >= begin_usec && c.epoch_usec < end_usec) {
      struct stat st;
      // A link a change still going on held aside for a moment is gone.
      if (!c.own.empty() && lstat(c.path.c_str(), &st) != 0) continue;
      if (!c.own.empty())
        RLOG(0, "%s: a timeline link a change left aside (a kill, or a put-back that failed): not replayed, so the "
                "records only its file holds are not sent; the next start of the recorder of its store puts it back "
                "at %s, or rename it there by hand where that name is free", c.path.c_str(), c.own.c_str());
      else if (timeline_copy_unreadable(base_name(c.path).c_str()))
        RLOG(0, "%s: a copy entry whose identity part does not parse (not 8 to 32 lower-case hex digits): not "
                "replayed, so the records only its file holds are not sent", c.path.c_str());
      else
        RLOG(0, "%s: a name the recorder gives no link (renamed or made by hand): not replayed, so the records "
                "only its file holds are not sent", c.path.c_str());
      raise_status(kExitRunFailure);
    }
  // The two slots of the hour repeated at the end of daylight saving time
  // list one directory: each name is said once.
  std::set<std::string> said;
  for (const candidate &c : misplaced) {
    if (!said.insert(c.path).second) continue;
    RLOG(0, "%s: a link whose time lies outside the slot of its directory (moved or made by hand): not replayed, so "
            "the records only its file holds are not sent", c.path.c_str());
    raise_status(kExitRunFailure);
  }

  added_files taken{timeline_read_once_new(), timeline_read_once_free};
  if (!taken) {
    RLOG(0, "Unable to list %s [%s]: the timeline is not replayed", root.c_str(), std::strerror(ENOMEM));
    raise_status(kExitRunFailure);
    return 0;
  }
  std::vector<candidate> late_links, own_links;
  for (candidate &c : found) (c.own.empty() ? own_links : late_links).push_back(std::move(c));
  found.swap(own_links);
  size_t added = 0;
  for (size_t i = 0; i < found.size(); i++) {
    const candidate &c = found[i];
    bool keep;
    if (c.epoch_usec < begin_usec) {
      // It may hold the first packets of the interval only when no later
      // file starts before the interval does.
      keep = i + 1 == found.size() || found[i + 1].epoch_usec >= begin_usec;
    } else {
      keep = c.epoch_usec < end_usec;
    }
    if (keep) add_file(root, c.path, files, added, taken);
  }

  // A file with records of a clock that stepped back is late-linked into
  // the slots of those records before its own: replayed once, after the
  // range's own files, unless its own link is in the range.
  std::set<std::string> late_taken;
  for (const candidate &c : late_links) {
    if (c.epoch_usec < end_usec || !late_taken.insert(c.own).second) continue;
    add_file(root, c.path, files, added, taken);
  }
  // Late entries, one per such file in the levels above its slots.
  char **late = nullptr;
  size_t late_count = 0;
  if (timeline_list_late(root.c_str(), uint64_t(begin) * 1000000000ull, end_usec * 1000, &late, &late_count) != 0) {
    RLOG(0, "Unable to read %s [%s]: files a clock that stepped back put in the range are not replayed", root.c_str(),
         std::strerror(errno));
    raise_status(kExitRunFailure);
  }
  for (size_t i = 0; i < late_count; i++) {
    char own[128];
    uint64_t first_usec;
    if (timeline_copy_unreadable(base_name(late[i]).c_str())) {
      RLOG(0, "%s: a late copy entry whose identity part does not parse (not 8 to 32 lower-case hex digits): not "
              "replayed, so the records before its own slot only its file holds are not sent", late[i]);
      raise_status(kExitRunFailure);
      continue;
    }
    if (timeline_late_span(base_name(late[i]).c_str(), nullptr, &first_usec, own, sizeof own) &&
        first_usec >= end_usec && late_taken.insert(own).second)
      add_file(root, late[i], files, added, taken);
  }
  timeline_free_paths(late, late_count);
  // Late entries a change left aside, looked at again before they are named.
  if (timeline_list_late_aside(root.c_str(), uint64_t(begin) * 1000000000ull, end_usec * 1000, &late, &late_count) ==
      0) {
    for (size_t i = 0; i < late_count; i++) {
      char orig[NAME_MAX + 1];
      if (timeline_late_aside(late[i], orig, sizeof orig) != 1) continue;
      RLOG(0, "%s: a timeline link a change left aside (a kill, or a put-back that failed): not replayed, so the "
              "records before its own slot only its file holds may not be sent; the next start of the recorder of its "
              "store makes its late entry %s again, or rename it there by hand where that name is free",
           late[i], orig);
      raise_status(kExitRunFailure);
    }
    timeline_free_paths(late, late_count);
  }

  // A clock that stepped back writes records of the range into a file first
  // stamped after it (in a store of an earlier release, without late
  // links): the files linked next are taken while the least time
  // they state lies before end, up to the slot where one states a later
  // time, none (a plain pcap without index), or has a late entry.
  const int64_t slot_len = PKZ_TIMELINE_SLOT_SECONDS;
  int64_t from = end + (slot_len - end % slot_len) % slot_len;
  for (bool done = false; !done;) {
    int64_t slot;
    if (timeline_next_slot(root.c_str(), from, &slot) != 1) break;
    from = slot + slot_len;
    std::vector<candidate> next, past_end, elsewhere;
    if (timeline_slot_dir(dir, sizeof dir, root.c_str(), slot) == 0)
      scan_timeline_dir(dir, slot, next, past_end, elsewhere);
    for (const candidate &c : next) {
      uint64_t least;
      if (!c.own.empty() || c.epoch_usec / 1000000 < uint64_t(slot) ||
          c.epoch_usec / 1000000 >= uint64_t(slot + slot_len))
        continue;
      // A file with a late entry, taken above or not, has its records
      // before its own slot reached through it: what is left lies later.
      if (!late_taken.count(base_name(c.path)) && timeline_stated_least(c.path.c_str(), &least) == 1 &&
          least < end_usec * 1000 && !timeline_late_reached(c.path.c_str()))
        add_file(root, c.path, files, added, taken);
      else
        done = true;
    }
  }
  return added;
}

}  // namespace replik
