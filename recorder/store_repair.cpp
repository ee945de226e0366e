/* Crash leftovers of a storage, completed before its writer writes again.
 *
 * The writer writes a file and its index under temporary names, syncs both,
 * then renames the data file, the index, and links both into the timeline
 * (timeline link, then back link, data file first). A kill between those
 * steps, or a power loss that drops what was not yet synced (a file cut
 * short or zero-filled, a link in one directory kept while its partner in
 * another is gone), can leave any of them half done, so that packets cannot
 * be found. Every data file under its temporary name is checked record by
 * record before it is placed: a whole one is placed with its index when the
 * index agrees with its records (length, packet count, each captured
 * length), else without index (the index is removed, said); one cut short is
 * first cut back to its last whole record (a pkz file: the last one its
 * chunks still decode, rewritten) and placed without index; one with
 * no whole record is kept as it is, unplaced. What was placed or completed
 * is linked into the timeline at once, with the times its walk found. Every
 * other final file is handed to the link pass (store_relink.cpp), which
 * checks its links once capture runs; a final data file without its index
 * (--no-tmp-file writes under the final name) is checked and cut back the
 * same way before that pass links it. Everything done is said in the log.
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
        pkz_pcap_format f = {};
        pkz_pcap_decode_header(h.pcap_header, &f);
        out.sec = pkz_pcap_load32(rec, f.swapped);
        out.usec = pkz_pcap_load32(rec + 4, f.swapped) / (f.nano ? 1000 : 1);
      }
      pkz_stream_close(ps);
    }
    return true;
  }
  pkz_pcap_format f;
  if (!pkz_pcap_decode_header(head, &f)) return false;
  out.pcap_length = static_cast<uint64_t>(st.st_size);
  out.has_packet = got >= 40;
  if (out.has_packet) {
    out.sec = pkz_pcap_load32(head + 24, f.swapped);
    out.usec = pkz_pcap_load32(head + 28, f.swapped) / (f.nano ? 1000 : 1);
  }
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

bool load_index(const std::string &path, int64_t pcap_length, loaded_index &out) {
  if (pcap_length < PCAP_HEADER_LEN) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  pkz_index_header &h = out.header;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, &h, sizeof(h), 0) == sizeof(h);
  /* Every record takes at least its 16-byte header: no count or section
   * length beyond what such a pcap can need is believed. */
  ok = ok && h.magic == PKZ_INDEX_MAGIC && (h.version == PKZ_INDEX_VERSION || h.version == PKZ_INDEX_VERSION_5) &&
       h.two_layer <= 1 && h.content_flags < PKZ_INDEX_FLAGS_LIMIT &&
       h.pcap_length == static_cast<uint64_t>(pcap_length) &&
       h.packet_count <= (h.pcap_length - PCAP_HEADER_LEN) / PCAP_RECORD_HEADER_LEN &&
       h.bitmap_raw_length <= PKZ_BITMAP_SECTION_EXT_SIZE &&
       uint64_t{PKZ_INDEX_HEADER_SIZE} + h.bitmap_stored_length + h.digest_stored_length ==
           static_cast<uint64_t>(st.st_size);
  out.digest_size = ok ? pkz_digest_size(h.version, h.two_layer, h.content_flags) : 0;
  ok = ok && out.digest_size != 0 && h.packet_count * out.digest_size == h.digest_raw_length;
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

/* The whole records at the front of a data file, read as a reader reads
 * them: a record ends the walk when it runs past the end of what is stored
 * (a pkz file: past its last chunk that fits and decompresses), is longer
 * than any reader takes or has no length on the wire (the zeros of a write
 * that never landed). With an index, each record is checked against its
 * digest. */
struct record_walk {
  bool readable = false;   /* a pcap or pkz header of ours */
  bool pkz = false;
  bool damaged = false;    /* a pkz chunk table that does not fit the file */
  uint64_t stated = 0;     /* the pcap length the file stands for: a pcap's size, a pkz header's */
  uint64_t whole = 0;      /* where the last whole record ends, in the pcap */
  uint64_t last_start = 0; /* where it begins */
  uint64_t records = 0;
  uint64_t first_ns = 0; /* the first record's time: a new link's name */
  uint64_t least_ns = UINT64_MAX, greatest_ns = 0;
  bool digests_agree = true;
  bool complete() const { return readable && !damaged && whole == stated && whole > PCAP_HEADER_LEN; }
};

