// Configuration lines, option values, key names and slot times of mirrik.
#include "mirrik.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../../storage/tests/temp_files.h"

namespace {

using Args = std::vector<std::string>;

// The cases cover both separators, quoted values with spaces, a CRLF ending, "verbose=" giving
// only the name, and blank lines giving nothing.
TEST(MirrikConfig, LinesBecomeOptionAndValue) {
  const struct {
    const char *line;
    Args args;
  } cases[] = {
      {"in-timeline /data/tl\n", {"--in-timeline", "/data/tl"}},
      {"--in-timeline=/data/tl", {"--in-timeline", "/data/tl"}},
      {"-t /data/tl  \r\n", {"-t", "/data/tl"}},
      {"  out-directory  \"/data/with space\"  ", {"--out-directory", "/data/with space"}},
      {"disk-limit=10%", {"--disk-limit", "10%"}},
      {"instance\t eth0", {"--instance", "eth0"}},
      {"help", {"--help"}},
      {"verbose=", {"--verbose"}},
      {"", {}},
      {"   \n", {}},
  };
  for (const auto &c : cases) {
    Args got;
    EXPECT_TRUE(config_line_to_args(c.line, &got)) << c.line;
    EXPECT_EQ(got, c.args) << c.line;
  }
  Args got;
  // 2049 characters is over the line limit even though there is no line end to trim.
  EXPECT_FALSE(config_line_to_args(std::string(2049, 'x').c_str(), &got)) << "an over-long line is refused";
}

// The status plus a copy of g_cfg taken right after the call, before the next parse resets it.
struct ParseResult {
  int status;
  mirrik_config cfg;
};

// Takes args by value so the char pointers point into this copy, which lives until parse_options
// returns. The program name is put first because getopt starts at argv[1], and argv ends with a
// null entry.
ParseResult parse(Args args) {
  args.insert(args.begin(), "mirrik");
  std::vector<char *> av;
  for (auto &a : args) av.push_back(a.data());
  av.push_back(nullptr);
  const int status = parse_options(int(args.size()), av.data());
  return {status, g_cfg};
}

// 255 is the config error status, -1 means go on and 0 follows help. -p accepts 1 through 2048,
// and "-t" without a value is the missing-value path.
TEST(MirrikConfig, OptionValuesAreChecked) {
  const struct {
    Args args;
    int status;
  } cases[] = {
      {{"-t", "/a", "-o", "/b"}, -1},
      {{"-p", "0"}, 255},
      {{"-p", "4096"}, 255},
      {{"-p", "2049"}, 255},
      {{"-p", "x"}, 255},
      {{"-p", "1"}, -1},
      {{"-p", "2048"}, -1},
      {{"-v", "7"}, 255},
      {{"-v", "6"}, -1},
      {{"-g", "two"}, 255},
      {{"-x", "1"}, 255},
      {{"--no-such-option"}, 255},
      {{"-t"}, 255},
      {{"-t", "/a", "stray"}, 255},
      {{"-h"}, 0},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    // stdout is captured only to hide the help text that errors print; each capture must be read
    // back before the next one starts.
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(c.args).status, c.status) << shown;
    testing::internal::GetCapturedStdout();
  }
  testing::internal::CaptureStdout();
  parse({"--help"});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("(default: stovik, else nobody)"), std::string::npos)
      << "the help names the fall-back user";
  // The timeline keeps its trailing slash, since only -o and -O go through absolute_path.
  const ParseResult r = parse({"--in-timeline", "/a/", "-o", "rel/out/", "-i", "eth0", "-i", "eth1",
                               "-p", "256", "--user", "nobody"});
  EXPECT_EQ(r.cfg.timelines, Args{"/a/"});
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(r.cfg.out_dir, std::string(cwd) + "/rel/out") << "relative output made absolute";
  EXPECT_EQ(r.cfg.instance, "eth0") << "the first -i counts";
  EXPECT_EQ(r.cfg.max_file_len, 256u * kMiB);
  EXPECT_EQ(r.cfg.user, "nobody");
}

// With 17 -t options the last one goes over the 16-timeline cap. It is logged and skipped, and the
// parse does not fail.
TEST(MirrikConfig, SeventeenthTimelineIsSkipped) {
  Args args;
  for (int i = 0; i < 17; i++) {
    args.push_back("-t");
    args.push_back("/tl" + std::to_string(i));
  }
  testing::internal::CaptureStdout();
  const ParseResult r = parse(args);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.cfg.timelines.size(), 16u);
  EXPECT_NE(out.find("Too many timelines: skipping /tl16"), std::string::npos) << out;
}

