/* Defaults, validation of the settings against each other, the settings
 * report, the fast filter, the index mode and the sizes every thread relies
 * on. Main thread only, before any other thread exists. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <arpa/inet.h>
#include <netdb.h>
#include <numa.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture_buffer.h"
#include "recorder.h"
#include "version.h"

// Rebuilds the global settings in place: the old object's destructor runs, then a
// value-initialized one takes its place, so every field not set below starts at zero, false or
// null before the defaults are written.
void settings_reset() {
  settings.~recorder_settings();
  new (&settings) recorder_settings{};
  long page = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, and that case is stored as 0 instead of being converted to a
  // huge unsigned page size.
  settings.page_size = page > 0 ? static_cast<uint32_t>(page) : 0;
  // libnuma's numa_available returns -1 when the system has no NUMA support; the other NUMA calls
  // here are guarded by this flag.
  settings.numa_available = numa_available() != -1;
  if (!settings.numa_available) TRACE(TRACE_LEVEL_DEBUG, "NUMA support is not present on this system.");

  settings.passive_wait = true;
  settings.poll_duration = 1;
  settings.snaplen = DEFAULT_SNAPLEN;
  settings.sample_rate = 1;
  settings.capture_direction = 1;
  // A core of -1 means the thread is not pinned: bind_thread_to_core returns at once for any
  // negative core.
  settings.time_pulse_core = -1;
  settings.timestamps = true;
  settings.chunk_pages = 16;
  settings.max_num_files = 100;
  settings.file_mode = 0640;
  settings.dir_mode = 0750;
  settings.other_core = -1;
  // -1 means no node has been chosen yet: bind_thread_to_core adopts the node of the first bound
  // core and warns for later cores on other nodes.
  settings.numa_node = -1;
  settings.reader_priority = -15;
  settings.uburst_window_ns = 10000000;
  settings.uburst_link_speed = 10000;
  settings.uburst_threshold = 90;
  settings.lifetime_timeout = 120;
  settings.idle_timeout = 10;
  settings.hole_threshold_ns = 1000000000ULL;
  // The user and the prefix are heap copies, so settings_release can free them like the other
  // strings.
  settings.user = strdup(STOVIK_PROGRAM_NAME);
  settings.file_prefix = strdup("");
  settings.disk_limit_mode = true;
}

void settings_release() {
  // The instances go first; after that, each owned string is freed and set to null so a later
  // release or reset finds nothing left to free.
  release_instances();
  for (char **s : {&settings.bpf_filter, &settings.fast_filter, &settings.l7_filter_conf, &settings.archive_dir,
                   &settings.disk_limit, &settings.file_prefix, &settings.exec_cmd, &settings.notify_socket,
                   &settings.notify_journal, &settings.uburst_log, &settings.zmq_endpoint, &settings.zmq_key,
                   &settings.probe_ip, &settings.user, &settings.pid_file, &settings.trace_file, &settings.event_log}) {
    free(*s);
    *s = nullptr;
  }
  if (settings.fast_rules) tressel_rule_blocks_free(settings.fast_rules);
  settings.fast_rules = nullptr;
  if (settings.userspace_bpf) {
    // The compiled program's code is freed by libpcap, and then the heap block that holds the
    // bpf_program itself is freed.
    pcap_freecode(settings.userspace_bpf);
    free(settings.userspace_bpf);
    settings.userspace_bpf = nullptr;
  }
}

// Returns bytes in MiB, or in GiB once above 1024 MiB, and writes the unit letter: 1536 MiB gives
// 1.5 and 'G', while exactly 1024 MiB stays 1024 and 'M'.
double size_figure(uint64_t bytes, char *unit) {
  double mb = static_cast<double>(bytes) / MIB;
  if (mb > 1024) {
    *unit = 'G';
    return mb / 1024;
  }
  *unit = 'M';
  return mb;
}

/* ---- Validation ----------------------------------------------------------------- */

