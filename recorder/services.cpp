/* Signal handling, the time pulse, the start-up spin waits, the privilege
 * drop and the binding of threads and memory.
 *
 * Signal handlers only record the request in lock-free atomics: logging,
 * statistics and ring calls are not async-signal-safe. The main thread picks
 * the requests up every few milliseconds (service_pending_signals) and does
 * the work there, with the same messages. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/time.h>
#include <numa.h>
#include <pcap/pcap.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "recorder.h"

namespace {

std::atomic<int> pending_termination{0};   /* signal number, 0 = none */
std::atomic<bool> pending_cut{false};
std::atomic<int> pending_stats{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "signal hand-over needs lock-free atomics");

/* Countdown of periodic statistics that ignore drops at start. */
std::atomic<int> stats_countdown{5};

extern "C" void on_termination_signal(int signo) { pending_termination.store(signo, std::memory_order_release); }
extern "C" void on_cut_signal(int) { pending_cut.store(true, std::memory_order_release); }
extern "C" void on_stats_signal(int signo) { pending_stats.store(signo, std::memory_order_release); }

void install(int signo, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signo, &sa, nullptr);
}

/* Logs that root created before the drop go to the user that keeps writing
 * them, so they need no permission for everyone. With create, a log nobody
 * wrote yet is made here: a thread still running as root could otherwise
 * create it just after this look and before the drop, and the user could
 * then never append to it (the stop event would be lost). */
void hand_over_log(const char *path, uid_t uid, gid_t gid, bool create) {
  if (!path) return;
  int fd = pkz_open_output(path, O_WRONLY | O_NONBLOCK | (create ? O_APPEND | O_CREAT : 0), 0640, nullptr);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 && fchown(fd, uid, gid) != 0)
    TRACE(TRACE_LEVEL_WARNING, "Unable to hand %s over to the unprivileged user: %s", path, strerror(errno));
  close(fd);
}

}  // namespace

void install_signal_handlers() {
  install(SIGQUIT, on_termination_signal);
  install(SIGTERM, on_termination_signal);
  install(SIGINT, on_termination_signal);
  install(SIGHUP, on_stats_signal);
  install(SIGUSR1, on_cut_signal);
}

void service_pending_signals() {
  int signo = pending_termination.exchange(0, std::memory_order_acq_rel);
  if (signo) termination_signal_handler(signo);
  if (pending_cut.exchange(false, std::memory_order_acq_rel)) cut_signal_handler(SIGUSR1);
  int stats = pending_stats.exchange(0, std::memory_order_acq_rel);
  if (stats) stats_signal_handler(stats);
}

bool termination_pending() { return pending_termination.load(std::memory_order_acquire) != 0; }

bool stop_requested() {
  return pending_termination.load(std::memory_order_acquire) != 0 || first_stage() != shutdown_none;
}

std::atomic<int> stop_cause{0};

void termination_signal_handler(int signo) {
  uint32_t n = num_instances.load(std::memory_order_acquire);
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> guard(stage_mutex);
    /* One caller wins the move out of stage 0; later ones are only logged. */
    if (instances[0]->shutdown_stage.load(std::memory_order_acquire) != shutdown_none) {
      /* A signal while the end of a file input is drained still stops
       * what waits on that (the link pass). */
      if (signo > 0) stop_cause.store(signo, std::memory_order_release);
      TRACE(TRACE_LEVEL_DEBUG, "Caught termination signal %d... (ignored)", signo);
      return;
    }
    settings.exit_status.store(signo < 0 ? EXIT_RUNTIME_ERROR : 0, std::memory_order_release);
    stop_cause.store(signo, std::memory_order_release);
    TRACE(TRACE_LEVEL_INFO, "Caught termination signal %d...", signo);
    /* A live libpcap device waits for its next packet without end when none
     * comes: wake it. Its reader closes the handle only once the stage
     * moved, which happens below, so the handle is still open here. */
    for (uint32_t i = 0; i < n; i++)
      if (instances[i]->pcap_handle) pcap_breakloop(instances[i]->pcap_handle);
    for (uint32_t i = 0; i < n; i++) advance_shutdown_stage(instances[i], shutdown_started);
  }
  if (instances[0]->pcap_handle) return;
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t d = 0; d < instances[i]->device_count; d++)
      if (instances[i]->rings[d]) orbix_breakloop(instances[i]->rings[d]);
}

void cut_signal_handler(int signo) {
  TRACE(TRACE_LEVEL_DEBUG, "Caught user signal %d, cutting current pcap..", signo);
  for (uint32_t i = 0; i < num_instances.load(); i++) instances[i]->cut_request.store(1, std::memory_order_release);
}

