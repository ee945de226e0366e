/*
 * Forwards packets from each ingress device to its paired egress device, dropping any packet whose
 * content hash was already seen within the de-duplication window. twinsieve_parse turns the
 * command line into settings. get_max_packet_len, open_segment and open_dx_segment then open the
 * rings for one twinsieve_direction. A forwarder thread (plain ring, zero-copy single packet, or
 * zero-copy burst) reads from that direction, hashes each packet, asks twinsieve_check whether to
 * drop it, and sends the rest with retries. All threads read the settings, the shutdown flag and
 * the optional shared clock through g_ctx, so twinsieve_set_context must run before any thread
 * starts; time_pulse_thread writes that clock.
 */
#include "twinsieve.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kring_sys.h"
#include "toolcommon.h"

namespace {

// Stays null until twinsieve_set_context; every send and thread function dereferences it without
// checking.
twinsieve_context* g_ctx = nullptr;

// Returning false lets the range expansion in parse_interface_notation stop at the first refusal
// instead of printing one message per remaining name.
bool add_interface(const std::string& name, std::vector<std::string>* list, FILE* err) {
  if (list->size() >= (size_t)TWINSIEVE_MAX_SEGMENTS) {
    fprintf(err, "Max number of interfaces exceeded, unable to run capture on %s\n", name.c_str());
    return false;
  }
  list->push_back(name);
  return true;
}

// strtoull accepts a leading minus and wraps the value, so '-' is refused before parsing. errno is
// cleared first because strtoull sets it only on overflow. Empty text and trailing characters are
// refused too, so "10ms" fails.
bool read_unsigned(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  if (*text == '-') return false;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno || end == text || *end) return false;
  *out = v;
  return true;
}

// Same checks as read_unsigned, but negatives pass; each caller checks the range it needs.
bool read_long(const char* text, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || end == text || *end) return false;
  *out = v;
  return true;
}

// Without -a the thread sleeps a microsecond between polls; with -a it spins.
void pause_a_moment(const twinsieve_settings* s) {
  if (!s->active_wait) usleep(1);
}

// Uses the nonzero nanosecond timestamp from the extended header when present, else converts
// sec/usec, e.g. 2 s and 5 us give 2,000,005,000 ns.
uint64_t ring_packet_time(const orbix_pkthdr& h) {
  if (h.extended_hdr.timestamp_ns) return h.extended_hdr.timestamp_ns;
  return h.ts.tv_sec * 1000000000ull + h.ts.tv_usec * 1000ull;
}

// Core -1 is split_core_list's default and means no binding; the message is printed only when
// binding succeeds.
void bind_thread(twinsieve_direction* d) {
  if (d->core < 0) return;
  if (bind_to_core((unsigned)d->core) == 0) printf("Thread running on core %d\n", d->core);
}

// Transient refusals (a full queue, a signal) are retried; any other one
// would be refused forever, so the packet is counted and left.
bool retry_send(int e) { return e == EAGAIN || e == ENOBUFS || e == EINTR; }

// Sends until the egress takes the packet, it is too long (left), the
// refusal is not a passing one (counted), or shutdown begins.
template <typename Send>
bool send_with_retry(twinsieve_direction* d, Send send) {
  // errno is cleared before each try, so a failed send that leaves errno at 0 is not retried but
  // counted in send_failed. An oversized packet (EMSGSIZE) is dropped uncounted. Shutdown is
  // checked only after a transient refusal, so a full egress cannot hold the thread once shutdown
  // is set.
  const twinsieve_settings* s = g_ctx->settings;
  for (;;) {
    errno = 0;
    if (send() >= 0) return true;
    const int e = errno;
    if (e == EMSGSIZE) return false;
    if (!retry_send(e)) {
      d->send_failed.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (g_ctx->shutdown.load(std::memory_order_relaxed)) return false;
    pause_a_moment(s);
  }
}

bool send_ring(twinsieve_direction* d, const u_char* data, uint32_t len) {
  const uint8_t flush = g_ctx->settings->flush ? 1 : 0;
  return send_with_retry(d, [&] { return orbix_send(d->tx, (const char*)data, len, flush); });
}

bool send_dx(twinsieve_direction* d, orbix_dx_packet_handle** h) {
  const uint8_t flush = g_ctx->settings->flush ? 1 : 0;
  return send_with_retry(d, [&] { return orbix_dx_send_packet(d->txq, h, flush); });
}

// Only meaningful when g_ctx->clock is set; both callers check that first.
uint64_t shared_now() { return g_ctx->clock->load(std::memory_order_relaxed); }

}  // namespace

