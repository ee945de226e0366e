// One packet builder and flow runner for the dissector tables: a flow is a
// list of payloads by direction, sent over a TCP connection (handshake first,
// sequence numbers kept) or as UDP datagrams.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "../../engine/tests/packet_builders.h"
#include "lumo_private.h"

namespace lumo_test {

enum Dir { C2S = 0, S2C = 1 };

constexpr uint32_t kAll = UINT32_MAX;

struct Pkt {
  Dir dir;
  std::string data;
  uint32_t lost_before = 0;  // TCP bytes of its side the capture missed just before it
  uint32_t repeats = 0;      // bytes of its side it sends again: it starts this far back
  uint32_t kept = kAll;      // payload bytes the capture kept of the record
  uint32_t claimed = 0;      // bytes the IPv4 total length claims past the record's
  bool missed = false;       // sent, acknowledged by the other side, never captured
};

struct Knob {
  const char *proto;
  const char *param;
  const char *value;
};

struct WebModule {
  lumo_detection_module *m;
  explicit WebModule(std::initializer_list<Knob> knobs = {}) {
    m = lumo_init_detection_module(nullptr);
    for (const Knob &k : knobs) EXPECT_EQ(lumo_set_config(m, k.proto, k.param, k.value), 0) << k.param;
    EXPECT_EQ(lumo_finalize_initialization(m), 0);
  }
  ~WebModule() { lumo_exit_detection_module(m); }
};

struct Endpoints {
  uint8_t l4 = 6;
  uint16_t client_port = 40000;
  uint16_t server_port = 80;
  bool v6 = false;
};

inline Bytes wrap(const Endpoints &e, Dir d, const Bytes &l4) {
  if (e.v6) {
    Bytes b = ipv6(e.l4, l4);
    if (d == S2C)
      for (int i = 0; i < 16; i++) std::swap(b[8 + i], b[24 + i]);
    return b;
  }
  return d == C2S ? ipv4(e.l4, l4, 0x0a010001, 0x0a630003) : ipv4(e.l4, l4, 0x0a630003, 0x0a010001);
}

// Runs the packets through a fresh flow; time advances 10 ms per packet. Each
// TCP segment acknowledges all the other side sent before it.
inline void run_flow(lumo_detection_module *m, Flow &flow, const Endpoints &e, const std::vector<Pkt> &packets,
                     bool handshake = true) {
  uint64_t t = 1700000000000ull;
  uint32_t seq[2] = {1000, 50000};
  auto port = [&](Dir d, bool src) { return (d == C2S) == src ? e.client_port : e.server_port; };
  if (e.l4 == 6 && handshake) {
    flow.feed(m, wrap(e, C2S, tcp(e.client_port, e.server_port, 0x02, seq[0]++)), t += 10);
    flow.feed(m, wrap(e, S2C, tcp(e.server_port, e.client_port, 0x12, seq[1]++, "", seq[0])), t += 10);
    flow.feed(m, wrap(e, C2S, tcp(e.client_port, e.server_port, 0x10, seq[0], "", seq[1])), t += 10);
  }
  for (const Pkt &p : packets) {
    if (e.l4 == 6) {
      seq[p.dir] += p.lost_before;
      const uint32_t sent = seq[p.dir];
      seq[p.dir] -= p.repeats;
      Bytes b = wrap(e, p.dir, tcp(port(p.dir, true), port(p.dir, false), 0x18, seq[p.dir], p.data, seq[1 - p.dir]));
      const auto wire = static_cast<uint32_t>(b.size());
      if (p.claimed && !e.v6) {
        const uint32_t total = (b[2] << 8 | b[3]) + p.claimed;
        b[2] = static_cast<uint8_t>(total >> 8);
        b[3] = static_cast<uint8_t>(total);
      }
      if (p.kept < p.data.size()) b.resize(b.size() - (p.data.size() - p.kept));
      if (!p.missed) flow.feed(m, b, t += 10, wire);
      seq[p.dir] += static_cast<uint32_t>(p.data.size());
      if (static_cast<int32_t>(sent - seq[p.dir]) > 0) seq[p.dir] = sent;
    } else {
      flow.feed(m, wrap(e, p.dir, udp(port(p.dir, true), port(p.dir, false), p.data)), t += 10);
    }
  }
}

// Runs a table row's packets through a fresh TCP flow to port and checks the
// protocol it ends as; check looks at the rest the row asks of the flow.
template <class Check>
void run_tcp_row(lumo_detection_module *m, const std::string &name, uint16_t port, const std::vector<Pkt> &packets,
                 uint16_t app, Check check) {
  SCOPED_TRACE(name);
  Flow flow;
  run_flow(m, flow, Endpoints{6, 40000, port}, packets);
  EXPECT_EQ(flow.f->app_protocol, app);
  if (app) {
    EXPECT_EQ(flow.f->confidence, LUMO_CONFIDENCE_DPI);
  }
  check(flow.f);
}

inline std::string risks_of(const lumo_flow_struct *f) {
  std::string out;
  for (uint32_t r = 1; r <= LUMO_MAX_RISK_ID; r++)
    if (lumo_flow_risk_is_set(f, r)) out += (out.empty() ? "" : ",") + std::to_string(r);
  return out;
}

inline std::string hex_bytes(const char *hex) {
  std::string out;
  for (const char *p = hex; p[0] && p[1];) {
    if (*p == ' ') {
      p++;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Base64 of a login's words, as SASL exchanges carry them.
inline std::string b64(const std::string &s) {
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<uint8_t>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<uint8_t>(s[i + 2]);
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += i + 1 < s.size() ? t[v >> 6 & 63] : '=';
    out += i + 2 < s.size() ? t[v & 63] : '=';
  }
  return out;
}

// One flow's packets after another's.
inline std::vector<Pkt> join(std::vector<Pkt> a, const std::vector<Pkt> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace lumo_test
