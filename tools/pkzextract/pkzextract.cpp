// pkzextract: the packets of a time range that match a filter, from recorded
// timelines or one stored file and its index, into pcap output.
#include "extract_args.h"
#include "extract_output.h"
#include "pkz.h"
#include "protocol_names.h"
#include "toolcommon.h"
#include "tressel.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <pcap/pcap.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#ifndef PKZEXTRACT_VERSION
#define PKZEXTRACT_VERSION "0.1"
#endif
#ifndef PKZEXTRACT_REVISION
#define PKZEXTRACT_REVISION "unknown"
#endif

namespace {

constexpr int kExitConfig = 255;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kMinFileMBytes = 16, kMaxFileMBytes = 2048;
constexpr int kBpfSnaplen = 16128;

struct options {
  std::vector<const char *> timelines;
  const char *begin = nullptr, *end = nullptr;
  const char *pcap = nullptr, *index = nullptr;
  const char *filter = nullptr;
  const char *user = nullptr;
  uint32_t slice = 0;
  uint64_t max_packets = 0;
  int64_t core = 0;
  int64_t file_mbytes = -1;
  bool list = false, first_ts = false, scan = false, empty_on_no_match = false;
  const char *verdict = nullptr;
};

options opt;
uint64_t begin_ns = 0, end_ns = 0;
tressel_tree *tree = nullptr;
struct bpf_program bpf = {};
bool have_bpf = false;
bool use_index = false;
bool needs_bpf = false;
int verify = 0;
// Set once root was dropped: who the tool now runs as, for messages about
// paths it cannot open.
std::string run_as;
struct timeval started = {};

volatile sig_atomic_t caught_signal = 0;

void on_signal(int sig) {
  if (caught_signal) {
    // A second signal while the library scans a long stretch without a
    // match: leave at once, without the unfinished output beside its name.
    remove_partial_output_now();
    _exit(128 + sig);
  }
  caught_signal = sig;
}

double seconds_since(const struct timeval &t0) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return double(now.tv_sec - t0.tv_sec) + double(now.tv_usec - t0.tv_usec) / 1e6;
}

std::string local_time_text(time_t t) {
  struct tm tm;
  char buf[64];
  if (!localtime_r(&t, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm)) return "?";
  return buf;
}

// Progress on a terminal for runs that take a while: a line on standard
// error each second once the run has taken two, from a thread of its own so
// that it also shows while the library scans without a match. The
// extraction loop publishes what it reached.
struct progress_line {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> at_ns{0};
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  bool shown = false;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      std::unique_lock<std::mutex> l(lock);
      const auto t0 = std::chrono::steady_clock::now();
      auto next = t0 + std::chrono::seconds(2);
      while (!wake.wait_until(l, next, [this] { return stop; })) {
        next += std::chrono::seconds(1);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const uint64_t ns = at_ns.load(std::memory_order_relaxed);
        std::fprintf(stderr, "\rpkzextract: %.0f s, %ju packets matched%s%s ", secs,
                     uintmax_t(packets.load(std::memory_order_relaxed)), ns ? ", at " : "",
                     ns ? local_time_text(time_t(ns / 1000000000ull)).c_str() : "");
        std::fflush(stderr);
        shown = true;
      }
    });
  }

  // Ends the line the progress was on, so what follows starts a line of its own.
  void finish() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> g(lock);
      stop = true;
    }
    wake.notify_all();
    thread.join();
    if (shown) std::fputc('\n', stderr);
  }
};
progress_line progress;

// After the privilege drop, a path the tool may not open is one the user
// it became may not open: say so, and how to choose another.
std::string access_hint(int err) {
  if (run_as.empty() || (err != EACCES && err != EPERM)) return "";
  return " (pkzextract runs as user " + run_as + " after dropping root; choose another user with -u)";
}

[[noreturn]] void exit_config_error() {
  if (g_out.json) print_json_stats();
  std::exit(kExitConfig);
}

