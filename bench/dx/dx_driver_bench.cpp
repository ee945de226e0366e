// Adapter driver cost per packet, printed as a table (not run by the tests):
// receive = the adapter's write-back done at once by this thread, then
// take_or_post, with sync every 32 packets; transmit = take_or_post (no
// flush, sync every 32) and the adapter's completion done at once. The
// rings and registers are plain memory, so what is measured is the drivers'
// own work. Then the bursts of device queues (families 2, 4, 7, 10): the
// adapter completes a burst of descriptors, one receive burst swaps them
// for the caller's handles; one transmit burst posts the caller's handles
// and the adapter completes them.
//
//   dx_driver_bench [--packets N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/dx_driver.h"
#include "dx_internal.h"
#include "orbix_internal.h"

namespace {

// Gives every ring exactly one receive channel; the ring argument is not read.
uint8_t one_channel(orbix_ring *) { return 1; }

// One ring pair in plain memory: receive and transmit descriptor areas, a register block and
// buffer addresses, with receive and transmit ops chosen for the family and owned by this ring.
struct Ring {
  orbix_ring r{};
  orbix_dx_ring_state s{};
  orbix_dx_driver_ops rx{}, tx{};
  std::vector<uint8_t> rxm, txm, regs;
  std::vector<uint64_t> addrs;
  uint32_t n;

  Ring(uint32_t family, uint32_t count) : n(count) {
    r.ops.get_num_rx_channels = one_channel;
    r.module_private = &s;
    s.desc.family = family;
    s.desc.rx_count = s.desc.tx_count = count;
    // Families 8, 11 and 12 get 32-byte receive descriptors and the rest 16, e.g. 512 wide
    // descriptors take 512 * 32 + 64 = 16448 bytes.
    bool wide = family == 8 || family == 11 || family == 12;
    rxm.assign((size_t)count * (wide ? 32 : 16) + 64, 0);
    // Transmit descriptors are always 16 bytes; the 64 spare bytes also hold the head index that
    // complete() writes at offset 16 * n for families 8 and 12.
    txm.assign((size_t)count * 16 + 64, 0);
    regs.assign(orbix_dx_family_regs_end(&s.desc) + 64, 0);
    s.rx_ring = rxm.data();
    s.tx_ring = txm.data();
    s.regs = regs.data();
    s.rx_tail = s.tx_tail = ORBIX_DX_NO_REG;
    rx.owner = tx.owner = &r;
    rx.kind = 0;
    tx.kind = 1;
    // Owner, kind and family are all set before this, and it fills the function pointers used
    // below and in main (open_channel, fill, rx_take, tx_post, sync).
    orbix_dx_select_driver_ops(&rx);
    orbix_dx_select_driver_ops(&tx);
    // Buffer i sits at 0x200000 + 2048 * i, e.g. i = 3 gives 0x201800; both rings are filled with
    // the same addresses.
    for (uint32_t i = 0; i < count; i++) addrs.push_back(0x200000ull + 2048ull * i);
    rx.open_channel(&r);
    rx.fill(&r, addrs.data());
    tx.fill(&r, addrs.data());
  }

