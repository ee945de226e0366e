// The "pcap" module: packets through libpcap, from a pcap file when the
// device name is one in the file system (a FIFO or /dev/stdin too, read as
// a stream, once), otherwise from a live interface.
// Failures leave errno saying what is wrong with the file: ENOENT, EACCES,
// EISDIR, ENOEXEC (not a capture file) at open; at a receive that returns -1,
// ENODATA (the file ends inside a record), EMSGSIZE (a captured length no
// frame can have) or EBADMSG. The end of a file is -2.
#include <fcntl.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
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

struct PcapState {
  pcap_t *handle = nullptr;
  bool is_file = false;
  bool is_pipe = false;  // a recording read from a pipe or FIFO: a break can end it inside a record
  bool nano = false;  // the file holds finer times than microseconds
  int fd = -1;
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

// A pipe (a FIFO, standard input) is read through a stream whose reads wait
// for data a poll at a time, so that a break of the ring ends a pause of its
// writer: the stream then ends where it was read to, what the writer has
// not yet delivered stays unread, and the ring is not read again.
// Its first bytes are kept as they pass: the magic, which tells the unit of
// its times, cannot be looked at before libpcap reads it.
struct PipeStream {
  int fd;
  const orbix_ring *ring;
  unsigned char magic[4];
  size_t seen;
};

ssize_t pipe_read(void *cookie, char *buf, size_t size) {
  auto *p = (PipeStream *)cookie;
  /* break_recv is cleared at each orbix_recv: a break that came just
   * before one is kept by break_loop. */
  while (!p->ring->break_recv && !p->ring->break_loop && !p->ring->shutdown_requested) {
    struct pollfd w = {p->fd, POLLIN, 0};
    const int ready = poll(&w, 1, 200);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    const ssize_t got = read(p->fd, buf, size);
    for (ssize_t i = 0; i < got && p->seen < sizeof(p->magic); i++) p->magic[p->seen++] = (unsigned char)buf[i];
    if (got >= 0 || (errno != EINTR && errno != EAGAIN)) return got;
  }
  return 0;
}

int pipe_close(void *cookie) {
  auto *p = (PipeStream *)cookie;
  const int rc = close(p->fd);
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
  } else if (auto *p = new (std::nothrow) PipeStream{fd, r, {}, 0}) {
    f = fopencookie(p, "r", cookie_io_functions_t{pipe_read, nullptr, nullptr, pipe_close});
    if (!f) delete p;
    else *pipe = p;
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
  s->is_pipe = pipe != nullptr;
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

int pc_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  PcapState *s = state(r);
  if (!s) return -1;
  if (!s->handle) return -2;
  OrbixRxGuard guard(r);
  if (r->break_recv) {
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
  if (rc != 1 && s->is_pipe && r->break_recv) {
    // A pipe's stream ended by the break, not by its writer.
    errno = EINTR;
    return 0;
  }
  if (rc == PCAP_ERROR && s->is_file) errno = file_damage(s->handle);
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
