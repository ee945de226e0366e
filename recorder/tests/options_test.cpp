/*
 * Checks how the recorder turns command-line words and config-file lines into settings. Each test
 * feeds words through configure, or a file through read_config_file, then inspects the global
 * settings, the capture instances and the trace log. configure gives -1 when the words are
 * accepted, 0 for help and EXIT_CONFIG_ERROR for a refusal, so tests assert that code before
 * reading any state. Settings and instances are process-wide, so each loop over cases calls
 * settings_release and then settings_reset first, keeping one case's options out of the next.
 */
#include "harness.h"

#include <cstdio>
#include <functional>
#include <tuple>

namespace {

// Returns the parsed words without argv[0], so cases compare only the option tokens a config file
// produced.
std::vector<std::string> tokens_of(const config_args &args) {
  std::vector<std::string> out;
  for (int i = 1; i < args.argc; i++) out.emplace_back(args.argv[i]);
  return out;
}

class ConfigFileTest : public RecorderTest {
 protected:
  // Writes content to a file named "conf" and parses it. An empty vector comes back whenever
  // parsing failed, and free_config_args runs on both paths; status, when given, receives the raw
  // return code.
  std::vector<std::string> read(const std::string &content, int *status = nullptr) {
    config_args args{};
    int rc = read_config_file("stovik", write_file("conf", content).c_str(), &args);
    if (status) *status = rc;
    auto out = rc == 0 ? tokens_of(args) : std::vector<std::string>{};
    free_config_args(&args);
    return out;
  }
};

// Each line yields at most two tokens: the option, then the rest of the line as one value. That
// value has its quotes removed and its trailing blanks and CR dropped, which is why "tcp port 80"
// stays whole. "=" splits like a space, except for --index and -I, whose value is joined back on.
// A "#" line is not a comment: it becomes the tokens "#" and "a comment".
TEST_F(ConfigFileTest, LinesBecomeArgumentsAsOnTheCommandLine) {
  struct Case {
    const char *line;
    std::vector<std::string> tokens;
  } cases[] = {
      {"--snaplen 128\n", {"--snaplen", "128"}},
      {"--snaplen=128\n", {"--snaplen", "128"}},
      {"-s 128\n", {"-s", "128"}},
      {"-s=128\n", {"-s", "128"}},
      {"--filter=tcp port 80\n", {"--filter", "tcp port 80"}},
      {"--filter \"tcp port 80\"  \r\n", {"--filter", "tcp port 80"}},
      {"--index /data/idx\n", {"--index=/data/idx"}},
      {"-I /data/idx\n", {"-I/data/idx"}},
      {"--stop-on-limit=2\n", {"--stop-on-limit=2"}},
      {"--ind /data/idx\n", {"--ind", "/data/idx"}},
      {"--daemon\n", {"--daemon"}},
      {"   --daemon   \n", {"--daemon"}},
      {"\n", {}},
      {"# a comment\n", {"#", "a comment"}},
  };
  for (const auto &c : cases) EXPECT_EQ(read(c.line), c.tokens) << c.line;
}

// 127 option lines parse; the 128th makes read_config_file return 1 and log both the count and the
// offending token with its index.
TEST_F(ConfigFileTest, TokenLimitIs127) {
  std::string ok, over;
  for (int i = 0; i < 127; i++) ok += "--daemon\n";
  int status = -1;
  EXPECT_EQ(read(ok, &status).size(), 127u);
  EXPECT_EQ(status, 0);
  over = ok + "--daemon\n";
  read(over, &status);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(logged("Too many options (128)"));
  EXPECT_TRUE(logged("[127][--daemon]"));
}

TEST_F(ConfigFileTest, OverlongLineIsRefusedNotSplit) {
  std::string line = "--filter=" + std::string(3000, 'x') + "\n--daemon\n";
  int status = 0;
  read(line, &status);
  EXPECT_EQ(status, EXIT_CONFIG_ERROR);
  EXPECT_TRUE(logged("Line 1 of config file"));
  /* A line that exactly fills the buffer with its newline is still fine. */
  std::string fits = "-x=" + std::string(CONFIG_LINE_LEN - 5, 'y') + "\n";
  EXPECT_EQ(read(fits, &status).size(), 2u);
  EXPECT_EQ(status, 0);
  /* A last line without newline is still read. */
  EXPECT_EQ(read("--daemon\n-s 64", &status), (std::vector<std::string>{"--daemon", "-s", "64"}));
}

TEST_F(ConfigFileTest, NulByteInALineIsRefused) {
  int status = 0;
  // The explicit length keeps the embedded NUL and the bytes after it, which the C-string
  // constructor would drop.
  read(std::string("--snaplen 12\0--daemon\n", 23), &status);
  EXPECT_EQ(status, EXIT_CONFIG_ERROR);
  EXPECT_TRUE(logged("Line 1 of config file"));
}

// A lone word that is not an option is taken as a config-file path, so a missing file is a
// configuration error.
TEST_F(RecorderTest, UnreadableConfigFileEndsWith255) {
  EXPECT_EQ(configure({dir_ + "/missing.conf"}), EXIT_CONFIG_ERROR);
  EXPECT_TRUE(logged("Unable to read config file"));
}

// The same options are given once as words and once as config lines that mix the "=" and space
// forms and spell -k as --indexer-cpu-affinity. Both runs must leave the same instance count,
// settings, indexer count and second-instance dump directory.
TEST_F(RecorderTest, ConfigFileBehavesAsTheSameCommandLine) {
  std::string out1 = dir_ + "/a", out2 = dir_ + "/b";
  std::vector<std::string> words = {"-i", "eth[0-1]", "-o", out1, "-o", out2, "--snaplen", "256",
                                    "-p", "8", "--max-file-duration=30", "-I", "-k", "3,4", "--uburst-win-size", "5"};
  ASSERT_EQ(configure(words), -1);
  // Copies the observed values into a tuple, so that the first run's values survive the
  // settings_release that follows.
  auto snapshot = [] {
    return std::make_tuple(num_instances.load(), settings.snaplen, settings.max_file_len_option,
                           settings.pcap_max_duration, settings.indexing, settings.index_mode,
                           instances[0]->indexer_count, std::string(instances[1]->storages[0].dump_dir),
                           settings.uburst_window_ns);
  };
  auto from_command_line = snapshot();
  settings_release();
  settings_reset();
  std::string conf = write_file("stovik.conf", "-i eth[0-1]\n-o=" + out1 + "\n-o " + out2 +
                                                    "\n--snaplen 256\n-p=8\n--max-file-duration 30\n-I\n"
                                                    "--indexer-cpu-affinity=3,4\n--uburst-win-size 5\n");
  ASSERT_EQ(configure({conf}), -1);
  EXPECT_EQ(snapshot(), from_command_line);
}

// Only the exact spellings -I, -L, --index and --stop-on-limit take a separate value. An
// abbreviation ("--ind"), an already joined form or any other option does not.
TEST_F(RecorderTest, OptionalArgumentsJoinOnlyForIndexAndStopOnLimit) {
  for (const char *t : {"--index", "--stop-on-limit", "-I", "-L"}) EXPECT_TRUE(option_has_optional_arg(t)) << t;
  for (const char *t : {"--ind", "-i", "--index=", "-Ix", "--snaplen"}) EXPECT_FALSE(option_has_optional_arg(t)) << t;
  // Short forms are glued directly and long forms with "="; the results are freed by the caller.
  char *a = join_option_value("-I", "/data/idx");
  char *b = join_option_value("--index", "/data/idx");
  EXPECT_STREQ(a, "-I/data/idx");
  EXPECT_STREQ(b, "--index=/data/idx");
  free(a);
  free(b);
}

// read_bpf_file reads an existing path and strips trailing spaces, CR and LF from its contents. A
// text that opens no file, such as "udp", is returned as the filter itself, and each path logs
// which way it went.
TEST_F(RecorderTest, BpfFileIsReadAndTrimmed) {
  std::string path = write_file("filter", "tcp port 80 \n\r\n");
  char *from_file = read_bpf_file(path.c_str());
  char *literal = read_bpf_file("udp");
  EXPECT_STREQ(from_file, "tcp port 80");
  EXPECT_STREQ(literal, "udp");
  free(from_file);
  free(literal);
  EXPECT_TRUE(logged("Reading BPF from file"));
  EXPECT_TRUE(logged("BPF Filter: 'udp'"));
}

// Each case appends "-o<dir>" so that configure can succeed, then checks how out-of-range values
// are clamped or replaced. For example, -q is set to 1000 both for -5 and for 2000, and
// "--stop-on-limit=3" falls back to 1. "--uburst-win-size 20" is stored as 20000 ns and
// "--hole-detection 5" as 5000000 ns. Given "-I -L", the -L is not eaten as the index directory,
// so the index directory defaults to the dump directory.
TEST_F(RecorderTest, SettingsPassValues) {
  std::string o = "-o" + dir_;
  std::string plain = write_file("plain", "not a program");
  std::string not_executable = "Command " + plain + " is not executable: ignored";
  struct Case {
    std::vector<std::string> words;
    std::function<bool()> holds;
    const char *message;
  } cases[] = {
      {{"-q", "-5"}, [] { return settings.poll_duration == 1000; }, "-q too high: set to 1000"},
      {{"-q", "2000"}, [] { return settings.poll_duration == 1000; }, "-q too high: set to 1000"},
      {{"--reader-priority", "25"}, [] { return settings.reader_priority == 0; }, nullptr},
      {{"--writer-priority", "-20"}, [] { return settings.writer_priority == -20; }, nullptr},
      {{"-y", "0"}, [] { return settings.sample_rate == 1; }, nullptr},
      {{"-2", "7"}, [] { return settings.capture_direction == 1; }, nullptr},
      {{"-2", "0"}, [] { return settings.capture_direction == 0; }, nullptr},
      {{"--file-mode", "0600"}, [] { return settings.file_mode == 0600; }, nullptr},
      {{"--file-mode", "rw"}, [] { return settings.file_mode == 0640; }, nullptr},
      {{"--dir-mode", "0789"}, [] { return settings.dir_mode == 0750; }, nullptr},
      {{"-C", "64"}, [] { return settings.chunk_pages == 64u * 1024 / settings.page_size; }, nullptr},
      {{"-L"}, [] { return settings.stop_on_limit == 1; }, nullptr},
      {{"-L2"}, [] { return settings.stop_on_limit == 2; }, nullptr},
      {{"--stop-on-limit=3"}, [] { return settings.stop_on_limit == 1; }, nullptr},
      /* A value written apart from its option is still its value. */
      {{"--stop-on-limit", "2"}, [] { return settings.stop_on_limit == 2; }, nullptr},
      {{"-L", "2"}, [] { return settings.stop_on_limit == 2; }, nullptr},
      {{"-I", "/x/idx"}, [] { return settings.indexing && !strcmp(instances[0]->storages[0].index_dir, "/x/idx"); }, nullptr},
      {{"-I", "-L"},
       [] {
         const storage_slot &s = instances[0]->storages[0];
         return settings.indexing && !strcmp(s.index_dir, s.dump_dir) && settings.stop_on_limit == 1;
       },
       nullptr},
      {{"-J", "foo"}, [] { return settings.hw_ts_mode == HW_TS_NONE; }, "Unknown timestamping mode specified: ignored"},
      {{"-J", "metawatch"}, [] { return settings.hw_ts_mode == HW_TS_METAWATCH; }, nullptr},
      {{"-D"}, [] { return true; }, "-D option is obsolete: will be removed from future versions"},
      {{"-E", "2", "-I", "-k", "1"}, [] { return settings.flow_processing; }, nullptr},
      {{"--l7-filter-conf", "/x"}, [] { return settings.disable_chunk_mode; }, nullptr},
      {{"--zmq-format", "json", "--zmq", "tcp://127.0.0.1:5556", "--zmq-encryption-key", "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", "-I", "-k", "1"},
       [] { return settings.zmq_json && settings.flow_processing; }, nullptr},
      {{"--uburst-win-size", "20"}, [] { return settings.uburst_window_ns == 20000; }, nullptr},
      {{"--hole-detection", "5"}, [] { return settings.hole_detection && settings.hole_threshold_ns == 5000000; }, nullptr},
      {{"-e", "4"}, [] { return settings.simulation_mode == 4; }, "[DEBUG] Simulating packet capture and disk storage"},
      {{"--exec-cmd", "/nonexistent/cmd"}, [] { return settings.exec_cmd == nullptr; }, "Unable to locate cmd /nonexistent/cmd: ignored"},
      {{"--exec-cmd", plain}, [] { return settings.exec_cmd == nullptr; }, not_executable.c_str()},
      {{"--exec-cmd", "/bin/true"}, [] { return settings.exec_cmd && !strcmp(settings.exec_cmd, "/bin/true"); }, nullptr},
      {{"-r"}, [] { return instances[0]->storages[31].direct_io.load() == 0; }, nullptr},
      {{"-p", "-3", "-b", "abc"}, [] { return settings.max_file_len_option == 0 && settings.buffer_len_option == 0; }, nullptr},
  };
  for (auto &c : cases) {
    settings_release();
    settings_reset();
    auto words = c.words;
    words.push_back(o);
    ASSERT_EQ(configure(words), -1) << words[0];
    EXPECT_TRUE(c.holds()) << words[0] << " " << (words.size() > 1 ? words[1] : "");
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << c.message;
    }
  }
}

