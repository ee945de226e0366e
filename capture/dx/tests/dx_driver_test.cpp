// Adapter drivers on plain memory: descriptor rings and a register window
// that nothing but the test writes, so every register and descriptor word
// the drivers leave can be read back. The adapter's part (write-back) is
// played by the test where a case needs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "drivers/dx_driver.h"
#include "dx_internal.h"
#include "orbix_internal.h"

namespace {

uint8_t g_channels = 1;
uint8_t channels_of(orbix_ring *) { return g_channels; }

struct Rig {
  orbix_ring ring{};
  orbix_dx_ring_state state{};
  orbix_dx_driver_ops rx{}, tx{};
  std::vector<uint8_t> rx_mem, tx_mem, regs;
  std::vector<uint64_t> addrs;

  Rig(uint32_t family, uint32_t n = 64, uint8_t channels = 1) {
    g_channels = channels;
    ring.ops.get_num_rx_channels = channels_of;
    ring.module_private = &state;
    ring.enabled = 1;
    state.desc.family = family;
    state.desc.rx_count = state.desc.tx_count = n;
    uint32_t rx_size = family == 8 || family == 11 || family == 12 ? 32 : 16;
    rx_mem.assign((size_t)n * rx_size + 64, 0);
    tx_mem.assign((size_t)n * 16 + 64, 0);
    regs.assign(orbix_dx_family_regs_end(&state.desc) + 64, 0);
    state.rx_ring = rx_mem.data();
    state.tx_ring = tx_mem.data();
    state.regs = regs.data();
    state.rx_ring_len = rx_mem.size();
    state.tx_ring_len = tx_mem.size();
    state.regs_len = regs.size();
    state.rx_tail = state.tx_tail = ORBIX_DX_NO_REG;
    // Queues report themselves enabled at once, as an idle adapter does.
    rx.owner = tx.owner = &ring;
    rx.kind = 0;
    tx.kind = 1;
    orbix_dx_select_driver_ops(&rx);
    orbix_dx_select_driver_ops(&tx);
    for (uint32_t i = 0; i < n; i++) addrs.push_back(0x100000ull + 4096ull * i);
  }
  uint32_t reg(uint32_t off) const {
    uint32_t v;
    memcpy(&v, regs.data() + off, 4);
    return v;
  }
  uint8_t *txd(uint32_t i) { return tx_mem.data() + 16 * (size_t)i; }
};

TEST(DxDriver, FamiliesAndTheOperationsTheyFill) {
  for (uint32_t f : {3u, 13u, 40u}) {
    Rig r(f);
    EXPECT_FALSE(orbix_dx_family_supported(&r.ring)) << f;
    EXPECT_EQ(r.rx.ready, nullptr) << f;
    EXPECT_EQ(r.tx.open_channel, nullptr) << f;
  }
  for (uint32_t f : {0u, 1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u}) {
    SCOPED_TRACE(f);
    Rig r(f);
    EXPECT_TRUE(orbix_dx_family_supported(&r.ring));
    for (auto *o : {&r.rx, &r.tx}) {
      EXPECT_TRUE(o->ready && o->rx_take && o->sync && o->fill && o->open_channel && o->on_close);
      bool clocks = f == 11;
      EXPECT_EQ(o->get_clock != nullptr, clocks);
      EXPECT_EQ(o->adjust_clock != nullptr, clocks);
    }
    bool rss = f == 1 || f == 5 || f == 2 || f == 4 || f == 7 || f == 10;
    EXPECT_EQ(r.rx.set_rss_table != nullptr, rss);
    EXPECT_TRUE(r.rx.stats && r.rx.reset_drop_counter);
    EXPECT_EQ(r.tx.send_timestamped != nullptr, f == 11);
  }
}

TEST(DxDriver, ChannelChecks) {
  Rig beyond(2, 64, 2);
  beyond.state.desc.channel = 2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(beyond.rx.open_channel(&beyond.ring), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "You can't open RX channel 2 (# channels: 2)\n");
  // The one-queue families refuse an adapter with two channels, silently.
  for (uint32_t f : {0u, 6u}) {
    Rig two(f, 64, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(two.rx.open_channel(&two.ring), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// The receive tail lags one descriptor behind the consumer and is written
// every threshold + 1 takes.
TEST(DxDriver, ReceiveTailBatching) {
  Rig r(6, 128);
  ASSERT_EQ(r.rx.open_channel(&r.ring), 0);
  r.rx.fill(&r.ring, r.addrs.data());
  EXPECT_EQ(r.reg(0x2818), 127u);
  std::vector<uint32_t> tails;
  for (uint32_t i = 0; i < 70; i++) {
    uint8_t *d = r.rx_mem.data() + 16 * (size_t)i;
    uint16_t len = 60;
    memcpy(d + 8, &len, 2);
    d[12] = 3;
    orbix_dx_rx_desc_info info{};
    info.addr = 0x900000;
    ASSERT_EQ(r.rx.rx_take(&r.ring, &info), 1);
    EXPECT_EQ(info.index, i);
    EXPECT_EQ(info.wire_len, 60u);
    tails.push_back(r.reg(0x2818));
  }
  EXPECT_EQ(tails[31], 127u);  // 32 takes: not yet
  EXPECT_EQ(tails[32], 31u);   // 33rd: the one taken before it
  EXPECT_EQ(tails[64], 31u);
  EXPECT_EQ(tails[65], 64u);  // 33 takes later
}

// A transmit ring never hands out its last free descriptor: with every one
// posted the tail would equal the head and the adapter would see nothing.
TEST(DxDriver, TransmitKeepsOneDescriptorUnused) {
  for (uint32_t f : {0u, 6u, 1u, 5u, 2u, 4u, 7u, 10u, 9u, 8u, 12u, 11u}) {
    SCOPED_TRACE(f);
    Rig r(f, 16);
    ASSERT_EQ(r.tx.open_channel(&r.ring), 0);
    r.tx.fill(&r.ring, r.addrs.data());
    uint32_t posted = 0;
    for (uint32_t k = 0; k < 20; k++) {
      orbix_dx_tx_desc_info info{r.addrs[k % 16], 0, 100};
      if (!r.tx.tx_post(&r.ring, &info, 1)) break;
      posted++;
    }
    EXPECT_EQ(posted, 15u);
    EXPECT_EQ(r.tx.ready(&r.ring), 0);
  }
}

// Family 1/5 descriptors report status every fourth descriptor and before a
// doorbell, so the ring keeps turning once the adapter writes done there.
TEST(DxDriver, GigabitTransmitReportsStatus) {
  Rig r(1, 16);
  ASSERT_EQ(r.tx.open_channel(&r.ring), 0);
  r.tx.fill(&r.ring, r.addrs.data());
  for (uint32_t k = 0; k < 6; k++) {
    orbix_dx_tx_desc_info info{r.addrs[k], 0, 100};
    ASSERT_EQ(r.tx.tx_post(&r.ring, &info, k == 5), 1);
  }
  auto rs = [&](uint32_t i) {
    uint32_t w;
    memcpy(&w, r.txd(i) + 8, 4);
    return (w >> 27) & 1;
  };
  EXPECT_EQ(rs(0), 0u);
  EXPECT_EQ(rs(3), 1u);
  EXPECT_EQ(rs(5), 1u);  // posted with the doorbell
}

TEST(DxDriver, RssTableEntryFourIInTheLowestByte) {
  uint8_t t[128];
  for (int i = 0; i < 128; i++) t[i] = (uint8_t)i;
  for (uint32_t f : {1u, 2u, 10u}) {
    SCOPED_TRACE(f);
    Rig r(f);
    r.rx.set_rss_table(&r.ring, t);
    EXPECT_EQ(r.reg(0x5C00), 0x03020100u);
    EXPECT_EQ(r.reg(0x5C00 + 4 * 31), 0x7F7E7D7Cu);
    if (f == 10) {
      EXPECT_EQ(r.reg(0xEE80), 0x03020100u);
      EXPECT_EQ(r.reg(0xEE80 + 4 * 95), 0x7F7E7D7Cu);
    }
  }
}

// Lengths that cannot hold what the family strips (the CRC, a timestamp
// prefix) drop the packet; the next one is taken.
TEST(DxDriver, ShortWriteBacksAreDropped) {
  struct Case {
    uint32_t family;
    uint16_t short_len;
    uint32_t status;
    uint32_t want_len;  // of the 100-byte descriptor after it
  } cases[] = {{2, 3, 3, 96}, {5, 15, 3 | 0x8000 | 0x10000, 84}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.family);
    Rig r(c.family);
    ASSERT_EQ(r.rx.open_channel(&r.ring), 0);
    r.rx.fill(&r.ring, r.addrs.data());
    for (uint32_t i = 0; i < 2; i++) {
      uint8_t *d = r.rx_mem.data() + 16 * (size_t)i;
      uint16_t len = i ? 100 : c.short_len;
      memcpy(d + 12, &len, 2);
      memcpy(d + 8, &c.status, 4);
    }
    orbix_dx_rx_desc_info info{};
    info.addr = 0x900000;
    ASSERT_EQ(r.rx.rx_take(&r.ring, &info), 1);
    EXPECT_EQ(info.index, 1u);
    EXPECT_EQ(info.wire_len, c.want_len);
    uint64_t st[2];
    r.rx.stats(&r.ring, st);
    EXPECT_EQ(st[0], 1u);
    EXPECT_EQ(st[1], 1u);
  }
}

TEST(DxDriver, FortyGigabitSplitsLongTransmits) {
  struct Case {
    uint32_t family, len;
    std::vector<uint32_t> pieces;
  } cases[] = {{8, 20000, {8192, 8192, 3616}}, {12, 20000, {16383, 3617}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.family);
    Rig r(c.family, 16);
    ASSERT_EQ(r.tx.open_channel(&r.ring), 0);
    r.tx.fill(&r.ring, r.addrs.data());
    orbix_dx_tx_desc_info info{0x200000, 0, c.len};
    ASSERT_EQ(r.tx.tx_post(&r.ring, &info, 1), 1);
    EXPECT_EQ(info.index, c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); i++) {
      uint64_t q;
      memcpy(&q, r.txd((uint32_t)i) + 8, 8);
      EXPECT_EQ((uint32_t)(q >> 34), c.pieces[i]);
    }
  }
}

// A frame whose rest never arrives does not hold the receiver: it gives up
// after a bounded wait.
TEST(DxDriver, SplitFrameWaitIsBounded) {
  for (uint32_t f : {8u, 11u}) {
    SCOPED_TRACE(f);
    Rig r(f, 16);
    ASSERT_EQ(r.rx.open_channel(&r.ring), 0);
    r.rx.fill(&r.ring, r.addrs.data());
    uint8_t *d = r.rx_mem.data() + 32 * (size_t)r.state.rx_read;
    if (f == 11) {
      uint16_t len = 2048, status = 1;  // done, no end of frame
      memcpy(d + 4, &len, 2);
      memcpy(d + 8, &status, 2);
    } else {
      uint64_t q = 1 | (uint64_t)2048 << 38;
      memcpy(d + 8, &q, 8);
    }
    orbix_dx_rx_desc_info info{};
    info.addr = 0x900000;
    auto t0 = std::chrono::steady_clock::now();
    r.rx.rx_take(&r.ring, &info);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
}

}  // namespace

// A time merger reads timestamp trailers itself only when every in-queue
// is a device queue with the same trailer mode; a mix is refused.
TEST(DxDriver, TrailerMergerRefusesQueuesThatDisagree) {
  orbix_ring with{}, without{};
  with.ts_trailer_mode = 1;
  orbix_ring *rec_with = &with, *rec_without = &without;
  orbix_dx_queue a{}, b{};
  a.kind = b.kind = ORBIX_DX_DEVICE;
  a.priv = &rec_with;
  b.priv = &rec_without;
  orbix_dx_queue *in[2] = {&a, &b};
  errno = 0;
  EXPECT_EQ(orbix_dx_run_time_merger(in, nullptr, 2, (orbix_dx_buffer_pool *)&a, nullptr, nullptr, nullptr, 0, -1),
            nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(with.ts_trailer_mode, 1);  // left as it was
}

// The trailer reader is handed lengths straight from descriptors: a frame
// shorter than the CRC the ring keeps, or one that fills its buffer, must
// not send it outside the buffer (the buffer here is exactly `room` bytes).
TEST(DxDriver, TrailerReadStaysInsideTheBuffer) {
  struct Case {
    bool keep_crc;
    uint32_t wire, room;
    bool found;
  };
  const Case cases[] = {
      {true, 2, 64, false},   // shorter than the CRC
      {true, 12, 64, false},  // 8 bytes left: not even the reader's minimum
      {false, 64, 64, false}, // the reader's 4 bytes past the end are not there
      {false, 60, 64, true},
      {true, 64, 64, true},   // the trailer ends where the kept CRC starts
  };
  for (const Case &c : cases) {
    orbix_ring r{};
    r.open_flags = c.keep_crc ? 0x200000 : 0;
    std::vector<uint8_t> buf(c.room, 0);
    uint32_t end = c.keep_crc && c.wire >= 4 ? c.wire - 4 : c.wire;
    if (c.found) {
      const uint8_t t[8] = {0, 0, 0, 7, 0, 0, 0, 9};  // seconds 7, nanoseconds 9
      memcpy(buf.data() + end - 4, t, 8);
    }
    uint64_t state[2] = {};
    uint8_t tlen = 0;
    EXPECT_EQ(orbix_dx_read_trailer(&r, state, 2, buf.data(), c.wire, c.room, &tlen), c.found)
        << c.keep_crc << " " << c.wire;
    if (c.found) {
      EXPECT_EQ(state[0], 7u);
      EXPECT_EQ(state[1], 9u);
      EXPECT_EQ(tlen, 4);
    }
  }
}
