// The simulated zero-copy adapter (see adapter_model.h).
#include "standin/adapter_model.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "dx_internal.h"
#include "kring_sys.h"

namespace {

// The wire ring: blocks close after 1 ms, so the block count bounds how long
// a stalled adapter thread finds the frames of its wire still there.
constexpr uint32_t kBlockSize = 256u << 10, kBlockCount = 128;
constexpr uint32_t kEnable25 = 1u << 25;
constexpr uint32_t kRingSlack = 64;  // room for the words after a ring
constexpr uint32_t kLongestFrame = 65536 + 64;
// Hardware queues of an adapter: more than the channels it spreads traffic
// over, so a channel beyond those can be bound (and gets no traffic).
constexpr uint32_t kHwQueues = 64;
// The packet buffer of each receive queue: frames that find no free
// descriptor wait here, as they do in an adapter's receive buffer, and only
// what does not fit it is dropped. A simulated adapter that is late reading
// its wire (a loaded machine) sees a backlog land at once, which an adapter
// at wire pace never does: without this room it would drop all but a ring's
// worth of frames that a real one holds until the driver re-arms.
constexpr uint64_t kPacketBufferBytes = 512u << 10;

uint64_t realtime_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}
uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint32_t round64(uint32_t v) { return (v + 63) & ~63u; }

bool wide_rx(uint32_t f) { return f == 8 || f == 11 || f == 12; }
bool ten_gig(uint32_t f) { return f == 2 || f == 4 || f == 7 || f == 10; }
bool has_rss_regs(uint32_t f) { return f == 1 || f == 5 || ten_gig(f); }

// ---- Frame inspection ----------------------------------------------------

// The Ethernet CRC through zlib (same polynomial, reflected, inverted): a
// bytewise table loop took 4 us of a full-size frame, more than everything
// else the adapter does with it.
uint32_t crc32_le(const uint8_t *p, size_t n) { return (uint32_t)crc32(crc32(0L, Z_NULL, 0), p, (uInt)n); }

uint32_t toeplitz(const uint8_t key[40], const uint8_t *in, size_t n) {
  uint32_t result = 0;
  uint32_t window = (uint32_t)key[0] << 24 | (uint32_t)key[1] << 16 | (uint32_t)key[2] << 8 | key[3];
  for (size_t i = 0; i < n; i++) {
    for (int b = 7; b >= 0; b--) {
      if (in[i] >> b & 1) result ^= window;
      window <<= 1;
      size_t bit = i * 8 + (size_t)(7 - b) + 32;
      if (bit / 8 < 40 && (key[bit / 8] >> (7 - bit % 8) & 1)) window |= 1;
    }
  }
  return result;
}

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

uint32_t sum16(const uint8_t *p, size_t n, uint32_t acc) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += be16(p + i);
  if (n & 1) acc += (uint32_t)p[n - 1] << 8;
  return acc;
}
bool folds_to_ffff(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s == 0xffff;
}

// What the adapter learns from a frame: where its addresses and ports lie,
// and its checksum verdicts (advanced receive status bits).
struct FrameInfo {
  const uint8_t *addrs = nullptr;
  uint32_t addr_len = 0;  // 8 IPv4, 32 IPv6
  const uint8_t *ports = nullptr;
  bool tcp = false, udp = false;
  uint32_t status = 0;
};

FrameInfo inspect(const uint8_t *f, uint32_t len) {
  FrameInfo fi;
  if (len < 14) return fi;
  uint32_t off = 12;
  uint16_t type = be16(f + off);
  while ((type == 0x8100 || type == 0x88a8) && off + 6 <= len) {
    off += 4;
    type = be16(f + off);
  }
  off += 2;
  if (type == 0x0800 && off + 20 <= len) {
    const uint8_t *ip = f + off;
    uint32_t ihl = (ip[0] & 0xf) * 4u;
    if ((ip[0] >> 4) != 4 || ihl < 20 || off + ihl > len) return fi;
    fi.status |= 1u << 6;
    if (!folds_to_ffff(sum16(ip, ihl, 0))) fi.status |= 1u << 31;
    fi.addrs = ip + 12;
    fi.addr_len = 8;
    uint32_t total = be16(ip + 2);
    bool fragment = (be16(ip + 6) & 0x3fff) != 0;
    uint8_t proto = ip[9];
    if (fragment || total < ihl || off + total > len) return fi;
    const uint8_t *l4 = ip + ihl;
    uint32_t l4len = total - ihl;
    if ((proto == 6 && l4len >= 20) || (proto == 17 && l4len >= 8)) {
      fi.tcp = proto == 6;
      fi.udp = proto == 17;
      fi.ports = l4;
      fi.status |= 1u << 5;
      bool zero_udp = proto == 17 && be16(l4 + 6) == 0;
      uint32_t s = sum16(ip + 12, 8, 0) + proto + l4len;
      if (!zero_udp && !folds_to_ffff(sum16(l4, l4len, s))) fi.status |= 1u << 30;
    }
  } else if (type == 0x86dd && off + 40 <= len) {
    const uint8_t *ip = f + off;
    fi.addrs = ip + 8;
    fi.addr_len = 32;
    uint8_t next = ip[6];
    if ((next == 6 && off + 60 <= len) || (next == 17 && off + 48 <= len)) {
      fi.tcp = next == 6;
      fi.udp = next == 17;
      fi.ports = ip + 40;
    }
  }
  return fi;
}

// ---- DMA windows --------------------------------------------------------

struct Window {
  uint64_t bus;
  uint8_t *virt;
  uint64_t len;
  uint32_t buffer_size;  // 0: one region
  uint32_t headroom;     // bytes at a buffer's start the adapter never writes
  bool from_scan;
};

struct Dma {
  std::mutex mu;
  std::map<uint64_t, Window> windows;  // by bus address
  uint64_t last_scan = 0;
  std::atomic<uint64_t> faults{0};
};

Dma &dma() {
  static Dma *d = new Dma;
  return *d;
}

uint32_t ring_buffer_size(const DxSimConfig &c, uint32_t mtu);

uint64_t page_phys(int pagemap, uintptr_t va) {
  uint64_t entry = 0;
  if (pread(pagemap, &entry, 8, (off_t)(va / 4096 * 8)) != 8) return 0;
  return (entry & ((1ull << 55) - 1)) * 4096;
}

uint32_t if_mtu(const char *name) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  int rc = ioctl(s, SIOCGIFMTU, &ifr);
  close(s);
  return rc == 0 && ifr.ifr_mtu > 0 ? (uint32_t)ifr.ifr_mtu : 0;
}

