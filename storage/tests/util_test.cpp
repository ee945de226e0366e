// Small helpers: address text, time conversions, stored-file name order,
// the library's own diagnostics, and the local address look-ups (inside a
// network namespace made by the test).
#include "pkz.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <csignal>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AddressText, Ipv4IsBuiltFromTheEndOfTheBuffer) {
  struct Case {
    uint32_t addr;
    const char *text;
  };
  const Case cases[] = {
      {0x0A000001, "10.0.0.1"},
      {0xFFFFFFFF, "255.255.255.255"},
      {0x00000000, "0.0.0.0"},
      {0xC0A80A64, "192.168.10.100"},
  };
  for (const Case &c : cases) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    char *text = format_ipv4_address(c.addr, buf);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(text + strlen(c.text), buf + 15);  // last digit just before the NUL
  }
  char buf[16];
  EXPECT_EQ(format_ipv4_address(0xFFFFFFFF, buf), buf);  // all 15 characters used
}

TEST(AddressText, MacAndIpv6) {
  const uint8_t mac[6] = {0x00, 0x1b, 0x21, 0xab, 0xcd, 0xef};
  char m[18];
  EXPECT_STREQ(format_mac_address(mac, m), "00:1B:21:AB:CD:EF");
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0x01};
  char t[40];
  EXPECT_STREQ(format_ipv6_address(v6, t), "2001:0db8:0000:0000:0000:0000:0000:ab01");
}

TEST(Time, Conversions) {
  EXPECT_EQ(timeval_to_msec({1700000000, 999999}), 1700000000999ULL);
  EXPECT_EQ(pkz_timeval_to_msec({5, 1500}), 5001ULL);
  EXPECT_EQ(timespec_to_nsec({1700000000, 123456789}), 1700000000123456789ULL);
}

TEST(EpochNames, Order) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  const Case cases[] = {
      {"9.5.pcap", "10.1.pcap", -1},
      {"10.2.pcap", "10.10.pcap", -1},
      {"10.10.pcap", "10.10.pkz", 0},  // equal times compare equal
      {"abc", "10.1.pcap", 1},         // plain byte strings
      {".5.pcap", "10.1.pcap", -1},    // first dot first: byte order
      {"10..pcap", "9.1.pcap", -1},    // empty middle: byte order
      {"1700000000.000001.pcap", "1700000000.000002.pcap", -1},
  };
  for (const Case &c : cases) {
    int r = epoch_name_compare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }

  storage_test::TempDir tmp("pkz_names");
  ASSERT_FALSE(tmp.path.empty());
  const std::string dir = tmp.path;
  for (const char *n : {"10.10.pcap", "9.5.pcap", "10.2.pcap", "abc"})
    close(open((dir + "/" + n).c_str(), O_CREAT | O_WRONLY, 0600));
  struct dirent **list = nullptr;
  int n = scandir(
      dir.c_str(), &list, [](const struct dirent *d) -> int { return d->d_name[0] != '.'; },
      epoch_file_name_compare);
  ASSERT_EQ(n, 4);
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) {
    names.push_back(list[i]->d_name);
    free(list[i]);
  }
  free(list);
  EXPECT_EQ(names, (std::vector<std::string>{"9.5.pcap", "10.2.pcap", "10.10.pcap", "abc"}));
}

TEST(LibraryLog, ThresholdsAndPrefixes) {
  struct Case {
    int level;
    const char *expected;
  };
  const Case cases[] = {
      {0, ""},
      {1, "Error: e 1\nWarning: w\n"},
      {3, "Error: e 1\nWarning: w\nInfo: i\n"},
      {4, "Error: e 1\nWarning: w\nInfo: i\nDebug: d\n"},
  };
  for (const Case &c : cases) {
    pkz_set_log_level(c.level);
    testing::internal::CaptureStderr();
    pkz_log_error("e %d", 1);
    pkz_log_warning("w\n");
    pkz_log_info("i");
    pkz_log_debug("d");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << "level " << c.level;
  }
  pkz_set_log_level(0x104);  // the low 8 bits are kept
  EXPECT_EQ(pkz_get_log_level(), 4);
  pkz_set_log_level(0);
  pkz_extract_set_scan_only(1);
  pkz_extract_set_list_only(0x100);
  EXPECT_EQ(pkz_extract_get_scan_only(), 1);
  EXPECT_EQ(pkz_extract_get_list_only(), 0);
  pkz_extract_set_scan_only(0);
}

