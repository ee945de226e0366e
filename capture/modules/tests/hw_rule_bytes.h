// A family-4 hardware rule as the "nt" module reads it from an
// orbix_hw_rule: action, IPv4 addresses and ports, address family and
// protocol, and the value returned with the flow's records.
#ifndef HW_RULE_BYTES_H
#define HW_RULE_BYTES_H

#include <cstdint>
#include <cstring>

#include "orbix_modules.h"

inline orbix_hw_rule v4_rule(uint32_t action, uint32_t src, uint32_t dst, uint16_t sp, uint16_t dp, uint8_t proto,
                             uint32_t value = 0xCAFE) {
  orbix_hw_rule r;
  memset(&r, 0, sizeof r);
  uint32_t family = 4;
  memcpy(r.bytes, &family, 4);
  memcpy(r.bytes + 8, &action, 4);
  memcpy(r.bytes + 12, &src, 4);
  memcpy(r.bytes + 28, &dst, 4);
  memcpy(r.bytes + 76, &sp, 2);
  memcpy(r.bytes + 78, &dp, 2);
  r.bytes[82] = 4;
  r.bytes[83] = proto;
  memcpy(r.bytes + 86, &value, 4);
  return r;
}

#endif
