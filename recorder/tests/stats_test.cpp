/*
 * Tests the statistics text, the drop events and the event log through a fake ring: fake_stats
 * hands print_stats whatever ring_stat holds, and fake_publish keeps the last published text in
 * published. StatsTest's SetUp builds that ring, start configures one instance with its event log
 * under the test directory and attaches the ring, and events reads that log back line by line.
 * TearDown detaches the ring from every instance before freeing it. LayoutOfEveryLine calls
 * format_stats_text directly on a bare instance, with no fixture or ring.
 */
#include "harness.h"

#include <pwd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>

namespace {

/* A ring whose statistics the test sets and whose published text it keeps. */
orbix_stat ring_stat;
std::string published;
// Reports success and the figures the test put in ring_stat, so each test chooses the received and
// dropped counts print_stats sees.
int fake_stats(orbix_ring *, orbix_stat *st) {
  *st = ring_stat;
  return 0;
}
int fake_publish(orbix_ring *, const char *text) {
  published = text;
  return 0;
}

class StatsTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    // calloc leaves every other op null, so only the stats and publish hooks can be reached
    // through this ring.
    ring_ = static_cast<orbix_ring *>(calloc(1, sizeof(orbix_ring)));
    ring_->ops.stats = fake_stats;
    ring_->ops.set_application_stats = fake_publish;
    ring_->initialised = 1;
    ring_->enabled = 1;
    published.clear();
  }
  void TearDown() override {
    // The fixture owns the ring and frees it next, so no instance may keep pointing at it
    // afterwards.
    for (uint32_t i = 0; i < num_instances.load(); i++) instances[i]->rings[0] = nullptr;
    free(ring_);
    RecorderTest::TearDown();
  }
  capture_instance *start(std::vector<std::string> words) {
    words.push_back("-Q");
    words.push_back(dir_ + "/events");
    EXPECT_EQ(configure(words), -1);
    capture_instance *inst = instances[0];
    inst->rings[0] = ring_;
    inst->device_count = 1;
    // Set by hand, since no reader thread runs in these tests.
    inst->reader_started.store(1);
    gettimeofday(&inst->capture_start, nullptr);
    // 86400 + 3600 + 60 + 1 = 90061 seconds, so the duration begins "1:01:01:0". The milliseconds
    // and the last seconds digit depend on when the test runs, so checks match only that prefix.
    inst->capture_start.tv_sec -= 90061; /* 1 day, 1 hour, 1 minute and 1 second ago */
    return inst;
  }
  std::vector<std::string> events() {
    std::ifstream in(dir_ + "/events");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  orbix_ring *ring_ = nullptr;
};

