// Queue rings opened through the capture API on a cluster of this process.
#include <poll.h>

#include <chrono>
#include <thread>

#include "dx_test_util.h"
#include "orbix.h"

namespace {

// Exercises the capture API's dx: device on a cluster this process creates. It covers parsing of
// the device text, times and lengths in packet headers, the pollable descriptor, break-loop
// handling and sending. make sets the hugepage mount and a private run directory, builds a cluster
// of 512 buffers of 1536 bytes with one queue, and takes a packet handle. send fills that handle
// and hands it to the queue, publishing at once. open names a queue as dx:<id>@<n> and enables the
// ring. TearDown closes the ring before destroying the cluster it reads from.
class DxQueueRing : public ::testing::Test {
 protected:
  void make() {
    std::string mount = dxtest::hugepage_mount();
    dxtest::private_run_dir();
    orbix_dx_set_hugepage_mountpoint(mount.c_str());
    id = dxtest::next_id();
    cluster = orbix_dx_create_cluster(id, 1536, 8, 512, -1, mount.c_str(), 0);
    ASSERT_NE(cluster, nullptr) << "cluster: " << strerror(errno);
    ASSERT_EQ(orbix_dx_create_queue_and_pool(cluster, 64, 4, &queue, nullptr), 0) << "queue: " << strerror(errno);
    ASSERT_NE(queue, nullptr);
    h = orbix_dx_get_packet_handle(cluster);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override {
    orbix_close(ring);
    orbix_dx_destroy_cluster(cluster);
  }
  bool open(const std::string &name, uint32_t flags = 0) {
    ring = orbix_open(name.c_str(), 1600, flags);
    return ring && orbix_enable_ring(ring) == 0;
  }
  void send(uint16_t len, uint32_t sec, uint32_t nsec, uint8_t fill = 0xab) {
    memset(orbix_dx_cluster_packet_data(h, cluster), fill, len);
    h->len = len;
    h->seconds = sec;
    h->nanoseconds = nsec;
    h->hash = 77;
    // A successful send trades h for another free buffer, so the same variable is refilled on the
    // next call.
    ASSERT_GE(orbix_dx_send_packet(queue, &h, 1), 0);
  }
  uint32_t id = 0;
  orbix_dx_cluster *cluster = nullptr;
  orbix_dx_queue *queue = nullptr;
  orbix_dx_packet_handle *h = nullptr;
  orbix_ring *ring = nullptr;
};

// The 512 here must match make's buffer count so the skip check asks for enough pages.
#define NEED_CLUSTER() DX_NEED_FIXTURE(dxtest::cluster_pages(512))

TEST_F(DxQueueRing, DeviceTextNamesClusterAndQueueByDigitsOnly) {
  NEED_CLUSTER();
  // Each text is refused with EINVAL: a non-digit id, an empty id, junk after the digits, a
  // non-digit queue, a second @, and a queue number of 70000.
  for (const char *bad : {"dx:abc", "dx:", "dx:12x@0", "dx:1@q", "dx:1@2@3", "dx:1@70000"}) {
    errno = 0;
    EXPECT_EQ(orbix_open(bad, 1600, 0), nullptr) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  // An open ring holds lock state 1 on queue 0 and closing releases it. ring is nulled so TearDown
  // does not close it twice.
  ASSERT_TRUE(open("dx:" + std::to_string(id))) << strerror(errno);  // queue 0
  EXPECT_EQ(orbix_dx_queue_lock_state(queue, 0), 1);
  orbix_close(ring);
  ring = nullptr;
  EXPECT_EQ(orbix_dx_queue_lock_state(queue, 0), 0);
  errno = 0;
  // Well-formed text naming a queue that was never created fails, but the test does not require
  // EINVAL.
  EXPECT_EQ(orbix_open(("dx:" + std::to_string(id) + "@5").c_str(), 1600, 0), nullptr);  // no such queue
  EXPECT_NE(errno, 0);
}

TEST_F(DxQueueRing, PacketTimesLengthsAndCopies) {
  NEED_CLUSTER();
  ASSERT_TRUE(open("dx:" + std::to_string(id) + "@0")) << strerror(errno);
  send(100, 1700000000, 0);  // a whole second
  send(60, 5, 123456789);
  send(70, 0, 0);
  send(80, 0, 0);
  u_char *data = nullptr;
  orbix_pkthdr hdr = {};
  ASSERT_EQ(orbix_recv(ring, &data, 0, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 100u);
  EXPECT_EQ(hdr.ts.tv_sec, 1700000000u);
  // timestamp_ns is seconds times 10^9 plus nanoseconds. 1700000000 s gives 1.7e18. 5 s with
  // 123456789 ns gives 5123456789, and tv_usec is truncated to 123456.
  EXPECT_EQ(hdr.extended_hdr.timestamp_ns, 1700000000ull * 1000000000ull);
  EXPECT_EQ(hdr.extended_hdr.pkt_hash, 77u);
  EXPECT_EQ(data[99], 0xab);
  ASSERT_EQ(orbix_recv(ring, &data, 0, &hdr, 0), 1);
  EXPECT_EQ(hdr.ts.tv_usec, 123456u);
  EXPECT_EQ(hdr.extended_hdr.timestamp_ns, 5123456789ull);
  ASSERT_EQ(orbix_recv(ring, &data, 0, &hdr, 0), 1);  // zero copy, no time, no software stamps
  EXPECT_EQ(hdr.ts.tv_sec, 0u);
  u_char buf[32];
  u_char *p = buf;
  // A nonzero buffer length makes recv copy. The 80-byte packet is cut to caplen 32 while len
  // stays 80, and its zero time is replaced by the current time.
  ASSERT_EQ(orbix_recv(ring, &p, sizeof buf, &hdr, 0), 1);  // copy: now, cut to the buffer
  EXPECT_GT(hdr.ts.tv_sec, 1700000000u);
  EXPECT_EQ(hdr.caplen, 32u);
  EXPECT_EQ(hdr.len, 80u);
  // The queue is now empty, so a non-waiting receive returns 0 and the stats count exactly the
  // four packets.
  EXPECT_EQ(orbix_recv(ring, &data, 0, &hdr, 0), 0);
  orbix_stat st;
  ASSERT_EQ(orbix_stats(ring, &st), 0);
  EXPECT_EQ(st.recv, 4u);
}

TEST_F(DxQueueRing, SelectableDescriptorOutlivesABreakLoop) {
  NEED_CLUSTER();
  ASSERT_TRUE(open("dx:" + std::to_string(id) + "@0")) << strerror(errno);
  int fd = orbix_get_selectable_fd(ring);
  ASSERT_GE(fd, 0);
  auto readable = [&](int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  };
  // Before any packet the descriptor is not readable; one sent packet makes it readable within a
  // second.
  EXPECT_FALSE(readable(20));
  send(60, 1, 0);
  EXPECT_TRUE(readable(1000));
  u_char *data;
  orbix_pkthdr hdr;
  ASSERT_EQ(orbix_recv(ring, &data, 0, &hdr, 0), 1);
  EXPECT_EQ(orbix_recv(ring, &data, 0, &hdr, 0), 0);  // drains and re-arms
  EXPECT_FALSE(readable(20));
  orbix_breakloop(ring);
  send(60, 2, 0);
  EXPECT_TRUE(readable(1000)) << "the wake thread must survive a break-loop";
}

TEST_F(DxQueueRing, WaitingReceiveEndsOnBreakWithEintr) {
  NEED_CLUSTER();
  ASSERT_TRUE(open("dx:" + std::to_string(id) + "@0")) << strerror(errno);
  // The helper thread breaks the loop after 30 ms while the main thread is blocked in a waiting
  // receive, whose last argument is 1.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    orbix_breakloop(ring);
  });
  u_char *data;
  orbix_pkthdr hdr;
  errno = 0;
  EXPECT_EQ(orbix_recv(ring, &data, 0, &hdr, 1), 0);
  EXPECT_EQ(errno, EINTR);
  t.join();
}

TEST_F(DxQueueRing, SendTakesTheProducerSideAndRefusesOversize) {
  NEED_CLUSTER();
  // A second cluster queue to send into; the ring consumes queue 1's pool.
  orbix_dx_queue *q1 = nullptr;
  // The new queue gets index 1, which the ring then opens, so the ring's sends land in the queue
  // it reads.
  ASSERT_EQ(orbix_dx_create_queue_and_pool(cluster, 64, 4, &q1, nullptr), 0);
  ASSERT_TRUE(open("dx:" + std::to_string(id) + "@1")) << strerror(errno);
  char big[1600] = {};
  errno = 0;
  // 1537 is one byte over the 1536-byte buffers. The refusal comes before the producer side is
  // taken, so queue 1's lock state stays 0.
  EXPECT_EQ(orbix_send(ring, big, 1537, 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(orbix_dx_queue_lock_state(q1, 1), 0);
  memcpy(big, "hello", 5);
  // A fitting send returns its length and leaves the ring holding queue 1's producer side.
  EXPECT_EQ(orbix_send(ring, big, 64, 1), 64);
  EXPECT_EQ(orbix_dx_queue_lock_state(q1, 1), 1);
  u_char *data;
  orbix_pkthdr hdr;
  ASSERT_EQ(orbix_recv(ring, &data, 0, &hdr, 0), 1);  // sent to its own queue, received back
  EXPECT_EQ(memcmp(data, "hello", 5), 0);
  void *meta = nullptr;
  uint32_t meta_len = 0;
  // The spare op fills a metadata pointer and a length of 40; the other outputs may be null.
  EXPECT_EQ(orbix_call_spare_op(ring, &meta, &meta_len, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(meta_len, 40u);
  EXPECT_NE(meta, nullptr);
}

}  // namespace
