// The "mlx" capture module: one receive/transmit queue of an RDMA adapter
// ("mlx:<ibdev>[@<queue>]"). The verbs libraries build the objects and the
// steering flows; receive reads completion entries and rings doorbells in
// memory itself, send chains requests sixteen at a time. All rings of one
// adapter share a device record: the first ring enabled builds every queue,
// the RSS indirection table and the hash QPs; the last one closed tears
// them down.
#include "mod_mlx.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kring_sys.h"
#include "orbix_ext.h"
#include "vendor_internal.h"

// Defined outside the anonymous namespace, like the three flags below, so these have external
// linkage; bind_libraries fills it.
MlxApi mlx;
// Set from ORBIX_MLX_SNIFFER_MODE at each open that finds the variable.
int g_mlx_sniffer = 0;
bool g_mlx_hw_debug = false;
bool g_mlx_debug = false;

namespace {

// Binding outcomes of the verbs library and of the mlx5 library, with bind_once's encoding.
std::atomic<int> g_ibv_bound{0}, g_dv_bound{0};
// Guards g_devices, and each record's in_use, open_rings and next.
pthread_mutex_t g_list_mu = PTHREAD_MUTEX_INITIALIZER;
// One record per ibdev name, shared by every ring open on that adapter.
orbix_mlx_device *g_devices = nullptr;

// rx_size may be replaced through ORBIX_RX_QUEUE_SIZE by a value from kMinRxSize to kMaxRxSize,
// rounded up to a power of two.
constexpr uint32_t kDefaultRxSize = 32768, kDefaultTxSize = 4096;
constexpr uint32_t kMinRxSize = 64, kMaxRxSize = 32768;
constexpr int kCloseWaitMs = 2000;
// Toeplitz key of the hash QPs.
const uint8_t kRssKey[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                             0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                             0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};
// Hash field mask for each QP class, indexed like kClassNames.
const uint8_t kHashFields[kMlxHashQps] = {0x33, 0xC3, 0x03, 0x3C, 0xCC, 0x0C, 0x01};
const char *const kClassNames[kMlxHashQps] = {"ipv4 tcp", "ipv4 udp", "ipv4", "ipv6 tcp", "ipv6 udp", "ipv6", "eth"};

// Binds one library, saying which name is missing the first time.
int bind_lib(std::atomic<int> *state, const char *path, orbix_symbol *table, const char *done) {
  if (state->load(std::memory_order_acquire)) return state->load();
  int rc = vendor::bind_once(state, path, table);
  static std::mutex said_mu;
  static bool said[2];
  std::lock_guard<std::mutex> g(said_mu);
  bool &once = said[state == &g_dv_bound];
  if (!once) {
    once = true;
    if (rc != 1) {
      for (orbix_symbol *s = table; s->name; s++)
        if (!*s->ptr) fprintf(stderr, "[MLX] Unable to locate function %s\n", s->name);
    } else if (getenv("ORBIX_DEBUG")) {
      fputs(done, stderr);
    }
  }
  return rc;
}

// The mlx5 library is tried only when the verbs library is bound. Both must bind for 0.
int bind_libraries() {
  orbix_symbol ibv[] = {
#define MLX_ENTRY(name) {#name, (void **)&mlx.name},
      MLX_IBV_SYMBOLS(MLX_ENTRY){nullptr, nullptr}};
  orbix_symbol dv[] = {MLX_DV_SYMBOLS(MLX_ENTRY){nullptr, nullptr}};
#undef MLX_ENTRY
  if (bind_lib(&g_ibv_bound, "libibverbs.so", ibv, "[MLX] All ibv functions loaded\n") != 1) return -1;
  if (bind_lib(&g_dv_bound, "libmlx5.so", dv, "[MLX] All mlx5 functions loaded\n") != 1) return -1;
  return 0;
}

// Reads a big-endian field at any alignment through memcpy; completion entries are decoded with
// it.
inline uint32_t be32_at(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return be32toh(v);
}
inline uint64_t be64_at(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return be64toh(v);
}

// Smallest l with 2^l ≥ v. Examples: 1 gives 0, 5 gives 3, 32768 gives 15, and 0 gives 0.
uint32_t log2_of(uint32_t v) {
  uint32_t l = 0;
  while ((1u << l) < v) l++;
  return l;
}

// Rounds up to a whole number of pages. Example with 4096-byte pages: 5000 becomes 8192.
size_t page_round(size_t n) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return (n + page - 1) / page * page;
}

bool send_only(orbix_ring *r) { return r->socket_mode == ORBIX_SEND_ONLY; }
bool recv_only(orbix_ring *r) { return r->socket_mode == ORBIX_RECV_ONLY; }

// The interface of an ibdev: the entry of <path>/device/net whose dev_port
// (else, when those cannot tell, dev_id) is 0.
bool find_netdev_by(const char *path, const char *file, const char *fmt, char out[16]) {
  char dir[512];
  snprintf(dir, sizeof dir, "%s/device/net", path);
  DIR *dp = opendir(dir);
  if (!dp) return false;
  // The walk fails as soon as an entry lacks a readable file, or two entries read in turn hold the
  // same value, since the value then cannot tell ports apart.
  bool found = false, ok = true, have_prev = false;
  unsigned prev = 0;
  while (struct dirent *e = readdir(dp)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    char f[800];
    snprintf(f, sizeof f, "%s/%s/%s", dir, e->d_name, file);
    FILE *fp = fopen(f, "r");
    unsigned v = 0;
    if (!fp || fscanf(fp, fmt, &v) != 1) {
      if (fp) fclose(fp);
      ok = false;
      break;
    }
    fclose(fp);
    if (have_prev && v == prev) {
      ok = false;
      break;
    }
    have_prev = true;
    prev = v;
    // Names of 16 characters or more do not fit out and are not taken.
    if (v == 0 && !found && strlen(e->d_name) < 16) {
      snprintf(out, 16, "%s", e->d_name);
      found = true;
    }
  }
  closedir(dp);
  return ok && found;
}

// The first six bytes of the hardware address from SIOCGIFHWADDR; the name is cut to fit ifr_name.
bool interface_mac(const char *ifname, uint8_t mac[6]) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  bool ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
  if (ok) memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  close(fd);
  return ok;
}

// 1500 whenever the socket or the ioctl fails, or the MTU is outside 1 to 65535.
uint16_t interface_mtu(const char *ifname) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1500;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  uint16_t mtu = 1500;
  if (ioctl(fd, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0 && ifr.ifr_mtu <= 65535) mtu = (uint16_t)ifr.ifr_mtu;
  close(fd);
  return mtu;
}

// ---- doorbells and completions ----

inline void ring_doorbell(orbix_mlx_queue *q) {
  std::atomic_thread_fence(std::memory_order_release);
  q->cq_db[0] = htobe32(q->cq_ci & 0xffffff);
  std::atomic_thread_fence(std::memory_order_release);
  q->wq_db[0] = htobe32(q->wq_pi & 0xffff);
  q->doorbell_pending = 0;
}

enum CqeState { kNone, kReady, kBad };

// The entry at cq_ci modulo the ring size belongs to software only when its ownership bit, in the
// last byte, equals the wrap parity of cq_ci. Example with log_cq 4: cq_ci 17 looks at slot 1 and
// expects bit 1. An opcode of 15 in the upper four bits also counts as no entry. The acquire fence
// orders reads of the rest of the entry after the ownership check.
inline CqeState cqe_state(orbix_mlx_queue *q, const uint8_t **cqe_out) {
  const uint8_t *cqe = q->cq_ring + (size_t)kMlxCqeSize * (q->cq_ci & ((1u << q->log_cq) - 1));
  const uint8_t op_own = __atomic_load_n(cqe + 63, __ATOMIC_RELAXED);
  if ((op_own & 1) != ((q->cq_ci >> q->log_cq) & 1)) return kNone;
  const uint8_t op = op_own >> 4;
  if (op == 15) return kNone;
  std::atomic_thread_fence(std::memory_order_acquire);
  *cqe_out = cqe;
  const uint32_t bytes = be32_at(cqe + 44);
  // An error completion, or a byte count that cannot hold the FCS or does
  // not fit the buffer, still used up a buffer: it is consumed, never handed
  // out.
  if (op == 13 || op == 14 || bytes < 4 || bytes > q->buf_size) return kBad;
  return kReady;
}