// Finds the framework's hugepage files mapped in this process and records
// the bus address of every page holding buffers: the slots of a cluster
// (whose first 64 bytes are headroom) or the buffers of an adapter ring.
void scan_hugepages(Dma &d) {
  FILE *maps = fopen("/proc/self/maps", "re");
  if (!maps) return;
  int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  char line[4096];
  while (pagemap >= 0 && fgets(line, sizeof line, maps)) {
    unsigned long start, end, offset;
    char path[3072] = "";
    if (sscanf(line, "%lx-%lx %*s %lx %*s %*s %3071s", &start, &end, &offset, path) < 3 || offset != 0) continue;
    const char *name = strrchr(path, '/');
    if (!name || !orbix_dx_is_framework_file(name + 1)) continue;
    std::string dir(path, (size_t)(name - path));
    char mount[4096];
    snprintf(mount, sizeof mount, "%s", dir.c_str());
    uint64_t ps = 0;
    if (orbix_dx_read_hugetlb_info(mount, &ps, nullptr) != 0 || ps == 0) continue;
    uint8_t *base = (uint8_t *)start;
    uint64_t first = 0, slot = 0, headroom = 0;
    if (strncmp(name + 1, "orbix_dx_", 9) == 0) {
      auto *h = (orbix_dx_segment_header *)base;
      if (end - start < ps || h->magic != ORBIX_DX_SEGMENT_MAGIC) continue;
      auto *info = (orbix_dx_cluster_info *)(base + sizeof *h);
      first = sizeof *h + info->buffer_area_offset;
      slot = info->slot_size;
      headroom = ORBIX_DX_HEADROOM;
    } else {
      std::string file = name + 1;
      DxSimConfig c;
      if (!dx_sim_find(file.substr(0, file.rfind('@')).c_str(), &c)) continue;
      slot = ring_buffer_size(c, if_mtu(c.if_name.c_str()));
    }
    if (slot == 0 || slot > ps || first % ps) continue;
    for (uint64_t va = start + first; va + ps <= end; va += ps) {
      uint64_t phys = page_phys(pagemap, va);
      if (phys && !d.windows.count(phys))
        d.windows[phys] = {phys, (uint8_t *)va, ps, (uint32_t)slot, (uint32_t)headroom, true};
    }
  }
  if (pagemap >= 0) close(pagemap);
  fclose(maps);
}

// Buffers of hugepage files come and go with rings and clusters, and a
// page's bus address may come back at another address of the process:
// what was learnt is forgotten whenever a channel is bound or released.
void forget_hugepages() {
  Dma &d = dma();
  std::lock_guard<std::mutex> g(d.mu);
  for (auto it = d.windows.begin(); it != d.windows.end();)
    it = it->second.from_scan ? d.windows.erase(it) : std::next(it);
  d.last_scan = 0;
}

const Window *find_window(Dma &d, uint64_t bus) {
  auto it = d.windows.upper_bound(bus);
  if (it == d.windows.begin()) return nullptr;
  --it;
  const Window &w = it->second;
  return bus < w.bus + w.len ? &w : nullptr;
}

// The memory behind n bytes at a bus address, or null (a counted fault).
uint8_t *dma_map(uint64_t bus, uint32_t n, bool write) {
  Dma &d = dma();
  std::lock_guard<std::mutex> g(d.mu);
  const Window *w = find_window(d, bus);
  if (!w) {
    uint64_t now = monotonic_ns();
    if (now - d.last_scan > 100000000ull) {  // new mappings are found at most ten times a second
      d.last_scan = now;
      scan_hugepages(d);
      w = find_window(d, bus);
    }
  }
  if (w) {
    uint64_t o = bus - w->bus;
    if (!w->buffer_size) {
      if (o + n <= w->len) return w->virt + o;
    } else {
      uint64_t k = o / w->buffer_size, in = o % w->buffer_size;
      if (k < w->len / w->buffer_size && in + n <= w->buffer_size && (!write || in >= w->headroom))
        return w->virt + o;
    }
  }
  d.faults.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

// ---- The model ------------------------------------------------------------

// What the adapter notes of a frame as it comes off the wire: its RSS hash,
// family 11's timestamp, family 5's raw clock when a prefix carries it.
struct Arrival {
  uint32_t hash = 0;
  uint64_t stamp_100g = 0, raw_1g = 0;
  bool prefix = false;
};

// A frame in a queue's packet buffer.
struct HeldFrame {
  std::vector<uint8_t> bytes;
  Arrival at;
};

struct Channel {
  std::atomic<bool> bound{false};
  std::atomic<int> wake_fd{-1};
  int rx_fd = -1, tx_fd = -1;
  uint8_t *rx = nullptr, *tx = nullptr;
  uint64_t rx_len = 0, tx_len = 0;
  uint32_t rx_head = 0, tx_head = 0;
  uint32_t unwoken = 0;  // frames written back since the consumer was last woken
  bool stamp_next = false;  // family 11: a timestamp request precedes the next frame
  // The packet buffer, oldest frame first; touched by the model's thread
  // only. A bind bumps the epoch: frames held for an earlier binder go.
  std::atomic<uint32_t> epoch{0};
  uint32_t held_epoch = 0;
  std::deque<HeldFrame> held;
  uint64_t held_bytes = 0;
};

uint32_t ring_buffer_size(const DxSimConfig &c, uint32_t mtu) {
  uint32_t b = mtu ? (mtu + 77) & ~63u : 1536;
  uint32_t rx = c.rx_buf ? c.rx_buf : round64(mtu + 14);
  uint32_t tx = c.tx_buf ? c.tx_buf : round64(mtu + 14);
  return std::max({b, round64(rx), round64(tx)});
}

}  // namespace

struct DxModel {
  DxSimConfig cfg;
  int if_index = 0;
  uint32_t mtu = 1500, rx_buf = 0, tx_buf = 0;
  int regs_fd = -1;
  uint8_t *regs = nullptr;
  uint64_t regs_len = 0;
  std::unique_ptr<Channel[]> ch;
  int sock = -1;
  uint8_t *ring = nullptr;
  uint32_t next_block = 0;
  int wake = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> refs{0};
  // Held while a channel's wake descriptor is written, so that an unbound
  // channel's descriptor (which its socket closes next) is never touched.
  std::mutex wake_mu;
  orbix_dx_reg_model hooks = {};
  std::vector<uint8_t> scratch;
  // Family 1/5 clock: programmed value and when; family 11: offset from the
  // real-time clock.
  std::atomic<uint64_t> clk_base{0}, clk_t0{0};
  std::atomic<bool> clk_set{false};
  std::atomic<int64_t> clk_offset{0};
  std::atomic<uint64_t> tx_stamp{0};
  std::atomic<uint64_t> vf_drops{0};
  uint64_t last_stats = 0, last_if_check = 0;
  uint64_t faults_at_start = 0;
  // Frames lost before the wire socket are frames the adapter missed.
  OrbixIfDrops if_drops;
  uint64_t tagged_frames = 0;  // delivered by the wire socket with a VLAN tag

