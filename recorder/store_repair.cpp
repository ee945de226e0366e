/* Crash leftovers of a storage, completed before its writer writes again.
 *
 * The writer writes a file and its index under temporary names, syncs both,
 * then renames the data file, the index, and links both into the timeline
 * (timeline link, then back link, data file first). A kill between those
 * steps, or a power loss that drops what was not yet synced (a file cut
 * short or zero-filled, a link in one directory kept while its partner in
 * another is gone), can leave any of them half done, so that packets cannot
 * be found. Every data file under its temporary name is walked record by
 * record (the storage library's one walk) before it is placed: a whole one
 * is placed with its index when the index agrees with its records (length,
 * packet count, each captured length, times), else without index (the index
 * is removed, said); one cut short is first cut back to its last whole
 * record and placed without index (a pcap file truncated, a pkz file copied
 * with every record its chunks still decode, the copy placed and synced
 * before the leftover goes); one with no whole record is kept as it is,
 * unplaced. What was placed or completed is linked into the timeline at
 * once, with the times its walk found. Every other final file is handed to
 * the link pass (store_relink.cpp), which checks its links once capture
 * runs; a final data file without its index (--no-tmp-file writes under the
 * final name) is checked and cut back the same way before that pass links
 * it. Everything done is said in the log.
 *
 * A file is walked and cut through one descriptor, so that what is cut is
 * what was walked. Only what is the run's own is cut or removed: a regular
 * file of the run's user with no other name. Anything else at a leftover's
 * name (another user's file, a second name of a file elsewhere, a FIFO) is
 * left as it is, and said.
 *
 * One readdir per directory of the storage, so a large store costs little
 * before capture: only leftovers are read. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fd.h"
#include "writer.h"

using pkz_internal::same_inode;

namespace {

using name_set = std::unordered_set<std::string>;

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

bool is_data_name(const std::string &name) {
  return name[0] != '.' && (ends_with(name, ".pcap") || ends_with(name, ".pkz"));
}

/* Every name in the directory held in dir; regular data files go to data,
 * sub-directories to subdirs (when asked for). False when it cannot be
 * read (a missing index directory simply has no names). */
bool list_dir(int dir, name_set &names, std::vector<std::string> *data, std::vector<std::string> *subdirs,
              name_set *odd_backs = nullptr) {
  const int fd = dir >= 0 ? openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return false;
  }
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.insert(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (odd_backs && type != DT_LNK && ends_with(name, ".timeline")) odd_backs->insert(name);
    if (type == DT_DIR && subdirs && name[0] != '.') subdirs->push_back(name);
    else if (type == DT_REG && data && is_data_name(name)) data->push_back(name);
  }
  closedir(d);
  return true;
}

/* A stored file open once for all the repair does with it. own: a regular
 * file of the run's user with no other name, which the repair may remove,
 * and cut when it holds it open to write; anything else is only read. */
struct held_file {
  int fd = -1;
  struct stat st = {};
  bool own = false;
  bool writable = false;
  held_file() = default;
  held_file(const held_file &) = delete;
  held_file &operator=(const held_file &) = delete;
  ~held_file() {
    if (fd >= 0) close(fd);
  }
};

/* Only a regular file is opened (never a device or FIFO planted at the
 * name, never through a link); to write only when it may have to be cut
 * (a file opened to write counts as written for whoever watches the store)
 * and is the run's own. False when there is none: st then tells what is
 * there, if anything. */
bool hold(int dir, const std::string &name, held_file &f, bool to_cut) {
  if (fstatat(dir, name.c_str(), &f.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(f.st.st_mode)) return false;
  const struct stat seen = f.st;
  f.own = runs_own(seen);
  f.fd = to_cut && f.own ? openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  f.writable = f.fd >= 0;
  if (f.fd < 0) f.fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  /* What the name held when it was looked at, not what was put there since. */
  if (f.fd < 0 || fstat(f.fd, &f.st) != 0 || !same_inode(f.st, seen)) {
    f.st = seen;
    return false;
  }
  f.own = runs_own(f.st);
  return true;
}

/* The last name of a path. */
std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* Why a step failed, for the log: a name that no longer leads to the file
 * held has words of its own. */
const char *failure_words(int err) { return err == ESTALE ? "its name now leads to another file" : strerror(err); }

/* Why a file at a leftover's name is not the run's own, for the log. */
const char *not_own_words(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is no regular file";
  if (st.st_uid != geteuid()) return "it belongs to another user";
  if (st.st_nlink != 1) return "it has other hard links";
  return "it may not be written";
}

/* What a stored file says about itself: its pcap length (a pkz file: that of
 * its source pcap) and the time of its first packet in microseconds. */
struct file_start {
  uint64_t pcap_length = 0;
  bool has_packet = false;
  uint32_t sec = 0, usec = 0;
};

bool read_file_start(int fd, file_start &out) {
  pkz_stored_facts facts;
  if (pkz_stored_facts_fd(fd, nullptr, PKZ_FACTS_FIRST_RECORD, &facts) != 0 || facts.format == PKZ_STORED_NONE)
    return false;
  out.pcap_length = facts.pcap_length;
  out.has_packet = facts.pcap_length > PCAP_HEADER_LEN;
  /* The header states the least record time, which is not the first
   * record's when the clock stepped back: the first record names the file. */
  uint64_t ns = 0, greatest;
  if (facts.first_known) ns = facts.first_ns;
  else if (!pkz_stored_range(&facts, &ns, &greatest)) ns = 0;
  out.sec = static_cast<uint32_t>(ns / 1000000000);
  out.usec = static_cast<uint32_t>(ns % 1000000000 / 1000);
  return true;
}

/* An index read whole and checked in itself: made for a pcap of
 * pcap_length bytes, its sections decompress to the lengths it states, its
 * digests number its packet count. */
struct loaded_index {
  pkz_index_header header = {};
  std::vector<uint8_t> digests;
  uint32_t digest_size = 0;
};

bool load_index(int dir, const std::string &name, int64_t pcap_length, loaded_index &out) {
  if (pcap_length < PCAP_HEADER_LEN) return false;
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  pkz_index_header &h = out.header;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, &h, sizeof(h), 0) == sizeof(h) &&
            pkz_index_header_fits(&h, static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(pcap_length));
  out.digest_size = ok ? pkz_digest_size(h.version, h.two_layer, h.content_flags) : 0;
  std::vector<uint8_t> image;
  if (ok) {
    image.resize(static_cast<size_t>(st.st_size));
    ok = pread(fd, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size());
  }
  close(fd);
  if (!ok) return false;
  const uint64_t bitmaps_at = PKZ_INDEX_HEADER_SIZE, digests_at = bitmaps_at + h.bitmap_stored_length;
  /* A zero-filled section does not decompress; a stored one is taken as it
   * is (the digests are still checked against the records). */
  std::vector<uint8_t> bitmaps(h.bitmap_raw_length);
  if (h.bitmap_codec == PKZ_INDEX_CODEC_STORED ? h.bitmap_stored_length != h.bitmap_raw_length
                                               : pkz_decompress_chunk(h.bitmap_codec, image.data() + bitmaps_at,
                                                                      h.bitmap_stored_length, bitmaps.data(),
                                                                      bitmaps.size()) != h.bitmap_raw_length)
    return false;
  if (h.digest_codec == PKZ_INDEX_CODEC_STORED) {
    if (h.digest_stored_length != h.digest_raw_length) return false;
    out.digests.assign(image.begin() + static_cast<ptrdiff_t>(digests_at), image.end());
    return true;
  }
  out.digests.resize(h.digest_raw_length);
  return h.digest_raw_length != 0 &&
         pkz_decompress_chunk(h.digest_codec, image.data() + digests_at, h.digest_stored_length,
                              out.digests.data(), out.digests.size()) == h.digest_raw_length;
}