void twinsieve_usage(FILE* out) {
  fprintf(out, "twinsieve v.%s (r%s)\n", TWINSIEVE_VERSION, TWINSIEVE_REVISION);
  fprintf(out, "A packet forwarder application with packet deduplication.\n");
  fprintf(out,
          "Usage:  twinsieve -i <device> -o <device> -c <cluster id> [-b]\n"
          "                [-h] [-g <core id>] [-f] [-v] [-a]\n\n");
  static const char* const rows[][2] = {
      {"-i <device>", "Ingress device (repeatable; name[a-b] expands to name<a> .. name<b>)"},
      {"-o <device>", "Egress device (same notations; the n-th -o pairs with the n-th -i)"},
      {"-c <cluster id>", "Zero-copy cluster id (default 110)"},
      {"-b", "Bridge mode: also forward from egress to ingress"},
      {"-B", "Use the zero-copy burst API"},
      {"-g <core id>", "Bind forwarding threads to cores (':'-separated: forward threads, then reverse)"},
      {"-a", "Active packet wait"},
      {"-f", "Flush packets immediately"},
      {"-d <msec>", "De-duplication window (msec); without it no de-duplication"},
      {"-s <gbps>", "Link speed (Gbps, default 10)"},
      {"-S <core id>", "Run the time-pulse thread on this core"},
      {"-R <nsec>", "Time resolution of the time-pulse thread (nsec)"},
      {"-v", "Verbose statistics"},
      {"-h", "Print this help"},
  };
  for (const auto& r : rows) fprintf(out, "%-17s %s\n", r[0], r[1]);
}

// A name without '[' is added as given. Otherwise the text from '[' must contain ']' and scan as
// "[a-b]"; the part before '[' is joined to each number, so "eth0@[0-3]" gives eth0@0 .. eth0@3.
// Text after ']' is ignored. A reversed range such as [3-1] adds nothing and prints nothing. i is
// long, so b = INT_MAX cannot overflow the increment.
void parse_interface_notation(const char* name, std::vector<std::string>* list, FILE* err) {
  const char* open = strchr(name, '[');
  if (!open) {
    add_interface(name, list, err);
    return;
  }
  int a, b;
  if (!strchr(open, ']') || sscanf(open, "[%d-%d]", &a, &b) != 2) {
    fprintf(err, "%s is not a supported notation\n", name);
    return;
  }
  const std::string prefix(name, (size_t)(open - name));
  for (long i = a; i <= b; i++)
    if (!add_interface(prefix + std::to_string(i), list, err)) break;
}

