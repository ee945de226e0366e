// The "default" capture module: one kernel ring socket, its memory-mapped
// ring of packet slots and the kernel's socket options. All kernel calls go
// through the narrow layer of kring_sys.h.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kring_sys.h"
#include "orbix_internal.h"

namespace {

// The ring counters are shared with the kernel: the acquire load of INSERTED orders the slot reads
// after it, and the release store of READ publishes the consumer's progress.
uint64_t load_u64(const u_char *p) { return __atomic_load_n((const uint64_t *)p, __ATOMIC_ACQUIRE); }
void store_u64(u_char *p, uint64_t v) { __atomic_store_n((uint64_t *)p, v, __ATOMIC_RELEASE); }

// Every option call fails with EBADF once close_socket has set fd to -1.
int setopt(orbix_ring *r, int opt, const void *val, socklen_t len) {
  if (r->fd < 0) {
    errno = EBADF;
    return -1;
  }
  return orbix_kr_setsockopt(r->fd, opt, val, len);
}

// For options whose argument is a single zero byte.
int setopt_zero_byte(orbix_ring *r, int opt) {
  uint8_t zero = 0;
  return setopt(r, opt, &zero, 1);
}

template <typename T>
int setopt_val(orbix_ring *r, int opt, T v) {
  return setopt(r, opt, &v, sizeof v);
}

int getopt(orbix_ring *r, int opt, void *val, socklen_t *len) {
  if (r->fd < 0) {
    errno = EBADF;
    return -1;
  }
  return orbix_kr_getsockopt(r->fd, opt, val, len);
}

template <typename T>
int getopt_val(orbix_ring *r, int opt, T *out) {
  socklen_t len = sizeof(T);
  return getopt(r, opt, out, &len);
}

// The full mapping length as the control area records it; it is needed both to unmap and to bound
// slot offsets.
uint64_t total_len(orbix_ring *r) { return *(const uint64_t *)(r->ring_info + ORBIX_KR_OFF_TOTAL_LEN); }

// A failed unmap is only reported; callers carry on.
void unmap_warn(void *addr, size_t len) {
  if (orbix_kr_munmap(addr, len) != 0)
    fprintf(stderr, "[ORBIX] Warning: unable to unmap ring buffer memory [address=%p][size=%u]\n", addr,
            (unsigned)len);
}

// Setting fd to -1 makes a second call do nothing.
void close_socket(orbix_ring *r) {
  if (r->fd >= 0) orbix_kr_close(r->fd);
  r->fd = -1;
}

// ---- operation slots ----

void kr_close(orbix_ring *r) {
  // The length is read from the mapping itself, so it must be read before the pointers are
  // cleared.
  if (r->ring_memory) unmap_warn(r->ring_memory, total_len(r));
  r->ring_memory = r->slots_base = r->ring_info = nullptr;
  close_socket(r);
}

// Both counts come straight from the control area; returns -1 before the ring is mapped.
int kr_stats(orbix_ring *r, orbix_stat *st) {
  if (!r->ring_info || !st) return -1;
  st->recv = load_u64(r->ring_info + ORBIX_KR_OFF_READ);
  st->drop = load_u64(r->ring_info + ORBIX_KR_OFF_DROPPED);
  return 0;
}

int kr_set_poll_watermark(orbix_ring *r, uint16_t v) { return setopt_val(r, KR_OPT_POLL_WATERMARK, v); }
int kr_set_poll_watermark_timeout(orbix_ring *r, uint16_t v) {
  return setopt_val(r, KR_OPT_POLL_WATERMARK_TIMEOUT, v);
}
int kr_set_poll_duration(orbix_ring *r, u_int ms) {
  // The value is only stored: orbix_kring_recv hands it to orbix_poll while waiting, and only its
  // low 16 bits are kept.
  r->poll_duration = (uint16_t)ms;
  return 0;
}
int kr_set_channel_mask(orbix_ring *r, uint64_t mask) { return setopt_val(r, KR_OPT_CHANNEL_MASK, mask); }
// Each channel is one bit, and only the low six bits of id count, so id 65 selects channel 1.
int kr_set_channel_id(orbix_ring *r, uint32_t id) { return kr_set_channel_mask(r, 1ull << (id & 63)); }

int kr_set_application_name(orbix_ring *r, const char *name) {
  if (!name) return -1;
  return setopt(r, KR_OPT_APP_NAME, name, (socklen_t)strlen(name));
}
int kr_set_application_stats(orbix_ring *r, const char *stats) {
  if (!stats) return -1;
  return setopt(r, KR_OPT_APP_STATS, stats, (socklen_t)strlen(stats));
}
char *kr_get_stats_file_name(orbix_ring *r, char *buf, u_int len) {
  if (!buf || len == 0) return nullptr;
  socklen_t l = len;
  if (getopt(r, KR_GET_STATS_FILE, buf, &l) != 0) return nullptr;
  // Terminates the buffer at its last byte, whatever the kernel wrote.
  buf[len - 1] = 0;
  return buf;
}
int kr_set_vlan_id(orbix_ring *r, uint16_t vlan) { return setopt_val(r, KR_OPT_VLAN, vlan); }

// Asks the kernel first, passing the name in a 32-byte buffer that comes back with the index in
// its first 4 bytes. If that fails, it falls back to SIOCGIFINDEX on a plain datagram socket.
int kr_get_device_ifindex(orbix_ring *r, const char *name, int *if_index) {
  if (!name || !if_index) return -1;
  char buf[32] = {};
  snprintf(buf, sizeof buf, "%s", name);
  socklen_t len = sizeof buf;
  if (getopt(r, KR_GET_IFINDEX, buf, &len) == 0) {
    memcpy(if_index, buf, sizeof(int32_t));
    return 0;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", name);
  int rc = ioctl(s, SIOCGIFINDEX, &ifr);
  close(s);
  if (rc != 0) return -1;
  *if_index = ifr.ifr_ifindex;
  return 0;
}

// Tries every parsed device, and each device that binds gets the list's channel mask, its own VLAN
// and hardware stamping as hw_timestamps says. rc reflects only the last element tried; because
// the list runs in reverse of the text, that is the first name written.
int kr_bind(orbix_ring *r, const char *device) {
  if (!device || strcmp(device, "none") == 0) return -1;
  orbix_device_list *list = orbix_parse_device_list(device);
  if (!list) {
    fprintf(stderr, "%s: not a valid orbix device name\n", device);
    return -1;
  }
  // The packet-socket address kr_send uses, for any protocol, set once per bind.
  struct sockaddr_ll send_addr = {};
  send_addr.sll_family = AF_PACKET;
  send_addr.sll_protocol = htons(ETH_P_ALL);
  static_assert(sizeof send_addr == sizeof r->send_address);
  memcpy(r->send_address, &send_addr, sizeof send_addr);
  int rc = -1;
  for (orbix_device_elem *e = list->elems; e; e = e->next) {
    rc = -1;
    int if_index;
    if (kr_get_device_ifindex(r, e->name, &if_index) != 0) continue;
    orbix_kr_sockaddr sa = {};
    sa.family = ORBIX_KR_FAMILY;
    sa.protocol = 3;
    sa.if_index = if_index;
    if (orbix_kr_bind(r->fd, &sa) != 0) continue;
    rc = 0;
    kr_set_channel_mask(r, list->channel_mask);
    if (e->vlan_id) kr_set_vlan_id(r, e->vlan_id);
    orbix_enable_hw_timestamp(r, e->name, r->hw_timestamps ? 1 : 0, 0);
  }
  orbix_free_device_list(list);
  return rc;
}

int kr_send(orbix_ring *r, const char *pkt, u_int len, uint8_t) {
  if (r->fd < 0) return -1;
  return (int)orbix_kr_sendto(r->fd, pkt, len, r->send_address, sizeof r->send_address);
}

// Assumes one channel when the kernel does not answer; only the first byte of the reply counts.
uint8_t kr_get_num_rx_channels(orbix_ring *r) {
  uint8_t buf[4] = {};
  socklen_t len = sizeof buf;
  if (getopt(r, KR_GET_RX_CHANNELS, buf, &len) != 0) return 1;
  return buf[0];
}

int kr_set_sampling_rate(orbix_ring *r, uint32_t rate) { return setopt_val(r, KR_OPT_SAMPLING, (int32_t)rate); }
int kr_set_kernel_option_120(orbix_ring *r, int32_t v) { return setopt_val(r, KR_OPT_120, v); }
int kr_get_selectable_fd(orbix_ring *r) { return r->fd; }
int kr_set_direction(orbix_ring *r, int d) { return setopt_val(r, KR_OPT_DIRECTION, (int32_t)d); }
int kr_set_socket_mode(orbix_ring *r, int m) { return setopt_val(r, KR_OPT_SOCKET_MODE, (int32_t)m); }

int kr_set_cluster(orbix_ring *r, uint16_t id, uint16_t max_members, uint32_t hash_type, uint32_t option) {
  // Builds a 12-byte record in host order: id, max members, option, then hash type, so the last
  // two swap places relative to the arguments.
  uint8_t rec[12];
  memcpy(rec, &id, 2);
  memcpy(rec + 2, &max_members, 2);
  memcpy(rec + 4, &option, 4);
  memcpy(rec + 8, &hash_type, 4);
  return setopt(r, KR_OPT_CLUSTER_JOIN, rec, sizeof rec);
}
int kr_remove_from_cluster(orbix_ring *r) { return setopt(r, KR_OPT_CLUSTER_LEAVE, nullptr, 0); }
int kr_set_master_id(orbix_ring *r, uint32_t id) { return setopt_val(r, KR_OPT_MASTER_ID, (int32_t)id); }

int kr_get_ring_id(orbix_ring *r) {
  int32_t id;
  return getopt_val(r, KR_GET_RING_ID, &id) == 0 ? id : -1;
}
int kr_set_master(orbix_ring *r, orbix_ring *master) {
  if (!master) return -1;
  int id = orbix_get_ring_id(master);
  if (id < 0) return -1;  // no ring id, or no such operation on the master's module
  return kr_set_master_id(r, (uint32_t)id);
}
// Returns 0 when the kernel does not answer.
uint32_t kr_get_num_queued_pkts(orbix_ring *r) {
  uint32_t q;
  return getopt_val(r, KR_GET_QUEUED, &q) == 0 ? q : 0;
}

// The rule goes in a 2048-byte buffer that the kernel overwrites with the stats. At most
// *stats_len bytes are copied out, and the count copied is written back.
int kr_get_hash_rule_stats(orbix_ring *r, orbix_hash_rule *rule, void *stats, u_int *stats_len) {
  if (!rule || !stats || !stats_len) return -1;
  char buf[2048];
  memcpy(buf, rule, sizeof *rule);
  socklen_t len = sizeof buf;
  int rc = getopt(r, KR_GET_HASH_RULE_STATS, buf, &len);
  if (rc < 0) return rc;
  u_int n = len < *stats_len ? len : *stats_len;
  if (n > sizeof buf) n = sizeof buf;
  memcpy(stats, buf, n);
  *stats_len = n;
  return 0;
}

int kr_purge_idle_hash_rules(orbix_ring *r, uint16_t s) { return setopt_val(r, KR_OPT_PURGE_HASH_RULES, s); }
int kr_purge_idle_rules(orbix_ring *r, uint16_t s) { return setopt_val(r, KR_OPT_PURGE_RULES, s); }

int kr_get_rule_stats(orbix_ring *r, uint16_t id, void *stats, u_int len) {
  // The first two bytes carry the rule id in, and the kernel writes the stats over the same
  // buffer.
  if (!stats || len < 2) return -1;
  memcpy(stats, &id, 2);
  socklen_t l = len;
  return getopt(r, KR_GET_RULE_STATS, stats, &l);
}

int kr_enable_rss_rehash(orbix_ring *r) { return setopt_zero_byte(r, KR_OPT_RSS_REHASH); }

int kr_is_pkt_available(orbix_ring *r) {
  if (!r->ring_info) return -1;
  // A packet is waiting whenever the inserted and read counters differ.
  return load_u64(r->ring_info + ORBIX_KR_OFF_INSERTED) != load_u64(r->ring_info + ORBIX_KR_OFF_READ) ? 1 : 0;
}

int kr_poll(orbix_ring *r, u_int timeout) {
  // A timeout of 0 only compares the counters, with no system call.
  if (timeout == 0) return kr_is_pkt_available(r);
  if (r->fd < 0) return -1;
  errno = 0;
  r->poll_count++;
  return orbix_kr_poll(r->fd, (int)timeout);
}

int kr_version(orbix_ring *r, uint32_t *v) { return v ? getopt_val(r, KR_GET_VERSION, v) : -1; }
int kr_get_bound_device_address(orbix_ring *r, u_char mac[6]) {
  socklen_t len = 6;
  return getopt(r, KR_GET_MAC, mac, &len);
}
int kr_get_bound_device_ifindex(orbix_ring *r, int *if_index) {
  return if_index ? getopt_val(r, KR_GET_BOUND_IFINDEX, (int32_t *)if_index) : -1;
}
int kr_get_slot_header_len(orbix_ring *r) {
  uint16_t len;
  return getopt_val(r, KR_GET_SLOT_HEADER_LEN, &len) == 0 ? len : -1;
}
int kr_set_virtual_device(orbix_ring *r, orbix_virtual_device *dev) {
  return dev ? setopt(r, KR_OPT_VIRTUAL_DEVICE, dev, sizeof *dev) : -1;
}
int kr_loopback_test(orbix_ring *r, char *buf, u_int buf_len, u_int test_len) {
  if (!buf) return -1;
  // Asks for the smaller of the buffer length and the test length.
  socklen_t len = buf_len < test_len ? buf_len : test_len;
  return getopt(r, KR_GET_LOOPBACK_TEST, buf, &len);
}
int kr_enable_ring(orbix_ring *r) { return setopt_zero_byte(r, KR_OPT_ENABLE); }
int kr_disable_ring(orbix_ring *r) { return setopt_zero_byte(r, KR_OPT_DISABLE); }
void kr_shutdown(orbix_ring *r) { setopt_val(r, KR_OPT_SHUTDOWN, (int32_t)0); }

int remove_kernel_filter(orbix_ring *r) {
  int32_t zero = 0;
  // Tries the ring's own option first, then the socket-level one.
  if (setopt(r, KR_OPT_DETACH_BPF, &zero, sizeof zero) == 0) return 0;
  if (r->fd < 0) return -1;
  return orbix_kr_setsockopt_socket_level(r->fd, KR_OPT_DETACH_BPF, &zero, sizeof zero);
}

// Compiles with optimisation and netmask 0 against a dead Ethernet handle of the ring's caplen. If
// the kernel refuses the program, any filter still attached is removed and -1 is returned.
int kr_set_bpf_filter(orbix_ring *r, const char *filter) {
  if (!filter) return -1;
  OrbixRxGuard guard(r);
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, (int)r->caplen);
  if (!dead) return -1;
  // A kernel that reports 48 or more on get-option 176 sees frames with their
  // VLAN tags taken out; libpcap offers that compilation mode only to its
  // own live Linux handles, so such a kernel gets the plain program.
  struct bpf_program prog = {};
  int rc = -1;
  if (pcap_compile(dead, &prog, filter, 1, 0) == 0) {
    struct sock_fprog fprog = {};
    fprog.len = (unsigned short)prog.bf_len;
    fprog.filter = (struct sock_filter *)prog.bf_insns;
    rc = setopt(r, KR_OPT_ATTACH_BPF, &fprog, sizeof fprog);
    pcap_freecode(&prog);
    if (rc != 0) {
      remove_kernel_filter(r);
      rc = -1;
    }
  }
  pcap_close(dead);
  return rc;
}

int kr_remove_bpf_filter(orbix_ring *r) {
  OrbixRxGuard guard(r);
  return remove_kernel_filter(r);
}

// Marks the slot last returned by recv with tx_if in its extended header. This needs bounce
// configured, long headers, a ring that is not thread-safe and a packet already received.
int kr_send_last_rx_packet(orbix_ring *r, int32_t tx_if) {
  if (!r->rx_packet_bounce) return ORBIX_ERR_NOT_CONFIGURED;
  if (r->thread_safe || !r->long_header) return ORBIX_ERR_NOT_OFFERED;
  if (!r->last_rx_slot) return ORBIX_ERR_NOT_FOUND;
  memcpy(r->last_rx_slot + offsetof(orbix_pkthdr, extended_hdr) + offsetof(orbix_extended_pkthdr, tx_if_index),
         &tx_if, sizeof tx_if);
  return 0;
}

uint32_t kr_get_interface_speed(orbix_ring *r) { return orbix_get_ethtool_link_speed(r->device_name); }

}  // namespace