// Consumes bad completions at the head; the state of the entry after them.
inline CqeState head_state(orbix_mlx_queue *q, const uint8_t **cqe) {
  for (;;) {
    CqeState s = cqe_state(q, cqe);
    if (s != kBad) return s;
    q->cq_ci++;
    q->wq_pi++;
    q->bad_completions++;
    ring_doorbell(q);
  }
}

// ---- ring operations ----

bool broken(orbix_ring *r) {
  if (!r->break_recv) return false;
  r->break_recv = 0;
  errno = EINTR;
  return true;
}

// Wall-clock nanoseconds, the same base hdr->ts uses.
uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec;
}

// Polls with 1 µs sleeps until a packet, or returns 0 without wait or on break. Timestamps: with
// ORBIX_FLAG_HW_TIMESTAMP the completion time is converted with clock information fetched for
// every packet, or kept raw when the fetch fails; a zero result is replaced by system time when
// copying or with ORBIX_FLAG_MOD_BIT4. Zero-copy data stays valid only until the next receive or
// poll on the queue, whose doorbell hands the buffer back.
int mlx_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  MlxRing *s = mlx_ring(r);
  if (!s || !s->dev->queue[s->queue].cq) return ORBIX_ERR_NOT_ENABLED;
  orbix_mlx_queue *q = &s->dev->queue[s->queue];
  const uint8_t *data;
  uint32_t len, hash;
  uint64_t ts;
  for (;;) {
    if (orbix_mod_mlx_rx_next(q, &data, &len, &hash, &ts)) break;
    if (!wait || broken(r)) return 0;
    usleep(1);
  }
  uint32_t caplen = len < r->caplen ? len : r->caplen;
  uint64_t ns = 0;
  if (r->open_flags & ORBIX_FLAG_HW_TIMESTAMP) {
    if (mlx.mlx5dv_get_clock_info(s->dev->ctx, &q->clock) == 0)
      ns = mlx5dv_ts_to_ns(&q->clock, ts);
    else
      ns = ts;
  }
  if (!ns && (buf_len != 0 || (r->open_flags & ORBIX_FLAG_MOD_BIT4))) ns = now_ns();
  hdr->ts.tv_sec = ns / 1000000000ull;
  hdr->ts.tv_usec = (ns / 1000) % 1000000ull;
  hdr->extended_hdr.timestamp_ns = ns;
  hdr->extended_hdr.rx_direction = 1;
  hdr->extended_hdr.pkt_hash = hash;
  hdr->len = len;
  if (buf_len == 0) {
    *buf = const_cast<u_char *>(data);
    hdr->extended_hdr.parsed_pkt.l3_offset = 0;
  } else {
    if (buf_len < caplen) caplen = buf_len;
    memcpy(*buf, data, caplen);
  }
  hdr->caplen = caplen;
  // Copied packets are parsed unless ORBIX_FLAG_MOD_BIT9 is set.
  if (buf_len != 0 && !(r->open_flags & ORBIX_FLAG_MOD_BIT9)) {
    memset(&hdr->extended_hdr.parsed_pkt, 0, sizeof hdr->extended_hdr.parsed_pkt);
    orbix_parse_pkt(*buf, hdr, 4, 0, 0);
  }
  return 1;
}

// Reaps send completions first unless recv-only. A nonzero timeout makes timeout_ms × 1000 checks
// with 1 µs sleeps, so the real wait is at least the timeout.
int mlx_poll(orbix_ring *r, u_int timeout_ms) {
  MlxRing *s = mlx_ring(r);
  if (!s) return 0;
  orbix_mlx_queue *q = &s->dev->queue[s->queue];
  if (!recv_only(r) && q->tx_cq) orbix_mod_mlx_tx_reap(q);
  if (send_only(r) || !q->cq) return 0;
  if (timeout_ms == 0) return orbix_mod_mlx_rx_ready(q);
  for (uint64_t i = 0; i < (uint64_t)timeout_ms * 1000; i++) {
    if (orbix_mod_mlx_rx_ready(q)) return 1;
    if (broken(r)) return 0;
    usleep(1);
  }
  return 0;
}

// The flush flag is ignored: frames are posted per chain, at the ring's end, or by mlx_flush_tx.
// Returns 0, not the length, on success.
int mlx_send(orbix_ring *r, const char *pkt, u_int len, uint8_t) {
  MlxRing *s = mlx_ring(r);
  if (!s || !s->dev->queue[s->queue].tx_qp) return ORBIX_ERR_NOT_ENABLED;
  return orbix_mod_mlx_tx_queue(&s->dev->queue[s->queue], pkt, len);
}

// Posts the pending chain; a failed post is counted in post_failures, and the return is 0
// regardless.
int mlx_flush_tx(orbix_ring *r) {
  MlxRing *s = mlx_ring(r);
  if (!s || !s->dev->queue[s->queue].tx_qp) return 0;
  orbix_mod_mlx_tx_post(&s->dev->queue[s->queue]);
  return 0;
}

// Capped at half of rx_size (16384 for the default 32768) and written into every queue of the
// device, so all rings of one adapter share it. tx_reap uses it as its batch size.
int mlx_set_poll_watermark(orbix_ring *r, uint16_t v) {
  orbix_mlx_device *d = mlx_device(r);
  if (!d) return -1;
  uint32_t cap = d->rx_size / 2;
  d->watermark = (uint16_t)(v < cap ? v : cap);
  for (uint32_t i = 0; i < kMlxMaxQueues; i++) d->queue[i].watermark = d->watermark;
  return 0;
}

// Stored in 16 bits, so larger values wrap.
int mlx_set_poll_duration(orbix_ring *r, u_int ms) {
  r->poll_duration = (uint16_t)ms;
  return 0;
}

int mlx_get_ifindex(orbix_ring *r, int *out) {
  orbix_mlx_device *d = mlx_device(r);
  if (!d || !out) return -1;
  *out = mlx.ibv_get_device_index(d->dev);
  return 0;
}

int mlx_get_address(orbix_ring *r, u_char mac[6]) {
  orbix_mlx_device *d = mlx_device(r);
  char ifname[16];
  if (!d || orbix_mod_mlx_find_netdev(d->dev->ibdev_path, ifname) != 0) return -1;
  return interface_mac(ifname, mac) ? 0 : -1;
}

uint32_t mlx_get_speed(orbix_ring *r) {
  orbix_mlx_device *d = mlx_device(r);
  return d ? orbix_get_ethtool_link_speed(d->ifname) : 0;
}

uint8_t mlx_num_rx_channels(orbix_ring *r) {
  orbix_mlx_device *d = mlx_device(r);
  return d ? (uint8_t)d->queues : 0;
}

// ---- statistics ----

uint64_t read_out_of_buffer(orbix_mlx_device *d) {
  char path[512];
  snprintf(path, sizeof path, "%s/ports/%u/hw_counters/out_of_buffer", d->dev->ibdev_path, d->port);
  FILE *f = fopen(path, "r");
  if (!f) {
    snprintf(path, sizeof path, "%s/hw_counters/out_of_buffer", d->dev->ibdev_path);
    f = fopen(path, "r");
  }
  if (!f) return 0;
  char text[22] = {};
  size_t n = fread(text, 1, 21, f);
  fclose(f);
  text[n] = 0;
  return strtoull(text, nullptr, 10);
}

