// Command line, configuration file, help text and validation of the settings.
#include "replik.h"
#include "toolcommon.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace replik {

namespace {

// The value lies outside the range of any short option letter, so getopt_long can return it only
// for --ts-lsb-interf-encoding, and no letter in kShortOptions can collide with it.
constexpr int kOptTsLsb = 1000;

// Each long option returns the same value as its short letter, so one switch in parse_command_line
// handles both spellings; getopt_long needs the all-zero entry at the end to find where the table
// stops.
const struct option kLongOptions[] = {
    {"interface", required_argument, nullptr, 'i'},
    {"pcap-file", required_argument, nullptr, 'f'},
    {"multiple-pcap-files", required_argument, nullptr, 'm'},
    {"timeline-dir", required_argument, nullptr, 'A'},
    {"begin-time", required_argument, nullptr, 'B'},
    {"end-time", required_argument, nullptr, 'E'},
    {"coherent-ts-across-pcaps", no_argument, nullptr, 'H'},
    {"takeoff-time", required_argument, nullptr, 'T'},
    {"active-wait", no_argument, nullptr, 'g'},
    {"one-shot", no_argument, nullptr, 'O'},
    {"ts-lsb-interf-encoding", no_argument, nullptr, kOptTsLsb},
    {"keep-crc", no_argument, nullptr, 'k'},
    {"transmission-rate", required_argument, nullptr, 'x'},
    {"inter-packet-time", required_argument, nullptr, 'I'},
    {"precise-timing", no_argument, nullptr, 'p'},
    {"chunk-len", required_argument, nullptr, 'C'},
    {"buffer-len", required_argument, nullptr, 'b'},
    {"hugepages", no_argument, nullptr, 'U'},
    {"disable-direct-io", no_argument, nullptr, 'r'},
    {"reader-cpu-affinity", required_argument, nullptr, 'c'},
    {"sender-cpu-affinity", required_argument, nullptr, 'w'},
    {"pulse-cpu-affinity", required_argument, nullptr, 'S'},
    {"src-mac", required_argument, nullptr, '2'},
    {"dst-mac", required_argument, nullptr, '3'},
    {"src-ip", required_argument, nullptr, '4'},
    {"dst-ip", required_argument, nullptr, '5'},
    {"src-port", required_argument, nullptr, '6'},
    {"dst-port", required_argument, nullptr, '7'},
    {"simulation-mode", no_argument, nullptr, 'e'},
    {"unprivileged-user", required_argument, nullptr, 'u'},
    {"pid", required_argument, nullptr, 'P'},
    {"event-log", required_argument, nullptr, 'Q'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {"syslog", no_argument, nullptr, 'l'},
    {nullptr, 0, nullptr, 0},
};
// A letter followed by ':' takes an argument, and this must agree with the has_arg of its long
// entry; the digits 2 to 7 are the reforging options, and kOptTsLsb has no short form at all.
constexpr const char *kShortOptions = "b:c:ef:ghi:klm:pru:vw:x:A:B:C:E:HI:OP:Q:S:T:UV2:3:4:5:6:7:";

// Help text starts after this many characters; a name and argument longer than that are not
// padded, so their text is pushed further right.
constexpr size_t kHelpColumn = 44;

// Builds "  names arg", pads it to kHelpColumn, then prints "| text". For example,
// "[--one-shot|-O]" with an empty arg gives 17 characters, which are padded with 27 spaces.
void entry(const char *names, const char *arg, const char *text) {
  std::string left = "  ";
  left += names;
  if (arg && *arg) left += std::string(" ") + arg;
  if (left.size() < kHelpColumn) left.append(kHelpColumn - left.size(), ' ');
  std::printf("%s| %s\n", left.c_str(), text);
}

// A continuation line whose blank left column has the same width as the padded names printed by
// entry.
void more(const char *text) { std::printf("%*s| %s\n", int(kHelpColumn), "", text); }

// Formats in the local time zone, the same form that -B, -E and -T accept; the 19 characters and
// the NUL fit in 32 bytes.
std::string local_time_text(time_t t) {
  struct tm tm;
  char buf[32];
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Needs a leading digit, so an empty string, a sign or leading blanks are refused, although
// strtoull would take them (it would turn "-1" into a huge value). Trailing text such as "12k"
// fails the *end test, and overflow fails through ERANGE.
bool parse_u64(const char *text, uint64_t *out) {
  if (!text || !std::isdigit((unsigned char)*text)) return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// Always returns false, so that a caller can log and build the {false, status} outcome in one
// expression.
bool bad_value(int opt, const char *text) {
  RLOG(0, "Invalid argument %s for -%c", text, opt);
  return false;
}

bool ends_with_ci(const std::string &s, size_t pos, const char *suffix) {
  // Compares only strlen(suffix) bytes from pos; with pos at size minus 3, this tests the last
  // three characters without regard to case.
  return strncasecmp(s.c_str() + pos, suffix, std::strlen(suffix)) == 0;
}

// Calls fn(line, length) for each line of a file, its newline removed,
// until fn returns false. -1 with errno when the file cannot be opened (a
// directory opens, then reads as nothing: refused as EISDIR), else 0.
template <typename Fn>
int each_line(const char *path, Fn fn) {
  // The 'e' mode flag is the glibc way to open the file with close-on-exec.
  FILE *f = std::fopen(path, "re");
  if (!f) return -1;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    errno = EISDIR;
    return -1;
  }
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  // getline reuses and grows the same buffer; the loop ends at end of file or on a read error, and
  // both still return 0.
  while ((n = getline(&line, &cap, f)) > 0) {
    // Only one trailing newline is removed. The length is passed on because a line may hold NUL
    // bytes that strlen would not count.
    if (line[n - 1] == '\n') line[--n] = '\0';
    if (!fn(line, size_t(n))) break;
  }
  std::free(line);
  std::fclose(f);
  return 0;
}

// Reads the list of -m into s.files.
int read_list_file(const char *path, settings &s) {
  size_t added = 0;
  const int rc = each_line(path, [&](char *line, size_t n) {
    while (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    // Blank lines and lines whose first character is '#' are skipped; leading spaces are kept as
    // part of the path.
    if (n == 0 || line[0] == '#') return true;
    s.files.emplace_back(line);
    RLOG(2, "%s addded to list", line);
    added++;
    return true;
  });
  if (rc < 0) {
    RLOG(0, "Error opening %s [%s]", path, std::strerror(errno));
    return kExitSettings;
  }
  // A list with only comments or blank lines is refused in the same way as an empty file.
  if (added == 0) {
    RLOG(0, "%s is empty", path);
    return kExitSettings;
  }
  return 0;
}

// Logs the message, prints the full help and returns kExitSettings, so that validate can return
// its result directly.
int settings_error(const char *message) {
  RLOG(1, "%s", message);
  print_help();
  return kExitSettings;
}

// Checks made once every option is read.
int validate(const settings &s) {
  if (s.devices.empty()) return settings_error("Some mandatory parameters are missing (egress interface)");
  // Simulation mode generates its own traffic, so it is the only case that may run without -f, -m
  // or -A.
  if (s.files.empty() && s.timeline_dir.empty() && !s.simulation)
    return settings_error("Some mandatory parameters are missing (an input: -f, -m, -A or -e)");
  if (s.buffer_len == 0) return settings_error("Some mandatory parameters are missing (a buffer length: -b above 0)");
  if (!s.timeline_dir.empty() && (!s.begin || !s.end))
    return settings_error("Timeline (-A) requires begin (-B) and end (-E) time");
  // This pairing holds even without -A. For example, -B alone is refused here, while -A with only
  // -B has already failed above.
  if ((s.begin != 0) != (s.end != 0))
    return settings_error("Begin (-B) and end (-E) time must be specified together");
  // An empty interval would select nothing and loop doing so.
  if (s.begin && s.end <= s.begin) return settings_error("End time (-E) must be greater then begin time (-B)");
  return 0;
}

}  // namespace

// Turns the nonzero success result of tool_parse_local_time into a bool; the nanoseconds or
// seconds written to out are whatever that function produces.
bool parse_local_time(const char *text, int64_t *out) { return tool_parse_local_time(text, out) != 0; }

// Parses a number followed by a unit. For example, "1.25Gbps" reads 1.25, leaves "Gbps" and sets
// bps to 1250000000; "50%" sets factor to 0.5 in relative mode; "100" with no unit sets pps to
// 100.
bool parse_rate(const char *text, settings &s) {
  const std::string t = text;
  char *end = nullptr;
  errno = 0;
  const double number = std::strtod(text, &end);
  // Refuses text with no number, overflow, infinity, NaN, zero and negative rates before the unit
  // is looked at.
  if (end == text || errno || !std::isfinite(number) || number <= 0) return false;
  const size_t unit = size_t(end - text);
  const std::string rest = t.substr(unit);
  auto lower = [&](const char *word) { return strcasecmp(rest.c_str(), word) == 0; };
  double scale = 1;
  int mode;
  // Any unit ending in "bps" must be one of the four known words, so "xbps" is refused here rather
  // than falling through to the pps branch.
  if (rest.size() >= 3 && ends_with_ci(rest, rest.size() - 3, "bps")) {
    if (lower("bps")) scale = 1;
    else if (lower("kbps")) scale = 1e3;
    else if (lower("mbps")) scale = 1e6;
    else if (lower("gbps")) scale = 1e9;
    else return false;
    mode = RATE_BPS;
  } else if (rest == "%") {
    mode = RATE_RELATIVE;
  } else if (rest.empty() || lower("pps") || lower("kpps") || lower("mpps")) {
    if (lower("kpps")) scale = 1e3;
    else if (lower("mpps")) scale = 1e6;
    mode = RATE_PPS;
  } else {
    return false;
  }
  if (mode == RATE_RELATIVE) {
    // A tiny percentage can underflow to zero as a float, and a huge one can become infinite; the
    // next line catches both cases.
    const float factor = float(number / 100);
    if (!(factor > 0) || !std::isfinite(factor)) return false;
    s.factor = factor;
  } else {
    // Rounds to the nearest whole rate, so "0.4" pps becomes 0 and is refused, while "0.6" becomes
    // 1.
    const double value = std::llround(number * scale);
    // Below one per second is no rate at all; above 2^63 cannot be counted.
    if (value < 1 || value > 9.2e18) return false;
    if (mode == RATE_BPS) s.bps = uint64_t(value);
    else s.pps = uint64_t(value);
  }
  // Only the field of the chosen mode is written; the bps, pps or factor left from an earlier -x
  // stays as it was, and only rate_mode says which one is used.
  s.rate_mode = mode;
  return true;
}

// Rounds up to a whole page, with a minimum of four pages. With 4096-byte pages, 10 KB is 10240
// bytes, which rounds up to 12288 and is then raised to 16384. The caller bounds kbytes by
// kMaxChunkKBytes before calling.
uint32_t chunk_len_for_kbytes(uint64_t kbytes, uint32_t page_size) {
  uint64_t bytes = kbytes * 1024;
  bytes = (bytes + page_size - 1) / page_size * page_size;
  if (bytes < 4ull * page_size) bytes = 4ull * page_size;
  return uint32_t(bytes);
}

// Each line yields at most two arguments, an option and its value, split at the first '=' or
// blank, whichever comes first. For example, "--interface eth1" and "--interface=eth1" both give
// "--interface" and "eth1".
int read_config_file(const char *path, std::vector<std::string> &args) {
  int status = 0;
  unsigned line_no = 0;
  const int rc = each_line(path, [&](char *line, size_t n) {
    line_no++;
    // An over-long line or a NUL byte would be split or cut into options the
    // file does not hold.
    if (n > 2047 || std::strlen(line) != n) {
      RLOG(0, "Unable to read config file %s: line %u is not a text line of at most 2047 characters",
           path, line_no);
      status = kExitSettings;
      return false;
    }
    char *eq = std::strchr(line, '=');
    char *blank = std::strpbrk(line, " \t");
    // A blank before any '=' becomes the separator, so "-u a=b" splits at the space into "-u" and
    // "a=b"; later blanks stay inside the value.
    if (blank && (!eq || blank < eq)) {
      *blank = '=';
      eq = blank;
    }
    std::string pieces[2];
    if (eq) {
      pieces[0].assign(line, size_t(eq - line));
      pieces[1].assign(eq + 1);
    } else {
      pieces[0].assign(line);
    }
    for (std::string &p : pieces) {
      // Quotes are removed only when both ends of a piece carry them. Empty pieces are dropped, so
      // a blank line adds nothing.
      if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
      if (!p.empty()) args.push_back(p);
    }
    return true;
  });
  if (rc < 0) {
    RLOG(0, "Unable to read config file %s [%s]", path, std::strerror(errno));
    return kExitSettings;
  }
  if (status) return status;
  // The count is checked only after the whole file is read, and every argument is logged to show
  // where the excess came from.
  if (args.size() > size_t(kMaxConfigArgs)) {
    RLOG(0, "Too many options (%u)", unsigned(args.size()));
    for (size_t i = 0; i < args.size(); i++) RLOG(0, "[%d][%s]", int(i), args[i].c_str());
    return kExitRunFailure;
  }
  return 0;
}

void print_version(void) { std::printf("%s v.%s (r%s)\n", kProgramName, REPLIK_VERSION, REPLIK_REVISION); }

void print_help(void) {
  std::printf("Welcome to %s v.%s (r%s) [%s]\n\n", kProgramName, REPLIK_VERSION, REPLIK_REVISION,
              get_cpu_model_name());
  std::printf("Usage: %s -f <file path> [-i <device>] [-I <time nsec>] [-H] [-O] [-g] [-p] [-C <len>] [-b <len>] "
              "[-e] [-V] [-h] [-v]\n       [-A <dir>] [-B <date and time>] [-E <date and time>] [-c <id>] "
              "[-w <id>] [-S <id>] [-u <user>] [-l] [-r] [-U] [-Q <path>] \n",
              kProgramName);

  std::printf("\nTX SETTINGS\n");
  entry("[--interface|-i]", "<device>", "Egress interface(s) (comma-separated list)");
  entry("[--pcap-file|-f]", "<path>", "Pcap file to replay");
  entry("[--multiple-pcap-files|-m]", "<path>", "Text file containing a list of pcap files to replay in sequence");
  entry("[--timeline-dir|-A]", "<dir>", "Timeline directory created by stovik (-A)");
  entry("[--begin-time|-B]", "<date and time>", "Begin time on which packets will be selected from the timeline");
  entry("[--end-time|-E]", "<date and time>", "End time on which packets will be selected from the timeline");
  entry("[--coherent-ts-across-pcaps|-H]", "", "Time coherence across pcap files (do not collapse inter-pcap gap)");
  entry("[--takeoff-time|-T]", "<date and time>",
        "Time at which transmission should start (format: YYYY-mm-dd HH:MM:SS)");
  entry("[--one-shot|-O]", "", "Send pcap(s) once");
  entry("[--ts-lsb-interf-encoding]", "", "Select egress interface using the LSB of the timestamp.");
  entry("[--keep-crc|-k]", "", "Do not recompute CRC/FCS when transmitting the frame.");

  std::printf("\nRATE CONTROL\n");
  entry("[--transmission-rate|-x]", "<rate>",
        "Transmission rate in pps (Kpps/Mpps) or relative (%) or bps (Kbps/Mbps/Gbps)");
  more("-x 100 - 100 packets/sec");
  // This example is printed with printf, so its literal percent signs are written as %% in the
  // format string.
  std::printf("%*s| ", int(kHelpColumn), "");
  std::printf("-x 50%% - 50%% of the original rate\n");
  std::printf("\n");
  more("-x 1.25Gbps - 1.25 Gigabit/sec");
  entry("[--inter-packet-time|-I]", "<nsec>",
        "Inter-packet time nsec. This ignores pcap timestamps. Not compatible with -x.");
  entry("[--active-wait|-g]", "", "Active wait (higher cpu load)");
  entry("[--precise-timing|-p]", "", "High time accuracy (lower throughput, forces active wait)");

  std::printf("\nBUFFERING SETTINGS\n");
  entry("[--chunk-len|-C]", "<KB>", "(KBytes) Size of the chunk read from disk (must be");
  char line[128];
  // The page size in KB is shown because chunk_len_for_kbytes rounds -C up to whole pages.
  std::snprintf(line, sizeof line, "multiple of %d KB). Default: %lu KB.", int(sysconf(_SC_PAGESIZE) / 1024),
                (unsigned long)(kDefaultChunkLen / 1024));
  more(line);
  std::snprintf(line, sizeof line, "(MBytes) Buffer length. Default: %lu MB.", (unsigned long)(kDefaultBufferLen >> 20));
  entry("[--buffer-len|-b]", "<MB>", line);
  entry("[--hugepages|-U]", "", "Use hugepages for memory allocation");
  entry("[--disable-direct-io|-r]", "", "Disable Direct I/O (experts only)");

  std::printf("\nCPU AFFINITY\n");
  entry("[--reader-cpu-affinity|-c]", "<core>", "Binds the reader thread to the specified core");
  entry("[--sender-cpu-affinity|-w]", "<core>", "Binds the sender thread to the specified core");
  entry("[--pulse-cpu-affinity|-S]", "<core>", "Bind time pulse thread to the specified core");

  std::printf("\nPACKET REFORGING\n");
  entry("[--src-mac|-2]", "<mac list>", "Reforge source MAC address");
  entry("[--dst-mac|-3]", "<mac list>", "Reforge destination MAC address");
  entry("[--src-ip|-4]", "<ip list>", "Reforge source IP address");
  entry("[--dst-ip|-5]", "<ip list>", "Reforge destination IP address");
  entry("[--src-port|-6]", "<port list>", "Reforge source port");
  entry("[--dst-port|-7]", "<port list>", "Reforge destination port");
  more("(comma-separated list in case of multiple egress interfaces, one per interface)");

  std::printf("\nOTHER\n");
  entry("[--simulation-mode|-e]", "", "Simulation mode (disk simulation, synthetic traffic is generated)");
  entry("[--unprivileged-user|-u]", "<username>", "Use <username> when dropping privileges (default: stovik, else nobody)");
  entry("[--pid|-P]", "<path>", "Save the pid into the specified path");
  entry("[--event-log|-Q]", "<file>", "Save relevant events onto the specified file");
  entry("[--version|-V]", "", "Print application version");
  entry("[--help|-h]", "", "Help");
  entry("[--verbose|-v]", "", "Verbose");
  entry("[--syslog|-l]", "", "Dump trace messages to syslog");

  // The timeline example shows a five-minute window ending now, in the same local format that -B
  // and -E parse.
  const time_t now = time(nullptr);
  std::printf("\nExamples:\n");
  std::printf("  %s -i eth1 -f /storage/traffic.pcap -x 1Gbps -O\n", kProgramName);
  std::printf("  %s -i eth1 -A /storage/stovik/timeline -B \"%s\" -E \"%s\"\n", kProgramName,
              local_time_text(now - 300).c_str(), local_time_text(now).c_str());
  std::fflush(stdout);
}

parse_outcome parse_command_line(int argc, char **argv, settings &s) {
  std::vector<std::string> config;
  std::vector<char *> args;
  args.push_back(argv[0]);
  // A single argument that does not start with '-' is taken as a configuration file, and its
  // options replace the command line entirely.
  if (argc == 2 && argv[1][0] != '-') {
    const int status = read_config_file(argv[1], config);
    if (status) return {false, status};
    // The pointers refer into the config strings, which are not resized afterwards and live until
    // this function returns.
    for (std::string &a : config) args.push_back(a.data());
  } else {
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  }
  // The trailing null gives getopt the usual argv[argc] == NULL; ac leaves it out of the count.
  args.push_back(nullptr);
  const int ac = int(args.size()) - 1;
  char **av = args.data();

  bool have_file = false, have_list = false, have_timeline = false, have_gap = false, have_rate = false;
  const char *conflict = "-f, -m and -A cannot be specified simultaneously";
  const uint32_t page = uint32_t(sysconf(_SC_PAGESIZE));
  optind = 0;  // full re-initialisation, so the parser can run more than once
  // getopt prints its own message for an unknown option or a missing argument, then returns '?',
  // which the default case answers with the help text.
  opterr = 1;
  int c;
  uint64_t v;
  while ((c = getopt_long(ac, av, kShortOptions, kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'i': s.devices = optarg; break;
      case 'f':
        // At most one of -f, -m and -A may be given, and each of them only once; a second -f is
        // refused in the same way.
        if (have_file || have_list || have_timeline) {
          RLOG(0, "%s", conflict);
          return {false, kExitSettings};
        }
        have_file = true;
        s.files.emplace_back(optarg);
        break;
      case 'm': {
        if (have_file || have_list || have_timeline) {
          RLOG(0, "%s", conflict);
          return {false, kExitSettings};
        }
        have_list = true;
        // read_list_file appends the listed paths to s.files, and any error status it returns is
        // passed straight up.
        const int status = read_list_file(optarg, s);
        if (status) return {false, status};
        break;
      }
      case 'A':
        if (have_file || have_list || have_timeline) {
          RLOG(0, "%s", conflict);
          return {false, kExitSettings};
        }
        have_timeline = true;
        s.timeline_dir = optarg;
        break;
      case 'B':
      case 'E':
      case 'T': {
        int64_t t;
        if (!parse_local_time(optarg, &t)) {
          RLOG(0, "Unable to parse %s: invalid format (" TOOL_LOCAL_TIME_FORM ")", optarg);
          return {false, kExitSettings};
        }
        (c == 'B' ? s.begin : c == 'E' ? s.end : s.takeoff) = t;
        break;
      }
      case 'H': s.coherent = true; break;
      case 'g': s.active_wait = true; break;
      case 'O': s.one_shot = true; break;
      case kOptTsLsb: s.ts_lsb = true; break;
      case 'k': s.keep_crc = true; break;
      case 'x':
        if (!parse_rate(optarg, s)) {
          RLOG(0, "Invalid transmission rate %s: a positive rate is needed", optarg);
          return {false, kExitSettings};
        }
        have_rate = true;
        break;
      case 'I':
        if (!parse_u64(optarg, &v)) return {bad_value(c, optarg), kExitSettings};
        s.rate_mode = RATE_GAP;
        s.gap_ns = v;
        have_gap = true;
        break;
      // Precise timing turns on active wait too, whatever order -p and -g come in.
      case 'p': s.precise = s.active_wait = true; break;
      case 'C':
        if (!parse_u64(optarg, &v) || v > kMaxChunkKBytes) return {bad_value(c, optarg), kExitSettings};
        s.chunk_len = chunk_len_for_kbytes(v, page);
        break;
      case 'b':
        // Capping at 2^40 MB keeps the shift below 2^60 bytes, so it cannot overflow 64 bits.
        if (!parse_u64(optarg, &v) || v > (1ull << 40)) return {bad_value(c, optarg), kExitSettings};
        s.buffer_len = v << 20;
        break;
      case 'U': s.hugepages = true; break;
      case 'r': s.direct_io = false; break;
      case 'c':
      case 'w':
      case 'S':
        // The core number is bounded before it is narrowed to int.
        if (!parse_u64(optarg, &v) || v > 1u << 20) return {bad_value(c, optarg), kExitSettings};
        (c == 'c' ? s.reader_core : c == 'w' ? s.sender_core : s.pulse_core) = int(v);
        break;
      // Setting any of the six reforging lists turns on rewriting.
      case '2': s.src_mac_list = optarg; s.rewrite = true; break;
      case '3': s.dst_mac_list = optarg; s.rewrite = true; break;
      case '4': s.src_ip_list = optarg; s.rewrite = true; break;
      case '5': s.dst_ip_list = optarg; s.rewrite = true; break;
      case '6': s.src_port_list = optarg; s.rewrite = true; break;
      case '7': s.dst_port_list = optarg; s.rewrite = true; break;
      case 'e': s.simulation = true; break;
      case 'u':
        s.user = optarg;
        s.user_given = true;
        break;
      case 'P': s.pid_file = optarg; break;
      case 'Q': s.event_log = optarg; break;
      // The first member is false with status kExitOk, so the caller ends successfully without
      // replaying; -h below does the same.
      case 'V': print_version(); return {false, kExitOk};
      case 'h': print_help(); return {false, kExitOk};
      case 'v': s.verbose = true; break;
      case 'l': s.syslog = true; break;
      default:
        print_help();
        return {false, kExitSettings};
    }
  }
  // GNU getopt moves operands that are not options to the end, and optind then points at the first
  // one; any leftover word is refused.
  if (optind < ac) {
    RLOG(0, "Unexpected argument %s", av[optind]);
    return {false, kExitSettings};
  }
  // This check runs after the loop, so -x and -I conflict in either order.
  if (have_gap && have_rate) {
    RLOG(0, "-x and -I cannot be specified simultaneously");
    return {false, kExitSettings};
  }
  const int status = validate(s);
  if (status) return {false, status};
  return {true, 0};
}

}  // namespace replik
