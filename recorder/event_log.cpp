/* The event log: a few significant events appended as one line each. The
 * file is opened, written in one write and closed per event, so threads
 * never share a file position. Nothing here ever waits: a FIFO is opened
 * and written without blocking, and a line no reader takes is counted as
 * lost (said once when it happens and in total at the stop). */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "recorder.h"

namespace {

std::atomic<uint64_t> lost_lines{0};

/* Why a line could not be written, for the log. */
const char *write_failure(const char *path, int err) {
  if (err == EAGAIN) return "the FIFO is full: its reader does not keep up";
  return pkz_output_refusal(path, err);
}

}  // namespace

void log_event(int event, int severity, const char *message) {
  static std::atomic<bool> warned{false};
  if (!settings.event_log) return;
  static const char *const names[] = {"STOVIK_START", "STOVIK_STOP", "CAPTURE_DROP", "STORAGE_TOO_SLOW"};
  static const char *const severities[] = {"ERROR", "WARN", "INFO"};
  char when[64];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(when, sizeof(when), "%d/%b/%Y %H:%M:%S", &tm);
  char line[512];
  int len = snprintf(line, sizeof(line), "%s\t%s\t%s\t\t%s\n", when,
                     severity >= 0 && severity <= 2 ? severities[severity] : "???",
                     event >= 0 && event <= 3 ? names[event] : "???", message ? message : "");
  if (len < 0) len = 0;
  if (static_cast<size_t>(len) >= sizeof(line)) {
    /* A cut line still ends its record, or the next event would join it. */
    len = sizeof(line) - 1;
    line[len - 1] = '\n';
  }
  /* Root may write the first events: never through a planted link nor into
   * a file with other hard links, and the file is not readable by everyone. */
  int fd = pkz_open_output(settings.event_log, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0640, nullptr);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    ssize_t written = write(fd, line, static_cast<size_t>(len));
    if (written != len) err = written < 0 ? errno : ENOSPC;
    close(fd);
  }
  if (err) {
    lost_lines.fetch_add(1, std::memory_order_relaxed);
    if (!warned.exchange(true))
      TRACE(TRACE_LEVEL_WARNING, "Unable to append event on file %s [%s]", settings.event_log,
            write_failure(settings.event_log, err));
  }
  line[len > 0 ? len - 1 : 0] = '\0';
  if (!err) TRACE(TRACE_LEVEL_INFO, "[Log Event] %s", line);
  const uint64_t lost = lost_lines.load(std::memory_order_relaxed);
  if (event == STOVIK_STOP && lost)
    TRACE(TRACE_LEVEL_WARNING, "%llu event line(s) could not be written to %s", static_cast<unsigned long long>(lost),
          settings.event_log);
}
