/*
 * Opens a port either as a pcap file read through libpcap or as a live interface behind a
 * TPACKET_V3 receive ring mapped into memory, and answers interface queries through ioctls on
 * short-lived sockets. open() must succeed first: it sets file_ for a file, or fd_ and map_ for an
 * interface, and the other methods branch on which one is set. drain() in port.h walks the mapped
 * blocks and calls with_tag() to rebuild, in scratch_, frames whose tag the kernel removed.
 */
#include "port.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace standin {
namespace {

// How long the kernel holds a partly filled block before handing it over, so frames on a quiet
// link still reach drain() within about 8 ms.
constexpr uint32_t kBlockTimeoutMs = 8;

// The datagram socket only carries the request. Returns -1 when no socket can be made, otherwise
// the ioctl's result, with *ifr zeroed and carrying the name.
int if_request(const std::string &name, unsigned long req, struct ifreq *ifr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  memset(ifr, 0, sizeof *ifr);
  snprintf(ifr->ifr_name, sizeof ifr->ifr_name, "%s", name.c_str());
  int rc = ioctl(s, req, ifr);
  close(s);
  return rc;
}

}  // namespace

Port::~Port() {
  if (map_) munmap(map_, (size_t)kPortBlockSize * kPortBlockCount);
  if (fd_ >= 0) close(fd_);
  if (file_) pcap_close(file_);
}

// A "pcap:" source opens the text after the prefix as a file with nanosecond timestamps; anything
// else is an interface name. Each failing step sets *why and returns false, and the destructor
// releases whatever was already opened.
bool Port::open(std::string *why) {
  if (source_.rfind("pcap:", 0) == 0) {
    char err[PCAP_ERRBUF_SIZE];
    file_ = pcap_open_offline_with_tstamp_precision(source_.c_str() + 5, PCAP_TSTAMP_PRECISION_NANO, err);
    if (!file_) {
      *why = err;
      return false;
    }
    // Only Ethernet captures are accepted, because frames are parsed from the Ethernet header on.
    if (pcap_datalink(file_) != DLT_EN10MB) {
      *why = source_ + ": not an Ethernet capture";
      pcap_close(file_);
      file_ = nullptr;
      return false;
    }
    return true;
  }
  ifname_ = source_;
  // IF_NAMESIZE includes the terminating zero, so a name that long would not fit ifr_name.
  if (ifname_.empty() || ifname_.size() >= IF_NAMESIZE) {
    *why = "bad interface name '" + source_ + "'";
    return false;
  }
  if_index_ = (int)if_nametoindex(ifname_.c_str());
  if (!if_index_) {
    *why = "no interface " + ifname_;
    return false;
  }
  fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd_ < 0) {
    *why = std::string("AF_PACKET socket: ") + strerror(errno);
    return false;
  }
  auto fail = [&](const char *what) {
    *why = std::string(what) + " on " + ifname_ + ": " + strerror(errno);
    return false;
  };
  // The version must be set before PACKET_RX_RING, which builds the ring in the version then in
  // force.
  int v = TPACKET_V3;
  if (setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &v, sizeof v) != 0) return fail("PACKET_VERSION");
  // An adapter port sees what arrives on the wire, never its own sends.
  int one = 1;
  if (setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0)
    return fail("PACKET_IGNORE_OUTGOING");
  struct tpacket_req3 req = {};
  req.tp_block_size = kPortBlockSize;
  req.tp_block_nr = kPortBlockCount;
  req.tp_frame_size = 2048;
  // For TPACKET_V3 the frame count only has to agree with the blocks: 512 frames of 2048 bytes per
  // 1 MiB block, times 64 blocks, gives 32768.
  req.tp_frame_nr = kPortBlockSize / 2048 * kPortBlockCount;
  req.tp_retire_blk_tov = kBlockTimeoutMs;
  if (setsockopt(fd_, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) return fail("PACKET_RX_RING");
  // One 64 MiB span, so block n starts at n * kPortBlockSize, as drain() assumes.
  void *m = mmap(nullptr, (size_t)kPortBlockSize * kPortBlockCount, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return fail("mmap");
  map_ = static_cast<uint8_t *>(m);
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = if_index_;
  if (bind(fd_, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) != 0) return fail("bind");
  struct packet_mreq mr = {};
  mr.mr_ifindex = if_index_;
  mr.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) return fail("promiscuous mode");
  // Room for a 65536-byte frame plus the 4-byte tag that with_tag() inserts.
  scratch_.resize(65536 + 8);
  // Reading the statistics resets the kernel's counters, so the first later call counts only
  // losses after open().
  take_kernel_drops();  // what the socket lost before the port was in use
  return true;
}

