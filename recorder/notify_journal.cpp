/* The notification journal, and what keeps it whole across a kill.
 *
 * Writers journal each completed file themselves, once it is placed and
 * linked and before the numbered state file moves on, strictly in file-id
 * order per instance: a file whose earlier ids are still being written is
 * parked here and goes out with the file that closes the gap. Every write is
 * synced before the writer goes on.
 *
 * A kill can still leave unannounced the file a storage is writing and the
 * files parked behind it. Each storage lists their records in
 * "<dump dir>/.stovik.pending", replaced whole whenever its writer names a
 * file, before the file is created. At start, once every storage of the
 * instance has completed its leftovers, each list is held against the
 * journal: the storage's last record there marks what went out, and every
 * later entry whose file is there is announced, with the leftovers the
 * repair placed that no list names, before any file of the new run. Only
 * the journal and the lists are read, never the store. A path there is
 * judged by the directory it leads to, not by how the storage was spelled
 * when it was written: an entry is the storage's where one of its leading
 * directories is the one held, or, for a store renamed or moved on its
 * volume since, where it lies beneath the place the list itself names (its
 * first record: where its entries were named when it was written, so that
 * it stays readable across any number of moves, whatever restarts a kill
 * stopped between them) or the place the store's identity file gave
 * before this start, and is announced as this run names it.
 *
 * Everything here, the journal descriptor included, is guarded by one
 * mutex. */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "writer.h"

