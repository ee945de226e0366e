// Trace log: line format, levels, reopen after the file is moved, fallback
// when the file cannot be opened, and many threads at once.
#include "pkz.h"

#include <gtest/gtest.h>
#include "temp_files.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads the file line by line with std::getline, which drops each newline, so a file ending in
// "\n" gives no empty last entry; a file that cannot be opened gives an empty vector.
std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Returns the whole file with its newlines kept, so tests can count '\n' bytes that lines_of would
// hide.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "dd/Mon/yyyy hh:mm:ss " at the start of a line.
bool has_time_stamp(const std::string &line) {
  // In the pattern, '0' stands for a digit, 'A' for an upper-case letter, 'a' for a lower-case
  // letter, and any other byte must match exactly; "05/Mar/2031 12:00:00 " matches, "5/Mar/2031
  // ..." does not.
  const char pattern[] = "00/Aaa/0000 00:00:00 ";
  if (line.size() < sizeof pattern - 1)
    return false;
  // sizeof pattern counts the terminating NUL, so stopping at i + 1 checks the 21 visible
  // characters only.
  for (size_t i = 0; i + 1 < sizeof pattern; i++) {
    char p = pattern[i], c = line[i];
    bool ok = p == '0'   ? isdigit((unsigned char)c)
              : p == 'A' ? isupper((unsigned char)c)
              : p == 'a' ? islower((unsigned char)c)
                         : c == p;
    if (!ok)
      return false;
  }
  return true;
}

// Each test gets a fresh temporary directory and a logger set to level 2, not a daemon, without
// syslog, writing to trace.log there; TearDown drops the file and restores level and daemon mode
// so no test inherits another's settings.
class TraceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    path_ = dir_ + "/trace.log";
    trace_log_set_level(2);
    trace_log_set_daemon(0);
    trace_log_set_syslog(0);
    trace_log_set_file(path_.c_str());
  }
  void TearDown() override {
    trace_log_set_file(nullptr);
    trace_log_set_level(2);
    trace_log_set_daemon(0);
  }
  storage_test::TempDir tmp_{"pkz_trace"};
  std::string dir_, path_;
};

// At level 1 the level-2 call is dropped; level 0 is labelled ERROR, 1 WARNING, while -1 and 4 get
// no label, giving 4 lines in all.
TEST_F(TraceLog, LineFormatLevelsAndNewlines) {
  trace_log_set_level(1);
  trace_log(2, "skipped.cpp", 1, "not printed at level 1");
  trace_log(0, "main.cpp", 42, "disk %s is full\n\n\n", "/data");
  trace_log(1, "main.cpp", 43, "slow writer");
  trace_log(-1, "main.cpp", 44, "negative levels print");
  trace_log_set_level(4);
  trace_log(4, "main.cpp", 45, "debug detail");
  close_trace_log();

  std::string text = slurp(path_);
  std::vector<std::string> lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 4u) << text;
  // Four newlines for four lines shows the message's own trailing "\n\n\n" is folded into the
  // single line end rather than producing empty lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);  // one newline per line
  for (const std::string &l : lines)
    EXPECT_TRUE(has_time_stamp(l)) << l;
  EXPECT_NE(lines[0].find(" [main.cpp:42] ERROR: disk /data is full"), std::string::npos) << lines[0];
  // The line ends in the 'l' of "full", so no trailing newline or space survives inside it.
  EXPECT_EQ(lines[0].back(), 'l');
  EXPECT_NE(lines[1].find(" [main.cpp:43] WARNING: slow writer"), std::string::npos);
  EXPECT_NE(lines[2].find(" [main.cpp:44] negative levels print"), std::string::npos);
  EXPECT_NE(lines[3].find(" [main.cpp:45] debug detail"), std::string::npos);
}

// Each control byte is shown escaped: newline as \n, carriage return as \r, 0x1b as \x1b, 0x7f as
// \x7f, while a tab passes through unchanged.
TEST_F(TraceLog, ControlBytesInANameNeverMakeASecondLine) {
  // A store renamed with a newline in its name, or an identity file that
  // names such a path, must not forge a line of the log; the library's own
  // lines on standard error are written the same way.
  const char *name = "/data/st\n01/Jan/2030 00:00:00 [writer.cpp:1] forged\r\x1b[2K\x7f\tx";
  const char *shown = "/data/st\\n01/Jan/2030 00:00:00 [writer.cpp:1] forged\\r\\x1b[2K\\x7f\tx";
  trace_log(1, "a.cpp", 1, "Not announcing %s: gone", name);
  close_trace_log();
  const std::vector<std::string> lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 1u) << slurp(path_);
  EXPECT_NE(lines[0].find(std::string("WARNING: Not announcing ") + shown + ": gone"), std::string::npos) << lines[0];

  // Level 1 lets pkz_log_warning reach standard error; the format's own final "\n" is the only
  // line end expected, after the same escaping.
  pkz_set_log_level(1);
  testing::internal::CaptureStderr();
  pkz_log_warning("%s: unreadable\n", name);
  const std::string err = testing::internal::GetCapturedStderr();
  pkz_set_log_level(0);
  EXPECT_EQ(err, std::string("Warning: ") + shown + ": unreadable\n");
}

