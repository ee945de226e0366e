/* Linking a store into its timeline at start.
 *
 * Every final file of a storage found at start must be in the timeline:
 * linked anew where a kill lost its links or the store was recorded without
 * -A, its copied links taken over where the store moved or was copied with
 * its timeline. Only the files a kill can leave are linked before capture;
 * the others are left to the link pass, a thread of low priority, so that a
 * store of any size records at once.
 *
 * The pass judges in its own thread and plans each change; the writer makes
 * the plan between its files, so it judges nothing and opens nothing of
 * another store. Removers claim a file (link_pass_claim) without waiting for
 * the pass; a claim judges by its own store and timeline alone, and leaves
 * a link into another place as it is.
 *
 * The store's own record is the only authority for a change: the
 * directory it holds, its files and their back links, and the places its
 * identity says it was at. Only the store it was copied from is asked
 * anything (whether a file of its own is the same recording), through the
 * pass's looks: one at a time, bounded, and never again at a store that
 * gave no answer this pass. */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <map>
#include <utility>
#include <vector>

#include "pkz_beneath.h"
#include "writer.h"

/* Paths in the order of their numbers: "1/9.pcap" before "1/10.pcap", a
 * time-named "<sec>.<usec>" by its time; names the numbers do not tell
 * apart ("01" and "1") by their bytes. */
struct by_number {
  bool operator()(const std::string &a, const std::string &b) const;
};

struct link_pass {
  link_pass(capture_instance *i, uint32_t s) : inst(i), sid(s) {}
  struct entry {
    std::string path, index_path;
  };
  /* A change of the current file's links, handed to the server. */
  struct change_call {
    void (*run)(void *);
    void *ctx;
  };
  capture_instance *inst;
  uint32_t sid;
  /* The lock guards what follows up to the thread; it is held only for
   * bookkeeping, never over a file's links or records. */
  std::mutex lock;
  std::condition_variable moved;
  /* The repair's files, ordered into todo when the pass begins. Until then
   * (ordered false) a claim is only noted in claimed_early. */
  std::vector<entry> found;
  bool ordered = false;
  std::vector<std::string> claimed_early;
  /* What is left to do, path -> index path ("" for none): a file leaves it
   * when the pass takes it or a claim does. */
  std::map<std::string, std::string, by_number> todo;
  /* The numbered ring's first file this run writes: the oldest, which the
   * writer overwrites first, those after it next; empty for a store whose
   * highest number or time is its newest. */
  std::string first_written;
  entry current;
  /* current's data file as the pass took it (there false: none was): a
   * change is made only while its name leads to that file. */
  bool current_there = false;
  dev_t current_dev = 0;
  ino_t current_ino = 0;
  /* Set by a claim of current; read by the walk of its records, by the
   * pass's looks into other stores, and by the server before it makes a
   * change of its links. */
  std::atomic<bool> current_claimed{false};
  /* The change the pass has handed over and waits for (null: none); made,
   * once served, tells whether it was made or dropped. pending mirrors
   * handed for the server's look without the lock. */
  const change_call *handed = nullptr;
  bool made = false;
  std::atomic<bool> pending{false};
  /* Set while the server makes a change of current's links: a claim of
   * current from another thread waits until it is made. */
  bool applying = false;
  /* Goes to its end whatever stops the recorder (link_pass_run). */
  bool to_end = false;
  /* Why the current file's change was not made, where it was not claimed
   * nor the pass stopped: a store its links lead into gave no answer in
   * time, they changed at every look, or a change failed (errno in
   * failure). */
  enum { judged, no_answer, changing, failing } unjudged = judged;
  int failure = 0;
  /* The pass's looks into other stores (the pass's thread's own). */
  pkz_timeline_looks *looks = nullptr;
  pthread_t thread{};
  bool started = false;
  std::atomic<bool> stop{false}, finished{false};
  /* What the pass did, for its closing line; the pass's own. */
  uint64_t total = 0, linked = 0, taken = 0, already = 0, failed = 0, given_up = 0, same = 0;
  /* A test's preloaded hook, called at each named point of the pass and of
   * its server (see recorder/tests/link_pass_hooks.cpp): null but under
   * such a test. */
  void (*point)(const char *name, const char *path) = nullptr;
};

/* "<sec>.<usec>" at the start of a time-named file, after an optional
 * "<file id>-": the time the writer linked it at. */
bool name_time(const std::string &path, uint32_t &sec, uint32_t &usec) {
  const char *p = path.c_str() + path.rfind('/') + 1;
  const int64_t s = timeline_name_epoch(p);
  const char *dot = strchr(p, '.');
  /* Six digits, no sign or blanks. */
  const auto digit = [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; };
  if (s < 0 || s > UINT32_MAX || !dot || !std::all_of(dot + 1, dot + 7, digit) || dot[7] != '.') return false;
  sec = static_cast<uint32_t>(s);
  usec = static_cast<uint32_t>(strtoul(dot + 1, nullptr, 10));
  return true;
}

