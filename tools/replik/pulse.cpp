// The time pulse thread, and what every replay thread does first.
#include "replik.h"

#include <immintrin.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace replik {

uint64_t realtime_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void micro_sleep(void) {
  const struct timespec ts = {0, 1000};
  nanosleep(&ts, nullptr);
}

bool thread_prologue(int priority) {
  // Negative priorities need root: set before the privilege drop, which
  // main makes only once every thread has been here.
  if (setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), priority) != 0)
    RLOG(0, "Unable to set priority(%s)", std::strerror(errno));
  g_run.prioritised.fetch_add(1, std::memory_order_acq_rel);
  if (g_run.huge) return !g_run.stop.load(std::memory_order_acquire);
  // Files are opened with the unprivileged user's rights.
  while (!g_run.user_changed.load(std::memory_order_acquire)) {
    if (g_run.stop.load(std::memory_order_acquire)) return false;
    const struct timespec ts = {0, 5000000};
    nanosleep(&ts, nullptr);
  }
  return !g_run.stop.load(std::memory_order_acquire);
}

uint64_t replay_now(void) {
  const uint64_t now = realtime_ns();
  if (g_settings.rate_mode != RATE_RELATIVE) return now;
  // Relative-rate replay runs the whole schedule on a scaled clock.
  const uint64_t start = g_run.clock_start_ns;
  return start + uint64_t(double(now - start) * double(g_settings.factor));
}

void *time_pulse_thread(void *) {
  const settings &s = g_settings;
  // A thread without a core (-1) shares none.
  const bool pulse_shares_core =
      s.pulse_core >= 0 && (s.pulse_core == s.reader_core || s.pulse_core == s.sender_core);
  if (!thread_prologue(pulse_shares_core ? 19 : -1)) return nullptr;
  RLOG(3, "[time-pulse] thread started..");
  uint64_t last = 0;
  while (!g_run.stop.load(std::memory_order_relaxed)) {
    const uint64_t now = replay_now();
    if (s.precise || now >= last + 100) {
      g_run.pulse_ns.store(now, std::memory_order_release);
      last = now;
    }
    // The sender keeps its own time while it waits for a packet, so only
    // precise timing needs this clock to the nanosecond; otherwise it need
    // not hold a core.
    if (s.precise) _mm_pause();
    else micro_sleep();
  }
  return nullptr;
}

}  // namespace replik
