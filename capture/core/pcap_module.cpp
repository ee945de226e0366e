// The "pcap" module: packets through libpcap, from a pcap file when the
// device name is one in the file system (a FIFO or /dev/stdin too, read as
// a stream, once), otherwise from a live interface.
// Failures leave errno saying what is wrong with the file: ENOENT, EACCES,
// EISDIR, ENOEXEC (not a capture file) at open; at a receive that returns -1,
// ENODATA (the file ends inside a record), EMSGSIZE (a captured length no
// frame can have) or EBADMSG. The end of a file is -2.
// A pipe's receive never waits unless asked to: it hands out a record once
// the whole of it has arrived, so that a writer's pause holds up no other
// ring of the reader.
#include <fcntl.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <new>

#include "orbix_internal.h"

namespace {

struct PipeStream;

struct PcapState {
  pcap_t *handle = nullptr;
  bool is_file = false;
  PipeStream *pipe = nullptr;  // a recording read from a pipe or FIFO (owned by the handle's stream)
  bool nano = false;  // the file holds finer times than microseconds
  int fd = -1;
  int ended = 0;  // the input's last word (-1 damage, -2 its end): it is not read again
  int ended_errno = 0;
};

// Why a file stopped short of its end, as errno: ENODATA when it ends inside
// a record, EMSGSIZE for a captured length no frame can have, the read's own
// error, else EBADMSG (a record libpcap cannot take).
int file_damage(pcap_t *handle) {
  FILE *f = pcap_file(handle);
  if (f && ferror(f)) return errno ? errno : EIO;
  if (f && feof(f)) return ENODATA;
  if (strstr(pcap_geterr(handle), "capture length")) return EMSGSIZE;
  return EBADMSG;
}

// Fills the header from libpcap's. A file is read at nanosecond precision
// (libpcap scales the other units up exactly); the nanosecond field is set
// only for files that hold more than microseconds, as the other modules do.
void fill_header(const PcapState *s, const struct pcap_pkthdr *ph, orbix_pkthdr *hdr) {
  hdr->ts.tv_sec = (uint64_t)ph->ts.tv_sec;
  if (s->is_file) {
    hdr->ts.tv_usec = (uint64_t)ph->ts.tv_usec / 1000;
    if (s->nano) hdr->extended_hdr.timestamp_ns = (uint64_t)ph->ts.tv_sec * 1000000000ull + (uint64_t)ph->ts.tv_usec;
  } else {
    hdr->ts.tv_usec = (uint64_t)ph->ts.tv_usec;
  }
  hdr->caplen = ph->caplen;
  hdr->len = ph->len;
}

// A pipe (a FIFO, standard input) is read through a stream of its own
// buffer, which the ring fills without waiting: a record is handed to
// libpcap only once the whole of it is there, so that libpcap's reads never
// wait on a writer. Where they still would (the capture's header, a record
// longer than the buffer), they wait a poll at a time, and a break of the
// ring ends the wait: the stream then ends where it was read to.
// Its first bytes are kept as they pass: the magic, which tells the unit of
// its times, cannot be looked at before libpcap reads it.
constexpr size_t kPipeBuffer = (256u << 10) + 64;  // the longest record libpcap takes, whole

struct PipeStream {
  int fd;
  const orbix_ring *ring;
  unsigned char magic[4];
  size_t seen;
  unsigned char *buf;
  size_t head, tail;  // bytes not yet handed to libpcap
  bool eof;           // the writers left: what is buffered is all there is
  int error;          // a read failed (errno)
  long after_break;   // bytes the pipe held when the ring was first read after a break, -1 before
  bool broken_off;    // a break ended a wait of libpcap's read: the stream ends there
};

// Takes in what the pipe holds now, without waiting: poll first, so that a
// read never blocks, whatever the descriptor's mode.
void pipe_fill(PipeStream *p) {
  if (p->eof || p->error) return;
  if (p->head == p->tail) p->head = p->tail = 0;
  if (p->head > 0 && p->tail == kPipeBuffer) {
    memmove(p->buf, p->buf + p->head, p->tail - p->head);
    p->tail -= p->head;
    p->head = 0;
  }
  size_t room = kPipeBuffer - p->tail;
  if (p->after_break >= 0 && (size_t)p->after_break < room) room = (size_t)p->after_break;
  if (room == 0) return;
  struct pollfd w = {p->fd, POLLIN, 0};
  if (poll(&w, 1, 0) <= 0) return;
  const ssize_t got = read(p->fd, p->buf + p->tail, room);
  if (got > 0) {
    for (ssize_t i = 0; i < got && p->seen < sizeof(p->magic); i++) p->magic[p->seen++] = p->buf[p->tail + i];
    p->tail += (size_t)got;
    if (p->after_break >= 0) p->after_break -= got;
  } else if (got == 0) {
    p->eof = true;
  } else if (errno != EINTR && errno != EAGAIN) {
    p->error = errno;
  }
}

ssize_t pipe_read(void *cookie, char *buf, size_t size) {
  auto *p = (PipeStream *)cookie;
  while (p->head == p->tail && !p->eof && !p->error) {
    /* break_recv is cleared at each orbix_recv: a break that came just
     * before one is kept by break_loop. */
    if (p->ring->break_recv || p->ring->break_loop || p->ring->shutdown_requested) {
      p->broken_off = true;
      return 0;
    }
    struct pollfd w = {p->fd, POLLIN, 0};
    if (poll(&w, 1, 200) < 0 && errno != EINTR) return -1;
    pipe_fill(p);
  }
  if (p->head == p->tail) {
    if (!p->error) return 0;
    errno = p->error;
    return -1;
  }
  const size_t n = size < p->tail - p->head ? size : p->tail - p->head;
  memcpy(buf, p->buf + p->head, n);
  p->head += n;
  return (ssize_t)n;
}

uint32_t word(const unsigned char *b, bool swapped) {
  uint32_t v;
  memcpy(&v, b, 4);
  return swapped ? __builtin_bswap32(v) : v;
}

// Whether libpcap's next read of a packet would find all it reads in the
// buffer: a pcap record whole, or pcapng blocks whole up to one that
// carries a packet. A length the buffer cannot hold is libpcap's to judge
// (it refuses most such records after their header; it waits for the rest).
bool pipe_record_ready(const PipeStream *p, pcap_t *handle) {
  const unsigned char *at = p->buf + p->head;
  size_t held = p->tail - p->head;
  const uint32_t magic = (uint32_t)p->magic[0] | (uint32_t)p->magic[1] << 8 | (uint32_t)p->magic[2] << 16 |
                         (uint32_t)p->magic[3] << 24;
  bool swapped = pcap_is_swapped(handle) == 1;
  if (magic != 0x0a0d0d0au) {
    // The modified format's records carry 8 more bytes of header.
    const size_t header = magic == 0xa1b2cd34u || magic == 0x34cdb2a1u ? 24 : 16;
    if (held < header) return false;
    const uint64_t caplen = word(at + 8, swapped);
    return header + caplen > kPipeBuffer || held >= header + caplen;
  }
  while (held >= 12) {
    const uint32_t type = word(at, swapped);
    if (type == 0x0a0d0d0au) swapped = word(at + 8, false) != 0x1a2b3c4du;  // a section in its own byte order
    const uint32_t length = word(at + 4, swapped);
    if (length < 12 || length > kPipeBuffer) return true;
    if (held < length) return false;
    if (type == 6 || type == 3 || type == 2) return true;  // enhanced, simple, obsolete packet blocks
    at += length;
    held -= length;
  }
  return false;
}

int pipe_close(void *cookie) {
  auto *p = (PipeStream *)cookie;
  const int rc = close(p->fd);
  free(p->buf);
  delete p;
  return rc;
}

// The stream that reads fd: stdio's own for a regular file, a PipeStream
// (*pipe, owned by the stream) for anything else. Takes fd over; nullptr
// with errno on failure.
FILE *open_stream(const orbix_ring *r, int fd, const struct stat &st, PipeStream **pipe) {
  FILE *f = nullptr;
  *pipe = nullptr;
  if (S_ISREG(st.st_mode)) {
    f = fdopen(fd, "rb");
  } else if (auto *p = new (std::nothrow) PipeStream{fd, r, {}, 0, nullptr, 0, 0, false, 0, -1, false}) {
    // Unbuffered: every byte libpcap has not read stays in the stream's own
    // buffer, where the ring sees whether a record is whole.
    p->buf = (unsigned char *)malloc(kPipeBuffer);
    f = p->buf ? fopencookie(p, "r", cookie_io_functions_t{pipe_read, nullptr, nullptr, pipe_close}) : nullptr;
    if (f) setvbuf(f, nullptr, _IONBF, 0);
    if (!f) {
      free(p->buf);
      delete p;
      errno = ENOMEM;
    } else {
      *pipe = p;
    }
  } else {
    errno = ENOMEM;
  }
  if (!f) {
    const int err = errno ? errno : ENOMEM;
    close(fd);
    errno = err;
  }
  return f;
}

// A name that exists in the file system must open as a capture file: 0, or
// -1 with errno (EISDIR, EACCES, ..., ENOEXEC for what is not a capture file).
// The descriptor a /proc/self/fd/N or /dev/fd/N name gives, or -1: such a
// name is that open file, not a path to open again (a pipe opened anew waits
// for a writer, and sees none end that came before).
int named_descriptor(const char *path) {
  for (const char *prefix : {"/proc/self/fd/", "/dev/fd/"}) {
    const size_t n = strlen(prefix);
    if (strncmp(path, prefix, n) != 0 || !path[n]) continue;
    char *end = nullptr;
    const long fd = strtol(path + n, &end, 10);
    if (*end || fd < 0 || fd > INT32_MAX || path[n] < '0' || path[n] > '9') return -1;
    return (int)fd;
  }
  return -1;
}

int open_file(const orbix_ring *r, PcapState *s, const char *path) {
  // A FIFO's open does not wait for a writer (its reads do, in poll, where
  // a break ends them).
  const int given = named_descriptor(path);
  const int fd = given >= 0 ? fcntl(given, F_DUPFD_CLOEXEC, 0) : open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  int bad = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (bad) {
    close(fd);
    errno = bad;
    return -1;
  }
  if (S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  PipeStream *pipe;
  FILE *f = open_stream(r, fd, st, &pipe);
  if (!f) return -1;
  unsigned char m[4] = {};
  bool known = !pipe && pread(fd, m, 4, 0) == 4;
  char err[PCAP_ERRBUF_SIZE];
  s->handle = pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_NANO, err);
  if (!s->handle) {
    fclose(f);
    errno = ENOEXEC;
    return -1;
  }
  if (pipe && pipe->seen == sizeof(m)) {
    memcpy(m, pipe->magic, sizeof(m));
    known = true;
  }
  // Nanosecond pcap files and pcapng (whose blocks carry their own unit).
  const uint32_t magic = (uint32_t)m[0] | (uint32_t)m[1] << 8 | (uint32_t)m[2] << 16 | (uint32_t)m[3] << 24;
  s->nano = known && (magic == 0xa1b23c4du || magic == 0x4d3cb2a1u || magic == 0x0a0d0d0au);
  s->is_file = true;
  s->pipe = pipe;
  return 0;
}

PcapState *state(orbix_ring *r) { return (PcapState *)r->module_private; }

void pc_close(orbix_ring *r) {
  PcapState *s = state(r);
  if (!s) return;
  if (s->handle) pcap_close(s->handle);
  delete s;
  r->module_private = nullptr;
}

int pc_stats(orbix_ring *r, orbix_stat *st) {
  PcapState *s = state(r);
  struct pcap_stat ps;
  if (!s || !s->handle || !st || pcap_stats(s->handle, &ps) != 0) return -1;
  st->recv = ps.ps_recv;
  st->drop = ps.ps_drop;
  return 0;
}

int pc_set_poll_watermark(orbix_ring *, uint16_t) { return 0; }

// The timeout is taken as seconds.
int pc_poll(orbix_ring *r, u_int timeout) {
  PcapState *s = state(r);
  if (!s || !s->handle) return -1;
  if (s->is_file) return 1;
  if (s->fd < 0) return -1;
  struct pollfd p = {s->fd, POLLIN, 0};
  long long ms = (long long)timeout * 1000;
  int rc = poll(&p, 1, ms > 0x7fffffff ? 0x7fffffff : (int)ms);
  if (rc < 0) return r->break_recv ? 0 : -1;
  return rc > 0 ? 1 : 0;
}

int pc_enable_ring(orbix_ring *) { return 0; }
int pc_set_socket_mode(orbix_ring *, int mode) { return mode == ORBIX_RECV_ONLY ? 0 : -1; }

int pc_set_bpf_filter(orbix_ring *r, const char *filter) {
  PcapState *s = state(r);
  if (!s || !s->handle || !filter) return -1;
  struct bpf_program prog;
  if (pcap_compile(s->handle, &prog, filter, 1, 0xffffff00) != 0) return -1;
  int rc = pcap_setfilter(s->handle, &prog);
  pcap_freecode(&prog);
  return rc == 0 ? 0 : -1;
}

// Without a whole record in a pipe's buffer: 0 at once, or with WAIT a
// wait for one, a poll at a time, until a break. True when libpcap may read.
bool pipe_ready(orbix_ring *r, PcapState *s, uint8_t wait) {
  PipeStream *p = s->pipe;
  /* After a break the ring hands out what the pipe held whole then, and
   * reads no further. */
  if (r->break_recv && p->after_break < 0) {
    int queued = 0;
    p->after_break = ioctl(p->fd, FIONREAD, &queued) == 0 && queued > 0 ? queued : 0;
  }
  while (true) {
    if (pipe_record_ready(p, s->handle)) return true;
    pipe_fill(p);
    if (pipe_record_ready(p, s->handle) || p->eof || p->error) return true;
    if (!wait || r->break_recv || p->after_break >= 0) return false;
    struct pollfd w = {p->fd, POLLIN, 0};
    if (poll(&w, 1, 200) < 0 && errno != EINTR) return false;
  }
}

int pc_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  PcapState *s = state(r);
  if (!s) return -1;
  if (!s->handle) return -2;
  OrbixRxGuard guard(r);
  if (s->ended) {
    errno = s->ended_errno;
    return s->ended;
  }
  if (s->pipe) {
    if (!pipe_ready(r, s, wait)) {
      errno = r->break_recv ? EINTR : EAGAIN;
      return 0;
    }
  } else if (r->break_recv) {
    errno = EINTR;
    return 0;
  }
  if (!s->is_file && wait) {
    int rc = pc_poll(r, 1);
    if (r->break_recv) {
      errno = EINTR;
      return 0;
    }
    if (rc <= 0) return rc;
  }
  memset(hdr, 0, sizeof *hdr);
  struct pcap_pkthdr *ph;
  const u_char *data;
  int rc = pcap_next_ex(s->handle, &ph, &data);
  if (rc != 1 && s->pipe && s->pipe->broken_off) {
    // A pipe's stream ended by a break, not by its writer.
    errno = EINTR;
    return 0;
  }
  if (rc == PCAP_ERROR && s->is_file) errno = file_damage(s->handle);
  if (rc < 0 && s->is_file) {
    s->ended = rc;
    s->ended_errno = errno;
  }
  if (rc != 1) return rc;
  fill_header(s, ph, hdr);
  if (buf_len == 0) {
    *buf = (u_char *)data;
    return 1;
  }
  u_int n = ph->caplen;
  if (n > buf_len) n = buf_len;
  if (n > r->caplen) n = r->caplen;
  memcpy(*buf, data, n);
  return 1;
}

}  // namespace

