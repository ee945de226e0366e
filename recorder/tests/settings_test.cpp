/*
 * Tests the recorder's option handling. configure returns -1 when it accepts the words and
 * EXIT_CONFIG_ERROR when it refuses them, with a message in the log; check_file_settings,
 * compute_buffer_memory, check_chunk_settings, build_pcap_header and settle_archiving then derive
 * the rest of the global settings. Tests that configure more than once call settings_release and
 * settings_reset before each configure, so one case's settings do not carry into the next. The log
 * is shared across cases in a test, which is why some checks follow the loop.
 */
#include "harness.h"

namespace {

TEST_F(RecorderTest, ValidationFailuresEndWith255) {
  std::string o = "-o" + dir_;
  // One character over UNIX_SOCKET_PATH_MAX; AcceptedEdgesOfValidation passes a path of exactly
  // that length.
  std::string sock(UNIX_SOCKET_PATH_MAX + 1, 's');
  // 231 characters, refused for -o, -O and -A alike.
  std::string long_dir = "/" + std::string(230, 'd');
  struct Case {
    std::vector<std::string> words;
    const char *message;
  } cases[] = {
      {{"-i", "a", "-i", "b", o}, "An output directory (-o) has not been configured for each interface"},
      {{"-i", "a", "-i", "b", o, o, o},
       "The number of configured output directories (-o) is not a multiple of the number of capture interfaces"},
      {{"-i", "a", "-i", "b", o, o, "-A", "/t"}, "Specify one timeline directory (-A) per interface (-i)"},
      {{o, "-f", "tcp", "-F", "udp"}, "BPF filter and Fast BPF-like filter cannot be specified at the same time"},
      {{o, "-A", "/t", "-T"}, "Timeline requires timestamps, please review your configuration"},
      {{o, "--zmq", "tcp://127.0.0.1:1", "-I", "-k", "0"},
       "Flow export (--zmq) needs the collector's public key (--zmq-encryption-key)"},
      {{o, "--zmq", "tcp://127.0.0.1:1", "--zmq-encryption-key", ""},
       "Flow export (--zmq) needs the collector's public key (--zmq-encryption-key)"},
      {{o, "--zmq", "tcp://127.0.0.1:1", "--zmq-encryption-key", "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"}, "Flow processing requires -I (indexing)"},
      {{o, "-E", "2", "-I"}, "Flow processing requires -k <cores> (indexing threads)"},
      {{"-i", "a", "-i", "b", o, o, "-E", "2", "-I", "-k", "1"}, "Flow processing requires -k <cores> (indexing threads)"},
      {{o, "-s", "0"}, "Invalid snaplen 0"},
      {{o, "-s", "65601"}, "Invalid snaplen 65601"},
      {{o, "-s", "-1536"}, "Invalid snaplen -1536"},
      {{o, "--notify-socket", sock}, "Notification socket path"},
      {{"-o", long_dir}, "is too long"},
      {{o, "-O", long_dir}, "Archive directory"},
      {{o, "-A", "/" + std::string(PKZ_TIMELINE_PATH_MAX, 't')}, "Timeline directory"},
  };
  for (auto &c : cases) {
    settings_release();
    settings_reset();
    // The message serves both as the failure label and as the substring looked for in the log.
    EXPECT_EQ(configure(c.words), EXIT_CONFIG_ERROR) << c.message;
    EXPECT_TRUE(logged(c.message)) << c.message;
  }
}

TEST_F(RecorderTest, AcceptedEdgesOfValidation) {
  std::string o = "-o" + dir_;
  std::string sock(UNIX_SOCKET_PATH_MAX, 's');
  // The snaplens 65600 and 1 bracket the refused 0 and 65601 above.
  for (auto words : std::vector<std::vector<std::string>>{
           {o, "-s", "65600"},
           {o, "-s", "1"},
           {o, "--notify-socket", sock},
           {o, "-T"},
           {o, "-e", "1", "-I"},
       }) {
    settings_release();
    settings_reset();
    EXPECT_EQ(configure(words), -1) << words[1];
  }
  // Checked only after the last case, where -e 1 is given together with -I.
  EXPECT_FALSE(settings.indexing); /* simulation mode 1 turns indexing off */
}

/* The longest name under a storage decides; one character less than the
 * limit passes, one more fails, for both layouts. */
TEST_F(RecorderTest, PathLimitFollowsTheLayout) {
  for (bool numbered : {false, true}) {
    settings_release();
    settings_reset();
    std::vector<std::string> words = {"-o", "/x"};
    if (numbered) words.insert(words.end(), {"-n", "10", "-x", "prefix_"});
    ASSERT_EQ(configure(words), -1);
    // "/x" is 2 characters, so below is what the layout adds after the directory. With a longest
    // path of 60, below is 58, and a directory of fits characters makes the longest path exactly
    // RECORDER_PATH_LEN - 1.
    size_t below = longest_built_path() - 2;
    size_t fits = RECORDER_PATH_LEN - 1 - below;
    settings_release();
    settings_reset();
    // "/" plus fits - 1 characters is fits long, so the longest path lands on RECORDER_PATH_LEN -
    // 1 and passes.
    words[1] = "/" + std::string(fits - 1, 'p');
    EXPECT_EQ(configure(words), -1) << numbered;
    EXPECT_EQ(longest_built_path(), RECORDER_PATH_LEN - 1);
    settings_release();
    settings_reset();
    // One character more reaches RECORDER_PATH_LEN and is refused.
    words[1] = "/" + std::string(fits, 'p');
    EXPECT_EQ(configure(words), EXIT_CONFIG_ERROR) << numbered;
  }
}

// In every row the buffer length is the file length plus 4 MiB. With a timeline (-A), a -t of 0 or
// 900 becomes 600 while 300 is kept; without -A, 900 is kept.
TEST_F(RecorderTest, FileAndBufferSizes) {
  struct Case {
    std::vector<std::string> words;
    uint64_t file_len, buffer_len;
    uint32_t buffers, duration;
  } cases[] = {
      {{"-p", "1"}, 4 * MIB, 8 * MIB, 2, 0},
      {{}, GIB, GIB + 4 * MIB, 2, 0},
      {{"-b", "10"}, GIB, 1028 * MIB, 2, 0},
      {{"-p", "10", "-b", "100"}, 10 * MIB, 14 * MIB, 8, 0},
      {{"-p", "200000"}, 100 * GIB, 100 * GIB + 4 * MIB, 2, 0},
      {{"-N", "1000", "-s", "100"}, 4 * MIB, 8 * MIB, 2, 0},
      {{"-N", "100000", "-s", "100"}, 12 * MIB, 16 * MIB, 2, 0},
      {{"-A", "/t", "-t", "0", "-p", "4"}, 4 * MIB, 8 * MIB, 2, 600},
      {{"-A", "/t", "-t", "900", "-p", "4"}, 4 * MIB, 8 * MIB, 2, 600},
      {{"-A", "/t", "-t", "300", "-p", "4"}, 4 * MIB, 8 * MIB, 2, 300},
      {{"-t", "900", "-p", "4"}, 4 * MIB, 8 * MIB, 2, 900},
      {{"-p", "4", "-b", "100000"}, 4 * MIB, 8 * MIB, 4096, 0},
  };
  for (auto &c : cases) {
    settings_release();
    settings_reset();
    auto words = c.words;
    words.push_back("-o" + dir_);
    ASSERT_EQ(configure(words), -1);
    check_file_settings();
    compute_buffer_memory();
    // Labels a case by its first two words, or "defaults" when only the -o word was added.
    std::string what = words.size() > 1 ? words[0] + " " + words[1] : "defaults";
    EXPECT_EQ(settings.max_bytes_per_file, c.file_len) << what;
    EXPECT_EQ(settings.buffer_len, c.buffer_len) << what;
    EXPECT_EQ(settings.num_buffers, c.buffers) << what;
    EXPECT_EQ(settings.buffer_memory, c.buffers * c.buffer_len) << what;
    EXPECT_EQ(settings.pcap_max_duration, c.duration) << what;
    // For example, an 8 MiB buffer gives 8 * 8 + 1048648 = 1048712 bytes.
    EXPECT_EQ(settings.compressed_len, (settings.buffer_len / MIB) * 8 + 1048648) << what;
  }
  // These come from different cases and rely on the log persisting through the loop. The 2.01 GB
  // is the defaults row: 2 * (1024 + 4) MiB = 2056 MiB, about 2.008 GiB.
  EXPECT_TRUE(logged("Dump files max size is set to 4.00 MB"));
  EXPECT_TRUE(logged("Dump files max size is set to 1024.00 MB"));
  EXPECT_TRUE(logged("Buffer memory is set to 2.01 GB (x 2 pcap files)"));
  EXPECT_TRUE(logged("Max number of packets per file set to 1000"));
}

TEST_F(RecorderTest, CompressionAddsTheImageAreaAndIndexerThreadsAreCut) {
  // Four compression threads are asked for; the count is cut to 2. With -M the allocation adds the
  // compression area to the buffer.
  ASSERT_EQ(configure({"-o" + dir_, "-M", "-p", "4", "-z", "1,2,3,4"}), -1);
  check_file_settings();
  compute_buffer_memory();
  EXPECT_EQ(settings.alloc_len, settings.buffer_len + settings.compressed_len);
  EXPECT_EQ(instances[0]->indexer_count, 2u);
  EXPECT_TRUE(logged("Reducing number of compression threads from 4 to 2"));
}

TEST_F(RecorderTest, ChunkLength) {
  struct Case {
    const char *kb;
    uint64_t pages;
    const char *message;
  } cases[] = {
      {nullptr, 16, "Dumping data in 0.1 MB chunks"},
      {"1", 1, "Dumping data in"},
      {"0", 1, nullptr},
      {"100000", 8 * MIB / 4096, "Dumping data in 8.0 MB chunks"},
  };
  for (auto &c : cases) {
    settings_release();
    settings_reset();
    // The expected page counts assume 4096-byte pages.
    if (settings.page_size != 4096) GTEST_SKIP() << "page size";
    std::vector<std::string> words = {"-o" + dir_, "-p", "4"};
    if (c.kb) words.insert(words.end(), {"-C", c.kb});
    ASSERT_EQ(configure(words), -1);
    check_file_settings();
    check_chunk_settings();
    EXPECT_EQ(settings.chunk_pages, c.pages) << (c.kb ? c.kb : "default");
    EXPECT_EQ(settings.chunk_len, c.pages * settings.page_size);
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << c.message;
    }
  }
}