TEST(StatsText, LayoutOfEveryLine) {
  settings_reset();
  auto bare = std::make_unique<capture_instance>(); /* no indexers, no timeline */
  capture_instance &inst = *bare;
  stats_figures f{};
  // 90061001 ms is 1 day, 1 h, 1 min, 1 s and 1 ms, giving "1:01:01:01:001". Rates print with two
  // decimals: 1.234 becomes 1.23 and 9.876 becomes 9.88.
  f.elapsed_ms = 90061001;
  f.mpps = 1.234;
  f.gbps = 9.876;
  f.packets = 100;
  f.filtered = 30;
  f.drops = 5;
  f.bytes = 6400;
  f.dumped_bytes = 4000;
  f.dumped_files = 2;
  f.capture_loops = 7;
  f.slow_loops = 1;
  char text[STATS_TEXT_MAX + 1];
  format_stats_text(text, sizeof(text), &inst, f);
  EXPECT_STREQ(text,
               "Duration:          1:01:01:01:001\nThroughput:        1.23 Mpps\t9.88 Gbps\nPackets:           100\n"
               "Filtered:          30\nDropped:           5\nBytes:             6400\nDumpedBytes:       4000\n"
               "DumpedFiles:       2\nCaptureLoops:      7\nSlowStorageLoops:  1\n");

  // With a timeline, one indexer, indexing and flow processing set, seven more lines follow
  // SlowStorageLoops; only that tail is compared.
  char tl[] = "/timeline";
  inst.timeline_dir = tl;
  inst.indexer_count = 1;
  settings.indexing = true;
  settings.index_mode = INDEX_BY_INDEXERS;
  settings.flow_processing = true;
  f.indexer_idle_loops = 3;
  f.first_epoch = 1700000000;
  f.last_epoch = 1700000600;
  f.disk_limits = 1;
  f.bytes_on_disk = 999;
  f.exported_flows = 11;
  f.dropped_flows = 12;
  format_stats_text(text, sizeof(text), &inst, f);
  std::string tail = strstr(text, "SlowStorageLoops:  1\n") + strlen("SlowStorageLoops:  1\n");
  EXPECT_EQ(tail, "IndexerIdleLoops:  3\nFirstDumpedEpoch:  1700000000\nLastDumpedEpoch:   1700000600\n"
                  "BytesOnDisk:       999\nTimelinePath:      /timeline\nExportedFlows:     11\nDroppedFlows:      12\n");

  /* A timeline path long enough to overflow the text: cut at 1023 characters. */
  std::string long_tl(1500, 't');
  inst.timeline_dir = long_tl.data();
  // The return value is the length actually written, capped at STATS_TEXT_MAX, not the length the
  // full text would need.
  EXPECT_EQ(format_stats_text(text, sizeof(text), &inst, f), STATS_TEXT_MAX);
  EXPECT_EQ(strlen(text), STATS_TEXT_MAX);
  // Cleared because long_tl and tl are locals that do not outlive this test.
  inst.timeline_dir = nullptr;
}

TEST_F(StatsTest, DropsOfTheFirstSecondsCountAndFilteredCounts) {
  capture_instance *inst = start({"-o", dir_ + "/s"});
  inst->received_packets.store(100);
  inst->filtered_packets.store(30);
  inst->received_bytes.store(6400);
  // The second field is the drop count, as the expected "Dropped: 2" shows.
  ring_stat = {100, 2, 0};
  print_stats(0, true, 5); /* first seconds: drops shown, no event */
  EXPECT_NE(published.find("Packets:           100\nFiltered:          30\nDropped:           2\n"), std::string::npos)
      << published;
  EXPECT_EQ(published.rfind("Duration:          1:01:01:0", 0), 0u) << published;
  EXPECT_TRUE(events().empty());

  ring_stat = {100, 7, 0};
  print_stats(0, true, 0);
  EXPECT_NE(published.find("Dropped:           7\n"), std::string::npos);
  // A drop event is written only when the drop count changes, so the log still holds one line.
  print_stats(0, true, 0); /* unchanged drops: no second event */
  auto lines = events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\tWARN\tCAPTURE_DROP\t\t100 pkts rcvd/30 pkts filtered/7 pkts dropped/0 dumped files"),
            std::string::npos)
      << lines[0];
  // The NoBufferDrops line appears only once that counter is nonzero.
  EXPECT_EQ(published.find("NoBufferDrops"), std::string::npos) << "shown once not 0";

  /* Packets taken but not stored are a loss of their own: line, event, total. */
  inst->no_buffer_drops.store(3);
  print_stats(0, true, 0);
  EXPECT_NE(published.find("SlowStorageLoops:  0\nNoBufferDrops:     3\n"), std::string::npos) << published;
  lines = events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("7 pkts dropped/0 dumped files/3 pkts without buffer/0 pkts lost by failed writes"),
            std::string::npos)
      << lines[1];

  // With false, print_stats writes the totals to the log rather than publishing the text.
  print_stats(0, false, 0);
  EXPECT_TRUE(logged("[any] Not stored: 3 pkts without buffer/0 pkts lost by failed writes"));
  // Drops are a share of all packets seen: 7 / (100 + 7) = 6.54%, shown as 6.5%.
  EXPECT_TRUE(logged("[any] [ORBIX] Total stats: 100 pkts rcvd/30 pkts filtered/7 pkts dropped [6.5%]"));
  EXPECT_TRUE(logged("[stovik][any] Processed 100 pkts"));
  EXPECT_TRUE(logged("[stovik][any] Capture Duration:           1:01:01:0"));
  EXPECT_TRUE(logged("[stovik][any] Average Capture Throughput: "));
}

