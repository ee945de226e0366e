// libibverbs.so of the stand-in verbs provider. VERBS_STANDIN_NETDEVS=
// if0[,if1..] makes device "mlx5_<i>" per interface. Its thread reads the
// interface (standin::Port) and plays the adapter: each frame is steered
// by the flows whose match items all match it (lowest priority value wins,
// the first created on a tie; sniffer flows match every frame), dropped by
// a drop action, or hashed (Toeplitz over the hash QP's fields) through the
// indirection table to a receive queue, where it lands with its FCS in the
// next posted buffer and a 64-byte completion entry. No buffer posted: the
// out_of_buffer counter of the device's sysfs-like fixture directory grows.
// Sends leave by the interface.
#include <endian.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "frame.h"
#include "port.h"
#include "verbs_standin.h"

#undef ibv_reg_mr
#undef ibv_query_port

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Completion timestamps and the clock's last_cycles wrap at 2^48 ns. With mult 1 << 10 and shift
// 10, cycles * mult >> shift equals cycles, so one cycle is one nanosecond.
constexpr uint64_t kClockMask = (1ull << 48) - 1;
constexpr uint32_t kClockShift = 10;
// Caps the entries of a receive queue; ring and software CQs accept up to four times this.
constexpr uint32_t kMaxWr = 32768;

struct Device;

// A CQ is one of two kinds. A ring CQ made by verbs_standin_create_ring_cq holds 64-byte entries
// that the adapter thread writes and the caller reads through verbs_standin_cq_layout. A software
// CQ made by ibv_create_cq holds ibv_wc records from post_send, which poll_cq drains.
struct Cq {
  struct ibv_cq_ex ex;  // first: the verbs cast between the two
  bool ring = false;
  // Ring CQ (receive): entries in memory.
  uint8_t *entries = nullptr;
  // count is a power of two and log is its base-2 logarithm, so the owner bit in land flips each
  // time pi passes a multiple of count.
  uint32_t count = 0, log = 0;
  uint32_t pi = 0;  // written by the adapter thread only
  __be32 *dbrec = nullptr;
  // Software CQ (send completions).
  std::mutex mu;
  std::vector<struct ibv_wc> wcs;
  // Circular queue of wcs.size() slots: head indexes the oldest completion and size counts those
  // queued.
  size_t head = 0, size = 0;
};

// post_recv writes segments at head and publishes head, modulo 65536, in dbrec. The adapter thread
// consumes from consumed up to that published value, so both counters are compared only in their
// low 16 bits.
struct Wq {
  struct ibv_wq wq;
  Cq *cq = nullptr;
  // Each segment holds, big-endian, the buffer length at offset 0, the lkey at 4 and the address
  // at 8.
  uint8_t *ring = nullptr;  // 16-byte data segments
  __be32 *dbrec = nullptr;
  uint32_t count = 0;
  uint32_t head = 0;      // post_recv's producer
  uint32_t consumed = 0;  // adapter thread
  // When set, land appends the 4-byte CRC of the frame after it and counts those bytes in the
  // length.
  bool fcs = false;
  // land delivers only while this is true. It follows the RDY state set through modify_wq, and
  // destroy_wq clears it while holding the engine lock.
  std::atomic<bool> ready{false};
};

// wqs has 2^log_ind_tbl_size entries, so deliver can pick one with hash & (size - 1).
struct IndTable {
  struct ibv_rwq_ind_table t;
  std::vector<Wq *> wqs;
};

// A QP is one of two kinds. create_qp_ex makes a receive QP with an indirection table, key and
// hash fields. ibv_create_qp makes a send QP with only send_cq set, and create_flow refuses such a
// QP because ind is null.
struct Qp {
  struct ibv_qp qp;
  Device *dev = nullptr;
  IndTable *ind = nullptr;
  uint8_t key[40] = {};
  // A mask of IBV_RX_HASH_* bits. When it is zero, rss_hash returns 0 and every frame goes to the
  // first table entry.
  uint64_t fields = 0;
  Cq *send_cq = nullptr;
};

// Each flag records that its item was given. Values and masks keep the byte order of the verbs
// specs, so only the bits set in a mask are compared.
struct FlowMatch {
  bool eth = false, ipv4 = false, ipv6 = false, drop = false;
  uint8_t l4 = 0;  // 6 or 17
  struct ibv_flow_eth_filter eth_v {}, eth_m{};
  struct ibv_flow_ipv4_filter v4_v {}, v4_m{};
  struct ibv_flow_ipv6_filter v6_v {}, v6_m{};
  struct ibv_flow_tcp_udp_filter l4_v {}, l4_m{};
};

struct Flow {
  struct ibv_flow flow;
  Qp *qp = nullptr;
  // In deliver, the lowest value wins among matching flows.
  uint16_t priority = 0;
  bool sniffer = false;
  FlowMatch match;
};

struct Mr {
  struct ibv_mr mr;
};

struct Context {
  struct verbs_context vctx;
  Device *dev;
};

// One device per interface named in VERBS_STANDIN_NETDEVS. As the engine's distributor it receives
// each frame through deliver, adds port drops to out_of_buffer, and at batch_end publishes that
// counter to the fixture files.
class Device : public standin::Distributor {
 public:
  struct ibv_device ibdev {};
  std::string ifname, dir;
  int index = 0;
  std::vector<std::unique_ptr<standin::Port>> ports;
  std::unique_ptr<standin::Engine> engine;
  // Number of open contexts: the first open builds the port and the engine, and the last close
  // tears them down.
  int opened = 0;  // contexts
  std::mutex open_mu;
  // Under engine->mu.
  std::vector<Flow *> flows;
  std::vector<Mr *> mrs;
  // written_oob is the value last written to the files. It starts at ~0, so the first batch_end
  // always writes, even a count of 0.
  uint64_t out_of_buffer = 0, written_oob = ~0ull;
  // Set at first open to 2^40 ns before the current time. Timestamps and clock info are
  // nanoseconds since then, masked to 48 bits.
  uint64_t clock_base = 0;

  bool deliver(int, const standin::Frame &f, bool) override;
  void port_drops(int, uint64_t n) override { out_of_buffer += n; }
  void batch_end() override;

 private:
  bool matches(const Flow *fl, const standin::FrameView &v, const uint8_t *data, uint32_t caplen) const;
  void land(Wq *wq, const standin::Frame &f, uint32_t hash);
  std::vector<uint8_t> scratch_;
};

