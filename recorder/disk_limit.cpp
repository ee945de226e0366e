/* Keeping storages under their disk limit (the writer deletes the oldest
 * files before each file), recording completed files in the usage list, and
 * main's remove-ahead step for the numbered layout. */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "recorder.h"
#include "writer.h"

namespace {

constexpr double GB = 1024.0 * 1024.0 * 1024.0;

uint64_t bytes_in_use(storage_usage_list *list) {
  pthread_rwlock_rdlock(&list->lock);
  uint64_t bytes = list->total_bytes;
  pthread_rwlock_unlock(&list->lock);
  return bytes;
}

void raise_last_deleted_epoch(capture_instance *inst, int64_t epoch) {
  pthread_rwlock_wrlock(&inst->writer_lock);
  if (epoch > inst->last_deleted_epoch) inst->last_deleted_epoch = epoch;
  pthread_rwlock_unlock(&inst->writer_lock);
}

int64_t last_deleted_epoch(capture_instance *inst) {
  pthread_rwlock_wrlock(&inst->writer_lock);
  int64_t epoch = inst->last_deleted_epoch;
  pthread_rwlock_unlock(&inst->writer_lock);
  return epoch;
}

/* A stored file's links removed through the directory held, for a store no
 * path leads to now (moved out of view): its links, made at its path where
 * the store was last seen (its named path, or where the writer took them
 * over at a move), are known by its own back link and their target, never
 * followed. */
int remove_links_held(capture_instance *inst, uint32_t storage, const char *path) {
  store_name at;
  if (!reach_stored(inst, storage, path, at)) return errno == ENOENT ? 0 : -1;
  storage_slot &slot = inst->storages[storage];
  const std::string named(path), links_at = storage_links_at(slot);
  const size_t n = strlen(slot.dump_dir);
  const std::string made_at =
      named.compare(0, n, slot.dump_dir) == 0 && named.size() > n && named[n] == '/' ? links_at + named.substr(n) : named;
  const std::string dir = named.substr(0, named.rfind('/'));
  return timeline_remove_link_held(inst->timeline_dir, at.dir, at.name, dir.c_str(), made_at.c_str());
}

/* The file's links removed by what this store knows of them (a link made
 * before a move leads to the file's old path: compared as written, never
 * followed), each while its name still holds what was judged; nothing of
 * another store is looked at. Judged again (stale) where the store went if
 * it was moved meanwhile, or where a link changed between the judgement
 * and its removal (a take-over of the moved store's links made it lead to
 * where the file is now): the next judgement, through the same directory
 * held, removes it where it still names the file. */
int remove_own_links(capture_instance *inst, uint32_t storage, const char *path, const char *index_path,
                     bool &stale) {
  const bool with_index = index_path && *index_path;
  /* Its links lead where the file is now (link_into_timeline). */
  const std::string store = held_root_path(inst, storage, false).path;
  const std::string index_store = held_root_path(inst, storage, true).path;
  const std::string path_at = shown_path(inst, storage, path).path;
  const std::string index_at = with_index ? shown_path(inst, storage, index_path).path : "";
  if (store.empty() || path_at.empty() || (with_index && (index_store.empty() || index_at.empty()))) {
    /* No path leads to the directory held: the old name may hold another
     * directory now, and is never acted on. */
    int rc = remove_links_held(inst, storage, path), err = errno;
    if (with_index && remove_links_held(inst, storage, index_path) != 0) {
      if (rc == 0 || err != EXDEV) err = errno;
      rc = -1;
    }
    errno = err;
    return rc;
  }
  pkz_timeline_plan *plan = claim_plan(inst, storage);
  if (!plan) return -1;
  int rc = timeline_remove_links_plan(plan, inst->timeline_dir, store.c_str(), path_at.c_str(), index_store.c_str(),
                                      with_index ? index_at.c_str() : nullptr, with_index ? 1 : 0);
  const int err = errno;
  stale = timeline_plan_stale(plan);
  link_step_point("claim", path);
  if (!stale && timeline_plan_apply(plan) != 0) {
    stale = errno == EAGAIN;
    if (rc == 0) rc = -1;
  } else {
    errno = err;
  }
  timeline_plan_free(plan);
  return rc;
}

}  // namespace

void remove_timeline_links(capture_instance *inst, uint32_t storage, const char *path, const char *index_path) {
  if (!inst->timeline_dir) return;
  link_pass_claim(inst, path, index_path);
  bool stale = true;
  int rc = -1;
  for (int round = 0; round < 3 && stale; round++) {
    stale = false;
    rc = remove_own_links(inst, storage, path, index_path, stale);
  }
  // A plan still stale after its rounds was never applied: its links stay.
  if (stale) {
    rc = -1;
    errno = EAGAIN;
  }
  if (rc == 0) {
    TRACE(TRACE_LEVEL_DEBUG, "[%s] Deleted timeline links for %s", inst->interface_text, path);
    return;
  }
  const int err = errno;
  /* A back link is data from whoever may write the store: never followed
   * out of the timeline, nor to a name that is no link of this file. */
  if (err == EXDEV || err == EPERM)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Left alone what a back link of %s names: it %s; the back link was removed",
          inst->interface_text, path, err == EXDEV ? "leads out of the timeline" : "names no timeline link of it");
  else
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to delete timeline links for %s [error=%d/%s]", inst->interface_text, path,
          err, strerror(err));
}

