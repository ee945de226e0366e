/* A storage directory moved while the recorder writes into it: the links
 * its files had in the timeline lead to the path it was at. The writer
 * knows where that was (the path it named the files by) and holds the
 * directory: at the move it makes every link a back link in the store names,
 * and that leads to a file's path below the old place, lead to the new one.
 * What the old path holds now (nothing, a new directory, another store put
 * there through a link) is never looked at: a link is taken over because
 * the store's own back link names it and it was written with the store's
 * own path. */
#include <cerrno>
#include <cstring>
#include <string>

#include "writer.h"

void take_over_moved_links(capture_instance *inst, uint32_t storage, const std::string &from, const std::string &to) {
  if (!inst->timeline_dir || to.empty()) return;
  const storage_slot &s = inst->storages[storage];
  const int root = storage_root(inst, storage, false);
  if (root < 0) return;
  const char *olds[2] = {from.c_str(), s.dump_dir};
  unsigned failed = 0;
  const int taken = timeline_take_over_moved(inst->timeline_dir, root, olds, from == s.dump_dir ? 1 : 2, to.c_str(),
                                             &failed);
  if (taken < 0) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to take over the timeline links of %s, moved to %s [%s]: they lead to "
          "its old place until the ring or a restart on %s takes them over", inst->interface_text, from.c_str(),
          to.c_str(), strerror(errno), to.c_str());
    return;
  }
  {
    /* Those that failed lead to from still, and are said. */
    std::lock_guard<std::mutex> held(inst->storages[storage].links_lock);
    inst->storages[storage].links_at = to == s.dump_dir ? "" : to;
  }
  if (taken > 0)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Took over %d timeline links of files of %s: they lead to %s now", inst->interface_text,
          taken, from.c_str(), to.c_str());
  if (failed)
    TRACE(TRACE_LEVEL_WARNING, "[%s] %u timeline links of files of %s could not be taken over: they lead to its old "
          "place until the ring or a restart on %s takes them over", inst->interface_text, failed, from.c_str(),
          to.c_str());
}

std::string storage_links_at(storage_slot &slot) {
  std::lock_guard<std::mutex> held(slot.links_lock);
  return slot.links_at.empty() ? std::string(slot.dump_dir) : slot.links_at;
}
