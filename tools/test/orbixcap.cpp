// orbixcap: a small command-line program over the capture ring API, to check
// its behaviour from a shell. Test tool, not installed.
#include <arpa/inet.h>
#include <getopt.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "orbix.h"

namespace {

// Set to 1 by the signal handlers; the send loop in send_file and the capture loop in main both
// test it before each packet, so a signal ends either one after the packet in hand.
volatile sig_atomic_t g_stop = 0;
// Only the capture path sets this, to the first ring once all rings are open. It is cleared before
// the rings are closed, so a late signal never reaches a closed ring.
orbix_ring *g_ring = nullptr;

// Besides raising g_stop, hands the first capture ring to orbix_breakloop. Without that, the loops
// would see the flag only when they next come back from the library.
void on_signal(int) {
  g_stop = 1;
  if (g_ring) orbix_breakloop(g_ring);
}

// Called with stdout for -h (exit 0) and with stderr for option errors (exit 2).
void usage(FILE *out) {
  fputs(
      "usage: orbixcap -i DEV [options]     capture from DEV\n"
      "       orbixcap -i DEV --send FILE   send the frames of a pcap file on DEV\n"
      "       orbixcap --list | --devlist TEXT | --version | --speed DEV\n"
      "options:\n"
      "  -s CAPLEN        capture length (default 65600)\n"
      "  -f FILTER        BPF filter expression\n"
      "  -c N             stop after N packets\n"
      "  -w FILE          write the packets to a pcap file (default: one line each on stdout)\n"
      "  -T SECONDS       stop after SECONDS without a packet (default: run until signalled)\n"
      "  -q               count only: no packet lines\n"
      "  --lib-bpf        filter in the library instead of the capture module\n"
      "  --promisc        promiscuous mode\n"
      "  --hwts           hardware timestamps\n"
      "  --direction N    0 both, 1 received only, 2 sent only\n"
      "  --vlan ID        keep only this VLAN (kernel ring devices)\n"
      "  --app-name NAME  application name published for the ring\n"
      "  --flags HEX      ORed into the open flags (0x800 chunk mode, 0x20000 flow offload, ...)\n"
      "  --default-action N   after enabling: the hardware default action (1 drops what no rule passes)\n"
      "  --all-channels   open every receive channel of DEV (\"DEV@N\"), all into one output;\n"
      "                   \"ring N captured C\" per channel at the end\n"
      "  --hw-rule TEXT   after enabling: a hardware rule (family 4), repeatable:\n"
      "                   '[v4|v6|v0] [src=A[/M]] [dst=A[/M]] [sport=N] [dport=N] [proto=N] [vlan=N]\n"
      "                    [prio=N] [id=N] [value=N] action=N'\n",
      out);
}

// Uses the monotonic clock, so the -T idle timeout is measured in elapsed seconds and is not moved
// by changes to the wall clock.
double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Copies the raw bytes of v into the rule at byte offset off, in the machine's byte order and with
// no alignment needed. For example, put<uint16_t>(r, 78, 80) fills bytes 78 and 79.
template <typename T>
void put(orbix_hw_rule *r, size_t off, T v) {
  memcpy(r->bytes + off, &v, sizeof v);
}

// strtoul with base 0 takes decimal, 0x-prefixed hex and 0-prefixed octal. It fails on empty text,
// trailing characters, overflow (errno) or a value above max; *out is written only on success.
bool number(const std::string &text, unsigned long max, unsigned long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text.c_str(), &end, 0);
  if (*end || errno || v > max) return false;
  *out = v;
  return true;
}