TEST_F(RecorderTest, IndexModeAndArchiving) {
  // -Z and -I without -k force one indexing thread per instance, logged per interface.
  ASSERT_EQ(configure({"-i", "a", "-i", "b", "-o", "/d1/", "-o", "/d2", "-Z", "-I", "-O", "/d1/"}), -1);
  EXPECT_EQ(settings.index_mode, static_cast<uint32_t>(INDEX_BY_INDEXERS));
  EXPECT_EQ(instances[0]->indexer_count, 1u);
  EXPECT_EQ(instances[1]->indexer_count, 1u);
  EXPECT_TRUE(logged("[a] Indexing threads requested but no thread specified (-k <cores>), forcing activation of one thread!"));
  /* The archive equals a dump directory once both lose their trailing "/". */
  instances[0]->storages[0].dump_dir[3] = '\0';
  // Index 3 is the trailing "/" of "/d1/", so the first dump directory now matches the archive
  // "/d1/" once settle_archiving drops its slash, and archiving is turned off.
  settle_archiving();
  EXPECT_FALSE(settings.archiving);

  settings_release();
  settings_reset();
  ASSERT_EQ(configure({"-o", "/d1", "-z", "1", "-O", "/archive"}), -1);
  EXPECT_EQ(instances[0]->indexer_count, 0u); /* neither indexing nor compression */
  settle_archiving();
  EXPECT_TRUE(settings.archiving);
}