namespace {

// Counts decimal digits, with 0 counting as one: UINT32_MAX (4294967295) and INT32_MAX
// (2147483647) both give 10.
unsigned digits(uint64_t v) {
  unsigned n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

/* Longest file name (with ".idx.tmp") and sub-directory part below a storage
 * directory for the configured layout. */
size_t longest_name_below(const char *) {
  // The directory argument is not used, so the result depends only on the settings. In disk limit
  // mode with .pcap, epoch is 10+1+6 = 17 and name is 17+5+8 = 30, 41 with the sequence prefix.
  // The function returns 1+17+1+30 = 49, which is a separator, an epoch-named sub-directory, a
  // separator and the name.
  const size_t ext = settings.pcap_compression ? 4 : 5; /* ".pkz" / ".pcap" */
  const size_t tail = strlen(".idx.tmp");
  const size_t epoch = digits(UINT32_MAX) + 1 + 6;      /* "%u.%06u" */
  if (settings.disk_limit_mode) {
    size_t name = epoch + ext + tail;
    if (settings.seqnum_file_prefix) name += digits(UINT32_MAX) + 1;
    return 1 + epoch + 1 + name;
  }
  size_t prefix = settings.file_prefix ? strlen(settings.file_prefix) : 0;
  // Without disk limit mode, an empty prefix and .pcap give 10+5+8 = 23, which beats the 8 of
  // ".journal". Nested directories add 11 more, for 11+1+23 = 35.
  size_t name = prefix + digits(INT32_MAX) + ext + tail;
  size_t journal = prefix + strlen(".journal");
  if (journal > name) name = journal;
  size_t sub = settings.max_nested_dirs != 0 ? 1 + digits(INT32_MAX) : 0;
  return sub + 1 + name;
}

// Logs the overflow and returns EXIT_CONFIG_ERROR so callers can return its result directly. The
// default maximum leaves one byte of RECORDER_PATH_LEN for the terminator.
int path_error(const char *what, const char *dir, size_t need, size_t max = RECORDER_PATH_LEN - 1) {
  TRACE(TRACE_LEVEL_ERROR, "%s %s is too long: paths built under it need %zu characters, at most %zu are supported",
        what, dir, need, max);
  return EXIT_CONFIG_ERROR;
}

}  // namespace

// The largest directory length plus name length over every dump and index directory of every
// storage, or 0 when there are no storages.
size_t longest_built_path() {
  size_t longest = 0;
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      for (const char *dir : {inst->storages[s].dump_dir, inst->storages[s].index_dir}) {
        size_t need = strlen(dir) + longest_name_below(dir);
        if (need > longest) longest = need;
      }
    }
  }
  return longest;
}

// The checks run in a fixed order and the first length that fails ends the check, so only one
// error is reported per start.
int check_path_lengths() {
  const size_t max = RECORDER_PATH_LEN - 1;
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      for (const char *dir : {inst->storages[s].dump_dir, inst->storages[s].index_dir}) {
        size_t need = strlen(dir) + longest_name_below(dir);
        if (need > max) return path_error("Directory", dir, need);
        if (settings.archive_dir && !settings.disk_limit_mode) {
          /* The archiver mirrors the dump directory below the archive. */
          size_t mirrored = strlen(settings.archive_dir) + 1 + need;
          if (mirrored > max) return path_error("Archive directory", settings.archive_dir, mirrored);
        }
      }
    }
  }
  // In disk limit mode the archive is not a mirror, so it is measured only as a directory of its
  // own.
  if (settings.archive_dir && settings.disk_limit_mode) {
    size_t need = strlen(settings.archive_dir) + longest_name_below(settings.archive_dir);
    if (need > max) return path_error("Archive directory", settings.archive_dir, need);
  }
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    const char *tl = instances[i]->timeline_dir;
    if (!tl) continue;
    /* "/YYYY/MM/DD/HH/MM/" and the link's file name below the timeline. */
    size_t need = strlen(tl) + 18 + longest_name_below(tl);
    if (need > PKZ_TIMELINE_PATH_MAX - 1) return path_error("Timeline directory", tl, need, PKZ_TIMELINE_PATH_MAX - 1);
  }
  if (settings.notify_socket && strlen(settings.notify_socket) > UNIX_SOCKET_PATH_MAX) {
    TRACE(TRACE_LEVEL_ERROR, "Notification socket path %s is too long (%zu characters, at most %u)",
          settings.notify_socket, strlen(settings.notify_socket), UNIX_SOCKET_PATH_MAX);
    return EXIT_CONFIG_ERROR;
  }
  return 0;
}

