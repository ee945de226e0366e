/*
 * Captures packets from one device through the ring and feeds each one's time and wire size (frame
 * length plus overhead) to the burst detector, which reports bursts through spikewatch_report and
 * opens its log through spikewatch_open_log. The signal handlers only set flags and break the
 * capture loop. A second thread publishes the realtime clock and does the printing the handlers
 * ask for, under print_mutex; after joining it, main serves those requests itself. main waits for
 * a first published clock value, or a stop signal, before enabling the ring.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "pkz.h"
#include "spikewatch.h"
#include "toolcommon.h"

namespace {

spikewatch_settings settings;
// Null until orbix_open succeeds; the stop handler breaks the loop through it, which is why the
// handlers are installed only after the ring opens.
orbix_ring* ring = nullptr;

// Handlers only raise these; the time thread and the main thread print.
volatile sig_atomic_t shutdown_requested = 0;
// Counts every SIGINT and SIGTERM, including those after the first; serve_signals prints one
// "Leaving..." for each count above signals_announced.
volatile sig_atomic_t signals_seen = 0;
volatile sig_atomic_t stats_due = 0;
// signals_announced and stats_at_shutdown are only touched inside serve_signals, under
// print_mutex.
int signals_announced = 0;
bool stats_at_shutdown = false;

// The time thread publishes CLOCK_REALTIME here for packets without a time of their own.
alignas(64) std::atomic<uint64_t> shared_clock{0};
// Updated by a load and a store rather than fetch_add, which holds only while the capture callback
// is their one writer; other threads read them relaxed.
std::atomic<uint64_t> packets{0}, bytes{0};
// Only print_stats touches it, and print_stats runs only from serve_signals under print_mutex.
spikewatch_stats_state stats_state;
std::mutex print_mutex;

// Nanoseconds since the epoch, e.g. 3 s and 5 ns give 3000000005.
uint64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t now_ms() {
  timeval now, zero{};
  gettimeofday(&now, nullptr);
  return (uint64_t)delta_msec(&now, &zero);
}

void print_stats() {
  orbix_stat st;
  const uint64_t t = now_ms();
  // The first successful step only records the time, so the first line appears one call later.
  if (orbix_stats(ring, &st) == 0) {
    std::string text, line;
    if (spikewatch_stats_step(&stats_state, t, st.recv, st.drop, bytes.load(std::memory_order_relaxed), &text,
                              &line)) {
      orbix_set_application_stats(ring, text.c_str());
      fputs(line.c_str(), stdout);
      fflush(stdout);
    }
  } else {
    // A failed read still moves the previous time to now, so the next rate covers only the time
    // since this call.
    stats_state.started = true;
    stats_state.have_previous = true;
    stats_state.previous_ms = t;
  }
}

// What the signal handlers asked for: "Leaving..." for each stop signal,
// statistics once a second with -v, and once more at the first stop.
void serve_signals() {
  // Both the time thread and main call this, so the counters and stats state need the lock.
  std::lock_guard<std::mutex> g(print_mutex);
  // One "Leaving..." per signal; signals_seen may grow while this loop runs.
  while (signals_announced < signals_seen) {
    ++signals_announced;
    printf("Leaving...\n");
    fflush(stdout);
    // Only the first stop signal, and only with -v, asks for the closing statistics.
    if (signals_announced == 1 && settings.verbose) stats_at_shutdown = true;
  }
  if (stats_at_shutdown) {
    stats_at_shutdown = false;
    print_stats();
  } else if (stats_due && !shutdown_requested) {
    stats_due = 0;
    print_stats();
  }
}

// Every signal is counted, but only the first sets shutdown_requested and breaks the loop.
void spikewatch_signal_handler(int) {
  signals_seen = signals_seen + 1;
  if (shutdown_requested) return;
  shutdown_requested = 1;
  orbix_breakloop(ring);
}

void spikewatch_alarm_handler(int) {
  if (shutdown_requested) return;
  stats_due = 1;
  // Re-armed for the next second; after shutdown the handler returns before re-arming, so the
  // alarms end.
  alarm(1);
}

void* spikewatch_time_thread(void*) {
  if (settings.bind_time) printf("WARNING: your system lacks of pthread_setaffinity_np() (not core binding)\n");
  uint64_t last = 0;
  while (!shutdown_requested) {
    const uint64_t now = realtime_ns();
    // The clock is stored only after at least 100 ns have passed since the last store, e.g. last
    // 1000 and now 1050 stores nothing, now 1100 stores.
    if (now >= last + 100) {
      shared_clock.store(now, std::memory_order_relaxed);
      last = now;
    }
    // Serves the handlers' requests while the capture runs; after this loop ends, main does it.
    if (stats_due || signals_seen) serve_signals();
  }
  return nullptr;
}

// A burst log that cannot be written makes the run worthless as evidence:
// stop at the first failure and say so at the end.
std::atomic<bool> log_failed{false};

int spikewatch_report(uburst_detector* d, uint64_t start_ns, uint64_t last_ns, uint64_t bytes, double peak_mbps) {
  const int rc = uburst_log_burst(d, start_ns, last_ns, bytes, peak_mbps);
  // exchange makes only the first failure break the loop, however many bursts fail after it.
  if (rc != 0 && !log_failed.exchange(true)) orbix_breakloop(ring);
  return rc;
}

// The FIFO or device of -p opened by the start-up check, kept for the log.
int kept_log_fd = -1;

// The burst log of -p, opened at the first burst: an earlier log is moved
// aside, not truncated. One that cannot be opened sends the bursts to
// standard output, and the run ends with the reason.
int spikewatch_open_log(uburst_detector* d) {
  // With a log already open, or no -p path (standard output), the detector's own opener does the
  // work.
  if (d->log_file || !d->log_path) return uburst_open_log(d);
  char moved[4096] = "";
  int fd = kept_log_fd;
  // The kept descriptor is handed over once; a later open creates the file anew.
  kept_log_fd = -1;
  if (fd < 0) fd = uburst_log_create(d->log_path, 0, -1, moved, sizeof moved);
  // Saved before printf or fprintf can change errno.
  const int err = errno;
  if (moved[0]) {
    std::lock_guard<std::mutex> g(print_mutex);
    printf("Earlier burst log %s moved to %s\n", d->log_path, moved);
    fflush(stdout);
  }
  if (fd < 0) {
    // An earlier error is kept; EIO stands in when the failed create left errno at zero.
    if (!d->log_errno) d->log_errno = err ? err : EIO;
    fprintf(stderr, "Error opening %s, writing to stdout\n", d->log_path);
  }
  uburst_log_attach(d, fd);
  // Any recorded error, including one from before this call, is reported as -1.
  return d->log_errno ? -1 : 0;
}

void spikewatch_packet_callback(const orbix_pkthdr* h, const u_char*, const u_char* user) {
  auto* detector = (uburst_detector*)user;
  if (h->len > SPIKEWATCH_MAX_WIRE_LEN) {
    const std::string problem =
        oversize_frame_problem(settings.device, packets.load(std::memory_order_relaxed) + 1, h->len);
    // A file's problem is said where its other damage is.
    fflush(stdout);
    // Files report to standard error, live devices to standard output.
    fputs(problem.c_str(), settings.device.compare(0, 5, "pcap:") == 0 ? stderr : stdout);
    fflush(stdout);
    exit(-1);
  }
  const uint64_t now = spikewatch_packet_time(h, shared_clock.load(std::memory_order_relaxed));
  // A 1500-byte frame counts as 1524 bytes on the wire.
  const uint64_t size = uint64_t(h->len) + SPIKEWATCH_WIRE_OVERHEAD;
  uburst_update(detector, now, size);
  bytes.store(bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
  packets.store(packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

int main(int argc, char** argv) {
  int rc = spikewatch_parse(argc, argv, &settings, stdout);
  // 0 after -h, 255 for a command line that cannot run.
  if (rc >= 0) return rc;
  printf("Welcome to %s v.%s (r%s)\n", "spikewatch", SPIKEWATCH_VERSION, SPIKEWATCH_REVISION);
  // The path is checked before the ring opens, so a refused log ends the run before any capture; a
  // FIFO or device may come back open in kept_log_fd.
  const std::string log_problem = burst_log_problem(settings.log_path, &kept_log_fd);
  if (!log_problem.empty()) {
    fflush(stdout);
    fprintf(stderr, "%s\n", log_problem.c_str());
    return 255;
  }

  ring = orbix_open(settings.device.c_str(), 128,
                    settings.hw_timestamps ? ORBIX_FLAG_HW_TIMESTAMP | ORBIX_FLAG_PROMISC | ORBIX_FLAG_MODE_BIT0
                                           : ORBIX_FLAG_PROMISC | ORBIX_FLAG_MODE_BIT0);
  if (!ring) {
    const int err = errno;
    const std::string problem = spikewatch_pcap_problem(settings.device.c_str(), err, true);
    if (!problem.empty())
      fprintf(stderr, "%s\n", problem.c_str());
    else
      printf("orbix_open error [%s] (orbix not loaded or interface %s is down ?)\n", strerror(err),
             settings.device.c_str());
    return 255;
  }
  orbix_set_application_name(ring, "spikewatch");
  if (settings.hw_timestamps) {
    timespec ts;
    bool failed = clock_gettime(CLOCK_REALTIME, &ts) != 0 || orbix_set_device_clock(ring, &ts) != 0;
    // The error is printed only when the ring reports device_clock_set.
    if (failed && ring->device_clock_set) printf("Error setting device clock\n");
  }
  orbix_set_direction(ring, ORBIX_DIRECTION_RX_ONLY);
  orbix_set_socket_mode(ring, ORBIX_RECV_ONLY);
  rc = orbix_set_poll_watermark(ring, 1);
  if (rc != 0) printf("orbix_set_poll_watermark returned [rc=%d][watermark=%d]\n", rc, 1);

  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = spikewatch_signal_handler;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (settings.verbose) {
    sa.sa_handler = spikewatch_alarm_handler;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(1);
  }

  pthread_t time_thread;
  if (pthread_create(&time_thread, nullptr, spikewatch_time_thread, nullptr) != 0) {
    printf("Memory allocation error\n");
    orbix_close(ring);
    return 255;
  }
  // Spins until the time thread publishes a first clock or a stop signal arrives.
  while (shared_clock.load(std::memory_order_relaxed) == 0 && !shutdown_requested) {
  }

  orbix_set_application_stats(ring, "Statistics not yet computed: please try again...");
  char stats_file[256];
  orbix_get_stats_file_name(ring, stats_file, sizeof stats_file);

  if (orbix_enable_ring(ring) != 0) {
    printf("Unable to enable ring :-(\n");
    // Set before the join so the time thread's loop can end.
    shutdown_requested = 1;
    pthread_join(time_thread, nullptr);
    orbix_close(ring);
    return 255;
  }
  if (settings.bind_processing) printf("WARNING: your system lacks of pthread_setaffinity_np() (not core binding)\n");

  uburst_detector* detector =
      uburst_create(settings.window_ns, settings.link_mbps, settings.threshold_pct,
                    settings.log_path.empty() ? nullptr : settings.log_path.c_str(), spikewatch_open_log, spikewatch_report);
  if (!detector) {
    printf("Memory allocation error\n");
    shutdown_requested = 1;
    pthread_join(time_thread, nullptr);
    orbix_close(ring);
    return 255;
  }
  printf("Bursts detection on %s [link: %llu Mbit/s][window: %.3f mSec][threshold: %llu%%][max window Kbit: %.3f]\n",
         settings.device.c_str(), (unsigned long long)settings.link_mbps, (double)settings.window_ns / 1e6,
         (unsigned long long)settings.threshold_pct, (double)detector->window_threshold * 8 / 1000);
  fflush(stdout);

  const int loop_rc =
      orbix_loop(ring, spikewatch_packet_callback, (u_char*)detector, settings.active_wait ? 0 : 1);
  // Taken at once, before later calls can overwrite errno.
  const int loop_errno = errno;

  // The loop also ends by itself (a file read to its end): stop the time thread too.
  shutdown_requested = 1;
  // Joined before serving signals so only this thread prints from here on.
  pthread_join(time_thread, nullptr);
  serve_signals();
  // After a write failure the buffered bursts are not flushed.
  if (!log_failed) uburst_flush(detector);
  sleep(1);
  // Serves any signal that arrived during the one-second pause.
  serve_signals();
  orbix_close(ring);
  printf("%llu packets processed, %llu bursts detected.\n", (unsigned long long)packets.load(),
         (unsigned long long)detector->burst_count);
  fflush(stdout);
  int status = 0;
  // A loop that failed on a pcap: device with a known problem makes the status 1.
  if (loop_rc == -1) {
    const std::string problem = spikewatch_pcap_problem(settings.device.c_str(), loop_errno, false);
    if (!problem.empty()) {
      fprintf(stderr, "%s\n", problem.c_str());
      status = 1;
    }
  }
  uburst_close_log(detector);
  if (detector->log_errno) {
    fprintf(stderr, "Unable to write the burst log %s: %s\n",
            settings.log_path.empty() ? "(standard output)" : settings.log_path.c_str(),
            output_refusal_text(settings.log_path, detector->log_errno).c_str());
    status = 1;
  }
  uburst_free(detector);
  return status;
}
