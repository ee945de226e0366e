#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "writer_fixture.h"

namespace {

/* What a kill -9 or a power loss can leave of the file just written, made by
 * hand on a store the writer wrote; "foreign" and "partial" are indexes that
 * must never be placed. */
enum class damage {
  index_tmp,
  both_tmp,
  no_links,
  no_back_link,
  links_lost,
  partial_index_tmp,
  foreign_index_tmp,
  data_tmp_partial_index
};

struct LeftoverCase {
  const char *name;
  damage what;
  bool index_restored;  /* the file ends with its own index */
  bool final;           /* the data file ends under its final name */
};

std::string resolve(const std::string &link) {
  char out[PATH_MAX];
  return realpath(link.c_str(), out) ? std::string(out) : std::string();
}

/* Where a back link points: the timeline link itself. */
std::string back_link(const std::string &file) {
  char out[PATH_MAX];
  ssize_t n = readlink((file + ".timeline").c_str(), out, sizeof(out) - 1);
  return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
}

void copy_file(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
}

/* Every crash leftover is completed at the next start, in both layouts and
 * both formats: a complete temporary index is placed, links and back links
 * are made, and an index that does not belong to the file is removed, never
 * placed. One store per layout and format, one damaged file per case. */
TEST_F(WriterTest, CrashLeftoversAreCompletedAtStart) {
  const std::vector<LeftoverCase> cases = {
      {"index-tmp", damage::index_tmp, true, true},
      {"both-tmp", damage::both_tmp, true, true},
      {"no-links", damage::no_links, true, true},
      {"no-back-link", damage::no_back_link, true, true},
      {"timeline links lost, back links kept", damage::links_lost, true, true},
      {"partial-index", damage::partial_index_tmp, false, true},
      {"foreign-index", damage::foreign_index_tmp, false, true},
      /* The data file is whole: placed without the index. */
      {"data-tmp-partial-index", damage::data_tmp_partial_index, false, true},
  };
  int run = 0;
  for (bool time_named : {false, true})
    for (bool pkz : {false, true}) {
      SCOPED_TRACE(std::string(time_named ? "time-named" : "numbered") + (pkz ? " pkz" : " pcap"));
      settings_release();
      settings_reset();
      std::string store = dir_ + "/s" + std::to_string(run), timeline = dir_ + "/tl" + std::to_string(run);
      run++;
      std::vector<std::string> words = {"-i", "none", "-o", store, "-A", timeline, "-I", "-p", "4", "--dont-change-user"};
      if (pkz) words.push_back("-M");
      if (time_named) words.insert(words.end(), {"--disk-limit", "100"});
      else words.insert(words.end(), {"-n", "1"});
      setup(words, static_cast<uint32_t>(cases.size()) + 1);
      if (time_named) inst_->storages[0].disk_limit = 100 * MIB;
      settings.index_mode = INDEX_BY_WRITER; /* no reader here to index as it captures */
      for (uint32_t k = 0; k <= cases.size(); k++) fill(k, 1700000000 + 100 * k, 30 + k);
      start_threads();
      ASSERT_TRUE(drained());
      stop_threads();

      std::vector<std::string> files;
      for (const auto &f : tree(store))
        if (f.ends_with(".pcap") || f.ends_with(".pkz")) files.push_back(store + "/" + f);
      std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
      });
      ASSERT_EQ(files.size(), cases.size() + 1);
      const std::string foreign = files.back();
      std::vector<std::vector<uint8_t>> own_index;
      for (size_t i = 0; i < cases.size(); i++) {
        const std::string &x = files[i];
        own_index.push_back(slurp(x + ".idx"));
        ASSERT_GT(own_index.back().size(), sizeof(pkz_index_header));
        const std::string idx = x + ".idx", tmp = x + ".idx.tmp";
        if (cases[i].what != damage::no_back_link && cases[i].what != damage::links_lost) {
          ASSERT_EQ(timeline_remove_links(timeline.c_str(), store.c_str(), x.c_str(), nullptr, idx.c_str(), 1), 0);
        }
        switch (cases[i].what) {
          case damage::index_tmp: ASSERT_EQ(rename(idx.c_str(), tmp.c_str()), 0); break;
          case damage::both_tmp:
            ASSERT_EQ(rename(idx.c_str(), tmp.c_str()), 0);
            ASSERT_EQ(rename(x.c_str(), (x + ".tmp").c_str()), 0);
            break;
          case damage::no_links: break;
          case damage::no_back_link: ASSERT_EQ(unlink((x + ".timeline").c_str()), 0); break;
          case damage::links_lost:
            ASSERT_EQ(unlink(back_link(x).c_str()), 0);
            ASSERT_EQ(unlink(back_link(idx).c_str()), 0);
            break;
          case damage::partial_index_tmp:
            ASSERT_EQ(rename(idx.c_str(), tmp.c_str()), 0);
            ASSERT_EQ(truncate(tmp.c_str(), static_cast<off_t>(own_index.back().size() / 2)), 0);
            break;
          case damage::foreign_index_tmp:
            ASSERT_EQ(unlink(idx.c_str()), 0);
            copy_file(foreign + ".idx", tmp);
            break;
          case damage::data_tmp_partial_index:
            ASSERT_EQ(rename(idx.c_str(), tmp.c_str()), 0);
            ASSERT_EQ(truncate(tmp.c_str(), static_cast<off_t>(own_index.back().size() - 1)), 0);
            ASSERT_EQ(rename(x.c_str(), (x + ".tmp").c_str()), 0);
            break;
        }
      }

