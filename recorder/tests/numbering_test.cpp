#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "harness.h"
#include "writer.h"

namespace {

/* {file, dir} after one more file, under -m, -n and --no-overwriting. */
TEST_F(RecorderTest, NextFileNumberWrapsFilesAndDirectories) {
  const struct {
    int32_t m, n;
    bool no_overwriting;
    uint32_t file, dir, want_file, want_dir;
  } cases[] = {
      {100, 10, false, 5, 2, 6, 2},      {100, 10, false, 100, 10, 1, 1},  {100, 10, true, 100, 10, 1, 11},
      {100, 10, false, 100, 3, 1, 4},    {0, 10, false, 4000000, 3, 4000001, 3},
      {-1, 10, false, 100, 3, 101, 3},   {3, 0, false, 3, 1, 1, 1},         {3, 0, true, 3, 1, 1, 2},
      {3, -1, false, 3, 9, 1, 10},
  };
  for (const auto &c : cases) {
    settings.max_num_files = c.m;
    settings.max_nested_dirs = c.n;
    settings.no_overwriting = c.no_overwriting;
    uint32_t file = c.file, dir = c.dir;
    next_file_number(&file, &dir);
    EXPECT_EQ(file, c.want_file) << c.m << "/" << c.n << " " << c.file << "/" << c.dir;
    EXPECT_EQ(dir, c.want_dir) << c.m << "/" << c.n << " " << c.file << "/" << c.dir;
  }
}

/* A state is a line of two TAB-separated numbers, alone (an earlier
 * release's) or with one field naming its form; all else starts numbering
 * afresh, with a warning unless the file is missing. */
TEST_F(RecorderTest, StateFileIsReadOnlyWhenWellFormed) {
  ASSERT_EQ(configure({"-i", "none", "-o", dir_, "-n", "2", "--dont-change-user"}), -1);
  const state_form earlier = state_form::earlier, next = state_form::next, begun = state_form::begun,
                   written = state_form::written;
  const struct {
    const char *content; /* null: no state file */
    int found;
    uint32_t file, dir;
    bool warns;
    state_form form;
  } cases[] = {
      {"7\t3\n", 1, 7, 3, false, earlier},
      {"100\t3", 1, 100, 3, false, earlier},
      {"4294967295\t1\n", 1, 4294967295u, 1, false, earlier},
      {"4294967296\t1\n", 0, 0, 0, true, earlier},
      {"7 3\n", 0, 0, 0, true, earlier},
      {"-7\t3\n", 0, 0, 0, true, earlier},
      {"x7\t3\n", 0, 0, 0, true, earlier},
      {"7\t\n", 0, 0, 0, true, earlier},
      {"", 0, 0, 0, true, earlier},
      {nullptr, 0, 0, 0, false, earlier},
      {"@fifo", 0, 0, 0, true, earlier},
      {"5\t1\n", 1, 5, 1, false, earlier},
      {"5\t1\tnext\n", 1, 5, 1, false, next},
      {"5\t1\tnext", 1, 5, 1, false, next},
      {"5\t1\tbegun\n", 1, 5, 1, false, begun},
      {"5\t1\twritten\n", 1, 5, 1, false, written},
      {"5\t1\twritten", 1, 5, 1, false, written},
      {"5\t1\tother\n", 0, 0, 0, true, earlier},
      {"5\t1\twritten2\n", 0, 0, 0, true, earlier},
      {"5\t1\tnext\tbegun\n", 0, 0, 0, true, earlier},
      {"5\t1\t\n", 0, 0, 0, true, earlier},
      {"5\t1x\n", 0, 0, 0, true, earlier},
  };
  for (const auto &c : cases) {
    std::string path = dir_ + "/.stovik";
    unlink(path.c_str());
    /* A FIFO nobody writes into is never waited on. */
    if (c.content && std::string(c.content) == "@fifo") ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    else if (c.content) std::ofstream(path) << c.content;
    trace_log_set_file(log_.c_str());
    truncate(log_.c_str(), 0);
    uint32_t file = 0, dir = 0;
    state_form form = c.form == next ? written : next;
    SCOPED_TRACE(c.content ? c.content : "(none)");
    EXPECT_EQ(read_state_file(instances[0], 0, &file, &dir, &form), c.found);
    if (c.found) {
      EXPECT_EQ(file, c.file);
      EXPECT_EQ(dir, c.dir);
      EXPECT_EQ(form, c.form);
    }
    EXPECT_EQ(logged("WARNING"), c.warns) << log();
  }
}

/* The state file is replaced whole through a temporary file: no temporary
 * is left, and a write that cannot be made keeps the previous state. */
TEST_F(RecorderTest, StateFileIsReplacedWholeOrNotAtAll) {
  ASSERT_EQ(configure({"-i", "none", "-o", dir_, "-n", "2", "--dont-change-user"}), -1);
  capture_instance *inst = instances[0];
  std::string path = dir_ + "/.stovik";
  EXPECT_EQ(write_state_file(inst, 0, 12, 3), 0);
  EXPECT_EQ(write_state_file(inst, 0, 13, 4), 0);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "13\t4\tnext\n");
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

