/* The five capture loops of the reader thread. Each receives until the
 * instance leaves "shutdown_none", feeds packets to process_packet (or
 * segments to process_segment), runs the cut rules when nothing arrives,
 * and on the way out hands over the last buffer and closes its capture.
 *
 * The loops call the ring's receive slots directly: a ring whose module
 * offers no receive slot ends the loop as a capture error. A receive that
 * returns a negative code other than "not enabled" means the device's input
 * has ended (a file read through a module) or failed. */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pcap/pcap.h>
#include <sys/mman.h>

#include "capture_buffer.h"
#include "file_records.h"
#include "orbix_ext.h"

namespace {

uint32_t clock_second() {
  int64_t now = settings.process_clock_sec.load(std::memory_order_acquire);
  return now > 0 ? static_cast<uint32_t>(now) : 0;
}

/* Cut rules while nothing arrives: the clock runs 5 s behind so that
 * packets still in flight in the capture path land in the file they belong
 * to. */
void idle_cut(capture_instance *inst) {
  uint32_t now = clock_second();
  hand_over_buffer(inst, now >= 5 ? now - 5 : 0, 0);
}

void idle_wait(capture_instance *inst, bool burst) {
  if (!settings.passive_wait) return;
  /* Recordings idle only where pipes wait for their writers. */
  if (burst) recorder_sleep_usec(inst->replays_recorded_file ? 1000 : 1);
  else orbix_poll(inst->rings[0], settings.poll_duration);
}

/* Packets taken so far that were not filtered out (*kept), and how many of
 * them are recorded: all but records of 0 captured bytes and packets that
 * found no buffer, which the totals count as not stored. */
unsigned long long packets_stored(const capture_instance *inst, unsigned long long *kept) {
  *kept = inst->received_packets.load(std::memory_order_relaxed) - inst->filtered_packets.load(std::memory_order_relaxed);
  const unsigned long long unstored =
      inst->empty_records.load(std::memory_order_relaxed) + inst->no_buffer_drops.load(std::memory_order_relaxed);
  return *kept > unstored ? *kept - unstored : 0;
}

/* "those are recorded", or what of them is, where not all. */
const char *recorded_of(unsigned long long stored, unsigned long long kept, char *out, size_t size) {
  if (stored == kept) snprintf(out, size, "those are recorded");
  else snprintf(out, size, "%llu of them are recorded (the others are counted as not stored)", stored);
  return out;
}

/* A capture that failed: how many packets came, and how many of them are
 * recorded. */
void say_capture_failure(capture_instance *inst, int rc) {
  unsigned long long kept;
  const unsigned long long stored = packets_stored(inst, &kept);
  char recorded[96];
  TRACE(TRACE_LEVEL_ERROR, "[%s] [reader] Capture ended with error %d after %llu packets; %s", inst->interface_text,
        rc, kept, recorded_of(stored, kept, recorded, sizeof(recorded)));
}

/* The device's input is over: the whole recorder stops, with a failure
 * status when the capture failed rather than ended. */
void input_ended(capture_instance *inst, int rc, bool failure) {
  if (failure) {
    say_capture_failure(inst, rc);
  } else {
    TRACE(TRACE_LEVEL_INFO, "[%s] [reader] End of capture input", inst->interface_text);
  }
  termination_signal_handler(failure ? -1 : 0);
}

int ring_recv(orbix_ring *r, u_char **pkt, orbix_pkthdr *h) {
  if (!r || !r->ops.recv) return ORBIX_ERR_NOT_OFFERED;
  return r->ops.recv(r, pkt, 0, h, 0);
}

/* 1:N sampling by the reader (--sample-rate N > 1), for the devices whose
 * module does not sample: the countdown starts at N, each packet decrements
 * it while it is at least 2 and is left out; the packet that finds it below
 * 2 is kept and resets it to N. */
inline bool sampled_out(capture_instance *inst, uint32_t device) {
  if (!(inst->sampled_here & (1u << device))) return false;
  if (inst->sample_countdown >= 2) {
    inst->sample_countdown--;
    return true;
  }
  inst->sample_countdown = settings.sample_rate;
  return false;
}

/* A record of 0 captured bytes is received but not stored: no reader of a
 * stored file can hand one out. Counted, and said (the first five, then
 * every millionth; the total at the end). */
void drop_empty_record(capture_instance *inst, const orbix_pkthdr *h) {
  inst->received_packets.fetch_add(1, std::memory_order_relaxed);
  inst->received_bytes.fetch_add(h->len, std::memory_order_relaxed);
  const uint64_t n = inst->empty_records.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 5 || n % 1000000 == 0)
    TRACE(TRACE_LEVEL_WARNING, "[%s] [reader] Packet %llu (time %llu.%06llu, %u bytes on the wire) holds 0 captured "
          "bytes: not stored, as no reader of a stored file can return it (%llu such so far)",
          inst->interface_text, static_cast<unsigned long long>(inst->received_packets.load(std::memory_order_relaxed)),
          static_cast<unsigned long long>(h->ts.tv_sec), static_cast<unsigned long long>(h->ts.tv_usec), h->len,
          static_cast<unsigned long long>(n));
}