extern "C" int orbix_pcap_source(orbix_ring *r, int *link_type, int *from_recording, int *swapped) {
  PcapState *s = r && r->ops.recv == pc_recv ? state(r) : nullptr;
  if (!s || !s->handle) {
    errno = EINVAL;
    return -1;
  }
  if (link_type) *link_type = pcap_datalink(s->handle);
  if (from_recording) *from_recording = s->is_file;
  if (swapped) *swapped = s->is_file && pcap_is_swapped(s->handle) == 1;
  return 0;
}

extern "C" int orbix_pcap_open(orbix_ring *r) {
  r->ops.close = pc_close;
  r->ops.stats = pc_stats;
  r->ops.recv = pc_recv;
  r->ops.set_poll_watermark = pc_set_poll_watermark;
  r->ops.poll = pc_poll;
  r->ops.enable_ring = pc_enable_ring;
  r->ops.set_socket_mode = pc_set_socket_mode;
  r->ops.set_bpf_filter = pc_set_bpf_filter;
  auto *s = new (std::nothrow) PcapState;
  if (!s) return -1;
  r->module_private = s;
  if (r->caplen > ORBIX_MAX_CAPLEN) r->caplen = ORBIX_MAX_CAPLEN;
  r->poll_duration = ORBIX_DEFAULT_POLL_DURATION_MS;
  const char *name = r->device_name;
  struct stat st;
  int rc = 0;
  if (stat(name, &st) == 0 || (errno != ENOENT && errno != ENOTDIR) || strchr(name, '/')) {
    // Something of that name is there (or only a file can be meant): it is
    // read as a file or it is refused with what is wrong with it.
    rc = open_file(r, s, name);
  } else {
    char err[PCAP_ERRBUF_SIZE];
    s->handle = pcap_open_live(name, (int)r->caplen, 1, 1000, err);
    if (!s->handle) {
      // Neither a file nor an interface: most likely a file name mistyped.
      errno = if_nametoindex(name) == 0 ? ENOENT : ENODEV;
      rc = -1;
    }
  }
  if (rc != 0) {
    int err = errno;
    delete s;
    r->module_private = nullptr;
    errno = err;
    return -1;
  }
  s->fd = pcap_get_selectable_fd(s->handle);
  return 0;
}