// The whole line, time stamp and "[a.cpp:1] " prefix included, is cut to 639 characters from a
// 3000-character message.
TEST_F(TraceLog, LongLinesAreCutAt639Characters) {
  std::string longmsg(3000, 'x');
  trace_log(2, "a.cpp", 1, "%s", longmsg.c_str());
  close_trace_log();
  std::vector<std::string> lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 639u);
}

// After the rename the stream still writes to the moved file unless the logger notices its path is
// gone; "first" must stay alone in trace.log.1 and the two later lines land in a new trace.log.
TEST_F(TraceLog, MovedFileIsStartedAgainUnderItsPath) {
  trace_log(2, "a.cpp", 1, "first");
  ASSERT_EQ(rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  trace_log(2, "a.cpp", 2, "second");
  trace_log(2, "a.cpp", 3, "third");
  close_trace_log();
  std::vector<std::string> old_lines = lines_of(path_ + ".1");
  std::vector<std::string> new_lines = lines_of(path_);
  ASSERT_EQ(old_lines.size(), 1u);
  EXPECT_NE(old_lines[0].find("first"), std::string::npos);
  ASSERT_EQ(new_lines.size(), 2u);
  EXPECT_NE(new_lines[0].find("second"), std::string::npos);
}

// The symbolic link at the log path is refused, the victim keeps its text, and the refusal is
// reported on standard error.
TEST_F(TraceLog, PlantedSymlinkIsNotFollowedAndNewFileIsPrivate) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "untouched\n"; }
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  // Standard output is captured as well because the refused line falls back there when not a
  // daemon.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  trace_log(2, "a.cpp", 1, "must not land in the victim");
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(victim), "untouched\n");
  EXPECT_EQ(err, "Unable to open log " + path_ + ": is a symbolic link\n");

  ASSERT_EQ(unlink(path_.c_str()), 0);
  // With umask 0 the new file's mode is exactly what the logger asks for, so 0640 is checked
  // independently of the test runner's umask.
  mode_t old = umask(0);
  trace_log(2, "a.cpp", 2, "fresh file");
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A second name of someone else's file (a hard link in a directory the
// recorder's user may write) is never appended to, nor is the first name.
TEST_F(TraceLog, FileWithOtherHardLinksIsNotAppendedTo) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "untouched\n"; }
  ASSERT_EQ(link(victim.c_str(), path_.c_str()), 0);
  // The first pass lets trace_log open the file itself; the second calls open_trace_log first, and
  // both paths must refuse a file with a second hard link.
  for (int opened_first = 0; opened_first < 2; opened_first++) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (opened_first)
      open_trace_log(path_.c_str());
    trace_log(2, "a.cpp", 1, "must not land in the victim");
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(victim), "untouched\n");
    // The check only requires the refusal to appear, not that it is the sole text on standard
    // error.
    EXPECT_NE(err.find("Unable to open log " + path_ + ": has other hard links\n"), std::string::npos) << err;
  }
}

// A FIFO no process reads is not waited for, under the lock every thread
// logs through: the line goes where an unopenable file's would, and a
// reader that comes later gets the next line.
TEST_F(TraceLog, FifoWithoutReaderIsNotWaitedFor) {
  // A FIFO with no reader: the line must not block and instead goes to standard output like a line
  // whose file cannot be opened.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  open_trace_log(path_.c_str());
  trace_log(2, "a.cpp", 1, "no reader yet");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[a.cpp:1] no reader yet\n"), std::string::npos) << out;
  EXPECT_NE(err.find("Unable to open log " + path_ + ": no process reads the FIFO\n"), std::string::npos) << err;

  // The test opens its reader with O_NONBLOCK so it does not itself wait for a writer; once a
  // reader exists, the next trace_log reaches the FIFO.
  const int rfd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  trace_log(2, "a.cpp", 2, "to the reader");
  close_trace_log();
  char buf[1024];
  // The reader is still open, so the line written before close_trace_log stays in the pipe and one
  // read returns it.
  const ssize_t n = read(rfd, buf, sizeof buf);
  close(rfd);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("[a.cpp:2] to the reader\n"), std::string::npos);
}

