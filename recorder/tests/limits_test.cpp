/*
 * Checks how per-storage disk limits are computed and enforced. LimitsTest mounts small tmpfs
 * volumes in a private mount namespace so that compute_storage_limits sees known sizes, and reads
 * back each storage's disk_limit after configure. DiskLimitTest creates pcap files with indexes
 * and timeline links, registers them with record_stored_file as the writer would, and then checks
 * what check_storage_space deletes. Each case calls settings_release and settings_reset before
 * configure, so no instances are left over from an earlier case.
 */
#include "harness.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

struct Volume {
  // size is f_blocks times f_frsize, the whole volume; available is f_bavail times f_frsize, the
  // space left for unprivileged writers.
  uint64_t size, available;
};

Volume statvfs_of(const std::string &dir) {
  struct statvfs v{};
  // A failed statvfs only marks the test as failed; the zeroed struct still comes back as a volume
  // of size 0.
  EXPECT_EQ(statvfs(dir.c_str(), &v), 0);
  return {static_cast<uint64_t>(v.f_blocks) * v.f_frsize, static_cast<uint64_t>(v.f_bavail) * v.f_frsize};
}

void make_file(const std::string &path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  // Writes in 64 KiB pieces and trims the last one, so 10 MiB is 160 full pieces; with bytes 0 the
  // file is created empty.
  std::string chunk(65536, 'x');
  for (size_t done = 0; done < bytes; done += chunk.size())
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), bytes - done)));
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

/* Limits need volumes of known sizes: small tmpfs mounts, private to this
 * test process. */
class LimitsTest : public RecorderTest {
 protected:
  static void SetUpTestSuite() {
    // Runs once per suite, so the namespace is entered a single time for the whole process; it
    // stays false without root, and every test is skipped.
    can_mount_ = enter_private_mount_namespace();
  }
  void SetUp() override {
    RecorderTest::SetUp();
    if (!can_mount_) GTEST_SKIP() << "needs root for private tmpfs mounts";
  }
  void TearDown() override {
    // A lazy detach succeeds even while something on the volume is still open, and it must happen
    // before the base TearDown runs rm -rf on the directory.
    for (auto &m : mounts_) umount2(m.c_str(), MNT_DETACH);
    RecorderTest::TearDown();
  }
  /* A tmpfs of mb megabytes under the test directory; its source names it so
   * that each volume gets its own block id. */
  std::string volume(const std::string &name, int mb) {
    std::string dir = dir_ + "/" + name;
    mkdir(dir.c_str(), 0755);
    std::string source = "stovikvol" + std::to_string(getpid()) + name;
    EXPECT_EQ(mount(source.c_str(), dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(mb) + "m").c_str()), 0);
    mounts_.push_back(dir);
    return dir;
  }
  std::vector<uint64_t> limits() {
    std::vector<uint64_t> out;
    // Flattened in instance order and then storage order, which is the order the expected vectors
    // use.
    for (uint32_t i = 0; i < num_instances.load(); i++)
      for (uint32_t s = 0; s < instances[i]->storage_count; s++) out.push_back(instances[i]->storages[s].disk_limit);
    return out;
  }
  static bool can_mount_;
  std::vector<std::string> mounts_;
};
bool LimitsTest::can_mount_ = false;

TEST_F(LimitsTest, PercentagesSizesAndSharedVolumes) {
  std::string v1 = volume("v1", 1000), v2 = volume("v2", 1000);
  uint64_t size = statvfs_of(v1).size;
  struct Case {
    std::vector<std::string> words;
    std::vector<uint64_t> expected;
  } cases[] = {
      {{"-o", v1 + "/a", "-o", v1 + "/b", "--disk-limit", "50%"}, {size / 4, size / 4}},
      {{"-o", v1 + "/a", "-o", v2 + "/b", "--disk-limit", "50%"}, {size / 2, size / 2}},
      {{"-i", "x", "-i", "y", "-o", v1 + "/a", "-o", v2 + "/b", "--disk-limit", "50%"}, {size / 2, size / 2}},
      {{"-o", v1 + "/a", "-o", v2 + "/b", "--disk-limit", "1000"}, {500 * MIB, 500 * MIB}},
      {{"-i", "x", "-i", "y", "-o", v1 + "/a", "-o", v1 + "/b", "-o", v2 + "/c", "-o", v2 + "/d", "--disk-limit", "1000"},
       {500 * MIB, 500 * MIB, 500 * MIB, 500 * MIB}},
  };
  for (auto &c : cases) {
    settings_release();
    settings_reset();
    ASSERT_EQ(configure(c.words), -1);
    EXPECT_EQ(compute_storage_limits(settings.disk_limit), 0) << c.words.back();
    EXPECT_EQ(limits(), c.expected) << c.words.size();
  }
  // Written by the first case: a 1000 MiB tmpfs shows as 0.98 GB (1000/1024) and its quarter as
  // 0.24, so these GB are 1024^3 bytes.
  EXPECT_TRUE(logged("limit set to 0.24 GB, total volume size is 0.98 GB"));
}

