/* Disk limits of the storage directories, set once at start-up: a share of
 * each volume, a size in MB, or an automatic limit from what the recorder
 * already holds plus what the volume has free. Storages on one volume share
 * it. */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "recorder.h"

namespace {

constexpr double GB = 1024.0 * 1024.0 * 1024.0;

uint32_t count() { return num_instances.load(std::memory_order_acquire); }

/* Leading decimal digits of text as a whole number; anything after them is
 * ignored, as a size or percentage has no fraction. */
uint64_t whole_number(const char *text) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (end == text || errno || text[0] == '-') return 0;
  return v;
}

/* Step 4: every slot learns how many slots (of all instances) sit on its volume. */
void count_shared_volumes() {
  TRACE(TRACE_LEVEL_DEBUG, "Checking shared volumes");
  for (uint32_t i = 0; i < count(); i++)
    for (uint32_t s = 0; s < instances[i]->storage_count; s++) instances[i]->storages[s].sharing_count = 0;
  for (uint32_t i = 0; i < count(); i++) {
    for (uint32_t s = 0; s < instances[i]->storage_count; s++) {
      storage_slot &slot = instances[i]->storages[s];
      if (slot.sharing_count != 0) continue;
      uint32_t shared = 1;
      for (uint32_t j = i; j < count(); j++)
        for (uint32_t t = j == i ? s + 1 : 0; t < instances[j]->storage_count; t++)
          if (!strcmp(instances[j]->storages[t].block_id, slot.block_id)) shared++;
      if (shared > UINT8_MAX) shared = UINT8_MAX;
      slot.sharing_count = static_cast<uint8_t>(shared);
      for (uint32_t j = i; j < count(); j++)
        for (uint32_t t = j == i ? s + 1 : 0; t < instances[j]->storage_count; t++)
          if (!strcmp(instances[j]->storages[t].block_id, slot.block_id))
            instances[j]->storages[t].sharing_count = static_cast<uint8_t>(shared);
    }
  }
}

}  // namespace

int compute_storage_limits(char *text) {
  settings.max_nested_dirs = 0;
  enum { AUTOMATIC, PERCENTAGE, SIZE } mode = AUTOMATIC;
  double percentage = 0;
  uint64_t size = 0;
  if (text) {
    if (char *pct = strchr(text, '%')) {
      *pct = '\0';
      mode = PERCENTAGE;
      percentage = static_cast<double>(whole_number(text)) / 100.0;
    } else {
      mode = SIZE;
      size = whole_number(text) * MIB;
    }
  }

  /* The automatic total belongs to each instance: volumes of different
   * instances may differ in size, so one instance's total never limits another. */
  uint64_t auto_totals[MAX_INSTANCES] = {};
  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      storage_slot &slot = inst->storages[s];
      TRACE(TRACE_LEVEL_DEBUG, "[%s] Reading volume size for %s", inst->interface_text, slot.dump_dir);
      uint64_t available = 0;
      slot.volume_size = get_volume_size(slot.dump_dir, &available);
      if (slot.volume_size == 0) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to check the disk size for %s", inst->interface_text, slot.dump_dir);
        return 1;
      }
      TRACE(TRACE_LEVEL_DEBUG, "[%s] Reading blk id for %s", inst->interface_text, slot.dump_dir);
      char id[64];
      if (!get_block_id(slot.dump_dir, id)) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to read the blk id for %s", inst->interface_text, slot.dump_dir);
        return 1;
      }
      snprintf(slot.block_id, sizeof(slot.block_id), "%s", id);
      if (mode != AUTOMATIC) continue;

      TRACE(TRACE_LEVEL_DEBUG, "[%s] Reading space used by stovik for %s", inst->interface_text, slot.dump_dir);
      storage_usage_list &usage = inst->writer_states[s].usage;
      if (storage_list_is_empty(&usage) && storage_scan_existing(&usage, slot.dump_dir) != 0 && errno != ENOENT)
        TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to read all recordings of %s", inst->interface_text, slot.dump_dir);
      uint64_t in_use = usage.total_bytes;
      auto candidate = static_cast<uint64_t>(0.8 * static_cast<double>(in_use + available));
      if (s == 0) {
        auto_totals[i] = candidate;
      } else {
        uint64_t per_slot = auto_totals[i] / s;
        auto_totals[i] = (s + 1) * (candidate < per_slot ? candidate : per_slot);
      }
      if (!settings.no_overwriting)
        TRACE(TRACE_LEVEL_INFO, "[%s] Storage %s: %.02f GB in use, %.02f GB available (auto-limit set to %.02f GB)",
              inst->interface_text, slot.dump_dir, static_cast<double>(in_use) / GB,
              static_cast<double>(available) / GB, static_cast<double>(auto_totals[i]) / GB);
    }
  }

  count_shared_volumes();

  TRACE(TRACE_LEVEL_DEBUG, "Computing storage limit");
  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    if (inst->storage_count == 0) continue;
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      storage_slot &slot = inst->storages[s];
      if (mode == PERCENTAGE) {
        slot.disk_limit = static_cast<uint64_t>(static_cast<double>(slot.volume_size) * percentage /
                                                static_cast<double>(slot.sharing_count ? slot.sharing_count : 1));
      } else {
        uint64_t total = mode == SIZE ? size : auto_totals[i];
        slot.disk_limit = total / inst->storage_count;
      }
      if (slot.disk_limit == 0) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] Misconfiguration: configured disk limit seems to be 0", inst->interface_text);
        return 1;
      }
      if (slot.disk_limit > slot.volume_size) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] Misconfiguration: configured disk limit exceeds disk size", inst->interface_text);
        return 1;
      }
      if (!settings.no_overwriting)
        TRACE(TRACE_LEVEL_INFO, "[%s] Storage %s limit set to %.02f GB, total volume size is %.02f GB",
              inst->interface_text, slot.dump_dir, static_cast<double>(slot.disk_limit) / GB,
              static_cast<double>(slot.volume_size) / GB);
    }
  }
  TRACE(TRACE_LEVEL_DEBUG, "Disk limits set");
  return 0;
}

/* Before each file the deleter keeps twice the buffer length free under the
 * limit; a limit that cannot also hold one whole file would make it delete
 * the file just written. */
int check_limits_against_file_size() {
  if (!settings.disk_limit_mode || settings.no_overwriting) return 0;
  uint64_t need = 3 * settings.buffer_len;
  for (uint32_t i = 0; i < count(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      uint64_t limit = inst->storages[s].disk_limit;
      if (limit == 0 || limit >= need) continue;
      TRACE(TRACE_LEVEL_ERROR,
            "[%s] Misconfiguration: disk limit of %s (%.02f MB) is below twice the file buffer plus one file (%.02f MB)",
            inst->interface_text, inst->storages[s].dump_dir, static_cast<double>(limit) / MIB,
            static_cast<double>(need) / MIB);
      return 1;
    }
  }
  return 0;
}
