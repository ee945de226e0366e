// Flow table: sizes, directions, expiry, slices, verdicts, delivery,
// fragments and the keyed hash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "../hx_internal.h"
#include "hx_harness.h"

using namespace hxtest;

namespace {

// B is one above A, so the hash test's A + i and B - i sweep addresses on both sides while their
// sum stays fixed.
const uint32_t A = ip4(10, 0, 0, 1), B = ip4(10, 0, 0, 2);

// Builds an Ethernet, IPv4 and TCP frame. The default flags 0x10 carry ACK alone.
Bytes tcp4(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags = 0x10) {
  return cat({eth(0x0800), ipv4(src, dst, 6, tcp(sport, dport, flags))});
}

}  // namespace

TEST(HxTable, DefaultAndRequestedSizes) {
  Table d;
  EXPECT_EQ(d.t->v4->bucket_count, 524288u);
  EXPECT_EQ(d.t->v4->entry_limit, 1048576u);
  EXPECT_EQ(d.t->v4->walk_step, 4096u);
  EXPECT_EQ(d.t->v6->bucket_count, 262144u);
  EXPECT_EQ(d.t->v6->entry_limit, 524288u);
  EXPECT_EQ(d.t->fragments->slot_count, 65536u);
  EXPECT_EQ(d.t->idle_timeout, 30u);
  EXPECT_EQ(d.t->lifetime_timeout, 120u);

  // Buckets are the requested size rounded up to a power of two, and the entry limit is twice the
  // requested size, not twice the rounded one. For example, 1000 gives 1024 buckets and a limit of
  // 2000. The walk step comes from the listed cases only: 10 for 1000, and 1 for both 64 and 1.
  struct {
    uint32_t size, buckets, limit, step;
  } cases[] = {{1000, 1024, 2000, 10}, {524288, 524288, 1048576, 4096}, {64, 64, 128, 1}, {1, 1, 2, 1}};
  for (const auto &c : cases) {
    orbix_hx_hash_table *h = hx::hash_table_new(c.size, 30, 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->bucket_count, c.buckets) << c.size;
    EXPECT_EQ(h->entry_limit, c.limit) << c.size;
    EXPECT_EQ(h->walk_step, c.step) << c.size;  // never 0, or a small table is never walked
    hx::hash_table_free(h);
  }
}

TEST(HxTable, L7RequestWithoutDpiLibraryFailsWithEinval) {
  // errno is cleared first, so an EINVAL left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(orbix_hx_create_table(ORBIX_HX_FLAG_L7, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(orbix_hx_l7_available(), 0);
}

TEST(HxTable, FirstSenderIsSourceAndReverseCountsInDirectionOne) {
  Table tb;
  // The first packet seen is B's SYN-ACK, so B:80 becomes the key's source and direction 0. A's
  // later packets count in direction 1, and that direction's first_seen and last_seen come from
  // its own packets, 103 and 105.
  tb.feed(tcp4(B, A, 80, 4000, 0x12), 100);
  tb.feed(tcp4(A, B, 4000, 80, 0x10), 103);
  tb.feed(tcp4(A, B, 4000, 80, 0x18), 105);
  // The flow is still live here. The flush ends it with FLUSHED and delivers it into tb.expired.
  tb.flush();
  ASSERT_EQ(tb.expired.size(), 1u);
  const Expired &e = tb.expired[0];
  uint32_t src;
  memcpy(&src, e.key.src_ip, 4);
  EXPECT_EQ(src, B);
  EXPECT_EQ(e.key.src_port, 80);
  EXPECT_EQ(e.end, ORBIX_HX_END_FLUSHED);
  EXPECT_EQ(e.value.dir[0].packets, 1u);
  EXPECT_EQ(e.value.dir[1].packets, 2u);
  EXPECT_EQ(e.value.dir[1].first_seen.seconds, 103u);
  EXPECT_EQ(e.value.dir[1].last_seen.seconds, 105u);
  EXPECT_EQ(e.value.dir[0].tcp_flags, 0x12);
  EXPECT_EQ(e.value.dir[1].tcp_flags, 0x18);
}

