/* The narrow layer through which the kernel ring module reaches the kernel.
 *
 * Every call takes the descriptor that orbix_kr_socket returned. When the
 * kernel ring module answers socket(27, ...), calls pass straight through to
 * the kernel; when it does not, the descriptor belongs to the userspace
 * kernel ring (kring_user.cpp), which serves the same socket options, control
 * page and slot layout over AF_PACKET, so the ring reader is the same code
 * for both. */
#ifndef ORBIX_KRING_SYS_H
#define ORBIX_KRING_SYS_H

#include <net/if.h>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

#define ORBIX_KR_FAMILY 27
#define ORBIX_KR_RING_VERSION 21
#define ORBIX_KR_CONTROL_PAGE 4096u
#define ORBIX_KR_SLOTS_OFFSET 8192u

/* Control page offsets. */
#define ORBIX_KR_OFF_VERSION 0
#define ORBIX_KR_OFF_MAX_SLOT_LEN 8
#define ORBIX_KR_OFF_TOTAL_LEN 16
#define ORBIX_KR_OFF_DROPPED 48
#define ORBIX_KR_OFF_INSERTED 56
#define ORBIX_KR_OFF_READ 4096
#define ORBIX_KR_OFF_READ_OFFSET 4104

/* Set options (level 0). */
enum {
  KR_OPT_ATTACH_BPF = 26,
  KR_OPT_DETACH_BPF = 27,
  KR_OPT_CLUSTER_JOIN = 99,
  KR_OPT_CLUSTER_LEAVE = 100,
  KR_OPT_RULE_ADD = 102,
  KR_OPT_RULE_REMOVE = 103,
  KR_OPT_FILTER_POLICY = 104,
  KR_OPT_SAMPLING = 105,
  KR_OPT_ENABLE = 106,
  KR_OPT_CAPLEN = 107,
  KR_OPT_CHANNEL_MASK = 108,
  KR_OPT_PURGE_HASH_RULES = 109,
  KR_OPT_APP_NAME = 110,
  KR_OPT_DIRECTION = 111,
  KR_OPT_MASTER_ID = 112,
  KR_OPT_HW_RULE_ADD = 113,
  KR_OPT_HW_RULE_REMOVE = 114,
  KR_OPT_115 = 115,
  KR_OPT_DISABLE = 116,
  KR_OPT_POLL_WATERMARK = 117,
  KR_OPT_VIRTUAL_DEVICE = 118,
  KR_OPT_RSS_REHASH = 119,
  KR_OPT_120 = 120,
  KR_OPT_POLL_WATERMARK_TIMEOUT = 121,
  KR_OPT_SHUTDOWN = 124,
  KR_OPT_PURGE_RULES = 125,
  KR_OPT_SOCKET_MODE = 126,
  KR_OPT_SHORT_HEADER = 127,
  KR_OPT_RX_BOUNCE = 131,
  KR_OPT_APP_STATS = 133,
  KR_OPT_STACK_MODE = 134,
  KR_OPT_BOUND_DEV_NAME = 139,
  KR_OPT_PROMISC = 140,
  KR_OPT_VLAN = 141,
};

/* Get options. */
enum {
  KR_GET_VERSION = 170,
  KR_GET_RULE_STATS = 171,
  KR_GET_HASH_RULE_STATS = 172,
  KR_GET_RX_CHANNELS = 174,
  KR_GET_RING_ID = 175,
  KR_GET_176 = 176,
  KR_GET_MAC = 177,
  KR_GET_QUEUED = 178,
  KR_GET_SLOT_HEADER_LEN = 179,
  KR_GET_LOOPBACK_TEST = 180,
  KR_GET_DEVICE_TYPE = 182,
  KR_GET_BOUND_IFINDEX = 184,
  KR_GET_IFINDEX = 185,
  KR_GET_STATS_FILE = 186,
  KR_GET_LINK_STATUS = 187,
};

/* bind address: {u16 family 27, u16 protocol 3, i32 interface index, zeros}. */
struct orbix_kr_sockaddr {
  uint16_t family;
  uint16_t protocol;
  int32_t if_index;
  uint8_t zero[12];
};
static_assert(sizeof(orbix_kr_sockaddr) == 20);

int orbix_kr_socket(void);
int orbix_kr_bind(int fd, const orbix_kr_sockaddr *addr);
int orbix_kr_setsockopt(int fd, int opt, const void *val, socklen_t len);
int orbix_kr_getsockopt(int fd, int opt, void *val, socklen_t *len);
/* The same option at the socket level (SOL_SOCKET). */
int orbix_kr_setsockopt_socket_level(int fd, int opt, const void *val, socklen_t len);
void *orbix_kr_mmap(int fd, size_t len);
/* A region of the socket at a byte offset: the zero-copy module's
 * descriptor rings, register window and kernel buffer chunks. */
void *orbix_kr_mmap_at(int fd, size_t len, uint64_t offset);
/* The register hooks of a simulated adapter channel bound to the socket,
 * or null (a real adapter's registers are plain memory). */