// Unexpected simulation modes, unknown options, an option missing its value and a stray word after
// a complete option all return EXIT_CONFIG_ERROR, each with its own logged reason.
TEST_F(RecorderTest, BadOptionsEndWith255) {
  std::string o = "-o" + dir_;
  struct Case {
    std::vector<std::string> words;
    const char *message;
  } cases[] = {
      {{"-e", "5", o}, "Unexpected simulation mode 5"},
      {{"-e", "0", o}, "Unexpected simulation mode 0"},
      {{"--no-such-option", o}, "Unknown option or missing value: --no-such-option: no such option (see stovik -h"},
      {{o, "-s"}, "Unknown option or missing value: -s: it needs a value (see stovik -h"},
      {{o, "-p", "4", "8"}, "Unexpected argument \"8\": it belongs to no option"},
  };
  for (auto &c : cases) {
    settings_release();
    settings_reset();
    EXPECT_EQ(configure(c.words), EXIT_CONFIG_ERROR) << c.words[0];
    EXPECT_TRUE(logged(c.message)) << c.message;
  }
}

/* A slicing level the slicer has no cut for used to store whole packets
 * with status 0. */
TEST_F(RecorderTest, PacketSlicingTakesOnlyItsLevels) {
  const std::string o = "-o" + dir_;
  // Out-of-range, negative, non-numeric, trailing-junk, empty, space-led and overflowing levels
  // are each refused with the same message quoting the level.
  for (const char *level : {"5", "14", "60", "65535", "-1", "abc", "3x", "", " 3", "99999999999999999999"}) {
    settings_release();
    settings_reset();
    EXPECT_EQ(configure({"-0", level, o}), EXIT_CONFIG_ERROR) << level;
    EXPECT_TRUE(logged(std::string("Invalid --packet-slicing (-0) level \"") + level +
                       "\": it takes 2 (up to the L2 header), 3 (L3) or 4 (L4); 0 keeps whole packets"))
        << level;
  }
  // Every level from 0 to 4 in the joined long form is accepted and stored unchanged.
  for (int level = 0; level <= 4; level++) {
    settings_release();
    settings_reset();
    ASSERT_EQ(configure({"--packet-slicing=" + std::to_string(level), o}), -1) << level;
    EXPECT_EQ(settings.packet_slicing, level);
  }
}