/* The records of a held file, walked by the storage library's one walk;
 * with an index, each record's captured length is checked against its
 * digest, and with want_sum its bytes summed (FNV-1a), to tell two files
 * holding the same records. */
struct record_walk : pkz_record_walk {
  bool digests_agree = true;
  bool given_up = false; /* the caller's stop ended the walk */
  uint64_t sum = 1469598103934665603ull;
  uint64_t first_ns = 0; /* the first record's time: a new link's name */
  bool complete() const { return pkz_walk_complete(this); }
};

struct walk_ctx {
  record_walk *w;
  const loaded_index *index;
  bool want_sum;
  uint64_t seen = 0;
};

void visit_record(void *p, const uint8_t *rec, const uint8_t *data, uint64_t) {
  walk_ctx &c = *static_cast<walk_ctx *>(p);
  const uint32_t caplen = pkz_pcap_load32(rec + 8, c.w->pcap.swapped);
  if (c.index) {
    const uint64_t at = c.seen * c.index->digest_size;
    uint16_t dlen = 0;
    if (at + c.index->digest_size <= c.index->digests.size()) memcpy(&dlen, c.index->digests.data() + at, sizeof(dlen));
    else c.w->digests_agree = false;
    if (dlen != (caplen & 0xffff)) c.w->digests_agree = false;
  }
  if (c.seen == 0) {
    /* A fraction of a second or more counts as the second's last ns. */
    const uint32_t frac = pkz_pcap_load32(rec + 4, c.w->pcap.swapped);
    const uint64_t ns = c.w->pcap.nano ? frac : uint64_t{frac} * 1000;
    c.w->first_ns =
        uint64_t{pkz_pcap_load32(rec, c.w->pcap.swapped)} * 1000000000u + (ns < 1000000000u ? ns : 999999999u);
  }
  c.seen++;
  if (!c.want_sum) return;
  const auto mix = [&](const uint8_t *q, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) c.w->sum = (c.w->sum ^ q[i]) * 1099511628211ull;
  };
  mix(rec, PCAP_RECORD_HEADER_LEN);
  mix(data, caplen);
}

int abandoned(void *flag) { return static_cast<const std::atomic<bool> *>(flag)->load(std::memory_order_relaxed); }

/* steps (when given, initialised) notes the times of the records walked. */
record_walk walk_records(const held_file &f, const loaded_index *index, bool want_sum = false,
                         const std::atomic<bool> *abandon = nullptr, pkz_record_steps *steps = nullptr) {
  record_walk w;
  walk_ctx c{&w, index, want_sum};
  if (pkz_walk_record_steps_until(f.fd, visit_record, &c, abandon ? abandoned : nullptr,
                                  const_cast<std::atomic<bool> *>(abandon), steps, &w) != 0) {
    w.given_up = errno == ECANCELED;
    w.format = PKZ_STORED_NONE;
  }
  /* A record given back was visited: its sum is not the file's. */
  if (c.seen != w.records) w.sum = 0;
  return w;
}

/* Whether index describes exactly the records walked. */
bool index_agrees(const loaded_index &index, const record_walk &w) {
  const pkz_index_header &h = index.header;
  return w.complete() && w.digests_agree && h.pcap_length == w.stated && h.packet_count == w.records &&
         uint64_t{h.first_sec} * 1000000 + h.first_usec <= w.least_ns / 1000 &&
         w.greatest_ns / 1000 <= uint64_t{h.last_sec} * 1000000 + h.last_usec;
}

/* What a whole walk tells a new link. */
link_facts facts_of(const record_walk &w) {
  link_facts f;
  f.sec = static_cast<uint32_t>(w.first_ns / 1000000000);
  f.usec = static_cast<uint32_t>(w.first_ns % 1000000000 / 1000);
  f.least_known = w.timed > 0;
  f.least.tv_sec = static_cast<time_t>(w.least_ns / 1000000000);
  f.least.tv_usec = static_cast<suseconds_t>(w.least_ns % 1000000000 / 1000);
  return f;
}

struct repair_ctx {
  capture_instance *inst;
  uint32_t sid;
  const storage_slot *slot;
  bool separate_index;
  /* The directory being completed and its index directory, reached beneath
   * the storage's roots: every name there is acted on through them. */
  int dfd = -1, ifd = -1;
  int completed = 0;
  std::vector<std::string> *placed = nullptr;
  /* Files walked by this repair, with what linking them needs: linked now,
   * from the walk, never read again. */
  std::unordered_map<std::string, link_facts> walked;
};

