/* stovik: the process-wide settings, the capture instances and their capture
 * buffers, and the routines that the recorder's threads share.
 *
 * Ownership: `recorder_settings` and every instance are filled by the main
 * thread before any other thread exists and are read-only afterwards, except
 * the hand-over words documented below (atomics, one writer at a time, stored
 * with release and loaded with acquire). */
#ifndef STOVIK_RECORDER_H
#define STOVIK_RECORDER_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <sys/types.h>
#include <vector>

#include "orbix.h"
#include "orbix_hx.h"
#include "pkz.h"
#include "tressel.h"

struct pcap;

#define STOVIK_PROGRAM_NAME "stovik"

/* Limits of the record layout. */
constexpr unsigned MAX_INSTANCES = 16;
constexpr unsigned MAX_DEVICES_PER_INSTANCE = 16;
constexpr unsigned MAX_STORAGES = 32;
constexpr unsigned MAX_INDEXERS = 32;
constexpr unsigned MAX_CAPTURE_BUFFERS = 4096;
constexpr unsigned CONFIG_MAX_ARGS = 128;        /* program name + 127 tokens */
constexpr unsigned CONFIG_LINE_LEN = 2048;       /* longest configuration line, newline included */
constexpr unsigned RECORDER_PATH_LEN = 256;      /* every path the recorder builds fits 255 chars */
constexpr unsigned UNIX_SOCKET_PATH_MAX = 107;   /* sun_path without its terminator */
constexpr uint64_t MIB = 1ULL << 20;
constexpr uint64_t GIB = 1ULL << 30;
constexpr uint32_t PCAP_HEADER_LEN = 24;
constexpr uint32_t PCAP_RECORD_HEADER_LEN = 16;
constexpr int32_t DEFAULT_SNAPLEN = 1536;
/* The capture library's largest capture length; longer snap lengths are refused. */
constexpr int32_t MAX_SNAPLEN = static_cast<int32_t>(ORBIX_MAX_CAPLEN);

/* Exit statuses. */
constexpr int EXIT_CONFIG_ERROR = 255;
constexpr int EXIT_RUNTIME_ERROR = 1;

/* Shutdown stages. An instance only moves forward; each stage is set by whoever
 * ends the previous step (termination handler, reader, last indexer, last
 * writer, main), so buffers drain reader -> indexers -> writers. */
enum shutdown_stage : int32_t {
  shutdown_none = 0,
  shutdown_started = 1,
  reader_terminated = 2,
  idx_compr_terminated = 3,
  writer_terminated = 4,
  all_terminated = 5,
};
const char *shutdown_stage_name(int32_t stage);

enum hw_ts_mode : uint8_t { HW_TS_NONE = 0, HW_TS_IXIA = 1, HW_TS_ARISTA = 2, HW_TS_METAWATCH = 3 };

enum index_mode : uint32_t {
  INDEX_NONE = 0,
  INDEX_BY_READER = 1,
  INDEX_BY_INDEXERS = 3,
  INDEX_BY_WRITER = 4,
};

/* ---- Capture buffers ---------------------------------------------------------
 *
 * Hand-over protocol of one buffer, one atomic state word:
 *   BUFFER_FREE     -> reader fills it (it is the reader's alone)
 *   BUFFER_READY    <- reader, with release, once the file is complete
 *   BUFFER_INDEXED  <- the indexer assigned to it, with release, when done
 *   BUFFER_FREE     <- the writer, with release, after it reset the counters
 * Everything written into the buffer before a store of the word is visible to
 * the thread that loads the word with acquire. The writer's release is one
 * store, so the reader and the indexers see "ready and indexed" turn to "free"
 * as one step. Instances without indexer threads go READY -> FREE. */
constexpr uint32_t BUFFER_FREE = 0;
constexpr uint32_t BUFFER_READY = 1;
constexpr uint32_t BUFFER_INDEXED = 3; /* ready bit kept */

struct capture_buffer {
  uint64_t dump_len;                 /* bytes used, 24-byte global header included */
  uint64_t dump_packets;
  std::atomic<uint32_t> state;       /* BUFFER_* above */
  uint32_t indexer_id;               /* assigned at hand-over */
  uint32_t storage_id;
  uint32_t file_id;
  uint8_t *data;                     /* pcap image: global header, records */
  uint8_t *compressed;               /* pkz image area (with compression) */
  uint64_t compressed_len;
  uint32_t first_sec, first_frac;
  uint32_t last_sec, last_frac;
  /* The range the file's headers state: the least and the greatest record
   * time, as (seconds << 32) | fraction; a clock that steps back sets them
   * apart from the first and the last record. The reader keeps them while
   * it appends records one by one (times_tracked); compute_buffer_times
   * walks the records otherwise. */
  pkz_time_range times;
  bool times_tracked;
  /* How far its clock stepped back, and the spans of the records stamped
   * before the first one, once compute_buffer_times has seen the records
   * (steps_known): kept with the file and its late entry. */
  pkz_record_steps steps;
  bool steps_known;
  pkz_index_builder index;           /* set up by main when indexing is on */
  bool index_ready;
  /* Set by main while the background thread has not yet touched the first
   * part of the buffer's memory; cleared with release once it has. The
   * reader does not wait for it (see touched). */
  std::atomic<uint8_t> preparing;
  /* Set (release) by the background thread once the capture memory is all
   * faulted in. Until then the reader faults in what it is about to write
   * itself, a step at a time (faulted_to, digests_faulted_to: reader only),
   * as one page fault per page costs far more than one call per step. */
  std::atomic<uint8_t> touched;
  uint64_t faulted_to;               /* bytes of data known faulted in */
  uint64_t digests_faulted_to;       /* bytes of the index's digest area */
  uint64_t last_record_offset;       /* 0 = none */
  struct timespec profiling_start;
  /* Bytes at the front of the data that the reader has finished, stored
   * (release) by the reader every few MB while it fills the buffer, so that
   * the writer can put them on disk before the hand-over. The writer resets
   * it to 0 before it frees the buffer: non-zero in a free buffer means the
   * reader is filling it. */
  std::atomic<uint64_t> filled;
  std::atomic<uint64_t> filled_packets; /* records in them (0 with whole segments) */
};

