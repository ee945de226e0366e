// pkzindex: builds the index file of an existing classic pcap file.
#include "pkz.h"
#include "toolcommon.h"

#include <fcntl.h>
#include <getopt.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#define LOG(level, ...) trace_log(level, "pkzindex", __LINE__, __VA_ARGS__)

namespace {

constexpr uint64_t kMaxPcapSize = 0x3BFFFFFFFull;
constexpr mode_t kOutputMode = 0640;

volatile sig_atomic_t caught_signal = 0;
char temp_path[PATH_MAX];

void on_signal(int sig) { caught_signal = sig; }

void abandon_progress();

[[noreturn]] void fail(int status) {
  abandon_progress();
  if (temp_path[0]) unlink(temp_path);
  std::exit(status);
}

void stop_if_signalled() {
  if (!caught_signal) return;
  LOG(2, "Caught termination signal %d. Waiting thread termination..", int(caught_signal));
  fail(128 + caught_signal);
}

void usage() {
  LOG(2, "pkzindex v%s - builds the index of a pcap file", SUITE_REVISION);
  LOG(2, "       [-v] [-h] -i <pcap file> -o <index file>");
  LOG(2, "%s", "");
  LOG(2, "Usage:");
  LOG(2, "-v                | Verbose");
  LOG(2, "-h                | Help");
  LOG(2, "-i <pcap file>    | Pcap file to index");
  LOG(2, "-o <index file>   | Index file");
  LOG(2, "-G <mode>         | Compute index on tunnel content (GTP-U)\n");
  LOG(2, "                  | 1 - Index both inner and outer headers\n");
  LOG(2, "                  | 2 - Use inner header as outer header\n");
  LOG(2, "-t                | Add timestamp to the index\n");
  LOG(2, "-q                | Quiet mode\n");
  LOG(2, "%s", "");
  LOG(2, "Example:");
  LOG(2, "# pkzindex -i dummy.pcap -o dummy.index");
}

double now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Only classic pcap 2.4, in either byte order, micro- or nanoseconds, of
// link type Ethernet: the header parser knows no other link layer, so an
// index of another would describe nothing. Fills the header's facts;
// returns 0, or the exit status of the refusal.
int check_format(const char *path, pkz_pcap_format *f) {
  uint8_t b[24] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG(0, "Unable to open file %s [%s]", path, std::strerror(errno));
    return 255;
  }
  const ssize_t n = pread(fd, b, sizeof b, 0);
  const int e = errno;
  close(fd);
  if (n < 0) {
    LOG(0, "Unable to read %s [%s]", path, std::strerror(e));
    return 255;
  }
  uint32_t magic;
  std::memcpy(&magic, b, 4);
  if (n >= 4 && magic == 0x0a0d0d0au) {
    LOG(0, "Unable to index %s: pcapng files are not supported, convert it to pcap first", path);
    return 255;
  }
  if (n != ssize_t(sizeof b) || !pkz_pcap_decode_header(b, f)) {
    LOG(0, "Unable to index %s: not a pcap file", path);
    return 255;
  }
  // Major and minor are two 16-bit words in the file's byte order.
  const unsigned major = f->swapped ? (b[4] << 8 | b[5]) : (b[5] << 8 | b[4]);
  const unsigned minor = f->swapped ? (b[6] << 8 | b[7]) : (b[7] << 8 | b[6]);
  if (major != 2 || minor != 4) {
    LOG(0, "Unable to index %s: its pcap header has version %u.%u, only 2.4 is a pcap file", path,
        major, minor);
    return 1;
  }
  if (f->linktype != DLT_EN10MB) {
    LOG(0, "Unable to index %s: its link type is %u (%s), only Ethernet (1) captures can be indexed; "
        "extract from it without an index",
        path, f->linktype, pkz_linktype_name(f->linktype));
    return 255;
  }
  return 0;
}

// Progress on a terminal, for files that take a while (64 MiB and more):
// at most twice a second, and a last line at the end.
struct Progress {
  bool on = false;
  bool shown = false;
  double last = 0;
  uint64_t size = 0;

  void show(const char *path, uint64_t at, bool last_line) {
    if (!on) return;
    const double t = now();
    if (!last_line && shown && t - last < 0.5) return;
    last = t;
    shown = true;
    std::fprintf(stderr, "\rIndexing %s: %u%% (%.1f of %.1f MB)%s", path,
                 unsigned(size ? at * 100 / size : 100), double(at) / 1048576.0, double(size) / 1048576.0,
                 last_line ? "\n" : "");
    std::fflush(stderr);
  }
  // A failure ends the line the progress was on.
  void abandon() {
    if (on && shown) std::fputc('\n', stderr);
    on = false;
  }
};
Progress progress;