namespace {

bool time_named(const capture_instance *inst, uint32_t sid) { return inst->storages[sid].disk_limit != 0; }

/* Where the file's back link leads ("" where it has none), read once for
 * what follows. */
std::string back_link_target(const std::string &path) {
  char target[PKZ_TIMELINE_PATH_MAX];
  const ssize_t n = readlink((path + ".timeline").c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

/* Where a file and its index are reached at a step: below the place the
 * directory held is at now (its name as given only while that leads to
 * it), as the writer links its own files; never what the storage's name
 * holds once the store went elsewhere. */
struct place {
  std::string store, index_store, path, index_path;
};

/* false (ENOENT) where no path leads to the directory held. */
bool place_now(capture_instance *inst, uint32_t sid, const std::string &path, const std::string &index_path,
               place &at) {
  at.store = held_root_path(inst, sid, false).path;
  at.index_store = held_root_path(inst, sid, true).path;
  at.path = shown_path(inst, sid, path.c_str()).path;
  at.index_path = index_path.empty() ? "" : shown_path(inst, sid, index_path.c_str()).path;
  if (at.store.empty() || at.path.empty() || (!index_path.empty() && (at.index_store.empty() || at.index_path.empty()))) {
    errno = ENOENT;
    return false;
  }
  return true;
}

/* A pair of which one side is not linked is unlinked whole, so that both
 * are linked anew under one name: PKZ_ADOPT_UNLINKED, or PKZ_ADOPT_ASTRAY
 * when either side's back link named something else; -1 on a failure. */
int unlink_pair(capture_instance *inst, const place &at, int data, int index, pkz_timeline_plan *plan) {
  if (timeline_remove_links_plan(plan, inst->timeline_dir, at.store.c_str(), at.path.c_str(), at.index_store.c_str(),
                                 at.index_path.c_str(), at.index_path.empty() ? 0 : 1) != 0 &&
      errno != EPERM && errno != EXDEV)
    return -1;
  return data == PKZ_ADOPT_ASTRAY || index == PKZ_ADOPT_ASTRAY ? PKZ_ADOPT_ASTRAY : PKZ_ADOPT_UNLINKED;
}

/* The file's and its index's links as timeline_adopt_links leaves them, by
 * their back links: PKZ_ADOPT_OWN when both were the file's own,
 * PKZ_ADOPT_TAKEN when copied links were taken over, PKZ_ADOPT_SAME when
 * the data file is a copy of the recording its link leads to,
 * PKZ_ADOPT_UNLINKED or PKZ_ADOPT_ASTRAY when neither has links now; -1 on
 * a failure. Its changes go to plan (null: made at once). */
int settle_links(capture_instance *inst, const place &at, pkz_timeline_plan *plan, char *same = nullptr) {
  const int data = timeline_adopt_links_plan(plan, inst->timeline_dir, at.store.c_str(), at.path.c_str(), same,
                                             same ? PKZ_TIMELINE_PATH_MAX : 0);
  if (data == PKZ_ADOPT_SAME) return data;
  const int index = at.index_path.empty() ? PKZ_ADOPT_OWN
                                          : timeline_adopt_links_plan(plan, inst->timeline_dir, at.index_store.c_str(),
                                                                      at.index_path.c_str(), nullptr, 0);
  if (data < 0 || index < 0) return -1;
  const auto linked = [](int side) {
    return side == PKZ_ADOPT_OWN || side == PKZ_ADOPT_TAKEN || side == PKZ_ADOPT_REPOINTED;
  };
  if (!linked(data) || !linked(index)) return unlink_pair(inst, at, data, index, plan);
  if (data == PKZ_ADOPT_TAKEN || index == PKZ_ADOPT_TAKEN) return PKZ_ADOPT_TAKEN;
  return data == PKZ_ADOPT_OWN ? index : data;
}

/* The same for a file whose back links led to nothing of its own: its
 * links are looked for at the names its first and least record times give
 * them (a back link lost to a kill, the store copied with its timeline). */
int settle_named(capture_instance *inst, uint32_t sid, const std::string &path, const place &at,
                 const link_facts &facts, pkz_timeline_plan *plan, char *same = nullptr) {
  struct timeval first = {static_cast<time_t>(facts.sec), static_cast<suseconds_t>(facts.usec)};
  uint32_t sec, usec;
  if (time_named(inst, sid) && name_time(path, sec, usec))
    first = {static_cast<time_t>(sec), static_cast<suseconds_t>(usec)};
  /* A least time not known (a claim reads no records) has the late entry
   * looked for by its own name. */
  const struct timeval least = facts.least_known ? facts.least : timeval{-1, 0};
  const int data = timeline_adopt_named_plan(plan, inst->timeline_dir, at.store.c_str(), at.path.c_str(), first, least,
                                             same, same ? PKZ_TIMELINE_PATH_MAX : 0);
  if (data < 0 || data == PKZ_ADOPT_SAME) return data;
  const int index = at.index_path.empty() ? data
                                          : timeline_adopt_named_plan(plan, inst->timeline_dir, at.index_store.c_str(),
                                                                      at.index_path.c_str(), first, least, nullptr, 0);
  if (index < 0) return -1;
  if (data == PKZ_ADOPT_TAKEN && index == PKZ_ADOPT_TAKEN) return data;
  if (data != PKZ_ADOPT_TAKEN && index != PKZ_ADOPT_TAKEN) return PKZ_ADOPT_UNLINKED;
  return unlink_pair(inst, at, PKZ_ADOPT_UNLINKED, PKZ_ADOPT_UNLINKED, plan);
}

/* Late links that no longer lead to their file (dangling, something else
 * in their place) are made again, or removed where the file's records no
 * longer reach before its own slot, from steps where a walk noted them.
 * The records are never read here: without steps, where making the entry
 * again needs them, nothing is changed and PKZ_TIMELINE_LATE_SPANS
 * returned. */
int check_late_links(capture_instance *inst, uint32_t sid, const std::string &path, const std::string &index_path,
                     const place &at, const pkz_record_steps *steps, pkz_timeline_plan *plan) {
  struct stat st;
  if (!stored_lstat(inst, sid, (path + ".late.timeline").c_str(), &st) &&
      (index_path.empty() || !stored_lstat(inst, sid, (index_path + ".late.timeline").c_str(), &st)))
    return 0;
  const bool pkz = path.size() > 4 && path.compare(path.size() - 4, 4, ".pkz") == 0;
  return timeline_check_late_links_plan(plan, inst->timeline_dir, at.store.c_str(), at.path.c_str(),
                                        at.index_store.c_str(), at.index_path.c_str(), index_path.empty() ? 0 : 1,
                                        pkz ? 1 : 0, steps, settings.dir_mode);
}

/* What check_late_links did (late, with errno err), once it is made. */
void say_late(capture_instance *inst, const std::string &path, int late, int err) {
  if (late < 0)
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to link %s into the timeline again for its records before its own slot "
          "[error=%d/%s]: a range over them does not find them", inst->interface_text, path.c_str(), err,
          strerror(err));
  else if (late > 0 && late != PKZ_TIMELINE_LATE_SPANS)
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s the late entry of %s: its late link %s", inst->interface_text,
          (late & 3) == 1 ? "Made again" : "Removed", path.c_str(),
          late & PKZ_TIMELINE_LATE_ASTRAY ? "led out of the timeline (not followed, removed)" : "no longer led to it");
}

/* A copy of a recording the timeline leads to in another store gets an
 * entry of its own beside that store's link, read only once that link is
 * gone: whichever store removes its file first, the records stay found. */
int link_copy(capture_instance *inst, uint32_t sid, const place &at, const char *same, pkz_timeline_plan *plan) {
  const storage_slot &s = inst->storages[sid];
  if (!s.store_id[0]) return errno = 0, -1;
  return timeline_link_copy_plan(plan, inst->timeline_dir, at.store.c_str(), at.path.c_str(), at.index_store.c_str(),
                                 at.index_path.c_str(), at.index_path.empty() ? 0 : 1, same, s.store_id);
}

/* What link_copy did (rc, with errno err: 0 where the store has no
 * identity), once it is made. */
void say_copy(capture_instance *inst, const std::string &path, int rc, int err) {
  const std::string why = rc == 0 ? "" : err ? strerror(err) : "the store has no identity";
  TRACE(TRACE_LEVEL_WARNING, "[%s] Not linking %s into the timeline: its link already leads to the same recording "
        "in another store, such as the one it was copied from; %s%s%s", inst->interface_text, path.c_str(),
        rc == 0 ? "it has an entry of its own there, read once that store removes its file"
                : "unable to give it an entry of its own [",
        why.c_str(), rc == 0 ? "" : "]: its records are not found through the timeline once that store removes its file");
}

/* link_one's answer for a file claimed while the pass had it: left to the
 * claimer, which removes whatever links it has. */
constexpr int GIVEN_UP = 2;

void pass_point(const link_pass *p, const char *name, const char *path) {
  if (p && p->point) p->point(name, path);
}

bool claimed(const link_pass *p) { return p && p->current_claimed.load(std::memory_order_acquire); }

/* A recorder stopped by a signal or a failure stops the pass at its current
 * file (the next start goes on); at the end of a file input it goes on to
 * its end, so that such a run leaves its store whole, unless a signal
 * comes meanwhile (main acts on it only once the writers have ended, and
 * they wait for the pass). */
bool stopped(const link_pass &p) {
  return p.inst->shutdown_stage.load(std::memory_order_acquire) != shutdown_none &&
         (stop_cause.load(std::memory_order_acquire) != 0 || termination_pending());
}

/* The plan reaches a stored file only beneath the storage's directories as
 * held: a store moved while it is judged leaves it stale. */
void hold_stores(pkz_timeline_plan *plan, capture_instance *inst, uint32_t sid) {
  for (const bool index : {false, true})
    if (plan && storage_root(inst, sid, index) >= 0) timeline_plan_hold_store(plan, storage_root(inst, sid, index));
}

/* The places the store was at, as its record names them: links that lead
 * to a file's path below one of them are the file's own. */
void made_at(pkz_timeline_plan *plan, capture_instance *inst, uint32_t sid) {
  storage_slot &s = inst->storages[sid];
  const std::string places[] = {s.dump_dir, s.index_dir, storage_links_at(s), s.moved_from,
                                held_root_path(inst, sid, false).path, held_root_path(inst, sid, true).path};
  for (const std::string &root : places)
    if (plan && !root.empty()) timeline_plan_made_at(plan, root.c_str());
}

/* The symbolic links the store was given by (-o, -I), each while it leads
 * to the directory held: a link made below one names a file of the store,
 * as one made at the path the store is reached by now does. */
void given_at(pkz_timeline_plan *plan, capture_instance *inst, uint32_t sid) {
  const storage_slot &s = inst->storages[sid];
  for (const bool index : {false, true}) {
    const std::string &given = index ? s.index_given : s.dump_given;
    const int root = storage_root(inst, sid, index);
    struct stat a, b;
    if (plan && !given.empty() && root >= 0 && stat(given.c_str(), &a) == 0 && fstat(root, &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      timeline_plan_given_at(plan, given.c_str());
  }
}

/* A plan of the pass's: its looks into other stores (the store copied
 * from alone) go through the pass's looks, and end once the pass stops or
 * its current file is claimed. Null where none could be made. */
pkz_timeline_plan *judging_plan(link_pass &p) {
  pkz_timeline_plan *plan = timeline_plan_new(p.inst->timeline_dir, 0);
  hold_stores(plan, p.inst, p.sid);
  made_at(plan, p.inst, p.sid);
  given_at(plan, p.inst, p.sid);
  if (plan) timeline_plan_copied_from(plan, p.inst->storages[p.sid].store_from);
  if (!p.looks) {
    const auto ends = [](void *ctx) {
      const auto *pass = static_cast<const link_pass *>(ctx);
      return pass->stop.load(std::memory_order_acquire) || stopped(*pass) || claimed(pass) ? 1 : 0;
    };
    p.looks = timeline_looks_new(static_cast<unsigned>(original_identity_wait_ms.load(std::memory_order_relaxed)),
                                 ends, &p);
  }
  timeline_plan_looks(plan, p.looks);
  return plan;
}

/* A look of the pass's gave no answer: said where the file is not claimed
 * and the pass not stopping, which end looks at once. */
void unanswered_by(link_pass &p) {
  if (!claimed(&p) && !p.stop.load(std::memory_order_acquire) && !stopped(p)) p.unjudged = link_pass::no_answer;
}

/* current's data file as it is now, for the server's look; only the pass
 * notes it, before it hands a change over. */
void note_current(link_pass &p) {
  struct stat st;
  p.current_there = stored_lstat(p.inst, p.sid, p.current.path.c_str(), &st);
  p.current_dev = p.current_there ? st.st_dev : 0;
  p.current_ino = p.current_there ? st.st_ino : 0;
}

/* Whether current's data file is still the one the pass took. */
bool still_current(link_pass &p) {
  struct stat st;
  const bool there = stored_lstat(p.inst, p.sid, p.current.path.c_str(), &st);
  return there == p.current_there && (!there || (st.st_dev == p.current_dev && st.st_ino == p.current_ino));
}

/* Makes the change handed over, if any, in the calling thread: only while
 * its file is unclaimed, the pass not stopped, and the file still the one
 * the pass took. true when one was served (made or dropped). */
bool serve(link_pass &p) {
  if (!p.pending.load(std::memory_order_acquire)) return false;
  std::unique_lock<std::mutex> guard(p.lock);
  const link_pass::change_call *call = p.handed;
  if (!call || p.applying) return false;
  const bool go = !p.current_claimed.load(std::memory_order_relaxed) && !p.stop.load(std::memory_order_acquire);
  p.applying = true;
  const std::string path = p.current.path;
  guard.unlock();
  pass_point(&p, "serve", path.c_str());
  /* Looked at again by the hand that makes the change: a name that no
   * longer leads to the file taken is no longer the pass's to change. */
  const bool made = go && still_current(p);
  if (made) call->run(call->ctx);
  else if (go)
    TRACE(TRACE_LEVEL_DEBUG, "[%s] Left %s alone: it is no longer the file the link pass took", p.inst->interface_text,
          path.c_str());
  guard.lock();
  p.applying = false;
  p.made = made;
  p.handed = nullptr;
  p.pending.store(false, std::memory_order_release);
  p.moved.notify_all();
  guard.unlock();
  pass_point(&p, "served", path.c_str());
  return true;
}

/* Hands fn, a change of the current file's links, to the thread that
 * serves the pass, and waits until it is served: whether it was made. */
template <typename F>
bool hand(link_pass *p, F &fn) {
  {
    std::lock_guard<std::mutex> guard(p->lock);
    if (p->current_claimed.load(std::memory_order_relaxed)) return false;
  }
  pass_point(p, "change", p->current.path.c_str());
  const link_pass::change_call call = {[](void *ctx) { (*static_cast<F *>(ctx))(); }, &fn};
  {
    std::lock_guard<std::mutex> guard(p->lock);
    p->handed = &call;
    p->pending.store(true, std::memory_order_release);
    p->moved.notify_all();
  }
  pass_point(p, "hand", p->current.path.c_str());
  bool made;
  {
    std::unique_lock<std::mutex> guard(p->lock);
    p->moved.wait(guard, [p] { return p->handed == nullptr; });
    made = p->made;
  }
  pass_point(p, "changed", p->current.path.c_str());
  return made && !claimed(p);
}

/* One change of the pass's current file's links: judge plans it in the
 * pass's thread, and the thread that serves the pass makes the plan.
 * Where a name no longer held what was judged, the change is judged again
 * from what is there now, a few times. Without a pass (a file linked
 * before capture) the plan is made at once. false where it was not made:
 * the file is the claimer's, the pass stops, or (unjudged set) a place
 * its links lead into gave no answer, they changed at every look, or a
 * change failed. */
template <typename J>
bool change(link_pass *p, capture_instance *inst, uint32_t sid, J &&judge) {
  if (!p) {
    link_pass alone(inst, sid);
    pkz_timeline_plan *plan = judging_plan(alone);
    if (plan) judge(plan);
    const bool answered = plan && !timeline_plan_unanswered(plan) && !timeline_plan_stale(plan);
    if (answered) timeline_plan_apply(plan);
    timeline_plan_free(plan);
    timeline_looks_free(alone.looks);
    return answered;
  }
  constexpr int ROUNDS = 8;
  for (int round = 0; round < ROUNDS; round++) {
    pkz_timeline_plan *plan = judging_plan(*p);
    if (!plan) return false;
    judge(plan);
    if (timeline_plan_stale(plan)) {
      /* Moved while judged: judged again where it went. */
      timeline_plan_free(plan);
      continue;
    }
    if (timeline_plan_unanswered(plan)) {
      timeline_plan_free(plan);
      unanswered_by(*p);
      return false;
    }
    int rc = 0, err = 0;
    auto apply = [&] { rc = timeline_plan_apply(plan), err = errno; };
    const bool made = hand(p, apply);
    timeline_plan_free(plan);
    if (!made) return false;
    if (rc == 0) return true;
    if (err != EAGAIN) {
      p->unjudged = link_pass::failing;
      p->failure = err;
      return false;
    }
  }
  p->unjudged = link_pass::changing;
  return false;
}

int link_one(capture_instance *inst, uint32_t sid, const std::string &path, const std::string &index_path,
             const link_facts *facts, link_pass *pass) {
  const char *itf = inst->interface_text;
  /* A change not made: the file was claimed (or the pass stops), or its
   * links could not be judged. */
  const auto not_made = [&] {
    if (!pass || pass->unjudged == link_pass::no_answer)
      TRACE(TRACE_LEVEL_WARNING, "[%s] Left the timeline links of %s as they are: a link of it leads into another "
            "place, which gave no answer (out of reach, no store this one was copied from, or no reply within "
            "%.1f s); nothing was changed, and it is asked again at the next start", itf, path.c_str(),
            static_cast<double>(original_identity_wait_ms.load(std::memory_order_relaxed)) / 1000);
    if (!pass || pass->unjudged == link_pass::no_answer) return -1;
    if (claimed(pass) || pass->unjudged == link_pass::judged) return GIVEN_UP;
    if (pass->failure == EMLINK && pass->unjudged == link_pass::failing)
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to change the timeline links of %s: every name aside in the level of a "
            "link of it (.<name>.<pid>.<n>.gone or .moved) is taken; remove those the readers name; it is linked "
            "at the next start", itf, path.c_str());
    else if (pass->unjudged == link_pass::changing)
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to check the timeline links of %s: what they lead to changed at every "
            "look; it is linked at the next start", itf, path.c_str());
    else
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to change the timeline links of %s [error=%d/%s]: it is linked at the "
            "next start", itf, path.c_str(), pass->failure, strerror(pass->failure));
    return -1;
  };
  /* The most files: linked as they stay. Only read, so no change to hand
   * over. */
  place seen;
  if (pass && place_now(inst, sid, path, index_path, seen)) {
    pkz_timeline_plan *looks = judging_plan(*pass);
    const bool intact = timeline_links_intact_plan(looks, inst->timeline_dir, seen.store.c_str(), seen.path.c_str(),
                                                   seen.index_store.c_str(), seen.index_path.c_str(),
                                                   index_path.empty() ? 0 : 1);
    const bool unanswered = !looks || timeline_plan_unanswered(looks);
    timeline_plan_free(looks);
    if (intact) return 0;
    if (unanswered) unanswered_by(*pass);
    if (unanswered || claimed(pass)) return not_made();
  }
  /* A link of its own a kill (or a put-back that failed) left at a name
   * aside goes back to the name its back link names, while that is free.
   * Looked for first without a change, which most files need not hand. */
  char put_at[PKZ_TIMELINE_PATH_MAX] = "";
  int put = 0;
  const auto put_back = [&](pkz_timeline_plan *plan) {
    place here;
    put = place_now(inst, sid, path, index_path, here)
              ? timeline_put_back_plan(plan, inst->timeline_dir, here.store.c_str(), here.path.c_str(),
                                       here.index_store.c_str(), here.index_path.c_str(), index_path.empty() ? 0 : 1,
                                       put_at, sizeof put_at)
              : 0;
  };
  {
    link_pass alone(inst, sid);
    pkz_timeline_plan *probe = judging_plan(pass ? *pass : alone);
    if (probe) put_back(probe);
    timeline_plan_free(probe);
    timeline_looks_free(alone.looks);
  }
  if (put > 0 && !change(pass, inst, sid, put_back)) return not_made();
  if (put > 0)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Put back the timeline link %s of %s, which a change had left at a name aside "
          "(a kill, or a put-back that failed)", itf, put_at, path.c_str());
  /* Both back links there, yet linked anew: a link was lost. */
  const bool had_back_links = [&] {
    struct stat st;
    return stored_lstat(inst, sid, (path + ".timeline").c_str(), &st) &&
           (index_path.empty() || stored_lstat(inst, sid, (index_path + ".timeline").c_str(), &st));
  }();
  const std::string back_link = pass && !seen.path.empty() ? back_link_target(seen.path) : "";
  /* A copy entry whose identity part does not parse (renamed by hand) is no
   * link the timeline reads: the file is linked anew. */
  const std::string unreadable =
      timeline_copy_unreadable(back_link.substr(back_link.rfind('/') + 1).c_str()) ? back_link : "";
  const std::atomic<bool> *abandon = pass ? &pass->current_claimed : nullptr;
  /* Steps a read noted spare a second walk. */
  const auto noted = [&facts] { return facts && facts->steps_known ? &facts->steps : nullptr; };
  char same[PKZ_TIMELINE_PATH_MAX] = "";
  int settled = -1, settle_error = 0, late = 0, late_error = 0, copied = 1, copy_error = 0;
  /* What a settled file's late links need, and a file the timeline leads
   * to the same recording of gets its entry, in the same change; said
   * once it is made. */
  const auto settle_rest = [&](const place &at, pkz_timeline_plan *plan) {
    if (settled == PKZ_ADOPT_SAME) {
      copied = link_copy(inst, sid, at, same, plan);
      copy_error = errno;
    } else if (settled >= 0 && settled != PKZ_ADOPT_UNLINKED && settled != PKZ_ADOPT_ASTRAY) {
      late = check_late_links(inst, sid, path, index_path, at, noted(), pass ? plan : nullptr);
      late_error = errno;
    }
  };
  const auto say_rest = [&] {
    if (copied != 1) say_copy(inst, path, copied, copy_error);
    say_late(inst, path, late, late_error);
    copied = 1;
    if (late != PKZ_TIMELINE_LATE_SPANS) late = 0;
  };
  /* Each step reaches the file where it is at that step. */
  place at;
  if (!change(pass, inst, sid, [&](pkz_timeline_plan *plan) {
        settled = place_now(inst, sid, path, index_path, at) ? settle_links(inst, at, plan, same) : -1;
        settle_error = errno;
        if (settled >= 0) settle_rest(at, plan);
      }))
    return not_made();
  say_rest();
  if (!unreadable.empty()) {
    /* Its removal took it only where it led to the file. */
    struct stat st;
    const bool gone = lstat(unreadable.c_str(), &st) != 0 && errno == ENOENT;
    TRACE(TRACE_LEVEL_WARNING, "[%s] The back link of %s named %s, a copy entry whose identity part does not parse "
          "(not 8 to 32 lower-case hex digits): %s, and the file is linked anew", itf, path.c_str(),
          unreadable.c_str(), gone ? "that link led to the file and is removed" : "left as it is");
  }
  const bool astray = settled == PKZ_ADOPT_ASTRAY;
  link_facts read;
  if (settled == PKZ_ADOPT_UNLINKED || settled == PKZ_ADOPT_ASTRAY) {
    /* Read once: for its links by name, and to link it anew, the spans of
     * its late entry with it. The read is no change of links: a claim does
     * not wait for it. */
    if (!facts) {
      uint32_t sec, usec;
      const bool named = time_named(inst, sid) && name_time(path, sec, usec);
      const struct timeval link_time = {static_cast<time_t>(named ? sec : 0),
                                        static_cast<suseconds_t>(named ? usec : 0)};
      if (!read_link_facts(inst, path, index_path, read, abandon, named ? &link_time : nullptr))
        return claimed(pass) ? GIVEN_UP : -1;
      facts = &read;
      /* A pkz file cut back is a new file at the name, placed by this
       * read: a claim since is what keeps the writer's file from it. */
      if (pass) note_current(*pass);
    }
    if (!change(pass, inst, sid, [&](pkz_timeline_plan *plan) {
          settled = place_now(inst, sid, path, index_path, at)
                        ? settle_named(inst, sid, path, at, *facts, plan, same)
                        : -1;
          settle_error = errno;
          if (settled >= 0) settle_rest(at, plan);
        }))
      return not_made();
    say_rest();
  }
  if (late == PKZ_TIMELINE_LATE_SPANS) {
    /* Its late entry is to be made again from its records: walked outside
     * any change of links, then made in one. */
    pkz_record_steps steps;
    if (!read_link_steps(inst, path, index_path, steps, abandon) || !change(pass, inst, sid, [&](pkz_timeline_plan *plan) {
          late = place_now(inst, sid, path, index_path, at)
                     ? check_late_links(inst, sid, path, index_path, at, &steps, plan)
                     : -1;
          late_error = errno;
        }))
      return not_made();
    say_late(inst, path, late, late_error);
  }
  if (settled < 0) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to check the timeline links of %s [error=%d/%s]", itf, path.c_str(),
          settle_error, strerror(settle_error));
    return -1;
  }
  if (settled == PKZ_ADOPT_SAME) {
    if (pass) pass->same++;
    return 0;
  }
  if (settled == PKZ_ADOPT_OWN) return 0;
  if (settled == PKZ_ADOPT_REPOINTED) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] The back links of %s led out of the timeline %s: they lead to its own links "
          "there now, and what they named was not followed", itf, path.c_str(), inst->timeline_dir);
    return 0;
  }
  if (settled == PKZ_ADOPT_TAKEN) {
    TRACE(TRACE_LEVEL_DEBUG, "[%s] Took over the links of %s that led to a place the store was at", itf,
          path.c_str());
    if (pass) pass->taken++;
    return 1;
  }
  uint32_t sec = facts->sec, usec = facts->usec;
  if (time_named(inst, sid)) name_time(path, sec, usec);
  const bool pkz = path.size() > 4 && path.compare(path.size() - 4, 4, ".pkz") == 0;
  int rc = -1, link_error = 0;
  /* The writer's own linking, made by the thread that serves the pass as a
   * change is. */
  auto relink = [&] {
    rc = link_into_timeline(inst, sid, path.c_str(), index_path.empty() ? nullptr : index_path.c_str(), sec, usec, pkz,
                            facts->least_known ? &facts->least : nullptr, facts->steps_known ? &facts->steps : nullptr);
    link_error = errno;
  };
  if (pass ? !hand(pass, relink) : (relink(), false)) return not_made();
  if (rc == PKZ_TIMELINE_LATE_UNLINKED)
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to link %s into the timeline for its records stamped before its own slot "
          "(a clock that stepped back) [error=%d/%s]: a range over them does not find them", itf, path.c_str(),
          link_error, strerror(link_error));
  else if (rc != 0) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to create timeline links for %s [error=%d/%s]", itf, path.c_str(),
          link_error, strerror(link_error));
    return -1;
  }
  if (astray)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Linked %s into the timeline again: its back link named what is no link of its "
          "own (left alone)", itf, path.c_str());
  else if (had_back_links)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Linked %s into the timeline again: its back link led to no timeline link of "
          "its own", itf, path.c_str());
  else
    TRACE(TRACE_LEVEL_INFO, "[%s] Linked %s into the timeline: it had no link of its own (a run was "
          "interrupted or could not make it)", itf, path.c_str());
  if (pass) pass->linked++;
  return 1;
}

