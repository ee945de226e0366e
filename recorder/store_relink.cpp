/* Linking a store into its timeline at start.
 *
 * Every final file of a storage found at start must be in the timeline:
 * linked by the run that wrote it, linked anew where a kill or a power loss
 * lost its links, linked for the first time where the store was recorded
 * without -A, and, where the store and its timeline were copied or moved
 * together, its copied links taken over (they lead to the original's files,
 * and its back links into the original's timeline). Only the files a kill
 * can leave are linked before capture (the repair's); the others are left
 * to the link pass, a thread of low priority that starts once capture runs,
 * so that a store of any size records at once. A file whose back link and
 * link agree costs a few lookups and no read of its records.
 *
 * The pass never races the storage's own removals: the disk limit, the
 * archiver, remove-ahead and the ring's overwrite claim a file before they
 * remove its links (link_pass_claim). A claimed file is left by the pass;
 * one the pass is working on is waited for. Files this run writes are never
 * the pass's: it takes only those listed before capture. */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "writer.h"

struct link_pass {
  link_pass(capture_instance *i, uint32_t s) : inst(i), sid(s) {}
  struct entry {
    std::string path, index_path;
  };
  capture_instance *inst;
  uint32_t sid;
  std::vector<entry> files;
  /* The lock guards pending and current; claims wait on the condition while
   * the pass works on the file they claim. */
  std::mutex lock;
  std::condition_variable done_with_current;
  std::unordered_map<std::string, size_t> pending; /* path -> files[] */
  std::string current;
  pthread_t thread{};
  bool started = false;
  std::atomic<bool> stop{false}, finished{false};
  /* What the pass did, for its closing line. */
  uint64_t linked = 0, taken = 0, already = 0, failed = 0, same = 0;
  std::string taken_from; /* the first copied timeline met */
};