// The 24 bytes are compared exactly as written, so the byte order and every field count; the 128
// is the snaplen given by -s.
TEST_F(RecorderTest, PcapGlobalHeader) {
  ASSERT_EQ(configure({"-o" + dir_, "-s", "128", "-d"}), -1);
  build_pcap_header();
  const uint8_t expected[24] = {0x4d, 0x3c, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(memcmp(settings.pcap_header, expected, 24), 0);
}

/* A fast filter the rules cannot take falls back to BPF; a text BPF cannot
 * compile either ends the start, as a -f that does not compile does:
 * recording everything would pass for the filtered capture. So does a text
 * whose program reads offsets only a matching geneve sets: libpcap answers
 * it from leftover memory. */
TEST_F(RecorderTest, FiltersFallBackToBpfOrEndTheStart) {
  // When a -F text falls back to BPF, fast_filter stays null and bpf_filter holds the same text,
  // as checked below.
  const struct {
    std::vector<std::string> words;
    int status;
    const char *message;
  } cases[] = {
      {{"-F", "ether broadcast"}, -1, "Filter not recognized as valid Fast-BPF filter, falling back to standard BPF"},
      {{"-F", "this is ( not a filter"}, EXIT_CONFIG_ERROR, "Invalid BPF filter \"this is ( not a filter\""},
      {{"-f", "tcp and ("}, EXIT_CONFIG_ERROR, "Invalid BPF filter \"tcp and (\": can't parse filter expression"},
      {{"-f", "tcp and port 80"}, -1, nullptr},
      {{"-f", "geneve 5 or port 53"}, EXIT_CONFIG_ERROR, "Invalid BPF filter \"geneve 5 or port 53\": no defined answer"},
      {{"-f", "geneve 5 and port 53"}, -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.words[1]);
    settings_release();
    settings_reset();
    auto words = c.words;
    words.push_back("-o" + dir_);
    EXPECT_EQ(configure(words), c.status);
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << log();
    }
    if (c.status == -1 && c.words[0] == "-F") {
      EXPECT_EQ(settings.fast_filter, nullptr);
      EXPECT_EQ(c.words[1], settings.bpf_filter);
    }
  }
}