extern "C" {

// Consumes one slot per call: the read offset locates it, its header goes to hdr, and the payload
// is either pointed to in place (buf_len 0) or copied up to buf_len bytes. Returns 1 for a packet,
// 0 when none is taken and -1 on failure.
int orbix_kring_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  if (r->shutdown_requested || !r->ring_info) return -1;
  // Cleared on entry, so only a break during this call ends the wait.
  r->break_recv = 0;
  // The bytes past the control area that hold the slots.
  const uint64_t area = total_len(r) - ORBIX_KR_SLOTS_OFFSET;
  const uint32_t max_slot = *(const uint32_t *)(r->ring_info + ORBIX_KR_OFF_MAX_SLOT_LEN);
  for (;;) {
    {
      OrbixRxGuard guard(r);
      uint64_t read = *(const uint64_t *)(r->ring_info + ORBIX_KR_OFF_READ);
      if (load_u64(r->ring_info + ORBIX_KR_OFF_INSERTED) != read) {
        uint64_t off = *(const uint64_t *)(r->ring_info + ORBIX_KR_OFF_READ_OFFSET);
        // The ring memory is shared with the kernel: check its offsets and
        // lengths before trusting them.
        if (off + r->slot_header_len > area) {
          errno = EIO;
          return -1;
        }
        u_char *slot = r->slots_base + off;
        r->last_rx_slot = slot;
        // The header is copied before caplen is checked, because caplen comes from the header.
        memcpy(hdr, slot, r->slot_header_len);
        uint32_t caplen = hdr->caplen;
        // A slot may not exceed the kernel's largest slot or run past the slot area.
        if ((uint64_t)caplen + r->slot_header_len > max_slot || off + r->slot_header_len + caplen > area) {
          errno = EIO;
          return -1;
        }
        if (buf_len == 0) {
          *buf = slot + r->slot_header_len;
        } else {
          memcpy(*buf, slot + r->slot_header_len, buf_len < caplen ? buf_len : caplen);
        }
        // The next slot starts after the header, the data and 2 more bytes, rounded up to 8: a
        // header of 40 and caplen 60 give 102, so the next slot is 104 bytes on.
        uint64_t next = off + (((uint64_t)caplen + r->slot_header_len + 2 + 7) & ~7ull);
        // Wraps to 0 when a slot of the largest size would no longer fit after next.
        if (area < next + max_slot) next = 0;
        store_u64(r->ring_info + ORBIX_KR_OFF_READ, read + 1);
        store_u64(r->ring_info + ORBIX_KR_OFF_READ_OFFSET, next);
      } else {
        goto empty;
      }
    }
    // The reported caplen is clipped to the ring's caplen; the copy above used the slot's own
    // length.
    if (hdr->caplen > r->caplen) hdr->caplen = r->caplen;
    return 1;
  empty:
    // Polls for poll_duration ms. EINTR keeps the loop going, and a break_recv set meanwhile
    // returns 0 with errno EINTR.
    if (!wait) return 0;
    if (orbix_poll(r, r->poll_duration) < 0 && errno != EINTR) return -1;
    if (r->break_recv) {
      errno = EINTR;
      return 0;
    }
  }
}

