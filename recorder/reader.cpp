/* The reader side of an instance: opening its capture, its current capture
 * buffer and the reader thread. The thread runs until the instance leaves
 * "shutdown_none", hands its last buffer over and moves the stage on. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <new>
#include <poll.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "capture_buffer.h"

namespace {

const char *link_type_name(int link) {
  const char *name = pcap_datalink_val_to_name(link);
  return name ? name : "unknown";
}

/* The link type of every ring of an instance, asked of the handle that
 * reads it: a "pcap:" device keeps that of its capture (read once, so that a
 * pipe loses nothing), every other ring delivers Ethernet frames. Also marks
 * an instance whose every device replays a recording. -1 when two devices
 * differ, which one file header cannot say. */
int ring_link_type(capture_instance *inst, bool *swapped) {
  int first = -1, first_swapped = 0, recordings = 0;
  for (uint32_t d = 0; d < inst->device_count; d++) {
    int link = DLT_EN10MB, recording = 0, other = 0;
    orbix_pcap_source(inst->rings[d], &link, &recording, &other);
    recordings += recording;
    if (d == 0) {
      first = link;
      first_swapped = other;
    } else if (link != first || ((link == DLT_NULL || link == DLT_ENC) && other != first_swapped)) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] %s (link type %s%s) differs from %s (link type %s): record them with separate "
            "recorders", inst->interface_text, inst->device_names[d], link_type_name(link),
            link == first ? ", other byte order" : "", inst->device_names[0], link_type_name(first));
      return -1;
    }
  }
  inst->replays_recorded_file = inst->device_count > 0 && recordings == static_cast<int>(inst->device_count);
  *swapped = first_swapped == 1;
  return first;
}

/* Takes the link type of an instance into the pcap global header, which all
 * instances share, and decides whether its files are indexed. 0, or
 * READER_REFUSED when another instance records another link type. */
int settle_link_type(capture_instance *inst, int link, bool swapped) {
  const uint32_t value = static_cast<uint32_t>(link);
  uint32_t first;
  memcpy(&first, settings.pcap_header + 20, sizeof(first));
  /* Instances are opened in order: the first one has set the header. */
  if (inst->id > 0 && value != first) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Link type %s differs from that of %s (%s): record them with separate recorders",
          inst->interface_text, link_type_name(link), instances[0]->interface_text,
          link_type_name(static_cast<int>(first)));
    return READER_REFUSED;
  }
  memcpy(settings.pcap_header + 20, &value, sizeof(value));
  reader_set_family_swap(inst, swapped && (link == DLT_NULL || link == DLT_ENC));
  inst->link_indexable = link == DLT_EN10MB;
  if (settings.indexing && !inst->link_indexable)
    TRACE(TRACE_LEVEL_WARNING,
          "[%s] Link type %s: files are recorded without index (indexes describe Ethernet frames only); "
          "extraction filters them packet by packet",
          inst->interface_text, link_type_name(link));
  return 0;
}

/* The hardware type of the interface a kernel ring device names (after an
 * optional "default:" or "stack:"), or -1 when it names no interface here
 * (another module, a file, a name the ring refuses anyway). */
int interface_hw_type(const char *device) {
  for (const char *prefix : {"default:", "stack:"})
    if (strncmp(device, prefix, strlen(prefix)) == 0) device += strlen(prefix);
  if (strchr(device, ':')) return -1;
  std::string name = device;
  if (name[0] == '(') name = name.substr(1, name.find(')') == std::string::npos ? 0 : name.find(')') - 1);
  else name = name.substr(0, name.find_first_of(",.@"));
  struct ifreq ifr = {};
  if (name.empty() || name.size() >= sizeof(ifr.ifr_name)) return -1;
  memcpy(ifr.ifr_name, name.c_str(), name.size());
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
  close(fd);
  return rc == 0 ? ifr.ifr_hwaddr.sa_family : -1;
}

/* The capture ring delivers every frame as Ethernet: a device of another
 * kind would be recorded under the wrong link type. A lone plain interface
 * is read through libpcap instead, which knows its link type (1); in a
 * device list or with ring options it cannot be recorded (READER_REFUSED);
 * 0 when every device is Ethernet. */
int check_device_kinds(capture_instance *inst) {
  for (uint32_t d = 0; d < inst->device_count; d++) {
    const char *dev = inst->device_names[d];
    int type = interface_hw_type(dev);
    if (type < 0 || type == ARPHRD_ETHER || type == ARPHRD_LOOPBACK) continue;
    if (inst->device_count == 1 && strpbrk(dev, ":,.@()") == nullptr) {
      TRACE(TRACE_LEVEL_INFO, "[%s] %s is no Ethernet device (hardware type %d): read through libpcap, which keeps its "
            "link type", inst->interface_text, dev, type);
      return 1;
    }
    TRACE(TRACE_LEVEL_ERROR, "[%s] %s is no Ethernet device (hardware type %d): record it alone, by its plain name",
          inst->interface_text, dev, type);
    return READER_REFUSED;
  }
  return 0;
}

