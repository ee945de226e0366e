// Output of pkzextract: the write buffer, output files and rotation, the log
// function and the JSON summary.
#include "extract_output.h"
#include "pkz.h"
#include "pkz_util.h"
#include "toolcommon.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <condition_variable>
#include <mutex>
#include <thread>

extract_output g_out;

namespace {

// Two buffers of this size: one is filled while the other is written.
constexpr size_t kBufferSize = 4 << 20;
constexpr uint32_t kRecordHeader = 16;
// Extracted traffic is for the owner and its group, as the recorder keeps it.
constexpr mode_t kOutputMode = 0640;

const uint8_t kForgedHeader[24] = {
    0xd4, 0xc3, 0xb2, 0xa1,  // magic 0xa1b2c3d4, little-endian
    0x02, 0x00, 0x04, 0x00,  // version 2.4
    0x00, 0x00, 0x00, 0x00,  // time zone
    0x00, 0x00, 0x00, 0x00,  // significant figures
    0xee, 0x05, 0x00, 0x00,  // snapshot length 1518
    0x01, 0x00, 0x00, 0x00,  // link type 1 (Ethernet)
};

void note_written(uint64_t n) {
  g_out.written += n;
  while (g_out.pending_count > 0 && g_out.pending_ends[g_out.pending_head] <= g_out.written) {
    g_out.last_record_end = g_out.pending_ends[g_out.pending_head];
    g_out.pending_head = (g_out.pending_head + 1) % g_out.pending_cap;
    g_out.pending_count--;
    g_out.durable_packets++;
  }
}

void note_packet_end(uint64_t end) {
  if (end <= g_out.written) {
    g_out.last_record_end = end;
    g_out.durable_packets++;
    return;
  }
  // At most one buffer of unwritten bytes is pending, and a record takes at
  // least 16 bytes, so the ring sized at allocation never overflows.
  const size_t slot = (g_out.pending_head + g_out.pending_count) % g_out.pending_cap;
  g_out.pending_ends[slot] = end;
  g_out.pending_count++;
}

void clear_direct_io(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_DIRECT)) fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

// Writes n bytes, continuing short writes; touches no shared state, so the
// writer thread runs it too. 0, or the errno of the failure; *done gets the
// bytes written either way.
int write_block(int fd, const uint8_t *p, size_t n, size_t *done) {
  *done = 0;
  while (*done < n) {
    const ssize_t w = write(fd, p + *done, n - *done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EINVAL) {
      // Direct I/O refuses what is no longer block aligned after a short
      // write; the rest goes through the page cache.
      const int flags = fcntl(fd, F_GETFL);
      if (flags >= 0 && (flags & O_DIRECT)) {
        fcntl(fd, F_SETFL, flags & ~O_DIRECT);
        continue;
      }
    }
    if (w <= 0) return w == 0 ? EIO : errno;
    *done += size_t(w);
    if (*done < n) clear_direct_io(fd);
  }
  return 0;
}

// What a finished write means for the counters and the run. A stream keeps
// what reached it: the message says when that ends inside a record.
int account_write(size_t done, int err) {
  note_written(uint64_t(done));
  if (err == 0) return 0;
  const uint64_t header_end = g_out.current_start + 24;
  const uint64_t whole_end = std::max(g_out.last_record_end, header_end);
  const bool stream = g_out.stdout_mode || g_out.current_stream;
  if (stream && g_out.written > g_out.current_start && g_out.written < header_end)
    PKZX_LOG(0, "Write error [%s]: the output ends inside its pcap header, no packet reached it",
             std::strerror(err));
  else if (stream && g_out.written > whole_end)
    PKZX_LOG(0, "Write error [%s]: the last record was cut, %ju whole packets reached the output before it",
             std::strerror(err), uintmax_t(g_out.durable_packets - g_out.current_packets));
  else
    PKZX_LOG(0, "Write error [%s]", std::strerror(err));
  g_out.write_failed = true;
  return -1;
}

int write_all(int fd, const uint8_t *p, size_t n) {
  size_t done;
  const int err = write_block(fd, p, n, &done);
  return account_write(done, err);
}

// One full buffer is written by this thread while the other is filled; the
// writes stay in order, one at a time. Kept off g_out so that the state of
// the output can be reset while the thread lives, and never destroyed at
// exit, when the thread may still wait for work.
struct background_writer {
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  int fd = -1;
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  bool submitted = false;  // a write handed over and not yet finished
  bool in_flight = false;  // handed over and not yet accounted (filler's side)
  bool stop = false;
  size_t done = 0;
  int err = 0;