void print_help_lines() {
  FILE *o = g_out.text;
  std::fprintf(o, "Welcome to pkzextract v.%s (r%s) [%s]\n\n", PKZEXTRACT_VERSION, PKZEXTRACT_REVISION,
               get_cpu_model_name());
  static const char *const lines[] = {
      "Usage: pkzextract [-v] [-h] -t <timeline directory> -o <out pcap>",
      "       -b <begin time> -e <end time>",
      "       -f <BPF-like filter>",
      "       -o <out directory> -P <len>",
      "       -o <out directory> -N <number>",
      "\nFIND FROM TIMELINE/INDEX",
      "[-t] <timeline dir>   | Timeline directory created by stovik with -A (multiple -t are allowed)",
      "[-b] <begin time>     | Begin time on which packets will be selected",
      "[-e] <end time>       | End time on which packets will be selected",
      "                      | NOTE: -b/-e time must specified as YYYY-MM-DD hh:mm:ss[.nnnnnnnnn] or epoch",
      "\nFIND FROM SINGLE FILE/INDEX",
      "[-a] <pcap file>      | Pcap file from which extract packets",
      "[-i] <index file>     | Index corresponding to the pcap file",
      "\nFILTERING",
      "[-f] <filter>         | BPF (tcpdump-like) packet filter (requires -t/-b/-e or -a/-i)",
      "\nDUMP SETTINGS",
      "[-o] <pcap file>      | Pcap file or directory (with -P or -N) where matched packets will be saved",
      "[-s] <len>            | Cut packets to len (Bytes)",
      "[-P] <len>            | Max pcap file length (MBytes)",
      "[-N] <number>         | Max packets per pcap file.",
      "                      | Default for -P and -N is 0 that means no max duration",
      "[-x] <prefix>         | Dump file prefix (to be used with -P or -N)",
      "[-C] <number>         | Stop the extraction after <number> packets.",
      "\nOTHER",
      "[-g] <core_id>        | CPU core affinity",
      "[-u] <username>       | Use <username> when dropping privileges (default: stovik, else nobody)",
      "[-O]                  | Write output pcap to stdout (pkzextract -O .. | tshark -i -)",
      "[-l]                  | List matching pcap files only (no packet extraction)",
      "[-F]                  | Print first matching epoch only (no packet extraction, -b is not required)",
      "[-T]                  | Test index scan performance (no packet extraction)",
      "[-0]                  | Write empty pcap on no match",
      "[-v] <level>          | Verbosity level: 0..6 (default = 2)",
      "[-j]                  | Produce a json with stats as output on stdout (disable tracing)",
      "[-c] <level>          | Only report as json how far the filter can use the index (2: the capture hardware)",
      "[-h]                  | Help",
  };
  for (const char *l : lines) std::fprintf(o, "%s\n", l);
  std::fprintf(o, "\nExamples:\n");
  const time_t now = time(nullptr);
  const std::string b = local_time_text(now - 300), e = local_time_text(now);
  std::fprintf(o, "# pkzextract -t /tmp/stovik/timeline -b \"%s\" -e \"%s\" -o output.pcap -f \"host 192.168.1.1 and port 80\"\n",
               b.c_str(), e.c_str());
  std::fprintf(o, "# pkzextract -t /tmp/stovik/timeline1 -t /tmp/stovik/timeline2 -b \"%s\" -e \"%s\" -o /stovik/outputdir -P 256\n",
               b.c_str(), e.c_str());
  std::fprintf(o, "# pkzextract -t /tmp/stovik/timeline1 -t /tmp/stovik/timeline2 -b \"%s\" -e \"%s\" -o /stovik/outputdir -N 1000\n",
               b.c_str(), e.c_str());
  std::fprintf(o, "# pkzextract -a dummy.pcap -i dummy.index -o output.pcap -f \"host 192.168.1.1 or port 80\"\n");
  std::fflush(o);
}

// The usage ends the run: status 0 after -h, the given status after a bad
// command line. In JSON mode the summary replaces the text.
[[noreturn]] void pkzextract_print_help(int status) {
  if (g_out.json) {
    PKZX_LOG(0, "Invalid arguments");
    print_json_stats();
    std::exit(status);
  }
  print_help_lines();
  std::exit(status);
}

// The filter's program for link type Ethernet, as tcpdump compiles it;
// pkz_compile_filter's codes, *why saying why on failure.
int compile_bpf(const char *text, struct bpf_program *out, std::string *why = nullptr) {
  char text_why[PCAP_ERRBUF_SIZE + 200] = "";
  pcap_t *p = pcap_open_dead(DLT_EN10MB, kBpfSnaplen);
  const int rc = pkz_compile_filter(p, text, out, text_why, sizeof text_why);
  if (p) pcap_close(p);
  if (why) *why = text_why;
  return rc;
}