// "name[a-b]" expands to one instance per number. A reversed range falls back to the single
// instance "any", and so do a malformed bracket and an overlong base name, both with a message. A
// comma list is one instance; its device count is 1 unless each entry has the dx: prefix, or
// --ts-lsb-interf-encoding comes before -i (after -i it leaves the count at 1).
TEST_F(RecorderTest, InterfaceArgumentsMakeInstances) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> texts;
    std::vector<uint32_t> device_counts;
    const char *message;
  } cases[] = {
      {{"-i", "eth[0-3]"}, {"eth0", "eth1", "eth2", "eth3"}, {1, 1, 1, 1}, nullptr},
      {{"-i", "eth[3-0]"}, {"any"}, {1}, nullptr},
      {{"-i", "eth[0-3"}, {"any"}, {1}, "eth[0-3 is not a supported notation"},
      {{"-i", std::string(70, 'e') + "[0-1]"}, {"any"}, {1}, "is not a supported notation"},
      {{"-i", "eth1,eth2"}, {"eth1,eth2"}, {1}, nullptr},
      {{"-i", "dx:eth1,dx:eth2"}, {"dx:eth1,dx:eth2"}, {2}, nullptr},
      {{"-i", "eth1,eth2", "--ts-lsb-interf-encoding"}, {"eth1,eth2"}, {1}, nullptr},
      {{"--ts-lsb-interf-encoding", "-i", "eth1,eth2,eth3"}, {"eth1,eth2,eth3"}, {3}, nullptr},
      {{"-i", "eth[0-20]"}, {}, {}, "Max number of interfaces exceeded, unable to run capture on eth16"},
  };
  for (auto &c : cases) {
    settings_release();
    settings_reset();
    auto words = c.words;
    // Sixteen output directories, so that every instance a case can create gets a dump directory.
    for (int k = 0; k < 16; k++) words.push_back("-o" + dir_);
    ASSERT_EQ(configure(words), -1) << c.words[1];
    if (!c.texts.empty()) {
      ASSERT_EQ(num_instances.load(), c.texts.size()) << c.words[1];
      for (size_t i = 0; i < c.texts.size(); i++) {
        EXPECT_EQ(instances[i]->interface_text, c.texts[i]);
        EXPECT_EQ(instances[i]->device_count, c.device_counts[i]);
        EXPECT_EQ(instances[i]->id, i);
      }
    } else {
      // eth[0-20] names 21 interfaces; creation stops at 16 and the log names eth16, the first one
      // refused.
      EXPECT_EQ(num_instances.load(), 16u);
    }
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << c.message;
    }
  }
}

