// A table row of a dissector test: one flow, what it must end as, and
// whether the dissector under test excluded itself.
#pragma once

#include "flow_runner.h"
#include "p2p_remote.h"

namespace lumo_test {

enum Outcome { CLASSIFIED, EXCLUDED, WAITING };

struct Row {
  const char *name;
  Endpoints e;
  std::vector<Pkt> packets;
  Outcome outcome;
  uint16_t app = 0;
  uint16_t master = 0;
  const char *risks = "";
  uint32_t confidence = LUMO_CONFIDENCE_DPI;
};

inline Endpoints tcp_ports(uint16_t client, uint16_t server) { return {6, client, server, false}; }
inline Endpoints udp_ports(uint16_t client, uint16_t server) { return {17, client, server, false}; }

// The flow's risks among those the dissectors raise themselves (the engine's
// own checks add others, e.g. for the runner's bare SYN or one-way flows).
inline std::string table_risks(const lumo_flow_struct *f) {
  std::string out;
  for (uint32_t r : {30, 36, 55})
    if (lumo_flow_risk_is_set(f, r)) out += (out.empty() ? "" : ",") + std::to_string(r);
  return out;
}

// Runs every row through a fresh flow; own is the protocol whose dissector
// the table tests.
inline void check_rows(lumo_detection_module *m, uint16_t own, const std::vector<Row> &rows) {
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Flow flow;
    run_flow(m, flow, r.e, r.packets);
    const bool excluded = lumo_dissect::is_excluded(m, flow.f, own);
    switch (r.outcome) {
      case CLASSIFIED:
        EXPECT_EQ(flow.f->app_protocol, r.app);
        EXPECT_EQ(flow.f->master_protocol, r.master);
        EXPECT_EQ(flow.f->confidence, r.confidence);
        EXPECT_EQ(table_risks(flow.f), r.risks);
        break;
      case EXCLUDED:
        EXPECT_TRUE(excluded);
        EXPECT_NE(flow.f->app_protocol, own);
        break;
      case WAITING:
        EXPECT_FALSE(excluded);
        EXPECT_EQ(flow.f->app_protocol, 0);
        EXPECT_EQ(flow.f->master_protocol, 0);
        break;
    }
  }
}

}  // namespace lumo_test
