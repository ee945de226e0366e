// The flow table with the DPI library bound: the rules file and its
// arrays, the growth of the arrays, the rule lookup order, the binding's
// one-time state and the URL path kept for HTTP flows.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <cerrno>

#include "hx_internal.h"

namespace {

const char *kLibrary = SUITE_BINARY_DIR "/dpi/liblumo.so.6.1.0";

class L7 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("LUMO_LIB_PATH", kLibrary, 1); }
  void SetUp() override {
    t = orbix_hx_create_table(ORBIX_HX_FLAG_L7, 1024, 0, 0, 0);
    ASSERT_NE(t, nullptr);
  }
  void TearDown() override { orbix_hx_destroy_table(t); }

  std::string file(const std::string &text) {
    char path[] = "/tmp/hx_rules_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    paths.push_back(path);
    return path;
  }
  ~L7() override {
    for (auto &p : paths) unlink(p.c_str());
  }
  uint32_t id(const char *name) { return static_cast<uint32_t>(orbix_hx_protocol_by_name(t, name)); }
  uint32_t pair(const char *master, const char *app) { return id(app) | id(master) << t->rules.shift; }

  orbix_hx_table *t = nullptr;
  std::vector<std::string> paths;
};

TEST_F(L7, RulesFileEntries) {
  struct Case {
    const char *text;
    uint8_t tcp, udp, dflt, default_action;
  } cases[] = {
      {"[shunt]\ntcp = 1000\nudp = 0\n", 255, 0, 0, 0},
      {"[shunt]\nudp 4\n", 0, 4, 0, 0},
      {"[SHUNT]\n  default = 7  \n# tcp = 9\n; udp = 9\nx\n", 0, 0, 7, 0},
      {"[Global\ndefault = Discard\n", 0, 0, 0, 2},
      {"[global]\ndefault = drop\n", 0, 0, 0, 0},
      {"[other]\ntcp = 5\n[shunt]\n", 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    orbix_hx_table *fresh = orbix_hx_create_table(ORBIX_HX_FLAG_L7, 1024, 0, 0, 0);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(orbix_hx_load_rules_file(fresh, file(c.text).c_str()), 0) << c.text;
    EXPECT_EQ(fresh->rules.tcp_shunt, c.tcp) << c.text;
    EXPECT_EQ(fresh->rules.udp_shunt, c.udp) << c.text;
    EXPECT_EQ(fresh->rules.default_shunt, c.dflt) << c.text;
    EXPECT_EQ(fresh->default_action, c.default_action) << c.text;
    orbix_hx_destroy_table(fresh);
  }
}

TEST_F(L7, ProtocolAndGlobalRules) {
  ASSERT_EQ(orbix_hx_load_rules_file(t, file("[filter]\nDNS = Discard\nDNS.Google = forward\nNoSuchProto = discard\n"
                                             "NoSuch.Google = discard\n[shunt]\nHTTP = 9\n[global]\n"
                                             "dpi_min_num_tcp_packets = 3\ndpi_min_num_udp_packets = 4\n"
                                             "flow_idle_timeout = 7\nflow_lifetime_timeout = 9\n")
                                            .c_str()),
            0);
  const orbix_hx_rules &r = t->rules;
  EXPECT_EQ(r.protocol_filter[id("DNS")], ORBIX_HX_ACTION_DISCARD);
  EXPECT_EQ(r.protocol_filter[pair("DNS", "Google")], ORBIX_HX_ACTION_FORWARD);
  EXPECT_EQ(r.protocol_shunt[id("HTTP")], 9);
  uint32_t set = 0;
  for (uint32_t i = 0; i < r.protocol_len; i++) set += r.protocol_filter[i] != 0;
  EXPECT_EQ(set, 2u) << "unknown names must change nothing";
  EXPECT_EQ(t->l7_min_packets_tcp, 3);
  EXPECT_EQ(t->l7_min_packets_other, 4);
  EXPECT_EQ(t->v4->idle_timeout, 7u);
  EXPECT_EQ(t->v6->idle_timeout, 7u);
  EXPECT_EQ(t->lifetime_timeout, 9u);

  // A caller's set takes the protocol rules but never the table's settings.
  orbix_hx_rules own{};
  ASSERT_EQ(orbix_hx_load_rules_file_into(t, file("[filter]\nHTTP = user_1\n[global]\ndefault = discard\n").c_str(),
                                          &own),
            0);
  EXPECT_EQ(own.protocol_filter[id("HTTP")], ORBIX_HX_ACTION_USER_1);
  EXPECT_EQ(t->default_action, 0);
  orbix_hx_rules_free(&own);

  EXPECT_EQ(orbix_hx_load_rules_file(t, "/nonexistent/rules.ini"), -1);
  orbix_hx_table *plain = orbix_hx_create_table(0, 1024, 0, 0, 0);
  EXPECT_EQ(orbix_hx_load_rules_file(plain, file("[shunt]\ntcp = 1\n").c_str()), -1);
  orbix_hx_destroy_table(plain);
}

// A value that is not a number, a binary file or a directory fails the load
// with the place named, and leaves the setting as it was.
TEST_F(L7, RulesFileRefusals) {
  static const char elf[] = "[shunt]\ntcp = 4\n\x7f" "ELF\x02\x01\x01\0\0\0\n";
  struct Case {
    std::string text;
    const char *message;  // after the file name
  } cases[] = {
      {"[global]\nflow_idle_timeout = xyz\n", ":2: bad number 'xyz' for flow_idle_timeout"},
      {"[global]\nflow_idle_timeout = 30\n\nflow_lifetime_timeout = -5\n",
       ":4: bad number '-5' for flow_lifetime_timeout"},
      {"[global]\ndpi_min_num_tcp_packets = 70000\n", ":2: bad number '70000' for dpi_min_num_tcp_packets"},
      {"[global]\nflow_idle_timeout = 12s\n", ":2: bad number '12s' for flow_idle_timeout"},
      {"[global]\nflow_idle_timeout = 99999999999\n", ":2: bad number '99999999999' for flow_idle_timeout"},
      {"[shunt]\ntcp = many\n", ":2: bad number 'many' for tcp"},
      {"[shunt]\nHTTP =\n", ":2: bad number '' for HTTP"},
      {std::string(elf, sizeof(elf) - 1), ":3: not a text file"},
      {std::string("\0\0\0\0", 4), ":1: not a text file"},
  };
  for (const Case &c : cases) {
    orbix_hx_table *fresh = orbix_hx_create_table(ORBIX_HX_FLAG_L7, 1024, 0, 0, 0);
    ASSERT_NE(fresh, nullptr);
    const uint32_t idle = fresh->v4->idle_timeout;
    const std::string path = file(c.text);
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(orbix_hx_load_rules_file(fresh, path.c_str()), -1) << c.message;
    EXPECT_EQ(errno, EINVAL) << c.message;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[HX] Error: " + path + c.message), std::string::npos) << err;
    EXPECT_EQ(fresh->v4->idle_timeout, idle) << c.message;
    orbix_hx_destroy_table(fresh);
  }
  // Blanks around a number are not part of it; 1000 packets is still 255.
  ASSERT_EQ(orbix_hx_load_rules_file(t, file("[shunt]\ntcp =  1000 \n[global]\nflow_idle_timeout=\t45\n").c_str()), 0);
  EXPECT_EQ(t->rules.tcp_shunt, 255);
  EXPECT_EQ(t->v4->idle_timeout, 45u);

  char dir[] = "/tmp/hx_rules_dir_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(orbix_hx_load_rules_file(t, dir), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(std::string(dir) + ": Is a directory"), std::string::npos);
  rmdir(dir);
}

TEST_F(L7, LookupOrder) {
  orbix_hx_set_filter_category(t, "Web", ORBIX_HX_ACTION_USER_2);
  orbix_hx_set_filter_protocol(t, "Google", ORBIX_HX_ACTION_USER_1);
  orbix_hx_set_filter_protocol(t, "DNS", ORBIX_HX_ACTION_FORWARD);
  orbix_hx_set_filter_protocol(t, "DNS.Google", ORBIX_HX_ACTION_DISCARD);
  const uint32_t web = static_cast<uint32_t>(orbix_hx_category_by_name(t, "web"));
  ASSERT_LT(web, 164u);
  struct Case {
    const char *master, *app;
    uint32_t category;
    uint8_t action;
  } cases[] = {
      {"DNS", "Google", 0, ORBIX_HX_ACTION_DISCARD},  // the pair first
      {"HTTP", "Google", 0, ORBIX_HX_ACTION_USER_1},  // then the app
      {"DNS", "HTTP", 0, ORBIX_HX_ACTION_FORWARD},    // then the master
      {"HTTP", "HTTP", web, ORBIX_HX_ACTION_USER_2},  // then the category
      {"HTTP", "HTTP", 0, 0},
  };
  for (const Case &c : cases) {
    orbix_hx_flow f{};
    f.value.master_protocol = static_cast<uint16_t>(id(c.master));
    f.value.app_protocol = static_cast<uint16_t>(id(c.app));
    f.value.category = c.category;
    EXPECT_EQ(hx::rules_filter_action(&t->rules, &f), c.action) << c.master << "." << c.app;
  }
}

TEST_F(L7, GrowthKeepsSinglesAndMovesPairs) {
  const uint8_t old_shift = t->rules.shift;
  orbix_hx_set_filter_protocol(t, "DNS", ORBIX_HX_ACTION_DISCARD);
  orbix_hx_set_shunt_protocol(t, "DNS.Google", 5);
  std::string protos;
  for (int i = 0; i < 40; i++) protos += "tcp:" + std::to_string(30000 + i) + "@Grow" + std::to_string(i) + "\n";
  ASSERT_EQ(orbix_hx_load_custom_protocols(t, file(protos).c_str()), 0);
  ASSERT_GT(t->rules.shift, old_shift) << "the protocols must cross a power of two";
  EXPECT_EQ(t->rules.protocol_len, 1u << (2 * t->rules.shift));
  EXPECT_EQ(t->rules.protocol_filter[id("DNS")], ORBIX_HX_ACTION_DISCARD);
  EXPECT_EQ(t->rules.protocol_shunt[pair("DNS", "Google")], 5);
  uint32_t set = 0;
  for (uint32_t i = 0; i < t->rules.protocol_len; i++) set += t->rules.protocol_shunt[i] != 0;
  EXPECT_EQ(set, 1u);
  // The new protocols can carry rules.
  orbix_hx_set_filter_protocol(t, "Grow39", ORBIX_HX_ACTION_USER_1);
  EXPECT_EQ(t->rules.protocol_filter[id("Grow39")], ORBIX_HX_ACTION_USER_1);
}

TEST(L7Util, UrlPath) {
  struct Case {
    const char *url, *path;
  } cases[] = {{nullptr, "/"},
               {"", "/"},
               {"a.b/c", "/c"},
               {"host/x", "/x"},
               {"t.co/abc/def", "/abc/def"},
               {"http://", "/"},
               {"http://h", "/"},
               {"http://h/p?q", "/p?q"},
               {"ab/defgh/ij", "/defgh/ij"},
               {"h/redirect?to=http://x/y", "/redirect?to=http://x/y"},
               {"www.example.org/index.html", "/index.html"},
               {"www.example.org", "/"}};
  for (const Case &c : cases) EXPECT_STREQ(hx::l7_url_path(c.url), c.path) << (c.url ? c.url : "null");
}

// A record longer than the library takes is handed to it clamped: the
// bytes cut off by the clamp are no cut of the capture's, so a record the
// capture kept whole reaches it whole (a large-segment capture's IPv4
// total length of 0 does not end it sooner), and a record the snapshot
// length cut is cut there.
TEST_F(L7, ClampedRecordCountsNoCut) {
  void *lib = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  using packet_fn = lumo_packet_struct *(*)(lumo_detection_module *);
  auto packet_struct = reinterpret_cast<packet_fn>(dlsym(lib, "lumo_get_packet_struct"));
  ASSERT_NE(packet_struct, nullptr);
  constexpr uint32_t kHeaders = 14 + 20 + 20;
  struct Case {
    const char *name;
    uint32_t caplen, wire;
    uint16_t cut;
  } cases[] = {
      {"over 64 KiB, kept whole", kHeaders + 70000, kHeaders + 70000, 0},
      // The library counts cut bytes only up to 65535 in all.
      {"over 64 KiB, the capture cut 1000 bytes", kHeaders + 70000, kHeaders + 71000, 40},
      {"short, the capture cut 200 bytes", kHeaders + 100, kHeaders + 300, 200},
      {"short, kept whole", kHeaders + 100, kHeaders + 100, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> frame(c.caplen, 'a');
    uint8_t *ip = frame.data() + 14;
    // IPv4 with a total length of 0, TCP from port 40000 to 9999, ACK.
    const uint8_t head[40] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                              0x9c, 0x40, 0x27, 0x0f, 0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x10, 0xff, 0xff, 0, 0, 0, 0};
    memcpy(ip, head, sizeof(head));
    orbix_pkthdr hdr{};
    hdr.caplen = c.caplen;
    hdr.len = c.wire;
    orbix_hx_flow f{};
    f.key.l4_proto = 6;
    f.key.ip_version = 4;
    hx::l7_start(t, &f);
    ASSERT_NE(f.l7_state, nullptr);
    t->pkt.header = &hdr;
    t->pkt.l3_offset = 14;
    t->pkt.ip_header = ip;
    hx::l7_classify(t, &f);
    EXPECT_EQ(packet_struct(t->dpi)->payload_cut, c.cut);
    hx::l7_free_flow_state(f.l7_state);
  }
  dlclose(lib);
}

// The binding is tried once per process: a later, good path cannot mend
// a failed first attempt. Checked in a fresh process (this binary again),
// since other tests of this one have bound the library already.
TEST(L7Binding, StateIsSetOnce) {
  if (getenv("HX_BINDING_CHILD")) {
    setenv("LUMO_LIB_PATH", "/nonexistent/liblumo.so", 1);
    EXPECT_EQ(orbix_hx_l7_available(), 0);
    setenv("LUMO_LIB_PATH", kLibrary, 1);
    EXPECT_EQ(orbix_hx_l7_available(), 0);
    errno = 0;
    EXPECT_EQ(orbix_hx_create_table(ORBIX_HX_FLAG_L7, 1024, 0, 0, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    return;
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("HX_BINDING_CHILD", "1", 1);
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(9);
    execl("/proc/self/exe", "hx_l7_test", "--gtest_filter=L7Binding.StateIsSetOnce", static_cast<char *>(nullptr));
    _exit(8);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
