// mirrik's command line and configuration file.
#include "mirrik.h"
#include "toolcommon.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Global configuration filled by parse_options, which first resets it to defaults, so one run
// never keeps values from an earlier call.
mirrik_config g_cfg;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Trailing characters that config_line_to_args trims: blanks plus the CR and LF a getline call
// leaves on a line.
bool is_line_end(char c) { return is_blank(c) || c == '\n' || c == '\r'; }

// Each long name returns its short letter, so parse_options handles both spellings in one case;
// the short option string there must list the same letters, and the all-null entry ends the table
// as getopt_long requires.
const struct option kLongOptions[] = {
    {"in-timeline", required_argument, nullptr, 't'},
    {"out-directory", required_argument, nullptr, 'o'},
    {"out-timeline", required_argument, nullptr, 'O'},
    {"disk-limit", required_argument, nullptr, 'l'},
    {"max-file-len", required_argument, nullptr, 'p'},
    {"instance", required_argument, nullptr, 'i'},
    {"cpu-affinity", required_argument, nullptr, 'g'},
    {"user", required_argument, nullptr, 'u'},
    {"verbose", required_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// Prefixes a relative path with the working directory and strips trailing slashes but keeps a lone
// "/". Example: "rel/out/" with cwd "/srv" gives "/srv/rel/out", and an empty path gives "/srv".
// If getcwd fails, the path stays relative.
std::string absolute_path(const std::string &path) {
  std::string p = path;
  if (p.empty() || p[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + (p.empty() ? "" : "/" + p);
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Turns one config line into argv words: "name value", "name=value" and "-t value" all give the
// name, then the value if it is not empty. It returns false only for an over-long line, and a
// blank line adds nothing.
bool config_line_to_args(const char *line, std::vector<std::string> *args) {
  std::string s(line);
  while (!s.empty() && is_line_end(s.back())) s.pop_back();
  // The limit is checked after the line end is trimmed, so a trailing CRLF does not count against
  // it.
  if (s.size() > kMaxConfigLine) return false;
  size_t start = 0;
  while (start < s.size() && is_blank(s[start])) start++;
  s.erase(0, start);
  if (s.empty()) return true;
  const size_t eq = s.find('=');
  const size_t blank = s.find_first_of(" \t");
  // The first blank becomes the separator only when it comes before any '='. Example: "instance\t
  // eth0" becomes "instance=\t eth0", and the leading blanks of the value are dropped below. In
  // "x=a b" the value stays "a b".
  if (blank != std::string::npos && (eq == std::string::npos || blank < eq)) s[blank] = '=';
  const size_t sep = s.find('=');
  std::string name = s.substr(0, sep);
  std::string value = sep == std::string::npos ? "" : s.substr(sep + 1);
  size_t v = 0;
  while (v < value.size() && is_blank(value[v])) v++;
  value.erase(0, v);
  while (!value.empty() && is_line_end(value.back())) value.pop_back();
  // Surrounding quotes are removed only when both ends have one, which lets a value keep inner or
  // edge spaces.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  // A line may name the option by its long name without dashes.
  if (!name.empty() && name[0] != '-') name = "--" + name;
  args->push_back(name);
  if (!value.empty()) args->push_back(value);
  return true;
}

// Appends the file's lines as argv words after whatever args already holds, including the program
// name. It returns -1 to go on, kExitConfig when the file cannot be read or a line is refused, and
// 1 when there are too many words. Words from lines read before a refused line stay in args.
int read_config_file(const char *path, std::vector<std::string> *args) {
  FILE *f = std::fopen(path, "re");
  struct stat st;
  // fopen can succeed on a directory, so fstat rejects it and sets errno for the message below.
  if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    f = nullptr;
    errno = EISDIR;
  }
  if (!f) {
    MLOG(0, "Unable to read config file %s [%s]", path, std::strerror(errno));
    return kExitConfig;
  }
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  unsigned number = 0;
  // -1 means no line was refused; any other value is the exit status to return.
  int status = -1;
  while ((n = getline(&line, &cap, f)) >= 0) {
    number++;
    // A cut or NUL-split line would turn its tail into an option of its own.
    if (std::strlen(line) != size_t(n)) {
      MLOG(0, "Line %u of config file %s holds a NUL byte", number, path);
      status = kExitConfig;
      break;
    }
    if (!config_line_to_args(line, args)) {
      MLOG(0, "Line %u of config file %s is longer than %zu characters", number, path,
           kMaxConfigLine);
      status = kExitConfig;
      break;
    }
  }
  std::free(line);
  std::fclose(f);
  if (status >= 0) return status;
  // The count includes the words that were in args before the call. The test gets 1 for 129 words
  // and -1 for 127.
  if (args->size() > size_t(kMaxConfigArgs)) {
    MLOG(0, "Too many options (%u)", unsigned(args->size()));
    for (size_t i = 0; i < args->size(); i++) MLOG(0, "[%d][%s]", int(i), (*args)[i].c_str());
    return 1;
  }
  return -1;
}

void mirrik_print_help() {
  std::printf("Welcome to mirrik v.%s (r%s) [%s]\n\n", MIRRIK_VERSION, MIRRIK_REVISION,
              get_cpu_model_name());
  std::printf("Usage: mirrik [-v] [-h] -t <in timeline> -o <out directory>\n");
  std::printf("[--in-timeline|-t] <in timeline>     | Input timeline directory created by stovik with -A (multiple -t are allowed)\n");
  std::printf("[--out-directory|-o] <out directory> | Output directory where matched traffic will be saved\n");
  std::printf("[--out-timeline|-O] <out timeline>   | Output timeline directory (optional - same as -o by default)\n");
  std::printf("[--disk-limit|-l] <disk limit>       | Max amount of disk space to use (MBytes or %%)\n");
  std::printf("[--max-file-len|-p] <len>            | Max pcap file length (MBytes)\n");
  std::printf("[--instance|-i] <instance>           | Instance name (same as stovik service instance)\n");
  std::printf("[--cpu-affinity|-g] <core_id>        | CPU core affinity\n");
  std::printf("[--user|-u] <username>               | Use <username> when dropping privileges (default: stovik, else nobody)\n");
  std::printf("[--verbose|-v] <level>               | Verbosity level: 0..6 (default = 2)\n");
  std::printf("[--help|-h]                          | Help\n");
  std::printf("\nExample:\n");
  std::printf("# mirrik -t /storage/stovik/1/timeline -t /storage/stovik/2/timeline -o /storage/stovik/archive -p 256 -l 10%% -i eth0\n");
  // Flushed so the text is out before the caller exits, and so a test capturing stdout sees it.
  std::fflush(stdout);
}

// Returns -1 when the run should go on, 0 after printing help, and kExitConfig on any bad option.
// An error or help stops parsing right there, so options after it are not looked at.
int parse_options(int argc, char **argv) {
  g_cfg = mirrik_config();
  bool have_instance = false;
  // opterr=0 keeps getopt silent. The leading ':' in the option string makes a missing value
  // return ':' instead of '?', so both cases are reported by the default branch.
  opterr = 0;
  optind = 0;  // a full reset, so the parser may run more than once
  int c, idx;
  while ((c = getopt_long(argc, argv, ":t:o:O:l:p:i:g:u:v:h", kLongOptions, &idx)) != -1) {
    switch (c) {
      case 't':
        // Timelines past kMaxTimelines are logged and dropped, but the run still goes on.
        if (g_cfg.timelines.size() >= size_t(kMaxTimelines))
          MLOG(0, "Too many timelines: skipping %s", optarg);
        else
          g_cfg.timelines.push_back(optarg);
        break;
      case 'o':
        // An empty value is ignored and keeps the earlier setting.
        if (*optarg) g_cfg.out_dir = absolute_path(optarg);
        break;
      case 'O':
        if (*optarg) g_cfg.out_timeline = absolute_path(optarg);
        break;
      // Stored as given; nothing here checks it.
      case 'l': g_cfg.disk_limit = optarg; break;
      case 'p': {
        uint32_t mb = 0;
        // 0 would leave a buffer smaller than one record.
        if (!parse_decimal<uint32_t>(optarg, 1, kMaxFileMBytes, &mb)) {
          MLOG(0, "The specified number of MBytes for file is invalid: %s MBytes (max %u MBytes)",
               optarg, kMaxFileMBytes);
          return kExitConfig;
        }
        // Widened before the multiply so the byte count cannot wrap in 32 bits; 256 becomes 256 *
        // kMiB.
        g_cfg.max_file_len = uint64_t(mb) * kMiB;
        break;
      }
      case 'i':
        // Only the first -i counts; later ones are read but ignored.
        if (!have_instance) g_cfg.instance = optarg;
        have_instance = true;
        break;
      case 'g':
        if (!parse_decimal<int64_t>(optarg, INT32_MIN, INT32_MAX, &g_cfg.core)) {
          MLOG(0, "Invalid core id: %s", optarg);
          return kExitConfig;
        }
        break;
      case 'u':
        g_cfg.user = optarg;
        g_cfg.has_user = true;
        break;
      case 'v':
        if (!parse_decimal<int>(optarg, 0, 6, &g_cfg.verbosity)) {
          MLOG(0, "Invalid verbosity level: %s (0..6)", optarg);
          return kExitConfig;
        }
        // Levels 5 and 6 are kept in the config, but the trace log gets at most 4.
        trace_log_set_level(g_cfg.verbosity > 4 ? 4 : g_cfg.verbosity);
        break;
      case 'h': mirrik_print_help(); return 0;
      default: {
        // '?' (unknown) or ':' (value missing): name what was given.
        const int opt = c == ':' || c == '?' ? optopt : c;
        const char *value = c == ':' ? "" : optarg ? optarg : "";
        // For an unknown long option optopt is 0, so the word itself is shown from argv. Example:
        // "--no-such-option" is logged as '?' with that word as its value.
        if (opt == 0 && optind > 0 && optind <= argc) value = argv[optind - 1];
        MLOG(0, "Invalid option '%c' (%d) with value '%s'", opt ? opt : '?', opt, value);
        mirrik_print_help();
        return kExitConfig;
      }
    }
  }
  // getopt_long moves non-option words behind the options, so optind points at the first leftover
  // word, such as "stray" after "-t /a".
  if (optind < argc) {
    MLOG(0, "Unexpected argument '%s'", argv[optind]);
    mirrik_print_help();
    return kExitConfig;
  }
  return -1;
}
