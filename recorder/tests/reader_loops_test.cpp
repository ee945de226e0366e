/* The reader thread and its capture loops, fed by the test capture module,
 * by libpcap and by the capture library's pcap module; the input file itself
 * is the oracle: what reaches the writer must be its records, byte for byte. */
#include <pcap/pcap.h>

#include <fstream>
#include <sstream>

#include "capture_harness.h"
#include "test_capture_module.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t u32(const std::string &s, size_t off) {
  uint32_t v;
  memcpy(&v, s.data() + off, 4);
  return v;
}

class ReaderLoopTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    test_capture_module_register();
  }

  std::string mix(const std::string &name, const std::string &extra = "") {
    std::string path = dir_ + "/" + name;
    std::string cmd = "/usr/bin/python3 " SUITE_SOURCE_DIR "/tests/fixtures/mkmix.py " + path + " --count 300 " + extra +
                      " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return path;
  }

  /* Opens the instance's capture, runs the reader thread to its end (the
   * input ends, or the test stops it) and collects the files. */
  void run_reader() {
    ASSERT_EQ(reader_init(inst), 0);
    start_buffer(inst);
    start_writer();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, reader_thread, inst), 0);
    pthread_join(t, nullptr);
    stop_writer_ = true;
    writer_.join();
  }

  std::string joined_records() const {
    std::string out;
    for (const auto &r : all_records()) out += r;
    return out;
  }
};

/* Every loop records the input's records unchanged, and the packet limit
 * cuts files where the rule says (chunk mode keeps no packet count). */
TEST_F(ReaderLoopTest, EveryLoopRecordsTheInputByteForByte) {
  const std::string input = mix("in.pcap");
  const std::string want = read_file(input).substr(24);
  struct Case {
    const char *name;
    std::string device;
    bool counts_packets;
  };
  const Case cases[] = {
      {"packet loop, test module", "test:" + input, true},
      {"chunk loop, test module", "test:seg=8192@" + input, false},
      {"packet loop, pcap module", "pcap:" + input, true},
      {"libpcap file", input, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    reset_case();
    setup({"-i", c.device, "-N", "100", "-p", "4"});
    run_reader();
    EXPECT_EQ(joined_records(), want);
    if (c.counts_packets) {
      std::vector<uint64_t> counts;
      for (const auto &f : files_) counts.push_back(f.packets);
      EXPECT_EQ(counts, (std::vector<uint64_t>{100, 100, 100}));
    }
    EXPECT_EQ(inst->shutdown_stage.load(), idx_compr_terminated);
    EXPECT_EQ(settings.exit_status.load(), 0);
  }
}

/* The adapter's timestamp format decides the file magic at the first
 * segment; an unknown format stops the recorder with a failure. */
TEST_F(ReaderLoopTest, ChunkTimestampFormatSetsTheMagicOrStops) {
  const std::string nano = mix("nano.pcap", "--nano");
  setup({"-i", "test:seg=4096@" + nano, "-p", "4"});
  run_reader();
  ASSERT_FALSE(files_.empty());
  for (const auto &f : files_) EXPECT_EQ(u32(f.bytes, 0), 0xa1b23c4du);
  EXPECT_EQ(joined_records(), read_file(nano).substr(24));

  reset_case();
  setup({"-i", "test:seg=4096,tsfmt=2@" + nano, "-p", "4"});
  run_reader();
  EXPECT_TRUE(files_.empty());
  EXPECT_TRUE(logged("Invalid timestamp mode set"));
  EXPECT_EQ(settings.exit_status.load(), EXIT_RUNTIME_ERROR);
}

/* 1:3 sampling keeps packets 3, 6, 9, ... whatever reads the input: the
 * recorder samples where the module does not. */
TEST_F(ReaderLoopTest, SamplingKeepsEveryThirdPacketOnEveryInput) {
  const std::string input = mix("in.pcap");
  std::vector<std::string> want;
  auto in = split_records(read_file(input));
  for (size_t k = 2; k < in.size(); k += 3) want.push_back(in[k]);
  for (const std::string &device : {input, "pcap:" + input, "test:" + input}) {
    SCOPED_TRACE(device);
    reset_case();
    setup({"-i", device, "--sample-rate", "3", "-p", "4"});
    run_reader();
    EXPECT_EQ(all_records(), want);
    EXPECT_EQ(inst->received_packets.load(), want.size());
  }
}

/* Burst loop: devices are tried in turn from the one after the last that
 * delivered, and the device index lands in the fraction's low bits. */
TEST_F(ReaderLoopTest, BurstLoopRotatesDevicesAndEncodesThem) {
  auto file = [&](const char *name, int n, uint32_t base) {
    std::vector<std::string> recs;
    for (int i = 0; i < n; i++) recs.push_back(record(1000, base + 16 * static_cast<uint32_t>(i), udp_frame(60)));
    return write_file(name, pcap_file(recs));
  };
  const std::string a = file("a.pcap", 3, 0x100), b = file("b.pcap", 1, 0x200), c = file("c.pcap", 2, 0x300);
  setup({"--ts-lsb-interf-encoding", "-i", "test:" + a + ",test:" + b + ",test:" + c, "-p", "4"});
  ASSERT_EQ(inst->device_count, 3u);
  run_reader();
  std::vector<uint32_t> fractions;
  for (const auto &r : all_records()) fractions.push_back(u32(r, 4));
  EXPECT_EQ(fractions, (std::vector<uint32_t>{0x100, 0x201, 0x302, 0x110, 0x312, 0x120}));
}

/* -Y strips only what the capture holds beyond the stripped bytes, and
 * -0 cuts at the header asked for, whatever reads the input. */
TEST_F(ReaderLoopTest, StrippingAndSlicingApplyOnEveryInput) {
  const std::string frame = udp_frame(60);
  const std::string input = write_file("y.pcap", pcap_file({record(1000, 1, frame), record(1000, 2, frame.substr(0, 10), 60),
                                                            record(1000, 3, frame.substr(0, 14), 60)}));
  for (const std::string &device : {input, "pcap:" + input, "test:" + input}) {
    SCOPED_TRACE(device);
    reset_case();
    setup({"-i", device, "-Y", "14", "-p", "4"});
    run_reader();
    auto recs = all_records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0], record(1000, 1, frame.substr(14)));
    EXPECT_EQ(recs[1], record(1000, 2, frame.substr(0, 10), 60));
    EXPECT_EQ(recs[2], record(1000, 3, frame.substr(0, 14), 60));

    /* Level 3 keeps the frame up to its L4 header: Ethernet and IPv4 here. */
    reset_case();
    setup({"-i", device, "-0", "3", "-p", "4"});
    run_reader();
    recs = all_records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0], record(1000, 1, frame.substr(0, 34), 60));
  }
}

