// Flows on the ports and addresses of the network-service dissectors (DHCP,
// NTP, SNMP, NetFlow, CAPWAP, HSRP...). The first byte picks the service
// (bits 0-4) and the transport (bit 5 TCP, bit 6 IPv6); then records follow,
// each a direction byte (bit 0 from the server), two length bytes and the
// payload. Broadcast, multicast and unspecified addresses come with the
// services whose rules test them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lumo.h"

namespace {

// Each entry gives the ports and IPv4 addresses for one selectable service; put32 writes the
// addresses big-endian. When server6_first is 0xff, the IPv6 destination becomes ff05:: with
// server6_last as its final byte, and byte 14 is set to 1 only for 0x8c. Any other value keeps the
// 2001:db8::2 server address.
struct Service {
  uint16_t client_port, server_port;
  uint32_t client, server;  // IPv4, host order
  uint8_t server6_first, server6_last;  // IPv6 destination ff0X::...YY when first is 0xff
};

// There are exactly 32 entries, so the five-bit index taken from the first input byte always lands
// on one. A client of 0 sends from the unspecified address. A server of 0xffffffff, or one whose
// top byte is 0xe0, receives on broadcast or multicast. Entries 0 and 29 carry the same two ports
// with the roles swapped.
const Service kServices[32] = {
    {68, 67, 0, 0xffffffff, 0, 0},           {40000, 123, 0x0a010001, 0x0a630003, 0, 0},
    {40000, 161, 0x0a010001, 0x0a630003, 0, 0}, {40000, 162, 0x0a010001, 0x0a630003, 0, 0},
    {40000, 514, 0x0a010001, 0x0a630003, 0, 0}, {40000, 2055, 0x0a010001, 0x0a630003, 0, 0},
    {40000, 6343, 0x0a010001, 0x0a630003, 0, 0}, {40000, 623, 0x0a010001, 0x0a630003, 0, 0},
    {40000, 2002, 0x0a010001, 0x0a630003, 0, 0}, {40000, 179, 0x0a010001, 0x0a630003, 0, 0},
    {49152, 3784, 0x0a010001, 0x0a630003, 0, 0}, {49152, 3785, 0x0a010001, 0x0a630003, 0, 0},
    {40000, 5246, 0x0a010001, 0xffffffff, 0xff, 0x8c}, {40000, 5246, 0x0a010001, 0x0a630003, 0, 0},
    {40000, 5247, 0x0a010001, 0x0a630003, 0, 0}, {8116, 8116, 0, 0x0a6300ff, 0, 0},
    {546, 547, 0x0a010001, 0x0a630003, 0, 0},    {40000, 3868, 0x0a010001, 0x0a630003, 0, 0},
    {40000, 854, 0x0a010001, 0x0a630003, 0, 0},  {3222, 3222, 0x0a010001, 0xe0000066, 0, 0},
    {1985, 1985, 0x0a010001, 0xe0000002, 0, 0},  {1985, 1985, 0x0a010001, 0xe0000066, 0, 0},
    {2029, 2029, 0x0a010001, 0x0a630003, 0xff, 0x66}, {646, 646, 0x0a010001, 0xe0000002, 0, 0},
    {40000, 646, 0x0a010001, 0x0a630003, 0, 0},  {4341, 4341, 0x0a010001, 0x0a630003, 0, 0},
    {40000, 4342, 0x0a010001, 0x0a630003, 0, 0}, {40000, 4739, 0x0a010001, 0x0a630003, 0, 0},
    {40000, 33434, 0x0a010001, 0x0a630003, 0, 0}, {67, 68, 0x0a630003, 0x0a010001, 0, 0},
    {40000, 161, 0x0a010001, 0x0a630003, 0xff, 0x02}, {40000, 9996, 0x0a010001, 0x0a630003, 0, 0},
};

// Standard output goes to /dev/null before the module is created, so the library's printing costs
// nothing. A failed redirect, a failed init or a failed finalization gives a null module, and a
// module that failed to finalize is released first.
lumo_detection_module *make_module() {
  if (!freopen("/dev/null", "w", stdout)) return nullptr;
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (m && lumo_finalize_initialization(m) != 0) {
    lumo_exit_detection_module(m);
    return nullptr;
  }
  return m;
}

// Writes the low 16 bits of v high byte first; put32 builds on it, so both produce network byte
// order.
void put16(uint8_t *b, uint32_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *b, uint32_t v) {
  put16(b, v >> 16);
  put16(b + 2, v & 0xffff);
}

}  // namespace

