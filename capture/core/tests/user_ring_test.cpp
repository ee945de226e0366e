// The kernel ring module over the userspace kernel ring, on the loopback
// device of a network namespace of this test's own (nothing else sends
// there). Frames are sent with a plain AF_PACKET socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kring_sys.h"
#include "orbix.h"

namespace {

constexpr uint16_t kProto = 0x88b5;  // local experimental ethertype
bool g_netns = false;
std::string g_run_dir;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) return;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    g_netns = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    char tmpl[] = "/tmp/orbix_run_XXXXXX";
    g_run_dir = mkdtemp(tmpl);
    setenv("ORBIX_RUN_DIR", g_run_dir.c_str(), 1);
  }
  void TearDown() override {
    if (!g_run_dir.empty()) {
      std::string cmd = "rm -rf '" + g_run_dir + "'";
      if (system(cmd.c_str()) != 0) {}
    }
  }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

#define NEED_NETNS() \
  if (!g_netns) GTEST_SKIP() << "needs a network namespace of its own (root)"

// Frame of `len` bytes: experimental ethertype, sequence number, then the
// sequence number's low byte repeated.
std::vector<uint8_t> frame(uint32_t seq, size_t len) {
  std::vector<uint8_t> f(len, (uint8_t)seq);
  memset(f.data(), 0, 12);
  f[12] = kProto >> 8;
  f[13] = kProto & 0xff;
  memcpy(f.data() + 14, &seq, 4);
  return f;
}

int sender() {
  int s = socket(AF_PACKET, SOCK_RAW, 0);
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = (int)if_nametoindex("lo");
  sll.sll_protocol = htons(kProto);
  bind(s, (struct sockaddr *)&sll, sizeof sll);
  return s;
}

orbix_ring *open_lo(uint32_t caplen, uint32_t flags) {
  orbix_ring *r = orbix_open("lo", caplen, flags);
  if (!r) return nullptr;
  // Loopback shows every frame twice, going out and coming in.
  EXPECT_EQ(orbix_set_direction(r, ORBIX_DIRECTION_RX_ONLY), 0);
  return r;
}

// Reads what the ring holds until it stays empty; every frame must be whole,
// in order, and counted either as received or as dropped.
struct Drained {
  uint32_t got = 0, bad = 0;
  uint64_t bytes = 0;
};

Drained drain(orbix_ring *r, std::atomic<bool> &done) {
  Drained d;
  int64_t last = -1;
  int idle = 0;
  while (idle < 20) {
    u_char *p;
    orbix_pkthdr h;
    int rc = orbix_recv(r, &p, 0, &h, 0);
    if (rc < 0) break;
    if (rc == 0) {
      if (done) idle++;
      orbix_poll(r, 10);
      continue;
    }
    idle = 0;
    uint32_t seq;
    memcpy(&seq, p + 14, 4);
    bool intact = h.caplen == h.len && h.len == 60 + (seq * 37) % 1400 && (int64_t)seq > last;
    for (uint32_t k = 18; intact && k < h.caplen; k++) intact = p[k] == (uint8_t)seq;
    d.bad += !intact;
    last = seq;
    d.bytes += h.caplen;
    d.got++;
  }
  return d;
}

