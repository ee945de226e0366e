// The reader thread: fills the chunk ring with raw pcap bytes from the
// input files (plain pcap with direct I/O, pkz decompressed chunk by chunk)
// or with synthetic traffic.
#include "replik.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace replik {

namespace {

// A record's time in nanoseconds, in the unit its file's magic announces.
uint64_t pcap_record_time_ns(const uint8_t *pcap_header, const uint8_t *record) {
  uint32_t magic, sec, frac;
  std::memcpy(&magic, pcap_header, 4);
  std::memcpy(&sec, record, 4);
  std::memcpy(&frac, record + 4, 4);
  return uint64_t(sec) * 1000000000ull + (magic == PCAP_MAGIC_NSEC ? frac : uint64_t(frac) * 1000);
}

// One input file open for reading, as a plain stream of pcap bytes.
class input_file {
 public:
  ~input_file() {
    close();
    std::free(staging_);
  }

  bool open(const char *path, bool direct, int kind) {
    path_ = path;
    eof_ = false;
    staged_ = staged_pos_ = 0;
    if (kind == 0) {
      pkz_ = pkz_stream_open(path, PKZ_STREAM_CHUNKS);
      if (!pkz_) {
        RLOG(0, "Unable to read file %s [%d]", path, errno);
        return false;
      }
      pkz_stream_pcap_header(pkz_, pcap_header_);
      if (!staging_ && posix_memalign(reinterpret_cast<void **>(&staging_), 4096, PKZ_CHUNK_SIZE) != 0) {
        staging_ = nullptr;
        RLOG(0, "Unable to read file %s [%s]", path, std::strerror(ENOMEM));
        return false;
      }
      // The header states the least record time, which lies before the
      // first record's when the clock stepped back: pacing from it would
      // hold the first packet back by the step. Chunk 0 stays staged for
      // the first fill.
      if (stage_chunk() < 0) return false;
      first_ts_ns_ = staged_ >= 16 ? pcap_record_time_ns(pcap_header_, staging_)
                                   : uint64_t(pkz_->header->first_sec) * 1000000000ull + pkz_->header->first_nsec;
      return true;
    }
    direct_ = direct;
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
    if (fd_ < 0 && direct && errno == EINVAL) {
      RLOG(1, "Unable to use direct I/O with the selected filesystem: disabling it");
      direct_ = false;
      fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) {
      RLOG(0, "Unable to read file %s [%s]", path, std::strerror(errno));
      return false;
    }
    struct stat st;
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    return true;
  }

  void close() {
    if (pkz_) pkz_stream_close(pkz_);
    pkz_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool rewind() {
    eof_ = false;
    staged_ = staged_pos_ = 0;
    if (pkz_) {
      pkz_stream_rewind(pkz_);
      return true;
    }
    if (lseek(fd_, 0, SEEK_SET) == 0) return true;
    RLOG(0, "Unable to read file %s [%s]", path_, std::strerror(errno));
    return false;
  }

  bool is_pkz() const { return pkz_ != nullptr; }
  const uint8_t *pcap_header() const { return pcap_header_; }
  uint64_t first_ts_ns() const { return first_ts_ns_; }

  // Up to len bytes into dst; fewer only at the end of the file. -1 after
  // logging a read error.
  int64_t fill(uint8_t *dst, uint32_t len) { return pkz_ ? fill_pkz(dst, len) : fill_plain(dst, len); }

 private:
  int64_t fill_plain(uint8_t *dst, uint32_t len) {
    uint32_t got = 0;
    while (got < len && !eof_) {
      const ssize_t n = read(fd_, dst + got, len - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Some file systems take O_DIRECT at open and refuse it at read.
        if (errno == EINVAL && direct_) {
          RLOG(1, "Unable to use direct I/O with the selected filesystem: disabling it");
          direct_ = false;
          const int flags = fcntl(fd_, F_GETFL);
          if (flags >= 0 && fcntl(fd_, F_SETFL, flags & ~O_DIRECT) == 0) continue;
        }
        RLOG(0, "Unable to read file %s [%s]", path_, std::strerror(errno));
        return -1;
      }
      if (n == 0) {
        eof_ = true;
        break;
      }
      const uint32_t asked = len - got;
      got += uint32_t(n);
      // A regular file comes back short only at its end.
      if (regular_ && uint32_t(n) < asked) eof_ = true;
    }
    return got;
  }

  // pkz chunks are 1 MiB: decompressed straight into the ring where a whole
  // one fits, else through the staging buffer.
  int64_t fill_pkz(uint8_t *dst, uint32_t len) {
    uint32_t got = 0;
    while (got < len) {
      if (staged_pos_ < staged_) {
        const uint32_t take = std::min(len - got, staged_ - staged_pos_);
        std::memcpy(dst + got, staging_ + staged_pos_, take);
        staged_pos_ += take;
        got += take;
        continue;
      }
      if (eof_) break;
      if (len - got < PKZ_CHUNK_SIZE) {
        if (stage_chunk() < 0) return -1;
        continue;
      }
      const int64_t n = read_chunk(dst + got, len - got);
      if (n < 0) return -1;
      got += uint32_t(n);
    }
    return got;
  }

  // The next chunk into the staging buffer. -1 after logging.
  int64_t stage_chunk() {
    const int64_t n = read_chunk(staging_, PKZ_CHUNK_SIZE);
    staged_ = n > 0 ? uint32_t(n) : 0;
    staged_pos_ = 0;
    return n;
  }

  // The next chunk's bytes; 0 at the end of the file, -1 after logging.
  int64_t read_chunk(uint8_t *dst, uint32_t capacity) {
    const int64_t n = pkz_stream_read_chunk(pkz_, dst, capacity);
    if (n == -10) {
      eof_ = true;
      return 0;
    }
    if (n < 0) {
      RLOG(0, "Unable to read file %s: chunk %u does not decompress [%lld]", path_, pkz_->current_chunk,
           (long long)n);
      return -1;
    }
    return n;
  }

  const char *path_ = "";
  int fd_ = -1;
  bool direct_ = false, regular_ = false, eof_ = false;
  pkz_stream *pkz_ = nullptr;
  uint8_t pcap_header_[24] = {};
  uint64_t first_ts_ns_ = 0;
  uint8_t *staging_ = nullptr;
  uint32_t staged_ = 0, staged_pos_ = 0;
};

class reader {
 public:
  reader(const settings &s, run_state &r) : s_(s), r_(r), ahead_len_(r.spare_len / r.chunk_len, 0) {}