  // The adapter: a 64-byte frame completed in the descriptor at i.
  void write_back(uint32_t i) {
    uint32_t f = s.desc.family;
    uint16_t len = 64;
    if (f == 8 || f == 12) {
      // Families 8 and 12 keep status 3 in the low bits and the length from bit 38 of the second
      // 8-byte word: 64 << 38 is 2^44.
      uint64_t q = 3 | (uint64_t)len << 38;
      memcpy(rxm.data() + 32 * (size_t)i + 8, &q, 8);
    } else if (f == 11) {
      uint16_t st = 3;
      // Family 11 puts the length at byte 4 and a 16-bit status of 3 at byte 8.
      memcpy(rxm.data() + 32 * (size_t)i + 4, &len, 2);
      memcpy(rxm.data() + 32 * (size_t)i + 8, &st, 2);
    } else if (f == 6) {
      // Family 6 puts the length at byte 8 and a status byte of 3 at byte 12.
      memcpy(rxm.data() + 16 * (size_t)i + 8, &len, 2);
      rxm[16 * (size_t)i + 12] = 3;
    } else {
      // Other families put a 32-bit status at byte 8 and the length at byte 12.
      uint32_t st = 3;
      memcpy(rxm.data() + 16 * (size_t)i + 8, &st, 4);
      memcpy(rxm.data() + 16 * (size_t)i + 12, &len, 2);
    }
  }
  void complete(uint32_t i) {
    uint32_t f = s.desc.family;
    uint8_t *d = txm.data() + 16 * (size_t)i;
    if (f == 8 || f == 12) {
      // Families 8 and 12 report completion as a head index past the last descriptor rather than
      // in it: i = 511 with n = 512 writes 0.
      uint32_t h = (i + 1) % n;
      memcpy(txm.data() + 16 * (size_t)n, &h, 4);
    } else if (f == 11) {
      // Family 11 marks completion with 15 in the descriptor's second 8-byte word.
      uint64_t q = 15;
      memcpy(d + 8, &q, 8);
    } else if (f == 0 || f == 6) {
      // Families 0 and 6 set bit 0 of byte 12, leaving its other bits as they are.
      d[12] |= 1;
    } else {
      uint32_t one = 1;
      memcpy(d + 12, &one, 4);
    }
  }
};

// A device queue over a ring: descriptor i starts with buffer i; the caller
// holds buffers n .. n + burst - 1 as handles.
struct DeviceQueue {
  static constexpr uint32_t kSlot = 2048;
  orbix_dx_queue q{};
  std::vector<uint8_t> slots, table;
  std::vector<orbix_dx_buffer_entry> buffers;
  orbix_dx_device_record *rx_rec = nullptr, *tx_rec = nullptr;
  orbix_dx_queue tq{};