TEST_F(StatsTest, FlowExportStatsAreLeftToTheIndexerThreads) {
  capture_instance *inst = start({"-o", dir_ + "/s", "-I", "-k", "0", "--zmq", "tcp://127.0.0.1:1", "--zmq-encryption-key", "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"});
  ASSERT_TRUE(settings.flow_processing);
  ASSERT_EQ(inst->indexer_count, 1u);
  inst->indexers[0].exported_flows.store(4);
  inst->indexers[0].dropped_flows.store(1);
  // print_stats reads the indexer's exported and dropped flow counters and raises
  // stats_export_request.
  print_stats(0, true, 0);
  EXPECT_NE(published.find("ExportedFlows:     4\nDroppedFlows:      1\n"), std::string::npos) << published;
  /* Main only asks; the indexer thread, owner of the table, answers. */
  EXPECT_TRUE(inst->indexers[0].stats_export_request.load());
  // Serving the request clears the flag.
  indexer_serve_stats_request(&inst->indexers[0]);
  EXPECT_FALSE(inst->indexers[0].stats_export_request.load());
}

TEST_F(StatsTest, NothingReceivedGivesZeroPercentAndNoMoreLines) {
  start({"-o", dir_ + "/s"});
  ring_stat = {0, 0, 0};
  // With nothing received the percentage is 0.0, and the "Processed" lines are left out.
  print_stats(0, false, 0);
  EXPECT_TRUE(logged("Total stats: 0 pkts rcvd/0 pkts filtered/0 pkts dropped [0.0%]"));
  EXPECT_FALSE(logged("Processed"));
}

TEST_F(StatsTest, EventLogLines) {
  start({"-o", dir_ + "/s"});
  log_event(STOVIK_STOP, 2, "stovik stopped");
  log_event(9, 7, nullptr);
  log_event(STORAGE_TOO_SLOW, 1, std::string(600, 'm').c_str());
  log_event(STOVIK_START, 2, "stovik started");
  auto lines = events();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(lines[0].find('\t')), "\tINFO\tSTOVIK_STOP\t\tstovik stopped");
  EXPECT_EQ(lines[1].substr(lines[1].find('\t')), "\t???\t???\t\t");
  // The 600-character message is cut, so the line holds 510 characters once its newline is
  // stripped.
  EXPECT_EQ(lines[2].size(), 510u); /* cut to 511 characters with its newline */
  EXPECT_EQ(lines[3].substr(lines[3].find('\t')), "\tINFO\tSTOVIK_START\t\tstovik started");
}

/* No event written before the drop and a directory the user may not write
 * into: the log is made and handed over with the drop, so the stop line
 * still reaches it. */
TEST_F(StatsTest, StopEventReachesALogNotYetWrittenAtTheUserDrop) {
  if (getuid() != 0 || !getpwnam("nobody")) GTEST_SKIP() << "needs root and the user nobody";
  start({"-o", dir_ + "/s"});
  // Mode 0755 on a root-owned directory lets nobody read but not create the event log.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    /* The drop cannot be undone: it happens in a child. */
    const int rc = change_user("nobody");
    log_event(STOVIK_STOP, 2, "stovik stopped");
    // _exit leaves the child without running the test framework's exit handlers. Status 0 means
    // the drop returned 0 and root privileges are gone.
    _exit(rc == 0 && geteuid() != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto lines = events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find('\t')), "\tINFO\tSTOVIK_STOP\t\tstovik stopped");
}

}  // namespace