  void run() {
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
      changed.wait(l, [this] { return submitted || stop; });
      if (!submitted) return;
      const int f = fd;
      const uint8_t *p = bytes;
      const size_t n = length;
      l.unlock();
      size_t d;
      const int e = write_block(f, p, n, &d);
      l.lock();
      done = d;
      err = e;
      submitted = false;
      changed.notify_all();
    }
  }

  // Waits for the write in flight and accounts it: 0, or -1 when it failed.
  int finish() {
    if (!in_flight) return 0;
    std::unique_lock<std::mutex> l(lock);
    changed.wait(l, [this] { return !submitted; });
    in_flight = false;
    const size_t d = done;
    const int e = err;
    l.unlock();
    return account_write(d, e);
  }

  int submit(int f, const uint8_t *p, size_t n) {
    if (finish() != 0) return -1;
    if (!thread.joinable()) thread = std::thread([this] { run(); });
    std::lock_guard<std::mutex> g(lock);
    fd = f;
    bytes = p;
    length = n;
    submitted = true;
    in_flight = true;
    changed.notify_all();
    return 0;
  }

  void join() {
    finish();
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> g(lock);
      stop = true;
      changed.notify_all();
    }
    thread.join();
    stop = false;
  }
};

background_writer *g_writer = nullptr;
uint8_t *g_buffers[2] = {};

// Direct I/O where the file system allows it; the file is written either way.
void try_direct_io(int fd, const char *name) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) return;
  PKZX_LOG(1, "Unable to create file %s [%s], trying disabling O-Direct", name, std::strerror(errno));
}

[[noreturn]] void refuse_output(const char *what, const char *name, int err) {
  PKZX_LOG(0, "Unable to create %s %s [%s]%s", what, name, tool_output_refusal(name, err),
           err == EACCES ? g_out.access_hint.c_str() : "");
  exit_output_failure();
}

tool_file_set g_inputs;

// Files at the output names checked so far, as they were then: a file the
// walk reads later is held against them.
struct output_target {
  pkz_file_key key;
  std::string shown;
};
std::vector<output_target> g_targets;

// An output that is a file the run reads would replace it (or, when nothing
// matched, be removed as an earlier run's output).
void refuse_if_input(const char *path, const char *shown) {
  pkz_file_key key;
  if (timeline_file_key(AT_FDCWD, path, &key) == 0) g_targets.push_back({key, shown});
  if (!tool_file_set_has(&g_inputs, path, -1)) return;
  PKZX_LOG(0, "Unable to create file %s [it is a file this run reads]", shown);
  exit_output_failure();
}

// A single output file: a new name or a regular file is written beside it
// and renamed over it when complete, so that a failed run leaves it alone; a
// device or FIFO is written into. Links, files with other hard links,
// sockets and block devices are refused. Returns the descriptor; name
// becomes the file named (output.pcap inside a directory).
int open_single_output(char *name, size_t size) {
  refuse_if_input(name, name);
  int fd = tool_temp_create(name, kOutputMode, g_out.temp_name, sizeof g_out.temp_name);
  if (fd < 0 && errno == EISDIR) {
    const std::string dir = name;
    const int n = std::snprintf(name, size, "%s/output.pcap", dir.c_str());
    if (n < 0 || size_t(n) >= size) refuse_output("file", dir.c_str(), ENAMETOOLONG);
    refuse_if_input(name, name);
    fd = tool_temp_create(name, kOutputMode, g_out.temp_name, sizeof g_out.temp_name);
  }
  if (fd < 0) refuse_output("file", name, errno);
  return fd;
}