link_pass *pass_of(capture_instance *inst, uint32_t sid) {
  return inst->writer_states[sid].link_pass.load(std::memory_order_acquire);
}

/* The repair's files into todo, ordered outside the lock: claims meanwhile
 * are noted and dropped from it after. */
void order_files(link_pass &p) {
  std::vector<link_pass::entry> found;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    found.swap(p.found);
  }
  std::map<std::string, std::string, by_number> todo;
  for (link_pass::entry &e : found) todo.emplace(std::move(e.path), std::move(e.index_path));
  std::vector<link_pass::entry>().swap(found);
  std::lock_guard<std::mutex> guard(p.lock);
  for (const std::string &path : p.claimed_early) todo.erase(path);
  std::vector<std::string>().swap(p.claimed_early);
  p.todo.swap(todo);
  p.total = p.todo.size();
  p.ordered = true;
}

/* The next file for the pass, taken out of todo as the one it works on;
 * false when none is left or a stop was asked for. Newest first: in a
 * numbered ring the one before the writer's first file, down to the
 * lowest number, then from the highest down to the writer's first file,
 * which the writer overwrites first; otherwise from the highest number or
 * time down. The writer and the disk limit take the oldest files, so the
 * pass meets them last, and the newest records are found first. */
bool take_next(link_pass &p) {
  std::lock_guard<std::mutex> guard(p.lock);
  p.current = link_pass::entry{};
  p.current_claimed.store(false, std::memory_order_release);
  if (p.todo.empty() || p.stop.load(std::memory_order_acquire) || (!p.to_end && stopped(p))) return false;
  auto it = p.first_written.empty() ? p.todo.end() : p.todo.lower_bound(p.first_written);
  if (it == p.todo.begin()) it = p.todo.end();
  auto node = p.todo.extract(--it);
  p.current.path = std::move(node.key());
  p.current.index_path = std::move(node.mapped());
  return true;
}

