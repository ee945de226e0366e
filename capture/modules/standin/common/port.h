// One port of a stand-in adapter. A port is either a network interface,
// received through an AF_PACKET ring (frames as they arrive, VLAN tags put
// back where the kernel took them out, the kernel's receive time) and sent
// to with the same socket, or "pcap:FILE", whose frames are read once, in
// order, with the file's times, once the adapter is told to start them.
#ifndef STANDIN_PORT_H
#define STANDIN_PORT_H

#include <linux/if_packet.h>
#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

struct Frame {
  const uint8_t *data;
  uint32_t caplen;
  uint32_t len;
  uint64_t ts_ns;
};

constexpr uint32_t kPortBlockSize = 1u << 20;
constexpr uint32_t kPortBlockCount = 64;

class Port {
 public:
  explicit Port(std::string source) : source_(std::move(source)) {}
  ~Port();
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  // Opens the interface or the file; false with a reason.
  bool open(std::string *why);
  const std::string &source() const { return source_; }
  bool is_file() const { return file_ != nullptr; }
  int fd() const { return fd_; }

  // Live ports: walks the blocks the kernel has handed over, at most
  // `budget` of them, calling sink(frame) for each frame; the number of
  // blocks walked.
  template <class Sink>
  unsigned drain(Sink &&sink, unsigned budget);
  // Frames the kernel dropped since the last call.
  uint64_t take_kernel_drops();

  // File ports: the frame at the head of the file (false at its end); it
  // stays there until taken.
  bool file_peek(Frame *f);
  void file_take();

  // Sends one frame; 0, or -1 with errno (a file port cannot send).
  int send(const uint8_t *data, uint32_t len);

  uint32_t speed_mbps() const;
  bool link_up() const;
  bool mac(uint8_t out[6]) const;
  // "dddd:bb:dd.f" of the interface's device, "0000:00:00.0" without one.
  std::string pci() const;

 private:
  // A frame whose VLAN tag the kernel took out, with the tag back in place
  // (in the port's scratch buffer).
  const uint8_t *with_tag(const uint8_t *data, uint32_t *caplen, uint32_t *len, uint16_t tpid, uint16_t tci);

  std::string source_;
  std::string ifname_;
  int if_index_ = 0;
  int fd_ = -1;
  uint8_t *map_ = nullptr;
  uint32_t next_block_ = 0;
  std::vector<uint8_t> scratch_;
  pcap_t *file_ = nullptr;
  bool peeked_ = false;
  Frame pending_ = {};
};

template <class Sink>
unsigned Port::drain(Sink &&sink, unsigned budget) {
  constexpr uint32_t head = TPACKET_ALIGN(sizeof(struct tpacket3_hdr)) + sizeof(struct sockaddr_ll);
  unsigned blocks = 0;
  for (; blocks < budget; blocks++) {
    auto *bd = reinterpret_cast<struct tpacket_block_desc *>(map_ + (size_t)next_block_ * kPortBlockSize);
    if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) break;
    const uint32_t count = bd->hdr.bh1.num_pkts;
    uint32_t off = bd->hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = 0; i < count; i++) {
      // The frame header and what follows it must lie in the block.
      if (off < sizeof(*bd) || off > kPortBlockSize || kPortBlockSize - off < head) break;
      auto *ph = reinterpret_cast<struct tpacket3_hdr *>(reinterpret_cast<uint8_t *>(bd) + off);
      if ((uint64_t)off + ph->tp_mac + ph->tp_snaplen > kPortBlockSize) break;
      Frame f;
      f.data = reinterpret_cast<const uint8_t *>(ph) + ph->tp_mac;
      f.caplen = ph->tp_snaplen;
      f.len = ph->tp_len;
      f.ts_ns = (uint64_t)ph->tp_sec * 1000000000ull + ph->tp_nsec;
      if (ph->tp_status & TP_STATUS_VLAN_VALID) {
        const uint16_t tpid =
            (ph->tp_status & TP_STATUS_VLAN_TPID_VALID) && ph->hv1.tp_vlan_tpid ? ph->hv1.tp_vlan_tpid : 0x8100;
        f.data = with_tag(f.data, &f.caplen, &f.len, tpid, (uint16_t)ph->hv1.tp_vlan_tci);
      }
      if (f.data) sink(f);
      if (!ph->tp_next_offset) break;
      off += ph->tp_next_offset;
    }
    __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    next_block_ = (next_block_ + 1) % kPortBlockCount;
  }
  return blocks;
}

}  // namespace standin

#endif
