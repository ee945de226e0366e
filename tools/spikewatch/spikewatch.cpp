/*
 * Parses the command line into spikewatch_settings and turns statistics, capture failures,
 * oversize frames and refused outputs into the text main prints. spikewatch_stats_step keeps its
 * previous sample in spikewatch_stats_state, so each call reports rates over the time since the
 * last call. burst_log_problem checks the -p path before capture starts and may hand back an open
 * FIFO or device descriptor that spikewatch_open_log later uses as the log.
 */
#include "spikewatch.h"

#include "pkz.h"
#include "toolcommon.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A positive decimal number, all of the text.
bool positive_number(const char* text, int64_t* out) {
  char* end = nullptr;
  // Reset so that an overflow from strtoll is seen; "", "12x", "0", "-5" and out-of-range text all
  // fail.
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno || end == text || *end || v <= 0) return false;
  *out = v;
  return true;
}

}  // namespace

void spikewatch_usage(FILE* out) {
  fprintf(out, "spikewatch - micro-burst detection on a network interface\n");
  static const char* const rows[][2] = {
      {"-h", "Print this help"},
      {"-i <device>", "Device name"},
      {"-w <usec>", "Window size (usec)"},
      {"-l <mbit/s>", "Link Speed (Mbit/s)"},
      {"-t <percent>", "Threshold (percentage)"},
      {"-g <core_id>", "Bind processing thread to a core"},
      {"-T <core_id>", "Bind time thread to a core"},
      {"-a", "Active packet wait"},
      {"-s", "Enable hw timestamping"},
      {"-p <path>", "Log file path (stdout otherwise)"},
      {"-v", "Verbose mode"},
  };
  for (const auto& r : rows) fprintf(out, "%-16s%s\n", r[0], r[1]);
}