TEST(MirrikConfig, ConfigFileLimits) {
  storage_test::TempDir dir("mirrik_config");
  const std::string path = dir / "conf";
  // Each line yields two words, the long option and its value.
  auto write_lines = [&](int lines) {
    FILE *f = std::fopen(path.c_str(), "w");
    for (int i = 0; i < lines; i++) std::fprintf(f, "in-timeline /tl%d\n", i);
    std::fclose(f);
  };
  Args args{"mirrik"};
  // 63 lines give 126 words plus the program name already in args, which the call keeps.
  write_lines(63);  // 127 arguments with the program name
  EXPECT_EQ(read_config_file(path.c_str(), &args), -1);
  EXPECT_EQ(args.size(), 127u);

  write_lines(64);  // 129
  args = {"mirrik"};
  testing::internal::CaptureStdout();
  // With 129 words the call returns 1 and logs every word by index, so the last one is [128].
  EXPECT_EQ(read_config_file(path.c_str(), &args), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Too many options (129)"), std::string::npos);
  EXPECT_NE(out.find("[128][/tl63]"), std::string::npos);

  testing::internal::CaptureStdout();
  // A missing file gives the config error status, and args is left as it was.
  EXPECT_EQ(read_config_file((dir / "missing").c_str(), &args), 255);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Unable to read config file"), std::string::npos);
}

TEST(MirrikKeys, HostKeysAreStrict) {
  const struct {
    const char *text;
    bool ok;
    uint32_t address;
  } cases[] = {
      {"192.168.1.1", true, 0xc0a80101},
      {"0.0.0.0", true, 0},
      {"not-an-address", false, 0},
      {"", false, 0},
      {"10.0.0", false, 0},
      {"10.0.0.256", false, 0},
      {"10.0.0.1 ", false, 0},
      {"::1", false, 0},
      {"10.0.0.1.5", false, 0},
  };
  for (const auto &c : cases) {
    uint32_t a = 0;
    EXPECT_EQ(parse_host_key(c.text, std::strlen(c.text), &a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a, c.address) << c.text;
    }
  }
  // Lengths from Redis are binary: a NUL inside is no address.
  uint32_t a;
  // The length 10 includes the NUL and the "x", so the whole text is checked, not just up to the
  // NUL.
  EXPECT_FALSE(parse_host_key("10.0.0.1\0x", 10, &a));
}

TEST(MirrikKeys, TupleKeysAreStrictWithZeroTail) {
  const struct {
    const char *text;
    bool ok;
    filter_tuple t;
  } cases[] = {
      {"10.0.0.1,10.0.0.2,1234,80,6", true, {0x0a000001, 0x0a000002, 1234, 80, 6}},
      {"10.0.0.1,10.0.0.2", true, {0x0a000001, 0x0a000002, 0, 0, 0}},
      {"10.0.0.1,10.0.0.2,65535,0", true, {0x0a000001, 0x0a000002, 65535, 0, 0}},
      {"10.0.0.1", true, {0x0a000001, 0, 0, 0, 0}},
      {"", false, {}},
      {"10.0.0.1,10.0.0.2,65536,80,6", false, {}},
      {"10.0.0.1,10.0.0.2,1234,80,256", false, {}},
      {"10.0.0.1,10.0.0.2,-1,80,6", false, {}},
      {"10.0.0.1,10.0.0.2,0x10,80,6", false, {}},
      {"10.0.0.1,,1234,80,6", false, {}},
      {"10.0.0.1,10.0.0.2,", false, {}},
      {"10.0.0.1,10.0.0.2,1,2,3,4", false, {}},
      {"host,10.0.0.2,1,2,3", false, {}},
  };
  for (const auto &c : cases) {
    filter_tuple t;
    // Fields may be left out only at the end. An empty field, whether inside or after a trailing
    // comma, a sixth field, a sign, hex, or a port or protocol out of range is refused.
    EXPECT_EQ(parse_tuple_key(c.text, std::strlen(c.text), &t), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t.src, c.t.src) << c.text;
    EXPECT_EQ(t.dst, c.t.dst) << c.text;
    EXPECT_EQ(t.sport, c.t.sport) << c.text;
    EXPECT_EQ(t.dport, c.t.dport) << c.text;
    EXPECT_EQ(t.proto, c.t.proto) << c.text;
  }
}

TEST(MirrikKeys, InstanceNameIsNoPattern) {
  EXPECT_EQ(keys_pattern("stovik.eth0.filter.host."), "stovik.eth0.filter.host.*");
  // Each of * [ ] ? and backslash gets a backslash in front, and only the final * is left as a
  // wildcard.
  EXPECT_EQ(keys_pattern("stovik.e*[1]?\\.filter.host."), "stovik.e\\*\\[1\\]\\?\\\\.filter.host.*");
}

TEST(MirrikSlots, FirstSlotAndWhenSlotsAreDue) {
  // first_slot goes back two slots and rounds down: from 10:27:30 that is 10:07:30, which rounds
  // to 10:00:00.
  const int64_t t1000 = 1700000000 - 1700000000 % 600;  // a slot start ("10:00:00")
  const int64_t started = t1000 + 27 * 60 + 30;         // 10:27:30
  EXPECT_EQ(first_slot(started), t1000);
  EXPECT_TRUE(slot_due(t1000, started));
  // A slot is due once now passes its start plus 1199 seconds. The 10:10 slot is due at 10:30:00
  // but not at 10:29:59.
  EXPECT_FALSE(slot_due(t1000 + 600, t1000 + 29 * 60 + 59));  // 10:29:59
  EXPECT_TRUE(slot_due(t1000 + 600, t1000 + 30 * 60));        // 10:30:00
}

}  // namespace
