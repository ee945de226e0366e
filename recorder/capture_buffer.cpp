/* The current capture buffer of an instance: appending packets and segments,
 * the cut rules and the hand-over to the indexers and writers.
 *
 * Only the instance's reader thread calls these (main calls start_buffer
 * once before the threads run). A buffer is the reader's alone from the
 * moment its state word reads BUFFER_FREE until the reader stores
 * BUFFER_READY; after that store the reader never touches it again. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pcap/pcap.h>
#include <sys/time.h>

#include "capture_buffer.h"
#include "writer.h"
#include "orbix_ext.h"

namespace {

/* Records refused by segment walks, per instance (read by statistics). */
std::atomic<uint64_t> bad_records[MAX_INSTANCES];

/* Per instance, see reader_set_family_swap. */
bool swap_family[MAX_INSTANCES];

uint64_t clock_second() {
  int64_t now = settings.process_clock_sec.load(std::memory_order_acquire);
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

void put_record_header(uint8_t *p, uint32_t sec, uint32_t frac, uint32_t caplen, uint32_t len) {
  const uint32_t h[4] = {sec, frac, caplen, len};
  memcpy(p, h, sizeof(h));
}

/* Longest captured length a record may have in our files. */
uint32_t record_caplen_limit() {
  uint32_t snap = settings.snaplen > 0 ? static_cast<uint32_t>(settings.snaplen) : RECORD_CAPLEN_MAX;
  return snap < RECORD_CAPLEN_MAX ? snap : RECORD_CAPLEN_MAX;
}

uint64_t time_ns(uint64_t sec, uint64_t frac) {
  return sec * 1000000000ULL + (settings.nanoseconds ? frac : frac * 1000);
}

/* True (and counted) when the packet's second lies outside the window
 * around the process clock. */
bool outside_time_window(capture_instance *inst, uint64_t packet_sec) {
  const uint64_t window = settings.discard_bad_timestamps;
  const uint64_t now = clock_second();
  const uint64_t low = window >= now ? 0 : now - window;
  const uint64_t high = now + window;
  if (packet_sec >= low && packet_sec <= high) return false;
  inst->filtered_packets.fetch_add(1, std::memory_order_relaxed);
  uint64_t n = inst->bad_timestamp_discards.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 5 || n % 1000000 == 0)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Discarding packet with out-of-range timestamp %u [allowed=%lu..%lu][now=%lu][discarded=%lu]",
          inst->interface_text, static_cast<unsigned>(packet_sec), static_cast<unsigned long>(low),
          static_cast<unsigned long>(high), static_cast<unsigned long>(now), static_cast<unsigned long>(n));
  return true;
}

/* Whole records in a run of back-to-back records. */
uint64_t count_records(const uint8_t *p, uint64_t length) {
  uint64_t n = 0, off = 0;
  while (length - off >= PCAP_RECORD_HEADER_LEN) {
    const uint64_t next = off + PCAP_RECORD_HEADER_LEN + get32(p + off + 8);
    if (next > length) break;
    off = next;
    n++;
  }
  return n;
}

void set_wrap_time(capture_instance *inst, uint32_t now) {
  uint64_t next = static_cast<uint64_t>(now) + settings.pcap_max_duration;
  if (inst->timeline_dir) {
    uint64_t boundary = static_cast<uint64_t>(now) - now % 600 + 600;
    if (boundary < next) next = boundary;
  }
  inst->next_wrap_time = next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next);
}

/* Steps in which the reader faults in a buffer the background thread has
 * not reached: one call per step instead of one fault per page. */
constexpr uint64_t FAULT_STEP = 4ull * 1024 * 1024;

/* Makes sure bytes [0, end) of the current buffer's data are faulted in
 * before the reader writes there. */
inline void fault_ahead(capture_buffer *b, uint64_t end) {
  if (end <= b->faulted_to) return;
  if (b->touched.load(std::memory_order_acquire)) {
    b->faulted_to = UINT64_MAX;
    return;
  }
  uint64_t to = (end + FAULT_STEP - 1) / FAULT_STEP * FAULT_STEP + FAULT_STEP;
  if (to > settings.buffer_len) to = settings.buffer_len;
  if (to > b->faulted_to) memory_prefault(b->data + b->faulted_to, to - b->faulted_to);
  b->faulted_to = to < end ? end : to;
}

