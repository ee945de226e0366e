// The sender thread: decides when each record is due, waits for it on the
// replay clock, rewrites headers when asked and transmits it.
#include "record_walk.h"
#include "replik.h"

#include <immintrin.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace replik {

namespace {

class sender {
 public:
  sender(const settings &s, run_state &r) : s_(s), r_(r) {
    uint32_t pow2 = 1;
    while (pow2 < r.num_rings) pow2 <<= 1;
    lsb_mask_ = pow2 - 1;
  }

  void run();

 private:
  bool wait_until(uint64_t due);
  bool send_on(uint32_t ring, const uint8_t *data, uint32_t caplen);
  // 1 sent, 0 not sent (counted as failed), -1 stopped meanwhile.
  int transmit(walk_item &item);
  void start_of_file(const walk_item &item);

  const settings &s_;
  run_state &r_;
  uint32_t lsb_mask_;
  bool seen_first_file_ = false;
  bool have_offset_ = false;
  uint64_t offset_ = 0;   /* added to record times (modulo 2^64) */
  uint64_t schedule_ = 0; /* fixed-gap and bit-rate modes */
  uint64_t schedule_rem_ = 0;
  uint8_t saved_[kMaxRecord];
  uint64_t logged_errors_[kMaxEgress][4] = {}; /* errno values already reported, per ring */
};

bool sender::wait_until(uint64_t due) {
  if (replay_now() >= due) return true;
  for (uint32_t i = 0; i < r_.num_rings; i++)
    if (r_.rings[i]->ops.flush_tx_packets) r_.rings[i]->ops.flush_tx_packets(r_.rings[i]);
  while (replay_now() < due) {
    if (r_.stop.load(std::memory_order_relaxed)) return false;
    if (s_.active_wait) _mm_pause();
    else micro_sleep();
  }
  return true;
}

bool sender::send_on(uint32_t i, const uint8_t *data, uint32_t caplen) {
  orbix_ring *ring = r_.rings[i];
  for (;;) {
    if (ring->ops.send(ring, reinterpret_cast<const char *>(data), caplen, s_.precise ? 1 : 0) >= 0)
      return true;
    const int e = errno;
    // A full queue drains; anything else (a frame the link cannot carry, a
    // link that went away) would fail forever.
    if (e == EAGAIN || e == ENOBUFS || e == EINTR) {
      if (r_.stop.load(std::memory_order_relaxed)) return false;
      continue;
    }
    const unsigned bit = unsigned(e) < 256 ? unsigned(e) : 255;
    uint64_t &word = logged_errors_[i][bit / 64];
    if (!(word & (1ull << (bit % 64)))) {
      word |= 1ull << (bit % 64);
      RLOG(0, "Unable to send a %u-byte frame on %s [%s]: such frames are skipped", caplen,
           ring->device_name ? ring->device_name : "?", std::strerror(e));
    }
    raise_status(kExitRunFailure);
    return false;
  }
}

int sender::transmit(walk_item &item) {
  const uint32_t n = r_.num_rings;
  if (n == 0) return 1;
  uint32_t first = 0, last = n;
  if (s_.ts_lsb) {
    const uint32_t index = item.ts_frac & lsb_mask_;
    if (index >= n) {
      RLOG(0, "[sender] Egress index from LSB (%u) exceeds the number of egress interfaces (%u)", index, n);
      raise_status(kExitRunFailure);
      stop_threads(-1);
      return -1;
    }
    first = index;
    last = index + 1;
  }
  // Truncated records go out as they are: their checksums cannot be redone.
  const bool reforge = s_.rewrite && item.caplen == item.wire_len;
  // With several targets each one starts from the recorded bytes, and the
  // buffer keeps them for later passes.
  const bool restore = reforge && last - first > 1;
  uint32_t span = 0;
  if (restore) {
    span = reforge_span(item.caplen, item.data);
    std::memcpy(saved_, item.data, span);
  }
  bool all_sent = true;
  for (uint32_t i = first; i < last; i++) {
    if (reforge) {
      if (restore && i != first) std::memcpy(item.data, saved_, span);
      reforge_packet(item.caplen, item.data, s_.rewrites[i]);
    }
    if (!send_on(i, item.data, item.caplen)) {
      if (r_.stop.load(std::memory_order_relaxed)) return -1;
      all_sent = false;
    }
  }
  if (restore) std::memcpy(item.data, saved_, span);
  return all_sent ? 1 : 0;
}

void sender::start_of_file(const walk_item &item) {
  const uint64_t now = replay_now();
  const char *name = item.file_index < s_.files.size() ? s_.files[item.file_index].c_str() : "synthetic traffic";
  if (s_.begin) {
    // A timeline range replays on a fixed grid: each pass starts one
    // interval after the previous one.
    if (item.file_index == 0) {
      offset_ = have_offset_ ? offset_ + uint64_t(s_.end - s_.begin) * 1000000000ull
                             : now - uint64_t(s_.begin) * 1000000000ull;
      have_offset_ = true;
    }
    RLOG(3, "Replaying file %s [time_offset %ju nsec]", name, uintmax_t(offset_));
  } else if (!s_.coherent || item.file_index == 0 || !have_offset_) {
    offset_ = now - item.first_ts_ns;
    have_offset_ = true;
  }
}

void sender::run() {
  RLOG(3, "[sender] waiting for timer and reader thread");
  while (!r_.stop.load(std::memory_order_acquire) &&
         (r_.pulse_ns.load(std::memory_order_acquire) == 0 ||
          !(r_.reader_idx.load(std::memory_order_acquire) == r_.num_chunks - 1 ||
            r_.fully_cached.load(std::memory_order_acquire))))
    micro_sleep();
  if (r_.stop.load(std::memory_order_acquire)) return;
  RLOG(3, "[sender] ready to take off");

  if (s_.takeoff) {
    // On the wall clock: the pulse clock runs scaled in relative-rate mode.
    const uint64_t target = uint64_t(s_.takeoff) * 1000000000ull;
    RLOG(3, "[sender] take off at %llu, now is %llu (ns epoch)", (unsigned long long)target,
         (unsigned long long)realtime_ns());
    for (uint64_t now; (now = realtime_ns()) < target;) {
      if (r_.stop.load(std::memory_order_relaxed)) return;
      const uint64_t left = target - now;
      if (left > 2000000000ull) {
        const struct timespec ts = {1, 0};
        nanosleep(&ts, nullptr);
      } else if (left > 100000) {
        micro_sleep();
      }
    }
  }

  // A wait of one microsecond should be about that, not the default 50 us
  // of timer slack.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  r_.start_ns.store(realtime_ns(), std::memory_order_release);
  RLOG(3, "[sender] thread started.. (chunk = %u/%u)", r_.sender_idx.load(std::memory_order_relaxed),
       r_.num_chunks);
  schedule_ = replay_now();

  record_walker walk(r_, s_.files, s_.active_wait);
  walk_item item;
  uint64_t sent = 0, sent_bytes = 0, failed = 0;
  for (;;) {
    const walk_event ev = walk.next(item);
    if (ev == walk_event::stopped) break;
    if (ev == walk_event::failed) {
      raise_status(kExitRunFailure);
      stop_threads(-1);
      break;
    }
    if (ev == walk_event::file_start) {
      if (item.file_index == 0) {
        if (s_.one_shot && seen_first_file_) {
          stop_threads(-1);
          break;
        }
        seen_first_file_ = true;
      }
      start_of_file(item);
      continue;
    }
    if (s_.begin && (int64_t(item.ts_sec) < s_.begin || int64_t(item.ts_sec) >= s_.end)) continue;

    uint64_t due;
    switch (s_.rate_mode) {
      case RATE_GAP:
        due = schedule_ += s_.gap_ns;
        break;
      case RATE_BPS: {
        const uint64_t bits_ns = uint64_t(item.caplen + 24) * 8000000000ull + schedule_rem_;
        schedule_ += bits_ns / s_.bps;
        schedule_rem_ = bits_ns % s_.bps;
        due = schedule_;
        break;
      }
      default:
        due = uint64_t(item.ts_sec) * 1000000000ull + (item.nanosecond ? item.ts_frac : item.ts_frac * 1000ull) +
              offset_;
        break;
    }
    if (!wait_until(due)) break;

    const int rc = transmit(item);
    if (rc < 0) break;
    if (rc > 0) {
      sent++;
      sent_bytes += item.caplen;
      r_.sent_pkts.store(sent, std::memory_order_relaxed);
      r_.sent_bytes.store(sent_bytes, std::memory_order_relaxed);
    } else {
      r_.failed_pkts.store(++failed, std::memory_order_relaxed);
    }
  }
}

}  // namespace

void *packet_sender(void *) {
  if (!thread_prologue(-15)) return nullptr;
  sender snd(g_settings, g_run);
  snd.run();
  return nullptr;
}

}  // namespace replik
