// The output store: its usage list (files oldest first, from the scan at
// start-up and every file written since) and the disk limit that deletes the
// oldest files before each slot.
#include "mirrik.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

storage_usage_list g_usage;
uint64_t g_disk_limit = 0;

namespace {

constexpr double GB = 1024.0 * 1024.0 * 1024.0;

double gb(uint64_t bytes) { return double(bytes) / GB; }

// "10" MBytes or "12.5%" of the volume; false for anything else.
bool parse_limit(const std::string &text, uint64_t volume, uint64_t *limit) {
  if (!text.empty() && text.back() == '%') {
    const std::string number = text.substr(0, text.size() - 1);
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return false;
    char *end = nullptr;
    const double pct = std::strtod(number.c_str(), &end);
    if (*end || !std::isfinite(pct)) return false;
    *limit = uint64_t(double(volume) * pct / 100.0);
    return true;
  }
  uint64_t mb;
  if (!parse_decimal<uint64_t>(text, 0, UINT64_MAX / kMiB, &mb)) return false;
  *limit = mb * kMiB;
  return true;
}

}  // namespace

namespace {

// Each missing component of path is made and handed to uid:gid.
int make_dirs_for(const std::string &path, uid_t uid, gid_t gid) {
  for (size_t at = 1; at <= path.size(); at++) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    struct stat st;
    if (stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
      return -1;
    }
    if (errno != ENOENT || (mkdir(part.c_str(), g_cfg.dir_mode) != 0 && errno != EEXIST)) return -1;
    if (chown(part.c_str(), uid, gid) != 0) return -1;
  }
  return 0;
}

const char *user_name() {
  const struct passwd *pw = getpwuid(getuid());
  return pw ? pw->pw_name : "?";
}

}  // namespace

int prepare_output_dirs(uid_t uid, gid_t gid) {
  for (const std::string *dir : {&g_cfg.out_dir, &g_cfg.out_timeline}) {
    if (make_dirs_for(*dir, uid, gid) != 0) {
      MLOG(0, "Unable to create directory %s [%s]", dir->c_str(), std::strerror(errno));
      return -1;
    }
  }
  return 0;
}

namespace {

// A directory named on the command line may be a symbolic link an
// administrator made (a store on another volume): it is resolved here, once,
// so the whole run writes, links and deletes in one place whatever the link
// later becomes. A name that does not exist yet stays as given.
void resolve_named_dir(std::string *dir) {
  char real[PATH_MAX];
  if (realpath(dir->c_str(), real)) *dir = real;
}

}  // namespace

int init_storage() {
  resolve_named_dir(&g_cfg.out_dir);
  resolve_named_dir(&g_cfg.out_timeline);
  if (storage_scan_existing(&g_usage, g_cfg.out_dir.c_str()) != 0 && errno != ENOENT)
    MLOG(1, "Unable to read every stored file of %s [%s]", g_cfg.out_dir.c_str(), std::strerror(errno));
  MLOG(3, "Storage %s: %.02f GB in use", g_cfg.out_dir.c_str(), gb(g_usage.total_bytes));
  for (std::string *dir : {&g_cfg.out_dir, &g_cfg.out_timeline}) {
    if (mkdir_p(dir->c_str(), g_cfg.dir_mode) != 0 || access(dir->c_str(), W_OK | X_OK) != 0) {
      const int e = errno;
      if (e == EACCES || e == EPERM || e == EROFS)
        MLOG(0, "User %s may not write into %s [%s]: give that user access, or choose another with -u "
             "(-u root keeps root)", user_name(), dir->c_str(), std::strerror(e));
      else
        MLOG(0, "Unable to create directory %s [%s]", dir->c_str(), std::strerror(e));
      return -1;
    }
    resolve_named_dir(dir);
  }
  return 0;
}

int check_input_timelines() {
  for (std::string &t : g_cfg.timelines) {
    resolve_named_dir(&t);
    // A timeline that does not exist yet may come; one this user may not
    // read would only ever give empty slots.
    if (access(t.c_str(), R_OK | X_OK) == 0 || errno == ENOENT) continue;
    const int e = errno;
    if (e == EACCES || e == EPERM)
      MLOG(0, "User %s may not read input timeline %s [%s]: give that user access, or choose another with -u "
           "(-u root keeps root)", user_name(), t.c_str(), std::strerror(e));
    else
      MLOG(0, "Unable to read input timeline %s [%s]", t.c_str(), std::strerror(e));
    return -1;
  }
  return 0;
}

