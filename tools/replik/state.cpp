// The process-wide settings and run state, and how a run is stopped.
#include "replik.h"

namespace replik {

settings g_settings;
run_state g_run;

void raise_status(int status) {
  int current = g_run.status.load(std::memory_order_relaxed);
  while (status > current && !g_run.status.compare_exchange_weak(current, status, std::memory_order_acq_rel)) {
  }
}

void stop_threads(int signal_number) {
  if (g_run.stop.exchange(true, std::memory_order_acq_rel)) return;
  if (signal_number >= 0) RLOG(2, "Caught termination signal %d", signal_number);
  RLOG(2, "Waiting thread termination...");
}

}  // namespace replik