/* Tells the writer how far the current buffer is finished, a step at a
 * time: one store per step keeps the per-packet cost at a compare. */
inline void note_filled(capture_buffer *b) {
  if (b->dump_len - b->filled.load(std::memory_order_relaxed) >= FAULT_STEP) {
    b->filled_packets.store(b->dump_packets, std::memory_order_relaxed);
    b->filled.store(b->dump_len, std::memory_order_release);
  }
}

/* Assigns file id, indexer and storage and publishes the buffer. The buffer
 * is not the reader's any more once this returns. */
void publish(capture_instance *inst, capture_buffer *b) {
  b->file_id = inst->next_file_id++;
  b->indexer_id = inst->next_indexer;
  b->storage_id = inst->next_storage;
  if (inst->indexer_count && ++inst->next_indexer >= inst->indexer_count) inst->next_indexer = 0;
  if (inst->storage_count && ++inst->next_storage >= inst->storage_count) inst->next_storage = 0;
  const uint64_t packets = b->dump_packets, bytes = b->dump_len;
  inst->current_buffer = nullptr;
  b->state.store(BUFFER_READY, std::memory_order_release);
  TRACE(TRACE_LEVEL_DEBUG, "[%s] [reader] Captured file to buffer #%d [pcap_buffer_ready=%u][packets=%ju][bytes=%ju]",
        inst->interface_text, static_cast<int>(inst->current_buffer_index), 1u, static_cast<uintmax_t>(packets),
        static_cast<uintmax_t>(bytes));
}

/* Waits until the buffer at the current index is free and starts it.
 * 1 started, -1 the instance began shutting down meanwhile (the index stays,
 * so a later call waits for the same buffer). */
int wait_and_start_current(capture_instance *inst) {
  capture_buffer *b = &inst->buffers[inst->current_buffer_index];
  /* A buffer whose memory the background thread has not reached yet is
   * taken all the same: the reader faults in what it writes, a step ahead
   * (fault_ahead). Waiting for the whole ring to be touched would hold a
   * small input for memory it never fills, and a live device's frames in
   * its ring meanwhile. */
  if (b->preparing.load(std::memory_order_acquire)) inst->prepare_waits.fetch_add(1, std::memory_order_relaxed);
  uint64_t spins = 0;
  int rc = 1;
  while (b->state.load(std::memory_order_acquire) != BUFFER_FREE) {
    /* A record read from a recording cannot be read again (from a pipe it is
     * gone): at a stop it waits for the writers, which write every buffer
     * before they end. A device's packet is counted as dropped instead. */
    if (!reader_running(inst) && !inst->reads_pcap_file && !inst->replays_recorded_file) {
      rc = -1;
      break;
    }
    recorder_sleep_usec(1);
    spins++;
    /* Counted as they happen: the statistics see a reader held now. */
    inst->spin_loops.fetch_add(1, std::memory_order_relaxed);
  }
  if (spins) {
    char text[256];
    snprintf(text, sizeof(text), "Storage or indexer too slow on %s: %lu spin loops. Expect drops...",
             inst->interface_text, static_cast<unsigned long>(spins));
    log_event(STORAGE_TOO_SLOW, 1, text);
  }
  if (rc < 0) return rc;
  if (b->dump_packets != 0 || b->dump_len != 0)
    TRACE(TRACE_LEVEL_ERROR, "[%s] [reader] dump packets/len counters contain unexpected values", inst->interface_text);
  start_buffer(inst);
  return 1;
}

int advance_and_start(capture_instance *inst) {
  if (++inst->current_buffer_index >= settings.num_buffers) inst->current_buffer_index = 0;
  return wait_and_start_current(inst);
}

/* Closes the current file early because the next record would not fit in
 * the buffer: 1 a new buffer is current, -1 stopping. */
int cut_for_space(capture_instance *inst, uint64_t needed) {
  capture_buffer *b = inst->current_buffer;
  TRACE(TRACE_LEVEL_ERROR, "[%s] [reader] Buffer overflow detected [%llu]", inst->interface_text,
        static_cast<unsigned long long>(b->dump_len + needed));
  if (b->dump_len > PCAP_HEADER_LEN) {
    inst->cumulative_pkts_dumped += settings.stop_on_limit == 1 ? b->dump_packets : 0;
    publish(inst, b);
    return advance_and_start(inst);
  }
  return 1;
}

}  // namespace