  // Queues that have rings: the channels, and any queue bound beyond them.
  std::atomic<uint32_t> nq{0};
  uint32_t queues() const { return nq.load(std::memory_order_acquire); }
  uint32_t n_rx() const { return cfg.rx_desc; }
  uint32_t n_tx() const { return cfg.tx_desc; }
  uint32_t *reg(uint32_t off) { return (uint32_t *)(regs + off); }
  uint32_t ld(uint32_t off) { return off + 4 <= regs_len ? __atomic_load_n(reg(off), __ATOMIC_ACQUIRE) : 0; }
  void st(uint32_t off, uint32_t v) {
    if (off + 4 <= regs_len) __atomic_store_n(reg(off), v, __ATOMIC_RELEASE);
  }
  void add(uint32_t off, uint32_t v) {
    if (off + 4 <= regs_len) __atomic_fetch_add(reg(off), v, __ATOMIC_RELAXED);
  }

  // Register offsets by family and channel.
  uint32_t q1(uint32_t n, uint32_t low, uint32_t high) const { return n <= 3 ? low + 0x100 * n : high + 0x40 * n; }
  uint32_t q10(uint32_t n, uint32_t low) const {
    return n < 64 || cfg.family == 9 ? low + 0x40 * n : low - 0x1010 + 0xC010 + 0x40 * n;
  }
  uint32_t rx_tail(uint32_t n) const {
    switch (cfg.family) {
      case 0: case 6: return 0x2818;
      case 1: case 5: return q1(n, 0x2818, 0xC018);
      case 8: return 0x128000 + 4 * n;
      case 12: return 0x2000 + 4 * n;
      case 11: return 0x290000 + 4 * n;
      default: return q10(n, 0x1018);
    }
  }
  uint32_t rx_head_reg(uint32_t n) const {
    switch (cfg.family) {
      case 0: case 6: return 0x2810;
      case 1: case 5: return q1(n, 0x2810, 0xC010);
      case 8: case 11: case 12: return UINT32_MAX;
      default: return q10(n, 0x1010);
    }
  }
  uint32_t rx_ctl(uint32_t n) const {
    switch (cfg.family) {
      case 1: case 5: return q1(n, 0x2828, 0xC028);
      case 8: case 11: return 0x120000 + 4 * n;
      case 0: case 6: case 12: return UINT32_MAX;
      default: return q10(n, 0x1028);
    }
  }
  uint32_t tx_tail(uint32_t n) const {
    switch (cfg.family) {
      case 0: case 6: return 0x3818;
      case 1: case 5: return q1(n, 0x3818, 0xE018);
      case 8: return 0x108000 + 4 * n;
      case 12: return 4 * n;
      case 11: return 0x2C0000 + 4 * n;
      case 9: return 0x2018 + 0x40 * n;
      default: return 0x6018 + 0x40 * n;
    }
  }
  uint32_t tx_ctl(uint32_t n) const {
    switch (cfg.family) {
      case 1: case 5: return q1(n, 0x3828, 0xE028);
      case 9: return 0x2028 + 0x40 * n;
      case 2: case 4: case 7: case 10: return 0x6028 + 0x40 * n;
      default: return UINT32_MAX;
    }
  }
  uint32_t tx_head_reg(uint32_t n) const {
    uint32_t c = tx_ctl(n);
    if (cfg.family == 0 || cfg.family == 6) return 0x3810;
    return c == UINT32_MAX ? UINT32_MAX : c - 0x18;
  }
  bool clear_on_read(uint32_t off) const {
    uint32_t f = cfg.family;
    if (f == 0 || f == 6) return off == 0x4010;
    if (f == 1 || f == 5) {
      if (off == 0x4010 || off == 0x40A0) return true;
      for (uint32_t n = 0; n < queues(); n++)
        if (off == q1(n, 0x2830, 0xC030)) return true;
      return false;
    }
    if (ten_gig(f)) return (off >= 0x3FA0 && off < 0x3FC0) || (off >= 0x1430 && off < 0x1430 + 0x40 * 16 && (off - 0x1430) % 0x40 == 0);
    return false;
  }

  uint64_t clock_1g() {
    uint64_t v = clk_base.load() + (monotonic_ns() - clk_t0.load());
    return v & ((1ull << 40) - 1);
  }
  uint64_t clock_100g() { return realtime_ns() + (uint64_t)clk_offset.load(); }

  bool rx_enabled(uint32_t n) {
    uint32_t c = rx_ctl(n);
    if (c == UINT32_MAX) return true;
    if (cfg.family == 8 || cfg.family == 11) return ld(c) & 4;
    return ld(c) & kEnable25;
  }
  bool tx_enabled(uint32_t n) {
    uint32_t c = tx_ctl(n);
    return c == UINT32_MAX || (ld(c) & kEnable25);
  }

  // A frame the adapter could not place, counted where the family's driver
  // reads its drops.
  void count_drop(uint32_t n, uint32_t k = 1) {
    switch (cfg.family) {
      case 0: case 6: add(0x4010, k); break;
      case 1: case 5: add(0x40A0, k); break;
      case 2: add(0x3FA0 + 4 * (n & 7), k); break;
      case 4: case 7: case 10: add(0x1430 + 0x40 * (n & 15), k); break;
      case 8: add(0x310000, k); break;
      case 11: add(0x294C04, k); break;
      case 12: vf_drops.fetch_add(k); break;
      default: break;  // the virtual function has no counter
    }
  }
  void count_socket_drops(uint32_t k) {
    if (!k) return;
    if (ten_gig(cfg.family))
      add(0x3FA0, k);
    else if (cfg.family == 1 || cfg.family == 5)
      add(0x4010, k);
    else
      count_drop(0, k);
  }

  uint32_t steer(const FrameInfo &fi, uint32_t *hash);
  bool receive(const uint8_t *f, uint32_t len);
  enum class Placed { kYes, kNoRoom, kDropped };
  Placed place(uint32_t n, const uint8_t *f, uint32_t len, const FrameInfo &fi, const Arrival &at);
  bool hold(uint32_t n, const uint8_t *f, uint32_t len, const Arrival &at);
  void drain_held(uint32_t n);
  void transmit(uint32_t n);
  void wake_consumer(Channel &c);
  void run();
  void reset_channel(uint32_t n);
};

