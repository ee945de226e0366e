/*
 * Tests the archiver, which moves recorded capture files out of the store into a separate archive
 * directory. Files move either when pop_oldest_file evicts the oldest stored file or when
 * scan_archive_file picks numbered files the writer has left. Each test configures the recorder
 * through the harness, plants files with stored(), calls those functions or move_file directly,
 * and then checks contents, what is gone from the store, and what the log says. The archive is
 * mounted as its own tmpfs when the suite could enter a private mount namespace, so moves must
 * copy across file systems.
 */
#include "harness.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// access with F_OK follows symbolic links, so a dangling link counts as absent; the timeline check
// below relies on this to prove each link resolves.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Reads the whole file as bytes; a missing file yields an empty string, so a comparison against
// expected text just fails.
std::string content(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/* The archive lives on its own tmpfs (when the test may mount one), so moves
 * cross file systems as they do on real systems. */
class ArchiverTest : public RecorderTest {
 protected:
  // Runs once for the suite; entering a private namespace keeps the per-test mounts invisible
  // outside this process.
  static void SetUpTestSuite() {
    can_mount_ = enter_private_mount_namespace();
  }
  void SetUp() override {
    RecorderTest::SetUp();
    archive_ = dir_ + "/archive";
    mkdir(archive_.c_str(), 0755);
    // If mounting fails, the archive stays a plain directory on the same file system, and tests
    // that need a cross-device copy skip on mounted_.
    if (can_mount_ && mount("stovikarchive", archive_.c_str(), "tmpfs", 0, "size=64m") == 0) mounted_ = true;
  }
  void TearDown() override {
    // A detached unmount succeeds even while something still holds the mount, and it must happen
    // before the harness removes dir_.
    if (mounted_) umount2(archive_.c_str(), MNT_DETACH);
    RecorderTest::TearDown();
  }
  // Creates the parent directories, writes the text and returns the path for chaining; the path
  // must contain a '/'.
  std::string stored(const std::string &path, const std::string &text) {
    std::string dir = path.substr(0, path.rfind('/'));
    EXPECT_EQ(mkdir_p(dir.c_str(), 0750), 0);
    std::ofstream(path) << text;
    return path;
  }
  static bool can_mount_;
  bool mounted_ = false;
  std::string archive_;
};
bool ArchiverTest::can_mount_ = false;

// Two files stamped 1000 and 1001 are stored, each with an index and timeline links, and the
// oldest may only move once its notification has been dispatched.
TEST_F(ArchiverTest, DiskLimitedFilesMoveWithIndexesOnceAnnounced) {
  ASSERT_EQ(configure({"-o", dir_ + "/s", "-O", archive_, "-I", "-A", dir_ + "/tl", "--notify-journal", dir_ + "/j",
                       "--disk-limit", "100"}),
            -1);
  capture_instance *inst = instances[0];
  inst->storages[0].disk_limit = 100 * MIB;
  std::vector<std::string> files;
  for (int k = 0; k < 2; k++) {
    std::string stamp = std::to_string(1000 + k) + ".000000";
    files.push_back(stored(dir_ + "/s/" + stamp + "/" + stamp + ".pcap", "pcap" + std::to_string(k)));
    stored(files.back() + ".idx", "index" + std::to_string(k));
    struct timeval tv = {1000 + k, 0};
    ASSERT_EQ(timeline_add_links(inst->timeline_dir, nullptr, files.back().c_str(), nullptr, (files.back() + ".idx").c_str(), tv, 1, 0, 0750), 0);
    // The file and index sizes, 5 and 6, match "pcapK" and "indexK", so after the first file
    // leaves, usage is 5 + 6 = 11 bytes.
    ASSERT_EQ(record_stored_file(inst, 0, files.back().c_str(), 5, 6, 1000 + k, static_cast<uint32_t>(k)), 0);
  }
  /* Nothing moves while its notification is still queued. */
  EXPECT_EQ(pop_oldest_file(inst, 0), 0);
  EXPECT_TRUE(exists(files[0]));
  // One dispatch cursor per instance; the loop drains the queue until dispatch_notification
  // reports nothing left.
  uint32_t next[MAX_INSTANCES] = {};
  while (dispatch_notification(next)) {
  }
  close_notification_channels();
  // The announced oldest file (stamp 1000) now moves, together with its index, under the same
  // relative path in the archive.
  EXPECT_EQ(pop_oldest_file(inst, 0), 1);
  std::string moved = archive_ + "/1000.000000/1000.000000.pcap";
  EXPECT_EQ(content(moved), "pcap0");
  EXPECT_EQ(content(moved + ".idx"), "index0");
  EXPECT_FALSE(exists(files[0]) || exists(files[0] + ".idx") || exists(files[0] + ".timeline"));
  // The emptied timestamp directory is removed from the store as well.
  EXPECT_FALSE(exists(dir_ + "/s/1000.000000"));
  EXPECT_TRUE(exists(files[1]));
  EXPECT_EQ(inst->writer_states[0].usage.total_bytes, 11u);
  /* The timeline keeps only the second file's two links, and both resolve. */
  FILE *p = popen(("find " + dir_ + "/tl -type l").c_str(), "r");
  char line[1024];
  int links = 0;
  while (fgets(line, sizeof(line), p)) {
    std::string l(line);
    // Drops the newline that fgets keeps, so the path can be checked.
    l.pop_back();
    EXPECT_TRUE(exists(l)) << l;
    links++;
  }
  pclose(p);
  EXPECT_EQ(links, 2);
}

// Even with overwriting disabled, a file popped for the disk limit is still archived rather than
// only deleted.
TEST_F(ArchiverTest, WithoutOverwritingFilesStillReachTheArchive) {
  ASSERT_EQ(configure({"-o", dir_ + "/s", "-O", archive_, "--no-overwriting", "--disk-limit", "100"}), -1);
  settle_archiving();
  capture_instance *inst = instances[0];
  inst->storages[0].disk_limit = 100 * MIB;
  std::string f = stored(dir_ + "/s/5.000000/5.000000.pcap", "five");
  ASSERT_EQ(record_stored_file(inst, 0, f.c_str(), 4, 0, 5, 0), 0);
  EXPECT_EQ(pop_oldest_file(inst, 0), 1);
  EXPECT_EQ(content(archive_ + "/5.000000/5.000000.pcap"), "five");
}

// The plain and compressed stores are run in turn; a file with the other case's extension must
// never be picked.
TEST_F(ArchiverTest, NumberedFilesMoveButNeverTheWritersOwn) {
  struct Case {
    bool compressed;
    const char *ext, *other;
  } cases[] = {{false, ".pcap", ".pkz"}, {true, ".pkz", ".pcap"}};
  for (auto &c : cases) {
    // Settings are released and reset so the second configure starts fresh.
    settings_release();
    settings_reset();
    std::string s = dir_ + "/s" + c.ext;
    std::vector<std::string> words = {"-o", s, "-O", archive_, "-n", "2", "-m", "3", "-I"};
    if (c.compressed) words.push_back("--pcap-compression");
    ASSERT_EQ(configure(words), -1);
    capture_instance *inst = instances[0];
    std::string f1 = stored(s + "/1/1" + c.ext, "one"), f2 = stored(s + "/1/2" + c.ext, "two");
    stored(f1 + ".idx", "i");
    std::string tmp = stored(s + "/1/3" + c.ext + ".tmp", "tmp"), other = stored(s + "/2/1" + c.other, "x");
    // The high 32 bits hold the directory and the low bits the file number: 1<<32|2 is directory
    // 1, file 2. So 1/1 moves with its index, while 1/2, the .tmp file and 2/1 stay.
    inst->writer_states[0].current_position.store(uint64_t{1} << 32 | 2); /* writing 1/2 under its final name */
    EXPECT_EQ(scan_archive_file(inst, 0, inst->storages[0].dump_dir, 0), 1);
    // s is absolute, so the whole store path is mirrored below the archive.
    std::string mirror = archive_ + s;
    EXPECT_EQ(content(mirror + "/1/1" + c.ext), "one");
    EXPECT_FALSE(exists(f1) || exists(f1 + ".idx"));
    EXPECT_TRUE(exists(f2) && exists(tmp) && exists(other));
    // With the writer on 1/3, file 1/2 is no longer its own and the next scan archives it.
    inst->writer_states[0].current_position.store(uint64_t{1} << 32 | 3);
    EXPECT_EQ(scan_archive_file(inst, 0, inst->storages[0].dump_dir, 0), 1);
    EXPECT_EQ(content(mirror + "/1/2" + c.ext), "two");
  }
}

/* A numbered ring comes back to its names: each file archived replaces the
 * one archived under its name a lap before (the archive keeps the last
 * lap), and the log names both. */
TEST_F(ArchiverTest, ANumberedRingReplacesItsArchivedLapAndSaysSo) {
  const std::string s = dir_ + "/ring";
  // With -n 0 the numbered files sit directly in the ring directory; the writer is held on 3, so
  // each scan moves 1 and 2.
  ASSERT_EQ(configure({"-o", s, "-O", archive_, "-n", "0", "-m", "3"}), -1);
  capture_instance *inst = instances[0];
  const std::string mirror = archive_ + s;
  inst->writer_states[0].current_position.store(uint64_t{1} << 32 | 3); /* writing 3 */
  for (const char *lap : {"first lap", "second lap"}) {
    SCOPED_TRACE(lap);
    // The log is emptied each lap, so logged() sees only this lap's messages.
    truncate(log_.c_str(), 0);
    stored(s + "/1.pcap", lap);
    stored(s + "/2.pcap", lap);
    EXPECT_EQ(scan_archive_file(inst, 0, inst->storages[0].dump_dir, 0), 2);
    EXPECT_EQ(content(mirror + "/1.pcap"), lap);
    EXPECT_EQ(content(mirror + "/2.pcap"), lap);
    const bool again = std::string(lap) == "second lap";
    for (const char *name : {"/1.pcap", "/2.pcap"})
      EXPECT_EQ(logged("Archived " + s + name + " as " + mirror + name +
                       ", replacing the file archived there before (9 bytes)"),
                again)
          << log();
  }
}

TEST_F(ArchiverTest, MoveReplacesAndCrossesFileSystems) {
  // The destination already holds "old"; the move must replace it and leave no .part file behind.
  std::string src = stored(dir_ + "/a/f", std::string(200000, 'z'));
  std::string dst = stored(archive_ + "/f", "old");
  EXPECT_EQ(move_file(src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(content(dst), std::string(200000, 'z'));
  EXPECT_FALSE(exists(src) || exists(dst + ".part"));
  // A missing source fails with -1 and leaves the archived copy untouched.
  EXPECT_EQ(move_file((dir_ + "/a/missing").c_str(), dst.c_str()), -1);
  EXPECT_EQ(content(dst), std::string(200000, 'z'));
}

/* The directories below the archive are the archiver's own: a link planted
 * at one is moved aside, and nothing goes into its target. */
TEST_F(ArchiverTest, LinksPlantedBelowTheArchiveAreNeverFollowed) {
  const std::string victim = dir_ + "/victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  ASSERT_EQ(configure({"-o", dir_ + "/s", "-O", archive_, "--disk-limit", "100"}), -1);
  capture_instance *inst = instances[0];
  inst->storages[0].disk_limit = 100 * MIB;
  std::string f = stored(dir_ + "/s/7.000000/7.000000.pcap", "seven");
  // A link to a directory outside the archive is planted where the timestamp directory will be
  // created.
  ASSERT_EQ(symlink(victim.c_str(), (archive_ + "/7.000000").c_str()), 0);
  ASSERT_EQ(record_stored_file(inst, 0, f.c_str(), 5, 0, 7, 0), 0);
  EXPECT_EQ(pop_oldest_file(inst, 0), 1);
  EXPECT_EQ(content(archive_ + "/7.000000/7.000000.pcap"), "seven");
  struct stat st;
  EXPECT_EQ(lstat((archive_ + "/7.000000").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The planted link is renamed aside with a ".1" suffix, and a real directory takes its name.
  EXPECT_EQ(lstat((archive_ + "/7.000000.1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(logged(archive_ + "/7.000000 is a symbolic link: not written through, renamed to"));

  /* Numbered: the store mirrored below the archive, every level checked. */
  settings_release();
  settings_reset();
  const std::string s = dir_ + "/n";
  ASSERT_EQ(configure({"-o", s, "-O", archive_, "-n", "2", "-m", "3"}), -1);
  inst = instances[0];
  std::string one = stored(s + "/1/1.pcap", "one");
  const std::string mirror = archive_ + s;
  ASSERT_EQ(mkdir_p(mirror.c_str(), 0750), 0);
  // Here the link sits one level below the mirrored store path, so every level must be checked,
  // not only the top one.
  ASSERT_EQ(symlink(victim.c_str(), (mirror + "/1").c_str()), 0);
  EXPECT_EQ(scan_archive_file(inst, 0, inst->storages[0].dump_dir, 0), 1);
  EXPECT_EQ(content(mirror + "/1/1.pcap"), "one");
  EXPECT_EQ(lstat((mirror + "/1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  DIR *d = opendir(victim.c_str());
  ASSERT_TRUE(d);
  int entries = 0;
  while (struct dirent *e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 0);
}

/* Across file systems the copy goes to "<dest>.part", made new: a stale one
 * of ours goes first, anything else planted there is left as it is and the
 * move refused; a link in the store is never moved nor followed. */
TEST_F(ArchiverTest, CopyNeverWritesThroughWhatIsPlantedAtItsPartName) {
  if (!mounted_) GTEST_SKIP() << "no tmpfs for the archive: moves would not cross file systems";
  const std::string victim = stored(dir_ + "/victim", "victim");
  // Gives the victim a fixed owner; this call and the chown below need privileges to change
  // ownership.
  ASSERT_EQ(chown(victim.c_str(), 0, 0), 0);
  struct Case {
    const char *name;
    const char *planted;  // at <dest>.part: "stale", "link", "hard", "dir", "other"
    bool moved;
    const char *why;
  };
  // Only an empty part name and a stale copy of ours let the move proceed; each other plant must
  // be refused with its logged reason.
  const Case cases[] = {
      {"none", "", true, nullptr},
      {"stale", "stale", true, nullptr},
      {"link", "link", false, "is a symbolic link"},
      {"hard", "hard", false, "has other hard links"},
      {"dir", "dir", false, "is a directory"},
      {"other", "other", false, "belongs to another user"},
  };
  for (const Case &c : cases) {
    std::string src = stored(dir_ + "/a/" + c.name + ".pcap", std::string(100000, 'p'));
    std::string dst = archive_ + "/" + c.name + ".pcap", part = dst + ".part";
    const std::string planted = c.planted;
    if (planted == "stale") stored(part, "half a copy");
    if (planted == "link") {
      ASSERT_EQ(symlink(victim.c_str(), part.c_str()), 0);
    }
    if (planted == "hard") {
      stored(archive_ + "/keep", "keep");
      ASSERT_EQ(link((archive_ + "/keep").c_str(), part.c_str()), 0);
    }
    if (planted == "dir") {
      ASSERT_EQ(mkdir(part.c_str(), 0755), 0);
    }
    if (planted == "other") {
      stored(part, "someone else's");
      // Gives the planted file another owner, so it is not taken for a stale copy of ours.
      ASSERT_EQ(chown(part.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(move_file(src.c_str(), dst.c_str()), c.moved ? 0 : -1) << c.name;
    if (c.moved) {
      EXPECT_EQ(content(dst), std::string(100000, 'p')) << c.name;
      EXPECT_FALSE(exists(src) || exists(part)) << c.name;
    } else {
      struct stat st;
      EXPECT_EQ(lstat(dst.c_str(), &st), -1) << c.name << ": nothing in the archive";
      EXPECT_TRUE(exists(src)) << c.name << ": the file stays in the store";
      // lstat checks the planted entry itself rather than what a link points to.
      EXPECT_EQ(lstat(part.c_str(), &st), 0) << c.name << ": what was planted stays";
      EXPECT_TRUE(logged(std::string(part + " ") + c.why)) << c.name;
    }
  }
  // Nothing planted was written through: the victim, the hard-linked file and the other owner's
  // file keep their text.
  EXPECT_EQ(content(victim), "victim");
  EXPECT_EQ(content(archive_ + "/keep"), "keep");
  EXPECT_EQ(content(archive_ + "/other.pcap.part"), "someone else's");

  /* A link in the store is not a recorded file. */
  const std::string link = dir_ + "/a/planted.pcap";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // A symbolic link in the store is refused as a source, so its target is neither copied nor
  // changed.
  EXPECT_EQ(move_file(link.c_str(), (archive_ + "/planted.pcap").c_str()), -1);
  EXPECT_FALSE(exists(archive_ + "/planted.pcap"));
  EXPECT_EQ(content(victim), "victim");
}

}  // namespace