/* Every per-packet option of a received packet, whatever the input (a
 * ring, a recording, a libpcap device): sampling where the module does not
 * sample, trailers, ring filter and flow table, then process_packet
 * (filters, header stripping, slicing). */
void packet_tail(capture_instance *inst, uint32_t device, u_char *pkt, orbix_pkthdr *h) {
  if (inst->sampled_here && sampled_out(inst, device)) return;
  if (h->caplen == 0) {
    drop_empty_record(inst, h);
    return;
  }
  reader_extension ext = {0, 0};
  uint8_t slicing = settings.packet_slicing;
  switch (settings.hw_ts_mode) {
    case HW_TS_IXIA:
      orbix_apply_ixia_ts(pkt, h);
      break;
    case HW_TS_METAWATCH: {
      /* The trailer stays in the recorded packet; the captured length never
       * grows past what the ring delivered. */
      const uint32_t delivered = h->caplen;
      if (orbix_apply_metawatch_ts(pkt, h) == 0) {
        h->len += 16;
        h->caplen = h->len < delivered ? h->len : delivered;
        ext.device_id = h->extended_hdr.metawatch_device_id;
        ext.port_id = h->extended_hdr.metawatch_port_id;
      }
      break;
    }
    case HW_TS_ARISTA:
      if (orbix_apply_arista_ts(pkt, h) == 1 || h->extended_hdr.timestamp_ns == 0) return;
      break;
    default:
      break;
  }

  reader_pkthdr ph = {0, 0, h->caplen, h->len, 0};
  if (!settings.time_pulse) {
    const uint64_t ns = h->extended_hdr.timestamp_ns;
    if (!settings.nanoseconds) {
      ph.seconds = h->ts.tv_sec;
      ph.fraction = h->ts.tv_usec;
    } else if (ns) {
      ph.seconds = ns / 1000000000ULL;
      ph.fraction = ns % 1000000000ULL;
    } else {
      ph.seconds = h->ts.tv_sec;
      ph.fraction = h->ts.tv_usec * 1000;
    }
  }

  orbix_ring *first = inst->rings[0];
  if (first && first->userspace_bpf_set && first->userspace_bpf.bf_insns &&
      bpf_filter(first->userspace_bpf.bf_insns, pkt, h->len, h->caplen) == 0) {
    inst->filtered_packets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (orbix_hx_table *table = first ? first->flow_table : inst->flow_table) {
    const orbix_hx_ext_info hx_ext = {0, ext.device_id, ext.port_id};
    uint8_t verdict = orbix_hx_process(table, pkt, h, &hx_ext);
    if (verdict == ORBIX_HX_ACTION_DISCARD) {
      inst->filtered_packets.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (verdict == ORBIX_HX_ACTION_SLICE) slicing = 4;
  }

  /* Stripping needs bytes beyond the stripped ones in the capture too. The
   * packet goes on as captured: the filters see it whole, then it is cut
   * (and the snap length applied to what is left). */
  const uint32_t strip = settings.strip_header_bytes;
  if (strip > 0 && strip < ph.len && strip < ph.caplen) {
    ph.strip = strip;
  } else {
    const uint32_t snap = static_cast<uint32_t>(settings.snaplen);
    if (ph.caplen > snap) ph.caplen = snap;
  }
  process_packet(inst, device, &ph, pkt, slicing, ext);
}

/* Frames still in the device's rings once capture stops are taken out and
 * counted as dropped for want of a buffer, so that every frame the device
 * delivered is in a file or in a counter. Traffic that goes on after the
 * stop is not waited for beyond a few seconds. */
void drain_rings(capture_instance *inst) {
  if (inst->reads_pcap_file) return;
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  uint64_t drained = 0;
  for (uint32_t d = 0; d < inst->device_count; d++) {
    orbix_ring *r = inst->rings[d];
    if (!r || !r->ops.recv) continue;
    /* A recording in a device list was read up to the stop. */
    int recording = 0;
    if (orbix_pcap_source(r, nullptr, &recording, nullptr) == 0 && recording) continue;
    for (uint64_t n = 0;; n++) {
      u_char *pkt = nullptr;
      orbix_pkthdr h;
      if (r->ops.recv(r, &pkt, 0, &h, 0) <= 0 || !pkt) break;
      drained++;
      if ((n & 4095) == 4095) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= 3) break;
      }
    }
  }
  if (!drained) return;
  inst->no_buffer_drops.fetch_add(drained, std::memory_order_relaxed);
  TRACE(TRACE_LEVEL_WARNING, "[%s] [reader] %llu packets still in the device ring at stop: dropped",
        inst->interface_text, static_cast<unsigned long long>(drained));
}