namespace {

uint32_t model_read(void *ctx, uint32_t off) {
  auto *m = (DxModel *)ctx;
  if (off + 4 > m->regs_len) return 0;
  uint32_t f = m->cfg.family;
  if ((f == 1 || f == 5) && (off == 0xB600 || off == 0xB604)) {
    uint64_t t = m->clock_1g();
    return off == 0xB600 ? (uint32_t)t : (uint32_t)(t >> 32);
  }
  if (f == 11 && (off == 0x888D0 || off == 0x888D8)) {
    uint64_t t = m->clock_100g();
    return off == 0x888D0 ? (uint32_t)t : (uint32_t)(t >> 32);
  }
  if (m->clear_on_read(off)) return __atomic_exchange_n(m->reg(off), 0u, __ATOMIC_ACQ_REL);
  return m->ld(off);
}

void model_write(void *ctx, uint32_t off, uint32_t v) {
  auto *m = (DxModel *)ctx;
  if (off + 4 > m->regs_len) return;
  uint32_t f = m->cfg.family;
  for (uint32_t n = 0; n < m->queues(); n++) {
    if (off == m->rx_ctl(n) || off == m->tx_ctl(n)) {
      uint32_t old = m->ld(off);
      if (f == 8 || f == 11) {
        // Bit 0 requests, bit 2 follows (unless stuck); enabling starts at
        // the ring's first descriptor.
        uint32_t status = m->cfg.stuck ? old & 4 : (v & 1) << 2;
        if (f == 8 && (status & 4) && !(old & 4)) m->ch[n].rx_head = 0;
        v = (v & ~4u) | status;
      } else if (m->cfg.stuck) {
        v = (v & ~kEnable25) | (old & kEnable25);
      }
      m->st(off, v);
      return;
    }
    if (off == m->rx_head_reg(n)) {
      m->st(off, v);
      m->ch[n].rx_head = v % m->n_rx();
      return;
    }
    if (off == m->tx_head_reg(n)) {
      m->st(off, v);
      m->ch[n].tx_head = v % m->n_tx();
      return;
    }
  }
  if ((f == 1 || f == 5) && (off == 0xB600 || off == 0xB604 || off == 0xB640)) {
    m->st(off, v);
    if (off == 0xB640 && v == 0) {
      m->clk_base.store(((uint64_t)(m->ld(0xB604) & 0xff) << 32 | m->ld(0xB600)));
      m->clk_t0.store(monotonic_ns());
      m->clk_set.store(true);
    }
    return;
  }
  m->st(off, v);
  for (uint32_t n = 0; n < m->queues(); n++)
    if (off == m->tx_tail(n)) {
      uint64_t one = 1;
      if (write(m->wake, &one, sizeof one) < 0) { /* already pending */ }
      return;
    }
}

std::mutex g_models_mu;
std::map<std::string, DxModel *> g_models;

int memfd_region(const char *name, uint64_t len, uint8_t **map) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, (off_t)len) != 0) {
    close(fd);
    return -1;
  }
  void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    close(fd);
    return -1;
  }
  *map = (uint8_t *)m;
  return fd;
}

uint64_t page_round(uint64_t v) { return (v + 4095) & ~4095ull; }

uint64_t regs_size(uint32_t family) {
  switch (family) {
    case 8: return 0x400000;
    case 11: return 0x900000;
    case 12: return 0x10000;
    default: return 0x10000;
  }
}

void free_model(DxModel *m) {
  if (m->thread.joinable()) {
    m->stop.store(true);
    uint64_t one = 1;
    if (write(m->wake, &one, sizeof one) < 0) { /* pending */ }
    m->thread.join();
  }
  uint64_t faults = dx_dma_faults() - m->faults_at_start;
  if (faults) fprintf(stderr, "simulated adapter %s: %llu DMA faults\n", m->cfg.if_name.c_str(), (unsigned long long)faults);
  if (m->ring) munmap(m->ring, (size_t)kBlockSize * kBlockCount);
  if (m->sock >= 0) close(m->sock);
  if (m->wake >= 0) close(m->wake);
  if (m->regs) munmap(m->regs, m->regs_len);
  if (m->regs_fd >= 0) close(m->regs_fd);
  for (uint32_t n = 0; m->ch && n < kHwQueues; n++) {
    Channel &c = m->ch[n];
    if (c.rx) munmap(c.rx, c.rx_len);
    if (c.tx) munmap(c.tx, c.tx_len);
    if (c.rx_fd >= 0) close(c.rx_fd);
    if (c.tx_fd >= 0) close(c.tx_fd);
  }
  delete m;
}

