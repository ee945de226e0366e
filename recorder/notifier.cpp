/* The notifier and archiver threads. Both start before the readers, wait for
 * the privilege drop so that what they open belongs to the unprivileged
 * user, and follow the shutdown stages: the archiver stops with the capture,
 * the notifier once the writers of the first instance are gone. Delivery and
 * archiving themselves come with the storage path. */
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "recorder.h"

namespace {

void nap_while(int32_t max_stage, long total_usec) {
  for (long waited = 0; waited < total_usec && first_stage() <= max_stage; waited += 10000) {
    struct timespec ts = {0, 10000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

void lowest_priority() {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 20) != 0)
    TRACE(TRACE_LEVEL_ERROR, "Unable to set priority(%s)", strerror(errno));
}

void wait_for_readers() {
  for (uint32_t i = 0; i < num_instances.load(); i++)
    while (!instances[i]->reader_started.load(std::memory_order_acquire) && first_stage() == shutdown_none)
      nap_while(shutdown_none, 1000000);
}

}  // namespace

void *notifier_thread(void *) {
  lowest_priority();
  settings.notifier_ready.store(true, std::memory_order_release);
  wait_for_user_change();
  TRACE(TRACE_LEVEL_INFO, "Starting notifier thread");
  wait_for_readers();
  while (first_stage() <= idx_compr_terminated) nap_while(idx_compr_terminated, 1000000);
  TRACE(TRACE_LEVEL_INFO, "Closing notifier thread");
  return nullptr;
}

void close_notification_channels() {}

void *archiver_thread(void *) {
  lowest_priority();
  settings.archiver_ready.store(true, std::memory_order_release);
  wait_for_user_change();
  TRACE(TRACE_LEVEL_INFO, "Starting archiving thread");
  wait_for_readers();
  while (first_stage() == shutdown_none) nap_while(shutdown_none, 1000000);
  TRACE(TRACE_LEVEL_INFO, "Closing archiving thread");
  return nullptr;
}

void remove_ahead() {}