/* ---- Capture instances ------------------------------------------------------ */

struct capture_instance;

/* A descriptor of a root the recorder was given (a storage or index
 * directory), opened at its first use and kept until the instance goes. */
struct root_handle {
  std::atomic<int> fd{-1};
  ~root_handle();
};

/* One dump directory and its writer. */
struct storage_slot {
  pthread_t thread;
  bool thread_started;               /* pthread_create succeeded: main joins it */
  int64_t index;
  capture_instance *instance;
  int8_t core;                       /* -1: not bound */
  std::atomic<uint8_t> started;
  /* The writer has made its directories and completed the crash leftovers
   * of its storage (or failed to): the archiver moves nothing before. */
  std::atomic<uint8_t> prepared;
  std::atomic<uint8_t> terminated;
  uint8_t sharing_count;
  std::atomic<uint8_t> direct_io;
  uint64_t volume_size;
  uint64_t disk_limit;               /* 0: numbered layout */
  char block_id[64];
  char dump_dir[RECORDER_PATH_LEN];
  char index_dir[RECORDER_PATH_LEN];
  /* Their descriptors: every name below them is reached from these. */
  root_handle data_root, index_root;
  /* The store's identity (PKZ_STORE_ID_FILE), settled by its writer before
   * the repair; "" when it could not be. Read by the link pass after. */
  char store_id[33];
  /* The identity this store was copied from ("" for none): the tag of the
   * copy entries its files' originals had in a timeline copied with it. */
  char store_from[33];
  /* Where the links of its files lead: the path the storage directory was
   * last reached by when the writer took them over at a move, "" while that
   * is dump_dir. A removal that finds the store out of view compares a
   * link's target with the file's path there. Under links_lock. */
  std::mutex links_lock;
  std::string links_at;
  /* Where the store was before it was moved (its identity said so at
   * start, the path no longer being the store); "" for none. Set before
   * the writer starts. */
  std::string moved_from;
  /* -o and -I as given where they were symbolic links ("" else): a link
   * made below one, while it leads to the directory held, names a file of
   * this store. Set at start. */
  std::string dump_given, index_given;
};

/* The path a storage's file links lead to (storage_slot::links_at), or
 * dump_dir. */
std::string storage_links_at(storage_slot &slot);

/* One indexer/compressor thread. */
struct indexer_slot {
  pthread_t thread;
  bool thread_started;
  int32_t index;
  capture_instance *instance;
  int8_t core;
  std::atomic<uint8_t> started;
  std::atomic<uint8_t> terminated;
  orbix_hx_table *flow_table;        /* flow export only; owned by this thread */
  void *current_packet;              /* parsed_packet being fed to the flow table */
  /* The flow table's clock: the latest packet second fed to it and the
   * monotonic second when it was fed, so that recorded files expire on
   * their own time and idle polls still move that time on. */
  uint32_t flow_clock_second;
  uint64_t flow_clock_fed_at;
  /* Flow-export statistics: main sets the request, the indexer thread (the
   * only user of its flow table) serves it and publishes the counters. */
  std::atomic<bool> stats_export_request;
  std::atomic<uint64_t> exported_flows;
  std::atomic<uint64_t> dropped_flows;
};

/* Per storage writer state, owned by the storage's writer thread. */
struct storage_writer_state {
  std::atomic<uint64_t> bytes_written;
  std::atomic<uint64_t> files_written;
  std::atomic<uint64_t> current_position;     /* dir << 32 | file, 0 = not yet */
  std::atomic<uint64_t> remove_ahead_position;
  int32_t fd;
  storage_usage_list usage;
  notify_queue notifications;
  /* Nodes pushed to / delivered from this storage's queue (lost ids
   * included): the archiver leaves a file alone until its notification is out. */
  std::atomic<uint64_t> notifications_pushed;
  std::atomic<uint64_t> notifications_delivered;
  /* Held by the deleter and the archiver to look at the oldest usage entry
   * and take it as one step. */
  std::mutex usage_pop_mutex;
  uint32_t files_in_epoch_dir;
  char epoch_dir[RECORDER_PATH_LEN];
  /* A numbering that never wraps found every name taken, and said so
   * (writer thread only). */
  bool names_full = false;
  /* Once full, the name each buffer looks at next, so that a buffer costs
   * a few looks however many names the numbering has. */
  uint32_t full_file = 0, full_dir = 0;
  /* The storage's link pass (store_relink.cpp): made by the repair before
   * the storage is written, freed with the instance. */
  std::atomic<struct link_pass *> link_pass{nullptr};
};

