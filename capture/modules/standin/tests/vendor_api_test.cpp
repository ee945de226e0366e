// The "fbcard" and "nt" modules through the ring API, over the stand-in
// libraries: transmit areas, filters on running rings, refused filters,
// loss accounting, flow offload, forwarding and burst receive.
//
// Run by tests/capture/test_vendor_api.sh inside a network namespace with
// the veth pair va/vb and the stand-ins installed, with
//   FB_STANDIN_PORTS="va;pcap:F;pcap:F;pcap:F"
//   NT_STANDIN_ADAPTERS="va,pcap:F,pcap:F,pcap:F;pcap:F,pcap:F"
//   FB_STANDIN_BUFFER_KB=NT_STANDIN_BUFFER_KB=1024, VENDOR_TEST_PCAP=F,
//   NT_STANDIN_INLINE="4>0" (frames of port 4 handed back go out on va).
// Every file port is read once per process, so each test uses its own.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../tests/hw_rule_bytes.h"
#include "orbix_modules.h"

namespace {

const char *pcap_file() {
  const char *f = getenv("VENDOR_TEST_PCAP");
  return f ? f : "";
}

// Frames of the fixture a BPF expression keeps, counted by libpcap.
unsigned expected(const char *filter) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(pcap_file(), err);
  if (!p) return 0;
  struct bpf_program prog = {};
  if (filter && pcap_compile(p, &prog, filter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
    pcap_close(p);
    return 0;
  }
  unsigned n = 0;
  struct pcap_pkthdr *h;
  const u_char *d;
  while (pcap_next_ex(p, &h, &d) == 1)
    if (!filter || pcap_offline_filter(&prog, h, d)) n++;
  if (filter) pcap_freecode(&prog);
  pcap_close(p);
  return n;
}

orbix_ring *open_enabled(const char *dev, uint32_t flags, int mode = ORBIX_RECV_ONLY, const char *filter = nullptr,
                         int *filter_rc = nullptr) {
  orbix_ring *r = orbix_open(dev, 65535, flags);
  if (!r) return nullptr;
  orbix_set_socket_mode(r, mode);
  if (filter) *filter_rc = orbix_set_bpf_filter(r, filter);
  if (orbix_enable_ring(r) != 0) {
    orbix_close(r);
    return nullptr;
  }
  return r;
}

// Receives until nothing arrives for half a second; checks each frame with
// `check` when given.
template <class F>
unsigned drain(orbix_ring *r, F &&check) {
  unsigned n = 0;
  int idle = 0;
  while (idle < 500) {
    u_char *data = nullptr;
    orbix_pkthdr h;
    int rc = orbix_recv(r, &data, 0, &h, 0);
    if (rc < 0) break;
    if (rc == 0) {
      usleep(1000);
      idle++;
      continue;
    }
    idle = 0;
    n++;
    check(data, h);
  }
  return n;
}
unsigned drain(orbix_ring *r) {
  return drain(r, [](const u_char *, const orbix_pkthdr &) {});
}

// A raw socket on the peer end of the veth pair.
struct Peer {
  int fd = -1;
  int ifindex = 0;
  explicit Peer(const char *ifname) {
    fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    ifindex = (int)if_nametoindex(ifname);
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifindex;
    if (fd >= 0) bind(fd, (struct sockaddr *)&sll, sizeof sll);
    received();  // start counting from here
  }
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  // Frames that reached the socket since the last call (kept or not).
  unsigned received() {
    struct tpacket_stats st = {};
    socklen_t len = sizeof st;
    getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len);
    return st.tp_packets;
  }
  // Frames that came in on the interface (not those it sent), VLAN tags
  // back in place, until `want` arrived or nothing came for `quiet_ms`.
  std::vector<std::vector<uint8_t>> incoming(size_t want, int quiet_ms) {
    int on = 1;
    setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> buf(65536);
    struct pollfd p = {fd, POLLIN, 0};
    while (got.size() < want && poll(&p, 1, quiet_ms) == 1) {
      struct sockaddr_ll from = {};
      char ctl[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
      struct iovec iov = {buf.data(), buf.size()};
      struct msghdr m = {};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      ssize_t n = recvmsg(fd, &m, 0);
      if (n < 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      std::vector<uint8_t> f(buf.begin(), buf.begin() + n);
      for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
        struct tpacket_auxdata aux;
        memcpy(&aux, CMSG_DATA(c), sizeof aux);
        if (!(aux.tp_status & TP_STATUS_VLAN_VALID) || f.size() < 12) continue;
        uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) && aux.tp_vlan_tpid ? aux.tp_vlan_tpid : 0x8100;
        const uint8_t tag[4] = {(uint8_t)(tpid >> 8), (uint8_t)tpid, (uint8_t)(aux.tp_vlan_tci >> 8),
                                (uint8_t)aux.tp_vlan_tci};
        f.insert(f.begin() + 12, tag, tag + 4);
      }
      got.push_back(std::move(f));
    }
    return got;
  }
  void send_frames(unsigned count, size_t size) {
    std::vector<uint8_t> f(size, 0);
    memcpy(f.data(), "\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00", 14);
    for (unsigned i = 0; i < count; i++) {
      memcpy(f.data() + 20, &i, 4);
      while (::send(fd, f.data(), f.size(), 0) < 0 && errno == ENOBUFS) usleep(100);
    }
  }
};