namespace {

bool time_named(const capture_instance *inst, uint32_t sid) { return inst->storages[sid].disk_limit != 0; }

/* "<sec>.<usec>" at the start of a time-named file, after an optional
 * "<file id>-": the time the writer linked it at. */
bool name_time(const std::string &path, uint32_t &sec, uint32_t &usec) {
  const char *p = path.c_str() + path.rfind('/') + 1;
  const int64_t s = timeline_name_epoch(p);
  const char *dot = strchr(p, '.');
  unsigned long u = 0;
  int used = 0;
  if (s < 0 || s > UINT32_MAX || !dot || sscanf(dot + 1, "%6lu%n", &u, &used) != 1 || used != 6 || dot[7] != '.')
    return false;
  sec = static_cast<uint32_t>(s);
  usec = static_cast<uint32_t>(u);
  return true;
}

/* The timeline a back link leads into, for the log: its target less the
 * slot levels and name. */
std::string timeline_of_back_link(const std::string &path) {
  char target[PKZ_TIMELINE_PATH_MAX];
  const ssize_t n = readlink((path + ".timeline").c_str(), target, sizeof(target) - 1);
  if (n <= 0) return "";
  std::string t(target, static_cast<size_t>(n));
  for (int level = 0; level < 6 && t.rfind('/') != std::string::npos; level++) t.resize(t.rfind('/'));
  return t;
}

const char *index_root(const capture_instance *inst, uint32_t sid) {
  const storage_slot &s = inst->storages[sid];
  return s.index_dir[0] ? s.index_dir : s.dump_dir;
}

/* A pair of which one side is not linked is unlinked whole, so that both
 * are linked anew under one name: PKZ_ADOPT_UNLINKED, or PKZ_ADOPT_ASTRAY
 * when either side's back link named something else; -1 on a failure. */
int unlink_pair(capture_instance *inst, uint32_t sid, const std::string &path, const std::string &index_path,
                int data, int index) {
  if (timeline_remove_links(inst->timeline_dir, inst->storages[sid].dump_dir, path.c_str(), index_root(inst, sid),
                            index_path.c_str(), index_path.empty() ? 0 : 1) != 0 &&
      errno != EPERM && errno != EXDEV)
    return -1;
  return data == PKZ_ADOPT_ASTRAY || index == PKZ_ADOPT_ASTRAY ? PKZ_ADOPT_ASTRAY : PKZ_ADOPT_UNLINKED;
}

/* The file's and its index's links as timeline_adopt_links leaves them, by
 * their back links: PKZ_ADOPT_OWN when both were the file's own,
 * PKZ_ADOPT_TAKEN when copied links were taken over, PKZ_ADOPT_SAME when
 * the data file is a copy of the recording its link leads to,
 * PKZ_ADOPT_UNLINKED or PKZ_ADOPT_ASTRAY when neither has links now; -1 on
 * a failure. */
int settle_links(capture_instance *inst, uint32_t sid, const std::string &path, const std::string &index_path) {
  const int data = timeline_adopt_links(inst->timeline_dir, inst->storages[sid].dump_dir, path.c_str());
  if (data == PKZ_ADOPT_SAME) return data;
  const int index = index_path.empty() ? PKZ_ADOPT_OWN
                                       : timeline_adopt_links(inst->timeline_dir, index_root(inst, sid),
                                                              index_path.c_str());
  if (data < 0 || index < 0) return -1;
  const auto linked = [](int side) {
    return side == PKZ_ADOPT_OWN || side == PKZ_ADOPT_TAKEN || side == PKZ_ADOPT_REPOINTED;
  };
  if (!linked(data) || !linked(index)) return unlink_pair(inst, sid, path, index_path, data, index);
  if (data == PKZ_ADOPT_TAKEN || index == PKZ_ADOPT_TAKEN) return PKZ_ADOPT_TAKEN;
  return data == PKZ_ADOPT_OWN ? index : data;
}

/* The same for a file whose back links led to nothing of its own: its
 * links are looked for at the names its first and least record times give
 * them (a back link lost to a kill, the store copied with its timeline). */
int settle_named(capture_instance *inst, uint32_t sid, const std::string &path, const std::string &index_path,
                 const link_facts &facts) {
  struct timeval first = {static_cast<time_t>(facts.sec), static_cast<suseconds_t>(facts.usec)};
  uint32_t sec, usec;
  if (time_named(inst, sid) && name_time(path, sec, usec))
    first = {static_cast<time_t>(sec), static_cast<suseconds_t>(usec)};
  const struct timeval least = facts.least_known ? facts.least : first;
  const int data = timeline_adopt_named(inst->timeline_dir, inst->storages[sid].dump_dir, path.c_str(), first, least);
  if (data < 0 || data == PKZ_ADOPT_SAME) return data;
  const int index = index_path.empty() ? data
                                       : timeline_adopt_named(inst->timeline_dir, index_root(inst, sid),
                                                              index_path.c_str(), first, least);
  if (index < 0) return -1;
  if (data == PKZ_ADOPT_TAKEN && index == PKZ_ADOPT_TAKEN) return data;
  if (data != PKZ_ADOPT_TAKEN && index != PKZ_ADOPT_TAKEN) return PKZ_ADOPT_UNLINKED;
  return unlink_pair(inst, sid, path, index_path, PKZ_ADOPT_UNLINKED, PKZ_ADOPT_UNLINKED);
}

/* Late links that no longer lead to their file (dangling, something else
 * in their place) are made again, or removed where the file's records no
 * longer reach before its own slot. */
void check_late_links(capture_instance *inst, uint32_t sid, const std::string &path, const std::string &index_path) {
  struct stat st;
  if (lstat((path + ".late.timeline").c_str(), &st) != 0 &&
      (index_path.empty() || lstat((index_path + ".late.timeline").c_str(), &st) != 0))
    return;
  const bool pkz = path.size() > 4 && path.compare(path.size() - 4, 4, ".pkz") == 0;
  const int late = timeline_check_late_links(inst->timeline_dir, inst->storages[sid].dump_dir, path.c_str(),
                                             index_root(inst, sid), index_path.c_str(), index_path.empty() ? 0 : 1,
                                             pkz ? 1 : 0, settings.dir_mode);
  if (late < 0)
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to link %s into the timeline again for its records before its own slot "
          "[error=%d/%s]: a range over them does not find them", inst->interface_text, path.c_str(), errno,
          strerror(errno));
  else if (late > 0)
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s the late entry of %s: its late link %s", inst->interface_text,
          (late & 3) == 1 ? "Made again" : "Removed", path.c_str(),
          late & PKZ_TIMELINE_LATE_ASTRAY ? "led out of the timeline (not followed, removed)" : "no longer led to it");
}

void say_same(capture_instance *inst, const std::string &path) {
  TRACE(TRACE_LEVEL_WARNING, "[%s] Not linking %s into the timeline: its link already leads to the same recording "
        "(a file of its name, size and first record in another store, such as the one it was copied from)",
        inst->interface_text, path.c_str());
}

