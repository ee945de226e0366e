/* replik: recorded traffic back onto network interfaces.
 *
 * Three threads move the bytes: the reader fills a ring of fixed-size chunks
 * with raw pcap data, the time pulse publishes a clock, and the sender walks
 * the pcap records across chunk borders and transmits each one when it is
 * due. The main thread sets everything up, prints statistics once a second
 * and joins the threads when the stop flag rises.
 *
 * Settings are written by the main thread before any other thread exists and
 * are read-only afterwards. The run state is shared as described beside each
 * field. */
#ifndef REPLIK_H
#define REPLIK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orbix.h"
#include "pkz.h"

#define RLOG(level, ...) trace_log((level), __FILE_NAME__, __LINE__, __VA_ARGS__)

#ifndef REPLIK_VERSION
#define REPLIK_VERSION "0.1"
#endif
#ifndef REPLIK_REVISION
#define REPLIK_REVISION "unknown"
#endif

namespace replik {

constexpr const char *kProgramName = "replik";
constexpr uint32_t kMaxEgress = 8;
constexpr uint32_t kDefaultChunkLen = 1024 * 1024;
constexpr uint64_t kDefaultBufferLen = 1024ull * 1024 * 1024;
constexpr uint32_t kSnaplen = 1536;
constexpr uint32_t kMaxCaplen = 65535;
/* The largest record: its 16-byte header and 65,535 bytes. The spare area
 * behind the ring always holds one, whatever the chunk length. */
constexpr uint32_t kMaxRecord = 16 + kMaxCaplen;
constexpr uint32_t kMaxChunkKBytes = 1024 * 1024; /* 1 GiB */
constexpr int kMaxConfigArgs = 63;

/* Exit statuses. */
constexpr int kExitOk = 0;
constexpr int kExitRunFailure = 1;
constexpr int kExitSettings = 255;

enum rate_mode : int {
  RATE_RECORDED = 0,
  RATE_GAP = 1,      /* fixed inter-packet gap in ns */
  RATE_PPS = 2,      /* packets per second; becomes RATE_GAP at start-up */
  RATE_BPS = 3,      /* bits per second */
  RATE_RELATIVE = 4, /* factor applied to the clock */
};

/* Header rewrite values of one egress interface. Addresses and ports are in
 * network order; 0 keeps the packet's own. */
struct rewrite_values {
  uint8_t src_mac[6] = {};
  uint8_t dst_mac[6] = {};
  bool set_src_mac = false;
  bool set_dst_mac = false;
  uint32_t src_ip = 0;
  uint32_t dst_ip = 0;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
};

struct settings {
  std::string devices;
  std::vector<std::string> files;
  std::string timeline_dir;
  int64_t begin = 0, end = 0, takeoff = 0; /* epoch seconds; 0: not given */

  int rate_mode = RATE_RECORDED;
  uint64_t gap_ns = 0;
  uint64_t pps = 0;
  uint64_t bps = 0;
  float factor = 1.0f;

  uint32_t chunk_len = kDefaultChunkLen;
  uint64_t buffer_len = kDefaultBufferLen;
  int reader_core = -1, sender_core = -1, pulse_core = -1;
  bool direct_io = true;
  bool active_wait = false, precise = false, one_shot = false, coherent = false;
  bool keep_crc = false, ts_lsb = false, hugepages = false, simulation = false;
  bool syslog = false, verbose = false;

  std::string user; /* -u; without it "stovik", else "nobody" */
  bool user_given = false;
  std::string pid_file, event_log;