TEST(UserRing, FramesSurviveWrapsAndOverrunsOfASmallRing) {
  NEED_NETNS();
  // Paced: the reader keeps up and the ring wraps many times. Burst: the
  // reader starts late, so the ring fills and must drop rather than overwrite.
  for (bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "burst" : "paced");
    size_t saved = orbix_ukr_slot_area_bytes;
    orbix_ukr_slot_area_bytes = 256 << 10;
    orbix_ring *r = open_lo(2048, 0);
    orbix_ukr_slot_area_bytes = saved;
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orbix_set_bpf_filter(r, "ether proto 0x88b5"), 0);
    EXPECT_EQ(r->userspace_bpf_set, 0);  // the kernel ring took it
    ASSERT_EQ(orbix_enable_ring(r), 0);

    const uint32_t total = 4000;
    std::atomic<bool> done{false};
    std::thread tx([&] {
      int s = sender();
      for (uint32_t i = 0; i < total; i++) {
        auto f = frame(i, 60 + (i * 37) % 1400);
        send(s, f.data(), f.size(), 0);
        if (!burst && i % 16 == 15) usleep(300);
      }
      close(s);
      done = true;
    });
    if (burst) {
      tx.join();
      usleep(100000);
    }
    Drained d = drain(r, done);
    if (!burst) tx.join();
    orbix_stat st;
    ASSERT_EQ(orbix_stats(r, &st), 0);
    EXPECT_EQ(d.bad, 0u);
    EXPECT_EQ(st.recv, d.got);
    EXPECT_EQ(d.got + st.drop, total);
    if (burst)
      EXPECT_GT(st.drop, 0u);
    else
      EXPECT_GT(d.bytes, 4u * (256 << 10));  // wrapped several times
    orbix_close(r);
  }
}

// The smaps entry of the mapping holding addr: its "name: value" lines after
// the range line; empty when no mapping holds addr.
std::string mapping_of(const void *addr) {
  std::ifstream in("/proc/self/smaps");
  std::string line, entry;
  bool inside = false;
  auto a = (uintptr_t)addr;
  while (std::getline(in, line)) {
    unsigned long lo, hi;
    char dash;
    std::istringstream f(line);
    if (line.find(':') > line.find(' ') && f >> std::hex >> lo >> dash >> hi && dash == '-') {
      if (inside) return entry;
      inside = a >= lo && a < hi;
      entry = line + "\n";
      continue;
    }
    if (inside) entry += line + "\n";
  }
  return inside ? entry : "";
}

// Count of AF_PACKET sockets bound to the loopback device of this namespace.
int lo_packet_sockets() {
  std::ifstream in("/proc/self/net/packet");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sk, refs, type, proto, iface;
    f >> sk >> refs >> type >> proto >> iface;
    n += iface == "1";
  }
  return n;
}

// A socket ring of a few KiB overflows under a sender on another thread, so
// the socket drops and the device is spread over more sockets. Every UDP
// frame must then be received whole exactly once or counted as dropped:
// frames the filter refuses and the outgoing copies of the loopback are in
// neither count, also when the socket had no room for them.
TEST(UserRing, SocketDropsAreCountedExactlyWhileTheDeviceSpreads) {
  NEED_NETNS();
  uint32_t saved_bytes = orbix_ukr_socket_block_bytes, saved_blocks = orbix_ukr_socket_blocks;
  orbix_ukr_socket_block_bytes = 4096;
  orbix_ukr_socket_blocks = 4;
  orbix_ukr_device_sockets = 4;
  orbix_ring *r = open_lo(1500, ORBIX_FLAG_LONG_HEADER);
  orbix_ukr_socket_block_bytes = saved_bytes;
  orbix_ukr_socket_blocks = saved_blocks;
  orbix_ukr_device_sockets = 1;
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orbix_set_bpf_filter(r, "udp"), 0);
  ASSERT_EQ(orbix_enable_ring(r), 0);
  int before = lo_packet_sockets();

  const uint32_t total = 60000;
  std::atomic<bool> done{false};
  std::thread tx([&] {
    int s = sender();
    for (uint32_t i = 0; i < total; i++) {
      // Flows by source port, so that a flow hash spreads them.
      std::vector<uint8_t> f(60 + i % 200, (uint8_t)i);
      memset(f.data(), 0, 14);
      f[12] = 0x08;
      uint8_t ip[28] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
      uint16_t ip_len = htons((uint16_t)(f.size() - 14)), sport = htons((uint16_t)(1000 + i % 64)),
               dport = htons(2000), udp_len = htons((uint16_t)(f.size() - 34));
      memcpy(ip + 2, &ip_len, 2);
      memcpy(ip + 20, &sport, 2);
      memcpy(ip + 22, &dport, 2);
      memcpy(ip + 24, &udp_len, 2);
      memcpy(f.data() + 14, ip, 28);
      memset(f.data() + 40, 0, 2);  // UDP checksum
      memcpy(f.data() + 42, &i, 4);
      send(s, f.data(), f.size(), 0);
      if (i % 4 == 0) {
        auto other = frame(i, 80);  // refused by the filter
        send(s, other.data(), other.size(), 0);
      }
    }
    close(s);
    done = true;
  });
  std::vector<bool> seen(total);
  uint32_t got = 0, bad = 0, twice = 0;
  int spread_sockets = 0;
  for (int idle = 0; idle < 20;) {
    u_char *p;
    orbix_pkthdr h;
    int rc = orbix_recv(r, &p, 0, &h, 0);
    ASSERT_GE(rc, 0);
    if (rc == 0) {
      if (done) idle++;
      spread_sockets = std::max(spread_sockets, lo_packet_sockets() - before);
      orbix_poll(r, 10);
      continue;
    }
    idle = 0;
    uint32_t seq;
    memcpy(&seq, p + 42, 4);
    bool intact = seq < total && h.caplen == h.len && h.len == 60 + seq % 200 && p[12] == 0x08;
    for (uint32_t k = 46; intact && k < h.caplen; k++) intact = p[k] == (uint8_t)seq;
    if (!intact) {
      bad++;
      continue;
    }
    twice += seen[seq];
    seen[seq] = true;
    got++;
  }
  tx.join();
  orbix_stat st;
  ASSERT_EQ(orbix_stats(r, &st), 0);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(st.recv, got);
  EXPECT_EQ(got + st.drop, total);
  EXPECT_GT(st.drop, 0u) << "the small socket rings never overflowed: nothing was tested";
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(spread_sockets, 0);
  }
  orbix_close(r);
}