struct capture_instance {
  std::atomic<int32_t> shutdown_stage;
  uint32_t id;                        /* 0..15, also the position in the list */
  char *interface_text;
  uint32_t device_count;
  char *device_names[MAX_DEVICES_PER_INSTANCE];
  char *interface_address;            /* IPv4 of the first device, with flow export */
  orbix_ring *rings[MAX_DEVICES_PER_INSTANCE];
  pcap *pcap_handle;                  /* libpcap fall-back only */
  char *read_buffer = nullptr;        /* stdio buffer of a recording read by pcap_handle */
  bool reads_pcap_file;
  bool reads_pipe = false;            /* ... through a pipe or FIFO: a stop can end it inside a record */
  /* Every device is "pcap:" on a recording (a file or a pipe) read back,
   * whose ring keeps no statistics and whose times lie before the start. */
  bool replays_recorded_file = false;
  /* The capture's link type is one the packet parser reads (Ethernet): only
   * then are its files indexed; an index of other frames would answer
   * wrongly. Set by reader_init. */
  bool link_indexable = true;
  pthread_t reader_thread;
  bool reader_thread_started;
  int32_t reader_core;                /* -1: not bound */
  uint32_t storage_count;
  uint32_t index_dir_count;
  uint32_t indexer_count;
  storage_slot storages[MAX_STORAGES];
  indexer_slot indexers[MAX_INDEXERS];
  char *timeline_dir;
  std::atomic<uint8_t> reader_started;
  struct timeval capture_start;
  uburst_detector *uburst;
  hugepage_area *dump_hugepages;      /* the capture buffers' pages, or none */
  hugepage_area *index_hugepages;

  std::atomic<uint64_t> received_bytes, received_packets, filtered_packets;
  std::atomic<uint64_t> bad_timestamp_discards;
  uint64_t previous_packet_time;
  uint64_t cumulative_pkts_dumped;
  std::atomic<uint64_t> receive_calls, spin_loops;
  /* Packets the reader took from the device but could not store: no buffer
   * to take them (stopping meanwhile) or larger than a whole buffer. */
  std::atomic<uint64_t> no_buffer_drops;
  /* Buffers the reader started before the background thread had prepared
   * their first part (it faults in what it writes there itself). */
  std::atomic<uint64_t> prepare_waits;
  /* Buffers the reader has started since capture began (release): with the
   * current buffer's filled, how far into the ring it writes, which the
   * background thread keeps a bounded lead ahead of. */
  std::atomic<uint64_t> buffers_started;
  uint32_t next_wrap_time;
  uint32_t next_indexer, next_storage;
  uint32_t sample_countdown;
  /* Bit per device whose module does not sample: the reader keeps 1 in N
   * of their packets itself. */
  uint32_t sampled_here = 0;
  /* Records of 0 captured bytes read and not stored: no reader of a stored
   * file can hand such a record out. */
  std::atomic<uint64_t> empty_records{0};
  /* The flow table of an input read without a capture ring (a recording,
   * a libpcap device); a ring carries its own. */
  orbix_hx_table *flow_table = nullptr;
  uint32_t next_file_id;
  uint32_t current_buffer_index;
  capture_buffer *current_buffer;

  pthread_rwlock_t indexer_lock;      /* guards indexer_position */
  uint32_t indexer_position;
  std::atomic<uint64_t> indexer_idle_polls;
  pthread_rwlock_t writer_lock;       /* guards writer_position, last_deleted_epoch */
  uint32_t writer_position;
  int64_t last_deleted_epoch;
  bool locks_initialised;

  storage_writer_state writer_states[MAX_STORAGES];
  /* What the previous print_stats call saw (main, SIGHUP and the reader's
   * final call may race: relaxed atomics, figures a moment apart). */
  std::atomic<uint64_t> stats_prev_packets, stats_prev_drops, stats_prev_bytes, stats_prev_lost;
  std::atomic<uint64_t> stats_prev_elapsed_ms;
  std::atomic<uint64_t> cut_request;  /* set by the cut signal, cleared by the reader */
  capture_buffer buffers[MAX_CAPTURE_BUFFERS];
};

/* ---- Settings ---------------------------------------------------------------- */

struct recorder_settings {
  /* Capture. */
  int32_t reader_cores[MAX_INSTANCES];
  uint32_t reader_core_count;
  bool passive_wait;
  uint32_t poll_duration;
  int32_t snaplen;
  uint8_t packet_slicing;
  uint32_t strip_header_bytes;
  uint32_t sample_rate;
  uint32_t capture_direction;
  bool not_promisc;
  bool dump_fcs;
  uint32_t kernel_cluster_id;
  bool disable_rss;
  bool disable_chunk_mode;
  bool ts_lsb_interf_encoding;

  /* Filtering. */
  char *bpf_filter;
  char *fast_filter;
  char *l7_filter_conf;
  tressel_rule_blocks *fast_rules;
  bpf_program *userspace_bpf;         /* compiled once when a module refuses -f */