class walker {
 public:
  walker(record_walk &w, const loaded_index *index, const pkz_pcap_format &format)
      : w_(w), index_(index), swapped_(format.swapped), nano_(format.nano) {}
  /* Takes the record at rec (avail bytes from there) when it is whole;
   * false ends the walk. */
  bool take(const uint8_t *rec, uint64_t avail) {
    if (avail < PCAP_RECORD_HEADER_LEN) return false;
    const uint32_t caplen = pkz_pcap_load32(rec + 8, swapped_), wire = pkz_pcap_load32(rec + 12, swapped_);
    if (wire == 0 || caplen > PKZ_MAX_SPILL_CAPLEN || avail - PCAP_RECORD_HEADER_LEN < caplen) {
      static const uint8_t zeros[PCAP_RECORD_HEADER_LEN] = {};
      zeros_follow_ = memcmp(rec, zeros, sizeof(zeros)) == 0;
      return false;
    }
    const uint32_t frac = pkz_pcap_load32(rec + 4, swapped_);
    const uint64_t t = uint64_t{pkz_pcap_load32(rec, swapped_)} * 1000000000u + (nano_ ? frac : uint64_t{frac} * 1000);
    before_ = w_;
    if (w_.records == 0) w_.first_ns = t;
    if (t < w_.least_ns) w_.least_ns = t;
    if (t > w_.greatest_ns) w_.greatest_ns = t;
    if (index_) {
      const uint64_t at = w_.records * index_->digest_size;
      uint16_t dlen = 0;
      if (at + index_->digest_size <= index_->digests.size()) memcpy(&dlen, index_->digests.data() + at, sizeof(dlen));
      else w_.digests_agree = false;
      if (dlen != (caplen & 0xffff)) w_.digests_agree = false;
    }
    w_.records++;
    w_.last_start = w_.whole;
    w_.whole += PCAP_RECORD_HEADER_LEN + caplen;
    zero_tail_ = caplen > 0 && rec[PCAP_RECORD_HEADER_LEN + caplen - 1] == 0;
    return true;
  }
  /* Zeros where the next record should begin: a power loss zero-filled the
   * file from there or from earlier, and the last record taken, when it
   * ends in zeros, may have lost its end to them too. It is left out. */
  void finish() {
    if (zeros_follow_ && zero_tail_) w_ = before_;
  }

 private:
  record_walk &w_;
  record_walk before_;
  const loaded_index *index_;
  bool swapped_, nano_;
  bool zeros_follow_ = false, zero_tail_ = false;
};

record_walk walk_records(const std::string &path, const loaded_index *index) {
  record_walk w;
  w.whole = PCAP_HEADER_LEN;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return w;
  struct stat st;
  uint8_t head[PCAP_HEADER_LEN] = {};
  uint32_t magic = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      pread(fd, head, sizeof(head), 0) < static_cast<ssize_t>(sizeof(magic))) {
    close(fd);
    return w;
  }
  memcpy(&magic, head, sizeof(magic));
  if (magic == PKZ_MAGIC) {
    close(fd);
    pkz_stream *ps = pkz_stream_open(path.c_str(), PKZ_STREAM_RANDOM | PKZ_STREAM_SALVAGE);
    if (!ps) return w;
    pkz_stream_pcap_header(ps, head);
    pkz_pcap_format f = {};
    pkz_pcap_decode_header(head, &f);
    w.readable = w.pkz = true;
    w.stated = ps->header->pcap_length;
    walker take(w, index, f);
    const uint8_t *rec, *bytes;
    /* pkz_read_at hands over a record only when it is whole, joined
     * across chunks. */
    while (pkz_read_at(ps, w.whole, &rec, &bytes) == 0 &&
           take.take(rec, PCAP_RECORD_HEADER_LEN + uint64_t{pkz_pcap_load32(rec + 8, f.swapped)})) {
    }
    take.finish();
    w.damaged = ps->damaged != 0;
    pkz_stream_close(ps);
    return w;
  }
  pkz_pcap_format f;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!pkz_pcap_decode_header(head, &f) || size < PCAP_HEADER_LEN) {
    close(fd);
    return w;
  }
  w.readable = true;
  w.stated = size;
  void *map = size > PCAP_HEADER_LEN ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return w;
  madvise(map, size, MADV_SEQUENTIAL);
  const uint8_t *p = static_cast<const uint8_t *>(map);
  walker take(w, index, f);
  while (take.take(p + w.whole, size - w.whole)) {
  }
  take.finish();
  munmap(map, size);
  return w;
}

