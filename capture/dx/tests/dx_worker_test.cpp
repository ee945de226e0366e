// Workers: the fan-out's shared buffers, the balancer's choices and the time
// merger's order.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>
#include <random>
#include <set>
#include <vector>

#include "dx_test_util.h"

namespace {

// `buffers_of` just returns its argument (2048 by default), so that NEED_CLUSTER sizes the page
// requirement with the same default that `make` uses.
class DxWorker : public ::testing::Test {
 protected:
  static uint32_t buffers_of(uint32_t buffers = 2048) { return buffers; }
  void make(uint32_t buffers = 2048) {
    std::string mount = dxtest::hugepage_mount();
    dxtest::private_run_dir();
    cluster = orbix_dx_create_cluster(dxtest::next_id(), 1536, 0, buffers, -1, mount.c_str(), 0);
    ASSERT_NE(cluster, nullptr) << "cluster: " << strerror(errno);
  }
  void TearDown() override { orbix_dx_destroy_cluster(cluster); }
  // Buffer index taken from the handle's record; it keys the holder count below.
  uint32_t index_of(orbix_dx_packet_handle *h) { return orbix_dx_record_of(h)->buffer_index; }
  orbix_dx_cluster *cluster = nullptr;
};

// Passes the same optional buffer count both to the page estimate and on to the fixture macro.
#define NEED_CLUSTER(...) DX_NEED_FIXTURE(dxtest::cluster_pages(buffers_of(__VA_ARGS__)), __VA_ARGS__)

// Every buffer is held as often as its record says (1 + extra holders), the
// free stack holds only buffers nobody else holds, and what the fan-out
// hands back is never shared - whatever order sends, drains and full
// queues come in.
TEST_F(DxWorker, FanOutKeepsEveryBufferAccountedFor) {
  NEED_CLUSTER();
  const uint32_t outs = 3;
  std::vector<orbix_dx_queue *> q;
  // Three out-queues of 32 slots each, all fed by one fan-out.
  for (uint32_t i = 0; i < outs; i++) q.push_back(orbix_dx_create_queue_auto(cluster, 32));
  for (auto *x : q) ASSERT_NE(x, nullptr) << strerror(errno);
  orbix_dx_multi_queue *mq = orbix_dx_create_multi_queue(q.data(), outs);
  ASSERT_NE(mq, nullptr);
  // One receive handle per queue; each keeps holding a buffer throughout the test.
  std::vector<orbix_dx_packet_handle *> drain(outs);
  for (auto &d : drain) d = orbix_dx_get_packet_handle(cluster);
  std::vector<orbix_dx_packet_handle *> owned;  // the in-queue side's buffers
  // Forty handles stand in for the sender's own buffers. Each step takes one from the back and
  // puts one at the front, so the count stays at 40.
  for (int i = 0; i < 40; i++) owned.push_back(orbix_dx_get_packet_handle(cluster));
  // Fixed seed, so any failing step number can be reproduced.
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; step++) {
    // k in 0..3 sends (half the steps), 4..6 works on queue k-4, and 7 only re-checks the counts.
    uint32_t k = rng() % 8;
    if (k < 4) {
      orbix_dx_packet_handle *h = owned.back();
      owned.pop_back();
      h->len = 60;
      // Mask 1..7 is every non-empty subset of the three queues.
      uint64_t mask = 1 + rng() % 7;
      orbix_dx_multi_queue_send(mq, &h, mask, 0);
      // When the send leaves `h` null, a fresh handle takes its place.
      if (!h) h = orbix_dx_get_packet_handle(cluster);
      ASSERT_NE(h, nullptr);
      // Whatever handle the sender gets back must have no other holder.
      ASSERT_EQ(orbix_dx_record_of(h)->extra_holders, 0) << "step " << step;
      owned.insert(owned.begin(), h);
    } else if (k < 7) {
      uint32_t i = k - 4;
      // Receiving two times in three and syncing with 0 half the time varies the order in which
      // queue slots get released.
      if (rng() % 3 != 0) orbix_dx_recv_packet(q[i], &drain[i], 0);
      if (rng() % 2) orbix_dx_sync_queue(q[i], 0);
      orbix_dx_sync_queue(q[i], 1);
    }
    // Count every place that holds a buffer.
    std::map<uint32_t, int> held;
    for (auto *h : owned) held[index_of(h)]++;
    for (auto *h : drain) held[index_of(h)]++;
    for (auto *x : q) {
      // The control block sits behind `priv`. Every one of its slots names a buffer and counts as
      // one holder.
      auto *cb = (orbix_dx_queue_control *)x->priv;
      for (uint32_t s = 0; s < cb->slots; s++) held[cb->slot[s]]++;
    }
    // A buffer on the free stack may appear in no other place.
    for (uint32_t s = 0; s < mq->free_stack->top; s++) {
      uint32_t b = mq->free_stack->entry[s];
      ASSERT_EQ(held.count(b), 0u) << "step " << step << ": buffer " << b << " is free and held";
    }
    // For example, a buffer in `owned` and in two queue slots gives n = 3, which needs
    // extra_holders = 2.
    for (auto &[b, n] : held) {
      // The record sits at index × record size in the handle table.
      auto *r = (orbix_dx_handle_record *)(cluster->handle_table + (size_t)b * cluster->handle_record_size);
      ASSERT_EQ(n, 1 + r->extra_holders) << "step " << step << ": buffer " << b;
    }
  }
}