bool write_all(int fd, const void *p, uint64_t n) {
  for (const uint8_t *q = static_cast<const uint8_t *>(p); n;) {
    const ssize_t k = write(fd, q, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    q += k;
    n -= static_cast<uint64_t>(k);
  }
  return true;
}


/* A copy's name beside final: "<final>.cut", or "<final>.cut.<n>" past what
 * lies there and is not the run's own (left as it is). */
bool copy_name(const std::string &name, const std::string &final) {
  if (name.compare(0, final.size() + 4, final + ".cut") != 0) return false;
  const char *p = name.c_str() + final.size() + 4;
  if (!*p) return true;
  if (*p++ != '.' || !*p) return false;
  for (; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

/* Creates the copy new in dir, at the file mode: -1 (errno) when no name
 * is free. */
int create_copy(int dir, const std::string &final, std::string &name) {
  for (int n = 0; n < 100; n++) {
    name = final + ".cut" + (n ? "." + std::to_string(n) : "");
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, settings.file_mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

/* Writes the whole records of the pkz file held in src (walked: w) as a
 * pkz file of their own into out: the chunks in front of the last one as
 * they are stored, the last one compressed anew up to where its last whole
 * record ends (a chunk whose stored bytes were cut or zero-filled decodes
 * only up to there). Times in the header are the records' own least and
 * greatest. */
bool write_cut_pkz(const held_file &src, int out, const record_walk &w) {
  pkz_stream *ps = pkz_stream_open_fd(src.fd, PKZ_STREAM_RANDOM | PKZ_STREAM_SALVAGE | PKZ_STREAM_PREFIX);
  if (!ps) {
    errno = errno == -7 ? ENOMEM : EIO;
    return false;
  }
  const uint64_t keep = w.whole - PCAP_HEADER_LEN; /* pcap bytes after the global header */
  uint32_t last = 0;
  while (last + 1 < ps->chunk_count && ps->raw_offset[last + 1] < keep) last++;
  const uint8_t *rec, *bytes, *tail = nullptr;
  uint32_t kept = 0;
  /* Reading the last record leaves the chunk it ends in decoded. */
  if (pkz_read_at(ps, w.last_start, &rec, &bytes) == 0 && last < ps->chunk_count && ps->raw_offset[last] < keep &&
      keep <= ps->raw_offset[last + 1]) {
    kept = static_cast<uint32_t>(keep - ps->raw_offset[last]);
    tail = pkz_stream_cached_bytes(ps, PCAP_HEADER_LEN + ps->raw_offset[last], kept);
  }
  bool ok = tail != nullptr;
  if (!ok) errno = EIO;
  if (ok) {
    std::vector<pkz_chunk_entry> table(last + 1);
    for (uint32_t i = 0; i < last; i++) table[i] = ps->table[i];
    /* Compressed as the writer does, stored where that does not shrink it. */
    std::vector<uint8_t> packed(kept);
    const uint64_t n = kept > 1 ? pkz_snappy_compress_bounded(tail, kept, packed.data(), kept - 1) : 0;
    table[last] = n ? pkz_chunk_entry_make(PKZ_CODEC_SNAPPY, static_cast<uint32_t>(n), kept)
                    : pkz_chunk_entry_make(PKZ_CODEC_STORED, kept, kept);
    if (n) tail = packed.data();
    pkz_file_header h = *ps->header;
    h.pcap_length = w.whole;
    h.chunk_count = last + 1;
    const bool timed = w.timed > 0;
    h.first_sec = timed ? static_cast<uint32_t>(w.least_ns / 1000000000) : 0;
    h.first_nsec = timed ? static_cast<uint32_t>(w.least_ns % 1000000000) : 0;
    h.last_sec = timed ? static_cast<uint32_t>(w.greatest_ns / 1000000000) : 0;
    h.last_nsec = timed ? static_cast<uint32_t>(w.greatest_ns % 1000000000) : 0;
    ok = write_all(out, &h, sizeof(h)) && write_all(out, table.data(), table.size() * sizeof(pkz_chunk_entry)) &&
         write_all(out, ps->map + ps->stored_offset[0], ps->stored_offset[last] - ps->stored_offset[0]) &&
         write_all(out, tail, pkz_chunk_stored_length(table[last])) && fsync(out) == 0;
  }
  const int err = errno;
  pkz_stream_close(ps);
  errno = err;
  return ok;
}

/* Copies the first n bytes of the file held in src into out and syncs it. */
bool copy_front(const held_file &src, int out, uint64_t n) {
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t at = 0; at < n;) {
    const ssize_t got = pread(src.fd, buf.data(), std::min<uint64_t>(buf.size(), n - at), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    if (!write_all(out, buf.data(), static_cast<uint64_t>(got))) return false;
    at += static_cast<uint64_t>(got);
  }
  return fsync(out) == 0;
}

/* Cuts the data file held at src (a name in dir) back to its last whole
 * record (w: its walk) and leaves the result under final there (src
 * itself, or a free name). A pcap file is truncated through the descriptor
 * walked. A pkz file, and a file damaged before its end (whose bytes past
 * the damage stay), is copied, and the copy placed and synced before src
 * goes, if it goes. True when done; src is then gone when final differs,
 * unless kept for its damage. */
bool cut_back(const held_file &f, int dir, const std::string &src, const std::string &final, const record_walk &w) {
  if (w.format == PKZ_STORED_PCAP && !w.more) {
    if (ftruncate(f.fd, static_cast<off_t>(w.whole)) != 0 || fsync(f.fd) != 0) return false;
    if (src == final) return true;
    if (!name_leads_to(dir, src.c_str(), f.st)) {
      errno = ESTALE;
      return false;
    }
    return place_file_at(dir, src.c_str(), final.c_str(), false) == 0;
  }
  std::string copy;
  const int out = create_copy(dir, final, copy);
  if (out < 0) return false;
  bool ok = w.format == PKZ_STORED_PCAP ? copy_front(f, out, w.whole) : write_cut_pkz(f, out, w);
  int err = errno;
  if (close(out) != 0 && ok) ok = false, err = errno;
  if (ok && src == final) {
    /* Exchanged, not renamed over: what the name held is then checked to
     * be the file cut, and put back when it is not (removed, or another
     * file written at that name meanwhile). */
    if (renameat2(dir, copy.c_str(), dir, final.c_str(), RENAME_EXCHANGE) == 0) {
      if (!name_leads_to(dir, copy.c_str(), f.st)) {
        if (renameat2(dir, copy.c_str(), dir, final.c_str(), RENAME_EXCHANGE) != 0) copy.clear();
        ok = false, err = ESTALE;
      } else {
        unlinkat(dir, copy.c_str(), 0); /* the file as it was before the cut */
      }
    } else if (errno != EINVAL || !name_leads_to(dir, final.c_str(), f.st) ||
               renameat(dir, copy.c_str(), dir, final.c_str()) != 0) {
      /* A file system without exchanges is renamed over once checked. */
      ok = false, err = errno ? errno : ESTALE;
    }
  } else if (ok && place_file_at(dir, copy.c_str(), final.c_str(), false) != 0) {
    ok = false, err = errno;
  }
  if (!ok) {
    /* Never a name that holds another's file after a failed put back. */
    if (!copy.empty()) unlinkat(dir, copy.c_str(), 0);
    errno = err;
    return false;
  }
  sync_dir(dir);
  /* Only the file walked goes, when its name still leads to it. */
  if (src != final && !w.more && name_leads_to(dir, src.c_str(), f.st)) unlinkat(dir, src.c_str(), 0);
  return true;
}

/* What is left of a file cut back, for the log. */
std::string cut_words(const record_walk &w) {
  char text[160];
  snprintf(text, sizeof(text), "its last whole record (%llu of %llu pcap bytes, %llu packets)",
           static_cast<unsigned long long>(w.whole), static_cast<unsigned long long>(w.stated),
           static_cast<unsigned long long>(w.records));
  return text;
}

/* Whether a final data file without its index, held in f, is whole, walked
 * into w; one cut short (a kill or power loss during a --no-tmp-file write)
 * is cut back to its last whole record first (w then tells what is left),
 * through the same file opened to write only then. False for a file that
 * must not be linked (said). */
bool made_whole(const char *itf, const std::string &path, int dir, const std::string &name, const held_file &read,
                record_walk &w, const std::atomic<bool> *abandon = nullptr, pkz_record_steps *steps = nullptr) {
  w = walk_records(read, nullptr, false, abandon, steps);
  if (w.complete()) return true;
  if (w.given_up || (abandon && abandon->load(std::memory_order_acquire))) return false;
  held_file cut;
  const bool same = w.format != PKZ_STORED_NONE && w.records > 0 && hold(dir, name, cut, true) &&
                    same_inode(cut.st, read.st);
  const held_file &f = same ? cut : read;
  /* Said at every start while it is there. */
  if (w.format == PKZ_STORED_NONE || w.records == 0) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s was cut short by an interrupted run and holds no whole record: kept as it is, "
          "not linked into the timeline", itf, path.c_str());
    return false;
  }
  if (!f.own || !f.writable) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s was cut short by an interrupted run, but %s: kept as it is, not cut back, not "
          "linked into the timeline", itf, path.c_str(), not_own_words(f.st));
    return false;
  }
  /* A copy would have to take its name, and what lies past the damage
   * would go. */
  if (w.more) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s is damaged before its end (bytes that are no zeros follow %s): kept as it "
          "is, not linked into the timeline", itf, path.c_str(), cut_words(w).c_str());
    return false;
  }
  if (!cut_back(f, dir, name, name, w)) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s was cut short by an interrupted run and could not be cut back [%s]: kept as "
          "it is, not linked into the timeline", itf, path.c_str(), failure_words(errno));
    return false;
  }
  TRACE(TRACE_LEVEL_WARNING, "[%s] Cut %s back to %s: an interrupted run left it incomplete", itf, path.c_str(),
        cut_words(w).c_str());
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

