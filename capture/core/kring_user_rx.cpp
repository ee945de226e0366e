// Receive side of the userspace kernel ring: the AF_PACKET sockets of the
// bound devices and the copy threads that move their frames into the slots.
//
// Every socket has a TPACKET_V3 ring and a copy thread of its own. A thread
// walks the blocks its socket hands over and filters each frame as the
// module does (direction, VLAN, BPF, sampling; direction and BPF run on the
// socket already, so that the socket's drop counter only counts frames the
// ring would have kept). It then reserves slots for a batch of kept frames
// under the slot lock, copies the frames in without the lock, and publishes
// them: the insert counter only moves over complete slots, in the order they
// were reserved, so several threads can fill one ring and the reader never
// sees a slot being written.
//
// A device is read by one socket unless orbix_ukr_device_sockets asks for
// more. More sockets share a rollover fanout group of their own: the kernel
// gives every frame to one socket while its ring has room and moves on only
// when a copy thread falls behind. That spreads a device over more threads,
// but the group costs every frame about as much again on the core that
// delivers it (a counter shared by all those cores, a look at the room left
// in the ring), which on a veth pair is the senders' own core; one copy
// thread keeps up with what one socket takes. The sockets are all made when
// the device is bound: a socket that joined a group later could miss or
// repeat frames while it joins. A ring in a cluster has one socket per
// device: the cluster already spreads the traffic the way the user asked.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "kring_sys.h"
#include "kring_user_internal.h"

namespace ukr {
namespace {

constexpr uint32_t kBlockTimeoutMs = 8;  // a block is handed over when full or this old
constexpr uint32_t kFrameHeadLen = TPACKET_ALIGN(sizeof(struct tpacket3_hdr)) + sizeof(struct sockaddr_ll);
constexpr uint64_t kNoRoom = ~0ull;
constexpr int kCopyNice = -10;

size_t sockets_per_device() { return std::max<uint32_t>(orbix_ukr_device_sockets, 1); }

uint64_t align8(uint64_t v) { return (v + 7) & ~7ull; }

uint64_t load_u64(const UserRing &r, size_t off) {
  return __atomic_load_n(reinterpret_cast<const uint64_t *>(r.mem + off), __ATOMIC_ACQUIRE);
}

void store_u64(UserRing &r, size_t off, uint64_t v) {
  __atomic_store_n(reinterpret_cast<uint64_t *>(r.mem + off), v, __ATOMIC_RELEASE);
}

int cluster_arg(const UserRing &r) { return r.cluster_id | ((PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG) << 16); }

void close_socket(RxSocket &s) {
  if (s.map) munmap(s.map, (size_t)s.block_size * s.block_count);
  if (s.fd >= 0) close(s.fd);
  if (s.wake >= 0) close(s.wake);
  s.map = nullptr;
  s.fd = s.wake = -1;
}

int promisc_membership(int fd, int if_index, bool on) {
  struct packet_mreq mr = {};
  mr.mr_ifindex = if_index;
  mr.mr_type = PACKET_MR_PROMISC;
  return setsockopt(fd, SOL_PACKET, on ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &mr, sizeof mr);
}

// The part of the ring's filtering the kernel can do on the socket: the
// direction, and the ring's BPF program on frames that carry no VLAN tag
// outside their bytes (the kernel shows the program the frame as it was on
// the wire only then). Tagged frames pass and are filtered in the thread.
std::vector<struct sock_filter> socket_filter(const UserRing &r) {
  std::vector<struct sock_filter> f;
  f.reserve(r.bpf.size() + 6);
  if (r.direction != ORBIX_DIRECTION_RX_AND_TX) {
    uint8_t rx = r.direction == ORBIX_DIRECTION_RX_ONLY;
    f.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, (uint8_t)!rx, rx));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  }
  if (!r.bpf_in_kernel) {
    if (!f.empty()) f.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffffffffu));
    return f;
  }
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffffffffu));
  for (const struct bpf_insn &i : r.bpf) f.push_back({i.code, i.jt, i.jf, i.k});
  return f;
}

