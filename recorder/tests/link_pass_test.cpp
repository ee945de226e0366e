#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "pkz_store.h"
#include "writer_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(UNDER_ASAN)
/* The sanitizer's allocator counts its own: mallinfo2 sees none of it. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define HEAP_FROM_SANITIZER 1
#endif

namespace {

/* What the test sees of the pass: the changes it hands over, and each
 * change of a link made in its own thread (it is to make none). */
std::mutex seen_lock;
std::condition_variable seen_moved;
int hands = 0;
std::vector<std::string> made_by_pass;

bool in_pass_thread() {
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return strstr(name, "-Link-") != nullptr;
}

/* Directories of another store opened outside the pass's thread: the
 * writer is to open none (they may hang on a slow mount). */
std::string watched;
std::vector<std::string> opened_by_writer;

void note_open(long fd) {
  if (fd < 0 || watched.empty() || in_pass_thread()) return;
  char at[64], target[4096];
  snprintf(at, sizeof(at), "/proc/self/fd/%ld", fd);
  const ssize_t n = readlink(at, target, sizeof(target) - 1);
  if (n <= 0) return;
  const std::string path(target, static_cast<size_t>(n));
  if (path.compare(0, watched.size(), watched) != 0) return;
  std::lock_guard<std::mutex> guard(seen_lock);
  opened_by_writer.push_back(path);
}

void note_call(const char *call, const char *name) {
  if (!in_pass_thread()) return;
  std::lock_guard<std::mutex> guard(seen_lock);
  made_by_pass.push_back(std::string(call) + " " + name);
}

}  // namespace

extern "C" {

/* Changes served, and those served while the writer wrote a buffer. */
int served = 0, served_in_writes = 0;
/* Set while a test holds each write of the writer until the pass has a
 * change waiting (or 2 s went by), so that a serve between two writes
 * has one to make. writes: the writes held. */
bool hold_writes = false;
int writes = 0, served_at_first_write = -1;

/* Set while a test holds the pass as it takes its first file. */
bool hold_pass = false;

void stovik_link_pass_point(const char *point, const char *) {
  std::unique_lock<std::mutex> guard(seen_lock);
  if (strcmp(point, "file") == 0) seen_moved.wait_for(guard, std::chrono::seconds(60), [] { return !hold_pass; });
  if (strcmp(point, "hand") == 0) hands++;
  else if (strcmp(point, "served") == 0) served++;
  else return;
  seen_moved.notify_all();
}

int symlinkat(const char *target, int dir, const char *name) {
  static const auto real = reinterpret_cast<int (*)(const char *, int, const char *)>(dlsym(RTLD_NEXT, "symlinkat"));
  note_call("symlinkat", name);
  return real(target, dir, name);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  static const auto real =
      reinterpret_cast<int (*)(int, const char *, int, const char *)>(dlsym(RTLD_NEXT, "renameat"));
  note_call("renameat", to);
  return real(from_dir, from, to_dir, to);
}

/* Opens of a path beneath held_under wait until held_under is cleared,
 * as on a hung mount; held_now counts those waiting. */
std::string held_under;
int held_now = 0;

int open(const char *path, int flags, ...) {
  static const auto real = reinterpret_cast<int (*)(const char *, int, ...)>(dlsym(RTLD_NEXT, "open"));
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  {
    std::unique_lock<std::mutex> guard(seen_lock);
    if (!held_under.empty() && strncmp(path, held_under.c_str(), held_under.size()) == 0) {
      held_now++;
      seen_moved.notify_all();
      seen_moved.wait_for(guard, std::chrono::seconds(60), [] { return held_under.empty(); });
      held_now--;
    }
  }
  const int fd = real(path, flags, mode);
  note_open(fd);
  return fd;
}

int openat(int dir, const char *path, int flags, ...) {
  static const auto real = reinterpret_cast<int (*)(int, const char *, int, ...)>(dlsym(RTLD_NEXT, "openat"));
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  const int fd = real(dir, path, flags, mode);
  note_open(fd);
  return fd;
}

void before_write() {
  if (in_pass_thread()) return;
  std::unique_lock<std::mutex> guard(seen_lock);
  if (!hold_writes) return;
  if (served_at_first_write < 0) served_at_first_write = served;
  else served_in_writes = served - served_at_first_write;
  writes++;
  seen_moved.wait_for(guard, std::chrono::seconds(2), [] { return hands > served; });
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
  static const auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t, off_t)>(dlsym(RTLD_NEXT, "pwrite"));
  before_write();
  return real(fd, buf, n, at);
}

