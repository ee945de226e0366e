// pkzdecompress: writes the pcap that a pkz file was made from.
#include "pkz.h"
#include "toolcommon.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#define LOG(level, ...) trace_log(level, "pkzdecompress", __LINE__, __VA_ARGS__)

namespace {

constexpr mode_t kOutputMode = 0640;

// Temporary output being written; removed when a signal ends the run.
char pending_temp[PATH_MAX];

void on_signal(int sig) {
  if (pending_temp[0]) unlink(pending_temp);
  _exit(128 + sig);
}

void usage() {
  LOG(2, "pkzdecompress v%s - converts a pkz file to pcap", SUITE_REVISION);
  LOG(2, "       [-v] [-h] -i <compressed pcap file> -o <decompressed pcap file>");
  LOG(2, "%s", "");
  LOG(2, "Usage:");
  LOG(2, "-v                            | Verbose");
  LOG(2, "-h                            | Help");
  LOG(2, "-i <compressed pcap file>     | Pcap file to decompress");
  LOG(2, "-o <decompressed pcap file>   | Decompressed file path");
  LOG(2, "%s", "");
  LOG(2, "Example:");
  LOG(2, "# pkzdecompress -i dummy.pkz -o dummy.pcap");
}

// Progress on a terminal, for files that take a while (64 chunks and
// more): at most twice a second, and a last line at the end.
struct progress_state {
  const char *path;
  struct timespec last;
  bool shown;
};

void show_progress(void *ctx, uint32_t done, uint32_t total) {
  auto *p = static_cast<progress_state *>(ctx);
  if (total < 64) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double since = double(now.tv_sec - p->last.tv_sec) + double(now.tv_nsec - p->last.tv_nsec) / 1e9;
  if (done < total && p->shown && since < 0.5) return;
  p->last = now;
  p->shown = true;
  std::fprintf(stderr, "\rDecompressing %s: %u%% (%u of %u MB)%s", p->path, unsigned(uint64_t(done) * 100 / total),
               done, total, done == total ? "\n" : "");
  std::fflush(stderr);
}

// After "Decompression error -2": what the input is instead of a pkz file,
// and what to do with it.
void say_not_pkz(const char *path) {
  uint8_t head[PKZ_HEADER_SIZE] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  if (n < 0) return;
  uint32_t magic = 0;
  std::memcpy(&magic, head, sizeof magic);
  if (n >= 4 && (magic == PCAP_MAGIC_USEC || magic == PCAP_MAGIC_NSEC || magic == __builtin_bswap32(PCAP_MAGIC_USEC) ||
                 magic == __builtin_bswap32(PCAP_MAGIC_NSEC))) {
    LOG(0, "Unable to decompress %s: it is a plain pcap file, not a pkz file, and needs no decompression: read it "
        "as it is (tcpdump -r, pkzextract -a, replik -f), or index it with pkzindex", path);
    return;
  }
  if (n >= 4 && magic == 0x0a0d0d0au) {
    LOG(0, "Unable to decompress %s: it is a pcapng file, not a pkz file (convert it with editcap -F pcap to read it "
        "as a pcap)", path);
    return;
  }
  if (n < 4) {
    LOG(0, "Unable to decompress %s: it holds %zd bytes, not a pkz file", path, n);
    return;
  }
  if (magic != PKZ_MAGIC) {
    LOG(0, "Unable to decompress %s: it is not a pkz file (its magic 0x%08x is not a pkz file's, 0x%08x)", path,
        magic, PKZ_MAGIC);
    return;
  }
  // A pkz file cut short or of another version is still one.
  char why[160];
  if (const char *problem = pkz_header_problem(head, size_t(n), why, sizeof why))
    LOG(0, "Unable to decompress %s: %s", path, problem);
}

}  // namespace

