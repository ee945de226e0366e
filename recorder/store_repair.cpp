/* Crash leftovers of a storage, completed before its writer writes again.
 *
 * The writer writes a file and its index under temporary names, syncs both,
 * then renames the data file, the index, and links both into the timeline.
 * A crash (kill -9) between those steps can leave both complete under their
 * temporary names, a final data file whose complete index is still
 * "<index>.tmp", or a final file without timeline links, so that its packets
 * cannot be found. All are completed here; an index is placed only when its
 * header agrees with the data file (length and first packet time), so a
 * stale or partly written one never answers for a file it was not made for:
 * it is removed instead. A data file still under its temporary name without
 * a complete index may be partly written and is left as it is. A final data
 * file without its index may have been cut short (--no-tmp-file writes under
 * the final name): before it is linked, a pcap file is cut back to its last
 * whole record, and a pkz file whose chunks do not all fit stays unlinked.
 *
 * One readdir per directory of the storage, no per-file lookups, so a large
 * store costs little at start-up. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "writer.h"

namespace {

using name_set = std::unordered_set<std::string>;

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

bool is_data_name(const std::string &name) {
  return name[0] != '.' && (ends_with(name, ".pcap") || ends_with(name, ".pkz"));
}

/* Every name in dir; regular data files go to data, sub-directories to subdirs
 * (when asked for). False when dir cannot be read (a missing index directory
 * simply has no names). */
bool list_dir(const std::string &dir, name_set &names, std::vector<std::string> *data, std::vector<std::string> *subdirs) {
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.insert(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR && subdirs && name[0] != '.') subdirs->push_back(name);
    else if (type == DT_REG && data && is_data_name(name)) data->push_back(name);
  }
  closedir(d);
  return true;
}

uint32_t load32(const uint8_t *p, bool swapped) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return swapped ? __builtin_bswap32(v) : v;
}

/* What a stored file says about itself: its pcap length (a pkz file: that of
 * its source pcap) and the time of its first packet in microseconds. */
struct file_start {
  uint64_t pcap_length = 0;
  bool has_packet = false;
  uint32_t sec = 0, usec = 0;
};

bool read_file_start(const std::string &path, file_start &out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t head[sizeof(pkz_file_header) > 40 ? sizeof(pkz_file_header) : 40] = {};
  struct stat st;
  ssize_t got = fstat(fd, &st) == 0 ? pread(fd, head, sizeof(head), 0) : -1;
  close(fd);
  if (got < 4) return false;
  uint32_t magic;
  memcpy(&magic, head, sizeof(magic));
  if (magic == PKZ_MAGIC) {
    pkz_file_header h;
    if (got < static_cast<ssize_t>(sizeof(h))) return false;
    memcpy(&h, head, sizeof(h));
    if (h.version != PKZ_VERSION || h.pcap_length < PCAP_HEADER_LEN) return false;
    out.pcap_length = h.pcap_length;
    out.has_packet = h.pcap_length > PCAP_HEADER_LEN;
    out.sec = h.first_sec;
    out.usec = h.first_nsec / 1000;
    /* The header states the least record time, which is not the first
     * record's when the clock stepped back: the first record names the file. */
    if (pkz_stream *ps = out.has_packet ? pkz_stream_open(path.c_str(), PKZ_STREAM_RANDOM) : nullptr) {
      const uint8_t *rec, *bytes;
      if (pkz_read_at(ps, PCAP_HEADER_LEN, &rec, &bytes) == 0) {
        const uint32_t pcap_magic = load32(h.pcap_header, false);
        const bool swapped = pcap_magic == __builtin_bswap32(PCAP_MAGIC_USEC) || pcap_magic == __builtin_bswap32(PCAP_MAGIC_NSEC);
        const bool nano = pcap_magic == PCAP_MAGIC_NSEC || pcap_magic == __builtin_bswap32(PCAP_MAGIC_NSEC);
        out.sec = load32(rec, swapped);
        out.usec = load32(rec + 4, swapped) / (nano ? 1000 : 1);
      }
      pkz_stream_close(ps);
    }
    return true;
  }
  const bool swapped = magic == __builtin_bswap32(PCAP_MAGIC_USEC) || magic == __builtin_bswap32(PCAP_MAGIC_NSEC);
  const uint32_t native = swapped ? __builtin_bswap32(magic) : magic;
  if (native != PCAP_MAGIC_USEC && native != PCAP_MAGIC_NSEC) return false;
  out.pcap_length = static_cast<uint64_t>(st.st_size);
  out.has_packet = got >= 40;
  if (out.has_packet) {
    out.sec = load32(head + 24, swapped);
    out.usec = load32(head + 28, swapped) / (native == PCAP_MAGIC_NSEC ? 1000 : 1);
  }
  return true;
}