  /* -2 .. -7 as given; parsed once the egress rings are open. */
  std::string src_mac_list, dst_mac_list, src_ip_list, dst_ip_list, src_port_list, dst_port_list;
  bool rewrite = false;
  rewrite_values rewrites[kMaxEgress];
};

/* One per chunk of the ring. The reader writes a descriptor and then
 * publishes it by moving its index (release); the sender reads it after
 * loading that index (acquire). */
struct alignas(64) chunk_desc {
  uint32_t length;       /* valid bytes */
  uint32_t file_index;   /* into settings.files */
  uint16_t start_of_file; /* the chunk begins with a pcap global header */
  uint16_t reserved;
  uint64_t first_ts_ns;  /* the file's first packet */
  uint64_t file_offset;  /* of the chunk's first byte in the file's pcap bytes */
};
static_assert(sizeof(chunk_desc) == 64, "chunk descriptor is 64 bytes");

/* State shared by main, reader, sender and time pulse. Each word has one
 * writer: the stop flag whoever stops first, the indexes their own thread,
 * the counters the thread that counts them. */
struct run_state {
  std::atomic<bool> stop{false};
  std::atomic<bool> user_changed{false};
  std::atomic<int> status{kExitOk}; /* raised only, never lowered */
  std::atomic<int> prioritised{0};  /* threads that have set their priority */

  /* Buffer: num_chunks chunks of chunk_len bytes, then spare_len bytes that
   * mirror what the first chunks will hold when the ring wraps. */
  uint8_t *buffer = nullptr;
  uint64_t buffer_bytes = 0;
  struct hugepage_area *huge = nullptr;
  chunk_desc *chunks = nullptr;
  uint32_t num_chunks = 0;
  uint32_t chunk_len = 0;
  uint32_t spare_len = 0;

  std::atomic<uint32_t> reader_idx{0};
  std::atomic<uint32_t> sender_idx{0};
  /* Set by the reader when the whole input fits: the ring is then the first
   * cached_chunks chunks, all of them ready. cached_chunks is written before
   * fully_cached (release). */
  std::atomic<uint32_t> cached_chunks{0};
  std::atomic<bool> fully_cached{false};
  std::atomic<bool> ring_wrapped{false};

  /* The pulse clock (ns); 0 until the pulse thread runs. */
  std::atomic<uint64_t> pulse_ns{0};
  /* Where the scaled clock of relative-rate replay starts; set by main
   * before the threads. */
  uint64_t clock_start_ns = 0;

  orbix_ring *rings[kMaxEgress] = {};
  uint32_t num_rings = 0;