int open_wire(DxModel *m) {
  m->sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (m->sock < 0) return -1;
  int v = TPACKET_V3, one = 1;
  struct tpacket_req3 req = {};
  req.tp_block_size = kBlockSize;
  req.tp_block_nr = kBlockCount;
  req.tp_frame_size = 2048;
  req.tp_frame_nr = kBlockSize / 2048 * kBlockCount;
  req.tp_retire_blk_tov = 1;
  if (setsockopt(m->sock, SOL_PACKET, PACKET_VERSION, &v, sizeof v) != 0) return -1;
  // Frames this adapter sends are not frames it receives.
  setsockopt(m->sock, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  if (setsockopt(m->sock, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) return -1;
  void *map = mmap(nullptr, (size_t)kBlockSize * kBlockCount, PROT_READ | PROT_WRITE, MAP_SHARED, m->sock, 0);
  if (map == MAP_FAILED) return -1;
  m->ring = (uint8_t *)map;
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = m->if_index;
  if (bind(m->sock, (struct sockaddr *)&sll, sizeof sll) != 0) return -1;
  struct tpacket_stats_v3 st;
  socklen_t len = sizeof st;
  getsockopt(m->sock, SOL_PACKET, PACKET_STATISTICS, &st, &len);  // starts counting from here
  uint64_t drops;
  if (orbix_kr_if_rx_dropped(m->cfg.if_name.c_str(), &drops)) m->if_drops.restart(drops, 0);
  return 0;
}

}  // namespace

void DxModel::reset_channel(uint32_t n) {
  Channel &c = ch[n];
  memset(c.rx, 0, c.rx_len);
  memset(c.tx, 0, c.tx_len);
  c.rx_head = c.tx_head = 0;
  c.stamp_next = false;
  st(rx_tail(n), 0);
  st(tx_tail(n), 0);
  uint32_t h = rx_head_reg(n), th = tx_head_reg(n);
  if (h != UINT32_MAX) st(h, 0);
  if (th != UINT32_MAX) st(th, 0);
  if (cfg.family == 11) {
    // The kernel driver left the ring with all but one descriptor given.
    st(rx_tail(n), n_rx() - 1);
    __atomic_store_n((uint32_t *)(c.rx + 32 * (size_t)n_rx()), n_rx() - 1, __ATOMIC_RELEASE);
  }
  // Queues of families 8 and 11 start stopped, the others running.
  uint32_t rc = rx_ctl(n), tc = tx_ctl(n);
  if (rc != UINT32_MAX) st(rc, (cfg.family == 8 || cfg.family == 11) ? 0 : kEnable25);
  if (tc != UINT32_MAX) st(tc, kEnable25);
}

uint32_t DxModel::steer(const FrameInfo &fi, uint32_t *hash) {
  uint8_t key[40];
  bool programmed = has_rss_regs(cfg.family);
  for (int k = 0; k < 10; k++) {
    uint32_t w = programmed ? ld(0x5C80 + 4 * k) : orbix_dx_rss_key_spread[k];
    memcpy(key + 4 * k, &w, 4);
  }
  uint32_t fields = ten_gig(cfg.family) ? ld(0x5818) >> 16 : 0xF3;
  bool v4 = fi.addr_len == 8, v6 = fi.addr_len == 32;
  bool with_ports = fi.ports && ((v4 && fi.tcp && (fields & 0x01)) || (v4 && fi.udp && (fields & 0x40)) ||
                                 (v6 && fi.tcp && (fields & 0x20)) || (v6 && fi.udp && (fields & 0x80)));
  bool with_addrs = (v4 && (fields & 0x02)) || (v6 && (fields & 0x10)) || with_ports;
  uint8_t in[36];
  size_t n = 0;
  if (with_addrs) {
    memcpy(in, fi.addrs, fi.addr_len);
    n = fi.addr_len;
    if (with_ports) {
      memcpy(in + n, fi.ports, 4);
      n += 4;
    }
  }
  uint32_t h = n ? toeplitz(key, in, n) : 0;
  *hash = h;
  if (cfg.channels < 2) return 0;
  if (programmed && ten_gig(cfg.family)) {
    uint32_t idx = h & (cfg.family == 10 ? 511 : 127);
    uint32_t off = idx < 128 ? 0x5C00 + idx : 0xEE80 + (idx - 128);
    uint32_t word = ld(off & ~3u);
    return ((word >> (8 * (off & 3))) & 0xF) % cfg.channels;
  }
  if (programmed) {
    uint32_t idx = h & 127, word = ld(0x5C00 + (idx & ~3u));
    return ((word >> (8 * (idx & 3))) & 0xF) % cfg.channels;
  }
  return h % cfg.channels;
}

// One frame from the wire to channel n: into its next descriptors, or into
// its packet buffer behind the frames already waiting there. false when it
// was dropped.
bool DxModel::receive(const uint8_t *f, uint32_t len) {
  FrameInfo fi = inspect(f, len);
  Arrival at;
  uint32_t n = steer(fi, &at.hash);
  Channel &c = ch[n];
  if (!c.bound.load(std::memory_order_acquire)) return true;  // another process's channel, or nobody's
  if (!cfg.rx_region) return true;  // this channel receives through the kernel
  // Times are taken as the frame comes off the wire, not when it leaves the
  // packet buffer.
  if (cfg.family == 11) at.stamp_100g = clock_100g();
  if (cfg.family == 5 && clk_set.load()) {
    at.prefix = true;
    at.raw_1g = clock_1g();
  }
  drain_held(n);
  if (c.held.empty()) {
    Placed p = place(n, f, len, fi, at);
    if (p != Placed::kNoRoom) return p == Placed::kYes;
  }
  return hold(n, f, len, at);
}

bool DxModel::hold(uint32_t n, const uint8_t *f, uint32_t len, const Arrival &at) {
  Channel &c = ch[n];
  if (c.held_bytes + len > kPacketBufferBytes) {
    count_drop(n);
    return false;
  }
  c.held.push_back({std::vector<uint8_t>(f, f + len), at});
  c.held_bytes += len;
  return true;
}

// Moves what channel n's packet buffer holds to its descriptors, oldest
// first, while they have room.
void DxModel::drain_held(uint32_t n) {
  Channel &c = ch[n];
  uint32_t epoch = c.epoch.load(std::memory_order_acquire);
  if (c.held_epoch != epoch || !c.bound.load(std::memory_order_acquire)) {
    c.held.clear();
    c.held_bytes = 0;
    c.held_epoch = epoch;
    return;
  }
  while (!c.held.empty()) {
    HeldFrame &h = c.held.front();
    uint32_t len = (uint32_t)h.bytes.size();
    if (place(n, h.bytes.data(), len, inspect(h.bytes.data(), len), h.at) == Placed::kNoRoom) return;
    c.held_bytes -= h.bytes.size();
    c.held.pop_front();
  }
}

// One frame into channel n's next descriptors: kNoRoom when they are not
// free (nothing written), kDropped when the adapter cannot take it.
DxModel::Placed DxModel::place(uint32_t n, const uint8_t *f, uint32_t len, const FrameInfo &fi,
                               const Arrival &at) {
  Channel &c = ch[n];
  if (!rx_enabled(n)) {
    count_drop(n);
    return Placed::kDropped;
  }
  uint32_t hash = at.hash, f_ = cfg.family, N = n_rx();
  // What the adapter writes into buffers: the CRC behind the frame in the
  // ten-gigabit family, a 16-byte timestamp before it in family 5; other
  // frames go into the buffers as they are.
  bool prefix = at.prefix;
  uint32_t head = prefix ? 16 : 0, trail = !prefix && ten_gig(f_) ? 4 : 0;
  uint32_t total = head + len + trail;
  // A frame longer than any the adapter handles (a large offload frame on
  // a veth) could not be on an Ethernet wire: the adapter drops it.
  if ((uint64_t)len + head + trail > kLongestFrame) {
    count_drop(n);
    return Placed::kDropped;
  }
  uint32_t pieces = wide_rx(f_) ? (total + rx_buf - 1) / rx_buf : 1;
  if (!wide_rx(f_) && total > rx_buf) {
    count_drop(n);
    return Placed::kDropped;
  }
  uint32_t tail = ld(rx_tail(n)) % N;
  uint32_t avail = (tail + N - c.rx_head) % N;
  if (avail < pieces) return Placed::kNoRoom;
  // Every target is checked before anything is written.
  uint8_t *dst[64];
  if (pieces > 64) {
    count_drop(n);
    return Placed::kDropped;
  }
  for (uint32_t k = 0; k < pieces; k++) {
    uint8_t *d = c.rx + (size_t)((c.rx_head + k) % N) * (wide_rx(f_) ? 32 : 16);
    uint64_t addr = __atomic_load_n((uint64_t *)d, __ATOMIC_ACQUIRE);
    uint32_t piece = std::min(rx_buf, total - k * rx_buf);
    if (!(dst[k] = dma_map(addr, piece, true))) {
      count_drop(n);
      return Placed::kDropped;
    }
  }
  uint64_t stamp = at.stamp_100g;
  // The frame goes from the wire ring straight into the buffers, the
  // prefix and CRC around it.
  auto put = [&](uint32_t at, const uint8_t *src, uint32_t k) {
    while (k) {
      uint32_t b = at / rx_buf, in = at % rx_buf, m = std::min(k, rx_buf - in);
      memcpy(dst[b] + in, src, m);
      at += m, src += m, k -= m;
    }
  };
  if (prefix) {
    uint8_t pre[16] = {};
    memcpy(pre + 8, &at.raw_1g, 8);
    put(0, pre, 16);
  }
  put(head, f, len);
  if (trail) {
    uint32_t crc = crc32_le(f, len);
    put(head + len, (const uint8_t *)&crc, 4);
  }
  // Write-back from the frame's last descriptor to its first: a driver that
  // sees the first one done finds the rest done too, however this thread
  // is scheduled (hardware writes them within microseconds).
  for (uint32_t k = pieces; k-- > 0;) {
    uint32_t i = (c.rx_head + k) % N;
    uint32_t piece = std::min(rx_buf, total - k * rx_buf);
    bool last = k + 1 == pieces;
    if (wide_rx(f_)) {
      uint8_t *d = c.rx + 32 * (size_t)i;
      if (f_ == 11) {
        uint16_t l = (uint16_t)piece;
        memcpy(d + 4, &l, 2);
        memcpy(d + 12, &hash, 4);
        uint32_t w = (uint32_t)stamp;
        memcpy(d + 28, &w, 4);
        uint16_t status = (uint16_t)(1 | (last ? 2 : 0) | 0x1000);
        __atomic_store_n((uint16_t *)(d + 8), status, __ATOMIC_RELEASE);
      } else {
        memcpy(d + 4, &hash, 4);
        uint64_t q = 1 | (last ? 2 : 0) | (uint64_t)piece << 38;
        __atomic_store_n((uint64_t *)(d + 8), q, __ATOMIC_RELEASE);
      }
    } else {
      uint8_t *d = c.rx + 16 * (size_t)i;
      uint16_t l = (uint16_t)piece;
      if (f_ == 6) {
        memcpy(d + 8, &l, 2);
        __atomic_store_n(d + 12, (uint8_t)3, __ATOMIC_RELEASE);
      } else if (f_ == 0) {
        memcpy(d + 12, &l, 2);
        __atomic_store_n((uint32_t *)(d + 8), 3u, __ATOMIC_RELEASE);
      } else {
        uint32_t status = 3;
        if (prefix) status |= 0x8000 | 0x10000;
        if (ten_gig(f_) || f_ == 9) status |= fi.status;
        memcpy(d + 4, &hash, 4);
        memcpy(d + 12, &l, 2);
        __atomic_store_n((uint32_t *)(d + 8), status, __ATOMIC_RELEASE);
      }
    }
  }
  c.rx_head = (c.rx_head + pieces) % N;
  uint32_t h = rx_head_reg(n);
  if (h != UINT32_MAX) st(h, c.rx_head);
  // A consumer asleep while a backlog of the wire lands would find its ring
  // full: it is woken every quarter ring, not only when the pass ends.
  if (++c.unwoken >= std::max(N / 4, 1u)) wake_consumer(c);
  return Placed::kYes;
}

void DxModel::wake_consumer(Channel &c) {
  c.unwoken = 0;
  std::lock_guard<std::mutex> g(wake_mu);
  int fd = c.wake_fd.load();
  uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) { /* already pending */ }
}

