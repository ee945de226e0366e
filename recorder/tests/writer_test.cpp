#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "writer_fixture.h"

namespace {

struct NumberedCase {
  const char *name;
  std::vector<std::string> options;
  std::vector<std::string> files;  /* what the storage holds after seven files */
  std::vector<int> owner;          /* which buffer each of those files holds */
};

/* Seven files through the numbered layout: the ring of -m files in -n
 * directories wraps and overwrites (dropping the overwritten file's timeline
 * links first), --no-overwriting keeps counting directories, and -n 0 keeps
 * files flat. The journal of -n 0 lands in a directory made for it. */
TEST_F(WriterTest, NumberedLayoutFollowsTheFileAndDirectoryNumbers) {
  const std::vector<NumberedCase> cases = {
      {"wrap", {"-n", "2", "-m", "3"},
       {"1/1.pcap", "1/2.pcap", "1/3.pcap", "2/1.pcap", "2/2.pcap", "2/3.pcap"}, {6, 1, 2, 3, 4, 5}},
      {"no-overwriting", {"-n", "2", "-m", "3", "--no-overwriting"},
       {"1/1.pcap", "1/2.pcap", "1/3.pcap", "2/1.pcap", "2/2.pcap", "2/3.pcap", "3/1.pcap"}, {0, 1, 2, 3, 4, 5, 6}},
      {"flat", {"-n", "0", "-m", "3", "-j"}, {"1.pcap", "2.pcap", "3.pcap"}, {6, 4, 5}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    settings_release();
    settings_reset();
    std::string store = dir_ + "/" + tc.name, timeline = dir_ + "/tl_" + tc.name;
    std::vector<std::string> words = {"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user"};
    words.insert(words.end(), tc.options.begin(), tc.options.end());
    setup(words, 8);
    std::vector<std::vector<uint8_t>> images;
    for (uint32_t k = 0; k < 7; k++) images.push_back(fill(k, 1700000000 + 700 * k, 20 + k));
    start_threads();
    ASSERT_TRUE(drained());
    stop_threads();

    auto files = tree(store);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string &f) { return f.find(".pcap") == std::string::npos || f.find(".timeline") != std::string::npos; }),
                files.end());
    EXPECT_EQ(files, tc.files);
    for (size_t f = 0; f < tc.files.size() && f < files.size(); f++) {
      std::string path = store + "/" + tc.files[f];
      EXPECT_EQ(slurp(path), images[static_cast<size_t>(tc.owner[f])]) << path;
      /* Each stored file has exactly one live timeline link, through its back link. */
      char target[512];
      ssize_t n = readlink((path + ".timeline").c_str(), target, sizeof(target) - 1);
      ASSERT_GT(n, 0) << path;
      target[n] = '\0';
      char resolved[PATH_MAX], real[PATH_MAX];
      ASSERT_NE(realpath(target, resolved), nullptr) << target;
      ASSERT_NE(realpath(path.c_str(), real), nullptr);
      EXPECT_STREQ(resolved, real);
    }
    EXPECT_EQ(tree(timeline).size(), tc.files.size());
    EXPECT_EQ(inst_->shutdown_stage.load(), writer_terminated);
    EXPECT_EQ(lost_buffer_count(inst_), 0u);
    EXPECT_EQ(access((store + "/.stovik").c_str(), F_OK), 0);
    if (std::string(tc.name) == "flat") {
      std::ifstream journal(store + "/1/.journal");
      std::string line;
      int lines = 0;
      while (std::getline(journal, line)) lines++;
      EXPECT_EQ(lines, 1) << "the journal restarts with file number 1";
    }
  }
}

/* A restart writes the free name the state file names, and goes on after a
 * file there, wrapping as the numbering does. */