  /* Timestamping. */
  uint8_t hw_ts_mode;
  bool time_pulse;
  int32_t time_pulse_core;
  uint32_t time_pulse_precision;
  bool nanoseconds;
  bool timestamps;
  uint32_t discard_bad_timestamps;

  /* Dump files. */
  uint32_t chunk_pages;
  bool journaling;
  uint64_t buffer_len_option;         /* -b, bytes */
  char *archive_dir;
  uint64_t max_file_len_option;       /* -p, bytes */
  uint32_t pcap_max_duration;
  uint32_t pcap_max_num_pkts;
  char *disk_limit;
  bool dynamic_disk_limit_check;
  int32_t max_num_files;
  int32_t max_nested_dirs;
  bool nested_dirs_given;
  char *file_prefix;
  bool no_overwriting;
  bool no_tmp_file;
  bool seqnum_file_prefix;
  bool hugepages;
  bool stop_on_limit_given;
  uint8_t stop_on_limit;
  std::atomic<bool> remove_ahead;
  bool pcap_compression;
  mode_t file_mode;
  mode_t dir_mode;

  /* Index and notification. */
  bool indexing;
  uint32_t extended_index;
  bool index_tunnel_given;
  int32_t index_tunnel_content;
  uint32_t index_mode;
  char *exec_cmd;
  char *notify_socket;
  char *notify_journal;
  uint32_t dump_dir_total;
  uint32_t timeline_total;

  /* Affinity and priorities. */
  int32_t other_core;
  int32_t numa_node;
  int32_t reader_priority;
  int32_t writer_priority;
  int32_t indexer_priority;
  uint32_t indexer_instance_counter;  /* shared by -k and -z */
  uint32_t writer_instance_counter;   /* -w */

  /* Micro-bursts. */
  bool uburst_detection;
  char *uburst_log;
  uint64_t uburst_window_ns;
  uint64_t uburst_link_speed;
  uint64_t uburst_threshold;

  /* Flow export. */
  bool flow_processing;
  char *zmq_endpoint;
  bool zmq_json;
  char *zmq_key;
  char *probe_ip;
  uint32_t lifetime_timeout;
  uint32_t idle_timeout;
  uint64_t link_speed;

  /* Other. */
  bool daemon;
  uint8_t simulation_mode;
  bool hole_detection;
  uint64_t hole_threshold_ns;
  char *user;
  bool dont_change_user;
  char *pid_file;
  bool default_device; /* no -i given: the device "any" is recorded */
  bool verbose;
  bool debug;
  bool profiling;
  bool syslog;
  char *trace_file;
  char *event_log;

  /* Derived. */
  uint32_t page_size;
  bool numa_available;
  uint64_t max_bytes_per_file;
  uint64_t buffer_len;
  uint64_t compressed_len;
  uint64_t alloc_len;
  uint64_t buffer_memory;
  uint32_t num_buffers;
  uint64_t chunk_len;
  uint8_t pcap_header[PCAP_HEADER_LEN];
  pkz_index_layout index_layout;
  bool disk_limit_mode;
  bool archiving;
  bool chunk_mode;
  bool pid_file_written;

  /* Hand-over state of the running process. */
  std::atomic<uint64_t> time_pulse_value;
  std::atomic<bool> time_pulse_ready;
  std::atomic<bool> notifier_ready;
  std::atomic<bool> archiver_ready;
  std::atomic<bool> user_changed;
  bool user_dropped; /* root was left for the configured user; set before user_changed */
  std::atomic<bool> stats_requested;    /* SIGHUP's totals printed */
  std::atomic<bool> end_stats_printed;  /* the end of capture's totals printed */
  std::atomic<int64_t> process_clock_sec;
  std::atomic<int64_t> process_clock_usec;
  std::atomic<uint8_t> exit_status;
  pthread_t time_pulse_thread;
  bool time_pulse_thread_started;
  pthread_t notifier_thread;
  bool notifier_thread_started;
  pthread_t archiver_thread;
  bool archiver_thread_started;
  pthread_t memory_thread;           /* locks and touches the capture memory */
  bool memory_thread_started;
};

extern recorder_settings settings;
extern capture_instance *instances[MAX_INSTANCES];
extern std::atomic<uint32_t> num_instances;

/* The first instance's stage: how threads learn that the process is stopping. */
int32_t first_stage();
/* Moves an instance to a later stage (never back) and logs it. */
void set_shutdown_stage(capture_instance *inst, int32_t stage);
/* The same with stage_mutex already held; true when the stage moved. */
bool advance_shutdown_stage(capture_instance *inst, int32_t stage);
extern std::mutex stage_mutex;

/* ---- Options and configuration file ------------------------------------------ */

/* Clears the settings and sets every default (reads page size and NUMA). */
void settings_reset();
/* Releases the strings and instances made by the option passes (tests). */
void settings_release();

/* A configuration file turned into an argument list: argv[0] is the program
 * name. Returns 0, or the exit status when the file cannot be used (messages
 * logged). */
struct config_args {
  int argc;
  char **argv;
};
int read_config_file(const char *program, const char *path, config_args *out);
/* The same from an open stream; path only names it in messages. */
int read_config_stream(const char *program, FILE *f, const char *path, config_args *out);
void free_config_args(config_args *args);
/* The command line as an argument list, an optional value written apart
 * from its option (-I DIR, --stop-on-limit 2) joined to it. */