namespace {

/* The collector hosts of --zmq, resolved now: the export library connects in
 * the background and would retry a name that does not resolve for ever,
 * without a word. 0, or EXIT_CONFIG_ERROR naming the first that fails. */
int check_collector_hosts(const char *endpoints) {
  std::string list = endpoints;
  size_t start = 0;
  // Splitting uses "<=" so that the last piece after the final comma is also looked at; after it,
  // start becomes size+1 and the loop ends. An empty list yields one empty piece, which is
  // skipped.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string endpoint = list.substr(start, comma - start);
    start = comma + 1;
    if (endpoint.compare(0, 6, "tcp://") != 0) continue;
    /* "tcp://[source;]host:port", the host possibly in brackets. */
    std::string host = endpoint.substr(6);
    const size_t semicolon = host.rfind(';');
    if (semicolon != std::string::npos) host.erase(0, semicolon + 1);
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) host.erase(colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // An empty host and the "*" wildcard name no collector, so they are not resolved.
    if (host.empty() || host == "*") continue;
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // The result list is freed whatever the return code, since only success or failure matters
    // here.
    if (found) freeaddrinfo(found);
    if (rc != 0) {
      TRACE(TRACE_LEVEL_ERROR, "Flow export (--zmq): collector host \"%s\" of %s cannot be resolved: %s", host.c_str(),
            endpoint.c_str(), gai_strerror(rc));
      return EXIT_CONFIG_ERROR;
    }
  }
  return 0;
}

}  // namespace

int validate_settings() {
  uint32_t n = num_instances.load();
  // The output directories are checked first: fewer than one per interface fails, and so does a
  // count that does not divide evenly, such as 3 directories for 2 interfaces.
  if (settings.dump_dir_total < n) {
    TRACE(TRACE_LEVEL_ERROR,
          "An output directory (-o) has not been configured for each interface: give one with -o <directory> "
          "(see %s -h for the usage)", STOVIK_PROGRAM_NAME);
    return EXIT_CONFIG_ERROR;
  }
  if (settings.dump_dir_total % n != 0) {
    TRACE(TRACE_LEVEL_ERROR,
          "The number of configured output directories (-o) is not a multiple of the number of capture interfaces");
    return EXIT_CONFIG_ERROR;
  }
  // No timeline at all is allowed; a timeline that is given must cover each interface, and more
  // directories than interfaces pass.
  if (settings.timeline_total > 0 && settings.timeline_total < n) {
    TRACE(TRACE_LEVEL_WARNING, "Specify one timeline directory (-A) per interface (-i)");
    return EXIT_CONFIG_ERROR;
  }
  if (settings.bpf_filter && settings.fast_filter) {
    TRACE(TRACE_LEVEL_ERROR, "BPF filter and Fast BPF-like filter cannot be specified at the same time");
    return EXIT_CONFIG_ERROR;
  }
  // Simulation mode 1 turns indexing off before the flow processing check, so asking for flow
  // processing as well fails just below.
  if (settings.simulation_mode == 1) settings.indexing = false;
  // Without timestamps, a timeline is refused (only the first instance is looked at) and the time
  // pulse is turned off.
  if (!settings.timestamps) {
    if (instances[0]->timeline_dir) {
      TRACE(TRACE_LEVEL_ERROR, "Timeline requires timestamps, please review your configuration");
      return EXIT_CONFIG_ERROR;
    }
    settings.time_pulse = false;
  }
  if (settings.zmq_endpoint && (!settings.zmq_key || !*settings.zmq_key)) {
    /* Without the collector's key flows would go to a key nobody holds. */
    TRACE(TRACE_LEVEL_ERROR, "Flow export (--zmq) needs the collector's public key (--zmq-encryption-key)");
    return EXIT_CONFIG_ERROR;
  }
  if (settings.zmq_endpoint && check_collector_hosts(settings.zmq_endpoint) != 0) return EXIT_CONFIG_ERROR;
  if (settings.flow_processing) {
    if (!settings.indexing) {
      TRACE(TRACE_LEVEL_WARNING, "Flow processing requires -I (indexing)");
      return EXIT_CONFIG_ERROR;
    }
    // Flow processing needs the indexer-thread mode and at least one indexer on each instance; the
    // loop stops at the first instance without one.
    bool threads = settings.index_mode == INDEX_BY_INDEXERS;
    for (uint32_t i = 0; i < n && threads; i++) threads = instances[i]->indexer_count > 0;
    if (!threads) {
      TRACE(TRACE_LEVEL_WARNING, "Flow processing requires -k <cores> (indexing threads)");
      return EXIT_CONFIG_ERROR;
    }
  }
  if (settings.snaplen < 1 || settings.snaplen > MAX_SNAPLEN) {
    TRACE(TRACE_LEVEL_ERROR, "Invalid snaplen %d: it must be between 1 and %d bytes", settings.snaplen, MAX_SNAPLEN);
    return EXIT_CONFIG_ERROR;
  }
  /* A daemon's standard input is /dev/null, and the foreground's status
   * would pass for the recording's. */
  for (uint32_t i = 0; i < n && settings.daemon; i++) {
    for (uint32_t d = 0; d < instances[i]->device_count; d++) {
      if (!names_standard_input(instances[i]->device_names[d])) continue;
      TRACE(TRACE_LEVEL_ERROR, "--daemon cannot read standard input (-i %s): a daemon leaves it; feed the capture "
            "through a FIFO (mkfifo) named with -i instead, or run without --daemon", instances[i]->device_names[d]);
      return EXIT_CONFIG_ERROR;
    }
  }
  // The path length check runs last, once every other rule has passed, and its result is the
  // function's result.
  return check_path_lengths();
}

