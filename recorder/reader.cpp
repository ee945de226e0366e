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
#include <sys/fsuid.h>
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
 * for data a poll at a time, so that a stop ends a pause of its writer (the
 * stream then ends where it was read to), also while the start waits for
 * the capture's header. During a pause of the capture the reader serves a
 * cut request (SIGUSR1) here, as it does whenever a receive returns nothing:
 * the records of the file being filled are on disk before the writer goes
 * on. */
struct pipe_stream {
  int fd;
  capture_instance *inst;
};

ssize_t pipe_read(void *cookie, char *buf, size_t size) {
  auto *p = static_cast<pipe_stream *>(cookie);
  capture_instance *inst = p->inst;
  while (!stop_requested()) {
    struct pollfd w = {p->fd, POLLIN, 0};
    const int ready = poll(&w, 1, 200);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) {
      /* Only the reader thread, which owns the current buffer, cuts. */
      if (inst->reader_started.load(std::memory_order_acquire) && inst->current_buffer &&
          inst->cut_request.load(std::memory_order_acquire))
        hand_over_buffer(inst, 0, 0);
      continue;
    }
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

/* Names of standard input as a device. */
bool names_stdin(const char *path) {
  for (const char *name : {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"})
    if (strcmp(path, name) == 0) return true;
  return false;
}

/* The descriptor a path names by number ("/dev/stdin", "/dev/fd/N",
 * "/proc/self/fd/N"), or -1. Opening such a name opens the file again, which
 * a socket refuses (ENXIO) and which, for a descriptor the caller did not
 * pass, reaches whatever the recorder itself holds under that number. */
int named_descriptor(const char *path) {
  if (strcmp(path, "/dev/stdin") == 0) return STDIN_FILENO;
  const char *digits = nullptr;
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"})
    if (strncmp(path, prefix, strlen(prefix)) == 0) digits = path + strlen(prefix);
  if (!digits || *digits < '0' || *digits > '9' || strlen(digits) > 9) return -1;
  char *end = nullptr;
  const long n = strtol(digits, &end, 10);
  return *end ? -1 : static_cast<int>(n);
}

/* The descriptors open when the recorder started (the first NOTED_FDS):
 * only those are the caller's to name as the input. */
constexpr int NOTED_FDS = 1024;
uint64_t inherited_fds[NOTED_FDS / 64];
bool inherited_noted = false;

bool descriptor_inherited(int fd) {
  if (!inherited_noted || fd >= NOTED_FDS) return fcntl(fd, F_GETFD) != -1;
  return (inherited_fds[fd / 64] >> (fd % 64)) & 1;
}

/* An input opened before the recorder became a daemon (or its failure),
 * taken by the reader's open of the same device instead of a second open. */
struct held_input {
  const char *device;
  const char *path;
  int fd;
  int err;
  bool refused;
  bool taken;
  struct stat st;
};
held_input held_inputs[MAX_INSTANCES * MAX_DEVICES_PER_INSTANCE];
uint32_t held_count = 0;
bool holding = false; /* each device its own open, also for a path named twice */

held_input *held_for_device(const char *device) {
  if (holding) return nullptr;
  for (uint32_t i = 0; i < held_count; i++)
    if (!held_inputs[i].taken && strcmp(held_inputs[i].device, device) == 0) return &held_inputs[i];
  return nullptr;
}

held_input *held_for_path(const char *path) {
  if (holding) return nullptr;
  for (uint32_t i = 0; i < held_count; i++)
    if (!held_inputs[i].taken && strcmp(held_inputs[i].path, path) == 0) return &held_inputs[i];
  return nullptr;
}

/* The path of the recording a "pcap:" device names, or nullptr when it names
 * none: NAME is a recording when it names standard input, is in the file
 * system or holds a '/' (the capture library's own rule; otherwise a live
 * interface). */
const char *pcap_recording(const char *name) {
  if (strncmp(name, "pcap:", 5) != 0) return nullptr;
  if (const held_input *h = held_for_device(name)) return h->path;
  const char *path = name + 5;
  if (!*path) return nullptr;
  if (names_stdin(path)) return path;
  struct stat st;
  return stat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR) || strchr(path, '/') ? path : nullptr;
}

/* The path of the recording a lone device names, or nullptr when it names
 * a capture device. "-" is standard input. "pcap:NAME" as pcap_recording
 * says. A plain name is one when it holds a '/' before any module prefix
 * (no interface has one) or names something in the file system other than
 * a directory. */
const char *recording_path(const capture_instance *inst) {
  if (inst->device_count != 1) return nullptr;
  const char *name = inst->device_names[0];
  /* Judged before the move to "/" of a daemon, where a relative name no
   * longer leads to it. */
  if (const held_input *h = held_for_device(name)) return h->path;
  if (strncmp(name, "pcap:", 5) == 0) return pcap_recording(name);
  if (strcmp(name, "-") == 0) return name;
  const char *slash = strchr(name, '/'), *colon = strchr(name, ':');
  if (slash && (!colon || slash < colon)) return name;
  struct stat st;
  return stat(name, &st) == 0 && !S_ISDIR(st.st_mode) ? name : nullptr;
}

/* Opens what path names to read, once: the descriptor opened is the one
 * read, for a pipe read through a second open would lose what that open
 * takes. The path is followed by the sticky-directory rule for links, and
 * opened with the rights of the user who started the recorder (before any
 * drop). A FIFO is opened without waiting for its writer (O_NONBLOCK stays
 * set). The descriptor with *st, or -1 with *err (and *refused for the link
 * rule). */
int open_recording_fd(const char *path, struct stat *st, int *err, bool *refused) {
  *refused = false;
  if (held_input *h = held_for_path(path)) {
    h->taken = true;
    *refused = h->refused;
    *err = h->err;
    *st = h->st;
    return h->fd;
  }
  int fd;
  const int named = strcmp(path, "-") == 0 ? STDIN_FILENO : named_descriptor(path);
  if (reader_stdin_closed && names_stdin(path)) {
    errno = EBADF;
    fd = -1;
  } else if (named >= 0) {
    /* The descriptor itself: the very pipe, socket or file the caller
     * handed over, read from where the caller left it. */
    if (named == STDIN_FILENO || descriptor_inherited(named)) {
      fd = fcntl(named, F_DUPFD_CLOEXEC, 0);
    } else {
      errno = EBADF;
      fd = -1;
    }
  } else {
    /* A set-id start opens as the user who ran it. */
    const bool as_caller = getuid() != geteuid() || getgid() != getegid();
    if (as_caller) {
      setfsgid(getgid());
      setfsuid(getuid());
    }
    int by_rule = 0;
    fd = pkz_open_input(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, &by_rule);
    const int e = errno;
    if (as_caller) {
      setfsuid(geteuid());
      setfsgid(getegid());
    }
    *refused = by_rule != 0;
    errno = e;
  }
  if (fd >= 0 && fstat(fd, st) != 0) {
    const int e = errno;
    close(fd);
    fd = -1;
    errno = e;
  }
  if (fd >= 0 && S_ISDIR(st->st_mode)) {
    close(fd);
    fd = -1;
    errno = EISDIR;
  }
  if (fd < 0) *err = errno;
  return fd;
}

/* The stream that reads the recording path names, opened by
 * open_recording_fd: a FIFO's or a pipe's reads wait in poll, so that a stop
 * ends them. nullptr with *err (and *refused for the link rule) on failure. */
FILE *open_recording_stream(capture_instance *inst, const char *path, int *err, bool *refused, bool *empty) {
  *empty = false;
  struct stat st;
  const int fd = open_recording_fd(path, &st, err, refused);
  if (fd < 0) return nullptr;
  FILE *f = nullptr;
  if (S_ISREG(st.st_mode)) {
    /* Regular files are read as they are; a pipe's reads wait in poll. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *empty = st.st_size == 0;
    f = fdopen(fd, "rb");
  } else if (auto *p = new (std::nothrow) pipe_stream{fd, inst}) {
    f = fopencookie(p, "r", cookie_io_functions_t{pipe_read, nullptr, nullptr, pipe_close});
    if (!f) delete p;
    inst->reads_pipe = f != nullptr;
    struct pollfd w = {fd, POLLIN, 0};
    if (f && S_ISFIFO(st.st_mode) && strcmp(path, "-") != 0 && poll(&w, 1, 0) == 0)
      TRACE(TRACE_LEVEL_INFO, "[%s] Waiting for a writer to open the FIFO %s and write a capture into it",
            inst->interface_text, path);
  } else {
    errno = ENOMEM;
  }
  if (!f) {
    *err = errno ? errno : ENOMEM;
    close(fd);
  }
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

/* The link type into the global header, and the -f filter for the handle,
 * compiled for its link type: a recording is filtered by the recorder
 * record by record, so that its totals count what was left out (libpcap
 * would drop those records unseen); a live device filters in the kernel.
 * 0, or READER_REFUSED with the handle closed. */
int settle_pcap_handle(capture_instance *inst) {
  const char *dev = inst->device_names[0];
  const int link = pcap_datalink(inst->pcap_handle);
  int rc = settle_link_type(inst, link, inst->reads_pcap_file && pcap_is_swapped(inst->pcap_handle) == 1);
  if (rc == 0 && settings.bpf_filter && *settings.bpf_filter) {
    auto *prog = static_cast<bpf_program *>(calloc(1, sizeof(bpf_program)));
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
  /* No ring carries a flow table here: the reader keeps one of its own. */
  if (rc == 0 && (settings.l7_filter_conf || secure_getenv("ORBIX_HX_CONF"))) rc = open_reader_flow_table(inst);
  inst->sampled_here = settings.sample_rate > 1 ? 1 : 0;
  if (rc != 0) close_pcap_handle(inst);
  return rc;
}

/* Why a recording's header could not be read, from libpcap's text. */
const char *header_problem(const char *libpcap_text, bool empty, char *out, size_t size) {
  if (empty) return "an empty file, not a pcap file";
  if (strstr(libpcap_text, "truncated dump file"))
    snprintf(out, size, "it ends inside the capture's header (%s)", libpcap_text);
  else
    snprintf(out, size, "not a pcap file (%s)", libpcap_text);
  return out;
}

/* Reads the recording a lone device names through libpcap: 0, READER_REFUSED
 * (the link rule, a filter), READER_STOPPED (a stop before its header was
 * read) or -2. */
int open_recording(capture_instance *inst, const char *path) {
  const char *itf = inst->interface_text, *dev = inst->device_names[0];
  int err = 0;
  bool refused = false, empty = false;
  FILE *f = open_recording_stream(inst, path, &err, &refused, &empty);
  if (!f) {
    if (refused) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Refusing input %s: %s", itf, dev, pkz_sticky_reason(2));
      return READER_REFUSED;
    }
    if (names_stdin(path))
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to read standard input (%s): %s", itf, dev,
            reader_stdin_closed ? "it is closed" : strerror(err));
    else if (named_descriptor(path) >= 0 && err == EBADF)
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to read %s: descriptor %d is not open (the recorder was started "
            "without it)", itf, dev, named_descriptor(path));
    else
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to read %s: %s", itf, dev, strerror(err));
    return -2;
  }
  char text[PCAP_ERRBUF_SIZE] = "";
  inst->pcap_handle = read_recording(f, text, &inst->read_buffer);
  if (!inst->pcap_handle) {
    if (inst->reads_pipe && stop_requested()) {
      TRACE(TRACE_LEVEL_INFO, "[%s] Stopped before the capture's header was read from %s: nothing recorded", itf, dev);
      return READER_STOPPED;
    }
    char why[PCAP_ERRBUF_SIZE + 64];
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to read %s: %s", itf, dev,
          header_problem(text, empty, why, sizeof(why)));
    return -2;
  }
  inst->reads_pcap_file = true;
  TRACE(TRACE_LEVEL_INFO, "[%s] Reading packets from a pcap file: use for testing only", itf);
  return settle_pcap_handle(inst);
}

/* A device that the capture library cannot open, read live through libpcap. */
int open_live_pcap(capture_instance *inst) {
  char err[PCAP_ERRBUF_SIZE] = "";
  const char *dev = inst->device_names[0];
  inst->pcap_handle = pcap_open_live(dev, settings.snaplen, 1, 1000, err);
  if (!inst->pcap_handle) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to open device %s: %s\n", inst->interface_text, dev, err);
    return -1;
  }
  TRACE(TRACE_LEVEL_INFO, "[%s] Started pcap packet reader thread for device %s", inst->interface_text, dev);
  return settle_pcap_handle(inst);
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
  if (inst->flow_table) orbix_hx_destroy_table(inst->flow_table);
  inst->flow_table = nullptr;
}

bool names_standard_input(const char *device) {
  return names_stdin(strncmp(device, "pcap:", 5) == 0 ? device + 5 : device);
}

bool reader_stdin_closed = false;

void reader_note_inherited_descriptors() {
  for (int fd = 0; fd < NOTED_FDS; fd++)
    if (fcntl(fd, F_GETFD) != -1) inherited_fds[fd / 64] |= uint64_t{1} << (fd % 64);
  inherited_noted = true;
}

namespace {

/* Whether the capture library takes the header of the regular file held
 * open as FD, read through a second open so that the held one stays at its
 * start. True where that cannot be told here: the reader tells it. */
bool capture_header_taken(int fd) {
  char name[40];
  snprintf(name, sizeof(name), "/proc/self/fd/%d", fd);
  FILE *f = fopen(name, "rb");
  if (!f) return true;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_fopen_offline(f, err);
  if (!p) {
    fclose(f);
    return false;
  }
  pcap_close(p);
  return true;
}

}  // namespace

bool reader_hold_inputs() {
  /* These modes read no input. */
  if (settings.simulation_mode == 1 || settings.simulation_mode == 4) return true;
  bool usable = true;
  holding = true;
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t d = 0; d < inst->device_count; d++) {
      const char *name = inst->device_names[d];
      const char *path = inst->device_count == 1 ? recording_path(inst) : pcap_recording(name);
      /* A name that is no recording and no interface here (a capture file
       * misspelled, say) fails in the reader as well: known before the fork. */
      if (!path && !strchr(name, ':') && strcmp(name, "any") != 0 && if_nametoindex(name) == 0) usable = false;
      if (!path || held_count >= sizeof(held_inputs) / sizeof(held_inputs[0])) continue;
      held_input &h = held_inputs[held_count];
      h = held_input{name, path, -1, 0, false, false, {}};
      h.fd = open_recording_fd(path, &h.st, &h.err, &h.refused);
      usable = usable && h.fd >= 0 && (!S_ISREG(h.st.st_mode) || capture_header_taken(h.fd));
      held_count++;
    }
  }
  holding = false;
  return usable;
}