// Peeks at the next slot's time without consuming it: returns ORBIX_ERR_NOT_FOUND when the ring is
// empty and ORBIX_ERR_NOT_CONFIGURED when the slot's seconds are 0.
int orbix_kring_next_pkt_time(orbix_ring *r, struct timespec *ts) {
  if (!r->ring_info || !ts) return -1;
  if (load_u64(r->ring_info + ORBIX_KR_OFF_INSERTED) == load_u64(r->ring_info + ORBIX_KR_OFF_READ))
    return ORBIX_ERR_NOT_FOUND;
  uint64_t off = *(const uint64_t *)(r->ring_info + ORBIX_KR_OFF_READ_OFFSET);
  if (off + sizeof(uint64_t) * 2 > total_len(r) - ORBIX_KR_SLOTS_OFFSET) return -1;
  const orbix_pkthdr *h = (const orbix_pkthdr *)(r->slots_base + off);
  if (h->ts.tv_sec == 0) return ORBIX_ERR_NOT_CONFIGURED;
  ts->tv_sec = (time_t)h->ts.tv_sec;
  // Converts microseconds to nanoseconds, e.g. 250 gives 250000.
  ts->tv_nsec = (long)(h->ts.tv_usec * 1000);
  return 0;
}

// The rule slots come from the orbix_mod_ functions, which mirror rules to hardware as the ring's
// mode and device type say.
void orbix_kring_fill_ops(orbix_ops *o) {
  o->close = kr_close;
  o->stats = kr_stats;
  o->recv = orbix_kring_recv;
  o->set_poll_watermark = kr_set_poll_watermark;
  o->set_poll_watermark_timeout = kr_set_poll_watermark_timeout;
  o->set_poll_duration = kr_set_poll_duration;
  o->set_channel_id = kr_set_channel_id;
  o->set_channel_mask = kr_set_channel_mask;
  o->set_application_name = kr_set_application_name;
  o->set_application_stats = kr_set_application_stats;
  o->get_stats_file_name = kr_get_stats_file_name;
  o->set_vlan_id = kr_set_vlan_id;
  o->bind = kr_bind;
  o->send = kr_send;
  o->get_num_rx_channels = kr_get_num_rx_channels;
  o->set_sampling_rate = kr_set_sampling_rate;
  o->set_kernel_option_120 = kr_set_kernel_option_120;
  o->get_selectable_fd = kr_get_selectable_fd;
  o->set_direction = kr_set_direction;
  o->set_socket_mode = kr_set_socket_mode;
  o->set_cluster = kr_set_cluster;
  o->remove_from_cluster = kr_remove_from_cluster;
  o->set_master_id = kr_set_master_id;
  o->set_master = kr_set_master;
  o->get_ring_id = kr_get_ring_id;
  o->get_num_queued_pkts = kr_get_num_queued_pkts;
  o->get_hash_rule_stats = kr_get_hash_rule_stats;
  o->handle_hash_rule = orbix_mod_handle_hash_rule;
  o->purge_idle_hash_rules = kr_purge_idle_hash_rules;
  o->add_rule = orbix_mod_add_rule;
  o->remove_rule = orbix_mod_remove_rule;
  o->purge_idle_rules = kr_purge_idle_rules;
  o->get_rule_stats = kr_get_rule_stats;
  o->toggle_filtering_policy = orbix_mod_toggle_filtering_policy;
  o->enable_rss_rehash = kr_enable_rss_rehash;
  o->poll = kr_poll;
  o->is_pkt_available = kr_is_pkt_available;
  o->version = kr_version;
  o->get_bound_device_address = kr_get_bound_device_address;
  o->get_bound_device_ifindex = kr_get_bound_device_ifindex;
  o->get_device_ifindex = kr_get_device_ifindex;
  o->get_slot_header_len = kr_get_slot_header_len;
  o->set_virtual_device = kr_set_virtual_device;
  o->add_hw_rule = orbix_mod_add_hw_rule;
  o->remove_hw_rule = orbix_mod_remove_hw_rule;
  o->loopback_test = kr_loopback_test;
  o->enable_ring = kr_enable_ring;
  o->disable_ring = kr_disable_ring;
  o->shutdown = kr_shutdown;
  o->set_bpf_filter = kr_set_bpf_filter;
  o->remove_bpf_filter = kr_remove_bpf_filter;
  o->send_last_rx_packet = kr_send_last_rx_packet;
  o->get_interface_speed = kr_get_interface_speed;
}