/* ---- Report, filters, index mode --------------------------------------------------- */

/* A storage owns what lies beneath its directory: its restart completes
 * the leftovers there, its link pass links the files, its disk limit counts
 * them, and the list of pending files and the journal give it the paths
 * beneath it. A storage inside another would have its files completed,
 * linked or announced as the other's too, and a numbered one may write the
 * very names the other does. Each directory's parents are walked up from
 * the directory itself ("..", never a path), to the root. */
int check_nested_storages() {
  // A storage directory held by its device and inode, which compare equal for the same directory
  // reached by different spellings, together with the text used in messages.
  struct held_dir {
    const char *shown;
    struct stat st;
  };
  std::vector<held_dir> dirs;
  for (uint32_t i = 0; i < num_instances.load(); i++)
    for (uint32_t s = 0; s < instances[i]->storage_count; s++) {
      const char *dir = instances[i]->storages[s].dump_dir;
      held_dir d{dir, {}};
      // A path that cannot be stat'ed or is not a directory takes no part in the nesting check.
      if (stat(dir, &d.st) != 0 || !S_ISDIR(d.st.st_mode)) continue; /* said where it is written */
      bool named = false;
      // A directory given twice under different names is kept once, so it is not reported as lying
      // inside itself.
      for (const held_dir &o : dirs) named |= o.st.st_dev == d.st.st_dev && o.st.st_ino == d.st.st_ino;
      if (!named) dirs.push_back(d);
    }
  for (const held_dir &d : dirs) {
    int fd = open(d.shown, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat here;
    // The walk starts at the directory's parent, so a directory never matches itself. Each step
    // moves up through ".." on a descriptor and stops at the root, on any error, or after 4096
    // levels.
    for (int depth = 0; fd >= 0 && depth < 4096 && fstat(fd, &here) == 0; depth++) {
      const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = up;
      struct stat above;
      // At the root, ".." is the directory itself (same device and inode), which ends the walk
      // without a match.
      if (fd < 0 || fstat(fd, &above) != 0 || (above.st_dev == here.st_dev && above.st_ino == here.st_ino)) break;
      for (const held_dir &o : dirs) {
        if (o.st.st_dev != above.st_dev || o.st.st_ino != above.st_ino) continue;
        // The descriptor is closed before the early return so that none is left open on the error
        // path.
        close(fd);
        TRACE(TRACE_LEVEL_ERROR, "Storage directory %s lies inside the storage directory %s: each storage takes what "
              "lies beneath its directory for its own (its restart, its links, its disk limit, the files it "
              "announces); give storages (-o) that do not hold one another", d.shown, o.shown);
        return EXIT_CONFIG_ERROR;
      }
    }
    if (fd >= 0) close(fd);
  }
  return 0;
}

void report_settings() {
  TRACE(TRACE_LEVEL_INFO, "Welcome to %s v.%s (r%s)", STOVIK_PROGRAM_NAME, STOVIK_VERSION, STOVIK_REVISION);
  if (settings.numa_available)
    TRACE(TRACE_LEVEL_INFO, "Running on %u node(s) system with %u core(s). NUMA affinity set to node %d.",
          static_cast<unsigned>(numa_max_node() + 1), static_cast<unsigned>(numa_num_configured_cpus()),
          settings.numa_node);
  if (settings.debug) TRACE(TRACE_LEVEL_INFO, "Debug mode enabled");
  if (settings.discard_bad_timestamps)
    TRACE(TRACE_LEVEL_INFO, "Discarding packet timestamps outside host time +/- %u seconds",
          settings.discard_bad_timestamps);
  if (settings.flow_processing) TRACE(TRACE_LEVEL_INFO, "ZMQ flows export enabled");
  for (uint32_t i = 0; i < num_instances.load(); i++)
    TRACE(TRACE_LEVEL_INFO, "Configured capture interface %s", instances[i]->interface_text);
  // Only the first device of the first instance is checked for the "dx:" prefix before the warning
  // is given.
  if (settings.time_pulse && strncmp(instances[0]->device_names[0], "dx:", 3) != 0)
    TRACE(TRACE_LEVEL_WARNING, "If you are using standard drivers (packet capture via kernel) please disable time-pulse thread");
}

namespace {

// Prints one side of a rule with its address masked and its ports converted from network order.
// The source side comes first with an "IP" label and "<->", and the destination follows.
void print_ip(const tressel_rule *r, bool src) {
  char addr[64];
  const auto &ip = src ? r->src_ip : r->dst_ip;
  const auto &mask = src ? r->src_ip_mask : r->dst_ip_mask;
  if (r->ip_version == 6) {
    uint8_t masked[16];
    for (int i = 0; i < 16; i++) masked[i] = ip.v6[i] & mask.v6[i];
    format_ipv6_address(masked, addr);
    printf(src ? "IP %s:%d-%d <-> " : "%s:%d-%d ", addr, ntohs(src ? r->src_port_low : r->dst_port_low),
           ntohs(src ? r->src_port_high : r->dst_port_high));
  } else {
    char buf[16];
    // For IPv4, the address and mask are combined in network order and only then converted to host
    // order for formatting.
    const char *text = format_ipv4_address(ntohl(ip.v4 & mask.v4), buf);
    printf(src ? "IP %s:%d-%d <-> " : "%s:%d-%d ", text, ntohs(src ? r->src_port_low : r->dst_port_low),
           ntohs(src ? r->src_port_high : r->dst_port_high));
  }
}

// The fast filter's text becomes the BPF filter and is owned by it from here on. Any previous BPF
// text is freed, although validate_settings refuses the case where both filters are set.
void fall_back_to_bpf() {
  free(settings.bpf_filter);
  settings.bpf_filter = settings.fast_filter;
  settings.fast_filter = nullptr;
}

/* A filter that does not compile must stop the start: recording everything
 * would pass for the filtered capture. */
int check_bpf_text() {
  const char *text = settings.bpf_filter;
  // No filter, or an empty one, passes without compiling.
  if (!text || !*text) return 0;
  // A dead Ethernet handle is enough to compile the filter; a snaplen that is not positive falls
  // back to 65535.
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, settings.snaplen > 0 ? settings.snaplen : 65535);
  struct bpf_program prog;
  // Optimized alone, as tcpdump refuses a text that rejects every packet.
  int rc = dead ? pcap_compile(dead, &prog, text, 1, 0xffffff) : -1;
  // The reason is read before rc is checked, so it is still available when the compile or the
  // memory check fails.
  const char *why = dead ? pcap_geterr(dead) : "no memory";
  if (rc == 0) {
    // A program that compiles but reads scratch memory it never wrote is refused as well, with its
    // own message.
    if (pkz_bpf_reads_unwritten_memory(&prog)) {
      rc = -1;
      why = PKZ_BPF_NO_DEFINED_ANSWER;
    }
    // The code is freed only after a successful compile, because a failed pcap_compile leaves
    // nothing to free.
    pcap_freecode(&prog);
  }
  if (rc != 0) TRACE(TRACE_LEVEL_ERROR, "Invalid BPF filter \"%s\": %s", text, why);
  if (dead) pcap_close(dead);
  return rc == 0 ? 0 : EXIT_CONFIG_ERROR;
}

}  // namespace