// Guards g_devices while devices are made, listed, looked up and torn down.
std::mutex g_mu;
// Kept for the whole process: the unload hook still walks them after the
// library's other globals are gone.
std::vector<Device *> &g_devices = *new std::vector<Device *>;
// Holds the mkdtemp directory. It stays empty until make_devices succeeds, which makes remove_tree
// a no-op.
char g_root[64];
bool g_listed = false;
// One counter shared by every handle, qp_num, wq_num and table number, starting at 1, so no two
// objects of any kind get the same value.
std::atomic<uint32_t> g_handles{1};

uint64_t realtime_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec;
}

// Success is judged by fopen and fclose only.
bool write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  fputs(text.c_str(), f);
  return fclose(f) == 0;
}

// Works in the reverse order of make_devices: files are removed first, then directories from the
// deepest up, because rmdir only removes empty directories. Anything else left inside makes those
// rmdir calls fail silently.
void remove_tree() {
  if (!g_root[0]) return;
  // Only the directory this process made under its own unique name.
  for (Device *d : g_devices) {
    unlink((d->dir + "/device/net/" + d->ifname + "/dev_port").c_str());
    rmdir((d->dir + "/device/net/" + d->ifname).c_str());
    rmdir((d->dir + "/device/net").c_str());
    rmdir((d->dir + "/device").c_str());
    unlink((d->dir + "/hw_counters/out_of_buffer").c_str());
    rmdir((d->dir + "/hw_counters").c_str());
    unlink((d->dir + "/ports/1/hw_counters/out_of_buffer").c_str());
    rmdir((d->dir + "/ports/1/hw_counters").c_str());
    rmdir((d->dir + "/ports/1").c_str());
    rmdir((d->dir + "/ports").c_str());
    rmdir(d->dir.c_str());
  }
  rmdir(g_root);
}

// Every running engine is stopped, under g_mu, before the fixture tree is removed.
__attribute__((destructor)) void at_unload() {
  std::lock_guard<std::mutex> g(g_mu);
  for (Device *d : g_devices)
    if (d->engine) d->engine->stop();
  remove_tree();
}

// The devices of VERBS_STANDIN_NETDEVS, made once with their fixture
// directories.
void make_devices() {
  // g_listed is set before the variable is read, so the device list is fixed at the first call. An
  // unset variable or a failed mkdtemp is not retried later.
  if (g_listed) return;
  g_listed = true;
  const char *env = getenv("VERBS_STANDIN_NETDEVS");
  if (!env || !*env) return;
  char tmpl[] = "/tmp/verbs-standin.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  snprintf(g_root, sizeof g_root, "%s", tmpl);
  std::string list = env;
  size_t pos = 0;
  // The loop runs while pos <= size so that the text after the last comma is taken too. For
  // example, "eth0,,eth1" gives eth0, an empty name that is skipped, then eth1.
  for (int i = 0; pos <= list.size(); i++) {
    size_t comma = list.find(',', pos);
    std::string name = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // Without a comma, pos moves past the end, which ends the loop.
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    // Names longer than 15 characters are skipped, since an interface name must fit 16 bytes
    // including the terminating NUL.
    if (name.empty() || name.size() > 15) continue;
    auto *d = new Device;
    // The index counts only names that were kept. With "eth0,,eth1", the devices are mlx5_0 and
    // mlx5_1.
    d->index = (int)g_devices.size();
    d->ifname = name;
    snprintf(d->ibdev.name, sizeof d->ibdev.name, "mlx5_%d", d->index);
    snprintf(d->ibdev.dev_name, sizeof d->ibdev.dev_name, "uverbs%d", d->index);
    d->dir = std::string(g_root) + "/" + d->ibdev.name;
    snprintf(d->ibdev.ibdev_path, sizeof d->ibdev.ibdev_path, "%s", d->dir.c_str());
    snprintf(d->ibdev.dev_path, sizeof d->ibdev.dev_path, "%s", d->dir.c_str());
    d->ibdev.node_type = IBV_NODE_CA;
    d->ibdev.transport_type = IBV_TRANSPORT_IB;
    // The empty suffix makes the device directory itself, and each parent comes before its
    // children.
    for (const char *sub : {"", "/device", "/device/net", "/hw_counters", "/ports", "/ports/1", "/ports/1/hw_counters"})
      mkdir((d->dir + sub).c_str(), 0755);
    mkdir((d->dir + "/device/net/" + name).c_str(), 0755);
    write_file(d->dir + "/device/net/" + name + "/dev_port", "0\n");
    g_devices.push_back(d);
    // Writes "0\n" into both out_of_buffer files right away, because written_oob still holds ~0.
    d->batch_end();
  }
}

// ---- flows ----

bool masked_eq(const uint8_t *a, const uint8_t *b, const uint8_t *m, size_t n) {
  // Only the bits set in m are compared, so an all-zero mask matches any bytes.
  for (size_t i = 0; i < n; i++)
    if ((a[i] & m[i]) != (b[i] & m[i])) return false;
  return true;
}