int join_command_line(int argc, char **argv, config_args *out);

bool option_has_optional_arg(const char *token);
char *join_option_value(const char *option, const char *value);
char *read_bpf_file(const char *argument);
[[noreturn]] void print_help();
void print_help_text(FILE *out);
void print_version(FILE *out);
/* Processor generation shown in the banner. */
const char *cpu_generation_name();

/* The four option passes. Each returns 0, or the status with which the process
 * must end (a positive number; 0 from pass 1 is reported as -1 to mean
 * "ended after printing" when -h or -V acted: see recorder_parse_options). */
int option_pass_early(int argc, char **argv);     /* -1: -h/-V printed, exit 0 */
int option_pass_instances(int argc, char **argv);
int option_pass_settings(int argc, char **argv);
int option_pass_directories(int argc, char **argv);

/* Runs the whole configuration front end: the argument source, the four passes,
 * validation, settings report, filter settings and index mode. Returns -1 to
 * go on, or an exit status. */
int recorder_configure(int argc, char **argv);

/* ---- Validation and derived sizes ---------------------------------------------- */

int validate_settings();            /* 0 or EXIT_CONFIG_ERROR */
/* Once the storage directories exist: EXIT_CONFIG_ERROR (said) when one of
 * them lies inside another, judged by the directories themselves (device
 * and inode), however they were spelled. */
int check_nested_storages();
void report_settings();
/* Fast filter rules, or its fall-back to BPF; then the BPF text must
 * compile (for Ethernet; other link types are checked when their device
 * opens). 0 or EXIT_CONFIG_ERROR. */
int prepare_filters();
void settle_index_mode();
void check_file_settings();
void compute_buffer_memory();
void check_chunk_settings();
void settle_archiving();
void build_pcap_header();
void report_storage_settings();
/* Longest path the recorder will build from this configuration. */
size_t longest_built_path();
int check_path_lengths();           /* 0 or EXIT_CONFIG_ERROR */
/* "%.2f %cB" figures: value in MB, or GB once above 1024 MB. */
double size_figure(uint64_t bytes, char *unit);

/* ---- Capture instances ---------------------------------------------------------- */

int parse_interface_list(const char *text);
/* -i with "[a-b]": expands the range; logs and ignores an unsupported form. */
void add_interface_argument(const char *text);
void initialise_instances();
void release_instances();
/* 0, -1 when the capture library cannot open the device (libpcap is tried
 * next), READER_REFUSED when the device cannot apply the configuration
 * (a filter), any other negative value after another failure. */
constexpr int READER_REFUSED = -3;
/* reader_init: a stop came while the input was being opened (a FIFO's
 * writer, a capture's header awaited): nothing to record, no failure. */
constexpr int READER_STOPPED = -4;
int reader_open_device(capture_instance *inst);
void flow_release_expired(orbix_hx_flow *flow, void *user);
void flow_set_packet_l7(const uint8_t *packet, const orbix_hx_packet_info *info, orbix_hx_flow *flow, void *user);

/* ---- Signals, time pulse and thread services ----------------------------------- */

/* The handlers installed for signals only record the request; main calls
 * service_pending_signals() (every few ms) to act on it and log. */
void install_signal_handlers();
void service_pending_signals();
/* A stop was asked for (by a signal not yet acted on, or already under way):
 * what waits during the start for input gives up. Any thread. */
bool stop_requested();
/* A termination signal came that main has not acted on yet. Any thread. */
bool termination_pending();
/* The acting part, called by main and by threads on internal failure (-1). */
void termination_signal_handler(int signo);
/* What started the shutdown: the signal, 0 the end of a file input, -1 a
 * failure. Set once, before the shutdown stage moves. */
extern std::atomic<int> stop_cause;
void cut_signal_handler(int signo);
void stats_signal_handler(int signo);

void *time_pulse_thread(void *);
void wait_for_time_pulse(const std::atomic<int32_t> *stage);
void wait_for_user_change();
void wait_for_indexers(capture_instance *inst);
void wait_for_writers(capture_instance *inst);
int change_user(const char *name);
/* The account the recorder runs as after dropping root: the named user,
 * else "nobody" (fallback set). False when neither exists. */
struct run_user {
  std::string name;
  uid_t uid;
  gid_t gid;
  bool fallback;
};
bool resolve_run_user(const char *name, run_user *out);
/* The numbered layout's state file in each storage directory. */
inline constexpr char STATE_FILE[] = ".stovik";

/* Root and a user to drop to: the recorder will change user once running. */
bool privileges_will_drop();
/* The uid of that user when privileges will drop, else -1: its files in a
 * sticky directory are the recorder's own. */
long run_uid_after_drop();
/* While still root: the storage, index, timeline and archive directories
 * that do not exist yet are made and handed to the user the recorder will
 * run as (existing ones are left as they are). */
void prepare_directories();
/* "User X may not write into PATH", with how to choose another user when
 * the recorder dropped root. */
void report_unwritable(const char *interface_text, const char *path, int err);
void bind_thread_to_core(pthread_t thread, int core);
void bind_memory_to_node(int node);
void refresh_process_clock();

