// The QMP exchange of the VM host support over a socket pair standing in
// for QEMU: objects end where their braces balance (not inside strings),
// events are skipped, answers longer than the buffer are read to their end
// and dropped, and a silent or closed peer is a failure, never a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "vm_host.h"

namespace {

// Connected stream socket pair: `host` goes to the code under test and `qemu` plays QEMU. The
// destructor closes `qemu` only when it is not -1, because a test may close that end itself and
// set it to -1.
struct Pair {
  int host = -1, qemu = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    host = sv[0];
    qemu = sv[1];
  }
  ~Pair() {
    close(host);
    if (qemu >= 0) close(qemu);
  }
  // The whole string must go out in one write, or the assertion fails.
  void say(const std::string &s) { ASSERT_EQ(write(qemu, s.data(), s.size()), (ssize_t)s.size()); }
  std::string heard() {
    char b[4096];
    // Non-blocking, so it returns at once with whatever the host end has sent so far (up to 4096
    // bytes), or an empty string if nothing is waiting.
    ssize_t n = recv(qemu, b, sizeof b, MSG_DONTWAIT);
    return n > 0 ? std::string(b, (size_t)n) : std::string();
  }
};

TEST(DxVmQmp, ReadsOneObjectWhateverItsStringsHold) {
  struct Case {
    const char *name, *stream, *first;
    int rc;
  } cases[] = {
      {"plain", "{\"return\": {}}\r\n{\"x\": 1}", "{\"return\": {}}", 0},
      {"line end before it", "\r\n{\"return\": {}}", "{\"return\": {}}", 0},
      {"braces in a string", "{\"error\": {\"desc\": \"a } b { \\\" }\"}}{\"x\": 1}",
       "{\"error\": {\"desc\": \"a } b { \\\" }\"}}", 0},
      {"escaped backslash ends the string", "{\"d\": \"\\\\\"}{\"x\": 1}", "{\"d\": \"\\\\\"}", 0},
      {"cut off", "{\"return\": {", nullptr, -1},
  };
  for (const Case &c : cases) {
    Pair p;
    p.say(c.stream);
    // Ending the write side makes the reader see end of stream after the given bytes. The "cut
    // off" case then fails on the closed stream and does not wait out the 2000 ms.
    shutdown(p.qemu, SHUT_WR);
    char buf[ORBIX_DX_QMP_BUFFER];
    EXPECT_EQ(orbix_dx_qmp_read_answer(p.host, buf, 2000), c.rc) << c.name;
    if (c.first) {
      EXPECT_STREQ(buf, c.first) << c.name;
    }
    // Only streams with a trailing `{"x": 1}` get a second read. It passes only if the first read
    // stopped exactly at its object's closing brace and consumed nothing beyond it.
    if (c.rc == 0 && strstr(c.stream, "{\"x\": 1}")) {
      EXPECT_EQ(orbix_dx_qmp_read_answer(p.host, buf, 2000), 0) << c.name;
      EXPECT_STREQ(buf, "{\"x\": 1}") << c.name << ": the next object is intact";
    }
  }
}

TEST(DxVmQmp, LongAnswerIsDroppedAndTheStreamStaysInStep) {
  Pair p;
  std::string big = "{\"error\": {\"desc\": \"" + std::string(5000, '}') + "\"}}";
  p.say(big + "{\"return\": {}}");
  char buf[ORBIX_DX_QMP_BUFFER];
  // 1 means the answer was read to its end but kept only up to the buffer, which is filled to its
  // last usable byte.
  EXPECT_EQ(orbix_dx_qmp_read_answer(p.host, buf, 2000), 1);
  EXPECT_EQ(strlen(buf), ORBIX_DX_QMP_BUFFER - 1);
  EXPECT_EQ(orbix_dx_qmp_read_answer(p.host, buf, 2000), 0);
  EXPECT_STREQ(buf, "{\"return\": {}}");
}

TEST(DxVmQmp, SilentPeerTimesOut) {
  Pair p;
  char buf[ORBIX_DX_QMP_BUFFER];
  // Nothing is ever written, so the 50 ms deadline passes and the read reports -1.
  EXPECT_EQ(orbix_dx_qmp_read_answer(p.host, buf, 50), -1);
}

TEST(DxVmQmp, CommandsAreJudgedAfterSkippingEvents) {
  const std::string ok = "{\"return\": {}}\r\n";
  const std::string ev = "{\"timestamp\": {\"seconds\": 1}, \"event\": \"NOTE\", \"data\": {\"t\": \"}{\"}}\r\n";
  const std::string long_ev = "{\"event\": \"NOTE\", \"data\": {\"t\": \"" + std::string(3000, 'x') + "\"}}\r\n";
  const std::string err = "{\"error\": {\"class\": \"GenericError\", \"desc\": \"no\"}}\r\n";
  const std::string long_err = "{\"error\": {\"desc\": \"" + std::string(3000, 'x') + "\"}}\r\n";
  struct Case {
    const char *name;
    std::string answer;
    int accept_anything, rc;
  } cases[] = {
      {"empty return", ok, 0, 0},
      {"event, then the return", ev + ok, 0, 0},
      {"long event, then the return", long_ev + ok, 0, 0},
      {"an error", err, 0, -1},
      {"an error, accepting anything", err, 1, 0},
      {"a long error", long_err, 0, -1},
      {"a non-empty return", "{\"return\": {\"x\": 1}}", 0, -1},
  };
  for (const Case &c : cases) {
    Pair p;
    // A `{"tail": 1}` after each answer shows the command consumed exactly its answer and any
    // events before it, and nothing more.
    p.say(c.answer + "{\"tail\": 1}");
    // The command goes in `buf`, which the call then reuses for the answer.
    char buf[ORBIX_DX_QMP_BUFFER] = "{ \"execute\": \"qmp_capabilities\" }";
    EXPECT_EQ(orbix_dx_qmp_command(p.host, buf, c.accept_anything), c.rc) << c.name;
    // The peer must receive exactly the command bytes, with no added framing.
    EXPECT_EQ(p.heard(), "{ \"execute\": \"qmp_capabilities\" }") << c.name;
    char next[ORBIX_DX_QMP_BUFFER];
    EXPECT_EQ(orbix_dx_qmp_read_answer(p.host, next, 2000), 0) << c.name;
    EXPECT_STREQ(next, "{\"tail\": 1}") << c.name << ": in step after the answer";
  }
}

TEST(DxVmQmp, ClosedPeerFailsEvenWhenAcceptingAnything) {
  Pair p;
  // With the peer gone, sending or reading fails. That is a broken exchange, which returns -1
  // whatever `accept_anything` says.
  close(p.qemu);
  p.qemu = -1;
  char buf[ORBIX_DX_QMP_BUFFER] = "{ \"execute\": \"qmp_capabilities\" }";
  EXPECT_EQ(orbix_dx_qmp_command(p.host, buf, 1), -1);
}

}  // namespace