  DeviceQueue(Ring &g, uint32_t burst) {
    // Receive descriptors own buffers 0 .. n - 1, the caller n .. n + burst - 1 and transmit
    // descriptors the rest: n = 512, burst = 32 gives 1056.
    uint32_t total = 2 * g.n + burst;
    uint32_t rsize = orbix_dx_record_size_for(0);
    slots.assign((size_t)total * kSlot, 0);
    table.assign((size_t)total * rsize, 0);
    for (uint32_t i = 0; i < total; i++) {
      buffers.push_back({0x40000000ull + (uint64_t)kSlot * i, slots.data() + (size_t)kSlot * i});
      auto *rec = (orbix_dx_handle_record *)(table.data() + (size_t)i * rsize);
      rec->buffer_index = i;
      // Every record starts its data after the headroom with length 64, so transmit bursts send
      // 64-byte frames.
      rec->data_offset = ORBIX_DX_HEADROOM;
      rec->handle.len = 64;
    }
    // The device record ends in one buffer index per descriptor; calloc leaves every other field
    // zero.
    size_t size = sizeof(orbix_dx_device_record) + g.n * sizeof(uint32_t);
    rx_rec = (orbix_dx_device_record *)calloc(1, size);
    tx_rec = (orbix_dx_device_record *)calloc(1, size);
    rx_rec->ops = g.rx;
    tx_rec->ops = g.tx;
    for (uint32_t i = 0; i < g.n; i++) {
      rx_rec->buffer_index[i] = i;
      tx_rec->buffer_index[i] = g.n + burst + i;
    }
    for (orbix_dx_queue *x : {&q, &tq}) {
      x->buffers = buffers.data();
      x->handle_table = table.data();
      x->handle_record_size = rsize;
      x->max_packet_len = kSlot - ORBIX_DX_HEADROOM;
      x->slot_size = kSlot;
      x->kind = ORBIX_DX_DEVICE;
      x->descriptors = g.n;
    }
    // Both queues share buffers and handle table; only their device records, and so their ops,
    // differ.
    q.priv = rx_rec;
    tq.priv = tx_rec;
  }
  ~DeviceQueue() {
    free(rx_rec);
    free(tx_rec);
  }
  orbix_dx_packet_handle *handle(uint32_t i) {
    return orbix_dx_handle_at(table.data(), q.handle_record_size, i);
  }
};

// Average nanoseconds per item since t0; n of zero makes a double division by zero, giving inf or
// NaN.
double ns_per(std::chrono::steady_clock::time_point t0, uint64_t n) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / (double)n;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t packets = 20000000;
  // Arguments are read in pairs, and only --packets is used; a lone last argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--packets") packets = strtoull(argv[i + 1], nullptr, 10);
  printf("family  rx ns/packet  tx ns/packet   (64-byte frames; line rate 67.2 / 16.8 / 6.7 ns at 10/40/100 GbE)\n");
  for (uint32_t f : {0u, 6u, 1u, 5u, 2u, 4u, 7u, 10u, 9u, 8u, 12u, 11u}) {
    Ring g(f, 512);
    orbix_dx_rx_desc_info info{};
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t k = 0; k < packets; k++) {
      // The descriptor the driver reads next is completed first, and rx_take gets that
      // descriptor's own buffer address.
      g.write_back(g.s.rx_read);
      info.addr = g.addrs[g.s.rx_read];
      g.rx.rx_take(&g.r, &info);
      // Sync runs after k = 31, 63, 95 and so on, once every 32 packets.
      if ((k & 31) == 31) g.rx.sync(&g.r);
    }
    double rx = ns_per(t0, packets);
    orbix_dx_tx_desc_info t{0x200000, 0, 64};
    uint64_t sent = 0;
    t0 = std::chrono::steady_clock::now();
    for (uint64_t k = 0; k < packets; k++) {
      // The index is read before the post, and that descriptor is completed whether or not the
      // post was taken.
      uint32_t w = g.s.tx_write;
      if (g.tx.tx_post(&g.r, &t, 0)) sent++;
      g.complete(w);
      if ((k & 31) == 31) g.tx.sync(&g.r);
    }
    double tx = ns_per(t0, packets);
    printf("%6u  %12.2f  %12.2f%s\n", f, rx, tx, sent == packets ? "" : "  (posts refused)");
  }
  printf("\nfamily  burst  rx ns/packet  tx ns/packet   (device queue bursts)\n");
  for (uint32_t f : {2u, 4u, 7u, 10u}) {
    for (uint32_t burst : {8u, 32u}) {
      Ring g(f, 512);
      DeviceQueue dq(g, burst);
      std::vector<orbix_dx_packet_handle *> h(burst);
      for (uint32_t i = 0; i < burst; i++) h[i] = dq.handle(g.n + i);
      // Integer division drops leftover packets, e.g. 20000000 / 32 = 625000 rounds.
      uint64_t rounds = packets / burst, got = 0;
      auto t0 = std::chrono::steady_clock::now();
      for (uint64_t k = 0; k < rounds; k++) {
        // Completes burst descriptors from rx_read, wrapping: rx_read = 500 with burst 32 covers
        // 500 .. 511 and 0 .. 19.
        for (uint32_t i = 0, at = g.s.rx_read; i < burst; i++, at = (at + 1) % g.n) g.write_back(at);
        got += (uint64_t)orbix_dx_rx_burst(&dq.q, h.data(), burst, 0);
      }
      double rx = ns_per(t0, rounds * burst);
      uint64_t sent = 0;
      t0 = std::chrono::steady_clock::now();
      for (uint64_t k = 0; k < rounds; k++) {
        uint32_t w = g.s.tx_write;
        int n = orbix_dx_tx_burst(&dq.tq, h.data(), burst, 0);
        // Completes only the n descriptors the burst took, wrapping modulo the ring size.
        for (int i = 0; i < n; i++) g.complete((w + i) % g.n);
        sent += (uint64_t)n;
      }
      double tx = ns_per(t0, rounds * burst);
      printf("%6u  %5u  %12.2f  %12.2f%s\n", f, burst, rx, tx,
             got == rounds * burst && sent == rounds * burst ? "" : "  (short bursts)");
    }
  }
  return 0;
}
