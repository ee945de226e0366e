// What every adapter family shares: choosing a family's operations, the
// channel check of open_channel, the RSS mode of a ring and its keys, and
// the check that a ring description's regions hold what the family touches.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "dx_driver.h"

const uint32_t orbix_dx_rss_key_spread[10] = {
    // The 40-byte key adapters are checked against for their Toeplitz
    // hash (known inputs give known hashes), as ten little-endian words.
    0xda565a6d, 0xc20e5b25, 0x3d256741, 0xb08fa343, 0xcb2bcad0,
    0xb4307bae, 0xa32dcb77, 0x0cf23080, 0x3bb7426a, 0xfa01acbe};

// Two equal 16-bit halves repeated over the key: the hash of a flow does not
// change when its addresses and ports are swapped.
const uint32_t orbix_dx_rss_key_symmetric[10] = {
    0x6d5a6d5a, 0x6d5a6d5a, 0x6d5a6d5a, 0x6d5a6d5a, 0x6d5a6d5a,
    0x6d5a6d5a, 0x6d5a6d5a, 0x6d5a6d5a, 0x6d5a6d5a, 0x6d5a6d5a};

uint64_t orbix_dx_split_wait_ns = 10000000ull;

void orbix_dx_sleep_us(unsigned us) {
  // The microseconds are split so the nanosecond field stays below one second: 2500000 us becomes
  // 2 s and 500000000 ns.
  struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

void orbix_dx_wait_enable(orbix_dx_ring_state *s, uint32_t reg, bool set, unsigned us, int tries) {
  // The sleep comes before each read, so even a bit that already matches costs one sleep. After
  // `tries` reads without a match it returns silently, and with tries of 0 or less it reads
  // nothing.
  for (int k = 0; k < tries; k++) {
    orbix_dx_sleep_us(us);
    if (((dx_reg_read(s, reg) & kDxQueueEnable) != 0) == set) return;
  }
}

int orbix_dx_check_channel(orbix_ring *r, orbix_dx_ring_state *s) {
  int count = orbix_get_num_rx_channels(r);
  // Channels run from 0 to count - 1, so with 4 channels, channel 4 is refused.
  if (s->desc.channel >= count) {
    printf("You can't open RX channel %d (# channels: %d)\n", (int)s->desc.channel, count);
    fflush(stdout);
    return -1;
  }
  return 0;
}

void orbix_dx_on_close_common(orbix_ring *r) {
  orbix_dx_ring_state *s = orbix_dx_state(r);
  // A ring that never became enabled owes the adapter nothing, so no tail is written.
  if (!r->enabled) return;
  // Writing rx_last, the descriptor one behind the consumer, hands back takes that batching has
  // not yet rung. Send-only rings skip this, receive-only rings skip the transmit part, and other
  // modes do both.
  if (r->socket_mode != ORBIX_SEND_ONLY && s->rx_ring && s->rx_tail != ORBIX_DX_NO_REG)
    dx_write_tail(s, s->rx_tail, s->rx_last);
  if (r->socket_mode == ORBIX_RECV_ONLY) return;
  if (s->tx_ring && s->tx_tail != ORBIX_DX_NO_REG) dx_write_tail(s, s->tx_tail, s->tx_write);
}

int orbix_dx_rss_mode(const orbix_ring *r) {
  uint32_t m = r->mode_word;
  // The first set bit in this order decides, so mode_word 0x4081 gives 0, 0x81 gives 1, and a word
  // with none of the three bits gives 3.
  if (m & 0x4000) return 0;
  if (m & 0x1) return 1;
  if (m & 0x80) return 2;
  return 3;
}

uint64_t orbix_dx_family_regs_end(const orbix_dx_ring_desc *d) {
  uint64_t n = d->channel, q = d->rx_queue_reg, tq = d->tx_queue_reg, v = d->vsi;
  uint64_t end = 0;
  // The result is one past the last byte of the highest register used. Family 0, for example,
  // yields 0x4010 + 4 = 0x4014, and an unlisted family yields 0.
  auto use = [&](uint64_t off) { end = std::max(end, off + 4); };
  switch (d->family) {
    case ORBIX_DX_FAMILY_GBE:
    case ORBIX_DX_FAMILY_GBE_LEGACY:
      use(0x4010);
      break;
    case ORBIX_DX_FAMILY_GBE_MQ:
    case ORBIX_DX_FAMILY_GBE_MQ_TS:
      // Channels 0 to 3 and higher channels use different register blocks. Channel 2 uses 0x2830 +
      // 0x200 = 0x2A30, while channel 4 uses 0xC030 + 0x100 = 0xC130.
      use(n <= 3 ? 0x2830 + 0x100 * n : 0xC030 + 0x40 * n);
      use(n <= 3 ? 0x3828 + 0x100 * n : 0xE028 + 0x40 * n);
      use(0xB6F8);
      break;
    case ORBIX_DX_FAMILY_10G:
    case ORBIX_DX_FAMILY_10G_B:
    case ORBIX_DX_FAMILY_10G_C:
    case ORBIX_DX_FAMILY_10G_D:
      use(n < 64 ? 0x1028 + 0x40 * n : 0xC028 + 0x40 * n);
      use(0x6028 + 0x40 * n);
      // Only the low four bits of the channel count here, so channel 17 uses the same offset as
      // channel 1.
      use(0x1430 + 0x40 * (n & 15));
      use(0x5CA4);
      // Statistic mapping words of up to 256 channels.
      use(0x2300 + 4 * 63);
      if (d->family == ORBIX_DX_FAMILY_10G_D) use(0xEE80 + 4 * 95);
      break;
    case ORBIX_DX_FAMILY_10G_VF:
      use(0x1028 + 0x40 * n);
      use(0x2028 + 0x40 * n);
      break;
    case ORBIX_DX_FAMILY_40G:
      use(0x128000 + 4 * q);
      use(0x108000 + 4 * tq);
      use(0x120000 + 4 * q);
      use(0x310000 + 8 * v);
      use(0x300600 + 8 * 3);
      use(0x1C0480);
      break;
    case ORBIX_DX_FAMILY_40G_VF:
      use(0x2000 + 4 * q);
      use(4 * tq);
      break;
    case ORBIX_DX_FAMILY_100G:
      use(0x290000 + 4 * q);
      use(0x2C0000 + 4 * tq);
      use(0x120000 + 4 * q);
      use(0x294C04 + 4 * v);
      use(0x888D8);
      break;
    default:
      break;
  }
  return end;
}

extern "C" {

int orbix_dx_ring_layout_ok(const orbix_dx_ring_desc *d, uint64_t rx_len, uint64_t tx_len, uint64_t regs_len) {
  uint32_t f = d->family;
  bool wide = f == ORBIX_DX_FAMILY_40G || f == ORBIX_DX_FAMILY_40G_VF || f == ORBIX_DX_FAMILY_100G;
  uint64_t rx_desc = wide ? 32 : 16;
  if (rx_len) {
    if (d->rx_count < 2) return 0;
    // Family 11 needs four bytes after its 32-byte descriptors: 512 descriptors need 512 * 32 + 4
    // = 16388 bytes.
    uint64_t need = d->rx_count * rx_desc + (f == ORBIX_DX_FAMILY_100G ? 4 : 0);
    if (rx_len < need) return 0;
  }
  if (tx_len) {
    if (d->tx_count < 2) return 0;
    if (tx_len < d->tx_count * 16ull + (wide ? 4 : 0)) return 0;
  }
  // A length of 0 skips its check, for regions as well as the register window.
  if (regs_len && regs_len < orbix_dx_family_regs_end(d)) return 0;
  return 1;
}

int orbix_dx_family_supported(orbix_ring *r) {
  uint32_t f = orbix_dx_state(r)->desc.family;
  // This accepts exactly the codes for which orbix_dx_select_driver_ops installs operations.
  return f <= 12 && f != 3;
}

void orbix_dx_select_driver_ops(orbix_dx_driver_ops *ops) {
  // With no ops or no owner there is no family to read, so the record is left as it is.
  if (!ops || !ops->owner) return;
  uint32_t f = orbix_dx_state(ops->owner)->desc.family;
  switch (f) {
    case ORBIX_DX_FAMILY_GBE:
    case ORBIX_DX_FAMILY_GBE_LEGACY:
      orbix_dx_family0_ops(ops, f);
      break;
    case ORBIX_DX_FAMILY_GBE_MQ:
    case ORBIX_DX_FAMILY_GBE_MQ_TS:
      orbix_dx_family1_ops(ops);
      break;
    case ORBIX_DX_FAMILY_10G:
    case ORBIX_DX_FAMILY_10G_B:
    case ORBIX_DX_FAMILY_10G_C:
    case ORBIX_DX_FAMILY_10G_D:
      orbix_dx_family2_ops(ops);
      break;
    case ORBIX_DX_FAMILY_10G_VF:
      orbix_dx_family9_ops(ops);
      break;
    case ORBIX_DX_FAMILY_40G:
    case ORBIX_DX_FAMILY_40G_VF:
      orbix_dx_family8_ops(ops);
      break;
    case ORBIX_DX_FAMILY_100G:
      orbix_dx_family11_ops(ops);
      break;
    default:
      break;  // code 3 and codes above 12: no operations
  }
}

void orbix_dx_driver_close_hook(orbix_dx_driver_ops *ops) {
  if (ops && ops->on_close && ops->owner) ops->on_close(ops->owner);
}

}  // extern "C"

// For example, 512 descriptors with a cap of 128 give 128, and 100 descriptors give 50.
uint16_t orbix_dx_half_ring(uint32_t count, uint32_t cap) { return (uint16_t)(count / 2 < cap ? count / 2 : cap); }

int orbix_dx_rx_stats(orbix_dx_ring_state *s, uint64_t adapter_drops, uint64_t out[2]) {
  uint64_t hw = 0;
  if (s->desc.channel == 0) {
    // A drop counter below the baseline becomes the new baseline and adds nothing this time. With
    // a baseline of 100, a reading of 130 adds 30, while a reading of 40 resets the baseline to 40
    // and adds 0.
    if (adapter_drops < s->drop_baseline)
      s->drop_baseline = adapter_drops;
    else
      hw = adapter_drops - s->drop_baseline;
  }
  out[0] = s->received;
  out[1] = s->dropped + hw;
  return 0;
}
