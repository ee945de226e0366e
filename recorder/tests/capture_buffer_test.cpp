/* The current capture buffer: cut rules, hand-over, bounds of every append,
 * and the per-packet work of process_packet and process_segment. */
#include <thread>

#include "capture_harness.h"
#include "writer.h"

namespace {

const std::string kFrame = udp_frame(60);
constexpr uint64_t kRec = 16 + 60;

std::vector<uint64_t> packet_counts(const std::vector<TakenFile> &files) {
  std::vector<uint64_t> out;
  for (const auto &f : files) out.push_back(f.packets);
  return out;
}

uint32_t first_second(const TakenFile &f) {
  uint32_t s;
  memcpy(&s, f.bytes.data() + 24, 4);
  return s;
}

/* Each rule closes a file exactly where it should; the global header heads
 * every file. */
TEST_F(CaptureTest, FilesAreCutBySizeAndPacketCount) {
  struct Case {
    const char *name;
    uint64_t max_bytes;
    uint32_t max_packets;
    std::vector<uint64_t> counts;
  };
  const Case cases[] = {
      {"size", 24 + 3 * kRec, 0, {3, 3, 1}},
      {"packet count", 4 * MIB, 2, {2, 2, 2, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    reset_case();
    setup({"-p", "4"});
    settings.max_bytes_per_file = c.max_bytes;
    settings.pcap_max_num_pkts = c.max_packets;
    start_writer();
    for (int i = 0; i < 7; i++) packet(1000, kFrame);
    finish();
    EXPECT_EQ(packet_counts(files_), c.counts);
    for (const auto &f : files_)
      EXPECT_EQ(f.bytes.compare(0, 24, std::string(reinterpret_cast<char *>(settings.pcap_header), 24)), 0);
    EXPECT_EQ(files_[0].bytes.size(), 24 + c.counts[0] * kRec);
    EXPECT_TRUE(guards_intact());
  }
}

/* A cut request closes the file at the next packet; one arriving with an
 * empty buffer is consumed without writing an empty file. */
TEST_F(CaptureTest, CutRequestClosesTheFileAtTheNextPacket) {
  setup({"-p", "4"});
  start_writer();
  inst->cut_request.store(1);
  EXPECT_EQ(hand_over_buffer(inst, 1000, 0), 0);
  EXPECT_EQ(inst->cut_request.load(), 0u);
  packet(1000, kFrame);
  packet(1000, kFrame);
  inst->cut_request.store(1);
  packet(1000, kFrame);
  finish();
  EXPECT_EQ(packet_counts(files_), (std::vector<uint64_t>{2, 1}));
}

/* With a timeline the duration limit also stops at the next 600-second
 * boundary; while nothing arrives the clock 5 s behind closes the file. */
TEST_F(CaptureTest, DurationLimitFollowsTheTimelineBoundaryAndIdleClock) {
  setup({"-p", "4", "-t", "300"});
  inst->timeline_dir = strdup(dir_.c_str());
  start_writer();
  packet(1000005, kFrame);
  EXPECT_EQ(inst->next_wrap_time, 1000200u);
  packet(1000199, kFrame);
  packet(1000200, kFrame); /* closes the first file, starts the second */
  EXPECT_EQ(inst->next_wrap_time, 1000500u);
  packet(1000499, kFrame);
  /* No packets: the idle call with clock - 5 closes it at 1000500. */
  EXPECT_EQ(hand_over_buffer(inst, 1000499, 0), 0);
  EXPECT_EQ(hand_over_buffer(inst, 1000500, 0), 1);
  EXPECT_EQ(inst->next_wrap_time, 0u);
  /* An empty buffer is never handed over and keeps the wrap time. */
  EXPECT_EQ(hand_over_buffer(inst, 2000000, 0), 0);
  finish();
  ASSERT_EQ(files_.size(), 2u);
  EXPECT_EQ(packet_counts(files_), (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(first_second(files_[0]), 1000005u);
  EXPECT_EQ(first_second(files_[1]), 1000200u);
}

/* --stop-on-limit 1: the packet limit counts over all files; the capture
 * stops once the file reaching it is written. */
TEST_F(CaptureTest, StopOnLimitCountsPacketsOverAllFiles) {
  setup({"-p", "4", "-N", "1000", "--stop-on-limit=1"});
  ASSERT_EQ(settings.stop_on_limit, 1);
  settings.max_bytes_per_file = 24 + 400 * kRec;
  start_writer();
  for (int i = 0; i < 1200 && inst->shutdown_stage.load() == shutdown_none; i++) packet(1000, kFrame);
  finish();
  EXPECT_EQ(packet_counts(files_), (std::vector<uint64_t>{400, 400, 200}));
  EXPECT_EQ(inst->shutdown_stage.load(), shutdown_started);
  EXPECT_EQ(settings.exit_status.load(), 0);
}

/* A record read from a recording when a stop comes while every buffer is
 * still being written waits for a buffer (from a pipe it cannot be read
 * again); a device's packet is counted as dropped instead. */
TEST_F(CaptureTest, AStopKeepsTheRecordReadFromARecordingWhileNoBufferIsFree) {
  for (const bool recording : {true, false}) {
    SCOPED_TRACE(recording ? "recording" : "device");
    reset_case();
    setup({"-p", "4", "-N", "1"}, 2);
    inst->reads_pcap_file = recording;
    inst->spin_loops.store(0);
    packet(1000, kFrame);
    packet(1001, kFrame); /* the first buffer is handed over, and is not written yet */
    termination_signal_handler(2);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      packet(1002, kFrame);
      done = true;
    });
    /* The writer starts once the reader gave the packet up, or waits for
     * the buffer with the stop under way. */
    while (!done && inst->spin_loops.load() == 0) std::this_thread::yield();
    start_writer();
    reader.join();
    finish();
    EXPECT_EQ(all_records().size(), recording ? 3u : 2u);
    EXPECT_EQ(inst->no_buffer_drops.load(), recording ? 0u : 1u);
    inst->shutdown_stage.store(shutdown_none);
  }
}

/* A record that would not fit in what is left of the buffer closes the file
 * first; nothing is ever written past the buffer. */
TEST_F(CaptureTest, RecordThatWouldOverflowTheBufferCutsTheFileFirst) {
  setup({"-p", "4"});
  settings.max_bytes_per_file = 64 * MIB; /* the size rule never fires */
  resize_buffers(24 + 2 * (16 + 1000) + 500);
  const std::string big = udp_frame(1000);
  start_writer();
  for (int i = 0; i < 5; i++) packet(1000, big);
  settings.snaplen = 9000;
  packet(1000, udp_frame(3000)); /* larger than a whole buffer: counted, not stored */
  finish();
  EXPECT_EQ(packet_counts(files_), (std::vector<uint64_t>{2, 2, 1}));
  EXPECT_TRUE(guards_intact());
  EXPECT_TRUE(logged("Buffer overflow detected"));
  EXPECT_EQ(all_records().size(), 5u);
  EXPECT_EQ(inst->no_buffer_drops.load(), 1u);
}

/* A buffer whose memory the background thread has not prepared yet is
 * taken at once: a small input (or a live device) never waits for memory
 * that is still being touched; every packet is stored. */
TEST_F(CaptureTest, BufferStillBeingPreparedDoesNotHoldTheReader) {
  setup({"-p", "4"});
  settings.max_bytes_per_file = 24 + 2 * 76; /* two packets per file */
  for (uint32_t k = 1; k < settings.num_buffers; k++) inst->buffers[k].preparing.store(1);
  start_writer();
  std::atomic<bool> done{false}, rescued{false};
  std::thread watchdog([&] {
    /* Releases a reader that waits, so that the case fails rather than hangs. */
    for (int i = 0; i < 10000 && !done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (done.load()) return;
    rescued.store(true);
    for (uint32_t k = 1; k < settings.num_buffers; k++) inst->buffers[k].preparing.store(0, std::memory_order_release);
  });
  for (int i = 0; i < 5; i++) packet(1000, kFrame);
  done.store(true);
  watchdog.join();
  finish();
  EXPECT_FALSE(rescued.load()) << "the reader waited for the preparation";
  EXPECT_EQ(packet_counts(files_), (std::vector<uint64_t>{2, 2, 1}));
  EXPECT_EQ(inst->no_buffer_drops.load(), 0u);
  EXPECT_GE(inst->prepare_waits.load(), 1u);
}

/* Per-packet work: the time window, the device index in the low bits, slicing
 * and the snap length bound. */
TEST_F(CaptureTest, PacketWorkWindowDeviceBitsSlicingAndSnapLength) {
  setup({"-p", "4", "--discard-bad-timestamps", "60", "--ts-lsb-interf-encoding", "-s", "200"});
  settings.process_clock_sec.store(5000000);
  inst->device_count = 3;
  start_writer();
  packet(5000060, kFrame, 2, 0, 0xfff);       /* exactly 60 s ahead: kept */
  packet(5000061, kFrame);                    /* 61 s ahead: dropped */
  packet(4999940, kFrame, 1, 0, 0x100);       /* 60 s behind: kept */
  packet(4999939, kFrame);                    /* dropped */
  std::string arp(60, '\0');
  arp[12] = 0x08;
  arp[13] = 0x06;
  packet(5000000, arp, 0, 4);                 /* no L4: whole packet kept */
  packet(5000000, udp_frame(100), 0, 4);      /* UDP: cut at the payload */
  packet(5000000, udp_frame(100), 0, 3);      /* cut at L4 */
  packet(5000000, udp_frame(300));            /* longer than -s 200 */
  finish();
  auto recs = all_records();
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(inst->bad_timestamp_discards.load(), 2u);
  EXPECT_EQ(inst->filtered_packets.load(), 2u);
  EXPECT_EQ(inst->received_packets.load(), 8u);
  auto u32 = [](const std::string &r, int field) {
    uint32_t v;
    memcpy(&v, r.data() + 4 * field, 4);
    return v;
  };
  EXPECT_EQ(u32(recs[0], 1), 0xffcu | 2u);
  EXPECT_EQ(u32(recs[1], 1), 0x100u | 1u);
  EXPECT_EQ(u32(recs[2], 2), 60u);
  EXPECT_EQ(u32(recs[3], 2), 42u);
  EXPECT_EQ(u32(recs[3], 3), 100u);
  EXPECT_EQ(u32(recs[4], 2), 34u);
  EXPECT_EQ(u32(recs[5], 2), 200u);
  EXPECT_EQ(u32(recs[5], 3), 300u);
  EXPECT_EQ(recs[5].size(), 216u);
}

/* A gap above the threshold between two packets is reported with its
 * length; the packets are recorded as usual. */
TEST_F(CaptureTest, TrafficHoleIsReported) {
  setup({"-p", "4", "--hole-detection", "1000"});
  packet(1000, kFrame, 0, 0, 0);
  packet(1000, kFrame, 0, 0, 500000);
  EXPECT_FALSE(logged("Detected traffic hole"));
  packet(1003, kFrame, 0, 0, 0);
  EXPECT_TRUE(logged("Detected traffic hole (no packets for 2.500 seconds)"));
  EXPECT_EQ(inst->current_buffer->dump_packets, 3u);
}

/* Segments: appended whole when they fit, split between records across
 * files when they do not, and walked safely when records lie. */
TEST_F(CaptureTest, SegmentsAreBoundedAndWalksStopAtBadRecords) {
  setup({"-p", "4"});
  settings.max_bytes_per_file = 64 * MIB;
  resize_buffers(24 + 1000);
  std::string seg;
  for (int i = 0; i < 20; i++) seg += record(1000, i, udp_frame(84)); /* 20 x 100 bytes */
  start_writer();
  process_segment(inst, reinterpret_cast<const uint8_t *>(seg.data()), static_cast<uint32_t>(seg.size()));
  finish();
  std::string joined;
  for (const auto &r : all_records()) joined += r;
  EXPECT_EQ(joined, seg);
  EXPECT_GE(files_.size(), 2u);
  EXPECT_TRUE(guards_intact());

  struct Case {
    const char *name;
    std::string segment;
    size_t kept;
    uint64_t bad;
    const char *message;
  };
  const std::string good = record(1000, 1, udp_frame(60));
  std::string truncated = good + good + record(1000, 3, udp_frame(60));
  truncated.resize(truncated.size() - 10);
  std::string too_long = good + record(1000, 2, std::string(2000, 'x')) + good;
  std::string short_header = good + std::string(10, '\0');
  const Case cases[] = {
      {"body past the end", truncated, 2, 0, "Truncated packet header in segment"},
      {"header past the end", short_header, 1, 0, "Truncated packet header in segment"},
      {"caplen above the snap length", too_long, 1, 1, "Invalid record length 2000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    reset_case();
    setup({"-p", "4", "--discard-bad-timestamps", "100000000"});
    settings.process_clock_sec.store(1000);
    start_writer();
    process_segment(inst, reinterpret_cast<const uint8_t *>(c.segment.data()), static_cast<uint32_t>(c.segment.size()));
    finish();
    EXPECT_EQ(all_records().size(), c.kept);
    EXPECT_EQ(reader_bad_records(inst), c.bad);
    EXPECT_TRUE(logged(c.message));
  }
}

/* A walked segment drops records outside the time window and keeps the
 * others together, with the last kept record's offset. */
TEST_F(CaptureTest, SegmentWalkDiscardsRecordsOutsideTheWindow) {
  setup({"-p", "4", "--discard-bad-timestamps", "60"});
  settings.process_clock_sec.store(5000000);
  const std::string seg = record(5000000, 1, kFrame) + record(5000061, 2, kFrame) + record(5000060, 3, kFrame);
  process_segment(inst, reinterpret_cast<const uint8_t *>(seg.data()), static_cast<uint32_t>(seg.size()));
  capture_buffer *b = inst->current_buffer;
  EXPECT_EQ(b->dump_len, 24 + 2 * kRec);
  EXPECT_EQ(b->last_record_offset, 24 + kRec);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data) + 24, 2 * kRec),
            record(5000000, 1, kFrame) + record(5000060, 3, kFrame));
  EXPECT_EQ(inst->received_packets.load(), 3u);
  EXPECT_EQ(inst->filtered_packets.load(), 1u);
  compute_buffer_times(inst, b);
  EXPECT_EQ(b->first_sec, 5000000u);
  EXPECT_EQ(b->last_sec, 5000060u);
  EXPECT_EQ(b->last_frac, 3u);
}

}  // namespace
