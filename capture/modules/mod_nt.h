// Inside the "nt" capture module: the bound library, the ring's state and
// the pieces its two files share (mod_nt.cpp: streams, receive, send,
// statistics, device list; mod_nt_filter.cpp: NTPL, filters, flow offload).
#ifndef ORBIX_MOD_NT_H
#define ORBIX_MOD_NT_H

#include <cstdint>
#include <vector>

#include "ntapi_lib.h"
#include "orbix_internal.h"
#include "orbix_modules.h"
#include "vendor_internal.h"

#define NT_SYMBOLS(X)                                                                                        \
  X(NT_ConfigClose) X(NT_ConfigOpen) X(NT_ExplainError) X(NT_InfoClose) X(NT_InfoOpen) X(NT_InfoRead)         \
  X(NT_Init) X(NT_NTPL) X(NT_NetRxClose) X(NT_NetRxGet) X(NT_NetRxGetNextPacket) X(NT_NetRxOpen)              \
  X(NT_NetRxRelease) X(NT_NetTxClose) X(NT_NetTxGet) X(NT_NetTxOpen) X(NT_NetTxRelease) X(NT_StatClose)       \
  X(NT_StatOpen) X(NT_StatRead) X(NT_NetRxRead) X(NT_FlowOpenAttrInit) X(NT_FlowOpenAttrSetAdapterNo)         \
  X(NT_FlowOpenAttrSetFlags) X(NT_FlowOpenAttrGetFlags) X(NT_FlowOpen_Attr) X(NT_FlowWrite) X(NT_FlowRead)    \
  X(NT_FlowStatusRead) X(NT_FlowClose) X(NT_FlowGetVersion)

struct NtApi {
#define NT_FIELD(name) decltype(&::name) name = nullptr;
  NT_SYMBOLS(NT_FIELD)
#undef NT_FIELD
};
// Written once by the binding, before it reports the library bound.
extern NtApi nt;

struct NtSegmentInfo {
  uint32_t length;
  uint32_t ts_resolution; /* 0 microseconds, 1 nanoseconds, 3 other */
};

// The ring's private state. The receive path owns the segment, packet and
// timestamp fields; filters and flow offload run from the thread that sets
// them and touch only the configuration, flow and NTPL fields.
struct NtState {
  int adapter = -1;
  int ports[32] = {};
  int port_count = 0;
  int stream_id = 0;
  uint32_t max_speed = 0;
  // Ids of the NTPL statements in force for this ring.
  std::vector<uint32_t> ntpl_ids;
  bool filter_installed = false;
  bool drop_polling = false;
  uint8_t auto_unlearn = 1;
  int allowance = -1;
  bool enabled = false;
  // Segment walk.
  bool held_segment = false;
  NtNetBuf_t segment = nullptr;
  const uint8_t *segment_data = nullptr;
  NtSegmentInfo segment_info = {0, 0};
  uint32_t offset = 0;
  bool in_segment = false;
  orbix_nt_ts_state ts = {};
  NtNetBuf_t packets[8] = {};
  NtNetStreamRx_t rx = nullptr;
  NtConfigStream_t config = nullptr;
  NtStatStream_t stat = nullptr;
  NtNetStreamTx_t tx = nullptr;
  NtFlowStream_t flow = nullptr;
  uint32_t poll_calls = 0;
  uint64_t polled_drops = 0;
  uint64_t last_recv = 0, last_drop = 0;
  // Packets the module itself could not hand out (bad lengths).
  uint64_t local_drops = 0;
  std::vector<uint8_t> stat_record;
};

inline NtState *nt_state(orbix_ring *r) { return static_cast<NtState *>(r->module_private); }

// NT_ExplainError of a status into buf.
const char *nt_explain(int status, char *buf, uint32_t len);
bool nt_no_data(int status);

// mod_nt.cpp
int orbix_mod_nt_enable(orbix_ring *r);
// Statement "Assign[StreamId=%d] = Port == %d" for every listed port; the ids
// go to the ring's list. 0, or -1 at the first refusal.
int nt_assign_ports(NtState *s);

// mod_nt_filter.cpp
// Runs one NTPL statement on the ring's configuration stream; its id is
// appended to *ids (the ring's list when null). 0, the status
// NT_STATUS_NTPL_NOT_FOUND (quietly), or -1 with a message.
int orbix_mod_nt_ntpl(NtState *s, const char *text, std::vector<uint32_t> *ids = nullptr);
// "Delete = %d" for every id of the list, which is emptied.
void nt_delete_ids(NtState *s, std::vector<uint32_t> &ids);
int orbix_mod_nt_set_bpf(orbix_ring *r, const char *text);
int orbix_mod_nt_add_flow_rule(orbix_ring *r, orbix_hw_rule *rule);
int orbix_mod_nt_read_flow_info(orbix_ring *r, void *info, uint8_t wait);

#endif
