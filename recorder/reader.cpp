/* The reader side of an instance: opening its capture, its current capture
 * buffer and the reader thread. The thread runs until the instance leaves
 * "shutdown_none", hands its last buffer over and moves the stage on. */
#include <cerrno>
#include <cstring>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "recorder.h"

namespace {

void sleep_usec(long usec) {
  struct timespec ts = {usec / 1000000, (usec % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

bool running(capture_instance *inst) {
  return inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_none;
}

int open_pcap_fallback(capture_instance *inst) {
  char err[PCAP_ERRBUF_SIZE] = "";
  const char *dev = inst->device_names[0];
  inst->pcap_handle = pcap_open_live(dev, settings.snaplen, 1, 1000, err);
  if (inst->pcap_handle) {
    TRACE(TRACE_LEVEL_INFO, "[%s] Started pcap packet reader thread for device %s", inst->interface_text, dev);
  } else {
    inst->pcap_handle = pcap_open_offline(dev, err);
    if (!inst->pcap_handle) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to open device %s: %s\n", inst->interface_text, dev, err);
      return -1;
    }
    inst->reads_pcap_file = true;
    TRACE(TRACE_LEVEL_INFO, "[%s] Reading packets from a pcap file: use for testing only", inst->interface_text);
  }
  uint32_t link = static_cast<uint32_t>(pcap_datalink(inst->pcap_handle));
  memcpy(settings.pcap_header + 20, &link, sizeof(link));
  if (settings.bpf_filter && *settings.bpf_filter) {
    auto *prog = static_cast<bpf_program *>(calloc(1, sizeof(bpf_program)));
    if (prog && pcap_compile(inst->pcap_handle, prog, settings.bpf_filter, 1, 0xffffff) == 0 &&
        pcap_setfilter(inst->pcap_handle, prog) == 0) {
      if (!settings.userspace_bpf) settings.userspace_bpf = prog;
      else { pcap_freecode(prog); free(prog); }
      TRACE(TRACE_LEVEL_INFO, "[%s] BPF Packet capture filter set to \"%s\"", inst->interface_text, settings.bpf_filter);
    } else {
      free(prog);
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to set BPF filter %s: ignored", inst->interface_text, settings.bpf_filter);
    }
  }
  return 0;
}

/* The capture loop proper comes with the packet path; until then the reader
 * takes packets and counts them, and ends when its input ends.
 * Returns 0 when stopped by the stage, 1 at the end of a file input, -1 on
 * a capture error. */
int capture_until_stopped(capture_instance *inst) {
  if (settings.simulation_mode == 1 || settings.simulation_mode == 4 ||
      (settings.simulation_mode && !inst->pcap_handle && !inst->rings[0])) {
    while (running(inst)) sleep_usec(1000);
    return 0;
  }
  if (inst->pcap_handle) {
    while (running(inst)) {
      struct pcap_pkthdr *hdr;
      const u_char *data;
      int rc = pcap_next_ex(inst->pcap_handle, &hdr, &data);
      if (rc == 1) {
        inst->received_packets.fetch_add(1, std::memory_order_relaxed);
        inst->received_bytes.fetch_add(hdr->len, std::memory_order_relaxed);
      } else if (rc == PCAP_ERROR_BREAK) {
        return inst->reads_pcap_file ? 1 : 0;
      } else if (rc < 0) {
        TRACE(TRACE_LEVEL_WARNING, "[%s] pcap error: %s", inst->interface_text, pcap_geterr(inst->pcap_handle));
        return -1;
      }
    }
    return 0;
  }
  for (uint32_t d = 0; d < inst->device_count; d++) {
    if (!inst->rings[d]->enabled && orbix_enable_ring(inst->rings[d]) != 0) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to capture traffic from the selected interface\n", inst->interface_text);
      return -1;
    }
  }
  uint32_t d = 0;
  while (running(inst)) {
    u_char *pkt = nullptr;
    orbix_pkthdr hdr;
    int rc = orbix_recv(inst->rings[d], &pkt, 0, &hdr, 0);
    inst->receive_calls.fetch_add(1, std::memory_order_relaxed);
    if (rc > 0) {
      inst->received_packets.fetch_add(1, std::memory_order_relaxed);
      inst->received_bytes.fetch_add(hdr.len, std::memory_order_relaxed);
    } else if (rc == ORBIX_ERR_ARG) {
      return 1; /* the ring's input has ended (a file read through a module) */
    } else if (rc < 0 && rc != ORBIX_ERR_NOT_ENABLED) {
      return -1;
    } else {
      if (settings.passive_wait && inst->device_count == 1) orbix_poll(inst->rings[0], settings.poll_duration);
      else sleep_usec(1);
    }
    d = (d + 1) % inst->device_count;
  }
  return 0;
}

void close_capture(capture_instance *inst) {
  for (uint32_t d = 0; d < inst->device_count; d++) {
    if (inst->rings[d]) orbix_close(inst->rings[d]);
    inst->rings[d] = nullptr;
  }
  if (inst->pcap_handle) pcap_close(inst->pcap_handle);
  inst->pcap_handle = nullptr;
}

/* Hands the current buffer over when it holds packets: next file id, next
 * indexer and storage in turn, then the ready word. */
void hand_over_last_buffer(capture_instance *inst) {
  capture_buffer *b = inst->current_buffer;
  if (!b || b->dump_len <= PCAP_HEADER_LEN) return;
  b->file_id = inst->next_file_id++;
  b->indexer_id = inst->next_indexer;
  b->storage_id = inst->next_storage;
  if (inst->indexer_count && ++inst->next_indexer >= inst->indexer_count) inst->next_indexer = 0;
  if (inst->storage_count && ++inst->next_storage >= inst->storage_count) inst->next_storage = 0;
  b->state.store(BUFFER_READY, std::memory_order_release);
}

}  // namespace

int reader_init(capture_instance *inst) {
  if (settings.simulation_mode == 1 || settings.simulation_mode == 4) {
    inst->rings[0] = orbix_open("none", static_cast<uint32_t>(settings.snaplen), 0);
    if (!inst->rings[0]) TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to open ORBIX for printing stats", inst->interface_text);
    else orbix_set_application_name(inst->rings[0], STOVIK_PROGRAM_NAME);
    return 0;
  }
  int rc = reader_open_device(inst);
  if (rc == -1) {
    if (settings.l7_filter_conf) {
      /* libpcap has no flow table: the L7 filter would silently not apply. */
      TRACE(TRACE_LEVEL_ERROR, "[%s] The L7 filter needs a capture device with a flow table", inst->interface_text);
      return -1;
    }
    return open_pcap_fallback(inst);
  }
  return rc < 0 ? -1 : 0;
}

void start_buffer(capture_instance *inst) {
  capture_buffer *b = &inst->buffers[inst->current_buffer_index];
  inst->current_buffer = b;
  memcpy(b->data, settings.pcap_header, PCAP_HEADER_LEN);
  if (settings.profiling) clock_gettime(CLOCK_MONOTONIC, &b->profiling_start);
  __atomic_store_n(&b->dump_len, PCAP_HEADER_LEN, __ATOMIC_RELEASE);
}

void *reader_thread(void *arg) {
  auto *inst = static_cast<capture_instance *>(arg);
  const char *itf = inst->interface_text;
  inst->sample_countdown = settings.sample_rate;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), settings.reader_priority) != 0)
    TRACE(TRACE_LEVEL_ERROR, "Unable to set priority(%s)", strerror(errno));
  wait_for_time_pulse(&inst->shutdown_stage);

  gettimeofday(&inst->capture_start, nullptr);
  inst->reader_started.store(1, std::memory_order_release);
  log_event(STOVIK_START, 2, "stovik started");
  if (settings.simulation_mode) TRACE(TRACE_LEVEL_WARNING, "[%s] Running in simulation mode", itf);

  int end = capture_until_stopped(inst);
  hand_over_last_buffer(inst);
  close_capture(inst);

  /* A reader that ends on its own (end of a file input, a capture error)
   * stops the whole recorder rather than leaving it half-alive. */
  if (running(inst)) termination_signal_handler(end < 0 ? -1 : 0);

  TRACE(TRACE_LEVEL_INFO, "[%s] Packet capture thread terminated", itf);
  set_shutdown_stage(inst, reader_terminated);
  if (inst->indexer_count == 0) set_shutdown_stage(inst, idx_compr_terminated);
  return nullptr;
}