// Fills the ethtool statistics buffer allocated by setup_stats and returns the entry found there.
// It gives 0 when setup found nothing or the ioctl fails.
uint64_t read_discards(orbix_mlx_device *d) {
  if (d->stats_fd < 0 || d->discards_index < 0 || !d->stats_buf) return 0;
  auto *gs = reinterpret_cast<struct ethtool_stats *>(d->stats_buf);
  gs->cmd = ETHTOOL_GSTATS;
  gs->n_stats = d->stats_count;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", d->ifname);
  ifr.ifr_data = reinterpret_cast<char *>(gs);
  if (ioctl(d->stats_fd, SIOCETHTOOL, &ifr) != 0) return 0;
  return gs->data[d->discards_index];
}

void close_stats(orbix_mlx_device *d) {
  free(d->stats_buf);
  d->stats_buf = nullptr;
  if (d->stats_fd >= 0) close(d->stats_fd);
  d->stats_fd = -1;
  d->discards_index = -1;
}

// Finds the position of "rx_discards_phy" among the driver's statistics names; a count of 0, or of
// 100000 or more, is refused. Without a match, everything is closed, so read_discards gives 0.
// drop_base then records the current counters, so mlx_stats reports only drops since this call.
void setup_stats(orbix_mlx_device *d) {
  close_stats(d);
  d->stats_fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (d->stats_fd >= 0) {
    struct ethtool_drvinfo info = {};
    info.cmd = ETHTOOL_GDRVINFO;
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", d->ifname);
    ifr.ifr_data = reinterpret_cast<char *>(&info);
    if (ioctl(d->stats_fd, SIOCETHTOOL, &ifr) == 0 && info.n_stats > 0 && info.n_stats < 100000) {
      d->stats_count = info.n_stats;
      auto *strings =
          static_cast<struct ethtool_gstrings *>(calloc(1, sizeof(struct ethtool_gstrings) + (size_t)info.n_stats * ETH_GSTRING_LEN));
      d->stats_buf = static_cast<uint64_t *>(calloc(1, sizeof(struct ethtool_stats) + (size_t)info.n_stats * 8));
      if (strings && d->stats_buf) {
        strings->cmd = ETHTOOL_GSTRINGS;
        strings->string_set = ETH_SS_STATS;
        strings->len = info.n_stats;
        ifr.ifr_data = reinterpret_cast<char *>(strings);
        if (ioctl(d->stats_fd, SIOCETHTOOL, &ifr) == 0)
          for (uint32_t i = 0; i < info.n_stats; i++)
            if (!strncmp((const char *)strings->data + (size_t)i * ETH_GSTRING_LEN, "rx_discards_phy", ETH_GSTRING_LEN))
              d->discards_index = (int)i;
      }
      free(strings);
    }
    if (d->discards_index < 0) close_stats(d);
  }
  d->drop_base = read_discards(d) + read_out_of_buffer(d);
}

// recv and drop are per queue. The adapter-wide drop counters are added only on queue 0's ring,
// and only while every queue of the device is open and some ring is enabled. The difference from
// drop_base is carried in 32 bits with its own wrap count. Example: drop_acc 0xFFFFFFF0 and a new
// low word of 0x10 give 0x100000010.
int mlx_stats(orbix_ring *r, orbix_stat *st) {
  MlxRing *s = mlx_ring(r);
  if (!s || !st) return ORBIX_ERR_ARG;
  orbix_mlx_device *d = s->dev;
  const orbix_mlx_queue *q = &d->queue[s->queue];
  st->recv = q->packets;
  st->drop = q->bad_completions;
  // 64 or more queues take every bit, since shifting by 64 is undefined.
  const uint64_t all = d->queues >= 64 ? ~0ull : (1ull << d->queues) - 1;
  if (s->queue == 0 && (d->in_use & all) == all && d->enabled_rings > 0) {
    const uint64_t current = read_discards(d) + read_out_of_buffer(d);
    const uint32_t low = (uint32_t)(current - d->drop_base);
    const uint32_t old_low = (uint32_t)d->drop_acc;
    uint64_t high = d->drop_acc >> 32;
    if (low < old_low) high++;
    d->drop_acc = (high << 32) | low;
    st->drop += d->drop_acc;
  }
  return 0;
}

// ---- device build and teardown ----

void free_queue(orbix_mlx_queue *q) {
  if (q->wq) ibv_destroy_wq(q->wq);
  if (q->cq) mlx.ibv_destroy_cq(q->cq);
  if (q->tx_qp) mlx.ibv_destroy_qp(q->tx_qp);
  if (q->tx_cq) mlx.ibv_destroy_cq(q->tx_cq);
  free(q->rx_wr);
  free(q->rx_sg);
  free(q->sr);
  free(q->sr_sg);
  const uint16_t wm = q->watermark;
  memset(q, 0, sizeof *q);
  q->watermark = wm;
}

// Releases in reverse of construction: flows, hash QPs, then the indirection table that refers to
// the WQs, then the queues, memory regions before their areas, and the protection domain last.
// Every step checks its handle, so a partly built device is torn down too.
void teardown(orbix_mlx_device *d) {
  mlx_destroy_all_flows(d);
  for (uint32_t k = 0; k < kMlxHashQps; k++) {
    if (d->hash_qp[k] && mlx.ibv_destroy_qp(d->hash_qp[k]) != 0) fprintf(stderr, "Failed to destroy QP #%d\n", (int)k);
    d->hash_qp[k] = nullptr;
  }
  if (d->ind_table) {
    if (ibv_destroy_rwq_ind_table(d->ind_table) != 0) fputs("Failed to destroy Indirection Table\n", stderr);
    d->ind_table = nullptr;
  }
  for (uint32_t i = 0; i < kMlxMaxQueues; i++) free_queue(&d->queue[i]);
  if (d->rx_mr) mlx.ibv_dereg_mr(d->rx_mr);
  if (d->tx_mr) mlx.ibv_dereg_mr(d->tx_mr);
  free(d->rx_area);
  free(d->tx_area);
  d->rx_mr = d->tx_mr = nullptr;
  d->rx_area = d->tx_area = nullptr;
  if (d->pd && mlx.ibv_dealloc_pd(d->pd) != 0) fputs("Failed to deallocate PD\n", stderr);
  d->pd = nullptr;
}

// Page aligned and zeroed; null, with a message, on failure.
uint8_t *alloc_area(size_t len, const char *what) {
  void *p = nullptr;
  if (posix_memalign(&p, (size_t)sysconf(_SC_PAGESIZE), len) != 0 || !p) {
    fprintf(stderr, "Failure allocating %s buffers memory (%zu bytes)\n", what, len);
    return nullptr;
  }
  memset(p, 0, len);
  return static_cast<uint8_t *>(p);
}

