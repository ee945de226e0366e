/* Option vocabulary, the configuration file, the four option passes and the
 * usage text. Everything here runs on the main thread before any other thread
 * exists. */
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "recorder.h"
#include "version.h"

namespace {

/* A directory named on the command line may be a symbolic link an
 * administrator made (a store on another volume): it is followed, once,
 * here, so that the whole run works in the directory the link named at
 * start. Names the recorder makes inside are never followed. Trailing '/'s
 * go: every path beneath it is the name, '/', the rest. */
std::string named_directory(const char *dir) {
  // The name is copied so trailing slashes can be cut; the loop keeps at least one character, so
  // "/data//" becomes "/data" and "///" becomes "/".
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  char real[PATH_MAX];
  // lstat looks at the name itself, so only a link in the last component is resolved here; a name
  // that cannot be examined, is no link, or whose target realpath cannot resolve comes back as the
  // trimmed name unchanged.
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !realpath(path.c_str(), real)) return path;
  TRACE(TRACE_LEVEL_INFO, "%s is a symbolic link: using %s", dir, real);
  // The realpath result is an absolute name with every link in it resolved, not only the last one.
  return real;
}


// Values start at 256 so no long-only option can equal a short option character, which getopt_long
// returns as a value below 256; option_takes_value splits its lookup on that same boundary.
enum long_only_option : int {
  OPT_DUMP_FCS = 256,
  OPT_DISABLE_RSS,
  OPT_DISABLE_CHUNK_MODE,
  OPT_TS_LSB_INTERF_ENCODING,
  OPT_L7_FILTER_CONF,
  OPT_TIME_PULSE_PRECISION,
  OPT_DISCARD_BAD_TIMESTAMPS,
  OPT_DYNAMIC_DISK_LIMIT_CHECK,
  OPT_SEQNUM_FILE_PREFIX,
  OPT_FILE_MODE,
  OPT_DIR_MODE,
  OPT_EXEC_CMD,
  OPT_NOTIFY_SOCKET,
  OPT_NOTIFY_JOURNAL,
  OPT_OTHER_CPU_AFFINITY,
  OPT_NUMA_AFFINITY,
  OPT_READER_PRIORITY,
  OPT_WRITER_PRIORITY,
  OPT_INDEXER_PRIORITY,
  OPT_UBURST_DETECTION,
  OPT_UBURST_LOG,
  OPT_UBURST_WIN_SIZE,
  OPT_UBURST_LINK_SPEED,
  OPT_UBURST_THRESHOLD,
  OPT_ZMQ,
  OPT_ZMQ_FORMAT,
  OPT_ZMQ_ENCRYPTION_KEY,
  OPT_PROBE_IP,
  OPT_LIFETIME_TIMEOUT,
  OPT_IDLE_TIMEOUT,
  OPT_ZMQ_EXPORT_FLOWS,
  OPT_ZMQ_DISABLE_COMPRESSION,
  OPT_ZMQ_PROBE_MODE,
  OPT_DAEMON,
  OPT_HOLE_DETECTION,
  OPT_DONT_CHANGE_USER,
  OPT_DEBUG,
  OPT_PROFILING,
  OPT_TRACE_LOG,
};

// One colon after a letter marks a required value and two (L::, I::) an optional one, which getopt
// takes only when attached, as in -L2 or -I/idx. There is no leading ':' or '+', so a missing
// value and an unknown option both come back as '?', and glibc moves words that are no option
// behind the options.
const char short_options[] =
    "i:c:gq:s:0:Y:y:2:3K:f:F:J:S:dTC:jb:o:O:p:t:N:6:m:n:x:45UrL::HMDI::A:E:G:1:Zw:k:z:e:u:P:VhvlQ:";

