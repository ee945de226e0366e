// Egress rings: one send-only capture-library ring per -i device.
#include "replik.h"

namespace replik {

namespace {

// Every egress ring is opened promiscuous; the CRC flag is added only on request.
constexpr uint32_t kOpenFlags = ORBIX_FLAG_PROMISC;
// Without it an adapter that can recompute the FCS of a frame sent does so.
constexpr uint32_t kKeepCrcFlag = ORBIX_FLAG_NT_TX_DESC_BIT4;

}  // namespace

// On any failure stop_threads(-1) is called and null returned; the caller logs the device too.
orbix_ring *open_egress_socket(const char *device, bool keep_crc, bool first) {
  orbix_ring *ring = orbix_open(device, kSnaplen, kOpenFlags | (keep_crc ? kKeepCrcFlag : 0));
  if (!ring) {
    RLOG(0, "Unable to open ORBIX device %s [globals.ro.snaplen=%d]", device, int(kSnaplen));
    stop_threads(-1);
    return nullptr;
  }
  orbix_set_application_name(ring, kProgramName);
  // The library version is logged once, from the first ring opened.
  if (first) {
    uint32_t version = 0;
    if (orbix_version(ring, &version) == 0)
      RLOG(2, "Using ORBIX v.%d.%d.%d\n", int(version >> 16), int((version >> 8) & 0xff), int(version & 0xff));
  }
  orbix_set_socket_mode(ring, ORBIX_SEND_ONLY);
  orbix_set_tx_watermark(ring, 128);
  orbix_set_application_stats(ring, "Statistics not yet computed..");
  char name[256];
  if (orbix_get_stats_file_name(ring, name, sizeof name)) RLOG(2, "Transmission statistics on %s", name);
  // The sender calls the send slot directly: a ring without one cannot send.
  if (orbix_enable_ring(ring) != 0 || !ring->ops.send) {
    RLOG(0, "Unable to send traffic to the selected interface\n");
    // The ring is closed before the threads are told to stop, so a failed ring is not left open.
    orbix_close(ring);
    stop_threads(-1);
    return nullptr;
  }
  RLOG(2, "Created ORBIX socket for transmission on device %s", device);
  return ring;
}

bool open_egress_rings(const settings &s, run_state &r) {
  // Splits the list on commas; an empty item is passed on as an empty device name.
  size_t start = 0;
  const std::string &list = s.devices;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string device = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (r.num_rings == kMaxEgress) {
      // Devices past kMaxEgress are logged and skipped, one at a time, while the list is still
      // walked.
      RLOG(1, "At most %u egress interfaces: %s ignored", kMaxEgress, device.c_str());
    } else {
      orbix_ring *ring = open_egress_socket(device.c_str(), s.keep_crc, r.num_rings == 0);
      if (!ring) {
        RLOG(0, "Unable to initialize socket on %s", device.c_str());
        // Rings opened before the failure stay in r, for close_egress_rings to release.
        return false;
      }
      r.rings[r.num_rings++] = ring;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

void close_egress_rings(run_state &r) {
  for (uint32_t i = 0; i < r.num_rings; i++) {
    orbix_flush_tx_packets(r.rings[i]);
    orbix_close(r.rings[i]);
    r.rings[i] = nullptr;
  }
  // Resetting the count makes a second call do nothing.
  r.num_rings = 0;
}

}  // namespace replik