long syscall(long number, ...) {
  static const auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_io_submit) before_write();
  const long rc = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == SYS_openat2) note_open(rc);
  return rc;
}

/* Links exchanged, and those exchanged by the thread named here. */
int exchanges = 0, exchanges_by_watched_thread = 0;
pthread_t watched_thread{};
/* Set while a test holds the take-over of a move before each exchange;
 * take_over_held: it waits there. */
bool hold_take_over = false, take_over_held = false;

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  static const auto real =
      reinterpret_cast<int (*)(int, const char *, int, const char *, unsigned)>(dlsym(RTLD_NEXT, "renameat2"));
  if (flags & RENAME_EXCHANGE) {
    std::unique_lock<std::mutex> guard(seen_lock);
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    if (hold_take_over && strstr(name, "-Move-")) {
      take_over_held = true;
      seen_moved.notify_all();
      seen_moved.wait_for(guard, std::chrono::seconds(60), [] { return !hold_take_over; });
    }
    exchanges++;
    if (pthread_equal(pthread_self(), watched_thread)) exchanges_by_watched_thread++;
  }
  return real(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char *name, int flags) {
  static const auto real = reinterpret_cast<int (*)(int, const char *, int)>(dlsym(RTLD_NEXT, "unlinkat"));
  note_call("unlinkat", name);
  return real(dir, name, flags);
}

}  // extern "C"

namespace {

/* A new store identity made at dir, linking into timeline where one is
 * named; its id is empty where it could not be made. */
pkz_store_identity identity_made_at(const std::string &dir, const std::string &timeline = "") {
  pkz_store_identity id{};
  struct stat st;
  if (pkz_store_identity_new(id.id) != 0 || stat(dir.c_str(), &st) != 0) return pkz_store_identity{};
  snprintf(id.made, sizeof(id.made), "%s", dir.c_str());
  id.dev = st.st_dev, id.ino = st.st_ino;
  if (!timeline.empty()) {
    if (stat(timeline.c_str(), &st) != 0) return pkz_store_identity{};
    id.timelines = 1, id.timeline_dev[0] = st.st_dev, id.timeline_ino[0] = st.st_ino;
  }
  return id;
}

bool identity_written(const std::string &dir, const pkz_store_identity &id) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  const bool written = fd >= 0 && pkz_store_identity_write(fd, &id, 0640) == 0;
  if (fd >= 0) close(fd);
  return written;
}

/* The pass changes no link itself: it hands each change to the writer,
 * which makes it between its files, and a claim that comes while the pass
 * waits with a change to make (here the links of a file it found without
 * any) drops it. The writer, having written a new file at that name,
 * links it: nothing of the pass's meets it, and nothing leads to the file
 * it replaced. */
TEST_F(WriterTest, TheLinkPassHandsEveryChangeToTheWriter) {
  const std::string store = dir_ + "/s", timeline = dir_ + "/tl", path = store + "/1/1.pcap";
  setup({"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user", "-n", "1", "-m", "3"}, 2);
  ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
  ASSERT_EQ(mkdir((store + "/1").c_str(), 0750), 0);
  write_one_record(path, 1700000000, 1);
  link_pass_add(inst_, 0, path, "");
  link_pass_start(inst_, 0, nullptr);
  const auto handed = [](int n) {
    std::unique_lock<std::mutex> guard(seen_lock);
    return seen_moved.wait_for(guard, std::chrono::seconds(60), [n] { return hands >= n; });
  };
  /* Its links looked at, then looked for by its record's time: nothing. */
  for (int n = 1; n <= 2; n++) {
    ASSERT_TRUE(handed(n)) << "the pass handed no change " << n << " over\n" << log();
    EXPECT_TRUE(link_pass_serve(inst_, 0));
  }
  /* The third links it: the writer claims the file first, and writes and
   * links a new one at its name. */
  ASSERT_TRUE(handed(3)) << "the pass handed no link to make over\n" << log();
  remove_timeline_links(inst_, 0, path.c_str(), nullptr);
  ASSERT_EQ(unlink(path.c_str()), 0);
  write_one_record(path, 1700000300, 2);
  ASSERT_EQ(link_into_timeline(inst_, 0, path.c_str(), nullptr, 1700000300, 0, false), 0) << strerror(errno);
  link_pass_wait(inst_, 0);
  link_pass_stop(inst_, 0, false);
  link_pass_free(inst_);

  const std::string own = link_target(path + ".timeline");
  EXPECT_EQ(own, timeline + "/2023/11/14/22/10/1700000300.000000.pcap");
  EXPECT_EQ(link_target(own), path);
  struct stat st;
  EXPECT_NE(lstat((timeline + "/2023/11/14/22/10/1700000000.000000.pcap").c_str(), &st), 0)
      << "a link leads to the file written over";
  std::lock_guard<std::mutex> guard(seen_lock);
  EXPECT_TRUE(made_by_pass.empty()) << "the pass made " << made_by_pass.front();
}