void orbix_kring_close(orbix_ring *r) { kr_close(r); }
int orbix_kring_set_application_name(orbix_ring *r, const char *name) { return kr_set_application_name(r, name); }
int orbix_kring_set_application_stats(orbix_ring *r, const char *stats) { return kr_set_application_stats(r, stats); }
char *orbix_kring_get_stats_file_name(orbix_ring *r, char *buf, u_int len) { return kr_get_stats_file_name(r, buf, len); }
int orbix_kring_set_socket_mode(orbix_ring *r, int mode) { return kr_set_socket_mode(r, mode); }

// Order matters: socket, caplen and header mode come before bind; then a one-page map checks the
// version and reads the total length; then the full map is made. Slot header length and device
// type are read only once mapped. Every failure unmaps, closes and returns -1, with errno EINVAL
// for a version or length problem.
int orbix_kring_setup(orbix_ring *r) {
  // Undoes whatever setup has done so far; an err of 0 keeps the errno of the failed call.
  auto fail = [&](int err) {
    if (r->ring_memory) orbix_kr_munmap(r->ring_memory, total_len(r));
    r->ring_memory = r->slots_base = r->ring_info = nullptr;
    close_socket(r);
    if (err) errno = err;
    return -1;
  };
  r->fd = orbix_kr_socket();
  if (r->fd < 0) return -1;
  // A caplen above ORBIX_MAX_CAPLEN is lowered before the kernel sees it.
  if (r->caplen > ORBIX_MAX_CAPLEN) r->caplen = ORBIX_MAX_CAPLEN;
  if (setopt_val(r, KR_OPT_CAPLEN, (uint32_t)r->caplen) != 0) return fail(0);
  // Short headers are requested only when long ones were not asked for.
  if (!r->long_header && setopt_zero_byte(r, KR_OPT_SHORT_HEADER) != 0) return fail(0);
  // The name 'none' opens a ring bound to nothing.
  if (strcmp(r->device_name, "none") != 0 && kr_bind(r, r->device_name) < 0) return fail(0);

  void *page = orbix_kr_mmap(r->fd, ORBIX_KR_CONTROL_PAGE);
  if (page == MAP_FAILED) {
    fprintf(stderr, "[ORBIX] mmap() failed: %s\n", strerror(errno));
    return fail(0);
  }
  // The first 16 bits of the control page hold the ring version.
  uint16_t version = *(const uint16_t *)page;
  if (version != ORBIX_KR_RING_VERSION) {
    fprintf(stderr, "[ORBIX] Wrong RING version: kernel is %i, liborbix was compiled with %i\n", version,
            ORBIX_KR_RING_VERSION);
    unmap_warn(page, ORBIX_KR_CONTROL_PAGE);
    return fail(EINVAL);
  }
  uint64_t len = *(const uint64_t *)((const u_char *)page + ORBIX_KR_OFF_TOTAL_LEN);
  unmap_warn(page, ORBIX_KR_CONTROL_PAGE);
  // The slot area must not be empty.
  if (len <= ORBIX_KR_SLOTS_OFFSET) return fail(EINVAL);
  void *mem = orbix_kr_mmap(r->fd, len);
  if (mem == MAP_FAILED) {
    fprintf(stderr, "[ORBIX] mmap() failed: %s\n", strerror(errno));
    return fail(0);
  }
  // ring_info and ring_memory are the same mapping, and the slots start ORBIX_KR_SLOTS_OFFSET
  // bytes in.
  r->ring_memory = r->ring_info = (u_char *)mem;
  r->slots_base = r->ring_memory + ORBIX_KR_SLOTS_OFFSET;

  if ((r->open_flags & ORBIX_FLAG_KOPT_115_OFF) && setopt_zero_byte(r, KR_OPT_115) != 0) return fail(0);
  // A failed promiscuous switch does not stop the setup.
  if (r->promiscuous) orbix_mod_set_promisc(r, 1);
  int hlen = kr_get_slot_header_len(r);
  // recv copies this many bytes into an orbix_pkthdr, so the length must fit it; 24 is the
  // smallest length accepted.
  if (hlen < 24 || hlen > (int)sizeof(orbix_pkthdr)) {
    fprintf(stderr, "[ORBIX] ring failure (orbix_get_slot_header_len)\n");
    return fail(EINVAL);
  }
  r->slot_header_len = (uint16_t)hlen;
  // Stored in device_type for the hardware rule mirroring.
  orbix_mod_get_device_type(r);
  if (r->rx_packet_bounce && setopt_val(r, KR_OPT_RX_BOUNCE, (int32_t)0) != 0) {
    fprintf(stderr, "[ORBIX] failure enabling rx packet bounce support\n");
    return fail(0);
  }
  return 0;
}