namespace {

constexpr char PENDING_FILE[] = ".stovik.pending";
/* A storage has at most a file per capture buffer pending: anything much
 * larger is no list of ours. */
constexpr off_t PENDING_MAX = 1 << 20;

struct parked_record {
  uint32_t id;
  uint32_t storage;
  std::string record; /* empty: an id without a file */
};

struct instance_journal {
  uint32_t next_id = 0;
  std::vector<parked_record> parked; /* ids after next_id, nearest first */
  uint32_t settled = 0;              /* storages done with their leftovers */
  bool recovered = false;
  std::vector<std::string> leftovers[MAX_STORAGES]; /* placed by the repair */
  std::deque<recovered_announcement> to_deliver;    /* for the command and the socket */
};

std::mutex journal_mutex;
std::condition_variable journal_recovered;
int journal_fd = -1;
bool journal_stream = false;
/* The journal as it was opened: per directory spelled there, its last
 * record (the file's name and id, and where it came in the journal). A
 * journal names the same few directories over and over. */
struct journal_dir {
  uint64_t order = 0;
  std::string name;
  uint32_t id = 0;
};
std::unordered_map<std::string, journal_dir> journal_dirs;
uint64_t journal_records = 0;
instance_journal journals[MAX_INSTANCES];

/* Where a storage's directory was before this start, as its identity file
 * said before the start noted the place anew, kept where the directory
 * held is that very store (same device and inode): the paths a killed run
 * wrote lie beneath it, also once the store was renamed or moved on its
 * volume. Another store made at that place since (one with an identity of
 * its own) may have journaled the same names there: the journal's records
 * under it are then no longer told apart. Each storage's writer sets its
 * own before its recovery. */
struct earlier_place {
  bool known = false;
  bool other_store = false;
  std::string made;
};
earlier_place earlier_places[MAX_INSTANCES][MAX_STORAGES];
/* The place a storage's list of pending files names as the one its
 * entries (and the journal's records of that time) were named under; set
 * when the list is read at start, as earlier_places (known false: the list
 * names none, as lists of earlier releases). */
earlier_place list_places[MAX_INSTANCES][MAX_STORAGES];

/* The id of a list's first record when that record names the place its
 * entries were named under, not a file. File ids wrap and may take it too:
 * a record with it is a place only where it names no stored file (every
 * file the recorder writes ends in its extension; a place, a directory,
 * in none of them). */
constexpr uint32_t PLACE_RECORD_ID = UNKNOWN_FILE_ID - 1;

bool place_record(uint32_t id, const std::string &named) {
  if (id != PLACE_RECORD_ID || named.empty()) return false;
  for (const char *ext : {".pcap", ".pkz", ".idx"})
    if (named.size() > strlen(ext) && named.compare(named.size() - strlen(ext), strlen(ext), ext) == 0) return false;
  return true;
}

/* Whether another store (a directory with an identity of its own, not the
 * one held as root) lies at place now: only read, to tell. */
bool other_store_at(int root, const std::string &place) {
  struct stat st, other;
  pkz_store_identity its;
  if (root < 0 || fstat(root, &st) != 0) return false;
  const int there = open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  const bool other_store = there >= 0 && fstat(there, &other) == 0 &&
                           (other.st_dev != st.st_dev || other.st_ino != st.st_ino) &&
                           pkz_store_identity_read(there, &its) == 0;
  if (there >= 0) close(there);
  return other_store;
}

instance_journal &journal_of(const capture_instance *inst) { return journals[inst->id % MAX_INSTANCES]; }

bool journal_is_stream(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

/* Only a journal read back tells what went out: none is kept for a FIFO. */
bool keeps_pending_lists() { return settings.notify_journal && !journal_is_stream(settings.notify_journal); }

std::string record_of(const char *path, uint32_t id) {
  uint8_t bytes[NOTIFICATION_RECORD_MAX];
  const int len = strlen(path) < FILE_NOTIFICATION_PATH_SIZE ? encode_notification(path, id, bytes) : -1;
  return len < 0 ? std::string() : std::string(reinterpret_cast<char *>(bytes), static_cast<size_t>(len));
}

void close_journal() {
  if (journal_fd >= 0) close(journal_fd);
  journal_fd = -1;
}

/* Reads an open journal from its start: 0 when it is one, with in *whole
 * the length of the whole records it begins with, all that is kept of it,
 * each shown to each. A journal is a file that begins with a whole record,
 * an empty file, or a file of zero bytes only (the size a power loss kept
 * without the data); whatever follows the first whole records was torn by a
 * crash, a power loss or a full disk. -1 for anything else: its bytes are no
 * journal and are left as they are. -2 with errno when it cannot be read.
 * The file position ends anywhere. */
int read_journal(int fd, off_t *whole, const std::function<void(const uint8_t *, size_t)> &each = nullptr) {
  *whole = 0;
  if (lseek(fd, 0, SEEK_SET) < 0) return -2;
  uint8_t buf[65536];
  size_t have = 0;
  bool in_records = true, zeros = true;
  while (true) {
    ssize_t n = read(fd, buf + have, sizeof(buf) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    if (n == 0) break;
    /* Zeros only matter while no record has been seen. */
    for (size_t k = have; zeros && *whole == 0 && k < have + static_cast<size_t>(n); k++) zeros = buf[k] == 0;
    have += static_cast<size_t>(n);
    size_t at = 0;
    while (in_records && at < have) {
      int size = notification_record_size(buf + at, have - at);
      if (size < 0) in_records = false;
      if (size <= 0) break; /* 0: needs more bytes */
      if (each) each(buf + at, static_cast<size_t>(size));
      at += static_cast<size_t>(size);
      *whole += size;
    }
    if (!in_records && (*whole > 0 || !zeros)) break;
    if (!in_records) at = have;
    memmove(buf, buf + at, have - at);
    have -= at;
  }
  return *whole > 0 || zeros ? 0 : -1;
}

/* Why path may not be opened as the journal (a static or *why text), or
 * null when it may. Opened here, as root at start-up too, without creating
 * or changing anything. */
const char *journal_refusal(const char *path, char *why, size_t size) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? nullptr : strerror(errno);
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return nullptr; /* written into as it is */
  int fd = pkz_open_output(path, O_RDONLY | O_NONBLOCK, 0, nullptr);
  if (fd < 0) {
    snprintf(why, size, "%s%s", pkz_output_refused(errno) ? "it " : "", pkz_output_refusal(path, errno));
    return why;
  }
  off_t whole;
  int kind = read_journal(fd, &whole);
  int err = errno;
  close(fd);
  if (kind == -2) return strerror(err);
  if (kind == -1) {
    snprintf(why, size, "it is not a notification journal (no record at byte %jd): left as it is",
             static_cast<intmax_t>(whole));
    return why;
  }
  return nullptr;
}

/* The record of path, a file of the storage at rest beneath its directory,
 * as this run names it. */
std::string own_record(const capture_instance *inst, uint32_t storage, const std::string &rest, uint32_t id) {
  return record_of((std::string(inst->storages[storage].dump_dir) + "/" + rest).c_str(), id);
}

/* Notes rec as the last record of the directory its path names. */
void remember_last(const uint8_t *rec, size_t size) {
  std::string path;
  uint32_t id;
  if (!decode_notification(rec, size, &path, &id)) return;
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() || name == "." || name == "..") return;
  journal_dir &d = journal_dirs[slash == std::string::npos ? std::string() : path.substr(0, slash)];
  d = journal_dir{++journal_records, name, id};
}

/* Where a path the journal or a list names lies beneath the storage's
 * directory: where one of its leading directories is the one held now
 * (held_rest), or else beneath the place the store's identity gave before
 * this start (a relative path taken from this run's working directory, as
 * the run that wrote it took it), for a journal's record only while no
 * other store lies there. The rest of it, never holding "..". */
bool listed_rest(capture_instance *inst, uint32_t storage, const std::string &path, std::string &rest,
                 bool journaled = false) {
  if (path.empty()) return false;
  if (held_rest(inst, storage, path.c_str(), rest)) return true;
  /* Beneath the place the list names, as its entries were written: "..",
   * "." or an empty name in what follows is no entry of ours. */
  const earlier_place &listed = list_places[inst->id % MAX_INSTANCES][storage % MAX_STORAGES];
  const std::string head = listed.made + "/";
  if (listed.known && !(journaled && listed.other_store) && path.compare(0, head.size(), head) == 0) {
    const std::string after = path.substr(head.size());
    bool plain = !after.empty();
    for (size_t at = 0; plain && at <= after.size();) {
      const size_t end = std::min(after.find('/', at), after.size());
      const std::string n = after.substr(at, end - at);
      plain = !n.empty() && n != "." && n != "..";
      at = end + 1;
    }
    if (plain) {
      rest = after;
      return true;
    }
  }
  const earlier_place &was = earlier_places[inst->id % MAX_INSTANCES][storage % MAX_STORAGES];
  if (!was.known || (journaled && was.other_store)) return false;
  std::string whole = path;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return false;
    whole = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> names;
  for (size_t at = 0; at <= whole.size();) {
    const size_t end = std::min(whole.find('/', at), whole.size());
    const std::string n = whole.substr(at, end - at);
    if (n == "..") return false;
    if (!n.empty() && n != ".") names.push_back(n);
    at = end + 1;
  }
  /* The directory as written, or with a link on the way to it (a leading
   * directory's parent) resolved as the system resolves it now: only
   * compared with the place noted, nothing is reached through it. */
  std::string lead;
  for (size_t k = 0; k + 1 < names.size(); k++) {
    char real[PATH_MAX];
    const std::string parent = lead.empty() ? "/" : lead;
    lead += "/" + names[k];
    const bool resolved = realpath(parent.c_str(), real) != nullptr;
    const std::string there = resolved ? std::string(real) + (real[1] ? "/" : "") + names[k] : "";
    if (lead != was.made && there != was.made) continue;
    rest.clear();
    for (size_t j = k + 1; j < names.size(); j++) rest += (rest.empty() ? "" : "/") + names[j];
    return true;
  }
  return false;
}

/* The storage's last record in the journal as it was opened, as this run
 * names the file: of the directories the journal names, the one it
 * named last that lies in the storage. "" where none does. */
std::string last_record_of(capture_instance *inst, uint32_t storage) {
  std::vector<const std::pair<const std::string, journal_dir> *> newest_first;
  newest_first.reserve(journal_dirs.size());
  for (const auto &d : journal_dirs) newest_first.push_back(&d);
  std::sort(newest_first.begin(), newest_first.end(),
            [](const auto *a, const auto *b) { return a->second.order > b->second.order; });
  for (const auto *d : newest_first) {
    std::string rest;
    if (listed_rest(inst, storage, d->first.empty() ? d->second.name : d->first + "/" + d->second.name, rest, true))
      return own_record(inst, storage, rest, d->second.id);
  }
  return std::string();
}

/* Appends whole records and syncs them: false when the journal did not take
 * them (warned; nothing of them is left in it). */
bool append_records(const std::string &bytes) {
  if (journal_fd < 0 && (journal_fd = open_notify_journal()) < 0) return false;
  off_t before = lseek(journal_fd, 0, SEEK_END);
  ssize_t written;
  do written = write(journal_fd, bytes.data(), bytes.size());
  while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(bytes.size())) {
    /* What the journal names must outlive a power loss before the writer
     * moves on: the lists of pending files no longer name it. */
    if (!journal_stream && fdatasync(journal_fd) != 0)
      TRACE(TRACE_LEVEL_WARNING, "Unable to sync notification journal %s: %s", settings.notify_journal,
            strerror(errno));
    TRACE(TRACE_LEVEL_DEBUG, "Wrote %zu bytes of notifications to the journal", bytes.size());
    return true;
  }
  int err = written < 0 ? errno : ENOSPC;
  if (written > 0 && before >= 0 && ftruncate(journal_fd, before) != 0) {
    /* Left torn: the next open cuts it back. */
  }
  TRACE(TRACE_LEVEL_WARNING, "Failed to write notification to journal: %s", strerror(err));
  close_journal();
  return false;
}