/* A copy of a store restarted into its original's timeline: whether its
 * file is the recording the timeline's link leads to is asked of the store
 * it was copied from (as the copy's identity names it), by opening the
 * original's directories and reading its files, which may hang (a slow
 * mount). The pass looks; the writer, which makes the change, opens
 * nothing of the original, and the copy is still found to be the same
 * recording. */
TEST_F(WriterTest, TheWriterOpensNothingOfAnotherStoreForThePass) {
  const std::string original = dir_ + "/o", copy = dir_ + "/c", timeline = dir_ + "/tl";
  setup({"-i", "none", "-o", copy, "-A", timeline, "-p", "4", "--dont-change-user", "-n", "1", "-m", "3"}, 2);
  for (const std::string &d : {original, original + "/1", copy, copy + "/1"}) ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
  const pkz_store_identity id = identity_made_at(original);
  ASSERT_TRUE(id.id[0]);
  ASSERT_TRUE(identity_written(original, id));
  snprintf(inst_->storages[0].store_from, sizeof(inst_->storages[0].store_from), "%s", id.id);
  const struct timeval first = {1700000000, 0};
  write_one_record(original + "/1/1.pcap", 1700000000, 1);
  ASSERT_EQ(timeline_add_links(timeline.c_str(), original.c_str(), (original + "/1/1.pcap").c_str(), nullptr, nullptr,
                               first, 0, 0, 0750),
            0)
      << strerror(errno);
  write_one_record(copy + "/1/1.pcap", 1700000000, 1);
  ASSERT_EQ(symlink(link_target(original + "/1/1.pcap.timeline").c_str(), (copy + "/1/1.pcap.timeline").c_str()), 0);
  watched = original;
  link_pass_add(inst_, 0, copy + "/1/1.pcap", "");
  link_pass_start(inst_, 0, nullptr);
  link_pass_wait(inst_, 0);
  link_pass_stop(inst_, 0, false);
  link_pass_free(inst_);
  watched.clear();
  EXPECT_NE(log().find("already leads to the same recording"), std::string::npos) << log();
  EXPECT_EQ(link_target(link_target(original + "/1/1.pcap.timeline")), original + "/1/1.pcap");
  std::lock_guard<std::mutex> guard(seen_lock);
  EXPECT_TRUE(opened_by_writer.empty()) << "the writer opened " << opened_by_writer.front();
}

/* A claim of a copied file the pass has not reached (the ring's overwrite,
 * made by the writer) opens nothing of the store it was copied from, and
 * leaves every link into that place as it is, whether it is the original's
 * own link (a copy restarted into its original's timeline) or a copy of
 * one in a timeline copied with the store: nothing is noted, and the pass
 * changes none of them. One store, a file of each. */