TEST_F(DxWorker, FanOutPassesOverFullQueuesAndMasksBeyondTheQueues) {
  NEED_CLUSTER();
  std::vector<orbix_dx_queue *> q;
  for (int i = 0; i < 3; i++) q.push_back(orbix_dx_create_queue_auto(cluster, 32));
  for (auto *x : q) ASSERT_NE(x, nullptr) << strerror(errno);
  orbix_dx_multi_queue *mq = orbix_dx_create_multi_queue(q.data(), 3);
  ASSERT_NE(mq, nullptr);
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle(cluster);
  h->len = 60;
  orbix_dx_packet_handle *before = h;
  // Bits 3 and 40 name no queue, since only 0..2 exist. Nothing is sent, the call returns 0 and
  // `h` is left as it was.
  EXPECT_EQ(orbix_dx_multi_queue_send(mq, &h, 1ull << 3 | 1ull << 40, 1), 0);
  EXPECT_EQ(h, before);
  for (uint32_t first : {0u, 1u}) {
    // Fill queue `first`.
    orbix_dx_packet_handle *f = orbix_dx_get_packet_handle(cluster);
    for (int i = 0; i < 30; i++) {
      f->len = 60;
      ASSERT_GE(orbix_dx_send_packet(q[first], &f, 1), 0);
    }
    h->len = 60;
    orbix_dx_packet_handle *sent = h;
    // Mask 7 names all three queues; one is full, so two take the buffer. `sent` is now held by
    // two queues (1 + 1 extra holder), so the sender gets a different, unshared buffer back.
    EXPECT_EQ(orbix_dx_multi_queue_send(mq, &h, 7, 1), 2);
    EXPECT_NE(h, sent);
    EXPECT_EQ(orbix_dx_record_of(h)->extra_holders, 0);
    EXPECT_EQ(orbix_dx_record_of(sent)->extra_holders, 1);
    // Empty every queue again.
    orbix_dx_packet_handle *r = orbix_dx_get_packet_handle(cluster);
    // Drains every queue with one handle, so the next round starts from empty queues.
    for (auto *x : q)
      while (orbix_dx_recv_packet(x, &r, 0) > 0) {
      }
    for (auto *x : q) orbix_dx_sync_queue(x, 0);
  }
  // A fan-out over zero queues is refused with EINVAL.
  ASSERT_EQ(orbix_dx_create_multi_queue(q.data(), 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// Returns -1 for every packet, which the balancer treats as a drop.
int drop_all(orbix_dx_packet_handle *, orbix_dx_queue *, void *) { return -1; }

TEST_F(DxWorker, BalancerDropsOnNegativeIndexAndSpreadsByAddressSum) {
  NEED_CLUSTER();
  orbix_dx_queue *in = orbix_dx_create_queue_auto(cluster, 64);
  std::vector<orbix_dx_queue *> out;
  for (int i = 0; i < 2; i++) out.push_back(orbix_dx_create_queue_auto(cluster, 64));
  orbix_dx_buffer_pool *pool = orbix_dx_create_buffer_pool_auto(cluster, 16);
  ASSERT_TRUE(in && out[0] && out[1] && pool) << strerror(errno);
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle(cluster);
  // Minimal Ethernet + IPv4 frame: bytes 12-13 are 0x0800 (IPv4), byte 14 is 0x45 (version 4,
  // 5-word header), the source is at bytes 26-29 and the destination at bytes 30-33.
  auto send_v4 = [&](uint8_t last_octet) {
    uint8_t *d = orbix_dx_cluster_packet_data(h, cluster);
    memset(d, 0, 34);
    d[12] = 0x08;
    d[14] = 0x45;
    d[29] = 1;           // source 0.0.0.1
    d[33] = last_octet;  // destination 0.0.0.x
    h->len = 60;
    orbix_dx_send_packet(in, &h, 1);
  };
  // The worker has taken what was sent once the in-queue counts it received.
  auto taken = [&](uint64_t n) {
    orbix_dx_queue_stats st = {};
    for (int i = 0; i < 5000 && st.received < n; i++) {
      orbix_dx_stats(in, &st);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return st.received >= n;
  };
  // With `drop_all`, the single packet is taken but must reach neither out-queue.
  orbix_dx_worker *w = orbix_dx_run_balancer(&in, out.data(), 1, 2, pool, 0, nullptr, drop_all, nullptr, 0, -1);
  ASSERT_NE(w, nullptr);
  send_v4(1);
  ASSERT_TRUE(taken(1));
  orbix_dx_kill_worker(w);
  // Both empty: 1 + 1 = 2.
  EXPECT_EQ(orbix_dx_queue_is_empty(out[0]) + orbix_dx_queue_is_empty(out[1]), 2);
  w = orbix_dx_run_balancer(&in, out.data(), 1, 2, pool, 1, nullptr, nullptr, nullptr, 0, -1);
  ASSERT_NE(w, nullptr);
  send_v4(1);  // sum 2: queue 0
  send_v4(2);  // sum 3: queue 1
  // The received count carries over from the first balancer run, so 1 + 2 = 3.
  ASSERT_TRUE(taken(3));
  orbix_dx_kill_worker(w);  // flushes the out queues
  orbix_dx_packet_handle *r = orbix_dx_get_packet_handle(cluster);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(orbix_dx_recv_packet(out[i], &r, 0), 1) << i;
    // Queue i must hold the packet whose last destination octet is i + 1.
    EXPECT_EQ(orbix_dx_cluster_packet_data(r, cluster)[33], i + 1);
  }
  // A balancer with zero out-queues is refused with EINVAL.
  EXPECT_EQ(orbix_dx_run_balancer(&in, out.data(), 1, 0, pool, 0, nullptr, nullptr, nullptr, 0, -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(DxWorker, MergerOrdersByTimeTiesToTheLowerQueueAndFlushesWhenIdle) {
  // Needs 8192 buffers, since the pool alone takes 4096.
  NEED_CLUSTER(8192);
  std::vector<orbix_dx_queue *> in;
  for (int i = 0; i < 2; i++) in.push_back(orbix_dx_create_queue_auto(cluster, 64));
  orbix_dx_queue *out = orbix_dx_create_queue_auto(cluster, 64);
  orbix_dx_buffer_pool *pool = orbix_dx_create_buffer_pool_auto(cluster, 4096);
  ASSERT_TRUE(in[0] && in[1] && out && pool) << strerror(errno);
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle(cluster);
  struct P {
    int queue;
    uint32_t sec, nsec;
  } sent[] = {{1, 5, 0}, {0, 5, 0}, {0, 4, 999}, {1, 6, 1}, {1, 6, 2}, {0, 7, 0}};
  // Each queue's packets go in its own order; time order across queues.
  std::vector<P> q0, q1;
  for (auto &p : sent) (p.queue ? q1 : q0).push_back(p);
  // Each queue gets its packets in time order. The key is seconds × 1e9 + nanoseconds, computed as
  // a double.
  std::sort(q0.begin(), q0.end(), [](auto &a, auto &b) { return a.sec * 1e9 + a.nsec < b.sec * 1e9 + b.nsec; });
  std::sort(q1.begin(), q1.end(), [](auto &a, auto &b) { return a.sec * 1e9 + a.nsec < b.sec * 1e9 + b.nsec; });
  // All of queue 0 is sent before any of queue 1, and before the merger starts, so any
  // interleaving in the output comes from the merger.
  for (auto *list : {&q0, &q1})
    for (auto &p : *list) {
      h->len = 60;
      h->seconds = p.sec;
      h->nanoseconds = p.nsec;
      // The first data byte tags the source queue, which shows in the output which side won a tie.
      orbix_dx_cluster_packet_data(h, cluster)[0] = (uint8_t)p.queue;
      orbix_dx_send_packet(in[p.queue], &h, 1);
    }
  orbix_dx_worker *w = orbix_dx_run_time_merger(in.data(), out, 2, pool, nullptr, nullptr, nullptr, 0, -1);
  ASSERT_NE(w, nullptr);
  orbix_dx_packet_handle *r = orbix_dx_get_packet_handle(cluster);
  std::vector<std::tuple<uint32_t, uint32_t, int>> got;
  // Packets are read while the merger runs, with no more input coming, so they arrive only if it
  // flushes when idle. The wait is up to 2000 tries of 0.5 ms.
  for (int tries = 0; got.size() < 6 && tries < 2000; tries++) {
    if (orbix_dx_recv_packet(out, &r, 0) > 0)
      got.emplace_back(r->seconds, r->nanoseconds, orbix_dx_cluster_packet_data(r, cluster)[0]);
    else
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  orbix_dx_kill_worker(w);
  // Time order across queues, with the 5.0 tie going to queue 0 before queue 1.
  std::vector<std::tuple<uint32_t, uint32_t, int>> want = {{4, 999, 0}, {5, 0, 0}, {5, 0, 1},
                                                           {6, 1, 1},   {6, 2, 1}, {7, 0, 0}};
  EXPECT_EQ(got, want);
  // Clearing errno first proves that the EINVAL comes from this call.
  errno = 0;
  EXPECT_EQ(orbix_dx_run_time_merger(in.data(), out, 0, pool, nullptr, nullptr, nullptr, 0, -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