reader_ring_opener reader_test_opener = nullptr;

namespace {

/* A pipe is handed to the capture library once its capture's header is
 * there: the library reads the header inside its open, where no stop
 * reaches. 0 (also where the writer left, the library then says what is
 * missing), or READER_STOPPED. */
int wait_for_header(int fd, const char *device, const char *path) {
  constexpr int kPcapHeader = 24;
  bool said = false;
  while (!stop_requested()) {
    struct pollfd w = {fd, POLLIN, 0};
    const int ready = poll(&w, 1, 200);
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) {
      if (!said)
        TRACE(TRACE_LEVEL_INFO, "[%s] Waiting for a writer to open the FIFO %s and write a capture into it", device,
              path);
      said = true;
      continue;
    }
    int held = 0;
    if (!(w.revents & POLLIN) || (w.revents & POLLHUP) || ioctl(fd, FIONREAD, &held) != 0 || held >= kPcapHeader)
      return 0;
    /* Part of the header: the rest is due. */
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return READER_STOPPED;
}

}  // namespace

orbix_ring *reader_open_ring(const char *device, uint32_t caplen, uint32_t flags, int *why) {
  *why = 0;
  if (reader_test_opener && device && strncmp(device, "test:", 5) == 0) return reader_test_opener(device + 5, caplen, flags);
  const char *path = device ? pcap_recording(device) : nullptr;
  if (!path) return orbix_open(device, caplen, flags);
  /* The library opens by name, with this process's rights, following every
   * link: it is handed the file the recorder opened instead, by the name of
   * its descriptor, which leads to that very file whatever becomes of the
   * path. */
  struct stat st;
  int err = 0;
  bool refused = false;
  const int fd = open_recording_fd(path, &st, &err, &refused);
  if (fd < 0) {
    if (refused) *why = READER_REFUSED;
    errno = err;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) && (*why = wait_for_header(fd, device, path)) != 0) {
    close(fd);
    errno = EINTR;
    return nullptr;
  }
  char held[40];
  snprintf(held, sizeof(held), "pcap:/proc/self/fd/%d", fd);
  orbix_ring *ring = orbix_open(held, caplen, flags);
  const int e = errno;
  close(fd);
  errno = e;
  return ring;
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
  if (const char *path = recording_path(inst)) return open_recording(inst, path);
  int rc = check_device_kinds(inst);
  if (rc == READER_REFUSED) return rc;
  rc = rc == 1 ? -1 : reader_open_device(inst);
  if (rc == -1) return open_live_pcap(inst);
  bool swapped = false;
  if (rc == 0) {
    const int link = ring_link_type(inst, &swapped);
    rc = link < 0 ? READER_REFUSED : settle_link_type(inst, link, swapped);
    if (rc != 0) close_capture(inst);
  }
  return rc == READER_REFUSED || rc == READER_STOPPED || rc == 0 ? rc : -1;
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