/* A pipe (a FIFO, standard input) is read through a stream whose reads wait
 * for data a poll at a time, so that the recorder's stop ends a pause of its
 * writer: the stream then ends where it was read to. */
struct pipe_stream {
  int fd;
  const capture_instance *inst;
};

ssize_t pipe_read(void *cookie, char *buf, size_t size) {
  const auto *p = static_cast<const pipe_stream *>(cookie);
  while (reader_running(p->inst)) {
    struct pollfd w = {p->fd, POLLIN, 0};
    const int ready = poll(&w, 1, 200);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    const ssize_t got = read(p->fd, buf, size);
    if (got >= 0 || (errno != EINTR && errno != EAGAIN)) return got;
  }
  return 0;
}

int pipe_close(void *cookie) {
  auto *p = static_cast<pipe_stream *>(cookie);
  const int rc = close(p->fd);
  delete p;
  return rc;
}

/* A lone device that names something in the file system other than a
 * directory (a file, a FIFO, /dev/stdin; "-" is standard input) is a
 * recording to read, not an interface: asking the capture modules for it
 * only logs their failures. It is opened here, once, and the stream opened
 * is the one read: a pipe read through a second open would lose what that
 * open takes. Opening a FIFO waits for its writer. nullptr when the device
 * names no such thing. */
FILE *open_named_recording(capture_instance *inst) {
  if (inst->device_count != 1) return nullptr;
  const char *name = inst->device_names[0];
  const int fd = strcmp(name, "-") == 0 ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                        : open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  const bool readable = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  FILE *f = nullptr;
  if (readable && S_ISREG(st.st_mode)) {
    f = fdopen(fd, "rb");
  } else if (readable) {
    auto *p = new (std::nothrow) pipe_stream{fd, inst};
    f = p ? fopencookie(p, "r", cookie_io_functions_t{pipe_read, nullptr, nullptr, pipe_close}) : nullptr;
    if (p && !f) delete p;
    inst->reads_pipe = f != nullptr;
  }
  if (!f) close(fd);
  return f;
}

/* A recording read through a stdio buffer of its file system's block size
 * costs a read call per few packets; 1 MB per call instead (a pipe's read
 * returns what is there, so nothing waits for the buffer to fill). fclose
 * (in pcap_close) does not free a buffer it was given: *buffer gets it, for
 * close_pcap_handle. Takes f over, also when it fails. */
constexpr size_t FILE_READ_BUFFER = 1u << 20;

pcap_t *read_recording(FILE *f, char *err, char **buffer_out) {
  const u_int precision = settings.nanoseconds ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO;
  char *buffer = static_cast<char *>(malloc(FILE_READ_BUFFER));
  if (buffer && setvbuf(f, buffer, _IOFBF, FILE_READ_BUFFER) != 0) {
    free(buffer);
    buffer = nullptr;
  }
  pcap_t *p = pcap_fopen_offline_with_tstamp_precision(f, precision, err);
  if (!p) {
    fclose(f);
    free(buffer);
    return nullptr;
  }
  *buffer_out = buffer;
  return p;
}

/* recording: what open_named_recording opened, taken over. */
int open_pcap_fallback(capture_instance *inst, FILE *recording) {
  char err[PCAP_ERRBUF_SIZE] = "";
  const char *dev = inst->device_names[0];
  if (!recording) inst->pcap_handle = pcap_open_live(dev, settings.snaplen, 1, 1000, err);
  if (inst->pcap_handle) {
    TRACE(TRACE_LEVEL_INFO, "[%s] Started pcap packet reader thread for device %s", inst->interface_text, dev);
  } else {
    /* With --nanoseconds a file keeps its nanosecond fractions. */
    inst->pcap_handle = recording ? read_recording(recording, err, &inst->read_buffer)
                                  : pcap_open_offline_with_tstamp_precision(
                                        dev, settings.nanoseconds ? PCAP_TSTAMP_PRECISION_NANO
                                                                  : PCAP_TSTAMP_PRECISION_MICRO,
                                        err);
    if (!inst->pcap_handle) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to open device %s: %s\n", inst->interface_text, dev, err);
      return -1;
    }
    inst->reads_pcap_file = true;
    TRACE(TRACE_LEVEL_INFO, "[%s] Reading packets from a pcap file: use for testing only", inst->interface_text);
  }
  const int link = pcap_datalink(inst->pcap_handle);
  int rc = settle_link_type(inst, link, inst->reads_pcap_file && pcap_is_swapped(inst->pcap_handle) == 1);
  if (rc == 0 && settings.bpf_filter && *settings.bpf_filter) {
    auto *prog = static_cast<bpf_program *>(calloc(1, sizeof(bpf_program)));
    /* A file is filtered by the recorder record by record, so that its totals
     * count what was left out; libpcap would drop those records unseen. */
    if (prog && pcap_compile(inst->pcap_handle, prog, settings.bpf_filter, 1, 0xffffff) == 0 &&
        (inst->reads_pcap_file || pcap_setfilter(inst->pcap_handle, prog) == 0)) {
      if (!settings.userspace_bpf) settings.userspace_bpf = prog;
      else { pcap_freecode(prog); free(prog); }
      TRACE(TRACE_LEVEL_INFO, "[%s] BPF Packet capture filter set to \"%s\"", inst->interface_text, settings.bpf_filter);
    } else {
      /* Recording everything instead would pass for the filtered capture. */
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to set BPF filter %s on %s (link type %s): %s", inst->interface_text,
            settings.bpf_filter, dev, link_type_name(link), pcap_geterr(inst->pcap_handle));
      free(prog);
      rc = READER_REFUSED;
    }
  }
  if (rc != 0) close_pcap_handle(inst);
  return rc;
}