// Returns true for n == 0.
bool all_zero(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

// A sniffer flow matches every frame. Otherwise each item that was given must match, and an item
// left out imposes nothing. For example, a flow with only a TCP item matches any frame carrying
// TCP.
bool Device::matches(const Flow *fl, const standin::FrameView &v, const uint8_t *data, uint32_t caplen) const {
  if (fl->sniffer) return true;
  const FlowMatch &s = fl->match;
  bool vlan_named = false;
  if (s.eth) {
    // A frame shorter than an Ethernet header fails any Ethernet item.
    if (caplen < 14) return false;
    if (!masked_eq(data, s.eth_v.dst_mac, s.eth_m.dst_mac, 6) || !masked_eq(data + 6, s.eth_v.src_mac, s.eth_m.src_mac, 6))
      return false;
    uint16_t type = (uint16_t)(data[12] << 8 | data[13]);
    // On a tagged frame, the ether type is read after the 4-byte tag, at bytes 16 and 17.
    if (v.tagged && caplen >= 18) type = (uint16_t)(data[16] << 8 | data[17]);
    // An ether-type mask of zero accepts any type.
    if ((type & ntohs(s.eth_m.ether_type)) != (ntohs(s.eth_v.ether_type) & ntohs(s.eth_m.ether_type))) return false;
    const uint16_t vm = ntohs(s.eth_m.vlan_tag);
    // A nonzero VLAN mask requires a tag. vlan_named then goes to v.ip when the IP header is
    // looked up.
    if (vm) {
      if (!v.tagged || caplen < 16) return false;
      const uint16_t tci = (uint16_t)(data[14] << 8 | data[15]);
      if ((tci & vm) != (ntohs(s.eth_v.vlan_tag) & vm)) return false;
      vlan_named = true;
    }
  }
  // With no IP or L4 item, the Ethernet checks above decide the result.
  if (!s.ipv4 && !s.ipv6 && !s.l4) return true;
  const standin::IpView *ip = v.ip(vlan_named);
  if (!ip) return false;
  if (s.ipv4) {
    if (ip->version != 4) return false;
    if (!masked_eq(ip->src, reinterpret_cast<const uint8_t *>(&s.v4_v.src_ip),
                   reinterpret_cast<const uint8_t *>(&s.v4_m.src_ip), 4) ||
        !masked_eq(ip->dst, reinterpret_cast<const uint8_t *>(&s.v4_v.dst_ip),
                   reinterpret_cast<const uint8_t *>(&s.v4_m.dst_ip), 4))
      return false;
  }
  if (s.ipv6) {
    if (ip->version != 6) return false;
    if (!masked_eq(ip->src, s.v6_v.src_ip, s.v6_m.src_ip, 16) || !masked_eq(ip->dst, s.v6_v.dst_ip, s.v6_m.dst_ip, 16))
      return false;
  }
  if (s.l4) {
    // The L4 item's protocol number (6 or 17) must equal the IP header's protocol.
    if (ip->proto != s.l4) return false;
    // Ports are compared only when some port mask bit is set. The spec holds ports in network
    // order, so the view's ports pass through htons before masking.
    if (s.l4_m.src_port || s.l4_m.dst_port) {
      // When the view has no ports, such as on a fragment or a short header, port masks cannot
      // match.
      if (!ip->ports) return false;
      if ((htons(ip->sport) & s.l4_m.src_port) != (s.l4_v.src_port & s.l4_m.src_port)) return false;
      if ((htons(ip->dport) & s.l4_m.dst_port) != (s.l4_v.dst_port & s.l4_m.dst_port)) return false;
    }
  }
  return true;
}

// For each input bit, taken from the most significant, a set bit XORs in the 32-bit key window
// starting at that bit's position, and the window then slides one key bit. Key bits past 40 bytes
// read as 0. The largest input, 36 bytes, reads at most key bit 36*8+31 = 319, the last bit of the
// key.
uint32_t toeplitz(const uint8_t key[40], const uint8_t *in, size_t n) {
  uint32_t h = 0;
  uint32_t window = (uint32_t)key[0] << 24 | key[1] << 16 | key[2] << 8 | key[3];
  for (size_t i = 0; i < n; i++) {
    for (int b = 7; b >= 0; b--) {
      if (in[i] & (1u << b)) h ^= window;
      const size_t bit = i * 8 + (7 - b) + 32;
      const uint8_t next = bit / 8 < 40 ? (uint8_t)((key[bit / 8] >> (7 - bit % 8)) & 1) : 0;
      window = window << 1 | next;
    }
  }
  return h;
}

// Builds the hash input in a fixed order: source address, destination address, source port,
// destination port. A part is included only if its bit is in the mask and the frame has it. IPv4
// TCP with all bits set gives 4+4+2+2 = 12 bytes, and IPv6 with all bits set gives 36, the size of
// in.
uint32_t rss_hash(const Qp *qp, const standin::FrameView &v) {
  const standin::IpView *ip = v.any_ip();
  // A frame without IP, or a QP with no hash fields, hashes to 0.
  if (!ip || !qp->fields) return 0;
  uint8_t in[36];
  size_t n = 0;
  const uint64_t f = qp->fields;
  // Any version other than 4 takes the IPv6 bits, so IPv4 bits add nothing for an IPv6 frame, and
  // the reverse.
  if (ip->version == 4) {
    if (f & IBV_RX_HASH_SRC_IPV4) memcpy(in + n, ip->src, 4), n += 4;
    if (f & IBV_RX_HASH_DST_IPV4) memcpy(in + n, ip->dst, 4), n += 4;
  } else {
    if (f & IBV_RX_HASH_SRC_IPV6) memcpy(in + n, ip->src, 16), n += 16;
    if (f & IBV_RX_HASH_DST_IPV6) memcpy(in + n, ip->dst, 16), n += 16;
  }
  // Port bits count only for the frame's own protocol and only when its ports were parsed.
  const bool tcp = ip->proto == 6 && ip->ports, udp = ip->proto == 17 && ip->ports;
  const uint64_t sp = tcp ? (uint64_t)IBV_RX_HASH_SRC_PORT_TCP : udp ? (uint64_t)IBV_RX_HASH_SRC_PORT_UDP : 0;
  const uint64_t dp = tcp ? (uint64_t)IBV_RX_HASH_DST_PORT_TCP : udp ? (uint64_t)IBV_RX_HASH_DST_PORT_UDP : 0;
  if (sp && (f & sp)) in[n++] = (uint8_t)(ip->sport >> 8), in[n++] = (uint8_t)ip->sport;
  if (dp && (f & dp)) in[n++] = (uint8_t)(ip->dport >> 8), in[n++] = (uint8_t)ip->dport;
  return n ? toeplitz(qp->key, in, n) : 0;
}

// Flows are scanned in creation order. The strict < keeps the earlier flow on a priority tie, and
// matches runs only for a flow that would win. The return value is always true.
bool Device::deliver(int, const standin::Frame &f, bool) {
  standin::FrameView v;
  v.parse(f.data, f.caplen);
  const Flow *best = nullptr;
  for (const Flow *fl : flows)
    if ((!best || fl->priority < best->priority) && matches(fl, v, f.data, f.caplen)) best = fl;
  // A frame with no matching flow, or one whose best flow drops, is consumed without landing
  // anywhere.
  if (!best || best->match.drop || !best->qp->ind) return true;
  const uint32_t hash = rss_hash(best->qp, v);
  const std::vector<Wq *> &wqs = best->qp->ind->wqs;
  // Because the table size is a power of two, the mask selects an entry. With 8 entries and hash
  // 0x1234567B, 0x7B & 7 = 3 picks wqs[3].
  land(wqs[hash & (wqs.size() - 1)], f, hash);
  return true;
}

void put_be32(uint8_t *p, uint32_t v) {
  v = htobe32(v);
  memcpy(p, &v, 4);
}

// Takes the next posted segment, checks that the frame fits and lies in a registered region,
// copies it, and writes a completion entry. A failed check still uses the buffer and an entry,
// with an error opcode.
void Device::land(Wq *wq, const standin::Frame &f, uint32_t hash) {
  if (!wq->ready.load(std::memory_order_acquire)) return;
  // Only the low 16 bits of the doorbell are significant. The acquire load pairs with the release
  // store in wq_post_recv, so the segment contents are seen.
  const uint32_t posted = be32toh(__atomic_load_n(wq->dbrec, __ATOMIC_ACQUIRE)) & 0xffff;
  // Posted and consumed are compared modulo 65536. For example, posted 5 and consumed 5 means no
  // free buffer.
  if (((posted - wq->consumed) & 0xffff) == 0) {
    out_of_buffer++;
    return;
  }
  Cq *cq = wq->cq;
  // count is a power of two, so the mask wraps consumed onto the ring.
  const uint8_t *seg = wq->ring + 16 * (size_t)(wq->consumed & (wq->count - 1));
  uint32_t room, key;
  uint64_t addr;
  memcpy(&room, seg, 4);
  memcpy(&key, seg + 4, 4);
  memcpy(&addr, seg + 8, 8);
  room = be32toh(room);
  key = be32toh(key);
  addr = be64toh(addr);
  // With FCS scattering, a 60-byte frame needs 64 bytes.
  const uint32_t need = f.caplen + (wq->fcs ? 4 : 0);
  bool ok = need <= room;
  if (ok) {
    ok = false;
    // The whole span addr..addr+need must lie inside one region whose lkey equals the segment's
    // key.
    for (const Mr *m : mrs)
      if (m->mr.lkey == key && addr >= (uintptr_t)m->mr.addr && addr + need <= (uintptr_t)m->mr.addr + m->mr.length) {
        ok = true;
        break;
      }
  }
  // The entry is taken at pi whether or not the frame fit, so each consumed buffer gets exactly
  // one completion.
  uint8_t *cqe = cq->entries + 64 * (size_t)(cq->pi & (cq->count - 1));
  // Byte 63 is left for last: its release store publishes the opcode and owner bit only after the
  // rest of the entry is written.
  memset(cqe, 0, 63);
  uint8_t opcode = 13;  // a local error: too long, or outside every region
  if (ok) {
    auto *buf = reinterpret_cast<uint8_t *>(addr);
    memcpy(buf, f.data, f.caplen);
    if (wq->fcs) {
      const uint32_t fcs = htole32(standin::crc32(f.data, f.caplen));
      memcpy(buf + f.caplen, &fcs, 4);
    }
    // Offset 12 takes the hash, 44 the byte count including any FCS, and 48 the timestamp, each
    // big-endian.
    put_be32(cqe + 12, hash);
    put_be32(cqe + 44, need);
    // Uses the same base and 48-bit mask as verbs_standin_clock, so a caller converting through
    // that clock info gets nanoseconds.
    const uint64_t ts = htobe64((f.ts_ns - clock_base) & kClockMask);
    memcpy(cqe + 48, &ts, 8);
    opcode = 2;
  }
  // The owner bit is bit log of pi. With count 8 (log 3), pi 0 to 7 writes 0 and pi 8 to 15 writes
  // 1.
  const uint8_t owner = (cq->pi >> cq->log) & 1;
  __atomic_store_n(cqe + 63, (uint8_t)(opcode << 4 | owner), __ATOMIC_RELEASE);
  cq->pi++;
  wq->consumed++;
}

// Both counter files are rewritten only when the count has changed since the last write.
void Device::batch_end() {
  if (out_of_buffer == written_oob) return;
  written_oob = out_of_buffer;
  const std::string text = std::to_string(out_of_buffer) + "\n";
  write_file(dir + "/hw_counters/out_of_buffer", text);
  write_file(dir + "/ports/1/hw_counters/out_of_buffer", text);
}

// Relies on Context beginning with its verbs_context, so the pointer verbs_get_ctx returns is the
// Context itself.
Device *dev_of(struct ibv_context *ctx) { return reinterpret_cast<Context *>(verbs_get_ctx(ctx))->dev; }

// ---- context operations ----

int poll_cq(struct ibv_cq *cq_in, int n, struct ibv_wc *wc) {
  Cq *cq = reinterpret_cast<Cq *>(cq_in);
  if (cq->ring) return 0;
  std::lock_guard<std::mutex> g(cq->mu);
  int got = 0;
  while (got < n && cq->size) {
    wc[got++] = cq->wcs[cq->head];
    cq->head = (cq->head + 1) % cq->wcs.size();
    cq->size--;
  }
  return got;
}

// Sends each request out of the device's first port, joining multiple SGEs into one copy. While
// sending fails with ENOBUFS or EAGAIN, it retries up to 1000 times with 50 µs pauses. A send
// failure shows only in the completion status, not in the return value.
int post_send(struct ibv_qp *qp_in, struct ibv_send_wr *wr, struct ibv_send_wr **bad) {
  Qp *qp = reinterpret_cast<Qp *>(qp_in);
  // The QP must have been moved to RTS through ibv_modify_qp, and the device must be open with a
  // port.
  if (qp->qp.qp_type != IBV_QPT_RAW_PACKET || qp->qp.state != IBV_QPS_RTS || !qp->dev->ports.size()) {
    if (bad) *bad = wr;
    return EINVAL;
  }
  standin::Port &port = *qp->dev->ports[0];
  for (; wr; wr = wr->next) {
    // A bad request stops the list, and the requests before it have already been sent.
    if (wr->opcode != IBV_WR_SEND || wr->num_sge < 1) {
      if (bad) *bad = wr;
      return EINVAL;
    }
    const uint8_t *data;
    uint32_t len;
    std::vector<uint8_t> joined;
    if (wr->num_sge == 1) {
      data = reinterpret_cast<const uint8_t *>(wr->sg_list[0].addr);
      len = wr->sg_list[0].length;
    } else {
      for (int i = 0; i < wr->num_sge; i++) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(wr->sg_list[i].addr);
        joined.insert(joined.end(), p, p + wr->sg_list[i].length);
      }
      data = joined.data();
      len = (uint32_t)joined.size();
    }
    int rc = -1;
    for (int tries = 0; tries < 1000; tries++) {
      rc = port.send(data, len);
      if (rc == 0 || (errno != ENOBUFS && errno != EAGAIN)) break;
      usleep(50);
    }
    if (wr->send_flags & IBV_SEND_SIGNALED) {
      Cq *cq = qp->send_cq;
      std::lock_guard<std::mutex> g(cq->mu);
      // When the software CQ is full, the completion is not queued.
      if (cq->size < cq->wcs.size()) {
        struct ibv_wc &w = cq->wcs[(cq->head + cq->size) % cq->wcs.size()];
        memset(&w, 0, sizeof w);
        w.wr_id = wr->wr_id;
        w.status = rc == 0 ? IBV_WC_SUCCESS : IBV_WC_LOC_LEN_ERR;
        w.opcode = IBV_WC_SEND;
        w.byte_len = len;
        w.qp_num = qp->qp.qp_num;
        cq->size++;
      }
    }
  }
  return 0;
}