// Sends what channel n's transmit descriptors hold up to the tail.
void DxModel::transmit(uint32_t n) {
  Channel &c = ch[n];
  if (!c.tx || !tx_enabled(n)) return;
  uint32_t N = n_tx(), f_ = cfg.family;
  uint32_t tail = ld(tx_tail(n)) % N;
  std::vector<uint8_t> &frame = scratch;
  uint32_t have = 0;
  bool bad = false;
  while (c.tx_head != tail) {
    uint32_t i = c.tx_head;
    uint8_t *d = c.tx + 16 * (size_t)i;
    uint64_t addr = __atomic_load_n((uint64_t *)d, __ATOMIC_ACQUIRE);
    uint64_t q = __atomic_load_n((uint64_t *)(d + 8), __ATOMIC_ACQUIRE);
    uint32_t len;
    bool eop, rs, data = true;
    if (wide_rx(f_)) {
      uint32_t type = q & 0xF, cmd = (uint32_t)(q >> 4) & 0xFFF;
      len = (uint32_t)(q >> 34) & 0x3FFF;
      eop = cmd & 1;
      rs = cmd & 2;
      if (type != 0) {
        data = false;
        if (f_ == 11 && type == 1 && (cmd & 2)) c.stamp_next = true;
        rs = false;
      }
    } else {
      uint32_t w8 = (uint32_t)q;
      len = w8 & 0xFFFF;
      eop = (w8 >> 24) & 1;
      rs = (w8 >> 24) & 8;
    }
    if (data) {
      const uint8_t *src = len ? dma_map(addr, len, false) : nullptr;
      if (!src || have + len > frame.size())
        bad = true;
      else
        memcpy(frame.data() + have, src, len);
      have += len;
      if (eop) {
        if (!bad && have > 0) {
          for (int tries = 0; tries < 1000; tries++) {
            if (send(sock, frame.data(), have, 0) >= 0 || (errno != ENOBUFS && errno != EAGAIN)) break;
            orbix_dx_sleep_us(10);
          }
          if (c.stamp_next) {
            tx_stamp.store(((uint64_t)(uint32_t)clock_100g() << 8) | 1);
            c.stamp_next = false;
          }
        }
        have = 0;
        bad = false;
      }
    }
    __atomic_store_n(&c.tx_head, (i + 1) % N, __ATOMIC_RELEASE);
    if (rs) {
      if (f_ == 0 || f_ == 6)
        __atomic_store_n(d + 12, (uint8_t)(d[12] | 1), __ATOMIC_RELEASE);
      else if (f_ == 8 || f_ == 12)
        __atomic_store_n((uint32_t *)(c.tx + 16 * (size_t)N), c.tx_head, __ATOMIC_RELEASE);
      else if (f_ == 11)
        __atomic_store_n((uint64_t *)(d + 8), (q & ~0xFull) | 15, __ATOMIC_RELEASE);
      else
        __atomic_store_n((uint32_t *)(d + 12), 1u, __ATOMIC_RELEASE);
    }
  }
  uint32_t th = tx_head_reg(n);
  if (th != UINT32_MAX) st(th, c.tx_head);
}