/* A record of 0 captured bytes is counted and said, never stored: no
 * reader of a stored file can hand one out. The same on every input. */
TEST_F(ReaderLoopTest, RecordsOfNoCapturedBytesAreCountedNotStored) {
  const std::string frame = udp_frame(60);
  const std::string input = write_file(
      "z.pcap", pcap_file({record(1000, 1, frame), record(1000, 2, "", 60), record(1000, 3, frame)}));
  for (const std::string &device : {input, "pcap:" + input, "test:" + input}) {
    SCOPED_TRACE(device);
    reset_case();
    setup({"-i", device, "-p", "4"});
    run_reader();
    EXPECT_EQ(all_records(), (std::vector<std::string>{record(1000, 1, frame), record(1000, 3, frame)}));
    EXPECT_EQ(inst->received_packets.load(), 3u);
    EXPECT_EQ(inst->empty_records.load(), 1u);
    EXPECT_TRUE(logged("holds 0 captured bytes: not stored")) << log();
  }
}

/* An input cut inside a record says how many of the packets before it are
 * recorded: not the records of 0 captured bytes, which are not stored. */
TEST_F(ReaderLoopTest, ACutInputSaysHowManyPacketsAreRecorded) {
  const std::string frame = udp_frame(60);
  const std::string good = record(1000, 1, frame);
  const std::string cut = write_file("cut.pcap", pcap_file({good, record(1000, 2, "", 60), record(1000, 3, "", 60),
                                                            record(1000, 4, frame).substr(0, 30)}));
  const std::string none = write_file("none.pcap", pcap_file(std::vector<std::string>{}));
  const char *lone = "1 of the 3 packets before it are recorded (the others are counted as not stored)";
  struct Case {
    std::vector<std::string> args;
    const char *said;
  };
  const Case cases[] = {
      {{"-i", cut}, lone},
      {{"-i", "pcap:" + cut}, lone},
      {{"--ts-lsb-interf-encoding", "-i", "pcap:" + none + ",pcap:" + cut},
       "Capture ended with error -1 after 3 packets; 1 of them are recorded (the others are counted as not stored)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    reset_case();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-p", "4"});
    setup(args);
    run_reader();
    EXPECT_EQ(all_records(), std::vector<std::string>{good});
    EXPECT_TRUE(logged(c.said)) << log();
    EXPECT_EQ(settings.exit_status.load(), EXIT_RUNTIME_ERROR);
  }
}

}  // namespace