int prepare_filters() {
  // With no fast filter, only the plain BPF text needs checking.
  if (!settings.fast_filter) return check_bpf_text();
  tressel_tree *tree = tressel_parse(settings.fast_filter, nullptr);
  if (!tree) {
    TRACE(TRACE_LEVEL_WARNING, "Filter not recognized as valid Fast-BPF filter, falling back to standard BPF");
    fall_back_to_bpf();
    return check_bpf_text();
  }
  // The parse tree is needed only to generate the rules, so it is freed straight after, whether or
  // not generation succeeds.
  settings.fast_rules = tressel_generate_optimized_rules(tree);
  tressel_free(tree);
  if (!settings.fast_rules) {
    TRACE(TRACE_LEVEL_WARNING,
          "Fast-BPF filter too complex for capture (a subset of the syntax is supported), falling back to standard BPF");
    fall_back_to_bpf();
    return check_bpf_text();
  }
  int b = 0;
  // The optimized rules are printed to standard output as numbered blocks, each holding numbered
  // rules, both counted from 0.
  for (const tressel_rule_blocks *block = settings.fast_rules; block; block = block->next, b++) {
    printf("BLOCK #%d\n", b);
    int r = 0;
    for (const tressel_rule *rule = block->rules; rule; rule = rule->next, r++) {
      char mac_a[18], mac_b[18];
      printf("RULE #%d ", r);
      printf("Eth %s <-> ", format_mac_address(rule->src_mac, mac_a));
      printf("%s ", format_mac_address(rule->dst_mac, mac_b));
      if (rule->vlan_id) printf("VLAN=%u ", rule->vlan_id);
      if (rule->l4_proto) printf("Protocol=%u ", rule->l4_proto);
      print_ip(rule, true);
      print_ip(rule, false);
      for (const tressel_byte_match *m = rule->byte_match; m; m = m->next) printf("ByteMatch=%u[%u] ", m->value, m->offset);
      if (rule->bidirectional) printf(" (bidirectional)");
      printf("\n");
    }
    printf("\n");
  }
  fflush(stdout);
  // bpf_filter is checked here too, and it passes when it is null or empty.
  return check_bpf_text();
}