// Returns 0 after printing help for -h, 255 after printing usage to out for any error, and -1 when
// the settings are ready to run. optind is reset so that repeated calls rescan from argv[1]. A bad
// option does not stop the scan; every option is read, then a single usage is printed.
int twinsieve_parse(int argc, char** argv, twinsieve_settings* s, FILE* out, FILE* err) {
  optind = 1;
  opterr = 1;
  bool ok = true;
  uint64_t u;
  int c;
  static const option long_options[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  while ((c = getopt_long(argc, argv, "abBc:d:g:hi:o:fvR:s:S:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'a': s->active_wait = true; break;
      case 'b': s->bridge = true; break;
      case 'B': s->burst = true; break;
      case 'c':
        if (!read_long(optarg, &s->cluster_id) || s->cluster_id < 0) ok = false;
        break;
      case 'd':
        // A window of 0 ms would size a table for nothing.
        if (read_unsigned(optarg, &u) && u > 0 && u <= UINT64_MAX / 4000000) s->window_ns = u * 1000000;
        else ok = false;
        break;
      case 'g': s->core_list = optarg; break;
      case 'h': twinsieve_usage(out); return 0;
      case 'i': parse_interface_notation(optarg, &s->in, err); break;
      case 'o': parse_interface_notation(optarg, &s->out, err); break;
      case 'f': s->flush = true; break;
      case 'v': s->verbose = true; break;
      case 'R':
        if (!read_unsigned(optarg, &s->resolution_ns)) ok = false;
        break;
      case 's': {
        char* end = nullptr;
        s->gbps = strtod(optarg, &end);
        // The minimum inter-packet time divides by the speed.
        if (end == optarg || *end || !(s->gbps > 0) || s->gbps > 1e6) ok = false;
        break;
      }
      case 'S':
        s->time_pulse = true;
        // pulse_core may be negative; time_pulse_thread then runs without binding.
        if (!read_long(optarg, &s->pulse_core)) ok = false;
        break;
      // getopt_long returns '?' for an unknown option or a missing argument, and with opterr set
      // it prints its own message to stderr, not to err.
      default: ok = false; break;
    }
  }
  // optind < argc means non-option words were left over. Equal list sizes also catch a missing -o,
  // because every -i needs an -o.
  if (!ok || optind < argc || s->in.empty() || s->in.size() != s->out.size()) {
    twinsieve_usage(out);
    return 255;
  }
  return -1;
}

// Both lists are reset to -1 (unbound) for every segment. ':'-separated items fill forward first,
// then reverse, and extra items are ignored. Each number is taken modulo the online CPU count:
// "1:2:9:4" with 2 segments and 8 CPUs gives forward {1,2} and reverse {1,4}. The loop runs while
// from <= size, so an empty item after a final ':' is still consumed and stays -1.
void split_core_list(const std::string& text, size_t segments, long online_cpus, std::vector<int>* forward,
                     std::vector<int>* reverse) {
  forward->assign(segments, -1);
  reverse->assign(segments, -1);
  if (text.empty() || online_cpus <= 0) return;
  size_t i = 0, from = 0;
  while (from <= text.size()) {
    size_t to = text.find(':', from);
    if (to == std::string::npos) to = text.size();
    const std::string item = text.substr(from, to - from);
    // atol gives 0 for non-numeric text, so such an item binds to core 0. A negative number stays
    // negative after %, and bind_thread skips it.
    const int core = item.empty() ? -1 : (int)(atol(item.c_str()) % online_cpus);
    if (i < segments) (*forward)[i] = core;
    else if (i < 2 * segments) (*reverse)[i - segments] = core;
    i++;
    from = to + 1;
  }
}

// Divides the window by 670/gbps ns and multiplies by 4: a 1 ms window at 10 Gbps gives 1e6 / 67 *
// 4 = 59701.49, truncated to 59701, which inplace2_alloc rounds up to 65536.
uint64_t twinsieve_table_buckets(uint64_t window_ns, double gbps) {
  const double t = 670.0 / gbps;
  return (uint64_t)((double)window_ns / t * 4);
}

// Checks only at the start of each line; strtoul skips the spaces after the 13-character key.
// Returns 0 when no line matches.
uint32_t twinsieve_rx_slot_size(const char* text) {
  const char* p = text;
  while (p && *p) {
    if (strncmp(p, "RX Slot Size:", 13) == 0) return (uint32_t)strtoul(p + 13, nullptr, 10);
    p = strchr(p, '\n');
    if (p) p++;
  }
  return 0;
}

// Strips an optional "scheme:" prefix and "@queue" suffix, then tries the slot size in the
// device's info file. If there is no file or the slot is 0, it opens the full device name and
// takes the card's max packet size when that holds mtu + 14, else mtu + 18. For example, MTU 1500
// with a max of 0 gives 1518. A device that cannot be opened gives 1536.
uint32_t get_max_packet_len(const char* device) {
  const char* colon = strchr(device, ':');
  std::string name = colon ? colon + 1 : device;
  name = name.substr(0, name.find('@'));
  // The name becomes part of a path: only a plain interface name may.
  if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
    FILE* f = fopen(orbix_kr_device_info_path(name.c_str()).c_str(), "r");
    if (f) {
      char text[4096];
      // At most 4095 bytes are read, leaving room for the terminating zero that
      // twinsieve_rx_slot_size relies on.
      const size_t n = fread(text, 1, sizeof text - 1, f);
      fclose(f);
      text[n] = 0;
      const uint32_t slot = twinsieve_rx_slot_size(text);
      if (slot) return slot;
    }
  }
  orbix_ring* r = orbix_open(device, 1536, ORBIX_FLAG_MODE_BIT14);
  if (!r) return 1536;
  const uint32_t mtu = orbix_get_mtu(r);
  orbix_card_settings cs{};
  orbix_get_card_settings(r, &cs);
  orbix_close(r);
  return cs.max_packet_size >= mtu + 14 ? cs.max_packet_size : mtu + 18;
}

void twinsieve_set_context(twinsieve_context* ctx) { g_ctx = ctx; }

// An empty string means pcap_device_problem had nothing to report; open_segment then prints its
// generic message.
std::string twinsieve_pcap_problem(const char* device, int err, bool at_open) {
  char text[512];
  if (!::pcap_device_problem(device, err, at_open ? 1 : 0, text, sizeof(text))) return "";
  return text;
}

// Returns -1 at the first failure with whatever rings were already opened still set in d;
// close_segment closes those it finds. TX is opened with the same length as RX so every received
// frame fits.
int open_segment(twinsieve_context* ctx, twinsieve_direction* d) {
  const uint32_t len = get_max_packet_len(d->rx_name.c_str());
  // Hardware timestamps are requested only when packets are timed by their own headers; with -S
  // the shared clock supplies the time.
  const uint32_t rx_flags = ctx->settings->time_pulse ? ORBIX_FLAG_PROMISC : ORBIX_FLAG_PROMISC | ORBIX_FLAG_HW_TIMESTAMP;
  d->rx = orbix_open(d->rx_name.c_str(), len, rx_flags);
  if (!d->rx) {
    const int err = errno;
    const std::string problem = twinsieve_pcap_problem(d->rx_name.c_str(), err, true);
    if (!problem.empty()) {
      // stdout is flushed first so that earlier progress lines appear before the problem written
      // to stderr.
      fflush(stdout);
      fprintf(stderr, "%s\n", problem.c_str());
    } else {
      printf("orbix_open error [%s] Please check that %s is up and not already used\n", strerror(err),
             d->rx_name.c_str());
    }
    return -1;
  }
  orbix_set_application_name(d->rx, "twinsieve-rx");
  orbix_set_direction(d->rx, ORBIX_DIRECTION_RX_ONLY);
  orbix_set_socket_mode(d->rx, ORBIX_RECV_ONLY);
  if (orbix_enable_ring(d->rx) != 0) {
    printf("Unable to enable RX ring :-(\n");
    return -1;
  }
  // A pcap: device reads a file whether or not the file is there: it never
  // sends, so its name is not for -o (nor, in bridge mode, for -i).
  if (strncmp(d->tx_name.c_str(), "pcap:", 5) == 0) {
    printf("%s cannot send: a pcap: device only reads a file, an egress must be a network device\n",
           d->tx_name.c_str());
    printf("Unable to enable TX ring :-(\n");
    return -1;
  }
  d->tx = orbix_open(d->tx_name.c_str(), len, 0);
  if (!d->tx) {
    printf("orbix_open error [%s] Please check that %s is up and not already used\n", strerror(errno),
           d->tx_name.c_str());
    return -1;
  }
  orbix_set_application_name(d->tx, "twinsieve-tx");
  orbix_set_socket_mode(d->tx, ORBIX_SEND_ONLY);
  // A ring that cannot send would have every packet retried forever.
  if (orbix_enable_ring(d->tx) != 0 || !d->tx->ops.send) {
    if (!d->tx->ops.send) printf("%s cannot send\n", d->tx_name.c_str());
    printf("Unable to enable TX ring :-(\n");
    return -1;
  }
  return 0;
}

// Takes every packet handle from the cluster before opening any queue; a missing handle ends setup
// before any queue is opened.
int open_dx_segment(twinsieve_context* ctx, twinsieve_direction* d) {
  for (auto& h : d->handles) {
    h = orbix_dx_get_packet_handle(ctx->cluster);
    if (!h) {
      printf("orbix_dx_get_packet_handle error\n");
      return -1;
    }
  }
  d->rxq = orbix_dx_open_device(ctx->cluster, d->rx_name.c_str(), 0,
                                ctx->settings->time_pulse ? 0 : ORBIX_DX_DEV_HW_TIMESTAMP);
  if (!d->rxq) {
    printf("orbix_dx_open_device error [%s] Please check that %s is up and not already used\n", strerror(errno),
           d->rx_name.c_str());
    return -1;
  }
  d->txq = orbix_dx_open_device(ctx->cluster, d->tx_name.c_str(), 1, 0);
  if (!d->txq) {
    printf("orbix_dx_open_device error [%s] Please check that %s is up and not already used\n", strerror(errno),
           d->tx_name.c_str());
    return -1;
  }
  return 0;
}

void close_segment(twinsieve_direction* d) {
  if (d->rx) orbix_close(d->rx);
  if (d->tx) orbix_close(d->tx);
  // Nulling both rings means a second call closes nothing.
  d->rx = d->tx = nullptr;
}

// Loops until shutdown or a receive error. Packets sent since the last idle moment are flushed as
// soon as input goes quiet, so they do not wait in the TX buffer. A nonzero twinsieve_check result
// drops the packet. Without a table the hash stays 0 and window 0 never reports a duplicate.
void* forwarder_thread(void* arg) {
  auto* d = static_cast<twinsieve_direction*>(arg);
  const twinsieve_settings* s = g_ctx->settings;
  bind_thread(d);
  bool unflushed = false;
  orbix_pkthdr hdr;
  while (!g_ctx->shutdown.load(std::memory_order_relaxed)) {
    u_char* data = nullptr;
    const int rc = orbix_recv(d->rx, &data, 0, &hdr, 0);
    if (rc < 0) {
      // Only a file says why it stopped: -2 is its end, -1 damage.
      if (rc == -1 && strncmp(d->rx_name.c_str(), "pcap:", 5) == 0) d->rx_error = errno ? errno : EIO;
      // Marks the direction as stopped for whoever watches it, whether the cause was a file's end
      // or an error.
      d->ended.store(true);
      break;
    }
    if (rc == 0) {
      if (unflushed) {
        orbix_flush_tx_packets(d->tx);
        unflushed = false;
      }
      pause_a_moment(s);
      continue;
    }
    // The shared clock, when present, overrides the packet's own timestamp.
    const uint64_t now = g_ctx->clock ? shared_now() : ring_packet_time(hdr);
    const uint64_t hash = d->table ? twinsieve_hash(data, hdr.caplen) : 0;
    if (twinsieve_check(d, hash, now, s->window_ns, hdr.len)) continue;
    if (send_ring(d, data, hdr.caplen)) unflushed = true;
  }
  // With -f each send already flushed; otherwise the packets still buffered are pushed out before
  // the thread exits.
  if (!s->flush) orbix_flush_tx_packets(d->tx);
  return nullptr;
}

namespace {

// Converts the handle's seconds and nanoseconds to a single ns count unless the shared clock is in
// use.
uint64_t handle_time(const orbix_dx_packet_handle* h) {
  return g_ctx->clock ? shared_now() : uint64_t(h->seconds) * 1000000000ull + h->nanoseconds;
}

// Nothing received: publish what was sent since, then wait a moment.
void dx_idle(twinsieve_direction* d, bool* unsynced) {
  if (*unsynced) {
    orbix_dx_sync_queue(d->txq, 1);
    *unsynced = false;
  }
  pause_a_moment(g_ctx->settings);
}

// Publishes what is still queued for sending (already done per packet under -f), then syncs the RX
// queue before the thread ends.
void dx_finish(twinsieve_direction* d) {
  if (!g_ctx->settings->flush) orbix_dx_sync_queue(d->txq, 1);
  orbix_dx_sync_queue(d->rxq, 0);
}

}  // namespace

// Handles one packet at a time in handles[0]; unsynced records sends that have not yet been
// published by dx_idle or dx_finish.
void* dx_forwarder_thread(void* arg) {
  auto* d = static_cast<twinsieve_direction*>(arg);
  const twinsieve_settings* s = g_ctx->settings;
  bind_thread(d);
  bool unsynced = false;
  for (;;) {
    if (g_ctx->shutdown.load(std::memory_order_relaxed)) break;
    const int rc = orbix_dx_recv_packet(d->rxq, &d->handles[0], 0);
    if (rc < 0) {
      d->ended.store(true);
      break;
    }
    if (rc == 0) {
      dx_idle(d, &unsynced);
      continue;
    }
    orbix_dx_packet_handle* h = d->handles[0];
    const uint64_t now = handle_time(h);
    const uint64_t hash = d->table ? twinsieve_hash(orbix_dx_packet_data(h, d->rxq), h->len) : 0;
    if (twinsieve_check(d, hash, now, s->window_ns, h->len)) continue;
    if (send_dx(d, &d->handles[0])) unsynced = true;
  }
  dx_finish(d);
  return nullptr;
}

// Hashes the whole burst first, then checks and sends each packet, and syncs TX (unless -f) and RX
// once per burst. hashes starts zeroed, so without a table every check sees hash 0, as the
// single-packet paths do.
void* dx_burst_forwarder_thread(void* arg) {
  auto* d = static_cast<twinsieve_direction*>(arg);
  const twinsieve_settings* s = g_ctx->settings;
  bind_thread(d);
  bool unsynced = false;
  uint64_t hashes[TWINSIEVE_HANDLES] = {};
  while (!g_ctx->shutdown.load(std::memory_order_relaxed)) {
    const int n = orbix_dx_recv_packet_burst(d->rxq, d->handles, TWINSIEVE_HANDLES, 0);
    if (n < 0) {
      d->ended.store(true);
      break;
    }
    if (n == 0) {
      dx_idle(d, &unsynced);
      continue;
    }
    // The first packet's time stands for the whole burst, so all its packets are judged against
    // the window as if they arrived together.
    const uint64_t now = handle_time(d->handles[0]);
    if (d->table)
      for (int i = 0; i < n; i++) hashes[i] = twinsieve_hash(orbix_dx_packet_data(d->handles[i], d->rxq), d->handles[i]->len);
    for (int i = 0; i < n; i++) {
      if (twinsieve_check(d, hashes[i], now, s->window_ns, d->handles[i]->len)) continue;
      if (send_dx(d, &d->handles[i])) unsynced = true;
    }
    if (!s->flush) {
      orbix_dx_sync_queue(d->txq, 1);
      unsynced = false;
    }
    orbix_dx_sync_queue(d->rxq, 0);
  }
  dx_finish(d);
  return nullptr;
}

// Publishes CLOCK_REALTIME into the shared clock whenever it has advanced at least 100 ns. It
// sleeps a microsecond only when the resolution is at least 100000 ns and the next publish is more
// than 99999 ns away; for example, with -R 200000, just after a publish, 200000 > 99999 so it
// sleeps. Otherwise it spins. g_ctx->clock must be set.
void* time_pulse_thread(void*) {
  const twinsieve_settings* s = g_ctx->settings;
  if (s->pulse_core >= 0) {
    bind_to_core((unsigned)s->pulse_core);
    printf("Timer running on core %d\n", (int)s->pulse_core);
  }
  uint64_t last = 0;
  while (!g_ctx->shutdown.load(std::memory_order_relaxed)) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t now = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
    if (now >= last + 100) {
      g_ctx->clock->store(now, std::memory_order_relaxed);
      last = now;
    }
    if (s->resolution_ns > 99999 && last + s->resolution_ns > now + 99999) usleep(1);
  }
  return nullptr;
}