/* ---- Threads (bodies) ------------------------------------------------------------ */

/* 0, READER_REFUSED (configuration error, exit status 255) or another
 * negative value. */
int reader_init(capture_instance *inst);
/* Closes the libpcap handle and frees the buffer it read a recording through. */
void close_pcap_handle(capture_instance *inst);
/* Whether files of an instance get an index: indexing is on and its link
 * type is one the index describes. */
inline bool instance_indexed(const capture_instance *inst) { return settings.indexing && inst->link_indexable; }
void start_buffer(capture_instance *inst);
/* Faults in (and so locks, where locked on fault) length bytes from mem,
 * in one call where the kernel can; mem need not be page aligned. */
void memory_prefault(uint8_t *mem, uint64_t length);
/* Faults in what the digests of `packets` packets and the finished index
 * need of a buffer's index memory, unless done already. */
void prefault_index(capture_buffer *b, uint64_t packets);
void *reader_thread(void *arg);
void *indexer_thread(void *arg);
void destroy_thread_flow_table(capture_instance *inst, int thread);
void *dump_file_writer(void *arg);
void *notifier_thread(void *arg);
void *archiver_thread(void *arg);
void close_notification_channels();
void remove_ahead();

/* ---- Storage limits, disk limit and archiving ------------------------------------ */

/* Sets every storage's disk limit from the --disk-limit text (may be changed:
 * a "%" is cut off); 0, or 1 after a reported failure. */
int compute_storage_limits(char *limit_text);
/* Once the buffer length is known: a limit that cannot hold one file besides
 * the room kept free is refused. 0, or 1 after a "Misconfiguration" line. */
int check_limits_against_file_size();
/* Writer side before each file of `upcoming` bytes (with its index) under a
 * disk limit: 0, or -2 with --stop-on-limit 2 when that file does not fit
 * under the limit (the capture has then been stopped). */
int check_storage_space(capture_instance *inst, uint32_t storage, uint64_t upcoming);
void delete_dump_file(capture_instance *inst, uint32_t storage, storage_usage_entry *entry);
/* Writer side once a file is complete under its final name: queues its
 * notification (when configured) before the file enters the usage list, so
 * the archiver never sees a file whose notification is not yet queued.
 * Without overwriting under a disk limit no entry is kept unless the
 * archiver needs it. shown: the path announced, where the file is now
 * (held_place; null: path; empty: no path leads to it, its id is passed
 * over). 0, or -1 when the entry could not be had (logged). */
int record_stored_file(capture_instance *inst, uint32_t storage, const char *path, uint64_t pcap_bytes,
                       uint64_t index_bytes, int64_t epoch, uint32_t file_id, const char *shown = nullptr);
/* The index path of a stored file of this storage; false when it does not fit. */
bool stored_index_path(const storage_slot &slot, const char *path, char *out, size_t size);
/* Removes the timeline links of a stored file of the storage and of its
 * index (none when index_path is null or empty), when the instance has a
 * timeline, logging the outcome. The file is first claimed from the link
 * pass. */
void remove_timeline_links(capture_instance *inst, uint32_t storage, const char *path, const char *index_path);
/* ---- Names inside a storage and the archive (store_names.cpp) -------------------
 *
 * Every name the recorder makes, renames or removes below a storage
 * directory, its index directory or the archive is reached from the root's
 * descriptor, never through a link and never above the root; the caller
 * acts with *at calls on the directory handed back, which stays on the
 * directory it reached even when that directory's name is exchanged for a
 * link meanwhile. A path built by the recorder, or read from the store, is
 * taken only when it lies beneath one of the roots. */

/* The name reached: dir (an O_PATH descriptor, closed with it) holds name. */
struct store_name {
  int dir = -1;
  char name[256] = "";
  store_name() = default;
  store_name(const store_name &) = delete;
  store_name &operator=(const store_name &) = delete;
  ~store_name();
};
/* The descriptor of the storage's data directory (index: of its index
 * directory, the data directory's where it has none of its own), opened at
 * the first call; -1 with errno. */
int storage_root(capture_instance *inst, uint32_t storage, bool index);
/* The archive's (-O), the same way. */
int archive_root();
/* Where path lies beneath the storage's index or data directory, as the
 * recorder writes its paths: the rest of it (index tells which root), or
 * null when it lies beneath neither or holds "." or "..". */
const char *storage_rest(const capture_instance *inst, uint32_t storage, const char *path, bool *index);
/* Where a path read from the store (a list of pending files, the journal)
 * lies beneath the storage's data directory the recorder holds, however
 * that directory was spelled when the path was written: the rest after the
 * first leading directory that is the one held (device and inode), with no
 * "." or ".." in it. False when no leading directory is. */
bool held_rest(capture_instance *inst, uint32_t storage, const char *path, std::string &rest);
/* Reaches rest beneath root_fd without following a link: false with errno
 * (EXDEV for a null rest: not beneath the root). */
bool reach_beneath(int root_fd, const char *rest, store_name &out);
/* Reaches path beneath the storage root it lies in. */
bool reach_stored(capture_instance *inst, uint32_t storage, const char *path, store_name &out);
/* The same for whichever storage of the instance path lies in (storage
 * gets it): false with EXDEV when it lies in none. */
