// Tools' shared functions: processor names, core binding, privilege drop,
// outputs written under a temporary name.
#include "toolcommon.h"

#include "pkz_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

TEST(CpuModelName, SignatureTable) {
  const struct {
    uint32_t eax;
    const char *name;
  } cases[] = {
      {0x306C3, "Haswell"}, {0x206A7, "SandyBridge"}, {0x10676, "Penryn"}, {0x906EA, "Kabylake"},
      {0x00634, "Prescott"}, {0x806EA, "CPU 806E"}, {0x0, "CPU 00"},
  };
  for (const auto &c : cases) EXPECT_STREQ(cpu_model_name_for_signature(c.eax), c.name) << std::hex << c.eax;
  EXPECT_NE(get_cpu_model_name(), nullptr);
}

TEST(DeltaMsec, BorrowsASecondWhenMicrosecondsGoBack) {
  const struct {
    timeval a, b;
    double ms;
  } cases[] = {
      {{10, 500000}, {10, 0}, 500.0},
      {{11, 100}, {10, 999900}, 0.2},
      {{12, 0}, {10, 1000}, 1999.0},
      {{10, 0}, {11, 500000}, -1500.0},
  };
  for (const auto &c : cases) EXPECT_DOUBLE_EQ(delta_msec(&c.a, &c.b), c.ms) << c.a.tv_sec << "." << c.a.tv_usec;
}

TEST(BindToCore, EmptySetIsRefusedWithMessage) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(bind_to_core(2048), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error while binding to core 2048: errno=22\n");
  cpu_set_t before;
  ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof before, &before));
  int first = 0;
  while (!CPU_ISSET(first, &before)) first++;
  EXPECT_EQ(bind_to_core(unsigned(first)), 0);
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

// Runs fn in a child (a privilege drop cannot be undone) and returns its
// exit status.
template <class F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST(DropRootPrivileges, BecomesTheUserOrFails) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  // A named user that does not exist is an error, and the process stays root
  // only to report it.
  EXPECT_EQ(0, in_child([] { return drop_root_privileges("no-such-user-pkz") == -1 && getuid() == 0 ? 0 : 1; }));
  // nobody: user, group and supplementary groups change; root is out of reach.
  EXPECT_EQ(0, in_child([] {
              if (drop_root_privileges("nobody") != 65534) return 1;
              gid_t groups[64];
              int n = getgroups(64, groups);
              for (int i = 0; i < n; i++)
                if (groups[i] == 0) return 2;
              if (getgid() != 65534 || getegid() != 65534) return 3;
              if (setuid(0) == 0 || seteuid(0) == 0) return 4;
              return 0;
            }));
  // Without a name and without the product user: nobody.
  if (!getpwnam("stovik")) {
    EXPECT_EQ(0, in_child([] { return drop_root_privileges(nullptr) == 65534 ? 0 : 1; }));
  }
  // Already unprivileged: nothing happens, the user id comes back.
  EXPECT_EQ(0, in_child([] {
              if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
              return drop_root_privileges("root") == 65534 ? 0 : 2;
            }));
}

// Outputs written under a temporary name: what the path already is decides
// between replacing it, writing into it and refusing it.
class ToolTemp : public testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/toolcommon_test.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  std::string read(const std::string &p) const {
    std::string s;
    if (FILE *f = std::fopen(p.c_str(), "rb")) {
      for (int c; (c = std::fgetc(f)) != EOF;) s += char(c);
      std::fclose(f);
    }
    return s;
  }
  void write_file(const std::string &p, const char *text) const {
    FILE *f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  // Names in the directory that hold ".tmp.".
  std::vector<std::string> temps() const {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d))
        if (std::strstr(e->d_name, ".tmp.")) out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  std::string dir_;
};

TEST_F(ToolTemp, NewNameOrRegularFileIsReplacedWhenComplete) {
  // The mode asked for, whatever the umask.
  const mode_t mask = umask(022);
  for (const bool existing : {false, true}) {
    umask(existing ? 0 : 077);
    const std::string out = path("out");
    if (existing) write_file(out, "earlier");
    char temp[PATH_MAX];
    const int fd = tool_temp_create(out.c_str(), 0640, temp, sizeof temp);
    ASSERT_GE(fd, 0) << existing;
    EXPECT_EQ(std::string(temp).rfind(out + ".tmp.", 0), 0u) << temp;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(write(fd, "new", 3), 3);
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(read(out), existing ? "earlier" : "");
    ASSERT_EQ(tool_temp_commit(temp, out.c_str()), 0);
    EXPECT_EQ(read(out), "new");
    EXPECT_TRUE(temps().empty());
  }
  umask(mask);
}

TEST_F(ToolTemp, FifoIsWrittenIntoAndKept) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  char temp[PATH_MAX] = "x";
  const int fd = tool_temp_create(fifo.c_str(), 0640, temp, sizeof temp);
  ASSERT_GE(fd, 0);
  EXPECT_STREQ(temp, "");
  ASSERT_EQ(write(fd, "abc", 3), 3);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(tool_temp_commit(temp, fifo.c_str()), 0);
  char got[8] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 3);
  EXPECT_STREQ(got, "abc");
  close(reader);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(temps().empty());
}