  mkdir((path + ".tmp").c_str(), 0700); /* the temporary cannot be created */
  EXPECT_EQ(write_state_file(inst, 0, 99, 9), -1);
  std::ifstream again(path);
  std::string kept((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "13\t4\tnext\n");
  EXPECT_TRUE(logged("Error writing file"));
  rmdir((path + ".tmp").c_str());

  /* A link planted at the temporary name is moved aside and said, never
   * written through or removed. */
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "victim";
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  trace_log_set_file(log_.c_str());
  EXPECT_EQ(write_state_file(inst, 0, 14, 5), 0);
  std::ifstream third(path);
  std::string now((std::istreambuf_iterator<char>(third)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, "14\t5\tnext\n");
  struct stat st;
  EXPECT_EQ(lstat((path + ".tmp.1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::ifstream v(victim);
  std::string untouched((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
  EXPECT_EQ(untouched, "victim");
  EXPECT_TRUE(logged(path + ".tmp is a symbolic link: not written through, renamed to " + path + ".tmp.1")) << log();

  EXPECT_EQ(write_state_file(inst, 0, 15, 6, state_form::begun), 0);
  std::ifstream fourth(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(fourth)), std::istreambuf_iterator<char>()),
            "15\t6\tbegun\n");
}

/* A stored file for the ring cases: "p<sec>" a pcap whose first record is
 * at <sec>, "z<least>-<greatest>" a pkz whose header states those record
 * times, "zeros" a file a power loss zero-filled, "empty" one of a
 * simulated storage. */
void put_ring_file(const std::string &path, const std::string &kind) {
  std::ofstream out(path, std::ios::binary);
  if (kind == "zeros") {
    out << std::string(100, '\0');
  } else if (kind[0] == 'p') {
    const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    const uint32_t rec[4] = {static_cast<uint32_t>(std::stoul(kind.substr(1))), 0, 20, 20};
    out.write(reinterpret_cast<const char *>(head), sizeof(head));
    out.write(reinterpret_cast<const char *>(rec), sizeof(rec));
    out << std::string(20, 'x');
  } else if (kind[0] == 'z') {
    pkz_file_header h{};
    h.magic = PKZ_MAGIC;
    h.version = PKZ_VERSION;
    h.pcap_length = 60;
    h.first_sec = static_cast<uint32_t>(std::stoul(kind.substr(1)));
    h.last_sec = static_cast<uint32_t>(std::stoul(kind.substr(kind.find('-') + 1)));
    out.write(reinterpret_cast<const char *>(&h), sizeof(h));
  }
}

/* Where a restart continues. A state naming a file of the ring says by
 * itself which file is next, with only whether its file is there (or left
 * under its temporary name, to be placed) to look at: the record times of
 * the files, stepped, overlapping or missing, play no part. Only without a usable
 * state do they decide, with a word in the log. Files as put_ring_file
 * makes them; -m 5 -n 1 rings unless said. */
TEST_F(RecorderTest, RestartContinuesAfterTheNewestFileOfTheRing) {
  using files_t = std::vector<std::pair<std::string, std::string>>;
  /* Lap 2 holds 1 and 2. */
  const files_t wrapped = {
      {"1/1.pcap", "p600"}, {"1/2.pcap", "p700"}, {"1/3.pcap", "p300"}, {"1/4.pcap", "p400"}, {"1/5.pcap", "p500"}};
  /* The same names, each file beginning before the one before it ends, and
   * the newest zero-filled: times that would mislead a guess. */
  const files_t misleading = {{"1/1.pcap", "p600"}, {"1/2.pcap", "zeros"}, {"1/3.pcap", "p900"},
                              {"1/4.pcap", "p100"}, {"1/5.pcap", "p100"}};
  files_t last_free(wrapped.begin(), wrapped.end() - 1), first_free(wrapped.begin() + 1, wrapped.end());
  files_t next_free = {wrapped[0], wrapped[1], wrapped[3], wrapped[4]};
  const std::vector<std::string> ring = {"-n", "1", "-m", "5"};
  const std::vector<std::string> unbounded = {"-n", "0", "-m", "0"};
  const files_t five = {{"1.pcap", "p100"}, {"2.pcap", "p200"}, {"3.pcap", "p300"}, {"4.pcap", "p400"},
                        {"5.pcap", "p500"}};
  const files_t five_but_4 = {five[0], five[1], five[2], five[4]};
  const char *earlier_said = "The state file, of an earlier release, names";
  const std::vector<std::string> flat_kept = {"-n", "0", "-m", "4", "--no-overwriting"};
  const files_t four(five.begin(), five.end() - 1);
  const struct {
    const char *name;
    std::vector<std::string> options;
    files_t files;                   /* path under the store, kind */
    const char *state;               /* null: none */
    std::vector<std::string> left;   /* data files an interrupted run left under their temporary names */
    uint32_t file, dir;              /* the next file */
    const char *said;                /* null: no warning; "": nor a word of where it continues */
  } cases[] = {
      /* This release's forms. */
      {"next: the oldest, written over", ring, wrapped, "3\t1\tnext\n", {}, 3, 1, ""},
      {"next: whatever the times say", ring, misleading, "3\t1\tnext\n", {}, 3, 1, ""},
      {"next: a free name (the old file removed to be written over)", ring, next_free, "3\t1\tnext\n", {}, 3, 1, ""},
      {"next: the neighbours gone", ring, {wrapped[2]}, "3\t1\tnext\n", {}, 3, 1, ""},
      {"next: set by hand to a file of this lap, followed", ring, wrapped, "1\t1\tnext\n", {}, 1, 1, ""},
      {"next: its file left by the interrupted run", ring, misleading, "3\t1\tnext\n", {"1/3.pcap"}, 4, 1,
       "1/3.pcap, which the state file names, was left by an interrupted run: continuing after it"},
      {"next: a leftover after its file is an older one kept, not passed over", ring, wrapped, "3\t1\tnext\n",
       {"1/3.pcap", "1/4.pcap"}, 4, 1, "1/3.pcap, which the state file names, was left by an interrupted run"},
      {"begun: the file begun under its final name is kept", ring, misleading, "3\t1\tbegun\n", {}, 4, 1,
       "1/3.pcap, which the state file names, was begun under its final name by an interrupted run"},
      {"begun: nothing begun yet", ring, next_free, "3\t1\tbegun\n", {}, 3, 1, ""},
      {"next: a ring of one file", {"-n", "0", "-m", "1"}, {{"1.pcap", "p100"}}, "1\t1\tnext\n", {}, 1, 1, ""},
      {"next: across directories", {"-n", "2", "-m", "2", "-M"},
       {{"1/1.pkz", "z300-350"}, {"1/2.pkz", "z360-400"}, {"2/1.pkz", "z100-150"}, {"2/2.pkz", "z160-200"}},
       "2\t2\tnext\n", {}, 2, 2, ""},
      /* The last release's clean end. */
      {"written: after the last file written", ring, wrapped, "2\t1\twritten\n", {}, 3, 1, nullptr},
      {"written: the last file removed since", ring, first_free, "1\t1\twritten\n", {}, 2, 1, nullptr},
      {"written: a leftover after it", ring, wrapped, "1\t1\twritten\n", {"1/2.pcap"}, 3, 1,
       "1/2.pcap was left by an interrupted run: continuing after it"},
      {"written: across directories, wrapping", {"-n", "2", "-m", "2"},
       {{"1/1.pcap", "p100"}, {"1/2.pcap", "p200"}, {"2/1.pcap", "p300"}, {"2/2.pcap", "p400"}}, "2\t2\twritten\n",
       {}, 1, 1, nullptr},
      /* Earlier releases' unmarked form: a file at its name is kept. */
      {"earlier: the newest, placed before a kill", ring, wrapped, "2\t1\n", {}, 3, 1, earlier_said},
      {"earlier: the next, the oldest, passed over", ring, wrapped, "3\t1\n", {}, 4, 1, earlier_said},
      {"earlier: whatever the times say", ring, misleading, "2\t1\n", {}, 3, 1, earlier_said},
      {"earlier: a free name", ring, next_free, "3\t1\n", {}, 3, 1, ""},
      {"earlier: its file a leftover", ring, next_free, "2\t1\n", {"1/2.pcap"}, 3, 1,
       "1/2.pcap, which the state file names, was left by an interrupted run"},
      {"earlier: a leftover after its file", ring, wrapped, "1\t1\n", {"1/2.pcap"}, 3, 1,
       "1/2.pcap was left by an interrupted run: continuing after it"},
      {"earlier: the newest file removed, flat", {"-n", "0", "-m", "4"},
       {{"2.pcap", "p200"}, {"3.pcap", "p300"}, {"4.pcap", "p400"}}, "2\t1\n", {}, 3, 1, earlier_said},
      {"earlier: a ring of one file", {"-n", "0", "-m", "1"}, {{"1.pcap", "p100"}}, "1\t1\n", {}, 1, 1, nullptr},
      /* A numbering that never wraps writes no name a file holds. */
      {"-m 0: a state put back from a backup", unbounded, five, "3\t1\twritten\n", {}, 6, 1,
       "4.pcap is taken"},
      {"-m 0: an earlier release's state put back", unbounded, five, "3\t1\n", {}, 6, 1, "4.pcap is taken"},
      {"-m 0: a next state naming a file there", unbounded, five, "4\t1\tnext\n", {}, 6, 1,
       "4.pcap is taken, and this numbering never comes back to a name: continuing at"},
      {"-m 0: a next state naming a free name", unbounded, five, "6\t1\tnext\n", {}, 6, 1, ""},
      {"-m 0: an index left at the name, without its file", unbounded,
       {five[0], five[1], five[2], five[3], five[4], {"6.pcap.idx", "p100"}}, "6\t1\tnext\n", {}, 7, 1,
       "6.pcap is taken"},
      {"-m 0: a free name after the state's", unbounded, five_but_4, "3\t1\twritten\n", {}, 4, 1, nullptr},
      {"-m 0: a leftover, then taken names", unbounded, five, "2\t1\tnext\n", {"2.pcap"}, 6, 1,
       "3.pcap is taken"},
      {"--no-overwriting: counting directories on past taken names", {"-n", "1", "-m", "2", "--no-overwriting"},
       {{"1/1.pcap", "p100"}, {"1/2.pcap", "p200"}, {"2/1.pcap", "p300"}}, "2\t1\twritten\n", {}, 2, 2,
       "2/1.pcap is taken"},
      /* A flat numbering that never wraps has -m names: it goes over each
       * once, says at once when all are taken, and stays where it was. */
      {"--no-overwriting, flat: every name taken", flat_kept, four, "3\t1\tnext\n", {}, 3, 1,
       "is taken: -n 0 with -m 4 numbers 4 files"},
      {"--no-overwriting, flat: every name taken, an earlier release's far state", flat_kept, four,
       "1\t250002\tnext\n", {}, 1, 250002, "-n 0 with -m 4 numbers 4 files, and --no-overwriting keeps each"},
      {"--no-overwriting, flat: every name taken, no state", flat_kept, four, nullptr, {}, 1, 2,
       "Every name of"},
      {"--no-overwriting, flat: the one free name, a lap on", flat_kept, {four[0], four[2], four[3]},
       "3\t1\tnext\n", {}, 2, 2, "3.pcap is taken, and this numbering never comes back to a name: continuing at"},
      /* No usable state: the record times decide. */
      {"a third field other than the marker", ring, wrapped, "2\t1\tother\n", {}, 3, 1,
       "is missing or unreadable: the record times decide"},
      {"the last file written beyond -m", ring, wrapped, "7\t1\twritten\n", {}, 3, 1, "the record times decide"},
      {"the last name free in a wrapped ring, no state", ring, last_free, nullptr, {}, 3, 1,
       "is missing or unreadable: the record times decide: continuing after"},
      {"a clock stepped back, ring with room, no state", {"-n", "1", "-m", "100"},
       {{"1/1.pcap", "p100"}, {"1/2.pcap", "p200"}, {"1/3.pcap", "p50"}, {"1/4.pcap", "p60"}}, nullptr, {}, 3, 1,
       "is missing or unreadable: the record times decide: continuing after"},
      {"one record time everywhere, no state", {"-n", "1", "-m", "4"},
       {{"1/1.pcap", "p100"}, {"1/2.pcap", "p100"}, {"1/3.pcap", "p100"}, {"1/4.pcap", "p100"}}, nullptr, {}, 1, 1,
       "the record times do not tell which file of the ring is the newest"},
      {"the newest time twice, empty state", {"-n", "1", "-m", "4"},
       {{"1/1.pcap", "p300"}, {"1/2.pcap", "p300"}, {"1/3.pcap", "p100"}, {"1/4.pcap", "p200"}}, "", {}, 3, 1,
       "is missing or unreadable"},
      {"the newest file zero-filled, no state", {"-n", "1", "-m", "3"},
       {{"1/1.pcap", "zeros"}, {"1/2.pcap", "p100"}, {"1/3.pcap", "p200"}}, nullptr, {}, 1, 1, "continuing after"},
      {"pkz headers across directories, no state", {"-n", "2", "-m", "2", "-M"},
       {{"1/1.pkz", "z300-350"}, {"1/2.pkz", "z360-400"}, {"2/1.pkz", "z100-150"}, {"2/2.pkz", "z160-200"}}, nullptr,
       {}, 1, 2, "the record times decide"},
      {"the state names a file beyond -m", ring, wrapped, "7\t1\tnext\n", {}, 3, 1,
       "names file 7 in directory 1, which -m 5 and -n 1 do not number: the record times decide"},
      {"the state names a directory beyond -n", ring, wrapped, "1\t2\n", {}, 3, 1, "the record times decide"},
      {"the state names file 0", ring, wrapped, "0\t1\n", {}, 3, 1, "the record times decide"},
      {"files beyond -m and -n are not the ring's", ring,
       {{"1/1.pcap", "p100"}, {"1/2.pcap", "p200"}, {"1/7.pcap", "p300"}, {"2/1.pcap", "p400"}}, nullptr, {}, 3, 1,
       "the record times decide: continuing after"},
      {"numbering without limit, no state", {"-n", "1", "-m", "0"},
       {{"1/1.pcap", "p300"}, {"1/2.pcap", "p200"}, {"1/3.pcap", "p100"}}, nullptr, {}, 4, 1, "the highest number"},
      {"a ring of one file, no state", {"-n", "0", "-m", "1"}, {{"1.pcap", "p100"}}, nullptr, {}, 1, 1,
       "continuing after"},
      {"an empty store with a state", ring, {}, "4\t1\tnext\n", {}, 4, 1, ""},
      {"an empty store", ring, {}, nullptr, {}, 1, 1, nullptr},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    settings_release();
    settings_reset();
    const std::string store = dir_ + "/s" + std::to_string(n++);
    mkdir(store.c_str(), 0700);
    std::vector<std::string> words = {"-i", "none", "-o", store, "--dont-change-user"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(configure(words), -1);
    for (const auto &[path, kind] : c.files) {
      const size_t slash = path.find('/');
      if (slash != std::string::npos) mkdir((store + "/" + path.substr(0, slash)).c_str(), 0700);
      put_ring_file(store + "/" + path, kind);
    }
    if (c.state) std::ofstream(store + "/.stovik") << c.state;
    for (const std::string &p : c.left) {
      const std::string path = store + "/" + p;
      rename(path.c_str(), (path + ".tmp").c_str());
    }
    trace_log_set_file(log_.c_str());
    truncate(log_.c_str(), 0);
    uint32_t file = 0, dir = 0;
    const numbering_start start = resume_from_state_file(instances[0], 0, &file, &dir);
    if (!start.decided) resume_from_record_times(instances[0], 0, start, &file, &dir);
    EXPECT_EQ(file, c.file) << log();
    EXPECT_EQ(dir, c.dir) << log();
    if (c.said && !*c.said) EXPECT_FALSE(logged("WARNING") || logged("continuing")) << log();
    else if (c.said) EXPECT_TRUE(logged(c.said)) << log();
    else EXPECT_FALSE(logged("WARNING")) << log();
  }
}

/* The numbering reads the store as the writer writes it: beneath the root
 * it holds, no link followed on the way. A directory of the ring exchanged
 * for a link to files elsewhere holds nothing of the ring (the writer moves
 * the link aside and writes the name anew), and a store moved aside once
 * its root is held is still the one read. */
TEST_F(RecorderTest, NumberingReadsTheStoreBeneathItsHeldRoot) {
  const std::string elsewhere = dir_ + "/elsewhere";
  mkdir(elsewhere.c_str(), 0700);
  put_ring_file(elsewhere + "/1.pcap", "p500");
  put_ring_file(elsewhere + "/2.pcap", "p600");
  put_ring_file(elsewhere + "/3.pcap", "p700");
  const struct {
    const char *name;
    std::vector<std::string> options;
    const char *state;
    uint32_t file, dir;
  } cases[] = {
      {"a file begun at a name behind a link", {"-n", "2", "-m", "3"}, "1\t2\tbegun\n", 1, 2},
      {"an earlier release's state naming a file behind a link", {"-n", "2", "-m", "3"}, "1\t2\n", 1, 2},
      {"names behind a link are not taken", {"-n", "2", "-m", "3", "--no-overwriting"}, "1\t2\tnext\n", 1, 2},
      {"a leftover behind a link is not the ring's", {"-n", "2", "-m", "3"}, "3\t2\tnext\n", 3, 2},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    settings_release();
    settings_reset();
    const std::string store = dir_ + "/l" + std::to_string(n++);
    mkdir(store.c_str(), 0700);
    mkdir((store + "/1").c_str(), 0700);
    for (const char *f : {"/1/1.pcap", "/1/2.pcap", "/1/3.pcap"}) put_ring_file(store + f, "p100");
    ASSERT_EQ(symlink(elsewhere.c_str(), (store + "/2").c_str()), 0);
    rename((elsewhere + "/3.pcap").c_str(), (elsewhere + "/3.pcap.tmp").c_str());
    std::ofstream(store + "/.stovik") << c.state;
    std::vector<std::string> words = {"-i", "none", "-o", store, "--dont-change-user"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(configure(words), -1);
    trace_log_set_file(log_.c_str());
    truncate(log_.c_str(), 0);
    uint32_t file = 0, dir = 0;
    const numbering_start start = resume_from_state_file(instances[0], 0, &file, &dir);
    ASSERT_TRUE(start.decided) << log();
    EXPECT_EQ(file, c.file) << log();
    EXPECT_EQ(dir, c.dir) << log();
    rename((elsewhere + "/3.pcap.tmp").c_str(), (elsewhere + "/3.pcap").c_str());
  }

  /* Moved aside after its root was taken: the state read is the one the
   * writer wrote into the store it holds, not one at the path now. */
  settings_release();
  settings_reset();
  const std::string store = dir_ + "/moved";
  mkdir(store.c_str(), 0700);
  ASSERT_EQ(configure({"-i", "none", "-o", store, "-n", "1", "-m", "5", "--dont-change-user"}), -1);
  ASSERT_EQ(write_state_file(instances[0], 0, 2, 1), 0);
  ASSERT_EQ(rename(store.c_str(), (store + ".old").c_str()), 0);
  mkdir(store.c_str(), 0700);
  std::ofstream(store + "/.stovik") << "4\t1\tnext\n";
  uint32_t file = 0, dir = 0;
  state_form form = state_form::earlier;
  ASSERT_EQ(read_state_file(instances[0], 0, &file, &dir, &form), 1);
  EXPECT_EQ(file, 2u);
  EXPECT_EQ(form, state_form::next);
  ASSERT_EQ(write_state_file(instances[0], 0, 3, 1), 0);
  std::ifstream held(store + ".old/.stovik");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>()), "3\t1\tnext\n");
}

}  // namespace
