// The kernel ring reader over a hand-built control page and slot area: slot
// step, wrap rule, zero-copy pointer, caplen clamping, and ring memory that
// does not hold together.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kring_sys.h"
#include "orbix_internal.h"

namespace {

struct FakeRing {
  std::vector<uint64_t> mem;  // 8-byte aligned
  orbix_ring ring{};
  uint64_t write_off = 0;
  uint32_t hdr_len;

  FakeRing(uint64_t area, uint32_t max_slot, uint32_t hdr_len, uint32_t caplen) : hdr_len(hdr_len) {
    uint64_t total = ORBIX_KR_SLOTS_OFFSET + area;
    mem.assign(total / 8, 0);
    u_char *m = base();
    *(uint16_t *)(m + ORBIX_KR_OFF_VERSION) = ORBIX_KR_RING_VERSION;
    *(uint32_t *)(m + ORBIX_KR_OFF_MAX_SLOT_LEN) = max_slot;
    *(uint64_t *)(m + ORBIX_KR_OFF_TOTAL_LEN) = total;
    ring.fd = -1;
    ring.ring_memory = ring.ring_info = m;
    ring.slots_base = m + ORBIX_KR_SLOTS_OFFSET;
    ring.slot_header_len = (uint16_t)hdr_len;
    ring.caplen = caplen;
  }
  u_char *base() { return (u_char *)mem.data(); }
  uint64_t &at(size_t off) { return *(uint64_t *)(base() + off); }

  // Writes a slot at `off` as the kernel would and counts it inserted.
  void put(uint64_t off, uint32_t caplen, uint32_t len, uint8_t fill) {
    u_char *slot = ring.slots_base + off;
    orbix_pkthdr h{};
    h.ts.tv_sec = 1700000000;
    h.caplen = caplen;
    h.len = len;
    memcpy(slot, &h, hdr_len);
    memset(slot + hdr_len, fill, caplen);
    at(ORBIX_KR_OFF_INSERTED)++;
  }
  int recv(u_char **buf, u_int buf_len, orbix_pkthdr *h) { return orbix_kring_recv(&ring, buf, buf_len, h, 0); }
};

TEST(KringReader, StepIsHeaderPlusCaplenPlusTwoRoundedToEight) {
  FakeRing f(1 << 16, 1024, 24, 1500);
  f.put(0, 100, 100, 0xAB);
  u_char *p = nullptr;
  orbix_pkthdr h;
  ASSERT_EQ(f.recv(&p, 0, &h), 1);
  EXPECT_EQ(f.at(ORBIX_KR_OFF_READ_OFFSET), 128u);
  EXPECT_EQ(f.at(ORBIX_KR_OFF_READ), 1u);
  EXPECT_EQ(p, f.ring.slots_base + 24);  // zero copy: just past the slot header
  EXPECT_EQ(h.caplen, 100u);
  EXPECT_EQ(p[0], 0xAB);
  EXPECT_EQ(f.recv(&p, 0, &h), 0);  // nothing more waiting
}

TEST(KringReader, WrapsOnlyWhenTheNextSlotMightNotFit) {
  // First slot: caplen 100, header 24 -> next = 128. The area either holds
  // exactly next + max slot (no wrap) or 8 bytes less (wrap).
  const uint32_t max_slot = 256;
  for (uint64_t area : {128 + max_slot, 128 + max_slot - 8}) {
    SCOPED_TRACE(area);
    FakeRing f(area, max_slot, 24, 1500);
    f.put(0, 100, 100, 1);
    u_char *p;
    orbix_pkthdr h;
    ASSERT_EQ(f.recv(&p, 0, &h), 1);
    EXPECT_EQ(f.at(ORBIX_KR_OFF_READ_OFFSET), area == 128 + max_slot ? 128u : 0u);
  }
}

TEST(KringReader, CopyUsesSlotCaplenWithinBufferThenClampsHeader) {
  FakeRing f(1 << 16, 1024, 24, 100);  // ring caplen 100
  f.put(0, 200, 300, 0x5A);            // slot longer than the ring caplen
  std::vector<u_char> buf(300, 0);
  u_char *p = buf.data();
  orbix_pkthdr h;
  ASSERT_EQ(f.recv(&p, (u_int)buf.size(), &h), 1);
  EXPECT_EQ(buf[199], 0x5A);  // the copy took the slot's 200 bytes
  EXPECT_EQ(buf[200], 0);
  EXPECT_EQ(h.caplen, 100u);  // then the header was clamped
  EXPECT_EQ(h.len, 300u);
  EXPECT_EQ(f.at(ORBIX_KR_OFF_READ_OFFSET), (200u + 24 + 2 + 7) / 8 * 8);

  f.put(f.at(ORBIX_KR_OFF_READ_OFFSET), 150, 150, 0x11);
  std::vector<u_char> small(50, 0);
  p = small.data();
  ASSERT_EQ(f.recv(&p, (u_int)small.size(), &h), 1);  // a short buffer takes only its size
  EXPECT_EQ(small[49], 0x11);
}

TEST(KringReader, RefusesSlotsThatLeaveTheRing) {
  {
    FakeRing f(4096, 512, 24, 65535);
    f.put(0, 600, 600, 0);  // caplen beyond the maximum slot length
    u_char *p;
    orbix_pkthdr h;
    errno = 0;
    EXPECT_EQ(f.recv(&p, 0, &h), -1);
    EXPECT_EQ(errno, EIO);
  }
  {
    FakeRing f(4096, 512, 24, 65535);
    f.at(ORBIX_KR_OFF_INSERTED) = 1;
    f.at(ORBIX_KR_OFF_READ_OFFSET) = 4090;  // read offset past the area
    u_char *p;
    orbix_pkthdr h;
    EXPECT_EQ(f.recv(&p, 0, &h), -1);
  }
}

TEST(KringReader, StatsAndAvailabilityFollowTheCounters) {
  FakeRing f(1 << 16, 1024, 24, 1500);
  orbix_kring_fill_ops(&f.ring.ops);
  EXPECT_EQ(f.ring.ops.is_pkt_available(&f.ring), 0);
  f.put(0, 60, 60, 0);
  f.at(ORBIX_KR_OFF_DROPPED) = 7;
  EXPECT_EQ(f.ring.ops.is_pkt_available(&f.ring), 1);
  u_char *p;
  orbix_pkthdr h;
  ASSERT_EQ(f.recv(&p, 0, &h), 1);
  orbix_stat st{};
  ASSERT_EQ(f.ring.ops.stats(&f.ring, &st), 0);
  EXPECT_EQ(st.recv, 1u);
  EXPECT_EQ(st.drop, 7u);
  f.ring.shutdown_requested = 1;
  EXPECT_EQ(f.recv(&p, 0, &h), -1);
}

}  // namespace