void complete_file(repair_ctx &r, const std::string &dir, const std::string &name, const std::string &idir,
                   const name_set &inames) {
  const char *itf = r.inst->interface_text;
  const std::string path = dir + "/" + name;
  const std::string ipath = idir + "/" + name + ".idx";
  bool has_index = inames.count(name + ".idx") != 0;
  bool done = false;

  if (!has_index && inames.count(name + ".idx.tmp")) {
    const std::string tmp = ipath + ".tmp";
    loaded_index index;
    held_file f;
    file_start start;
    struct stat st;
    record_walk w;
    const std::string iname = name + ".idx", itmp = iname + ".tmp";
    if (hold(r.dfd, name, f, false) && read_file_start(f.fd, start) &&
        load_index(r.ifd, itmp, static_cast<int64_t>(start.pcap_length), index) &&
        index_agrees(index, w = walk_records(f, &index)) && fstatat(r.ifd, itmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        renameat(r.ifd, itmp.c_str(), r.ifd, iname.c_str()) == 0) {
      TRACE(TRACE_LEVEL_INFO, "[%s] Completed the index of %s left by an interrupted run", itf, path.c_str());
      count_placed_index(r, path, static_cast<uint64_t>(st.st_size));
      r.walked.emplace(path, facts_of(w));
      has_index = true;
      done = true;
    } else if (clear_planted_at(itf, r.ifd, itmp.c_str(), tmp.c_str()) == 1) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Removed %s: an interrupted run left it incomplete; %s stays without index", itf,
            tmp.c_str(), path.c_str());
      unlinkat(r.ifd, itmp.c_str(), 0);
    }
  }

  if (r.inst->timeline_dir) {
    /* What this repair placed or completed was walked: linked now, as the
     * run it completes would have. Every other file is the link pass's. */
    const auto walked = r.walked.find(path);
    if (walked == r.walked.end())
      link_pass_add(r.inst, r.sid, path, has_index ? ipath : std::string());
    else if (link_stored_file(r.inst, r.sid, path, has_index ? ipath : std::string(), &walked->second) > 0)
      done = true;
  }
  if (done) r.completed++;
}