// Builds one receive queue of 2^log buffers. The CQ must have entries of kMlxCqeSize and a
// power-of-two count, which cqe_state's masking needs. The WQ scatters the FCS, which is why
// completions under 4 bytes are bad and rx_next subtracts 4. It needs exactly 2^log entries with a
// 16-byte stride, because the loop writes each 16-byte entry itself: byte count, lkey, then
// address, all big-endian.
int build_rx_queue(orbix_mlx_device *d, uint32_t qi, size_t per_queue) {
  orbix_mlx_queue *q = &d->queue[qi];
  const uint32_t log = log2_of(d->rx_size);
  struct ibv_cq_init_attr_ex cq_attr = {};
  cq_attr.cqe = (1u << log) - 1;
  struct mlx5dv_cq_init_attr dv_attr = {};
  struct ibv_cq_ex *cqx = mlx.mlx5dv_create_cq(d->ctx, &cq_attr, &dv_attr);
  if (!cqx) {
    fprintf(stderr, "Failure creating CQ %u\n", qi);
    return -1;
  }
  q->cq = ibv_cq_ex_to_cq(cqx);
  struct mlx5dv_cq dv_cq = {};
  struct mlx5dv_obj obj = {};
  obj.cq.in = q->cq;
  obj.cq.out = &dv_cq;
  if (mlx.mlx5dv_init_obj(&obj, MLX5DV_OBJ_CQ) != 0) {
    fputs("Failure in mlx5dv_init_obj (CQ)\n", stderr);
    return -1;
  }
  if (dv_cq.cqe_size != kMlxCqeSize || dv_cq.cqe_cnt == 0 || (dv_cq.cqe_cnt & (dv_cq.cqe_cnt - 1))) {
    fprintf(stderr, "Bad CQE size (%u != %u)\n", dv_cq.cqe_size, kMlxCqeSize);
    return -1;
  }
  q->cq_ring = static_cast<uint8_t *>(dv_cq.buf);
  q->cq_db = dv_cq.dbrec;
  q->log_cq = log2_of(dv_cq.cqe_cnt);

  struct ibv_wq_init_attr wq_attr = {};
  wq_attr.wq_type = IBV_WQT_RQ;
  wq_attr.max_wr = 1u << log;
  wq_attr.max_sge = 1;
  wq_attr.pd = d->pd;
  wq_attr.cq = q->cq;
  wq_attr.comp_mask = IBV_WQ_INIT_ATTR_FLAGS;
  wq_attr.create_flags = IBV_WQ_FLAGS_SCATTER_FCS;
  q->wq = ibv_create_wq(d->ctx, &wq_attr);
  if (!q->wq || wq_attr.max_wr != (1u << log) || wq_attr.max_sge != 1) {
    fprintf(stderr, "Failure creating WQ %u\n", qi);
    return -1;
  }
  struct ibv_wq_attr mod = {};
  mod.attr_mask = IBV_WQ_ATTR_STATE;
  mod.wq_state = IBV_WQS_RDY;
  if (ibv_modify_wq(q->wq, &mod) != 0) {
    fputs("Failure modifying WQ\n", stderr);
    return -1;
  }
  struct mlx5dv_rwq dv_wq = {};
  struct mlx5dv_obj wobj = {};
  wobj.rwq.in = q->wq;
  wobj.rwq.out = &dv_wq;
  if (mlx.mlx5dv_init_obj(&wobj, MLX5DV_OBJ_RWQ) != 0 || dv_wq.wqe_cnt != (1u << log) || dv_wq.stride != 16) {
    fputs("Failure in mlx5dv_init_obj (RWQ)\n", stderr);
    return -1;
  }
  q->wq_ring = static_cast<uint8_t *>(dv_wq.buf);
  q->wq_db = dv_wq.dbrec;
  q->wq_num = q->wq->wq_num;
  q->log_rx = log;
  if (g_mlx_debug)
    fprintf(stderr, "[MLX] Allocating %u local descriptors, Write Requests entries, SG elements\n", 1u << log);
  q->rx_wr = static_cast<struct ibv_recv_wr *>(calloc(1u << log, sizeof(struct ibv_recv_wr)));
  if (!q->rx_wr) {
    fputs("Failure allocating WR\n", stderr);
    return -1;
  }
  q->rx_sg = static_cast<struct ibv_sge *>(calloc(1u << log, sizeof(struct ibv_sge)));
  if (!q->rx_sg) {
    fputs("Failure allocating WR SG elements\n", stderr);
    return -1;
  }
  // Each queue gets its own slice of rx_area, per_queue bytes from the last.
  q->buf_size = d->buf_size;
  q->rx_base = d->rx_area + (size_t)qi * per_queue;
  if (g_mlx_debug)
    fprintf(stderr, "[MLX] Set base address to %ju (%ju + %ju)\n", (uintmax_t)(uintptr_t)q->rx_base,
            (uintmax_t)(uintptr_t)d->rx_area, (uintmax_t)qi * per_queue);
  if (g_mlx_debug) fprintf(stderr, "[MLX] Filling queue with %u %u-bytes buffers (ll)\n", 1u << log, d->buf_size);
  for (uint32_t i = 0; i < (1u << log); i++) {
    uint8_t *seg = q->wq_ring + 16 * (size_t)i;
    const uint64_t addr = (uintptr_t)(q->rx_base + (size_t)i * d->buf_size);
    const uint32_t bc = htobe32(d->buf_size), key = htobe32(d->rx_mr->lkey);
    const uint64_t a = htobe64(addr);
    memcpy(seg, &bc, 4);
    memcpy(seg + 4, &key, 4);
    memcpy(seg + 8, &a, 8);
    if (g_mlx_debug && i < 50)
      fprintf(stderr, "[MLX] Work queue slot key=%u idx=%u -> %ju\n", d->rx_mr->lkey, i, (uintmax_t)addr);
  }
  // All buffers count as posted: wq_pi starts 2^log ahead of cq_ci. The two advance together, so
  // wq_pi modulo the ring size is always the buffer of the completion at cq_ci.
  q->wq_pi = 1u << log;
  std::atomic_thread_fence(std::memory_order_release);
  q->wq_db[0] = htobe32(q->wq_pi & 0xffff);
  q->cq_ci = 0;
  return 0;
}

// Sets up one send queue. tx_next is the slot to fill next and tx_done the last slot reported
// sent; starting tx_done at tx_size - 1 means empty, and tx_next reaching tx_done means full.
// Example with 4096 slots: 0 to 4094 fill before a reap is needed. The raw packet QP is moved
// through INIT on the device port, RTR and RTS; any failure returns -1.
int build_tx_queue(orbix_mlx_device *d, uint32_t qi, size_t per_queue) {
  orbix_mlx_queue *q = &d->queue[qi];
  q->tx_base = d->tx_area + (size_t)qi * per_queue;
  q->tx_size = d->tx_size;
  q->buf_size = d->buf_size;
  q->tx_next = 0;
  q->tx_done = d->tx_size - 1;
  q->sr = static_cast<struct ibv_send_wr *>(calloc(d->tx_size, sizeof(struct ibv_send_wr)));
  if (!q->sr) {
    fputs("Failure allocating SR\n", stderr);
    return -1;
  }
  q->sr_sg = static_cast<struct ibv_sge *>(calloc(d->tx_size, sizeof(struct ibv_sge)));
  if (!q->sr_sg) {
    fputs("Failure allocating SR SG elements\n", stderr);
    return -1;
  }
  q->tx_cq = mlx.ibv_create_cq(d->ctx, (int)d->rx_size, nullptr, nullptr, 0);
  if (!q->tx_cq) {
    fputs("Failure allocating CQ\n", stderr);
    return -1;
  }
  struct ibv_qp_init_attr attr = {};
  attr.send_cq = q->tx_cq;
  attr.recv_cq = q->tx_cq;
  attr.cap.max_send_wr = d->tx_size;
  attr.cap.max_recv_wr = d->rx_size;
  attr.cap.max_send_sge = 1;
  attr.cap.max_recv_sge = 1;
  attr.cap.max_inline_data = 64;
  attr.qp_type = IBV_QPT_RAW_PACKET;
  q->tx_qp = mlx.ibv_create_qp(d->pd, &attr);
  if (!q->tx_qp) {
    fprintf(stderr, "Cannot allocate QP: %s (%d)\n", strerror(errno), errno);
    fprintf(stderr, "Failure creating queue %u\n", qi);
    return -1;
  }
  struct ibv_qp_attr qa = {};
  qa.qp_state = IBV_QPS_INIT;
  qa.port_num = (uint8_t)d->port;
  bool ok = mlx.ibv_modify_qp(q->tx_qp, &qa, IBV_QP_STATE | IBV_QP_PORT) == 0;
  qa = {};
  qa.qp_state = IBV_QPS_RTR;
  ok = ok && mlx.ibv_modify_qp(q->tx_qp, &qa, IBV_QP_STATE) == 0;
  qa = {};
  qa.qp_state = IBV_QPS_RTS;
  ok = ok && mlx.ibv_modify_qp(q->tx_qp, &qa, IBV_QP_STATE) == 0;
  if (!ok) {
    fputs("Error moving RAW QP to ready\n", stderr);
    fprintf(stderr, "Failure creating queue %u\n", qi);
    return -1;
  }
  return 0;
}