void close_capture(capture_instance *inst) {
  for (uint32_t d = 0; d < inst->device_count; d++) {
    if (inst->rings[d]) orbix_close(inst->rings[d]);
    inst->rings[d] = nullptr;
  }
  close_pcap_handle(inst);
}

/* Starts every ring not yet enabled; false (rings closed, process stopping)
 * when one refuses. */
bool enable_rings(capture_instance *inst) {
  for (uint32_t d = 0; d < inst->device_count; d++) {
    if (!inst->rings[d] || inst->rings[d]->enabled) continue;
    if (orbix_enable_ring(inst->rings[d]) != 0) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to capture traffic from the selected interface\n", inst->interface_text);
      close_capture(inst);
      termination_signal_handler(-1);
      return false;
    }
  }
  return true;
}

}  // namespace

void close_pcap_handle(capture_instance *inst) {
  if (inst->pcap_handle) pcap_close(inst->pcap_handle);
  inst->pcap_handle = nullptr;
  free(inst->read_buffer);
  inst->read_buffer = nullptr;
}

reader_ring_opener reader_test_opener = nullptr;

orbix_ring *reader_open_ring(const char *device, uint32_t caplen, uint32_t flags) {
  if (reader_test_opener && device && strncmp(device, "test:", 5) == 0) return reader_test_opener(device + 5, caplen, flags);
  return orbix_open(device, caplen, flags);
}

int reader_init(capture_instance *inst) {
  if (settings.simulation_mode == 1 || settings.simulation_mode == 4) {
    inst->rings[0] = orbix_open("none", static_cast<uint32_t>(settings.snaplen), 0);
    if (!inst->rings[0]) TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to open ORBIX for printing stats", inst->interface_text);
    else orbix_set_application_name(inst->rings[0], STOVIK_PROGRAM_NAME);
    return 0;
  }
  if (settings.default_device)
    TRACE(TRACE_LEVEL_INFO, "[%s] No capture device given (-i): recording the device \"any\" (every interface), "
          "the default", inst->interface_text);
  int rc = check_device_kinds(inst);
  if (rc == READER_REFUSED) return rc;
  FILE *recording = rc == 1 ? nullptr : open_named_recording(inst);
  rc = rc == 1 || recording ? -1 : reader_open_device(inst);
  if (rc == -1) {
    if (settings.l7_filter_conf) {
      /* libpcap has no flow table: the L7 filter would silently not apply. */
      TRACE(TRACE_LEVEL_ERROR, "[%s] The L7 filter needs a capture device with a flow table", inst->interface_text);
      if (recording) fclose(recording);
      return -1;
    }
    return open_pcap_fallback(inst, recording);
  }
  bool swapped = false;
  if (rc == 0) {
    const int link = ring_link_type(inst, &swapped);
    rc = link < 0 ? READER_REFUSED : settle_link_type(inst, link, swapped);
    if (rc != 0) close_capture(inst);
  }
  return rc == READER_REFUSED || rc == 0 ? rc : -1;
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

  if (settings.simulation_mode == 1 || settings.simulation_mode == 4) {
    simulation_loop(inst);
  } else if (inst->pcap_handle) {
    pcap_capture_loop(inst);
  } else if (inst->rings[0] && enable_rings(inst)) {
    if (settings.chunk_mode && inst->device_count == 1 && inst->rings[0]->ops.recv_chunk) chunk_capture_loop(inst);
    else if (inst->device_count == 1) packet_capture_loop(inst);
    else burst_capture_loop(inst);
  } else if (!inst->rings[0]) {
    termination_signal_handler(-1);
  }
  for (uint32_t d = 0; d < MAX_DEVICES_PER_INSTANCE; d++) inst->rings[d] = nullptr;

  TRACE(TRACE_LEVEL_INFO, "[%s] Packet capture thread terminated", itf);
  set_shutdown_stage(inst, reader_terminated);
  if (inst->indexer_count == 0) set_shutdown_stage(inst, idx_compr_terminated);
  return nullptr;
}
