// Hugepage areas: size and mount discovery from fixture files, and real
// areas on a hugetlbfs the test mounts (skipped where the kernel refuses).
#include "pkz.h"

#include <gtest/gtest.h>
#include "temp_files.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

// Binary units for expected sizes: meminfo's 1048576 kB is GiB and 2048 kB is 2 * MiB.
constexpr uint64_t MiB = 1ULL << 20, GiB = 1ULL << 30;

// Each case pairs meminfo text with the byte count parse_meminfo_value must return. kB, M and G
// suffixes in either case scale the number, and a 0x or leading 0 selects hex or octal. A sign,
// non-digits, empty text or a value past 64 bits gives 0. The last case overflows only when
// scaled: 17179869184 is 2^34, and times 2^30 for G that is 2^64.
TEST(Hugepages, MeminfoValues) {
  struct Case {
    const char *text;
    uint64_t value;
  };
  const Case cases[] = {
      {"2048 kB", 2 * MiB},     {"   1048576 kB\n", GiB}, {"7 M", 7 * MiB},
      {"1G", GiB},              {"2g", 2 * GiB},          {"0x10", 16},
      {"010", 8},               {"42", 42},               {"-5", 0},
      {"abc", 0},               {"", 0},                  {"99999999999999999999", 0},
      {"17179869184 G", 0},  // overflows when scaled
  };
  for (const Case &c : cases)
    EXPECT_EQ(parse_meminfo_value(c.text), c.value) << '"' << c.text << '"';
}

// Points the library's global meminfo and mounts paths at files in a temp dir, so each case writes
// its own fixture text. The globals hold c_str() of member strings, so those strings must not
// change while a call runs. TearDown restores the saved paths.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    saved_meminfo_ = pkz_proc_meminfo_path;
    saved_mounts_ = pkz_proc_mounts_path;
    meminfo_ = dir_ + "/meminfo";
    mounts_ = dir_ + "/mounts";
    pkz_proc_meminfo_path = meminfo_.c_str();
    pkz_proc_mounts_path = mounts_.c_str();
  }
  void TearDown() override {
    pkz_proc_meminfo_path = saved_meminfo_;
    pkz_proc_mounts_path = saved_mounts_;
  }
  void write(const std::string &path, const std::string &text) {
    if (text == "<none>") {
      unlink(path.c_str());
      return;
    }
    std::ofstream(path) << text;
  }
  // An empty path means the temp dir could not be made, and SetUp stops there.
  storage_test::TempDir tmp_{"pkz_huge"};
  std::string dir_, meminfo_, mounts_;
  const char *saved_meminfo_, *saved_mounts_;
};

const char kMeminfo1G[] =
    "MemTotal:       65831268 kB\n"
    "HugePages_Total:       8\n"
    "HugePages_Free:        3\n"
    "Hugepagesize:    1048576 kB\n";
const char kMounts[] =
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "hugetlbfs /mnt/huge hugetlbfs rw,relatime,pagesize=2M 0 0\n"
    "nodev /mnt/huge1g hugetlbfs rw,relatime 0 0\n";

