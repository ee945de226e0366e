// The sender's walk over the pcap records in the chunk ring.
#include "record_walk.h"

#include <immintrin.h>

#include <cstring>

namespace replik {

namespace {

// Reads four bytes as a host-order value; memcpy avoids an unaligned load at any record offset.
uint32_t load_le32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t load_le16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Bits of one warned_ entry, so each kind of fault is logged at most once per file.
constexpr uint8_t kWarnedTruncated = 1, kWarnedBadRecord = 2;

}  // namespace

// warned_ has one slot per file plus one for synthetic traffic, whose file index lies past the
// list; the walk resumes at the chunk sender_idx already holds.
record_walker::record_walker(run_state &r, const std::vector<std::string> &files, bool active_wait)
    : r_(r), files_(files), active_wait_(active_wait), s_(r.sender_idx.load(std::memory_order_relaxed)),
      warned_(files.size() + 1, 0) {}

const char *record_walker::file_name(uint32_t index) const {
  return index < files_.size() ? files_[index].c_str() : "synthetic traffic";
}

bool record_walker::first_time(uint32_t file_index, uint8_t kind) {
  // Any index outside files_ shares the last slot.
  uint8_t &w = warned_[file_index < files_.size() ? file_index : files_.size()];
  const bool first = !(w & kind);
  w |= kind;
  return first;
}

// Yields the chunk after cur, wrapping to 0, once the reader has published it: with num_chunks 8
// and cur 7, next is 0 and is ready as soon as reader_idx is no longer 0. A fully cached ring
// never waits.
bool record_walker::wait_next(uint32_t cur, uint32_t *out) {
  bool counted = false;
  for (;;) {
    const bool cached = r_.fully_cached.load(std::memory_order_acquire);
    const uint32_t n = cached ? r_.cached_chunks.load(std::memory_order_relaxed) : r_.num_chunks;
    const uint32_t next = cur + 1 >= n ? 0 : cur + 1;
    if (cached || next != r_.reader_idx.load(std::memory_order_acquire)) {
      *out = next;
      return true;
    }
    if (r_.stop.load(std::memory_order_relaxed)) return false;
    if (!counted) {
      counted = true;
      // Counted once per call, not per spin; a plain load and store suffices because only the
      // sender writes this counter.
      r_.empty_loops.store(r_.empty_loops.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      const uint64_t now = r_.pulse_ns.load(std::memory_order_relaxed);
      // Logs at most once per second of pulse clock.
      if (now >= last_empty_log_ns_ + 1000000000ull) {
        last_empty_log_ns_ = now;
        RLOG(1, "[sender] waiting.. (buffer empty) [Debug Info: RIdx=%d SIdx=%d] :-(",
             int(r_.reader_idx.load(std::memory_order_relaxed)), int(s_));
      }
    }
    if (active_wait_) _mm_pause();
    else micro_sleep();
  }
}

// Sums the lengths of the chunks after s_ until need bytes past p_ are covered; fails with end
// when the bytes would cross a file's end or leave contiguous memory.
record_walker::fit record_walker::ensure(uint64_t need) {
  uint64_t have = r_.chunks[s_].length - p_;
  uint32_t cur = s_;
  while (have < need) {
    // Only a full chunk continues in the next one; a short one ends a file.
    if (r_.chunks[cur].length != r_.chunk_len) return fit::end;
    uint32_t next;
    if (!wait_next(cur, &next)) return fit::stopped;
    if (r_.chunks[next].start_of_file) return fit::end;
    // Behind the ring's last chunk lies the spare area, a copy of what the
    // first chunks hold; anything else is not the next byte in memory.
    if (next != cur + 1 && !(next == 0 && cur == r_.num_chunks - 1)) return fit::end;
    have += r_.chunks[next].length;
    cur = next;
  }
  return fit::ok;
}

walk_event record_walker::next(walk_item &out) {
  // Steps past the last record only now, so its pointers stay valid until this call.
  p_ += pending_;
  pending_ = 0;
  for (;;) {
    if (r_.stop.load(std::memory_order_relaxed)) return walk_event::stopped;
    if (first_) {
      // The first chunk may not be published yet.
      while (!r_.fully_cached.load(std::memory_order_acquire) &&
             r_.reader_idx.load(std::memory_order_acquire) == s_) {
        if (r_.stop.load(std::memory_order_relaxed)) return walk_event::stopped;
        micro_sleep();
      }
    }
    const chunk_desc &d = r_.chunks[s_];
    if (!entered_) {
      entered_ = true;
      if (first_ && !d.start_of_file) {
        RLOG(0, "First chunk does not contain start of file");
        return walk_event::failed;
      }
      first_ = false;
      if (d.start_of_file) {
        skipping_ = false;
        const uint8_t *base = chunk_base(s_);
        // Needs four valid bytes before reading the magic; 24 is the pcap global header's length.
        const uint32_t magic = d.length >= 4 ? load_le32(base) : 0;
        if (d.length < 24 || (magic != PCAP_MAGIC_NSEC && magic != PCAP_MAGIC_USEC)) {
          RLOG(0, "Unrecognized pcap magic value [chunk id = %u][magic = %08X]", s_, magic);
          return walk_event::failed;
        }
        // Only version 2.4 files are replayed.
        if (load_le16(base + 4) != 2 || load_le16(base + 6) != 4) {
          RLOG(0, "Unsupported pcap version");
          return walk_event::failed;
        }
        nanosecond_ = magic == PCAP_MAGIC_NSEC;
        p_ = 24;
        out.file_index = d.file_index;
        out.first_ts_ns = d.first_ts_ns;
        out.nanosecond = nanosecond_;
        return walk_event::file_start;
      }
    }
    if (skipping_ || p_ >= d.length) {
      // A record that crossed the border leaves p_ past the chunk's end; the excess is the next
      // record's offset in the following chunk. With length 1000 and p_ 1010, the walk resumes at
      // 10. While skipping, chunks are passed over until one starts a file, which resets p_ to 24.
      const uint64_t carry = skipping_ ? 0 : p_ - d.length;
      uint32_t next;
      if (!wait_next(s_, &next)) return walk_event::stopped;
      s_ = next;
      entered_ = false;
      p_ = carry;
      // Hands the chunks before this one back to the reader.
      r_.sender_idx.store(s_, std::memory_order_release);
      continue;
    }

    // The 16-byte header must be whole before caplen at offset 8 can be read.
    fit f = ensure(16);
    uint8_t *rec = chunk_base(s_) + p_;
    uint32_t caplen = 0;
    if (f == fit::ok) {
      caplen = load_le32(rec + 8);
      if (caplen > kMaxCaplen) {
        // A captured length above 65535 makes the rest of the file unreadable, so the walk skips
        // to the next file's first chunk and the exit status rises to 1.
        if (first_time(d.file_index, kWarnedBadRecord))
          RLOG(0, "Bad record in %s at offset %lu: captured length %u, skipping the rest of the file",
               file_name(d.file_index), (unsigned long)(d.file_offset + p_), caplen);
        raise_status(kExitRunFailure);
        skipping_ = true;
        continue;
      }
      f = ensure(16ull + caplen);
    }
    if (f == fit::stopped) return walk_event::stopped;
    if (f == fit::end) {
      // The record runs past its file's end, so it is dropped and the rest of the file is skipped.
      if (first_time(d.file_index, kWarnedTruncated))
        RLOG(1, "Truncated record in %s at offset %lu dropped", file_name(d.file_index),
             (unsigned long)(d.file_offset + p_));
      skipping_ = true;
      continue;
    }
    out.record = rec;
    out.data = rec + 16;
    out.caplen = caplen;
    out.wire_len = load_le32(rec + 12);
    out.ts_sec = load_le32(rec);
    out.ts_frac = load_le32(rec + 4);
    out.file_index = d.file_index;
    out.nanosecond = nanosecond_;
    // Advanced by the next call, not here.
    pending_ = 16ull + caplen;
    return walk_event::record;
  }
}

}  // namespace replik