/* Exit of the packet, burst and chunk loops. */
void leave_ring_loop(capture_instance *inst, bool packets) {
  if (packets) drain_rings(inst);
  hand_over_last_buffer(inst);
  for (uint32_t d = 0; d < inst->device_count; d++)
    if (inst->rings[d]) orbix_sync_indexes_with_kernel(inst->rings[d]);
  stats_signal_handler(0);
  /* Recordings read back have no device to settle. */
  if (!inst->replays_recorded_file) recorder_sleep_usec(1000000);
  for (uint32_t d = 0; d < inst->device_count; d++) {
    if (inst->rings[d]) orbix_close(inst->rings[d]);
    inst->rings[d] = nullptr;
  }
}

/* At a stop, a recording of a device list hands out what it holds whole
 * and stops there (a pipe: what it had delivered by then; a file: nothing
 * more): every record a writer delivered is recorded, nothing is waited
 * for. Members whose input ended (bit in ENDED) are not read again. */
void keep_what_recordings_hold(capture_instance *inst, uint32_t ended) {
  for (uint32_t d = 0; d < inst->device_count; d++) {
    orbix_ring *r = inst->rings[d];
    int recording = 0;
    if ((ended & (1u << d)) || !r || orbix_pcap_source(r, nullptr, &recording, nullptr) != 0 || !recording) continue;
    orbix_breakloop(r);
    u_char *pkt = nullptr;
    orbix_pkthdr h;
    while (ring_recv(r, &pkt, &h) > 0 && pkt) packet_tail(inst, d, pkt, &h);
  }
}

}  // namespace

int packet_capture_loop(capture_instance *inst) {
  TRACE(TRACE_LEVEL_INFO, "[%s] [reader] Packet capture started (packet mode)", inst->interface_text);
  orbix_ring *ring = inst->rings[0];
  while (reader_running(inst)) {
    u_char *pkt = nullptr;
    orbix_pkthdr h;
    int rc = ring_recv(ring, &pkt, &h);
    inst->receive_calls.fetch_add(1, std::memory_order_relaxed);
    if (rc > 0 && pkt) {
      packet_tail(inst, 0, pkt, &h);
    } else if (rc >= 0 || rc == ORBIX_ERR_NOT_ENABLED) {
      idle_cut(inst);
      idle_wait(inst, false);
    } else {
      input_ended(inst, rc, rc != ORBIX_ERR_ARG);
      break;
    }
  }
  leave_ring_loop(inst, true);
  return 0;
}