int link_one(capture_instance *inst, uint32_t sid, const std::string &path, const std::string &index_path,
             const link_facts *facts, link_pass *pass) {
  const char *itf = inst->interface_text;
  /* Both back links there, yet linked anew: a link was lost. */
  const bool had_back_links = [&] {
    struct stat st;
    return lstat((path + ".timeline").c_str(), &st) == 0 &&
           (index_path.empty() || lstat((index_path + ".timeline").c_str(), &st) == 0);
  }();
  const std::string copied_from = pass && pass->taken_from.empty() ? timeline_of_back_link(path) : "";
  int settled = settle_links(inst, sid, path, index_path);
  const bool astray = settled == PKZ_ADOPT_ASTRAY;
  link_facts read;
  if (settled == PKZ_ADOPT_UNLINKED || settled == PKZ_ADOPT_ASTRAY) {
    /* Read once: for its links by name, and to link it anew. */
    if (!facts) {
      if (!read_link_facts(inst, path, index_path, read)) return -1;
      facts = &read;
    }
    settled = settle_named(inst, sid, path, index_path, *facts);
  }
  if (settled < 0) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to check the timeline links of %s [error=%d/%s]", itf, path.c_str(), errno,
          strerror(errno));
    return -1;
  }
  if (settled == PKZ_ADOPT_SAME) {
    say_same(inst, path);
    if (pass) pass->same++;
    return 0;
  }
  if (settled != PKZ_ADOPT_UNLINKED) check_late_links(inst, sid, path, index_path);
  if (settled == PKZ_ADOPT_OWN) return 0;
  if (settled == PKZ_ADOPT_REPOINTED) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] The back links of %s led out of the timeline %s: they lead to its own links "
          "there now, and what they named was not followed", itf, path.c_str(), inst->timeline_dir);
    return 0;
  }
  if (settled == PKZ_ADOPT_TAKEN) {
    TRACE(TRACE_LEVEL_DEBUG, "[%s] Took over the links of %s copied with its timeline", itf, path.c_str());
    if (pass) {
      pass->taken++;
      if (pass->taken_from.empty()) pass->taken_from = copied_from;
    }
    return 1;
  }
  uint32_t sec = facts->sec, usec = facts->usec;
  if (time_named(inst, sid)) name_time(path, sec, usec);
  const bool pkz = path.size() > 4 && path.compare(path.size() - 4, 4, ".pkz") == 0;
  const int rc = link_into_timeline(inst, path.c_str(), index_path.empty() ? nullptr : index_path.c_str(), sec, usec,
                                    pkz, facts->least_known ? &facts->least : nullptr);
  if (rc == PKZ_TIMELINE_LATE_UNLINKED)
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to link %s into the timeline for its records stamped before its own slot "
          "(a clock that stepped back) [error=%d/%s]: a range over them does not find them", itf, path.c_str(), errno,
          strerror(errno));
  else if (rc != 0) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to create timeline links for %s [error=%d/%s]", itf, path.c_str(), errno,
          strerror(errno));
    return -1;
  }
  if (astray)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Linked %s into the timeline again: its back link named what is no link of its "
          "own (left alone)", itf, path.c_str());
  else if (had_back_links)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Linked %s into the timeline again: its back link led to no timeline link of "
          "its own", itf, path.c_str());
  else
    TRACE(TRACE_LEVEL_INFO, "[%s] Linked %s into the timeline: an interrupted run had not", itf, path.c_str());
  if (pass) pass->linked++;
  return 1;
}

link_pass *pass_of(capture_instance *inst, uint32_t sid) {
  return inst->writer_states[sid].link_pass.load(std::memory_order_acquire);
}

/* A recorder stopped by a signal or a failure stops the pass at its current
 * file (the next start goes on); at the end of a file input it goes on to
 * its end, so that such a run leaves its store whole. */
bool stopped(const link_pass &p) {
  return p.inst->shutdown_stage.load(std::memory_order_acquire) != shutdown_none &&
         stop_cause.load(std::memory_order_acquire) != 0;
}

/* The next file for the pass, marked as the one it works on; false when
 * none is left or a stop was asked for. */
bool take_next(link_pass &p, size_t &at, size_t &i, bool until_stop) {
  std::lock_guard<std::mutex> guard(p.lock);
  p.current.clear();
  p.done_with_current.notify_all();
  while (at > 0 && !p.stop.load(std::memory_order_acquire) && !(until_stop && stopped(p))) {
    i = --at;
    auto it = p.pending.find(p.files[i].path);
    if (it == p.pending.end()) continue; /* claimed: removed or overwritten */
    p.pending.erase(it);
    p.current = p.files[i].path;
    return true;
  }
  return false;
}