int orbix_kring_open(orbix_ring *r) {
  orbix_kring_fill_ops(&r->ops);
  // The ops and the default poll duration are set before setup, which only fills in the ring.
  r->poll_duration = ORBIX_DEFAULT_POLL_DURATION_MS;
  return orbix_kring_setup(r);
}

int orbix_mod_set_promisc(orbix_ring *r, int on) { return setopt_val(r, KR_OPT_PROMISC, (int32_t)on); }

int orbix_mod_get_device_type(orbix_ring *r) {
  uint32_t t = 0;
  // 0 stands for an unknown type when the kernel does not answer.
  if (getopt_val(r, KR_GET_DEVICE_TYPE, &t) != 0) t = 0;
  r->device_type = t;
  return (int)t;
}

uint32_t orbix_get_mtu(orbix_ring *r) {
  if (!r || r->fd < 0 || !r->device_name) return 0;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", r->device_name);
  if (orbix_kr_ioctl(r->fd, SIOCGIFMTU, &ifr) != 0) return 0;
  // Returns 0 for any failure or a non-positive MTU.
  return ifr.ifr_mtu > 0 ? (uint32_t)ifr.ifr_mtu : 0;
}

int orbix_get_link_status(orbix_ring *r) {
  // Reports 1 when there is no ring, no socket or no answer.
  int32_t status = 1;
  if (r && r->fd >= 0) {
    socklen_t len = sizeof status;
    if (orbix_kr_getsockopt(r->fd, KR_GET_LINK_STATUS, &status, &len) != 0) status = 1;
  }
  return status;
}

