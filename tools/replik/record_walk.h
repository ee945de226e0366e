/* The sender's walk over the pcap records in the chunk ring.
 *
 * Records run across chunk borders: a record is handed out only once every
 * byte of it lies in chunks the reader has published, contiguous in memory
 * (the spare area behind the ring mirrors the first chunks for records that
 * cross the ring's end). A record that would run past the end of its file is
 * dropped with a warning; a captured length no pcap file can hold ends that
 * file with an error. Used by the sender thread only. */
#ifndef REPLIK_RECORD_WALK_H
#define REPLIK_RECORD_WALK_H

#include "replik.h"

namespace replik {

enum class walk_event {
  record,     /* item.record .. item.data + caplen are valid until next() */
  file_start, /* a chunk that begins a file: item.file_index, first_ts_ns */
  stopped,    /* the stop flag rose */
  failed,     /* the input cannot be replayed; logged */
};

struct walk_item {
  uint32_t file_index = 0;
  uint64_t first_ts_ns = 0;
  bool nanosecond = false;
  uint8_t *record = nullptr; /* 16-byte pcap record header */
  uint8_t *data = nullptr;
  uint32_t caplen = 0, wire_len = 0;
  uint32_t ts_sec = 0, ts_frac = 0;
};

class record_walker {
 public:
  record_walker(run_state &r, const std::vector<std::string> &files, bool active_wait);
  walk_event next(walk_item &out);

 private:
  enum class fit { ok, end, stopped };
  bool wait_next(uint32_t cur, uint32_t *out);
  fit ensure(uint64_t need);
  const char *file_name(uint32_t index) const;
  /* True the first time a kind of fault is met in a file. */
  bool first_time(uint32_t file_index, uint8_t kind);
  uint8_t *chunk_base(uint32_t i) const { return r_.buffer + uint64_t(i) * r_.chunk_len; }

  run_state &r_;
  const std::vector<std::string> &files_;
  const bool active_wait_;
  uint32_t s_ = 0;       /* current chunk */
  uint64_t p_ = 0;       /* position in it */
  uint64_t pending_ = 0; /* length of the record handed out last */
  bool entered_ = false; /* chunk s_ was looked at */
  bool first_ = true;
  bool skipping_ = false; /* to the next file's first chunk */
  bool nanosecond_ = false;
  uint64_t last_empty_log_ns_ = 0;
  std::vector<uint8_t> warned_; /* per file: bit 0 truncated, bit 1 bad record */
};

}  // namespace replik

#endif
