/* The event log: a few significant events appended as one line each. The
 * file is opened, written in one write and closed per event, so threads
 * never share a file position. */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "recorder.h"

void log_event(int event, int severity, const char *message) {
  static std::atomic<bool> warned{false};
  if (!settings.event_log) return;
  static const char *const names[] = {"STOVIK_START", "STOVIK_STOP", "CAPTURE_DROP", "STORAGE_TOO_SLOW"};
  static const char *const severities[] = {"ERROR", "WARN", "INFO"};
  /* Root may write the first events: never through a planted link nor into
   * a file with other hard links, and the file is not readable by everyone. */
  int fd = pkz_open_output(settings.event_log, O_WRONLY | O_APPEND | O_CREAT, 0640, nullptr);
  if (fd < 0) {
    if (!warned.exchange(true))
      TRACE(TRACE_LEVEL_WARNING, "Unable to append event on file %s [%s]", settings.event_log,
            pkz_output_refusal(settings.event_log, errno));
    return;
  }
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
  if (write(fd, line, static_cast<size_t>(len)) < 0) { /* events are best effort */ }
  close(fd);
  line[len > 0 ? len - 1 : 0] = '\0';
  TRACE(TRACE_LEVEL_INFO, "[Log Event] %s", line);
}