TEST_F(ProcFixture, InfoAndMountPoint) {
  struct Case {
    const char *name;
    std::string meminfo, mounts, mount_in;
    int rc;
    std::string mount_out;
    uint64_t page_size, free_pages;
    std::string err;
  };
  // Printed when meminfo lacks a usable free-page count or page size. A meminfo that cannot be
  // opened prints nothing, as the unreadable case shows.
  const std::string info_err = " *** error retrieving hugepages info ***\n";
  // An empty mount_in asks for the first hugetlbfs line in mounts. A pagesize= option on that line
  // overrides Hugepagesize, while option-less /mnt/huge1g falls back to meminfo's 1048576 kB,
  // which is 1 GiB. Failed lookups still report what meminfo gave: an unlisted mount returns -1
  // with GiB and 3 free pages, and a negative free count comes back as 0.
  const Case cases[] = {
      {"first hugetlbfs mount, its pagesize option wins", kMeminfo1G, kMounts, "", 0, "/mnt/huge", 2 * MiB, 3, ""},
      {"trailing slash of a given mount", kMeminfo1G, kMounts, "/mnt/huge/", 0, "/mnt/huge", 2 * MiB, 3, ""},
      {"1 GiB pages from meminfo", kMeminfo1G, kMounts, "/mnt/huge1g", 0, "/mnt/huge1g", GiB, 3, ""},
      {"mount not listed", kMeminfo1G, kMounts, "/mnt/other", -1, "/mnt/other", GiB, 3, ""},
      {"no hugetlbfs at all", kMeminfo1G, "/dev/sda1 / ext4 rw 0 0\n", "", -1, "", GiB, 3, ""},
      {"no free pages", "HugePages_Free:        0\nHugepagesize:    2048 kB\n", kMounts, "", -1, "", 2 * MiB, 0, info_err},
      {"negative free count", "HugePages_Free:       -3\nHugepagesize:    2048 kB\n", kMounts, "", -1, "", 2 * MiB, 0, info_err},
      {"no page size", "HugePages_Free:        3\n", kMounts, "", -1, "", 0, 3, info_err},
      {"meminfo unreadable", "<none>", kMounts, "", -1, "", 0, 0, ""},
      {"mounts unreadable", kMeminfo1G, "<none>", "", -1, "", GiB, 3,
       " *** error retrieving hugepages mountpoint info ***\n"},
  };
  for (const Case &c : cases) {
    write(meminfo_, c.meminfo);
    write(mounts_, c.mounts);
    // The buffer is both input (the wanted mount, possibly empty) and output (the mount found,
    // trailing slash removed).
    char mount[256];
    snprintf(mount, sizeof mount, "%s", c.mount_in.c_str());
    uint64_t page_size = 0, free_pages = 0;
    testing::internal::CaptureStderr();
    int rc = hugepages_get_info(mount, sizeof mount, &page_size, &free_pages);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
    EXPECT_EQ(rc, c.rc) << c.name;
    // The buffer is compared only on success; the cases make no claim about its contents after a
    // failure.
    if (c.rc == 0) {
      EXPECT_EQ(std::string(mount), c.mount_out) << c.name;
    }
    EXPECT_EQ(page_size, c.page_size) << c.name;
    EXPECT_EQ(free_pages, c.free_pages) << c.name;
  }
  // A mount point that does not fit the caller's buffer is not cut short.
  write(mounts_, kMounts);
  // Five bytes cannot hold "/mnt/huge" plus its terminator, so the search must return -1 rather
  // than a shortened path.
  char tiny[5] = "";
  uint64_t ps = 0;
  EXPECT_EQ(hugepages_find_mount(tiny, sizeof tiny, &ps), -1);
}