// The maximum table size is queried once and kept. A power-of-two queue count gets a table of
// exactly that size. Otherwise the size is the maximum, capped at 512 (512 when unknown) and
// rounded up to a power of two, with queues repeated in turn. Examples: 4 queues give 4 entries; 6
// queues with a maximum of 256 give 256 entries cycling 0 to 5.
int build_ind_table(orbix_mlx_device *d) {
  if (!d->max_ind_table) {
    struct ibv_device_attr_ex ax = {};
    if (mlx_query_device_ex(d->ctx, &ax) == 0) d->max_ind_table = ax.rss_caps.max_rwq_indirection_table_size;
  }
  uint32_t k;
  if ((d->queues & (d->queues - 1)) == 0) {
    k = log2_of(d->queues);
  } else {
    uint32_t m = d->max_ind_table && d->max_ind_table < 512 ? d->max_ind_table : 512;
    k = log2_of(m);
  }
  const uint32_t n = 1u << k;
  struct ibv_wq **wqs = static_cast<struct ibv_wq **>(calloc(n, sizeof(struct ibv_wq *)));
  if (!wqs) return -1;
  for (uint32_t j = 0; j < n; j++) wqs[j] = d->queue[j % d->queues].wq;
  struct ibv_rwq_ind_table_init_attr attr = {};
  attr.log_ind_tbl_size = k;
  attr.ind_tbl = wqs;
  d->ind_table = ibv_create_rwq_ind_table(d->ctx, &attr);
  free(wqs);
  if (!d->ind_table) {
    fputs("Failure creating Indirection Table\n", stderr);
    return -1;
  }
  return 0;
}

// A receive-only raw packet QP that spreads matching traffic over the indirection table by a
// Toeplitz hash of the given fields.
struct ibv_qp *create_hash_qp(orbix_mlx_device *d, uint64_t fields) {
  struct ibv_qp_init_attr_ex attr = {};
  attr.qp_type = IBV_QPT_RAW_PACKET;
  attr.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_IND_TABLE | IBV_QP_INIT_ATTR_RX_HASH;
  attr.pd = d->pd;
  attr.rwq_ind_tbl = d->ind_table;
  attr.rx_hash_conf.rx_hash_function = IBV_RX_HASH_FUNC_TOEPLITZ;
  attr.rx_hash_conf.rx_hash_key_len = sizeof kRssKey;
  attr.rx_hash_conf.rx_hash_key = const_cast<uint8_t *>(kRssKey);
  attr.rx_hash_conf.rx_hash_fields_mask = fields;
  return mlx_create_qp_ex(d->ctx, &attr);
}

// An interface with at most one receive queue gets only the catch-all QP, with an empty field
// mask. Otherwise each class gets its own QP; with ORBIX_FLAG_MODE_BIT16, every class but the
// catch-all keeps only the low four bits of its mask. On failure, the QPs built so far are left
// for teardown.
int build_hash_qps(orbix_mlx_device *d, uint32_t open_flags) {
  if (d->if_rx_queues <= 1) {
    d->hash_qp[kMlxCatchAll] = create_hash_qp(d, 0);
    if (!d->hash_qp[kMlxCatchAll]) {
      fprintf(stderr, "Failure creating RX Hash QP (%d)\n", errno);
      return -1;
    }
    return 0;
  }
  for (uint32_t k = 0; k < kMlxHashQps; k++) {
    uint64_t fields = kHashFields[k];
    if (k < kMlxCatchAll && (open_flags & ORBIX_FLAG_MODE_BIT16)) fields &= 0xF;
    d->hash_qp[k] = create_hash_qp(d, fields);
    if (!d->hash_qp[k]) {
      fprintf(stderr, "Failure creating RX Hash QP for %s (%d)\n", kClassNames[k], errno);
      return -1;
    }
  }
  return 0;
}

// Posts every buffer of the queue through verbs, with wr_id set to its index; the first refusal
// stops the fill.
int post_rx_buffers(orbix_mlx_device *d, uint32_t qi) {
  orbix_mlx_queue *q = &d->queue[qi];
  const uint32_t n = 1u << q->log_rx;
  if (g_mlx_debug) fprintf(stderr, "[MLX] Filling queue with %u %u-bytes buffers (ibv)\n", n, d->buf_size);
  for (uint32_t i = 0; i < n; i++) {
    q->rx_sg[i].addr = (uintptr_t)(q->rx_base + (size_t)i * d->buf_size);
    q->rx_sg[i].length = d->buf_size;
    q->rx_sg[i].lkey = d->rx_mr->lkey;
    q->rx_wr[i].wr_id = i;
    q->rx_wr[i].sg_list = &q->rx_sg[i];
    q->rx_wr[i].num_sge = 1;
    q->rx_wr[i].next = nullptr;
    struct ibv_recv_wr *bad = nullptr;
    if (ibv_post_wq_recv(q->wq, &q->rx_wr[i], &bad) != 0) {
      fprintf(stderr, "Failure initializing RX buff on queue at index=%d\n", (int)i);
      fprintf(stderr, "Failure refilling queue %u\n", qi);
      return -1;
    }
  }
  return 0;
}

// Prebuilds each send request: fixed buffer address, length set per frame by tx_queue, and wr_id
// offset by kMlxTxIdBase, which tx_reap uses to tell send completions apart and recover the slot.
// Every send is signaled, so each one completes visibly.
void prepare_send_requests(orbix_mlx_device *d, uint32_t qi) {
  orbix_mlx_queue *q = &d->queue[qi];
  for (uint32_t i = 0; i < d->tx_size; i++) {
    q->sr_sg[i].addr = (uintptr_t)(q->tx_base + (size_t)i * d->buf_size);
    q->sr_sg[i].length = 0;
    q->sr_sg[i].lkey = d->tx_mr->lkey;
    q->sr[i].wr_id = kMlxTxIdBase + i;
    q->sr[i].sg_list = &q->sr_sg[i];
    q->sr[i].num_sge = 1;
    q->sr[i].opcode = IBV_WR_SEND;
    q->sr[i].send_flags = IBV_SEND_SIGNALED;
  }
}