TEST(HxTable, IdleExpiryAtThirtyOneSecondsNotThirty) {
  for (uint64_t gap : {30u, 31u}) {
    Table tb(0, 1000);
    // The flow's only packet arrives at 1000. A gap of 30 equals the default idle timeout and
    // keeps the flow; 31 exceeds it and ends the flow as IDLE.
    tb.feed(tcp4(A, B, 1, 2), 1000);
    // The first flow gets no further packet, so only the clock gap decides its expiry.
    tb.feed(tcp4(ip4(10, 9, 9, 9), B, 7, 8), 1000 + gap);  // another flow moves the clock
    size_t idle = 0;
    for (const auto &e : tb.expired) idle += e.end == ORBIX_HX_END_IDLE;
    EXPECT_EQ(idle, gap == 31 ? 1u : 0u) << gap;
  }
}

// A reader that widens a record's 32-bit second as signed hands over
// 2^31 as 0xffffffff80000000: the table keeps and expires it as 2^31.
TEST(HxTable, SecondsPast2038ComeBackAsUnsigned32Bit) {
  Table tb;
  // The low 32 bits of this sign-extended value are 0x80000000, which first_seen reports.
  tb.feed(tcp4(A, B, 1, 2), 0xffffffff80000000ull);
  // 31 seconds later passes the 30-second idle limit, so the first flow is the first one expired,
  // with IDLE.
  tb.feed(tcp4(ip4(10, 9, 9, 9), B, 7, 8), 0xffffffff80000000ull + 31);  // moves the clock past idle
  // 0xffffffff is the largest unsigned 32-bit second. The third flow's last_seen comes back as
  // that value.
  tb.feed(tcp4(ip4(10, 9, 9, 8), B, 7, 8), 0xffffffffull);
  tb.flush();
  ASSERT_EQ(tb.expired.size(), 3u);
  EXPECT_EQ(tb.expired[0].end, ORBIX_HX_END_IDLE);
  EXPECT_EQ(tb.expired[0].value.dir[0].first_seen.seconds, 0x80000000u);
  EXPECT_EQ(tb.expired[2].value.dir[0].last_seen.seconds, 0xffffffffu);
  EXPECT_EQ(tb.stats().active_flows, 0u);
}

TEST(HxTable, LifetimeEndsFlowAndNextPacketStartsNewId) {
  Table tb;
  // Packets arrive every 10 s from 5000 to 5130, 14 in all. Those from 5000 to 5120 (13) fill the
  // first flow. The packet at 5130 is 130 s after its start, past the 120 s lifetime, so it ends
  // that flow with LIFETIME and opens a new flow. The new flow has the next id, holds one packet
  // and ends only at the flush.
  for (uint64_t s = 0; s <= 130; s += 10) tb.feed(tcp4(A, B, 1, 2), 5000 + s);
  tb.flush();
  ASSERT_EQ(tb.expired.size(), 2u);
  EXPECT_EQ(tb.expired[0].end, ORBIX_HX_END_LIFETIME);
  EXPECT_EQ(tb.expired[0].value.dir[0].packets, 13u);
  EXPECT_EQ(tb.expired[1].id, tb.expired[0].id + 1);
  EXPECT_EQ(tb.expired[1].value.dir[0].packets, 1u);
}

TEST(HxTable, OlderPacketNeitherEndsNorSlicesItsFlow) {
  Table tb(0, 0, 0, 100);
  // With a slice timeout of 50, a packet one second older than the last one must count in
  // direction 1 without slicing or ending the flow. Only the flush ends it.
  orbix_hx_set_flow_slice_timeout(tb.t, 50);
  tb.feed(tcp4(A, B, 1, 2), 5000);
  tb.feed(tcp4(B, A, 2, 1), 4999);  // one second older, as merged captures have it
  tb.flush();
  ASSERT_EQ(tb.expired.size(), 1u);
  EXPECT_EQ(tb.expired[0].end, ORBIX_HX_END_FLUSHED);
  EXPECT_EQ(tb.expired[0].value.dir[1].packets, 1u);
}