// The module is built once, on the first call, and shared by every later input. With no module or
// an empty input, nothing runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static lumo_detection_module *m = make_module();
  if (!m || size < 1) return 0;
  const Service &s = kServices[data[0] & 31];
  const bool tcp = data[0] & 0x20, v6 = data[0] & 0x40;
  data++, size--;
  // A fresh zeroed flow is made for each input and freed at the end, so packets from one input
  // never meet those of another.
  auto *flow = static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
  uint32_t seq[2] = {1000, 90000};
  uint64_t time_ms = 1700000000000ull;
  std::vector<uint8_t> p;
  while (size >= 3) {
    const int dir = data[0] & 1;
    size_t len = static_cast<size_t>(data[1] << 8 | data[2]);
    data += 3, size -= 3;
    // Clamping to what remains and then to 65000 keeps the packet under 65536 bytes: at most 40 +
    // 20 + 65000 = 65060, so the uint16_t cast below does not wrap.
    if (len > size) len = size;
    if (len > 65000) len = 65000;
    const size_t l3 = v6 ? 40 : 20, l4 = tcp ? 20 : 8;
    p.assign(l3 + l4 + len, 0);
    uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8}, b[16] = {0x20, 0x01, 0x0d, 0xb8};
    if (v6) {
      a[15] = 1;
      b[15] = 2;
      if (s.server6_first == 0xff) {
        // With server6_last 0x8c this gives ff05::18c; with 0x66 it gives ff05::66.
        b[0] = 0xff, b[1] = 0x05, b[2] = 0, b[3] = 0;
        b[14] = s.server6_last == 0x8c ? 0x01 : 0;
        b[15] = s.server6_last;
      }
    } else {
      put32(a, s.client);
      put32(b, s.server);
    }
    uint8_t *ip = p.data();
    if (v6) {
      ip[0] = 0x60;
      put16(ip + 4, static_cast<uint32_t>(l4 + len));
      ip[6] = tcp ? 6 : 17;
      ip[7] = 64;
      memcpy(ip + 8, dir ? b : a, 16);
      memcpy(ip + 24, dir ? a : b, 16);
    } else {
      ip[0] = 0x45;
      put16(ip + 2, static_cast<uint32_t>(l3 + l4 + len));
      ip[8] = 64;
      ip[9] = tcp ? 6 : 17;
      memcpy(ip + 12, dir ? b : a, 4);
      memcpy(ip + 16, dir ? a : b, 4);
    }
    uint8_t *h = ip + l3;
    // Direction 1 swaps addresses and ports, so the packet travels from server to client.
    put16(h, dir ? s.server_port : s.client_port);
    put16(h + 2, dir ? s.client_port : s.server_port);
    if (tcp) {
      // TCP segments get a 20-byte header (data offset 5, flags 0x18) with no acknowledgement
      // number. Each direction's sequence number starts at 1000 or 90000 and advances by that
      // direction's own payload lengths.
      put32(h + 4, seq[dir]);
      h[12] = 0x50;
      h[13] = 0x18;
      put16(h + 14, 65535);
      seq[dir] += static_cast<uint32_t>(len);
    } else {
      // The UDP length counts the 8-byte header plus the payload.
      put16(h + 4, static_cast<uint32_t>(8 + len));
    }
    if (len) memcpy(h + l4, data, len);
    lumo_detection_process_packet(m, flow, p.data(), static_cast<uint16_t>(p.size()), time_ms, nullptr);
    // Packets are spaced 10 ms apart from a fixed start time.
    time_ms += 10;
    data += len, size -= len;
  }
  lumo_free_flow(flow);
  return 0;
}
