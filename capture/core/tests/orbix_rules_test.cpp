// Kernel rule slots with their hardware mirror, the Redis settings text, and
// the runtime rule manager against a real redis-server started here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orbix.h"
#include "orbix_ext.h"
#include "orbix_ext_internal.h"
#include "scratch_dir.h"

namespace {

// ---- kernel rule slots ----

struct KernelCall {
  // One recorded option call: the option number and a copy of the bytes passed with it.
  int opt;
  std::vector<uint8_t> val;
};
// Every call that reached the hook since the last clear, in call order.
std::vector<KernelCall> g_calls;
// The option number that record_option fails; -1 lets every call succeed.
int g_fail_opt = -1;

// Installed through orbix_hw_rules_set_kernel_option in place of the kernel call. It copies len
// bytes from val and returns -1 only for g_fail_opt, so a test can fail one particular step.
int record_option(int, int opt, const void *val, socklen_t len) {
  g_calls.push_back({opt, std::vector<uint8_t>((const uint8_t *)val, (const uint8_t *)val + len)});
  return opt == g_fail_opt ? -1 : 0;
}

// A zeroed ring with only fd, filtering mode and device type set. fd 99 is never opened, because
// every option call goes to record_option.
orbix_ring fake_ring(int mode, uint32_t device_type) {
  orbix_ring r;
  memset(&r, 0, sizeof r);
  r.fd = 99;
  r.filtering_mode = mode;
  r.device_type = device_type;
  return r;
}

// The option numbers of the recorded calls, in order, for comparing whole sequences.
std::vector<int> opts() {
  std::vector<int> o;
  for (auto &c : g_calls) o.push_back(c.opt);
  return o;
}

// Field offsets in the hash rule as this test fills them: id at 0, VLAN at 2, protocol at 5, hosts
// at 6 and 22, ports at 38 and 40, action at 42.
TEST(HwRules, ModesAndDeviceTypes) {
  orbix_hw_rules_set_kernel_option(record_option);
  orbix_hash_rule hash;
  memset(&hash, 0, sizeof hash);
  uint16_t id = 7, vlan = 100, pa = 1234, pb = 80;
  int32_t action = 1;
  uint32_t a = 0x0a000001, b = 0x0a000002;
  memcpy(hash.bytes, &id, 2);
  memcpy(hash.bytes + 2, &vlan, 2);
  hash.bytes[5] = 6;
  memcpy(hash.bytes + 6, &a, 4);
  memcpy(hash.bytes + 22, &b, 4);
  memcpy(hash.bytes + 38, &pa, 2);
  memcpy(hash.bytes + 40, &pb, 2);
  memcpy(hash.bytes + 42, &action, 4);
  // Mode 0 on device type 1 sends 102 and then 113 on add (103 and then 114 on remove). Device
  // type 0 sends only 102. Mode 1 sends only 113/114, and mode 2 only 102/103.
  struct {
    int mode;
    uint32_t type;
    uint8_t add;
    std::vector<int> want;
  } cases[] = {
      {0, 1, 1, {102, 113}}, {0, 0, 1, {102}}, {1, 1, 1, {113}}, {2, 1, 1, {102}},
      {0, 1, 0, {103, 114}}, {1, 1, 0, {114}}, {2, 1, 0, {103}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " type " + std::to_string(c.type) + " add " +
                 std::to_string(c.add));
    g_calls.clear();
    orbix_ring r = fake_ring(c.mode, c.type);
    EXPECT_EQ(orbix_mod_handle_hash_rule(&r, &hash, c.add), 0);
    EXPECT_EQ(opts(), c.want);
  }
  // The family-1 record of the hash rule.
  g_calls.clear();
  orbix_ring r = fake_ring(1, 1);
  ASSERT_EQ(orbix_mod_handle_hash_rule(&r, &hash, 1), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  const std::vector<uint8_t> &hw = g_calls[0].val;
  // The hardware record is 94 bytes. The checks below read the 32-bit family at 0, the id at 4,
  // the VLAN at 8, the protocol at 10, the hosts at 11 and 15, the destination port 80 at 21, and
  // 0xFFFF at 23.
  ASSERT_EQ(hw.size(), 94u);
  uint32_t fam;
  uint16_t u16;
  memcpy(&fam, hw.data(), 4);
  EXPECT_EQ(fam, 1u);
  memcpy(&u16, hw.data() + 4, 2);
  EXPECT_EQ(u16, 7);
  memcpy(&u16, hw.data() + 8, 2);
  EXPECT_EQ(u16, 100);
  EXPECT_EQ(hw[10], 6);
  EXPECT_EQ(memcmp(hw.data() + 11, &a, 4), 0);
  EXPECT_EQ(memcmp(hw.data() + 15, &b, 4), 0);
  memcpy(&u16, hw.data() + 21, 2);
  EXPECT_EQ(u16, 80);
  memcpy(&u16, hw.data() + 23, 2);
  EXPECT_EQ(u16, 0xFFFF);
  // A failed kernel rule is not mirrored.
  g_calls.clear();
  // When 102 fails, the call returns -1 and 113 is never sent: the hardware mirror follows only a
  // kernel rule that succeeded.
  g_fail_opt = 102;
  r = fake_ring(0, 1);
  EXPECT_EQ(orbix_mod_handle_hash_rule(&r, &hash, 1), -1);
  EXPECT_EQ(opts(), std::vector<int>{102});
  g_fail_opt = -1;
  EXPECT_EQ(orbix_mod_handle_hash_rule(&r, nullptr, 1), -1);
  // Removes the hook so that later tests use the default kernel call again.
  orbix_hw_rules_set_kernel_option(nullptr);
}

// Wildcard rule layout as this test fills it: action at 2, bytes 6 and 7 set, hosts at 31 and 47,
// and their masks at 63 and 79.
TEST(HwRules, WildcardRulesAndActions) {
  orbix_hw_rules_set_kernel_option(record_option);
  orbix_wildcard_rule w;
  memset(&w, 0, sizeof w);
  uint32_t src = 0x0a0000ff, dst = 0xc0a80101, smask = 0xffffff00, dmask = 0xffffffff;
  memcpy(w.bytes + 31, &src, 4);
  memcpy(w.bytes + 47, &dst, 4);
  memcpy(w.bytes + 63, &smask, 4);
  memcpy(w.bytes + 79, &dmask, 4);
  w.bytes[6] = 9;
  w.bytes[7] = 3;
  // Action 1 sends the kernel rule and its hardware mirror (two calls), actions 0 and 4 send only
  // the kernel rule, and action 3 sends the kernel rule and then returns -3.
  struct {
    int32_t action;
    int rc;
    size_t calls;
  } cases[] = {{1, 0, 2}, {0, 0, 1}, {4, 0, 1}, {3, -3, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE("action " + std::to_string(c.action));
    g_calls.clear();
    memcpy(w.bytes + 2, &c.action, 4);
    orbix_ring r = fake_ring(0, 1);
    EXPECT_EQ(orbix_mod_add_rule(&r, &w), c.rc);
    ASSERT_EQ(g_calls.size(), c.calls);
    // The software rule went to the kernel with the hosts masked and byte 6 cleared.
    EXPECT_EQ(g_calls[0].opt, 102);
    // The kernel record is 230 bytes, and its source host is already masked: 0x0a0000ff &
    // 0xffffff00 = 0x0a000000.
    ASSERT_EQ(g_calls[0].val.size(), 230u);
    uint32_t v;
    memcpy(&v, g_calls[0].val.data() + 31, 4);
    EXPECT_EQ(v, 0x0a000000u);
    EXPECT_EQ(g_calls[0].val[6], 0);
  }
  g_calls.clear();
  orbix_ring r = fake_ring(0, 1);
  // In mode 0 on device type 1, removal by id sends the kernel delete 103 and the hardware delete
  // 114.
  EXPECT_EQ(orbix_mod_remove_rule(&r, 5), 0);
  EXPECT_EQ(opts(), (std::vector<int>{103, 114}));
  g_calls.clear();
  // The policy is stored in the ring and sent as option 104.
  EXPECT_EQ(orbix_mod_toggle_filtering_policy(&r, 0), 0);
  EXPECT_EQ(r.filtering_policy, 0);
  EXPECT_EQ(opts(), std::vector<int>{104});
  orbix_hw_rule hw = {};
  r = fake_ring(0, 0);
  g_calls.clear();
  // Device type 0 takes no hardware rules: 0 is returned and nothing is sent. A null rule returns
  // -2, also without a call.
  EXPECT_EQ(orbix_mod_add_hw_rule(&r, &hw), 0);  // no hardware rules on this device
  EXPECT_EQ(orbix_mod_add_hw_rule(&r, nullptr), -2);
  EXPECT_TRUE(g_calls.empty());
  orbix_hw_rules_set_kernel_option(nullptr);
}

TEST(RedisSettings, Texts) {
  struct {
    const char *text;
    int rc;
    const char *host;
    unsigned port;
    const char *password;
    unsigned db;
  } cases[] = {
      {nullptr, 0, "127.0.0.1", 6379, "", 0},
      {"10.1.2.3:6380:pa:ss@3", 0, "10.1.2.3", 6380, "pa:ss", 3},
      {"redis.example", 0, "redis.example", 6379, "", 0},
      {"h:7000@300", 0, "h", 7000, "", 0},
      {"h:1:pw@abc", 0, "h", 1, "pw@abc", 0},
      {"/run/redis.sock@2", 0, "/run/redis.sock", 6379, "", 2},
      {"@5", 0, "127.0.0.1", 6379, "", 5},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    orbix_redis_settings s;
    EXPECT_EQ(orbix_parse_redis_settings(c.text, &s), c.rc);
    EXPECT_STREQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_STREQ(s.password, c.password);
    EXPECT_EQ(s.db, c.db);
  }
  // 7 + 121 = 128 characters are refused with -1, while the 127-character text without the leading
  // "h" is accepted.
  std::string long_text = "h:6379:" + std::string(121, 'p');  // 128 characters
  orbix_redis_settings s;
  EXPECT_EQ(orbix_parse_redis_settings(long_text.c_str(), &s), -1);
  EXPECT_EQ(orbix_parse_redis_settings(long_text.substr(1).c_str(), &s), 0);
}

// ---- runtime manager against redis-server ----

struct Recorded {
  // Shared between the test thread and the runtime manager's thread, so every access takes this
  // mutex.
  std::mutex m;
  std::vector<std::vector<uint8_t>> added;
  std::vector<uint16_t> removed;
  std::vector<int> default_actions;
  uint16_t next_id = 100;
} g_rec;

// Writes the new id into bytes 4 and 5 of the rule, where the removal calls read it back, and
// keeps a copy of the 94-byte record.
int rec_add(orbix_ring *, orbix_hw_rule *rule) {
  std::lock_guard<std::mutex> l(g_rec.m);
  uint16_t id = g_rec.next_id++;
  memcpy(rule->bytes + 4, &id, 2);
  g_rec.added.emplace_back(rule->bytes, rule->bytes + 94);
  return 0;
}
int rec_remove(orbix_ring *, uint16_t id) {
  std::lock_guard<std::mutex> l(g_rec.m);
  g_rec.removed.push_back(id);
  return 0;
}
int rec_default(orbix_ring *, int action) {
  std::lock_guard<std::mutex> l(g_rec.m);
  g_rec.default_actions.push_back(action);
  return 0;
}

// Runs a throwaway redis-server on a random port from 20000 to 49999, with password "pa:ss" and no
// persistence, trying up to 20 ports. up() tells whether one started.
class Redis {
 public:
  Redis() {
    char t[] = "/tmp/orbix_redis_XXXXXX";
    dir_ = mkdtemp(t);
    // Mixing the pid with the time keeps concurrent test processes from picking the same port
    // sequence.
    std::mt19937 rng(getpid() * 7919u + (unsigned)time(nullptr));
    for (int attempt = 0; attempt < 20 && !pid_; attempt++) {
      port_ = 20000 + (int)(rng() % 30000);
      start();
    }
  }
  ~Redis() {
    stop();
    (void)!system(("rm -rf " + dir_).c_str());
  }
  // In the child, stdout and stderr go to /dev/null, and 127 is the exit code if the exec fails.
  // The parent tries PING 50 times at 100 ms intervals, about five seconds, then kills a server
  // that never answered.
  bool start() {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string port = std::to_string(port_);
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--requirepass", "pa:ss", "--dir", dir_.c_str(), (char *)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 50; i++) {
      if (cli("PING") == "PONG\n") {
        pid_ = pid;
        return true;
      }
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) return false;  // port taken
      usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  void stop() {
    if (!pid_) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Database 3 is the default, matching "@3" in ORBIX_REDIS_SETTINGS. args passes through the
  // shell as written, so values with spaces must be quoted by the caller, and stderr is merged
  // into the returned text.
  std::string cli(const std::string &args, int db = 3) {
    std::string cmd = "redis-cli --no-auth-warning -a 'pa:ss' -p " + std::to_string(port_) + " -n " +
                      std::to_string(db) + " " + args + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
  int port() const { return port_; }
  bool up() const { return pid_ != 0; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// Checks f every 50 ms for up to the given number of seconds, with one last check after the
// deadline.
template <typename F>
bool eventually(F f, int seconds = 10) {
  for (int i = 0; i < seconds * 20; i++) {
    if (f()) return true;
    usleep(50000);
  }
  return f();
}

// stderr of this process into a file for the scope.
class StderrFile {
 public:
  // stderr is flushed before fd 2 is redirected, so earlier buffered text still goes to the old
  // target. saved_ keeps the original fd 2 for restore.
  StderrFile() {
    char t[] = "/tmp/orbix_stderr_XXXXXX";
    int fd = mkstemp(t);
    path_ = t;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrFile() {
    restore();
    unlink(path_.c_str());
  }
  // saved_ = -1 makes a second call, such as the one from the destructor, do nothing.
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  // Flushes first, so everything written so far is in the file before it is read.
  std::string text() {
    fflush(stderr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

orbix_ring *recording_ring(const std::string &dir) {
  std::string pcap = dir + "/one.pcap";
  // A valid, empty pcap file: the ring only needs to open and enable.
  static const uint8_t header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0, 0, 0, 0,
                                     0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
  // The header bytes are written on their own, with no packet records after them.
  std::ofstream(pcap, std::ios::binary).write((const char *)header, sizeof header);
  orbix_ring *r = orbix_open(("pcap:" + pcap).c_str(), 1500, 0);
  if (!r) return nullptr;
  // The hardware-rule operations are replaced after opening, so the runtime manager's rules land
  // in g_rec instead of on a device.
  r->ops.add_hw_rule = rec_add;
  r->ops.remove_hw_rule = rec_remove;
  r->ops.set_hw_default_action = rec_default;
  return r;
}

TEST(RuntimeManager, RulesFromARedisList) {
  Redis redis;
  ASSERT_TRUE(redis.up());
  ScratchDir scratch("orbix_rm");
  const std::string &dir = scratch.path;
  // A list name based on the pid keeps parallel test runs against a shared server apart.
  std::string list = "orbix_rules_" + std::to_string(getpid());
  setenv("ORBIX_RUNTIME_MANAGER", list.c_str(), 1);
  setenv("ORBIX_RUNTIME_MANAGER_DEBUG", "1", 1);
  setenv("ORBIX_REDIS_SETTINGS", ("127.0.0.1:" + std::to_string(redis.port()) + ":pa:ss@3").c_str(), 1);
  // stderr is captured before the ring opens, so the manager's log lines land in the file.
  StderrFile err;
  orbix_ring *r = recording_ring(dir);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orbix_enable_ring(r), 0);
  ASSERT_TRUE(r->runtime_manager_thread);
  auto added = [] {
    std::lock_guard<std::mutex> l(g_rec.m);
    return g_rec.added.size();
  };
  auto removed = [] {
    std::lock_guard<std::mutex> l(g_rec.m);
    return g_rec.removed.size();
  };

  redis.cli("RPUSH " + list + " +10.0.0.1 +10.0.0.1 -10.0.0.2 +zz::zz:: +2001:db8::1 '+10.0.0.9 extra'");
  // Waits for four adds and an empty list. The pause after it gives any extra, unexpected add time
  // to show up before the exact count is checked.
  ASSERT_TRUE(eventually([&] { return added() >= 4 && redis.cli("LLEN " + list) == "0\n"; }));
  usleep(300000);
  {
    std::lock_guard<std::mutex> l(g_rec.m);
    // The default action is set once, with 1.
    EXPECT_EQ(g_rec.default_actions, std::vector<int>{1});
    ASSERT_EQ(g_rec.added.size(), 4u);  // one pair per address, the repeated add ignored
    EXPECT_TRUE(g_rec.removed.empty());
    // Source then destination pass rules for 10.0.0.1.
    for (int i = 0; i < 2; i++) {
      // Record layout: 32-bit family at 0 (4 for IPv4), action at 8 (2 here), IP version at 82.
      // The host sits at 12 in the source rule and at 28 in the destination rule, with the other
      // field zero.
      const std::vector<uint8_t> &rule = g_rec.added[i];
      uint32_t fam, action, host, zero = 0;
      memcpy(&fam, rule.data(), 4);
      memcpy(&action, rule.data() + 8, 4);
      EXPECT_EQ(fam, 4u);
      EXPECT_EQ(action, 2u);
      EXPECT_EQ(rule[82], 4);
      memcpy(&host, rule.data() + (i == 0 ? 12 : 28), 4);
      EXPECT_EQ(host, 0x0a000001u);
      EXPECT_EQ(memcmp(rule.data() + (i == 0 ? 28 : 12), &zero, 4), 0);
    }
    // The third record belongs to 2001:db8::1, so its version byte is 6.
    EXPECT_EQ(g_rec.added[2][82], 6);
  }
  // The manager's connection selected database 3.
  std::string clients = redis.cli("CLIENT LIST");
  EXPECT_NE(clients.find("db=3 "), std::string::npos) << clients;

  // One removal item deletes both rules of the pair, by the ids rec_add gave them.
  redis.cli("RPUSH " + list + " -10.0.0.1");
  ASSERT_TRUE(eventually([&] { return removed() == 2; }));
  {
    std::lock_guard<std::mutex> l(g_rec.m);
    EXPECT_EQ(g_rec.removed, (std::vector<uint16_t>{100, 101}));
  }

  // A restart of the server is survived.
  redis.stop();
  // The pause while the server is down makes the manager hit a connection error, which the log
  // check below expects. start() reuses port_, so the manager can reconnect to the same address.
  sleep(2);
  ASSERT_TRUE(redis.start());
  redis.cli("RPUSH " + list + " +10.0.0.3");
  // 6 = the earlier 4 plus the pair for 10.0.0.3. The longer wait allows time to reconnect.
  EXPECT_TRUE(eventually([&] { return added() == 6; }, 15));

  orbix_close(r);
  err.restore();
  std::string log = err.text();
  EXPECT_NE(log.find("[Runtime] Rule '10.0.0.1 PASS' added successfully\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Runtime] Rule '10.0.0.1 PASS' removed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Runtime] Failure parsing IP 'zz::zz::'\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[REDIS] Connection error: "), std::string::npos) << log;
  // The password from ORBIX_REDIS_SETTINGS must never appear in the log.
  EXPECT_EQ(log.find("pa:ss"), std::string::npos) << "the password was printed";
  // Unsetting the variables keeps later tests in this process from starting a manager.
  unsetenv("ORBIX_RUNTIME_MANAGER");
  unsetenv("ORBIX_RUNTIME_MANAGER_DEBUG");
  unsetenv("ORBIX_REDIS_SETTINGS");
}

// Without hiredis: one warning for the process, and rings still open, run and close.
void two_rings_without_hiredis() {
  // Runs in the death-test child. _exit skips destructors and gtest's own exit handling, and
  // "closed" marks the end, so the regex can tell that the warning came only once, before it.
  char t[] = "/tmp/orbix_rm_XXXXXX";
  std::string dir = mkdtemp(t);
  const char *none[] = {"/nonexistent/libhiredis.so", "libhiredis-missing.so.0", nullptr};
  // A null-ended list of library names, none of which can be loaded.
  orbix_runtime_manager_set_libraries(none);
  setenv("ORBIX_RUNTIME_MANAGER", "rules", 1);
  orbix_ring *a = recording_ring(dir), *b = recording_ring(dir);
  // Exit code 2 separates a failed open or enable from the expected exit 0.
  if (!a || !b || orbix_enable_ring(a) != 0 || orbix_enable_ring(b) != 0) _exit(2);
  usleep(200000);
  orbix_close(a);
  orbix_close(b);
  (void)!system(("rm -rf " + dir).c_str());
  fprintf(stderr, "closed\n");
  _exit(0);
}

TEST(RuntimeManager, MissingHiredisWarnsOnce) {
  // A fresh process: hiredis is bound once per process.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The anchored pattern allows exactly one warning line followed by "closed", and nothing else on
  // stderr.
  EXPECT_EXIT(
      two_rings_without_hiredis(), ::testing::ExitedWithCode(0),
      "^\\[Runtime\\] Unable to locate hiredis lib \\(missing function redisConnectUnixWithTimeout\\)\nclosed\n$");
}

// A ring that only sends gets no manager.
TEST(RuntimeManager, SendOnlyRingsGetNone) {
  ScratchDir scratch("orbix_rm");
  orbix_ring *r = recording_ring(scratch.path);
  ASSERT_NE(r, nullptr);
  // For a send-only ring, start returns 0 without creating a manager thread.
  r->socket_mode = ORBIX_SEND_ONLY;
  EXPECT_EQ(orbix_runtime_manager_start(r), 0);
  EXPECT_FALSE(r->runtime_manager_thread);
  orbix_close(r);
}

}  // namespace