int burst_capture_loop(capture_instance *inst) {
  TRACE(TRACE_LEVEL_INFO, "[%s] [reader] Packet capture started (packet burst mode)", inst->interface_text);
  const uint32_t n = inst->device_count;
  uint32_t last = n - 1; /* the first pass starts at device 0 */
  uint32_t ended = 0;    /* bit per device whose input is over */
  const uint32_t all = n >= 32 ? ~0u : (1u << n) - 1;
  int failure = 0;
  while (reader_running(inst)) {
    bool delivered = false;
    for (uint32_t k = 1; k <= n && !delivered; k++) {
      const uint32_t d = (last + k) % n;
      if (ended & (1u << d)) continue;
      u_char *pkt = nullptr;
      orbix_pkthdr h;
      int rc = ring_recv(inst->rings[d], &pkt, &h);
      if (rc > 0 && pkt) {
        delivered = true;
        last = d;
        inst->receive_calls.fetch_add(1, std::memory_order_relaxed);
        packet_tail(inst, d, pkt, &h);
      } else if (rc < 0 && rc != ORBIX_ERR_NOT_ENABLED) {
        /* The end of a member's input (at a record's end) ends that member
         * alone; anything else ends the capture, as a failure. */
        ended |= 1u << d;
        if (rc != ORBIX_ERR_ARG) {
          failure = rc;
          break;
        }
      }
    }
    if (failure) break;
    if (ended == all) {
      input_ended(inst, ORBIX_ERR_ARG, false);
      break;
    }
    if (!delivered) {
      inst->receive_calls.fetch_add(1, std::memory_order_relaxed);
      idle_cut(inst);
      idle_wait(inst, true);
    }
  }
  /* The failure is said once the other members' records are in, with the
   * count of what is recorded. */
  if (failure) termination_signal_handler(-1);
  keep_what_recordings_hold(inst, ended);
  if (failure) say_capture_failure(inst, failure);
  leave_ring_loop(inst, true);
  return 0;
}

int chunk_capture_loop(capture_instance *inst) {
  const char *itf = inst->interface_text;
  TRACE(TRACE_LEVEL_INFO, "[%s] [reader] Packet capture started (chunk mode)", itf);
  orbix_ring *ring = inst->rings[0];
  bool first = true;
  uint32_t last_check = 0;
  while (reader_running(inst)) {
    void *chunk = nullptr;
    reader_chunk_info info = {0, 0};
    int rc = ring->ops.recv_chunk ? ring->ops.recv_chunk(ring, &chunk, &info, 1) : ORBIX_ERR_NOT_OFFERED;
    inst->receive_calls.fetch_add(1, std::memory_order_relaxed);
    if (rc < 0 && rc != ORBIX_ERR_NOT_ENABLED) {
      input_ended(inst, rc, rc != ORBIX_ERR_ARG);
      break;
    }
    if (rc <= 0 || !chunk || info.length == 0) {
      idle_cut(inst);
      idle_wait(inst, false);
      continue;
    }
    const auto *segment = static_cast<const uint8_t *>(chunk);
    if (first) {
      first = false;
      uint32_t magic;
      if (settings.hw_ts_mode != HW_TS_NONE || info.ts_format == 1) {
        settings.nanoseconds = true;
        magic = 0xa1b23c4du;
        TRACE(TRACE_LEVEL_INFO, "[%s] Using high-precision pcap timestamps (nsec)", itf);
      } else if (info.ts_format == 0) {
        settings.nanoseconds = false;
        magic = 0xa1b2c3d4u;
        TRACE(TRACE_LEVEL_DEBUG, "[%s] Using standard pcap timestamps (usec)", itf);
      } else {
        TRACE(TRACE_LEVEL_ERROR, "[%s] [reader] Invalid timestamp mode set. Please set ntservice.ini as:", itf);
        TRACE(TRACE_LEVEL_ERROR, "[System]");
        TRACE(TRACE_LEVEL_ERROR, "TimestampFormat = PCAP");
        TRACE(TRACE_LEVEL_ERROR, "or for high precision timestamps");
        TRACE(TRACE_LEVEL_ERROR, "TimestampFormat = PCAP_NS");
        TRACE(TRACE_LEVEL_ERROR, "[Adapter0]");
        TRACE(TRACE_LEVEL_ERROR, "PacketDescriptor = PCAP");
        termination_signal_handler(-1);
        break;
      }
      memcpy(settings.pcap_header, &magic, sizeof(magic));
      if (inst->current_buffer) memcpy(inst->current_buffer->data, &magic, sizeof(magic));
    }
    const uint32_t now = clock_second();
    if (now - last_check > 10 && info.length >= 4) {
      uint32_t adapter;
      memcpy(&adapter, segment, sizeof(adapter));
      if (adapter + 1 < now || adapter > now + 1)
        TRACE(TRACE_LEVEL_WARNING, "[%s] [reader] Detected high time shift between adapter (%u) and system (%u)", itf,
              adapter, now);
      last_check = now;
    }
    process_segment(inst, segment, info.length);
  }
  leave_ring_loop(inst, false);
  return 0;
}