bool reach_in_instance(capture_instance *inst, const char *path, store_name &out, uint32_t *storage = nullptr);
/* lstat of a stored path, reached as above. */
bool stored_lstat(capture_instance *inst, uint32_t storage, const char *path, struct stat *st);
/* Removes the stored file (never a directory) at path: 0 or -1 (errno). */
int unlink_stored(capture_instance *inst, uint32_t storage, const char *path);
/* Removes the directory holding path when it is empty and is not a root;
 * 0 when removed. */
int remove_parent_dir(capture_instance *inst, uint32_t storage, const char *path);
/* Makes the directory rel beneath root_fd (root_shown: the root's path, for
 * the log) level by level, none followed: anything but a directory at one
 * of its names (a planted link) is moved aside to "<name>.<n>", said in the
 * log, and the directory made anew. An O_PATH descriptor of it (of the
 * root itself for an empty rel), or -1 (a warning naming function). */
int make_inner_dir(capture_instance *inst, int root_fd, const char *root_shown, const char *rel,
                   const char *function);
/* Whether the root held as root_fd has been removed (no name leads to it:
 * removed, or moved to another file system, which copies it and removes
 * it): said once per root, as an error. */
bool root_went_away(capture_instance *inst, int root_fd, const char *root_shown);
/* Whether st is the run's own file: a regular file with no other name, of
 * the user the recorder runs as; only such a file is written through,
 * replaced or removed at a name it made. */
bool runs_own(const struct stat &st);
/* Whether st, a directory, is written only by the user the recorder runs
 * as: what its own identity file there says of a former place is then
 * its own word, not one another user carried there. */
bool runs_own_dir(const struct stat &st);
/* What is in the way of a name the recorder makes, for the log. */
const char *entry_kind(const struct stat &st);
/* Moves what lies at name in dir (shown: its path, for the log) aside under
 * a free name "<name>.<n>", said in the log: never written through,
 * truncated or removed. 0, or -1 (logged). */
int move_aside_at(const char *itf, int dir, const char *name, const char *shown, const struct stat &st);
/* The rename of move_aside_at alone, unsaid: 1 with the n of "<name>.<n>",
 * 0 when nothing was at name, -1 (errno). */
int rename_aside_at(int dir, const char *name, uint32_t *aside_n);
/* Whether name in dir, never followed, still leads to the file (or
 * directory) held, as held saw it: a name swapped since is not acted on. */
bool name_leads_to(int dir, const char *name, const struct stat &held);
/* Whether the directory that holds path, reached now, still leads to dir:
 * false once that directory was moved or exchanged for something else. */
bool path_dir_leads_to(capture_instance *inst, uint32_t storage, const char *path, int dir);
/* Where the directory held as fd lies, as the system finds it now: "" when
 * it cannot tell (removed, or out of this process's view). */
std::string fd_path(int fd);
/* A path that leads now to something of a storage, where the directory
 * held is at this moment: a kind of its own beside the paths the recorder
 * names its files by (beneath -o as named, as a file was written and is
 * removed), so that the one is never taken for the other. Empty when no
 * path leads there. */
struct reached_path {
  std::string path;
  bool empty() const { return path.empty(); }
  const char *c_str() const { return path.c_str(); }
};
/* The path that leads now to the storage's data (index: its index)
 * directory the recorder holds: as named (-o, -I) while that name leads
 * there; once the directory was moved (renamed, or its name given to
 * another directory), where the system finds the one held
 * (/proc/self/fd), checked to lead there; empty when no path does. */
reached_path held_root_path(capture_instance *inst, uint32_t storage, bool index);
/* Where a stored file the recorder names path ("<dir>/<rest>") is reached
 * now: beneath held_root_path. The path itself while the storage keeps its
 * name (and for a path beneath no root of it); empty when the directory
 * held has no path. */
reached_path shown_path(capture_instance *inst, uint32_t storage, const char *path);
/* Where the file name lies in the directory dir, held since it was reached
 * beneath the storage's data (index) root to write path there: stored, the
 * path as the recorder names its paths ("<dir>/<rest>"; path itself while
 * it leads there, else the rest at which the root holds dir now, checked
 * from the root without a link), empty when dir no longer lies beneath the
 * root; shown, the path that leads there now (shown_path, or where the
 * system finds dir outside the store), empty when none does. */
struct held_place {
  std::string stored;
  reached_path shown;
};
held_place place_of(capture_instance *inst, uint32_t storage, bool index, int dir, const char *name,
                    const char *path);
/* Syncs the directory held in dir: 0 or -1. */
int sync_dir(int dir);
/* Moves the file src_name of src_dir to dst_name of dst_dir, replacing it,
 * also across file systems (source, destination: their paths, for the
 * log): 0 or -1. */
int move_file_at(int src_dir, const char *src_name, int dst_dir, const char *dst_name, const char *source,
                 const char *destination);
/* move_file_at between two paths, each directory reached as named. */
int move_file(const char *source, const char *destination);
void disk_limit_mv(capture_instance *inst, uint32_t storage, storage_usage_entry *entry, const char *archive);
int scan_archive_file(capture_instance *inst, uint32_t storage, const char *directory, int depth);
int pop_oldest_file(capture_instance *inst, uint32_t storage);

/* ---- File-ready notifications ------------------------------------------------------ */