TEST(LocalAddress, InterfaceAddressOnLoopback) {
  struct Case {
    const char *device;
    const char *expected;
  };
  const Case cases[] = {
      {"lo", "127.0.0.1"},
      {"pcap:lo", "127.0.0.1"},  // the text after the first ':' names the interface
      {"no-such-if0", nullptr},
  };
  for (const Case &c : cases) {
    char *ip = get_interface_ipv4(c.device);
    if (c.expected) {
      ASSERT_NE(ip, nullptr) << c.device;
      EXPECT_STREQ(ip, c.expected);
    } else {
      EXPECT_EQ(ip, nullptr) << c.device;
    }
    free(ip);
  }
}

// A network namespace with a veth pair of its own; lookups run in a thread that
// joins it, so nothing ever leaves the namespace.
class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "pkzsb" + std::to_string(getpid());
    if (system(("ip netns add " + name_ + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "cannot create a network namespace";
    created_ = true;
    const std::string in = "ip -n " + name_ + " ";
    ASSERT_EQ(system((in + "link set lo up && " + in + "link add d0 type veth peer name d1 && " + in +
                      "addr add 10.77.0.1/24 dev d0 && " + in + "link set d0 up")
                         .c_str()),
              0);
  }
  void TearDown() override {
    if (created_)
      system(("ip netns del " + name_).c_str());
  }
  void ip(const std::string &args) { ASSERT_EQ(system(("ip -n " + name_ + " " + args).c_str()), 0); }

  // Runs fn in a thread inside the namespace; its result as text.
  std::string inside(char *(*fn)(void)) {
    std::string result = "<setns failed>";
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
        return;
      close(fd);
      char *r = fn();
      result = r ? r : "<null>";
      free(r);
    });
    t.join();
    return result;
  }
  std::string name_;
  bool created_ = false;
};

TEST_F(Netns, ManagementAddressFollowsTheRouteOut) {
  // No default route: the connect fails and loopback stands in.
  EXPECT_EQ(inside(get_management_ip), "127.0.0.1");
  ip("route add default via 10.77.0.2");
  EXPECT_EQ(inside(get_management_ip), "10.77.0.1");

  const char *saved = pkz_management_probe_address;
  pkz_management_probe_address = "10.77.0.9";  // on-link target
  EXPECT_EQ(inside(get_management_ip), "10.77.0.1");
  pkz_management_probe_address = "not an address";
  EXPECT_EQ(inside(get_management_ip), "127.0.0.1");
  pkz_management_probe_address = saved;

  EXPECT_EQ(inside([]() -> char * { return get_interface_ipv4("d0"); }), "10.77.0.1");
  EXPECT_EQ(inside([]() -> char * { return get_interface_ipv4("lo"); }), "127.0.0.1");
}

}  // namespace

