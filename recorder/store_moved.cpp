/* A storage directory moved while the recorder writes into it: the links
 * its files had in the timeline lead to the path it was at. The writer
 * knows where that was (the path it named the files by) and holds the
 * directory: at the move, a thread of its own makes every link a back link
 * in the store names, and that leads to a file's path below the old place,
 * lead to the new one. The walk grows with the store, so the writer only
 * starts it (and looks again at its next file once it has ended); each
 * link is exchanged only while it holds what was judged, so a removal or
 * the link pass meanwhile keeps what it did. What the old path holds now
 * (nothing, a new directory, another store put there through a link) is
 * never looked at: a link is taken over because the store's own back link
 * names it and it was written with the store's own path. */
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "writer.h"

namespace {

struct take_over {
  capture_instance *inst;
  uint32_t storage;
  std::string from, to;
  pthread_t thread{};
  bool running = false;
};

/* One take-over at a time per storage; ended ones are joined by the next
 * look, or at the writer's end. */
std::mutex jobs_lock;
std::map<std::pair<const capture_instance *, uint32_t>, take_over *> jobs;
/* The place a take-over failed to reach (said once): not walked again at
 * every file, only after the next move. */
std::map<std::pair<const capture_instance *, uint32_t>, std::string> given_up;

void give_up(const take_over &t) {
  std::lock_guard<std::mutex> guard(jobs_lock);
  given_up[{t.inst, t.storage}] = t.to;
}

void run(take_over &t) {
  capture_instance *inst = t.inst;
  storage_slot &s = inst->storages[t.storage];
  const int root = storage_root(inst, t.storage, false);
  if (root < 0) {
    give_up(t);
    return;
  }
  const char *olds[2] = {t.from.c_str(), s.dump_dir};
  unsigned failed = 0;
  link_step_point("take-over", t.to.c_str());
  const int taken = timeline_take_over_moved(inst->timeline_dir, root, olds, t.from == s.dump_dir ? 1 : 2,
                                             t.to.c_str(), &failed);
  link_step_point("taken-over", t.to.c_str());
  if (taken < 0) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Unable to take over the timeline links of %s, moved to %s [%s]: they lead to "
          "its old place until the ring or a restart on %s takes them over", inst->interface_text, t.from.c_str(),
          t.to.c_str(), strerror(errno), t.to.c_str());
    give_up(t);
    return;
  }
  {
    /* Those that failed lead to from still, and are said. */
    std::lock_guard<std::mutex> held(s.links_lock);
    s.links_at = t.to == s.dump_dir ? "" : t.to;
  }
  if (taken > 0)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Took over %d timeline links of files of %s: they lead to %s now",
          inst->interface_text, taken, t.from.c_str(), t.to.c_str());
  if (failed)
    TRACE(TRACE_LEVEL_WARNING, "[%s] %u timeline links of files of %s could not be taken over: they lead to its old "
          "place until the ring or a restart on %s takes them over", inst->interface_text, failed, t.from.c_str(),
          t.to.c_str());
}

void *take_over_thread(void *arg) {
  auto *t = static_cast<take_over *>(arg);
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
  run(*t);
  std::lock_guard<std::mutex> guard(jobs_lock);
  t->running = false;
  return nullptr;
}

}  // namespace

void take_over_moved_links(capture_instance *inst, uint32_t storage, const std::string &from, const std::string &to) {
  if (!inst->timeline_dir || to.empty()) return;
  std::unique_lock<std::mutex> guard(jobs_lock);
  if (const auto g = given_up.find({inst, storage}); g != given_up.end() && g->second == to) return;
  take_over *&t = jobs[{inst, storage}];
  if (t && t->running) return; /* looked at again at the next file */
  std::string was = from;
  if (t) {
    guard.unlock();
    pthread_join(t->thread, nullptr);
    guard.lock();
    delete t;
    t = nullptr;
    /* Where that one took the links. */
    was = storage_links_at(inst->storages[storage]);
    if (was == to) return;
  }
  t = new take_over{inst, storage, was, to};
  t->running = true;
  if (pthread_create(&t->thread, nullptr, take_over_thread, t) == 0) {
    char name[16];
    snprintf(name, sizeof(name), "%u-Move-%u", inst->id, storage);
    pthread_setname_np(t->thread, name);
    return;
  }
  /* No thread to be had: taken over here, as it would be. */
  take_over here = *t;
  delete t;
  t = nullptr;
  guard.unlock();
  run(here);
}

void take_over_moved_wait(capture_instance *inst, uint32_t storage) {
  take_over *t = nullptr;
  {
    std::lock_guard<std::mutex> guard(jobs_lock);
    const auto it = jobs.find({inst, storage});
    if (it == jobs.end()) return;
    t = it->second;
    jobs.erase(it);
  }
  if (!t) return;
  pthread_join(t->thread, nullptr);
  delete t;
}

void link_step_point(const char *name, const char *path) {
  using point_fn = void (*)(const char *, const char *);
  static const point_fn point = reinterpret_cast<point_fn>(dlsym(RTLD_DEFAULT, "stovik_link_pass_point"));
  if (point) point(name, path);
}

std::string storage_links_at(storage_slot &slot) {
  std::lock_guard<std::mutex> held(slot.links_lock);
  return slot.links_at.empty() ? std::string(slot.dump_dir) : slot.links_at;
}