// Copies both MAC addresses, writes TPID and TCI big-endian after them, then the rest of the
// frame, so caplen 60 becomes 64 and len grows by 4 too. A frame shorter than the addresses, or
// too long for scratch_, comes back unchanged. Each call overwrites the previous result.
const uint8_t *Port::with_tag(const uint8_t *data, uint32_t *caplen, uint32_t *len, uint16_t tpid, uint16_t tci) {
  if (*caplen < 12 || *caplen + 4 > scratch_.size()) return data;
  uint8_t *s = scratch_.data();
  memcpy(s, data, 12);
  s[12] = (uint8_t)(tpid >> 8);
  s[13] = (uint8_t)tpid;
  s[14] = (uint8_t)(tci >> 8);
  s[15] = (uint8_t)tci;
  memcpy(s + 16, data + 12, *caplen - 12);
  *caplen += 4;
  *len += 4;
  return s;
}

uint64_t Port::take_kernel_drops() {
  if (fd_ < 0) return 0;
  struct tpacket_stats_v3 st = {};
  socklen_t sl = sizeof st;
  if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &sl) != 0) return 0;
  return st.tp_drops;
}

bool Port::file_peek(Frame *f) {
  if (!file_) return false;
  if (!peeked_) {
    struct pcap_pkthdr *h;
    const u_char *d;
    if (pcap_next_ex(file_, &h, &d) != 1) return false;
    pending_.data = d;
    pending_.caplen = h->caplen;
    pending_.len = h->len;
    // With nanosecond precision libpcap stores nanoseconds in tv_usec, so the field is added as
    // nanoseconds.
    pending_.ts_ns = (uint64_t)h->ts.tv_sec * 1000000000ull + (uint64_t)h->ts.tv_usec;
    peeked_ = true;
  }
  *f = pending_;
  return true;
}

void Port::file_take() { peeked_ = false; }

int Port::send(const uint8_t *data, uint32_t len) {
  if (fd_ < 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  ssize_t n;
  // Retried only when interrupted; a short write also returns -1.
  do n = ::send(fd_, data, len, 0);
  while (n < 0 && errno == EINTR);
  return n == (ssize_t)len ? 0 : -1;
}

// File ports report 10000. A failed ioctl gives 0, and so does the all-ones value ethtool uses for
// an unknown speed; speed_hi holds the upper 16 bits.
uint32_t Port::speed_mbps() const {
  if (file_) return 10000;
  struct ifreq ifr;
  struct ethtool_cmd cmd = {};
  cmd.cmd = ETHTOOL_GSET;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname_.c_str());
  ifr.ifr_data = reinterpret_cast<char *>(&cmd);
  int rc = ioctl(s, SIOCETHTOOL, &ifr);
  close(s);
  if (rc != 0) return 0;
  uint32_t speed = (uint32_t)cmd.speed_hi << 16 | cmd.speed;
  return speed == 0xFFFFFFFFu ? 0 : speed;
}

bool Port::link_up() const {
  if (file_) return true;
  struct ifreq ifr;
  if (if_request(ifname_, SIOCGIFFLAGS, &ifr) != 0) return false;
  // IFF_RUNNING reflects the operational state, so an interface that is up but has no carrier
  // reads as down.
  return (ifr.ifr_flags & IFF_RUNNING) != 0;
}

bool Port::mac(uint8_t out[6]) const {
  memset(out, 0, 6);
  if (file_) return false;
  struct ifreq ifr;
  if (if_request(ifname_, SIOCGIFHWADDR, &ifr) != 0) return false;
  memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
  return true;
}

// The sysfs device link ends in the bus address, such as "0000:03:00.0"; that last component is
// returned only when it parses as four hex fields. Anything else, and every file port, gives the
// zero address.
std::string Port::pci() const {
  if (!file_) {
    char link[512];
    std::string path = "/sys/class/net/" + ifname_ + "/device";
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0) {
      link[n] = 0;
      const char *last = strrchr(link, '/');
      unsigned d, b, v, f;
      if (sscanf(last ? last + 1 : link, "%x:%x:%x.%x", &d, &b, &v, &f) == 4) return last ? last + 1 : link;
    }
  }
  return "0000:00:00.0";
}

}  // namespace standin