TEST_F(WriterTest, RestartTakesItsPositionFromTheStateFile) {
  const struct {
    const char *state;
    const char *existing; /* a file at the named name, or null */
    const char *first_file;
  } cases[] = {{"7\t3\n", nullptr, "3/7.pcap"},
               {"100\t3\n", "3/100.pcap", "4/1.pcap"},
               {"100\t10\n", "10/100.pcap", "1/1.pcap"},
               {"garbage\n", nullptr, "1/1.pcap"}};
  int n = 0;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.state);
    settings_release();
    settings_reset();
    std::string store = dir_ + "/s" + std::to_string(n++);
    mkdir(store.c_str(), 0750);
    std::ofstream(store + "/.stovik") << tc.state;
    if (tc.existing) {
      const std::string path = store + "/" + tc.existing;
      mkdir(path.substr(0, path.rfind('/')).c_str(), 0750);
      std::ofstream(path) << "written before";
    }
    setup({"-i", "none", "-o", store, "-n", "10", "-m", "100", "-p", "4", "--dont-change-user"}, 2);
    fill(0, 1700000000, 5);
    start_threads();
    ASSERT_TRUE(drained());
    stop_threads();
    EXPECT_EQ(access((store + "/" + tc.first_file).c_str(), F_OK), 0) << log();
  }
}

/* The state names the next file, in this release's form, while recording,
 * while stopping and after a clean end: it is replaced before each file is
 * placed, so a file that then cannot be placed leaves it naming the file
 * after, also where an earlier clean end had marked the state. A state
 * that cannot be replaced is removed, said, rather than left naming an
 * earlier file. */
TEST_F(WriterTest, StateNamesTheNextFileBeforeEachFileIsPlaced) {
  const struct {
    const char *name;
    const char *state;  /* at start; null: none */
    bool stopping;
    uint32_t files;     /* buffers handed over */
    bool third_blocked; /* a directory at 1/3.pcap: that file cannot be placed */
    const char *running, *end; /* "": no state file */
    bool state_blocked; /* a directory at .stovik.tmp: the state cannot be replaced */
  } cases[] = {
      {"recording", nullptr, false, 2, false, "3\t1\tnext\n", "3\t1\tnext\n", false},
      {"stopping", nullptr, true, 2, false, "3\t1\tnext\n", "3\t1\tnext\n", false},
      {"failed", nullptr, false, 3, true, "4\t1\tnext\n", "4\t1\tnext\n", false},
      {"failed at the first file after a clean end", "2\t1\twritten\n", false, 1, true, "4\t1\tnext\n",
       "4\t1\tnext\n", false},
      {"the state cannot be replaced", "1\t1\tnext\n", false, 2, false, "", "", true},
  };
  int n = 0;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    settings_release();
    settings_reset();
    const std::string store = dir_ + "/s" + std::to_string(n++);
    ASSERT_EQ(system(("mkdir -p " + store + "/1").c_str()), 0);
    if (tc.state) std::ofstream(store + "/.stovik") << tc.state;
    if (tc.third_blocked) {
      ASSERT_EQ(mkdir((store + "/1/3.pcap").c_str(), 0700), 0);
    }
    if (tc.state_blocked) {
      ASSERT_EQ(mkdir((store + "/.stovik.tmp").c_str(), 0700), 0);
    }
    setup({"-i", "none", "-o", store, "-n", "1", "-m", "5", "-p", "4", "--dont-change-user"}, 4);
    for (uint32_t k = 0; k < tc.files; k++) fill(k, 1700000000 + 10 * k, 5);
    if (tc.stopping) set_shutdown_stage(inst_, shutdown_started);
    start_threads();
    ASSERT_TRUE(drained());
    auto state = [&] {
      std::ifstream in(store + "/.stovik");
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(state(), tc.running) << log();
    stop_threads();
    EXPECT_EQ(state(), tc.end) << log();
    if (tc.state_blocked) {
      EXPECT_TRUE(logged("Removed " + store + "/.stovik, which could not be replaced")) << log();
      EXPECT_EQ(access((store + "/1/2.pcap").c_str(), F_OK), 0) << "recording goes on";
    }
  }
}

/* Files named by their first packet time never replace an earlier recording
 * of the same traffic: the later one moves on by a microsecond, on disk and
 * in the timeline. */