TEST_F(LimitsTest, RefusedLimits) {
  std::string v = volume("v", 100);
  struct Case {
    std::vector<std::string> words;
    const char *message;
  } cases[] = {
      {{"--disk-limit", "120%"}, "Misconfiguration: configured disk limit exceeds disk size"},
      {{"--disk-limit", "200"}, "Misconfiguration: configured disk limit exceeds disk size"},
      {{"--disk-limit", "0"}, "Misconfiguration: configured disk limit seems to be 0"},
      {{"--disk-limit", "0%"}, "Misconfiguration: configured disk limit seems to be 0"},
      {{"--disk-limit", "junk"}, "Misconfiguration: configured disk limit seems to be 0"},
  };
  for (auto &c : cases) {
    settings_release();
    settings_reset();
    auto words = c.words;
    // The storage is put on the 100 MB volume so that sizes are compared against it.
    words.insert(words.begin(), {"-o", v + "/s"});
    ASSERT_EQ(configure(words), -1);
    // configure accepts every value here; the refusal comes from compute_storage_limits, which
    // returns 1.
    EXPECT_EQ(compute_storage_limits(settings.disk_limit), 1) << c.words.back();
    EXPECT_TRUE(logged(c.message)) << c.words.back();
  }
}

TEST_F(LimitsTest, AutomaticLimitIsPerInstanceFromRecordingsAndFreeSpace) {
  std::string small = volume("small", 200), large = volume("large", 1000);
  /* 10 MB already recorded in an epoch directory counts as usable. */
  mkdir((small + "/s").c_str(), 0755);
  mkdir((small + "/s/1000.000000").c_str(), 0755);
  make_file(small + "/s/1000.000000/1000.000000.pcap", 10 * MIB);
  // Measured after the 10 MiB file was written, so available already excludes it; the recording is
  // added back below.
  Volume vs = statvfs_of(small), vl = statvfs_of(large);
  ASSERT_EQ(configure({"-i", "x", "-i", "y", "-o", small + "/s", "-o", large + "/t"}), -1);
  ASSERT_EQ(compute_storage_limits(nullptr), 0);
  // Automatic limit is 80% of what the storage could use: for the small volume, recorded bytes
  // plus free space; for the large one, free space alone.
  EXPECT_EQ(limits(), (std::vector<uint64_t>{static_cast<uint64_t>(0.8 * static_cast<double>(10 * MIB + vs.available)),
                                             static_cast<uint64_t>(0.8 * static_cast<double>(vl.available))}));
  EXPECT_EQ(instances[0]->writer_states[0].usage.total_bytes, 10 * MIB);

  /* Two storages of one instance: the smaller candidate for both. */
  settings_release();
  settings_reset();
  // A single instance with two storages: both get the smaller of their two candidates.
  ASSERT_EQ(configure({"-o", small + "/s", "-o", large + "/t", "--no-overwriting"}), -1);
  // Log length before the call, so the search below only looks at text written by it.
  size_t before = log().size();
  ASSERT_EQ(compute_storage_limits(nullptr), 0);
  uint64_t smaller = static_cast<uint64_t>(0.8 * static_cast<double>(10 * MIB + vs.available));
  EXPECT_EQ(limits(), (std::vector<uint64_t>{smaller, smaller}));
  EXPECT_EQ(log().find("limit set to", before), std::string::npos); /* silent without overwriting */
}

TEST_F(LimitsTest, LegacyNestingIsDroppedAndTinyLimitsRefused) {
  std::string v = volume("v", 100);
  // -n 10 asks for nested directories, which disk-limit mode resets to 0.
  ASSERT_EQ(configure({"-o", v + "/s", "-n", "10", "--disk-limit", "30", "-p", "8"}), -1);
  ASSERT_TRUE(settings.disk_limit_mode);
  ASSERT_EQ(compute_storage_limits(settings.disk_limit), 0);
  EXPECT_EQ(settings.max_nested_dirs, 0);
  check_file_settings();
  compute_buffer_memory();
  /* 30 MB cannot hold a file of this buffer besides twice the buffer kept free. */
  EXPECT_EQ(check_limits_against_file_size(), 1);
  EXPECT_TRUE(logged("Misconfiguration: disk limit of"));
  // A limit of three buffer lengths is enough for the check to pass.
  instances[0]->storages[0].disk_limit = 3 * settings.buffer_len;
  EXPECT_EQ(check_limits_against_file_size(), 0);
}