namespace {

// Every file opened by name to write follows one rule: no link followed, no
// hard-linked file truncated, nothing but a file, character device or FIFO.
TEST(OutputByName, RefusesWhatIsNotTheRunsToWriteAndNamesWhy) {
  storage_test::TempDir dir("outputs");
  const std::string target = dir / "target", linked = dir / "linked", sub = dir / "sub", sock = dir / "sock";
  {
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("evidence", f);
    fclose(f);
  }
  ASSERT_EQ(symlink(target.c_str(), (dir / "symlink").c_str()), 0);
  ASSERT_EQ(link(target.c_str(), linked.c_str()), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(mknod(sock.c_str(), S_IFSOCK | 0644, 0), 0);
  // Opened without waiting for a reader: none comes, and the caller says so.
  const std::string fifo = dir / "unread";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string path;
    int flags, err;
    const char *why;
  };
  const Case cases[] = {
      {dir / "symlink", O_WRONLY | O_CREAT | O_TRUNC, ELOOP, "is a symbolic link"},
      {linked, O_WRONLY | O_APPEND, EMLINK, "has other hard links"},
      {linked, O_WRONLY | O_CREAT | O_TRUNC, EMLINK, "has other hard links"},
      {sub, O_WRONLY | O_CREAT, EISDIR, "is a directory"},
      {sock, O_WRONLY | O_CREAT | O_APPEND, ENODEV, "is a socket"},
      {fifo, O_WRONLY | O_CREAT | O_NONBLOCK, ENXIO, "no process reads the FIFO"},
  };
  for (const Case &c : cases) {
    int created = -1;
    errno = 0;
    EXPECT_EQ(pkz_open_output(c.path.c_str(), c.flags, 0644, &created), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    EXPECT_EQ(created, 0) << c.path;
    EXPECT_STREQ(pkz_output_refusal(c.path.c_str(), c.err), c.why) << c.path;
  }
  // Nothing reached the file behind the link or the other hard link.
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);

  // A rename may replace a regular file (also one with other names) but not
  // a directory, socket or link; devices and FIFOs are written into.
  EXPECT_EQ(pkz_output_kind((dir / "new").c_str()), PKZ_OUTPUT_REPLACE);
  EXPECT_EQ(pkz_output_kind(linked.c_str()), PKZ_OUTPUT_REPLACE);
  EXPECT_EQ(pkz_output_kind("/dev/null"), PKZ_OUTPUT_DIRECT);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(pkz_output_kind((dir / "fifo").c_str()), PKZ_OUTPUT_DIRECT);
  for (const std::string &p : {sub, sock, dir / "symlink"}) {
    errno = 0;
    EXPECT_EQ(pkz_output_kind(p.c_str()), -1) << p;
    EXPECT_NE(errno, 0) << p;
  }
}

TEST(OutputByName, SaysWhetherTheRunMadeTheFile) {
  storage_test::TempDir dir("outputs");
  const std::string path = dir / "out";
  int created = -1;
  int fd = pkz_open_output(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, &created);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(created, 1);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  fd = pkz_open_output(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, &created);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(created, 0);
  ASSERT_EQ(write(fd, "d", 1), 1);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  fd = pkz_open_output(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, &created);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(created, 0);
  close(fd);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // A character device is written into, never made or truncated.
  fd = pkz_open_output("/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644, &created);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(created, 0);
  close(fd);
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// pkz_sticky_protected as the given user: root in this process, another in
// a child that becomes that user.
int sticky_protected_as(uid_t caller, const std::string &path, long also_uid) {
  if (caller == 0) return pkz_sticky_protected(path.c_str(), also_uid);
  const pid_t pid = fork();
  if (pid == 0) _exit(setresuid(caller, caller, caller) == 0 ? pkz_sticky_protected(path.c_str(), also_uid) : 2);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whose file in a sticky directory a process may write into or replace: its
// own, its future user's, the directory owner's (a regular file only when
// root, who alone may rename over it), and nobody else's, root included,
// whatever the kind of file.
TEST(OutputByName, AnotherUsersFileInAStickyDirectoryIsNotTheRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of several users";
  storage_test::TempDir dir("sticky");
  ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
  struct Row {
    const char *what;
    mode_t kind;
    uid_t dir_owner;
    mode_t dir_mode;
    uid_t file_owner;
    uid_t caller;
    long also_uid;
    int want;
  } rows[] = {
      {"root, another user's file", S_IFREG, 0, 01777, 4242, 0, -1, 1},
      {"root, its own file", S_IFREG, 0, 01777, 0, 0, -1, 0},
      {"root, the directory owner's file", S_IFREG, 4242, 01777, 4242, 0, -1, 0},
      {"root, the file of the user it will run as", S_IFREG, 0, 01777, 4242, 0, 4242, 0},
      {"root, another user's file, not sticky", S_IFREG, 0, 0777, 4242, 0, -1, 0},
      {"root, another user's file, group-writable sticky", S_IFREG, 0, 01770, 4242, 0, -1, 1},
      {"a user, its own file", S_IFREG, 0, 01777, 4242, 4242, -1, 0},
      {"a user, root's file in root's directory", S_IFREG, 0, 01777, 0, 4242, -1, 1},
      {"a user, a third user's file in its own directory", S_IFREG, 4242, 01777, 4243, 4242, -1, 1},
      {"root, another user's FIFO", S_IFIFO, 0, 01777, 4242, 0, -1, 1},
      {"root, its own FIFO", S_IFIFO, 4243, 01777, 0, 0, -1, 0},
      {"root, the FIFO of the user it will run as", S_IFIFO, 0, 01777, 4242, 0, 4242, 0},
      {"root, another user's FIFO, not sticky", S_IFIFO, 0, 0777, 4242, 0, -1, 0},
      {"a user, another user's FIFO", S_IFIFO, 4243, 01777, 4242, 65534, -1, 1},
      {"a user, the directory owner's FIFO, written into", S_IFIFO, 0, 01777, 0, 4242, -1, 0},
      {"root, another user's socket", S_IFSOCK, 0, 01777, 4242, 0, -1, 1},
      {"root, another user's device", S_IFCHR, 0, 01777, 4242, 0, -1, 1},
  };
  int n = 0;
  for (const Row &r : rows) {
    const std::string sub = dir / std::to_string(n++), file = sub + "/f";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(chown(sub.c_str(), r.dir_owner, 0), 0);
    ASSERT_EQ(chmod(sub.c_str(), r.dir_mode), 0);
    // A socket node needs no listener to be judged; a device node may be
    // refused to this process, and is then left out.
    if (mknod(file.c_str(), r.kind | 0644, r.kind == S_IFCHR ? makedev(1, 3) : 0) != 0) {
      ASSERT_EQ(r.kind, S_IFCHR) << r.what;
      continue;
    }
    ASSERT_EQ(chown(file.c_str(), r.file_owner, 0), 0);
    EXPECT_EQ(sticky_protected_as(r.caller, file, r.also_uid), r.want) << r.what;
  }
  EXPECT_EQ(pkz_sticky_protected((dir / "none").c_str(), -1), 0) << "a new name";
}

// The rule holds on the descriptor the open reached, before a FIFO's reader
// is waited for: another user's FIFO is refused at once with a reader and
// without one, and the user named by pkz_set_run_uid owns its FIFO.
TEST(OutputByName, AnotherUsersFifoIsRefusedBeforeItsReaderIsWaitedFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's FIFO";
  storage_test::TempDir dir("sticky_fifo");
  ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(chown(fifo.c_str(), 4242, 4242), 0);
  // A hung open fails the test instead of holding it.
  alarm(20);
  for (bool reader : {false, true}) {
    const int rfd = reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    for (int flags : {O_WRONLY, O_WRONLY | O_APPEND | O_CREAT, O_WRONLY | O_NONBLOCK}) {
      errno = 0;
      EXPECT_EQ(pkz_open_output(fifo.c_str(), flags, 0644, nullptr), -1) << "reader " << reader << " flags " << flags;
      EXPECT_EQ(errno, EPERM);
    }
    EXPECT_STREQ(pkz_output_refusal(fifo.c_str(), EPERM),
                 "Operation not permitted: it belongs to another user in a sticky directory");
    if (rfd >= 0) {
      char byte;
      EXPECT_EQ(read(rfd, &byte, 1), 0) << "nothing reached the reader";
      close(rfd);
    }
  }
  // The user the process will become: written into, waiting as asked.
  pkz_set_run_uid(4242);
  const int rfd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int fd = pkz_open_output(fifo.c_str(), O_WRONLY, 0, nullptr);
  pkz_set_run_uid(-1);
  alarm(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking, as the caller asked";
  EXPECT_EQ(write(fd, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(rfd, &byte, 1), 1);
  close(fd);
  close(rfd);
}

// A symbolic link in a sticky, world-writable directory leads an output on
// only when it is this user's, the run user's or the directory owner's, as
// the kernel's protected_symlinks would judge it (on or off here), wherever
// the link lies in the path; a refused path makes nothing and names why.
TEST(OutputByName, AnotherUsersLinkInAStickyDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of several users";
  storage_test::TempDir dir("sticky_link");
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  // Where every link leads: a directory of 4242 with a subdirectory.
  const std::string theirs = dir / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((theirs + "/sub").c_str(), 0777), 0);
  ASSERT_EQ(chown(theirs.c_str(), 4242, 4242), 0);
  struct Row {
    const char *what;
    mode_t dir_mode;
    uid_t dir_owner, link_owner;
    long run_uid;
    const char *target, *below;  // the link's text; the path after the link
    bool followed;
  } rows[] = {
      {"another user's link", 01777, 4343, 4242, -1, "../theirs", "out", false},
      {"another user's link, absolute, deeper in the path", 01777, 4343, 4242, -1, "", "sub/out", false},
      {"root's own link", 01777, 4343, 0, -1, "../theirs", "out", true},
      {"the directory owner's link", 01777, 4343, 4343, -1, "../theirs", "out", true},
      {"the link of the user the run becomes", 01777, 4343, 4242, 4242, "../theirs", "sub/out", true},
      {"sticky, not world-writable", 01770, 4343, 4242, -1, "../theirs", "out", true},
      {"world-writable, not sticky", 0777, 4343, 4242, -1, "../theirs", "out", true},
  };
  int n = 0;
  for (const Row &r : rows) {
    const std::string sticky = dir / ("s" + std::to_string(n++)), link = sticky + "/results";
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chown(sticky.c_str(), r.dir_owner, 0), 0);
    ASSERT_EQ(chmod(sticky.c_str(), r.dir_mode), 0);
    ASSERT_EQ(symlink(r.target[0] ? r.target : theirs.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), r.link_owner, r.link_owner), 0);
    const std::string out = link + "/" + r.below, reached = theirs + "/" + r.below;
    pkz_set_run_uid(r.run_uid);
    errno = 0;
    const int fd = pkz_open_output(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640, nullptr);
    const int err = errno;
    EXPECT_EQ(pkz_output_kind(out.c_str()), r.followed ? PKZ_OUTPUT_REPLACE : -1) << r.what;
    EXPECT_EQ(pkz_sticky_protected(out.c_str(), r.run_uid), r.followed ? 0 : 2) << r.what;
    if (r.followed) {
      EXPECT_GE(fd, 0) << r.what << ": " << strerror(err);
      EXPECT_EQ(access(reached.c_str(), F_OK), 0) << r.what << ": made where the link leads";
    } else {
      EXPECT_EQ(fd, -1) << r.what;
      EXPECT_EQ(err, EPERM) << r.what;
      EXPECT_STREQ(pkz_output_refusal(out.c_str(), err),
                   "Operation not permitted: it is reached through another user's symbolic link in a sticky "
                   "directory")
          << r.what;
    }
    pkz_set_run_uid(-1);
    if (fd >= 0) close(fd);
    unlink(reached.c_str());
  }
  // A link of root's own in a plain directory may lead into the sticky one;
  // the link of 4242 met there is judged all the same.
  const std::string way = dir / "way";
  ASSERT_EQ(symlink((dir / "s0").c_str(), way.c_str()), 0);
  errno = 0;
  EXPECT_EQ(pkz_open_output((way + "/results/out").c_str(), O_WRONLY | O_CREAT, 0640, nullptr), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(access((theirs + "/out").c_str(), F_OK), -1) << "nothing made behind the refused link";
}

// An input is followed through a link in a sticky, world-writable directory
// as the kernel would follow it for the file-system user in effect (a set-id
// start opens as its caller): that user's link is followed, root's is not.
TEST(InputByName, ALinkIsJudgedForTheFileSystemUserInEffect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of several users and to set the file-system user";
  storage_test::TempDir dir("input_fsuid");
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  const std::string data = dir / "data", sticky = dir / "sticky";
  storage_test::write_file(data, 3);
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(chown(sticky.c_str(), 4343, 4343), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  for (uid_t owner : {0u, 4242u}) {
    const std::string link = sticky + "/of" + std::to_string(owner);
    ASSERT_EQ(symlink(data.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
  }
  struct Row {
    uid_t fsuid, link_owner;
    bool followed;
  } rows[] = {{0, 0, true}, {0, 4242, false}, {4242, 4242, true}, {4242, 0, false}};
  for (const Row &r : rows) {
    const std::string what = "fsuid " + std::to_string(r.fsuid) + ", link of " + std::to_string(r.link_owner);
    const std::string link = sticky + "/of" + std::to_string(r.link_owner);
    setfsuid(r.fsuid);
    int refused = -1;
    errno = 0;
    const int fd = pkz_open_input(link.c_str(), O_RDONLY, &refused);
    const int err = errno;
    setfsuid(0);
    if (r.followed) {
      EXPECT_GE(fd, 0) << what << ": " << strerror(err);
      EXPECT_EQ(refused, 0) << what;
    } else {
      EXPECT_EQ(fd, -1) << what;
      EXPECT_EQ(err, EPERM) << what;
      EXPECT_EQ(refused, 1) << what;
    }
    if (fd >= 0) close(fd);
  }
}

}  // namespace

namespace {

std::string read_text(const std::string &path) {
  std::string text;
  if (FILE *f = fopen(path.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  return text;
}

void write_text(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fputs(text.c_str(), f);
  fclose(f);
}

// A PID file is made new or replaces a stale one of ours; whatever else is
// at the path is kept and refused with the reason.
TEST(PidFile, WrittenNewOrOverAStaleOneElseRefusedWithWhy) {
  storage_test::TempDir dir("pidfile");
  const std::string ours = std::to_string(getpid()) + "\n";
  long pid_max = 4194304;
  if (FILE *f = fopen("/proc/sys/kernel/pid_max", "r")) {
    if (fscanf(f, "%ld", &pid_max) != 1) pid_max = 4194304;
    fclose(f);
  }
  const std::string gone = std::to_string(pid_max) + "\n";  // never a process id
  struct Case {
    const char *name;
    std::string before;  // "" none; "@link", "@hard", "@dir", "@fifo"; else the text
    int rc, err;
    std::string why;
  };
  const Case cases[] = {
      {"new", "", 0, 0, ""},
      {"stale", gone, 0, 0, ""},
      {"empty", "\x01", -1, EINVAL, "it is empty, not a PID file (a number and a newline)"},  // "\x01": an empty file
      {"running", "1\n", -1, EEXIST, "it holds the PID of the running process 1"},
      {"notes", "keep\n", -1, EINVAL, "it is not a PID file (a number and a newline)"},
      {"number without newline", "12", -1, EINVAL, "it is not a PID file (a number and a newline)"},
      {"zero", "0\n", -1, EINVAL, "it is not a PID file (a number and a newline)"},
      {"link", "@link", -1, ELOOP, "it is a symbolic link"},
      {"hard", "@hard", -1, EMLINK, "it has other hard links"},
      {"dir", "@dir", -1, EISDIR, "it is a directory"},
      {"fifo", "@fifo", -1, EINVAL, "it is not a regular file"},
  };
  const std::string target = dir / "target";
  write_text(target, gone);
  for (const Case &c : cases) {
    const std::string path = dir / c.name;
    if (c.before == "@link") ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    else if (c.before == "@hard") ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
    else if (c.before == "@dir") ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    else if (c.before == "@fifo") ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    else if (c.before == "\x01") write_text(path, "");
    else if (!c.before.empty()) write_text(path, c.before);
    char why[128] = "unset";
    errno = 0;
    EXPECT_EQ(pkz_pid_file_write(path.c_str(), -1, -1, why, sizeof why), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_STREQ(why, "") << c.name;
      EXPECT_EQ(read_text(path), ours) << c.name;
      EXPECT_EQ(pkz_pid_file_remove(path.c_str()), 0) << c.name;
      EXPECT_NE(access(path.c_str(), F_OK), 0) << c.name;
    } else {
      EXPECT_EQ(errno, c.err) << c.name;
      EXPECT_EQ(std::string(why), c.why) << c.name;
      if (c.before[0] != '@') {
        EXPECT_EQ(read_text(path), c.before == "\x01" ? "" : c.before) << c.name;
      }
      EXPECT_EQ(pkz_pid_file_remove(path.c_str()), 1) << c.name;  // not ours: kept
      struct stat st;
      EXPECT_EQ(lstat(path.c_str(), &st), 0) << c.name;
    }
  }
  EXPECT_EQ(read_text(target), gone);  // nothing reached it through a link or a second name

  // At exit only a file that still holds our id goes.
  const std::string path = dir / "taken";
  ASSERT_EQ(pkz_pid_file_write(path.c_str(), -1, -1, nullptr, 0), 0);
  write_text(path, "1\n");
  EXPECT_EQ(pkz_pid_file_remove(path.c_str()), 1);
  EXPECT_EQ(read_text(path), "1\n");

  // A stale file of another user is not ours to replace; one of the user
  // the process hands the file to is.
  if (geteuid() == 0) {
    const std::string other = dir / "other";
    write_text(other, gone);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    char why[128];
    errno = 0;
    EXPECT_EQ(pkz_pid_file_write(other.c_str(), -1, -1, why, sizeof why), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_STREQ(why, "it belongs to another user");
    EXPECT_EQ(read_text(other), gone);
    ASSERT_EQ(pkz_pid_file_write(other.c_str(), 65534, 65534, why, sizeof why), 0);
    struct stat st;
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(read_text(other), ours);
  }

  // A writer killed in its write (the file size limit ends it there) leaves
  // no empty file behind that would refuse every later start.
  const std::string killed = dir / "killed";
  const pid_t child = fork();
  if (child == 0) {
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    pkz_pid_file_write(killed.c_str(), -1, -1, nullptr, 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the child was not killed in its write";
  char why[128] = "";
  EXPECT_EQ(pkz_pid_file_write(killed.c_str(), -1, -1, why, sizeof why), 0) << why;
  EXPECT_EQ(read_text(killed), ours);
  EXPECT_EQ(pkz_pid_file_remove(killed.c_str()), 0);
}

}  // namespace