  std::atomic<uint64_t> sent_pkts{0}, sent_bytes{0}, failed_pkts{0};
  std::atomic<uint64_t> read_bytes{0}, empty_loops{0};
  std::atomic<uint64_t> start_ns{0}; /* sender's start, CLOCK_REALTIME */
};

extern settings g_settings;
extern run_state g_run;

/* Raises the exit status (255 over 1 over 0). */
void raise_status(int status);
/* Sets the stop flag; the first caller logs. A signal number of 0 or more is
 * logged as caught. */
void stop_threads(int signal_number);

/* ---- Options (options.cpp) ---------------------------------------------- */

struct parse_outcome {
  bool run;   /* go on with start-up */
  int status; /* exit status when not */
};

/* Reads the command line, or the configuration file named by a single
 * argument that does not begin with '-', into s, and validates it. */
parse_outcome parse_command_line(int argc, char **argv, settings &s);
void print_help(void);
void print_version(void);

/* Rate text of -x into s: false when it is not a positive rate. */
bool parse_rate(const char *text, settings &s);
/* Chunk length in bytes for -C kbytes: rounded up to the page size, at
 * least four pages. */
uint32_t chunk_len_for_kbytes(uint64_t kbytes, uint32_t page_size);
/* Local "%Y-%m-%d %H:%M:%S" into epoch seconds; false when it does not parse. */
bool parse_local_time(const char *text, int64_t *out);
/* Splits a configuration file into arguments. Returns 0, or the status to
 * exit with after printing why. */
int read_config_file(const char *path, std::vector<std::string> &args);

/* ---- Rewriting (reforge.cpp) -------------------------------------------- */

/* Parses the -2 .. -7 lists into s.rewrites for num_ifaces interfaces.
 * false after logging what does not parse. */
bool parse_rewrite_lists(settings &s, uint32_t num_ifaces);
/* Rewrites the headers of one whole frame in place. Every access is bounded
 * by len. */
void reforge_packet(uint32_t len, uint8_t *frame, const rewrite_values &v);
/* Bytes from the frame's start that reforge_packet may change. */
uint32_t reforge_span(uint32_t len, const uint8_t *frame);

/* ---- Timeline walk (timeline_walk.cpp) ---------------------------------- */

/* Appends the stored files of the timeline between begin and end to files,
 * logging each one. Returns the number added. A slot directory that exists
 * but cannot be read is logged and raises the exit status to 1. */
size_t next_timeline_files(const char *timeline, int64_t begin, int64_t end,
                           std::vector<std::string> &files);
/* Seconds and microseconds of a stored file name "<sec>.<usec>.<ext>";
 * false when the name does not start that way. */
bool parse_file_epoch(const char *name, uint64_t *epoch_usec);

/* ---- Memory (buffer.cpp) ----------------------------------------------- */

/* Number of chunks of the ring for a buffer and chunk length: at least
 * enough that the largest record, crossing any chunk border, fits in chunks
 * the reader has published. */
uint32_t ring_chunks_for(uint64_t buffer_len, uint32_t chunk_len);
/* Bytes of the spare area behind the ring. */
uint32_t spare_len_for(uint32_t chunk_len);
/* Allocates the descriptors and the buffer; false after logging. */
bool allocate_buffer(const settings &s, run_state &r);
void free_buffer(run_state &r);

/* ---- Egress rings (egress.cpp) ----------------------------------------- */

orbix_ring *open_egress_socket(const char *device, bool keep_crc, bool first);
/* Opens the -i devices (at most eight); false after the first failure. */
bool open_egress_rings(const settings &s, run_state &r);
void close_egress_rings(run_state &r);

/* ---- Statistics (stats.cpp) -------------------------------------------- */

/* signal_number: SIGHUP or 0 (final) print totals; 98 (periodic) and 99
 * (reader) publish the statistics text on every ring. */
void replik_print_stats(int signal_number);
/* "%u:%02u:%02u:%02u:%03u" of a duration in ms. */
std::string format_duration(uint64_t ms);

/* ---- Threads ------------------------------------------------------------ */

void *time_pulse_thread(void *);
void *packet_reader(void *);
void *packet_sender(void *);

/* Sets the calling thread's priority ("Unable to set priority(%s)" on
 * failure), counts it, then waits for the privilege drop unless the buffer is
 * on hugepages. false when stopped meanwhile. */
bool thread_prologue(int priority);
/* CLOCK_REALTIME in ns. */
uint64_t realtime_ns(void);
/* The replay clock the pulse thread publishes: CLOCK_REALTIME, scaled by the
 * factor in relative-rate mode. The sender reads it itself while it waits
 * for a packet's time: a published value goes stale whenever the pulse
 * thread is off its core, and every packet due then would go late. */
uint64_t replay_now(void);
/* Sleeps about one microsecond. */
void micro_sleep(void);

/* ---- Synthetic traffic (simulation.cpp) -------------------------------- */

constexpr uint32_t kSimFrameLen = 1510;
constexpr uint32_t kSimRecordLen = 16 + kSimFrameLen;
/* Fills length bytes at buf with a pcap global header and as many synthetic
 * records as fit; returns the bytes used (0 when not one record fits). */
uint64_t build_synthetic_traffic(uint8_t *buf, uint64_t length);

/* ---- Checksums (checksum.cpp) ------------------------------------------ */

/* One's-complement sum of len bytes folded into 32 bits (not complemented). */
uint32_t checksum_add(uint32_t sum, const uint8_t *data, uint32_t len);
uint16_t checksum_fold(uint32_t sum);
/* IPv4 header checksum of ihl_bytes bytes (its checksum field included as
 * it stands). */
uint16_t ipv4_header_checksum(const uint8_t *ip, uint32_t ihl_bytes);

}  // namespace replik

#endif
