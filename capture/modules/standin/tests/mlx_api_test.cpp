// The "mlx" module through the ring API over the stand-in verbs provider:
// queue reservation, a filter that falls back to software on a running
// ring, and loss accounting on the ring of queue 0.
//
// Run by tests/capture/test_mlx_api.sh inside a network namespace with the
// veth pair va/vb, VERBS_STANDIN_NETDEVS=va and the stand-in first in
// LD_LIBRARY_PATH. Frames are sent on vb by the test itself.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "orbix_modules.h"

namespace {

// An IPv4/TCP frame from src:sport to 10.0.0.9:80.
std::vector<uint8_t> tcp_frame(const char *src, uint16_t sport) {
  std::vector<uint8_t> f(60, 0);
  const uint8_t dst_mac[6] = {0x02, 0, 0, 0, 0, 0x02}, src_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  memcpy(&f[0], dst_mac, 6);
  memcpy(&f[6], src_mac, 6);
  f[12] = 0x08;
  f[14] = 0x45;
  f[17] = 40;  // total length
  f[22] = 64;
  f[23] = 6;
  inet_pton(AF_INET, src, &f[26]);
  inet_pton(AF_INET, "10.0.0.9", &f[30]);
  f[34] = (uint8_t)(sport >> 8), f[35] = (uint8_t)sport;
  f[37] = 80;
  f[46] = 0x50;
  return f;
}

void send_on_peer(const std::vector<std::vector<uint8_t>> &frames) {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  ASSERT_GE(fd, 0);
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = (int)if_nametoindex("vb");
  sll.sll_halen = 6;
  for (const auto &f : frames)
    ASSERT_EQ(sendto(fd, f.data(), f.size(), 0, (struct sockaddr *)&sll, sizeof sll), (ssize_t)f.size());
  close(fd);
}

// Frames received within the time, by source port.
std::vector<uint16_t> receive(orbix_ring *r, double seconds) {
  std::vector<uint16_t> ports;
  for (int i = 0; i < (int)(seconds * 1000); i++) {
    u_char *data = nullptr;
    orbix_pkthdr h;
    while (orbix_recv(r, &data, 0, &h, 0) == 1) ports.push_back((uint16_t)(data[34] << 8 | data[35]));
    usleep(1000);
  }
  return ports;
}

orbix_ring *open_enabled(const char *dev, uint32_t flags) {
  orbix_ring *r = orbix_open(dev, 65535, flags);
  if (!r) return nullptr;
  orbix_set_socket_mode(r, ORBIX_RECV_ONLY);
  if (orbix_enable_ring(r) != 0) {
    orbix_close(r);
    return nullptr;
  }
  return r;
}

TEST(MlxApi, EachQueueOpensOnce) {
  setenv("ORBIX_RSS", "2", 1);
  orbix_ring *q0 = orbix_open("mlx:mlx5_0@0", 1518, 0);
  ASSERT_NE(q0, nullptr);
  EXPECT_EQ(orbix_get_num_rx_channels(q0), 2);
  EXPECT_EQ(orbix_open("mlx:mlx5_0@0", 1518, 0), nullptr);
  EXPECT_EQ(orbix_open("mlx:mlx5_0@2", 1518, 0), nullptr);
  orbix_ring *q1 = orbix_open("mlx:mlx5_0@1", 1518, 0);
  EXPECT_NE(q1, nullptr);
  orbix_close(q1);
  // Free again once closed.
  q1 = orbix_open("mlx:mlx5_0@1", 1518, 0);
  EXPECT_NE(q1, nullptr);
  orbix_close(q1);
  orbix_close(q0);
  unsetenv("ORBIX_RSS");
}

TEST(MlxApi, FilterFallingBackAdmitsWhatTheRingAdmittedAtOpen) {
  orbix_ring *r = open_enabled("mlx:mlx5_0", ORBIX_FLAG_PROMISC);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orbix_set_bpf_filter(r, "ip host 10.0.0.1"), 0);
  // Mixed negated and plain terms: software. The earlier host rules and their
  // DROP default must go, or the new filter's frames from other hosts would
  // never arrive.
  ASSERT_EQ(orbix_set_bpf_filter(r, "tcp port 80 or not ip host 10.0.0.1"), 0);
  send_on_peer({tcp_frame("10.0.0.1", 1001), tcp_frame("10.0.0.7", 1002), tcp_frame("10.0.0.1", 1003)});
  EXPECT_EQ(receive(r, 0.5), (std::vector<uint16_t>{1001, 1002, 1003}));
  orbix_close(r);
}

TEST(MlxApi, LossIsReportedByQueueZeroWithAllQueuesOpen) {
  setenv("ORBIX_RX_QUEUE_SIZE", "64", 1);
  std::vector<std::vector<uint8_t>> burst;
  for (uint16_t i = 0; i < 100; i++) burst.push_back(tcp_frame("10.0.0.1", (uint16_t)(2000 + i)));

  orbix_ring *r = open_enabled("mlx:mlx5_0", ORBIX_FLAG_PROMISC);
  ASSERT_NE(r, nullptr);
  send_on_peer(burst);
  usleep(300000);
  orbix_stat st = {};
  ASSERT_EQ(orbix_stats(r, &st), 0);
  EXPECT_EQ(st.drop, 36u);  // 64 buffers posted, none returned yet
  EXPECT_EQ(receive(r, 0.2).size(), 64u);
  orbix_close(r);

  // Two queues, only queue 0 open: its loss cannot be told from the other's.
  setenv("ORBIX_RSS", "2", 1);
  r = open_enabled("mlx:mlx5_0@0", ORBIX_FLAG_PROMISC);
  ASSERT_NE(r, nullptr);
  send_on_peer(burst);
  usleep(300000);
  ASSERT_EQ(orbix_stats(r, &st), 0);
  EXPECT_EQ(st.drop, 0u);
  orbix_close(r);
  unsetenv("ORBIX_RSS");
  unsetenv("ORBIX_RX_QUEUE_SIZE");
}

}  // namespace