void settle_index_mode() {
  // Indexing with no mode chosen defaults to indexing in the reader.
  if (settings.indexing && settings.index_mode == INDEX_NONE) settings.index_mode = INDEX_BY_READER;
  uint32_t n = num_instances.load();
  if (settings.index_mode == INDEX_BY_INDEXERS) {
    for (uint32_t i = 0; i < n; i++) {
      // Indexer mode on an instance with no -k cores gets one unpinned indexer thread (core -1)
      // and a warning.
      if (instances[i]->indexer_count == 0) {
        instances[i]->indexer_count = 1;
        instances[i]->indexers[0].core = -1;
        TRACE(TRACE_LEVEL_WARNING,
              "[%s] Indexing threads requested but no thread specified (-k <cores>), forcing activation of one thread!",
              instances[i]->interface_text);
      }
    }
  }
  // Indexer threads are kept only when there is indexing or compression to do; otherwise every
  // instance drops them.
  if (!settings.indexing && !settings.pcap_compression)
    for (uint32_t i = 0; i < n; i++) instances[i]->indexer_count = 0;
}

/* ---- Derived sizes ----------------------------------------------------------------- */

void check_file_settings() {
  // With a timeline, the file duration is capped at 600 s, and an unlimited duration (0) is capped
  // too.
  if (num_instances.load() && instances[0]->timeline_dir &&
      (settings.pcap_max_duration == 0 || settings.pcap_max_duration > 600))
    settings.pcap_max_duration = 600;

  uint64_t limit = settings.max_file_len_option;
  if (limit == 0) {
    // Without an explicit size, the limit comes from the packet count: snaplen 1500 and 1000
    // packets give 1524 × 1000 + 24 = 1,524,024 bytes. With no packet count the limit is 1 GiB.
    limit = settings.pcap_max_num_pkts
                ? (static_cast<uint64_t>(settings.snaplen) + 24) * settings.pcap_max_num_pkts + 24
                : GIB;
  }
  // The limit is clamped to 4 MiB..100 GiB and otherwise rounded up to whole MiB. The 1,524,024
  // bytes become 4 MiB, and 5,000,000 becomes 5,242,880.
  if (limit < 4 * MIB) limit = 4 * MIB;
  else if (limit > 100 * GIB) limit = 100 * GIB;
  else limit = (limit + MIB - 1) / MIB * MIB;
  settings.max_bytes_per_file = limit;
  char unit;
  double fig = size_figure(limit, &unit);
  TRACE(TRACE_LEVEL_INFO, "Dump files max size is set to %.2f %cB", fig, unit);

  // The limit is already a whole number of MiB, so the buffer is the limit plus 4 MiB: 1 GiB gives
  // 1028 MiB.
  settings.buffer_len = (limit + 4 * MIB + MIB - 1) / MIB * MIB;
  if (settings.pcap_max_num_pkts) TRACE(TRACE_LEVEL_INFO, "Max number of packets per file set to %u", settings.pcap_max_num_pkts);
  // For a 1028 MiB buffer this is 1028 × 8 + 1048648 = 1,056,872 bytes, which alloc_len adds only
  // when compression is on.
  settings.compressed_len = (settings.buffer_len / MIB) * 8 + 1048648;
  settings.alloc_len = settings.buffer_len + (settings.pcap_compression ? settings.compressed_len : 0);
}