// Seventeen dx: devices in one list refuse the whole instance: parse_interface_list returns -2, no
// instance is created, and the log names dx:d16, the device past the limit.
TEST_F(RecorderTest, SeventeenAggregatedDevicesRefuseTheInstance) {
  std::string list = "dx:a";
  for (int i = 1; i < 17; i++) list += ",dx:d" + std::to_string(i);
  EXPECT_EQ(parse_interface_list(list.c_str()), -2);
  EXPECT_EQ(num_instances.load(), 0u);
  EXPECT_TRUE(logged("Max number of aggregated interfaces exceeded, unable to run capture on dx:d16"));
}

TEST_F(RecorderTest, DirectoriesAreDistributedOverInstances) {
  ASSERT_EQ(configure({"-i", "a", "-i", "b", "-o", "/d1", "-o", "/d2", "-o", "/d3", "-o", "/d4", "-I/i1", "-A", "/t1",
                       "-A", "/t2", "-A", "/t3", "-w", "5,6", "-k", "1,2,3", "-z", "4", "-c", "7"}),
            -1);
  // The four -o directories alternate between the two instances (d1 a, d2 b, d3 a, d4 b). The
  // single -I directory goes only to the first storage; the others index into their own dump
  // directory.
  capture_instance *a = instances[0], *b = instances[1];
  ASSERT_EQ(a->storage_count, 2u);
  ASSERT_EQ(b->storage_count, 2u);
  EXPECT_STREQ(a->storages[0].dump_dir, "/d1");
  EXPECT_STREQ(a->storages[1].dump_dir, "/d3");
  EXPECT_STREQ(b->storages[0].dump_dir, "/d2");
  EXPECT_STREQ(b->storages[1].dump_dir, "/d4");
  EXPECT_STREQ(a->storages[0].index_dir, "/i1");
  EXPECT_STREQ(a->storages[1].index_dir, "/d3");
  EXPECT_STREQ(a->timeline_dir, "/t1");
  EXPECT_STREQ(b->timeline_dir, "/t2");
  // There is one timeline per instance, so the third -A is dropped with a warning. -c and -w are
  // likewise handed out in order, leaving the second instance's reader and storages at -1.
  EXPECT_TRUE(logged("Too many timelines configured, ignoring /t3"));
  EXPECT_EQ(a->reader_core, 7);
  EXPECT_EQ(b->reader_core, -1);
  EXPECT_EQ(a->storages[0].core, 5);
  EXPECT_EQ(a->storages[1].core, 6);
  EXPECT_EQ(b->storages[0].core, -1);
  // The -k list gives the first instance three indexers, the third on core 3; the second instance
  // has one indexer, on core 4. The mode becomes INDEX_BY_INDEXERS.
  EXPECT_EQ(a->indexer_count, 3u);
  EXPECT_EQ(a->indexers[2].core, 3);
  EXPECT_EQ(b->indexer_count, 1u);
  EXPECT_EQ(b->indexers[0].core, 4);
  EXPECT_EQ(settings.index_mode, static_cast<uint32_t>(INDEX_BY_INDEXERS));
}