/* Whether the index at path is whole and was made for the file described by
 * data. */
bool index_fits(const std::string &path, const file_start &data) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  pkz_index_header h;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && pread(fd, &h, sizeof(h), 0) == static_cast<ssize_t>(sizeof(h));
  close(fd);
  if (!ok || h.magic != PKZ_INDEX_MAGIC || (h.version != PKZ_INDEX_VERSION && h.version != PKZ_INDEX_VERSION_5))
    return false;
  const uint64_t whole = uint64_t{PKZ_INDEX_HEADER_SIZE} + h.bitmap_stored_length + h.digest_stored_length;
  if (whole != static_cast<uint64_t>(st.st_size) || h.pcap_length != data.pcap_length) return false;
  /* The index states the least and greatest record time: the first
   * record lies between them. */
  const uint64_t first = uint64_t{data.sec} * 1000000 + data.usec;
  return !data.has_packet || (uint64_t{h.first_sec} * 1000000 + h.first_usec <= first &&
                              first <= uint64_t{h.last_sec} * 1000000 + h.last_usec);
}

/* "<sec>.<usec>" at the start of a time-named file, after an optional
 * "<file id>-". */
bool name_time(const std::string &name, uint32_t &sec, uint32_t &usec) {
  unsigned long s = 0, u = 0;
  int used = 0;
  const char *p = name.c_str();
  const char *dash = strchr(p, '-');
  if (dash && dash < strchr(p, '.')) p = dash + 1;
  if (sscanf(p, "%lu.%6lu%n", &s, &u, &used) != 2 || used == 0 || p[used] != '.' || u > 999999 || s > UINT32_MAX)
    return false;
  sec = static_cast<uint32_t>(s);
  usec = static_cast<uint32_t>(u);
  return true;
}

struct repair_ctx {
  capture_instance *inst;
  uint32_t sid;
  const storage_slot *slot;
  bool separate_index;
  int completed = 0;
  std::string newest; /* the completed file written last */
  struct timespec newest_time = {};
};

/* Files completed here are the last ones the interrupted run wrote: the
 * numbering continues after the newest of them. */
void note_completed(repair_ctx &r, const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  const struct timespec &t = st.st_mtim;
  if (!r.newest.empty() &&
      (t.tv_sec < r.newest_time.tv_sec || (t.tv_sec == r.newest_time.tv_sec && t.tv_nsec < r.newest_time.tv_nsec)))
    return;
  r.newest = path;
  r.newest_time = t;
}

/* Where the whole records of a plain pcap file end. A record ends the walk
 * when it runs past the end of the file, is longer than any reader takes or
 * has no length on the wire (the zeros of a write that never landed). */
uint64_t pcap_whole_length(const std::string &path, bool swapped) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < PCAP_HEADER_LEN) {
    close(fd);
    return 0;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 0;
  madvise(map, size, MADV_SEQUENTIAL);
  const uint8_t *p = static_cast<const uint8_t *>(map);
  uint64_t off = PCAP_HEADER_LEN;
  while (size - off >= PCAP_RECORD_HEADER_LEN) {
    const uint32_t caplen = load32(p + off + 8, swapped), wire = load32(p + off + 12, swapped);
    if (wire == 0 || caplen > PKZ_MAX_SPILL_CAPLEN || size - off - PCAP_RECORD_HEADER_LEN < caplen) break;
    off += PCAP_RECORD_HEADER_LEN + caplen;
  }
  munmap(map, size);
  return off;
}

/* Whether a data file without its index is whole; a plain pcap file cut
 * short is cut back to its last whole record first (start then tells what
 * is left). False for a file that must not be linked. */