std::string pending_path(const capture_instance *inst, uint32_t storage) {
  return std::string(inst->storages[storage].dump_dir) + "/" + PENDING_FILE;
}

/* The list each storage last wrote, or read at start, so that the stop
 * removes that file and nothing put at its name since. Each storage's entry
 * is its writer's (the recovery writes it while the writers wait for it). */
struct written_list {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
written_list written_lists[MAX_INSTANCES][MAX_STORAGES];

/* A storage's list of pending records: true with them (none without a
 * list), false when what is there is no list of ours (said). */
bool read_pending(capture_instance *inst, uint32_t storage, std::vector<std::string> *records) {
  const std::string path = pending_path(inst, storage);
  const int root = storage_root(inst, storage, false);
  int fd = root >= 0 ? openat(root, PENDING_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0 && errno == ENOENT) return true;
  struct stat st;
  std::string data;
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= PENDING_MAX;
  if (ok) written_lists[inst->id % MAX_INSTANCES][storage % MAX_STORAGES] = written_list{true, st.st_dev, st.st_ino};
  if (ok) {
    data.resize(static_cast<size_t>(st.st_size));
    ok = pread(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
  }
  if (fd >= 0) close(fd);
  const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
  earlier_place &place = list_places[inst->id % MAX_INSTANCES][storage % MAX_STORAGES];
  place = earlier_place();
  for (size_t at = 0; ok && at < data.size();) {
    const int size = notification_record_size(bytes + at, data.size() - at);
    ok = size > 0;
    std::string named;
    uint32_t id = 0;
    if (ok && at == 0 && decode_notification(bytes, static_cast<size_t>(size), &named, &id) &&
        place_record(id, named))
      place = earlier_place{true, other_store_at(root, named), named};
    else if (ok)
      records->emplace_back(data, at, static_cast<size_t>(size));
    at += static_cast<size_t>(size > 0 ? size : 0);
  }
  if (ok) return true;
  place = earlier_place();
  records->clear();
  TRACE(TRACE_LEVEL_WARNING, "[%s] %s is no list of files to announce: ignored", inst->interface_text, path.c_str());
  return false;
}

/* Replaces a storage's list whole (temporary file, synced, renamed): a kill
 * or power loss leaves the old list or the new one. */
void write_pending(capture_instance *inst, uint32_t storage, const std::string &entries) {
  const std::string path = pending_path(inst, storage);
  const int root = storage_root(inst, storage, false);
  struct stat st;
  written_list &w = written_lists[inst->id % MAX_INSTANCES][storage % MAX_STORAGES];
  /* Headed by the place its entries are named under now (as shown_path
   * names them): a restart after any move reads them by it. */
  const std::string place = held_root_path(inst, storage, false).path;
  const std::string bytes = (place.empty() ? std::string() : record_of(place.c_str(), PLACE_RECORD_ID)) + entries;
  if (root < 0 || replace_whole_at(inst->interface_text, root, PENDING_FILE, path.c_str(), bytes.data(),
                                   bytes.size()) != 0) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to write %s [%s]: a kill now could leave its files unannounced",
          inst->interface_text, path.c_str(), strerror(errno));
  } else if (fstatat(root, PENDING_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    w = written_list{true, st.st_dev, st.st_ino};
  }
}

/* At a normal stop: the list this run wrote or went through goes, when it
 * is the run's own; whatever else lies at its name is left as it is, and
 * said. */
void remove_pending(capture_instance *inst, uint32_t storage) {
  const int root = storage_root(inst, storage, false);
  written_list &w = written_lists[inst->id % MAX_INSTANCES][storage % MAX_STORAGES];
  struct stat st;
  if (root >= 0 && fstatat(root, PENDING_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (w.known && st.st_dev == w.dev && st.st_ino == w.ino && runs_own(st))
      unlinkat(root, PENDING_FILE, 0);
    else
      TRACE(TRACE_LEVEL_WARNING, "[%s] %s is %s, not the list of pending files this run wrote: left as it is",
            inst->interface_text, pending_path(inst, storage).c_str(), entry_kind(st));
  }
  w = written_list{};
}

/* Why a path a list names is not announced (the words after "Not
 * announcing P: "), or empty when it is a file of the storage to announce:
 * only a regular file reached beneath the storage's own directory (rest,
 * null where the path leads elsewhere), no link followed on the way.
 * Anything else is damage to the list, and what the path leads to is left
 * as it is. */
std::string not_announced(capture_instance *inst, uint32_t storage, const std::string *rest) {
  const std::string list = pending_path(inst, storage);
  bool index = false;
  const std::string own = rest ? std::string(inst->storages[storage].dump_dir) + "/" + *rest : "";
  if (!rest || !storage_rest(inst, storage, own.c_str(), &index) || index)
    return "the list of pending files " + list + " names it, but it does not lie in that storage directory (the "
           "list is damaged): left as it is";
  store_name at;
  struct stat st;
  if (!reach_beneath(storage_root(inst, storage, false), rest->c_str(), at) ||
      fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return "an interrupted run named it, but it is not there (never completed, or removed since)";
    return "the list of pending files " + list + " names it, but it cannot be reached in that storage directory "
           "without following a link (the list is damaged): left as it is";
  }
  if (!S_ISREG(st.st_mode))
    return "the list of pending files " + list + " names it, but it is " + entry_kind(st) + ": left as it is";
  return "";
}

/* One file to announce at start. */
struct found_file {
  uint32_t storage;
  uint32_t id;
  std::string record;
  const char *why;
};

/* The storage's files that an interrupted run completed, or left for the
 * repair to place, and never announced. */
void unannounced_files(capture_instance *inst, uint32_t storage, bool journal_known,
                       const std::vector<std::string> &placed, std::vector<found_file> &out) {
  const char *itf = inst->interface_text;
  std::vector<std::string> listed;
  if (journal_known) read_pending(inst, storage, &listed);
  /* Each entry as this run names its file; one that lies elsewhere keeps
   * its words, to be refused. */
  std::vector<bool> inside(listed.size());
  for (size_t k = 0; k < listed.size(); k++) {
    std::string path, rest;
    uint32_t id = 0;
    inside[k] = decode_notification(reinterpret_cast<const uint8_t *>(listed[k].data()), listed[k].size(), &path, &id) &&
                listed_rest(inst, storage, path, rest);
    const std::string own = inside[k] ? own_record(inst, storage, rest, id) : std::string();
    if (!own.empty()) listed[k] = own;
    inside[k] = inside[k] && !own.empty();
  }
  /* The list is in journal order: what follows the storage's last record
   * in the journal never went out. */
  size_t from = 0;
  const std::string last = journal_known ? last_record_of(inst, storage) : std::string();
  for (size_t k = listed.size(); !last.empty() && k-- > 0;)
    if (listed[k] == last) {
      from = k + 1;
      break;
    }
  std::vector<found_file> mine;
  for (const std::string &path : placed) {
    const bool named = std::any_of(listed.begin(), listed.end(), [&](const std::string &r) {
      std::string p;
      uint32_t id;
      return decode_notification(reinterpret_cast<const uint8_t *>(r.data()), r.size(), &p, &id) && p == path;
    });
    const std::string record = named ? std::string() : record_of(path.c_str(), UNKNOWN_FILE_ID);
    if (!record.empty()) mine.push_back({storage, UNKNOWN_FILE_ID, record, "placed from what an interrupted run left"});
  }
  const bool unlisted = !mine.empty();
  for (size_t k = from; k < listed.size(); k++) {
    std::string path;
    uint32_t id = 0;
    decode_notification(reinterpret_cast<const uint8_t *>(listed[k].data()), listed[k].size(), &path, &id);
    const std::string rest = inside[k] ? path.substr(strlen(inst->storages[storage].dump_dir) + 1) : "";
    const std::string why = not_announced(inst, storage, inside[k] ? &rest : nullptr);
    if (!why.empty()) {
      TRACE(TRACE_LEVEL_INFO, "[%s] Not announcing %s: %s", itf, path.c_str(), why.c_str());
      continue;
    }
    /* Under --no-tmp-file the file named last (the others were complete
     * when listed) is there from its first byte on: what a kill cut short
     * is cut back to its last whole record before it is announced, and one
     * without any is not. */
    link_facts whole;
    if (settings.no_tmp_file && k + 1 == listed.size() && !read_link_facts(inst, path, "", whole)) {
      TRACE(TRACE_LEVEL_INFO, "[%s] Not announcing %s: an interrupted run left it without a whole record (see above)",
            itf, path.c_str());
      continue;
    }
    mine.push_back({storage, id, listed[k], "an interrupted run completed it without announcing it"});
  }
  /* Placed files that no list names are listed before they are announced,
   * so that a kill meanwhile does not lose them. */
  if (journal_known && unlisted) {
    std::string bytes;
    for (const found_file &f : mine) bytes += f.record;
    write_pending(inst, storage, bytes);
  }
  out.insert(out.end(), mine.begin(), mine.end());
}

/* Announces what interrupted runs left unannounced, oldest first: files
 * whose id no list kept, then by file id (the entries of one run: a run
 * starts naming files only once this is done). */
void recover(capture_instance *inst, instance_journal &j) {
  if (settings.notify_journal && journal_fd < 0) journal_fd = open_notify_journal();
  const bool known = journal_fd >= 0 && !journal_stream;
  std::vector<found_file> found;
  for (uint32_t s = 0; s < inst->storage_count; s++) unannounced_files(inst, s, known, j.leftovers[s], found);
  std::stable_sort(found.begin(), found.end(), [](const found_file &a, const found_file &b) {
    const bool a_unknown = a.id == UNKNOWN_FILE_ID, b_unknown = b.id == UNKNOWN_FILE_ID;
    return a_unknown != b_unknown ? a_unknown : a.id < b.id;
  });
  std::string bytes;
  for (const found_file &f : found) {
    recovered_announcement a{f.storage, f.id, ""};
    decode_notification(reinterpret_cast<const uint8_t *>(f.record.data()), f.record.size(), &a.path, &a.id);
    TRACE(TRACE_LEVEL_INFO, "[%s] Announcing %s: %s", inst->interface_text, a.path.c_str(), f.why);
    bytes += f.record;
    if (settings.exec_cmd || settings.notify_socket) {
      inst->writer_states[f.storage].notifications_pushed.fetch_add(1, std::memory_order_release);
      j.to_deliver.push_back(std::move(a));
    }
  }
  if (settings.notify_journal && !bytes.empty()) append_records(bytes);
}

bool every_storage_started(const capture_instance *inst) {
  for (uint32_t s = 0; s < inst->storage_count; s++)
    if (!inst->storages[s].started.load(std::memory_order_acquire)) return false;
  return true;
}

}  // namespace

int check_notify_journal() {
  if (!settings.notify_journal) return 0;
  char why[160];
  const char *refusal = journal_refusal(settings.notify_journal, why, sizeof(why));
  if (!refusal) return 0;
  TRACE(TRACE_LEVEL_ERROR, "Failed to open notification journal %s: %s", settings.notify_journal, refusal);
  return EXIT_CONFIG_ERROR;
}

/* Opened as every output by name (no link followed, no file with other
 * names appended to); a device or FIFO is written into as it is, without
 * ever waiting for a reader. Only what follows the whole records is ever
 * cut back. Called with the journal's mutex held. */
int open_notify_journal() {
  const char *path = settings.notify_journal;
  char why[160];
  const char *refusal = nullptr;
  struct stat st;
  const bool stream = journal_is_stream(path);
  int fd = pkz_open_output(path, (stream ? O_WRONLY : O_RDWR | O_APPEND | O_CREAT) | O_NONBLOCK, 0644, nullptr);
  if (fd < 0) {
    snprintf(why, sizeof(why), "%s%s", pkz_output_refused(errno) ? "it " : "", pkz_output_refusal(path, errno));
    refusal = why;
  }
  journal_stream = stream;
  off_t whole = 0;
  if (fd >= 0 && !stream && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    journal_dirs.clear();
    journal_records = 0;
    const int kind = read_journal(fd, &whole, remember_last);
    if (kind == -2) refusal = strerror(errno);
    if (kind == -1) {
      snprintf(why, sizeof(why), "it is not a notification journal (no record at byte %jd): left as it is",
               static_cast<intmax_t>(whole));
      refusal = why;
    }
    if (kind == 0 && whole < st.st_size) {
      /* Torn bytes would make every later record unreadable: the journal
       * goes back to its last whole record. */
      TRACE(TRACE_LEVEL_WARNING,
            "Notification journal %s ends with %jd bytes that are no whole record: cut back to %jd bytes", path,
            static_cast<intmax_t>(st.st_size - whole), static_cast<intmax_t>(whole));
      if (ftruncate(fd, whole) != 0) refusal = strerror(errno);
    }
  }
  if (refusal) {
    TRACE(TRACE_LEVEL_ERROR, "Failed to open notification journal %s: %s", path, refusal);
    if (fd >= 0) close(fd);
    return -1;
  }
  TRACE(TRACE_LEVEL_INFO, "Opened notification journal %s", path);
  return fd;
}

int journal_notification(const char *path, uint32_t file_id) {
  const std::string record = record_of(path, file_id);
  if (record.empty()) {
    TRACE(TRACE_LEVEL_WARNING, "Failed to serialize notification for journal");
    return -1;
  }
  std::lock_guard<std::mutex> lock(journal_mutex);
  return append_records(record) ? 0 : -1;
}

void journal_file_id(capture_instance *inst, uint32_t storage, uint32_t file_id, const char *path) {
  if (!settings.notify_journal) return;
  std::string record = path ? record_of(path, file_id) : std::string();
  std::lock_guard<std::mutex> lock(journal_mutex);
  instance_journal &j = journal_of(inst);
  /* Ids wrap: ordered by their distance from the next one. */
  const auto ahead = [&](uint32_t id) { return id - j.next_id; };
  const auto at = std::find_if(j.parked.begin(), j.parked.end(),
                               [&](const parked_record &p) { return ahead(p.id) > ahead(file_id); });
  j.parked.insert(at, {file_id, storage, std::move(record)});
  std::string bytes;
  size_t n = 0;
  for (; n < j.parked.size() && j.parked[n].id == j.next_id; n++, j.next_id++) bytes += j.parked[n].record;
  j.parked.erase(j.parked.begin(), j.parked.begin() + static_cast<long>(n));
  if (!bytes.empty()) append_records(bytes);
}

void note_named_file(capture_instance *inst, uint32_t storage, const char *path, uint32_t file_id) {
  if (!keeps_pending_lists()) return;
  /* Where it will be: a storage directory moved while recording is
   * written into where it went. */
  const std::string at = shown_path(inst, storage, path).path;
  const std::string record = record_of(at.empty() ? path : at.c_str(), file_id);
  if (record.empty()) return; /* passed over as lost: never journaled */
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(journal_mutex);
    for (const parked_record &p : journal_of(inst).parked)
      if (p.storage == storage) bytes += p.record;
  }
  write_pending(inst, storage, bytes + record);
}

