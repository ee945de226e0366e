// The suite's trace log: one process-wide stream shared by every thread.
#include "pkz_util.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

// The level and flags are read by every caller before it takes the lock, so
// they are atomics; the path and stream are touched only under stream_mutex.
std::atomic<int> trace_level{TRACE_LEVEL_INFO};
std::atomic<bool> trace_syslog{false};
std::atomic<bool> trace_daemon{false};

std::mutex stream_mutex;
std::string trace_path;    // empty: no trace file
FILE *trace_file = nullptr;

// The log is often opened by root before the privilege drop: never follow a
// planted symbolic link, never append to a file that has other hard links
// (someone else's file under a second name), and keep the file out of other
// users' reach. Sets errno on failure. A FIFO no process reads would hold
// the open, under the lock every thread logs through, until one came: it
// fails (ENXIO) and is tried again at the next line.
FILE *open_log_file(const std::string &path) {
  int fd = pkz_open_output(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0640, nullptr);
  if (fd < 0)
    return nullptr;
  const int fl = fcntl(fd, F_GETFL);
  FILE *f = fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0 ? fdopen(fd, "a") : nullptr;
  if (!f) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

void report_open_failure(const std::string &path, int err) {
  fprintf(stderr, "Unable to open log %s: %s\n", path.c_str(), pkz_output_refusal(path.c_str(), err));
}

// Caller holds stream_mutex.
void close_stream_locked() {
  if (trace_file) {
    fclose(trace_file);
    trace_file = nullptr;
  }
}

// Caller holds stream_mutex. Returns the stream for the next line, or null.
FILE *choose_stream_locked() {
  if (!trace_path.empty()) {
    if (trace_file) {
      struct stat st;
      if (stat(trace_path.c_str(), &st) == 0)
        return trace_file;
      // Moved or deleted under us: start a new file under the old name.
      close_stream_locked();
    }
    trace_file = open_log_file(trace_path);
    if (trace_file)
      return trace_file;
    report_open_failure(trace_path, errno);
  }
  return trace_daemon.load(std::memory_order_relaxed) ? nullptr : stdout;
}

}  // namespace

extern "C" {

void trace_log_set_level(int level) { trace_level.store(level, std::memory_order_relaxed); }
int trace_log_get_level(void) { return trace_level.load(std::memory_order_relaxed); }
void trace_log_set_syslog(int on) { trace_syslog.store(on != 0, std::memory_order_relaxed); }
void trace_log_set_daemon(int on) { trace_daemon.store(on != 0, std::memory_order_relaxed); }

void trace_log_set_file(const char *path) {
  std::lock_guard<std::mutex> lock(stream_mutex);
  close_stream_locked();
  trace_path = path ? path : "";
}

void open_trace_log(const char *path) {
  std::lock_guard<std::mutex> lock(stream_mutex);
  close_stream_locked();
  trace_path = path ? path : "";
  if (trace_path.empty())
    return;
  trace_file = open_log_file(trace_path);
  if (!trace_file)
    report_open_failure(trace_path, errno);
}

void close_trace_log(void) {
  std::lock_guard<std::mutex> lock(stream_mutex);
  close_stream_locked();
}

void trace_log(int level, const char *source_file, int line, const char *format, ...) {
  if (level > trace_level.load(std::memory_order_relaxed))
    return;

  char when[64];
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  strftime(when, sizeof when, "%d/%b/%Y %H:%M:%S", &tm_now);

  char source[256];
  snprintf(source, sizeof source, "%s", source_file ? source_file : "");

  char message[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  size_t len = n < 0 ? 0 : (size_t)n < sizeof message ? (size_t)n : sizeof message - 1;
  message[len] = '\0';
  while (len > 0 && message[len - 1] == '\n')
    message[--len] = '\0';

  const char *prefix = level == 0 ? "ERROR: " : level == 1 ? "WARNING: " : "";
  char out[640], shown[sizeof out];
  snprintf(out, sizeof out, "%s [%s:%d] %s%s", when, source, line, prefix,
           pkz_log_escape(shown, sizeof shown, message));

  std::lock_guard<std::mutex> lock(stream_mutex);
  if (FILE *stream = choose_stream_locked()) {
    fputs(out, stream);
    fputc('\n', stream);
    fflush(stream);
  }
  if (trace_syslog.load(std::memory_order_relaxed))
    syslog(LOG_INFO, "%s", out);
}

}  // extern "C"