// The -P/-N path as named, without trailing '/', for messages.
std::string named_dir() {
  std::string dir = g_out.path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

[[noreturn]] void refuse_dir(const char *why, int err) {
  PKZX_LOG(0, "Unable to create directory %s. [%s%s%s]%s", g_out.path, std::strerror(err), why ? ": " : "",
           why ? why : "", !why && err == EACCES ? g_out.access_hint.c_str() : "");
  exit_output_failure();
}

// The directory of rotated files: made when missing. A symbolic link named
// on the command line is followed, once: every file is then made in what it
// resolved to.
void prepare_output_dir() {
  if (!g_out.out_dir.empty()) return;
  const std::string dir = named_dir();
  // The rule for links holds on the way to the directory as to a file.
  if (const int kind = tool_sticky_protected((dir + "/.").c_str()); kind == 2)
    refuse_dir(pkz_sticky_reason(kind), EPERM);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) refuse_dir(nullptr, errno);
    if (lstat(dir.c_str(), &st) == 0) refuse_dir("it is a symbolic link to a missing directory", ENOENT);
    if (mkdir(dir.c_str(), 0777) == 0) g_out.created_dir = dir;
    else if (errno != EEXIST) refuse_dir(nullptr, errno);
    if (stat(dir.c_str(), &st) != 0) refuse_dir(nullptr, errno);
  }
  if (!S_ISDIR(st.st_mode)) refuse_dir("not a directory", EEXIST);
  char resolved[PATH_MAX];
  if (!realpath(dir.c_str(), resolved)) refuse_dir(nullptr, errno);
  g_out.out_fd = pkz_beneath_root(resolved);
  if (g_out.out_fd < 0) refuse_dir(nullptr, errno);
  g_out.out_dir = resolved;
}

// Appends the decimal digits of n; only plain stores, for the signal handler.
size_t put_number(char *out, size_t at, size_t size, uint32_t n) {
  char digits[10];
  size_t k = 0;
  do {
    digits[k++] = char('0' + n % 10);
    n /= 10;
  } while (n);
  while (k > 0 && at + 1 < size) out[at++] = digits[--k];
  out[at] = '\0';
  return at;
}

// "<prefix><n>.pcap", a rotated file's name in the staging directory and in
// the output directory, into out; false when it does not fit.
bool staged_name(char *out, size_t size, uint32_t n) {
  size_t at = 0;
  for (const char *p = g_out.stage_prefix; *p && at + 1 < size; p++) out[at++] = *p;
  at = put_number(out, at, size, n);
  for (const char *p = ".pcap"; *p && at + 1 < size; p++) out[at++] = *p;
  out[at] = '\0';
  return at + 1 < size;
}

// Rotated file n (from 1) of the output directory: name gets its name for
// messages. A name that holds a device or FIFO is written into; any other
// is written into the run's staging directory and moved to its name at the
// end. Refusals end the process.
int open_rotated_file(char *name, size_t size, uint32_t n) {
  prepare_output_dir();
  const std::string shown = named_dir();
  char final_name[PATH_MAX];
  const int a = std::snprintf(name, size, "%s/%s%u.pcap", shown.c_str(), g_out.prefix.c_str(), n);
  const int b = std::snprintf(final_name, sizeof final_name, "%s/%s%u.pcap", g_out.out_dir.c_str(),
                              g_out.prefix.c_str(), n);
  if (a < 0 || size_t(a) >= size || b < 0 || size_t(b) >= sizeof final_name)
    refuse_output("file", g_out.path, ENAMETOOLONG);
  refuse_if_input(final_name, name);
  const int kind = pkz_output_kind(final_name);
  if (kind < 0) refuse_output("file", name, errno);
  if (kind == PKZ_OUTPUT_DIRECT) {
    const int fd = pkz_open_output(final_name, O_WRONLY, 0, nullptr);
    if (fd < 0) refuse_output("file", name, errno);
    g_out.rotated.push_back({g_out.written, g_out.durable_packets, false});
    return fd;
  }
  // The move at the end would fail.
  if (tool_sticky_protected(final_name)) refuse_output("file", name, EPERM);
  if (g_out.stage_fd < 0) {
    // Made new in the output directory under a name nothing holds, then
    // held: a link put at its name afterwards is never gone through.
    const int m = std::snprintf(g_out.stage_prefix, sizeof g_out.stage_prefix, "%s", g_out.prefix.c_str());
    if (m < 0 || size_t(m) + 16 >= sizeof g_out.stage_prefix) {
      g_out.stage_prefix[0] = '\0';
      refuse_output("file", name, ENAMETOOLONG);
    }
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    int e = EEXIST;
    for (int attempt = 0; attempt < 100 && e == EEXIST; attempt++) {
      unsigned char random[6] = {};
      if (getrandom(random, sizeof random, 0) != sizeof random) refuse_output("file", name, errno);
      std::snprintf(g_out.stage_name, sizeof g_out.stage_name, ".pkzextract.");
      for (unsigned char r : random) {
        const size_t at = std::strlen(g_out.stage_name);
        g_out.stage_name[at] = kLetters[r % (sizeof kLetters - 1)];
        g_out.stage_name[at + 1] = '\0';
      }
      e = mkdirat(g_out.out_fd, g_out.stage_name, 0700) == 0 ? 0 : errno;
    }
    if (e == 0) g_out.stage_fd = openat(g_out.out_fd, g_out.stage_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (e == 0 && g_out.stage_fd < 0) e = errno;
    if (e != 0) {
      g_out.stage_name[0] = g_out.stage_prefix[0] = '\0';
      refuse_output("file", name, e);
    }
    std::snprintf(g_out.stage_dir, sizeof g_out.stage_dir, "%s/%s", g_out.out_dir.c_str(), g_out.stage_name);
  }
  char staged[sizeof g_out.stage_prefix + 16];
  staged_name(staged, sizeof staged, n);
  // The staging directory is the run's own: the file is new in it.
  const int fd = openat(g_out.stage_fd, staged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOutputMode);
  if (fd < 0) refuse_output("file", name, errno);
  g_out.rotated.push_back({g_out.written, g_out.durable_packets, true});
  return fd;
}

}  // namespace