// Steps of the first enable, under the device mutex.
int build_device(orbix_ring *r, orbix_mlx_device *d) {
  d->pd = mlx.ibv_alloc_pd(d->ctx);
  if (!d->pd) {
    fprintf(stderr, "Failure allocating PD for device %s\n", d->ibdev);
    return -1;
  }
  d->port = 1;
  // Buffer size is the MTU plus 36 bytes; 1500 gives 1536. The socket mode of the ring that builds
  // the device decides which directions exist for every ring of it.
  d->buf_size = (uint32_t)d->mtu + 36;
  const size_t rx_per_q = page_round((size_t)d->buf_size * d->rx_size);
  const size_t tx_per_q = page_round((size_t)d->buf_size * d->tx_size);
  if (!send_only(r)) {
    d->rx_area_len = rx_per_q * d->queues;
    if (g_mlx_debug)
      fprintf(stderr, "[MLX] Allocating %u %u-byte buffers (total bytes = %ju)\n", d->rx_size * d->queues, d->buf_size,
              (uintmax_t)d->rx_area_len);
    if (!(d->rx_area = alloc_area(d->rx_area_len, "RX"))) return -1;
    d->rx_mr = mlx.ibv_reg_mr(d->pd, d->rx_area, d->rx_area_len, IBV_ACCESS_LOCAL_WRITE);
    if (!d->rx_mr) {
      fputs("Failure allocating MR\n", stderr);
      return -1;
    }
  }
  if (!recv_only(r)) {
    d->tx_area_len = tx_per_q * d->queues;
    if (!(d->tx_area = alloc_area(d->tx_area_len, "TX"))) return -1;
    d->tx_mr = mlx.ibv_reg_mr(d->pd, d->tx_area, d->tx_area_len, IBV_ACCESS_LOCAL_WRITE);
    if (!d->tx_mr) {
      fputs("Failure allocating MR\n", stderr);
      return -1;
    }
  }
  for (uint32_t i = 0; i < d->queues; i++) {
    d->queue[i].watermark = d->watermark;
    if (!send_only(r) && build_rx_queue(d, i, rx_per_q) != 0) return -1;
    if (!recv_only(r) && build_tx_queue(d, i, tx_per_q) != 0) return -1;
  }
  if (!send_only(r)) {
    if (build_ind_table(d) != 0 || build_hash_qps(d, r->open_flags) != 0) {
      fputs("Error in QP configuration\n", stderr);
      return -1;
    }
    for (uint32_t i = 0; i < d->queues; i++)
      if (post_rx_buffers(d, i) != 0) return -1;
  }
  if (!recv_only(r))
    for (uint32_t i = 0; i < d->queues; i++) prepare_send_requests(d, i);
  // Initial flows are installed only when no filter rules are pending; mlx_enable applies pending
  // rules after the build.
  if (!d->pending && !send_only(r) && mlx_initial_flows(d, r->promiscuous) != 0) return -1;
  return 0;
}

// The first ring enabled builds the whole device under its mutex, and a failed build is torn down.
// Filter rules are applied outside the mutex; on failure this ring's count is undone, and the
// device is torn down when no other enabled ring remains. Only queue 0's ring sets up the adapter
// statistics.
int mlx_enable(orbix_ring *r) {
  MlxRing *s = mlx_ring(r);
  if (!s) return -1;
  orbix_mlx_device *d = s->dev;
  pthread_mutex_lock(&d->mu);
  if (s->enabled) {
    // Enabled again: the device is built and the ring counted.
    pthread_mutex_unlock(&d->mu);
    return 0;
  }
  if (d->enabled_rings == 0 && build_device(r, d) != 0) {
    teardown(d);
    pthread_mutex_unlock(&d->mu);
    return -1;
  }
  d->enabled_rings++;
  s->enabled = true;
  pthread_mutex_unlock(&d->mu);
  // A filter accepted for this ring must be in force once it receives.
  if (orbix_mod_mlx_apply_filter_rules(d) != 0) {
    fputs("[MLX] Failure applying the filter rules\n", stderr);
    pthread_mutex_lock(&d->mu);
    s->enabled = false;
    if (--d->enabled_rings == 0) teardown(d);
    pthread_mutex_unlock(&d->mu);
    return -1;
  }
  if (s->queue == 0) setup_stats(d);
  return 0;
}

// Posts what is pending and waits, a bounded time, until the adapter has
// reported it sent: the areas are freed right after.
void drain_tx(orbix_mlx_queue *q) {
  if (!q->tx_qp) return;
  // last is the slot before tx_next, whose completion means every queued frame is sent. any is
  // false when nothing is chained and that slot is already done.
  uint32_t last = q->tx_next == 0 ? q->tx_size - 1 : q->tx_next - 1;
  bool any = q->chain_head != nullptr || q->tx_done != (q->tx_next + q->tx_size - 1) % q->tx_size;
  orbix_mod_mlx_tx_post(q);
  if (!any) return;
  for (int waited = 0; q->tx_done != last; waited++) {
    // kCloseWaitMs × 10 rounds of 100 µs, about kCloseWaitMs milliseconds.
    if (waited >= kCloseWaitMs * 10) {
      fprintf(stderr, "[MLX] Transmit not confirmed after %d ms: closing anyway\n", kCloseWaitMs);
      break;
    }
    orbix_mod_mlx_tx_reap(q);
    if (q->tx_done != last) usleep(100);
  }
}

// Drains this ring's queue while the device is built, closes the statistics for queue 0, and tears
// the device down with the last enabled ring. Under the list mutex it frees the queue's bit, and
// the last open ring unlinks and frees the record with its context. Rings from failed opens have
// no state, and only their socket is closed.
void mlx_close(orbix_ring *r) {
  MlxRing *s = mlx_ring(r);
  if (s) {
    orbix_mlx_device *d = s->dev;
    pthread_mutex_lock(&d->mu);
    if (d->enabled_rings > 0) drain_tx(&d->queue[s->queue]);
    if (s->queue == 0) close_stats(d);
    if (s->enabled && --d->enabled_rings == 0) teardown(d);
    pthread_mutex_unlock(&d->mu);
    pthread_mutex_lock(&g_list_mu);
    d->in_use &= ~(1ull << s->queue);
    if (--d->open_rings == 0) {
      for (orbix_mlx_device **p = &g_devices; *p; p = &(*p)->next)
        if (*p == d) {
          *p = d->next;
          break;
        }
      if (d->ctx) mlx.ibv_close_device(d->ctx);
      if (d->list) mlx.ibv_free_device_list(d->list);
      free(d->rule_flow);
      tressel_rules_free(d->pending);
      pthread_mutex_destroy(&d->mu);
      free(d);
    }
    pthread_mutex_unlock(&g_list_mu);
    free(s);
    r->module_private = nullptr;
  }
  if (r->fd >= 0) orbix_kr_close(r->fd);
  r->fd = -1;
}

// ORBIX_RX_QUEUE_SIZE as a power of two, or 0 (with the reason said) when
// it is not a number of the range.
uint32_t rx_queue_size_setting(const char *text) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (!*text || *end || errno || text[0] == '-' || v < kMinRxSize || v > kMaxRxSize) {
    fprintf(stderr, "ORBIX_RX_QUEUE_SIZE '%s' refused: give a number from %u to %u\n", text, kMinRxSize, kMaxRxSize);
    return 0;
  }
  // Rounds up to a power of two. Examples: "1000" gives 1024 and "64" gives 64; "-5", "abc" and
  // "70000" are refused.
  uint32_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// A new device record for the ibdev name, or null (said why).