// Receives go through work queues, so the QP's own receive call rejects the whole list.
int post_recv_qp(struct ibv_qp *, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad) {
  if (bad) *bad = wr;
  return EOPNOTSUPP;
}

// Fills one segment per request at head, then publishes the new head once with a release store.
// The adapter thread's acquire load then sees every segment written before the doorbell.
int wq_post_recv(struct ibv_wq *wq_in, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad) {
  Wq *wq = reinterpret_cast<Wq *>(wq_in);
  for (; wr; wr = wr->next) {
    // Segments written before a bad request have already advanced head. They become visible to the
    // adapter only with the next successful call's doorbell.
    if (wr->num_sge != 1) {
      if (bad) *bad = wr;
      return EINVAL;
    }
    uint8_t *seg = wq->ring + 16 * (size_t)(wq->head & (wq->count - 1));
    put_be32(seg, wr->sg_list[0].length);
    put_be32(seg + 4, wr->sg_list[0].lkey);
    const uint64_t a = htobe64(wr->sg_list[0].addr);
    memcpy(seg + 8, &a, 8);
    wq->head++;
  }
  __atomic_store_n(wq->dbrec, htobe32(wq->head & 0xffff), __ATOMIC_RELEASE);
  return 0;
}

// For example, 1000 gives 1024, and 0 gives 1.
uint32_t pow2_at_least(uint32_t v) {
  uint32_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// The queue starts in RESET, and land ignores it until modify_wq sets RDY. attr->max_wr is
// overwritten with the rounded count.
struct ibv_wq *create_wq(struct ibv_context *ctx, struct ibv_wq_init_attr *attr) {
  if (attr->wq_type != IBV_WQT_RQ || !attr->cq || attr->max_wr == 0 || attr->max_wr > kMaxWr || attr->max_sge != 1) {
    errno = EINVAL;
    return nullptr;
  }
  Cq *cq = reinterpret_cast<Cq *>(attr->cq);
  if (!cq->ring) {
    errno = EINVAL;
    return nullptr;
  }
  auto *wq = new Wq;
  memset(&wq->wq, 0, sizeof wq->wq);
  wq->count = pow2_at_least(attr->max_wr);
  // The size is rounded to whole 4096-byte pages, as aligned_alloc requires a multiple of the
  // alignment. For example, 1024 entries of 16 bytes take 16384 bytes, or 4 pages.
  wq->ring = static_cast<uint8_t *>(aligned_alloc(4096, ((size_t)wq->count * 16 + 4095) / 4096 * 4096));
  // 16 zeroed bytes, of which the first 4 carry the producer count.
  wq->dbrec = static_cast<__be32 *>(calloc(16, 1));
  if (!wq->ring || !wq->dbrec) {
    free(wq->ring);
    free(wq->dbrec);
    delete wq;
    errno = ENOMEM;
    return nullptr;
  }
  memset(wq->ring, 0, (size_t)wq->count * 16);
  wq->cq = cq;
  wq->fcs = (attr->comp_mask & IBV_WQ_INIT_ATTR_FLAGS) && (attr->create_flags & IBV_WQ_FLAGS_SCATTER_FCS);
  wq->wq.context = ctx;
  wq->wq.wq_context = attr->wq_context;
  wq->wq.pd = attr->pd;
  wq->wq.cq = attr->cq;
  wq->wq.wq_num = g_handles++;
  wq->wq.state = IBV_WQS_RESET;
  wq->wq.wq_type = IBV_WQT_RQ;
  wq->wq.post_recv = wq_post_recv;
  attr->max_wr = wq->count;
  return &wq->wq;
}

// Only the state is applied. Any state other than RDY stops delivery to this queue.
int modify_wq(struct ibv_wq *wq_in, struct ibv_wq_attr *attr) {
  Wq *wq = reinterpret_cast<Wq *>(wq_in);
  if (attr->attr_mask & IBV_WQ_ATTR_STATE) {
    wq->wq.state = attr->wq_state;
    wq->ready.store(attr->wq_state == IBV_WQS_RDY, std::memory_order_release);
  }
  return 0;
}

// ready is cleared under the engine lock before the ring and doorbell are freed.
int destroy_wq(struct ibv_wq *wq_in) {
  Wq *wq = reinterpret_cast<Wq *>(wq_in);
  Device *d = dev_of(wq->wq.context);
  {
    std::lock_guard<std::mutex> g(d->engine->mu);
    wq->ready.store(false);
  }
  free(wq->ring);
  free(wq->dbrec);
  delete wq;
  return 0;
}

// Accepts up to 2^9 = 512 entries, the table size query_device_ex reports. The listed work queues
// are stored as they are.
struct ibv_rwq_ind_table *create_ind_table(struct ibv_context *ctx, struct ibv_rwq_ind_table_init_attr *attr) {
  if (attr->log_ind_tbl_size > 9 || !attr->ind_tbl) {
    errno = EINVAL;
    return nullptr;
  }
  auto *t = new IndTable;
  memset(&t->t, 0, sizeof t->t);
  t->t.context = ctx;
  t->t.ind_tbl_num = (int)g_handles++;
  for (uint32_t i = 0; i < (1u << attr->log_ind_tbl_size); i++)
    t->wqs.push_back(reinterpret_cast<Wq *>(attr->ind_tbl[i]));
  return &t->t;
}

int destroy_ind_table(struct ibv_rwq_ind_table *t) {
  delete reinterpret_cast<IndTable *>(t);
  return 0;
}

// Each QP starts in RESET with a fresh number and its device.
Qp *new_qp(struct ibv_context *ctx, struct ibv_pd *pd, enum ibv_qp_type type) {
  auto *qp = new Qp;
  memset(&qp->qp, 0, sizeof qp->qp);
  qp->qp.context = ctx;
  qp->qp.pd = pd;
  qp->qp.qp_type = type;
  qp->qp.qp_num = g_handles++;
  qp->qp.state = IBV_QPS_RESET;
  qp->dev = dev_of(ctx);
  return qp;
}

// Only a raw-packet RSS QP with a 40-byte Toeplitz key is accepted. The key is copied, and the QP
// goes straight to RTR without a modify call.
struct ibv_qp *create_qp_ex(struct ibv_context *ctx, struct ibv_qp_init_attr_ex *attr) {
  const uint32_t need = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_IND_TABLE | IBV_QP_INIT_ATTR_RX_HASH;
  if (attr->qp_type != IBV_QPT_RAW_PACKET || (attr->comp_mask & need) != need || !attr->rwq_ind_tbl ||
      attr->rx_hash_conf.rx_hash_function != IBV_RX_HASH_FUNC_TOEPLITZ || attr->rx_hash_conf.rx_hash_key_len != 40) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  Qp *qp = new_qp(ctx, attr->pd, IBV_QPT_RAW_PACKET);
  qp->ind = reinterpret_cast<IndTable *>(attr->rwq_ind_tbl);
  memcpy(qp->key, attr->rx_hash_conf.rx_hash_key, 40);
  qp->fields = attr->rx_hash_conf.rx_hash_fields_mask;
  qp->qp.state = IBV_QPS_RTR;
  return &qp->qp;
}

// The caller's buffer must hold the whole structure. The base limits come from ibv_query_device,
// and the RSS limits match what create_ind_table and create_wq accept.
int query_device_ex(struct ibv_context *ctx, const struct ibv_query_device_ex_input *, struct ibv_device_attr_ex *attr,
                    size_t size) {
  if (size < sizeof *attr) return EINVAL;
  memset(attr, 0, sizeof *attr);
  ibv_query_device(ctx, &attr->orig_attr);
  attr->rss_caps.max_rwq_indirection_tables = 64;
  attr->rss_caps.max_rwq_indirection_table_size = 512;
  attr->rss_caps.supported_qpts = 1u << IBV_QPT_RAW_PACKET;
  attr->rss_caps.rx_hash_function = IBV_RX_HASH_FUNC_TOEPLITZ;
  attr->max_wq_type_rq = kMaxWr;
  return 0;
}

// The match items after the attribute; false (errno) for a type the
// stand-in does not offer or a malformed list.
bool parse_match_items(const struct ibv_flow_attr *attr, FlowMatch *s) {
  // Items follow the attribute within attr->size. Each item starts with a 4-byte type and a 2-byte
  // size.
  const uint8_t *p = reinterpret_cast<const uint8_t *>(attr + 1);
  const uint8_t *end = reinterpret_cast<const uint8_t *>(attr) + attr->size;
  // Checked before the loop, before p is read.
  if (attr->size < sizeof *attr) {
    errno = EINVAL;
    return false;
  }
  for (int i = 0; i < attr->num_of_specs; i++) {
    struct {
      uint32_t type;
      uint16_t size;
    } h;
    if (end - p < 8) {
      errno = EINVAL;
      return false;
    }
    memcpy(&h.type, p, 4);
    memcpy(&h.size, p + 4, 2);
    // Each item must fit in the bytes left, and a size of at least 8 keeps p moving forward.
    if (h.size < 8 || h.size > end - p) {
      errno = EINVAL;
      return false;
    }
    // An item is accepted only when its size equals that of its verbs struct.
    auto take = [&](auto *item) {
      if (h.size != sizeof *item) return false;
      memcpy(item, p, sizeof *item);
      return true;
    };
    bool ok = true;
    switch (h.type) {
      case IBV_FLOW_SPEC_ETH: {
        struct ibv_flow_spec_eth e;
        ok = take(&e);
        s->eth = true, s->eth_v = e.val, s->eth_m = e.mask;
        break;
      }
      case IBV_FLOW_SPEC_IPV4: {
        struct ibv_flow_spec_ipv4 e;
        ok = take(&e);
        s->ipv4 = true, s->v4_v = e.val, s->v4_m = e.mask;
        break;
      }
      case IBV_FLOW_SPEC_IPV6: {
        struct ibv_flow_spec_ipv6 e;
        ok = take(&e);
        s->ipv6 = true, s->v6_v = e.val, s->v6_m = e.mask;
        // Flow label, next header, class and hop limit are not matched here.
        if (!all_zero(&e.mask.flow_label, 4) || e.mask.next_hdr || e.mask.traffic_class || e.mask.hop_limit) {
          errno = EOPNOTSUPP;
          return false;
        }
        break;
      }
      case IBV_FLOW_SPEC_TCP:
      case IBV_FLOW_SPEC_UDP: {
        struct ibv_flow_spec_tcp_udp e;
        ok = take(&e);
        // A later item of the same kind overwrites an earlier one.
        s->l4 = h.type == IBV_FLOW_SPEC_TCP ? 6 : 17;
        s->l4_v = e.val, s->l4_m = e.mask;
        break;
      }
      case IBV_FLOW_SPEC_ACTION_DROP: {
        struct ibv_flow_spec_action_drop e;
        ok = take(&e);
        s->drop = true;
        break;
      }
      default:
        errno = EOPNOTSUPP;
        return false;
    }
    if (!ok) {
      errno = EINVAL;
      return false;
    }
    p += h.size;
  }
  return true;
}

// Takes normal or sniffer flows on port 1 of a receive QP with an indirection table. The flow
// joins the device list under the engine lock, and its place in the list breaks priority ties in
// deliver.
struct ibv_flow *create_flow(struct ibv_qp *qp_in, struct ibv_flow_attr *attr) {
  Qp *qp = reinterpret_cast<Qp *>(qp_in);
  if ((attr->type != IBV_FLOW_ATTR_NORMAL && attr->type != IBV_FLOW_ATTR_SNIFFER) || attr->port != 1 || !qp->ind) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  auto *fl = new Flow;
  if (!parse_match_items(attr, &fl->match)) {
    delete fl;
    return nullptr;
  }
  memset(&fl->flow, 0, sizeof fl->flow);
  fl->flow.context = qp->qp.context;
  fl->flow.handle = g_handles++;
  fl->qp = qp;
  fl->priority = attr->priority;
  fl->sniffer = attr->type == IBV_FLOW_ATTR_SNIFFER;
  std::lock_guard<std::mutex> g(qp->dev->engine->mu);
  qp->dev->flows.push_back(fl);
  return &fl->flow;
}

// The flow leaves the list under the engine lock before it is deleted.
int destroy_flow(struct ibv_flow *flow) {
  Flow *fl = reinterpret_cast<Flow *>(flow);
  Device *d = fl->qp->dev;
  {
    std::lock_guard<std::mutex> g(d->engine->mu);
    for (auto it = d->flows.begin(); it != d->flows.end(); ++it)
      if (*it == fl) {
        d->flows.erase(it);
        break;
      }
  }
  delete fl;
  return 0;
}

Cq *new_cq(struct ibv_context *ctx) {
  auto *cq = new Cq;
  memset(&cq->ex, 0, sizeof cq->ex);
  cq->ex.context = ctx;
  cq->ex.handle = g_handles++;
  return cq;
}

}  // namespace