// What the receive path costs per frame: a device is read by one socket (a
// fanout group costs the delivering core about as much again), and since a
// first touch of every small page of the slots from user space traps in a
// VM, the slots are one mapping (not one per user) eligible for huge pages.
// The memory goes with the ring.
TEST(UserRing, OneSocketPerDeviceAndSlotsInOneHugePageMapping) {
  NEED_NETNS();
  int before = lo_packet_sockets();
  orbix_ring *r = open_lo(1500, ORBIX_FLAG_LONG_HEADER);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->ring_memory, nullptr);
  EXPECT_EQ(lo_packet_sockets() - before, 1);
  const void *slots = r->slots_base;
  std::string m = mapping_of(slots);
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode((std::istreambuf_iterator<char>(thp)), std::istreambuf_iterator<char>());
  if (!mode.empty() && mode.find("[never]") == std::string::npos) {
    size_t at = m.find("\nTHPeligible:");
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_EQ(atoi(m.c_str() + at + 13), 1) << m;
  }
  // The library's mapping is the only one: no file (memfd) behind it.
  EXPECT_EQ(m.find("memfd"), std::string::npos) << m;
  orbix_close(r);
  EXPECT_EQ(mapping_of(slots), "") << "ring memory left mapped after close";
}

TEST(UserRing, ShortHeaderAndCaplen) {
  NEED_NETNS();
  orbix_ring *r = open_lo(100, 0);  // no long-header flag
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(orbix_get_slot_header_len(r), 32);
  ASSERT_EQ(orbix_set_bpf_filter(r, "ether proto 0x88b5"), 0);
  ASSERT_EQ(orbix_enable_ring(r), 0);
  int s = sender();
  auto f = frame(7, 500);
  ASSERT_EQ(send(s, f.data(), f.size(), 0), 500);
  close(s);
  u_char *p;
  orbix_pkthdr h = {};
  ASSERT_EQ(orbix_poll(r, 2000), 1);
  ASSERT_EQ(orbix_recv(r, &p, 0, &h, 1), 1);
  EXPECT_EQ(h.caplen, 100u);
  EXPECT_EQ(h.len, 500u);
  EXPECT_NE(h.extended_hdr.timestamp_ns, 0u);
  EXPECT_EQ(h.extended_hdr.timestamp_ns / 1000000000u, h.ts.tv_sec);
  orbix_close(r);
}