void stats_signal_handler(int signo) {
  /* The end of capture (0) prints the totals once, also after a SIGHUP
   * printed them once. */
  if (signo == 0) {
    if (settings.end_stats_printed.exchange(true)) return;
  } else if (signo <= 97) {
    if (settings.stats_requested.exchange(true)) return;
  } else if (first_stage() >= all_terminated) {
    return;
  }
  int countdown = stats_countdown.load();
  for (uint32_t i = 0; i < num_instances.load(); i++) print_stats(i, signo > 97, countdown);
  if (countdown > 0) stats_countdown.store(countdown - 1);
}

void refresh_process_clock() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  settings.process_clock_usec.store(now.tv_usec, std::memory_order_relaxed);
  settings.process_clock_sec.store(now.tv_sec, std::memory_order_release);
}

/* ---- Time pulse -------------------------------------------------------------------- */

void *time_pulse_thread(void *) {
  TRACE(TRACE_LEVEL_INFO, "Time pulse thread started");
  int prio = -1;
  int core = settings.time_pulse_core;
  if (core >= 0 && num_instances.load() && core == instances[0]->reader_core) prio = 19;
  for (uint32_t i = 0; i < num_instances.load() && prio != 19; i++)
    for (uint32_t s = 0; s < instances[i]->storage_count; s++)
      if (core >= 0 && instances[i]->storages[s].core == core) prio = 19;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), prio) != 0)
    TRACE(TRACE_LEVEL_ERROR, "Unable to set priority(%s)", strerror(errno));
  settings.time_pulse_ready.store(true, std::memory_order_release);

  uint64_t last = 0;
  while (first_stage() == shutdown_none) {
    uint64_t value;
    if (settings.nanoseconds) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      value = (static_cast<uint64_t>(ts.tv_sec) << 32) | static_cast<uint64_t>(ts.tv_nsec);
    } else {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      value = (static_cast<uint64_t>(tv.tv_sec) << 32) | static_cast<uint64_t>(tv.tv_usec);
    }
    if (value != last) {
      settings.time_pulse_value.store(value, std::memory_order_release);
      last = value;
    }
    if (!settings.nanoseconds && settings.time_pulse_precision >= 100) recorder_sleep_usec(1);
  }
  return nullptr;
}

/* ---- Spin waits -------------------------------------------------------------------- */

void wait_for_time_pulse(const std::atomic<int32_t> *stage) {
  if (!settings.time_pulse) return;
  while (settings.time_pulse_value.load(std::memory_order_acquire) == 0 &&
         stage->load(std::memory_order_acquire) == shutdown_none)
    recorder_sleep_usec(1);
}

bool user_change_configured() { return !settings.dont_change_user && settings.user && strcmp(settings.user, "root") != 0; }

void wait_for_user_change() {
  if (!user_change_configured() || (num_instances.load() && instances[0]->dump_hugepages)) return;
  /* Also after the capture has already ended (a short input file): a file
   * made before the drop would belong to root and could not be renamed. */
  while (!settings.user_changed.load(std::memory_order_acquire)) recorder_sleep_usec(1);
}

void wait_for_indexers(capture_instance *inst) {
  for (uint32_t k = 0; k < inst->indexer_count; k++)
    while (!inst->indexers[k].started.load(std::memory_order_acquire) &&
           inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_none) {
      service_pending_signals();
      recorder_sleep_usec(1);
    }
}

void wait_for_writers(capture_instance *inst) {
  for (uint32_t s = 0; s < inst->storage_count; s++)
    while (!inst->storages[s].started.load(std::memory_order_acquire) &&
           inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_none) {
      service_pending_signals();
      recorder_sleep_usec(1);
    }
}

/* ---- Privilege drop ------------------------------------------------------------------ */

bool resolve_run_user(const char *name, run_user *out) {
  struct passwd *pw = name ? getpwnam(name) : nullptr;
  out->fallback = !pw;
  if (!pw) pw = getpwnam("nobody");
  if (!pw) return false;
  out->name = pw->pw_name;
  out->uid = pw->pw_uid;
  out->gid = pw->pw_gid;
  return true;
}

bool privileges_will_drop() {
  return user_change_configured() && getuid() == 0 && !(num_instances.load() && instances[0]->dump_hugepages);
}

namespace {

/* Creates the missing directories of path, each handed to uid:gid (only
 * those made here: an existing directory keeps its owner). Each is opened
 * without following a link before it changes hands. */
void make_directory_for(const char *path, uid_t uid, gid_t gid) {
  std::string p(path);
  for (size_t at = 1; at <= p.size(); at++) {
    if (at < p.size() && p[at] != '/') continue;
    std::string prefix = p.substr(0, at);
    if (mkdir(prefix.c_str(), settings.dir_mode) != 0) {
      if (errno == EEXIST) continue;
      TRACE(TRACE_LEVEL_WARNING, "Unable to create directory %s [%s]", prefix.c_str(), strerror(errno));
      return;
    }
    int fd = open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchown(fd, uid, gid) != 0)
      TRACE(TRACE_LEVEL_WARNING, "Unable to hand directory %s over to the unprivileged user: %s", prefix.c_str(),
            strerror(errno));
    if (fd >= 0) close(fd);
  }
}

}  // namespace