/* Stored files of known sizes in epoch directories, each with its index and
 * timeline links, accounted in the storage's usage list as the writer does. */
class DiskLimitTest : public RecorderTest {
 protected:
  void setup(std::vector<std::string> extra = {}) {
    // Two storages, a timeline directory (-A) and index files (-I), under a 100 MB limit.
    std::vector<std::string> words = {"-o", dir_ + "/s0", "-o", dir_ + "/s1", "-A", dir_ + "/tl", "-I", "--disk-limit", "100"};
    words.insert(words.end(), extra.begin(), extra.end());
    ASSERT_EQ(configure(words), -1);
    // Set after configure, so the room that check_storage_space keeps free is counted in MiB
    // buffers.
    settings.buffer_len = MIB;
    inst_ = instances[0];
  }
  std::string add(uint32_t storage, int64_t epoch, size_t bytes, bool with_index = true) {
    /* Storages differ in the microseconds, so their timeline links do not clash. */
    std::string stamp = std::to_string(epoch) + ".00000" + std::to_string(storage);
    std::string dir = std::string(inst_->storages[storage].dump_dir) + "/" + stamp;
    EXPECT_EQ(mkdir_p(dir.c_str(), 0750), 0);
    std::string path = dir + "/" + stamp + ".pcap";
    make_file(path, bytes);
    if (with_index) make_file(path + ".idx", 1000);
    // The microseconds match the stamp, so each link points at the file of its own storage.
    struct timeval tv = {static_cast<time_t>(epoch), static_cast<suseconds_t>(storage)};
    EXPECT_EQ(timeline_add_links(inst_->timeline_dir, nullptr, path.c_str(), nullptr, (path + ".idx").c_str(), tv, with_index, 0, 0750), 0);
    // Accounts the pcap bytes plus 1000 index bytes, or 0 when no index was written.
    EXPECT_EQ(record_stored_file(inst_, storage, path.c_str(), bytes, with_index ? 1000 : 0, epoch, 0), 0);
    return path;
  }
  /* Every link under the timeline, and whether each one resolves. */
  std::vector<std::pair<std::string, bool>> links() {
    std::vector<std::pair<std::string, bool>> out;
    std::string cmd = "find " + std::string(inst_->timeline_dir) + " -type l";
    FILE *p = popen(cmd.c_str(), "r");
    char line[1024];
    while (p && fgets(line, sizeof(line), p)) {
      std::string l(line);
      // Drops the newline left by fgets; each path must fit in 1024 bytes.
      l.pop_back();
      // access follows the link, so a link whose target is gone counts as false.
      out.emplace_back(l, exists(l));
    }
    if (p) pclose(p);
    return out;
  }
  capture_instance *inst_ = nullptr;
};

TEST_F(DiskLimitTest, OldestFilesGoWithTheirIndexesLinksAndDirectories) {
  setup();
  inst_->storages[0].disk_limit = 10 * MIB;
  std::vector<std::string> files;
  // Ten files 700 s apart, each MIB-1000 bytes; all but the first have a 1000-byte index, so the
  // total is 10 MiB minus 1000.
  for (int k = 0; k < 10; k++) files.push_back(add(0, 1000000 + 700 * k, MIB - 1000, k != 0));
  ASSERT_EQ(inst_->writer_states[0].usage.total_bytes, 10 * MIB - 1000);
  /* 10 MB limit, 2 MB kept free: two files must go, the first without an index. */
  EXPECT_EQ(check_storage_space(inst_, 0, 0), 0);
  // Eight files of MIB-1000 plus 1000 bytes each remain, exactly 8 MiB.
  EXPECT_EQ(inst_->writer_states[0].usage.total_bytes, 8 * MIB);
  for (int k = 0; k < 10; k++) {
    EXPECT_EQ(exists(files[k]), k >= 2) << k;
    EXPECT_EQ(exists(files[k] + ".idx"), k >= 2) << k;
  }
  EXPECT_FALSE(exists(dir_ + "/s0/1000000.000000"));
  auto l = links();
  // Two links for each of the eight remaining files.
  EXPECT_EQ(l.size(), 2u * 8);
  for (auto &[link, ok] : l) EXPECT_TRUE(ok) << link;
  EXPECT_EQ(check_storage_space(inst_, 0, 0), 0); /* nothing more to delete */
  EXPECT_EQ(inst_->writer_states[0].usage.total_bytes, 8 * MIB);
}