void run_pass(link_pass &p) {
  order_files(p);
  struct timespec began;
  clock_gettime(CLOCK_MONOTONIC, &began);
  const char *itf = p.inst->interface_text;
  const char *dir = p.inst->storages[p.sid].dump_dir;
  while (take_next(p)) {
    note_current(p);
    p.unjudged = link_pass::judged;
    pass_point(&p, "file", p.current.path.c_str());
    const int rc = link_one(p.inst, p.sid, p.current.path, p.current.index_path, nullptr, &p);
    if (rc == 0) p.already++;
    else if (rc < 0) p.failed++;
    else if (rc == GIVEN_UP) {
      p.given_up++;
      TRACE(TRACE_LEVEL_DEBUG, "[%s] Left %s to its removal", itf, p.current.path.c_str());
    }
    {
      /* Done with: a claim of it finds it the pass's no longer. */
      std::lock_guard<std::mutex> guard(p.lock);
      p.current = link_pass::entry{};
      p.current_claimed.store(false, std::memory_order_release);
    }
  }
  struct timespec ended;
  clock_gettime(CLOCK_MONOTONIC, &ended);
  const double secs = static_cast<double>(ended.tv_sec - began.tv_sec) + (ended.tv_nsec - began.tv_nsec) / 1e9;
  if (p.taken)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Took over the timeline links of %llu files of %s that led to a place the store "
          "was at before (as its identity names it): they lead to them now", itf,
          static_cast<unsigned long long>(p.taken), dir);
  if (p.same)
    TRACE(TRACE_LEVEL_WARNING, "[%s] Left %llu files of %s out of the timeline %s: it already leads to the same "
          "recordings in another store (see above)", itf, static_cast<unsigned long long>(p.same), dir,
          p.inst->timeline_dir);
  const unsigned long long done = p.linked + p.taken;
  /* What is left goes with the pass: the next start lists it again. */
  std::map<std::string, std::string, by_number> left;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    left.swap(p.todo);
    p.current = link_pass::entry{};
  }
  if (!left.empty())
    TRACE(TRACE_LEVEL_INFO, "[%s] Link pass over %s stopped: linked %llu files into the timeline %s, %llu of %llu "
          "files left to the next start", itf, dir, done, p.inst->timeline_dir,
          static_cast<unsigned long long>(left.size()), static_cast<unsigned long long>(p.total));
  else
    TRACE(TRACE_LEVEL_INFO, "[%s] Link pass over %s done in %.2f s: linked %llu files into the timeline %s (%llu "
          "linked anew, %llu taken over from a copied timeline or an earlier place; %llu were linked already%s)",
          itf, dir, secs, done, p.inst->timeline_dir, static_cast<unsigned long long>(p.linked),
          static_cast<unsigned long long>(p.taken),
          static_cast<unsigned long long>(p.already), p.failed ? ", some could not be linked: see above" : "");
  left.clear();
  /* A look still in a call that gives no answer ends alone. */
  timeline_looks_free(p.looks);
  p.looks = nullptr;
  pass_point(&p, "end", "");
  {
    std::lock_guard<std::mutex> guard(p.lock);
    p.finished.store(true, std::memory_order_release);
    p.moved.notify_all();
  }
}