bool made_whole(repair_ctx &r, const std::string &path, file_start &start) {
  const char *itf = r.inst->interface_text;
  if (ends_with(path, ".pkz")) {
    /* Header and chunk table go first: a cut file has a table that runs
     * past its end. */
    pkz_stream *ps = pkz_stream_open(path.c_str(), PKZ_STREAM_RANDOM);
    if (ps) {
      pkz_stream_close(ps);
      return true;
    }
    /* Said at every start while it is there: not taken for the newest
     * file, which it is only the first time (the numbering then goes by
     * its time against the state file's). */
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s was cut short by an interrupted run: not linked into the timeline", itf,
          path.c_str());
    return false;
  }
  uint32_t magic = 0;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool got = fd >= 0 && pread(fd, &magic, sizeof(magic), 0) == static_cast<ssize_t>(sizeof(magic));
  if (fd >= 0) close(fd);
  if (!got) return false;
  const uint64_t whole = pcap_whole_length(path, magic == __builtin_bswap32(PCAP_MAGIC_USEC) ||
                                                     magic == __builtin_bswap32(PCAP_MAGIC_NSEC));
  if (whole == start.pcap_length) return true;
  if (whole < PCAP_HEADER_LEN || truncate(path.c_str(), static_cast<off_t>(whole)) != 0) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s was cut short by an interrupted run and could not be cut back [%s]: not linked "
          "into the timeline", itf, path.c_str(), strerror(errno));
    return false;
  }
  TRACE(TRACE_LEVEL_WARNING,
        "[%s] Cut %s back to its last whole record (%llu of %llu bytes): an interrupted run left it incomplete", itf,
        path.c_str(), static_cast<unsigned long long>(whole), static_cast<unsigned long long>(start.pcap_length));
  note_completed(r, path);
  start.pcap_length = whole;
  start.has_packet = whole > PCAP_HEADER_LEN;
  return true;
}

/* The index directory that mirrors a directory of the storage. */
std::string index_dir_of(const repair_ctx &r, const std::string &rel) {
  return std::string(r.slot->index_dir) + (rel.empty() ? "" : "/" + rel);
}

/* The usage list of an automatic limit was filled before this ran: the index
 * now in place counts too. */
void count_placed_index(repair_ctx &r, const std::string &path, uint64_t bytes) {
  storage_usage_list &usage = r.inst->writer_states[r.sid].usage;
  pthread_rwlock_wrlock(&usage.lock);
  storage_usage_entry *tail = usage.tail;
  for (storage_usage_entry *e = tail ? tail->next : nullptr; e; e = e == tail ? nullptr : e->next) {
    if (path != e->path || e->index_bytes) continue;
    e->index_bytes = bytes;
    usage.total_bytes += bytes;
    break;
  }
  pthread_rwlock_unlock(&usage.lock);
}

void complete_file(repair_ctx &r, const std::string &dir, const std::string &name, const name_set &names,
                   const std::string &idir, const name_set &inames) {
  const char *itf = r.inst->interface_text;
  const std::string path = dir + "/" + name;
  const std::string ipath = idir + "/" + name + ".idx";
  bool has_index = inames.count(name + ".idx") != 0;
  file_start start;
  bool start_known = false;
  bool done = false;

  if (!has_index && inames.count(name + ".idx.tmp")) {
    const std::string tmp = ipath + ".tmp";
    start_known = read_file_start(path, start);
    struct stat st;
    if (start_known && index_fits(tmp, start) && stat(tmp.c_str(), &st) == 0 && rename(tmp.c_str(), ipath.c_str()) == 0) {
      TRACE(TRACE_LEVEL_INFO, "[%s] Completed the index of %s left by an interrupted run", itf, path.c_str());
      count_placed_index(r, path, static_cast<uint64_t>(st.st_size));
      note_completed(r, path);
      has_index = true;
      done = true;
    } else if (clear_planted(itf, tmp.c_str()) == 1) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Removed %s: an interrupted run left it incomplete; %s stays without index", itf,
            tmp.c_str(), path.c_str());
      unlink(tmp.c_str());
    }
  }

  if (r.inst->timeline_dir &&
      (!names.count(name + ".timeline") || (has_index && !inames.count(name + ".idx.timeline")))) {
    /* Only a stored file with packets is linked; a time-named one at the
     * time its name carries, as the writer linked it. */
    if (!start_known) start_known = read_file_start(path, start);
    uint32_t sec = start.sec, usec = start.usec;
    if (start_known && r.slot->disk_limit) name_time(name, sec, usec);
    /* An index is placed only after its data file was synced: a file with
     * its index is whole. */
    if (start_known && start.has_packet && !has_index && !made_whole(r, path, start)) {
      /* said by made_whole */
    } else if (!start_known || !start.has_packet) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] %s is no stored file with packets: not linked into the timeline", itf,
            path.c_str());
    } else if (link_into_timeline(r.inst, path.c_str(), has_index ? ipath.c_str() : nullptr, sec, usec,
                                  ends_with(name, ".pkz")) != 0) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to create timeline links for %s [error=%d/%s]", itf, path.c_str(), errno,
            strerror(errno));
    } else {
      TRACE(TRACE_LEVEL_INFO, "[%s] Linked %s into the timeline: an interrupted run had not", itf, path.c_str());
      done = true;
    }
  }
  if (done) r.completed++;
}

