#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "writer_fixture.h"

namespace {

/* Set by a test: the next link made first removes the empty directory it
 * goes into, as another thread that removed the last link of that slot
 * (the link pass, the disk limit) does between the making of the slot's
 * directories and of the link. */
bool remove_slot_first = false;

/* Set by a test: the next look at the storage's name (whether it still
 * leads to the directory held) is followed at once by a rename of the
 * store to moved and, at its old name, what plant makes: the moment a
 * store moved while recording can meet the writer linking a file. */
std::string move_store, moved_to;
void (*plant)(const std::string &) = nullptr;

}  // namespace

extern "C" int lstat(const char *path, struct stat *st) {
  static const auto real = reinterpret_cast<int (*)(const char *, struct stat *)>(dlsym(RTLD_NEXT, "lstat"));
  const int rc = real(path, st);
  if (!move_store.empty() && move_store == path) {
    const std::string from = move_store;
    move_store.clear();
    if (rename(from.c_str(), moved_to.c_str()) == 0 && plant) plant(from);
  }
  return rc;
}

extern "C" int symlinkat(const char *target, int dir, const char *name) {
  static const auto real =
      reinterpret_cast<int (*)(const char *, int, const char *)>(dlsym(RTLD_NEXT, "symlinkat"));
  if (remove_slot_first) {
    remove_slot_first = false;
    char held[64], at[4096];
    snprintf(held, sizeof(held), "/proc/self/fd/%d", dir);
    const ssize_t n = readlink(held, at, sizeof(at) - 1);
    if (n > 0) {
      at[n] = '\0';
      rmdir(at);
    }
  }
  return real(target, dir, name);
}