// A path under missing directories fails with ENOENT; outside daemon mode the line still reaches
// standard output, and in daemon mode it is dropped while the failure is still reported on
// standard error.
TEST_F(TraceLog, UnopenableFileFallsBackToStdoutOrNowhere) {
  const std::string bad = dir_ + "/missing/dir/trace.log";
  trace_log_set_file(bad.c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  trace_log(2, "a.cpp", 7, "to stdout");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[a.cpp:7] to stdout\n"), std::string::npos) << out;
  EXPECT_EQ(err, "Unable to open log " + bad + ": No such file or directory\n");

  trace_log_set_daemon(1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  trace_log(2, "a.cpp", 8, "to nowhere");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open log " + bad + ": No such file or directory\n");

  // open_trace_log reports the failure once and leaves the stream closed.
  testing::internal::CaptureStderr();
  open_trace_log(bad.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open log " + bad + ": No such file or directory\n");
}

// A daemon without a trace file logs to syslog only. The child process sees
// a /dev of its own in a private mount namespace, whose "log" socket is ours.
TEST_F(TraceLog, DaemonWithoutFileGoesOnlyToSyslog) {
  const std::string fake_dev = dir_ + "/dev";
  ASSERT_EQ(mkdir(fake_dev.c_str(), 0755), 0);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child takes its own mount namespace; exit code 10 means that step failed and the parent
  // skips, 11 means the /dev/log socket could not be bound.
  if (pid == 0) {
    close(result[0]);
    close(out[0]);
    // Standard output goes into the out pipe so the parent can check that nothing was printed.
    dup2(out[1], 1);
    // Making / private and recursive keeps the bind mount over /dev inside the child's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(fake_dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0)
      _exit(10);
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
    if (sock < 0 || bind(sock, (sockaddr *)&addr, sizeof addr) != 0)
      _exit(11);
    trace_log_set_file(nullptr);
    trace_log_set_daemon(1);
    trace_log_set_syslog(1);
    openlog("pkztest", 0, LOG_DAEMON);
    trace_log(1, "d.cpp", 9, "only in syslog");
    char msg[1024];
    // MSG_DONTWAIT makes the child exit instead of hanging when no datagram arrived; then the
    // result pipe stays empty and the parent's checks fail.
    ssize_t n = recv(sock, msg, sizeof msg, MSG_DONTWAIT);
    if (n > 0)
      write(result[1], msg, (size_t)n);
    _exit(0);
  }
  // The parent closes its copies of the write ends so read_all sees end of file once the child
  // exits.
  close(result[1]);
  close(out[1]);
  auto read_all = [](int fd) {
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      text.append(buf, (size_t)n);
    close(fd);
    return text;
  };
  std::string syslog_msg = read_all(result[0]);
  std::string stdout_text = read_all(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10)
    GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stdout_text, "");
  // "<30>" is daemon.info.
  EXPECT_EQ(syslog_msg.rfind("<30>", 0), 0u) << syslog_msg;
  EXPECT_NE(syslog_msg.find("pkztest: "), std::string::npos) << syslog_msg;
  // The WARNING label stays in the text even though the priority checked above is info.
  EXPECT_NE(syslog_msg.find("[d.cpp:9] WARNING: only in syslog"), std::string::npos) << syslog_msg;
}

// Eight writers log 300 lines each, 2400 lines in all, while a rotator renames trace.log to .r0,
// .r1 and so on every 200 microseconds.
TEST_F(TraceLog, ManyThreadsWhileTheFileIsRotated) {
  constexpr int kThreads = 8, kLines = 300;
  std::atomic<bool> done{false};
  std::thread rotator([&] {
    int n = 0;
    while (!done.load()) {
      // A rename failing because no trace.log exists yet is ignored; the loop simply tries again.
      rename(path_.c_str(), (path_ + ".r" + std::to_string(n++)).c_str());
      usleep(200);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; i++)
        trace_log(2, "worker.cpp", t, "thread %d line %d end", t, i);
    });
  for (auto &w : writers)
    w.join();
  done = true;
  rotator.join();
  close_trace_log();

  // Every line arrives whole, exactly once, across the rotated files.
  std::vector<int> seen(kThreads * kLines, 0);
  int total = 0;
  // Every file in the directory is read, the live trace.log and each rotated one, since the
  // fixture's directory holds nothing else.
  FILE *ls = popen(("ls '" + dir_ + "'").c_str(), "r");
  char name[256];
  while (fgets(name, sizeof name, ls)) {
    std::string file = dir_ + "/" + std::string(name, strcspn(name, "\n"));
    for (const std::string &l : lines_of(file)) {
      size_t at = l.find(" [worker.cpp:");
      ASSERT_NE(at, std::string::npos) << l;
      int src_line = -1, t = -1, i = -1, end = 0;
      // %n does not count toward sscanf's result, so 3 means all three numbers were read; end then
      // marks where "end" stopped.
      ASSERT_EQ(sscanf(l.c_str() + at, " [worker.cpp:%d] thread %d line %d end%n", &src_line, &t, &i, &end), 3) << l;
      // The text after "end" must be the line's end, so two writers' lines merged into one would
      // fail here.
      ASSERT_EQ(at + (size_t)end, l.size()) << l;
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << l;
      // Each writer passes its thread number as the source line, so the two numbers must agree.
      EXPECT_EQ(src_line, t);
      seen[t * kLines + i]++;
      total++;
    }
  }
  pclose(ls);
  EXPECT_EQ(total, kThreads * kLines);
  for (int v : seen)
    ASSERT_EQ(v, 1);
}

}  // namespace
