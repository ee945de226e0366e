/* Indexer/compressor threads. They take the buffers assigned to them in ring
 * order under the instance's indexer lock, build or finalise the file's
 * index, make its pkz image with compression, feed flow export, and mark the
 * buffer indexed; the last one to end moves the instance to
 * "idx_compr_terminated". The record walks and the image writing here are
 * also what the writer uses when an instance has no indexer thread. */
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "orbix_ext.h"
#include "writer.h"

namespace {

std::atomic<uint64_t> rejected_records{0};

uint64_t monotonic_second() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

/* Housekeeping time of a flow table: packets from a file carry their own
 * seconds, far from the wall clock; the latest one plus the time since it
 * was fed keeps their flows from all looking idle at once. */
uint32_t flow_clock_now(const indexer_slot *slot) {
  if (!slot->flow_clock_second) return 0;
  return slot->flow_clock_second + static_cast<uint32_t>(monotonic_second() - slot->flow_clock_fed_at);
}

struct record_header {
  uint32_t sec, frac, caplen, len;
};

record_header read_record(const uint8_t *p) {
  record_header h;
  memcpy(&h, p, sizeof(h));
  return h;
}

/* True when a whole record with a plausible captured length starts at off. */
bool record_fits(const capture_buffer *b, uint64_t off, uint64_t end, record_header *h) {
  if (off < PCAP_HEADER_LEN || off + PCAP_RECORD_HEADER_LEN > end) return false;
  *h = read_record(b->data + off);
  return h->caplen <= walk_caplen_limit() && h->caplen <= end - off - PCAP_RECORD_HEADER_LEN;
}

void reject_record(capture_instance *inst, const capture_buffer *b, uint64_t off, uint32_t caplen) {
  rejected_records.fetch_add(1, std::memory_order_relaxed);
  TRACE(TRACE_LEVEL_ERROR, "[%s] Corrupted record at offset %llu of buffer #%u [caplen=%u]: records after it skipped",
        inst->interface_text, static_cast<unsigned long long>(off),
        static_cast<unsigned>(b - inst->buffers), caplen);
}

double elapsed_ms(const struct timespec &since) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - since.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec - since.tv_nsec) / 1e6;
}

}  // namespace

uint32_t walk_caplen_limit() {
  uint32_t snap = settings.snaplen > 0 ? static_cast<uint32_t>(settings.snaplen) : 65535u;
  return snap < 65535u ? snap : 65535u;
}

uint64_t buffer_data_end(const capture_buffer *b) {
  uint64_t end = b->dump_len;
  if (settings.buffer_len && end > settings.buffer_len) end = settings.buffer_len;
  return end;
}

uint64_t rejected_record_count() { return rejected_records.load(std::memory_order_relaxed); }

bool buffer_header_intact(const capture_buffer *b) {
  if (settings.pcap_compression) return true;
  return b->data && memcmp(b->data, settings.pcap_header, PCAP_HEADER_LEN) == 0;
}

/* What the records show of a clock that stepped back: a walk only where
 * the times noted so far (of every record: whole) saw a record after a
 * later one. Known only when every record of the file was seen: a reader
 * of the file may take records past one the walk stopped at. */
void note_buffer_steps(capture_buffer *b, uint64_t end, bool whole) {
  const uint64_t mul = settings.nanoseconds ? 1 : 1000;
  const auto ns = [mul](uint32_t sec, uint32_t frac) { return uint64_t{sec} * 1000000000ull + frac * mul; };
  pkz_record_steps_init(&b->steps, ns(b->first_sec, b->first_frac));
  if (!b->times.stepped) {
    pkz_record_steps_note(&b->steps, ns(b->first_sec, b->first_frac));
    b->steps_known = whole;
    return;
  }
  record_header h;
  uint64_t off = PCAP_HEADER_LEN;
  for (; record_fits(b, off, end, &h); off += PCAP_RECORD_HEADER_LEN + h.caplen)
    pkz_record_steps_note(&b->steps, ns(h.sec, h.frac));
  b->steps_known = off == end;
}