// ---- entry points for libmlx5.so ----

EXPORT struct ibv_cq_ex *verbs_standin_create_ring_cq(struct ibv_context *ctx, uint32_t entries) {
  // The bound matches max_cqe from ibv_query_device.
  if (entries == 0 || entries >= 4 * kMaxWr) {
    errno = EINVAL;
    return nullptr;
  }
  Cq *cq = new_cq(ctx);
  cq->ring = true;
  // One slot more than asked, rounded up: 1023 gives 1024 and 1024 gives 2048. ex.cqe then reports
  // count - 1.
  cq->count = pow2_at_least(entries + 1);
  while ((1u << cq->log) < cq->count) cq->log++;
  cq->entries = static_cast<uint8_t *>(aligned_alloc(4096, ((size_t)cq->count * 64 + 4095) / 4096 * 4096));
  cq->dbrec = static_cast<__be32 *>(calloc(16, 1));
  if (!cq->entries || !cq->dbrec) {
    free(cq->entries);
    free(cq->dbrec);
    delete cq;
    errno = ENOMEM;
    return nullptr;
  }
  // Every entry starts invalid and owned by the adapter.
  for (uint32_t i = 0; i < cq->count; i++) {
    memset(cq->entries + 64 * (size_t)i, 0, 64);
    cq->entries[64 * (size_t)i + 63] = 0xF1;
  }
  cq->ex.cqe = (int)cq->count - 1;
  return &cq->ex;
}