TEST_F(WriterTest, TimeNamedFilesNeverOverwrite) {
  std::string store = dir_ + "/store", timeline = dir_ + "/tl";
  setup({"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user", "--disk-limit", "100"}, 4);
  inst_->storages[0].disk_limit = 100 * MIB; /* as start-up sets it from --disk-limit */
  std::string epoch = store + "/1700000000.000000";
  mkdir(store.c_str(), 0750);
  mkdir(epoch.c_str(), 0750);
  std::ofstream(epoch + "/1700000000.000000.pcap") << "an earlier recording";
  auto first = fill(0, 1700000000, 10);
  auto second = fill(1, 1700000000, 10);
  const uint64_t lost_before = lost_buffer_count(inst_); /* counted for the process */
  start_threads();
  ASSERT_TRUE(drained());
  stop_threads();
  auto slurp_text = [](const std::string &p) {
    auto v = slurp(p);
    return std::string(v.begin(), v.end());
  };
  EXPECT_EQ(slurp_text(epoch + "/1700000000.000000.pcap"), "an earlier recording");
  EXPECT_EQ(slurp(epoch + "/1700000000.000001.pcap"), first);
  EXPECT_EQ(slurp(epoch + "/1700000000.000002.pcap"), second);
  auto links = tree(timeline);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_NE(links[0], links[1]);
  EXPECT_EQ(lost_buffer_count(inst_), lost_before);
}

/* A storage that cannot be written frees every buffer it is given, counted
 * as lost, links and announces nothing, and ends with status 1; with a
 * second storage the good one keeps recording its share. */
TEST_F(WriterTest, FailedStorageDrainsWithoutLinkingOrAnnouncing) {
  for (uint32_t storages : {1u, 2u}) {
    SCOPED_TRACE(storages);
    settings_release();
    settings_reset();
    std::string blocker = dir_ + "/not_a_dir" + std::to_string(storages);
    std::ofstream(blocker) << "x";
    std::string bad = blocker + "/store", good = dir_ + "/good" + std::to_string(storages);
    std::string timeline = dir_ + "/tl" + std::to_string(storages), journal = dir_ + "/notify" + std::to_string(storages);
    std::vector<std::string> words = {"-i", "none", "-o", bad};
    if (storages == 2) words.insert(words.end(), {"-o", good});
    words.insert(words.end(), {"-A", timeline, "-n", "1", "-p", "4", "--dont-change-user", "--notify-journal", journal});
    setup(words, 8);
    for (uint32_t k = 0; k < 6; k++) fill(k, 1700000000 + k, 5, k % storages);
    uint64_t lost_before = lost_buffer_count(inst_), lost_packets_before = lost_packet_count(inst_);
    start_threads();
    ASSERT_TRUE(drained());
    stop_threads();
    EXPECT_EQ(inst_->shutdown_stage.load(), writer_terminated);
    EXPECT_EQ(settings.exit_status.load(), EXIT_RUNTIME_ERROR);
    EXPECT_EQ(lost_buffer_count(inst_) - lost_before, 3u * (3 - storages));
    EXPECT_EQ(lost_packet_count(inst_) - lost_packets_before, 5u * 3 * (3 - storages)) << "every lost packet counted";
    EXPECT_EQ(tree(timeline).size(), storages == 1 ? 0u : 3u) << "links only for written files";
    auto pending = [&](uint32_t s) {
      uint32_t n = 0;
      while (file_notification *node = notify_queue_pop(&inst_->writer_states[s].notifications)) {
        EXPECT_EQ(std::string(node->path).find(bad), std::string::npos) << node->path;
        if (node->path[0]) n++;
        notify_queue_free_node(&inst_->writer_states[s].notifications, node);
      }
      return n;
    };
    EXPECT_EQ(pending(0), 0u);
    if (storages == 2) {
      EXPECT_EQ(pending(1), 3u);
      EXPECT_TRUE(logged("Disabling dumper thread #0"));
      for (const char *f : {"/1/1.pcap", "/1/2.pcap", "/1/3.pcap"}) EXPECT_EQ(access((good + f).c_str(), F_OK), 0) << f;
    } else {
      EXPECT_TRUE(logged("Shutting down the service"));
    }
  }
}

/* A file system that refuses direct I/O is found out at the first open,
 * warned about once, and every file is still written whole. */