/* What lies at a name only the repair itself makes or leaves, once its work
 * there is done: removed when it is the run's own, else left as it is;
 * either said. */
void clear_leftover(repair_ctx &r, const std::string &path, const char *what) {
  const char *itf = r.inst->interface_text;
  const std::string name = base_name(path);
  struct stat st;
  if (fstatat(r.dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!runs_own(st)) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s lies where %s would be, but %s: left as it is", itf, path.c_str(), what,
          not_own_words(st));
  } else if (unlinkat(r.dfd, name.c_str(), 0) == 0) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Removed %s, %s", itf, path.c_str(), what);
  }
}

/* A temporary data file beside its final file: a run interrupted after it
 * placed the final file (from a cut copy, or by link and unlink) left it.
 * It goes only when the final file is the same file, or holds every whole
 * record of it. */
void clear_placed_tmp(repair_ctx &r, const std::string &path) {
  const char *itf = r.inst->interface_text;
  const std::string tmp = path + ".tmp", name = base_name(path), tmp_name = name + ".tmp";
  struct stat t, p;
  if (fstatat(r.dfd, tmp_name.c_str(), &t, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(r.dfd, name.c_str(), &p, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (S_ISREG(t.st_mode) && same_inode(t, p) && t.st_uid == geteuid()) {
    if (unlinkat(r.dfd, tmp_name.c_str(), 0) == 0)
      TRACE(TRACE_LEVEL_WARNING, "[%s] Removed %s, a second name of %s an interrupted run left", itf, tmp.c_str(),
            path.c_str());
    return;
  }
  held_file left, placed;
  if (!hold(r.dfd, tmp_name, left, false) || !left.own) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s lies beside %s, but %s: left as it is", itf, tmp.c_str(), path.c_str(),
          not_own_words(left.st));
    return;
  }
  const record_walk a = walk_records(left, nullptr, true);
  if (a.more) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s lies beside %s and is damaged before its end: left as it is for what lies "
          "past the damage", itf, tmp.c_str(), path.c_str());
    return;
  }
  const record_walk b = hold(r.dfd, name, placed, false) ? walk_records(placed, nullptr, true) : record_walk{};
  if (left.st.st_size == 0 || (a.records > 0 && b.complete() && b.records == a.records && b.sum == a.sum && a.sum)) {
    if (name_leads_to(r.dfd, tmp_name.c_str(), left.st) && unlinkat(r.dfd, tmp_name.c_str(), 0) == 0)
      TRACE(TRACE_LEVEL_WARNING, "[%s] Removed %s: an interrupted run left it after it placed its records as %s", itf,
            tmp.c_str(), path.c_str());
    return;
  }
  TRACE(TRACE_LEVEL_WARNING, "[%s] %s lies beside %s, which does not hold its records: left as it is", itf,
        tmp.c_str(), path.c_str());
}

/* A data file still under its temporary name ("<name>.tmp", no final file
 * beside it) was written by an interrupted run, whole or not: its records
 * decide. Whole, it is placed with its "<index>.tmp" when that agrees with
 * them, else without index; cut short, it is cut back to its last whole
 * record and placed without index; with no whole record it is kept as it
 * is. An index whose data file is gone, or that is not placed, is removed. */