  void read_files();
  void simulate();

 private:
  uint32_t next(uint32_t i) const { return i + 1 == r_.num_chunks ? 0 : i + 1; }
  bool wait_for_room(bool plain);
  void publish(uint32_t next_idx) {
    idx_ = next_idx;
    r_.reader_idx.store(idx_, std::memory_order_release);
    if (idx_ == 0 && !r_.ring_wrapped.load(std::memory_order_relaxed))
      r_.ring_wrapped.store(true, std::memory_order_relaxed);
  }
  bool read_file(input_file &in, uint32_t file_index, uint64_t *bytes, int64_t *last);

  const settings &s_;
  run_state &r_;
  uint32_t idx_ = 0;
  uint64_t last_full_log_ns_ = 0;
  /* Pieces read ahead into the spare area, handed to the next chunks. */
  std::vector<uint32_t> ahead_len_;
  uint32_t ahead_count_ = 0, ahead_next_ = 0;
};

bool reader::wait_for_room(bool plain) {
  while (next(idx_) == r_.sender_idx.load(std::memory_order_acquire)) {
    if (r_.stop.load(std::memory_order_relaxed)) return false;
    const uint64_t now = r_.pulse_ns.load(std::memory_order_relaxed);
    if (plain && now >= last_full_log_ns_ + 1000000000ull) {
      last_full_log_ns_ = now;
      RLOG(3, "[reader] waiting.. (buffer filled) :-)");
    }
    micro_sleep();
  }
  return !r_.stop.load(std::memory_order_relaxed);
}

// Reads one file from its start into the ring. false on a read error (or a
// stop); bytes and the last read's result for the end-of-file line.
bool reader::read_file(input_file &in, uint32_t file_index, uint64_t *bytes, int64_t *last) {
  const uint32_t C = r_.chunk_len;
  uint8_t *spare = r_.buffer + uint64_t(r_.num_chunks) * C;
  uint64_t offset = 0;
  bool start = true;
  for (;;) {
    if (!wait_for_room(!in.is_pkz())) return false;
    uint8_t *dst = r_.buffer + uint64_t(idx_) * C;
    int64_t n;
    uint64_t first_ts = 0;
    const bool header_only = start && in.is_pkz();
    if (header_only) {
      // A pkz file's first chunk holds only the pcap global header.
      std::memcpy(dst, in.pcap_header(), 24);
      n = 24;
      first_ts = in.first_ts_ns();
    } else if (ahead_next_ < ahead_count_) {
      n = ahead_len_[ahead_next_];
      if (n) std::memcpy(dst, spare + uint64_t(ahead_next_) * C, size_t(n));
      if (++ahead_next_ == ahead_count_) ahead_next_ = ahead_count_ = 0;
    } else {
      n = in.fill(dst, C);
    }
    *last = n;
    if (n < 0) return false;
    // An empty file still gets its first chunk, for the sender to refuse.
    if (n == 0 && !start) return true;
    if (start && !in.is_pkz() && n >= 40) first_ts = pcap_record_time_ns(dst, dst + 24);
    chunk_desc &d = r_.chunks[idx_];
    d.length = uint32_t(n);
    d.file_index = file_index;
    d.start_of_file = start ? 1 : 0;
    d.first_ts_ns = first_ts;
    d.file_offset = offset;
    if (idx_ == r_.num_chunks - 1 && uint32_t(n) == C) {
      // Records crossing the end of the ring continue in the spare area, so
      // what follows is read now, before this chunk is published.
      for (uint32_t k = 0; k < ahead_len_.size(); k++) {
        const int64_t m = in.fill(spare + uint64_t(k) * C, C);
        if (m < 0) return false;
        ahead_len_[k] = uint32_t(m);
        ahead_count_ = k + 1;
        if (uint32_t(m) < C) break;
      }
      ahead_next_ = 0;
    }
    publish(next(idx_));
    *bytes += uint64_t(n);
    offset += uint64_t(n);
    start = false;
    if (uint32_t(n) < C && !header_only) return true;
  }
}

void reader::read_files() {
  input_file in;
  const size_t count = s_.files.size();
  size_t file = 0;
  uint64_t files_read = 0;
  int first_kind = -1;
  bool is_open = false;
  while (!r_.stop.load(std::memory_order_relaxed)) {
    if (file == 0 && files_read > 0 && first_kind != 0 && !r_.ring_wrapped.load(std::memory_order_relaxed) &&
        idx_ != 0) {
      RLOG(2, "[reader] PCAP data fully cached");
      r_.cached_chunks.store(idx_, std::memory_order_relaxed);
      r_.fully_cached.store(true, std::memory_order_release);
      break;
    }
    const char *path = s_.files[file].c_str();
    if (!is_open) {
      const int kind = pkz_probe_file_kind(path);
      if (file == 0) first_kind = kind;
      if (!in.open(path, s_.direct_io, kind)) {
        raise_status(kExitRunFailure);
        stop_threads(-1);
        break;
      }
      is_open = true;
    }
    RLOG(3, "[reader] reading pcap file %s", path);
    const uint64_t t0 = realtime_ns();
    uint64_t bytes = 0;
    int64_t last = 0;
    const bool ok = read_file(in, uint32_t(file), &bytes, &last);
    const bool stopped = r_.stop.load(std::memory_order_relaxed);
    if (!ok && !stopped) {
      // A read error is not the end of the file: the replay would go on
      // without the rest of it.
      raise_status(kExitRunFailure);
      stop_threads(-1);
    }
    const double secs = double(realtime_ns() - t0) / 1e9;
    if (ok && bytes > 0 && !stopped)
      RLOG(3, "[reader] Read throughput: [%lu bytes/%.3f sec][%.2f Gbit]", (unsigned long)bytes, secs,
           secs > 0 ? double(bytes) * 8 / secs / 1e9 : 0.0);
    else
      RLOG(3, "[reader] Read error (%lld)", (long long)last);
    r_.read_bytes.store(r_.read_bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    replik_print_stats(99);
    if (!ok || stopped) break;
    files_read++;
    if (count == 1) {
      if (!in.rewind()) {
        raise_status(kExitRunFailure);
        stop_threads(-1);
        break;
      }
    } else {
      in.close();
      is_open = false;
      file = (file + 1) % count;
    }
  }
}

void reader::simulate() {
  RLOG(2, "[reader] simulating dump read");
  const uint32_t C = r_.chunk_len, N = r_.num_chunks;
  const uint64_t used = build_synthetic_traffic(r_.buffer, uint64_t(N) * C);
  for (uint32_t i = 0; i < N; i++) {
    chunk_desc &d = r_.chunks[i];
    const uint64_t from = uint64_t(i) * C;
    d.length = used <= from ? 0 : uint32_t(std::min<uint64_t>(C, used - from));
    d.file_index = 0;
    d.start_of_file = i == 0;
    d.first_ts_ns = 0;
    d.file_offset = from;
  }
  while (!r_.stop.load(std::memory_order_relaxed)) {
    if (!wait_for_room(false)) break;
    publish(next(idx_));
    if (idx_ == 0)
      r_.read_bytes.store(r_.read_bytes.load(std::memory_order_relaxed) + used, std::memory_order_relaxed);
  }
  RLOG(2, "[reader] simulation terminated");
}

}  // namespace

void *packet_reader(void *) {
  const settings &s = g_settings;
  const bool own_core =
      s.reader_core < 0 || (s.reader_core != s.sender_core && s.reader_core != s.pulse_core);
  if (!thread_prologue(own_core ? -1 : 0)) return nullptr;
  RLOG(3, "[reader] thread started (chunk = %u)", g_run.chunk_len);
  reader rd(s, g_run);
  if (s.simulation) rd.simulate();
  else rd.read_files();
  return nullptr;
}

}  // namespace replik