void compute_buffer_times(capture_instance *inst, capture_buffer *b) {
  b->steps_known = false;
  if (settings.simulation_mode == 1 || settings.simulation_mode == 4) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    b->first_sec = b->last_sec = static_cast<uint32_t>(tv.tv_sec);
    b->first_frac = b->last_frac = static_cast<uint32_t>(tv.tv_usec);
    b->times.least = b->times.greatest = static_cast<uint64_t>(b->first_sec) << 32 | b->first_frac;
    return;
  }
  b->first_sec = b->first_frac = b->last_sec = b->last_frac = 0;
  if (!b->data) {
    b->times.least = b->times.greatest = 0;
    return;
  }
  /* The least and greatest record time, unless the reader kept them while
   * it appended the records. */
  const bool times_known = b->times_tracked && b->times.least <= b->times.greatest;
  uint64_t end = buffer_data_end(b);
  record_header h;
  if (!record_fits(b, PCAP_HEADER_LEN, end, &h)) {
    if (!times_known) {
      b->times.least = b->times.greatest = 0;
      b->times_tracked = true;
    }
    if (end > PCAP_HEADER_LEN) reject_record(inst, b, PCAP_HEADER_LEN, end >= 40 ? h.caplen : 0);
    if (settings.indexing) TRACE(TRACE_LEVEL_WARNING, "Timestamp of last packet not available");
    return;
  }
  b->first_sec = h.sec;
  b->first_frac = h.frac;
  uint64_t last = b->last_record_offset;
  record_header lh;
  const bool last_known = record_fits(b, last, end, &lh);
  bool whole = times_known;
  if (!last_known || !times_known) {
    /* One walk for both: a segment copied whole leaves neither known. */
    uint64_t off = PCAP_HEADER_LEN, walked = 0;
    pkz_time_range range;
    pkz_time_range_reset(&range);
    record_header wh{};
    while (record_fits(b, off, end, &wh)) {
      pkz_time_range_note(&range, wh.sec, wh.frac);
      walked = off;
      off += PCAP_RECORD_HEADER_LEN + wh.caplen;
    }
    if (!times_known) {
      b->times.least = range.least <= range.greatest ? range.least : 0;
      b->times.greatest = range.greatest;
      b->times.stepped = range.stepped;
      b->times_tracked = true;
      whole = off == end;
    }
    if (!last_known) {
      /* No trustworthy last offset: the last whole record. */
      if (off < end) reject_record(inst, b, off, wh.caplen);
      last = walked;
      lh = read_record(b->data + last);
      b->last_record_offset = last;
    }
  }
  b->last_sec = lh.sec;
  b->last_frac = lh.frac;
  note_buffer_steps(b, end, whole);
}

uint64_t index_buffer(capture_instance *inst, capture_buffer *b, int thread, bool feed_flows) {
  indexer_slot *slot = &inst->indexers[thread];
  parsed_packet pkt;
  memset(&pkt, 0, sizeof(pkt));
  orbix_hx_table *flows = feed_flows && settings.flow_processing ? slot->flow_table : nullptr;
  if (flows) slot->current_packet = &pkt;
  prefault_index(b, b->dump_packets);
  pkz_index_builder_reset(&b->index);
  uint64_t end = buffer_data_end(b), off = PCAP_HEADER_LEN, last = 0, count = 0;
  const bool want_trailer_ids =
      (settings.extended_index & 4) || (settings.hw_ts_mode == HW_TS_METAWATCH && settings.flow_processing);
  bool full = false;
  /* The flow clock moves once per buffer: the time read per packet would
   * only add a clock read to every packet. */
  uint32_t fed_second = 0;
  record_header h;
  while (record_fits(b, off, end, &h)) {
    const uint8_t *frame = b->data + off + PCAP_RECORD_HEADER_LEN;
    parse_packet_headers(h.caplen, frame, &pkt);
    struct {
      uint16_t device_id;
      uint8_t port_id;
    } ext = {0, 0};
    if (want_trailer_ids) orbix_get_metawatch_device_port(frame, h.caplen, &ext.device_id, &ext.port_id);
    if (flows) {
      orbix_pkthdr ph;
      memset(&ph, 0, sizeof(ph));
      ph.ts.tv_sec = h.sec;
      ph.ts.tv_usec = settings.nanoseconds ? h.frac / 1000 : h.frac;
      ph.caplen = h.caplen;
      ph.len = h.len;
      const orbix_hx_ext_info hx_ext = {0, ext.device_id, ext.port_id};
      orbix_hx_process(flows, frame, &ph, &hx_ext);
      if (h.sec >= fed_second) fed_second = h.sec;
    }
    if (!full && pkz_index_add_packet(&b->index, frame, static_cast<uint16_t>(h.caplen), &pkt, h.sec, h.frac,
                                      ext.device_id, ext.port_id) != 0) {
      full = true;
      TRACE(TRACE_LEVEL_ERROR, "[%s] Index of buffer #%u is full: later packets are not indexed", inst->interface_text,
            static_cast<unsigned>(b - inst->buffers));
    }
    last = off;
    count++;
    off += PCAP_RECORD_HEADER_LEN + h.caplen;
  }
  if (off < end) reject_record(inst, b, off, off + PCAP_RECORD_HEADER_LEN <= end ? h.caplen : 0);
  if (fed_second && fed_second >= slot->flow_clock_second) {
    slot->flow_clock_second = fed_second;
    slot->flow_clock_fed_at = monotonic_second();
  }
  b->last_record_offset = last;
  return count;
}

