// The TCP and UDP flows of a classic pcap file of Ethernet frames, for the
// benchmarks that replay whole flows: each flow's IPv4 packets in capture
// order, flows in order of their first packet.
#pragma once

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench_capture {

using Bytes = std::vector<uint8_t>;

// Flow key: protocol and both address/port pairs, smaller side first.
inline std::string key_of(const Bytes &ip) {
  const size_t hl = (ip[0] & 15) * 4u;
  std::string a(reinterpret_cast<const char *>(&ip[12]), 4), b(reinterpret_cast<const char *>(&ip[16]), 4);
  a.append(reinterpret_cast<const char *>(&ip[hl]), 2);
  b.append(reinterpret_cast<const char *>(&ip[hl + 2]), 2);
  return std::string(1, static_cast<char>(ip[9])) + (a < b ? a + b : b + a);
}

// Empty when the file cannot be read; stops at a damaged record.
inline std::vector<std::vector<Bytes>> read_flows(const char *path) {
  std::vector<std::vector<Bytes>> flows;
  FILE *in = path ? fopen(path, "rb") : nullptr;
  if (!in) return flows;
  uint8_t header[24], record[16];
  std::map<std::string, size_t> index;
  if (fread(header, 1, 24, in) == 24) {
    while (fread(record, 1, 16, in) == 16) {
      uint32_t caplen;
      memcpy(&caplen, record + 8, 4);
      if (caplen > 262144) break;
      Bytes frame(caplen);
      if (fread(frame.data(), 1, caplen, in) != caplen) break;
      if (caplen < 14 + 28 || frame[12] != 0x08 || frame[13] != 0 || (frame[14] >> 4) != 4) continue;
      Bytes ip(frame.begin() + 14, frame.end());
      if ((ip[9] != 6 && ip[9] != 17) || ip.size() < (ip[0] & 15) * 4u + 4) continue;
      auto [it, fresh] = index.emplace(key_of(ip), flows.size());
      if (fresh) flows.emplace_back();
      flows[it->second].push_back(std::move(ip));
    }
  }
  fclose(in);
  return flows;
}

}  // namespace bench_capture