/* Serves the pass until it has ended: the changes it hands over while it
 * goes on, and drops (stop set) while it stops. */
void serve_to_end(link_pass &p) {
  pass_point(&p, "join", "");
  std::unique_lock<std::mutex> guard(p.lock);
  while (!p.finished.load(std::memory_order_acquire)) {
    if (p.handed) {
      guard.unlock();
      serve(p);
      guard.lock();
      continue;
    }
    p.moved.wait(guard, [&p] { return p.finished.load(std::memory_order_acquire) || p.handed != nullptr; });
  }
}

void *pass_thread(void *arg) {
  auto *p = static_cast<link_pass *>(arg);
  /* Capture and the writer come first, on the processor and on the disk. */
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  constexpr int IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_SHIFT = 13, IOPRIO_WHO_PROCESS = 1;
  syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_BE << IOPRIO_CLASS_SHIFT | 7);
  run_pass(*p);
  return nullptr;
}

void free_pass(capture_instance *inst, uint32_t sid) {
  link_pass *p = inst->writer_states[sid].link_pass.exchange(nullptr, std::memory_order_acq_rel);
  if (p && p->started) {
    p->stop.store(true, std::memory_order_release);
    serve_to_end(*p);
    pthread_join(p->thread, nullptr);
  }
  delete p;
}

