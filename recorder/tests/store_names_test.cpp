#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

/* A path the recorder built, or read from the store, is taken beneath the
 * storage root it lies in: the index directory's where that one is the
 * deeper of the two, whether the roots are named absolute or relative to
 * the working directory; anything else is no name of the store. */
TEST_F(RecorderTest, StoredPathsLieBeneathTheirOwnRootOnly) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  struct Row {
    const char *dump, *index, *path, *rest;
    bool in_index;
  } rows[] = {
      {"/x/s", "", "/x/s/1/1.pcap", "1/1.pcap", false},
      {"/x/s", "/x/s/idx", "/x/s/idx/1/1.pcap.idx", "1/1.pcap.idx", true},
      {"/x/s", "/x/s/idx", "/x/s/1/1.pcap", "1/1.pcap", false},
      {"/x/i", "/x", "/x/i/1.pcap", "1.pcap", false},
      {"s", "", "s/1/1.pcap", "1/1.pcap", false},
      {"s", "i", "i/1/1.pcap.idx", "1/1.pcap.idx", true},
      {"/x/s", "", "/x/s/../v/key", nullptr, false},
      {"/x/s", "", "/x/s/1/./1.pcap", nullptr, false},
      {"/x/s", "", "/x/sv/1.pcap", nullptr, false},
      {"/x/s", "", "/v/key", nullptr, false},
      {"/x/s", "", "/x/s", nullptr, false},
      {"s", "", "/s/1.pcap", nullptr, false},
  };
  for (const Row &r : rows) {
    std::vector<std::string> words = {"-o", r.dump};
    if (r.index[0]) words.push_back(std::string("-I") + r.index);
    settings_release();
    settings_reset();
    ASSERT_EQ(configure(words), -1) << r.path;
    bool in_index = false;
    const char *rest = storage_rest(instances[0], 0, r.path, &in_index);
    EXPECT_STREQ(rest, r.rest) << r.path;
    if (rest) {
      EXPECT_EQ(in_index, r.in_index) << r.path;
    }
  }
  EXPECT_EQ(chdir("/"), 0);
}

/* Names are acted on beneath the root's descriptor: a link on the way, also
 * one put after the root was opened, is never gone through. */
TEST_F(RecorderTest, StoredNamesAreNeverReachedThroughALink) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ASSERT_EQ(mkdir("s", 0750), 0);
  ASSERT_EQ(mkdir("s/1", 0750), 0);
  ASSERT_EQ(mkdir("v", 0750), 0);
  write_file("s/1/1.pcap", "stored");
  write_file("v/1.pcap", "root's");
  ASSERT_EQ(configure({"-o", "s", "-n", "2", "-m", "2"}), -1);
  capture_instance *inst = instances[0];
  ASSERT_GE(storage_root(inst, 0, false), 0);
  ASSERT_EQ(symlink("../v", "s/2"), 0);
  errno = 0;
  EXPECT_EQ(unlink_stored(inst, 0, "s/2/1.pcap"), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(access("v/1.pcap", F_OK), 0) << "nothing removed behind the link";
  /* The directory a file's open held, exchanged for the link afterwards. */
  store_name at;
  ASSERT_TRUE(reach_stored(inst, 0, "s/1/1.pcap", at));
  ASSERT_EQ(rename("s/1", "s/moved"), 0);
  ASSERT_EQ(rename("s/2", "s/1"), 0);
  EXPECT_FALSE(path_dir_leads_to(inst, 0, "s/1/1.pcap", at.dir));
  EXPECT_EQ(unlinkat(at.dir, at.name, 0), 0);
  EXPECT_EQ(access("s/moved/1.pcap", F_OK), -1) << "removed where the descriptor stayed";
  EXPECT_EQ(access("v/1.pcap", F_OK), 0);
  /* The directory made anew: the link moved aside and said. */
  const int made = make_inner_dir(inst, storage_root(inst, 0, false), "s", "1", "test");
  ASSERT_GE(made, 0);
  close(made);
  struct stat st;
  EXPECT_EQ(lstat("s/1", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(lstat("s/1.1", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(logged("s/1 is a symbolic link: not written through, renamed to s/1.1"));
  EXPECT_EQ(chdir("/"), 0);
}

}  // namespace