// Zero pages, zero page size and a null directory each yield nullptr. An open failure on dir/name
// prints the strerror text and is followed by the mmap message, where 2 MiB pages print as 2048
// KB.
TEST(Hugepages, BadArgumentsAndUnopenableFiles) {
  EXPECT_EQ(hugepages_alloc("/tmp", "x", 0, 2 * MiB), nullptr);
  EXPECT_EQ(hugepages_alloc("/tmp", "x", 1, 0), nullptr);
  EXPECT_EQ(hugepages_alloc(nullptr, "x", 1, 2 * MiB), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(hugepages_alloc("/nonexistent-dir", "area", 2, 2 * MiB), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " *** error opening /nonexistent-dir/area: No such file or directory ***\n"
            " *** error mmap'ing 2 hugepages of 2048 KB ***\n");
}

// Real hugepages: four more pages reserved and a hugetlbfs mounted for the
// test, both undone at the end. One test, so no two of ours compete for them.
class RealHugepages : public ::testing::Test {
 protected:
  // Current hugepage reservation, or -1 if the sysctl file cannot be opened or does not begin with
  // a number.
  static long read_nr() {
    long v = -1;
    if (FILE *f = fopen("/proc/sys/vm/nr_hugepages", "r")) {
      if (fscanf(f, "%ld", &v) != 1)
        v = -1;
      fclose(f);
    }
    return v;
  }
  // Both fprintf and fclose are checked, because a value the kernel rejects may only show up when
  // stdio flushes its buffer at fclose.
  static bool write_nr(long v) {
    FILE *f = fopen("/proc/sys/vm/nr_hugepages", "w");
    if (!f)
      return false;
    bool ok = fprintf(f, "%ld\n", v) > 0;
    return fclose(f) == 0 && ok;
  }
  // Each step the host refuses skips the test instead of failing it. raised_ is set only after the
  // reservation took hold, and mounted_ only after mount succeeded, so TearDown undoes exactly
  // what happened. mode=0777 lets the child that drops its ids create a file in the mount. Three
  // free pages cover the two-page area plus the child's one-page attempt.
  void SetUp() override {
    original_ = read_nr();
    if (original_ < 0 || !write_nr(original_ + 4))
      GTEST_SKIP() << "cannot reserve hugepages";
    raised_ = original_ + 4;
    char tmpl[] = "/tmp/pkz_hugetlbfs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (mount("none", dir_.c_str(), "hugetlbfs", 0, "mode=0777") != 0)
      GTEST_SKIP() << "cannot mount hugetlbfs: " << strerror(errno);
    mounted_ = true;
    char m[256];
    snprintf(m, sizeof m, "%s", dir_.c_str());
    uint64_t free_pages = 0;
    if (hugepages_get_info(m, sizeof m, &page_size_, &free_pages) != 0 || free_pages < 3)
      GTEST_SKIP() << "too few free hugepages";
  }
  // The mount is removed first, because rmdir fails on a directory that is still a mount point.
  void TearDown() override {
    if (mounted_)
      umount(dir_.c_str());
    if (!dir_.empty())
      rmdir(dir_.c_str());
    // Give the pages back unless someone else changed the reservation since.
    if (raised_ >= 0 && read_nr() == raised_)
      write_nr(original_);
  }
  std::string dir_;
  long original_ = -1, raised_ = -1;
  bool mounted_ = false;
  uint64_t page_size_ = 0;
};

TEST_F(RealHugepages, AreaLifecycle) {
  const std::string name = "pkzsb_" + std::to_string(getpid());
  const std::string path = dir_ + "/" + name;
  // The file name carries the pid so that runs in parallel on one host never share an area file.
  hugepage_area *a = hugepages_alloc(dir_.c_str(), name.c_str(), 2, page_size_);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->page_count, 2u);
  EXPECT_EQ(a->page_size, page_size_);
  // Pages must follow one another in virtual memory from the mapping's start, with nonzero,
  // page-aligned and distinct physical addresses.
  std::set<uint64_t> physical;
  for (uint32_t i = 0; i < 2; i++) {
    EXPECT_EQ(a->pages[i].virtual_addr, (uint64_t)(uintptr_t)a->mapping + i * page_size_);
    EXPECT_NE(a->pages[i].physical, 0u);
    EXPECT_EQ(a->pages[i].physical % page_size_, 0u);
    physical.insert(a->pages[i].physical);
  }
  EXPECT_EQ(physical.size(), 2u);
  // Fill both pages with a pattern that the second mapping checks below.
  memset(a->mapping, 0x5A, 2 * page_size_);

  // Captured packets live here: the file is the owner's alone.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second user of the same file sees the same memory; the file stays
  // until the last user lets go.
  hugepage_area *b = hugepages_alloc(dir_.c_str(), name.c_str(), 2, page_size_);
  ASSERT_NE(b, nullptr);
  // Byte 7 of the second page, read through b, shows that both areas map the same hugepages.
  EXPECT_EQ(((uint8_t *)b->mapping)[page_size_ + 7], 0x5A);
  // Freeing a leaves the file while b still uses it; freeing b as the last user removes it.
  hugepages_free(a);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  hugepages_free(b);
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  // Without CAP_SYS_ADMIN page frame numbers read as 0: creation fails and
  // the file goes away again.
  const std::string nobody = name + "_nobody";
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's stderr goes to the pipe so the parent can check the library's message. setgid
    // must come before setuid, because once the uid is dropped the process may no longer change
    // its gid.
    dup2(err_pipe[1], 2);
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(10);
    prctl(PR_SET_DUMPABLE, 1);  // keep /proc/self readable after setuid
    if (hugepages_alloc(dir_.c_str(), nobody.c_str(), 1, page_size_))
      _exit(11);
    // Exit 0 only when creation failed and left no file behind; the other codes match the parent's
    // failure text.
    _exit(access((dir_ + "/" + nobody).c_str(), F_OK) == 0 ? 12 : 0);
  }
  // The parent closes its write end so read sees end-of-file when the child exits. It drains the
  // pipe before waitpid so a child writing much cannot block on a full pipe.
  close(err_pipe[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(err_pipe[0], buf, sizeof buf)) > 0)
    err.append(buf, (size_t)n);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: area made, 12: file left\n" << err;
  EXPECT_NE(err.find(" *** error resolving hugepages physical address [page="), std::string::npos) << err;
}

}  // namespace
