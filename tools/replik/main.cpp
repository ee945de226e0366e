// replik: recorded traffic back onto network interfaces. Start-up in a fixed
// order, then once a second statistics until the stop flag, then the joins.
#include "replik.h"
#include "toolcommon.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

using namespace replik;

namespace {

volatile sig_atomic_t caught_signal = -1;
volatile sig_atomic_t hup_pending = 0;
bool pid_file_written = false;

// Handlers only raise flags: main logs and acts on them.
void replik_signal_handler(int sig) {
  if (!g_run.stop.load(std::memory_order_relaxed)) {
    caught_signal = sig;
    g_run.stop.store(true, std::memory_order_release);
  }
}

void hup_handler(int) { hup_pending = 1; }

void install_signals() {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = replik_signal_handler;
  sigaction(SIGQUIT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = hup_handler;
  sigaction(SIGHUP, &sa, nullptr);
}

// The account the process will run as after the privilege drop (null when
// it keeps its user).
const struct passwd *target_user(const settings &s) {
  if (getuid() != 0 || s.hugepages) return nullptr;
  if (s.user_given) return getpwnam(s.user.c_str());
  const struct passwd *pw = getpwnam("stovik");
  return pw ? pw : getpwnam("nobody");
}

// Written by root: made new, or over a stale PID file; anything else is
// left as it is. Handed to the user the process becomes, so that it can
// remove it at the end also from a sticky directory.
void write_pid_file(const settings &s) {
  const char *path = s.pid_file.c_str();
  const struct passwd *pw = target_user(s);
  char why[128];
  if (pkz_pid_file_write(path, pw ? long(pw->pw_uid) : -1, pw ? long(pw->pw_gid) : -1, why, sizeof why) != 0) {
    RLOG(0, "Unable to store PID in file %s [%s]", path, why);
    return;
  }
  pid_file_written = true;
}

// Only the file this run wrote, and only while it still holds our id.
void remove_pid_file() {
  if (!pid_file_written) return;
  if (pkz_pid_file_remove(g_settings.pid_file.c_str()) < 0)
    RLOG(1, "Unable to remove PID file %s [%s]", g_settings.pid_file.c_str(), std::strerror(errno));
}

bool replik_change_user(const settings &s) {
  if (getuid() == 0) {
    if (drop_root_privileges(s.user_given ? s.user.c_str() : nullptr) < 0) return false;
    const struct passwd *pw = getpwuid(getuid());
    RLOG(2, "%s changed user to %s", kProgramName, pw ? pw->pw_name : "?");
  }
  g_run.user_changed.store(true, std::memory_order_release);
  return true;
}

void replik_bind_thread_to_core(pthread_t thread, int core) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (core < 0 || online < 2) return;
  const unsigned target = unsigned(core % online);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(target, &set);
  const int rc = pthread_setaffinity_np(thread, sizeof set, &set);
  if (rc != 0) RLOG(0, "Error while binding to core %u: errno=%i", target, rc);
}

void log_rate(settings &s) {
  switch (s.rate_mode) {
    case RATE_GAP: RLOG(2, "Rate control enabled: %ju nsec inter-packet time", uintmax_t(s.gap_ns)); break;
    case RATE_PPS:
      RLOG(2, "Rate control enabled: %lu pps", (unsigned long)s.pps);
      s.rate_mode = RATE_GAP;
      s.gap_ns = 1000000000ull / s.pps;
      break;
    case RATE_BPS: RLOG(2, "Rate control enabled: %ju bps", uintmax_t(s.bps)); break;
    case RATE_RELATIVE: RLOG(2, "Rate control enabled: %.02f %%", double(s.factor) * 100); break;
    default: break;
  }
}

// Ends a run that never got its threads going.
int abandon(int status) {
  g_run.stop.store(true, std::memory_order_release);
  close_egress_rings(g_run);
  free_buffer(g_run);
  remove_pid_file();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  settings &s = g_settings;
  run_state &r = g_run;
  const parse_outcome parsed = parse_command_line(argc, argv, s);
  if (!parsed.run) return parsed.status;
  if (s.verbose) trace_log_set_level(5);
  if (s.syslog) {
    openlog(kProgramName, LOG_PID, LOG_DAEMON);
    trace_log_set_syslog(1);
  }

  log_rate(s);
  if (!s.timeline_dir.empty() && next_timeline_files(s.timeline_dir.c_str(), s.begin, s.end, s.files) == 0) {
    RLOG(0, "No pcap matching the spefified time interval");
    return kExitSettings;
  }
  if (s.begin) {
    RLOG(2, "Forcing time coherence, mandatory with timeline (-A) and time interval (-B and -E)");
    s.coherent = true;
  }
  if (!s.pid_file.empty()) write_pid_file(s);
  RLOG(2, "Welcome to %s v.%s (r%s) [%s]", kProgramName, REPLIK_VERSION, REPLIK_REVISION, get_cpu_model_name());
  if (s.chunk_len != kDefaultChunkLen)
    RLOG(1, "Please use chunk len of %luMB (-C %lu) when replaying .pkz compressed files", 1ul, 1024ul);

  install_signals();
  if (!allocate_buffer(s, r)) return abandon(kExitSettings);
  if (!open_egress_rings(s, r)) return abandon(kExitSettings);
  if (s.rewrite && !parse_rewrite_lists(s, r.num_rings)) return abandon(kExitSettings);

  r.clock_start_ns = realtime_ns();
  pthread_t pulse, sender, reader;
  // Started in this order; a failure stops those already running.
  struct {
    pthread_t *thread;
    void *(*fn)(void *);
    const char *starting, *name;
  } threads[] = {{&pulse, time_pulse_thread, "Starting time pulse thread", "time pulse"},
                 {&sender, packet_sender, "Starting sender thread...", "packet_sender"},
                 {&reader, packet_reader, "Starting pcap packet reader thread...", "packet reader"}};
  for (size_t i = 0; i < 3; i++) {
    RLOG(3, "%s", threads[i].starting);
    const int rc = pthread_create(threads[i].thread, nullptr, threads[i].fn, nullptr);
    if (rc == 0) continue;
    RLOG(0, "Unable to create %s thread [%d/%s]", threads[i].name, rc, std::strerror(rc));
    stop_threads(-1);
    while (i-- > 0) pthread_join(*threads[i].thread, nullptr);
    return abandon(kExitSettings);
  }

  if (r.huge) {
    RLOG(1, "Unable to change user when using hugepages");
  } else {
    // Thread priorities can only be raised as root: drop once all are set.
    while (r.prioritised.load(std::memory_order_acquire) < 3 && !r.stop.load(std::memory_order_acquire)) {
      const struct timespec ts = {0, 1000000};
      nanosleep(&ts, nullptr);
    }
    if (!r.stop.load(std::memory_order_acquire) && !replik_change_user(s)) {
      raise_status(kExitSettings);
      stop_threads(-1);
    }
  }
  replik_bind_thread_to_core(reader, s.reader_core);
  replik_bind_thread_to_core(sender, s.sender_core);
  replik_bind_thread_to_core(pulse, s.pulse_core);

  time_t last_second = time(nullptr);
  while (!r.stop.load(std::memory_order_acquire)) {
    const struct timespec ts = {0, 10000000};
    nanosleep(&ts, nullptr);
    if (hup_pending) {
      hup_pending = 0;
      replik_print_stats(SIGHUP);
    }
    const time_t now = time(nullptr);
    if (now != last_second) {
      last_second = now;
      replik_print_stats(98);
    }
  }
  if (caught_signal >= 0) {
    RLOG(2, "Caught termination signal %d", int(caught_signal));
    RLOG(2, "Waiting thread termination...");
  }

  pthread_join(reader, nullptr);
  RLOG(2, "Reader thread terminated");
  pthread_join(sender, nullptr);
  RLOG(2, "Sender thread terminated");
  pthread_join(pulse, nullptr);
  RLOG(2, "Timer thread terminated");
  replik_print_stats(0);
  close_egress_rings(r);
  remove_pid_file();
  free_buffer(r);
  return r.status.load(std::memory_order_acquire);
}