std::vector<char> frame(size_t size) {
  std::vector<char> f(size, 0x5a);
  memcpy(f.data(), "\x02\0\0\0\0\x01\x02\0\0\0\0\x02\x88\xb5", 14);  // local experimental type
  return f;
}

// ---- Fiberblaze ----

TEST(Fbcard, TransmitAreasAreReusedOnlyOnceTheCardHasSentThem) {
  orbix_ring *r = open_enabled("fbcard:0:0", 0, ORBIX_SEND_ONLY);
  ASSERT_NE(r, nullptr);
  Peer peer("vb");
  auto f = frame(1500);
  // Two areas of 2 MiB hold 1398 frames of 1500 bytes each; the next frame
  // needs a third area while the first has not been reported sent.
  unsigned sent = 0;
  while (sent < 10000 && r->ops.send(r, f.data(), 1500, 0) == 1500) sent++;
  EXPECT_EQ(sent, 2u * 1398);
  EXPECT_EQ(r->ops.send(r, f.data(), 1500, 0), -1);
  EXPECT_EQ(orbix_flush_tx_packets(r), 0);
  EXPECT_EQ(r->ops.send(r, f.data(), 1500, 1), 1500) << "the first area is free again";
  usleep(200000);
  EXPECT_EQ(peer.received(), sent + 1);
  orbix_close(r);
}

TEST(Fbcard, EveryFrameBatchIsFlushedAt8192) {
  orbix_ring *r = open_enabled("fbcard:0:0", 0, ORBIX_SEND_ONLY);
  ASSERT_NE(r, nullptr);
  Peer peer("vb");
  auto f = frame(64);
  for (int i = 0; i < 8191; i++) ASSERT_EQ(r->ops.send(r, f.data(), 64, 0), 64);
  usleep(200000);
  EXPECT_EQ(peer.received(), 0u);
  ASSERT_EQ(r->ops.send(r, f.data(), 64, 0), 64);
  usleep(200000);
  EXPECT_EQ(peer.received(), 8192u);
  orbix_close(r);
}