bool note_input_file(const char *path) { return tool_file_set_add(&g_inputs, path) >= 0; }

bool note_input_timeline(const char *root, int64_t begin_s, int64_t end_s) {
  return tool_file_set_add_timeline(&g_inputs, root, begin_s, end_s) == 0;
}

void refuse_output_that_is_input() {
  if (g_out.stdout_mode || !g_out.path || g_out.size_limit || g_out.packet_limit) return;
  refuse_if_input(g_out.path, g_out.path);
  struct stat st;
  if (stat(g_out.path, &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::string inside = named_dir() + "/output.pcap";
    refuse_if_input(inside.c_str(), inside.c_str());
  }
}

namespace {

// Removes the staged files that were not moved to their names and the
// staging directory; the counters keep only what the remaining files hold.
void drop_staged_files() {
  uint64_t bytes = 0, pkts = 0;
  uint32_t files = 0, dropped = 0;
  const size_t n = g_out.rotated.size();
  for (size_t i = 0; i < n; i++) {
    const auto &f = g_out.rotated[i];
    const uint64_t end_w = i + 1 < n ? g_out.rotated[i + 1].start_written : g_out.written;
    const uint64_t end_p = i + 1 < n ? g_out.rotated[i + 1].start_packets : g_out.durable_packets;
    if (f.staged) {
      char staged[sizeof g_out.stage_prefix + 16];
      staged_name(staged, sizeof staged, uint32_t(i + 1));
      if (g_out.stage_fd >= 0) unlinkat(g_out.stage_fd, staged, 0);
      dropped++;
    } else {
      bytes += end_w - f.start_written;
      pkts += end_p - f.start_packets;
      files++;
    }
  }
  remove_stage_dir();
  g_out.rotated.clear();
  g_out.written = g_out.bytes = bytes;
  g_out.durable_packets = g_out.packets = pkts;
  g_out.files = files;
  if (dropped)
    PKZX_LOG(1, "Removed the rotated files of this run (%u): %s holds what it held before the run", dropped,
             named_dir().c_str());
}

// The first warning of each kind only, so a run over many files stays quiet.
bool warned_linktype = false;
bool warned_snaplen = false;

}  // namespace

void capture_message(int level, const char *text) {
  if (level > 1) return;
  std::string msg(text);
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  if (!msg.empty() && msg.back() == '"') msg.back() = ' ';
  std::string &slot = level == 0 ? g_out.first_error : g_out.first_warning;
  if (slot.empty()) slot = msg;
}

void trace_message(int level, const char *file, int line, const char *format, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  if (g_out.json) {
    capture_message(level, msg);
    return;
  }
  if (level <= g_out.verbosity) {
    char shown[sizeof msg];
    std::fprintf(g_out.text, "[%s:%d] %s\n", file, line, pkz_log_escape(shown, sizeof shown, msg));
    std::fflush(g_out.text);
  }
}

void json_escape(std::string &out, const char *text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  while (*s) {
    const unsigned char c = *s;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      s++;
    } else if (c < 0x20) {
      char esc[8];
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
      }
      s++;
    } else if (c < 0x80) {
      out += char(c);
      s++;
    } else {
      // Keep well-formed UTF-8; any other byte becomes U+FFFD so the text
      // stays valid JSON.
      int len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
      bool ok = len > 0 && !(c == 0xc0 || c == 0xc1 || c > 0xf4);
      for (int i = 1; ok && i < len; i++) ok = (s[i] & 0xc0) == 0x80;
      if (ok) {
        out.append(reinterpret_cast<const char *>(s), size_t(len));
        s += len;
      } else {
        out += "\\ufffd";
        s++;
      }
    }
  }
}

