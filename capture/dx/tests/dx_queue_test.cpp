// SPSC queues: slot counts, fullness, batch publication, filters, waiting
// and a two-thread run that checks every packet arrives whole and in order.
#include <thread>
#include <vector>

#include "dx_test_util.h"

namespace {

// Tests the single-producer single-consumer queue directly. It covers slot and buffer counts,
// fullness, when sends become visible, size limits, filters, waiting and breaking a wait, bad slot
// contents from a peer, and a two-thread run checking order and content. make builds a cluster of
// 512 buffers by default. packet takes a free handle and fills len bytes of its data with one
// value. Sends and receives trade handles: the caller's buffer goes into the queue and a different
// one comes back, so a handle variable changes after each success.
class DxQueue : public ::testing::Test {
 protected:
  // Mirrors make's default so NEED_CLUSTER sizes its page check from the same buffer count that
  // make builds.
  static uint32_t buffers_of(uint32_t buffers = 512) { return buffers; }
  void make(uint32_t buffers = 512) {
    std::string mount = dxtest::hugepage_mount();
    dxtest::private_run_dir();
    cluster = orbix_dx_create_cluster(dxtest::next_id(), 1536, 0, buffers, -1, mount.c_str(), 0);
    ASSERT_NE(cluster, nullptr) << "cluster: " << strerror(errno);
  }
  void TearDown() override { orbix_dx_destroy_cluster(cluster); }
  orbix_dx_packet_handle *packet(uint16_t len, uint8_t fill) {
    orbix_dx_packet_handle *h = orbix_dx_get_packet_handle(cluster);
    memset(orbix_dx_cluster_packet_data(h, cluster), fill, len);
    h->len = len;
    return h;
  }
  orbix_dx_cluster *cluster = nullptr;
};

// With no arguments both buffers_of and make take 512; NEED_CLUSTER(4096) passes 4096 to both.
#define NEED_CLUSTER(...) DX_NEED_FIXTURE(dxtest::cluster_pages(buffers_of(__VA_ARGS__)), __VA_ARGS__)

TEST_F(DxQueue, SlotCountsAndBuffersTaken) {
  NEED_CLUSTER();
  struct Case {
    uint32_t length, slots, batch_mask;
  } cases[] = {{1, 32, 7}, {32, 32, 7}, {33, 64, 15}, {200, 256, 63}};
  // Slots are the length rounded up to a power of two, at least 32, and batch_mask is slots / 4 -
  // 1. So 33 gives 64 slots and mask 15, and 200 gives 256 and 63.
  for (const auto &c : cases) {
    uint32_t before = cluster->lifo->top;
    orbix_dx_queue *q = orbix_dx_create_queue_auto(cluster, c.length);
    ASSERT_NE(q, nullptr) << c.length;
    auto *cb = (orbix_dx_queue_control *)q->priv;
    EXPECT_EQ(cb->slots, c.slots);
    EXPECT_EQ(cb->batch_mask, c.batch_mask);
    EXPECT_EQ(cb->cons, c.slots - 1);
    // Every slot takes one buffer from the cluster's free stack up front, so top drops by exactly
    // the slot count.
    EXPECT_EQ(before - cluster->lifo->top, c.slots);
  }
  errno = 0;
  // 100000 slots need far more than 512 buffers, giving ENOBUFS; a null cluster gives EINVAL.
  EXPECT_EQ(orbix_dx_create_queue(cluster, 100000, 50), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(orbix_dx_create_queue(nullptr, 1, 50), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(DxQueue, AtMostSlotsMinusTwoWaitAndTheRestIsDropped) {
  NEED_CLUSTER();
  orbix_dx_queue *q = orbix_dx_create_queue(cluster, 32, 0);
  orbix_dx_packet_handle *h = packet(60, 1);
  // A 32-slot queue accepts 30 packets, slots minus two, before is_full reports 1.
  for (int i = 0; i < 30; i++) {
    h->len = 60;  // each send hands back another buffer
    ASSERT_EQ(orbix_dx_send_packet(q, &h, 1), 60) << i;
  }
  EXPECT_EQ(orbix_dx_queue_is_full(q), 1);
  orbix_dx_packet_handle *before = h;
  // The refused send leaves h unchanged, so the caller still owns its buffer, and one drop is
  // counted.
  EXPECT_EQ(orbix_dx_send_packet(q, &h, 1), -1);
  EXPECT_EQ(h, before);
  orbix_dx_queue_stats st;
  ASSERT_EQ(orbix_dx_stats(q, &st), 0);
  EXPECT_EQ(st.sent, 30u);
  EXPECT_EQ(st.dropped, 1u);
}

TEST_F(DxQueue, ConsumerSeesSendsOnlyAtBatchBoundariesFlushOrSync) {
  NEED_CLUSTER();
  orbix_dx_queue *q = orbix_dx_create_queue(cluster, 64, 0);
  orbix_dx_packet_handle *h = packet(60, 2), *r = orbix_dx_get_packet_handle(cluster);
  // With 64 slots a batch is 16, from mask 15, so 15 sends without flush stay hidden from the
  // consumer.
  for (int i = 0; i < 15; i++) orbix_dx_send_packet(q, &h, 0);
  EXPECT_EQ(orbix_dx_queue_is_empty(q), 1);
  EXPECT_EQ(orbix_dx_recv_packet(q, &r, 0), 0);
  // The 16th send reaches the batch boundary and publishes all 16 at once.
  orbix_dx_send_packet(q, &h, 0);
  orbix_dx_packet_handle *burst[32];
  for (auto &b : burst) b = orbix_dx_get_packet_handle(cluster);
  EXPECT_EQ(orbix_dx_recv_packet_burst(q, burst, 32, 0), 16);
  // A 17th send is hidden again until sync_queue with 1 publishes it. A send whose last argument
  // is 1 is visible immediately.
  orbix_dx_send_packet(q, &h, 0);
  EXPECT_EQ(orbix_dx_queue_is_empty(q), 1);
  orbix_dx_sync_queue(q, 1);
  EXPECT_EQ(orbix_dx_recv_packet(q, &r, 0), 1);
  orbix_dx_send_packet(q, &h, 1);
  EXPECT_EQ(orbix_dx_recv_packet(q, &r, 0), 1);
}

TEST_F(DxQueue, SendRefusesOversizeAndZeroLengthReturnsZero) {
  NEED_CLUSTER();
  orbix_dx_queue *q = orbix_dx_create_queue(cluster, 32, 0);
  orbix_dx_packet_handle *h = packet(0, 0), *r = orbix_dx_get_packet_handle(cluster);
  // 1537 exceeds the 1536-byte buffer, so the send fails with EMSGSIZE and the handle is kept.
  h->len = 1537;
  orbix_dx_packet_handle *before = h;
  errno = 0;
  EXPECT_EQ(orbix_dx_send_packet(q, &h, 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(h, before);
  // A zero-length packet is still queued. The send returns 0 bytes, h changes, and the receiver
  // gets the original buffer.
  h->len = 0;
  EXPECT_EQ(orbix_dx_send_packet(q, &h, 1), 0);
  EXPECT_NE(h, before);
  EXPECT_EQ(orbix_dx_recv_packet(q, &r, 0), 1);
  EXPECT_EQ(r, before);
}

TEST_F(DxQueue, WaitingReceiveReturnsOnBreakAndWaitsAgainAfterwards) {
  NEED_CLUSTER();
  orbix_dx_queue *q = orbix_dx_create_queue(cluster, 32, 0);
  orbix_dx_packet_handle *r = orbix_dx_get_packet_handle(cluster);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    orbix_dx_queue_breakloop(q);
  });
  // The break ends the wait with 0 and is then cleared, so the next waiting receive blocks until
  // the sender's packet arrives.
  EXPECT_EQ(orbix_dx_recv_packet(q, &r, 1), 0);
  t.join();
  EXPECT_EQ(q->break_loop, 0u);
  orbix_dx_packet_handle *h = packet(60, 3);
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    orbix_dx_send_packet(q, &h, 1);
  });
  EXPECT_EQ(orbix_dx_recv_packet(q, &r, 1), 1);
  sender.join();
}

TEST_F(DxQueue, FilterOnSendAndOnReceive) {
  NEED_CLUSTER();
  orbix_dx_queue *q = orbix_dx_create_queue(cluster, 32, 0);
  // Removing when no filter is set fails with -1.
  EXPECT_EQ(orbix_dx_remove_bpf_filter(q), -1);
  ASSERT_EQ(orbix_dx_set_bpf_filter(q, "len > 100"), 0);
  orbix_dx_packet_handle *small = packet(60, 4), *big = packet(200, 5), *r = orbix_dx_get_packet_handle(cluster);
  orbix_dx_packet_handle *keep = small;
  // A packet the filter rejects on send returns 0 and the caller keeps its handle; a zero-length
  // send also returns 0 but trades the handle.
  EXPECT_EQ(orbix_dx_send_packet(q, &small, 1), 0);
  EXPECT_EQ(small, keep);
  EXPECT_EQ(orbix_dx_send_packet(q, &big, 1), 200);
  ASSERT_EQ(orbix_dx_remove_bpf_filter(q), 0);
  // After removal the queue holds the 200-byte packet, then the 60-byte one.
  EXPECT_EQ(orbix_dx_send_packet(q, &small, 1), 60);
  // Receiving side: the small packet is passed over, and counted.
  ASSERT_EQ(orbix_dx_set_bpf_filter(q, "len > 100"), 0);
  orbix_dx_packet_handle *big2 = packet(300, 6);
  // The 300-byte packet passes the filter and is queued behind them.
  orbix_dx_send_packet(q, &big2, 1);
  q->filter_active = 0;  // sent unfiltered; the filter runs on receive only
  // With filter_active cleared, the first receive returns the 200-byte packet unchecked. With it
  // set again, the 60-byte packet is skipped and the 300-byte one returned.
  ASSERT_EQ(orbix_dx_recv_packet(q, &r, 0), 1);
  EXPECT_EQ(r->len, 200);
  q->filter_active = 1;
  ASSERT_EQ(orbix_dx_recv_packet(q, &r, 0), 1);
  EXPECT_EQ(r->len, 300);
  orbix_dx_queue_stats st;
  orbix_dx_stats(q, &st);
  // received counts the skipped packet too: 200, 60 and 300 make 3.
  EXPECT_EQ(st.received, 3u);
}

TEST_F(DxQueue, SlotNamingNoBufferIsDroppedNotUsed) {
  NEED_CLUSTER();
  orbix_dx_queue *q = orbix_dx_create_queue(cluster, 32, 0);
  orbix_dx_packet_handle *h = packet(60, 7), *r = orbix_dx_get_packet_handle(cluster);
  orbix_dx_send_packet(q, &h, 0);
  orbix_dx_send_packet(q, &h, 1);
  auto *cb = (orbix_dx_queue_control *)q->priv;
  // Slot 0 now names an index past the buffer count, and slot 1's record claims 1600 bytes, more
  // than a 1536-byte buffer holds.
  cb->slot[0] = cluster->buffer_count + 5;  // a peer wrote garbage
  orbix_dx_handle_record *second = orbix_dx_record_of(orbix_dx_handle_at(cluster->handle_table, 64, cb->slot[1]));
  second->handle.len = 1600;  // would run past its slot
  orbix_dx_packet_handle *mine = r;
  // Both slots are rejected and counted as drops, so receive returns 0. r is still traded for slot
  // 1's buffer, which comes back with length 0.
  EXPECT_EQ(orbix_dx_recv_packet(q, &r, 0), 0);
  EXPECT_NE(r, mine);  // the second buffer is ours now, with nothing in it
  EXPECT_EQ(r->len, 0);
  orbix_dx_queue_stats st;
  orbix_dx_stats(q, &st);
  EXPECT_EQ(st.dropped, 2u);
}

TEST_F(DxQueue, TwoThreadsMoveEveryPacketWholeAndInOrder) {
  NEED_CLUSTER(4096);
  // Runs with single sends and with bursts of 8. 4096 buffers leave room for a new 64-slot queue
  // per run plus both handle vectors.
  for (uint32_t burst : {1u, 8u}) {
    orbix_dx_queue *q = orbix_dx_create_queue_auto(cluster, 64);
    const uint32_t total = 200000;
    std::vector<orbix_dx_packet_handle *> tx(burst), rx(burst);
    for (auto &h : tx) h = orbix_dx_get_packet_handle(cluster);
    for (auto &h : rx) h = orbix_dx_get_packet_handle(cluster);
    std::thread producer([&] {
      for (uint32_t seq = 0; seq < total;) {
        uint32_t n = std::min(burst, total - seq);
        for (uint32_t i = 0; i < n; i++) {
          uint32_t v = seq + i;
          // Each packet carries its sequence number in its first 4 bytes and that number's low
          // byte in the rest. Its length is 64 + v % 64, so 64 to 127, letting the consumer check
          // order, length and content.
          tx[i]->len = 64 + v % 64;
          uint8_t *d = orbix_dx_cluster_packet_data(tx[i], cluster);
          memcpy(d, &v, 4);
          memset(d + 4, (int)(v & 0xff), tx[i]->len - 4);
        }
        // A full queue may take fewer than n, even 0. seq advances only by what was sent, so the
        // next round rebuilds and retries the rest.
        int sent = orbix_dx_send_packet_burst(q, tx.data(), n, 1);
        seq += (uint32_t)sent;
      }
    });
    uint32_t expect = 0, bad = 0;
    while (expect < total) {
      // The waiting receive blocks until at least one packet is returned; each one is checked
      // against the next expected sequence number.
      int n = orbix_dx_recv_packet_burst(q, rx.data(), burst, 1);
      for (int i = 0; i < n; i++, expect++) {
        uint8_t *d = orbix_dx_cluster_packet_data(rx[i], cluster);
        uint32_t v;
        memcpy(&v, d, 4);
        bool whole = rx[i]->len == 64 + v % 64;
        for (uint32_t b = 4; whole && b < rx[i]->len; b++) whole = d[b] == (v & 0xff);
        // Any gap, reorder, wrong length or changed byte counts as bad, and the test expects none.
        if (v != expect || !whole) bad++;
      }
      orbix_dx_sync_queue(q, 0);
    }
    producer.join();
    EXPECT_EQ(bad, 0u) << "burst " << burst;
  }
}

}  // namespace