void note_earlier_place(capture_instance *inst, uint32_t storage) {
  if (!settings.notify_journal) return;
  const int root = storage_root(inst, storage, false);
  struct stat st;
  pkz_store_identity id;
  earlier_place place;
  if (root >= 0 && fstat(root, &st) == 0 && pkz_store_identity_read_owned(root, geteuid(), &id) == 0 &&
      id.dev == static_cast<uint64_t>(st.st_dev) && id.ino == static_cast<uint64_t>(st.st_ino) && id.made[0] == '/') {
    place = earlier_place{true, other_store_at(root, id.made), id.made};
  }
  std::lock_guard<std::mutex> lock(journal_mutex);
  earlier_places[inst->id % MAX_INSTANCES][storage % MAX_STORAGES] = std::move(place);
}

void settle_announcements(capture_instance *inst, uint32_t storage, const std::vector<std::string> &placed) {
  if (!settings.exec_cmd && !settings.notify_socket && !settings.notify_journal) return;
  std::unique_lock<std::mutex> lock(journal_mutex);
  instance_journal &j = journal_of(inst);
  j.leftovers[storage % MAX_STORAGES] = placed;
  if (++j.settled == inst->storage_count) {
    recover(inst, j);
    for (auto &placed : j.leftovers) placed.clear();
    j.recovered = true;
    journal_recovered.notify_all();
    return;
  }
  /* The new run's files come after the recovered ones: the other storages'
   * repairs are waited for, unless one of them will never come. */
  while (!j.recovered && !(first_stage() != shutdown_none && !every_storage_started(inst)))
    journal_recovered.wait_for(lock, std::chrono::milliseconds(10));
}

bool take_recovered_announcement(capture_instance *inst, recovered_announcement *out) {
  std::lock_guard<std::mutex> lock(journal_mutex);
  auto &queue = journal_of(inst).to_deliver;
  if (queue.empty()) return false;
  *out = std::move(queue.front());
  queue.pop_front();
  return true;
}

void finish_journal() {
  std::lock_guard<std::mutex> lock(journal_mutex);
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    instance_journal &j = journal_of(inst);
    /* Nothing more can arrive: an id still missing never will. */
    std::string bytes;
    for (const parked_record &p : j.parked) bytes += p.record;
    if (settings.notify_journal && !bytes.empty()) append_records(bytes);
    /* A run that ends well leaves nothing pending. */
    if (j.recovered && keeps_pending_lists())
      for (uint32_t s = 0; s < inst->storage_count; s++) remove_pending(inst, s);
  }
  close_journal();
  journal_stream = false;
  journal_dirs.clear();
  journal_records = 0;
  for (instance_journal &j : journals) j = instance_journal();
  for (auto &places : earlier_places)
    for (earlier_place &p : places) p = earlier_place();
  for (auto &places : list_places)
    for (earlier_place &p : places) p = earlier_place();
}