TEST_F(WriterTest, DirectIoFallsBackOnceWhereRefused) {
  char tmpl[] = "/dev/shm/stovikwrite_XXXXXX";
  if (!mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  std::string store = tmpl;
  int probe = open((store + "/probe").c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0600);
  if (probe >= 0) {
    close(probe);
    system(("rm -rf " + store).c_str());
    GTEST_SKIP() << "/dev/shm takes direct I/O here";
  }
  unlink((store + "/probe").c_str());
  setup({"-i", "none", "-o", store, "-n", "1", "-I", "-p", "4", "--dont-change-user"}, 4);
  ASSERT_EQ(inst_->storages[0].direct_io.load(), 1);
  std::vector<std::vector<uint8_t>> images;
  for (uint32_t k = 0; k < 3; k++) images.push_back(fill(k, 1700000000 + k, 300 + k));
  start_threads();
  ASSERT_TRUE(drained());
  stop_threads();
  std::string text = log();
  size_t first = text.find("Unable to use direct I/O with the selected filesystem: disabling it");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("Unable to use direct I/O", first + 1), std::string::npos);
  for (uint32_t k = 0; k < 3; k++) {
    std::string path = store + "/1/" + std::to_string(k + 1) + ".pcap";
    EXPECT_EQ(slurp(path), images[k]) << path;
    EXPECT_GT(slurp(path + ".idx").size(), sizeof(pkz_index_header));
  }
  EXPECT_EQ(inst_->storages[0].direct_io.load(), 0);
  system(("rm -rf " + store).c_str());
}

/* A file system that refuses direct I/O has made the file by then: the
 * second try must not find its own empty file in the way, also where files
 * are written under their final names. */
TEST_F(WriterTest, DirectIoFallbackReusesTheNameItMade) {
  char tmpl[] = "/tmp/stovikwrite_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string store = tmpl;
  if (mount("stovikramfs", tmpl, "ramfs", 0, nullptr) != 0) {
    rmdir(tmpl);
    GTEST_SKIP() << "no ramfs can be mounted here";
  }
  struct Unmount {
    const char *dir;
    ~Unmount() {
      umount2(dir, MNT_DETACH);
      rmdir(dir);
    }
  } unmount{tmpl};
  int probe = open((store + "/probe").c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0600);
  unlink((store + "/probe").c_str());
  if (probe >= 0) {
    close(probe);
    GTEST_SKIP() << "ramfs takes direct I/O here";
  }
  setup({"-i", "none", "-o", store, "-n", "1", "-p", "4", "--no-tmp-file", "--dont-change-user"}, 4);
  ASSERT_EQ(inst_->storages[0].direct_io.load(), 1);
  std::vector<std::vector<uint8_t>> images;
  for (uint32_t k = 0; k < 3; k++) images.push_back(fill(k, 1700000000 + k, 300 + k));
  start_threads();
  ASSERT_TRUE(drained());
  stop_threads();
  const std::string text = log();
  EXPECT_NE(text.find("Unable to use direct I/O with the selected filesystem: disabling it"), std::string::npos);
  EXPECT_EQ(text.find("File exists"), std::string::npos) << text;
  for (uint32_t k = 0; k < 3; k++) {
    std::string path = store + "/1/" + std::to_string(k + 1) + ".pcap";
    EXPECT_EQ(slurp(path), images[k]) << path;
  }
}

/* write_buffer sends whole chunks with direct I/O (several chunks per write,
 * two writes in flight once the image is long enough) and the tail without;
 * the file holds exactly the image whatever the chunk length, also when the
 * descriptor does not start at offset 0. It stops at a full disk with its
 * message. */
TEST_F(WriterTest, WriteBufferCountsWhatReachedTheFile) {
  struct Case {
    const char *chunk_kb;
    size_t length;
  };
  const Case cases[] = {
      {"64", 3 * 65536 + 1000},              // one write and a cached tail
      {"64", 9 * MIB + 4096 + 100},          // overlapped writes, a partial unit, a tail
      {"1024", 16 * MIB},                    // overlapped writes only, no tail
      {"4", 8 * MIB + 4096},                 // chunks far below a write's length
  };
  void *aligned = nullptr;
  ASSERT_EQ(posix_memalign(&aligned, 4096, 17 * MIB), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.chunk_kb) + " KB chunks, " + std::to_string(c.length) + " bytes");
    settings_release();
    settings_reset();
    setup({"-i", "none", "-o", dir_, "-n", "1", "-p", "4", "-C", c.chunk_kb, "--dont-change-user"}, 2);
    ASSERT_EQ(settings.chunk_len, std::stoul(c.chunk_kb) * 1024);
    std::vector<uint8_t> data(c.length);
    for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<uint8_t>(k * 13 + k / 4096);
    memcpy(aligned, data.data(), data.size());
    for (bool at_zero : {true, false}) {
      std::string path = dir_ + "/direct";
      unlink(path.c_str());
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0600);
      if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      std::vector<uint8_t> expected = data;
      if (!at_zero) {
        /* Something already written in front: the image follows it. */
        std::vector<uint8_t> head(4096, 0x77);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT);
        ASSERT_EQ(write(fd, head.data(), head.size()), 4096);
        expected.insert(expected.begin(), head.begin(), head.end());
      }
      const uint64_t before = inst_->writer_states[0].bytes_written.load();
      EXPECT_EQ(write_buffer(inst_, 0, data.size(), static_cast<uint8_t *>(aligned), fd, true), 0);
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(expected.size()));
      close(fd);
      EXPECT_TRUE(slurp(path) == expected);
      EXPECT_EQ(inst_->writer_states[0].bytes_written.load() - before, data.size());
    }
  }

  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EQ(write_buffer(inst_, 0, 4096, static_cast<uint8_t *>(aligned), full, true), -1);
  close(full);
  EXPECT_TRUE(logged("Write failed: no space left on device!"));
  free(aligned);
}