int pcap_capture_loop(capture_instance *inst) {
  TRACE(TRACE_LEVEL_INFO, "[%s] [reader] Packet capture started (PCAP mode)", inst->interface_text);
  pcap_t *handle = inst->pcap_handle;
  /* A file opened with nanosecond precision has nanosecond fractions; the
   * header then carries them as the capture library's modules do. */
  const bool nano_source = pcap_get_tstamp_precision(handle) == PCAP_TSTAMP_PRECISION_NANO;
  /* Only trailers and the flow table read or write the rest of the header:
   * zeroed once, or per packet where they may have written it. */
  orbix_pkthdr h;
  memset(&h, 0, sizeof(h));
  const bool rewritten = settings.hw_ts_mode != HW_TS_NONE || inst->flow_table;
  file_records records;
  if (inst->reads_pcap_file && !inst->reads_pipe) file_records_start(&records, handle);
  else records.handle = handle;
  while (reader_running(inst)) {
    struct pcap_pkthdr *ph = nullptr;
    const u_char *data = nullptr;
    int rc = file_records_next(&records, &ph, &data);
    if (rc == 1) {
      reader_count(inst->receive_calls, 1);
      if (rewritten) memset(&h, 0, sizeof(h));
      const uint64_t sec = static_cast<uint64_t>(ph->ts.tv_sec), frac = static_cast<uint64_t>(ph->ts.tv_usec);
      h.ts.tv_sec = sec;
      h.ts.tv_usec = nano_source ? frac / 1000 : frac;
      if (nano_source) h.extended_hdr.timestamp_ns = sec * 1000000000ULL + frac;
      h.caplen = ph->caplen;
      h.len = ph->len;
      /* The trailer functions only read the bytes. */
      packet_tail(inst, 0, const_cast<u_char *>(data), &h);
    } else if (rc == 0) {
      inst->receive_calls.fetch_add(1, std::memory_order_relaxed);
      idle_cut(inst);
    } else {
      /* A break is the recorder stopping (or the end of a file); so is a
       * pipe's stream that the stop ended inside a record (a file's end
       * inside one is damage, stop or not). */
      if (inst->reads_pipe && !reader_running(inst)) rc = PCAP_ERROR_BREAK;
      if (!inst->reads_pcap_file && rc != PCAP_ERROR_BREAK) {
        TRACE(TRACE_LEVEL_WARNING, "[%s] pcap returned an error(rc=%d)", inst->interface_text, rc);
      } else if (rc != PCAP_ERROR_BREAK) {
        /* libpcap's text says what it met ("truncated dump file; ...",
         * "invalid packet capture length ..."). */
        FILE *f = pcap_file(handle);
        unsigned long long kept;
        const unsigned long long stored = packets_stored(inst, &kept);
        char recorded[128];
        if (stored == kept) snprintf(recorded, sizeof(recorded), "the %llu packets before it are recorded", kept);
        else
          snprintf(recorded, sizeof(recorded), "%llu of the %llu packets before it are recorded (the others are "
                   "counted as not stored)", stored, kept);
        TRACE(TRACE_LEVEL_ERROR, "[%s] %s (%s): %s", inst->interface_text,
              f && ferror(f)  ? "Reading the input failed"
              : f && feof(f) ? "The input file ended inside a record"
                             : "The input holds a record that cannot be read",
              pcap_geterr(handle), recorded);
      }
      termination_signal_handler(inst->reads_pcap_file && rc == PCAP_ERROR_BREAK ? 0 : -1);
      break;
    }
  }
  hand_over_last_buffer(inst);
  stats_signal_handler(0);
  file_records_end(&records);
  close_pcap_handle(inst);
  return 0;
}