/* Whether index describes exactly the records walked. */
bool index_agrees(const loaded_index &index, const record_walk &w) {
  const pkz_index_header &h = index.header;
  return w.complete() && w.digests_agree && h.pcap_length == w.stated && h.packet_count == w.records &&
         uint64_t{h.first_sec} * 1000000 + h.first_usec <= w.least_ns / 1000 &&
         w.greatest_ns / 1000 <= uint64_t{h.last_sec} * 1000000 + h.last_usec;
}

struct repair_ctx {
  capture_instance *inst;
  uint32_t sid;
  const storage_slot *slot;
  bool separate_index;
  int completed = 0;
  std::vector<std::string> *placed = nullptr;
  /* Files walked by this repair, with what linking them needs: linked now,
   * from the walk, never read again. */
  std::unordered_map<std::string, link_facts> walked;
};

/* What a whole walk tells a new link. */
link_facts facts_of(const record_walk &w) {
  link_facts f;
  f.sec = static_cast<uint32_t>(w.first_ns / 1000000000);
  f.usec = static_cast<uint32_t>(w.first_ns % 1000000000 / 1000);
  f.least_known = w.records > 0;
  f.least.tv_sec = static_cast<time_t>(w.least_ns / 1000000000);
  f.least.tv_usec = static_cast<suseconds_t>(w.least_ns % 1000000000 / 1000);
  return f;
}

/* Writes the whole records of the pkz file src (walked: w) as a pkz file of
 * their own at out: the chunks in front of the last one as they are stored,
 * the last one stored uncompressed up to where its last whole record ends
 * (a chunk whose stored bytes were cut or zero-filled decodes whole only
 * up to there). Times in the header are the records' own least and
 * greatest. */
bool write_cut_pkz(const std::string &src, const std::string &out, const record_walk &w) {
  pkz_stream *ps = pkz_stream_open(src.c_str(), PKZ_STREAM_RANDOM | PKZ_STREAM_SALVAGE);
  if (!ps) return false;
  const uint64_t keep = w.whole - PCAP_HEADER_LEN; /* pcap bytes after the global header */
  uint32_t last = 0;
  while (last + 1 < ps->chunk_count && ps->raw_offset[last + 1] < keep) last++;
  const uint8_t *rec, *bytes, *tail = nullptr;
  uint32_t kept = 0;
  /* Reading the last record leaves the chunk it ends in decoded that far. */
  if (last < ps->chunk_count && ps->raw_offset[last] < keep && keep <= ps->raw_offset[last + 1] &&
      pkz_read_at(ps, w.last_start, &rec, &bytes) == 0) {
    kept = static_cast<uint32_t>(keep - ps->raw_offset[last]);
    tail = pkz_stream_cached_bytes(ps, PCAP_HEADER_LEN + ps->raw_offset[last], kept);
  }
  bool ok = tail != nullptr;
  std::vector<pkz_chunk_entry> table(ok ? last + 1 : 0);
  if (ok) {
    for (uint32_t i = 0; i < last; i++) table[i] = ps->table[i];
    table[last] = pkz_chunk_entry_make(PKZ_CODEC_STORED, kept, kept);
  }
  int fd = ok ? pkz_open_output(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, settings.file_mode, nullptr) : -1;
  if (fd >= 0) {
    pkz_file_header h = *ps->header;
    h.pcap_length = w.whole;
    h.chunk_count = last + 1;
    h.first_sec = static_cast<uint32_t>(w.least_ns / 1000000000);
    h.first_nsec = static_cast<uint32_t>(w.least_ns % 1000000000);
    h.last_sec = static_cast<uint32_t>(w.greatest_ns / 1000000000);
    h.last_nsec = static_cast<uint32_t>(w.greatest_ns % 1000000000);
    auto put = [&](const void *p, uint64_t n) {
      for (const uint8_t *q = static_cast<const uint8_t *>(p); ok && n;) {
        ssize_t k = write(fd, q, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) ok = false;
        else q += k, n -= static_cast<uint64_t>(k);
      }
    };
    put(&h, sizeof(h));
    put(table.data(), table.size() * sizeof(pkz_chunk_entry));
    put(ps->map + ps->stored_offset[0], ps->stored_offset[last] - ps->stored_offset[0]);
    put(tail, kept);
    ok = ok && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) unlink(out.c_str());
  } else {
    ok = false;
  }
  pkz_stream_close(ps);
  return ok;
}