namespace {

uint64_t pack(uint32_t dir, uint32_t file) { return static_cast<uint64_t>(dir) << 32 | file; }

}  // namespace

/* The index of a stored file: beside it, or under the index directory with
 * the same epoch sub-directory when the storage keeps its indexes apart. */
bool stored_index_path(const storage_slot &slot, const char *path, char *out, size_t size) {
  size_t dump_len = strlen(slot.dump_dir);
  int n;
  if (slot.index_dir[0] && strcmp(slot.index_dir, slot.dump_dir) != 0 && !strncmp(path, slot.dump_dir, dump_len) &&
      path[dump_len] == '/')
    n = snprintf(out, size, "%s%s.idx", slot.index_dir, path + dump_len);
  else
    n = snprintf(out, size, "%s.idx", path);
  return n > 0 && static_cast<size_t>(n) < size;
}

void delete_dump_file(capture_instance *inst, uint32_t storage, storage_usage_entry *entry) {
  storage_slot &slot = inst->storages[storage];
  storage_usage_list &usage = inst->writer_states[storage].usage;
  TRACE(TRACE_LEVEL_DEBUG2, "[%s] - %s [Epoch %u][PCAP %ju bytes][Index %ju bytes]", inst->interface_text, entry->path,
        static_cast<unsigned>(entry->epoch), static_cast<uintmax_t>(entry->pcap_bytes),
        static_cast<uintmax_t>(entry->index_bytes));
  char index[RECORDER_PATH_LEN] = "";
  bool have_index = settings.indexing && stored_index_path(slot, entry->path, index, sizeof(index));
  /* Links first: a timeline never points at a file that is already gone. */
  remove_timeline_links(inst, storage, entry->path, index);
  /* Reached beneath the storage's roots: a usage entry leads nowhere else. */
  if (unlink_stored(inst, storage, entry->path) != 0 && errno != ENOENT)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to delete %s [%s]", inst->interface_text, entry->path, strerror(errno));
  if (have_index) {
    unlink_stored(inst, storage, index);
    remove_parent_dir(inst, storage, index);
  }
  remove_parent_dir(inst, storage, entry->path);
  storage_list_free_entry(&usage, entry);
}

int check_storage_space(capture_instance *inst, uint32_t storage, uint64_t upcoming) {
  storage_slot &slot = inst->storages[storage];
  storage_usage_list &usage = inst->writer_states[storage].usage;
  const uint64_t limit = slot.disk_limit;
  const uint64_t room = 2 * settings.buffer_len;
  uint64_t before = bytes_in_use(&usage);
  TRACE(TRACE_LEVEL_DEBUG, "[%s] Storage %s space check: %.02f GB in use by stovik out of %.02f GB", inst->interface_text,
        slot.dump_dir, static_cast<double>(before) / GB, static_cast<double>(limit) / GB);

  if (inst->storage_count > 1) {
    int64_t align = last_deleted_epoch(inst);
    if (static_cast<int64_t>(time(nullptr)) < align) {
      TRACE(TRACE_LEVEL_DEBUG, "[%s] Unable to align storage [last deleted file epoch = %u]", inst->interface_text,
            static_cast<unsigned>(align));
    } else {
      while (true) {
        storage_usage_entry *e = nullptr;
        {
          std::lock_guard<std::mutex> guard(inst->writer_states[storage].usage_pop_mutex);
          storage_usage_entry *oldest = storage_list_peek_oldest(&usage);
          if (oldest && oldest->epoch < align) e = storage_list_pop_oldest(&usage);
        }
        if (!e) break;
        TRACE(TRACE_LEVEL_DEBUG2, "[%s] ~ %s [Epoch %u][Align to %u]", inst->interface_text, e->path,
              static_cast<unsigned>(e->epoch), static_cast<unsigned>(align));
        delete_dump_file(inst, storage, e);
      }
    }
  }

  while (true) {
    uint64_t in_use = bytes_in_use(&usage);
    bool fits = limit >= in_use && limit - in_use >= room;
    if (fits && settings.dynamic_disk_limit_check) {
      uint64_t available = 0;
      get_volume_size(slot.dump_dir, &available);
      fits = available >= room;
    }
    if (settings.stop_on_limit == 2) {
      /* Nothing is deleted: the capture stops once the room kept free is
       * used up, and the buffers already filled are still written while
       * they fit under the limit itself. */
      if (!fits && inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_none) {
        TRACE(TRACE_LEVEL_INFO, "[%s] Limit reached, shutting down", inst->interface_text);
        termination_signal_handler(-1);
      }
      /* Also when a stop was already under way (it may have set 0). */
      if (!fits) settings.exit_status.store(EXIT_RUNTIME_ERROR, std::memory_order_release);
      return limit >= in_use && limit - in_use >= upcoming ? 0 : -2;
    }
    if (fits) break;
    storage_usage_entry *e;
    {
      std::lock_guard<std::mutex> guard(inst->writer_states[storage].usage_pop_mutex);
      e = storage_list_pop_oldest(&usage);
    }
    if (!e) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to make more room, no PCAP left, please check the disk space manually",
            inst->interface_text);
      TRACE(TRACE_LEVEL_ERROR, "[%s] %.02f GB in use for PCAP data out of %.02f - %.02f GB available on disk - %.02f GB min required",
            inst->interface_text, static_cast<double>(in_use) / GB, static_cast<double>(limit) / GB,
            static_cast<double>(limit > in_use ? limit - in_use : 0) / GB, static_cast<double>(room) / GB);
      break;
    }
    if (inst->storage_count > 1) raise_last_deleted_epoch(inst, e->epoch);
    delete_dump_file(inst, storage, e);
  }

  uint64_t after = bytes_in_use(&usage);
  if (after != before)
    TRACE(TRACE_LEVEL_DEBUG2, "[%s] Storage space update: %.02f GB in use out of %.02f after cleanup", inst->interface_text,
          static_cast<double>(after) / GB, static_cast<double>(limit) / GB);
  return 0;
}