      int finals = 0;
      for (const auto &tc : cases) finals += tc.final;
      EXPECT_EQ(complete_crash_leftovers(inst_, 0) + link_pass_run(inst_, 0), finals) << log();
      size_t indexes = 1;
      std::vector<std::string> final_files = {foreign};
      for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const std::string &x = files[i];
        EXPECT_NE(access((x + ".idx.tmp").c_str(), F_OK), 0);
        if (cases[i].index_restored) EXPECT_EQ(slurp(x + ".idx"), own_index[i]);
        else EXPECT_NE(access((x + ".idx").c_str(), F_OK), 0);
        EXPECT_EQ(access(x.c_str(), F_OK) == 0, cases[i].final);
        if (!cases[i].final) {
          EXPECT_EQ(access((x + ".tmp").c_str(), F_OK), 0) << "a data file that may be partial stays";
        }
        indexes += cases[i].index_restored;
        if (cases[i].final) final_files.push_back(x);
      }
      /* Every final file is reachable through the timeline, its index with it. */
      for (const std::string &f : final_files) {
        const std::string link = back_link(f);
        ASSERT_FALSE(link.empty()) << f;
        EXPECT_EQ(resolve(link), resolve(f));
        EXPECT_EQ(link.rfind(resolve(timeline), 0), 0u) << link;
        if (access((f + ".idx").c_str(), F_OK) == 0) {
          EXPECT_EQ(resolve(back_link(f + ".idx")), resolve(f + ".idx"));
        }
      }
      EXPECT_EQ(tree(timeline).size(), final_files.size() + indexes);
      EXPECT_EQ(complete_crash_leftovers(inst_, 0) + link_pass_run(inst_, 0), 0) << "nothing left to do the second time";
    }
}

/* What a kill -9 left of the last file of a numbered ring, with the state
 * file as the writer leaves it at that point, or as an earlier release did.
 * The restart keeps that file whole, links it and writes its own first file
 * after it, never over it. */
enum class last_file { both_tmp, final_newer, cut_pcap, cut_pkz, older_lap };