// address[/len] into the 16-byte address and mask fields of a family-4
// rule: IPv4 as a host-order number in the first 4 bytes, IPv6 as bytes.
bool address(const std::string &text, bool v6, uint8_t addr[16], uint8_t mask[16]) {
  // The prefix length defaults to the full width, so an address without /M gets an all-ones mask.
  std::string a = text;
  unsigned long len = v6 ? 128 : 32;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    a = text.substr(0, slash);
    // The prefix is capped at 32 for IPv4 and 128 for IPv6. A bad prefix fails the whole word.
    if (!number(text.substr(slash + 1), v6 ? 128 : 32, &len)) return false;
  }
  memset(addr, 0, 16);
  memset(mask, 0, 16);
  if (!v6) {
    struct in_addr in;
    if (inet_pton(AF_INET, a.c_str(), &in) != 1) return false;
    uint32_t host = ntohl(in.s_addr), m = len ? 0xFFFFFFFFu << (32 - len) : 0;
    // The memcpy keeps the host-order value in machine byte order, unlike the IPv6 branch below,
    // which stores the address bytes in network order.
    memcpy(addr, &host, 4);
    memcpy(mask, &m, 4);
    return true;
  }
  if (inet_pton(AF_INET6, a.c_str(), addr) != 1) return false;
  for (unsigned i = 0; i < 16; i++) {
    // Bits of the prefix that fall into byte i. Example /20: bytes 0 and 1 get 0xFF, byte 2 has 4
    // bits and gets 0xF0, and every later byte has 0 bits. For 0 bits, 0xFF << 8 truncates to 0.
    unsigned bits = len > 8 * i ? len - 8 * i : 0;
    mask[i] = bits >= 8 ? 0xFF : (uint8_t)(0xFF << (8 - bits));
  }
  return true;
}

// One --hw-rule text as a family-4 rule; false with the offending word.
bool parse_hw_rule(const std::string &text, orbix_hw_rule *r, std::string *bad) {
  // Every byte not set by a word below stays zero.
  memset(r, 0, sizeof *r);
  // Layout used here: family u32@0, id u16@4, prio u16@6, action u32@8, src 12-27, dst 28-43, src
  // mask 44-59, dst mask 60-75, sport u16@76, dport u16@78, vlan u16@80, version byte 82, proto
  // byte 83, value u32@86.
  put<uint32_t>(r, 0, 4);
  // id starts as 0xFFFF and stays so unless an id=N word replaces it. main prints whatever id the
  // rule holds after it is added.
  put<uint16_t>(r, 4, 0xFFFF);
  // The first guess at the address family: any ':' in the whole text means IPv6. An explicit v4,
  // v6 or v0 word overrides it.
  bool v6 = text.find(':') != std::string::npos, have_action = false;
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // The first pass settles the family before any address is parsed, so "src=A v6" works like "v6
  // src=A". The last version word wins, and v0 parses addresses as IPv4.
  int version = -1;
  for (const std::string &w : words)
    if (w == "v6") v6 = true, version = 6;
    else if (w == "v4") v6 = false, version = 4;
    else if (w == "v0") v6 = false, version = 0;
  // The second pass sets *bad before it checks each word, so a failed return names the word that
  // caused it.
  for (const std::string &w : words) {
    *bad = w;
    if (w == "v4" || w == "v6" || w == "v0") continue;
    size_t eq = w.find('=');
    if (eq == std::string::npos) return false;
    std::string key = w.substr(0, eq), val = w.substr(eq + 1);
    unsigned long n = 0;
    if (key == "src" || key == "dst") {
      uint8_t a[16], m[16];
      if (!address(val, v6, a, m)) return false;
      memcpy(r->bytes + (key == "src" ? 12 : 28), a, 16);
      memcpy(r->bytes + (key == "src" ? 44 : 60), m, 16);
    } else if ((key == "sport" || key == "dport") && number(val, 65535, &n)) {
      put<uint16_t>(r, key == "sport" ? 76 : 78, (uint16_t)n);
    } else if (key == "proto" && number(val, 255, &n)) {
      r->bytes[83] = (uint8_t)n;
    } else if (key == "vlan" && number(val, 4095, &n)) {
      put<uint16_t>(r, 80, (uint16_t)n);
    } else if (key == "prio" && number(val, 65535, &n)) {
      put<uint16_t>(r, 6, (uint16_t)n);
    } else if (key == "id" && number(val, 65535, &n)) {
      put<uint16_t>(r, 4, (uint16_t)n);
    } else if (key == "value" && number(val, 0xFFFFFFFFul, &n)) {
      put<uint32_t>(r, 86, (uint32_t)n);
    } else if (key == "action" && number(val, 0xFFFFFFFFul, &n)) {
      put<uint32_t>(r, 8, (uint32_t)n);
      have_action = true;
    } else {
      return false;
    }
  }
  r->bytes[82] = version >= 0 ? (uint8_t)version : v6 ? 6 : 4;
  *bad = "action=N missing";
  // Only action= is required. Without it the function fails, and *bad then holds the
  // missing-action text rather than a word.
  return have_action;
}