// Needs buffer_len from check_file_settings, which is used as the divisor. At least two buffers
// are made, and the count is rounded up: a 3 GiB request with 1028 MiB buffers gives 3 buffers, or
// 3084 MiB.
void compute_buffer_memory() {
  uint64_t memory = settings.buffer_len_option;
  if (memory < 2 * settings.buffer_len) memory = 2 * settings.buffer_len;
  uint64_t count = (memory + settings.buffer_len - 1) / settings.buffer_len;
  if (count > MAX_CAPTURE_BUFFERS) count = MAX_CAPTURE_BUFFERS;
  settings.num_buffers = static_cast<uint32_t>(count);
  settings.buffer_memory = count * settings.buffer_len;
  char unit;
  double fig = size_figure(settings.buffer_memory, &unit);
  TRACE(TRACE_LEVEL_INFO, "Buffer memory is set to %.2f %cB (x %u pcap files)", fig, unit, settings.num_buffers);
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    // An instance cannot have more indexer threads than there are buffers, so its indexer count is
    // lowered to the buffer count.
    if (inst->indexer_count > settings.num_buffers) {
      TRACE(TRACE_LEVEL_WARNING,
            "[%s] Reducing number of compression threads from %u to %u (increase the buffer size to use more threads)",
            inst->interface_text, inst->indexer_count, settings.num_buffers);
      inst->indexer_count = settings.num_buffers;
    }
  }
}