int set_disk_limit(const char *text) {
  const char *dir = g_cfg.out_dir.c_str();
  MLOG(3, "Reading volume size for %s", dir);
  uint64_t available = 0;
  const uint64_t volume = get_volume_size(dir, &available);
  if (volume == 0) {
    MLOG(0, "Unable to check the disk size for %s", dir);
    return -1;
  }
  uint64_t limit = 0;
  if (!parse_limit(text, volume, &limit)) {
    MLOG(0, "Invalid disk limit '%s': MBytes, or a percentage of the volume with '%%'", text);
    return -1;
  }
  if (limit == 0) {
    MLOG(0, "Misconfiguration: configured disk limit seems to be 0");
    return -1;
  }
  if (limit > volume) {
    MLOG(0, "Misconfiguration: configured disk limit exceeds disk size");
    return -1;
  }
  // Before every slot the limit keeps two maximum files free; a smaller
  // limit would delete every file, the new ones too.
  if (limit < 2 * g_cfg.max_file_len) {
    MLOG(0, "Misconfiguration: configured disk limit (%.02f MB) is below twice the maximum file length (%.02f MB)",
         double(limit) / kMiB, double(2 * g_cfg.max_file_len) / kMiB);
    return -1;
  }
  g_disk_limit = limit;
  MLOG(2, "Storage %s limit set to %.02f GB, total volume size is %.02f GB", dir, gb(limit), gb(volume));
  return 0;
}

void delete_pcap_file(storage_usage_entry *entry) {
  MLOG(4, "- %s [Epoch %u][PCAP %ju bytes][Index %ju bytes]", entry->path, unsigned(entry->epoch),
       uintmax_t(entry->pcap_bytes), uintmax_t(entry->index_bytes));
  const std::string pcap = entry->path;
  const std::string index = pcap + ".idx";
  // Links first, so that no link is left pointing at a removed file.
  if (timeline_remove_links(g_cfg.out_timeline.c_str(), g_cfg.out_dir.c_str(), pcap.c_str(), nullptr, index.c_str(),
                            1) != 0) {
    // A back link is never followed out of the timeline, nor to what is no link of its file.
    if (errno == EXDEV || errno == EPERM)
      MLOG(1, "Left alone what a back link of %s names: it %s; the back link was removed", pcap.c_str(),
           errno == EXDEV ? "leads out of the timeline" : "names no timeline link of it");
    else
      MLOG(1, "Unable to delete timeline links for %s [error=%d/%s]", pcap.c_str(), errno, std::strerror(errno));
  } else
    MLOG(3, "Deleted timeline links for %s", pcap.c_str());
  // Reached beneath the output directory, no link followed: an entry of the
  // usage list leads nowhere else.
  for (const std::string &path : {pcap, index})
    if (unlink_beneath_output(path.c_str(), 0) != 0 && errno != ENOENT)
      MLOG(1, "Unable to delete %s [%s]", path.c_str(), std::strerror(errno));
  // Fails while the directory still holds files.
  const size_t slash = pcap.rfind('/');
  if (slash != std::string::npos && slash > 0) unlink_beneath_output(pcap.substr(0, slash).c_str(), AT_REMOVEDIR);
  storage_list_free_entry(&g_usage, entry);
}

void check_disk_space() {
  const uint64_t limit = g_disk_limit;
  const uint64_t room = 2 * g_cfg.max_file_len;
  const uint64_t before = g_usage.total_bytes;
  MLOG(3, "Storage %s space check: %.02f GB in use by stovik out of %.02f GB", g_cfg.out_dir.c_str(),
       gb(before), gb(limit));
  while (g_usage.total_bytes > limit || limit - g_usage.total_bytes < room) {
    storage_usage_entry *e = storage_list_pop_oldest(&g_usage);
    if (!e) {
      const uint64_t used = g_usage.total_bytes;
      MLOG(0, "Unable to make more room, no PCAP left, please check the disk space manually");
      MLOG(0, "%.02f GB in use for PCAP data out of %.02f - %.02f GB available on disk - %.02f GB min required",
           gb(used), gb(limit), gb(limit > used ? limit - used : 0), gb(room));
      break;
    }
    delete_pcap_file(e);
  }
  if (g_usage.total_bytes != before)
    MLOG(4, "Storage space update: %.02f GB in use out of %.02f after cleanup", gb(g_usage.total_bytes),
         gb(limit));
}