// Setting shutdown_started after reader_terminated leaves the stage unchanged and logs nothing for
// stage 1.
TEST_F(RecorderTest, StagesOnlyMoveForward) {
  ASSERT_EQ(configure({"-o" + dir_}), -1);
  capture_instance *inst = instances[0];
  set_shutdown_stage(inst, reader_terminated);
  set_shutdown_stage(inst, shutdown_started);
  EXPECT_EQ(inst->shutdown_stage.load(), reader_terminated);
  EXPECT_TRUE(logged("[any] Changing shutdown stage to 0 [shutdown_none]"));
  EXPECT_TRUE(logged("[any] Changing shutdown stage to 2 [reader_terminated]"));
  EXPECT_FALSE(logged("Changing shutdown stage to 1"));
}

TEST_F(RecorderTest, SecondTerminationIsOnlyLogged) {
  ASSERT_EQ(configure({"-i", "a", "-i", "b", "-o" + dir_, "-o" + dir_}), -1);
  // The first signal sets the exit status to 1 and moves the second instance to shutdown_started.
  // The second signal is logged as ignored, and the status is unchanged.
  termination_signal_handler(-1);
  EXPECT_EQ(settings.exit_status.load(), 1);
  termination_signal_handler(2);
  EXPECT_EQ(settings.exit_status.load(), 1);
  EXPECT_EQ(instances[1]->shutdown_stage.load(), shutdown_started);
  EXPECT_TRUE(logged("Caught termination signal -1..."));
  EXPECT_TRUE(logged("Caught termination signal 2... (ignored)"));
}

}  // namespace

namespace {

TEST_F(RecorderTest, FastFilterBlocksArePrinted) {
  testing::internal::CaptureStdout();
  // The fast-filter blocks go to stdout, which is captured here. When the rules are taken, no BPF
  // text is kept, and the printout ends with an empty line.
  int rc = configure({"-o" + dir_, "-F", "host 10.0.0.1 and tcp port 80"});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, -1);
  ASSERT_NE(settings.fast_rules, nullptr);
  EXPECT_EQ(settings.bpf_filter, nullptr);
  EXPECT_EQ(out.rfind("BLOCK #0\nRULE #0 Eth 00:00:00:00:00:00 <-> 00:00:00:00:00:00 Protocol=6 IP ", 0), 0u) << out;
  EXPECT_NE(out.find("10.0.0.1:80-80"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

}  // namespace