TEST(Fbcard, FramesOver65535BytesAreRefused) {
  orbix_ring *r = open_enabled("fbcard:0:0", 0, ORBIX_SEND_ONLY);
  ASSERT_NE(r, nullptr);
  std::vector<char> big(70000, 0);
  errno = 0;
  EXPECT_EQ(r->ops.send(r, big.data(), (u_int)big.size(), 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  orbix_close(r);
}

TEST(Fbcard, FilterSetOnARunningRingTakesEffect) {
  orbix_ring *r = open_enabled("fbcard:1:a00", 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orbix_set_bpf_filter(r, "udp"), 0);
  EXPECT_EQ(r->userspace_bpf_set, 0) << "the card filters";
  unsigned udp = 0;
  unsigned n = drain(r, [&](const u_char *d, const orbix_pkthdr &h) {
    bool is_udp = h.caplen > 23 && ((d[12] == 0x08 && d[13] == 0 && d[23] == 17) ||
                                    (h.caplen > 20 && d[12] == 0x86 && d[13] == 0xdd && d[20] == 17));
    udp += is_udp;
  });
  EXPECT_EQ(n, expected("udp"));
  EXPECT_EQ(udp, n);
  orbix_stat st = {};
  orbix_stats(r, &st);
  EXPECT_EQ(st.recv, n) << "the ring counts what the card kept";
  orbix_close(r);
}

TEST(Fbcard, ARefusedCardFilterFailsAndLeavesTheRingAsItWas) {
  orbix_ring *r = open_enabled("fbcard:2:a00", 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(orbix_set_bpf_filter(r, "fbcard:(ip.bogus = 1)"), -2);
  EXPECT_EQ(r->userspace_bpf_set, 0);
  EXPECT_EQ(drain(r), expected(nullptr));
  orbix_close(r);
}

TEST(Fbcard, ExpressionsTheCardCannotSayRunInSoftware) {
  orbix_ring *r = open_enabled("fbcard:3:a00", 0);
  ASSERT_NE(r, nullptr);
  // Accepted by the card first, then replaced by one it cannot hold.
  ASSERT_EQ(orbix_set_bpf_filter(r, "tcp"), 0);
  ASSERT_EQ(r->userspace_bpf_set, 0);
  ASSERT_EQ(orbix_set_bpf_filter(r, "not tcp"), 0);
  EXPECT_EQ(r->userspace_bpf_set, 1);
  EXPECT_EQ(drain(r), expected("not tcp")) << "the card's tcp filter must be gone";
  orbix_stat st = {};
  orbix_stats(r, &st);
  EXPECT_EQ(st.recv, expected(nullptr));
  orbix_close(r);
}

// A ring that does not receive while frames arrive: the receive memory
// (1 MiB here) fills and the rest is counted as dropped.
void check_loss(const char *dev, uint32_t flags) {
  orbix_ring *r = open_enabled(dev, flags);
  ASSERT_NE(r, nullptr);
  Peer peer("vb");
  const unsigned sent = 4000;
  peer.send_frames(sent, 1000);
  usleep(300000);
  unsigned got = drain(r);
  orbix_stat st = {};
  orbix_stats(r, &st);
  EXPECT_GT(st.drop, 0u);
  EXPECT_LT(got, sent);
  EXPECT_EQ(got + st.drop, sent) << dev;
  orbix_close(r);
}

TEST(Fbcard, FullReceiveMemoryDropsAreCounted) { check_loss("fbcard:0:a00", 0); }

// ---- Napatech ----

TEST(Nt, PortRangesAreRefusedAndCaptureGoesOn) {
  orbix_ring *r = orbix_open("nt:1", 65535, 0);
  ASSERT_NE(r, nullptr);
  orbix_set_socket_mode(r, ORBIX_RECV_ONLY);
  ASSERT_EQ(orbix_enable_ring(r), 0);
  EXPECT_EQ(orbix_set_bpf_filter(r, "portrange 1000-2000"), -4);
  std::string many;
  for (int p = 1; p <= 64; p++) many += (p > 1 ? " or port " : "port ") + std::to_string(p);
  EXPECT_EQ(orbix_set_bpf_filter(r, many.c_str()), -4) << "64 rules";
  EXPECT_EQ(drain(r), expected(nullptr)) << "the port assignment stays";
  orbix_close(r);
}

TEST(Nt, ARefusalMidwayRestoresThePortAndFiltersInSoftware) {
  // 40 port rules, each for TCP and UDP both ways, on two ports: more
  // assignments than the adapter holds.
  std::string filter = "port 80 or port 443 or port 53 or port 22";
  for (int p = 1; p <= 36; p++) filter += " or port " + std::to_string(p);
  int rc = 99;
  orbix_ring *r = open_enabled("nt:2,3", 0, ORBIX_RECV_ONLY, filter.c_str(), &rc);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(r->userspace_bpf_set, 1);
  EXPECT_EQ(drain(r), 2 * expected(filter.c_str()));
  orbix_stat st = {};
  orbix_stats(r, &st);
  EXPECT_EQ(st.recv, 2 * expected(nullptr)) << "both ports reach the stream again";
  orbix_close(r);
}

TEST(Nt, StreamRingsFilterInSoftware) {
  orbix_ring *r = orbix_open("nt:stream5", 65535, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(orbix_set_bpf_filter(r, "udp"), 0);
  EXPECT_EQ(r->userspace_bpf_set, 1);
  orbix_close(r);
}

// 10.0.0.1:1234 -> 10.0.0.2:80 over TCP.
orbix_hw_rule flow_rule(uint32_t action, uint32_t value) {
  return v4_rule(action, 0x0A000001, 0x0A000002, 1234, 80, 6, value);
}

TEST(Nt, UnlearnedFlowsAreReadBack) {
  orbix_ring *r = open_enabled("nt:0", ORBIX_FLAG_NT_FLOW_OFFLOAD);
  ASSERT_NE(r, nullptr);
  orbix_nt_flow_info info = {};
  EXPECT_EQ(orbix_recv_descriptor(r, &info, 0), 0);
  auto learn = flow_rule(2, 0xBEEF), unlearn = flow_rule(4, 0xBEEF);
  EXPECT_EQ(orbix_add_hw_rule(r, &learn), 0);
  EXPECT_EQ(orbix_add_hw_rule(r, &unlearn), 0);
  ASSERT_EQ(orbix_recv_descriptor(r, &info, 0), 1);
  EXPECT_EQ(info.id, 0xBEEFu);
  EXPECT_EQ(info.cause, 0);
  EXPECT_EQ(orbix_add_hw_rule(r, &unlearn), -1) << "the flow is gone";
  orbix_close(r);
}

// With receive-bounce on, every received frame carries the transmit-suppress
// mark and forwarding clears it: the adapter, in line from port 4 to va,
// sends exactly the frames forwarded, in order, and nothing else.
TEST(Nt, InLineForwardingSendsOnlyTheFramesForwarded) {
  orbix_ring *plain = open_enabled("nt:4", 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(orbix_send_last_rx_packet(plain, 0), ORBIX_ERR_NOT_CONFIGURED);
  orbix_close(plain);
  Peer peer("vb");
  int room = 8 << 20;  // every forwarded frame waits there until the end
  setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  orbix_ring *r = open_enabled("nt:4", ORBIX_FLAG_RX_PACKET_BOUNCE);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(orbix_send_last_rx_packet(r, 0), ORBIX_ERR_NOT_FOUND);
  std::vector<std::vector<uint8_t>> forwarded;
  unsigned n = 0;
  bool residue_ok = true;
  drain(r, [&](const u_char *data, const orbix_pkthdr &h) {
    // The adapter stores the frame check sequence behind the frame: over
    // both, CRC-32 leaves the fixed residue.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < h.caplen + 4; i++) {
      crc ^= data[i];
      for (int k = 0; k < 8; k++) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    residue_ok = residue_ok && (crc ^ 0xFFFFFFFFu) == 0x2144DF1Cu;
    if (n++ % 3 == 0) {
      EXPECT_EQ(orbix_send_last_rx_packet(r, 0), 0);
      forwarded.emplace_back(data, data + h.caplen);
    }
  });
  EXPECT_TRUE(residue_ok);
  ASSERT_EQ(n, expected(nullptr));
  orbix_close(r);  // hands the last frame back too
  auto got = peer.incoming(forwarded.size() + 1, 500);
  EXPECT_EQ(got.size(), forwarded.size());
  EXPECT_TRUE(got == forwarded) << "the frames out on va are not the ones forwarded";
}

TEST(Nt, BurstReceiveHandsOverWholeSegments) {
  orbix_ring *r = open_enabled("nt:5", ORBIX_FLAG_MOD_BIT11);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->ops.recv_extended, nullptr);
  orbix_nt_burst_pkt pkts[64];
  unsigned total = 0;
  for (int idle = 0; idle < 500;) {
    int n = orbix_recv_extended(r, reinterpret_cast<u_char **>(pkts), 64, nullptr, 0, 0);
    ASSERT_GE(n, 0);
    if (n == 0) {
      idle++;
      usleep(1000);
      continue;
    }
    for (int i = 0; i < n; i++) EXPECT_EQ(pkts[i].caplen, pkts[i].len);
    total += n;
  }
  EXPECT_EQ(total, expected(nullptr));
  orbix_close(r);
}

TEST(Nt, FullReceiveMemoryDropsAreCounted) { check_loss("nt:0", 0); }

}  // namespace