std::string json_stats_text() {
  std::string j = "{";
  if (!g_out.first_error.empty()) {
    j += "\"error\":\"";
    json_escape(j, g_out.first_error.c_str());
    j += "\",";
  }
  if (!g_out.first_warning.empty()) {
    j += "\"warning\":\"";
    json_escape(j, g_out.first_warning.c_str());
    j += "\",";
  }
  if (g_out.interrupted_by) j += "\"interrupted\":true,";
  const uint64_t pkts = g_out.write_failed ? g_out.durable_packets : g_out.packets;
  const uint64_t bytes = g_out.write_failed ? g_out.written : g_out.bytes;
  char tail[128];
  std::snprintf(tail, sizeof tail, "\"num_dumped_pkts\":%ju,\"num_dumped_bytes\":%ju,\"num_dumped_files\":%u}",
                uintmax_t(pkts), uintmax_t(bytes), g_out.files);
  return j + tail;
}

void print_json_stats() {
  std::fputs(json_stats_text().c_str(), g_out.text);
  std::fflush(g_out.text);
}

void exit_with_json() {
  print_json_stats();
  std::exit(0);
}

void exit_output_failure() {
  if (!g_out.rotated.empty() || g_out.stage_dir[0]) {
    if (g_out.fd >= 0) {
      close(g_out.fd);
      g_out.fd = -1;
    }
    drop_staged_files();
  }
  remove_created_dir();
  if (g_out.json) print_json_stats();
  std::exit(kExitOutputFailure);
}