orbix_mlx_device *new_device(const char *ibdev, uint32_t open_flags) {
  auto *d = static_cast<orbix_mlx_device *>(calloc(1, sizeof(orbix_mlx_device)));
  if (!d) return nullptr;
  d->rule_flow = static_cast<struct ibv_flow **>(calloc(kMlxRuleIds, sizeof(struct ibv_flow *)));
  if (!d->rule_flow) {
    free(d);
    return nullptr;
  }
  pthread_mutex_init(&d->mu, nullptr);
  d->stats_fd = -1;
  d->discards_index = -1;
  d->rx_size = kDefaultRxSize;
  d->tx_size = kDefaultTxSize;
  d->watermark = 16;
  snprintf(d->ibdev, sizeof d->ibdev, "%s", ibdev);
  // Undoes whatever was acquired so far. Each failure path sets errno before calling it.
  auto fail = [&]() -> orbix_mlx_device * {
    if (d->ctx) mlx.ibv_close_device(d->ctx);
    if (d->list) mlx.ibv_free_device_list(d->list);
    free(d->rule_flow);
    pthread_mutex_destroy(&d->mu);
    free(d);
    return nullptr;
  };
  if (const char *env = getenv("ORBIX_RX_QUEUE_SIZE")) {
    d->rx_size = rx_queue_size_setting(env);
    if (!d->rx_size) {
      errno = EINVAL;
      return fail();
    }
    fprintf(stderr, "Configured queue size: %u\n", d->rx_size);
  }
  int n = 0;
  d->list = mlx.ibv_get_device_list(&n);
  if (!d->list || n <= 0) {
    fputs("No device found: is the mellanox driver loaded in the kernel?\n", stderr);
    errno = ENODEV;
    return fail();
  }
  // With duplicate names, the last match is kept.
  for (int i = 0; i < n && d->list[i]; i++) {
    const char *name = mlx.ibv_get_device_name(d->list[i]);
    if (name && strcmp(name, ibdev) == 0) d->dev = d->list[i];
  }
  if (!d->dev) {
    fprintf(stderr, "Unable to find the specified device %s\n", ibdev);
    errno = ENODEV;
    return fail();
  }
  if (orbix_mod_mlx_find_netdev(d->dev->ibdev_path, d->ifname) != 0) {
    fputs("Unable to find the interface name\n", stderr);
    errno = ENODEV;
    return fail();
  }
  d->if_rx_queues = orbix_mod_mlx_rx_queue_count(d->ifname);
  // ORBIX_FLAG_MODE_BIT7 limits the device to one queue whatever the interface has.
  d->queues = (open_flags & ORBIX_FLAG_MODE_BIT7) ? 1 : d->if_rx_queues;
  d->mtu = interface_mtu(d->ifname);
  if (!interface_mac(d->ifname, d->mac)) {
    fputs("Unable to read interface MAC address\n", stderr);
    errno = ENODEV;
    return fail();
  }
  d->ctx = mlx.ibv_open_device(d->dev);
  if (!d->ctx) {
    fprintf(stderr, "Failure getting context for device %s\n", ibdev);
    errno = ENODEV;
    return fail();
  }
  struct mlx5dv_context dv = {};
  // A failed mlx5 query is only printed; the device is still returned.
  if (mlx.mlx5dv_query_device(d->ctx, &dv) != 0) fprintf(stderr, "Failure getting mlx5 context for device %s\n", ibdev);
  return d;
}

char *dup_or_empty(const char *text) { return strdup(text ? text : ""); }

}  // namespace

// Asking for the PD alone goes through plain ibv_create_qp, relying on the extended attributes
// beginning with the plain ones. Anything else needs the provider's extended create, and
// EOPNOTSUPP is returned without one.
struct ibv_qp *mlx_create_qp_ex(struct ibv_context *ctx, struct ibv_qp_init_attr_ex *attr) {
  if (attr->comp_mask == IBV_QP_INIT_ATTR_PD)
    return mlx.ibv_create_qp(attr->pd, reinterpret_cast<struct ibv_qp_init_attr *>(attr));
  struct verbs_context *vctx = verbs_get_ctx_op(ctx, create_qp_ex);
  if (!vctx) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return vctx->create_qp_ex(ctx, attr);
}

// Without an extended query, the attributes are zeroed and only the plain part is filled, so the
// RSS limits read 0 and build_ind_table treats the maximum as unknown.
int mlx_query_device_ex(struct ibv_context *ctx, struct ibv_device_attr_ex *attr) {
  struct verbs_context *vctx = verbs_get_ctx_op(ctx, query_device_ex);
  int rc = EOPNOTSUPP;
  if (vctx) rc = vctx->query_device_ex(ctx, nullptr, attr, sizeof *attr);
  if (rc == EOPNOTSUPP || rc == ENOSYS) {
    memset(attr, 0, sizeof *attr);
    return mlx.ibv_query_device(ctx, &attr->orig_attr);
  }
  return rc;
}

