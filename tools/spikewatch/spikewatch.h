// spikewatch: feeds the time and size of every packet of one interface into
// the micro-burst detector and logs each burst. The pieces main.cpp strings
// together.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "orbix.h"

#define SPIKEWATCH_VERSION "3.11.261015"
#define SPIKEWATCH_REVISION "5652"

// Frames above this wire length are coalesced by the kernel (GRO and friends):
// their sizes and times no longer describe the wire.
constexpr uint32_t SPIKEWATCH_MAX_WIRE_LEN = 9018;
// Each frame also takes preamble, start delimiter and gap on the wire.
constexpr uint32_t SPIKEWATCH_WIRE_OVERHEAD = 24;

struct spikewatch_settings {
  std::string device;
  int64_t window_ns = 0;
  int64_t link_mbps = 0;
  int64_t threshold_pct = 0;
  std::string log_path;  // empty: standard output
  bool hw_timestamps = false;
  bool active_wait = false;
  bool verbose = false;
  bool bind_processing = false;  // -g and -T are accepted, never applied
  bool bind_time = false;
};

// Returns -1 to go on, else the exit code: 0 after -h, 255 for a command line
// that cannot run (the usage is printed on out for both).
int spikewatch_parse(int argc, char** argv, spikewatch_settings* s, FILE* out);
void spikewatch_usage(FILE* out);

// What is wrong with a "pcap:" device that did not open (at_open) or stopped
// before the file's end, from the errno the capture module left; "" for
// other devices.
std::string spikewatch_pcap_problem(const char* device, int err, bool at_open);
// Why an existing log path cannot be the burst log under the suite's rule
// for outputs (a symbolic link, a file with other hard links, a directory,
// socket or block device, another user's file in a sticky directory); ""
// when it can. A FIFO or character device that opened is kept open in
// *kept_fd (else -1), to become the log: a reader of the FIFO that reads to
// the end would otherwise see the end at once and leave.
std::string burst_log_problem(const std::string& path, int* kept_fd);
// The reason text for an output refused or failed with err: "it is a
// symbolic link", "it has other hard links"..., else strerror(err).
std::string output_refusal_text(const std::string& path, int err);
// What to say for a frame longer than any frame of the link: for a file,
// which frame (1-based) and its length; for a live device, the offloads
// that coalesce frames and how to turn them off.
std::string oversize_frame_problem(const std::string& device, uint64_t frame, uint32_t wire_len);

// "%u:%02u:%02u:%02u:%03u": days, hours, minutes, seconds, milliseconds.
char* format_duration(uint64_t ms, char* buf, size_t size);

// A packet's time in ns: the capture's nanosecond field, else its seconds
// and microseconds, else the shared clock.
inline uint64_t spikewatch_packet_time(const orbix_pkthdr* h, uint64_t clock_ns) {
  if (h->extended_hdr.timestamp_ns) return h->extended_hdr.timestamp_ns;
  if (h->ts.tv_sec || h->ts.tv_usec) return h->ts.tv_sec * 1000000000ull + h->ts.tv_usec * 1000ull;
  return clock_ns;
}

// One statistics step: what the ring reports now against the previous call.
struct spikewatch_stats_state {
  bool started = false;
  uint64_t start_ms = 0;
  bool have_previous = false;
  uint64_t previous_ms = 0;
  uint64_t previous_packets = 0;
  uint64_t previous_bytes = 0;
};

// Fills text (the published statistics) and line (the printed one) from the
// ring's received and dropped counts and the bytes seen; returns false on
// the first call, which only starts the clock.
bool spikewatch_stats_step(spikewatch_stats_state* st, uint64_t now_ms, uint64_t received, uint64_t dropped,
                           uint64_t bytes, std::string* text, std::string* line);