/* Cuts the data file at src back to its last whole record (w: its walk) and
 * leaves the result under final (src itself, or a free name). True when
 * done; src is then gone when final differs. */
bool cut_back(const std::string &src, const std::string &final, const record_walk &w) {
  if (!w.pkz) {
    /* Through a descriptor of the regular file walked: a link put at its
     * name since is not followed. */
    int fd = open(src.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, static_cast<off_t>(w.whole)) == 0 &&
              fsync(fd) == 0;
    const int err = errno;
    close(fd);
    errno = err;
    if (!ok) return false;
    return src == final || place_file(src.c_str(), final.c_str(), false) == 0;
  }
  /* A cut copy beside it, renamed to final once whole and synced: whatever
   * is under final is whole at every moment. */
  const std::string out = final + ".cut";
  unlink(out.c_str());
  if (!write_cut_pkz(src, out, w)) return false;
  if (place_file(out.c_str(), final.c_str(), src == final) != 0) {
    const int err = errno;
    unlink(out.c_str());
    errno = err;
    return false;
  }
  if (src != final) unlink(src.c_str());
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

/* Whether a final data file without its index is whole, walked into w;
 * one cut short (a kill or power loss during a --no-tmp-file write) is cut
 * back to its last whole record first (w then tells what is left). False
 * for a file that must not be linked (said). */
bool made_whole(const char *itf, const std::string &path, record_walk &w) {
  w = walk_records(path, nullptr);
  if (w.complete()) return true;
  if (!w.readable || (!w.damaged && w.stated <= PCAP_HEADER_LEN)) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s is no stored file with packets: not linked into the timeline", itf,
          path.c_str());
    return false;
  }
  if (w.whole <= PCAP_HEADER_LEN) {
    /* Said at every start while it is there. */
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s was cut short by an interrupted run and holds no whole record: kept as it is, "
          "not linked into the timeline", itf, path.c_str());
    return false;
  }
  if (!cut_back(path, path, w)) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s was cut short by an interrupted run and could not be cut back [%s]: kept as "
          "it is, not linked into the timeline", itf, path.c_str(), strerror(errno));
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
    struct stat st;
    record_walk w;
    if (load_index(tmp, pkz_file_pcap_length(path.c_str()), index) &&
        index_agrees(index, w = walk_records(path, &index)) && stat(tmp.c_str(), &st) == 0 &&
        rename(tmp.c_str(), ipath.c_str()) == 0) {
      TRACE(TRACE_LEVEL_INFO, "[%s] Completed the index of %s left by an interrupted run", itf, path.c_str());
      count_placed_index(r, path, static_cast<uint64_t>(st.st_size));
      r.walked.emplace(path, facts_of(w));
      has_index = true;
      done = true;
    } else if (clear_planted(itf, tmp.c_str()) == 1) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Removed %s: an interrupted run left it incomplete; %s stays without index", itf,
            tmp.c_str(), path.c_str());
      unlink(tmp.c_str());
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
    if (ends_with(n, ".tmp") && is_data_name(n.substr(0, n.size() - 4)) && !names.count(n.substr(0, n.size() - 4)))
      tmps.push_back(n.substr(0, n.size() - 4));
  for (const std::string &n : inames)
    if (ends_with(n, ".idx.tmp")) {
      const std::string name = n.substr(0, n.size() - 8);
      if (is_data_name(name) && !names.count(name) && !names.count(name + ".tmp")) orphans.push_back(n);
    }
  for (const std::string &n : orphans)
    if (clear_planted(itf, (idir + "/" + n).c_str()) == 1) unlink((idir + "/" + n).c_str());

  for (const std::string &name : tmps) {
    const std::string path = dir + "/" + name, ipath = idir + "/" + name + ".idx";
    const std::string tmp = path + ".tmp", itmp = ipath + ".tmp";
    struct stat st;
    /* An empty one is the writer's to remove. */
    if (lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    /* Its index is "<index>.tmp", or a final index an interrupted
     * overwrite left without its data file: either is taken only when it
     * agrees with the records, and removed otherwise. */
    const bool final_index = inames.count(name + ".idx") != 0;
    const bool index_left = final_index || inames.count(name + ".idx.tmp") != 0;
    const std::string found = final_index ? ipath : itmp;
    loaded_index index;
    const bool with_index = index_left && load_index(found, pkz_file_pcap_length(tmp.c_str()), index);
    const record_walk w = walk_records(tmp, with_index ? &index : nullptr);
    const bool index_kept = with_index && index_agrees(index, w);
    /* An index not placed goes first: no moment pairs the data file with
     * an index that is not its own. */
    if (index_left && !index_kept && clear_planted(itf, found.c_str()) == 1) unlink(found.c_str());
    const char *index_said = !index_left || index_kept ? ""
                             : w.complete()             ? "; its index was incomplete or not its own and is removed"
                                                        : "; its index, which no longer fits it, is removed";
    if (!w.readable || w.whole <= PCAP_HEADER_LEN) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] %s left by an interrupted run holds no whole record: kept as it is, not "
            "placed%s", itf, tmp.c_str(), index_said);
      continue;
    }
    if (w.complete()) {
      if (place_file(tmp.c_str(), path.c_str(), false) != 0) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to rename %s to %s [%s]: kept as it is", itf, tmp.c_str(), path.c_str(),
              strerror(errno));
        continue;
      }
      if (index_kept && (final_index || rename(itmp.c_str(), ipath.c_str()) == 0)) {
        TRACE(TRACE_LEVEL_INFO, "[%s] Completed %s and its index left by an interrupted run", itf, path.c_str());
        inames.insert(name + ".idx");
      } else {
        if (index_kept && clear_planted(itf, itmp.c_str()) == 1) unlink(itmp.c_str());
        TRACE(TRACE_LEVEL_WARNING, "[%s] Completed %s left by an interrupted run, without index%s", itf, path.c_str(),
              index_kept ? "; its index could not be placed and is removed" : index_said);
      }
    } else if (cut_back(tmp, path, w)) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Cut %s back to %s and placed it as %s without index: an interrupted run left "
            "it incomplete%s", itf, tmp.c_str(), cut_words(w).c_str(), path.c_str(), index_said);
    } else {
      TRACE(TRACE_LEVEL_WARNING, "[%s] %s left by an interrupted run is incomplete and could not be cut back [%s]: "
            "kept as it is, not placed%s", itf, tmp.c_str(), strerror(errno), index_said);
      continue;
    }
    r.walked.emplace(path, facts_of(w));
    if (r.placed) r.placed->push_back(path);
    names.insert(name);
    data.push_back(name);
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
  for (const std::string &name : data) complete_file(r, dir, name, idir, index_names);
}

}  // namespace