void reader_set_family_swap(const capture_instance *inst, bool on) {
  if (inst->id < MAX_INSTANCES) swap_family[inst->id] = on;
}

uint64_t reader_bad_records(const capture_instance *inst) {
  return inst->id < MAX_INSTANCES ? bad_records[inst->id].load(std::memory_order_relaxed) : 0;
}

void start_buffer(capture_instance *inst) {
  capture_buffer *b = &inst->buffers[inst->current_buffer_index];
  inst->current_buffer = b;
  memcpy(b->data, settings.pcap_header, PCAP_HEADER_LEN);
  b->last_record_offset = 0;
  pkz_time_range_reset(&b->times);
  b->times_tracked = true;
  if (b->index_ready && pkz_index_packet_count(&b->index) != 0) pkz_index_builder_reset(&b->index);
  if (settings.profiling) clock_gettime(CLOCK_MONOTONIC, &b->profiling_start);
  __atomic_store_n(&b->dump_len, PCAP_HEADER_LEN, __ATOMIC_RELEASE);
  inst->buffers_started.fetch_add(1, std::memory_order_release);
}

int hand_over_buffer(capture_instance *inst, uint32_t now, uint8_t packet) {
  if (!inst->current_buffer) return wait_and_start_current(inst);
  capture_buffer *b = inst->current_buffer;
  const uint32_t duration = settings.pcap_max_duration;
  const uint64_t max_packets = settings.pcap_max_num_pkts;
  if (packet && duration && inst->next_wrap_time == 0) set_wrap_time(inst, now);

  const uint64_t dump_len = b->dump_len;
  const uint64_t in_files = inst->cumulative_pkts_dumped + b->dump_packets;
  const bool by_time = duration && inst->next_wrap_time && now >= inst->next_wrap_time;
  const bool by_count = max_packets && in_files >= max_packets;
  /* A packet taken at the stop (what the recordings of a device list still
   * held) joins the current file, which the end of the loop hands over. */
  const bool stopping = !packet && inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_started;
  const bool complete = stopping || dump_len >= settings.max_bytes_per_file || by_time || by_count;
  /* A pending cut request is consumed by whichever hand-over comes first. */
  const bool cut_pending = inst->cut_request.load(std::memory_order_acquire) != 0 &&
                           inst->cut_request.exchange(0, std::memory_order_acq_rel) != 0;
  if (!complete && !cut_pending) return 0;
  if (dump_len <= PCAP_HEADER_LEN) return 0;

  if (settings.debug) {
    const char *itf = inst->interface_text;
    if (dump_len > settings.max_bytes_per_file)
      TRACE(TRACE_LEVEL_INFO, "[%s] [reader] New buffer [dump_len: %u][max_bytes_per_file: %u][verdict: %u]", itf,
            static_cast<unsigned>(dump_len), static_cast<unsigned>(settings.max_bytes_per_file), 1u);
    else if (by_time)
      TRACE(TRACE_LEVEL_INFO, "[%s] [reader] New buffer [pcap_max_duration: %u][now: %u][next_wrap_time: %u][verdict: %u]",
            itf, duration, now, inst->next_wrap_time, 1u);
    else if (!by_count)
      TRACE(TRACE_LEVEL_INFO, "[%s] [reader] New buffer [other]", itf);
    else
      TRACE(TRACE_LEVEL_INFO, "[%s] [reader] New buffer [pcap_max_num_pkts: %u][dump_packets: %u][cumulative_pkts_dumped: %u][verdict: %u]",
            itf, static_cast<unsigned>(max_packets), static_cast<unsigned>(b->dump_packets),
            static_cast<unsigned>(inst->cumulative_pkts_dumped), max_packets ? 1u : 0u);
  }

  if (settings.stop_on_limit == 1) {
    const bool stop = by_time || by_count || (!duration && !max_packets);
    if (stop) {
      publish(inst, b);
      /* The capture ends once this last file is on disk. */
      while (b->state.load(std::memory_order_acquire) != BUFFER_FREE) {
        if (!reader_running(inst)) return -1;
        recorder_sleep_usec(1);
      }
      termination_signal_handler(15);
      return -1;
    }
    inst->cumulative_pkts_dumped += b->dump_packets;
  } else if (packet) {
    set_wrap_time(inst, now);
    if (!duration) inst->next_wrap_time = 0;
  } else {
    inst->next_wrap_time = 0;
  }

  if (settings.profiling) {
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    double ms = static_cast<double>(end.tv_sec - b->profiling_start.tv_sec) * 1e3 +
                static_cast<double>(end.tv_nsec - b->profiling_start.tv_nsec) / 1e6;
    TRACE(TRACE_LEVEL_INFO, "[PROFILING][device=%s][reader][thread=%d][buffer-idx=%d][file-id=%d][time=%.1fms]",
          inst->interface_text, 0, static_cast<int>(inst->current_buffer_index), static_cast<int>(inst->next_file_id),
          ms);
  }
  publish(inst, b);
  return advance_and_start(inst);
}

