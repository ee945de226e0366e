// The "timeline" capture module: recorded timelines played back as a device.
// The device name lists up to 16 timeline roots separated by ','; the filter
// text given to the ring carries the time range and an optional expression:
//   start <time> [and] end <time> [and <expression>]
// Packets come from the storage library's merged extraction in time order.
#include <linux/if_ether.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "kring_sys.h"
#include "orbix_internal.h"
#include "pkz.h"

namespace {

// Device names longer than this are refused by tl_set_bpf_filter before they are split into roots.
constexpr size_t kMaxDeviceName = 4095;
// Time texts longer than this are refused by parse_time before any parsing.
constexpr size_t kMaxTimeText = 63;

// Per-ring state kept in module_private: created empty by orbix_timeline_open, filled by
// tl_set_bpf_filter, read by tl_recv and tl_stats, and freed by tl_close.
struct TimelineState {
  tressel_tree *tree = nullptr;
  struct bpf_program bpf = {0, nullptr};
  // Seconds from mktime; the extraction receives them multiplied by 1000000000 as nanoseconds.
  int64_t begin = 0, end = 0;
  pkz_timelines_extraction *x = nullptr;
  // Counts packets returned by tl_recv and is reported as the received count; nothing here is ever
  // counted as dropped.
  uint64_t delivered = 0;
  // Packet copy handed out for buf_len 0 stays the extraction's.
};

TimelineState *state(orbix_ring *r) { return (TimelineState *)r->module_private; }

// Drops the extraction, the tree and the BPF program of an earlier filter text.
void release(TimelineState *s) {
  // The extraction is closed before the tree and program it was opened with are freed.
  if (s->x) pkz_extract_close_timelines(s->x);
  s->x = nullptr;
  if (s->tree) tressel_free(s->tree);
  s->tree = nullptr;
  orbix_free_bpf(&s->bpf);
  // Cleared so a second release does not free the program again and tl_set_bpf_filter can test
  // bf_insns for "no program".
  s->bpf.bf_len = 0;
  s->bpf.bf_insns = nullptr;
}

int kopt(orbix_ring *r, int opt, const void *val, socklen_t len) {
  return orbix_kr_setsockopt(r->fd, opt, val, len);
}

void tl_close(orbix_ring *r) {
  TimelineState *s = state(r);
  if (s) {
    release(s);
    delete s;
    r->module_private = nullptr;
  }
  // The kernel ring socket may be absent (-1), as orbix_timeline_open allows.
  if (r->fd >= 0) orbix_kr_close(r->fd);
  r->fd = -1;
}

int tl_stats(orbix_ring *r, orbix_stat *st) {
  TimelineState *s = state(r);
  if (!s || !st) return -1;
  st->recv = s->delivered;
  st->drop = 0;
  return 0;
}

// Watermark and poll duration are accepted and ignored; poll always reports a packet as ready,
// since playback never waits.
int tl_zero_u16(orbix_ring *, uint16_t) { return 0; }
int tl_zero_uint(orbix_ring *, u_int) { return 0; }
int tl_poll(orbix_ring *, u_int) { return 1; }
int tl_bound_ifindex(orbix_ring *, int *if_index) {
  if (if_index) *if_index = 0;
  return 0;
}
uint32_t tl_speed(orbix_ring *) { return 0; }

// Only forwarded to the kernel ring socket; without one the call fails.
int tl_set_direction(orbix_ring *r, int direction) {
  if (r->fd < 0) return -1;
  int32_t v = direction;
  return kopt(r, KR_OPT_DIRECTION, &v, sizeof v);
}

int tl_set_socket_mode(orbix_ring *r, int mode) {
  // Send-only is refused because this module only plays back; without a socket other modes are
  // accepted and do nothing.
  if (mode == ORBIX_SEND_ONLY) return -1;
  if (r->fd < 0) return 0;
  int32_t v = mode;
  return kopt(r, KR_OPT_SOCKET_MODE, &v, sizeof v);
}

int tl_enable_ring(orbix_ring *r) {
  // The ring counts as enabled even when there is no socket to tell.
  if (r->enabled) return 0;
  r->enabled = 1;
  if (r->fd < 0) return 0;
  uint8_t zero = 0;
  return kopt(r, KR_OPT_ENABLE, &zero, 1);
}

// Case-insensitive search from `from`; npos when absent.
size_t find_ci(const std::string &s, const char *what, size_t from = 0) {
  // Guards c_str() + from against pointing past the terminator.
  if (from > s.size()) return std::string::npos;
  const char *hit = strcasestr(s.c_str() + from, what);
  return hit ? (size_t)(hit - s.c_str()) : std::string::npos;
}

// "%Y-%m-%d %H:%M:%S" in local time; double quotes count as blanks.
bool parse_time(std::string text, int64_t *out) {
  if (text.size() > kMaxTimeText) return false;
  for (char &c : text)
    if (c == '"') c = ' ';
  size_t a = text.find_first_not_of(" \t"), b = text.find_last_not_of(" \t");
  if (a == std::string::npos) return false;
  text = text.substr(a, b - a + 1);
  struct tm tm = {};
  const char *rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!rest || *rest) return false;
  // Lets mktime choose whether daylight saving applies to that local time.
  tm.tm_isdst = -1;
  errno = 0;
  time_t t = mktime(&tm);
  // -1 is also a valid time, one second before the epoch, so only -1 with errno set counts as
  // failure.
  if (t == (time_t)-1 && errno) return false;
  *out = (int64_t)t;
  return true;
}

