// The "pcap" module: packets through libpcap, from a pcap file when the
// device name opens as one, otherwise from a live interface.
#include <pcap/pcap.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "orbix_internal.h"

namespace {

struct PcapState {
  pcap_t *handle = nullptr;
  bool is_file = false;
  int fd = -1;
};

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
  if (buf_len == 0) {
    struct pcap_pkthdr *ph;
    const u_char *data;
    int rc = pcap_next_ex(s->handle, &ph, &data);
    if (rc == 1) {
      *buf = (u_char *)data;
      hdr->ts.tv_sec = (uint64_t)ph->ts.tv_sec;
      hdr->ts.tv_usec = (uint64_t)ph->ts.tv_usec;
      hdr->caplen = ph->caplen;
      hdr->len = ph->len;
    }
    return rc;
  }
  struct pcap_pkthdr ph;
  const u_char *data = pcap_next(s->handle, &ph);
  if (!data) return 0;
  hdr->ts.tv_sec = (uint64_t)ph.ts.tv_sec;
  hdr->ts.tv_usec = (uint64_t)ph.ts.tv_usec;
  hdr->caplen = ph.caplen;
  hdr->len = ph.len;
  u_int n = ph.caplen;
  if (n > buf_len) n = buf_len;
  if (n > r->caplen) n = r->caplen;
  memcpy(*buf, data, n);
  return 1;
}

}  // namespace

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
  char err[PCAP_ERRBUF_SIZE];
  s->handle = pcap_open_offline(r->device_name, err);
  if (s->handle) {
    s->is_file = true;
  } else {
    s->handle = pcap_open_live(r->device_name, (int)r->caplen, 1, 1000, err);
    if (!s->handle) {
      delete s;
      r->module_private = nullptr;
      errno = ENODEV;
      return -1;
    }
  }
  s->fd = pcap_get_selectable_fd(s->handle);
  return 0;
}
