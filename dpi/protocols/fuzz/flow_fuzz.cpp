// Multi-packet flows through every registered dissector. The input starts
// with three bytes: flags (bit 0 IPv6, bit 1 UDP, bit 2 an IP protocol other
// than TCP and UDP, bit 3 both sides' sequence numbers run through 2^32) and
// a 16-bit selector that picks the server port from the ports the protocol
// table names (or, with bit 2, the IP protocol). A series of records
// follows: a control byte (bit 2 from the server, bit 3 a byte lost before
// the segment, bit 4 the segment starts bits 0-1 plus one bytes back, over
// bytes sent already, bit 5 the capture kept only the first half of the
// payload, bit 6 a bare SYN, bit 7 a 4-second gap), two length
// bytes and the payload. Headers are built here, with sequence numbers
// that follow each direction and acknowledge the other, so that mutations
// spend their time in the payload parsers rather than in the IP header.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "lumo.h"

namespace {

// Ports the older dissectors watch beyond their table defaults.
const uint16_t kExtraPorts[] = {4433, 5986, 3128, 8443, 2222, 20, 4343, 40000};

std::vector<uint16_t> g_ports;

// Every port the protocol table names, so that each dissector's own ports are
// one selector away.
void collect_ports(lumo_detection_module *m) {
  lumo_proto_entry *table = lumo_get_protocol_table(m);
  const uint32_t n = lumo_get_num_protocols(m);
  for (uint32_t i = 0; table && i < n; i++)
    for (const lumo_port_range *set : {table[i].tcp, table[i].udp})
      for (int r = 0; r < 5; r++)
        if (set[r].low) {
          g_ports.push_back(set[r].low);
          if (set[r].high != set[r].low) g_ports.push_back(set[r].high);
        }
  g_ports.insert(g_ports.end(), std::begin(kExtraPorts), std::end(kExtraPorts));
  std::sort(g_ports.begin(), g_ports.end());
  g_ports.erase(std::unique(g_ports.begin(), g_ports.end()), g_ports.end());
}

lumo_detection_module *make_module() {
  if (!freopen("/dev/null", "w", stdout)) return nullptr;
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m) return nullptr;
  lumo_set_config(m, "tls", "dpi.heuristics", "7");
  lumo_set_config(m, "tls", "max_num_blocks_to_analyze", "8");
  lumo_set_config(m, "tls", "metadata.ja4r_fingerprint", "1");
  lumo_set_config(m, "tls", "metadata.ja_data", "1");
  lumo_set_config(m, "http", "metadata.req.password", "1");
  lumo_set_config(m, "ssh", "metadata.ssh_data", "1");
  lumo_set_config(m, nullptr, "metadata.lumo_server_fingerprint", "1");
  if (lumo_finalize_initialization(m) != 0) {
    lumo_exit_detection_module(m);
    return nullptr;
  }
  collect_ports(m);
  return m;
}

void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xffff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static lumo_detection_module *m = make_module();
  if (!m || size < 3) return 0;
  const bool v6 = data[0] & 1, other = data[0] & 4, udp = !other && (data[0] & 2);
  const uint16_t selector = static_cast<uint16_t>(data[1] << 8 | data[2]);
  const uint16_t server_port = g_ports[selector % g_ports.size()];
  // TCP and UDP would come without their headers: those go to ICMP instead.
  uint8_t ip_protocol = udp ? 17 : 6;
  if (other) {
    ip_protocol = static_cast<uint8_t>(selector);
    if (ip_protocol == 6 || ip_protocol == 17) ip_protocol = v6 ? 58 : 1;
  }
  const bool wrap = data[0] & 8;
  data += 3;
  size -= 3;
  auto *flow = static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
  uint32_t seq[2] = {1000, 90000};
  if (wrap) seq[0] = 0xffffff00u, seq[1] = 0xfffffff0u;
  uint64_t time_ms = 1700000000000ull;
  while (size >= 3) {
    const uint8_t control = data[0];
    size_t len = static_cast<size_t>(data[1] << 8 | data[2]);
    data += 3;
    size -= 3;
    if (len > size) len = size;
    if (len > 65000) len = 65000;
    const int dir = (control >> 2) & 1;
    const size_t l3 = v6 ? 40 : 20, l4 = other ? 0 : udp ? 8 : 20;
    std::vector<uint8_t> p(l3 + l4 + len, 0);
    const uint8_t client[16] = {10, 1, 0, 1}, server[16] = {10, 99, 0, 3};
    if (v6) {
      p[0] = 0x60;
      put16(p, 4, static_cast<uint32_t>(l4 + len));
      p[6] = ip_protocol;
      p[7] = 64;
      memcpy(&p[8], dir ? server : client, 16);
      memcpy(&p[24], dir ? client : server, 16);
    } else {
      p[0] = 0x45;
      put16(p, 2, static_cast<uint32_t>(l3 + l4 + len));
      p[8] = 64;
      p[9] = ip_protocol;
      memcpy(&p[12], dir ? server : client, 4);
      memcpy(&p[16], dir ? client : server, 4);
    }
    if (!other) {
      put16(p, l3, dir ? server_port : 40000);
      put16(p, l3 + 2, dir ? 40000 : server_port);
    }
    if (udp) {
      put16(p, l3 + 4, static_cast<uint32_t>(8 + len));
    } else if (!other) {
      if (control & 0x08) seq[dir]++;
      const uint32_t back = (control & 0x10) ? (control & 3) + 1u : 0;
      put32(p, l3 + 4, seq[dir] - back);
      if (!(control & 0x40)) put32(p, l3 + 8, seq[1 - dir]);
      p[l3 + 12] = 0x50;
      p[l3 + 13] = (control & 0x40) ? 0x02 : 0x18;
      put16(p, l3 + 14, 65535);
      const uint32_t end = seq[dir] - back + static_cast<uint32_t>(len);
      if (static_cast<int32_t>(end - seq[dir]) > 0) seq[dir] = end;
    }
    if (len) memcpy(&p[l3 + l4], data, len);
    // A record the snapshot length cut: its length on the wire says so.
    const size_t kept = (control & 0x20) ? p.size() - len / 2 : p.size();
    lumo_detection_process_packet_wire(m, flow, p.data(), static_cast<uint16_t>(kept), static_cast<uint32_t>(p.size()),
                                       time_ms, nullptr);
    time_ms += (control & 0x80) ? 4000 : 10;
    data += len;
    size -= len;
  }
  lumo_free_flow(flow);
  return 0;
}