uint64_t index_output_bound(const capture_buffer *b, uint64_t digest_bytes) {
  const pkz_index_builder &x = b->index;
  if (!b->index_ready || !x.owns_memory) return 0;
  /* Compressed sections are at most 7/6 of their size. */
  const uint64_t room = x.layout.memory_size - static_cast<uint64_t>(x.output - x.memory);
  const uint64_t need = PKZ_INDEX_HEADER_SIZE + 64 + (x.layout.bitmap_size + digest_bytes) / 6 * 7 + 4096;
  return need < room ? need : room;
}

int64_t finalize_buffer_index(capture_buffer *b) {
  if (!b->index_ready) return -1;
  const uint32_t div = settings.nanoseconds ? 1000 : 1;
  /* The header's count must match the digests, also when a walk stopped at
   * a damaged record or the index filled up. */
  uint64_t packets = b->dump_packets, digests = pkz_index_packet_count(&b->index);
  if (digests < packets) packets = digests;
  /* The finished index goes to the output area: faulted in at once rather
   * than page by page (a no-op where the writer did it while it waited). */
  memory_prefault(b->index.output, index_output_bound(b, b->index.digest_bytes));
  /* The range the index states holds every record, also when the clock
   * stepped back; the file's name keeps the first record's time. */
  uint32_t least_sec, least_frac, greatest_sec, greatest_frac;
  pkz_time_range_fields(&b->times, &least_sec, &least_frac, &greatest_sec, &greatest_frac);
  return pkz_index_finalize(&b->index, packets, buffer_data_end(b), least_sec, least_frac / div, greatest_sec,
                            greatest_frac / div, settings.nanoseconds ? 1 : 0);
}

int64_t compress_buffer(capture_instance *inst, capture_buffer *b) {
  b->compressed_len = 0;
  if (!b->compressed || !b->data) return -1;
  const uint32_t mul = settings.nanoseconds ? 1 : 1000;
  uint64_t len = buffer_data_end(b);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (!b->touched.load(std::memory_order_acquire)) memory_prefault(b->compressed, static_cast<uint64_t>(b->data - b->compressed));
  /* The image area lies right in front of the data, so the image may run on
   * into pcap bytes already compressed (never into unread ones). */
  uint32_t least_sec, least_frac, greatest_sec, greatest_frac;
  pkz_time_range_fields(&b->times, &least_sec, &least_frac, &greatest_sec, &greatest_frac);
  int64_t n = pkz_compress_image(b->data, len, least_sec, least_frac * mul, greatest_sec, greatest_frac * mul,
                                 b->compressed, static_cast<uint64_t>(b->data - b->compressed) + settings.buffer_len);
  if (n < 0) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to compress buffer #%u [%lld]", inst->interface_text,
          static_cast<unsigned>(b - inst->buffers), static_cast<long long>(n));
    return -1;
  }
  b->compressed_len = static_cast<uint64_t>(n);
  TRACE(TRACE_LEVEL_DEBUG, "[%s] \t\t[pcap compression] Compressed %u bytes pcap into %u bytes in %u msec [%.1f%%]",
        inst->interface_text, static_cast<unsigned>(len), static_cast<unsigned>(n),
        static_cast<unsigned>(elapsed_ms(start)), len ? static_cast<double>(n) * 100.0 / static_cast<double>(len) : 0.0);
  return n;
}