void place_unplaced(repair_ctx &r, const std::string &dir, name_set &names, std::vector<std::string> &data,
                    const std::string &idir, name_set &inames) {
  const char *itf = r.inst->interface_text;
  std::vector<std::string> tmps, orphans;
  for (const std::string &n : names)
    if (ends_with(n, ".tmp") && is_data_name(n.substr(0, n.size() - 4))) {
      if (names.count(n.substr(0, n.size() - 4))) clear_placed_tmp(r, dir + "/" + n.substr(0, n.size() - 4));
      else tmps.push_back(n.substr(0, n.size() - 4));
    }
  for (const std::string &n : inames)
    if (ends_with(n, ".idx.tmp")) {
      const std::string name = n.substr(0, n.size() - 8);
      if (is_data_name(name) && !names.count(name) && !names.count(name + ".tmp")) orphans.push_back(n);
    }
  for (const std::string &n : orphans)
    if (clear_planted_at(itf, r.ifd, n.c_str(), (idir + "/" + n).c_str()) == 1) unlinkat(r.ifd, n.c_str(), 0);

  for (const std::string &name : tmps) {
    const std::string path = dir + "/" + name, ipath = idir + "/" + name + ".idx";
    const std::string tmp = path + ".tmp", itmp = ipath + ".tmp";
    const std::string tmp_name = name + ".tmp", iname = name + ".idx", itmp_name = iname + ".tmp";
    held_file f;
    struct stat st;
    if (!hold(r.dfd, tmp_name, f, true)) {
      if (fstatat(r.dfd, tmp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        TRACE(TRACE_LEVEL_WARNING, "[%s] %s lies where an interrupted run's file would be, but %s: left as it is, not "
              "placed", itf, tmp.c_str(), not_own_words(st));
      continue;
    }
    /* An empty one is the writer's to remove. */
    if (f.st.st_size == 0) continue;
    if (!f.own || !f.writable) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] %s lies where an interrupted run's file would be, but %s: left as it is, not "
            "placed", itf, tmp.c_str(), not_own_words(f.st));
      continue;
    }
    /* Its index is "<index>.tmp", or a final index an interrupted
     * overwrite left without its data file: either is taken only when it
     * agrees with the records, and removed otherwise. */
    const bool final_index = inames.count(name + ".idx") != 0;
    const bool index_left = final_index || inames.count(name + ".idx.tmp") != 0;
    const std::string found = final_index ? ipath : itmp, found_name = final_index ? iname : itmp_name;
    loaded_index index;
    file_start start;
    const bool with_index = index_left && read_file_start(f.fd, start) &&
                            load_index(r.ifd, found_name, static_cast<int64_t>(start.pcap_length), index);
    const record_walk w = walk_records(f, with_index ? &index : nullptr);
    const bool index_kept = with_index && index_agrees(index, w);
    /* An index not placed goes first: no moment pairs the data file with
     * an index that is not its own. */
    if (index_left && !index_kept && clear_planted_at(itf, r.ifd, found_name.c_str(), found.c_str()) == 1)
      unlinkat(r.ifd, found_name.c_str(), 0);
    const char *index_said = !index_left || index_kept ? ""
                             : w.complete()             ? "; its index was incomplete or not its own and is removed"
                                                        : "; its index, which no longer fits it, is removed";
    if (w.format == PKZ_STORED_NONE || w.records == 0) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] %s left by an interrupted run holds no whole record: kept as it is, not "
            "placed%s", itf, tmp.c_str(), index_said);
      continue;
    }
    if (w.complete()) {
      const bool held = name_leads_to(r.dfd, tmp_name.c_str(), f.st);
      if (!held) errno = ESTALE;
      if (!held || place_file_at(r.dfd, tmp_name.c_str(), name.c_str(), false) != 0) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to rename %s to %s [%s]: kept as it is", itf, tmp.c_str(), path.c_str(),
              failure_words(errno));
        continue;
      }
      if (index_kept && (final_index || renameat(r.ifd, itmp_name.c_str(), r.ifd, iname.c_str()) == 0)) {
        TRACE(TRACE_LEVEL_INFO, "[%s] Completed %s and its index left by an interrupted run", itf, path.c_str());
        inames.insert(name + ".idx");
      } else {
        if (index_kept && clear_planted_at(itf, r.ifd, itmp_name.c_str(), itmp.c_str()) == 1)
          unlinkat(r.ifd, itmp_name.c_str(), 0);
        TRACE(TRACE_LEVEL_WARNING, "[%s] Completed %s left by an interrupted run, without index%s", itf, path.c_str(),
              index_kept ? "; its index could not be placed and is removed" : index_said);
      }
    } else if (cut_back(f, r.dfd, tmp_name, name, w)) {
      if (w.more)
        TRACE(TRACE_LEVEL_WARNING, "[%s] %s left by an interrupted run is damaged before its end: copied up to %s and "
              "placed as %s without index; it is kept as it is for what lies past the damage%s", itf, tmp.c_str(),
              cut_words(w).c_str(), path.c_str(), index_said);
      else
        TRACE(TRACE_LEVEL_WARNING, "[%s] Cut %s back to %s and placed it as %s without index: an interrupted run "
              "left it incomplete%s", itf, tmp.c_str(), cut_words(w).c_str(), path.c_str(), index_said);
    } else {
      TRACE(TRACE_LEVEL_WARNING, "[%s] %s left by an interrupted run is incomplete and could not be cut back [%s]: "
            "kept as it is, not placed%s", itf, tmp.c_str(), failure_words(errno), index_said);
      continue;
    }
    r.walked.emplace(path, facts_of(w));
    if (r.placed) r.placed->push_back(path);
    names.insert(name);
    data.push_back(name);
  }
}

/* The directory rel (the root itself when empty) beneath the storage's
 * data or index root, never through a link: an O_PATH descriptor or -1. */
int reach_dir(repair_ctx &r, bool index, const std::string &rel) {
  const int root = storage_root(r.inst, r.sid, index);
  if (root < 0) return -1;
  if (rel.empty()) return fcntl(root, F_DUPFD_CLOEXEC, 0);
  return pkz_beneath_dir(root, rel.c_str(), PKZ_BENEATH_NO_LINKS);
}

/* Held for the time one directory is completed. */
struct dir_fds {
  repair_ctx &r;
  ~dir_fds() {
    if (r.ifd >= 0 && r.ifd != r.dfd) close(r.ifd);
    if (r.dfd >= 0) close(r.dfd);
    r.dfd = r.ifd = -1;
  }
};

/* Under --no-tmp-file the writer creates a file under its final name
 * before its first byte: a kill in between leaves it empty. It holds no
 * record, so nothing is lost with it: an empty data file of the run's own
 * in the directory the writer was writing into goes, and is said. */
void remove_empty_begun(repair_ctx &r, const std::string &dir, std::vector<std::string> &data) {
  const char *itf = r.inst->interface_text;
  for (auto it = data.begin(); it != data.end();) {
    struct stat st;
    if (fstatat(r.dfd, it->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size != 0 || !runs_own(st) ||
        unlinkat(r.dfd, it->c_str(), 0) != 0) {
      ++it;
      continue;
    }
    TRACE(TRACE_LEVEL_WARNING, "[%s] Removed %s/%s: an interrupted run began it under its final name and wrote "
          "nothing into it (no record)", itf, dir.c_str(), it->c_str());
    it = data.erase(it);
  }
}

/* The newest of the time-named directories "<sec>.<usec>" (empty: none). */
std::string newest_time_dir(const std::vector<std::string> &subdirs) {
  std::string newest;
  unsigned long long best_sec = 0, best_usec = 0;
  for (const std::string &d : subdirs) {
    unsigned long long sec, usec;
    int used = 0;
    if (sscanf(d.c_str(), "%llu.%llu%n", &sec, &usec, &used) != 2 || static_cast<size_t>(used) != d.size()) continue;
    if (newest.empty() || sec > best_sec || (sec == best_sec && usec > best_usec)) {
      newest = d;
      best_sec = sec;
      best_usec = usec;
    }
  }
  return newest;
}

/* Final files whose back links' names hold what the recorder did not
 * write (odd: such names in the directory, iodd: in its index directory):
 * that is moved aside, and where the file's own links still lead to it
 * they get their back links again, so that no link of a file goes before
 * its replacement stands. The others are the link pass's, which links them
 * anew. */
void restore_back_links(repair_ctx &r, const std::string &dir, const std::vector<std::string> &data,
                        const std::string &idir, const name_set &index_names, const name_set &odd,
                        const name_set &iodd) {
  const name_set &index_odd = r.separate_index ? iodd : odd;
  const auto any_odd = [](const name_set &set, const std::string &file) {
    return set.count(file + ".timeline") || set.count(file + ".late.timeline");
  };
  for (const std::string &name : data) {
    const bool has_index = index_names.count(name + ".idx") != 0;
    if (!any_odd(odd, name) && !(has_index && any_odd(index_odd, name + ".idx"))) continue;
    const std::string path = dir + "/" + name, index_path = has_index ? idir + "/" + name + ".idx" : "";
    if (clear_back_link_names(r.inst, r.sid, path.c_str(), has_index ? index_path.c_str() : nullptr) == 0) continue;
    link_facts facts;
    const bool known = read_link_names(r.inst, path, index_path, facts);
    uint32_t sec = facts.sec, usec = facts.usec;
    if (r.slot->disk_limit) name_time(name, sec, usec);
    const struct timeval first = {known ? static_cast<time_t>(sec) : -1, static_cast<suseconds_t>(usec)};
    const int made = timeline_restore_back_links(r.inst->timeline_dir, r.slot->dump_dir, path.c_str(),
                                                 r.separate_index ? r.slot->index_dir : r.slot->dump_dir,
                                                 index_path.c_str(), has_index ? 1 : 0, first,
                                                 ends_with(name, ".pkz") ? 1 : 0);
    if (made > 0)
      TRACE(TRACE_LEVEL_WARNING, "[%s] Made the back links of %s anew: its own links in the timeline still lead to "
            "it, and are kept", r.inst->interface_text, path.c_str());
    else if (made < 0)
      TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to make the back links of %s anew [%s]: the link pass links it anew",
            r.inst->interface_text, path.c_str(), strerror(errno));
  }
}