[[noreturn]] void verdict_mode() {
  int level = 2;
  const char *desc = "all filter constraints satisfied";
  if (opt.filter) {
    tressel_tree *t = tressel_parse(opt.filter, protocol_name_callback);
    if (!t) {
      level = -1;
      desc = "invalid filter";
    } else {
      bool not_satisfied = false;
      if (std::strcmp(opt.verdict, "2") == 0) {
        level = tressel_check_hw_constraints(t, 1);
        if (level == 1) {
          desc = "all filter constraints satisfied";
        } else {
          desc = "capture filter constraints not satisfied (standard bpf?)";
          not_satisfied = true;
        }
      } else {
        level = pkz_classify_filter(t, nullptr);
        if (level == 2) {
          desc = "all filter constraints satisfied";
        } else if (level == 1) {
          desc = "index filter constraints partially satisfied (slow)";
        } else {
          desc = "index filter constraints not satisfied (standard bpf?)";
          not_satisfied = true;
        }
      }
      if (not_satisfied) {
        struct bpf_program prog = {};
        if (compile_bpf(opt.filter, &prog) == 0) {
          desc = "falling back to standard bpf";
          pcap_freecode(&prog);
        }
      }
      tressel_free(t);
    }
  }
  std::string d;
  json_escape(d, desc);
  std::fprintf(g_out.text, "{ \"level\" :  \"%d\", \"description\" : \"%s\" }", level, d.c_str());
  std::fflush(g_out.text);
  std::exit(0);
}

void setup_filter() {
  tree = tressel_parse(opt.filter, protocol_name_callback);
  if (tree) {
    uint32_t bits = 0;
    const int cls = pkz_classify_filter(tree, &bits);
    tree->index_usable = cls;
    if (cls == 0) {
      PKZX_LOG(1, "The specified filter does not satisfy the \"index filter constraints\"");
    } else if (cls == 1) {
      if (bits & 2) PKZX_LOG(1, "The specified filter does not satisfy the \"bitmap filter constraints\" (slow)");
      if (bits & 1) {
        // Digests hold no MAC address and only the last four bytes of IPv6
        // addresses: packets they cannot decide go to BPF.
        PKZX_LOG(1, "The specified filter does not satisfy the \"digest filter constraints\" (slow)");
        needs_bpf = true;
      }
    }
    use_index = cls == 1 || cls == 2;
  } else {
    char err[256] = "";
    tressel_last_error(err, sizeof err);
    PKZX_LOG(1, "The specified filter is NOT a valid Fast-BPF filter");
    if (err[0]) PKZX_LOG(3, "Filter parse error: %s", err);
  }

  std::string why;
  const int compiled = compile_bpf(opt.filter, &bpf, &why);
  have_bpf = compiled == 0;
  if (compiled == -2) {
    PKZX_LOG(0, "The specified filter '%s' is refused: %s", opt.filter, why.c_str());
    tressel_free(tree);
    exit_config_error();
  }
  if (!use_index) {
    if (!have_bpf) {
      PKZX_LOG(0, "The specified filter is also NOT a valid standard BPF filter: '%s'", opt.filter);
      exit_config_error();
    }
    // The index cannot answer: BPF decides every packet.
    tressel_free(tree);
    tree = nullptr;
  } else if (!have_bpf && needs_bpf) {
    PKZX_LOG(0, "The specified filter is also NOT a valid standard BPF filter: '%s'", opt.filter);
    exit_config_error();
  }
  if (have_bpf)
    PKZX_LOG(3, "%s", pkz_filter_text_names_tags(opt.filter)
                          ? "The filter names tag keywords: packets are judged as stored"
                          : "Packets are judged without their VLAN tags, MPLS labels and PPPoE headers");
}

// Applies -s; returns the length to write.
uint32_t cut_length(uint32_t caplen, bool *cut) {
  *cut = opt.slice > 0 && opt.slice < caplen;
  return *cut ? opt.slice : caplen;
}

// Returns false when the run must stop (write error).
bool write_packet(const uint8_t *record, const uint8_t *data, int caplen, const uint8_t *header) {
  bool cut;
  const uint32_t len = cut_length(uint32_t(caplen), &cut);
  return pkzextract_dump_packet(record, data, len, cut, header) >= 0;
}

bool reached_count() { return opt.max_packets && g_out.packets >= opt.max_packets; }

void print_first_ts(uint64_t ts_ns) {
  const time_t sec = time_t(ts_ns / 1000000000ull);
  std::fprintf(g_out.text, "First-TS: %ld [%s]\n", long(sec), local_time_text(sec).c_str());
  std::fflush(g_out.text);
}

// Damage the extraction met: logged as an error, and the run fails.
int report_damage(int count, const char *first) {
  if (count == 0 || !first) return 0;
  const std::string hint = std::strstr(first, std::strerror(EACCES)) ? access_hint(EACCES) : "";
  if (count == 1) PKZX_LOG(0, "%s%s", first, hint.c_str());
  else PKZX_LOG(0, "%s%s (and %d more damaged or incomplete files)", first, hint.c_str(), count - 1);
  return -1;
}