// Prints one tab-separated line per entry of the device list (name, system name, module, index, up
// flag, MAC), frees the list and always returns 0.
int list_devices() {
  orbix_if *all = orbix_findalldevs();
  for (orbix_if *i = all; i; i = i->next)
    printf("%s\t%s\t%s\tifindex=%d\tup=%d\t%02x:%02x:%02x:%02x:%02x:%02x\n", i->name, i->system_name, i->module,
           i->if_index, i->up, i->mac[0], i->mac[1], i->mac[2], i->mac[3], i->mac[4], i->mac[5]);
  orbix_freealldevs(all);
  return 0;
}

// Plays a pcap file out on dev. The file is opened first and the ring second; the ring takes the
// maximum capture length and the caller's flags and is set to send-only before it is enabled.
int send_file(const char *dev, const char *file, uint32_t flags) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *in = pcap_open_offline(file, err);
  if (!in) {
    fprintf(stderr, "orbixcap: %s\n", err);
    return 1;
  }
  orbix_ring *ring = orbix_open(dev, ORBIX_MAX_CAPLEN, flags);
  if (!ring) {
    fprintf(stderr, "orbixcap: cannot open %s: %s\n", dev, strerror(errno));
    pcap_close(in);
    return 1;
  }
  int status = 0;
  orbix_set_socket_mode(ring, ORBIX_SEND_ONLY);
  // A failed enable does not return early. It only sets status, which skips the loop, so the ring
  // and file are still closed below.
  if (orbix_enable_ring(ring) != 0) {
    fprintf(stderr, "orbixcap: cannot enable %s\n", dev);
    status = 1;
  }
  unsigned long sent = 0;
  struct pcap_pkthdr *h;
  const u_char *data;
  // Ends at the file's end or on a read error (pcap_next_ex other than 1), on a signal, or after a
  // failed send.
  while (status == 0 && !g_stop && pcap_next_ex(in, &h, &data) == 1) {
    int rc;
    // A zero-copy adapter ring answers EAGAIN while every transmit
    // descriptor is still with the adapter: wait for one (10 s at most).
    for (int tries = 0;; tries++) {
      rc = orbix_send(ring, (const char *)data, h->caplen, 1);
      // Retries only on EAGAIN. Up to 100000 tries with 100 µs sleeps makes the 10 s bound.
      if (rc >= 0 || errno != EAGAIN || tries >= 100000 || g_stop) break;
      usleep(100);
    }
    if (rc < 0) {
      fprintf(stderr, "orbixcap: send of frame %lu (%u bytes) failed: %d (%s)\n", sent + 1, h->caplen, rc,
              strerror(errno));
      status = 1;
      break;
    }
    sent++;
  }
  // The count is printed on failure too, so it tells how many frames went out before the failing
  // one.
  printf("sent %lu\n", sent);
  orbix_close(ring);
  pcap_close(in);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  const char *dev = nullptr, *filter = nullptr, *out_file = nullptr, *send = nullptr, *app_name = nullptr;
  // flags collects every --lib-bpf, --promisc, --hwts and --flags value by OR.
  uint32_t caplen = ORBIX_MAX_CAPLEN, flags = 0;
  // 0 means no packet limit.
  unsigned long count = 0;
  // 0 means no idle limit.
  double idle_timeout = 0;
  // -1 means the option was not given, so the ring setting is left alone.
  int direction = -1, vlan = -1;
  // -1 means no --default-action. Negative values typed by the user also count as not given,
  // because main checks for >= 0.
  long default_action = -1;
  std::vector<orbix_hw_rule> hw_rules;
  bool quiet = false, all_channels = false;
  // Starting at 256 keeps the long-only codes clear of any short-option character getopt_long can
  // return.
  enum { OPT_SEND = 256, OPT_LIST, OPT_DEVLIST, OPT_VERSION, OPT_SPEED, OPT_LIBBPF, OPT_PROMISC, OPT_DIR, OPT_VLAN,
         OPT_APP, OPT_HWTS, OPT_FLAGS, OPT_DEFAULT_ACTION, OPT_HW_RULE, OPT_ALL_CHANNELS };
  static const struct option longopts[] = {
      {"send", required_argument, nullptr, OPT_SEND},       {"list", no_argument, nullptr, OPT_LIST},
      {"devlist", required_argument, nullptr, OPT_DEVLIST}, {"version", no_argument, nullptr, OPT_VERSION},
      {"speed", required_argument, nullptr, OPT_SPEED},     {"lib-bpf", no_argument, nullptr, OPT_LIBBPF},
      {"promisc", no_argument, nullptr, OPT_PROMISC},       {"direction", required_argument, nullptr, OPT_DIR},
      {"vlan", required_argument, nullptr, OPT_VLAN},       {"app-name", required_argument, nullptr, OPT_APP},
      {"hwts", no_argument, nullptr, OPT_HWTS},
      {"flags", required_argument, nullptr, OPT_FLAGS},     {"default-action", required_argument, nullptr, OPT_DEFAULT_ACTION},
      {"hw-rule", required_argument, nullptr, OPT_HW_RULE}, {"all-channels", no_argument, nullptr, OPT_ALL_CHANNELS},
      {"help", no_argument, nullptr, 'h'},                  {nullptr, 0, nullptr, 0}};
  int c;
  // Options are handled in command-line order. --list, --devlist, --version and --speed act and
  // return at once, so options after them are never read.
  while ((c = getopt_long(argc, argv, "i:s:f:c:w:T:qh", longopts, nullptr)) != -1) {
    char *end = nullptr;
    switch (c) {
      case 'i': dev = optarg; break;
      case 's':
        // Decimal only. Empty text, trailing characters or zero exit with status 2.
        caplen = (uint32_t)strtoul(optarg, &end, 10);
        if (!*optarg || *end || caplen == 0) {
          fprintf(stderr, "orbixcap: bad capture length '%s'\n", optarg);
          return 2;
        }
        break;
      case 'f': filter = optarg; break;
      // No end check here. Text that starts with no digits gives 0, which means no limit.
      case 'c': count = strtoul(optarg, nullptr, 10); break;
      case 'w': out_file = optarg; break;
      case 'T': idle_timeout = atof(optarg); break;
      case 'q': quiet = true; break;
      case OPT_SEND: send = optarg; break;
      case OPT_LIST: return list_devices();
      case OPT_DEVLIST: {
        orbix_device_list *list = orbix_parse_device_list(optarg);
        if (!list) {
          fprintf(stderr, "%s: not a valid orbix device name\n", optarg);
          return 1;
        }
        orbix_dump_device_list(list);
        orbix_free_device_list(list);
        return 0;
      }
      case OPT_VERSION: {
        uint32_t v;
        orbix_version(nullptr, &v);
        // The version is packed one byte per field. Example: 0x00080403 prints 8.4.3.
        printf("%u.%u.%u\n", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
        return 0;
      }
      case OPT_SPEED: printf("%u\n", orbix_get_ethtool_link_speed(optarg)); return 0;
      case OPT_LIBBPF: flags |= ORBIX_FLAG_USERSPACE_BPF; break;
      case OPT_PROMISC: flags |= ORBIX_FLAG_PROMISC; break;
      case OPT_HWTS: flags |= ORBIX_FLAG_HW_TIMESTAMP; break;
      case OPT_DIR: direction = atoi(optarg); break;
      case OPT_VLAN: vlan = atoi(optarg); break;
      case OPT_APP: app_name = optarg; break;
      case OPT_FLAGS: {
        // Read as hex, with or without a 0x prefix. Anything over 32 bits is refused.
        unsigned long v = strtoul(optarg, &end, 16);
        if (!*optarg || *end || v > 0xFFFFFFFFul) {
          fprintf(stderr, "orbixcap: bad flags '%s'\n", optarg);
          return 2;
        }
        flags |= (uint32_t)v;
        break;
      }
      case OPT_DEFAULT_ACTION:
        default_action = strtol(optarg, &end, 10);
        if (!*optarg || *end) {
          fprintf(stderr, "orbixcap: bad default action '%s'\n", optarg);
          return 2;
        }
        break;
      case OPT_HW_RULE: {
        orbix_hw_rule r;
        std::string bad;
        // Rules are parsed as they appear, so a bad one exits with status 2 before any device is
        // opened.
        if (!parse_hw_rule(optarg, &r, &bad)) {
          fprintf(stderr, "orbixcap: bad hardware rule '%s' (%s)\n", optarg, bad.c_str());
          return 2;
        }
        hw_rules.push_back(r);
        break;
      }
      case OPT_ALL_CHANNELS: all_channels = true; break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  // -i is required and no positional arguments are accepted.
  if (!dev || optind != argc) {
    usage(stderr);
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // Sending uses only dev, the file and flags. Capture options such as -f, -c and -w are ignored.
  if (send) return send_file(dev, send, flags);

  std::vector<orbix_ring *> rings;
  if (all_channels) {
    orbix_ring *opened[64] = {};
    // Every capture open adds ORBIX_FLAG_LONG_HEADER. The loop below reads
    // h.extended_hdr.timestamp_ns. The array has room for 64 channel rings.
    int n = orbix_open_multichannel(dev, caplen, flags | ORBIX_FLAG_LONG_HEADER, opened);
    if (n <= 0) {
      fprintf(stderr, "orbixcap: cannot open the channels of %s: %s\n", dev, strerror(errno));
      return 1;
    }
    rings.assign(opened, opened + n);
  } else {
    orbix_ring *one = orbix_open(dev, caplen, flags | ORBIX_FLAG_LONG_HEADER);
    if (!one) {
      fprintf(stderr, "orbixcap: cannot open %s: %s\n", dev, strerror(errno));
      return 1;
    }
    rings.push_back(one);
  }
  // Each error exit after a successful open goes through this, so no ring is left open.
  auto close_all = [&rings]() {
    for (orbix_ring *r : rings) orbix_close(r);
    rings.clear();
  };
  // Signals, the default action, hardware rules and the stats file name all go to the first ring
  // only. Filters and other settings go to every ring.
  orbix_ring *ring = rings[0];
  g_ring = ring;
  // Each ring is configured in this order: application name, direction, VLAN, filter, receive-only
  // mode, and enable last. Any failure closes all rings and exits 1.
  for (orbix_ring *r : rings) {
    if (app_name) orbix_set_application_name(r, app_name);
    if (direction >= 0 && orbix_set_direction(r, direction) != 0) {
      fprintf(stderr, "orbixcap: cannot set direction %d\n", direction);
      close_all();
      return 1;
    }
    if (vlan >= 0 && orbix_set_vlan_id(r, (u_int)vlan) != 0) {
      fprintf(stderr, "orbixcap: cannot set VLAN %d\n", vlan);
      close_all();
      return 1;
    }
    if (filter && orbix_set_bpf_filter(r, filter) != 0) {
      fprintf(stderr, "orbixcap: bad filter '%s'\n", filter);
      close_all();
      return 1;
    }
    orbix_set_socket_mode(r, ORBIX_RECV_ONLY);
    if (orbix_enable_ring(r) != 0) {
      fprintf(stderr, "orbixcap: cannot enable %s\n", dev);
      close_all();
      return 1;
    }
  }
  pcap_t *dead = nullptr;
  pcap_dumper_t *dumper = nullptr;
  if (out_file) {
    // A dead handle with Ethernet link type, caplen as snap length and nanosecond precision, so
    // the dump file stores the nanosecond fraction written below.
    dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, (int)caplen, PCAP_TSTAMP_PRECISION_NANO);
    dumper = dead ? pcap_dump_open(dead, out_file) : nullptr;
    if (!dumper) {
      fprintf(stderr, "orbixcap: cannot write %s\n", out_file);
      close_all();
      return 1;
    }
  }
  // Sent only after the rings are enabled. The return code is reported but never stops the
  // capture.
  if (default_action >= 0)
    fprintf(stderr, "default-action rc=%d\n", orbix_set_hw_default_action(ring, (int)default_action));
  for (orbix_hw_rule &r : hw_rules) {
    int rc = orbix_add_hw_rule(ring, &r);
    uint16_t id;
    // The id is read back from bytes 4-5 after the call, not from the command line.
    memcpy(&id, r.bytes + 4, 2);
    fprintf(stderr, "hw-rule rc=%d id=%u\n", rc, id);
  }
  char stats_file[256];
  // The stats file name is printed only when the call returns nonzero.
  if (orbix_get_stats_file_name(ring, stats_file, sizeof stats_file)) fprintf(stderr, "stats %s\n", stats_file);
  // Printed on stderr once capture can start, for scripts that wait before they send traffic.
  fprintf(stderr, "ready\n");

  unsigned long got = 0;
  std::vector<unsigned long> per_ring(rings.size(), 0);
  int rc = 0, empty_polls = 0;
  double last = now_s();
  // The ring to try first on the next pass.
  size_t turn = 0;
  while (!g_stop && (count == 0 || got < count)) {
    u_char *data = nullptr;
    orbix_pkthdr h;
    // Rings take turns, one packet each, so that none waits behind another.
    bool any = false;
    // One packet per pass, starting at turn. Example with 3 rings and turn 1: it tries 1, 2, 0; a
    // packet from ring 2 sets turn to 3, so the next pass starts at 3 % 3 = 0.
    for (size_t k = 0; k < rings.size() && !any; k++) {
      const size_t i = (turn + k) % rings.size();
      rc = orbix_recv(rings[i], &data, 0, &h, 0);
      // A negative code from any ring ends the inner search and, just below, the capture.
      if (rc < 0) break;
      if (rc > 0) {
        any = true;
        per_ring[i]++;
        turn = i + 1;
      }
    }
    if (rc < 0) break;
    if (!any) {
      // last is updated only on a packet, so -T counts the time since the last packet, not since
      // the start.
      if (idle_timeout > 0 && now_s() - last > idle_timeout) break;
      // Vendor modules answer a poll at once: do not spin on them.
      if (orbix_poll(rings[turn % rings.size()], rings.size() > 1 ? 1 : 50) > 0 && ++empty_polls > 1) usleep(100);
      continue;
    }
    empty_polls = 0;
    last = now_s();
    got++;
    // Nanoseconds when the module gives them, else microseconds.
    uint64_t ns = h.extended_hdr.timestamp_ns;
    // Example: timestamp_ns 1700000000123456789 gives 123456789. With no ns value, 250 µs gives
    // 250000. Either way it is printed as nine digits.
    uint32_t frac = ns ? (uint32_t)(ns % 1000000000ull) : (uint32_t)(h.ts.tv_usec * 1000);
    if (dumper) {
      struct pcap_pkthdr ph = {};
      ph.ts.tv_sec = (time_t)h.ts.tv_sec;
      ph.ts.tv_usec = (suseconds_t)frac;  // nanoseconds in a nanosecond dump
      ph.caplen = h.caplen;
      ph.len = h.len;
      pcap_dump((u_char *)dumper, &ph, data);
    } else if (!quiet) {
      // One line per packet: seconds.nanoseconds, captured length, wire length.
      printf("%llu.%09u %u %u\n", (unsigned long long)h.ts.tv_sec, frac, h.caplen, h.len);
    }
  }
  if (rc == -2) rc = 0;  // end of a pcap file
  orbix_stat total = {};
  // Library counters are summed over all rings. The captured count is the tool's own.
  for (size_t i = 0; i < rings.size(); i++) {
    orbix_stat st = {};
    orbix_stats(rings[i], &st);
    total.recv += st.recv;
    total.drop += st.drop;
    // Per-channel counts are shown only with --all-channels. They add up to got.
    if (all_channels) fprintf(stderr, "ring %zu captured %lu\n", i, per_ring[i]);
  }
  fprintf(stderr, "captured %lu received %llu dropped %llu\n", got, (unsigned long long)total.recv,
          (unsigned long long)total.drop);
  // The dumper is closed before the dead handle it was opened on.
  if (dumper) pcap_dump_close(dumper);
  if (dead) pcap_close(dead);
  // Cleared before close_all, so a signal arriving now does not touch a ring being closed.
  g_ring = nullptr;
  close_all();
  // A receive error still prints the totals above before exiting with status 1.
  if (rc < 0) {
    fprintf(stderr, "orbixcap: receive failed: %d (%s)\n", rc, strerror(errno));
    return 1;
  }
  return 0;
}