// The separate value after --index is joined to it, and with no indexer cores given the index mode
// is INDEX_BY_READER.
TEST_F(RecorderTest, IndexDirectoryWrittenApartOnTheCommandLine) {
  ASSERT_EQ(configure({"-o", dir_, "--index", "/data/idx"}), -1);
  EXPECT_TRUE(settings.indexing);
  EXPECT_STREQ(instances[0]->storages[0].index_dir, "/data/idx");
  EXPECT_EQ(settings.index_mode, static_cast<uint32_t>(INDEX_BY_READER));
}

// Writes the help into a temporary file and reads it back to check the opening lines, the usage
// text and a sample option row.
TEST_F(RecorderTest, HelpPrintsItsSectionsInOrder) {
  FILE *f = tmpfile();
  print_help_text(f);
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  fclose(f);
  EXPECT_EQ(text.rfind("Welcome to stovik v.", 0), 0u);
  EXPECT_NE(text.find("Usage: stovik [-i <device>] -o <directory> [options]\nWithout -i the device \"any\" is recorded: every interface.\n\n"), std::string::npos);
  // Each heading must be found, after a blank line, at or past the previous heading's position,
  // which enforces the order of the list.
  size_t pos = 0;
  for (const char *h : {"CAPTURE SETTINGS", "FILTERING", "TIMESTAMPING", "DUMP SETTINGS", "INDEX SETTINGS", "CPU AFFINITY",
                        "THREADS PRIORITY", "MICRO-BURST DETECTION", "FLOWS EXPORT", "OTHER"}) {
    size_t at = text.find(std::string("\n\n") + h + "\n", pos);
    ASSERT_NE(at, std::string::npos) << h;
    pos = at;
  }
  EXPECT_NE(text.find("[--snaplen|-s] <bytes>                        | Capture length (default 1536"), std::string::npos);
  EXPECT_NE(text.find("\nExample:\n# ./stovik -o /tmp -p 10\n"), std::string::npos);
}

// -h returns 0 even after an invalid -e 9, and no simulation-mode error is logged, so help is
// acted on before the other options are checked.
TEST_F(RecorderTest, HelpWinsOverEveryOtherOption) {
  EXPECT_EQ(configure({"-e", "9", "-h"}), 0);
  EXPECT_FALSE(logged("Unexpected simulation mode"));
}

}  // namespace