/* A complete "<index>.tmp" whose data file is still "<name>.tmp": the data
 * file was synced before its index was begun, so both are whole and take
 * their final names. An index whose data file is gone, or that does not fit
 * it, is removed; a data file without a complete index stays as it is. */
void place_unplaced(repair_ctx &r, const std::string &dir, name_set &names, std::vector<std::string> &data,
                    const std::string &idir, name_set &inames) {
  std::vector<std::string> tmps;
  for (const std::string &n : inames)
    if (ends_with(n, ".idx.tmp") && is_data_name(n.substr(0, n.size() - 8))) tmps.push_back(n);
  for (const std::string &tmp : tmps) {
    const std::string name = tmp.substr(0, tmp.size() - 8);
    if (names.count(name)) continue; /* complete_file's case */
    const std::string path = dir + "/" + name, ipath = idir + "/" + name + ".idx";
    file_start start;
    if (names.count(name + ".tmp") && read_file_start(path + ".tmp", start) && index_fits(ipath + ".tmp", start) &&
        rename((path + ".tmp").c_str(), path.c_str()) == 0) {
      if (rename((ipath + ".tmp").c_str(), ipath.c_str()) == 0) {
        TRACE(TRACE_LEVEL_INFO, "[%s] Completed %s and its index left by an interrupted run", r.inst->interface_text,
              path.c_str());
        names.insert(name);
        inames.insert(name + ".idx");
        data.push_back(name);
        note_completed(r, path);
        continue;
      }
      rename(path.c_str(), (path + ".tmp").c_str());
    }
    if (clear_planted(r.inst->interface_text, (ipath + ".tmp").c_str()) == 1) unlink((ipath + ".tmp").c_str());
  }
}

void complete_dir(repair_ctx &r, const std::string &rel, std::vector<std::string> *subdirs) {
  const std::string dir = std::string(r.slot->dump_dir) + (rel.empty() ? "" : "/" + rel);
  name_set names, inames;
  std::vector<std::string> data;
  if (!list_dir(dir, names, &data, subdirs)) return;
  const std::string idir = r.separate_index ? index_dir_of(r, rel) : dir;
  if (r.separate_index) list_dir(idir, inames, nullptr, nullptr);
  name_set &index_names = r.separate_index ? inames : names;
  place_unplaced(r, dir, names, data, idir, index_names);
  for (const std::string &name : data) complete_file(r, dir, name, names, idir, index_names);
}

}  // namespace

int complete_crash_leftovers(capture_instance *inst, uint32_t storage, std::string *newest) {
  repair_ctx r{inst, storage, &inst->storages[storage], false, 0, {}, {}};
  r.separate_index = r.slot->index_dir[0] && strcmp(r.slot->index_dir, r.slot->dump_dir) != 0;
  /* Files lie in the storage directory itself (-n 0) or one level below it
   * (numbered or time-named directories). */
  std::vector<std::string> subdirs;
  complete_dir(r, "", &subdirs);
  for (const std::string &sub : subdirs) complete_dir(r, sub, nullptr);
  if (newest) *newest = r.newest;
  return r.completed;
}