// Only ring CQs have a memory layout to hand out.
EXPORT int verbs_standin_cq_layout(struct ibv_cq *cq_in, struct mlx5dv_cq *out) {
  Cq *cq = reinterpret_cast<Cq *>(cq_in);
  if (!cq || !out || !cq->ring) return EINVAL;
  memset(out, 0, sizeof *out);
  out->buf = cq->entries;
  out->dbrec = cq->dbrec;
  out->cqe_cnt = cq->count;
  out->cqe_size = 64;
  out->cqn = cq->ex.handle;
  return 0;
}

// The WQE count is the rounded power of two, and each entry is one 16-byte segment.
EXPORT int verbs_standin_wq_layout(struct ibv_wq *wq_in, struct mlx5dv_rwq *out) {
  Wq *wq = reinterpret_cast<Wq *>(wq_in);
  if (!wq || !out) return EINVAL;
  memset(out, 0, sizeof *out);
  out->buf = wq->ring;
  out->dbrec = wq->dbrec;
  out->wqe_cnt = wq->count;
  out->stride = 16;
  return 0;
}

// nsec is the wall time now, and last_cycles is the cycle count at that same moment. A completion
// timestamp t therefore lies (t - last_cycles) & mask nanoseconds from nsec.
EXPORT int verbs_standin_clock(struct ibv_context *ctx, struct mlx5dv_clock_info *out) {
  if (!ctx || !out) return EINVAL;
  Device *d = dev_of(ctx);
  const uint64_t now = realtime_ns();
  out->nsec = now;
  out->last_cycles = (now - d->clock_base) & kClockMask;
  out->frac = 0;
  out->mult = 1u << kClockShift;
  out->shift = kClockShift;
  out->mask = kClockMask;
  return 0;
}