int spikewatch_parse(int argc, char** argv, spikewatch_settings* s, FILE* out) {
  // Reset so that each call, as in the tests, parses from the first argument.
  optind = 1;
  opterr = 1;
  bool ok = true;
  int64_t v;
  int c;
  static const option long_options[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  while ((c = getopt_long(argc, argv, "hi:vasg:w:l:p:t:T:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        spikewatch_usage(out);
        // -h returns 0 at once; later options are not read.
        return 0;
      case 'i': s->device = optarg; break;
      case 'v': s->verbose = true; break;
      case 'a': s->active_wait = true; break;
      case 's': s->hw_timestamps = true; break;
      case 'g': s->bind_processing = true; break;
      case 'T': s->bind_time = true; break;
      case 'p': s->log_path = optarg; break;
      case 'w':
        // Microseconds to nanoseconds, e.g. 100 gives 100000; the bound keeps the product within
        // int64_t.
        if (positive_number(optarg, &v) && v <= INT64_MAX / 1000) s->window_ns = v * 1000;
        else ok = false;
        break;
      case 'l':
        if (positive_number(optarg, &v)) s->link_mbps = v;
        else ok = false;
        break;
      case 't':
        if (positive_number(optarg, &v)) s->threshold_pct = v;
        else ok = false;
        break;
      default: ok = false; break;
    }
  }
  // Stray operands and any missing required value also give the usage and 255.
  if (!ok || optind < argc || s->device.empty() || s->window_ns <= 0 || s->link_mbps <= 0 ||
      s->threshold_pct <= 0) {
    spikewatch_usage(out);
    return 255;
  }
  return -1;
}

char* format_duration(uint64_t ms, char* buf, size_t size) {
  const uint64_t sec = ms / 1000;
  // E.g. 61001 ms is 61 s and 1 ms: "0:00:01:01:001".
  snprintf(buf, size, "%u:%02u:%02u:%02u:%03u", (unsigned)(sec / 86400), (unsigned)(sec / 3600 % 24),
           (unsigned)(sec / 60 % 60), (unsigned)(sec % 60), (unsigned)(ms % 1000));
  return buf;
}

bool spikewatch_stats_step(spikewatch_stats_state* st, uint64_t now_ms, uint64_t received, uint64_t dropped,
                           uint64_t bytes, std::string* text, std::string* line) {
  bool printed = false;
  if (!st->started) {
    st->started = true;
    st->start_ms = now_ms;
  }
  if (st->have_previous) {
    char duration[64], buf[512];
    format_duration(now_ms - st->start_ms, duration, sizeof duration);
    snprintf(buf, sizeof buf, "Duration: %s\nPackets:  %lu\nDropped:  %lu\nBytes:    %lu\n", duration,
             (unsigned long)received, (unsigned long)dropped, (unsigned long)bytes);
    *text = buf;
    // Loss is over all packets seen, e.g. 500000 dropped of 2500000 is 20.0%.
    const double loss = dropped ? (double)dropped * 100.0 / (double)(received + dropped) : 0.0;
    double elapsed = (double)(now_ms - st->previous_ms) / 1000.0;
    // At least 1 ms, so two calls at the same millisecond do not divide by zero.
    if (elapsed <= 0) elapsed = 0.001;
    char total[64], recv[64], nbytes[64], lost[64], pps[64], gbps[64];
    orbix_format_number(total, sizeof total, 0, (double)(received + dropped));
    orbix_format_number(recv, sizeof recv, 0, (double)received);
    orbix_format_number(nbytes, sizeof nbytes, 0, (double)bytes);
    orbix_format_number(lost, sizeof lost, 0, (double)dropped);
    orbix_format_number(pps, sizeof pps, 1, (double)(received - st->previous_packets) / elapsed);
    // 1.25e8 bytes a second is 1 Gbit/s, e.g. 250000000 bytes over 2 s give 1.00.
    orbix_format_number(gbps, sizeof gbps, 1, (double)(bytes - st->previous_bytes) / 1.25e8 / elapsed);
    snprintf(buf, sizeof buf, "[%s total][%s recv (%s bytes)][%s lost (%.1f%%)][%s pps][%s Gbps]\n", total, recv,
             nbytes, lost, loss, pps, gbps);
    *line = buf;
    st->previous_packets = received;
    st->previous_bytes = bytes;
    printed = true;
  }
  // Updated on every call, the first included, so the next call measures from here.
  st->have_previous = true;
  st->previous_ms = now_ms;
  return printed;
}

std::string spikewatch_pcap_problem(const char* device, int err, bool at_open) {
  char text[512];
  if (!::pcap_device_problem(device, err, at_open ? 1 : 0, text, sizeof(text))) return "";
  return text;
}

std::string output_refusal_text(const std::string& path, int err) {
  // For EPERM on a path the sticky rule protects, that rule's reason is given; otherwise the
  // refusal text, prefixed "it " when pkz_output_refused says so.
  if (const char* sticky = err == EPERM ? pkz_sticky_reason(pkz_sticky_protected(path.c_str(), -1)) : nullptr)
    return sticky;
  const char* why = pkz_output_refusal(path.c_str(), err);
  return pkz_output_refused(err) ? std::string("it ") + why : why;
}

std::string burst_log_problem(const std::string& path, int* kept_fd) {
  *kept_fd = -1;
  if (path.empty()) return "";
  if (pkz_sticky_protected(path.c_str(), -1))
    return "Refusing the burst log " + path + ": " + output_refusal_text(path, EPERM);
  // Opened without creating, truncating or blocking: only the rule's checks.
  const int fd = pkz_open_output(path.c_str(), O_WRONLY | O_NONBLOCK, 0, nullptr);
  if (fd >= 0) {
    // A reader of a FIFO would see the end of the stream at the close.
    struct stat st;
    const int fl = fcntl(fd, F_GETFL);
    // Only a FIFO or character device is kept, with O_NONBLOCK cleared so that writes to it block;
    // any other output is closed and opened again at the first burst.
    if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) && fl >= 0 &&
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0)
      *kept_fd = fd;
    else
      close(fd);
    return "";
  }
  // A new name, or a FIFO nobody reads yet, may still become the log.
  if (errno == ENOENT || errno == ENXIO) return "";
  return "Refusing the burst log " + path + ": " + output_refusal_text(path, errno);
}

std::string oversize_frame_problem(const std::string& device, uint64_t frame, uint32_t wire_len) {
  char text[1024];
  if (device.compare(0, 5, "pcap:") == 0)
    snprintf(text, sizeof text,
             "Frame %llu of %s is %u bytes long: the detector takes frames of at most %u bytes on the wire\n",
             (unsigned long long)frame, device.c_str(), (unsigned)wire_len, (unsigned)SPIKEWATCH_MAX_WIRE_LEN);
  else
    snprintf(text, sizeof text,
             "GRO detected: this is not compatible with bursts detection.\n"
             "Please disable all offloads running the command below:\n"
             "$ ethtool -K %s sg off tso off gso off gro off\n",
             device.c_str());
  return text;
}