void complete_dir(repair_ctx &r, const std::string &rel, std::vector<std::string> *subdirs, bool newest = false) {
  const std::string dir = std::string(r.slot->dump_dir) + (rel.empty() ? "" : "/" + rel);
  name_set names, inames;
  std::vector<std::string> data;
  dir_fds held{r};
  r.dfd = reach_dir(r, false, rel);
  if (r.dfd < 0 && !rel.empty() && (errno == ELOOP || errno == ENOTDIR))
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s was listed as a directory and is no longer one (exchanged meanwhile): not "
          "gone through", r.inst->interface_text, dir.c_str());
  name_set odd, iodd, *odd_backs = r.inst->timeline_dir ? &odd : nullptr;
  if (!list_dir(r.dfd, names, &data, subdirs, odd_backs)) return;
  const std::string idir = r.separate_index ? index_dir_of(r, rel) : dir;
  r.ifd = r.separate_index ? reach_dir(r, true, rel) : r.dfd;
  if (r.separate_index) list_dir(r.ifd, inames, nullptr, nullptr, odd_backs ? &iodd : nullptr);
  name_set &index_names = r.separate_index ? inames : names;
  /* A copy an interrupted repair had not placed yet: its source is still
   * there, and is cut again. */
  for (const std::string &n : names) {
    const size_t at = n.rfind(".cut");
    if (at != std::string::npos && is_data_name(n.substr(0, at)) && copy_name(n, n.substr(0, at)))
      clear_leftover(r, dir + "/" + n, "a copy an interrupted run had not completed");
  }
  place_unplaced(r, dir, names, data, idir, index_names);
  if (newest) remove_empty_begun(r, dir, data);
  for (const std::string &name : data) complete_file(r, dir, name, idir, index_names);
  if (!odd.empty() || !iodd.empty()) restore_back_links(r, dir, data, idir, index_names, odd, iodd);
}

}  // namespace

int complete_crash_leftovers(capture_instance *inst, uint32_t storage, std::vector<std::string> *placed) {
  repair_ctx r{};
  r.inst = inst;
  r.sid = storage;
  r.slot = &inst->storages[storage];
  r.placed = placed;
  r.separate_index = r.slot->index_dir[0] && strcmp(r.slot->index_dir, r.slot->dump_dir) != 0;
  /* Files lie in the storage directory itself (-n 0) or one level below it
   * (numbered or time-named directories). */
  std::vector<std::string> subdirs;
  complete_dir(r, "", &subdirs);
  /* Time-named: the file a kill left begun under its final name lies in
   * the newest directory (a numbered ring's is the one its state file
   * names "begun", seen to before). */
  const std::string newest = settings.no_tmp_file && r.slot->disk_limit ? newest_time_dir(subdirs) : "";
  for (const std::string &sub : subdirs) complete_dir(r, sub, nullptr, !newest.empty() && sub == newest);
  return r.completed;
}

namespace {

/* The stored file at path held to read (never to cut), with what it states
 * of itself and its index: false when it is none with packets, said unless
 * quiet or abandon (when given) was set meanwhile. */
bool hold_stored(capture_instance *inst, const std::string &path, const std::string &index_path, store_name &at,
                 held_file &f, pkz_stored_facts &facts, bool quiet, const std::atomic<bool> *abandon) {
  const char *itf = inst->interface_text;
  if (!reach_in_instance(inst, path.c_str(), at)) {
    if (!quiet)
      TRACE(TRACE_LEVEL_WARNING, "[%s] %s cannot be reached beneath its storage directory without following a link "
            "[%s]: left as it is, not linked into the timeline", itf, path.c_str(), strerror(errno));
    return false;
  }
  if (hold(at.dir, at.name, f, false) &&
      pkz_stored_facts_fd(f.fd, index_path.empty() ? nullptr : index_path.c_str(),
                          PKZ_FACTS_FIRST_RECORD | PKZ_FACTS_NOFOLLOW, &facts) == 0 &&
      facts.format != PKZ_STORED_NONE && facts.pcap_length > PCAP_HEADER_LEN)
    return true;
  if (!quiet && !(abandon && abandon->load(std::memory_order_acquire))) /* else taken away, removed meanwhile */
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s is no stored file with packets: not linked into the timeline", itf,
          path.c_str());
  return false;
}