/* Made once per storage, by its writer's repair. */
std::mutex pass_creation;

link_pass *made_pass(capture_instance *inst, uint32_t storage) {
  link_pass *p = pass_of(inst, storage);
  if (!p) {
    std::lock_guard<std::mutex> guard(pass_creation);
    if (!(p = pass_of(inst, storage))) {
      p = new link_pass(inst, storage);
      inst->writer_states[storage].link_pass.store(p, std::memory_order_release);
    }
  }
  return p;
}

/* Whether path lies in the storage's directory. */
bool in_storage(const capture_instance *inst, uint32_t sid, const char *path) {
  const char *dir = inst->storages[sid].dump_dir;
  const size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && path[n] == '/';
}

}  // namespace

bool by_number::operator()(const std::string &a, const std::string &b) const {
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
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
}

int link_stored_file(capture_instance *inst, uint32_t storage, const std::string &path,
                     const std::string &index_path, const link_facts *facts) {
  return link_one(inst, storage, path, index_path, facts, nullptr);
}

void link_pass_add(capture_instance *inst, uint32_t storage, const std::string &path, const std::string &index_path) {
  link_pass *p = made_pass(inst, storage);
  std::lock_guard<std::mutex> guard(p->lock);
  p->found.push_back({path, index_path});
}

