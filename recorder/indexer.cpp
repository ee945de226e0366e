/* Indexer/compressor threads. They take the buffers assigned to them in ring
 * order under the instance's indexer lock, mark them indexed, and end once
 * the reader is gone and nothing is left for them; the last one to end moves
 * the instance to "idx_compr_terminated". The index and compression work of
 * each buffer comes with the packet path. */
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "recorder.h"

void *indexer_thread(void *arg) {
  auto *slot = static_cast<indexer_slot *>(arg);
  capture_instance *inst = slot->instance;
  if (settings.indexer_priority != 0 &&
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), settings.indexer_priority) != 0)
    TRACE(TRACE_LEVEL_ERROR, "Unable to set priority(%s)", strerror(errno));
  slot->started.store(1, std::memory_order_release);

  long backoff = 1;
  while (true) {
    pthread_rwlock_wrlock(&inst->indexer_lock);
    capture_buffer *b = &inst->buffers[inst->indexer_position];
    uint32_t state = b->state.load(std::memory_order_acquire);
    if (state == BUFFER_READY && b->indexer_id == static_cast<uint32_t>(slot->index)) {
      if (++inst->indexer_position >= settings.num_buffers) inst->indexer_position = 0;
      pthread_rwlock_unlock(&inst->indexer_lock);
      backoff = 1;
      b->state.store(BUFFER_INDEXED, std::memory_order_release);
      continue;
    }
    if (inst->shutdown_stage.load(std::memory_order_acquire) >= reader_terminated && state != BUFFER_READY) {
      pthread_rwlock_unlock(&inst->indexer_lock);
      break;
    }
    inst->indexer_idle_polls.fetch_add(1, std::memory_order_relaxed);
    pthread_rwlock_unlock(&inst->indexer_lock);
    if (slot->flow_table && orbix_hx_housekeeping(slot->flow_table, static_cast<uint32_t>(time(nullptr)))) continue;
    struct timespec ts = {0, backoff * 1000};
    nanosleep(&ts, nullptr);
    backoff = backoff >= 512 ? 1000 : backoff * 2;
  }

  TRACE(TRACE_LEVEL_DEBUG, "[%s] \t\t[indexer][thread #%d] Thread terminated", inst->interface_text, slot->index);
  pthread_rwlock_wrlock(&inst->indexer_lock);
  slot->terminated.store(1, std::memory_order_release);
  bool all = true;
  for (uint32_t k = 0; k < inst->indexer_count; k++) all &= inst->indexers[k].terminated.load() != 0;
  if (all) set_shutdown_stage(inst, idx_compr_terminated);
  pthread_rwlock_unlock(&inst->indexer_lock);
  return nullptr;
}

void destroy_thread_flow_table(capture_instance *inst, int thread) {
  indexer_slot &slot = inst->indexers[thread];
  if (!slot.flow_table) return;
  orbix_hx_flush(slot.flow_table);
  orbix_hx_destroy_table(slot.flow_table);
  slot.flow_table = nullptr;
}