int complete_crash_leftovers(capture_instance *inst, uint32_t storage, std::vector<std::string> *placed) {
  repair_ctx r{inst, storage, &inst->storages[storage], false, 0, placed, {}};
  r.separate_index = r.slot->index_dir[0] && strcmp(r.slot->index_dir, r.slot->dump_dir) != 0;
  /* Files lie in the storage directory itself (-n 0) or one level below it
   * (numbered or time-named directories). */
  std::vector<std::string> subdirs;
  complete_dir(r, "", &subdirs);
  for (const std::string &sub : subdirs) complete_dir(r, sub, nullptr);
  return r.completed;
}

bool read_link_facts(capture_instance *inst, const std::string &path, const std::string &index_path,
                     link_facts &out) {
  const char *itf = inst->interface_text;
  if (index_path.empty()) {
    /* An index is placed only after its data file was synced and checked
     * against it: a file without one may have been cut short. The one walk
     * tells that and the times. */
    record_walk w;
    if (!made_whole(itf, path, w)) return false;
    out = facts_of(w);
    return true;
  }
  file_start start;
  if (!read_file_start(path, start) || !start.has_packet) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s is no stored file with packets: not linked into the timeline", itf,
          path.c_str());
    return false;
  }
  /* The least time is the index's to state. */
  out = link_facts{};
  out.sec = start.sec;
  out.usec = start.usec;
  return true;
}
