// A flow table that keeps a copy of every flow it hands back.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "hx_frames.h"
#include "orbix.h"

namespace hxtest {

// Copied inside the expiry callback, because the flow is released right after and must not be read
// later.
struct Expired {
  uint64_t id;
  uint32_t end;
  orbix_hx_flow_key key;
  orbix_hx_flow_value value;
  uint8_t action;
};

struct Table {
  orbix_hx_table *t;
  std::vector<Expired> expired;
  std::vector<uint64_t> settled;  // ids seen by the L7-detected callback
  orbix_hx_ext_info ext{};

  // Zero sizes and timeouts take the table's defaults. ext is zero-initialised, so the hash is 0
  // and the port and device id never overwrite a flow's.
  explicit Table(uint32_t flags = 0, uint32_t max_flows = 0, uint32_t idle = 0, uint32_t lifetime = 0) {
    t = orbix_hx_create_table(flags, max_flows, idle, lifetime, 0);
    EXPECT_NE(t, nullptr);
    orbix_hx_set_flow_expired_callback(
        t,
        [](orbix_hx_flow *f, void *u) {
          auto *self = static_cast<Table *>(u);
          self->expired.push_back({f->id, f->end_reason, f->key, f->value, f->action});
          // Each flow arrives alone through the per-flow callback and is not held by the table
          // afterwards, so it is released once copied.
          orbix_hx_flow_release(f);
        },
        this);
    orbix_hx_set_l7_detected_callback(
        t, [](const uint8_t *, const orbix_hx_packet_info *, orbix_hx_flow *f, void *u) {
          static_cast<Table *>(u)->settled.push_back(f->id);
        },
        this);
  }
  ~Table() { orbix_hx_destroy_table(t); }
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;

  // A caplen or len of 0 means the frame's size.
  uint8_t feed(const Bytes &frame, uint64_t sec, uint32_t caplen = 0, uint32_t len = 0) {
    orbix_pkthdr h = header(sec, caplen ? caplen : static_cast<uint32_t>(frame.size()),
                            len ? len : static_cast<uint32_t>(frame.size()));
    return orbix_hx_process(t, frame.data(), &h, &ext);
  }
  // Refreshed on every call; the reference points into the table.
  const orbix_hx_table_stats &stats() { return *orbix_hx_get_stats(t); }
  void flush() { orbix_hx_flush(t); }
};

}  // namespace hxtest