void *indexer_thread(void *arg) {
  auto *slot = static_cast<indexer_slot *>(arg);
  capture_instance *inst = slot->instance;
  const char *itf = inst->interface_text;
  if (settings.indexer_priority != 0 &&
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), settings.indexer_priority) != 0)
    TRACE(TRACE_LEVEL_ERROR, "Unable to set priority(%s)", strerror(errno));
  slot->started.store(1, std::memory_order_release);

  long backoff = 1;
  while (true) {
    // The flow table belongs to this thread: main only asks for its statistics.
    indexer_serve_stats_request(slot);
    pthread_rwlock_wrlock(&inst->indexer_lock);
    uint32_t pos = inst->indexer_position;
    capture_buffer *b = &inst->buffers[pos];
    uint32_t state = b->state.load(std::memory_order_acquire);
    if (state == BUFFER_READY && b->indexer_id == static_cast<uint32_t>(slot->index)) {
      if (++inst->indexer_position >= settings.num_buffers) inst->indexer_position = 0;
      pthread_rwlock_unlock(&inst->indexer_lock);
      backoff = 1;
      TRACE(TRACE_LEVEL_DEBUG, "[%s] [indexer][#%d] Assigned buffer #%d to indexer/compressor #%d", itf, slot->index,
            static_cast<int>(pos), slot->index);
      struct timespec started;
      if (settings.profiling) clock_gettime(CLOCK_MONOTONIC, &started);
      if (!buffer_header_intact(b))
        TRACE(TRACE_LEVEL_ERROR, "[%s] \t\t[indexer][#%d] Corrupted PCAP memory [%u]", itf, slot->index, pos);
      if (b->data) {
        if (instance_indexed(inst) && settings.index_mode == INDEX_BY_INDEXERS && b->index_ready)
          index_buffer(inst, b, slot->index, true);
        compute_buffer_times(inst, b);
        if (b->first_sec == 0) TRACE(TRACE_LEVEL_ERROR, "[%s] PCAP start/end empty [idx %u]", itf, pos);
        if (instance_indexed(inst) && b->index_ready) finalize_buffer_index(b);
        if (settings.pcap_compression) compress_buffer(inst, b);
        else if (!buffer_header_intact(b))
          TRACE(TRACE_LEVEL_ERROR, "[%s] \t\t[indexer][#%d] Corrupted PCAP memory [%u]", itf, slot->index, pos);
      }
      TRACE(TRACE_LEVEL_DEBUG, "[%s] \t\t[indexer][thread #%d][file idx #%u] Completed file indexing/compression", itf,
            slot->index, pos);
      b->state.store(BUFFER_INDEXED, std::memory_order_release);
      if (settings.profiling)
        TRACE(TRACE_LEVEL_INFO, "[PROFILING][device=%s][indexer][thread=%d][buffer-idx=%d][file-id=%d][time=%.1fms]",
              itf, slot->index, static_cast<int>(pos), static_cast<int>(b->file_id), elapsed_ms(started));
      continue;
    }
    if (inst->shutdown_stage.load(std::memory_order_acquire) >= reader_terminated && state != BUFFER_READY) {
      pthread_rwlock_unlock(&inst->indexer_lock);
      break;
    }
    inst->indexer_idle_polls.fetch_add(1, std::memory_order_relaxed);
    pthread_rwlock_unlock(&inst->indexer_lock);
    if (slot->flow_table && orbix_hx_housekeeping(slot->flow_table, flow_clock_now(slot))) continue;
    recorder_sleep_usec(backoff);
    backoff = backoff >= 512 ? 1000 : backoff * 2;
  }

  TRACE(TRACE_LEVEL_DEBUG, "[%s] \t\t[indexer][thread #%d] Thread terminated", itf, slot->index);
  pthread_rwlock_wrlock(&inst->indexer_lock);
  slot->terminated.store(1, std::memory_order_release);
  bool all = true;
  for (uint32_t k = 0; k < inst->indexer_count; k++) all &= inst->indexers[k].terminated.load() != 0;
  if (all) set_shutdown_stage(inst, idx_compr_terminated);
  pthread_rwlock_unlock(&inst->indexer_lock);
  return nullptr;
}

void destroy_thread_flow_table(capture_instance *inst, int thread) {
  indexer_slot &slot = inst->indexers[thread];
  if (!slot.flow_table) return;
  orbix_hx_flush(slot.flow_table);
  orbix_hx_destroy_table(slot.flow_table);
  slot.flow_table = nullptr;
}
