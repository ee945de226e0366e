/*
 * Implements a one-producer, one-consumer record ring over anonymous memory, in which every
 * position is an ever-growing byte count that is masked into the buffer. The producer advances
 * wpos_ through reserve() and shrink_last() and exposes it with publish(). The consumer advances
 * read_ through next() and returns space with release(). wait() and publish() meet on the seq_
 * futex word.
 */
#include "rx_ring.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace standin {
namespace {

constexpr uint32_t kPrefix = 8;
constexpr uint32_t kSkip = 0xFFFFFFFFu;

uint64_t align8(uint64_t v) { return (v + 7) & ~7ull; }

}  // namespace

RxRing::~RxRing() {
  if (mem_) munmap(mem_, size_);
}

bool RxRing::init(size_t bytes) {
  // Rounds up to a power of two of at least 1 MiB so that mask_ can reduce positions; a request
  // for 65 MiB gets 128 MiB.
  size_ = 1u << 20;
  while (size_ < bytes) size_ <<= 1;
  mask_ = size_ - 1;
  void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (m == MAP_FAILED) {
    mem_ = nullptr;
    size_ = 0;
    return false;
  }
  mem_ = static_cast<uint8_t *>(m);
  return true;
}

uint64_t RxRing::room() const { return size_ - (wpos_ - tail_.load(std::memory_order_acquire)); }

uint8_t *RxRing::reserve(uint32_t payload, uint32_t kind) {
  // A 60-byte payload needs 72 bytes once the prefix and padding are added.
  const uint64_t need = align8((uint64_t)payload + kPrefix);
  if (need > size_) return nullptr;
  uint64_t pos = wpos_ & mask_;
  const uint64_t to_end = size_ - pos;
  const uint64_t free_bytes = room();
  // Positions stay 8-aligned, so the leftover is at least 8 bytes and always holds the skip
  // prefix; the skip consumes room as well.
  if (to_end < need) {
    if (free_bytes < to_end + need) return nullptr;
    uint32_t pre[2] = {(uint32_t)to_end, kSkip};
    memcpy(mem_ + pos, pre, sizeof pre);
    wpos_ += to_end;
    pos = 0;
  } else if (free_bytes < need) {
    return nullptr;
  }
  uint32_t pre[2] = {(uint32_t)need, kind};
  memcpy(mem_ + pos, pre, sizeof pre);
  last_start_ = wpos_;
  wpos_ += need;
  return mem_ + pos + kPrefix;
}

// Only the record reserved last, and not yet published, can shrink; wpos_ moves back so the bytes
// cut off go to the next reservation.
void RxRing::shrink_last(uint32_t payload) {
  const uint64_t need = align8((uint64_t)payload + kPrefix);
  uint8_t *rec = mem_ + (last_start_ & mask_);
  uint32_t size = (uint32_t)need;
  memcpy(rec, &size, 4);
  wpos_ = last_start_ + need;
}

void RxRing::publish() {
  if (head_.load(std::memory_order_relaxed) == wpos_) return;
  head_.store(wpos_, std::memory_order_release);
  // waiting_ avoids the futex call when no consumer is asleep.
  seq_.fetch_add(1);
  if (waiting_.load())
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&seq_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

uint8_t *RxRing::next(uint32_t *kind, uint32_t *payload_len) {
  const uint64_t head = head_.load(std::memory_order_acquire);
  while (read_ != head) {
    uint8_t *rec = mem_ + (read_ & mask_);
    uint32_t pre[2];
    memcpy(pre, rec, sizeof pre);
    read_ += pre[0];
    if (pre[1] == kSkip) continue;
    if (kind) *kind = pre[1];
    // The length includes alignment padding, so a 60-byte payload reads back as 64.
    if (payload_len) *payload_len = pre[0] - kPrefix;
    return rec + kPrefix;
  }
  return nullptr;
}

void RxRing::release(const void *payload) {
  const uint8_t *rec = static_cast<const uint8_t *>(payload) - kPrefix;
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const uint64_t off = (uint64_t)(rec - mem_);
  // Held records lie within one ring span after tail_, so the masked distance from tail_ gives the
  // record's absolute start.
  const uint64_t start = tail + ((off - tail) & mask_);
  uint32_t size;
  memcpy(&size, rec, 4);
  const uint64_t end = start + size;
  if (end > read_ || end <= tail) return;  // not a record handed out and still held
  tail_.store(end, std::memory_order_release);
}

void RxRing::wait(int64_t timeout_us) {
  // seq_ is read before the emptiness check, so a publish in between changes it and FUTEX_WAIT
  // returns at once instead of sleeping.
  const uint32_t seen = seq_.load(std::memory_order_acquire);
  waiting_.store(1);
  if (read_ == head_.load()) {
    struct timespec ts, *tp = nullptr;
    // A timeout of 1500000 us becomes 1 s and 500000000 ns; any negative timeout waits without
    // limit.
    if (timeout_us >= 0) {
      ts.tv_sec = timeout_us / 1000000;
      ts.tv_nsec = (timeout_us % 1000000) * 1000;
      tp = &ts;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&seq_), FUTEX_WAIT_PRIVATE, seen, tp, nullptr, 0);
  }
  waiting_.store(0);
}

bool RxRing::drained() const { return read_ == head_.load(std::memory_order_acquire); }

}  // namespace standin
