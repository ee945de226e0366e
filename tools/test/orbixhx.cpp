// orbixhx: feeds the records of a pcap file to a flow table and prints
// every flow it hands back, then the table's statistics.
//
// Each record is copied into a heap buffer of exactly its captured length
// (one kept per length), so that memory checkers see any read past the
// captured bytes.
#include <getopt.h>
#include <pcap/pcap.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "orbix.h"

namespace {

// Per-flow user metadata: when the L7-detected callback ran.
struct settled_mark {
  // Records when on_l7_detected last ran for the flow; stays 0 if the metadata block is never
  // written by it.
  uint8_t state;  // 0 never, 1 on a packet, 2 at expiry
  // Total packets in both directions at the moment the callback ran, not at expiry.
  uint64_t packets;
};

// Prints the option summary to the given stream; --help sends it to standard output and exits 0,
// while a bad option or a wrong argument count sends it to standard error and exits 1.
void usage(FILE *out) {
  fprintf(out,
          "Usage: orbixhx [options] FILE.pcap\n"
          "  --tunnels            look inside GTP-U, L2TP, CAPWAP and VXLAN\n"
          "  --use-mac            MAC addresses are part of the flow key\n"
          "  --ignore-vlan        the VLAN id is not part of the flow key\n"
          "  --max-flows N        flow table size (default 512000)\n"
          "  --idle S             idle timeout in seconds (default 30)\n"
          "  --lifetime S         lifetime in seconds (default 120)\n"
          "  --slice S            cut long flows into slices of S seconds\n"
          "  --default-action NAME  default, forward, discard, user_1, user_2 or slice\n"
          "  --l7                 classify flows with the DPI library\n"
          "  --extra              keep classified flows under inspection up to the minimum packets\n"
          "  --no-guess           never guess a protocol\n"
          "  --rules FILE         load a rules file\n"
          "  --protocols FILE     load custom protocols before the rules\n"
          "  --verbose            print the flow table's diagnostics\n"
          "  --zmq ENDPOINTS      export expired flows to these collectors\n"
          "  --zmq-key KEY        the collectors' CURVE public key\n"
          "  --json | --tlv       export format (default TLV)\n"
          "  --zmq-wait MS        pause after starting the exporter\n"
          "  --stats-event        send the statistics event after the last packet\n"
          "  --stats-wait         as --stats-event, then say so on standard error and send the\n"
          "                       next one at SIGUSR1 (or after 120 s) instead of 1 s later\n");
}

// Accepts only a non-empty decimal with no trailing characters that fits in 32 bits, e.g. "30"
// gives 30 while "30s", "" and "-1" fail; the leading '-' is refused because strtoul would
// otherwise turn it into a huge positive value.
bool parse_u32(const char *text, uint32_t *out) {
  if (!text || !*text || *text == '-') return false;
  char *end;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno || *end || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Shared with on_expired through its user pointer, so the callback can reach the table and know
// whether flows go to the exporter.
struct run {
  orbix_hx_table *table = nullptr;
  bool exporting = false;
};

// Prints one FLOW line per flow the table hands back, then gives up the flow, either to the
// exporter or to release, never both.
void on_expired(orbix_hx_flow *flow, void *user) {
  auto *r = static_cast<run *>(user);
  char text[512];
  const orbix_hx_flow_value *v = orbix_hx_flow_get_value(flow);
  // Null metadata, or a state of 0, prints settled as "-".
  auto *mark = static_cast<const settled_mark *>(flow->user_metadata);
  std::string settled = "-";
  if (mark && mark->state == 1) settled = std::to_string(mark->packets);
  else if (mark && mark->state == 2) settled = "exp";
  std::string meta;
  // The host is added only for master protocols 5, 7 and 91, and only when the first metadata
  // pointer is set.
  if (v->l7_meta_1 && (v->master_protocol == 5 || v->master_protocol == 7 || v->master_protocol == 91))
    meta = std::string(" host=") + static_cast<const char *>(v->l7_meta_1);
  if (v->master_protocol == 7) {
    if (v->l7_meta_2) meta += std::string(" url=") + static_cast<const char *>(v->l7_meta_2);
    if (v->http_response_code) meta += " code=" + std::to_string(v->http_response_code);
  } else if (v->master_protocol == 91 && v->l7_meta_2) {
    char hex[41];
    // Reads exactly 20 bytes and writes two hex digits each; every snprintf writes a NUL that the
    // next pass overwrites, so the last one terminates the 40-digit string in the 41-byte buffer.
    for (int i = 0; i < 20; i++) snprintf(hex + 2 * i, 3, "%02X", static_cast<const uint8_t *>(v->l7_meta_2)[i]);
    meta += std::string(" sha1=") + hex;
  } else if (v->master_protocol == 5) {
    // For this protocol the second metadata pointer holds a packed number rather than an address:
    // a word of 0x00030001 prints rcode=3 qtype=1.
    const auto word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v->l7_meta_2));
    meta += " rcode=" + std::to_string(word >> 16) + " qtype=" + std::to_string(word & 0xffff);
  }
  // orbix_hx_flow_to_string writes into the 512-byte text buffer and its result is printed last,
  // after the extra metadata fields.
  printf("FLOW id=%" PRIu64 " end=%u tun=%u/%u act=%u l7=%u.%u guessed=%u settled=%s%s %s\n",
         orbix_hx_flow_get_id(flow), flow->end_reason, v->tunnel_type, v->tunnel_id, orbix_hx_flow_get_action(flow),
         v->master_protocol, v->app_protocol, flow->flags & ORBIX_HX_FLOW_GUESSED ? 1u : 0u, settled.c_str(),
         meta.c_str(), orbix_hx_flow_to_string(flow, text, sizeof(text), orbix_hx_get_l7_handle(r->table)));
  if (r->exporting) orbix_hx_export_expired_flow(flow, r->table);
  else orbix_hx_flow_release(flow);
}

