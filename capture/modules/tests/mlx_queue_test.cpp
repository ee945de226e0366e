// The "mlx" module's queues in memory: completion entries as the adapter
// writes them (good, error, impossible byte counts, wrap of the owner bit)
// and the chain of send requests.
#include <endian.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "mod_mlx.h"

namespace {

constexpr uint32_t kEntries = 8, kBuf = 128;

struct RxFixture {
  std::vector<uint8_t> cq = std::vector<uint8_t>(64 * kEntries);
  std::vector<uint8_t> bufs = std::vector<uint8_t>(kBuf * kEntries);
  uint32_t cq_db = 0, wq_db = 0;
  orbix_mlx_queue q{};
  RxFixture() {
    for (uint32_t i = 0; i < kEntries; i++) cq[64 * i + 63] = 0xF1;  // invalid, owned by the adapter
    q.cq_ring = cq.data();
    q.cq_db = &cq_db;
    q.wq_db = &wq_db;
    q.rx_base = bufs.data();
    q.buf_size = kBuf;
    q.log_cq = 3;
    q.log_rx = 3;
    q.wq_pi = kEntries;
  }
  // Entry `index` (a running count) as the adapter writes it.
  void write(uint32_t index, uint8_t opcode, uint32_t bytes, uint32_t hash = 0) {
    uint8_t *e = cq.data() + 64 * (index % kEntries);
    const uint32_t b = htobe32(bytes), h = htobe32(hash);
    memcpy(e + 44, &b, 4);
    memcpy(e + 12, &h, 4);
    e[63] = (uint8_t)(opcode << 4 | ((index / kEntries) & 1));
  }
};

TEST(MlxQueue, BadCompletionsAreConsumedAndTheirBuffersReturned) {
  RxFixture f;
  f.write(0, 13, 0);            // error
  f.write(1, 2, 68, 0xABCD);    // 64 bytes and the FCS
  f.write(2, 2, 0);             // no bytes
  f.write(3, 2, 3);             // shorter than the FCS
  f.write(4, 14, 68);           // error with a count
  f.write(5, 2, kBuf + 1);      // beyond the buffer
  f.write(6, 2, 100);
  const uint8_t *data;
  uint32_t len, hash;
  uint64_t ts;
  ASSERT_EQ(orbix_mod_mlx_rx_next(&f.q, &data, &len, &hash, &ts), 1);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(hash, 0xABCDu);
  EXPECT_EQ(data, f.bufs.data() + kBuf);  // the error used buffer 0
  ASSERT_EQ(orbix_mod_mlx_rx_next(&f.q, &data, &len, &hash, &ts), 1);
  EXPECT_EQ(len, 96u);
  EXPECT_EQ(data, f.bufs.data() + 6 * kBuf);
  EXPECT_EQ(f.q.bad_completions, 5u);
  EXPECT_EQ(orbix_mod_mlx_rx_next(&f.q, &data, &len, &hash, &ts), 0);
  // Every buffer consumed went back to the adapter.
  EXPECT_EQ(be32toh(f.cq_db), 7u);
  EXPECT_EQ(be32toh(f.wq_db), kEntries + 7);
}

TEST(MlxQueue, OwnerBitFlipsAtEveryWrap) {
  RxFixture f;
  for (uint32_t i = 0; i < kEntries; i++) f.write(i, 2, 68);
  const uint8_t *data;
  uint32_t len, hash;
  uint64_t ts;
  for (uint32_t i = 0; i < kEntries; i++) ASSERT_EQ(orbix_mod_mlx_rx_next(&f.q, &data, &len, &hash, &ts), 1);
  // Entry 0 still holds the first pass: not a new completion.
  EXPECT_EQ(orbix_mod_mlx_rx_ready(&f.q), 0);
  f.write(kEntries, 2, 68);
  EXPECT_EQ(orbix_mod_mlx_rx_ready(&f.q), 1);
}

// A transmit queue whose QP and CQ are fakes: posts and completions are
// recorded and handed out by the test.
struct TxFixture {
  static std::vector<std::vector<uint64_t>> posts;
  static std::vector<uint64_t> completions;
  struct ibv_context ctx{};
  struct ibv_qp qp{};
  struct ibv_cq cq{};
  std::vector<uint8_t> area = std::vector<uint8_t>(64 * kBuf);
  std::vector<struct ibv_send_wr> sr = std::vector<struct ibv_send_wr>(64);
  std::vector<struct ibv_sge> sg = std::vector<struct ibv_sge>(64);
  orbix_mlx_queue q{};