TEST_F(ToolTemp, WhatARenameMustNotReplaceIsRefused) {
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  write_file(path("victim"), "victim");
  ASSERT_EQ(symlink(path("victim").c_str(), path("link").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path("sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  close(sock);
  const struct {
    const char *name;
    int err;
    const char *why;
  } cases[] = {{"dir", EISDIR, "is a directory"}, {"link", ELOOP, "is a symbolic link"},
               {"sock", ENODEV, "is a socket"}};
  for (const auto &c : cases) {
    char temp[PATH_MAX];
    errno = 0;
    EXPECT_EQ(tool_temp_create(path(c.name).c_str(), 0640, temp, sizeof temp), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    EXPECT_STREQ(pkz_output_refusal(path(c.name).c_str(), errno), c.why);
    EXPECT_STREQ(temp, "") << c.name;
  }
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(read(path("victim")), "victim");
}

// A link planted at the temporary name, or a path that became a FIFO, while
// the run wrote: never renamed into place, never renamed over.
TEST_F(ToolTemp, CommitRenamesOnlyItsOwnFileOverAReplaceablePath) {
  write_file(path("victim"), "victim");
  {
    char temp[PATH_MAX];
    const std::string out = path("out");
    const int fd = tool_temp_create(out.c_str(), 0640, temp, sizeof temp);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(unlink(temp), 0);
    ASSERT_EQ(symlink(path("victim").c_str(), temp), 0);
    EXPECT_EQ(tool_temp_commit(temp, out.c_str()), -1);
    struct stat st;
    EXPECT_NE(lstat(out.c_str(), &st), 0) << "the planted link became the output";
    EXPECT_EQ(read(path("victim")), "victim");
  }
  {
    char temp[PATH_MAX];
    const std::string out = path("late");
    const int fd = tool_temp_create(out.c_str(), 0640, temp, sizeof temp);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    EXPECT_EQ(tool_temp_commit(temp, out.c_str()), -1);
    struct stat st;
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  EXPECT_TRUE(temps().empty());
}

// Another user's file in a sticky directory is not replaced: refused before
// anything is written, with the cause, for root as for anyone; the owner's
// own file is not held back.
TEST_F(ToolTemp, AnotherUsersFileInAStickyDirectoryIsRefusedWithItsCause) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  write_file(path("roots"), "root's");
  write_file(path("own"), "own");
  ASSERT_EQ(chown(path("own").c_str(), 65534, 65534), 0);
  EXPECT_EQ(tool_sticky_protected(path("roots").c_str()), 0) << "root's own file";
  EXPECT_EQ(tool_sticky_protected(path("own").c_str()), 1) << "root may not replace nobody's file";
  {
    char temp[PATH_MAX] = "x";
    errno = 0;
    EXPECT_EQ(tool_temp_create(path("own").c_str(), 0640, temp, sizeof temp), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_STREQ(temp, "");
  }
  const std::string dir = dir_;
  EXPECT_EQ(0, in_child([dir] {
              if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
              const std::string roots = dir + "/roots", own = dir + "/own";
              char temp[PATH_MAX] = "x";
              errno = 0;
              if (tool_temp_create(roots.c_str(), 0640, temp, sizeof temp) != -1 || errno != EPERM || temp[0]) return 2;
              if (std::strcmp(tool_output_refusal(roots.c_str(), EPERM),
                              "Operation not permitted: it belongs to another user in a sticky directory") != 0)
                return 3;
              if (std::strcmp(tool_output_refusal(own.c_str(), EPERM), "Operation not permitted") != 0) return 4;
              const int fd = tool_temp_create(own.c_str(), 0640, temp, sizeof temp);
              if (fd < 0) return 5;
              close(fd);
              return tool_temp_commit(temp, own.c_str()) == 0 ? 0 : 6;
            }));
  EXPECT_EQ(read(path("roots")), "root's");
  EXPECT_EQ(read(path("own")), "");
  EXPECT_TRUE(temps().empty());
}

// The files a run reads are known by more than their inode number: an
// output at a new file that got the number of a removed input is no input.
TEST_F(ToolTemp, AFileSetKnowsAFileByMoreThanItsInodeNumber) {
  write_file(path("in"), "input");
  ASSERT_EQ(symlink(path("in").c_str(), path("alias").c_str()), 0);
  tool_file_set set{};
  ASSERT_EQ(tool_file_set_add(&set, path("alias").c_str()), 1);
  EXPECT_EQ(tool_file_set_has(&set, path("in").c_str(), -1), 1);
  struct statx born;
  ASSERT_EQ(statx(AT_FDCWD, path("in").c_str(), 0, STATX_INO | STATX_BTIME, &born), 0);
  // New files are stamped by a clock that moves a tick at a time: the new
  // one is made once it has passed the input's birth, and the files made
  // fill the free numbers below the input's until one gets it.
  for (timespec now{}; (born.stx_mask & STATX_BTIME) && clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                       (now.tv_sec < born.stx_btime.tv_sec ||
                        (now.tv_sec == born.stx_btime.tv_sec && now.tv_nsec <= long(born.stx_btime.tv_nsec)));) {
    const timespec tick{0, 1000000};
    nanosleep(&tick, nullptr);
  }
  ASSERT_EQ(unlink(path("in").c_str()), 0);
  std::string reused;
  for (int i = 0; i < 1000 && reused.empty(); i++) {
    const std::string made = path(("made" + std::to_string(i)).c_str());
    write_file(made, "output");
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    if (st.st_ino == born.stx_ino) reused = made;
  }
  if (!reused.empty()) {
    EXPECT_EQ(tool_file_set_has(&set, reused.c_str(), -1), 0) << "a new file at the old number";
  }
  tool_file_set_free(&set);
  if (reused.empty()) GTEST_SKIP() << "the file system gave no new file the input's inode number";
}

}  // namespace