TEST_F(WriterTest, AClaimOfACopiedFileLeavesLinksIntoAnotherPlace) {
  const std::string original = dir_ + "/o", copy = dir_ + "/c", timeline = dir_ + "/tl", copied = dir_ + "/tl2";
  const struct {
    const char *name, *original_timeline;
  } files[] = {{"1.pcap", "/tl"}, {"2.pcap", "/tl2"}};
  for (const std::string &d : {original, original + "/1", copy, copy + "/1"}) ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
  /* The original says it links into its own timeline only. */
  ASSERT_EQ(mkdir(timeline.c_str(), 0750), 0);
  const pkz_store_identity id = identity_made_at(original, timeline);
  ASSERT_TRUE(id.id[0]);
  ASSERT_TRUE(identity_written(original, id));
  std::string back[2];
  for (int k = 0; k < 2; k++) {
    const std::string tl = dir_ + files[k].original_timeline, path = original + "/1/" + files[k].name;
    write_one_record(path, 1700000000 + 1000 * k, 1);
    ASSERT_EQ(timeline_add_links(tl.c_str(), original.c_str(), path.c_str(), nullptr, nullptr,
                                 {1700000000 + 1000 * k, 0}, 0, 0, 0750),
              0)
        << strerror(errno);
    back[k] = link_target(path + ".timeline");
  }
  /* The first file's timeline copied into the copy's. */
  ASSERT_EQ(system(("cp -a " + timeline + "/. " + copied).c_str()), 0);
  for (int k = 0; k < 2; k++) {
    write_one_record(copy + "/1/" + files[k].name, 1700000000 + 1000 * k, 1);
    ASSERT_EQ(symlink(back[k].c_str(), (copy + "/1/" + files[k].name + ".timeline").c_str()), 0);
  }
  setup({"-i", "none", "-o", copy, "-A", copied, "-p", "4", "--dont-change-user", "-n", "1", "-m", "3"}, 2);
  watched = original;
  for (const auto &f : files) link_pass_add(inst_, 0, copy + "/1/" + f.name, "");
  for (const auto &f : files) {
    const std::string path = copy + "/1/" + f.name;
    link_pass_claim(inst_, path.c_str(), "");
    /* Its removal, as the claimer makes it. */
    timeline_remove_links(copied.c_str(), copy.c_str(), path.c_str(), nullptr, nullptr, 0);
    unlink(path.c_str());
    unlink((path + ".timeline").c_str());
  }
  link_pass_start(inst_, 0, nullptr);
  link_pass_wait(inst_, 0);
  link_pass_stop(inst_, 0, false);
  link_pass_free(inst_);
  watched.clear();
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    EXPECT_TRUE(opened_by_writer.empty()) << "the writer opened " << opened_by_writer.front();
  }
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(files[k].name);
    EXPECT_EQ(link_target(back[k]), original + "/1/" + files[k].name);
    const std::string in_copied = copied + back[k].substr(dir_.size() + strlen(files[k].original_timeline));
    EXPECT_EQ(link_target(in_copied), original + "/1/" + files[k].name) << log();
  }
  struct stat st;
  EXPECT_NE(lstat((copy + "/.stovik.left").c_str(), &st), 0) << "nothing is noted";
}

/* A store whose directory is not the one its identity names is a copy,
 * whatever the path its identity records holds now: the start never looks
 * there (it may lie on a hung mount, or hold another store). Here every
 * open beneath it would be held. */
TEST_F(WriterTest, TheStartNeverLooksAtTheStoreCopiedFrom) {
  const std::string original = dir_ + "/o", copy = dir_ + "/c";
  for (const std::string &d : {original, copy}) ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
  const pkz_store_identity id = identity_made_at(original);
  ASSERT_TRUE(id.id[0]);
  for (const std::string &d : {original, copy}) ASSERT_TRUE(identity_written(d, id));
  setup({"-i", "none", "-o", copy, "-p", "4", "--dont-change-user"}, 2);
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    held_under = original;
  }
  settle_store_identity(inst_, 0);
  int held;
  {
    std::unique_lock<std::mutex> guard(seen_lock);
    held = held_now;
    held_under.clear();
    seen_moved.notify_all();
  }
  EXPECT_EQ(held, 0) << "the start looked at the store copied from";
  EXPECT_NE(log().find("is a copy of the store made at " + original), std::string::npos) << log();
  pkz_store_identity now{};
  const int fd = ::open(copy.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(pkz_store_identity_read(fd, &now), 0);
  close(fd);
  EXPECT_STREQ(now.from, id.id) << "a copy of the original, with an identity of its own";
  EXPECT_STRNE(now.id, id.id);
}

/* The pass over files found at start goes on while the writer writes a
 * buffer: a change it hands over is made between two writes, not only
 * between two buffers (one change a buffer held it to a few files a
 * second at full rate). Each write is held until the pass has a change
 * waiting: every gap between writes serves one. */