void DxModel::run() {
  struct pollfd p[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
  while (!stop.load(std::memory_order_acquire)) {
    poll(p, 2, 1);
    if (p[1].revents & POLLIN) {
      uint64_t v;
      if (read(wake, &v, sizeof v) < 0) { /* raced */ }
    }
    for (uint32_t k = 0; k < kBlockCount; k++) {
      auto *bd = (struct tpacket_block_desc *)(ring + (size_t)next_block * kBlockSize);
      if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) break;
      uint32_t count = bd->hdr.bh1.num_pkts, off = bd->hdr.bh1.offset_to_first_pkt;
      for (uint32_t i = 0; i < count; i++) {
        if (off < sizeof *bd || off + sizeof(struct tpacket3_hdr) > kBlockSize) break;
        auto *ph = (struct tpacket3_hdr *)((uint8_t *)bd + off);
        if (ph->tp_mac + (uint64_t)ph->tp_snaplen <= kBlockSize - off) {
          const uint8_t *frame = (const uint8_t *)ph + ph->tp_mac;
          uint32_t len = ph->tp_snaplen;
          uint8_t tagged[65600];
          if (ph->tp_status & TP_STATUS_VLAN_VALID) tagged_frames++;
          if ((ph->tp_status & TP_STATUS_VLAN_VALID) && len >= 12 && len + 4 <= sizeof tagged) {
            // The tag the kernel took off goes back where it was on the wire.
            uint16_t tpid = (ph->tp_status & TP_STATUS_VLAN_TPID_VALID) && ph->hv1.tp_vlan_tpid ? ph->hv1.tp_vlan_tpid
                                                                                               : ETH_P_8021Q;
            memcpy(tagged, frame, 12);
            tagged[12] = (uint8_t)(tpid >> 8);
            tagged[13] = (uint8_t)tpid;
            tagged[14] = (uint8_t)(ph->hv1.tp_vlan_tci >> 8);
            tagged[15] = (uint8_t)ph->hv1.tp_vlan_tci;
            memcpy(tagged + 16, frame + 12, len - 12);
            frame = tagged;
            len += 4;
          }
          receive(frame, len);
        }
        if (!ph->tp_next_offset) break;
        off += ph->tp_next_offset;
      }
      __atomic_store_n(&bd->hdr.bh1.block_status, (uint32_t)TP_STATUS_KERNEL, __ATOMIC_RELEASE);
      next_block = (next_block + 1) % kBlockCount;
    }
    for (uint32_t n = 0; n < queues(); n++) {
      Channel &c = ch[n];
      if (!c.held.empty()) drain_held(n);
      if (!c.bound.load(std::memory_order_acquire)) continue;
      if (c.unwoken) wake_consumer(c);
      transmit(n);
    }
    uint64_t now = monotonic_ns();
    if (now - last_stats > 10000000ull) {
      last_stats = now;
      struct tpacket_stats_v3 st3;
      socklen_t len = sizeof st3;
      if (getsockopt(sock, SOL_PACKET, PACKET_STATISTICS, &st3, &len) == 0) count_socket_drops(st3.tp_drops);
    }
    if (now - last_if_check > 50000000ull) {
      last_if_check = now;
      uint64_t v;
      if (orbix_kr_if_rx_dropped(cfg.if_name.c_str(), &v))
        count_socket_drops((uint32_t)std::min<uint64_t>(if_drops.check(v, tagged_frames), UINT32_MAX));
    }
  }
}

bool dx_sim_find(const char *if_name, DxSimConfig *out) {
  const char *env = getenv("ORBIX_DX_SIM");
  if (!env || !if_name || !*if_name) return false;
  std::string all = env;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t semi = all.find(';', pos);
    std::string entry = all.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    pos = semi == std::string::npos ? all.size() + 1 : semi + 1;
    size_t colon = entry.find(':');
    std::string name = entry.substr(0, colon);
    if (name != if_name) continue;
    DxSimConfig c;
    c.if_name = name;
    std::string opts = colon == std::string::npos ? "" : entry.substr(colon + 1);
    bool ok = true;
    size_t p = 0;
    while (ok && p < opts.size()) {
      size_t comma = opts.find(',', p);
      std::string kv = opts.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
      p = comma == std::string::npos ? opts.size() : comma + 1;
      size_t eq = kv.find('=');
      if (eq == std::string::npos) {
        ok = false;
        break;
      }
      std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
      if (k == "enable") {
        ok = v == "stuck" || v == "follow";
        c.stuck = v == "stuck";
        continue;
      }
      char *end = nullptr;
      unsigned long x = strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end) {
        ok = false;
        break;
      }
      if (k == "family") c.family = (uint32_t)x, ok = x < 64;
      else if (k == "channels") c.channels = (uint32_t)x, ok = x >= 1 && x <= 64;
      else if (k == "rxdesc") c.rx_desc = (uint32_t)x, ok = x >= 8 && x <= 65536;
      else if (k == "txdesc") c.tx_desc = (uint32_t)x, ok = x >= 8 && x <= 65536;
      else if (k == "rxbuf") c.rx_buf = (uint32_t)x, ok = x >= 256 && x <= 16383;
      else if (k == "txbuf") c.tx_buf = (uint32_t)x, ok = x >= 256 && x <= 16383;
      else if (k == "rxregion") c.rx_region = x != 0, ok = x <= 1;
      else ok = false;
    }
    if (!ok) {
      fprintf(stderr, "ORBIX_DX_SIM: bad entry '%s'\n", entry.c_str());
      return false;
    }
    *out = c;
    return true;
  }
  return false;
}