// Absolute counters are always printed, and the "Table full" line only when unchecked is nonzero.
// Rates start from the second call and use differences from the previous call over elapsed
// seconds, with a non-positive gap treated as 1 ms. Bytes per second divided by 1.25e8 gives Gbps:
// 250,000,000 bytes over 2 s is 1.00 Gbps.
std::string twinsieve_stats_text(twinsieve_stats_state* st, double now_ms, uint64_t packets, uint64_t drops,
                                 uint64_t dups, uint64_t bytes, uint64_t unchecked) {
  char a[64], b[64], c[64], e[64], buf[512];
  std::string text = "=========================\n";
  orbix_format_number(a, sizeof a, 0, (double)packets);
  orbix_format_number(b, sizeof b, 0, (double)drops);
  orbix_format_number(c, sizeof c, 0, (double)dups);
  orbix_format_number(e, sizeof e, 0, (double)bytes);
  snprintf(buf, sizeof buf, "Absolute Stats: %s pkts (%s drops) (%s dups) - %s bytes\n", a, b, c, e);
  text += buf;
  if (unchecked) {
    orbix_format_number(a, sizeof a, 0, (double)unchecked);
    snprintf(buf, sizeof buf, "Table full: %s pkts forwarded unchecked\n", a);
    text += buf;
  }
  if (st->have_previous) {
    double elapsed = (now_ms - st->previous_ms) / 1000.0;
    if (elapsed <= 0) elapsed = 0.001;
    orbix_format_number(a, sizeof a, 1, (double)(packets - st->packets) / elapsed);
    orbix_format_number(b, sizeof b, 1, (double)(drops - st->drops) / elapsed);
    orbix_format_number(c, sizeof c, 1, (double)(bytes - st->bytes) / 1.25e8 / elapsed);
    snprintf(buf, sizeof buf, "Actual Stats: %s pps (%s drops) - %s Gbps\n", a, b, c);
    text += buf;
  }
  text += "=========================\n\n";
  // Saves this call's counters and time as the base for the next rates; dups is not saved, since
  // no duplicate rate is shown.
  st->started = true;
  st->have_previous = true;
  st->previous_ms = now_ms;
  st->packets = packets;
  st->bytes = bytes;
  st->drops = drops;
  return text;
}
