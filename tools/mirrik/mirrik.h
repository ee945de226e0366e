/* mirrik: re-records the traffic of listed hosts and 5-tuples from up to 16
 * recorder timelines into a store of its own, one 600-second slot at a time.
 *
 * One thread. All the state below belongs to it; the signal handler
 * only sets mirrik_stop. */
#ifndef MIRRIK_H
#define MIRRIK_H

#include <charconv>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "pkz.h"

/* Build constants of the banner (set by the build). */
#ifndef MIRRIK_VERSION
#define MIRRIK_VERSION "0.1"
#endif
#ifndef MIRRIK_REVISION
#define MIRRIK_REVISION "unknown"
#endif

#define MLOG(level, ...) trace_log(level, __FILE_NAME__, __LINE__, __VA_ARGS__)

constexpr int kMaxTimelines = PKZ_EXTRACT_MAX_TIMELINES;
constexpr int kMaxConfigArgs = 128;
constexpr size_t kMaxConfigLine = 2048;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kMaxFileMBytes = 2048;
constexpr uint32_t kSlotSeconds = PKZ_TIMELINE_SLOT_SECONDS;
constexpr uint32_t kMaxRecordLength = 65535;
constexpr int kExitConfig = 255;

struct mirrik_config {
  std::vector<std::string> timelines;  // absolute or as given, option order
  std::string out_dir;                 // absolute, no trailing '/'
  std::string out_timeline;            // absolute; defaults to out_dir
  std::string disk_limit;              // -l text, empty without
  uint64_t max_file_len = 1024 * kMiB;
  uint32_t files_per_dir = 100;
  mode_t dir_mode = 0750;
  std::string instance;                // empty: no -i
  std::string user;                    // empty: no -u
  bool has_user = false;
  int64_t core = 0;
  int verbosity = 2;
  std::string redis_host = "127.0.0.1";  // "/..." is a Unix socket path
  int redis_port = 6379;
};

extern mirrik_config g_cfg;
extern volatile sig_atomic_t mirrik_stop;

/* A whole decimal number in [min, max]: no sign but '-', no blanks, no
 * trailing text. */
template <class T>
bool parse_decimal(std::string_view text, T min, T max, T *out) {
  T v{};
  const char *end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (text.empty() || r.ec != std::errc() || r.ptr != end || v < min || v > max) return false;
  *out = v;
  return true;
}

/* ---- options and configuration file (options.cpp) ---- */

/* Splits one configuration line into its option and value arguments
 * (appended to args). False for a line longer than kMaxConfigLine. */
bool config_line_to_args(const char *line, std::vector<std::string> *args);
/* Reads a configuration file into args (args[0] stays the program name).
 * -1 when it was read, else the exit status after the error was logged. */
int read_config_file(const char *path, std::vector<std::string> *args);
/* Parses the arguments into g_cfg. -1 to go on, else the exit status (the
 * usage or an error was printed). */
int parse_options(int argc, char **argv);
void mirrik_print_help();
/* A path made absolute against the working directory, trailing '/' dropped. */
std::string absolute_path(const std::string &path);

/* ---- Redis filter (redis_filter.cpp) ---- */

/* The key text after its prefix, checked strictly. False for anything that
 * is not a dotted IPv4 address, or a tuple "src,dst[,sport[,dport[,proto]]]"
 * with decimal ports 0-65535 and protocol 0-255. Addresses in host order. */
bool parse_host_key(const char *text, size_t len, uint32_t *address);
struct filter_tuple {
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  uint8_t proto = 0;
};
bool parse_tuple_key(const char *text, size_t len, filter_tuple *tuple);
/* The KEYS pattern of a prefix: glob characters escaped, then "*". */
std::string keys_pattern(const std::string &prefix);
/* Rebuilds the filter from Redis: 0, or -1 when Redis could not be asked. */
int reload_filters();
/* The filter of the last reload (null before the first). */
const hash_filter *current_filter();
/* Keys taken into the filter by the last reload. */
struct filter_counts {
  uint64_t hosts = 0, tuples = 0, skipped = 0;
};
filter_counts last_filter_counts();
void release_filters();

/* ---- output files (dump_output.cpp) ---- */

/* Packets and bytes (record headers and file headers included) that reached
 * complete files of the current slot; files started in it. */
struct slot_counters {
  uint64_t packets = 0, bytes = 0;
  uint32_t files = 0;
  uint64_t lost_packets = 0;  // in files whose write failed, or not writable at all
  uint32_t damaged_files = 0; // input files passed over or cut short for an error
  uint32_t unreadable_inputs = 0;  // input timelines that could not be opened
};
extern slot_counters g_slot;
/* Time (seconds) of the last packet written to a complete file, 0 before. */
extern int64_t g_last_written_sec;

/* Allocates the output buffer and the index builder: 0, or -1 after a
 * message (the caller ends the process). */
int alloc_dump_buffer();
void free_dump_buffer();
/* Appends one packet: record is its 16-byte pcap record header in the byte
 * order and time unit of pcap_header (the source file's global header, or
 * null for the forged one), data its caplen bytes. */
void mirrik_dump_packet(const uint8_t *record, const uint8_t *data, uint32_t caplen,
                        const uint8_t *pcap_header);
/* Completes the open file, if any: written, indexed, renamed, linked and
 * accounted, or removed whole after a failure. */
void close_dump_file();
// Removes path (flags: 0, or AT_REMOVEDIR for an empty directory), reached
// beneath the output directory without following a link: 0, or -1 with
// errno (EXDEV when it does not lie beneath it).
int unlink_beneath_output(const char *path, int flags);

/* ---- store and disk limit (disk_limit.cpp) ---- */

extern storage_usage_list g_usage;
extern uint64_t g_disk_limit;  // bytes, 0 without a limit

/* Makes the output directories that do not exist yet, with their missing
 * parents, for the user uid:gid that mirrik will run as (still root here);
 * directories that exist keep their owner. 0, or -1 after a message. */
int prepare_output_dirs(uid_t uid, gid_t gid);
/* Scans the output store and checks that the user mirrik runs as may write
 * into its directories: 0, or -1 after a message naming that user. */
int init_storage();
/* Checks that the user mirrik runs as may read every input timeline that
 * exists: 0, or -1 after a message naming that user and -u. */
int check_input_timelines();
/* 0, or -1 after a message (the caller exits 255). */
int set_disk_limit(const char *text);
void check_disk_space();
void delete_pcap_file(storage_usage_entry *entry);

/* ---- slot loop (slot_loop.cpp) ---- */

/* The first slot due at now: the slot holding now - 1200. */
int64_t first_slot(int64_t now);
/* A slot can no longer change once it ended 600 s ago. */
bool slot_due(int64_t slot, int64_t now);
/* Merges [begin_ns, end_ns] of every input into the output files. */
void process_time_slot(uint64_t begin_ns, uint64_t end_ns);
/* The statistics text after a slot. */
std::string stats_text();
/* Slots merged since start and what they kept, for the summary at the end. */
struct run_totals {
  uint32_t slots = 0;  // merged whole
  uint64_t packets = 0, bytes = 0, lost_packets = 0;
  // Slots an input could not be read for (not counted as merged), and the
  // first of them as "[begin, end]" texts for the summary.
  uint32_t failed_slots = 0;
  std::string failed_names;
};
// The summary names this many failed slots, then only counts them.
constexpr uint32_t kNamedFailedSlots = 16;
extern run_totals g_run;
/* Runs slots until mirrik_stop; stats_ring may be null. */
struct orbix_ring;
void run_slot_loop(struct orbix_ring *stats_ring);

#endif