void hand_over_last_buffer(capture_instance *inst) {
  capture_buffer *b = inst->current_buffer;
  if (!b || b->dump_len <= PCAP_HEADER_LEN) return;
  publish(inst, b);
}

void uburst_flush_pending(uburst_detector *d) {
  if (!d || !d->in_burst) return;
  double peak = d->window_ns > 0 ? static_cast<double>(d->burst_peak) * 8000.0 / static_cast<double>(d->window_ns) : 0;
  if (d->report) d->report(d, d->burst_start_ns, d->burst_last_ns, d->burst_bytes, peak);
  d->in_burst = 0;
}

void process_packet(capture_instance *inst, uint32_t device, const reader_pkthdr *hdr, const uint8_t *bytes,
                    uint8_t slicing, reader_extension ext) {
  const uint32_t strip = hdr->strip < hdr->caplen && hdr->strip < hdr->len ? hdr->strip : 0;
  const uint32_t len = hdr->len - strip;
  reader_count(inst->received_packets, 1);
  reader_count(inst->received_bytes, len);
  if (settings.discard_bad_timestamps && outside_time_window(inst, hdr->seconds)) return;

  /* No record of ours is longer than the snap length the file declares. */
  uint32_t caplen = hdr->caplen;
  const uint32_t limit = record_caplen_limit();
  if (caplen > limit) caplen = limit;

  /* The filters are written against the packet as captured: they see it
   * before -Y cuts its front, and slicing and the index see what is left. */
  const bool index_here = instance_indexed(inst) && settings.index_mode == INDEX_BY_READER;
  const bool parse_kept = index_here || slicing;
  parsed_packet parsed;
  if (settings.fast_rules || (parse_kept && !strip)) parse_packet_headers(caplen, bytes, &parsed);
  if (settings.fast_rules && !fast_filter_match(bytes, &parsed, settings.fast_rules, caplen)) {
    inst->filtered_packets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (settings.userspace_bpf && settings.userspace_bpf->bf_insns &&
      bpf_filter(settings.userspace_bpf->bf_insns, bytes, hdr->len, caplen) == 0) {
    inst->filtered_packets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint8_t *captured = bytes;
  if (strip) {
    bytes += strip;
    caplen = hdr->caplen - strip;
    if (caplen > limit) caplen = limit;
    if (parse_kept) parse_packet_headers(caplen, bytes, &parsed);
  }

  uint32_t sec = static_cast<uint32_t>(hdr->seconds);
  uint32_t frac = static_cast<uint32_t>(hdr->fraction);
  if (settings.time_pulse) {
    uint64_t pulse = settings.time_pulse_value.load(std::memory_order_acquire);
    sec = static_cast<uint32_t>(pulse >> 32);
    frac = static_cast<uint32_t>(pulse & 0xffffffffu);
  }
  if (settings.hole_detection || inst->uburst) {
    const uint64_t t = time_ns(sec, frac);
    if (settings.hole_detection) {
      if (inst->previous_packet_time && t - inst->previous_packet_time > settings.hole_threshold_ns)
        TRACE(TRACE_LEVEL_WARNING, "[%s] Detected traffic hole (no packets for %.3f seconds)", inst->interface_text,
              static_cast<double>(t - inst->previous_packet_time) / 1e9);
      inst->previous_packet_time = t;
    }
    if (inst->uburst) {
      if (len > 9018)
        fprintf(stderr,
                "[%s] WARNING: GRO detected, this is not compatible with bursts detection.\nPlease disable all offloads "
                "running the command below:\n$ ethtool -K <dev> sg off tso off gso off gro off\n",
                inst->interface_text);
      uburst_update(inst->uburst, t, static_cast<uint64_t>(len) + 24);
    }
  }

  if (hand_over_buffer(inst, sec, 1) < 0) {
    inst->no_buffer_drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  if (settings.ts_lsb_interf_encoding) {
    uint32_t bits = 0;
    while ((1u << bits) < inst->device_count) bits++;
    frac = (frac & ~((1u << bits) - 1)) | device;
  }

  capture_buffer *b = inst->current_buffer;
  if (b->dump_len < PCAP_HEADER_LEN)
    TRACE(TRACE_LEVEL_ERROR, "[%s] Corrupted dump length [%u]", inst->interface_text, static_cast<unsigned>(b->dump_len));
  else if (!buffer_header_intact(b))
    TRACE(TRACE_LEVEL_ERROR, "[%s] Corrupted PCAP memory", inst->interface_text);

  if (slicing) {
    uint16_t cut = 0;
    if (slicing == 1 || slicing == 2) cut = parsed.outer.l3_offset;
    else if (slicing == 3) cut = parsed.outer.l4_offset;
    else if (slicing == 4) cut = parsed.outer.payload_offset;
    if (cut && cut < caplen) caplen = cut;
  }

  const uint64_t needed = PCAP_RECORD_HEADER_LEN + static_cast<uint64_t>(caplen);
  if (b->dump_len < PCAP_HEADER_LEN || b->dump_len + needed > settings.buffer_len) {
    if (cut_for_space(inst, needed) < 0 || (b = inst->current_buffer)->dump_len + needed > settings.buffer_len) {
      /* No buffer for it: stopping meanwhile, or larger than a whole buffer. */
      inst->no_buffer_drops.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  fault_ahead(b, b->dump_len + needed);
  uint8_t *p = b->data + b->dump_len;
  put_record_header(p, sec, frac, caplen, len);
  pkz_time_range_note(&b->times, sec, frac);
  memcpy(p + PCAP_RECORD_HEADER_LEN, bytes, caplen);
  /* The family word is turned where it was captured: of a word -Y cut into,
   * only the bytes left are stored, in our order. */
  if (swap_family[inst->id % MAX_INSTANCES] && hdr->caplen >= 4)
    for (uint32_t k = 0; k + strip < 4 && k < caplen; k++) p[PCAP_RECORD_HEADER_LEN + k] = captured[3 - strip - k];
  b->last_record_offset = b->dump_len;
  b->dump_packets++;
  b->dump_len += needed;
  note_filled(b);

  if (index_here && b->index_ready && b->dump_packets * b->index.layout.digest_size > b->digests_faulted_to)
    prefault_index(b, b->dump_packets + FAULT_STEP / 64);
  if (index_here && b->index_ready)
    pkz_index_add_packet(&b->index, bytes, static_cast<uint16_t>(caplen), &parsed, sec, frac, ext.device_id,
                         ext.port_id);
}

void process_segment(capture_instance *inst, const uint8_t *segment, uint32_t length) {
  const uint32_t first_sec = length >= 4 ? get32(segment) : 0;
  if (hand_over_buffer(inst, first_sec, 1) < 0) {
    inst->no_buffer_drops.fetch_add(count_records(segment, length), std::memory_order_relaxed);
    return;
  }
  if (length > SEGMENT_MAX)
    TRACE(TRACE_LEVEL_WARNING,
          "[%s] Segment bigger than expected (%u/%u), do not use HostBufferSegmentSizeRx = dynamic !!! (expect memory curruptions!)",
          inst->interface_text, length, SEGMENT_MAX);

  capture_buffer *b = inst->current_buffer;
  /* A filter the adapter did not take sits in the library; segments do not
   * pass the ring's receive, so it is applied here, record by record. */
  const orbix_ring *ring = inst->rings[0];
  const struct bpf_insn *lib_bpf = ring && ring->userspace_bpf_set ? ring->userspace_bpf.bf_insns : nullptr;
  const bool walk = settings.hw_ts_mode != HW_TS_NONE || inst->uburst || settings.discard_bad_timestamps || lib_bpf;
  if (!walk && b->dump_len + length <= settings.buffer_len) {
    fault_ahead(b, b->dump_len + length);
    memcpy(b->data + b->dump_len, segment, length);
    b->dump_len += length;
    note_filled(b);
    b->last_record_offset = 0;
    b->times_tracked = false;
    inst->received_bytes.fetch_add(length, std::memory_order_relaxed);
    return;
  }

  /* Record by record: per-record work, or a segment that does not fit in
   * what is left of the buffer (the file is cut between two records). */
  const uint32_t limit = record_caplen_limit();
  uint64_t off = 0, walked = 0, walked_bytes = 0, kept_at = 0;
  while (off < length) {
    const uint64_t left = length - off;
    uint32_t caplen = left >= PCAP_RECORD_HEADER_LEN ? get32(segment + off + 8) : 0;
    if (left < PCAP_RECORD_HEADER_LEN || caplen > left - PCAP_RECORD_HEADER_LEN) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] Truncated packet header in segment [offset=%lu][len=%u]", inst->interface_text,
            static_cast<unsigned long>(off), length);
      break;
    }
    if (caplen > limit) {
      uint64_t n = bad_records[inst->id % MAX_INSTANCES].fetch_add(1, std::memory_order_relaxed) + 1;
      if (n <= 5 || n % 1000000 == 0)
        TRACE(TRACE_LEVEL_WARNING, "[%s] Invalid record length %u in segment [offset=%lu][len=%u]: rest of segment dropped",
              inst->interface_text, caplen, static_cast<unsigned long>(off), length);
      break;
    }
    const uint8_t *rec = segment + off;
    const uint8_t *pkt = rec + PCAP_RECORD_HEADER_LEN;
    const uint64_t next = off + PCAP_RECORD_HEADER_LEN + caplen;
    uint32_t sec = get32(rec), frac = get32(rec + 4);
    const uint32_t wire = get32(rec + 12);
    walked++;
    walked_bytes += caplen;
    off = next;
    if (lib_bpf && bpf_filter(lib_bpf, pkt, wire, caplen) == 0) {
      inst->filtered_packets.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    if (settings.hw_ts_mode != HW_TS_NONE) {
      orbix_pkthdr h;
      memset(&h, 0, sizeof(h));
      h.ts.tv_sec = sec;
      h.caplen = caplen;
      h.len = wire;
      auto *data = const_cast<u_char *>(pkt); /* the trailer functions only read the bytes */
      int rc = 0;
      if (settings.hw_ts_mode == HW_TS_IXIA) rc = orbix_apply_ixia_ts(data, &h);
      else if (settings.hw_ts_mode == HW_TS_METAWATCH) rc = orbix_apply_metawatch_ts(data, &h);
      else rc = orbix_apply_arista_ts(data, &h);
      const uint64_t ns = h.extended_hdr.timestamp_ns;
      if (settings.hw_ts_mode == HW_TS_ARISTA && (rc == 1 || ns == 0)) continue;
      if (ns) {
        sec = static_cast<uint32_t>(ns / 1000000000ULL);
        frac = static_cast<uint32_t>(ns % 1000000000ULL);
      }
    }
    if (settings.discard_bad_timestamps && outside_time_window(inst, sec)) continue;
    if (inst->uburst) uburst_update(inst->uburst, time_ns(sec, frac), static_cast<uint64_t>(wire) + 24);

    const uint64_t needed = PCAP_RECORD_HEADER_LEN + static_cast<uint64_t>(caplen);
    if (b->dump_len + needed > settings.buffer_len) {
      if (cut_for_space(inst, needed) < 0) {
        inst->no_buffer_drops.fetch_add(1 + count_records(segment + off, length - off), std::memory_order_relaxed);
        break;
      }
      b = inst->current_buffer;
      kept_at = 0;
    }
    fault_ahead(b, b->dump_len + needed);
    uint8_t *p = b->data + b->dump_len;
    put_record_header(p, sec, frac, caplen, wire);
    pkz_time_range_note(&b->times, sec, frac);
    memcpy(p + PCAP_RECORD_HEADER_LEN, pkt, caplen);
    kept_at = b->dump_len;
    b->dump_len += needed;
    note_filled(b);
  }
  if (inst->current_buffer) inst->current_buffer->last_record_offset = kept_at;
  inst->received_packets.fetch_add(walked, std::memory_order_relaxed);
  inst->received_bytes.fetch_add(walked_bytes, std::memory_order_relaxed);
}