TEST(HxTable, SliceCarriesCountsSoFarAndLiveFlowKeepsId) {
  Table tb(0, 0, 0, 1000);
  orbix_hx_set_flow_slice_timeout(tb.t, 60);
  // Packets run from 5000 to 5070, eight in all. The packet at 5070 is 70 s after the start, past
  // the 60 s slice timeout. It cuts a slice carrying the seven packets from 5000 to 5060. The live
  // flow keeps its id and starts counting again with that packet.
  for (uint64_t s = 0; s <= 70; s += 10) tb.feed(tcp4(A, B, 1, 2), 5000 + s);
  ASSERT_EQ(tb.expired.size(), 1u);
  EXPECT_EQ(tb.expired[0].end, ORBIX_HX_END_SLICE);
  EXPECT_EQ(tb.expired[0].value.dir[0].packets, 7u);
  tb.flush();
  ASSERT_EQ(tb.expired.size(), 2u);
  EXPECT_EQ(tb.expired[1].id, tb.expired[0].id);
  EXPECT_EQ(tb.expired[1].end, ORBIX_HX_END_FLUSHED);
  EXPECT_EQ(tb.expired[1].value.dir[0].packets, 1u);
}

TEST(HxTable, WithoutDpiEveryFlowSettlesOnFirstPacketWithDefaultAction) {
  Table tb;
  orbix_hx_set_default_action(tb.t, ORBIX_HX_ACTION_USER_1);
  // Both directions get the default action back. Only one settle event is recorded, for flow id 0,
  // because the reverse packet belongs to the already settled flow.
  EXPECT_EQ(tb.feed(tcp4(A, B, 1, 2), 10), ORBIX_HX_ACTION_USER_1);
  EXPECT_EQ(tb.feed(tcp4(B, A, 2, 1), 10), ORBIX_HX_ACTION_USER_1);
  EXPECT_EQ(tb.settled, (std::vector<uint64_t>{0}));
  tb.flush();
  EXPECT_EQ(tb.expired.at(0).action, ORBIX_HX_ACTION_USER_1);
}

TEST(HxTable, CallbacksRunNewFlowThenL7ThenPacket) {
  Table tb;
  static std::string order;
  order.clear();
  orbix_hx_set_new_flow_callback(tb.t, [](orbix_hx_flow *, void *) { order += "n"; }, nullptr);
  orbix_hx_set_l7_detected_callback(
      tb.t, [](const uint8_t *, const orbix_hx_packet_info *, orbix_hx_flow *, void *) { order += "l"; }, nullptr);
  orbix_hx_set_flow_packet_callback(
      tb.t, [](const uint8_t *, const orbix_hx_packet_info *p, orbix_hx_flow *, void *) { order += p->direction ? "P" : "p"; },
      nullptr);
  // On the flow's first packet the order is new-flow, then L7-detected (the flow settles at once
  // without DPI), then the packet callback. The reverse packet fires only the packet callback,
  // with direction 1.
  tb.feed(tcp4(A, B, 1, 2), 10);
  tb.feed(tcp4(B, A, 2, 1), 10);
  EXPECT_EQ(order, "nlpP");
}

TEST(HxTable, EntryLimitRefusesAndCounts) {
  Table tb(0, 1000);
  // Each of the 3000 packets opens a distinct flow. Flows 2048 and later are refused and counted
  // (3000 - 2048 = 952), and a refused packet creates no flow.
  for (uint32_t i = 0; i < 3000; i++) tb.feed(tcp4(A, ip4(11, 0, i >> 8, i & 0xff), 1000, 80), 10);
  EXPECT_EQ(tb.stats().flows_created, 2048u);
  EXPECT_EQ(tb.stats().flows_refused, 952u);
  EXPECT_EQ(tb.stats().active_flows, 2048u);
}