int tl_set_bpf_filter(orbix_ring *r, const char *filter) {
  TimelineState *s = state(r);
  if (!s || !filter) return ORBIX_ERR_ARG;
  OrbixRxGuard guard(r);
  // A new filter text replaces the earlier extraction whatever its outcome.
  release(s);
  const std::string text = filter;
  if (strncasecmp(text.c_str(), "start ", 6) != 0) return ORBIX_ERR_ARG;
  const size_t from = 6;
  // For "start T1 and end T2 and tcp" the search starts on the blank of "start ", start_text
  // becomes "T1 and" and loses its " and", end_text becomes "T2" and expr "tcp"; "start end T2"
  // gives an empty start time, which parse_time rejects.
  const size_t end_kw = find_ci(text, " end ", from > 0 ? from - 1 : 0);
  if (end_kw == std::string::npos || end_kw < from - 1) return ORBIX_ERR_ARG;
  std::string start_text = end_kw >= from ? text.substr(from, end_kw - from) : std::string();
  // "start T1 and end T2": the "and" before "end" belongs to neither time.
  size_t tail = start_text.find_last_not_of(" \t");
  if (tail != std::string::npos && tail >= 3 && strncasecmp(start_text.c_str() + tail - 3, " and", 4) == 0)
    start_text.resize(tail - 3);
  const size_t end_from = end_kw + 5;
  // Only the first " and " after the end time splits it from the expression, so the expression
  // itself may contain more " and ".
  const size_t and_kw = find_ci(text, " and ", end_from > 0 ? end_from - 1 : 0);
  std::string end_text, expr;
  if (and_kw == std::string::npos) {
    end_text = text.substr(end_from);
  } else {
    end_text = and_kw >= end_from ? text.substr(end_from, and_kw - end_from) : std::string();
    expr = text.substr(and_kw + 5);
  }
  int64_t begin, end;
  if (!parse_time(start_text, &begin) || !parse_time(end_text, &end)) return ORBIX_ERR_ARG;

  int verify = 0;
  if (expr.find_first_not_of(" \t\r\n") != std::string::npos) {
    s->tree = tressel_parse(expr.c_str(), nullptr);
    if (!s->tree) return ORBIX_ERR_ARG;
    uint32_t bits = 0;
    int cls = pkz_classify_filter(s->tree, &bits);
    // Classification 0 rejects the expression; 1 with bit 0 set means the index alone is
    // insufficient and BPF verification is required.
    s->tree->index_usable = cls;
    if (cls == 0) {
      release(s);
      return ORBIX_ERR_ARG;
    }
    if (cls == 1 && (bits & 1)) {
      // The digests cannot answer the whole expression: packets are verified by BPF.
      if (orbix_compile_bpf(expr.c_str(), r->caplen, &s->bpf) != 0) {
        release(s);
        return ORBIX_ERR_ARG;
      }
      verify = 1;
    } else if (orbix_compile_bpf(expr.c_str(), r->caplen, &s->bpf) != 0) {
      s->bpf.bf_len = 0;
      s->bpf.bf_insns = nullptr;
    }
    tressel_set_mac_match(s->tree, 0);
    tressel_set_ipv6_low32_match(s->tree, 1);
  }

  const char *dev = r->device_name ? r->device_name : "";
  if (strlen(dev) > kMaxDeviceName) {
    release(s);
    return ORBIX_ERR_ARG;
  }
  std::vector<std::string> roots;
  std::string all = dev;
  // Empty pieces are skipped, so "r1,,r2," yields two roots; roots beyond
  // PKZ_EXTRACT_MAX_TIMELINES are ignored.
  for (size_t pos = 0; roots.size() < PKZ_EXTRACT_MAX_TIMELINES;) {
    size_t comma = all.find(',', pos);
    std::string one = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!one.empty()) roots.push_back(one);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (roots.empty()) {
    release(s);
    return ORBIX_ERR_ARG;
  }
  const char *paths[PKZ_EXTRACT_MAX_TIMELINES];
  // The pointers point into the strings in roots, which stay alive until the open call returns.
  for (size_t i = 0; i < roots.size(); i++) paths[i] = roots[i].c_str();
  s->begin = begin;
  s->end = end;
  s->x = pkz_extract_open_timelines(paths, (int)roots.size(), (uint64_t)begin * 1000000000ull,
                                    (uint64_t)end * 1000000000ull, s->tree, s->bpf.bf_insns ? &s->bpf : nullptr,
                                    verify, nullptr);
  if (!s->x) {
    release(s);
    return ORBIX_ERR_ARG;
  }
  return 0;
}