void abandon_progress() { progress.abandon(); }

struct Totals {
  uint64_t packets = 0;
  pkz_time_range range = {UINT64_MAX, 0, 0};  // microseconds, as the index header states it
  bool full = false;  // the builder ran out of digests
};

// Adds every packet of the file to the builder. Records are read as they
// are, with their own captured lengths (a header whose snap length is
// smaller than its records does not cut them, so the digests stay in step
// with the records extraction reads). With a builder that fills up, goes on
// counting so the caller can size the next one exactly.
Totals index_packets(const char *path, pkz_index_builder *b, const pkz_pcap_format &fmt) {
  FILE *in = std::fopen(path, "rb");
  if (!in) {
    LOG(0, "Unable to open pcap file %s [%s]", path, std::strerror(errno));
    fail(255);
  }
  static char iobuf[1 << 20];
  std::setvbuf(in, iobuf, _IOFBF, sizeof iobuf);
  static uint8_t data[262144];
  Totals t;
  struct parsed_packet pkt;
  uint8_t rec[16];
  uint64_t offset = 24;
  std::fseek(in, 24, SEEK_SET);
  for (;;) {
    const size_t got = std::fread(rec, 1, sizeof rec, in);
    if (got == 0 && std::feof(in)) break;
    uint32_t caplen = got == sizeof rec ? pkz_pcap_load32(rec + 8, fmt.swapped) : 0;
    const uint32_t frac = got == sizeof rec ? pkz_pcap_load32(rec + 4, fmt.swapped) : 0;
    if (got != sizeof rec || caplen > sizeof data || frac >= (fmt.nano ? 1000000000u : 1000000u)) {
      LOG(0, "Unable to index %s: the record at offset %llu is damaged or cut short", path,
          (unsigned long long)offset);
      std::fclose(in);
      fail(255);
    }
    if (std::fread(data, 1, caplen, in) != caplen) {
      LOG(0, "Unable to index %s: the record at offset %llu runs past the end of the file (truncated?)",
          path, (unsigned long long)offset);
      std::fclose(in);
      fail(255);
    }
    if ((t.packets & 0xfff) == 0) {
      stop_if_signalled();
      progress.show(path, offset, false);
    }
    // Digests keep 16 bits of captured length; readers step through the
    // pcap by it, so a longer record would misplace every later packet.
    if (caplen > 0xffff) {
      LOG(0, "Unable to index %s: packet %llu has %u captured bytes, more than an index can describe (65535)",
          path, (unsigned long long)t.packets + 1, caplen);
      std::fclose(in);
      fail(255);
    }
    const uint32_t sec = pkz_pcap_load32(rec, fmt.swapped);
    const uint32_t usec = fmt.nano ? frac / 1000 : frac;
    pkz_time_range_note(&t.range, sec, usec);
    t.packets++;
    offset += 16 + caplen;
    if (t.full) continue;
    parse_packet_headers(caplen, data, &pkt);
    // Digest timestamps hold the record's time words (microseconds) in the
    // file's byte order; readers of a swapped file swap them back.
    const uint32_t dsec = fmt.swapped ? __builtin_bswap32(sec) : sec;
    const uint32_t dusec = fmt.swapped ? __builtin_bswap32(usec) : usec;
    if (pkz_index_add_packet(b, data, uint16_t(caplen), &pkt, dsec, dusec, 0, 0) != 0) t.full = true;
  }
  std::fclose(in);
  if (!t.full) progress.show(path, offset, true);
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  const double start = now();
  const char *in = nullptr, *out = nullptr;
  uint32_t two_layer = 0, layer_source = PKZ_LAYER_OUTER, options = 0;
  bool quiet = false;
  int c;
  static const struct option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  while ((c = getopt_long(argc, argv, "vhi:o:G:I:qt", kLong, nullptr)) != -1) {
    switch (c) {
      case 'v':
        trace_log_set_level(5);
        break;
      case 'q':
        trace_log_set_level(1);
        quiet = true;
        break;
      case 'h':
        usage();
        return 0;
      case 'i':
        in = optarg;
        break;
      case 'o':
        out = optarg;
        break;
      case 'G':
        enable_tunnel_parsing();
        if (std::atoi(optarg) == 1) {
          two_layer = 1;
          layer_source = PKZ_LAYER_BOTH;
        } else {
          two_layer = 0;
          layer_source = PKZ_LAYER_INNER;
        }
        break;
      case 't':
        options |= PKZ_INDEX_OPT_TIMESTAMP;
        break;
      case 'I':
        break;
      default:
        usage();
        return 255;
    }
  }
  if (!in || !out) {
    LOG(1, "Some mandatory parameters are missing (%s)",
        !in && !out ? "-i <pcap file> and -o <index file>" : !in ? "-i <pcap file>" : "-o <index file>");
    usage();
    return 255;
  }
  LOG(2, "Welcome to pkzindex v%s [%s]", SUITE_REVISION, get_cpu_model_name());

  struct stat st;
  if (stat(in, &st) != 0) {
    LOG(0, "Unable to open file %s [%s]", in, std::strerror(errno));
    return 255;
  }
  const uint64_t size = uint64_t(st.st_size);
  if (size > kMaxPcapSize) {
    LOG(0, "Sorry, this pcap file is too big to index");
    return 255;
  }
  pkz_pcap_format fmt = {};
  if (const int refused = check_format(in, &fmt)) return refused;
  if (same_file(in, out)) {
    LOG(0, "The index file %s is the pcap file itself", out);
    return 255;
  }

  pkz_index_layout layout;
  pkz_index_builder b;
  pkz_index_layout_init(&layout, two_layer, layer_source, size, options);
  if (pkz_index_builder_init(&b, &layout, nullptr, 0) != 0) {
    LOG(1, "Not enough memory");
    return 255;
  }

  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGQUIT, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
  // A file-size limit must show as a failed write, not kill the run
  // half way with the temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);

  // A new name or a regular file is written beside it and renamed over it
  // once complete; a device or FIFO is written into. An index lists every
  // address and port of the traffic: readable by the owner's group at most,
  // as the recorder's files, whatever the umask.
  const int fd = tool_temp_create(out, kOutputMode, temp_path, sizeof temp_path);
  if (fd < 0) {
    stop_if_signalled();  // while a FIFO waited for its reader
    LOG(1, "Unable to create index file %s [%s]", out, tool_output_refusal(out, errno));
    return 255;
  }
  LOG(2, "Index will be saved in %s", out);
  LOG(2, "Reading packets from %s [%.1f MB]", in, double(size) / 1048576.0);

  progress.on = !quiet && isatty(STDERR_FILENO) && size >= (64u << 20);
  progress.size = size;
  Totals t = index_packets(in, &b, fmt);
  if (t.full) {
    // Records shorter than the estimate assumes (a short snap length): size
    // the builder for the packets counted and read the file again.
    pkz_index_builder_free(&b);
    if (pkz_index_layout_set_capacity(&layout, t.packets) != 0) {
      LOG(0, "Unable to index %s: %llu packets are more than an index can hold", in,
          (unsigned long long)t.packets);
      fail(255);
    }
    if (pkz_index_builder_init(&b, &layout, nullptr, 0) != 0) {
      LOG(1, "Not enough memory");
      fail(255);
    }
    t = index_packets(in, &b, fmt);
    if (t.full) {
      LOG(0, "Unable to index %s: the file changed while it was read", in);
      fail(255);
    }
  }
  stop_if_signalled();

  uint32_t least_sec, least_usec, greatest_sec, greatest_usec;
  pkz_time_range_fields(&t.range, &least_sec, &least_usec, &greatest_sec, &greatest_usec);
  pkz_index_finalize(&b, t.packets, size, least_sec, least_usec, greatest_sec, greatest_usec, 0);
  uint64_t len = 0;
  const uint8_t *idx = pkz_index_get_output(&b, &len);
  const uint64_t raw = PKZ_INDEX_HEADER_SIZE + layout.bitmap_size + b.digest_bytes;
  LOG(2, "Pcap data length: %.2f MB [%llu bytes][%llu packets]", double(size) / 1048576.0,
      (unsigned long long)size, (unsigned long long)t.packets);
  LOG(2, "Uncompressed index length: %.2f MB", double(raw) / 1048576.0);
  LOG(2, "Compressed index length: %.1f MB", double(len) / 1048576.0);
  LOG(3, "Writing index file..");
  stop_if_signalled();

  uint64_t done = 0;
  while (done < len) {
    const ssize_t w = write(fd, idx + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      LOG(0, "Unable to write index file %s [%s]", out, std::strerror(errno));
      close(fd);
      fail(255);
    }
    done += uint64_t(w);
  }
  // Signals stay blocked from here: the index is complete.
  sigset_t block;
  sigemptyset(&block);
  for (int sig : {SIGQUIT, SIGTERM, SIGINT}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  stop_if_signalled();
  if (close(fd) != 0 || tool_temp_commit(temp_path, out) != 0) {
    LOG(0, "Unable to write index file %s [%s]", out, tool_output_refusal(out, errno));
    fail(255);
  }
  temp_path[0] = 0;
  LOG(2, "Index file size: %.1f MB [%.1f %% of pcap][%.3f sec]", double(len) / 1048576.0,
      size ? double(len) * 100.0 / double(size) : 0.0, now() - start);
  pkz_index_builder_free(&b);
  return 0;
}