TEST(HxTable, HashIsDirectionSymmetricAndKeyedPerTable) {
  // Tuples whose additive sums are all equal: an unkeyed sum puts them in
  // one chain; the keyed hash must spread them.
  Table tb(0, 4096);
  // Source and destination addresses move in opposite steps, and so do the ports, so every tuple
  // has the same additive sum.
  for (uint32_t i = 0; i < 2000; i++) tb.feed(tcp4(A + i, B - i, static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(9000 - i)), 10);
  EXPECT_EQ(tb.stats().flows_created, 2000u);
  // With 4096 requested, the keyed hash must keep every chain below 12 entries for these 2000
  // flows.
  EXPECT_LT(tb.stats().longest_chain, 12u);

  // Two tables built alike must hash both directions of a tuple to one bucket within a table. They
  // must also pick different buckets for most tuples across the two tables, which shows the hash
  // key is chosen per table.
  Table t1(0, 4096), t2(0, 4096);
  std::set<uint32_t> differ;
  for (uint32_t i = 0; i < 64; i++) {
    Bytes fwd = tcp4(A, ip4(12, 0, 0, static_cast<uint8_t>(i)), 5000, 80);
    Bytes rev = tcp4(ip4(12, 0, 0, static_cast<uint8_t>(i)), A, 80, 5000);
    t1.feed(fwd, 10);
    // pkt holds the state of the last processed packet, so its bucket belongs to the forward
    // packet.
    uint32_t b1 = t1.t->pkt.bucket;
    t1.feed(rev, 10);
    EXPECT_EQ(t1.t->pkt.bucket, b1);
    EXPECT_EQ(t1.t->pkt.direction, 1u);
    t2.feed(fwd, 10);
    if (t2.t->pkt.bucket != b1) differ.insert(i);
  }
  EXPECT_GT(differ.size(), 32u);
}

TEST(HxTable, CallerHashPicksBucketUnlessIgnored) {
  for (uint32_t flags : {0u, ORBIX_HX_FLAG_IGNORE_HASH}) {
    Table tb(flags, 1024);
    // With flag 0 the caller's hash picks the bucket: 0x12345677 & 1023 = 631. With IGNORE_HASH
    // the table computes its own hash, which differs from the caller's.
    tb.ext.hash = 0x12345677;
    tb.feed(tcp4(A, B, 1, 2), 10);
    if (flags) EXPECT_NE(tb.t->pkt.hash, 0x12345677u);
    else EXPECT_EQ(tb.t->pkt.bucket, 0x12345677u & 1023);
  }
}

TEST(HxTable, DifferentL4ProtocolsBetweenSameEndsAreDifferentFlows) {
  // The protocol is part of the key. ICMP (1) and GRE (47) between the same addresses stay two
  // flows even in one chain.
  Table tb(0, 1);  // two buckets: the flows share a chain
  tb.feed(cat({eth(0x0800), ipv4(A, B, 1, icmp(0, 0))}), 10);
  tb.feed(cat({eth(0x0800), ipv4(A, B, 47, Bytes(8, 0))}), 10);
  EXPECT_EQ(tb.stats().flows_created, 2u);
}

TEST(HxTable, IcmpTypeAndCodeKeptApartFromL7Metadata) {
  Table tb;
  // For ICMP the type and code are stored in their own fields. They are also packed into the key's
  // dst_port as type << 8 | code, which gives 0x0304, and l7_meta_1 stays null.
  tb.feed(cat({eth(0x0800), ipv4(A, B, 1, icmp(3, 4))}), 10);
  tb.flush();
  ASSERT_EQ(tb.expired.size(), 1u);
  EXPECT_EQ(tb.expired[0].value.icmp_type, 3);
  EXPECT_EQ(tb.expired[0].value.icmp_code, 4);
  EXPECT_EQ(tb.expired[0].value.l7_meta_1, nullptr);
  EXPECT_EQ(tb.expired[0].key.dst_port, 0x0304);
}

