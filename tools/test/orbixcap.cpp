// orbixcap: a small command-line program over the capture ring API, to check
// its behaviour from a shell. Test tool, not installed.
#include <getopt.h>
#include <pcap/pcap.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "orbix.h"

namespace {

volatile sig_atomic_t g_stop = 0;
orbix_ring *g_ring = nullptr;

void on_signal(int) {
  g_stop = 1;
  if (g_ring) orbix_breakloop(g_ring);
}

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
      "  --app-name NAME  application name published for the ring\n",
      out);
}

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

int list_devices() {
  orbix_if *all = orbix_findalldevs();
  for (orbix_if *i = all; i; i = i->next)
    printf("%s\t%s\t%s\tifindex=%d\tup=%d\t%02x:%02x:%02x:%02x:%02x:%02x\n", i->name, i->system_name, i->module,
           i->if_index, i->up, i->mac[0], i->mac[1], i->mac[2], i->mac[3], i->mac[4], i->mac[5]);
  orbix_freealldevs(all);
  return 0;
}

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
  if (orbix_enable_ring(ring) != 0) {
    fprintf(stderr, "orbixcap: cannot enable %s\n", dev);
    status = 1;
  }
  unsigned long sent = 0;
  struct pcap_pkthdr *h;
  const u_char *data;
  while (status == 0 && !g_stop && pcap_next_ex(in, &h, &data) == 1) {
    int rc;
    // A zero-copy adapter ring answers EAGAIN while every transmit
    // descriptor is still with the adapter: wait for one (10 s at most).
    for (int tries = 0;; tries++) {
      rc = orbix_send(ring, (const char *)data, h->caplen, 1);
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
  printf("sent %lu\n", sent);
  orbix_close(ring);
  pcap_close(in);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  const char *dev = nullptr, *filter = nullptr, *out_file = nullptr, *send = nullptr, *app_name = nullptr;
  uint32_t caplen = ORBIX_MAX_CAPLEN, flags = 0;
  unsigned long count = 0;
  double idle_timeout = 0;
  int direction = -1, vlan = -1;
  bool quiet = false;
  enum { OPT_SEND = 256, OPT_LIST, OPT_DEVLIST, OPT_VERSION, OPT_SPEED, OPT_LIBBPF, OPT_PROMISC, OPT_DIR, OPT_VLAN,
         OPT_APP, OPT_HWTS };
  static const struct option longopts[] = {
      {"send", required_argument, nullptr, OPT_SEND},       {"list", no_argument, nullptr, OPT_LIST},
      {"devlist", required_argument, nullptr, OPT_DEVLIST}, {"version", no_argument, nullptr, OPT_VERSION},
      {"speed", required_argument, nullptr, OPT_SPEED},     {"lib-bpf", no_argument, nullptr, OPT_LIBBPF},
      {"promisc", no_argument, nullptr, OPT_PROMISC},       {"direction", required_argument, nullptr, OPT_DIR},
      {"vlan", required_argument, nullptr, OPT_VLAN},       {"app-name", required_argument, nullptr, OPT_APP},
      {"hwts", no_argument, nullptr, OPT_HWTS},             {"help", no_argument, nullptr, 'h'},                  {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "i:s:f:c:w:T:qh", longopts, nullptr)) != -1) {
    char *end = nullptr;
    switch (c) {
      case 'i': dev = optarg; break;
      case 's':
        caplen = (uint32_t)strtoul(optarg, &end, 10);
        if (!*optarg || *end || caplen == 0) {
          fprintf(stderr, "orbixcap: bad capture length '%s'\n", optarg);
          return 2;
        }
        break;
      case 'f': filter = optarg; break;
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
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (!dev || optind != argc) {
    usage(stderr);
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  if (send) return send_file(dev, send, flags);

  orbix_ring *ring = orbix_open(dev, caplen, flags | ORBIX_FLAG_LONG_HEADER);
  if (!ring) {
    fprintf(stderr, "orbixcap: cannot open %s: %s\n", dev, strerror(errno));
    return 1;
  }
  g_ring = ring;
  if (app_name) orbix_set_application_name(ring, app_name);
  if (direction >= 0 && orbix_set_direction(ring, direction) != 0) {
    fprintf(stderr, "orbixcap: cannot set direction %d\n", direction);
    return 1;
  }
  if (vlan >= 0 && orbix_set_vlan_id(ring, (u_int)vlan) != 0) {
    fprintf(stderr, "orbixcap: cannot set VLAN %d\n", vlan);
    return 1;
  }
  if (filter && orbix_set_bpf_filter(ring, filter) != 0) {
    fprintf(stderr, "orbixcap: bad filter '%s'\n", filter);
    orbix_close(ring);
    return 1;
  }
  orbix_set_socket_mode(ring, ORBIX_RECV_ONLY);
  if (orbix_enable_ring(ring) != 0) {
    fprintf(stderr, "orbixcap: cannot enable %s\n", dev);
    orbix_close(ring);
    return 1;
  }
  pcap_t *dead = nullptr;
  pcap_dumper_t *dumper = nullptr;
  if (out_file) {
    dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, (int)caplen, PCAP_TSTAMP_PRECISION_NANO);
    dumper = dead ? pcap_dump_open(dead, out_file) : nullptr;
    if (!dumper) {
      fprintf(stderr, "orbixcap: cannot write %s\n", out_file);
      orbix_close(ring);
      return 1;
    }
  }
  char stats_file[256];
  if (orbix_get_stats_file_name(ring, stats_file, sizeof stats_file)) fprintf(stderr, "stats %s\n", stats_file);
  fprintf(stderr, "ready\n");

  unsigned long got = 0;
  int rc = 0;
  double last = now_s();
  while (!g_stop && (count == 0 || got < count)) {
    u_char *data = nullptr;
    orbix_pkthdr h;
    rc = orbix_recv(ring, &data, 0, &h, 0);
    if (rc < 0) break;
    if (rc == 0) {
      if (idle_timeout > 0 && now_s() - last > idle_timeout) break;
      orbix_poll(ring, 50);
      continue;
    }
    last = now_s();
    got++;
    // Nanoseconds when the module gives them, else microseconds.
    uint64_t ns = h.extended_hdr.timestamp_ns;
    uint32_t frac = ns ? (uint32_t)(ns % 1000000000ull) : (uint32_t)(h.ts.tv_usec * 1000);
    if (dumper) {
      struct pcap_pkthdr ph = {};
      ph.ts.tv_sec = (time_t)h.ts.tv_sec;
      ph.ts.tv_usec = (suseconds_t)frac;  // nanoseconds in a nanosecond dump
      ph.caplen = h.caplen;
      ph.len = h.len;
      pcap_dump((u_char *)dumper, &ph, data);
    } else if (!quiet) {
      printf("%llu.%09u %u %u\n", (unsigned long long)h.ts.tv_sec, frac, h.caplen, h.len);
    }
  }
  if (rc == -2) rc = 0;  // end of a pcap file
  orbix_stat st = {};
  orbix_stats(ring, &st);
  fprintf(stderr, "captured %lu received %llu dropped %llu\n", got, (unsigned long long)st.recv,
          (unsigned long long)st.drop);
  if (dumper) pcap_dump_close(dumper);
  if (dead) pcap_close(dead);
  g_ring = nullptr;
  orbix_close(ring);
  if (rc < 0) {
    fprintf(stderr, "orbixcap: receive failed: %d (%s)\n", rc, strerror(errno));
    return 1;
  }
  return 0;
}