  static int post_send(struct ibv_qp *, struct ibv_send_wr *wr, struct ibv_send_wr **) {
    posts.emplace_back();
    for (; wr; wr = wr->next) posts.back().push_back(wr->wr_id - kMlxTxIdBase);
    return 0;
  }
  static int poll_cq(struct ibv_cq *, int n, struct ibv_wc *wc) {
    int got = 0;
    while (got < n && !completions.empty()) {
      wc[got] = {};
      wc[got++].wr_id = kMlxTxIdBase + completions.front();
      completions.erase(completions.begin());
    }
    return got;
  }
  TxFixture() {
    posts.clear();
    completions.clear();
    ctx.ops.post_send = post_send;
    ctx.ops.poll_cq = poll_cq;
    qp.context = &ctx;
    cq.context = &ctx;
    for (uint32_t i = 0; i < 64; i++) {
      sg[i].addr = (uintptr_t)(area.data() + i * kBuf);
      sr[i].wr_id = kMlxTxIdBase + i;
      sr[i].sg_list = &sg[i];
      sr[i].num_sge = 1;
    }
    q.tx_qp = &qp;
    q.tx_cq = &cq;
    q.tx_base = area.data();
    q.tx_size = 64;
    q.buf_size = kBuf;
    q.sr = sr.data();
    q.sr_sg = sg.data();
    q.tx_done = 63;
    q.watermark = 16;
  }
};
std::vector<std::vector<uint64_t>> TxFixture::posts;
std::vector<uint64_t> TxFixture::completions;

TEST(MlxQueue, SendsGoOutInChainsOfSixteenAndOnFlush) {
  TxFixture f;
  uint8_t frame[kBuf];
  memset(frame, 0x5A, sizeof frame);
  for (int i = 0; i < 15; i++) ASSERT_EQ(orbix_mod_mlx_tx_queue(&f.q, frame, 60), 0);
  EXPECT_TRUE(f.posts.empty());
  ASSERT_EQ(orbix_mod_mlx_tx_queue(&f.q, frame, 60), 0);
  ASSERT_EQ(f.posts.size(), 1u);
  EXPECT_EQ(f.posts[0].size(), 16u);
  EXPECT_EQ(f.posts[0].front(), 0u);
  EXPECT_EQ(f.posts[0].back(), 15u);
  for (int i = 0; i < 3; i++) ASSERT_EQ(orbix_mod_mlx_tx_queue(&f.q, frame, 60), 0);
  ASSERT_EQ(orbix_mod_mlx_tx_post(&f.q), 0);
  ASSERT_EQ(f.posts.size(), 2u);
  EXPECT_EQ(f.posts[1], (std::vector<uint64_t>{16, 17, 18}));
  EXPECT_EQ(f.sg[18].length, 60u);
  EXPECT_EQ(memcmp(f.area.data() + 18 * kBuf, frame, 60), 0);
}

TEST(MlxQueue, SendRefusesWhatNoSlotHoldsAndWaitsForCompletions) {
  TxFixture f;
  uint8_t frame[kBuf + 1] = {};
  errno = 0;
  EXPECT_EQ(orbix_mod_mlx_tx_queue(&f.q, frame, kBuf + 1), ORBIX_ERR_ARG);
  EXPECT_EQ(errno, EMSGSIZE);
  for (int i = 0; i < 63; i++) ASSERT_EQ(orbix_mod_mlx_tx_queue(&f.q, frame, kBuf), 0);
  errno = 0;
  EXPECT_EQ(orbix_mod_mlx_tx_queue(&f.q, frame, 60), -1);
  EXPECT_EQ(errno, EAGAIN);
  f.completions = {15};
  EXPECT_EQ(orbix_mod_mlx_tx_queue(&f.q, frame, 60), 0);
}

}  // namespace
