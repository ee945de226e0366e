// A vendor library with two fixed adapters (ports 0 and 1 on 0000:3b:00.0,
// port 2 on 0000:5e:00.0) and fixed counters, failing the call that
// NTAPI_FAKE_FAIL names: init, statopen, statread, infoopen, system,
// adapter1, port<N> (system-wide number), serial0, statclose, infoclose.
// Port 1's link is down and port 2's statistics are not valid. Every read
// checks its command and number, so a wrong query fails too.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntapi_lib.h"

// C linkage and default visibility let the run-time loader find each function by its plain vendor
// name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The status of every failed call, which NT_ExplainError renders as the "fake failure 0x20000099"
// the tests expect.
constexpr int kFailed = 0x20000099;
constexpr int kPorts = 3;

// An exact match with NTAPI_FAKE_FAIL; when the variable is unset, nothing fails.
bool fails(const std::string& what) {
  const char* f = getenv("NTAPI_FAKE_FAIL");
  return f && what == f;
}
// Record offsets need not be aligned, so values are copied byte-wise.
void wr32(void* p, uint32_t v) { memcpy(p, &v, 4); }
void wr64(void* p, uint64_t v) { memcpy(p, &v, 8); }
uint32_t rd32(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
// Every stream handle points here; the fake never reads through a handle.
struct nt_dummy {
} dummy;

}  // namespace

// Any version but 2 fails as init does.
EXPORT int NT_Init(uint32_t version) { return fails("init") || version != 2 ? kFailed : NT_SUCCESS; }

EXPORT char* NT_ExplainError(int status, char* buf, uint32_t len) {
  snprintf(buf, len, "fake failure 0x%x", (unsigned)status);
  return buf;
}

EXPORT int NT_StatOpen(NtStatStream_t* s, const char*) {
  if (fails("statopen")) return kFailed;
  *s = reinterpret_cast<NtStatStream_t>(&dummy);
  return NT_SUCCESS;
}

EXPORT int NT_StatRead(NtStatStream_t, void* record) {
  auto* b = static_cast<uint8_t*>(record);
  // The command word at offset 0 must be the statistics command.
  if (fails("statread") || rd32(b) != NT_STAT_CMD) return kFailed;
  for (int p = 0; p < kPorts; p++) {
    uint8_t* c = b + NT_STAT_PORT_BASE + NT_STAT_PORT_STEP * p;
    wr64(c + NT_STAT_PORT_DROPS, 7 + p);
    wr64(c + NT_STAT_PORT_PACKETS, 1000 + p);
    wr64(c + NT_STAT_PORT_OCTETS, 64000 + p);
    for (int e = 0; e < NT_STAT_PORT_ERROR_COUNT; e++) wr64(c + NT_STAT_PORT_ERRORS + 8 * e, e + 1);
    wr32(c + NT_STAT_PORT_VALID, p == 2 ? 0 : 1);
  }
  return NT_SUCCESS;
}

EXPORT int NT_StatClose(NtStatStream_t) { return fails("statclose") ? kFailed : NT_SUCCESS; }

EXPORT int NT_InfoOpen(NtInfoStream_t* s, const char*) {
  if (fails("infoopen")) return kFailed;
  *s = reinterpret_cast<NtInfoStream_t>(&dummy);
  return NT_SUCCESS;
}

// Byte 8 holds the adapter or the system-wide port number, depending on the command.
EXPORT int NT_InfoRead(NtInfoStream_t, void* record) {
  auto* b = static_cast<uint8_t*>(record);
  const unsigned which = b[8];
  switch (rd32(b)) {
    case NT_INFO_CMD_SYSTEM:
      if (fails("system")) return kFailed;
      b[12] = 2;
      return NT_SUCCESS;
    case NT_INFO_CMD_ADAPTER:
      if (which > 1 || fails("adapter" + std::to_string(which))) return kFailed;
      // The values 2 and 1 match adapter 0's two ports and adapter 1's one port.
      b[28] = which == 0 ? 2 : 1;
      b[NT_INFO_PCI_DOMAIN] = 0;
      b[NT_INFO_PCI_BUS] = which == 0 ? 0x3b : 0x5e;
      b[NT_INFO_PCI_DEVICE] = 0;
      b[NT_INFO_PCI_FUNCTION] = 0;
      return NT_SUCCESS;
    case NT_INFO_CMD_PORT_V9:
      if (which >= kPorts || fails("port" + std::to_string(which))) return kFailed;
      // Port 1 gets 1 and is listed Down; the others get 0 and are Up.
      wr32(b + 20, which == 1 ? 1 : 0);
      return NT_SUCCESS;
    case NT_INFO_CMD_PRODUCT_V1:
      if (which > 1 || fails("serial" + std::to_string(which))) return kFailed;
      snprintf(reinterpret_cast<char*>(b + 16), 32, "NT40E3");
      // Adapter 1 gets SN101, printed with the model as NT40E3-SN101.
      snprintf(reinterpret_cast<char*>(b + 48), 32, "SN%u", 100 + which);
      return NT_SUCCESS;
    default:
      // Any other command fails, so a wrong query shows up as an error.
      return kFailed;
  }
}

#ifndef NTAPI_FAKE_NO_INFO_CLOSE
// Compiled out under NTAPI_FAKE_NO_INFO_CLOSE, giving a library without this symbol.
EXPORT int NT_InfoClose(NtInfoStream_t) { return fails("infoclose") ? kFailed : NT_SUCCESS; }
#endif