int orbix_set_bound_dev_name(orbix_ring *r, const char *name) {
  if (!r || !name) return ORBIX_ERR_ARG;
  if (r->fd < 0) return ORBIX_ERR_NOT_OFFERED;  // no kernel socket to tell
  return setopt(r, KR_OPT_BOUND_DEV_NAME, name, (socklen_t)strlen(name));
}

// getifaddrs lists a name once per address, so one record is made per name and later entries only
// add the MAC from the AF_PACKET address. A device whose info file has a 'Polling Mode:' line
// containing DX gets a 'dx:' name and module orbix-dx. An allocation failure stops the walk and
// returns what was built.
orbix_if *orbix_mod_findalldevs(void) {
  struct ifaddrs *addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return nullptr;
  orbix_if *head = nullptr, *tail = nullptr;
  auto find = [&](const char *sys) {
    for (orbix_if *i = head; i; i = i->next)
      if (strcmp(i->system_name, sys) == 0) return i;
    return (orbix_if *)nullptr;
  };
  for (struct ifaddrs *a = addrs; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    orbix_if *rec = find(a->ifa_name);
    if (!rec) {
      rec = (orbix_if *)calloc(1, sizeof *rec);
      if (!rec) break;
      bool dx = false;
      std::ifstream info(orbix_kr_device_info_path(a->ifa_name));
      for (std::string line; std::getline(info, line);)
        if (line.rfind("Polling Mode:", 0) == 0) {
          dx = line.find("DX") != std::string::npos;
          break;
        }
      std::string name = dx ? std::string("dx:") + a->ifa_name : std::string(a->ifa_name);
      rec->name = strdup(name.c_str());
      rec->system_name = strdup(a->ifa_name);
      rec->module = strdup(dx ? "orbix-dx" : "orbix");
      rec->version = strdup("");
      rec->serial = strdup("");
      rec->up = (a->ifa_flags & IFF_UP) ? 1 : 0;
      char link[512], path[300];
      snprintf(path, sizeof path, "/sys/class/net/%s/device", a->ifa_name);
      ssize_t n = readlink(path, link, sizeof link - 1);
      if (n > 0) {
        link[n] = 0;
        const char *last = strrchr(link, '/');
        // Reads the PCI location as hex from the link's last component: '0000:03:00.1' gives
        // domain 0, bus 3, device 0 and function 1.
        sscanf(last ? last + 1 : link, "%04X:%02X:%02X.%X", &rec->pci.domain, &rec->pci.bus, &rec->pci.device,
               &rec->pci.function);
      }
      // Stays -1 when the index cannot be read.
      rec->if_index = -1;
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s >= 0) {
        struct ifreq ifr = {};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", a->ifa_name);
        if (ioctl(s, SIOCGIFINDEX, &ifr) == 0) rec->if_index = ifr.ifr_ifindex;
        close(s);
      }
      if (!rec->name || !rec->system_name || !rec->module || !rec->version || !rec->serial) {
        // rec is not linked yet, so only it is freed.
        orbix_freealldevs(rec);
        break;
      }
      if (tail)
        tail->next = rec;
      else
        head = rec;
      tail = rec;
    }
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
      auto *ll = (const struct sockaddr_ll *)a->ifa_addr;
      if (ll->sll_halen == 6) memcpy(rec->mac, ll->sll_addr, 6);
    }
  }
  freeifaddrs(addrs);
  return head;
}

}  // extern "C"