TEST(HxTable, HousekeepingReturnsOneAfterWalkZeroForSameIdleSecond) {
  Table tb;
  // Housekeeping walks and returns 1 for a new second. A second call for the same second does
  // nothing and returns 0.
  EXPECT_EQ(orbix_hx_housekeeping(tb.t, 50), 1);
  EXPECT_EQ(orbix_hx_housekeeping(tb.t, 50), 0);
  EXPECT_EQ(orbix_hx_housekeeping(tb.t, 51), 1);
}

TEST(HxTable, FlowsLeftByListCallbackAreReleased) {
  orbix_hx_table *t = orbix_hx_create_table(0, 0, 0, 0, 0);
  static int taken;
  taken = 0;
  orbix_hx_set_flow_list_expired_callback(
      t,
      [](orbix_hx_flow_list *l, void *) {
        // Only one of the three flows handed over in the list is taken and released here.
        orbix_hx_flow_release(orbix_hx_flow_list_get_next(l));  // takes one of three
        taken++;
      },
      nullptr);
  // Three flows differ only in source port, all at second 10, so all three are still live when the
  // flush ends them.
  for (uint16_t p = 1; p <= 3; p++) {
    Bytes f = tcp4(A, B, p, 80);
    orbix_pkthdr h = header(10, static_cast<uint32_t>(f.size()));
    orbix_hx_ext_info ext{};
    orbix_hx_process(t, f.data(), &h, &ext);
  }
  orbix_hx_flush(t);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(orbix_hx_get_stats(t)->active_flows, 0u);
  orbix_hx_destroy_table(t);  // the leak checker of the sanitizer build sees the other two
}

TEST(HxFlow, ReferencesSlicesAndDpiStateOfSlicedFlows) {
  // A live flow that was sliced carries the slice end reason; its own
  // release must still free its DPI state and never touch a parent.
  orbix_hx_table *t = orbix_hx_create_table(0, 0, 0, 1000, 0);
  // Packets arrive at 100, 150 and 170. At 170 the flow is 70 s old, past the 60 s slice timeout,
  // so one slice is cut and handed to the expired callback. The slice points to the live flow as
  // its parent and shares its DPI state.
  orbix_hx_set_flow_slice_timeout(t, 60);
  static std::vector<orbix_hx_flow *> held;
  held.clear();
  orbix_hx_set_flow_expired_callback(t, [](orbix_hx_flow *f, void *) { held.push_back(f); }, nullptr);
  // 32 bytes are attached as DPI state to each new flow. This is the state that must be freed
  // exactly once.
  orbix_hx_set_new_flow_callback(t, [](orbix_hx_flow *f, void *) { f->l7_state = static_cast<lumo_flow_struct *>(malloc(32)); }, nullptr);
  Bytes f = tcp4(A, B, 1, 2);
  orbix_hx_ext_info ext{};
  for (uint64_t s : {100u, 150u, 170u}) {
    orbix_pkthdr h = header(s, static_cast<uint32_t>(f.size()));
    orbix_hx_process(t, f.data(), &h, &ext);
  }
  ASSERT_EQ(held.size(), 1u);
  orbix_hx_flow *slice = held[0];
  ASSERT_NE(slice->parent, nullptr);
  orbix_hx_flow *live = slice->parent;
  EXPECT_EQ(live->end_reason, ORBIX_HX_END_SLICE);
  EXPECT_EQ(orbix_hx_flow_get_refcount(slice), 2u);
  EXPECT_EQ(slice->l7_state, live->l7_state);
  orbix_hx_destroy_table(t);  // releases the live flow once: the slice still holds it
  // After the table is destroyed, the slice's hold is the only reference left on its parent.
  EXPECT_EQ(slice->parent->refcount, 1u);
  orbix_hx_flow_release(slice);  // frees both, and the DPI state once
}

