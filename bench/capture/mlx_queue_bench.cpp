// The "mlx" module's queues in memory: receive from a completion ring the
// adapter has filled (the budget of a 100 GbE port at 64-byte frames is
// 6.7 ns a frame), and sends in chains of 16 against one post per frame,
// over a QP whose post writes a 64-byte request per frame and a fence, as
// a provider does before ringing its doorbell.
#include <benchmark/benchmark.h>
#include <endian.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "mod_mlx.h"

namespace {

constexpr uint32_t kLog = 12, kEntries = 1u << kLog, kBuf = 1536;

struct Rx {
  std::vector<uint8_t> cq = std::vector<uint8_t>(64 * (size_t)kEntries);
  std::vector<uint8_t> bufs = std::vector<uint8_t>((size_t)kBuf * kEntries);
  uint32_t cq_db = 0, wq_db = 0, produced = 0;
  orbix_mlx_queue q{};
  Rx() {
    q.cq_ring = cq.data();
    q.cq_db = &cq_db;
    q.wq_db = &wq_db;
    q.rx_base = bufs.data();
    q.buf_size = kBuf;
    q.log_cq = kLog;
    q.log_rx = kLog;
    q.wq_pi = kEntries;
  }
  // One pass of completions, as the adapter writes them.
  void fill() {
    for (uint32_t i = 0; i < kEntries; i++, produced++) {
      uint8_t *e = cq.data() + 64 * (size_t)(produced % kEntries);
      const uint32_t bytes = htobe32(68), hash = htobe32(produced);
      memcpy(e + 44, &bytes, 4);
      memcpy(e + 12, &hash, 4);
      e[63] = (uint8_t)(2 << 4 | ((produced >> kLog) & 1));
    }
  }
};

double thread_cpu_s() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// One iteration takes a whole ring of completions out; only that is timed
// (thread CPU time: the machine may be shared), not the refill.
void BM_MlxReceive(benchmark::State &state) {
  Rx rx;
  const uint8_t *data;
  uint32_t len, hash;
  uint64_t ts, bytes = 0;
  for (auto _ : state) {
    rx.fill();
    const double t0 = thread_cpu_s();
    for (uint32_t i = 0; i < kEntries; i++) {
      orbix_mod_mlx_rx_next(&rx.q, &data, &len, &hash, &ts);
      bytes += data[0] + len;
    }
    state.SetIterationTime(thread_cpu_s() - t0);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_MlxReceive)->UseManualTime();

struct Tx {
  static std::vector<uint8_t> wqe;
  static uint32_t wqe_at;
  static std::deque<uint64_t> done;
  struct ibv_context ctx{};
  struct ibv_qp qp{};
  struct ibv_cq cq{};
  std::vector<uint8_t> area = std::vector<uint8_t>((size_t)kBuf * 4096);
  std::vector<struct ibv_send_wr> sr = std::vector<struct ibv_send_wr>(4096);
  std::vector<struct ibv_sge> sg = std::vector<struct ibv_sge>(4096);
  orbix_mlx_queue q{};

  static int post(struct ibv_qp *, struct ibv_send_wr *wr, struct ibv_send_wr **) {
    for (; wr; wr = wr->next) {
      uint8_t *w = wqe.data() + 64 * (size_t)(wqe_at++ % 4096);
      memcpy(w, &wr->sg_list[0], sizeof(struct ibv_sge));
      memcpy(w + 16, &wr->wr_id, 8);
      done.push_back(wr->wr_id);
    }
    std::atomic_thread_fence(std::memory_order_release);
    return 0;
  }
  static int poll(struct ibv_cq *, int n, struct ibv_wc *wc) {
    int got = 0;
    for (; got < n && !done.empty(); got++) {
      wc[got].wr_id = done.front();
      done.pop_front();
    }
    return got;
  }
  Tx() {
    wqe.assign(64 * 4096, 0);
    done.clear();
    ctx.ops.post_send = post;
    ctx.ops.poll_cq = poll;
    qp.context = &ctx;
    cq.context = &ctx;
    for (uint32_t i = 0; i < 4096; i++) {
      sg[i].addr = (uintptr_t)(area.data() + (size_t)i * kBuf);
      sr[i].wr_id = kMlxTxIdBase + i;
      sr[i].sg_list = &sg[i];
      sr[i].num_sge = 1;
    }
    q.tx_qp = &qp;
    q.tx_cq = &cq;
    q.tx_base = area.data();
    q.tx_size = 4096;
    q.buf_size = kBuf;
    q.sr = sr.data();
    q.sr_sg = sg.data();
    q.tx_done = 4095;
    q.watermark = 16;
  }
};
std::vector<uint8_t> Tx::wqe;
uint32_t Tx::wqe_at = 0;
std::deque<uint64_t> Tx::done;

// range(0): 1 posts every frame, 16 lets the chain fill.
void BM_MlxSend(benchmark::State &state) {
  Tx tx;
  uint8_t frame[64];
  memset(frame, 0x5A, sizeof frame);
  const bool each = state.range(0) == 1;
  for (auto _ : state) {
    if (orbix_mod_mlx_tx_queue(&tx.q, frame, sizeof frame) != 0) {
      state.PauseTiming();
      orbix_mod_mlx_tx_reap(&tx.q);
      state.ResumeTiming();
      continue;
    }
    if (each) orbix_mod_mlx_tx_post(&tx.q);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlxSend)->Arg(1)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