TEST(UserRing, LoopbackMtuIsNotCutTo16Bits) {
  NEED_NETNS();
  orbix_ring *r = orbix_open("lo", 1500, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mtu, 65536u);
  std::vector<char> big(65536 + 19);
  errno = 0;
  EXPECT_EQ(orbix_send(r, big.data(), (u_int)big.size(), 0), -2);  // even before enabling
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(orbix_send(r, big.data(), 100, 0), -12);
  orbix_close(r);
}

TEST(UserRing, BreakloopWakesABlockingReceive) {
  NEED_NETNS();
  orbix_ring *r = open_lo(1500, 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orbix_set_bpf_filter(r, "ether proto 0x88b5"), 0);
  ASSERT_EQ(orbix_enable_ring(r), 0);
  std::atomic<int> rc{99};
  std::thread t([&] {
    u_char *p;
    orbix_pkthdr h;
    rc = orbix_recv(r, &p, 0, &h, 1);
  });
  usleep(100000);
  orbix_breakloop(r);
  t.join();
  EXPECT_EQ(rc.load(), 0);
  orbix_close(r);
}

// The statistics directory is shared by every user (sticky, writable by
// all): a ring creates its file new, never writes into one planted at its
// name, and removes only what it made and this user's files of processes
// that are gone, never another user's file or FIFO.
TEST(UserRing, StatsFileIsMadeNewAndOnlyOwnFilesAreRemoved) {
  NEED_NETNS();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
  const std::string stats = g_run_dir + "/stats";
  mkdir(stats.c_str(), 01777);
  ASSERT_EQ(chmod(stats.c_str(), 01777), 0);
  long gone = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> gone;
  while (--gone > 1 && !(kill(static_cast<pid_t>(gone), 0) != 0 && errno == ESRCH)) {
  }
  ASSERT_GT(gone, 1);
  const std::string dead = std::to_string(gone), me = std::to_string(getpid());
  struct Planted {
    std::string name;
    bool fifo;
    uid_t owner;
    bool stays;
  } planted[] = {
      {dead + "-lo.1", false, 4242, true},   // another user's file of a process gone
      {dead + "-lo.2", true, 4242, true},    // another user's FIFO
      {dead + "-lo.3", false, geteuid(), false},  // this user's, left by a process gone
  };
  for (const Planted &p : planted) {
    const std::string path = stats + "/" + p.name;
    if (p.fifo) ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    else std::ofstream(path) << "theirs\n";
    ASSERT_EQ(chown(path.c_str(), p.owner, p.owner), 0);
  }
  // Every name this process's next rings could take, planted by 4242.
  for (int id = 1; id <= 512; id++) {
    const std::string path = stats + "/" + me + "-lo." + std::to_string(id);
    std::ofstream(path) << "theirs\n";
    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
  }
  orbix_ring *r = orbix_open("default:lo", 1500, 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orbix_set_application_name(r, "tester"), 0);
  ASSERT_EQ(orbix_set_application_stats(r, "Packets: 5"), 0);
  char name[256];
  ASSERT_NE(orbix_get_stats_file_name(r, name, sizeof name), nullptr);
  const std::string own = name;
  struct stat st;
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << own << ": a file of its own, made new";
  orbix_close(r);
  EXPECT_NE(access(own.c_str(), F_OK), 0) << own << ": removed at close";
  for (int id = 1; id <= 512; id++) {
    const std::string path = stats + "/" + me + "-lo." + std::to_string(id);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), "theirs\n") << path << ": never written into nor removed";
    unlink(path.c_str());
  }
  for (const Planted &p : planted) {
    const std::string path = stats + "/" + p.name;
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, p.stays) << path;
    unlink(path.c_str());
  }
}

