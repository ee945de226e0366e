/* Statistics of a capture instance: the text published once per second
 * through its first ring, and the total lines printed on SIGHUP and when
 * capture ends. Counters of other threads are read without locks (relaxed
 * atomics): figures may be a moment apart. */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pcap/pcap.h>
#include <sys/time.h>

#include "recorder.h"
#include "writer.h"

namespace {

/* Appends to a text bounded by size, never past STATS_TEXT_MAX characters. */
struct bounded_text {
  // Start of the caller's buffer; the text and its NUL are written from here on.
  char *out;
  // format_stats_text sets this to at most size - 1, so the final NUL always has room.
  size_t cap; /* characters that may be written, without the NUL */
  size_t len = 0;
  // Each call appends at len; output past cap is dropped, and len never passes cap.
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Once the text is full, later lines are skipped whole rather than cut mid-line.
    if (len >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    // The +1 leaves room for the NUL. vsnprintf returns the length it wanted, so len is clamped.
    // Example: cap=10, len=8, adding "abcde" writes "ab", n=5, and len becomes 10, not 13.
    int n = vsnprintf(out + len, cap - len + 1, fmt, ap);
    va_end(ap);
    if (n > 0) len = len + static_cast<size_t>(n) > cap ? cap : len + static_cast<size_t>(n);
  }
};

// Returns milliseconds from start to now. An all-zero start means capture has not begun, and gives
// 0. A clock stepped back, giving a negative difference, also gives 0 instead of wrapping.
uint64_t elapsed_ms_since(const struct timeval &start) {
  if (start.tv_sec == 0 && start.tv_usec == 0) return 0;
  struct timeval now;
  gettimeofday(&now, nullptr);
  int64_t ms = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000;
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace

// Writes days:hours:minutes:seconds:milliseconds. Example: ms=90061001 gives sec=90061, which is 1
// day, 1 h, 1 min and 1 s, so "1:01:01:01:001".
void format_duration(char *out, size_t size, uint64_t ms) {
  uint64_t sec = ms / 1000;
  snprintf(out, size, "%u:%02u:%02u:%02u:%03u", static_cast<unsigned>(sec / 86400),
           static_cast<unsigned>((sec / 3600) % 24), static_cast<unsigned>((sec / 60) % 60),
           static_cast<unsigned>(sec % 60), static_cast<unsigned>(ms % 1000));
}

// Builds the periodic stats text from f and returns its length without the NUL. A null out or a
// size of 0 returns 0 and writes nothing.
size_t format_stats_text(char *out, size_t size, const capture_instance *inst, const stats_figures &f) {
  if (!out || size == 0) return 0;
  // The text is limited by both the buffer and STATS_TEXT_MAX, whichever is smaller.
  bounded_text t{out, size - 1 < STATS_TEXT_MAX ? size - 1 : STATS_TEXT_MAX};
  // Leaves a valid empty string even if no add writes anything.
  out[0] = '\0';
  char duration[64];
  format_duration(duration, sizeof(duration), f.elapsed_ms);
  t.add("Duration:          %s\nThroughput:        %.2f Mpps\t%.2f Gbps\nPackets:           %lu\n"
        "Filtered:          %lu\nDropped:           %lu\nBytes:             %lu\nDumpedBytes:       %lu\n"
        "DumpedFiles:       %lu\nCaptureLoops:      %lu\nSlowStorageLoops:  %lu\n",
        duration, f.mpps, f.gbps, static_cast<unsigned long>(f.packets), static_cast<unsigned long>(f.filtered),
        static_cast<unsigned long>(f.drops), static_cast<unsigned long>(f.bytes),
        static_cast<unsigned long>(f.dumped_bytes), static_cast<unsigned long>(f.dumped_files),
        static_cast<unsigned long>(f.capture_loops), static_cast<unsigned long>(f.slow_loops));
  // This line appears only when the instance has indexer threads. Its label depends on whether
  // indexing runs by indexers.
  if (inst->indexer_count)
    t.add("%s:  %lu\n", settings.indexing && settings.index_mode == INDEX_BY_INDEXERS ? "IndexerIdleLoops" : "CompressorIdleLoops",
          static_cast<unsigned long>(f.indexer_idle_loops));
  // The optional lines below appear only when their figure is nonzero, or when the feature is set.
  if (f.no_buffer_drops) t.add("NoBufferDrops:     %lu\n", static_cast<unsigned long>(f.no_buffer_drops));
  if (f.write_lost) t.add("WriteLostPackets:  %lu\n", static_cast<unsigned long>(f.write_lost));
  if (f.first_epoch) t.add("FirstDumpedEpoch:  %ld\n", static_cast<long>(f.first_epoch));
  if (f.last_epoch) t.add("LastDumpedEpoch:   %ld\n", static_cast<long>(f.last_epoch));
  // disk_limits is only tested as a flag here: the line shows bytes_on_disk once any storage has a
  // limit.
  if (f.disk_limits) t.add("BytesOnDisk:       %lu\n", static_cast<unsigned long>(f.bytes_on_disk));
  if (inst->timeline_dir) t.add("TimelinePath:      %s\n", inst->timeline_dir);
  if (settings.flow_processing)
    t.add("ExportedFlows:     %lu\nDroppedFlows:      %lu\n", static_cast<unsigned long>(f.exported_flows),
          static_cast<unsigned long>(f.dropped_flows));
  return t.len;
}

// Logs a warning only when some packets were delivered but stored in no file.
void report_unstored(const capture_instance *inst) {
  const uint64_t no_buffer = inst->no_buffer_drops.load(std::memory_order_relaxed);
  const uint64_t write_lost = lost_packet_count(inst);
  if (no_buffer || write_lost)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Not stored: %lu pkts without buffer/%lu pkts lost by failed writes",
          inst->interface_text, static_cast<unsigned long>(no_buffer), static_cast<unsigned long>(write_lost));
}

// Runs on the indexer thread that owns flow_table. The acquire load pairs with the release store
// made by print_stats. The request is cleared before flow_table is checked, so a slot without a
// table drops it. The counters stored at the end are summed by the next periodic print_stats.
void indexer_serve_stats_request(indexer_slot *slot) {
  if (!slot->stats_export_request.load(std::memory_order_acquire)) return;
  slot->stats_export_request.store(false, std::memory_order_relaxed);
  if (!slot->flow_table) return;
  capture_instance *inst = slot->instance;
  orbix_hx_export_stats(slot->flow_table, inst->device_names[0], static_cast<uint32_t>(settings.link_speed),
                        inst->interface_address, settings.probe_ip);
  orbix_hx_export_counters c{};
  orbix_hx_get_export_stats(slot->flow_table, &c);
  slot->exported_flows.store(c.exported_flows, std::memory_order_relaxed);
  slot->dropped_flows.store(c.dropped_flows, std::memory_order_relaxed);
}

// Reads counters from the instance's source: simulation, file, live pcap, or the ORBIX rings.
// Periodic calls publish a rate text; final calls log totals. Any early return leaves every
// stats_prev_* value as it was.
void print_stats(uint32_t position, bool periodic, int countdown) {
  if (position >= num_instances.load()) return;
  capture_instance *inst = instances[position];
  const bool simulated = settings.simulation_mode == 1 || settings.simulation_mode == 4;
  const char *source;
  uint64_t received = 0, drops = 0;
  if (simulated) {
    source = "SIMULATION";
    received = inst->received_packets.load(std::memory_order_relaxed);
  } else if (!inst->reader_started.load(std::memory_order_acquire)) {
    return;
  } else if (inst->reads_pcap_file || inst->replays_recorded_file) {
    /* libpcap keeps no statistics for a file: every record read is
     * received, and none can be dropped. */
    source = "pcap";
    received = inst->received_packets.load(std::memory_order_relaxed);
  } else if (inst->pcap_handle) {
    source = "pcap";
    struct pcap_stat ps;
    if (pcap_stats(inst->pcap_handle, &ps) != 0) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] pcap_stats() error [%d/%s]", inst->interface_text, -1,
            pcap_geterr(inst->pcap_handle));
      return;
    }
    // Received here excludes drops, and clamps at 0 if ps_drop exceeds ps_recv.
    received = ps.ps_recv >= ps.ps_drop ? ps.ps_recv - ps.ps_drop : 0;
    drops = ps.ps_drop;
  } else {
    source = "ORBIX";
    // Sums over every device with a ring. One failing ring abandons the whole report, not just
    // that device.
    for (uint32_t d = 0; d < inst->device_count; d++) {
      if (!inst->rings[d]) continue;
      orbix_stat st{};
      int rc = orbix_stats(inst->rings[d], &st);
      if (rc != 0) {
        TRACE(TRACE_LEVEL_WARNING, "[%s] orbix_stats error [%d]", inst->interface_text, rc);
        return;
      }
      received += st.recv;
      drops += st.drop;
    }
  }

  // In chunk mode, outside simulation, the device's received count is used; otherwise the reader's
  // own counter.
  uint64_t packets = settings.chunk_mode && !simulated ? received : inst->received_packets.load(std::memory_order_relaxed);
  // Adds a fixed 24 bytes per packet, plus 20 or 4 more in chunk mode. Example: 1000 packets with
  // 64000 received bytes, in chunk mode with hardware timestamps, gives 64000+24000+20000 =
  // 108000.
  uint64_t bytes = inst->received_bytes.load(std::memory_order_relaxed) + packets * 24;
  if (settings.chunk_mode)
    bytes += packets * (settings.hw_ts_mode != HW_TS_NONE || settings.uburst_detection ? 20 : 4);
  /* Packets the reader did not record; the label says filtered. */
  uint64_t filtered = inst->filtered_packets.load(std::memory_order_relaxed);

  stats_figures f{};
  int64_t first_epoch = 0, last_epoch = 0;
  // The usage figures are read under the read lock because the writer updates them. first_epoch
  // takes the smallest nonzero oldest epoch; last_epoch takes the largest newest epoch.
  for (uint32_t s = 0; s < inst->storage_count; s++) {
    storage_writer_state &ws = inst->writer_states[s];
    f.dumped_bytes += ws.bytes_written.load(std::memory_order_relaxed);
    f.dumped_files += ws.files_written.load(std::memory_order_relaxed);
    pthread_rwlock_rdlock(&ws.usage.lock);
    f.bytes_on_disk += ws.usage.total_bytes;
    int64_t oldest = ws.usage.oldest_epoch, newest = ws.usage.newest_epoch;
    pthread_rwlock_unlock(&ws.usage.lock);
    if (oldest && (!first_epoch || oldest < first_epoch)) first_epoch = oldest;
    if (newest > last_epoch) last_epoch = newest;
    f.disk_limits += inst->storages[s].disk_limit;
  }
  f.first_epoch = first_epoch;
  f.last_epoch = last_epoch;
  // Elapsed time stays 0 until the reader has started, so rates and averages are skipped.
  f.elapsed_ms = inst->reader_started.load(std::memory_order_acquire) ? elapsed_ms_since(inst->capture_start) : 0;

  /* Packets delivered but in no file, besides the device's drops. */
  const uint64_t no_buffer = inst->no_buffer_drops.load(std::memory_order_relaxed);
  const uint64_t write_lost = lost_packet_count(inst);
  /* Drops of the first seconds count like any others (the reader is
   * slowest then, while its memory is still being prepared, and the rings
   * count only since capture started); those seconds log no drop event. */
  {
    // A drop event is logged only after the startup countdown ends and before shutdown, and only
    // when drops or lost packets changed since the last call.
    if (countdown <= 0 && inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_none &&
        (drops != inst->stats_prev_drops.load(std::memory_order_relaxed) ||
         no_buffer + write_lost != inst->stats_prev_lost.load(std::memory_order_relaxed))) {
      char msg[256];
      int n = snprintf(msg, sizeof(msg), "%lu pkts rcvd/%lu pkts filtered/%lu pkts dropped/%lu dumped files",
                       static_cast<unsigned long>(received), static_cast<unsigned long>(filtered),
                       static_cast<unsigned long>(drops), static_cast<unsigned long>(f.dumped_files));
      // The lost-packet part is appended only if the first part fit whole.
      if (no_buffer + write_lost && n > 0 && static_cast<size_t>(n) < sizeof(msg))
        snprintf(msg + n, sizeof(msg) - static_cast<size_t>(n), "/%lu pkts without buffer/%lu pkts lost by failed writes",
                 static_cast<unsigned long>(no_buffer), static_cast<unsigned long>(write_lost));
      log_event(CAPTURE_DROP, 1, msg);
    }
    // Updated even when no event is logged, so the startup seconds set the baseline.
    inst->stats_prev_lost.store(no_buffer + write_lost, std::memory_order_relaxed);
  }

  // Rates and the published text are computed only for instances without a pcap handle, but
  // stats_prev_bytes is stored either way.
  if (periodic) {
    if (!inst->pcap_handle) {
      uint64_t prev_elapsed = inst->stats_prev_elapsed_ms.load(std::memory_order_relaxed);
      uint64_t interval = f.elapsed_ms > prev_elapsed ? f.elapsed_ms - prev_elapsed : 0;
      uint64_t prev_packets = inst->stats_prev_packets.load(std::memory_order_relaxed);
      uint64_t prev_bytes = inst->stats_prev_bytes.load(std::memory_order_relaxed);
      if (interval) {
        // Example: 5,000,000 more packets over 1000 ms give 5 Mpps. 1.25e9 more bytes over 1000 ms
        // give 1.25e9*8/1e9 = 10 Gbps. A counter that went down counts as 0.
        f.mpps = static_cast<double>(packets >= prev_packets ? packets - prev_packets : 0) * 1000 / interval / 1e6;
        f.gbps = static_cast<double>(bytes >= prev_bytes ? bytes - prev_bytes : 0) * 8 * 1000 / interval / 1e9;
      }
      f.packets = packets;
      f.filtered = filtered;
      f.drops = drops;
      f.no_buffer_drops = no_buffer;
      f.write_lost = write_lost;
      f.bytes = bytes;
      f.capture_loops = inst->receive_calls.load(std::memory_order_relaxed);
      f.slow_loops = inst->spin_loops.load(std::memory_order_relaxed);
      f.indexer_idle_loops = inst->indexer_idle_polls.load(std::memory_order_relaxed);
      for (uint32_t k = 0; k < inst->indexer_count; k++) {
        f.exported_flows += inst->indexers[k].exported_flows.load(std::memory_order_relaxed);
        f.dropped_flows += inst->indexers[k].dropped_flows.load(std::memory_order_relaxed);
      }
      // One character more than STATS_TEXT_MAX, so format_stats_text caps the text at
      // STATS_TEXT_MAX plus the NUL.
      char text[STATS_TEXT_MAX + 1];
      format_stats_text(text, sizeof(text), inst, f);
      if (inst->rings[0]) orbix_set_application_stats(inst->rings[0], text);
      /* The flow tables belong to their indexer threads: they export on request. */
      if (settings.zmq_endpoint)
        for (uint32_t k = 0; k < inst->indexer_count; k++)
          inst->indexers[k].stats_export_request.store(true, std::memory_order_release);
    }
    inst->stats_prev_bytes.store(bytes, std::memory_order_relaxed);
  } else {
    // Example: 900 received and 100 dropped gives 10.0%. With no packets at all the share is 0.
    double pct = received + drops
                     ? static_cast<double>(drops) * 100 / static_cast<double>(received + drops)
                     : 0.0;
    TRACE(TRACE_LEVEL_INFO, "[%s] [%s] Total stats: %lu pkts rcvd/%lu pkts filtered/%lu pkts dropped [%.1f%%]\n",
          inst->interface_text, source, static_cast<unsigned long>(received), static_cast<unsigned long>(filtered),
          static_cast<unsigned long>(drops), pct);
    report_unstored(inst);
    if (const uint64_t empty = inst->empty_records.load(std::memory_order_relaxed))
      TRACE(TRACE_LEVEL_WARNING, "[%s] Not stored: %lu records of 0 captured bytes (no reader of a stored file can "
            "return one)", inst->interface_text, static_cast<unsigned long>(empty));
    if (received && f.elapsed_ms) {
      char duration[64];
      format_duration(duration, sizeof(duration), f.elapsed_ms);
      TRACE(TRACE_LEVEL_INFO, "[stovik][%s] Processed %lu pkts", inst->interface_text, static_cast<unsigned long>(packets));
      TRACE(TRACE_LEVEL_INFO, "[stovik][%s] Capture Duration:           %s", inst->interface_text, duration);
      // bytes*8/(ms*1e6) is Gbit per second, and packets/(ms*1000) is Mpps. Example: 7.5e10 bytes
      // over 60000 ms is 10 Gbit.
      TRACE(TRACE_LEVEL_INFO, "[stovik][%s] Average Capture Throughput: %.2f Gbit / %.2f Mpps", inst->interface_text,
            static_cast<double>(bytes) * 8 / (static_cast<double>(f.elapsed_ms) * 1e6),
            static_cast<double>(packets) / (static_cast<double>(f.elapsed_ms) * 1000));
    }
  }
  // Periodic calls store packets, which the next rate at 194 is measured from; final calls store
  // received instead.
  inst->stats_prev_packets.store(periodic ? packets : received, std::memory_order_relaxed);
  inst->stats_prev_drops.store(drops, std::memory_order_relaxed);
  inst->stats_prev_elapsed_ms.store(f.elapsed_ms, std::memory_order_relaxed);
}