TEST_F(WriterTest, TheLinkPassIsServedWhileTheWriterWritesABuffer) {
  const std::string store = dir_ + "/s";
  ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
  ASSERT_EQ(mkdir((store + "/1").c_str(), 0750), 0);
  std::ofstream(store + "/.stovik") << "1\t2\n";
  for (uint32_t k = 1; k <= 30; k++) write_one_record(store + "/1/" + std::to_string(k) + ".pcap", 1700000000 + k, k);
  setup({"-i", "none", "-o", store, "-A", dir_ + "/tl", "-p", "32", "--dont-change-user", "-n", "10", "-m", "100"},
        1);
  fill(0, 1700010000, 30000);
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    hold_writes = true;
    writes = served_in_writes = 0;
    served_at_first_write = -1;
  }
  start_threads();
  ASSERT_TRUE(drained());
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    hold_writes = false;
  }
  stop_threads();
  std::lock_guard<std::mutex> guard(seen_lock);
  ASSERT_GE(writes, 4) << log();
  EXPECT_GE(served_in_writes, writes / 3) << writes << " writes\n" << log();
  EXPECT_NE(log().find("Link pass over"), std::string::npos) << log();
}

/* At a move the links of every file of the store are taken over: a walk
 * that grows with the store, made by a thread of its own. The writer,
 * which finds the move, only starts it. A link whose slot was renamed
 * meanwhile cannot be taken over, and is said. */
TEST_F(WriterTest, TheTakeOverAtAMoveIsNoWalkOfTheWriter) {
  const std::string store = dir_ + "/s", moved = dir_ + "/s2", timeline = dir_ + "/tl";
  setup({"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user"}, 2);
  ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
  constexpr uint32_t FILES = 5;
  for (uint32_t k = 1; k <= FILES; k++) {
    const std::string path = store + "/" + std::to_string(k) + ".pcap";
    write_one_record(path, 1700000000 + 600 * k, k);
    ASSERT_EQ(link_into_timeline(inst_, 0, path.c_str(), nullptr, 1700000000 + 600 * k, 0, false), 0)
        << strerror(errno);
  }
  const std::string slot = link_target(store + "/1.pcap.timeline").substr(0, link_target(store + "/1.pcap.timeline").rfind('/'));
  ASSERT_EQ(rename(slot.c_str(), (slot + ".away").c_str()), 0);
  ASSERT_EQ(rename(store.c_str(), moved.c_str()), 0);
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    exchanges = exchanges_by_watched_thread = 0;
    watched_thread = pthread_self();
  }
  take_over_moved_links(inst_, 0, store, moved);
  take_over_moved_wait(inst_, 0);
  for (uint32_t k = 2; k <= FILES; k++) {
    const std::string path = moved + "/" + std::to_string(k) + ".pcap";
    EXPECT_EQ(link_target(link_target(path + ".timeline")), path);
  }
  EXPECT_NE(log().find("Took over 4 timeline links"), std::string::npos) << log();
  EXPECT_NE(log().find("1 timeline links of files of " + store + " could not be taken over"), std::string::npos)
      << log();
  std::lock_guard<std::mutex> guard(seen_lock);
  EXPECT_EQ(exchanges, static_cast<int>(FILES - 1));
  EXPECT_EQ(exchanges_by_watched_thread, 0) << "the writer took the links over itself";
}

/* A ring store moved while it records, another store (recording into the
 * same timeline) put at its name through a link. The take-over of its
 * links walks in a thread of its own, held here at its first exchange;
 * meanwhile the writer writes over files of the store, some still the
 * link pass's (held before its first file), and links the new ones. It
 * opens nothing beneath the other store: the links it removes lead to the
 * files' old path, which it compares and never follows. */