// Runs with a packet when a flow is classified while processing, and with a null packet when it
// happens at expiry; the two cases give states 1 and 2.
void on_l7_detected(const uint8_t *packet, const orbix_hx_packet_info *, orbix_hx_flow *flow, void *) {
  auto *mark = static_cast<settled_mark *>(flow->user_metadata);
  // Without metadata there is nowhere to record the event, so the callback does nothing.
  if (!mark) return;
  const orbix_hx_flow_value *v = orbix_hx_flow_get_value(flow);
  mark->state = packet ? 1 : 2;
  mark->packets = v->dir[0].packets + v->dir[1].packets;
}

}  // namespace

int main(int argc, char **argv) {
  enum {
    OPT_TUNNELS = 1,
    OPT_MAC,
    OPT_VLAN,
    OPT_MAX,
    OPT_IDLE,
    OPT_LIFE,
    OPT_SLICE,
    OPT_ACTION,
    OPT_L7,
    OPT_EXTRA,
    OPT_NO_GUESS,
    OPT_RULES,
    OPT_PROTOCOLS,
    OPT_VERBOSE,
    OPT_ZMQ,
    OPT_ZMQ_KEY,
    OPT_JSON,
    OPT_TLV,
    OPT_ZMQ_WAIT,
    OPT_STATS,
    OPT_STATS_WAIT
  };
  static const option options[] = {{"tunnels", no_argument, nullptr, OPT_TUNNELS},
                                   {"use-mac", no_argument, nullptr, OPT_MAC},
                                   {"ignore-vlan", no_argument, nullptr, OPT_VLAN},
                                   {"max-flows", required_argument, nullptr, OPT_MAX},
                                   {"idle", required_argument, nullptr, OPT_IDLE},
                                   {"lifetime", required_argument, nullptr, OPT_LIFE},
                                   {"slice", required_argument, nullptr, OPT_SLICE},
                                   {"default-action", required_argument, nullptr, OPT_ACTION},
                                   {"l7", no_argument, nullptr, OPT_L7},
                                   {"extra", no_argument, nullptr, OPT_EXTRA},
                                   {"no-guess", no_argument, nullptr, OPT_NO_GUESS},
                                   {"rules", required_argument, nullptr, OPT_RULES},
                                   {"protocols", required_argument, nullptr, OPT_PROTOCOLS},
                                   {"verbose", no_argument, nullptr, OPT_VERBOSE},
                                   {"zmq", required_argument, nullptr, OPT_ZMQ},
                                   {"zmq-key", required_argument, nullptr, OPT_ZMQ_KEY},
                                   {"json", no_argument, nullptr, OPT_JSON},
                                   {"tlv", no_argument, nullptr, OPT_TLV},
                                   {"zmq-wait", required_argument, nullptr, OPT_ZMQ_WAIT},
                                   {"stats-event", no_argument, nullptr, OPT_STATS},
                                   {"stats-wait", no_argument, nullptr, OPT_STATS_WAIT},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
  uint32_t flags = 0, max_flows = 0, idle = 0, lifetime = 0, slice = 0;
  uint8_t default_action = 0;
  const char *rules = nullptr, *protocols = nullptr, *zmq = nullptr, *zmq_key = nullptr;
  bool json = false, stats_event = false, stats_wait = false;
  uint32_t zmq_wait = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", options, nullptr)) != -1) {
    uint32_t *target = nullptr;
    switch (c) {
      case OPT_TUNNELS: flags |= ORBIX_HX_FLAG_TUNNELS; break;
      case OPT_MAC: flags |= ORBIX_HX_FLAG_USE_MAC; break;
      case OPT_VLAN: flags |= ORBIX_HX_FLAG_IGNORE_VLAN; break;
      case OPT_MAX: target = &max_flows; break;
      case OPT_IDLE: target = &idle; break;
      case OPT_LIFE: target = &lifetime; break;
      case OPT_SLICE: target = &slice; break;
      case OPT_ACTION: {
        std::string name = optarg;
        default_action = orbix_hx_action_from_name(name.data());
        // orbix_hx_action_from_name yields 0 both for "default" and for names it does not know, so
        // a 0 is an error only when the name was something other than "default".
        if (default_action == 0 && name != "default") {
          fprintf(stderr, "orbixhx: unknown action '%s'\n", optarg);
          return 1;
        }
        break;
      }
      case OPT_L7: flags |= ORBIX_HX_FLAG_L7; break;
      case OPT_EXTRA: flags |= ORBIX_HX_FLAG_L7_EXTRA_DISSECTION; break;
      case OPT_NO_GUESS: flags |= ORBIX_HX_FLAG_NO_L7_GUESS; break;
      case OPT_RULES: rules = optarg; break;
      case OPT_PROTOCOLS: protocols = optarg; break;
      // Takes effect at once, before the table exists, so diagnostics from table creation and file
      // loading are included.
      case OPT_VERBOSE: orbix_hx_set_verbose(); break;
      case OPT_ZMQ: zmq = optarg; break;
      case OPT_ZMQ_KEY: zmq_key = optarg; break;
      case OPT_JSON: json = true; break;
      // --json and --tlv overwrite the same flag, so whichever appears last wins.
      case OPT_TLV: json = false; break;
      case OPT_ZMQ_WAIT: target = &zmq_wait; break;
      case OPT_STATS: stats_event = true; break;
      // --stats-wait implies --stats-event.
      case OPT_STATS_WAIT: stats_event = stats_wait = true; break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 1;
    }
    // Only the numeric options set target; any option not given stays 0 and is passed on as 0.
    if (target && !parse_u32(optarg, target)) {
      fprintf(stderr, "orbixhx: '%s' is not a number of 0 to %u\n", optarg, UINT32_MAX);
      return 1;
    }
  }
  // Blocked before any thread starts, so that none of them takes the
  // signal meant for the wait.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  // Blocking only when waiting keeps SIGUSR1's default action in every other run.
  if (stats_wait) pthread_sigmask(SIG_BLOCK, &go, nullptr);
  // Exactly one file name must remain after the options.
  if (optind + 1 != argc) {
    usage(stderr);
    return 1;
  }

  char errbuf[PCAP_ERRBUF_SIZE];
  // Microsecond precision makes tv_usec below a count of microseconds whatever the file stores.
  pcap_t *in = pcap_open_offline_with_tstamp_precision(argv[optind], PCAP_TSTAMP_PRECISION_MICRO, errbuf);
  if (!in) {
    fprintf(stderr, "orbixhx: %s\n", errbuf);
    return 1;
  }
  // The flow table reads Ethernet frames: other frames would all count as
  // not processed, an empty answer that looks like one.
  if (pcap_datalink(in) != DLT_EN10MB) {
    const char *name = pcap_datalink_val_to_name(pcap_datalink(in));
    fprintf(stderr, "orbixhx: %s: link type %s, not Ethernet\n", argv[optind], name ? name : "unknown");
    pcap_close(in);
    return 1;
  }
  // Each flow gets a settled_mark-sized metadata block, which both callbacks cast
  // flow->user_metadata to.
  orbix_hx_table *table = orbix_hx_create_table(flags, max_flows, idle, lifetime, sizeof(settled_mark));
  if (!table) {
    fprintf(stderr, "orbixhx: cannot create the flow table: %s\n", strerror(errno));
    pcap_close(in);
    return 1;
  }
  run state;
  state.table = table;
  // A slice of 0 leaves the table's slicing setting untouched.
  if (slice) orbix_hx_set_flow_slice_timeout(table, slice);
  orbix_hx_set_default_action(table, default_action);
  // Custom protocols are loaded before the rules so that the rules can refer to them.
  if (protocols && orbix_hx_load_custom_protocols(table, protocols) != 0) {
    fprintf(stderr, "orbixhx: cannot load the protocols file %s\n", protocols);
    orbix_hx_destroy_table(table);
    pcap_close(in);
    return 1;
  }
  if (rules && orbix_hx_load_rules_file(table, rules) != 0) {
    fprintf(stderr, "orbixhx: cannot load the rules file %s: %s\n", rules,
            orbix_hx_get_l7_handle(table) ? strerror(errno) : "needs --l7");
    orbix_hx_destroy_table(table);
    pcap_close(in);
    return 1;
  }
  if (zmq) {
    state.exporting = true;
    orbix_hx_export_configure(table, zmq, zmq_key, 1, 0, json ? 1 : 0);
    // Converts milliseconds to microseconds, e.g. 250 gives usleep(250000).
    if (zmq_wait) usleep(zmq_wait * 1000u);
  }
  // Callbacks are registered before the first packet; the L7 callback needs no user pointer since
  // it only touches the flow's metadata.
  orbix_hx_set_flow_expired_callback(table, on_expired, &state);
  orbix_hx_set_l7_detected_callback(table, on_l7_detected, nullptr);

  // Indexed by the verdict orbix_hx_process returns; values of 6 or more go uncounted.
  uint64_t verdicts[6] = {0, 0, 0, 0, 0, 0};
  // One zero-initialised extra-info block is passed unchanged with every packet.
  const orbix_hx_ext_info ext{};
  pcap_pkthdr *ph;
  const u_char *bytes;
  int rc;
  // One exact-length buffer per captured length, kept: a read past the
  // captured bytes still leaves the heap block, without an allocation per
  // record weighing on speed figures.
  std::unordered_map<uint32_t, std::unique_ptr<uint8_t[]>> buffers;
  while ((rc = pcap_next_ex(in, &ph, &bytes)) == 1) {
    // The first record of a given length creates an empty entry, which is filled below; later
    // records of that length reuse the same block.
    std::unique_ptr<uint8_t[]> &copy = buffers[ph->caplen];
    // A zero-length record still gets a one-byte block, and the memcpy below copies nothing into
    // it.
    if (!copy) copy.reset(new uint8_t[ph->caplen ? ph->caplen : 1]);
    memcpy(copy.get(), bytes, ph->caplen);
    orbix_pkthdr h;
    // Zeroing clears every header field not set below.
    memset(&h, 0, sizeof(h));
    // The record's second is unsigned 32-bit; libpcap widens it as signed.
    h.ts.tv_sec = static_cast<uint32_t>(ph->ts.tv_sec);
    h.ts.tv_usec = static_cast<uint64_t>(ph->ts.tv_usec);
    h.caplen = ph->caplen;
    h.len = ph->len;
    // The copy stays valid after the call, since it is only overwritten by the next record of the
    // same length.
    uint8_t v = orbix_hx_process(table, copy.get(), &h, &ext);
    if (v < 6) verdicts[v]++;
  }
  int status = 0;
  // The loop also ends at end of file, which returns a different code; only a read error marks the
  // run as failed, and the statistics are still printed.
  if (rc == PCAP_ERROR) {
    fprintf(stderr, "orbixhx: %s\n", pcap_geterr(in));
    status = 1;
  }
  if (stats_event) {
    // Two statistics events are sent with identical arguments, separated either by one second or
    // by the wait below.
    orbix_hx_export_stats(table, "hx0", 100000, "192.0.2.1", "127.0.0.1");
    if (stats_wait) {
      fprintf(stderr, "first statistics event sent\n");
      const timespec limit{120, 0};
      // The result is ignored: whether SIGUSR1 arrives or 120 seconds pass, the second event
      // follows.
      sigtimedwait(&go, nullptr, &limit);
    } else {
      sleep(1);
    }
    orbix_hx_export_stats(table, "hx0", 100000, "192.0.2.1", "127.0.0.1");
  }
  // Runs before the exporter is stopped, so flows it hands to on_expired in an exporting run still
  // reach a running exporter.
  orbix_hx_flush(table);
  // The exporter sends what waits when the table goes; its counters are
  // read after that.
  orbix_hx_export_stop(table);
  // The statistics pointer belongs to the table and is used only before orbix_hx_destroy_table.
  const orbix_hx_table_stats *s = orbix_hx_get_stats(table);
  printf("STATS active=%" PRIu64 " created=%" PRIu64 " refused=%" PRIu64 " not_allocated=%" PRIu64
         " not_processed=%" PRIu64 " longest_chain=%" PRIu64 " packets=%" PRIu64 " bytes=%" PRIu64 "\n",
         s->active_flows, s->flows_created, s->flows_refused, s->flows_not_allocated, s->packets_not_processed,
         s->longest_chain, s->packets, s->bytes);
  printf("VERDICTS 0=%" PRIu64 " 1=%" PRIu64 " 2=%" PRIu64 " 3=%" PRIu64 " 4=%" PRIu64 " 5=%" PRIu64 "\n", verdicts[0],
         verdicts[1], verdicts[2], verdicts[3], verdicts[4], verdicts[5]);
  orbix_hx_export_counters e;
  // The export counters are read and printed even when no exporter was configured.
  orbix_hx_get_export_stats(table, &e);
  printf("EXPORT batch=%u exported=%u dropped=%u\n", e.batch_flows, e.exported_flows, e.dropped_flows);
  // The table is destroyed after every read of its statistics; the pcap handle is closed last.
  orbix_hx_destroy_table(table);
  pcap_close(in);
  // Returns 1 only after a read error, otherwise 0.
  return status;
}
