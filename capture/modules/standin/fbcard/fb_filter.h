// Filter expressions of the stand-in Fiberblaze card:
//
//   expr := conj { "or" conj }      conj := atom { "and" atom }
//   atom := "(" expr ")" | field op value
//
// fields: vlan.id, ip.protocol (the IPv4 protocol or IPv6 next header),
// ip.src / ip.dst (a.b.c.d[/len]), ip6.src / ip6.dst (16 hex bytes joined
// by ':' [/len]), tcp.src / tcp.dst / udp.src / udp.dst; op "=", ">" or
// "<" (addresses "=" only). Terms on IP and ports never match a tagged
// frame unless their conjunction has a vlan.id term; they then read the
// headers behind the one tag.
#ifndef STANDIN_FB_FILTER_H
#define STANDIN_FB_FILTER_H

#include <memory>
#include <string>
#include <vector>

#include "frame.h"

namespace standin {

struct FbExpr {
  enum Kind { kOr, kAnd, kAtom } kind = kAtom;
  std::vector<std::unique_ptr<FbExpr>> kids;
  bool has_vlan = false;  // a conjunction with a vlan.id term
  // Atom.
  enum Field { kVlan, kProto, kIpSrc, kIpDst, kIp6Src, kIp6Dst, kTcpSrc, kTcpDst, kUdpSrc, kUdpDst } field = kVlan;
  char op = '=';
  uint32_t number = 0;
  uint8_t addr[16] = {};
  unsigned prefix = 0;

  bool match(const FrameView &v, bool vlan_group) const;
};

// The expression, or null with the reason in *why.
std::unique_ptr<FbExpr> fb_parse_filter(const std::string &text, std::string *why);

}  // namespace standin

#endif