uint32_t rd32(const uint8_t *p, bool swapped) {
  // memcpy reads a possibly unaligned field.
  uint32_t v;
  memcpy(&v, p, 4);
  return swapped ? __builtin_bswap32(v) : v;
}

int tl_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t) {
  TimelineState *s = state(r);
  if (!s || !s->x) return -1;
  OrbixRxGuard guard(r);
  const uint8_t *rec = nullptr, *data = nullptr;
  uint64_t t_ns = 0;
  int got = pkz_extract_timelines_next(s->x, &rec, &data, &t_ns);
  // got is the length of the returned data; the recorded capture length is clipped to it below.
  if (got <= 0 || !rec || !data) return -1;
  const uint8_t *gh = pkz_extract_timelines_header(s->x);
  if (!gh) return -1;
  // Byte order and time unit come from the file's magic.
  uint32_t magic;
  memcpy(&magic, gh, 4);
  // The two values beginning 0xd4 and 0x4d are the magics read in the other byte order; the two
  // containing 3c4d mark nanosecond fractions.
  bool swapped = magic == 0xd4c3b2a1u || magic == 0x4d3cb2a1u;
  bool nano = magic == 0xa1b23c4du || magic == 0x4d3cb2a1u;
  uint32_t sec = rd32(rec, swapped), frac = rd32(rec + 4, swapped);
  uint32_t caplen = rd32(rec + 8, swapped), len = rd32(rec + 12, swapped);
  if (caplen > (uint32_t)got) caplen = (uint32_t)got;
  memset(hdr, 0, sizeof *hdr);
  hdr->ts.tv_sec = sec;
  if (nano) {
    // With nanoseconds, frac 123456789 gives tv_usec 123456 and the full value goes into
    // timestamp_ns; with microseconds timestamp_ns stays 0 from the memset, meaning not available.
    hdr->ts.tv_usec = frac / 1000;
    hdr->extended_hdr.timestamp_ns = (uint64_t)sec * 1000000000ull + frac;
  } else {
    hdr->ts.tv_usec = frac;
  }
  hdr->caplen = caplen;
  hdr->len = len;
  hdr->extended_hdr.if_index = 0;
  hdr->extended_hdr.rx_direction = 1;
  // 0 marks the frame as not yet parsed, so later parsing starts from layer 2.
  hdr->extended_hdr.parsed_pkt.l3_offset = 0;
  if (buf_len == 0) {
    *buf = (u_char *)data;
  } else {
    // Only the captured length is clipped to the buffer; len keeps the original wire length.
    if (hdr->caplen > buf_len) hdr->caplen = buf_len;
    memcpy(*buf, data, hdr->caplen);
  }
  s->delivered++;
  return 1;
}

}  // namespace

extern "C" int orbix_timeline_open(orbix_ring *r) {
  orbix_ops &o = r->ops;
  o.close = tl_close;
  o.stats = tl_stats;
  o.recv = tl_recv;
  o.set_poll_watermark = tl_zero_u16;
  o.set_poll_duration = tl_zero_uint;
  o.poll = tl_poll;
  o.get_bound_device_ifindex = tl_bound_ifindex;
  o.get_interface_speed = tl_speed;
  o.set_bpf_filter = tl_set_bpf_filter;
  o.set_direction = tl_set_direction;
  o.set_socket_mode = tl_set_socket_mode;
  o.enable_ring = tl_enable_ring;
  // Name, statistics text and statistics file go through the kernel ring socket.
  orbix_ops kr = {};
  // Filled into a temporary table so only the three publishing slots are taken from the kernel
  // ring module.
  orbix_kring_fill_ops(&kr);
  o.set_application_name = kr.set_application_name;
  o.set_application_stats = kr.set_application_stats;
  o.get_stats_file_name = kr.get_stats_file_name;
  // Without a kernel ring socket the ring still plays back; it only cannot publish.
  r->fd = orbix_kr_socket();
  // Any failure value becomes -1, the ring's "no socket" value.
  if (r->fd < 0) r->fd = -1;
  auto *s = new (std::nothrow) TimelineState;
  if (!s) {
    // The socket opened above is closed so the failed open leaks nothing.
    if (r->fd >= 0) orbix_kr_close(r->fd);
    r->fd = -1;
    errno = ENOMEM;
    return -1;
  }
  r->module_private = s;
  return 0;
}