void link_pass_start(capture_instance *inst, uint32_t storage, const char *first_written) {
  link_pass *p = pass_of(inst, storage);
  if (!p || p->started) return;
  if (first_written) {
    std::lock_guard<std::mutex> guard(p->lock);
    p->first_written = first_written;
  }
  /* Before the thread: the writer names its own points too. */
  p->point = reinterpret_cast<void (*)(const char *, const char *)>(dlsym(RTLD_DEFAULT, "stovik_link_pass_point"));
  if (const auto server = reinterpret_cast<void (*)(int (*)(void *), void *)>(
          dlsym(RTLD_DEFAULT, "stovik_link_pass_server")))
    server([](void *pass) { return serve(*static_cast<link_pass *>(pass)) ? 1 : 0; }, p);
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
  serve_to_end(*p);
  pthread_join(p->thread, nullptr);
  p->started = false;
}

int link_pass_run(capture_instance *inst, uint32_t storage) {
  if (link_pass *p = pass_of(inst, storage)) p->to_end = true;
  link_pass_start(inst, storage, nullptr);
  link_pass_stop(inst, storage, false);
  link_pass *p = pass_of(inst, storage);
  const int done = p ? static_cast<int>(p->linked + p->taken) : 0;
  free_pass(inst, storage);
  return done;
}