TEST(UserRing, PublishesStatsTextAndDeviceInfoUnderTheRunDirectory) {
  NEED_NETNS();
  orbix_ring *r = orbix_open("default:lo", 1500, 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orbix_set_application_name(r, "tester"), 0);
  ASSERT_EQ(orbix_set_application_stats(r, "Packets: 5\nBytes: 300"), 0);
  char name[256];
  ASSERT_NE(orbix_get_stats_file_name(r, name, sizeof name), nullptr);
  std::string path = name;
  EXPECT_EQ(path.rfind(g_run_dir + "/stats/", 0), 0u) << path;
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "Application Name: tester\nPackets: 5\nBytes: 300\n");
  ASSERT_EQ(orbix_set_application_stats(r, "Packets: 6"), 0);  // rewritten whole, not appended
  text.str("");
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "Application Name: tester\nPackets: 6\n");

  std::stringstream info;
  info << std::ifstream(g_run_dir + "/dev/lo/info").rdbuf();
  EXPECT_NE(info.str().find("Polling Mode:"), std::string::npos);
  bool listed = false;
  orbix_if *all = orbix_findalldevs();
  for (orbix_if *i = all; i; i = i->next)
    if (strcmp(i->name, "lo") == 0) listed = strcmp(i->module, "orbix") == 0 && i->if_index == 1 && i->up == 1;
  orbix_freealldevs(all);
  EXPECT_TRUE(listed);
  orbix_close(r);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // gone with the ring
}

TEST(UserRing, OpensDevicesByNameAndRefusesWhatItCannotServe) {
  NEED_NETNS();
  orbix_ring *r = orbix_open("none", 1500, 0);  // set up without a device
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->device_name, "none");
  EXPECT_EQ(orbix_get_num_rx_channels(r), 1);
  orbix_virtual_device vd = {};
  EXPECT_EQ(orbix_set_virtual_device(r, &vd), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  orbix_close(r);

  orbix_ring *rings[4] = {};
  EXPECT_EQ(orbix_open_multichannel("lo@3", 1500, 0, rings), 1);  // one channel: "lo@0"
  ASSERT_NE(rings[0], nullptr);
  EXPECT_STREQ(rings[0]->device_name, "lo@0");
  orbix_close(rings[0]);

  r = orbix_open("stack:lo", 1500, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(orbix_set_cluster(r, 5, 0), -7);  // the stack module empties the cluster slots
  orbix_close(r);

  errno = 0;
  EXPECT_EQ(orbix_open("nosuchdev0", 1500, 0), nullptr);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(orbix_open("lo,(bad", 1500, 0), nullptr);
  EXPECT_EQ(orbix_open("lo", 1500, ORBIX_FLAG_RX_PACKET_BOUNCE), nullptr);
}

TEST(UserRing, ClusterMembersShareTheTraffic) {
  NEED_NETNS();
  orbix_ring *a = open_lo(1500, 0), *b = open_lo(1500, 0);
  ASSERT_TRUE(a && b);
  for (orbix_ring *r : {a, b}) {
    ASSERT_EQ(orbix_set_cluster(r, 42, 0), 0);
    ASSERT_EQ(orbix_set_bpf_filter(r, "ether proto 0x88b5"), 0);
    ASSERT_EQ(orbix_enable_ring(r), 0);
  }
  int s = sender();
  for (uint32_t i = 0; i < 200; i++) {
    auto f = frame(i, 100);
    send(s, f.data(), f.size(), 0);
  }
  close(s);
  usleep(200000);
  uint32_t counts[2] = {};
  for (int k = 0; k < 2; k++) {
    u_char *p;
    orbix_pkthdr h;
    while (orbix_recv(k ? b : a, &p, 0, &h, 0) == 1) counts[k]++;
  }
  EXPECT_EQ(counts[0] + counts[1], 200u);  // each frame to one member only
  orbix_close(a);
  orbix_close(b);
}

}  // namespace