TEST(HxFragments, StaleSlotIsReusedAndTakesOverNothing) {
  // The fragment table has eight slots. Each lookup below passes the same first argument (3), a
  // datagram id and a second.
  orbix_hx_fragment_table *ft = hx::fragment_table_new(8);
  ASSERT_NE(ft, nullptr);
  orbix_hx_fragment_slot *a = hx::fragment_lookup(ft, 3, 77, 100);
  ASSERT_NE(a, nullptr);
  a->packets = 5;
  // A lookup for the same datagram a second later returns the live slot with its counts kept.
  EXPECT_EQ(hx::fragment_lookup(ft, 3, 77, 101), a);  // live: same datagram
  EXPECT_EQ(a->packets, 5u);
  // Id 78 does not match the live slot, so it probes on to the next one.
  orbix_hx_fragment_slot *b = hx::fragment_lookup(ft, 3, 78, 101);  // another datagram probes on
  EXPECT_EQ(b, a + 1);
  // By second 104 both slots are stale. Id 79 reuses the first slot with reset counts, and the
  // stale slot after it is freed.
  orbix_hx_fragment_slot *c = hx::fragment_lookup(ft, 3, 79, 104);  // both stale by now
  EXPECT_EQ(c, a);
  EXPECT_EQ(c->packets, 0u);
  EXPECT_EQ(c->ip_id, 79);
  EXPECT_EQ(b->in_use, 0u);  // the trailing stale slot was freed
  hx::fragment_table_free(ft);
}

TEST(HxFragments, FullTableOfLiveSlotsGivesNone) {
  orbix_hx_fragment_table *ft = hx::fragment_table_new(2);
  EXPECT_NE(hx::fragment_lookup(ft, 0, 1, 10), nullptr);
  EXPECT_NE(hx::fragment_lookup(ft, 0, 2, 10), nullptr);
  // Both slots are live at second 10. A third datagram gets no slot, because live slots are never
  // taken over.
  EXPECT_EQ(hx::fragment_lookup(ft, 0, 3, 10), nullptr);
  hx::fragment_table_free(ft);
}

TEST(HxFragments, FlowsFollowFragmentsAndReleaseUnlinksSlot) {
  Bytes payload = tcp(5000, 80, 0x18, 40);
  // The 24-byte first part still holds the TCP ports. In f1, 0x2000 is the IPv4 more-fragments
  // bit. In f2, offset 3 counts 8-byte units, so 3 × 8 = 24 bytes, where the first part ends.
  Bytes first(payload.begin(), payload.begin() + 24), second(payload.begin() + 24, payload.end());
  Bytes f1 = cat({eth(0x0800), ipv4(A, B, 6, first, 9, 0x2000)});
  Bytes f2 = cat({eth(0x0800), ipv4(A, B, 6, second, 9, 3)});
  {
    Table tb;
    // The first fragment opens the flow, and the slot links the flow so that later fragments
    // without ports find it.
    tb.feed(f1, 10);
    orbix_hx_fragment_slot *slot = tb.t->current_fragment;
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(slot->flow, nullptr);
    // The second fragment counts as the flow's second packet. With more-fragments clear it is the
    // last, so the slot drops its link.
    tb.feed(f2, 10);
    EXPECT_EQ(slot->flow, nullptr);  // last fragment: link gone
    tb.flush();
    ASSERT_EQ(tb.expired.size(), 1u);
    EXPECT_EQ(tb.expired[0].value.dir[0].packets, 2u);
    EXPECT_EQ(tb.stats().packets_not_processed, 1u);
  }
  {
    // The flow expires while its datagram is still in flight: the slot lets
    // go of it, and the late fragment counts nowhere.
    Table tb(0, 0, 5);
    tb.feed(f1, 10);
    orbix_hx_fragment_slot *slot = tb.t->current_fragment;
    // The flush expires the flow while its datagram is incomplete. The slot lets go of it, so the
    // late fragment finds no flow and the expired flow keeps its single packet.
    tb.flush();
    EXPECT_EQ(slot->flow, nullptr);
    tb.feed(f2, 10);
    EXPECT_EQ(tb.expired.at(0).value.dir[0].packets, 1u);
  }
}