void remove_stage_dir() {
  // Only the directory the run made, when its name still leads to it.
  struct stat held, now;
  if (g_out.stage_fd >= 0 && fstat(g_out.stage_fd, &held) == 0 &&
      fstatat(g_out.out_fd, g_out.stage_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
      now.st_ino == held.st_ino)
    unlinkat(g_out.out_fd, g_out.stage_name, AT_REMOVEDIR);
  if (g_out.stage_fd >= 0) close(g_out.stage_fd);
  g_out.stage_fd = -1;
  g_out.stage_dir[0] = g_out.stage_name[0] = g_out.stage_prefix[0] = '\0';
}

void remove_created_dir() {
  // Only the directory this run made, and only while it holds no file.
  if (g_out.created_dir.empty() || g_out.files > 0) return;
  if (rmdir(g_out.created_dir.c_str()) == 0) g_out.created_dir.clear();
}

void alloc_write_buffer() {
  if (g_out.buffer) return;
  const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  const size_t size = (kBufferSize + size_t(page) - 1) / size_t(page) * size_t(page);
  void *mem = nullptr;
  // Up to two buffers of bytes are unwritten, and a record takes at least
  // 16 bytes.
  const size_t cap = 2 * size / kRecordHeader + 2;
  auto *ends = static_cast<uint64_t *>(std::calloc(cap, sizeof(uint64_t)));
  if (!g_writer) g_writer = new (std::nothrow) background_writer();
  if (!ends || !g_writer || posix_memalign(&mem, size_t(page), 2 * size) != 0) {
    std::free(ends);
    PKZX_LOG(0, "Unable to allocate memory");
    exit_output_failure();
  }
  mlock(mem, 2 * size);  // best effort: unlocked buffers still work
  g_buffers[0] = static_cast<uint8_t *>(mem);
  g_buffers[1] = g_buffers[0] + size;
  g_out.buffer = g_buffers[0];
  g_out.buffer_size = size;
  g_out.fill = 0;
  g_out.pending_ends = ends;
  g_out.pending_cap = cap;
  g_out.pending_head = g_out.pending_count = 0;
}

void reset_write_buffer() { g_out.fill = 0; }

void free_write_buffer() {
  if (g_writer) g_writer->join();
  if (g_buffers[0]) {
    munlock(g_buffers[0], 2 * g_out.buffer_size);
    std::free(g_buffers[0]);
    g_buffers[0] = g_buffers[1] = nullptr;
  }
  std::free(g_out.pending_ends);
  g_out.buffer = nullptr;
  g_out.pending_ends = nullptr;
  g_out.buffer_size = g_out.fill = 0;
  g_out.pending_cap = g_out.pending_count = 0;
}

int buffered_write(int fd, const void *bytes, size_t length) {
  if (g_out.write_failed) return -1;
  const auto *p = static_cast<const uint8_t *>(bytes);
  // Everything goes through the aligned buffer, also records larger than
  // it, so that every write but a file's tail is one whole aligned buffer.
  while (length > 0) {
    const size_t n = std::min(length, g_out.buffer_size - g_out.fill);
    std::memcpy(g_out.buffer + g_out.fill, p, n);
    g_out.fill += n;
    p += n;
    length -= n;
    if (g_out.fill == g_out.buffer_size) {
      // The full buffer goes to the writer; filling goes on in the other.
      g_out.fill = 0;
      if (g_writer->submit(fd, g_out.buffer, g_out.buffer_size) != 0) return -1;
      g_out.buffer = g_out.buffer == g_buffers[0] ? g_buffers[1] : g_buffers[0];
    }
  }
  return 0;
}

int flush_write_buffer(int fd) {
  if (g_out.write_failed) return -1;
  if (g_writer && g_writer->finish() != 0) return -1;
  if (g_out.fill == 0) return 0;
  // The tail is not a whole block.
  clear_direct_io(fd);
  const size_t n = g_out.fill;
  g_out.fill = 0;
  return write_all(fd, g_out.buffer, n);
}

const uint8_t *get_default_pcap_header() { return kForgedHeader; }

void pkzextract_open_dump_file(const uint8_t *pcap_header) {
  if (g_out.stdout_mode) {
    g_out.fd = g_out.stdout_fd;
    g_out.current_stream = true;
  } else {
    if (!g_out.path) {
      PKZX_LOG(0, "Output file path is null");
      exit_output_failure();
    }
    char name[PATH_MAX];
    int fd;
    if (g_out.size_limit || g_out.packet_limit) {
      fd = open_rotated_file(name, sizeof name, g_out.files + 1);
    } else {
      const int n = std::snprintf(name, sizeof name, "%s", g_out.path);
      if (n < 0 || size_t(n) >= sizeof name) refuse_output("file", g_out.path, ENAMETOOLONG);
      fd = open_single_output(name, sizeof name);
    }
    struct stat st;
    g_out.current_stream = fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
    if (!g_out.current_stream) try_direct_io(fd, name);
    g_out.fd = fd;
    g_out.files++;
    g_out.current_name = name;
    g_out.current_start = g_out.written;
    g_out.current_packets = g_out.durable_packets;
  }
  reset_write_buffer();
  if (!pcap_header) {
    PKZX_LOG(3, "Forging PCAP header");
    pcap_header = kForgedHeader;
  }
  std::memcpy(g_out.header, pcap_header, 24);
  if (!pkz_pcap_decode_header(g_out.header, &g_out.header_format)) {
    // Records are rewritten to the output's order: an unknown magic gets
    // the forged header's instead of one that misdescribes them.
    std::memcpy(g_out.header, kForgedHeader, 24);
    pkz_pcap_decode_header(g_out.header, &g_out.header_format);
  }
  g_out.source_known = false;
  if (buffered_write(g_out.fd, g_out.header, 24) == 0) g_out.bytes += 24;
}

void open_empty_dump() { pkzextract_open_dump_file(nullptr); }

int close_dump_file() {
  if (g_out.fd < 0) return 0;
  int rc = flush_write_buffer(g_out.fd);
  if (g_out.stdout_mode) {
    g_out.longest = 0;
    return rc;
  }
  const bool temp = g_out.temp_name[0] != '\0';
  const bool staged = !g_out.rotated.empty() && g_out.rotated.back().staged;
  const bool keeps_header = g_out.written >= g_out.current_start + 24;
  if (!g_out.current_stream && g_out.longest > g_out.header_format.snaplen &&
      (rc == 0 || (!temp && keeps_header))) {
    // Records longer than the source header's snapshot length were written
    // whole: the header must announce them.
    uint8_t snap[4];
    pkz_pcap_store32(snap, g_out.longest, g_out.header_format.swapped);
    clear_direct_io(g_out.fd);
    if (pwrite(g_out.fd, snap, 4, 16) != 4 && rc == 0) {
      PKZX_LOG(0, "Write error [%s]", std::strerror(errno));
      g_out.write_failed = true;
      rc = -1;
    }
  }
  g_out.longest = 0;
  if (close(g_out.fd) != 0 && rc == 0) {
    PKZX_LOG(0, "Write error [%s]", std::strerror(errno));
    g_out.write_failed = true;
    rc = -1;
  }
  g_out.fd = -1;
  if (temp && !g_out.write_failed) {
    // Complete: it replaces what the name held, unless that became
    // something a rename may not replace meanwhile. The commit removes the
    // temporary when it fails.
    if (tool_temp_commit(g_out.temp_name, g_out.current_name.c_str()) != 0) {
      const int e = errno;
      if (e == EEXIST || pkz_output_refused(e))
        PKZX_LOG(0, "Unable to create file %s [%s]", g_out.current_name.c_str(),
                 e == EEXIST ? "is now a device or FIFO" : pkz_output_refusal(g_out.current_name.c_str(), e));
      else
        PKZX_LOG(0, "Write error [%s]", tool_output_refusal(g_out.current_name.c_str(), e));
      g_out.write_failed = true;
      rc = -1;
    }
    g_out.temp_name[0] = '\0';
  }
  if (g_out.write_failed) {
    // Only what holds what was written stays, and is counted.
    const uint64_t kept = g_out.written - g_out.current_start;
    bool gone;
    if (temp) {
      // The name keeps what it held; the temporary goes (the commit has
      // removed it already when it failed).
      if (g_out.temp_name[0]) unlink(g_out.temp_name);
      g_out.temp_name[0] = '\0';
      gone = true;
    } else if (staged) {
      gone = false;  // removed with the other staged files at the end
    } else {
      gone = kept == 0;  // never removed: it was there before the run
    }
    if (gone) {
      g_out.files--;
      g_out.written = g_out.current_start;
      g_out.durable_packets = g_out.current_packets;
      if (!g_out.rotated.empty()) g_out.rotated.pop_back();
    }
  }
  g_out.current_name.clear();
  return rc;
}

void refuse_output_read_late(const char *path) {
  // Output files opened from now on are checked against it too.
  if (tool_file_set_add(&g_inputs, path) < 0) {
    PKZX_LOG(0, "Unable to allocate memory");
    exit_output_failure();
  }
  pkz_file_key key;
  if (timeline_file_key(AT_FDCWD, path, &key) != 0) return;
  for (const output_target &t : g_targets) {
    if (timeline_file_key_same(&t.key, &key) == 0) continue;
    PKZX_LOG(0, "Unable to create file %s [it is a file this run reads]", t.shown.c_str());
    // What was written so far goes; the file at the name keeps every byte.
    if (g_writer) g_writer->finish();
    g_out.write_failed = true;
    close_dump_file();
    exit_output_failure();
  }
}

int finish_dump_output() {
  int rc = close_dump_file();
  if (g_out.rotated.empty()) return rc;
  if (g_out.write_failed) {
    drop_staged_files();
    return -1;
  }
  // Every name is checked before any is replaced, so that one that cannot
  // take its file leaves the directory as it was.
  const size_t n = g_out.rotated.size();
  std::vector<std::string> finals(n);
  for (size_t i = 0; i < n; i++) {
    if (!g_out.rotated[i].staged) continue;
    finals[i] = g_out.out_dir + "/" + g_out.prefix + std::to_string(i + 1) + ".pcap";
    const int kind = pkz_output_kind(finals[i].c_str());
    int e = kind < 0 ? errno : kind == PKZ_OUTPUT_DIRECT ? EEXIST : 0;
    if (e == 0 && tool_sticky_protected(finals[i].c_str())) e = EPERM;
    if (e != 0) {
      const std::string shown = named_dir() + "/" + g_out.prefix + std::to_string(i + 1) + ".pcap";
      PKZX_LOG(0, "Unable to create file %s [%s]", shown.c_str(),
               e == EEXIST ? "is now a device or FIFO" : tool_output_refusal(finals[i].c_str(), e));
      g_out.write_failed = true;
      drop_staged_files();
      return -1;
    }
  }
  // The staged files replace earlier ones: they must be on disk first. One
  // flush of the file system, not one per file, so that -N 1 stays cheap.
  const int stage_fd = g_out.stage_fd >= 0 ? openat(g_out.stage_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -2;
  if (stage_fd == -1 || (stage_fd >= 0 && syncfs(stage_fd) != 0)) {
    PKZX_LOG(0, "Write error [%s]", std::strerror(errno));
    if (stage_fd >= 0) close(stage_fd);
    g_out.write_failed = true;
    drop_staged_files();
    return -1;
  }
  if (stage_fd >= 0) close(stage_fd);
  for (size_t i = 0; i < n; i++) {
    if (!g_out.rotated[i].staged) continue;
    char staged[sizeof g_out.stage_prefix + 16];
    staged_name(staged, sizeof staged, uint32_t(i + 1));
    if (renameat(g_out.stage_fd, staged, g_out.out_fd, staged) != 0) {
      const int e = errno;
      const std::string shown = named_dir() + "/" + g_out.prefix + std::to_string(i + 1) + ".pcap";
      PKZX_LOG(0, "Unable to create file %s [%s]", shown.c_str(), tool_output_refusal(finals[i].c_str(), e));
      g_out.write_failed = true;
      drop_staged_files();
      return -1;
    }
    g_out.rotated[i].staged = false;
  }
  remove_stage_dir();
  g_out.rotated.clear();
  return rc;
}

void remove_partial_output_now() {
  if (g_out.temp_name[0]) unlink(g_out.temp_name);
  if (g_out.stage_fd < 0) return;
  char staged[sizeof g_out.stage_prefix + 16];
  // One more than counted: the next file may be made but not yet counted.
  for (uint32_t n = 1; n <= g_out.files + 1; n++)
    if (staged_name(staged, sizeof staged, n)) unlinkat(g_out.stage_fd, staged, 0);
  remove_stage_dir();
}

int pkzextract_dump_packet(const uint8_t *record, const uint8_t *data, uint32_t length, bool cut,
                           const uint8_t *pcap_header) {
  (void)cut;  // the record header is rebuilt with the written length either way
  if (g_out.write_failed) return -1;
  if (!pcap_header) pcap_header = kForgedHeader;
  if (g_out.fd < 0) pkzextract_open_dump_file(pcap_header);
  if (!g_out.source_known || std::memcmp(g_out.source, pcap_header, 24) != 0) {
    std::memcpy(g_out.source, pcap_header, 24);
    if (!pkz_pcap_decode_header(g_out.source, &g_out.source_format)) return 1;
    g_out.source_known = true;
  }
  const bool rotating = !g_out.stdout_mode && (g_out.size_limit || g_out.packet_limit);
  const bool other_linktype = g_out.source_format.linktype != g_out.header_format.linktype;
  if (other_linktype && !rotating) {
    g_out.skipped_linktype++;
    if (!warned_linktype) {
      warned_linktype = true;
      PKZX_LOG(1, "Skipping packets of link type %u: the output holds link type %u",
               g_out.source_format.linktype, g_out.header_format.linktype);
    }
    return 1;
  }
  if (rotating) {
    const uint64_t rec = uint64_t(length) + kRecordHeader;
    const bool by_size = g_out.size_limit && (g_out.bytes % g_out.size_limit) + rec >= g_out.size_limit;
    const bool by_count = g_out.packet_limit && g_out.packets > 0 && g_out.packets % g_out.packet_limit == 0;
    if (by_size || by_count || other_linktype) {
      if (close_dump_file() != 0) return -1;
      pkzextract_open_dump_file(pcap_header);
    }
  }
  if (length > g_out.header_format.snaplen) {
    // Readers clip records to the header's snapshot length. A file gets its
    // header's length raised when it is closed; a stream cannot be gone back
    // to, so there the record is cut (the wire length stays).
    if (g_out.current_stream) {
      length = g_out.header_format.snaplen;
      if (!warned_snaplen) {
        warned_snaplen = true;
        PKZX_LOG(1, "Packets longer than the output's snapshot length %u are cut to it", g_out.header_format.snaplen);
      }
    } else if (length > g_out.longest) {
      g_out.longest = length;
    }
  }
  // The record header in the output's byte order and time unit, with the
  // captured length actually written; the wire length stays.
  uint8_t hdr[kRecordHeader];
  pkz_pcap_convert_record(record, &g_out.source_format, &g_out.header_format, length, hdr);
  if (buffered_write(g_out.fd, hdr, sizeof hdr) != 0 || buffered_write(g_out.fd, data, length) != 0)
    return -1;
  g_out.packets++;
  g_out.bytes += uint64_t(length) + kRecordHeader;
  note_packet_end(g_out.bytes);
  return 0;
}