int record_stored_file(capture_instance *inst, uint32_t storage, const char *path, uint64_t pcap_bytes,
                       uint64_t index_bytes, int64_t epoch, uint32_t file_id, const char *shown) {
  if ((settings.exec_cmd || settings.notify_socket || settings.notify_journal) && shown && !*shown)
    push_lost_notification(inst, file_id, storage);
  else if (settings.exec_cmd || settings.notify_socket || settings.notify_journal)
    push_notification(inst, shown ? shown : path, file_id, storage);
  /* The list feeds the deleter and the archiver: without overwriting only
   * the archiver takes from it. */
  if (!inst->storages[storage].disk_limit || (settings.no_overwriting && !settings.archiving)) return 0;
  storage_usage_list &usage = inst->writer_states[storage].usage;
  storage_usage_entry *e = storage_list_new_entry(&usage);
  if (!e) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Memory allocation failure, unable to track disk usage!", inst->interface_text);
    return -1;
  }
  if (storage_entry_set_path(e, path) != 0) {
    /* A cut path could make the deleter remove another file. */
    TRACE(TRACE_LEVEL_ERROR, "[%s] Path too long to track disk usage: %s", inst->interface_text, path);
    storage_list_free_entry(&usage, e);
    return -1;
  }
  e->pcap_bytes = pcap_bytes;
  e->index_bytes = index_bytes;
  e->epoch = epoch;
  TRACE(TRACE_LEVEL_DEBUG, "[%s] + %s [PCAP %ju bytes][Index %ju bytes][Epoch %u]\n", inst->interface_text, path,
        static_cast<uintmax_t>(pcap_bytes), static_cast<uintmax_t>(index_bytes), static_cast<unsigned>(epoch));
  storage_list_append(&usage, e);
  return 0;
}

void remove_ahead() {
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      storage_slot &slot = inst->storages[s];
      storage_writer_state &ws = inst->writer_states[s];
      if (slot.disk_limit) continue;
      if (inst->shutdown_stage.load(std::memory_order_acquire) > shutdown_started) return;
      /* Main also serves the signals: it never waits here for a writer that
       * has not published its first file yet, it looks again next second. */
      uint64_t current = ws.current_position.load(std::memory_order_acquire);
      if (current == 0) continue;
      uint64_t position = ws.remove_ahead_position.load(std::memory_order_acquire);
      if (position == 0) {
        position = current;
        ws.remove_ahead_position.store(position, std::memory_order_release);
      }
      uint32_t cur_dir = static_cast<uint32_t>(current >> 32), cur_file = static_cast<uint32_t>(current);
      TRACE(TRACE_LEVEL_DEBUG, "[%s] [remove-ahead] storage = %u current dir = %u file = %u", inst->interface_text, s,
            cur_dir, cur_file);
      uint32_t target_dir = cur_dir, target_file = cur_file;
      for (int k = 0; k < 5; k++) next_file_number(&target_file, &target_dir);
      uint64_t target = pack(target_dir, target_file);

      for (int k = 0; k < 5 && position != target; k++) {
        uint32_t dir = static_cast<uint32_t>(position >> 32), file = static_cast<uint32_t>(position);
        TRACE(TRACE_LEVEL_DEBUG, "[%s] [remove-ahead] storage = %u deleting dir = %u file = %u", inst->interface_text,
              s, dir, file);
        char path[RECORDER_PATH_LEN], index[RECORDER_PATH_LEN] = "";
        if (snprint_file_path(inst, s, path, sizeof(path), dir, file, false) == 0) {
          if (settings.indexing && snprint_index_file_path(inst, s, index, sizeof(index), dir, file, false) != 0)
            index[0] = '\0';
          remove_timeline_links(inst, s, path, index);
          if (unlink_stored(inst, s, path) == 0 && index[0]) unlink_stored(inst, s, index);
        }
        next_file_number(&file, &dir);
        position = pack(dir, file);
        ws.remove_ahead_position.store(position, std::memory_order_release);
      }
    }
  }
}