/* The first record's time (else the least stated) and the least time the
 * index or a pkz header states: read without a walk. */
void stated_facts(const pkz_stored_facts &facts, link_facts &out) {
  out = link_facts{};
  uint64_t first = 0, least = 0, greatest = 0;
  const bool range = pkz_stored_range(&facts, &least, &greatest) != 0;
  if (facts.first_known) first = facts.first_ns;
  else if (range) first = least;
  out.sec = static_cast<uint32_t>(first / 1000000000);
  out.usec = static_cast<uint32_t>(first % 1000000000 / 1000);
  out.least_known = range;
  out.least.tv_sec = static_cast<time_t>(least / 1000000000);
  out.least.tv_usec = static_cast<suseconds_t>(least % 1000000000 / 1000);
}

uint64_t ns_of(const struct timeval &t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_usec) * 1000u;
}

uint64_t first_ns(const link_facts &f) { return uint64_t{f.sec} * 1000000000u + uint64_t{f.usec} * 1000u; }

/* The times of the records of the file held in f noted in steps (before
 * first_ns: those a late entry names), from one walk given up once abandon
 * is set (false then). A least time stated (least_ns) is noted too, so
 * that a file whose records cannot all be walked still reaches there. */
bool walk_steps(const held_file &f, uint64_t first_ns, const uint64_t *least_ns, const std::atomic<bool> *abandon,
                pkz_record_steps &steps) {
  pkz_record_steps_init(&steps, first_ns);
  const record_walk w = walk_records(f, nullptr, false, abandon, &steps);
  if (w.given_up || (abandon && abandon->load(std::memory_order_acquire))) return false;
  if (least_ns) pkz_record_steps_note(&steps, *least_ns);
  return true;
}

}  // namespace

bool read_link_facts(capture_instance *inst, const std::string &path, const std::string &index_path,
                     link_facts &out, const std::atomic<bool> *abandon, const struct timeval *named) {
  const char *itf = inst->interface_text;
  /* Read through one descriptor, to read only: what is walked and cut is
   * what was looked at; the index states the least time. */
  held_file f;
  pkz_stored_facts facts;
  store_name at;
  if (!hold_stored(inst, path, index_path, at, f, facts, false, abandon)) return false;
  if (index_path.empty()) {
    /* An index is placed only after its data file was synced and checked
     * against it: a file without one may have been cut short. The one walk
     * tells that, the times and the steps back. */
    record_walk w;
    pkz_record_steps steps;
    pkz_record_steps_init(&steps, facts.first_known ? facts.first_ns : 0);
    if (!made_whole(itf, path, at.dir, at.name, f, w, abandon, &steps)) return false;
    out = facts_of(w);
    out.steps_known = facts.first_known;
    out.steps = steps;
    return true;
  }
  stated_facts(facts, out);
  /* The index has no spans: a least time before the link's own slot, or
   * none, is what a walk tells the late entry. */
  const time_t link_sec = named ? named->tv_sec : static_cast<time_t>(out.sec);
  if (out.least_known && out.least.tv_sec >= link_sec - link_sec % PKZ_TIMELINE_SLOT_SECONDS) return true;
  const uint64_t least = ns_of(out.least);
  if (!walk_steps(f, first_ns(out), out.least_known ? &least : nullptr, abandon, out.steps))
    return false;
  out.steps_known = true;
  return true;
}

bool read_link_steps(capture_instance *inst, const std::string &path, const std::string &index_path,
                     pkz_record_steps &out, const std::atomic<bool> *abandon) {
  held_file f;
  pkz_stored_facts facts;
  store_name at;
  if (!hold_stored(inst, path, index_path, at, f, facts, true, abandon)) {
    /* Nothing to walk: a remake from no records removes the late entry. */
    pkz_record_steps_init(&out, 0);
    return !(abandon && abandon->load(std::memory_order_acquire));
  }
  link_facts stated;
  stated_facts(facts, stated);
  const uint64_t least = ns_of(stated.least);
  return walk_steps(f, first_ns(stated), stated.least_known ? &least : nullptr, abandon, out);
}

bool read_link_names(capture_instance *inst, const std::string &path, const std::string &index_path,
                     link_facts &out) {
  held_file f;
  pkz_stored_facts facts;
  store_name at;
  if (!hold_stored(inst, path, index_path, at, f, facts, true, nullptr)) return false;
  stated_facts(facts, out);
  return true;
}

namespace {

/* What stands at a back link's name, for the log. */
std::string back_kind(const struct stat &st) {
  if (S_ISREG(st.st_mode)) return "a regular file (" + std::to_string(st.st_size) + " bytes)";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device node";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "no symbolic link";
}

}  // namespace

int clear_back_link_names(capture_instance *inst, uint32_t storage, const char *path, const char *index_path) {
  int moved = 0;
  for (const char *file : {path, index_path}) {
    for (const char *suffix : {".timeline", ".late.timeline"}) {
      if (!file) continue;
      const std::string back = std::string(file) + suffix;
      store_name at;
      struct stat st;
      uint32_t n = 0;
      /* Looked at, never opened: a FIFO or a device there is only renamed. */
      if (!reach_stored(inst, storage, back.c_str(), at) || fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          S_ISLNK(st.st_mode))
        continue;
      const int r = rename_aside_at(at.dir, at.name, &n);
      if (r == 0) {
        moved++; /* gone meanwhile: the name is free */
        continue;
      }
      if (r > 0) {
        TRACE(TRACE_LEVEL_WARNING, "[%s] %s, where the back link of %s belongs, is %s, not a link the recorder made: "
              "kept as it is, renamed to %s.%u", inst->interface_text, back.c_str(), file, back_kind(st).c_str(),
              back.c_str(), n);
        moved++;
      } else {
        TRACE(TRACE_LEVEL_ERROR, "[%s] %s, where the back link of %s belongs, is %s, not a link the recorder made, "
              "and could not be moved aside [%s]: the file is not linked into the timeline", inst->interface_text,
              back.c_str(), file, back_kind(st).c_str(), strerror(errno));
      }
    }
  }
  return moved;
}