/* A test may hold the pass before its first file while the path named by
 * STOVIK_TEST_HOLD_LINK_PASS exists, to see capture run beside it. */
void test_hold(link_pass &p) {
  const char *hold = getenv("STOVIK_TEST_HOLD_LINK_PASS");
  struct stat st;
  while (hold && *hold && lstat(hold, &st) == 0 && !p.stop.load(std::memory_order_acquire) &&
         p.inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_none)
    recorder_sleep_usec(10000);
}

/* Paths in the order of their numbers: "1/9.pcap" before "1/10.pcap", a
 * time-named "<sec>.<usec>" by its time. */
bool number_order(const std::string &a, const std::string &b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ie = i, je = j;
      while (ie < a.size() && a[ie] == '0') ie++;
      while (je < b.size() && b[je] == '0') je++;
      size_t ia = ie, jb = je;
      while (ia < a.size() && isdigit(static_cast<unsigned char>(a[ia]))) ia++;
      while (jb < b.size() && isdigit(static_cast<unsigned char>(b[jb]))) jb++;
      if (ia - ie != jb - je) return ia - ie < jb - je;
      const int c = a.compare(ie, ia - ie, b, je, jb - je);
      if (c != 0) return c < 0;
      i = ia, j = jb;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      i++, j++;
    }
  }
  return a.size() - i < b.size() - j;
}

int run_pass(link_pass &p, bool until_stop) {
  {
    std::lock_guard<std::mutex> guard(p.lock);
    std::sort(p.files.begin(), p.files.end(),
              [](const link_pass::entry &a, const link_pass::entry &b) { return number_order(a.path, b.path); });
    std::unordered_map<std::string, size_t> still;
    for (size_t i = 0; i < p.files.size(); i++)
      if (p.pending.count(p.files[i].path)) still.emplace(p.files[i].path, i);
    p.pending.swap(still);
  }
  test_hold(p);
  struct timespec began;
  clock_gettime(CLOCK_MONOTONIC, &began);
  const char *itf = p.inst->interface_text;
  const char *dir = p.inst->storages[p.sid].dump_dir;
  /* Newest first: the ring and the disk limit remove the oldest files, so
   * the pass meets them last, and the newest records are found first. */
  size_t at = p.files.size(), i = 0, seen = 0;
  while (take_next(p, at, i, until_stop)) {
    seen++;
    const int rc = link_one(p.inst, p.sid, p.files[i].path, p.files[i].index_path, nullptr, &p);
    if (rc == 0) p.already++;
    else if (rc < 0) p.failed++;
  }
  struct timespec ended;
  clock_gettime(CLOCK_MONOTONIC, &ended);
  const double secs = static_cast<double>(ended.tv_sec - began.tv_sec) + (ended.tv_nsec - began.tv_nsec) / 1e9;
  if (p.taken && !p.taken_from.empty())
    TRACE(TRACE_LEVEL_WARNING, "[%s] Relinked %llu files of %s whose links were copied with their timeline from %s: "
          "their links in %s lead to them now, and nothing of %s was changed", itf,
          static_cast<unsigned long long>(p.taken), dir, p.taken_from.c_str(), p.inst->timeline_dir,
          p.taken_from.c_str());
  else if (p.taken)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Relinked %llu files of %s whose links were copied with their timeline: their "
          "links in %s lead to them now, and nothing of the original was changed", itf,
          static_cast<unsigned long long>(p.taken), dir, p.inst->timeline_dir);
  if (p.same)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Left %llu files of %s out of the timeline %s: it already leads to the same "
          "recordings in another store (see above)", itf, static_cast<unsigned long long>(p.same), dir,
          p.inst->timeline_dir);
  const unsigned long long done = p.linked + p.taken;
  if (at > 0)
    TRACE(TRACE_LEVEL_INFO, "[%s] Link pass over %s stopped: linked %llu files into the timeline %s, %llu of %llu "
          "files left to the next start", itf, dir, done, p.inst->timeline_dir,
          static_cast<unsigned long long>(p.files.size() - seen), static_cast<unsigned long long>(p.files.size()));
  else
    TRACE(TRACE_LEVEL_INFO, "[%s] Link pass over %s done in %.2f s: linked %llu files into the timeline %s (%llu "
          "linked anew, %llu taken over from a copied timeline; %llu were linked already%s)", itf, dir, secs, done,
          p.inst->timeline_dir, static_cast<unsigned long long>(p.linked), static_cast<unsigned long long>(p.taken),
          static_cast<unsigned long long>(p.already), p.failed ? ", some could not be linked: see above" : "");
  p.finished.store(true, std::memory_order_release);
  return static_cast<int>(done);
}