namespace {

/* The writer and the link pass link through one call, which makes a slot
 * removed meanwhile again: the file is linked, not left out of the
 * timeline until a restart. */
TEST_F(WriterTest, LinkIsMadeInASlotRemovedMeanwhile) {
  const std::string store = dir_ + "/s", timeline = dir_ + "/tl";
  setup({"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user"}, 2);
  ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
  const std::string path = store + "/1.pcap";
  const std::vector<uint8_t> frame = udp_frame(60, 1);
  {
    std::ofstream out(path, std::ios::binary);
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    const uint32_t record[4] = {1700000000, 0, static_cast<uint32_t>(frame.size()),
                                static_cast<uint32_t>(frame.size())};
    out.write(reinterpret_cast<const char *>(header), sizeof(header));
    out.write(reinterpret_cast<const char *>(record), sizeof(record));
    out.write(reinterpret_cast<const char *>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  remove_slot_first = true;
  ASSERT_EQ(link_into_timeline(inst_, 0, path.c_str(), nullptr, 1700000000, 0, false), 0) << strerror(errno);
  EXPECT_FALSE(remove_slot_first);
  struct stat via, file;
  ASSERT_EQ(stat((path + ".timeline").c_str(), &via), 0);
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  EXPECT_EQ(via.st_ino, file.st_ino);
}

/* A store moved while the writer links a file, at the moment between its
 * look at the storage's name and the file's links: with a new directory
 * holding a file of that name at the old name, or a link there to another
 * store that holds one. The file's back link is made beside it, through
 * the directory held, its link leads to it (once the move is taken over),
 * and nothing is made in what the old name holds. */
class MovedAsLinked : public WriterTest {
 protected:
  void run(void (*make)(const std::string &)) {
    const std::string store = dir_ + "/s", moved = store + ".moved", timeline = dir_ + "/tl", path = store + "/1.pcap";
    setup({"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user"}, 2);
    ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
    write_one_record(path, 1700000000, 1);
    move_store = store;
    moved_to = moved;
    plant = make;
    ASSERT_EQ(link_into_timeline(inst_, 0, path.c_str(), nullptr, 1700000000, 0, false), 0) << strerror(errno);
    ASSERT_TRUE(move_store.empty()) << "the store was never moved";
    const std::string link = link_target(moved + "/1.pcap.timeline");
    ASSERT_FALSE(link.empty()) << "no back link beside the file";
    struct stat st;
    EXPECT_NE(lstat((store + "/1.pcap.timeline").c_str(), &st), 0) << "a back link in what the old name holds";
    EXPECT_NE(lstat((store + ".other/1.pcap.timeline").c_str(), &st), 0) << "a back link in another store";
    take_over_moved_links(inst_, 0, store, moved);
    take_over_moved_wait(inst_, 0);
    EXPECT_EQ(link_target(link), moved + "/1.pcap");
  }
};

TEST_F(MovedAsLinked, ANewDirectoryAtTheOldName) {
  run([](const std::string &at) {
    mkdir(at.c_str(), 0750);
    write_one_record(at + "/1.pcap", 1700000000, 9);
  });
}

TEST_F(MovedAsLinked, ALinkToAnotherStoreAtTheOldName) {
  run([](const std::string &at) {
    const std::string other = at + ".other";
    mkdir(other.c_str(), 0750);
    write_one_record(other + "/1.pcap", 1700000000, 9);
    symlink(other.c_str(), at.c_str());
  });
}

/* A directory beneath dir no path leads to (seventeen levels of 255 bytes:
 * none of fewer than 4096 bytes), held; -1 where it cannot be made. */
int out_of_view(const std::string &dir) {
  int level = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string long_name(255, 'd');
  for (int k = 0; level >= 0 && k < 17; k++) {
    const int next = mkdirat(level, k ? long_name.c_str() : "deep", 0700) == 0
                         ? openat(level, k ? long_name.c_str() : "deep", O_PATH | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    close(level);
    level = next;
  }
  return level;
}

/* A store moved while recording to where no path leads to it (out of the
 * recorder's view: here a path longer than the system gives), and another
 * directory made at its old name with a file of the same name, linked into
 * the same timeline: the ring's removal takes the moved file's links
 * through the directory held and leaves the new directory's alone. */
TEST_F(WriterTest, RemovalOutOfViewNeverActsOnTheOldName) {
  const std::string store = dir_ + "/s", timeline = dir_ + "/tl", path = store + "/1.pcap";
  setup({"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user"}, 2);
  ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
  write_one_record(path, 1700000000, 1);
  ASSERT_EQ(link_into_timeline(inst_, 0, path.c_str(), nullptr, 1700000000, 0, false), 0) << strerror(errno);
  const std::string moved_link = link_target(path + ".timeline");
  ASSERT_FALSE(moved_link.empty());

  const int level = out_of_view(dir_);
  ASSERT_GE(level, 0);
  ASSERT_EQ(renameat(AT_FDCWD, store.c_str(), level, "s"), 0) << strerror(errno);
  ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
  write_one_record(path, 1700000300, 1);
  ASSERT_EQ(timeline_add_links(timeline.c_str(), store.c_str(), path.c_str(), nullptr, nullptr, {1700000300, 0}, 0, 0,
                               0750),
            0)
      << strerror(errno);
  const std::string new_link = link_target(path + ".timeline");
  ASSERT_EQ(link_target(new_link), path);

  remove_timeline_links(inst_, 0, path.c_str(), nullptr);

  struct stat st;
  EXPECT_EQ(link_target(path + ".timeline"), new_link) << "the new directory's back link was removed";
  EXPECT_EQ(link_target(new_link), path) << "the new directory's link was removed";
  EXPECT_NE(lstat(moved_link.c_str(), &st), 0) << "the moved file's link stays: " << moved_link;
  EXPECT_NE(fstatat(level, "s/1.pcap.timeline", &st, AT_SYMLINK_NOFOLLOW), 0) << "the moved file's back link stays";
  EXPECT_EQ(fstatat(level, "s/1.pcap", &st, AT_SYMLINK_NOFOLLOW), 0);
  close(level);
}

/* Moved first to where a path leads (the writer takes its links over to
 * the new place), then out of view, new directories made at both names:
 * the removal knows the file's links by where they lead since the move. */
TEST_F(WriterTest, RemovalOutOfViewKnowsTheLinksTakenOverAtAMove) {
  const std::string store = dir_ + "/s", moved = dir_ + "/s2", timeline = dir_ + "/tl", path = store + "/1.pcap";
  setup({"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user"}, 2);
  ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
  write_one_record(path, 1700000000, 1);
  ASSERT_EQ(link_into_timeline(inst_, 0, path.c_str(), nullptr, 1700000000, 0, false), 0) << strerror(errno);
  ASSERT_EQ(rename(store.c_str(), moved.c_str()), 0);
  take_over_moved_links(inst_, 0, store, moved);
  take_over_moved_wait(inst_, 0);
  const std::string link = link_target(moved + "/1.pcap.timeline");
  ASSERT_EQ(link_target(link), moved + "/1.pcap");

  const int level = out_of_view(dir_);
  ASSERT_GE(level, 0);
  ASSERT_EQ(renameat(AT_FDCWD, moved.c_str(), level, "s"), 0) << strerror(errno);
  ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
  ASSERT_EQ(mkdir(moved.c_str(), 0750), 0);
  remove_timeline_links(inst_, 0, path.c_str(), nullptr);

  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link taken over at the move stays: " << link;
  EXPECT_NE(fstatat(level, "s/1.pcap.timeline", &st, AT_SYMLINK_NOFOLLOW), 0) << "its back link stays";
  EXPECT_EQ(fstatat(level, "s/1.pcap", &st, AT_SYMLINK_NOFOLLOW), 0);
  close(level);
}

}  // namespace