int simulation_loop(capture_instance *inst) {
  const uint32_t snap = static_cast<uint32_t>(settings.snaplen);
  const uint64_t record = PCAP_RECORD_HEADER_LEN + static_cast<uint64_t>(snap);
  void *mem = mmap(nullptr, SEGMENT_MAX, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Memory allocation failure", inst->interface_text);
    termination_signal_handler(-1);
    return -1;
  }
  auto *block = static_cast<uint8_t *>(mem);
  const uint64_t count = record <= SEGMENT_MAX ? SEGMENT_MAX / record : 0;

  uint8_t value = static_cast<uint8_t>(inst->capture_start.tv_sec & 0xff);
  for (uint64_t i = 0; i < count; i++) {
    uint8_t *rec = block + i * record;
    const uint32_t hdr[4] = {0, 0, snap, snap};
    memcpy(rec, hdr, sizeof(hdr));
    uint8_t *p = rec + PCAP_RECORD_HEADER_LEN;
    uint8_t head[42] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x08, 0x00};
    uint8_t *ip = head + 14;
    const uint16_t ip_len = static_cast<uint16_t>(snap - 14);
    const uint32_t src = (10u << 24) + static_cast<uint32_t>(i % 10000);
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(ip_len >> 8);
    ip[3] = static_cast<uint8_t>(ip_len);
    ip[4] = 0x07;
    ip[5] = 0xdc;
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = static_cast<uint8_t>(src >> 24);
    ip[13] = static_cast<uint8_t>(src >> 16);
    ip[14] = static_cast<uint8_t>(src >> 8);
    ip[15] = static_cast<uint8_t>(src);
    ip[16] = 192;
    ip[17] = 168;
    ip[18] = 0;
    ip[19] = 1;
    uint8_t *udp = ip + 20;
    const uint16_t udp_len = static_cast<uint16_t>(snap - 34);
    udp[0] = 2012 >> 8;
    udp[1] = 2012 & 0xff;
    udp[2] = 3000 >> 8;
    udp[3] = 3000 & 0xff;
    udp[4] = static_cast<uint8_t>(udp_len >> 8);
    udp[5] = static_cast<uint8_t>(udp_len);
    memcpy(p, head, snap < sizeof(head) ? snap : sizeof(head));
    for (uint32_t k = sizeof(head); k < snap; k++) p[k] = value++;
  }

  const uint32_t used = static_cast<uint32_t>(count * record);
  while (reader_running(inst)) {
    if (used) {
      process_segment(inst, block, used);
      inst->received_packets.fetch_add(count, std::memory_order_relaxed);
    } else {
      idle_cut(inst);
      recorder_sleep_usec(1000);
    }
  }
  hand_over_last_buffer(inst);
  stats_signal_handler(0);
  munmap(mem, SEGMENT_MAX);
  if (inst->rings[0]) orbix_close(inst->rings[0]);
  inst->rings[0] = nullptr;
  return 0;
}