void *pass_thread(void *arg) {
  auto *p = static_cast<link_pass *>(arg);
  /* Capture and the writer come first, on the processor and on the disk. */
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  constexpr int IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_SHIFT = 13, IOPRIO_WHO_PROCESS = 1;
  syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_BE << IOPRIO_CLASS_SHIFT | 7);
  run_pass(*p, true);
  return nullptr;
}

void free_pass(capture_instance *inst, uint32_t sid) {
  link_pass *p = inst->writer_states[sid].link_pass.exchange(nullptr, std::memory_order_acq_rel);
  if (p && p->started) {
    p->stop.store(true, std::memory_order_release);
    pthread_join(p->thread, nullptr);
  }
  delete p;
}

/* Made once per storage, by its writer's repair. */
std::mutex pass_creation;

}  // namespace

int link_stored_file(capture_instance *inst, uint32_t storage, const std::string &path,
                     const std::string &index_path, const link_facts *facts) {
  return link_one(inst, storage, path, index_path, facts, nullptr);
}

void link_pass_add(capture_instance *inst, uint32_t storage, const std::string &path, const std::string &index_path) {
  link_pass *p = pass_of(inst, storage);
  if (!p) {
    std::lock_guard<std::mutex> guard(pass_creation);
    if (!(p = pass_of(inst, storage))) {
      p = new link_pass(inst, storage);
      inst->writer_states[storage].link_pass.store(p, std::memory_order_release);
    }
  }
  std::lock_guard<std::mutex> guard(p->lock);
  if (p->pending.emplace(path, p->files.size()).second) p->files.push_back({path, index_path});
}

void link_pass_start(capture_instance *inst, uint32_t storage) {
  link_pass *p = pass_of(inst, storage);
  if (!p || p->started) return;
  char name[16];
  snprintf(name, sizeof(name), "%u-Link-%u", inst->id, storage);
  p->started = pthread_create(&p->thread, nullptr, pass_thread, p) == 0;
  if (p->started) pthread_setname_np(p->thread, name);
  else {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to start the link pass over %s [%s]: its files are linked at the next "
          "start", inst->interface_text, inst->storages[storage].dump_dir, strerror(errno));
  }
}

void link_pass_stop(capture_instance *inst, uint32_t storage, bool at_once) {
  link_pass *p = pass_of(inst, storage);
  if (!p || !p->started) return;
  if (at_once) p->stop.store(true, std::memory_order_release);
  pthread_join(p->thread, nullptr);
  p->started = false;
}

int link_pass_run(capture_instance *inst, uint32_t storage) {
  link_pass *p = pass_of(inst, storage);
  const int done = p ? run_pass(*p, false) : 0;
  free_pass(inst, storage);
  return done;
}

void link_pass_wait(capture_instance *inst, uint32_t storage) {
  for (link_pass *p; (p = pass_of(inst, storage)) && !p->finished.load(std::memory_order_acquire);)
    recorder_sleep_usec(1000);
}

void link_pass_free(capture_instance *inst) {
  for (uint32_t s = 0; s < MAX_STORAGES; s++) free_pass(inst, s);
}

void link_pass_claim(capture_instance *inst, const char *path) {
  for (uint32_t s = 0; s < inst->storage_count; s++) {
    link_pass *p = pass_of(inst, s);
    if (!p) continue;
    std::unique_lock<std::mutex> guard(p->lock);
    p->done_with_current.wait(guard, [&] { return p->current != path; });
    auto it = p->pending.find(path);
    if (it == p->pending.end()) continue;
    const link_pass::entry &e = p->files[it->second];
    p->pending.erase(it);
    /* Copied links lead into another store: taken over now, the links
     * removed next are this timeline's. */
    const int settled = settle_links(inst, s, e.path, e.index_path);
    link_facts facts;
    if ((settled == PKZ_ADOPT_UNLINKED || settled == PKZ_ADOPT_ASTRAY) &&
        read_link_facts(inst, e.path, e.index_path, facts))
      settle_named(inst, s, e.path, e.index_path, facts);
    return;
  }
}
