// Capture times that outside devices put into the packets (IXIA and
// Metawatch trailers, Arista headers, tick counters and key-frames), CRC-
// position trailers of adapters, and hardware timestamping of a device.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "byte_order.h"
#include "orbix.h"
#include "orbix_ext.h"
#include "orbix_ext_internal.h"

namespace {

// Sizes in bytes; a trailer is applied only to a frame that holds the 14-byte Ethernet header plus
// the trailer.
constexpr uint32_t kEthHeader = 14;
constexpr uint32_t kMetawatchLen = 16;
constexpr uint32_t kIxiaLen = 19;
constexpr uint32_t kAristaTicksLen = 4;
// Nanoseconds per tick of the Arista free-running counter.
constexpr double kAristaTickNs = 2.857;

std::atomic<bool> g_debug{false};

std::string g_tstamp_dir = "/proc/net/tstamp";
std::string g_tsctl_path = "/dev/tsctl0";

inline uint64_t be64(const u_char *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

// Fills the microsecond timeval and the nanosecond total together, e.g. sec 10 and nsec 2500 give
// tv_usec 2 and timestamp_ns 10000002500.
void set_time(orbix_pkthdr *h, uint64_t sec, uint64_t nsec) {
  h->ts.tv_sec = sec;
  h->ts.tv_usec = nsec / 1000;
  h->extended_hdr.timestamp_ns = sec * 1000000000ull + nsec;
}

// Drops a trailer from both lengths; each caller first checks that caplen equals len and is long
// enough, so neither length wraps.
void cut(orbix_pkthdr *h, uint32_t n) {
  h->caplen -= n;
  h->len -= n;
}

// The last Arista key-frame, shared by every ring of the process. Key-frames
// are rare and update it under a mutex; packets read it lock-free through a
// sequence counter (odd while an update is in progress).
struct AristaReference {
  std::mutex writer;
  std::atomic<uint32_t> seq{0};
  std::atomic<uint32_t> ticks{0};
  std::atomic<uint64_t> utc_ns{0};
  std::atomic<bool> valid{false};

  // seq goes odd before the fields are written and even after, so a reader that sees the same even
  // seq on both sides has read a consistent set.
  void store(uint32_t t, uint64_t ns) {
    std::lock_guard<std::mutex> lock(writer);
    seq.fetch_add(1, std::memory_order_acq_rel);
    ticks.store(t, std::memory_order_relaxed);
    utc_ns.store(ns, std::memory_order_relaxed);
    valid.store(true, std::memory_order_relaxed);
    seq.fetch_add(1, std::memory_order_release);
  }
  bool load(uint32_t *t, uint64_t *ns) {
    for (;;) {
      uint32_t s1 = seq.load(std::memory_order_acquire);
      // An odd seq means a store is in progress, so the reader spins.
      if (s1 & 1) continue;
      bool v = valid.load(std::memory_order_relaxed);
      *t = ticks.load(std::memory_order_relaxed);
      *ns = utc_ns.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      // A changed seq means a store overlapped the reads, so the reader retries.
      if (seq.load(std::memory_order_relaxed) == s1) return v;
    }
  }
} g_arista;

// Local-time offset of IXIA trailers, kept per thread for one quarter of an
// hour of trailer time so that it follows daylight-saving changes.
struct IxiaOffset {
  // -1 matches no window, so the first call on each thread always looks up the offset.
  int64_t window = -1;
  long offset = 0;
};
thread_local IxiaOffset t_ixia;

// Looks up the offset only when the seconds enter a new 900-second window; 3600 and 4499 share
// window 4, while 4500 starts window 5.
long ixia_offset(uint32_t local_sec) {
  int64_t window = local_sec / 900;
  if (window != t_ixia.window) {
    t_ixia.offset = orbix_utc_offset((time_t)local_sec);
    t_ixia.window = window;
  }
  return t_ixia.offset;
}

}  // namespace

extern "C" {

void orbix_set_ts_debug(void) { g_debug.store(true); }

void orbix_ts_set_paths(const char *tstamp_dir, const char *tsctl_path) {
  g_tstamp_dir = tstamp_dir ? tstamp_dir : "/proc/net/tstamp";
  g_tsctl_path = tsctl_path ? tsctl_path : "/dev/tsctl0";
}

// Follows the same odd/even seq protocol as store, so readers see either the old reference or an
// invalid one.
void orbix_arista_reset(void) {
  std::lock_guard<std::mutex> lock(g_arista.writer);
  g_arista.seq.fetch_add(1);
  g_arista.valid.store(false);
  g_arista.ticks.store(0);
  g_arista.utc_ns.store(0);
  g_arista.seq.fetch_add(1);
}

// Returns how many seconds local time is ahead of UTC at t, with 0 meaning now. When the years
// differ, the day difference comes from the years: local Jan 1 01:00 against UTC Dec 31 23:00
// gives 1 day minus 22 hours, which is 7200.
long orbix_utc_offset(time_t t) {
  if (t == 0) t = time(nullptr);
  struct tm utc, local;
  if (!gmtime_r(&t, &utc) || !localtime_r(&t, &local)) return 0;
  long days = local.tm_year != utc.tm_year ? local.tm_year - utc.tm_year : local.tm_yday - utc.tm_yday;
  return (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L + days * 86400L;
}

// Uses the last 16 bytes: seconds at 4, nanoseconds at 8 and flags at 12. When flag bit 0 is set,
// the top 24 bits of the first word are a fraction of 2^24. Returns 16, or 0 when the data is too
// short.
int orbix_read_metawatch_trailer(const u_char *data, uint32_t caplen, struct timespec *ts, double *fraction) {
  if (!data || caplen < kMetawatchLen) return 0;
  const u_char *t = data + caplen - kMetawatchLen;
  if (ts) {
    ts->tv_sec = (time_t)be32(t + 4);
    ts->tv_nsec = (long)be32(t + 8);
  }
  if (fraction) *fraction = (t[12] & 1) ? (double)(be32(t) >> 8) / 16777216.0 : 0.0;
  return (int)kMetawatchLen;
}

int orbix_get_metawatch_device_port(const u_char *data, uint32_t caplen, uint16_t *device_id, uint8_t *port_id) {
  if (!data || caplen < kMetawatchLen) return 0;
  const u_char *t = data + caplen - kMetawatchLen;
  if (device_id) *device_id = be16(t + 13);
  if (port_id) *port_id = t[15];
  return (int)kMetawatchLen;
}

int orbix_apply_metawatch_ts(u_char *data, orbix_pkthdr *h) {
  // The trailer is found at the end of the captured bytes, so the frame must be uncut, with caplen
  // equal to len.
  if (!data || !h || h->caplen != h->len) return -1;
  if (h->caplen < kEthHeader + kMetawatchLen) return -1;
  struct timespec ts;
  double fraction;
  orbix_read_metawatch_trailer(data, h->caplen, &ts, &fraction);
  uint16_t device;
  uint8_t port;
  orbix_get_metawatch_device_port(data, h->caplen, &device, &port);
  const u_char *t = data + h->caplen - kMetawatchLen;
  if (g_debug.load(std::memory_order_relaxed))
    fprintf(stderr, "[METAWATCH] Flags: %d Timestamp: %lu.%lu(%.9f) DeviceID: %d PortID: %d TLV: %d\n", t[12],
            (unsigned long)ts.tv_sec, (unsigned long)ts.tv_nsec, fraction, device, port, (int)be32(t));
  set_time(h, (uint64_t)ts.tv_sec, (uint64_t)ts.tv_nsec);
  h->extended_hdr.metawatch_device_id = device;
  h->extended_hdr.metawatch_port_id = port;
  cut(h, kMetawatchLen);
  return 0;
}

// ts is zeroed first, so a short or unmarked trailer leaves time 0; only trailers with the two
// fixed bytes at 11 and 12 count.
int orbix_read_ixia_trailer(const u_char *data, uint32_t caplen, struct timespec *ts) {
  if (ts) {
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
  }
  if (!data || caplen < kIxiaLen) return 0;
  const u_char *t = data + caplen - kIxiaLen;
  if (t[11] != 0xAF || t[12] != 0x12) return 0;
  if (ts) {
    ts->tv_sec = (time_t)be32(t + 2);
    ts->tv_nsec = (long)be32(t + 6);
  }
  return (int)kIxiaLen;
}

int orbix_apply_ixia_ts(u_char *data, orbix_pkthdr *h) {
  if (!data || !h || h->caplen != h->len) return -1;
  // Frames that are too short or unmarked are left as they are and still return 0; only bad
  // arguments or a cut frame give -1.
  if (h->caplen < kEthHeader + kIxiaLen) return 0;
  struct timespec ts;
  if (orbix_read_ixia_trailer(data, h->caplen, &ts) == 0) return 0;
  // The trailer's seconds are local time.
  uint32_t local = (uint32_t)ts.tv_sec;
  // Uses this thread's cached offset, e.g. local 36000 with an offset of 3600 gives UTC 32400.
  int64_t sec = (int64_t)local - ixia_offset(local);
  set_time(h, (uint64_t)sec, (uint64_t)ts.tv_nsec);
  cut(h, kIxiaLen);
  return 0;
}

// A key-frame is a broadcast IPv4 packet with IP protocol 253, a header of at least 5 words and 46
// bytes past it, with ticks at 4 and UTC nanoseconds at 8 of that payload. It replaces the shared
// reference; -1 means the frame is not a key-frame.
int orbix_read_arista_keyframe(const u_char *data, uint32_t caplen, uint64_t *utc_ns, uint32_t *ticks) {
  if (!data || caplen < kEthHeader) return -1;
  static const u_char bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (memcmp(data, bcast, 6) != 0) return -1;
  // Skips stacked 802.1Q tags of 4 bytes each, so one tag moves the type from 12 to 16.
  uint32_t type_pos = 12;
  while (type_pos + 2 <= caplen && be16(data + type_pos) == 0x8100) type_pos += 4;
  if (type_pos + 2 > caplen || be16(data + type_pos) != 0x0800) return -1;
  const uint32_t l3 = type_pos + 2;
  if ((uint64_t)l3 + 20 > caplen || data[l3 + 9] != 253) return -1;
  const uint32_t ihl = data[l3] & 0x0f;
  if (ihl < 5) return -1;
  const uint64_t payload = l3 + 4ull * ihl;
  if (payload + 46 > caplen) return -1;
  uint32_t t = be32(data + payload + 4);
  uint64_t ns = be64(data + payload + 8);
  g_arista.store(t, ns);
  if (ticks) *ticks = t;
  if (utc_ns) *utc_ns = ns;
  if (g_debug.load(std::memory_order_relaxed))
    fprintf(stderr, "[ARISTA][Key-Frame] Ticks: %u UTC: %ju.%ju\n", t, (uintmax_t)(ns / 1000000000ull),
            (uintmax_t)(ns % 1000000000ull));
  return 0;
}

int orbix_read_arista_ticks(const u_char *data, uint32_t caplen, uint64_t *utc_ns) {
  if (!data || caplen < kAristaTicksLen) return 0;
  uint32_t ticks = be32(data + caplen - kAristaTicksLen);
  uint32_t ref_ticks;
  uint64_t ref_ns;
  uint64_t ns = 0;
  if (g_arista.load(&ref_ticks, &ref_ns)) {
    // The counter wraps: the distance is taken modulo its 32 bits.
    uint32_t delta = ticks - ref_ticks;
    // For example, reference 0xFFFFFFF0 and ticks 0x10 give a delta of 32, about 91 ns after the
    // reference.
    ns = ref_ns + (uint64_t)((double)delta * kAristaTickNs);
  }
  if (utc_ns) *utc_ns = ns;
  if (g_debug.load(std::memory_order_relaxed))
    fprintf(stderr, "[ARISTA][Packet] Ticks: %u UTC: %ld.%ld\n", ticks, (long)(ns / 1000000000ull),
            (long)(ns % 1000000000ull));
  return (int)kAristaTicksLen;
}

// Type 0xD28B at 12 marks a header with seconds at 18 and nanoseconds at 22; the frame is not cut.
int orbix_is_arista_ts_packet(const u_char *data, orbix_pkthdr *h) {
  if (!data || !h || h->caplen < 28 || be16(data + 12) != 0xD28B) return -1;
  uint32_t sec = be32(data + 18), nsec = be32(data + 22);
  if (g_debug.load(std::memory_order_relaxed)) fprintf(stderr, "[ARISTA][Packet] UTC: %u.%uns\n", sec, nsec);
  set_time(h, sec, nsec);
  return 0;
}

// Tried in order: a timestamp header (returns 0), a key-frame (returns 1 and leaves the header
// time as is), then a 4-byte tick trailer that is converted and cut (returns 0).
int orbix_apply_arista_ts(u_char *data, orbix_pkthdr *h) {
  if (!data || !h || h->caplen != h->len) return -1;
  if (orbix_is_arista_ts_packet(data, h) == 0) return 0;
  if (orbix_read_arista_keyframe(data, h->caplen, nullptr, nullptr) == 0) return 1;
  if (h->caplen < kEthHeader + kAristaTicksLen) return -1;
  uint64_t ns;
  orbix_read_arista_ticks(data, h->caplen, &ns);
  set_time(h, ns / 1000000000ull, ns % 1000000000ull);
  cut(h, kAristaTicksLen);
  return 0;
}

// Mode 2 takes state[0] from the 4 bytes before p and state[1] from the 4 bytes at p without its
// top bit. Otherwise a marker byte just before p or at p+3 picks the form: 0xC2 carries one
// counter at p-5, and 0xC3 carries both words at p-9 and p-5. Returns 1 and sets the trailer
// length, else returns 0.
int orbix_read_ts_trailer(uint64_t state[2], uint8_t *trailer_len, const u_char *data, uint32_t p, int mode) {
  if (trailer_len) *trailer_len = 0;
  if (!state || !data || p < 9) return 0;
  if (mode == 2) {
    state[0] = be32(data + p - 4);
    state[1] = be32(data + p) & 0x7fffffffu;
    if (trailer_len) *trailer_len = 4;
    return 1;
  }
  const u_char before = data[p - 1], after = data[p + 3];
  if (before == 0xC2 || after == 0xC2) {
    uint32_t counter = be32(data + p - 5);
    // A counter below the last one has wrapped, so the upper word advances; a last value of 900
    // followed by 100 adds one.
    if ((int64_t)state[1] > (int64_t)counter) state[0]++;
    state[1] = counter;
    if (trailer_len) *trailer_len = 5;
    return 1;
  }
  if (before == 0xC3 || after == 0xC3) {
    state[0] = be32(data + p - 9);
    state[1] = be32(data + p - 5);
    if (trailer_len) *trailer_len = before == 0xC3 ? 9 : 5;
    return 1;
  }
  return 0;
}

// Reads ts_crc of the first entry from readdir that does not start with '.', and reports 1 only
// when its text begins with 'off'; any missing piece gives 0.
int orbix_ts_crc_off(void) {
  DIR *dir = opendir(g_tstamp_dir.c_str());
  if (!dir) return 0;
  std::string first;
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    first = e->d_name;
    break;
  }
  closedir(dir);
  if (first.empty()) return 0;
  std::string path = g_tstamp_dir + "/" + first + "/ts_crc";
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return 0;
  char line[31] = {};
  bool off = fgets(line, sizeof line, f) && strncmp(line, "off", 3) == 0;
  fclose(f);
  return off ? 1 : 0;
}

// Returns 2 for a named device when ts_crc is off. Otherwise it asks the control device and
// returns 1 when the interface's status is positive. It also returns 1 when that status is 0 and a
// second request gives another interface index whose own query succeeds; in all other cases it
// returns 0.
int orbix_get_ts_trailer_mode(const char *device, int if_index) {
  if (device && orbix_ts_crc_off()) return 2;
  int fd = open(g_tsctl_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // 128-byte requests: i32 status at 0, i32 interface index at 8, i32 answer at 64.
  struct Request {
    int32_t status;
    int32_t pad0;
    int32_t if_index;
    uint8_t pad1[52];
    int32_t answer;
    uint8_t pad2[60];
  };
  static_assert(sizeof(Request) == 128);
  const unsigned long kQuery = 0xC0804A0Aul, kLower = 0xC0804A0Bul;
  Request q = {};
  q.if_index = if_index;
  int mode = 0;
  if (ioctl(fd, kQuery, &q) >= 0) {
    if (q.status > 0) {
      mode = 1;
    } else if (q.status == 0) {
      Request l = {};
      l.if_index = if_index;
      if (ioctl(fd, kLower, &l) >= 0 && l.status != 0 && l.answer >= 0) {
        Request q2 = {};
        q2.if_index = l.answer;
        if (ioctl(fd, kQuery, &q2) >= 0 && q2.status >= 0) mode = 1;
      }
    }
  }
  close(fd);
  return mode;
}

// Sets receive stamping to all packets or none and transmit stamping on or off. Returns 0 or the
// errno of the failed ioctl, and leaves errno at 0 either way.
int orbix_enable_hw_timestamp(orbix_ring *, const char *device, uint8_t rx, uint8_t tx) {
  if (!device) return -1;
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  struct hwtstamp_config cfg = {};
  cfg.flags = 0;
  cfg.tx_type = tx ? HWTSTAMP_TX_ON : HWTSTAMP_TX_OFF;
  cfg.rx_filter = rx ? HWTSTAMP_FILTER_ALL : HWTSTAMP_FILTER_NONE;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", device);
  ifr.ifr_data = (char *)&cfg;
  int rc = ioctl(fd, SIOCSHWTSTAMP, &ifr) == 0 ? 0 : errno;
  close(fd);
  errno = 0;
  return rc;
}

}  // extern "C"