namespace {

/* A frame carrying a Metawatch trailer: time 1700000123.000456789, device
 * 0x0102, port 7. */
std::string metawatch_frame() {
  std::string f = udp_frame(60);
  const uint8_t trailer[16] = {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x7b, 0x00, 0x06, 0xf8, 0x55, 0, 0x01, 0x02, 7};
  f.append(reinterpret_cast<const char *>(trailer), sizeof(trailer));
  return f;
}

/* The trailer's time replaces the record's, and the trailer stays in the
 * recorded packet: per packet in the packet loop and in a recording, per
 * record in a walked segment (which turns nanoseconds on). */
TEST_F(ReaderLoopTest, MetawatchTrailerTimeIsRecordedWithTheTrailer) {
  const std::string frame = metawatch_frame();
  const std::string input = write_file("mw.pcap", pcap_file({record(5, 6, frame)}));
  struct Case {
    const char *name;
    std::string device;
    std::vector<std::string> extra;
    uint32_t fraction;
  };
  const Case cases[] = {
      {"packet loop, microseconds", "test:" + input, {}, 456},
      {"packet loop, nanoseconds", "test:" + input, {"--nanoseconds"}, 456789},
      {"chunk loop", "test:seg=4096@" + input, {}, 456789},
      {"a recording, microseconds", input, {}, 456},
      {"a recording, nanoseconds", "pcap:" + input, {"--nanoseconds"}, 456789},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    reset_case();
    std::vector<std::string> words = {"-i", c.device, "--hw-timestamp", "metawatch", "-p", "4"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    setup(words);
    run_reader();
    auto recs = all_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], record(1700000123, c.fraction, frame));
  }
}

}  // namespace

namespace {

/* The simulation block: what tshark reads in it is the synthetic UDP
 * traffic described for -e, and the payload counts on across records. */
TEST_F(ReaderLoopTest, SimulationBlockIsValidUdpTraffic) {
  setup({"-i", "none", "-e", "1", "-p", "4", "-s", "200"});
  ASSERT_EQ(reader_init(inst), 0);
  start_buffer(inst);
  start_writer();
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, reader_thread, inst), 0);
  while (files_.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  termination_signal_handler(2);
  pthread_join(t, nullptr);
  stop_writer_ = true;
  writer_.join();

  const std::string image = files_[0].bytes;
  auto recs = split_records(image);
  const size_t per_block = (4u << 20) / (16 + 200);
  ASSERT_GE(recs.size(), per_block);
  const std::string path = write_file("sim.pcap", image.substr(0, 24) + recs[0] + recs[1] + recs[10001]);
  std::string cmd = "tshark -r " + path +
                    " -T fields -E separator=, -e ip.src -e ip.dst -e udp.srcport -e udp.dstport -e ip.len -e udp.length"
                    " -e ip.ttl -e ip.id > " + dir_ + "/sim.txt 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(dir_ + "/sim.txt"),
            "10.0.0.0,192.168.0.1,2012,3000,186,166,64,0x07dc\n"
            "10.0.0.1,192.168.0.1,2012,3000,186,166,64,0x07dc\n"
            "10.0.0.1,192.168.0.1,2012,3000,186,166,64,0x07dc\n");
  const uint8_t first = static_cast<uint8_t>(recs[0][16 + 42]);
  EXPECT_EQ(first, static_cast<uint8_t>(inst->capture_start.tv_sec & 0xff));
  EXPECT_EQ(static_cast<uint8_t>(recs[1][16 + 42]), static_cast<uint8_t>(first + (200 - 42)));
  /* One block fills a 4 MiB file; the next file starts with the same block. */
  EXPECT_EQ(recs.size(), per_block);
  EXPECT_EQ(split_records(files_[1].bytes).at(0), recs[0]);
}

}  // namespace

namespace {

void put_be32(std::string &s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) s[off + i] = static_cast<char>(v >> (24 - 8 * i));
}

/* Arista: packets before the first key frame have no time and key frames are
 * never recorded; a packet with the key frame's tick count gets its time. */
TEST_F(ReaderLoopTest, AristaKeyFramesAreNeverRecorded) {
  const uint64_t utc_ns = 1700000000ULL * 1000000000ULL + 123456789ULL;
  const uint32_t ticks = 0x01020304;
  std::string key(80, '\0');
  for (int i = 0; i < 6; i++) key[i] = '\xff';
  key[12] = 0x08;
  key[14] = 0x45;
  key[23] = static_cast<char>(253);
  put_be32(key, 34 + 4, ticks);
  put_be32(key, 34 + 8, static_cast<uint32_t>(utc_ns >> 32));
  put_be32(key, 34 + 12, static_cast<uint32_t>(utc_ns));
  std::string data = udp_frame(64);
  put_be32(data, 60, ticks);
  const std::string input =
      write_file("arista.pcap", pcap_file({record(5, 1, data), record(5, 2, key), record(5, 3, data)}));
  struct Case {
    const char *name;
    std::string device;
    std::string recorded;
  };
  const Case cases[] = {
      /* The packet loop records what the trailer function leaves: the tick
       * counter is taken off. */
      {"packet loop", "test:" + input, data.substr(0, 60)},
      /* A walked segment keeps every record's bytes and lengths. The
       * reference time is process-wide, so this input opens with its key
       * frame. */
      {"chunk loop", "test:seg=4096@" + write_file("arista2.pcap", pcap_file({record(5, 2, key), record(5, 3, data)})),
       data},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    reset_case();
    setup({"-i", c.device, "--hw-timestamp", "arista", "-d", "-p", "4"});
    run_reader();
    auto recs = all_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], record(1700000000, 123456789, c.recorded));
  }
}

}  // namespace

