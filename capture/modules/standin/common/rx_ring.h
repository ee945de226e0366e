// The receive memory of one stand-in ring buffer or host-buffer stream: a
// ring of variable-length records written by the adapter's producer thread
// and read in place by one consumer.
//
// Each record is an 8-byte prefix {u32 size of the whole record, a multiple
// of 8; u32 kind} and its payload, which starts 8-aligned and never wraps:
// a record that would cross the end is preceded by a skip record filling
// the rest. The producer publishes what it wrote with a release store of
// the head; the consumer hands records out in order and frees them with a
// release store of the tail. Records handed out stay valid until released.
#ifndef STANDIN_RX_RING_H
#define STANDIN_RX_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace standin {

class RxRing {
 public:
  RxRing() = default;
  ~RxRing();
  RxRing(const RxRing &) = delete;
  RxRing &operator=(const RxRing &) = delete;

  // Maps the memory: at least `bytes` and 1 MiB, a power of two. false with
  // errno on failure.
  bool init(size_t bytes);
  size_t capacity() const { return size_; }

  // ---- producer ----
  // Room for a payload of `payload` bytes: its address, or null when the
  // consumer has not freed enough. Nothing is visible before publish().
  uint8_t *reserve(uint32_t payload, uint32_t kind);
  // Cuts the record reserved last to `payload` bytes.
  void shrink_last(uint32_t payload);
  void publish();
  // Free bytes as the producer sees them.
  uint64_t room() const;

  // ---- consumer ----
  // The next record not handed out yet, or null.
  uint8_t *next(uint32_t *kind, uint32_t *payload_len);
  // Frees every record handed out up to and including this payload's.
  void release(const void *payload);
  // Waits until something is published or timeout_us passes (-1: for ever).
  void wait(int64_t timeout_us);
  // True when every published record has been handed out.
  bool drained() const;

 private:
  uint8_t *mem_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mask_ = 0;
  // Producer side.
  alignas(64) std::atomic<uint64_t> head_{0};
  uint64_t wpos_ = 0;
  uint64_t last_start_ = 0;
  std::atomic<uint32_t> seq_{0};  // futex word, bumped on publish
  std::atomic<uint32_t> waiting_{0};
  // Consumer side.
  alignas(64) std::atomic<uint64_t> tail_{0};
  uint64_t read_ = 0;
};

}  // namespace standin

#endif