constexpr int NOTIFICATION_RECORD_MAX = 268;
/* The id announced with a leftover that no list of pending files named. */
constexpr uint32_t UNKNOWN_FILE_ID = UINT32_MAX;
/* Writer side once a file is complete: journals it (synced, in file-id order
 * per instance) and queues it for the command and the socket. */
int push_notification(capture_instance *inst, const char *path, uint32_t file_id, uint32_t storage);
/* Writer side for a file id that will never be written (failed or dropped
 * file): lets the journal and the notifier pass it instead of holding every
 * later file. */
int push_lost_notification(capture_instance *inst, uint32_t file_id, uint32_t storage);
int encode_notification(const char *path, uint32_t file_id, uint8_t *out);
/* Size of the whole record at p (avail bytes there): its length, 0 when more
 * bytes are needed, -1 when the bytes are no record. */
int notification_record_size(const uint8_t *p, size_t avail);
/* The path and id of the record of exactly size bytes at p; false when it is
 * not one whole record. */
bool decode_notification(const uint8_t *p, size_t size, std::string *path, uint32_t *file_id);
int run_exec_cmd(const char *path, uint32_t file_id);
int send_notification(const char *path, uint32_t file_id);
/* Appends one record to the journal now, synced: 0 or -1 (warned). */
int journal_notification(const char *path, uint32_t file_id);
/* Journals a completed file (path), or passes an id without one (null), in
 * file-id order per instance. */
void journal_file_id(capture_instance *inst, uint32_t storage, uint32_t file_id, const char *path);
int connect_notify_socket();
int open_notify_journal();
/* Start-up: EXIT_CONFIG_ERROR (said) when --notify-journal names what may not
 * be the journal (a link, a file with other names, a file that is no journal). */
int check_notify_journal();
/* Writer side when it has named a file, before creating it: the storage's
 * list of files whose announcement a kill could lose now names it. */
void note_named_file(capture_instance *inst, uint32_t storage, const char *path, uint32_t file_id);
/* Writer side before the store's identity is settled: notes where the
 * identity says the store was, so that the lists and the journal a killed
 * run wrote before the store was renamed or moved on its volume are read
 * as that store's. */
void note_earlier_place(capture_instance *inst, uint32_t storage);
/* Writer side once its storage's leftovers are completed (placed: the data
 * files placed from temporary names), before it names a file: the last
 * storage of the instance announces what interrupted runs left
 * unannounced; the others wait for that. */
void settle_announcements(capture_instance *inst, uint32_t storage, const std::vector<std::string> &placed);
/* A file announced at start, which the command and the socket still get. */
struct recovered_announcement {
  uint32_t storage;
  uint32_t id;
  std::string path;
};
/* The notifier's next one of the instance, taken off its list; false when
 * none is left. */
bool take_recovered_announcement(capture_instance *inst, recovered_announcement *out);
/* At the end: journals what is still parked, removes the lists of pending
 * files and closes the journal. */
void finish_journal();
/* One deliverable notification, in file-id order per instance: 1 when one was
 * handled, else 0. next_ids holds one counter per instance. */
int dispatch_notification(uint32_t *next_ids);
/* Reaps finished --exec-cmd children; returns how many are still running. */
int reap_exec_children(bool wait_all);

/* ---- Statistics and events ------------------------------------------------------ */

enum recorder_event { STOVIK_START = 0, STOVIK_STOP = 1, CAPTURE_DROP = 2, STORAGE_TOO_SLOW = 3 };
void print_stats(uint32_t position, bool periodic, int countdown);
/* The figures of one statistics text. */
struct stats_figures {
  uint64_t elapsed_ms;
  double mpps, gbps;
  uint64_t packets, filtered, drops, bytes;
  uint64_t dumped_bytes, dumped_files, capture_loops, slow_loops, indexer_idle_loops;
  int64_t first_epoch, last_epoch;
  uint64_t bytes_on_disk, disk_limits;
  uint64_t exported_flows, dropped_flows;
  uint64_t no_buffer_drops, write_lost; /* shown when not 0 */
};
constexpr size_t STATS_TEXT_MAX = 1023;
/* The periodic statistics text of an instance into out (size > STATS_TEXT_MAX
 * bytes); its length, never above STATS_TEXT_MAX. */
size_t format_stats_text(char *out, size_t size, const capture_instance *inst, const stats_figures &f);
/* Logs the packets delivered but in no file besides the device's drops
 * ("Not stored: ..."), when there are any. */
void report_unstored(const capture_instance *inst);
/* "%u:%02u:%02u:%02u:%03u" of elapsed milliseconds. */
void format_duration(char *out, size_t size, uint64_t elapsed_ms);
/* Called by an indexer thread in its loop: serves main's flow-export request. */
void indexer_serve_stats_request(indexer_slot *slot);
void log_event(int event, int severity, const char *message);

/* ---- Start-up ---------------------------------------------------------------------- */

int recorder_main(int argc, char **argv);

#define TRACE(level, ...) trace_log((level), __FILE_NAME__, __LINE__, __VA_ARGS__)

/* The waits of the hand-over: 1 us polls and the 1..512 us back-off. */
inline void recorder_sleep_usec(long usec) {
  struct timespec ts = {usec / 1000000, (usec % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

#endif