TEST_F(WriterTest, RestartContinuesAfterTheLastFileLeftByAKilledRun) {
  const struct {
    const char *name;
    last_file what;
    const char *state;
    const char *restart_file; /* the restart's first file */
    bool linked;              /* the last file is in the timeline after it */
  } cases[] = {
      {"completed pair", last_file::both_tmp, "3\t1\tnext\n", "1/4.pcap", true},
      {"completed pair, an earlier release's state naming the file before", last_file::both_tmp, "2\t1\n",
       "1/4.pcap", true},
      {"final, the next named", last_file::final_newer, "4\t1\tnext\n", "1/4.pcap", true},
      {"cut pcap (--no-tmp-file)", last_file::cut_pcap, "3\t1\tbegun\n", "1/4.pcap", true},
      {"cut pkz (--no-tmp-file)", last_file::cut_pkz, "3\t1\tbegun\n", "1/4.pkz", true},
      /* A full ring's older lap is overwritten in order as ever: after the
       * newest file, which the state names. */
      {"older lap", last_file::older_lap, "3\t1\n", "1/1.pcap", true},
  };
  int run = 0;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool pkz = tc.what == last_file::cut_pkz;
    const bool cut = tc.what == last_file::cut_pcap || pkz;
    const std::string store = dir_ + "/r" + std::to_string(run), timeline = dir_ + "/rtl" + std::to_string(run);
    run++;
    std::vector<std::string> words = {"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user",
                                      "-n", "1", "-m", tc.what == last_file::older_lap ? "3" : "10"};
    if (cut) words.push_back("--no-tmp-file");
    else words.push_back("-I");
    if (pkz) words.push_back("-M");
    for (int pass = 0; pass < 2; pass++) {
      settings_release();
      settings_reset();
      setup(words, 4);
      settings.index_mode = INDEX_BY_WRITER;
      for (uint32_t k = 0; k < (pass ? 1u : 3u); k++) fill(k, 1700000000 + 100 * k + 1000 * pass, 40);
      if (pass == 1) {
        const std::string ext = pkz ? ".pkz" : ".pcap";
        const std::string last = store + "/1/3" + ext, before = store + "/1/2" + ext;
        const std::vector<uint8_t> image = slurp(last), before_image = slurp(before);
        const std::vector<uint8_t> first_image = slurp(store + "/1/1" + ext);
        uint64_t whole = 0; /* where the last whole record ends in the cut pcap */
        if (tc.what != last_file::older_lap && tc.what != last_file::final_newer) {
          ASSERT_EQ(timeline_remove_links(timeline.c_str(), store.c_str(), last.c_str(), nullptr, (last + ".idx").c_str(),
                                          cut ? 0 : 1),
                    0);
        }
        switch (tc.what) {
          case last_file::both_tmp:
            ASSERT_EQ(rename((last + ".idx").c_str(), (last + ".idx.tmp").c_str()), 0);
            ASSERT_EQ(rename(last.c_str(), (last + ".tmp").c_str()), 0);
            break;
          case last_file::cut_pcap: {
            uint64_t off = PCAP_HEADER_LEN;
            for (int r = 0; r < 20; r++) {
              uint32_t caplen;
              memcpy(&caplen, image.data() + off + 8, 4);
              off += 16 + caplen;
            }
            whole = off;
            ASSERT_EQ(truncate(last.c_str(), static_cast<off_t>(off + 16 + 5)), 0);
            break;
          }
          case last_file::cut_pkz: ASSERT_EQ(truncate(last.c_str(), static_cast<off_t>(image.size() - 7)), 0); break;
          default: break;
        }
        std::ofstream(store + "/.stovik") << tc.state;
        /* The file after the state: written later than it; the last lap's
         * files: earlier. */
        for (const std::string &f : {last, last + ".tmp", before}) {
          const bool newer = tc.what != last_file::older_lap && f != before;
          struct timespec t[2] = {{0, UTIME_OMIT}, {time(nullptr) + (newer ? 5 : -5), 0}};
          utimensat(AT_FDCWD, f.c_str(), t, 0);
        }
        start_threads();
        ASSERT_TRUE(drained());
        link_pass_wait(inst_, 0);
        stop_threads();
        const std::vector<uint8_t> now = slurp(last);
        if (tc.what == last_file::older_lap) {
          EXPECT_NE(slurp(store + "/1/1.pcap"), first_image) << "the restart's own file";
          EXPECT_EQ(slurp(before), before_image);
          EXPECT_EQ(now, image);
        } else if (tc.what == last_file::cut_pcap) {
          ASSERT_EQ(now.size(), whole) << log();
          EXPECT_TRUE(std::equal(now.begin(), now.end(), image.begin()));
        } else if (tc.what == last_file::cut_pkz) {
          /* Rewritten with every record but the one cut. */
          pkz_record_walk w;
          const int fd = open(last.c_str(), O_RDONLY | O_CLOEXEC);
          ASSERT_EQ(pkz_walk_records(fd, nullptr, nullptr, &w), 0);
          close(fd);
          EXPECT_TRUE(pkz_walk_complete(&w)) << log();
          EXPECT_EQ(w.records, 39u);
        } else {
          EXPECT_EQ(now.size(), image.size()) << log();
        }
        EXPECT_EQ(access((store + "/" + tc.restart_file).c_str(), F_OK), 0) << log();
        EXPECT_EQ(access((last + ".timeline").c_str(), F_OK) == 0, tc.linked) << log();
        continue;
      }
      start_threads();
      ASSERT_TRUE(drained());
      stop_threads();
    }
  }
}

}  // namespace