TEST_F(DiskLimitTest, SecondStorageAlignsToTheLastDeletedEpoch) {
  setup();
  inst_->storages[0].disk_limit = 3 * MIB;
  inst_->storages[1].disk_limit = 100 * MIB;
  size_t file = MIB - 1000; /* a megabyte with its index */
  std::string a0 = add(0, 1000, file), a1 = add(0, 3000, file);
  std::string b0 = add(1, 999, file), b1 = add(1, 1000, file), b2 = add(1, 3001, file);
  // Storage 0 is over its 3 MiB limit, so its oldest file, epoch 1000, goes.
  EXPECT_EQ(check_storage_space(inst_, 0, 0), 0);
  EXPECT_FALSE(exists(a0));
  EXPECT_TRUE(exists(a1));
  EXPECT_EQ(inst_->last_deleted_epoch, 1000);
  // Storage 1 has room under its 100 MiB limit, yet b0 at epoch 999 is deleted because it is older
  // than the last deleted epoch; b1 at exactly 1000 is kept.
  EXPECT_EQ(check_storage_space(inst_, 1, 0), 0);
  EXPECT_FALSE(exists(b0));
  EXPECT_TRUE(exists(b1) && exists(b2));
}

TEST_F(DiskLimitTest, StopOnLimitAndNothingLeftToDelete) {
  setup({"--stop-on-limit=2"});
  inst_->storages[0].disk_limit = 2 * MIB;
  std::string f = add(0, 1000, MIB);
  /* Less than the room kept free is left: the capture stops, deleting
   * nothing, and what was captured is written while it fits. */
  EXPECT_EQ(check_storage_space(inst_, 0, MIB / 2), 0);
  EXPECT_TRUE(exists(f));
  EXPECT_EQ(inst_->shutdown_stage.load(), shutdown_started);
  EXPECT_EQ(settings.exit_status.load(), EXIT_RUNTIME_ERROR);
  // An incoming MIB+1 does not fit under the 2 MiB limit beside the existing 1 MiB file: -2, and
  // still nothing is deleted.
  EXPECT_EQ(check_storage_space(inst_, 0, MIB + 1), -2);
  EXPECT_TRUE(exists(f));

  settings.stop_on_limit = 0;
  inst_->shutdown_stage.store(shutdown_none);
  inst_->storages[0].disk_limit = MIB; /* below the room kept free: all goes, and still too little */
  EXPECT_EQ(check_storage_space(inst_, 0, 0), 0);
  EXPECT_FALSE(exists(f));
  EXPECT_TRUE(logged("Unable to make more room, no PCAP left, please check the disk space manually"));
}

TEST_F(RecorderTest, RemoveAheadDeletesFiveFilesAheadOfTheWriter) {
  // Three files per directory (-m 3) and two directories (-n 2) make a ring of six positions.
  ASSERT_EQ(configure({"-o", dir_ + "/s", "-m", "3", "-n", "2", "--remove-ahead", "-I"}), -1);
  capture_instance *inst = instances[0];
  std::vector<std::string> files;
  for (int d = 1; d <= 2; d++) {
    mkdir_p((dir_ + "/s/" + std::to_string(d)).c_str(), 0750);
    for (int f = 1; f <= 3; f++) {
      files.push_back(dir_ + "/s/" + std::to_string(d) + "/" + std::to_string(f) + ".pcap");
      make_file(files.back(), 10);
      make_file(files.back() + ".idx", 10);
    }
  }
  remove_ahead(); /* no file started yet: returns at once, deletes nothing */
  EXPECT_EQ(inst->writer_states[0].remove_ahead_position.load(), 0u);
  // Directory 1 in the high 32 bits, file 2 in the low ones.
  inst->writer_states[0].current_position.store(uint64_t{1} << 32 | 2);
  remove_ahead();
  for (size_t k = 0; k < files.size(); k++) {
    EXPECT_EQ(exists(files[k]), k == 0) << files[k];
    EXPECT_EQ(exists(files[k] + ".idx"), k == 0) << files[k];
  }
  // Deletion starts at the current position, (1,2), and covers five positions through (2,3); the
  // position then wraps round the 2×3 ring to (1,1), the one file kept.
  EXPECT_EQ(inst->writer_states[0].remove_ahead_position.load(), uint64_t{1} << 32 | 1);
  std::string log_text = log();
  size_t at = 0;
  // Each search starts where the previous match was found, so the five steps must be logged in
  // this order.
  for (const char *step : {"dir = 1 file = 2", "dir = 1 file = 3", "dir = 2 file = 1", "dir = 2 file = 2", "dir = 2 file = 3"}) {
    at = log_text.find(std::string("deleting ") + step, at);
    EXPECT_NE(at, std::string::npos) << step;
  }
}

}  // namespace