// Every entry has a null flag, so getopt_long returns its val: a short option character or an OPT_
// value. The all-zero last entry ends the table for option_takes_value. The two optional_argument
// entries take a value only when it is written with '='.
const struct option long_options[] = {
    {"interface", required_argument, nullptr, 'i'},
    {"reader-cpu-affinity", required_argument, nullptr, 'c'},
    {"active-wait", no_argument, nullptr, 'g'},
    {"poll-duration", required_argument, nullptr, 'q'},
    {"snaplen", required_argument, nullptr, 's'},
    {"packet-slicing", required_argument, nullptr, '0'},
    {"strip-header-bytes", required_argument, nullptr, 'Y'},
    {"sample-rate", required_argument, nullptr, 'y'},
    {"capture-direction", required_argument, nullptr, '2'},
    {"not-promisc", no_argument, nullptr, '3'},
    {"dump-fcs", no_argument, nullptr, OPT_DUMP_FCS},
    {"kernel-cluster-id", required_argument, nullptr, 'K'},
    {"disable-rss", no_argument, nullptr, OPT_DISABLE_RSS},
    {"disable-chunk-mode", no_argument, nullptr, OPT_DISABLE_CHUNK_MODE},
    {"ts-lsb-interf-encoding", no_argument, nullptr, OPT_TS_LSB_INTERF_ENCODING},
    {"filter", required_argument, nullptr, 'f'},
    {"fast-filter", required_argument, nullptr, 'F'},
    {"l7-filter-conf", required_argument, nullptr, OPT_L7_FILTER_CONF},
    {"hw-timestamp", required_argument, nullptr, 'J'},
    {"time-pulse", required_argument, nullptr, 'S'},
    {"time-pulse-precision", required_argument, nullptr, OPT_TIME_PULSE_PRECISION},
    {"nanoseconds", no_argument, nullptr, 'd'},
    {"no-timestamp", no_argument, nullptr, 'T'},
    {"discard-bad-timestamps", required_argument, nullptr, OPT_DISCARD_BAD_TIMESTAMPS},
    {"chunk-len", required_argument, nullptr, 'C'},
    {"journaling", no_argument, nullptr, 'j'},
    {"buffer-len", required_argument, nullptr, 'b'},
    {"dump-directory", required_argument, nullptr, 'o'},
    {"archive-directory", required_argument, nullptr, 'O'},
    {"max-file-len", required_argument, nullptr, 'p'},
    {"max-file-duration", required_argument, nullptr, 't'},
    {"max-file-packets", required_argument, nullptr, 'N'},
    {"disk-limit", required_argument, nullptr, '6'},
    {"dynamic-disk-limit-check", no_argument, nullptr, OPT_DYNAMIC_DISK_LIMIT_CHECK},
    {"max-num-files", required_argument, nullptr, 'm'},
    {"max-nested-dirs", required_argument, nullptr, 'n'},
    {"file-prefix", required_argument, nullptr, 'x'},
    {"no-overwriting", no_argument, nullptr, '4'},
    {"no-tmp-file", no_argument, nullptr, '5'},
    {"seqnum-file-prefix", no_argument, nullptr, OPT_SEQNUM_FILE_PREFIX},
    {"hugepages", no_argument, nullptr, 'U'},
    {"disable-direct-io", no_argument, nullptr, 'r'},
    {"stop-on-limit", optional_argument, nullptr, 'L'},
    {"remove-ahead", no_argument, nullptr, 'H'},
    {"pcap-compression", no_argument, nullptr, 'M'},
    {"file-mode", required_argument, nullptr, OPT_FILE_MODE},
    {"dir-mode", required_argument, nullptr, OPT_DIR_MODE},
    {"no-index-compression", no_argument, nullptr, 'D'},
    {"index", optional_argument, nullptr, 'I'},
    {"timeline-dir", required_argument, nullptr, 'A'},
    {"extended-index", required_argument, nullptr, 'E'},
    {"index-tunnel-content", required_argument, nullptr, 'G'},
    {"index-version", required_argument, nullptr, '1'},
    {"index-on-compressor-threads", no_argument, nullptr, 'Z'},
    {"exec-cmd", required_argument, nullptr, OPT_EXEC_CMD},
    {"notify-socket", required_argument, nullptr, OPT_NOTIFY_SOCKET},
    {"notify-journal", required_argument, nullptr, OPT_NOTIFY_JOURNAL},
    {"writer-cpu-affinity", required_argument, nullptr, 'w'},
    {"indexer-cpu-affinity", required_argument, nullptr, 'k'},
    {"compressor-cpu-affinity", required_argument, nullptr, 'z'},
    {"other-cpu-affinity", required_argument, nullptr, OPT_OTHER_CPU_AFFINITY},
    {"numa-affinity", required_argument, nullptr, OPT_NUMA_AFFINITY},
    {"reader-priority", required_argument, nullptr, OPT_READER_PRIORITY},
    {"writer-priority", required_argument, nullptr, OPT_WRITER_PRIORITY},
    {"indexer-priority", required_argument, nullptr, OPT_INDEXER_PRIORITY},
    {"uburst-detection", no_argument, nullptr, OPT_UBURST_DETECTION},
    {"uburst-log", required_argument, nullptr, OPT_UBURST_LOG},
    {"uburst-win-size", required_argument, nullptr, OPT_UBURST_WIN_SIZE},
    {"uburst-link-speed", required_argument, nullptr, OPT_UBURST_LINK_SPEED},
    {"uburst-threshold", required_argument, nullptr, OPT_UBURST_THRESHOLD},
    {"zmq", required_argument, nullptr, OPT_ZMQ},
    {"zmq-format", required_argument, nullptr, OPT_ZMQ_FORMAT},
    {"zmq-encryption-key", required_argument, nullptr, OPT_ZMQ_ENCRYPTION_KEY},
    {"probe-ip", required_argument, nullptr, OPT_PROBE_IP},
    {"lifetime-timeout", required_argument, nullptr, OPT_LIFETIME_TIMEOUT},
    {"idle-timeout", required_argument, nullptr, OPT_IDLE_TIMEOUT},
    {"zmq-export-flows", no_argument, nullptr, OPT_ZMQ_EXPORT_FLOWS},
    {"zmq-disable-compression", no_argument, nullptr, OPT_ZMQ_DISABLE_COMPRESSION},
    {"zmq-probe-mode", no_argument, nullptr, OPT_ZMQ_PROBE_MODE},
    {"daemon", no_argument, nullptr, OPT_DAEMON},
    {"simulation-mode", required_argument, nullptr, 'e'},
    {"hole-detection", required_argument, nullptr, OPT_HOLE_DETECTION},
    {"unprivileged-user", required_argument, nullptr, 'u'},
    {"dont-change-user", no_argument, nullptr, OPT_DONT_CHANGE_USER},
    {"pid", required_argument, nullptr, 'P'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {"profiling", no_argument, nullptr, OPT_PROFILING},
    {"syslog", no_argument, nullptr, 'l'},
    {"trace-log", required_argument, nullptr, OPT_TRACE_LOG},
    {"event-log", required_argument, nullptr, 'Q'},
    {nullptr, 0, nullptr, 0},
};

/* Signed decimal as strtol reads it: text that is no number reads as 0. */
long number(const char *text) { return text ? strtol(text, nullptr, 10) : 0; }

// Text that is no positive number gives 0; "10" gives 10 * MIB, and "10G" also gives 10 * MIB
// because strtol stops at the first non-digit.
uint64_t megabytes(const char *text) {
  long v = number(text);
  return v > 0 ? static_cast<uint64_t>(v) * MIB : 0;
}

// The old value is freed first, so an option given twice keeps only its last value; the field must
// therefore hold either a heap string or null, and a null value leaves it null.
void replace_string(char **field, const char *value) {
  free(*field);
  *field = value ? strdup(value) : nullptr;
}

// Values outside the nice range -20..19 fall back to 0 rather than to the nearest bound: "-15"
// gives -15 and "-25" gives 0.
int32_t priority(const char *text) {
  long v = number(text);
  return (v < -20 || v > 19) ? 0 : static_cast<int32_t>(v);
}

/* Octal permissions; text that is not octal leaves the mode as it was. */
void octal_mode(const char *text, mode_t *mode) {
  // Null or empty text keeps the current mode.
  if (!text || !*text) return;
  char *end = nullptr;
  errno = 0;
  // errno is cleared just before strtol so that an out-of-range value can be told apart. *end must
  // reach the NUL, so "0644" is taken while "0648" and "644x" are not. The bound 07777 admits the
  // setuid, setgid and sticky bits.
  long v = strtol(text, &end, 8);
  if (errno || *end || v < 0 || v > 07777) return;
  *mode = static_cast<mode_t>(v);
}

/* Comma list of cores, at most max entries; returns the count. */
unsigned core_list(const char *text, int8_t *cores, unsigned max) {
  // Each item between commas is read with number(), so an empty item becomes core 0: "1,,3" gives
  // 1, 0, 3. Because the loop also runs when start equals the length, "1,2," gives a third entry
  // 0, and null or empty text gives one entry, core 0. Items beyond max are dropped without
  // notice.
  unsigned n = 0;
  std::string list(text ? text : "");
  size_t start = 0;
  while (n < max && start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The value is narrowed to int8_t as it is stored.
    cores[n++] = static_cast<int8_t>(number(item.c_str()));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return n;
}

void reset_getopt() {
  /* 0 makes glibc forget the state of the previous scan (permutation and a
   * half-read option cluster) as well, so each pass starts from the first
   * argument. */
  optind = 0;
  // getopt stays silent, so the passes report refused options themselves; only
  // option_pass_settings does this.
  opterr = 0;
  // Clearing optopt keeps a value left over from an earlier pass out of this pass's error message.
  optopt = '?';
}

bool is_trailing_blank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

/* Trims trailing newline and blanks, never the first character. */
void trim_trailing(char *s) {
  // Keeping the first character means a line that is only "\n" stays "\n"; clean_token removes it
  // later and returns null, so such a line adds no argument.
  size_t len = strlen(s);
  while (len > 1 && is_trailing_blank(s[len - 1])) s[--len] = '\0';
}

/* One token of a configuration line: leading blanks skipped, trailing ones
 * cut, surrounding double quotes removed. Empty result: nullptr. */
char *clean_token(char *token) {
  while (*token == ' ' || *token == '\t') token++;
  // The token is changed in place, and the pointer returned points into the caller's line buffer.
  size_t len = strlen(token);
  while (len > 0 && is_trailing_blank(token[len - 1])) token[--len] = '\0';
  // Quotes are removed only when both ends carry one and the token is at least two characters
  // long: "\"a b\"" gives a b, a lone '"' stays as it is, and "\"\"" becomes empty and so gives
  // null.
  if (len >= 2 && token[0] == '"' && token[len - 1] == '"') {
    token[len - 1] = '\0';
    token++;
    len -= 2;
  }
  return len ? token : nullptr;
}

// Takes ownership of value: it is either stored in argv or freed. A null value, which is what a
// failed strdup gives, is reported as an error.
int store_config_arg(config_args *args, char *value) {
  if (!value) return EXIT_RUNTIME_ERROR;
  // argv holds CONFIG_MAX_ARGS + 1 slots, so even when argc reaches the limit the last slot stays
  // null and ends the array for getopt. The count includes the program name in slot 0.
  if (args->argc >= static_cast<int>(CONFIG_MAX_ARGS)) {
    TRACE(TRACE_LEVEL_ERROR, "Too many options (%u)", CONFIG_MAX_ARGS);
    for (int i = 0; i < args->argc; i++) TRACE(TRACE_LEVEL_ERROR, "[%d][%s]", i, args->argv[i]);
    free(value);
    return EXIT_RUNTIME_ERROR;
  }
  args->argv[args->argc++] = value;
  return 0;
}

/* One line into buf (NUL-terminated, newline kept): 1, 0 at the end of the
 * file, -1 when it does not fit, -2 when it holds a NUL byte. */
int read_config_line(FILE *f, char *buf, size_t cap) {
  // buf is NUL-terminated on every return except -1, and the caller stops reading after -1.
  size_t len = 0;
  int c;
  bool nul = false;
  while ((c = getc(f)) != EOF) {
    // The check comes before each character is stored and leaves room for the NUL. With cap 4,
    // "ab\n" fits while "abc\n" returns -1 on its newline, so a line can hold cap - 2 visible
    // characters plus its newline, which is the limit the caller's message states.
    if (len + 1 >= cap) return -1;
    // Reading goes on after a NUL to the end of the line, so the error is counted against the line
    // that holds it.
    if (c == '\0') nul = true;
    buf[len++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[len] = '\0';
  // 0 means nothing was read before EOF. An empty line still holds its "\n" and returns 1, so
  // blank lines do not end the file.
  if (len == 0) return 0;
  return nul ? -2 : 1;
}

}  // namespace

// When argv is null the struct is left untouched. After freeing, argv is null and argc is 0, so a
// second call does nothing and the struct can be filled again.
void free_config_args(config_args *args) {
  if (!args->argv) return;
  for (int i = 0; i < args->argc; i++) free(args->argv[i]);
  free(args->argv);
  args->argv = nullptr;
  args->argc = 0;
}

// Only the bare forms match. "-I/idx" and "--index=/idx" already carry their value and are not
// matched.
bool option_has_optional_arg(const char *token) {
  if (!token) return false;
  if (!strcmp(token, "--index") || !strcmp(token, "--stop-on-limit")) return true;
  return !strcmp(token, "-I") || !strcmp(token, "-L");
}

// A long name gets '=' and a short one is joined directly: "--index" and "/idx" give
// "--index=/idx", and "-I" and "/idx" give "-I/idx", which are the two forms getopt accepts for an
// optional value. The caller owns the heap copy, which is null if allocation fails.
char *join_option_value(const char *option, const char *value) {
  std::string joined(option);
  if (joined.size() > 2) joined += '=';
  joined += value;
  return strdup(joined.c_str());
}

int read_config_file(const char *program, const char *path, config_args *out) {
  FILE *f = fopen(path, "r");
  /* A directory opens for reading and reads as empty: the run would then
   * fail on the options it seems to lack. */
  struct stat st;
  // err holds fopen's errno on failure, or EISDIR for an opened directory. If fstat itself fails,
  // err stays 0 and the stream is read.
  int err = f ? (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : 0) : errno;
  if (err) {
    if (f) fclose(f);
    // out is left empty so that a later free_config_args on it does nothing.
    out->argc = 0;
    out->argv = nullptr;
    TRACE(TRACE_LEVEL_ERROR, "Unable to read config file %s [%s]", path, strerror(err));
    return EXIT_CONFIG_ERROR;
  }
  // The stream reader fills out and frees it itself on error, so only the file is closed here.
  int status = read_config_stream(program, f, path, out);
  fclose(f);
  return status;
}

// Builds an argv laid out like main's: the program name in slot 0, then one word per option or
// value, so the getopt passes treat a file and a command line alike.
int read_config_stream(const char *program, FILE *f, const char *path, config_args *out) {
  out->argc = 0;
  // calloc zeroes every slot, so unused slots, including the one past CONFIG_MAX_ARGS, stay null.
  out->argv = static_cast<char **>(calloc(CONFIG_MAX_ARGS + 1, sizeof(char *)));
  if (!out->argv) return EXIT_CONFIG_ERROR;
  out->argv[out->argc++] = strdup(program);

  char line[CONFIG_LINE_LEN];
  unsigned line_no = 0;
  int status = 0;
  int got;
  // Reading stops at EOF or after the first line that sets a nonzero status.
  while (!status && (got = read_config_line(f, line, sizeof(line))) != 0) {
    line_no++;
    /* A line longer than the buffer would be split into two settings, and a
     * NUL byte would hide the rest of its line: refuse both. */
    if (got == -1) {
      TRACE(TRACE_LEVEL_ERROR, "Line %u of config file %s is too long (more than %u characters)", line_no, path,
            CONFIG_LINE_LEN - 2);
      status = EXIT_CONFIG_ERROR;
      break;
    }
    if (got == -2) {
      TRACE(TRACE_LEVEL_ERROR, "Line %u of config file %s holds a NUL byte", line_no, path);
      status = EXIT_CONFIG_ERROR;
      break;
    }
    // Leading spaces and tabs are skipped here, before trim_trailing, because trim_trailing never
    // removes the first character.
    char *start = line;
    while (*start == ' ' || *start == '\t') start++;
    trim_trailing(start);
    // The first blank before any '=' becomes '=', so "snaplen 128" and "snaplen=128" split alike,
    // and "a b=c" gives name a and value "b=c". In "--filter=tcp port 80" the '=' comes first, so
    // the name is --filter and the value is "tcp port 80".
    for (char *p = start; *p && *p != '='; p++) {
      if (*p == ' ' || *p == '\t') {
        *p = '=';
        break;
      }
    }
    char *second = strchr(start, '=');
    // Only the first '=' splits the line; any later '=' stays in the value.
    if (second) *second++ = '\0';
    char *first_token = clean_token(start);
    char *second_token = second ? clean_token(second) : nullptr;

    // A blank line has no first token and adds nothing. A line such as "=value" adds its value
    // alone, through the step after this block.
    if (first_token) {
      // -I and -L with a value are stored as one word, because getopt would not take an optional
      // value written as a separate word. Every other option becomes two words, name then value,
      // as if written apart on a command line.
      if (second_token && option_has_optional_arg(first_token)) {
        status = store_config_arg(out, join_option_value(first_token, second_token));
        // continue skips the separate value step below, since the value is already part of the
        // joined word.
        continue;
      }
      status = store_config_arg(out, strdup(first_token));
    }
    if (!status && second_token) status = store_config_arg(out, strdup(second_token));
  }
  // On any error everything gathered so far is freed, so the caller gets an empty argv.
  if (status) free_config_args(out);
  return status;
}

char *read_bpf_file(const char *argument) {
  char *text = nullptr;
  struct stat st;
  int fd = -1;
  // stat follows links, so a link to a regular file is read as a file. Text that names no regular
  // file, or a file that cannot be opened, is taken as the filter itself.
  if (argument && stat(argument, &st) == 0 && S_ISREG(st.st_mode) && (fd = open(argument, O_RDONLY | O_CLOEXEC)) >= 0) {
    TRACE(TRACE_LEVEL_INFO, "Reading BPF from file %s [%u bytes]", argument, static_cast<unsigned>(st.st_size));
    size_t cap = static_cast<size_t>(st.st_size);
    // The buffer is one byte larger than the size stat reported, to hold the NUL.
    text = static_cast<char *>(malloc(cap + 1));
    if (!text) {
      TRACE(TRACE_LEVEL_ERROR, "Not enough memory");
      close(fd);
      return nullptr;
    }
    size_t got = 0;
    // A read cut short by a signal is retried. An error or an early end of file keeps what was
    // read so far, so a file that shrinks gives a shorter filter.
    while (got < cap) {
      ssize_t n = read(fd, text + got, cap - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    text[got] = '\0';
    // Removes a trailing newline or trailing blanks of the file but never its first character.
    trim_trailing(text);
  } else {
    // A null argument gives an empty heap string, so the caller always gets a string it can free
    // unless memory runs out.
    text = strdup(argument ? argument : "");
    if (!text) {
      TRACE(TRACE_LEVEL_ERROR, "Not enough memory");
      return nullptr;
    }
  }
  TRACE(TRACE_LEVEL_INFO, "BPF Filter: '%s'", text);
  return text;
}

/* ---- Passes -------------------------------------------------------------------- */

int option_pass_early(int argc, char **argv) {
  // Only -V and -h act in this pass; every other option, and every '?' from getopt, is skipped
  // here and handled or reported by later passes. After -V or -h the -1 return makes
  // recorder_configure return 0 instead of its usual -1.
  reset_getopt();
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    if (c == 'V') {
      print_version(stdout);
      return -1;
    }
    if (c == 'h') {
      print_help_text(stdout);
      return -1;
    }
  }
  /* A word that belongs to no option would be dropped without a trace (the
   * value of an option written apart from it, say). */
  if (optind < argc) {
    // Because glibc moves words that are no option behind the options, optind stops at the first
    // of them.
    TRACE(TRACE_LEVEL_ERROR, "Unexpected argument \"%s\": it belongs to no option", argv[optind]);
    return EXIT_CONFIG_ERROR;
  }
  return 0;
}

// Gathers what must be known before initialise_instances runs: interfaces and reader cores,
// verbosity, NUMA node, the timestamp encoding and the run user. Every other option is skipped,
// since option_pass_settings comes later.
int option_pass_instances(int argc, char **argv) {
  reset_getopt();
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (c) {
    case 'c':
      // The n-th -c gives the reader core of the n-th instance; any -c beyond MAX_INSTANCES is
      // dropped.
      if (settings.reader_core_count < MAX_INSTANCES)
        settings.reader_cores[settings.reader_core_count++] = static_cast<int32_t>(number(optarg));
      break;
    case 'i':
      // Each -i is handed on in command-line order.
      add_interface_argument(optarg);
      break;
    case 'v':
      settings.verbose = true;
      // The trace level is raised at once, so messages from the later passes already follow it.
      trace_log_set_level(5);
      break;
    case OPT_NUMA_AFFINITY:
      settings.numa_node = static_cast<int32_t>(number(optarg));
      break;
    case OPT_TS_LSB_INTERF_ENCODING:
      settings.ts_lsb_interf_encoding = true;
      break;
    /* Known before --trace-log is opened, wherever they stand: whose file
     * the trace file may be. */
    case 'u': replace_string(&settings.user, optarg); break;
    case OPT_DONT_CHANGE_USER: settings.dont_change_user = true; break;
    default:
      break;
    }
  }
  // Only when no -i made an instance is the device "any" used, and default_device marks that it
  // was not given.
  if (num_instances.load() == 0) {
    settings.default_device = true;
    parse_interface_list("any");
  }
  return 0;
}

// Gives the uid the run will switch to, or -1 when privileges will not be dropped or the -u user
// cannot be resolved. It needs the instances pass to have stored -u first.
long run_uid_after_drop() {
  run_user user;
  return privileges_will_drop() && resolve_run_user(settings.user, &user) ? static_cast<long>(user.uid) : -1;
}

namespace {

/* The trace file is opened while still root: a name that is a symbolic
 * link, a second name of another file, a directory, a socket or a block
 * device is refused at start, with the reason; a path that cannot be
 * opened at all leaves the trace on standard output, said by the log. */
int open_trace_file(const char *path) {
  /* A FIFO is not tried here: the open would wait for a reader, and the
   * close would end the stream of the one there is. */
  struct stat st;
  // The check is made against the uid the run will switch to. A non-null reason refuses the file
  // and stops configuration.
  if (const char *why = pkz_sticky_reason(pkz_sticky_protected(path, run_uid_after_drop()))) {
    TRACE(TRACE_LEVEL_ERROR, "Refusing trace file %s: %s", path, why);
    return EXIT_CONFIG_ERROR;
  }
  // lstat makes a link to a FIFO count as a link, not as a FIFO, so it goes through the open test
  // below.
  const bool fifo = lstat(path, &st) == 0 && S_ISFIFO(st.st_mode);
  // The open only tests that the file can be opened or created for appending with mode 0640. The
  // descriptor is closed again and open_trace_log opens the path itself.
  const int fd = fifo ? -1 : pkz_open_output(path, O_WRONLY | O_APPEND | O_CREAT, 0640, nullptr);
  // ENXIO is what open gives for a Unix domain socket. Other open failures fall through and the
  // trace stays where it was.
  if (!fifo && fd < 0 && (pkz_output_refused(errno) || errno == ENXIO)) {
    TRACE(TRACE_LEVEL_ERROR, "Refusing trace file %s: it %s", path, pkz_output_refusal(path, errno));
    return EXIT_CONFIG_ERROR;
  }
  if (fd >= 0) close(fd);
  open_trace_log(path);
  return 0;
}

// mode must be 1..4, which the -e case checks before calling; slot 0 of the table is null and is
// never used.
void set_simulation_mode(long mode) {
  static const char *const texts[] = {
      nullptr,
      "[DEBUG] Simulating packet capture",
      "[DEBUG] Simulating disk storage",
      "[DEBUG] Simulating disk storage (pcap only, real index)",
      "[DEBUG] Simulating packet capture and disk storage",
  };
  settings.simulation_mode = static_cast<uint8_t>(mode);
  TRACE(TRACE_LEVEL_INFO, "%s", texts[mode]);
}

// stat follows links. Only the owner execute bit is looked at. Either failure only warns and keeps
// the previous exec_cmd.
void set_exec_cmd(const char *cmd) {
  struct stat st;
  if (stat(cmd, &st) != 0) {
    TRACE(TRACE_LEVEL_WARNING, "Unable to locate cmd %s: ignored", cmd);
    return;
  }
  if (!(st.st_mode & S_IXUSR)) {
    TRACE(TRACE_LEVEL_WARNING, "Command %s is not executable: ignored", cmd);
    return;
  }
  replace_string(&settings.exec_cmd, cmd);
}

/* The next instance's indexer threads, one per listed core (-k, -z). */
void set_indexer_cores(const char *list) {
  // -k and -z share this counter, so each of them goes to the next instance in turn: "-k 1 -z 2"
  // sets instance 0 and then instance 1. Occurrences beyond the instance count still move the
  // counter but change nothing.
  uint32_t n = settings.indexer_instance_counter++;
  if (n >= num_instances.load()) return;
  capture_instance *inst = instances[n];
  int8_t cores[MAX_INDEXERS];
  unsigned count = core_list(list, cores, MAX_INDEXERS);
  // indexer_count becomes the number of cores listed, at most MAX_INDEXERS; an empty list still
  // counts as one indexer on core 0.
  for (unsigned j = 0; j < count; j++) inst->indexers[j].core = cores[j];
  inst->indexer_count = count;
}

// -w has its own counter, so the n-th -w sets the writer cores of the n-th instance. Only the core
// of the first count storage slots changes; storage_count stays as it is.
void set_writer_cores(const char *list) {
  uint32_t n = settings.writer_instance_counter++;
  if (n >= num_instances.load()) return;
  int8_t cores[MAX_STORAGES];
  unsigned count = core_list(list, cores, MAX_STORAGES);
  for (unsigned j = 0; j < count; j++) instances[n]->storages[j].core = cores[j];
}

}  // namespace

namespace {

/* getopt's optopt after a refused option: whether it names one that exists
 * and takes a value (a missing value), rather than an unknown one. */
bool option_takes_value(int opt) {
  if (opt <= 0) return false;
  if (opt < 256) {
    // A character followed by ':' takes a value. The '::' entries match as well, but getopt never
    // reports a missing value for them.
    const char *at = strchr(short_options, opt);
    return at && at[1] == ':';
  }
  // Long-only values, 256 and above, are looked up in the table, and only required_argument
  // entries count.
  for (const struct option *o = long_options; o->name; o++)
    if (o->val == opt && o->has_arg == required_argument) return true;
  return false;
}

/* The option getopt just refused, as written: a short one from optopt (it
 * may sit inside a group such as -gX), a long one from its word without
 * any "=value". */
std::string option_in_error(int argc, char **argv) {
  // argv[optind - 1] is the last word getopt looked at, the one that held the refused option.
  const char *word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
  // A short option is rebuilt from optopt, which finds it even inside a group such as -gX. A word
  // starting with "--", or a zero optopt, is reported from the word itself.
  if (optopt > 0 && optopt < 256 && strncmp(word, "--", 2) != 0) return std::string("-") + static_cast<char>(optopt);
  std::string name = word;
  const size_t eq = name.find('=');
  // Any "=value" is cut off, so "--foo=bar" is reported as --foo.
  return eq == std::string::npos ? name : name.substr(0, eq);
}

}  // namespace

// The third pass. It runs after initialise_instances, because some cases (-r, -w, -k, -z) write
// into the instances. A bad value of -0 or -e, a refused trace file or any option getopt refuses
// stops configuration at once.
int option_pass_settings(int argc, char **argv) {
  reset_getopt();
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    long v;
    switch (c) {
    /* Passes 1, 2 and 4. */
    case 'V': case 'h': case 'c': case 'i': case 'v': case OPT_NUMA_AFFINITY: case OPT_TS_LSB_INTERF_ENCODING:
    // -A, -I and -o are left to option_pass_directories. -u and --dont-change-user, already read
    // in the instances pass, are read again below.
    case 'A': case 'I': case 'o':
      break;

    case 'g': settings.passive_wait = false; break;
    case 'q':
      v = number(optarg);
      // A negative value is also set to 1000.
      if (v > 1000 || v < 0) {
        v = 1000;
        TRACE(TRACE_LEVEL_WARNING, "-q too high: set to %u", static_cast<unsigned>(v));
      }
      settings.poll_duration = static_cast<uint32_t>(v);
      break;
    case 's': {
      /* Clamped to what fits the field; the range is checked at validation. */
      v = number(optarg);
      // "99999999999" is stored as INT32_MAX.
      settings.snaplen = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
      break;
    }
    case '0': {
      /* A level the slicer has no cut for would store whole packets unsaid. */
      char *end = nullptr;
      errno = 0;
      // The first character must be a digit and end must reach the NUL, so "-1", "+2", " 3", ""
      // and "2x" all fail. Level 1 passes this range check.
      v = optarg && *optarg >= '0' && *optarg <= '9' ? strtol(optarg, &end, 10) : -1;
      if (v < 0 || v > 4 || errno || !end || *end) {
        TRACE(TRACE_LEVEL_ERROR, "Invalid --packet-slicing (-0) level \"%s\": it takes 2 (up to the L2 header), 3 "
              "(L3) or 4 (L4); 0 keeps whole packets", optarg ? optarg : "");
        return EXIT_CONFIG_ERROR;
      }
      settings.packet_slicing = static_cast<uint8_t>(v);
      break;
    }
    case 'Y': settings.strip_header_bytes = static_cast<uint32_t>(number(optarg)); break;
    case 'y':
      v = number(optarg);
      // 0 or less becomes 1, one packet in one, which keeps every packet.
      settings.sample_rate = v <= 0 ? 1 : static_cast<uint32_t>(v);
      break;
    case '2':
      v = number(optarg);
      // Any value other than 0 or 2, text included, gives 1.
      settings.capture_direction = (v == 0 || v == 2) ? static_cast<uint32_t>(v) : 1;
      break;
    case '3': settings.not_promisc = true; break;
    case OPT_DUMP_FCS: settings.dump_fcs = true; break;
    case 'K': settings.kernel_cluster_id = static_cast<uint32_t>(number(optarg)); break;
    case OPT_DISABLE_RSS: settings.disable_rss = true; break;
    case OPT_DISABLE_CHUNK_MODE: settings.disable_chunk_mode = true; break;

    // The old filter is freed, and the new one is the text of a file the argument names or else
    // the argument itself.
    case 'f': free(settings.bpf_filter); settings.bpf_filter = read_bpf_file(optarg); break;
    case 'F': free(settings.fast_filter); settings.fast_filter = read_bpf_file(optarg); break;
    case OPT_L7_FILTER_CONF:
      replace_string(&settings.l7_filter_conf, optarg);
      // Chunk mode is forced off whatever the order relative to --disable-chunk-mode, since both
      // only set the flag.
      settings.disable_chunk_mode = true;
      break;

    case 'J':
      // Names are matched exactly and are case-sensitive; an unknown name keeps the mode set so
      // far.
      if (!strcmp(optarg, "ixia")) settings.hw_ts_mode = HW_TS_IXIA;
      else if (!strcmp(optarg, "arista")) settings.hw_ts_mode = HW_TS_ARISTA;
      else if (!strcmp(optarg, "metawatch")) settings.hw_ts_mode = HW_TS_METAWATCH;
      else TRACE(TRACE_LEVEL_WARNING, "Unknown timestamping mode specified: ignored");
      break;
    case 'S':
      settings.time_pulse = true;
      // Any number is stored; the help text states that the thread is bound only to a core of 0 or
      // more.
      settings.time_pulse_core = static_cast<int32_t>(number(optarg));
      break;
    case OPT_TIME_PULSE_PRECISION: settings.time_pulse_precision = static_cast<uint32_t>(number(optarg)); break;
    case 'd': settings.nanoseconds = true; break;
    case 'T': settings.timestamps = false; break;
    case OPT_DISCARD_BAD_TIMESTAMPS:
      v = number(optarg);
      settings.discard_bad_timestamps = v > 0 ? static_cast<uint32_t>(v) : 0;
      break;

    case 'C':
      v = number(optarg);
      // KB are turned into whole pages, rounding down: with 4096-byte pages, -C 64 gives 16 pages,
      // -C 6 gives 1, and -C 2 gives 0. page_size has already been checked to be at least 16, so
      // it is never zero here.
      settings.chunk_pages = v > 0 ? static_cast<uint32_t>(static_cast<uint64_t>(v) * 1024 / settings.page_size) : 0;
      break;
    case 'j': settings.journaling = true; break;
    case 'b': settings.buffer_len_option = megabytes(optarg); break;
    // The archive directory is followed to its target once if it is a symbolic link.
    case 'O': replace_string(&settings.archive_dir, named_directory(optarg).c_str()); break;
    case 'p': settings.max_file_len_option = megabytes(optarg); break;
    case 't':
      v = number(optarg);
      settings.pcap_max_duration = v > 0 ? static_cast<uint32_t>(v) : 0;
      break;
    case 'N':
      v = number(optarg);
      settings.pcap_max_num_pkts = v > 0 ? static_cast<uint32_t>(v) : 0;
      break;
    // Stored as text, since it can be MB or a percentage; it is read elsewhere.
    case '6': replace_string(&settings.disk_limit, optarg); break;
    case OPT_DYNAMIC_DISK_LIMIT_CHECK: settings.dynamic_disk_limit_check = true; break;
    case 'm': settings.max_num_files = static_cast<int32_t>(number(optarg)); break;
    case 'n':
      settings.max_nested_dirs = static_cast<int32_t>(number(optarg));
      // This flag feeds disk_limit_mode in recorder_configure.
      settings.nested_dirs_given = true;
      break;
    case 'x': replace_string(&settings.file_prefix, optarg); break;
    case '4': settings.no_overwriting = true; break;
    case '5': settings.no_tmp_file = true; break;
    case OPT_SEQNUM_FILE_PREFIX: settings.seqnum_file_prefix = true; break;
    case 'U': settings.hugepages = true; break;
    case 'r':
      // Direct I/O is cleared on every storage slot of every instance made so far, whatever its
      // storage_count.
      for (uint32_t i = 0; i < num_instances.load(); i++)
        for (auto &slot : instances[i]->storages) slot.direct_io.store(0, std::memory_order_relaxed);
      break;
    case 'L':
      settings.stop_on_limit_given = true;
      // -L alone, or with any value other than 2, gives 1; "-L2" or "--stop-on-limit=2" gives 2.
      settings.stop_on_limit = (optarg && number(optarg) == 2) ? 2 : 1;
      break;
    case 'H': settings.remove_ahead.store(true, std::memory_order_relaxed); break;
    case 'M': settings.pcap_compression = true; break;
    case OPT_FILE_MODE: octal_mode(optarg, &settings.file_mode); break;
    case OPT_DIR_MODE: octal_mode(optarg, &settings.dir_mode); break;
    case 'D': TRACE(TRACE_LEVEL_WARNING, "-D option is obsolete: will be removed from future versions"); break;

    case 'E':
      settings.extended_index = static_cast<uint32_t>(number(optarg));
      // Bit 2 of the mask also turns flow processing on: -E 3 does so, -E 1 does not.
      if (settings.extended_index & 2) settings.flow_processing = true;
      break;
    case 'G':
      settings.index_tunnel_given = true;
      settings.index_tunnel_content = static_cast<int32_t>(number(optarg));
      break;
    // getopt takes and checks the value, but nothing is stored.
    case '1': break;
    case 'Z': settings.index_mode = INDEX_BY_INDEXERS; break;
    case OPT_EXEC_CMD: set_exec_cmd(optarg); break;
    case OPT_NOTIFY_SOCKET: replace_string(&settings.notify_socket, optarg); break;
    case OPT_NOTIFY_JOURNAL: replace_string(&settings.notify_journal, optarg); break;

    case 'w': set_writer_cores(optarg); break;
    case 'k':
      // -k also moves indexing onto the indexer threads; -z only sets cores.
      settings.index_mode = INDEX_BY_INDEXERS;
      set_indexer_cores(optarg);
      break;
    case 'z': set_indexer_cores(optarg); break;
    case OPT_OTHER_CPU_AFFINITY: settings.other_core = static_cast<int32_t>(number(optarg)); break;
    case OPT_READER_PRIORITY: settings.reader_priority = priority(optarg); break;
    case OPT_WRITER_PRIORITY: settings.writer_priority = priority(optarg); break;
    case OPT_INDEXER_PRIORITY: settings.indexer_priority = priority(optarg); break;

    case OPT_UBURST_DETECTION: settings.uburst_detection = true; break;
    case OPT_UBURST_LOG: replace_string(&settings.uburst_log, optarg); break;
    // Microseconds become nanoseconds: 10000 gives 10,000,000.
    case OPT_UBURST_WIN_SIZE: settings.uburst_window_ns = static_cast<uint64_t>(number(optarg)) * 1000; break;
    case OPT_UBURST_LINK_SPEED: settings.uburst_link_speed = static_cast<uint64_t>(number(optarg)); break;
    case OPT_UBURST_THRESHOLD: settings.uburst_threshold = static_cast<uint64_t>(number(optarg)); break;

    case OPT_ZMQ:
      replace_string(&settings.zmq_endpoint, optarg);
      // Any --zmq also turns flow processing on.
      settings.flow_processing = true;
      break;
    // Only the first letter counts: "json" gives JSON and every other word, tlv included, does
    // not.
    case OPT_ZMQ_FORMAT: settings.zmq_json = optarg[0] == 'j'; break;
    case OPT_ZMQ_ENCRYPTION_KEY: replace_string(&settings.zmq_key, optarg); break;
    case OPT_PROBE_IP: replace_string(&settings.probe_ip, optarg); break;
    case OPT_LIFETIME_TIMEOUT: settings.lifetime_timeout = static_cast<uint32_t>(number(optarg)); break;
    case OPT_IDLE_TIMEOUT: settings.idle_timeout = static_cast<uint32_t>(number(optarg)); break;
    case OPT_ZMQ_EXPORT_FLOWS: case OPT_ZMQ_DISABLE_COMPRESSION: case OPT_ZMQ_PROBE_MODE: break;

    case OPT_DAEMON: settings.daemon = true; break;
    case 'e':
      v = number(optarg);
      // The range check here is what keeps the text table of set_simulation_mode in bounds.
      if (v < 1 || v > 4) {
        TRACE(TRACE_LEVEL_ERROR, "Unexpected simulation mode %d", static_cast<int>(v));
        return EXIT_CONFIG_ERROR;
      }
      set_simulation_mode(v);
      break;
    case OPT_HOLE_DETECTION:
      settings.hole_detection = true;
      v = number(optarg);
      // Milliseconds become nanoseconds: 1000 gives 1,000,000,000. A value of 0 or less gives 0,
      // yet detection stays on.
      settings.hole_threshold_ns = v > 0 ? static_cast<uint64_t>(v) * 1000000ULL : 0;
      break;
    case 'u': replace_string(&settings.user, optarg); break;
    case OPT_DONT_CHANGE_USER: settings.dont_change_user = true; break;
    case 'P': replace_string(&settings.pid_file, optarg); break;
    case OPT_DEBUG:
      settings.debug = true;
      TRACE(TRACE_LEVEL_INFO, "Debug mode enabled");
      break;
    case OPT_PROFILING: settings.profiling = true; break;
    case 'l':
      settings.syslog = true;
      // openlog runs again for each -l given.
      openlog(STOVIK_PROGRAM_NAME, LOG_PID, LOG_DAEMON);
      trace_log_set_syslog(1);
      break;
    case OPT_TRACE_LOG: {
      // trace_file is set before the check, and a refused file ends configuration with its error
      // code.
      replace_string(&settings.trace_file, optarg);
      int rc = open_trace_file(optarg);
      if (rc) return rc;
      break;
    }
    case 'Q': replace_string(&settings.event_log, optarg); break;

    default: {
      // getopt returns '?' here both for an unknown option and for a required value that is
      // missing; option_takes_value tells the two apart for the message.
      const std::string name = option_in_error(argc, argv);
      TRACE(TRACE_LEVEL_ERROR, "Unknown option or missing value: %s: %s (see %s -h for the usage)", name.c_str(),
            option_takes_value(optopt) ? "it needs a value" : "no such option", STOVIK_PROGRAM_NAME);
      return EXIT_CONFIG_ERROR;
    }
    }
  }
  return 0;
}

namespace {

/* given gets the name as given where it was a symbolic link, else "". */
bool copy_directory(char *dest, const char *named, std::string &given) {
  // dest receives the resolved name, and given receives an absolute form of the name as written,
  // but only when it was a link.
  const std::string resolved = named_directory(named);
  const char *dir = resolved.c_str();
  size_t len = strlen(dir);
  // A name exactly RECORDER_PATH_LEN long is refused as well, since its NUL would not fit.
  if (len >= RECORDER_PATH_LEN) {
    TRACE(TRACE_LEVEL_ERROR, "Directory path too long (%zu characters, at most %u): %s", len, RECORDER_PATH_LEN - 1, dir);
    return false;
  }
  memcpy(dest, dir, len + 1);
  std::string as_given(named);
  while (as_given.size() > 1 && as_given.back() == '/') as_given.pop_back();
  char cwd[PATH_MAX];
  // An unchanged name, whether it was no link or could not be resolved, leaves given empty. A
  // relative link name is made absolute from the current directory: "data/" in /home/u gives
  // "/home/u/data", and given is empty if getcwd fails.
  if (as_given == resolved) as_given.clear();
  else if (as_given[0] != '/') as_given = getcwd(cwd, sizeof(cwd)) ? std::string(cwd) + "/" + as_given : "";
  given = as_given;
  return true;
}

}  // namespace

// The last pass deals the directories out to the instances in turn. It relies on the instances
// already made; index and timeline directories each keep their own count.
int option_pass_directories(int argc, char **argv) {
  reset_getopt();
  uint32_t n = num_instances.load();
  uint32_t dumps = 0, index_dirs = 0, timelines = 0;
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (c) {
    case 'o': {
      // Dump directories go round the instances: with two instances, "-o a -o b -o c" gives a and
      // c to instance 0, as its first and second storages, and b to instance 1.
      capture_instance *inst = instances[dumps++ % n];
      // A directory beyond MAX_STORAGES is dropped but still counted in dumps.
      if (inst->storage_count >= MAX_STORAGES) break;
      storage_slot &slot = inst->storages[inst->storage_count];
      if (!copy_directory(slot.dump_dir, optarg, slot.dump_given)) return EXIT_CONFIG_ERROR;
      // The index directory defaults to the dump directory unless an earlier -I already filled
      // that slot; -I and -o fill the same slots, counted separately.
      if (!slot.index_dir[0]) {
        memcpy(slot.index_dir, slot.dump_dir, sizeof(slot.index_dir));
        slot.index_given = slot.dump_given;
      }
      inst->storage_count++;
      break;
    }
    case 'I': {
      settings.indexing = true;
      // A bare -I or --index only turns indexing on and takes no slot.
      if (!optarg) break;
      capture_instance *inst = instances[index_dirs++ % n];
      if (inst->index_dir_count >= MAX_STORAGES) break;
      storage_slot &slot = inst->storages[inst->index_dir_count];
      if (!copy_directory(slot.index_dir, optarg, slot.index_given)) return EXIT_CONFIG_ERROR;
      inst->index_dir_count++;
      break;
    }
    case 'A':
      // Timelines go to instances in order, one each, with no wrap-around; extra ones are warned
      // about and still counted.
      if (timelines >= n) {
        TRACE(TRACE_LEVEL_WARNING, "Too many timelines configured, ignoring %s", optarg);
        timelines++;
        break;
      }
      free(instances[timelines]->timeline_dir);
      instances[timelines]->timeline_dir = strdup(named_directory(optarg).c_str());
      timelines++;
      break;
    default:
      break;
    }
  }
  // Both totals include the directories that were dropped.
  settings.dump_dir_total = dumps;
  settings.timeline_total = timelines;
  return 0;
}

/* ---- Usage text ------------------------------------------------------------------- */

void print_version(FILE *out) {
  fprintf(out, "%s v.%s (r%s)\n", STOVIK_PROGRAM_NAME, STOVIK_VERSION, STOVIK_REVISION);
}

namespace {

// The names and the <arg> are padded to 46 columns, and each further line of text starts under the
// first. A longer left part is printed unpadded, with the text right after it.
void entry(FILE *out, const char *names, const char *arg, const std::string &text) {
  std::string left = names;
  if (arg && *arg) left += std::string(" <") + arg + ">";
  if (left.size() < 46) left.append(46 - left.size(), ' ');
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string part = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    fprintf(out, "%s| %s\n", first ? left.c_str() : std::string(46, ' ').c_str(), part.c_str());
    first = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// The format attribute lets the compiler check the arguments against the format.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
  // Output longer than 511 characters is cut off.
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// Defaults are read from the current settings, so they show whatever values settings holds when
// help is printed.
void print_help_text(FILE *out) {
  fprintf(out, "Welcome to %s v.%s (r%s) [%s]\n\n", STOVIK_PROGRAM_NAME, STOVIK_VERSION, STOVIK_REVISION,
          cpu_generation_name());
  fprintf(out, "Usage: %s [-i <device>] -o <directory> [options]\n", STOVIK_PROGRAM_NAME);
  fprintf(out, "Without -i the device \"any\" is recorded: every interface.\n\n");

  fprintf(out, "\nCAPTURE SETTINGS\n");
  entry(out, "[--interface|-i]", "device", "Capture device; repeat for more instances (at most 16).\n"
                                          "eth[0-3] expands to eth0..eth3. Default: any (every interface)");
  entry(out, "[--reader-cpu-affinity|-c]", "core", "Core of the reader thread of the n-th instance");
  entry(out, "[--active-wait|-g]", "", "Poll actively instead of waiting for packets");
  entry(out, "[--poll-duration|-q]", "ms", fmt("Poll duration in ms (default %u, at most 1000)", settings.poll_duration));
  entry(out, "[--snaplen|-s]", "bytes", fmt("Capture length (default %d, at most %d)", settings.snaplen, MAX_SNAPLEN));
  entry(out, "[--packet-slicing|-0]", "level", "Keep packets up to their L2 (2), L3 (3) or L4 (4) header");
  entry(out, "[--strip-header-bytes|-Y]", "bytes", "Bytes cut from the front of every packet");
  entry(out, "[--sample-rate|-y]", "n", "Keep one packet in n (default 1)");
  entry(out, "[--capture-direction|-2]", "0|1|2", "0 both directions, 1 receive only (default), 2 transmit only");
  entry(out, "[--not-promisc|-3]", "", "Do not set the interfaces in promiscuous mode");
  entry(out, "[--dump-fcs]", "", "Keep the frame check sequence");
  entry(out, "[--kernel-cluster-id|-K]", "id", "Kernel ring cluster id (default 0, none)");
  entry(out, "[--disable-rss]", "", "Send all traffic to queue 0");
  entry(out, "[--disable-chunk-mode]", "", "Never receive whole memory chunks");
  entry(out, "[--ts-lsb-interf-encoding]", "", "Encode the ingress interface in the low bits of the timestamp;\n"
                                              "later -i may aggregate comma lists of devices");

  fprintf(out, "\nFILTERING\n");
  entry(out, "[--filter|-f]", "filter|file", "BPF capture filter, or a file holding it");
  entry(out, "[--fast-filter|-F]", "filter|file", "Fast BPF-like filter, or a file holding it");
  entry(out, "[--l7-filter-conf]", "file", "L7 filtering configuration of the flow table\n(disables chunk mode)");

  fprintf(out, "\nTIMESTAMPING\n");
  entry(out, "[--hw-timestamp|-J]", "ixia|arista|metawatch", "Hardware timestamp trailer mode");
  entry(out, "[--time-pulse|-S]", "core", "Start the time-pulse thread, bound to core when >= 0");
  entry(out, "[--time-pulse-precision]", "usec", "100 or more: the time-pulse thread sleeps 1 usec between readings");
  entry(out, "[--nanoseconds|-d]", "", "Nanosecond pcap files");
  entry(out, "[--no-timestamp|-T]", "", "Do not timestamp packets");
  entry(out, "[--discard-bad-timestamps]", "sec", "Drop packets more than sec away from the host clock (default 0, keep all)");

  fprintf(out, "\nDUMP SETTINGS\n");
  // The default is shown in KB as chunk_pages * page_size / 1024.
  entry(out, "[--chunk-len|-C]", "KB", fmt("Write chunk length, a multiple of the page size (%u bytes)\n(default %u KB)",
                                          settings.page_size, settings.chunk_pages * settings.page_size / 1024));
  entry(out, "[--journaling|-j]", "", "Per-directory journal of the files created");
  entry(out, "[--buffer-len|-b]", "MB", "Buffer memory per instance (at least two files)");
  entry(out, "[--dump-directory|-o]", "directory", "Storage directory; repeat for more storages");
  entry(out, "[--archive-directory|-O]", "directory", "Move completed files into this directory");
  entry(out, "[--max-file-len|-p]", "MB", "File length limit (default 1024 MB, 4 MB to 100 GB)");
  entry(out, "[--max-file-duration|-t]", "sec", "File duration limit (default 0, none)");
  entry(out, "[--max-file-packets|-N]", "n", "Packets per file limit (default 0, none)");
  entry(out, "[--disk-limit|-6]", "MB|percent%", "Disk limit per storage (default 80% of what can be used)");
  entry(out, "[--dynamic-disk-limit-check]", "", "Measure the volume's use while running");
  entry(out, "[--max-num-files|-m]", "n", fmt("Files per directory (default %d; less than 1: unlimited)", settings.max_num_files));
  entry(out, "[--max-nested-dirs|-n]", "n", fmt("Sub-directories of the numbered layout (default %d)", settings.max_nested_dirs));
  entry(out, "[--file-prefix|-x]", "text", "File name prefix of the numbered layout (default \"\")");
  entry(out, "[--no-overwriting|-4]", "", "Never delete old files to make room");
  entry(out, "[--no-tmp-file|-5]", "", "Write files under their final names");
  entry(out, "[--seqnum-file-prefix]", "", "File names <seqnum>-<sec>.<usec>.pcap (with a disk limit)");
  entry(out, "[--hugepages|-U]", "", "Capture buffers on hugepages");
  entry(out, "[--disable-direct-io|-r]", "", "Never use direct I/O");
  entry(out, "[--stop-on-limit|-L]", "2", "Stop capturing at a limit (-L2: at the disk limit)");
  entry(out, "[--remove-ahead|-H]", "", "Delete old files ahead of the writers");
  entry(out, "[--pcap-compression|-M]", "", "Write compressed pkz files");
  entry(out, "[--file-mode]", "octal", "Permissions of created files (default 0640)");
  entry(out, "[--dir-mode]", "octal", "Permissions of created directories (default 0750)");
  entry(out, "[--no-index-compression|-D]", "", "Obsolete");

  fprintf(out, "\nINDEX SETTINGS\n");
  entry(out, "[--index|-I]", "directory", "Index the files; -I<dir> or --index=<dir> names an index directory");
  entry(out, "[--timeline-dir|-A]", "directory", "Timeline directory of the next instance");
  entry(out, "[--extended-index|-E]", "mask", "1: packet timestamps, 2: L7 protocol, 4: device and port id");
  entry(out, "[--index-tunnel-content|-G]", "mode", "1: index inner and outer headers; other: inner header only");
  entry(out, "[--index-version|-1]", "n", "Accepted, no effect");
  entry(out, "[--index-on-compressor-threads|-Z]", "", "Index on the compressor threads");
  entry(out, "[--exec-cmd]", "command", "Command run for every completed file");
  entry(out, "[--notify-socket]", "path", "Unix socket receiving file notifications");
  entry(out, "[--notify-journal]", "path", "Journal file of file notifications");

  fprintf(out, "\nCPU AFFINITY\n");
  entry(out, "[--writer-cpu-affinity|-w]", "cores", "Comma list of writer cores of the n-th instance");
  entry(out, "[--indexer-cpu-affinity|-k]", "cores", "Comma list of indexer cores of the next instance");
  entry(out, "[--compressor-cpu-affinity|-z]", "cores", "Comma list of compressor cores of the next instance");
  entry(out, "[--other-cpu-affinity]", "core", "Core of the notifier and main threads");
  entry(out, "[--numa-affinity]", "node", "NUMA node for memory (default: node of the first reader core)");

  fprintf(out, "\nTHREADS PRIORITY\n");
  entry(out, "[--reader-priority]", "-20..19", "Reader threads priority (default -15)");
  entry(out, "[--writer-priority]", "-20..19", "Writer threads priority (default 0)");
  entry(out, "[--indexer-priority]", "-20..19", "Indexer threads priority (default 0)");

  fprintf(out, "\nMICRO-BURST DETECTION\n");
  entry(out, "[--uburst-detection]", "", "One micro-burst detector per instance");
  entry(out, "[--uburst-log]", "path", "Burst log (default standard output)");
  entry(out, "[--uburst-win-size]", "usec", "Window (default 10000 usec)");
  entry(out, "[--uburst-link-speed]", "Mbit/s", "Link speed (default 10000)");
  entry(out, "[--uburst-threshold]", "percent", "Threshold (default 90)");

  fprintf(out, "\nFLOWS EXPORT\n");
  entry(out, "[--zmq]", "endpoint", "Export flows to the endpoint");
  entry(out, "[--zmq-format]", "json|tlv", "Export format (default tlv)");
  entry(out, "[--zmq-encryption-key]", "key", "Collector's public key (needed with --zmq)");
  entry(out, "[--probe-ip]", "address", "Probe address in exported records");
  entry(out, "[--lifetime-timeout]", "sec", "Longest flow life (default 120 sec)");
  entry(out, "[--idle-timeout]", "sec", "Flow idle time (default 10 sec)");
  entry(out, "[--zmq-export-flows]", "", "Accepted, no effect");
  entry(out, "[--zmq-disable-compression]", "", "Accepted, no effect");
  entry(out, "[--zmq-probe-mode]", "", "Accepted, no effect");

  fprintf(out, "\nOTHER\n");
  entry(out, "[--daemon]", "", "Run as a daemon");
  entry(out, "[--simulation-mode|-e]", "1..4", "1 simulate capture, 2 simulate storage,\n"
                                               "3 simulate storage with a real index, 4 simulate both");
  entry(out, "[--hole-detection]", "ms", "Report gaps in the traffic (default 1000 ms)");
  entry(out, "[--unprivileged-user|-u]", "user", "User to run as (default stovik, else nobody; root: no change)");
  entry(out, "[--dont-change-user]", "", "Keep the user the recorder was started as");
  entry(out, "[--pid|-P]", "path", "PID file");
  entry(out, "[--version|-V]", "", "Print the version and exit");
  entry(out, "[--help|-h]", "", "Print this help and exit");
  entry(out, "[--verbose|-v]", "", "Verbose messages");
  entry(out, "[--debug]", "", "Debug mode");
  entry(out, "[--profiling]", "", "Per-stage processing times");
  entry(out, "[--syslog|-l]", "", "Also log to syslog");
  entry(out, "[--trace-log]", "file", "Trace file");
  entry(out, "[--event-log|-Q]", "file", "Event log");

  fprintf(out, "\nExample:\n");
  fprintf(out, "# ./%s -o /tmp -p 10\n", STOVIK_PROGRAM_NAME);
}

// Prints the help and exits the process with status 0.
void print_help() {
  print_help_text(stdout);
  exit(0);
}

/* ---- The whole front end ----------------------------------------------------------- */

int join_command_line(int argc, char **argv, config_args *out) {
  // Copies the command line into an argv the caller owns, so both sources end up in one form. A
  // bare -I, -L, --index or --stop-on-limit followed by a word not starting with '-' is joined
  // with it: "-I /idx" becomes "-I/idx" and "--index /idx" becomes "--index=/idx", while "-I -o"
  // is left as two words.
  out->argc = 0;
  out->argv = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
  if (!out->argv) return EXIT_CONFIG_ERROR;
  for (int i = 0; i < argc; i++) {
    // i > 0 skips the program name, and the last word has no next word to join.
    bool join = i > 0 && i + 1 < argc && option_has_optional_arg(argv[i]) && argv[i + 1][0] != '-';
    out->argv[out->argc++] = join ? join_option_value(argv[i], argv[i + 1]) : strdup(argv[i]);
    if (join) i++;
  }
  return 0;
}

int recorder_configure(int argc, char **argv) {
  // Static, so the argument words stay allocated after the call returns; each call frees the words
  // of the call before.
  static config_args arguments;
  free_config_args(&arguments);
  /* The value of -I or -L written apart from it is taken as its value, on
   * the command line as in a configuration file. */
  int rc = argc == 2 && argv[1][0] != '-' ? read_config_file(argv[0], argv[1], &arguments)
                                          : join_command_line(argc, argv, &arguments);
  if (rc) return rc;
  argc = arguments.argc;
  argv = arguments.argv;
  // page_size divides the -C value in option_pass_settings.
  if (settings.page_size < 16) {
    printf("Internal error\n");
    return EXIT_CONFIG_ERROR;
  }
  // The passes run in a fixed order: early (-V, -h and stray words), instances, run uid,
  // initialise_instances, settings, directories.
  if ((rc = option_pass_early(argc, argv)) != 0) return rc < 0 ? 0 : rc;
  // Its status is not checked; the code shown only ever returns 0 from it.
  option_pass_instances(argc, argv);
  /* -u is known: the files of the user the recorder will become are its own
   * from the first file it opens as root. */
  pkz_set_run_uid(run_uid_after_drop());
  // The instances must exist before the settings pass, which writes into their storage slots and
  // indexers.
  initialise_instances();
  if ((rc = option_pass_settings(argc, argv))) return rc;
  if ((rc = option_pass_directories(argc, argv))) return rc;
  // disk_limit_mode is false only when -n was given without -6: "-n 10" alone turns it off, and
  // any -6 keeps it on.
  settings.disk_limit_mode = !(settings.nested_dirs_given && !settings.disk_limit);
  if (settings.verbose) orbix_hx_set_verbose();

  if ((rc = validate_settings())) return rc;
  report_settings();
  if ((rc = prepare_filters())) return rc;
  settle_index_mode();
  // -1 marks a complete configuration, unlike the 0 returned after -V or -h and the error codes.
  return -1;
}