// 0 done, -1 the source could not be opened or was damaged.
int extract_from_file() {
  errno = 0;
  // The index is given without a filter too: its times tell a pcap magic
  // of the wrong time unit, as in every other mode.
  pkz_file_extraction *x = pkz_extract_open_file(opt.pcap, opt.index, tree, have_bpf ? &bpf : nullptr, verify,
                                                 nullptr);
  if (!x) {
    if (errno == 0) return 0;  // the index bitmaps rule the file out
    const int e = errno;
    if (const char *why = pkz_extract_open_failure()) {
      PKZX_LOG(0, "Unable to open file: %s", why);
      return -1;
    }
    // Name the path the open failed on: the index, or the file itself.
    const char *path = tree && opt.index && e != EPROTO && access(opt.pcap, R_OK) == 0 ? opt.index : opt.pcap;
    PKZX_LOG(0, "Unable to open file: %s: %s%s", path,
             e == EPROTO ? "its pcap header is not of version 2.4" : std::strerror(e), access_hint(e).c_str());
    return -1;
  }
  if (opt.filter) pkz_extract_file_set_bpf_text(x, opt.filter);
  const uint8_t *record, *data;
  int caplen;
  while (!caught_signal && (caplen = pkz_extract_file_next(x, &record, &data)) > 0) {
    if (opt.first_ts) {
      uint32_t sec;
      std::memcpy(&sec, record, 4);
      const uint8_t *h = pkz_extract_file_header(x);
      if (h[0] == 0xa1) sec = __builtin_bswap32(sec);  // magic stored in the other byte order
      print_first_ts(uint64_t(sec) * 1000000000ull);
      break;
    }
    if (opt.list) {
      std::fprintf(g_out.text, "%s\n", opt.pcap);
      break;
    }
    if (!opt.scan && !write_packet(record, data, caplen, pkz_extract_file_header(x))) break;
    progress.packets.store(g_out.packets, std::memory_order_relaxed);
    if (reached_count()) break;
  }
  const char *first = nullptr;
  const int damaged = pkz_extract_file_damage(x, &first);
  const int rc = report_damage(damaged, first);
  pkz_extract_close_file(x);
  return rc;
}

bool is_stored_file_name(const char *name) {
  const size_t n = std::strlen(name);
  return (n > 5 && std::strcmp(name + n - 5, ".pcap") == 0) || (n > 4 && std::strcmp(name + n - 4, ".pkz") == 0);
}

bool is_kind(int dir_fd, const struct dirent *e, mode_t kind) {
  if (e->d_type != DT_UNKNOWN) return (e->d_type == DT_DIR && kind == S_IFDIR) || (e->d_type == DT_REG && kind == S_IFREG);
  struct stat st;
  return fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == kind;
}

bool all_digits(const char *name, size_t count) {
  size_t i = 0;
  while (i < count && name[i] >= '0' && name[i] <= '9') i++;
  return i == count && name[i] == '\0';
}

// True when dir holds a sub-directory whose name is digits digits long.
bool has_digit_dir(const std::string &dir, size_t digits) {
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const struct dirent *e = readdir(d))
    if (all_digits(e->d_name, digits) && is_kind(dirfd(d), e, S_IFDIR)) {
      found = true;
      break;
    }
  closedir(d);
  return found;
}

// The first stored file (".pcap" or ".pkz") in dir or in one of its first
// sub-directories, as a path; "" when there is none or when dir holds the
// year and month directories of a timeline (a store may share its root with
// one). empty says whether dir holds nothing but hidden names.
std::string stored_file_in(const char *dir, bool *empty) {
  *empty = true;
  DIR *d = opendir(dir);
  if (!d) {
    *empty = false;
    return "";
  }
  std::vector<std::string> subdirs, years;
  std::string found;
  while (const struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    *empty = false;
    if (found.empty() && is_stored_file_name(e->d_name) && is_kind(dirfd(d), e, S_IFREG))
      found = std::string(dir) + "/" + e->d_name;
    if (!is_kind(dirfd(d), e, S_IFDIR)) continue;
    if (all_digits(e->d_name, 4) && years.size() < 64) years.push_back(e->d_name);
    if (subdirs.size() < 64) subdirs.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string &y : years)
    if (has_digit_dir(std::string(dir) + "/" + y, 2)) return "";
  for (size_t i = 0; found.empty() && i < subdirs.size(); i++) {
    const std::string sub = std::string(dir) + "/" + subdirs[i];
    DIR *s = opendir(sub.c_str());
    if (!s) continue;
    while (const struct dirent *e = readdir(s)) {
      if (e->d_name[0] != '.' && is_stored_file_name(e->d_name) && is_kind(dirfd(s), e, S_IFREG)) {
        found = sub + "/" + e->d_name;
        break;
      }
    }
    closedir(s);
  }
  return found;
}