void prepare_directories() {
  run_user user;
  if (!privileges_will_drop() || !resolve_run_user(settings.user, &user)) return;
  auto make = [&](const char *dir) {
    if (dir && dir[0]) make_directory_for(dir, user.uid, user.gid);
  };
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      make(inst->storages[s].dump_dir);
      if (settings.indexing) make(inst->storages[s].index_dir);
    }
    make(inst->timeline_dir);
  }
  if (settings.archiving) make(settings.archive_dir);
}

void report_unwritable(const char *interface_text, const char *path, int err) {
  struct passwd *pw = getpwuid(geteuid());
  const char *who = pw ? pw->pw_name : "?";
  struct stat st;
  if (err == ENOTDIR)
    TRACE(TRACE_LEVEL_ERROR, "[%s] User %s may not write into %s [%s]: %s", interface_text, who, path, strerror(err),
          stat(path, &st) == 0 ? "it is not a directory" : "a part of its path is not a directory");
  else if (settings.user_dropped)
    TRACE(TRACE_LEVEL_ERROR,
          "[%s] User %s may not write into %s [%s]: give that user access, or choose another with -u (-u root keeps root)",
          interface_text, who, path, strerror(err));
  else
    TRACE(TRACE_LEVEL_ERROR, "[%s] User %s may not write into %s [%s]", interface_text, who, path, strerror(err));
}

int change_user(const char *name) {
  if (getuid() != 0) {
    settings.user_changed.store(true, std::memory_order_release);
    return 0;
  }
  /* The state file in the storage only gets a warning: whom the recorder runs
   * as is decided by its configuration alone. */
  if (num_instances.load() && instances[0]->storage_count) {
    char state[RECORDER_PATH_LEN + 16];
    struct stat st;
    snprintf(state, sizeof(state), "%s/%s", instances[0]->storages[0].dump_dir, STATE_FILE);
    if (lstat(state, &st) == 0) {
      struct passwd *owner = getpwuid(st.st_uid);
      if (owner && strcmp(owner->pw_name, name) != 0)
        TRACE(TRACE_LEVEL_WARNING, "Storage is owned by %s, not by the configured user %s: keeping %s", owner->pw_name,
              name, name);
    }
  }
  run_user user;
  bool found = resolve_run_user(name, &user);
  if (found && user.fallback) TRACE(TRACE_LEVEL_WARNING, "User %s not found: using nobody", name);
  int rc = -1;
  if (!found) {
    TRACE(TRACE_LEVEL_WARNING, "Unable to change user to %s [%d:%d]: sticking with root", name, -1, -1);
  } else {
    hand_over_log(settings.event_log, user.uid, user.gid, true);
    hand_over_log(settings.trace_file, user.uid, user.gid, false);
    /* Supplementary groups first (root's must not survive), then group and
     * user; afterwards root must be out of reach. */
    bool ok = initgroups(user.name.c_str(), user.gid) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
    if (ok && user.uid != 0)
      ok = setuid(0) != 0 && getuid() == user.uid && geteuid() == user.uid && getegid() == user.gid;
    if (!ok) {
      TRACE(TRACE_LEVEL_WARNING, "Unable to change user to %s [%d:%d]: sticking with root", user.name.c_str(),
            static_cast<int>(user.uid), static_cast<int>(user.gid));
    } else {
      TRACE(TRACE_LEVEL_INFO, "%s changed user to %s", STOVIK_PROGRAM_NAME, user.name.c_str());
      umask(027);
      settings.user_dropped = true;
      rc = 0;
    }
  }
  settings.user_changed.store(true, std::memory_order_release);
  return rc;
}

/* ---- Binding --------------------------------------------------------------------------- */

void bind_thread_to_core(pthread_t thread, int core) {
  if (core < 0) return;
  if (settings.numa_available) {
    int node = numa_node_of_cpu(core);
    if (node >= 0 && settings.numa_node == -1) settings.numa_node = node;
    if (node != settings.numa_node)
      TRACE(TRACE_LEVEL_WARNING, "Core %u is on node %d whereas the main thread is on node %d, please make sure this is expected.",
            static_cast<unsigned>(core), node, settings.numa_node);
    TRACE(TRACE_LEVEL_DEBUG, "Binding thread on CPU core %u (NUMA node %d)", static_cast<unsigned>(core), node);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  long cpu = core % online;
  if (cpu < CPU_SETSIZE) CPU_SET(static_cast<int>(cpu), &set);
  pthread_setaffinity_np(thread, sizeof(set), &set);
}

void bind_memory_to_node(int node) {
  if (!settings.numa_available || node < 0) return;
  char text[16];
  snprintf(text, sizeof(text), "%d", node);
  struct bitmask *mask = numa_parse_nodestring(text);
  if (!mask) return;
  numa_set_membind(mask);
  numa_bitmask_free(mask);
}