int attach_filter(const UserRing &r, RxSocket &s) {
  std::vector<struct sock_filter> f = socket_filter(r);
  if (f.empty()) {
    int zero = 0;
    return setsockopt(s.fd, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof zero) == 0 || errno == ENOENT ? 0 : -1;
  }
  struct sock_fprog prog = {(unsigned short)f.size(), f.data()};
  return setsockopt(s.fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

const struct sock_filter kRejectAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};

// Opens an AF_PACKET socket with its TPACKET_V3 ring on the device, in the
// ring's cluster, else in the fanout group `group` (the PACKET_FANOUT
// argument) when there is one.
int open_socket(UserRing &r, UserDev &d, RxSocket &s, const int *group) {
  bool first = d.socks.empty();
  s.dev = &d;
  s.next_block = 0;
  s.stop.store(false);
  s.block_size = orbix_ukr_socket_block_bytes;
  // The others take over while the first is behind: they need threads more
  // than memory.
  s.block_count = first ? orbix_ukr_socket_blocks : std::max<uint32_t>(2, orbix_ukr_socket_blocks / 4);
  s.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  s.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int v = TPACKET_V3;
  struct tpacket_req3 req = {};
  req.tp_block_size = s.block_size;
  req.tp_block_nr = s.block_count;
  req.tp_frame_size = 2048;
  req.tp_frame_nr = s.block_size / 2048 * s.block_count;
  req.tp_retire_blk_tov = kBlockTimeoutMs;
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = d.if_index;
  struct sock_fprog reject = {1, const_cast<struct sock_filter *>(kRejectAll)};
  int saved;
  if (s.fd < 0 || s.wake < 0) goto fail;
  if (setsockopt(s.fd, SOL_PACKET, PACKET_VERSION, &v, sizeof v) != 0) goto fail;
  if (setsockopt(s.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) goto fail;
  s.map = (uint8_t *)mmap(nullptr, (size_t)s.block_size * s.block_count, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
  if (s.map == MAP_FAILED) {
    s.map = nullptr;
    goto fail;
  }
  // A socket joins a group only once bound; until then one that is to join
  // takes nothing, or it would repeat what the group takes.
  if (!first && setsockopt(s.fd, SOL_SOCKET, SO_ATTACH_FILTER, &reject, sizeof reject) != 0) goto fail;
  if (first && attach_filter(r, s) != 0) goto fail;
  if (bind(s.fd, (struct sockaddr *)&sll, sizeof sll) != 0) goto fail;
  // One membership keeps the device promiscuous, however many sockets read it.
  if (first && r.promisc && promisc_membership(s.fd, d.if_index, true) != 0) goto fail;
  if (r.cluster_joined) {
    int arg = cluster_arg(r);
    if (setsockopt(s.fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) goto fail;
  } else if (group && setsockopt(s.fd, SOL_PACKET, PACKET_FANOUT, group, sizeof *group) != 0) {
    goto fail;
  }
  // Filtered before the ring, so that the socket's drop counter only counts
  // frames the ring would have kept.
  if (!first && attach_filter(r, s) != 0) goto fail;
  if (s.scratch.size() < s.block_size + 4) s.scratch.assign(s.block_size + 4, 0);
  // Drops from here on count; the device's earlier ones are not this ring's.
  s.counts_interface = first && !r.cluster_joined;
  uint64_t drops;
  if (s.counts_interface && orbix_kr_if_rx_dropped(d.name, &drops)) s.if_drops.restart(drops, d.tagged.load());
  return 0;
fail:
  saved = errno;
  close_socket(s);
  errno = saved;
  return -1;
}

// Space for a slot of len bytes at the write offset, given what the reader
// has not consumed. The slot the reader returned last stays untouched too: a
// zero-copy receive hands it out until the next receive.
bool slot_fits(const UserRing &r, uint64_t len) {
  // The reader stores its counter before its offset: reading the offset
  // first never pairs a new offset with an old counter.
  uint64_t rd = load_u64(r, ORBIX_KR_OFF_READ_OFFSET);
  uint64_t read_count = load_u64(r, ORBIX_KR_OFF_READ);
  uint64_t area = r.total_len - ORBIX_KR_SLOTS_OFFSET;
  uint64_t w = r.write_off;
  if (rd > area) return false;
  if (r.reserved == read_count) return true;  // empty: the reader sits at w
  if (w > rd) {
    // The reader wrapped to 0 after the slot it returned last, which lies at
    // the end of the area.
    if (rd == 0 && read_count > 0) return w + len + 2 * (uint64_t)r.max_slot <= area;
    return true;
  }
  if (w == rd) return false;  // full
  return w + len + r.max_slot <= rd;
}

// Moves the insert counter over every reservation that is complete and has
// no incomplete one before it. Called with the slot lock held.
void publish_done(UserRing &r) {
  for (bool moved = true; moved;) {
    moved = false;
    for (RxSocket *s : r.all_socks)
      if (s->pub_pending && s->pub_done && s->pub_start == r.published) {
        r.published = s->pub_end;
        s->pub_pending = false;
        moved = true;
      }
  }
  store_u64(r, ORBIX_KR_OFF_INSERTED, r.published);
}

void write_slot(UserRing &r, const Kept &k, int if_index) {
  uint8_t *slot = r.mem + ORBIX_KR_SLOTS_OFFSET + k.off;
  // Built in place: the header is most of what a small frame's slot holds.
  memset(slot, 0, r.hdr_len);
  auto *h = reinterpret_cast<orbix_pkthdr *>(slot);
  h->ts.tv_sec = k.sec;
  h->ts.tv_usec = k.nsec / 1000;
  h->caplen = k.caplen;
  h->len = k.len;
  h->extended_hdr.timestamp_ns = (uint64_t)k.sec * 1000000000ull + k.nsec;
  if (r.hdr_len == kLongHeaderLen) {
    h->extended_hdr.rx_direction = k.outgoing ? 0 : 1;
    h->extended_hdr.if_index = if_index;
  }
  uint8_t *dst = slot + r.hdr_len;
  if (!k.vlan) {
    memcpy(dst, k.data, k.caplen);
    return;
  }
  // The tag goes back after the two addresses, straight into the slot.
  uint8_t tag[4] = {(uint8_t)(k.vlan >> 24), (uint8_t)(k.vlan >> 16), (uint8_t)(k.vlan >> 8), (uint8_t)k.vlan};
  uint32_t n = k.caplen;
  memcpy(dst, k.data, std::min<uint32_t>(n, 12));
  if (n > 12) memcpy(dst + 12, tag, std::min<uint32_t>(n - 12, 4));
  if (n > 16) memcpy(dst + 16, k.data + 12, n - 16);
}

// Reserves slots for the first n kept frames of the batch, copies them in and
// publishes them. A frame without room is counted as dropped.
bool commit(UserRing &r, RxSocket &s, uint32_t n) {
  bool any = false;
  {
    std::unique_lock<std::mutex> g(r.slot_mu);
    // One reservation per thread waits at a time; the threads ahead of it
    // are copying and never wait for anything.
    r.slot_cv.wait(g, [&] { return !s.pub_pending; });
    uint64_t first = r.reserved;
    uint64_t area = r.total_len - ORBIX_KR_SLOTS_OFFSET;
    for (uint32_t i = 0; i < n; i++) {
      Kept &k = s.batch[i];
      uint64_t step = align8((uint64_t)k.caplen + r.hdr_len + 2);
      if (!slot_fits(r, step)) {
        k.off = kNoRoom;
        r.dropped++;
        continue;
      }
      k.off = r.write_off;
      uint64_t next = r.write_off + step;
      if (area < next + r.max_slot) next = 0;
      r.write_off = next;
      r.reserved++;
    }
    any = r.reserved != first;
    if (any) {
      s.pub_start = first;
      s.pub_end = r.reserved;
      s.pub_pending = true;
      s.pub_done = false;
    } else {
      store_u64(r, ORBIX_KR_OFF_DROPPED, r.dropped);
    }
  }
  if (!any) return false;
  for (uint32_t i = 0; i < n; i++)
    if (s.batch[i].off != kNoRoom) write_slot(r, s.batch[i], s.dev->if_index);
  std::lock_guard<std::mutex> g(r.slot_mu);
  s.pub_done = true;
  publish_done(r);
  store_u64(r, ORBIX_KR_OFF_DROPPED, r.dropped);
  r.slot_cv.notify_all();
  return true;
}

uint16_t outer_vlan(const uint8_t *frame, uint32_t caplen) {
  if (caplen < 16) return 0;
  uint16_t type = (uint16_t)(frame[12] << 8 | frame[13]);
  if (type != 0x8100 && type != 0x88a8) return 0xffff;  // untagged
  return (uint16_t)((frame[14] << 8 | frame[15]) & 0xfff);
}

// One AF_PACKET frame: VLAN tag put back where the kernel took it out, then
// direction, VLAN, BPF and sampling, in that order. True when it is kept.
bool classify(UserRing &r, RxSocket &s, struct tpacket3_hdr *ph, Kept &k) {
  const uint8_t *data = (const uint8_t *)ph + ph->tp_mac;
  uint32_t caplen = ph->tp_snaplen, len = ph->tp_len;
  auto *sll = (struct sockaddr_ll *)((uint8_t *)ph + TPACKET_ALIGN(sizeof(struct tpacket3_hdr)));
  bool outgoing = sll->sll_pkttype == PACKET_OUTGOING;
  if (r.direction == ORBIX_DIRECTION_RX_ONLY && outgoing) return false;
  if (r.direction == ORBIX_DIRECTION_TX_ONLY && !outgoing) return false;
  uint32_t vlan = 0;
  if ((ph->tp_status & TP_STATUS_VLAN_VALID) && caplen >= 12) {
    uint16_t tpid = (ph->tp_status & TP_STATUS_VLAN_TPID_VALID) && ph->hv1.tp_vlan_tpid ? ph->hv1.tp_vlan_tpid
                                                                                        : ETH_P_8021Q;
    vlan = (uint32_t)tpid << 16 | ph->hv1.tp_vlan_tci;
    s.dev->tagged.fetch_add(1, std::memory_order_relaxed);
  }
  UserDev &d = *s.dev;
  if (!d.all_vlans()) {
    uint16_t id;
    if (!vlan)
      id = outer_vlan(data, caplen);
    else if (caplen + 4 < 16)
      id = 0;
    else
      id = (vlan >> 16) == 0x8100 || (vlan >> 16) == 0x88a8 ? (uint16_t)(vlan & 0xfff) : 0xffff;
    if (std::find(d.vlans.begin(), d.vlans.end(), id) == d.vlans.end()) return false;
  }
  if (vlan) {
    caplen += 4;
    len += 4;
  }
  // The socket filter already ran the program on untagged frames.
  if (!r.bpf.empty() && (vlan || !r.bpf_in_kernel)) {
    const uint8_t *seen = data;
    if (vlan) {
      // The filter wants the frame as it was on the wire, in one piece.
      uint8_t *t = s.scratch.data();
      memcpy(t, data, 12);
      t[12] = (uint8_t)(vlan >> 24);
      t[13] = (uint8_t)(vlan >> 16);
      t[14] = (uint8_t)(vlan >> 8);
      t[15] = (uint8_t)vlan;
      memcpy(t + 16, data + 12, caplen - 16);
      seen = t;
    }
    if (!bpf_filter(r.bpf.data(), seen, len, caplen)) return false;
  }
  if (r.sampling > 1 && r.sample_count.fetch_add(1, std::memory_order_relaxed) % r.sampling != 0) return false;
  k.data = data;
  k.caplen = std::min(caplen, r.caplen);
  k.len = len;
  k.sec = ph->tp_sec;
  k.nsec = ph->tp_nsec;
  k.vlan = vlan;
  k.outgoing = outgoing;
  return true;
}

struct tpacket_block_desc *block_at(RxSocket &s, uint32_t i) {
  return (struct tpacket_block_desc *)(s.map + (size_t)i * s.block_size);
}

bool user_owns(struct tpacket_block_desc *bd) {
  return __atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER;
}

// Hands every finished block of the socket back to the kernel; frames are
// kept only while the ring is enabled. Tells whether it published anything.
void copy_round(UserRing &r, RxSocket &s, bool *published) {
  uint32_t waiting = 0;
  while (waiting < s.block_count && user_owns(block_at(s, (s.next_block + waiting) % s.block_count))) waiting++;
  for (uint32_t b = 0; b < waiting; b++) {
    auto *bd = block_at(s, s.next_block);
    // A send-only ring captures nothing.
    if (r.enabled.load(std::memory_order_relaxed)) {
      std::shared_lock<std::shared_mutex> cfg(r.cfg);
      if (r.socket_mode != ORBIX_SEND_ONLY) {
        uint32_t count = bd->hdr.bh1.num_pkts;
        uint32_t off = bd->hdr.bh1.offset_to_first_pkt;
        uint32_t n = 0;
        for (uint32_t i = 0; i < count; i++) {
          // The frame header and the link-level address after it must lie
          // in the block before any of their fields is read.
          if (off < sizeof(*bd) || off > s.block_size || s.block_size - off < kFrameHeadLen) break;
          auto *ph = (struct tpacket3_hdr *)((uint8_t *)bd + off);
          if ((uint64_t)off + ph->tp_mac + ph->tp_snaplen > s.block_size) break;
          if (classify(r, s, ph, s.batch[n]) && ++n == kBatch) {
            *published |= commit(r, s, n);
            n = 0;
          }
          if (!ph->tp_next_offset) break;
          off += ph->tp_next_offset;
        }
        if (n) *published |= commit(r, s, n);
      }
    }
    __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    s.next_block = (s.next_block + 1) % s.block_count;
  }
}

// Frames the socket dropped since the last call, counted while the ring is
// enabled (the socket's counter restarts at every read).
void count_socket_drops(UserRing &r, RxSocket &s) {
  struct tpacket_stats_v3 st = {};
  socklen_t sl = sizeof st;
  if (getsockopt(s.fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) != 0 || !r.enabled.load() || !st.tp_drops) return;
  std::lock_guard<std::mutex> g(r.slot_mu);
  r.dropped += st.tp_drops;
  store_u64(r, ORBIX_KR_OFF_DROPPED, r.dropped);
}

// Frames the interface dropped since the last call, counted while the ring
// is enabled: they never reached a socket, so no socket counts them. The
// counter is the device's, so every ring on it counts them, whatever its
// filter.
void count_interface_drops(UserRing &r, RxSocket &s) {
  uint64_t v;
  if (!orbix_kr_if_rx_dropped(s.dev->name, &v)) return;
  uint64_t tagged = s.dev->tagged.load(std::memory_order_relaxed);
  if (!r.enabled.load()) {
    s.if_drops.restart(v, tagged);
    return;
  }
  uint64_t add = s.if_drops.check(v, tagged);
  if (!add) return;
  std::lock_guard<std::mutex> g(r.slot_mu);
  r.dropped += add;
  store_u64(r, ORBIX_KR_OFF_DROPPED, r.dropped);
}

uint64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void copy_loop(UserRing *r, RxSocket *s) {
  pthread_setname_np(pthread_self(), "orbix-copy");
  // The module copies in the kernel's receive path, ahead of every process.
  // Where this process may, its copy threads come close to that, so that a
  // busy machine does not starve them; elsewhere they keep the default.
  if (setpriority(PRIO_PROCESS, (id_t)gettid(), kCopyNice) != 0) { /* not permitted */ }
  struct pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
  uint64_t next_interface_check = 0;
  for (;;) {
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    // After a stop, one more pass takes what the socket already holds.
    bool stopping = s->stop.load(std::memory_order_acquire);
    bool published = false;
    copy_round(*r, *s, &published);
    count_socket_drops(*r, *s);
    if (s->counts_interface) {
      uint64_t now = monotonic_ms();
      if (stopping || now >= next_interface_check) {
        count_interface_drops(*r, *s);
        next_interface_check = now + 50;
      }
    }
    if (published) {
      uint64_t one = 1;
      if (write(r->efd, &one, sizeof one) < 0) { /* counter saturated: reader is awake anyway */ }
    }
    if (stopping) break;
  }
  // What this thread copied last may wait for another thread's copies; it
  // must be published before the socket leaves the ring.
  std::unique_lock<std::mutex> g(r->slot_mu);
  r->slot_cv.wait(g, [&] { return !s->pub_pending; });
}

void start_thread(UserRing &r, RxSocket &s) {
  {
    std::lock_guard<std::mutex> g(r.slot_mu);
    s.pub_pending = false;
    r.all_socks.push_back(&s);
  }
  s.thread = std::thread(copy_loop, &r, &s);
}

void stop_socket(UserRing &r, RxSocket &s) {
  if (s.thread.joinable()) {
    s.stop.store(true, std::memory_order_release);
    uint64_t one = 1;
    if (write(s.wake, &one, sizeof one) < 0) { /* already pending */ }
    s.thread.join();
    std::lock_guard<std::mutex> g(r.slot_mu);
    r.all_socks.erase(std::find(r.all_socks.begin(), r.all_socks.end(), &s));
  }
  close_socket(s);
}

}  // namespace

int open_device(UserRing &r, UserDev &d) {
  size_t want = r.cluster_joined ? 1 : sockets_per_device();
  // A group id of the kernel's choosing cannot be another program's group.
  int group = (PACKET_FANOUT_ROLLOVER | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
  while (d.socks.size() < want) {
    auto s = std::make_unique<RxSocket>();
    if (open_socket(r, d, *s, want > 1 ? &group : nullptr) != 0) {
      if (!d.socks.empty()) break;  // a device read by fewer sockets still captures
      if (want == 1) return -1;
      want = 1;  // a kernel without groups of its own
      continue;
    }
    if (d.socks.empty() && want > 1) {
      int val = 0;
      socklen_t len = sizeof val;
      if (getsockopt(s->fd, SOL_PACKET, PACKET_FANOUT, &val, &len) != 0) want = 1;
      group = (val & 0xffff) | (PACKET_FANOUT_ROLLOVER << 16);
    }
    if (r.mem) start_thread(r, *s);
    d.socks.push_back(std::move(s));
  }
  return 0;
}

void start_copying(UserRing &r) {
  for (auto &d : r.devs)
    for (auto &s : d->socks)
      if (!s->thread.joinable() && s->fd >= 0) start_thread(r, *s);
}

void close_device(UserRing &r, UserDev &d) {
  for (auto &s : d.socks) stop_socket(r, *s);
  d.socks.clear();
}

int join_cluster(UserRing &r) {
  for (auto &d : r.devs) {
    if (d->socks.size() == 1) {
      int arg = cluster_arg(r);
      if (setsockopt(d->socks[0]->fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) return -1;
      d->socks[0]->counts_interface = false;
      continue;
    }
    // A socket cannot change its fanout group: the device starts over.
    close_device(r, *d);
    if (open_device(r, *d) != 0) return -1;
  }
  return 0;
}

int leave_cluster(UserRing &r) {
  // A packet socket cannot leave its fanout group: reopen the devices.
  for (auto &d : r.devs) {
    close_device(r, *d);
    if (open_device(r, *d) != 0) return -1;
  }
  return 0;
}

int refilter(UserRing &r) {
  // A program the kernel refuses (or one too long for the prefix) runs in
  // the copy threads alone.
  r.bpf_in_kernel = !r.bpf.empty() && r.bpf.size() + 6 <= BPF_MAXINSNS;
  for (int attempt = 0; attempt < 2; attempt++) {
    bool ok = true;
    for (auto &d : r.devs)
      for (auto &s : d->socks) ok = ok && attach_filter(r, *s) == 0;
    if (ok) return 0;
    if (!r.bpf_in_kernel) break;
    r.bpf_in_kernel = false;
  }
  return -1;
}

int set_promisc(UserRing &r, bool on) {
  for (auto &d : r.devs)
    if (!d->socks.empty() && promisc_membership(d->socks[0]->fd, d->if_index, on) != 0) return -1;
  return 0;
}

int send_socket(UserRing &r, int if_index) {
  for (auto &d : r.devs)
    if (!d->socks.empty() && (if_index == 0 || d->if_index == if_index)) return d->socks[0]->fd;
  return -1;
}

}  // namespace ukr