// A timeline holds slot directories only down to its links: a directory
// with stored files at its top or one level down is a storage directory,
// which would otherwise pass for a timeline with nothing in the range. -1
// after the error; an empty timeline is a valid answer, with a note.
int check_timeline_dirs() {
  struct stat st;
  for (const char *t : opt.timelines) {
    if (stat(t, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    bool empty;
    const std::string stored = stored_file_in(t, &empty);
    if (!stored.empty()) {
      PKZX_LOG(0, "Unable to open timeline %s [not a timeline directory: it holds stored files such as %s, "
                  "but no slot directories YYYY/MM/DD/hh/mm; read a stored file with -a FILE -i INDEX, "
                  "or record with stovik -A DIR to keep a timeline]",
               t, stored.c_str());
      return -1;
    }
    if (empty) PKZX_LOG(1, "Timeline %s holds no files: nothing to extract from it", t);
  }
  return 0;
}

int extract_from_timelines() {
  if (check_timeline_dirs() != 0) return -1;
  pkz_timelines_extraction *x =
      pkz_extract_open_timelines(opt.timelines.data(), int(opt.timelines.size()), begin_ns, end_ns,
                                 tree, have_bpf ? &bpf : nullptr, verify, nullptr);
  if (!x) {
    const int e = errno;
    // Name the timeline that cannot be opened: first one that is no
    // directory at all (access() would blame permissions on a file).
    struct stat st;
    for (const char *t : opt.timelines) {
      if (stat(t, &st) == 0 && !S_ISDIR(st.st_mode)) {
        PKZX_LOG(0, "Unable to open timeline %s: %s [not a timeline directory]", t, std::strerror(ENOTDIR));
        return -1;
      }
    }
    const char *which = nullptr;
    for (const char *t : opt.timelines)
      if (!which && access(t, R_OK | X_OK) != 0) which = t;
    if (which)
      PKZX_LOG(0, "Unable to open timeline %s: %s%s", which, std::strerror(e), access_hint(e).c_str());
    else
      PKZX_LOG(0, "Unable to open timelines: %s", std::strerror(e));
    return -1;
  }
  if (opt.filter) pkz_extract_timelines_set_bpf_text(x, opt.filter);
  pkz_extract_timelines_set_read_hook(
      x, [](void *, const char *path, uint64_t, uint64_t) { refuse_output_read_late(path); },
      nullptr);
  const uint8_t *record, *data;
  uint64_t ts;
  int caplen;
  while (!caught_signal && (caplen = pkz_extract_timelines_next(x, &record, &data, &ts)) > 0) {
    if (opt.first_ts) {
      print_first_ts(ts);
      break;
    }
    progress.at_ns.store(ts, std::memory_order_relaxed);
    if (opt.list) continue;
    if (!opt.scan && !write_packet(record, data, caplen, pkz_extract_timelines_header(x))) break;
    progress.packets.store(g_out.packets, std::memory_order_relaxed);
    if (reached_count()) break;
  }
  const char *first = nullptr;
  const int damaged = pkz_extract_timelines_damage(x, &first);
  const int rc = report_damage(damaged, first);
  pkz_extract_close_timelines(x);
  return rc;
}

// True when the file starts with a pcap global header of any byte order
// and time unit.
bool is_pcap_file(const char *path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t h[24];
  const ssize_t n = read(fd, h, sizeof h);
  close(fd);
  pkz_pcap_format f;
  return n == ssize_t(sizeof h) && pkz_pcap_decode_header(h, &f);
}

// A completed run that matched nothing leaves no output file, so a file of
// an earlier run at the same path is not taken for this run's result. Only
// a regular file that holds a pcap, named by a single-file output, is
// removed, and only now, after every check passed and as the unprivileged
// user; anything else at the path is left alone.
void remove_stale_output() {
  if (g_out.stdout_mode || !g_out.path || g_out.size_limit || g_out.packet_limit) return;
  struct stat st;
  if (lstat(g_out.path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!is_pcap_file(g_out.path)) {
    PKZX_LOG(1, "No packet matched; %s is not a pcap file and was left as it is", g_out.path);
    return;
  }
  if (unlink(g_out.path) == 0)
    PKZX_LOG(2, "No packet matched: removed %s of an earlier run", g_out.path);
  else
    PKZX_LOG(1, "No packet matched, but %s of an earlier run could not be removed [%s]", g_out.path,
             std::strerror(errno));
}

// which: the options missing, as the usage names them.
[[noreturn]] void missing_parameters(bool show_usage, const std::string &which) {
  PKZX_LOG(1, "Some mandatory parameters are missing: %s", which.c_str());
  if (show_usage && !g_out.json) print_help_lines();
  exit_config_error();
}

void parse_options(int argc, char **argv) {
  int c;
  int64_t v;
  opterr = 0;
  static const struct option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  while ((c = getopt_long(argc, argv, ":t:b:e:a:i:f:o:Os:P:N:x:C:g:u:lFT0v:jc:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 't':
        if (opt.timelines.size() >= PKZ_EXTRACT_MAX_TIMELINES)
          PKZX_LOG(0, "Too many timelines: skipping %s", optarg);
        else
          opt.timelines.push_back(optarg);
        break;
      case 'b': opt.begin = optarg; break;
      case 'e': opt.end = optarg; break;
      case 'a': opt.pcap = optarg; break;
      case 'i': opt.index = optarg; break;
      case 'f': opt.filter = optarg[0] ? optarg : nullptr; break;
      case 'o':
        // Never removed here: the output is opened with truncation only
        // once there is something to write, as the unprivileged user.
        if (std::strcmp(optarg, "-") == 0) g_out.stdout_mode = true;
        else g_out.path = optarg;
        break;
      case 'O': g_out.stdout_mode = true; break;
      case 's':
        if (!parse_number(optarg, 0, UINT32_MAX, &v)) {
          PKZX_LOG(0, "Invalid slice length: %s", optarg);
          exit_config_error();
        }
        opt.slice = uint32_t(v);
        break;
      case 'P':
        if (!parse_number(optarg, 0, UINT32_MAX, &v)) v = 0;
        opt.file_mbytes = v;
        break;
      case 'N':
        if (!parse_number(optarg, 1, INT64_MAX, &v)) {
          PKZX_LOG(0, "Invalid number of packets per file: %s", optarg);
          exit_config_error();
        }
        g_out.packet_limit = uint64_t(v);
        break;
      case 'x':
        // A prefix names files inside the output directory, never a path.
        if (std::strchr(optarg, '/')) {
          PKZX_LOG(0, "Invalid file prefix %s: it may not hold '/'", optarg);
          exit_config_error();
        }
        g_out.prefix = optarg;
        break;
      case 'C':
        if (!parse_number(optarg, 1, INT64_MAX, &v)) {
          PKZX_LOG(0, "Invalid number of packets: %s", optarg);
          exit_config_error();
        }
        opt.max_packets = uint64_t(v);
        break;
      case 'g':
        if (!parse_number(optarg, INT32_MIN, INT32_MAX, &v)) {
          PKZX_LOG(0, "Invalid core: %s", optarg);
          exit_config_error();
        }
        opt.core = v;
        break;
      case 'u': opt.user = optarg; break;
      case 'l': opt.list = true; break;
      case 'F': opt.first_ts = true; break;
      case 'T': opt.scan = true; break;
      case '0': opt.empty_on_no_match = true; break;
      case 'v':
        if (!parse_number(optarg, 0, 6, &v)) {
          PKZX_LOG(0, "Invalid verbosity level: %s (0..6)", optarg);
          exit_config_error();
        }
        g_out.verbosity = int(v);
        break;
      case 'j': g_out.json = true; break;
      case 'c': opt.verdict = optarg; break;
      case 'h': pkzextract_print_help(0);
      case ':':
        PKZX_LOG(0, "Option -%c requires a value", optopt);
        pkzextract_print_help(kExitConfig);
      default:
        if (optopt)
          PKZX_LOG(0, "Invalid option -%c", optopt);
        else
          PKZX_LOG(0, "Invalid option %s", argv[optind - 1]);
        pkzextract_print_help(kExitConfig);
    }
  }
  if (optind < argc) {
    PKZX_LOG(0, "Unexpected argument %s", argv[optind]);
    pkzextract_print_help(kExitConfig);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Nothing this tool creates is for other users to write or read.
  umask(027);
  init_protocol_names();

  // Standard output may turn out to carry the pcap stream: decide where text
  // goes before anything is printed.
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-O") == 0 ||
        (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc && std::strcmp(argv[i + 1], "-") == 0))
      g_out.text = stderr;
  }
  parse_options(argc, argv);
  if (g_out.stdout_mode) g_out.text = stderr;
  if (g_out.json) g_out.verbosity = 0;
  trace_log_set_level(g_out.json ? 0 : g_out.verbosity > 4 ? 4 : g_out.verbosity);
  if (g_out.stdout_mode || (g_out.json && !opt.list)) {
    // Standard output carries the pcap stream or the summary alone: it moves
    // to a descriptor of its own, and whatever else prints there (the
    // shared functions log through trace_log on standard output) reaches
    // standard error instead. A JSON list keeps its lines, which the
    // library prints, in front of the summary.
    const int fd = tool_take_stdout();
    if (fd >= 0 && g_out.stdout_mode) g_out.stdout_fd = fd;
    else if (FILE *text = fd >= 0 ? fdopen(fd, "w") : nullptr) g_out.text = text;
  }

  if (opt.first_ts) {
    static std::string b, e;
    if (!opt.begin) {
      b = local_time_text(1000000000);
      opt.begin = b.c_str();
    }
    if (!opt.end) {
      e = local_time_text(time(nullptr));
      opt.end = e.c_str();
    }
    g_out.verbosity = 0;
  }

  if (opt.file_mbytes >= 0) {
    const uint64_t size = uint64_t(opt.file_mbytes) * kMiB;
    if (size < kMinFileMBytes * kMiB || size > kMaxFileMBytes * kMiB) {
      PKZX_LOG(0, "The specified number of MBytes for file is invalid: %u MBytes (min: %u MBytes, max: %u MBytes)",
               unsigned(opt.file_mbytes), kMinFileMBytes, kMaxFileMBytes);
      exit_config_error();
    }
    g_out.size_limit = size;
  }

  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The first signal also ends a walk that has not found a packet to return.
  timeline_set_stop_flag(&caught_signal);

  if (opt.core > 0) bind_to_core(unsigned(opt.core));

  if (opt.verdict) verdict_mode();

  // The library's errors and warnings stay on standard error under -j: a
  // warning there (a late entry's name that does not parse) is all a run
  // whose status stays 0 says of it.
  pkz_set_log_level(g_out.json && g_out.verbosity < 1 ? 1 : g_out.verbosity);
  const bool no_extraction = opt.list || opt.scan || opt.first_ts;
  pkz_extract_set_list_only(opt.list);
  pkz_extract_set_scan_only(opt.scan);

  const bool single_file = opt.pcap != nullptr;
  const bool no_output = !g_out.path && !no_extraction && !g_out.stdout_mode;
  std::string missing;
  const auto need = [&missing](bool absent, const char *what) {
    if (absent) missing += (missing.empty() ? "" : ", ") + std::string(what);
  };
  if (single_file) {
    need(opt.filter && !opt.index, "-i <index file> (a filter on one file needs its index)");
    need(no_output, "-o <out pcap> or -O");
    if (!missing.empty()) missing_parameters(false, missing);
  } else {
    need(opt.timelines.empty(), "-t <timeline dir>");
    need(!opt.begin, "-b <begin time>");
    need(!opt.end, "-e <end time>");
    need(no_output, (g_out.size_limit || g_out.packet_limit) ? "-o <out directory> or -O" : "-o <out pcap> or -O");
    if (!missing.empty()) missing_parameters(true, missing);
    static const char kTimeForms[] =
        "use \"YYYY-MM-DD hh:mm:ss\" in local time or a 10-digit epoch, either followed by an optional "
        "\".nnnnnnnnn\" of up to 9 digits counting nanoseconds";
    if (!parse_time_arg(opt.begin, &begin_ns)) {
      PKZX_LOG(0, "Unable to parse %s: invalid format (%s)", opt.begin, kTimeForms);
      exit_config_error();
    }
    if (!parse_time_arg(opt.end, &end_ns)) {
      PKZX_LOG(0, "Unable to parse %s: invalid format (%s)", opt.end, kTimeForms);
      exit_config_error();
    }
    if (begin_ns > end_ns) {
      PKZX_LOG(0, "The begin time %s is after the end time %s", opt.begin, opt.end);
      exit_config_error();
    }
  }

  if (!opt.filter) {
    PKZX_LOG(3, "Welcome to pkzextract v.%s (r%s) [%s]", PKZEXTRACT_VERSION, PKZEXTRACT_REVISION,
             get_cpu_model_name());
    if (!single_file) PKZX_LOG(3, "Begin time: %s, End time %s", opt.begin, opt.end);
  } else {
    setup_filter();
    PKZX_LOG(3, "Welcome to pkzextract v.%s (r%s) [%s]", PKZEXTRACT_VERSION, PKZEXTRACT_REVISION,
             get_cpu_model_name());
    if (!single_file) PKZX_LOG(3, "Begin time: %s, End time %s", opt.begin, opt.end);
  }

  if (tree) {
    // Digests hold no MAC addresses and only the low word of IPv6 addresses.
    tressel_set_mac_match(tree, 0);
    tressel_set_ipv6_low32_match(tree, 1);
  }

  if (!no_extraction && !g_out.stdout_mode) {
    bool noted = true;
    if (single_file) {
      noted = note_input_file(opt.pcap) && (!opt.index || note_input_file(opt.index));
    } else {
      for (const char *t : opt.timelines)
        noted = noted && note_input_timeline(t, int64_t(begin_ns / 1000000000ull), int64_t(end_ns / 1000000000ull));
    }
    if (!noted) {
      PKZX_LOG(0, "Unable to allocate memory");
      exit_config_error();
    }
    refuse_output_that_is_input();
  }

  if (getuid() == 0) {
    if (drop_root_privileges(opt.user) < 0) {
      PKZX_LOG(0, "Unable to drop root privileges%s%s", opt.user ? " to " : "", opt.user ? opt.user : "");
      exit_config_error();
    }
    const struct passwd *pw = getpwuid(geteuid());
    run_as = pw ? pw->pw_name : std::to_string(geteuid());
    g_out.access_hint = access_hint(EACCES);
  }
  // The shared privilege drop sets its own mask.
  umask(027);

  alloc_write_buffer();
  gettimeofday(&started, nullptr);

  if (isatty(STDERR_FILENO) && !opt.first_ts) progress.start();
  const int rc = single_file ? extract_from_file() : extract_from_timelines();
  progress.finish();

  // Finish.
  if (!opt.list && !opt.scan && !opt.first_ts) {
    if (opt.empty_on_no_match && g_out.bytes == 0 && !g_out.write_failed) open_empty_dump();
    finish_dump_output();
    remove_created_dir();
    if (g_out.bytes == 0 && rc == 0 && !caught_signal) remove_stale_output();
  }
  if (caught_signal) {
    PKZX_LOG(2, "Caught termination signal %d. Waiting termination..", int(caught_signal));
    // The output is only the part found before the signal.
    g_out.interrupted_by = int(caught_signal);
    PKZX_LOG(0, "Interrupted by signal %d (%s): the extraction is incomplete", int(caught_signal),
             strsignal(int(caught_signal)));
  }
  if (!opt.list && !opt.scan && !opt.first_ts) {
    const uint64_t pkts = g_out.write_failed ? g_out.durable_packets : g_out.packets;
    const uint64_t bytes = g_out.write_failed ? g_out.written : g_out.bytes;
    PKZX_LOG(2, "%ju packets (%ju bytes) matched the filter in %.3f sec.", uintmax_t(pkts),
             uintmax_t(bytes), seconds_since(started));
    const unsigned mb = unsigned(g_out.size_limit / kMiB);
    if (g_out.stdout_mode)
      PKZX_LOG(2, "Dumped %ju packets (%ju bytes) to standard output.", uintmax_t(pkts), uintmax_t(bytes));
    else if (g_out.size_limit && g_out.packet_limit)
      PKZX_LOG(2, "Dumped into %u different output files [%u MB or %u Pkts for each file].", g_out.files,
               mb, unsigned(g_out.packet_limit));
    else if (g_out.size_limit)
      PKZX_LOG(2, "Dumped into %u different output files [%u MB for each file].", g_out.files, mb);
    else if (g_out.packet_limit)
      PKZX_LOG(2, "Dumped into %u different output files [%u Pkts for each file].", g_out.files,
               unsigned(g_out.packet_limit));
    else
      PKZX_LOG(2, "Dumped into %u different output files.", g_out.files);
  }
  if (g_out.skipped_linktype)
    PKZX_LOG(1, "%ju packets were left out: their link type differs from the output file's",
             uintmax_t(g_out.skipped_linktype));
  if (have_bpf) pcap_freecode(&bpf);
  tressel_free(tree);
  free_write_buffer();
  if (!opt.list && !opt.scan) PKZX_LOG(2, "Total processing time: %.3f sec.", seconds_since(started));
  if (g_out.json) print_json_stats();
  if (caught_signal) return 128 + int(caught_signal);
  if (g_out.write_failed || rc != 0) return kExitOutputFailure;
  return 0;
}