int main(int argc, char **argv) {
  const char *in = nullptr, *out = nullptr;
  int c;
  static const struct option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  while ((c = getopt_long(argc, argv, "vhi:o:", kLong, nullptr)) != -1) {
    switch (c) {
      case 'v':
        trace_log_set_level(5);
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
      default:
        usage();
        return 255;
    }
  }
  // With the pcap on standard output, the log (which writes there) is moved
  // to standard error, so no line can land in the stream.
  const bool to_stdout = out && std::strcmp(out, "-") == 0;
  int out_fd = -1;
  if (to_stdout) {
    out_fd = tool_take_stdout();
    if (out_fd < 0) {
      std::fprintf(stderr, "Unable to use standard output [%s]\n", std::strerror(errno));
      return 255;
    }
  }
  if (!in || !out) {
    LOG(1, "Some mandatory parameters are missing (%s)",
        !in && !out ? "-i <compressed pcap file> and -o <decompressed pcap file>"
        : !in       ? "-i <compressed pcap file>"
                    : "-o <decompressed pcap file>");
    usage();
    return 255;
  }
  const char *out_name = to_stdout ? "standard output" : out;
  if (!to_stdout && same_file(in, out)) {
    LOG(0, "The output file %s is the input file", out);
    return 255;
  }

  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaction(sig, &sa, nullptr);
  // A file-size limit must show as a failed write, not kill the run
  // half way with the temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);

  // Blocked while the temporary name is set, so a signal sees it whole.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&block, sig);

  // A new name or a regular file is written beside it and renamed over it
  // once complete; a device or FIFO is written into.
  char temp[PATH_MAX] = "";
  if (!to_stdout) {
    // Opening a FIFO waits for its reader: a signal must end that wait.
    const bool direct = pkz_output_kind(out) == PKZ_OUTPUT_DIRECT;
    if (!direct) sigprocmask(SIG_BLOCK, &block, &old);
    // Recorded traffic stays as private as the recorder keeps it, whatever
    // the umask.
    out_fd = tool_temp_create(out, kOutputMode, temp, sizeof temp);
    const int e = errno;
    if (out_fd >= 0) std::memcpy(pending_temp, temp, sizeof temp);
    if (!direct) sigprocmask(SIG_SETMASK, &old, nullptr);
    if (out_fd < 0) {
      LOG(0, "Unable to write %s [%s]", out, tool_output_refusal(out, e));
      return 255;
    }
  }

  int64_t bad_chunk = -1;
  progress_state progress = {in, {}, false};
  const int rc = pkz_decompress_fd_progress(in, out_fd, &bad_chunk, isatty(STDERR_FILENO) ? show_progress : nullptr,
                                            &progress);
  const int e = errno;
  if (progress.shown && rc != 0) std::fputc('\n', stderr);
  if (rc < 0) {
    int status = 255;
    if (bad_chunk >= 0) {
      LOG(1, "Decompression error at chunk %lld", (long long)bad_chunk);
    } else if (rc == -14) {
      LOG(0, "Unable to write %s [%s]", out_name, std::strerror(e));
    } else if (rc == -13) {
      LOG(0, "Unable to decompress %s: the pcap header it holds is not of version 2.4", in);
      status = 1;
    } else if (rc == -1) {
      // The input could not be opened: say why.
      const int fd = open(in, O_RDONLY | O_CLOEXEC);
      struct stat st;
      const int why = fd < 0 ? errno : fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) ? EISDIR : 0;
      if (fd >= 0) close(fd);
      if (why == EISDIR && !S_ISDIR(st.st_mode))
        LOG(0, "Unable to open %s [not a regular file]", in);
      else if (why)
        LOG(0, "Unable to open %s [%s]", in, std::strerror(why));
      else
        LOG(1, "Decompression error %d", rc);
    } else {
      LOG(1, "Decompression error %d", rc);
      if (rc == -2) say_not_pkz(in);
    }
    close(out_fd);
    if (temp[0]) unlink(temp);
    return status;
  }
  if (close(out_fd) != 0 && !to_stdout) {
    LOG(0, "Unable to write %s [%s]", out_name, std::strerror(errno));
    if (temp[0]) unlink(temp);
    return 255;
  }
  if (!to_stdout) {
    sigprocmask(SIG_BLOCK, &block, &old);
    const int committed = tool_temp_commit(temp, out);
    const int e = errno;
    pending_temp[0] = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (committed != 0) {
      LOG(0, "Unable to write %s [%s]", out, tool_output_refusal(out, e));
      return 255;
    }
  }
  LOG(3, "Decompressed %s into %s", in, out_name);
  return 0;
}
