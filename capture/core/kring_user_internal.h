// State of a userspace kernel ring, shared by its option side
// (kring_user.cpp) and its receive side (kring_user_rx.cpp).
#ifndef ORBIX_KRING_USER_INTERNAL_H
#define ORBIX_KRING_USER_INTERNAL_H

#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbix.h"

namespace ukr {

constexpr uint32_t kShortHeaderLen = 32;  // time, lengths and timestamp_ns
constexpr uint32_t kLongHeaderLen = sizeof(orbix_pkthdr);
constexpr uint32_t kBatch = 256;  // frames reserved and published at once

// A frame kept by the filters, waiting for its slot.
struct Kept {
  const uint8_t *data;  // as the socket delivered it, VLAN tag taken out
  uint32_t caplen, len;  // what the slot holds (tag put back)
  uint32_t sec, nsec;
  uint32_t vlan;  // tag to put back after the addresses; 0: none
  bool outgoing;
  uint64_t off;  // slot offset; ~0: no room, dropped
};

struct UserDev;

// One AF_PACKET socket with its TPACKET_V3 ring, and the copy thread that
// empties it into the slots.
struct RxSocket {
  int fd = -1;
  int wake = -1;  // eventfd: stop
  uint8_t *map = nullptr;
  uint32_t block_size = 0, block_count = 0;
  uint32_t next_block = 0;
  UserDev *dev = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::vector<uint8_t> scratch;  // a frame with its VLAN tag back, for the filter
  std::array<Kept, kBatch> batch;
  // Reservation waiting to be published: packets [pub_start, pub_end).
  uint64_t pub_start = 0, pub_end = 0;
  bool pub_pending = false, pub_done = false;
  // The first socket of a device also counts what the interface dropped
  // before any socket saw it, unless the ring is in a cluster (whose rings
  // could not tell whose frames those were). if_drops: copy thread only.
  std::atomic<bool> counts_interface{false};
  OrbixIfDrops if_drops;
};

struct UserDev {
  int if_index = 0;
  char name[IF_NAMESIZE] = {};
  // Each element of a device list binds its device once and, with a VLAN,
  // names it next. The device keeps every frame while some element named
  // no VLAN, else the frames of the VLANs named.
  uint32_t binds = 0;
  std::vector<uint16_t> vlans;
  bool all_vlans() const { return binds > vlans.size(); }
  // Frames with a VLAN tag the sockets delivered (see OrbixIfDrops).
  std::atomic<uint64_t> tagged{0};
  // In a fanout group of their own when more than one.
  std::vector<std::unique_ptr<RxSocket>> socks;
};

struct UserRing {
  int efd = -1;  // the descriptor handed to the library
  std::mutex mu;  // options and the device list
  // Held shared by the copy threads while they filter, exclusive by options
  // that change what they keep.
  std::shared_mutex cfg;
  std::vector<std::unique_ptr<UserDev>> devs;
  size_t last_bound = 0;  // the device the VLAN option applies to

  // Options.
  uint32_t caplen = 1536;
  bool long_header = true;
  bool promisc = false;
  int direction = ORBIX_DIRECTION_RX_AND_TX;
  uint32_t sampling = 1;
  std::atomic<uint64_t> sample_count{0};
  std::vector<struct bpf_insn> bpf;
  bool bpf_in_kernel = false;  // the sockets run bpf on untagged frames
  bool cluster_joined = false;
  uint16_t cluster_id = 0;
  uint8_t filter_policy = 1;
  std::vector<std::array<uint8_t, 70>> hash_rules;
  std::vector<std::array<uint8_t, 230>> wildcard_rules;
  uint16_t poll_watermark = 0, poll_watermark_timeout = 0;
  int32_t opt120 = 0, master_id = 0, socket_mode = 0;
  bool stack_mode = false;
  uint64_t channel_mask = ~0ull;
  std::string app_name, app_stats, bound_name;
  int ring_id = 0;
  int stats_fd = -1;
  std::string stats_path, stats_name;
  dev_t stats_dev = 0;  // the statistics file the ring made
  ino_t stats_ino = 0;

  std::atomic<bool> enabled{false};

  // Ring memory, made at the first mmap.
  uint8_t *mem = nullptr;
  uint64_t total_len = 0;
  uint32_t hdr_len = kLongHeaderLen;
  uint32_t max_slot = 0;

  // Slot reservation and publication, shared by the copy threads.
  std::mutex slot_mu;
  std::condition_variable slot_cv;  // a reservation was published
  uint64_t write_off = 0;
  uint64_t reserved = 0;   // packets given a slot
  uint64_t published = 0;  // packets the reader may take
  uint64_t dropped = 0;
  std::vector<RxSocket *> all_socks;
};

// Receive side (kring_user_rx.cpp). Called with the ring's mutex held.
// Opens the first socket of a device; its copy thread starts once the ring
// memory exists.
int open_device(UserRing &r, UserDev &d);
// Starts the copy threads of every socket that has none.
void start_copying(UserRing &r);
// Stops and closes every socket of the device, after a last pass over what
// their rings hold.
void close_device(UserRing &r, UserDev &d);
// Puts every socket of every device in the ring's cluster, or takes them out
// of it, reopening the devices where a socket cannot change its group.
int join_cluster(UserRing &r);
int leave_cluster(UserRing &r);
int set_promisc(UserRing &r, bool on);
// Puts the ring's direction and BPF program on every socket again.
int refilter(UserRing &r);
// The socket frames are sent through.
int send_socket(UserRing &r, int if_index);

}  // namespace ukr

#endif