const struct orbix_dx_reg_model *orbix_kr_dx_reg_model(int fd);
int orbix_kr_munmap(void *addr, size_t len);
int orbix_kr_poll(int fd, int timeout_ms);
ssize_t orbix_kr_sendto(int fd, const void *buf, size_t len, const void *addr, socklen_t addr_len);
int orbix_kr_ioctl(int fd, unsigned long request, struct ifreq *ifr);
int orbix_kr_close(int fd);
/* "/proc/net/orbix/dev/<if>/info", or its place under the run directory
 * when the userspace kernel ring serves this process. */
std::string orbix_kr_device_info_path(const char *if_name);

/* Frames the interface dropped on receive before any socket could take
 * them (a full backlog queue, a frame over its MTU, a missed frame): the
 * receive "drop" column of /proc/net/dev in this process's namespace, which
 * every capture of the device shares. false when the device is not listed. */
bool orbix_kr_if_rx_dropped(const char *if_name, uint64_t *out);

/* What a reader of a device reports of those drops. The kernel also counts
 * there, after the sockets got it, a frame whose outer VLAN tag it took off
 * and whose inner protocol nothing takes: the reader notes every tagged
 * frame its sockets deliver and those are left out. A check uses the
 * counter as the previous check read it, by when the frames behind it have
 * reached the reader, so a frame seen is never reported dropped. */
struct OrbixIfDrops {
  bool known = false;
  uint64_t base = 0, last = 0, tagged_base = 0, counted = 0;
  /* Starts over from the counter now (the ring was not counting). */
  void restart(uint64_t counter, uint64_t tagged) {
    known = true;
    base = last = counter;
    tagged_base = tagged;
    counted = 0;
  }
  /* Drops to add to the reader's count. */
  uint64_t check(uint64_t counter, uint64_t tagged) {
    if (!known || counter < last) {  // first read, or a counter that went back
      restart(counter, tagged);
      return 0;
    }
    uint64_t dropped = last - base, seen = tagged - tagged_base;
    last = counter;
    uint64_t owed = dropped > seen ? dropped - seen : 0;
    if (owed <= counted) return 0;
    uint64_t add = owed - counted;
    counted = owed;
    return add;
  }
};

/* The userspace kernel ring (kring_user.cpp). */
int orbix_ukr_socket(void);
bool orbix_ukr_owns(int fd);
int orbix_ukr_bind(int fd, const orbix_kr_sockaddr *addr);
int orbix_ukr_setsockopt(int fd, int opt, const void *val, socklen_t len);
int orbix_ukr_getsockopt(int fd, int opt, void *val, socklen_t *len);
/* Ring memory: every mmap of a ring returns the one mapping its copy threads
 * write; orbix_ukr_munmap drops one mapping of it (false when addr is not
 * ring memory) and the memory goes when the ring is closed and unmapped. */
void *orbix_ukr_mmap(int fd, size_t len);
bool orbix_ukr_munmap(void *addr);
int orbix_ukr_poll(int fd, int timeout_ms);
ssize_t orbix_ukr_sendto(int fd, const void *buf, size_t len, const void *addr, socklen_t addr_len);
int orbix_ukr_close(int fd);
/* Run directory of the userspace kernel ring: $ORBIX_RUN_DIR or /run/orbix. */
std::string orbix_ukr_run_dir(void);
/* A directory below the run directory, made when missing, opened without
 * following symbolic links; -1 on failure. */
int orbix_ukr_open_run_subdir(const char *name, mode_t mode);
/* The zero-copy options of the userspace kernel ring (kring_user_dx.cpp):
 * the cluster referee and the lock table of queues and pools. */
int orbix_ukr_dx_setsockopt(int fd, int opt, const void *val, socklen_t len);
int orbix_ukr_dx_getsockopt(int fd, int opt, void *val, socklen_t *len);
void orbix_ukr_dx_close(int fd);
void *orbix_ukr_dx_mmap(int fd, size_t len, uint64_t offset);
const struct orbix_dx_reg_model *orbix_ukr_dx_reg_model(int fd);
/* Options that a socket bound to a simulated adapter channel answers from
 * the adapter rather than from the userspace ring. */
bool orbix_ukr_dx_claims(int fd, int opt);
/* Whether the interface is a simulated zero-copy adapter (ORBIX_DX_SIM). */
bool orbix_ukr_dx_sim_device(const char *if_name);
/* Writes the device info files of the simulated adapters, once. */
void orbix_ukr_dx_announce(void);
/* Bytes of slot area of new userspace rings (tests shrink it to force wraps). */
extern size_t orbix_ukr_slot_area_bytes;
/* Block size and block count of the AF_PACKET ring of each new socket (tests
 * shrink them to make a socket drop). */
extern uint32_t orbix_ukr_socket_block_bytes, orbix_ukr_socket_blocks;
/* AF_PACKET sockets per device of new rings outside a cluster, more than one
 * in a rollover fanout group (tests raise it to make a device spread). */
extern uint32_t orbix_ukr_device_sockets;

#endif
