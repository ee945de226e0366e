// What a stored file states about itself, and the one walk over its records.
#include "pkz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint64_t kSecond = 1000000000ull;

// Up to n bytes at offset at; the count, or -1.
ssize_t read_at(int fd, void *buf, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, static_cast<uint8_t *>(buf) + got, n - got, off_t(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

bool all_zero(const uint8_t *p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// The rule of a record header (avail bytes at rec, at least 16): whether
// its length is one a record can have. Whether its bytes are all there is
// the caller's to tell.
bool sound_header(const uint8_t *rec, const pkz_pcap_format &f) {
  return pkz_pcap_load32(rec + 12, f.swapped) != 0 && pkz_pcap_load32(rec + 8, f.swapped) <= PKZ_MAX_SPILL_CAPLEN;
}

// A record's time in ns; false when its fraction is a second or more.
bool record_time(const uint8_t *rec, const pkz_pcap_format &f, uint64_t *ns) {
  const uint64_t frac = uint64_t(pkz_pcap_load32(rec + 4, f.swapped)) * (f.nano ? 1 : 1000);
  *ns = uint64_t(pkz_pcap_load32(rec, f.swapped)) * kSecond + std::min(frac, kSecond - 1);
  return frac < kSecond;
}

// How far from the times of the records walked a record past a damage may
// lie and still be taken for one of theirs.
constexpr uint64_t kNearby = 86400 * kSecond;

// Whether a record of the file begins inside the n bytes at p: the captured
// bytes of the record whose header is at rec, which runs past the end of
// what is stored. Cut short by the end, it holds its own packet; with its
// length garbled it holds the records behind it, the last of which reaches
// the end. Taken for one: a header the rule takes, timed within a day of
// the records walked (or of rec itself), whose record reaches the end.
bool records_inside(const uint8_t *rec, const uint8_t *p, uint64_t n, const pkz_record_walk &w) {
  uint64_t least = w.timed ? w.least_ns : UINT64_MAX, greatest = w.timed ? w.greatest_ns : 0, t;
  if (record_time(rec, w.pcap, &t)) {
    least = std::min(least, t);
    greatest = std::max(greatest, t);
  }
  if (least > greatest) return false;
  least = least > kNearby ? least - kNearby : 0;
  greatest += kNearby;
  for (uint64_t x = 0; x + PCAP_RECORD_HEADER_SIZE <= n; x++) {
    const uint8_t *h = p + x;
    if (sound_header(h, w.pcap) && record_time(h, w.pcap, &t) && t >= least && t <= greatest &&
        x + 2 * PCAP_RECORD_HEADER_SIZE + pkz_pcap_load32(h + 8, w.pcap.swapped) > n)
      return true;
  }
  return false;
}

// Takes records one by one, keeping what is needed to give the last one
// back.
class taker {
 public:
  taker(pkz_record_walk &w, pkz_record_visit visit, void *ctx, int (*stop)(void *), void *stop_ctx,
        pkz_record_steps *steps)
      : w_(w), visit_(visit), ctx_(ctx), stop_(stop), stop_ctx_(stop_ctx), steps_(steps) {}
  // Asked before each record: the walk gives up with ECANCELED.
  bool stopped() const {
    if (!stop_ || !stop_(stop_ctx_)) return false;
    errno = ECANCELED;
    return true;
  }
  void take(const uint8_t *rec, const uint8_t *data, uint32_t caplen) {
    before_ = w_;
    uint64_t t;
    if (record_time(rec, w_.pcap, &t)) {
      w_.timed++;
      w_.least_ns = std::min(w_.least_ns, t);
      w_.greatest_ns = std::max(w_.greatest_ns, t);
      // A record given back later stays noted: a span too wide costs a
      // read, never a record.
      if (steps_) pkz_record_steps_note(steps_, t);
    }
    if (visit_) visit_(ctx_, rec, data, w_.whole);
    w_.records++;
    w_.last_start = w_.whole;
    w_.whole += PCAP_RECORD_HEADER_SIZE + uint64_t(caplen);
    zero_tail_ = caplen > 0 && data[caplen - 1] == 0;
  }
  // The walk ended at n bytes at p (n may be 0: nothing there).
  void end(const uint8_t *p, uint64_t n) {
    w_.zeros = n > 0 && all_zero(p, std::min<uint64_t>(n, PCAP_RECORD_HEADER_SIZE));
    if (w_.zeros && zero_tail_) {
      const uint8_t zeros = w_.zeros;
      w_ = before_;
      w_.zeros = zeros;
    }
  }

 private:
  pkz_record_walk &w_;
  pkz_record_walk before_{};
  pkz_record_visit visit_;
  void *ctx_;
  int (*stop_)(void *);
  void *stop_ctx_;
  pkz_record_steps *steps_;
  bool zero_tail_ = false;
};

// Plain pcap records read through a window of their own: a record of any
// length the rule takes fits it whole.
constexpr uint64_t kWindow = PKZ_CHUNK_SIZE + PCAP_RECORD_HEADER_SIZE + PKZ_MAX_SPILL_CAPLEN;

int walk_pcap(int fd, uint64_t size, taker &take, pkz_record_walk &w) {
  std::vector<uint8_t> buf;
  try {
    buf.resize(std::min<uint64_t>(kWindow, size));
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  uint64_t start = 0, len = 0;
  // The bytes at `at`, want of them where the file holds them: *avail.
  const auto bytes = [&](uint64_t at, uint64_t want, uint64_t *avail) -> const uint8_t * {
    if (at < start || at + want > start + len) {
      const ssize_t got = read_at(fd, buf.data(), std::min<uint64_t>(buf.size(), size - std::min(size, at)), at);
      if (got < 0) return nullptr;
      start = at;
      len = uint64_t(got);
    }
    *avail = start + len - at;
    return buf.data() + (at - start);
  };
  for (uint64_t at = PCAP_GLOBAL_HEADER_SIZE;; at = w.whole) {
    if (take.stopped()) return -1;
    uint64_t avail;
    const uint8_t *rec = bytes(at, PCAP_RECORD_HEADER_SIZE, &avail);
    if (!rec) return -1;
    if (avail < PCAP_RECORD_HEADER_SIZE || !sound_header(rec, w.pcap)) {
      take.end(rec, avail);
      // Short of a header the file was cut; past zeros, what is not zeros
      // was written after a damage, as is what follows a header of no
      // record.
      if (avail >= PCAP_RECORD_HEADER_SIZE)
        w.more = !all_zero(rec, PCAP_RECORD_HEADER_SIZE) || pkz_zeros_from(fd, size) > at;
      return 0;
    }
    const uint32_t caplen = pkz_pcap_load32(rec + 8, w.pcap.swapped);
    rec = bytes(at, PCAP_RECORD_HEADER_SIZE + uint64_t(caplen), &avail);
    if (!rec) return -1;
    if (avail < PCAP_RECORD_HEADER_SIZE + uint64_t(caplen)) {
      take.end(nullptr, 0);
      // (A file that shrank since its header was read holds less than it.)
      w.more = avail >= PCAP_RECORD_HEADER_SIZE &&
               records_inside(rec, rec + PCAP_RECORD_HEADER_SIZE, avail - PCAP_RECORD_HEADER_SIZE, w);
      return 0;
    }
    take.take(rec, rec + PCAP_RECORD_HEADER_SIZE, caplen);
  }
}

int walk_pkz(int fd, taker &take, pkz_record_walk &w) {
  pkz_stream *ps = pkz_stream_open_fd(fd, PKZ_STREAM_RANDOM | PKZ_STREAM_SALVAGE | PKZ_STREAM_PREFIX);
  if (!ps) {
    // -2: a header or table of no pkz file of ours; -1: not a regular file.
    const int code = errno;
    if (code == -2 || code == -1) return 0;
    errno = code == -7 ? ENOMEM : EIO;
    return -1;
  }
  uint8_t head[PCAP_GLOBAL_HEADER_SIZE];
  pkz_stream_pcap_header(ps, head);
  if (!pkz_pcap_decode_header(head, &w.pcap)) {
    pkz_stream_close(ps);
    return 0;
  }
  w.format = PKZ_STORED_PKZ;
  w.stated = ps->header->pcap_length;
  std::vector<uint8_t> tail;  // the bytes where the walk ends, once it does
  for (;;) {
    if (take.stopped()) {
      pkz_stream_close(ps);
      errno = ECANCELED;
      return -1;
    }
    const uint8_t *rec, *data;
    const int r = pkz_read_at(ps, w.whole, &rec, &data);
    if (r != 0 && r != -1 && r != -99) {
      take.end(nullptr, 0);
      w.more = ps->more_past_damage != 0;
      break;
    }
    if (r != 0) {
      // What lies there, short of a record: cut short by the end of the
      // stream, or a header no record has.
      try {
        tail.resize(PCAP_RECORD_HEADER_SIZE + PKZ_MAX_SPILL_CAPLEN);
      } catch (const std::bad_alloc &) {
        pkz_stream_close(ps);
        errno = ENOMEM;
        return -1;
      }
      const int64_t got = pkz_stream_copy(ps, w.whole, tail.data(), tail.size());
      const uint64_t left = got > 0 ? uint64_t(got) : 0;
      rec = tail.data();
      if (left < PCAP_RECORD_HEADER_SIZE || sound_header(rec, w.pcap)) {
        take.end(rec, std::min<uint64_t>(left, PCAP_RECORD_HEADER_SIZE));
        w.more = ps->more_past_damage ||
                 (left >= PCAP_RECORD_HEADER_SIZE &&
                  records_inside(rec, rec + PCAP_RECORD_HEADER_SIZE, left - PCAP_RECORD_HEADER_SIZE, w));
        break;
      }
    }
    // pkz_read_at hands over a record only when its bytes are all there.
    if (!sound_header(rec, w.pcap)) {
      const uint64_t at = w.whole;
      take.end(rec, PCAP_RECORD_HEADER_SIZE);
      w.more = !w.zeros || ps->more_past_damage || pkz_stream_nonzero_after(ps, at) != 0;
      break;
    }
    take.take(rec, data, pkz_pcap_load32(rec + 8, w.pcap.swapped));
  }
  w.damaged = ps->damaged != 0;
  pkz_stream_close(ps);
  return 0;
}

}  // namespace

extern "C" {

int pkz_stated_range(uint32_t least_sec, uint64_t least_nsec, uint32_t greatest_sec, uint64_t greatest_nsec,
                     uint64_t *least_ns, uint64_t *greatest_ns) {
  if (least_sec == 0 || least_nsec >= kSecond || greatest_nsec >= kSecond) return 0;
  const uint64_t least = least_sec * kSecond + least_nsec, greatest = greatest_sec * kSecond + greatest_nsec;
  if (greatest < least) return 0;
  *least_ns = least;
  *greatest_ns = greatest;
  return 1;
}

int pkz_index_header_fits(const pkz_index_header *h, uint64_t index_size, uint64_t pcap_length) {
  if (h->magic != PKZ_INDEX_MAGIC || (h->version != PKZ_INDEX_VERSION && h->version != PKZ_INDEX_VERSION_5) ||
      h->two_layer > 1 || h->content_flags >= PKZ_INDEX_FLAGS_LIMIT || pcap_length < PCAP_GLOBAL_HEADER_SIZE ||
      h->pcap_length != pcap_length || h->bitmap_raw_length > PKZ_BITMAP_SECTION_EXT_SIZE ||
      uint64_t{PKZ_INDEX_HEADER_SIZE} + h->bitmap_stored_length + h->digest_stored_length != index_size)
    return 0;
  // Every record takes its 16-byte header at least.
  const uint64_t most = (pcap_length - PCAP_GLOBAL_HEADER_SIZE) / PCAP_RECORD_HEADER_SIZE;
  const uint32_t digest = pkz_digest_size(h->version, h->two_layer, h->content_flags);
  return h->packet_count <= most && (h->packet_count > 0) == (pcap_length > PCAP_GLOBAL_HEADER_SIZE) &&
         digest != 0 && h->packet_count <= UINT32_MAX / digest && h->packet_count * digest == h->digest_raw_length;
}

int pkz_index_facts_read(const char *index_path, uint64_t pcap_length, int flags, pkz_stored_facts *out) {
  out->index = PKZ_INDEX_NONE;
  out->index_times = 0;
  out->index_packets = 0;
  if (!index_path) return 0;
  const int fd = open(index_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (flags & PKZ_FACTS_NOFOLLOW ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    // A link at the name, or anything that cannot be opened, is no index of the file.
    out->index = PKZ_INDEX_OTHER;
    return errno == ELOOP || errno == EACCES || errno == ENXIO ? 0 : -1;
  }
  const int rc = pkz_index_facts_fd(fd, pcap_length, out);
  close(fd);
  return rc;
}

int pkz_index_facts_fd(int fd, uint64_t pcap_length, pkz_stored_facts *out) {
  out->index_times = 0;
  out->index_packets = 0;
  pkz_index_header h;
  struct stat st;
  const bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_at(fd, &h, sizeof h, 0) == ssize_t(sizeof h);
  out->index = PKZ_INDEX_OTHER;
  if (!whole || !pkz_index_header_fits(&h, uint64_t(st.st_size), pcap_length)) return 0;
  out->index = PKZ_INDEX_OWN;
  out->index_packets = h.packet_count;
  out->index_times = uint8_t(pkz_stated_range(h.first_sec, uint64_t(h.first_usec) * 1000, h.last_sec,
                                              uint64_t(h.last_usec) * 1000, &out->index_least_ns,
                                              &out->index_greatest_ns));
  return 0;
}

int pkz_stored_facts_fd(int fd, const char *index_path, int flags, pkz_stored_facts *out) {
  *out = pkz_stored_facts{};
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return 0;
  uint8_t head[PKZ_HEADER_SIZE];
  const ssize_t n = read_at(fd, head, sizeof head, 0);
  if (n < 0) return -1;
  if (n >= 4 && pkz_pcap_load32(head, 0) == PKZ_MAGIC) {
    pkz_file_header h;
    if (pkz_header_pcap_length(head, size_t(n)) < 0) return 0;
    std::memcpy(&h, head, sizeof h);
    // Its times are stated whatever its pcap header holds; its records are
    // read only by the byte order that header gives.
    const bool readable = pkz_pcap_decode_header(h.pcap_header, &out->pcap);
    out->format = PKZ_STORED_PKZ;
    out->pcap_length = h.pcap_length;
    const bool records = h.pcap_length > PCAP_GLOBAL_HEADER_SIZE;
    out->header_times = records && pkz_stated_range(h.first_sec, h.first_nsec, h.last_sec, h.last_nsec,
                                                    &out->header_least_ns, &out->header_greatest_ns);
    if (records && readable && (flags & PKZ_FACTS_FIRST_RECORD)) {
      // Decoded only as far as the record reaches; a file cut short still
      // has its first record, found by decoding its first chunk whole.
      for (const int mode : {PKZ_STREAM_RANDOM, PKZ_STREAM_RANDOM | PKZ_STREAM_SALVAGE | PKZ_STREAM_PREFIX}) {
        pkz_stream *ps = pkz_stream_open_fd(fd, mode);
        const uint8_t *rec, *data;
        if (ps && pkz_read_at(ps, PCAP_GLOBAL_HEADER_SIZE, &rec, &data) == 0 && sound_header(rec, out->pcap)) {
          out->first_known = 1;
          record_time(rec, out->pcap, &out->first_ns);
        }
        pkz_stream_close(ps);
        if (out->first_known) break;
      }
    }
  } else if (n >= ssize_t(PCAP_GLOBAL_HEADER_SIZE) && pkz_pcap_decode_header(head, &out->pcap)) {
    out->format = PKZ_STORED_PCAP;
    out->pcap_length = uint64_t(st.st_size);
    const uint8_t *rec = head + PCAP_GLOBAL_HEADER_SIZE;
    if (uint64_t(n) >= PCAP_GLOBAL_HEADER_SIZE + PCAP_RECORD_HEADER_SIZE && sound_header(rec, out->pcap) &&
        out->pcap_length - PCAP_GLOBAL_HEADER_SIZE - PCAP_RECORD_HEADER_SIZE >= pkz_pcap_load32(rec + 8, out->pcap.swapped)) {
      out->first_known = 1;
      record_time(rec, out->pcap, &out->first_ns);
    }
  } else {
    return 0;
  }
  return pkz_index_facts_read(index_path, out->pcap_length, flags, out);
}

int pkz_stored_facts_read(const char *path, const char *index_path, int flags, pkz_stored_facts *out) {
  *out = pkz_stored_facts{};
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = pkz_stored_facts_fd(fd, index_path, flags, out);
  const int err = errno;
  close(fd);
  errno = err;
  return r;
}

int pkz_stored_range(const pkz_stored_facts *f, uint64_t *least_ns, uint64_t *greatest_ns) {
  if (f->index == PKZ_INDEX_OWN && f->index_times) {
    *least_ns = f->index_least_ns;
    *greatest_ns = f->index_greatest_ns;
    return 1;
  }
  if (f->format == PKZ_STORED_PKZ && f->header_times) {
    *least_ns = f->header_least_ns;
    *greatest_ns = f->header_greatest_ns;
    return 1;
  }
  return 0;
}

namespace {

int walk_records(int fd, pkz_record_visit visit, void *ctx, int (*stop)(void *), void *stop_ctx,
                 pkz_record_steps *steps, pkz_record_walk *out) {
  *out = pkz_record_walk{};
  out->whole = out->last_start = PCAP_GLOBAL_HEADER_SIZE;
  out->least_ns = UINT64_MAX;
  struct stat st;
  uint8_t head[PCAP_GLOBAL_HEADER_SIZE];
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return 0;
  const ssize_t n = read_at(fd, head, sizeof head, 0);
  if (n < 0) return -1;
  taker take(*out, visit, ctx, stop, stop_ctx, steps);
  if (n >= 4 && pkz_pcap_load32(head, 0) == PKZ_MAGIC) return walk_pkz(fd, take, *out);
  if (n < ssize_t(sizeof head) || !pkz_pcap_decode_header(head, &out->pcap)) return 0;
  out->format = PKZ_STORED_PCAP;
  out->stated = uint64_t(st.st_size);
  return walk_pcap(fd, out->stated, take, *out);
}

constexpr const char *kStepbackAttr = "user.pkz.stepback";

}  // namespace

int pkz_walk_records(int fd, pkz_record_visit visit, void *ctx, pkz_record_walk *out) {
  return walk_records(fd, visit, ctx, nullptr, nullptr, nullptr, out);
}

int pkz_walk_records_until(int fd, pkz_record_visit visit, void *ctx, int (*stop)(void *), void *stop_ctx,
                           pkz_record_walk *out) {
  return walk_records(fd, visit, ctx, stop, stop_ctx, nullptr, out);
}

int pkz_walk_record_steps(int fd, pkz_record_steps *steps, pkz_record_walk *out) {
  return walk_records(fd, nullptr, nullptr, nullptr, nullptr, steps, out);
}

int pkz_walk_record_steps_until(int fd, pkz_record_visit visit, void *ctx, int (*stop)(void *), void *stop_ctx,
                                pkz_record_steps *steps, pkz_record_walk *out) {
  return walk_records(fd, visit, ctx, stop, stop_ctx, steps, out);
}

void pkz_record_steps_init(pkz_record_steps *s, uint64_t before_ns) {
  *s = pkz_record_steps{};
  s->before_ns = before_ns;
}

void pkz_record_steps_note(pkz_record_steps *s, uint64_t t) {
  if (s->records && t < s->greatest_ns) s->stepback_ns = std::max(s->stepback_ns, s->greatest_ns - t);
  if (!s->records || t > s->greatest_ns) s->greatest_ns = t;
  s->records++;
  if (t >= s->before_ns) return;
  uint32_t at = 0;
  while (at < s->count && s->spans[at].greatest_ns < t) at++;
  if (at < s->count && s->spans[at].least_ns <= t) return;
  // A record within a second of a span widens it: one stretch of stepped
  // records is one span, however many records it holds.
  if (at > 0 && t - s->spans[at - 1].greatest_ns <= PKZ_STEP_JOIN_NS) {
    s->spans[at - 1].greatest_ns = t;
    if (at < s->count && s->spans[at].least_ns - t <= PKZ_STEP_JOIN_NS) {
      s->spans[at - 1].greatest_ns = s->spans[at].greatest_ns;
      std::copy(s->spans + at + 1, s->spans + s->count, s->spans + at);
      s->count--;
    }
    return;
  }
  if (at < s->count && s->spans[at].least_ns - t <= PKZ_STEP_JOIN_NS) {
    s->spans[at].least_ns = t;
    return;
  }
  pkz_time_span all[PKZ_STEP_SPANS + 1];
  std::copy(s->spans, s->spans + at, all);
  all[at] = {t, t};
  std::copy(s->spans + at, s->spans + s->count, all + at + 1);
  uint32_t n = s->count + 1;
  if (n > PKZ_STEP_SPANS) {
    uint32_t j = 0;
    for (uint32_t k = 1; k + 1 < n; k++)
      if (all[k + 1].least_ns - all[k].greatest_ns < all[j + 1].least_ns - all[j].greatest_ns) j = k;
    all[j].greatest_ns = all[j + 1].greatest_ns;
    std::copy(all + j + 2, all + n, all + j + 1);
    n--;
  }
  std::copy(all, all + n, s->spans);
  s->count = n;
}

int pkz_stored_note_stepback(int fd, uint64_t stepback_ns) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  char value[48];
  const int n = snprintf(value, sizeof value, "%llu %llu", static_cast<unsigned long long>(stepback_ns),
                         static_cast<unsigned long long>(st.st_size));
  return fsetxattr(fd, kStepbackAttr, value, size_t(n), 0);
}

int pkz_stored_stepback(int fd, uint64_t *stepback_ns) {
  char value[48];
  const ssize_t n = fgetxattr(fd, kStepbackAttr, value, sizeof value - 1);
  struct stat st;
  if (n <= 0 || fstat(fd, &st) != 0) return 0;
  value[n] = 0;
  // Two decimal numbers, one space apart, nothing else: a NUL inside would
  // end the text before the rest of the value is looked at.
  if (memchr(value, 0, size_t(n))) return 0;
  char *end;
  errno = 0;
  const unsigned long long step = std::strtoull(value, &end, 10);
  if (end == value || *end != ' ' || value[0] < '0' || value[0] > '9') return 0;
  const char *size_at = end + 1;
  const unsigned long long size = std::strtoull(size_at, &end, 10);
  if (errno || end == size_at || *end || *size_at < '0' || *size_at > '9' || size != uint64_t(st.st_size)) return 0;
  *stepback_ns = step;
  return 1;
}

}  // extern "C"