void link_pass_wait(capture_instance *inst, uint32_t storage) {
  link_pass *p = pass_of(inst, storage);
  if (p && p->started) serve_to_end(*p);
}

bool link_pass_running(capture_instance *inst, uint32_t storage) {
  link_pass *p = pass_of(inst, storage);
  return p && p->started && !p->finished.load(std::memory_order_acquire);
}

void link_pass_nap(capture_instance *inst, uint32_t storage, long usec) {
  link_pass *p = pass_of(inst, storage);
  if (!p || !p->started || p->finished.load(std::memory_order_acquire)) {
    recorder_sleep_usec(usec);
    return;
  }
  {
    std::unique_lock<std::mutex> guard(p->lock);
    p->moved.wait_for(guard, std::chrono::microseconds(usec), [p] {
      return (p->handed && !p->applying) || p->finished.load(std::memory_order_acquire);
    });
  }
  serve(*p);
}

bool link_pass_serve(capture_instance *inst, uint32_t storage) {
  link_pass *p = pass_of(inst, storage);
  return p && p->started && serve(*p);
}

void link_pass_free(capture_instance *inst) {
  for (uint32_t s = 0; s < MAX_STORAGES; s++) free_pass(inst, s);
}

pkz_timeline_plan *claim_plan(capture_instance *inst, uint32_t storage) {
  pkz_timeline_plan *plan = timeline_plan_new(inst->timeline_dir, PKZ_PLAN_OWN_ONLY);
  hold_stores(plan, inst, storage);
  made_at(plan, inst, storage);
  given_at(plan, inst, storage);
  return plan;
}

/* A claimed file's links, settled now by what its own store and timeline
 * say (the claimer may be the writer: it looks at nothing else); a link
 * into another place stays. A plan still stale after its rounds (the store
 * moved at each) is not made: its links stay, said. */
static void settle_claimed(capture_instance *inst, uint32_t sid, const link_pass::entry &e) {
  link_facts facts;
  const bool named = read_link_names(inst, e.path, e.index_path, facts);
  pkz_timeline_plan *plan = nullptr;
  /* Judged again where the store went, if it moved meanwhile. */
  for (int round = 0; round < 3 && (!plan || timeline_plan_stale(plan)); round++) {
    timeline_plan_free(plan);
    place at;
    plan = place_now(inst, sid, e.path, e.index_path, at) ? claim_plan(inst, sid) : nullptr;
    if (!plan) return;
    const int settled = settle_links(inst, at, plan);
    if (named && (settled == PKZ_ADOPT_UNLINKED || settled == PKZ_ADOPT_ASTRAY))
      settle_named(inst, sid, e.path, at, facts, plan);
  }
  if (timeline_plan_stale(plan))
    TRACE(TRACE_LEVEL_WARNING, "[%s] Left the timeline links of %s as they are: the store moved at every look; "
          "the removal of the file takes them by its back links", inst->interface_text, e.path.c_str());
  else
    timeline_plan_apply(plan);
  timeline_plan_free(plan);
}

void link_pass_claim(capture_instance *inst, const char *path, const char *index_path) {
  for (uint32_t s = 0; s < inst->storage_count; s++) {
    link_pass *p = pass_of(inst, s);
    if (!p || !in_storage(inst, s, path)) continue;
    std::unique_lock<std::mutex> guard(p->lock);
    link_pass::entry e;
    if (!p->ordered) {
      /* Found at start or not, its copied links are settled as below, with
       * the index its remover knows. A remover names the index a file
       * would have; where there is none, the data file's links are settled
       * alone. */
      p->claimed_early.push_back(path);
      struct stat st;
      e = {path, index_path && *index_path && stored_lstat(inst, s, index_path, &st) ? index_path : ""};
    } else if (p->current.path == path) {
      /* Given up by the pass before its next read or look, and no change
       * of its links is made after this. One the server is making now (the
       * writer, when this is another thread) is let end: a few calls on
       * directories, never a wait for the pass. The pass may have stopped
       * between the changes of a take-over: settled here as below, as if
       * the pass had never had it. */
      e = p->current;
      p->current_claimed.store(true, std::memory_order_release);
      p->moved.wait(guard, [p] { return !p->applying; });
    } else {
      auto it = p->todo.find(path);
      if (it == p->todo.end()) return; /* done already, or not the pass's */
      auto node = p->todo.extract(it);
      e = {std::move(node.key()), std::move(node.mapped())};
    }
    guard.unlock();
    settle_claimed(inst, s, e);
    return;
  }
}
