/* Writer threads, one per storage directory. They take the buffers assigned
 * to their storage in ring order under the instance's writer lock and free
 * them; the last writer to end moves the instance to "writer_terminated".
 * Writing the files themselves comes with the storage path; until then a
 * buffer is only accounted, as simulation without disk does. */
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "recorder.h"

namespace {

void sleep_usec(long usec) {
  struct timespec ts = {usec / 1000000, (usec % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

}  // namespace

void *dump_file_writer(void *arg) {
  auto *slot = static_cast<storage_slot *>(arg);
  capture_instance *inst = slot->instance;
  int prio = settings.writer_priority;
  if (prio == 0 && slot->core >= 0 && (slot->core == inst->reader_core || slot->core == settings.time_pulse_core))
    prio = 10;
  if (prio != 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), prio) != 0)
    TRACE(TRACE_LEVEL_ERROR, "Unable to set priority(%s)", strerror(errno));
  slot->started.store(1, std::memory_order_release);
  wait_for_user_change();

  while (!inst->reader_started.load(std::memory_order_acquire)) {
    if (inst->shutdown_stage.load(std::memory_order_acquire) >= idx_compr_terminated) break;
    sleep_usec(100);
  }

  storage_writer_state &ws = inst->writer_states[slot->index];
  long backoff = 1;
  while (true) {
    pthread_rwlock_wrlock(&inst->writer_lock);
    capture_buffer *b = &inst->buffers[inst->writer_position];
    uint32_t state = b->state.load(std::memory_order_acquire);
    bool ready = state == BUFFER_INDEXED || (state == BUFFER_READY && inst->indexer_count == 0);
    if (ready && b->storage_id == static_cast<uint32_t>(slot->index)) {
      if (++inst->writer_position >= settings.num_buffers) inst->writer_position = 0;
      pthread_rwlock_unlock(&inst->writer_lock);
      backoff = 1;
      ws.bytes_written.fetch_add(b->dump_len, std::memory_order_relaxed);
      ws.files_written.fetch_add(1, std::memory_order_relaxed);
      b->first_sec = b->first_frac = b->last_sec = b->last_frac = 0;
      b->dump_len = 0;
      b->dump_packets = 0;
      b->last_record_offset = 0;
      b->state.store(BUFFER_FREE, std::memory_order_release);
      continue;
    }
    if (inst->shutdown_stage.load(std::memory_order_acquire) >= idx_compr_terminated && state == BUFFER_FREE) {
      pthread_rwlock_unlock(&inst->writer_lock);
      break;
    }
    pthread_rwlock_unlock(&inst->writer_lock);
    sleep_usec(backoff);
    backoff = backoff >= 512 ? 1000 : backoff * 2;
  }

  TRACE(TRACE_LEVEL_DEBUG, "[%s] \t\t[writer][#%d] Thread terminated", inst->interface_text, static_cast<int>(slot->index));
  pthread_rwlock_wrlock(&inst->writer_lock);
  slot->terminated.store(1, std::memory_order_release);
  bool all = true;
  for (uint32_t s = 0; s < inst->storage_count; s++) all &= inst->storages[s].terminated.load() != 0;
  if (all) set_shutdown_stage(inst, writer_terminated);
  pthread_rwlock_unlock(&inst->writer_lock);
  return nullptr;
}