/* A file's data goes to disk while the reader still fills its buffer, under
 * the temporary name only; the hand-over completes it into the same file
 * and index as a file written after it, in both layouts. A stop before the
 * hand-over leaves no partial file. */
TEST_F(WriterTest, DataGoesToDiskWhileTheBufferFills) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    const char *file; /* relative to the store */
    bool hand_over;
  };
  const Case cases[] = {
      {"numbered", {"-n", "0", "-m", "3"}, "1.pcap", true},
      {"time-named", {"--disk-limit", "1000"}, "1700000000.000000/1700000000.000000.pcap", true},
      {"stopped before the hand-over", {"-n", "0", "-m", "3"}, "1.pcap", false},
  };
  /* About 30 MB of records in a 36 MB buffer, the first 20 MB finished. */
  const uint32_t packets = 40000;
  const uint64_t finished = 20 * MIB;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> index_after;
    for (bool ahead : {false, true}) {
      if (!ahead && !c.hand_over) continue;
      settings_release();
      settings_reset();
      std::string store = dir_ + "/" + c.name + (ahead ? "_ahead" : "_after");
      std::vector<std::string> words = {"-i", "none", "-o", store, "-I", "-p", "32", "--dont-change-user"};
      words.insert(words.end(), c.options.begin(), c.options.end());
      setup(words, 2);
      if (std::string(c.name) == "time-named") inst_->storages[0].disk_limit = 1000 * MIB;
      capture_buffer &b = inst_->buffers[0];
      const uint64_t lost_before = lost_buffer_count(inst_);
      auto image = fill(0, 1700000000, packets, 0, 0, !ahead);
      ASSERT_GT(image.size(), finished + 4 * MIB);
      const std::string path = store + "/" + c.file;
      if (ahead) {
        b.filled.store(finished, std::memory_order_release);
        start_threads();
        struct stat st{};
        const off_t enough = 16 * static_cast<off_t>(MIB);
        for (int t = 0; t < 10000 && !(stat((path + ".tmp").c_str(), &st) == 0 && st.st_size >= enough); t++)
          usleep(1000);
        ASSERT_GE(st.st_size, enough) << "nothing written ahead of the hand-over";
        EXPECT_LE(static_cast<uint64_t>(st.st_size), finished);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "placed before the hand-over";
        if (c.hand_over) b.state.store(BUFFER_READY, std::memory_order_release);
      } else {
        start_threads();
      }
      if (c.hand_over) {
        ASSERT_TRUE(drained());
      }
      stop_threads();
      auto files = tree(store);
      if (!c.hand_over) {
        EXPECT_TRUE(std::none_of(files.begin(), files.end(),
                                 [](const std::string &f) { return f.find(".pcap") != std::string::npos; }))
            << files.size() << " files, the first " << (files.empty() ? "" : files[0]);
        break;
      }
      EXPECT_TRUE(slurp(path) == image);
      EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
      auto index = slurp(path + ".idx");
      EXPECT_GT(index.size(), sizeof(pkz_index_header));
      if (ahead) {
        EXPECT_TRUE(index == index_after);
      } else {
        index_after = index;
      }
      EXPECT_EQ(lost_buffer_count(inst_), lost_before);
    }
  }
}

}  // namespace
