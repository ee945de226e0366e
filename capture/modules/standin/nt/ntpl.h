// The NTPL statements the stand-in Napatech adapter understands:
//
//   DefineMacro("name","Data[DynOffset=D;Offset=N;DataType=T]")
//   Assign[StreamId=N] = expr          (also "StreamId = N")
//   Delete = N | Flows | All
//
// with expr made of AND, OR, NOT and parentheses over
//   Port == N, Layer4Protocol == TCP|UDP|ICMP|SCTP|N,
//   Encapsulation == VLAN, <macro> == N | (lo..hi) | [address[/len]].
// D is DynOffIPv4Frame, DynOffIPv6Frame, DynOffTCPFrame or DynOffUDPFrame;
// T is ByteStr1, ByteStr2, ByteStr4, IPv4Addr or IPv6Addr. A macro used
// before it is defined is an error. Layer4Protocol is the IPv4 protocol or
// the IPv6 header's next header. Terms that read the frame never match a
// VLAN-tagged one unless their conjunction has Encapsulation == VLAN; they
// then read the headers behind the one tag.
#ifndef STANDIN_NTPL_H
#define STANDIN_NTPL_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"

namespace standin {

struct NtplMacro {
  enum Base { kIPv4, kIPv6, kTcp, kUdp } base = kIPv4;
  uint32_t offset = 0;
  enum Type { kBytes1, kBytes2, kBytes4, kAddr4, kAddr6 } type = kBytes2;
};

struct NtplExpr {
  enum Kind { kOr, kAnd, kNot, kPort, kL4, kVlan, kMacro } kind = kPort;
  std::vector<std::unique_ptr<NtplExpr>> kids;
  bool has_vlan = false;
  uint32_t lo = 0, hi = 0;  // port, protocol or macro value range
  NtplMacro macro;
  bool is_addr = false;
  uint8_t addr[16] = {};
  unsigned prefix = 0;

  bool match(int port, const FrameView &v, const uint8_t *data, uint32_t caplen, bool vlan_group) const;
  // The ports named by Port terms (bit per port); all ones when none is.
  uint64_t ports() const;
};

struct NtplStatement {
  enum Kind { kDefine, kAssign, kDelete, kDeleteFlows, kDeleteAll } kind = kDefine;
  std::string macro_name;
  NtplMacro macro;
  uint32_t stream_id = 0;
  std::unique_ptr<NtplExpr> expr;
  uint32_t delete_id = 0;
};

// Parses one statement against the macros defined so far; false with the
// reason in *why.
bool ntpl_parse(const std::string &text, const std::map<std::string, NtplMacro> &macros, NtplStatement *out,
                std::string *why);

}  // namespace standin

#endif