// ---- libibverbs ----

EXPORT struct ibv_device **ibv_get_device_list(int *num) {
  std::lock_guard<std::mutex> g(g_mu);
  make_devices();
  auto **list = static_cast<struct ibv_device **>(calloc(g_devices.size() + 1, sizeof(struct ibv_device *)));
  if (!list) {
    errno = ENOMEM;
    return nullptr;
  }
  for (size_t i = 0; i < g_devices.size(); i++) list[i] = &g_devices[i]->ibdev;
  if (num) *num = (int)g_devices.size();
  return list;
}

EXPORT void ibv_free_device_list(struct ibv_device **list) { free(list); }

EXPORT const char *ibv_get_device_name(struct ibv_device *device) { return device ? device->name : nullptr; }

EXPORT int ibv_get_device_index(struct ibv_device *device) {
  std::lock_guard<std::mutex> g(g_mu);
  for (Device *d : g_devices)
    if (&d->ibdev == device) return d->index;
  return -1;
}

// The first open of a device opens port 0, sets the clock base, and starts the engine thread.
// Later opens share them, and each open gets its own Context.
EXPORT struct ibv_context *ibv_open_device(struct ibv_device *device) {
  Device *d = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mu);
    for (Device *x : g_devices)
      if (&x->ibdev == device) d = x;
  }
  if (!d) {
    errno = ENODEV;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(d->open_mu);
  if (d->opened == 0) {
    d->ports.clear();
    d->ports.push_back(std::make_unique<standin::Port>(d->ifname));
    std::string why;
    // When the interface cannot be opened, the reason goes to stderr and the call fails with
    // ENODEV.
    if (!d->ports[0]->open(&why)) {
      fprintf(stderr, "[verbs stand-in] %s: %s\n", d->ifname.c_str(), why.c_str());
      d->ports.clear();
      errno = ENODEV;
      return nullptr;
    }
    // 2^40 ns is about 18.3 minutes, so the first timestamps sit near 2^40, well below the 2^48
    // mask.
    d->clock_base = realtime_ns() - (1ull << 40);
    d->engine = std::make_unique<standin::Engine>(d->ports, d);
    d->engine->start();
  }
  d->opened++;
  auto *c = static_cast<Context *>(calloc(1, sizeof(Context)));
  if (!c) {
    errno = ENOMEM;
    return nullptr;
  }
  c->dev = d;
  // Extended operations live in the verbs_context, and the basic ones in the context's ops.
  c->vctx.sz = sizeof(struct verbs_context);
  c->vctx.create_wq = create_wq;
  c->vctx.modify_wq = modify_wq;
  c->vctx.destroy_wq = destroy_wq;
  c->vctx.create_rwq_ind_table = create_ind_table;
  c->vctx.destroy_rwq_ind_table = destroy_ind_table;
  c->vctx.create_qp_ex = create_qp_ex;
  c->vctx.query_device_ex = query_device_ex;
  c->vctx.ibv_create_flow = create_flow;
  c->vctx.ibv_destroy_flow = destroy_flow;
  struct ibv_context *ctx = &c->vctx.context;
  ctx->device = device;
  ctx->ops.poll_cq = poll_cq;
  ctx->ops.post_send = post_send;
  ctx->ops.post_recv = post_recv_qp;
  ctx->cmd_fd = -1;
  ctx->async_fd = -1;
  ctx->abi_compat = __VERBS_ABI_IS_EXTENDED;
  return ctx;
}

