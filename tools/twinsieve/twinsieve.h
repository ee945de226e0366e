// twinsieve: forwards packets from ingress to egress devices, one thread per
// direction of each segment, dropping packets seen in the same direction
// within the window. The pieces main.cpp strings together.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "inplace2.h"
#include "orbix.h"
#include "orbix_dx.h"

#define TWINSIEVE_VERSION "3.11.261015"
#define TWINSIEVE_REVISION "5652"

constexpr int TWINSIEVE_MAX_SEGMENTS = 16;
constexpr int TWINSIEVE_HANDLES = 8;
// Wire bytes of a frame beyond its length: preamble, delimiter, gap, CRC.
constexpr uint64_t TWINSIEVE_WIRE_OVERHEAD = 24;
constexpr uint32_t TWINSIEVE_DX_BUFFERS_PER_DIRECTION = 65544;

struct twinsieve_settings {
  std::vector<std::string> in, out;
  long cluster_id = 110;
  uint64_t window_ns = 0;  // 0: no de-duplication
  double gbps = 10.0;
  bool bridge = false;
  bool burst = false;
  bool active_wait = false;
  bool flush = false;
  bool verbose = false;
  bool time_pulse = false;
  long pulse_core = -1;
  uint64_t resolution_ns = 0;
  std::string core_list;
};

// Returns -1 to go on, else the exit code: 0 after -h, 255 for a command line
// that cannot run (usage on out for both; device notation errors on err).
int twinsieve_parse(int argc, char** argv, twinsieve_settings* s, FILE* out, FILE* err);
void twinsieve_usage(FILE* out);

// Adds name, or name<a>..name<b> for "name[a-b]", to list (at most 16).
void parse_interface_notation(const char* name, std::vector<std::string>* list, FILE* err);

// Cores from "c0:c1:...": forward threads of segments 0.. first, then the
// reverse threads; -1 for a thread the list leaves out.
void split_core_list(const std::string& text, size_t segments, long online_cpus, std::vector<int>* forward,
                     std::vector<int>* reverse);

// Buckets asked for a window: window / (670 / gbps) * 4.
uint64_t twinsieve_table_buckets(uint64_t window_ns, double gbps);

// The device's largest packet: the kernel ring's slot size, else what a
// probe ring on it reports, else 1536.
uint32_t get_max_packet_len(const char* device);
// The "RX Slot Size:" of an info file's text, 0 when absent.
uint32_t twinsieve_rx_slot_size(const char* text);

// One direction of one segment, owned by its thread; the main thread reads
// the counters.
struct twinsieve_direction {
  int segment = 0;
  bool reverse = false;
  std::string rx_name, tx_name;
  inplace2_table* table = nullptr;
  orbix_ring* rx = nullptr;
  orbix_ring* tx = nullptr;
  orbix_dx_queue* rxq = nullptr;
  orbix_dx_queue* txq = nullptr;
  orbix_dx_packet_handle* handles[TWINSIEVE_HANDLES] = {};
  int core = -1;
  pthread_t thread_id{};
  std::atomic<uint64_t> packets{0}, bytes{0}, dups{0};
  std::atomic<uint64_t> unchecked{0};    // forwarded while the table was full
  std::atomic<uint64_t> send_failed{0};  // refused by the egress for good
  std::atomic<bool> ended{false};        // the receive side failed: the thread is gone
  int rx_error = 0;                      // why a pcap: file stopped short (errno), set before ended
};

// What the threads share: settings, the shutdown flag, the shared clock.
struct twinsieve_context {
  const twinsieve_settings* settings = nullptr;
  std::atomic<bool> shutdown{false};
  std::atomic<uint64_t>* clock = nullptr;  // null without the time-pulse thread
  orbix_dx_cluster* cluster = nullptr;
};

// What is wrong with a "pcap:" device that did not open (at_open) or stopped
// before the file's end, from the errno the capture module left; "" for
// other devices.
std::string twinsieve_pcap_problem(const char* device, int err, bool at_open);

int open_segment(twinsieve_context* ctx, twinsieve_direction* d);
int open_dx_segment(twinsieve_context* ctx, twinsieve_direction* d);
void close_segment(twinsieve_direction* d);

// Thread bodies; arg is a twinsieve_direction whose context is set with
// twinsieve_set_context first.
void twinsieve_set_context(twinsieve_context* ctx);
void* forwarder_thread(void* arg);
void* dx_forwarder_thread(void* arg);
void* dx_burst_forwarder_thread(void* arg);
void* time_pulse_thread(void* arg);

// The de-duplication step of one packet: 1 when it must not be sent. Counts
// packets, bytes and duplicates.
inline int twinsieve_check(twinsieve_direction* d, uint64_t hash, uint64_t now, uint64_t window_ns, uint64_t wire) {
  d->packets.store(d->packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  d->bytes.store(d->bytes.load(std::memory_order_relaxed) + wire + TWINSIEVE_WIRE_OVERHEAD, std::memory_order_relaxed);
  if (!d->table) return 0;
  const int r = inplace2_check_insert(d->table, hash, now, now + window_ns, 1);
  if (r == 1) {
    d->dups.store(d->dups.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return 1;
  }
  // A full table cannot tell: forwarding loses nothing, dropping might.
  if (r < 0) d->unchecked.store(d->unchecked.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return 0;
}

// Statistics between two calls.
struct twinsieve_stats_state {
  bool started = false;
  bool have_previous = false;
  double previous_ms = 0;
  uint64_t packets = 0, bytes = 0, drops = 0;
};
std::string twinsieve_stats_text(twinsieve_stats_state* st, double now_ms, uint64_t packets, uint64_t drops,
                                 uint64_t dups, uint64_t bytes, uint64_t unchecked);