std::vector<std::string> dx_sim_names() {
  std::vector<std::string> names;
  const char *env = getenv("ORBIX_DX_SIM");
  if (!env) return names;
  std::string all = env;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t semi = all.find(';', pos);
    std::string entry = all.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    pos = semi == std::string::npos ? all.size() : semi + 1;
    std::string name = entry.substr(0, entry.find(':'));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// The rings of queue n, reset as the kernel hands them over.
bool make_rings(DxModel *m, uint32_t n) {
  Channel &c = m->ch[n];
  uint32_t rx_size = wide_rx(m->cfg.family) ? 32 : 16;
  c.rx_len = page_round((uint64_t)m->cfg.rx_desc * rx_size + kRingSlack);
  c.tx_len = page_round((uint64_t)m->cfg.tx_desc * 16 + kRingSlack);
  c.rx_fd = memfd_region("dx-sim-rx", c.rx_len, &c.rx);
  c.tx_fd = memfd_region("dx-sim-tx", c.tx_len, &c.tx);
  if (c.rx_fd < 0 || c.tx_fd < 0) return false;
  m->reset_channel(n);
  if (n + 1 > m->queues()) m->nq.store(n + 1, std::memory_order_release);
  return true;
}

DxModel *dx_model_get(const DxSimConfig &cfg) {
  std::lock_guard<std::mutex> g(g_models_mu);
  auto it = g_models.find(cfg.if_name);
  if (it != g_models.end()) return it->second;
  auto *m = new (std::nothrow) DxModel;
  if (!m) {
    errno = ENOMEM;
    return nullptr;
  }
  m->cfg = cfg;
  m->faults_at_start = dx_dma_faults();
  m->if_index = (int)if_nametoindex(cfg.if_name.c_str());
  if (m->if_index <= 0) {
    delete m;
    errno = ENODEV;
    return nullptr;
  }
  m->mtu = if_mtu(cfg.if_name.c_str());
  if (!m->mtu) m->mtu = 1500;
  m->rx_buf = cfg.rx_buf ? cfg.rx_buf : round64(m->mtu + 14);
  m->tx_buf = cfg.tx_buf ? cfg.tx_buf : round64(m->mtu + 14);
  m->ch.reset(new Channel[kHwQueues]);
  m->scratch.assign(kLongestFrame, 0);
  m->regs_len = regs_size(cfg.family);
  m->regs_fd = memfd_region("dx-sim-regs", m->regs_len, &m->regs);
  bool ok = m->regs_fd >= 0;
  for (uint32_t n = 0; ok && n < cfg.channels; n++) ok = make_rings(m, n);
  m->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ok = ok && m->wake >= 0 && open_wire(m) == 0;
  if (!ok) {
    int err = errno;
    free_model(m);
    errno = err;
    return nullptr;
  }
  m->hooks = {m, model_read, model_write};
  m->thread = std::thread([m] { m->run(); });
  g_models[cfg.if_name] = m;
  return m;
}

int dx_model_bind(DxModel *m, uint32_t channel, int wake_fd) {
  std::lock_guard<std::mutex> g(g_models_mu);
  if (channel >= kHwQueues) {
    errno = EINVAL;
    return -1;
  }
  Channel &c = m->ch[channel];
  if (!c.rx && !make_rings(m, channel)) return -1;
  if (c.bound.load()) {
    errno = EBUSY;
    return -1;
  }
  m->reset_channel(channel);
  forget_hugepages();
  c.epoch.fetch_add(1, std::memory_order_release);
  c.wake_fd.store(wake_fd);
  c.bound.store(true, std::memory_order_release);
  m->refs++;
  return 0;
}

void dx_model_unbind(DxModel *m, uint32_t channel) {
  std::unique_lock<std::mutex> g(g_models_mu);
  if (channel >= kHwQueues || !m->ch[channel].bound.load()) return;
  m->ch[channel].bound.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> w(m->wake_mu);
    m->ch[channel].wake_fd.store(-1);
  }
  forget_hugepages();
  if (--m->refs > 0) return;
  g_models.erase(m->cfg.if_name);
  g.unlock();
  free_model(m);
}

void dx_model_drain(DxModel *m, uint32_t channel) {
  if (channel >= kHwQueues || !m->ch[channel].tx) return;
  Channel &c = m->ch[channel];
  uint64_t deadline = monotonic_ns() + 1000000000ull;
  while (m->tx_enabled(channel) && monotonic_ns() < deadline) {
    uint32_t tail = m->ld(m->tx_tail(channel)) % m->n_tx();
    if (__atomic_load_n(&c.tx_head, __ATOMIC_ACQUIRE) == tail) return;
    uint64_t one = 1;
    if (write(m->wake, &one, sizeof one) < 0) { /* already pending */ }
    orbix_dx_sleep_us(100);
  }
}

void dx_model_describe(DxModel *m, uint32_t channel, orbix_dx_ring_desc *d) {
  memset(d, 0, sizeof *d);
  const Channel &c = m->ch[channel];
  d->rx_count = m->cfg.rx_desc;
  d->rx_buf_len = m->rx_buf;
  d->rx_region_len = m->cfg.rx_region ? (uint32_t)c.rx_len : 0;
  d->rx_queue_reg = (uint16_t)channel;
  d->vsi = 0;
  d->tx_count = m->cfg.tx_desc;
  d->tx_buf_len = m->tx_buf;
  d->tx_region_len = (uint32_t)c.tx_len;
  d->tx_queue_reg = (uint16_t)channel;
  d->reg_window_len = (uint32_t)m->regs_len;
  d->family = m->cfg.family;
  d->channel = (uint16_t)channel;
}

int dx_model_region(DxModel *m, uint32_t channel, int which, int *fd, uint64_t *len) {
  if (channel >= kHwQueues || !m->ch[channel].rx) return -1;
  Channel &c = m->ch[channel];
  switch (which) {
    case 1:
      if (!m->cfg.rx_region) return -1;
      *fd = c.rx_fd;
      *len = c.rx_len;
      return 0;
    case 2:
      *fd = m->regs_fd;
      *len = m->regs_len;
      return 0;
    case 3:
      *fd = c.tx_fd;
      *len = c.tx_len;
      return 0;
    default:
      return -1;
  }
}

const orbix_dx_reg_model *dx_model_regs(DxModel *m) { return &m->hooks; }
uint32_t dx_model_channels(DxModel *m) { return m->cfg.channels; }
int dx_model_if_index(DxModel *m) { return m->if_index; }

int dx_model_promisc(DxModel *m, bool on) {
  struct packet_mreq mr = {};
  mr.mr_ifindex = m->if_index;
  mr.mr_type = PACKET_MR_PROMISC;
  return setsockopt(m->sock, SOL_PACKET, on ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &mr, sizeof mr);
}

void dx_model_clock_set(DxModel *m, uint64_t ns) { m->clk_offset.store((int64_t)(ns - realtime_ns())); }
void dx_model_clock_adjust(DxModel *m, int64_t ns) { m->clk_offset.fetch_add(ns); }
uint64_t dx_model_tx_stamp(DxModel *m) { return m->tx_stamp.load(); }
uint64_t dx_model_vf_drops(DxModel *m) { return m->vf_drops.load(); }

void dx_dma_add(uint64_t bus, uint8_t *virt, uint64_t len, uint32_t buffer_size) {
  Dma &d = dma();
  std::lock_guard<std::mutex> g(d.mu);
  d.windows[bus] = {bus, virt, len, buffer_size, 0, false};
}

void dx_dma_remove(uint64_t bus) {
  Dma &d = dma();
  std::lock_guard<std::mutex> g(d.mu);
  d.windows.erase(bus);
}

uint64_t dx_dma_faults() { return dma().faults.load(); }