TEST_F(WriterTest, AfterAMoveTheWriterOpensNothingOfTheStoreAtItsOldName) {
  const std::string store = dir_ + "/s", moved = dir_ + "/s2", other = dir_ + "/b", timeline = dir_ + "/tl";
  setup({"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user", "-n", "1", "-m", "8"}, 2);
  for (const std::string &d : {store, store + "/1", other, other + "/1"}) ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
  constexpr uint32_t FILES = 6, WRITTEN = 3;
  const auto file = [](const std::string &at, uint32_t k) { return at + "/1/" + std::to_string(k) + ".pcap"; };
  for (uint32_t k = 1; k <= FILES; k++) {
    write_one_record(file(store, k), 1700000000 + 60 * k, k);
    ASSERT_EQ(link_into_timeline(inst_, 0, file(store, k).c_str(), nullptr, 1700000000 + 60 * k, 0, false), 0)
        << strerror(errno);
    /* The other store's files of the same names, linked into the timeline. */
    write_one_record(file(other, k), 1700005000 + 60 * k, 100 + k);
    ASSERT_EQ(timeline_add_links(timeline.c_str(), other.c_str(), file(other, k).c_str(), nullptr, nullptr,
                                 {1700005000 + 60 * static_cast<time_t>(k), 0}, 0, 0, 0750),
              0);
  }
  const pkz_store_identity id = identity_made_at(other, timeline);
  ASSERT_TRUE(id.id[0] && identity_written(other, id));
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    hold_pass = hold_take_over = true;
    take_over_held = false;
  }
  for (uint32_t k = 1; k <= FILES; k++) link_pass_add(inst_, 0, file(store, k), "");
  link_pass_start(inst_, 0, nullptr);
  ASSERT_EQ(rename(store.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), store.c_str()), 0);
  take_over_moved_links(inst_, 0, store, moved);
  {
    std::unique_lock<std::mutex> guard(seen_lock);
    ASSERT_TRUE(seen_moved.wait_for(guard, std::chrono::seconds(60), [] { return take_over_held; }));
    watched = other;
  }
  /* The writer's overwrite of the first files: removal, a new file at the
   * name, its links. */
  for (uint32_t k = 1; k <= WRITTEN; k++) {
    remove_timeline_links(inst_, 0, file(store, k).c_str(), nullptr);
    ASSERT_EQ(unlink_stored(inst_, 0, file(store, k).c_str()), 0);
    write_one_record(file(moved, k), 1700010000 + 60 * k, 200 + k);
    EXPECT_EQ(link_into_timeline(inst_, 0, file(store, k).c_str(), nullptr, 1700010000 + 60 * k, 0, false), 0);
  }
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    watched.clear();
    hold_pass = hold_take_over = false;
    seen_moved.notify_all();
  }
  take_over_moved_wait(inst_, 0);
  link_pass_wait(inst_, 0);
  link_pass_stop(inst_, 0, false);
  link_pass_free(inst_);
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    EXPECT_TRUE(opened_by_writer.empty()) << "the writer opened " << opened_by_writer.front() << "\n" << log();
  }
  for (uint32_t k = 1; k <= FILES; k++) {
    SCOPED_TRACE(k);
    const std::string own = link_target(file(moved, k) + ".timeline");
    EXPECT_EQ(link_target(own), file(moved, k)) << log();
    EXPECT_EQ(link_target(link_target(file(other, k) + ".timeline")), file(other, k)) << "the other store's link";
  }
  /* Nothing leads to a file written over. */
  for (uint32_t k = 1; k <= WRITTEN; k++) {
    char slot[PKZ_TIMELINE_PATH_MAX];
    ASSERT_EQ(timeline_slot_dir(slot, sizeof(slot), timeline.c_str(), 1700000000 + 60 * k), 0);
    struct stat st;
    EXPECT_NE(lstat((std::string(slot) + "/" + std::to_string(1700000000 + 60 * k) + ".000000.pcap").c_str(), &st), 0);
  }
}

/* Bytes the program has allocated and not freed, from whichever allocator
 * it runs with. */
size_t heap_in_use() {
#ifdef HEAP_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

/* The link pass holds the paths it has still to do and no more: once it
 * has ended, what the store's list took is given back, while the recorder
 * runs on. */
TEST_F(WriterTest, TheLinkPassKeepsNoPathOnceItEnds) {
  setup({"-i", "none", "-o", dir_ + "/s", "-A", dir_ + "/tl", "-p", "4", "--dont-change-user", "-n", "1", "-m", "0"},
        4);
  const size_t before = heap_in_use();
  constexpr unsigned FILES = 4000;
  for (unsigned k = 1; k <= FILES; k++) {
    const std::string path = dir_ + "/s/1/" + std::to_string(k) + ".pcap";
    link_pass_add(inst_, 0, path, path + ".idx");
  }
  const size_t listed = heap_in_use() - before;
  ASSERT_GT(listed, FILES * 100);
  link_pass_start(inst_, 0, nullptr);
  link_pass_wait(inst_, 0);
  const size_t now = heap_in_use();
  EXPECT_LT(now > before ? now - before : 0, listed / 10) << listed << " bytes for the list of " << FILES << " files";
  link_pass_stop(inst_, 0, false);
  link_pass_free(inst_);
}

}  // namespace