namespace {

/* What opening the capture refuses, or decides about indexing: a filter
 * that cannot be applied ends the start as a configuration error, a link type
 * the index cannot describe is recorded without index, and instances of
 * different link types cannot share the files' header. */
TEST_F(ReaderLoopTest, OpeningRefusesFiltersItCannotApplyAndIndexesOnlyEthernet) {
  const std::string ether = mix("ether.pcap");
  const std::string cooked = dir_ + "/cooked.pcap";
  {
    std::string sll(16, '\0');
    sll[14] = 0x08;  /* protocol IPv4 */
    std::string ip = udp_frame(60).substr(14);
    uint32_t h[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 113};
    std::ofstream(cooked, std::ios::binary) << std::string(reinterpret_cast<const char *>(h), 24)
                                            << record(1700000000, 0, sll + ip);
  }
  const struct {
    const char *name;
    std::vector<std::string> words;
    int status;
    bool indexed;
    const char *message;
  } cases[] = {
      {"chunk device: -f the module refuses is kept for the segment walk",
       {"-i", "test:seg=8192@" + ether, "-f", "udp"}, 0, true, "BPF packet capture filter set to \"udp\""},
      {"chunk device and -F", {"-i", "test:seg=8192@" + ether, "-F", "udp port 53"}, READER_REFUSED, true,
       "Fast BPF-like filters are not supported in chunk mode"},
      {"chunk device and -0", {"-i", "test:seg=8192@" + ether, "-0", "3"}, READER_REFUSED, true,
       "--packet-slicing (-0) cannot be applied to test:seg=8192@"},
      {"chunk device and -y", {"-i", "test:seg=8192@" + ether, "-y", "2"}, READER_REFUSED, true,
       "--sample-rate (-y) cannot be applied"},
      {"packet device filters each packet", {"-i", "test:" + ether, "-f", "udp"}, 0, true, "BPF packet capture filter set to \"udp\""},
      {"Ethernet file", {"-i", ether}, 0, true, nullptr},
      {"Linux cooked file", {"-i", cooked}, 0, false, "Link type LINUX_SLL: files are recorded without index"},
      {"Linux cooked through the pcap module", {"-i", "pcap:" + cooked}, 0, false, "Link type LINUX_SLL"},
      {"recordings of one link type in a device list",
       {"--ts-lsb-interf-encoding", "-i", "pcap:" + cooked + ",pcap:" + cooked}, 0, false, "Link type LINUX_SLL"},
      {"recordings of two link types in a device list",
       {"--ts-lsb-interf-encoding", "-i", "pcap:" + ether + ",pcap:" + cooked}, READER_REFUSED, false,
       "(link type LINUX_SLL) differs from pcap:"},
      {"filter for another link type", {"-i", cooked, "-f", "ether src 1:2:3:4:5:6"}, READER_REFUSED, false,
       "Unable to set BPF filter ether src 1:2:3:4:5:6 on"},
  };
  auto close_capture_of = [](capture_instance *i) {
    for (auto &ring : i->rings)
      if (ring) orbix_close(ring), ring = nullptr;
    close_pcap_handle(i);
  };
  /* Only the opening: no capture buffers. */
  auto configure_only = [&](std::vector<std::string> words) {
    reset_case();
    words.insert(words.end(), {"-I", "-p", "4", "-o", dir_, "--dont-change-user"});
    ASSERT_EQ(configure(words), -1);
    build_pcap_header();
    inst = instances[0];
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    configure_only(c.words);
    EXPECT_EQ(reader_init(inst), c.status);
    if (c.status == 0) {
      EXPECT_EQ(instance_indexed(inst), c.indexed);
    }
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << log();
    }
    close_capture_of(inst);
  }

  configure_only({"-i", ether, "-i", cooked, "-o", dir_});
  EXPECT_EQ(reader_init(instances[0]), 0);
  EXPECT_EQ(reader_init(instances[1]), READER_REFUSED);
  EXPECT_TRUE(logged("Link type LINUX_SLL differs from that of"));
  close_capture_of(instances[0]);
  close_capture_of(instances[1]);
}

}  // namespace