void check_chunk_settings() {
  uint64_t page = settings.page_size;
  // A chunk may not exceed a buffer: when pages × page size reaches buffer_len, the chunk is cut
  // to the whole pages that fit.
  if (static_cast<uint64_t>(settings.chunk_pages) * page >= settings.buffer_len)
    settings.chunk_pages = static_cast<uint32_t>(settings.buffer_len / page);
  // The chunk never drops below one page, even when the buffer is smaller than a page.
  if (settings.chunk_pages == 0) settings.chunk_pages = 1;
  settings.chunk_len = static_cast<uint64_t>(settings.chunk_pages) * page;
  if (settings.chunk_len <= 1024)
    TRACE(TRACE_LEVEL_INFO, "Dumping data in %u KB chunks", static_cast<unsigned>(settings.chunk_len / 1024));
  else
    TRACE(TRACE_LEVEL_INFO, "Dumping data in %.1f MB chunks", static_cast<double>(settings.chunk_len) / MIB);
}

void settle_archiving() {
  // Archiving stays off unless an archive directory is set that differs from every dump directory.
  settings.archiving = false;
  if (!settings.archive_dir) return;
  size_t len = strlen(settings.archive_dir);
  // One trailing slash is removed so the string comparison below matches, but "/" alone is left as
  // it is.
  if (len > 1 && settings.archive_dir[len - 1] == '/') settings.archive_dir[len - 1] = '\0';
  for (uint32_t i = 0; i < num_instances.load(); i++)
    for (uint32_t s = 0; s < instances[i]->storage_count; s++)
      if (!strcmp(instances[i]->storages[s].dump_dir, settings.archive_dir)) return;
  settings.archiving = true;
}

// Writes the 24-byte pcap global header in host byte order. The magic number tells nanosecond from
// microsecond timestamps, then come version 2.4, zero zone and accuracy fields, the snaplen, and
// link type 1 (Ethernet).
void build_pcap_header() {
  uint8_t *h = settings.pcap_header;
  auto put32 = [](uint8_t *p, uint32_t v) { memcpy(p, &v, 4); };
  auto put16 = [](uint8_t *p, uint16_t v) { memcpy(p, &v, 2); };
  put32(h, settings.nanoseconds ? 0xa1b23c4du : 0xa1b2c3d4u);
  put16(h + 4, 2);
  put16(h + 6, 4);
  put32(h + 8, 0);
  put32(h + 12, 0);
  put32(h + 16, static_cast<uint32_t>(settings.snaplen));
  put32(h + 20, 1);
}

void report_storage_settings() {
  for (uint32_t i = 0; i < num_instances.load(); i++)
    for (uint32_t s = 0; s < instances[i]->storage_count; s++)
      TRACE(TRACE_LEVEL_INFO, "[%s] storage #%d directory: %s", instances[i]->interface_text, static_cast<int>(s),
            instances[i]->storages[s].dump_dir);
  // In disk limit mode, max_num_files limits files per folder. Otherwise a positive
  // max_nested_dirs limits sub-directories, a negative one means no limit, and 0 means no
  // sub-directories.
  if (settings.disk_limit_mode) {
    if (settings.max_num_files >= 1)
      TRACE(TRACE_LEVEL_INFO, "Up to %u files will be written per folder", settings.max_num_files);
    else
      TRACE(TRACE_LEVEL_WARNING, "An unlimited number of files will be written on a single folder");
  } else {
    if (settings.max_nested_dirs > 0)
      TRACE(TRACE_LEVEL_INFO, "Up to %u sub-directories will be created", settings.max_nested_dirs);
    else if (settings.max_nested_dirs < 0)
      TRACE(TRACE_LEVEL_WARNING, "An unlimited number of sub-directories will be created");
    else
      TRACE(TRACE_LEVEL_INFO, "No sub-directories will be created");
    if (settings.max_num_files >= 1)
      TRACE(TRACE_LEVEL_INFO, "Up to %u files will be written per folder before overwriting", settings.max_num_files);
    else
      TRACE(TRACE_LEVEL_WARNING, "An unlimited number of files will be written on disk");
  }
  if (settings.pcap_max_duration) TRACE(TRACE_LEVEL_INFO, "Dump files max duration is set to %u sec", settings.pcap_max_duration);
  if (settings.sample_rate > 1) TRACE(TRACE_LEVEL_INFO, "Using 1:%u packet sampling", settings.sample_rate);
}