// The context is freed at once. The last close stops the engine and closes the port.
EXPORT int ibv_close_device(struct ibv_context *ctx) {
  Device *d = dev_of(ctx);
  free(reinterpret_cast<Context *>(verbs_get_ctx(ctx)));
  std::lock_guard<std::mutex> g(d->open_mu);
  if (--d->opened == 0) {
    d->engine->stop();
    d->engine.reset();
    d->ports.clear();
  }
  return 0;
}

// Fixed limits matching the checks elsewhere: kMaxWr for create_wq, and 4*kMaxWr for CQ sizes.
EXPORT int ibv_query_device(struct ibv_context *, struct ibv_device_attr *attr) {
  memset(attr, 0, sizeof *attr);
  attr->max_qp = 1024;
  attr->max_qp_wr = (int)kMaxWr;
  attr->max_sge = 1;
  attr->max_cq = 1024;
  attr->max_cqe = 4 * (int)kMaxWr;
  attr->phys_port_cnt = 1;
  return 0;
}

EXPORT struct ibv_pd *ibv_alloc_pd(struct ibv_context *ctx) {
  auto *pd = static_cast<struct ibv_pd *>(calloc(1, sizeof(struct ibv_pd)));
  if (!pd) return nullptr;
  pd->context = ctx;
  pd->handle = g_handles++;
  return pd;
}

EXPORT int ibv_dealloc_pd(struct ibv_pd *pd) {
  free(pd);
  return 0;
}

// LOCAL_WRITE is required because land writes frames into the region. The lkey is derived from the
// unique handle, and the region joins the device list under the engine lock, where land looks it
// up by lkey.
EXPORT struct ibv_mr *ibv_reg_mr(struct ibv_pd *pd, void *addr, size_t length, int access) {
  if (!pd || !addr || !length || !(access & IBV_ACCESS_LOCAL_WRITE)) {
    errno = EINVAL;
    return nullptr;
  }
  auto *m = new Mr;
  memset(&m->mr, 0, sizeof m->mr);
  m->mr.context = pd->context;
  m->mr.pd = pd;
  m->mr.addr = addr;
  m->mr.length = length;
  m->mr.handle = g_handles++;
  m->mr.lkey = m->mr.rkey = 0x5000 + m->mr.handle;
  Device *d = dev_of(pd->context);
  std::lock_guard<std::mutex> g(d->engine->mu);
  d->mrs.push_back(m);
  return &m->mr;
}

// The region leaves the list under the engine lock before it is deleted.
EXPORT int ibv_dereg_mr(struct ibv_mr *mr) {
  Mr *m = reinterpret_cast<Mr *>(mr);
  Device *d = dev_of(mr->context);
  {
    std::lock_guard<std::mutex> g(d->engine->mu);
    for (auto it = d->mrs.begin(); it != d->mrs.end(); ++it)
      if (*it == m) {
        d->mrs.erase(it);
        break;
      }
  }
  delete m;
  return 0;
}

// Makes a software CQ holding up to cqe completions.
EXPORT struct ibv_cq *ibv_create_cq(struct ibv_context *ctx, int cqe, void *, struct ibv_comp_channel *, int) {
  if (cqe <= 0 || cqe > 4 * (int)kMaxWr) {
    errno = EINVAL;
    return nullptr;
  }
  Cq *cq = new_cq(ctx);
  cq->wcs.resize((size_t)cqe);
  cq->ex.cqe = cqe;
  return reinterpret_cast<struct ibv_cq *>(&cq->ex);
}

// Serves both kinds of CQ. For a software CQ the two pointers are null, and free does nothing with
// them.
EXPORT int ibv_destroy_cq(struct ibv_cq *cq_in) {
  Cq *cq = reinterpret_cast<Cq *>(cq_in);
  free(cq->entries);
  free(cq->dbrec);
  delete cq;
  return 0;
}

// Makes a raw-packet send QP. recv_cq is stored, but receives on this QP are refused.
EXPORT struct ibv_qp *ibv_create_qp(struct ibv_pd *pd, struct ibv_qp_init_attr *attr) {
  if (!pd || !attr || attr->qp_type != IBV_QPT_RAW_PACKET || !attr->send_cq) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  Qp *qp = new_qp(pd->context, pd, IBV_QPT_RAW_PACKET);
  qp->qp.send_cq = attr->send_cq;
  qp->qp.recv_cq = attr->recv_cq;
  qp->send_cq = reinterpret_cast<Cq *>(attr->send_cq);
  return &qp->qp;
}

// Only the state changes. post_send needs it to be RTS.
EXPORT int ibv_modify_qp(struct ibv_qp *qp, struct ibv_qp_attr *attr, int mask) {
  if (mask & IBV_QP_STATE) qp->state = attr->qp_state;
  return 0;
}

EXPORT int ibv_destroy_qp(struct ibv_qp *qp) {
  delete reinterpret_cast<Qp *>(qp);
  return 0;
}

// Every GID reads as all zeros.
EXPORT int ibv_query_gid(struct ibv_context *, uint8_t, int, union ibv_gid *gid) {
  memset(gid, 0, sizeof *gid);
  return 0;
}

// Port 1 exists but cannot be queried, and any other port number is invalid.
EXPORT int ibv_query_port(struct ibv_context *, uint8_t port, struct _compat_ibv_port_attr *) {
  return port == 1 ? EOPNOTSUPP : EINVAL;
}

EXPORT int ibv_destroy_comp_channel(struct ibv_comp_channel *) { return 0; }
