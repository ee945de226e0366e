// Rows of the network-service tables: a flow between two chosen addresses and
// ports, its payloads by direction, and what the dissector under test must
// decide (classify, exclude itself, or wait for more).
#pragma once

#include <array>
#include <functional>

#include "dissector.h"
#include "flow_runner.h"

namespace lumo_test {

struct Net {
  uint8_t l4 = 17;
  uint16_t client_port = 40000;
  uint16_t server_port = 0;
  uint32_t src4 = 0x0a010001, dst4 = 0x0a630003;
  bool v6 = false;
  std::array<uint8_t, 16> dst6{0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
};

// dst comes before src, so a row can override the server address alone, or pass src 0 as the DHCP
// client does.
inline Net udp4(uint16_t sport, uint16_t dport, uint32_t dst = 0x0a630003, uint32_t src = 0x0a010001) {
  Net n;
  n.client_port = sport, n.server_port = dport, n.src4 = src, n.dst4 = dst;
  return n;
}
// TCP flows always use the default IPv4 addresses.
inline Net tcp4(uint16_t sport, uint16_t dport) {
  Net n = udp4(sport, dport);
  n.l4 = 6;
  return n;
}
inline Net udp6(uint16_t sport, uint16_t dport, std::array<uint8_t, 16> dst = {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                               0, 0, 0, 0, 2}) {
  // This starts from the IPv4 defaults; afterwards only the ports, the v6 flag and dst6 matter.
  Net n = udp4(sport, dport);
  n.v6 = true;
  n.dst6 = dst;
  return n;
}

// WAITING means the dissector neither classified the flow nor excluded itself after the given
// packets.
enum Outcome { CLASSIFIED, EXCLUDED, WAITING };

struct NetRow {
  const char *name;
  Net net;
  std::vector<Pkt> packets;
  uint16_t id;  // the dissector's own protocol
  Outcome outcome;
  // This check is optional and runs on the flow after the outcome checks.
  std::function<void(const lumo_flow_struct *)> check = nullptr;
};

// Ports and addresses swap by direction, so S2C packets come back from the server. TCP segments
// carry flags 0x18, PSH and ACK, and the given sequence number.
inline Bytes net_packet(const Net &n, Dir d, const std::string &payload, uint32_t seq) {
  const uint16_t sport = d == C2S ? n.client_port : n.server_port;
  const uint16_t dport = d == C2S ? n.server_port : n.client_port;
  Bytes l4 = n.l4 == 6 ? tcp(sport, dport, 0x18, seq, payload) : udp(sport, dport, payload);
  if (n.v6) {
    Bytes b = ipv6(n.l4, l4);
    std::array<uint8_t, 16> src{0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The source and destination fields of the IPv6 header, at bytes 8 and 24, are overwritten;
    // the client is always 2001::1.
    for (int i = 0; i < 16; i++) {
      b[8 + i] = d == C2S ? src[i] : n.dst6[i];
      b[24 + i] = d == C2S ? n.dst6[i] : src[i];
    }
    return b;
  }
  return d == C2S ? ipv4(n.l4, l4, n.src4, n.dst4) : ipv4(n.l4, l4, n.dst4, n.src4);
}

// Runs one row through a fresh flow of mod; TCP starts with its handshake.
inline void run_net_row(lumo_detection_module *m, Flow &flow, const NetRow &r) {
  // Timestamps start here, and each packet adds 10.
  uint64_t t = 1700000000000ull;
  // Sequence numbers are kept per direction and indexed by Dir, so C2S and S2C must be 0 and 1.
  uint32_t seq[2] = {1000, 50000};
  // TCP rows get a SYN, a SYN-ACK and an ACK first. Each SYN uses one sequence number, hence the
  // increments. Only segments with the ACK bit carry the peer's sequence as acknowledgement.
  if (r.net.l4 == 6) {
    Net plain = r.net;
    auto segment = [&](Dir d, uint8_t flags) {
      const uint16_t sport = d == C2S ? plain.client_port : plain.server_port;
      const uint16_t dport = d == C2S ? plain.server_port : plain.client_port;
      Bytes l4 = tcp(sport, dport, flags, seq[d], "", (flags & 0x10) ? seq[1 - d] : 0);
      Bytes b = plain.v6 ? ipv6(6, l4) : (d == C2S ? ipv4(6, l4, plain.src4, plain.dst4) : ipv4(6, l4, plain.dst4, plain.src4));
      flow.feed(m, b, t += 10);
    };
    segment(C2S, 0x02);
    seq[C2S]++;
    segment(S2C, 0x12);
    seq[S2C]++;
    segment(C2S, 0x10);
  }
  // Each payload advances its side's sequence by its size, so the segments of one direction stay
  // contiguous.
  for (const Pkt &p : r.packets) {
    flow.feed(m, net_packet(r.net, p.dir, p.data, seq[p.dir]), t += 10);
    seq[p.dir] += static_cast<uint32_t>(p.data.size());
  }
}

inline void check_net_rows(const std::vector<NetRow> &rows) {
  for (const NetRow &r : rows) {
    SCOPED_TRACE(r.name);
    WebModule mod;
    Flow flow;
    run_net_row(mod.m, flow, r);
    // The exclusion flag is read once after all packets, for the EXCLUDED and WAITING checks.
    const bool excluded = lumo_dissect::is_excluded(mod.m, flow.f, r.id);
    switch (r.outcome) {
      case CLASSIFIED:
        EXPECT_EQ(flow.f->app_protocol, r.id);
        EXPECT_EQ(flow.f->master_protocol, 0);
        EXPECT_EQ(flow.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI));
        break;
      case EXCLUDED:
        EXPECT_TRUE(excluded);
        // The flow may end up as another protocol, just not this one.
        EXPECT_NE(flow.f->app_protocol, r.id);
        break;
      case WAITING:
        EXPECT_FALSE(excluded);
        EXPECT_EQ(flow.f->app_protocol, 0);
        break;
    }
    // The custom check runs whatever the outcome.
    if (r.check) r.check(flow.f);
  }
}

// Each value keeps only its low eight bits.
inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}
inline std::string zeros(size_t n) { return std::string(n, '\0'); }
inline std::string be16s(uint16_t v) { return bytes({v >> 8, v & 0xff}); }
inline std::string be32s(uint32_t v) { return be16s(static_cast<uint16_t>(v >> 16)) + be16s(static_cast<uint16_t>(v)); }

}  // namespace lumo_test