extern "C" {

// ORBIX_RSS overrides the interface, clamped to 1 to kMlxMaxQueues; text that is not a number
// gives 1. Otherwise the "RX Queues:" line of the interface's info file is read, with 1 when the
// file or the line is missing.
int orbix_mod_mlx_rx_queue_count(const char *ifname) {
  if (const char *env = getenv("ORBIX_RSS")) {
    long v = strtol(env, nullptr, 10);
    return v < 1 ? 1 : v > (long)kMlxMaxQueues ? (int)kMlxMaxQueues : (int)v;
  }
  char path[256];
  snprintf(path, sizeof path, "/proc/net/orbix/dev/%s/info", ifname);
  FILE *f = fopen(path, "r");
  if (!f) return 1;
  char line[256];
  int n = 1;
  while (fgets(line, sizeof line, f))
    if (!strncmp(line, "RX Queues:", 10)) {
      long v = strtol(line + 10, nullptr, 10);
      n = v < 1 ? 1 : v > (long)kMlxMaxQueues ? (int)kMlxMaxQueues : (int)v;
      break;
    }
  fclose(f);
  return n;
}

// dev_port values, read as decimal, are tried first, then dev_id values read as hexadecimal.
int orbix_mod_mlx_find_netdev(const char *ibdev_path, char out[16]) {
  return find_netdev_by(ibdev_path, "dev_port", "%u", out) || find_netdev_by(ibdev_path, "dev_id", "%x", out) ? 0 : -1;
}

int orbix_mod_mlx_rx_next(orbix_mlx_queue *q, const uint8_t **data, uint32_t *len, uint32_t *hash, uint64_t *ts) {
  // Ringing the doorbell left by the previous packet hands that packet's buffer back to the
  // adapter, which ends its zero-copy validity.
  if (q->doorbell_pending) ring_doorbell(q);
  const uint8_t *cqe = nullptr;
  if (head_state(q, &cqe) != kReady) return 0;
  const uint32_t bytes = be32_at(cqe + 44);
  q->cq_ci++;
  *data = q->rx_base + (size_t)(q->wq_pi & ((1u << q->log_rx) - 1)) * q->buf_size;
  *len = bytes - 4;
  *hash = be32_at(cqe + 12);
  *ts = be64_at(cqe + 48);
  q->packets++;
  q->bytes += bytes;
  q->wq_pi++;
  q->doorbell_pending = 1;
  return 1;
}

int orbix_mod_mlx_rx_ready(orbix_mlx_queue *q) {
  if (q->doorbell_pending) ring_doorbell(q);
  const uint8_t *cqe = nullptr;
  return head_state(q, &cqe) == kReady;
}

// Polls up to the watermark (at least 1, at most kMlxChain) completions. tx_done becomes the slot
// of the last send completion seen; other wr_ids are ignored.
void orbix_mod_mlx_tx_reap(orbix_mlx_queue *q) {
  const int want = q->watermark < kMlxChain ? (q->watermark ? q->watermark : 1) : (int)kMlxChain;
  const int n = ibv_poll_cq(q->tx_cq, want, q->wc);
  for (int i = 0; i < n; i++)
    if (q->wc[i].wr_id >= kMlxTxIdBase) q->tx_done = (uint32_t)(q->wc[i].wr_id - kMlxTxIdBase);
}

// Posts the whole chain in one call. The chain is cleared even on failure, so its frames are not
// retried, only counted in post_failures.
int orbix_mod_mlx_tx_post(orbix_mlx_queue *q) {
  if (!q->chain_head) return 0;
  struct ibv_send_wr *bad = nullptr;
  int rc = ibv_post_send(q->tx_qp, q->chain_head, &bad);
  q->chain_head = q->chain_tail = nullptr;
  if (rc != 0) {
    fputs("Failure posting send request\n", stderr);
    q->post_failures++;
    return -1;
  }
  return 0;
}

int orbix_mod_mlx_tx_queue(orbix_mlx_queue *q, const void *data, uint32_t len) {
  // A slot holds the MTU and its 36 bytes of room; the caller's limit may
  // be wider.
  if (len > q->buf_size) {
    errno = EMSGSIZE;
    return ORBIX_ERR_ARG;
  }
  // Full: one reap is tried, then EAGAIN.
  if (q->tx_next == q->tx_done) {
    orbix_mod_mlx_tx_reap(q);
    if (q->tx_next == q->tx_done) {
      errno = EAGAIN;
      return -1;
    }
  }
  const uint32_t slot = q->tx_next;
  memcpy(q->tx_base + (size_t)slot * q->buf_size, data, len);
  q->sr_sg[slot].length = len;
  struct ibv_send_wr *wr = &q->sr[slot];
  wr->next = nullptr;
  if (q->chain_tail)
    q->chain_tail->next = wr;
  else
    q->chain_head = wr;
  q->chain_tail = wr;
  q->tx_next = slot + 1;
  // A chain is posted when the ring wraps, so no chain runs from the last slot back to slot 0, and
  // also at every kMlxChain slots.
  if (q->tx_next == q->tx_size) {
    q->tx_next = 0;
    orbix_mod_mlx_tx_post(q);
  } else if (q->tx_next % kMlxChain == 0) {
    orbix_mod_mlx_tx_post(q);
  }
  return 0;
}

// Reads the mode variables, binds both libraries, fills the slots (direction through the kernel
// ring socket, as in fbcard) and opens that socket. It then takes queue "<ibdev>@<n>" (0 without
// "@") on the record shared by the ibdev name. A queue out of range or already taken fails with
// EBUSY.
int orbix_mod_mlx_open(orbix_ring *r) {
  if (const char *env = getenv("ORBIX_MLX_SNIFFER_MODE")) {
    g_mlx_sniffer = atoi(env);
    if (g_mlx_sniffer) fputs("Mellanox adapter configured in SNIFFER mode\n", stderr);
  }
  if (getenv("ORBIX_HW_FILTERING_DEBUG")) g_mlx_hw_debug = true;
  if (getenv("ORBIX_DEBUG")) g_mlx_debug = true;
  if (bind_libraries() != 0) {
    errno = ELIBACC;
    return ORBIX_ERR_NO_LIBRARY;
  }
  orbix_ops &o = r->ops;
  o.close = mlx_close;
  o.stats = mlx_stats;
  o.recv = mlx_recv;
  o.send = mlx_send;
  o.flush_tx_packets = mlx_flush_tx;
  o.set_poll_watermark = mlx_set_poll_watermark;
  o.set_poll_duration = mlx_set_poll_duration;
  o.poll = mlx_poll;
  o.set_direction = orbix_mod_fbcard_set_direction;
  o.enable_ring = mlx_enable;
  o.get_bound_device_ifindex = mlx_get_ifindex;
  o.get_bound_device_address = mlx_get_address;
  o.get_interface_speed = mlx_get_speed;
  o.get_num_rx_channels = mlx_num_rx_channels;
  o.set_hw_default_action = orbix_mod_mlx_set_hw_default_action;
  o.add_hw_rule = orbix_mod_mlx_add_hw_rule_slot;
  o.remove_hw_rule = orbix_mod_mlx_remove_hw_rule;
  o.set_bpf_filter = orbix_mod_mlx_set_bpf;
  vendor::use_kring_app_slots(o);
  r->poll_duration = ORBIX_DEFAULT_POLL_DURATION_MS;
  r->fd = orbix_kr_socket();
  if (r->fd < 0) return -1;
  auto *s = static_cast<MlxRing *>(calloc(1, sizeof(MlxRing)));
  if (!s) {
    mlx_close(r);
    errno = ENOMEM;
    return -1;
  }
  char ibdev[64];
  snprintf(ibdev, sizeof ibdev, "%s", r->device_name);
  uint32_t queue = 0;
  if (char *at = strchr(ibdev, '@')) {
    *at = 0;
    char *end = nullptr;
    unsigned long v = strtoul(at + 1, &end, 10);
    // Empty or non-numeric text after "@", or a number of kMlxMaxQueues or more, becomes
    // kMlxMaxQueues, which the range check below refuses. Example: "dev@2" gives queue 2.
    queue = (!at[1] || *end || v >= kMlxMaxQueues) ? kMlxMaxQueues : (uint32_t)v;
  }
  pthread_mutex_lock(&g_list_mu);
  orbix_mlx_device *d = g_devices;
  while (d && strcmp(d->ibdev, ibdev) != 0) d = d->next;
  if (!d) {
    d = new_device(ibdev, r->open_flags);
    if (!d) {
      int err = errno;
      pthread_mutex_unlock(&g_list_mu);
      free(s);
      mlx_close(r);
      errno = err ? err : ENODEV;
      return -1;
    }
    d->next = g_devices;
    g_devices = d;
  }
  if (queue >= d->queues || (d->in_use & (1ull << queue))) {
    const bool unused = d->open_rings == 0;
    if (unused) {
      // A record nobody holds goes with the failed open.
      g_devices = d->next;
      mlx.ibv_close_device(d->ctx);
      mlx.ibv_free_device_list(d->list);
      free(d->rule_flow);
      pthread_mutex_destroy(&d->mu);
      free(d);
    }
    pthread_mutex_unlock(&g_list_mu);
    free(s);
    mlx_close(r);
    errno = EBUSY;
    return -1;
  }
  d->in_use |= 1ull << queue;
  d->open_rings++;
  s->dev = d;
  s->queue = queue;
  r->module_private = s;
  pthread_mutex_unlock(&g_list_mu);
  return 0;
}

// One entry per verbs device, named "mlx:<name>". The network interface name, when found, becomes
// the system name and the source of the MAC. An entry whose copies fail is freed and skipped.
orbix_if *orbix_mod_mlx_findalldevs(void) {
  if (getenv("ORBIX_DEBUG")) g_mlx_debug = true;
  if (bind_libraries() != 0) return nullptr;
  int n = 0;
  struct ibv_device **list = mlx.ibv_get_device_list(&n);
  if (!list || n <= 0) {
    if (g_mlx_debug) fputs("[MLX] No device found: is the mellanox driver loaded in the kernel?\n", stderr);
    if (list) mlx.ibv_free_device_list(list);
    return nullptr;
  }
  if (g_mlx_debug) fprintf(stderr, "[MLX] %d devices detected\n", n);
  orbix_if *head = nullptr, **tail = &head;
  for (int i = 0; i < n && list[i]; i++) {
    const char *name = mlx.ibv_get_device_name(list[i]);
    char dev_name[96];
    snprintf(dev_name, sizeof dev_name, "mlx:%s", name ? name : "");
    auto *rec = static_cast<orbix_if *>(calloc(1, sizeof(orbix_if)));
    if (!rec) continue;
    char ifname[16] = {};
    const bool have_if = orbix_mod_mlx_find_netdev(list[i]->ibdev_path, ifname) == 0;
    rec->name = strdup(dev_name);
    rec->system_name = dup_or_empty(have_if ? ifname : "");
    rec->module = strdup("mlx");
    rec->version = strdup("9.5.0.260827");
    rec->serial = strdup("");
    rec->if_index = -1;
    rec->up = -1;
    if (have_if) interface_mac(ifname, rec->mac);
    if (!rec->name || !rec->system_name || !rec->module || !rec->version || !rec->serial) {
      orbix_freealldevs(rec);
      continue;
    }
    *tail = rec;
    tail = &rec->next;
  }
  mlx.ibv_free_device_list(list);
  return head;
}

}  // extern "C"
